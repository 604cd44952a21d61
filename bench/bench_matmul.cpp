// Matrix-kernel bandwidth: weight bytes and weights streamed per second by
// matmul_qt, next to this machine's own memory read bandwidth measured in the
// same run, for one thread and for all threads, on the engine's shapes and on
// a matrix far larger than the caches. Results are checked against the
// scalar references before anything is timed. The closing table gives the
// one-vector figures in weights per second, so formats of different sizes
// compare, against the memory bound in weights per second.
//
//   bench_matmul [seconds per measurement, default 0.25] [kind name filter]
#include <immintrin.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/settings.h"
#include "runtime/common.h"
#include "runtime/matmul.h"
#include "bench/limits.h"

namespace {

double g_secs = 0.25;

uint64_t g_seed = 0x9E3779B97F4A7C15ull;
uint64_t next_u64() {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 7;
    g_seed ^= g_seed << 17;
    return g_seed;
}

void* big_alloc(size_t bytes) {
    void* p = aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (!p) die("bench: OOM for %zu bytes\n", bytes);
    return p;
}

// Random bytes, filled in parallel so the pages are spread like the engine's.
void fill_random(uint8_t* p, size_t bytes, uint64_t seed) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < (int64_t)(bytes / 8); i++) {
        uint64_t z = seed + (uint64_t)i * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        memcpy(p + i * 8, &z, 8);
    }
    for (size_t i = bytes / 8 * 8; i < bytes; i++) p[i] = (uint8_t)(seed >> (i % 8));
}

// ---------------------------------------------------------------------------
// Memory read bandwidth: 1.5 GB read in 4 MB items on the team (limits.h).

const size_t READ_BYTES = (size_t)3 << 29;

typedef bench_rate rate;

rate read_bandwidth(int threads) {
    omp_set_num_threads(threads);
    rate r = bench_memory_bandwidth(READ_BYTES, 9);
    r.best /= 1e9;
    r.med /= 1e9;
    return r;
}

// ---------------------------------------------------------------------------
// Tensors.

struct kind_desc {
    const char* name;
    int32_t type;
    int idot;   // g_idot during the run
    int acc512; // g_i4_acc512 during the run
};

const kind_desc KINDS[] = {
    {"f32", QT_F32, 1, 1},
    {"int8", QT_I8, 1, 1},           // integer-dot path (default)
    {"int8 IDOT=0", QT_I8, 0, 1},    // float activations
    {"int4", QT_I4, 1, 1},           // 512-bit accumulation at n=1, integer-dot for n>=2 (default)
    {"int4 I4_ACC512=0", QT_I4, 1, 0},  // 8-lane form at n=1 (the expert gate/up path)
    {"int4 IDOT=0", QT_I4, 0, 1},    // float activations for every n
    {"int2", QT_I2, 1, 1},
};

int64_t row_bytes(int32_t type, int64_t cols) {
    switch (type) {
    case QT_F32: return 4 * cols;
    case QT_I8: return cols;
    case QT_I4: return (cols + 1) / 2;
    default: return (cols + 3) / 4;
    }
}

// Weights and scales of a tensor of rows x cols; f32 values kept small and
// finite (random bit patterns would hold NaNs and infinities).
qt make_qt(int32_t type, int32_t rows, int32_t cols, uint64_t seed) {
    qt t;
    memset(&t, 0, sizeof t);
    t.type = type;
    t.rows = rows;
    t.cols = cols;
    size_t bytes = (size_t)(rows * row_bytes(type, cols));
    uint8_t* data = (uint8_t*)big_alloc(bytes);
    fill_random(data, bytes, seed);
    if (type == QT_F32) {
        float* w = (float*)data;
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < (int64_t)rows * cols; i++) {
            uint32_t u;
            memcpy(&u, &w[i], 4);
            w[i] = (float)(int32_t)(u >> 8) * (1.0f / 8388608.0f) - 1.0f;
        }
        t.w = w;
    } else {
        if (type == QT_I8) t.q8 = (int8_t*)data;
        else t.qp = data;
        t.s = (float*)big_alloc((size_t)rows * 4);
        for (int32_t r = 0; r < rows; r++) t.s[r] = 0.001f + (float)(next_u64() % 1000) * 1e-6f;
    }
    return t;
}

void free_qt(qt* t) {
    free(t->w);
    free(t->q8);
    free(t->qp);
    free(t->s);
}

int64_t tensor_bytes(const qt& t) {
    int64_t b = (int64_t)t.rows * row_bytes(t.type, t.cols);
    return t.type == QT_F32 ? b : b + 4 * (int64_t)t.rows;
}

std::vector<float> make_x(int n, int32_t cols) {
    std::vector<float> x((size_t)n * cols + 1);
    for (auto& v : x) v = (float)((int64_t)(next_u64() % 2001) - 1000) / 1000.0f;
    return x;
}

// ---------------------------------------------------------------------------
// Correctness against the scalar references (and, for the integer-dot path,
// a plain quantization and int64 sum written here).

float quant_ref(const float* x, int64_t cols, int8_t* q) {
    float amax = 0;
    for (int64_t k = 0; k < cols; k++)
        if (fabsf(x[k]) > amax) amax = fabsf(x[k]);
    float xs = amax / 127.0f > 1e-12f ? amax / 127.0f : 1e-12f;
    float inv = 1.0f / xs;
    for (int64_t k = 0; k < cols; k++) q[k] = (int8_t)(int32_t)nearbyintf(inv * x[k]);
    return xs;
}

float expected(const qt& t, const float* x, int n, int v, int32_t r, const kind_desc& kd) {
    int64_t cols = t.cols;
    const float* xv = x + (int64_t)v * cols;
    int64_t stride = row_bytes(t.type, cols);
    bool idot = kd.idot && (t.type == QT_I8 || (t.type == QT_I4 && n >= 2));
    if (idot) {
        std::vector<int8_t> q(cols + 1);
        float xs = quant_ref(xv, cols, q.data());
        int64_t isum = t.type == QT_I8 ? dot_i8i8_ref(t.q8 + r * stride, q.data(), cols)
                                       : dot_i4i8_ref(t.qp + r * stride, q.data(), cols);
        return ((float)isum * t.s[r]) * xs;
    }
    switch (t.type) {
    case QT_F32: return matmul_f32_ref(t.w + r * cols, xv, cols);
    case QT_I8: return matmul_q_ref(t.q8 + r * stride, t.s[r], xv, cols);
    case QT_I4:
        return kd.acc512 ? matmul_i4_acc512_ref(t.qp + r * stride, t.s[r], xv, cols)
                         : matmul_i4_ref(t.qp + r * stride, t.s[r], xv, cols);
    default: return matmul_i2_ref(t.qp + r * stride, t.s[r], xv, cols);
    }
}

void set_kind(const kind_desc& kd) {
    g_idot = kd.idot;
    g_i4_acc512 = kd.acc512;
}

int check_all() {
    static const int32_t shapes[][2] = {{37, 7168}, {29, 1536}, {13, 1001}, {5, 4097}, {3, 31}};
    int bad = 0;
    for (const kind_desc& kd : KINDS) {
        set_kind(kd);
        for (const auto& sh : shapes) {
            qt t = make_qt(kd.type, sh[0], sh[1], next_u64());
            for (int n : {1, 2, 3, 5}) {
                std::vector<float> x = make_x(n, sh[1]);
                std::vector<float> out((size_t)n * sh[0]);
                matmul_qt(out.data(), x.data(), &t, n);
                for (int v = 0; v < n && !bad; v++)
                    for (int32_t r = 0; r < sh[0]; r++) {
                        float e = expected(t, x.data(), n, v, r, kd), g = out[(size_t)v * sh[0] + r];
                        if (memcmp(&e, &g, 4) != 0) {
                            fprintf(stderr, "bench: %s %dx%d n=%d v=%d row %d: %.9g != reference %.9g\n", kd.name,
                                    sh[0], sh[1], n, v, r, g, e);
                            bad = 1;
                            break;
                        }
                    }
            }
            free_qt(&t);
        }
    }
    return bad;
}

// ---------------------------------------------------------------------------
// Timing: rotate over enough copies of the tensor that together they are far
// larger than the caches, so every product streams its weights from memory.

const size_t ROTATION_BYTES = (size_t)512 << 20;

// One run is one pass over every copy; runs repeat for g_secs.
rate time_case(std::vector<qt>& copies, const float* x, float* out, int n, int threads) {
    omp_set_num_threads(threads);
    size_t nc = copies.size();
    for (size_t i = 0; i < nc; i++) matmul_qt(out, x, &copies[i], n);  // wake the threads
    std::vector<double> runs;
    double start = now_sec();
    do {
        double t0 = now_sec();
        for (size_t i = 0; i < nc; i++) matmul_qt(out, x, &copies[i], n);
        double dt = now_sec() - t0;
        runs.push_back((double)tensor_bytes(copies[0]) * (double)nc / dt / 1e9);
    } while (runs.size() < 3 || now_sec() - start < g_secs);
    return bench_summarize(runs);
}

}  // namespace

// Weights per byte of a kind's data (row scales aside).
double weights_per_byte(int32_t type) { return type == QT_F32 ? 0.25 : type == QT_I8 ? 1 : type == QT_I4 ? 2 : 4; }

struct headline {
    const char* what;
    const char* kind;  // KINDS name
    double gw_best = 0, gw_med = 0, bound_best = 0, bound_med = 0;
};

int main(int argc, char** argv) {
    bench_reexec(argv);
    if (argc > 1) g_secs = atof(argv[1]);
    if (!(g_secs > 0)) g_secs = 0.25;
    const char* only = argc > 2 ? argv[2] : nullptr;
    int all = omp_get_max_threads();

    printf("matmul bench: form %s, %d threads, load average %.2f\n", matmul_form_name(), all, bench_load_average());
    if (check_all()) return 1;
    printf("correctness: every kind matches its scalar reference bit for bit\n");

    rate bw1 = read_bandwidth(1), bwall = read_bandwidth(all);
    printf("memory read bandwidth (1.5 GB, 9 runs, 4 MB items on the thread team): 1 thread best %.1f median %.1f "
           "GB/s, %d threads best %.1f median %.1f GB/s\n",
           bw1.best, bw1.med, all, bwall.best, bwall.med);
    fflush(stdout);

    // The engine's shapes, then one far larger than the caches.
    static const int32_t shapes[][2] = {{2048, 7168}, {7168, 2048}, {2048, 1536}, {4096, 4096}, {16384, 16384}};
    const int32_t HUGE_ROWS = 16384;
    headline heads[] = {{"int8 single-token product", "int8"},
                        {"int4 single-token product", "int4"},
                        {"int2 single-token product", "int2"}};
    printf("\nGB/s of weight bytes (data and row scales) and G weights/s; ratio = GB/s / memory read bandwidth, "
           "best/best and median/median\n");
    printf("%-18s %-11s %2s | %8s %5s %8s %5s | %8s %5s %8s %5s | %9s %9s\n", "kind", "rows x cols", "n", "1t best",
           "ratio", "1t med", "ratio", "all best", "ratio", "all med", "ratio", "Gw/s best", "Gw/s med");
    for (const kind_desc& kd : KINDS) {
        if (only && strcmp(only, kd.name) != 0) continue;
        set_kind(kd);
        for (const auto& sh : shapes) {
            // The huge shape for the integer kinds only (a float copy would be 1 GB).
            if (sh[0] == HUGE_ROWS && kd.type == QT_F32) continue;
            qt first = make_qt(kd.type, sh[0], sh[1], next_u64());
            size_t bytes = (size_t)tensor_bytes(first);
            size_t nc = std::max<size_t>(2, (ROTATION_BYTES + bytes - 1) / bytes);
            std::vector<qt> copies{first};
            for (size_t i = 1; i < nc; i++) copies.push_back(make_qt(kd.type, sh[0], sh[1], next_u64()));
            for (int n : {1, 2, 4, 8}) {
                std::vector<float> x = make_x(n, sh[1]);
                std::vector<float> out((size_t)n * sh[0]);
                // One thread on the huge shape takes long and says nothing new.
                rate g1 = sh[0] == HUGE_ROWS ? rate{0, 0} : time_case(copies, x.data(), out.data(), n, 1);
                rate ga = time_case(copies, x.data(), out.data(), n, all);
                const double wpb = (double)sh[0] * sh[1] / (double)tensor_bytes(first);
                char shape[32];
                snprintf(shape, sizeof shape, "%dx%d", sh[0], sh[1]);
                printf("%-18s %-11s %2d | %8.1f %5.2f %8.1f %5.2f | %8.1f %5.2f %8.1f %5.2f | %9.1f %9.1f\n", kd.name,
                       shape, n, g1.best, g1.best / bw1.best, g1.med, g1.med / bw1.med, ga.best, ga.best / bwall.best,
                       ga.med, ga.med / bwall.med, ga.best * wpb, ga.med * wpb);
                fflush(stdout);
                for (headline& h : heads)
                    if (n == 1 && strcmp(h.kind, kd.name) == 0 && sh[0] == HUGE_ROWS) {
                        h.gw_best = ga.best * wpb;
                        h.gw_med = ga.med * wpb;
                        h.bound_best = bwall.best * weights_per_byte(kd.type);
                        h.bound_med = bwall.med * weights_per_byte(kd.type);
                    }
            }
            for (qt& t : copies) free_qt(&t);
        }
    }
    omp_set_num_threads(all);
    printf("\none-vector products on %dx%d, all threads (G weights/s; bound = memory read bandwidth x weights per "
           "byte, same run)\n",
           HUGE_ROWS, HUGE_ROWS);
    printf("%-28s | %9s %9s | %9s %9s | %6s %6s\n", "what", "best", "median", "bound", "bound", "ratio", "ratio");
    for (const headline& h : heads)
        if (h.bound_best > 0)
            printf("%-28s | %9.1f %9.1f | %9.1f %9.1f | %6.2f %6.2f\n", h.what, h.gw_best, h.gw_med, h.bound_best,
                   h.bound_med, h.gw_best / h.bound_best, h.gw_med / h.bound_med);
    printf("load average at the end %.2f\n", bench_load_average());
    return 0;
}
