// The few words kernel bodies are written in, so that one source compiles
// for the device (hipcc) and as host code for the stand-in device, whose
// executor runs every thread of a block as a fiber and switches at barriers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/rt.h"

#if defined(__HIPCC__)
#include <hip/hip_runtime.h>

#define KL_KERNEL __global__ __launch_bounds__(256)
#define KL_DEVICE __device__ static inline
#define KL_BOTH __host__ __device__ static inline
#define KL_SHARED __shared__
#define KL_DYN_SHARED(type, name) \
    extern __shared__ type kl_dyn_##name[]; \
    type* name = kl_dyn_##name

KL_DEVICE uint32_t kl_tid() { return threadIdx.x; }
KL_DEVICE uint32_t kl_block_x() { return blockIdx.x; }
KL_DEVICE uint32_t kl_block_y() { return blockIdx.y; }
KL_DEVICE uint32_t kl_block_z() { return blockIdx.z; }
KL_DEVICE uint32_t kl_grid_x() { return gridDim.x; }
KL_DEVICE uint32_t kl_grid_y() { return gridDim.y; }
KL_DEVICE void kl_sync() { __syncthreads(); }

#define KL_REF(fn) {#fn, reinterpret_cast<const void*>(&fn), nullptr, nullptr, nullptr, nullptr}

#else
#include <cmath>
#include <tuple>
#include <type_traits>
#include <utility>

// Position of the running thread; the executor sets it before each switch.
struct kl_thread_pos {
    uint32_t tid;
    uint32_t block[3];
    uint32_t grid[3];
    void* dyn_shared;
};
extern thread_local kl_thread_pos g_kl_pos;
// Barrier of the running block (suspends this fiber until every thread of
// the block has arrived).
void kl_sync();

#define KL_KERNEL static
#define KL_DEVICE static inline
#define KL_BOTH static inline
// Blocks of one launch run one after another on an executor thread, so a
// per-thread static is exactly one block's shared memory.
#define KL_SHARED static thread_local
#define KL_DYN_SHARED(type, name) type* name = (type*)g_kl_pos.dyn_shared

inline uint32_t kl_tid() { return g_kl_pos.tid; }
inline uint32_t kl_block_x() { return g_kl_pos.block[0]; }
inline uint32_t kl_block_y() { return g_kl_pos.block[1]; }
inline uint32_t kl_block_z() { return g_kl_pos.block[2]; }
inline uint32_t kl_grid_x() { return g_kl_pos.grid[0]; }
inline uint32_t kl_grid_y() { return g_kl_pos.grid[1]; }

// Argument copies for the stand-in's queued launches.
template <auto F>
struct kl_entry;
template <class... A, void (*F)(A...)>
struct kl_entry<F> {
    using pack_t = std::tuple<A...>;
    template <size_t... I>
    static pack_t* make(void** a, std::index_sequence<I...>) {
        return new pack_t(*static_cast<A*>(a[I])...);
    }
    static void* pack(void** a) { return make(a, std::index_sequence_for<A...>{}); }
    static void run(void* p) { std::apply(F, *static_cast<pack_t*>(p)); }
    static int pointers(void* p, const void** out, int cap) {
        int n = 0;
        std::apply(
            [&](auto&... v) {
                auto put = [&](auto& x) {
                    if constexpr (std::is_pointer_v<std::decay_t<decltype(x)>>)
                        if (n < cap) out[n++] = (const void*)x;
                };
                (put(v), ...);
            },
            *static_cast<pack_t*>(p));
        return n;
    }
    static void drop(void* p) { delete static_cast<pack_t*>(p); }
};

#define KL_REF(fn) \
    {#fn, nullptr, &kl_entry<&fn>::pack, &kl_entry<&fn>::run, &kl_entry<&fn>::pointers, &kl_entry<&fn>::drop}
#endif

template <class T>
struct kl_same {
    using type = T;
};

// Launch of kernel fn (described by k) with 256-thread blocks; the arguments
// convert to the kernel's own parameter types, as the platform requires.
// Returns the runtime code.
template <class... P>
static inline int kl_launch(void (*fn)(P...), const gpu_kernel_ref& k, gpu_dim grid, size_t dyn_shared, gpu_stream s,
                            typename kl_same<P>::type... a) {
    (void)fn;
    void* args[sizeof...(P) > 0 ? sizeof...(P) : 1] = {(void*)&a...};
    return g_gpu_rt->launch(&k, grid, gpu_dim{256, 1, 1}, dyn_shared, s, args);
}
