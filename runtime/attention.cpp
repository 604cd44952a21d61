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
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/switches.h"
#include "runtime/team.h"

// The absorbed core keeps its latent vectors in fixed 512-float arrays.
static const int32_t ABSORB_MAX_RANK = 512;

void rope_interleave(float* v, int32_t pos, const model* m) {
    const int32_t d = m->qk_rope_head_dim;
    if (d < 2) return;
    // The working copy is sized from the configuration, so a wide rope part
    // never overruns the stack buffer.
    float stack[256];
    float* x = d <= 256 ? stack : (float*)xmalloc((size_t)d * sizeof(float));
    memcpy(x, v, (size_t)d * sizeof(float));
    const int32_t half = d / 2;
    for (int32_t i = 0; i < half; i++) {
        const float f = powf(m->rope_theta, ((float)i * -2.0f) / (float)d);
        const float a = f * (float)pos;
        const float s = sinf(a), c = cosf(a);
        v[i] = fmaf(c, x[2 * i], -(s * x[2 * i + 1]));
        v[i + half] = fmaf(c, x[2 * i + 1], s * x[2 * i]);
    }
    if (x != stack) free(x);
}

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

// Queries, latent queries and every row's compressed KV entry. Each row's
// products take the one-vector form, as if projected alone; the rows of a
// block, and the query and KV projections, share each step.
static void project_rows(model* m, layer_weights* lw, int32_t l, const float* xn, int32_t rows, int32_t pos0,
                         kv_cache** kvs, const int32_t* positions, float* ql, float* q, float* kvrows) {
    const int32_t H = m->num_attention_heads, nope = m->qk_nope_head_dim, rope = m->qk_rope_head_dim;
    const int32_t klr = m->kv_lora_rank, hd = m->qk_head_dim, qlr = m->q_lora_rank;
    const int64_t kvw = (int64_t)klr + rope;
    const float eps = m->rms_norm_eps;

    mm_prod a[2] = {{ql, xn, &lw->q_a_proj, nullptr, nullptr, nullptr, rows, MM_PER_VECTOR},
                    {kvrows, xn, &lw->kv_a_proj_with_mqa, nullptr, nullptr, nullptr, rows, MM_PER_VECTOR}};
    matmul_many(a, 2);
    for (int32_t r = 0; r < rows; r++) rms_norm(ql + (int64_t)r * qlr, ql + (int64_t)r * qlr, lw->q_a_layernorm, qlr, eps);
    mm_prod b{q, ql, &lw->q_b_proj, nullptr, nullptr, nullptr, rows, MM_PER_VECTOR};
    matmul_many(&b, 1);

    for (int32_t r = 0; r < rows; r++) {
        kv_cache* R = row_record(m, kvs, r);
        const int32_t p = row_pos(pos0, positions, r);
        float* qr = q + (int64_t)r * H * hd;
        for (int32_t h = 0; h < H; h++) rope_interleave(qr + (int64_t)h * hd + nope, p, m);
        const float* kvrow = kvrows + r * kvw;
        float* lat = R->lat[l] + (int64_t)p * klr;
        memcpy(lat, kvrow, (size_t)klr * sizeof(float));
        rms_norm(lat, lat, lw->kv_a_layernorm, klr, eps);
        float* pe = R->pe[l] + (int64_t)p * rope;
        memcpy(pe, kvrow + klr, (size_t)rope * sizeof(float));
        rope_interleave(pe, p, m);
    }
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
    int64_t stride = 1;
    for (int32_t r = 0; r < rows; r++) {
        const kv_cache* R = row_record(m, kvs, r);
        const int64_t span = cnt && cnt[r] > 0 ? (int64_t)cnt[r]
                                               : (int64_t)row_pos(pos0, positions, r) - R->start[l] + 1;
        if (span > stride) stride = span;
    }
    float* scratch = falloc(stride * team_size());
#if ORV_GPU
    if (!gpu_absorbed(m, lw, l, q, rows, pos0, kvs, positions, cnt, heads))
#endif
        attention_absorbed(m, &lw->kv_b_proj, l, q, rows, pos0, kvs, positions, cnt, idx, scratch, stride, heads);
    free(scratch);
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

    // Every row's KV entry is written before any attention, so a row sees
    // the rows of its own block at lower positions.
    project_rows(m, lw, l, xn, rows, pos0, kvs, positions, ql, q, kvrows);

    const int32_t* cnt = nullptr;
    const int32_t* idx = nullptr;
    if (m->dsa_on && l < m->num_hidden_layers &&
        indexer_stage(m, l, xn, ql, rows, pos0, kvs, positions) && m->topk_cnt) {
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
// Elements c0 .. c0+15 of row k of an integer-kind t as floats (unscaled).
static inline __m512 elems16(const qt* t, int64_t k, int32_t c0) {
    switch (t->type) {
    case QT_I8:
        return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i*)(t->q8 + k * t->cols + c0))));
    case QT_I4: {
        // Each byte twice, then the low nibble in even lanes, the high one in odd lanes.
        const __m128i b = _mm_loadl_epi64((const __m128i*)(t->qp + k * qt_row_bytes(QT_I4, t->cols) + c0 / 2));
        __m512i e = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(b, b));
        e = _mm512_and_si512(_mm512_srlv_epi32(e, _mm512_set_epi32(4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0)),
                             _mm512_set1_epi32(15));
        return _mm512_cvtepi32_ps(_mm512_sub_epi32(e, _mm512_set1_epi32(8)));
    }
    default: {
        uint32_t w;
        memcpy(&w, t->qp + k * qt_row_bytes(QT_I2, t->cols) + c0 / 4, 4);
        const __m512i sh = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
        __m512i e = _mm512_and_si512(_mm512_srlv_epi32(_mm512_set1_epi32((int)w), sh), _mm512_set1_epi32(3));
        return _mm512_cvtepi32_ps(_mm512_sub_epi32(e, _mm512_set1_epi32(2)));
    }
    }
}

// r[i] = row i of a 16 x 16 block in, r[j] = column j out.
static inline void transpose16(__m512* r) {
    __m512 t[16], u[16];
    for (int i = 0; i < 8; i++) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 4; i++) {
        u[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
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

// Sixteen running sums, lane i over row i of rows (a float row pointer each):
// acc_i = acc_i + x[c] * rows_i[c] for c = 0, 16, .. below n rounded down to
// 16, column by column, each product rounded before it is added, as the
// scalar loop does. Returns the first column not taken.
static inline int32_t dot16_rows(const float* const* rows, const float* x, int32_t n, __m512* acc) {
    int32_t c = 0;
    for (; c + 16 <= n; c += 16) {
        __m512 b[16];
        for (int i = 0; i < 16; i++) b[i] = _mm512_loadu_ps(rows[i] + c);
        transpose16(b);
        for (int j = 0; j < 16; j++) *acc = _mm512_add_ps(*acc, _mm512_mul_ps(_mm512_set1_ps(x[c + j]), b[j]));
    }
    return c;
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

// qh += a * row k of t, every element as one fused step; integer kinds fold
// the row scale into a first.
static void absorb_key_row(const qt* t, int64_t k, float a, float* qh, int32_t n) {
#if defined(ORV_ISA512)
    if (n >= 16) {
        int32_t c = 0;
        if (t->type == QT_F32) {
            const float* w = t->w + k * t->cols;
            const __m512 av = _mm512_set1_ps(a);
            for (; c + 16 <= n; c += 16)
                _mm512_storeu_ps(qh + c, _mm512_fmadd_ps(av, _mm512_loadu_ps(w + c), _mm512_loadu_ps(qh + c)));
            for (; c < n; c++) qh[c] = fmaf(a, w[c], qh[c]);
            return;
        }
        const float as = a * t->s[k];
        const __m512 av = _mm512_set1_ps(as);
        for (; c + 16 <= n; c += 16) _mm512_storeu_ps(qh + c, _mm512_fmadd_ps(av, elems16(t, k, c), _mm512_loadu_ps(qh + c)));
        for (; c < n; c++) qh[c] = fmaf(as, (float)element(t, k, c), qh[c]);
        return;
    }
#endif
    switch (t->type) {
    case QT_F32: {
        const float* w = t->w + k * t->cols;
        for (int32_t c = 0; c < n; c++) qh[c] = fmaf(a, w[c], qh[c]);
        break;
    }
    case QT_I8: {
        const int8_t* w = t->q8 + k * t->cols;
        const float as = a * t->s[k];
        for (int32_t c = 0; c < n; c++) qh[c] = fmaf(as, (float)w[c], qh[c]);
        break;
    }
    case QT_I4: {
        const uint8_t* w = t->qp + k * qt_row_bytes(QT_I4, t->cols);
        const float as = a * t->s[k];
        for (int32_t c = 0; c < n; c++) {
            const int e = ((c & 1) ? (w[c >> 1] >> 4) : (w[c >> 1] & 15)) - 8;
            qh[c] = fmaf(as, (float)e, qh[c]);
        }
        break;
    }
    default: {
        const uint8_t* w = t->qp + k * qt_row_bytes(QT_I2, t->cols);
        const float as = a * t->s[k];
        for (int32_t c = 0; c < n; c++) {
            const int e = ((w[c >> 2] >> (2 * (c & 3))) & 3) - 2;
            qh[c] = fmaf(as, (float)e, qh[c]);
        }
        break;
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
// value_row for sixteen consecutive rows k0 .. k0+15 of an integer kind, one
// lane each: the same float sum in column order, scaled once at the end.
// Returns the rows done (a multiple of 16).
static int32_t value_rows16(const qt* t, int64_t k0, int32_t count, const float* oh, int32_t n, float* out) {
    int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        __m512 acc = _mm512_setzero_ps();
        int32_t c = 0;
        for (; c + 16 <= n; c += 16) {
            __m512 b[16];
            for (int i = 0; i < 16; i++) b[i] = elems16(t, k0 + j + i, c);
            transpose16(b);
            for (int e = 0; e < 16; e++) acc = _mm512_add_ps(acc, _mm512_mul_ps(b[e], _mm512_set1_ps(oh[c + e])));
        }
        float a16[16];
        _mm512_storeu_ps(a16, acc);
        for (int i = 0; i < 16; i++) {
            float a = a16[i];
            for (int32_t cc = c; cc < n; cc++) a = a + (float)element(t, k0 + j + i, cc) * oh[cc];
            out[j + i] = a * t->s[k0 + j + i];
        }
    }
    return j;
}
#endif

void attention_absorbed(const model* m, const qt* kv_b, int32_t l, const float* q, int32_t rows, int32_t pos0,
                        kv_cache* const* kvs, const int32_t* positions, const int32_t* topk_cnt,
                        const int32_t* topk_idx, float* scratch, int64_t stride, float* heads) {
    const int32_t H = m->num_attention_heads, nope = m->qk_nope_head_dim, rope = m->qk_rope_head_dim;
    const int32_t v = m->v_head_dim, hd = m->qk_head_dim, klr = m->kv_lora_rank;
    const int64_t kvw = nope + v;
    const float scale = m->attn_scale;
    auto item = [&](int64_t it, int slot) {
        float qh[ABSORB_MAX_RANK], oh[ABSORB_MAX_RANK];
        float* sc = scratch + (int64_t)slot * stride;
        {
            const int32_t r = (int32_t)(it / H), h = (int32_t)(it % H);
            const kv_cache* R = kvs ? kvs[r] : m->kv_cur;
            const int64_t p = positions ? positions[r] : (int64_t)pos0 + r;
            const attn_span sp = row_span(m, topk_cnt, topk_idx, r, R->start[l], p);
            float* o = heads + it * v;
            if (sp.len <= 0) {
                for (int32_t j = 0; j < v; j++) o[j] = 0.0f;
                return;
            }
            const float* qr = q + it * hd;
            const float* lat = R->lat[l];
            const float* pe = R->pe[l];

            // Fold the head's key rows into a latent query.
            for (int32_t c = 0; c < klr; c++) qh[c] = 0.0f;
            for (int32_t i = 0; i < nope; i++) absorb_key_row(kv_b, h * kvw + i, qr[i], qh, klr);

            int64_t t0 = 0;
#if defined(ORV_ISA512)
            // Sixteen positions at a time, one lane each.
            for (; t0 + 16 <= sp.len; t0 += 16) {
                const float* lts[16];
                const float* pes[16];
                for (int i = 0; i < 16; i++) {
                    lts[i] = lat + sp.at(t0 + i) * klr;
                    pes[i] = pe + sp.at(t0 + i) * rope;
                }
                __m512 acc = _mm512_setzero_ps();
                const int32_t c = dot16_rows(lts, qh, klr, &acc);
                const int32_t j = c == klr ? dot16_rows(pes, qr + nope, rope, &acc) : 0;
                float a16[16];
                _mm512_storeu_ps(a16, acc);
                for (int i = 0; i < 16; i++) {
                    float a = a16[i];
                    for (int32_t cc = c; cc < klr; cc++) a = a + qh[cc] * lts[i][cc];
                    for (int32_t jj = j; jj < rope; jj++) a = a + qr[nope + jj] * pes[i][jj];
                    sc[t0 + i] = a * scale;
                }
            }
#endif
            for (int64_t t = t0; t < sp.len; t++) {
                const int64_t pt = sp.at(t);
                const float* lt = lat + pt * klr;
                const float* pt_pe = pe + pt * rope;
                float acc = 0.0f;
                for (int32_t c = 0; c < klr; c++) acc = acc + qh[c] * lt[c];
                for (int32_t j = 0; j < rope; j++) acc = acc + qr[nope + j] * pt_pe[j];
                sc[t] = acc * scale;
            }
            softmax_span(sc, sp.len);

            for (int32_t c = 0; c < klr; c++) oh[c] = 0.0f;
            int32_t c0 = 0;
#if defined(ORV_ISA512)
            for (; c0 + 16 <= klr; c0 += 16) {
                __m512 ov = _mm512_setzero_ps();
                for (int64_t t = 0; t < sp.len; t++)
                    ov = _mm512_fmadd_ps(_mm512_set1_ps(sc[t]), _mm512_loadu_ps(lat + sp.at(t) * klr + c0), ov);
                _mm512_storeu_ps(oh + c0, ov);
            }
#endif
            if (c0 < klr)
                for (int64_t t = 0; t < sp.len; t++) {
                    const float* lt = lat + sp.at(t) * klr;
                    const float wt = sc[t];
                    for (int32_t c = c0; c < klr; c++) oh[c] = fmaf(wt, lt[c], oh[c]);
                }
            int32_t j0 = 0;
#if defined(ORV_ISA512)
            if (kv_b->type != QT_F32) j0 = value_rows16(kv_b, h * kvw + nope, v, oh, klr, o);
#endif
            for (int32_t j = j0; j < v; j++) o[j] = value_row(kv_b, h * kvw + nope + j, oh, klr);
        }
    };
    team_for((int64_t)rows * H, item);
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
