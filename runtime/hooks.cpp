#include "runtime/hooks.h"

// Not built yet: each hook is a no-op that never changes a result.
void mtp_absorb(model*, const int32_t*, const float*, int32_t, int32_t) {}
int32_t mtp_draft(model*, int32_t, int32_t, int32_t, int32_t*) { return 0; }
void pilot_push(model*, int32_t, const float*, int32_t) {}
void pilot_announce(int32_t) {}
void pilot_reset_layer() {}
void repin_pass(model*) {}
void la_predict(model*, int32_t, const float*, int32_t) {}
void la_account(model*, int32_t, const int32_t*, int32_t) {}
int32_t indexer_stage(model*, int32_t, const float*, const float*, int32_t, int32_t, kv_cache**, const int32_t*) { return 0; }
