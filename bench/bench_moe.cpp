// Mixture-of-experts layer with every expert resident: time per call of moe
// for one row (decode) and for a block of rows (prefill), against the bytes
// the call must read and the memory read bandwidth measured in the same run.
// Calls cycle through the MoE layers with fresh inputs, so the weights come
// from memory as in a decode step, not from the caches.
// Correctness is checked before anything is timed: one thread and the whole
// team give bitwise equal outputs.
//
//   bench_moe <model dir> [expert bits, default 8] [calls per layer, default 200]
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/limits.h"
#include "frontend/settings.h"
#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "runtime/team.h"

namespace {

const int BLOCK_ROWS = 64;

uint64_t g_lcg = 0x2545F4914F6CDD1DULL;
float next_unit() {
    g_lcg = g_lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    return (float)((double)(g_lcg >> 11) / 9007199254740992.0) * 2.0f - 1.0f;
}

void fill_caches(model* m, const std::vector<int>& layers) {
    for (int l : layers) {
        for (int e = 0; e < m->n_routed_experts; e++) expert_load(m, l, e, &m->cache_slots[l][e], 1);
        m->cache_n[l] = m->n_routed_experts;
    }
}

// Per-call seconds of moe on rows rows, cycling through the layers with a
// new input each call.
std::vector<double> time_calls(model* m, const std::vector<int>& layers, int rows, int calls,
                               const std::vector<float>& xs, std::vector<float>& out) {
    const int64_t hs = m->hidden_size, per = (int64_t)rows * hs, nx = (int64_t)xs.size() / per;
    std::vector<double> t;
    int64_t at = 0;
    for (int c = 0; c < calls; c++)
        for (int l : layers) {
            const float* x = xs.data() + (at++ % nx) * per;
            const double t0 = now_sec();
            moe(m, &m->layers[l], l, x, rows, out.data());
            t.push_back(now_sec() - t0);
        }
    return t;
}

struct stats {
    double med, mean, p10, p90;
};

stats summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double s = 0;
    for (double d : v) s += d;
    return stats{v[v.size() / 2], s / (double)v.size(), v[v.size() / 10], v[v.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_moe <model dir> [expert bits, default 8] [calls per layer, default 200]\n");
        return 2;
    }
    bench_reexec(argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int bits = argc > 2 ? atoi(argv[2]) : 8;
    const int calls = argc > 3 ? atoi(argv[3]) : 200;
    static model mm;
    model* m = &mm;
    model_init(m, argv[1], 4096, bits, bits);
    if (m->n_routed_experts > 4096) die("bench_moe: %d experts per layer exceed the 4096 slots\n", m->n_routed_experts);
    m->cache_cap = m->n_routed_experts;
    std::vector<int> layers;
    for (int l = 0; l < m->num_hidden_layers; l++)
        if (m->layers[l].is_moe) layers.push_back(l);
    if (layers.empty()) die("bench_moe: the model has no MoE layer\n");
    fill_caches(m, layers);

    const int64_t hs = m->hidden_size;
    std::vector<float> xs((size_t)(4 * BLOCK_ROWS * hs));
    for (float& v : xs) v = next_unit();
    std::vector<float> out((size_t)(BLOCK_ROWS * hs)), ref((size_t)(BLOCK_ROWS * hs));

    const int threads = omp_get_max_threads();
    for (int rows : {1, 7, BLOCK_ROWS}) {
        for (int l : layers) {
            omp_set_num_threads(1);
            moe(m, &m->layers[l], l, xs.data(), rows, ref.data());
            omp_set_num_threads(threads);
            moe(m, &m->layers[l], l, xs.data(), rows, out.data());
            if (memcmp(ref.data(), out.data(), (size_t)(rows * hs) * sizeof(float)) != 0)
                die("bench_moe: layer %d, %d rows: %d threads differ from one thread\n", l, rows, threads);
        }
    }
    printf("check: %zu MoE layers, 1 / 7 / %d rows: %d threads bitwise equal to one thread\n", layers.size(),
           BLOCK_ROWS, threads);

    const double expert_bytes = 2.0 * (double)tbytes(m->moe_intermediate_size, m->hidden_size, bits) +
                                (double)tbytes(m->hidden_size, m->moe_intermediate_size, bits);
    const qt& sg = m->layers[layers[0]].shared_gate_proj;
    const qt& sd = m->layers[layers[0]].shared_down_proj;
    const double shared_bytes = 2.0 * (double)qt_bytes(sg.type, sg.rows, sg.cols) + (double)qt_bytes(sd.type, sd.rows, sd.cols);
    const double router_bytes = (double)m->n_routed_experts * (double)hs * 4.0;
    const double decode_bytes = m->num_experts_per_tok * expert_bytes + shared_bytes + router_bytes;

    const double bw = bench_memory_bandwidth((size_t)1 << 30, 5).med;
    printf("memory read bandwidth %.1f GB/s (median of 5); load average %.2f; %d threads\n", bw / 1e9,
           bench_load_average(), threads);
    printf("one row reads %.2f MB (%d experts, shared expert, router): %.1f us at that bandwidth\n", decode_bytes / 1e6,
           m->num_experts_per_tok, decode_bytes / bw * 1e6);

    time_calls(m, layers, 1, 10, xs, out);
    const stats s1 = summarize(time_calls(m, layers, 1, calls, xs, out));
    printf("1 row:   median %7.1f us, mean %7.1f, p10 %7.1f, p90 %7.1f; %.1f GB/s at the median, %.2f of the bound\n",
           s1.med * 1e6, s1.mean * 1e6, s1.p10 * 1e6, s1.p90 * 1e6, decode_bytes / s1.med / 1e9,
           decode_bytes / bw / s1.med);
    const int bcalls = calls / 10 > 2 ? calls / 10 : 2;
    time_calls(m, layers, BLOCK_ROWS, 1, xs, out);
    const stats sb = summarize(time_calls(m, layers, BLOCK_ROWS, bcalls, xs, out));
    printf("%d rows: median %7.1f us, mean %7.1f, p10 %7.1f, p90 %7.1f; %.0f rows/s at the median\n", BLOCK_ROWS,
           sb.med * 1e6, sb.mean * 1e6, sb.p10 * 1e6, sb.p90 * 1e6, BLOCK_ROWS / sb.med);
    printf("load average %.2f\n", bench_load_average());
    return 0;
}
