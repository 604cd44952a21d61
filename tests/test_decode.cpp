// Decode loop against a scripted model: budgets, stops, history drafts,
// acceptance and rejection, the capacity clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "frontend/decode.h"
#include "frontend/sample.h"
#include "frontend/settings.h"
#include "runtime/common.h"
#include "runtime/model.h"

namespace {

const int V = 16, HID = 4;

// Scripted next-token rule; every verification row predicts next(token of that row).
std::function<int32_t(int32_t)> g_next;
// Optional: the whole logit row that follows a token (sampled tests).
std::function<void(int32_t, float*)> g_row;
std::vector<int> g_rows_seen;  // rows of every verifying forward

float* scripted_forward(model* m, const int32_t* toks, int32_t n, int32_t) {
    g_rows_seen.push_back(n);
    float* out = falloc((int64_t)n * V);
    for (int32_t r = 0; r < n; r++) {
        for (int v = 0; v < V; v++) out[r * V + v] = 0;
        if (g_row)
            g_row(toks[r], out + r * V);
        else
            out[r * V + g_next(toks[r])] = 5;
        for (int h = 0; h < HID; h++) m->hid_rows[r * HID + h] = (float)toks[r];
    }
    return out;
}

struct DecodeLoop : ::testing::Test {
    model m;
    int saved_draft;
    float saved_temp;
    void SetUp() override {
        memset(&m, 0, sizeof m);
        m.vocab_size = V;
        m.hidden_size = HID;
        m.kv_cap = 1000;
        m.hid_rows = falloc_zero(64 * HID);
        m.mtp_h = falloc_zero(HID);
        saved_draft = g_draft;
        saved_temp = g_temp;
        g_temp = 0;
        g_verify_forward = scripted_forward;
        g_rows_seen.clear();
        g_nstop = 0;
        g_row = nullptr;
    }
    void TearDown() override {
        g_draft = saved_draft;
        g_temp = saved_temp;
        free(m.hid_rows);
        free(m.mtp_h);
    }
    // Runs the loop from a history; returns the emitted tokens.
    std::vector<int32_t> run(std::vector<int32_t> hist, int ngen, int32_t stop_extra, int32_t* pos_out) {
        int32_t pos = (int32_t)hist.size();
        std::vector<int32_t> tok(hist);
        tok.resize(pos + ngen + 70);
        tok_vec store = {(int32_t*)xmalloc(sizeof(int32_t) * (size_t)(ngen + 1)), 0};
        emit_ctx ec = {nullptr, &m, 0, 0, 1, &store};
        float* logits = falloc(V);
        for (int v = 0; v < V; v++) logits[v] = 0;
        if (g_row)
            g_row(hist.back(), logits);
        else
            logits[g_next(hist.back())] = 5;
        int32_t n = spec_decode(&m, tok.data(), pos, ngen, stop_extra, logits, &ec, pos_out);
        std::vector<int32_t> out(store.items, store.items + store.count);
        EXPECT_EQ(n, store.count);
        free(store.items);
        return out;
    }
};

}  // namespace

TEST_F(DecodeLoop, BudgetWithoutDrafts) {
    g_draft = 0;
    g_next = [](int32_t t) { return (t + 1) % V; };
    int32_t pos_out = -1;
    auto out = run({1, 2}, 5, -1, &pos_out);
    EXPECT_EQ(out, (std::vector<int32_t>{3, 4, 5, 6, 7}));
    // The last pick reaches the budget before its forward: 4 one-row forwards,
    // and its position has no KV.
    EXPECT_EQ(g_rows_seen, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(pos_out, 2 + 4);
    EXPECT_EQ(m.n_tok, 5u);
    EXPECT_EQ(m.n_fwd, 4u);
}

TEST_F(DecodeLoop, StopIdIsNeitherStoredNorEmitted) {
    g_draft = 0;
    g_next = [](int32_t t) { return (t + 1) % V; };
    int32_t pos_out = -1;
    auto out = run({1}, 50, 5, &pos_out);
    EXPECT_EQ(out, (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(pos_out, 1 + 3);
    EXPECT_EQ(run({1}, 0, -1, &pos_out).size(), 0u);
    EXPECT_EQ(pos_out, 1);
}

TEST_F(DecodeLoop, HistoryDraftsAcceptedOnAPeriodicModel) {
    g_draft = 8;
    g_next = [](int32_t t) { return t == 3 ? 7 : 3; };  // 3 7 3 7 ...
    int32_t pos_out = -1;
    auto out = run({3, 7, 3, 7}, 20, -1, &pos_out);
    ASSERT_EQ(out.size(), 20u);
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], i % 2 ? 7 : 3) << i;
    EXPECT_LT(m.n_fwd, 10u);  // several tokens per forward
    bool multi = false;
    for (int r : g_rows_seen) multi |= r > 1;
    EXPECT_TRUE(multi);
}

TEST_F(DecodeLoop, GreedyOutputIndependentOfRejectedDrafts) {
    // The history predicts a repetition the model does not follow: drafts are
    // rejected, and the output is exactly the draft-free greedy output.
    g_next = [](int32_t t) { return (t * 5 + 3) % V; };
    // The first pick is 0; the history then drafts 1 4 9 0 after (9, 0),
    // where the model says 3.
    std::vector<int32_t> hist = {9, 0, 1, 4, 9};
    int32_t p1, p2;
    g_draft = 0;
    auto plain = run(hist, 30, -1, &p1);
    g_rows_seen.clear();
    g_draft = 5;
    auto drafted = run(hist, 30, -1, &p2);
    EXPECT_EQ(plain, drafted);
    ASSERT_FALSE(g_rows_seen.empty());
    EXPECT_EQ(g_rows_seen[0], 5);  // four drafts verified, and rejected
    EXPECT_EQ(drafted[1], 3);
    // A budget reached during verification counts the last token's KV; one
    // reached right after a pick does not.
    EXPECT_TRUE(p2 == p1 || p2 == p1 + 1) << p1 << " " << p2;
}

// History drafts the model does not follow: the loop keeps the accepted
// prefix, picks the next token from the row after it, and ends with exactly
// the draft-free output.
TEST_F(DecodeLoop, GreedyRejectionKeepsTheAcceptedPrefix) {
    struct {
        const char* name;
        std::vector<int32_t> hist;  // the first pick (7) makes the key (6, 7)
        std::vector<int> rows;      // rows of every verifying forward
        int32_t pos_out;
    } cases[] = {
        // drafts 9 6 7: the first is wrong
        {"first draft rejected", {6, 7, 9, 6}, {4, 1, 1, 1, 1}, 4 + 5},
        // drafts 8 0 6 7: 8 is right, 0 is wrong
        {"second draft rejected", {6, 7, 8, 0, 6}, {5, 1, 1, 1}, 5 + 2 + 3},
    };
    g_next = [](int32_t t) { return (t + 1) % V; };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_rows_seen.clear();
        m.n_tok = m.n_fwd = 0;
        g_draft = 8;
        int32_t pos_out = -1;
        auto out = run(c.hist, 6, -1, &pos_out);
        EXPECT_EQ(out, (std::vector<int32_t>{7, 8, 9, 10, 11, 12}));
        EXPECT_EQ(g_rows_seen, c.rows);
        EXPECT_EQ(pos_out, c.pos_out);
        EXPECT_EQ(m.n_tok, 6u);
        g_draft = 0;
        EXPECT_EQ(run(c.hist, 6, -1, &pos_out), out);
    }
}

// Sampled verification: a draft is kept when its probability is strictly
// greater than one uniform draw, and a rejected draft is left out of the pick
// that follows. The row after token 2 holds 5 at 3/4 and 9 at 1/4; the
// history drafts 9 after it, so the second token is 9 exactly when the
// verification draw is below 1/4, and otherwise 5 (never 9 again). The draft
// comes last in the pick's scan, so a pick without the exclusion, or one that
// reuses the verification's draw, gives other tokens.
TEST_F(DecodeLoop, SampledVerificationAcceptsWhenTheProbabilityExceedsTheDraw) {
    struct keep_sampler {
        float nuc = g_nuc;
        uint64_t rng = g_rng;
        ~keep_sampler() {
            g_nuc = nuc;
            g_rng = rng;
        }
    } keep;
    g_temp = 1;
    g_nuc = 1;  // no nucleus cut
    // The distribution buffers keep the size of their first use in the
    // process: make that large enough for every other test of this binary.
    if (!g_pbuf) {
        std::vector<float> wide(1 << 16, 0.0f);
        dist_build(wide.data(), (int32_t)wide.size());
    }
    g_row = [](int32_t t, float* row) {
        for (int v = 0; v < V; v++) row[v] = -1000;
        if (t == 2) {
            row[5] = logf(3);
            row[9] = 0;
        } else {
            row[t == 1 ? 2 : (t + 1) % V] = 0;  // a sure next token
        }
    };
    g_next = [](int32_t t) { return t; };  // unused with g_row
    int accepted = 0, rejected = 0;
    for (uint64_t seed = 1; seed <= 200; seed++) {
        // Independent xorshift64 (13, 7, 17): the pick of 2, then the check of 9.
        uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1, draws[2];
        for (uint64_t& d : draws) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            d = x;
        }
        double u = (double)(draws[1] >> 11) / 9007199254740992.0;
        if (fabs(u - 0.25) < 1e-6) continue;  // too close to call in float
        g_rng = seed * 0x9e3779b97f4a7c15ULL + 1;
        g_draft = 8;
        g_rows_seen.clear();
        int32_t pos_out = -1;
        auto out = run({1, 2, 9, 1}, 2, -1, &pos_out);
        bool keep = 0.25 > u;
        accepted += keep;
        rejected += !keep;
        ASSERT_EQ(out, (std::vector<int32_t>{2, keep ? 9 : 5})) << "seed " << seed << " u " << u;
        EXPECT_EQ(g_rows_seen, (std::vector<int>{2})) << "seed " << seed;
    }
    EXPECT_GT(accepted, 20);
    EXPECT_GT(rejected, 100);
}

TEST_F(DecodeLoop, AcceptedStopDraftEndsTheLoop) {
    g_draft = 8;
    g_next = [](int32_t t) { return t == 3 ? 7 : 3; };
    int32_t pos_out = -1;
    auto out = run({3, 7, 3, 7}, 20, 7, &pos_out);
    EXPECT_EQ(out, (std::vector<int32_t>{3}));
    EXPECT_EQ(pos_out, 4 + 1);
}

TEST_F(DecodeLoop, CapacityClampNeverGoesBelowZero) {
    g_draft = 8;
    g_next = [](int32_t t) { return t == 3 ? 7 : 3; };
    m.kv_cap = 8;
    int32_t pos_out = -1;
    auto out = run({3, 7, 3, 7}, 3, -1, &pos_out);
    EXPECT_EQ(out.size(), 3u);
    for (int r : g_rows_seen) EXPECT_LE(r, 8 - 4 - 1);
    // pos + 1 + count may never reach the capacity.
    m.kv_cap = 5;
    g_rows_seen.clear();
    run({3, 7, 3, 7}, 2, -1, &pos_out);
    for (int r : g_rows_seen) EXPECT_EQ(r, 1);
}

TEST(NgramDraft, Cases) {
    struct {
        const char* name;
        std::vector<int32_t> tok;
        int max;
        std::vector<int32_t> want;
    } cases[] = {
        {"short", {1, 2, 3}, 4, {}},
        {"abab", {1, 2, 1, 2}, 4, {1, 2}},
        {"abab max1", {1, 2, 1, 2}, 1, {1}},
        {"most recent match", {5, 6, 8, 5, 6, 9, 0, 5, 6}, 4, {9, 0, 5, 6}},
        {"no match", {1, 2, 3, 4, 5}, 4, {}},
    };
    for (auto& c : cases) {
        int32_t out[64];
        int n = ngram_draft(c.tok.data(), (int32_t)c.tok.size(), c.max, out);
        EXPECT_EQ(std::vector<int32_t>(out, out + n), c.want) << c.name;
    }
}

#include "frontend/tok.h"
#include "support/proc.h"

TEST(EmitStream, LongTokenWrittenWholeAndProgressEvery16) {
    // An added token far longer than the 63-byte decode buffer.
    std::string longtok(300, 'x');
    longtok = "<" + longtok + ">";
    std::string dir = make_temp_dir("emit");
    std::string json = "{\"model\":{\"vocab\":{\"a\":0,\"b\":1},\"merges\":[]},\"added_tokens\":[{\"id\":2,\"content\":\"" +
                       longtok + "\"}]}";
    write_file(dir + "/tokenizer.json", json);
    static tokenizer tk;
    tok_load(&tk, (dir + "/tokenizer.json").c_str());
    model m;
    memset(&m, 0, sizeof m);
    emit_ctx ec = {&tk, &m, now_sec(), 0, 0, nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    emit_stream(2, &ec);
    for (int i = 0; i < 31; i++) emit_stream(0, &ec);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, longtok + std::string(31, 'a'));
    size_t lines = 0;
    for (size_t p = err.find("[t="); p != std::string::npos; p = err.find("[t=", p + 1)) lines++;
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_NE(err.find("\n[t=16  RSS "), std::string::npos) << err;
}
