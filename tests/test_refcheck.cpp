// Reference-check mode end to end: the engine program as a subprocess on
// the tiny preset, against a reference file made from the engine's own
// output (so every variant must agree with it), against altered copies, and
// against malformed files, each refused with one line before any forward.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/ref_model.h"
#include "support/text.h"

namespace {

// Runs the engine program on generated tiny checkpoints and judges it by its exit status and the
// text on its two output streams. run_ref builds the environment and starts one process; write_ref
// puts JSON text in a new file for it; ids_after reads token ids back from a printed line.
// engine_ref chains these twice to build a valid reference, which is kept for the whole test
// process, so a test must copy it before altering it. Expected lines are spelled out literally, so
// they depend on P, BUDGET and the vocabulary size of the generated model.
const std::vector<std::string> CLEAN = {"SCORE", "SERVE",  "SERVE_BATCH", "PROMPT", "STATS",     "MTP",  "DSA",
                                        "DRAFT", "PIN",    "AUTOPIN",     "RAM_GB", "CTX",       "REF",  "TF",
                                        "REPLAY", "REF_FORCE", "NGEN",    "TEMP",   "SEED",      "NUCLEUS",
                                        "MTP_DEBUG", "ABSORB", "TOPK",    "TOPP",   "LOOKA",     "PILOT_REAL"};

// Starts the engine once and returns its status, out and err. SNAP names the checkpoint directory
// and REF the reference file; args are the positional arguments after the program name.
proc_result run_ref(const std::string& dir, const std::string& ref, const std::vector<std::string>& env,
                    const std::vector<std::string>& args = {}) {
    std::vector<std::string> e = CLEAN;
    e.push_back("SNAP=" + dir);
    e.push_back("REF=" + ref);
    // The settings of the case come last, after the bare names of CLEAN, so that "STATS=..." or
    // "TF=1" follows the bare entry for the same variable.
    e.insert(e.end(), env.begin(), env.end());
    std::vector<std::string> argv = {ORV_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_proc(argv, e);
}

std::string json_ids(const std::vector<int>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

// The three arrays of a reference file. full holds the prompt followed by its continuation, and tf
// has one predicted id for each position of full.
struct ref_ids {
    std::vector<int> prompt, full, tf;
    std::string json() const {
        std::string s = "{\"prompt_ids\":" + json_ids(prompt) + ",\"full_ids\":" + json_ids(full);
        // An empty tf leaves the member out altogether instead of writing []. The plain decode
        // accepts such a file; with TF=1 the engine refuses it.
        if (!tf.empty()) s += ",\"tf_pred\":" + json_ids(tf);
        return s + "}";
    }
};

// Each call writes a file of its own (ref0.json, ref1.json, ...) in one shared directory, so a
// path returned earlier keeps its content. A failed write marks the test as failed but still
// returns the path.
std::string write_ref(const std::string& text) {
    static int n = 0;
    static const std::string dir = make_temp_dir("ref");
    const std::string path = dir + "/ref" + std::to_string(n++) + ".json";
    EXPECT_TRUE(write_file(path, text));
    return path;
}

// The ids after a label on one line of out.
std::vector<int> ids_after(const std::string& out, const std::string& label) {
    std::vector<std::string> l = lines_starting(out, label);
    std::vector<int> ids;
    // With no such line, or more than one, the result is empty, so a comparison with the expected
    // ids fails instead of using an arbitrary line.
    if (l.size() != 1) return ids;
    const char* p = l[0].c_str() + label.size();
    char* end;
    // strtol skips the blanks between ids and leaves end at p when no number follows, which ends
    // the loop: " 12 7" gives 12, then 7, then stops at the end of the line.
    for (long v = strtol(p, &end, 10); end != p; v = strtol(p, &end, 10)) {
        ids.push_back((int)v);
        p = end;
    }
    return ids;
}

// Prompt length and number of generated tokens. The literal counts in the tests follow from them:
// 32/32 is BUDGET and 37/37 is P + BUDGET, so a change here means changing those strings too.
const int P = 5, BUDGET = 32;

// A reference file made by the engine: its greedy continuation of a
// 5-token prompt (from a first decode against a dummy continuation), and its
// teacher-forced predictions (the mismatch lines of a check against zeros).
const ref_ids& engine_ref(const std::string& dir) {
    static ref_ids r;
    // Built on the first call only. After a failed run full still holds at least the prompt, so
    // later calls return it without another try; callers therefore assert the size of 37 before
    // they use it.
    if (!r.full.empty()) return r;
    ref_ids d;
    // Gives 11, 48, 85, 122, 159, all inside the vocabulary of 519 that the refusal messages name.
    for (int i = 0; i < P; i++) d.prompt.push_back(11 + 37 * i);
    d.full = d.prompt;
    // Zeros pad the sequence to 37 ids. Their values do not matter, as only the engine's own
    // continuation is read back, but their number sets how many tokens are decoded.
    d.full.resize(P + BUDGET, 0);
    proc_result dec = run_ref(dir, write_ref(d.json()), {});
    EXPECT_EQ(dec.status, 0) << dec.err;
    std::vector<int> cont = ids_after(dec.out, "ORV tesk engine      : ");
    EXPECT_EQ((int)cont.size(), BUDGET) << dec.out;
    r.prompt = d.prompt;
    r.full = d.prompt;
    r.full.insert(r.full.end(), cont.begin(), cont.end());
    // The predictions must belong to the final sequence, so the second run gets the real
    // continuation in place of the zeros.
    d.full = r.full;
    // Against an expected 0 at each position, a mismatch line gives away the engine's prediction
    // in its got= field. A position that really predicts 0 prints no line and keeps the 0 that
    // r.tf starts with.
    d.tf.assign(r.full.size(), 0);
    proc_result tf = run_ref(dir, write_ref(d.json()), {"TF=1"});
    EXPECT_EQ(tf.status, 0) << tf.err;
    r.tf = d.tf;
    for (const std::string& l : lines_starting(tf.err, "[ORACLE] mismatch pos=")) {
        int pos, want, got;
        EXPECT_EQ(sscanf(l.c_str(), "[ORACLE] mismatch pos=%d expected=%d got=%d", &pos, &want, &got), 3) << l;
        if (pos >= 0 && pos < (int)r.tf.size()) r.tf[(size_t)pos] = got;
    }
    return r;
}

std::string tiny() {
    // The static makes the tests that call this share one checkpoint. They check for an empty path
    // before running anything on it.
    static const std::string dir = gen_model("tiny");
    return dir;
}

}  // namespace

// The engine's own reference passes every variant; the teacher-forced check
// exits without the usage dump, the other two end with it.
TEST(RefCheck, EngineReferencePassesEveryVariant) {
    const std::string dir = tiny();
    ASSERT_FALSE(dir.empty());
    const ref_ids& r = engine_ref(dir);
    // The literal counts below and the iterators at begin() + P need the full length, so a short
    // reference stops the test here.
    ASSERT_EQ((int)r.full.size(), P + BUDGET);
    const std::string ref = write_ref(r.json());
    struct vcase {
        const char* name;
        std::vector<std::string> env;
        std::vector<const char*> lines;  // patterns, each matched by one line of standard output
        bool stats;                      // the STATS dump runs
    };
    // Without drafts the figures are fixed: 32 tokens in 31 forwards is 32 / 31 = 1.03. With
    // drafts they depend on how many are accepted, so that pattern leaves them open. The last case
    // sets both switches and expects the replay's report, which shows that REPLAY takes precedence
    // over TF.
    const vcase cases[] = {
        {"reference decode",
         {},
         {"Matching tokens: 32/32",
          "N-gram speculation (DRAFT=%d): %.2f tokens/forward (%llu forwards per 32 tokens)",
          "Expert cache hit rate: %.1f%% (hit=%llu miss=%llu) | RSS: %.2f GB | %.1f tok/s"},
         true},
        {"reference decode without drafts",
         {"DRAFT=0"},
         {"Matching tokens: 32/32", "N-gram speculation (DRAFT=0): 1.03 tokens/forward (31 forwards per 32 tokens)"},
         true},
        {"teacher-forced", {"TF=1"}, {"PREFILL (teacher-forcing) tesk vs oracle: 37/37 positions | %.1f pos/s"}, false},
        {"replay", {"REPLAY=1"}, {"REPLAY decode: 32 tokens in %.3fs | %.2f tok/s | expert hit %.1f%%"}, true},
        {"replay before teacher-forced", {"REPLAY=1", "TF=1"}, {"REPLAY decode: 32 tokens in %.3fs | %.2f tok/s | expert hit %.1f%%"}, true},
    };
    for (const vcase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so a dump left by an earlier case cannot pass for this
        // one's.
        const std::string stats = make_temp_dir("ref-stats") + "/stats.txt";
        std::vector<std::string> env = c.env;
        env.push_back("STATS=" + stats);
        proc_result p = run_ref(dir, ref, env);
        ASSERT_EQ(p.status, 0) << p.err;
        const std::vector<std::string> out = split_lines(p.out);
        for (const char* pat : c.lines) {
            int found = 0;
            for (const std::string& l : out) found += fmt_match(l, pat);
            // Exactly one line must match: none means the report is missing, two that it was
            // printed twice.
            EXPECT_EQ(found, 1) << pat << "\n" << p.out;
        }
        EXPECT_EQ(count_of(p.out, "PROFILE: expert-disk "), 1u) << p.out;
        EXPECT_EQ(count_of(p.err, "[ORACLE]"), 0u) << p.err;
        EXPECT_EQ(count_of(p.err, "[STATS] "), c.stats ? 1u : 0u) << p.err;
        // A dump must leave text in the file; without one, reading the path must give nothing.
        EXPECT_EQ(read_file(stats).empty(), !c.stats);
    }
    // The decode prints both sequences: the engine's equals the oracle's.
    proc_result p = run_ref(dir, ref, {});
    const std::vector<int> oracle = ids_after(p.out, "Reference (oracle): ");
    EXPECT_EQ(oracle, std::vector<int>(r.full.begin() + P, r.full.end()));
    EXPECT_EQ(ids_after(p.out, "ORV tesk engine      : "), oracle);
}

// The teacher-forced predictions themselves, against the float64 reference
// forward rather than the engine's own output: with float weights each
// position's argmax is the reference's wherever its top two logits differ
// by more than 1e-3 of the row's logit range (the engine stays within 1e-5).
TEST(RefCheck, TeacherForcedPredictionsMatchTheFloat64Reference) {
    const std::string dir = gen_model("tiny --no-indexer --no-mtp");
    ASSERT_FALSE(dir.empty());
    ref_ids r;
    // Starts 7, 138, 269, 400, 19. The step 131 is odd and so shares no factor with 512, which
    // makes all 37 ids distinct.
    for (int i = 0; i < P + BUDGET; i++) r.full.push_back((7 + 131 * i) % 512);
    r.prompt.assign(r.full.begin(), r.full.begin() + P);
    r.tf.assign(r.full.size(), 0);
    // The only run here that passes positional arguments; the others use the engine's defaults.
    proc_result p = run_ref(dir, write_ref(r.json()), {"TF=1"}, {"64", "16", "16"});
    ASSERT_EQ(p.status, 0) << p.err;
    // Every position is named by a mismatch line except those predicting 0.
    std::vector<int> got(r.full.size(), 0);
    for (const std::string& l : lines_starting(p.err, "[ORACLE] mismatch pos=")) {
        int pos, want, pred;
        ASSERT_EQ(sscanf(l.c_str(), "[ORACLE] mismatch pos=%d expected=%d got=%d", &pos, &want, &pred), 3) << l;
        // A fatal check, since pos indexes got on the next line.
        ASSERT_TRUE(pos >= 0 && pos < (int)got.size()) << l;
        got[(size_t)pos] = pred;
    }
    const std::vector<std::vector<double>> ref = ref_logits(dir, std::vector<int32_t>(r.full.begin(), r.full.end()));
    ASSERT_EQ(ref.size(), r.full.size());
    int decided = 0;
    for (size_t pos = 0; pos < ref.size(); pos++) {
        const std::vector<double>& row = ref[pos];
        size_t best = 0;
        // The strict comparison keeps the lowest index among equal logits. Such a tie is not
        // judged anyway, as its margin is 0.
        for (size_t i = 1; i < row.size(); i++) best = row[i] > row[best] ? i : best;
        double second = -1e300, lo = row[0];
        for (size_t i = 0; i < row.size(); i++) {
            // The runner-up is searched over all entries except best, so a second entry equal to
            // the maximum gives a margin of 0.
            if (i != best && row[i] > second) second = row[i];
            lo = row[i] < lo ? row[i] : lo;
        }
        // The margin scales with the row: with logits from -10 to 10 the top two must differ by
        // more than 0.02. A completely flat row is skipped too, because 0 <= 0.
        if (row[best] - second <= 1e-3 * (row[best] - lo)) continue;
        decided++;
        EXPECT_EQ(got[pos], (int)best) << "position " << pos;
    }
    // Skipped rows prove nothing, so at least 30 of the 37 positions must have been compared.
    // Without this the test would pass with every row skipped.
    EXPECT_GE(decided, 30);
}

// Altered references: the decode counts every position of the budget, the
// teacher-forced check names each mismatch.
TEST(RefCheck, ChangedTokensAreReported) {
    const std::string dir = tiny();
    ASSERT_FALSE(dir.empty());
    const ref_ids& good = engine_ref(dir);
    ASSERT_EQ((int)good.full.size(), P + BUDGET);
    // Vocabulary size of the tiny model. Taking altered ids modulo V keeps them valid (518 + 1
    // becomes 0); an id outside the range would be refused before any comparison.
    const int V = 519;

    // A copy, because good refers to the reference shared by the other tests.
    ref_ids one = good;
    // Changes the fourth generated token only. The engine continues from its own tokens and not
    // from the file's, so the later positions still agree and the count is 31 of 32.
    one.full[P + 3] = (one.full[P + 3] + 1) % V;
    proc_result a = run_ref(dir, write_ref(one.json()), {});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(lines_starting(a.out, "Matching tokens: "), std::vector<std::string>{"Matching tokens: 31/32"});
    EXPECT_EQ(ids_after(a.out, "Reference (oracle): "), std::vector<int>(one.full.begin() + P, one.full.end()));
    EXPECT_EQ(ids_after(a.out, "ORV tesk engine      : "), std::vector<int>(good.full.begin() + P, good.full.end()));

    // Diverging at the first generated token still compares all 32 positions.
    ref_ids all = good;
    for (int i = P; i < P + BUDGET; i++) all.full[(size_t)i] = (all.full[(size_t)i] + 7) % V;
    proc_result b = run_ref(dir, write_ref(all.json()), {});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(lines_starting(b.out, "Matching tokens: "), std::vector<std::string>{"Matching tokens: 0/32"});

    ref_ids tf = good;
    const int pos = 10, was = tf.tf[pos];
    // Only the expected prediction changes, not full_ids. The engine's input stays the same, so
    // the other 36 positions still match and got= must show the old value.
    tf.tf[pos] = (was + 1) % V;
    proc_result c = run_ref(dir, write_ref(tf.json()), {"TF=1"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(fmt_match(lines_starting(c.out, "PREFILL ").at(0),
                          "PREFILL (teacher-forcing) tesk vs oracle: 36/37 positions | %.1f pos/s"))
        << c.out;
    // Comparing the whole list also fixes the order and the number of lines: one mismatch, then
    // the summary. The escaped bytes are an em dash in UTF-8.
    EXPECT_EQ(lines_starting(c.err, "[ORACLE]"),
              (std::vector<std::string>{"[ORACLE] mismatch pos=10 expected=" + std::to_string(tf.tf[pos]) +
                                            " got=" + std::to_string(was),
                                        "[ORACLE] 1/37 mismatches \xE2\x80\x94 run: TF=1 DEBUG_LOGITS=1 for top-5 logit "
                                        "dump"}))
        << c.err;
}

// Every malformed file is refused with one line and status 1 before the
// mode allocates or runs anything; the replay keeps its own rule for short
// sequences (a message and status 0).
TEST(RefCheck, MalformedFilesAreRefused) {
    const std::string dir = tiny();
    ASSERT_FALSE(dir.empty());
    const std::string missing = make_temp_dir("ref-missing") + "/none.json";
    const std::string a_dir = make_temp_dir("ref-dir");
    struct mcase {
        const char* name;
        std::string text;  // file content (unused when path is set)
        std::string path;  // REF as given, or "" for a file with text
        std::vector<std::string> env;
        int status;
        std::string line;  // the last line of standard error; a leading '*' means "ends with"
    };
    // A valid sequence of four ids. The messages that speak of 4 ids or 4 positions count these.
    const std::string ok_full = "\"full_ids\":[1,2,3,4]";
    // Points that are easy to miss: nan is reported as not a number, while inf counts as a number
    // that is out of range. The NUL case passes the length 19 explicitly, because a plain literal
    // would end at the NUL; the 17 characters before it give offset 17. Replay treats a single
    // prompt token as too short, just like an empty prompt or a missing continuation.
    const mcase cases[] = {
        {"missing file", "", missing, {}, 1, missing + ": No such file or directory"},
        {"a directory", "", a_dir, {}, 1, "refcheck: " + a_dir + ": not a regular file"},
        {"empty text", "", "", {}, 1, "*: the root is not a JSON object with members"},
        {"root is an array", "[1,2,3]", "", {}, 1, "*: the root is not a JSON object with members"},
        {"object without members", "{}", "", {}, 1, "*: the root is not a JSON object with members"},
        {"no prompt_ids", "{" + ok_full + "}", "", {}, 1, "*: no \"prompt_ids\" member"},
        {"no full_ids", "{\"prompt_ids\":[1]}", "", {}, 1, "*: no \"full_ids\" member"},
        {"prompt_ids a number", "{\"prompt_ids\":5," + ok_full + "}", "", {}, 1, "*: \"prompt_ids\" is not an array"},
        {"full_ids a string", "{\"prompt_ids\":[1],\"full_ids\":\"1 2\"}", "", {}, 1, "*: \"full_ids\" is not an array"},
        {"id a string", "{\"prompt_ids\":[1,\"2\"]," + ok_full + "}", "", {}, 1, "*: \"prompt_ids\"[1] is not a number"},
        {"id null", "{\"prompt_ids\":[1]," + std::string("\"full_ids\":[1,nan]}"), "", {}, 1,
         "*: \"full_ids\"[1] is not a number"},
        {"id at vocab_size", "{\"prompt_ids\":[1],\"full_ids\":[1,519]}", "", {}, 1,
         "*: \"full_ids\"[1] = 519 is not a token id of this model (vocab_size 519)"},
        {"negative id", "{\"prompt_ids\":[-1]," + ok_full + "}", "", {}, 1,
         "*: \"prompt_ids\"[0] = -1 is not a token id of this model (vocab_size 519)"},
        {"infinite id", "{\"prompt_ids\":[1],\"full_ids\":[1,2,inf]}", "", {}, 1,
         "*: \"full_ids\"[2] = inf is not a token id of this model (vocab_size 519)"},
        {"huge id", "{\"prompt_ids\":[1],\"full_ids\":[1e300]}", "", {}, 1,
         "*: \"full_ids\"[0] = 1e+300 is not a token id of this model (vocab_size 519)"},
        {"empty prompt", "{\"prompt_ids\":[]," + ok_full + "}", "", {}, 1, "*: \"prompt_ids\" is empty"},
        {"prompt longer than the sequence", "{\"prompt_ids\":[1,2,3,4,5]," + ok_full + "}", "", {}, 1,
         "*: \"prompt_ids\" has 5 ids, more than the 4 of \"full_ids\""},
        {"teacher-forced, empty sequence", "{\"prompt_ids\":[1],\"full_ids\":[],\"tf_pred\":[]}", "", {"TF=1"}, 1,
         "*: \"full_ids\" is empty"},
        {"teacher-forced, no predictions", "{\"prompt_ids\":[1]," + ok_full + "}", "", {"TF=1"}, 1,
         "*: no \"tf_pred\" member"},
        {"teacher-forced, too few predictions", "{\"prompt_ids\":[1]," + ok_full + ",\"tf_pred\":[2,3,4]}", "",
         {"TF=1"}, 1, "*: \"tf_pred\" has 3 predictions for the 4 positions of \"full_ids\""},
        {"teacher-forced, prediction out of range", "{\"prompt_ids\":[1]," + ok_full + ",\"tf_pred\":[2,3,4,600]}",
         "", {"TF=1"}, 1, "*: \"tf_pred\"[3] = 600 is not a token id of this model (vocab_size 519)"},
        {"NUL byte", std::string("{\"prompt_ids\":[1]\0,", 19) + ok_full + "}", "", {}, 1,
         "*: NUL byte at offset 17: not JSON text"},
        {"replay, one prompt token", "{\"prompt_ids\":[1]," + ok_full + "}", "", {"REPLAY=1"}, 0,
         "REPLAY requires a non-empty prompt and continuation"},
        {"replay, no continuation", "{\"prompt_ids\":[1,2,3,4]," + ok_full + "}", "", {"REPLAY=1"}, 0,
         "REPLAY requires a non-empty prompt and continuation"},
        {"replay, prompt longer than the sequence", "{\"prompt_ids\":[1,2,3,4,5]," + ok_full + "}", "", {"REPLAY=1"},
         0, "REPLAY requires a non-empty prompt and continuation"},
        {"replay, empty prompt", "{\"prompt_ids\":[]," + ok_full + "}", "", {"REPLAY=1"}, 0,
         "REPLAY requires a non-empty prompt and continuation"},
    };
    for (const mcase& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path means the text is written to a new file, even when the text itself is
        // empty, which is the "empty text" case.
        const std::string ref = c.path.empty() ? write_ref(c.text) : c.path;
        proc_result p = run_ref(dir, ref, c.env);
        EXPECT_EQ(p.status, c.status) << p.err;
        const std::vector<std::string> err = split_lines(p.err);
        // Must be fatal, because err.back() on an empty vector is undefined.
        ASSERT_FALSE(err.empty());
        if (c.line[0] == '*') {
            // The file name is known only after write_ref, so the table holds just the tail. The
            // full line is put together here and compared as a whole, not only by its ending.
            const std::string tail = c.line.substr(1), want = "refcheck: " + ref + tail;
            EXPECT_EQ(err.back(), want);
        } else {
            EXPECT_EQ(err.back(), c.line);
        }
        // Nothing ran: no prefill, no report.
        EXPECT_EQ(count_of(p.err, "[prefill]"), 0u);
        EXPECT_EQ(count_of(p.out, "PROFILE"), 0u) << p.out;
        EXPECT_EQ(count_of(p.out, "Matching"), 0u) << p.out;
    }
}

// The first of two members with the same name counts; text after the
// object is ignored.
TEST(RefCheck, FirstMemberOfTheNameCounts) {
    const std::string dir = tiny();
    ASSERT_FALSE(dir.empty());
    const ref_ids& r = engine_ref(dir);
    std::string text = r.json();
    // Inserted before the closing brace, so the duplicates come after the good members. Either
    // would cause a refusal if used (9999 is outside the vocabulary and "x" is not an array), so
    // status 0 shows that the first ones were taken.
    text.insert(text.size() - 1, ",\"full_ids\":[9999],\"prompt_ids\":\"x\"");
    text += " trailing words";
    proc_result p = run_ref(dir, write_ref(text), {});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(lines_starting(p.out, "Matching tokens: "), std::vector<std::string>{"Matching tokens: 32/32"});
}

// A large vocabulary against a file of small ids is refused unless
// REF_FORCE is set; one id of 1000 or more lets the check run.
TEST(RefCheck, GuardAgainstTheTinyOracle) {
    const std::string dir = gen_model("tiny --set vocab_size=1500");
    ASSERT_FALSE(dir.empty());
    const std::string small = write_ref("{\"prompt_ids\":[1,2,3],\"full_ids\":[1,2,3,998,4]}");
    // Differs from the small file in one id, 1000 instead of 998, which puts the two on either
    // side of the guard's limit.
    const std::string big = write_ref("{\"prompt_ids\":[1,2,3],\"full_ids\":[1,2,3,1000,4]}");
    // Matched byte for byte, including the last newline. Only the 998 and the 1500 come from this
    // test's input; the file name in the message is not that of the file passed as REF.
    const std::string guard =
        "ERRORE: ref_orv.json e' l'oracolo del modello TINY (token max 998, ma il tuo vocab e' 1500).\n"
        "        Self-test motore:  SNAP=./orv_tiny TF=1 ./orv 64 16 16   (atteso 32/32)\n"
        "        Prova reale:       PROMPT=\"Ciao\" NGEN=32 SNAP=<modello> ./orv 64\n"
        "        REF_FORCE=1 per eseguire comunque il confronto (senza senso).\n";
    struct gcase {
        const char* name;
        std::string ref;
        std::vector<std::string> env;
        bool refused;
    };
    // REF_FORCE with an empty value forces the run as well: being set is what counts, not the
    // value.
    const gcase cases[] = {
        {"small ids", small, {}, true},
        {"small ids, teacher-forced", small, {"TF=1"}, true},
        {"small ids, forced", small, {"REF_FORCE=1"}, false},
        {"forced by presence alone", small, {"REF_FORCE="}, false},
        {"an id of 1000", big, {}, false},
    };
    for (const gcase& c : cases) {
        SCOPED_TRACE(c.name);
        proc_result p = run_ref(dir, c.ref, c.env);
        EXPECT_EQ(p.status, c.refused ? 1 : 0) << p.err;
        const size_t at = p.err.find(guard);
        if (c.refused) {
            ASSERT_NE(at, std::string::npos) << p.err;
            // The end of the match must be the end of the stream, so nothing may be printed after
            // the refusal.
            EXPECT_EQ(at + guard.size(), p.err.size()) << "the guard is the last thing printed";
            EXPECT_EQ(count_of(p.out, "Matching"), 0u);
        } else {
            EXPECT_EQ(at, std::string::npos) << p.err;
            // The continuation is made up, so the number of matching tokens says nothing; one such
            // line is enough to show that the comparison ran.
            EXPECT_EQ(lines_starting(p.out, "Matching tokens: ").size(), 1u) << p.out;
        }
    }
}

// Greedy unless TEMP asks for sampling (not the 0.7 of plain generation);
// the lookahead report ends the decode's report when LOOKA is set.
TEST(RefCheck, TemperatureAndLookahead) {
    const std::string dir = tiny();
    ASSERT_FALSE(dir.empty());
    const ref_ids& r = engine_ref(dir);
    const std::string ref = write_ref(r.json());
    const std::vector<int> greedy(r.full.begin() + P, r.full.end());
    auto engine = [&](const std::vector<std::string>& env) {
        proc_result p = run_ref(dir, ref, env);
        EXPECT_EQ(p.status, 0) << p.err;
        return ids_after(p.out, "ORV tesk engine      : ");
    };
    EXPECT_EQ(engine({"TEMP=0"}), greedy);
    // A seed without TEMP must change nothing, which shows that no sampling takes place by
    // default.
    EXPECT_EQ(engine({"SEED=3"}), greedy);
    bool differs = false;
    // One seed that departs from the greedy ids is enough, since a sampled run may happen to
    // repeat them. |= does not short-circuit, so all three runs take place and have their status
    // checked.
    for (const char* seed : {"SEED=1", "SEED=2", "SEED=3"}) differs |= engine({"TEMP=0.8", seed}) != greedy;
    EXPECT_TRUE(differs);

    proc_result p = run_ref(dir, ref, {"LOOKA=1"});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::vector<std::string> out = split_lines(p.out);
    // Guards the index size() - 4 below, which would wrap around on a shorter output.
    ASSERT_GE(out.size(), 4u);
    // The title must be fourth from the end, with the "next layer" line last, so nothing may
    // follow the lookahead report.
    EXPECT_EQ(out[out.size() - 4], "LOOKAHEAD routing \xE2\x80\x94 recall of true experts in predicted top-8:");
    // Compares only the 30 characters of the label, as the figures after it are not fixed.
    EXPECT_EQ(out.back().compare(0, 30, "  next layer (one step ahead) "), 0) << out.back();
}
