// The device kernels and their launchers. Weight rows on the device keep the
// host layout, except that 4-bit data holds two's-complement nibbles
// (rewritten once at upload). Every launcher returns the runtime code of its
// launch; grids are capped at the device limits and the kernels stride over
// whatever lies beyond, so any size runs in one launch.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/rt.h"

// One expert of a grouped product; shared by host and device code. Index
// 0, 1, 2 of the arrays is the gate, up and down matrix.
struct GroupDesc {
    const void* w[3];   // device weights
    const float* s[3];  // device row scales, null for float weights
    int32_t kind[3];    // 0 float32, 1 int8, 2 signed 4-bit, 3 2-bit
    int32_t rows;       // rows of this expert, > 0
    int32_t first;      // its first row in the packed row block
    int32_t pad;
};
static_assert(sizeof(GroupDesc) == 72, "GroupDesc is 72 bytes on host and device");

enum {
    KL_THREADS = 256,
    KL_GRID_X_MAX = 16777215,  // blocks in x: 256-thread blocks, fewer than 2^32 threads
    KL_GRID_YZ_MAX = 65535,
    KL_GROUP_MAX = 64,         // experts of one grouped launch
};

// Bytes of one weight row of kind with cols elements; 0 for another kind.
size_t kl_row_bytes(int kind, int64_t cols);

// p[i] ^= 0x88 for i < n: offset-8 nibbles become two's-complement nibbles.
int k_offset_to_signed_s4(gpu_stream s, uint8_t* p, size_t n);
// out[t * rows + r] = W[r] . x[t] (times scales[r] for the integer kinds).
int k_quant_matmul(gpu_stream s, float* out, const float* x, const void* w, const float* scales, int kind, int n,
                   int cols, int rows, size_t row_bytes);
// a[i] = silu(a[i]) * b[i] for i < n.
int k_silu_mul(gpu_stream s, float* a, const float* b, size_t n);
// Rows of x as signed 4-bit codes, (cols + 1) / 2 bytes per row, with one
// scale per row (largest magnitude / 7; 0 for a row without a nonzero value).
int k_quantize_s4_rows(gpu_stream s, uint8_t* q, float* scales, const float* x, int rows, int cols);
// Integer product of the 4-bit matrix `which` of every expert with its
// quantized rows q: out[(first + y) * out_dim + o] = (sum of codes) *
// weight scale[o] * qs[first + y].
int k_grouped_s4_wmma(gpu_stream s, float* out, const uint8_t* q, const float* qs, const GroupDesc* d, int experts,
                      int in_dim, int out_dim, int which);
// Grouped products over packed row blocks; max_rows is the largest rows of
// an expert, experts the number of descriptors.
int k_grouped_hidden(gpu_stream s, float* out, const float* x, const GroupDesc* d, int experts, int max_rows,
                     int rows, int cols, int which);
int k_grouped_hidden_w4(gpu_stream s, float* out, const float* x, const GroupDesc* d, int experts, int max_rows,
                        int rows, int cols, int which);
int k_grouped_hidden_w4_dual(gpu_stream s, float* gate_out, float* up_out, const float* x, const GroupDesc* d,
                             int experts, int max_rows, int rows, int cols);
int k_grouped_down(gpu_stream s, float* out, const float* h, const GroupDesc* d, int experts, int max_rows, int rows,
                   int cols);
int k_grouped_down_w4(gpu_stream s, float* out, const float* h, const GroupDesc* d, int experts, int max_rows,
                      int rows, int cols);
// Absorbed attention of one query row, one block per head.
int k_attention_absorb(gpu_stream s, float* out, const float* q, const float* latent, const float* rope, const void* w,
                       const float* scales, int kind, int n_heads, int nope, int rope_dim, int v_dim, int lora,
                       int n_pos, float scale);
