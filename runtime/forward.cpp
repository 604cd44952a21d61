// Forward drivers over the bound sequence: embed the tokens, run every main
// decoder layer over the block, then the final norm and the output rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/switches.h"

// A block must lie inside the bound record's capacity: a call past it ends
// the process with one line instead of writing past the KV rows.
static void check_block(const char* fn, const model* m, int64_t n, int64_t pos, int64_t max_n) {
    if (n < 1 || n > max_n) die("%s: n=%lld tokens is outside 1..%lld\n", fn, (long long)n, (long long)max_n);
    if (pos < 0 || pos + n > m->kv_cap)
        die("%s: positions %lld..%lld exceed the KV capacity %d\n", fn, (long long)pos, (long long)(pos + n - 1),
            m->kv_cap);
}

// n embedded rows; ids outside the vocabulary are refused before they index
// the embedding.
static float* embed_rows(const char* fn, const model* m, const int32_t* toks, int32_t n) {
    const int32_t D = m->hidden_size;
    float* x = falloc((int64_t)n * D);
    for (int32_t i = 0; i < n; i++) {
        if (toks[i] < 0 || toks[i] >= m->vocab_size)
            die("%s: token %d at row %d is outside the vocabulary 0..%d\n", fn, toks[i], i, m->vocab_size - 1);
        embed_row(m, toks[i], x + (int64_t)i * D);
    }
    return x;
}

static void run_layers(model* m, float* x, int32_t rows, int32_t pos0, kv_cache** kvs, const int32_t* positions) {
    if (g_pilot_real) pilot_reset_layer();
    const int32_t n = m->num_hidden_layers;
    float* nb = falloc((int64_t)rows * m->hidden_size);
    float* ob = falloc((int64_t)rows * m->hidden_size);
    for (int32_t l = 0; l < n; l++) {
        if (rows > 7 && (l % 4 == 0 || l == n - 1))
            fprintf(stderr, "[prefill] layer %d/%d \xC2\xB7 %d token\n", l + 1, n, rows);
        layer_forward_rows(m, &m->layers[l], l, x, rows, pos0, kvs, positions, nb, ob);
    }
    free(nb);
    free(ob);
}

void layers_forward_rows(model* m, float* x, int32_t rows, int32_t pos0) {
    check_block("layers_forward_rows", m, rows, pos0, INT32_MAX);
    run_layers(m, x, rows, pos0, nullptr, nullptr);
}

void layers_forward_slots(model* m, float* x, int32_t rows, kv_cache** kvs, const int32_t* positions) {
    run_layers(m, x, rows, 0, kvs, positions);
}

// Logits of the last row; the absorb hook only for the multi-row form.
static float* forward_last(const char* fn, model* m, const int32_t* toks, int32_t n, int32_t pos, bool absorb) {
    check_block(fn, m, n, pos, INT32_MAX);
    const int32_t D = m->hidden_size;
    float* x = embed_rows(fn, m, toks, n);
    layers_forward_rows(m, x, n, pos);
    const float* last = x + (int64_t)(n - 1) * D;
    memcpy(m->mtp_h, last, (size_t)D * sizeof(float));
    if (absorb && m->mtp_on && n > 1 && g_draft > 0) mtp_absorb(m, toks + 1, x, n - 1, pos);

    float* y = falloc(D);
    rms_norm(y, last, m->final_norm, D, m->rms_norm_eps);
    const double t0 = now_sec();
    float* logits = falloc(m->vocab_size);
    matmul_qt(logits, y, &m->lm_head, 1);
    m->t_lm_head += now_sec() - t0;
    free(x);
    free(y);
    return logits;
}

float* step(model* m, const int32_t* toks, int32_t n, int32_t pos) { return forward_last("step", m, toks, n, pos, true); }

float* step1(model* m, int32_t tok, int32_t pos) { return forward_last("step1", m, &tok, 1, pos, false); }

float* step_all(model* m, const int32_t* toks, int32_t n, int32_t pos) {
    check_block("step_all", m, n, pos, HID_ROWS);
    const int32_t D = m->hidden_size, V = m->vocab_size;
    float* x = embed_rows("step_all", m, toks, n);
    layers_forward_rows(m, x, n, pos);
    memcpy(m->hid_rows, x, (size_t)n * D * sizeof(float));
    memcpy(m->mtp_h, x + (int64_t)(n - 1) * D, (size_t)D * sizeof(float));

    float* logits = falloc((int64_t)n * V);
    float* y = falloc(D);
    for (int32_t r = 0; r < n; r++) {
        rms_norm(y, x + (int64_t)r * D, m->final_norm, D, m->rms_norm_eps);
        matmul_qt(logits + (int64_t)r * V, y, &m->lm_head, 1);
    }
    free(x);
    free(y);
    return logits;
}
