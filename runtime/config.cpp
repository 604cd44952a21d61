// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/model.h"
#include "runtime/json.h"
#include "runtime/common.h"

void load_cfg(model*, const char*) { die("load_cfg: not built yet\n"); }
int32_t gi(const jval*, const char*) { die("gi: not built yet\n"); }
