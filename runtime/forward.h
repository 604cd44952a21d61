// Attention, decoder layer and forward drivers over the bound sequence.
#pragma once
#include <cstdint>

struct model;
struct layer_weights;
struct kv_cache;
struct qt;

// Row normalisation used everywhere: sum of squares in double,
// g = 1/sqrtf((float)(s/n) + eps), out[i] = (g * in[i]) * w[i].
void rms_norm(float* out, const float* in, const float* w, int n, float eps);
// Rotary embedding of the first qk_rope_head_dim values of v at position pos.
void rope_interleave(float* v, int32_t pos, const model* m);
// rope_interleave of count vectors at v, v + stride, .. at one position.
void rope_rows(float* v, int64_t count, int64_t stride, int32_t pos, const model* m);

void attention_rows(model* m, layer_weights* lw, int32_t l, const float* xn, int32_t rows, int32_t pos0,
                    kv_cache** kvs, const int32_t* positions, float* out);
// The two attention cores that attention_rows chooses between; one team
// step each, every (row, head) output computed as if alone. Lists: topk_cnt
// null means none, row r's positions start at topk_idx + r * index_topk;
// heads receives rows x H x v_head_dim floats.
// Absorbed: rows use kvs[r] (or kv_cur) at positions[r] (or pos0 + r);
// needs kv_lora_rank <= 512; sizes its own score buffers.
void attention_absorbed(const model* m, const qt* kv_b, int32_t l, const float* q, int32_t rows, int32_t pos0,
                        kv_cache* const* kvs, const int32_t* positions, const int32_t* topk_cnt,
                        const int32_t* topk_idx, float* heads);
// Plain: scratch holds stride floats per team slot; the bound sequence, row
// r at pos0 + r; kvx holds H * (nope + v)
// expanded key/value floats per absolute position.
void attention_plain(const model* m, int32_t l, const float* q, int32_t rows, int32_t pos0, const float* kvx,
                     const int32_t* topk_cnt, const int32_t* topk_idx, float* scratch, int64_t stride,
                     float* heads);
void layer_forward_rows(model* m, layer_weights* lw, int32_t l, float* x, int32_t rows, int32_t pos0,
                        kv_cache** kvs, const int32_t* positions, float* nb, float* ob);
void layers_forward_rows(model* m, float* x, int32_t rows, int32_t pos0);
// The same over rows that each carry their own KV record and position; the
// caller has checked that every row addresses valid buffers.
void layers_forward_slots(model* m, float* x, int32_t rows, kv_cache** kvs, const int32_t* positions);
// Logits (vocab_size, caller frees) after toks[n-1]; toks at positions pos..pos+n-1.
float* step(model* m, const int32_t* toks, int32_t n, int32_t pos);
float* step1(model* m, int32_t tok, int32_t pos);
// n x vocab_size logits (caller frees), 1 <= n <= 64.
float* step_all(model* m, const int32_t* toks, int32_t n, int32_t pos);
