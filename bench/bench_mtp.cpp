// Speculative decoding with the multi-token-prediction layer's drafts, on
// and off, on each checkpoint given: tokens per forward and greedy decode
// tokens per second, with drafts off (one row per forward) as the machine's
// own baseline measured in the same run. Every expert is resident after the
// untimed check runs, so the figures are those of the compute, not the disk.
// The check: both settings must give the same greedy tokens before anything
// is timed.
//
//   orvgen counting <dir1> && bench_mtp <dir1> [<dir2> ...]
//   (e.g. a directory of symlinks to a large checkpoint as <dir2>)
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/decode.h"
#include "frontend/settings.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"

namespace {

const int PROMPT = 32;  // prefill tokens (untimed)
const int DECODE = 96;  // greedy tokens per timed run
const int RUNS = 5;     // timed runs per setting, the best counts
const int DRAFTS = 3;   // the engine's default with the layer present

struct run {
    std::vector<int32_t> toks;  // emitted
    double secs;                // decode only
    uint64_t fwd, tok, prop, acc;
    bool switched_off;          // the low-acceptance rule ended drafting
};

// One greedy decode of DECODE tokens after the prompt, drafts as given; the
// prefill's prompt absorb follows the same setting, as in the engine.
run decode(model* m, const std::vector<int32_t>& prompt, int draft) {
    g_draft = draft;
    m->n_fwd = m->n_tok = m->mtp_prop = m->mtp_acc = 0;
    const int32_t n = (int32_t)prompt.size(), cap = n + DECODE + DRAFTS + 2;
    kv_alloc(m, cap);
    for (int l = 0; l < m->num_hidden_layers; l++) m->kv_start[l] = 0;
    m->kv_start[m->num_hidden_layers] = m->mtp_on ? -1 : 0;
    std::vector<int32_t> tok((size_t)cap, 0);
    std::copy(prompt.begin(), prompt.end(), tok.begin());
    float* logits = step(m, prompt.data(), n, 0);
    run r;
    r.toks.assign(DECODE, -1);
    tok_vec store = {r.toks.data(), 0};
    emit_ctx ec = {nullptr, m, now_sec(), 0, 1, &store};
    const double t0 = now_sec();
    const int32_t k = spec_decode(m, tok.data(), n, DECODE, -1, logits, &ec, nullptr);
    r.secs = now_sec() - t0;
    r.toks.resize((size_t)k);
    r.fwd = m->n_fwd;
    r.tok = m->n_tok;
    r.prop = m->mtp_prop;
    r.acc = m->mtp_acc;
    r.switched_off = draft > 0 && g_draft == 0;
    return r;
}

// Runs alternate between the two settings, so a change in the machine's
// load between them touches both alike.
void best_of(model* m, const std::vector<int32_t>& prompt, run* off, run* on) {
    for (int i = 0; i < RUNS; i++) {
        run a = decode(m, prompt, 0), b = decode(m, prompt, DRAFTS);
        if (i == 0 || a.secs < off->secs) *off = a;
        if (i == 0 || b.secs < on->secs) *on = b;
    }
}

void bench_model(const char* dir) {
    static model models[8];
    static int used = 0;
    if (used == 8) die("bench_mtp: at most 8 checkpoints per run\n");
    model* m = &models[used++];
    // Slots for every expert of a layer: after the check runs nothing loads.
    static model cfg;
    load_cfg(&cfg, dir);
    model_init(m, dir, cfg.n_routed_experts, 8, 8);
    printf("%s: %d layers x %d experts, top-%d, MTP layer %s | %d threads | %d tokens after a %d-token prompt, "
           "best of %d\n",
           dir, m->num_hidden_layers, m->n_routed_experts, m->num_experts_per_tok, m->mtp_on ? "present" : "absent",
           omp_get_max_threads(), DECODE, PROMPT, RUNS);
    if (!m->mtp_on) {
        printf("  skipped: no MTP layer\n");
        return;
    }
    std::vector<int32_t> prompt(PROMPT);
    for (int i = 0; i < PROMPT; i++) prompt[(size_t)i] = (int32_t)((i * 37 + 11) % m->vocab_size);

    // Untimed: loads every expert the runs use, and checks that drafts never
    // change the greedy tokens.
    const run off0 = decode(m, prompt, 0), on0 = decode(m, prompt, DRAFTS);
    if (off0.toks != on0.toks) die("bench_mtp: %s: drafts changed the greedy output\n", dir);

    run off, on;
    best_of(m, prompt, &off, &on);
    if (off.toks != off0.toks || on.toks != off0.toks) die("bench_mtp: %s: greedy output changed between runs\n", dir);
    const double tpf_off = (double)off.tok / (double)off.fwd, tpf_on = (double)on.tok / (double)on.fwd;
    const double rate_off = (double)off.toks.size() / off.secs, rate_on = (double)on.toks.size() / on.secs;
    printf("  drafts off: %.2f tokens/forward | %.1f tok/s | %.3f ms/forward\n", tpf_off, rate_off,
           off.secs * 1e3 / (double)off.fwd);
    printf("  drafts on : %.2f tokens/forward | %.1f tok/s | %.3f ms/forward | MTP acceptance %.0f%% (%llu/%llu)%s\n",
           tpf_on, rate_on, on.secs * 1e3 / (double)on.fwd, on.prop ? (double)on.acc * 100.0 / (double)on.prop : 0.0,
           (unsigned long long)on.acc, (unsigned long long)on.prop,
           on.switched_off ? ", drafts switched off by the low-acceptance rule" : "");
    printf("  on / off: %.2fx decode rate, %.2fx tokens per forward, %.2fx time per forward\n", rate_on / rate_off,
           tpf_on / tpf_off, (on.secs / (double)on.fwd) / (off.secs / (double)off.fwd));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_mtp <model dir> [<model dir> ...]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_temp = 0;  // greedy: drafts may change the speed, never the tokens
    for (int i = 1; i < argc; i++) bench_model(argv[i]);
    return 0;
}
