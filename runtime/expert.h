// Routed experts: slots, the loader, routing and the per-layer cache.
#pragma once
#include <cstdint>

#include "runtime/qt.h"

struct model;
struct layer_weights;

struct expert_slot {
    int32_t expert;     // routed expert id; -1 while loading or invalid
    qt gate;            // moe_intermediate_size x hidden_size
    qt up;              // moe_intermediate_size x hidden_size
    qt down;            // hidden_size x moe_intermediate_size
    uint8_t* slab;      // 4096-aligned pre-quantized weights of the three tensors
    float* fslab;       // their row scales, gate then up then down
    int64_t slab_cap;   // bytes of slab
    int64_t fslab_cap;  // floats of fslab
    uint64_t stamp;     // cache recency stamp
    int32_t backing;    // EXPERT_OWNED / EXPERT_SLAB / EXPERT_VIEW: where the qt data pointers point
};

// What the three qt data and scale pointers of a slot point into. A zeroed
// slot is EXPERT_OWNED with no buffers. Only EXPERT_OWNED buffers may be
// refilled or freed through the qt; the others belong to the slab or to a
// read-only file mapping.
enum { EXPERT_OWNED = 0, EXPERT_SLAB = 1, EXPERT_VIEW = 2 };

// The expert id of a pinned or cached slot is read by the pilot thread while
// the main thread may refill the slot (re-pinning): the loader publishes it
// with a release store, such readers take it with an acquire load.
inline int32_t slot_expert(const expert_slot* s) { return __atomic_load_n(&s->expert, __ATOMIC_ACQUIRE); }
inline void slot_set_expert(expert_slot* s, int32_t e) { __atomic_store_n(&s->expert, e, __ATOMIC_RELEASE); }

// Fills slot with expert e of layer L. fatal: every failure exits 1;
// otherwise returns -1 on failure (pilot).
int32_t expert_load(model* m, int32_t layer, int32_t expert, expert_slot* slot, int fatal);
// Fills slots[i] with expert ids[i] of layer L for i < n, fatal form, as one
// step of the thread team. Weights that the page cache holds are copied in
// pieces of piece bytes spread over every thread; what it does not hold is
// read as by expert_load (one request for back-to-back tensors). piece < 1,
// DIRECT, TESK_MMAP and experts quantized at load: one expert per thread.
void expert_load_team(model* m, int32_t layer, const int32_t* ids, int32_t n, expert_slot* slots, int64_t piece);
enum : int64_t { EXPERT_PIECE = 256 << 10 };  // bytes of one copy from the page cache
const void* map_of_fd(int fd);
void expert_prefetch(model* m, int32_t layer, int32_t expert);
void expert_host_release(model* m, expert_slot* slot);
#if ORV_GPU
// Frees the slot's device copies and takes its tensors off the GPU.
void expert_leave_gpu(expert_slot* slot);
#endif
int64_t expert_bytes_probe(model* m, int bits);
int64_t tbytes(int32_t rows, int32_t cols, int bits);

// Mixture-of-experts layer: routing, experts from pinned tier / cache / disk,
// weighted mix, shared expert. out = rows x hidden_size, distinct from x.
void moe(model* m, const layer_weights* lw, int32_t l, const float* x, int32_t rows, float* out);
