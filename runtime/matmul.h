// CPU matrix kernels: out[v * rows + r] = row r of t . vector v, one parallel
// region per call, exact summation orders per storage kind and build.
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

// Integer-dot branch of matmul_qt (int8 weights, or int4 with n >= 2):
// quantizes the activations on the calling thread, then one region.
void matmul_qt_idot(float* out, const float* x, const qt* t, int n);
// Items [*begin, *end) of the calling thread inside a kernel region: the
// first items mod T threads take one item more, ranges ascend with the thread.
void matmul_split(int64_t items, int64_t* begin, int64_t* end);

// Plain scalar forms of one output (row scale s applied), in the order of
// additions the vector forms keep; the vector forms must match them bit for bit.
float matmul_f32_ref(const float* w, const float* x, int64_t cols);
float matmul_q_ref(const int8_t* q, float s, const float* x, int64_t cols);
float matmul_i2_ref(const uint8_t* row, float s, const float* x, int64_t cols);
float matmul_i4_ref(const uint8_t* row, float s, const float* x, int64_t cols);         // 8 lanes
float matmul_i4_acc512_ref(const uint8_t* row, float s, const float* x, int64_t cols);  // 2 x 16 lanes
int64_t dot_i8i8_ref(const int8_t* w, const int8_t* a, int64_t len);
int64_t dot_i4i8_ref(const uint8_t* w4, const int8_t* a, int64_t len);
