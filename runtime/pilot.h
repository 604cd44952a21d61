// Background expert loaders. The pilot thread takes the experts predicted
// for the next MoE layer from a ring and loads them into that layer's cache
// ahead of the main thread (PILOT_REAL) or only advises the page cache
// (PILOT). The pipe pool loads one batch's cache misses into the scratch
// slots while the main thread computes the experts already present (PIPE).
// Both start on first use and run until the process exits; their state is
// plain data, never destroyed. The decoder layer's hooks (pilot_push,
// pilot_announce, pilot_reset_layer) are declared in runtime/hooks.h.
#pragma once
#include <cstdint>

struct model;

enum { PILOT_RING = 4096, PIPE_MAX_WORKERS = 16 };

extern int64_t g_pilot_loads;  // pilot loads completed; atomic
extern int64_t g_pilot_drops;  // pilot jobs dropped; atomic

// Layer L's experts predicted from one row x (hidden_size floats, the state
// after layer L-1's attention residual): the k best of the layer's router on
// the row normalised with L's post-attention norm, ties to the lower id,
// leaving out those pinned or cached in layer L. Returns how many were left
// in ids (at most k).
int32_t pilot_predict(model* m, int32_t L, const float* x, int32_t k, int32_t* ids);
// Queues one job; false, with nothing changed, when PILOT_RING jobs are pending.
bool pilot_enqueue(int32_t layer, int32_t expert);
// Jobs queued and not yet taken by the pilot thread.
uint32_t pilot_pending();
// Whether the pilot thread has been started.
bool pilot_started();

// Hands out n (1..64) loads of experts ids of one layer, job i into
// scratch_slots[i]; starts the pool on first use.
void pipe_publish(model* m, int32_t layer, const int32_t* ids, int32_t n);
// Returns once job i of the current batch is in its scratch slot.
void pipe_wait(int32_t i);
// Whether job i of the current batch is done, without waiting.
bool pipe_ready(int32_t i);
// Pool threads running: 0 before the first batch, and when none could be
// started (the batches then load on the calling thread).
int32_t pipe_workers();
