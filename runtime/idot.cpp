// Integer-dot kernels: int8 and int4 weight rows against activations
// quantized to int8 with one scale per vector. The dot products are exact
// integer sums, so every form and both builds give the same result; only the
// final scaling by the two floats rounds.
// GCC 12 spells "undefined" vector operands of its AVX-512 intrinsics as
// self-initialised variables and then warns about them where they inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <omp.h>

#include <cmath>
#include <cstring>

#include "runtime/common.h"
#include "runtime/matmul.h"

// Integer sums are exact, so the order in which lanes and blocks are added
// cannot change a result (unlike the float kernels, where it defines it).
// What can go wrong is range: a 32-bit sum could overflow on very long rows.
// Rows are therefore summed in chunks whose 32-bit sums provably fit
// (8192 x 128 x 127 and 131072 x 8 x 127 are both below 2^31), and the chunk
// sums are added in 64 bits. Chunk lengths are multiples of the block sizes,
// so chunking never changes how a row is cut into blocks and tails.
static const int64_t I8_CHUNK = 8192, I4_CHUNK = 131072;

// ---------------------------------------------------------------------------
// Activation quantization: amax over |x| (a NaN must not raise it), scale
// max(1e-12, amax / 127), bytes = nearest integer to (1 / scale) * x, ties to
// even. The scale keeps every finite value within -127..127; a NaN element
// (or an infinite one, whose product with the zero reciprocal is NaN)
// becomes 0, as the vector conversion gives it.

static inline int8_t quant_byte(float v) {
    float r = nearbyintf(v);
    return r == r ? (int8_t)(int32_t)r : (int8_t)0;
}

static float quantize(const float* x, int64_t cols, int8_t* q) {
    int64_t k = 0;
    float amax = 0;
#if defined(ORV_ISA512)
    // max_ps(a, m) returns m when a is NaN, so NaN elements never raise it.
    __m512 m = _mm512_setzero_ps();
    for (; k + 16 <= cols; k += 16) m = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + k)), m);
    float lanes[16];
    _mm512_storeu_ps(lanes, m);
    for (int j = 0; j < 16; j++)
        if (lanes[j] > amax) amax = lanes[j];
#elif defined(ORV_ISA256)
    const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m = _mm256_setzero_ps();
    for (; k + 8 <= cols; k += 8) m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + k), absmask), m);
    float lanes[8];
    _mm256_storeu_ps(lanes, m);
    for (int j = 0; j < 8; j++)
        if (lanes[j] > amax) amax = lanes[j];
#endif
    for (; k < cols; k++) {
        float a = fabsf(x[k]);
        if (a > amax) amax = a;
    }
    float xs = amax / 127.0f;
    if (!(xs > 1e-12f)) xs = 1e-12f;
    float inv = 1.0f / xs;
    k = 0;
#if defined(ORV_ISA512)
    // The conversion rounds to nearest even; NaN gives 0x80000000, whose low
    // byte is the 0 of quant_byte.
    __m512 iv = _mm512_set1_ps(inv);
    for (; k + 16 <= cols; k += 16) {
        __m512i d = _mm512_cvtps_epi32(_mm512_mul_ps(iv, _mm512_loadu_ps(x + k)));
        _mm_storeu_si128((__m128i*)(q + k), _mm512_cvtepi32_epi8(d));
    }
#elif defined(ORV_ISA256)
    __m256 iv = _mm256_set1_ps(inv);
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                               12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (; k + 8 <= cols; k += 8) {
        __m256i d = _mm256_cvtps_epi32(_mm256_mul_ps(iv, _mm256_loadu_ps(x + k)));
        __m256i b = _mm256_shuffle_epi8(d, low_bytes);
        uint32_t lo = (uint32_t)_mm256_extract_epi32(b, 0), hi = (uint32_t)_mm256_extract_epi32(b, 4);
        memcpy(q + k, &lo, 4);
        memcpy(q + k + 4, &hi, 4);
    }
#endif
    for (; k < cols; k++) q[k] = quant_byte(inv * x[k]);
    return xs;
}

// ---------------------------------------------------------------------------
// dot_i8i8

int64_t dot_i8i8_ref(const int8_t* w, const int8_t* a, int64_t len) {
    int64_t sum = 0;
    for (int64_t k = 0; k < len; k++) sum += (int64_t)w[k] * a[k];
    return sum;
}

#if defined(ORV_ISA512)
static inline int32_t hsum_epi32x16(__m512i v) {
    int32_t l[16];
    _mm512_storeu_si512(l, v);
    int32_t s = 0;
    for (int j = 0; j < 16; j++) s += l[j];
    return s;
}

// |w| as unsigned bytes (-128 reads as 128) against a negated where w < 0:
// each byte product is w * a, four of them added into each 32-bit lane.
static inline __m512i i8_block(__m512i acc, __m512i w, __m512i a) {
    __mmask64 neg = _mm512_movepi8_mask(w);
    __m512i as = _mm512_mask_sub_epi8(a, neg, _mm512_setzero_si512(), a);
    return _mm512_dpbusd_epi32(acc, _mm512_abs_epi8(w), as);
}

// Fewer than 64 elements: one 32-element step widened to 16 bits when there
// are 32 or more, the rest under a mask (zero beyond the end).
static inline int32_t i8_tail(const int8_t* w, const int8_t* a, int64_t rem) {
    __m512i t = _mm512_setzero_si512();
    if (rem >= 32) {
        __m512i w16 = _mm512_cvtepi8_epi16(_mm256_loadu_si256((const __m256i*)w));
        __m512i a16 = _mm512_cvtepi8_epi16(_mm256_loadu_si256((const __m256i*)a));
        t = _mm512_madd_epi16(w16, a16);
        w += 32;
        a += 32;
        rem -= 32;
    }
    if (rem > 0) {
        __mmask32 m = (__mmask32)((1ull << rem) - 1);
        __m512i w16 = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m, w));
        __m512i a16 = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m, a));
        t = _mm512_add_epi32(t, _mm512_madd_epi16(w16, a16));
    }
    return hsum_epi32x16(t);
}
#elif defined(ORV_ISA256)
static inline int32_t hsum_epi32x8(__m256i v) {
    int32_t l[8];
    _mm256_storeu_si256((__m256i*)l, v);
    int32_t s = 0;
    for (int j = 0; j < 8; j++) s += l[j];
    return s;
}

// |w| unsigned times a with the sign of w: adjacent products meet in 16 bits
// (at most 2 x 128 x 127, so the saturating add never saturates), then pairs
// of those are added into the 32-bit lanes.
static inline __m256i i8_block(__m256i acc, __m256i w, __m256i a) {
    __m256i p = _mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(a, w));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_set1_epi16(1)));
}

// Fewer than 32 elements: 16 and 8 at a time widened to 16 bits, then singles.
static inline int32_t i8_tail(const int8_t* w, const int8_t* a, int64_t rem) {
    int32_t s = 0;
    if (rem >= 16) {
        __m256i w16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)w));
        __m256i a16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)a));
        s += hsum_epi32x8(_mm256_madd_epi16(w16, a16));
        w += 16;
        a += 16;
        rem -= 16;
    }
    if (rem >= 8) {
        __m128i p = _mm_madd_epi16(_mm_cvtepi8_epi16(_mm_loadl_epi64((const __m128i*)w)),
                                   _mm_cvtepi8_epi16(_mm_loadl_epi64((const __m128i*)a)));
        int32_t l[4];
        _mm_storeu_si128((__m128i*)l, p);
        s += l[0] + l[1] + l[2] + l[3];
        w += 8;
        a += 8;
        rem -= 8;
    }
    return s + (int32_t)dot_i8i8_ref(w, a, rem);
}
#endif

// One chunk (len <= I8_CHUNK), so no 32-bit sum below can overflow.
static int32_t i8_chunk(const int8_t* w, const int8_t* a, int64_t len) {
#if defined(ORV_ISA512)
    __m512i acc = _mm512_setzero_si512();
    int64_t k = 0;
    for (; k + 64 <= len; k += 64) acc = i8_block(acc, _mm512_loadu_si512(w + k), _mm512_loadu_si512(a + k));
    int32_t s = hsum_epi32x16(acc);
    return k < len ? s + i8_tail(w + k, a + k, len - k) : s;
#else
    __m256i acc = _mm256_setzero_si256();
    int64_t k = 0;
    for (; k + 32 <= len; k += 32)
        acc = i8_block(acc, _mm256_loadu_si256((const __m256i*)(w + k)), _mm256_loadu_si256((const __m256i*)(a + k)));
    int32_t s = hsum_epi32x8(acc);
    return k < len ? s + i8_tail(w + k, a + k, len - k) : s;
#endif
}

static int64_t dot_i8i8_wide(const int8_t* w, const int8_t* a, int64_t len) {
    int64_t sum = 0;
    for (int64_t k = 0; k < len; k += I8_CHUNK) sum += i8_chunk(w + k, a + k, len - k < I8_CHUNK ? len - k : I8_CHUNK);
    return sum;
}

// Exact whenever the sum fits 32 bits, whatever the length.
int32_t dot_i8i8(const int8_t* w, const int8_t* a, int len) { return (int32_t)dot_i8i8_wide(w, a, len); }

// NV vectors (vector j at a + j * astride) against one row: the weight's
// magnitude and sign are taken once per block for all of them.
template <int NV>
static void dot_i8i8_multi(const int8_t* w, const int8_t* a, int64_t astride, int64_t len, int64_t* out) {
    for (int j = 0; j < NV; j++) out[j] = 0;
    for (int64_t c = 0; c < len; c += I8_CHUNK) {
        int64_t end = len - c < I8_CHUNK ? len : c + I8_CHUNK, k = c;
#if defined(ORV_ISA512)
        __m512i acc[NV];
#pragma GCC unroll 8
        for (int j = 0; j < NV; j++) acc[j] = _mm512_setzero_si512();
        for (; k + 64 <= end; k += 64) {
            __m512i wv = _mm512_loadu_si512(w + k);
            __mmask64 neg = _mm512_movepi8_mask(wv);
            __m512i aw = _mm512_abs_epi8(wv);
#pragma GCC unroll 8
            for (int j = 0; j < NV; j++) {
                __m512i av = _mm512_loadu_si512(a + j * astride + k);
                acc[j] = _mm512_dpbusd_epi32(acc[j], aw, _mm512_mask_sub_epi8(av, neg, _mm512_setzero_si512(), av));
            }
        }
        for (int j = 0; j < NV; j++) {
            int32_t s = hsum_epi32x16(acc[j]);
            out[j] += k < end ? s + i8_tail(w + k, a + j * astride + k, end - k) : s;
        }
#else
        __m256i acc[NV];
#pragma GCC unroll 8
        for (int j = 0; j < NV; j++) acc[j] = _mm256_setzero_si256();
        const __m256i ones = _mm256_set1_epi16(1);
        for (; k + 32 <= end; k += 32) {
            __m256i wv = _mm256_loadu_si256((const __m256i*)(w + k));
            __m256i aw = _mm256_abs_epi8(wv);
#pragma GCC unroll 8
            for (int j = 0; j < NV; j++) {
                __m256i av = _mm256_loadu_si256((const __m256i*)(a + j * astride + k));
                __m256i p = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(av, wv));
                acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(p, ones));
            }
        }
        for (int j = 0; j < NV; j++) {
            int32_t s = hsum_epi32x8(acc[j]);
            out[j] += k < end ? s + i8_tail(w + k, a + j * astride + k, end - k) : s;
        }
#endif
    }
}

// ---------------------------------------------------------------------------
// dot_i4i8

// Pairs of one byte, then a lone low nibble; k even.
static inline int64_t i4_pairs(const uint8_t* w4, const int8_t* a, int64_t k, int64_t len) {
    int64_t s = 0;
    for (; k + 1 < len; k += 2) {
        uint8_t b = w4[k / 2];
        s += (int64_t)((b & 15) - 8) * a[k] + (int64_t)((b >> 4) - 8) * a[k + 1];
    }
    if (k < len) s += (int64_t)((w4[k / 2] & 15) - 8) * a[k];
    return s;
}

int64_t dot_i4i8_ref(const uint8_t* w4, const int8_t* a, int64_t len) { return i4_pairs(w4, a, 0, len); }

#if defined(ORV_ISA512)
// 32 packed bytes as 64 values nibble - 8. The interleave of low and high
// nibbles works per 128-bit half, so the 8-element groups come out in the
// order 0, 1, 4, 5, 2, 3, 6, 7; the activations are permuted to match.
static inline __m512i i4_unpack64(const uint8_t* p) {
    const __m256i m15 = _mm256_set1_epi8(15);
    __m256i v = _mm256_loadu_si256((const __m256i*)p);
    __m256i lo = _mm256_and_si256(v, m15), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m15);
    __m512i z = _mm512_inserti64x4(_mm512_zextsi256_si512(_mm256_unpacklo_epi8(lo, hi)), _mm256_unpackhi_epi8(lo, hi), 1);
    return _mm512_sub_epi8(z, _mm512_set1_epi8(8));
}
static inline __m512i i4_act_order() { return _mm512_setr_epi64(0, 1, 4, 5, 2, 3, 6, 7); }
#elif defined(ORV_ISA256)
// 16 packed bytes as 32 values nibble - 8 in natural order: bytes 0-7
// interleave into the low half, bytes 8-15 into the high half.
static inline __m256i i4_unpack32(const uint8_t* p) {
    const __m128i m15 = _mm_set1_epi8(15);
    __m128i v = _mm_loadu_si128((const __m128i*)p);
    __m128i lo = _mm_and_si128(v, m15), hi = _mm_and_si128(_mm_srli_epi16(v, 4), m15);
    __m256i z = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
    return _mm256_sub_epi8(z, _mm256_set1_epi8(8));
}
#endif

// One chunk (len <= I4_CHUNK, c even).
static int32_t i4_chunk(const uint8_t* w4, const int8_t* a, int64_t len) {
    int64_t k = 0;
    int32_t s = 0;
#if defined(ORV_ISA512)
    const __m512i order = i4_act_order();
    __m512i acc = _mm512_setzero_si512();
    for (; k + 64 <= len; k += 64)
        acc = i8_block(acc, i4_unpack64(w4 + k / 2), _mm512_permutexvar_epi64(order, _mm512_loadu_si512(a + k)));
    s = hsum_epi32x16(acc);
#elif defined(ORV_ISA256)
    __m256i acc = _mm256_setzero_si256();
    for (; k + 32 <= len; k += 32)
        acc = i8_block(acc, i4_unpack32(w4 + k / 2), _mm256_loadu_si256((const __m256i*)(a + k)));
    s = hsum_epi32x8(acc);
#endif
    return s + (int32_t)i4_pairs(w4, a, k, len);
}

static int64_t dot_i4i8_wide(const uint8_t* w4, const int8_t* a, int64_t len) {
    int64_t sum = 0;
    for (int64_t k = 0; k < len; k += I4_CHUNK)
        sum += i4_chunk(w4 + k / 2, a + k, len - k < I4_CHUNK ? len - k : I4_CHUNK);
    return sum;
}

int32_t dot_i4i8(const uint8_t* w4, const int8_t* a, int len) { return (int32_t)dot_i4i8_wide(w4, a, len); }

template <int NV>
static void dot_i4i8_multi(const uint8_t* w4, const int8_t* a, int64_t astride, int64_t len, int64_t* out) {
    for (int j = 0; j < NV; j++) out[j] = 0;
    for (int64_t c = 0; c < len; c += I4_CHUNK) {
        int64_t end = len - c < I4_CHUNK ? len : c + I4_CHUNK, k = c;
#if defined(ORV_ISA512)
        const __m512i order = i4_act_order();
        __m512i acc[NV];
#pragma GCC unroll 8
        for (int j = 0; j < NV; j++) acc[j] = _mm512_setzero_si512();
        for (; k + 64 <= end; k += 64) {
            __m512i wv = i4_unpack64(w4 + k / 2);
            __mmask64 neg = _mm512_movepi8_mask(wv);
            __m512i aw = _mm512_abs_epi8(wv);
#pragma GCC unroll 8
            for (int j = 0; j < NV; j++) {
                __m512i av = _mm512_permutexvar_epi64(order, _mm512_loadu_si512(a + j * astride + k));
                acc[j] = _mm512_dpbusd_epi32(acc[j], aw, _mm512_mask_sub_epi8(av, neg, _mm512_setzero_si512(), av));
            }
        }
        for (int j = 0; j < NV; j++) out[j] += hsum_epi32x16(acc[j]) + i4_pairs(w4, a + j * astride, k, end);
#else
        __m256i acc[NV];
#pragma GCC unroll 8
        for (int j = 0; j < NV; j++) acc[j] = _mm256_setzero_si256();
        const __m256i ones = _mm256_set1_epi16(1);
        for (; k + 32 <= end; k += 32) {
            __m256i wv = i4_unpack32(w4 + k / 2);
            __m256i aw = _mm256_abs_epi8(wv);
#pragma GCC unroll 8
            for (int j = 0; j < NV; j++) {
                __m256i av = _mm256_loadu_si256((const __m256i*)(a + j * astride + k));
                __m256i p = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(av, wv));
                acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(p, ones));
            }
        }
        for (int j = 0; j < NV; j++) out[j] += hsum_epi32x8(acc[j]) + i4_pairs(w4, a + j * astride, k, end);
#endif
    }
}

// ---------------------------------------------------------------------------
// Kernel bodies: rows of the static split in ascending order, all vectors of
// a row (four, two, then one at a time) while the row is in the nearest cache.

template <class W, void (*D4)(const W*, const int8_t*, int64_t, int64_t, int64_t*),
          void (*D2)(const W*, const int8_t*, int64_t, int64_t, int64_t*),
          void (*D1)(const W*, const int8_t*, int64_t, int64_t, int64_t*)>
static void idot_rows(float* out, const int8_t* qa, const float* xs, const W* w, int64_t stride, const float* s,
                      int n, int64_t cols, int64_t rows) {
    int64_t b, e;
    matmul_split(rows, &b, &e);
    for (int64_t r = b; r < e; r++) {
        const W* row = w + r * stride;
        int64_t isum[4];
        int v = 0;
        for (; v + 4 <= n; v += 4) {
            D4(row, qa + v * cols, cols, cols, isum);
            for (int j = 0; j < 4; j++) out[(v + j) * rows + r] = ((float)isum[j] * s[r]) * xs[v + j];
        }
        if (v + 2 <= n) {
            D2(row, qa + v * cols, cols, cols, isum);
            for (int j = 0; j < 2; j++) out[(v + j) * rows + r] = ((float)isum[j] * s[r]) * xs[v + j];
            v += 2;
        }
        if (v < n) {
            D1(row, qa + v * cols, cols, cols, isum);
            out[v * rows + r] = ((float)isum[0] * s[r]) * xs[v];
        }
    }
}

static void matmul_q_idot(float* out, const int8_t* qa, const float* xs, const int8_t* q8, const float* s, int n,
                          int64_t cols, int64_t rows) {
    idot_rows<int8_t, dot_i8i8_multi<4>, dot_i8i8_multi<2>, dot_i8i8_multi<1>>(out, qa, xs, q8, cols, s, n, cols, rows);
}

static void matmul_i4_idot(float* out, const int8_t* qa, const float* xs, const uint8_t* qp, const float* s, int n,
                           int64_t cols, int64_t rows, int64_t stride) {
    idot_rows<uint8_t, dot_i4i8_multi<4>, dot_i4i8_multi<2>, dot_i4i8_multi<1>>(out, qa, xs, qp, stride, s, n, cols,
                                                                              rows);
}

void matmul_qt_idot(float* out, const float* x, const qt* t, int n) {
    if (n < 0 || t->cols < 0) die("matmul_qt: shape overflow\n");
    int64_t cols = t->cols, rows = t->rows;
    int8_t* qa;
    float* xs;
    quant_scratch((uint64_t)n * (uint64_t)cols, (uint64_t)n, &qa, &xs);
    for (int v = 0; v < n; v++) xs[v] = quantize(x + v * cols, cols, qa + v * cols);
    if (n == 0) return;
    if (t->type == QT_I8) {
#pragma omp parallel if (!omp_in_parallel())
        matmul_q_idot(out, qa, xs, t->q8, t->s, n, cols, rows);
    } else {
#pragma omp parallel if (!omp_in_parallel())
        matmul_i4_idot(out, qa, xs, t->qp, t->s, n, cols, rows, (cols + 1) / 2);
    }
}
