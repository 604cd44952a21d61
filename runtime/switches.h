// Switches the runtime reads. The front end fills them from the environment
// at start-up (frontend/settings.cpp), before any other thread exists.
#pragma once
#include <cstdint>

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
extern int g_i4_acc512;            // I4_ACC512, 1 (512-bit build)

// GPU selection (the CPU-only build refuses every GPU request).
extern int g_cuda_devices[16];
extern int g_cuda_ndev;
extern int g_cuda_enabled;
extern int g_cuda_dense;           // CUDA_DENSE, 0
extern double g_cuda_expert_gb;    // CUDA_EXPERT_GB, 0
extern int g_cuda_release_host;    // CUDA_RELEASE_HOST

// Environment helpers with the engine's one parsing convention.
int env_present(const char* name);             // exists, an empty value counts
int env_int(const char* name, int dflt);       // strtol base 10 truncated to 32 bits
int64_t env_int64(const char* name, int64_t dflt);
float env_float(const char* name, float dflt);
double env_double(const char* name, double dflt);
