// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/forward.h"
#include "runtime/common.h"

void layers_forward_rows(model*, float*, int32_t, int32_t) { die("layers_forward_rows: not built yet\n"); }
float* step(model*, const int32_t*, int32_t, int32_t) { die("step: not built yet\n"); }
float* step1(model*, int32_t, int32_t) { die("step1: not built yet\n"); }
float* step_all(model*, const int32_t*, int32_t, int32_t) { die("step_all: not built yet\n"); }
