// Reference-check mode: the engine against the token ids of a reference run
// of the same model (the oracle). Three variants: the reference decode (the
// engine's own greedy decode loop over the oracle's budget), the
// teacher-forced check (one forward over the oracle's sequence, argmax per
// position) and the timed replay (one-token forwards over the oracle's
// continuation).
//
// The reference file is outside input: its shape, types and every id are
// checked before anything is allocated for it or run.
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/decode.h"
#include "frontend/modes.h"
#include "frontend/sample.h"
#include "frontend/settings.h"
#include "frontend/stats.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/json.h"
#include "runtime/kv.h"
#include "runtime/lookahead.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "runtime/switches.h"

namespace {

// path and root are borrowed and never freed through this struct, while both id vectors are copies
// of their own. The modes work on the vectors; only the teacher-forced check goes back to root,
// for its tf_pred array.
struct ref_file {
    const char* path;
    const jval* root;              // a J_OBJ with at least one member
    std::vector<int32_t> prompt;   // prompt_ids
    std::vector<int32_t> full;     // full_ids: the prompt and the oracle's continuation
};

// Formats into a fixed buffer, so a message longer than 511 characters is cut rather than overrun.
// Because it never returns, callers may use a pointer or value right after the test that would
// have refused it.
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(const char* path, const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    die("refcheck: %s: %s\n", path, msg);
}

// The whole file as one NUL-terminated text. A short read, or a NUL byte the
// JSON reader would stop at, leaves part of the file unseen: refused.
char* read_whole(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) die_perror(path);
    struct stat sb;
    if (fstat(fileno(f), &sb) != 0) die_perror(path);
    // This has to precede the use of st_size, which gives a content length for regular files but
    // not for pipes or devices.
    if (!S_ISREG(sb.st_mode)) refuse(path, "not a regular file");
    const int64_t size = (int64_t)sb.st_size;
    char* text = (char*)xmalloc((size_t)size + 1);
    const size_t got = fread(text, 1, (size_t)size, f);
    if (ferror(f)) die_perror(path);
    fclose(f);
    if ((int64_t)got != size) refuse(path, "read %zu of its %lld bytes", got, (long long)size);
    text[size] = 0;
    // The search covers the size bytes read from the file and stops short of text[size], so the
    // terminator stored just above is not mistaken for a NUL in the input.
    const void* nul = memchr(text, 0, (size_t)size);
    if (nul) refuse(path, "NUL byte at offset %lld: not JSON text", (long long)((const char*)nul - text));
    return text;
}

// The first member named key: an array of token ids, each a number in
// 0..vocab_size-1, truncated toward zero.
std::vector<int32_t> read_arr(const ref_file& rf, const char* key, int32_t vocab) {
    const jval* a = j_get(rf.root, key);
    if (!a) refuse(rf.path, "no \"%s\" member", key);
    if (a->kind != J_ARR) refuse(rf.path, "\"%s\" is not an array", key);
    std::vector<int32_t> ids((size_t)a->n);
    for (int32_t i = 0; i < a->n; i++) {
        const jval* v = a->items[i];
        if (v->kind != J_NUM) refuse(rf.path, "\"%s\"[%d] is not a number", key, i);
        // Written so that NaN fails too.
        if (!(v->num >= 0 && v->num < (double)vocab))
            refuse(rf.path, "\"%s\"[%d] = %g is not a token id of this model (vocab_size %d)", key, i, v->num, vocab);
        // The range test above makes this conversion well defined. With a vocab of 100, 99.5
        // passes and becomes 99, while 100 and -0.5 are both refused.
        ids[(size_t)i] = (int32_t)v->num;
    }
    return ids;
}

// Neither the text nor the parsed tree is released here, and root must stay valid for later
// lookups. tf_pred is deliberately not required at this point: a file without it still serves the
// decode and the replay.
ref_file load_ref(const model* m) {
    ref_file rf;
    rf.path = g_ref_path;
    const char* text = read_whole(rf.path);
    const char* cur = text;
    rf.root = j_parse_val(&cur);
    if (rf.root->kind != J_OBJ || rf.root->n < 1) refuse(rf.path, "the root is not a JSON object with members");
    rf.prompt = read_arr(rf, "prompt_ids", m->vocab_size);
    rf.full = read_arr(rf, "full_ids", m->vocab_size);
    return rf;
}

// A file of small ids against a large-vocabulary model is the tiny model's oracle.
void guard(const model* m, const ref_file& rf) {
    int32_t max = 0;
    for (int32_t t : rf.full) max = t > max ? t : max;
    // With a vocabulary of 50000, a highest id of 999 ends the run and 1000 passes. An empty
    // full_ids leaves max at 0 and so counts as small; g_ref_force skips the test altogether.
    if (m->vocab_size > 1000 && max < 1000 && !g_ref_force) {
        fprintf(stderr,
                "ERRORE: ref_orv.json e' l'oracolo del modello TINY (token max %d, ma il tuo vocab e' %d).\n"
                "        Self-test motore:  SNAP=./orv_tiny TF=1 ./orv 64 16 16   (atteso 32/32)\n"
                "        Prova reale:       PROMPT=\"Ciao\" NGEN=32 SNAP=<modello> ./orv 64\n"
                "        REF_FORCE=1 per eseguire comunque il confronto (senza senso).\n",
                max, m->vocab_size);
        exit(1);
    }
}

// Percentage of expert lookups served from the cache: 30 hits and 10 misses give 75. Before any
// lookup it returns 0 instead of dividing by zero.
double hit_rate(const model* m) {
    const uint64_t hm = m->n_hit + m->n_miss;
    return hm ? (double)m->n_hit * 100.0 / (double)hm : 0.0;
}

void print_ids(const std::vector<int32_t>& v, size_t from) {
    for (size_t i = from; i < v.size(); i++) printf("%d ", v[i]);
}

void reference_decode(model* m, const ref_file& rf) {
    const int32_t n_prompt = (int32_t)rf.prompt.size(), n_full = (int32_t)rf.full.size();
    if (n_prompt < 1) refuse(rf.path, "\"prompt_ids\" is empty");
    // Equal lengths are allowed and give a budget of 0, so the comparison then covers no tokens.
    if (n_prompt > n_full)
        refuse(rf.path, "\"prompt_ids\" has %d ids, more than the %d of \"full_ids\"", n_prompt, n_full);
    // Summed in 64 bits so that the limit test below sees the true value. For 32 ids and a draft
    // of 3 the capacity is 37; a draft of zero or less adds nothing.
    const int64_t cap = (int64_t)n_full + (g_draft > 0 ? g_draft : 0) + 2;
    if (cap > INT32_MAX) refuse(rf.path, "%d ids do not fit a KV cache", n_full);
    const int32_t budget = n_full - n_prompt;

    const double t0 = now_sec();
    kv_alloc(m, (int32_t)cap);
    // Valid ids are never negative, so a position the decode leaves unwritten keeps -1 and counts
    // as a mismatch.
    std::vector<int32_t> out((size_t)n_full, -1);
    std::copy(rf.prompt.begin(), rf.prompt.end(), out.begin());
    float* logits = step(m, rf.prompt.data(), n_prompt, 0);
    // store points into out just past the prompt, the same buffer spec_decode receives, so out
    // must not be resized while the decode runs.
    tok_vec store = {out.data() + n_prompt, 0};
    emit_ctx ec = {nullptr, m, t0, 0, 1, &store};
    spec_decode(m, out.data(), n_prompt, budget, -1, logits, &ec, nullptr);
    // The clock started before the cache allocation and the prompt's forward, so the printed tok/s
    // includes both, not just the decode.
    const double elapsed = now_sec() - t0;

    int32_t matches = 0;
    for (int32_t i = n_prompt; i < n_full; i++) matches += out[(size_t)i] == rf.full[(size_t)i];
    printf("\nReference (oracle): ");
    print_ids(rf.full, (size_t)n_prompt);
    printf("\nORV %s engine      : ", ENGINE_TAG);
    print_ids(out, (size_t)n_prompt);
    printf("\nMatching tokens: %d/%d\n", matches, budget);
    printf("N-gram speculation (DRAFT=%d): %.2f tokens/forward (%llu forwards per %llu tokens)\n", g_draft,
           m->n_fwd ? (double)m->n_tok / (double)m->n_fwd : 1.0, (unsigned long long)m->n_fwd,
           (unsigned long long)m->n_tok);
    printf("Expert cache hit rate: %.1f%% (hit=%llu miss=%llu) | RSS: %.2f GB | %.1f tok/s\n", hit_rate(m),
           (unsigned long long)m->n_hit, (unsigned long long)m->n_miss, peak_rss_gb(),
           elapsed > 0 ? budget / elapsed : 0.0);
    profile_print(m, elapsed);
#if ORV_GPU
    cuda_tier_print(m);
    if (g_cuda_enabled) cuda_stats_print();
#endif
    if (g_looka) la_report();
}

// Runs all positions through the layers in one pass, then takes the argmax of each and compares it
// with tf_pred at the same index, not with the next id in full_ids. Predictions beyond the length
// of full_ids are ignored.
[[noreturn]] void teacher_forced(model* m, const ref_file& rf) {
    const std::vector<int32_t> tf = read_arr(rf, "tf_pred", m->vocab_size);
    const int32_t n_full = (int32_t)rf.full.size(), D = m->hidden_size, V = m->vocab_size;
    if (n_full < 1) refuse(rf.path, "\"full_ids\" is empty");
    if ((int32_t)tf.size() < n_full)
        refuse(rf.path, "\"tf_pred\" has %d predictions for the %d positions of \"full_ids\"", (int32_t)tf.size(),
               n_full);

    std::vector<int32_t> pred((size_t)n_full);
    const double t0 = now_sec();
    kv_alloc(m, n_full);
    // The cast keeps the product out of 32-bit arithmetic: 300000 positions of width 8192 already
    // exceed INT32_MAX.
    float* rows = falloc((int64_t)n_full * D);
    for (int32_t p = 0; p < n_full; p++) embed_row(m, rf.full[(size_t)p], rows + (int64_t)p * D);
    layers_forward_rows(m, rows, n_full, 0);
    float* y = falloc(D);
    float* logits = falloc(V);
    // The output projection goes one position at a time and reuses y and logits, so memory holds a
    // single vocabulary-sized row rather than one per position.
    for (int32_t p = 0; p < n_full; p++) {
        rms_norm(y, rows + (int64_t)p * D, m->final_norm, D, m->rms_norm_eps);
        matmul_qt(logits, y, &m->lm_head, 1);
        pred[(size_t)p] = argmax_first(logits, V);
    }
    const double elapsed = now_sec() - t0;

    int32_t matches = 0;
    for (int32_t p = 0; p < n_full; p++) {
        if (pred[(size_t)p] == tf[(size_t)p])
            matches++;
        else
            fprintf(stderr, "[ORACLE] mismatch pos=%d expected=%d got=%d\n", p, tf[(size_t)p], pred[(size_t)p]);
    }
    printf("PREFILL (teacher-forcing) %s vs oracle: %d/%d positions | %.1f pos/s\n", ENGINE_TAG, matches, n_full,
           elapsed > 0 ? n_full / elapsed : 0.0);
    if (matches < n_full)
        fprintf(stderr, "[ORACLE] %d/%d mismatches \xE2\x80\x94 run: TF=1 DEBUG_LOGITS=1 for top-5 logit dump\n",
                n_full - matches, n_full);
    profile_print(m, elapsed);
#if ORV_GPU
    if (g_cuda_enabled) cuda_stats_print();
#endif
    fflush(stdout);
    // The teacher-forced check ends here: no usage dump.
    exit(0);
}

// Called between the replay's prefill and its timed loop, so that the hit rate and the profile
// describe the loop alone. n_fwd and n_tok are not reset.
void reset_counters(model* m) {
    m->n_hit = m->n_miss = m->n_loaded = m->n_vram_calls = 0;
    m->t_disk = m->t_disk_wait = m->t_expert = m->t_attn = m->t_kvb = m->t_lm_head = 0;
    m->t_attn_proj = m->t_attn_core = m->t_attn_out = 0;
}

void replay(model* m, const ref_file& rf) {
    const int32_t n_prompt = (int32_t)rf.prompt.size(), n_full = (int32_t)rf.full.size();
    // A prompt of one id is turned away as well, since the prefill below takes n_prompt - 1 ids
    // and would have nothing to run.
    if (n_prompt < 2 || n_full <= n_prompt) {
        fprintf(stderr, "REPLAY requires a non-empty prompt and continuation\n");
        return;
    }
    const int32_t budget = n_full - n_prompt;
    if ((int64_t)n_full + 2 > INT32_MAX) refuse(rf.path, "%d ids do not fit a KV cache", n_full);
    kv_alloc(m, n_full + 2);
    // The last prompt id is held back to be the first timed forward. The logits are freed unread,
    // as only the timing matters here.
    free(step(m, rf.full.data(), n_prompt - 1, 0));
    reset_counters(m);
    const double t0 = now_sec();
    // With 4 prompt ids out of 10, the prefill covers positions 0 to 2 and this loop runs 3 to 8:
    // six forwards, equal to the budget. The final id is never fed, because nothing follows it.
    for (int32_t p = n_prompt - 1; p <= n_full - 2; p++) free(step1(m, rf.full[(size_t)p], p));
    const double elapsed = now_sec() - t0;
    printf("REPLAY decode: %d tokens in %.3fs | %.2f tok/s | expert hit %.1f%%\n", budget, elapsed,
           elapsed > 0 ? budget / elapsed : 0.0, hit_rate(m));
    profile_print(m, elapsed);
#if ORV_GPU
    cuda_tier_print(m);
    if (g_cuda_enabled) cuda_stats_print();
#endif
}

}  // namespace

// Replay takes precedence when both switches are set. The teacher-forced branch ends the process
// itself, so only the other two reach the flush and return to the caller. The directory argument
// is unused.
void run_refcheck(model* m, const char*) {
    const ref_file rf = load_ref(m);
    guard(m, rf);
    if (g_replay)
        replay(m, rf);
    else if (g_tf)
        teacher_forced(m, rf);
    else
        reference_decode(m, rf);
    fflush(stdout);
}
