#include "frontend/settings.h"

#include <cstdlib>

int32_t g_arg_cache_slots = 64;
int32_t g_arg_expert_bits = 8;
int32_t g_arg_dense_bits = 8;

const char* g_snap = nullptr;
int g_nopack = 0;
int g_drop = 0;
int g_prefetch = 0;
int g_mmap = 0;
int g_topk = 0;
float g_topp = 0;
int g_mlock = -1;
int g_spec = 1;
int g_draft = -1;
int g_looka = 0;
int g_pilot = 0;
int g_pilot_real = 0;
int g_pilot_k = 8;
int g_pipe = 0;
int g_pipe_nw = 8;
int g_direct = 0;
int g_idot = 1;
int g_repin = 0;
int g_absorb = -1;
int g_dsa_force = 0;
float g_temp = -1;
float g_nuc = 0.9f;
uint64_t g_rng = 0x9e3779b97f4a7c15ULL;
int g_i4_acc512 = 1;

int g_cuda_devices[16];
int g_cuda_ndev = 0;
int g_cuda_enabled = 0;
int g_cuda_dense = 0;
double g_cuda_expert_gb = 0;
int g_cuda_release_host = 0;

int g_kvsave = 1;
int g_gr_max = 24;

int env_present(const char* name) { return getenv(name) != nullptr; }

int env_int(const char* name, int dflt) {
    const char* v = getenv(name);
    return v ? (int)strtol(v, nullptr, 10) : dflt;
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

// TODO(settings): the full start-up reading arrives with the settings work.
void settings_startup(int, char**) {}
int kv_slot_count() { return 1; }
int parse_cuda_devices(const char*) { return 0; }
