// The loaded model: configuration, checkpoint index, resident dense weights,
// expert cache and pinned tier tables, KV binding, scratch rows and counters.
#pragma once
#include <cstdint>

#include "runtime/expert.h"
#include "runtime/kv.h"
#include "runtime/qt.h"
#include "runtime/st.h"

enum { MAX_LAYERS = 128, MAX_EOS = 8, MOE_SCRATCH_SLOTS = 64, HID_ROWS = 64, MAX_EXPERTS = 4096 };

struct layer_weights {
    float* input_layernorm;          // hidden_size
    float* post_attention_layernorm; // hidden_size
    qt q_a_proj;                     // q_lora_rank x hidden_size
    qt q_b_proj;                     // (H * qk_head_dim) x q_lora_rank
    qt kv_a_proj_with_mqa;           // (kv_lora_rank + rope) x hidden_size
    qt kv_b_proj;                    // (H * (nope + v)) x kv_lora_rank
    qt o_proj;                       // hidden_size x (H * v)
    float* q_a_layernorm;            // q_lora_rank
    float* kv_a_layernorm;           // kv_lora_rank
    int32_t is_moe;                  // 1: mixture-of-experts layer
    qt gate_proj, up_proj;           // dense: intermediate_size x hidden_size
    qt down_proj;                    // dense: hidden_size x intermediate_size
    float* router;                   // MoE: n_routed_experts x hidden_size
    float* e_score_correction_bias;  // MoE: n_routed_experts
    qt shared_gate_proj, shared_up_proj; // MoE: (moe_intermediate_size * n_shared) x hidden_size
    qt shared_down_proj;             // MoE: hidden_size x (moe_intermediate_size * n_shared)
};

struct model {
    // 1. configuration block (load_cfg)
    int32_t hidden_size, num_hidden_layers, num_attention_heads, n_routed_experts, num_experts_per_tok;
    int32_t moe_intermediate_size, intermediate_size, first_k_dense_replace, q_lora_rank, kv_lora_rank;
    int32_t qk_nope_head_dim, qk_rope_head_dim;
    int32_t qk_head_dim;             // nope + rope
    int32_t v_head_dim, n_shared_experts, vocab_size, n_group;
    int32_t norm_topk_prob;
    int32_t eos_ids[MAX_EOS], n_eos;
    int32_t index_topk, index_n_heads, index_head_dim;
    uint8_t index_full[MAX_LAYERS];  // per layer: computes its own indexer lists
    float rms_norm_eps, rope_theta;
    float attn_scale;                // 1 / sqrt(qk_head_dim)
    float routed_scaling_factor;

    // 2. checkpoint index
    st_index st;

    // 3. bit widths
    int32_t expert_bits, dense_bits;

    // 4. embedding, output projection, final norm
    qt embed_tokens, lm_head;        // vocab_size x hidden_size
    float* final_norm;               // hidden_size

    // 5. layers
    layer_weights* layers;           // num_hidden_layers

    // 6. KV binding (mirrors of *kv_cur)
    float** kv_lat;
    float** kv_pe;
    int32_t kv_cap;
    int32_t* kv_start;
    kv_cache* kv_cur;

    // 7. expert cache, per layer n+1
    expert_slot** cache_slots;       // cache_cap slots per MoE layer
    int32_t* cache_n;                // slots in use
    int32_t cache_cap;               // slots per layer
    expert_slot scratch_slots[MOE_SCRATCH_SLOTS];

    // 8. pinned tier and usage, per layer n+1
    expert_slot** pin_slots;
    int32_t* pin_n;
    uint32_t** sel_count;            // n_routed_experts selections, wrapping
    uint32_t** heat;                 // n_routed_experts, saturating
    uint32_t** last_use;             // n_routed_experts use_clock stamps
    uint32_t use_clock;
    char* usage_kept;                // history lines the usage merge could not use, verbatim, each '\n'-ended
    int64_t usage_kept_bytes;        // bytes of usage_kept
    int64_t usage_kept_lines;        // lines in usage_kept

    // 9. sparse-attention indexer
    int32_t dsa_on;
    qt* idx_wq_b;                    // n: (index_n_heads * index_head_dim) x q_lora_rank
    qt* idx_wk;                      // n: index_head_dim x hidden_size
    qt* idx_weights_proj;            // n: index_n_heads x hidden_size
    float** idx_k_norm_w;            // n: index_head_dim
    float** idx_k_norm_b;            // n: index_head_dim
    float** kv_ik;                   // KV binding mirror of the index keys
    int32_t* topk_idx;               // rows x index_topk positions
    int32_t* topk_cnt;               // per row; 0 = dense
    int32_t topk_cap;                // entries of topk_idx

    // 10. multi-token-prediction block
    int32_t mtp_on;
    layer_weights mtp_layer;         // layer index num_hidden_layers
    qt eh_proj;                      // hidden_size x 2*hidden_size
    float* enorm;                    // hidden_size
    float* hnorm;                    // hidden_size
    float* sh_norm;                  // hidden_size

    // 11. scratch rows
    float* mtp_h;                    // hidden_size: last hidden row of the latest forward
    float* hid_rows;                 // HID_ROWS x hidden_size: rows of the latest step_all

    // 12. counters and per-layer history
    uint64_t mtp_prop, mtp_acc;
    int32_t** prev_experts;          // n+1: num_experts_per_tok ids of the previous last row
    int32_t* prev_experts_n;         // n+1
    uint64_t lru_clock;              // advanced only with __atomic_fetch_add (pilot thread stamps too)
    uint64_t n_hit, n_miss, n_loaded, n_vram_calls;
    int32_t n_vram_experts;
    int64_t vram_bytes;
    uint64_t n_fwd, n_tok;

    // 13. timers, seconds
    double t_disk, t_disk_wait, t_expert, t_attn, t_kvb, t_lm_head, t_attn_proj, t_attn_core, t_attn_out;

    // 14. host bytes of resident weights
    int64_t resident_bytes;
};

// Reads config.json of dir into the configuration block and checks its bounds.
void load_cfg(model* m, const char* dir);
// Integer member lookup of config.json (first match, truncated, NaN/overflow -> INT32_MIN).
int32_t gi(const struct jval* o, const char* key);

// Builds the whole record from a checkpoint directory; exits 1 on any failure.
void model_init(model* m, const char* dir, int32_t cache_slots, int32_t expert_bits, int32_t dense_bits);
