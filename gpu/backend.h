// Backend-internal records and helpers: per-device contexts with grow-only
// scratch buffers, resident tensor handles, the runtime-call check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "gpu/rt.h"
#include "runtime/gpu_offload.h"

struct DeviceTensor {
    void* data;           // rows x row bytes of weights (4-bit: two's-complement nibbles)
    float* scales;        // rows floats; null for kind 0
    uint64_t data_bytes;  // rows x row bytes
    int32_t kind;         // 0 f32, 1 int8, 2 int4, 3 int2
    int32_t cols;         // input dimension
    int32_t rows;         // output dimension
    int32_t device;       // device id
    int32_t counted;      // added to its context's resident counters
};

// Backend-internal names live in their own namespace: the engine has
// globals of the same names (its CTX setting is g_ctx).
namespace offload {

enum { MAX_CONTEXTS = 16 };

struct DeviceContext {
    int32_t device;                     // device id
    float* d_in;                        // input rows of the products
    float* d_out;                       // output rows
    float* d_gate;                      // gate products
    float* d_up;                        // up products
    uint64_t d_in_cap, d_out_cap, d_gate_cap, d_up_cap;  // bytes
    uint8_t* d_q4;                      // 4-bit activations of the matrix-core path
    float* d_q4scale;                   // their row scales
    uint64_t d_q4_cap, d_q4scale_cap;   // bytes
    float* pinned_in;                   // pinned staging of grouped input
    float* pinned_out;                  // and output
    uint64_t pinned_in_cap, pinned_out_cap;  // bytes
    float* attn_q;                      // query row of the absorbed attention
    float* attn_latent;                 // latent rows of its window
    float* attn_rope;                   // rope-key rows
    float* attn_out;                    // output row
    uint64_t attn_q_cap, attn_latent_cap, attn_rope_cap, attn_out_cap;  // bytes
    gpu_stream stream;                  // non-blocking; grouped products and attention
    uint8_t* d_desc;                    // GroupDesc array of the current group
    uint64_t d_desc_cap;                // bytes
    uint64_t res_tensors;               // resident tensors counted on this device
    uint64_t res_bytes;                 // their device bytes
};

extern DeviceContext g_ctx[MAX_CONTEXTS];
extern int g_nctx;

// Grouped-product counters, under g_group_stats_mu.
extern std::mutex g_group_stats_mu;
extern uint64_t g_group_calls, g_group_experts, g_group_rows;
extern double g_group_h2d_ms, g_group_kernel_ms, g_group_d2h_ms;

// 1 when err is success; else "[CUDA] <what>: <error text>" and 0.
int cuda_ok(int err, const char* what);
// The context of device id (first in creation order), or null.
DeviceContext* find_ctx(int dev);
// Selects c's device ("select device"); 0 for a null context, silently.
int select_ctx(DeviceContext* c);
// Grow-only buffers of at least n bytes: device floats, device bytes,
// pinned host floats. A failed allocation leaves the buffer empty.
int reserve(float** buf, uint64_t* cap, uint64_t n);
int reserve(uint8_t** buf, uint64_t* cap, uint64_t n);  // device bytes of scratch
int reserve_bytes(uint8_t** buf, uint64_t* cap, uint64_t n);
int reserve_pinned(float** buf, uint64_t* cap, uint64_t n);

}  // namespace offload
