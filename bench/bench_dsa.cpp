// Sparse attention against dense attention: prefill and decode throughput at
// contexts of 1k, 4k and 16k tokens, with the indexer on and off (DSA=0), in
// one run on one checkpoint with every expert resident. Next to each figure:
//   ratio    on / off;
//   share    of the time spent in attention (engine timers);
//   of bound decode only: the time the memory bandwidth measured in this run
//            allows for the bytes a decode step must read (dense weights,
//            the experts it uses, the KV rows it attends to and, with the
//            indexer, every index key), over the time it took.
// Decode is timed as the best of several rounds, the two settings taking
// turns, so that both meet the same moments of a shared machine.
// Correctness is checked before anything is timed: a context that fits in
// the list gives the same logits bit for bit with the indexer on and off,
// and a longer one really runs on lists.
//
//   orvgen demo <dir> && bench_dsa <dir> [contexts..., default 1024 4096 16384]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/limits.h"
#include "frontend/sample.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "runtime/team.h"

namespace {

const int DECODE = 16;  // decoded tokens per round
const int ROUNDS = 5;   // decode rounds per context and indexer setting

model* load(const char* dir, bool dsa) {
    if (dsa)
        unsetenv("DSA");
    else
        setenv("DSA", "0", 1);
    model* m = (model*)calloc(1, sizeof(model));
    // Every expert fits in the cache, so the runs measure attention, not loads.
    model_init(m, dir, 4096, 8, 8);
    unsetenv("DSA");
    return m;
}

std::vector<int32_t> prompt_ids(int n) {
    std::vector<int32_t> ids((size_t)n);
    for (int i = 0; i < n; i++) ids[(size_t)i] = (int32_t)((i * 37 + 11) % 256);
    return ids;
}

struct prefilled {
    double seconds, attn_s;     // the prefill
    std::vector<float> logits;  // after it
    int32_t first;              // greedy token after the prompt
};

prefilled prefill(model* m, int ctx) {
    prefilled r;
    const std::vector<int32_t> ids = prompt_ids(ctx);
    kv_alloc(m, ctx + DECODE);
    const double a0 = m->t_attn, t0 = now_sec();
    float* logits = step(m, ids.data(), ctx, 0);
    r.seconds = now_sec() - t0;
    r.attn_s = m->t_attn - a0;
    r.logits.assign(logits, logits + m->vocab_size);
    r.first = argmax_first(logits, m->vocab_size);
    free(logits);
    return r;
}

// DECODE greedy steps after a prefill of ctx tokens (from the same position
// on every call): seconds, and the attention's part of them.
double decode(model* m, int ctx, int32_t tok, double* attn_s) {
    const double a0 = m->t_attn, t0 = now_sec();
    for (int i = 0; i < DECODE; i++) {
        float* logits = step1(m, tok, ctx + i);
        tok = argmax_first(logits, m->vocab_size);
        free(logits);
    }
    *attn_s = m->t_attn - a0;
    return now_sec() - t0;
}

int64_t expert_bytes(const model* m) {
    for (int l = 0; l < m->num_hidden_layers; l++)
        for (int i = 0; i < m->cache_n[l]; i++) {
            const expert_slot& s = m->cache_slots[l][i];
            return qt_bytes(s.gate.type, s.gate.rows, s.gate.cols) + qt_bytes(s.up.type, s.up.rows, s.up.cols) +
                   qt_bytes(s.down.type, s.down.rows, s.down.cols);
        }
    return 0;
}

// Bytes one decode step at context c must read: dense weights without the
// idle MTP layer and the output rows' embedding, the experts it runs, and
// per layer the latent and rope-key rows of every position it attends to
// (once per head on the absorbed path), plus every index key on indexer
// layers.
double decode_bytes(const model* m, double c, bool sparse) {
    const double row = 4.0 * (m->kv_lora_rank + m->qk_rope_head_dim);
    const double H = m->num_attention_heads;
    double bytes = (double)m->resident_bytes - qt_bytes(m->embed_tokens.type, m->embed_tokens.rows,
                                                        m->embed_tokens.cols);
    int moe = 0, full = 0;
    for (int l = 0; l < m->num_hidden_layers; l++) {
        moe += m->layers[l].is_moe;
        full += m->index_full[l] != 0;
    }
    bytes += (double)moe * m->num_experts_per_tok * expert_bytes(m);
    const double span = sparse ? std::min<double>(c, m->index_topk) : c;
    bytes += m->num_hidden_layers * H * span * row;
    if (sparse) bytes += full * c * 4.0 * m->index_head_dim;
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_dsa <model dir> [contexts...]\n");
        return 2;
    }
    bench_reexec(argv);
    std::vector<int> contexts;
    for (int i = 2; i < argc; i++) contexts.push_back(atoi(argv[i]));
    if (contexts.empty()) contexts = {1024, 4096, 16384};

    model* on = load(argv[1], true);
    model* off = load(argv[1], false);
    if (!on->dsa_on) die("bench_dsa: %s has no indexer\n", argv[1]);
    const int k = on->index_topk;
    printf("model %s: %d layers, index top-%d, %d heads x %d | %d threads, load average %.2f\n", argv[1],
           on->num_hidden_layers, k, on->index_n_heads, on->index_head_dim, team_size(), bench_load_average());

    // Correctness first; these runs also fill both expert caches.
    const prefilled a = prefill(on, k), b = prefill(off, k);
    if (memcmp(a.logits.data(), b.logits.data(), a.logits.size() * sizeof(float)) != 0)
        die("bench_dsa: a context of %d tokens differs with the indexer on and off\n", k);
    double ignored;
    decode(on, 2 * k, prefill(on, 2 * k).first, &ignored);
    if (on->topk_rows != 1) die("bench_dsa: a context of %d tokens decoded without lists\n", 2 * k);

    const double bw = bench_memory_bandwidth((size_t)1 << 30, 5).best;
    printf("memory read bandwidth: %.1f GB/s; decode: best of %d rounds of %d tokens, on and off taking turns\n\n",
           bw / 1e9, ROUNDS, DECODE);
    printf("%7s | %-32s | %-48s\n", "context", "prefill tok/s (on, off, ratio)", "decode tok/s (on, off, ratio)");
    printf("%7s | %-32s | %-48s\n", "", "attention share on/off", "attention share on/off, of bound on/off");
    for (int c : contexts) {
        if (c < 1) continue;
        const prefilled ps = prefill(on, c), pd = prefill(off, c);
        double best_on = 1e30, best_off = 1e30, attn_on = 0, attn_off = 0;
        for (int r = 0; r < ROUNDS; r++) {
            double at;
            const double t_on = decode(on, c, ps.first, &at);
            if (t_on < best_on) best_on = t_on, attn_on = at;
            const double t_off = decode(off, c, pd.first, &at);
            if (t_off < best_off) best_off = t_off, attn_off = at;
        }
        const double pon = c / ps.seconds, poff = c / pd.seconds;
        const double don = DECODE / best_on, doff = DECODE / best_off;
        const double bound_on = decode_bytes(on, c, c > k) / bw, bound_off = decode_bytes(off, c, false) / bw;
        printf("%7d | %9.1f %9.1f %6.2fx       | %9.2f %9.2f %6.2fx\n", c, pon, poff, pon / poff, don, doff,
               don / doff);
        printf("%7s | %8.0f%% %8.0f%%              | %8.0f%% %8.0f%%   %6.3f %6.3f\n", "",
               100 * ps.attn_s / ps.seconds, 100 * pd.attn_s / pd.seconds, 100 * attn_on / best_on,
               100 * attn_off / best_off, bound_on / (best_on / DECODE), bound_off / (best_off / DECODE));
        fflush(stdout);
    }
    return 0;
}
