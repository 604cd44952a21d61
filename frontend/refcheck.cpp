// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "frontend/modes.h"
#include "runtime/common.h"

void run_refcheck(model*, const char*) {
    die("run_refcheck: the reference check (the mode when SCORE, SERVE and PROMPT are unset) is not built yet\n");
}
