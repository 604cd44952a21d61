// Start-up of the engine program as a subprocess: banner, load report,
// warnings, exit statuses, usage history and the order of run-mode dispatch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "support/gen_fixture.h"
#include "support/proc.h"

namespace {

// Mode and feature variables a test environment might carry into the child.
const std::vector<std::string> CLEAN = {"SCORE", "SERVE", "SERVE_BATCH", "PROMPT", "STATS", "MTP", "DSA", "DRAFT",
                                        "DSA_TOPK", "PIN", "AUTOPIN", "RAM_GB", "CTX", "KV_SLOTS", "REF"};

// The bare names of CLEAN go in first and the caller's entries after them, so a variable that a
// case sets, such as SCORE=..., follows its bare name in the list handed to run_proc. Keep that
// order when adding variables.
proc_result run_orv(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& input = "") {
    std::vector<std::string> argv = {ORV_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = CLEAN;
    e.insert(e.end(), env.begin(), env.end());
    return run_proc(argv, e, input);
}

// A scoring file whose one line is no request: scoring answers "0 0 0"
// without a forward, which makes it the cheapest complete run.
std::string noop_score_file() {
    // The file is written on the first call and its path kept for the life of the test process; an
    // empty path marks that it has not been made yet. Later calls share the same file, so no test
    // may change it.
    static std::string path;
    if (path.empty()) {
        path = make_temp_dir("score") + "/req.txt";
        write_file(path, "0 0\n");
    }
    return path;
}

// Without a newline, find returns npos and substr then takes the whole string, so a single
// unterminated line comes back complete.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The prefix is compared at offset 0 and just after each newline, so the same words in the middle
// of a line do not count. A final newline puts the offset at the end of the text, which ends the
// loop; empty text gives false.
bool has_line_starting(const std::string& text, const std::string& prefix) {
    size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, prefix.size(), prefix) == 0) return true;
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return false;
}

// Returns the matching line without its newline, or an empty string when there is none. If the
// text itself begins with the prefix, that first line wins; otherwise it is the last matching
// line, since the search runs backwards.
std::string line_starting(const std::string& text, const std::string& prefix) {
    size_t at = text.rfind("\n" + prefix);
    // The hit is on the newline before the line, hence the step of one. In "a\nloaded in 1.00s"
    // the newline is at 1 and the line starts at 2. The npos case is kept apart because adding 1
    // to it would wrap to 0 and look like a match.
    at = text.compare(0, prefix.size(), prefix) == 0 ? 0 : at == std::string::npos ? at : at + 1;
    if (at == std::string::npos) return "";
    // On a last line with no newline, the length becomes npos minus the offset, which substr cuts
    // to what is left of the text.
    return text.substr(at, text.find('\n', at) - at);
}

// "loaded in <seconds with two decimals>s" followed by rest.
bool is_load_line(const std::string& line, const std::string& rest) {
    const std::string head = "loaded in ";
    if (line.compare(0, head.size(), head) != 0) return false;
    // For "loaded in 12.34s | x" the scan starts at 10 and stops at 12 on the point; 13 and 14
    // hold the decimals, 15 the s, and the rest is compared from 16.
    size_t i = head.size(), digits = 0;
    while (i < line.size() && isdigit((unsigned char)line[i])) i++, digits++;
    // The length test must come before line[i]: it guarantees that indexes up to i + 3 exist, for
    // the point here and for the decimals and the s below. It also keeps the final substr within
    // range.
    if (digits == 0 || i + 3 >= line.size() || line[i] != '.') return false;
    // The casts are needed because isdigit is undefined for negative char values other than EOF.
    if (!isdigit((unsigned char)line[i + 1]) || !isdigit((unsigned char)line[i + 2]) || line[i + 3] != 's') return false;
    return line.substr(i + 4) == rest;
}

// The expected kernel name follows the variant this test was built as; any variant other than
// tests256 expects avx512-vnni.
const char* idot_name() { return std::string(ORV_TEST_VARIANT) == "tests256" ? "avx2" : "avx512-vnni"; }

// Gives the reference size by loading the same directory inside the test process, then formatting
// it as the report does: 1572864 bytes become "1.50". A null mtp loads with the variable unset.
// MTP is unset on return, whatever it was before.
std::string resident_mb(const std::string& dir, const char* mtp) {
    if (mtp)
        setenv("MTP", mtp, 1);
    else
        unsetenv("MTP");
    // Keeps what the in-process load prints on standard error out of the test's own output; the
    // captured text is dropped.
    testing::internal::CaptureStderr();
    model* m = (model*)calloc(1, sizeof(model));
    // 64, 8 and 8 are the values the banner test expects from a run without arguments, which is
    // how the load report test starts the child. If those defaults change, change these too, or
    // the two sizes may differ.
    model_init(m, dir.c_str(), 64, 8, 8);
    testing::internal::GetCapturedStderr();
    unsetenv("MTP");
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f", (double)m->resident_bytes / 1048576.0);
    return buf;
}

TEST(Startup, BannerShowsThePositionalValuesAndTheKernelForm) {
    struct tcase {
        std::vector<std::string> args;
        int slots, expert_bits, dense_bits;
    };
    // A lone width sets both kinds: "32 4" expects experts and dense at 4 bits, while "32 4 8"
    // sets dense apart.
    static const tcase cases[] = {
        {{}, 64, 8, 8}, {{"32"}, 32, 8, 8}, {{"32", "4"}, 32, 4, 4}, {{"32", "4", "8"}, 32, 4, 8}};
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    for (const tcase& c : cases) {
        proc_result r = run_orv(c.args, {"SNAP=" + dir, "SCORE=" + noop_score_file()});
        char want[256];
        snprintf(want, sizeof want,
                 "== ORV tesk engine (orv_moe_dsa), cache=%d experts/layer | experts@%d-bit dense@%d-bit | idot: %s ==",
                 c.slots, c.expert_bits, c.dense_bits, idot_name());
        EXPECT_EQ(first_line(r.out), want) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(Startup, LoadReportLines) {
    struct tcase {
        const char* name;
        const char* gen;
        std::vector<std::string> env;
        const char* mtp;  // MTP value for the in-process size reference
        bool active;
        int draft;
    };
    // ACTIVE and the draft count vary separately. Unset, DRAFT gives 3 with a usable MTP layer and
    // 0 without; when set, its number is reported either way, so "--no-mtp" with DRAFT=2 expects
    // "absent (draft=2)".
    static const tcase cases[] = {
        {"MTP layer, automatic drafts", "tiny", {}, nullptr, true, 3},
        {"no MTP layer", "tiny --no-mtp", {}, nullptr, false, 0},
        {"MTP switched off", "tiny", {"MTP=0"}, "0", false, 0},
        {"drafts set", "tiny", {"DRAFT=5"}, nullptr, true, 5},
        {"drafts off", "tiny", {"DRAFT=0"}, nullptr, true, 0},
        {"drafts set without MTP", "tiny --no-mtp", {"DRAFT=2"}, nullptr, false, 2},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = gen_model(c.gen);
        ASSERT_FALSE(dir.empty());
        std::vector<std::string> env = {"SNAP=" + dir, "SCORE=" + noop_score_file()};
        env.insert(env.end(), c.env.begin(), c.env.end());
        proc_result r = run_orv({}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        // The size is compared as text, so both loads must round to the same two decimals. Only
        // the load time is left free, since it differs from run to run.
        std::string rest = " | resident dense: " + resident_mb(dir, c.mtp) + " MB | layers=3 experts=8 | MTP " +
                           (c.active ? "ACTIVE" : "absent") + " (draft=" + std::to_string(c.draft) + ")";
        EXPECT_TRUE(is_load_line(line_starting(r.out, "loaded in "), rest)) << r.out;
        std::string err_line = std::string("[MTP] ") + (c.active ? "active: native speculative decoding" : "absent") +
                               " (draft=" + std::to_string(c.draft) + ")\n";
        EXPECT_NE(r.err.find(err_line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("WARNING: the model is on"), std::string::npos);
    }
}

TEST(Startup, WarnsAboutModelsUnderMnt) {
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    // The process id keeps test processes running at the same time from claiming the same link
    // name.
    std::string link = "/mnt/orv-startup-" + std::to_string(getpid());
    // The symlink is tried only if /mnt is writable. A failure of either, including a name already
    // taken, skips the test before anything has to be removed.
    if (access("/mnt", W_OK) != 0 || symlink(dir.c_str(), link.c_str()) != 0)
        GTEST_SKIP() << "cannot create " << link << " (no write access to /mnt)";
    proc_result r = run_orv({}, {"SNAP=" + link, "SCORE=" + noop_score_file()});
    // The link goes before the checks, so it is removed even when they fail. Unlinking it leaves
    // the model directory it points to in place.
    unlink(link.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = "WARNING: the model is on " + link +
                       " (slow 9p/Windows filesystem; fadvise is ineffective).\n"
                       "         Keep it on ext4 (for example, /home/...) for memory efficiency and speed.\n";
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

TEST(Startup, ExitStatuses) {
    struct tcase {
        const char* name;
        std::vector<std::string> env;  // SNAP is added unless the case sets or removes it
        int status;
        std::string err;  // expected on standard error
    };
    std::string dir = gen_model("tiny");
    std::string broken = gen_model("tiny --break missing=model.layers.1.mlp.gate.weight");
    ASSERT_FALSE(dir.empty());
    ASSERT_FALSE(broken.empty());
    // The parent directory is fresh and empty, so this path cannot exist. It serves both as a
    // missing model directory and as an unreadable scoring file.
    std::string nowhere = make_temp_dir("empty") + "/none";
    // Status 1 stands for input that is missing or cannot be read, 2 for a setting out of range.
    // KV_SLOTS=17 is the first value above the limit.
    const std::vector<tcase> cases = {
        {"scoring", {"SNAP=" + dir, "SCORE=" + noop_score_file()}, 0, ""},
        {"SNAP unset", {"SNAP"}, 1, "SNAP=<dir>\n"},
        {"no such directory", {"SNAP=" + nowhere, "SCORE=" + noop_score_file()}, 1, "config.json"},
        {"missing tensor", {"SNAP=" + broken, "SCORE=" + noop_score_file()}, 1, "missing model.layers.1.mlp.gate.weight\n"},
        {"unreadable scoring file", {"SNAP=" + dir, "SCORE=" + nowhere}, 1, nowhere},
        {"KV_SLOTS out of range", {"SNAP=" + dir, "SERVE=1", "KV_SLOTS=17"}, 2, "KV_SLOTS must be between 1 and 16\n"},
    };
    for (const tcase& c : cases) {
        proc_result r = run_orv({}, c.env);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        // An empty expected text is found at position 0 of any string, so the scoring case checks
        // the status alone.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    }
}

// Scoring comes first, then serving, then plain generation. A scoring run is
// recognised by its "0 0 0" answer; plain generation by its "prompt: " line
// and the prompt text it echoes, which no other mode prints (the last case
// shows that the check sees a generation that runs).
TEST(Startup, DispatchOrder) {
    enum ran { SCORED, SERVED, GENERATED };
    struct tcase {
        const char* name;
        std::vector<std::string> env;
        ran mode;
    };
    std::string dir = gen_model("tiny --seed 41");
    ASSERT_FALSE(dir.empty());
    std::string score = "SCORE=" + noop_score_file();
    const std::string probe = "dispatch probe text";
    const std::string prompt = "PROMPT=" + probe;
    const std::vector<tcase> cases = {
        {"SCORE and PROMPT", {score, prompt}, SCORED},
        {"SCORE, SERVE and PROMPT", {score, "SERVE=1", prompt}, SCORED},
        {"SERVE and PROMPT", {"SERVE=1", prompt}, SERVED},
        {"SERVE_BATCH, SERVE and PROMPT", {"SERVE=1", "SERVE_BATCH=1", prompt}, SERVED},
        {"PROMPT alone", {prompt}, GENERATED},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"SNAP=" + dir, "NGEN=2"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        proc_result r = run_orv({}, env);
        // No exit status is asked of the serving cases; they are judged by their output below.
        if (c.mode != SERVED) {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // Each mark must appear in its own mode and be absent in the others. SERVED has no mark of
        // its own here: it passes when all three are missing.
        EXPECT_EQ(has_line_starting(r.out, "0 0 0"), c.mode == SCORED) << r.out;
        EXPECT_EQ(has_line_starting(r.out, "prompt: "), c.mode == GENERATED) << r.out;
        EXPECT_EQ(r.out.find(probe) != std::string::npos, c.mode == GENERATED) << r.out;
    }
}

// The usage history of the model directory is merged at start-up, and the
// STATS dump at the end of scoring and of serving carries it.
TEST(Startup, MergesTheUsageHistoryAndDumpsStats) {
    std::string dir = gen_model("tiny --seed 11");
    ASSERT_FALSE(dir.empty());
    // Each line holds layer, expert and count. The two counts add up to the 86 selections expected
    // below, 77 + 9, over 2 distinct experts.
    ASSERT_TRUE(write_file(dir + "/.tesk_usage", "1 3 77\n2 5 9\n"));
    std::string out = make_temp_dir("stats");
    struct tcase {
        const char* name;
        std::string mode;
    };
    const std::vector<tcase> cases = {{"scoring", "SCORE=" + noop_score_file()}, {"serving", "SERVE=1"}};
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case dumps to its own file, so the serving run cannot pass on what the scoring run
        // left behind.
        std::string stats = out + "/" + c.name + ".txt";
        proc_result r = run_orv({}, {"SNAP=" + dir, c.mode, "STATS=" + stats});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("[STATS] 86 selections across 2 distinct experts -> " + stats + "\n"), std::string::npos)
            << r.err;
        // The dump must equal the history exactly: neither run may add selections of its own. As
        // both cases share the model directory, the second would also fail if the first had
        // counted the history into its file twice.
        EXPECT_EQ(read_file(stats), "1 3 77\n2 5 9\n");
    }
}

// Values of the command line that the model could only refuse later (a width
// at the first expert miss, mid-generation; a slot count once its arrays fail
// to allocate) are refused before anything loads, like invalid settings.
TEST(Startup, RefusesUnusableCommandLineValues) {
    struct tcase {
        std::vector<std::string> args;
        std::string err;  // the whole standard error
    };
    const std::string widths = " is not supported (2 to 8, or 16 and above for floats)\n";
    const std::string slots = " must be 0 to 4096 (no layer has more experts)\n";
    // In the case "64 1" the single width would serve for both kinds, yet the message names the
    // expert width, argument 2.
    const std::vector<tcase> cases = {
        {{"64", "12", "8"}, "settings_startup: expert bit width 12 (argument 2)" + widths},
        {{"64", "1"}, "settings_startup: expert bit width 1 (argument 2)" + widths},
        {{"64", "8", "9"}, "settings_startup: dense bit width 9 (argument 3)" + widths},
        {{"64", "8", "-16"}, "settings_startup: dense bit width -16 (argument 3)" + widths},
        {{"100000000"}, "settings_startup: cache slots per layer=100000000 (argument 1)" + slots},
        {{"4097"}, "settings_startup: cache slots per layer=4097 (argument 1)" + slots},
        {{"-1"}, "settings_startup: cache slots per layer=-1 (argument 1)" + slots},
    };
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        proc_result r = run_orv(c.args, {"SNAP=" + dir, "SCORE=" + noop_score_file()});
        EXPECT_EQ(r.status, 2);
        // Compared whole, not searched: a second message or any load warning would fail the case.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");  // not even the banner
    }
    // The edges of what is accepted.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"0", "2", "16"}, {"4096", "8", "32"}}) {
        // 0 and 4096 are the ends of the slot range, 2 and 8 those of the integer widths, and 16
        // is the lowest float width.
        proc_result r = run_orv(args, {"SNAP=" + dir, "SCORE=" + noop_score_file()});
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
}

// A nonzero SERVE_BATCH selects the multiplexed protocol, which answers a
// CANCEL line; 0 selects the interactive one, which takes it for a chat turn.
TEST(Startup, ServeBatchSelectsTheMultiplexedProtocol) {
    std::string dir = gen_model("tiny");
    struct tcase {
        const char* batch;
        bool multiplexed;
    };
    // The value -2 shows that the test is for nonzero, not for positive.
    for (const tcase& c : {tcase{"SERVE_BATCH=1", true}, tcase{"SERVE_BATCH=-2", true}, tcase{"SERVE_BATCH=0", false}}) {
        SCOPED_TRACE(c.batch);
        proc_result r = run_orv({}, {"SNAP=" + dir, "SERVE=1", c.batch, "KVSAVE=0", "NGEN=2"}, "CANCEL 7\n");
        EXPECT_EQ(r.status, 0) << r.err;
        // No request with id 7 was ever sent, so the multiplexed protocol answers NOT_FOUND. The
        // interactive case must not print that line.
        EXPECT_EQ(has_line_starting(r.out, "ERROR 7 NOT_FOUND"), c.multiplexed) << r.out;
    }
}

}  // namespace
