// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/expert.h"
#include "runtime/common.h"

int32_t expert_load(model*, int32_t, int32_t, expert_slot*, int) { die("expert_load: not built yet\n"); }
const void* map_of_fd(int) { die("map_of_fd: not built yet\n"); }
void expert_prefetch(model*, int32_t, int32_t) { die("expert_prefetch: not built yet\n"); }
void expert_host_release(model*, expert_slot*) { die("expert_host_release: not built yet\n"); }
int64_t expert_bytes_probe(model*, int) { die("expert_bytes_probe: not built yet\n"); }
int64_t tbytes(int32_t, int32_t, int) { die("tbytes: not built yet\n"); }
