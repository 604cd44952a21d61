// Proves the two integer dot products of the build exact: random and extreme
// inputs at lengths around the block sizes against plain 64-bit sums. One
// thread, no input; stops at the first difference.
#include <cstdint>
#include <cstdio>

#include "runtime/matmul.h"

static uint32_t rng_state = 0x12345678u;

static uint32_t draw() {
    uint32_t s = rng_state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    rng_state = s;
    return s;
}

static int8_t w[8192];
static int8_t x[8192];
static uint8_t w4[4096];

int main() {
    static const int sizes[17] = {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 1408, 4096, 4097};
    for (int n : sizes) {
        for (int rep = 0; rep < 64; rep++) {
            for (int i = 0; i < n; i++) x[i] = (int8_t)((int)(draw() % 255) - 127);
            for (int i = 0; i < n; i++) w[i] = (int8_t)((int)(draw() % 256) - 128);
            // Extremes replace the draws without skipping any, so the stream
            // does not depend on rep.
            if (rep == 0)
                for (int i = 0; i < n; i++) w[i] = -128;
            if (rep == 1)
                for (int i = 0; i < n; i++) {
                    w[i] = 127;
                    x[i] = (i % 2 == 0) ? 127 : -127;
                }
            for (int j = 0; j < (n + 1) / 2; j++) w4[j] = (uint8_t)(draw() % 256);

            int32_t k = dot_i8i8(w, x, n);
            int64_t ref = 0;
            for (int i = 0; i < n; i++) ref += (int64_t)w[i] * x[i];
            if (k != (int32_t)ref) {
                fprintf(stderr, "FAIL dot_i8i8 I=%d rep=%d: %d != %d\n", n, rep, k, (int32_t)ref);
                return 1;
            }

            k = dot_i4i8(w4, x, n);
            ref = 0;
            for (int i = 0; i < n; i++) {
                int nib = (i % 2 == 0) ? (w4[i / 2] & 15) : (w4[i / 2] >> 4);
                ref += (int64_t)(nib - 8) * x[i];
            }
            if (k != (int32_t)ref) {
                fprintf(stderr, "FAIL dot_i4i8 I=%d rep=%d: %d != %d\n", n, rep, k, (int32_t)ref);
                return 1;
            }
        }
    }
    printf("idot kernel exactness (%s): ok\n", matmul_form_name());
    return 0;
}
