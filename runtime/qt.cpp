// Quantized weight tensor: storage layouts, quantization at load, the
// pre-quantized checkpoint form and the embedding-row read.
#include "runtime/qt.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/model.h"
#include "runtime/switches.h"

// Room for a tensor name with ".qs" appended.
enum { QT_NAME_CAP = 300 };

int64_t qt_row_bytes(int32_t kind, int64_t cols) {
    switch (kind) {
    case QT_F32: return 4 * cols;
    case QT_I8: return cols;
    case QT_I4: return (cols + 1) / 2;
    case QT_I2: return (cols + 3) / 4;
    default: die("qt_row_bytes: unknown storage kind %d\n", (int)kind);
    }
}

int64_t qt_bytes(int32_t kind, int64_t rows, int64_t cols) {
    int64_t row = qt_row_bytes(kind, cols);
    return kind == QT_F32 ? rows * row : rows * (row + 4);
}

// Widths whose integers fit their storage kind: 2..8 and 16 and above.
// 1 would give qmax 0 (a row of zeros), 9..15 a qmax past int8: refused
// rather than wrapped.
int qt_bits_ok(int bits) { return (bits >= 2 && bits <= 8) || bits >= 16; }

static void check_bits(const char* name, int bits) {
    if (qt_bits_ok(bits)) return;
    die("qt_from_disk: %s: bit width %d is not supported (2 to 8, or 16 and above for floats)\n", name, bits);
}

// Storage kind a fresh tensor of this width gets.
static int32_t kind_for_bits(int bits) {
    if (bits > 15) return QT_F32;
    if (bits > 4 || g_nopack) return QT_I8;
    if (bits <= 2) return QT_I2;
    return QT_I4;
}

static void shape_text(const st_tensor* e, char* buf, size_t cap) {
    size_t n = (size_t)snprintf(buf, cap, "[");
    for (int32_t k = 0; k < e->ndim && n < cap; k++)
        n += (size_t)snprintf(buf + n, cap - n, "%s%lld", k ? ", " : "", (long long)e->shape[k]);
    if (n < cap) snprintf(buf + n, cap - n, "]");
}

// Every buffer is sized from rows x cols: a tensor of another element count
// would be read past them.
static const st_tensor* float_tensor(const model* m, const char* name, int32_t rows, int32_t cols) {
    const st_tensor* e = st_find(&m->st, name);
    if (!e) die("missing tensor: %s\n", name);
    if (e->numel != (int64_t)rows * cols) {
        char shape[256];
        shape_text(e, shape, sizeof shape);
        die("qt_from_disk: %s has shape %s (%lld elements), expected [%d, %d]\n", name, shape, (long long)e->numel,
            rows, cols);
    }
    return e;
}

static void* data_ptr(const qt* t) {
    switch (t->type) {
    case QT_F32: return t->w;
    case QT_I8: return t->q8;
    default: return t->qp;
    }
}

// Buffers held are reused only for the same kind and shape.
static bool reusable(const qt* t, int32_t kind, int32_t rows, int32_t cols) {
    return t->type == kind && t->rows == rows && t->cols == cols && data_ptr(t) && (kind == QT_F32 || t->s);
}

// The buffers a qt holds here are its own (the expert loader clears slab and
// mapping pointers before a quantize-at-load fill), so a refill of another
// kind or shape releases them instead of leaking them.
static void free_owned(qt* t) {
    void* p[4] = {t->w, t->q8, t->qp, t->s};
    for (int i = 0; i < 4; i++) {
        bool seen = false;
        for (int j = 0; j < i; j++) seen = seen || p[j] == p[i];
        if (p[i] && !seen) free(p[i]);
    }
}

static void alloc_kind(qt* t, int32_t kind, int32_t rows, int32_t cols) {
    free_owned(t);
    t->type = kind;
    t->rows = rows;
    t->cols = cols;
    t->w = nullptr;
    t->q8 = nullptr;
    t->qp = nullptr;
    t->s = nullptr;
    if (kind == QT_F32) {
        t->w = falloc((int64_t)rows * cols);
        return;
    }
    int64_t bytes = (int64_t)rows * qt_row_bytes(kind, cols);
    if (kind == QT_I8) t->q8 = (int8_t*)xmalloc((size_t)bytes);
    else t->qp = (uint8_t*)xmalloc((size_t)bytes);
    t->s = falloc(rows);
}

// Pre-quantized: the packed bytes as stored, scales from the companion.
static void load_prequant(model* m, const char* name, const char* qs_name, const st_tensor* qs, int32_t rows,
                          int32_t cols, int drop, qt* t) {
    const st_tensor* e = st_find(&m->st, name);
    if (!e) die("missing tensor: %s\n", name);
    int64_t r = rows;
    int64_t b8 = r * cols, b4 = r * ((cols + 1) / 2), b2 = r * ((cols + 3) / 4);
    int32_t kind;
    if (e->size == b8) kind = QT_I8;
    else if (e->size == b4) kind = QT_I4;
    else if (e->size == b2) kind = QT_I2;
    else
        die("qt_from_disk: %s: %lld packed bytes match no layout of [%d, %d] (int8 %lld, int4 %lld, int2 %lld)\n",
            name, (long long)e->size, rows, cols, (long long)b8, (long long)b4, (long long)b2);
    if (qs->dtype == ST_I8 || qs->numel != r)
        die("qt_from_disk: %s holds %lld %s values, expected %d float scales (one per row)\n", qs_name,
            (long long)qs->numel, qs->dtype == ST_I8 ? "byte" : "float", rows);
    if (!reusable(t, kind, rows, cols)) alloc_kind(t, kind, rows, cols);
    st_read_raw(&m->st, name, data_ptr(t), drop);
    st_read_f32(&m->st, qs_name, t->s, drop);
}

// Defined arithmetic of one row: amax ignores NaN, a division (not a
// reciprocal multiply) and round-to-nearest-even before the clamp.
static void quant_row(const float* x, int32_t cols, int32_t kind, int bits, uint8_t* dst, float* scale_out) {
    int32_t qmax = (1 << (bits - 1)) - 1;
    float amax = 0.0f;
    for (int32_t c = 0; c < cols; c++) {
        float a = fabsf(x[c]);
        if (a > amax) amax = a;
    }
    float scale = amax / (float)qmax;
    if (scale < 1e-8f) scale = 1e-8f;
    *scale_out = scale;
    long lo = kind == QT_I8 ? -(long)(qmax + 1) : kind == QT_I4 ? -8 : -2;
    int64_t stride = qt_row_bytes(kind, cols);
    if (kind != QT_I8) memset(dst, 0, (size_t)stride);
    for (int32_t c = 0; c < cols; c++) {
        long q = lrintf(x[c] / scale);
        if (q < lo) q = lo;
        if (q > qmax) q = qmax;
        if (kind == QT_I8) {
            dst[c] = (uint8_t)(int8_t)q;
        } else if (kind == QT_I4) {
            dst[c / 2] |= (uint8_t)((q + 8) << (4 * (c & 1)));
        } else {
            dst[c / 4] |= (uint8_t)((q + 2) << (2 * (c & 3)));
        }
    }
    if (kind == QT_I4 && (cols & 1)) dst[cols / 2] |= 0x80;  // pad nibble: value 0
}

static void quantize(model* m, const char* name, int bits, int drop, qt* t) {
    int64_t rows = t->rows, cols = t->cols;
    float* tmp = falloc(rows * cols);
    st_read_f32(&m->st, name, tmp, drop);
    uint8_t* base = t->type == QT_I8 ? (uint8_t*)t->q8 : t->qp;
    int64_t stride = qt_row_bytes(t->type, cols);
    int32_t kind = t->type;
    float* s = t->s;
#pragma omp parallel
    {
        int64_t nt = omp_get_num_threads(), id = omp_get_thread_num();
        int64_t q = rows / nt, rem = rows % nt;
        int64_t r0 = id < rem ? id * (q + 1) : id * q + rem;
        int64_t r1 = r0 + (id < rem ? q + 1 : q);
        for (int64_t r = r0; r < r1; r++)
            quant_row(tmp + r * cols, (int32_t)cols, kind, bits, base + r * stride, &s[r]);
    }
    free(tmp);
}

void qt_from_disk(model* m, const char* name, int32_t rows, int32_t cols, int bits, int drop, qt* t) {
    check_bits(name, bits);
    if (rows < 0 || cols < 0) die("qt_from_disk: %s: negative shape [%d, %d]\n", name, rows, cols);
    // A cut companion name could be the tensor's own name: refuse, never truncate.
    size_t len = strlen(name);
    if (len + 4 > QT_NAME_CAP)
        die("qt_from_disk: tensor name too long for its \".qs\" companion (%zu bytes, limit %d): %s\n", len,
            QT_NAME_CAP - 4, name);
    char qs_name[QT_NAME_CAP];
    memcpy(qs_name, name, len);
    memcpy(qs_name + len, ".qs", 4);

    const st_tensor* qs = st_find(&m->st, qs_name);
    if (qs) {
        load_prequant(m, name, qs_name, qs, rows, cols, drop, t);
        return;
    }
    float_tensor(m, name, rows, cols);
    int32_t kind = kind_for_bits(bits);
    if (!reusable(t, kind, rows, cols)) alloc_kind(t, kind, rows, cols);
    if (kind == QT_F32) {
        st_read_f32(&m->st, name, t->w, drop);
        return;
    }
    quantize(m, name, bits, drop, t);
}

const void* qt_data(const qt* t) {
    return t->type == QT_F32 ? (const void*)t->w : t->type == QT_I8 ? (const void*)t->q8 : (const void*)t->qp;
}

#if ORV_GPU
int64_t g_cuda_dense_projected[16];
static uint64_t g_cuda_rr = 0;
#endif

qt qt_load(model* m, const char* name, int32_t rows, int32_t cols, int bits) {
    qt t;
    memset(&t, 0, sizeof t);
    qt_from_disk(m, name, rows, cols, bits, 0, &t);
    t.dev = 0;
    t.on_gpu = 0;
#if ORV_GPU
    // Dense tensors take the devices in turn; the first product uploads them,
    // and the projected bytes keep room for them in the expert tier's budget.
    if (g_cuda_enabled && g_cuda_dense && g_cuda_ndev > 0) {
        int idx = (int)(g_cuda_rr++ % (uint64_t)g_cuda_ndev);
        t.dev = g_cuda_devices[idx];
        g_cuda_dense_projected[idx] += qt_bytes(t.type, t.rows, t.cols);
        t.on_gpu = 1;
    }
#endif
    return t;
}

void embed_row(const model* m, int32_t token, float* dst) {
    const qt* e = &m->embed_tokens;
    int32_t h = m->hidden_size;
    if (token < 0 || token >= e->rows) die("embed_row: token %d outside the vocabulary (0..%d)\n", token, e->rows - 1);
    if (e->cols != h) die("embed_row: embedding rows of %d values, hidden_size %d\n", e->cols, h);
    int64_t r = token;
    switch (e->type) {
    case QT_F32: memcpy(dst, e->w + r * h, (size_t)h * sizeof(float)); return;
    case QT_I8: {
        const int8_t* q = e->q8 + r * h;
        float s = e->s[r];
        for (int32_t c = 0; c < h; c++) dst[c] = (float)q[c] * s;
        return;
    }
    case QT_I4: {
        const uint8_t* p = e->qp + r * ((h + 1) / 2);
        float s = e->s[r];
        for (int32_t c = 0; c < h; c++) dst[c] = (float)(((p[c / 2] >> (4 * (c & 1))) & 15) - 8) * s;
        return;
    }
    case QT_I2: {
        const uint8_t* p = e->qp + r * ((h + 3) / 4);
        float s = e->s[r];
        for (int32_t c = 0; c < h; c++) dst[c] = (float)(((p[c / 4] >> (2 * (c & 3))) & 3) - 2) * s;
        return;
    }
    default: die("embed_row: unknown storage kind %d\n", (int)e->type);
    }
}
