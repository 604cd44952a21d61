// The engine's offload of products to stand-in devices: the GPU offer of the
// matrix dispatch and its fall-back, expert groups and single-expert calls of
// the MoE layer with their fall-backs, and the short-batch attention
// hand-off; results against the CPU path of the same model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/backend.h"
#include "runtime/forward.h"
#include "runtime/gpu_offload.h"
#include "runtime/kv.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/pin.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "runtime/team.h"
#include "support/model_fixture.h"
#include "tests/gpu/gpu_util.h"

namespace {

class Offload : public ::testing::Test {
protected:
    // Float activations on the CPU too: the integer-dot path quantizes them,
    // which is more than a summation order away from the device's products.
    int saved_idot = g_idot;
    void SetUp() override {
        g_idot = 0;
        start(2);
    }
    void TearDown() override {
        g_idot = saved_idot;
        tesk_cuda_shutdown();
        standin_reset(2, 8000000000ull);
        g_cuda_enabled = g_cuda_ndev = g_cuda_dense = g_cuda_release_host = 0;
        g_cuda_expert_gb = 0;
        memset(g_cuda_dense_projected, 0, sizeof g_cuda_dense_projected);
        unsetenv("TESK_CUDA_ATTN");
        unsetenv("PIN_FILL");
    }
    void start(int ndev) {
        tesk_cuda_shutdown();
        standin_reset(2, 8000000000ull);
        int ids[2] = {0, 1};
        testing::internal::CaptureStderr();
        g_cuda_enabled = tesk_cuda_init(ids, ndev);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(g_cuda_enabled, 1);
        g_cuda_ndev = ndev;
        g_cuda_devices[0] = 0;
        g_cuda_devices[1] = 1;
    }
};

template <class F>
std::string err_of(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST_F(Offload, MatmulOffersTheGpuAndFallsBackOnceDisabled) {
    host_matrix m(1, 12, 40, 5);
    qt t = host_qt(m);
    t.on_gpu = 1;
    t.dev = 1;
    std::vector<float> x = random_floats(3 * 40, 2), out(3 * 12);
    const std::vector<float> cpu = cpu_product(t, x.data(), 3);

    uint64_t launches = standin_launches("quant_matmul");
    matmul_qt(out.data(), x.data(), &t, 3);
    EXPECT_EQ(standin_launches("quant_matmul"), launches + 1);
    EXPECT_EQ(tesk_cuda_tensor_device(t.dev_buf), 1) << "uploaded on first use";
    for (size_t i = 0; i < out.size(); i++) EXPECT_NEAR(out[i], cpu[i], 1e-4) << i;

    // Inside a parallel step the call stays on the calling thread's CPU.
    auto inside = [&](int64_t, int) { matmul_qt(out.data(), x.data(), &t, 3); };
    team_for(1, inside);
    EXPECT_EQ(standin_launches("quant_matmul"), launches + 1);
    EXPECT_EQ(out, cpu);

    standin_fail(SI_LAUNCH, 0, 1, SI_ERR_CONFIG, "quant_matmul");
    std::string e = err_of([&] { matmul_qt(out.data(), x.data(), &t, 3); });
    EXPECT_EQ(e,
              "[CUDA] matmul launch: invalid launch configuration\n"
              "[CUDA] tensor [12,40] on device 1 disabled after an error; falling back to CPU\n");
    EXPECT_EQ(out, cpu) << "the same call completes on the CPU";
    EXPECT_EQ(t.gpu_disabled, 1);
    launches = standin_launches("quant_matmul");
    EXPECT_EQ(err_of([&] { matmul_qt(out.data(), x.data(), &t, 3); }), "") << "no second offer, no second message";
    EXPECT_EQ(standin_launches("quant_matmul"), launches);
    EXPECT_EQ(out, cpu);
    tesk_cuda_tensor_free(t.dev_buf);
}

TEST_F(Offload, GatedPairsGoToTheGpuExceptTheOneVectorInt4Pair) {
    host_matrix g(2, 16, 32, 1), u(2, 16, 32, 2);
    qt tg = host_qt(g), tu = host_qt(u);
    tg.on_gpu = tu.on_gpu = 1;
    struct pair_case {
        int n, form;
        uint64_t launches;
    } cases[] = {{1, MM_EXPERT, 0}, {2, MM_EXPERT, 2}, {1, MM_PRODUCT, 2}};
    for (const pair_case& c : cases) {
        std::vector<float> x = random_floats((size_t)c.n * 32, c.n), gg(c.n * 16), uu(c.n * 16), h(c.n * 16);
        uint64_t before = standin_launches("quant_matmul");
        mm_prod p{h.data(), x.data(), &tg, &tu, gg.data(), uu.data(), c.n, c.form};
        matmul_many(&p, 1);
        EXPECT_EQ(standin_launches("quant_matmul") - before, c.launches) << c.n << " " << c.form;
        std::vector<float> wg = cpu_product(tg, x.data(), c.n), wu = cpu_product(tu, x.data(), c.n);
        for (size_t i = 0; i < h.size(); i++) {
            EXPECT_NEAR(gg[i], wg[i], 1e-5) << i;
            EXPECT_NEAR(h[i], wg[i] / (expf(-wg[i]) + 1.0f) * wu[i], 1e-4) << i;
        }
    }
    tesk_cuda_tensor_free(tg.dev_buf);
    tesk_cuda_tensor_free(tu.dev_buf);
}

// A tiny model with every routed expert in VRAM on both devices, host copies
// released.
model* vram_model(double expert_gb = 1) {
    g_cuda_expert_gb = expert_gb;
    g_cuda_release_host = 1;
    setenv("PIN_FILL", "1", 1);
    model* m = loaded_model("tiny --prequant 4", 1);
    if (!m) return nullptr;
    testing::internal::CaptureStderr();
    pin_load(m, text_file("").c_str(), 1000);
    testing::internal::GetCapturedStderr();
    unsetenv("PIN_FILL");
    return m;
}

// Logits of every row of a block of at most 64 rows, else of its last row.
std::vector<float> logits(model* m, int rows) {
    std::vector<int32_t> toks(rows);
    for (int i = 0; i < rows; i++) toks[i] = (i * 37 + 5) % m->vocab_size;
    kv_alloc(m, rows + 4);
    const bool all = rows <= 64;
    float* p = all ? step_all(m, toks.data(), rows, 0) : step(m, toks.data(), rows, 0);
    std::vector<float> v(p, p + (size_t)(all ? rows : 1) * m->vocab_size);
    free(p);
    return v;
}

// Logits of two runs that differ only in where products ran.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0, worst = 0;
    for (size_t i = 0; i < want.size(); i++) {
        scale = std::max(scale, (double)fabsf(want[i]));
        worst = std::max(worst, (double)fabsf(got[i] - want[i]));
    }
    EXPECT_LT(worst, 1e-4 * scale) << what;
}

TEST_F(Offload, MoeGroupsBlocksOf64RowsAndRunsLargerOnesExpertByExpert) {
    std::vector<float> want64, want65;
    {
        int enabled = g_cuda_enabled;
        g_cuda_enabled = 0;
        model* cpu = loaded_model("tiny --prequant 4", 1);
        ASSERT_NE(cpu, nullptr);
        err_of([&] {
            want64 = logits(cpu, 64);
            want65 = logits(cpu, 65);
        });
        g_cuda_enabled = enabled;
    }
    struct moe_case {
        int rows;
        const char* absent;  // kernel never launched
        bool groups;
    } cases[] = {{64, "none", true}, {65, "grouped_hidden_w4_dual", false}};
    for (const moe_case& c : cases) {
        SCOPED_TRACE(c.rows);
        model* m = vram_model();
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->n_vram_experts, 24);
        uint64_t calls = 0, before_dual = standin_launches("grouped_hidden_w4_dual");
        std::vector<float> got;
        err_of([&] { got = logits(m, c.rows); });
        tesk_cuda_group_stats(&calls, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(calls > 0, c.groups);
        if (!c.groups) {
            EXPECT_EQ(standin_launches("grouped_hidden_w4_dual"), before_dual);
        }
        EXPECT_GT(m->n_vram_calls, 0u);
        EXPECT_EQ(m->pin_slots[1][0].slab, nullptr) << "no expert was read back: all ran on the devices";
        expect_close(got, c.rows == 64 ? want64 : want65, "GPU experts");
        std::lock_guard<std::mutex> g(offload::g_group_stats_mu);
        offload::g_group_calls = offload::g_group_experts = offload::g_group_rows = 0;
    }
}

TEST_F(Offload, FailedGroupsFallBackPerExpertThenToTheCpu) {
    std::vector<float> want;
    {
        int enabled = g_cuda_enabled;
        g_cuda_enabled = 0;
        model* cpu = loaded_model("tiny --prequant 4", 1);
        ASSERT_NE(cpu, nullptr);
        want = logits(cpu, 6);
        g_cuda_enabled = enabled;
    }
    struct fail_case {
        const char* name;
        std::vector<const char*> kernels;  // launches that always fail
        bool read_back;                    // experts end up on the CPU
    } cases[] = {
        {"groups fail", {"grouped_hidden_w4_dual"}, false},
        {"groups and single experts fail", {"grouped_hidden_w4_dual", "silu_mul"}, true},
    };
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = vram_model();
        ASSERT_NE(m, nullptr);
        for (const char* k : c.kernels) standin_fail(SI_LAUNCH, 0, 1 << 20, SI_ERR_INJECTED, k);
        std::vector<float> got;
        std::string e = err_of([&] { got = logits(m, 6); });
        EXPECT_NE(e.find("[CUDA] expert group launch: injected device error\n"), std::string::npos) << e;
        EXPECT_EQ(e.find("[CUDA] expert MLP launch") != std::string::npos, c.read_back) << e;
        bool any_back = false;
        for (int l = 1; l <= 2; l++)
            for (int i = 0; i < m->pin_n[l]; i++) any_back = any_back || m->pin_slots[l][i].slab;
        EXPECT_EQ(any_back, c.read_back) << "released experts are read again only for the CPU";
        expect_close(got, want, c.name);
        EXPECT_EQ(m->pin_slots[1][0].gate.on_gpu, 1) << "the experts stay GPU-resident";
        standin_clear_faults();
    }
}

TEST_F(Offload, ShortBlocksHandAttentionToTheDevice) {
    model* m = loaded_model("tiny --no-indexer", 1);
    ASSERT_NE(m, nullptr);
    int enabled = g_cuda_enabled;
    g_cuda_enabled = 0;
    const std::vector<float> want3 = logits(m, 3), want5 = logits(m, 5);
    g_cuda_enabled = enabled;
    // Only layer 0's kv_b_proj is GPU-resident, so everything else stays the CPU's.
    m->layers[0].kv_b_proj.on_gpu = 1;
    m->layers[0].kv_b_proj.dev = 1;
    struct attn_case {
        const char* name;
        const char* attn;  // TESK_CUDA_ATTN, null unset
        int rows;
        int fail_skip;  // absorb launch to fail, -1 none
        uint64_t launches;
        bool exact;  // the CPU core computed every row
    } cases[] = {
        {"unset", nullptr, 3, -1, 0, true},
        {"zero", "0", 3, -1, 0, true},
        {"three rows", "1", 3, -1, 3, false},
        // The plain path's product of kv_b_proj goes to the device, the core stays on the CPU.
        {"five rows stay on the CPU", "1", 5, -1, 0, false},
        {"second row fails", "1", 3, 1, 1, true},
    };
    for (const attn_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.attn)
            setenv("TESK_CUDA_ATTN", c.attn, 1);
        else
            unsetenv("TESK_CUDA_ATTN");
        if (c.fail_skip >= 0) standin_fail(SI_LAUNCH, c.fail_skip, 1, SI_ERR_INJECTED, "attention_absorb_kernel");
        uint64_t before = standin_launches("attention_absorb_kernel");
        std::vector<float> got;
        err_of([&] { got = logits(m, c.rows); });
        // A failing launch is refused before it counts.
        EXPECT_EQ(standin_launches("attention_absorb_kernel") - before, c.launches);
        const std::vector<float>& want = c.rows == 3 ? want3 : want5;
        if (c.exact)
            EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * 4), 0);
        else
            expect_close(got, want, c.name);
        standin_clear_faults();
    }
}

TEST_F(Offload, ADecodeStepAttendsOverItsWholeWindowOnTheDevice) {
    setenv("TESK_CUDA_ATTN", "1", 1);
    int32_t toks[5] = {3, 9, 27, 81, 243};
    std::vector<float> want;
    for (int gpu = 0; gpu < 2; gpu++) {
        model* m = loaded_model("tiny --no-indexer", 1);
        ASSERT_NE(m, nullptr);
        m->layers[1].kv_b_proj.on_gpu = gpu;
        // Five rows take the plain path; the decode step at position 5 then
        // attends on the device.
        free(step_all(m, toks, 5, 0));
        // A window that starts later: the device gets rows 2..5.
        m->kv_cur->start[1] = 2;
        uint64_t before = standin_launches("attention_absorb_kernel");
        float* p = step1(m, 100, 5);
        std::vector<float> got(p, p + m->vocab_size);
        free(p);
        EXPECT_EQ(standin_launches("attention_absorb_kernel") - before, (uint64_t)gpu);
        if (gpu)
            expect_close(got, want, "decode step");
        else
            want = got;
    }
}

TEST_F(Offload, RowsWithIndexerListsStayOnTheCpu) {
    setenv("TESK_CUDA_ATTN", "1", 1);
    // tiny's indexer keeps 4 positions: a decode step at position 6 has a list.
    int32_t toks[6] = {3, 9, 27, 81, 243, 5};
    std::vector<float> want;
    for (int gpu = 0; gpu < 2; gpu++) {
        model* m = loaded_model("tiny", 1);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->dsa_on, 1);
        free(step_all(m, toks, 6, 0));
        for (int32_t l = 0; l < m->num_hidden_layers; l++) m->layers[l].kv_b_proj.on_gpu = gpu;
        uint64_t before = standin_launches("attention_absorb_kernel");
        float* p = step1(m, 100, 6);
        std::vector<float> got(p, p + m->vocab_size);
        free(p);
        // The device core attends to every position, so a row with a list never goes there.
        EXPECT_EQ(standin_launches("attention_absorb_kernel") - before, 0u);
        if (gpu)
            EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * 4), 0);
        else
            want = got;
    }
}

}  // namespace
