// Runs the pinned tier's policy on fixed data: heat halving, the victim and
// candidate choice (recency orders equal heat) and the admission rule. No
// arguments, no input, no model; one failure line at most.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/tier.h"

static void fail(const char* what) {
    fprintf(stderr, "tier test failed: %s\n", what);
    exit(1);
}

int main() {
    uint32_t heat[6] = {20, 2, 8, 3, 30, 1};
    const uint32_t halved[6] = {10, 1, 4, 1, 15, 0};
    heat_halve(heat, 6);
    for (int i = 0; i < 6; i++)
        if (heat[i] != halved[i]) fail("heat decay");

    // Two pinned experts of equal heat; the one used longer ago goes.
    const uint32_t clock = 100;
    const uint32_t pin_heat[2] = {10, 10}, pin_last[2] = {10, 90};
    const int32_t pin_ids[2] = {0, 1};
    const int32_t v = lfru_victim(pin_heat, pin_last, pin_ids, 2, clock);
    const uint64_t victim = lfru_score(pin_heat[pin_ids[v]], pin_last[pin_ids[v]], clock);
    // Three candidates; the last two share the highest heat, the third was
    // used more recently.
    const uint32_t cand_heat[3] = {2, 18, 18}, cand_last[3] = {95, 20, 99};
    const int32_t best = lfru_candidate(cand_heat, cand_last, 3, nullptr, clock);
    if (best < 0 || v != 0 || !lfru_admit(lfru_score(cand_heat[best], cand_last[best], clock), victim))
        fail("LFRU promotion");
    if (best != 2) fail("LFRU did not prefer recent ties");
    printf("tier tests: ok\n");
    return 0;
}
