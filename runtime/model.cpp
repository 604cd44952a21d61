// Model construction: configuration, checkpoint index, every resident dense
// weight, the empty expert tables, the optional multi-token-prediction layer
// and sparse-attention indexer, scratch rows and a first, empty KV record.
#include "runtime/model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/switches.h"

static const int32_t INDEX_HEAD_DIM_MAX = 256;
static const int NAME_CAP = 512;

static void layer_name(char* dst, int32_t layer, const char* segment) {
    path_fmt(dst, NAME_CAP, "model_init", "model.layers.%d.%s", (int)layer, segment);
}

// A matrix dimension the configuration implies, computed in 64 bits; the
// qt record holds 32-bit shapes, so a product beyond that is refused.
static int32_t dim32(const char* what, int64_t v) {
    if (v < 0 || v > INT32_MAX) die("model_init: %s=%lld does not fit a weight dimension\n", what, (long long)v);
    return (int32_t)v;
}

// Float vector (norm, bias, router) of exactly `expected` elements. Every
// consumer reads the length the configuration implies, so a tensor of any
// other size is refused here rather than read past its end later.
static float* ld_checked(model* m, const char* name, int64_t expected) {
    const st_tensor* t = st_find(&m->st, name);
    if (!t || t->numel < 0) die("missing %s\n", name);
    if (t->numel != expected)
        die("model_init: %s has %lld elements, expected %lld\n", name, (long long)t->numel, (long long)expected);
    return ld(m, name);
}

static float* ld_layer(model* m, int32_t layer, const char* segment, int64_t expected) {
    char name[NAME_CAP];
    layer_name(name, layer, segment);
    return ld_checked(m, name, expected);
}

static qt qt_layer(model* m, int32_t layer, const char* segment, int32_t rows, int32_t cols) {
    char name[NAME_CAP];
    layer_name(name, layer, segment);
    return qt_load(m, name, rows, cols, m->dense_bits);
}

static int layer_has(const model* m, int32_t layer, const char* segment) {
    char name[NAME_CAP];
    layer_name(name, layer, segment);
    return st_find(&m->st, name) != nullptr;
}

// MTP and DSA: present with a value that reads as 0 (empty and non-numeric
// text included) switches the feature off.
static int env_switched_off(const char* var) { return env_present(var) && env_int(var, 1) == 0; }

// Configurations that pass the bounds of config.json but that the forward
// pass cannot run, and a negative cache size: refused before any tensor is
// read.
static void check_supported(const model* m, int32_t cache_slots) {
    if (cache_slots < 0) die("model_init: cache slots per layer=%d must not be negative\n", cache_slots);
    if (m->q_lora_rank < 1)
        die("model_init: q_lora_rank=%d is not supported: attention needs a latent query (q_lora_rank >= 1)\n",
            m->q_lora_rank);
}

static void* zeroed(int64_t count, size_t size) { return xcalloc((size_t)count, size); }

static void alloc_tables(model* m, int32_t cache_slots) {
    int32_t n = m->num_hidden_layers;
    m->layers = (layer_weights*)zeroed(n, sizeof(layer_weights));
    m->cache_cap = cache_slots;
    m->cache_slots = (expert_slot**)zeroed(n + 1, sizeof(expert_slot*));
    m->cache_n = (int32_t*)zeroed(n + 1, sizeof(int32_t));
    m->prev_experts = (int32_t**)zeroed(n + 1, sizeof(int32_t*));
    m->prev_experts_n = (int32_t*)zeroed(n + 1, sizeof(int32_t));
    m->pin_slots = (expert_slot**)zeroed(n + 1, sizeof(expert_slot*));
    m->pin_n = (int32_t*)zeroed(n + 1, sizeof(int32_t));
    m->sel_count = (uint32_t**)zeroed(n + 1, sizeof(uint32_t*));
    m->heat = (uint32_t**)zeroed(n + 1, sizeof(uint32_t*));
    m->last_use = (uint32_t**)zeroed(n + 1, sizeof(uint32_t*));
    m->kv_cur = (kv_cache*)zeroed(1, sizeof(kv_cache));
    m->kv_cur->start = (int32_t*)zeroed(n + 1, sizeof(int32_t));
    m->kv_start = m->kv_cur->start;
}

// Expert cache, previous-selection and usage tables of one MoE layer (or of
// the MTP layer, index n).
static void moe_tables(model* m, int32_t l) {
    m->cache_slots[l] = (expert_slot*)zeroed(m->cache_cap, sizeof(expert_slot));
    m->prev_experts[l] = (int32_t*)zeroed(m->num_experts_per_tok, sizeof(int32_t));
    m->sel_count[l] = (uint32_t*)zeroed(m->n_routed_experts, sizeof(uint32_t));
    m->heat[l] = (uint32_t*)zeroed(m->n_routed_experts, sizeof(uint32_t));
    m->last_use[l] = (uint32_t*)zeroed(m->n_routed_experts, sizeof(uint32_t));
}

static void load_attention(model* m, int32_t l, layer_weights* lw) {
    int64_t H = m->hidden_size, heads = m->num_attention_heads;
    int32_t hs = m->hidden_size, qr = m->q_lora_rank, kr = m->kv_lora_rank;
    lw->input_layernorm = ld_layer(m, l, "input_layernorm.weight", H);
    lw->post_attention_layernorm = ld_layer(m, l, "post_attention_layernorm.weight", H);
    lw->q_a_proj = qt_layer(m, l, "self_attn.q_a_proj.weight", qr, hs);
    lw->q_a_layernorm = ld_layer(m, l, "self_attn.q_a_layernorm.weight", qr);
    lw->q_b_proj = qt_layer(m, l, "self_attn.q_b_proj.weight", dim32("heads*qk_head_dim", heads * m->qk_head_dim), qr);
    lw->kv_a_proj_with_mqa = qt_layer(m, l, "self_attn.kv_a_proj_with_mqa.weight",
                                      dim32("kv_lora_rank+qk_rope_head_dim", (int64_t)kr + m->qk_rope_head_dim), hs);
    lw->kv_a_layernorm = ld_layer(m, l, "self_attn.kv_a_layernorm.weight", kr);
    lw->kv_b_proj = qt_layer(m, l, "self_attn.kv_b_proj.weight",
                             dim32("heads*(nope+v)", heads * ((int64_t)m->qk_nope_head_dim + m->v_head_dim)), kr);
    lw->o_proj = qt_layer(m, l, "self_attn.o_proj.weight", hs, dim32("heads*v_head_dim", heads * m->v_head_dim));
}

static void load_moe_mlp(model* m, int32_t l, layer_weights* lw) {
    int64_t E = m->n_routed_experts;
    int32_t hs = m->hidden_size;
    int32_t sh = dim32("moe_intermediate_size*n_shared_experts", (int64_t)m->moe_intermediate_size * m->n_shared_experts);
    lw->router = ld_layer(m, l, "mlp.gate.weight", E * m->hidden_size);
    lw->e_score_correction_bias = ld_layer(m, l, "mlp.gate.e_score_correction_bias", E);
    lw->shared_gate_proj = qt_layer(m, l, "mlp.shared_experts.gate_proj.weight", sh, hs);
    lw->shared_up_proj = qt_layer(m, l, "mlp.shared_experts.up_proj.weight", sh, hs);
    lw->shared_down_proj = qt_layer(m, l, "mlp.shared_experts.down_proj.weight", hs, sh);
}

static void load_dense_mlp(model* m, int32_t l, layer_weights* lw) {
    int32_t hs = m->hidden_size, is = m->intermediate_size;
    lw->gate_proj = qt_layer(m, l, "mlp.gate_proj.weight", is, hs);
    lw->up_proj = qt_layer(m, l, "mlp.up_proj.weight", is, hs);
    lw->down_proj = qt_layer(m, l, "mlp.down_proj.weight", hs, is);
}

// Looked up before anything of the layer is read; expert 255 whatever
// n_routed_experts is, so a checkpoint with fewer experts has no MTP layer.
static const char* const MTP_DETECT[16] = {
    "eh_proj.weight",
    "enorm.weight",
    "hnorm.weight",
    "shared_head.norm.weight",
    "input_layernorm.weight",
    "post_attention_layernorm.weight",
    "self_attn.q_a_proj.weight",
    "self_attn.q_b_proj.weight",
    "self_attn.kv_a_proj_with_mqa.weight",
    "self_attn.kv_b_proj.weight",
    "self_attn.o_proj.weight",
    "mlp.gate.weight",
    "mlp.shared_experts.gate_proj.weight",
    "mlp.shared_experts.down_proj.weight",
    "mlp.experts.0.gate_proj.weight",
    "mlp.experts.255.down_proj.weight",
};

static void load_mtp(model* m) {
    int32_t n = m->num_hidden_layers;
    for (const char* seg : MTP_DETECT)
        if (!layer_has(m, n, seg)) return;
    if (env_switched_off("MTP")) return;
    m->mtp_on = 1;
    layer_weights* lw = &m->mtp_layer;
    load_attention(m, n, lw);
    lw->is_moe = 1;
    load_moe_mlp(m, n, lw);
    int64_t H = m->hidden_size;
    m->eh_proj = qt_layer(m, n, "eh_proj.weight", m->hidden_size, dim32("2*hidden_size", 2 * H));
    m->enorm = ld_layer(m, n, "enorm.weight", H);
    m->hnorm = ld_layer(m, n, "hnorm.weight", H);
    m->sh_norm = ld_layer(m, n, "shared_head.norm.weight", H);
    moe_tables(m, n);
    m->kv_start[n] = -1;  // its KV holds nothing yet
}

static int indexer_wanted(const model* m) {
    if (m->index_topk < 1 || m->index_n_heads < 1) return 0;
    if (m->index_head_dim < 1 || m->index_head_dim > INDEX_HEAD_DIM_MAX) return 0;
    for (int32_t l = 0; l < m->num_hidden_layers; l++)
        if (m->index_full[l] && !layer_has(m, l, "self_attn.indexer.wq_b.weight")) return 0;
    if (env_switched_off("DSA")) return 0;
    // Every index head and key rotates its first rope values. The only
    // reason here a checkpoint that has the indexer runs without it: say so.
    if (m->qk_rope_head_dim > m->index_head_dim) {
        fprintf(stderr, "[DSA] indexer off: qk_rope_head_dim %d is wider than index_head_dim %d\n",
                m->qk_rope_head_dim, m->index_head_dim);
        return 0;
    }
    return 1;
}

static void load_indexer(model* m) {
    if (!indexer_wanted(m)) return;
    int32_t n = m->num_hidden_layers, hs = m->hidden_size, hd = m->index_head_dim;
    m->dsa_on = 1;
    m->idx_wq_b = (qt*)zeroed(n, sizeof(qt));
    m->idx_wk = (qt*)zeroed(n, sizeof(qt));
    m->idx_weights_proj = (qt*)zeroed(n, sizeof(qt));
    m->idx_k_norm_w = (float**)zeroed(n, sizeof(float*));
    m->idx_k_norm_b = (float**)zeroed(n, sizeof(float*));
    int32_t qrows = dim32("index_n_heads*index_head_dim", (int64_t)m->index_n_heads * hd);
    for (int32_t l = 0; l < n; l++) {
        if (!m->index_full[l]) continue;
        m->idx_wq_b[l] = qt_layer(m, l, "self_attn.indexer.wq_b.weight", qrows, m->q_lora_rank);
        m->idx_wk[l] = qt_layer(m, l, "self_attn.indexer.wk.weight", hd, hs);
        m->idx_weights_proj[l] = qt_layer(m, l, "self_attn.indexer.weights_proj.weight", m->index_n_heads, hs);
        m->idx_k_norm_w[l] = ld_layer(m, l, "self_attn.indexer.k_norm.weight", hd);
        m->idx_k_norm_b[l] = ld_layer(m, l, "self_attn.indexer.k_norm.bias", hd);
    }
}

static int64_t qtb(const qt& t) { return qt_bytes(t.type, t.rows, t.cols); }

static int64_t attention_bytes(const layer_weights& lw) {
    return qtb(lw.q_a_proj) + qtb(lw.q_b_proj) + qtb(lw.kv_a_proj_with_mqa) + qtb(lw.kv_b_proj) + qtb(lw.o_proj);
}

static int64_t mlp_bytes(const layer_weights& lw) {
    if (lw.is_moe) return qtb(lw.shared_gate_proj) + qtb(lw.shared_up_proj) + qtb(lw.shared_down_proj);
    return qtb(lw.gate_proj) + qtb(lw.up_proj) + qtb(lw.down_proj);
}

// Host bytes of the resident matrices; float vectors are not counted.
static int64_t resident_sum(const model* m) {
    int64_t sum = qtb(m->embed_tokens) + qtb(m->lm_head);
    for (int32_t l = 0; l < m->num_hidden_layers; l++) sum += attention_bytes(m->layers[l]) + mlp_bytes(m->layers[l]);
    if (m->mtp_on) sum += attention_bytes(m->mtp_layer) + mlp_bytes(m->mtp_layer) + qtb(m->eh_proj);
    if (m->dsa_on)
        for (int32_t l = 0; l < m->num_hidden_layers; l++)
            if (m->index_full[l]) sum += qtb(m->idx_wq_b[l]) + qtb(m->idx_wk[l]) + qtb(m->idx_weights_proj[l]);
    return sum;
}

void model_init(model* m, const char* dir, int32_t cache_slots, int32_t expert_bits, int32_t dense_bits) {
    // The record holds only plain fields and pointers: clearing it is its initialisation.
    memset((void*)m, 0, sizeof *m);
    m->expert_bits = expert_bits;
    m->dense_bits = dense_bits;
    load_cfg(m, dir);
    check_supported(m, cache_slots);
    st_init(&m->st, dir);

    // Embedding and output projection stay floats unless the dense width packs below 8 bits.
    int ends = dense_bits <= 7 ? dense_bits : 16;
    m->embed_tokens = qt_load(m, "model.embed_tokens.weight", m->vocab_size, m->hidden_size, ends);
    m->lm_head = qt_load(m, "lm_head.weight", m->vocab_size, m->hidden_size, ends);
    m->final_norm = ld_checked(m, "model.norm.weight", m->hidden_size);

    alloc_tables(m, cache_slots);
    for (int32_t l = 0; l < m->num_hidden_layers; l++) {
        layer_weights* lw = &m->layers[l];
        load_attention(m, l, lw);
        lw->is_moe = l >= m->first_k_dense_replace;
        if (lw->is_moe) {
            load_moe_mlp(m, l, lw);
            moe_tables(m, l);
        } else {
            load_dense_mlp(m, l, lw);
        }
    }
    load_mtp(m);
    load_indexer(m);

    m->mtp_h = falloc_zero(m->hidden_size);
    m->hid_rows = falloc_zero((int64_t)HID_ROWS * m->hidden_size);
    m->resident_bytes = resident_sum(m);
}
