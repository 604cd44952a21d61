// Byte-level BPE tokenizer read from tokenizer.json: vocabulary and merges in
// a 256-character byte alphabet, plus added tokens matched literally first.
#pragma once
#include <cstdint>

// Largest id a tokenizer may name, exclusive: the bound of vocab_size.
enum { TOK_MAX_IDS = 16777216 };

struct vocab_slot {
    const char* key;  // token text in the parsed JSON tree (not copied)
    int32_t len;      // bytes of key
    int32_t id;
    int32_t used;     // 1 when the slot holds an entry
};

struct merge_slot {
    char* key;     // own allocation: left text, NUL, right text
    int32_t len;   // left bytes + 1 + right bytes
    int32_t rank;  // index in the merge list, 0 first
    int32_t used;  // 1 when the slot holds an entry
};

struct special_tok {
    const char* content;  // NUL-terminated, in the parsed JSON tree
    int32_t len;          // bytes of content
    int32_t id;
};

struct tokenizer {
    vocab_slot* vocab_slots;  // vocab_cap slots, open addressing
    int32_t vocab_cap;        // power of two
    merge_slot* merge_slots;  // merge_cap slots, open addressing
    int32_t merge_cap;        // power of two
    const char** id_text;     // n_vocab: alphabet text, added-token content, or null
    int32_t* id_added;        // n_vocab: 1 for an added token
    int32_t n_vocab;          // 1 + largest id named, at least 1
    special_tok* specials;    // n_specials added tokens, longest content first
    int32_t n_specials;
    int32_t byte_len[256];       // UTF-8 bytes (1 or 2) of each byte's alphabet character
    uint8_t byte_utf8[256][3];   // UTF-8 of each byte's alphabet character
    int16_t cp_byte[1024];       // code point -> byte it stands for, -1 outside the alphabet
};

// Builds the record from the file at path; exits with status 1 on any failure.
// Every id the record holds (and so every id tok_encode returns) is in
// 0 .. n_vocab - 1, with n_vocab <= TOK_MAX_IDS; callers that index a model
// compare against its own vocab_size.
void tok_load(tokenizer* tk, const char* path);
// Id of the first added token whose content is exactly "<|endoftext|>", or -1.
int32_t tok_id_of(const special_tok* sp, int32_t n);
// qsort-style order of specials: longer content first.
int cmp_sp_len(const void* a, const void* b);

// Encodes text[0, len) (no NUL needed); stores at most max ids and returns
// how many were stored.
int32_t tok_encode(const tokenizer* tk, const char* text, int64_t len, int32_t* out, int32_t max);
// Bytes of one token into dst[cap]; a NUL follows when fewer than cap were
// written. Invalid ids write an empty string and return 0.
int32_t tok_decode(const tokenizer* tk, int32_t id, char* dst, int32_t cap);

// One character at text[pos] (pos < len): its code point in *cp and the bytes
// consumed (1 to 4). Malformed or cut-short sequences read as one byte whose
// code point is the byte value. Returns 0 when pos >= len.
int u8_next(const char* text, int64_t len, int64_t pos, uint32_t* cp);
// Encodes the pre-token text[begin, end) and appends its ids to out while
// *count < max.
void bpe_piece(const tokenizer* tk, const char* text, int64_t begin, int64_t end, int32_t* out,
               int32_t* count, int32_t max);

// Pre-token boundaries of one segment (text without added tokens): the end
// offset of each pre-token, the first starting at 0. Stores at most max ends
// and returns the number of pre-tokens. Exposed for tests.
int64_t tok_pre_split(const char* text, int64_t len, int64_t* ends, int64_t max);
