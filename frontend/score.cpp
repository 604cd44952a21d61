// Scoring mode: log-likelihood and greedy match of token continuations.
#include <sys/stat.h>

#include <cctype>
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
    int64_t n_ctx, n_cont, total;  // as read, at full width: nothing is cut to 32 bits
    std::vector<int32_t> toks;     // the ids present, at most total
    int64_t bad_at;                // first id outside the vocabulary, -1 for none
};

enum { LINE_REQUEST, LINE_NONE, LINE_REFUSED };

// Base-10 integer at full width; false (nothing consumed) when no digits follow.
static bool next_num(const char** p, int64_t* v) {
    char* end;
    long long x = strtoll(*p, &end, 10);
    if (end == *p) return false;
    *p = end;
    *v = x;  // out of range saturates, which no check below lets through
    return true;
}

// LINE_NONE: no request and nothing to say (empty, n_ctx < 1, total < 1).
// LINE_REFUSED: no request, why[WHY_CAP] says why. Ids are only read up to
// the stated count: a line never makes the reader allocate more than it holds.
enum { WHY_CAP = 160 };
static int parse_line(const char* line, int32_t vocab, score_line* r, char* why) {
    const char* p = line;
    r->n_ctx = r->n_cont = 0;
    r->toks.clear();
    r->bad_at = -1;
    next_num(&p, &r->n_ctx);
    next_num(&p, &r->n_cont);
    const int64_t lim = INT32_MAX;
    if (r->n_ctx < -lim || r->n_ctx > lim || r->n_cont < -lim || r->n_cont > lim) {
        snprintf(why, WHY_CAP, "a count beyond 32 bits");
        return LINE_REFUSED;
    }
    r->total = r->n_ctx + r->n_cont;
    if (r->total < 1 || r->n_ctx < 1) return LINE_NONE;
    if (r->n_cont < 0) {
        snprintf(why, WHY_CAP, "a negative continuation length %lld", (long long)r->n_cont);
        return LINE_REFUSED;
    }
    if (r->total > lim) {
        snprintf(why, WHY_CAP, "%lld tokens is beyond any context", (long long)r->total);
        return LINE_REFUSED;
    }
    int64_t v;
    const char *bad = nullptr, *bad_end = nullptr;  // its text: a saturated value would misquote it
    for (const char* at = p; (int64_t)r->toks.size() < r->total && next_num(&p, &v); at = p) {
        if (r->bad_at < 0 && (v < 0 || v >= vocab)) {
            r->bad_at = (int64_t)r->toks.size();
            bad = at;
            bad_end = p;
        }
        r->toks.push_back(v >= 0 && v < vocab ? (int32_t)v : 0);
    }
    if ((int64_t)r->toks.size() < r->total) {
        snprintf(why, WHY_CAP, "%lld token ids where its counts state %lld", (long long)r->toks.size(),
                 (long long)r->total);
        return LINE_REFUSED;
    }
    if (r->bad_at >= 0) {
        while (isspace((unsigned char)*bad)) bad++;
        int n = bad_end - bad > 40 ? 40 : (int)(bad_end - bad);
        snprintf(why, WHY_CAP, "token id %.*s at %lld is outside the vocabulary [0,%d)", n, bad, (long long)r->bad_at,
                 vocab);
        return LINE_REFUSED;
    }
    return LINE_REQUEST;
}

// Both passes need the file twice. A pipe, a terminal or anything else that
// cannot be rewound is read once into memory and the passes run over that
// copy; a read error is the path's system error. Null for an empty input.
static FILE* open_requests(const char* path, char** copy) {
    *copy = nullptr;
    FILE* f = fopen(path, "rb");
    if (!f) die_perror(path);
    struct stat sb;
    if (fstat(fileno(f), &sb) == 0 && S_ISREG(sb.st_mode)) return f;
    size_t cap = 1 << 16, len = 0;
    char* buf = (char*)xmalloc(cap);
    for (;;) {
        if (len == cap) buf = (char*)xrealloc(buf, cap *= 2);
        size_t got = fread(buf + len, 1, cap - len, f);
        len += got;
        if (got == 0) break;
    }
    if (ferror(f)) die_perror(path);
    fclose(f);
    if (len == 0) {
        free(buf);
        return nullptr;
    }
    FILE* m = fmemopen(buf, len, "rb");
    if (!m) die_perror(path);
    *copy = buf;
    return m;
}

static void answer_none(int64_t lineno, int kind, const char* why) {
    if (kind == LINE_REFUSED) fprintf(stderr, "[score] line %lld: %s; request refused\n", (long long)lineno, why);
    printf("0 0 0\n");
    fflush(stdout);
}

// log-likelihood of toks[n_ctx..total) given the rows' final hidden states.
static void score_rows(model* m, const score_line& r, const float* x, float* y, float* logits, double* lp,
                       int* greedy) {
    int H = m->hidden_size;
    *lp = 0;
    *greedy = 1;
    for (int64_t pos = r.n_ctx - 1; pos <= r.total - 2; pos++) {
        int32_t t = r.toks[(size_t)pos + 1];
        rms_norm(y, x + pos * H, m->final_norm, H, m->rms_norm_eps);
        matmul_qt(logits, y, &m->lm_head, 1);
        int32_t a = 0;
        for (int32_t i = 1; i < m->vocab_size; i++)
            if (logits[i] > logits[a]) a = i;
        float mx = logits[a];
        double z = 0;
        for (int32_t i = 0; i < m->vocab_size; i++) z += exp((double)logits[i] - (double)mx);
        *lp += (double)(logits[t] - mx) - log(z);
        if (a != t) *greedy = 0;
    }
}

void run_score(model* m, const char* path) {
    char* copy;
    FILE* f = open_requests(path, &copy);
    if (!f) return;
    char* line = nullptr;
    size_t cap = 0;
    int64_t maxT = 1;
    score_line r;
    char why[WHY_CAP];
    while (getline(&line, &cap, f) >= 0)
        if (parse_line(line, m->vocab_size, &r, why) == LINE_REQUEST && r.total > maxT) maxT = r.total;
    if (ferror(f)) die_perror(path);
    int H = m->hidden_size;
    kv_alloc(m, (int32_t)maxT);
    float* x = falloc(maxT * H);
    float* y = falloc(H);
    float* logits = falloc(m->vocab_size);
    if (fseeko(f, 0, SEEK_SET) != 0) die_perror(path);
    double t0 = now_sec();
    int64_t requests = 0, lineno = 0;
    while (getline(&line, &cap, f) >= 0) {
        lineno++;
        int kind = parse_line(line, m->vocab_size, &r, why);
        // A regular file that grew between the passes: its new lines never fit.
        if (kind == LINE_REQUEST && r.total > maxT) {
            kind = LINE_REFUSED;
            snprintf(why, WHY_CAP, "%lld tokens, more than any line of the first reading", (long long)r.total);
        }
        if (kind != LINE_REQUEST) {
            answer_none(lineno, kind, why);
            continue;
        }
        for (int64_t i = 0; i < r.total; i++) embed_row(m, r.toks[(size_t)i], x + i * H);
        layers_forward_rows(m, x, (int32_t)r.total, 0);
        double lp;
        int greedy;
        score_rows(m, r, x, y, logits, &lp, &greedy);
        printf("%.6f %d %d\n", lp, (int)r.n_cont, greedy);
        fflush(stdout);
        requests++;
        if (requests % 5 == 0) {
            uint64_t hm = m->n_hit + m->n_miss;
            fprintf(stderr, "[score %lld req | %.1fs | RSS %.2f GB | hit %.0f%%]\n", (long long)requests, now_sec() - t0,
                    peak_rss_gb(), hm ? (double)m->n_hit * 100.0 / (double)hm : 0.0);
        }
    }
    if (ferror(f)) die_perror(path);
    free(line);
    free(x);
    free(y);
    free(logits);
    fclose(f);
    free(copy);
}
