// The checkpoint generator, read back with the independent minimal reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/json.h"
#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/st_mini.h"

namespace {

using tensors = std::map<std::string, mini_tensor>;

// Keeps a parsed JSON tree together with the text it was parsed from, so the text lives as long as
// the document object the tests pass around.
struct json_doc {
    jval* root = nullptr;
    std::string text;
};

// Parses a single value from the start of the file. The cursor is local and is dropped afterwards,
// so text following that value goes unnoticed here.
json_doc load_json(const std::string& path) {
    json_doc d;
    d.text = read_file(path);
    const char* cur = d.text.c_str();
    d.root = j_parse_val(&cur);
    return d;
}

// Returns -1 both for an absent key and for a value that is not a number, which keeps those cases
// apart from a real 0 such as the hidden_size override. A fraction is cut off by the cast.
int cfg_int(const json_doc& c, const char* key) {
    const jval* v = j_get(c.root, key);
    return v && v->kind == J_NUM ? (int)v->num : -1;
}

// The tensors a model with this config.json carries, with their shapes.
std::map<std::string, std::vector<int64_t>> expected_tensors(const json_doc& c, bool mtp, bool indexer) {
    int64_t h = cfg_int(c, "hidden_size"), n = cfg_int(c, "num_hidden_layers"), nh = cfg_int(c, "num_attention_heads");
    int64_t ql = cfg_int(c, "q_lora_rank"), kl = cfg_int(c, "kv_lora_rank"), nope = cfg_int(c, "qk_nope_head_dim");
    int64_t rope = cfg_int(c, "qk_rope_head_dim"), vd = cfg_int(c, "v_head_dim"), inter = cfg_int(c, "intermediate_size");
    int64_t ne = cfg_int(c, "n_routed_experts"), mi = cfg_int(c, "moe_intermediate_size");
    // Shared experts form one MLP whose width is the sum of theirs, so the tiny preset with width
    // 24 and one shared expert gives 24, and two would give 48.
    int64_t sm = mi * cfg_int(c, "n_shared_experts"), dense = cfg_int(c, "first_k_dense_replace");
    int64_t ih = cfg_int(c, "index_n_heads"), id = cfg_int(c, "index_head_dim"), v = cfg_int(c, "vocab_size");
    std::map<std::string, std::vector<int64_t>> e;
    e["model.embed_tokens.weight"] = {v, h};
    e["lm_head.weight"] = {v, h};
    e["model.norm.weight"] = {h};
    // With mtp set, the loop runs one index past the main layers. For 3 main layers the extra one
    // is model.layers.3, and l == n identifies it below.
    for (int64_t l = 0; l < n + (mtp ? 1 : 0); l++) {
        std::string p = "model.layers." + std::to_string(l) + ".";
        e[p + "input_layernorm.weight"] = {h};
        e[p + "post_attention_layernorm.weight"] = {h};
        e[p + "self_attn.q_a_proj.weight"] = {ql, h};
        e[p + "self_attn.q_a_layernorm.weight"] = {ql};
        // Shapes are {rows, columns}, that is {output, input}. In the tiny preset this is {2 * (8
        // + 4), 24} = {24, 24}, as each head's query has a plain part and a rotary part.
        e[p + "self_attn.q_b_proj.weight"] = {nh * (nope + rope), ql};
        // The rotary part of the key leaves this projection directly and is not compressed, so it
        // adds to the rank: 24 + 4 = 28 rows. The layernorm and kv_b_proj that follow see just the
        // 24 compressed values.
        e[p + "self_attn.kv_a_proj_with_mqa.weight"] = {kl + rope, h};
        e[p + "self_attn.kv_a_layernorm.weight"] = {kl};
        e[p + "self_attn.kv_b_proj.weight"] = {nh * (nope + vd), kl};
        e[p + "self_attn.o_proj.weight"] = {h, nh * vd};
        // The MTP layer has no indexer tensors, even when the main layers carry them.
        if (indexer && l < n) {
            e[p + "self_attn.indexer.wq_b.weight"] = {ih * id, ql};
            e[p + "self_attn.indexer.wk.weight"] = {id, h};
            e[p + "self_attn.indexer.k_norm.weight"] = {id};
            e[p + "self_attn.indexer.k_norm.bias"] = {id};
            e[p + "self_attn.indexer.weights_proj.weight"] = {ih, h};
        }
        // A dense layer ends here, skipping both the expert tensors and the MTP block. With
        // --all-dense the limit is 3 and the main layers are 0 to 2, so the MTP layer at index 3
        // still gets its experts and projections.
        if (l < dense) {
            e[p + "mlp.gate_proj.weight"] = {inter, h};
            e[p + "mlp.up_proj.weight"] = {inter, h};
            e[p + "mlp.down_proj.weight"] = {h, inter};
            continue;
        }
        e[p + "mlp.gate.weight"] = {ne, h};
        e[p + "mlp.gate.e_score_correction_bias"] = {ne};
        e[p + "mlp.shared_experts.gate_proj.weight"] = {sm, h};
        e[p + "mlp.shared_experts.up_proj.weight"] = {sm, h};
        e[p + "mlp.shared_experts.down_proj.weight"] = {h, sm};
        for (int64_t x = 0; x < ne; x++) {
            std::string q = p + "mlp.experts." + std::to_string(x) + ".";
            e[q + "gate_proj.weight"] = {mi, h};
            e[q + "up_proj.weight"] = {mi, h};
            e[q + "down_proj.weight"] = {h, mi};
        }
        // Tensors found on the MTP layer alone. eh_proj takes the embedding and the hidden state
        // side by side, hence 2 * h columns.
        if (l == n) {
            e[p + "eh_proj.weight"] = {h, 2 * h};
            e[p + "enorm.weight"] = {h};
            e[p + "hnorm.weight"] = {h};
            e[p + "shared_head.norm.weight"] = {h};
            // An index outside the loop above, which names experts 0 to 7 when there are 8. This
            // adds one down projection without gate or up partners, so code that walks experts
            // must not assume that all three tensors exist.
            e[p + "mlp.experts.255.down_proj.weight"] = {h, mi};
        }
    }
    return e;
}

// A load error is recorded as a test failure but does not stop the caller, which goes on with
// whatever the reader returned. Tests that expect an error call st_mini_load themselves.
tensors load(const std::string& dir) {
    std::string err;
    tensors t = st_mini_load(dir, &err);
    EXPECT_EQ(err, "") << dir;
    return t;
}

// Divides x by its root mean square, with eps added under the root so that an all-zero x does not
// divide by zero, then multiplies by w element by element. For {3, 4} the mean square is 12.5, so
// unit weights give about {0.849, 1.131}. w needs at least as many entries as x.
std::vector<double> rms_normed(const std::vector<double>& x, const std::vector<double>& w, double eps) {
    double s = 0;
    for (double v : x) s += v * v;
    double g = 1.0 / std::sqrt(s / (double)x.size() + eps);
    std::vector<double> o(x.size());
    for (size_t i = 0; i < x.size(); i++) o[i] = g * x[i] * w[i];
    return o;
}

// Argmax of rows . x, and the gap to the runner-up.
int argmax_rows(const std::vector<double>& m, int64_t rows, const std::vector<double>& x, double* gap) {
    // The column count comes from x, so m must hold rows * x.size() values in row-major order.
    int64_t cols = (int64_t)x.size();
    int best = -1;
    double bv = -1e300, second = -1e300;
    for (int64_t r = 0; r < rows; r++) {
        double d = 0;
        for (int64_t c = 0; c < cols; c++) d += m[(size_t)(r * cols + c)] * x[(size_t)c];
        // The strict comparison lets the first of several equal rows win. The later equal row then
        // lands in second, so a tie yields a gap of 0.
        if (d > bv) {
            second = bv;
            bv = d;
            best = (int)r;
        } else if (d > second) {
            second = d;
        }
    }
    *gap = bv - second;
    return best;
}

// Per-row quantization as a load at these bits does it.
void quantize_ref(const std::vector<double>& w, int64_t rows, int64_t cols, int bits, std::vector<uint8_t>* packed,
                  std::vector<float>* scales) {
    // The largest code is 127, 7 or 1 for 8, 4 or 2 bits. Dividing the row's largest magnitude by
    // it makes that element land on plus or minus this code.
    int qmax = (1 << (bits - 1)) - 1, lo = bits == 8 ? -128 : bits == 4 ? -8 : -2;
    // Each row starts on a fresh byte, so the division rounds up: 41 columns take 21 bytes at 4
    // bits, and 23 columns take 6 bytes at 2 bits.
    int64_t stride = bits == 8 ? cols : bits == 4 ? (cols + 1) / 2 : (cols + 3) / 4;
    packed->assign((size_t)(rows * stride), 0);
    scales->assign((size_t)rows, 0);
    for (int64_t r = 0; r < rows; r++) {
        float amax = 0;
        for (int64_t c = 0; c < cols; c++) amax = std::max(amax, std::fabs((float)w[(size_t)(r * cols + c)]));
        // The floor keeps the divisor above zero for an all-zero row, whose elements then all
        // quantize to 0.
        float s = std::max(amax / (float)qmax, 1e-8f);
        (*scales)[(size_t)r] = s;
        uint8_t* row = packed->data() + r * stride;
        // Nibble 8 stands for the value 0, so this fills the row with zeros. With an odd column
        // count the last high nibble is never written below and keeps this padding.
        if (bits == 4) memset(row, 0x88, (size_t)stride);
        for (int64_t c = 0; c < cols; c++) {
            // lrintf rounds by the current rounding mode, by default halves to the even neighbour.
            // A different rounding rule could change codes, and the tests compare the bytes
            // exactly.
            long q = std::min<long>(qmax, std::max<long>(lo, lrintf((float)w[(size_t)(r * cols + c)] / s)));
            if (bits == 8) row[c] = (uint8_t)(int8_t)q;
            // Even columns replace the low nibble and odd columns the high one, leaving the other
            // half alone. Values 3 and -2 in columns 0 and 1 become nibbles 11 and 6, so the byte
            // is 0x6B.
            if (bits == 4) row[c / 2] = (uint8_t)((c & 1) ? (row[c / 2] & 0x0f) | ((q + 8) << 4) : (row[c / 2] & 0xf0) | (q + 8));
            // The OR depends on the buffer having been zeroed by assign. Values 1, -1, 0, 0 become
            // fields 3, 1, 2, 2 from the lowest bits up, so the byte is 0xA7. Unused fields at the
            // end of a row stay 0, unlike the 4-bit padding.
            if (bits == 2) row[c / 4] |= (uint8_t)((q + 2) << (2 * (c % 4)));
        }
    }
}

// The leading dot and the full segment keep ".mlp.shared_experts." from matching, so shared
// experts fall under the dense options in the prequantization test.
bool is_expert(const std::string& n) { return n.find(".mlp.experts.") != std::string::npos; }

// The name must contain the marker, so callers check is_expert first. The 13 is the length of
// ".mlp.experts.", which puts the second search at the expert number and makes it stop at the dot
// after it.
std::string expert_base(const std::string& n) {  // "model.layers.L.mlp.experts.E."
    size_t p = n.find(".mlp.experts.");
    size_t q = n.find('.', p + 13);
    return n.substr(0, q + 1);
}

}  // namespace

// Expected names and shapes are derived from the config.json just written, so overrides such as 4
// experts and 4 layers need no table of their own. What the test checks is that config and tensors
// agree.
TEST(Gen, TensorsMatchConfig) {
    struct {
        const char* args;
        bool mtp, indexer;
    } cases[] = {
        {"tiny", true, true},         {"tiny --no-mtp", false, true}, {"tiny --all-dense", true, true},
        {"tiny --no-indexer", true, false}, {"tiny --odd", true, true},   {"counting", true, true},
        {"tiny --set n_routed_experts=4 --set num_hidden_layers=4", true, true},
    };
    for (auto& cs : cases) {
        std::string dir = gen_model(cs.args);
        json_doc c = load_json(dir + "/config.json");
        tensors ts = load(dir);
        auto want = expected_tensors(c, cs.mtp, cs.indexer);
        // Equal sizes together with every wanted name being found rule out extra tensors as well
        // as missing ones.
        EXPECT_EQ(ts.size(), want.size()) << cs.args;
        for (auto& w : want) {
            auto it = ts.find(w.first);
            if (it == ts.end()) {
                ADD_FAILURE() << cs.args << ": missing " << w.first;
                continue;
            }
            EXPECT_EQ(it->second.shape, w.second) << cs.args << ": " << w.first;
            EXPECT_EQ(it->second.dtype, "BF16") << cs.args << ": " << w.first;
            int64_t n = 1;
            for (int64_t d : w.second) n *= d;
            // Two bytes per BF16 element. This ties the stored data to the shape, which the shape
            // check alone would not do.
            EXPECT_EQ((int64_t)it->second.raw.size(), 2 * n) << cs.args << ": " << w.first;
        }
    }
}

// Pins the preset numbers as literals. TensorsMatchConfig cannot catch a wrong preset, because it
// takes its expectations from the same config.
TEST(Gen, ConfigOfPresets) {
    struct {
        const char* args;
        int hidden, layers, dense, inter, moe, experts, q_lora, kv_lora;
    } cases[] = {
        {"tiny", 40, 3, 1, 56, 24, 8, 24, 24},
        {"tiny --odd", 41, 3, 1, 57, 23, 8, 25, 23},
        {"tiny --all-dense", 40, 3, 3, 56, 24, 8, 24, 24},
        {"counting", 64, 3, 1, 56, 24, 8, 24, 24},
    };
    for (auto& cs : cases) {
        std::string dir = gen_model(cs.args);
        json_doc c = load_json(dir + "/config.json");
        json_doc tk = load_json(dir + "/tokenizer.json");
        EXPECT_EQ(cfg_int(c, "hidden_size"), cs.hidden) << cs.args;
        EXPECT_EQ(cfg_int(c, "num_hidden_layers"), cs.layers) << cs.args;
        EXPECT_EQ(cfg_int(c, "first_k_dense_replace"), cs.dense) << cs.args;
        EXPECT_EQ(cfg_int(c, "intermediate_size"), cs.inter) << cs.args;
        EXPECT_EQ(cfg_int(c, "moe_intermediate_size"), cs.moe) << cs.args;
        EXPECT_EQ(cfg_int(c, "n_routed_experts"), cs.experts) << cs.args;
        EXPECT_EQ(cfg_int(c, "q_lora_rank"), cs.q_lora) << cs.args;
        EXPECT_EQ(cfg_int(c, "kv_lora_rank"), cs.kv_lora) << cs.args;
        const char* fixed[][2] = {{"num_attention_heads", "2"}, {"qk_nope_head_dim", "8"}, {"qk_rope_head_dim", "4"},
                                  {"v_head_dim", "8"},          {"num_experts_per_tok", "2"}, {"n_shared_experts", "1"},
                                  {"n_group", "1"},             {"index_topk", "4"},        {"index_n_heads", "2"},
                                  {"index_head_dim", "8"}};
        for (auto& f : fixed) EXPECT_EQ(cfg_int(c, f[0]), atoi(f[1])) << cs.args << ": " << f[0];
        const jval* ntp = j_get(c.root, "norm_topk_prob");
        EXPECT_TRUE(ntp && ntp->kind == J_BOOL && ntp->boolean) << cs.args;
        const jval* eps = j_get(c.root, "rms_norm_eps");
        const jval* rsf = j_get(c.root, "routed_scaling_factor");
        const jval* theta = j_get(j_get(c.root, "rope_parameters"), "rope_theta");
        ASSERT_TRUE(eps && rsf && theta);
        // Compared as float, so the decimal text in the config has to be right only to float
        // precision.
        EXPECT_EQ((float)eps->num, 1e-6f);
        EXPECT_EQ(rsf->num, 2.5);
        EXPECT_EQ(theta->num, 10000.0);
        // vocab_size is the tokenizer's id count; eos is "<|endoftext|>".
        const jval* added = j_get(tk.root, "added_tokens");
        const jval* vocab = j_get(j_get(tk.root, "model"), "vocab");
        ASSERT_TRUE(added && vocab && added->kind == J_ARR && vocab->kind == J_OBJ);
        // Vocabulary ids run from 0 to vocab->n - 1 and the added tokens follow. The total is
        // therefore the id count, and the first added token, the end-of-text one, has id vocab->n.
        EXPECT_EQ(cfg_int(c, "vocab_size"), vocab->n + added->n) << cs.args;
        EXPECT_EQ(cfg_int(c, "eos_token_id"), vocab->n) << cs.args;
        EXPECT_STREQ(j_get(added->items[0], "content")->str, "<|endoftext|>");
    }
}

TEST(Gen, SetOverridesConfigAndShapes) {
    std::string dir = gen_model("tiny --set n_routed_experts=4 --set hidden_size=0 --set rope_theta=500 --set index_topk_freq=2");
    json_doc c = load_json(dir + "/config.json");
    EXPECT_EQ(cfg_int(c, "n_routed_experts"), 4);
    EXPECT_EQ(cfg_int(c, "hidden_size"), 0);  // refused by the engine: tensors keep the preset's width
    EXPECT_EQ(cfg_int(c, "index_topk_freq"), 2);
    // The override has to land in the nested object where the key already lives. A second copy at
    // the top level would leave two values that can disagree.
    EXPECT_EQ(j_get(j_get(c.root, "rope_parameters"), "rope_theta")->num, 500.0);
    EXPECT_EQ(j_get(c.root, "rope_theta"), nullptr);
    tensors ts = load(dir);
    // Four experts means ids 0 to 3, so 3 is the last one present and 4 must be gone.
    EXPECT_EQ(ts.count("model.layers.1.mlp.experts.3.up_proj.weight"), 1u);
    EXPECT_EQ(ts.count("model.layers.1.mlp.experts.4.up_proj.weight"), 0u);
    EXPECT_EQ(ts["model.norm.weight"].shape, std::vector<int64_t>{40});
}

TEST(Gen, Tokenizer) {
    json_doc tk = load_json(gen_model("tiny") + "/tokenizer.json");
    const jval* model = j_get(tk.root, "model");
    const jval* vocab = j_get(model, "vocab");
    const jval* merges = j_get(model, "merges");
    const jval* added = j_get(tk.root, "added_tokens");
    ASSERT_TRUE(vocab && merges && added && merges->kind == J_ARR && merges->n > 100);
    // Ids 0..255 are the byte alphabet in byte order.
    int next = 256;
    for (int b = 0; b < 256; b++) {
        // Bytes in these ranges stand for themselves; the other 68 take code points from 256
        // upwards in byte order. The space, byte 32, follows 32 such bytes and becomes 256 + 32 =
        // 288, which is U+0120.
        bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
        int cp = printable ? b : next++;
        // Two UTF-8 bytes are enough, as the highest code point here is 256 + 67 = 323. For U+0120
        // this gives 0xC4 0xA0, the prefix used for the whole words below.
        std::string ch = cp < 128 ? std::string(1, (char)cp)
                                  : std::string{(char)(0xC0 | (cp >> 6)), (char)(0x80 | (cp & 0x3F))};
        EXPECT_EQ(vocab->keys[b], ch) << b;
        EXPECT_EQ(vocab->items[b]->num, b);
    }
    // Every merge is two strings whose join is a token of the vocabulary.
    for (int i = 0; i < merges->n; i++) {
        const jval* m = merges->items[i];
        ASSERT_TRUE(m->kind == J_ARR && m->n == 2 && m->items[0]->kind == J_STR && m->items[1]->kind == J_STR) << i;
        std::string joined = std::string(m->items[0]->str) + m->items[1]->str;
        EXPECT_NE(j_get(vocab, joined.c_str()), nullptr) << joined;
    }
    // Position in the object equals the id for the whole vocabulary, which also justifies indexing
    // keys and items by byte above.
    for (int i = 0; i < vocab->n; i++) EXPECT_EQ(vocab->items[i]->num, i);
    // Whole words of ordinary text are single tokens; U+0120 is the space.
    for (const char* w : {"\xC4\xA0" "the", "\xC4\xA0" "river", "\xC4\xA0" "and", "The"})
        EXPECT_NE(j_get(vocab, w), nullptr) << w;
    const char* names[] = {"<|endoftext|>", "<|user|>", "<|assistant|>", "[gMASK]", "<sop>", "<think>", "</think>"};
    ASSERT_EQ(added->n, 7);
    for (int i = 0; i < 7; i++) {
        EXPECT_STREQ(j_get(added->items[i], "content")->str, names[i]);
        EXPECT_EQ(j_get(added->items[i], "id")->num, vocab->n + i);
    }
}

TEST(Gen, ValuesHaveSensibleScales) {
    std::string dir = gen_model("tiny");
    json_doc c = load_json(dir + "/config.json");
    for (auto& kv : load(dir)) {
        std::vector<double> v = mini_f64(kv.second);
        const std::string& n = kv.first;
        double s = 0, mean = 0;
        for (double x : v) {
            ASSERT_TRUE(std::isfinite(x)) << n;
            s += x * x;
            mean += x;
        }
        double rms = std::sqrt(s / (double)v.size());
        mean /= (double)v.size();
        // Norm weights lie around 1 and are checked one by one. Biases match neither branch, so
        // they are checked just for being finite.
        if (n.find("norm.weight") != std::string::npos || n.find("layernorm") != std::string::npos) {
            for (double x : v) EXPECT_NEAR(x, 1.0, 0.3) << n;
        } else if (kv.second.shape.size() == 2) {
            // A matrix with elements of RMS 1/sqrt(columns) maps a unit-RMS input to an output of
            // about unit RMS. For 40 columns that is 0.158, and lm_head has twice as much, 0.316.
            double want = n.find("lm_head") != std::string::npos ? 2.0 / std::sqrt((double)kv.second.shape[1])
                          : n.find("embed") != std::string::npos ? 1.0
                                                                  : 1.0 / std::sqrt((double)kv.second.shape[1]);
            if (n.find("eh_proj") != std::string::npos || v.size() < 64) continue;
            EXPECT_NEAR(rms / want, 1.0, 0.15) << n;
            // The mean of n independent values with this RMS scatters by about want / sqrt(n), so
            // the bound allows four times that spread.
            EXPECT_LT(std::fabs(mean), 4 * want / std::sqrt((double)v.size())) << n;
        }
    }
}

// The most chosen quarter of each layer's experts takes a clearly larger
// share than a uniform router would give, and every expert is used.
TEST(Gen, RouterIsSkewed) {
    tensors ts = load(gen_model("tiny"));
    // Layer 0 of the tiny preset is dense and has no router. Layers 1 and 2 are main layers, and 3
    // is the MTP layer.
    for (int l = 1; l <= 3; l++) {
        std::string p = "model.layers." + std::to_string(l) + ".mlp.gate.";
        std::vector<double> r = mini_f64(ts[p + "weight"]), b = mini_f64(ts[p + "e_score_correction_bias"]);
        // These constants repeat the tiny preset: 8 experts, width 40 and 2 experts per token.
        // They must change with it, since the weights are indexed by them.
        const int E = 8, H = 40, K = 2, N = 2000;
        std::vector<int> count(E);
        uint64_t st = 12345;
        for (int it = 0; it < N; it++) {
            std::vector<double> x(H);
            for (double& v : x) {  // unit-RMS inputs
                st = st * 6364136223846793005ull + 1442695040888963407ull;
                // The top 53 bits divided by 2^53 give a uniform value in [0, 1). Centred, it has
                // variance 1/12, so the factor sqrt(12) brings it to unit RMS. The fixed seed and
                // wrapping unsigned arithmetic repeat the same inputs on each run.
                v = ((double)(st >> 11) / 9007199254740992.0 - 0.5) * std::sqrt(12.0);
            }
            std::vector<double> score(E);
            for (int e = 0; e < E; e++) {
                double z = 0;
                for (int i = 0; i < H; i++) z += r[(size_t)(e * H + i)] * x[(size_t)i];
                score[(size_t)e] = 1.0 / (1.0 + std::exp(-z)) + b[(size_t)e];
            }
            for (int k = 0; k < K; k++) {
                int best = (int)(std::max_element(score.begin(), score.end()) - score.begin());
                count[(size_t)best]++;
                // Removes the winner from the running so the next pass picks a different expert.
                score[(size_t)best] = -1e30;
            }
        }
        // Sorting through reverse iterators puts the largest counts first, so the two leading
        // entries are the top quarter of 8 experts and the last is the least used one.
        std::sort(count.rbegin(), count.rend());
        // There are 2000 * 2 = 4000 picks, so the limit is 1600, or 40 percent, where a uniform
        // router would give two experts about 1000.
        EXPECT_GT(count[0] + count[1], N * K * 2 / 5) << "layer " << l;  // uniform: a quarter
        EXPECT_GT(count[E - 1], 0) << "layer " << l;
    }
}

TEST(Gen, FloatTypesHoldTheSameValues) {
    tensors f32 = load(gen_model("tiny --dtype f32"));
    tensors bf = load(gen_model("tiny"));
    tensors f16 = load(gen_model("tiny --dtype f16"));
    for (auto& kv : f32) {
        ASSERT_EQ(kv.second.dtype, "F32");
        std::vector<double> a = mini_f64(kv.second), b = mini_f64(bf[kv.first]), h = mini_f64(f16[kv.first]);
        ASSERT_EQ(f16[kv.first].dtype, "F16");
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(a.size(), h.size());
        for (size_t i = 0; i < a.size(); i++) {
            // BF16 keeps 7 fraction bits, so rounding to nearest is off by at most 1/256 of the
            // value. F16 keeps 10, giving 1/2048, and its subnormals have a fixed spacing of about
            // 6e-8, which the added constant covers.
            ASSERT_NEAR(b[i], a[i], std::fabs(a[i]) / 256) << kv.first << "[" << i << "]";
            ASSERT_NEAR(h[i], a[i], std::fabs(a[i]) / 2048 + 6e-8) << kv.first << "[" << i << "]";
        }
    }
}

// Pre-quantized tensors hold exactly what quantizing the float checkpoint of
// the same seed at load gives, with F32 row scales in the companion.
TEST(Gen, PrequantizedMatchesQuantizeAtLoad) {
    tensors plain = load(gen_model("tiny"));
    struct {
        const char* args;
        int bits;
        bool experts, dense;
    } cases[] = {
        {"tiny --prequant 8", 8, true, false},
        {"tiny --prequant 4", 4, true, false},
        {"tiny --prequant 2", 2, true, false},
        {"tiny --prequant-dense 4", 4, false, true},
        {"tiny --prequant 4 --prequant-dense 2 --odd", 0, true, true},
    };
    tensors odd = load(gen_model("tiny --odd"));
    for (auto& cs : cases) {
        tensors pq = load(gen_model(cs.args));
        bool is_odd = strstr(cs.args, "--odd") != nullptr;
        const tensors& ref = is_odd ? odd : plain;
        int n_packed = 0;
        for (auto& kv : ref) {
            const std::string& n = kv.first;
            // Router weights stay in floating point under each of these options, as do the
            // one-dimensional tensors.
            bool matrix = kv.second.shape.size() == 2 && n.find("mlp.gate.weight") == std::string::npos;
            bool want = matrix && (is_expert(n) ? cs.experts : cs.dense);
            const mini_tensor& t = pq.at(n);
            if (!want) {
                // Tensors that are not quantized must match byte for byte, so the option may not
                // disturb the values generated for others.
                EXPECT_EQ(t.raw, kv.second.raw) << cs.args << ": " << n;
                EXPECT_EQ(pq.count(n + ".qs"), 0u) << cs.args << ": " << n;
                continue;
            }
            int bits = cs.bits ? cs.bits : is_expert(n) ? 4 : 2;
            int64_t rows = kv.second.shape[0], cols = kv.second.shape[1];
            std::vector<uint8_t> packed;
            std::vector<float> scales;
            // The reference starts from the stored BF16 values, already rounded, because those are
            // what a load of the float checkpoint would quantize.
            quantize_ref(mini_f64(kv.second), rows, cols, bits, &packed, &scales);
            EXPECT_EQ(t.dtype, "U8") << n;
            EXPECT_EQ(t.raw, packed) << cs.args << ": " << n;
            ASSERT_EQ(pq.count(n + ".qs"), 1u) << n;
            const mini_tensor& qs = pq.at(n + ".qs");
            EXPECT_EQ(qs.dtype, "F32");
            EXPECT_EQ(qs.shape, std::vector<int64_t>{rows});
            std::vector<double> s = mini_f64(qs);
            ASSERT_EQ(s.size(), scales.size());
            for (size_t r = 0; r < s.size(); r++) EXPECT_EQ((float)s[r], scales[r]) << n << " row " << r;
            n_packed++;
        }
        // Guards against the loop passing without having compared packed tensors, for example if
        // the name tests stopped matching.
        EXPECT_GT(n_packed, 20) << cs.args;
    }
}

// Worked bytes of the packings, so a fault shared by the generator and the
// reference above still shows: 4-bit low nibble first with pad 8, 2-bit
// element 0 in the lowest bits.
TEST(Gen, PackingOfOneRow) {
    tensors pq = load(gen_model("tiny --prequant 4"));
    tensors pl = load(gen_model("tiny"));
    const std::string n = "model.layers.1.mlp.experts.0.gate_proj.weight";
    std::vector<double> w = mini_f64(pl[n]);
    float s = (float)mini_f64(pq[n + ".qs"])[0];
    const std::vector<uint8_t>& b = pq[n].raw;
    for (int c = 0; c < 40; c++) {
        // Column 5, for instance, is in byte 2, and being odd it is shifted down by 4 to read the
        // high nibble.
        int nib = (b[(size_t)c / 2] >> (4 * (c & 1))) & 15;
        // Rounding to the nearest code is off by at most half a step; the small constant absorbs
        // float rounding.
        EXPECT_NEAR((nib - 8) * s, w[(size_t)c], s / 2 + 1e-7) << c;
    }
    tensors p2 = load(gen_model("tiny --prequant 2 --odd"));
    tensors po = load(gen_model("tiny --odd"));
    const std::string d = "model.layers.1.mlp.experts.0.down_proj.weight";  // 23 columns
    // With --odd the matrix has 41 rows of 23 columns, and 23 two-bit fields need 6 bytes.
    ASSERT_EQ(p2[d].raw.size(), 41u * 6);
    std::vector<double> wd = mini_f64(po[d]);
    float s2 = (float)mini_f64(p2[d + ".qs"])[0];
    for (int c = 0; c < 23; c++) {
        int f = (p2[d].raw[(size_t)c / 4] >> (2 * (c % 4))) & 3;
        EXPECT_NEAR((f - 2) * s2, wd[(size_t)c], s2 / 2 + 1e-7) << c;
    }
    // The sixth byte holds columns 20 to 22, so its top two bits belong to no column and must stay
    // 0.
    EXPECT_EQ(p2[d].raw[5] >> 6, 0) << "field past the row end";
    // One column: a reader takes one byte per row as 8-bit, so the 4-bit
    // values are stored that way.
    const char* one = "tiny --prequant-dense 4 --set num_attention_heads=1 --set v_head_dim=1";
    tensors p1 = load(gen_model(one));
    tensors f1 = load(gen_model("tiny --set num_attention_heads=1 --set v_head_dim=1"));
    const std::string o = "model.layers.0.self_attn.o_proj.weight";
    // One head of width 1 makes o_proj 40 rows by 1 column. Packed 4-bit and 8-bit rows are both
    // one byte then, so the size cannot tell a reader which is meant.
    ASSERT_EQ(p1[o].raw.size(), 40u);
    std::vector<double> wo = mini_f64(f1[o]), so = mini_f64(p1[o + ".qs"]);
    for (size_t r = 0; r < 40; r++) {
        // The sole element of a row is also its largest magnitude, so the scale is that magnitude
        // over the 4-bit maximum of 7 and the code is 7 with the element's sign.
        EXPECT_EQ((float)so[r], (float)std::fabs(wo[r]) / 7) << r;
        EXPECT_EQ((int8_t)p1[o].raw[r], wo[r] > 0 ? 7 : -7) << r;
    }
}

TEST(Gen, Deterministic) {
    // Leaving out --seed must equal seed 1. A different seed changes the weights but not the
    // tokenizer.
    std::string a = gen_model("tiny"), b = gen_model("tiny --seed 1"), c = gen_model("tiny --seed 2");
    for (const char* f : {"config.json", "tokenizer.json", "model-00001-of-00002.safetensors",
                          "model-00002-of-00002.safetensors"}) {
        EXPECT_EQ(read_file(a + "/" + f), read_file(b + "/" + f)) << f;
    }
    EXPECT_EQ(read_file(a + "/tokenizer.json"), read_file(c + "/tokenizer.json"));
    EXPECT_NE(read_file(a + "/model-00001-of-00002.safetensors"), read_file(c + "/model-00001-of-00002.safetensors"));
}

// Placement in every layout: in range and non-overlapping; an expert's three
// tensors back to back in the asked order unless gaps are asked for.
TEST(Gen, Layouts) {
    struct {
        const char* args;
        int files;
        bool dgu, gaps, unaligned, direct;
    } cases[] = {
        {"tiny", 2, false, false, false, false},
        {"tiny --shards 3 --prequant 4", 3, false, false, false, false},
        {"tiny --layout gaps", 2, false, true, false, false},
        {"tiny --layout unaligned --shards 1", 1, false, false, true, false},
        {"tiny --layout direct --prequant 8", 2, false, false, false, true},
        {"tiny --expert-order dgu", 2, true, false, false, false},
        {"tiny --expert-order dgu --layout direct", 2, true, false, false, true},
    };
    for (auto& cs : cases) {
        tensors ts = load(gen_model(cs.args));
        std::map<std::string, std::vector<std::pair<int64_t, std::string>>> by_file;
        // The offset comes first in the pair so that sorting orders the tensors of a file by
        // position.
        for (auto& kv : ts) by_file[kv.second.file].push_back({kv.second.offset, kv.first});
        EXPECT_EQ((int)by_file.size(), cs.files) << cs.args;
        for (auto& f : by_file) {
            std::string bytes = read_file(f.first);
            std::sort(f.second.begin(), f.second.end());
            for (size_t i = 0; i < f.second.size(); i++) {
                const std::string& n = f.second[i].second;
                int64_t off = f.second[i].first;
                if (cs.unaligned) {
                    EXPECT_NE(off % 4, 0) << n;
                } else {
                    EXPECT_EQ(off % 2, 0) << cs.args << ": " << n;
                }
                if (i + 1 == f.second.size()) {
                    // The last tensor must end exactly at the end of the file, so no stray bytes
                    // follow it.
                    EXPECT_EQ(off + (int64_t)ts[n].raw.size(), (int64_t)bytes.size()) << cs.args;
                    continue;
                }
                int64_t end = off + (int64_t)ts[n].raw.size(), gap = f.second[i + 1].first - end;
                // A negative gap would mean that two tensors overlap.
                EXPECT_GE(gap, 0) << cs.args << ": " << n;
                if (cs.gaps) {
                    EXPECT_GT(gap, 0) << n;
                    EXPECT_EQ(bytes.substr((size_t)end, (size_t)gap), std::string((size_t)gap, '\xff')) << n;
                } else if (!cs.direct) {
                    EXPECT_LT(gap, 8) << cs.args << ": " << f.second[i + 1].second;  // alignment only
                }
            }
        }
        for (auto& kv : ts) {
            const std::string& n = kv.first;
            // Selecting by the gate tensor visits each full expert once. It also passes over
            // expert 255 of the MTP layer, which has just a down projection. The 17 is the length
            // of the suffix.
            if (!is_expert(n) || n.size() < 17 || n.compare(n.size() - 17, 17, ".gate_proj.weight") != 0) continue;
            std::string b = expert_base(n);
            std::vector<std::string> order = {b + "gate_proj.weight", b + "up_proj.weight", b + "down_proj.weight"};
            // Rotating by two turns gate, up, down into down, gate, up.
            if (cs.dgu) std::rotate(order.begin(), order.begin() + 2, order.end());
            if (cs.direct) {
                EXPECT_EQ(ts[order[0]].offset % 4096, 100) << cs.args << ": " << order[0];
            }
            for (int k = 0; k < 2; k++) {
                int64_t end = ts[order[(size_t)k]].offset + (int64_t)ts[order[(size_t)k]].raw.size();
                EXPECT_EQ(ts[order[(size_t)k]].file, ts[order[(size_t)k + 1]].file);
                if (cs.gaps) {
                    EXPECT_LT(end, ts[order[(size_t)k + 1]].offset) << cs.args << ": " << order[(size_t)k + 1];
                } else {
                    EXPECT_EQ(end, ts[order[(size_t)k + 1]].offset) << cs.args << ": " << order[(size_t)k + 1];
                }
            }
        }
    }
}

TEST(Gen, Breaks) {
    tensors good = load(gen_model("tiny"));
    struct {
        const char* args;
        const char* err;  // what the reader reports, "" when it loads
    } cases[] = {
        {"tiny --break truncated", "outside the file"},
        {"tiny --break hlen", "header length past the end"},
        {"tiny --break offsets", "outside the file"},
        {"tiny --break shape", ""},
        {"tiny --break missing=model.layers.1.mlp.experts.3.up_proj.weight", ""},
        {"tiny --prequant 4 --break missing=model.layers.1.mlp.experts.3.up_proj.weight.qs", ""},
    };
    for (auto& cs : cases) {
        std::string dir = gen_model(cs.args), err;
        tensors ts = st_mini_load(dir, &err);
        if (*cs.err) {
            EXPECT_NE(err.find(cs.err), std::string::npos) << cs.args << ": " << err;
            continue;
        }
        ASSERT_EQ(err, "") << cs.args;
        if (strstr(cs.args, "shape")) {
            const mini_tensor& t = ts["model.layers.0.self_attn.q_a_proj.weight"];
            // The shape is normally {24, 40}. Header and data agree on 41 columns, so the reader
            // accepts the file, and the mismatch shows only against the config.
            EXPECT_EQ(t.shape, (std::vector<int64_t>{24, 41}));
            EXPECT_EQ(t.raw.size(), 24u * 41 * 2);
            EXPECT_EQ(ts.size(), good.size());
        } else {
            // Takes everything after "missing=" as the tensor name, so in this table that option
            // has to come last.
            std::string gone = strstr(cs.args, "missing=") + 8;
            // Prequantized checkpoints carry a scale tensor for each packed one, so their full
            // count differs from that of the plain model.
            size_t n_full = strstr(cs.args, "prequant") ? load(gen_model("tiny --prequant 4")).size() : good.size();
            EXPECT_EQ(ts.count(gone), 0u) << cs.args;
            EXPECT_EQ(ts.size() + 1, n_full) << cs.args;
        }
    }
    // The damage is the one asked for: the rest of the file stays as written.
    std::string t = gen_model("tiny --break truncated");
    std::string a = read_file(gen_model("tiny") + "/model-00002-of-00002.safetensors");
    std::string b = read_file(t + "/model-00002-of-00002.safetensors");
    EXPECT_LT(b.size(), a.size());
    EXPECT_EQ(a.substr(0, b.size()), b);
    std::string h = read_file(gen_model("tiny --break hlen") + "/model-00001-of-00002.safetensors");
    uint64_t hl = 0;
    // A safetensors file begins with the header length as 8 little-endian bytes. Reading from byte
    // 7 down to 0 puts the low byte last.
    for (int k = 7; k >= 0; k--) hl = (hl << 8) | (uint8_t)h[(size_t)k];
    // The declared header must reach beyond what remains after those 8 bytes.
    EXPECT_GT(hl, h.size() - 8);
}

TEST(Gen, BadUsage) {
    std::string dir = make_temp_dir("gen-usage");
    struct {
        // Status 2 stands for arguments that are rejected as such, and 1 for well-formed requests
        // that cannot be carried out.
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"nosuch", dir}, 2},
        {{"tiny", dir, "--prequant", "3"}, 2},
        {{"tiny", dir, "--dtype", "f8"}, 2},
        {{"tiny", dir, "--frobnicate"}, 2},
        {{"tiny", dir, "--set", "hidden_size"}, 2},
        {{"tiny", dir, "--shards", "0"}, 2},
        {{"tiny", dir, "--break", "missing=no.such.tensor"}, 1},
        {{"tiny", dir + "/config.json/x"}, 1},
    };
    // Makes config.json a regular file, so the path below it in the last case cannot be created as
    // a directory.
    write_file(dir + "/config.json", "{}");
    for (auto& cs : cases) {
        std::vector<std::string> argv = {ORVGEN_BIN};
        argv.insert(argv.end(), cs.args.begin(), cs.args.end());
        proc_result r = run_proc(argv);
        EXPECT_EQ(r.status, cs.status) << cs.args[0] << " " << (cs.args.size() > 2 ? cs.args[2] : "");
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
    }
}

// Greedy decoding of the counting model gives t + 1 after t: the residual is
// the embedding (attention and MLP outputs are zero), and the MTP layer's
// projection passes the token's embedding through.
TEST(Gen, CountingChain) {
    tensors ts = load(gen_model("counting"));
    json_doc c = load_json(gen_model("counting") + "/config.json");
    const int64_t V = cfg_int(c, "vocab_size"), H = cfg_int(c, "hidden_size"), L = cfg_int(c, "num_hidden_layers");
    const double eps = 1e-6;
    for (auto& kv : ts) {
        const std::string& n = kv.first;
        // Zero output projections make each attention and MLP block add nothing to the residual,
        // and unit norm weights leave pure rescaling. That is what lets the test skip those blocks
        // and work on embeddings alone.
        bool zero = n.find("o_proj") != std::string::npos || n.find("down_proj") != std::string::npos;
        bool one = n.find("norm.weight") != std::string::npos || n.find("layernorm") != std::string::npos;
        if (!zero && !one) continue;
        for (double x : mini_f64(kv.second)) ASSERT_EQ(x, zero ? 0.0 : 1.0) << n;
    }
    std::vector<double> emb = mini_f64(ts["model.embed_tokens.weight"]), head = mini_f64(ts["lm_head.weight"]);
    std::vector<double> eh = mini_f64(ts["model.layers." + std::to_string(L) + ".eh_proj.weight"]);
    std::vector<double> ones((size_t)H, 1.0);
    double min_gap = 1e9;
    for (int64_t t = 0; t < V; t++) {
        std::vector<double> x(emb.begin() + t * H, emb.begin() + (t + 1) * H), gap(1);
        std::vector<double> n = rms_normed(x, ones, eps);
        // The modulo makes the last token lead back to 0.
        ASSERT_EQ(argmax_rows(head, V, n, &gap[0]), (t + 1) % V) << "main, t=" << t;
        min_gap = std::min(min_gap, gap[0]);
        // MTP input: [enorm(embed t); hnorm(final_norm(h))], h any hidden row.
        std::vector<double> prev(emb.begin() + ((t + V - 1) % V) * H, emb.begin() + ((t + V - 1) % V + 1) * H);
        // n can stand for the enorm output because that norm also has unit weights. The embedding
        // half must come first to match the column order of eh_proj.
        std::vector<double> cat = n, hn = rms_normed(rms_normed(prev, ones, eps), ones, eps);
        cat.insert(cat.end(), hn.begin(), hn.end());
        std::vector<double> u((size_t)H);
        for (int64_t r = 0; r < H; r++)
            for (int64_t k = 0; k < 2 * H; k++) u[(size_t)r] += eh[(size_t)(r * 2 * H + k)] * cat[(size_t)k];
        // This call overwrites gap[0], so min_gap has to be updated before it and covers the main
        // head alone.
        ASSERT_EQ(argmax_rows(head, V, rms_normed(u, ones, eps), &gap[0]), (t + 1) % V) << "mtp, t=" << t;
    }
    EXPECT_GT(min_gap, 1.0);  // far from a tie, whatever the rounding of the engine's sums
}
