// Offloaded products on stand-in devices: the matrix product and the expert
// MLP against the CPU kernels, grouped experts against per-expert calls on
// every kernel path and switch, the absorbed attention against a float64
// reference and its limits, and every injected failure with its message,
// its untouched statistics and a usable device afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/backend.h"
#include "gpu/kernels.h"
#include "runtime/gpu_offload.h"
#include "runtime/matmul.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "tests/gpu/gpu_util.h"

using namespace offload;

namespace {

// Unset before and after each test. The environment belongs to the whole process, so a switch that
// a test sets but this list lacks would still be in force for the tests that run after it.
const char* const SWITCHES[] = {"TESK_CUDA_ASYNC",       "TESK_CUDA_PROFILE",   "TESK_CUDA_TC_INT4",
                                "TESK_CUDA_TC_MIN_ROWS", "TESK_CUDA_W4_PACKED", "TESK_CUDA_DUAL_PROJ"};

class Products : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration must be in place before tesk_cuda_init, which opens devices 0 and 1.
        // Many tests place tensors on device 1, so both are needed.
        standin_reset(2, 8000000000ull);
        int ids[2] = {0, 1};
        // Whatever initialisation writes to stderr is captured and dropped, so it stays out of the
        // test output.
        testing::internal::CaptureStderr();
        ASSERT_EQ(tesk_cuda_init(ids, 2), 1);
        testing::internal::GetCapturedStderr();
        for (const char* s : SWITCHES) unsetenv(s);
    }
    void TearDown() override {
        for (const char* s : SWITCHES) unsetenv(s);
        tesk_cuda_shutdown();
        standin_reset(2, 8000000000ull);
        std::lock_guard<std::mutex> g(g_group_stats_mu);
        g_group_calls = g_group_experts = g_group_rows = 0;
        g_group_h2d_ms = g_group_kernel_ms = g_group_d2h_ms = 0;
    }
};

// A call to fail, the how manieth of its kind, a kernel or direction, and
// the line it prints.
struct injected {
    standin_op op;
    int skip;
    const char* filter;
    const char* line;
};

// Runs f and returns all it wrote to stderr. Callers compare the whole text, so a second message
// or a missing newline fails as well as a wrong one. Expectations inside f are still recorded,
// which lets one call check both the return value and the message.
template <class F>
std::string err_of(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Largest |W[r] . x[t]| term sum over the product, for the summation bound.
double abs_bound(const host_matrix& m, const float* x, int n) {
    double worst = 0;
    for (int t = 0; t < n; t++)
        for (int r = 0; r < m.rows; r++) {
            // The terms are added as magnitudes, so positive and negative ones cannot cancel and
            // make the bound too small. The worst row and vector sets one bound for the whole
            // product.
            double a = 0;
            for (int c = 0; c < m.cols; c++) a += fabs(m.at(r, c) * m.scale(r) * x[(size_t)t * m.cols + c]);
            worst = std::max(worst, a);
        }
    return sum_bound(m.cols, worst);
}

TEST_F(Products, MatmulUploadsOnceAndMatchesTheCpuKernels) {
    struct shape {
        int rows, cols, n;
    } shapes[] = {{1, 1, 1}, {5, 33, 3}, {17, 257, 2}, {3, 600, 70}};
    for (int kind = 0; kind < 4; kind++)
        for (const shape& sh : shapes) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " " + std::to_string(sh.rows) + "x" + std::to_string(sh.cols) +
                         " n " + std::to_string(sh.n));
            host_matrix m(kind, sh.rows, sh.cols, 7 * kind + sh.cols);
            std::vector<float> x = random_floats((size_t)sh.n * sh.cols, sh.rows);
            std::vector<float> want = cpu_product(m, x.data(), sh.n);
            double b = abs_bound(m, x.data(), sh.n);
            DeviceTensor* slot = nullptr;
            // The slot starts null, so the first call uploads the matrix and stores its handle
            // there. The second finds the handle and, with the same n, must get by without one
            // more device allocation.
            for (int call = 0; call < 2; call++) {
                // NAN marks every output. An element the call leaves unwritten then fails
                // ASSERT_NEAR, because a comparison with NAN is false.
                std::vector<float> got((size_t)sh.n * sh.rows, NAN);
                uint64_t mallocs = standin_calls(SI_MALLOC);
                ASSERT_EQ(tesk_cuda_matmul(&slot, got.data(), x.data(), m.data.data(), m.scale_ptr(), kind, sh.n,
                                           sh.cols, sh.rows, 1),
                          1);
                if (call == 1) {
                    EXPECT_EQ(standin_calls(SI_MALLOC), mallocs) << "no upload, no growth";
                }
                // The bound covers the rounding of one computed sum. Both the CPU and the device
                // result may be off by that much in opposite directions, hence twice the bound.
                for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 2 * b) << i;
            }
            EXPECT_EQ(tesk_cuda_tensor_device(slot), 1);
            // Room for only 4 floats, although one vector through the 17-row shape would give 17.
            // The two calls below must refuse before they write output.
            std::vector<float> out(4);
            EXPECT_EQ(tesk_cuda_matmul(&slot, out.data(), x.data(), m.data.data(), m.scale_ptr(), kind, 0, sh.cols,
                                       sh.rows, 1),
                      0)
                << "no vectors";
            // The slot holds a copy on device 1 while the call asks for device 0. The call returns
            // 0 and does not move the matrix or upload it again.
            EXPECT_EQ(tesk_cuda_matmul(&slot, out.data(), x.data(), m.data.data(), m.scale_ptr(), kind, 1, sh.cols,
                                       sh.rows, 0),
                      0)
                << "the copy lives on another device";
            tesk_cuda_tensor_free(slot);
        }
}

// A first call uploads the matrix and sizes the scratch for two vectors, so each case fails in a
// later step and not in the upload. A kernel that fails while running has no message of its own
// here: the launch has already succeeded, and the error comes out of the blocking output download.
TEST_F(Products, MatmulFailuresReportTheirStep) {
    host_matrix m(1, 9, 20, 3);
    std::vector<float> x = random_floats(40, 1), out(18);
    DeviceTensor* slot = nullptr;
    ASSERT_EQ(tesk_cuda_matmul(&slot, out.data(), x.data(), m.data.data(), m.scale_ptr(), 1, 2, 20, 9, 0), 1);
    const std::vector<float> good = out;
    struct fail_case {
        standin_op op;
        int skip, code;
        const char* filter;
        int n;  // vectors: more than before makes the scratch grow
        const char* line;
    } cases[] = {
        {SI_SET_DEVICE, 0, SI_ERR_INJECTED, nullptr, 2, "[CUDA] select device: injected device error\n"},
        {SI_MALLOC, 0, SI_ERR_MEMORY, nullptr, 3, "[CUDA] scratch allocation: out of memory\n"},
        {SI_COPY, 0, SI_ERR_INJECTED, "h2d", 2, "[CUDA] input upload: injected device error\n"},
        {SI_LAUNCH, 0, SI_ERR_CONFIG, "quant_matmul", 2, "[CUDA] matmul launch: invalid launch configuration\n"},
        {SI_COPY, 0, SI_ERR_INJECTED, "d2h", 2, "[CUDA] output download: injected device error\n"},
        {SI_EXEC, 0, SI_ERR_EXEC, "quant_matmul", 2, "[CUDA] output download: kernel execution failed\n"},
    };
    for (const fail_case& c : cases) {
        // Arms one failure only, after letting c.skip matching calls through. The faults are
        // cleared afterwards, so one that was not hit cannot spill into the recovery call.
        standin_fail(c.op, c.skip, 1, c.code, c.filter);
        EXPECT_EQ(err_of([&] {
                      EXPECT_EQ(tesk_cuda_matmul(&slot, out.data(), x.data(), m.data.data(), m.scale_ptr(), 1, c.n, 20,
                                                 9, 0),
                                0);
                  }),
                  c.line);
        standin_clear_faults();
        // Wipes the output so that results left over from an earlier call cannot pass for new
        // ones. The comparison with good is exact because the same kernel runs on the same input.
        std::fill(out.begin(), out.end(), 0.0f);
        ASSERT_EQ(tesk_cuda_matmul(&slot, out.data(), x.data(), m.data.data(), m.scale_ptr(), 1, 2, 20, 9, 0), 1)
            << "the next call works: " << c.line;
        EXPECT_EQ(out, good);
    }
    tesk_cuda_tensor_free(slot);
}

// One expert: host matrices and their device copies.
struct test_expert {
    host_matrix gate, up, down;
    DeviceTensor* dev[3] = {};
    // The three matrices take seed, seed + 1 and seed + 2, so a call that mixes up gate and up
    // gives other numbers. The upload check is an EXPECT because an ASSERT returns from the
    // function, which a constructor does not allow.
    test_expert(int kind, int D, int I, int device, uint64_t seed)
        : gate(kind, I, D, seed), up(kind, I, D, seed + 1), down(kind, D, I, seed + 2) {
        host_matrix* m[3] = {&gate, &up, &down};
        for (int w = 0; w < 3; w++)
            EXPECT_EQ(tesk_cuda_tensor_upload(&dev[w], m[w]->data.data(), m[w]->scale_ptr(), kind, m[w]->cols,
                                              m[w]->rows, device),
                      1);
    }
    ~test_expert() {
        for (DeviceTensor* t : dev) tesk_cuda_tensor_free(t);
    }
    // The CPU MLP: gate and up, SiLU product, down.
    std::vector<float> cpu(const float* x, int n) {
        std::vector<float> g = cpu_product(gate, x, n), u = cpu_product(up, x, n);
        // The result overwrites g, which then serves as the input of down. For a gate value of 1
        // and an up value of 2 this gives 1 / (0.368 + 1) * 2, about 1.46.
        for (size_t i = 0; i < g.size(); i++) g[i] = g[i] / (expf(-g[i]) + 1.0f) * u[i];
        return cpu_product(down, g.data(), n);
    }
};

TEST_F(Products, ExpertMlpMatchesTheCpuExpert) {
    const int D = 40, I = 24;
    for (int kind = 0; kind < 4; kind++) {
        test_expert e(kind, D, I, 1, 20 + kind);
        // The larger count comes second, so the same expert is used first with one row and then
        // with 65.
        for (int n : {1, 65}) {
            std::vector<float> x = random_floats((size_t)n * D, n + kind);
            std::vector<float> got((size_t)n * D, NAN);
            ASSERT_EQ(tesk_cuda_expert_mlp(e.dev[0], e.dev[1], e.dev[2], got.data(), x.data(), n), 1);
            std::vector<float> want = e.cpu(x.data(), n);
            // Relative to the output scale: two sums of I terms and the gate and up sums before them.
            double scale = 0;
            for (float v : want) scale = std::max(scale, (double)fabsf(v));
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_NEAR(got[i], want[i], 1e-5 * (scale + 1)) << "kind " << kind << " n " << n << " " << i;
        }
    }
    // Experts a and b differ in device, wide only in its 41 input columns instead of 40. The
    // buffers below are sized for 41 so that they cover the widest of the three.
    test_expert a(1, D, I, 0, 1), b(1, D, I, 1, 2), wide(1, D + 1, I, 0, 3);
    float x[2 * 41] = {}, out[2 * 41];
    struct bad_case {
        const char* name;
        DeviceTensor *g, *u, *d;
        int n;
    } cases[] = {
        {"null gate", nullptr, a.dev[1], a.dev[2], 1},    {"no rows", a.dev[0], a.dev[1], a.dev[2], 0},
        {"mixed devices", a.dev[0], b.dev[1], a.dev[2], 1}, {"gate and up differ", a.dev[0], wide.dev[1], a.dev[2], 1},
        {"down of another shape", a.dev[0], a.dev[1], a.dev[0], 1},
    };
    // Bad arguments are refused with 0 and no message, unlike a device failure, which prints its
    // step. The last case passes the 24x40 gate where a 40x24 down is needed.
    for (const bad_case& c : cases)
        EXPECT_EQ(err_of([&] { EXPECT_EQ(tesk_cuda_expert_mlp(c.g, c.u, c.d, out, x, c.n), 0) << c.name; }), "") << c.name;
}

TEST_F(Products, ExpertMlpFailuresReportTheirStep) {
    test_expert e(2, 32, 16, 0, 9);
    std::vector<float> x = random_floats(64, 2), out(64);
    // The MLP launches quant_matmul three times, and a skip of 0, 1 or 2 picks which of them
    // fails. The silu_mul launch has the same message, so all four launches share one line. A
    // silu_mul that fails while running is only noticed by the output download.
    const injected cases[] = {
        {SI_COPY, 0, "h2d", "[CUDA] expert input upload: injected device error\n"},
        {SI_LAUNCH, 0, "quant_matmul", "[CUDA] expert MLP launch: injected device error\n"},
        {SI_LAUNCH, 1, "quant_matmul", "[CUDA] expert MLP launch: injected device error\n"},
        {SI_LAUNCH, 0, "silu_mul", "[CUDA] expert MLP launch: injected device error\n"},
        {SI_LAUNCH, 2, "quant_matmul", "[CUDA] expert MLP launch: injected device error\n"},
        {SI_COPY, 0, "d2h", "[CUDA] expert output download: injected device error\n"},
        {SI_EXEC, 0, "silu_mul", "[CUDA] expert output download: injected device error\n"},
    };
    for (const injected& c : cases) {
        standin_fail(c.op, c.skip, 1, SI_ERR_INJECTED, c.filter);
        EXPECT_EQ(err_of([&] { EXPECT_EQ(tesk_cuda_expert_mlp(e.dev[0], e.dev[1], e.dev[2], out.data(), x.data(), 2), 0); }),
                  c.line);
        standin_clear_faults();
        EXPECT_EQ(tesk_cuda_expert_mlp(e.dev[0], e.dev[1], e.dev[2], out.data(), x.data(), 2), 1) << c.line;
    }
}

// A group of experts of one device with its packed input.
struct test_group_call {
    // The experts are owned here through plain pointers and deleted by the destructor. g, u and d
    // only borrow their device handles, so they are valid just as long as this object. Pointers
    // also avoid copying a test_expert, whose destructor would free the same tensors twice.
    std::vector<test_expert*> experts;
    std::vector<int> rows;
    std::vector<DeviceTensor*> g, u, d;
    std::vector<float> x;
    int D, R = 0;

    test_group_call(const std::vector<int>& kinds, const std::vector<int>& rows_, int D_, int I, int device)
        : rows(rows_), D(D_) {
        for (size_t i = 0; i < kinds.size(); i++) {
            // Each expert uses three seeds in a row, so a step of 3 keeps them apart: expert 0
            // takes 100 to 102 and expert 1 takes 103 to 105. No two matrices of a group share a
            // seed, and a swap between experts shows in the result.
            experts.push_back(new test_expert(kinds[i], D, I, device, 100 + 3 * i));
            g.push_back(experts.back()->dev[0]);
            u.push_back(experts.back()->dev[1]);
            d.push_back(experts.back()->dev[2]);
            R += rows[i];
        }
        // The input is packed without gaps, all rows of expert 0, then all rows of expert 1. For
        // rows {3, 5} and D = 32 it has 8 * 32 = 256 floats.
        x = random_floats((size_t)R * D, R + D);
    }
    ~test_group_call() {
        for (test_expert* e : experts) delete e;
    }
    int call(std::vector<float>* out) {
        // Sizes the output for the caller and refills it with NAN on every call, so neither
        // unwritten rows nor results of an earlier call can look right.
        out->assign((size_t)R * D, NAN);
        return tesk_cuda_expert_group(g.data(), u.data(), d.data(), rows.data(), (int)rows.size(), out->data(), x.data());
    }
    // Expert by expert through the single-expert export.
    std::vector<float> per_expert() {
        std::vector<float> out((size_t)R * D);
        // Offset in floats, valid for input and output alike because both are D wide. With rows
        // {3, 5} and D = 32 the second expert starts at 96.
        size_t at = 0;
        for (size_t i = 0; i < experts.size(); i++) {
            EXPECT_EQ(tesk_cuda_expert_mlp(g[i], u[i], d[i], out.data() + at, x.data() + at, rows[i]), 1);
            at += (size_t)rows[i] * D;
        }
        return out;
    }
};

void set_switches(const std::vector<std::pair<const char*, const char*>>& sw) {
    for (const auto& s : sw) setenv(s.first, s.second, 1);
}

// Each case names the kernel that proves its path was taken and one that proves another path was
// not. Kernel names are counted as whole names: a launch of grouped_hidden_w4_dual does not count
// as grouped_hidden. The dual kernel runs once where the single-projection ones run twice, for
// gate and for up. With rows {7, 8} a single expert below the minimum keeps the whole group off
// the matrix cores.
TEST_F(Products, GroupedExpertsEqualPerExpertCallsOnEveryPath) {
    struct path_case {
        const char* name;
        std::vector<int> kinds, rows;
        std::vector<std::pair<const char*, const char*>> sw;
        const char* kernel;  // launched by the path
        uint64_t times;      // that many times
        const char* absent;  // never launched by it
    } cases[] = {
        {"packed 4-bit, dual", {2, 2, 2}, {1, 5, 64}, {}, "grouped_hidden_w4_dual", 1, "grouped_hidden"},
        {"packed 4-bit, two passes", {2, 2}, {3, 9}, {{"TESK_CUDA_DUAL_PROJ", "0"}}, "grouped_hidden_w4", 2,
         "grouped_hidden_w4_dual"},
        {"packed switched off", {2, 2}, {3, 9}, {{"TESK_CUDA_W4_PACKED", "0"}}, "grouped_hidden", 2, "grouped_down_w4"},
        {"mixed kinds ignore the switches", {2, 1, 0, 3}, {8, 8, 8, 8}, {{"TESK_CUDA_TC_INT4", "1"}}, "grouped_hidden",
         2, "grouped_s4_wmma"},
        {"matrix cores need the minimum rows", {2, 2}, {7, 8}, {{"TESK_CUDA_TC_INT4", "1"}}, "grouped_hidden_w4_dual",
         1, "grouped_s4_wmma"},
        {"blocking copies", {1, 1}, {2, 30}, {{"TESK_CUDA_ASYNC", "0"}}, "grouped_down", 1, "grouped_down_w4"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case set, since the cases share one process environment and the
        // fixture only clears it between tests.
        for (const char* s : SWITCHES) unsetenv(s);
        set_switches(c.sw);
        test_group_call tg(c.kinds, c.rows, 32, 64, 1);
        // The launch counters keep growing over the cases, so only the difference across this one
        // call is checked.
        uint64_t with = standin_launches(c.kernel), without = standin_launches(c.absent);
        std::vector<float> got;
        ASSERT_EQ(tg.call(&got), 1);
        EXPECT_EQ(standin_launches(c.kernel), with + c.times);
        EXPECT_EQ(standin_launches(c.absent), without);
        std::vector<float> want = tg.per_expert();
        // Compared bit for bit, with no tolerance: grouping may change how the rows are handed to
        // the device, but not the arithmetic or its order within a row.
        ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "grouped equals per-expert";
    }
}

// The matrix-core path written plainly: 4-bit activation codes, integer
// products scaled by both scales, the SiLU product, its codes, the down product.
std::vector<float> ref_matrix_core(test_group_call& tg, int I) {
    // Reads the low four bits as a signed number by flipping the sign bit and subtracting 8: 7
    // becomes 15 - 8 = 7, 8 becomes 0 - 8 = -8, and 15 becomes 7 - 8 = -1. Higher bits are masked
    // off, so wv >> 4 can be passed as it is.
    auto s4 = [](uint32_t n) { return (int)((n & 15) ^ 8) - 8; };
    // Codes one row with a scale of its own, chosen so that the largest magnitude lands on 7. With
    // a largest magnitude of 3.5 the scale is 0.5, and 1.3 becomes rintf(2.6) = 3. A row of zeros
    // gets scale 0 and zero codes, which avoids a division by zero.
    auto quantize = [](const float* x, int cols, std::vector<uint8_t>* q, float* scale) {
        float amax = 0;
        for (int c = 0; c < cols; c++) amax = fmaxf(amax, fabsf(x[c]));
        *scale = amax > 0 ? amax / 7.0f : 0.0f;
        // Two codes share a byte, the even column in the low half. The bytes must start at zero
        // because the codes are merged in with |=.
        q->assign((cols + 1) / 2, 0);
        for (int c = 0; c < cols; c++) {
            float v = *scale > 0 ? rintf(x[c] / *scale) : 0.0f;
            // The range is symmetric, so -8 does not occur among the activation codes, although it
            // can be read from a weight.
            v = fminf(fmaxf(v, -7.0f), 7.0f);
            (*q)[c / 2] |= (uint8_t)(((int)v & 15) << (4 * (c % 2)));
        }
    };
    // Multiplies low half with low half and high half with high half of each byte, so the weights
    // must be in the device layout, with the same packing as the codes. The sum is a whole number:
    // with 96 columns it stays within 96 * 8 * 7 = 5376, which a float holds exactly.
    auto product = [&](const host_matrix& w, const std::vector<uint8_t>& q, float qs, int o) {
        std::vector<uint8_t> wd = device_layout(w);
        int32_t acc = 0;
        for (size_t b = 0; b < q.size(); b++) {
            uint32_t wv = wd[(size_t)o * w.row_bytes + b], av = q[b];
            acc += s4(wv) * s4(av) + s4(wv >> 4) * s4(av >> 4);
        }
        // The weight scale is applied first, then the activation scale. Each multiplication
        // rounds, and the caller compares with ASSERT_EQ, so the order is part of the definition.
        return (float)acc * w.scales[o] * qs;
    };
    const int D = tg.D;
    std::vector<float> out((size_t)tg.R * D);
    // j counts rows across the whole group and does not restart with each expert, because the
    // input and output are packed one expert after the other.
    int j = 0;
    for (size_t e = 0; e < tg.experts.size(); e++)
        for (int y = 0; y < tg.rows[e]; y++, j++) {
            std::vector<uint8_t> q;
            float qs;
            quantize(tg.x.data() + (size_t)j * D, D, &q, &qs);
            std::vector<float> h(I);
            for (int o = 0; o < I; o++) {
                float g = product(tg.experts[e]->gate, q, qs, o), u = product(tg.experts[e]->up, q, qs, o);
                h[o] = g / (1.0f + expf(-g)) * u;
            }
            // The hidden row is coded again with a fresh scale, as its range has nothing to do
            // with that of the input. q and qs are reused, which works because the gate and up
            // products are finished by now.
            quantize(h.data(), I, &q, &qs);
            for (int o = 0; o < D; o++) out[(size_t)j * D + o] = product(tg.experts[e]->down, q, qs, o);
        }
    return out;
}

// No minimum is set at first, and an expert of exactly 8 rows is enough for the path. The three
// launches are one each for gate, up and down, whatever the number of experts. The results must
// equal the reference exactly, since the sums are integers and the few float steps are fixed.
TEST_F(Products, MatrixCorePathIsItsDefinedIntegerProduct) {
    setenv("TESK_CUDA_TC_INT4", "1", 1);
    const int I = 96;
    test_group_call tg({2, 2, 2}, {8, 17, 9}, 64, I, 0);
    uint64_t before = standin_launches("grouped_s4_wmma");
    std::vector<float> got;
    ASSERT_EQ(tg.call(&got), 1);
    EXPECT_EQ(standin_launches("grouped_s4_wmma"), before + 3);
    std::vector<float> want = ref_matrix_core(tg, I);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[i]) << i;
    // Changed between two calls on the same context, and the second call must already follow it,
    // so the setting cannot be fixed at the first use.
    setenv("TESK_CUDA_TC_MIN_ROWS", "9", 1);
    before = standin_launches("grouped_s4_wmma");
    ASSERT_EQ(tg.call(&got), 1);
    EXPECT_EQ(standin_launches("grouped_s4_wmma"), before) << "an expert of 8 rows is below the minimum";
}

TEST_F(Products, GroupValidationAndStatistics) {
    test_group_call tg({1, 1}, {2, 3}, 32, 16, 0);
    test_expert other(1, 32, 16, 1, 50), narrow(1, 31, 16, 0, 51);
    std::vector<float> out(5 * 32);
    // The same expert repeated 65 times with one row each, enough to test the limit on the group
    // size without 65 uploads.
    std::vector<DeviceTensor*> g65(65, tg.g[0]);
    std::vector<int> r65(65, 1);
    std::vector<float> big(65 * 32), bigout(65 * 32);
    struct bad_case {
        const char* name;
        std::vector<DeviceTensor*> g;
        std::vector<int> rows;
    } cases[] = {
        {"an expert without rows", tg.g, {2, 0}},
        {"an expert on another device", {tg.g[0], other.dev[0]}, {2, 3}},
        {"an expert of another shape", {tg.g[0], narrow.dev[0]}, {2, 3}},
        {"no gate", {nullptr, tg.g[1]}, {2, 3}},
    };
    for (const bad_case& c : cases) {
        // For the experts with a foreign or narrow gate, up and down are replaced along with it.
        // The second expert is then consistent in itself, and only its mismatch with the first can
        // be the reason for the refusal.
        std::vector<DeviceTensor*> u = tg.u, d = tg.d;
        if (c.g[1] == other.dev[0]) u[1] = other.dev[1], d[1] = other.dev[2];
        if (c.g[1] == narrow.dev[0]) u[1] = narrow.dev[1], d[1] = narrow.dev[2];
        EXPECT_EQ(err_of([&] {
                      EXPECT_EQ(tesk_cuda_expert_group((DeviceTensor**)c.g.data(), u.data(), d.data(), c.rows.data(), 2,
                                                       out.data(), tg.x.data()),
                                0)
                          << c.name;
                  }),
                  "")
            << c.name;
    }
    std::vector<DeviceTensor*> u65(65, tg.u[0]), d65(65, tg.d[0]);
    // 64 experts is the largest accepted group. The same arrays serve both calls, so only the
    // count decides.
    EXPECT_EQ(tesk_cuda_expert_group(g65.data(), u65.data(), d65.data(), r65.data(), 65, bigout.data(), big.data()), 0);
    EXPECT_EQ(tesk_cuda_expert_group(g65.data(), u65.data(), d65.data(), r65.data(), 64, bigout.data(), big.data()), 1);
    EXPECT_EQ(tesk_cuda_expert_group(tg.g.data(), tg.u.data(), tg.d.data(), tg.rows.data(), 0, out.data(), tg.x.data()),
              0);
    uint64_t calls = 0, experts = 0, rows = 0;
    tesk_cuda_group_stats(&calls, &experts, &rows, nullptr, nullptr, nullptr);
    // Just the group of 64 has been counted: the refused calls before and after it leave all three
    // counters alone. The group of rows {2, 3} then adds one call, 2 experts and 5 rows, giving 2,
    // 66 and 69.
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(experts, 64u);
    EXPECT_EQ(rows, 64u);
    ASSERT_EQ(tg.call(&out), 1);
    tesk_cuda_group_stats(&calls, &experts, &rows, nullptr, nullptr, nullptr);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(experts, 66u);
    EXPECT_EQ(rows, 69u);
}

// A profiled call creates four events, and the three gaps between them are the upload, kernel and
// download times. Profiling is an extra: when an event cannot be created, the message is printed
// and no time is added, but the call still returns 1 with its result.
TEST_F(Products, GroupProfilingOnlyWhenAskedFor) {
    test_group_call tg({2}, {4}, 32, 32, 0);
    std::vector<float> out;
    struct profile_case {
        const char* value;  // null: unset
        bool timed;
        standin_op fail;
        const char* err;
    } cases[] = {
        {nullptr, false, SI_NOPS, ""},
        {"0", false, SI_NOPS, ""},
        {"1", true, SI_NOPS, ""},
        {"1", false, SI_EVENT_CREATE, "[CUDA] profile event: injected device error\n"},
    };
    for (const profile_case& c : cases) {
        if (c.value)
            setenv("TESK_CUDA_PROFILE", c.value, 1);
        else
            unsetenv("TESK_CUDA_PROFILE");
        // Lets two creations through and fails the third.
        if (c.fail != SI_NOPS) standin_fail(c.fail, 2, 1);
        uint64_t events = standin_calls(SI_EVENT_CREATE), destroyed = standin_calls(SI_EVENT_DESTROY);
        double before = g_group_h2d_ms + g_group_kernel_ms + g_group_d2h_ms;
        EXPECT_EQ(err_of([&] { EXPECT_EQ(tg.call(&out), 1); }), c.err);
        double after = g_group_h2d_ms + g_group_kernel_ms + g_group_d2h_ms;
        if (c.timed)
            EXPECT_GT(after, before) << "some time passes between the four events";
        else
            EXPECT_EQ(after, before);
        EXPECT_EQ(standin_calls(SI_EVENT_CREATE) - events, c.value && c.value[0] == '1' ? 4u : 0u);
        // In the failing case creation is still tried four times, but only three events exist to
        // be destroyed, so the two differences are 4 and 3 and the extra 1 makes up for it.
        EXPECT_EQ(standin_calls(SI_EVENT_CREATE) - events, standin_calls(SI_EVENT_DESTROY) - destroyed + (c.fail != SI_NOPS))
            << "every created event is destroyed";
        standin_clear_faults();
    }
}

// The skip counts follow the order of the steps: four scratch allocations come before the one for
// the descriptors, and the first copy carries the descriptors, the second the input. The switch
// decides whether SI_COPY_ASYNC or SI_COPY has to be failed to hit the same step. A kernel that
// fails while running is reported by the synchronize step in both modes.
TEST_F(Products, GroupFailuresReportTheirStepAndLeaveTheDeviceUsable) {
    struct fail_case {
        const char* async;
        standin_op op;
        int skip;
        const char* filter;
        const char* line;
    } cases[] = {
        {"1", SI_MALLOC, 0, nullptr, "[CUDA] scratch allocation: injected device error\n"},
        {"1", SI_MALLOC, 4, nullptr, "[CUDA] descriptor allocation: injected device error\n"},
        {"1", SI_MALLOC_PINNED, 0, nullptr, "[CUDA] pinned staging allocation: injected device error\n"},
        {"1", SI_COPY_ASYNC, 0, nullptr, "[CUDA] expert group descriptors: injected device error\n"},
        {"0", SI_COPY, 0, nullptr, "[CUDA] expert group descriptors: injected device error\n"},
        {"1", SI_COPY_ASYNC, 1, nullptr, "[CUDA] expert group input upload: injected device error\n"},
        {"0", SI_COPY, 1, nullptr, "[CUDA] expert group input upload: injected device error\n"},
        {"1", SI_LAUNCH, 0, "grouped_down_w4", "[CUDA] expert group launch: injected device error\n"},
        {"1", SI_EXEC, 0, "grouped_hidden_w4_dual", "[CUDA] expert group synchronize: injected device error\n"},
        {"0", SI_EXEC, 0, "silu_mul", "[CUDA] expert group synchronize: injected device error\n"},
        {"1", SI_COPY_ASYNC, 0, "d2h", "[CUDA] expert group output download: injected device error\n"},
        {"0", SI_COPY, 0, "d2h", "[CUDA] expert group output download: injected device error\n"},
        {"1", SI_STREAM_SYNC, 0, nullptr, "[CUDA] expert group synchronize: injected device error\n"},
    };
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh context each time, so that the scratch buffers must grow.
        tesk_cuda_shutdown();
        int ids[1] = {0};
        testing::internal::CaptureStderr();
        ASSERT_EQ(tesk_cuda_init(ids, 1), 1);
        testing::internal::GetCapturedStderr();
        setenv("TESK_CUDA_ASYNC", c.async, 1);
        test_group_call tg({2, 2}, {3, 5}, 32, 32, 0);
        // Runs before the fault is armed, so its own allocations, copies and launches do not use
        // it up. It sizes the scratch for at most 5 rows, and the group of 8 rows still has to
        // grow it.
        std::vector<float> want = tg.per_expert(), out;
        uint64_t calls = 0;
        tesk_cuda_group_stats(&calls, nullptr, nullptr, nullptr, nullptr, nullptr);
        standin_fail(c.op, c.skip, 1, SI_ERR_INJECTED, c.filter);
        EXPECT_EQ(err_of([&] { EXPECT_EQ(tg.call(&out), 0); }), c.line);
        uint64_t after = 0;
        tesk_cuda_group_stats(&after, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(after, calls) << "a failed call is not counted";
        standin_clear_faults();
        // The same group is called again after the fault, so buffers left half grown by a failed
        // allocation must be usable or replaced, and the result must match the per-expert one bit
        // for bit.
        ASSERT_EQ(tg.call(&out), 1);
        EXPECT_EQ(memcmp(out.data(), want.data(), out.size() * sizeof(float)), 0);
    }
}

// Each thread works on its own group, device and output, and the expected results are computed
// beforehand one at a time. ra and rb are read only after both joins. Repeating the round also
// covers buffers that are already large enough.
TEST_F(Products, GroupsOnTwoDevicesRunAtOnce) {
    test_group_call a({2, 2}, {5, 7}, 32, 64, 0), b({1, 2}, {9, 2}, 32, 64, 1);
    std::vector<float> wa = a.per_expert(), wb = b.per_expert(), ga, gb;
    int ra = 0, rb = 0;
    for (int round = 0; round < 3; round++) {
        std::thread t0([&] { ra = a.call(&ga); });
        std::thread t1([&] { rb = b.call(&gb); });
        t0.join();
        t1.join();
        ASSERT_EQ(ra + rb, 2);
        EXPECT_EQ(memcmp(ga.data(), wa.data(), wa.size() * 4), 0);
        EXPECT_EQ(memcmp(gb.data(), wb.data(), wb.size() * 4), 0);
    }
}

struct attention_setup {
    int kind, H, nope, rd, v, lora, n_pos;
    host_matrix w;
    std::vector<float> q, lat, rope;
    DeviceTensor* kv_b = nullptr;
    double wmax = 0;
    attention_setup(int kind_, int H_, int nope_, int rd_, int v_, int lora_, int n_pos_)
        : kind(kind_), H(H_), nope(nope_), rd(rd_), v(v_), lora(lora_), n_pos(n_pos_),
          w(kind_, H_ * (nope_ + v_), lora_, 77 + lora_) {
        // The largest weight after scaling, needed both to scale q below and for the tolerance of
        // the comparison.
        for (int r = 0; r < w.rows; r++)
            for (int c = 0; c < w.cols; c++) wmax = std::max(wmax, fabs(w.at(r, c) * w.scale(r)));
        q = random_floats((size_t)H * (nope + rd), 5);
        // Brings q down so that a sum of nope products with weights is no larger than the largest
        // original entry. With wmax = 2 and nope = 4 an entry of 1 becomes 0.125, and four
        // products with a weight of 2 add up to 1.
        for (float& e : q) e = (float)(e / (wmax * nope));
        lat = random_floats((size_t)n_pos * lora, 6);
        rope = random_floats((size_t)n_pos * rd, 7);
        EXPECT_EQ(tesk_cuda_tensor_upload(&kv_b, w.data.data(), w.scale_ptr(), kind, lora, w.rows, 1), 1);
    }
    ~attention_setup() { tesk_cuda_tensor_free(kv_b); }
    // positions may differ from n_pos and heads from H, to provoke refusals. A negative heads
    // means H. The output is sized by the real H in either case.
    int call(std::vector<float>* out, int positions, int heads = -1) {
        out->assign((size_t)H * v, NAN);
        return tesk_cuda_attention_absorb(kv_b, out->data(), q.data(), lat.data(), rope.data(), heads < 0 ? H : heads,
                                          0.3f, nope, rd, v, lora, positions);
    }
};

// The cases include both limits themselves, a latent of 512 and 4096 positions, and the calls
// below go one past each. The case with one position is the smallest input.
TEST_F(Products, AbsorbedAttentionWithinItsLimits) {
    struct attn_case {
        int kind, H, nope, rd, v, lora, n_pos;
    } cases[] = {{1, 2, 4, 2, 4, 64, 37}, {2, 1, 3, 2, 3, 512, 8}, {0, 2, 2, 2, 2, 16, 4096}, {3, 3, 2, 4, 5, 33, 1}};
    for (const attn_case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " lora " + std::to_string(c.lora) + " n_pos " +
                     std::to_string(c.n_pos));
        attention_setup a(c.kind, c.H, c.nope, c.rd, c.v, c.lora, c.n_pos);
        std::vector<float> got;
        ASSERT_EQ(a.call(&got, c.n_pos), 1);
        std::vector<double> want = ref_absorb(a.w, a.q, a.lat, a.rope, c.H, c.nope, c.rd, c.v, c.lora, c.n_pos, 0.3f);
        for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], sum_bound(4 * c.lora, c.lora * a.wmax)) << i;
    }
    // Built with 4097 positions so that the latent and rope arrays really hold what the call asks
    // for.
    attention_setup a(1, 2, 4, 2, 4, 64, 4097);
    std::vector<float> got;
    EXPECT_EQ(a.call(&got, 4097), 0) << "more positions than the kernel holds";
    EXPECT_EQ(a.call(&got, 0), 0);
    // The matrix has 2 * (4 + 4) = 16 rows, while 3 heads would need 24.
    EXPECT_EQ(a.call(&got, 4, 3), 0) << "kv_b_proj of another head count";
    attention_setup wide(1, 1, 2, 2, 2, 513, 4);
    EXPECT_EQ(wide.call(&got, 4), 0) << "a latent wider than 512";
}

// The uploads go out in the order q, latent, rope, so skips of 0, 1 and 2 pick them. Copies are
// asynchronous here, so a call that fails halfway may have work queued that uses the caller's
// arrays; it has to wait for that work before it returns.
TEST_F(Products, AbsorbedAttentionFailuresDrainTheStream) {
    attention_setup a(1, 2, 4, 2, 4, 32, 20);
    std::vector<float> good, got;
    ASSERT_EQ(a.call(&good, 20), 1);
    const injected cases[] = {
        {SI_MALLOC, 0, nullptr, "[CUDA] scratch allocation: injected device error\n"},
        {SI_COPY_ASYNC, 0, nullptr, "[CUDA] attention q upload: injected device error\n"},
        {SI_COPY_ASYNC, 1, nullptr, "[CUDA] attention latent upload: injected device error\n"},
        {SI_COPY_ASYNC, 2, nullptr, "[CUDA] attention rope upload: injected device error\n"},
        {SI_LAUNCH, 0, nullptr, "[CUDA] attention absorb launch: injected device error\n"},
        {SI_COPY_ASYNC, 0, "d2h", "[CUDA] attention context download: injected device error\n"},
        {SI_EXEC, 0, nullptr, "[CUDA] attention synchronize: injected device error\n"},
    };
    for (const injected& c : cases) {
        // More positions than before, so that the scratch buffers must grow.
        int n_pos = c.op == SI_MALLOC ? 21 : 20;
        // With 20 positions its seeds give the same data as a, but it has its own device copy of
        // the matrix.
        attention_setup b(1, 2, 4, 2, 4, 32, n_pos);
        standin_fail(c.op, c.skip, 1, SI_ERR_INJECTED, c.filter);
        EXPECT_EQ(err_of([&] { EXPECT_EQ(b.call(&got, n_pos), 0); }), c.line);
        standin_clear_faults();
        // Nothing of the failed call lands in out afterwards.
        std::vector<float> mark = got;
        // Gives a download that is still queued time to show itself in got. The comparison is on
        // bytes because got may still hold NAN, which is not equal to itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(memcmp(mark.data(), got.data(), got.size() * 4), 0) << c.line;
        // Runs the untouched setup again: the answer must equal the one from before the failures.
        ASSERT_EQ(a.call(&got, 20), 1) << c.line;
        EXPECT_EQ(got, good);
    }
}

}  // namespace
