// The memory budget's reserve written out from its definition, apart from
// the engine's own arithmetic.
#pragma once

struct model;

// ((64 X + 3.7e9) + KV pool of slots conversation slots for ctx positions)
// + one context's expanded keys and values, in bytes.
double budget_reserve_ref(const model* m, double X, int ctx, int slots);
