// config.json into the configuration block of the model record, with the
// bounds that every later allocation and index relies on.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/json.h"
#include "runtime/model.h"

// Parses the JSON text into a tree, copies its values into the model with a default for each
// missing key, and checks the integer dimensions at the end. load_cfg drives the sequence: small
// readers look keys up in the tree, the steps that need the layer count run after it is stored,
// and cfg_check then ends the process on the first value out of range. Until that last step the
// fields hold unchecked numbers, so the code before it must tolerate any value.
enum { CFG_PATH_CAP = 2048 };

// The parser advances cur, so text keeps the start of the buffer for free. An unreadable file or
// an overlong path exits inside the helpers.
static jval* cfg_root(const char* dir) {
    char path[CFG_PATH_CAP];
    path_fmt(path, sizeof path, "cfg_root", "%s/config.json", dir);
    char* text = read_text_file(path, "cfg_root");
    const char* cur = text;
    jval* root = j_parse_val(&cur);
    free(text);  // the tree holds its own copies of every string
    return root;
}

// Truncated toward zero; anything that does not fit in 32 bits (NaN included)
// reads as INT32_MIN, which every bound below rejects.
static int32_t num_i32(double v) {
    // 2.9 becomes 2 and -0.5 becomes 0. The negated test also catches NaN, whose comparisons are
    // false, and it must precede the cast, which is undefined for values out of range.
    double t = trunc(v);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return INT32_MIN;
    return (int32_t)t;
}

// An absent key reads as 0, so only the bounds can tell whether it was required.
int32_t gi(const jval* o, const char* key) {
    const jval* v = j_get(o, key);
    return v ? num_i32(v->num) : 0;
}

static float cfg_float(const jval* root, const char* key, float absent) {
    const jval* v = j_get(root, key);
    return v ? (float)v->num : absent;
}

static float cfg_rope_theta(const jval* root) {
    const jval* rp = j_get(root, "rope_parameters");
    // A missing, non-object or empty rope_parameters gives 10000, as does one without rope_theta.
    const jval* rt = rp && rp->kind == J_OBJ && rp->n > 0 ? j_get(rp, "rope_theta") : nullptr;
    return rt ? (float)rt->num : 10000.0f;
}

// Accepts a single number or an array. Array entries past MAX_EOS are dropped, and an absent key
// leaves the list empty.
static void cfg_eos(model* m, const jval* root) {
    const jval* e = j_get(root, "eos_token_id");
    m->n_eos = 0;
    if (!e) return;
    if (e->kind == J_NUM) {
        m->eos_ids[m->n_eos++] = num_i32(e->num);
    } else if (e->kind == J_ARR) {
        for (int i = 0; i < e->n && m->n_eos < MAX_EOS; i++) m->eos_ids[m->n_eos++] = num_i32(e->items[i]->num);
    }
}

// Which layers compute their own indexer selection: named per layer, or
// every freq-th layer counted from the offset.
static void cfg_index_full(model* m, const jval* root) {
    const jval* types = j_get(root, "indexer_types");
    if (types && types->kind != J_ARR) types = nullptr;
    const jval* off = j_get(root, "index_skip_topk_offset");
    // Kept in 64 bits so that L - offset + 1 cannot overflow, even for an offset of INT32_MIN.
    int64_t offset = off ? num_i32(off->num) : 2;
    int64_t freq = gi(root, "index_topk_freq");
    if (freq < 1) freq = 1;
    // The layer count is still unchecked here, so the clamp keeps writes inside index_full; a
    // negative count skips the loop.
    int32_t nl = m->num_hidden_layers < MAX_LAYERS ? m->num_hidden_layers : MAX_LAYERS;
    for (int32_t L = 0; L < nl; L++) {
        if (types && L < types->n && types->items[L]->kind == J_STR) {
            m->index_full[L] = strcmp(types->items[L]->str, "full") == 0;
            continue;
        }
        // With offset 2 and freq 3, layers 0 and 1 give k=0 and are full, 2 and 3 give 1 and 2 and
        // are not, and layer 4 gives 3 and is full.
        int64_t k = (int64_t)L - offset + 1;
        if (k < 0) k = 0;
        m->index_full[L] = k % freq == 0;
    }
}

struct cfg_bound {
    const char* key;
    int32_t model::*field;
    int32_t lo, hi;  // hi < 0: bounded by num_hidden_layers
};

// A lower bound of 1 makes a key mandatory, because an absent one reads as 0. num_hidden_layers
// stands before first_k_dense_replace, so the limit borrowed from it has already been checked.
static const cfg_bound CFG_BOUNDS[] = {
    {"hidden_size", &model::hidden_size, 1, 1048576},
    {"num_hidden_layers", &model::num_hidden_layers, 1, 128},
    {"num_attention_heads", &model::num_attention_heads, 1, 1024},
    {"n_routed_experts", &model::n_routed_experts, 1, MAX_EXPERTS},
    {"num_experts_per_tok", &model::num_experts_per_tok, 1, 64},
    {"moe_intermediate_size", &model::moe_intermediate_size, 1, 1048576},
    {"intermediate_size", &model::intermediate_size, 1, 16777216},
    {"first_k_dense_replace", &model::first_k_dense_replace, 0, -1},
    {"q_lora_rank", &model::q_lora_rank, 0, 1048576},
    {"kv_lora_rank", &model::kv_lora_rank, 1, 1048576},
    {"qk_nope_head_dim", &model::qk_nope_head_dim, 1, 65536},
    {"qk_rope_head_dim", &model::qk_rope_head_dim, 1, 65536},
    {"v_head_dim", &model::v_head_dim, 1, 65536},
    {"n_shared_experts", &model::n_shared_experts, 0, 64},
    {"vocab_size", &model::vocab_size, 1, 16777216},
    {"index_topk", &model::index_topk, 0, 1048576},
    {"index_n_heads", &model::index_n_heads, 0, 1024},
    {"index_head_dim", &model::index_head_dim, 0, 65536},
};

// A missing n_group reads as 0 and is refused too.
static void cfg_check(const model* m) {
    if (m->n_group != 1) die("this engine requires n_group=1 (ORV-5.2)\n");
    for (const cfg_bound& b : CFG_BOUNDS) {
        int32_t v = m->*b.field;
        int32_t hi = b.hi < 0 ? m->num_hidden_layers : b.hi;
        if (v < b.lo || v > hi) die("config: %s=%d is outside [%d,%d]\n", b.key, v, b.lo, hi);
    }
}

void load_cfg(model* m, const char* dir) {
    const jval* root = cfg_root(dir);
    static const struct {
        const char* key;
        int32_t model::*field;
    } ints[] = {
        {"hidden_size", &model::hidden_size},
        {"num_hidden_layers", &model::num_hidden_layers},
        {"num_attention_heads", &model::num_attention_heads},
        {"n_routed_experts", &model::n_routed_experts},
        {"num_experts_per_tok", &model::num_experts_per_tok},
        {"moe_intermediate_size", &model::moe_intermediate_size},
        {"intermediate_size", &model::intermediate_size},
        {"first_k_dense_replace", &model::first_k_dense_replace},
        {"q_lora_rank", &model::q_lora_rank},
        {"kv_lora_rank", &model::kv_lora_rank},
        {"qk_nope_head_dim", &model::qk_nope_head_dim},
        {"qk_rope_head_dim", &model::qk_rope_head_dim},
        {"v_head_dim", &model::v_head_dim},
        {"n_shared_experts", &model::n_shared_experts},
        {"vocab_size", &model::vocab_size},
        {"n_group", &model::n_group},
    };
    for (const auto& k : ints) m->*k.field = gi(root, k.key);

    const jval* ntp = j_get(root, "norm_topk_prob");
    // Only a JSON true enables this; a number or string counts as false.
    m->norm_topk_prob = ntp && ntp->kind == J_BOOL && ntp->boolean;
    m->rms_norm_eps = cfg_float(root, "rms_norm_eps", 1e-5f);
    m->routed_scaling_factor = cfg_float(root, "routed_scaling_factor", 1.0f);
    m->rope_theta = cfg_rope_theta(root);
    cfg_eos(m, root);
    m->index_topk = gi(root, "index_topk");
    m->index_n_heads = gi(root, "index_n_heads");
    m->index_head_dim = gi(root, "index_head_dim");
    cfg_index_full(m, root);

    // Wraps rather than overflows on unchecked values; the bounds below hold it to 131072.
    m->qk_head_dim = (int32_t)((int64_t)m->qk_nope_head_dim + m->qk_rope_head_dim);
    // Dimensions of 192 and 64 give 1/sqrt(256) = 0.0625. A zero or negative sum yields infinity
    // or NaN without trapping, and cfg_check then exits.
    m->attn_scale = 1.0f / sqrtf((float)m->qk_head_dim);
    cfg_check(m);
}
