// Pilot thread and pipe pool: the pilot's prediction on a scripted router,
// its ring, its start, the handshake that keeps it out of the main thread's
// layer, its drops and failed loads, and whole forwards whose logits are
// bitwise those of a run without background loaders for every pilot mode and
// pool size. The pilot thread and the pool live until the process exits and
// read their switches while they run, so each scenario that starts them
// runs in a child process of this test binary (the PilotChild cases, skipped
// unless a parent test started them).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/pilot.h"
#include "runtime/pin.h"
#include "runtime/switches.h"
#include "support/gen_fixture.h"
#include "support/model_fixture.h"
#include "support/proc.h"

namespace {

const char* const CHILD_VAR = "ORV_PILOT_CHILD";

bool child_is(const char* name) {
    const char* c = getenv(CHILD_VAR);
    return c && strcmp(c, name) == 0;
}

// Runs PilotChild.<name> in a fresh process of this binary with env added.
proc_result run_child(const char* name, std::vector<std::string> env) {
    const std::vector<std::string> clean = {"PIPE", "PIPE_WORKERS", "PILOT", "PILOT_REAL", "PILOT_K", "PIN_FILL",
                                            "ORV_PILOT_CKPT"};
    env.insert(env.begin(), clean.begin(), clean.end());
    env.push_back(std::string(CHILD_VAR) + "=" + name);
    return run_proc({"/proc/self/exe", std::string("--gtest_filter=PilotChild.") + name}, env);
}

void expect_child_passed(const proc_result& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
}

// Waits until the pilot has taken every queued job (at most 20 s).
bool drained() {
    for (int i = 0; i < 20000 && pilot_pending() != 0; i++) usleep(1000);
    return pilot_pending() == 0;
}

// Router of layer L scripted so that expert e's logit is 0.5 x the
// normalised row's value e, with a norm of weights 1: rows rank the experts
// exactly by their values (no sigmoid saturates to a tie).
void script_router(model* m, int L) {
    layer_weights& lw = m->layers[L];
    const int E = m->n_routed_experts, hs = m->hidden_size;
    for (int e = 0; e < E; e++) {
        for (int j = 0; j < hs; j++) lw.router[(size_t)e * hs + j] = j == e ? 0.5f : 0.0f;
        lw.e_score_correction_bias[e] = 0.0f;
    }
    for (int j = 0; j < hs; j++) lw.post_attention_layernorm[j] = 1.0f;
}

std::vector<float> row_of(const model* m, const std::vector<float>& values) {
    std::vector<float> x((size_t)m->hidden_size, 0.0f);
    for (size_t e = 0; e < values.size(); e++) x[e] = values[e];
    return x;
}

void set_cached(model* m, int L, const std::vector<int>& ids) {
    for (size_t i = 0; i < ids.size(); i++) m->cache_slots[L][i].expert = ids[i];
    m->cache_n[L] = (int32_t)ids.size();
}

void set_pinned(model* m, int L, const std::vector<int>& ids) {
    m->pin_slots[L] = (expert_slot*)calloc(ids.size() + 1, sizeof(expert_slot));
    for (size_t i = 0; i < ids.size(); i++) m->pin_slots[L][i].expert = ids[i];
    m->pin_n[L] = (int32_t)ids.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// The prediction, on the calling thread.

TEST(PilotPredict, ScriptedRouter) {
    struct pcase {
        const char* name;
        std::vector<float> x;     // the row's values for experts 0..7
        std::vector<float> bias;  // correction bias, empty = 0
        int k;
        std::vector<int> pinned, cached;
        std::vector<int> want;
    };
    const std::vector<float> spread = {0.1f, 0.9f, 0.5f, 0.7f, 0.2f, 0.3f, 0.4f, 0.6f};
    const pcase cases[] = {
        {"best first", spread, {}, 3, {}, {}, {1, 3, 7}},
        {"equal scores: the lower id first", {0.5f, 0.9f, 0.5f, 0.5f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, 3, {}, {}, {1, 0, 2}},
        {"the correction bias takes part", spread, {0, 0, 0, 0, 5, 0, 0, 0}, 2, {}, {}, {4, 1}},
        {"six best, two of them cached: four", spread, {}, 6, {}, {1, 3}, {7, 2, 6, 5}},
        {"pinned ones are left out too", spread, {}, 3, {7}, {1}, {3}},
        {"all held", spread, {}, 2, {1}, {3}, {}},
    };
    model* m = loaded_model("tiny --set num_experts_per_tok=6", 4);
    ASSERT_NE(m, nullptr);
    const int L = 2;
    script_router(m, L);
    for (const pcase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int e = 0; e < 8; e++) m->layers[L].e_score_correction_bias[e] = c.bias.empty() ? 0.0f : c.bias[e];
        set_cached(m, L, c.cached);
        m->pin_n[L] = 0;
        if (!c.pinned.empty()) set_pinned(m, L, c.pinned);
        std::vector<int32_t> ids(8, -7);
        const std::vector<float> x = row_of(m, c.x);
        const int32_t n = pilot_predict(m, L, x.data(), c.k, ids.data());
        EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + n), c.want);
    }
}

// ---------------------------------------------------------------------------
// Child scenarios.

// With the pilot thread never started: 4096 jobs fit, the next is refused
// and leaves the ring as it was.
TEST(PilotChild, Ring) {
    if (!child_is("Ring")) GTEST_SKIP() << "child scenario";
    ASSERT_FALSE(pilot_started());
    for (int i = 0; i < PILOT_RING; i++) ASSERT_TRUE(pilot_enqueue(1, i % 8)) << i;
    EXPECT_EQ(pilot_pending(), (uint32_t)PILOT_RING);
    EXPECT_FALSE(pilot_enqueue(1, 0));
    EXPECT_EQ(pilot_pending(), (uint32_t)PILOT_RING);
}

// The first push starts the thread even when every predicted expert is held
// and nothing is queued.
TEST(PilotChild, FirstPushStarts) {
    if (!child_is("FirstPushStarts")) GTEST_SKIP() << "child scenario";
    model* m = loaded_model("tiny --prequant 8", 2);
    ASSERT_NE(m, nullptr);
    g_pilot = 1;
    for (int L : {1, 2}) set_pinned(m, L, {0, 1, 2, 3, 4, 5, 6, 7});
    const std::vector<float> x = row_of(m, {0.3f, -0.2f, 0.5f});
    ASSERT_FALSE(pilot_started());
    pilot_push(m, 0, x.data(), 1);
    EXPECT_TRUE(pilot_started());
    EXPECT_EQ(pilot_pending(), 0u);
}

// PILOT_REAL: a job for a layer the main thread has entered is dropped; after
// the reset the pilot loads into the layer's cache; a held expert is skipped
// uncounted; a cache of no slots drops the job; a failed read drops it with
// one line and leaves the cache as it was.
TEST(PilotChild, RealHandshakeAndDrops) {
    if (!child_is("RealHandshakeAndDrops")) GTEST_SKIP() << "child scenario";
    // Expert 3 of layer 2 lacks its up projection.
    model* m = loaded_model("tiny --prequant 8 --break missing=model.layers.2.mlp.experts.3.up_proj.weight", 2);
    ASSERT_NE(m, nullptr);
    g_pilot = g_pilot_real = 1;
    const std::vector<float> x = row_of(m, {0.3f});
    pilot_push(m, 0, x.data(), 1);  // starts the thread
    ASSERT_TRUE(drained());
    pilot_reset_layer();
    for (int l = 0; l <= m->num_hidden_layers; l++) m->cache_n[l] = 0;
    const int64_t loads0 = g_pilot_loads, drops0 = g_pilot_drops;

    pilot_announce(2);  // the main thread is in layer 2
    ASSERT_TRUE(pilot_enqueue(1, 5));
    ASSERT_TRUE(pilot_enqueue(2, 5));
    ASSERT_TRUE(drained());
    EXPECT_EQ(g_pilot_drops - drops0, 2);
    EXPECT_EQ(g_pilot_loads - loads0, 0);
    EXPECT_EQ(m->cache_n[2], 0);

    pilot_reset_layer();
    const uint64_t clock = m->lru_clock;
    ASSERT_TRUE(pilot_enqueue(2, 5));
    ASSERT_TRUE(pilot_enqueue(2, 6));
    ASSERT_TRUE(pilot_enqueue(2, 5));  // held by then: skipped, not counted
    ASSERT_TRUE(drained());
    EXPECT_EQ(g_pilot_loads - loads0, 2);
    EXPECT_EQ(g_pilot_drops - drops0, 2);
    ASSERT_EQ(m->cache_n[2], 2);
    EXPECT_TRUE(slot_holds(m, m->cache_slots[2][0], 2, 5));
    EXPECT_TRUE(slot_holds(m, m->cache_slots[2][1], 2, 6));
    EXPECT_EQ(m->cache_slots[2][0].stamp, clock + 1);
    EXPECT_EQ(m->cache_slots[2][1].stamp, clock + 2);

    // A full cache of two: the load replaces the least recently stamped slot.
    m->cache_slots[2][0].stamp = 90;
    m->cache_slots[2][1].stamp = 80;
    ASSERT_TRUE(pilot_enqueue(2, 7));
    ASSERT_TRUE(drained());
    EXPECT_EQ(m->cache_n[2], 2);
    EXPECT_TRUE(slot_holds(m, m->cache_slots[2][1], 2, 7));
    EXPECT_EQ(m->cache_slots[2][0].expert, 5);

    // The failed read: dropped, reported, and its slot matches no lookup.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(pilot_enqueue(2, 3));
    ASSERT_TRUE(drained());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[PILOT] load speculativo abbandonato: layer 2 expert 3 (I/O error/short read) — nessun "
                       "impatto sull'output\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_pilot_drops - drops0, 3);
    EXPECT_EQ(m->cache_n[2], 2);
    for (int i = 0; i < 2; i++) EXPECT_NE(m->cache_slots[2][i].expert, 3);

    // No cache slots at all: nowhere to load into.
    m->cache_cap = 0;
    ASSERT_TRUE(pilot_enqueue(1, 4));
    ASSERT_TRUE(drained());
    EXPECT_EQ(g_pilot_drops - drops0, 4);
    EXPECT_EQ(m->cache_n[1], 0);
}

// Re-pinning rewrites pinned slots while the pilot still drains jobs that
// look up the same layer's pinned ids: the ids change hands atomically and
// every pinned slot ends up holding the expert it names.
TEST(PilotChild, RepinWhilePilotDrains) {
    if (!child_is("RepinWhilePilotDrains")) GTEST_SKIP() << "child scenario";
    model* m = loaded_model("tiny --prequant 8", 2);
    ASSERT_NE(m, nullptr);
    testing::internal::CaptureStderr();
    pin_load(m, text_file("1 0 9\n1 1 8\n").c_str(), 100);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(m->pin_n[1], 2);
    g_pilot = g_pilot_real = 1;
    g_repin = 1;
    const std::vector<float> x = row_of(m, {0.3f});
    pilot_push(m, 0, x.data(), 1);
    pilot_reset_layer();
    for (int i = 0; i < 3000; i++) pilot_enqueue(1, (i * 5) % 8);
    testing::internal::CaptureStderr();
    for (int pass = 0; pass < 12; pass++) {
        m->heat[1][2 + pass % 6] = 100000u * (uint32_t)(pass + 1);
        m->n_tok += 1;
        repin_pass(m);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[REPIN] RAM layer 1: "), std::string::npos) << err;
    ASSERT_TRUE(drained());
    for (int i = 0; i < 2; i++) EXPECT_TRUE(slot_holds(m, m->pin_slots[1][i], 1, m->pin_slots[1][i].expert));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes of address space this process uses now.
int64_t address_space() {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmSize: %ld kB", &kb) == 1) break;
    if (f) fclose(f);
    return (int64_t)kb * 1024;
}
#endif

// No pool thread can start (no room for a thread stack): the misses load on
// the calling thread after one line, with the same logits.
TEST(PilotChild, PoolWithoutThreads) {
    if (!child_is("PoolWithoutThreads")) GTEST_SKIP() << "child scenario";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need address space of their own";
#else
    model* ref = loaded_model("tiny --prequant 4", 2);
    model* m = loaded_model("tiny --prequant 4", 2);
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(m, nullptr);
    const int V = m->vocab_size;
    int32_t toks[4] = {3, 40, 77, 200};
    float* want = step_all(ref, toks, 4, 0);
    g_pipe = 1;
    g_pipe_nw = 4;
    struct rlimit old;
    getrlimit(RLIMIT_AS, &old);
    struct rlimit tight = old;
    tight.rlim_cur = (rlim_t)(address_space() + (6 << 20));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    testing::internal::CaptureStderr();
    float* got = step_all(m, toks, 4, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(pipe_workers(), 0);
    EXPECT_NE(err.find("[PIPE] no loader thread could be started ("), std::string::npos) << err;
    EXPECT_NE(err.find("); cache misses load on the calling thread\n"), std::string::npos) << err;
    EXPECT_GT(m->n_miss, 0u);
    EXPECT_EQ(memcmp(got, want, sizeof(float) * 4 * V), 0);
    free(want);
    free(got);
#endif
}

namespace {

struct pass_result {
    std::vector<float> logits;
    std::vector<std::vector<int>> cached;  // ids per layer
};

// A 12-token prefill (no pilot: more than 8 rows), a 3-row verification and
// six single-token steps; for the many-expert checkpoint a 100-token
// prefill, whose misses need several batches of 64.
pass_result forwards(model* m, bool many) {
    pass_result r;
    const int V = m->vocab_size;
    std::vector<int32_t> toks(100);
    for (int i = 0; i < 100; i++) toks[i] = (i * 37 + 11) % V;
    const int pre = many ? 100 : 12;
    float* p = step(m, toks.data(), pre, 0);
    r.logits.insert(r.logits.end(), p, p + V);
    free(p);
    p = step_all(m, toks.data() + 1, 3, pre);
    r.logits.insert(r.logits.end(), p, p + 3 * V);
    free(p);
    for (int i = 0; i < 6; i++) {
        p = step1(m, (i * 53 + 5) % V, pre + 3 + i);
        r.logits.insert(r.logits.end(), p, p + V);
        free(p);
    }
    for (int l = 0; l <= m->num_hidden_layers; l++) {
        std::vector<int> ids;
        for (int i = 0; i < m->cache_n[l]; i++) ids.push_back(m->cache_slots[l][i].expert);
        r.cached.push_back(ids);
    }
    return r;
}

}  // namespace

const char* const CHECKPOINTS[] = {"tiny --prequant 4", "tiny",
                                   "tiny --prequant 8 --no-mtp --set n_routed_experts=200 --set num_experts_per_tok=8"};

// The forwards with the switches of the environment against the same
// forwards without any background loader, computed first in this process:
// on checkpoint ORV_PILOT_CKPT, or on all three when it is unset (the pilot
// serves one model per process, so pilot runs name one).
TEST(PilotChild, Identity) {
    if (!child_is("Identity")) GTEST_SKIP() << "child scenario";
    std::vector<int> which = {0, 1, 2};
    if (getenv("ORV_PILOT_CKPT")) which = {atoi(getenv("ORV_PILOT_CKPT"))};
    std::vector<pass_result> want;
    for (int c : which) {
        model* m = loaded_model(CHECKPOINTS[c], 2, 128);
        ASSERT_NE(m, nullptr) << CHECKPOINTS[c];
        want.push_back(forwards(m, c == 2));
    }
    // The engine's reading of the switches.
    g_pipe = env_int("PIPE", 0);
    g_pipe_nw = env_int("PIPE_WORKERS", 8);
    if (g_pipe_nw < 1) g_pipe_nw = 1;
    g_pilot = env_int("PILOT", 0);
    g_pilot_real = env_int("PILOT_REAL", 0);
    if (g_pilot_real) g_pilot = 1;
    g_pilot_k = env_int("PILOT_K", g_pilot_real ? 6 : 8);
    if (g_pilot_k < 1) g_pilot_k = 1;
    ASSERT_TRUE(!g_pilot || which.size() == 1) << "a pilot run names one checkpoint";
    for (size_t i = 0; i < which.size(); i++) {
        SCOPED_TRACE(CHECKPOINTS[which[i]]);
        model* m = loaded_model(CHECKPOINTS[which[i]], 2, 128);
        ASSERT_NE(m, nullptr);
        const pass_result got = forwards(m, which[i] == 2);
        EXPECT_EQ(memcmp(got.logits.data(), want[i].logits.data(), want[i].logits.size() * sizeof(float)), 0);
        if (!g_pilot_real) {
            EXPECT_EQ(got.cached, want[i].cached) << "only the pilot's own loads may change the caches";
        }
    }
    if (g_pilot) {
        EXPECT_TRUE(pilot_started());
        EXPECT_TRUE(drained());
    }
    const int64_t seen = g_pilot_loads + g_pilot_drops;
    if (g_pilot_real) {
        EXPECT_GT(seen, 0) << "the pilot took no job";
    } else {
        EXPECT_EQ(seen, 0);
    }
    printf("pipe workers: %d\n", pipe_workers());
}

// ---------------------------------------------------------------------------
// Parents.

TEST(PilotThread, RingAndStart) {
    expect_child_passed(run_child("Ring", {}));
    expect_child_passed(run_child("FirstPushStarts", {}));
}

TEST(PilotThread, RealHandshakeAndDrops) { expect_child_passed(run_child("RealHandshakeAndDrops", {})); }

TEST(PilotThread, RepinWhilePilotDrains) { expect_child_passed(run_child("RepinWhilePilotDrains", {})); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(PilotThread, PoolWithoutThreads) { expect_child_passed(run_child("PoolWithoutThreads", {})); }
#endif

namespace {

struct mode_case {
    const char* name;
    std::vector<std::string> env;
    int workers;  // pipe_workers() at the end
};

const mode_case MODES[] = {
    {"off", {}, 0},
    {"pool_of_1", {"PIPE=1", "PIPE_WORKERS=1"}, 1},
    {"pool_of_2", {"PIPE=1", "PIPE_WORKERS=2"}, 2},
    {"pool_of_3", {"PIPE=1", "PIPE_WORKERS=3"}, 3},
    {"pool_default_8", {"PIPE=1"}, 8},
    {"pool_of_16", {"PIPE=1", "PIPE_WORKERS=16"}, 16},
    {"pool_of_0_is_1", {"PIPE=1", "PIPE_WORKERS=0"}, 1},
    {"pool_of_100_is_16", {"PIPE=1", "PIPE_WORKERS=100"}, 16},
    {"pilot_advice", {"PILOT=1"}, 0},
    {"pilot_real", {"PILOT_REAL=1"}, 0},
    {"pilot_real_k0_is_1", {"PILOT_REAL=1", "PILOT_K=0"}, 0},
    {"pilot_real_k8", {"PILOT_REAL=1", "PILOT_K=8"}, 0},
    {"pilot_advice_and_pool", {"PILOT=1", "PIPE=1", "PIPE_WORKERS=4"}, 4},
    {"pilot_real_and_pool", {"PILOT_REAL=1", "PIPE=1", "PIPE_WORKERS=4"}, 4},
    {"pilot_real_and_pool_of_1", {"PILOT_REAL=1", "PIPE=1", "PIPE_WORKERS=1"}, 1},
};

void PrintTo(const mode_case& c, std::ostream* os) { *os << c.name; }

class PilotPipeModes : public testing::TestWithParam<mode_case> {};

}  // namespace

// Logits bitwise those of a run without background loaders, for every pilot
// mode and pool size; with the pilot one child per checkpoint.
TEST_P(PilotPipeModes, LogitsIdentical) {
    const mode_case& c = GetParam();
    bool pilot = false;
    for (const std::string& e : c.env) pilot = pilot || e.rfind("PILOT", 0) == 0;
    std::vector<std::vector<std::string>> runs;
    if (pilot) {
        for (int k = 0; k < 3; k++) {
            runs.push_back(c.env);
            runs.back().push_back("ORV_PILOT_CKPT=" + std::to_string(k));
        }
    } else {
        runs.push_back(c.env);
        runs.back().push_back("ORV_PILOT_CKPT");
    }
    for (const std::vector<std::string>& env : runs) {
        const proc_result r = run_child("Identity", env);
        expect_child_passed(r);
        EXPECT_NE(r.out.find("pipe workers: " + std::to_string(c.workers) + "\n"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PilotPipeModes, testing::ValuesIn(MODES),
                         [](const testing::TestParamInfo<mode_case>& i) { return std::string(i.param.name); });

// Plain generation: the same text with the pilot loading and the pool on,
// and the pilot line right after the timing lines.
TEST(PilotPipe, PlainGenerationReport) {
    const std::string dir = gen_model("tiny --seed 9");
    ASSERT_FALSE(dir.empty());
    auto text = [](const std::string& out) {
        const size_t a = out.find("prompt: "), b = out.find("\n---\n");
        return a == std::string::npos || b == std::string::npos ? std::string() : out.substr(a, b - a);
    };
    const std::vector<std::string> base = {"SNAP=" + dir, "PROMPT=The river", "TEMP=0", "NGEN=12", "AUTOPIN=0",
                                           "PIPE", "PIPE_WORKERS", "PILOT", "PILOT_REAL", "PILOT_K", "LOOKA"};
    const proc_result plain = run_proc({ORV_BIN, "2"}, base);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("PILOT_REAL: "), std::string::npos);
    std::vector<std::string> env = base;
    env.insert(env.end(), {"PILOT_REAL=1", "PIPE=1", "PIPE_WORKERS=3"});
    const proc_result r = run_proc({ORV_BIN, "2"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(text(plain.out).empty()) << plain.out;
    EXPECT_EQ(text(r.out), text(plain.out));
    const size_t at = r.out.find("\nATTENTION: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t from = r.out.find('\n', at + 1) + 1;
    const std::string line = r.out.substr(from, r.out.find('\n', from) - from);
    long loads = -1, drops = -1;
    int k = -1, used = 0;
    ASSERT_EQ(sscanf(line.c_str(),
                     "PILOT_REAL: %ld load cross-layer completati, %ld scartati (main gia' sul layer) | PILOT_K=%d%n",
                     &loads, &drops, &k, &used),
              3)
        << line;
    EXPECT_EQ((size_t)used, line.size()) << line;
    EXPECT_EQ(k, 6);
    EXPECT_GE(loads, 0);
    EXPECT_GE(drops, 0);
}
