// Plain generation: continue PROMPT, stream the text, print the report.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/decode.h"
#include "frontend/grammar.h"
#include "frontend/modes.h"
#include "frontend/sample.h"
#include "frontend/settings.h"
#include "frontend/stats.h"
#include "frontend/tok.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/lookahead.h"
#include "runtime/model.h"
#include "runtime/pilot.h"

// Token count and time come from the caller, the other figures from counters in the model or in
// globals. Each ratio computed here tests its divisor first, so an empty run prints a fallback
// value instead of dividing by zero.
static void print_report(model* m, int32_t count, double elapsed) {
    uint64_t hm = m->n_hit + m->n_miss;
    printf("\n---\n%d tokens in %.2fs (%.2f tok/s) | expert hit rate %.1f%% | RSS %.2f GB\n", count, elapsed,
           elapsed > 0 ? count / elapsed : 0.0, hm ? (double)m->n_hit * 100.0 / (double)hm : 0.0, peak_rss_gb());
    int L = 0;
    for (int i = 0; i < m->num_hidden_layers; i++) L += m->layers[i].is_moe != 0;
    // With 6000 experts loaded over 50 tokens and 40 MoE layers this gives 120.0 per token and
    // 3.00 per layer; layers without experts are not counted in L, so they do not dilute the
    // average.
    double per_token = count ? (double)m->n_loaded / count : 0.0;
    double per_layer = count && L ? per_token / L : 0.0;
    printf("experts loaded/token: %.1f (per-layer %.2f across %d; baseline topk=%d) | TOPK=%d TOPP=%.2f\n", per_token,
           per_layer, L, m->num_experts_per_tok, g_topk, g_topp);
    printf("speculation: %.2f tokens/forward (%llu forwards per %llu tokens) | MTP acceptance %.0f%% (%llu/%llu)\n",
           m->n_fwd ? (double)m->n_tok / (double)m->n_fwd : 1.0, (unsigned long long)m->n_fwd,
           (unsigned long long)m->n_tok, m->mtp_prop ? (double)m->mtp_acc * 100.0 / (double)m->mtp_prop : 0.0,
           (unsigned long long)m->mtp_acc, (unsigned long long)m->mtp_prop);
    if (g_gr_prop)
        printf("grammar: %.0f%% acceptance (%llu/%llu forced drafts)\n", (double)g_gr_acc * 100.0 / (double)g_gr_prop,
               (unsigned long long)g_gr_acc, (unsigned long long)g_gr_prop);
#if ORV_GPU
    cuda_tier_print(m);
    if (g_cuda_enabled) cuda_stats_print();
#endif
    profile_print(m, elapsed);
    if (g_pilot_real)
        printf("PILOT_REAL: %ld load cross-layer completati, %ld scartati (main gia' sul layer) | PILOT_K=%d\n",
               (long)__atomic_load_n(&g_pilot_loads, __ATOMIC_RELAXED),
               (long)__atomic_load_n(&g_pilot_drops, __ATOMIC_RELAXED), g_pilot_k);
    if (g_looka) la_report();
}

void run_generate(model* m, const char* dir) {
    // A negative budget generates nothing; it must never shrink the KV
    // capacity below the prompt.
    int64_t ngen = g_ngen_set ? g_ngen : 64;
    if (ngen < 0) ngen = 0;
    const char* prompt = g_prompt ? g_prompt : "";

    // Static storage keeps the address valid that grammar_setup stores in g_gr_T, which the
    // matcher still reads during decoding.
    static tokenizer tk;
    char path[2048];
    path_fmt(path, sizeof path, "tokenizer", "%s/tokenizer.json", dir);
    tok_load(&tk, path);
    int32_t stop_extra = tok_id_of(tk.specials, tk.n_specials);
    stops_arm(m, stop_extra);
    grammar_setup(&tk);
    if (g_temp < 0) g_temp = 0.7f;

    int64_t len = (int64_t)strlen(prompt);
    // The id buffer has one entry per prompt byte plus 16 and its size is passed on as int32_t, so
    // the sum is checked in 64 bits before it is narrowed.
    if (len + 16 > INT32_MAX) die("PROMPT: %lld bytes is too long\n", (long long)len);
    int32_t* ids = (int32_t*)xmalloc((size_t)(len + 16) * sizeof(int32_t));
    int32_t n = tok_encode(&tk, prompt, len, ids, (int32_t)(len + 16));
    if (n < 1) {
        fprintf(stderr, "prompt is empty after tokenization\n");
        free(ids);
        return;
    }
    // Ids the tokenizer knows but the model does not must never reach the embedding.
    for (int32_t i = 0; i < n; i++)
        if (ids[i] < 0 || ids[i] >= m->vocab_size)
            die("PROMPT: token id %d at position %d is outside the model's vocabulary [0,%d)\n", ids[i], i,
                m->vocab_size);

    printf("prompt: %d tokens | generating up to %lld (EOS stop=%d) | n-gram draft=%d\n", n, (long long)ngen,
           stop_extra, g_draft);
    fwrite(prompt, 1, (size_t)len, stdout);
    fflush(stdout);

    // Room for the prompt, the budget, one run of drafts and 2 more positions: 10 prompt tokens,
    // NGEN 64 and 4 drafts give 80. The KV cache and toks share this size, because generated
    // tokens are stored behind the prompt. The sum is 64-bit, so a huge budget reaches the check
    // below instead of wrapping.
    int64_t cap = ngen + n + (g_draft > 0 ? g_draft : 0) + 2;
    if (cap > INT32_MAX) die("NGEN=%lld: the KV cache would exceed %d positions\n", (long long)ngen, INT32_MAX);
    kv_alloc(m, (int32_t)cap);
    int32_t* toks = (int32_t*)xmalloc((size_t)cap * sizeof(int32_t));
    memcpy(toks, ids, sizeof(int32_t) * (size_t)n);

    emit_ctx ec = {&tk, m, now_sec(), 0, 0, nullptr};
    // The clock started before the prefill, so the reported rate includes the prompt's forward.
    double t0 = ec.t0;
    float* logits = step(m, ids, n, 0);
    grammar_reset();
    // The logits predict toks[n], the first token after the prompt. spec_decode takes ownership of
    // them, so they are not freed here.
    int32_t count = spec_decode(m, toks, n, (int32_t)ngen, stop_extra, logits, &ec, nullptr);
    double elapsed = now_sec() - t0;
    print_report(m, count, elapsed);
    fflush(stdout);
    free(ids);
    free(toks);
    if (g_usage_path[0]) stats_dump_q(m, g_usage_path, 1);
}
