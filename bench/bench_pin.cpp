// Decode throughput and expert hit rate with the pinned tier sized at 0%,
// 10% and 30% of the routed experts, pinned from the usage history that a
// first run of the same workload recorded, next to the limit measured in the
// same run: every routed expert pinned, so no expert is ever read.
// Each run starts with the page cache of the checkpoint dropped and reads its
// misses with DROP, so every miss goes to the disk; the expert cache is kept
// small (the streaming budget). Every run must decode the same tokens with
// bitwise the same prefill logits as the first one before anything is
// reported.
//
//   bench_pin <model dir> [cache slots per layer, default 4] [decode tokens, default 32]
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/sample.h"
#include "frontend/stats.h"
#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/pin.h"
#include "runtime/switches.h"

namespace {

const int PROMPT = 16;

struct result {
    double decode_s;
    uint64_t hit, miss;       // decode only
    double t_disk;            // decode only
    std::vector<int32_t> tokens;
    std::vector<float> logits;  // of the prefill
};

void drop_page_cache(const model* m) {
    for (int i = 0; i < m->st.nfiles; i++) {
        fdatasync(m->st.fd[i]);
        posix_fadvise(m->st.fd[i], 0, 0, POSIX_FADV_DONTNEED);
    }
}

// A fixed prompt of byte tokens, then d greedy single-token steps, from an
// empty expert cache and a cold page cache.
result run(model* m, int d) {
    for (int l = 0; l <= m->num_hidden_layers; l++) m->cache_n[l] = 0;
    drop_page_cache(m);
    g_drop = 1;
    result r;
    std::vector<int32_t> ids(PROMPT);
    for (int i = 0; i < PROMPT; i++) ids[(size_t)i] = (int32_t)((i * 37 + 11) % 256);
    kv_alloc(m, PROMPT + d + 2);
    float* logits = step(m, ids.data(), PROMPT, 0);
    r.logits.assign(logits, logits + m->vocab_size);
    int32_t tok = argmax_first(logits, m->vocab_size);
    const uint64_t h0 = m->n_hit, m0 = m->n_miss;
    const double disk0 = m->t_disk, t0 = now_sec();
    for (int i = 0; i < d; i++) {
        r.tokens.push_back(tok);
        free(logits);
        logits = step1(m, tok, PROMPT + i);
        tok = argmax_first(logits, m->vocab_size);
    }
    r.decode_s = now_sec() - t0;
    r.hit = m->n_hit - h0;
    r.miss = m->n_miss - m0;
    r.t_disk = m->t_disk - disk0;
    free(logits);
    g_drop = 0;
    return r;
}

// Frees every pinned slot's host copy and empties the tier.
void unpin(model* m) {
    for (int l = 0; l <= m->num_hidden_layers; l++) {
        for (int i = 0; i < m->pin_n[l]; i++) {
            expert_slot* s = &m->pin_slots[l][i];
            if (s->backing == EXPERT_OWNED) {
                for (qt* t : {&s->gate, &s->up, &s->down}) {
                    free(t->w);
                    free(t->q8 ? (void*)t->q8 : (void*)t->qp);
                    free(t->s);
                }
            }
            free(s->slab);
            free(s->fslab);
        }
        free(m->pin_slots[l]);
        m->pin_slots[l] = nullptr;
        m->pin_n[l] = 0;
    }
}

int pinned_count(const model* m) {
    int n = 0;
    for (int l = 0; l <= m->num_hidden_layers; l++) n += m->pin_n[l];
    return n;
}

// Pins n experts from the usage file (fill: every other expert as well).
void pin_experts(model* m, const char* usage, int64_t n, bool fill) {
    unpin(m);
    if (n < 1) return;
    if (fill) setenv("PIN_FILL", "1", 1);
    const double X = (double)expert_bytes_probe(m, m->expert_bits);
    pin_load(m, usage, ((double)n + 0.5) * X / 1e9);
    unsetenv("PIN_FILL");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_pin <model dir> [cache slots per layer, default 4] [decode tokens, default 32]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int slots = argc > 2 ? atoi(argv[2]) : 4;
    const int decode = argc > 3 ? atoi(argv[3]) : 32;
    static model mm;
    model* m = &mm;
    model_init(m, argv[1], slots, 8, 8);
    g_draft = 0;
    int moe_layers = 0;
    for (int l = 0; l < m->num_hidden_layers; l++) moe_layers += m->layers[l].is_moe != 0;
    const int64_t routed = (int64_t)moe_layers * m->n_routed_experts;
    printf("model %s: %d MoE layers x %d experts = %lld routed experts, top-%d, %.2f MB per expert on disk; "
           "%d cache slots per layer; %d prompt + %d decoded tokens; %d threads\n",
           argv[1], moe_layers, m->n_routed_experts, (long long)routed, m->num_experts_per_tok,
           (double)expert_bytes_probe(m, m->expert_bits) / 1e6, slots, PROMPT, decode, omp_get_max_threads());

    // First run: the workload records its usage history.
    char usage[] = "/tmp/bench_pin_usage.XXXXXX";
    const int ufd = mkstemp(usage);
    if (ufd < 0) die_perror("bench_pin: usage file");
    close(ufd);
    const result first = run(m, decode);
    stats_dump_q(m, usage, 1);

    struct tier {
        const char* name;
        double share;  // of the routed experts
        bool fill;
    };
    const tier tiers[] = {{"0%", 0.0, false}, {"10%", 0.1, false}, {"30%", 0.3, false}, {"all (limit)", 1.0, true}};
    result got[4];
    int pinned[4];
    for (int i = 0; i < 4; i++) {
        pin_experts(m, usage, (int64_t)(tiers[i].share * (double)routed), tiers[i].fill);
        pinned[i] = pinned_count(m);
        got[i] = run(m, decode);
        if (got[i].tokens != first.tokens ||
            memcmp(got[i].logits.data(), first.logits.data(), first.logits.size() * sizeof(float)) != 0)
            die("bench_pin: the run with %s pinned differs from the first run\n", tiers[i].name);
    }
    unpin(m);
    unlink(usage);
    printf("check: every run decodes the first run's tokens with bitwise equal prefill logits\n");

    const double limit = decode / got[3].decode_s, base = decode / got[0].decode_s;
    for (int i = 0; i < 4; i++) {
        const result& r = got[i];
        const double tps = decode / r.decode_s, hm = (double)(r.hit + r.miss);
        printf("pinned %-11s (%5d experts): decode %7.2f tok/s = %.2fx of 0%% pinned, %.2f of the all-pinned limit | "
               "expert hit rate %5.1f%% | misses/token %5.1f | expert loads %.1f ms/token (%.0f%% of decode)\n",
               tiers[i].name, pinned[i], tps, tps / base, tps / limit, hm > 0 ? 100.0 * (double)r.hit / hm : 0.0,
               (double)r.miss / decode, 1e3 * r.t_disk / decode, 100.0 * r.t_disk / r.decode_s);
    }
    return 0;
}
