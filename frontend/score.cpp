// Scoring mode: log-likelihood and greedy match of token continuations.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/modes.h"
#include "runtime/common.h"
#include "runtime/forward.h"
#include "runtime/matmul.h"
#include "runtime/model.h"

// One request line as read: both passes over the file go through this one
// reader, so the buffers sized by the first pass always fit the second.
struct score_line {
    int64_t n_ctx, n_cont, total;  // as read; total in 64 bits so it cannot wrap
    std::vector<int32_t> toks;     // total ids, missing ones 0
};

// Base-10 integer of the engine's one convention (strtol, truncated to 32 bits).
static int32_t next_int(const char** p) {
    char* end;
    long v = strtol(*p, &end, 10);
    *p = end;
    return (int32_t)v;
}

static void parse_head(const char* line, score_line* r) {
    const char* p = line;
    r->n_ctx = next_int(&p);
    r->n_cont = next_int(&p);
    r->total = r->n_ctx + r->n_cont;
}

static void parse_tokens(const char* line, score_line* r) {
    const char* p = line;
    next_int(&p);
    next_int(&p);
    r->toks.assign((size_t)r->total, 0);
    for (int64_t i = 0; i < r->total; i++) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p) break;  // the rest of the line is missing: those ids read 0
        r->toks[(size_t)i] = (int32_t)v;
        p = end;
    }
}

static bool is_request(const score_line& r) { return r.total >= 1 && r.n_ctx >= 1 && r.total <= INT32_MAX; }

// log-likelihood of toks[n_ctx..total) given the rows' final hidden states.
static void score_rows(model* m, const score_line& r, const float* x, float* y, double* lp, int* greedy) {
    int H = m->hidden_size;
    *lp = 0;
    *greedy = 1;
    for (int64_t pos = r.n_ctx - 1; pos <= r.total - 2; pos++) {
        int32_t t = r.toks[(size_t)pos + 1];
        rms_norm(y, x + pos * H, m->final_norm, H, m->rms_norm_eps);
        float* logits = falloc(m->vocab_size);
        matmul_qt(logits, y, &m->lm_head, 1);
        int32_t a = 0;
        for (int32_t i = 1; i < m->vocab_size; i++)
            if (logits[i] > logits[a]) a = i;
        float mx = logits[a];
        double z = 0;
        for (int32_t i = 0; i < m->vocab_size; i++) z += exp((double)logits[i] - (double)mx);
        *lp += (double)(logits[t] - mx) - log(z);
        if (a != t) *greedy = 0;
        free(logits);
    }
}

void run_score(model* m, const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) die_perror(path);
    char* line = nullptr;
    size_t cap = 0;
    int64_t maxT = 1;
    score_line r;
    while (getline(&line, &cap, f) >= 0) {
        parse_head(line, &r);
        if (is_request(r) && r.total > maxT) maxT = r.total;
    }
    int H = m->hidden_size;
    if (maxT > INT32_MAX) die("run_score: %lld tokens exceed the KV capacity limit\n", (long long)maxT);
    kv_alloc(m, (int32_t)maxT);
    float* x = falloc(maxT * H);
    float* y = falloc(H);
    rewind(f);
    double t0 = now_sec();
    int64_t requests = 0, lineno = 0;
    while (getline(&line, &cap, f) >= 0) {
        lineno++;
        parse_head(line, &r);
        if (!is_request(r)) {
            if (r.total > INT32_MAX)
                fprintf(stderr, "[score] line %lld: %lld tokens is beyond any context, refused\n", (long long)lineno,
                        (long long)r.total);
            printf("0 0 0\n");
            fflush(stdout);
            continue;
        }
        parse_tokens(line, &r);
        int64_t bad = -1;
        for (int64_t i = 0; i < r.total && bad < 0; i++)
            if (r.toks[(size_t)i] < 0 || r.toks[(size_t)i] >= m->vocab_size) bad = i;
        if (bad >= 0) {
            fprintf(stderr, "[score] line %lld: token id %d is outside the vocabulary [0,%d), request refused\n",
                    (long long)lineno, r.toks[(size_t)bad], m->vocab_size);
            printf("0 0 0\n");
            fflush(stdout);
            continue;
        }
        for (int64_t i = 0; i < r.total; i++) embed_row(m, r.toks[(size_t)i], x + i * H);
        layers_forward_rows(m, x, (int32_t)r.total, 0);
        double lp;
        int greedy;
        score_rows(m, r, x, y, &lp, &greedy);
        printf("%.6f %d %d\n", lp, (int)r.n_cont, greedy);
        fflush(stdout);
        requests++;
        if (requests % 5 == 0) {
            uint64_t hm = m->n_hit + m->n_miss;
            fprintf(stderr, "[score %lld req | %.1fs | RSS %.2f GB | hit %.0f%%]\n", (long long)requests, now_sec() - t0,
                    peak_rss_gb(), hm ? (double)m->n_hit * 100.0 / (double)hm : 0.0);
        }
    }
    free(line);
    free(x);
    free(y);
    fclose(f);
}
