// CPU matrix kernels on float activations. Every output (one weight row
// against one vector) is computed start to end by one thread in an order of
// additions fixed per storage kind, so results never depend on the thread
// count, and only where stated on the vector width of the build.
#include "runtime/matmul.h"

// GCC 12 spells "undefined" vector operands of its AVX-512 intrinsics as
// self-initialised variables and then warns about them where they inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#if ORV_GPU
#include "runtime/gpu_offload.h"
#endif
#include "runtime/switches.h"
#include "runtime/team.h"

#if !defined(ORV_ISA512) && !defined(ORV_ISA256)
#error "the build selects ORV_ISA512 or ORV_ISA256"
#endif

const char* matmul_form_name() {
#if defined(ORV_ISA512)
    return "avx512-vnni";
#else
    return "avx2";
#endif
}

// ---------------------------------------------------------------------------
// Lane reductions. Float additions do not associate, so the pairing below is
// part of every result and is written out instead of left to a reduce helper.

// a0..a7: u_j = a_j + a_(j+4), then (u0 + u2) + (u1 + u3).
static inline float lanes8_sum(const float* a) {
    float u0 = a[0] + a[4], u1 = a[1] + a[5], u2 = a[2] + a[6], u3 = a[3] + a[7];
    return (u0 + u2) + (u1 + u3);
}

// Two 16-lane accumulators: P = A + B, y_j = P_j + P_(j+8), then as above on y.
static inline float lanes32_sum(const float* A, const float* B) {
    float P[16], y[8];
    for (int j = 0; j < 16; j++) P[j] = A[j] + B[j];
    for (int j = 0; j < 8; j++) y[j] = P[j] + P[j + 8];
    return lanes8_sum(y);
}

static inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Column tails, shared by the references and the vector forms (the vector
// forms hand over their reduced sum and the first column they did not take).
static inline float f32_tail(const float* w, const float* x, int64_t k, int64_t cols, float acc) {
    for (; k < cols; k++) acc = fmaf(w[k], x[k], acc);
    return acc;
}

static inline float q8_tail(const int8_t* q, const float* x, int64_t k, int64_t cols, float sum) {
    for (; k < cols; k++) sum = fmaf((float)q[k], x[k], sum);
    return sum;
}

static inline float i2_tail(const uint8_t* row, const float* x, int64_t k, int64_t cols, float sum) {
    for (; k < cols; k++) sum = fmaf((float)(((row[k / 4] >> (2 * (k % 4))) & 3) - 2), x[k], sum);
    return sum;
}

// k is even. A pair adds lo*x[k] fused into the rounded hi*x[k+1]; a lone last
// column is fused straight into the sum.
static inline float i4_tail(const uint8_t* row, const float* x, int64_t k, int64_t cols, float sum) {
    for (; k + 1 < cols; k += 2) {
        uint8_t b = row[k / 2];
        float lo = (float)((b & 15) - 8), hi = (float)((b >> 4) - 8);
        float p = fmaf(lo, x[k], hi * x[k + 1]);
        sum = sum + p;
    }
    if (k < cols) sum = fmaf((float)((row[k / 2] & 15) - 8), x[k], sum);
    return sum;
}

// ---------------------------------------------------------------------------
// Scalar references.

float matmul_f32_ref(const float* w, const float* x, int64_t cols) { return f32_tail(w, x, 0, cols, 0.0f); }

float matmul_q_ref(const int8_t* q, float s, const float* x, int64_t cols) {
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t k0 = 0;
    for (; k0 + 8 <= cols; k0 += 8)
        for (int j = 0; j < 8; j++) a[j] = fmaf((float)q[k0 + j], x[k0 + j], a[j]);
    return s * q8_tail(q, x, k0, cols, lanes8_sum(a));
}

float matmul_i2_ref(const uint8_t* row, float s, const float* x, int64_t cols) {
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t k0 = 0;
    for (; k0 + 16 <= cols; k0 += 16)
        for (int h = 0; h < 16; h += 8)
            for (int j = 0; j < 8; j++) {
                int64_t k = k0 + h + j;
                a[j] = fmaf((float)(((row[k / 4] >> (2 * (k % 4))) & 3) - 2), x[k], a[j]);
            }
    return s * i2_tail(row, x, k0, cols, lanes8_sum(a));
}

float matmul_i4_ref(const uint8_t* row, float s, const float* x, int64_t cols) {
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t k0 = 0;
    for (; k0 + 16 <= cols; k0 += 16)
        for (int h = 0; h < 16; h += 8)
            for (int j = 0; j < 8; j++) {
                int64_t k = k0 + h + j;
                a[j] = fmaf((float)(((row[k / 2] >> (4 * (k % 2))) & 15) - 8), x[k], a[j]);
            }
    return i4_tail(row, x, k0, cols, lanes8_sum(a)) * s;
}

float matmul_i4_acc512_ref(const uint8_t* row, float s, const float* x, int64_t cols) {
    float A[16], B[16];
    for (int j = 0; j < 16; j++) A[j] = B[j] = 0;
    int64_t k0 = 0;
    for (; k0 + 32 <= cols; k0 += 32)
        for (int j = 0; j < 16; j++) {
            int64_t ka = k0 + j, kb = k0 + 16 + j;
            A[j] = fmaf((float)(((row[ka / 2] >> (4 * (ka % 2))) & 15) - 8), x[ka], A[j]);
            B[j] = fmaf((float)(((row[kb / 2] >> (4 * (kb % 2))) & 15) - 8), x[kb], B[j]);
        }
    return i4_tail(row, x, k0, cols, lanes32_sum(A, B)) * s;
}

// ---------------------------------------------------------------------------
// Vector forms. A group kernel takes NR rows (row pointers) against NV
// vectors (vector j at x + j * cols) and returns the finished row sums
// before scaling in sums[i * NV + j]. Each lane is an accumulator of the
// reference, so a group gives exactly the reference's sums. The 8-lane
// orders are the same in both builds, so their forms use 256-bit registers
// in both (the 512-bit build only swaps in its table lookup for int4).

// u_j = a_j + a_(j+4), then (u0 + u2) + (u1 + u3), as lanes8_sum.
static inline float hsum8(__m256 a) {
    __m128 u = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    __m128 t = _mm_add_ps(u, _mm_movehl_ps(u, u));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// f32: one sequential accumulator per row. Eight rows share a register, one
// lane each, and an 8 x 8 transpose turns eight row loads into the column
// vectors that the lanes need in column order.
static inline void transpose8(__m256* c) {
    __m256 t0 = _mm256_unpacklo_ps(c[0], c[1]), t1 = _mm256_unpackhi_ps(c[0], c[1]);
    __m256 t2 = _mm256_unpacklo_ps(c[2], c[3]), t3 = _mm256_unpackhi_ps(c[2], c[3]);
    __m256 t4 = _mm256_unpacklo_ps(c[4], c[5]), t5 = _mm256_unpackhi_ps(c[4], c[5]);
    __m256 t6 = _mm256_unpacklo_ps(c[6], c[7]), t7 = _mm256_unpackhi_ps(c[6], c[7]);
    __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    c[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    c[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    c[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    c[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    c[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    c[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    c[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    c[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

struct f32_kind {
    typedef float W;
    enum { NR = 8 };
    template <int NV>
    static void group(const float* const* rp, const float* x, int64_t cols, float* sums) {
        __m256 acc[NV];
#pragma GCC unroll 8
        for (int v = 0; v < NV; v++) acc[v] = _mm256_setzero_ps();
        int64_t k0 = 0;
        for (; k0 + 8 <= cols; k0 += 8) {
            __m256 c[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; i++) c[i] = _mm256_loadu_ps(rp[i] + k0);
            transpose8(c);
#pragma GCC unroll 8
            for (int j = 0; j < 8; j++)
#pragma GCC unroll 8
                for (int v = 0; v < NV; v++)
                    acc[v] = _mm256_fmadd_ps(c[j], _mm256_broadcast_ss(x + v * cols + k0 + j), acc[v]);
        }
        for (int v = 0; v < NV; v++) {
            float a[8];
            _mm256_storeu_ps(a, acc[v]);
            for (int i = 0; i < 8; i++) sums[i * NV + v] = f32_tail(rp[i], x + v * cols, k0, cols, a[i]);
        }
    }
};

// int8 weights, float activations: blocks of 8 columns, lane j column k0 + j.
struct q8_kind {
    typedef int8_t W;
    enum { NR = 4 };
    template <int NV>
    static void group(const int8_t* const* rp, const float* x, int64_t cols, float* sums) {
        __m256 acc[NR][NV];
#pragma GCC unroll 8
        for (int i = 0; i < NR; i++)
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) acc[i][v] = _mm256_setzero_ps();
        int64_t k0 = 0;
        for (; k0 + 8 <= cols; k0 += 8) {
            __m256 xv[NV];
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) xv[v] = _mm256_loadu_ps(x + v * cols + k0);
#pragma GCC unroll 8
            for (int i = 0; i < NR; i++) {
                __m256 w = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i*)(rp[i] + k0))));
#pragma GCC unroll 8
                for (int v = 0; v < NV; v++) acc[i][v] = _mm256_fmadd_ps(w, xv[v], acc[i][v]);
            }
        }
        for (int i = 0; i < NR; i++)
            for (int v = 0; v < NV; v++)
                sums[i * NV + v] = q8_tail(rp[i], x + v * cols, k0, cols, hsum8(acc[i][v]));
    }
};

// int2 weights: blocks of 16 columns (one 32-bit word), the lanes take
// columns k0 + j, then k0 + 8 + j. A variable shift brings field j to the low
// bits of lane j; the 8-entry table depends on the low two bits only.
struct i2_kind {
    typedef uint8_t W;
    enum { NR = 4 };
    template <int NV>
    static void group(const uint8_t* const* rp, const float* x, int64_t cols, float* sums) {
        const __m256i sh0 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
        const __m256i sh1 = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
        const __m256 lut = _mm256_setr_ps(-2, -1, 0, 1, -2, -1, 0, 1);
        __m256 acc[NR][NV];
#pragma GCC unroll 8
        for (int i = 0; i < NR; i++)
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) acc[i][v] = _mm256_setzero_ps();
        int64_t k0 = 0;
        for (; k0 + 16 <= cols; k0 += 16) {
            __m256 x0[NV], x1[NV];
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) {
                x0[v] = _mm256_loadu_ps(x + v * cols + k0);
                x1[v] = _mm256_loadu_ps(x + v * cols + k0 + 8);
            }
#pragma GCC unroll 8
            for (int i = 0; i < NR; i++) {
                __m256i d = _mm256_set1_epi32((int)load_u32(rp[i] + k0 / 4));
                __m256 w0 = _mm256_permutevar8x32_ps(lut, _mm256_srlv_epi32(d, sh0));
                __m256 w1 = _mm256_permutevar8x32_ps(lut, _mm256_srlv_epi32(d, sh1));
#pragma GCC unroll 8
                for (int v = 0; v < NV; v++) {
                    acc[i][v] = _mm256_fmadd_ps(w0, x0[v], acc[i][v]);
                    acc[i][v] = _mm256_fmadd_ps(w1, x1[v], acc[i][v]);
                }
            }
        }
        for (int i = 0; i < NR; i++)
            for (int v = 0; v < NV; v++)
                sums[i * NV + v] = i2_tail(rp[i], x + v * cols, k0, cols, hsum8(acc[i][v]));
    }
};

// Eight int4 weights (one 32-bit word, nibble j in bits 4j..4j+3) as floats
// nibble - 8 in lane j.
static inline __m256 i4_word8(const uint8_t* p) {
    const __m256i sh = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    __m256i d = _mm256_srlv_epi32(_mm256_set1_epi32((int)load_u32(p)), sh);
#if defined(ORV_ISA512)
    // Two 8-entry tables make one 16-entry lookup on the low four bits.
    const __m256 lo = _mm256_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1);
    const __m256 hi = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_permutex2var_ps(lo, d, hi);
#else
    d = _mm256_and_si256(d, _mm256_set1_epi32(15));
    return _mm256_cvtepi32_ps(_mm256_sub_epi32(d, _mm256_set1_epi32(8)));
#endif
}

// int4 weights, 8-lane accumulation: blocks of 16 columns (8 bytes), the
// lanes take columns k0 + j, then k0 + 8 + j. Eight rows at a time keep
// enough independent chains of two dependent fused steps per block.
struct i4_kind {
    typedef uint8_t W;
    enum { NR = 8 };
    template <int NV>
    static void group(const uint8_t* const* rp, const float* x, int64_t cols, float* sums) {
        __m256 acc[NR][NV];
#pragma GCC unroll 8
        for (int i = 0; i < NR; i++)
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) acc[i][v] = _mm256_setzero_ps();
        int64_t k0 = 0;
        for (; k0 + 16 <= cols; k0 += 16) {
            __m256 x0[NV], x1[NV];
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) {
                x0[v] = _mm256_loadu_ps(x + v * cols + k0);
                x1[v] = _mm256_loadu_ps(x + v * cols + k0 + 8);
            }
#pragma GCC unroll 8
            for (int i = 0; i < NR; i++) {
                __m256 w0 = i4_word8(rp[i] + k0 / 2), w1 = i4_word8(rp[i] + k0 / 2 + 4);
#pragma GCC unroll 8
                for (int v = 0; v < NV; v++) {
                    acc[i][v] = _mm256_fmadd_ps(w0, x0[v], acc[i][v]);
                    acc[i][v] = _mm256_fmadd_ps(w1, x1[v], acc[i][v]);
                }
            }
        }
        for (int i = 0; i < NR; i++)
            for (int v = 0; v < NV; v++)
                sums[i * NV + v] = i4_tail(rp[i], x + v * cols, k0, cols, hsum8(acc[i][v]));
    }
};

#if defined(ORV_ISA512)
// P = A + B, y_j = P_j + P_(j+8), then hsum8 on y: lanes32_sum.
static inline float hsum32(__m512 A, __m512 B) {
    __m512 P = _mm512_add_ps(A, B);
    __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(P), 1));
    return hsum8(_mm256_add_ps(_mm512_castps512_ps256(P), hi));
}

// int4 weights, 512-bit accumulation: blocks of 32 columns (16 bytes); A takes
// columns k0..k0+15 (bytes 0..7), B columns k0+16..k0+31 (bytes 8..15).
// Widening byte i to lane i puts column 2i (low nibble) and column 2i+1 (high
// nibble) in lane i, so the 32 accumulators are held as E (even columns: A_0,
// A_2, .., A_14, B_0, .., B_14) and O (odd columns), against the even and odd
// activations; the lanes are put back in A/B order before the reduction. The
// 16-entry table lookup reads only the low four bits of each lane, so the low
// nibble needs no mask and the high one only a shift.
struct i4a_kind {
    typedef uint8_t W;
    enum { NR = 8 };
    template <int NV>
    static void group(const uint8_t* const* rp, const float* x, int64_t cols, float* sums) {
        const __m512 lut = _mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        __m512 E[NR][NV], O[NR][NV];
#pragma GCC unroll 8
        for (int i = 0; i < NR; i++)
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) E[i][v] = O[i][v] = _mm512_setzero_ps();
        int64_t k0 = 0;
        for (; k0 + 32 <= cols; k0 += 32) {
            __m512 xe[NV], xo[NV];
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) {
                __m512 xa = _mm512_loadu_ps(x + v * cols + k0), xb = _mm512_loadu_ps(x + v * cols + k0 + 16);
                xe[v] = _mm512_permutex2var_ps(xa, even, xb);
                xo[v] = _mm512_permutex2var_ps(xa, odd, xb);
            }
#pragma GCC unroll 8
            for (int i = 0; i < NR; i++) {
                __m512i d = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i*)(rp[i] + k0 / 2)));
                __m512 we = _mm512_permutexvar_ps(d, lut);
                __m512 wo = _mm512_permutexvar_ps(_mm512_srli_epi32(d, 4), lut);
#pragma GCC unroll 8
                for (int v = 0; v < NV; v++) {
                    E[i][v] = _mm512_fmadd_ps(we, xe[v], E[i][v]);
                    O[i][v] = _mm512_fmadd_ps(wo, xo[v], O[i][v]);
                }
            }
        }
        const __m512i to_a = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i to_b = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        for (int i = 0; i < NR; i++)
            for (int v = 0; v < NV; v++) {
                __m512 A = _mm512_permutex2var_ps(E[i][v], to_a, O[i][v]);
                __m512 B = _mm512_permutex2var_ps(E[i][v], to_b, O[i][v]);
                sums[i * NV + v] = i4_tail(rp[i], x + v * cols, k0, cols, hsum32(A, B));
            }
    }
};
#endif

#if defined(ORV_ISA512)

// 16 x 16 transpose of 32-bit elements: z[b] lane r becomes element b of
// row r (z[r] on entry).
__attribute__((always_inline)) static inline void transpose16(__m512i* z) {
    __m512i t[16], u[16];
#pragma GCC unroll 8
    for (int p = 0; p < 16; p += 2) {
        t[p] = _mm512_unpacklo_epi32(z[p], z[p + 1]);
        t[p + 1] = _mm512_unpackhi_epi32(z[p], z[p + 1]);
    }
    // u[4g + d], 128-bit lane l: rows 4g..4g+3, element 4l + d.
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
        u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
#pragma GCC unroll 4
    for (int d = 0; d < 4; d++) {
        __m512i v0 = _mm512_shuffle_i32x4(u[d], u[4 + d], 0x44), v1 = _mm512_shuffle_i32x4(u[d], u[4 + d], 0xEE);
        __m512i v2 = _mm512_shuffle_i32x4(u[8 + d], u[12 + d], 0x44), v3 = _mm512_shuffle_i32x4(u[8 + d], u[12 + d], 0xEE);
        z[d] = _mm512_shuffle_i32x4(v0, v2, 0x88);
        z[4 + d] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
        z[8 + d] = _mm512_shuffle_i32x4(v1, v3, 0x88);
        z[12 + d] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
    }
}

// The 8-lane orders of int2 and int4, sixteen rows at a time with one row
// per 512-bit lane: register j holds accumulator a_j of every row, so the
// lane sum is eight registers added lane by lane and each fused step takes
// one activation broadcast. 64 bytes of each of the sixteen rows are loaded
// and transposed, so that register z[b] holds each row's 32-bit word b: 16
// columns of int2 (both halves of a block), 8 of int4 (one half). A word
// shifted right brings a field to its low bits, where a 16-entry table
// reads it: int2 fields j and j+1 at once, one table reading bits 0-1 and
// another bits 2-3; int4 one nibble.
template <int FIELD_BITS>
struct rows16_kind {
    typedef uint8_t W;
    enum { NR = 16, CHUNK = 512 / FIELD_BITS, PER_WORD = 32 / FIELD_BITS };
    // Word z holds columns c.. of the row in lane order; xp points at column c.
    template <int NV>
    __attribute__((always_inline)) static inline void word(__m512i z, const float* xp, int64_t cols,
                                                           __m512 (*acc)[NV]) {
        if (FIELD_BITS == 2) {
            const __m512 lut_lo = _mm512_setr_ps(-2, -1, 0, 1, -2, -1, 0, 1, -2, -1, 0, 1, -2, -1, 0, 1);
            const __m512 lut_hi = _mm512_setr_ps(-2, -2, -2, -2, -1, -1, -1, -1, 0, 0, 0, 0, 1, 1, 1, 1);
#pragma GCC unroll 8
            for (int i = 0; i < 8; i++) {
                // Columns 2i, 2i+1 for the lanes' first step; then 8 + 2(i-4), 9 + 2(i-4).
                const __m512i sv = i == 0 ? z : _mm512_srli_epi32(z, 4 * i);
                const __m512 w0 = _mm512_permutexvar_ps(sv, lut_lo), w1 = _mm512_permutexvar_ps(sv, lut_hi);
                const int j = 2 * (i % 4), c = 2 * i;
#pragma GCC unroll 8
                for (int v = 0; v < NV; v++) {
                    acc[j][v] = _mm512_fmadd_ps(w0, _mm512_set1_ps(xp[v * cols + c]), acc[j][v]);
                    acc[j + 1][v] = _mm512_fmadd_ps(w1, _mm512_set1_ps(xp[v * cols + c + 1]), acc[j + 1][v]);
                }
            }
        } else {
            const __m512 lut = _mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
#pragma GCC unroll 8
            for (int j = 0; j < 8; j++) {
                const __m512 w = _mm512_permutexvar_ps(j == 0 ? z : _mm512_srli_epi32(z, 4 * j), lut);
#pragma GCC unroll 8
                for (int v = 0; v < NV; v++) acc[j][v] = _mm512_fmadd_ps(w, _mm512_set1_ps(xp[v * cols + j]), acc[j][v]);
            }
        }
    }
    template <int NV>
    static void group(const uint8_t* const* rp, const float* x, int64_t cols, float* sums) {
        __m512 acc[8][NV];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++)
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) acc[j][v] = _mm512_setzero_ps();
        int64_t k0 = 0;
        for (; k0 + CHUNK <= cols; k0 += CHUNK) {
            __m512i z[16];
#pragma GCC unroll 16
            for (int r = 0; r < 16; r++) z[r] = _mm512_loadu_si512(rp[r] + k0 * FIELD_BITS / 8);
            transpose16(z);
#pragma GCC unroll 16
            for (int b = 0; b < 16; b++) word<NV>(z[b], x + k0 + PER_WORD * b, cols, acc);
        }
        // The last whole 16-column blocks, loaded under a mask within the row.
        const int nw = (int)((cols - k0) / 16) * (16 / PER_WORD);
        if (nw > 0) {
            const __mmask64 m = _cvtu64_mask64((1ull << (4 * nw)) - 1);
            __m512i z[16];
            for (int r = 0; r < 16; r++) z[r] = _mm512_maskz_loadu_epi8(m, rp[r] + k0 * FIELD_BITS / 8);
            transpose16(z);
            for (int b = 0; b < nw; b++) word<NV>(z[b], x + k0 + PER_WORD * b, cols, acc);
            k0 += PER_WORD * nw;
        }
        for (int v = 0; v < NV; v++) {
            // u_j = a_j + a_(j+4), then (u0 + u2) + (u1 + u3), every row at once.
            __m512 u0 = _mm512_add_ps(acc[0][v], acc[4][v]), u1 = _mm512_add_ps(acc[1][v], acc[5][v]);
            __m512 u2 = _mm512_add_ps(acc[2][v], acc[6][v]), u3 = _mm512_add_ps(acc[3][v], acc[7][v]);
            float row[16];
            _mm512_storeu_ps(row, _mm512_add_ps(_mm512_add_ps(u0, u2), _mm512_add_ps(u1, u3)));
            for (int r = 0; r < 16; r++)
                sums[r * NV + v] = FIELD_BITS == 2 ? i2_tail(rp[r], x + v * cols, k0, cols, row[r])
                                                   : i4_tail(rp[r], x + v * cols, k0, cols, row[r]);
        }
    }
};
typedef rows16_kind<2> i2r_kind;
typedef rows16_kind<4> i4r_kind;
#endif

// Rows [b, e) of one kind against all n vectors: groups of K::NR rows (a
// short last group repeats its last row and drops the copies' results),
// vectors two at a time and then one. Each weight row is read once per
// vector pair while it is still in the nearest cache.
template <class K>
static void rows_body(float* out, const float* x, const typename K::W* w, int64_t stride, const float* s, int n,
                      int64_t cols, int64_t rows, int64_t b, int64_t e) {
    const int64_t NR = K::NR, wb = (int64_t)sizeof(typename K::W);
    prefetch_start(w, b * stride * wb, e * stride * wb);
    for (int64_t r = b; r < e; r += NR) {
        int64_t nr = e - r < NR ? e - r : NR;
        prefetch_next(w, r * stride * wb, NR * stride * wb, e * stride * wb);
        const typename K::W* rp[K::NR];
        for (int i = 0; i < NR; i++) rp[i] = w + (r + (i < nr ? i : nr - 1)) * stride;
        float sums[K::NR * 2];
        int v = 0;
        for (; v + 2 <= n; v += 2) {
            K::template group<2>(rp, x + v * cols, cols, sums);
            for (int i = 0; i < nr; i++)
                for (int j = 0; j < 2; j++)
                    out[(v + j) * rows + r + i] = s ? s[r + i] * sums[i * 2 + j] : sums[i * 2 + j];
        }
        if (v < n) {
            K::template group<1>(rp, x + v * cols, cols, sums);
            for (int i = 0; i < nr; i++) out[v * rows + r + i] = s ? s[r + i] * sums[i] : sums[i];
        }
    }
}

// ---------------------------------------------------------------------------
// Kernel bodies over rows [b, e) of one matrix against all n vectors.

static void matmul(float* out, const float* x, const float* w, int n, int64_t cols, int64_t rows, int64_t b,
                   int64_t e) {
    rows_body<f32_kind>(out, x, w, cols, nullptr, n, cols, rows, b, e);
}

static void matmul_q(float* out, const float* x, const int8_t* q8, const float* s, int n, int64_t cols,
                     int64_t rows, int64_t b, int64_t e) {
    rows_body<q8_kind>(out, x, q8, cols, s, n, cols, rows, b, e);
}

static void matmul_i2(float* out, const float* x, const uint8_t* qp, const float* s, int n, int64_t cols,
                      int64_t rows, int64_t stride, int64_t b, int64_t e) {
#if defined(ORV_ISA512)
    rows_body<i2r_kind>(out, x, qp, stride, s, n, cols, rows, b, e);
#else
    rows_body<i2_kind>(out, x, qp, stride, s, n, cols, rows, b, e);
#endif
}

static void matmul_i4(float* out, const float* x, const uint8_t* qp, const float* s, int n, int64_t cols,
                      int64_t rows, int64_t stride, bool acc512, int64_t b, int64_t e) {
#if defined(ORV_ISA512)
    if (acc512) {
        rows_body<i4a_kind>(out, x, qp, stride, s, n, cols, rows, b, e);
        return;
    }
    rows_body<i4r_kind>(out, x, qp, stride, s, n, cols, rows, b, e);
#else
    (void)acc512;
    rows_body<i4_kind>(out, x, qp, stride, s, n, cols, rows, b, e);
#endif
}

// ---------------------------------------------------------------------------
// Products in one step. Each product is cut into blocks of whole rows; an
// item is one block (of the gate and the up matrix together for a gated
// pair, whose silu then follows on the same rows). Which thread takes which
// block is free: every output is one row against one vector, computed start
// to end inside one item.

enum { F_F32, F_Q8, F_Q8_IDOT, F_I4_8, F_I4_ACC512, F_I4_IDOT, F_I2 };

// The kernel matmul_qt picks for one matrix and n vectors.
static int form_of(const qt* t, int n) {
    switch (t->type) {
    case QT_F32: return F_F32;
    case QT_I8: return g_idot ? F_Q8_IDOT : F_Q8;
    case QT_I4:
        if (g_idot && n >= 2) return F_I4_IDOT;
#if defined(ORV_ISA512)
        if (g_i4_acc512) return F_I4_ACC512;
#endif
        return F_I4_8;
    case QT_I2: return F_I2;
    default: die("matmul_qt: unknown storage kind %d\n", (int)t->type);
    }
}

static bool is_idot(int form) { return form == F_Q8_IDOT || form == F_I4_IDOT; }

// One matrix of a product as its kernel reads it.
struct mm_side {
    const qt* t;
    int form;
    const int8_t* qa;     // integer-dot forms: quantized activations of all n vectors
    const float* xs;      // their scales
    const int32_t* asum;  // and the sums of their bytes
};

struct mm_task {
    const mm_prod* p;
    mm_side side[2];    // the matrix, and the up matrix of a gated pair
    int64_t rows, cols;
    int64_t block;      // rows per item
    int64_t first;      // first item of this product
};

static void side_rows(const mm_side& sd, float* out, const float* x, int n, int64_t cols, int64_t rows, int64_t b,
                      int64_t e) {
    const qt* t = sd.t;
    switch (sd.form) {
    case F_F32: matmul(out, x, t->w, n, cols, rows, b, e); return;
    case F_Q8: matmul_q(out, x, t->q8, t->s, n, cols, rows, b, e); return;
    case F_Q8_IDOT: matmul_q_idot(out, sd.qa, sd.xs, sd.asum, t->q8, t->s, n, cols, rows, b, e); return;
    case F_I4_8: matmul_i4(out, x, t->qp, t->s, n, cols, rows, (cols + 1) / 2, false, b, e); return;
    case F_I4_ACC512: matmul_i4(out, x, t->qp, t->s, n, cols, rows, (cols + 1) / 2, true, b, e); return;
    case F_I4_IDOT: matmul_i4_idot(out, sd.qa, sd.xs, sd.asum, t->qp, t->s, n, cols, rows, (cols + 1) / 2, b, e); return;
    default: matmul_i2(out, x, t->qp, t->s, n, cols, rows, (cols + 3) / 4, b, e); return;
    }
}

static void task_item(const mm_task& k, int64_t item) {
    const mm_prod& p = *k.p;
    const int64_t b = (item - k.first) * k.block, e = b + k.block < k.rows ? b + k.block : k.rows;
    if (!p.up) {
        side_rows(k.side[0], p.out, p.x, p.n, k.cols, k.rows, b, e);
        return;
    }
    side_rows(k.side[0], p.g, p.x, p.n, k.cols, k.rows, b, e);
    side_rows(k.side[1], p.u, p.x, p.n, k.cols, k.rows, b, e);
    if (!p.out) return;
    for (int v = 0; v < p.n; v++)
        for (int64_t i = v * k.rows + b; i < v * k.rows + e; i++) p.out[i] = p.g[i] / (expf(-p.g[i]) + 1.0f) * p.u[i];
}

// Quantized activations, shared by every matrix of the step that reads the
// same vectors in the same order.
struct mm_quant {
    const float* x;
    int n;
    int64_t cols;
    bool permuted;
    int64_t at;  // byte offset in the scratch; its scales at vector index at / cols
    int64_t sat; // first scale
    int from;    // task whose output x is, quantized in the step once it is done; -1: before the step
};

// Weight bytes a row costs, scaled by how the work grows with the vectors.
static double row_cost(const qt* t, int64_t cols, int n) {
    double b = (double)qt_row_bytes(t->type, cols) + 4.0;
    return b * (1.0 + (double)(n - 1) / 4.0);
}

// Blocks are a multiple of the eight-row groups of the kernels and small
// enough that a step has several items per thread.
static const double ITEM_MIN_COST = 16384.0;
static const int64_t BLOCK_ALIGN = 8;

// Sums of the quantized activations, one per vector, beside the calling
// thread's activation scratch; grows only.
static thread_local int32_t* t_asum;
static thread_local uint64_t t_asum_cap;

static int32_t* quant_sums(uint64_t count) {
    if (t_asum_cap < count) {
        void* p = count <= SIZE_MAX / sizeof(int32_t) ? realloc(t_asum, (size_t)count * sizeof(int32_t)) : nullptr;
        if (!p) die("OOM quant scales\n");
        t_asum = (int32_t*)p;
        t_asum_cap = count;
    }
    return t_asum;
}

// Room for a batch of experts and the shared expert without an allocation.
enum { MANY_ON_STACK = 2 * 72 };

static void quant_one(const mm_quant& q, int8_t* qa, float* xs, int32_t* asum) {
    for (int v = 0; v < q.n; v++) {
        int8_t* dst = qa + q.at + (int64_t)v * q.cols;
        xs[q.sat + v] = idot_quantize(q.x + (int64_t)v * q.cols, q.cols, dst, &asum[q.sat + v]);
        if (q.permuted) idot_permute(dst, q.cols);
    }
}

// Progress of one task in a step with dependencies, on a line of its own:
// every thread that finishes an item of it writes here.
struct alignas(64) mm_progress {
    std::atomic<int64_t> done;   // items finished
    std::atomic<int64_t> ready;  // 1 once done and its consumers' activations are quantized
};

struct mm_step {
    const mm_task* tasks;
    int nt;
    const int* wait;        // per task: the task it waits for, or -1; null: none
    mm_progress* prog;      // per task, with wait
    const mm_quant* qs;     // quantizations run in the step (from >= 0)
    int nq;
    int8_t* qa;
    float* xs;
    int32_t* asum;
};

static void step_item(const mm_step& sc, int64_t item) {
    int lo = 0, hi = sc.nt - 1;
    while (lo < hi) {
        int mid = (lo + hi + 1) / 2;
        if (sc.tasks[mid].first <= item) lo = mid;
        else hi = mid - 1;
    }
    if (!sc.wait) {
        task_item(sc.tasks[lo], item);
        return;
    }
    // Items are claimed in order and a producer comes before its
    // consumers, so every item waited for is already running.
    if (sc.wait[lo] >= 0) team_wait_count(&sc.prog[sc.wait[lo]].ready, 1);
    task_item(sc.tasks[lo], item);
    const mm_task& k = sc.tasks[lo];
    const int64_t items = (k.rows + k.block - 1) / k.block;
    if (sc.prog[lo].done.fetch_add(1, std::memory_order_acq_rel) + 1 != items) return;
    // The last item of a producer: its output is complete and visible here.
    for (int i = 0; i < sc.nq; i++)
        if (sc.qs[i].from == lo) quant_one(sc.qs[i], sc.qa, sc.xs, sc.asum);
    sc.prog[lo].ready.store(1, std::memory_order_release);
}

// after: per product, an earlier product whose output is its activations
// (its items wait for that product's), or -1; null for none.
static void cpu_many(const mm_prod* ps, int count, const int* after) {
    mm_task tasks_local[MANY_ON_STACK];
    mm_quant qs_local[2 * MANY_ON_STACK];
    int task_of_local[MANY_ON_STACK], wait_local[MANY_ON_STACK];
    const bool heap = count > MANY_ON_STACK;
    mm_task* tasks = heap ? (mm_task*)xmalloc((size_t)count * sizeof(mm_task)) : tasks_local;
    mm_quant* qs = heap ? (mm_quant*)xmalloc((size_t)2 * count * sizeof(mm_quant)) : qs_local;
    int* task_of = heap ? (int*)xmalloc((size_t)count * sizeof(int)) : task_of_local;
    int* wait = heap ? (int*)xmalloc((size_t)count * sizeof(int)) : wait_local;
    int nt = 0, nq = 0;
    uint64_t qbytes = 0, qscales = 0;
    double total = 0;
    for (int i = 0; i < count; i++) {
        const mm_prod& p = ps[i];
        task_of[i] = -1;
        if (after && after[i] >= i) die("matmul_many: product %d waits for product %d\n", i, after[i]);
        // A producer without rows or vectors wrote nothing to wait for.
        const int from = after && after[i] >= 0 ? task_of[after[i]] : -1;
        const int64_t cols = p.t->cols > 0 ? p.t->cols : 0;
        const int fn = p.form == MM_PER_VECTOR ? 1 : p.n;
        mm_task k{};
        k.p = &p;
        k.rows = p.t->rows;
        k.cols = cols;
        k.side[0] = {p.t, form_of(p.t, fn), nullptr, nullptr, nullptr};
        if (p.up) {
            if (p.up->rows != p.t->rows || p.up->cols != p.t->cols)
                die("matmul_many: gated pair of [%d,%d] and [%d,%d]\n", p.t->rows, p.t->cols, p.up->rows, p.up->cols);
            k.side[1] = {p.up, form_of(p.up, fn), nullptr, nullptr, nullptr};
            // One vector, both int4 of one shape: the expert's paired form.
            if (p.form == MM_EXPERT && p.n == 1 && p.t->type == QT_I4 && p.up->type == QT_I4 &&
                p.t->cols == p.up->cols && p.t->rows == p.up->rows)
                k.side[0].form = k.side[1].form = F_I4_8;
        }
        for (int s = 0; s < (p.up ? 2 : 1); s++) {
            if (!is_idot(k.side[s].form)) continue;
            if (p.n < 0 || k.side[s].t->cols < 0) die("matmul_qt: shape overflow\n");
            const bool perm = k.side[s].form == F_I4_IDOT && idot_permuted();
            int j = 0;
            while (j < nq && !(qs[j].x == p.x && qs[j].n == p.n && qs[j].cols == cols && qs[j].permuted == perm &&
                               qs[j].from == from))
                j++;
            if (j == nq) {
                qs[nq++] = {p.x, p.n, cols, perm, (int64_t)qbytes, (int64_t)qscales, from};
                qbytes += (uint64_t)p.n * (uint64_t)cols;
                qscales += (uint64_t)p.n;
            }
            // Resolved to pointers once the scratch is sized.
            k.side[s].qa = (const int8_t*)(intptr_t)(j + 1);
        }
        if (p.n <= 0 || k.rows <= 0) continue;
        wait[nt] = from;
        task_of[i] = nt;
        tasks[nt++] = k;
        total += (double)k.rows * row_cost(p.t, cols, p.n) * (p.up ? 2 : 1);
    }

    int8_t* qa = nullptr;
    float* xs = nullptr;
    int32_t* asum = nullptr;
    if (nq > 0) {
        quant_scratch(qbytes, qscales, &qa, &xs);
        asum = quant_sums(qscales);
        uint64_t before = 0;  // bytes quantized before the step
        for (int i = 0; i < nq; i++)
            if (qs[i].from < 0) before += (uint64_t)qs[i].n * (uint64_t)qs[i].cols;
        struct quant_ctx {
            mm_quant* qs;
            int8_t* qa;
            float* xs;
            int32_t* asum;
        } qc{qs, qa, xs, asum};
        auto quant_item = [&qc](int64_t i, int) {
            if (qc.qs[i].from < 0) quant_one(qc.qs[i], qc.qa, qc.xs, qc.asum);
        };
        // A vector quantizes in about the time a thread takes to start: only
        // many of them are worth a step.
        if (before >= 262144) team_for(nq, quant_item);
        else
            for (int i = 0; i < nq; i++) quant_item(i, 0);
        for (int i = 0; i < nt; i++)
            for (int s = 0; s < 2; s++) {
                mm_side& sd = tasks[i].side[s];
                if (!sd.t || !is_idot(sd.form)) continue;
                const mm_quant& q = qs[(intptr_t)sd.qa - 1];
                sd.qa = qa + q.at;
                sd.xs = xs + q.sat;
                sd.asum = asum + q.sat;
            }
    }

    const double per_item = std::max(ITEM_MIN_COST, total / (8.0 * team_size()));
    int64_t items = 0;
    bool waits = false;
    for (int i = 0; i < nt; i++) {
        mm_task& k = tasks[i];
        const double rc = row_cost(k.p->t, k.cols, k.p->n) * (k.p->up ? 2 : 1);
        int64_t block = (int64_t)(per_item / rc);
        block = (block + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN;
        if (block < BLOCK_ALIGN) block = BLOCK_ALIGN;
        k.block = block;
        k.first = items;
        items += (k.rows + block - 1) / block;
        waits = waits || wait[i] >= 0;
    }
    mm_progress prog_local[MANY_ON_STACK];
    mm_progress* prog = nullptr;
    if (waits) {
        prog = nt <= MANY_ON_STACK ? prog_local : new mm_progress[(size_t)nt];
        for (int i = 0; i < nt; i++) {
            prog[i].done.store(0, std::memory_order_relaxed);
            prog[i].ready.store(0, std::memory_order_relaxed);
        }
    }
    const mm_step sc{tasks, nt, waits ? wait : nullptr, prog, qs, nq, qa, xs, asum};
    auto run_item = [&sc](int64_t item, int) { step_item(sc, item); };
    team_for(items, run_item);
    if (prog && prog != prog_local) delete[] prog;
    if (heap) {
        free(tasks);
        free(qs);
        free(task_of);
        free(wait);
    }
}

// ---------------------------------------------------------------------------
// Dispatch.

#if ORV_GPU
// The device's product of one tensor; true when out holds it. A failure
// disables the tensor's GPU path (a refilled expert slot enables it again)
// and the caller computes the product on the CPU.
static bool gpu_product(float* out, const float* x, qt* t, int n) {
    if (!t->on_gpu || t->gpu_disabled || n <= 0) return false;
    if (tesk_cuda_matmul(&t->dev_buf, out, x, qt_data(t), t->s, t->type, n, t->cols, t->rows, t->dev)) return true;
    t->gpu_disabled = 1;
    fprintf(stderr, "[CUDA] tensor [%d,%d] on device %d disabled after an error; falling back to CPU\n", t->rows,
            t->cols, t->dev);
    return false;
}

// Offers every product to the GPU; keeps in rest what must run on the CPU
// and returns its count. The one-vector int4 pair of an expert never goes to
// the GPU; another gated pair needs both of its products there.
static int gpu_offer(const mm_prod* ps, int count, mm_prod* rest) {
    int n = 0;
    for (int i = 0; i < count; i++) {
        const mm_prod& p = ps[i];
        if (!p.up) {
            if (!gpu_product(p.out, p.x, p.t, p.n)) rest[n++] = p;
            continue;
        }
        const bool paired = p.form == MM_EXPERT && p.n == 1 && p.t->type == QT_I4 && p.up->type == QT_I4;
        if (paired || !gpu_product(p.g, p.x, p.t, p.n) || !gpu_product(p.u, p.x, p.up, p.n)) {
            rest[n++] = p;
            continue;
        }
        if (!p.out) continue;
        const int64_t e = (int64_t)p.n * p.t->rows;
        for (int64_t j = 0; j < e; j++) p.out[j] = p.g[j] / (expf(-p.g[j]) + 1.0f) * p.u[j];
    }
    return n;
}
#endif

// Products go to the GPU first when the backend is on and no parallel step
// encloses the call; the rest run on the CPU kernels.
static void dispatch(const mm_prod* p, int count) {
#if ORV_GPU
    if (g_cuda_enabled && !team_inside()) {
        mm_prod local[MANY_ON_STACK];
        mm_prod* rest = count > MANY_ON_STACK ? (mm_prod*)xmalloc((size_t)count * sizeof(mm_prod)) : local;
        const int n = gpu_offer(p, count, rest);
        if (n > 0) cpu_many(rest, n, nullptr);
        if (rest != local) free(rest);
        return;
    }
#endif
    cpu_many(p, count, nullptr);
}

void matmul_many(mm_prod* p, int count) { dispatch(p, count); }

void matmul_many_after(mm_prod* p, int count, const int* after) {
#if ORV_GPU
    // Where the device may take a product, consumers wait for the step of
    // their producers, as separate calls would.
    if (g_cuda_enabled && !team_inside()) {
        int* level = (int*)xmalloc((size_t)(count > 0 ? count : 1) * sizeof(int));
        mm_prod* wave = (mm_prod*)xmalloc((size_t)(count > 0 ? count : 1) * sizeof(mm_prod));
        int depth = 0;
        for (int i = 0; i < count; i++) {
            if (after && after[i] >= i) die("matmul_many: product %d waits for product %d\n", i, after[i]);
            level[i] = !after || after[i] < 0 ? 0 : level[after[i]] + 1;
            if (level[i] + 1 > depth) depth = level[i] + 1;
        }
        for (int d = 0; d < depth; d++) {
            int n = 0;
            for (int i = 0; i < count; i++)
                if (level[i] == d) wave[n++] = p[i];
            dispatch(wave, n);
        }
        free(level);
        free(wave);
        return;
    }
#endif
    cpu_many(p, count, after);
}

void matmul_qt(float* out, const float* x, qt* t, int n) {
    mm_prod p{out, x, t, nullptr, nullptr, nullptr, n, MM_PRODUCT};
    dispatch(&p, 1);
}

void expert_gate_up(float* gate_out, float* up_out, const float* x, qt* gate, qt* up, int n) {
    if (gate->rows == up->rows && gate->cols == up->cols) {
        // A gated pair without its silu (no out).
        mm_prod p{nullptr, x, gate, up, gate_out, up_out, n, MM_EXPERT};
        dispatch(&p, 1);
        return;
    }
    mm_prod p[2] = {{gate_out, x, gate, nullptr, nullptr, nullptr, n, MM_PRODUCT},
                    {up_out, x, up, nullptr, nullptr, nullptr, n, MM_PRODUCT}};
    dispatch(p, 2);
}

void vec_fma(float* out, const float* y, float w, int64_t n) {
    int64_t j = 0;
#if defined(ORV_ISA512)
    const __m512 wv = _mm512_set1_ps(w);
    for (; j + 16 <= n; j += 16)
        _mm512_storeu_ps(out + j, _mm512_fmadd_ps(wv, _mm512_loadu_ps(y + j), _mm512_loadu_ps(out + j)));
#else
    const __m256 wv = _mm256_set1_ps(w);
    for (; j + 8 <= n; j += 8)
        _mm256_storeu_ps(out + j, _mm256_fmadd_ps(wv, _mm256_loadu_ps(y + j), _mm256_loadu_ps(out + j)));
#endif
    for (; j < n; j++) out[j] = fmaf(w, y[j], out[j]);
}

float vec_amax(const float* x, int64_t n) {
    float amax = 0.0f;
    int64_t j = 0;
#if defined(ORV_ISA512)
    // max_ps returns its second operand when the first is NaN.
    __m512 m = _mm512_setzero_ps();
    for (; j + 16 <= n; j += 16) m = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + j)), m);
    amax = _mm512_reduce_max_ps(m);
#else
    const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m = _mm256_setzero_ps();
    for (; j + 8 <= n; j += 8) m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + j), absmask), m);
    float l[8];
    _mm256_storeu_ps(l, m);
    for (float v : l)
        if (v > amax) amax = v;
#endif
    for (; j < n; j++) {
        const float a = fabsf(x[j]);
        if (a > amax) amax = a;
    }
    return amax;
}

void vec_add(float* out, const float* y, int64_t n) {
    int64_t j = 0;
#if defined(ORV_ISA512)
    for (; j + 16 <= n; j += 16) _mm512_storeu_ps(out + j, _mm512_add_ps(_mm512_loadu_ps(out + j), _mm512_loadu_ps(y + j)));
#else
    for (; j + 8 <= n; j += 8) _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_loadu_ps(out + j), _mm256_loadu_ps(y + j)));
#endif
    for (; j < n; j++) out[j] = out[j] + y[j];
}

// ---------------------------------------------------------------------------
// Activation scratch of the integer-dot path: per thread, grows only.

struct qscratch {
    int8_t* bytes;        // quantized activations, vector v at v * cols
    uint64_t bytes_cap;   // bytes of `bytes`
    float* scales;        // one scale per vector
    uint64_t scales_cap;  // floats of `scales`
};
static thread_local qscratch g_qscratch;

void quant_scratch(uint64_t bytes, uint64_t count, int8_t** qbytes, float** scales) {
    qscratch* q = &g_qscratch;
    if (q->bytes_cap < bytes) {
        void* p = bytes <= SIZE_MAX ? realloc(q->bytes, (size_t)bytes) : nullptr;
        if (!p) die("OOM quant scratch\n");
        q->bytes = (int8_t*)p;
        q->bytes_cap = bytes;
    }
    if (q->scales_cap < count) {
        void* p = count <= SIZE_MAX / sizeof(float) ? realloc(q->scales, (size_t)count * sizeof(float)) : nullptr;
        if (!p) die("OOM quant scales\n");
        q->scales = (float*)p;
        q->scales_cap = count;
    }
    *qbytes = q->bytes;
    *scales = q->scales;
}

// ---------------------------------------------------------------------------
// Built-in four-bit self-test: the 512-bit accumulation against a plain
// sequential float sum, on a fixed row of 224 weights.

int i4_acc512_selftest() {
#if defined(ORV_ISA512)
    uint8_t row[112];
    float x[224];
    for (int i = 0; i < 112; i++) {
        int lo = (5 + 13 * (2 * i)) % 16, hi = (5 + 13 * (2 * i + 1)) % 16;
        row[i] = (uint8_t)(lo | hi << 4);
    }
    for (int k = 0; k < 224; k++) x[k] = (float)((29 * k + 7) % 101 - 50) / 37.0f;
    for (int n = 32; n <= 224; n += 32) {
        const uint8_t* rp[i4a_kind::NR];
        for (int i = 0; i < i4a_kind::NR; i++) rp[i] = row;
        float sums[i4a_kind::NR];
        i4a_kind::group<1>(rp, x, n, sums);
        float kernel = sums[0] * 1.0f;
        float ref = 0;
        for (int k = 0; k < n; k++) {
            float p = (float)((5 + 13 * k) % 16 - 8) * x[k];
            ref = ref + p;
        }
        if (fabsf(kernel - ref) > (fabsf(ref) + 1.0f) * 2e-5f) {
            fprintf(stderr, "AVX512 i4 selftest n=%d: %.9g != %.9g\n", n, kernel, ref);
            return 1;
        }
    }
    printf("AVX512 i4 selftest: ok\n");
    fflush(stdout);
    return 0;
#else
    fprintf(stderr, "i4_acc512_selftest: the avx2 build has no 512-bit accumulation\n");
    return 1;
#endif
}
