// The SUBMIT header parser, alone in its file: the self-check program
// compiles it without the rest of the engine.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "frontend/mux.h"

// A value is usable only when it is a finite float: ordered comparisons
// are all false for NaN, so the range checks alone would let it through.
static bool finite_float(float v) { return fabsf(v) <= FLT_MAX; }

int tesk_submit_parse(const char* line, submit_hdr* h) {
    unsigned long long id = 0, bytes = 0;
    int slot = 0, max_tokens = 0;
    float temperature = 0, top_p = 0;
    char extra = 0;
    // The trailing %c catches anything but blanks after the sixth number.
    const int got = sscanf(line, "SUBMIT %llu %d %llu %d %f %f %c", &id, &slot, &bytes, &max_tokens, &temperature,
                           &top_p, &extra);
    if (got != 6) return 0;
    h->id = id;
    h->slot = slot;
    h->bytes = bytes;
    h->max_tokens = max_tokens;
    h->temperature = temperature;
    h->top_p = top_p;
    if (id == 0 || bytes > SUBMIT_MAX_BYTES || slot < 0 || max_tokens < 1) return 0;
    if (!finite_float(temperature) || !finite_float(top_p)) return 0;
    if (!(temperature >= 0 && temperature <= 2)) return 0;
    if (!(top_p > 0 && top_p <= 1)) return 0;
    return 1;
}
