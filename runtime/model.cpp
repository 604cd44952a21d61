// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/model.h"
#include "runtime/common.h"

void model_init(model*, const char*, int32_t, int32_t, int32_t) { die("model_init: not built yet\n"); }
