// The stand-in device: memory kept apart from the host, ordered streams,
// barriers that behave as on a device, launch limits, events, error texts
// and fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/kernel_lang.h"
#include "gpu/rt.h"
#include "gpu/standin.h"

namespace {

// Looks up the runtime table on each use, so the tests go through the same function pointers as
// any other caller.
const gpu_rt& R() { return *g_gpu_rt; }

// Reverses each block of 256 floats through shared memory; `fence` = 0
// leaves out the barrier between the write and the read.
KL_KERNEL void reverse_block(float* out, const float* in, int fence) {
    KL_SHARED float s[256];
    uint32_t t = kl_tid();
    size_t base = (size_t)kl_block_x() * 256;
    // Thread 0 writes slot 0 but reads slot 255, which thread 255 writes. Without the barrier
    // between the two lines nothing makes it wait for that write.
    s[t] = in[base + t];
    if (fence) kl_sync();
    out[base + t] = s[255 - t];
}
const gpu_kernel_ref REVERSE = KL_REF(reverse_block);

// Only the first half of the block reaches the barrier.
KL_KERNEL void half_barrier(float* out) {
    // Threads 128 to 255 go straight to the end, so the barrier can never collect all 256.
    if (kl_tid() < 128) kl_sync();
    out[kl_tid()] = 1.0f;
}
const gpu_kernel_ref HALF = KL_REF(half_barrier);

// out[i] = in[i] + 1, one element per thread; dynamic shared memory as staging.
KL_KERNEL void add_one(float* out, const float* in, int n) {
    // The size of this array comes from the launch, not from the kernel: one float for each of the
    // 256 threads, so callers pass 1024 bytes.
    KL_DYN_SHARED(float, stage);
    uint32_t t = kl_tid();
    int i = (int)(kl_block_x() * 256 + t);
    // The last block usually has more threads than elements. For n = 1000 there are 4 blocks with
    // 1024 threads, and the last 24 must neither read in nor write out.
    stage[t] = i < n ? in[i] + 1.0f : 0.0f;
    kl_sync();
    if (i < n) out[i] = stage[t];
}
const gpu_kernel_ref ADD_ONE = KL_REF(add_one);

class StandIn : public ::testing::Test {
protected:
    void SetUp() override { standin_reset(2, 1ull << 30); }
    void TearDown() override { standin_reset(2, 1ull << 30); }
    // Allocates on the device that is current at the time, so a test picks the device with
    // set_device first.
    void* dev_alloc(size_t bytes) {
        void* p = nullptr;
        EXPECT_EQ(R().malloc_device(&p, bytes), 0);
        return p;
    }
};

TEST_F(StandIn, CopiesNameDeviceMemoryOfTheRightDevice) {
    std::vector<float> host(300, 2.5f), back(300, 0.0f);
    float* d0 = (float*)dev_alloc(300 * 4);
    ASSERT_EQ(R().set_device(1), 0);
    float* d1 = (float*)dev_alloc(300 * 4);
    ASSERT_EQ(R().set_device(0), 0);
    // Device 0 is current for all cases, which is why d1 is refused. Sizes are checked against the
    // end of the allocation: d0 + 10 is 40 bytes in, and 40 + 1160 fits 1200 exactly, while 1204
    // from the start is 4 too many. A copy of no bytes succeeds even with null pointers.
    struct copy_case {
        const char* name;
        void* dst;
        const void* src;
        size_t bytes;
        int dir;
        int expect;
    } cases[] = {
        {"host to device", d0, host.data(), 1200, GPU_H2D, 0},
        {"device to host", back.data(), d0, 1200, GPU_D2H, 0},
        {"host to host", back.data(), host.data(), 1200, GPU_H2D, SI_ERR_INVALID},
        {"past the allocation", d0, host.data(), 1204, GPU_H2D, SI_ERR_INVALID},
        {"inside, offset", d0 + 10, host.data(), 1160, GPU_H2D, 0},
        {"device source on the host side", d0, d0 + 100, 40, GPU_H2D, SI_ERR_INVALID},
        {"memory of another device", d1, host.data(), 1200, GPU_H2D, SI_ERR_INVALID},
        {"null", nullptr, host.data(), 4, GPU_H2D, SI_ERR_INVALID},
        {"no bytes", nullptr, nullptr, 0, GPU_H2D, 0},
    };
    for (const copy_case& c : cases) EXPECT_EQ(R().copy(c.dst, c.src, c.bytes, c.dir), c.expect) << c.name;
    EXPECT_EQ(back[299], 2.5f);
    EXPECT_EQ(standin_used(0), 1200u);
    EXPECT_EQ(standin_used(1), 1200u);
    size_t freeb = 0, total = 0;
    ASSERT_EQ(R().mem_info(&freeb, &total), 0);
    EXPECT_EQ(total, 1ull << 30);
    EXPECT_EQ(freeb, (1ull << 30) - 1200);
    EXPECT_EQ(R().free_device(d0), 0);
    EXPECT_EQ(R().free_device(d0), SI_ERR_INVALID) << "a second free";
    EXPECT_EQ(R().free_device(d1), 0);
    EXPECT_EQ(standin_allocations(0) + standin_allocations(1), 0);
    void* big = nullptr;
    EXPECT_EQ(R().malloc_device(&big, (1ull << 30) + 1), SI_ERR_MEMORY);
    EXPECT_EQ(R().set_device(2), SI_ERR_DEVICE);
}

TEST_F(StandIn, LaunchChecksPointersAndLimits) {
    std::vector<float> host(256, 1.0f);
    float* in = (float*)dev_alloc(256 * 4);
    float* out = (float*)dev_alloc(256 * 4);
    int fence = 1;
    EXPECT_EQ(kl_launch(reverse_block, REVERSE, gpu_dim{1, 1, 1}, 0, nullptr, out, in, fence), 0);
    EXPECT_EQ(kl_launch(reverse_block, REVERSE, gpu_dim{1, 1, 1}, 0, nullptr, out, host.data(), fence), SI_ERR_INVALID)
        << "a host pointer as kernel argument";
    struct grid_case {
        gpu_dim grid;
        size_t dyn;
        int expect;
    } cases[] = {
        {{0, 1, 1}, 0, SI_ERR_CONFIG},     {{1, 65536, 1}, 0, SI_ERR_CONFIG}, {{1, 1, 65536}, 0, SI_ERR_CONFIG},
        {{16777216, 1, 1}, 0, SI_ERR_CONFIG}, {{1, 1, 1}, 65537, SI_ERR_CONFIG},
    };
    for (const grid_case& c : cases)
        EXPECT_EQ(kl_launch(reverse_block, REVERSE, c.grid, c.dyn, nullptr, out, in, fence), c.expect)
            << c.grid.x << "," << c.grid.y << "," << c.grid.z << " dyn " << c.dyn;
    EXPECT_EQ(R().stream_sync(nullptr), 0);
    // Seven launches were tried and one was accepted. Refused launches are not counted and leave
    // no error behind for the synchronize above.
    EXPECT_EQ(standin_launches("reverse_block"), 1u);
}

TEST_F(StandIn, BarriersOrderSharedMemoryAndAMissingOneShows) {
    const int blocks = 3;
    std::vector<float> host(256 * blocks), back(256 * blocks);
    for (size_t i = 0; i < host.size(); i++) host[i] = (float)i;
    float* in = (float*)dev_alloc(host.size() * 4);
    float* out = (float*)dev_alloc(host.size() * 4);
    ASSERT_EQ(R().copy(in, host.data(), host.size() * 4, GPU_H2D), 0);
    // The kernel is the same in both passes, so the wrong elements in the second one come from the
    // missing barrier alone. Each host value is its own index, which makes a misplaced element
    // visible.
    for (int fence : {1, 0}) {
        ASSERT_EQ(kl_launch(reverse_block, REVERSE, gpu_dim{blocks, 1, 1}, 0, nullptr, out, in, fence), 0);
        ASSERT_EQ(R().copy(back.data(), out, back.size() * 4, GPU_D2H), 0);
        int wrong = 0;
        for (int b = 0; b < blocks; b++)
            for (int t = 0; t < 256; t++) wrong += back[b * 256 + t] != host[b * 256 + 255 - t];
        if (fence)
            EXPECT_EQ(wrong, 0);
        else
            EXPECT_GT(wrong, 0) << "without the barrier some thread reads a slot not yet written";
    }
}

TEST_F(StandIn, BarrierNotReachedByEveryThreadFailsTheKernel) {
    float* out = (float*)dev_alloc(256 * 4);
    gpu_stream s = nullptr;
    ASSERT_EQ(R().stream_create(&s), 0);
    // The launch itself succeeds, because the fault only arises while the kernel runs. The stream
    // keeps the error until the next synchronize, which returns it and clears it.
    ASSERT_EQ(kl_launch(half_barrier, HALF, gpu_dim{1, 1, 1}, 0, s, out), 0);
    EXPECT_EQ(R().stream_sync(s), SI_ERR_EXEC);
    EXPECT_EQ(R().stream_sync(s), 0) << "reported once";
    EXPECT_EQ(R().stream_destroy(s), 0);
}

TEST_F(StandIn, StreamsRunInOrderWithDynamicSharedMemory) {
    const int n = 1000;
    std::vector<float> host(n), back(n);
    for (int i = 0; i < n; i++) host[i] = (float)i;
    float* a = (float*)dev_alloc(n * 4);
    float* b = (float*)dev_alloc(n * 4);
    gpu_stream s = nullptr;
    ASSERT_EQ(R().stream_create(&s), 0);
    gpu_event e0 = nullptr, e1 = nullptr;
    ASSERT_EQ(R().event_create(&e0), 0);
    ASSERT_EQ(R().event_create(&e1), 0);
    ASSERT_EQ(R().event_record(e0, s), 0);
    ASSERT_EQ(R().copy_async(a, host.data(), n * 4, GPU_H2D, s), 0);
    // Rounds up to whole blocks: (1000 + 255) / 256 = 4.
    gpu_dim grid{(n + 255) / 256, 1, 1};
    // Three dependent steps on one stream: a + 1 -> b, b + 1 -> a, then zero b.
    ASSERT_EQ(kl_launch(add_one, ADD_ONE, grid, 256 * 4, s, b, (const float*)a, n), 0);
    ASSERT_EQ(kl_launch(add_one, ADD_ONE, grid, 256 * 4, s, a, (const float*)b, n), 0);
    ASSERT_EQ(R().memset_async(b, 0, n * 4, s), 0);
    ASSERT_EQ(R().copy_async(back.data(), a, n * 4, GPU_D2H, s), 0);
    ASSERT_EQ(R().event_record(e1, s), 0);
    ASSERT_EQ(R().stream_sync(s), 0);
    // Any other order would show. If b were cleared before the second launch, for example, every
    // element would come back as 1 instead of i + 2. The host arrays are used by queued copies and
    // must stay alive until the synchronize.
    for (int i = 0; i < n; i++) ASSERT_EQ(back[i], (float)i + 2.0f) << i;
    ASSERT_EQ(R().copy(back.data(), b, n * 4, GPU_D2H), 0);
    EXPECT_EQ(back[n - 1], 0.0f);
    float ms = -1;
    ASSERT_EQ(R().event_sync(e1), 0);
    EXPECT_EQ(R().event_elapsed(&ms, e0, e1), 0);
    EXPECT_GE(ms, 0.0f);
    EXPECT_EQ(R().event_destroy(e0), 0);
    EXPECT_EQ(R().event_destroy(e1), 0);
    EXPECT_EQ(R().memset_async(b, 0, n * 4 + 4, s), SI_ERR_INVALID);
    EXPECT_EQ(R().stream_destroy(s), 0);
    EXPECT_EQ(R().stream_destroy(s), SI_ERR_HANDLE);
}

TEST_F(StandIn, InjectedFailuresHitTheChosenCalls) {
    void* p[4] = {};
    // Lets one call through, then fails two: calls 1 and 4 succeed, 2 and 3 fail. Failed calls are
    // still counted as calls, so there are 4 calls but only 2 allocations.
    standin_fail(SI_MALLOC, 1, 2);
    EXPECT_EQ(R().malloc_device(&p[0], 64), 0);
    EXPECT_EQ(R().malloc_device(&p[1], 64), SI_ERR_INJECTED);
    EXPECT_EQ(R().malloc_device(&p[2], 64), SI_ERR_INJECTED);
    EXPECT_EQ(R().malloc_device(&p[3], 64), 0);
    EXPECT_EQ(standin_calls(SI_MALLOC), 4u);
    EXPECT_EQ(standin_allocations(0), 2);

    // Filters: a copy direction, a device, a kernel name.
    float h[64] = {};
    // Calls that do not match the filter neither fail nor use up the failure, so the upload passes
    // and the first download is hit.
    standin_fail(SI_COPY, 0, 1, SI_ERR_MEMORY, "d2h");
    EXPECT_EQ(R().copy(p[0], h, 64, GPU_H2D), 0);
    EXPECT_EQ(R().copy(h, p[0], 64, GPU_D2H), SI_ERR_MEMORY);
    EXPECT_EQ(R().copy(h, p[0], 64, GPU_D2H), 0);
    standin_fail(SI_SET_DEVICE, 0, 1, SI_ERR_INJECTED, nullptr, 1);
    EXPECT_EQ(R().set_device(0), 0);
    EXPECT_EQ(R().set_device(1), SI_ERR_INJECTED);
    EXPECT_EQ(R().set_device(1), 0);
    // Back to device 0, where the allocations above and the buffer below belong.
    ASSERT_EQ(R().set_device(0), 0);

    float* buf = (float*)dev_alloc(256 * 4);
    int fence = 1;
    standin_fail(SI_EXEC, 0, 1, SI_ERR_EXEC, "reverse_block");
    // Input and output are the same buffer. This works because the barrier lets all threads of the
    // block read before one of them writes.
    ASSERT_EQ(kl_launch(reverse_block, REVERSE, gpu_dim{1, 1, 1}, 0, nullptr, buf, (const float*)buf, fence), 0);
    EXPECT_EQ(R().copy(h, buf, 64, GPU_D2H), SI_ERR_EXEC) << "the next blocking call reports it";
    EXPECT_EQ(R().copy(h, buf, 64, GPU_D2H), 0);
    standin_fail(SI_LAUNCH, 0, 1, SI_ERR_CONFIG, "add_one");
    EXPECT_EQ(kl_launch(reverse_block, REVERSE, gpu_dim{1, 1, 1}, 0, nullptr, buf, (const float*)buf, fence), 0);
    EXPECT_EQ(kl_launch(add_one, ADD_ONE, gpu_dim{1, 1, 1}, 1024, nullptr, buf, (const float*)buf, 1), SI_ERR_CONFIG);
    EXPECT_EQ(R().stream_sync(nullptr), 0);

    struct text_case {
        int code;
        const char* text;
    } texts[] = {{0, "no error"}, {SI_ERR_MEMORY, "out of memory"}, {SI_ERR_INJECTED, "injected device error"},
                 {SI_ERR_EXEC, "kernel execution failed"}, {12345, "unknown error"}};
    // A code that is not in the list still gets a text, so messages can be built from whatever
    // number comes back.
    for (const text_case& t : texts) EXPECT_STREQ(R().error_text(t.code), t.text);
}

TEST_F(StandIn, DeviceCountAndPropertiesFollowTheConfiguration) {
    standin_reset(3, 5000000000ull);
    int n = 0;
    ASSERT_EQ(R().device_count(&n), 0);
    EXPECT_EQ(n, 3);
    gpu_props p;
    ASSERT_EQ(R().device_props(&p, 2), 0);
    EXPECT_STREQ(p.name, "stand-in device 2");
    EXPECT_EQ(p.total_mem, 5000000000ull);
    EXPECT_EQ(R().device_props(&p, 3), SI_ERR_DEVICE);
    // With no devices the count call itself returns an error, so callers must check the result and
    // not only look for a count of 0.
    standin_reset(0, 1 << 20);
    EXPECT_EQ(R().device_count(&n), SI_ERR_NO_DEVICE);
}

}  // namespace
