// Grammar matcher: a set of parse stacks follows the generated text byte by
// byte; the bytes that are the only possible continuation become drafts.
#include <cstdio>
#include <cstring>

#include "frontend/grammar.h"
#include "frontend/tok.h"

gr_state g_gst;
int g_gr_on = 0;
int g_gr_armed = 0;
uint64_t g_gr_prop = 0;
uint64_t g_gr_acc = 0;

// Expansions left in the current matcher call. Rules with empty alternatives
// can reach the same stack along exponentially many paths; the budget turns
// such a grammar into an overflow instead of a stall.
static int64_t g_gr_work = 0;

static bool stack_equal(const gr_stack& a, const gr_stack& b) {
    return a.depth == b.depth && memcmp(a.frames, b.frames, sizeof(gr_frame) * (size_t)a.depth) == 0;
}

// Adds st unless an equal stack is present; 0 when the state is full.
static int add_stack(gr_state* s, const gr_stack* st) {
    for (int i = 0; i < s->n; i++)
        if (stack_equal(s->stacks[i], *st)) return 1;
    if (s->n >= GR_MAX_STACKS) return 0;
    gr_stack* d = &s->stacks[s->n++];
    d->depth = st->depth;
    memcpy(d->frames, st->frames, sizeof(gr_frame) * (size_t)st->depth);
    return 1;
}

// Expands st until its top is a byte set (or it is empty) and adds it to s.
// Returns 0 on overflow.
static int gr__normalize(const gr_grammar* g, gr_stack* st, gr_state* s, int depth) {
    if (--g_gr_work < 0) return 0;
    for (;;) {
        if (st->depth == 0) return add_stack(s, st);
        gr_frame* f = &st->frames[st->depth - 1];
        const gr_alt* a = &g->rules[f->rule].alts[f->alt];
        if (f->pos >= a->n) {
            st->depth--;
            continue;
        }
        const gr_elem* e = &a->elems[f->pos];
        if (e->kind == 0) return add_stack(s, st);
        if (depth >= GR_MAX_FRAMES) return 0;
        f->pos++;
        // A reference in tail position: its frame would only be popped once the
        // referenced rule completes, so it goes now. Repetitions (right
        // recursion) then keep a constant depth instead of one frame per round.
        if (f->pos == a->n) st->depth--;
        const gr_rule* r = &g->rules[e->rule];
        if (r->n_alts == 0) return 1;
        if (st->depth >= GR_MAX_FRAMES) return 0;
        for (int j = 0; j < r->n_alts; j++) {
            gr_stack c;
            c.depth = (int16_t)(st->depth + 1);
            memcpy(c.frames, st->frames, sizeof(gr_frame) * (size_t)st->depth);
            c.frames[st->depth] = gr_frame{(int16_t)e->rule, (int16_t)j, 0};
            if (!gr__normalize(g, &c, s, depth + 1)) return 0;
        }
        return 1;
    }
}

int gr_state_init() {
    gr_state* s = &g_gst;
    s->grammar = &g_gram;
    s->n = 0;
    s->ok = 1;
    g_gr_work = GR_BUDGET;
    const gr_grammar* g = &g_gram;
    if (g->root < 0 || g->root >= g->n_rules) {
        s->ok = 0;
        return 0;
    }
    for (int i = 0; i < g->rules[g->root].n_alts; i++) {
        gr_stack st;
        st.depth = 1;
        st.frames[0] = gr_frame{(int16_t)g->root, (int16_t)i, 0};
        if (!gr__normalize(g, &st, s, 0)) {
            s->ok = 0;
            return 0;
        }
    }
    if (s->n == 0) s->ok = 0;
    return s->ok;
}

void grammar_reset() {
    if (!g_gr_on) return;
    g_gr_armed = 0;
    if (!gr_state_init()) g_gr_on = 0;
}

static bool set_has(const uint8_t* set, uint8_t b) { return (set[b >> 3] >> (b & 7)) & 1; }

static const uint8_t* top_set(const gr_state* s, const gr_stack& st) {
    const gr_frame& f = st.frames[st.depth - 1];
    return s->grammar->rules[f.rule].alts[f.alt].elems[f.pos].set;
}

int gr_accept(gr_state* s, uint8_t byte) {
    if (s->n == 0) return 0;
    static gr_state next;  // main thread only; too large for every caller's stack
    next.grammar = s->grammar;
    next.n = 0;
    next.ok = 1;
    g_gr_work = GR_BUDGET;
    for (int i = 0; i < s->n; i++) {
        const gr_stack& st = s->stacks[i];
        if (st.depth == 0 || !set_has(top_set(s, st), byte)) continue;
        gr_stack c;
        c.depth = st.depth;
        memcpy(c.frames, st.frames, sizeof(gr_frame) * (size_t)st.depth);
        c.frames[c.depth - 1].pos++;
        if (!gr__normalize(s->grammar, &c, &next, 0)) {
            s->ok = 0;
            return -1;
        }
    }
    if (next.n == 0) return 0;
    for (int i = 0; i < next.n; i++) {
        s->stacks[i].depth = next.stacks[i].depth;
        memcpy(s->stacks[i].frames, next.stacks[i].frames, sizeof(gr_frame) * (size_t)next.stacks[i].depth);
    }
    s->n = next.n;
    return 1;
}

void gr_feed(int32_t tok) {
    if (!g_gr_on || !g_gr_T) return;
    char text[64];
    int32_t n = tok_decode(g_gr_T, tok, text, 63);
    for (int32_t i = 0; i < n; i++) {  // by count: a token's bytes may include NUL
        uint8_t b = (uint8_t)text[i];
        if (!g_gst.ok) {
            g_gr_on = 0;
            return;
        }
        int r = gr_accept(&g_gst, b);
        if (r == 0 && g_gr_armed) {
            // The text left the grammar: look for a fresh start at this byte.
            g_gr_armed = 0;
            if (!gr_state_init()) {
                g_gr_on = 0;
                return;
            }
            r = gr_accept(&g_gst, b);
        }
        if (r == 1) g_gr_armed = 1;
        if (r < 0) {
            g_gr_on = 0;
            return;
        }
    }
}

int gr_forced(uint8_t* buf) {
    if (!g_gst.ok || g_gst.n == 0) return 0;
    static gr_state c;  // main thread only
    c.grammar = g_gst.grammar;
    c.ok = 1;
    c.n = g_gst.n;
    for (int i = 0; i < g_gst.n; i++) {
        c.stacks[i].depth = g_gst.stacks[i].depth;
        memcpy(c.stacks[i].frames, g_gst.stacks[i].frames, sizeof(gr_frame) * (size_t)g_gst.stacks[i].depth);
    }
    int n = 0;
    while (n < GR_MAX_FORCED) {
        uint8_t u[32] = {0};
        bool may_end = false;
        for (int i = 0; i < c.n && !may_end; i++) {
            if (c.stacks[i].depth == 0) {
                may_end = true;
                break;
            }
            const uint8_t* set = top_set(&c, c.stacks[i]);
            for (int k = 0; k < 32; k++) u[k] |= set[k];
        }
        if (may_end) break;
        int bits = 0, b = 0;
        for (int k = 0; k < 32; k++)
            if (u[k]) {
                bits += __builtin_popcount(u[k]);
                b = k * 8 + __builtin_ctz(u[k]);
            }
        if (bits != 1 || gr_accept(&c, (uint8_t)b) != 1) break;
        buf[n++] = (uint8_t)b;
    }
    return n;
}

int32_t grammar_draft(int32_t* out, int32_t max) {
    if (!g_gr_on || !g_gr_armed || max <= 0 || !g_gr_T) return 0;
    if (g_gr_prop >= 32 && 2 * g_gr_acc < g_gr_prop) {
        g_gr_on = 0;
        fprintf(stderr, "[GRAMMAR] %.0f%% acceptance after %llu proposals: grammar drafts disabled\n",
                (double)g_gr_acc * 100.0 / (double)g_gr_prop, (unsigned long long)g_gr_prop);
        return 0;
    }
    uint8_t buf[GR_MAX_FORCED + 1];
    int b = gr_forced(buf);
    if (b == 0) return 0;
    int32_t n = tok_encode(g_gr_T, (const char*)buf, b, out, max);
    return n < 0 ? 0 : n;
}
