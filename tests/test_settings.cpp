// Start-up settings: refusals and their order (as subprocesses of the
// engine), the switches, the positional arguments and the GPU id lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/settings.h"
#include "support/proc.h"

namespace {

// Every variable that start-up reads, so that the caller's environment
// cannot leak into a case.
const char* const TABLE_VARS[] = {
    "TESK_OMP_TUNED", "I4_ACC512", "I4_ACC512_TEST", "SNAP", "NOPACK", "DROP", "PREFETCH", "TESK_MMAP", "TOPK",
    "TOPP", "TESK_POLICY", "MLOCK", "SPEC", "DRAFT", "LOOKA", "PILOT", "PILOT_REAL", "PILOT_K", "PIPE",
    "PIPE_WORKERS", "DIRECT", "IDOT", "REPIN", "ABSORB", "DSA_FORCE", "TEMP", "NUCLEUS", "SEED", "SERVE",
    "KV_SLOTS", "TESK_CUDA", "TESK_GPU", "TESK_GPUS", "CUDA_DENSE", "CUDA_EXPERT_GB", "CUDA_RELEASE_HOST",
    "TESK_METAL", "DSA_TOPK", "PIN", "PIN_GB", "RAM_GB", "CTX", "AUTOPIN", "CAP_RAISE", "STATS", "SCORE",
    "SERVE_BATCH", "PROMPT", "NGEN", "REF", "REF_FORCE", "REPLAY", "TF",
};

const char* const SNAP_DIR = "/nonexistent-orv-settings";

proc_result run_engine(const std::vector<std::string>& env) {
    std::vector<std::string> e(std::begin(TABLE_VARS), std::end(TABLE_VARS));
    e.insert(e.end(), env.begin(), env.end());
    return run_proc({ORV_BIN}, e);
}

const std::string SNAP = std::string("SNAP=") + SNAP_DIR;
const std::string POLICY_BAD = "TESK_POLICY non valida: quality, balanced o experimental-fast\n";
const std::string POLICY_WARN =
    "[policy] --topp/--topk drop low-weight experts (~1.6x fewer reads, small quality cost)\n";
const std::string MMAP_LINE = "[MMAP] expert = viste zero-copy nei file (page cache = cache)\n";
const std::string KV_BAD = "KV_SLOTS must be between 1 and 16\n";
const std::string CUDA_BAD = "CUDA was requested, but this binary is CPU-only; rebuild with: cmake -DORV_GPU=ON\n";
const std::string METAL_BAD =
    "METAL was requested, but this binary has no Metal backend; rebuild with: cmake -DORV_METAL=ON\n";
// Accepted settings reach the model load, which fails on the missing directory.
const std::string LOAD_FAIL = std::string(SNAP_DIR) + "/config.json: No such file or directory\n";

// Sets the environment of one in-process case and puts everything back,
// including the settings themselves, so that later tests see the defaults.
struct env_case {
    std::map<std::string, std::string> saved;
    explicit env_case(const std::vector<std::string>& env) {
        for (const char* v : TABLE_VARS) save(v);
        save("TESK_NO_OMP_TUNE");
        setenv("TESK_NO_OMP_TUNE", "1", 1);
        setenv("SNAP", SNAP_DIR, 1);
        for (const std::string& s : env) {
            size_t eq = s.find('=');
            if (eq == std::string::npos)
                unsetenv(s.c_str());
            else
                setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
        }
    }
    void save(const char* v) {
        const char* old = getenv(v);
        if (old) saved[v] = old;
        unsetenv(v);
    }
    ~env_case() {
        for (const char* v : TABLE_VARS) unsetenv(v);
        setenv("SNAP", SNAP_DIR, 1);
        char name[] = "orv";
        char* argv[] = {name, nullptr};
        settings_startup(1, argv);
        settings_late();
        g_snap = nullptr;
        unsetenv("SNAP");
        unsetenv("TESK_NO_OMP_TUNE");
        for (auto& kv : saved) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
};

void startup(const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    settings_startup((int)a.size(), argv.data());
}

double setting(const std::string& name) {
    static const std::map<std::string, std::function<double()>> get = {
        {"nopack", [] { return g_nopack; }},       {"drop", [] { return g_drop; }},
        {"prefetch", [] { return g_prefetch; }},   {"mmap", [] { return g_mmap; }},
        {"topk", [] { return g_topk; }},           {"topp", [] { return g_topp; }},
        {"mlock", [] { return g_mlock; }},         {"spec", [] { return g_spec; }},
        {"draft", [] { return g_draft; }},         {"looka", [] { return g_looka; }},
        {"pilot", [] { return g_pilot; }},         {"pilot_real", [] { return g_pilot_real; }},
        {"pilot_k", [] { return g_pilot_k; }},     {"pipe", [] { return g_pipe; }},
        {"pipe_nw", [] { return g_pipe_nw; }},     {"direct", [] { return g_direct; }},
        {"idot", [] { return g_idot; }},           {"repin", [] { return g_repin; }},
        {"absorb", [] { return g_absorb; }},       {"dsa_force", [] { return g_dsa_force; }},
        {"temp", [] { return g_temp; }},           {"nuc", [] { return g_nuc; }},
        {"i4_acc512", [] { return g_i4_acc512; }}, {"serve", [] { return g_serve; }},
        {"kv_slots", [] { return g_kv_slots; }},
    };
    return get.at(name)();
}

}  // namespace

TEST(Settings, RefusalsAndMessagesOfTheEngine) {
    struct {
        const char* name;
        std::vector<std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {"SNAP unset", {}, 1, "SNAP=<dir>\n"},
        {"SNAP before the switches", {"TESK_POLICY=x", "TESK_CUDA=1"}, 1, "SNAP=<dir>\n"},
        {"unknown policy", {SNAP, "TESK_POLICY=fast"}, 2, POLICY_BAD},
        {"empty policy", {SNAP, "TESK_POLICY="}, 2, POLICY_BAD},
        {"policy words are exact", {SNAP, "TESK_POLICY=Quality"}, 2, POLICY_BAD},
        {"KV_SLOTS 0", {SNAP, "SERVE=", "KV_SLOTS=0"}, 2, KV_BAD},
        {"KV_SLOTS 17", {SNAP, "SERVE=1", "KV_SLOTS=17"}, 2, KV_BAD},
        {"KV_SLOTS negative", {SNAP, "SERVE=1", "KV_SLOTS=-3"}, 2, KV_BAD},
        {"KV_SLOTS not a number", {SNAP, "SERVE=1", "KV_SLOTS=many"}, 2, KV_BAD},
        {"policy before KV_SLOTS", {SNAP, "TESK_POLICY=x", "SERVE=1", "KV_SLOTS=0"}, 2, POLICY_BAD},
#if !ORV_GPU
        // The GPU-enabled build selects devices instead (tests/gpu).
        {"TESK_CUDA", {SNAP, "TESK_CUDA=1"}, 2, CUDA_BAD},
        {"TESK_GPU", {SNAP, "TESK_GPU=0"}, 2, CUDA_BAD},
        {"empty TESK_GPUS", {SNAP, "TESK_GPUS="}, 2, CUDA_BAD},
        {"CUDA_DENSE", {SNAP, "CUDA_DENSE=1"}, 2, CUDA_BAD},
        {"CUDA_EXPERT_GB", {SNAP, "CUDA_EXPERT_GB=0.5"}, 2, CUDA_BAD},
        {"CUDA before METAL", {SNAP, "TESK_METAL=1", "CUDA_DENSE=2"}, 2, CUDA_BAD},
        {"MMAP line at once", {SNAP, "TESK_MMAP=1", "TESK_CUDA=1"}, 2, MMAP_LINE + CUDA_BAD},
#endif
        {"KV_SLOTS before CUDA", {SNAP, "SERVE=1", "KV_SLOTS=20", "TESK_CUDA=1"}, 2, KV_BAD},
        {"TESK_METAL", {SNAP, "TESK_METAL=1"}, 2, METAL_BAD},
        {"TESK_METAL negative", {SNAP, "TESK_METAL=-1"}, 2, METAL_BAD},
        {"policy warning before refusal", {SNAP, "TOPK=4", "TESK_METAL=1"}, 2, POLICY_WARN + METAL_BAD},
        // Accepted: the process goes on to load the (missing) model.
        {"TESK_CUDA 0", {SNAP, "TESK_CUDA=0"}, 1, LOAD_FAIL},
        {"TESK_CUDA not a number", {SNAP, "TESK_CUDA=yes"}, 1, LOAD_FAIL},
        {"CUDA_DENSE 0 and CUDA_EXPERT_GB 0", {SNAP, "CUDA_DENSE=0", "CUDA_EXPERT_GB=0"}, 1, LOAD_FAIL},
        {"CUDA_EXPERT_GB negative", {SNAP, "CUDA_EXPERT_GB=-1"}, 1, LOAD_FAIL},
        {"TESK_METAL 0", {SNAP, "TESK_METAL=0"}, 1, LOAD_FAIL},
        {"KV_SLOTS without SERVE", {SNAP, "KV_SLOTS=99"}, 1, LOAD_FAIL},
        {"KV_SLOTS 16", {SNAP, "SERVE=1", "KV_SLOTS=16"}, 1, LOAD_FAIL},
        {"SERVE without KV_SLOTS", {SNAP, "SERVE="}, 1, LOAD_FAIL},
        {"TOPK warns", {SNAP, "TOPK=4"}, 1, POLICY_WARN + LOAD_FAIL},
        {"TOPP warns under quality", {SNAP, "TOPP=0.5", "TESK_POLICY=quality"}, 1, POLICY_WARN + LOAD_FAIL},
        {"experimental-fast silences", {SNAP, "TOPK=4", "TESK_POLICY=experimental-fast"}, 1, LOAD_FAIL},
        {"balanced without cuts", {SNAP, "TOPK=0", "TOPP=-1", "TESK_POLICY=balanced"}, 1, LOAD_FAIL},
        {"MMAP line", {SNAP, "TESK_MMAP=2"}, 1, MMAP_LINE + LOAD_FAIL},
        {"MMAP 0", {SNAP, "TESK_MMAP=0"}, 1, LOAD_FAIL},
    };
    for (auto& c : cases) {
        proc_result r = run_engine(c.env);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(Settings, OpenMpReexecutionHappensOnce) {
    proc_result r = run_engine({"TESK_NO_OMP_TUNE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[OMP] hot-thread tuning: re-exec once (TESK_NO_OMP_TUNE=1 to skip)\nSNAP=<dir>\n");
    r = run_engine({"TESK_NO_OMP_TUNE", "TESK_OMP_TUNED="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "SNAP=<dir>\n");
}

TEST(Settings, SelfTestRunsBeforeSnapIsLookedAt) {
    proc_result r = run_engine({"I4_ACC512_TEST="});
#if ORV_ISA512
    if (r.err.find("not built yet") != std::string::npos) GTEST_SKIP() << "four-bit self-test not built yet";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "AVX512 i4 selftest: ok\n");
    EXPECT_EQ(r.err.find("SNAP="), std::string::npos);
#else
    EXPECT_EQ(r.status, 1);  // the 256-bit build has no such test
    EXPECT_EQ(r.err, "SNAP=<dir>\n");
#endif
}

TEST(Settings, PositionalArguments) {
    struct {
        const char* name;
        std::vector<std::string> args;
        int32_t slots, expert, dense;
    } cases[] = {
        {"none", {"orv"}, 64, 8, 8},
        {"one", {"orv", "32"}, 32, 8, 8},
        {"two: dense follows experts", {"orv", "32", "4"}, 32, 4, 4},
        {"three", {"orv", "32", "4", "8"}, 32, 4, 8},
        {"beyond the third ignored", {"orv", "32", "4", "8", "2"}, 32, 4, 8},
        {"not a number reads 0", {"orv", "x", "4b", " 2"}, 0, 4, 2},
        {"truncated to 32 bits", {"orv", "4294967297"}, 1, 8, 8},
        {"widths at the edges", {"orv", "4096", "2", "16"}, 4096, 2, 16},
    };
    for (auto& c : cases) {
        env_case env({});
        startup(c.args);
        EXPECT_EQ(g_arg_cache_slots, c.slots) << c.name;
        EXPECT_EQ(g_arg_expert_bits, c.expert) << c.name;
        EXPECT_EQ(g_arg_dense_bits, c.dense) << c.name;
    }
}

// Read the same way, then refused before the model loads (status 2).
TEST(Settings, PositionalArgumentsRefused) {
    struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"orv", "-5"}, "cache slots per layer=-5 \\(argument 1\\) must be 0 to 4096"},
        {{"orv", "4097"}, "cache slots per layer=4097 "},
        {{"orv", "32", "12"}, "expert bit width 12 \\(argument 2\\) is not supported"},
        {{"orv", "32", "8", "1"}, "dense bit width 1 \\(argument 3\\) is not supported"},
        {{"orv", "32", "x"}, "expert bit width 0 "},
    };
    for (auto& c : cases) {
        env_case env({});
        EXPECT_EXIT(startup(c.args), testing::ExitedWithCode(2), c.err) << c.args[1];
    }
}

TEST(Settings, Switches) {
    using want = std::vector<std::pair<const char*, double>>;
    struct {
        const char* name;
        std::vector<std::string> env;
        want expect;
    } cases[] = {
        {"defaults",
         {},
         {{"nopack", 0}, {"drop", 0}, {"prefetch", 0}, {"mmap", 0}, {"topk", 0}, {"topp", 0}, {"mlock", -1},
          {"spec", 1}, {"draft", -1}, {"looka", 0}, {"pilot", 0}, {"pilot_real", 0}, {"pilot_k", 8}, {"pipe", 0},
          {"pipe_nw", 8}, {"direct", 0}, {"idot", 1}, {"repin", 0}, {"absorb", -1}, {"dsa_force", 0}, {"temp", -1},
          {"nuc", 0.9f}, {"i4_acc512", 1}, {"serve", 0}, {"kv_slots", 1}}},
        {"presence counts an empty value", {"NOPACK=", "DROP=0"}, {{"nopack", 1}, {"drop", 1}}},
        {"draft capped at 63", {"DRAFT=100"}, {{"draft", 63}}},
        {"draft 63 kept", {"DRAFT=63"}, {{"draft", 63}}},
        {"draft negative kept", {"DRAFT=-7"}, {{"draft", -7}}},
        {"PILOT_REAL alone", {"PILOT_REAL=1"}, {{"pilot", 1}, {"pilot_real", 1}, {"pilot_k", 6}}},
        {"PILOT_REAL overrides PILOT=0", {"PILOT=0", "PILOT_REAL=2"}, {{"pilot", 1}, {"pilot_k", 6}}},
        {"PILOT_K raised to 1", {"PILOT_REAL=1", "PILOT_K=0"}, {{"pilot_k", 1}}},
        {"PILOT_K alone", {"PILOT_K=3", "PILOT=5"}, {{"pilot_k", 3}, {"pilot", 5}, {"pilot_real", 0}}},
        {"PIPE_WORKERS raised to 1", {"PIPE_WORKERS=0"}, {{"pipe_nw", 1}}},
        {"PIPE_WORKERS negative", {"PIPE_WORKERS=-4"}, {{"pipe_nw", 1}}},
        {"PIPE_WORKERS above the pool cap kept", {"PIPE_WORKERS=40", "PIPE=1"}, {{"pipe_nw", 40}, {"pipe", 1}}},
        {"int conversion",
         {"TOPK= 7x", "MLOCK=abc", "SPEC=4294967297", "PREFETCH=-3", "LOOKA=+2"},
         {{"topk", 7}, {"mlock", 0}, {"spec", 1}, {"prefetch", -3}, {"looka", 2}}},
        {"float conversion",
         {"TOPP=0.25", "TEMP=0", "NUCLEUS=1.5", "ABSORB=1", "IDOT=0"},
         {{"topp", 0.25}, {"temp", 0}, {"nuc", 1.5}, {"absorb", 1}, {"idot", 0}}},
        {"float without a number", {"TEMP=warm"}, {{"temp", 0}}},
        {"the rest", {"DIRECT=1", "REPIN=16", "DSA_FORCE=1", "TESK_MMAP=3"},
         {{"direct", 1}, {"repin", 16}, {"dsa_force", 1}, {"mmap", 3}}},
        {"serving slots", {"SERVE=", "KV_SLOTS=4"}, {{"serve", 1}, {"kv_slots", 4}}},
        {"slots without SERVE", {"KV_SLOTS=4"}, {{"serve", 0}, {"kv_slots", 1}}},
#if ORV_ISA512
        {"I4_ACC512 off", {"I4_ACC512=0"}, {{"i4_acc512", 0}}},
        {"I4_ACC512 nonzero", {"I4_ACC512=5"}, {{"i4_acc512", 1}}},
        {"I4_ACC512 not a number", {"I4_ACC512=on"}, {{"i4_acc512", 0}}},
#else
        {"I4_ACC512 not read", {"I4_ACC512=0"}, {{"i4_acc512", 1}}},
#endif
    };
    for (auto& c : cases) {
        env_case env(c.env);
        startup({"orv"});
        for (auto& w : c.expect) EXPECT_EQ(setting(w.first), w.second) << c.name << ": " << w.first;
    }
}

TEST(Settings, SeedRule) {
    const uint64_t K = 0x9e3779b97f4a7c15ULL;
    struct {
        const char* name;
        const char* seed;
        uint64_t rng;
    } cases[] = {
        {"zero", "SEED=0", 1},
        {"one", "SEED=1", K + 1},
        {"negative", "SEED=-1", (uint64_t)0 - K + 1},
        {"beyond 32 bits", "SEED=12345678901234", 12345678901234ULL * K + 1},
        {"empty reads 0", "SEED=", 1},
    };
    for (auto& c : cases) {
        env_case env({c.seed});
        startup({"orv"});
        EXPECT_EQ(g_rng, c.rng) << c.name;
    }
    env_case env({});
    startup({"orv"});
    // Unset: nanoseconds shifted past the low 20 bits, which keep the pid.
    uint64_t x = g_rng ^ K ^ (uint64_t)(int64_t)getpid();
    EXPECT_EQ(x & 0xFFFFF, 0u);
    EXPECT_LT(x >> 20, 1000000000u);
}

TEST(Settings, LateVariables) {
    {
        env_case env({});
        settings_late();
        EXPECT_EQ(g_dsa_topk_set, 0);
        EXPECT_EQ(g_pin_path, nullptr);
        EXPECT_EQ(g_pin_gb, 10.0);
        EXPECT_EQ(g_autopin, 1);
        EXPECT_EQ(g_cap_raise, 1);
        EXPECT_EQ(g_stats_path, nullptr);
        EXPECT_EQ(g_score_path, nullptr);
        EXPECT_EQ(g_serve_batch, 0);
        EXPECT_EQ(g_prompt, nullptr);
        EXPECT_EQ(g_ngen_set, 0);
        EXPECT_STREQ(g_ref_path, "ref_orv.json");
        EXPECT_EQ(g_ref_force + g_replay + g_tf, 0);
    }
    env_case env({"DSA_TOPK=0", "PIN=/p", "PIN_GB=2.5", "AUTOPIN=0", "CAP_RAISE=0", "STATS=/s", "SCORE=/q",
                  "SERVE_BATCH=1", "PROMPT=", "NGEN=5", "REF=/r", "REF_FORCE=", "REPLAY=0", "TF="});
    settings_late();
    EXPECT_EQ(g_dsa_topk_set, 1);
    EXPECT_EQ(g_dsa_topk, 0);
    EXPECT_STREQ(g_pin_path, "/p");
    EXPECT_EQ(g_pin_gb, 2.5);
    EXPECT_EQ(g_autopin, 0);
    EXPECT_EQ(g_cap_raise, 0);
    EXPECT_STREQ(g_stats_path, "/s");
    EXPECT_STREQ(g_score_path, "/q");
    EXPECT_EQ(g_serve_batch, 1);
    EXPECT_STREQ(g_prompt, "");
    EXPECT_EQ(g_ngen_set, 1);
    EXPECT_EQ(g_ngen, 5);
    EXPECT_STREQ(g_ref_path, "/r");
    EXPECT_EQ(g_ref_force + g_replay + g_tf, 3);
}

TEST(Settings, KvSlotCount) {
    struct {
        const char* name;
        std::vector<std::string> env;
        int want;
    } cases[] = {
        {"not serving", {"KV_SLOTS=4"}, 1},
        {"serving without KV_SLOTS", {"SERVE="}, 1},
        {"serving", {"SERVE=", "KV_SLOTS=4"}, 4},
        {"not validated", {"SERVE=", "KV_SLOTS=40"}, 40},
        {"not a number", {"SERVE=", "KV_SLOTS=x"}, 0},
    };
    for (auto& c : cases) {
        env_case env(c.env);
        EXPECT_EQ(kv_slot_count(), c.want) << c.name;
    }
}

TEST(Settings, GpuIdLists) {
    std::string sixteen = "0";
    for (int i = 1; i < 16; i++) sixteen += "," + std::to_string(i);
    std::string seventeen = sixteen + ",16";
    struct {
        const char* name;
        std::string list;
        std::vector<int> ids;  // empty: invalid
    } cases[] = {
        {"three", "0,1,2", {0, 1, 2}},
        {"blanks and tabs", " 3 ,\t4 , 5\t", {3, 4, 5}},
        {"sign", "+7", {7}},
        {"minus zero is zero", "-0", {0}},
        {"largest id", "2147483647", {2147483647}},
        {"sixteen", sixteen, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"seventeen", seventeen, {}},
        {"repeated", "1,2,1", {}},
        {"trailing comma", "1,", {}},
        {"trailing comma and blank", "1, ", {}},
        {"empty", "", {}},
        {"empty element", "1,,2", {}},
        {"leading comma", ",1", {}},
        {"not a number", "a", {}},
        {"negative", "-1", {}},
        {"above 2147483647", "2147483648", {}},
        {"far above", "99999999999999999999", {}},
        {"other separator", "1;2", {}},
        {"blank separator", "1 2", {}},
        {"junk after id", "1x", {}},
    };
    for (auto& c : cases) {
        int n = parse_cuda_devices(c.list.c_str());
        EXPECT_EQ(n, (int)c.ids.size()) << c.name;
        if (n == (int)c.ids.size() && n > 0) {
            EXPECT_EQ(std::vector<int>(g_cuda_devices, g_cuda_devices + n), c.ids) << c.name;
        }
    }
}
