// Sparse-attention indexer: on indexer layers an index key per position and,
// per row, a score for every position up to its own; the best index_topk
// positions become the row's list. Layers between indexer layers reuse the
// lists of the same forward.
#include "runtime/indexer.h"

#include <immintrin.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/switches.h"
#include "runtime/team.h"

int cmp_fdesc(float a, float b) {
    if (a < b) return 1;
    if (a > b) return -1;
    return 0;
}

void layernorm(float* x, const float* w, const float* b, int32_t n) {
    if (n < 1) return;
    double s = 0.0;
    for (int32_t i = 0; i < n; i++) s += (double)x[i];
    const double mean = s / n;
    double v = 0.0;
    for (int32_t i = 0; i < n; i++) v += ((double)x[i] - mean) * ((double)x[i] - mean);
    const double var = v / n;
    const float inv = 1.0f / sqrtf((float)var + 1e-6f);
    for (int32_t i = 0; i < n; i++) x[i] = fmaf((float)((double)x[i] - mean) * inv, w[i], b[i]);
}

// ---------------------------------------------------------------------------
// Scores

float indexer_score_ref(const float* qi, const float* wts, const float* key, int32_t nh, int32_t hd) {
    const float c_hd = 1.0f / sqrtf((float)hd), c_nh = 1.0f / sqrtf((float)nh);
    float acc = 0.0f;
    for (int32_t h = 0; h < nh; h++) {
        const float* q = qi + (int64_t)h * hd;
        float d = 0.0f;
        for (int32_t i = 0; i < hd; i++) d = d + q[i] * key[i];
        const float a = c_hd * d;
        if (a > 0.0f) acc = fmaf(a, wts[h], acc);
    }
    return c_nh * acc;
}

// One lane per position: every lane runs the reference's additions in the
// reference's order, so only the positions are parallel. The block's keys
// are gathered once into columns and reused by every head (hd <= 256).
void indexer_scores(const float* qi, const float* wts, const float* ik, int64_t n, int32_t nh, int32_t hd,
                    float* out) {
    const float c_hd = 1.0f / sqrtf((float)hd), c_nh = 1.0f / sqrtf((float)nh);
    int64_t t = 0;
#if defined(ORV_ISA512)
    if (hd <= 256) {
        __m512 col[256];
        const __m512i step = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m512i lane = _mm512_mullo_epi32(step, _mm512_set1_epi32(hd));
        for (; t + 16 <= n; t += 16) {
            const float* base = ik + t * hd;
            for (int32_t i = 0; i < hd; i++)
                col[i] = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, lane, base + i, 4);
            __m512 acc = _mm512_setzero_ps();
            for (int32_t h = 0; h < nh; h++) {
                const float* q = qi + (int64_t)h * hd;
                __m512 d = _mm512_setzero_ps();
                for (int32_t i = 0; i < hd; i++) d = _mm512_add_ps(d, _mm512_mul_ps(_mm512_set1_ps(q[i]), col[i]));
                const __m512 a = _mm512_mul_ps(_mm512_set1_ps(c_hd), d);
                const __mmask16 pos = _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_GT_OQ);
                acc = _mm512_mask3_fmadd_ps(a, _mm512_set1_ps(wts[h]), acc, pos);
            }
            _mm512_storeu_ps(out + t, _mm512_mul_ps(_mm512_set1_ps(c_nh), acc));
        }
    }
#elif defined(ORV_ISA256)
    if (hd <= 256) {
        __m256 col[256];
        const __m256i lane = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(hd));
        const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        for (; t + 8 <= n; t += 8) {
            const float* base = ik + t * hd;
            for (int32_t i = 0; i < hd; i++)
                col[i] = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base + i, lane, all, 4);
            __m256 acc = _mm256_setzero_ps();
            for (int32_t h = 0; h < nh; h++) {
                const float* q = qi + (int64_t)h * hd;
                __m256 d = _mm256_setzero_ps();
                for (int32_t i = 0; i < hd; i++) d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_set1_ps(q[i]), col[i]));
                const __m256 a = _mm256_mul_ps(_mm256_set1_ps(c_hd), d);
                const __m256 pos = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OQ);
                acc = _mm256_blendv_ps(acc, _mm256_fmadd_ps(a, _mm256_set1_ps(wts[h]), acc), pos);
            }
            _mm256_storeu_ps(out + t, _mm256_mul_ps(_mm256_set1_ps(c_nh), acc));
        }
    }
#endif
    (void)c_hd;
    (void)c_nh;
    for (; t < n; t++) out[t] = indexer_score_ref(qi, wts, ik + t * hd, nh, hd);
}

// ---------------------------------------------------------------------------
// Selection

int32_t indexer_select(const float* sc, int64_t n, int64_t k, int32_t* list, float* work) {
    if (n < 1 || k < 1) return 0;
    const int64_t K = n < k ? n : k;
    // A NaN has no place in an order: it never reaches the comparator and
    // ranks below every number.
    int64_t nv = 0;
    for (int64_t t = 0; t < n; t++)
        if (sc[t] == sc[t]) work[nv++] = sc[t];
    const int64_t Kv = K < nv ? K : nv;
    int64_t got = 0;
    if (Kv > 0) {
        // The K-th largest value is the same whichever algorithm finds it.
        std::nth_element(work, work + (Kv - 1), work + nv, [](float a, float b) { return cmp_fdesc(a, b) < 0; });
        const float thr = work[Kv - 1];
        for (int64_t t = 0; t < n && got < K; t++)
            if (sc[t] > thr) list[got++] = (int32_t)t;
        for (int64_t t = 0; t < n && got < K; t++)
            if (sc[t] == thr) list[got++] = (int32_t)t;
    }
    for (int64_t t = 0; t < n && got < K; t++)
        if (sc[t] != sc[t]) list[got++] = (int32_t)t;
    return (int32_t)got;
}

// ---------------------------------------------------------------------------
// Per-row selection and the stage

static inline kv_cache* row_kv(model* m, kv_cache** kvs, int32_t r) { return kvs ? kvs[r] : m->kv_cur; }
static inline int64_t row_p(int32_t pos0, const int32_t* positions, int32_t r) {
    return positions ? (int64_t)positions[r] : (int64_t)pos0 + r;
}

// Rows that keep dense attention: a layer that does not hold the context from
// position 0, or a context that fits in the list anyway.
static bool row_dense(const kv_cache* R, int32_t l, int64_t p, int64_t k) {
    return R->start[l] != 0 || (p + 1 <= k && !g_dsa_force);
}

// The row's index query (rotated per head) and head weights.
static void row_query(model* m, int32_t l, const float* xn_r, const float* ql_r, int64_t p, float* qi, float* wts) {
    const int32_t nh = m->index_n_heads, hd = m->index_head_dim;
    matmul_qt(qi, ql_r, &m->idx_wq_b[l], 1);
    rope_rows(qi, nh, hd, (int32_t)p, m);
    matmul_qt(wts, xn_r, &m->idx_weights_proj[l], 1);
}

// Fewer rows than threads (decode steps, small batches): one row at a time,
// its positions split into items of the team. Every score is still computed
// whole by one thread, so nothing depends on the split.
static void topk_wide(model* m, int32_t l, const float* xn, const float* qlat, int32_t rows, int32_t pos0,
                      kv_cache** kvs, const int32_t* positions) {
    const int32_t nh = m->index_n_heads, hd = m->index_head_dim, D = m->hidden_size, qlr = m->q_lora_rank;
    const int64_t k = m->index_topk, chunk = 256;
    float* qi = falloc((int64_t)nh * hd);
    float* wts = falloc(nh);
    for (int32_t r = 0; r < rows; r++) {
        const kv_cache* R = row_kv(m, kvs, r);
        const int64_t p = row_p(pos0, positions, r);
        if (row_dense(R, l, p, k)) {
            m->topk_cnt[r] = 0;
            continue;
        }
        float* sc = falloc(p + 1);
        float* work = falloc(p + 1);
        // As one item, so the products run on one thread and on the CPU, as
        // in the row loop below, whatever the team.
        auto query = [&](int64_t, int) { row_query(m, l, xn + (int64_t)r * D, qlat + (int64_t)r * qlr, p, qi, wts); };
        team_for(1, query);
        auto part = [&](int64_t c, int) {
            const int64_t b = c * chunk, e = std::min(p + 1, b + chunk);
            indexer_scores(qi, wts, R->ik[l] + b * hd, e - b, nh, hd, sc + b);
        };
        team_for((p + chunk) / chunk, part);
        m->topk_cnt[r] = indexer_select(sc, p + 1, k, m->topk_idx + (int64_t)r * k, work);
        free(sc);
        free(work);
    }
    free(qi);
    free(wts);
}

void indexer_topk(model* m, int32_t l, const float* xn, const float* qlat, int32_t rows, int32_t pos0,
                  kv_cache** kvs, const int32_t* positions) {
    if (rows < team_size()) {
        topk_wide(m, l, xn, qlat, rows, pos0, kvs, positions);
        return;
    }
    const int32_t nh = m->index_n_heads, hd = m->index_head_dim, D = m->hidden_size, qlr = m->q_lora_rank;
    const int64_t k = m->index_topk;
    // Rows are items claimed one at a time: a row's cost grows with its position.
    auto row = [&](int64_t r, int) {
        const kv_cache* R = row_kv(m, kvs, (int32_t)r);
        const int64_t p = row_p(pos0, positions, (int32_t)r);
        if (row_dense(R, l, p, k)) {
            m->topk_cnt[r] = 0;
            return;
        }
        // One-vector products inside a step run on this thread alone, never
        // on the GPU.
        float* qi = falloc((int64_t)nh * hd);
        float* wts = falloc(nh);
        float* sc = falloc(p + 1);
        float* work = falloc(p + 1);
        row_query(m, l, xn + r * D, qlat + r * qlr, p, qi, wts);
        indexer_scores(qi, wts, R->ik[l], p + 1, nh, hd, sc);
        m->topk_cnt[r] = indexer_select(sc, p + 1, k, m->topk_idx + r * k, work);
        free(qi);
        free(wts);
        free(sc);
        free(work);
    };
    team_for(rows, row);
}

bool indexer_writes_keys(const model* m, int32_t l, kv_cache* const* kvs) {
    return m->dsa_on && l < m->num_hidden_layers && (kvs || m->kv_start[l] == 0) && m->index_full[l];
}

void indexer_check_keys(const model* m, int32_t l, int32_t rows, kv_cache* const* kvs) {
    for (int32_t r = 0; r < rows; r++) {
        const kv_cache* R = kvs ? kvs[r] : m->kv_cur;
        if (!R->ik || !R->ik[l]) die("indexer: row %d's KV record has no index keys for layer %d\n", r, l);
    }
}

void indexer_key_finish(const model* m, int32_t l, float* key, int64_t p) {
    layernorm(key, m->idx_k_norm_w[l], m->idx_k_norm_b[l], m->index_head_dim);
    rope_interleave(key, (int32_t)p, m);
}

// Key of every row at its position: projection, LayerNorm, rotation. The
// rows' products share one step, each as its own one-vector product; the
// norms and rotations are items of another.
static void index_keys(model* m, int32_t l, const float* xn, int32_t rows, int32_t pos0, kv_cache** kvs,
                       const int32_t* positions) {
    const int32_t hd = m->index_head_dim;
    indexer_check_keys(m, l, rows, kvs);
    // A single sequence's keys lie side by side in its record.
    const bool apart = kvs || positions;
    float* keys = apart ? falloc((int64_t)rows * hd) : m->kv_cur->ik[l] + (int64_t)pos0 * hd;
    mm_prod p{keys, xn, &m->idx_wk[l], nullptr, nullptr, nullptr, rows, MM_PER_VECTOR};
    matmul_many(&p, 1);
    auto finish = [&](int64_t r, int) {
        const int64_t pr = row_p(pos0, positions, (int32_t)r);
        float* key = row_kv(m, kvs, (int32_t)r)->ik[l] + pr * hd;
        if (apart) memcpy(key, keys + r * hd, (size_t)hd * sizeof(float));
        indexer_key_finish(m, l, key, pr);
    };
    team_for(rows, finish);
    if (apart) free(keys);
}

// Lists sized for rows x k entries; they only grow. Both counts are checked
// apart, so a later call with another k can never outrun topk_cnt.
static void grow_lists(model* m, int32_t rows, int64_t k) {
    const int64_t need = (int64_t)rows * k;
    if (need <= m->topk_cap && rows <= m->topk_cnt_cap) return;
    free(m->topk_idx);
    free(m->topk_cnt);
    const int64_t cap = need > m->topk_cap ? need : m->topk_cap;
    const int64_t cnt_cap = rows > m->topk_cnt_cap ? rows : m->topk_cnt_cap;
    // 32-bit entries in float-sized cells: falloc's range and exhaustion rule.
    m->topk_idx = (int32_t*)falloc(cap);
    m->topk_cnt = (int32_t*)falloc(cnt_cap);
    m->topk_cap = cap;
    m->topk_cnt_cap = cnt_cap;
}

// Lists of an earlier indexer layer of this forward. A row's list was made
// where its record holds the context from 0; a layer of that record that
// does not cannot use it, and then the whole block attends densely.
static int32_t reuse_lists(const model* m, int32_t l, int32_t rows, kv_cache** kvs) {
    if (m->topk_rows != rows || !m->topk_cnt) return 0;
    if (kvs)
        for (int32_t r = 0; r < rows; r++)
            if (m->topk_cnt[r] > 0 && kvs[r]->start[l] != 0) return 0;
    return 1;
}

static int32_t stage(model* m, int32_t l, const float* xn, const float* qlat, int32_t rows, int32_t pos0,
                     kv_cache** kvs, const int32_t* positions, bool keyed) {
    // Layers run in ascending order within a forward: a layer at or below the
    // previous call's starts a new forward, whose rows the old lists do not
    // describe.
    if (l <= m->topk_last) m->topk_rows = 0;
    m->topk_last = l;
    if (!kvs && m->kv_start[l] != 0) return 0;
    if (!m->index_full[l]) return reuse_lists(m, l, rows, kvs);

    if (!keyed) index_keys(m, l, xn, rows, pos0, kvs, positions);
    m->topk_rows = 0;
    const int64_t k = m->index_topk;
    bool any = false;
    for (int32_t r = 0; r < rows && !any; r++) any = !row_dense(row_kv(m, kvs, r), l, row_p(pos0, positions, r), k);
    // k < 1 leaves no room for a list; a block of only short contexts needs none.
    if (k < 1 || !any) return 0;
    grow_lists(m, rows, k);
    indexer_topk(m, l, xn, qlat, rows, pos0, kvs, positions);
    m->topk_rows = rows;
    return 1;
}

int32_t indexer_stage(model* m, int32_t l, const float* xn, const float* qlat, int32_t rows, int32_t pos0,
                      kv_cache** kvs, const int32_t* positions) {
    return stage(m, l, xn, qlat, rows, pos0, kvs, positions, false);
}

int32_t indexer_stage_keyed(model* m, int32_t l, const float* xn, const float* qlat, int32_t rows, int32_t pos0,
                            kv_cache** kvs, const int32_t* positions) {
    return stage(m, l, xn, qlat, rows, pos0, kvs, positions, true);
}

void indexer_announce(const model* m) {
    if (!m->dsa_on) return;
    if (m->index_topk >= 1)
        fprintf(stderr, "[DSA] indexer active: top-%d sparse attention beyond %d context tokens\n", m->index_topk,
                m->index_topk);
    else
        fprintf(stderr,
                "[DSA] indexer loaded, but top-%d leaves no room for a list: every row attends to all positions\n",
                m->index_topk);
}
