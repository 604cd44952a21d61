// Device contexts and resident tensors on one and two stand-in devices:
// discovery, uploads and their accounting, grow-only buffers, and every
// injected failure with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/backend.h"
#include "runtime/gpu_offload.h"
#include "tests/gpu/gpu_util.h"

using namespace offload;

namespace {

class Contexts : public ::testing::Test {
protected:
    void SetUp() override { standin_reset(2, 8000000000ull); }
    void TearDown() override {
        tesk_cuda_shutdown();
        standin_reset(2, 8000000000ull);
    }
    // Runs f with standard error captured and returns what it printed.
    template <class F>
    std::string err_of(F f) {
        // GoogleTest allows one stderr capture at a time, so calls of err_of must not nest. That
        // includes init, which captures as well.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
    // An ASSERT returns only from the function it stands in: the first one leaves the lambda, the
    // second leaves init, and the test body goes on in both cases.
    void init(std::vector<int> ids) {
        std::string e = err_of([&] { ASSERT_EQ(tesk_cuda_init(ids.data(), (int)ids.size()), 1); });
        ASSERT_NE(e.find("[CUDA] device"), std::string::npos) << e;
    }
};

// Start-up is all or nothing. In the duplicate and unknown-id cases device 0 has already printed
// its line when the second id is refused, and the device count must still be 0 afterwards. The 17
// ids are all 0, yet no duplicate message is expected, so the number of ids has to be checked
// before the ids themselves. The accepted case passes 1 before 0 to show that contexts keep the
// caller's order.
TEST_F(Contexts, InitCreatesOneContextPerIdOrNone) {
    int ids17[17] = {0};
    struct init_case {
        const char* name;
        std::vector<int> ids;
        int n;  // -1: ids.size()
        int result;
        const char* err;
    } cases[] = {
        {"two devices", {1, 0}, -1, 1,
         "[CUDA] device 1: stand-in device 1, 8.0 GB VRAM, sm_115\n"
         "[CUDA] device 0: stand-in device 0, 8.0 GB VRAM, sm_115\n"},
        {"duplicate", {0, 0}, -1, 0, "[CUDA] device 0: stand-in device 0, 8.0 GB VRAM, sm_115\n[CUDA] duplicate device 0\n"},
        {"unknown id", {0, 2}, -1, 0,
         "[CUDA] device 0: stand-in device 0, 8.0 GB VRAM, sm_115\n[CUDA] invalid device 2 (available: 0..1)\n"},
        {"negative id", {-1}, -1, 0, "[CUDA] invalid device -1 (available: 0..1)\n"},
        {"no ids", {0}, 0, 0, ""},
        {"17 ids", std::vector<int>(ids17, ids17 + 17), -1, 0, ""},
    };
    for (const init_case& c : cases) {
        // The count is separate from the vector so that the case without ids can pass a valid
        // pointer with a count of 0.
        int n = c.n < 0 ? (int)c.ids.size() : c.n;
        int got = -1;
        std::string e = err_of([&] { got = tesk_cuda_init(c.ids.data(), n); });
        EXPECT_EQ(got, c.result) << c.name;
        EXPECT_EQ(e, c.err) << c.name;
        EXPECT_EQ(tesk_cuda_device_count(), c.result ? n : 0) << c.name;
        if (c.result) {
            EXPECT_EQ(tesk_cuda_device_at(0), c.ids[0]);
            EXPECT_EQ(tesk_cuda_device_at(1), c.ids[1]);
            EXPECT_EQ(tesk_cuda_device_at(2), -1);
            EXPECT_EQ(tesk_cuda_device_at(-1), -1);
        }
        // This also runs after a refused start, so each case begins without contexts.
        tesk_cuda_shutdown();
    }
    EXPECT_EQ(tesk_cuda_init(nullptr, 1), 0);
}

TEST_F(Contexts, InitFailuresPrintTheirCallAndLeaveNoContext) {
    // skip is the number of calls of op that succeed before the fault. Discovery fails on its
    // first call; the others skip one, so device 0 gets past the step and device 1 meets the
    // error. That leaves a half-finished start-up to clean away.
    struct fail_case {
        standin_op op;
        int skip;
        const char* line;
    } cases[] = {
        {SI_DEVICE_COUNT, 0, "[CUDA] device discovery: injected device error\n"},
        {SI_SET_DEVICE, 1, "[CUDA] select device: injected device error\n"},
        {SI_PROPS, 1, "[CUDA] device properties: injected device error\n"},
        {SI_STREAM_CREATE, 1, "[CUDA] stream creation: injected device error\n"},
    };
    int ids[2] = {0, 1};
    for (const fail_case& c : cases) {
        standin_reset(2, 8000000000ull);
        standin_fail(c.op, c.skip, 1);
        std::string e = err_of([&] { EXPECT_EQ(tesk_cuda_init(ids, 2), 0); });
        EXPECT_NE(e.find(c.line), std::string::npos) << e;
        EXPECT_EQ(tesk_cuda_device_count(), 0);
        // The first device's stream, made before the failure, is gone again.
        EXPECT_EQ(standin_calls(SI_STREAM_CREATE), standin_calls(SI_STREAM_DESTROY) + (c.op == SI_STREAM_CREATE))
            << c.line;
        size_t f = 0, t = 0;
        EXPECT_EQ(tesk_cuda_mem_info(0, &f, &t), 0) << "no context answers";
    }
}

TEST_F(Contexts, UploadKeepsTheHostLayoutAndCountsResidentBytes) {
    init({0, 1});
    // The expected size is the packed rows plus one 4-byte scale per row, without scales for kind
    // 0. Rows are padded to whole bytes: 7 columns of kind 2 take 4 bytes, so 5 rows give 20 + 20
    // = 40, and 9 columns of kind 3 take 3 bytes, so 2 rows give 6 + 8 = 14.
    struct upload_case {
        int kind, rows, cols, dev;
        uint64_t bytes;
    } cases[] = {
        {0, 3, 5, 0, 3 * 5 * 4}, {1, 4, 7, 1, 4 * 7 + 16}, {2, 5, 7, 0, 5 * 4 + 20}, {3, 2, 9, 1, 2 * 3 + 8},
    };
    uint64_t per_dev[2] = {0, 0};
    int count[2] = {0, 0};
    std::vector<DeviceTensor*> handles;
    for (const upload_case& c : cases) {
        host_matrix m(c.kind, c.rows, c.cols, 40 + c.kind);
        DeviceTensor* t = nullptr;
        // The upload takes columns before rows, the reverse of the host_matrix constructor.
        ASSERT_EQ(tesk_cuda_tensor_upload(&t, m.data.data(), m.scale_ptr(), c.kind, c.cols, c.rows, c.dev), 1);
        ASSERT_NE(t, nullptr);
        handles.push_back(t);
        EXPECT_EQ(tesk_cuda_tensor_bytes(t), c.bytes) << "kind " << c.kind;
        EXPECT_EQ(tesk_cuda_tensor_device(t), c.dev);
        per_dev[c.dev] += c.bytes;
        count[c.dev]++;
        std::vector<uint8_t> back(m.data.size());
        ASSERT_EQ(standin_peek(back.data(), t->data, back.size()), 0);
        // The comparison is with device_layout, not m.data, because kind 2 is stored on the device
        // with the top bit of each nibble flipped.
        EXPECT_EQ(back, device_layout(m)) << "kind " << c.kind;
        if (c.kind) {
            std::vector<float> s(c.rows);
            ASSERT_EQ(standin_peek(s.data(), t->scales, s.size() * 4), 0);
            EXPECT_EQ(s, m.scales);
        } else {
            EXPECT_EQ(t->scales, nullptr);
        }
    }
    size_t nt = 0, nb = 0;
    for (int d = 0; d < 2; d++) {
        tesk_cuda_stats(d, &nt, &nb);
        EXPECT_EQ(nt, (size_t)count[d]);
        EXPECT_EQ(nb, per_dev[d]);
        // Device 0 must hold 60 + 40 = 100 bytes and device 1 44 + 14 = 58. A conversion buffer
        // left behind or a scale array missing from the count would break the equality.
        EXPECT_EQ(standin_used(d), per_dev[d]) << "device memory holds exactly the counted bytes";
    }
    // Device -1 asks for the sum over the devices.
    tesk_cuda_stats(-1, &nt, &nb);
    EXPECT_EQ(nt, 4u);
    EXPECT_EQ(nb, per_dev[0] + per_dev[1]);
    // The outputs start nonzero so that the check below proves zeros are written for an unknown
    // device, rather than the outputs left alone.
    nt = nb = 99;
    tesk_cuda_stats(5, &nt, &nb);
    EXPECT_EQ(nt + nb, 0u) << "unknown device";
    tesk_cuda_stats(-1, nullptr, nullptr);
    for (DeviceTensor* t : handles) tesk_cuda_tensor_free(t);
    tesk_cuda_stats(-1, &nt, &nb);
    EXPECT_EQ(nt + nb, 0u);
    EXPECT_EQ(standin_allocations(0) + standin_allocations(1), 0);
    tesk_cuda_tensor_free(nullptr);
    EXPECT_EQ(tesk_cuda_tensor_bytes(nullptr), 0u);
    EXPECT_EQ(tesk_cuda_tensor_device(nullptr), -1);
}

TEST_F(Contexts, FourBitUploadRewritesOffsetNibbles) {
    init({0});
    uint8_t data[2] = {0x8F, 0x01};
    float scale = 0.5f;
    DeviceTensor* t = nullptr;
    ASSERT_EQ(tesk_cuda_tensor_upload(&t, data, &scale, 2, 4, 1, 0), 1);
    uint8_t back[2];
    ASSERT_EQ(standin_peek(back, t->data, 2), 0);
    // Each nibble goes from offset 8 to two's complement by flipping its top bit, low nibble
    // first: 0x8F holds 15 and 8, which mean 7 and 0 and become 0x07; 0x01 holds 1 and 0, which
    // mean -7 and -8 and become 0x89.
    EXPECT_EQ(back[0], 0x07);
    EXPECT_EQ(back[1], 0x89);
    tesk_cuda_tensor_free(t);
}

TEST_F(Contexts, ASetSlotIsConfirmedNotCopied) {
    init({0, 1});
    host_matrix m(1, 4, 8, 3);
    DeviceTensor* t = nullptr;
    ASSERT_EQ(tesk_cuda_tensor_upload(&t, m.data.data(), m.scales.data(), 1, 8, 4, 0), 1);
    DeviceTensor* first = t;
    // These counts are compared again after the loop: neither the confirmed call nor a refused one
    // may copy or allocate.
    uint64_t copies = standin_calls(SI_COPY), mallocs = standin_calls(SI_MALLOC);
    // Only the first case repeats the original request; the others change device, shape or kind.
    // The 4 by 8 case has the same 32 data bytes as the 8 by 4 original and must still be refused,
    // so comparing byte counts would not be enough.
    struct again_case {
        int kind, cols, rows, dev, result;
    } cases[] = {{1, 8, 4, 0, 1}, {1, 8, 4, 1, 0}, {1, 4, 8, 0, 0}, {2, 8, 4, 0, 0}, {1, 8, 5, 0, 0}};
    for (const again_case& c : cases) {
        EXPECT_EQ(tesk_cuda_tensor_upload(&t, m.data.data(), m.scales.data(), c.kind, c.cols, c.rows, c.dev), c.result)
            << c.kind << " " << c.cols << "x" << c.rows << " on " << c.dev;
        EXPECT_EQ(t, first) << "the old copy stays";
    }
    EXPECT_EQ(standin_calls(SI_COPY), copies);
    EXPECT_EQ(standin_calls(SI_MALLOC), mallocs);
    size_t nt = 0;
    tesk_cuda_stats(-1, &nt, nullptr);
    EXPECT_EQ(nt, 1u);
    tesk_cuda_tensor_free(t);
}

TEST_F(Contexts, InvalidUploadsAreRefusedSilently) {
    init({0});
    float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct bad_case {
        const char* name;
        bool null_slot, null_data, null_scales;
        int kind, cols, rows, dev;
    } cases[] = {
        {"no rows", false, false, false, 1, 4, 0, 0},      {"no cols", false, false, false, 1, 0, 2, 0},
        {"null data", false, true, false, 1, 4, 2, 0},     {"null slot", true, false, false, 1, 4, 2, 0},
        {"unknown device", false, false, false, 1, 4, 2, 1}, {"kind 4", false, false, false, 4, 4, 2, 0},
        {"negative kind", false, false, false, -1, 4, 2, 0}, {"int8 without scales", false, false, true, 1, 4, 2, 0},
    };
    for (const bad_case& c : cases) {
        DeviceTensor* t = nullptr;
        std::string e = err_of([&] {
            EXPECT_EQ(tesk_cuda_tensor_upload(c.null_slot ? nullptr : &t, c.null_data ? nullptr : x,
                                              c.null_scales ? nullptr : x, c.kind, c.cols, c.rows, c.dev),
                      0)
                << c.name;
        });
        EXPECT_EQ(e, "") << c.name;
        EXPECT_EQ(t, nullptr) << c.name;
    }
    EXPECT_EQ(standin_allocations(0), 0);
    DeviceTensor* t = nullptr;
    // Kind 0 with 4 columns and 2 rows reads all 8 floats of x.
    EXPECT_EQ(tesk_cuda_tensor_upload(&t, x, nullptr, 0, 4, 2, 0), 1) << "float weights need no scales";
    tesk_cuda_tensor_free(t);
}

// The matrix is 4-bit so that the upload goes through its longest path: select the device,
// allocate and copy the data, launch the nibble conversion, then allocate and copy the scales. A
// skip of 1 for SI_MALLOC or SI_COPY therefore hits the scales, and the filter limits a fault to
// the named kernel. A new step that allocates or copies in between shifts these skips.
TEST_F(Contexts, EveryUploadStepFailsCleanlyWithItsMessage) {
    init({0});
    host_matrix m(2, 6, 10, 5);
    struct fail_case {
        standin_op op;
        int skip;
        int code;
        const char* filter;
        const char* line;
    } cases[] = {
        {SI_SET_DEVICE, 0, SI_ERR_INJECTED, nullptr, "[CUDA] select device: injected device error\n"},
        {SI_MALLOC, 0, SI_ERR_MEMORY, nullptr, "[CUDA] tensor allocation: out of memory\n"},
        {SI_COPY, 0, SI_ERR_INJECTED, nullptr, "[CUDA] tensor upload: injected device error\n"},
        {SI_LAUNCH, 0, SI_ERR_CONFIG, "offset_to_signed_s4", "[CUDA] int4 weight conversion: invalid launch configuration\n"},
        {SI_MALLOC, 1, SI_ERR_MEMORY, nullptr, "[CUDA] scale allocation: out of memory\n"},
        {SI_COPY, 1, SI_ERR_INJECTED, nullptr, "[CUDA] scale upload: injected device error\n"},
        // A conversion that fails on the device shows at the next blocking copy.
        {SI_EXEC, 0, SI_ERR_EXEC, "offset_to_signed_s4", "[CUDA] scale upload: kernel execution failed\n"},
    };
    for (const fail_case& c : cases) {
        standin_fail(c.op, c.skip, 1, c.code, c.filter);
        DeviceTensor* t = nullptr;
        std::string e = err_of([&] {
            EXPECT_EQ(tesk_cuda_tensor_upload(&t, m.data.data(), m.scales.data(), 2, 10, 6, 0), 0) << c.line;
        });
        EXPECT_EQ(e, c.line);
        EXPECT_EQ(t, nullptr) << "the slot stays untouched";
        EXPECT_EQ(standin_allocations(0), 0) << c.line << "nothing stays allocated";
        size_t nt = 9, nb = 9;
        tesk_cuda_stats(0, &nt, &nb);
        EXPECT_EQ(nt + nb, 0u) << c.line;
        // Faults are cleared so that none left over from this case can hit the next one or the
        // successful upload at the end.
        standin_clear_faults();
    }
    DeviceTensor* t = nullptr;
    EXPECT_EQ(tesk_cuda_tensor_upload(&t, m.data.data(), m.scales.data(), 2, 10, 6, 0), 1) << "and then it works";
    tesk_cuda_tensor_free(t);
}

TEST_F(Contexts, FreeNeverDrivesCountersBelowZero) {
    init({0});
    float w[4] = {1, 2, 3, 4};
    DeviceTensor* t = nullptr;
    ASSERT_EQ(tesk_cuda_tensor_upload(&t, w, nullptr, 0, 2, 2, 0), 1);
    // A new context starts its counters at 0; the old tensor still counts itself.
    tesk_cuda_shutdown();
    init({0});
    size_t nt = 9, nb = 9;
    tesk_cuda_stats(0, &nt, &nb);
    EXPECT_EQ(nt + nb, 0u);
    tesk_cuda_tensor_free(t);
    // The counters are unsigned, so subtracting the old tensor from a context that counts 0
    // tensors would wrap to a huge number. The free must leave them at 0 and still release the
    // device memory, as the last check shows.
    tesk_cuda_stats(0, &nt, &nb);
    EXPECT_EQ(nt + nb, 0u);
    EXPECT_EQ(standin_allocations(0), 0);
}

TEST_F(Contexts, MemInfoAnswersForKnownDevicesOnly) {
    // The only context is for device 1, at position 0, so the calls below show that the argument
    // is a device id and not a position in the context list.
    init({1});
    size_t f = 0, t = 0;
    EXPECT_EQ(tesk_cuda_mem_info(1, &f, &t), 1);
    EXPECT_EQ(t, 8000000000u);
    // Nothing is allocated yet, so free memory equals the total.
    EXPECT_EQ(f, t);
    EXPECT_EQ(tesk_cuda_mem_info(0, &f, &t), 0) << "device 0 has no context";
    EXPECT_EQ(tesk_cuda_mem_info(1, nullptr, &t), 0);
    EXPECT_EQ(tesk_cuda_mem_info(1, &f, nullptr), 0);
    standin_fail(SI_MEM_INFO, 0, 1);
    std::string e = err_of([&] { EXPECT_EQ(tesk_cuda_mem_info(1, &f, &t), 0); });
    EXPECT_EQ(e, "[CUDA] memory info: injected device error\n");
}

TEST_F(Contexts, BuffersOnlyGrowAndAFailedGrowthStartsOver) {
    init({0});
    DeviceContext* c = find_ctx(0);
    ASSERT_NE(c, nullptr);
    // reserve is given no context and allocates on the current device, so the context has to be
    // selected first.
    ASSERT_EQ(select_ctx(c), 1);
    ASSERT_EQ(reserve(&c->d_in, &c->d_in_cap, 1000), 1);
    float* first = c->d_in;
    EXPECT_EQ(c->d_in_cap, 1000u);
    EXPECT_EQ(reserve(&c->d_in, &c->d_in_cap, 600), 1);
    EXPECT_EQ(c->d_in, first) << "kept";
    EXPECT_EQ(standin_used(0), 1000u);
    // One byte over the capacity is enough to replace the buffer, and the new capacity is exactly
    // the request. Capacities are in bytes even though d_in points to floats.
    ASSERT_EQ(reserve(&c->d_in, &c->d_in_cap, 1001), 1);
    EXPECT_EQ(c->d_in_cap, 1001u);
    EXPECT_EQ(standin_used(0), 1001u) << "the old buffer is freed";
    // The lambdas capture nothing and so convert to plain function pointers, which lets one table
    // drive three reserve functions on different buffers.
    struct grow_case {
        const char* line;
        int (*call)(DeviceContext*, uint64_t);
        standin_op op;
    } cases[] = {
        {"[CUDA] scratch allocation: out of memory\n",
         [](DeviceContext* x, uint64_t n) { return reserve(&x->d_out, &x->d_out_cap, n); }, SI_MALLOC},
        {"[CUDA] descriptor allocation: out of memory\n",
         [](DeviceContext* x, uint64_t n) { return reserve_bytes(&x->d_desc, &x->d_desc_cap, n); }, SI_MALLOC},
        {"[CUDA] pinned staging allocation: out of memory\n",
         [](DeviceContext* x, uint64_t n) { return reserve_pinned(&x->pinned_in, &x->pinned_in_cap, n); },
         SI_MALLOC_PINNED},
    };
    for (const grow_case& g : cases) {
        ASSERT_EQ(g.call(c, 64), 1);
        standin_fail(g.op, 0, 1, SI_ERR_MEMORY);
        std::string e = err_of([&] { EXPECT_EQ(g.call(c, 128), 0); });
        EXPECT_EQ(e, g.line);
        // After a failed growth from 64 to 128 the old 64 bytes must be gone as well. A request
        // for 32 then allocates anew and leaves a capacity of 32, which the checks after the loop
        // confirm; a buffer that had been kept would still report 64.
        EXPECT_EQ(g.call(c, 32), 1) << "empty after the failure: allocated again";
    }
    EXPECT_EQ(c->d_out_cap, 32u);
    EXPECT_EQ(c->d_desc_cap, 32u);
    EXPECT_EQ(c->pinned_in_cap, 32u);
    tesk_cuda_shutdown();
    EXPECT_EQ(standin_allocations(0), 0) << "shutdown releases every buffer";
    EXPECT_EQ(tesk_cuda_device_count(), 0);
}

TEST_F(Contexts, GroupStatsSkipNullOutputs) {
    // No context exists in this test, and the outputs start at 7 to show that zeros are really
    // written.
    uint64_t calls = 7, experts = 7, rows = 7;
    double h = 7, k = 7, d = 7;
    tesk_cuda_group_stats(&calls, &experts, &rows, &h, &k, &d);
    EXPECT_EQ(calls + experts + rows, 0u);
    EXPECT_EQ(h + k + d, 0.0);
    tesk_cuda_group_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
