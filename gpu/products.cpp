// Offloaded products on resident weights: one matrix times n vectors, one
// expert's SiLU-gated MLP, and up to 64 experts of one device in one launch
// sequence. Each returns 1 with the result written, or 0 after its message;
// the engine then computes the same on the CPU.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/backend.h"
#include "gpu/kernels.h"
#include "runtime/gpu_offload.h"

using namespace offload;

namespace {

// Base-10 value of an environment switch read on every call; unset gives dflt.
int switch_of(const char* name, int dflt) {
    // strtol stops at the first character that is no digit, so "12ms" gives 12, and text without a
    // leading number gives 0, which the on/off switches below read as off.
    const char* v = getenv(name);
    return v ? (int)strtol(v, nullptr, 10) : dflt;
}

// The factors are widened before they are multiplied, so two positive int sizes cannot wrap: even
// (2^31 - 1)^2 * 4 stays below 2^64. 3 rows of 4096 floats give 49152 bytes.
uint64_t f32_bytes(int64_t a, int64_t b) { return (uint64_t)a * (uint64_t)b * 4; }

}  // namespace

// The slot is read only after the weight upload succeeded. The blocking copies and the launch with
// a null stream all use the default stream, so input, product and download run in that order
// without an explicit wait.
extern "C" int tesk_cuda_matmul(DeviceTensor** slot, float* out, const float* x, const void* w, const float* scales,
                                int kind, int n, int cols, int rows, int dev) {
    if (n <= 0 || !out || !x) return 0;
    if (!tesk_cuda_tensor_upload(slot, w, scales, kind, cols, rows, dev)) return 0;
    const DeviceTensor* t = *slot;
    // The context follows the device recorded in the tensor, not the dev argument, so the buffers
    // and the launch belong to the device that holds the weights.
    DeviceContext* c = find_ctx(t->device);
    if (!c || !select_ctx(c)) return 0;
    // Both buffers are sized for the whole batch: n = 3, cols = 1024 and rows = 256 need 12288
    // bytes in and 3072 bytes out.
    if (!reserve(&c->d_in, &c->d_in_cap, f32_bytes(n, cols)) || !reserve(&c->d_out, &c->d_out_cap, f32_bytes(n, rows)))
        return 0;
    if (!cuda_ok(g_gpu_rt->copy(c->d_in, x, (size_t)f32_bytes(n, cols), GPU_H2D), "input upload")) return 0;
    if (!cuda_ok(k_quant_matmul(nullptr, c->d_out, c->d_in, t->data, t->scales, t->kind, n, cols, rows,
                                kl_row_bytes(t->kind, cols)),
                 "matmul launch"))
        return 0;
    return cuda_ok(g_gpu_rt->copy(out, c->d_out, (size_t)f32_bytes(n, rows), GPU_D2H), "output download");
}

// gate and up I x D, down D x I, all three on one device.
static bool expert_shapes_ok(const DeviceTensor* g, const DeviceTensor* u, const DeviceTensor* d, int dev, int D,
                             int I) {
    return g->device == dev && u->device == dev && d->device == dev && g->cols == D && g->rows == I &&
           u->cols == D && u->rows == I && d->cols == I && d->rows == D;
}

// Computes down(silu(gate x) * (up x)) for n rows: x feeds both hidden products, their elementwise
// product overwrites d_gate, and down reads d_gate.
extern "C" int tesk_cuda_expert_mlp(DeviceTensor* gate, DeviceTensor* up, DeviceTensor* down, float* out,
                                    const float* x, int n) {
    if (!gate || !up || !down || !out || !x || n <= 0) return 0;
    // The gate tensor defines the sizes and the device; the other two are then measured against
    // it.
    const int D = gate->cols, I = gate->rows, dev = gate->device;
    if (!expert_shapes_ok(gate, up, down, dev, D, I)) return 0;
    DeviceContext* c = find_ctx(dev);
    if (!c || !select_ctx(c)) return 0;
    // Input and output are n x D, the two hidden blocks n x I. All four are reserved before the
    // upload, so a failed reservation leaves nothing half started.
    if (!reserve(&c->d_in, &c->d_in_cap, f32_bytes(n, D)) || !reserve(&c->d_out, &c->d_out_cap, f32_bytes(n, D)) ||
        !reserve(&c->d_gate, &c->d_gate_cap, f32_bytes(n, I)) || !reserve(&c->d_up, &c->d_up_cap, f32_bytes(n, I)))
        return 0;
    if (!cuda_ok(g_gpu_rt->copy(c->d_in, x, (size_t)f32_bytes(n, D), GPU_H2D), "expert input upload")) return 0;
    // Each launch is checked as it is made; the blocking download then waits for all of them.
    const char* what = "expert MLP launch";
    // The || chain stops at the first launch that fails. The order matters: k_silu_mul needs both
    // hidden blocks, and the down product needs its result.
    if (!cuda_ok(k_quant_matmul(nullptr, c->d_gate, c->d_in, gate->data, gate->scales, gate->kind, n, D, I,
                                kl_row_bytes(gate->kind, D)),
                 what) ||
        !cuda_ok(k_quant_matmul(nullptr, c->d_up, c->d_in, up->data, up->scales, up->kind, n, D, I,
                                kl_row_bytes(up->kind, D)),
                 what) ||
        !cuda_ok(k_silu_mul(nullptr, c->d_gate, c->d_up, (size_t)n * (size_t)I), what) ||
        !cuda_ok(k_quant_matmul(nullptr, c->d_out, c->d_gate, down->data, down->scales, down->kind, n, I, D,
                                kl_row_bytes(down->kind, I)),
                 what))
        return 0;
    return cuda_ok(g_gpu_rt->copy(out, c->d_out, (size_t)f32_bytes(n, D), GPU_D2H), "expert output download");
}

namespace {

// One grouped call's plan: descriptors, sizes and the switches of the call.
struct group_plan {
    GroupDesc desc[KL_GROUP_MAX];
    int n, D, I, max_rows;
    // Total rows of all experts. It is 64-bit so that the running sum can be compared with
    // INT32_MAX before it is narrowed for the descriptors and launchers.
    int64_t R;
    bool all_int4;
};

bool plan_group(DeviceTensor** gate, DeviceTensor** up, DeviceTensor** down, const int* rows, int n, group_plan* p) {
    if (!gate || !up || !down || !rows || n < 1 || n > KL_GROUP_MAX || !gate[0]) return false;
    p->n = n;
    p->D = gate[0]->cols;
    p->I = gate[0]->rows;
    p->R = 0;
    p->max_rows = 0;
    p->all_int4 = true;
    const int dev = gate[0]->device;
    for (int i = 0; i < n; i++) {
        if (!gate[i] || !up[i] || !down[i] || rows[i] <= 0) return false;
        if (!expert_shapes_ok(gate[i], up[i], down[i], dev, p->D, p->I)) return false;
        // The first rows of the packed block are 32-bit in the descriptors.
        if (p->R + rows[i] > INT32_MAX) return false;
        GroupDesc& g = p->desc[i];
        // The descriptors are copied to the device as raw bytes, so pad and the rest start out as
        // defined zeros.
        memset(&g, 0, sizeof g);
        const DeviceTensor* m[3] = {gate[i], up[i], down[i]};
        for (int w = 0; w < 3; w++) {
            g.w[w] = m[w]->data;
            g.s[w] = m[w]->scales;
            g.kind[w] = m[w]->kind;
            // One matrix of another kind in one expert is enough to turn the 4-bit paths off for
            // the whole group.
            p->all_int4 = p->all_int4 && m[w]->kind == 2;
        }
        g.rows = rows[i];
        g.first = (int32_t)p->R;
        p->R += rows[i];
        if (rows[i] > p->max_rows) p->max_rows = rows[i];
    }
    return true;
}

// Events 0..3 around input, kernels and output; all or none.
struct group_timer {
    gpu_event ev[4] = {};
    bool on = false;

    // The loop goes on after a failed creation; release then destroys the events that do exist and
    // profiling stays off for this call, without failing the group.
    void start(gpu_stream s) {
        if (switch_of("TESK_CUDA_PROFILE", 0) == 0) return;
        on = true;
        for (gpu_event& e : ev)
            if (!cuda_ok(g_gpu_rt->event_create(&e), "profile event")) on = false;
        if (!on) release();
        if (on) g_gpu_rt->event_record(ev[0], s);
    }
    void mark(int i, gpu_stream s) {
        if (on) g_gpu_rt->event_record(ev[i], s);
    }
    // Clearing the handles makes a second release harmless, which group_fail relies on when
    // profiling is off.
    void release() {
        for (gpu_event& e : ev)
            if (e) g_gpu_rt->event_destroy(e);
        for (gpu_event& e : ev) e = nullptr;
        on = false;
    }
    // Adds the three intervals to the statistics, then releases the events.
    void finish(gpu_stream s) {
        // The sync on the last event makes the earlier ones on the same stream complete too, so
        // the intervals can be read. If one reading fails, none of the three is added.
        if (!on) return;
        float ms[3] = {0, 0, 0};
        bool ok = g_gpu_rt->event_record(ev[3], s) == 0 && g_gpu_rt->event_sync(ev[3]) == 0;
        for (int i = 0; ok && i < 3; i++) ok = g_gpu_rt->event_elapsed(&ms[i], ev[i], ev[i + 1]) == 0;
        if (ok) {
            std::lock_guard<std::mutex> g(g_group_stats_mu);
            g_group_h2d_ms += ms[0];
            g_group_kernel_ms += ms[1];
            g_group_d2h_ms += ms[2];
        }
        release();
    }
};

// The kernels of one path on the context stream; 0 or the first launch's error.
int group_kernels(DeviceContext* c, const group_plan& p) {
    gpu_stream s = c->stream;
    const GroupDesc* d = (const GroupDesc*)c->d_desc;
    const int n = p.n, D = p.D, I = p.I, M = p.max_rows;
    const int R = (int)p.R;
    const size_t RI = (size_t)p.R * (size_t)I;
    int e = 0;
    const int min_rows = switch_of("TESK_CUDA_TC_MIN_ROWS", 8);
    bool rows_ok = true;
    // A single small expert rejects the path for the group: with the default minimum of 8, rows
    // {8, 12} pass and {8, 5} do not.
    for (int i = 0; i < n; i++) rows_ok = rows_ok && p.desc[i].rows >= min_rows;
    if (switch_of("TESK_CUDA_TC_INT4", 0) != 0 && p.all_int4 && D % 32 == 0 && I % 32 == 0 && rows_ok) {
        // One code buffer serves the D-wide inputs and later the I-wide hidden rows, so it takes
        // the larger width, two codes per byte, plus seven rows of slack. R = 10 and wide = 64
        // give 17 * 32 = 544 bytes.
        const uint64_t wide = (uint64_t)(D > I ? D : I);
        if (!reserve(&c->d_q4, &c->d_q4_cap, ((uint64_t)p.R + 7) * wide / 2) ||
            !reserve(&c->d_q4scale, &c->d_q4scale_cap, ((uint64_t)p.R + 7) * 4))
            return -1;
        if (!e) e = g_gpu_rt->memset_async(c->d_q4, 0, (size_t)(((uint64_t)p.R + 7) * wide / 2), s);
        if (!e) e = k_quantize_s4_rows(s, c->d_q4, c->d_q4scale, c->d_in, R, D);
        if (!e) e = k_grouped_s4_wmma(s, c->d_gate, c->d_q4, c->d_q4scale, d, n, D, I, 0);
        if (!e) e = k_grouped_s4_wmma(s, c->d_up, c->d_q4, c->d_q4scale, d, n, D, I, 1);
        if (!e) e = k_silu_mul(s, c->d_gate, c->d_up, RI);
        // Overwrites the input codes and their scales. That is possible only here, after both
        // hidden products that read them, because the stream runs its work in order.
        if (!e) e = k_quantize_s4_rows(s, c->d_q4, c->d_q4scale, c->d_gate, R, I);
        if (!e) e = k_grouped_s4_wmma(s, c->d_out, c->d_q4, c->d_q4scale, d, n, I, D, 2);
    } else if (p.all_int4 && switch_of("TESK_CUDA_W4_PACKED", 1) != 0) {
        if (switch_of("TESK_CUDA_DUAL_PROJ", 1) != 0) {
            e = k_grouped_hidden_w4_dual(s, c->d_gate, c->d_up, c->d_in, d, n, M, I, D);
        } else {
            e = k_grouped_hidden_w4(s, c->d_gate, c->d_in, d, n, M, I, D, 0);
            if (!e) e = k_grouped_hidden_w4(s, c->d_up, c->d_in, d, n, M, I, D, 1);
        }
        if (!e) e = k_silu_mul(s, c->d_gate, c->d_up, RI);
        if (!e) e = k_grouped_down_w4(s, c->d_out, c->d_gate, d, n, M, D, I);
    } else {
        // The general path takes each matrix's kind from its descriptor, so it also serves groups
        // of mixed kinds.
        e = k_grouped_hidden(s, c->d_gate, c->d_in, d, n, M, I, D, 0);
        if (!e) e = k_grouped_hidden(s, c->d_up, c->d_in, d, n, M, I, D, 1);
        if (!e) e = k_silu_mul(s, c->d_gate, c->d_up, RI);
        if (!e) e = k_grouped_down(s, c->d_out, c->d_gate, d, n, M, D, I);
    }
    return e;
}

// A failed group waits for what it already queued, so the CPU fall-back never
// races device work on the same buffers.
int group_fail(DeviceContext* c, group_timer* t) {
    g_gpu_rt->stream_sync(c->stream);
    t->release();
    return 0;
}

}  // namespace

extern "C" int tesk_cuda_expert_group(DeviceTensor** gate, DeviceTensor** up, DeviceTensor** down, const int* rows,
                                      int n, float* out, const float* x) {
    group_plan p;
    if (!out || !x || !plan_group(gate, up, down, rows, n, &p)) return 0;
    DeviceContext* c = find_ctx(gate[0]->device);
    if (!c || !select_ctx(c)) return 0;
    const uint64_t in_bytes = f32_bytes(p.R, p.D), hid_bytes = f32_bytes(p.R, p.I);
    const size_t desc_bytes = (size_t)n * sizeof(GroupDesc);
    if (!reserve(&c->d_in, &c->d_in_cap, in_bytes) || !reserve(&c->d_out, &c->d_out_cap, in_bytes) ||
        !reserve(&c->d_gate, &c->d_gate_cap, hid_bytes) || !reserve(&c->d_up, &c->d_up_cap, hid_bytes) ||
        !reserve_bytes(&c->d_desc, &c->d_desc_cap, desc_bytes))
        return 0;
    const bool async = switch_of("TESK_CUDA_ASYNC", 1) != 0;
    gpu_stream s = c->stream;
    group_timer timer;
    if (async) {
        // Both pinned buffers are reserved before anything is queued, so this failure can return
        // without draining the stream.
        if (!reserve_pinned(&c->pinned_in, &c->pinned_in_cap, in_bytes) ||
            !reserve_pinned(&c->pinned_out, &c->pinned_out_cap, in_bytes))
            return 0;
        // p lives until the stream is drained below, on every path.
        if (!cuda_ok(g_gpu_rt->copy_async(c->d_desc, p.desc, desc_bytes, GPU_H2D, s), "expert group descriptors"))
            return group_fail(c, &timer);
    } else if (!cuda_ok(g_gpu_rt->copy(c->d_desc, p.desc, desc_bytes, GPU_H2D), "expert group descriptors")) {
        return 0;
    }
    timer.start(s);
    int err;
    if (async) {
        // The queued copy reads pinned_in later, so that buffer must stay unchanged until the
        // stream has been synchronized.
        memcpy(c->pinned_in, x, (size_t)in_bytes);
        err = g_gpu_rt->copy_async(c->d_in, c->pinned_in, (size_t)in_bytes, GPU_H2D, s);
    } else {
        err = g_gpu_rt->copy(c->d_in, x, (size_t)in_bytes, GPU_H2D);
    }
    if (!cuda_ok(err, "expert group input upload")) return group_fail(c, &timer);
    timer.mark(1, s);
    err = group_kernels(c, p);
    // -1: a scratch buffer of the matrix-core path could not grow (reported).
    if (err < 0 || !cuda_ok(err, "expert group launch")) return group_fail(c, &timer);
    timer.mark(2, s);
    if (async) {
        err = g_gpu_rt->copy_async(c->pinned_out, c->d_out, (size_t)in_bytes, GPU_D2H, s);
    } else {
        // The blocking copy runs on the default stream, which does not wait for the context
        // stream; without this sync it could read d_out before the kernels wrote it.
        if (!cuda_ok(g_gpu_rt->stream_sync(s), "expert group synchronize")) return group_fail(c, &timer);
        err = g_gpu_rt->copy(out, c->d_out, (size_t)in_bytes, GPU_D2H);
    }
    if (!cuda_ok(err, "expert group output download")) return group_fail(c, &timer);
    if (async) {
        if (!cuda_ok(g_gpu_rt->stream_sync(s), "expert group synchronize")) return group_fail(c, &timer);
        // out is touched only once the sync has reported success, so a failed group leaves the
        // caller's buffer as it was.
        memcpy(out, c->pinned_out, (size_t)in_bytes);
    }
    // finish takes the statistics mutex itself, so it must run before the lock below; std::mutex
    // is not recursive. The counters cover successful groups only.
    timer.finish(s);
    std::lock_guard<std::mutex> g(g_group_stats_mu);
    g_group_calls += 1;
    g_group_experts += (uint64_t)n;
    g_group_rows += (uint64_t)p.R;
    return 1;
}
