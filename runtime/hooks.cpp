#include "runtime/hooks.h"

// Not built yet: each hook is a no-op that never changes a result.
void pilot_push(model*, int32_t, const float*, int32_t) {}
void pilot_announce(int32_t) {}
void pilot_reset_layer() {}
