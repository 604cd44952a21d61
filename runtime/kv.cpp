// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/kv.h"
#include "runtime/common.h"

void kv_alloc(model*, int32_t) { die("kv_alloc: not built yet\n"); }
void kv_bind(model*, kv_cache*) { die("kv_bind: not built yet\n"); }
int64_t kv_bytes(const model*, int64_t) { die("kv_bytes: not built yet\n"); }
