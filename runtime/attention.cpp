// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/forward.h"
#include "runtime/common.h"

void rope_interleave(float*, int32_t, const model*) { die("rope_interleave: not built yet\n"); }
void attention_rows(model*, layer_weights*, int32_t, const float*, int32_t, int32_t, kv_cache**, const int32_t*, float*) { die("attention_rows: not built yet\n"); }
