// The one fatal-error path: one line and one exit, however many threads fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "runtime/common.h"

namespace {

// Every thread fails at the same moment; only the first may report and exit.
void threads_fail_at_once(int kind) {
    const int n = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++)
        ts.emplace_back([&, i] {
            ready++;
            while (ready.load() < n) {
            }
            if (kind == 0) die_status(3, "thread %d failed\n", i);
            if (kind == 1) die("thread %d failed\n", i);
            errno = ENOENT;
            die_perror("thread failed");
        });
    for (auto& t : ts) t.join();
}

}  // namespace

TEST(Fatal, FirstFailureWinsAcrossThreads) {
    // Repeated: a race shows only now and then.
    for (int rep = 0; rep < 10; rep++) {
        EXPECT_EXIT(threads_fail_at_once(0), testing::ExitedWithCode(3), "^thread [0-7] failed\n$");
        EXPECT_EXIT(threads_fail_at_once(1), testing::ExitedWithCode(1), "^thread [0-7] failed\n$");
        EXPECT_EXIT(threads_fail_at_once(2), testing::ExitedWithCode(1), "^thread failed: No such file or directory\n$");
    }
}
