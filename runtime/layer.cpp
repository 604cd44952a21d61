// One decoder layer over a block of rows of the residual stream, and the
// row normalisation every part of the runtime shares.
#include <cmath>
#include <cstring>

#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/switches.h"

void rms_norm(float* out, const float* in, const float* w, int n, float eps) {
    if (n < 1) return;
    // Each product of two floats is exact in double; only the sum rounds.
    double s = 0.0;
    for (int i = 0; i < n; i++) s += (double)in[i] * (double)in[i];
    const float v = (float)(s / (double)n) + eps;
    const float g = 1.0f / sqrtf(v);
    for (int i = 0; i < n; i++) out[i] = (g * in[i]) * w[i];
}

// SiLU-gated dense MLP: ob = down((G / (1 + e^-G)) * U), G and U over all
// rows; gate, up and the gating in one step.
static void dense_mlp(model* m, layer_weights* lw, const float* nb, int32_t rows, float* ob) {
    const int64_t n = (int64_t)rows * m->intermediate_size;
    float* g = falloc(n);
    float* u = falloc(n);
    float* h = falloc(n);
    mm_prod glu{h, nb, &lw->gate_proj, &lw->up_proj, g, u, rows, MM_PRODUCT};
    matmul_many(&glu, 1);
    matmul_qt(ob, h, &lw->down_proj, rows);
    free(g);
    free(u);
    free(h);
}

static void add_rows(float* x, const float* y, int64_t n) {
    for (int64_t i = 0; i < n; i++) x[i] = x[i] + y[i];
}

static bool next_is_moe(const model* m, int32_t l) {
    return l + 1 < m->num_hidden_layers && m->layers[l + 1].is_moe;
}

void layer_forward_rows(model* m, layer_weights* lw, int32_t l, float* x, int32_t rows, int32_t pos0,
                        kv_cache** kvs, const int32_t* positions, float* nb, float* ob) {
    if (rows < 1) die("layer_forward_rows: rows=%d, need at least 1\n", rows);
    if (l < 0 || l > m->num_hidden_layers)
        die("layer_forward_rows: layer %d outside 0..%d\n", l, m->num_hidden_layers);
    const int32_t D = m->hidden_size;
    const int64_t total = (int64_t)rows * D;
    const float eps = m->rms_norm_eps;

    // Page-cache advice for the experts the previous token used here.
    if (g_spec && g_prefetch && lw->is_moe && m->prev_experts && m->prev_experts[l]) {
        int32_t k = m->prev_experts_n[l];
        if (k > m->num_experts_per_tok) k = m->num_experts_per_tok;
        for (int32_t j = 0; j < k; j++) expert_prefetch(m, l, m->prev_experts[l][j]);
    }
    if (g_looka && rows == 1 && l < m->num_hidden_layers && lw->is_moe) la_predict(m, l, x, 0);

    // norm, attention, residual
    for (int32_t r = 0; r < rows; r++) rms_norm(nb + (int64_t)r * D, x + (int64_t)r * D, lw->input_layernorm, D, eps);
    attention_rows(m, lw, l, nb, rows, pos0, kvs, positions, ob);
    add_rows(x, ob, total);

    // Speculative hooks on the post-attention state; none changes the result.
    if (g_pilot && rows <= 8 && next_is_moe(m, l)) pilot_push(m, l, x, rows);
    if (g_looka && rows == 1 && next_is_moe(m, l)) la_predict(m, l + 1, x, 1);

    // norm, MLP or experts, residual
    for (int32_t r = 0; r < rows; r++)
        rms_norm(nb + (int64_t)r * D, x + (int64_t)r * D, lw->post_attention_layernorm, D, eps);
    if (lw->is_moe)
        moe(m, lw, l, nb, rows, ob);
    else
        dense_mlp(m, lw, nb, rows, ob);
    add_rows(x, ob, total);
}
