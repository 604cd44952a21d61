#include "runtime/hooks.h"

// Not built yet: each hook is a no-op that never changes a result.
void pilot_push(model*, int32_t, const float*, int32_t) {}
void pilot_announce(int32_t) {}
void pilot_reset_layer() {}
int32_t indexer_stage(model*, int32_t, const float*, const float*, int32_t, int32_t, kv_cache**, const int32_t*) { return 0; }
