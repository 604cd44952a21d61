// The pipe pool: 1 to 16 threads that load one batch's cache misses into
// the scratch slots while the main thread computes the batch's experts that
// are already present, waiting only for the miss it needs next.
#include <errno.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/model.h"
#include "runtime/pilot.h"
#include "runtime/switches.h"

// The hand-out word: generation << 16 | job count << 8 | next unclaimed
// index. Count and index live in one word with the generation, so a claim
// can never pair an index of one batch with the count of another; a batch
// is published with a single release store of this word, after its job data.
static const uint64_t GEN_ONE = 1ull << 16;

static uint64_t gen_of(uint64_t s) { return s >> 16; }
static uint32_t count_of(uint64_t s) { return (uint32_t)(s >> 8) & 255; }
static uint32_t next_of(uint64_t s) { return (uint32_t)s & 255; }

// One process-wide record of plain data with static initialisers: nothing
// to destroy at exit while workers may still be running.
struct pipe_pool {
    uint64_t seq;                       // hand-out word; claimed by compare-and-swap
    int32_t expert[MOE_SCRATCH_SLOTS];  // expert id of job i
    int32_t layer;                      // layer of every job of the batch
    int32_t done[MOE_SCRATCH_SLOTS];    // 1 once job i's expert is in scratch slot i
    pthread_mutex_t mutex;              // wake-up of idle workers only
    pthread_cond_t cond;
    model* m;                           // the model the jobs belong to
    pthread_t threads[PIPE_MAX_WORKERS];
    int32_t nworkers;                   // threads running
    int32_t started;                    // 1 once the pool was set up
};

static_assert(std::is_trivially_destructible<pipe_pool>::value, "the pool is never torn down");

static pipe_pool g_pp = {0, {}, 0, {}, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, nullptr, {}, 0, 0};

static void* pipe_worker(void*) {
    // One load per thread: a load's parallel regions stay on its own thread.
    omp_set_num_threads(1);
    uint64_t g = 0;  // generation last finished
    for (;;) {
        pthread_mutex_lock(&g_pp.mutex);
        while (gen_of(__atomic_load_n(&g_pp.seq, __ATOMIC_ACQUIRE)) == g) pthread_cond_wait(&g_pp.cond, &g_pp.mutex);
        pthread_mutex_unlock(&g_pp.mutex);
        for (;;) {
            uint64_t s = __atomic_load_n(&g_pp.seq, __ATOMIC_ACQUIRE);
            if (next_of(s) >= count_of(s)) {
                g = gen_of(s);
                break;
            }
            if (!__atomic_compare_exchange_n(&g_pp.seq, &s, s + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) continue;
            const uint32_t i = next_of(s);
            expert_load(g_pp.m, g_pp.layer, g_pp.expert[i], &g_pp.m->scratch_slots[i], 1);
            __atomic_store_n(&g_pp.done[i], 1, __ATOMIC_RELEASE);
        }
    }
    return nullptr;
}

// Starts PIPE_WORKERS threads (1..16). Those that cannot be created are
// left out; with none, the batches load on the calling thread.
static void pipe_start() {
    int32_t want = g_pipe_nw < 1 ? 1 : g_pipe_nw > PIPE_MAX_WORKERS ? PIPE_MAX_WORKERS : g_pipe_nw;
    int32_t n = 0, err = 0;
    for (int32_t i = 0; i < want; i++) {
        const int rc = pthread_create(&g_pp.threads[n], nullptr, pipe_worker, nullptr);
        if (rc == 0)
            n++;
        else
            err = rc;
    }
    g_pp.nworkers = n;
    g_pp.started = 1;
    if (n == 0)
        fprintf(stderr, "[PIPE] no loader thread could be started (%s); cache misses load on the calling thread\n",
                strerror(err));
}

void pipe_publish(model* m, int32_t layer, const int32_t* ids, int32_t n) {
    if (n < 1 || n > MOE_SCRATCH_SLOTS) die("pipe_publish: %d loads, need 1..%d\n", n, MOE_SCRATCH_SLOTS);
    if (!g_pp.started) pipe_start();
    if (g_pp.nworkers == 0) {
        // On the thread team, whose workers already exist when no loader could start.
        expert_load_team(m, layer, ids, n, m->scratch_slots, EXPERT_PIECE);
        for (int32_t i = 0; i < n; i++) __atomic_store_n(&g_pp.done[i], 1, __ATOMIC_RELAXED);
        return;
    }
    // Every job of the previous batch is done (the caller waited for each),
    // so no worker reads these while they change.
    g_pp.m = m;
    g_pp.layer = layer;
    for (int32_t i = 0; i < n; i++) {
        g_pp.expert[i] = ids[i];
        __atomic_store_n(&g_pp.done[i], 0, __ATOMIC_RELAXED);
    }
    const uint64_t s = __atomic_load_n(&g_pp.seq, __ATOMIC_RELAXED);
    __atomic_store_n(&g_pp.seq, (gen_of(s) + 1) * GEN_ONE | (uint64_t)n << 8, __ATOMIC_RELEASE);
    pthread_mutex_lock(&g_pp.mutex);
    pthread_cond_broadcast(&g_pp.cond);
    pthread_mutex_unlock(&g_pp.mutex);
}

bool pipe_ready(int32_t i) { return __atomic_load_n(&g_pp.done[i], __ATOMIC_ACQUIRE) != 0; }

void pipe_wait(int32_t i) {
    while (!__atomic_load_n(&g_pp.done[i], __ATOMIC_ACQUIRE)) sched_yield();
}

int32_t pipe_workers() { return g_pp.nworkers; }
