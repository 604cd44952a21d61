// The engine's uses of resident tensors on stand-in devices: dense placement
// at load, device copies of expert slots, the hot expert tier of the pinned
// experts with its budget, devices and failures, re-pinning of VRAM slots,
// and the statistics lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/stats.h"
#include "gpu/backend.h"
#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/gpu_offload.h"
#include "runtime/model.h"
#include "runtime/pin.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "support/model_fixture.h"
#include "tests/gpu/gpu_util.h"

namespace {

// Backend contexts for ids on fresh stand-in devices, and the selection
// globals the engine would have set; everything is put back afterwards.
class Tier : public ::testing::Test {
protected:
    // Float activations on the CPU as on the devices.
    int saved_idot = g_idot;
    // GoogleTest builds a new fixture for each test, so saved_idot already holds the earlier value
    // when this runs. A test that needs other devices calls start again, which replaces these two.
    void SetUp() override {
        g_idot = 0;
        start({0, 1}, 8000000000ull);
    }
    void TearDown() override {
        g_idot = saved_idot;
        {
            std::lock_guard<std::mutex> g(offload::g_group_stats_mu);
            offload::g_group_calls = offload::g_group_experts = offload::g_group_rows = 0;
        }
        tesk_cuda_shutdown();
        standin_reset(2, 8000000000ull);
        g_cuda_enabled = 0;
        g_cuda_ndev = 0;
        g_cuda_dense = 0;
        g_cuda_expert_gb = 0;
        g_cuda_release_host = 0;
        memset(g_cuda_dense_projected, 0, sizeof g_cuda_dense_projected);
        unsetenv("TESK_CUDA_PROFILE");
    }
    void start(const std::vector<int>& ids, uint64_t mem) {
        {
            std::lock_guard<std::mutex> g(offload::g_group_stats_mu);
            offload::g_group_calls = offload::g_group_experts = offload::g_group_rows = 0;
        }
        tesk_cuda_shutdown();
        standin_reset(2, mem);
        // Swallows the start-up messages. GoogleTest allows one stderr capture at a time, so start
        // must not be called from inside captured.
        testing::internal::CaptureStderr();
        g_cuda_enabled = tesk_cuda_init(ids.data(), (int)ids.size());
        testing::internal::GetCapturedStderr();
        // When a test calls start itself, a failed ASSERT returns from here only and the test body
        // goes on.
        ASSERT_EQ(g_cuda_enabled, 1);
        g_cuda_ndev = (int)ids.size();
        for (size_t i = 0; i < ids.size(); i++) g_cuda_devices[i] = ids[i];
        // The projection is indexed by position in the device list, not by device id, so sums made
        // under an earlier list would count for the wrong device.
        memset(g_cuda_dense_projected, 0, sizeof g_cuda_dense_projected);
    }
};

// f is a plain function pointer, so callers pass lambdas without captures and hand their state
// over through arg.
std::string captured(void (*f)(void*), void* arg) {
    testing::internal::CaptureStderr();
    f(arg);
    return testing::internal::GetCapturedStderr();
}

// Picks one of four dense tensors, two outside the layers and two inside them. i must be 0 to 3,
// as there is no range check.
const qt* const_qt(const model* m, int i) {
    const qt* all[] = {&m->embed_tokens, &m->lm_head, &m->layers[0].q_a_proj, &m->layers[1].o_proj};
    return all[i];
}

TEST_F(Tier, DenseTensorsTakeTheDevicesInTurn) {
    start({1, 0}, 8000000000ull);
    g_cuda_dense = 1;
    model* m = loaded_model("tiny", 2);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(const_qt(m, i)->on_gpu, 1) << i;
        EXPECT_TRUE(const_qt(m, i)->dev == 0 || const_qt(m, i)->dev == 1) << i;
        EXPECT_EQ(const_qt(m, i)->dev_buf, nullptr) << "nothing is uploaded at load";
    }
    EXPECT_GT(g_cuda_dense_projected[0], 0);
    EXPECT_GT(g_cuda_dense_projected[1], 0);
    EXPECT_EQ(g_cuda_dense_projected[2], 0);

    // Three more loads of one tensor: devices alternate, each adds its bytes
    // to the projection of its device's position.
    int64_t before[2] = {g_cuda_dense_projected[0], g_cuda_dense_projected[1]};
    // The model load has already taken turns, so the device a gets is not assumed; only the
    // alternation a, b, c is checked.
    qt a = qt_load(m, "lm_head.weight", m->lm_head.rows, m->lm_head.cols, 8);
    int64_t bytes = qt_bytes(a.type, a.rows, a.cols);
    qt b = qt_load(m, "lm_head.weight", m->lm_head.rows, m->lm_head.cols, 8);
    qt c = qt_load(m, "lm_head.weight", m->lm_head.rows, m->lm_head.cols, 8);
    EXPECT_NE(a.dev, b.dev);
    EXPECT_EQ(a.dev, c.dev);
    int pa = a.dev == 1 ? 0 : 1;  // position of a's device in the list {1, 0}
    // a and c share a device and b takes the other, so one position grows by two tensors and the
    // other by one.
    EXPECT_EQ(g_cuda_dense_projected[pa], before[pa] + 2 * bytes);
    EXPECT_EQ(g_cuda_dense_projected[1 - pa], before[1 - pa] + bytes);

    struct off_case {
        int enabled, dense;
    } offs[] = {{1, 0}, {0, 1}};
    // Dense placement needs both switches: with either one off, the tensor stays on the CPU and
    // keeps device 0.
    for (const off_case& o : offs) {
        g_cuda_enabled = o.enabled;
        g_cuda_dense = o.dense;
        qt t = qt_load(m, "lm_head.weight", m->lm_head.rows, m->lm_head.cols, 8);
        EXPECT_EQ(t.on_gpu, 0);
        EXPECT_EQ(t.dev, 0);
    }
}

TEST_F(Tier, ASlotThatChangesExpertDropsItsDeviceCopies) {
    model* m = loaded_model("tiny --prequant 8", 2);
    ASSERT_NE(m, nullptr);
    expert_slot s{};
    expert_load(m, 1, 3, &s, 1);
    // Placement and upload are done by hand here. gpu_disabled is set to 1 as a marker, so that
    // the loads below show whether it is kept or cleared.
    for (qt* t : {&s.gate, &s.up, &s.down}) {
        t->on_gpu = 1;
        t->dev = 1;
        t->gpu_disabled = 1;
        ASSERT_EQ(tesk_cuda_tensor_upload(&t->dev_buf, qt_data(t), t->s, t->type, t->cols, t->rows, 1), 1);
    }
    DeviceTensor* gate = s.gate.dev_buf;
    size_t nt = 0;
    // Loading the expert the slot already holds must be a no-op for the device side: same buffer
    // pointer, same marker, still three tensors.
    expert_load(m, 1, 3, &s, 1);
    EXPECT_EQ(s.gate.dev_buf, gate) << "the same expert keeps its copies";
    EXPECT_EQ(s.gate.gpu_disabled, 1);
    tesk_cuda_stats(1, &nt, nullptr);
    EXPECT_EQ(nt, 3u);
    expert_load(m, 1, 5, &s, 1);
    for (qt* t : {&s.gate, &s.up, &s.down}) {
        EXPECT_EQ(t->dev_buf, nullptr);
        EXPECT_EQ(t->gpu_disabled, 0);
        EXPECT_EQ(t->on_gpu, 1) << "placement stays";
        EXPECT_EQ(t->dev, 1);
    }
    tesk_cuda_stats(1, &nt, nullptr);
    EXPECT_EQ(nt, 0u);
    EXPECT_EQ(standin_allocations(1), 0);
}

// Five pinned experts of the tiny model, 3232 host bytes each (8-bit), in
// usage order 1:0, 1:1, 1:2, 2:0, 2:1.
const char* const USAGE5 = "1 0 50\n1 1 40\n1 2 30\n2 0 20\n2 1 10\n";
const int64_t J = 3232;

struct pin_run {
    model* m;
    std::string path;
};

// Pins from the file within 1000 GB; fill: PIN_FILL, null for unset.
std::string pin_with(model* m, const std::string& path, const char* fill = "0") {
    // Model and path travel in one record because captured passes a single pointer to the
    // function.
    pin_run r{m, path};
    if (fill)
        setenv("PIN_FILL", fill, 1);
    else
        unsetenv("PIN_FILL");
    std::string err = captured([](void* p) {
        pin_run* q = (pin_run*)p;
        pin_load(q->m, q->path.c_str(), 1000);
    }, &r);
    // PIN_FILL ends up unset whichever way fill was given, so no setting carries over to the next
    // call.
    unsetenv("PIN_FILL");
    return err;
}

// The expected summary line. The tiny experts vanish in the rounding: three of them are 9696 bytes
// and print as 0.00 GB, so the counts carry the check.
std::string tier_head(int vram, int n, double gb) {
    char b[200];
    snprintf(b, sizeof b, "[CUDA] hot expert tier: %d/%d experts, VRAM %.2f GB (total budget %.1f GB)\n", vram, n,
             (double)vram * J / 1e9, gb);
    return b;
}

// Listed in the order of USAGE5, so that index i here matches entry i of a case's devs. Within a
// layer the slots follow the usage order.
std::vector<const expert_slot*> pinned5(const model* m) {
    return {&m->pin_slots[1][0], &m->pin_slots[1][1], &m->pin_slots[1][2], &m->pin_slots[2][0], &m->pin_slots[2][1]};
}

TEST_F(Tier, HotTierPlacesTheHottestExpertsWithinTheBudget) {
    // The budget is 11312 bytes: three experts take 9696 and a fourth would need 12928. It covers
    // all devices together, so two devices still hold three experts in total. In the headroom case
    // each device has 2000001616 bytes, which leaves 1616 beyond the 2 GB, less than one expert of
    // 3232.
    const double gb = 3.5 * J / 1e9;  // room for three experts
    struct tier_case {
        const char* name;
        std::vector<int> ids;
        int release;
        standin_op fail;  // SI_NOPS: none
        int fail_dev;
        uint64_t mem;
        std::vector<int> devs;  // device of each pinned expert, -1 for RAM
        const char* lines;      // after the tier head
    } cases[] = {
        {"one device", {0}, 0, SI_NOPS, -1, 8000000000ull, {0, 0, 0, -1, -1}, "[CUDA]   device 0: 3 experts, 0.00 GB\n"},
        {"two devices alternate", {0, 1}, 1, SI_NOPS, -1, 8000000000ull, {0, 1, 0, -1, -1},
         "[CUDA]   device 0: 2 experts, 0.00 GB\n[CUDA]   device 1: 1 experts, 0.00 GB\n"},
        {"list order decides ties", {1, 0}, 0, SI_NOPS, -1, 8000000000ull, {1, 0, 1, -1, -1},
         "[CUDA]   device 1: 2 experts, 0.00 GB\n[CUDA]   device 0: 1 experts, 0.00 GB\n"},
        {"failed upload excludes the device", {0, 1}, 1, SI_MALLOC, 0, 8000000000ull, {1, 1, 1, -1, -1},
         "[CUDA]   device 0: 0 experts, 0.00 GB\n[CUDA]   device 1: 3 experts, 0.00 GB\n"},
        {"failed memory query: no room", {0, 1}, 0, SI_MEM_INFO, 0, 8000000000ull, {1, 1, 1, -1, -1},
         "[CUDA]   device 0: 0 experts, 0.00 GB\n[CUDA]   device 1: 3 experts, 0.00 GB\n"},
        {"2 GB of headroom", {0, 1}, 1, SI_NOPS, -1, 2000000000ull + J / 2, {-1, -1, -1, -1, -1},
         "[CUDA]   device 0: 0 experts, 0.00 GB\n[CUDA]   device 1: 0 experts, 0.00 GB\n"},
    };
    for (const tier_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference run pins nothing and finishes before the fault is armed, so an injected
        // error cannot disturb the logits that the pinned run is compared with.
        model* streamed = loaded_model("tiny --prequant 8", 1);
        ASSERT_NE(streamed, nullptr);
        int32_t toks[4] = {7, 300, 12, 42};
        float* want = step_all(streamed, toks, 4, 0);

        start(c.ids, c.mem);
        g_cuda_expert_gb = gb;
        g_cuda_release_host = c.release;
        // Armed only after start, whose initialisation has to succeed, and before pin_with, where
        // the placement is to meet the error.
        if (c.fail != SI_NOPS) standin_fail(c.fail, 0, 1, SI_ERR_INJECTED, nullptr, c.fail_dev);
        model* m = loaded_model("tiny --prequant 8", 1);
        ASSERT_NE(m, nullptr);
        const int64_t resident = m->resident_bytes;
        const std::string path = text_file(USAGE5);
        std::string err = pin_with(m, path);
        int vram = 0;
        for (int d : c.devs) vram += d >= 0;
        std::string want_err = tier_head(vram, 5, gb) + c.lines;
        // The backend reports the injected error while the placement is still going on, so its
        // line comes before the tier summary.
        if (c.fail == SI_MALLOC) want_err = "[CUDA] tensor allocation: injected device error\n" + want_err;
        if (c.fail == SI_MEM_INFO) want_err = "[CUDA] memory info: injected device error\n" + want_err;
        // Only the beginning is compared, since pin_load prints more after the tier lines; the
        // placement line is searched for separately.
        EXPECT_EQ(err.substr(0, want_err.size()), want_err) << err;
        char placement[128];
        snprintf(placement, sizeof placement, "[PIN] placement: %d VRAM + %d RAM expert", vram, 5 - vram);
        EXPECT_NE(err.find(placement), std::string::npos) << err;
        EXPECT_EQ(m->n_vram_experts, vram);
        EXPECT_EQ(m->vram_bytes, vram * J);
        std::vector<const expert_slot*> s = pinned5(m);
        for (int i = 0; i < 5; i++) {
            const bool on = c.devs[i] >= 0;
            EXPECT_EQ(s[i]->gate.on_gpu, on) << i;
            EXPECT_EQ(s[i]->down.on_gpu, on) << i;
            if (on) {
                EXPECT_EQ(s[i]->gate.dev, c.devs[i]) << i;
                // The slot's own record of its device is checked above; this asks the backend
                // where the uploaded tensor really lives.
                EXPECT_EQ(tesk_cuda_tensor_device(s[i]->up.dev_buf), c.devs[i]) << i;
            } else {
                EXPECT_EQ(s[i]->gate.dev_buf, nullptr) << i;
            }
            EXPECT_EQ(s[i]->slab == nullptr, on && c.release) << "host copy released exactly with the release switch";
        }
        // Pinning adds five experts to host memory and releasing takes the VRAM ones off again.
        // With three of five released, 16160 - 9696 = 6464 bytes remain on top of the earlier
        // total.
        EXPECT_EQ(m->resident_bytes, resident + 5 * J - (c.release ? vram * J : 0));

        // The VRAM experts run on their devices: the logits of a streamed run
        // up to summation order.
        float* got = step_all(m, toks, 4, 0);
        // The tolerance is relative to the largest reference logit. Because the comparison below
        // is strict, two all-zero outputs fail as well.
        double scale = 0, worst = 0;
        for (int i = 0; i < 4 * m->vocab_size; i++) {
            scale = std::max(scale, (double)fabsf(want[i]));
            worst = std::max(worst, (double)fabsf(got[i] - want[i]));
        }
        EXPECT_LT(worst, 1e-4 * scale);
        // With no expert on a device both runs take the same CPU path, so the logits must agree
        // bit for bit and not just within the tolerance.
        if (vram == 0) {
            EXPECT_EQ(memcmp(got, want, (size_t)4 * m->vocab_size * sizeof(float)), 0) << "all on the CPU";
        }
        free(got);
        free(want);
        // A fault that was not used up must not reach the next case.
        standin_clear_faults();
    }
}

TEST_F(Tier, ReleasedHostCopiesFillTheTierByDefault) {
    // PIN_FILL unset: the tier takes every expert when VRAM experts drop their host copies.
    struct fill_case {
        int release;
        int pinned;
    } cases[] = {{0, 5}, {1, 24}};
    for (const fill_case& c : cases) {
        g_cuda_release_host = c.release;
        model* m = loaded_model("tiny --prequant 8", 1);
        ASSERT_NE(m, nullptr);
        // A null fill leaves PIN_FILL unset to get the default. The other tests pass "0", which
        // keeps the pins to the experts named in the file even when host copies are released.
        pin_with(m, text_file(USAGE5), nullptr);
        EXPECT_EQ(m->pin_n[1] + m->pin_n[2] + m->pin_n[3], c.pinned) << c.release;
    }
}

TEST_F(Tier, TheBudgetStopsThePlacementAtTheFirstExpertThatDoesNotFit) {
    struct budget_case {
        double experts;  // CUDA_EXPERT_GB in experts
        int vram;
    } cases[] = {{0.99, 0}, {1.0, 1}, {2.5, 2}, {10, 5}};
    // In bytes, 0.99 experts are about 3200, too few for one of 3232, while 1.0 must fit exactly.
    // 2.5 experts are 8080 bytes: two take 6464 and a third would need 9696. A budget of ten is
    // limited by the five pins.
    for (const budget_case& c : cases) {
        start({0}, 8000000000ull);
        g_cuda_expert_gb = c.experts * J / 1e9;
        model* m = loaded_model("tiny --prequant 8", 1);
        ASSERT_NE(m, nullptr);
        pin_with(m, text_file(USAGE5));
        EXPECT_EQ(m->n_vram_experts, c.vram) << c.experts;
    }
}

TEST_F(Tier, RepinningAVramSlotUploadsTheNewExpertOrDowngradesIt) {
    struct repin_case {
        const char* name;
        bool fail;
    } cases[] = {{"upload succeeds", false}, {"upload fails", true}};
    for (const repin_case& c : cases) {
        SCOPED_TRACE(c.name);
        start({0}, 8000000000ull);
        // Room for 100 experts, so all four pins go to VRAM and the budget plays no part in the
        // swap.
        g_cuda_expert_gb = 100 * J / 1e9;
        g_cuda_release_host = 1;
        model* m = loaded_model("tiny --prequant 8", 2, 16);
        ASSERT_NE(m, nullptr);
        pin_with(m, text_file("1 3 9\n1 4 9\n2 0 9\n3 1 9\n"));
        ASSERT_EQ(m->n_vram_experts, 4);
        expert_slot* slot = &m->pin_slots[1][0];
        ASSERT_EQ(slot->expert, 3);
        // The slot starts without host memory, so the re-pin has to load the new expert into a
        // slot whose slab was released.
        ASSERT_EQ(slot->slab, nullptr);
        m->use_clock = 1000;
        // In layer 1, experts 3 and 4 are pinned and 5 is not. Expert 3 is the coldest pin with
        // heat 2 and 5 is the hottest outsider with 40, so they swap; expert 4 with 50 keeps its
        // slot.
        m->heat[1][3] = 2;
        m->heat[1][4] = 50;
        m->heat[1][5] = 40;
        const int saved_repin = g_repin;
        const uint64_t saved_last = g_last_repin;
        g_repin = 10;
        g_last_repin = 0;
        // Ten tokens have passed since g_last_repin, exactly the interval in g_repin, so a pass is
        // due.
        m->n_tok = 10;
        // Armed after pin_with, so the first placement succeeds and the upload of the admitted
        // expert is what fails.
        if (c.fail) standin_fail(SI_MALLOC, 0, 1);
        std::string err = captured([](void* p) { repin_pass((model*)p); }, m);
        // Put back before the checks, so that an ASSERT that ends the test early cannot leave the
        // globals changed.
        g_repin = saved_repin;
        g_last_repin = saved_last;
        // The line names where the slot ends up, not where it started: a failed upload turns a
        // VRAM slot into a RAM one before the swap is reported.
        const std::string word = c.fail ? "[REPIN] RAM layer 1" : "[REPIN] VRAM layer 1";
        const std::string head = c.fail ? "[CUDA] tensor allocation: injected device error\n"
                                          "[REPIN] VRAM upload failed; slot downgraded to RAM\n"
                                        : "";
        EXPECT_EQ(err.substr(0, head.size()), head) << err;
        EXPECT_NE(err.find(word + ": evict 3 (heat=2) <- admit 5 (heat=40) in "), std::string::npos) << err;
        EXPECT_EQ(slot->expert, 5);
        EXPECT_EQ(slot->gate.on_gpu, c.fail ? 0 : 1);
        EXPECT_EQ(m->n_vram_experts, c.fail ? 3 : 4);
        EXPECT_EQ(m->vram_bytes, (c.fail ? 3 : 4) * J);
        if (c.fail) {
            EXPECT_EQ(slot->gate.dev_buf, nullptr);
            EXPECT_TRUE(slot_holds(m, *slot, 1, 5)) << "the admitted expert stays in host memory";
        } else {
            EXPECT_EQ(slot->slab, nullptr) << "host copy released again";
            expert_slot fresh{};
            expert_load(m, 1, 5, &fresh, 1);
            // The slot has no host copy left to compare, so the bytes are read back from the
            // device and set against a fresh load. At 8 bits a weight is one byte, hence rows
            // times cols.
            std::vector<uint8_t> dev((size_t)fresh.down.rows * fresh.down.cols);
            ASSERT_EQ(standin_peek(dev.data(), slot->down.dev_buf->data, dev.size()), 0);
            EXPECT_EQ(memcmp(dev.data(), fresh.down.q8, dev.size()), 0) << "the device holds the admitted expert";
        }
        size_t nt = 0;
        tesk_cuda_stats(0, &nt, nullptr);
        // Three tensors per expert: 12 for four experts, 9 after the downgrade, so the failed slot
        // leaves none behind on the device.
        EXPECT_EQ(nt, (size_t)(c.fail ? 9 : 12));
        standin_clear_faults();
    }
}

TEST_F(Tier, StatisticsLines) {
    float w[4] = {1, 2, 3, 4};
    DeviceTensor* t[3] = {};
    ASSERT_EQ(tesk_cuda_tensor_upload(&t[0], w, nullptr, 0, 2, 2, 0), 1);
    ASSERT_EQ(tesk_cuda_tensor_upload(&t[1], w, nullptr, 0, 2, 2, 0), 1);
    ASSERT_EQ(tesk_cuda_tensor_upload(&t[2], w, nullptr, 0, 4, 1, 1), 1);
    std::string two = captured([](void*) { cuda_stats_print(); }, nullptr);
    EXPECT_EQ(two,
              "[CUDA] resident set: 3 tensors, 0.00 GB VRAM\n"
              "[CUDA]   device 0: 2 tensors, 0.00 GB\n"
              "[CUDA]   device 1: 1 tensors, 0.00 GB\n");
    // The total still counts the tensor on device 1, which is no longer in the selected list; only
    // the per-device lines depend on g_cuda_ndev.
    g_cuda_ndev = 1;
    EXPECT_EQ(captured([](void*) { cuda_stats_print(); }, nullptr), "[CUDA] resident set: 3 tensors, 0.00 GB VRAM\n")
        << "one selected device: no per-device lines";
    offload::g_group_calls = 2;
    offload::g_group_experts = 5;
    offload::g_group_rows = 9;
    // 1.25 is exact in binary, and printing it with one decimal rounds the tie to the even digit,
    // which gives the 1.2 expected below.
    offload::g_group_h2d_ms = 1.25;
    struct group_case {
        const char* profile;  // null: unset
        const char* tail;
    } cases[] = {
        {nullptr, "[CUDA] expert groups: 2 call, 5 expert, 9 righe (2.50 expert/call)\n"},
        {"0",
         "[CUDA] expert groups: 2 call, 5 expert, 9 righe (2.50 expert/call); timing sotto\n"
         "[CUDA] expert groups timing: H2D 1.2 ms | kernel 0.0 ms | D2H 0.0 ms\n"},
    };
    for (const group_case& c : cases) {
        // Nothing unsets the variable between cases, so the unset case has to come first; TearDown
        // removes it. The value "0" still turns the timing line on, so being set is what counts.
        if (c.profile) setenv("TESK_CUDA_PROFILE", c.profile, 1);
        EXPECT_EQ(captured([](void*) { cuda_stats_print(); }, nullptr),
                  std::string("[CUDA] resident set: 3 tensors, 0.00 GB VRAM\n") + c.tail);
    }
    offload::g_group_calls = offload::g_group_experts = offload::g_group_rows = 0;
    // TearDown resets the three counters but not this time, so the test clears it itself.
    offload::g_group_h2d_ms = 0;
    for (DeviceTensor* x : t) tesk_cuda_tensor_free(x);

    model m{};
    testing::internal::CaptureStdout();
    // With no VRAM experts nothing is printed: the captured text below holds just the line of the
    // second call.
    cuda_tier_print(&m);
    m.n_vram_experts = 3;
    m.vram_bytes = 2500000000;
    m.n_vram_calls = 7;
    cuda_tier_print(&m);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CUDA expert tier: 3 resident experts (2.50 GB) | 7 calls served from VRAM\n");
}

}  // namespace
