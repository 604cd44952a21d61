// JSON reader: lenient parsing, escapes, limits and the depth cap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/json.h"

namespace {

// Canonical text of a tree: bytes outside printable ASCII (and quote and
// backslash) as \xHH, numbers with %.17g, so a case shows every byte.
std::string show(const jval* v);

// Bytes are read as unsigned char, since a plain char of 0x80 or more could be negative and would
// be formatted as more than two hex digits. The loop ends at the first zero byte, so text stored
// after an embedded NUL doesn't show.
std::string show_str(const char* s) {
    std::string o = "\"";
    for (const unsigned char* p = (const unsigned char*)s; *p; p++) {
        if (*p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') {
            o += (char)*p;
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", *p);
            o += b;
        }
    }
    return o + "\"";
}

// Recurses through arrays and objects, joining children with commas and no spaces, so two trees of
// the same shape and values give the same text. A kind outside the enumerated ones gives "?",
// which matches no expected tree.
std::string show(const jval* v) {
    char b[64];
    switch (v->kind) {
    case J_NULL: return "null";
    case J_BOOL: return v->boolean ? "true" : "false";
    // Seventeen significant digits tell any two different doubles apart. The format also keeps the
    // sign of zero and writes an overflow as inf, which the "-0" and "1e400" cases depend on.
    case J_NUM: snprintf(b, sizeof b, "%.17g", v->num); return b;
    case J_STR: return show_str(v->str);
    case J_ARR: {
        std::string o = "[";
        for (int i = 0; i < v->n; i++) o += (i ? "," : "") + show(v->items[i]);
        return o + "]";
    }
    case J_OBJ: {
        std::string o = "{";
        // Members appear in stored order with duplicates kept. Keys go through show_str as well,
        // so a key holding punctuation, such as the one read from {a:1}, stays inside its quotes.
        for (int i = 0; i < v->n; i++) o += (i ? "," : "") + show_str(v->keys[i]) + ":" + show(v->items[i]);
        return o + "}";
    }
    }
    return "?";
}

struct parse_case {
    const char* name;
    std::string text;
    const char* tree;
    size_t consumed;  // cursor offset after the value
};

// A doubled backslash in a tree column is literal output of show_str, not a byte. For the
// surrogate pair, 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, whose UTF-8 form is F0 9F 98 80. In
// {a:1} the letter a is taken as the opening quote, so the key runs to the end as :1} and the
// absent value reads as 0.
const parse_case CASES[] = {
    {"trailing comma", "[1,]", "[1,0]", 4},
    {"open bracket at end", "[", "[0]", 1},
    {"empty array", "[]", "[]", 2},
    {"empty object", "{ }", "{}", 3},
    {"nested unterminated", "[[1,2", "[[1,2]]", 5},
    {"separator missing", "[1 2]", "[1]", 3},
    {"duplicate keys kept in order", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", 13},
    {"missing colon", "{\"a\" 1}", "{\"a\":1}", 7},
    {"member value cut by end", "{\"a\":", "{\"a\":0}", 5},
    {"open brace at end", "{", "{\"\":0}", 1},
    {"unquoted name", "{a:1}", "{\":1}\":0}", 5},
    {"literal true cut", "tru", "true", 3},
    {"literal false skips five", "falsey", "false", 5},
    {"word that is no literal", "nope", "null", 4},
    {"nan is the null literal", "nan", "null", 3},
    {"empty text", "", "0", 0},
    {"only white space", " \t\n\v\f\r", "0", 6},
    {"garbage", "@", "0", 0},
    {"lone minus", "-", "0", 0},
    {"plus sign", "+1.5", "1.5", 4},
    {"hex float", "0x1p4", "16", 5},
    {"negative zero", "-0", "-0", 2},
    {"overflow", "1e400", "inf", 5},
    {"Infinity", "Infinity", "inf", 8},
    {"NaN", "NaN", "nan", 3},
    {"longest number prefix", "1.5.3", "1.5", 3},
    {"text after value ignored", "1 2", "1", 1},
    {"simple escapes", "\"\\b\\f\\n\\r\\t\\\"\\\\\\/\\q\"", "\"\\x08\\x0C\\x0A\\x0D\\x09\\x22\\x5C/q\"", 20},
    {"unterminated string", "\"abc", "\"abc\"", 4},
    {"trailing backslash", "\"ab\\", "\"ab\\x5C\"", 4},
    {"two-byte escape", "\"\\u00e9\"", "\"\\xC3\\xA9\"", 8},
    {"three-byte escape", "\"\\u20AC\"", "\"\\xE2\\x82\\xAC\"", 8},
    {"surrogate pair", "\"\\ud83d\\ude00\"", "\"\\xF0\\x9F\\x98\\x80\"", 14},
    {"high surrogate then letter", "\"\\ud83dx\"", "\"\\xED\\xA0\\xBDx\"", 9},
    {"high surrogate then plain escape", "\"\\ud83d\\u0041\"", "\"\\xED\\xA0\\xBDA\"", 14},
    {"lone low surrogate", "\"\\ude00\"", "\"\\xED\\xB8\\x80\"", 8},
    {"nul escape ends the string", "\"a\\u0000b\"", "\"a\"", 10},
    {"non-hex digits consumed", "\"\\u41zz!\"", "\"A!\"", 9},
    {"no sign inside u escape", "\"\\u-041\"", "\"\"", 8},
    {"u escape cut by end", "\"\\u4", "\"\\x04\"", 4},
    {"control and non-UTF-8 bytes kept", "\"\x01\xff\"", "\"\\x01\\xFF\"", 4},
};

}  // namespace

TEST(Json, ParseTable) {
    for (const parse_case& c : CASES) {
        const char* cur = c.text.c_str();
        jval* v = j_parse_val(&cur);
        EXPECT_EQ(show(v), c.tree) << c.name;
        EXPECT_EQ((size_t)(cur - c.text.c_str()), c.consumed) << c.name;
    }
}

TEST(Json, ScalarFieldsOfOtherKindsAreZero) {
    // One element of each kind except number at the top level, so the loop can require num to be
    // zero in all five.
    const char* cur = "[\"s\",true,null,[1],{\"k\":2}]";
    jval* v = j_parse_val(&cur);
    ASSERT_EQ(v->n, 5);
    for (int i = 0; i < v->n; i++) EXPECT_EQ(v->items[i]->num, 0.0) << i;
    EXPECT_EQ(v->items[0]->n, 0);
    EXPECT_EQ(v->items[3]->keys, nullptr);
}

TEST(Json, LookupFirstMemberOnlyInObjects) {
    const char* cur = "{\"a\":1,\"b\":{\"c\":true},\"a\":2}";
    jval* v = j_parse_val(&cur);
    EXPECT_EQ(j_get(v, "a")->num, 1.0);
    // The inner lookup's result feeds the outer one directly. A null object gives null, as the
    // last check of this test shows, so a chain of lookups needs one test at its end.
    EXPECT_EQ(j_get(j_get(v, "b"), "c")->boolean, 1);
    EXPECT_EQ(j_get(v, "c"), nullptr);
    EXPECT_EQ(j_get(v, "A"), nullptr);
    const char* arr = "[\"a\"]";
    EXPECT_EQ(j_get(j_parse_val(&arr), "a"), nullptr);
    EXPECT_EQ(j_get(nullptr, "a"), nullptr);
}

TEST(Json, ManyMembersKeepTextOrder) {
    std::string t = "{";
    // Builds {"k0":0,"k1":1,...}. Because each key carries its own index, the loop below notices
    // both a changed order and a key paired with the wrong value.
    for (int i = 0; i < 100; i++) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    t += "}";
    const char* cur = t.c_str();
    jval* v = j_parse_val(&cur);
    ASSERT_EQ(v->n, 100);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(std::string(v->keys[i]), "k" + std::to_string(i));
        EXPECT_EQ(v->items[i]->num, (double)i);
    }
}

TEST(Json, StringReaderTakesAnyOpeningCharacter) {
    // The opening apostrophe is skipped without being compared, while the string still ends at a
    // double quote. The cursor then stands just behind that quote.
    const char* text = "'abc\"rest";
    const char* cur = text;
    char* s = j_parse_str_raw(&cur);
    EXPECT_STREQ(s, "abc");
    EXPECT_STREQ(cur, "rest");
}

TEST(Json, StringLengthLimit) {
    struct {
        const char* name;
        std::string body;
        size_t stored;
        // For the raw bytes, 65535 = 2 + 3 * 21844 + 1, so the tail is the last byte of one
        // complete character followed by the first byte of the next.
        std::string tail;  // last stored bytes
    } cases[] = {
        {"70000 letters", std::string(70000, 'x'), 65535, "xxx"},
        // 65535 = 1 + 3 * 21844 + 2: the last character keeps two of its bytes.
        {"escapes cut to two bytes", "a" + [] { std::string s; for (int i = 0; i < 21900; i++) s += "\\u20ac"; return s; }(),
         65535, "\xE2\x82"},
        {"raw bytes cut to one byte", "aa" + [] { std::string s; for (int i = 0; i < 21900; i++) s += "\xE2\x82\xAC"; return s; }(),
         65535, "\xAC\xE2"},
    };
    for (auto& c : cases) {
        // The exclamation mark is what the cursor must reach. A reader that stopped at the storage
        // limit would leave it inside the body.
        std::string text = "\"" + c.body + "\"!";
        const char* cur = text.c_str();
        jval* v = j_parse_val(&cur);
        ASSERT_EQ(v->kind, (uint32_t)J_STR) << c.name;
        size_t n = strlen(v->str);
        EXPECT_EQ(n, c.stored) << c.name;
        EXPECT_EQ(std::string(v->str + n - c.tail.size()), c.tail) << c.name;
        EXPECT_STREQ(cur, "!") << c.name;  // the rest of the string is still consumed
    }
}

// nested(3) gives [[[]]], where two arrays hold one item each and the third is empty.
static std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, NestingWithinTheCapParses) {
    std::string t = nested(J_MAX_DEPTH);
    const char* cur = t.c_str();
    jval* v = j_parse_val(&cur);
    int depth = 0;
    while (v->kind == J_ARR && v->n == 1) v = v->items[0], depth++;
    EXPECT_EQ(depth, J_MAX_DEPTH - 1);  // the innermost array is empty
    EXPECT_EQ(*cur, 0);
}

TEST(Json, NestingBeyondTheCapEndsWithOneLine) {
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"one level too deep", nested(J_MAX_DEPTH + 1)},
        {"100000 open brackets", std::string(100000, '[')},
        {"nested objects", [] { std::string s; for (int i = 0; i < 100000; i++) s += "{\"a\":"; return s; }()},
    };
    for (auto& c : cases) {
        // The parser ends the process, so the call runs in a child process. The anchors allow
        // nothing on stderr besides this one line. The pattern spells out 512 and doesn't follow
        // J_MAX_DEPTH if that changes.
        EXPECT_EXIT(
            {
                const char* cur = c.text.c_str();
                j_parse_val(&cur);
            },
            testing::ExitedWithCode(1), "^json: nesting deeper than 512 levels\n$")
            << c.name;
    }
}
