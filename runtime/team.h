// Thread team: one set of worker threads for every parallel step of the
// forward pass. A step is a count of items; the caller and the workers claim
// items one at a time, so a thread the system has preempted holds up only
// the item it claimed, never the start or the end of a step, and results
// never depend on which thread ran an item.
#pragma once
#include <atomic>
#include <cstdint>

// fn(ctx, item, slot): slot < team_size() names the running thread (for
// per-thread scratch); two items never run at once on the same slot.
typedef void (*team_fn)(void* ctx, int64_t item, int slot);

// Runs fn for every item in [0, n) on up to team_size() threads, the caller
// included, and returns when all have finished. Called from inside a step,
// from inside an OpenMP region, or while another thread runs a step, it runs
// every item on the calling thread in order (slot 0).
void team_run(int64_t n, team_fn fn, void* ctx);

// The same for a callable f(item, slot).
template <class F>
inline void team_for(int64_t n, F& f) {
    team_run(
        n, [](void* c, int64_t i, int slot) { (*(F*)c)(i, slot); }, &f);
}

// Waits until *count reaches target (acquire), pausing and now and then
// yielding the core.
void team_wait_count(const std::atomic<int64_t>* count, int64_t target);

// One step whose items come in phases: counts[k] items of phase k, each run
// as f(k, item, slot) after every item of the phases before it has finished
// and with their writes visible. Items are claimed in order, so a thread that
// waits never holds an item another waits for. Fewer start-ups and tails
// than one step per phase when each phase is short.
enum { TEAM_PHASES_MAX = 8 };
template <class F>
inline void team_phases(const int64_t* counts, int nphases, F& f) {
    if (nphases > TEAM_PHASES_MAX) nphases = TEAM_PHASES_MAX;
    int64_t first[TEAM_PHASES_MAX + 1];
    std::atomic<int64_t> done[TEAM_PHASES_MAX];
    first[0] = 0;
    for (int k = 0; k < nphases; k++) {
        first[k + 1] = first[k] + (counts[k] > 0 ? counts[k] : 0);
        done[k].store(0, std::memory_order_relaxed);
    }
    auto item = [&](int64_t i, int slot) {
        int k = 0;
        while (i >= first[k + 1]) k++;
        for (int j = 0; j < k; j++) team_wait_count(&done[j], first[j + 1] - first[j]);
        f(k, i - first[k], slot);
        done[k].fetch_add(1, std::memory_order_release);
    };
    team_for(first[nphases], item);
}

// Whether the calling thread runs inside a step or an OpenMP region (where
// work is not handed to a GPU).
int team_inside();

// Threads a step started now may use: the OpenMP thread count of the caller
// (OMP_NUM_THREADS, omp_set_num_threads), at most TEAM_MAX.
int team_size();
enum { TEAM_MAX = 256 };

// Workers that stepped aside after the system preempted them in the middle
// of an item (they come back after a pause that grows while it recurs).
int64_t team_withdrawals();
