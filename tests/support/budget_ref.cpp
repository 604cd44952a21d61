/*
 * Adds up the reserve in double, converting before the products so that long contexts cannot
 * overflow int.
 */
#include "support/budget_ref.h"

#include "runtime/model.h"

double budget_reserve_ref(const model* m, double X, int ctx, int slots) {
    const int n = m->num_hidden_layers;
    double I = 0;
    if (m->dsa_on)
        for (int i = 0; i < n; i++)
            if (m->index_full[i]) I += (double)m->index_head_dim * ctx * 4;
    const double kvp = slots * ((double)(m->kv_lora_rank + m->qk_rope_head_dim) * (n + 1) * ctx * 4 + I);
    const double kvb = (double)m->num_attention_heads * ctx * (m->v_head_dim + m->qk_nope_head_dim) * 4;
    // The grouping fixes the rounding order; another one could change the last bits.
    return ((64 * X + 3.7e9) + kvp) + kvb;
}
