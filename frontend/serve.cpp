// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "frontend/modes.h"
#include "runtime/common.h"

void run_serve_mux(model*, const char*) {
    die("run_serve_mux: the multiplexed serving protocol (SERVE_BATCH) is not built yet\n");
}
