// CPU matrix kernels: out[v * rows + r] = row r of t . vector v, one team
// step per call (runtime/team.h), exact summation orders per storage kind and
// build.
#pragma once
#include <cstdint>

#include "runtime/qt.h"

void matmul_qt(float* out, const float* x, qt* t, int n);
void expert_gate_up(float* gate_out, float* up_out, const float* x, qt* gate, qt* up, int n);
// Calling thread's int8 activation scratch, grown to at least bytes / count.
void quant_scratch(uint64_t bytes, uint64_t count, int8_t** qbytes, float** scales);

// Exact integer dot products of the integer-dot path.
int32_t dot_i8i8(const int8_t* w, const int8_t* a, int len);
int32_t dot_i4i8(const uint8_t* w4, const int8_t* a, int len);

// "avx512-vnni" or "avx2": the form this build compiles.
const char* matmul_form_name();

// Built-in four-bit self-test (I4_ACC512_TEST, 512-bit build): prints its
// result and returns the exit status.
int i4_acc512_selftest();

// A list of products run together in one team step (matmul_many): every
// output is computed exactly as the call named by the product's form would
// compute it alone, so batching changes no bit.
enum {
    MM_PRODUCT = 0,     // as matmul_qt(out, x, t, n); a gated pair: gate and up each so
    MM_EXPERT = 1,      // gated pair only: gate and up as expert_gate_up(.., n) forms them
    MM_PER_VECTOR = 2,  // as n calls of matmul_qt with one vector each
};
struct mm_prod {
    float* out;       // n x rows: the product, or silu(gate x) * (up x) for a gated pair
    const float* x;   // n x cols
    qt* t;            // the matrix; the gate of a gated pair
    qt* up;           // null, or the up matrix of a gated pair (same rows and cols as t)
    float* g;         // gated pair: n x rows, receives gate x
    float* u;         // gated pair: n x rows, receives up x
    int n;            // vectors
    int form;         // MM_PRODUCT, MM_EXPERT, MM_PER_VECTOR
};
// Runs the products in one step; the silu of a gated pair is
// g / (expf(-g) + 1) * u per element.
void matmul_many(mm_prod* p, int count);
// The same where some products read what others write: product i's items
// start once every item of product after[i] (an earlier one, whose output is
// product i's x) has finished, or at once for -1 (after may be null). One
// step, so a consumer of an early producer runs while later producers still
// run; every output is still computed exactly as alone.
void matmul_many_after(mm_prod* p, int count, const int* after);

// out[j] = fmaf(w, y[j], out[j]) and out[j] = out[j] + y[j] for j < n: one
// rounding per element, as the scalar loops, at any vector width.
void vec_fma(float* out, const float* y, float w, int64_t n);
void vec_add(float* out, const float* y, int64_t n);
// The largest |x[j]| for j < n, starting from 0: a NaN never raises it.
float vec_amax(const float* x, int64_t n);

// Kernel bodies of the integer-dot path over rows [b, e), on activations
// quantized by idot_quantize (and, for int4, reordered by idot_permute).
void matmul_q_idot(float* out, const int8_t* qa, const float* xs, const int32_t* asum, const int8_t* q8,
                   const float* s, int n, int64_t cols, int64_t rows, int64_t b, int64_t e);
void matmul_i4_idot(float* out, const int8_t* qa, const float* xs, const int32_t* asum, const uint8_t* qp,
                    const float* s, int n, int64_t cols, int64_t rows, int64_t stride, int64_t b, int64_t e);
// One vector to int8: returns its scale; *sum = the sum of its bytes.
float idot_quantize(const float* x, int64_t cols, int8_t* q, int32_t* sum);
// Whether int4 products read their activations in the block order of
// idot_permute (the 512-bit build), which then applies it in place.
bool idot_permuted();
void idot_permute(int8_t* q, int64_t cols);

// Weight rows stream from memory in short runs (an expert's row is 1 KB),
// too short for the hardware to run ahead: a kernel asks for the lines of
// its rows PREFETCH_AHEAD bytes before it reads them, never past the end of
// the rows it owns. prefetch_start covers the first stretch of an item,
// prefetch_next the lines len bytes long that lie PREFETCH_AHEAD beyond at;
// at, len and end are byte offsets from base.
static const int64_t PREFETCH_AHEAD = 8192;
inline void prefetch_lines(const char* p, const char* e) {
    for (; p < e; p += 64) __builtin_prefetch(p, 0, 3);
}
inline void prefetch_start(const void* base, int64_t at, int64_t end) {
    const char* b = (const char*)base;
    prefetch_lines(b + at, b + (at + PREFETCH_AHEAD < end ? at + PREFETCH_AHEAD : end));
}
inline void prefetch_next(const void* base, int64_t at, int64_t len, int64_t end) {
    const char* b = (const char*)base;
    const int64_t from = at + PREFETCH_AHEAD, to = from + len < end ? from + len : end;
    if (from < to) prefetch_lines(b + from, b + to);
}

// Plain scalar forms of one output (row scale s applied), in the order of
// additions the vector forms keep; the vector forms must match them bit for bit.
float matmul_f32_ref(const float* w, const float* x, int64_t cols);
float matmul_q_ref(const int8_t* q, float s, const float* x, int64_t cols);
float matmul_i2_ref(const uint8_t* row, float s, const float* x, int64_t cols);
float matmul_i4_ref(const uint8_t* row, float s, const float* x, int64_t cols);         // 8 lanes
float matmul_i4_acc512_ref(const uint8_t* row, float s, const float* x, int64_t cols);  // 2 x 16 lanes
int64_t dot_i8i8_ref(const int8_t* w, const int8_t* a, int64_t len);
int64_t dot_i4i8_ref(const uint8_t* w4, const int8_t* a, int64_t len);
