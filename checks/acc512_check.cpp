// Numerical quality of the 512-bit accumulation of the four-bit float
// kernel: two accumulators of 16 float lanes over blocks of 32 columns and
// the fixed lane reduction, against a double-precision sum, with the plain
// sequential float sum as the yardstick. Self-contained: it carries its own
// copy of the accumulation and links nothing of the engine.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

static uint64_t rng = 0x243F6A8885A308D3ull;

static uint64_t draw() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

static double uniform() { return (double)(draw() >> 11) * 0x1p-53; }

// Box-Muller, cosine branch. u1 + 1e-18 is rounded once, so u1 = 0 never
// reaches the logarithm as 0.
static double rndn() {
    double u1 = fma((double)(draw() >> 11), 0x1p-53, 1e-18);
    double u2 = uniform();
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

static inline int nibble(const uint8_t* w, int k) { return (k % 2 == 0) ? (w[k / 2] & 15) : (w[k / 2] >> 4); }

// A_j, B_j fused over whole 32-column blocks, P = A + B, y_j = P_j + P_(j+8),
// z_j = y_j + y_(j+4), (z0 + z2) + (z1 + z3); the rest one rounded product
// at a time.
static float acc512(const uint8_t* w, const float* x, int I) {
    __m512 A = _mm512_setzero_ps(), B = _mm512_setzero_ps();
    int k0 = 0;
    for (; k0 + 32 <= I; k0 += 32) {
        float wa[16], wb[16];
        for (int j = 0; j < 16; j++) {
            wa[j] = (float)(nibble(w, k0 + j) - 8);
            wb[j] = (float)(nibble(w, k0 + 16 + j) - 8);
        }
        A = _mm512_fmadd_ps(_mm512_loadu_ps(wa), _mm512_loadu_ps(x + k0), A);
        B = _mm512_fmadd_ps(_mm512_loadu_ps(wb), _mm512_loadu_ps(x + k0 + 16), B);
    }
    float P[16], y[8], z[4];
    _mm512_storeu_ps(P, _mm512_add_ps(A, B));
    for (int j = 0; j < 8; j++) y[j] = P[j] + P[j + 8];
    for (int j = 0; j < 4; j++) z[j] = y[j] + y[j + 4];
    float r = (z[0] + z[2]) + (z[1] + z[3]);
    for (int k = k0; k < I; k++) {
        float p = (float)(nibble(w, k) - 8) * x[k];
        r = r + p;
    }
    return r;
}

static int trial(const char* name, int I, double scale, int iters) {
    uint8_t* w = (uint8_t*)malloc((size_t)(I + 1) / 2);
    float* x = (float*)malloc((size_t)I * sizeof(float));
    if (!w || !x) {
        fprintf(stderr, "acc512_check: out of memory\n");
        exit(1);
    }
    double max512 = 0, maxs = 0;
    int nonfinite = 0;
    for (int it = 0; it < iters; it++) {
        for (int b = 0; b < (I + 1) / 2; b++) {
            int lo = (int)floor(16.0 * uniform());
            int hi = (int)floor(16.0 * uniform());
            w[b] = (uint8_t)(lo | hi << 4);
        }
        for (int k = 0; k < I; k++) x[k] = (float)(rndn() * scale);
        double ref = 0;
        for (int k = 0; k < I; k++) ref += (double)(nibble(w, k) - 8) * (double)x[k];
        float r512 = acc512(w, x, I);
        float rs = 0;
        for (int k = 0; k < I; k++) {
            float p = (float)(nibble(w, k) - 8) * x[k];
            rs = rs + p;
        }
        double d = fabs(ref) > 1.0 ? fabs(ref) : 1.0;
        double e512 = fabs((double)r512 - ref) / d, es = fabs((double)rs - ref) / d;
        if (e512 > max512) max512 = e512;
        if (es > maxs) maxs = es;
        if (!std::isfinite(r512)) nonfinite++;
    }
    free(w);
    free(x);
    int ok = nonfinite == 0 && max512 <= fma(2.0, maxs, 1e-7);
    printf("  %-24s I=%-5d avx512 max %.3e | scalar max %.3e | %s\n", name, I, max512, maxs, ok ? "ok" : "FAIL");
    return ok;
}

int main() {
    int ok = 1;
    ok &= trial("gate/up rows", 6144, 1.0, 2000);
    ok &= trial("gate/up large x", 6144, 30.0, 2000);
    ok &= trial("down rows", 2048, 1.0, 2000);
    ok &= trial("down small x", 2048, 0.02, 2000);
    ok &= trial("tail I=6143", 6143, 1.0, 1000);
    ok &= trial("short rows", 96, 1.0, 5000);
    printf(ok ? "acc512_check: ok\n" : "acc512_check: FAIL\n");
    return ok ? 0 : 1;
}
