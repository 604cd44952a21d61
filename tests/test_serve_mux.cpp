// Multiplexed serving. The header parser on fixed lines; the batched forward
// in this process against each slot's own one-token forward, bit for bit,
// and its refusals; then scripted sessions of the engine program (all input
// written at once through a pipe): interleaved requests against the counting
// model's known chains, requests decoded together against each alone,
// refusals, cancellation, broken frames, refused payloads that try to pass
// for commands, the slot budget, persistence and sixteen requests at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frontend/mux.h"
#include "frontend/settings.h"
#include "frontend/slots.h"
#include "frontend/tok.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "support/gen_fixture.h"
#include "support/model_fixture.h"
#include "support/proc.h"
#include "support/text.h"
#include "support/tok_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// The header parser

TEST(MuxParse, HeaderTable) {
    struct tcase {
        const char* line;
        int ok;
        submit_hdr want;  // checked when ok
    };
    const tcase cases[] = {
        {"SUBMIT 42 3 17 64 0.7 0.95", 1, {42, 17, 3, 64, 0.7f, 0.95f}},
        {"SUBMIT 1 0 16777216 3 1 1", 1, {1, 16777216, 0, 3, 1.0f, 1.0f}},
        {"SUBMIT 9 15 0 1 0 0.5 \t ", 1, {9, 0, 15, 1, 0.0f, 0.5f}},  // blanks may follow
        {"SUBMIT 18446744073709551615 0 1 1 2 1", 1, {18446744073709551615ull, 1, 0, 1, 2.0f, 1.0f}},
        {"SUBMIT 1 -1 2 3 0.7 1", 0, {}},
        {"SUBMIT 1 0 2 0 0.7 1", 0, {}},
        {"SUBMIT 1 0 2 3 4 1", 0, {}},
        {"SUBMIT 1 0 2 3 -0.5 1", 0, {}},
        {"SUBMIT 1 0 2 3 2.01 1", 0, {}},
        {"SUBMIT 1 0 2 3 1 0", 0, {}},
        {"SUBMIT 1 0 2 3 1 1.01", 0, {}},
        {"SUBMIT 0 0 2 3 1 1", 0, {}},
        {"SUBMIT 1 0 2 3 nan 1", 0, {}},
        {"SUBMIT 1 0 2 3 1 nan", 0, {}},
        {"SUBMIT 1 0 2 3 1 inf", 0, {}},
        {"SUBMIT 1 0 2 3 -inf 1", 0, {}},
        {"SUBMIT 1 0 2 3 1e40 1", 0, {}},  // beyond the largest float
        {"SUBMIT 1 0 16777217 3 1 1", 0, {}},
        {"SUBMIT 1 0 2 3 1 1 trailing", 0, {}},
        {"SUBMIT 1 0 2 3 1 1 7", 0, {}},
        {"SUBMIT 1 0 2 3 1", 0, {}},
        {"SUBMIT", 0, {}},
        {"", 0, {}},
        {"submit 1 0 2 3 1 1", 0, {}},
        {"CANCEL 1", 0, {}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.line);
        submit_hdr h{};
        ASSERT_EQ(tesk_submit_parse(c.line, &h), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(h.id, c.want.id);
        EXPECT_EQ(h.bytes, c.want.bytes);
        EXPECT_EQ(h.slot, c.want.slot);
        EXPECT_EQ(h.max_tokens, c.want.max_tokens);
        EXPECT_EQ(h.temperature, c.want.temperature);
        EXPECT_EQ(h.top_p, c.want.top_p);
    }
}

// ---------------------------------------------------------------------------
// The batched forward, in this process

struct slot_set {
    model* m;
    serve_ctx* slots;
    int count;
};

// count slots of cap positions on a generated checkpoint, slot k
// prefilled with prompts[k] (none when empty).
slot_set prefilled(const std::string& args, const std::vector<std::vector<int32_t>>& prompts, int32_t cap) {
    slot_set ss{loaded_model(args, 8, 8), nullptr, (int)prompts.size()};
    if (!ss.m) return ss;
    g_kvsave = 0;
    const std::string dir = make_temp_dir("muxfwd");
    ss.slots = serve_slots_open(ss.m, dir.c_str(), ss.count, cap);
    for (int k = 0; k < ss.count; k++) {
        serve_ctx* s = &ss.slots[k];
        const std::vector<int32_t>& p = prompts[(size_t)k];
        if (p.empty()) continue;
        serve_bind(ss.m, s);
        memcpy(s->toks, p.data(), p.size() * sizeof(int32_t));
        free(step(ss.m, s->toks, (int32_t)p.size(), 0));
        s->n = (int32_t)p.size();
    }
    return ss;
}

// Rows of different slots at different positions give, row by row, the
// logits of that slot's own one-token forward; blocks of 3 and of 9 rows
// (the latter past the pilot's and the progress line's thresholds). Dense
// layers compute every row as they would alone, bit for bit. A MoE layer
// mixes each row's experts in the order the batch first meets them, so only
// the first row keeps its own order exactly; the others agree to within
// 1e-5 of the largest logit (a wrong record or position is off by far more).
TEST(MuxForward, RowsMatchEachSlotAlone) {
    struct tcase {
        const char* args;
        bool exact;
    };
    for (const tcase& c : {tcase{"tiny --all-dense", true}, tcase{"tiny", false}})
        for (int count : {3, 9}) {
            SCOPED_TRACE(std::string(c.args) + ", rows " + std::to_string(count));
            std::vector<std::vector<int32_t>> prompts;
            for (int k = 0; k < count; k++) {
                std::vector<int32_t> p;
                for (int i = 0; i < 2 + (k * 5) % 11; i++) p.push_back((17 * k + 31 * i + 3) % 300);
                prompts.push_back(p);
            }
            slot_set ss = prefilled(c.args, prompts, 32);
            ASSERT_NE(ss.m, nullptr);
            model* m = ss.m;
            std::vector<mux_row> rows;
            for (int k = 0; k < count; k++)
                rows.push_back({&ss.slots[k], (int32_t)(40 + 13 * k), (int32_t)prompts[(size_t)k].size()});
            const uint64_t fwd0 = m->n_fwd;
            testing::internal::CaptureStderr();
            float* batch = mux_forward(m, rows.data(), count);
            const std::string err = testing::internal::GetCapturedStderr();
            ASSERT_NE(batch, nullptr);
            EXPECT_EQ(m->n_fwd, fwd0 + 1);
            EXPECT_EQ(count_of(err, "[prefill] layer "), count > 7 ? 2u : 0u) << err;
            const int32_t V = m->vocab_size;
            for (int k = 0; k < count; k++) {
                SCOPED_TRACE(k);
                serve_bind(m, &ss.slots[k]);
                float* alone = step1(m, rows[(size_t)k].token, rows[(size_t)k].pos);
                const float* got = batch + (int64_t)k * V;
                if (c.exact || k == 0) {
                    EXPECT_EQ(memcmp(alone, got, sizeof(float) * (size_t)V), 0);
                } else {
                    double diff = 0, top = 0;
                    for (int32_t j = 0; j < V; j++) {
                        diff = std::max(diff, std::fabs((double)alone[j] - got[j]));
                        top = std::max(top, std::fabs((double)alone[j]));
                    }
                    EXPECT_LE(diff, 1e-5 * top);
                }
                free(alone);
            }
            free(batch);
        }
}

// A row that does not address valid KV buffers refuses the whole step
// before anything runs; the prediction layer's empty first position (-1)
// is not a refusal.
TEST(MuxForward, RefusesRowsOutsideTheirRecords) {
    slot_set ss = prefilled("tiny", {{5, 6, 7}, {8, 9}}, 16);
    ASSERT_NE(ss.m, nullptr);
    model* m = ss.m;
    ASSERT_TRUE(m->mtp_on);
    const int32_t L = m->num_hidden_layers;
    serve_ctx* a = &ss.slots[0];
    serve_ctx* b = &ss.slots[1];
    ASSERT_EQ(a->kv.start[L], -1);
    struct tcase {
        const char* name;
        std::vector<mux_row> rows;
        void (*tamper)(serve_ctx* s, int32_t L);  // applied to slot a, then undone
        bool ok;
    };
    auto none = [](serve_ctx*, int32_t) {};
    static float* saved_lat;
    const tcase cases[] = {
        {"two valid rows", {{a, 1, 3}, {b, 2, 2}}, none, true},
        {"no rows", {}, none, false},
        {"no slot", {{nullptr, 1, 3}}, none, false},
        {"negative token", {{a, -1, 3}}, none, false},
        {"position at the capacity", {{a, 1, 16}}, none, false},
        {"negative position", {{a, 1, -1}}, none, false},
        {"same slot twice", {{a, 1, 3}, {b, 2, 2}, {a, 3, 4}}, none, false},
        {"first position after the row", {{a, 1, 3}},
         [](serve_ctx* s, int32_t) { s->kv.start[1] = 4; }, false},
        {"first position negative", {{a, 1, 3}}, [](serve_ctx* s, int32_t) { s->kv.start[0] = -1; }, false},
        {"first position at the row", {{a, 1, 3}}, [](serve_ctx* s, int32_t) { s->kv.start[2] = 3; }, true},
        {"missing latent rows", {{a, 1, 3}},
         [](serve_ctx* s, int32_t) {
             saved_lat = s->kv.lat[1];
             s->kv.lat[1] = nullptr;
         },
         false},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t start_saved[64];
        memcpy(start_saved, a->kv.start, sizeof(int32_t) * (size_t)(L + 1));
        saved_lat = nullptr;
        c.tamper(a, L);
        testing::internal::CaptureStderr();
        float* got = mux_forward(m, c.rows.data(), (int32_t)c.rows.size());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got != nullptr, c.ok);
        free(got);
        memcpy(a->kv.start, start_saved, sizeof(int32_t) * (size_t)(L + 1));
        if (saved_lat) a->kv.lat[1] = saved_lat;
    }
    const mux_row at_vocab = {a, m->vocab_size, 3};
    EXPECT_EQ(mux_forward(m, &at_vocab, 1), nullptr);
    // More rows than a batch holds, each of its own record.
    std::vector<serve_ctx> many(MUX_MAX_ROWS + 1, *a);
    std::vector<mux_row> rows;
    for (serve_ctx& s : many) rows.push_back({&s, 1, 3});
    EXPECT_EQ(mux_forward(m, rows.data(), MUX_MAX_ROWS + 1), nullptr);
}

// ---------------------------------------------------------------------------
// Sessions of the engine program

const std::vector<std::string> CLEAN = {
    "SCORE", "PROMPT", "STATS", "MTP", "DSA", "DRAFT", "DSA_TOPK", "PIN", "AUTOPIN", "RAM_GB", "CTX", "KV_SLOTS",
    "REF", "NGEN", "TEMP", "SEED", "NUCLEUS", "ABSORB", "GRAMMAR", "LOOKA", "PILOT", "PILOT_REAL", "IDOT", "KVSAVE",
    "SPEC", "PREFETCH", "THINK", "CHAT_TEMPLATE"};

// A directory of links to a generated checkpoint, so that the files a
// session writes (KV slots, usage history) belong to one test.
std::string private_dir(const std::string& args) {
    const std::string src = gen_model(args);
    if (src.empty()) return "";
    const std::string dir = make_temp_dir("mux");
    for (const char* f : {"config.json", "tokenizer.json", "model-00001-of-00002.safetensors",
                          "model-00002-of-00002.safetensors"})
        if (symlink((src + "/" + f).c_str(), (dir + "/" + f).c_str()) != 0) return "";
    return dir;
}

proc_result serve(const std::string& dir, const std::string& input, const std::vector<std::string>& env = {}) {
    std::vector<std::string> e = CLEAN;
    e.push_back("SNAP=" + dir);
    e.push_back("SERVE=1");
    e.push_back("SERVE_BATCH=1");
    e.push_back("KVSAVE=0");
    e.push_back("KV_SLOTS=4");
    e.insert(e.end(), env.begin(), env.end());
    return run_proc({ORV_BIN}, e, input);
}

std::string submit(uint64_t id, int slot, const std::string& payload, int max_tokens, const char* sampling = "0 1") {
    return "SUBMIT " + std::to_string(id) + " " + std::to_string(slot) + " " + std::to_string(payload.size()) + " " +
           std::to_string(max_tokens) + " " + sampling + "\n" + payload + "\n";
}

struct mux_event {
    char kind;         // 'D' DATA, 'F' DONE, 'E' ERROR
    uint64_t id;
    std::string body;  // DATA: the bytes; DONE: the fields after "STAT "; ERROR: the code
};

struct done_stat {
    int n_gen, n_prompt, truncated;
};

// The replies after the READY marker, with every line's framing checked.
struct mux_log {
    bool ok = false;
    std::string why;
    std::vector<mux_event> ev;

    std::vector<std::string> datas(uint64_t id) const {
        std::vector<std::string> v;
        for (const mux_event& e : ev)
            if (e.kind == 'D' && e.id == id) v.push_back(e.body);
        return v;
    }
    std::string text(uint64_t id) const {
        std::string t;
        for (const mux_event& e : ev)
            if (e.kind == 'D' && e.id == id) t += e.body;
        return t;
    }
    int data_count(uint64_t id) const {
        int n = 0;
        for (const mux_event& e : ev) n += e.kind == 'D' && e.id == id;
        return n;
    }
    std::vector<std::string> errors(uint64_t id) const {
        std::vector<std::string> v;
        for (const mux_event& e : ev)
            if (e.kind == 'E' && e.id == id) v.push_back(e.body);
        return v;
    }
    std::vector<done_stat> done(uint64_t id) const {
        std::vector<done_stat> v;
        for (const mux_event& e : ev)
            if (e.kind == 'F' && e.id == id) {
                done_stat d{};
                double a, b, c;
                if (sscanf(e.body.c_str(), "%d %lf %lf %lf %d %d", &d.n_gen, &a, &b, &c, &d.n_prompt,
                           &d.truncated) == 6)
                    v.push_back(d);
            }
        return v;
    }
    // Every DATA of id comes before its single end (DONE or ERROR).
    bool ends_once(uint64_t id) const {
        int ends = 0;
        for (const mux_event& e : ev) {
            if (e.id != id) continue;
            if (ends) return false;
            ends += e.kind != 'D';
        }
        return ends == 1;
    }
};

mux_log parse_mux(const std::string& out) {
    mux_log g;
    static const std::string READY = "\x01\x01READY\x01\x01\n";
    size_t p = out.find(READY);
    if (p == std::string::npos) {
        g.why = "no READY marker";
        return g;
    }
    p += READY.size();
    size_t nl = out.find('\n', p);
    if (nl == std::string::npos || !fmt_match(out.substr(p, nl - p), "STAT 0 0.00 0.0 %.2f")) {
        g.why = "no STAT line after READY";
        return g;
    }
    p = nl + 1;
    while (p < out.size()) {
        nl = out.find('\n', p);
        if (nl == std::string::npos) {
            g.why = "unterminated line at byte " + std::to_string(p);
            return g;
        }
        const std::string line = out.substr(p, nl - p);
        p = nl + 1;
        unsigned long long id;
        int n, used = 0;
        if (sscanf(line.c_str(), "DATA %llu %d%n", &id, &n, &used) == 2 && (size_t)used == line.size() &&
            fmt_match(line, "DATA %llu %d")) {
            if (n < 0 || n > 256 || p + (size_t)n >= out.size() || out[p + (size_t)n] != '\n') {
                g.why = "bad DATA frame: " + line;
                return g;
            }
            g.ev.push_back({'D', id, out.substr(p, (size_t)n)});
            p += (size_t)n + 1;
        } else if (fmt_match(line, "DONE %llu STAT %d %.2f %.1f %.2f %d %d")) {
            sscanf(line.c_str(), "DONE %llu", &id);
            g.ev.push_back({'F', id, line.substr(line.find("STAT ") + 5)});
        } else if (line.rfind("ERROR ", 0) == 0 && sscanf(line.c_str(), "ERROR %llu %n", &id, &used) == 1 && used) {
            g.ev.push_back({'E', id, line.substr((size_t)used)});
        } else {
            g.why = "unexpected line: " + line;
            return g;
        }
    }
    g.ok = true;
    return g;
}

#define ASSERT_SESSION(r, g)                                        \
    ASSERT_EQ((r).status, 0) << (r).err;                            \
    ASSERT_TRUE((g).ok) << (g).why << "\n--- output:\n" << (r).out

std::string token_bytes(const tokenizer* tk, int32_t id) {
    char buf[256];
    return std::string(buf, (size_t)tok_decode(tk, id, buf, 256));
}

// The counting model continues t with t + 1 (mod the vocabulary) until the
// end-of-text id: the expected DATA bytes and their count.
struct chain {
    std::string text;
    int tokens;
};

chain counting_chain(const tokenizer* tk, int32_t last, int max_tokens) {
    const int32_t V = tk->n_vocab, eos = tok_id_of(tk->specials, tk->n_specials);
    chain c{"", 0};
    for (int k = 0; k < max_tokens; k++) {
        last = (last + 1) % V;
        if (last == eos) break;
        c.text += token_bytes(tk, last);
        c.tokens++;
    }
    return c;
}

// Requests interleave on their slots; each streams its own chain, the one
// that meets the end-of-text id stops there, one ends with its first token,
// and one whose first token is the end-of-text id sends no DATA. Input ends
// while they run: all finish.
TEST(MuxServe, CountingChainsInterleave) {
    const std::string dir = private_dir("counting");
    ASSERT_FALSE(dir.empty());
    const tokenizer* tk = dir_tokenizer(dir);
    const int32_t eos = tok_id_of(tk->specials, tk->n_specials);
    const std::string near_end = token_bytes(tk, eos - 4), before_end = token_bytes(tk, eos - 1);
    ASSERT_EQ(encode_text(tk, near_end), std::vector<int32_t>{eos - 4});
    ASSERT_EQ(encode_text(tk, before_end), std::vector<int32_t>{eos - 1});
    struct req {
        uint64_t id;
        int slot;
        std::string prompt;
        int max_tokens;
    };
    const req reqs[] = {
        {11, 0, "hello world", 9},
        {12, 1, "the cat sat", 5},
        {13, 2, near_end, 9},     // three tokens, then the end of text
        {14, 3, "one token", 1},  // DATA and DONE at once
        {15, 3, before_end, 9},   // the same slot, once 14 is done
    };
    std::string input;
    for (const req& q : reqs) input += submit(q.id, q.slot, q.prompt, q.max_tokens);
    proc_result r = serve(dir, input);
    mux_log g = parse_mux(r.out);
    ASSERT_SESSION(r, g);
    for (const req& q : reqs) {
        SCOPED_TRACE(q.id);
        const std::vector<int32_t> ids = encode_text(tk, q.prompt);
        const chain want = counting_chain(tk, ids.back(), q.max_tokens);
        EXPECT_EQ(g.text(q.id), want.text);
        EXPECT_EQ(g.data_count(q.id), want.tokens);
        EXPECT_TRUE(g.ends_once(q.id));
        const std::vector<done_stat> d = g.done(q.id);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].n_gen, want.tokens);
        EXPECT_EQ(d[0].n_prompt, (int)ids.size());
        EXPECT_EQ(d[0].truncated, 0);
    }
    EXPECT_EQ(g.data_count(15), 0);
    // 14 needs no batched step: its DONE follows its only DATA.
    for (size_t i = 0; i < g.ev.size(); i++)
        if (g.ev[i].id == 14 && g.ev[i].kind == 'D') {
            ASSERT_LT(i + 1, g.ev.size());
            EXPECT_EQ(g.ev[i + 1].kind, 'F');
            EXPECT_EQ(g.ev[i + 1].id, 14u);
        }
}

// The DATA of one request alone on the tiny model (random weights, indexer
// and prediction layer present), per prompt, budget and extra setting.
std::vector<std::string> alone(const std::string& prompt, int max_tokens, const std::string& setting = "KVSAVE=0") {
    static std::map<std::string, std::vector<std::string>> done;
    static const std::string dir = private_dir("tiny");
    const std::string key = prompt + "\x01" + std::to_string(max_tokens) + "\x01" + setting;
    auto it = done.find(key);
    if (it != done.end()) return it->second;
    proc_result r = serve(dir, submit(1, 0, prompt, max_tokens), {"KV_SLOTS=1", setting});
    mux_log g = parse_mux(r.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(g.ok) << g.why;
    EXPECT_EQ(g.done(1).size(), 1u) << r.out;
    return done[key] = g.datas(1);
}

// The first n of a list.
std::vector<std::string> first(const std::vector<std::string>& v, size_t n) {
    return std::vector<std::string>(v.begin(), v.begin() + (long)std::min(n, v.size()));
}

const char* const PROMPTS[] = {"the cat sat on the mat", "hello", "On the east side of the river", "zebra, 42!"};

// Requests decoded together stream exactly what each streams alone.
TEST(MuxServe, TogetherEqualsAlone) {
    const std::string dir = private_dir("tiny");
    ASSERT_FALSE(dir.empty());
    const int budgets[] = {12, 7, 16, 3};
    std::string input;
    for (int k = 0; k < 4; k++) input += submit(100 + k, k, PROMPTS[k], budgets[k]);
    proc_result r = serve(dir, input);
    mux_log g = parse_mux(r.out);
    ASSERT_SESSION(r, g);
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(PROMPTS[k]);
        EXPECT_TRUE(g.ends_once(100 + k));
        ASSERT_EQ(g.done(100 + k).size(), 1u) << r.out;
        EXPECT_EQ(g.done(100 + k)[0].n_gen, g.data_count(100 + k));
        EXPECT_GT(g.data_count(100 + k), 0);
        EXPECT_EQ(g.datas(100 + k), alone(PROMPTS[k], budgets[k]));
    }
}

// Sixteen requests at once, four per prompt on different slots and budgets,
// and two more that are refused: every SUBMIT is answered with DONE or
// ERROR, and each request streams its prompt's output alone.
TEST(MuxServe, SixteenConcurrentRequestsAllAnswered) {
    const std::string dir = private_dir("tiny");
    ASSERT_FALSE(dir.empty());
    std::string input;
    for (int k = 0; k < 16; k++) input += submit(200 + k, k, PROMPTS[k % 4], 20 + k);
    input += submit(300, 5, "busy", 4);     // slot 5 is running
    input += submit(301, 16, "no slot", 4);  // there are 16 slots
    proc_result r = serve(dir, input, {"KV_SLOTS=16"});
    mux_log g = parse_mux(r.out);
    ASSERT_SESSION(r, g);
    for (int k = 0; k < 16; k++) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(g.ends_once(200 + k));
        ASSERT_EQ(g.done(200 + k).size(), 1u) << r.out;
        const std::vector<std::string> got = g.datas(200 + k);
        EXPECT_EQ(g.done(200 + k)[0].n_gen, (int)got.size());
        EXPECT_EQ(got, first(alone(PROMPTS[k % 4], 35), (size_t)(20 + k)));
    }
    EXPECT_EQ(g.errors(300), std::vector<std::string>{"SLOT_BUSY"});
    EXPECT_EQ(g.errors(301), std::vector<std::string>{"BAD_REQUEST"});
    EXPECT_GT(count_of(r.err, "[prefill] layer 1/3 \xC2\xB7 16 token"), 0u);  // rows of one batch
}

// Lines refused while a request runs, each answered in turn; the running
// request is not disturbed until it is cancelled.
TEST(MuxServe, RefusedLinesAreAnsweredAndServingGoesOn) {
    const std::string dir = private_dir("counting");
    ASSERT_FALSE(dir.empty());
    struct tcase {
        std::string in;
        uint64_t id;
        const char* reply;  // null: DONE
    };
    const tcase cases[] = {
        {submit(101, 0, "ab", 5), 101, "SLOT_BUSY"},
        {submit(100, 1, "ab", 5), 100, "DUPLICATE_ID"},
        {submit(102, 3, "ab", 5), 102, "BAD_REQUEST"},  // KV_SLOTS=3
        {submit(103, 1, std::string("a\0b", 3), 5), 103, "BAD_REQUEST"},
        {submit(104, 1, "", 5), 104, "EMPTY_PROMPT"},
        {"SUBMIT 1 0 2 3 nan 1\nab\n", 0, "BAD_REQUEST"},
        {"SUBMIT 1 0 2 3 1 inf\nab\n", 0, "BAD_REQUEST"},
        {"SUBMIT 1 0 2 3 1 1 trailing\nab\n", 0, "BAD_REQUEST"},
        // No payload is dropped after a length over the limit: the next
        // line is a line of its own.
        {"SUBMIT 1 0 16777217 3 1 1\n", 0, "BAD_REQUEST"},
        {"CANCEL 0\n", 0, "BAD_REQUEST"},
        {"CANCEL \n", 0, "BAD_REQUEST"},
        {"CANCEL 100 x\n", 0, "BAD_REQUEST"},
        {"\n", 0, "BAD_REQUEST"},
        {"CANCEL 999\n", 999, "NOT_FOUND"},
        {submit(105, 2, "ab", 1), 105, nullptr},
        {"CANCEL 105\n", 105, "NOT_FOUND"},  // finished
        {"CANCEL 100\n", 100, "CANCELLED"},
    };
    std::string input = submit(100, 0, "hello", 400);
    for (const tcase& c : cases) input += c.in;
    proc_result r = serve(dir, input, {"KV_SLOTS=3"});
    mux_log g = parse_mux(r.out);
    ASSERT_SESSION(r, g);
    std::vector<std::string> want, got;
    for (const tcase& c : cases)
        want.push_back(std::to_string(c.id) + " " + (c.reply ? c.reply : "DONE"));
    for (const mux_event& e : g.ev)
        if (e.kind == 'E' || e.kind == 'F') got.push_back(std::to_string(e.id) + " " + (e.kind == 'E' ? e.body : "DONE"));
    EXPECT_EQ(got, want);
    // Request 100 streamed its chain up to the cancellation, and no DONE.
    const tokenizer* tk = dir_tokenizer(dir);
    const chain c = counting_chain(tk, encode_text(tk, "hello").back(), g.data_count(100));
    EXPECT_EQ(g.text(100), c.text);
    EXPECT_GT(g.data_count(100), 0);
    EXPECT_LT(g.data_count(100), 400);
    EXPECT_TRUE(g.done(100).empty());
}

int32_t kv_file_count(const std::string& path) {
    const std::string f = read_file(path);
    int32_t n = -1;
    if (f.size() >= 40) memcpy(&n, f.data() + 32, 4);
    return n;
}

// Cancelled mid-stream: the request stops with CANCELLED and no DONE, the
// other one runs to its end, and the cancelled slot keeps the positions
// that have KV in its file.
TEST(MuxServe, CancelMidStream) {
    const std::string dir = private_dir("tiny");
    ASSERT_FALSE(dir.empty());
    const tokenizer* tk = dir_tokenizer(dir);
    const std::string pa = "the cat sat on the mat", pb = "hello";
    const std::string input = submit(7, 1, pa, 200) + submit(8, 2, pb, 12) + "CANCEL 7\nCANCEL 7\n";
    proc_result r = serve(dir, input, {"KVSAVE=1"});
    mux_log g = parse_mux(r.out);
    ASSERT_SESSION(r, g);
    EXPECT_EQ(g.errors(7), (std::vector<std::string>{"CANCELLED", "NOT_FOUND"}));
    EXPECT_TRUE(g.done(7).empty());
    // One line per pass, each pass one batched step: 7 is cancelled after
    // its first token, the step after its own line and the one after 8's.
    const int sent = g.data_count(7);
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(g.datas(7), first(alone(pa, 200), (size_t)sent));
    ASSERT_EQ(g.done(8).size(), 1u);
    ASSERT_EQ(g.done(8)[0].n_gen, 12);  // ends on its budget: the last token has no KV
    EXPECT_EQ(g.datas(8), alone(pb, 12));
    // The last token sent has no KV yet.
    EXPECT_EQ(kv_file_count(dir + "/.tesk_kv.1"), (int32_t)encode_text(tk, pa).size() + sent - 1);
    EXPECT_EQ(kv_file_count(dir + "/.tesk_kv.2"), (int32_t)encode_text(tk, pb).size() + 11);
}

// Input that stays open sends nothing more: a running request is not held
// up waiting for it. The client writes a CANCEL only once the request's DONE
// has arrived (it would cancel a request that waits), then closes input.
TEST(MuxServe, RunningRequestsNeverWaitForInput) {
    const std::string dir = private_dir("counting");
    ASSERT_FALSE(dir.empty());
    const std::string work = make_temp_dir("muxopen");
    const char* script =
        "mkfifo \"$2/in\" || exit 9\n"
        "\"$3\" < \"$2/in\" > \"$2/out\" 2> \"$2/err\" &\n"
        "exec 3> \"$2/in\"\n"
        "printf '%s' \"$1\" >&3\n"
        "i=0\n"
        "until grep -qa '^DONE 5 ' \"$2/out\"; do i=$((i+1)); [ $i -gt 3000 ] && break; sleep 0.01; done\n"
        "printf 'CANCEL 5\\n' >&3\n"
        "exec 3>&-\n"
        "wait $!\n"
        "st=$?\n"
        "cat \"$2/out\"; cat \"$2/err\" >&2\n"
        "exit $st\n";
    std::vector<std::string> env = CLEAN;
    for (const char* e : {"SERVE=1", "SERVE_BATCH=1", "KVSAVE=0", "KV_SLOTS=2"}) env.push_back(e);
    env.push_back("SNAP=" + dir);
    proc_result r = run_proc({"/bin/sh", "-c", script, "sh", submit(5, 1, "hello", 30), work, ORV_BIN}, env);
    mux_log g = parse_mux(r.out);
    ASSERT_SESSION(r, g);
    ASSERT_EQ(g.done(5).size(), 1u) << r.out;
    EXPECT_EQ(g.done(5)[0].n_gen, 30);
    EXPECT_EQ(g.errors(5), std::vector<std::string>{"NOT_FOUND"});
}

// A broken frame or a payload cut short stops the reading of input; the
// requests already running finish, and nothing after the break is answered.
TEST(MuxServe, BrokenFramesStopReadingWhileRequestsFinish) {
    const std::string dir = private_dir("counting");
    ASSERT_FALSE(dir.empty());
    struct tcase {
        const char* name;
        std::string tail;           // after the running request
        std::vector<std::string> replies;  // ERROR lines after the break's request
    };
    const std::string later = submit(30, 2, "later", 3);
    const tcase cases[] = {
        {"payload not followed by a newline", "SUBMIT 20 1 5 3 0 1\nhelloX" + later, {"20 BAD_FRAME"}},
        {"payload cut short", "SUBMIT 20 1 500 3 0 1\nhello", {}},
        {"end of input right after the payload", "SUBMIT 20 1 5 3 0 1\nhello", {"20 BAD_FRAME"}},
        {"refused header, payload not followed by a newline", "SUBMIT 20 1 5 3 9 1\nhelloX" + later,
         {"0 BAD_REQUEST"}},
        {"refused header, payload cut short", "SUBMIT 20 1 500 3 9 1\nhello", {"0 BAD_REQUEST"}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        proc_result r = serve(dir, submit(10, 0, "hello world", 12) + c.tail);
        mux_log g = parse_mux(r.out);
        ASSERT_SESSION(r, g);
        ASSERT_EQ(g.done(10).size(), 1u) << r.out;
        EXPECT_EQ(g.done(10)[0].n_gen, 12);
        std::vector<std::string> got;
        for (const mux_event& e : g.ev)
            if (e.kind == 'E') got.push_back(std::to_string(e.id) + " " + e.body);
        EXPECT_EQ(got, c.replies);
        EXPECT_EQ(g.data_count(20) + g.data_count(30), 0);
        EXPECT_TRUE(g.done(30).empty());
    }
}

// A refused header whose payload holds protocol lines: the payload is
// dropped whole, so the lines in it neither cancel the running request nor
// start one of their own.
TEST(MuxServe, RefusedPayloadIsNeverRead) {
    const std::string dir = private_dir("counting");
    ASSERT_FALSE(dir.empty());
    const std::string smuggled = "CANCEL 40\n" + submit(41, 1, "smuggled", 5) + "CANCEL 40";
    const char* const headers[] = {
        "SUBMIT 42 2 %zu 5 4 1",          // temperature out of range
        "SUBMIT 0 2 %zu 5 0 1",           // id 0
        "SUBMIT 42 2 %zu 5 0 1 trailing",  // text after the numbers
        "SUBMIT 42 -1 %zu 5 0 1",         // negative slot
    };
    for (const char* h : headers) {
        SCOPED_TRACE(h);
        char line[128];
        snprintf(line, sizeof line, h, smuggled.size());
        const std::string input = submit(40, 0, "hello world", 20) + line + "\n" + smuggled + "\n" +
                                  submit(43, 3, "after", 4);
        proc_result r = serve(dir, input);
        mux_log g = parse_mux(r.out);
        ASSERT_SESSION(r, g);
        ASSERT_EQ(g.done(40).size(), 1u) << r.out;
        EXPECT_EQ(g.done(40)[0].n_gen, 20);
        EXPECT_TRUE(g.errors(40).empty());
        EXPECT_EQ(g.errors(0), std::vector<std::string>{"BAD_REQUEST"});
        EXPECT_EQ(g.data_count(41) + g.errors(41).size() + g.done(41).size(), 0u);
        EXPECT_EQ(g.done(43).size(), 1u);
    }
}

// The budget fits the slot: a prompt of CTX - 2 tokens leaves room for one
// token, a longer one is cut to CTX - 2, a short one has its budget lowered;
// contexts too small for any prompt answer EMPTY_PROMPT.
TEST(MuxServe, BudgetFitsTheSlot) {
    const std::string dir = private_dir("counting");
    ASSERT_FALSE(dir.empty());
    const tokenizer* tk = dir_tokenizer(dir);
    // Single characters that encode to one token each.
    std::string fourteen;
    for (int i = 0; i < 14; i++) fourteen += (char)('A' + i % 3 * 7);
    ASSERT_EQ(encode_text(tk, fourteen).size(), 14u);
    struct tcase {
        const char* name;
        const char* ctx;
        std::string prompt;
        int max_tokens;
        const char* error;  // null: DONE with the fields below
        int n_gen, n_prompt, truncated;
    };
    const tcase cases[] = {
        {"prompt of CTX - 2 tokens", "CTX=16", fourteen, 100, nullptr, 1, 14, 1},
        {"prompt longer than the slot", "CTX=16", fourteen + "QQQQ", 100, nullptr, 1, 14, 1},
        {"budget lowered", "CTX=16", fourteen.substr(0, 5), 100, nullptr, 10, 5, 1},
        {"budget that fits", "CTX=16", fourteen.substr(0, 5), 10, nullptr, 10, 5, 0},
        {"CTX 2", "CTX=2", "A", 5, "EMPTY_PROMPT", 0, 0, 0},
        {"CTX 1", "CTX=1", "A", 5, "EMPTY_PROMPT", 0, 0, 0},
        {"CTX 0", "CTX=0", "A", 5, "EMPTY_PROMPT", 0, 0, 0},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        proc_result r = serve(dir, submit(5, 0, c.prompt, c.max_tokens), {c.ctx});
        mux_log g = parse_mux(r.out);
        ASSERT_SESSION(r, g);
        if (c.error) {
            EXPECT_EQ(g.errors(5), std::vector<std::string>{c.error});
            continue;
        }
        ASSERT_EQ(g.done(5).size(), 1u) << r.out;
        const done_stat d = g.done(5)[0];
        EXPECT_EQ(d.n_gen, c.n_gen);
        EXPECT_EQ(d.n_prompt, c.n_prompt);
        EXPECT_EQ(d.truncated, c.truncated);
        EXPECT_EQ(g.text(5), counting_chain(tk, encode_text(tk, c.prompt)[(size_t)c.n_prompt - 1], c.n_gen).text);
    }
}

// A finished request leaves its slot's positions in the slot's file; a new
// process resumes them and the same request, reusing the whole prompt as a
// prefix, streams the same tokens; one that extends the conversation
// prefills only the added tokens and continues as a fresh run over the whole
// text would. One attention core throughout: a prefill of more than four
// rows would otherwise take the other one, whose rounding differs.
TEST(MuxServe, ResumedSlotReusesThePrefix) {
    const std::string dir = private_dir("tiny");
    ASSERT_FALSE(dir.empty());
    const tokenizer* tk = dir_tokenizer(dir);
    const std::string p = "the cat sat on the mat", longer = p + " and the dog";
    const int L = (int)encode_text(tk, p).size(), L3 = (int)encode_text(tk, longer).size();
    ASSERT_GT(L, 7);
    ASSERT_LT(L3 - L, 8);
    const std::vector<std::string> env = {"KVSAVE=1", "ABSORB=1"};
    proc_result r1 = serve(dir, submit(1, 2, p, 6), env);
    mux_log g1 = parse_mux(r1.out);
    ASSERT_SESSION(r1, g1);
    ASSERT_EQ(g1.done(1).size(), 1u);
    ASSERT_EQ(g1.done(1)[0].n_gen, 6);
    EXPECT_GT(count_of(r1.err, "[prefill] layer "), 0u);
    EXPECT_EQ(kv_file_count(dir + "/.tesk_kv.2"), L + 5);
    EXPECT_EQ(g1.datas(1), alone(p, 6, "ABSORB=1"));

    proc_result r2 = serve(dir, submit(2, 2, p, 6), env);
    mux_log g2 = parse_mux(r2.out);
    ASSERT_SESSION(r2, g2);
    EXPECT_NE(r2.err.find("[KV] resumed conversation from disk: " + std::to_string(L + 5) + " tokens"),
              std::string::npos)
        << r2.err;
    EXPECT_EQ(count_of(r2.err, "[prefill] layer "), 0u);
    EXPECT_EQ(g2.datas(2), g1.datas(1));
    ASSERT_EQ(g2.done(2).size(), 1u);
    EXPECT_EQ(g2.done(2)[0].n_prompt, L);
    EXPECT_EQ(kv_file_count(dir + "/.tesk_kv.2"), L + 5);

    proc_result r3 = serve(dir, submit(3, 2, longer, 5), env);
    mux_log g3 = parse_mux(r3.out);
    ASSERT_SESSION(r3, g3);
    EXPECT_EQ(count_of(r3.err, "[prefill] layer "), 0u);
    EXPECT_EQ(g3.datas(3), alone(longer, 5, "ABSORB=1"));
    ASSERT_EQ(g3.done(3).size(), 1u);
    EXPECT_EQ(g3.done(3)[0].n_prompt, L3);
}

// A latent wider than the per-row attention core accepts: the prefill and
// the first token go through, the first batched step is refused and serving
// ends without DONE for the running request.
TEST(MuxServe, WideLatentRefusesTheBatch) {
    const std::string dir = gen_model("tiny --set kv_lora_rank=513");
    ASSERT_FALSE(dir.empty());
    const std::string input = submit(1, 0, "hello", 1) + submit(2, 1, "hello", 5) + submit(3, 2, "never", 5);
    proc_result r = serve(dir, input);
    mux_log g = parse_mux(r.out);
    ASSERT_SESSION(r, g);
    EXPECT_EQ(g.done(1).size(), 1u);
    EXPECT_EQ(g.data_count(2), 1);
    EXPECT_TRUE(g.done(2).empty());
    EXPECT_EQ(g.data_count(3) + g.done(3).size(), 0u);
    EXPECT_EQ(count_of(r.err, "decode batch failed\n"), 1u) << r.err;
}

// Prompt ids the tokenizer has but the model does not are refused before
// any forward; serving goes on.
TEST(MuxServe, PromptIdsOutsideTheModelAreRefused) {
    const std::string dir = gen_model("tiny --set vocab_size=300");
    ASSERT_FALSE(dir.empty());
    const tokenizer* tk = dir_tokenizer(dir);
    const std::string high = "counting the turns and guessing how long it would take to go around a thousand times", low = "Q";
    bool over = false;
    for (int32_t id : encode_text(tk, high)) over |= id >= 300;
    ASSERT_TRUE(over);
    ASSERT_LT(encode_text(tk, low)[0], 300);
    proc_result r = serve(dir, submit(1, 0, high, 4) + submit(2, 0, low, 4));
    mux_log g = parse_mux(r.out);
    ASSERT_SESSION(r, g);
    EXPECT_EQ(g.errors(1), std::vector<std::string>{"BAD_REQUEST"});
    EXPECT_EQ(g.done(2).size(), 1u);
    EXPECT_NE(r.err.find("outside the model's vocabulary"), std::string::npos) << r.err;
}

}  // namespace
