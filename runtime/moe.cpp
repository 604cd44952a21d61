// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/expert.h"
#include "runtime/common.h"

void moe(model*, const layer_weights*, int32_t, const float*, int32_t, float*) { die("moe: not built yet\n"); }
