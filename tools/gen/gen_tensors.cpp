// Names and shapes of every tensor a checkpoint carries, in file order.
#include <cmath>
#include <cstdio>

#include "tools/gen/gen.h"

namespace {

// Builds the list of tensor descriptions, without any values, for a checkpoint of the given
// configuration. gen_tensors drives a builder that appends the embedding, the layers, an optional
// extra layer, the final norm and the output matrix. An entry's position is its identity, as
// parent and companion are indices, so entries are appended and never moved. Float matrices mostly
// get a spread of one over the root of their input width; in counting mode the initialisers
// instead make the model predict t + 1 after t.
double inv_sqrt(int64_t n) { return 1.0 / std::sqrt((double)(n > 0 ? n : 1)); }

// Helpers refer to entries by index, not by pointer, because each push_back may move the vector's
// storage.
struct builder {
    const gen_cfg& c;
    int fdt;           // float storage
    int pq, pqd;       // bits of routed experts / dense matrices, 0 float
    std::vector<gen_tensor> ts;
    // Next chain number; it runs on across layers, so no two experts share one.
    int chains = 0;

    // Appends one tensor and returns its index. A vector passes its length as rows and is held as
    // one row of that many columns, while shape stays one-dimensional: length 64 gives rows 1,
    // cols 64, shape {64}, and 128 bytes in a 2-byte type.
    int add(const std::string& name, int64_t rows, int64_t cols, bool matrix, int init, double scale, int qbits,
            int chain) {
        gen_tensor t;
        t.name = name;
        t.rows = matrix ? rows : 1;
        t.cols = matrix ? cols : rows;
        t.init = init;
        t.scale = scale;
        t.vdtype = fdt;
        // Vectors stay in float storage whatever qbits says.
        t.qbits = matrix ? qbits : 0;
        t.companion = -1;
        t.parent = -1;
        t.chain = chain;
        t.omit = false;
        t.shard = 0;
        t.off = 0;
        if (t.qbits) {
            t.dtype = ST_DT_U8;
            int64_t stride = gen_packed_stride(t.cols, t.qbits);
            // shape and size count packed bytes, while cols keeps the logical column count that
            // generating and quantizing need.
            t.shape = {t.rows, stride};
            t.size = t.rows * stride;
        } else {
            t.dtype = fdt;
            t.shape = matrix ? std::vector<int64_t>{rows, cols} : std::vector<int64_t>{rows};
            t.size = t.rows * t.cols * (fdt == ST_DT_F32 ? 4 : 2);
        }
        ts.push_back(t);
        return (int)ts.size() - 1;
    }
    // Adds the scales of the quantized tensor at index w, one F32 per row: 100 rows give shape
    // {100} and 400 bytes. The init is only a placeholder, as the real values are computed when
    // the weight is written.
    void companion_of(int w) {
        gen_tensor q;
        q.name = ts[(size_t)w].name + ".qs";
        q.rows = 1;
        q.cols = ts[(size_t)w].rows;
        q.shape = {ts[(size_t)w].rows};
        q.dtype = ST_DT_F32;
        q.vdtype = ST_DT_F32;
        q.init = GI_ZERO;
        q.scale = 0;
        q.qbits = 0;
        q.companion = -1;
        q.parent = w;
        // Ties to the weight go through parent, not chain, so the scales are aligned like an
        // ordinary tensor.
        q.chain = -1;
        q.size = 4 * q.cols;
        q.omit = false;
        q.shard = 0;
        q.off = 0;
        ts.push_back(q);
        // The link back is set after the push, through a fresh lookup, since the push may have
        // moved the weight.
        ts[(size_t)w].companion = (int)ts.size() - 1;
    }
    // A dense matrix; the default N(0, 1/cols) keeps a unit-RMS input at unit RMS.
    void mat(const std::string& name, int64_t rows, int64_t cols, int init = GI_NORMAL, double scale = -1) {
        // A negative scale means the default, so an explicit 0 is still honoured.
        int w = add(name, rows, cols, true, init, scale >= 0 ? scale : inv_sqrt(cols), pqd, -1);
        if (pqd) companion_of(w);
    }
    void vec(const std::string& name, int64_t n, int init, double scale) { add(name, n, 0, false, init, scale, 0, -1); }
    void norm(const std::string& name, int64_t n) {
        vec(name, n, c.counting ? GI_ONE : GI_NEAR_ONE, 0.05);
    }

    void attention(const std::string& p) {
        int64_t h = c.hidden, nh = c.heads;
        norm(p + "input_layernorm.weight", h);
        norm(p + "post_attention_layernorm.weight", h);
        mat(p + "self_attn.q_a_proj.weight", c.q_lora, h);
        norm(p + "self_attn.q_a_layernorm.weight", c.q_lora);
        mat(p + "self_attn.q_b_proj.weight", nh * (c.nope + c.rope), c.q_lora);
        // Each output row has kv_lora values plus rope more; the norm and kv_b_proj below take
        // only the first kv_lora, which is why their widths leave rope out.
        mat(p + "self_attn.kv_a_proj_with_mqa.weight", c.kv_lora + c.rope, h);
        norm(p + "self_attn.kv_a_layernorm.weight", c.kv_lora);
        mat(p + "self_attn.kv_b_proj.weight", nh * (c.nope + c.v_dim), c.kv_lora);
        // Zero in counting mode, so attention adds nothing to the residual.
        mat(p + "self_attn.o_proj.weight", h, nh * c.v_dim, c.counting ? GI_ZERO : GI_NORMAL);
    }
    void indexer(const std::string& p) {
        std::string q = p + "self_attn.indexer.";
        mat(q + "wq_b.weight", (int64_t)c.index_heads * c.index_dim, c.q_lora);
        mat(q + "wk.weight", c.index_dim, c.hidden);
        vec(q + "k_norm.weight", c.index_dim, c.counting ? GI_ONE : GI_NEAR_ONE, 0.05);
        vec(q + "k_norm.bias", c.index_dim, c.counting ? GI_ZERO : GI_NORMAL, 0.05);
        mat(q + "weights_proj.weight", c.index_heads, c.hidden);
    }
    // Appends one routed expert. dgu picks the file order down, gate, up instead of gate, up,
    // down; only_down adds the down projection alone and overrides dgu. All its weights share one
    // chain, which lets the shard writer put them back to back in one shard.
    void expert(const std::string& p, int64_t e, bool dgu, bool only_down) {
        char buf[64];
        snprintf(buf, sizeof buf, "mlp.experts.%lld.", (long long)e);
        std::string q = p + buf;
        int64_t h = c.hidden, m = c.moe_inter;
        double sg = inv_sqrt(h), sd = inv_sqrt(m);
        int down_init = c.counting ? GI_ZERO : GI_NORMAL;
        int ch = chains++;
        int ids[3], k = 0;
        if (only_down) {
            ids[k++] = add(q + "down_proj.weight", h, m, true, down_init, sd, pq, ch);
        } else if (dgu) {
            ids[k++] = add(q + "down_proj.weight", h, m, true, down_init, sd, pq, ch);
            ids[k++] = add(q + "gate_proj.weight", m, h, true, GI_NORMAL, sg, pq, ch);
            ids[k++] = add(q + "up_proj.weight", m, h, true, GI_NORMAL, sg, pq, ch);
        } else {
            ids[k++] = add(q + "gate_proj.weight", m, h, true, GI_NORMAL, sg, pq, ch);
            ids[k++] = add(q + "up_proj.weight", m, h, true, GI_NORMAL, sg, pq, ch);
            ids[k++] = add(q + "down_proj.weight", h, m, true, down_init, sd, pq, ch);
        }
        // Companions come after all the weights: one in between would break the run of tensors
        // with the same chain.
        if (pq)
            for (int i = 0; i < k; i++) companion_of(ids[i]);
    }
    void moe(const std::string& p, bool dgu) {
        // The shared experts form one block, as wide as all of them together: moe_inter 32 with 2
        // shared gives 64.
        int64_t h = c.hidden, sm = (int64_t)c.moe_inter * c.shared;
        // The router is read as floats, never quantized.
        add(p + "mlp.gate.weight", c.experts, h, true, GI_NORMAL, inv_sqrt(h), 0, -1);
        vec(p + "mlp.gate.e_score_correction_bias", c.experts, GI_BIAS, 0.3);
        // Shared experts go through mat and so use the dense bit width pqd; only the routed ones
        // use pq.
        mat(p + "mlp.shared_experts.gate_proj.weight", sm, h);
        mat(p + "mlp.shared_experts.up_proj.weight", sm, h);
        mat(p + "mlp.shared_experts.down_proj.weight", h, sm, c.counting ? GI_ZERO : GI_NORMAL);
        for (int e = 0; e < c.experts; e++) expert(p, e, dgu, false);
    }
};

std::string layer_prefix(int l) {
    char buf[48];
    snprintf(buf, sizeof buf, "model.layers.%d.", l);
    return buf;
}

}  // namespace

std::vector<gen_tensor> gen_tensors(const gen_cfg& c, int float_dtype, int prequant, int prequant_dense, bool dgu) {
    // Positional initialisation: the values must stay in the order of the builder's fields.
    builder b{c, float_dtype, prequant, prequant_dense, {}};
    int64_t h = c.hidden;
    if (c.counting) {
        // Residual = embedding, since every block output is zero; the output
        // row of t + 1 is the embedding of t, and sign vectors keep every
        // other row's logit strictly lower, also after any quantization.
        b.mat("model.embed_tokens.weight", c.vocab, h, GI_SIGN, 1.0);
    } else {
        b.mat("model.embed_tokens.weight", c.vocab, h, GI_NORMAL, 1.0);
    }
    for (int l = 0; l < c.layers; l++) {
        std::string p = layer_prefix(l);
        b.attention(p);
        if (c.indexer) b.indexer(p);
        // The first dense_layers layers get a plain block, and all later ones the expert block.
        if (l < c.dense_layers) {
            b.mat(p + "mlp.gate_proj.weight", c.inter, h);
            b.mat(p + "mlp.up_proj.weight", c.inter, h);
            b.mat(p + "mlp.down_proj.weight", h, c.inter, c.counting ? GI_ZERO : GI_NORMAL);
        } else {
            b.moe(p, dgu);
        }
    }
    if (c.mtp) {
        // The extra layer takes the number after the last regular one: with 4 layers it is
        // model.layers.4.
        std::string p = layer_prefix(c.layers);
        // Counting: the projection passes the token's normalised embedding
        // through, so the layer's draft after t is t + 1 as well.
        b.mat(p + "eh_proj.weight", h, 2 * h, c.counting ? GI_EYE_LEFT : GI_NORMAL);
        b.norm(p + "enorm.weight", h);
        b.norm(p + "hnorm.weight", h);
        b.norm(p + "shared_head.norm.weight", h);
        b.attention(p);
        // With 256 or more experts this already lists number 255, so the entry below is added only
        // for smaller counts; otherwise the name would occur twice.
        b.moe(p, dgu);
        // Loaders recognise the layer by expert 255, whatever the expert count.
        if (c.experts <= 255) b.expert(p, 255, dgu, true);
    }
    b.norm("model.norm.weight", h);
    if (c.counting) {
        b.mat("lm_head.weight", c.vocab, h, GI_SHIFTED, 1.0);
        // mat appends a companion after the matrix when dense matrices are quantized, so the
        // output matrix is then the last entry but one. src names the tensor its shifted rows are
        // taken from.
        b.ts[(size_t)(b.pqd ? b.ts.size() - 2 : b.ts.size() - 1)].src = "model.embed_tokens.weight";
    } else {
        // Logits with a spread of about 2 give a peaked next-token distribution.
        b.mat("lm_head.weight", c.vocab, h, GI_NORMAL, 2.0 * inv_sqrt(h));
    }
    return b.ts;
}
