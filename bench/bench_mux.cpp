// Aggregate decode throughput of the multiplexed batch: S busy slots, each
// at its own position, advanced by one batched forward per token, for S = 1,
// 4 and 16, with every expert resident in the expert cache and with a small
// cache that streams the misses from the checkpoint (page cache warm). Next
// to each figure: the ratio to one slot alone, and the memory-read bound
// measured in the same run:
//   bound time per step = (dense weights read once + distinct experts used
//                          x expert bytes (twice for a loaded one: copy and
//                          read) + KV rows read) / memory read bandwidth.
// Correctness first: every batched row's logits match its slot's own
// one-token forward, and S slots decode the tokens each decodes alone.
//
// Each figure is the best of a few runs.
//
//   bench_mux <model dir> [streaming cache slots per layer, default 4] [steps, default 16] [runs, default 3]
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/mux.h"
#include "bench/limits.h"
#include "frontend/sample.h"
#include "frontend/settings.h"
#include "frontend/slots.h"
#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/model.h"
#include "runtime/qt.h"

namespace {

const int PROMPT = 32;  // prefill tokens per slot
const int MAX_S = 16;

double load_average() {
    double v = -1;
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (fscanf(f, "%lf", &v) != 1) v = -1;
        fclose(f);
    }
    return v;
}

// Slot k's prompt: byte tokens, different for every slot.
std::vector<int32_t> prompt_of(int k) {
    std::vector<int32_t> p(PROMPT);
    for (int i = 0; i < PROMPT; i++) p[(size_t)i] = (int32_t)((i * 37 + k * 101 + 11) % 256);
    return p;
}

struct bench_ctx {
    model* m;
    serve_ctx* slots;  // MAX_S
    int32_t last[MAX_S];
};

// Slots 0..S-1 start over from their prompts; last[k] = the greedy first token.
void prefill(bench_ctx* b, int S) {
    for (int k = 0; k < S; k++) {
        serve_ctx* s = &b->slots[k];
        serve_bind(b->m, s);
        std::vector<int32_t> p = prompt_of(k);
        memcpy(s->toks, p.data(), sizeof(int32_t) * PROMPT);
        float* logits = step(b->m, s->toks, PROMPT, 0);
        s->n = PROMPT;
        b->last[k] = argmax_first(logits, b->m->vocab_size);
        free(logits);
    }
}

// One batched step over slots 0..S-1 (greedy); returns the logits when keep.
float* batch_step(bench_ctx* b, int S, bool keep) {
    mux_row rows[MAX_S] = {};
    for (int k = 0; k < S; k++) rows[k] = {&b->slots[k], b->last[k], b->slots[k].n};
    float* logits = mux_forward(b->m, rows, S);
    if (!logits) die("bench_mux: the batched step was refused\n");
    const int32_t V = b->m->vocab_size;
    for (int k = 0; k < S; k++) {
        b->slots[k].toks[b->slots[k].n] = b->last[k];
        b->slots[k].n++;
        b->last[k] = argmax_first(logits + (int64_t)k * V, V);
    }
    if (keep) return logits;
    free(logits);
    return nullptr;
}

// Decoding S slots together gives, slot by slot, the logits (within 1e-5 of
// the largest: the experts of a row mix in the batch's order) and the greedy
// tokens of each slot decoded alone.
void check(bench_ctx* b, int S, int steps) {
    model* m = b->m;
    const int32_t V = m->vocab_size;
    std::vector<std::vector<int32_t>> alone((size_t)S);
    std::vector<std::vector<float>> first((size_t)S);
    prefill(b, S);
    for (int k = 0; k < S; k++) {
        serve_ctx* s = &b->slots[k];
        serve_bind(m, s);
        int32_t t = b->last[k];
        for (int i = 0; i < steps; i++) {
            float* logits = step1(m, t, s->n);
            s->toks[s->n++] = t;
            if (i == 0) first[(size_t)k].assign(logits, logits + V);
            t = argmax_first(logits, V);
            alone[(size_t)k].push_back(t);
            free(logits);
        }
    }
    prefill(b, S);
    std::vector<std::vector<int32_t>> together((size_t)S);
    for (int i = 0; i < steps; i++) {
        float* logits = batch_step(b, S, i == 0);
        for (int k = 0; k < S; k++) together[(size_t)k].push_back(b->last[k]);
        if (!logits) continue;
        for (int k = 0; k < S; k++) {
            double diff = 0, top = 0;
            for (int32_t j = 0; j < V; j++) {
                diff = std::max(diff, std::fabs((double)logits[(int64_t)k * V + j] - first[(size_t)k][(size_t)j]));
                top = std::max(top, std::fabs((double)first[(size_t)k][(size_t)j]));
            }
            if (diff > 1e-5 * top) die("bench_mux: row %d of %d is off its slot alone by %g\n", k, S, diff);
        }
        free(logits);
    }
    for (int k = 0; k < S; k++)
        if (together[(size_t)k] != alone[(size_t)k]) die("bench_mux: slot %d of %d decoded other tokens\n", k, S);
    printf("check: %d slots decoded together match each slot alone (%d steps)\n", S, steps);
}

struct sizes {
    double dense;   // resident weights one step reads
    double expert;  // bytes of one expert's three products
    double kv_row;  // KV bytes of one cached position, all layers
};

struct result {
    double tps, bound_tps, experts_per_step, misses_per_step;
    double ms_expert, ms_disk, ms_attn, ms_lm;  // per step
};

result measure_once(bench_ctx* b, int S, int steps, const sizes& z, double mem_bw) {
    model* m = b->m;
    prefill(b, S);
    batch_step(b, S, false);  // untimed: the first step after a prefill
    const uint64_t h0 = m->n_hit, x0 = m->n_miss;
    const double e0 = m->t_expert, d0 = m->t_disk, a0 = m->t_attn, l0 = m->t_lm_head;
    const double t0 = now_sec();
    for (int i = 0; i < steps; i++) batch_step(b, S, false);
    const double dt = now_sec() - t0;
    result r;
    r.experts_per_step = (double)(m->n_hit - h0 + m->n_miss - x0) / steps;
    r.misses_per_step = (double)(m->n_miss - x0) / steps;
    r.ms_expert = 1e3 * (m->t_expert - e0) / steps;
    r.ms_disk = 1e3 * (m->t_disk - d0) / steps;
    r.ms_attn = 1e3 * (m->t_attn - a0) / steps;
    r.ms_lm = 1e3 * (m->t_lm_head - l0) / steps;
    const double positions = (double)S * (PROMPT + 1 + steps / 2.0);
    const double bytes = z.dense + (r.experts_per_step + r.misses_per_step) * z.expert + positions * z.kv_row;
    r.tps = S * steps / dt;
    r.bound_tps = S / (bytes / mem_bw);
    return r;
}

void empty_caches(model* m) {
    for (int l = 0; l <= m->num_hidden_layers; l++) m->cache_n[l] = 0;
}

// The best of reps runs: the machine is shared, so slower runs carry other
// work. A streaming run starts from an empty cache each time.
result measure(bench_ctx* b, int S, int steps, const sizes& z, double mem_bw, bool streaming, int reps) {
    result best{};
    for (int i = 0; i < reps; i++) {
        if (streaming) empty_caches(b->m);
        const result r = measure_once(b, S, steps, z, mem_bw);
        if (r.tps > best.tps) best = r;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_mux <model dir> [streaming cache slots per layer, default 4] [steps, default 16] "
                "[runs per figure, best counts, default 3]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int stream_slots = argc > 2 ? atoi(argv[2]) : 4;
    const int steps = argc > 3 ? atoi(argv[3]) : 16;
    const int reps = argc > 4 ? atoi(argv[4]) : 3;
    static model mm;
    model* m = &mm;
    model_init(m, argv[1], 4096, 8, 8);
    if (m->n_routed_experts > 4096) die("bench_mux: %d experts per layer exceed the 4096 slots\n", m->n_routed_experts);
    g_draft = 0;
    g_kvsave = 0;
    const int32_t ctx = PROMPT + 2 * steps + 8;
    bench_ctx b{m, serve_slots_open(m, argv[1], MAX_S, ctx), {}};

    sizes z;
    z.expert = 2.0 * (double)tbytes(m->moe_intermediate_size, m->hidden_size, 8) +
               (double)tbytes(m->hidden_size, m->moe_intermediate_size, 8);
    z.dense = (double)m->resident_bytes - (double)qt_bytes(m->embed_tokens.type, m->vocab_size, m->hidden_size);
    if (m->mtp_on) {  // resident, but never run without drafts
        const layer_weights& w = m->mtp_layer;
        const qt* mtp[] = {&w.q_a_proj,         &w.q_b_proj,       &w.kv_a_proj_with_mqa, &w.kv_b_proj, &w.o_proj,
                           &w.shared_gate_proj, &w.shared_up_proj, &w.shared_down_proj,   &m->eh_proj};
        for (const qt* t : mtp) z.dense -= (double)qt_bytes(t->type, t->rows, t->cols);
    }
    z.kv_row = (double)m->num_hidden_layers * (m->kv_lora_rank + m->qk_rope_head_dim) * 4.0;

    m->cache_cap = m->n_routed_experts;
    check(&b, 4, 8);
    const double mem_bw = bench_memory_bandwidth((size_t)1 << 30, 5).best;
    printf("model %s: %d layers x %d experts, top-%d; expert %.2f MB; dense weights read per step %.1f MB; "
           "%d threads; memory read bandwidth %.1f GB/s; load average %.1f\n",
           argv[1], m->num_hidden_layers, m->n_routed_experts, m->num_experts_per_tok, z.expert / 1e6,
           z.dense / 1e6, omp_get_max_threads(), mem_bw / 1e9, load_average());

    struct regime {
        const char* name;
        int cap;
    };
    const regime regimes[] = {{"resident", m->n_routed_experts}, {"streaming", stream_slots}};
    for (const regime& g : regimes) {
        m->cache_cap = g.cap;
        empty_caches(m);
        const bool streaming = g.cap != m->n_routed_experts;
        if (!streaming) measure_once(&b, MAX_S, steps, z, mem_bw);  // fills the cache
        double one = 0, one_bound = 0;
        for (int S : {1, 4, 16}) {
            const result r = measure(&b, S, steps, z, mem_bw, streaming, reps);
            if (S == 1) {
                one = r.tps;
                one_bound = r.bound_tps;
            }
            // Distinct experts grow with the rows; the bound's own ratio says
            // how much batching can gain on this model's routing.
            printf("[%s, %d cache slots/layer] %2d busy slots: %8.2f tok/s aggregate, %.2fx one slot alone | "
                   "bound %.2f tok/s (%.2fx its one-slot value) -> achieved/bound %.2f | experts per step %.1f "
                   "(loaded %.1f) | per step: expert products %.1f ms, loads %.1f ms, attention %.1f ms, "
                   "output rows %.1f ms\n",
                   g.name, g.cap, S, r.tps, r.tps / one, r.bound_tps, r.bound_tps / one_bound, r.tps / r.bound_tps,
                   r.experts_per_step, r.misses_per_step, r.ms_expert, r.ms_disk, r.ms_attn, r.ms_lm);
        }
    }
    printf("load average at the end %.1f\n", load_average());
    return 0;
}
