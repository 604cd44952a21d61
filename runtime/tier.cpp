/*
 * Ranks experts by a packed heat-and-recency score to choose swaps; lfru_victim and lfru_candidate
 * both score through lfru_score, so lfru_admit can compare their winners directly.
 */
#include "runtime/tier.h"

uint64_t lfru_score(uint32_t heat, uint32_t last_use, uint32_t clock) {
    const uint32_t age = clock - last_use;
    const uint64_t recency = age < 255 ? 255 - age : 0;
    return (uint64_t)heat << 8 | recency;
}

// A victim of heat 40 used this tick scores 10495 and sets the bar at 14142: heat 55 used this
// tick (14335) passes, heat 54 (14079) does not.
bool lfru_admit(uint64_t cand, uint64_t victim) { return cand > victim + (victim >> 2) + 1024; }

void heat_halve(uint32_t* heat, int64_t n) {
    for (int64_t i = 0; i < n; i++) heat[i] >>= 1;
}

int32_t lfru_victim(const uint32_t* heat, const uint32_t* last_use, const int32_t* ids, int32_t n, uint32_t clock) {
    int32_t v = 0;
    uint64_t low = lfru_score(heat[ids[0]], last_use[ids[0]], clock);
    for (int32_t i = 1; i < n; i++) {
        const uint64_t s = lfru_score(heat[ids[i]], last_use[ids[i]], clock);
        if (s < low) {
            low = s;
            v = i;
        }
    }
    return v;
}

int32_t lfru_candidate(const uint32_t* heat, const uint32_t* last_use, int32_t E, const uint8_t* excluded,
                       uint32_t clock) {
    int32_t best = -1;
    uint64_t high = 0;
    for (int32_t e = 0; e < E; e++) {
        if (excluded && excluded[e]) continue;
        const uint64_t s = lfru_score(heat[e], last_use[e], clock);
        // The test on best lets the first eligible expert in even when its score is 0.
        if (best < 0 || s > high) {
            high = s;
            best = e;
        }
    }
    return best;
}
