// Calls from the engine into the GPU offload backend. Only the GPU-enabled
// build (ORV_GPU) includes this header and links the backend; every call
// returns 1 on success and 0 on failure (or the count, size or id stated),
// and the engine answers 0 with its CPU path.
#pragma once
#include <cstddef>
#include <cstdint>

// Opaque handle of one matrix resident in device memory (qt.dev_buf).
struct DeviceTensor;

extern "C" {
// Contexts for devices ids[0..n); 1 when all exist, else 0 and none.
int tesk_cuda_init(const int* ids, int n);
void tesk_cuda_shutdown(void);
int tesk_cuda_device_count(void);
int tesk_cuda_device_at(int i);  // -1 outside 0..count-1
int tesk_cuda_mem_info(int dev, size_t* free_bytes, size_t* total_bytes);
// Resident tensors and their device bytes of dev; all devices when dev < 0.
void tesk_cuda_stats(int dev, size_t* tensors, size_t* bytes);
void tesk_cuda_group_stats(uint64_t* calls, uint64_t* experts, uint64_t* rows, double* h2d_ms, double* kernel_ms,
                           double* d2h_ms);
// Uploads a rows x cols matrix of kind (0 f32, 1 int8, 2 int4, 3 int2) with
// its row scales into *slot on device dev; a set slot is only confirmed.
int tesk_cuda_tensor_upload(DeviceTensor** slot, const void* data, const float* scales, int kind, int cols, int rows,
                            int dev);
void tesk_cuda_tensor_free(DeviceTensor* t);
size_t tesk_cuda_tensor_bytes(const DeviceTensor* t);
int tesk_cuda_tensor_device(const DeviceTensor* t);  // -1 for null

// out[t * rows + r] = W[r] . x[t] for n vectors; uploads w (the host copy)
// into *slot on first use.
int tesk_cuda_matmul(DeviceTensor** slot, float* out, const float* x, const void* w, const float* scales, int kind,
                     int n, int cols, int rows, int dev);
// One routed expert on n rows: out row t = down(silu(gate x_t) * (up x_t)).
int tesk_cuda_expert_mlp(DeviceTensor* gate, DeviceTensor* up, DeviceTensor* down, float* out, const float* x, int n);
// n <= 64 experts of one device on their packed rows (expert i's rows[i]
// rows follow expert i-1's in x and out).
int tesk_cuda_expert_group(DeviceTensor** gate, DeviceTensor** up, DeviceTensor** down, const int* rows, int n,
                           float* out, const float* x);
// Absorbed attention of one query row over n_pos latent and rope-key rows;
// out receives n_heads x v_dim floats.
int tesk_cuda_attention_absorb(DeviceTensor* kv_b, float* out, const float* q, const float* latent, const float* rope,
                               int n_heads, float scale, int nope, int rope_dim, int v_dim, int lora, int n_pos);
}
