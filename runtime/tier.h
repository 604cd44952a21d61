// Tier policy of re-pinning: a frequency-and-recency score per expert, the
// admission rule for swapping an unpinned expert in, and heat halving. Free
// of the model record, so the tier self-check compiles this alone.
#pragma once
#include <cstdint>

// (heat << 8) | recency, recency = 255 - age for an age below 255 clock
// ticks (age = clock - last_use, wrapping), else 0: heat dominates, recency
// only orders experts of equal heat.
uint64_t lfru_score(uint32_t heat, uint32_t last_use, uint32_t clock);
// The candidate must beat the victim by a quarter of its score plus four
// heat units.
bool lfru_admit(uint64_t cand, uint64_t victim);
// Every counter shifted right by one.
void heat_halve(uint32_t* heat, int64_t n);
// Index into ids (n >= 1 pinned experts) of the lowest score; the first of
// equal scores.
int32_t lfru_victim(const uint32_t* heat, const uint32_t* last_use, const int32_t* ids, int32_t n, uint32_t clock);
// Expert 0..E-1 with the highest score among those not excluded (E bytes,
// nonzero = excluded, may be null); the lowest id of equal scores; -1 when
// every expert is excluded.
int32_t lfru_candidate(const uint32_t* heat, const uint32_t* last_use, int32_t E, const uint8_t* excluded,
                       uint32_t clock);
