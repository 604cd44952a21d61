/*
 * Generates tokens by speculative decoding. Each round of spec_decode picks one token from the
 * current logits, asks one source for drafts of what follows, runs the picked token and the drafts
 * through a single forward, and keeps drafts up to the first that fails. Every kept token goes to
 * tok, to the output through emit and to the grammar through gr_feed. The logits row behind the
 * last kept token starts the next round. stops_arm fills the stop list that is_stop consults.
 */
#include "frontend/decode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/grammar.h"
#include "frontend/sample.h"
#include "frontend/settings.h"
#include "frontend/tok.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/model.h"

// spec_decode reads the result as one row of vocab_size logits per input token and releases it
// with free, so a replacement must return a heap buffer of that shape.
float* (*g_verify_forward)(model*, const int32_t*, int32_t, int32_t) = step_all;

// Room for the eight end tokens stops_arm takes at most, plus one extra.
int32_t g_stop[9];
int g_nstop = 0;

void stops_arm(model* m, int32_t extra) {
    g_nstop = 0;
    for (int i = 0; i < m->n_eos && i < 8; i++) g_stop[g_nstop++] = m->eos_ids[i];
    if (extra >= 0) {
        bool dup = false;
        for (int i = 0; i < g_nstop; i++) dup |= g_stop[i] == extra;
        if (!dup) g_stop[g_nstop++] = extra;
    }
    fprintf(stderr, "[stop] %d stop tokens:", g_nstop);
    for (int i = 0; i < g_nstop; i++) fprintf(stderr, " %d", g_stop[i]);
    fprintf(stderr, "\n");
}

// stop_extra is compared separately, so it works even if it was not armed; a negative value means
// none.
bool is_stop(int32_t t, int32_t stop_extra) {
    if (stop_extra >= 0 && t == stop_extra) return true;
    for (int i = 0; i < g_nstop; i++)
        if (g_stop[i] == t) return true;
    return false;
}

// A token's text is written whole, however long: the decode capacity grows
// until the text fits (a fixed 63-byte buffer would cut long added tokens).
void emit_stream(int32_t token, emit_ctx* ec) {
    int cap = 63;
    std::vector<char> buf;
    for (;;) {
        buf.assign((size_t)cap + 1, 0);
        int n = tok_decode(ec->tk, token, buf.data(), cap);
        // A result that reaches cap may be cut short, so the decode is repeated with 253, then
        // 1013 and so on. The extra zeroed byte keeps the text terminated.
        if (n < cap) break;
        cap = cap * 4 + 1;
    }
    // Generated text must never forge the end marker of a serving reply.
    if (ec->framed) {
        char* w = buf.data();
        for (const char* r = buf.data(); *r; r++)
            if (*r != '\x01') *w++ = *r;
        *w = 0;
    }
    fputs(buf.data(), stdout);  // the text ends at the token's first NUL byte
    fflush(stdout);
    if (ec->quiet) return;
    ec->n_emitted++;
    if (ec->n_emitted % 16) return;
    model* m = ec->m;
    uint64_t hm = m->n_hit + m->n_miss;
    fprintf(stderr, "\n[t=%d  RSS %.2f GB  hit %.0f%%  %.2f tok/s  %.2f tok/fw]\n", ec->n_emitted, peak_rss_gb(),
            hm ? (double)m->n_hit * 100.0 / (double)hm : 0.0, ec->n_emitted / (now_sec() - ec->t0),
            m->n_fwd ? (double)m->n_tok / (double)m->n_fwd : 1.0);
}

// Does not test for room: items must hold every token the run can emit, up to ngen.
void emit_store(int32_t token, tok_vec* v) { v->items[v->count++] = token; }

static void emit(int32_t token, emit_ctx* ec) {
    if (ec->store)
        emit_store(token, ec->store);
    else
        emit_stream(token, ec);
}

// Finds the latest earlier occurrence of the last two tokens and proposes what followed it. For 5
// 6 7 8 5 6 the pair 5 6 matches at j = 1, so c = 4 and the draft is 7 8 5 6, or 7 8 5 with max 3.
int32_t ngram_draft(const int32_t* tok, int32_t n, int32_t max, int32_t* out) {
    if (n <= 3) return 0;
    int32_t a = tok[n - 2], b = tok[n - 1];
    for (int32_t j = n - 3; j >= 1; j--) {
        if (tok[j - 1] != a || tok[j] != b) continue;
        int32_t c = n - 1 - j;
        if (c > max) c = max;
        for (int32_t i = 0; i < c; i++) out[i] = tok[j + 1 + i];
        return c < 0 ? 0 : c;
    }
    return 0;
}

enum { SRC_NONE, SRC_GRAMMAR, SRC_MODEL, SRC_HISTORY };

// Asks exactly one draft source; returns the count to verify (before the
// capacity clamp) and the source.
static int32_t ask_drafts(model* m, int32_t* tok, int32_t pos, int32_t o, int32_t remaining, int32_t* buf, int* src) {
    *src = SRC_NONE;
    int32_t a;
    if (g_gr_on && (a = grammar_draft(buf, g_gr_max)) > 0) {
        // The tokenizer may name ids the model lacks: the drafts end before the first.
        for (int32_t i = 0; i < a; i++)
            if (buf[i] < 0 || buf[i] >= m->vocab_size) a = i;
        // If the very first id was out of range, a is now 0 and the other sources get their turn.
        if (a > 0) {
            *src = SRC_GRAMMAR;
            return a < remaining ? a : remaining;
        }
    }
    if (g_draft >= 1 && m->mtp_on) {
        // Acceptance under 10% after at least 24 proposals ends drafting: 2 of 24 stops it, 3 of
        // 24 does not. Clearing the global g_draft also rules out history drafts, while grammar
        // drafts continue.
        if (m->mtp_prop > 23 && m->mtp_acc * 10 < m->mtp_prop) {
            g_draft = 0;
            fprintf(stderr, "[MTP] %.0f%% acceptance after %llu proposals: drafts disabled\n",
                    (double)m->mtp_acc * 100.0 / (double)m->mtp_prop, (unsigned long long)m->mtp_prop);
            return 0;
        }
        a = mtp_draft(m, o, pos, g_draft, buf);
        m->mtp_prop += (uint64_t)a;
    } else if (g_draft >= 1) {
        // The length is pos + 1 because the caller has already stored o at tok[pos].
        a = ngram_draft(tok, pos + 1, g_draft, buf);
    } else {
        a = 0;
    }
    if (a <= 0) return 0;
    *src = m->mtp_on ? SRC_MODEL : SRC_HISTORY;
    return a < remaining ? a : remaining;
}

// Takes ownership of logits, which must predict the token at pos. Returns the number of tokens
// emitted; pos_out receives the position after the last kept token that went through the forward.
// If the picked token itself reaches ngen, it is in tok[pos] but was not run, so pos_out still
// points at it.
int32_t spec_decode(model* m, int32_t* tok, int32_t pos, int32_t ngen, int32_t stop_extra, float* logits,
                    emit_ctx* ec, int32_t* pos_out) {
    if (g_draft > 63) g_draft = 63;
    const int32_t V = m->vocab_size;
    int32_t emitted = 0, excluded = -1;
    int32_t drafts[64], rows[65];
    if (ngen < 1) {
        free(logits);
        if (pos_out) *pos_out = pos;
        return 0;
    }
    for (;;) {
        int32_t o = pick_tok(logits, V, excluded);
        free(logits);
        logits = nullptr;
        if (is_stop(o, stop_extra)) break;
        emit(o, ec);
        tok[pos] = o;
        emitted++;
        m->n_tok++;
        gr_feed(o);
        if (emitted >= ngen) break;

        int src;
        int32_t count = ask_drafts(m, tok, pos, o, ngen - emitted, drafts, &src);
        // The forward covers count + 1 positions from pos. With kv_cap 100 and pos 95, 8 drafts
        // are cut to 3, filling 95 to 98.
        if (pos + count + 1 >= m->kv_cap) count = m->kv_cap - pos - 2 > 0 ? m->kv_cap - pos - 2 : 0;
        if (src == SRC_GRAMMAR) g_gr_prop += (uint64_t)count;

        rows[0] = o;
        for (int32_t i = 0; i < count; i++) rows[i + 1] = drafts[i];
        float* all = g_verify_forward(m, rows, count + 1, pos);
        m->n_fwd++;

        int32_t e = 0;
        bool done = false;
        excluded = -1;
        if (count > 0 && getenv("MTP_DEBUG")) {
            int32_t v0 = argmax_first(all, V);
            fprintf(stderr, "[mtpdbg] draft0=%d verified=%d %s\n", drafts[0], v0, v0 == drafts[0] ? "HIT" : "miss");
        }
        // Row i - 1 holds the prediction made after the token before draft i, so it is the row
        // that judges this draft.
        for (int32_t i = 1; i <= count; i++) {
            const float* row = all + (int64_t)(i - 1) * V;
            int32_t d = drafts[i - 1];
            bool ok;
            if (d < 0 || d >= V) {
                ok = false;  // a draft that is no token of the vocabulary is never accepted
            } else if (g_temp <= 0) {
                ok = argmax_first(row, V) == d;
            } else {
                dist_build(row, V);
                ok = (double)g_pbuf[d] > rng_uniform();
                // When sampling, a draft is accepted with its own probability. A refused one is
                // passed to the next pick as excluded, because a second chance would favour it: at
                // 0.5 it would come out 0.5 + 0.5 * 0.5 = 0.75 of the time.
                if (!ok) excluded = d;
            }
            if (!ok) {
                e = i - 1;
                break;
            }
            if (is_stop(d, stop_extra)) {
                // The stop token itself is not kept, so e ends at the draft before it.
                e = i - 1;
                done = true;
                break;
            }
            emit(d, ec);
            tok[pos + i] = d;
            emitted++;
            m->n_tok++;
            gr_feed(d);
            e = i;
            if (emitted >= ngen) {
                done = true;
                break;
            }
        }

        if (src == SRC_GRAMMAR) g_gr_acc += (uint64_t)e;
        if (src == SRC_MODEL && m->mtp_on) m->mtp_acc += (uint64_t)e;
        if (m->mtp_on && e > 0) mtp_absorb(m, &tok[pos + 1], m->hid_rows, e, pos);
        // Rows after e belong to dropped drafts, so the state is taken from the last kept token.
        if (e < count) memcpy(m->mtp_h, m->hid_rows + (int64_t)e * m->hidden_size, sizeof(float) * (size_t)m->hidden_size);
        logits = falloc(V);
        // Row e predicts what follows the last kept token: with 4 drafts and 2 kept, that is row
        // 2. It is copied because all is freed here and logits at the next pick.
        memcpy(logits, all + (int64_t)e * V, sizeof(float) * (size_t)V);
        free(all);
        // Steps over o and the e kept drafts, so the next forward starts at the first dropped
        // position.
        pos = pos + 1 + e;
        if (done || emitted >= ngen) {
            free(logits);
            break;
        }
    }
    if (pos_out) *pos_out = pos;
    return emitted;
}
