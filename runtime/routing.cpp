// Expert routing: which experts process each row, with which weights, and
// the usage counters that the history, pinning and re-pinning live on.
#include "runtime/routing.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/switches.h"
#include "runtime/team.h"

static const int64_t COUNT_MAX = (int64_t(1) << 62) - 1;
// Blocks of at least this many rows are routed on the team.
static const int32_t ROUTE_ROWS_PARALLEL = 8;

// int32 arrays under the same range and exhaustion rule as falloc.
static int32_t* ialloc(int64_t n) {
    if ((uint64_t)n > (uint64_t)COUNT_MAX) die("falloc: n=%lld is out of range\n", (long long)n);
    return (int32_t*)xmalloc((size_t)n * sizeof(int32_t));
}

int32_t route_k(int32_t k0, int32_t topk) { return topk < 1 ? k0 : (topk < k0 ? topk : k0); }

int32_t route_pick(const float* s, const float* b, int32_t E, int32_t k, int32_t* ids, float* w, uint8_t* taken) {
    (void)taken;
    if (k <= 0) return 0;
    // One pass keeping the best k so far in the order the greedy rounds pick
    // them: higher biased score first, the lower id first among equals (an
    // expert goes behind every kept one whose score is not lower). A round
    // starts from -1e30 and only a strictly greater score wins, so NaN and
    // scores not above -1e30 are never kept.
    int32_t found = 0;
    for (int32_t e = 0; e < E; e++) {
        const float v = b[e];
        if (!(v > -1e30f)) continue;
        if (found == k && !(v > b[ids[k - 1]])) continue;
        int32_t j = found < k ? found++ : k - 1;
        for (; j > 0 && v > b[ids[j - 1]]; j--) ids[j] = ids[j - 1];
        ids[j] = e;
    }
    for (int32_t j = 0; j < found; j++) w[j] = s[ids[j]];
    return found;
}

int32_t route_topp(int32_t* ids, float* w, int32_t count, float topp) {
    if (!(topp > 0.0f && topp < 1.0f)) return count;
    // Insertion sort: equal weights keep their selection order.
    for (int32_t i = 1; i < count; i++) {
        int32_t id = ids[i];
        float v = w[i];
        int32_t j = i - 1;
        for (; j >= 0 && w[j] < v; j--) {
            ids[j + 1] = ids[j];
            w[j + 1] = w[j];
        }
        ids[j + 1] = id;
        w[j + 1] = v;
    }
    float total = 1e-20f;
    for (int32_t i = 0; i < count; i++) total += w[i];
    const float need = topp * total;
    float run = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        run += w[i];
        if (run >= need) return i + 1;
    }
    return count;
}

static void count_use(model* m, int32_t l, const int32_t* ids, int32_t count) {
    m->n_loaded += (uint64_t)count;
    uint32_t* sel = m->sel_count ? m->sel_count[l] : nullptr;
    uint32_t* heat = m->heat ? m->heat[l] : nullptr;
    uint32_t* last = m->last_use ? m->last_use[l] : nullptr;
    for (int32_t j = 0; j < count; j++) {
        int32_t e = ids[j];
        if (e < 0 || e >= m->n_routed_experts) continue;
        if (sel) sel[e] += 1;
        if (heat && heat[e] != 0xFFFFFFFFu) heat[e] += 1;
        m->use_clock += 1;
        if (last) last[e] = m->use_clock;
    }
}

static void finish_weights(const model* m, float* w, int32_t count) {
    if (m->norm_topk_prob) {
        float sum = 0.0f;
        for (int32_t j = 0; j < count; j++) sum += w[j];
        sum += 1e-20f;
        for (int32_t j = 0; j < count; j++) w[j] = w[j] / sum;
    }
    for (int32_t j = 0; j < count; j++) w[j] *= m->routed_scaling_factor;
}

void route_scores_ahead(const model* m, const layer_weights* lw, const float* x, float* y, float* b) {
    const int32_t E = m->n_routed_experts, hs = m->hidden_size;
    rms_norm(y, x, lw->post_attention_layernorm, hs, m->rms_norm_eps);
    qt router{};
    router.type = QT_F32;
    router.w = lw->router;
    router.rows = E;
    router.cols = hs;
    matmul_qt(b, y, &router, 1);
    for (int32_t e = 0; e < E; e++) b[e] = 1.0f / (1.0f + expf(-b[e])) + lw->e_score_correction_bias[e];
}

void moe_route(model* m, const layer_weights* lw, int32_t l, const float* x, int32_t rows, float* out,
               moe_routes* rt) {
    if (g_pilot_real) pilot_announce(l);
    const int32_t E = m->n_routed_experts, hs = m->hidden_size;
    const int32_t k0 = m->num_experts_per_tok > 0 ? m->num_experts_per_tok : 0;
    const int32_t k = route_k(k0, g_topk);
    rt->k0 = k0;
    rt->count = ialloc(rows);
    rt->ids = ialloc((int64_t)rows * k0);
    rt->weights = falloc((int64_t)rows * k0);
    float* zs = falloc((int64_t)rows * E);

    // The router as an f32 matrix: the same kernel and summation order as
    // every other float product.
    qt router{};
    router.type = QT_F32;
    router.w = lw->router;
    router.rows = E;
    router.cols = hs;
    matmul_qt(zs, x, &router, rows);
    // Rows are routed independently, in parallel for a block (its scores
    // cost an expf per expert); the counters then follow in row order.
    const int slots = rows >= ROUTE_ROWS_PARALLEL ? team_size() : 1;
    float* bs = falloc((int64_t)slots * E);
    auto route_row = [&](int64_t r, int slot) {
        int32_t* ids = rt->ids + r * k0;
        float* w = rt->weights + r * k0;
        float* z = zs + r * E;
        float* b = bs + (int64_t)slot * E;
        for (int32_t e = 0; e < E; e++) {
            z[e] = 1.0f / (expf(-z[e]) + 1.0f);
            b[e] = z[e] + lw->e_score_correction_bias[e];
        }
        int32_t c = route_pick(z, b, E, k, ids, w, nullptr);
        c = route_topp(ids, w, c, g_topp);
        rt->count[r] = c;
        finish_weights(m, w, c);
        memset(out + r * hs, 0, (size_t)hs * sizeof(float));
    };
    if (slots > 1) team_for(rows, route_row);
    else
        for (int32_t r = 0; r < rows; r++) route_row(r, 0);
    for (int32_t r = 0; r < rows; r++) count_use(m, l, rt->ids + (int64_t)r * k0, rt->count[r]);

    if (g_looka && rows == 1 && l < m->num_hidden_layers) la_account(m, l, rt->ids, rt->count[0]);
    if (m->prev_experts && m->prev_experts[l]) {
        const int32_t last = rt->count[rows - 1];
        memcpy(m->prev_experts[l], rt->ids + (int64_t)(rows - 1) * k0, (size_t)last * sizeof(int32_t));
        m->prev_experts_n[l] = last;
    }
    free(zs);
    free(bs);
}

void moe_routes_free(moe_routes* rt) {
    free(rt->count);
    free(rt->ids);
    free(rt->weights);
    rt->count = nullptr;
    rt->ids = nullptr;
    rt->weights = nullptr;
}
