// Pinning at start-up: usage records filtered and ranked, as many experts as
// the byte budget holds loaded into per-layer pinned slots, optionally locked
// in physical memory.
#include "runtime/pin.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/common.h"
#include "runtime/expert.h"
#if ORV_GPU
#include "runtime/gpu_offload.h"
#endif
#include "runtime/model.h"
#include "runtime/qt.h"
#include "runtime/switches.h"

int pin_rec_cmp(const void* a, const void* b) {
    const uint32_t ca = ((const pin_rec*)a)->count, cb = ((const pin_rec*)b)->count;
    return ca < cb ? 1 : ca > cb ? -1 : 0;
}

// Layers that own routed experts: the MoE layers and, when present, the
// multi-token-prediction layer at index n.
static bool pinnable_layer(const model* m, int32_t layer) {
    const int32_t n = m->num_hidden_layers;
    if (layer < 0 || layer > n) return false;
    return layer < n ? m->layers[layer].is_moe != 0 : m->mtp_on != 0;
}

// The first occurrence of each valid (layer, expert) pair, up to cap
// records; reading stops at the first line that is not three numbers.
static int64_t read_usage(const model* m, FILE* f, pin_rec* rec, uint8_t* seen, int64_t cap) {
    const int32_t E = m->n_routed_experts;
    int64_t nrec = 0;
    int layer, expert;
    unsigned count;
    while (nrec < cap && fscanf(f, "%d %d %u", &layer, &expert, &count) == 3) {
        if (expert < 0 || expert >= E || !pinnable_layer(m, layer)) continue;
        const int64_t at = (int64_t)layer * E + expert;
        if (seen[at]) continue;
        seen[at] = 1;
        rec[nrec++] = {layer, expert, count};
    }
    return nrec;
}

// PIN_FILL nonzero: every expert of every pinnable layer that the file did
// not name joins with count 0, layers ascending, experts ascending.
static int64_t add_fill(const model* m, pin_rec* rec, const uint8_t* seen, int64_t nrec) {
    const int32_t n = m->num_hidden_layers, E = m->n_routed_experts;
    for (int32_t l = 0; l <= n; l++) {
        if (!pinnable_layer(m, l)) continue;
        for (int32_t e = 0; e < E; e++)
            if (!seen[(int64_t)l * E + e]) rec[nrec++] = {l, e, 0};
    }
    return nrec;
}

// Experts the budget holds. The quotient is clamped while still a double: a
// huge, infinite or NaN budget must not reach an undefined conversion.
static int64_t budget_count(double budget_gb, int64_t expert_bytes, int64_t records) {
    if (expert_bytes <= 0) return 0;
    const double q = 1e9 * budget_gb / (double)expert_bytes;
    if (!(q >= 1.0)) return 0;
    if (q >= (double)records) return records;
    return (int64_t)q;
}

// PIN_FILL decides when set; the GPU-enabled build otherwise fills when the
// VRAM tier drops host copies.
static bool fill_on() {
    if (env_present("PIN_FILL")) return env_int("PIN_FILL", 0) != 0;
#if ORV_GPU
    return g_cuda_release_host != 0;
#else
    return false;
#endif
}

// Records [from, to) into their slots, in parallel.
static void load_range(model* m, const pin_rec* rec, const int32_t* slot, int64_t from, int64_t to) {
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t i = from; i < to; i++)
        expert_load(m, rec[i].layer, rec[i].expert, &m->pin_slots[rec[i].layer][slot[i]], 1);
}

#if ORV_GPU
// Per-device state of one placement, by position in g_cuda_devices.
struct vram_dev {
    double avail;     // bytes the device may still take
    double placed;    // bytes placed on it
    int32_t experts;  // experts placed on it
    int32_t tried;    // tried for the current expert
};

// Free device bytes beyond the dense tensors' share and 2 GB of headroom,
// capped by CUDA_EXPERT_GB; 0 without a VRAM tier.
static double vram_budget(vram_dev* d) {
    if (!g_cuda_enabled || !(g_cuda_expert_gb > 0) || g_cuda_ndev < 1) return 0;
    double sum = 0;
    for (int i = 0; i < g_cuda_ndev; i++) {
        size_t freeb = 0, total = 0;
        double a = tesk_cuda_mem_info(g_cuda_devices[i], &freeb, &total)
                       ? (double)freeb - (double)g_cuda_dense_projected[i] - 2e9
                       : 0;
        d[i].avail = a > 0 ? a : 0;
        sum += d[i].avail;
    }
    return std::min(sum, g_cuda_expert_gb * 1e9);
}

// Uploads the three matrices of a slot to dev, gate first; stops at the first failure.
static bool upload_slot(expert_slot* s, int dev) {
    qt* ts[3] = {&s->gate, &s->up, &s->down};
    for (qt* t : ts) {
        t->on_gpu = 1;
        t->dev = dev;
    }
    for (qt* t : ts)
        if (!tesk_cuda_tensor_upload(&t->dev_buf, qt_data(t), t->s, t->type, t->cols, t->rows, t->dev)) return false;
    return true;
}

// Device for an expert of J bytes: untried, with room, fewest bytes placed, first on ties; -1 for none.
static int pick_device(const vram_dev* d, double J) {
    int best = -1;
    for (int i = 0; i < g_cuda_ndev; i++)
        if (!d[i].tried && d[i].avail >= J && (best < 0 || d[i].placed < d[best].placed)) best = i;
    return best;
}

// The hottest records of [from, to) move to VRAM while the budget holds;
// a device whose upload fails takes no further expert.
static void place_range(model* m, const pin_rec* rec, const int32_t* slot, int64_t from, int64_t to, double budget,
                        vram_dev* d) {
    for (int64_t i = from; i < to; i++) {
        if (budget <= (double)m->vram_bytes) return;
        expert_slot* s = &m->pin_slots[rec[i].layer][slot[i]];
        const double J = (double)(qt_bytes(s->gate.type, s->gate.rows, s->gate.cols) +
                                  qt_bytes(s->up.type, s->up.rows, s->up.cols) +
                                  qt_bytes(s->down.type, s->down.rows, s->down.cols));
        if ((double)m->vram_bytes + J > budget) return;
        for (int k = 0; k < g_cuda_ndev; k++) d[k].tried = 0;
        for (int attempt = 0; attempt < g_cuda_ndev; attempt++) {
            int k = pick_device(d, J);
            if (k < 0) break;
            d[k].tried = 1;
            if (upload_slot(s, g_cuda_devices[k])) {
                const int64_t B = (int64_t)(tesk_cuda_tensor_bytes(s->gate.dev_buf) + tesk_cuda_tensor_bytes(s->up.dev_buf) +
                                            tesk_cuda_tensor_bytes(s->down.dev_buf));
                m->n_vram_experts += 1;
                m->vram_bytes += B;
                d[k].avail -= (double)B;
                d[k].placed += (double)B;
                d[k].experts += 1;
                if (g_cuda_release_host) expert_host_release(m, s);
                break;
            }
            expert_leave_gpu(s);
            d[k].avail = 0;
        }
    }
}

static void tier_report(const model* m, int64_t N, const vram_dev* d) {
    fprintf(stderr, "[CUDA] hot expert tier: %d/%lld experts, VRAM %.2f GB (total budget %.1f GB)\n", m->n_vram_experts,
            (long long)N, (double)m->vram_bytes / 1e9, g_cuda_expert_gb);
    for (int i = 0; i < g_cuda_ndev; i++)
        fprintf(stderr, "[CUDA]   device %d: %d experts, %.2f GB\n", g_cuda_devices[i], d[i].experts, d[i].placed / 1e9);
}

// Loading with the hot tier: when the tier drops host copies, the hottest
// experts are read and placed before the colder ones are read, which keeps
// the peak of host memory down.
static void load_and_place(model* m, const pin_rec* rec, const int32_t* slot, int64_t N, int64_t X) {
    vram_dev d[16] = {};
    const double budget = vram_budget(d);
    if (g_cuda_enabled && g_cuda_release_host && budget > 0) {
        const double q = budget / (double)X;
        const int64_t W = q >= (double)N ? N : std::min<int64_t>(N, (int64_t)q + g_cuda_ndev);
        load_range(m, rec, slot, 0, W);
        m->resident_bytes += W * X;
        place_range(m, rec, slot, 0, W, budget, d);
        tier_report(m, N, d);
        load_range(m, rec, slot, W, N);
        m->resident_bytes += (N - W) * X;
        return;
    }
    load_range(m, rec, slot, 0, N);
    m->resident_bytes += N * X;
    if (g_cuda_enabled && g_cuda_expert_gb > 0) {
        place_range(m, rec, slot, 0, N, budget, d);
        tier_report(m, N, d);
    }
}
#endif

// Locks a buffer; counts the bytes of the calls that succeed and the calls
// that fail.
static void lock_range(const void* p, int64_t bytes, double* locked, long* failed) {
    if (!p || bytes <= 0) return;
    if (mlock(p, (size_t)bytes) == 0)
        *locked += (double)bytes;
    else
        (*failed)++;
}

// The host copy of a pinned expert: its slabs, or the buffers its tensors
// own when it was quantized at load. A zero-copy view's pages belong to the
// file mapping and stay with the page cache.
static void lock_slot(const expert_slot* s, double* locked, long* failed) {
    lock_range(s->slab, s->slab_cap, locked, failed);
    lock_range(s->fslab, s->fslab_cap * (int64_t)sizeof(float), locked, failed);
    if (s->backing != EXPERT_OWNED) return;
    const qt* ts[3] = {&s->gate, &s->up, &s->down};
    for (const qt* t : ts) {
        const int64_t data = (int64_t)t->rows * qt_row_bytes(t->type, t->cols);
        lock_range(qt_data(t), data, locked, failed);
        if (t->type != QT_F32) lock_range(t->s, (int64_t)t->rows * (int64_t)sizeof(float), locked, failed);
    }
}

// The multi-token-prediction layer's pins are not locked.
static void lock_pins(const model* m) {
    const double t0 = now_sec();
    double locked = 0;
    long failed = 0;
    for (int32_t l = 0; l < m->num_hidden_layers; l++)
        for (int32_t i = 0; i < m->pin_n[l]; i++) lock_slot(&m->pin_slots[l][i], &locked, &failed);
    if (failed)
        fprintf(stderr, "[PIN] mlock: %.1f GB wired, %ld allocations failed (raise the limit: ulimit -l unlimited) in %.0fs\n",
                locked / 1e9, failed, now_sec() - t0);
    else
        fprintf(stderr, "[PIN] mlock: %.1f GB wired in physical RAM (no compression) in %.0fs\n", locked / 1e9,
                now_sec() - t0);
}

// Slot arrays for the first N records, each layer's slots in descending
// count order; slot[i] is record i's index in its layer.
static void make_slots(model* m, const pin_rec* rec, int64_t N, int32_t* slot) {
    const int32_t n = m->num_hidden_layers;
    int32_t* c = (int32_t*)xcalloc((size_t)n + 1, sizeof(int32_t));
    for (int64_t i = 0; i < N; i++) slot[i] = c[rec[i].layer]++;
    for (int32_t l = 0; l <= n; l++) {
        if (c[l] > 0) m->pin_slots[l] = (expert_slot*)xcalloc((size_t)c[l], sizeof(expert_slot));
        m->pin_n[l] = c[l];
    }
    free(c);
}

void pin_load(model* m, const char* path, double budget_gb) {
    FILE* f = fopen(path, "r");
    if (!f) {
        perror(path);
        return;
    }
    const int32_t n = m->num_hidden_layers, E = m->n_routed_experts;
    const int64_t cap = (int64_t)(E > 0 ? E : 0) * (n + 1);
    pin_rec* rec = (pin_rec*)xmalloc((size_t)(cap > 0 ? cap : 1) * sizeof(pin_rec));
    uint8_t* seen = (uint8_t*)xcalloc((size_t)(cap > 0 ? cap : 1), 1);
    int64_t nrec = read_usage(m, f, rec, seen, cap);
    fclose(f);
    if (fill_on()) nrec = add_fill(m, rec, seen, nrec);
    free(seen);
    // Stable: records of equal count keep the file's order, fill records last.
    std::stable_sort(rec, rec + nrec, [](const pin_rec& a, const pin_rec& b) { return pin_rec_cmp(&a, &b) < 0; });

    const int64_t X = expert_bytes_probe(m, m->expert_bits);
    const int64_t N = budget_count(budget_gb, X, nrec);
    if (N < 1) {
        free(rec);
        return;
    }
    int32_t* slot = (int32_t*)xmalloc((size_t)N * sizeof(int32_t));
    make_slots(m, rec, N, slot);
    const double t0 = now_sec();
#if ORV_GPU
    load_and_place(m, rec, slot, N, X);
#else
    load_range(m, rec, slot, 0, N);
    m->resident_bytes += N * X;
#endif
    const int64_t ram = N - m->n_vram_experts;
    fprintf(stderr, "[PIN] placement: %d VRAM + %lld RAM expert (%.1f GB warm) in %.0fs da %s\n", m->n_vram_experts,
            (long long)ram, (double)ram * (double)X / 1e9, now_sec() - t0, path);
    if (g_mlock >= 1) lock_pins(m);
    free(slot);
    free(rec);
}
