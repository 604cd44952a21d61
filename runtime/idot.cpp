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

#include <algorithm>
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
    int64_t k;
    const float amax = vec_amax(x, cols);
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
    __m256i s8 = _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(s8), _mm256_extracti128_si256(s8, 1));
    s4 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
    s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 1));
    return _mm_cvtsi128_si32(s4);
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
    __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s4 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
    s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 1));
    return _mm_cvtsi128_si32(s4);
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

// With two or more vectors a block costs enough instructions that too few
// weight loads stay in flight for the memory to keep up; a prefetch this far
// ahead on the row restores it (one vector streams fast enough without).
static const int64_t PREFETCH_BYTES = 2048;

// Up to eight vectors (vector j at a + j * astride) against one row, sums
// added to out[0..NV): the
// weight's magnitude and sign are taken once per block for all of them. The
// accumulators are named rather than an array so that each stays in its
// register through the loop.
#if defined(ORV_ISA512)
static inline __m512i vnni_step(__m512i acc, __m512i aw, __mmask64 neg, const int8_t* a) {
    __m512i av = _mm512_loadu_si512(a);
    return _mm512_dpbusd_epi32(acc, aw, _mm512_mask_sub_epi8(av, neg, _mm512_setzero_si512(), av));
}
typedef __m512i iacc;
static inline int32_t iacc_sum(iacc v) { return hsum_epi32x16(v); }
#else
static inline __m256i avx2_step(__m256i acc, __m256i aw, __m256i w, const int8_t* a) {
    __m256i p = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(_mm256_loadu_si256((const __m256i*)a), w));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_set1_epi16(1)));
}
typedef __m256i iacc;
static inline int32_t iacc_sum(iacc v) { return hsum_epi32x8(v); }
#endif

// Adds the lane sums of the NV accumulators to out.
template <int NV>
__attribute__((always_inline)) static inline void iacc_add(int64_t* out, iacc a0, iacc a1, iacc a2, iacc a3, iacc a4, iacc a5, iacc a6, iacc a7) {
    out[0] += iacc_sum(a0);
    if (NV > 1) out[1] += iacc_sum(a1);
    if (NV > 2) out[2] += iacc_sum(a2);
    if (NV > 3) out[3] += iacc_sum(a3);
    if (NV > 4) out[4] += iacc_sum(a4);
    if (NV > 5) out[5] += iacc_sum(a5);
    if (NV > 6) out[6] += iacc_sum(a6);
    if (NV > 7) out[7] += iacc_sum(a7);
}

template <int NV>
static void dot_i8i8_multi(const int8_t* w, const int8_t* a, int64_t astride, int64_t len, int64_t* out) {
    for (int64_t c = 0; c < len; c += I8_CHUNK) {
        int64_t end = len - c < I8_CHUNK ? len : c + I8_CHUNK, k = c;
#if defined(ORV_ISA512)
        __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        for (; k + 64 <= end; k += 64) {
            if (NV > 1) _mm_prefetch((const char*)(w + k + PREFETCH_BYTES), _MM_HINT_T0);
            __m512i wv = _mm512_loadu_si512(w + k);
            __mmask64 neg = _mm512_movepi8_mask(wv);
            __m512i aw = _mm512_abs_epi8(wv);
            a0 = vnni_step(a0, aw, neg, a + k);
            if (NV > 1) a1 = vnni_step(a1, aw, neg, a + astride + k);
            if (NV > 2) a2 = vnni_step(a2, aw, neg, a + 2 * astride + k);
            if (NV > 3) a3 = vnni_step(a3, aw, neg, a + 3 * astride + k);
            if (NV > 4) a4 = vnni_step(a4, aw, neg, a + 4 * astride + k);
            if (NV > 5) a5 = vnni_step(a5, aw, neg, a + 5 * astride + k);
            if (NV > 6) a6 = vnni_step(a6, aw, neg, a + 6 * astride + k);
            if (NV > 7) a7 = vnni_step(a7, aw, neg, a + 7 * astride + k);
        }
#else
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        for (; k + 32 <= end; k += 32) {
            if (NV > 1 && k % 64 == 0) _mm_prefetch((const char*)(w + k + PREFETCH_BYTES), _MM_HINT_T0);
            __m256i wv = _mm256_loadu_si256((const __m256i*)(w + k));
            __m256i aw = _mm256_abs_epi8(wv);
            a0 = avx2_step(a0, aw, wv, a + k);
            if (NV > 1) a1 = avx2_step(a1, aw, wv, a + astride + k);
            if (NV > 2) a2 = avx2_step(a2, aw, wv, a + 2 * astride + k);
            if (NV > 3) a3 = avx2_step(a3, aw, wv, a + 3 * astride + k);
            if (NV > 4) a4 = avx2_step(a4, aw, wv, a + 4 * astride + k);
            if (NV > 5) a5 = avx2_step(a5, aw, wv, a + 5 * astride + k);
            if (NV > 6) a6 = avx2_step(a6, aw, wv, a + 6 * astride + k);
            if (NV > 7) a7 = avx2_step(a7, aw, wv, a + 7 * astride + k);
        }
#endif
        iacc_add<NV>(out, a0, a1, a2, a3, a4, a5, a6, a7);
        if (k < end)
            for (int j = 0; j < NV; j++) out[j] += i8_tail(w + k, a + j * astride + k, end - k);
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
static inline __m512i i4_nibbles64(const uint8_t* p) {
    const __m256i m15 = _mm256_set1_epi8(15);
    __m256i v = _mm256_loadu_si256((const __m256i*)p);
    __m256i lo = _mm256_and_si256(v, m15), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m15);
    return _mm512_inserti64x4(_mm512_zextsi256_si512(_mm256_unpacklo_epi8(lo, hi)), _mm256_unpackhi_epi8(lo, hi), 1);
}
static inline __m512i i4_unpack64(const uint8_t* p) { return _mm512_sub_epi8(i4_nibbles64(p), _mm512_set1_epi8(8)); }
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

// As dot_i8i8_multi. In the 512-bit form the activations arrive with every
// whole block already in the order of the unpacked weights (i4_act_permute),
// so a vector costs no permutation per row.
template <int NV>
static void dot_i4i8_multi(const uint8_t* w4, const int8_t* a, int64_t astride, int64_t len, int64_t* out) {
    for (int64_t c = 0; c < len; c += I4_CHUNK) {
        int64_t end = len - c < I4_CHUNK ? len : c + I4_CHUNK, k = c;
#if defined(ORV_ISA512)
        __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        for (; k + 64 <= end; k += 64) {
            if (NV > 1 && k % 128 == 0) _mm_prefetch((const char*)(w4 + k / 2 + PREFETCH_BYTES), _MM_HINT_T0);
            __m512i wv = i4_unpack64(w4 + k / 2);
            __mmask64 neg = _mm512_movepi8_mask(wv);
            __m512i aw = _mm512_abs_epi8(wv);
            a0 = vnni_step(a0, aw, neg, a + k);
            if (NV > 1) a1 = vnni_step(a1, aw, neg, a + astride + k);
            if (NV > 2) a2 = vnni_step(a2, aw, neg, a + 2 * astride + k);
            if (NV > 3) a3 = vnni_step(a3, aw, neg, a + 3 * astride + k);
            if (NV > 4) a4 = vnni_step(a4, aw, neg, a + 4 * astride + k);
            if (NV > 5) a5 = vnni_step(a5, aw, neg, a + 5 * astride + k);
            if (NV > 6) a6 = vnni_step(a6, aw, neg, a + 6 * astride + k);
            if (NV > 7) a7 = vnni_step(a7, aw, neg, a + 7 * astride + k);
        }
#else
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        for (; k + 32 <= end; k += 32) {
            if (NV > 1 && k % 128 == 0) _mm_prefetch((const char*)(w4 + k / 2 + PREFETCH_BYTES), _MM_HINT_T0);
            __m256i wv = i4_unpack32(w4 + k / 2);
            __m256i aw = _mm256_abs_epi8(wv);
            a0 = avx2_step(a0, aw, wv, a + k);
            if (NV > 1) a1 = avx2_step(a1, aw, wv, a + astride + k);
            if (NV > 2) a2 = avx2_step(a2, aw, wv, a + 2 * astride + k);
            if (NV > 3) a3 = avx2_step(a3, aw, wv, a + 3 * astride + k);
            if (NV > 4) a4 = avx2_step(a4, aw, wv, a + 4 * astride + k);
            if (NV > 5) a5 = avx2_step(a5, aw, wv, a + 5 * astride + k);
            if (NV > 6) a6 = avx2_step(a6, aw, wv, a + 6 * astride + k);
            if (NV > 7) a7 = avx2_step(a7, aw, wv, a + 7 * astride + k);
        }
#endif
        iacc_add<NV>(out, a0, a1, a2, a3, a4, a5, a6, a7);
        for (int j = 0; j < NV; j++) out[j] += i4_pairs(w4, a + j * astride, k, end);
    }
}

#if defined(ORV_ISA512)
// Puts every whole 64-element block of a quantized vector into the order of
// i4_unpack64 (the tail stays in place), once per call instead of per row.
static void i4_act_permute(int8_t* q, int64_t cols) {
    const __m512i order = i4_act_order();
    for (int64_t k = 0; k + 64 <= cols; k += 64)
        _mm512_storeu_si512(q + k, _mm512_permutexvar_epi64(order, _mm512_loadu_si512(q + k)));
}
#endif

// ---------------------------------------------------------------------------
// Kernel bodies over rows [b, e), taken in ascending order with all vectors
// of a row, eight at a time, while the row is in the
// nearest cache. When eight vectors' activations would not stay in L1
// (more than 16 KB), rows go in groups of eight, tile by tile over the
// columns, so each tile of activations is reused by the whole group. The
// tile length divides both chunk lengths, so tiles cut rows exactly where
// chunks do and each tile's 32-bit sum fits as well.

static const int64_t IDOT_TILE = 2048, IDOT_TILE_ROWS = 8;

template <class W, int EPB, void (*D8)(const W*, const int8_t*, int64_t, int64_t, int64_t*),
          void (*D4)(const W*, const int8_t*, int64_t, int64_t, int64_t*),
          void (*D2)(const W*, const int8_t*, int64_t, int64_t, int64_t*),
          void (*D1)(const W*, const int8_t*, int64_t, int64_t, int64_t*)>
static void idot_rows(float* out, const int8_t* qa, const float* xs, const W* w, int64_t stride, const float* s,
                      int n, int64_t cols, int64_t rows, int64_t b, int64_t e) {
    int64_t group = n < 8 ? n : 8;
    int64_t tile = group * cols > 16384 ? IDOT_TILE : cols, trows = tile < cols ? IDOT_TILE_ROWS : 1;
    const int64_t wb = (int64_t)sizeof(W);
    prefetch_start(w, b * stride * wb, e * stride * wb);
    for (int64_t r0 = b; r0 < e; r0 += trows) {
        int64_t nr = e - r0 < trows ? e - r0 : trows;
        prefetch_next(w, r0 * stride * wb, trows * stride * wb, e * stride * wb);
        for (int v0 = 0; v0 < n; v0 += 8) {
            int nv = n - v0 < 8 ? n - v0 : 8;
            const int8_t* a = qa + v0 * cols;
            int64_t isum[IDOT_TILE_ROWS][8] = {};
            for (int64_t c = 0; c < cols; c += tile) {
                int64_t len = cols - c < tile ? cols - c : tile;
                for (int64_t i = 0; i < nr; i++) {
                    const W* row = w + (r0 + i) * stride + c / EPB;
                    int j = 0;
                    if (nv - j >= 8) D8(row, a + c, cols, len, isum[i]), j += 8;
                    if (nv - j >= 4) D4(row, a + j * cols + c, cols, len, isum[i] + j), j += 4;
                    if (nv - j >= 2) D2(row, a + j * cols + c, cols, len, isum[i] + j), j += 2;
                    if (nv - j >= 1) D1(row, a + j * cols + c, cols, len, isum[i] + j);
                }
            }
            for (int64_t i = 0; i < nr; i++)
                for (int j = 0; j < nv; j++)
                    out[(v0 + j) * rows + r0 + i] = ((float)isum[i][j] * s[r0 + i]) * xs[v0 + j];
        }
    }
}

#if defined(ORV_ISA512)
// int8 rows against vectors with each weight taken as the unsigned byte
// w + 128 (its sign bit flipped): a byte product is then (w + 128) a, so the
// row sums to w . a + 128 sum(a), and the vector's own sum of activations
// takes the excess back out exactly. One operation per block and vector
// instead of a sign fix-up per block, row and vector; one-vector products
// take four rows at a time, sharing each activation load. The last block is
// loaded under a mask: zero activations beyond the row add nothing. Lanes
// are flushed to 64 bits every chunk (8192 x 255 x 127 fits 32 bits).
static inline __mmask64 tail_mask(int64_t len) { return _cvtu64_mask64(len >= 64 ? ~0ull : (1ull << len) - 1); }

static inline __m512i flipped(const int8_t* w, int64_t k, int64_t end) {
    const __m512i flip = _mm512_set1_epi8((char)0x80);
    const __m512i v = k + 64 <= end ? _mm512_loadu_si512(w + k) : _mm512_maskz_loadu_epi8(tail_mask(end - k), w + k);
    return _mm512_xor_si512(v, flip);
}

static inline __m512i act(const int8_t* a, int64_t k, int64_t end) {
    return k + 64 <= end ? _mm512_loadu_si512(a + k) : _mm512_maskz_loadu_epi8(tail_mask(end - k), a + k);
}

// NR rows (up to 4) against one vector; the accumulators are named so that
// each keeps its register.
template <int NR>
static void q8_vnni_rows1(const int8_t* const* w, const int8_t* a, int64_t c0, int64_t c1, int64_t (*isum)[8]) {
    const __m512i flip = _mm512_set1_epi8((char)0x80);
    for (int64_t c = c0; c < c1; c += I8_CHUNK) {
        const int64_t end = c1 - c < I8_CHUNK ? c1 : c + I8_CHUNK;
        __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
        int64_t k = c;
        for (; k + 64 <= end; k += 64) {
            const __m512i av = _mm512_loadu_si512(a + k);
            s0 = _mm512_dpbusd_epi32(s0, _mm512_xor_si512(_mm512_loadu_si512(w[0] + k), flip), av);
            if (NR > 1) s1 = _mm512_dpbusd_epi32(s1, _mm512_xor_si512(_mm512_loadu_si512(w[1] + k), flip), av);
            if (NR > 2) s2 = _mm512_dpbusd_epi32(s2, _mm512_xor_si512(_mm512_loadu_si512(w[2] + k), flip), av);
            if (NR > 3) s3 = _mm512_dpbusd_epi32(s3, _mm512_xor_si512(_mm512_loadu_si512(w[3] + k), flip), av);
        }
        if (k < end) {
            const __m512i av = act(a, k, end);
            s0 = _mm512_dpbusd_epi32(s0, flipped(w[0], k, end), av);
            if (NR > 1) s1 = _mm512_dpbusd_epi32(s1, flipped(w[1], k, end), av);
            if (NR > 2) s2 = _mm512_dpbusd_epi32(s2, flipped(w[2], k, end), av);
            if (NR > 3) s3 = _mm512_dpbusd_epi32(s3, flipped(w[3], k, end), av);
        }
        isum[0][0] += hsum_epi32x16(s0);
        if (NR > 1) isum[1][0] += hsum_epi32x16(s1);
        if (NR > 2) isum[2][0] += hsum_epi32x16(s2);
        if (NR > 3) isum[3][0] += hsum_epi32x16(s3);
    }
}

// Lane sums of up to sixteen accumulators at once: pairs of registers are
// interleaved and added, so each stage halves the registers and the last
// one holds the sum of acc[k] in lane k (exact: every partial sum of a chunk
// fits 32 bits, as the lanes do).
template <int COUNT>
__attribute__((always_inline)) static inline void lane_sums(const __m512i* acc, int32_t* out) {
    __m512i s[8], t[4];
#pragma GCC unroll 8
    for (int p = 0; p < 8; p++) {
        const __m512i a = 2 * p < COUNT ? acc[2 * p] : _mm512_setzero_si512();
        const __m512i b = 2 * p + 1 < COUNT ? acc[2 * p + 1] : _mm512_setzero_si512();
        s[p] = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
    }
    // t[q], 128-bit lane l, element e: the sum of lane l of acc[4q + e].
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++)
        t[q] = _mm512_add_epi32(_mm512_unpacklo_epi64(s[2 * q], s[2 * q + 1]), _mm512_unpackhi_epi64(s[2 * q], s[2 * q + 1]));
    const __m512i u0 = _mm512_add_epi32(_mm512_shuffle_i32x4(t[0], t[1], 0x44), _mm512_shuffle_i32x4(t[0], t[1], 0xEE));
    const __m512i u1 = _mm512_add_epi32(_mm512_shuffle_i32x4(t[2], t[3], 0x44), _mm512_shuffle_i32x4(t[2], t[3], 0xEE));
    const __m512i r = _mm512_add_epi32(_mm512_shuffle_i32x4(u0, u1, 0x88), _mm512_shuffle_i32x4(u0, u1, 0xDD));
    int32_t all[16];
    _mm512_storeu_si512(all, r);
    for (int k = 0; k < COUNT; k++) out[k] = all[k];
}

// Accumulators of four rows (r) against up to four vectors (v), named
// rather than an array so that each keeps its register through the loop.
struct tile4 {
    __m512i r0v0, r0v1, r0v2, r0v3, r1v0, r1v1, r1v2, r1v3, r2v0, r2v1, r2v2, r2v3, r3v0, r3v1, r3v2, r3v3;
};

static inline void tile4_zero(tile4& t) {
    t.r0v0 = t.r0v1 = t.r0v2 = t.r0v3 = t.r1v0 = t.r1v1 = t.r1v2 = t.r1v3 = _mm512_setzero_si512();
    t.r2v0 = t.r2v1 = t.r2v2 = t.r2v3 = t.r3v0 = t.r3v1 = t.r3v2 = t.r3v3 = _mm512_setzero_si512();
}

// acc + the byte dots of u (unsigned) and s (signed), accumulated in place:
// through the intrinsic GCC keeps each loop-carried accumulator in a second
// register and copies it there and back around every dot of a tile.
static inline __m512i dpbusd_acc(__m512i acc, __m512i u, __m512i s) {
    __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(s));
    return acc;
}

// One 64-byte block of the four rows' weights (w0..w3) against one vector's
// activations av, into that vector's accumulators.
template <int V>
__attribute__((always_inline)) static inline void tile4_vec(tile4& t, __m512i w0, __m512i w1, __m512i w2, __m512i w3,
                                                            __m512i av) {
    __m512i& c0 = V == 0 ? t.r0v0 : V == 1 ? t.r0v1 : V == 2 ? t.r0v2 : t.r0v3;
    __m512i& c1 = V == 0 ? t.r1v0 : V == 1 ? t.r1v1 : V == 2 ? t.r1v2 : t.r1v3;
    __m512i& c2 = V == 0 ? t.r2v0 : V == 1 ? t.r2v1 : V == 2 ? t.r2v2 : t.r2v3;
    __m512i& c3 = V == 0 ? t.r3v0 : V == 1 ? t.r3v1 : V == 2 ? t.r3v2 : t.r3v3;
    c0 = dpbusd_acc(c0, w0, av);
    c1 = dpbusd_acc(c1, w1, av);
    c2 = dpbusd_acc(c2, w2, av);
    c3 = dpbusd_acc(c3, w3, av);
}

// The block at column k of the four weight registers against NV vectors;
// masked: the activations loaded under the mask of a block ending at end.
template <int NV, bool MASKED>
__attribute__((always_inline)) static inline void tile4_block(tile4& t, __m512i w0, __m512i w1, __m512i w2, __m512i w3,
                                                              const int8_t* a, int64_t astride, int64_t k, int64_t end) {
    const __m512i a0 = MASKED ? act(a, k, end) : _mm512_loadu_si512(a + k);
    tile4_vec<0>(t, w0, w1, w2, w3, a0);
    if (NV > 1) tile4_vec<1>(t, w0, w1, w2, w3, MASKED ? act(a + astride, k, end) : _mm512_loadu_si512(a + astride + k));
    if (NV > 2)
        tile4_vec<2>(t, w0, w1, w2, w3, MASKED ? act(a + 2 * astride, k, end) : _mm512_loadu_si512(a + 2 * astride + k));
    if (NV > 3)
        tile4_vec<3>(t, w0, w1, w2, w3, MASKED ? act(a + 3 * astride, k, end) : _mm512_loadu_si512(a + 3 * astride + k));
}

// Adds the lane sums of the tile to isum[row][vector].
template <int NV>
static inline void tile4_flush(const tile4& t, int64_t (*isum)[8]) {
    const __m512i all[4][4] = {{t.r0v0, t.r0v1, t.r0v2, t.r0v3},
                               {t.r1v0, t.r1v1, t.r1v2, t.r1v3},
                               {t.r2v0, t.r2v1, t.r2v2, t.r2v3},
                               {t.r3v0, t.r3v1, t.r3v2, t.r3v3}};
    __m512i acc[4 * NV];
    for (int i = 0; i < 4; i++)
        for (int v = 0; v < NV; v++) acc[i * NV + v] = all[i][v];
    int32_t sums[4 * NV];
    lane_sums<4 * NV>(acc, sums);
    for (int i = 0; i < 4; i++)
        for (int v = 0; v < NV; v++) isum[i][v] += sums[i * NV + v];
}

// Rows [b, e) in blocks of rb rows that stay in L1 while every vector
// passes, four vectors at a time (then the rest); run(nv, v0, r, re, pe)
// computes one block for one group, asking for weights ahead up to row pe
// (0: not at all) on the first group only.
template <class F>
static inline void vector_groups(int n, int64_t b, int64_t e, int64_t rb, F run) {
    for (int64_t r = b; r < e; r += rb) {
        const int64_t re = e - r < rb ? e : r + rb;
        for (int v0 = 0; v0 < n;) {
            const int nv = n - v0 < 4 ? n - v0 : 4;
            run(nv, v0, r, re, v0 == 0 ? e : 0);
            v0 += nv;
        }
    }
}

// Four rows against NV vectors (up to four): each weight block is loaded
// and flipped once for the NV vectors and each activation block loaded once
// for the four rows, so the byte dots, not the loads, set the pace.
template <int NR, int NV>
static void q8_vnni_tile(const int8_t* const* w, const int8_t* a, int64_t astride, int64_t c0, int64_t c1,
                         int64_t (*isum)[8]) {
    static_assert(NR == 4, "four-row tiles");
    const __m512i flip = _mm512_set1_epi8((char)0x80);
    for (int64_t c = c0; c < c1; c += I8_CHUNK) {
        const int64_t end = c1 - c < I8_CHUNK ? c1 : c + I8_CHUNK;
        tile4 t;
        tile4_zero(t);
        int64_t k = c;
        for (; k + 64 <= end; k += 64)
            tile4_block<NV, false>(t, _mm512_xor_si512(_mm512_loadu_si512(w[0] + k), flip),
                                   _mm512_xor_si512(_mm512_loadu_si512(w[1] + k), flip),
                                   _mm512_xor_si512(_mm512_loadu_si512(w[2] + k), flip),
                                   _mm512_xor_si512(_mm512_loadu_si512(w[3] + k), flip), a, astride, k, end);
        if (k < end)
            tile4_block<NV, true>(t, flipped(w[0], k, end), flipped(w[1], k, end), flipped(w[2], k, end),
                                  flipped(w[3], k, end), a, astride, k, end);
        tile4_flush<NV>(t, isum);
    }
}

template <int NR, int NV>
static void q8_vnni(const int8_t* const* w, const int8_t* a, int64_t astride, int64_t c0, int64_t c1,
                    int64_t (*isum)[8]) {
    if (NV == 1) q8_vnni_rows1<NR>(w, a, c0, c1, isum);
    else q8_vnni_tile<NR, NV>(w, a, astride, c0, c1, isum);
}

// Rows [b, e) in groups of NR (a short last group repeats its last row)
// against vectors v0 .. v0+NV-1, tiles as idot_rows; weights asked for ahead
// up to row pe (none when pe is 0).
template <int NR, int NV>
static void q8_vnni_rows(float* out, const int8_t* qa, const float* xs, const int32_t* asum, const int8_t* q8,
                         const float* s, int v0, int64_t cols, int64_t rows, int64_t b, int64_t e, int64_t pe) {
    const int64_t tile = NV * cols > 16384 ? IDOT_TILE : cols;
    const int8_t* a = qa + v0 * cols;
    if (pe > 0) prefetch_start(q8, b * cols, pe * cols);
    for (int64_t r0 = b; r0 < e; r0 += NR) {
        const int64_t nr = e - r0 < NR ? e - r0 : NR;
        if (pe > 0) prefetch_next(q8, r0 * cols, NR * cols, pe * cols);
        const int8_t* rp[NR];
        for (int i = 0; i < NR; i++) rp[i] = q8 + (r0 + (i < nr ? i : nr - 1)) * cols;
        int64_t isum[NR][8] = {};
        for (int64_t c = 0; c < cols; c += tile) q8_vnni<NR, NV>(rp, a, cols, c, cols - c < tile ? cols : c + tile, isum);
        for (int64_t i = 0; i < nr; i++)
            for (int v = 0; v < NV; v++) {
                const int64_t exact = isum[i][v] - 128 * (int64_t)asum[v0 + v];
                out[(v0 + v) * rows + r0 + i] = ((float)exact * s[r0 + i]) * xs[v0 + v];
            }
    }
}

// int4 rows against vectors with each weight taken as its nibble w + 8
// (unsigned): a byte product is then (w + 8) a, and 8 times the vector's
// sum over the whole blocks takes the excess back out exactly, so a block
// costs one byte dot per row and vector and no sign fix-up. Lanes stay
// within 32 bits per chunk (131072 x 15 x 127 < 2^31).
template <int NR, int NV>
static void i4_vnni_tile(const uint8_t* const* w4, const int8_t* a, int64_t astride, int64_t c0, int64_t c1,
                         int64_t (*isum)[8]) {
    static_assert(NR == 4, "four-row tiles");
    for (int64_t c = c0; c < c1; c += I4_CHUNK) {
        const int64_t end = c1 - c < I4_CHUNK ? c1 : c + I4_CHUNK;
        tile4 t;
        tile4_zero(t);
        for (int64_t k = c; k < end; k += 64)
            tile4_block<NV, false>(t, i4_nibbles64(w4[0] + k / 2), i4_nibbles64(w4[1] + k / 2),
                                   i4_nibbles64(w4[2] + k / 2), i4_nibbles64(w4[3] + k / 2), a, astride, k, end);
        tile4_flush<NV>(t, isum);
    }
}

// Rows [b, e) in groups of NR (a short last group repeats its last row)
// against vectors v0.. v0+NV-1, whole blocks as above in column tiles, the
// last cols mod 64 columns exactly as in dot_i4i8; weights asked for ahead
// up to row pe (none when pe is 0).
template <int NR, int NV>
static void i4_vnni_rows(float* out, const int8_t* qa, const float* xs, const int32_t* asum, const uint8_t* qp,
                         const float* s, int v0, int64_t cols, int64_t rows, int64_t stride, int64_t b, int64_t e,
                         int64_t pe) {
    const int64_t kb = cols / 64 * 64, tile = NV * cols > 16384 ? IDOT_TILE : kb;
    const int8_t* a = qa + v0 * cols;
    int64_t excess[NV];
    for (int v = 0; v < NV; v++) {
        int64_t t = asum[v0 + v];
        for (int64_t k = kb; k < cols; k++) t -= a[v * cols + k];
        excess[v] = 8 * t;
    }
    if (pe > 0) prefetch_start(qp, b * stride, pe * stride);
    for (int64_t r0 = b; r0 < e; r0 += NR) {
        const int64_t nr = e - r0 < NR ? e - r0 : NR;
        if (pe > 0) prefetch_next(qp, r0 * stride, NR * stride, pe * stride);
        const uint8_t* rp[NR];
        for (int i = 0; i < NR; i++) rp[i] = qp + (r0 + (i < nr ? i : nr - 1)) * stride;
        int64_t isum[NR][8] = {};
        for (int64_t c = 0; c < kb; c += tile) i4_vnni_tile<NR, NV>(rp, a, cols, c, kb - c < tile ? kb : c + tile, isum);
        for (int64_t i = 0; i < nr; i++)
            for (int v = 0; v < NV; v++) {
                const int64_t exact = isum[i][v] - excess[v] + i4_pairs(rp[i], a + v * cols, kb, cols);
                out[(v0 + v) * rows + r0 + i] = ((float)exact * s[r0 + i]) * xs[v0 + v];
            }
    }
}
#endif

void matmul_q_idot(float* out, const int8_t* qa, const float* xs, const int32_t* asum, const int8_t* q8,
                   const float* s, int n, int64_t cols, int64_t rows, int64_t b, int64_t e) {
#if defined(ORV_ISA512)
    // Four vectors at a time against four rows; a last single vector four
    // rows at a time sharing its activation loads.
    const int64_t rb = n == 1 ? e - b : std::max<int64_t>(4, 16384 / std::max<int64_t>(cols, 1) / 4 * 4);
    vector_groups(n, b, e, rb, [&](int nv, int v0, int64_t r, int64_t re, int64_t pe) {
        switch (nv) {
        case 1: q8_vnni_rows<4, 1>(out, qa, xs, asum, q8, s, v0, cols, rows, r, re, pe); break;
        case 2: q8_vnni_rows<4, 2>(out, qa, xs, asum, q8, s, v0, cols, rows, r, re, pe); break;
        case 3: q8_vnni_rows<4, 3>(out, qa, xs, asum, q8, s, v0, cols, rows, r, re, pe); break;
        default: q8_vnni_rows<4, 4>(out, qa, xs, asum, q8, s, v0, cols, rows, r, re, pe); break;
        }
    });
#else
    (void)asum;
    idot_rows<int8_t, 1, dot_i8i8_multi<8>, dot_i8i8_multi<4>, dot_i8i8_multi<2>, dot_i8i8_multi<1>>(
        out, qa, xs, q8, cols, s, n, cols, rows, b, e);
#endif
}

// Activations arrive block-permuted in the 512-bit build (idot_permute).
void matmul_i4_idot(float* out, const int8_t* qa, const float* xs, const int32_t* asum, const uint8_t* qp,
                    const float* s, int n, int64_t cols, int64_t rows, int64_t stride, int64_t b, int64_t e) {
#if defined(ORV_ISA512)
    const int64_t rb = std::max<int64_t>(4, 16384 / std::max<int64_t>(stride, 1) / 4 * 4);
    vector_groups(n, b, e, rb, [&](int nv, int v0, int64_t r, int64_t re, int64_t pe) {
        switch (nv) {
        case 1: i4_vnni_rows<4, 1>(out, qa, xs, asum, qp, s, v0, cols, rows, stride, r, re, pe); break;
        case 2: i4_vnni_rows<4, 2>(out, qa, xs, asum, qp, s, v0, cols, rows, stride, r, re, pe); break;
        case 3: i4_vnni_rows<4, 3>(out, qa, xs, asum, qp, s, v0, cols, rows, stride, r, re, pe); break;
        default: i4_vnni_rows<4, 4>(out, qa, xs, asum, qp, s, v0, cols, rows, stride, r, re, pe); break;
        }
    });
#else
    (void)asum;
    idot_rows<uint8_t, 2, dot_i4i8_multi<8>, dot_i4i8_multi<4>, dot_i4i8_multi<2>, dot_i4i8_multi<1>>(
        out, qa, xs, qp, stride, s, n, cols, rows, b, e);
#endif
}

float idot_quantize(const float* x, int64_t cols, int8_t* q, int32_t* sum) {
    float xs = quantize(x, cols, q);
    // At most 127 x cols in magnitude: 32 bits hold any width the kernels take.
    int64_t t = 0, k = 0;
#if defined(ORV_ISA512)
    // Bytes with the sign bit flipped are q + 128 unsigned, summed eight at a
    // time into 64-bit lanes; the 128 per byte is taken back after.
    const __m512i flip = _mm512_set1_epi8((char)0x80);
    __m512i acc = _mm512_setzero_si512();
    for (; k + 64 <= cols; k += 64)
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(_mm512_xor_si512(_mm512_loadu_si512(q + k), flip),
                                                    _mm512_setzero_si512()));
    t = _mm512_reduce_add_epi64(acc) - 128 * k;
#endif
    for (; k < cols; k++) t += q[k];
    *sum = (int32_t)t;
    return xs;
}

bool idot_permuted() {
#if defined(ORV_ISA512)
    return true;
#else
    return false;
#endif
}

void idot_permute(int8_t* q, int64_t cols) {
#if defined(ORV_ISA512)
    i4_act_permute(q, cols);
#else
    (void)q;
    (void)cols;
#endif
}
