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
