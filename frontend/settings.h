// Process-wide settings: the three positional arguments and every
// environment variable of the engine read at start-up, held in g_ globals.
#pragma once
#include <cstdint>

#include "runtime/switches.h"

// Positional arguments.
extern int32_t g_arg_cache_slots;  // argument 1, default 64
extern int32_t g_arg_expert_bits;  // argument 2, default 8
extern int32_t g_arg_dense_bits;   // argument 3, default 8 (= argument 2 when exactly two are given)

// Start-up switches of the front end (the runtime's own are in runtime/switches.h).
extern const char* g_snap;         // SNAP, required
extern float g_temp;               // TEMP, -1 = unset
extern float g_nuc;                // NUCLEUS, 0.9
extern uint64_t g_rng;             // sampler state, seeded from SEED
extern int g_serve;                // SERVE (presence)
extern int g_kv_slots;             // KV_SLOTS with SERVE, 1..16; else 1

// Read after the model has loaded (settings_late); RAM_GB and CTX belong to
// the memory budget (frontend/budget.h).
extern int g_dsa_topk_set;         // DSA_TOPK present
extern int g_dsa_topk;             // DSA_TOPK: replaces index_topk, unchecked
extern const char* g_pin_path;     // PIN, null = unset
extern double g_pin_gb;            // PIN_GB, 10
extern int g_autopin;              // AUTOPIN, 1
extern int g_cap_raise;            // CAP_RAISE, 1
extern const char* g_stats_path;   // STATS, null = unset
extern const char* g_score_path;   // SCORE, null = unset
extern int g_serve_batch;          // SERVE_BATCH, 0
extern const char* g_prompt;       // PROMPT, null = unset
extern int g_ngen_set;             // NGEN present
extern int g_ngen;                 // NGEN (the mode's own default when unset)
extern const char* g_ref_path;     // REF, "ref_orv.json"
extern int g_ref_force;            // REF_FORCE (presence)
extern int g_replay;               // REPLAY (presence)
extern int g_tf;                   // TF (presence)

// Read by their own components when they start.
extern int g_kvsave;               // KVSAVE, 1
extern int g_gr_max;               // GRAMMAR_DRAFT, 24, clamped to 1..48

// Start-up steps 1 to 8: OpenMP re-execution, the self-test switch, SNAP,
// the switches, the positional arguments, KV_SLOTS and the GPU refusals.
// Refusals print one line and exit with status 2 (SNAP unset: 1).
void settings_startup(int argc, char** argv);
// The start-up variables read once the model has loaded: DSA_TOPK, PIN,
// PIN_GB, AUTOPIN, CAP_RAISE, STATS and the run-mode variables.
void settings_late();

// Conversation slots: KV_SLOTS when both SERVE and KV_SLOTS are set, else 1.
// Not validated here; start-up refuses values outside 1..16 when serving.
int kv_slot_count();
// Parses a GPU id list into g_cuda_devices; returns the count, 0 = invalid.
int parse_cuda_devices(const char* list);
