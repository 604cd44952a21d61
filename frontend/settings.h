// Process-wide settings: the three positional arguments and every
// environment variable of the engine, read once at start-up into g_ globals.
#pragma once
#include <cstdint>

// Positional arguments.
extern int32_t g_arg_cache_slots;  // argument 1, default 64
extern int32_t g_arg_expert_bits;  // argument 2, default 8
extern int32_t g_arg_dense_bits;   // argument 3, default 8 (= argument 2 when exactly two are given)

// Start-up switches (frontend/settings.cpp reads them in table order).
extern const char* g_snap;         // SNAP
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
extern int g_pilot;                // PILOT, 0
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

// GPU selection (the CPU-only build refuses every GPU request).
extern int g_cuda_devices[16];
extern int g_cuda_ndev;
extern int g_cuda_enabled;
extern int g_cuda_dense;           // CUDA_DENSE, 0
extern double g_cuda_expert_gb;    // CUDA_EXPERT_GB, 0
extern int g_cuda_release_host;    // CUDA_RELEASE_HOST

// Later start-up and mode settings (read by their own steps, same table).
extern int g_kvsave;               // KVSAVE, 1
extern int g_gr_max;               // GRAMMAR_DRAFT, 24, clamped to 1..48

// Reads the environment and the positional arguments: start-up steps 1 to 8.
// Every refusal prints its line and exits with status 2 (SNAP unset: 1).
void settings_startup(int argc, char** argv);

// Conversation slots: KV_SLOTS when both SERVE and KV_SLOTS are set, else 1.
int kv_slot_count();
// Parses a GPU id list into g_cuda_devices; returns the count, 0 = invalid.
int parse_cuda_devices(const char* list);

// Environment helpers with the engine's one parsing convention.
int env_present(const char* name);
int env_int(const char* name, int dflt);       // strtol base 10 truncated to 32 bits
int64_t env_int64(const char* name, int64_t dflt);
float env_float(const char* name, float dflt);
double env_double(const char* name, double dflt);
