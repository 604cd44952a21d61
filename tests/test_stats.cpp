// Usage history: merge rules, dump format, atomic replacement under failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "frontend/stats.h"
#include "runtime/common.h"
#include "runtime/model.h"
#include "support/proc.h"

namespace {

// Three layers, the last one MoE and the MTP index optional.
struct usage_model {
    model m;
    explicit usage_model(bool mtp) {
        memset(&m, 0, sizeof m);
        m.num_hidden_layers = 3;
        m.n_routed_experts = 8;
        m.sel_count = (uint32_t**)xcalloc(4, sizeof(uint32_t*));
        m.sel_count[2] = (uint32_t*)xcalloc(8, sizeof(uint32_t));
        if (mtp) m.sel_count[3] = (uint32_t*)xcalloc(8, sizeof(uint32_t));
    }
};

void dump_with_size_limit(const std::string& path) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = 16;
    setrlimit(RLIMIT_FSIZE, &rl);
    usage_model u(false);
    for (int e = 0; e < 8; e++) u.m.sel_count[2][e] = 1000000 + e;
    stats_dump_q(&u.m, path.c_str(), 1);
    _exit(0);  // no exit handlers: they would remove the test's temporary root
}

}  // namespace

TEST(Usage, MergeRules) {
    std::string dir = make_temp_dir("usage");
    std::string path = dir + "/.tesk_usage";
    // layer 0 has no count array; layer 3 is the MTP layer; expert 8 is out of range.
    write_file(path, "2 1 5\n0 1 9\n3 4 2\n2 8 1\n-1 0 3\n2 7 4294967295\n2 1 x\n2 2 100\n");
    usage_model with(true), without(false);
    EXPECT_EQ(usage_merge(&with.m, path.c_str()), 5 + 2 + 4294967295LL);
    EXPECT_EQ(with.m.sel_count[2][1], 5u);
    EXPECT_EQ(with.m.sel_count[3][4], 2u);
    EXPECT_EQ(with.m.sel_count[2][2], 0u);  // after the malformed triple
    EXPECT_EQ(usage_merge(&without.m, path.c_str()), 5 + 4294967295LL);
    EXPECT_EQ(usage_merge(&without.m, (dir + "/absent").c_str()), 0);
}

TEST(Usage, DumpFormatWrapAndEmpty) {
    std::string dir = make_temp_dir("usage");
    std::string path = dir + "/u";
    usage_model u(true);
    u.m.sel_count[2][7] = 4294967295u;
    u.m.sel_count[2][7] += 1;  // one more selection wraps to 0: the pair disappears
    u.m.sel_count[3][0] = 3;
    u.m.sel_count[2][5] = 1;
    testing::internal::CaptureStderr();
    stats_dump_q(&u.m, path.c_str(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(path), "2 5 1\n3 0 3\n");
    EXPECT_EQ(err, "[STATS] 4 selections across 2 distinct experts -> " + path + "\n");

    usage_model empty(false);
    testing::internal::CaptureStderr();
    stats_dump_q(&empty.m, path.c_str(), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(err, "[STATS] 0 selections across 0 distinct experts -> " + path + "\n");
}

TEST(Usage, MissingDirectoryReportsAndPrintsNoStats) {
    usage_model u(false);
    u.m.sel_count[2][1] = 1;
    std::string path = make_temp_dir("usage") + "/no/such/dir/u";
    testing::internal::CaptureStderr();
    stats_dump_q(&u.m, path.c_str(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(".tmp"), std::string::npos) << err;
    EXPECT_EQ(err.find("[STATS]"), std::string::npos) << err;
}

TEST(Usage, FailedWriteKeepsThePreviousHistory) {
    // A write that fails half way (file size limit) must leave the old history
    // byte for byte and no temporary file behind. (The limit also cuts the
    // child's standard error, so its line is not checked here.)
    std::string dir = make_temp_dir("usage");
    std::string path = dir + "/.tesk_usage";
    std::string old = "2 1 5\n2 3 7\n";
    write_file(path, old);
    EXPECT_EXIT(dump_with_size_limit(path), testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(path), old);
    std::string listing = run_proc({"/bin/ls", "-A", dir}).out;
    EXPECT_EQ(listing, ".tesk_usage\n");
}
