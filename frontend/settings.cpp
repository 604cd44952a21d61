// Start-up reading of the command line and the environment. Each setting is
// written once here, in a fixed order, before any other thread exists.
#include "frontend/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/sample.h"
#include "runtime/common.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#if ORV_GPU
#include "runtime/gpu_offload.h"
#endif

// Nothing validates the values; the banner prints them.
int32_t g_arg_cache_slots = 64;  // argument 1
int32_t g_arg_expert_bits = 8;   // argument 2
int32_t g_arg_dense_bits = 8;    // argument 3 (argument 2 when exactly two are given)

const char* g_snap = nullptr;  // SNAP, required
float g_temp = -1;             // TEMP, -1 = unset
float g_nuc = 0.9f;            // NUCLEUS, 0.9
uint64_t g_rng = 0x9e3779b97f4a7c15ULL;  // seeded from SEED
int g_serve = 0;               // SERVE, presence
int g_kv_slots = 1;            // KV_SLOTS, 1 (only with SERVE)

int g_dsa_topk_set = 0;        // DSA_TOPK, unset
int g_dsa_topk = 0;
const char* g_pin_path = nullptr;    // PIN, unset
double g_pin_gb = 10;                // PIN_GB, 10
int g_autopin = 1;                   // AUTOPIN, 1
int g_cap_raise = 1;                 // CAP_RAISE, 1
const char* g_stats_path = nullptr;  // STATS, unset
const char* g_score_path = nullptr;  // SCORE, unset
int g_serve_batch = 0;               // SERVE_BATCH, 0
const char* g_prompt = nullptr;      // PROMPT, unset
int g_ngen_set = 0;                  // NGEN, unset (the mode decides)
int g_ngen = 0;
const char* g_ref_path = "ref_orv.json";  // REF, "ref_orv.json"
int g_ref_force = 0;                 // REF_FORCE, presence
int g_replay = 0;                    // REPLAY, presence
int g_tf = 0;                        // TF, presence

int g_kvsave = 1;   // KVSAVE, 1
int g_gr_max = 24;  // GRAMMAR_DRAFT, 24

static int env_nonzero(const char* name) { return env_present(name) && env_int(name, 0) != 0; }

// OpenMP settings must be in place before its runtime starts, so the process
// restarts itself once with them exported. The forward pass runs on the
// engine's own thread team, which spins between steps; OpenMP serves only
// load-time work and must neither spin beside the team nor pin threads
// (a pinned thread cannot leave a core another process keeps busy).
static void omp_reexec(char** argv) {
    if (env_present("TESK_OMP_TUNED") || env_present("TESK_NO_OMP_TUNE")) return;
    setenv("OMP_WAIT_POLICY", "passive", 0);
    setenv("OMP_PROC_BIND", "false", 0);
    setenv("OMP_DYNAMIC", "FALSE", 0);
    setenv("TESK_OMP_TUNED", "1", 1);
    fprintf(stderr, "[OMP] hot-thread tuning: re-exec once (TESK_NO_OMP_TUNE=1 to skip)\n");
    fflush(stderr);
    fflush(stdout);
    execv("/proc/self/exe", argv);
    perror("[OMP] execv self-reexec failed, running untuned");
}

static void policy_check() {
    const char* pol = getenv("TESK_POLICY");
    if (pol && strcmp(pol, "quality") != 0 && strcmp(pol, "balanced") != 0 &&
        strcmp(pol, "experimental-fast") != 0)
        die_status(2, "TESK_POLICY non valida: quality, balanced o experimental-fast\n");
    int fast = pol && strcmp(pol, "experimental-fast") == 0;
    if (!fast && (g_topk > 0 || g_topp > 0))
        fprintf(stderr, "[policy] --topp/--topk drop low-weight experts (~1.6x fewer reads, small quality cost)\n");
}

// NOPACK to SEED, in table order.
static void read_switches() {
    g_nopack = env_present("NOPACK");
    g_drop = env_present("DROP");
    g_prefetch = env_int("PREFETCH", 0);
    g_mmap = env_int("TESK_MMAP", 0);
    if (g_mmap) fprintf(stderr, "[MMAP] expert = viste zero-copy nei file (page cache = cache)\n");
    g_topk = env_int("TOPK", 0);
    g_topp = env_float("TOPP", 0);
    policy_check();
    g_mlock = env_int("MLOCK", -1);
    g_spec = env_int("SPEC", 1);
    g_draft = env_int("DRAFT", -1);
    g_looka = env_int("LOOKA", 0);
    g_pilot = env_int("PILOT", 0);
    g_pilot_real = env_int("PILOT_REAL", 0);
    if (g_pilot_real) g_pilot = 1;
    g_pilot_k = env_int("PILOT_K", g_pilot_real ? 6 : 8);
    if (g_pilot_k < 1) g_pilot_k = 1;
    g_pipe = env_int("PIPE", 0);
    g_pipe_nw = env_int("PIPE_WORKERS", 8);
    if (g_pipe_nw < 1) g_pipe_nw = 1;
    g_direct = env_int("DIRECT", 0);
    g_idot = env_int("IDOT", 1);
    g_repin = env_int("REPIN", 0);
    g_absorb = env_int("ABSORB", -1);
    g_dsa_force = env_int("DSA_FORCE", 0);
    g_temp = env_float("TEMP", -1);
    g_nuc = env_float("NUCLEUS", 0.9f);
    rng_seed(env_present("SEED"), env_int64("SEED", 0));
    // The verification batch holds the picked token and at most 63 drafts.
    if (g_draft > 63) g_draft = 63;
}

static void read_positional(int argc, char** argv) {
    g_arg_cache_slots = argc > 1 ? (int32_t)strtol(argv[1], nullptr, 10) : 64;
    g_arg_expert_bits = argc > 2 ? (int32_t)strtol(argv[2], nullptr, 10) : 8;
    g_arg_dense_bits = argc > 3 ? (int32_t)strtol(argv[3], nullptr, 10) : argc == 3 ? g_arg_expert_bits : 8;
}

// Values the model could only refuse later: a width at the first expert
// miss, mid-generation; a slot count when its arrays fail to allocate. No
// layer has more than MAX_EXPERTS experts, so no cache needs more slots.
static void check_width(int32_t bits, const char* what, int arg) {
    if (!qt_bits_ok(bits))
        die_status(2, "settings_startup: %s bit width %d (argument %d) is not supported (2 to 8, or 16 and above for floats)\n",
                   what, bits, arg);
}

static void check_positional() {
    if (g_arg_cache_slots < 0 || g_arg_cache_slots > MAX_EXPERTS)
        die_status(2, "settings_startup: cache slots per layer=%d (argument 1) must be 0 to %d (no layer has more experts)\n",
                   g_arg_cache_slots, (int)MAX_EXPERTS);
    check_width(g_arg_expert_bits, "expert", 2);
    check_width(g_arg_dense_bits, "dense", 3);
}

#if ORV_GPU
// Device selection and backend start, then the switches that need a backend.
static void gpu_selection() {
    if (env_nonzero("TESK_CUDA")) {
        int one = env_present("TESK_GPU"), many = env_present("TESK_GPUS");
        if (one && many) die_status(2, "use TESK_GPU or TESK_GPUS, not both\n");
        g_cuda_devices[0] = 0;
        g_cuda_ndev = 1;
        if (one || many) {
            const char* list = getenv(one ? "TESK_GPU" : "TESK_GPUS");
            g_cuda_ndev = *list ? parse_cuda_devices(list) : 0;
            if (g_cuda_ndev == 0) die_status(2, "invalid TESK_GPUS: use a list such as 0,1,2\n");
        }
        g_cuda_enabled = tesk_cuda_init(g_cuda_devices, g_cuda_ndev) != 0;
        if (!g_cuda_enabled) die_status(2, "[CUDA] requested backend is unavailable\n");
    }
    g_cuda_dense = env_int("CUDA_DENSE", 0);
    g_cuda_expert_gb = env_double("CUDA_EXPERT_GB", 0);
    g_cuda_release_host = env_int("CUDA_RELEASE_HOST", g_cuda_ndev > 1 ? 1 : 0);
    if (!g_cuda_enabled) {
        if (env_present("TESK_GPU") || env_present("TESK_GPUS")) die_status(2, "TESK_GPU(S) requires TESK_CUDA=1\n");
        if (g_cuda_dense) die_status(2, "CUDA_DENSE requires TESK_CUDA=1\n");
        if (g_cuda_expert_gb > 0) die_status(2, "CUDA_EXPERT_GB requires TESK_CUDA=1\n");
        return;
    }
    fprintf(stderr, "[CUDA] mode: routed experts%s%s\n",
            g_cuda_dense ? " + resident dense tensors" : " only (resident dense on CPU)",
            g_cuda_release_host ? "; VRAM experts without host backing" : "");
}
#else
// This binary has no GPU backend: a GPU request must not silently run on the CPU.
static void cpu_only_refusals() {
    if (env_nonzero("TESK_CUDA") || env_present("TESK_GPU") || env_present("TESK_GPUS") ||
        env_nonzero("CUDA_DENSE") || (env_present("CUDA_EXPERT_GB") && env_double("CUDA_EXPERT_GB", 0) > 0))
        die_status(2, "CUDA was requested, but this binary is CPU-only; rebuild with: cmake -DORV_GPU=ON\n");
}
#endif

static void metal_refusal() {
    if (env_nonzero("TESK_METAL"))
        die_status(2, "METAL was requested, but this binary has no Metal backend; rebuild with: cmake -DORV_METAL=ON\n");
}

void settings_startup(int argc, char** argv) {
    omp_reexec(argv);
#if ORV_ISA512
    g_i4_acc512 = env_int("I4_ACC512", 1) != 0;
    if (env_present("I4_ACC512_TEST")) exit(i4_acc512_selftest());
#endif
    g_snap = getenv("SNAP");
    if (!g_snap) die("SNAP=<dir>\n");
    read_switches();
    read_positional(argc, argv);
    check_positional();
    g_serve = env_present("SERVE");
    g_kv_slots = kv_slot_count();
    if (g_serve && (g_kv_slots < 1 || g_kv_slots > 16)) die_status(2, "KV_SLOTS must be between 1 and 16\n");
#if ORV_GPU
    gpu_selection();
#else
    cpu_only_refusals();
#endif
    metal_refusal();
}

void settings_late() {
    g_dsa_topk_set = env_present("DSA_TOPK");
    g_dsa_topk = env_int("DSA_TOPK", 0);
    g_pin_path = getenv("PIN");
    g_pin_gb = env_double("PIN_GB", 10);
    g_autopin = env_int("AUTOPIN", 1);
    g_cap_raise = env_int("CAP_RAISE", 1);
    g_stats_path = getenv("STATS");
    g_score_path = getenv("SCORE");
    g_serve_batch = env_int("SERVE_BATCH", 0);
    g_prompt = getenv("PROMPT");
    g_ngen_set = env_present("NGEN");
    g_ngen = env_int("NGEN", 0);
    const char* ref = getenv("REF");
    g_ref_path = ref ? ref : "ref_orv.json";
    g_ref_force = env_present("REF_FORCE");
    g_replay = env_present("REPLAY");
    g_tf = env_present("TF");
}

int kv_slot_count() {
    if (!env_present("SERVE") || !env_present("KV_SLOTS")) return 1;
    return env_int("KV_SLOTS", 1);
}

static void skip_blanks(const char** p) {
    while (**p == ' ' || **p == '\t') (*p)++;
}

int parse_cuda_devices(const char* list) {
    if (!list || !*list) return 0;
    int ids[16];
    int n = 0;
    const char* p = list;
    for (;;) {
        char* end = nullptr;
        errno = 0;
        long v = strtol(p, &end, 10);
        if (end == p || errno == ERANGE || v < 0 || v > 2147483647L || n == 16) return 0;
        for (int i = 0; i < n; i++)
            if (ids[i] == (int)v) return 0;
        ids[n++] = (int)v;
        p = end;
        skip_blanks(&p);
        if (!*p) break;
        if (*p != ',') return 0;
        p++;
        skip_blanks(&p);
        if (!*p) return 0;
    }
    memcpy(g_cuda_devices, ids, (size_t)n * sizeof(int));
    return n;
}
