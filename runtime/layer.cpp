// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/forward.h"
#include "runtime/common.h"

void rms_norm(float*, const float*, const float*, int, float) { die("rms_norm: not built yet\n"); }
void layer_forward_rows(model*, layer_weights*, int32_t, float*, int32_t, int32_t, kv_cache**, const int32_t*, float*, float*) { die("layer_forward_rows: not built yet\n"); }
