// Model construction on generated checkpoints and the KV cache record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "support/env_scope.h"
#include "support/gen_fixture.h"
#include "support/st_mini.h"

namespace {

// The weights live for the rest of the test process, as in the engine.
model* load(const std::string& dir, int32_t dense_bits = 8, int32_t slots = 64) {
    model* m = (model*)calloc(1, sizeof(model));
    model_init(m, dir.c_str(), slots, 8, dense_bits);
    return m;
}

std::string esc(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (strchr(".[]()*+?^$|\\{}", c)) r += '\\';
        r += c;
    }
    return r;
}

std::string lname(int l, const char* seg) { return "model.layers." + std::to_string(l) + "." + seg; }

// Storage kind a requested width gives (NOPACK unset).
int kind_of(int bits) { return bits > 15 ? QT_F32 : bits > 4 ? QT_I8 : bits > 2 ? QT_I4 : QT_I2; }

// Bytes of a matrix with 4 bytes of scale per row, written from the layouts.
int64_t ref_qt_bytes(int kind, int64_t r, int64_t c) {
    switch (kind) {
    case QT_F32: return r * c * 4;
    case QT_I8: return r * (c + 4);
    case QT_I4: return r * ((c + 1) / 2 + 4);
    default: return r * ((c + 3) / 4 + 4);
    }
}

struct mat {
    std::string name;
    const qt* t;
    int64_t rows, cols;
    bool ends;  // embedding or output projection
};

// Every resident matrix the configuration implies, with its expected shape.
std::vector<mat> resident_matrices(const model* m) {
    int64_t H = m->hidden_size, heads = m->num_attention_heads, qr = m->q_lora_rank, kr = m->kv_lora_rank;
    int64_t nope = m->qk_nope_head_dim, rope = m->qk_rope_head_dim, v = m->v_head_dim;
    int64_t sh = (int64_t)m->moe_intermediate_size * m->n_shared_experts, I = m->intermediate_size;
    std::vector<mat> r = {{"model.embed_tokens.weight", &m->embed_tokens, m->vocab_size, H, true},
                          {"lm_head.weight", &m->lm_head, m->vocab_size, H, true}};
    int n = m->num_hidden_layers;
    for (int l = 0; l <= n; l++) {
        if (l == n && !m->mtp_on) break;
        const layer_weights* lw = l < n ? &m->layers[l] : &m->mtp_layer;
        r.push_back({lname(l, "self_attn.q_a_proj.weight"), &lw->q_a_proj, qr, H, false});
        r.push_back({lname(l, "self_attn.q_b_proj.weight"), &lw->q_b_proj, heads * (nope + rope), qr, false});
        r.push_back({lname(l, "self_attn.kv_a_proj_with_mqa.weight"), &lw->kv_a_proj_with_mqa, kr + rope, H, false});
        r.push_back({lname(l, "self_attn.kv_b_proj.weight"), &lw->kv_b_proj, heads * (nope + v), kr, false});
        r.push_back({lname(l, "self_attn.o_proj.weight"), &lw->o_proj, H, heads * v, false});
        if (lw->is_moe) {
            r.push_back({lname(l, "mlp.shared_experts.gate_proj.weight"), &lw->shared_gate_proj, sh, H, false});
            r.push_back({lname(l, "mlp.shared_experts.up_proj.weight"), &lw->shared_up_proj, sh, H, false});
            r.push_back({lname(l, "mlp.shared_experts.down_proj.weight"), &lw->shared_down_proj, H, sh, false});
        } else {
            r.push_back({lname(l, "mlp.gate_proj.weight"), &lw->gate_proj, I, H, false});
            r.push_back({lname(l, "mlp.up_proj.weight"), &lw->up_proj, I, H, false});
            r.push_back({lname(l, "mlp.down_proj.weight"), &lw->down_proj, H, I, false});
        }
    }
    if (m->mtp_on) r.push_back({lname(n, "eh_proj.weight"), &m->eh_proj, H, 2 * H, false});
    if (m->dsa_on)
        for (int l = 0; l < n; l++) {
            if (!m->index_full[l]) continue;
            int64_t nh = m->index_n_heads, hd = m->index_head_dim;
            r.push_back({lname(l, "self_attn.indexer.wq_b.weight"), &m->idx_wq_b[l], nh * hd, qr, false});
            r.push_back({lname(l, "self_attn.indexer.wk.weight"), &m->idx_wk[l], hd, H, false});
            r.push_back({lname(l, "self_attn.indexer.weights_proj.weight"), &m->idx_weights_proj[l], nh, H, false});
        }
    return r;
}

struct vec {
    std::string name;
    const float* p;
    int64_t count;
};

std::vector<vec> float_vectors(const model* m) {
    int64_t H = m->hidden_size, E = m->n_routed_experts;
    std::vector<vec> r = {{"model.norm.weight", m->final_norm, H}};
    int n = m->num_hidden_layers;
    for (int l = 0; l <= n; l++) {
        if (l == n && !m->mtp_on) break;
        const layer_weights* lw = l < n ? &m->layers[l] : &m->mtp_layer;
        r.push_back({lname(l, "input_layernorm.weight"), lw->input_layernorm, H});
        r.push_back({lname(l, "post_attention_layernorm.weight"), lw->post_attention_layernorm, H});
        r.push_back({lname(l, "self_attn.q_a_layernorm.weight"), lw->q_a_layernorm, m->q_lora_rank});
        r.push_back({lname(l, "self_attn.kv_a_layernorm.weight"), lw->kv_a_layernorm, m->kv_lora_rank});
        if (lw->is_moe) {
            r.push_back({lname(l, "mlp.gate.weight"), lw->router, E * H});
            r.push_back({lname(l, "mlp.gate.e_score_correction_bias"), lw->e_score_correction_bias, E});
        }
    }
    if (m->mtp_on) {
        r.push_back({lname(n, "enorm.weight"), m->enorm, H});
        r.push_back({lname(n, "hnorm.weight"), m->hnorm, H});
        r.push_back({lname(n, "shared_head.norm.weight"), m->sh_norm, H});
    }
    if (m->dsa_on)
        for (int l = 0; l < n; l++) {
            if (!m->index_full[l]) continue;
            r.push_back({lname(l, "self_attn.indexer.k_norm.weight"), m->idx_k_norm_w[l], m->index_head_dim});
            r.push_back({lname(l, "self_attn.indexer.k_norm.bias"), m->idx_k_norm_b[l], m->index_head_dim});
        }
    return r;
}

// ---------------------------------------------------------------------------
// Shapes, storage kinds, tables and resident bytes

TEST(Model, LoadsPresetsWithShapesKindsAndResidentBytes) {
    struct tcase {
        const char* name;
        const char* gen;
        int dense_bits;
        int n_moe;  // MoE decoder layers expected
        bool mtp, dsa;
    };
    static const tcase cases[] = {
        {"default widths", "tiny", 8, 2, true, true},
        {"dense 4-bit", "tiny", 4, 2, true, true},
        {"dense 2-bit", "tiny", 2, 2, true, true},
        {"dense floats", "tiny", 16, 2, true, true},
        {"odd widths", "tiny --odd", 8, 2, true, true},
        {"all dense", "tiny --all-dense", 8, 0, true, true},
        {"all MoE", "tiny --set first_k_dense_replace=0", 8, 3, true, true},
        {"one dense layer", "tiny --set num_hidden_layers=1 --all-dense --no-mtp --no-indexer", 8, 0, false, false},
        {"f32 checkpoint", "tiny --dtype f32", 4, 2, true, true},
        {"no shared expert", "tiny --set n_shared_experts=0", 8, 2, true, true},
    };
    env_scope env({{"MTP", nullptr}, {"DSA", nullptr}, {"NOPACK", nullptr}});
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = gen_model(c.gen);
        ASSERT_FALSE(dir.empty());
        model* m = load(dir, c.dense_bits);
        int n = m->num_hidden_layers;
        EXPECT_EQ(m->dense_bits, c.dense_bits);
        EXPECT_EQ(m->expert_bits, 8);
        EXPECT_EQ(m->mtp_on, c.mtp ? 1 : 0);
        EXPECT_EQ(m->dsa_on, c.dsa ? 1 : 0);

        int ends_kind = kind_of(c.dense_bits <= 7 ? c.dense_bits : 16);
        int proj_kind = kind_of(c.dense_bits);
        int64_t want_bytes = 0;
        for (const mat& x : resident_matrices(m)) {
            SCOPED_TRACE(x.name);
            int kind = x.ends ? ends_kind : proj_kind;
            EXPECT_EQ(x.t->type, kind);
            EXPECT_EQ(x.t->rows, x.rows);
            EXPECT_EQ(x.t->cols, x.cols);
            want_bytes += ref_qt_bytes(kind, x.rows, x.cols);
        }
        EXPECT_EQ(m->resident_bytes, want_bytes);
        for (const vec& v : float_vectors(m)) EXPECT_NE(v.p, nullptr) << v.name;

        int moe = 0;
        for (int l = 0; l < n; l++) {
            SCOPED_TRACE("layer " + std::to_string(l));
            const layer_weights& lw = m->layers[l];
            EXPECT_EQ(lw.is_moe, l >= m->first_k_dense_replace ? 1 : 0);
            moe += lw.is_moe;
            // Fields of the other kind stay zero; expert tables exist only for MoE layers.
            EXPECT_EQ(lw.is_moe ? lw.gate_proj.rows : lw.shared_gate_proj.rows, 0);
            EXPECT_EQ(lw.is_moe ? (void*)lw.down_proj.w : (void*)lw.router, nullptr);
            EXPECT_EQ(m->cache_slots[l] != nullptr, lw.is_moe != 0);
            EXPECT_EQ(m->prev_experts[l] != nullptr, lw.is_moe != 0);
            EXPECT_EQ(m->sel_count[l] != nullptr, lw.is_moe != 0);
            EXPECT_EQ(m->heat[l] != nullptr, lw.is_moe != 0);
            EXPECT_EQ(m->last_use[l] != nullptr, lw.is_moe != 0);
            if (lw.is_moe) {
                for (int e = 0; e < m->n_routed_experts; e++) EXPECT_EQ(m->sel_count[l][e], 0u);
            }
        }
        EXPECT_EQ(moe, c.n_moe);
        // The MTP layer gets its own tables, also when every decoder layer is dense.
        EXPECT_EQ(m->cache_slots[n] != nullptr, c.mtp);
        EXPECT_EQ(m->sel_count[n] != nullptr, c.mtp);
        EXPECT_EQ(m->mtp_layer.is_moe, c.mtp ? 1 : 0);
        EXPECT_EQ(m->cache_cap, 64);
        for (int l = 0; l <= n; l++) {
            EXPECT_EQ(m->cache_n[l], 0);
            EXPECT_EQ(m->pin_n[l], 0);
            EXPECT_EQ(m->pin_slots[l], nullptr);
            EXPECT_EQ(m->prev_experts_n[l], 0);
        }
        ASSERT_NE(m->kv_cur, nullptr);
        EXPECT_EQ(m->kv_start, m->kv_cur->start);
        EXPECT_EQ(m->kv_cur->lat, nullptr);
        EXPECT_EQ(m->kv_cur->cap, 0);
        for (int l = 0; l < n; l++) EXPECT_EQ(m->kv_start[l], 0);
        EXPECT_EQ(m->kv_start[n], c.mtp ? -1 : 0);
        EXPECT_NE(m->mtp_h, nullptr);
        EXPECT_NE(m->hid_rows, nullptr);
    }
}

// Every tensor lands in its own field: at float width the values are the
// checkpoint's, read here by a reader of the test's own.
TEST(Model, EveryTensorLandsInItsField) {
    env_scope env({{"MTP", nullptr}, {"DSA", nullptr}});
    std::string dir = gen_model("tiny --dtype f32");
    ASSERT_FALSE(dir.empty());
    auto file = st_mini_load(dir);
    ASSERT_FALSE(file.empty());
    model* m = load(dir, 16);
    auto same = [&](const std::string& name, const float* p, int64_t count) {
        SCOPED_TRACE(name);
        auto it = file.find(name);
        ASSERT_NE(it, file.end());
        std::vector<double> want = mini_f64(it->second);
        ASSERT_EQ((int64_t)want.size(), count);
        ASSERT_NE(p, nullptr);
        int64_t bad = 0;
        for (int64_t i = 0; i < count; i++) bad += (double)p[i] != want[(size_t)i];
        EXPECT_EQ(bad, 0);
    };
    for (const mat& x : resident_matrices(m)) same(x.name, x.t->w, x.rows * x.cols);
    for (const vec& v : float_vectors(m)) same(v.name, v.p, v.count);
}

// ---------------------------------------------------------------------------
// Detection of the MTP layer and the indexer

TEST(Model, DetectsMtpAndIndexer) {
    struct tcase {
        const char* name;
        std::string gen;
        const char* mtp_env;  // null: unset
        const char* dsa_env;
        bool mtp, dsa;
    };
    const std::vector<tcase> cases = {
        {"both present", "tiny", nullptr, nullptr, true, true},
        {"MTP=1", "tiny", "1", "1", true, true},
        {"no MTP layer", "tiny --no-mtp", nullptr, nullptr, false, true},
        {"no indexer", "tiny --no-indexer", nullptr, nullptr, true, false},
        {"MTP=0", "tiny", "0", nullptr, false, true},
        {"MTP empty", "tiny", "", nullptr, false, true},
        {"MTP not a number", "tiny", "off", nullptr, false, true},
        {"DSA=0", "tiny", nullptr, "0", true, false},
        {"DSA empty", "tiny", nullptr, "", true, false},
        {"DSA=2", "tiny", nullptr, "2", true, true},
        {"no expert 255", "tiny --break missing=model.layers.3.mlp.experts.255.down_proj.weight", nullptr, nullptr,
         false, true},
        {"one indexer layer without wq_b", "tiny --break missing=model.layers.1.self_attn.indexer.wq_b.weight", nullptr,
         nullptr, true, false},
        {"index_head_dim 257", "tiny --set index_head_dim=257", nullptr, nullptr, true, false},
        {"index_head_dim 256", "tiny --set index_head_dim=256", nullptr, nullptr, true, true},
        {"index_head_dim below rope", "tiny --set index_head_dim=3", nullptr, nullptr, true, false},
        {"index_head_dim equal to rope", "tiny --set index_head_dim=4", nullptr, nullptr, true, true},
        {"rope wider than any index head", "tiny --set qk_rope_head_dim=258", nullptr, nullptr, true, false},
        {"index_topk 0", "tiny --set index_topk=0", nullptr, nullptr, true, false},
        {"index_n_heads 0", "tiny --set index_n_heads=0", nullptr, nullptr, true, false},
    };
    const char* detect[] = {"eh_proj.weight",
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
                            "mlp.experts.255.down_proj.weight"};
    std::vector<tcase> all = cases;
    for (const char* seg : detect)
        all.push_back({seg, "tiny --break missing=" + lname(3, seg), nullptr, nullptr, false, true});
    for (const tcase& c : all) {
        SCOPED_TRACE(std::string(c.name) + " [" + c.gen + "]");
        std::string dir = gen_model(c.gen);
        ASSERT_FALSE(dir.empty());
        env_scope env({{"MTP", c.mtp_env}, {"DSA", c.dsa_env}});
        testing::internal::CaptureStderr();
        model* m = load(dir);
        std::string err = testing::internal::GetCapturedStderr();
        int n = m->num_hidden_layers;
        EXPECT_EQ(m->mtp_on, c.mtp ? 1 : 0);
        EXPECT_EQ(m->dsa_on, c.dsa ? 1 : 0);
        if (!c.mtp) {
            // Not read at all: the layer, its projection and its tables stay empty.
            EXPECT_EQ(m->mtp_layer.input_layernorm, nullptr);
            EXPECT_EQ(m->mtp_layer.q_a_proj.rows, 0);
            EXPECT_EQ(m->mtp_layer.is_moe, 0);
            EXPECT_EQ(m->eh_proj.rows, 0);
            EXPECT_EQ(m->enorm, nullptr);
            EXPECT_EQ(m->cache_slots[n], nullptr);
            EXPECT_EQ(m->kv_start[n], 0);
        } else {
            EXPECT_EQ(m->kv_start[n], -1);
        }
        std::string line = "[DSA] indexer active: top-" + std::to_string(m->index_topk) + " sparse attention beyond " +
                           std::to_string(m->index_topk) + " context tokens\n";
        EXPECT_EQ(err.find(line) != std::string::npos, c.dsa) << err;
        EXPECT_EQ(err.find("[DSA]") != std::string::npos, c.dsa) << err;
        if (c.dsa) {
            for (int l = 0; l < n; l++) EXPECT_EQ(m->idx_wq_b[l].rows != 0, m->index_full[l] != 0);
        } else {
            EXPECT_EQ(m->idx_wq_b, nullptr);
            EXPECT_EQ(m->idx_k_norm_w, nullptr);
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals: one line, exit status 1, nothing read out of bounds

struct refusal {
    const char* name;
    const char* gen;
    int32_t slots;
    const char* message;  // expected on standard error, as text
};

#define MISSING_F(t) "tiny --break missing=" t, 64, "missing " t "\n"
#define MISSING_M(t) "tiny --break missing=" t, 64, "missing tensor: " t "\n"
#define LONGER(t, got, want) "tiny --break shape=" t, 64, "model_init: " t " has " #got " elements, expected " #want "\n"
const refusal REFUSALS[] = {
    {"final_norm", MISSING_F("model.norm.weight")},
    {"embedding", MISSING_M("model.embed_tokens.weight")},
    {"output_projection", MISSING_M("lm_head.weight")},
    {"attention_norm", MISSING_F("model.layers.2.self_attn.kv_a_layernorm.weight")},
    {"attention_projection", MISSING_M("model.layers.0.self_attn.o_proj.weight")},
    {"dense_mlp", MISSING_M("model.layers.0.mlp.down_proj.weight")},
    {"router_bias", MISSING_F("model.layers.1.mlp.gate.e_score_correction_bias")},
    {"shared_expert", MISSING_M("model.layers.2.mlp.shared_experts.up_proj.weight")},
    // Not among the names that detect the MTP layer, so only loading finds them missing.
    {"mtp_up_projection", MISSING_M("model.layers.3.mlp.shared_experts.up_proj.weight")},
    {"mtp_query_norm", MISSING_F("model.layers.3.self_attn.q_a_layernorm.weight")},
    {"mtp_router_bias", MISSING_F("model.layers.3.mlp.gate.e_score_correction_bias")},
    {"indexer_key", MISSING_M("model.layers.2.self_attn.indexer.wk.weight")},
    {"indexer_bias", MISSING_F("model.layers.0.self_attn.indexer.k_norm.bias")},
    // Matrices are checked by the weight reader, which names the tensor.
    {"matrix_one_column_wider", "tiny --break shape", 64, "model.layers.0.self_attn.q_a_proj.weight"},
    {"mtp_projection_wider", "tiny --break shape=model.layers.3.eh_proj.weight", 64, "model.layers.3.eh_proj.weight"},
    {"final_norm_longer", LONGER("model.norm.weight", 41, 40)},
    {"input_norm_longer", LONGER("model.layers.1.input_layernorm.weight", 41, 40)},
    {"query_norm_longer", LONGER("model.layers.0.self_attn.q_a_layernorm.weight", 25, 24)},
    {"router_wider", LONGER("model.layers.1.mlp.gate.weight", 328, 320)},
    {"bias_longer", LONGER("model.layers.2.mlp.gate.e_score_correction_bias", 9, 8)},
    {"indexer_norm_longer", LONGER("model.layers.1.self_attn.indexer.k_norm.weight", 9, 8)},
    {"mtp_norm_longer", LONGER("model.layers.3.hnorm.weight", 41, 40)},
    {"no_latent_query", "tiny --set q_lora_rank=0", 64,
     "model_init: q_lora_rank=0 is not supported: attention needs a latent query (q_lora_rank >= 1)\n"},
    {"negative_cache_size", "tiny", -1, "model_init: cache slots per layer=-1 must not be negative\n"},
};
#undef MISSING_F
#undef MISSING_M
#undef LONGER

// One test per case: a threadsafe death test re-runs its test body up to the
// statement, so a loop over every case would regenerate every earlier model.
class ModelDeathTest : public testing::TestWithParam<refusal> {};

TEST_P(ModelDeathTest, RefusesWithOneLineAndStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const refusal& c = GetParam();
    std::string dir = gen_model(c.gen);
    ASSERT_FALSE(dir.empty());
    env_scope env({{"MTP", nullptr}, {"DSA", nullptr}});
    EXPECT_EXIT(load(dir, 8, c.slots), testing::ExitedWithCode(1), esc(c.message));
}

INSTANTIATE_TEST_SUITE_P(Refusals, ModelDeathTest, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<refusal>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// KV cache on a record built by hand: n = 3 layers, layers 0 and 2 index layers.

struct kv_model {
    model* m;
    kv_model(int dsa) {
        m = (model*)calloc(1, sizeof(model));
        m->num_hidden_layers = 3;
        m->kv_lora_rank = 5;
        m->qk_rope_head_dim = 3;
        m->index_head_dim = 4;
        m->dsa_on = dsa;
        m->index_full[0] = 1;
        m->index_full[2] = 1;
        kv_cache* kv = (kv_cache*)calloc(1, sizeof(kv_cache));
        kv->start = (int32_t*)calloc(4, sizeof(int32_t));
        kv_bind(m, kv);
    }
};

void expect_bound(const model* m, const kv_cache* kv) {
    EXPECT_EQ(m->kv_cur, kv);
    EXPECT_EQ(m->kv_lat, kv->lat);
    EXPECT_EQ(m->kv_pe, kv->pe);
    EXPECT_EQ(m->kv_ik, kv->ik);
    EXPECT_EQ(m->kv_cap, kv->cap);
    EXPECT_EQ(m->kv_start, kv->start);
}

// Every buffer of the record holds exactly cap rows, all zero; writes them
// with a mark so that a reused allocation would show.
void check_and_mark(const model* m, int32_t cap, bool dsa) {
    const kv_cache* kv = m->kv_cur;
    ASSERT_NE(kv->lat, nullptr);
    ASSERT_NE(kv->pe, nullptr);
    EXPECT_EQ(kv->cap, cap);
    for (int l = 0; l <= 3; l++) {
        ASSERT_NE(kv->lat[l], nullptr) << l;
        ASSERT_NE(kv->pe[l], nullptr) << l;
        for (int i = 0; i < cap * 5; i++) {
            EXPECT_EQ(kv->lat[l][i], 0.0f);
            kv->lat[l][i] = 7;
        }
        for (int i = 0; i < cap * 3; i++) {
            EXPECT_EQ(kv->pe[l][i], 0.0f);
            kv->pe[l][i] = 7;
        }
    }
    if (!dsa) {
        EXPECT_EQ(kv->ik, nullptr);
        return;
    }
    ASSERT_NE(kv->ik, nullptr);
    EXPECT_EQ(kv->ik[1], nullptr);
    for (int l : {0, 2}) {
        ASSERT_NE(kv->ik[l], nullptr);
        for (int i = 0; i < cap * 4; i++) {
            EXPECT_EQ(kv->ik[l][i], 0.0f);
            kv->ik[l][i] = 7;
        }
    }
}

TEST(Kv, AllocatesZeroedBuffersForEveryLayerAndTheMtpLayer) {
    struct tcase {
        const char* name;
        int dsa;
        int32_t cap;
    };
    static const tcase cases[] = {{"capacity 0", 0, 0}, {"capacity 1", 0, 1}, {"indexer on", 1, 17},
                                  {"indexer, capacity 0", 1, 0}, {"larger", 0, 300}};
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        kv_model k(c.dsa);
        kv_cache* kv = k.m->kv_cur;
        kv->start[3] = -1;
        // Twice at the same size: the second set must be zero again, not the freed rows.
        for (int round = 0; round < 2; round++) {
            kv_alloc(k.m, c.cap);
            check_and_mark(k.m, c.cap, c.dsa);
            expect_bound(k.m, kv);
        }
        EXPECT_EQ(kv->start[3], -1);
    }
}

TEST(Kv, SecondAllocationKeepsStartAndDropsIndexKeysWhenTheIndexerIsOff) {
    kv_model k(1);
    kv_cache* kv = k.m->kv_cur;
    strcpy(kv->path, "/tmp/x.tesk_kv");
    kv->n_disk = 9;
    kv_alloc(k.m, 8);
    ASSERT_NE(kv->ik, nullptr);
    int32_t want_start[4] = {2, 0, 5, -1};
    memcpy(kv->start, want_start, sizeof want_start);
    k.m->dsa_on = 0;
    kv_alloc(k.m, 12);
    check_and_mark(k.m, 12, false);
    EXPECT_EQ(kv->ik, nullptr);
    EXPECT_EQ(k.m->kv_ik, nullptr);
    expect_bound(k.m, kv);
    for (int l = 0; l < 4; l++) EXPECT_EQ(kv->start[l], want_start[l]);
    EXPECT_EQ(kv->n_disk, 9);
    EXPECT_STREQ(kv->path, "/tmp/x.tesk_kv");
}

TEST(Kv, BindingSwitchesRecordsAndClears) {
    kv_model k(1);
    kv_cache* a = k.m->kv_cur;
    kv_alloc(k.m, 4);
    kv_cache* b = (kv_cache*)calloc(1, sizeof(kv_cache));
    b->start = (int32_t*)calloc(4, sizeof(int32_t));
    kv_bind(k.m, b);
    expect_bound(k.m, b);
    kv_alloc(k.m, 6);  // allocates into the bound record only
    EXPECT_EQ(a->cap, 4);
    EXPECT_EQ(b->cap, 6);
    expect_bound(k.m, b);
    kv_bind(k.m, a);
    expect_bound(k.m, a);
    kv_bind(k.m, nullptr);
    EXPECT_EQ(k.m->kv_cur, nullptr);
    EXPECT_EQ(k.m->kv_lat, nullptr);
    EXPECT_EQ(k.m->kv_pe, nullptr);
    EXPECT_EQ(k.m->kv_ik, nullptr);
    EXPECT_EQ(k.m->kv_start, nullptr);
    EXPECT_EQ(k.m->kv_cap, 0);
}

TEST(Kv, BytesOfOneRecord) {
    struct tcase {
        const char* name;
        int dsa;
        int64_t cap, want;
    };
    // (n + 1) x cap x (kv_lora_rank + rope) x 4, plus index layers x cap x index_head_dim x 4.
    static const tcase cases[] = {
        {"off", 0, 10, 4 * 10 * 8 * 4},
        {"indexer", 1, 10, 4 * 10 * 8 * 4 + 2 * 10 * 4 * 4},
        {"zero", 1, 0, 0},
        {"beyond 32 bits", 1, int64_t(1) << 31, (int64_t(4 * 8 * 4) + 2 * 4 * 4) << 31},
    };
    for (const tcase& c : cases) {
        kv_model k(c.dsa);
        EXPECT_EQ(kv_bytes(k.m, c.cap), c.want) << c.name;
    }
}

TEST(KvDeathTest, NegativeCapacityIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kv_model k(0);
    EXPECT_EXIT(kv_alloc(k.m, -1), testing::ExitedWithCode(1), "falloc: n=-5 is out of range\n");
}

// The record model_init creates is the one kv_alloc fills, MTP entry included.
TEST(Kv, AllocatesIntoTheRecordOfALoadedModel) {
    env_scope env({{"MTP", nullptr}, {"DSA", nullptr}});
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    model* m = load(dir);
    kv_cache* kv = m->kv_cur;
    kv_alloc(m, 5);
    expect_bound(m, kv);
    int n = m->num_hidden_layers;
    EXPECT_EQ(kv->start[n], -1);
    EXPECT_EQ(kv_bytes(m, 5), (int64_t)(n + 1) * 5 * (24 + 4) * 4 + (int64_t)n * 5 * 8 * 4);
    for (int l = 0; l < n; l++) EXPECT_NE(kv->ik[l], nullptr);
}

}  // namespace
