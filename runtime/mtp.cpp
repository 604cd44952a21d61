// Multi-token-prediction layer: from the hidden state of position p and the
// token at p + 1 it predicts the token at p + 2. mtp_draft chains it on its
// own outputs to propose drafts; mtp_absorb fills its KV from known pairs.
// It runs as decoder layer num_hidden_layers: its KV entries, expert cache
// and counters live at that index.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/switches.h"

namespace {

// The layer holds no KV before its first call; every call lowers its start
// to its own first position before any attention reads it, so no row ever
// attends from an unset (negative) start.
void kv_start_rule(model* m, int32_t p0, const char* fn) {
    if (!m->kv_start) die("%s: no KV record is bound\n", fn);
    int32_t* s = &m->kv_start[m->num_hidden_layers];
    if (*s < 0 || *s > p0) *s = p0;
}

// The input row c (2 x hidden_size) that eh_proj takes: enorm(embed(t)) ++
// hnorm(g), g = final_norm(h) (into gs, hidden_size) with the final-norm
// pass, else h; the hidden half first under MTP_SWAP.
void mtp_input(const char* fn, model* m, const float* h, int32_t t, bool final_pass, float* gs, float* c) {
    const int32_t D = m->hidden_size;
    const float eps = m->rms_norm_eps;
    if (t < 0 || t >= m->vocab_size)
        die("%s: token %d is outside the vocabulary 0..%d\n", fn, t, m->vocab_size - 1);
    const bool swap = env_present("MTP_SWAP");
    float* e = c + (swap ? D : 0);
    float* hh = c + (swap ? 0 : D);
    embed_row(m, t, e);
    rms_norm(e, e, m->enorm, D, eps);
    const float* g = h;
    if (final_pass) {
        rms_norm(gs, h, m->final_norm, D, eps);
        g = gs;
    }
    rms_norm(hh, g, m->hnorm, D, eps);
}

// First maximum: ties go to the lowest id, a NaN never wins.
int32_t argmax_first(const float* v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; i++)
        if (v[i] > v[best]) best = i;
    return best;
}

// The shared output head on one row: lm_head . sh_norm(y).
int32_t head_argmax(model* m, const float* y, float* yn, float* logits) {
    rms_norm(yn, y, m->sh_norm, m->hidden_size, m->rms_norm_eps);
    matmul_qt(logits, yn, &m->lm_head, 1);
    return argmax_first(logits, m->vocab_size);
}

// Squares formed in float, summed in double in index order.
double row_norm(const float* v, int32_t n) {
    double s = 0.0;
    for (int32_t i = 0; i < n; i++) s += (double)(v[i] * v[i]);
    return sqrt(s);
}

}  // namespace

void mtp_absorb(model* m, const int32_t* toks, const float* hid, int32_t n, int32_t pos) {
    if (!m->mtp_on || n == 0) return;
    // The callers stay within the capacity; a call past it ends here rather
    // than writing past the layer's KV rows.
    if (n < 0 || pos < 0 || (int64_t)pos + n > m->kv_cap)
        die("mtp_absorb: %d rows at position %d do not fit the KV capacity %d\n", n, pos, m->kv_cap);
    kv_start_rule(m, pos, "mtp_absorb");
    const int32_t D = m->hidden_size;
    const bool final_pass = !env_present("MTP_PRENORM");
    float* c = falloc((int64_t)n * 2 * D);
    float* gs = falloc(D);
    float* u = falloc((int64_t)n * D);
    float* nb = falloc((int64_t)n * D);
    float* ob = falloc((int64_t)n * D);
    // The caller's hidden rows stay untouched: the final-norm pass goes to scratch.
    for (int32_t i = 0; i < n; i++)
        mtp_input("mtp_absorb", m, hid + (int64_t)i * D, toks[i], final_pass, gs, c + (int64_t)i * 2 * D);
    // Every row's product as if alone, in one step: a row at a time would
    // read eh_proj once per row.
    mm_prod p{u, c, &m->eh_proj, nullptr, nullptr, nullptr, n, MM_PER_VECTOR};
    matmul_many(&p, 1);
    layer_forward_rows(m, &m->mtp_layer, m->num_hidden_layers, u, n, pos, nullptr, nullptr, nb, ob);
    free(c);
    free(gs);
    free(u);
    free(nb);
    free(ob);
}

int32_t mtp_draft(model* m, int32_t tok, int32_t pos, int32_t max, int32_t* out) {
    int32_t p = pos - 1;
    if (!m->mtp_on || p < 0 || max < 1) return 0;
    kv_start_rule(m, p, "mtp_draft");
    const int32_t D = m->hidden_size;
    const bool prenorm = env_present("MTP_PRENORM");
    float* c = falloc(2 * (int64_t)D);
    float* gs = falloc(D);
    float* h = falloc(D);
    float* u = falloc(D);
    float* nb = falloc(D);
    float* ob = falloc(D);
    float* yn = falloc(D);
    float* logits = falloc(m->vocab_size);
    memcpy(h, m->mtp_h, (size_t)D * sizeof(float));  // mtp_h itself is never changed here
    int32_t t = tok, k = 0;
    // Each step writes the layer's KV at p, so it runs only while p + 2 < kv_cap.
    while ((int64_t)p + 2 < m->kv_cap) {
        // Only the first step starts from the main model's hidden state; later
        // ones take the block's own output through hnorm alone.
        mtp_input("mtp_draft", m, h, t, k == 0 && !prenorm, gs, c);
        matmul_qt(u, c, &m->eh_proj, 1);
        const bool debug = env_int("MTP_DEBUG", 0) > 1;
        int32_t pre = -1;
        double norm_in = 0.0;
        if (debug) {
            pre = head_argmax(m, u, yn, logits);
            norm_in = row_norm(u, D);
        }
        layer_forward_rows(m, &m->mtp_layer, m->num_hidden_layers, u, 1, p, nullptr, nullptr, nb, ob);
        const int32_t d = head_argmax(m, u, yn, logits);
        if (debug)
            fprintf(stderr, "[mtp2] pos=%d in_tok=%d ||eh||=%.1f ||post||=%.1f pre_blk=%d post_blk=%d\n", p, t,
                    norm_in, row_norm(u, D), pre, d);
        out[k++] = d;
        memcpy(h, u, (size_t)D * sizeof(float));
        t = d;
        p++;
        if (k == max) break;
    }
    free(h);
    free(u);
    free(nb);
    free(ob);
    free(yn);
    free(logits);
    free(c);
    free(gs);
    return k;
}
