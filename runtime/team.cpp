// Thread team. One 64-bit word holds the step's generation and the next item
// to hand out; a thread claims an item by compare-and-swap on it, so a worker
// that wakes late, or still holds the word of a finished step, can never
// claim an item of a step it has not seen. The caller counts finished items,
// not threads: a worker that never shows up costs nothing but its share.
//
// Waiting: workers spin on the word for a short while (yielding the core now
// and then, so a shared core goes to whoever else needs it) and then sleep on
// a futex. A worker the system preempted in the middle of an item has held
// up the whole step; it steps aside for a while, and so does one worker when
// the caller itself keeps being preempted, so the team shrinks to the cores
// that are really free and the system can move the remaining threads there.
#include "runtime/team.h"

#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "runtime/common.h"

namespace {

// Spinning before sleeping: long enough to bridge the gaps between the steps
// of a forward pass, short enough not to hold a core while nothing runs.
const int64_t SPIN_NS = 300000, YIELD_EVERY_NS = 20000;
// An item this long may have lost its core; the thread's context-switch
// count tells.
const int64_t LONG_ITEM_NS = 1000000;
// Stepping aside: the first pause, its limit, and how long a worker must run
// unpreempted before the pause starts again from the first.
const int64_t PAUSE_FIRST_NS = 2000000, PAUSE_MAX_NS = 50000000, PAUSE_RESET_NS = 1000000000;
// The caller asks one worker to step aside when it was preempted this often
// within one interval.
const int64_t CALLER_CHECK_NS = 20000000;
const long CALLER_PREEMPTIONS = 2;

struct step_desc {
    std::atomic<team_fn> fn;
    std::atomic<void*> ctx;
    std::atomic<int64_t> n;
    std::atomic<int> width;  // slots that may claim: 0 .. width-1
    std::atomic<int64_t> done;
};

alignas(64) std::atomic<uint64_t> g_word{0};  // generation << 32 | next item
alignas(64) std::atomic<uint32_t> g_bell{0};  // futex word: the latest generation
alignas(64) std::atomic<int> g_sleepers{0};
alignas(64) std::atomic<int> g_evict{0};  // workers asked to step aside
std::atomic<int64_t> g_withdrawals{0};
std::atomic<bool> g_busy{false};  // a step is running
step_desc g_desc[2];              // by generation parity: the previous step's stays intact

// Publisher state, touched only by the thread that holds g_busy.
uint32_t g_gen = 0;
int g_nworkers = 0;
int64_t g_caller_checked = 0;
long g_caller_nivcsw = 0;

thread_local int t_in_step = 0;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

long thread_preemptions() {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
    return ru.ru_nivcsw;
}

void futex_wait(std::atomic<uint32_t>* w, uint32_t expected) {
    syscall(SYS_futex, (uint32_t*)w, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* w) {
    syscall(SYS_futex, (uint32_t*)w, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline uint32_t gen_of(uint64_t w) { return (uint32_t)(w >> 32); }

// Per-worker record of its own preemptions.
struct pause_state {
    long nivcsw = 0;         // context-switch count at the last check
    int64_t pause = 0;       // the next pause; 0 before the first
    int64_t back_at = 0;     // when the last pause ended
};

void step_aside(pause_state* ps) {
    int64_t t = now_ns();
    if (ps->pause == 0 || t - ps->back_at > PAUSE_RESET_NS) ps->pause = PAUSE_FIRST_NS;
    else if (ps->pause < PAUSE_MAX_NS) ps->pause *= 2;
    g_withdrawals.fetch_add(1, std::memory_order_relaxed);
    timespec ts{(time_t)(ps->pause / 1000000000), (long)(ps->pause % 1000000000)};
    while (nanosleep(&ts, &ts) != 0) {
    }
    ps->back_at = now_ns();
    ps->nivcsw = thread_preemptions();
}

// Claims and runs items of the step whose word is w until none is left;
// returns the generation it finished with.
uint32_t run_claims(uint64_t w, int slot, pause_state* ps) {
    for (;;) {
        const uint32_t gen = gen_of(w), item = (uint32_t)w;
        step_desc& d = g_desc[gen & 1];
        const int64_t n = d.n.load(std::memory_order_relaxed);
        if (slot >= d.width.load(std::memory_order_relaxed) || (int64_t)item >= n) return gen;
        const team_fn fn = d.fn.load(std::memory_order_relaxed);
        void* ctx = d.ctx.load(std::memory_order_relaxed);
        // A successful claim proves the fields above belong to this step: the
        // next step with the same parity is published only after every item
        // of this one, this item included, has been counted.
        if (!g_word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        const int64_t t0 = ps ? now_ns() : 0;
        fn(ctx, item, slot);
        d.done.fetch_add(1, std::memory_order_release);
        if (ps && now_ns() - t0 > LONG_ITEM_NS) {
            long c = thread_preemptions();
            bool preempted = c > ps->nivcsw;
            ps->nivcsw = c;
            if (preempted) {
                step_aside(ps);
                return gen;
            }
        }
        w = g_word.load(std::memory_order_acquire);
    }
}

// The next word whose generation differs from seen.
uint64_t wait_step(uint32_t seen) {
    int64_t t0 = now_ns(), last_yield = t0;
    for (uint32_t i = 1;; i++) {
        uint64_t w = g_word.load(std::memory_order_acquire);
        if (gen_of(w) != seen) return w;
        __builtin_ia32_pause();
        if ((i & 63) == 0) {
            int64_t t = now_ns();
            if (t - t0 > SPIN_NS) break;
            if (t - last_yield > YIELD_EVERY_NS) {
                sched_yield();
                last_yield = t;
            }
        }
    }
    for (;;) {
        g_sleepers.fetch_add(1, std::memory_order_seq_cst);
        uint64_t w = g_word.load(std::memory_order_seq_cst);
        if (gen_of(w) == seen) futex_wait(&g_bell, seen);
        g_sleepers.fetch_sub(1, std::memory_order_seq_cst);
        w = g_word.load(std::memory_order_acquire);
        if (gen_of(w) != seen) return w;
    }
}

void* worker_main(void* arg) {
    const int slot = (int)(intptr_t)arg;
    t_in_step = 1;  // whatever a worker runs is inside a step
    pause_state ps;
    ps.nivcsw = thread_preemptions();
    uint32_t seen = 0;
    for (;;) {
        uint64_t w = wait_step(seen);
        int ev = g_evict.load(std::memory_order_relaxed);
        if (ev > 0 && g_evict.compare_exchange_strong(ev, ev - 1, std::memory_order_relaxed)) {
            step_aside(&ps);
            w = g_word.load(std::memory_order_acquire);
        }
        seen = run_claims(w, slot, &ps);
    }
    return nullptr;
}

// With OpenMP thread binding on, the caller is pinned to one place and a new
// thread would inherit that single place: workers get all places instead.
bool worker_cpus(cpu_set_t* set) {
    if (omp_get_proc_bind() == omp_proc_bind_false) return false;
    const int np = omp_get_num_places();
    if (np <= 0) return false;
    CPU_ZERO(set);
    for (int p = 0; p < np; p++) {
        int ids[CPU_SETSIZE];
        const int n = omp_get_place_num_procs(p);
        if (n <= 0 || n > CPU_SETSIZE) continue;
        omp_get_place_proc_ids(p, ids);
        for (int i = 0; i < n; i++)
            if (ids[i] >= 0 && ids[i] < CPU_SETSIZE) CPU_SET(ids[i], set);
    }
    return CPU_COUNT(set) > 0;
}

void ensure_workers(int want) {
    if (want > TEAM_MAX - 1) want = TEAM_MAX - 1;
    cpu_set_t cpus;
    const bool set_cpus = g_nworkers < want && worker_cpus(&cpus);
    while (g_nworkers < want) {
        pthread_t th;
        pthread_attr_t at;
        pthread_attr_init(&at);
        pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
        if (set_cpus) pthread_attr_setaffinity_np(&at, sizeof cpus, &cpus);
        int rc = pthread_create(&th, &at, worker_main, (void*)(intptr_t)(g_nworkers + 1));
        pthread_attr_destroy(&at);
        // Without more workers the caller runs what they would have run.
        if (rc != 0) return;
        g_nworkers++;
    }
}

// The caller itself preempted again and again: its core is shared, so one
// worker makes room.
void check_caller() {
    int64_t t = now_ns();
    if (t - g_caller_checked < CALLER_CHECK_NS) return;
    long c = thread_preemptions();
    if (g_caller_checked != 0 && c - g_caller_nivcsw >= CALLER_PREEMPTIONS && g_evict.load() == 0)
        g_evict.store(1, std::memory_order_relaxed);
    g_caller_checked = t;
    g_caller_nivcsw = c;
}

void run_inline(int64_t n, team_fn fn, void* ctx) {
    const int saved = t_in_step;
    t_in_step = 1;
    for (int64_t i = 0; i < n; i++) fn(ctx, i, 0);
    t_in_step = saved;
}

}  // namespace

int team_size() {
    int t = omp_get_max_threads();
    return t < 1 ? 1 : t > TEAM_MAX ? TEAM_MAX : t;
}

void team_wait_count(const std::atomic<int64_t>* count, int64_t target) {
    int64_t last_yield = 0;
    for (uint32_t i = 1; count->load(std::memory_order_acquire) < target; i++) {
        __builtin_ia32_pause();
        if ((i & 255) == 0) {
            const int64_t t = now_ns();
            if (last_yield == 0) last_yield = t;
            else if (t - last_yield > YIELD_EVERY_NS) {
                sched_yield();
                last_yield = t;
            }
        }
    }
}

int team_inside() { return t_in_step || omp_in_parallel(); }

int64_t team_withdrawals() { return g_withdrawals.load(std::memory_order_relaxed); }

void team_run(int64_t n, team_fn fn, void* ctx) {
    if (n <= 0) return;
    if (n > UINT32_MAX) die("team_run: %lld items exceed one step\n", (long long)n);
    const int width = team_size();
    if (width <= 1 || n == 1 || t_in_step || omp_in_parallel()) {
        run_inline(n, fn, ctx);
        return;
    }
    bool idle = false;
    if (!g_busy.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
        run_inline(n, fn, ctx);
        return;
    }
    ensure_workers(width - 1);
    check_caller();
    const uint32_t gen = ++g_gen;
    step_desc& d = g_desc[gen & 1];
    d.fn.store(fn, std::memory_order_relaxed);
    d.ctx.store(ctx, std::memory_order_relaxed);
    d.n.store(n, std::memory_order_relaxed);
    d.width.store(width, std::memory_order_relaxed);
    d.done.store(0, std::memory_order_relaxed);
    g_word.store((uint64_t)gen << 32, std::memory_order_seq_cst);
    g_bell.store(gen, std::memory_order_seq_cst);
    if (g_sleepers.load(std::memory_order_seq_cst) > 0) futex_wake_all(&g_bell);
    t_in_step = 1;
    run_claims((uint64_t)gen << 32, 0, nullptr);
    t_in_step = 0;
    team_wait_count(&d.done, n);
    g_busy.store(false, std::memory_order_release);
}
