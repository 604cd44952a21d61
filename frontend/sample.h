// Sampler: greedy argmax, or one draw from a temperature softmax with an
// optional nucleus cut; one process-wide xorshift64 generator feeds every draw.
#pragma once
#include <cstdint>

extern float* g_pbuf;    // distribution of the latest dist_build
extern int32_t* g_pidx;  // token indices sorted for the nucleus cut

// Seeds g_rng: SEED set -> seed * 0x9e3779b97f4a7c15 + 1; unset -> clock and pid.
void rng_seed(int has_seed, int64_t seed);
// One xorshift64 step; the uniform number in [0, 1) from its 53 high bits.
double rng_uniform();

void dist_build(const float* logits, int32_t n);
int32_t pick_tok(const float* logits, int32_t n, int32_t excluded);
// First index of the largest value (strictly greater replaces).
int32_t argmax_first(const float* v, int32_t n);
