// Attention of a decode-sized block (its rows' products share steps, its
// norms, rotations and index keys run as items of steps) against the same
// block computed one row and one part at a time through the parts' own
// entry points: every output row and every KV entry bit for bit.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/indexer.h"
#include "runtime/kv.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "support/model_cache.h"

namespace {

bool same_bits(const float* a, const float* b, size_t n) { return memcmp(a, b, n * sizeof(float)) == 0; }

// One row's projections, norms and rotations and its KV entry, as the parts
// compute them alone.
void project_alone(model* m, layer_weights* lw, int32_t l, const float* xn, kv_cache* R, int32_t p, float* ql,
                   float* q) {
    const int32_t H = m->num_attention_heads, nope = m->qk_nope_head_dim, rope = m->qk_rope_head_dim;
    const int32_t hd = m->qk_head_dim, klr = m->kv_lora_rank;
    matmul_qt(ql, xn, &lw->q_a_proj, 1);
    rms_norm(ql, ql, lw->q_a_layernorm, m->q_lora_rank, m->rms_norm_eps);
    matmul_qt(q, ql, &lw->q_b_proj, 1);
    for (int32_t h = 0; h < H; h++) rope_interleave(q + (size_t)h * hd + nope, p, m);
    std::vector<float> kv((size_t)klr + rope);
    matmul_qt(kv.data(), xn, &lw->kv_a_proj_with_mqa, 1);
    float* lat = R->lat[l] + (size_t)p * klr;
    rms_norm(lat, kv.data(), lw->kv_a_layernorm, klr, m->rms_norm_eps);
    float* pe = R->pe[l] + (size_t)p * rope;
    memcpy(pe, kv.data() + klr, (size_t)rope * sizeof(float));
    rope_interleave(pe, p, m);
}

struct saved_kv {
    std::vector<float> lat, pe, ik;
};

saved_kv save(const model* m, const kv_cache* R, int32_t l, int32_t p) {
    const int32_t klr = m->kv_lora_rank, rope = m->qk_rope_head_dim, ihd = m->index_head_dim;
    saved_kv s;
    s.lat.assign(R->lat[l] + (size_t)p * klr, R->lat[l] + (size_t)(p + 1) * klr);
    s.pe.assign(R->pe[l] + (size_t)p * rope, R->pe[l] + (size_t)(p + 1) * rope);
    if (R->ik && R->ik[l]) s.ik.assign(R->ik[l] + (size_t)p * ihd, R->ik[l] + (size_t)(p + 1) * ihd);
    return s;
}

}  // namespace

// Blocks of 1..4 rows of one sequence and of rows with their own records
// (one of them holding its layers from above position 0), on every layer
// (index-key layers, lists and layers reusing them among them), float, int8
// and int4 dense weights, 1, 3 and 16 threads. The parts: the row's
// projections, the indexer stage, the absorbed core, the output projection.
TEST(AttentionRows, DecodeBlockMatchesItsPartsOneAtATime) {
    struct weights_case {
        const char* gen;
        int dense_bits;
    } kinds[] = {{"tiny", 16}, {"tiny", 8}, {"tiny", 4}};
    const int saved_threads = omp_get_max_threads();
    for (const weights_case& wc : kinds) {
        model* m = cached_model(wc.gen, wc.dense_bits, 48);
        ASSERT_NE(m, nullptr);
        const int32_t n = m->num_hidden_layers, D = m->hidden_size, H = m->num_attention_heads;
        const int32_t hd = m->qk_head_dim, qlr = m->q_lora_rank, v = m->v_head_dim;
        kv_cache* own = m->kv_cur;
        // Records with some context already cached: random rows stand in for it.
        std::vector<kv_cache*> recs;
        for (int s = 0; s < 4; s++) {
            kv_cache* k = (kv_cache*)calloc(1, sizeof(kv_cache));
            k->start = (int32_t*)calloc(n + 1, sizeof(int32_t));
            kv_bind(m, k);
            kv_alloc(m, 48);
            for (int32_t l = 0; l < n; l++) {
                k->start[l] = s == 2 ? 3 : 0;
                for (int32_t i = 0; i < 48 * m->kv_lora_rank; i++) k->lat[l][i] = (float)((i * 7 + s) % 23) / 23.0f - 0.5f;
                for (int32_t i = 0; i < 48 * m->qk_rope_head_dim; i++) k->pe[l][i] = (float)((i * 5 + s) % 19) / 19.0f - 0.5f;
            }
            recs.push_back(k);
        }
        bool any_lists = false;
        for (int per_row = 0; per_row < 2; per_row++)
            for (int32_t rows = 1; rows <= 4; rows++)
                for (int32_t l = 0; l < n; l++)
                    for (int threads : {1, 3, 16}) {
                        omp_set_num_threads(threads);
                        kv_bind(m, recs[0]);
                        std::vector<kv_cache*> kvs(rows);
                        std::vector<int32_t> pos(rows);
                        for (int32_t r = 0; r < rows; r++) {
                            kvs[r] = per_row ? recs[r] : recs[0];
                            pos[r] = per_row ? 20 + 5 * r : 30 + r;
                        }
                        std::vector<float> xn((size_t)rows * D);
                        for (size_t i = 0; i < xn.size(); i++) xn[i] = (float)((i * 31 + l + rows) % 97) / 48.5f - 1.0f;
                        // One part at a time.
                        std::vector<float> ql((size_t)rows * qlr), q((size_t)rows * H * hd);
                        std::vector<float> heads((size_t)rows * H * v), want((size_t)rows * D);
                        for (int32_t r = 0; r < rows; r++)
                            project_alone(m, &m->layers[l], l, xn.data() + (size_t)r * D, kvs[r], pos[r],
                                          ql.data() + (size_t)r * qlr, q.data() + (size_t)r * H * hd);
                        kv_cache** rk = per_row ? kvs.data() : nullptr;
                        const int32_t pos0 = per_row ? 0 : pos[0];
                        const int32_t* rp = per_row ? pos.data() : nullptr;
                        // Each call starts a forward of its own (no lists of an earlier call).
                        m->topk_last = n;
                        const bool lists = m->dsa_on && indexer_stage(m, l, xn.data(), ql.data(), rows, pos0, rk, rp) &&
                                           m->topk_cnt;
                        std::vector<saved_kv> kv_want;
                        for (int32_t r = 0; r < rows; r++) kv_want.push_back(save(m, kvs[r], l, pos[r]));
                        std::vector<int32_t> cnt(rows, 0);
                        if (lists) cnt.assign(m->topk_cnt, m->topk_cnt + rows);
                        attention_absorbed(m, &m->layers[l].kv_b_proj, l, q.data(), rows, 0, kvs.data(), pos.data(),
                                           lists ? m->topk_cnt : nullptr, lists ? m->topk_idx : nullptr, heads.data());
                        matmul_qt(want.data(), heads.data(), &m->layers[l].o_proj, rows);
                        // The block, after the entries were spoilt.
                        for (int32_t r = 0; r < rows; r++) {
                            kvs[r]->lat[l][(size_t)pos[r] * m->kv_lora_rank] = 1e9f;
                            kvs[r]->pe[l][(size_t)pos[r] * m->qk_rope_head_dim] = 1e9f;
                            if (!kv_want[r].ik.empty()) kvs[r]->ik[l][(size_t)pos[r] * m->index_head_dim] = 1e9f;
                        }
                        std::vector<float> got((size_t)rows * D, 7.0f);
                        m->topk_last = n;
                        attention_rows(m, &m->layers[l], l, xn.data(), rows, pos0, rk, rp, got.data());
                        const std::string what = std::string(wc.gen) + " bits " + std::to_string(wc.dense_bits) +
                                                 (per_row ? " per-row records" : " one sequence") + " rows " +
                                                 std::to_string(rows) + " layer " + std::to_string(l) +
                                                 " threads " + std::to_string(threads);
                        EXPECT_TRUE(same_bits(got.data(), want.data(), want.size())) << what;
                        if (lists) {
                            EXPECT_TRUE(std::vector<int32_t>(m->topk_cnt, m->topk_cnt + rows) == cnt) << what;
                        }
                        any_lists |= lists;
                        for (int32_t r = 0; r < rows; r++) {
                            const saved_kv k = save(m, kvs[r], l, pos[r]);
                            EXPECT_EQ(k.lat, kv_want[r].lat) << what << " row " << r;
                            EXPECT_EQ(k.pe, kv_want[r].pe) << what << " row " << r;
                            EXPECT_EQ(k.ik, kv_want[r].ik) << what << " row " << r;
                        }
                    }
        EXPECT_TRUE(any_lists) << "some rows attend to lists";
        kv_bind(m, own);
        for (kv_cache* k : recs) {
            kv_release(m, k);
            free(k->start);
            free(k);
        }
    }
    omp_set_num_threads(saved_threads);
}
