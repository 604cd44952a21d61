/*
 * Computes a checkpoint's logits in plain double arithmetic, so that tests have values to compare
 * against. ref_load fills a ref_model with the configuration and the tensors, and must succeed
 * before the other functions use it. ref_logits then embeds the tokens through ref_hidden, passes
 * the rows through ref_layer for each main layer, and applies the final norm and output matrix.
 * The whole sequence is recomputed on each call, with no cache between calls. Problems are
 * reported as gtest failures, and the helpers return vectors of the expected length where they
 * can, so that a test goes on to its end instead of indexing out of range.
 */
#include "support/ref_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "runtime/json.h"
#include "support/st_mini.h"

const std::vector<double>& ref_model::t(const std::string& name) const {
    // The empty vector is static because the function returns a reference, which must outlive the
    // call.
    static const std::vector<double> none;
    auto it = w.find(name);
    if (it == w.end()) {
        ADD_FAILURE() << "ref_model: missing tensor " << name;
        return none;
    }
    return it->second;
}

// A missing key or a value that is not a number reads as 0, so a misspelt or absent size shows up
// later as an empty dimension and not as a load error.
static int cfg_int(const jval* root, const char* key) {
    const jval* v = j_get(root, key);
    return v && v->kind == J_NUM ? (int)v->num : 0;
}

static double cfg_num(const jval* root, const char* key, double dflt) {
    const jval* v = j_get(root, key);
    return v && v->kind == J_NUM ? v->num : dflt;
}

// Fails only when the file cannot be opened or its root is not an object. Single fields never
// fail: integers fall back to 0 and the floating-point ones to the defaults given here.
static bool read_cfg(const std::string& dir, ref_cfg* c) {
    std::ifstream f(dir + "/config.json");
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    const char* cur = text.c_str();
    const jval* root = j_parse_val(&cur);
    if (!root || root->kind != J_OBJ) return false;
    c->hidden = cfg_int(root, "hidden_size");
    c->layers = cfg_int(root, "num_hidden_layers");
    c->heads = cfg_int(root, "num_attention_heads");
    c->q_lora = cfg_int(root, "q_lora_rank");
    c->kv_lora = cfg_int(root, "kv_lora_rank");
    c->nope = cfg_int(root, "qk_nope_head_dim");
    c->rope = cfg_int(root, "qk_rope_head_dim");
    c->v_dim = cfg_int(root, "v_head_dim");
    c->inter = cfg_int(root, "intermediate_size");
    c->moe_inter = cfg_int(root, "moe_intermediate_size");
    c->experts = cfg_int(root, "n_routed_experts");
    c->topk = cfg_int(root, "num_experts_per_tok");
    c->shared = cfg_int(root, "n_shared_experts");
    c->first_dense = cfg_int(root, "first_k_dense_replace");
    c->vocab = cfg_int(root, "vocab_size");
    const jval* nt = j_get(root, "norm_topk_prob");
    // Anything but a JSON true, including a missing key, leaves renormalisation off.
    c->norm_topk = nt && nt->kind == J_BOOL && nt->boolean;
    c->scaling = cfg_num(root, "routed_scaling_factor", 1.0);
    c->eps = cfg_num(root, "rms_norm_eps", 1e-5);
    const jval* rp = j_get(root, "rope_parameters");
    // The base is looked up inside the nested rope_parameters object; a rope_theta at the top
    // level is not read.
    c->rope_theta = rp ? cfg_num(rp, "rope_theta", 10000.0) : 10000.0;
    return true;
}

static bool ends_with(const std::string& s, const std::string& suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// Logical column count of a matrix by its name, needed to tell the packed
// layouts of a pre-quantized tensor apart; 0 when unknown.
static int64_t matrix_cols(const ref_cfg& c, const std::string& n) {
    // The column count of a matrix is the length of the vector it multiplies, so these cases must
    // agree with the cols arguments passed to ref_matvec further down.
    if (ends_with(n, "embed_tokens.weight") || n == "lm_head.weight") return c.hidden;
    if (ends_with(n, "q_a_proj.weight") || ends_with(n, "kv_a_proj_with_mqa.weight")) return c.hidden;
    if (ends_with(n, "q_b_proj.weight")) return c.q_lora;
    if (ends_with(n, "kv_b_proj.weight")) return c.kv_lora;
    if (ends_with(n, "o_proj.weight")) return (int64_t)c.heads * c.v_dim;
    if (ends_with(n, "eh_proj.weight")) return 2 * (int64_t)c.hidden;
    if (ends_with(n, "gate_proj.weight") || ends_with(n, "up_proj.weight")) return c.hidden;
    if (ends_with(n, "shared_experts.down_proj.weight")) return (int64_t)c.moe_inter * c.shared;
    // The leading dot keeps shared_experts names out of this case, since there an underscore comes
    // before "experts".
    if (n.find(".experts.") != std::string::npos && ends_with(n, "down_proj.weight")) return c.moe_inter;
    if (ends_with(n, "mlp.down_proj.weight")) return c.inter;
    return 0;
}

// Packed integers of one of the three layouts times one scale per row.
static bool dequant(const mini_tensor& t, const std::vector<double>& scales, int64_t cols, std::vector<double>* out) {
    // The layout is inferred from the byte count alone, with rows padded to whole bytes. For 2
    // rows of 5 columns, 10 bytes mean 8-bit, 6 bytes mean 4-bit (3 per row) and 4 bytes mean
    // 2-bit (2 per row). Where sizes coincide, as with a single column, the wider layout wins
    // because it is tested first.
    const int64_t rows = (int64_t)scales.size(), size = (int64_t)t.raw.size();
    if (cols < 1 || rows < 1) return false;
    int kind;
    int64_t stride;
    if (size == rows * cols) {
        kind = 8, stride = cols;
    } else if (size == rows * ((cols + 1) / 2)) {
        kind = 4, stride = (cols + 1) / 2;
    } else if (size == rows * ((cols + 3) / 4)) {
        kind = 2, stride = (cols + 3) / 4;
    } else {
        return false;
    }
    out->assign(rows * cols, 0.0);
    for (int64_t r = 0; r < rows; r++)
        for (int64_t k = 0; k < cols; k++) {
            // Lower bits hold the earlier column, and the 4-bit and 2-bit codes are stored with an
            // offset of 8 and 2. The 4-bit byte 0x9F gives 15 - 8 = 7 and then 9 - 8 = 1; the
            // 2-bit byte 0xE4 gives -2, -1, 0, 1. With a row scale of 0.5, the 7 becomes 3.5.
            const uint8_t* row = t.raw.data() + r * stride;
            int q;
            if (kind == 8)
                q = (int8_t)row[k];
            else if (kind == 4)
                q = ((k & 1) ? (row[k / 2] >> 4) : (row[k / 2] & 15)) - 8;
            else
                q = ((row[k / 4] >> (2 * (k % 4))) & 3) - 2;
            (*out)[r * cols + k] = q * scales[r];
        }
    return true;
}

// A tensor X with a companion X.qs is treated as packed integers, and the companion supplies one
// scale per row, so the number of scales also fixes the number of rows. Tensors without a
// companion are converted by mini_f64. After a failure the model may be partly filled and must not
// be used.
bool ref_load(const std::string& dir, ref_model* m) {
    if (!read_cfg(dir, &m->c)) {
        ADD_FAILURE() << "ref_load: cannot read " << dir << "/config.json";
        return false;
    }
    std::string err;
    std::map<std::string, mini_tensor> ts = st_mini_load(dir, &err);
    if (ts.empty()) {
        ADD_FAILURE() << "ref_load: no tensors in " << dir << ": " << err;
        return false;
    }
    m->w.clear();
    for (const auto& kv : ts) {
        const std::string& name = kv.first;
        // Scales are consumed together with their matrix and are not kept as tensors of their own.
        if (ends_with(name, ".qs")) continue;
        auto qs = ts.find(name + ".qs");
        if (qs == ts.end()) {
            m->w[name] = mini_f64(kv.second);
            continue;
        }
        std::vector<double> v;
        // A packed tensor whose name matrix_cols does not know gets 0 columns, which dequant
        // rejects, so the load fails instead of guessing a shape.
        if (!dequant(kv.second, mini_f64(qs->second), matrix_cols(m->c, name), &v)) {
            ADD_FAILURE() << "ref_load: cannot dequantize " << name;
            return false;
        }
        m->w[name] = std::move(v);
    }
    return true;
}

// Larger inputs than needed are accepted and the excess is ignored. If either input is too small,
// the test fails but the result is still rows zeros, which lets callers index it without checks of
// their own.
std::vector<double> ref_matvec(const std::vector<double>& W, const std::vector<double>& x, int rows, int cols) {
    std::vector<double> y(rows, 0.0);
    if ((int64_t)W.size() < (int64_t)rows * cols || (int64_t)x.size() < cols) {
        ADD_FAILURE() << "ref_matvec: shape " << rows << "x" << cols << " does not fit " << W.size() << " / "
                      << x.size();
        return y;
    }
    for (int r = 0; r < rows; r++) {
        double s = 0.0;
        const double* w = W.data() + (int64_t)r * cols;
        for (int k = 0; k < cols; k++) s += w[k] * x[k];
        y[r] = s;
    }
    return y;
}

// Divides x by its root mean square, with eps added inside the root so that an all-zero row does
// not divide by zero, then multiplies by w per element. For x = (3, 4) and a tiny eps the mean
// square is 12.5, the factor about 0.283, and the result about (0.85, 1.13) before w. Missing
// weights count as 0, which keeps the length equal to that of x.
std::vector<double> ref_rms_norm(const std::vector<double>& x, const std::vector<double>& w, double eps) {
    double ss = 0.0;
    for (double v : x) ss += v * v;
    const double g = 1.0 / std::sqrt(ss / (double)x.size() + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); i++) y[i] = x[i] * g * (i < w.size() ? w[i] : 0.0);
    return y;
}

void ref_rope(double* v, int d, int64_t pos, double theta) {
    if (d < 2) return;
    // The inputs are copied because output i + half lands on input values that later pairs still
    // need.
    std::vector<double> x(v, v + d);
    const int half = d / 2;
    for (int i = 0; i < half; i++) {
        // Pair i turns by pos * theta^(-2i/d). With d = 4, theta = 10000 and pos = 1 the angles
        // are 1 and 0.01. At pos 0 nothing turns, but the values are still reordered from (x0, x1,
        // x2, x3) to (x0, x2, x1, x3), so queries and keys must both pass through here for their
        // dot product to stay meaningful.
        const double a = std::pow(theta, -2.0 * i / d) * (double)pos;
        const double s = std::sin(a), c = std::cos(a);
        v[i] = c * x[2 * i] - s * x[2 * i + 1];
        v[i + half] = c * x[2 * i + 1] + s * x[2 * i];
    }
}

static std::string layer_prefix(int l) { return "model.layers." + std::to_string(l) + "."; }

static double silu(double g) { return g / (1.0 + std::exp(-g)); }

std::vector<double> ref_mlp(const ref_model& m, const std::string& prefix, const std::vector<double>& xn, int inter) {
    const int D = m.c.hidden;
    std::vector<double> g = ref_matvec(m.t(prefix + "gate_proj.weight"), xn, inter, D);
    std::vector<double> u = ref_matvec(m.t(prefix + "up_proj.weight"), xn, inter, D);
    for (int i = 0; i < inter; i++) g[i] = silu(g[i]) * u[i];
    return ref_matvec(m.t(prefix + "down_proj.weight"), g, D, inter);
}

// Selection and weighting use different scores. With sigmoids (0.9, 0.6, 0.5), biases (0, 0, 0.2)
// and k = 2, the corrected scores (0.9, 0.6, 0.7) select experts 0 and 2, whose weights are the
// plain 0.9 and 0.5. Renormalising turns these into about 0.64 and 0.36 before scaling.
void ref_route(const ref_model& m, int l, const std::vector<double>& xn, std::vector<int>* ids,
               std::vector<double>* weights) {
    const int E = m.c.experts, k = m.c.topk;
    const std::string p = layer_prefix(l) + "mlp.gate.";
    const std::vector<double> z = ref_matvec(m.t(p + "weight"), xn, E, m.c.hidden);
    const std::vector<double>& bias = m.t(p + "e_score_correction_bias");
    std::vector<double> s(E), b(E);
    for (int e = 0; e < E; e++) {
        s[e] = 1.0 / (1.0 + std::exp(-z[e]));
        b[e] = s[e] + (e < (int)bias.size() ? bias[e] : 0.0);
    }
    std::vector<bool> taken(E, false);
    ids->clear();
    weights->clear();
    for (int j = 0; j < k; j++) {
        int best = -1;
        double top = -1e30;  // a NaN score is never chosen
        for (int e = 0; e < E; e++)
            if (!taken[e] && b[e] > top) best = e, top = b[e];
        // Nothing is left to choose when k exceeds the number of usable experts, so ids and
        // weights can be shorter than k but stay equal in length.
        if (best < 0) break;
        taken[best] = true;
        ids->push_back(best);
        weights->push_back(s[best]);
    }
    if (m.c.norm_topk) {
        // The tiny starting value prevents a division by zero when the chosen weights are all 0.
        double sum = 1e-20;
        for (double w : *weights) sum += w;
        for (double& w : *weights) w /= sum;
    }
    for (double& w : *weights) w *= m.c.scaling;
}

std::vector<double> ref_moe(const ref_model& m, int l, const std::vector<double>& xn) {
    std::vector<int> ids;
    std::vector<double> wts;
    ref_route(m, l, xn, &ids, &wts);
    std::vector<double> out(m.c.hidden, 0.0);
    const std::string p = layer_prefix(l) + "mlp.";
    for (size_t i = 0; i < ids.size(); i++) {
        const std::vector<double> y = ref_mlp(m, p + "experts." + std::to_string(ids[i]) + ".", xn, m.c.moe_inter);
        for (int j = 0; j < m.c.hidden; j++) out[j] += wts[i] * y[j];
    }
    if (m.c.shared > 0) {
        // The shared experts are stored as one MLP whose width is multiplied by their number, and
        // its output is added with weight 1, outside the routing weights.
        const std::vector<double> y = ref_mlp(m, p + "shared_experts.", xn, m.c.moe_inter * m.c.shared);
        for (int j = 0; j < m.c.hidden; j++) out[j] += y[j];
    }
    return out;
}

// Causal latent attention of one layer over all positions 0..T-1.
static std::vector<std::vector<double>> ref_attention(const ref_model& m, int l,
                                                      const std::vector<std::vector<double>>& xn) {
    const ref_cfg& c = m.c;
    // A row of q holds H blocks of hd values, the unrotated part first and the rotary part after
    // it. A row of kv holds H blocks of kvw values, the unrotated key first and the value vector
    // after it. The rotary key in kpe exists once per position and is shared by all heads.
    const int T = (int)xn.size(), H = c.heads, hd = c.nope + c.rope, kvw = c.nope + c.v_dim;
    const std::string p = layer_prefix(l) + "self_attn.";
    std::vector<std::vector<double>> q(T), kv(T), kpe(T), out(T);
    for (int t = 0; t < T; t++) {
        std::vector<double> ql = ref_matvec(m.t(p + "q_a_proj.weight"), xn[t], c.q_lora, c.hidden);
        ql = ref_rms_norm(ql, m.t(p + "q_a_layernorm.weight"), c.eps);
        q[t] = ref_matvec(m.t(p + "q_b_proj.weight"), ql, H * hd, c.q_lora);
        for (int h = 0; h < H; h++) ref_rope(q[t].data() + h * hd + c.nope, c.rope, t, c.rope_theta);
        const std::vector<double> a = ref_matvec(m.t(p + "kv_a_proj_with_mqa.weight"), xn[t], c.kv_lora + c.rope, c.hidden);
        // The projection output is split in two: the first kv_lora values are the latent, which is
        // normalised and expanded into keys and values, and the remaining rope values are rotated
        // directly without a norm.
        std::vector<double> lat(a.begin(), a.begin() + c.kv_lora);
        lat = ref_rms_norm(lat, m.t(p + "kv_a_layernorm.weight"), c.eps);
        kpe[t].assign(a.begin() + c.kv_lora, a.end());
        ref_rope(kpe[t].data(), c.rope, t, c.rope_theta);
        kv[t] = ref_matvec(m.t(p + "kv_b_proj.weight"), lat, H * kvw, c.kv_lora);
    }
    const double scale = 1.0 / std::sqrt((double)hd);
    for (int t = 0; t < T; t++) {
        std::vector<double> heads(H * c.v_dim, 0.0);
        for (int h = 0; h < H; h++) {
            const double* qh = q[t].data() + h * hd;
            std::vector<double> sc(t + 1);
            double mx = -1e300;
            // Position t looks only at positions 0 to t, which makes the attention causal.
            for (int s = 0; s <= t; s++) {
                const double* k = kv[s].data() + h * kvw;
                double d = 0.0;
                for (int i = 0; i < c.nope; i++) d += qh[i] * k[i];
                for (int j = 0; j < c.rope; j++) d += qh[c.nope + j] * kpe[s][j];
                sc[s] = d * scale;
                mx = std::max(mx, sc[s]);
            }
            double sum = 0.0;
            // Subtracting the maximum leaves the softmax unchanged but makes the largest
            // exponential 1, so it cannot overflow. Scores 1000 and 999 become 1 and about 0.37,
            // giving weights of about 0.73 and 0.27.
            for (int s = 0; s <= t; s++) sum += (sc[s] = std::exp(sc[s] - mx));
            for (int s = 0; s <= t; s++) {
                const double* v = kv[s].data() + h * kvw + c.nope;
                for (int j = 0; j < c.v_dim; j++) heads[h * c.v_dim + j] += sc[s] / sum * v[j];
            }
        }
        out[t] = ref_matvec(m.t(p + "o_proj.weight"), heads, c.hidden, H * c.v_dim);
    }
    return out;
}

void ref_layer(const ref_model& m, int l, std::vector<std::vector<double>>* rows) {
    const ref_cfg& c = m.c;
    std::vector<std::vector<double>>& x = *rows;
    const int T = (int)x.size(), D = c.hidden;
    const std::string p = layer_prefix(l);
    std::vector<std::vector<double>> xn(T);
    for (int t = 0; t < T; t++) xn[t] = ref_rms_norm(x[t], m.t(p + "input_layernorm.weight"), c.eps);
    // Attention is the one step that mixes positions; after it, each row is completed on its own.
    // It reads the normalised copies, while the residuals are added to the unnormalised rows.
    const std::vector<std::vector<double>> a = ref_attention(m, l, xn);
    for (int t = 0; t < T; t++) {
        for (int j = 0; j < D; j++) x[t][j] += a[t][j];
        const std::vector<double> n2 = ref_rms_norm(x[t], m.t(p + "post_attention_layernorm.weight"), c.eps);
        const std::vector<double> y = l < c.first_dense ? ref_mlp(m, p + "mlp.", n2, c.inter) : ref_moe(m, l, n2);
        for (int j = 0; j < D; j++) x[t][j] += y[j];
    }
}

std::vector<std::vector<double>> ref_hidden(const ref_model& m, const std::vector<int32_t>& tokens) {
    const ref_cfg& c = m.c;
    const int T = (int)tokens.size(), D = c.hidden;
    const std::vector<double>& emb = m.t("model.embed_tokens.weight");
    std::vector<std::vector<double>> x(T);
    for (int t = 0; t < T; t++) {
        // This also checks that the embedding is large enough for the whole vocabulary, so the row
        // copied below lies inside it. On failure the empty result makes ref_logits return an
        // empty list too.
        if (tokens[t] < 0 || tokens[t] >= c.vocab || (int64_t)emb.size() < (int64_t)c.vocab * D) {
            ADD_FAILURE() << "ref_hidden: token " << tokens[t] << " outside the embedding";
            return {};
        }
        x[t].assign(emb.begin() + (int64_t)tokens[t] * D, emb.begin() + (int64_t)(tokens[t] + 1) * D);
    }
    for (int l = 0; l < c.layers; l++) ref_layer(m, l, &x);
    return x;
}

std::vector<std::vector<double>> ref_logits(const ref_model& m, const std::vector<int32_t>& tokens) {
    std::vector<std::vector<double>> h = ref_hidden(m, tokens);
    std::vector<std::vector<double>> out;
    for (const auto& x : h) {
        const std::vector<double> y = ref_rms_norm(x, m.t("model.norm.weight"), m.c.eps);
        out.push_back(ref_matvec(m.t("lm_head.weight"), y, m.c.vocab, m.c.hidden));
    }
    return out;
}

// Reloads the checkpoint on each call; for several sequences, load once and use the overload that
// takes a model.
std::vector<std::vector<double>> ref_logits(const std::string& dir, const std::vector<int32_t>& tokens) {
    ref_model m;
    if (!ref_load(dir, &m)) return {};
    return ref_logits(m, tokens);
}
