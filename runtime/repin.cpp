// Re-pinning: between served turns, swaps at most four clearly colder pinned
// experts for clearly hotter unpinned ones by the tier policy, then halves
// every heat counter so that old traffic fades.
#include <cstdio>
#include <cstdlib>

#include "runtime/common.h"
#include "runtime/expert.h"
#if ORV_GPU
#include "runtime/gpu_offload.h"
#endif
#include "runtime/model.h"
#include "runtime/pin.h"
#include "runtime/switches.h"
#include "runtime/tier.h"

enum { REPIN_MAX = 4, PINNED_MAX = 4096 };

uint64_t g_last_repin = 0;  // n_tok at the last pass

void heat_decay(model* m) {
    if (!m->heat) return;
    for (int32_t l = 0; l < m->num_hidden_layers; l++)
        if (m->heat[l]) heat_halve(m->heat[l], m->n_routed_experts);
}

// Keeps the four largest gains: a full list gives up its smallest entry
// (the first of equal minima) only to a strictly larger gain.
static int32_t keep_swap(repin_swap* swaps, int32_t count, const repin_swap& s) {
    if (count < REPIN_MAX) {
        swaps[count] = s;
        return count + 1;
    }
    int32_t low = 0;
    for (int32_t i = 1; i < count; i++)
        if (swaps[i].gain < swaps[low].gain) low = i;
    if (s.gain > swaps[low].gain) swaps[low] = s;
    return count;
}

int32_t repin_pick(model* m, repin_swap swaps[4]) {
    if (!m->pin_n || !m->pin_slots) return 0;
    const int32_t n = m->num_hidden_layers, E = m->n_routed_experts;
    const uint32_t clock = m->use_clock;
    if (E <= 0 || !m->heat || !m->last_use) return 0;
    static int32_t ids[PINNED_MAX];
    uint8_t* pinned = (uint8_t*)xcalloc((size_t)E, 1);
    int32_t count = 0;
    for (int32_t l = 0; l < n; l++) {
        const uint32_t* heat = m->heat[l];
        const uint32_t* last = m->last_use[l];
        if (m->pin_n[l] <= 0 || !m->pin_slots[l] || !heat || !last) continue;
        const int32_t P = m->pin_n[l] < PINNED_MAX ? m->pin_n[l] : PINNED_MAX;
        int32_t valid = 1;
        for (int32_t i = 0; i < P; i++) {
            ids[i] = m->pin_slots[l][i].expert;
            valid = valid && ids[i] >= 0 && ids[i] < E;
        }
        if (valid) {
            for (int32_t i = 0; i < P; i++) pinned[ids[i]] = 1;
            const int32_t v = lfru_victim(heat, last, ids, P, clock);
            const int32_t c = lfru_candidate(heat, last, E, pinned, clock);
            for (int32_t i = 0; i < P; i++) pinned[ids[i]] = 0;
            if (c >= 0) {
                const uint64_t vs = lfru_score(heat[ids[v]], last[ids[v]], clock);
                const uint64_t cs = lfru_score(heat[c], last[c], clock);
                if (lfru_admit(cs, vs)) count = keep_swap(swaps, count, {(int64_t)((cs - vs) >> 8), l, v, c});
            }
        }
    }
    free(pinned);
    return count;
}

#if ORV_GPU
static int64_t slot_device_bytes(const expert_slot* slot) {
    return (int64_t)(tesk_cuda_tensor_bytes(slot->gate.dev_buf) + tesk_cuda_tensor_bytes(slot->up.dev_buf) +
                     tesk_cuda_tensor_bytes(slot->down.dev_buf));
}

// A VRAM slot that took another expert uploads it to its devices again; a
// failed upload leaves the slot a RAM pin holding the new expert.
static const char* reupload(model* m, expert_slot* slot, int64_t old) {
    qt* ts[3] = {&slot->gate, &slot->up, &slot->down};
    bool ok = true;
    for (qt* t : ts)
        ok = ok && tesk_cuda_tensor_upload(&t->dev_buf, qt_data(t), t->s, t->type, t->cols, t->rows, t->dev);
    if (ok) {
        m->vram_bytes += slot_device_bytes(slot) - old;
        if (g_cuda_release_host) expert_host_release(m, slot);
        return "VRAM";
    }
    expert_leave_gpu(slot);
    m->n_vram_experts -= 1;
    m->vram_bytes -= old;
    fprintf(stderr, "[REPIN] VRAM upload failed; slot downgraded to RAM\n");
    return "RAM";
}
#endif

void repin_pass(model* m) {
    if (g_repin < 1) return;
    if (m->n_tok - g_last_repin < (uint64_t)g_repin) return;
    g_last_repin = m->n_tok;
    repin_swap swaps[REPIN_MAX];
    const int32_t k = repin_pick(m, swaps);
    for (int32_t i = 0; i < k; i++) {
        const repin_swap& s = swaps[i];
        expert_slot* slot = &m->pin_slots[s.layer][s.slot];
        const int32_t evicted = slot->expert;
        const uint32_t evicted_heat = m->heat[s.layer][evicted], admitted_heat = m->heat[s.layer][s.expert];
        const char* tier = "RAM";
#if ORV_GPU
        const int64_t old = slot_device_bytes(slot);
        const bool in_vram = slot->gate.on_gpu != 0;
#endif
        const double t0 = now_sec();
        // The slot keeps naming the evicted expert until the load is done; a
        // thread that reads the id meanwhile only skips or loads one expert
        // needlessly.
        expert_load(m, s.layer, s.expert, slot, 1);
#if ORV_GPU
        if (in_vram) tier = reupload(m, slot, old);
#endif
        fprintf(stderr, "[REPIN] %s layer %d: evict %d (heat=%u) <- admit %d (heat=%u) in %.0f ms\n", tier, s.layer,
                evicted, evicted_heat, s.expert, admitted_heat, (now_sec() - t0) * 1e3);
    }
    heat_decay(m);
}
