// The runtime table filled from the platform runtime (GPU-enabled engine).
#include <hip/hip_runtime.h>

#include <cstring>

#include "gpu/rt.h"

namespace {

// Forwards each entry of the runtime table to one HIP call, converting the opaque stream and event
// handles by cast and returning the HIP status as an int, where 0 is hipSuccess. The backend
// reaches these functions only through g_gpu_rt, which points at the table from static
// initialization on. No state is kept here: the current device and the order of work belong to
// HIP. Copy directions are translated on the way, and any value other than GPU_H2D counts as
// device to host.
hipMemcpyKind copy_kind(int dir) { return dir == GPU_H2D ? hipMemcpyHostToDevice : hipMemcpyDeviceToHost; }

int rt_device_count(int* n) { return (int)hipGetDeviceCount(n); }

int rt_set_device(int id) { return (int)hipSetDevice(id); }

int rt_device_props(gpu_props* p, int id) {
    hipDeviceProp_t d;
    hipError_t e = hipGetDeviceProperties(&d, id);
    // On failure the caller's struct is left untouched; on success it is cleared first, which also
    // terminates the name that strncpy may cut at 255 characters.
    if (e != hipSuccess) return (int)e;
    memset(p, 0, sizeof *p);
    strncpy(p->name, d.name, sizeof p->name - 1);
    p->total_mem = (uint64_t)d.totalGlobalMem;
    p->major = d.major;
    p->minor = d.minor;
    return 0;
}

int rt_mem_info(size_t* free_bytes, size_t* total_bytes) { return (int)hipMemGetInfo(free_bytes, total_bytes); }

int rt_malloc_device(void** p, size_t bytes) { return (int)hipMalloc(p, bytes); }

int rt_free_device(void* p) { return (int)hipFree(p); }

int rt_malloc_pinned(void** p, size_t bytes) { return (int)hipHostMalloc(p, bytes, hipHostMallocDefault); }

int rt_free_pinned(void* p) { return (int)hipHostFree(p); }

int rt_copy(void* dst, const void* src, size_t bytes, int dir) { return (int)hipMemcpy(dst, src, bytes, copy_kind(dir)); }

int rt_copy_async(void* dst, const void* src, size_t bytes, int dir, gpu_stream s) {
    return (int)hipMemcpyAsync(dst, src, bytes, copy_kind(dir), (hipStream_t)s);
}

int rt_memset_async(void* p, int value, size_t bytes, gpu_stream s) {
    return (int)hipMemsetAsync(p, value, bytes, (hipStream_t)s);
}

int rt_stream_create(gpu_stream* s) {
    hipStream_t h = nullptr;
    // The handle starts as null, so a failed creation hands back null and not an undefined value.
    // Non-blocking means that work on this stream does not wait for the default stream, nor the
    // other way round.
    hipError_t e = hipStreamCreateWithFlags(&h, hipStreamNonBlocking);
    *s = (gpu_stream)h;
    return (int)e;
}

int rt_stream_destroy(gpu_stream s) { return (int)hipStreamDestroy((hipStream_t)s); }

int rt_stream_sync(gpu_stream s) { return (int)hipStreamSynchronize((hipStream_t)s); }

int rt_event_create(gpu_event* e) {
    hipEvent_t h = nullptr;
    hipError_t r = hipEventCreate(&h);
    *e = (gpu_event)h;
    return (int)r;
}

int rt_event_destroy(gpu_event e) { return (int)hipEventDestroy((hipEvent_t)e); }

int rt_event_record(gpu_event e, gpu_stream s) { return (int)hipEventRecord((hipEvent_t)e, (hipStream_t)s); }

int rt_event_sync(gpu_event e) { return (int)hipEventSynchronize((hipEvent_t)e); }

int rt_event_elapsed(float* ms, gpu_event a, gpu_event b) {
    return (int)hipEventElapsedTime(ms, (hipEvent_t)a, (hipEvent_t)b);
}

int rt_launch(const gpu_kernel_ref* k, gpu_dim grid, gpu_dim block, size_t dyn, gpu_stream s, void** args) {
    // args holds the addresses of the kernel's arguments, in the order of its parameters.
    return (int)hipLaunchKernel(k->device_fn, dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z), args,
                                dyn, (hipStream_t)s);
}

const char* rt_error_text(int err) { return hipGetErrorString((hipError_t)err); }

// The initializer is positional: its order must match the fields of gpu_rt, and entries of the
// same signature could be swapped without a compile error.
const gpu_rt HIP_TABLE = {
    rt_device_count, rt_set_device,     rt_device_props,  rt_mem_info,      rt_malloc_device, rt_free_device,
    rt_malloc_pinned, rt_free_pinned,   rt_copy,          rt_copy_async,    rt_memset_async,  rt_stream_create,
    rt_stream_destroy, rt_stream_sync,  rt_event_create,  rt_event_destroy, rt_event_record,  rt_event_sync,
    rt_event_elapsed, rt_launch,        rt_error_text,
};

}  // namespace

const gpu_rt* g_gpu_rt = &HIP_TABLE;
