// Models and float64 references loaded once per test process and kept for
// its rest, as the engine keeps its model.
#pragma once
#include <string>

#include "support/ref_model.h"

struct model;

// The generated checkpoint of args (see gen_model), loaded at the given dense
// bits (expert bits 16, 64 cache slots) with a KV record of kv_cap positions;
// null (with a test failure) when generation fails.
model* cached_model(const std::string& args, int dense_bits, int kv_cap);
// The reference of the same checkpoint.
const ref_model& cached_reference(const std::string& args);
