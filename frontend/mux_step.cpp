// The batched forward of the multiplexed protocol: one row per running
// request, each attending over its own slot's KV record at its own
// position, so the decoder layers, the expert work and the output
// projection see every row at once.
#include <cstdlib>

#include "frontend/mux.h"
#include "frontend/slots.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/qt.h"

// Per-row KV records go through the absorbed attention core, whose latent
// vectors are fixed 512-float arrays.
static const int32_t MUX_MAX_RANK = 512;

// Every row must address buffers that exist, at a position inside its
// record, before anything is computed: the layers would otherwise end the
// process, or write past the rows. The prediction layer is not run here, so
// its first position (-1 while it holds nothing) is not checked.
static bool row_ok(const model* m, const mux_row* rows, int32_t r) {
    const serve_ctx* s = rows[r].slot;
    if (!s || !s->kv.lat || !s->kv.pe || !s->kv.start) return false;
    if (rows[r].token < 0 || rows[r].token >= m->vocab_size) return false;
    const int32_t p = rows[r].pos;
    if (p < 0 || p >= s->kv.cap) return false;
    for (int32_t l = 0; l < m->num_hidden_layers; l++) {
        if (!s->kv.lat[l] || !s->kv.pe[l]) return false;
        if (s->kv.start[l] < 0 || s->kv.start[l] > p) return false;
        if (m->dsa_on && m->index_full[l] && (!s->kv.ik || !s->kv.ik[l])) return false;
    }
    // Two rows of one slot would write the same record at once.
    for (int32_t q = 0; q < r; q++)
        if (rows[q].slot == s) return false;
    return true;
}

float* mux_forward(model* m, const mux_row* rows, int32_t n) {
    if (n < 1 || n > MUX_MAX_ROWS || m->kv_lora_rank > MUX_MAX_RANK) return nullptr;
    const int32_t D = m->hidden_size, V = m->vocab_size;
    float* x = falloc((int64_t)n * D);
    kv_cache* kvs[MUX_MAX_ROWS];
    int32_t pos[MUX_MAX_ROWS];
    for (int32_t r = 0; r < n; r++) {
        if (!row_ok(m, rows, r)) {
            free(x);
            return nullptr;
        }
        kvs[r] = &rows[r].slot->kv;
        pos[r] = rows[r].pos;
        embed_row(m, rows[r].token, x + (int64_t)r * D);
    }
    layers_forward_slots(m, x, n, kvs, pos);

    // Final norm of every row, then all logits in one product.
    float* nb = falloc((int64_t)n * D);
    for (int32_t r = 0; r < n; r++)
        rms_norm(nb + (int64_t)r * D, x + (int64_t)r * D, m->final_norm, D, m->rms_norm_eps);
    const double t0 = now_sec();
    float* logits = falloc((int64_t)n * V);
    matmul_qt(logits, nb, &m->lm_head, n);
    m->t_lm_head += now_sec() - t0;
    m->n_fwd++;
    free(x);
    free(nb);
    return logits;
}
