// Mixture-of-experts layer after routing: every selected expert runs once on
// all of its rows, served from the pinned tier, the layer's expert cache or a
// load from the checkpoint; results are mixed with the routing weights, misses
// enter the cache after their batch, and the shared expert comes last.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/expert.h"
#if ORV_GPU
#include "runtime/gpu_offload.h"
#endif
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/pilot.h"
#include "runtime/routing.h"
#include "runtime/switches.h"
#include "runtime/team.h"

enum { BATCH = MOE_SCRATCH_SLOTS };

// The routed rows of each selected expert, experts in first-seen order
// (rows ascending, each row's ids in order), each expert's rows ascending.
struct moe_plan {
    int32_t n;        // distinct experts
    int32_t* uniq;    // n expert ids
    int32_t* first;   // n + 1: expert u owns entries first[u] .. first[u+1]-1
    int32_t* row;     // sum of counts: row index
    float* weight;    // sum of counts: that row's weight for the expert
    int32_t* pos;     // n_routed_experts: plan index of an expert, -1 when not selected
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
    p.pos = pos;
    return p;
}

static void plan_free(moe_plan* p) {
    free(p->uniq);
    free(p->first);
    free(p->row);
    free(p->weight);
    free(p->pos);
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

// The slots that hold the experts of a batch: one pass over the pinned tier
// and one over the cache, the first slot holding an expert serving it.
static void find_slots(model* m, int32_t l, const moe_plan& p, int32_t b0, int32_t nb, expert_slot** pinned,
                       expert_slot** cached) {
    int32_t left = nb;
    auto scan = [&](expert_slot* slots, int32_t n, expert_slot** found) {
        for (int32_t i = 0; i < n && left > 0; i++) {
            const int32_t e = slots[i].expert;
            if (e < 0 || e >= m->n_routed_experts) continue;
            const int32_t u = p.pos[e] - b0;
            if (u >= 0 && u < nb && !found[u] && !pinned[u]) {
                found[u] = &slots[i];
                left--;
            }
        }
    };
    for (int32_t i = 0; i < nb; i++) pinned[i] = cached[i] = nullptr;
    if (m->pin_slots && m->pin_slots[l]) scan(m->pin_slots[l], m->pin_n[l], pinned);
    if (m->cache_slots && m->cache_slots[l]) scan(m->cache_slots[l], m->cache_n[l], cached);
}

static uint64_t next_stamp(model* m) { return __atomic_fetch_add(&m->lru_clock, 1, __ATOMIC_RELAXED) + 1; }

// Experts of a batch run in groups: the gate, up and silu of every expert of
// a group (and of the shared expert, with the first group) and its down
// product in one step, then the mix in batch order. A group holds
// at most GROUP_ROWS gathered rows, or one expert with more.
static const int64_t GROUP_ROWS = 512;

// The shared expert on all rows; its output is added once every routed
// expert has been mixed in.
struct shared_run {
    qt *gate, *up, *down;
    float *g, *u, *h;  // rows x inner
    float* y;          // rows x hidden_size
    int32_t rows;
};

// Working buffers of one group.
struct moe_work {
    int64_t cap;          // gathered rows the buffers hold
    float* xg;            // cap x hidden_size: input rows of experts that see only some rows
    float *g, *u, *h;     // cap x moe_intermediate_size
    float* y;             // cap x hidden_size
    mm_prod glu[BATCH + 1];
    mm_prod down[BATCH + 1];
    int32_t* mix_first;   // rows + 1: per output row, its entries in expert order
    int32_t* mix_entry;   // cap
};

// out[row] += weight x y in the order the entries come: experts in group
// order, each expert's rows ascending.
struct mix_job {
    const moe_plan* p;
    int32_t u0, nu;
    const float* y;  // gathered output rows, the group's experts one after the other
    float* out;
    int32_t hs;
};

static void mix_serial(const mix_job& j) {
    int64_t at = 0;
    for (int32_t i = 0; i < j.nu; i++) {
        const int32_t f = j.p->first[j.u0 + i], c = j.p->first[j.u0 + i + 1] - f;
        for (int32_t k = 0; k < c; k++, at++)
            vec_fma(j.out + (int64_t)j.p->row[f + k] * j.hs, j.y + at * j.hs, j.p->weight[f + k], j.hs);
    }
}

// Rows in parallel: each row takes its own entries in the same order as the
// serial mix, so every element sees the same sequence of fused steps.
static void mix_rows(const mix_job& j, int32_t rows, moe_work& w) {
    const int32_t f0 = j.p->first[j.u0], f1 = j.p->first[j.u0 + j.nu];
    for (int32_t r = 0; r <= rows; r++) w.mix_first[r] = 0;
    for (int32_t e = f0; e < f1; e++) w.mix_first[j.p->row[e] + 1]++;
    for (int32_t r = 0; r < rows; r++) w.mix_first[r + 1] += w.mix_first[r];
    int32_t* fill = (int32_t*)xmalloc(((size_t)rows + 1) * sizeof(int32_t));
    memcpy(fill, w.mix_first, ((size_t)rows + 1) * sizeof(int32_t));
    for (int32_t e = f0; e < f1; e++) w.mix_entry[fill[j.p->row[e]]++] = e;
    free(fill);
    auto one_row = [&j, &w](int64_t r, int) {
        const int32_t f0 = j.p->first[j.u0];
        for (int32_t k = w.mix_first[r]; k < w.mix_first[r + 1]; k++) {
            const int32_t e = w.mix_entry[k];
            vec_fma(j.out + r * j.hs, j.y + (int64_t)(e - f0) * j.hs, j.p->weight[e], j.hs);
        }
    };
    team_for(rows, one_row);
}

// Gate, up and silu of each expert, then its down product, in one step:
// the down rows of an expert start once its gated rows are done, while later
// experts' gated rows still run.
static void run_chained(const mm_prod* glu, const mm_prod* down, int n) {
    mm_prod ps[2 * (BATCH + 1)];
    int after[2 * (BATCH + 1)];
    for (int i = 0; i < n; i++) {
        ps[i] = glu[i];
        ps[n + i] = down[i];
        after[i] = -1;
        after[n + i] = i;
    }
    matmul_many_after(ps, 2 * n, after);
}

// With the loader pool (scratch: the group's scratch index per expert, -1
// for one already present) the present experts and the shared expert run
// while the misses load; then each miss runs once its load is done, with the
// misses after it that are done too. Every product is computed as it would be
// alone and the mix keeps batch order, so no bit depends on when a load
// finishes. Returns the seconds spent waiting.
static double run_products(moe_work& w, int np, int32_t nu, const int32_t* scratch) {
    if (!scratch) {
        run_chained(w.glu, w.down, np);
        return 0;
    }
    mm_prod a[BATCH + 1], b[BATCH + 1];
    int k = 0;
    for (int i = 0; i < np; i++)
        if (i >= nu || scratch[i] < 0) {
            a[k] = w.glu[i];
            b[k++] = w.down[i];
        }
    if (k) run_chained(a, b, k);
    double waited = 0;
    for (int32_t i = 0; i < nu;) {
        if (scratch[i] < 0) {
            i++;
            continue;
        }
        const double t0 = now_sec();
        pipe_wait(scratch[i]);
        waited += now_sec() - t0;
        k = 0;
        for (; i < nu && (scratch[i] < 0 || pipe_ready(scratch[i])); i++)
            if (scratch[i] >= 0) {
                a[k] = w.glu[i];
                b[k++] = w.down[i];
            }
        run_chained(a, b, k);
    }
    return waited;
}

static void run_group(model* m, expert_slot* const* serve, const int32_t* scratch, const moe_plan& p, int32_t u0,
                      int32_t nu, const float* x, int32_t rows, float* out, moe_work& w, shared_run* sh) {
    const int32_t hs = m->hidden_size, mi = m->moe_intermediate_size;
    const double t0 = now_sec();
    int np = 0;
    int64_t at = 0;
    for (int32_t i = 0; i < nu; i++, np++) {
        const int32_t f = p.first[u0 + i], c = p.first[u0 + i + 1] - f;
        const float* xin = x;
        // An expert that every row selected reads the block itself.
        if (c != rows) {
            xin = w.xg + at * hs;
            for (int32_t k = 0; k < c; k++)
                memcpy(w.xg + (at + k) * hs, x + (int64_t)p.row[f + k] * hs, (size_t)hs * sizeof(float));
        }
        expert_slot* s = serve[i];
        w.glu[np] = {w.h + at * mi, xin, &s->gate, &s->up, w.g + at * mi, w.u + at * mi, c, MM_EXPERT};
        w.down[np] = {w.y + at * hs, w.h + at * mi, &s->down, nullptr, nullptr, nullptr, c, MM_PRODUCT};
        at += c;
    }
    if (sh) {
        w.glu[np] = {sh->h, x, sh->gate, sh->up, sh->g, sh->u, sh->rows, MM_PRODUCT};
        w.down[np] = {sh->y, sh->h, sh->down, nullptr, nullptr, nullptr, sh->rows, MM_PRODUCT};
        np++;
    }
    const double waited = run_products(w, np, nu, scratch);
    const mix_job j{&p, u0, nu, w.y, out, hs};
    if (at * hs < 65536 || rows == 1) mix_serial(j);
    else mix_rows(j, rows, w);
    m->t_disk += waited;
    m->t_expert += now_sec() - t0 - waited;
}

// PIPE hands the loads to the loader pool and returns at once; otherwise
// they run here as one step.
static void load_misses(model* m, int32_t l, const int32_t* ids, int32_t nm) {
    double t0 = now_sec();
    if (g_pipe) {
        pipe_publish(m, l, ids, nm);
    } else {
        expert_load_team(m, l, ids, nm, m->scratch_slots, EXPERT_PIECE);
    }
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

// Where an expert of the batch runs: the CPU, alone on its device (blocks of
// more than 64 rows), or in its device's group after the batch.
enum { ON_CPU, ON_DEVICE, IN_GROUP };

static void gpu_routes(model* m, expert_slot* const* serve, int32_t nb, int32_t rows, int* route) {
    const bool free_thread = !team_inside();
    for (int32_t i = 0; i < nb; i++) {
        const expert_slot* s = serve[i];
        route[i] = ON_CPU;
        if (!g_cuda_enabled || !s->gate.on_gpu) continue;
        m->n_vram_calls++;
        if (free_thread && s->up.on_gpu && s->down.on_gpu) route[i] = rows <= 64 ? IN_GROUP : ON_DEVICE;
    }
}

// One expert through the single-expert call, else on the CPU; mixed as the
// CPU path mixes.
static void run_on_device(model* m, int32_t l, expert_slot* s, const moe_plan& p, int32_t u, const float* x,
                          int32_t rows, float* out, moe_work& w) {
    const int32_t hs = m->hidden_size, f = p.first[u], c = p.first[u + 1] - f;
    for (int32_t k = 0; k < c; k++)
        memcpy(w.xg + (int64_t)k * hs, x + (int64_t)p.row[f + k] * hs, (size_t)hs * sizeof(float));
    const double t0 = now_sec();
    if (tesk_cuda_expert_mlp(s->gate.dev_buf, s->up.dev_buf, s->down.dev_buf, w.y, w.xg, c)) {
        mix_serial(mix_job{&p, u, 1, w.y, out, hs});
        m->t_expert += now_sec() - t0;
        return;
    }
    host_copy_back(m, l, s);
    run_group(m, &s, nullptr, p, u, 1, x, rows, out, w, nullptr);
}

// The batch's experts that wait for their device's group, in batch order.
struct gpu_deferred {
    int32_t n;
    expert_slot* slot[BATCH];
    int32_t u[BATCH];  // plan index
};

// Experts of one device in one call per device, the devices at once; a
// device whose call fails has its experts run one by one.
static void group_stage(model* m, int32_t l, const gpu_deferred& d, const moe_plan& p, const float* x, int32_t rows,
                        float* out, moe_work& w) {
    if (d.n == 0) return;
    const int32_t hs = m->hidden_size, nd = g_cuda_ndev;
    struct dev_group {
        int32_t n;
        int64_t rows, first;  // packed rows, first packed row
        DeviceTensor *g[BATCH], *u[BATCH], *dn[BATCH];
        int count[BATCH];
        int32_t member[BATCH];  // index into d
        int result;
    };
    dev_group* dg = (dev_group*)xcalloc((size_t)nd, sizeof(dev_group));
    bool* grouped = (bool*)xcalloc((size_t)d.n, sizeof(bool));
    int64_t total = 0;
    for (int32_t k = 0; k < nd; k++) {
        dg[k].first = total;
        for (int32_t i = 0; i < d.n; i++) {
            const expert_slot* s = d.slot[i];
            if (s->gate.dev != g_cuda_devices[k]) continue;
            const int32_t c = p.first[d.u[i] + 1] - p.first[d.u[i]];
            dev_group& g = dg[k];
            g.g[g.n] = s->gate.dev_buf;
            g.u[g.n] = s->up.dev_buf;
            g.dn[g.n] = s->down.dev_buf;
            g.count[g.n] = c;
            g.member[g.n++] = i;
            g.rows += c;
            grouped[i] = true;
        }
        total += dg[k].rows;
    }
    float* pin = falloc(total * hs);
    float* pout = falloc(total * hs);
    for (int32_t k = 0; k < nd; k++) {
        int64_t at = dg[k].first;
        for (int32_t e = 0; e < dg[k].n; e++) {
            const int32_t u = d.u[dg[k].member[e]], f = p.first[u], c = p.first[u + 1] - f;
            for (int32_t r = 0; r < c; r++, at++)
                memcpy(pin + at * hs, x + (int64_t)p.row[f + r] * hs, (size_t)hs * sizeof(float));
        }
    }
    const double t0 = now_sec(), spent = m->t_expert;
    auto one_device = [&](int64_t k, int) {
        dev_group& g = dg[k];
        if (g.n > 0) g.result = tesk_cuda_expert_group(g.g, g.u, g.dn, g.count, g.n, pout + g.first * hs, pin + g.first * hs);
    };
    team_for(nd, one_device);
    for (int32_t k = 0; k < nd; k++) {
        const float* y = pout + dg[k].first * hs;
        for (int32_t e = 0; e < dg[k].n; e++) {
            const int32_t i = dg[k].member[e], u = d.u[i];
            if (dg[k].result) mix_serial(mix_job{&p, u, 1, y, out, hs});
            else run_on_device(m, l, d.slot[i], p, u, x, rows, out, w);
            y += (int64_t)dg[k].count[e] * hs;
        }
    }
    // An expert placed on a device that is not selected never groups.
    for (int32_t i = 0; i < d.n; i++)
        if (!grouped[i]) run_on_device(m, l, d.slot[i], p, d.u[i], x, rows, out, w);
    m->t_expert = spent + (now_sec() - t0);
    free(pin);
    free(pout);
    free(grouped);
    free(dg);
}
#endif

static void run_batch(model* m, int32_t l, const moe_plan& p, int32_t b0, const float* x, int32_t rows, float* out,
                      moe_work& w, shared_run*& sh) {
    const int32_t nb = p.n - b0 < BATCH ? p.n - b0 : BATCH;
    expert_slot* serve[BATCH];
    int32_t miss_ids[BATCH], scratch[BATCH];
    int32_t nm = 0;
    expert_slot *pinned[BATCH], *cached[BATCH];
    find_slots(m, l, p, b0, nb, pinned, cached);
    for (int32_t i = 0; i < nb; i++) {
        const int32_t e = p.uniq[b0 + i];
        expert_slot* s = pinned[i];
        if (!s && (s = cached[i])) s->stamp = next_stamp(m);
        scratch[i] = -1;
        if (s) {
            m->n_hit++;
        } else {
            m->n_miss++;
            s = &m->scratch_slots[nm];
            scratch[i] = nm;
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
#if ORV_GPU
    int route[BATCH];
    gpu_routes(m, serve, nb, rows, route);
    gpu_deferred def;
    def.n = 0;
#endif
    for (int32_t i = 0; i < nb;) {
#if ORV_GPU
        if (route[i] == IN_GROUP) {
            def.slot[def.n] = serve[i];
            def.u[def.n++] = b0 + i;
        }
        if (route[i] == ON_DEVICE) run_on_device(m, l, serve[i], p, b0 + i, x, rows, out, w);
        if (route[i] != ON_CPU) {
            i++;
            continue;
        }
#endif
        int32_t j = i + 1;
        int64_t c = p.first[b0 + j] - p.first[b0 + i];
        for (; j < nb; j++) {
#if ORV_GPU
            if (route[j] != ON_CPU) break;
#endif
            const int64_t cj = p.first[b0 + j + 1] - p.first[b0 + j];
            if (c + cj > w.cap) break;
            c += cj;
        }
#if ORV_GPU
        // A miss is loading into its scratch slot (maybe on the pool): never read it twice.
        for (int32_t k = i; k < j; k++)
            if (scratch[k] < 0) host_copy_back(m, l, serve[k]);
#endif
        run_group(m, serve + i, g_pipe && nm ? scratch + i : nullptr, p, b0 + i, j - i, x, rows, out, w, sh);
        sh = nullptr;  // the shared expert rides with the first group only
        i = j;
    }
#if ORV_GPU
    group_stage(m, l, def, p, x, rows, out, w);
#endif
    insert_misses(m, l, nm);
}

static shared_run* shared_setup(model* m, const layer_weights* lw, int32_t rows, shared_run* sh) {
    const int64_t inner = (int64_t)m->n_shared_experts * m->moe_intermediate_size;
    if (inner <= 0) return nullptr;
    const int64_t n = (int64_t)rows * inner;
    sh->gate = const_cast<qt*>(&lw->shared_gate_proj);
    sh->up = const_cast<qt*>(&lw->shared_up_proj);
    sh->down = const_cast<qt*>(&lw->shared_down_proj);
    sh->g = falloc(n);
    sh->u = falloc(n);
    sh->h = falloc(n);
    sh->y = falloc((int64_t)rows * m->hidden_size);
    sh->rows = rows;
    return sh;
}

static void moe_work_alloc(model* m, int64_t entries, int32_t rows, moe_work* w) {
    // A group holds GROUP_ROWS rows, or one expert on every row.
    int64_t cap = entries < GROUP_ROWS ? entries : GROUP_ROWS;
    if (cap < rows) cap = rows;
    if (cap < 1) cap = 1;
    w->cap = cap;
    w->xg = falloc(cap * m->hidden_size);
    w->g = falloc(cap * m->moe_intermediate_size);
    w->u = falloc(cap * m->moe_intermediate_size);
    w->h = falloc(cap * m->moe_intermediate_size);
    w->y = falloc(cap * m->hidden_size);
    w->mix_first = (int32_t*)xmalloc(((size_t)rows + 1) * sizeof(int32_t));
    w->mix_entry = (int32_t*)xmalloc((size_t)cap * sizeof(int32_t));
}

static void moe_work_free(moe_work* w) {
    free(w->xg);
    free(w->g);
    free(w->u);
    free(w->h);
    free(w->y);
    free(w->mix_first);
    free(w->mix_entry);
}

void moe(model* m, const layer_weights* lw, int32_t l, const float* x, int32_t rows, float* out) {
    if (rows < 1) return;
    moe_routes rt;
    moe_route(m, lw, l, x, rows, out, &rt);
    moe_plan p = plan_experts(m, &rt, rows);
    moe_work w;
    moe_work_alloc(m, p.first[p.n], rows, &w);
    shared_run shared;
    shared_run* sh = shared_setup(m, lw, rows, &shared);
    shared_run* pending = sh;
    for (int32_t b0 = 0; b0 < p.n; b0 += BATCH) run_batch(m, l, p, b0, x, rows, out, w, pending);
    // A row whose routing found no expert still gets the shared expert.
    if (sh) {
        if (pending) {
            mm_prod q[2] = {{sh->h, x, sh->gate, sh->up, sh->g, sh->u, rows, MM_PRODUCT},
                            {sh->y, sh->h, sh->down, nullptr, nullptr, nullptr, rows, MM_PRODUCT}};
            run_chained(q, q + 1, 1);
        }
        vec_add(out, sh->y, (int64_t)rows * m->hidden_size);
        free(sh->g);
        free(sh->u);
        free(sh->h);
        free(sh->y);
    }
    moe_work_free(&w);
    plan_free(&p);
    moe_routes_free(&rt);
}
