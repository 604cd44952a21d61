// Thread team: every item of a step runs exactly once whatever the thread
// count, a slot never runs two items at once, nested and concurrent steps
// run on the calling thread, and a step finishes without its workers.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/team.h"

namespace {

struct threads_scope {
    int saved = omp_get_max_threads();
    explicit threads_scope(int n) { omp_set_num_threads(n); }
    ~threads_scope() { omp_set_num_threads(saved); }
};

// Runs one step of n items and checks each ran once, on a slot below the
// team size, never overlapping another item on the same slot.
void check_step(int64_t n, int spin) {
    std::vector<std::atomic<int>> runs((size_t)n);
    std::vector<std::atomic<int>> busy(TEAM_MAX);
    std::atomic<int> bad_slot{0}, overlap{0};
    const int width = team_size();
    auto item = [&](int64_t i, int slot) {
        if (slot < 0 || slot >= width) bad_slot++;
        if (busy[(size_t)(slot & (TEAM_MAX - 1))].exchange(1)) overlap++;
        volatile int k = 0;
        for (int j = 0; j < spin; j++) k = k + j;
        runs[(size_t)i]++;
        busy[(size_t)(slot & (TEAM_MAX - 1))] = 0;
    };
    team_for(n, item);
    for (int64_t i = 0; i < n; i++) ASSERT_EQ(runs[(size_t)i].load(), 1) << "item " << i << " of " << n;
    EXPECT_EQ(bad_slot.load(), 0);
    EXPECT_EQ(overlap.load(), 0);
}

}  // namespace

TEST(Team, EveryItemOnceForAnyThreadCount) {
    struct tcase {
        int threads;
        int64_t n;
        int spin;
    } cases[] = {
        {1, 0, 0}, {1, 7, 0}, {2, 1, 0}, {2, 2, 100}, {4, 1000, 10}, {16, 3, 1000}, {40, 5000, 50}, {3, 200000, 0},
    };
    for (const tcase& c : cases) {
        threads_scope ts(c.threads);
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.n << " items");
        check_step(c.n, c.spin);
    }
}

// Back-to-back steps of changing widths: a worker still busy with the last
// item of one step, or outside the next step's width, never takes an item
// of the wrong step.
TEST(Team, ManyShortStepsOfChangingWidth) {
    for (int round = 0; round < 300; round++) {
        threads_scope ts(1 + round % 9);
        const int64_t n = 1 + (round * 37) % 61;
        std::atomic<int64_t> total{0};
        auto item = [&](int64_t i, int) { total += i + 1; };
        team_for(n, item);
        ASSERT_EQ(total.load(), n * (n + 1) / 2) << "round " << round;
    }
}

TEST(Team, NestedStepsRunOnTheCallingThread) {
    threads_scope ts(4);
    std::atomic<int> inner_total{0}, foreign{0};
    auto outer = [&](int64_t, int) {
        const std::thread::id me = std::this_thread::get_id();
        auto inner = [&](int64_t, int slot) {
            if (std::this_thread::get_id() != me || slot != 0) foreign++;
            inner_total++;
        };
        team_for(5, inner);
    };
    team_for(12, outer);
    EXPECT_EQ(inner_total.load(), 60);
    EXPECT_EQ(foreign.load(), 0);

    // Inside an OpenMP region every thread runs its own step alone.
    std::atomic<int> in_omp{0}, omp_foreign{0};
#pragma omp parallel num_threads(3)
    {
        const std::thread::id me = std::this_thread::get_id();
        auto item = [&](int64_t, int slot) {
            if (std::this_thread::get_id() != me || slot != 0) omp_foreign++;
            in_omp++;
        };
        team_for(7, item);
    }
    EXPECT_EQ(in_omp.load(), 21);
    EXPECT_EQ(omp_foreign.load(), 0);
}

// Two threads starting steps at once: one gets the team, the other runs its
// step itself; both finish every item.
TEST(Team, ConcurrentCallers) {
    threads_scope ts(4);
    std::atomic<int64_t> a{0}, b{0};
    auto run = [](std::atomic<int64_t>* acc) {
        for (int r = 0; r < 200; r++) {
            auto item = [acc](int64_t i, int) { *acc += i; };
            team_for(100, item);
        }
    };
    std::thread t1(run, &a), t2(run, &b);
    t1.join();
    t2.join();
    EXPECT_EQ(a.load(), 200 * 4950);
    EXPECT_EQ(b.load(), 200 * 4950);
}

// A forked child has the team's bookkeeping but none of its workers: the
// caller alone finishes the step.
TEST(TeamDeathTest, StepFinishesWithoutWorkers) {
    threads_scope ts(8);
    check_step(100, 0);  // the workers exist in this process
    EXPECT_EXIT(
        {
            std::atomic<int> done{0};
            auto item = [&](int64_t, int) { done++; };
            team_for(1000, item);
            _exit(done.load() == 1000 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A phased step: every item of a phase runs once, and only after every item
// of the earlier phases has finished with its writes visible (plain writes,
// read back by the later phases), empty phases included, at any width.
TEST(Team, PhasesRunInOrderWithEarlierWritesVisible) {
    const int64_t counts[] = {5, 0, 17, 1, 300, 3};
    const int np = 6;
    for (int threads : {1, 3, 16}) {
        threads_scope ts(threads);
        std::vector<std::vector<int>> wrote(np);
        for (int k = 0; k < np; k++) wrote[(size_t)k].assign((size_t)counts[k], 0);
        std::atomic<int> early{0}, twice{0};
        auto f = [&](int k, int64_t i, int) {
            for (int j = 0; j < k; j++)
                for (int64_t e = 0; e < counts[j]; e++)
                    if (wrote[(size_t)j][(size_t)e] != 1) early++;
            volatile int spin = 0;
            for (int s = 0; s < 200 * (int)(i % 7); s++) spin = spin + s;
            if (wrote[(size_t)k][(size_t)i]++ != 0) twice++;
        };
        team_phases(counts, np, f);
        EXPECT_EQ(early.load(), 0) << threads << " threads";
        EXPECT_EQ(twice.load(), 0) << threads << " threads";
        for (int k = 0; k < np; k++)
            for (int64_t e = 0; e < counts[k]; e++) ASSERT_EQ(wrote[(size_t)k][(size_t)e], 1) << k << "/" << e;
    }
}
