// Device discovery, per-device contexts and resident tensors: weight matrices
// copied once into device memory and named by a DeviceTensor handle.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/backend.h"
#include "gpu/kernels.h"

using namespace offload;

namespace offload {

// Keeps a table of opened GPUs with their streams, reusable buffers and counts of uploaded
// tensors, and moves weight matrices into device memory. tesk_cuda_init fills the first g_nctx
// slots of g_ctx; upload, free and the memory query then look up a slot by device id with find_ctx
// and make that device current with select_ctx. Uploading needs a context from init, while a
// handle may still be freed after shutdown. Runtime errors are printed by cuda_ok and reach the
// caller as 0, with 1 meaning success.
DeviceContext g_ctx[MAX_CONTEXTS];
int g_nctx = 0;

std::mutex g_group_stats_mu;
// Neither init nor shutdown touches these totals, so their values carry over a re-init.
uint64_t g_group_calls = 0, g_group_experts = 0, g_group_rows = 0;
double g_group_h2d_ms = 0, g_group_kernel_ms = 0, g_group_d2h_ms = 0;

int cuda_ok(int err, const char* what) {
    // The runtime reports success as 0. Turning that into 1 lets callers chain steps with && and
    // stop at the first failure.
    if (err == 0) return 1;
    fprintf(stderr, "[CUDA] %s: %s\n", what, g_gpu_rt->error_text(err));
    return 0;
}

DeviceContext* find_ctx(int dev) {
    for (int i = 0; i < g_nctx; i++)
        if (g_ctx[i].device == dev) return &g_ctx[i];
    return nullptr;
}

int select_ctx(DeviceContext* c) {
    if (!c) return 0;
    return cuda_ok(g_gpu_rt->set_device(c->device), "select device");
}

enum { GROW_DEVICE, GROW_PINNED };

static int grow(void** buf, uint64_t* cap, uint64_t n, int where, const char* what) {
    if (*cap >= n) return 1;
    // The old block goes before the new one is requested, so the two never take up memory
    // together. Its contents are lost, so a caller must refill the buffer after any growth.
    if (*buf) where == GROW_PINNED ? g_gpu_rt->free_pinned(*buf) : g_gpu_rt->free_device(*buf);
    *buf = nullptr;
    *cap = 0;
    void* p = nullptr;
    int err = where == GROW_PINNED ? g_gpu_rt->malloc_pinned(&p, (size_t)n) : g_gpu_rt->malloc_device(&p, (size_t)n);
    // On failure the buffer stays null with capacity 0, so a later call allocates afresh instead
    // of reusing a freed block.
    if (!cuda_ok(err, what)) return 0;
    *buf = p;
    *cap = n;
    return 1;
}

// Both n and cap count bytes although the buffer is typed as float: 1000 floats need n = 4000.
int reserve(float** buf, uint64_t* cap, uint64_t n) {
    return grow((void**)buf, cap, n, GROW_DEVICE, "scratch allocation");
}

int reserve(uint8_t** buf, uint64_t* cap, uint64_t n) {
    return grow((void**)buf, cap, n, GROW_DEVICE, "scratch allocation");
}

int reserve_bytes(uint8_t** buf, uint64_t* cap, uint64_t n) {
    return grow((void**)buf, cap, n, GROW_DEVICE, "descriptor allocation");
}

int reserve_pinned(float** buf, uint64_t* cap, uint64_t n) {
    return grow((void**)buf, cap, n, GROW_PINNED, "pinned staging allocation");
}

}  // namespace offload

// Streams of the contexts an init created before it failed: nothing of that
// call stays behind.
static void drop_new_contexts() {
    // The context being built when init fails is not counted in g_nctx yet. It needs no cleanup,
    // because creating its stream is the last step that can fail.
    for (int i = 0; i < g_nctx; i++)
        if (g_ctx[i].stream && g_gpu_rt->set_device(g_ctx[i].device) == 0) g_gpu_rt->stream_destroy(g_ctx[i].stream);
    g_nctx = 0;
}

extern "C" int tesk_cuda_init(const int* ids, int n) {
    if (n < 1 || n > MAX_CONTEXTS || !ids) return 0;
    // The argument check comes first, so a bad count or a null list leaves the present contexts
    // alone. Past this point they are gone, even if a later step fails.
    if (g_nctx > 0) tesk_cuda_shutdown();
    int count = 0;
    if (!cuda_ok(g_gpu_rt->device_count(&count), "device discovery")) return 0;
    for (int k = 0; k < n; k++) {
        int id = ids[k];
        if (id < 0 || id >= count) {
            fprintf(stderr, "[CUDA] invalid device %d (available: 0..%d)\n", id, count - 1);
            drop_new_contexts();
            return 0;
        }
        // The table was emptied above, so a hit means that this same list named the device before.
        // With ids {0, 0} the second entry fails and context 0 is dropped too.
        if (find_ctx(id)) {
            fprintf(stderr, "[CUDA] duplicate device %d\n", id);
            drop_new_contexts();
            return 0;
        }
        DeviceContext* c = &g_ctx[g_nctx];
        memset(c, 0, sizeof *c);
        c->device = id;
        gpu_props p;
        if (!select_ctx(c) || !cuda_ok(g_gpu_rt->device_props(&p, id), "device properties") ||
            !cuda_ok(g_gpu_rt->stream_create(&c->stream), "stream creation")) {
            drop_new_contexts();
            return 0;
        }
        // Counted only once device, properties and stream are all in place, so find_ctx cannot
        // return a half-built context.
        g_nctx++;
        p.name[sizeof p.name - 1] = 0;
        fprintf(stderr, "[CUDA] device %d: %s, %.1f GB VRAM, sm_%d%d\n", id, p.name, (double)p.total_mem / 1e9,
                p.major, p.minor);
    }
    return 1;
}

extern "C" void tesk_cuda_shutdown(void) {
    for (int i = 0; i < g_nctx; i++) {
        DeviceContext* c = &g_ctx[i];
        if (!select_ctx(c)) continue;
        float* dev_floats[] = {c->d_in, c->d_out, c->d_gate, c->d_up, c->d_q4scale,
                               c->attn_q, c->attn_latent, c->attn_rope, c->attn_out};
        for (float* p : dev_floats)
            if (p) g_gpu_rt->free_device(p);
        if (c->d_q4) g_gpu_rt->free_device(c->d_q4);
        if (c->d_desc) g_gpu_rt->free_device(c->d_desc);
        if (c->pinned_in) g_gpu_rt->free_pinned(c->pinned_in);
        if (c->pinned_out) g_gpu_rt->free_pinned(c->pinned_out);
        if (c->stream) g_gpu_rt->stream_destroy(c->stream);
        DeviceContext kept;
        memset(&kept, 0, sizeof kept);
        kept.device = c->device;
        kept.res_tensors = c->res_tensors;
        kept.res_bytes = c->res_bytes;
        *c = kept;
    }
    g_nctx = 0;
}

extern "C" int tesk_cuda_device_count(void) { return g_nctx; }

extern "C" int tesk_cuda_device_at(int i) { return i >= 0 && i < g_nctx ? g_ctx[i].device : -1; }

extern "C" int tesk_cuda_mem_info(int dev, size_t* free_bytes, size_t* total_bytes) {
    DeviceContext* c = find_ctx(dev);
    if (!c || !free_bytes || !total_bytes) return 0;
    if (!select_ctx(c)) return 0;
    return cuda_ok(g_gpu_rt->mem_info(free_bytes, total_bytes), "memory info");
}

extern "C" void tesk_cuda_stats(int dev, size_t* tensors, size_t* bytes) {
    uint64_t t = 0, b = 0;
    // A negative dev sums over all contexts. Otherwise the search stops at the first match, since
    // init rejects duplicate devices, and an unknown device yields zeros.
    for (int i = 0; i < g_nctx; i++)
        if (dev < 0 || g_ctx[i].device == dev) {
            t += g_ctx[i].res_tensors;
            b += g_ctx[i].res_bytes;
            if (dev >= 0) break;
        }
    if (tensors) *tensors = (size_t)t;
    if (bytes) *bytes = (size_t)b;
}

extern "C" void tesk_cuda_group_stats(uint64_t* calls, uint64_t* experts, uint64_t* rows, double* h2d_ms,
                                      double* kernel_ms, double* d2h_ms) {
    if (calls) *calls = g_group_calls;
    if (experts) *experts = g_group_experts;
    if (rows) *rows = g_group_rows;
    if (h2d_ms) *h2d_ms = g_group_h2d_ms;
    if (kernel_ms) *kernel_ms = g_group_kernel_ms;
    if (d2h_ms) *d2h_ms = g_group_d2h_ms;
}

static uint64_t tensor_size(const DeviceTensor* t) {
    // Kinds other than 0 carry one 4-byte scale per row. For kind 2 with 5 columns and 10 rows
    // that is 30 bytes of data plus 40 of scales, 70 in total.
    return t->data_bytes + (t->kind != 0 ? (uint64_t)t->rows * 4 : 0);
}

extern "C" int tesk_cuda_tensor_upload(DeviceTensor** slot, const void* data, const float* scales, int kind, int cols,
                                       int rows, int dev) {
    DeviceContext* c = find_ctx(dev);
    if (rows <= 0 || cols <= 0 || !data || !slot || !c) return 0;
    if (!select_ctx(c)) return 0;
    if (kind < 0 || kind > 3 || (kind != 0 && !scales)) return 0;
    uint64_t rb = kl_row_bytes(kind, cols);
    // A filled slot is never uploaded again: the call succeeds if shape, kind and device agree and
    // fails otherwise, leaving the handle as it was. The weight values are not compared, so
    // changed data needs a free and an empty slot first.
    if (*slot) {
        const DeviceTensor* t = *slot;
        return t->kind == kind && t->cols == cols && t->rows == rows && t->device == dev;
    }
    // Zeroed memory matters here, because tesk_cuda_tensor_free reads data, scales and counted
    // even when the upload stops halfway.
    DeviceTensor* h = (DeviceTensor*)calloc(1, sizeof(DeviceTensor));
    if (!h) return 0;
    h->kind = kind;
    h->cols = cols;
    h->rows = rows;
    h->device = dev;
    h->data_bytes = rb * (uint64_t)rows;
    void* d = nullptr;
    int ok = cuda_ok(g_gpu_rt->malloc_device(&d, (size_t)h->data_bytes), "tensor allocation");
    h->data = d;
    ok = ok && cuda_ok(g_gpu_rt->copy(h->data, data, (size_t)h->data_bytes, GPU_H2D), "tensor upload");
    // Runs on the default stream, so the next blocking copy waits for it.
    if (ok && kind == 2)
        ok = cuda_ok(k_offset_to_signed_s4(nullptr, (uint8_t*)h->data, (size_t)h->data_bytes), "int4 weight conversion");
    if (ok && kind != 0) {
        void* s = nullptr;
        ok = cuda_ok(g_gpu_rt->malloc_device(&s, (size_t)rows * 4), "scale allocation");
        h->scales = (float*)s;
        ok = ok && cuda_ok(g_gpu_rt->copy(h->scales, scales, (size_t)rows * 4, GPU_H2D), "scale upload");
    }
    // counted is still 0 here, so the free releases what was allocated without lowering counters
    // that were never raised.
    if (!ok) {
        tesk_cuda_tensor_free(h);
        return 0;
    }
    h->counted = 1;
    c->res_tensors += 1;
    c->res_bytes += tensor_size(h);
    *slot = h;
    // The slot is written last, so after a failure the caller still holds a null handle.
    return 1;
}

extern "C" void tesk_cuda_tensor_free(DeviceTensor* t) {
    if (!t) return;
    // After shutdown no context is found. The memory is still released, but no counter changes.
    DeviceContext* c = find_ctx(t->device);
    if (c) {
        select_ctx(c);
        if (t->counted) {
            uint64_t size = tensor_size(t);
            // The counters are unsigned and init clears them, so a tensor from before a re-init
            // could otherwise wrap them below zero.
            if (c->res_tensors > 0) c->res_tensors -= 1;
            if (c->res_bytes >= size) c->res_bytes -= size;
        }
    }
    if (t->data) g_gpu_rt->free_device(t->data);
    if (t->scales) g_gpu_rt->free_device(t->scales);
    free(t);
}

extern "C" size_t tesk_cuda_tensor_bytes(const DeviceTensor* t) { return t ? (size_t)tensor_size(t) : 0; }

extern "C" int tesk_cuda_tensor_device(const DeviceTensor* t) { return t ? t->device : -1; }
