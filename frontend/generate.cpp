// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "frontend/modes.h"
#include "runtime/common.h"

void run_generate(model*, const char*) { die("run_generate: not built yet\n"); }
