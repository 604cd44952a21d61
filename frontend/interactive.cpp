// Interactive serving: one request at a time over standard input and output.
// Chat lines and framed commands come in; the generated text streams out
// unframed, and every reply ends with the end marker and a statistics line.
// Each turn reuses the longest common prefix of its slot's conversation and
// persists the new positions afterwards.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/budget.h"
#include "frontend/decode.h"
#include "frontend/grammar.h"
#include "frontend/modes.h"
#include "frontend/settings.h"
#include "frontend/slots.h"
#include "frontend/stats.h"
#include "frontend/tok.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/model.h"
#include "runtime/pin.h"

static const char READY_MARKER[] = "\x01\x01READY\x01\x01\n";
static const char END_MARKER[] = "\x01\x01" "END\x01\x01\n";
static const char CMD_RESET[] = "\x02RESET";
static const char CMD_MORE[] = "\x02MORE";
static const char CMD_PROMPT[] = "\x02PROMPT ";
enum { RENDER_BYTES = 65536, RAW_MAX_BYTES = 16777216 };

struct serve_state {
    model* m;
    tokenizer tk;
    int32_t eot;     // "<|endoftext|>", or -1
    int32_t ngen;    // NGEN: per-turn budget
    int32_t ctx;     // CTX: positions per slot
    int tmpl;        // CHAT_TEMPLATE
    int S;           // slots
    serve_ctx* slots;
    int cur;         // current slot
    char* render;    // RENDER_BYTES: the rendered chat turn
    emit_ctx ec;
};

// Counters and clock at the start of a turn.
struct turn_clock {
    uint64_t hits, misses;
    double t0;
};

static turn_clock clock_start(const model* m) { return {m->n_hit, m->n_miss, now_sec()}; }

static double hit_pct(const model* m, const turn_clock& c) {
    uint64_t h = m->n_hit - c.hits, x = m->n_miss - c.misses;
    return h + x ? (double)h * 100.0 / (double)(h + x) : 0.0;
}

static double rate(int32_t gen, const turn_clock& c) {
    double dt = now_sec() - c.t0;
    return gen / (dt > 1e-6 ? dt : 1e-6);
}

static void send(const char* bytes, size_t n) {
    fwrite(bytes, 1, n, stdout);
    fflush(stdout);
}

static void send_end(bool newline) {
    if (newline) send("\n", 1);
    send(END_MARKER, sizeof END_MARKER - 1);
}

static void reply_zero4() {
    send_end(false);
    printf("STAT 0 0.00 0.0 %.2f\n", peak_rss_gb());
    fflush(stdout);
}

static void reply_zero6() {
    send_end(false);
    printf("STAT 0 0.00 0.0 %.2f 0 0\n", peak_rss_gb());
    fflush(stdout);
}

static int32_t clamp0(int64_t v) { return v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : (int32_t)v; }

// Decodes up to budget tokens after the slot's positions; takes logits.
// The slot's n follows the positions whose KV the decode loop computed.
static int32_t decode_turn(serve_state* st, serve_ctx* s, float* logits, int64_t budget) {
    st->ec.t0 = now_sec();
    if (budget <= 0) {
        free(logits);
        return 0;
    }
    return spec_decode(st->m, s->toks, s->n, (int32_t)budget, st->eot, logits, &st->ec, &s->n);
}

// The new positions go to the slot's file, then the pinned tier may follow.
static void persist_turn(serve_state* st, serve_ctx* s) {
    serve_bind(st->m, s);
    kv_disk_append(st->m, s->toks, s->n);
    repin_pass(st->m);
}

// Prefills the turn's m new tokens (or recomputes the last position when
// there are none), decodes up to max_tokens and replies.
static void generate_turn(serve_state* st, serve_ctx* s, int32_t m_new, int32_t max_tokens, int32_t prompt_tokens,
                          bool chat) {
    model* m = st->m;
    s->fresh = 0;
    const int64_t fixed = (int64_t)s->n + m_new + g_draft + 2;
    const int64_t budget = fixed + max_tokens < st->ctx ? max_tokens : st->ctx - fixed;
    const turn_clock c = clock_start(m);
    serve_bind(m, s);
    float* logits;
    if (m_new > 0) {
        logits = step(m, s->toks + s->n, m_new, s->n);
        s->n += m_new;
    } else {
        logits = step1(m, s->toks[s->n - 1], s->n - 1);
    }
    grammar_reset();
    const int32_t gen = decode_turn(st, s, logits, budget);
    const double r = rate(gen, c);
    send_end(chat);
    printf("STAT %d %.2f %.1f %.2f %d %d\n", gen, r, hit_pct(m, c), peak_rss_gb(), prompt_tokens,
           gen >= budget ? 1 : 0);
    fflush(stdout);
}

static void after_turn(serve_state* st, serve_ctx* s) {
    if (g_usage_path[0]) stats_dump_q(st->m, g_usage_path, 1);
    persist_turn(st, s);
}

static void cmd_more(serve_state* st) {
    model* m = st->m;
    serve_ctx* s = &st->slots[st->cur];
    if (s->n == 0) {
        reply_zero4();
        return;
    }
    const int64_t fixed = (int64_t)s->n + g_draft + 2;
    const int64_t budget = fixed + st->ngen < st->ctx ? st->ngen : st->ctx - fixed;
    const turn_clock c = clock_start(m);
    serve_bind(m, s);
    const int32_t gen = decode_turn(st, s, step1(m, s->toks[s->n - 1], s->n - 1), budget);
    const double r = rate(gen, c);
    send_end(true);
    printf("STAT %d %.2f %.1f %.2f\n", gen, r, hit_pct(m, c), peak_rss_gb());
    fflush(stdout);
    persist_turn(st, s);
}

static void cmd_reset(serve_state* st) {
    serve_ctx_reset(st->m, &st->slots[st->cur]);
    reply_zero4();
}

static int render_turn(serve_state* st, const char* line, bool first) {
    if (!st->tmpl) return snprintf(st->render, RENDER_BYTES, "%s", line);
    const char* opening = env_int("THINK", 0) != 0 ? "<think>" : "<think></think>";
    return snprintf(st->render, RENDER_BYTES, "%s<|user|>%s<|assistant|>%s", first ? "[gMASK]<sop>" : "", line,
                    opening);
}

static void chat_turn(serve_state* st, const char* line) {
    model* m = st->m;
    st->cur = 0;
    serve_ctx* s = &st->slots[0];
    serve_bind(m, s);
    int len = render_turn(st, line, s->fresh);
    // A cut turn would lose its assistant opening: refused whole.
    if (len < 0 || len >= RENDER_BYTES) {
        fprintf(stderr, "[API] chat turn of %d bytes does not fit the %d-byte turn buffer: refused\n", len,
                RENDER_BYTES);
        reply_zero6();
        return;
    }
    int32_t n_new = tok_encode(&st->tk, st->render, len, s->toks + s->n, clamp0((int64_t)st->ctx - s->n));
    if ((int64_t)s->n + n_new + g_draft + 8 >= st->ctx) {
        // The conversation no longer fits: start it over with this turn.
        serve_ctx_reset(m, s);
        len = render_turn(st, line, true);
        if (len < 0 || len >= RENDER_BYTES) len = 0;
        n_new = tok_encode(&st->tk, st->render, len, s->toks, clamp0(st->ctx));
        const int32_t keep = clamp0((int64_t)st->ctx - g_draft - 8);
        if (n_new > keep) n_new = keep;
    }
    if (!serve_ids_in_vocab(st->m, s->toks + s->n, n_new) || n_new == 0) {
        reply_zero6();
        return;
    }
    generate_turn(st, s, n_new, st->ngen, n_new, true);
    after_turn(st, s);
}

// Numbers of the raw prompt header. 1: parsed; 0: no number there;
// -1: a number outside the field's range.
static int parse_u64(const char** p, uint64_t* out) {
    while (**p == ' ' || (**p >= '\t' && **p <= '\r')) (*p)++;
    if (**p == '-') return 0;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(*p, &end, 10);
    if (end == *p) return 0;
    *p = end;
    if (errno == ERANGE) return -1;
    *out = v;
    return 1;
}

static int parse_i32(const char** p, int32_t* out) {
    char* end;
    errno = 0;
    long v = strtol(*p, &end, 10);
    if (end == *p) return 0;
    *p = end;
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -1;
    *out = (int32_t)v;
    return 1;
}

static int parse_f64(const char** p, double* out) {
    char* end;
    double v = strtod(*p, &end);
    if (end == *p) return 0;
    *p = end;
    *out = v;
    return 1;
}

struct raw_hdr {
    uint64_t bytes;
    int32_t max_tokens;
    double temperature, top_p;
    int32_t slot;
    int fields;      // leading fields parsed
    bool slot_bad;   // a slot number outside the int range
};

static raw_hdr raw_parse(const char* text) {
    raw_hdr h = {0, 0, 0, 0, 0, 0, false};
    const char* p = text;
    if (parse_u64(&p, &h.bytes) != 1) return h;
    h.fields = 1;
    if (parse_i32(&p, &h.max_tokens) != 1) return h;
    h.fields = 2;
    if (parse_f64(&p, &h.temperature) != 1) return h;
    h.fields = 3;
    if (parse_f64(&p, &h.top_p) != 1) return h;
    h.fields = 4;
    int r = parse_i32(&p, &h.slot);
    if (r == 1) h.fields = 5;
    h.slot_bad = r < 0;
    return h;
}

static bool raw_refused(const serve_state* st, const raw_hdr& h) {
    return h.fields < 4 || h.bytes > RAW_MAX_BYTES || h.max_tokens < 1 || h.temperature < 0 || h.temperature > 2 ||
           h.top_p <= 0 || h.top_p > 1 || h.slot_bad || (uint32_t)h.slot >= (uint32_t)st->S;
}

// Reads exactly n payload bytes into buf (null: discards them), then a
// newline that may follow. Returns false when input ends first.
static bool read_payload(char* buf, uint64_t n) {
    char sink[65536];
    while (n > 0) {
        size_t want = n < sizeof sink ? (size_t)n : sizeof sink;
        size_t got = fread(buf ? buf : sink, 1, want, stdin);
        if (buf) buf += got;
        n -= got;
        if (got < want) return false;
    }
    int c = getchar();
    if (c != '\n' && c != EOF) ungetc(c, stdin);
    return true;
}

// Returns false when serving must end (the payload was cut short).
static bool raw_prompt(serve_state* st, const char* header) {
    model* m = st->m;
    const raw_hdr h = raw_parse(header);
    if (raw_refused(st, h)) {
        // A payload whose length is known is consumed, so that its text is
        // never taken for further commands.
        if (h.fields >= 1 && h.bytes <= RAW_MAX_BYTES && !read_payload(nullptr, h.bytes)) return false;
        reply_zero6();
        return true;
    }
    st->cur = h.slot;
    serve_ctx* s = &st->slots[h.slot];
    serve_bind(m, s);
    char* text = (char*)malloc((size_t)h.bytes + 1);
    if (!text) die("OOM raw prompt\n");
    if (!read_payload(text, h.bytes)) {
        free(text);
        return false;
    }
    if (memchr(text, 0, (size_t)h.bytes)) {
        free(text);
        reply_zero6();
        return true;
    }
    const int32_t max_tokens = h.max_tokens < st->ngen ? h.max_tokens : st->ngen;
    int32_t* ids = (int32_t*)malloc(sizeof(int32_t) * (size_t)(st->ctx > 0 ? st->ctx : 1));
    if (!ids) die("OOM raw tokens\n");
    const int32_t L = tok_encode(&st->tk, text, (int64_t)h.bytes, ids, clamp0((int64_t)st->ctx - g_draft - 8));
    free(text);
    if (!serve_ids_in_vocab(st->m, ids, L)) {
        free(ids);
        reply_zero6();
        return true;
    }
    const int32_t k = common_prefix(s->toks, s->n < L ? s->n : L, ids, L);
    if (k < s->n) serve_ctx_cut(m, s, k);
    memcpy(s->toks + s->n, ids + s->n, sizeof(int32_t) * (size_t)(L - s->n));
    free(ids);
    fprintf(stderr, "[API] KV slot %d prefix %d/%d token, prefill %d\n", h.slot, s->n, L, L - s->n);
    if (L == 0) {
        reply_zero6();
        return true;
    }
    const float temp0 = g_temp, nuc0 = g_nuc;
    g_temp = (float)h.temperature;
    g_nuc = (float)h.top_p;
    generate_turn(st, s, L - s->n, max_tokens, L, false);
    g_temp = temp0;
    g_nuc = nuc0;
    after_turn(st, s);
    return true;
}

static void serve_start(serve_state* st, model* m, const char* dir) {
    st->m = m;
    st->eot = serve_tokenizer_load(m, dir, &st->tk);
    grammar_setup(&st->tk);
    if (g_temp < 0) g_temp = 0.7f;
    st->ngen = g_ngen_set ? g_ngen : 256;
    serve_settings_read(&st->ctx, &st->S);
    st->tmpl = env_int("CHAT_TEMPLATE", 1);
    st->slots = serve_slots_open(m, dir, st->S, st->ctx);
    st->cur = 0;
    serve_bind(m, &st->slots[0]);
    fprintf(stderr, "[KV] context slots: %d x %d tokens, projected pool %.2f GB\n", st->S, st->ctx,
            kv_pool_bytes(m, st->ctx) / 1e9);
    st->render = (char*)xmalloc(RENDER_BYTES);
    st->ec = emit_ctx{&st->tk, m, now_sec(), 0, 1, nullptr, 1};
    send(READY_MARKER, sizeof READY_MARKER - 1);
    printf("STAT 0 0.00 0.0 %.2f\n", peak_rss_gb());
    fflush(stdout);
}

static bool line_is(const char* line, size_t len, const char* cmd) {
    return len == strlen(cmd) && memcmp(line, cmd, len) == 0;
}

void run_serve(model* m, const char* dir) {
    static serve_state st;
    serve_start(&st, m, dir);
    char* line = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&line, &cap, stdin)) >= 0) {
        size_t len = (size_t)got;
        if (len > 0 && line[len - 1] == '\n') line[--len] = 0;
        if (line_is(line, len, CMD_RESET)) {
            cmd_reset(&st);
        } else if (line_is(line, len, CMD_MORE)) {
            cmd_more(&st);
        } else if (len == 0) {
            reply_zero4();
        } else if (len >= 8 && memcmp(line, CMD_PROMPT, 8) == 0) {
            if (!raw_prompt(&st, line + 8)) break;
        } else {
            chat_turn(&st, line);
        }
    }
    free(line);
    free(st.render);
    if (g_usage_path[0]) stats_dump_q(m, g_usage_path, 1);
    serve_slots_close(m, st.slots, st.S);
}
