// Expert routing of the mixture-of-experts layer: sigmoid gate, correction
// bias for the choice only, greedy top-k, the TOPK and TOPP cuts, the usage
// counters and the remembered last-row selection.
#pragma once
#include <cstdint>

struct model;
struct layer_weights;

// Per-call routing result: row r keeps count[r] experts (0..k0), ids and
// weights at r * k0.
struct moe_routes {
    int32_t k0;       // num_experts_per_tok: row stride of ids and weights
    int32_t* count;   // rows
    int32_t* ids;     // rows x k0, selection order (weight order under TOPP)
    float* weights;   // rows x k0, mixing weights
};

// Experts per row after TOPK: k0 when topk < 1, else min(k0, topk).
int32_t route_k(int32_t k0, int32_t topk);
// k greedy rounds over the biased scores b (strictly greater wins, so equal
// scores go to the lowest id and NaN never wins); weights take the unbiased
// s. taken: unused and may be null; E zero bytes given stay zero (one pass
// over the scores needs no marks). Returns the rounds that found an expert:
// fewer than k when the candidates run out.
int32_t route_pick(const float* s, const float* b, int32_t E, int32_t k, int32_t* ids, float* w, uint8_t* taken);
// Cumulative-weight cut for 0 < topp < 1 (else count unchanged, order
// kept): sorts by weight, descending and stable, and returns the kept count.
int32_t route_topp(int32_t* ids, float* w, int32_t count, float topp);

// A prediction of layer lw's choice for one row x taken ahead of the layer:
// x through its post-attention norm (into y, hidden_size floats), the
// router, the sigmoid and the correction bias, into b (n_routed_experts).
void route_scores_ahead(const model* m, const layer_weights* lw, const float* x, float* y, float* b);

// Routes every row of x (rows x hidden_size), updates the usage counters and
// prev_experts of layer l, and zeroes out. The caller frees with moe_routes_free.
void moe_route(model* m, const layer_weights* lw, int32_t l, const float* x, int32_t rows, float* out,
               moe_routes* rt);
void moe_routes_free(moe_routes* rt);
