// Interactive serving end to end: scripted sessions written to the engine's
// standard input at once, so the order of the replies is fixed. The counting
// model continues every prompt with (last id + 1) mod vocab_size, so each
// reply's text and statistics are computed here from the tokenizer alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "frontend/tok.h"
#include "support/gen_fixture.h"
#include "support/proc.h"

namespace {

const std::string READY = "\x01\x01READY\x01\x01\n";
const std::string END = std::string("\x01\x01") + "END\x01\x01\n";
const int32_t EOT = 512, VOCAB = 519;

const std::vector<std::string> CLEAN = {"SCORE",   "SERVE_BATCH", "PROMPT", "STATS",  "MTP",      "DSA",   "DSA_TOPK",
                                        "PIN",     "AUTOPIN",     "RAM_GB", "CTX",    "KV_SLOTS", "REF",   "NGEN",
                                        "TEMP",    "SEED",        "NUCLEUS", "ABSORB", "TOPK",    "TOPP",  "GRAMMAR",
                                        "THINK",   "KVSAVE",      "CHAT_TEMPLATE", "MTP_DEBUG", "REPIN", "IDOT"};

// The checkpoint's files linked into a directory of the test's own, so its
// KV and usage files are the test's alone. replace: files written instead
// of linked.
std::string model_dir(const std::string& src, const std::vector<std::pair<std::string, std::string>>& replace = {}) {
    const std::string dir = make_temp_dir("serve");
    DIR* d = opendir(src.c_str());
    if (!d) return "";
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        bool own = false;
        for (auto& r : replace) own = own || r.first == name;
        if (!own) symlink((src + "/" + name).c_str(), (dir + "/" + name).c_str());
    }
    closedir(d);
    for (auto& r : replace) write_file(dir + "/" + r.first, r.second);
    return dir;
}

proc_result serve(const std::string& dir, const std::vector<std::string>& env, const std::string& input) {
    std::vector<std::string> e = CLEAN;
    e.push_back("SNAP=" + dir);
    e.push_back("SERVE=1");
    e.insert(e.end(), env.begin(), env.end());
    return run_proc({ORV_BIN}, e, input);
}

struct reply {
    std::string text;  // everything before the end marker
    std::string stat;  // the statistics line after it, without its newline
};

// Digits, then (decimals > 0) a point and exactly that many digits.
bool number(const std::string& f, int decimals) {
    size_t i = 0;
    while (i < f.size() && isdigit((unsigned char)f[i])) i++;
    if (i == 0) return false;
    if (decimals == 0) return i == f.size();
    if (i >= f.size() || f[i] != '.') return false;
    return f.size() - i - 1 == (size_t)decimals &&
           std::all_of(f.begin() + (long)i + 1, f.end(), [](char c) { return isdigit((unsigned char)c); });
}

// Fields of a statistics line: generated, rate, hit %, RSS[, prompt,
// budget-ended]; empty when the line is not one.
std::vector<std::string> stat_fields(const std::string& stat) {
    std::vector<std::string> f;
    size_t at = 0;
    while (at <= stat.size()) {
        size_t sp = stat.find(' ', at);
        if (sp == std::string::npos) sp = stat.size();
        f.push_back(stat.substr(at, sp - at));
        at = sp + 1;
    }
    static const int decimals[] = {0, 2, 1, 2, 0, 0};
    if ((f.size() != 5 && f.size() != 7) || f[0] != "STAT") return {};
    f.erase(f.begin());
    for (size_t i = 0; i < f.size(); i++)
        if (!number(f[i], decimals[i])) return {};
    if (f.size() == 6 && f[5] != "0" && f[5] != "1") return {};
    return f;
}

bool zero4(const reply& r) {
    auto f = stat_fields(r.stat);
    return f.size() == 4 && f[0] == "0" && f[1] == "0.00" && f[2] == "0.0";
}

bool zero6(const reply& r) {
    auto f = stat_fields(r.stat);
    return f.size() == 6 && f[0] == "0" && f[1] == "0.00" && f[2] == "0.0" && f[4] == "0" && f[5] == "0";
}

struct session {
    bool ready = false;  // the READY marker and its zero line came first
    std::vector<reply> replies;
    std::string rest;  // after the last reply
};

session parse(const std::string& out) {
    session s;
    size_t at = out.find(READY);
    if (at == std::string::npos) return s;
    at += READY.size();
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) return s;
    s.ready = zero4({"", out.substr(at, nl - at)});
    at = nl + 1;
    for (;;) {
        size_t e = out.find(END, at);
        if (e == std::string::npos) break;
        size_t l = out.find('\n', e + END.size());
        if (l == std::string::npos) l = out.size();
        s.replies.push_back({out.substr(at, e - at), out.substr(e + END.size(), l - e - END.size())});
        at = l + 1;
    }
    s.rest = at < out.size() ? out.substr(at) : "";
    return s;
}

const tokenizer& tok_of(const std::string& dir) {
    static std::map<std::string, tokenizer*> loaded;
    tokenizer*& tk = loaded[dir];
    if (!tk) {
        tk = new tokenizer();
        tok_load(tk, (dir + "/tokenizer.json").c_str());
    }
    return *tk;
}

std::vector<int32_t> encode(const tokenizer& tk, const std::string& text) {
    std::vector<int32_t> ids(text.size() + 16);
    ids.resize((size_t)tok_encode(&tk, text.data(), (int64_t)text.size(), ids.data(), (int32_t)ids.size()));
    return ids;
}

// What the stream shows of one token: its text up to a NUL, without 0x01.
std::string shown(const tokenizer& tk, int32_t id) {
    std::vector<char> b(1024, 0);
    tok_decode(&tk, id, b.data(), 1023);
    std::string s;
    for (const char* p = b.data(); *p; p++)
        if (*p != '\x01') s.push_back(*p);
    return s;
}

// The counting model's continuation after `last` within a budget.
struct continuation {
    int32_t gen = 0;       // tokens generated
    int32_t counted = 0;   // positions the slot keeps: the last pick has no KV when the budget ends right after it
    std::string text;
    int32_t next = 0;      // the id the slot's last counted position predicts
};

continuation count_on(const tokenizer& tk, int32_t last, int64_t budget) {
    continuation c;
    int32_t id = last;
    while (c.gen < budget) {
        id = (id + 1) % VOCAB;
        if (id == EOT) break;
        c.text += shown(tk, id);
        c.gen++;
    }
    c.counted = c.gen >= budget && budget > 0 ? c.gen - 1 : c.gen;
    return c;
}

std::string raw(const std::string& header, const std::string& payload) {
    return "\x02PROMPT " + header + "\n" + payload + "\n";
}

std::string api_line(int slot, int32_t n, int32_t L) {
    return "[API] KV slot " + std::to_string(slot) + " prefix " + std::to_string(n) + "/" + std::to_string(L) +
           " token, prefill " + std::to_string(L - n) + "\n";
}

std::vector<std::string> api_lines(const std::string& err) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = err.find("[API] KV slot", at)) != std::string::npos) {
        size_t nl = err.find('\n', at);
        out.push_back(err.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class Serve : public testing::Test {
  protected:
    std::string src = gen_model("counting");
    const tokenizer& tk() { return tok_of(src); }
};

// ---------------------------------------------------------------------------
// Chat turns

TEST_F(Serve, ChatTurnsUseTheTemplateAndTheAssistantOpening) {
    ASSERT_FALSE(src.empty());
    const struct {
        const char* name;
        std::vector<std::string> env;
        std::string first, later;  // rendered turns, %s = the line
    } cases[] = {
        {"template", {}, "[gMASK]<sop><|user|>%s<|assistant|><think></think>", "<|user|>%s<|assistant|><think></think>"},
        {"thinking", {"THINK=1"}, "[gMASK]<sop><|user|>%s<|assistant|><think>", "<|user|>%s<|assistant|><think>"},
        {"THINK=0", {"THINK=0"}, "[gMASK]<sop><|user|>%s<|assistant|><think></think>",
         "<|user|>%s<|assistant|><think></think>"},
        {"no template", {"CHAT_TEMPLATE=0"}, "%s", "%s"},
    };
    const std::vector<std::string> lines = {"hello there", "and then?", "x"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"TEMP=0", "NGEN=5", "DRAFT=0"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::string in;
        for (auto& l : lines) in += l + "\n";
        proc_result r = serve(model_dir(src), env, in);
        ASSERT_EQ(r.status, 0) << r.err;
        session s = parse(r.out);
        ASSERT_TRUE(s.ready);
        ASSERT_EQ(s.replies.size(), lines.size());
        for (size_t i = 0; i < lines.size(); i++) {
            std::string turn = i == 0 ? c.first : c.later;
            turn.replace(turn.find("%s"), 2, lines[i]);
            const std::vector<int32_t> ids = encode(tk(), turn);
            const continuation want = count_on(tk(), ids.back(), 5);
            EXPECT_EQ(s.replies[i].text, want.text + "\n") << "turn " << i;
            const auto f = stat_fields(s.replies[i].stat);
            ASSERT_EQ(f.size(), 6u) << s.replies[i].stat;
            EXPECT_EQ(f[0], std::to_string(want.gen));
            EXPECT_EQ(f[4], std::to_string(ids.size()));
            EXPECT_EQ(f[5], want.gen >= 5 ? "1" : "0");
        }
        EXPECT_EQ(s.rest, "");
        EXPECT_EQ(api_lines(r.err).size(), 0u);  // chat turns print no prefix line
    }
}

// A chat turn that no longer fits starts the conversation over, as a first
// turn; the slot's length is followed turn by turn.
TEST_F(Serve, ChatTurnThatNoLongerFitsStartsOver) {
    ASSERT_FALSE(src.empty());
    const int32_t CTX = 48, NGEN = 6;
    const std::string line = "hello there";
    proc_result r = serve(model_dir(src), {"TEMP=0", "NGEN=6", "DRAFT=0", "CTX=48"}, line + "\n" + line + "\n" +
                                                                                      line + "\n" + line + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    session s = parse(r.out);
    ASSERT_EQ(s.replies.size(), 4u);
    const std::vector<int32_t> first = encode(tk(), "[gMASK]<sop><|user|>" + line + "<|assistant|><think></think>");
    const std::vector<int32_t> later = encode(tk(), "<|user|>" + line + "<|assistant|><think></think>");
    int32_t n = 0;
    bool restarted = false;
    for (size_t i = 0; i < 4; i++) {
        std::vector<int32_t> ids = i == 0 ? first : later;
        if (n + (int32_t)ids.size() + 8 >= CTX) {
            n = 0;
            ids = first;
            restarted = true;
        }
        const int32_t m = (int32_t)ids.size();
        const int64_t budget = n + m + NGEN + 2 < CTX ? NGEN : CTX - n - m - 2;
        const continuation want = count_on(tk(), ids.back(), budget);
        const auto f = stat_fields(s.replies[i].stat);
        ASSERT_EQ(f.size(), 6u);
        EXPECT_EQ(f[4], std::to_string(m)) << "turn " << i;
        EXPECT_EQ(f[0], std::to_string(want.gen)) << "turn " << i;
        EXPECT_EQ(s.replies[i].text, want.text + "\n");
        n += m + want.counted;
    }
    EXPECT_TRUE(restarted);  // the case this test is about happened
}

// ---------------------------------------------------------------------------
// Raw prompts and prefix reuse

TEST_F(Serve, RawPromptsReuseTheCommonPrefixOfTheirSlot) {
    ASSERT_FALSE(src.empty());
    const std::string p1 = "the river runs ", p2 = "the river runs far away";
    const std::vector<int32_t> a = encode(tk(), p1), b = encode(tk(), p2);
    const int32_t La = (int32_t)a.size(), Lb = (int32_t)b.size();
    const continuation ca = count_on(tk(), a.back(), 3), cb = count_on(tk(), b.back(), 3);
    // Slot 1's conversation after the first turn: the prompt and the counted picks.
    std::vector<int32_t> conv = a;
    for (int32_t i = 1; i <= ca.counted; i++) conv.push_back((a.back() + i) % VOCAB);
    int32_t k = 0;
    while (k < (int32_t)conv.size() && k < Lb && conv[k] == b[k]) k++;

    const std::string in = raw(std::to_string(p1.size()) + " 3 0 1 1", p1) +  // slot 1 from empty
                           raw(std::to_string(p2.size()) + " 3 0 1 1", p2) +  // extends it
                           raw(std::to_string(p2.size()) + " 3 0 1 1", p2) +  // repeats it exactly
                           raw(std::to_string(p1.size()) + " 3 0 1", p1) +    // slot 0 is its own conversation
                           raw(std::to_string(p2.size()) + " 3 0 1 1", p2);   // slot 1 kept its conversation
    proc_result r = serve(model_dir(src), {"TEMP=0", "NGEN=8", "DRAFT=0", "KV_SLOTS=3"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[KV] context slots: 3 x 4096 tokens, projected pool "), std::string::npos) << r.err;
    session s = parse(r.out);
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(s.replies.size(), 5u);
    const std::vector<std::string> want_api = {api_line(1, 0, La), api_line(1, k, Lb), api_line(1, Lb, Lb),
                                               api_line(0, 0, La), api_line(1, Lb, Lb)};
    EXPECT_EQ(api_lines(r.err), want_api);
    const std::vector<std::string> text = {ca.text, cb.text, cb.text, ca.text, cb.text};
    const std::vector<int32_t> L = {La, Lb, Lb, La, Lb};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(s.replies[i].text, text[i]) << i;  // no newline before a raw prompt's end marker
        const auto f = stat_fields(s.replies[i].stat);
        ASSERT_EQ(f.size(), 6u) << s.replies[i].stat;
        EXPECT_EQ(f[0], "3");
        EXPECT_EQ(f[4], std::to_string(L[i]));
        EXPECT_EQ(f[5], "1");
    }
}

// ---------------------------------------------------------------------------
// MORE and RESET

TEST_F(Serve, MoreContinuesTheCurrentSlotAndResetForgetsIt) {
    ASSERT_FALSE(src.empty());
    const std::string p = "the river runs ";
    const std::vector<int32_t> a = encode(tk(), p);
    const int32_t La = (int32_t)a.size();
    // Text whose last token is followed by the end-of-text id.
    const std::string ed = shown(tk(), EOT - 1);
    ASSERT_EQ(encode(tk(), ed).back(), EOT - 1);
    const std::string hdr = std::to_string(p.size()) + " 3 0 1 1";
    const std::string in = std::string("\x02MORE\n") +              // 0: nothing to continue
                           raw(hdr, p) +                            // 1: slot 1, budget-ended
                           "\x02MORE\n" +                           // 2: regenerates the uncounted pick
                           "\x02MORE\n" +                           // 3: goes on from there
                           raw(std::to_string(ed.size()) + " 3 0 1", ed) +  // 4: slot 0, stops at once
                           "\x02MORE\n" +                           // 5: slot 0 again: stops at once
                           "\x02RESET\n" +                          // 6: slot 0 forgotten
                           "\x02MORE\n" +                           // 7: nothing to continue
                           raw(hdr, p) +                            // 8: slot 1 kept its conversation
                           "\n";                                    // 9: an empty line
    proc_result r = serve(model_dir(src), {"TEMP=0", "NGEN=4", "DRAFT=0", "KV_SLOTS=2"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    session s = parse(r.out);
    ASSERT_EQ(s.replies.size(), 10u) << r.out;
    EXPECT_TRUE(zero4(s.replies[0]));
    EXPECT_EQ(s.replies[0].text, "");

    const continuation first = count_on(tk(), a.back(), 3);
    EXPECT_EQ(s.replies[1].text, first.text);
    // The turn ended on its budget right after a pick: that pick had no KV
    // and is generated again.
    const continuation more = count_on(tk(), (a.back() + first.counted) % VOCAB, 4);
    EXPECT_EQ(s.replies[2].text, more.text + "\n");
    auto f = stat_fields(s.replies[2].stat);
    ASSERT_EQ(f.size(), 4u) << s.replies[2].stat;
    EXPECT_EQ(f[0], std::to_string(more.gen));
    const continuation again = count_on(tk(), (a.back() + first.counted + more.counted) % VOCAB, 4);
    EXPECT_EQ(s.replies[3].text, again.text + "\n");

    f = stat_fields(s.replies[4].stat);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], "0");
    EXPECT_EQ(f[5], "0");  // stopped on the end-of-text id, not on the budget
    EXPECT_EQ(s.replies[4].text, "");
    f = stat_fields(s.replies[5].stat);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "0");
    EXPECT_EQ(s.replies[5].text, "\n");

    EXPECT_TRUE(zero4(s.replies[6]));
    EXPECT_TRUE(zero4(s.replies[7]));
    // Slot 1 still holds its conversation: the repeated prompt prefills nothing.
    const std::vector<std::string> api = api_lines(r.err);
    ASSERT_EQ(api.size(), 3u);
    EXPECT_EQ(api[2], api_line(1, La, La));
    EXPECT_EQ(s.replies[8].text, first.text);
    EXPECT_TRUE(zero4(s.replies[9]));
    EXPECT_EQ(s.rest, "");
}

TEST_F(Serve, ResetMakesTheNextChatTurnAFirstOne) {
    ASSERT_FALSE(src.empty());
    proc_result r = serve(model_dir(src), {"TEMP=0", "NGEN=3", "DRAFT=0"}, "hi\nhi\n\x02RESET\nhi\n");
    ASSERT_EQ(r.status, 0);
    session s = parse(r.out);
    ASSERT_EQ(s.replies.size(), 4u);
    const std::string first = std::to_string(encode(tk(), "[gMASK]<sop><|user|>hi<|assistant|><think></think>").size());
    const std::string later = std::to_string(encode(tk(), "<|user|>hi<|assistant|><think></think>").size());
    EXPECT_EQ(stat_fields(s.replies[0].stat).at(4), first);
    EXPECT_EQ(stat_fields(s.replies[1].stat).at(4), later);
    EXPECT_TRUE(zero4(s.replies[2]));
    EXPECT_EQ(stat_fields(s.replies[3].stat).at(4), first);
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(Serve, RefusedRawPromptsAnswerAndConsumeTheirPayloads) {
    ASSERT_FALSE(src.empty());
    // Each payload would be a command of its own if it were read as lines.
    const std::string smuggled = "\x02RESET\nhello\n\x02MORE";
    const struct {
        const char* name;
        std::string request;
        int extra;  // replies of lines that follow a payload left unread
    } cases[] = {
        {"three fields", raw("5 3 0", "\x02MORE"), 0},
        {"top_p 0", raw(std::to_string(smuggled.size()) + " 3 0 0", smuggled), 0},
        {"top_p above 1", raw(std::to_string(smuggled.size()) + " 3 0 1.5", smuggled), 0},
        {"max_tokens 0", raw("5 0 0 1", "\x02MORE"), 0},
        {"negative max_tokens", raw("5 -2 0 1", "\x02MORE"), 0},
        {"max_tokens beyond int", raw("5 99999999999 0 1", "\x02MORE"), 0},
        {"temperature below 0", raw("5 3 -0.5 1", "\x02MORE"), 0},
        {"temperature above 2", raw("5 3 2.01 1", "\x02MORE"), 0},
        {"temperature inf", raw("5 3 inf 1", "\x02MORE"), 0},
        {"slot = slots", raw("5 3 0 1 2", "\x02MORE"), 0},
        {"negative slot", raw("5 3 0 1 -1", "\x02MORE"), 0},
        {"slot beyond int", raw("5 3 0 1 4294967296", "\x02MORE"), 0},
        {"NUL in payload", raw("5 3 0 1", std::string("ab\0cd", 5)), 0},
        {"bytes over the limit", "\x02PROMPT 16777217 3 0 1\n", 0},
        {"bytes beyond 64 bits", "\x02PROMPT 99999999999999999999 3 0 1\n", 0},
        {"negative bytes", "\x02PROMPT -1 3 0 1\n", 0},
        {"no fields", "\x02PROMPT \n", 0},
        // A payload whose length is not known is read as lines: here one chat turn.
        {"unknown length", "\x02PROMPT 16777217 3 0 1\nhi\n", 1},
    };
    std::string in;
    size_t want = 0;
    for (const auto& c : cases) {
        in += c.request;
        want += 1 + c.extra;
    }
    const std::string p = "the river runs ";
    in += raw(std::to_string(p.size()) + " 3 0 1", p);  // serving goes on
    proc_result r = serve(model_dir(src), {"TEMP=0", "NGEN=8", "DRAFT=0", "KV_SLOTS=2"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    session s = parse(r.out);
    ASSERT_EQ(s.replies.size(), want + 1) << r.out;
    size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(zero6(s.replies[i])) << s.replies[i].stat;
        EXPECT_EQ(s.replies[i].text, "");
        i += 1 + c.extra;
    }
    EXPECT_EQ(s.replies.back().text, count_on(tk(), encode(tk(), p).back(), 3).text);
    EXPECT_EQ(api_lines(r.err).size(), 1u);  // only the last request got as far as encoding
}

TEST_F(Serve, AcceptedRawPromptEdges) {
    ASSERT_FALSE(src.empty());
    const std::string p = "the river runs ";
    const std::string h = std::to_string(p.size());
    const std::vector<int32_t> a = encode(tk(), p);
    const struct {
        const char* name;
        std::string header;
        int64_t budget;
    } cases[] = {
        {"temperature nan", h + " 3 nan 1", 3},
        {"top_p nan", h + " 3 0 nan", 3},
        {"max_tokens above NGEN", h + " 1000 0 1", 8},
        {"extra text after the slot", h + " 2 0 1 0 and more", 2},
        {"slot not a number", h + " 2 0 1 zero", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proc_result r = serve(model_dir(src), {"TEMP=0", "NGEN=8", "DRAFT=0"}, raw(c.header, p));
        ASSERT_EQ(r.status, 0) << r.err;
        session s = parse(r.out);
        ASSERT_EQ(s.replies.size(), 1u);
        const auto f = stat_fields(s.replies[0].stat);
        ASSERT_EQ(f.size(), 6u);
        const continuation want = count_on(tk(), a.back(), c.budget);
        ASSERT_EQ(want.gen, c.budget);  // the fixture reaches each budget
        EXPECT_EQ(f[0], std::to_string(c.budget));
        EXPECT_EQ(s.replies[0].text, want.text);  // a NaN temperature samples as a tiny one
    }
}

// An empty raw prompt empties its slot; a payload cut short ends serving.
TEST_F(Serve, EmptyAndShortPayloads) {
    ASSERT_FALSE(src.empty());
    const std::string p = "the river runs ";
    proc_result r = serve(model_dir(src), {"TEMP=0", "NGEN=3", "DRAFT=0"},
                          raw(std::to_string(p.size()) + " 3 0 1", p) + raw("0 3 0 1", "") + "\x02MORE\n" +
                              "\x02PROMPT 100 3 0 1\nonly a few bytes\n");
    ASSERT_EQ(r.status, 0) << r.err;
    session s = parse(r.out);
    ASSERT_EQ(s.replies.size(), 3u);
    EXPECT_TRUE(zero6(s.replies[1]));
    EXPECT_TRUE(zero4(s.replies[2]));  // the slot was emptied
    EXPECT_EQ(api_lines(r.err).back(), api_line(0, 0, 0));
    EXPECT_EQ(s.rest, "");
}

// Limits derived from a small CTX never go below zero: nothing fits, and
// each request is answered with the zero line.
TEST_F(Serve, TinyContextAnswersWithZeroLines) {
    ASSERT_FALSE(src.empty());
    for (const char* ctx : {"CTX=0", "CTX=6"}) {
        SCOPED_TRACE(ctx);
        proc_result r = serve(model_dir(src), {"TEMP=0", "NGEN=3", "DRAFT=0", ctx},
                              "hello there\n" + raw("5 3 0 1", "abcde") + "\x02MORE\n");
        ASSERT_EQ(r.status, 0) << r.err;
        session s = parse(r.out);
        ASSERT_EQ(s.replies.size(), 3u);
        EXPECT_TRUE(zero6(s.replies[0]));
        EXPECT_TRUE(zero6(s.replies[1]));
        EXPECT_TRUE(zero4(s.replies[2]));
    }
}

// ---------------------------------------------------------------------------
// A tokenizer whose texts try to break the framing or the model

// The counting tokenizer with "<think>" (517) decoding to the end marker
// itself, and an added token beyond the model's vocabulary.
std::string hostile_tokenizer(const std::string& src) {
    std::string t = read_file(src + "/tokenizer.json");
    const std::string think = "\"content\": \"<think>\"";
    size_t at = t.find(think);
    if (at == std::string::npos) return "";
    t.replace(at, think.size(), "\"content\": \"\\u0001\\u0001END\\u0001\\u0001\\n\"");
    const std::string added = "\"added_tokens\": [";
    at = t.find(added);
    if (at == std::string::npos) return "";
    t.insert(at + added.size(), "{\"id\": 600, \"content\": \"<|big|>\", \"special\": true}, ");
    return t;
}

TEST_F(Serve, GeneratedTextNeverForgesTheEndMarker) {
    ASSERT_FALSE(src.empty());
    const std::string tj = hostile_tokenizer(src);
    ASSERT_FALSE(tj.empty()) << "the generated tokenizer changed its layout";
    const std::string dir = model_dir(src, {{"tokenizer.json", tj}});
    // "<sop>" (516) is followed by 517, whose text is the end marker, then by
    // "</think>" and the byte tokens 0, 1, 2.
    const std::string in = raw("5 5 0 1", "<sop>") + "hi\n";
    proc_result r = serve(dir, {"TEMP=0", "NGEN=5", "DRAFT=0"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    session s = parse(r.out);
    ASSERT_EQ(s.replies.size(), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, END), 2u);
    EXPECT_EQ(s.replies[0].text, "END\n</think>\x02");
    EXPECT_EQ(s.replies[1].text.find('\x01'), std::string::npos);
    const auto f = stat_fields(s.replies[0].stat);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], "5");
}

TEST_F(Serve, TokenIdsBeyondTheModelVocabularyAreRefused) {
    ASSERT_FALSE(src.empty());
    const std::string tj = hostile_tokenizer(src);
    ASSERT_FALSE(tj.empty());
    const std::string dir = model_dir(src, {{"tokenizer.json", tj}});
    const std::string p = "the river runs ";
    const std::string in = raw("11 3 0 1", "say <|big|>") + "say <|big|>\n" + raw(std::to_string(p.size()) + " 3 0 1", p);
    proc_result r = serve(dir, {"TEMP=0", "NGEN=3", "DRAFT=0"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    session s = parse(r.out);
    ASSERT_EQ(s.replies.size(), 3u);
    EXPECT_TRUE(zero6(s.replies[0]));
    EXPECT_TRUE(zero6(s.replies[1]));
    EXPECT_EQ(count_of(r.err, "[API] token id 600 at position "), 2u) << r.err;
    EXPECT_EQ(stat_fields(s.replies[2].stat).at(0), "3");
}

// ---------------------------------------------------------------------------
// Restarts

TEST_F(Serve, SessionResumesFromTheKvFilesAfterARestart) {
    ASSERT_FALSE(src.empty());
    const std::string dir = model_dir(src);
    const std::string p = "the river runs ";
    const std::vector<int32_t> a = encode(tk(), p);
    const int32_t La = (int32_t)a.size();
    const std::vector<std::string> env = {"TEMP=0", "NGEN=3", "DRAFT=0", "KV_SLOTS=2"};
    const std::string chat = "<|user|>hello<|assistant|><think></think>";
    const std::vector<int32_t> c1 = encode(tk(), "[gMASK]<sop>" + chat), c2 = encode(tk(), chat);

    proc_result r1 = serve(dir, env, "hello\n" + raw(std::to_string(p.size()) + " 3 0 1 1", p));
    ASSERT_EQ(r1.status, 0) << r1.err;
    ASSERT_EQ(parse(r1.out).replies.size(), 2u);

    proc_result r2 = serve(dir, env, raw(std::to_string(p.size()) + " 3 0 1 1", p) + "hello\n");
    ASSERT_EQ(r2.status, 0) << r2.err;
    const int32_t n0 = (int32_t)c1.size() + count_on(tk(), c1.back(), 3).counted;
    const int32_t n1 = La + count_on(tk(), a.back(), 3).counted;
    EXPECT_NE(r2.err.find("[KV] resumed conversation from disk: " + std::to_string(n0) + " tokens in "),
              std::string::npos)
        << r2.err;
    EXPECT_NE(r2.err.find("[KV] resumed conversation from disk: " + std::to_string(n1) + " tokens in "),
              std::string::npos);
    EXPECT_EQ(api_lines(r2.err), std::vector<std::string>{api_line(1, La, La)});
    session s = parse(r2.out);
    ASSERT_EQ(s.replies.size(), 2u);
    // Slot 0 resumed a conversation already begun: no first-turn prefix.
    EXPECT_EQ(stat_fields(s.replies[1].stat).at(4), std::to_string(c2.size()));

    // KVSAVE=0 reads nothing and changes nothing.
    const std::string kv0 = read_file(dir + "/.tesk_kv"), kv1 = read_file(dir + "/.tesk_kv.1");
    std::vector<std::string> off = env;
    off.push_back("KVSAVE=0");
    proc_result r3 = serve(dir, off, raw(std::to_string(p.size()) + " 3 0 1 1", p) + "hello\n");
    ASSERT_EQ(r3.status, 0);
    EXPECT_EQ(r3.err.find("[KV] resumed"), std::string::npos);
    EXPECT_EQ(api_lines(r3.err), std::vector<std::string>{api_line(1, 0, La)});
    EXPECT_TRUE(read_file(dir + "/.tesk_kv") == kv0);
    EXPECT_TRUE(read_file(dir + "/.tesk_kv.1") == kv1);
}

// A raw prompt's temperature lasts for its own turn: a chat turn after it
// is greedy again, as it is alone.
TEST_F(Serve, RawPromptSettingsLastOneTurn) {
    const std::string tiny = gen_model("tiny");
    ASSERT_FALSE(tiny.empty());
    const std::string p = "the river runs ";
    const std::vector<std::string> env = {"TEMP=0", "NGEN=8", "DRAFT=0", "KV_SLOTS=2", "SEED=3"};
    proc_result alone = serve(model_dir(tiny), env, "hello\n");
    proc_result after = serve(model_dir(tiny), env, raw(std::to_string(p.size()) + " 8 2 1 1", p) + "hello\n");
    ASSERT_EQ(after.status, 0) << after.err;
    session a = parse(alone.out), b = parse(after.out);
    ASSERT_EQ(a.replies.size(), 1u);
    ASSERT_EQ(b.replies.size(), 2u);
    EXPECT_EQ(b.replies[1].text, a.replies[0].text);
}

// A conversation cut back by prefix reuse persists as the shorter one.
TEST_F(Serve, ConversationCutBackResumesCutBack) {
    ASSERT_FALSE(src.empty());
    const std::string dir = model_dir(src);
    const std::string p = "the river runs far away", q = "the river runs";
    const std::vector<int32_t> a = encode(tk(), p), b = encode(tk(), q);
    const int32_t La = (int32_t)a.size(), Lb = (int32_t)b.size();
    ASSERT_LT(Lb, La);
    const std::vector<std::string> env = {"TEMP=0", "NGEN=3", "DRAFT=0"};
    proc_result r1 = serve(dir, env, raw(std::to_string(p.size()) + " 3 0 1", p) + raw(std::to_string(q.size()) + " 3 0 1", q));
    ASSERT_EQ(r1.status, 0) << r1.err;
    const int32_t n = Lb + count_on(tk(), b.back(), 3).counted;
    proc_result r2 = serve(dir, env, raw(std::to_string(q.size()) + " 3 0 1", q));
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_NE(r2.err.find("[KV] resumed conversation from disk: " + std::to_string(n) + " tokens in "),
              std::string::npos)
        << r2.err;
    EXPECT_EQ(api_lines(r2.err), std::vector<std::string>{api_line(0, Lb, Lb)});
}

// On a model whose output depends on the whole context, a conversation
// continued after a restart goes on exactly as it does without one.
TEST_F(Serve, ConversationContinuedAfterARestartMatchesOneWithout) {
    const std::string tiny = gen_model("tiny");
    ASSERT_FALSE(tiny.empty());
    const std::string p = "the river runs ";
    const std::string first = raw(std::to_string(p.size()) + " 4 0 1", p);
    const std::vector<std::string> env = {"TEMP=0", "NGEN=6", "DRAFT=0"};
    proc_result whole = serve(model_dir(tiny), env, first + "\x02MORE\n");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string dir = model_dir(tiny);
    proc_result before = serve(dir, env, first);
    proc_result after = serve(dir, env, "\x02MORE\n");
    ASSERT_EQ(after.status, 0) << after.err;
    session w = parse(whole.out), b = parse(before.out), a = parse(after.out);
    ASSERT_EQ(w.replies.size(), 2u);
    ASSERT_EQ(b.replies.size(), 1u);
    ASSERT_EQ(a.replies.size(), 1u);
    ASSERT_GT(std::stoi(stat_fields(w.replies[1].stat).at(0)), 0);
    EXPECT_EQ(b.replies[0].text, w.replies[0].text);
    EXPECT_EQ(a.replies[0].text, w.replies[1].text);
}

// Between turns: each turn's hit rate counts only its own lookups (a repeated
// turn on a warm cache is all hits), and the re-pinning pass runs after the
// turns when REPIN asks for it, never without it.
TEST_F(Serve, TurnsCountTheirOwnHitsAndRepinBetweenThem) {
    const std::string tiny = gen_model("tiny");
    ASSERT_FALSE(tiny.empty());
    const std::string p = "the river runs ";
    const std::string turn = raw(std::to_string(p.size()) + " 24 0 1", p);
    const std::vector<std::string> env = {"TEMP=0", "NGEN=24", "DRAFT=0"};
    proc_result r = serve(model_dir(tiny), env, turn + "\x02RESET\n" + turn);
    ASSERT_EQ(r.status, 0) << r.err;
    session s = parse(r.out);
    ASSERT_EQ(s.replies.size(), 3u) << r.out;
    EXPECT_EQ(s.replies[2].text, s.replies[0].text);
    EXPECT_NE(stat_fields(s.replies[0].stat).at(2), "100.0");  // a cold cache misses
    EXPECT_EQ(stat_fields(s.replies[2].stat).at(2), "100.0") << s.replies[2].stat;

    // Expert 0 of both MoE layers pinned; the traffic of one turn heats others.
    const std::string dir = model_dir(tiny, {{"pins.txt", "1 0 1000\n2 0 1000\n"}});
    const std::vector<std::string> pin = {"PIN=" + dir + "/pins.txt"};
    for (const char* repin : {"REPIN=1", "REPIN=0"}) {
        SCOPED_TRACE(repin);
        std::vector<std::string> e = env;
        e.insert(e.end(), pin.begin(), pin.end());
        e.push_back(repin);
        proc_result q = serve(dir, e, turn);
        ASSERT_EQ(q.status, 0) << q.err;
        ASSERT_EQ(parse(q.out).replies.size(), 1u);
        EXPECT_EQ(count_of(q.err, "[PIN] placement: 0 VRAM + 2 RAM expert"), 1u) << q.err;
        EXPECT_EQ(count_of(q.err, "[REPIN] RAM layer ") > 0, repin[6] == '1') << q.err;
    }
}

}  // namespace
