// Plain generation end to end: the engine program as a subprocess on
// generated checkpoints. The counting model's continuation is known exactly
// (token t is followed by t + 1 mod vocab_size), so its streamed text is
// checked byte for byte against the tokenizer's own decoding.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frontend/tok.h"
#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/text.h"
#include "support/tok_fixture.h"

namespace {

// Variables a test environment might carry into the child.
const std::vector<std::string> CLEAN = {"SCORE",  "SERVE",     "SERVE_BATCH", "PROMPT", "STATS",   "MTP",
                                        "DSA",    "DRAFT",     "DSA_TOPK",    "PIN",    "AUTOPIN", "RAM_GB",
                                        "CTX",    "KV_SLOTS",  "REF",         "NGEN",   "TEMP",    "SEED",
                                        "NUCLEUS", "MTP_DEBUG", "ABSORB",     "TOPK",   "TOPP",    "GRAMMAR",
                                        "LOOKA",  "PILOT_REAL", "IDOT",       "MTP_SWAP", "MTP_PRENORM"};

proc_result run_gen(const std::string& dir, const std::vector<std::string>& env) {
    std::vector<std::string> e = CLEAN;
    e.push_back("SNAP=" + dir);
    e.insert(e.end(), env.begin(), env.end());
    return run_proc({ORV_BIN}, e);
}

// What plain generation wrote after the prompt's echo, up to the report.
struct gen_output {
    bool ok;            // the prompt line, the echo and the report were found
    std::string text;   // streamed continuation
    std::string report; // from the line after "---" to the end
};

gen_output split_output(const std::string& out, const std::string& prompt) {
    gen_output g{false, "", ""};
    size_t p = out.find("\nprompt: ");
    if (p == std::string::npos) return g;
    size_t echo = out.find('\n', p + 1);
    if (echo == std::string::npos || out.compare(echo + 1, prompt.size(), prompt) != 0) return g;
    size_t text = echo + 1 + prompt.size();
    size_t bar = out.find("\n---\n", text);
    if (bar == std::string::npos) return g;
    g.ok = true;
    g.text = out.substr(text, bar - text);
    g.report = out.substr(bar + 5);
    return g;
}

// Tokens counted by the report's first line ("%d tokens in ...").
int report_tokens(const std::string& report) { return atoi(report.c_str()); }

// The speculation line's forward count.
long long report_forwards(const std::string& report) {
    std::vector<std::string> l = lines_starting(report, "speculation: ");
    if (l.empty()) return -1;
    size_t at = l[0].find(" (");
    return at == std::string::npos ? -1 : atoll(l[0].c_str() + at + 2);
}

// The counting model's tokenizer, loaded in this process.
const tokenizer* counting_tok(const std::string& dir) { return dir_tokenizer(dir); }

std::vector<int32_t> encode(const tokenizer* tk, const std::string& text) { return encode_text(tk, text); }

// A token's streamed text: its bytes up to the first NUL.
std::string token_text(const tokenizer* tk, int32_t id) {
    char buf[64] = {0};
    tok_decode(tk, id, buf, 63);
    buf[63] = 0;
    return buf;
}

// vocab_size and the end-of-text id of the counting preset: the tokenizer's
// size and its "<|endoftext|>".
struct counting_chain {
    std::string text;
    int tokens;
};

counting_chain expected_chain(const tokenizer* tk, const std::vector<int32_t>& prompt, int ngen) {
    const int32_t V = tk->n_vocab, eos = tok_id_of(tk->specials, tk->n_specials);
    counting_chain c{"", 0};
    int32_t t = prompt.back();
    for (int k = 0; k < ngen; k++) {
        t = (t + 1) % V;
        if (t == eos) break;
        c.text += token_text(tk, t);
        c.tokens++;
    }
    return c;
}

}  // namespace

TEST(Generate, CountingModelContinuesWithTheNextIds) {
    std::string dir = gen_model("counting");
    ASSERT_FALSE(dir.empty());
    const tokenizer* tk = counting_tok(dir);
    const int32_t eos = tok_id_of(tk->specials, tk->n_specials);
    ASSERT_GT(eos, 3);
    // Prompts whose last token is just before the end-of-text id: the chain
    // stops there without printing it.
    std::string before1 = token_text(tk, eos - 1), before3 = token_text(tk, eos - 3);
    ASSERT_EQ(encode(tk, before1), std::vector<int32_t>{eos - 1});
    ASSERT_EQ(encode(tk, before3), std::vector<int32_t>{eos - 3});
    struct tcase {
        const char* name;
        std::string prompt;
        int ngen;
        int tokens;  // expected count, -1 = ngen
    };
    const tcase cases[] = {
        {"plain text", "hello world", 20, -1},
        {"two tokens before the end of text", before3, 10, 2},
        {"end of text first", before1, 10, 0},
        // Past the added tokens the ids wrap to 0, whose text is a NUL byte:
        // it streams nothing.
        {"wraps past the last id", "x<|endoftext|>", 10, -1},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        counting_chain want = expected_chain(tk, encode(tk, c.prompt), c.ngen);
        EXPECT_EQ(want.tokens, c.tokens < 0 ? c.ngen : c.tokens);
        proc_result r = run_gen(dir, {"PROMPT=" + c.prompt, "TEMP=0", "NGEN=" + std::to_string(c.ngen)});
        ASSERT_EQ(r.status, 0) << r.err;
        gen_output g = split_output(r.out, c.prompt);
        ASSERT_TRUE(g.ok) << r.out;
        EXPECT_EQ(g.text, want.text);
        EXPECT_EQ(report_tokens(g.report), want.tokens) << g.report;
    }
}

// Verification keeps exactly the greedy continuation: drafts change the
// number of forwards, never the text. Both attention paths are pinned with
// ABSORB: by default blocks of more than 4 rows take the other path, whose
// int8 activations round differently, and a random model's near-ties follow.
TEST(Generate, HistoryDraftsKeepTheGreedyOutput) {
    // The counting model with a prompt that repeats ":;<=>": the history
    // proposes "=>" after ":;<", which the model accepts, then ":" which it rejects.
    std::string counting = gen_model("counting --no-mtp");
    ASSERT_FALSE(counting.empty());
    const tokenizer* tk = counting_tok(counting);
    const std::string prompt = ":;<=>:;";
    counting_chain want = expected_chain(tk, encode(tk, prompt), 8);
    proc_result plain = run_gen(counting, {"PROMPT=" + prompt, "TEMP=0", "NGEN=8", "DRAFT=0", "MTP_DEBUG=1"});
    proc_result drafted = run_gen(counting, {"PROMPT=" + prompt, "TEMP=0", "NGEN=8", "DRAFT=5", "MTP_DEBUG=1"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(drafted.status, 0) << drafted.err;
    gen_output gp = split_output(plain.out, prompt), gd = split_output(drafted.out, prompt);
    ASSERT_TRUE(gp.ok && gd.ok) << plain.out << drafted.out;
    EXPECT_EQ(gp.text, want.text);
    EXPECT_EQ(gd.text, want.text);
    EXPECT_EQ(count_of(plain.err, "[mtpdbg]"), 0u);
    EXPECT_EQ(lines_starting(drafted.err, "[mtpdbg] draft0=").size(), 1u) << drafted.err;
    EXPECT_NE(drafted.err.find(" HIT\n"), std::string::npos) << drafted.err;
    EXPECT_EQ(report_forwards(gp.report), 7);
    EXPECT_EQ(report_forwards(gd.report), 5) << gd.report;  // two drafts accepted in one forward

    // Random weights: history drafts (no MTP layer), and the MTP layer's hook.
    struct tcase {
        const char* name;
        const char* gen;
        const char* absorb;
        bool history;  // drafts come from the history
    };
    static const tcase cases[] = {
        {"history, absorbed", "tiny --no-mtp", "ABSORB=1", true},
        {"history, plain", "tiny --no-mtp", "ABSORB=0", true},
        {"MTP layer, absorbed", "tiny", "ABSORB=1", false},
        {"MTP layer, plain", "tiny", "ABSORB=0", false},
    };
    const std::string text = "the cat sat on the mat";
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = gen_model(c.gen);
        ASSERT_FALSE(dir.empty());
        std::vector<std::string> env = {"PROMPT=" + text, "TEMP=0", "NGEN=40", "MTP_DEBUG=1", c.absorb};
        env.push_back("DRAFT=0");
        proc_result a = run_gen(dir, env);
        env.back() = "DRAFT=5";
        proc_result b = run_gen(dir, env);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        gen_output ga = split_output(a.out, text), gb = split_output(b.out, text);
        ASSERT_TRUE(ga.ok && gb.ok) << a.out << b.out;
        EXPECT_EQ(ga.text, gb.text);
        EXPECT_EQ(report_tokens(ga.report), report_tokens(gb.report));
        EXPECT_EQ(count_of(a.err, "[mtpdbg]"), 0u);
        // The random model repeats itself within 40 tokens: some drafts were verified.
        if (c.history) {
            EXPECT_GT(count_of(b.err, "[mtpdbg]"), 0u) << b.err;
        }
    }
}

TEST(Generate, EmptyPromptEndsQuietly) {
    std::string dir = gen_model("tiny --seed 31");
    ASSERT_FALSE(dir.empty());
    // Out of order and with a malformed tail: any rewrite would change it.
    const std::string history = "2 5 9\n1 3 77\nnot a triple\n";
    ASSERT_TRUE(write_file(dir + "/.tesk_usage", history));
    proc_result r = run_gen(dir, {"PROMPT="});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("prompt is empty after tokenization\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("---"), std::string::npos) << r.out;
    EXPECT_TRUE(lines_starting(r.out, "prompt: ").empty()) << r.out;
    EXPECT_EQ(read_file(dir + "/.tesk_usage"), history);
}

TEST(Generate, ReportLines) {
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    const std::string prompt = "report";
    struct tcase {
        const char* name;
        std::vector<std::string> env;
        int ngen_shown;  // in the prompt line
        const char* tokens_line;
        const char* experts_line;
        const char* spec_line;
    };
    const tcase cases[] = {
        {"five tokens",
         {"NGEN=5"},
         5,
         "5 tokens in %.2fs (%.2f tok/s) | expert hit rate %.1f%% | RSS %.2f GB",
         "experts loaded/token: %.1f (per-layer %.2f across 2; baseline topk=2) | TOPK=0 TOPP=0.00",
         "speculation: %.2f tokens/forward (%llu forwards per 5 tokens) | MTP acceptance %.0f%% (0/0)"},
        // Prefill only: zero rates, never a division by zero.
        {"no tokens",
         {"NGEN=0"},
         0,
         "0 tokens in %.2fs (0.00 tok/s) | expert hit rate %.1f%% | RSS %.2f GB",
         "experts loaded/token: 0.0 (per-layer 0.00 across 2; baseline topk=2) | TOPK=0 TOPP=0.00",
         "speculation: 1.00 tokens/forward (0 forwards per 0 tokens) | MTP acceptance 0%% (0/0)"},
        // A negative budget generates nothing and keeps the cache large
        // enough for the prompt.
        {"negative budget",
         {"NGEN=-3"},
         0,
         "0 tokens in %.2fs (0.00 tok/s) | expert hit rate %.1f%% | RSS %.2f GB",
         "experts loaded/token: 0.0 (per-layer 0.00 across 2; baseline topk=2) | TOPK=0 TOPP=0.00",
         "speculation: 1.00 tokens/forward (0 forwards per 0 tokens) | MTP acceptance 0%% (0/0)"},
        {"routing limits shown",
         {"NGEN=3", "TOPK=1", "TOPP=0.5"},
         3,
         "3 tokens in %.2fs (%.2f tok/s) | expert hit rate %.1f%% | RSS %.2f GB",
         "experts loaded/token: %.1f (per-layer %.2f across 2; baseline topk=2) | TOPK=1 TOPP=0.50",
         "speculation: %.2f tokens/forward (%llu forwards per 3 tokens) | MTP acceptance %.0f%% (0/0)"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"PROMPT=" + prompt, "TEMP=0", "DRAFT=0"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        proc_result r = run_gen(dir, env);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> pl = lines_starting(r.out, "prompt: ");
        ASSERT_EQ(pl.size(), 1u) << r.out;
        std::string want_prompt =
            "prompt: %d tokens | generating up to " + std::to_string(c.ngen_shown) + " (EOS stop=%d) | n-gram draft=0";
        EXPECT_TRUE(fmt_match(pl[0], want_prompt.c_str())) << pl[0];
        gen_output g = split_output(r.out, prompt);
        ASSERT_TRUE(g.ok) << r.out;
        if (c.ngen_shown == 0) {
            EXPECT_EQ(g.text, "");
        }
        std::vector<std::string> rep = split_lines(g.report);
        // The GPU, pilot and lookahead lines are absent in this build and setting.
        ASSERT_EQ(rep.size(), 5u) << g.report;
        EXPECT_TRUE(fmt_match(rep[0], c.tokens_line)) << rep[0];
        EXPECT_TRUE(fmt_match(rep[1], c.experts_line)) << rep[1];
        EXPECT_TRUE(fmt_match(rep[2], c.spec_line)) << rep[2];
        EXPECT_TRUE(fmt_match(rep[3],
                              "PROFILE: expert-disk %.3fs service / 0.000s wait | expert-matmul %.3fs | attention %.3fs "
                              "(including kvb %.3fs) | lm_head %.3fs | other %.3fs"))
            << rep[3];
        EXPECT_TRUE(
            fmt_match(rep[4], "ATTENTION: projection/RoPE %.3fs | score-softmax-value %.3fs | output projection %.3fs"))
            << rep[4];
    }
}

// Plain generation writes the usage history back; the next start merges it
// and adds the same greedy run's selections again.
TEST(Generate, UsageHistoryWrittenAndMergedAtTheNextStart) {
    std::string dir = gen_model("tiny --seed 23");
    ASSERT_FALSE(dir.empty());
    const std::string usage = dir + "/.tesk_usage";
    const std::string stats = make_temp_dir("gen-stats") + "/stats.txt";
    // No drafts: the MTP layer never runs, so only the main MoE layers select.
    std::vector<std::string> env = {"PROMPT=remember the experts", "TEMP=0", "NGEN=6", "DRAFT=0", "STATS=" + stats};

    proc_result r1 = run_gen(dir, env);
    ASSERT_EQ(r1.status, 0) << r1.err;
    EXPECT_EQ(r1.err.find("[USAGE]"), std::string::npos) << r1.err;
    std::string first = read_file(usage);
    long long total = 0, lines = 0;
    std::map<std::pair<int, int>, unsigned long long> counts;
    for (const std::string& l : split_lines(first)) {
        int layer, expert;
        unsigned long long c;
        ASSERT_EQ(sscanf(l.c_str(), "%d %d %llu", &layer, &expert, &c), 3) << l;
        EXPECT_TRUE(layer == 1 || layer == 2) << l;  // the MoE layers of the tiny preset
        EXPECT_GT(c, 0u);
        counts[{layer, expert}] = c;
        total += (long long)c;
        lines++;
    }
    ASSERT_GT(total, 0);
    EXPECT_EQ(read_file(stats), first);
    EXPECT_NE(r1.err.find("[STATS] " + std::to_string(total) + " selections across " + std::to_string(lines) +
                          " distinct experts -> " + stats + "\n"),
              std::string::npos)
        << r1.err;

    proc_result r2 = run_gen(dir, env);
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_NE(r2.err.find("[USAGE] expert history: " + std::to_string(total) + " selections (" + usage + ")\n"),
              std::string::npos)
        << r2.err;
    std::string doubled;
    for (auto& kv : counts)
        doubled += std::to_string(kv.first.first) + " " + std::to_string(kv.first.second) + " " +
                   std::to_string(kv.second * 2) + "\n";
    EXPECT_EQ(read_file(usage), doubled);
    EXPECT_EQ(read_file(stats), doubled);
}

TEST(Generate, SeedReproducesTheSampledOutput) {
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    const std::string prompt = "once upon a time";
    auto sampled = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> env = {"PROMPT=" + prompt, "NGEN=24", "DRAFT=0"};
        env.insert(env.end(), extra.begin(), extra.end());
        proc_result r = run_gen(dir, env);
        EXPECT_EQ(r.status, 0) << r.err;
        gen_output g = split_output(r.out, prompt);
        EXPECT_TRUE(g.ok) << r.out;
        return g.text;
    };
    const std::string a = sampled({"TEMP=0.7", "SEED=42"});
    EXPECT_EQ(sampled({"TEMP=0.7", "SEED=42"}), a);
    // Without TEMP plain generation samples at 0.7.
    EXPECT_EQ(sampled({"SEED=42"}), a);
    // The seed is used: some other seed draws another continuation.
    bool differs = false;
    for (const char* s : {"SEED=1", "SEED=2", "SEED=3"}) differs |= sampled({"TEMP=0.7", s}) != a;
    EXPECT_TRUE(differs);
}

TEST(Generate, ProgressLineEverySixteenTokens) {
    std::string dir = gen_model("counting");
    ASSERT_FALSE(dir.empty());
    struct tcase {
        int ngen;
        std::vector<int> marks;
    };
    const tcase cases[] = {{15, {}}, {16, {16}}, {32, {16, 32}}};
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.ngen);
        proc_result r = run_gen(dir, {"PROMPT=hello world", "TEMP=0", "DRAFT=0", "NGEN=" + std::to_string(c.ngen)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = lines_starting(r.err, "[t=");
        ASSERT_EQ(lines.size(), c.marks.size()) << r.err;
        for (size_t i = 0; i < lines.size(); i++) {
            std::string want = "[t=" + std::to_string(c.marks[i]) +
                               "  RSS %.2f GB  hit %.0f%%  %.2f tok/s  1.00 tok/fw]";  // no drafts: one token per forward
            EXPECT_TRUE(fmt_match(lines[i], want.c_str())) << lines[i];
            EXPECT_NE(r.err.find("\n" + lines[i] + "\n"), std::string::npos);
        }
    }
}

// The tokenizer knows more ids than this model's vocab_size: a prompt that
// uses one of them is refused before any forward.
TEST(Generate, PromptIdsBeyondTheVocabularyAreRefused) {
    std::string dir = gen_model("tiny --set vocab_size=400");
    ASSERT_FALSE(dir.empty());
    proc_result bad = run_gen(dir, {"PROMPT=hi<|endoftext|>", "TEMP=0", "NGEN=4"});
    EXPECT_EQ(bad.status, 1) << bad.err;
    std::vector<std::string> err = split_lines(bad.err);
    ASSERT_FALSE(err.empty());
    EXPECT_NE(err.back().find("512"), std::string::npos) << bad.err;
    EXPECT_NE(err.back().find("400"), std::string::npos) << bad.err;
    EXPECT_TRUE(lines_starting(bad.out, "prompt: ").empty()) << bad.out;
    EXPECT_EQ(bad.out.find("---"), std::string::npos);

    proc_result good = run_gen(dir, {"PROMPT=hi", "TEMP=0", "NGEN=4"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(split_output(good.out, "hi").ok) << good.out;
}

// The counting preset's MTP layer continues the count, so with the default
// draft count (3, the layer being present) every draft is accepted: a
// forward per four tokens, the same text as without drafts. On the random
// tiny preset the drafts are proposed and rejected, and the text is again
// the one without drafts.
TEST(Generate, MtpDraftsByDefaultKeepTheGreedyOutput) {
    std::string counting = gen_model("counting");
    ASSERT_FALSE(counting.empty());
    const tokenizer* tk = counting_tok(counting);
    const std::string prompt = "hello world";
    counting_chain want = expected_chain(tk, encode(tk, prompt), 20);
    ASSERT_EQ(want.tokens, 20);
    struct tcase {
        const char* name;
        std::vector<std::string> env;
        const char* load_line;
        const char* spec_line;
    };
    const tcase cases[] = {
        {"default",
         {},
         "loaded in %.2fs | resident dense: %.2f MB | layers=3 experts=8 | MTP ACTIVE (draft=3)",
         "speculation: 4.00 tokens/forward (5 forwards per 20 tokens) | MTP acceptance 100%% (15/15)"},
        {"drafts off",
         {"DRAFT=0"},
         "loaded in %.2fs | resident dense: %.2f MB | layers=3 experts=8 | MTP ACTIVE (draft=0)",
         "speculation: 1.05 tokens/forward (19 forwards per 20 tokens) | MTP acceptance 0%% (0/0)"},
        // The last request proposes two for a budget of one: proposals count before the clamp.
        {"two drafts",
         {"DRAFT=2"},
         "loaded in %.2fs | resident dense: %.2f MB | layers=3 experts=8 | MTP ACTIVE (draft=2)",
         "speculation: 2.86 tokens/forward (7 forwards per 20 tokens) | MTP acceptance 93%% (13/14)"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"PROMPT=" + prompt, "TEMP=0", "NGEN=20"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        proc_result r = run_gen(counting, env);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> loaded = lines_starting(r.out, "loaded in ");
        ASSERT_EQ(loaded.size(), 1u) << r.out;
        EXPECT_TRUE(fmt_match(loaded[0], c.load_line)) << loaded[0];
        gen_output g = split_output(r.out, prompt);
        ASSERT_TRUE(g.ok) << r.out;
        EXPECT_EQ(g.text, want.text);
        std::vector<std::string> spec = lines_starting(g.report, "speculation: ");
        ASSERT_EQ(spec.size(), 1u) << g.report;
        EXPECT_TRUE(fmt_match(spec[0], c.spec_line)) << spec[0];
    }

    std::string tiny = gen_model("tiny");
    ASSERT_FALSE(tiny.empty());
    const std::string text = "the cat sat on the mat";
    std::vector<std::string> env = {"PROMPT=" + text, "TEMP=0", "NGEN=30", "ABSORB=1"};
    proc_result drafted = run_gen(tiny, env);
    env.push_back("DRAFT=0");
    proc_result plain = run_gen(tiny, env);
    ASSERT_EQ(drafted.status, 0) << drafted.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    gen_output gd = split_output(drafted.out, text), gp = split_output(plain.out, text);
    ASSERT_TRUE(gd.ok && gp.ok) << drafted.out << plain.out;
    EXPECT_EQ(gd.text, gp.text);
    std::vector<std::string> spec = lines_starting(gd.report, "speculation: ");
    ASSERT_EQ(spec.size(), 1u) << gd.report;
    EXPECT_EQ(spec[0].find("(0/0)"), std::string::npos) << "no MTP drafts were proposed: " << spec[0];
}

// With MTP_SWAP the counting layer continues the token before the picked
// one, so every draft is rejected: after more than 23 proposals with under
// 10% accepted, the next request for drafts switches drafting off, once.
TEST(Generate, MtpDraftsSwitchOffAtLowAcceptance) {
    std::string dir = gen_model("counting");
    ASSERT_FALSE(dir.empty());
    const tokenizer* tk = counting_tok(dir);
    const std::string prompt = "hello world";
    const std::string off = "[MTP] 0% acceptance after 24 proposals: drafts disabled";
    struct tcase {
        const char* name;
        int draft, ngen;
        bool disabled;
        const char* spec_line;
    };
    const tcase cases[] = {
        {"24 proposals, no request after them", 1, 25, false,
         "speculation: 1.04 tokens/forward (24 forwards per 25 tokens) | MTP acceptance 0%% (0/24)"},
        {"the 25th request switches off", 1, 26, true,
         "speculation: 1.04 tokens/forward (25 forwards per 26 tokens) | MTP acceptance 0%% (0/24)"},
        {"three per request", 3, 30, true,
         "speculation: 1.03 tokens/forward (29 forwards per 30 tokens) | MTP acceptance 0%% (0/24)"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        counting_chain want = expected_chain(tk, encode(tk, prompt), c.ngen);
        proc_result r = run_gen(dir, {"PROMPT=" + prompt, "TEMP=0", "MTP_SWAP=1", "DRAFT=" + std::to_string(c.draft),
                                      "NGEN=" + std::to_string(c.ngen)});
        ASSERT_EQ(r.status, 0) << r.err;
        gen_output g = split_output(r.out, prompt);
        ASSERT_TRUE(g.ok) << r.out;
        EXPECT_EQ(g.text, want.text);
        EXPECT_EQ(lines_starting(r.err, "[MTP] 0%").size(), c.disabled ? 1u : 0u) << r.err;
        if (c.disabled) {
            EXPECT_NE(r.err.find("\n" + off + "\n"), std::string::npos) << r.err;
        }
        std::vector<std::string> spec = lines_starting(g.report, "speculation: ");
        ASSERT_EQ(spec.size(), 1u) << g.report;
        EXPECT_TRUE(fmt_match(spec[0], c.spec_line)) << spec[0];
    }
}

// The lookahead report ends the report. On the counting preset attention and
// every MLP add nothing, so a layer's input, its post-attention state and
// the next layer's input are the same row: both router predictors are
// always right. Its two MoE layers keep two experts each, so a single-row
// decoding forward adds 4 to every count.
TEST(Generate, LookaheadReport) {
    auto line = [](const char* label, long long hit, long long tot) {
        char buf[128];
        snprintf(buf, sizeof buf, "  %-38s %5.1f%%  (%lld/%lld)", label, tot ? hit * 100.0 / (double)tot : 0.0, hit,
                 tot);
        return std::string(buf);
    };
    const char* const prev = "previous token (=SPEC prefetch)";
    const char* const input = "layer input, skip attention";
    const char* const next = "next layer (one step ahead)";
    struct tcase {
        const char* name;
        const char* gen;
        std::vector<std::string> env;
        long long tot[3];
    };
    const tcase cases[] = {
        {"eleven single-row forwards", "counting", {"NGEN=12", "DRAFT=0"}, {44, 44, 44}},
        {"TOPP keeps one expert", "counting", {"NGEN=12", "DRAFT=0", "TOPP=0.5"}, {22, 22, 22}},
        {"no decoding forward", "counting", {"NGEN=1", "DRAFT=0"}, {0, 0, 0}},
        // Every forward verifies drafts; the MTP layer's own single rows never count.
        {"verification blocks", "counting", {"NGEN=12", "DRAFT=3"}, {0, 0, 0}},
        {"no MoE layer", "counting --all-dense", {"NGEN=12", "DRAFT=0"}, {0, 0, 0}},
    };
    const std::string prompt = "hello world";
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = gen_model(c.gen);
        ASSERT_FALSE(dir.empty());
        std::vector<std::string> env = {"PROMPT=" + prompt, "TEMP=0", "LOOKA=1"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        proc_result r = run_gen(dir, env);
        ASSERT_EQ(r.status, 0) << r.err;
        gen_output g = split_output(r.out, prompt);
        ASSERT_TRUE(g.ok) << r.out;
        std::vector<std::string> rep = split_lines(g.report);
        ASSERT_EQ(rep.size(), 9u) << g.report;
        EXPECT_EQ(rep[5], "LOOKAHEAD routing \xE2\x80\x94 recall of true experts in predicted top-8:");
        // The previous token's experts are right only sometimes: take its hit count from the line.
        long long hit0 = -1;
        const size_t open = rep[6].rfind('(');
        if (open != std::string::npos) hit0 = atoll(rep[6].c_str() + open + 1);
        EXPECT_GE(hit0, 0);
        EXPECT_LE(hit0, c.tot[0]);
        EXPECT_EQ(rep[6], line(prev, hit0, c.tot[0]));
        EXPECT_EQ(rep[7], line(input, c.tot[1], c.tot[1]));
        EXPECT_EQ(rep[8], line(next, c.tot[2], c.tot[2]));
    }
}
