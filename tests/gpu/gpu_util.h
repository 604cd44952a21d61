// Helpers of the GPU backend tests: random matrices in every storage kind,
// their plain decoding, device buffers on the stand-in, and the summation
// error bound that results of different summation orders must stay within.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/rt.h"
#include "gpu/standin.h"
#include "runtime/matmul.h"
#include "runtime/qt.h"
#include "runtime/switches.h"

struct test_rng {
    uint64_t s;
    explicit test_rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
    float uniform() { return (float)((next() & 0xffffff) / 16777216.0 * 2.0 - 1.0); }  // [-1, 1)
};

// A host matrix in one storage kind: rows of row_bytes, offset-8 nibbles for
// kind 2 (the host layout), one scale per row for the integer kinds.
struct host_matrix {
    int kind, rows, cols;
    size_t row_bytes;
    std::vector<uint8_t> data;
    std::vector<float> scales;

    host_matrix(int kind_, int rows_, int cols_, uint64_t seed) : kind(kind_), rows(rows_), cols(cols_) {
        static const size_t div[4] = {0, 1, 2, 4};
        row_bytes = kind == 0 ? (size_t)cols * 4 : ((size_t)cols + div[kind] - 1) / div[kind];
        data.assign(row_bytes * rows, 0);
        scales.assign(rows, 1.0f);
        test_rng g(seed);
        for (int r = 0; r < rows; r++) {
            uint8_t* row = data.data() + (size_t)r * row_bytes;
            for (int c = 0; c < cols; c++) {
                uint32_t v = g.next();
                switch (kind) {
                case 0: ((float*)row)[c] = g.uniform(); break;
                case 1: ((int8_t*)row)[c] = (int8_t)(v & 0xff); break;
                case 2: row[c / 2] |= (uint8_t)((v & 15) << (4 * (c % 2))); break;
                default: row[c / 4] |= (uint8_t)((v & 3) << (2 * (c % 4))); break;
                }
            }
            if (kind == 2 && cols % 2) row[cols / 2] |= 0x80;  // the pad nibble is value 0
            if (kind != 0) scales[r] = 0.01f + 0.02f * (float)(g.next() % 100) / 100.0f;
        }
    }
    // Element value without the scale.
    double at(int r, int c) const {
        const uint8_t* row = data.data() + (size_t)r * row_bytes;
        switch (kind) {
        case 0: return ((const float*)row)[c];
        case 1: return ((const int8_t*)row)[c];
        case 2: return (double)((row[c / 2] >> (4 * (c % 2))) & 15) - 8;
        default: return (double)((row[c / 4] >> (2 * (c % 4))) & 3) - 2;
        }
    }
    double scale(int r) const { return kind == 0 ? 1.0 : scales[r]; }
    const float* scale_ptr() const { return kind == 0 ? nullptr : scales.data(); }
};

inline std::vector<float> random_floats(size_t n, uint64_t seed) {
    test_rng g(seed);
    std::vector<float> v(n);
    for (float& x : v) x = g.uniform();
    return v;
}

// Device copy of host bytes on the current device (device memory of bytes,
// at least 1).
inline void* dev_copy(const void* host, size_t bytes) {
    void* d = nullptr;
    EXPECT_EQ(g_gpu_rt->malloc_device(&d, bytes ? bytes : 1), 0);
    if (bytes) {
        EXPECT_EQ(g_gpu_rt->copy(d, host, bytes, GPU_H2D), 0);
    }
    return d;
}

template <class T>
inline T* dev_vec(const std::vector<T>& v) {
    return (T*)dev_copy(v.data(), v.size() * sizeof(T));
}

template <class T>
inline std::vector<T> dev_read(const void* d, size_t n) {
    std::vector<T> v(n);
    EXPECT_EQ(g_gpu_rt->copy(v.data(), d, n * sizeof(T), GPU_D2H), 0);
    return v;
}

// The device layout of a host matrix: 4-bit data as two's-complement nibbles.
inline std::vector<uint8_t> device_layout(const host_matrix& m) {
    std::vector<uint8_t> d = m.data;
    if (m.kind == 2)
        for (uint8_t& b : d) b ^= 0x88;
    return d;
}

// Two float sums of the same k terms in any two orders differ from the exact
// sum by at most k ulps of the sum of their magnitudes each.
inline double sum_bound(int64_t k, double abs_sum) { return (double)(k + 1) * std::ldexp(1.0, -23) * abs_sum + 1e-30; }

// The engine's record of a host matrix (its buffers stay the matrix's).
inline qt host_qt(host_matrix& m) {
    qt t;
    memset(&t, 0, sizeof t);
    t.type = m.kind;
    t.rows = m.rows;
    t.cols = m.cols;
    if (m.kind == 0) t.w = (float*)m.data.data();
    if (m.kind == 1) t.q8 = (int8_t*)m.data.data();
    if (m.kind >= 2) t.qp = m.data.data();
    t.s = m.scales.data();
    return t;
}

// The engine's CPU product of t with n vectors, with float activations (the
// integer-dot path quantizes them, which is more than a summation order).
inline std::vector<float> cpu_product(qt t, const float* x, int n) {
    t.on_gpu = 0;
    const int idot = g_idot, enabled = g_cuda_enabled;
    g_idot = 0;
    g_cuda_enabled = 0;
    std::vector<float> out((size_t)n * t.rows);
    matmul_qt(out.data(), x, &t, n);
    g_idot = idot;
    g_cuda_enabled = enabled;
    return out;
}

inline std::vector<float> cpu_product(host_matrix& m, const float* x, int n) { return cpu_product(host_qt(m), x, n); }

// Absorbed attention of one query row in float64 from the dequantized
// kv_b_proj w: latent query, scores, softmax, latent output, value rows.
inline std::vector<double> ref_absorb(const host_matrix& w, const std::vector<float>& q, const std::vector<float>& lat,
                                      const std::vector<float>& rope, int H, int nope, int rd, int v, int lora,
                                      int n_pos, float scale) {
    std::vector<double> out((size_t)H * v);
    for (int h = 0; h < H; h++) {
        int base = h * (nope + v);
        std::vector<double> ql(lora, 0.0), ol(lora, 0.0), sc(n_pos);
        for (int c = 0; c < lora; c++)
            for (int j = 0; j < nope; j++) ql[c] += q[h * (nope + rd) + j] * w.at(base + j, c) * w.scale(base + j);
        double mx = -1e300, sum = 0;
        for (int t = 0; t < n_pos; t++) {
            double s = 0;
            for (int c = 0; c < lora; c++) s += ql[c] * lat[(size_t)t * lora + c];
            for (int j = 0; j < rd; j++) s += (double)q[h * (nope + rd) + nope + j] * rope[(size_t)t * rd + j];
            sc[t] = s * scale;
            mx = std::max(mx, sc[t]);
        }
        for (int t = 0; t < n_pos; t++) sum += sc[t] = exp(sc[t] - mx);
        for (int t = 0; t < n_pos; t++)
            for (int c = 0; c < lora; c++) ol[c] += sc[t] / sum * lat[(size_t)t * lora + c];
        for (int j = 0; j < v; j++) {
            double s = 0;
            for (int c = 0; c < lora; c++) s += w.at(base + nope + j, c) * ol[c];
            out[(size_t)h * v + j] = s * w.scale(base + nope + j);
        }
    }
    return out;
}
