// The pilot thread: while layer l runs, a cheap prediction of layer l+1's
// router queues the experts it expects; the pilot loads them into layer
// l+1's cache (PILOT_REAL) or advises the page cache (PILOT). A handshake
// under g_pilot_mx keeps the pilot out of the layer the main thread is in.
#include "runtime/pilot.h"

#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/hooks.h"
#include "runtime/model.h"
#include "runtime/routing.h"
#include "runtime/switches.h"

struct pilot_job {
    int32_t layer;
    int32_t expert;
};

// Single producer (the main thread), single consumer (the pilot): the
// producer writes an entry before it advances pilot_w (release); the
// consumer reads it after seeing pilot_w beyond pilot_r (acquire) and
// advances pilot_r once it is done with it.
static pilot_job pilot_q[PILOT_RING];
static uint32_t pilot_w;     // free-running write counter
static uint32_t pilot_r;     // free-running read counter
static model* pilot_m;       // set once before the thread starts; null = not started

// Guards g_cur_moe_layer, g_pilot_inflight, cache_n and the stamps of the
// caches the pilot fills, and the id lookups of cache and pinned slots.
static pthread_mutex_t g_pilot_mx = PTHREAD_MUTEX_INITIALIZER;
static int32_t g_cur_moe_layer = -1;   // layer the main thread's MoE step is in; -1 = none yet
static int32_t g_pilot_inflight = -1;  // layer the pilot is loading into; -1 = none

int64_t g_pilot_loads = 0;
int64_t g_pilot_drops = 0;

static void count(int64_t* c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }

// Ids are read atomically: a pilot load publishes its slot's id outside the
// mutex, and re-pinning rewrites pinned ids without it.
static bool held(const model* m, int32_t L, int32_t e) {
    if (m->pin_slots && m->pin_slots[L])
        for (int32_t i = 0; i < m->pin_n[L]; i++)
            if (slot_expert(&m->pin_slots[L][i]) == e) return true;
    if (m->cache_slots && m->cache_slots[L])
        for (int32_t i = 0; i < m->cache_n[L]; i++)
            if (slot_expert(&m->cache_slots[L][i]) == e) return true;
    return false;
}

int32_t pilot_predict(model* m, int32_t L, const float* x, int32_t k, int32_t* ids) {
    const int32_t hs = m->hidden_size, E = m->n_routed_experts;
    float* y = falloc(hs);
    float* score = falloc(E);
    route_scores_ahead(m, &m->layers[L], x, y, score);
    int32_t n = 0;
    for (int32_t j = 0; j < k; j++) {
        int32_t best = -1;
        for (int32_t e = 0; e < E; e++)
            if (best < 0 || score[e] > score[best]) best = e;
        if (best < 0) break;
        score[best] = -2e30f;
        pthread_mutex_lock(&g_pilot_mx);
        const bool have = held(m, L, best);
        pthread_mutex_unlock(&g_pilot_mx);
        if (!have) ids[n++] = best;
    }
    free(y);
    free(score);
    return n;
}

bool pilot_enqueue(int32_t layer, int32_t expert) {
    const uint32_t w = __atomic_load_n(&pilot_w, __ATOMIC_RELAXED);
    if (w - __atomic_load_n(&pilot_r, __ATOMIC_ACQUIRE) > PILOT_RING - 1) return false;
    pilot_q[w & (PILOT_RING - 1)] = {layer, expert};
    __atomic_store_n(&pilot_w, w + 1, __ATOMIC_RELEASE);
    return true;
}

uint32_t pilot_pending() {
    return __atomic_load_n(&pilot_w, __ATOMIC_ACQUIRE) - __atomic_load_n(&pilot_r, __ATOMIC_ACQUIRE);
}

bool pilot_started() { return __atomic_load_n(&pilot_m, __ATOMIC_ACQUIRE) != nullptr; }

// The cache slot a load into layer L takes: the next free one, else the
// least recently stamped (the first of equal minima), as the MoE layer's
// insertion does. Called under g_pilot_mx.
static int32_t target_slot(const model* m, int32_t L, int32_t n) {
    if (n < m->cache_cap) return n;
    if (n <= 1) return 0;
    const expert_slot* cs = m->cache_slots[L];
    int32_t v = 0;
    for (int32_t j = 1; j < n; j++)
        if (cs[j].stamp < cs[v].stamp) v = j;
    return v;
}

static void pilot_load(model* m, int32_t L, int32_t e) {
    pthread_mutex_lock(&g_pilot_mx);
    // A cache of no slots has nowhere to put the expert.
    if (g_cur_moe_layer >= L || m->cache_cap < 1 || !m->cache_slots[L]) {
        count(&g_pilot_drops);
        pthread_mutex_unlock(&g_pilot_mx);
        return;
    }
    if (held(m, L, e)) {
        pthread_mutex_unlock(&g_pilot_mx);
        return;
    }
    const int32_t n = m->cache_n[L];
    const int32_t v = target_slot(m, L, n);
    expert_slot* slot = &m->cache_slots[L][v];
    // Marked in the same critical section that saw the main thread below L:
    // pilot_announce(L) now waits until the load is over.
    slot_set_expert(slot, -1);
    g_pilot_inflight = L;
    pthread_mutex_unlock(&g_pilot_mx);
    const int32_t rc = expert_load(m, L, e, slot, 0);
    pthread_mutex_lock(&g_pilot_mx);
    if (rc == 0) {
        slot->stamp = __atomic_fetch_add(&m->lru_clock, 1, __ATOMIC_RELAXED) + 1;
        if (v == n && n < m->cache_cap) m->cache_n[L] = n + 1;
        count(&g_pilot_loads);
    } else {
        count(&g_pilot_drops);
    }
    g_pilot_inflight = -1;
    pthread_mutex_unlock(&g_pilot_mx);
    if (rc != 0)
        fprintf(stderr,
                "[PILOT] load speculativo abbandonato: layer %d expert %d (I/O error/short read) — nessun impatto "
                "sull'output\n",
                L, e);
}

static void* pilot_worker(void*) {
    // Loads here run their parallel regions on this thread alone: a second
    // full team would compete with the main thread's kernels.
    omp_set_num_threads(1);
    model* m = __atomic_load_n(&pilot_m, __ATOMIC_ACQUIRE);
    for (;;) {
        const uint32_t r = __atomic_load_n(&pilot_r, __ATOMIC_RELAXED);
        if (r == __atomic_load_n(&pilot_w, __ATOMIC_ACQUIRE)) {
            usleep(200);
            continue;
        }
        const pilot_job job = pilot_q[r & (PILOT_RING - 1)];
        if (g_pilot_real)
            pilot_load(m, job.layer, job.expert);
        else
            expert_prefetch(m, job.layer, job.expert);
        __atomic_store_n(&pilot_r, r + 1, __ATOMIC_RELEASE);
    }
    return nullptr;
}

void pilot_push(model* m, int32_t l, const float* x, int32_t rows) {
    if (!pilot_started()) {
        __atomic_store_n(&pilot_m, m, __ATOMIC_RELEASE);
        // A thread that cannot start leaves the ring to fill; jobs are then
        // dropped as on a full ring and the loads happen in the MoE layer.
        pthread_t t;
        if (pthread_create(&t, nullptr, pilot_worker, nullptr) == 0) pthread_detach(t);
    }
    // The pilot serves the model it started with: a job names only a layer
    // and an expert, which would mean another tensor in another model.
    if (m != pilot_m) return;
    const int32_t L = l + 1;
    const int32_t k = g_pilot_k < m->num_experts_per_tok ? g_pilot_k : m->num_experts_per_tok;
    if (k < 1) return;
    int32_t* ids = (int32_t*)xmalloc((size_t)k * sizeof(int32_t));
    for (int32_t r = 0; r < rows; r++) {
        const int32_t n = pilot_predict(m, L, x + (int64_t)r * m->hidden_size, k, ids);
        for (int32_t i = 0; i < n; i++) pilot_enqueue(L, ids[i]);
    }
    free(ids);
}

void pilot_announce(int32_t l) {
    for (;;) {
        pthread_mutex_lock(&g_pilot_mx);
        g_cur_moe_layer = l;
        const int32_t f = g_pilot_inflight;
        pthread_mutex_unlock(&g_pilot_mx);
        if (f != l) return;
        sched_yield();
    }
}

void pilot_reset_layer() {
    pthread_mutex_lock(&g_pilot_mx);
    g_cur_moe_layer = -1;
    pthread_mutex_unlock(&g_pilot_mx);
}
