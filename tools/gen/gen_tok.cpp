// tokenizer.json: the 256 byte-alphabet characters, merges learned by a
// small byte-level BPE trainer on the embedded text, and the added tokens.
#include <cstring>
#include <map>
#include <set>

#include "tools/gen/gen.h"

namespace {

// Learns a small byte-level BPE vocabulary from the text of gen_corpus and returns it as tokenizer
// JSON. gen_tokenizer_json cuts the text with pretoken, counts the distinct pieces, spells them
// with byte_char and then keeps joining the most frequent neighbouring pair. Ids are positions:
// the 256 bytes, then the joined symbols, then ADDED. Sorted maps fix the order of ties, so the
// same text gives the same output.
const int N_MERGES = 256;

// Order matters: ids are given out in sequence, and the first entry is the one reported as eos_id.
const char* const ADDED[] = {"<|endoftext|>", "<|user|>", "<|assistant|>", "[gMASK]", "<sop>", "<think>", "</think>"};

// Byte b stands for code point b when printable, else for 256, 257, ... in byte order.
std::string byte_char(int b) {
    int cp;
    if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255)) {
        cp = b;
    } else {
        // Counts the unprintable bytes below b. The space, 32, has 32 of them before it and
        // becomes 288, stored as C4 A0.
        cp = 256;
        for (int x = 0; x < b; x++)
            if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174 && x <= 255))) cp++;
    }
    std::string s;
    if (cp < 128) {
        s += (char)cp;
    } else {
        // Two UTF-8 bytes are enough, as the 68 unprintable bytes end at code point 323.
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

bool is_l(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_n(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_s(unsigned char c) { return (c >= 9 && c <= 13) || c == ' '; }
bool is_crlf(unsigned char c) { return c == '\r' || c == '\n'; }
bool other(unsigned char c) { return !is_l(c) && !is_n(c) && !is_s(c); }

// Pre-token length at i (the text is ASCII): contractions, letter runs with
// one leading non-letter, digits by threes, punctuation runs, white space.
size_t pretoken(const std::string& s, size_t i) {
    size_t n = s.size();
    // Reads past the end give 0, which other() accepts as punctuation, so the branches below also
    // compare against n.
    auto at = [&](size_t k) -> unsigned char { return k < n ? (unsigned char)s[k] : 0; };
    auto lower = [&](size_t k) { return (char)(at(k) | 0x20); };
    unsigned char c = at(i);
    if (c == '\'' && i + 2 < n &&
        ((lower(i + 1) == 'r' && lower(i + 2) == 'e') || (lower(i + 1) == 'v' && lower(i + 2) == 'e') ||
         (lower(i + 1) == 'l' && lower(i + 2) == 'l')))
        return 3;
    // strchr also matches the terminating zero, but lower always sets bit 0x20 and so never yields
    // one.
    if (c == '\'' && i + 1 < n && strchr("dmst", lower(i + 1))) return 2;
    size_t j = i;
    // One leading character joins the word unless it is a digit or line break: " the" gives 4 and
    // "(x" gives 2.
    if (is_l(c) || (!is_n(c) && !is_crlf(c) && !is_l(c) && is_l(at(i + 1)) && i + 1 < n)) {
        j = is_l(c) ? i : i + 1;
        while (j < n && is_l(at(j))) j++;
        return j - i;
    }
    // "12345" is cut into "123" and "45".
    if (is_n(c)) {
        while (j < n && j < i + 3 && is_n(at(j))) j++;
        return j - i;
    }
    // Punctuation may take one space before it and any line breaks right after it.
    if ((c == ' ' && i + 1 < n && other(at(i + 1))) || other(c)) {
        j = c == ' ' ? i + 1 : i;
        while (j < n && other(at(j))) j++;
        while (j < n && is_crlf(at(j))) j++;
        return j - i;
    }
    while (j < n && is_s(at(j))) j++;
    size_t last_nl = std::string::npos;
    for (size_t k = i; k < j; k++)
        if (is_crlf(at(k))) last_nl = k;
    // White space holding a line break is cut after the last one: "\n\n  x" gives 2, leaving the
    // spaces for the next call.
    if (last_nl != std::string::npos) return last_nl + 1 - i;
    if (j == n) return j - i;
    // Leaves the last white-space character to lead what follows: three spaces and "x" give 2,
    // then " x" is one piece.
    if (j - i >= 2) return j - i - 1;
    return 1;
}

// Escapes only quotes and backslashes, which is enough because byte_char maps control bytes to
// other characters.
std::string json_str(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

}  // namespace

std::string gen_tokenizer_json(int* n_vocab, int* eos_id) {
    std::string bc[256];
    for (int b = 0; b < 256; b++) bc[b] = byte_char(b);
    // Word counts, keyed by the raw pre-token so that the order is fixed.
    std::string text = gen_corpus();
    std::map<std::string, long> counts;
    for (size_t i = 0; i < text.size();) {
        // At least 1 for every position, so the loop always advances.
        size_t len = pretoken(text, i);
        counts[text.substr(i, len)]++;
        i += len;
    }
    std::vector<std::pair<std::vector<std::string>, long>> words;
    for (auto& kv : counts) {
        std::vector<std::string> sym;
        for (unsigned char c : kv.first) sym.push_back(bc[c]);
        words.push_back({sym, kv.second});
    }
    std::vector<std::string> vocab(bc, bc + 256);
    std::set<std::string> known(vocab.begin(), vocab.end());
    std::vector<std::pair<std::string, std::string>> merges;
    while ((int)merges.size() < N_MERGES) {
        std::map<std::pair<std::string, std::string>, long> pairs;
        // Pairs are counted inside a word only and weighted by how often the word occurs, so no
        // merge spans two pre-tokens.
        for (auto& w : words)
            for (size_t k = 0; k + 1 < w.first.size(); k++) pairs[{w.first[k], w.first[k + 1]}] += w.second;
        // Most frequent pair; among equals the first in byte order.
        const std::pair<std::string, std::string>* best = nullptr;
        // Starting at 1 with a strict comparison means a pair must occur at least twice; when none
        // does, training stops before N_MERGES.
        long best_n = 1;
        for (auto& kv : pairs)
            if (kv.second > best_n) {
                best_n = kv.second;
                best = &kv.first;
            }
        if (!best) break;
        std::pair<std::string, std::string> m = *best;
        merges.push_back(m);
        std::string joined = m.first + m.second;
        // Different pairs can join to the same string, such as "a" + "bc" and "ab" + "c". Each
        // merge is recorded, but the string gets only one id, so the vocabulary can grow by less
        // than the number of merges.
        if (known.insert(joined).second) vocab.push_back(joined);
        for (auto& w : words) {
            std::vector<std::string> out;
            for (size_t k = 0; k < w.first.size(); k++) {
                // Joins from left to right without overlap: "a a a" becomes "aa a".
                if (k + 1 < w.first.size() && w.first[k] == m.first && w.first[k + 1] == m.second) {
                    out.push_back(joined);
                    k++;
                } else {
                    out.push_back(w.first[k]);
                }
            }
            w.first.swap(out);
        }
    }
    int nv = (int)vocab.size();
    std::string j = "{\n\"version\": \"1.0\",\n\"added_tokens\": [\n";
    int n_added = (int)(sizeof ADDED / sizeof ADDED[0]);
    for (int i = 0; i < n_added; i++) {
        // Added tokens continue after the vocabulary: with 512 entries they start at id 512.
        j += "{\"id\": " + std::to_string(nv + i) + ", \"content\": " + json_str(ADDED[i]) + ", \"special\": true}";
        j += i + 1 < n_added ? ",\n" : "\n";
    }
    j += "],\n\"model\": {\n\"type\": \"BPE\",\n\"vocab\": {\n";
    for (int i = 0; i < nv; i++) j += json_str(vocab[(size_t)i]) + ": " + std::to_string(i) + (i + 1 < nv ? ",\n" : "\n");
    // Written in the order learned, since BPE encoders take a merge's position as its priority.
    j += "},\n\"merges\": [\n";
    for (size_t i = 0; i < merges.size(); i++)
        j += "[" + json_str(merges[i].first) + ", " + json_str(merges[i].second) + "]" + (i + 1 < merges.size() ? ",\n" : "\n");
    j += "]\n}\n}\n";
    *n_vocab = nv + n_added;
    *eos_id = nv;
    return j;
}
