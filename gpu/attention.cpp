// Absorbed attention of one query row on the device that holds the layer's
// kv_b_proj: the CPU absorbed core's result for a dense window of positions.
#include "gpu/backend.h"
#include "gpu/kernels.h"
#include "runtime/gpu_offload.h"

using namespace offload;

namespace {

enum { MAX_LORA = 512, MAX_POSITIONS = 4096 };

// What the call queued is waited for before the caller's CPU fall-back.
int attention_fail(DeviceContext* c) {
    g_gpu_rt->stream_sync(c->stream);
    return 0;
}

}  // namespace

extern "C" int tesk_cuda_attention_absorb(DeviceTensor* kv_b, float* out, const float* q, const float* latent,
                                          const float* rope, int n_heads, float scale, int nope, int rope_dim,
                                          int v_dim, int lora, int n_pos) {
    if (!kv_b || !out || !q || !latent || !rope) return 0;
    if (n_heads <= 0 || nope <= 0 || rope_dim <= 0 || v_dim <= 0) return 0;
    // The kernel keeps two latent vectors and the window's scores in shared memory.
    if (lora < 1 || lora > MAX_LORA || n_pos < 1 || n_pos > MAX_POSITIONS) return 0;
    if (kv_b->cols != lora || (int64_t)kv_b->rows != (int64_t)n_heads * (nope + v_dim)) return 0;
    DeviceContext* c = find_ctx(kv_b->device);
    if (!c || !select_ctx(c)) return 0;
    const uint64_t qb = (uint64_t)n_heads * (uint64_t)(nope + rope_dim) * 4;
    const uint64_t lb = (uint64_t)lora * (uint64_t)n_pos * 4, rb = (uint64_t)rope_dim * (uint64_t)n_pos * 4;
    const uint64_t ob = (uint64_t)n_heads * (uint64_t)v_dim * 4;
    if (!reserve(&c->attn_q, &c->attn_q_cap, qb) || !reserve(&c->attn_latent, &c->attn_latent_cap, lb) ||
        !reserve(&c->attn_rope, &c->attn_rope_cap, rb) || !reserve(&c->attn_out, &c->attn_out_cap, ob))
        return 0;
    gpu_stream s = c->stream;
    if (!cuda_ok(g_gpu_rt->copy_async(c->attn_q, q, (size_t)qb, GPU_H2D, s), "attention q upload") ||
        !cuda_ok(g_gpu_rt->copy_async(c->attn_latent, latent, (size_t)lb, GPU_H2D, s), "attention latent upload") ||
        !cuda_ok(g_gpu_rt->copy_async(c->attn_rope, rope, (size_t)rb, GPU_H2D, s), "attention rope upload"))
        return attention_fail(c);
    if (!cuda_ok(k_attention_absorb(s, c->attn_out, c->attn_q, c->attn_latent, c->attn_rope, kv_b->data, kv_b->scales,
                                    kv_b->kind, n_heads, nope, rope_dim, v_dim, lora, n_pos, scale),
                 "attention absorb launch"))
        return attention_fail(c);
    if (!cuda_ok(g_gpu_rt->copy_async(out, c->attn_out, (size_t)ob, GPU_D2H, s), "attention context download"))
        return attention_fail(c);
    return cuda_ok(g_gpu_rt->stream_sync(s), "attention synchronize");
}
