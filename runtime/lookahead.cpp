// Routing lookahead statistics: predictions made during a single-row forward
// and consumed by the MoE layer they predict, in the same forward.
#include "runtime/lookahead.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/common.h"
#include "runtime/hooks.h"
#include "runtime/model.h"
#include "runtime/routing.h"

int32_t la_pred[2][LA_LAYERS][LA_RANKS];
uint8_t la_val[2][LA_LAYERS];
int64_t la_hit[3];
int64_t la_tot[3];

static int32_t la_ranks(const model* m) {
    const int32_t k0 = m->num_experts_per_tok;
    return k0 < 0 ? 0 : (k0 > LA_RANKS ? LA_RANKS : k0);
}

// Layer L's router on x normalised with L's post-attention norm: the top
// k0 biased scores, without the TOPK and TOPP cuts of the real routing.
void la_predict(model* m, int32_t L, const float* x, int32_t p) {
    if (p < 0 || p > 1 || L < 0 || L >= LA_LAYERS || L >= m->num_hidden_layers) return;
    const layer_weights* lw = &m->layers[L];
    if (!lw->is_moe) return;
    const int32_t E = m->n_routed_experts, D = m->hidden_size, k0 = la_ranks(m);
    float* y = falloc(D);
    float* z = falloc(E);
    float* w = falloc(k0 > 0 ? k0 : 1);
    route_scores_ahead(m, lw, x, y, z);
    int32_t* pred = la_pred[p][L];
    const int32_t found = route_pick(z, z, E, k0, pred, w, nullptr);
    for (int32_t i = found; i < k0; i++) pred[i] = -1;
    la_val[p][L] = 1;
    free(y);
    free(z);
    free(w);
}

// Kept experts of ids that appear among the n entries of set.
static int64_t overlap(const int32_t* ids, int32_t count, const int32_t* set, int32_t n) {
    int64_t hits = 0;
    for (int32_t i = 0; i < count; i++)
        for (int32_t j = 0; j < n; j++)
            if (set[j] == ids[i]) {
                hits++;
                break;
            }
    return hits;
}

// Before the layer overwrites prev_experts with this call's selection.
void la_account(model* m, int32_t l, const int32_t* ids, int32_t count) {
    if (l < 0 || l >= LA_LAYERS || l >= m->num_hidden_layers) return;
    if (m->prev_experts && m->prev_experts[l] && m->prev_experts_n[l] > 0) {
        la_hit[0] += overlap(ids, count, m->prev_experts[l], m->prev_experts_n[l]);
        la_tot[0] += count;
    }
    for (int32_t p = 0; p < 2; p++) {
        if (!la_val[p][l]) continue;
        la_hit[1 + p] += overlap(ids, count, la_pred[p][l], la_ranks(m));
        la_tot[1 + p] += count;
        la_val[p][l] = 0;
    }
}

void la_report() {
    static const char* const LABELS[3] = {"previous token (=SPEC prefetch)", "layer input, skip attention",
                                          "next layer (one step ahead)"};
    printf("LOOKAHEAD routing \xE2\x80\x94 recall of true experts in predicted top-8:\n");
    for (int i = 0; i < 3; i++)
        printf("  %-38s %5.1f%%  (%lld/%lld)\n", LABELS[i], la_tot[i] ? (double)la_hit[i] * 100.0 / (double)la_tot[i] : 0.0,
               (long long)la_hit[i], (long long)la_tot[i]);
}
