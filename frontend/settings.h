// Process-wide settings: the three positional arguments and every
// environment variable of the engine read at start-up, held in g_ globals.
#pragma once
#include <cstdint>

// Positional arguments.
extern int32_t g_arg_cache_slots;  // argument 1, default 64
extern int32_t g_arg_expert_bits;  // argument 2, default 8
extern int32_t g_arg_dense_bits;   // argument 3, default 8 (= argument 2 when exactly two are given)

// Start-up switches (frontend/settings.cpp reads them in table order).
extern const char* g_snap;         // SNAP, required
extern int g_nopack;               // NOPACK (presence)
extern int g_drop;                 // DROP (presence)
extern int g_prefetch;             // PREFETCH, 0
extern int g_mmap;                 // TESK_MMAP, 0
extern int g_topk;                 // TOPK, 0
extern float g_topp;               // TOPP, 0
extern int g_mlock;                // MLOCK, -1
extern int g_spec;                 // SPEC, 1
extern int g_draft;                // DRAFT, -1 = auto (capped at 63)
extern int g_looka;                // LOOKA, 0
extern int g_pilot;                // PILOT, 0 (1 with PILOT_REAL)
extern int g_pilot_real;           // PILOT_REAL, 0
extern int g_pilot_k;              // PILOT_K, 8 (6 with PILOT_REAL), at least 1
extern int g_pipe;                 // PIPE, 0
extern int g_pipe_nw;              // PIPE_WORKERS, 8, at least 1
extern int g_direct;               // DIRECT, 0
extern int g_idot;                 // IDOT, 1
extern int g_repin;                // REPIN, 0
extern int g_absorb;               // ABSORB, -1
extern int g_dsa_force;            // DSA_FORCE, 0
extern float g_temp;               // TEMP, -1 = unset
extern float g_nuc;                // NUCLEUS, 0.9
extern uint64_t g_rng;             // sampler state, seeded from SEED
extern int g_i4_acc512;            // I4_ACC512, 1 (512-bit build)
extern int g_serve;                // SERVE (presence)
extern int g_kv_slots;             // KV_SLOTS with SERVE, 1..16; else 1

// GPU selection (the CPU-only build refuses every GPU request).
extern int g_cuda_devices[16];
extern int g_cuda_ndev;
extern int g_cuda_enabled;
extern int g_cuda_dense;           // CUDA_DENSE, 0
extern double g_cuda_expert_gb;    // CUDA_EXPERT_GB, 0
extern int g_cuda_release_host;    // CUDA_RELEASE_HOST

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

// Environment helpers with the engine's one parsing convention.
int env_present(const char* name);             // exists, an empty value counts
int env_int(const char* name, int dflt);       // strtol base 10 truncated to 32 bits
int64_t env_int64(const char* name, int64_t dflt);
float env_float(const char* name, float dflt);
double env_double(const char* name, double dflt);
