// Tokenizer: loading and its refusals, pre-token splits, byte-pair merging
// against a plain quadratic reference written here, added tokens, decoding,
// and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frontend/tok.h"
#include "support/gen_fixture.h"
#include "support/proc.h"

namespace {

// ---------------------------------------------------------------------------
// Test-side byte alphabet and tokenizer.json writer

bool printable(int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); }

// A printable byte keeps its own code point; each other byte gets 256 plus the number of
// unprintable bytes below it. Byte 173 has 33 of them in 0..32 and 34 in 127..160 below it, so it
// maps to 256 + 67 = 323, the highest code point in the alphabet. No two bytes share a result, so
// the mapping can be reversed.
int alpha_cp(int b) {
    if (printable(b)) return b;
    int cp = 256;
    for (int x = 0; x < b; x++) cp += !printable(x);
    return cp;
}

// Picks the shortest form by range and puts six bits in each continuation byte. Nothing is
// checked, so a surrogate or a value above 0x10FFFF would be encoded as well; callers must keep
// their ranges valid. Alphabet characters end at 323 and so take one or two bytes.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xF0 | (cp >> 18));
        s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

// Bytes written in the alphabet: what vocabulary texts look like.
std::string A(const std::string& bytes) {
    std::string s;
    // The loop variable has to be unsigned: as a signed char, a byte such as 0xC3 would reach
    // alpha_cp as a negative number, count nothing and come out as 256.
    for (unsigned char c : bytes) s += utf8((uint32_t)alpha_cp(c));
    return s;
}

// Escapes only what JSON requires: the quote, the backslash and the control bytes below 0x20.
// Bytes from 0x80 up pass through raw, so a lone 0xA9 used as added-token content reaches the
// loader unchanged.
std::string jstr(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c < 0x20) {
            // An escape is six characters plus the terminator, so seven of the eight bytes are
            // used.
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += (char)c;
        }
    }
    return o + "\"";
}

// Lists of pairs are used instead of maps so that a case can write the same key twice and fix the
// order in the file. A merge's position is its rank, which makes the order of merges part of the
// meaning.
struct tok_spec {
    std::vector<std::pair<std::string, int>> vocab;           // alphabet text, id (file order)
    std::vector<std::pair<std::string, std::string>> merges;  // alphabet halves (file order)
    std::vector<std::pair<std::string, int>> added;           // raw content, id
    // Leaves the added_tokens key out altogether, which is a different input from an empty list.
    bool no_added = false;
};

// Writes the lists as they stand, with duplicates, gaps in the ids and overlapping ids kept. Empty
// lists still produce an empty vocab object and an empty merges array, so a default tok_spec gives
// a file that loads.
std::string tok_json(const tok_spec& t) {
    std::string s = "{\"version\": \"1.0\",\n";
    if (!t.no_added) {
        s += "\"added_tokens\": [";
        for (size_t i = 0; i < t.added.size(); i++)
            s += (i ? ",\n {\"id\": " : "\n {\"id\": ") + std::to_string(t.added[i].second) +
                 ", \"content\": " + jstr(t.added[i].first) + ", \"special\": true}";
        s += "],\n";
    }
    s += "\"model\": {\"type\": \"BPE\", \"vocab\": {";
    for (size_t i = 0; i < t.vocab.size(); i++)
        s += (i ? ", " : "") + jstr(t.vocab[i].first) + ": " + std::to_string(t.vocab[i].second);
    s += "},\n\"merges\": [";
    for (size_t i = 0; i < t.merges.size(); i++)
        s += (i ? ", [" : "[") + jstr(t.merges[i].first) + ", " + jstr(t.merges[i].second) + "]";
    return s + "]}}\n";
}

std::string write_tok(const std::string& json) {
    std::string path = make_temp_dir("tok") + "/tokenizer.json";
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string. After a failed write the path is still returned, and the
    // load then fails on it.
    EXPECT_TRUE(write_file(path, json));
    return path;
}

// Records stay alive for the whole test process, as in the engine.
tokenizer* load_json(const std::string& json) {
    tokenizer* tk = new tokenizer;
    // The temporary path string lives until the end of this full expression, so the pointer stays
    // valid for the whole load.
    tok_load(tk, write_tok(json).c_str());
    return tk;
}

// ---------------------------------------------------------------------------
// Reference: byte-level BPE by the plain rule (scan every pair each pass)

struct ref_bpe {
    std::map<std::string, int> vocab;  // later duplicate wins
    std::map<std::string, int> rank;   // "left\0right" -> rank, later duplicate wins
    explicit ref_bpe(const tok_spec& t) {
        for (auto& v : t.vocab) vocab[v.first] = v.second;
        // The zero byte keeps the halves apart: without it "a" + "bc" and "ab" + "c" would share a
        // key. It cannot occur inside a half made by A(), since byte 0 is written there as U+0100.
        for (size_t i = 0; i < t.merges.size(); i++)
            rank[t.merges[i].first + std::string(1, '\0') + t.merges[i].second] = (int)i;
    }
    // Looks up the whole piece first, then splits it into one symbol per byte and joins the
    // adjacent pair of lowest rank until no listed pair is left. With merges (b,c) then (a,b),
    // "abc" becomes a, bc and never reaches ab. An empty piece yields no ids.
    std::vector<int> piece(const std::string& bytes) const {
        std::vector<int> ids;
        auto w = vocab.find(A(bytes));
        // This has to come before merging, because a vocabulary entry need not be reachable by
        // merges. With WORDS, the piece " the" would merge to " " and "the", as (t,h) ranks below
        // (space,t), yet the whole piece has an id of its own.
        if (w != vocab.end()) return {w->second};
        std::vector<std::string> sym;
        for (unsigned char c : bytes) sym.push_back(A(std::string(1, (char)c)));
        for (;;) {
            int best = -1, best_rank = 0;
            for (size_t i = 0; i + 1 < sym.size(); i++) {
                auto r = rank.find(sym[i] + std::string(1, '\0') + sym[i + 1]);
                // The strict comparison keeps the leftmost of equal ranks, so "aaa" with the merge
                // (a,a) gives aa, a and not a, aa.
                if (r != rank.end() && (best < 0 || r->second < best_rank)) {
                    best = (int)i;
                    best_rank = r->second;
                }
            }
            if (best < 0) break;
            sym[best] += sym[best + 1];
            sym.erase(sym.begin() + best + 1);
        }
        for (auto& s : sym) {
            auto v = vocab.find(s);
            // A symbol without a vocabulary entry is dropped silently, even when it came from a
            // merge. The Rules cases pin this: "axb" without x gives just the ids of a and b.
            if (v != vocab.end()) ids.push_back(v->second);
        }
        return ids;
    }
    // Encodes each piece alone, so no merge can cross a piece boundary. The caller supplies the
    // pieces, which keeps this reference independent of the splitter under test.
    std::vector<int> pieces(const std::vector<std::string>& ps) const {
        std::vector<int> ids;
        for (auto& p : ps)
            for (int id : piece(p)) ids.push_back(id);
        return ids;
    }
};

// Every id stands for at least one byte, so max = -1 means room for all.
std::vector<int> encode(const tokenizer* tk, const std::string& text, int max = -1) {
    if (max < 0) max = (int)text.size() + 1;
    // The extra element keeps the buffer non-empty even when max is 0.
    std::vector<int32_t> out((size_t)max + 1);
    int32_t n = tok_encode(tk, text.data(), (int64_t)text.size(), out.data(), max);
    return std::vector<int>(out.begin(), out.begin() + n);
}

// Calls the merge step directly, skipping pre-token splitting and added tokens, so the string
// counts as one piece whatever characters it holds. The count n is passed by pointer and has to
// start at 0.
std::vector<int> bpe(const tokenizer* tk, const std::string& piece) {
    std::vector<int32_t> out(piece.size() + 1);
    int32_t n = 0;
    bpe_piece(tk, piece.data(), 0, (int64_t)piece.size(), out.data(), &n, (int32_t)out.size());
    return std::vector<int>(out.begin(), out.begin() + n);
}

std::string decode(const tokenizer* tk, int id, int cap = 256) {
    std::vector<char> buf((size_t)cap + 1, 'X');
    int32_t n = tok_decode(tk, id, buf.data(), cap);
    // Builds the string from the returned count and not from the terminator, so a token that
    // decodes to zero bytes in the middle is compared in full.
    return std::string(buf.data(), (size_t)n);
}

// Joins raw bytes. One id may stand for half of a character, so only the joined result can be
// expected to be valid UTF-8. Each id is cut at decode's default of 256 bytes, which tokens used
// in round trips must not exceed.
std::string decode_all(const tokenizer* tk, const std::vector<int>& ids) {
    std::string s;
    for (int id : ids) s += decode(tk, id);
    return s;
}

// All 256 byte characters (ids in a scrambled order) plus the merges that
// spell each word left to right; every merge result is in the vocabulary.
tok_spec words_spec(const std::vector<std::string>& words) {
    tok_spec t;
    // Since 97 is odd, multiplying by it modulo 256 is a permutation, so each id in 0..255 is used
    // once. Byte 'a' (97) gets 9422 % 256 = 206. Ids that differ from byte values expose code that
    // mixes the two up.
    for (int b = 0; b < 256; b++) t.vocab.push_back({A(std::string(1, (char)b)), (b * 97 + 13) % 256});
    std::map<std::string, int> have;
    for (auto& v : t.vocab) have[v.first] = v.second;
    for (auto& w : words) {
        std::string cur = A(w.substr(0, 1));
        for (size_t i = 1; i < w.size(); i++) {
            std::string ch = A(w.substr(i, 1));
            // A prefix shared with an earlier word is not added again: after "in", the word "ing"
            // adds only the merge (in, g). A pair therefore keeps its first, lowest rank.
            if (!have.count(cur + ch)) {
                t.merges.push_back({cur, ch});
                // New ids continue from 256 in step with the list index, so they stay dense. Tests
                // that add tokens pick ids from 900 up to keep clear of them.
                have[cur + ch] = (int)t.vocab.size();
                t.vocab.push_back({cur + ch, have[cur + ch]});
            }
            cur += ch;
        }
    }
    return t;
}

// The order matters, because merges of earlier words get lower ranks. Moving "the" or "in" can
// change how a piece that is not itself a word is cut, such as "thing".
const std::vector<std::string> WORDS = {"Hello", " world", "don", "'t", "the", " the", "in", "ing", " in", "123",
                                        "45", "!!!", "\n\n", "  ", " b", "er", "re", "ll", "he", "world"};

// ---------------------------------------------------------------------------
// Loading

TEST(TokLoad, ByteAlphabet) {
    // With empty vocab and merges the alphabet tables must still be filled, so they cannot depend
    // on what the file lists.
    tokenizer* tk = load_json(tok_json({}));
    int mapped = 0;
    // Counting the mapped code points catches stray entries, which the check of each byte below
    // would miss.
    for (int cp = 0; cp < 1024; cp++) mapped += tk->cp_byte[cp] >= 0;
    EXPECT_EQ(mapped, 256);
    for (int b = 0; b < 256; b++) {
        std::string want = utf8((uint32_t)alpha_cp(b));
        // ASSERT stops the test here, because this length bounds the read in the next check.
        ASSERT_EQ(tk->byte_len[b], (int)want.size()) << b;
        EXPECT_EQ(std::string((const char*)tk->byte_utf8[b], (size_t)tk->byte_len[b]), want) << b;
        EXPECT_EQ(tk->cp_byte[alpha_cp(b)], b) << b;
    }
    EXPECT_EQ(alpha_cp(32), 288);
    EXPECT_EQ(alpha_cp(10), 266);
    EXPECT_EQ(alpha_cp(173), 323);
    EXPECT_EQ(tk->cp_byte[32], -1);  // a raw space is no alphabet character
    // 323 is the last code point in the alphabet, so this is the first one past its end.
    EXPECT_EQ(tk->cp_byte[324], -1);
    // An empty vocabulary still gives a size of 1, and both tables keep one slot, so a lookup has
    // a free slot to stop at.
    EXPECT_EQ(tk->n_vocab, 1);
    EXPECT_EQ(tk->vocab_cap, 1);
    EXPECT_EQ(tk->merge_cap, 1);
}

TEST(TokLoad, TablesIdsAndAddedTokens) {
    // The ids are sparse, out of order and partly shared between vocabulary and added tokens, and
    // each list holds a duplicate, so one load exercises the rules for holes, overrides and
    // repeats.
    tok_spec t;
    t.vocab = {{"a", 0}, {"b", 1}, {"ab", 5}, {"c", 99}, {"ab", 9}};
    t.merges = {{"a", "b"}, {"b", "c"}, {"a", "b"}};
    t.added = {{"<|x|>", 150}, {"<|endoftext|>", 120}, {"<|endoftext|>", 121}, {"<|longer|>", 1}, {"ab", 2}};
    tokenizer* tk = load_json(tok_json(t));
    // The size is the highest id plus one, taken over both lists: added token 150 sets it, not the
    // vocabulary's 99.
    EXPECT_EQ(tk->n_vocab, 151);
    EXPECT_EQ(tk->vocab_cap, 16);  // 5 members
    EXPECT_EQ(tk->merge_cap, 8);   // 3 merges
    ASSERT_EQ(tk->n_specials, 5);
    // Longest first lets a scan in order find the longest match at a position. The two 13-byte
    // entries tie, and the check on id 120 below shows that ties keep their file order.
    for (int i = 1; i < tk->n_specials; i++) EXPECT_GE(tk->specials[i - 1].len, tk->specials[i].len);
    EXPECT_STREQ(tk->specials[0].content, "<|endoftext|>");
    EXPECT_EQ(tok_id_of(tk->specials, tk->n_specials), 120);  // the first of equal contents
    // Both ids of the repeated text stay decodable, though encoding "ab" can give only one of
    // them.
    EXPECT_STREQ(tk->id_text[5], "ab");
    EXPECT_STREQ(tk->id_text[9], "ab");
    EXPECT_EQ(bpe(tk, "ab"), std::vector<int>({9}));  // the later duplicate wins
    EXPECT_EQ(tk->id_added[1], 1);                    // the added token overrides vocabulary "b"
    EXPECT_EQ(decode(tk, 1), "<|longer|>");
    EXPECT_EQ(tk->id_added[0], 0);
    // Ids between the listed ones are holes: no text pointer, and decoding gives an empty string
    // and not an error.
    EXPECT_EQ(tk->id_text[100], nullptr);
    EXPECT_EQ(decode(tk, 100), "");

    // Every key sits on the probe path from its hash's start slot.
    auto fnv = [](const std::string& k) {
        uint64_t h = 0x14650fb0739d0383ULL;
        for (unsigned char c : k) h = (h ^ c) * 0x100000001b3ULL;
        return h;
    };
    // Follows linear probing: start at the low bits of the hash, step by one and wrap, until the
    // key or a free slot turns up. The mask works because the capacity is a power of two, and the
    // loop ends because the table is never full. Keys are compared by length, since merge keys
    // contain a zero byte.
    auto probe = [&](auto* slots, int32_t cap, const std::string& key) {
        uint32_t mask = (uint32_t)cap - 1, s = (uint32_t)fnv(key) & mask;
        while (slots[s].used && std::string(slots[s].key, (size_t)slots[s].len) != key) s = (s + 1) & mask;
        return &slots[s];
    };
    for (const char* key : {"a", "b", "ab", "c"}) EXPECT_TRUE(probe(tk->vocab_slots, tk->vocab_cap, key)->used) << key;
    // The key is joined in steps because a literal "a\0b" would end at its zero byte when turned
    // into a string.
    const merge_slot* ms = probe(tk->merge_slots, tk->merge_cap, std::string("a") + '\0' + "b");
    ASSERT_TRUE(ms->used);
    EXPECT_EQ(ms->rank, 2);  // the later duplicate wins
}

TEST(TokLoad, NoAddedTokensAndNoMerges) {
    tok_spec t;
    // No merge leads to "abc", so only the lookup of the whole piece can give id 2; "abab" falls
    // apart into single characters.
    t.vocab = {{"a", 0}, {"b", 1}, {"abc", 2}};
    t.no_added = true;
    tokenizer* tk = load_json(tok_json(t));
    EXPECT_EQ(tk->n_specials, 0);
    EXPECT_EQ(tok_id_of(tk->specials, tk->n_specials), -1);
    EXPECT_EQ(bpe(tk, "abc"), std::vector<int>({2}));     // whole piece
    EXPECT_EQ(bpe(tk, "abab"), std::vector<int>({0, 1, 0, 1}));  // single characters
}

// EXPECT_EXIT searches stderr for a regular expression, so the dots in "0..16777215" and the
// brackets in paths must be escaped. The leading ^ and the closing newline with $ require the line
// to be the entire output, with nothing printed before or after it.
std::string quote_re(const std::string& s) {
    std::string o = "^";
    for (char c : s) {
        if (strchr("[](){}.*+?^$|\\", c)) o += '\\';
        o += c;
    }
    return o + "\n$";
}

TEST(TokLoad, Refusals) {
    // V and M are the smallest valid halves. Each case combines them with one broken part, so the
    // expected line can only come from that part.
    const std::string V = "\"vocab\": {\"a\": 0}", M = "\"merges\": []";
    auto model = [&](const std::string& body) { return "{\"model\": {" + body + "}}"; };
    auto with_added = [&](const std::string& a) { return "{\"added_tokens\": [" + a + "], \"model\": {" + V + ", " + M + "}}"; };
    const std::string MISSING = "tokenizer.json: missing model.vocab/merges";
    // The line is everything the process prints before it exits with code 1. Entry numbers in the
    // messages count from 0, and the largest id allowed is 2^24 - 1 = 16777215. Text that is not
    // JSON and JSON without the model parts share one message.
    struct refusal {
        const char* name;
        std::string json, line;
    } cases[] = {
        {"not json", "hello", MISSING},
        {"root array", "[1, 2]", MISSING},
        {"root empty", "{}", MISSING},
        {"no model", "{\"vocab\": {}, \"merges\": []}", MISSING},
        {"model empty", "{\"model\": {}}", MISSING},
        {"model array", "{\"model\": [1]}", MISSING},
        {"no vocab", model(M), MISSING},
        {"no merges", model(V), MISSING},
        {"vocab array", model("\"vocab\": [\"a\"], " + M), "tokenizer.json: model.vocab is not an object"},
        {"vocab string id", model("\"vocab\": {\"a\": 0, \"b\": \"1\"}, " + M), "tokenizer.json: model.vocab entry 1 is not a number"},
        {"vocab negative", model("\"vocab\": {\"a\": -1}, " + M), "tokenizer.json: model.vocab entry 0 has id -1, not a whole number in 0..16777215"},
        {"vocab fraction", model("\"vocab\": {\"a\": 2.5}, " + M), "tokenizer.json: model.vocab entry 0 has id 2.5, not a whole number in 0..16777215"},
        {"vocab too large", model("\"vocab\": {\"a\": 16777216}, " + M), "tokenizer.json: model.vocab entry 0 has id 16777216, not a whole number in 0..16777215"},
        {"vocab nan", model("\"vocab\": {\"a\": NaN}, " + M), "tokenizer.json: model.vocab entry 0 has id nan, not a whole number in 0..16777215"},
        {"merges object", model(V + ", \"merges\": {}"), "tokenizer.json: model.merges is not an array"},
        {"merge old form", model(V + ", \"merges\": [[\"a\", \"b\"], \"a b\"]"), "tokenizer.json: merge 1 is not an array of two strings"},
        {"merge one half", model(V + ", \"merges\": [[\"a\"]]"), "tokenizer.json: merge 0 is not an array of two strings"},
        {"merge number", model(V + ", \"merges\": [[\"a\", 1]]"), "tokenizer.json: merge 0 is not an array of two strings"},
        {"added object", "{\"added_tokens\": {}, \"model\": {" + V + ", " + M + "}}", "tokenizer.json: added_tokens is not an array"},
        {"added no content", with_added("{\"id\": 1}"), "tokenizer.json: added token 0 has no content string"},
        {"added number content", with_added("{\"id\": 1, \"content\": 5}"), "tokenizer.json: added token 0 has no content string"},
        {"added not object", with_added("\"<s>\""), "tokenizer.json: added token 0 has no content string"},
        {"added no id", with_added("{\"id\": 1, \"content\": \"x\"}, {\"content\": \"y\"}"), "tokenizer.json: added token 1 has no numeric id"},
        {"added string id", with_added("{\"id\": \"1\", \"content\": \"x\"}"), "tokenizer.json: added token 0 has no numeric id"},
        {"added negative", with_added("{\"id\": -3, \"content\": \"x\"}"), "tokenizer.json: added token 0 has id -3, not a whole number in 0..16777215"},
    };
    for (auto& c : cases) {
        std::string path = write_tok(c.json);
        tokenizer tk;
        // EXPECT_EXIT runs the load in a child process, so the exit does not end the test run and
        // the parent's tokenizer stays untouched.
        EXPECT_EXIT(tok_load(&tk, path.c_str()), testing::ExitedWithCode(1), quote_re(c.line)) << c.name;
    }
    std::string dir = make_temp_dir("tok-missing");
    // One record serves both checks below, as each load happens in its own child process. Failures
    // to read the file name the full path and the system's reason, while the content errors above
    // name just tokenizer.json.
    tokenizer tk;
    EXPECT_EXIT(tok_load(&tk, (dir + "/tokenizer.json").c_str()), testing::ExitedWithCode(1),
                quote_re(dir + "/tokenizer.json: No such file or directory"));
    EXPECT_EXIT(tok_load(&tk, dir.c_str()), testing::ExitedWithCode(1), quote_re(dir + ": Is a directory"));
}

// ---------------------------------------------------------------------------
// Characters

TEST(TokU8, Next) {
    // The length is separate from the string so that a case can cut a character short while its
    // remaining bytes are still in memory. A cut character or an invalid lead counts as one byte,
    // with that byte as code point. Continuation bytes are masked without a check: C3 41 gives (3
    // << 6) | 1 = 0xC1.
    struct u8case {
        const char* name;
        std::string s;
        int64_t len, pos;
        uint32_t cp;
        int n;
    } cases[] = {
        {"ascii", "A", 1, 0, 'A', 1},
        {"two bytes", "\xC3\xA9", 2, 0, 0xE9, 2},
        {"two bytes cut by length", "\xC3\xA9", 1, 0, 0xC3, 1},
        {"lone lead at end", "a\xC3", 2, 1, 0xC3, 1},
        {"three bytes", "\xE2\x82\xAC", 3, 0, 0x20AC, 3},
        {"three bytes cut", "\xE2\x82", 2, 0, 0xE2, 1},
        {"four bytes", "\xF0\x9F\x98\x80", 4, 0, 0x1F600, 4},
        {"four bytes cut", "\xF0\x9F\x98", 3, 0, 0xF0, 1},
        {"largest four-byte lead", "\xF7\xBF\xBF\xBF", 4, 0, 0x1FFFFF, 4},
        {"continuation as lead", "\x80\x80", 2, 0, 0x80, 1},
        {"0xF8 lead", "\xF8\x80\x80\x80\x80", 5, 0, 0xF8, 1},
        {"0xFF", "\xFF", 1, 0, 0xFF, 1},
        {"continuation not checked", "\xC3\x41", 2, 0, 0xC1, 2},
        {"overlong accepted", "\xC0\x80", 2, 0, 0, 2},
        {"nul", std::string(1, '\0'), 1, 0, 0, 1},
        {"offset", "a\xC3\xA9z", 4, 1, 0xE9, 2},
    };
    for (auto& c : cases) {
        // A start value that no case expects shows up if the call leaves the code point unset.
        uint32_t cp = 12345;
        int n = u8_next(c.s.data(), c.len, c.pos, &cp);
        EXPECT_EQ(n, c.n) << c.name;
        EXPECT_EQ(cp, c.cp) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Pre-token splits

struct split_case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
};

// Kept as separate strings because a hex escape takes in all hex digits that follow: "\xA0b" would
// be read as one escape and not as a byte and the letter b. They must stay above SPLITS, which
// uses them while it is initialized.
const std::string NBSP = "\xC2\xA0", NEL = "\xC2\x85", IDSP = "\xE3\x80\x80", EACUTE = "\xC3\xA9";

// The cases fix which rule wins. A contraction beats a prefixed word: "'sx" gives "'s", "x", but
// "'rx" stays whole. One character other than a line break, letter or number may prefix letters.
// Numbers go by threes and take no prefix. A white space run ends after its last line break;
// without one it leaves its last character for what follows, so "a  b" gives "a", " ", " b".
const split_case SPLITS[] = {
    {"empty", "", {}},
    {"hello world", "Hello world", {"Hello", " world"}},
    {"don't", "don't", {"don", "'t"}},
    {"DON'T", "DON'T", {"DON", "'T"}},
    {"'re 've 'll", "we're I've she'll", {"we", "'re", " I", "'ve", " she", "'ll"}},
    {"mixed case contraction", "x'Re y'lL", {"x", "'Re", " y", "'lL"}},
    {"'d 'm 's", "I'd I'm it's", {"I", "'d", " I", "'m", " it", "'s"}},
    {"contraction then letters", "'sx", {"'s", "x"}},
    {"'r alone is no contraction", "'rx", {"'rx"}},
    {"'l then d", "'ld", {"'ld"}},
    {"apostrophe alone", "'", {"'"}},
    {"two apostrophes", "''s", {"''", "s"}},
    {"letters across scripts", "h" + EACUTE + "llo \xCE\xB1\xCE\xB2 \xE4\xB8\xAD\xE6\x96\x87",
     {"h" + EACUTE + "llo", " \xCE\xB1\xCE\xB2", " \xE4\xB8\xAD\xE6\x96\x87"}},
    // Ranges given by First/Last pairs in the database, and a 15.0 addition.
    {"letters from range entries", "x" + utf8(0x4DB5) + utf8(0xAC01) + utf8(0x31350), {"x" + utf8(0x4DB5) + utf8(0xAC01) + utf8(0x31350)}},
    {"later additions are no letters", "a" + utf8(0x2EBF0) + "b", {"a", utf8(0x2EBF0) + "b"}},
    {"tab prefixes letters", "\tabc", {"\tabc"}},
    {"line feed never prefixes", "\nabc", {"\n", "abc"}},
    {"carriage return never prefixes", "\rabc", {"\r", "abc"}},
    {"punctuation prefixes letters", "!abc", {"!abc"}},
    {"two punctuation then letters", "!!abc", {"!!", "abc"}},
    {"ideographic space prefixes letters", "a" + IDSP + "b", {"a", IDSP + "b"}},
    {"next line prefixes letters", "a" + NEL + "b", {"a", NEL + "b"}},
    {"nul prefixes letters", std::string("x\0y", 3), {"x", std::string("\0y", 2)}},
    {"nul run joins punctuation", std::string("x\0\0!y", 5), {"x", std::string("\0\0!", 3), "y"}},
    {"lone lead at end is a letter", "ab\xC3", {"ab\xC3"}},
    {"letter digit letter", "a1b", {"a", "1", "b"}},
    {"five digits", "12345", {"123", "45"}},
    {"digits by threes", "x2024y", {"x", "202", "4", "y"}},
    {"space does not prefix numbers", " 7", {" ", "7"}},
    {"other number classes", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xC2\xBD", {"\xD9\xA1\xD9\xA2\xD9\xA3", "\xD9\xA4\xC2\xBD"}},
    {"punctuation with line feeds", "!!!\n\nabc", {"!!!\n\n", "abc"}},
    {"space then punctuation", "a !!\r\nb", {"a", " !!\r\n", "b"}},
    {"comma", "a, b", {"a", ",", " b"}},
    {"two spaces before punctuation", "a  !!", {"a", " ", " !!"}},
    {"punctuation then tab at end", "!\t", {"!", "\t"}},
    {"space at end after punctuation", "x!", {"x", "!"}},
    {"two spaces", "a  b", {"a", " ", " b"}},
    {"line feeds then spaces", "x\n\n  y", {"x", "\n\n", " ", " y"}},
    {"spaces up to the last line feed", "a \n b", {"a", " \n", " b"}},
    {"trailing spaces", "a   ", {"a", "   "}},
    {"spaces and line feed at end", "a  \n", {"a", "  \n"}},
    {"crlf runs", "\r\n\r\n", {"\r\n\r\n"}},
    {"one space before a digit run", "a  12", {"a", " ", " ", "12"}},
    {"no-break spaces", "a" + NBSP + NBSP + "b", {"a", NBSP, NBSP + "b"}},
    {"tab space mix at end", "a \t", {"a", " \t"}},
    {"space then line feed then punctuation", "a \n!", {"a", " \n", "!"}},
    {"space alone", " ", {" "}},
};

TEST(TokPreSplit, Rules) {
    for (auto& c : SPLITS) {
        std::string joined;
        for (auto& p : c.pieces) joined += p;
        // Checks the table itself: the pieces must add up to the text, or the expected value is a
        // typing error.
        ASSERT_EQ(joined, c.text) << c.name;
        // Pieces are never empty, so there are at most as many ends as bytes, and the extra slot
        // keeps the buffer non-empty for empty text.
        std::vector<int64_t> ends(c.text.size() + 1);
        int64_t n = tok_pre_split(c.text.data(), (int64_t)c.text.size(), ends.data(), (int64_t)ends.size());
        std::vector<std::string> got;
        // Each end is exclusive and is the start of the next piece: "Hello world" gives 5 and 11.
        // In the step, b must take ends[k] before k moves on. The second bound keeps the loop
        // inside the buffer if the count returned is too large.
        for (int64_t k = 0, b = 0; k < n && k < (int64_t)ends.size(); b = ends[k], k++)
            got.push_back(c.text.substr((size_t)b, (size_t)(ends[k] - b)));
        EXPECT_EQ(got, c.pieces) << c.name;
    }
}

// The split table's texts encode to the reference's ids of its pieces.
TEST(TokEncode, GoldenAgainstReference) {
    tok_spec t = words_spec(WORDS);
    tokenizer* tk = load_json(tok_json(t));
    ref_bpe ref(t);
    // The engine splits the text itself, while the reference gets the pieces written in the table,
    // so an error in either splitting or merging shows up here.
    for (auto& c : SPLITS) EXPECT_EQ(encode(tk, c.text), ref.pieces(c.pieces)) << c.name;
    // A few pinned by hand, so the reference itself is checked too.
    auto id = [&](const std::string& bytes) { return ref.vocab.at(A(bytes)); };
    EXPECT_EQ(encode(tk, "Hello world"), std::vector<int>({id("Hello"), id(" world")}));
    EXPECT_EQ(encode(tk, "12345"), std::vector<int>({id("123"), id("45")}));
    EXPECT_EQ(encode(tk, "don't"), std::vector<int>({id("don"), id("'t")}));
    // "thing" is not in WORDS, so it is really merged: (t,h) comes first, then (i,n), then (in,g).
    // No pair joins th to ing.
    EXPECT_EQ(encode(tk, "thing"), std::vector<int>({id("th"), id("ing")}));
}

// ---------------------------------------------------------------------------
// Byte-pair merging

TEST(TokBpe, Rules) {
    // Each case isolates one rule. In "aaaaaaa" the first merge gives three aa and one a, the
    // second joins two of the aa, and the result is aaaa, aa, a. In the duplicate case (b,c) moves
    // from rank 0 to 2, so (a,b) at rank 1 goes first.
    struct bpe_case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> merges;
        std::vector<std::pair<std::string, int>> vocab;
        std::string piece;
        std::vector<int> ids;
    } cases[] = {
        {"smallest rank first", {{"b", "c"}, {"a", "b"}}, {{"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"bc", 5}}, "abc", {1, 5}},
        {"rank order the other way", {{"a", "b"}, {"b", "c"}}, {{"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"bc", 5}}, "abc", {4, 3}},
        {"leftmost of equal pairs", {{"a", "a"}}, {{"a", 1}, {"aa", 2}}, "aaa", {2, 1}},
        {"joined symbols merge again", {{"a", "a"}, {"aa", "aa"}}, {{"a", 1}, {"aa", 2}, {"aaaa", 3}}, "aaaaaaa", {3, 2, 1}},
        {"later duplicate merge wins", {{"b", "c"}, {"a", "b"}, {"b", "c"}}, {{"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"bc", 5}}, "abc", {4, 3}},
        {"whole piece before merges", {{"a", "b"}}, {{"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"abc", 6}}, "abc", {6}},
        {"no pair merges", {{"x", "y"}}, {{"a", 1}, {"b", 2}}, "abab", {1, 2, 1, 2}},
        {"character missing from vocab", {}, {{"a", 1}, {"b", 2}}, "axb", {1, 2}},
        {"merge result missing from vocab", {{"a", "b"}}, {{"a", 1}, {"b", 2}, {"c", 3}}, "abc", {3}},
        {"space character", {{A(" "), "h"}}, {{A(" ") + "hello", 7}, {A(" "), 1}, {"h", 2}, {A(" ") + "h", 3}}, " hello", {7}},
        {"two-byte characters", {{A("\xC3"), A("\xA9")}}, {{A("\xC3"), 1}, {A("\xA9"), 2}, {A("\xC3\xA9"), 3}}, "\xC3\xA9\xC3", {3, 1}},
        {"chain through the middle", {{"b", "c"}, {"a", "bc"}, {"abc", "d"}}, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"bc", 5}, {"abc", 6}, {"abcd", 8}}, "abcdbc", {8, 5}},
    };
    for (auto& c : cases) {
        tok_spec t;
        t.vocab = c.vocab;
        t.merges = c.merges;
        tokenizer* tk = load_json(tok_json(t));
        EXPECT_EQ(bpe(tk, c.piece), c.ids) << c.name;
        // The reference faces the same hand-written ids, so the random comparison below does not
        // rest on an unchecked model.
        EXPECT_EQ(ref_bpe(t).piece(c.piece), c.ids) << c.name << " (reference)";
    }
}

// Random merge lists over a four-letter alphabet, with some symbols left out
// of the vocabulary and some pairs listed twice.
TEST(TokBpe, HeapMergeAgreesWithFullScan) {
    // A fixed seed makes a failing round repeat exactly.
    std::mt19937 rng(1234);
    for (int round = 0; round < 30; round++) {
        tok_spec t;
        std::vector<std::string> syms = {"a", "b", "c", "d"};
        int id = 0;
        for (auto& s : syms) t.vocab.push_back({s, id++});
        int n_merges = 5 + (int)(rng() % 60);
        for (int m = 0; m < n_merges; m++) {
            const std::string& l = syms[rng() % syms.size()];
            const std::string& r = syms[rng() % syms.size()];
            t.merges.push_back({l, r});
            // The joined text is copied before the push below, which may reallocate syms and leave
            // l and r dangling.
            std::string j = l + r;
            // Only joins shorter than 40 characters can be built upon, which stops symbols from
            // doubling without end. The longer merge is still listed.
            if (j.size() < 40) syms.push_back(j);
            // About one join in eight gets no id, so that merges ending in a dropped symbol are
            // covered too.
            if (rng() % 8) t.vocab.push_back({j, id++});
        }
        tokenizer* tk = load_json(tok_json(t));
        ref_bpe ref(t);
        for (int k = 0; k < 150; k++) {
            std::string piece;
            int len = (int)(rng() % 120);
            // A span of 1 gives runs of a single letter, where equal pairs overlap and the
            // leftmost rule decides the result.
            int span = 1 + (int)(rng() % 4);
            for (int i = 0; i < len; i++) piece += (char)('a' + rng() % span);
            ASSERT_EQ(bpe(tk, piece), ref.piece(piece)) << "round " << round << " piece " << piece;
        }
    }
}

// 16 MiB + 5 of one letter is one pre-token; the doubling merges join it in
// log steps, so a merge that rescans every pair per join would take hours.
TEST(TokBpe, LargeSingleClassInput) {
    tok_spec t;
    std::string s = "a";
    t.vocab.push_back({s, 0});
    for (int k = 1; k <= 15; k++) {
        // The merge is recorded before s doubles, so entry k is the letter 2^k times and its merge
        // joins two copies of entry k - 1.
        t.merges.push_back({s, s});
        s += s;
        t.vocab.push_back({s, k});
    }
    tokenizer* tk = load_json(tok_json(t));
    std::string text((size_t)(16u << 20) + 5, 'a');
    // 2^24 letters make 512 blocks of 2^15. The five left over end up at the right, because each
    // level pairs from the left: the odd letter drops out at the first level and the odd group of
    // four at the third.
    std::vector<int> want(512, 15);  // a x 32768 each
    want.push_back(2);               // a x 4
    want.push_back(0);               // a
    // The limit leaves room for the 514 ids expected and avoids a buffer with one element per
    // input byte.
    EXPECT_EQ(encode(tk, text, 1024), want);
}

// ---------------------------------------------------------------------------
// Added tokens and limits

TEST(TokEncode, AddedTokens) {
    tok_spec t = words_spec({"hi", "there", "ab", "cdef"});
    // The entries overlap on purpose: one extends another, two start at neighbouring positions of
    // "abcdef", and one is the second byte of a character. The empty content must never match,
    // since a match of no bytes would not move the scan forward.
    t.added = {{"<|user|>", 1000}, {"<a>", 1001}, {"<a>>", 1002}, {"ab", 1003}, {"bcdef", 1004}, {"\xA9", 1005}, {"", 1006}};
    tokenizer* tk = load_json(tok_json(t));
    ref_bpe ref(t);
    auto R = [&](const std::vector<std::string>& ps) { return ref.pieces(ps); };
    auto cat = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Position is decided before length: in "abcdef" the token "ab" at 0 wins over the longer
    // "bcdef" at 1. Matching is by bytes, so the token A9 splits the character C3 A9, and the
    // stray C3 stays with the text before it.
    struct added_case {
        const char* name;
        std::string text;
        std::vector<int> ids;
    } cases[] = {
        {"between words", "hi<|user|>there", cat(cat(R({"hi"}), {1000}), R({"there"}))},
        {"longest at a position", "<a>>", {1002}},
        {"shorter when the longer does not fit", "x<a>", cat(R({"x"}), {1001})},
        {"earliest position over a longer later one", "abcdef", cat({1003}, R({"cdef"}))},
        {"adjacent tokens", "<|user|><|user|>", {1000, 1000}},
        {"cut short at the end", "hi<|user", R({"hi", "<|", "user"})},
        {"inside a multi-byte character", "x" + EACUTE + "y", cat(cat(R({"x\xC3"}), {1005}), R({"y"}))},
    };
    for (auto& c : cases) EXPECT_EQ(encode(tk, c.text), c.ids) << c.name;
}

TEST(TokEncode, Limits) {
    tokenizer* tk = load_json(tok_json(words_spec(WORDS)));
    std::string text = "Hello world, don't stop 12345";
    std::vector<int> all = encode(tk, text);
    // Guarantees that each limit below really cuts the output; the result must then be a prefix of
    // the full list.
    ASSERT_GT(all.size(), 6u);
    for (int max : {1, 2, 5}) EXPECT_EQ(encode(tk, text, max), std::vector<int>(all.begin(), all.begin() + max)) << max;
    // The marker value shows that a limit of zero or less writes nothing.
    int32_t out[4] = {-7, -7, -7, -7};
    EXPECT_EQ(tok_encode(tk, text.data(), (int64_t)text.size(), out, 0), 0);
    EXPECT_EQ(tok_encode(tk, text.data(), (int64_t)text.size(), out, -3), 0);
    EXPECT_EQ(out[0], -7);
    EXPECT_EQ(tok_encode(tk, text.data(), 0, out, 4), 0);
    // The length bounds the text: bytes after it are never read.
    EXPECT_EQ(encode(tk, std::string("Hello world", 5)), encode(tk, "Hello"));
}

// ---------------------------------------------------------------------------
// Decoding

TEST(TokDecode, Cases) {
    tok_spec t;
    // The literal with the three-byte character is split before "c" because c is a hex digit and
    // would extend the escape. Its raw space and U+20AC are outside the alphabet, so decoding
    // leaves them out and gives "abc".
    t.vocab = {{A(" ") + "hello", 0}, {"a b\xE2\x82\xAC" "c", 1}, {A(std::string("x\0y", 3)), 2}, {A("\xC3"), 3},
               {A("\xA9"), 4}, {"abcdef", 5}};
    // Id 7 leaves 6 as a hole and makes 8 the first id past the end.
    t.added = {{"<|long added|>", 7}};
    tokenizer* tk = load_json(tok_json(t));
    struct dec_case {
        const char* name;
        int id, cap;
        std::string bytes;
    } cases[] = {
        {"alphabet space", 0, 63, " hello"},
        {"characters outside the alphabet", 1, 63, "abc"},
        {"nul byte", 2, 63, std::string("x\0y", 3)},
        {"half a character", 3, 63, "\xC3"},
        {"other half", 4, 63, "\xA9"},
        {"cut at capacity", 5, 3, "abc"},
        {"capacity exactly", 5, 6, "abcdef"},
        {"added raw", 7, 63, "<|long added|>"},
        {"added cut", 7, 4, "<|lo"},
        {"hole", 6, 63, ""},
        {"negative", -1, 63, ""},
        {"past the end", 8, 63, ""},
    };
    for (auto& c : cases) {
        std::vector<char> buf((size_t)c.cap + 1, 'X');
        int32_t n = tok_decode(tk, c.id, buf.data(), c.cap);
        EXPECT_EQ(std::string(buf.data(), (size_t)std::max(n, 0)), c.bytes) << c.name;
        // The terminator is written only if a byte within the capacity is left over. Six bytes
        // into a capacity of 6 leave the X behind them in place, so callers must go by the
        // returned length.
        EXPECT_EQ(buf[(size_t)n], (size_t)n < (size_t)c.cap ? '\0' : 'X') << c.name << ": terminator";
    }
    char one = 'X';
    EXPECT_EQ(tok_decode(tk, 5, &one, 0), 0);  // no room even for the terminator
    EXPECT_EQ(one, 'X');
}

// ---------------------------------------------------------------------------
// Round trips

std::string random_text(std::mt19937& rng) {
    // The ranges leave out the surrogates D800 to DFFF, which have no valid UTF-8 form. Digits and
    // lower-case letters get rows of their own, so that runs which merge are more frequent.
    static const uint32_t ranges[][2] = {{0x20, 0x7E}, {0, 0x1F},       {0x7F, 0x7FF},     {0x800, 0xD7FF},
                                         {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}, {'0', '9'}, {'a', 'z'}};
    static const char* const bits[] = {" ", "\n", "\r\n", "'s", "<|endoftext|>", "  ", "\t", "\xC2\xA0"};
    std::string s;
    int n = (int)(rng() % 40);
    for (int i = 0; i < n; i++) {
        uint32_t k = rng() % 10;
        // Values 0 to 7 index the ranges and 8 or 9 pick a fixed snippet, so about a fifth of the
        // parts are snippets. Both tables must keep eight entries to match these numbers.
        if (k >= 8) {
            s += bits[rng() % 8];
        } else {
            const uint32_t* r = ranges[k];
            s += utf8(r[0] + rng() % (r[1] - r[0] + 1));
        }
    }
    return s;
}

// The round trip holds because words_spec gives an id to each single byte and to each merge
// result, so no symbol is dropped. A vocabulary with gaps would lose text here.
TEST(TokRoundTrip, RandomText) {
    tok_spec t = words_spec(WORDS);
    t.added = {{"<|endoftext|>", 900}, {"<|user|>", 901}};
    tokenizer* tk = load_json(tok_json(t));
    std::mt19937 rng(99);
    for (int k = 0; k < 3000; k++) {
        std::string s = random_text(rng);
        std::vector<int> ids = encode(tk, s);
        // Checked before decoding, as an id out of range decodes to nothing and would show up only
        // as missing text.
        for (int id : ids) ASSERT_TRUE(id >= 0 && id < tk->n_vocab) << id;
        ASSERT_EQ(decode_all(tk, ids), s) << "case " << k;
    }
    for (int k = 0; k < 1000; k++) {  // arbitrary bytes, not UTF-8
        std::string s;
        for (int i = (int)(rng() % 30); i > 0; i--) s += (char)(rng() % 256);
        // Broken sequences must survive as well: splitting may treat stray bytes as odd characters
        // but must not lose or replace any.
        ASSERT_EQ(decode_all(tk, encode(tk, s)), s) << "bytes case " << k;
    }
}

// Uses a generated model file in place of the small specs above, so the loader also meets a
// vocabulary these tests did not write. The text mixes contractions, digits, indentation, a tab,
// multi-byte characters, role markers and trailing spaces, all of which must come back byte for
// byte.
TEST(TokRoundTrip, GeneratedModel) {
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    tokenizer tk;
    tok_load(&tk, (dir + "/tokenizer.json").c_str());
    EXPECT_GE(tok_id_of(tk.specials, tk.n_specials), 0);
    const std::string text =
        "The quick brown fox jumps over the lazy dog. It's 2024, and we're testing 12345 numbers!\n\n"
        "  Indented line\twith a tab; caf\xC3\xA9, na\xC3\xAFve \xE2\x82\xAC""5 <|user|>hello<|assistant|> bye   ";
    std::vector<int> ids = encode(&tk, text);
    EXPECT_LT(ids.size(), text.size());  // the merges join something
    for (int id : ids) ASSERT_TRUE(id >= 0 && id < tk.n_vocab) << id;
    EXPECT_EQ(decode_all(&tk, ids), text);
}

}  // namespace
