// Grammar matcher and forced drafts: accepted and refused bytes, forced
// spans, the matcher's limits, arming and restarts, the switch-off rule, the
// decode loop with grammar drafts against a scripted model, and plain
// generation end to end on a generated counting checkpoint.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frontend/decode.h"
#include "frontend/grammar.h"
#include "frontend/settings.h"
#include "frontend/tok.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/model.h"
#include "support/gen_fixture.h"
#include "support/proc.h"

namespace {

int compile(const std::string& text) { return gr_compile(text.data(), (int64_t)text.size()); }

std::string forced_now() {
    uint8_t buf[GR_MAX_FORCED + 1];
    int n = gr_forced(buf);
    return std::string((const char*)buf, (size_t)n);
}

// root ::= <prefix> e e ... e "x" with e ::= "" | "": every e doubles the ways
// to reach the same stack.
std::string doubling(const std::string& prefix, int n) {
    std::string t = "root ::= " + prefix;
    for (int i = 0; i < n; i++) t += " e";
    return t + " \"x\"\ne ::= \"\" | \"\"";
}

const char* const JSON =
    "root   ::= ws value ws\n"
    "value  ::= object | array | string | number | \"true\" | \"false\" | \"null\"\n"
    "object ::= \"{\" ws ( member ( ws \",\" ws member )* )? ws \"}\"\n"
    "member ::= string ws \":\" ws value\n"
    "array  ::= \"[\" ws ( value ( ws \",\" ws value )* )? ws \"]\"\n"
    "string ::= \"\\\"\" ( [^\"\\\\\\x00-\\x1f] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] "
    "[0-9a-fA-F] ) )* \"\\\"\"\n"
    "number ::= \"-\"? ( \"0\" | [1-9] [0-9]* ) ( \".\" [0-9]+ )? ( [eE] [-+]? [0-9]+ )?\n"
    "ws     ::= [ \\t\\n\\r]*\n";

}  // namespace

TEST(GrammarMatch, AcceptedRefusedAndForced) {
    const std::string item = "root ::= \"[\" item (\",\" item)* \"]\"\nitem ::= \"true\" | \"null\"";
    const std::string hello = "root ::= \"hello\" [a-z]*", nul("root ::= \"a\0b\" \"c\"", 18);
    const std::string doc = "{\"a\": [1, -2.5e+3, true, null, {\"b\": \"c\\\"d\\u00e9\"}], \"e\": {}, \"f\": [ ]}\n";
    struct tcase {
        const char* name;
        std::string grammar;
        std::string input;
        std::string results;  // per byte: 1 accepted, 0 refused
        std::string forced;   // after the input
    } cases[] = {
        {"start of a literal", hello, "", "", "hello"},
        {"rest of the literal, up to the class", hello, "h", "1", "ello"},
        {"a refused byte keeps the state", hello, "hx", "10", "ello"},
        {"inside the class", hello, "hellowor", "11111111", ""},
        {"common prefix of two alternatives", "root ::= \"abc\" | \"abd\"", "", "", "ab"},
        {"alternatives differ at once", "root ::= \"ax\" | \"ay\"", "a", "1", ""},
        {"one alternative is still open", "root ::= \"ab\" | \"abc\"", "a", "1", "b"},
        {"the text may end: nothing forced", "root ::= \"ab\" | \"abc\"", "ab", "11", ""},
        {"optional item open", "root ::= \"a\" \"b\"? \"c\"", "a", "1", ""},
        {"after the optional item", "root ::= \"a\" \"b\"? \"c\"", "ab", "11", "c"},
        {"after completion nothing is accepted", "root ::= \"a\"+ \"b\"", "aaabb", "11110", ""},
        {"nested rules", item, "[t", "11", "rue"},
        {"after a separator", item, "[true,n", "1111111", "ull"},
        {"end of an item", item, "[true", "11111", ""},
        {"complement class", "root ::= [^a] \"z\"", "a", "0", ""},
        {"complement class accepted", "root ::= [^a] \"z\"", "b", "1", "z"},
        {"NUL is a byte", nul, "a", "1", std::string("\0bc", 3)},
        {"forced run cut at 511 bytes", "root ::= \"" + std::string(600, 'x') + "\"", "", "", std::string(511, 'x')},
        {"right recursion", "root ::= \"a\" root | \"b\"", std::string(200, 'a') + "b", std::string(201, '1'), ""},
        {"long repetition", "root ::= [a-z]* \".\"", std::string(300, 'q'), std::string(300, '1'), ""},
        {"JSON document", JSON, doc, std::string(doc.size(), '1'), ""},
        {"JSON literal forced", JSON, "{\"a\": [1, tr", std::string(12, '1'), "ue"},
        {"JSON refuses a bad byte", JSON, "{\"a\" x", "111110", ""},
        {"moderate doubling stays in budget", doubling("\"a\"", 10), "a", "1", "x"},
    };
    for (const tcase& c : cases) {
        ASSERT_EQ(compile(c.grammar), 0) << c.name << ": " << std::string(g_gram.err, (size_t)g_gram.err_len);
        ASSERT_EQ(gr_state_init(), 1) << c.name;
        std::string got;
        for (char ch : c.input) {
            int r = gr_accept(&g_gst, (uint8_t)ch);
            got += r == 1 ? '1' : r == 0 ? '0' : '-';
        }
        EXPECT_EQ(got, c.results) << c.name;
        EXPECT_EQ(g_gst.ok, 1) << c.name;
        EXPECT_EQ(forced_now(), c.forced) << c.name;
    }
}

TEST(GrammarMatch, ForcingLeavesTheStateAlone) {
    ASSERT_EQ(compile("root ::= \"abc\" [0-9]"), 0);
    ASSERT_EQ(gr_state_init(), 1);
    EXPECT_EQ(forced_now(), "abc");
    EXPECT_EQ(forced_now(), "abc");
    EXPECT_EQ(gr_accept(&g_gst, 'a'), 1);
    EXPECT_EQ(forced_now(), "bc");
}

TEST(GrammarMatch, LimitsOverflow) {
    // Nesting: one frame per open rule; the 64th "(" needs a 65th frame.
    std::string nest = "root ::= r0\n";
    for (int k = 0; k < 70; k++) nest += "r" + std::to_string(k) + " ::= \"(\" r" + std::to_string(k + 1) + " \")\"\n";
    nest += "r70 ::= \"x\"\n";
    ASSERT_EQ(compile(nest), 0);
    ASSERT_EQ(gr_state_init(), 1);
    for (int j = 1; j <= 63; j++) ASSERT_EQ(gr_accept(&g_gst, '('), 1) << j;
    EXPECT_EQ(gr_accept(&g_gst, '('), -1);
    EXPECT_EQ(g_gst.ok, 0);
    EXPECT_EQ(forced_now(), "");

    // Stacks: 64 distinct starts fit, 65 overflow, at start or after a byte.
    auto starts = [](int n) {
        std::string t = "s ::= \"\\x01\"";
        for (int i = 2; i <= n; i++) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", i);
            t += std::string(" | \"") + b + "\"";
        }
        return t;
    };
    struct tcase {
        const char* name;
        std::string grammar;
        int init;    // gr_state_init
        int accept;  // then gr_accept of 'x' (2: not tried)
    } cases[] = {
        {"64 stacks", "root ::= s\n" + starts(64), 1, 2},
        {"65 stacks", "root ::= s\n" + starts(65), 0, 2},
        {"65 stacks after a byte", "root ::= \"x\" s\n" + starts(65), 1, -1},
        {"equal empty stacks count once", "root ::= \"\" | \"\" | \"\" | \"x\"", 1, 1},
        {"left recursion", "root ::= root \"a\" | \"b\"", 0, 2},
        {"indirect left recursion", "root ::= a \"x\"\na ::= root \"y\" | \"z\"", 0, 2},
        {"exponential expansion at start", doubling("", 40), 0, 2},
        {"exponential expansion after a byte", doubling("\"x\"", 40), 1, -1},
    };
    for (const tcase& c : cases) {
        ASSERT_EQ(compile(c.grammar), 0) << c.name;
        EXPECT_EQ(gr_state_init(), c.init) << c.name;
        EXPECT_EQ(g_gst.ok, c.init) << c.name;
        if (c.accept != 2) { EXPECT_EQ(gr_accept(&g_gst, 'x'), c.accept) << c.name; }
        if (c.accept == -1) { EXPECT_EQ(g_gst.ok, 0) << c.name; }
    }
    ASSERT_EQ(compile("root ::= s\n" + starts(64)), 0);
    ASSERT_EQ(gr_state_init(), 1);
    EXPECT_EQ(g_gst.n, 64);
    ASSERT_EQ(compile("root ::= \"\" | \"\" | \"\" | \"x\""), 0);
    ASSERT_EQ(gr_state_init(), 1);
    EXPECT_EQ(g_gst.n, 2);
}

namespace {

// tokenizer.json holding exactly the given pieces (text, id), no merges.
// Pieces use printable ASCII, space and line feed only.
std::string tokenizer_json(const std::vector<std::pair<std::string, int>>& pieces) {
    std::string v;
    for (const auto& p : pieces) {
        std::string k;
        for (char c : p.first) {
            if (c == ' ') k += "\\u0120";
            else if (c == '\n') k += "\\u010a";
            else if (c == '"' || c == '\\') k += std::string("\\") + c;
            else k += c;
        }
        v += (v.empty() ? "\"" : ", \"") + k + "\": " + std::to_string(p.second);
    }
    return "{\"added_tokens\": [], \"model\": {\"type\": \"BPE\", \"vocab\": {" + v + "}, \"merges\": []}}";
}

const tokenizer* load_tok(const std::string& json) {
    static std::map<std::string, tokenizer*> loaded;
    tokenizer*& tk = loaded[json];
    if (!tk) {
        std::string path = make_temp_dir("grtok") + "/tokenizer.json";
        EXPECT_TRUE(write_file(path, json));
        tk = (tokenizer*)calloc(1, sizeof(tokenizer));
        tok_load(tk, path.c_str());
    }
    return tk;
}

// Every printable byte, space and line feed as its own id, and " word" as 300.
const tokenizer* byte_tok() {
    std::vector<std::pair<std::string, int>> p;
    p.push_back({"\n", 10});
    for (int b = 32; b < 127; b++) p.push_back({std::string(1, (char)b), b});
    p.push_back({" word", 300});
    return load_tok(tokenizer_json(p));
}

// One JSON record per line; ids in the order of the text, each piece one
// pre-token, so a model that follows id t by t + 1 (mod 12) writes the
// record over and over.
const std::vector<std::string> RECORD = {"{\"", "user", "\":{\"", "name", "\":\"", "orv",
                                         "\",\"", "id",   "\":",    " ",    "7",    "}}\n"};

const tokenizer* record_tok() {
    std::vector<std::pair<std::string, int>> p;
    for (size_t i = 0; i < RECORD.size(); i++) p.push_back({RECORD[i], (int)i});
    return load_tok(tokenizer_json(p));
}

const char* const RECORD_GRAMMAR =
    "# one user record per line\n"
    "root   ::= (record \"\\n\")*\n"
    "record ::= \"{\\\"user\\\":{\\\"name\\\":\" string \",\\\"id\\\": \" number \"}}\"\n"
    "string ::= \"\\\"\" ([^\"\\\\] | \"\\\\\" [\"\\\\/bfnrt])* \"\\\"\"\n"
    "number ::= \"-\"? [0-9]+\n";

struct GrammarDrafts : ::testing::Test {
    int saved_max, saved_draft;
    float saved_temp;
    float* (*saved_forward)(model*, const int32_t*, int32_t, int32_t);
    void SetUp() override {
        g_gr_on = 0;
        saved_max = g_gr_max;
        saved_draft = g_draft;
        saved_temp = g_temp;
        saved_forward = g_verify_forward;
    }
    void TearDown() override {
        g_gr_on = 0;
        g_gr_armed = 0;
        g_gr_T = nullptr;
        g_gr_prop = g_gr_acc = 0;
        g_gr_max = saved_max;
        g_draft = saved_draft;
        g_temp = saved_temp;
        g_verify_forward = saved_forward;
    }
    // Compiles the grammar and turns drafting on as setup does.
    void arm(const std::string& grammar, const tokenizer* tk) {
        ASSERT_EQ(compile(grammar), 0) << std::string(g_gram.err, (size_t)g_gram.err_len);
        g_gr_T = tk;
        g_gr_on = 1;
        g_gr_max = 24;
        g_gr_prop = g_gr_acc = 0;
        grammar_reset();
        ASSERT_EQ(g_gr_on, 1);
    }
    std::vector<int32_t> draft(int32_t max) {
        int32_t out[64];
        int32_t n = grammar_draft(out, max);
        return std::vector<int32_t>(out, out + n);
    }
};

}  // namespace

TEST_F(GrammarDrafts, ArmingRestartsAndTokens) {
    const tokenizer* tk = byte_tok();
    arm("root ::= \"{\\\"k\\\": \" [0-9]+ \"}\"", tk);
    // Text before the grammar's first byte is skipped while unarmed.
    gr_feed('x');
    gr_feed('y');
    EXPECT_EQ(g_gr_armed, 0);
    EXPECT_EQ(draft(24), std::vector<int32_t>{});
    EXPECT_EQ(forced_now(), "{\"k\": ");
    gr_feed('{');
    EXPECT_EQ(g_gr_armed, 1);
    EXPECT_EQ(draft(24), (std::vector<int32_t>{'"', 'k', '"', ':', ' '}));
    EXPECT_EQ(draft(2), (std::vector<int32_t>{'"', 'k'}));
    EXPECT_EQ(draft(0), std::vector<int32_t>{});
    // A token of several bytes is fed byte by byte.
    arm("root ::= \" word\" \"!\"", tk);
    gr_feed(300);
    EXPECT_EQ(g_gr_armed, 1);
    EXPECT_EQ(draft(24), std::vector<int32_t>{'!'});
    // A byte that breaks the grammar restarts it; root takes 'a' again.
    arm("root ::= \"ab\" \"c\"*", tk);
    for (int32_t t : {'a', 'b', 'c'}) gr_feed(t);
    EXPECT_EQ(g_gr_armed, 1);
    EXPECT_EQ(forced_now(), "");
    gr_feed('a');
    EXPECT_EQ(g_gr_armed, 1);
    EXPECT_EQ(forced_now(), "b");
    gr_feed('x');  // refused by the state and by a fresh start
    EXPECT_EQ(g_gr_armed, 0);
    EXPECT_EQ(g_gr_on, 1);
    EXPECT_EQ(forced_now(), "ab");
    // Reset before a generation: fresh state, unarmed.
    gr_feed('a');
    ASSERT_EQ(g_gr_armed, 1);
    grammar_reset();
    EXPECT_EQ(g_gr_armed, 0);
    EXPECT_EQ(forced_now(), "ab");
    // An overflow while feeding ends drafting.
    arm(doubling("\"a\"", 40), tk);
    gr_feed('a');
    EXPECT_EQ(g_gr_on, 0);
    EXPECT_EQ(draft(24), std::vector<int32_t>{});
    // No tokenizer: nothing fed, nothing proposed.
    arm("root ::= \"ab\"", tk);
    g_gr_T = nullptr;
    gr_feed('a');
    EXPECT_EQ(g_gr_armed, 0);
    g_gr_armed = 1;
    EXPECT_EQ(draft(24), std::vector<int32_t>{});
}

TEST_F(GrammarDrafts, SwitchOffRule) {
    struct tcase {
        uint64_t prop, acc;
        const char* line;  // empty: drafting stays on
    } cases[] = {
        {32, 15, "[GRAMMAR] 47% acceptance after 32 proposals: grammar drafts disabled\n"},
        {32, 16, ""},
        {31, 0, ""},
        {1000, 499, "[GRAMMAR] 50% acceptance after 1000 proposals: grammar drafts disabled\n"},
    };
    for (const tcase& c : cases) {
        arm("root ::= \"abcd\"", byte_tok());
        gr_feed('a');
        g_gr_prop = c.prop;
        g_gr_acc = c.acc;
        testing::internal::CaptureStderr();
        std::vector<int32_t> d = draft(24);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.prop << "/" << c.acc;
        bool off = c.line[0] != 0;
        EXPECT_EQ(g_gr_on, off ? 0 : 1) << c.prop << "/" << c.acc;
        std::vector<int32_t> want = {'b', 'c', 'd'};
        if (off) want.clear();
        EXPECT_EQ(d, want) << c.prop << "/" << c.acc;
    }
}

namespace {

// Scripted model: every row predicts g_follow(token of that row).
int g_vocab = 0;
std::function<int32_t(int32_t)> g_follow;
std::vector<int> g_rows;       // rows of every verifying forward
int32_t g_largest_row_id = -1;  // largest token id any forward was given

float* follow_forward(model* m, const int32_t* toks, int32_t n, int32_t) {
    g_rows.push_back(n);
    float* out = falloc((int64_t)n * g_vocab);
    for (int32_t r = 0; r < n; r++) {
        if (toks[r] > g_largest_row_id) g_largest_row_id = toks[r];
        for (int v = 0; v < g_vocab; v++) out[(int64_t)r * g_vocab + v] = 0;
        out[(int64_t)r * g_vocab + g_follow(toks[r] < g_vocab ? toks[r] : 0)] = 5;
    }
    (void)m;
    return out;
}

// A cycle of byte tokens: each byte of text is followed by the next one.
std::function<int32_t(int32_t)> byte_cycle(const std::string& text) {
    std::map<int32_t, int32_t> next;
    for (size_t i = 0; i < text.size(); i++) next[(uint8_t)text[i]] = (uint8_t)text[(i + 1) % text.size()];
    return [next](int32_t t) {
        auto it = next.find(t);
        return it == next.end() ? 0 : it->second;
    };
}

struct decode_run {
    std::vector<int32_t> out;
    std::vector<int> rows;
    uint64_t fwd;
};

// Greedy decoding of ngen tokens after last with the scripted model.
decode_run run_decode(int vocab, int32_t last, int ngen, int kv_extra) {
    model m;
    memset(&m, 0, sizeof m);
    m.vocab_size = g_vocab = vocab;
    m.hidden_size = 4;
    m.hid_rows = falloc_zero(64 * 4);
    m.mtp_h = falloc_zero(4);
    g_verify_forward = follow_forward;
    g_draft = 0;
    g_temp = 0;
    g_nstop = 0;
    g_rows.clear();
    g_largest_row_id = -1;
    std::vector<int32_t> tok(1, last);
    const int32_t pos = 1;
    m.kv_cap = kv_extra ? pos + kv_extra : pos + ngen + 66;
    tok.resize((size_t)(pos + ngen + 66));
    tok_vec store = {(int32_t*)xmalloc(sizeof(int32_t) * (size_t)(ngen + 1)), 0};
    emit_ctx ec = {nullptr, &m, 0, 0, 1, &store};
    float* logits = falloc_zero(vocab);
    logits[g_follow(last)] = 5;
    spec_decode(&m, tok.data(), pos, ngen, -1, logits, &ec, nullptr);
    decode_run r{std::vector<int32_t>(store.items, store.items + store.count), g_rows, m.n_fwd};
    free(store.items);
    free(m.hid_rows);
    free(m.mtp_h);
    return r;
}

std::vector<int32_t> cycle_ids(const std::string& text, size_t start, int n) {
    std::vector<int32_t> ids;
    for (int i = 0; i < n; i++) ids.push_back((uint8_t)text[(start + (size_t)i) % text.size()]);
    return ids;
}

}  // namespace

TEST_F(GrammarDrafts, DecodeLoopVerifiesForcedSpans) {
    const std::string cyc = "<abcdefg";
    g_follow = byte_cycle(cyc);
    struct tcase {
        const char* name;
        int ngen, kv_extra;  // kv_extra 0: room for everything
        int rows0;           // rows of the first forward
        uint64_t prop, fwd;
    } cases[] = {
        {"whole spans", 16, 0, 8, 14, 2},
        {"the budget cuts the span", 3, 0, 3, 2, 1},
        {"the capacity clamp cuts the span, counted after it", 12, 4, 3, 2, 0},
    };
    for (const tcase& c : cases) {
        arm("root ::= (\"<abcdefg\")*", byte_tok());
        decode_run r = run_decode(128, 'g', c.ngen, c.kv_extra);
        EXPECT_EQ(r.out, cycle_ids(cyc, 0, c.ngen)) << c.name;
        ASSERT_FALSE(r.rows.empty()) << c.name;
        EXPECT_EQ(r.rows[0], c.rows0) << c.name;
        EXPECT_EQ(g_gr_prop, c.prop) << c.name;
        EXPECT_EQ(g_gr_acc, c.prop) << c.name;
        if (c.fwd) { EXPECT_EQ(r.fwd, c.fwd) << c.name; }
    }
}

TEST_F(GrammarDrafts, DraftIdsOutsideTheModelEndTheList) {
    // The tokenizer encodes " word" as 300; a model of 128 ids must never see it.
    g_follow = byte_cycle("<ab word");
    arm("root ::= (\"<ab word\")*", byte_tok());
    decode_run r = run_decode(128, 'd', 8, 0);
    EXPECT_EQ(r.out, cycle_ids("<ab word", 0, 8));
    EXPECT_LT(g_largest_row_id, 128);
    // '<' with 'a' 'b' (the draft list ends before 300); then ' ' with "word"
    // as single bytes.
    EXPECT_EQ(r.rows, (std::vector<int>{3, 5}));
}

TEST_F(GrammarDrafts, RejectedDraftsLeaveGreedyOutputAndSwitchOff) {
    const std::string cyc = "<abc";
    g_follow = byte_cycle(cyc);
    decode_run plain = run_decode(128, 'c', 60, 0);
    // The grammar forces "cba" after '<'; the model writes "abc": every
    // proposal of 3 is refused at its first draft.
    arm("root ::= (\"<cba\")*", byte_tok());
    testing::internal::CaptureStderr();
    decode_run r = run_decode(128, 'c', 60, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[GRAMMAR] 0% acceptance after 33 proposals: grammar drafts disabled\n");
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.out, cycle_ids(cyc, 0, 60));
    EXPECT_EQ(g_gr_on, 0);
    EXPECT_EQ(g_gr_prop, 33u);
    EXPECT_EQ(g_gr_acc, 0u);
    EXPECT_EQ(r.fwd, plain.fwd);
}

TEST_F(GrammarDrafts, RecordsTakeFewerForwards) {
    // The scripted counting model writes the record line over and over.
    g_follow = [](int32_t t) { return (t + 1) % 12; };
    decode_run plain = run_decode(12, 11, 96, 0);
    arm(RECORD_GRAMMAR, record_tok());
    decode_run r = run_decode(12, 11, 96, 0);
    std::vector<int32_t> expect;
    for (int i = 0; i < 96; i++) expect.push_back(i % 12);
    EXPECT_EQ(plain.out, expect);
    EXPECT_EQ(r.out, expect);
    EXPECT_EQ(plain.fwd, 95u);
    // Per record: {" with 4 forced drafts; orv; "," with 3; 7; }}\n. The last
    // pick reaches the budget before its forward.
    std::vector<int> rows;
    for (int k = 0; k < 8; k++)
        for (int n : {5, 1, 4, 1, 1}) rows.push_back(n);
    rows.pop_back();
    EXPECT_EQ(r.rows, rows);
    EXPECT_EQ(r.fwd, 39u);
    EXPECT_EQ(g_gr_prop, 56u);
    EXPECT_EQ(g_gr_acc, 56u);
}

namespace {

// A counting checkpoint of 12 ids with the record tokenizer in a directory of
// its own (the generated one is shared and never written).
std::string record_model() {
    static std::string dir;
    if (!dir.empty()) return dir;
    std::string gen = gen_model("counting --no-mtp --set vocab_size=12 --set eos_token_id=-1");
    if (gen.empty()) return "";
    std::string d = make_temp_dir("grammar-model");
    DIR* dd = opendir(gen.c_str());
    if (!dd) return "";
    for (struct dirent* e; (e = readdir(dd));) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n == "tokenizer.json" || n == ".tesk_usage") continue;
        if (symlink((gen + "/" + n).c_str(), (d + "/" + n).c_str()) != 0) ADD_FAILURE() << "symlink " << n;
    }
    closedir(dd);
    std::vector<std::pair<std::string, int>> p;
    for (size_t i = 0; i < RECORD.size(); i++) p.push_back({RECORD[i], (int)i});
    EXPECT_TRUE(write_file(d + "/tokenizer.json", tokenizer_json(p)));
    dir = d;
    return dir;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

}  // namespace

TEST(GrammarGenerate, JsonRecordsTakeFewerForwardsWithTheSameText) {
    std::string dir = record_model();
    ASSERT_FALSE(dir.empty());
    std::string good = dir + "/records.gbnf", wrong = dir + "/nick.gbnf";
    std::string nick = RECORD_GRAMMAR;
    nick.replace(nick.find("name"), 4, "nick");
    ASSERT_TRUE(write_file(good, RECORD_GRAMMAR));
    ASSERT_TRUE(write_file(wrong, nick));
    std::string text;
    for (int k = 0; k < 8; k++)
        for (const std::string& p : RECORD) text += p;
    // Forwards for 96 tokens = 8 records; the last pick has no forward.
    //   no grammar: one per token;
    //   records: {" + 4 drafts, orv, "," + 3 drafts, ' ', 7... : 5 per record;
    //   cap 2: {" + 2, name + 1, orv, "," + 2, ' ', 7, }}\n: 7 per record;
    //   "nick": {" + user, ":{" accepted, ":" refused; then the text has left
    //   the grammar until the next record: 10 per record.
    struct tcase {
        const char* name;
        std::string grammar, cap;
        const char* speculation;
        const char* grammar_line;  // empty: none printed
    } cases[] = {
        {"no grammar", "", "", "speculation: 1.01 tokens/forward (95 forwards per 96 tokens)", ""},
        {"record grammar", good, "", "speculation: 2.46 tokens/forward (39 forwards per 96 tokens)",
         "grammar: 100% acceptance (56/56 forced drafts)"},
        {"record grammar, 2 tokens per forward", good, "2",
         "speculation: 1.75 tokens/forward (55 forwards per 96 tokens)", "grammar: 100% acceptance (40/40 forced drafts)"},
        {"grammar the model does not follow", wrong, "",
         "speculation: 1.22 tokens/forward (79 forwards per 96 tokens)", "grammar: 67% acceptance (16/24 forced drafts)"},
    };
    for (const tcase& c : cases) {
        std::vector<std::string> env = {"SNAP=" + dir, "PROMPT=}}\n", "NGEN=96", "TEMP=0", "DRAFT=0",
                                        c.grammar.empty() ? "GRAMMAR" : "GRAMMAR=" + c.grammar,
                                        c.cap.empty() ? "GRAMMAR_DRAFT" : "GRAMMAR_DRAFT=" + c.cap};
        for (const char* v : {"SCORE", "SERVE", "SERVE_BATCH", "STATS", "MTP", "SEED", "NUCLEUS", "MTP_DEBUG", "TOPK",
                              "TOPP", "LOOKA", "PILOT_REAL", "PIN", "KV_SLOTS", "RAM_GB", "CTX", "DSA_TOPK", "REF"})
            env.push_back(v);
        proc_result r = run_proc({ORV_BIN}, env);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        size_t echo = r.out.find("\n}}\n");
        size_t bar = r.out.find("\n---\n");
        ASSERT_NE(echo, std::string::npos) << c.name;
        ASSERT_NE(bar, std::string::npos) << c.name;
        EXPECT_EQ(r.out.substr(echo + 4, bar - echo - 4), text) << c.name;
        EXPECT_EQ(line_starting(r.out, "speculation: ").substr(0, strlen(c.speculation)), c.speculation) << c.name;
        EXPECT_EQ(line_starting(r.out, "grammar: "), c.grammar_line) << c.name;
    }
}
