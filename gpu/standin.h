// Stand-in device behind the runtime table, for machines without a GPU: a few
// devices whose memory is kept apart from host memory (copies, memsets and
// kernel pointer arguments must name live device allocations of the right
// device), a worker thread per stream that runs queued copies and kernels in
// order, events with real times, and kernels whose blocks run every thread as
// a fiber with barriers as on a device. Any call can be made to fail.
//
// The stand-in engine reads its configuration from the environment on first
// use: ORV_STANDIN_DEVICES (default 2), ORV_STANDIN_MEM_GB (per device,
// default 8) and ORV_STANDIN_FAIL, a comma-separated list of
// op[=filter][@device]:skip[:count] (filter: a kernel name for launch and
// exec, h2d or d2h for copy and copy_async).
#pragma once
#include <cstdint>

enum standin_op {
    SI_DEVICE_COUNT, SI_SET_DEVICE, SI_PROPS, SI_MEM_INFO, SI_MALLOC, SI_FREE, SI_MALLOC_PINNED, SI_FREE_PINNED,
    SI_COPY, SI_COPY_ASYNC, SI_MEMSET, SI_STREAM_CREATE, SI_STREAM_DESTROY, SI_STREAM_SYNC, SI_EVENT_CREATE,
    SI_EVENT_DESTROY, SI_EVENT_RECORD, SI_EVENT_SYNC, SI_EVENT_ELAPSED, SI_LAUNCH,
    SI_EXEC,  // a queued kernel fails while it runs; the next synchronizing call reports it
    SI_NOPS
};

enum {
    SI_ERR_INVALID = 1,       // "invalid argument"
    SI_ERR_MEMORY = 2,        // "out of memory"
    SI_ERR_NO_DEVICE = 3,     // "no device"
    SI_ERR_DEVICE = 4,        // "invalid device"
    SI_ERR_CONFIG = 5,        // "invalid launch configuration"
    SI_ERR_EXEC = 6,          // "kernel execution failed"
    SI_ERR_HANDLE = 7,        // "invalid handle"
    SI_ERR_NOT_READY = 8,     // "not ready"
    SI_ERR_INJECTED = 9,      // "injected device error"
};

// Forgets every device, allocation, stream, event, rule and counter and
// starts again with devices of mem_bytes each. Nothing from before may be
// used afterwards.
void standin_reset(int devices, uint64_t mem_bytes);
// Makes calls skip + 1 .. skip + count of op (counted from now) fail with
// code. filter: a kernel name for SI_LAUNCH and SI_EXEC, "h2d" or "d2h" for
// the copies, null for any; device: the device the call works on, -1 any.
void standin_fail(standin_op op, int skip, int count, int code = SI_ERR_INJECTED, const char* filter = nullptr,
                  int device = -1);
void standin_clear_faults();
// Calls of op so far (failed ones included); launches of one kernel.
uint64_t standin_calls(standin_op op);
uint64_t standin_launches(const char* kernel);
// Device bytes allocated on a device and its live allocations.
uint64_t standin_used(int device);
int standin_allocations(int device);
// Reads device memory for checks; 0 on success.
int standin_peek(void* dst, const void* device_src, uint64_t bytes);
