// Grammar compiler: the rules a file compiles to, every error message, and
// the lines of setup from the GRAMMAR file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/grammar.h"
#include "frontend/settings.h"
#include "support/proc.h"

namespace {

// Compiles grammar texts in this process and compares the outcome with expected strings. A
// successful compile leaves its rules in the global g_gram, which dump turns into text; a failed
// one leaves its message there, which err_text reads. Each compile replaces that state, so results
// must be read before the next one. The fixture tests go through grammar_setup instead, with a
// grammar file and environment variables, and check the captured stderr, the on/off switch and the
// draft cap. Those globals and variables belong to the whole process, so the fixture puts them
// back after each test.
int compile(const std::string& text) { return gr_compile(text.data(), (int64_t)text.size()); }

// Built from err_len rather than up to a terminator, because a message can quote a NUL byte from
// the grammar and must not end there.
std::string err_text() { return std::string(g_gram.err, (size_t)g_gram.err_len); }

// Printable ASCII from 33 to 126 stands for itself. Everything else becomes two lower-case hex
// digits, including the space, which gives \x20 and so cannot be confused with the blanks dump
// puts between elements.
std::string byte_str(int b) {
    if (b >= 33 && b <= 126) return std::string(1, (char)b);
    char x[8];
    snprintf(x, sizeof x, "\\x%02x", b);
    return x;
}

// One byte as 'b'; several as [lo-hi...] with runs of two or more as ranges.
std::string set_str(const uint8_t* set) {
    // The set is a 256-bit map in which byte b is bit b % 8 of set[b / 8]. Scanning upwards yields
    // the members sorted, so the source order of a class is lost: [a-] prints as [-a], since '-'
    // is 45 and 'a' is 97.
    std::vector<int> in;
    for (int b = 0; b < 256; b++)
        if (set[b / 8] >> (b % 8) & 1) in.push_back(b);
    if (in.size() == 1) return "'" + byte_str(in[0]) + "'";
    std::string o = "[";
    // Each pass consumes one run of consecutive bytes, from in[i] to in[j]. For a, b, c, x the
    // first pass writes a-c and moves i to 3, the second writes x. An empty set skips the loop and
    // prints as [].
    for (size_t i = 0; i < in.size();) {
        size_t j = i;
        while (j + 1 < in.size() && in[j + 1] == in[j] + 1) j++;
        o += byte_str(in[i]);
        if (j > i) o += "-" + byte_str(in[j]);
        i = j + 1;
    }
    return o + "]";
}

// The compiled table, one line per rule: name ::= elements | elements ...
std::string dump() {
    std::string o;
    for (int r = 0; r < g_gram.n_rules; r++) {
        // Rules print in table order, so an expected string also fixes the order in which the
        // compiler adds rules, its own $ rules included.
        const gr_rule& rule = g_gram.rules[r];
        if (r) o += "\n";
        o += std::string(rule.name) + " ::=";
        for (int a = 0; a < rule.n_alts; a++) {
            if (a) o += " |";
            const gr_alt& alt = rule.alts[a];
            // An alternative without elements prints as "", which keeps it apart from a class that
            // matches no byte, printed as []. For the elements below, a nonzero kind is a
            // reference to another rule and zero is a byte set.
            if (alt.n == 0) o += " \"\"";
            for (int e = 0; e < alt.n; e++)
                o += " " + (alt.elems[e].kind ? std::string(g_gram.rules[alt.elems[e].rule].name)
                                               : set_str(alt.elems[e].set));
        }
    }
    return o;
}

// Each group adds one rule, so depth 32 compiles to 33 rules with root; depth 33 is refused.
std::string nested_groups(int n) {
    return "root ::= " + std::string((size_t)n, '(') + "\"x\"" + std::string((size_t)n, ')');
}

// root references r0 .. r<n-1>, one new rule each.
std::string many_refs(int n) {
    // Root takes a slot too: n = 1023 fills the 1024-rule table exactly and n = 1022 leaves one
    // slot. The references have no definitions, so the text compiles only if the caller appends
    // them.
    std::string t = "root ::=";
    for (int i = 0; i < n; i++) t += " r" + std::to_string(i);
    return t;
}

std::string alternatives(int n) {
    // The first alternative is already written here, so the loop starts at 1 to reach n in total.
    std::string t = "root ::= \"a\"";
    for (int i = 1; i < n; i++) t += " | \"a\"";
    return t;
}

}  // namespace

TEST(GrammarCompile, RuleTables) {
    // The explicit length 14 carries the NUL and what follows it into the string; without it the
    // text would end after the a.
    const std::string n70a = std::string(63, 'n') + "1234567", nul("root ::= \"a\0b\"", 14);
    struct tcase {
        const char* name;
        std::string text;
        // The expected dump; null skips the comparison. In these tables a postfix operator takes
        // two rules, one for the item and one for the repetition: "a"+ gives $1 ::= 'a' and $2 ::=
        // $1 $2 | $1, while * and ? end in an empty alternative instead.
        const char* rules;
    } cases[] = {
        {"plus", "root ::= \"a\"+ \"b\"", "root ::= $2 'b'\n$1 ::= 'a'\n$2 ::= $1 $2 | $1"},
        {"optional group", "root ::= (\"x\" | \"y\")?", "root ::= $3\n$1 ::= 'x' | 'y'\n$2 ::= $1\n$3 ::= $2 | \"\""},
        {"star over a whole literal", "root ::= \"ab\"*", "root ::= $2\n$1 ::= 'a' 'b'\n$2 ::= $1 $2 | \"\""},
        {"postfix inside and on a group", "root ::= (\"a\" \"b\"?)+",
         "root ::= $5\n$1 ::= 'a' $3\n$2 ::= 'b'\n$3 ::= $2 | \"\"\n$4 ::= $1\n$5 ::= $4 $5 | $4"},
        {"empty literal with star adds nothing", "root ::= \"\"* \"z\"", "root ::= 'z'"},
        {"postfix after a comment", "root ::= \"a\" # one or more\n +", "root ::= $2\n$1 ::= 'a'\n$2 ::= $1 $2 | $1"},
        {"reference before definition, comments",
         "# leading comment\nroot ::= item item # two\nitem ::= [a-c] | [^\\x00-\\xfe]",
         "root ::= item item\nitem ::= [a-c] | '\\xff'"},
        {"literal escapes", "root ::= \"\\\"\\-\\[\\\\\\]\\^\\n\\r\\t\\x41\\x7E\"",
         "root ::= '\"' '-' '[' '\\' ']' '^' '\\x0a' '\\x0d' '\\x09' 'A' '~'"},
        {"classes", "root ::= [] [^] [c-a] [a-] [-a] [\\]\\-x] [\\x41-\\x43] [^\\x01-\\xff]",
         "root ::= [] [\\x00-\\xff] [a-c] [-a] [-a] [-]x] [A-C] '\\x00'"},
        {"empty alternatives", "root ::= \"a\" | | \"b\" |", "root ::= 'a' | \"\" | 'b' | \"\""},
        {"a name followed by ::= begins the next rule", "root ::= a\na ::= \"x\" a2 a2 ::= \"y\"",
         "root ::= a\na ::= 'x' a2\na2 ::= 'y'"},
        {"name characters", "root ::= my-rule_1\nmy-rule_1 ::= \"q\"", "root ::= my-rule_1\nmy-rule_1 ::= 'q'"},
        {"a name keeps its first 63 characters", "root ::= " + n70a + "\n" + n70a + " ::= \"k\"",
         nullptr},
        {"NUL inside a literal is a byte", nul, "root ::= 'a' '\\x00' 'b'"},
        {"thirty-two nested groups", nested_groups(32), nullptr},
    };
    for (const tcase& c : cases) {
        // A failed compile ends the test here, so dump never reads a table left by a rejected
        // grammar.
        ASSERT_EQ(compile(c.text), 0) << c.name << ": " << err_text();
        if (c.rules) { EXPECT_EQ(dump(), c.rules) << c.name; }
        EXPECT_EQ(std::string(g_gram.rules[g_gram.root].name), "root") << c.name;
    }
    // The loop's last case has replaced the table, so the long name is compiled again. Reference
    // and definition are both cut to 63 characters and still meet in rule 1.
    ASSERT_EQ(compile("root ::= " + n70a + "\n" + n70a + " ::= \"k\""), 0);
    EXPECT_EQ(std::string(g_gram.rules[1].name), std::string(63, 'n'));
    ASSERT_EQ(compile(nested_groups(32)), 0);
    EXPECT_EQ(g_gram.n_rules, 33);
}

TEST(GrammarCompile, EveryErrorMessage) {
    // The two 70-character names differ only after character 63, so they collide as rules, yet the
    // duplicate message quotes the second one in full.
    const std::string long_name(300, 'n'), a70 = std::string(63, 'A') + "bcdefgh",
                      b70 = std::string(63, 'A') + "zyxwvut";
    // The text before the name takes 22 bytes, so 137 of the 300 n's remain and the closing quote
    // is lost.
    std::string expect_cut = ("expected '::=' after '" + long_name + "'").substr(0, 159);
    struct tcase {
        const char* name;
        std::string text;
        // A std::string, since two expected messages contain a NUL. When the table is full, one
        // more named rule reports "too many rules", while a group or postfix that needs rules of
        // its own reports "grammar is too large". With 1022 references one slot is left, too few
        // for the two a postfix takes.
        std::string err;
    } cases[] = {
        {"no name", "\"x\" ::= \"y\"", "expected a rule, found '\"'"},
        {"NUL where a rule starts", std::string("\0root ::= \"a\"", 13), std::string("expected a rule, found '\0'", 26)},
        {"no ::=", "root = \"a\"", "expected '::=' after 'root'"},
        {"name at the end", "root", "expected '::=' after 'root'"},
        {"long name is cut at 159 bytes", long_name + " = 1", expect_cut},
        {"too many rules in a body", many_refs(1024), "too many rules"},
        {"too many rules defined", many_refs(1023) + "\nr1023 ::= \"x\"", "too many rules"},
        {"duplicate", "root ::= \"a\"\nroot ::= \"b\"", "duplicate rule 'root'"},
        {"duplicate after 63 characters", "root ::= \"a\"\n" + a70 + " ::= \"1\"\n" + b70 + " ::= \"2\"",
         "duplicate rule '" + b70 + "'"},
        {"undefined", "root ::= foo", "rule 'foo' is used but never defined"},
        {"undefined before root", "a ::= b\nroot ::= \"x\"", "rule 'b' is used but never defined"},
        {"no root", "a ::= \"x\"", "missing 'root' rule"},
        {"empty file", "", "missing 'root' rule"},
        {"only a comment", "  # nothing\n", "missing 'root' rule"},
        {"thirty-three nested groups", nested_groups(33), "groups are nested too deeply"},
        {"unclosed group", "root ::= (\"a\"", "missing ')'"},
        {"unclosed group after |", "root ::= (\"a\" | ", "missing ')'"},
        {"a rule cannot start inside a group", "root ::= (\"a\" b ::= \"c\")", "unexpected character ':'"},
        {"stray )", "root ::= \"a\")", "unexpected ')'"},
        {"open literal", "root ::= \"abc", "unterminated literal"},
        {"open literal after a backslash", "root ::= \"ab\\", "unterminated literal"},
        {"bad escape", "root ::= \"\\q\"", "invalid escape in literal"},
        {"bad hex digit", "root ::= \"\\x4g\"", "invalid escape in literal"},
        {"one hex digit", "root ::= \"\\x4\"", "invalid escape in literal"},
        {"open class", "root ::= [a-", "unterminated character class"},
        {"open class after a backslash", "root ::= [\\", "unterminated character class"},
        {"bad class escape", "root ::= [\\q]", "invalid escape in character class"},
        {"bad escape at a range end", "root ::= [a-\\z]", "invalid escape in character class"},
        {"two postfix operators", "root ::= \"a\"**", "unexpected character '*'"},
        {"postfix with nothing before", "root ::= *", "unexpected character '*'"},
        {"not an item", "root ::= $", "unexpected character '$'"},
        {"NUL in a body", std::string("root ::= \"a\" \0 \"b\"", 18), std::string("unexpected character '\0'", 24)},
        {"literal over 16-bit positions", "root ::= \"" + std::string(32768, 'x') + "\"", "grammar is too large"},
        {"alternatives over 16-bit positions", alternatives(32768), "grammar is too large"},
        {"group with the table full", many_refs(1023) + " (\"x\")", "grammar is too large"},
        {"postfix with the table full", many_refs(1023) + " \"x\"*", "grammar is too large"},
        {"postfix with one rule left", many_refs(1022) + " \"x\"*", "grammar is too large"},
    };
    for (const tcase& c : cases) {
        EXPECT_EQ(compile(c.text), -1) << c.name;
        EXPECT_EQ(err_text(), c.err) << c.name;
    }
    // The largest sizes the positions address still compile.
    EXPECT_EQ(compile("root ::= \"" + std::string(32767, 'x') + "\""), 0) << err_text();
    // A literal becomes one element per byte, so 32767 is the longest that fits; 32768 is refused
    // above.
    EXPECT_EQ(g_gram.rules[0].alts[0].n, 32767);
    EXPECT_EQ(compile(alternatives(32767)), 0) << err_text();
    std::string full = many_refs(1023);
    // All 1023 references need a definition, or the compile would stop at an undefined rule. The
    // definitions reuse the slots the references took, so the total stays at 1024.
    for (int i = 0; i < 1023; i++) full += "\nr" + std::to_string(i) + " ::= \"x\"";
    EXPECT_EQ(compile(full), 0) << err_text();
    EXPECT_EQ(g_gram.n_rules, 1024);
}

namespace {

// Shared setting for the grammar_setup tests: a temporary directory for the grammar file, and a
// clean state of the globals and variables that call works with.
struct GrammarSetup : ::testing::Test {
    std::string dir;
    int saved_max;
    void SetUp() override {
        dir = make_temp_dir("grammar");
        saved_max = g_gr_max;
        // A value inherited from the calling environment would change the default cap of 24 that
        // the expected lines contain.
        unsetenv("GRAMMAR_DRAFT");
    }
    void TearDown() override {
        unsetenv("GRAMMAR");
        unsetenv("GRAMMAR_DRAFT");
        g_gr_on = 0;
        // setup hands over the fixture's own address, which dangles once the test object is gone,
        // so the pointer must be cleared here.
        g_gr_T = nullptr;
        g_gr_max = saved_max;
    }
    // Runs setup on a file holding text (or on path itself when text is null);
    // returns what it printed.
    std::string setup(const char* path, const std::string* text) {
        if (text) { EXPECT_TRUE(write_file(path, *text)); }
        setenv("GRAMMAR", path, 1);
        testing::internal::CaptureStderr();
        // The fixture's address serves only as a recognizable value to compare with g_gr_T. There
        // is no tokenizer behind it, so grammar_setup must not read through it.
        grammar_setup(reinterpret_cast<const tokenizer*>(this));
        return testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST_F(GrammarSetup, MessagesAndSwitch) {
    const std::string p = dir + "/g.txt", missing = dir + "/none.txt";
    // Each of the 40 e's can be empty in two ways, so there are 2^40 paths to the "x". Setup has
    // to give up on this instead of following them all, and it reports it with the same line as
    // left recursion.
    std::string patho = "root ::=";
    for (int i = 0; i < 40; i++) patho += " e";
    patho += " \"x\"\ne ::= \"\" | \"\"";
    struct tcase {
        const char* name;
        std::string path;
        const char* text;  // null: path is used as it is
        std::string line;
        int on;
    } cases[] = {
        {"compiles", p, "root ::= \"a\"+ \"b\"", "[GRAMMAR] " + p + ": 3 rules, forced span capped at 24 tokens/forward\n",
         1},
        {"missing file", missing, nullptr, "[GRAMMAR] cannot open " + missing + "\n", 0},
        {"a directory cannot be read", dir, nullptr, "[GRAMMAR] failed to read " + dir + "\n", 0},
        {"compile error", p, "a ::= \"x\"", "[GRAMMAR] " + p + ": missing 'root' rule\n", 0},
        {"left recursion", p, "root ::= root \"a\" | \"b\"",
         "[GRAMMAR] " + p + ": grammar cannot be evaluated (left recursion?)\n", 0},
        {"exponential expansion", p, patho.c_str(),
         "[GRAMMAR] " + p + ": grammar cannot be evaluated (left recursion?)\n", 0},
    };
    for (const tcase& c : cases) {
        // The switch starts at the opposite of the expected value, so a case passes only if setup
        // really writes it.
        g_gr_on = 1 - c.on;
        std::string text = c.text ? c.text : "";
        std::string out = setup(c.path.c_str(), c.text ? &text : nullptr);
        EXPECT_EQ(out, c.line) << c.name;
        EXPECT_EQ(g_gr_on, c.on) << c.name;
        if (c.on) { EXPECT_EQ(g_gr_T, reinterpret_cast<const tokenizer*>(this)) << c.name; }
    }
    // A NUL byte of the message reaches the line.
    std::string nul("root ::= \0", 10);
    EXPECT_EQ(setup(p.c_str(), &nul), "[GRAMMAR] " + p + ": " + std::string("unexpected character '\0'\n", 25));
    // An empty GRAMMAR counts as unset: both print nothing and turn the switch off. The casts give
    // the two list entries one type, which the loop needs.
    for (const char* v : {(const char*)"", (const char*)nullptr}) {
        g_gr_on = 1;
        if (v) setenv("GRAMMAR", v, 1); else unsetenv("GRAMMAR");
        testing::internal::CaptureStderr();
        grammar_setup(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(g_gr_on, 0);
    }
}

TEST_F(GrammarSetup, DraftCapIsClampedTo1To48) {
    const std::string p = dir + "/g.txt", text = "root ::= \"a\"";
    struct tcase {
        const char* value;  // null: unset
        int cap;
    } cases[] = {{nullptr, 24}, {"0", 1}, {"1", 1}, {"7", 7}, {"48", 48}, {"100", 48}, {"-5", 1}, {"abc", 1}};
    // Unset gives the default 24, while a set value is forced into 1 to 48: 100 becomes 48 and -5
    // becomes 1. The text abc ends at 1, just as 0 does.
    for (const tcase& c : cases) {
        if (c.value) setenv("GRAMMAR_DRAFT", c.value, 1); else unsetenv("GRAMMAR_DRAFT");
        std::string out = setup(p.c_str(), &text);
        // The cap is checked twice, in the global and in the printed line, so the message cannot
        // show the unclamped value unnoticed.
        EXPECT_EQ(g_gr_max, c.cap) << (c.value ? c.value : "unset");
        EXPECT_EQ(out, "[GRAMMAR] " + p + ": 1 rules, forced span capped at " + std::to_string(c.cap) +
                           " tokens/forward\n");
    }
}
