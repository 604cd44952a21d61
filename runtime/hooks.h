// Optional steps that later components fill: multi-token prediction, the
// pilot thread and the routing lookahead statistics. Until then they do nothing.
#pragma once
#include <cstdint>

struct model;

// Multi-token-prediction layer.
void mtp_absorb(model* m, const int32_t* toks, const float* hid, int32_t n, int32_t pos);
int32_t mtp_draft(model* m, int32_t tok, int32_t pos, int32_t max, int32_t* out);

// Pilot thread: predicts and queues layer l+1's experts; MoE entry handshake.
void pilot_push(model* m, int32_t l, const float* x, int32_t rows);
void pilot_announce(int32_t l);
void pilot_reset_layer();

// Routing lookahead statistics.
void la_predict(model* m, int32_t layer, const float* x, int32_t predictor);
void la_account(model* m, int32_t layer, const int32_t* ids, int32_t count);
