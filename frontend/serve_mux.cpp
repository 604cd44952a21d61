// Multiplexed serving: SUBMIT and CANCEL lines on standard input; DATA,
// DONE and ERROR lines, each tagged with the request id, on standard output.
// Input is polled between batched steps, one line per pass, and never waited
// for while a request runs.
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/decode.h"
#include "frontend/modes.h"
#include "frontend/mux.h"
#include "frontend/sample.h"
#include "frontend/settings.h"
#include "frontend/slots.h"
#include "frontend/stats.h"
#include "frontend/tok.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/model.h"
#include "runtime/switches.h"

static const char READY_MARKER[] = "\x01\x01READY\x01\x01\n";
enum { IN_BUF_BYTES = 65536, DATA_MAX_BYTES = 256 };

// Standard input read straight from descriptor 0 through one buffer of our
// own, so that readiness is known exactly: bytes in the buffer, or select.
struct mux_input {
    char buf[IN_BUF_BYTES];
    size_t pos, len;
    int eof;  // read gave 0 or failed
};

struct mux_state {
    model* m;
    tokenizer tk;
    int32_t eot;       // "<|endoftext|>", or -1
    int32_t ctx;       // CTX: positions per slot
    int S;             // slots
    serve_ctx* slots;  // S
    mux_req* reqs;     // S, one per slot
    mux_row* rows;     // S: rows of the batched step
    int32_t* ids;      // ctx entries (at least 1): the encoded prompt
    mux_input in;
    int in_open;       // 0 after the end of input, a short payload or a broken frame
    char* line;        // the current input line, NUL-terminated
    size_t line_cap;
};

// ---------------------------------------------------------------------------
// Input

static bool in_ready(mux_input* in, bool wait) {
    if (in->pos < in->len || in->eof) return true;
    fd_set fds;
    int r;
    do {
        FD_ZERO(&fds);
        FD_SET(0, &fds);
        timeval tv = {0, 0};
        r = select(1, &fds, nullptr, nullptr, wait ? nullptr : &tv);
    } while (r < 0 && errno == EINTR);
    // A failing select leaves the verdict to read, which then ends input.
    return r != 0;
}

static bool in_fill(mux_input* in) {
    if (in->pos < in->len) return true;
    if (in->eof) return false;
    ssize_t got;
    do got = read(0, in->buf, sizeof in->buf);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        in->eof = 1;
        return false;
    }
    in->pos = 0;
    in->len = (size_t)got;
    return true;
}

static int in_byte(mux_input* in) { return in_fill(in) ? (unsigned char)in->buf[in->pos++] : -1; }

// Copies up to n bytes into dst (null: drops them); returns how many came.
static uint64_t in_bytes(mux_input* in, char* dst, uint64_t n) {
    uint64_t done = 0;
    while (done < n && in_fill(in)) {
        size_t k = in->len - in->pos;
        if (k > n - done) k = (size_t)(n - done);
        if (dst) memcpy(dst + done, in->buf + in->pos, k);
        in->pos += k;
        done += k;
    }
    return done;
}

// One line into st->line without its newline; false when input ended
// before any byte. A last line without a newline still counts.
static bool in_line(mux_state* st, size_t* len) {
    size_t n = 0;
    bool any = false;
    for (;;) {
        if (!in_fill(&st->in)) break;
        any = true;
        const char* b = st->in.buf + st->in.pos;
        size_t avail = st->in.len - st->in.pos;
        const char* nl = (const char*)memchr(b, '\n', avail);
        size_t take = nl ? (size_t)(nl - b) : avail;
        if (n + take + 1 > st->line_cap) {
            st->line_cap = (n + take + 1) * 2;
            st->line = (char*)xrealloc(st->line, st->line_cap);
        }
        memcpy(st->line + n, b, take);
        n += take;
        st->in.pos += take + (nl ? 1 : 0);
        if (nl) break;
    }
    if (!any) return false;
    if (!st->line) st->line = (char*)xmalloc(st->line_cap = 1);
    st->line[n] = 0;
    *len = n;
    return true;
}

// ---------------------------------------------------------------------------
// Output: every line is written whole and flushed at once.

static void reply(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void reply(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

static void send_data(const mux_state* st, uint64_t id, int32_t token) {
    char text[DATA_MAX_BYTES];
    const int32_t n = tok_decode(&st->tk, token, text, DATA_MAX_BYTES);
    printf("DATA %llu %d\n", (unsigned long long)id, n);
    fwrite(text, 1, (size_t)n, stdout);
    putchar('\n');
    fflush(stdout);
}

void mux_done(model* m, serve_ctx* s, mux_req* r) {
    const double dt = now_sec() - r->t_start;
    const uint64_t hits = m->n_hit - r->hits0, misses = m->n_miss - r->misses0;
    const double pct = hits + misses ? (double)hits * 100.0 / (double)(hits + misses) : 0.0;
    reply("DONE %llu STAT %d %.2f %.1f %.2f %d %d\n", (unsigned long long)r->id, r->n_gen,
          r->n_gen / (dt > 1e-6 ? dt : 1e-6), pct, peak_rss_gb(), r->n_prompt, r->truncated);
    serve_bind(m, s);
    kv_disk_append(m, s->toks, s->n);
    r->active = 0;
}

// ---------------------------------------------------------------------------
// Requests

static int32_t clamp0(int64_t v) { return v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : (int32_t)v; }

static bool id_running(const mux_state* st, uint64_t id) {
    for (int k = 0; k < st->S; k++)
        if (st->reqs[k].active && st->reqs[k].id == id) return true;
    return false;
}

// A running request's first token, or its end when that token stops it.
static void first_token(mux_state* st, serve_ctx* s, mux_req* r, int32_t t) {
    if (is_stop(t, st->eot)) {
        mux_done(st->m, s, r);
        return;
    }
    r->last_tok = t;
    r->n_gen = 1;
    r->active = 1;
    s->toks[s->n] = t;
    st->m->n_tok++;
    send_data(st, r->id, t);
    if (r->max_tokens <= 1) mux_done(st->m, s, r);
}

// Encodes the payload, reuses the slot's common prefix, prefills the rest
// and sends the first token.
static void start_request(mux_state* st, const submit_hdr& h, const char* payload) {
    model* m = st->m;
    serve_ctx* s = &st->slots[h.slot];
    mux_req* r = &st->reqs[h.slot];
    serve_bind(m, s);
    const int32_t L = tok_encode(&st->tk, payload, (int64_t)h.bytes, st->ids, clamp0((int64_t)st->ctx - 2));
    if (L < 1) {
        reply("ERROR %llu EMPTY_PROMPT\n", (unsigned long long)h.id);
        return;
    }
    if (!serve_ids_in_vocab(m, st->ids, L)) {
        reply("ERROR %llu BAD_REQUEST\n", (unsigned long long)h.id);
        return;
    }
    const int32_t k = common_prefix(s->toks, s->n < L ? s->n : L, st->ids, L);
    if (k < s->n) serve_ctx_cut(m, s, k);
    float* logits;
    if (L > s->n) {
        memcpy(s->toks + s->n, st->ids + s->n, sizeof(int32_t) * (size_t)(L - s->n));
        logits = step(m, s->toks + s->n, L - s->n, s->n);
        s->n = L;
    } else {
        logits = step1(m, s->toks[s->n - 1], s->n - 1);
    }
    s->fresh = 0;

    *r = mux_req{};
    r->id = h.id;
    r->max_tokens = h.max_tokens;
    r->temperature = h.temperature;
    r->top_p = h.top_p;
    r->n_prompt = L;
    r->t_start = now_sec();
    r->hits0 = m->n_hit;
    r->misses0 = m->n_miss;
    if ((int64_t)st->ctx - s->n - 1 < r->max_tokens) {
        r->max_tokens = st->ctx - s->n - 1;
        r->truncated = 1;
    }
    g_temp = r->temperature;
    g_nuc = r->top_p;
    const int32_t t = pick_tok(logits, m->vocab_size, -1);
    free(logits);
    first_token(st, s, r, t);
}

// A refused header whose id, slot and length were readable announced a
// payload: it is dropped, so that its text is never taken for commands.
static void refuse_header(mux_state* st, const char* line) {
    reply("ERROR 0 BAD_REQUEST\n");
    unsigned long long id, bytes;
    int slot;
    if (sscanf(line, "SUBMIT %llu %d %llu", &id, &slot, &bytes) != 3 || bytes > SUBMIT_MAX_BYTES) return;
    if (in_bytes(&st->in, nullptr, bytes) < bytes || in_byte(&st->in) != '\n') st->in_open = 0;
}

static void handle_submit(mux_state* st, const char* line, size_t len) {
    submit_hdr h;
    // A NUL byte would hide the rest of the line from the parser.
    if (memchr(line, 0, len) || !tesk_submit_parse(line, &h)) {
        refuse_header(st, line);
        return;
    }
    const unsigned long long id = h.id;
    char* payload = (char*)malloc((size_t)h.bytes + 1);
    if (!payload) die("OOM multiplex payload\n");
    if (in_bytes(&st->in, payload, h.bytes) < h.bytes) {
        st->in_open = 0;
    } else if (in_byte(&st->in) != '\n') {
        reply("ERROR %llu BAD_FRAME\n", id);
        st->in_open = 0;
    } else if (h.slot >= st->S || memchr(payload, 0, (size_t)h.bytes)) {
        reply("ERROR %llu BAD_REQUEST\n", id);
    } else if (st->reqs[h.slot].active) {
        reply("ERROR %llu SLOT_BUSY\n", id);
    } else if (id_running(st, h.id)) {
        reply("ERROR %llu DUPLICATE_ID\n", id);
    } else {
        start_request(st, h, payload);
    }
    free(payload);
}

static void handle_cancel(mux_state* st, const char* rest) {
    unsigned long long id = 0;
    char extra;
    if (sscanf(rest, "%llu %c", &id, &extra) != 1 || id == 0) {
        reply("ERROR 0 BAD_REQUEST\n");
        return;
    }
    for (int k = 0; k < st->S; k++) {
        mux_req* r = &st->reqs[k];
        if (!r->active || r->id != id) continue;
        r->active = 0;
        serve_bind(st->m, &st->slots[k]);
        kv_disk_append(st->m, st->slots[k].toks, st->slots[k].n);
        reply("ERROR %llu CANCELLED\n", id);
        return;
    }
    reply("ERROR %llu NOT_FOUND\n", id);
}

static void handle_line(mux_state* st) {
    size_t len;
    if (!in_line(st, &len)) {
        st->in_open = 0;
        return;
    }
    if (len >= 7 && memcmp(st->line, "CANCEL ", 7) == 0 && !memchr(st->line, 0, len))
        handle_cancel(st, st->line + 7);
    else
        handle_submit(st, st->line, len);
}

// ---------------------------------------------------------------------------
// Batched step

// One token for every running request; false when the step was refused.
static bool batch_step(mux_state* st) {
    model* m = st->m;
    int32_t n = 0;
    for (int k = 0; k < st->S; k++)
        if (st->reqs[k].active) st->rows[n++] = mux_row{&st->slots[k], st->reqs[k].last_tok, st->slots[k].n};
    float* logits = mux_forward(m, st->rows, n);
    if (!logits) {
        fprintf(stderr, "decode batch failed\n");
        return false;
    }
    const int64_t V = m->vocab_size;
    for (int32_t i = 0; i < n; i++) {
        serve_ctx* s = st->rows[i].slot;
        mux_req* r = &st->reqs[s - st->slots];
        s->n++;
        g_temp = r->temperature;
        g_nuc = r->top_p;
        const int32_t t = pick_tok(logits + i * V, (int32_t)V, -1);
        if (is_stop(t, st->eot)) {
            mux_done(m, s, r);
            continue;
        }
        r->last_tok = t;
        s->toks[s->n] = t;
        m->n_tok++;
        r->n_gen++;
        send_data(st, r->id, t);
        if (r->n_gen >= r->max_tokens) mux_done(m, s, r);
    }
    free(logits);
    return true;
}

// ---------------------------------------------------------------------------
// Protocol

static int busy_count(const mux_state* st) {
    int busy = 0;
    for (int k = 0; k < st->S; k++) busy += st->reqs[k].active ? 1 : 0;
    return busy;
}

static void mux_start(mux_state* st, model* m, const char* dir) {
    st->m = m;
    st->eot = serve_tokenizer_load(m, dir, &st->tk);
    g_draft = 0;
    serve_settings_read(&st->ctx, &st->S);
    st->slots = serve_slots_open(m, dir, st->S, st->ctx);
    st->reqs = (mux_req*)xcalloc((size_t)st->S, sizeof(mux_req));
    st->rows = (mux_row*)xcalloc((size_t)st->S, sizeof(mux_row));
    st->ids = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)(st->ctx > 0 ? st->ctx : 1));
    st->in_open = 1;
    st->in.pos = st->in.len = 0;
    st->in.eof = 0;
    fwrite(READY_MARKER, 1, sizeof READY_MARKER - 1, stdout);
    reply("STAT 0 0.00 0.0 %.2f\n", peak_rss_gb());
}

void run_serve_mux(model* m, const char* dir) {
    static mux_state st;
    mux_start(&st, m, dir);
    for (;;) {
        int busy = busy_count(&st);
        if (st.in_open && in_ready(&st.in, busy == 0)) handle_line(&st);
        busy = busy_count(&st);
        if (busy == 0) {
            if (!st.in_open) break;
            continue;
        }
        if (!batch_step(&st)) break;
    }
    if (g_usage_path[0]) stats_dump_q(m, g_usage_path, 1);
    serve_slots_close(m, st.slots, st.S);
    free(st.reqs);
    free(st.rows);
    free(st.ids);
    free(st.line);
    st.line = nullptr;
    st.line_cap = 0;
}
