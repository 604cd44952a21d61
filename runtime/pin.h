// Pinned expert tier: the most used experts of a usage history, loaded once
// at start-up and kept outside the per-layer expert caches; re-pinning swaps
// them for hotter ones as the served traffic moves.
#pragma once
#include <cstdint>

struct model;

// One pinning candidate: a usage line, or a fill record.
struct pin_rec {
    int32_t layer;
    int32_t expert;
    uint32_t count;  // selections in the usage file; 0 for fill records
};

// Sort comparator: count descending, compared unsigned.
int pin_rec_cmp(const void* a, const void* b);
// Pins the most used experts of the usage file at path within budget_gb
// (GB of 1e9 bytes) and reports on standard error. An unreadable file is
// reported with perror(path) and pins nothing. Runs before any forward and
// before any loader thread exists.
void pin_load(model* m, const char* path, double budget_gb);

// Re-pinning.
extern uint64_t g_last_repin;  // n_tok at the last pass that ran; 0 at start

// One chosen swap of a pinned slot.
struct repin_swap {
    int64_t gain;    // (candidate score - victim score) >> 8
    int32_t layer;
    int32_t slot;    // index into pin_slots[layer]
    int32_t expert;  // the expert to admit
};

// Halves every heat counter of layers 0..num_hidden_layers-1.
void heat_decay(model* m);
// At most one swap per pinned layer, the four largest gains; returns the count.
int32_t repin_pick(model* m, repin_swap swaps[4]);
// Once REPIN generated tokens have passed since the last pass: applies the
// picked swaps (reloading the slots in place) and halves all heat. Main
// thread, between forward passes.
void repin_pass(model* m);
