/*
 * Turns logits into a token choice. pick_tok takes the argmax when g_temp is zero or below;
 * otherwise dist_build writes a softmax into g_pbuf and one rng_uniform draw walks its running
 * sum. The settings g_temp and g_nuc and the state g_rng are globals, so callers set them before
 * each pick, and each dist_build overwrites the previous distribution.
 */
#include "frontend/sample.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "frontend/settings.h"
#include "runtime/common.h"

float* g_pbuf = nullptr;
int32_t* g_pidx = nullptr;
static int32_t g_pbuf_n = 0;

void rng_seed(int has_seed, int64_t seed) {
    if (has_seed) {
        // Seed 0 gives state 1; xorshift could never leave a zero state.
        g_rng = (uint64_t)seed * 0x9e3779b97f4a7c15ULL + 1;
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    g_rng = ((uint64_t)ts.tv_nsec << 20) ^ 0x9e3779b97f4a7c15ULL ^ (uint64_t)(int64_t)getpid();
}

double rng_uniform() {
    uint64_t x = g_rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    g_rng = x;
    return (double)(x >> 11) * (1.0 / 9007199254740992.0);
}

int32_t argmax_first(const float* v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; i++)
        if (v[i] > v[best]) best = i;
    return best;
}

// Descending probability. NaN never reaches here: dist_build maps it to 0,
// so the comparator is a strict weak order (a NaN would make std::sort undefined).
static bool prob_desc(int32_t a, int32_t b) { return g_pbuf[a] > g_pbuf[b]; }

void dist_build(const float* logits, int32_t n) {
    // The first call fixes the capacity: the buffers never grow, and a later larger n ends the
    // process.
    if (!g_pbuf) {
        g_pbuf = falloc(n);
        g_pidx = (int32_t*)xmalloc((size_t)(n > 0 ? n : 1) * sizeof(int32_t));
        g_pbuf_n = n;
    }
    if (n > g_pbuf_n) die("dist_build: %d entries exceed the %d allocated\n", n, g_pbuf_n);
    if (n <= 0) return;
    // The largest logit; NaN entries are skipped so that one bad logit
    // cannot turn the whole distribution into NaN.
    float m = -INFINITY;
    for (int32_t i = 0; i < n; i++)
        if (logits[i] > m) m = logits[i];
    float t = g_temp > 1e-4f ? g_temp : 1e-4f;  // a NaN temperature also gives 1e-4
    float k = 1.0f / t;
    double S = 0;
    for (int32_t i = 0; i < n; i++) {
        // Subtracting the maximum makes the largest exponent 0, so expf cannot overflow.
        float p = expf((logits[i] - m) * k);
        if (p != p) p = 0;  // NaN logits carry no mass
        g_pbuf[i] = p;
        S += p;
    }
    float Sf = (float)S;
    for (int32_t i = 0; i < n; i++) g_pbuf[i] = g_pbuf[i] / Sf;
    // Without a cut, g_pidx stays unfilled.
    if (!(g_nuc > 0 && g_nuc < 1)) return;
    for (int32_t i = 0; i < n; i++) {
        if (g_pbuf[i] != g_pbuf[i]) g_pbuf[i] = 0;
        g_pidx[i] = i;
    }
    std::sort(g_pidx, g_pidx + n, prob_desc);
    double acc = 0;
    int32_t K = n;
    for (int32_t j = 0; j < n; j++) {
        acc += g_pbuf[g_pidx[j]];
        // The entry that crosses the threshold is kept: 0.5, 0.3, 0.2 with g_nuc 0.7 gives K = 2,
        // rescaled below to 0.625 and 0.375.
        if (acc >= g_nuc) {
            K = j + 1;
            break;
        }
    }
    for (int32_t j = K; j < n; j++) g_pbuf[g_pidx[j]] = 0;
    double T = 0;
    for (int32_t j = 0; j < K; j++) T += g_pbuf[g_pidx[j]];
    float Tf = (float)T;
    for (int32_t j = 0; j < K; j++) g_pbuf[g_pidx[j]] = g_pbuf[g_pidx[j]] / Tf;
}

int32_t pick_tok(const float* logits, int32_t n, int32_t excluded) {
    if (g_temp <= 0) return n <= 1 ? 0 : argmax_first(logits, n);
    dist_build(logits, n);
    double mass = 1;
    if (excluded >= 0 && excluded < n) {
        mass = 1.0 - (double)g_pbuf[excluded];
        if (mass <= 1e-12) mass = 1e-12;
    }
    // Shrinking the range replaces renormalising: with 0.5, 0.3, 0.2 and index 0 excluded, u lies
    // below 0.5, and u = 0.4 picks index 2.
    double u = rng_uniform() * mass;
    double acc = 0;
    for (int32_t i = 0; i < n; i++) {
        if (i == excluded) continue;
        acc += g_pbuf[i];
        if (acc >= u) return i;
    }
    // Rounding can leave the sum just short of u; the last index with mass is then taken.
    for (int32_t i = n - 1; i >= 0; i--)
        if (i != excluded && g_pbuf[i] > 0) return i;
    return 0;
}
