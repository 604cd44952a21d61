#include "runtime/hooks.h"

// Not built yet: each hook is a no-op that never changes a result.
int32_t indexer_stage(model*, int32_t, const float*, const float*, int32_t, int32_t, kv_cache**, const int32_t*) { return 0; }
