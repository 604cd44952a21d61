// KV cache: the buffers of one sequence's record and the model's binding of
// the record that attention reads and writes.
#include "runtime/kv.h"

#include <cstdlib>

#include "runtime/common.h"
#include "runtime/model.h"

// ik is null whenever the indexer is off, so only lat and pe are certain.
void kv_release(const model* m, kv_cache* kv) {
    int32_t n = m->num_hidden_layers;
    if (kv->lat) {
        for (int32_t l = 0; l <= n; l++) {
            free(kv->lat[l]);
            free(kv->pe[l]);
        }
        free(kv->lat);
        free(kv->pe);
        kv->lat = nullptr;
        kv->pe = nullptr;
    }
    if (kv->ik) {
        for (int32_t l = 0; l < n; l++) free(kv->ik[l]);
        free(kv->ik);
        kv->ik = nullptr;
    }
}

// Zero-filled, so a row read before attention writes it holds zeros rather
// than leftovers of the heap.
void kv_alloc(model* m, int32_t capacity) {
    kv_cache* kv = m->kv_cur;
    if (!kv) die("kv_alloc: no KV record is bound\n");
    int32_t n = m->num_hidden_layers;
    kv_release(m, kv);
    if (m->dsa_on) {
        kv->ik = (float**)xcalloc((size_t)n, sizeof(float*));
        for (int32_t l = 0; l < n; l++)
            if (m->index_full[l]) kv->ik[l] = falloc_zero((int64_t)m->index_head_dim * capacity);
    }
    kv->cap = capacity;
    kv->lat = (float**)xcalloc((size_t)n + 1, sizeof(float*));
    kv->pe = (float**)xcalloc((size_t)n + 1, sizeof(float*));
    // The MTP layer's rows exist whether or not that layer is loaded.
    for (int32_t l = 0; l <= n; l++) {
        kv->lat[l] = falloc_zero((int64_t)capacity * m->kv_lora_rank);
        kv->pe[l] = falloc_zero((int64_t)capacity * m->qk_rope_head_dim);
    }
    kv_bind(m, kv);
}

// The five mirrors are refreshed together with kv_cur, so attention never
// sees buffers of one record with the capacity of another. A null record
// clears the binding.
void kv_bind(model* m, kv_cache* kv) {
    m->kv_cur = kv;
    m->kv_lat = kv ? kv->lat : nullptr;
    m->kv_pe = kv ? kv->pe : nullptr;
    m->kv_ik = kv ? kv->ik : nullptr;
    m->kv_cap = kv ? kv->cap : 0;
    m->kv_start = kv ? kv->start : nullptr;
}

// Saturates instead of wrapping: the caller compares it with a budget.
static int64_t mul_sat(int64_t a, int64_t b) {
    int64_t r;
    if (a < 0 || b < 0) return 0;
    return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

static int64_t add_sat(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

int64_t kv_bytes(const model* m, int64_t capacity) {
    int64_t n = m->num_hidden_layers;
    int64_t row = (int64_t)m->kv_lora_rank + m->qk_rope_head_dim;
    int64_t bytes = mul_sat(mul_sat(mul_sat(n + 1, capacity), row), 4);
    if (m->dsa_on) {
        int64_t full = 0;
        for (int64_t l = 0; l < n && l < MAX_LAYERS; l++) full += m->index_full[l] ? 1 : 0;
        bytes = add_sat(bytes, mul_sat(mul_sat(mul_sat(full, capacity), m->index_head_dim), 4));
    }
    return bytes;
}
