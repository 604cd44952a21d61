// Generated checkpoints loaded into a model record, and checks of what the
// record's expert slots hold.
#pragma once
#include <string>

struct model;
struct expert_slot;

// gen_model(args) loaded with cap expert-cache slots per layer and 8-bit
// experts and dense weights, its load messages swallowed, and a KV record of
// kv_cap positions bound; null (with the generator's failure) when the
// checkpoint cannot be made.
model* loaded_model(const std::string& args, int cap, int kv_cap = 64);
// s names expert e and its three tensors (kind, shape, data and scale bytes)
// equal those of a fresh load of expert e of layer l.
bool slot_holds(model* m, const expert_slot& s, int l, int e);
// A new file holding text in a directory of the test's temporary root.
std::string text_file(const std::string& text);
