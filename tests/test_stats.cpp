// Usage history: merge rules, dump format, atomic replacement under failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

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

// A temporary file that cannot be created: the system error for it, and no
// "[STATS]" line; a quiet dump says nothing at all.
TEST(Usage, MissingDirectoryReportsAndPrintsNoStats) {
    usage_model u(false);
    u.m.sel_count[2][1] = 1;
    std::string path = make_temp_dir("usage") + "/no/such/dir/u";
    testing::internal::CaptureStderr();
    stats_dump_q(&u.m, path.c_str(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path + ".tmp"), std::string::npos) << err;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    EXPECT_EQ(err.find("[STATS]"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    stats_dump_q(&u.m, path.c_str(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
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

// Whatever a run cannot use goes back into the file unchanged, after the
// counts: another run (with the MTP layer, say) may still use it.
TEST(Usage, RewriteKeepsTheLinesItCannotUse) {
    struct {
        const char* name;
        const char* file;
        bool mtp;
        int64_t merged;
        const char* dump;  // after one more selection of expert 0 of layer 2
        int kept;
    } cases[] = {
        {"all usable", "2 1 5\n2 3 7\n", false, 12, "2 0 1\n2 1 5\n2 3 7\n", 0},
        {"MTP layer switched off", "2 1 5\n3 4 2\n", false, 5, "2 0 1\n2 1 5\n3 4 2\n", 1},
        {"MTP layer present", "2 1 5\n3 4 2\n", true, 7, "2 0 1\n2 1 5\n3 4 2\n", 0},
        {"damaged line and all after it", "2 1 5\n2 1 x\n2 2 100\n\n2 3 7\n", false, 5,
         "2 0 1\n2 1 5\n2 1 x\n2 2 100\n2 3 7\n", 3},
        {"experts and layers of another checkpoint", "2 9 4\n0 1 9\n7 0 1\n2 1 5\n", false, 5,
         "2 0 1\n2 1 5\n2 9 4\n0 1 9\n7 0 1\n", 3},
        {"extra field, carriage return, no final newline", "2 1 5\r\n2 1 5 6\n2 3 7", false, 5,
         "2 0 1\n2 1 5\n2 1 5 6\n2 3 7\n", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make_temp_dir("usage") + "/.tesk_usage";
        write_file(path, c.file);
        usage_model u(c.mtp);
        testing::internal::CaptureStderr();
        EXPECT_EQ(usage_merge(&u.m, path.c_str()), c.merged);
        u.m.sel_count[2][0]++;
        stats_dump_q(&u.m, path.c_str(), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(path), c.dump);
        std::string said = "[USAGE] " + std::to_string(c.kept) +
                           " history lines this run could not use are kept unparsed in " + path + "\n";
        if (c.kept) {
            EXPECT_NE(err.find(said), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("unparsed"), std::string::npos) << err;
        }
        // A second run with the same model reads back what the first wrote:
        // the counts once, the kept lines still kept.
        usage_model again(c.mtp);
        testing::internal::CaptureStderr();
        EXPECT_EQ(usage_merge(&again.m, path.c_str()), c.merged + 1);
        stats_dump_q(&again.m, path.c_str(), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(path), c.dump);
    }
}

TEST(Usage, RewriteKeepsTheFileMode) {
    usage_model u(false);
    u.m.sel_count[2][1] = 3;
    for (mode_t mode : {0600, 0640, 0664, 0444}) {
        SCOPED_TRACE(mode);
        std::string path = make_temp_dir("usage") + "/.tesk_usage";
        write_file(path, "2 1 5\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        stats_dump_q(&u.m, path.c_str(), 1);
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, mode);
        EXPECT_EQ(read_file(path), "2 1 3\n");
    }
    // A new file: the mode of a plain create under the process's umask.
    for (mode_t mask : {022, 077}) {
        SCOPED_TRACE(mask);
        std::string path = make_temp_dir("usage") + "/.tesk_usage";
        mode_t old = umask(mask);
        stats_dump_q(&u.m, path.c_str(), 1);
        umask(old);
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0666 & ~mask);
    }
}
