/*
 * Turns NUL-terminated JSON text into a tree of heap nodes by recursive descent over one shared
 * cursor. A dispatcher looks at the first character after white space and hands over to the
 * string, array or object reader; the last two call it back for each element with the depth raised
 * by one. Malformed text ends a container early or yields a default value, while excessive nesting
 * or entry counts end the process. Lookups then scan the finished tree.
 */
#include "runtime/json.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"

// Counts stored bytes without the terminator, so a full buffer needs one byte more.
static const int J_STR_MAX = 65535;

// Parsing relies on the zeroed node: n and cap of 0 make the first append allocate, and num stays
// 0 when no number can be read.
static jval* j_new(uint32_t kind) {
    jval* v = (jval*)xcalloc(1, sizeof(jval));
    v->kind = kind;
    return v;
}

// Stores the key and item pointers themselves, so the tree takes them over. An array ignores key
// and leaves keys null.
static void j_append(jval* v, char* key, jval* item) {
    if (v->n == v->cap) {
        // Checked before doubling so that cap cannot overflow: capacities run 8, 16, 32 up to
        // 1073741824, and a container full at that size ends the process.
        if (v->cap > INT32_MAX / 2) die("json: more than %d entries in one array or object\n", v->cap);
        v->cap = v->cap ? v->cap * 2 : 8;
        v->items = (jval**)xrealloc(v->items, (size_t)v->cap * sizeof(jval*));
        if (v->kind == J_OBJ) v->keys = (char**)xrealloc(v->keys, (size_t)v->cap * sizeof(char*));
    }
    v->items[v->n] = item;
    if (v->kind == J_OBJ) v->keys[v->n] = key;
    v->n++;
}

// White space of the POSIX locale; the NUL terminator is not white space.
static bool j_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static void j_skip(const char** cur) {
    while (j_ws(**cur)) (*cur)++;
}

// Appends one byte unless the string already holds the stored maximum.
struct jbuf {
    // Null until the first byte arrives, and not NUL-terminated while it grows.
    char* p;
    int n, cap;
};

static void jb_put(jbuf* b, unsigned char c) {
    // Bytes beyond the limit are dropped silently; the caller keeps scanning, so the cursor still
    // reaches the closing quote.
    if (b->n >= J_STR_MAX) return;
    if (b->n + 1 >= b->cap) {
        b->cap = b->cap ? b->cap * 2 : 32;
        if (b->cap > J_STR_MAX + 1) b->cap = J_STR_MAX + 1;
        b->p = (char*)xrealloc(b->p, (size_t)b->cap);
    }
    b->p[b->n++] = (char)c;
}

// Writes one to four bytes by the size of cp; 0xE9, for example, becomes C3 A9. A surrogate
// without its partner is encoded as three bytes like other values in that range.
static void jb_utf8(jbuf* b, unsigned long cp) {
    if (cp < 0x80) {
        jb_put(b, (unsigned char)cp);
    } else if (cp < 0x800) {
        jb_put(b, (unsigned char)(0xC0 | (cp >> 6)));
        jb_put(b, (unsigned char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        jb_put(b, (unsigned char)(0xE0 | (cp >> 12)));
        jb_put(b, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
        jb_put(b, (unsigned char)(0x80 | (cp & 0x3F)));
    } else {
        jb_put(b, (unsigned char)(0xF0 | (cp >> 18)));
        jb_put(b, (unsigned char)(0x80 | ((cp >> 12) & 0x3F)));
        jb_put(b, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
        jb_put(b, (unsigned char)(0x80 | (cp & 0x3F)));
    }
}

static int j_hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four characters of a u escape (fewer at the end of the text) are
// consumed; their leading hex digits give the value. No sign, blank or 0x
// prefix is taken, so the value stays within 0..0xFFFF.
static unsigned long j_hex4(const char** cur) {
    unsigned long v = 0;
    int digits = 1;
    for (int k = 0; k < 4 && **cur; k++, (*cur)++) {
        int h = j_hexval(**cur);
        // The first non-hex character freezes v while the loop goes on consuming: "12G4" gives
        // 0x12 and moves the cursor by four.
        if (h < 0) digits = 0;
        if (digits) v = v * 16 + (unsigned long)h;
    }
    return v;
}

// Returns a separate heap copy of exactly the needed size, never null for an empty string. Text
// that ends before the closing quote yields what was read so far.
char* j_parse_str_raw(const char** cur) {
    jbuf b = {nullptr, 0, 0};
    if (**cur) (*cur)++;  // the opening delimiter, whatever it is
    while (**cur && **cur != '"') {
        char c = **cur;
        if (c != '\\') {
            jb_put(&b, (unsigned char)c);
            (*cur)++;
            continue;
        }
        (*cur)++;
        char e = **cur;
        if (!e) {  // a trailing backslash stands for itself
            jb_put(&b, '\\');
            break;
        }
        (*cur)++;
        switch (e) {
        case 'b': jb_put(&b, 0x08); break;
        case 'f': jb_put(&b, 0x0C); break;
        case 'n': jb_put(&b, 0x0A); break;
        case 'r': jb_put(&b, 0x0D); break;
        case 't': jb_put(&b, 0x09); break;
        case 'u': {
            unsigned long cp = j_hex4(cur);
            if (cp >= 0xD800 && cp <= 0xDBFF && (*cur)[0] == '\\' && (*cur)[1] == 'u') {
                // Reads ahead on a copy of the cursor, so a second escape that is no low surrogate
                // stays unread and is decoded by the next round of the loop.
                const char* look = *cur + 2;
                unsigned long lo = j_hex4(&look);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    *cur = look;
                    // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0x3D * 1024 + 0x200
                    // = 0x1F600.
                    cp = 0x10000 + (cp - 0xD800) * 1024 + (lo - 0xDC00);
                }
            }
            jb_utf8(&b, cp);
            break;
        }
        default: jb_put(&b, (unsigned char)e); break;
        }
    }
    if (**cur == '"') (*cur)++;
    char* s = (char*)xmalloc((size_t)b.n + 1);
    // With no bytes stored b.p is still null, so the copy is skipped.
    if (b.n) memcpy(s, b.p, (size_t)b.n);
    s[b.n] = 0;
    free(b.p);
    return s;
}

static jval* j_parse_depth(const char** cur, int depth);

// depth counts the containers around this one; a hostile file must not be
// able to recurse until the stack overflows.
static void j_depth_check(int depth) {
    // The outermost container has depth 0, so 512 nested levels pass and the 513th ends the
    // process.
    if (depth >= J_MAX_DEPTH) die("json: nesting deeper than %d levels\n", J_MAX_DEPTH);
}

static jval* j_parse_array(const char** cur, int depth) {
    j_depth_check(depth);
    jval* v = j_new(J_ARR);
    (*cur)++;
    j_skip(cur);
    if (**cur == ']') {
        (*cur)++;
        return v;
    }
    // Another round needs a comma, which is consumed, so the loop always advances. Any other
    // character except the closing bracket ends the array and is left for the caller.
    for (;;) {
        j_append(v, nullptr, j_parse_depth(cur, depth + 1));
        j_skip(cur);
        if (!**cur) break;
        if (**cur == ',') {
            (*cur)++;
            continue;
        }
        if (**cur == ']') (*cur)++;
        break;
    }
    return v;
}

static jval* j_parse_object(const char** cur, int depth) {
    j_depth_check(depth);
    jval* v = j_new(J_OBJ);
    (*cur)++;
    j_skip(cur);
    if (**cur == '}') {
        (*cur)++;
        return v;
    }
    for (;;) {
        j_skip(cur);
        char* key = j_parse_str_raw(cur);
        j_skip(cur);
        // A missing colon is tolerated; the value is then read from where the cursor stands.
        if (**cur == ':') (*cur)++;
        jval* item = j_parse_depth(cur, depth + 1);
        // Duplicate names are all kept in text order.
        j_append(v, key, item);
        j_skip(cur);
        if (!**cur) break;
        if (**cur == ',') {
            (*cur)++;
            continue;
        }
        if (**cur == '}') (*cur)++;
        break;
    }
    return v;
}

// strtod in the POSIX locale, whatever the process locale is.
static double j_strtod(const char* s, char** end) {
    // Created once on first use and kept for the life of the process. Under a locale with a
    // decimal comma, plain strtod would read "1.5" as 1.
    static locale_t c_loc = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    return c_loc ? strtod_l(s, end, c_loc) : strtod(s, end);
}

static void j_skip_literal(const char** cur, int len) {
    // Stops at the NUL, so a literal cut short by the end of the text is not overrun.
    for (int i = 0; i < len && **cur; i++) (*cur)++;
}

static jval* j_parse_depth(const char** cur, int depth) {
    j_skip(cur);
    char c = **cur;
    if (c == '"') {
        jval* v = j_new(J_STR);
        v->str = j_parse_str_raw(cur);
        return v;
    }
    if (c == '[') return j_parse_array(cur, depth);
    if (c == '{') return j_parse_object(cur, depth);
    // The first letter alone decides; the rest of the word is skipped by length without being
    // compared.
    if (c == 't' || c == 'f') {
        jval* v = j_new(J_BOOL);
        v->boolean = c == 't';
        j_skip_literal(cur, c == 't' ? 4 : 5);
        return v;
    }
    if (c == 'n') {
        j_skip_literal(cur, 4);
        return j_new(J_NULL);
    }
    jval* v = j_new(J_NUM);
    char* end = nullptr;
    double d = j_strtod(*cur, &end);
    // When strtod matches nothing, end equals the start: the node remains the number 0 and the
    // cursor does not move, leaving the enclosing container to stop at that character.
    if (end && end != *cur) {
        v->num = d;
        *cur = end;
    }
    return v;
}

jval* j_parse_val(const char** cur) { return j_parse_depth(cur, 0); }

// Linear scan; the returned node still belongs to the tree.
const jval* j_get(const jval* o, const char* key) {
    if (!o || o->kind != J_OBJ) return nullptr;
    for (int i = 0; i < o->n; i++)
        if (strcmp(o->keys[i], key) == 0) return o->items[i];
    return nullptr;
}
