// The one table of device-runtime calls the backend makes. The GPU-enabled
// engine fills it from the platform runtime (gpu/rt_hip.cpp); tests and the
// stand-in engine fill it from the stand-in device (gpu/standin.cpp). Every
// call returns 0 on success or a runtime error code, whose text error_text
// gives.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct gpu_stream_rec* gpu_stream;  // null: the current device's default stream
typedef struct gpu_event_rec* gpu_event;

enum { GPU_H2D = 1, GPU_D2H = 2 };  // copy directions

struct gpu_dim {
    uint32_t x, y, z;
};

struct gpu_props {
    char name[256];      // NUL-terminated
    uint64_t total_mem;  // bytes of device memory
    int32_t major, minor;  // compute version
};

// One kernel of the device code object. The platform launches device_fn;
// the stand-in copies the arguments with pack, runs the body once per
// thread with run, lists the pointer arguments with pointers and frees the
// copy with drop.
struct gpu_kernel_ref {
    const char* name;
    const void* device_fn;
    void* (*pack)(void** args);
    void (*run)(void* packed);
    int (*pointers)(void* packed, const void** out, int cap);
    void (*drop)(void* packed);
};

struct gpu_rt {
    int (*device_count)(int* n);
    int (*set_device)(int id);
    int (*device_props)(gpu_props* p, int id);
    int (*mem_info)(size_t* free_bytes, size_t* total_bytes);  // current device
    int (*malloc_device)(void** p, size_t bytes);
    int (*free_device)(void* p);
    int (*malloc_pinned)(void** p, size_t bytes);
    int (*free_pinned)(void* p);
    int (*copy)(void* dst, const void* src, size_t bytes, int dir);  // blocking, default stream
    int (*copy_async)(void* dst, const void* src, size_t bytes, int dir, gpu_stream s);
    int (*memset_async)(void* p, int value, size_t bytes, gpu_stream s);
    int (*stream_create)(gpu_stream* s);  // non-blocking
    int (*stream_destroy)(gpu_stream s);
    int (*stream_sync)(gpu_stream s);
    int (*event_create)(gpu_event* e);
    int (*event_destroy)(gpu_event e);
    int (*event_record)(gpu_event e, gpu_stream s);
    int (*event_sync)(gpu_event e);
    int (*event_elapsed)(float* ms, gpu_event start, gpu_event stop);
    int (*launch)(const gpu_kernel_ref* k, gpu_dim grid, gpu_dim block, size_t dyn_shared, gpu_stream s,
                  void** args);
    const char* (*error_text)(int err);
};

// The table in use; set before the first backend call.
extern const gpu_rt* g_gpu_rt;
