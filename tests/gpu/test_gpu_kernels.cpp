// Device kernels on the stand-in against plain float64 references and the
// engine's CPU kernels: exact where the arithmetic is exact (byte rewrites,
// integer codes and integer dots), within the summation bound elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/kernels.h"
#include "runtime/matmul.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "tests/gpu/gpu_util.h"

namespace {

class Kernels : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no kernel runs without a current
    // device.
    void SetUp() override {
        standin_reset(1, 1ull << 32);
        ASSERT_EQ(g_gpu_rt->set_device(0), 0);
    }
    // gtest calls this even when an ASSERT ended the test early, so the next test still finds the
    // two-device setup.
    void TearDown() override { standin_reset(2, 8000000000ull); }
};

// Row r of m times vector x (cols floats): exact value and the bound for it.
void ref_dot(const host_matrix& m, int r, const float* x, double* value, double* bound) {
    // The bound grows with the sum of magnitudes, not with the result: terms 5 and -5 cancel to 0
    // but still leave room for rounding at the size of 10. The row scale is a common factor, so it
    // is applied once after the loop.
    double sum = 0, abs_sum = 0;
    for (int c = 0; c < m.cols; c++) {
        double p = m.at(r, c) * x[c];
        sum += p;
        abs_sum += fabs(p);
    }
    *value = sum * m.scale(r);
    *bound = sum_bound(m.cols, abs_sum * m.scale(r));
}

TEST_F(Kernels, OffsetToSignedRewritesExactlyTheGivenBytes) {
    // The sizes lie on both sides of 256, and 1 checks the shortest rewrite. The 300 bytes kept
    // after n show any write past the end.
    for (size_t n : {1, 255, 256, 257, 1000}) {
        std::vector<uint8_t> host(n + 300);
        // 37 is odd, so 256 consecutive bytes take every value once. The pattern needs no seed and
        // can be recomputed from the index.
        for (size_t i = 0; i < host.size(); i++) host[i] = (uint8_t)(i * 37 + 11);
        host[0] = 0x8F;
        uint8_t* d = (uint8_t*)dev_vec(host);
        ASSERT_EQ(k_offset_to_signed_s4(nullptr, d, n), 0);
        std::vector<uint8_t> back = dev_read<uint8_t>(d, host.size());
        EXPECT_EQ(back[0], 0x07) << "offset nibbles F and 8 are 7 and 0";
        // XOR with 0x88 flips the top bit of both nibbles, which turns an offset code (value + 8)
        // into two's complement. Code 3 means -5, and 3 ^ 8 = 0xB is -5 in four bits. Bytes from n
        // on must come back as uploaded.
        for (size_t i = 0; i < host.size(); i++)
            ASSERT_EQ(back[i], i < n ? (uint8_t)(host[i] ^ 0x88) : host[i]) << "n " << n << " byte " << i;
        g_gpu_rt->free_device(d);
    }
}

TEST_F(Kernels, QuantMatmulMatchesTheCpuKernelsForEveryKind) {
    // Column counts just below, at and above 256, and 513 just above twice that, test where a row
    // may be split. Seven columns leave the last byte of a packed row partly used.
    struct shape {
        int rows, cols, n;
    } shapes[] = {{1, 1, 1}, {3, 7, 2}, {2, 255, 1}, {5, 256, 3}, {2, 257, 2}, {3, 513, 1}, {4, 600, 5}};
    for (int kind = 0; kind < 4; kind++)
        for (const shape& sh : shapes) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " rows " + std::to_string(sh.rows) + " cols " +
                         std::to_string(sh.cols) + " n " + std::to_string(sh.n));
            host_matrix m(kind, sh.rows, sh.cols, 100 + kind * 31 + sh.cols);
            std::vector<float> x = random_floats((size_t)sh.n * sh.cols, 7 + sh.cols);
            void* w = dev_vec(device_layout(m));
            // Kind 0 has no row scales, so the kernel gets a null scale pointer for it.
            float* s = kind ? dev_vec(m.scales) : nullptr;
            float* dx = dev_vec(x);
            // Three floats after the n x rows results hold a marker. 1234.5 is exact in float, so
            // the equality check after the loops is valid.
            std::vector<float> sentinel((size_t)sh.n * sh.rows + 3, 1234.5f);
            float* out = dev_vec(sentinel);
            // The call takes the vector count, then columns, then rows, the reverse of the host
            // matrix's order. Swapping the two would still compile.
            ASSERT_EQ(k_quant_matmul(nullptr, out, dx, w, s, kind, sh.n, sh.cols, sh.rows, m.row_bytes), 0);
            std::vector<float> got = dev_read<float>(out, sentinel.size());
            std::vector<float> cpu = cpu_product(m, x.data(), sh.n);
            for (int t = 0; t < sh.n; t++)
                for (int r = 0; r < sh.rows; r++) {
                    double v, b;
                    // Vectors are packed end to end, as are results. For shape {3, 7, 2}, vector 1
                    // starts at x[7] and its row 2 result is out[5].
                    ref_dot(m, r, x.data() + (size_t)t * sh.cols, &v, &b);
                    float g = got[(size_t)t * sh.rows + r];
                    EXPECT_NEAR(g, v, b) << "t " << t << " r " << r;
                    // If both kernels are within b of the exact value, they can differ from each
                    // other by up to 2b.
                    EXPECT_NEAR(g, cpu[(size_t)t * sh.rows + r], 2 * b) << "against the CPU kernel";
                }
            for (size_t i = (size_t)sh.n * sh.rows; i < sentinel.size(); i++) EXPECT_EQ(got[i], 1234.5f);
            for (void* p : {w, (void*)s, (void*)dx, (void*)out}) g_gpu_rt->free_device(p);
        }
}

TEST_F(Kernels, QuantMatmulDecodesTwoBitFieldsAsMinusTwoToOne) {
    // One row of fields 0, 1, 2, 3; the four unit vectors pick each element.
    uint8_t row = 0 | 1 << 2 | 2 << 4 | 3 << 6;
    float scale = 1.0f;
    std::vector<float> x(16, 0.0f);
    // Index t * 4 + t sets 0, 5, 10 and 15, the diagonal of a 4 x 4 identity matrix, so output t
    // is column t's weight alone.
    for (int t = 0; t < 4; t++) x[t * 4 + t] = 1.0f;
    uint8_t* w = (uint8_t*)dev_copy(&row, 1);
    float* s = (float*)dev_copy(&scale, 4);
    float* dx = dev_vec(x);
    float* out = dev_vec(std::vector<float>(4, 99.0f));
    ASSERT_EQ(k_quant_matmul(nullptr, out, dx, w, s, 3, 4, 4, 1, 1), 0);
    std::vector<float> got = dev_read<float>(out, 4);
    // Exact equality holds because each sum has at most one nonzero term and the scale is 1. Field
    // f decodes to f - 2.
    EXPECT_EQ(got, (std::vector<float>{-2, -1, 0, 1}));
}

TEST_F(Kernels, QuantMatmulCoversVectorsBeyondTheGridLimit) {
    // More vectors than a grid dimension may hold: the capped grid strides,
    // and a block that takes a second vector reuses its shared memory.
    const int n = KL_GRID_YZ_MAX + 3, cols = 40;
    std::vector<float> x((size_t)n * cols), w(cols);
    for (int c = 0; c < cols; c++) w[c] = (float)(c + 1);
    for (int t = 0; t < n; t++)
        for (int c = 0; c < cols; c++) x[(size_t)t * cols + c] = (float)((t + c) % 7);
    float* dw = dev_vec(w);
    float* dx = dev_vec(x);
    // No true result is negative, so a vector that the capped grid skipped would still show -1.
    float* out = dev_vec(std::vector<float>(n, -1.0f));
    ASSERT_EQ(k_quant_matmul(nullptr, out, dx, dw, nullptr, 0, n, cols, 1, cols * 4), 0);
    std::vector<float> got = dev_read<float>(out, n);
    for (int t = 0; t < n; t++) {
        int64_t want = 0;  // small integers: every order of float additions is exact
        // The sum is at most 6 * (1 + ... + 40) = 4920, far below 2^24, so the float results are
        // exact and can be compared with equality.
        for (int c = 0; c < cols; c++) want += (int64_t)(c + 1) * ((t + c) % 7);
        ASSERT_EQ(got[t], (float)want) << t;
    }
}

TEST_F(Kernels, SiluMulMatchesItsDefinition) {
    const size_t n = 700;
    std::vector<float> a = random_floats(n, 3), b = random_floats(n, 4);
    for (size_t i = 0; i < n; i++) a[i] *= 30.0f;  // deep into both tails
    float* da = dev_vec(a);
    float* db = dev_vec(b);
    // The kernel works in place: da holds the gate input and then the product. Passing n - 1
    // leaves the last element as a guard, checked against the host copy of a.
    ASSERT_EQ(k_silu_mul(nullptr, da, db, n - 1), 0);
    std::vector<float> got = dev_read<float>(da, n);
    for (size_t i = 0; i + 1 < n; i++) {
        double g = a[i], ref = g / (1.0 + exp(-g)) * b[i];
        // The tolerance is relative, about three float epsilons. The 1e-37 floor covers results
        // deep in the negative tail, where floats near the smallest normal value lose relative
        // precision.
        EXPECT_NEAR(got[i], ref, 4e-7 * fabs(ref) + 1e-37) << i;
    }
    EXPECT_EQ(got[n - 1], a[n - 1]) << "past n untouched";
}

// The codes and scale the activation quantizer must give, written plainly.
void ref_quantize(const float* x, int cols, std::vector<uint8_t>* q, float* scale) {
    // A comparison with NaN is false, so NaN never becomes amax. The largest magnitude maps to
    // code 7 or -7, and a row without a nonzero number gets scale 0.
    float amax = 0;
    for (int c = 0; c < cols; c++)
        if (fabsf(x[c]) > amax) amax = fabsf(x[c]);
    *scale = amax > 0 ? amax / 7.0f : 0.0f;
    // The bytes must start at zero because codes are ORed in. With an odd column count the last
    // high nibble stays 0: 33 columns take 17 bytes.
    q->assign((cols + 1) / 2, 0);
    for (int c = 0; c < cols; c++) {
        // The test on the scale avoids 0 / 0 for an all-zero row. In the default rounding mode
        // rintf sends ties to even, so 2.5 becomes 2 and 3.5 becomes 4.
        float v = *scale > 0 ? rintf(x[c] / *scale) : 0.0f;
        // NaN must go before the clamp, whose comparisons would let it through to an int cast that
        // is undefined for it.
        if (std::isnan(v)) v = 0;
        // Even columns fill the low nibble and odd ones the high nibble: codes -3 and 5 pack to
        // 0x5D.
        v = v < -7 ? -7 : v > 7 ? 7 : v;
        (*q)[c / 2] |= (uint8_t)(((int)v & 15) << (4 * (c % 2)));
    }
}

TEST_F(Kernels, QuantizeS4RowsGivesTheDefinedCodes) {
    // One column makes row 2 nothing but NaN, so its scale and code must both be 0.
    for (int cols : {1, 33, 300}) {
        const int rows = 3;
        std::vector<float> x = random_floats((size_t)rows * cols, cols);
        for (int c = 0; c < cols; c++) x[cols + c] = 0.0f;  // an all-zero row
        x[2 * cols] = NAN;                                   // a NaN never sets the scale
        float* dx = dev_vec(x);
        size_t nb = (cols + 1) / 2;
        uint8_t* q = (uint8_t*)dev_vec(std::vector<uint8_t>(rows * nb, 0));
        // Scales start at -1 so that a written 0 for the all-zero row differs from a scale never
        // written.
        float* qs = dev_vec(std::vector<float>(rows, -1.0f));
        ASSERT_EQ(k_quantize_s4_rows(nullptr, q, qs, dx, rows, cols), 0);
        std::vector<uint8_t> got = dev_read<uint8_t>(q, rows * nb);
        std::vector<float> gs = dev_read<float>(qs, rows);
        for (int r = 0; r < rows; r++) {
            std::vector<uint8_t> want;
            float ws;
            ref_quantize(x.data() + (size_t)r * cols, cols, &want, &ws);
            EXPECT_EQ(gs[r], ws) << "cols " << cols << " row " << r;
            // Whole bytes are compared, so for odd column counts the unused high nibble must be 0
            // too.
            EXPECT_EQ(std::vector<uint8_t>(got.begin() + r * nb, got.begin() + (r + 1) * nb), want)
                << "cols " << cols << " row " << r;
        }
        EXPECT_EQ(gs[1], 0.0f);
    }
}

// A group of experts on the device with its host matrices.
struct test_group {
    std::vector<host_matrix> mats;  // expert i: gate 3i, up 3i + 1, down 3i + 2
    std::vector<void*> dev;         // device buffers to free
    std::vector<GroupDesc> desc;
    int rows_total = 0, max_rows = 0;

    // Gate and up map hidden to inter and down maps back, hence the swapped dimensions. Each
    // matrix has its own seed, so picking the wrong expert or the wrong one of gate and up changes
    // the results.
    test_group(const std::vector<int>& rows, const std::vector<int>& kinds, int hidden, int inter) {
        for (size_t e = 0; e < rows.size(); e++) {
            mats.emplace_back(kinds[e], inter, hidden, 500 + e * 3);
            mats.emplace_back(kinds[e], inter, hidden, 501 + e * 3);
            mats.emplace_back(kinds[e], hidden, inter, 502 + e * 3);
            GroupDesc g;
            memset(&g, 0, sizeof g);
            for (int w = 0; w < 3; w++) {
                // This reference is taken only after the expert's three matrices are added, since
                // emplace_back may move the vector's elements.
                const host_matrix& m = mats[e * 3 + w];
                g.w[w] = dev_vec(device_layout(m));
                g.s[w] = m.kind ? dev_vec(m.scales) : nullptr;
                g.kind[w] = m.kind;
                dev.push_back((void*)g.w[w]);
                if (g.s[w]) dev.push_back((void*)g.s[w]);
            }
            g.rows = rows[e];
            // Experts own consecutive packed rows without gaps: rows {1, 5, 64} give first = 0, 1,
            // 6 and a total of 70.
            g.first = rows_total;
            rows_total += rows[e];
            if (rows[e] > max_rows) max_rows = rows[e];
            desc.push_back(g);
        }
    }
    // The descriptors point into the buffers freed here, so the group must outlive every kernel
    // call that uses them. A copy would free the same buffers twice.
    ~test_group() {
        for (void* p : dev) g_gpu_rt->free_device(p);
    }
    // Expert of packed row j.
    int expert_of(int j) const {
        // Because first ascends, the first expert whose end lies beyond j owns it. With rows {1,
        // 5, 64}, j = 5 belongs to expert 1 and j = 6 to expert 2.
        for (size_t e = 0; e < desc.size(); e++)
            if (j < desc[e].first + desc[e].rows) return (int)e;
        return -1;
    }
};

// Checks out (rows_total x width, plus two sentinel rows) against matrix
// `which` of each row's expert times the packed input rows.
void check_grouped(const test_group& g, const std::vector<float>& got, const std::vector<float>& in, int which,
                   int width, int in_width) {
    for (int j = 0; j < g.rows_total; j++) {
        const host_matrix& m = g.mats[g.expert_of(j) * 3 + which];
        for (int r = 0; r < width; r++) {
            double v, b;
            ref_dot(m, r, in.data() + (size_t)j * in_width, &v, &b);
            // An ASSERT in a helper leaves only the helper, so the calling test goes on to its
            // other checks.
            ASSERT_NEAR(got[(size_t)j * width + r], v, b) << "which " << which << " row " << j << " out " << r;
        }
    }
    for (size_t i = (size_t)g.rows_total * width; i < got.size(); i++) ASSERT_EQ(got[i], -7.0f) << "sentinel " << i;
}

TEST_F(Kernels, GroupedProductsWriteEachExpertsRowsAtItsFirstRow) {
    // The sizes differ, so swapped dimensions show, and both are odd, so packed rows end in a
    // partly used byte.
    const int D = 37, I = 19;
    struct group_case {
        // The mixed case gives each expert another kind, including one with null scales, so the
        // kernel has to follow each descriptor rather than one kind for the group.
        const char* name;
        std::vector<int> kinds;
    } cases[] = {{"mixed kinds", {1, 0, 3}}, {"all 4-bit", {2, 2, 2}}};
    for (const group_case& gc : cases) {
        SCOPED_TRACE(gc.name);
        test_group g({1, 5, 64}, gc.kinds, D, I);
        ASSERT_EQ(g.rows_total, 70);
        GroupDesc* dd = dev_vec(g.desc);
        std::vector<float> x = random_floats((size_t)g.rows_total * D, 21);
        // The down product gets its own random input instead of the gate and up results, so an
        // error in the hidden products cannot spread into its check.
        std::vector<float> h = random_floats((size_t)g.rows_total * I, 22);
        float* dx = dev_vec(x);
        float* dh = dev_vec(h);
        std::vector<float> sent_i((size_t)(g.rows_total + 2) * I, -7.0f), sent_d((size_t)(g.rows_total + 2) * D, -7.0f);
        float* gate = dev_vec(sent_i);
        float* up = dev_vec(sent_i);
        float* down = dev_vec(sent_d);
        int n = (int)g.desc.size();
        // The last argument picks the matrix by its index in the descriptor, 0 for gate and 1 for
        // up. The down call below swaps the output and input widths.
        ASSERT_EQ(k_grouped_hidden(nullptr, gate, dx, dd, n, g.max_rows, I, D, 0), 0);
        ASSERT_EQ(k_grouped_hidden(nullptr, up, dx, dd, n, g.max_rows, I, D, 1), 0);
        ASSERT_EQ(k_grouped_down(nullptr, down, dh, dd, n, g.max_rows, D, I), 0);
        std::vector<float> gg = dev_read<float>(gate, sent_i.size()), gu = dev_read<float>(up, sent_i.size());
        std::vector<float> gd = dev_read<float>(down, sent_d.size());
        check_grouped(g, gg, x, 0, I, D);
        check_grouped(g, gu, x, 1, I, D);
        check_grouped(g, gd, h, 2, D, I);
        if (gc.kinds[0] == 2) {
            // The fixed 4-bit forms and the dual form sum in the same order as the generic kernels.
            float* g4 = dev_vec(sent_i);
            float* u4 = dev_vec(sent_i);
            float* d4 = dev_vec(sent_d);
            ASSERT_EQ(k_grouped_hidden_w4(nullptr, g4, dx, dd, n, g.max_rows, I, D, 0), 0);
            ASSERT_EQ(k_grouped_down_w4(nullptr, d4, dh, dd, n, g.max_rows, D, I), 0);
            // The whole buffer is compared bit for value, sentinel rows included, so the fixed
            // form must also stop at the last packed row.
            EXPECT_EQ(dev_read<float>(g4, sent_i.size()), gg);
            EXPECT_EQ(dev_read<float>(d4, sent_d.size()), gd);
            ASSERT_EQ(k_grouped_hidden_w4_dual(nullptr, g4, u4, dx, dd, n, g.max_rows, I, D), 0);
            EXPECT_EQ(dev_read<float>(g4, sent_i.size()), gg);
            EXPECT_EQ(dev_read<float>(u4, sent_i.size()), gu);
            for (void* p : {(void*)g4, (void*)u4, (void*)d4}) g_gpu_rt->free_device(p);
        }
        for (void* p : {(void*)dd, (void*)dx, (void*)dh, (void*)gate, (void*)up, (void*)down}) g_gpu_rt->free_device(p);
    }
}

TEST_F(Kernels, MatrixCoreProductIsTheExactIntegerProductOfTheCodes) {
    // Partial tiles everywhere: 23 rows (16 + 7), 96 outputs (64 + 32),
    // 80 bytes of codes per row (64 + 16), and one all-zero input row.
    const int in_dim = 160, out_dim = 96;
    test_group g({1, 5, 17}, {2, 2, 2}, in_dim, out_dim);
    int R = g.rows_total;
    GroupDesc* dd = dev_vec(g.desc);
    std::vector<float> x = random_floats((size_t)R * in_dim, 31);
    // Row 3 belongs to the middle expert, which owns rows 1 to 5, so the zero row has nonzero
    // neighbours in its own group.
    for (int c = 0; c < in_dim; c++) x[(size_t)3 * in_dim + c] = 0.0f;
    float* dx = dev_vec(x);
    size_t nb = in_dim / 2;
    uint8_t* q = (uint8_t*)dev_vec(std::vector<uint8_t>((R + 7) * nb, 0));
    float* qs = dev_vec(std::vector<float>(R + 7, 0.0f));
    std::vector<float> sent((size_t)(R + 2) * out_dim, -7.0f);
    float* out = dev_vec(sent);
    // The quantizer must run first, since the product reads its codes and scales. The reference
    // uses the codes read back from the device, so only the product is tested here.
    ASSERT_EQ(k_quantize_s4_rows(nullptr, q, qs, dx, R, in_dim), 0);
    ASSERT_EQ(k_grouped_s4_wmma(nullptr, out, q, qs, dd, (int)g.desc.size(), in_dim, out_dim, 0), 0);
    std::vector<uint8_t> codes = dev_read<uint8_t>(q, R * nb);
    std::vector<float> scales = dev_read<float>(qs, R);
    std::vector<float> got = dev_read<float>(out, sent.size());
    // Sign-extends a nibble: 0xF gives 7 - 8 = -1, 7 gives 15 - 8 = 7, and 8 gives -8.
    auto s4 = [](uint32_t n) { return (int)((n & 15) ^ 8) - 8; };
    for (int j = 0; j < R; j++) {
        const host_matrix& m = g.mats[g.expert_of(j) * 3];
        std::vector<uint8_t> wdev = device_layout(m);
        for (int o = 0; o < out_dim; o++) {
            int32_t acc = 0;
            for (size_t b = 0; b < nb; b++) {
                // Weights and inputs use the same nibble order, low with low and high with high.
                // The total stays within 160 * 64 = 10240, so it fits the integer and converts to
                // float exactly.
                uint32_t wv = wdev[(size_t)o * nb + b], av = codes[(size_t)j * nb + b];
                acc += s4(wv) * s4(av) + s4(wv >> 4) * s4(av >> 4);
            }
            // Float multiplication is not associative, so for exact equality the weight scale has
            // to be applied before the input scale, as the kernel does.
            float want = (float)acc * m.scales[o] * scales[j];
            ASSERT_EQ(got[(size_t)j * out_dim + o], want) << "row " << j << " out " << o;
        }
    }
    for (int o = 0; o < out_dim; o++) EXPECT_EQ(got[(size_t)3 * out_dim + o], 0.0f) << "all-zero row";
    for (size_t i = (size_t)R * out_dim; i < got.size(); i++) ASSERT_EQ(got[i], -7.0f);
    for (void* p : {(void*)dd, (void*)dx, (void*)q, (void*)qs, (void*)out}) g_gpu_rt->free_device(p);
}

TEST_F(Kernels, AbsorbedAttentionMatchesTheFloat64Reference) {
    struct attn_case {
        int kind, H, nope, rd, v, lora, n_pos;
    } cases[] = {{0, 2, 3, 2, 4, 5, 1},     {1, 2, 3, 2, 4, 33, 7},  {2, 3, 4, 2, 3, 300, 300},
                 {3, 1, 2, 4, 5, 17, 257},  {0, 2, 8, 4, 8, 512, 40}, {1, 1, 1, 1, 1, 1, 1}};
    for (const attn_case& ac : cases) {
        SCOPED_TRACE("kind " + std::to_string(ac.kind) + " lora " + std::to_string(ac.lora) + " n_pos " +
                     std::to_string(ac.n_pos));
        // The matrix has nope + v rows per head and lora columns. The first case gives 2 * (3 + 4)
        // = 14 rows of 5.
        host_matrix w(ac.kind, ac.H * (ac.nope + ac.v), ac.lora, 900 + ac.lora);
        // Queries scaled so that the latent query stays near 1 / sqrt(lora) and
        // the scores near 1, whatever the storage kind's magnitudes.
        double wmax = 0;
        // The largest weight after scaling serves twice: it normalizes the queries here and sets
        // the error bound at the end.
        for (int r = 0; r < w.rows; r++)
            for (int c = 0; c < w.cols; c++) wmax = std::max(wmax, fabs(w.at(r, c) * w.scale(r)));
        std::vector<float> q = random_floats((size_t)ac.H * (ac.nope + ac.rd), 1 + ac.kind);
        for (float& e : q) e = (float)(e / (wmax * ac.nope));
        std::vector<float> lat = random_floats((size_t)ac.n_pos * ac.lora, 2 + ac.n_pos);
        std::vector<float> rope = random_floats((size_t)ac.n_pos * ac.rd, 3);
        float scale = 1.0f / sqrtf((float)(ac.nope + ac.rd));
        void* dw = dev_vec(device_layout(w));
        float* ds = ac.kind ? dev_vec(w.scales) : nullptr;
        float* dq = dev_vec(q);
        float* dl = dev_vec(lat);
        float* dr = dev_vec(rope);
        float* out = dev_vec(std::vector<float>((size_t)ac.H * ac.v, 0.0f));
        ASSERT_EQ(k_attention_absorb(nullptr, out, dq, dl, dr, dw, ds, ac.kind, ac.H, ac.nope, ac.rd, ac.v, ac.lora,
                                     ac.n_pos, scale),
                  0);
        std::vector<float> got = dev_read<float>(out, (size_t)ac.H * ac.v);
        // The reference gets the host matrix, not the device layout, so a mistake in the layout or
        // in its decoding shows up as a difference.
        std::vector<double> want = ref_absorb(w, q, lat, rope, ac.H, ac.nope, ac.rd, ac.v, ac.lora, ac.n_pos, scale);
        // Each output is a sum of lora terms of at most wmax: a few lora ulps of lora x wmax.
        for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], sum_bound(4 * ac.lora, ac.lora * wmax)) << i;
        for (void* p : {dw, (void*)ds, (void*)dq, (void*)dl, (void*)dr, (void*)out}) g_gpu_rt->free_device(p);
    }
}

}  // namespace
