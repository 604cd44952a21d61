// Multi-head latent attention of one layer over a block of rows: per-row
// projections into queries and one compressed KV row, then one of the two
// attention cores and the output projection over the whole block.
// GCC 12 spells "undefined" vector operands of its AVX-512 intrinsics as
// self-initialised variables and then warns about them where they inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/forward.h"
#if ORV_GPU
#include "runtime/gpu_offload.h"
#endif
#include "runtime/hooks.h"
#include "runtime/indexer.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/switches.h"
#include "runtime/team.h"

// The absorbed core keeps its latent vectors in fixed 512-float arrays.
static const int32_t ABSORB_MAX_RANK = 512;

void rope_rows(float* v, int64_t count, int64_t stride, int32_t pos, const model* m) {
    const int32_t d = m->qk_rope_head_dim;
    if (d < 2 || count < 1) return;
    const int32_t half = d / 2;
    // The angles depend on the position alone: each pair's sine and cosine
    // once for every vector. The working copy is sized from the
    // configuration, so a wide rope part never overruns the stack buffers.
    float stack[256 + 2 * 128];
    float* x = d <= 256 ? stack : (float*)xmalloc((size_t)(d + 2 * half) * sizeof(float));
    float* sn = x + d;
    float* cs = sn + half;
    for (int32_t i = 0; i < half; i++) {
        const float f = powf(m->rope_theta, ((float)i * -2.0f) / (float)d);
        const float a = f * (float)pos;
        sn[i] = sinf(a);
        cs[i] = cosf(a);
    }
    for (int64_t k = 0; k < count; k++) {
        float* vk = v + k * stride;
        memcpy(x, vk, (size_t)d * sizeof(float));
        for (int32_t i = 0; i < half; i++) {
            vk[i] = fmaf(cs[i], x[2 * i], -(sn[i] * x[2 * i + 1]));
            vk[i + half] = fmaf(cs[i], x[2 * i + 1], sn[i] * x[2 * i]);
        }
    }
    if (x != stack) free(x);
}

void rope_interleave(float* v, int32_t pos, const model* m) { rope_rows(v, 1, 0, pos, m); }

static inline kv_cache* row_record(model* m, kv_cache** kvs, int32_t r) { return kvs ? kvs[r] : m->kv_cur; }
static inline int32_t row_pos(int32_t pos0, const int32_t* positions, int32_t r) {
    return positions ? positions[r] : pos0 + r;
}

// Every row's record and position must address its buffers: a call past the
// capacity ends the process instead of writing past the KV rows.
static void check_rows(model* m, int32_t l, int32_t rows, int32_t pos0, kv_cache** kvs, const int32_t* positions) {
    if (rows < 1) die("attention_rows: rows=%d, need at least 1\n", rows);
    if (l < 0 || l > m->num_hidden_layers) die("attention_rows: layer %d outside 0..%d\n", l, m->num_hidden_layers);
    if (kvs && m->kv_lora_rank > ABSORB_MAX_RANK)
        die("attention_rows: per-row KV records need kv_lora_rank <= %d (have %d)\n", ABSORB_MAX_RANK,
            m->kv_lora_rank);
    for (int32_t r = 0; r < rows; r++) {
        const kv_cache* R = row_record(m, kvs, r);
        const int64_t p = positions ? (int64_t)positions[r] : (int64_t)pos0 + r;
        if (!R || !R->lat || !R->pe || !R->start) die("attention_rows: row %d has no KV record\n", r);
        if (p < 0 || p >= R->cap)
            die("attention_rows: row %d position %lld outside the KV capacity %d\n", r, (long long)p, R->cap);
        if (R->start[l] < 0) die("attention_rows: layer %d holds no first position (%d)\n", l, R->start[l]);
    }
}

// Queries, latent queries, every row's compressed KV entry and, when ik is
// given (rows x index_head_dim floats of scratch), its index key. Each row's
// products take the one-vector form, as if projected alone; the rows of a
// block, and the query, KV and index-key projections, share each step.
static void project_rows(model* m, layer_weights* lw, int32_t l, const float* xn, int32_t rows, int32_t pos0,
                         kv_cache** kvs, const int32_t* positions, float* ql, float* q, float* kvrows, float* ik) {
    const int32_t H = m->num_attention_heads, nope = m->qk_nope_head_dim, rope = m->qk_rope_head_dim;
    const int32_t klr = m->kv_lora_rank, hd = m->qk_head_dim, qlr = m->q_lora_rank;
    const int64_t kvw = (int64_t)klr + rope;
    const float eps = m->rms_norm_eps;

    const int32_t ihd = m->index_head_dim;
    mm_prod a[3] = {{ql, xn, &lw->q_a_proj, nullptr, nullptr, nullptr, rows, MM_PER_VECTOR},
                    {kvrows, xn, &lw->kv_a_proj_with_mqa, nullptr, nullptr, nullptr, rows, MM_PER_VECTOR},
                    {ik, xn, ik ? &m->idx_wk[l] : nullptr, nullptr, nullptr, nullptr, rows, MM_PER_VECTOR}};
    matmul_many(a, ik ? 3 : 2);
    // Per-row norms and rotations are items of a step: a prompt's rows
    // would otherwise queue on the calling thread between the products.
    auto qnorm = [&](int64_t r, int) {
        float* qr = ql + r * qlr;
        rms_norm(qr, qr, lw->q_a_layernorm, qlr, eps);
    };
    team_for(rows, qnorm);
    mm_prod b{q, ql, &lw->q_b_proj, nullptr, nullptr, nullptr, rows, MM_PER_VECTOR};
    matmul_many(&b, 1);

    auto finish = [&](int64_t r, int) {
        kv_cache* R = row_record(m, kvs, (int32_t)r);
        const int32_t p = row_pos(pos0, positions, (int32_t)r);
        rope_rows(q + r * H * hd + nope, H, hd, p, m);
        const float* kvrow = kvrows + r * kvw;
        float* lat = R->lat[l] + (int64_t)p * klr;
        memcpy(lat, kvrow, (size_t)klr * sizeof(float));
        rms_norm(lat, lat, lw->kv_a_layernorm, klr, eps);
        float* pe = R->pe[l] + (int64_t)p * rope;
        memcpy(pe, kvrow + klr, (size_t)rope * sizeof(float));
        rope_interleave(pe, p, m);
        if (ik) {
            float* key = R->ik[l] + (int64_t)p * ihd;
            memcpy(key, ik + r * ihd, (size_t)ihd * sizeof(float));
            indexer_key_finish(m, l, key, p);
        }
    };
    team_for(rows, finish);
}

#if ORV_GPU
// Short blocks on the device that holds kv_b_proj, one query row per call,
// when TESK_CUDA_ATTN asks for it. Any refusal or failure leaves the whole
// block to the CPU core, which overwrites what the device produced; nothing
// is remembered, so the next call tries again.
static bool gpu_absorbed(model* m, layer_weights* lw, int32_t l, const float* q, int32_t rows, int32_t pos0,
                         kv_cache** kvs, const int32_t* positions, const int32_t* cnt, float* heads) {
    if (rows > 4 || !g_cuda_enabled || !env_present("TESK_CUDA_ATTN") || env_int("TESK_CUDA_ATTN", 0) == 0) return false;
    qt* kvb = &lw->kv_b_proj;
    if (!kvb->on_gpu ||
        !tesk_cuda_tensor_upload(&kvb->dev_buf, qt_data(kvb), kvb->s, kvb->type, kvb->cols, kvb->rows, kvb->dev))
        return false;
    const int32_t H = m->num_attention_heads, nope = m->qk_nope_head_dim, rope = m->qk_rope_head_dim;
    const int32_t v = m->v_head_dim, hd = m->qk_head_dim, klr = m->kv_lora_rank;
    for (int32_t r = 0; r < rows; r++) {
        if (cnt && cnt[r] > 0) return false;
        const kv_cache* R = row_record(m, kvs, r);
        const int64_t S = R->start[l], n_pos = (int64_t)row_pos(pos0, positions, r) - S + 1;
        // The device takes at most 4096 positions; a longer span stays on the CPU.
        if (n_pos > INT32_MAX ||
            !tesk_cuda_attention_absorb(kvb->dev_buf, heads + (int64_t)r * H * v, q + (int64_t)r * H * hd,
                                        R->lat[l] + S * klr, R->pe[l] + S * rope, H, m->attn_scale, nope, rope, v, klr,
                                        (int)n_pos))
            return false;
    }
    return true;
}
#endif

static void absorbed_path(model* m, layer_weights* lw, int32_t l, const float* q, int32_t rows, int32_t pos0,
                          kv_cache** kvs, const int32_t* positions, const int32_t* cnt, const int32_t* idx,
                          float* heads) {
    const double tc = now_sec();
#if ORV_GPU
    if (!gpu_absorbed(m, lw, l, q, rows, pos0, kvs, positions, cnt, heads))
#endif
        attention_absorbed(m, &lw->kv_b_proj, l, q, rows, pos0, kvs, positions, cnt, idx, heads);
    m->t_attn_core += now_sec() - tc;
}

static void plain_path(model* m, layer_weights* lw, int32_t l, const float* q, int32_t rows, int32_t pos0,
                       const int32_t* cnt, const int32_t* idx, float* heads) {
    const int32_t H = m->num_attention_heads, klr = m->kv_lora_rank;
    const int64_t W = (int64_t)H * (m->qk_nope_head_dim + m->v_head_dim);
    const int64_t S = m->kv_start[l];
    const int64_t end = (int64_t)pos0 + rows;  // one past the last position
    const int64_t nvec = end > S ? end - S : 0;

    // Keys and values of every cached position, expanded on every call.
    const double te = now_sec();
    float* kvx = falloc(W * end);
    if (nvec > 0) matmul_qt(kvx + S * W, m->kv_lat[l] + S * klr, &lw->kv_b_proj, (int)nvec);
    m->t_kvb += now_sec() - te;

    // A list never holds more entries than positions up to the row, but the
    // scratch covers the longest list as well so nothing depends on that.
    int64_t stride = nvec > 1 ? nvec : 1;
    if (cnt)
        for (int32_t r = 0; r < rows; r++)
            if (cnt[r] > stride) stride = cnt[r];
    float* scratch = falloc(stride * team_size());
    const double tc = now_sec();
    attention_plain(m, l, q, rows, pos0, kvx, cnt, idx, scratch, stride, heads);
    m->t_attn_core += now_sec() - tc;
    free(scratch);
    free(kvx);
}

void attention_rows(model* m, layer_weights* lw, int32_t l, const float* xn, int32_t rows, int32_t pos0,
                    kv_cache** kvs, const int32_t* positions, float* out) {
    const double t0 = now_sec();
    check_rows(m, l, rows, pos0, kvs, positions);
    const int32_t H = m->num_attention_heads, hd = m->qk_head_dim;
    const int32_t qlr = m->q_lora_rank, klr = m->kv_lora_rank, rope = m->qk_rope_head_dim;

    float* q = falloc((int64_t)rows * H * hd);
    float* ql = falloc((int64_t)rows * qlr);
    float* heads = falloc((int64_t)rows * H * m->v_head_dim);
    float* kvrows = falloc((int64_t)rows * (klr + rope));
    // The index keys ride with the first projections.
    const bool keys = indexer_writes_keys(m, l, kvs);
    if (keys) indexer_check_keys(m, l, rows, kvs);
    float* ik = keys ? falloc((int64_t)rows * m->index_head_dim) : nullptr;

    // Every row's KV entry is written before any attention, so a row sees
    // the rows of its own block at lower positions.
    project_rows(m, lw, l, xn, rows, pos0, kvs, positions, ql, q, kvrows, ik);

    const int32_t* cnt = nullptr;
    const int32_t* idx = nullptr;
    if (m->dsa_on && l < m->num_hidden_layers &&
        (keys ? indexer_stage_keyed : indexer_stage)(m, l, xn, ql, rows, pos0, kvs, positions) && m->topk_cnt) {
        cnt = m->topk_cnt;
        idx = m->topk_idx;
    }

    const bool absorbed = klr <= ABSORB_MAX_RANK && (kvs || g_absorb == 1 || (g_absorb < 0 && rows <= 4));
    m->t_attn_proj += now_sec() - t0;
    if (absorbed)
        absorbed_path(m, lw, l, q, rows, pos0, kvs, positions, cnt, idx, heads);
    else
        plain_path(m, lw, l, q, rows, pos0, cnt, idx, heads);

    const double to = now_sec();
    matmul_qt(out, heads, &lw->o_proj, rows);
    m->t_attn_out += now_sec() - to;

    free(q);
    free(ql);
    free(heads);
    free(kvrows);
    free(ik);
    m->t_attn += now_sec() - t0;
}

// ---------------------------------------------------------------------------
// Attention cores. Each (row, head) pair is one item of a team step, so
// every output is computed on one thread and results do not depend on the
// thread count; a thread's score scratch is the slice of its slot.

// The row's span: its list when it has one, else the dense range S..p.
struct attn_span {
    const int32_t* list;  // null: dense
    int64_t first;        // dense: first position
    int64_t len;          // positions; <= 0 means none
    int64_t at(int64_t i) const { return list ? list[i] : first + i; }
};

static inline attn_span row_span(const model* m, const int32_t* cnt, const int32_t* idx, int32_t r, int64_t S,
                                 int64_t p) {
    if (cnt && cnt[r] > 0) return attn_span{idx + (int64_t)r * m->index_topk, 0, cnt[r]};
    return attn_span{nullptr, S, p - S + 1};
}

// Softmax in place over n scores: running maximum from -1e30, expf, a float
// sum in span order and a true division per weight.
static void softmax_span(float* sc, int64_t n) {
    float mx = -1e30f;
    for (int64_t t = 0; t < n; t++)
        if (sc[t] > mx) mx = sc[t];
    float sum = 0.0f;
    for (int64_t t = 0; t < n; t++) {
        sc[t] = expf(sc[t] - mx);
        sum = sum + sc[t];
    }
    for (int64_t t = 0; t < n; t++) sc[t] = sc[t] / sum;
}

#if defined(ORV_ISA512)
// Elements c0 .. c0+15 of row k of an integer-kind t as floats (unscaled);
// the kind is a template argument so inner loops carry no branch on it.
template <int KIND>
static inline __m512 elems16k(const qt* t, int64_t k, int32_t c0) {
    if (KIND == QT_I8)
        return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i*)(t->q8 + k * t->cols + c0))));
    if (KIND == QT_I4) {
        // Each byte twice, then the low nibble in even lanes, the high one in odd lanes.
        const __m128i b = _mm_loadl_epi64((const __m128i*)(t->qp + k * qt_row_bytes(QT_I4, t->cols) + c0 / 2));
        __m512i e = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(b, b));
        e = _mm512_and_si512(_mm512_srlv_epi32(e, _mm512_set_epi32(4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0)),
                             _mm512_set1_epi32(15));
        return _mm512_cvtepi32_ps(_mm512_sub_epi32(e, _mm512_set1_epi32(8)));
    }
    uint32_t w;
    memcpy(&w, t->qp + k * qt_row_bytes(QT_I2, t->cols) + c0 / 4, 4);
    const __m512i sh = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    __m512i e = _mm512_and_si512(_mm512_srlv_epi32(_mm512_set1_epi32((int)w), sh), _mm512_set1_epi32(3));
    return _mm512_cvtepi32_ps(_mm512_sub_epi32(e, _mm512_set1_epi32(2)));
}

// r[i] = row i of a 16 x 16 block in, r[j] = column j out.
__attribute__((always_inline)) static inline void transpose16(__m512* r) {
    __m512 t[16], u[16];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++) {
        u[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 16
    for (int k = 0; k < 4; k++) {
        const __m512 v0 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x88), v1 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xDD);
        const __m512 v2 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x88);
        const __m512 v3 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xDD);
        r[k] = _mm512_shuffle_f32x4(v0, v2, 0x88);
        r[8 + k] = _mm512_shuffle_f32x4(v0, v2, 0xDD);
        r[4 + k] = _mm512_shuffle_f32x4(v1, v3, 0x88);
        r[12 + k] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
    }
}

#endif

// Integer element c of row k of an integer-kind t.
static inline int element(const qt* t, int64_t k, int32_t c) {
    if (t->type == QT_I8) return t->q8[k * t->cols + c];
    if (t->type == QT_I4) {
        const uint8_t b = t->qp[k * qt_row_bytes(QT_I4, t->cols) + (c >> 1)];
        return ((c & 1) ? (b >> 4) : (b & 15)) - 8;
    }
    return ((t->qp[k * qt_row_bytes(QT_I2, t->cols) + (c >> 2)] >> (2 * (c & 3))) & 3) - 2;
}

// The lines of rows k0 .. k0+n-1 of t, columns [c0, c1): the weights and
// the cached rows an item reads come cold from memory after a token's
// expert products; asking for all of them first overlaps their fetches.
static void prefetch_weight_rows(const qt* t, int64_t k0, int32_t n, int32_t c0, int32_t c1) {
    const int64_t rb = qt_row_bytes(t->type, t->cols);
    const int64_t b0 = t->type == QT_F32 ? 4LL * c0 : (int64_t)c0 * rb / (t->cols > 0 ? t->cols : 1);
    const int64_t b1 = t->type == QT_F32 ? 4LL * c1 : ((int64_t)c1 * rb + t->cols - 1) / (t->cols > 0 ? t->cols : 1);
    const char* base = (const char*)qt_data(t);
    for (int32_t i = 0; i < n; i++) prefetch_lines(base + (k0 + i) * rb + b0, base + (k0 + i) * rb + b1);
}

// Columns [c0, c1) of a head's latent query: qh[c] = the fused sum over the
// key rows k0 .. k0+n-1 in order of a_i x row_i[c]; integer kinds fold the
// row scale into a_i first. Up to 64 columns stay in registers across rows.
#if defined(ORV_ISA512)
// NB registers of sixteen columns from c, through every key row: a fixed
// count, so the accumulators stay in registers.
template <int NB, int KIND>
static inline void absorb_regs(const qt* t, int64_t k0, int32_t n, const float* a, int32_t c, float* qh) {
    __m512 acc[NB];
#pragma GCC unroll 16
    for (int b = 0; b < NB; b++) acc[b] = _mm512_setzero_ps();
    if (KIND == QT_F32) {
        for (int32_t i = 0; i < n; i++) {
            const __m512 av = _mm512_set1_ps(a[i]);
            const float* w = t->w + (k0 + i) * t->cols + c;
#pragma GCC unroll 16
            for (int b = 0; b < NB; b++) acc[b] = _mm512_fmadd_ps(av, _mm512_loadu_ps(w + 16 * b), acc[b]);
        }
    } else {
        for (int32_t i = 0; i < n; i++) {
            const int64_t k = k0 + i;
            const __m512 av = _mm512_set1_ps(a[i] * t->s[k]);
#pragma GCC unroll 16
            for (int b = 0; b < NB; b++) acc[b] = _mm512_fmadd_ps(av, elems16k<KIND>(t, k, c + 16 * b), acc[b]);
        }
    }
#pragma GCC unroll 16
    for (int b = 0; b < NB; b++) _mm512_storeu_ps(qh + c + 16 * b, acc[b]);
}

template <int KIND>
static int32_t absorb_cols(const qt* t, int64_t k0, int32_t n, const float* a, int32_t c, int32_t c1, float* qh) {
    for (; c + 64 <= c1; c += 64) absorb_regs<4, KIND>(t, k0, n, a, c, qh);
    for (; c + 16 <= c1; c += 16) absorb_regs<1, KIND>(t, k0, n, a, c, qh);
    return c;
}
#endif

static void absorb_block(const qt* t, int64_t k0, int32_t n, const float* a, int32_t c0, int32_t c1, float* qh) {
    prefetch_weight_rows(t, k0, n, c0, c1);
    int32_t c = c0;
#if defined(ORV_ISA512)
    switch (t->type) {
    case QT_F32: c = absorb_cols<QT_F32>(t, k0, n, a, c, c1, qh); break;
    case QT_I8: c = absorb_cols<QT_I8>(t, k0, n, a, c, c1, qh); break;
    case QT_I4: c = absorb_cols<QT_I4>(t, k0, n, a, c, c1, qh); break;
    default: c = absorb_cols<QT_I2>(t, k0, n, a, c, c1, qh); break;
    }
#endif
    for (int32_t cc = c; cc < c1; cc++) qh[cc] = 0.0f;
    if (c < c1)
        for (int32_t i = 0; i < n; i++) {
            const int64_t k = k0 + i;
            if (t->type == QT_F32) {
                const float* w = t->w + k * t->cols;
                for (int32_t cc = c; cc < c1; cc++) qh[cc] = fmaf(a[i], w[cc], qh[cc]);
            } else {
                const float as = a[i] * t->s[k];
                for (int32_t cc = c; cc < c1; cc++) qh[cc] = fmaf(as, (float)element(t, k, cc), qh[cc]);
            }
        }
}

// Row k of t times the latent output: float rows in double, integer rows in
// float with the row scale applied once at the end.
static float value_row(const qt* t, int64_t k, const float* oh, int32_t n) {
    switch (t->type) {
    case QT_F32: {
        const float* w = t->w + k * t->cols;
        double acc = 0.0;
        for (int32_t c = 0; c < n; c++) acc += (double)w[c] * (double)oh[c];
        return (float)acc;
    }
    case QT_I8: {
        const int8_t* w = t->q8 + k * t->cols;
        float acc = 0.0f;
        for (int32_t c = 0; c < n; c++) acc = acc + (float)w[c] * oh[c];
        return acc * t->s[k];
    }
    case QT_I4: {
        const uint8_t* w = t->qp + k * qt_row_bytes(QT_I4, t->cols);
        float acc = 0.0f;
        for (int32_t c = 0; c < n; c++) {
            const int e = ((c & 1) ? (w[c >> 1] >> 4) : (w[c >> 1] & 15)) - 8;
            acc = acc + (float)e * oh[c];
        }
        return acc * t->s[k];
    }
    default: {
        const uint8_t* w = t->qp + k * qt_row_bytes(QT_I2, t->cols);
        float acc = 0.0f;
        for (int32_t c = 0; c < n; c++) {
            const int e = ((w[c >> 2] >> (2 * (c & 3))) & 3) - 2;
            acc = acc + (float)e * oh[c];
        }
        return acc * t->s[k];
    }
    }
}

#if defined(ORV_ISA512)
// value_row for NG groups of sixteen consecutive rows from k0 of an integer
// kind, one lane each: the same float sum in column order, scaled once at
// the end. The groups' sums are independent, so one group's loads and
// transposes overlap another's additions; a fixed count keeps them in
// registers.
template <int NG, int KIND>
static void value_groups(const qt* t, int64_t k0, const float* oh, int32_t n, float* out) {
    __m512 acc[NG];
#pragma GCC unroll 16
    for (int g = 0; g < NG; g++) acc[g] = _mm512_setzero_ps();
    int32_t c = 0;
    for (; c + 16 <= n; c += 16)
#pragma GCC unroll 16
        for (int g = 0; g < NG; g++) {
            __m512 b[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; i++) b[i] = elems16k<KIND>(t, k0 + 16 * g + i, c);
            transpose16(b);
#pragma GCC unroll 16
            for (int e = 0; e < 16; e++) acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(b[e], _mm512_set1_ps(oh[c + e])));
        }
#pragma GCC unroll 16
    for (int g = 0; g < NG; g++) {
        float a16[16];
        _mm512_storeu_ps(a16, acc[g]);
        for (int i = 0; i < 16; i++) {
            const int64_t k = k0 + 16 * g + i;
            float a = a16[i];
            for (int32_t cc = c; cc < n; cc++) a = a + (float)element(t, k, cc) * oh[cc];
            out[16 * g + i] = a * t->s[k];
        }
    }
}

// Rows k0 .. k0+count-1 in groups of sixteen; returns the rows done (a
// multiple of 16).
template <int KIND>
static int32_t value_rows_k(const qt* t, int64_t k0, int32_t count, const float* oh, int32_t n, float* out) {
    int32_t j = 0;
    for (; j + 64 <= count; j += 64) value_groups<4, KIND>(t, k0 + j, oh, n, out + j);
    for (; j + 32 <= count; j += 32) value_groups<2, KIND>(t, k0 + j, oh, n, out + j);
    for (; j + 16 <= count; j += 16) value_groups<1, KIND>(t, k0 + j, oh, n, out + j);
    return j;
}

static int32_t value_rows16(const qt* t, int64_t k0, int32_t count, const float* oh, int32_t n, float* out) {
    switch (t->type) {
    case QT_I8: return value_rows_k<QT_I8>(t, k0, count, oh, n, out);
    case QT_I4: return value_rows_k<QT_I4>(t, k0, count, oh, n, out);
    default: return value_rows_k<QT_I2>(t, k0, count, oh, n, out);
    }
}

// oh[c] for NB registers of sixteen columns from c0 = the fused sum over the
// span in order of weight_t x lat[t][c]: the rows are read in order and the
// columns' sums advance side by side.
template <int NB>
static void latent_out_regs(const float* lat, const attn_span& sp, const float* w, int32_t klr, int32_t c0, float* oh) {
    __m512 ov[NB];
#pragma GCC unroll 16
    for (int b = 0; b < NB; b++) ov[b] = _mm512_setzero_ps();
    for (int64_t t = 0; t < sp.len; t++) {
        const __m512 wt = _mm512_set1_ps(w[t]);
        const float* row = lat + sp.at(t) * klr + c0;
        if (t + 8 < sp.len) {
            const float* ahead = lat + sp.at(t + 8) * klr + c0;
            prefetch_lines((const char*)ahead, (const char*)(ahead + 16 * NB));
        }
#pragma GCC unroll 16
        for (int b = 0; b < NB; b++) ov[b] = _mm512_fmadd_ps(wt, _mm512_loadu_ps(row + 16 * b), ov[b]);
    }
#pragma GCC unroll 16
    for (int b = 0; b < NB; b++) _mm512_storeu_ps(oh + c0 + 16 * b, ov[b]);
}

// Columns [c0, c1) as far as whole registers go; returns the first column
// not taken.
static int32_t latent_out16(const float* lat, const attn_span& sp, const float* w, int32_t klr, int32_t c0,
                            int32_t c1, float* oh) {
    for (; c0 + 128 <= c1; c0 += 128) latent_out_regs<8>(lat, sp, w, klr, c0, oh);
    for (; c0 + 16 <= c1; c0 += 16) latent_out_regs<1>(lat, sp, w, klr, c0, oh);
    return c0;
}
#endif

// The absorbed core. Short spans (the usual decode step, every indexer
// list) take one item per (row, head), start to end, so the step has no
// phase to wait for. Longer ones run in four phases of one step, cut fine
// enough that a single row's few heads still spread over the team: (1)
// blocks of columns of each (row, head)'s latent query, folded from its key
// rows; (2) blocks of a row's span against groups of heads, each block's
// latent and rope rows loaded and transposed once for the group; (3) blocks
// of columns of each (row, head)'s latent output, each item taking the
// softmax of the head's scores itself (the same weights every time); (4)
// blocks of value rows. Every score, weight and output keeps the arithmetic
// of one (row, head) alone: one accumulator per position through the latent
// columns in order and then the rope columns, the softmax in span order, one
// fused step per position and column. Vector loops over a fixed count of
// registers are unrolled so their sums never pass through memory.
static const int64_t SCORE_BLOCK = 16;
static const int32_t ABSORB_COLS = 64, OUT_COLS = 128, VALUE_ROWS = 32, SCORE_HEADS = 4;
// Spans up to this many positions (every indexer list among them) run as
// one item per (row, head) instead of the four phases.
static const int64_t WHOLE_SPAN = 256;

// Positions t0 .. t0+15 of a span against every head's latent and rope query:
// lane i of a vector is position t0 + i. A span shorter than the block
// repeats its last position in the spare lanes, whose results are dropped.
static void score_block(const model* m, const attn_span& sp, int64_t t0, const float* lat, const float* pe,
                        const float* qh, const float* qr, int32_t hb, int32_t H, float* sc, int64_t sstride) {
    const int32_t klr = m->kv_lora_rank, rope = m->qk_rope_head_dim, nope = m->qk_nope_head_dim;
    const int32_t hd = m->qk_head_dim;
    const float scale = m->attn_scale;
    const int64_t nt = sp.len - t0 < SCORE_BLOCK ? sp.len - t0 : SCORE_BLOCK;
    const float* lts[16];
    const float* pes[16];
    for (int i = 0; i < 16; i++) {
        const int64_t pt = sp.at(t0 + (i < nt ? i : nt - 1));
        lts[i] = lat + pt * klr;
        pes[i] = pe + pt * rope;
        if (i < nt) {
            prefetch_lines((const char*)lts[i], (const char*)(lts[i] + klr));
            prefetch_lines((const char*)pes[i], (const char*)(pes[i] + rope));
        }
    }
#if defined(ORV_ISA512)
    // Column c of the block's latent rows at T[c], then the rope columns.
    __m512 T[ABSORB_MAX_RANK + 256];
    int32_t c = 0, j = 0;
    for (; c + 16 <= klr; c += 16) {
        __m512 b[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) b[i] = _mm512_loadu_ps(lts[i] + c);
        transpose16(b);
#pragma GCC unroll 16
        for (int k = 0; k < 16; k++) T[c + k] = b[k];
    }
    if (c == klr)
        for (; j + 16 <= rope && j + 16 <= 256; j += 16) {
            __m512 b[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; i++) b[i] = _mm512_loadu_ps(pes[i] + j);
            transpose16(b);
#pragma GCC unroll 16
            for (int k = 0; k < 16; k++) T[klr + j + k] = b[k];
        }
    // Four heads at once: four independent chains of additions.
    for (int32_t h0 = hb; h0 < H; h0 += 4) {
        const int32_t nh = H - h0 < 4 ? H - h0 : 4;
        const float* q1[4];
        const float* q2[4];
        for (int32_t g = 0; g < 4; g++) {
            const int32_t h = h0 + (g < nh ? g : 0);
            q1[g] = qh + (int64_t)h * klr;
            q2[g] = qr + (int64_t)h * hd + nope;
        }
        __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
        // The head loops are unrolled so the four sums stay in registers.
        for (int32_t k = 0; k < c; k++) {
#pragma GCC unroll 16
            for (int g = 0; g < 4; g++) acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(_mm512_set1_ps(q1[g][k]), T[k]));
        }
        for (int32_t k = 0; k < j; k++) {
#pragma GCC unroll 16
            for (int g = 0; g < 4; g++)
                acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(_mm512_set1_ps(q2[g][k]), T[klr + k]));
        }
        for (int32_t g = 0; g < nh; g++) {
            float a16[16];
            _mm512_storeu_ps(a16, acc[g]);
            for (int64_t i = 0; i < nt; i++) {
                float a = a16[i];
                for (int32_t cc = c; cc < klr; cc++) a = a + q1[g][cc] * lts[i][cc];
                for (int32_t jj = j; jj < rope; jj++) a = a + q2[g][jj] * pes[i][jj];
                sc[(int64_t)(h0 + g) * sstride + t0 + i] = a * scale;
            }
        }
    }
#else
    for (int32_t h = hb; h < H; h++) {
        const float* q1 = qh + (int64_t)h * klr;
        const float* q2 = qr + (int64_t)h * hd + nope;
        for (int64_t i = 0; i < nt; i++) {
            float acc = 0.0f;
            for (int32_t cc = 0; cc < klr; cc++) acc = acc + q1[cc] * lts[i][cc];
            for (int32_t jj = 0; jj < rope; jj++) acc = acc + q2[jj] * pes[i][jj];
            sc[(int64_t)h * sstride + t0 + i] = acc * scale;
        }
    }
#endif
}

void attention_absorbed(const model* m, const qt* kv_b, int32_t l, const float* q, int32_t rows, int32_t pos0,
                        kv_cache* const* kvs, const int32_t* positions, const int32_t* topk_cnt,
                        const int32_t* topk_idx, float* heads) {
    const int32_t H = m->num_attention_heads, nope = m->qk_nope_head_dim;
    const int32_t v = m->v_head_dim, hd = m->qk_head_dim, klr = m->kv_lora_rank;
    const int64_t kvw = nope + v;
    // Each row's span and its blocks; scores at stride per (row, head).
    attn_span* spans = (attn_span*)xmalloc((size_t)rows * sizeof(attn_span));
    int64_t* block0 = (int64_t*)xmalloc(((size_t)rows + 1) * sizeof(int64_t));
    int64_t stride = 1;
    block0[0] = 0;
    const int64_t hgroups = (H + SCORE_HEADS - 1) / SCORE_HEADS;
    for (int32_t r = 0; r < rows; r++) {
        const kv_cache* R = kvs ? kvs[r] : m->kv_cur;
        const int64_t p = positions ? positions[r] : (int64_t)pos0 + r;
        spans[r] = row_span(m, topk_cnt, topk_idx, r, R->start[l], p);
        const int64_t len = spans[r].len > 0 ? spans[r].len : 0;
        if (len > stride) stride = len;
        block0[r + 1] = block0[r] + (len + SCORE_BLOCK - 1) / SCORE_BLOCK * hgroups;
    }
    const int64_t items = (int64_t)rows * H;
    const int32_t ncb = (klr + ABSORB_COLS - 1) / ABSORB_COLS, nob = (klr + OUT_COLS - 1) / OUT_COLS;
    const int32_t nvb = (v + VALUE_ROWS - 1) / VALUE_ROWS;
    float* qh_all = falloc(items * klr);
    float* oh_all = falloc(items * klr);
    float* sc_all = falloc(items * stride);
    float* weights = falloc((int64_t)team_size() * stride);

    // Columns [c0, c1) of (row, head) rh's latent query.
    auto absorb = [&](int64_t rh, int32_t c0, int32_t c1) {
        absorb_block(kv_b, (rh % H) * kvw, nope, q + rh * hd, c0, c1, qh_all + rh * klr);
    };
    // Its softmax weights, in the calling slot's buffer.
    auto softmax = [&](int64_t rh, int slot) {
        float* w = weights + (int64_t)slot * stride;
        memcpy(w, sc_all + rh * stride, (size_t)spans[rh / H].len * sizeof(float));
        softmax_span(w, spans[rh / H].len);
        return w;
    };
    // Columns [c0, c1) of its latent output.
    auto latent = [&](int64_t rh, const float* w, int32_t c, int32_t c1) {
        const int32_t r = (int32_t)(rh / H);
        const attn_span& sp = spans[r];
        float* oh = oh_all + rh * klr;
        const float* lat = (kvs ? kvs[r] : m->kv_cur)->lat[l];
        for (int64_t t = 0; t < 8 && t < sp.len; t++)
            prefetch_lines((const char*)(lat + sp.at(t) * klr + c), (const char*)(lat + sp.at(t) * klr + c1));
#if defined(ORV_ISA512)
        c = latent_out16(lat, sp, w, klr, c, c1, oh);
#endif
        for (int32_t cc = c; cc < c1; cc++) oh[cc] = 0.0f;
        if (c < c1)
            for (int64_t t = 0; t < sp.len; t++) {
                const float* lt = lat + sp.at(t) * klr;
                for (int32_t cc = c; cc < c1; cc++) oh[cc] = fmaf(w[t], lt[cc], oh[cc]);
            }
    };
    // Output values [j0, j1) of (row, head) rh.
    auto values = [&](int64_t rh, int32_t j0, int32_t j1) {
        const int64_t k0 = (rh % H) * kvw + nope;
        const float* oh = oh_all + rh * klr;
        float* o = heads + rh * v;
        prefetch_weight_rows(kv_b, k0 + j0, j1 - j0, 0, klr);
        int32_t j = j0;
#if defined(ORV_ISA512)
        if (kv_b->type != QT_F32) j += value_rows16(kv_b, k0 + j0, j1 - j0, oh, klr, o + j0);
#endif
        for (; j < j1; j++) o[j] = value_row(kv_b, k0 + j, oh, klr);
    };
    // Score block b of row r: its positions against one group of heads.
    auto scores = [&](int32_t r, int64_t t0, int32_t h0, int32_t h1) {
        const kv_cache* R = kvs ? kvs[r] : m->kv_cur;
        score_block(m, spans[r], t0, R->lat[l], R->pe[l], qh_all + (int64_t)r * H * klr, q + (int64_t)r * H * hd, h0,
                    h1, sc_all + (int64_t)r * H * stride, stride);
    };

    int64_t longest = 0;
    for (int32_t r = 0; r < rows; r++) longest = spans[r].len > longest ? spans[r].len : longest;
    if (longest <= WHOLE_SPAN) {
        // Short spans: one item per (row, head), start to end, so the step
        // has no phase to wait for; the heads of a row run side by side.
        auto whole = [&](int64_t rh, int slot) {
            const attn_span& sp = spans[rh / H];
            if (sp.len <= 0) {
                for (int32_t j = 0; j < v; j++) heads[rh * v + j] = 0.0f;
                return;
            }
            const int32_t h = (int32_t)(rh % H);
            absorb(rh, 0, klr);
            for (int64_t t0 = 0; t0 < sp.len; t0 += SCORE_BLOCK) scores((int32_t)(rh / H), t0, h, h + 1);
            latent(rh, softmax(rh, slot), 0, klr);
            values(rh, 0, v);
        };
        team_for(items, whole);
    } else {
        auto phase = [&](int k, int64_t it, int slot) {
            if (k == 1) {
                // Block it of the rows' spans and head groups, found by its row.
                int32_t r = 0;
                while (block0[r + 1] <= it) r++;
                const int64_t b = it - block0[r];
                const int32_t hb = (int32_t)(b % hgroups) * SCORE_HEADS;
                scores(r, b / hgroups * SCORE_BLOCK, hb, hb + SCORE_HEADS < H ? hb + SCORE_HEADS : H);
                return;
            }
            const int32_t per = k == 0 ? ncb : k == 2 ? nob : nvb;
            const int64_t rh = it / per;
            const int32_t blk = (int32_t)(it % per);
            if (spans[rh / H].len <= 0) {
                if (k == 3)
                    for (int32_t j = blk * VALUE_ROWS; j < v && j < (blk + 1) * VALUE_ROWS; j++) heads[rh * v + j] = 0.0f;
                return;
            }
            if (k == 0) {
                const int32_t c0 = blk * ABSORB_COLS;
                absorb(rh, c0, c0 + ABSORB_COLS < klr ? c0 + ABSORB_COLS : klr);
            } else if (k == 2) {
                // Each column block takes the head's softmax itself: the
                // same weights every time, and no phase to wait for them.
                const int32_t c0 = blk * OUT_COLS;
                latent(rh, softmax(rh, slot), c0, c0 + OUT_COLS < klr ? c0 + OUT_COLS : klr);
            } else {
                const int32_t j0 = blk * VALUE_ROWS;
                values(rh, j0, j0 + VALUE_ROWS < v ? j0 + VALUE_ROWS : v);
            }
        };
        const int64_t counts[4] = {items * ncb, block0[rows], items * nob, items * nvb};
        team_phases(counts, 4, phase);
    }
    free(qh_all);
    free(oh_all);
    free(sc_all);
    free(weights);
    free(spans);
    free(block0);
}

void attention_plain(const model* m, int32_t l, const float* q, int32_t rows, int32_t pos0, const float* kvx,
                     const int32_t* topk_cnt, const int32_t* topk_idx, float* scratch, int64_t stride,
                     float* heads) {
    const int32_t H = m->num_attention_heads, nope = m->qk_nope_head_dim, rope = m->qk_rope_head_dim;
    const int32_t v = m->v_head_dim, hd = m->qk_head_dim;
    const int64_t W = (int64_t)H * (nope + v);
    const int64_t S = m->kv_start[l];
    const float* pe = m->kv_pe[l];
    const float scale = m->attn_scale;
    auto item = [&](int64_t it, int slot) {
        float* sc = scratch + (int64_t)slot * stride;
        {
            const int32_t r = (int32_t)(it / H), h = (int32_t)(it % H);
            const attn_span sp = row_span(m, topk_cnt, topk_idx, r, S, (int64_t)pos0 + r);
            float* o = heads + it * v;
            for (int32_t j = 0; j < v; j++) o[j] = 0.0f;
            if (sp.len <= 0) return;
            const float* qr = q + it * hd;
            const int64_t off = (int64_t)h * (nope + v);

            for (int64_t t = 0; t < sp.len; t++) {
                const int64_t pt = sp.at(t);
                const float* k = kvx + pt * W + off;
                const float* pt_pe = pe + pt * rope;
                float acc = 0.0f;
                for (int32_t i = 0; i < nope; i++) acc = acc + qr[i] * k[i];
                for (int32_t j = 0; j < rope; j++) acc = acc + qr[nope + j] * pt_pe[j];
                sc[t] = acc * scale;
            }
            softmax_span(sc, sp.len);

            for (int64_t t = 0; t < sp.len; t++) {
                const float* vv = kvx + sp.at(t) * W + off + nope;
                const float wt = sc[t];
                for (int32_t j = 0; j < v; j++) o[j] = fmaf(wt, vv[j], o[j]);
            }
        }
    };
    team_for((int64_t)rows * H, item);
}
