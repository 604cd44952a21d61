// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/matmul.h"
#include "runtime/common.h"

void matmul_qt(float*, const float*, qt*, int) { die("matmul_qt: not built yet\n"); }
void expert_gate_up(float*, float*, const float*, qt*, qt*, int) { die("expert_gate_up: not built yet\n"); }
void quant_scratch(uint64_t, uint64_t, int8_t**, float**) { die("quant_scratch: not built yet\n"); }
int32_t dot_i8i8(const int8_t*, const int8_t*, int) { die("dot_i8i8: not built yet\n"); }
int32_t dot_i4i8(const uint8_t*, const int8_t*, int) { die("dot_i4i8: not built yet\n"); }
const char* matmul_form_name() { die("matmul_form_name: not built yet\n"); }
int i4_acc512_selftest() { die("i4_acc512_selftest: not built yet\n"); }
