// Optional steps that later components fill: multi-token prediction, the
// pilot thread and the routing lookahead statistics. Until then they do nothing.
#pragma once
#include <cstdint>

struct model;
struct kv_cache;

// Multi-token-prediction layer.
void mtp_absorb(model* m, const int32_t* toks, const float* hid, int32_t n, int32_t pos);
int32_t mtp_draft(model* m, int32_t tok, int32_t pos, int32_t max, int32_t* out);

// Pilot thread (runtime/pilot.cpp): predicts and queues layer l+1's experts
// from the rows after layer l's attention residual; the MoE layer's entry
// handshake (returns once the pilot is not loading into layer l); the reset
// before every forward pass through the decoder layers.
void pilot_push(model* m, int32_t l, const float* x, int32_t rows);
void pilot_announce(int32_t l);
void pilot_reset_layer();

// Routing lookahead statistics.
void la_predict(model* m, int32_t layer, const float* x, int32_t predictor);
void la_account(model* m, int32_t layer, const int32_t* ids, int32_t count);

// Sparse-attention indexer stage of attention (dsa_on, l < num_hidden_layers):
// returns 1 when topk_cnt/topk_idx of m hold lists for the rows of this call,
// 0 for no lists (every row attends densely).
int32_t indexer_stage(model* m, int32_t l, const float* xn, const float* qlat, int32_t rows, int32_t pos0,
                      kv_cache** kvs, const int32_t* positions);
