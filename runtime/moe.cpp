// Mixture-of-experts layer after routing: every selected expert runs once on
// all of its rows, served from the pinned tier, the layer's expert cache or a
// load from the checkpoint; results are mixed with the routing weights, misses
// enter the cache after their batch, and the shared expert comes last.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/routing.h"
#include "runtime/switches.h"

enum { BATCH = MOE_SCRATCH_SLOTS };

// The routed rows of each selected expert, experts in first-seen order
// (rows ascending, each row's ids in order), each expert's rows ascending.
struct moe_plan {
    int32_t n;        // distinct experts
    int32_t* uniq;    // n expert ids
    int32_t* first;   // n + 1: expert u owns entries first[u] .. first[u+1]-1
    int32_t* row;     // sum of counts: row index
    float* weight;    // sum of counts: that row's weight for the expert
};

static moe_plan plan_experts(const model* m, const moe_routes* rt, int32_t rows) {
    const int32_t E = m->n_routed_experts, k0 = rt->k0;
    moe_plan p{};
    int32_t* pos = (int32_t*)xmalloc((size_t)(E > 0 ? E : 1) * sizeof(int32_t));
    for (int32_t e = 0; e < E; e++) pos[e] = -1;
    p.uniq = (int32_t*)xmalloc((size_t)(E > 0 ? E : 1) * sizeof(int32_t));
    int64_t entries = 0;
    for (int32_t r = 0; r < rows; r++) {
        const int32_t* ids = rt->ids + (int64_t)r * k0;
        for (int32_t j = 0; j < rt->count[r]; j++) {
            if (pos[ids[j]] < 0) {
                pos[ids[j]] = p.n;
                p.uniq[p.n++] = ids[j];
            }
            entries++;
        }
    }
    p.first = (int32_t*)xcalloc((size_t)p.n + 1, sizeof(int32_t));
    for (int32_t r = 0; r < rows; r++)
        for (int32_t j = 0; j < rt->count[r]; j++) p.first[pos[rt->ids[(int64_t)r * k0 + j]] + 1]++;
    for (int32_t u = 0; u < p.n; u++) p.first[u + 1] += p.first[u];
    p.row = (int32_t*)xmalloc((size_t)(entries > 0 ? entries : 1) * sizeof(int32_t));
    p.weight = (float*)xmalloc((size_t)(entries > 0 ? entries : 1) * sizeof(float));
    int32_t* fill = (int32_t*)xmalloc(((size_t)p.n + 1) * sizeof(int32_t));
    memcpy(fill, p.first, ((size_t)p.n + 1) * sizeof(int32_t));
    for (int32_t r = 0; r < rows; r++)
        for (int32_t j = 0; j < rt->count[r]; j++) {
            int64_t at = (int64_t)r * k0 + j;
            int32_t slot = fill[pos[rt->ids[at]]]++;
            p.row[slot] = r;
            p.weight[slot] = rt->weights[at];
        }
    free(fill);
    free(pos);
    return p;
}

static void plan_free(moe_plan* p) {
    free(p->uniq);
    free(p->first);
    free(p->row);
    free(p->weight);
}

static expert_slot* find_pinned(model* m, int32_t l, int32_t e) {
    if (!m->pin_slots || !m->pin_slots[l]) return nullptr;
    for (int32_t i = 0; i < m->pin_n[l]; i++)
        if (m->pin_slots[l][i].expert == e) return &m->pin_slots[l][i];
    return nullptr;
}

static expert_slot* find_cached(model* m, int32_t l, int32_t e) {
    if (!m->cache_slots || !m->cache_slots[l]) return nullptr;
    for (int32_t i = 0; i < m->cache_n[l]; i++)
        if (m->cache_slots[l][i].expert == e) return &m->cache_slots[l][i];
    return nullptr;
}

static uint64_t next_stamp(model* m) { return __atomic_fetch_add(&m->lru_clock, 1, __ATOMIC_RELAXED) + 1; }

// Gather buffers of one expert's rows, sized for the whole block.
struct moe_work {
    float* xg;  // rows x hidden_size
    float* g;   // rows x moe_intermediate_size
    float* u;   // rows x moe_intermediate_size
    float* y;   // rows x hidden_size
};

static void run_expert(model* m, expert_slot* s, const moe_plan& p, int32_t u, const float* x, float* out,
                       moe_work& w) {
    const int32_t hs = m->hidden_size, mi = m->moe_intermediate_size;
    const int32_t f = p.first[u], c = p.first[u + 1] - f;
    for (int32_t i = 0; i < c; i++)
        memcpy(w.xg + (int64_t)i * hs, x + (int64_t)p.row[f + i] * hs, (size_t)hs * sizeof(float));
    double t0 = now_sec();
    expert_gate_up(w.g, w.u, w.xg, &s->gate, &s->up, c);
    const int64_t n = (int64_t)c * mi;
#pragma omp parallel for schedule(static) if (n > 65536)
    for (int64_t i = 0; i < n; i++) w.g[i] = w.g[i] / (expf(-w.g[i]) + 1.0f) * w.u[i];
    matmul_qt(w.y, w.g, &s->down, c);
    for (int32_t i = 0; i < c; i++) {
        const float wt = p.weight[f + i];
        const float* yi = w.y + (int64_t)i * hs;
        float* o = out + (int64_t)p.row[f + i] * hs;
        for (int32_t j = 0; j < hs; j++) o[j] = fmaf(wt, yi[j], o[j]);
    }
    m->t_expert += now_sec() - t0;
}

static void load_misses(model* m, int32_t l, const int32_t* ids, int32_t nm) {
    // TODO: with PIPE these loads belong to the loader pool, overlapped with
    // the batch's cached experts; until the pool exists PIPE takes this loop.
    double t0 = now_sec();
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t i = 0; i < nm; i++) expert_load(m, l, ids[i], &m->scratch_slots[i], 1);
    m->t_disk += now_sec() - t0;
}

// The last k misses enter the cache, highest scratch index first; a full
// cache gives up its least recently stamped slot (lowest index on ties).
static void insert_misses(model* m, int32_t l, int32_t nm) {
    if (!m->cache_slots || !m->cache_slots[l]) return;
    const int32_t k = nm < m->cache_cap ? nm : (m->cache_cap > 0 ? m->cache_cap : 0);
    expert_slot* cs = m->cache_slots[l];
    for (int32_t i = nm - 1; i >= nm - k; i--) {
        int32_t v;
        if (m->cache_n[l] < m->cache_cap) {
            v = m->cache_n[l]++;
        } else {
            v = 0;
            for (int32_t j = 1; j < m->cache_n[l]; j++)
                if (cs[j].stamp < cs[v].stamp) v = j;
        }
        // Whole records change places: the evicted buffers become scratch and
        // are refilled by later loads; no weight bytes move.
        expert_slot t = cs[v];
        cs[v] = m->scratch_slots[i];
        m->scratch_slots[i] = t;
        cs[v].stamp = next_stamp(m);
    }
}

#if ORV_GPU
// An expert whose host copy went to VRAM is read again before a CPU product;
// its device copies stay.
static void host_copy_back(model* m, int32_t l, expert_slot* s) {
    if (!s->slab && !s->fslab && !qt_data(&s->gate)) expert_load(m, l, s->expert, s, 1);
}
#endif

static void run_batch(model* m, int32_t l, const moe_plan& p, int32_t b0, const float* x, float* out, moe_work& w) {
    const int32_t nb = p.n - b0 < BATCH ? p.n - b0 : BATCH;
    expert_slot* serve[BATCH];
    int32_t miss_ids[BATCH];
    int32_t nm = 0;
    for (int32_t i = 0; i < nb; i++) {
        const int32_t e = p.uniq[b0 + i];
        expert_slot* s = find_pinned(m, l, e);
        if (!s && (s = find_cached(m, l, e))) s->stamp = next_stamp(m);
        if (s) {
            m->n_hit++;
        } else {
            m->n_miss++;
            s = &m->scratch_slots[nm];
            miss_ids[nm++] = e;
        }
        serve[i] = s;
    }
    if (nm > 0) load_misses(m, l, miss_ids, nm);
    // Announce the next batch's reads while this one computes.
    const int32_t next_end = b0 + nb + BATCH < p.n ? b0 + nb + BATCH : p.n;
    for (int32_t u = b0 + nb; u < next_end; u++) {
        const int32_t e = p.uniq[u];
        if (!find_pinned(m, l, e) && !find_cached(m, l, e)) expert_prefetch(m, l, e);
    }
    for (int32_t i = 0; i < nb; i++) {
#if ORV_GPU
        host_copy_back(m, l, serve[i]);
#endif
        run_expert(m, serve[i], p, b0 + i, x, out, w);
    }
    insert_misses(m, l, nm);
}

static void shared_expert(model* m, const layer_weights* lw, const float* x, int32_t rows, float* out) {
    const int64_t inner = (int64_t)m->n_shared_experts * m->moe_intermediate_size;
    if (inner <= 0) return;
    const int64_t n = (int64_t)rows * inner, ny = (int64_t)rows * m->hidden_size;
    float* g = falloc(n);
    float* u = falloc(n);
    float* y = falloc(ny);
    matmul_qt(g, x, const_cast<qt*>(&lw->shared_gate_proj), rows);
    matmul_qt(u, x, const_cast<qt*>(&lw->shared_up_proj), rows);
#pragma omp parallel for schedule(static) if (n > 65536)
    for (int64_t i = 0; i < n; i++) g[i] = g[i] / (expf(-g[i]) + 1.0f) * u[i];
    matmul_qt(y, g, const_cast<qt*>(&lw->shared_down_proj), rows);
    for (int64_t i = 0; i < ny; i++) out[i] = out[i] + y[i];
    free(g);
    free(u);
    free(y);
}

void moe(model* m, const layer_weights* lw, int32_t l, const float* x, int32_t rows, float* out) {
    if (rows < 1) return;
    moe_routes rt;
    moe_route(m, lw, l, x, rows, out, &rt);
    moe_plan p = plan_experts(m, &rt, rows);
    moe_work w;
    w.xg = falloc((int64_t)rows * m->hidden_size);
    w.g = falloc((int64_t)rows * m->moe_intermediate_size);
    w.u = falloc((int64_t)rows * m->moe_intermediate_size);
    w.y = falloc((int64_t)rows * m->hidden_size);
    for (int32_t b0 = 0; b0 < p.n; b0 += BATCH) run_batch(m, l, p, b0, x, out, w);
    free(w.xg);
    free(w.g);
    free(w.u);
    free(w.y);
    plan_free(&p);
    moe_routes_free(&rt);
    // A row whose routing found no expert still gets the shared expert.
    shared_expert(m, lw, x, rows, out);
}
