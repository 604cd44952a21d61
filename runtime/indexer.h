// Sparse-attention indexer: index keys kept in the KV record, a relevance
// score per earlier position and the top-k lists the attention cores read.
// The stage itself, indexer_stage, is the attention hook in runtime/hooks.h.
#pragma once
#include <cstdint>

struct model;
struct kv_cache;

// Descending order of two floats: 1 when a < b, -1 when a > b, else 0.
int cmp_fdesc(float a, float b);

// LayerNorm in place: mean and variance in double, eps 1e-6, one fused step
// per element; nothing happens for n < 1.
void layernorm(float* x, const float* w, const float* b, int32_t n);

// Score of one position: per head the scaled dot product of the head's query
// and the key, counted only where it is positive, weighted by the head weight
// and summed with one fused step per head; then scaled by 1/sqrt(nh).
float indexer_score_ref(const float* qi, const float* wts, const float* key, int32_t nh, int32_t hd);
// Scores of positions 0..n-1 of the key rows ik (hd floats each), bit for bit
// the reference's, several positions at a time.
void indexer_scores(const float* qi, const float* wts, const float* ik, int64_t n, int32_t nh, int32_t hd,
                    float* out);

// The list of one row from its n scores: K = min(n, k) distinct positions,
// first those above the K-th largest score, then those equal to it, each in
// ascending order; NaN scores rank below every number. work holds n floats.
// Returns the count (0 when k < 1 or n < 1).
int32_t indexer_select(const float* scores, int64_t n, int64_t k, int32_t* list, float* work);

// Per-row selection of an indexer layer whose index keys are written: fills
// topk_cnt and topk_idx for every row, one row at a time per thread.
void indexer_topk(model* m, int32_t l, const float* xn, const float* qlat, int32_t rows, int32_t pos0,
                  kv_cache** kvs, const int32_t* positions);

// For a caller that projects the index keys with its own products: whether
// indexer_stage would write them for this call; the check that every row's
// record holds them (fatal otherwise); one key finished from its projection
// (LayerNorm, rotation at position p); and the stage of a call whose keys
// are written.
bool indexer_writes_keys(const model* m, int32_t l, kv_cache* const* kvs);
void indexer_check_keys(const model* m, int32_t l, int32_t rows, kv_cache* const* kvs);
void indexer_key_finish(const model* m, int32_t l, float* key, int64_t p);
int32_t indexer_stage_keyed(model* m, int32_t l, const float* xn, const float* qlat, int32_t rows, int32_t pos0,
                            kv_cache** kvs, const int32_t* positions);

// The start-up line that says what the indexer does with the final top-k.
void indexer_announce(const model* m);
