#include "frontend/tok.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "runtime/common.h"
#include "runtime/json.h"
#include "runtime/st.h"

#include "frontend/unicode_tables.inc"

// ---------------------------------------------------------------------------
// Loading

static void tok_alphabet(tokenizer* tk) {
    for (int i = 0; i < 1024; i++) tk->cp_byte[i] = -1;
    int shifted = 256;
    for (int b = 0; b < 256; b++) {
        bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        int cp = printable ? b : shifted++;
        if (cp < 128) {
            tk->byte_len[b] = 1;
            tk->byte_utf8[b][0] = (uint8_t)cp;
        } else {
            tk->byte_len[b] = 2;
            tk->byte_utf8[b][0] = (uint8_t)(0xC0 | (cp >> 6));
            tk->byte_utf8[b][1] = (uint8_t)(0x80 | (cp & 0x3F));
        }
        tk->cp_byte[cp] = (int16_t)b;
    }
}

// Slots for n entries: the smallest power of two >= 2n, 1 when empty, so the
// table always keeps a free slot and every probe ends.
static int32_t tok_cap_for(int32_t n, const char* what) {
    if (n > (1 << 29)) die("tokenizer.json: %s has %d entries, more than %d\n", what, n, 1 << 29);
    int32_t cap = 1;
    while (cap < 2 * n) cap *= 2;
    return cap;
}

// A token id from the file: a whole number in 0 .. TOK_MAX_IDS - 1 (NaN fails
// every comparison). The value indexes id_text and id_added.
static bool tok_id_ok(double v) { return v >= 0 && v < (double)TOK_MAX_IDS && v == std::floor(v); }

static int32_t vocab_find(const tokenizer* tk, const char* key, int64_t len) {
    if (len > INT32_MAX) return -1;
    uint32_t mask = (uint32_t)tk->vocab_cap - 1;
    for (uint32_t s = (uint32_t)st_hash(key, len) & mask;; s = (s + 1) & mask) {
        const vocab_slot* v = &tk->vocab_slots[s];
        if (!v->used) return -1;
        if (v->len == len && memcmp(v->key, key, (size_t)len) == 0) return v->id;
    }
}

static void vocab_put(tokenizer* tk, const char* key, int32_t id) {
    size_t len = strlen(key);
    uint32_t mask = (uint32_t)tk->vocab_cap - 1;
    for (uint32_t s = (uint32_t)st_hash(key, (int64_t)len) & mask;; s = (s + 1) & mask) {
        vocab_slot* v = &tk->vocab_slots[s];
        if (!v->used) {
            *v = {key, (int32_t)len, id, 1};
            return;
        }
        if ((size_t)v->len == len && memcmp(v->key, key, len) == 0) {
            v->id = id;  // the later duplicate wins
            return;
        }
    }
}

// key holds left, NUL, right.
static int32_t merge_find(const tokenizer* tk, const char* key, int64_t len) {
    if (len > INT32_MAX) return -1;
    uint32_t mask = (uint32_t)tk->merge_cap - 1;
    for (uint32_t s = (uint32_t)st_hash(key, len) & mask;; s = (s + 1) & mask) {
        const merge_slot* m = &tk->merge_slots[s];
        if (!m->used) return -1;
        if (m->len == len && memcmp(m->key, key, (size_t)len) == 0) return m->rank;
    }
}

static void merge_put(tokenizer* tk, const char* left, const char* right, int32_t rank) {
    size_t ll = strlen(left), rl = strlen(right);
    size_t len = ll + 1 + rl;  // each half is at most a JSON string, far below 2^31
    char* key = (char*)xmalloc(len);
    memcpy(key, left, ll);
    key[ll] = 0;
    memcpy(key + ll + 1, right, rl);
    uint32_t mask = (uint32_t)tk->merge_cap - 1;
    for (uint32_t s = (uint32_t)st_hash(key, (int64_t)len) & mask;; s = (s + 1) & mask) {
        merge_slot* m = &tk->merge_slots[s];
        if (!m->used) {
            *m = {key, (int32_t)len, rank, 1};
            return;
        }
        if ((size_t)m->len == len && memcmp(m->key, key, len) == 0) {
            m->rank = rank;  // the later duplicate wins
            free(key);
            return;
        }
    }
}

int cmp_sp_len(const void* a, const void* b) {
    return ((const special_tok*)b)->len - ((const special_tok*)a)->len;
}

// Checks every entry before anything is sized from it.
static int32_t tok_check(const jval* vocab, const jval* merges, const jval* added) {
    if (vocab->kind != J_OBJ) die("tokenizer.json: model.vocab is not an object\n");
    if (merges->kind != J_ARR) die("tokenizer.json: model.merges is not an array\n");
    int32_t max_id = 0;
    for (int32_t i = 0; i < vocab->n; i++) {
        const jval* v = vocab->items[i];
        if (v->kind != J_NUM) die("tokenizer.json: model.vocab entry %d is not a number\n", i);
        if (!tok_id_ok(v->num))
            die("tokenizer.json: model.vocab entry %d has id %.17g, not a whole number in 0..%d\n", i, v->num,
                TOK_MAX_IDS - 1);
        max_id = std::max(max_id, (int32_t)v->num);
    }
    for (int32_t i = 0; i < merges->n; i++) {
        const jval* m = merges->items[i];
        if (m->kind != J_ARR || m->n < 2 || m->items[0]->kind != J_STR || m->items[1]->kind != J_STR)
            die("tokenizer.json: merge %d is not an array of two strings\n", i);
    }
    if (!added) return max_id;
    if (added->kind != J_ARR) die("tokenizer.json: added_tokens is not an array\n");
    for (int32_t i = 0; i < added->n; i++) {
        const jval* c = j_get(added->items[i], "content");
        const jval* id = j_get(added->items[i], "id");
        if (!c || c->kind != J_STR) die("tokenizer.json: added token %d has no content string\n", i);
        if (!id || id->kind != J_NUM) die("tokenizer.json: added token %d has no numeric id\n", i);
        if (!tok_id_ok(id->num))
            die("tokenizer.json: added token %d has id %.17g, not a whole number in 0..%d\n", i, id->num,
                TOK_MAX_IDS - 1);
        max_id = std::max(max_id, (int32_t)id->num);
    }
    return max_id;
}

void tok_load(tokenizer* tk, const char* path) {
    memset(tk, 0, sizeof *tk);
    tok_alphabet(tk);
    char* text = read_text_file(path, "tokenizer.json");
    const char* cur = text;
    const jval* root = j_parse_val(&cur);
    free(text);  // the tree holds its own copies of every string

    const jval* model = root->kind == J_OBJ && root->n > 0 ? j_get(root, "model") : nullptr;
    const jval* vocab = nullptr;
    const jval* merges = nullptr;
    if (model && model->kind == J_OBJ && model->n > 0) {
        vocab = j_get(model, "vocab");
        merges = j_get(model, "merges");
    }
    if (!vocab || !merges) die("tokenizer.json: missing model.vocab/merges\n");
    const jval* added = j_get(root, "added_tokens");
    int32_t max_id = tok_check(vocab, merges, added);

    tk->n_vocab = max_id + 1;
    tk->id_text = (const char**)xcalloc((size_t)tk->n_vocab, sizeof(char*));
    tk->id_added = (int32_t*)xcalloc((size_t)tk->n_vocab, sizeof(int32_t));

    tk->vocab_cap = tok_cap_for(vocab->n, "model.vocab");
    tk->vocab_slots = (vocab_slot*)xcalloc((size_t)tk->vocab_cap, sizeof(vocab_slot));
    for (int32_t i = 0; i < vocab->n; i++) {
        int32_t id = (int32_t)vocab->items[i]->num;
        vocab_put(tk, vocab->keys[i], id);
        tk->id_text[id] = vocab->keys[i];
    }

    tk->merge_cap = tok_cap_for(merges->n, "model.merges");
    tk->merge_slots = (merge_slot*)xcalloc((size_t)tk->merge_cap, sizeof(merge_slot));
    for (int32_t i = 0; i < merges->n; i++)
        merge_put(tk, merges->items[i]->items[0]->str, merges->items[i]->items[1]->str, i);

    if (!added) return;
    tk->n_specials = added->n;
    tk->specials = (special_tok*)xcalloc((size_t)std::max(added->n, 1), sizeof(special_tok));
    for (int32_t i = 0; i < added->n; i++) {
        const char* c = j_get(added->items[i], "content")->str;
        int32_t id = (int32_t)j_get(added->items[i], "id")->num;
        tk->specials[i] = {c, (int32_t)strlen(c), id};
        tk->id_text[id] = c;  // an added token's content replaces the vocabulary text
        tk->id_added[id] = 1;
    }
    // Stable, so equal lengths keep file order and matching is reproducible.
    std::stable_sort(tk->specials, tk->specials + tk->n_specials,
                     [](const special_tok& a, const special_tok& b) { return cmp_sp_len(&a, &b) < 0; });
}

int32_t tok_id_of(const special_tok* sp, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        if (strcmp(sp[i].content, "<|endoftext|>") == 0) return sp[i].id;
    return -1;
}

// ---------------------------------------------------------------------------
// Characters and classes

int u8_next(const char* text, int64_t len, int64_t pos, uint32_t* cp) {
    if (pos >= len) {
        *cp = 0;
        return 0;
    }
    const uint8_t* s = (const uint8_t*)text + pos;
    int64_t room = len - pos;
    uint32_t c = s[0];
    if (c >= 0xC0 && c < 0xE0 && room >= 2) {
        *cp = ((c & 0x1F) << 6) | (s[1] & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c < 0xF0 && room >= 3) {
        *cp = ((c & 0x0F) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c < 0xF8 && room >= 4) {
        *cp = ((c & 0x07) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3F);
        return 4;
    }
    *cp = c;  // ASCII, a stray continuation byte, 0xF8..0xFF, or a cut-short sequence
    return 1;
}

static bool uni_in(const int32_t (*r)[2], int n, uint32_t cp) {
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (cp < (uint32_t)r[mid][0])
            hi = mid - 1;
        else if (cp > (uint32_t)r[mid][1])
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

enum { C_L = 1, C_N = 2, C_S = 4, C_CRLF = 8 };

struct uchar {
    uint32_t cp;
    int len;    // bytes; 0 past the end
    int cls;    // C_ flags
};

static int uni_class(uint32_t cp) {
    int cls = 0;
    if (uni_in(uni_L, (int)(sizeof uni_L / sizeof uni_L[0]), cp)) cls |= C_L;
    if (uni_in(uni_N, (int)(sizeof uni_N / sizeof uni_N[0]), cp)) cls |= C_N;
    if (uni_in(uni_S, (int)(sizeof uni_S / sizeof uni_S[0]), cp)) cls |= C_S;
    if (cp == 10 || cp == 13) cls |= C_CRLF;
    return cls;
}

// Classes of the code points below 256 (every single byte reads as one of
// them), taken from the same tables once.
struct low_classes {
    uint8_t cls[256];
    low_classes() {
        for (uint32_t cp = 0; cp < 256; cp++) cls[cp] = (uint8_t)uni_class(cp);
    }
};

static uchar uc_at(const char* text, int64_t len, int64_t pos) {
    static const low_classes low;
    uchar c;
    c.len = u8_next(text, len, pos, &c.cp);
    c.cls = !c.len ? 0 : c.cp < 256 ? low.cls[c.cp] : uni_class(c.cp);
    return c;
}

// ---------------------------------------------------------------------------
// Pre-tokenization

static bool ascii_is(uint32_t cp, char lower) { return cp == (uint32_t)lower || cp == (uint32_t)(lower - 32); }

// Past the run of characters with any of the flags in `want` (or, with
// invert, with none of them) that starts at pos.
static int64_t run_end(const char* t, int64_t len, int64_t pos, int want, bool invert) {
    for (;;) {
        uchar c = uc_at(t, len, pos);
        if (!c.len) return pos;
        bool has = (c.cls & want) != 0;
        if (has == invert) return pos;
        pos += c.len;
    }
}

static int64_t pre_contraction(const char* t, int64_t len, int64_t i, const uchar& c) {
    if (c.cp != '\'') return -1;
    uchar a = uc_at(t, len, i + 1);
    if (!a.len) return -1;
    uchar b = uc_at(t, len, i + 1 + a.len);
    if (b.len && ((ascii_is(a.cp, 'r') && ascii_is(b.cp, 'e')) || (ascii_is(a.cp, 'v') && ascii_is(b.cp, 'e')) ||
                  (ascii_is(a.cp, 'l') && ascii_is(b.cp, 'l'))))
        return i + 1 + a.len + b.len;
    if (ascii_is(a.cp, 'd') || ascii_is(a.cp, 'm') || ascii_is(a.cp, 's') || ascii_is(a.cp, 't')) return i + 1 + a.len;
    return -1;
}

// White space run W from i: up to its last CR/LF; else all of it at the end
// of the segment; else all but its last character when it has two or more.
static int64_t pre_space(const char* t, int64_t len, int64_t i, const uchar& c) {
    int64_t pos = i, last_start = i, crlf_end = -1, count = 0;
    for (;;) {
        uchar w = uc_at(t, len, pos);
        if (!w.len || !(w.cls & C_S)) break;
        last_start = pos;
        pos += w.len;
        count++;
        if (w.cls & C_CRLF) crlf_end = pos;
    }
    if (crlf_end >= 0) return crlf_end;
    if (pos == len) return pos;
    if (count >= 2) return last_start;
    return i + c.len;
}

// End of the pre-token that starts at i (< len).
static int64_t pre_next(const char* t, int64_t len, int64_t i) {
    uchar c = uc_at(t, len, i);
    int64_t e = pre_contraction(t, len, i, c);
    if (e >= 0) return e;
    if (c.cls & C_L) return run_end(t, len, i + c.len, C_L, false);
    uchar n = uc_at(t, len, i + c.len);
    if (!(c.cls & (C_N | C_CRLF)) && (n.cls & C_L)) return run_end(t, len, i + c.len + n.len, C_L, false);
    if (c.cls & C_N) {
        int64_t pos = i + c.len;
        for (int k = 0; k < 2; k++) {
            uchar d = uc_at(t, len, pos);
            if (!(d.cls & C_N)) break;
            pos += d.len;
        }
        return pos;
    }
    const int SLN = C_S | C_L | C_N;
    if (c.cp == ' ' && n.len && !(n.cls & SLN)) {
        int64_t pos = run_end(t, len, i + c.len + n.len, SLN, true);
        return run_end(t, len, pos, C_CRLF, false);
    }
    if (!(c.cls & SLN)) {
        int64_t pos = run_end(t, len, i + c.len, SLN, true);
        return run_end(t, len, pos, C_CRLF, false);
    }
    return pre_space(t, len, i, c);
}

int64_t tok_pre_split(const char* text, int64_t len, int64_t* ends, int64_t max) {
    int64_t n = 0;
    for (int64_t i = 0; i < len; n++) {
        i = pre_next(text, len, i);
        if (n < max) ends[n] = i;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Byte-pair merging

static void emit_id(int32_t id, int32_t* out, int32_t* count, int32_t max) {
    if (id >= 0 && *count < max) out[(*count)++] = id;
}

// Scratch of one merge run: the merge-key buffer (left, NUL, right) and a
// cache of pair ranks by symbol identity. A symbol's identity is its byte
// (0..255) when it is one character, else 256 + the rank of the merge that
// made it; the identity fixes the text, so a cached rank is the rank of the
// text. Long runs of few distinct pairs then hash each pair's text once.
struct merge_ctx {
    const tokenizer* tk;
    const char* P;
    char* key;           // key_cap bytes
    int64_t key_cap;
    uint64_t* ck;        // cache keys: 1 << 63 | left id << 32 | right id, 0 = free
    int32_t* cr;         // cached ranks, parallel to ck
    int64_t c_cap, c_n;  // power of two; entries in use
};

// Rank of the text pair P[a, b), P[b, c), or -1.
static int32_t pair_rank_text(merge_ctx* mc, int64_t a, int64_t b, int64_t c) {
    int64_t len = c - a + 1;
    if (len > INT32_MAX) return -1;
    if (len > mc->key_cap) {
        mc->key_cap = std::max(len, 2 * mc->key_cap);
        mc->key = (char*)xrealloc(mc->key, (size_t)mc->key_cap);
    }
    memcpy(mc->key, mc->P + a, (size_t)(b - a));
    mc->key[b - a] = 0;
    memcpy(mc->key + (b - a) + 1, mc->P + b, (size_t)(c - b));
    return merge_find(mc->tk, mc->key, len);
}

static uint64_t* cache_slot(uint64_t* ck, int64_t cap, uint64_t k) {
    uint64_t mask = (uint64_t)cap - 1;
    for (uint64_t s = (k * 0x9E3779B97F4A7C15ULL) >> 20 & mask;; s = (s + 1) & mask)
        if (ck[s] == 0 || ck[s] == k) return &ck[s];
}

static int32_t pair_rank(merge_ctx* mc, int32_t idl, int32_t idr, int64_t a, int64_t b, int64_t c) {
    uint64_t k = 1ULL << 63 | (uint64_t)idl << 32 | (uint32_t)idr;
    uint64_t* s = cache_slot(mc->ck, mc->c_cap, k);
    if (*s == k) return mc->cr[s - mc->ck];
    int32_t r = pair_rank_text(mc, a, b, c);
    if (2 * (mc->c_n + 1) > mc->c_cap) {  // keep at most half full
        int64_t cap = 2 * mc->c_cap;
        uint64_t* ck = (uint64_t*)xcalloc((size_t)cap, sizeof(uint64_t));
        int32_t* cr = (int32_t*)xmalloc((size_t)cap * sizeof(int32_t));
        for (int64_t i = 0; i < mc->c_cap; i++)
            if (mc->ck[i]) {
                uint64_t* d = cache_slot(ck, cap, mc->ck[i]);
                *d = mc->ck[i];
                cr[d - ck] = mc->cr[i];
            }
        free(mc->ck);
        free(mc->cr);
        mc->ck = ck;
        mc->cr = cr;
        mc->c_cap = cap;
        s = cache_slot(ck, cap, k);
    }
    *s = k;
    mc->cr[s - mc->ck] = r;
    mc->c_n++;
    return r;
}

// Candidate pairs keyed rank << SHIFT | position, so the smallest key is the
// pair that a full scan of all pairs would join next: smallest rank, then
// leftmost. Keys mostly arrive in increasing order (the sorted first pairs,
// then the pairs a joined run creates left to right), so those stay in a
// sorted FIFO read front to back; only keys below its tail go to a heap.
// This keeps the long runs of one pair cache-friendly.
template <typename K>
struct pair_queue {
    K* f;  // sorted FIFO: live entries f[fh .. fn)
    int64_t fh, fn, fcap;
    K* h;  // min-heap of the rest, hn entries
    int64_t hn, hcap;
};

template <typename K>
static void pq_push(pair_queue<K>* q, K k) {
    if (q->fh == q->fn) q->fh = q->fn = 0;
    if (q->fn == 0 || k >= q->f[q->fn - 1]) {
        if (q->fn == q->fcap) {
            if (q->fh > q->fcap / 2) {  // reuse the consumed front before growing
                memmove(q->f, q->f + q->fh, (size_t)(q->fn - q->fh) * sizeof(K));
                q->fn -= q->fh;
                q->fh = 0;
            } else {
                q->fcap = std::max<int64_t>(16, 2 * q->fcap);
                q->f = (K*)xrealloc(q->f, (size_t)q->fcap * sizeof(K));
            }
        }
        q->f[q->fn++] = k;
        return;
    }
    if (q->hn == q->hcap) {
        q->hcap = std::max<int64_t>(16, 2 * q->hcap);
        q->h = (K*)xrealloc(q->h, (size_t)q->hcap * sizeof(K));
    }
    q->h[q->hn++] = k;
    std::push_heap(q->h, q->h + q->hn, std::greater<K>());
}

// Smallest key into *k; false when empty.
template <typename K>
static bool pq_pop(pair_queue<K>* q, K* k) {
    bool have_f = q->fh < q->fn;
    if (!have_f && q->hn == 0) return false;
    if (have_f && (q->hn == 0 || q->f[q->fh] < q->h[0])) {
        *k = q->f[q->fh++];
        return true;
    }
    std::pop_heap(q->h, q->h + q->hn, std::greater<K>());
    *k = q->h[--q->hn];
    return true;
}

// One entry per byte offset of P; only offsets where a symbol starts are live.
template <typename I>
struct bpe_sym {
    I nxt;         // offset of the next symbol (np for the last); 0: no symbol starts here
    I prv;         // offset of the previous symbol (0 for the first)
    int32_t rank;  // rank of the pair this symbol starts, -1 for none
    int32_t id;    // identity (see merge_ctx)
};

// Joins pairs of P (np bytes: the alphabet characters of the nb bytes src)
// in the order of the full-scan rule, but in O(n log n): symbols form a
// linked list over byte offsets of P and candidate pairs wait in a queue. A
// queued entry is current when its left symbol still exists and still
// starts a pair of the entry's rank: distinct pairs never share a rank, and
// a pair that changes never comes back, so that is the very pair queued.
// Returns the symbol array, which the caller frees.
template <typename I, typename K, int SHIFT>
static bpe_sym<I>* bpe_merge(merge_ctx* mc, const uint8_t* src, int64_t nb, int64_t np) {
    const K pos_mask = ((K)1 << SHIFT) - 1;
    const int32_t* blen = mc->tk->byte_len;
    bpe_sym<I>* sy = (bpe_sym<I>*)xcalloc((size_t)np + 1, sizeof(bpe_sym<I>));
    pair_queue<K> q = {nullptr, 0, 0, 0, nullptr, 0, 0};
    for (int64_t k = 0, off = 0, prev = 0; k < nb; k++) {
        int64_t end = off + blen[src[k]];
        bpe_sym<I>* y = &sy[off];
        y->nxt = (I)end;
        y->prv = (I)prev;
        y->id = src[k];
        if (k + 1 == nb)
            y->rank = -1;
        else if (k > 0 && src[k] == src[k - 1] && src[k + 1] == src[k])
            y->rank = sy[prev].rank;  // a run of one byte repeats its pair
        else
            y->rank = pair_rank(mc, src[k], src[k + 1], off, end, end + blen[src[k + 1]]);
        if (y->rank >= 0) {
            if (q.fn == q.fcap) {
                q.fcap = std::max<int64_t>(16, 2 * q.fcap);
                q.f = (K*)xrealloc(q.f, (size_t)q.fcap * sizeof(K));
            }
            q.f[q.fn++] = (K)y->rank << SHIFT | (K)off;
        }
        prev = off;
        off = end;
    }
    if (!std::is_sorted(q.f, q.f + q.fn)) std::sort(q.f, q.f + q.fn);
    K key;
    while (pq_pop(&q, &key)) {
        int64_t a = (int64_t)(key & pos_mask);
        int32_t r = (int32_t)(key >> SHIFT);
        bpe_sym<I>* y = &sy[a];
        if ((a != 0 && y->nxt == 0) || y->rank != r) continue;  // absorbed, or the pair has changed
        int64_t b = (int64_t)y->nxt, c = (int64_t)sy[b].nxt;
        y->nxt = (I)c;
        y->id = 256 + r;
        sy[b].nxt = 0;
        if (c != np) sy[c].prv = (I)a;
        if (a != 0) {
            int64_t p = (int64_t)y->prv;
            sy[p].rank = pair_rank(mc, sy[p].id, y->id, p, a, c);
            if (sy[p].rank >= 0) pq_push(&q, (K)sy[p].rank << SHIFT | (K)p);
        }
        y->rank = c != np ? pair_rank(mc, y->id, sy[c].id, a, c, (int64_t)sy[c].nxt) : -1;
        if (y->rank >= 0) pq_push(&q, (K)y->rank << SHIFT | (K)a);
    }
    free(q.f);
    free(q.h);
    return sy;
}

template <typename I, typename K, int SHIFT>
static void bpe_symbols(const tokenizer* tk, const uint8_t* src, int64_t nb, const char* P, int64_t np,
                        int32_t* out, int32_t* count, int32_t max) {
    merge_ctx mc = {tk, P, nullptr, 0, nullptr, nullptr, 64, 0};
    mc.ck = (uint64_t*)xcalloc((size_t)mc.c_cap, sizeof(uint64_t));
    mc.cr = (int32_t*)xmalloc((size_t)mc.c_cap * sizeof(int32_t));
    bpe_sym<I>* sy = bpe_merge<I, K, SHIFT>(&mc, src, nb, np);
    for (int64_t a = 0; a < np && *count < max; a = (int64_t)sy[a].nxt)
        emit_id(vocab_find(tk, P + a, (int64_t)sy[a].nxt - a), out, count, max);
    free(sy);
    free(mc.key);
    free(mc.ck);
    free(mc.cr);
}

void bpe_piece(const tokenizer* tk, const char* text, int64_t begin, int64_t end, int32_t* out, int32_t* count,
               int32_t max) {
    if (end <= begin || *count >= max) return;  // nothing could be appended
    const uint8_t* src = (const uint8_t*)text + begin;
    int64_t nb = end - begin;
    char* P = (char*)xmalloc((size_t)nb * 2);
    int64_t np = 0;
    for (int64_t k = 0; k < nb; k++) {
        memcpy(P + np, tk->byte_utf8[src[k]], (size_t)tk->byte_len[src[k]]);
        np += tk->byte_len[src[k]];
    }
    int32_t whole = vocab_find(tk, P, np);
    if (whole >= 0)
        emit_id(whole, out, count, max);
    else if (np < (int64_t)UINT32_MAX)
        bpe_symbols<uint32_t, uint64_t, 32>(tk, src, nb, P, np, out, count, max);
    else  // pieces of 4 GiB and more
        bpe_symbols<uint64_t, unsigned __int128, 64>(tk, src, nb, P, np, out, count, max);
    free(P);
}

// ---------------------------------------------------------------------------
// Encoding and decoding

static void encode_segment(const tokenizer* tk, const char* text, int64_t len, int32_t* out, int32_t* count,
                           int32_t max) {
    for (int64_t i = 0; i < len && *count < max;) {
        int64_t e = pre_next(text, len, i);
        bpe_piece(tk, text, i, e, out, count, max);
        i = e;
    }
}

// Added tokens grouped by first byte, each group in specials order, so a
// position is tried only against the tokens that can start there.
struct sp_index {
    int32_t head[257];  // group of byte b: order[head[b] .. head[b + 1])
    int32_t* order;     // indexes into specials
};

static void sp_index_build(const tokenizer* tk, sp_index* ix) {
    memset(ix->head, 0, sizeof ix->head);
    ix->order = (int32_t*)xmalloc((size_t)std::max(tk->n_specials, 1) * sizeof(int32_t));
    for (int32_t s = 0; s < tk->n_specials; s++)
        if (tk->specials[s].len > 0) ix->head[(uint8_t)tk->specials[s].content[0] + 1]++;
    for (int k = 0; k < 256; k++) ix->head[k + 1] += ix->head[k];
    int32_t fill[256];
    memcpy(fill, ix->head, sizeof fill);
    for (int32_t s = 0; s < tk->n_specials; s++)
        if (tk->specials[s].len > 0) ix->order[fill[(uint8_t)tk->specials[s].content[0]]++] = s;
}

// Earliest position q >= p where an added token matches, with the longest
// token there; null when none does before the end.
static const special_tok* sp_find(const tokenizer* tk, const sp_index* ix, const char* text, int64_t len, int64_t p,
                                  int64_t* q) {
    for (; p < len; p++) {
        uint8_t b = (uint8_t)text[p];
        for (int32_t k = ix->head[b]; k < ix->head[b + 1]; k++) {
            const special_tok* sp = &tk->specials[ix->order[k]];
            if (sp->len <= len - p && memcmp(text + p, sp->content, (size_t)sp->len) == 0) {
                *q = p;
                return sp;
            }
        }
    }
    return nullptr;
}

int32_t tok_encode(const tokenizer* tk, const char* text, int64_t len, int32_t* out, int32_t max) {
    int32_t count = 0;
    if (max <= 0 || len <= 0) return 0;
    sp_index ix;
    sp_index_build(tk, &ix);
    for (int64_t p = 0; p < len && count < max;) {
        int64_t q = len;
        const special_tok* sp = sp_find(tk, &ix, text, len, p, &q);
        if (q > p) encode_segment(tk, text + p, q - p, out, &count, max);
        if (!sp) break;
        emit_id(sp->id, out, &count, max);
        p = q + sp->len;
    }
    free(ix.order);
    return count;
}

int32_t tok_decode(const tokenizer* tk, int32_t id, char* dst, int32_t cap) {
    if (cap <= 0) return 0;  // no room even for the terminator
    if (id < 0 || id >= tk->n_vocab || !tk->id_text[id]) {
        dst[0] = 0;
        return 0;
    }
    const char* t = tk->id_text[id];
    int64_t tl = (int64_t)strlen(t);
    int32_t n = 0;
    if (tk->id_added[id]) {
        n = (int32_t)std::min<int64_t>(tl, cap);
        memcpy(dst, t, (size_t)n);
    } else {
        for (int64_t i = 0; i < tl && n < cap;) {
            uint32_t cp;
            i += u8_next(t, tl, i, &cp);
            if (cp < 1024 && tk->cp_byte[cp] >= 0) dst[n++] = (char)tk->cp_byte[cp];
        }
    }
    if (n < cap) dst[n] = 0;
    return n;
}
