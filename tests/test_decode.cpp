// Decode loop against a scripted model: budgets, stops, history drafts,
// acceptance and rejection, the capacity clamp.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "frontend/decode.h"
#include "frontend/settings.h"
#include "runtime/common.h"
#include "runtime/model.h"

namespace {

const int V = 16, HID = 4;

// Scripted next-token rule; every verification row predicts next(token of that row).
std::function<int32_t(int32_t)> g_next;
std::vector<int> g_rows_seen;  // rows of every verifying forward

float* scripted_forward(model* m, const int32_t* toks, int32_t n, int32_t) {
    g_rows_seen.push_back(n);
    float* out = falloc((int64_t)n * V);
    for (int32_t r = 0; r < n; r++) {
        for (int v = 0; v < V; v++) out[r * V + v] = 0;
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
    std::vector<int32_t> hist = {4, 9, 1, 4, 9};
    int32_t p1, p2;
    g_draft = 0;
    auto plain = run(hist, 30, -1, &p1);
    g_rows_seen.clear();
    g_draft = 5;
    auto drafted = run(hist, 30, -1, &p2);
    EXPECT_EQ(plain, drafted);
    // A budget reached during verification counts the last token's KV; one
    // reached right after a pick does not.
    EXPECT_TRUE(p2 == p1 || p2 == p1 + 1) << p1 << " " << p2;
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
