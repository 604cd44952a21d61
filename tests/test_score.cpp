// Scoring mode: log-likelihoods against the float64 reference, greedy match
// on the counting model, and malformed request files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/modes.h"
#include "runtime/model.h"
#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/ref_model.h"

namespace {

// Runs the scorer inside the test process and returns just its captured standard output, one
// result per request line. This avoids the load report parsing that the subprocess tests below
// need.
std::string score_in_process(const std::string& dir, const std::string& requests) {
    std::string path = make_temp_dir("score") + "/req.txt";
    write_file(path, requests);
    // Being static, the struct still holds the previous call's contents, so it is zeroed before
    // each model_init.
    static model m;
    memset(&m, 0, sizeof m);
    model_init(&m, dir.c_str(), 64, 16, 16);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run_score(&m, path.c_str());
    // Fetching the text also ends the capture. It is dropped here, but without this call the next
    // CaptureStderr would abort, since gtest allows one stderr capturer at a time.
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}

// Sum of log p(t_{i+1} | t_0..t_i) over the continuation, in float64.
double ref_loglik(const std::string& dir, const std::vector<int32_t>& toks, int n_ctx) {
    auto lg = ref_logits(dir, toks);
    double lp = 0;
    // Row pos predicts token pos + 1, so scoring starts at the last context token and the final
    // row goes unused. With n_ctx 3 and 6 tokens, rows 2, 3 and 4 score tokens 3, 4 and 5. n_ctx
    // must be at least 1: 0 would wrap to the largest size_t and index outside lg.
    for (size_t pos = (size_t)n_ctx - 1; pos + 1 < toks.size(); pos++) {
        const std::vector<double>& row = lg[pos];
        double mx = row[0];
        for (double v : row) mx = v > mx ? v : mx;
        double z = 0;
        // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow and z
        // is at least 1. The log-softmax is then row - mx - log(z).
        for (double v : row) z += exp(v - mx);
        lp += row[(size_t)toks[pos + 1]] - mx - log(z);
    }
    return lp;
}

// Blank lines inside the text stay as empty entries, while a trailing newline adds none, so the
// size equals the number of result lines.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(Score, LogLikelihoodsMatchReference) {
    std::string dir = gen_model("tiny --no-indexer --no-mtp");
    struct req {
        int n_ctx;
        std::vector<int32_t> toks;
    } reqs[] = {
        {1, {5, 17}},
        {3, {100, 200, 300, 7, 9, 11}},
        {6, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51}},
        {2, {511, 0, 3}},
    };
    std::string file;
    for (auto& r : reqs) {
        // A request line is the context length, the continuation length, then all ids. The second
        // entry becomes "3 3 100 200 300 7 9 11".
        file += std::to_string(r.n_ctx) + " " + std::to_string(r.toks.size() - r.n_ctx);
        for (int32_t t : r.toks) file += " " + std::to_string(t);
        file += "\n";
    }
    auto out = lines_of(score_in_process(dir, file));
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        double lp;
        int n_cont, greedy;
        // An assertion rather than an expectation, because after a partial parse the variables
        // compared below would be uninitialised.
        ASSERT_EQ(sscanf(out[i].c_str(), "%lf %d %d", &lp, &n_cont, &greedy), 3) << out[i];
        // The tolerance grows with the sum: a reference of -20 allows 0.021, and one near 0 still
        // allows 0.001.
        double want = ref_loglik(dir, reqs[i].toks, reqs[i].n_ctx);
        // Float32 engine against float64 reference at 16-bit weights.
        EXPECT_NEAR(lp, want, 1e-3 * (1 + fabs(want))) << "request " << i;
        EXPECT_EQ(n_cont, (int)reqs[i].toks.size() - reqs[i].n_ctx);
    }
}

TEST(Score, GreedyMatchOnCountingModel) {
    std::string dir = gen_model("counting --no-indexer --no-mtp");
    // The model predicts last id + 1. In the first request 11, 12 and 13 predict 12, 13 and 14, so
    // all three match. In the second, 12 predicts 13 rather than 99.
    std::string file =
        "2 3 10 11 12 13 14\n"   // the chain: greedy
        "2 3 10 11 12 99 14\n"   // one wrong token
        "3 0 1 2 3\n"            // no continuation
        "\n"                     // not a request
        "0 2 1 2\n";             // n_ctx 0
    auto out = lines_of(score_in_process(dir, file));
    // Even the blank line gets an answer, which keeps output lines aligned with input lines.
    ASSERT_EQ(out.size(), 5u);
    // Just the count and the greedy flag are compared as text; the log-likelihood before them is a
    // computed float.
    EXPECT_EQ(out[0].substr(out[0].size() - 4), " 3 1");
    EXPECT_EQ(out[1].substr(out[1].size() - 4), " 3 0");
    // An empty continuation is a valid request: its sum is 0 and greedy holds with nothing to
    // contradict it. The flag 1 tells it apart from the refusal "0 0 0".
    EXPECT_EQ(out[2], "0.000000 0 1");
    EXPECT_EQ(out[3], "0 0 0");
    EXPECT_EQ(out[4], "0 0 0");
    // atof stops at the first space, so it reads the log-likelihood alone.
    double lp0 = atof(out[0].c_str());
    EXPECT_LE(lp0, 0.0);
    EXPECT_GT(lp0, atof(out[1].c_str()));
}

TEST(Score, MalformedFiles) {
    std::string dir = gen_model("tiny --no-indexer --no-mtp");
    std::string tmp = make_temp_dir("score");
    // The counts claim just ids 5 and 7; the other 1999999 ids are surplus on a line of about 4
    // MB.
    std::string huge = "1 1 5";  // a single line of two million ids
    for (int i = 0; i < 2000000; i++) huge += " 7";
    struct {
        const char* name;
        std::string content;  // null-like marker "<missing>" means no file
        int status;
        std::string out;      // expected standard output
        const char* err;      // expected substring of standard error
    } cases[] = {
        {"empty", "", 0, "", ""},
        {"non-numeric", "abc def\nx\n", 0, "0 0 0\n0 0 0\n", ""},
        {"out-of-range id", "1 1 5 519\n1 1 -3 4\n", 0, "0 0 0\n0 0 0\n", "outside the vocabulary"},
        {"total overflows", "2147483647 2147483647 1 2\n", 0, "0 0 0\n", "refused"},
        {"ids beyond the line", "1 1 5 5 5 5 5 5 5\n", 0, "", ""},
        {"huge line", huge + "\n", 0, "", ""},
        {"missing file", "<missing>", 1, "", "No such file"},
    };
    for (auto& c : cases) {
        std::string path = tmp + "/" + std::string(c.name) + ".txt";
        if (c.content != "<missing>") write_file(path, c.content);
        proc_result r = run_proc({ORV_BIN}, {"SNAP=" + dir, "SCORE=" + path});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Standard output starts with the load report, so results begin after the line holding
        // this marker. If the marker is not printed, the whole output is compared.
        size_t body = r.out.find("MTP absent");
        std::string results = body == std::string::npos ? r.out : r.out.substr(r.out.find('\n', body) + 1);
        // These two rows are scored for real, so their digits depend on the model and just the
        // number of result lines is checked.
        if (std::string(c.name) == "ids beyond the line" || std::string(c.name) == "huge line")
            EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 1) << c.name << results;
        else
            EXPECT_EQ(results, c.out) << c.name;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    }
}

namespace {

// Result lines of a scoring run: standard output after the load report.
std::string score_results(const proc_result& r) {
    // If no newline follows the marker, npos + 1 wraps to 0 and the whole output is returned.
    size_t body = r.out.find("MTP absent");
    return body == std::string::npos ? r.out : r.out.substr(r.out.find('\n', body) + 1);
}

}  // namespace

// A line that is no request is answered "0 0 0" with one line saying why, and
// never takes the run down or changes the answers to the lines around it.
TEST(Score, LinesThatAreNoRequests) {
    std::string dir = gen_model("tiny --no-indexer --no-mtp");
    std::string tmp = make_temp_dir("score");
    const std::string good = "1 1 5 6\n";
    // Two values are chosen to look valid if cut to 32 bits: 4294967301 would become id 5, and
    // 4294967297 would become count 1. Positions in the messages count ids from 0, after the two
    // counts.
    struct {
        const char* name;
        const char* line;
        const char* err;  // expected substring of standard error
    } cases[] = {
        {"counts far beyond the ids", "2000000000 0", "0 token ids where its counts state 2000000000"},
        {"ids missing at the end", "2 2 5 6 7", "3 token ids where its counts state 4"},
        {"an id beyond 32 bits", "1 1 5 4294967301", "token id 4294967301 at 1 is outside the vocabulary"},
        {"an id beyond 64 bits", "1 1 99999999999999999999999 5",
         "token id 99999999999999999999999 at 0 is outside the vocabulary"},
        {"a negative continuation", "3 -1 5 6 7", "a negative continuation length -1"},
        {"a count beyond 32 bits", "4294967297 1 5 6", "a count beyond 32 bits"},
    };
    std::string ref_path = tmp + "/good.txt";
    write_file(ref_path, good);
    proc_result ref = run_proc({ORV_BIN}, {"SNAP=" + dir, "SCORE=" + ref_path});
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string answer = score_results(ref);
    // The answer must be exactly one line ending in a newline, because the expected outputs below
    // are built by joining it with others.
    ASSERT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1) << answer;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp + "/" + std::string(c.name) + ".txt";
        write_file(path, good + c.line + "\n" + good);
        proc_result r = run_proc({ORV_BIN}, {"SNAP=" + dir, "SCORE=" + path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(score_results(r), answer + "0 0 0\n" + answer);
        EXPECT_NE(r.err.find("[score] line 2: " + std::string(c.err)), std::string::npos) << r.err;
    }
}

// Both passes need the requests twice: a pipe is read once into memory, and
// a path that opens but cannot be read is its system error with status 1.
TEST(Score, InputThatCannotBeReadTwice) {
    std::string dir = gen_model("tiny --no-indexer --no-mtp");
    std::string tmp = make_temp_dir("score");
    const std::string requests = "1 1 5 6\n2 3 10 11 12 13 14\n\n";
    write_file(tmp + "/req.txt", requests);
    proc_result file = run_proc({ORV_BIN}, {"SNAP=" + dir, "SCORE=" + tmp + "/req.txt"});
    ASSERT_EQ(file.status, 0) << file.err;
    // Three results, one of them for the blank line, plus two lines of load report. A change to
    // the length of that report breaks this count.
    ASSERT_EQ(std::count(file.out.begin(), file.out.end(), '\n'), 2 + 3) << file.out;

    proc_result piped = run_proc({ORV_BIN}, {"SNAP=" + dir, "SCORE=/dev/stdin"}, requests);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(score_results(piped), score_results(file));

    proc_result empty = run_proc({ORV_BIN}, {"SNAP=" + dir, "SCORE=/dev/stdin"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(score_results(empty), "");

    // On Linux a directory can be opened for reading, but the read itself fails, so this reaches
    // the error path after a successful open.
    proc_result folder = run_proc({ORV_BIN}, {"SNAP=" + dir, "SCORE=" + tmp});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(score_results(folder), "");
    EXPECT_NE(folder.err.find(tmp + ": Is a directory\n"), std::string::npos) << folder.err;
}
