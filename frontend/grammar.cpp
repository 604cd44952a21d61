// Grammar compiler: the GRAMMAR file into rules whose alternatives hold only
// byte sets and rule references. Groups and the postfix operators become
// generated rules named "$<index>".
#include "frontend/grammar.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "frontend/settings.h"

gr_grammar g_gram;
const tokenizer* g_gr_T = nullptr;

namespace {

struct gr_cursor {
    const char* p;    // next byte
    const char* end;  // the text is read by length: a NUL byte is an ordinary byte
};

// Keeps the first error only; the text is cut at 159 bytes.
int gr_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns -1 in every case, so callers can return its result directly. err_len is the length
// actually stored, not the one vsnprintf asked for, and the message is printed by it because a
// '%c' argument can put a NUL byte inside the text.
int gr_fail(const char* fmt, ...) {
    if (g_gram.err_len > 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(g_gram.err, sizeof g_gram.err, fmt, ap);
    va_end(ap);
    g_gram.err_len = n < 0 ? 0 : n > (int)sizeof g_gram.err - 1 ? (int)sizeof g_gram.err - 1 : n;
    return -1;
}

// Names in messages: the whole name, but never more than the message can hold.
int name_width(int64_t len) { return len > 159 ? 159 : (int)len; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Frees what the previous compile left, complete or failed, and zeroes the table, so a new rule
// starts with no alternatives. The root becomes -1 because 0 is a valid rule index.
void gr_clear() {
    for (int i = 0; i < g_gram.n_rules; i++) {
        gr_rule* r = &g_gram.rules[i];
        for (int a = 0; a < r->n_alts; a++) free(r->alts[a].elems);
        free(r->alts);
    }
    memset(&g_gram, 0, sizeof g_gram);
    g_gram.root = -1;
}

// Names are compared by their first 63 characters, as new_rule stores them, so two longer names
// that agree that far mean the same rule.
int find_rule(const char* name, int64_t len) {
    size_t sig = len > 63 ? 63 : (size_t)len;
    for (int i = 0; i < g_gram.n_rules; i++) {
        const char* have = g_gram.rules[i].name;
        if (strlen(have) == sig && memcmp(have, name, sig) == 0) return i;
    }
    return -1;
}

// Appends a rule without alternatives; -1 when the table is full.
int new_rule(const char* name, int64_t len) {
    if (g_gram.n_rules >= GR_MAX_RULES) return -1;
    int i = g_gram.n_rules++;
    size_t sig = len > 63 ? 63 : (size_t)len;
    memcpy(g_gram.rules[i].name, name, sig);
    g_gram.rules[i].name[sig] = 0;
    return i;
}

// A generated rule "$<index>"; -1 (with the error) when the table is full.
int new_generated_rule() {
    char name[16];
    // The number is the index new_rule is about to assign, so the name is unique; '$' is no name
    // character, so grammar text cannot refer to it.
    int n = snprintf(name, sizeof name, "$%d", g_gram.n_rules);
    int i = new_rule(name, n);
    return i < 0 ? gr_fail("grammar is too large") : i;
}

// Appends an empty alternative to rule r; returns its index or -1.
int add_alt(int r) {
    gr_rule* rule = &g_gram.rules[r];
    if (rule->n_alts >= GR_MAX_ITEMS) return gr_fail("grammar is too large");
    if (rule->n_alts == rule->cap_alts) {
        int cap = rule->cap_alts ? rule->cap_alts * 2 : 4;
        // The array may move, so callers hold alternative indexes and go through alt_of instead of
        // keeping pointers. If realloc fails, the old array stays in the rule for gr_clear to
        // free.
        gr_alt* a = (gr_alt*)realloc(rule->alts, sizeof(gr_alt) * (size_t)cap);
        if (!a) return gr_fail("out of memory");
        rule->alts = a;
        rule->cap_alts = cap;
    }
    rule->alts[rule->n_alts] = gr_alt{nullptr, 0, 0};
    return rule->n_alts++;
}

// The element e must not lie in a's own array, since realloc may move that array before e is
// copied; rewrite_postfix copies between two different rules.
int add_elem(gr_alt* a, const gr_elem& e) {
    if (a->n >= GR_MAX_ITEMS) return gr_fail("grammar is too large");
    if (a->n == a->cap) {
        int cap = a->cap ? a->cap * 2 : 8;
        gr_elem* el = (gr_elem*)realloc(a->elems, sizeof(gr_elem) * (size_t)cap);
        if (!el) return gr_fail("out of memory");
        a->elems = el;
        a->cap = cap;
    }
    a->elems[a->n++] = e;
    return 0;
}

gr_alt* alt_of(int r, int a) { return &g_gram.rules[r].alts[a]; }

int add_byte(gr_alt* a, int b) {
    gr_elem e = {0, 0, {0}};
    // For 'A', which is 65, byte 65 >> 3 = 8 of the set gets bit 65 & 7 = 1, the value 0x02.
    e.set[b >> 3] = (uint8_t)(1u << (b & 7));
    return add_elem(a, e);
}

int add_ref(gr_alt* a, int rule) {
    gr_elem e = {1, (int16_t)rule, {0}};
    return add_elem(a, e);
}

}  // namespace

// Position of the next byte that is neither a blank nor inside a comment.
static const char* gr__ws(const char* p, const char* end) {
    while (p < end) {
        if (is_blank(*p)) {
            p++;
        } else if (*p == '#') {
            while (p < end && *p != '\n') p++;
        } else {
            break;
        }
    }
    return p;
}

// One escape; the cursor stands after the backslash. Returns the byte, or -1.
static int gr__esc(gr_cursor* c) {
    if (c->p >= c->end) return -1;
    char ch = *c->p++;
    switch (ch) {
    case '"': case '-': case '[': case '\\': case ']': case '^': return (unsigned char)ch;
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'x': {
        // Exactly two hex digits are taken: \x41 gives 4 * 16 + 1 = 65, and in a literal \x412 is
        // that byte followed by a plain 2.
        if (c->end - c->p < 2) return -1;
        int hi = hex_val(c->p[0]), lo = hex_val(c->p[1]);
        if (hi < 0 || lo < 0) return -1;
        c->p += 2;
        return hi * 16 + lo;
    }
    default: return -1;
    }
}

namespace {

// A literal after its opening quote: one element per byte.
int parse_literal(gr_cursor* c, int r, int a) {
    for (;;) {
        if (c->p >= c->end) return gr_fail("unterminated literal");
        char ch = *c->p++;
        if (ch == '"') return 0;
        int b = (unsigned char)ch;
        if (ch == '\\') {
            if (c->p >= c->end) return gr_fail("unterminated literal");
            if ((b = gr__esc(c)) < 0) return gr_fail("invalid escape in literal");
        }
        if (add_byte(alt_of(r, a), b) < 0) return -1;
    }
}

// One byte of a class, raw or escaped; -1 with the error.
int class_byte(gr_cursor* c) {
    char ch = *c->p++;
    if (ch != '\\') return (unsigned char)ch;
    if (c->p >= c->end) return gr_fail("unterminated character class");
    int b = gr__esc(c);
    return b < 0 ? gr_fail("invalid escape in character class") : b;
}

// A class after its "[": one element.
int parse_class(gr_cursor* c, int r, int a) {
    gr_elem e = {0, 0, {0}};
    bool neg = c->p < c->end && *c->p == '^';
    if (neg) c->p++;
    for (;;) {
        if (c->p >= c->end) return gr_fail("unterminated character class");
        if (*c->p == ']') {
            c->p++;
            break;
        }
        int lo = class_byte(c), hi = lo;
        if (lo < 0) return -1;
        // A '-' makes a range only between two bytes: [a-] and [-a] take it as itself. A reversed
        // range such as [z-a] is swapped and means a to z.
        if (c->end - c->p >= 2 && c->p[0] == '-' && c->p[1] != ']') {
            c->p++;
            if ((hi = class_byte(c)) < 0) return -1;
            if (hi < lo) std::swap(lo, hi);
        }
        for (int b = lo; b <= hi; b++) e.set[b >> 3] |= (uint8_t)(1u << (b & 7));
    }
    // The complement covers all 256 byte values, so [^a] also matches newlines and bytes above
    // 127.
    if (neg)
        for (uint8_t& s : e.set) s = (uint8_t)~s;
    return add_elem(alt_of(r, a), e);
}

// The last k elements of alternative a of rule r, followed by op, become
// N1 ::= X and N2 ::= N1 N2 | "" (*), N1 N2 | N1 (+) or N1 | "" (?).
int rewrite_postfix(int r, int a, int from, char op) {
    // For "ab"* with 5 rules in the table, $5 becomes "a" "b" and $6 becomes $5 $6 | "", and the
    // alternative that held the two bytes now ends in a reference to $6.
    int n1 = new_generated_rule();
    if (n1 < 0) return -1;
    int a1 = add_alt(n1);
    if (a1 < 0) return -1;
    for (int i = from; i < alt_of(r, a)->n; i++)
        if (add_elem(alt_of(n1, a1), alt_of(r, a)->elems[i]) < 0) return -1;
    // Only the count drops: the elements were copied to N1 first, and the array keeps its capacity
    // for the reference appended at the end.
    alt_of(r, a)->n = from;
    int n2 = new_generated_rule();
    if (n2 < 0) return -1;
    int x = add_alt(n2), y;
    if (x < 0 || add_ref(alt_of(n2, x), n1) < 0) return -1;
    // N2 refers to itself last, so a repetition is right recursive and the matcher can drop the
    // frame at that tail reference, which keeps its stack depth constant.
    if (op != '?' && add_ref(alt_of(n2, x), n2) < 0) return -1;
    // The second alternative ends the repetition. It stays empty for * and ?, so zero rounds are
    // allowed, while + needs one last N1.
    if ((y = add_alt(n2)) < 0) return -1;
    if (op == '+' && add_ref(alt_of(n2, y), n1) < 0) return -1;
    return add_ref(alt_of(r, a), n2);
}

}  // namespace

// The body of rule r: alternatives up to the next rule's name, the end of the
// text, or (in a group) the closing ")", where the cursor is left.
static int gr__alts(int r, gr_cursor* c, int depth, bool in_group) {
    // The rule body itself is depth 0, so up to 32 nested groups pass; the bound limits the
    // recursion.
    if (depth >= 33) return gr_fail("groups are nested too deeply");
    // The first alternative exists before anything is read, so an empty body still counts as
    // defined and matches the empty string.
    int a = add_alt(r);
    if (a < 0) return -1;
    for (;;) {
        c->p = gr__ws(c->p, c->end);
        if (c->p >= c->end) return in_group ? gr_fail("missing ')'") : 0;
        char ch = *c->p;
        if (ch == ')') return in_group ? 0 : gr_fail("unexpected ')'");
        if (ch == '|') {
            c->p++;
            if ((a = add_alt(r)) < 0) return -1;
            continue;
        }
        // Marks where this item starts, so a postfix operator applies to the whole of it: all
        // bytes of a literal, not only the last.
        int from = alt_of(r, a)->n;
        if (ch == '"') {
            c->p++;
            if (parse_literal(c, r, a) < 0) return -1;
        } else if (ch == '[') {
            c->p++;
            if (parse_class(c, r, a) < 0) return -1;
        } else if (ch == '(') {
            int g = new_generated_rule();
            if (g < 0) return -1;
            c->p++;
            if (gr__alts(g, c, depth + 1, true) < 0) return -1;
            c->p = gr__ws(c->p, c->end);
            if (c->p >= c->end || *c->p != ')') return gr_fail("missing ')'");
            c->p++;
            if (add_ref(alt_of(r, a), g) < 0) return -1;
        } else if (is_name_char(ch)) {
            const char* name = c->p;
            while (c->p < c->end && is_name_char(*c->p)) c->p++;
            int64_t len = c->p - name;
            // Rules have no terminator, so a name followed by "::=" starts the next one: in a ::=
            // b c ::= d the body of a is b alone. The cursor goes back to the name for gr_compile
            // to read again. Inside a group this is not tested, and the colon is then reported as
            // an unexpected character.
            const char* q = gr__ws(c->p, c->end);
            if (!in_group && c->end - q >= 3 && memcmp(q, "::=", 3) == 0) {
                c->p = name;
                return 0;
            }
            int ref = find_rule(name, len);
            // A name used before its definition gets a rule without alternatives here; gr_compile
            // fills it later, or reports it at the end if no definition came.
            if (ref < 0 && (ref = new_rule(name, len)) < 0) return gr_fail("too many rules");
            if (add_ref(alt_of(r, a), ref) < 0) return -1;
        } else {
            return gr_fail("unexpected character '%c'", ch);
        }
        c->p = gr__ws(c->p, c->end);
        if (c->p < c->end && (*c->p == '*' || *c->p == '+' || *c->p == '?')) {
            // An operator after an empty literal finds no elements to repeat and is just skipped.
            if (alt_of(r, a)->n > from && rewrite_postfix(r, a, from, *c->p) < 0) return -1;
            c->p++;
        }
    }
}

int gr_compile(const char* text, int64_t len) {
    gr_clear();
    gr_cursor c = {text, text + len};
    for (;;) {
        c.p = gr__ws(c.p, c.end);
        if (c.p >= c.end) break;
        const char* name = c.p;
        while (c.p < c.end && is_name_char(*c.p)) c.p++;
        int64_t nlen = c.p - name;
        if (nlen == 0) return gr_fail("expected a rule, found '%c'", *name);
        c.p = gr__ws(c.p, c.end);
        if (c.end - c.p < 3 || memcmp(c.p, "::=", 3) != 0)
            return gr_fail("expected '::=' after '%.*s'", name_width(nlen), name);
        c.p += 3;
        int r = find_rule(name, nlen);
        if (r < 0 && (r = new_rule(name, nlen)) < 0) return gr_fail("too many rules");
        // Alternatives mark a definition, so a rule that was only referenced so far passes and is
        // filled now.
        if (g_gram.rules[r].n_alts > 0) return gr_fail("duplicate rule '%.*s'", name_width(nlen), name);
        if (gr__alts(r, &c, 0, false) < 0) return -1;
    }
    for (int i = 0; i < g_gram.n_rules; i++) {
        if (strcmp(g_gram.rules[i].name, "root") == 0) g_gram.root = i;
        if (g_gram.rules[i].n_alts == 0) return gr_fail("rule '%s' is used but never defined", g_gram.rules[i].name);
    }
    return g_gram.root < 0 ? gr_fail("missing 'root' rule") : 0;
}

// The whole file by length; null when it cannot be read completely.
static char* read_grammar_file(FILE* f, int64_t* len) {
    size_t cap = 4096, n = 0;
    char* buf = (char*)malloc(cap);
    while (buf) {
        n += fread(buf + n, 1, cap - n, f);
        if (ferror(f)) break;
        // A short read without an error is the end of the file. A file of exactly 4096 bytes fills
        // the buffer, so it grows to 8192 and the next read returns 0. The result has no
        // terminating NUL, and the caller frees it.
        if (n < cap) {
            *len = (int64_t)n;
            return buf;
        }
        char* grown = (char*)realloc(buf, cap * 2);
        if (!grown) break;
        buf = grown;
        cap *= 2;
    }
    free(buf);
    return nullptr;
}

void grammar_setup(const tokenizer* tk) {
    const char* path = getenv("GRAMMAR");
    // Drafting stays off until the steps below have succeeded, so each early return leaves it
    // disabled.
    g_gr_on = 0;
    if (!path || !*path) return;
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "[GRAMMAR] cannot open %s\n", path);
        return;
    }
    int64_t len = 0;
    char* text = read_grammar_file(f, &len);
    fclose(f);
    if (!text) {
        fprintf(stderr, "[GRAMMAR] failed to read %s\n", path);
        return;
    }
    int rc = gr_compile(text, len);
    free(text);
    if (rc < 0) {
        fprintf(stderr, "[GRAMMAR] %s: ", path);
        fwrite(g_gram.err, 1, (size_t)g_gram.err_len, stderr);
        fputc('\n', stderr);
        return;
    }
    // Builds the start state once as a test: a left-recursive rule compiles, but its expansion
    // keeps referring to itself before any byte and ends as an overflow.
    if (!gr_state_init()) {
        fprintf(stderr, "[GRAMMAR] %s: grammar cannot be evaluated (left recursion?)\n", path);
        return;
    }
    int mx = env_int("GRAMMAR_DRAFT", 24);
    g_gr_max = mx < 1 ? 1 : mx > 48 ? 48 : mx;
    g_gr_T = tk;
    g_gr_on = 1;
    fprintf(stderr, "[GRAMMAR] %s: %d rules, forced span capped at %d tokens/forward\n", path, g_gram.n_rules,
            g_gr_max);
}
