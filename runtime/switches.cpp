// Definitions of the runtime's switches and the environment helpers with the
// engine's one parsing convention.
#include "runtime/switches.h"

#include <cstdlib>

int g_nopack = 0;              // NOPACK, presence
int g_drop = 0;                // DROP, presence
int g_prefetch = 0;            // PREFETCH, 0
int g_mmap = 0;                // TESK_MMAP, 0
int g_topk = 0;                // TOPK, 0
float g_topp = 0;              // TOPP, 0
int g_mlock = -1;              // MLOCK, -1
int g_spec = 1;                // SPEC, 1
int g_draft = -1;              // DRAFT, -1 = auto
int g_looka = 0;               // LOOKA, 0
int g_pilot = 0;               // PILOT, 0
int g_pilot_real = 0;          // PILOT_REAL, 0
int g_pilot_k = 8;             // PILOT_K, 8 (6 with PILOT_REAL)
int g_pipe = 0;                // PIPE, 0
int g_pipe_nw = 8;             // PIPE_WORKERS, 8
int g_direct = 0;              // DIRECT, 0
int g_idot = 1;                // IDOT, 1
int g_repin = 0;               // REPIN, 0
int g_absorb = -1;             // ABSORB, -1
int g_dsa_force = 0;           // DSA_FORCE, 0
int g_i4_acc512 = 1;           // I4_ACC512, 1
int g_cuda_devices[16];
int g_cuda_ndev = 0;
int g_cuda_enabled = 0;
int g_cuda_dense = 0;          // CUDA_DENSE, 0
double g_cuda_expert_gb = 0;   // CUDA_EXPERT_GB, 0
int g_cuda_release_host = 0;   // CUDA_RELEASE_HOST, 1 with several GPUs

// The one parsing convention: text without a number reads 0, silently.
int env_present(const char* name) { return getenv(name) != nullptr; }

int env_int(const char* name, int dflt) {
    const char* v = getenv(name);
    return v ? (int32_t)strtol(v, nullptr, 10) : dflt;
}

int64_t env_int64(const char* name, int64_t dflt) {
    const char* v = getenv(name);
    return v ? (int64_t)strtoll(v, nullptr, 10) : dflt;
}

float env_float(const char* name, float dflt) {
    const char* v = getenv(name);
    return v ? (float)strtod(v, nullptr) : dflt;
}

double env_double(const char* name, double dflt) {
    const char* v = getenv(name);
    return v ? strtod(v, nullptr) : dflt;
}
