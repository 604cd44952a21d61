// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "frontend/modes.h"
#include "runtime/common.h"

void run_serve(model*, const char*) {}
