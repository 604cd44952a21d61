// Pinned expert tier: which usage records are pinned within a budget and in
// which slots, the fill records, pinned experts served with no loads at all
// and with the logits of a streamed run, memory locking, and pinning at
// start-up from a named file or automatically from the usage history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "frontend/budget.h"
#include "frontend/settings.h"
#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/pin.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "support/budget_ref.h"
#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/model_fixture.h"

namespace {

// Sets or removes an environment variable for one scope.
struct env_scope {
    std::string name;
    env_scope(const char* n, const char* value) : name(n) {
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~env_scope() { unsetenv(name.c_str()); }
};

std::string pin(model* m, const std::string& path, double gb) {
    testing::internal::CaptureStderr();
    pin_load(m, path.c_str(), gb);
    return testing::internal::GetCapturedStderr();
}

// Pinned ids of every layer 0..n in slot order.
std::map<int, std::vector<int>> pinned(const model* m) {
    std::map<int, std::vector<int>> ids;
    for (int l = 0; l <= m->num_hidden_layers; l++)
        for (int i = 0; i < m->pin_n[l]; i++) ids[l].push_back(m->pin_slots[l][i].expert);
    return ids;
}

// "[PIN] placement: 0 VRAM + N RAM expert (G GB warm) in <s>s da path\n".
bool is_placement(const std::string& err, int64_t n, int64_t X, const std::string& path) {
    char head[256];
    snprintf(head, sizeof head, "[PIN] placement: 0 VRAM + %lld RAM expert (%.1f GB warm) in ", (long long)n,
             (double)n * (double)X / 1e9);
    const std::string tail = "s da " + path + "\n";
    if (err.compare(0, strlen(head), head) != 0 || err.size() < strlen(head) + tail.size() + 1) return false;
    if (err.compare(err.size() - tail.size(), tail.size(), tail) != 0) return false;
    for (size_t i = strlen(head); i < err.size() - tail.size(); i++)
        if (!isdigit((unsigned char)err[i])) return false;
    return true;
}

}  // namespace

// Records are kept by the filtering rules, ranked by count (unsigned) and
// laid out per layer in descending count order.
TEST(PinLoad, RecordRulesRankingAndSlots) {
    struct pcase {
        const char* name;
        const char* args;
        const char* file;
        std::map<int, std::vector<int>> want;
    };
    // tiny: layer 0 dense, layers 1 and 2 MoE, 8 experts, MTP at index 3.
    const pcase cases[] = {
        {"ranked per layer", "tiny", "1 3 5\n2 0 9\n1 4 7\n", {{1, {4, 3}}, {2, {0}}}},
        {"duplicates keep the first count", "tiny", "1 3 5\n1 4 6\n1 3 100\n", {{1, {4, 3}}}},
        {"dense layer, negatives, expert >= E, layer > n", "tiny", "0 1 50\n-1 2 50\n1 -2 50\n1 8 50\n4 0 50\n1 2 1\n",
         {{1, {2}}}},
        {"MTP layer with an MTP layer", "tiny", "3 5 4\n1 1 2\n", {{1, {1}}, {3, {5}}}},
        {"MTP layer without one", "tiny --no-mtp", "3 5 4\n1 1 2\n", {{1, {1}}}},
        {"reading stops at the first malformed line", "tiny", "1 1 3\n1 2 x\n1 5 9\n", {{1, {1}}}},
        {"counts compare unsigned", "tiny", "1 4 1\n1 2 4294967295\n1 3 2147483648\n", {{1, {2, 3, 4}}}},
        {"equal counts keep the file order", "tiny", "2 6 4\n2 1 4\n2 3 4\n1 7 5\n", {{1, {7}}, {2, {6, 1, 3}}}},
    };
    for (const pcase& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = loaded_model(c.args, 4);
        ASSERT_NE(m, nullptr);
        const int64_t X = expert_bytes_probe(m, m->expert_bits);
        const int64_t res0 = m->resident_bytes;
        const std::string path = text_file(c.file);
        const std::string err = pin(m, path, 100);
        int64_t total = 0;
        for (const auto& kv : c.want) total += (int64_t)kv.second.size();
        EXPECT_TRUE(is_placement(err, total, X, path)) << err;
        EXPECT_EQ(pinned(m), c.want);
        for (int l = 0; l <= m->num_hidden_layers; l++) {
            const int n = c.want.count(l) ? (int)c.want.at(l).size() : 0;
            EXPECT_EQ(m->pin_n[l], n) << "layer " << l;
            for (int i = 0; i < n; i++) EXPECT_TRUE(slot_holds(m, m->pin_slots[l][i], l, c.want.at(l)[i])) << l << "/" << i;
        }
        EXPECT_EQ(m->resident_bytes, res0 + total * X);
    }
}

// The budget holds floor(1e9 * GB / X) experts of the ranked list; below one
// expert nothing is pinned and nothing printed, and budgets whose quotient
// does not fit an integer pin everything or nothing instead of overflowing.
TEST(PinLoad, BudgetLimits) {
    const char* file = "1 0 60\n1 1 50\n2 2 40\n2 3 30\n1 4 20\n2 5 10\n";
    model* probe = loaded_model("tiny --prequant 8", 2);
    ASSERT_NE(probe, nullptr);
    const double X = (double)expert_bytes_probe(probe, 8);
    const double inf = std::numeric_limits<double>::infinity();
    struct bcase {
        const char* name;
        double gb;
        std::map<int, std::vector<int>> want;
    };
    const bcase cases[] = {
        {"three experts", 3.5 * X / 1e9, {{1, {0, 1}}, {2, {2}}}},
        {"exactly one", 1.0 * X / 1e9 * (1 + 1e-12), {{1, {0}}}},
        {"just under one", 0.999 * X / 1e9, {}},
        {"zero", 0, {}},
        {"negative", -5, {}},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), {}},
        {"beyond the integer range", 1e300, {{1, {0, 1, 4}}, {2, {2, 3, 5}}}},
        {"infinite", inf, {{1, {0, 1, 4}}, {2, {2, 3, 5}}}},
    };
    for (const bcase& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = loaded_model("tiny --prequant 8", 2);
        ASSERT_NE(m, nullptr);
        const int64_t res0 = m->resident_bytes;
        const std::string path = text_file(file);
        const std::string err = pin(m, path, c.gb);
        EXPECT_EQ(pinned(m), c.want);
        if (c.want.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(m->resident_bytes, res0);
        } else {
            EXPECT_NE(err.find("[PIN] placement: 0 VRAM + "), std::string::npos) << err;
        }
    }
}

// PIN_FILL nonzero: every expert of every MoE layer and of the MTP layer
// joins with count 0 after the file's records; unset or 0, only the file's.
TEST(PinLoad, FillRecords) {
    struct fcase {
        const char* name;
        const char* fill;  // PIN_FILL, null = unset
        bool all;
    };
    const fcase cases[] = {{"unset", nullptr, false}, {"zero", "0", false}, {"one", "1", true}, {"text", "x", false}};
    for (const fcase& c : cases) {
        SCOPED_TRACE(c.name);
        env_scope fill("PIN_FILL", c.fill);
        model* m = loaded_model("tiny", 2);
        ASSERT_NE(m, nullptr);
        const std::string err = pin(m, text_file("2 5 3\n1 6 9\n"), 1000);
        std::map<int, std::vector<int>> got = pinned(m);
        if (!c.all) {
            EXPECT_EQ(got, (std::map<int, std::vector<int>>{{1, {6}}, {2, {5}}}));
            continue;
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[1][0], 6);
        EXPECT_EQ(got[2][0], 5);
        for (int l : {1, 2, 3}) {
            std::vector<int> ids = got[l];
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "layer " << l;
        }
        EXPECT_EQ(m->pin_n[0], 0);
    }
}

TEST(PinLoad, UnreadableFilePinsNothing) {
    model* m = loaded_model("tiny", 2);
    ASSERT_NE(m, nullptr);
    const std::string path = make_temp_dir("pin-missing") + "/none";
    EXPECT_EQ(pin(m, path, 10), path + ": No such file or directory\n");
    for (int l = 0; l <= m->num_hidden_layers; l++) {
        EXPECT_EQ(m->pin_n[l], 0);
        EXPECT_EQ(m->pin_slots[l], nullptr);
    }
}

// With every routed expert pinned, a cache of one slot stays empty: no miss,
// no load, no disk time, every lookup a hit. Pinning all or half of the
// experts gives the logits of a run that streams every expert, bit for bit,
// whichever way the experts are held.
TEST(PinnedTier, ServedWithoutLoadsAndSameLogits) {
    struct way {
        const char* args;
        int mmap;
    };
    const way ways[] = {{"tiny", 0}, {"tiny --prequant 4", 0}, {"tiny --prequant 8", 1}};
    const int saved_mmap = g_mmap;
    for (const way& w : ways) {
        SCOPED_TRACE(w.args);
        g_mmap = w.mmap;
        auto schedule = [](model* m) {
            std::vector<float> all;
            const int V = m->vocab_size;
            int32_t toks[5] = {7, 300, 12, 511, 42};
            float* p = step_all(m, toks, 5, 0);
            all.insert(all.end(), p, p + 5 * V);
            free(p);
            for (int i = 0; i < 4; i++) {
                p = step1(m, (i * 97 + 3) % V, 5 + i);
                all.insert(all.end(), p, p + V);
                free(p);
            }
            return all;
        };
        model* streamed = loaded_model(w.args, 1);
        ASSERT_NE(streamed, nullptr);
        const std::vector<float> want = schedule(streamed);
        EXPECT_GT(streamed->n_miss, 0u);

        {
            env_scope fill("PIN_FILL", "1");
            model* m = loaded_model(w.args, 1);
            ASSERT_NE(m, nullptr);
            pin(m, text_file(""), 1000);
            ASSERT_EQ(m->pin_n[1], 8);
            const std::vector<float> got = schedule(m);
            EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << "all pinned";
            EXPECT_EQ(m->n_miss, 0u);
            EXPECT_EQ(m->n_hit, streamed->n_hit + streamed->n_miss);
            EXPECT_EQ(m->t_disk, 0.0);
            for (int l = 0; l <= m->num_hidden_layers; l++) EXPECT_EQ(m->cache_n[l], 0) << "layer " << l;
        }
        model* half = loaded_model(w.args, 1);
        ASSERT_NE(half, nullptr);
        pin(half, text_file("1 0 9\n1 2 9\n1 4 9\n1 6 9\n2 1 9\n2 3 9\n2 5 9\n2 7 9\n"), 1000);
        const std::vector<float> got = schedule(half);
        EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << "half pinned";
        EXPECT_LT(half->n_miss, streamed->n_miss);
        EXPECT_GT(half->n_miss, 0u);
    }
    g_mmap = saved_mmap;
}

namespace {

// Whether the mapping that holds p is locked ("lo" among its VmFlags).
bool page_locked(const void* p) {
    FILE* f = fopen("/proc/self/smaps", "r");
    if (!f) return false;
    char line[512];
    bool inside = false, locked = false;
    const uintptr_t a = (uintptr_t)p;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, '-') < strchr(line, ' ')) {
            inside = a >= lo && a < hi;
            continue;
        }
        if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            locked = strstr(line, " lo") != nullptr;
            break;
        }
    }
    fclose(f);
    return locked;
}

// The host buffers of a slot: its slabs, or its tensors' own buffers.
std::vector<std::pair<const void*, double>> host_buffers(const expert_slot& s) {
    std::vector<std::pair<const void*, double>> b;
    if (s.slab) {
        b.push_back({s.slab, (double)s.slab_cap});
        b.push_back({s.fslab, (double)s.fslab_cap * 4});
        return b;
    }
    for (const qt* t : {&s.gate, &s.up, &s.down}) {
        b.push_back({t->type == QT_I8 ? (const void*)t->q8 : (const void*)t->qp,
                     (double)t->rows * qt_row_bytes(t->type, t->cols)});
        b.push_back({t->s, (double)t->rows * 4});
    }
    return b;
}

}  // namespace

// MLOCK >= 1 locks the host copy of every pinned expert of the main layers
// (the slabs of pre-quantized experts, the tensors' own buffers of experts
// quantized at load) and reports the bytes; the MTP layer's pins stay
// unlocked. Pre-quantized first: its page checks need a process in which
// nothing was locked before.
TEST(PinnedTier, MlockLocksTheHostCopies) {
    const int saved = g_mlock;
    for (const char* args : {"tiny --prequant 8", "tiny"}) {
        for (int setting : {-1, 0, 1, 2}) {
            SCOPED_TRACE(std::string(args) + ", MLOCK=" + std::to_string(setting));
            g_mlock = setting;
            model* m = loaded_model(args, 2);
            ASSERT_NE(m, nullptr);
            const std::string err = pin(m, text_file("1 0 5\n2 1 4\n3 2 3\n"), 1000);
            const size_t at = err.find("[PIN] mlock: ");
            if (setting < 1) {
                EXPECT_EQ(at, std::string::npos) << err;
                if (m->pin_slots[1][0].slab) {
                    EXPECT_FALSE(page_locked(m->pin_slots[1][0].slab));
                }
                continue;
            }
            ASSERT_NE(at, std::string::npos) << err;
            double bytes = 0;
            for (int l : {1, 2})
                for (const auto& b : host_buffers(m->pin_slots[l][0])) bytes += b.second;
            char want[128];
            snprintf(want, sizeof want, "[PIN] mlock: %.1f GB wired", bytes / 1e9);
            EXPECT_EQ(err.compare(at, strlen(want), want), 0) << err;
            if (err.find("wired in physical RAM (no compression) in ", at) == std::string::npos) {
                EXPECT_NE(err.find(" allocations failed (raise the limit: ulimit -l unlimited) in ", at),
                          std::string::npos)
                    << err;
                continue;
            }
#if defined(__SANITIZE_ADDRESS__)
            continue;  // the address sanitizer turns mlock into a no-op that succeeds
#endif
            for (int l : {1, 2})
                for (const auto& b : host_buffers(m->pin_slots[l][0]))
                    EXPECT_TRUE(page_locked(b.first)) << "layer " << l;
            // A slab has pages of its own, so nothing else can have locked them.
            if (setting == 1 && m->pin_slots[3][0].slab) {
                EXPECT_FALSE(page_locked(m->pin_slots[3][0].slab));
            }
        }
    }
    g_mlock = saved;
}

// ---------------------------------------------------------------------------
// Start-up: PIN names the file; without it, a history of more than 4999
// selections pins automatically within half of what the memory budget
// leaves, scaled by min(1, history / 200000).

namespace {

struct startup_scope {
    double ram = g_ram_gb, avail = g_mem_avail_boot;
    int ctx = g_ctx, autopin_set = g_autopin;
    const char* pin_path = g_pin_path;
    ~startup_scope() {
        g_ram_gb = ram;
        g_mem_avail_boot = avail;
        g_ctx = ctx;
        g_autopin = autopin_set;
        g_pin_path = pin_path;
    }
};

}  // namespace

TEST(AutoPin, HistoryConfidenceAndBudgetThreshold) {
    startup_scope keep;
    g_ctx = 4096;
    g_mem_avail_boot = 0;
    unsetenv("SERVE");
    struct acase {
        const char* name;
        int64_t history;
        double over;         // RAM_GB above the one that makes the pin budget exactly 0.5 GB
        const char* pin_env; // PIN, null = unset
        int autopin;
        bool pins;
    };
    const acase cases[] = {
        {"5000 selections, budget above 0.5 GB", 5000, 0.01, nullptr, 1, true},
        {"5000 selections, budget below 0.5 GB", 5000, -0.01, nullptr, 1, false},
        {"4999 selections never pin", 4999, 1000, nullptr, 1, false},
        {"PIN set: the history never pins", 5000, 1000, "/nonexistent", 1, false},
        {"AUTOPIN=0", 5000, 1000, nullptr, 0, false},
        {"AUTOPIN=-1 counts as on", 5000, 0.01, nullptr, -1, true},
        {"confidence is capped at 1", 400000, 0.0001, nullptr, 1, true},
        {"capped confidence, budget below 0.5 GB", 400000, -0.0001, nullptr, 1, false},
    };
    for (const acase& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = loaded_model("tiny", 2);
        ASSERT_NE(m, nullptr);
        const double X = (double)expert_bytes_probe(m, m->expert_bits);
        const double confidence = std::min(1.0, (double)c.history / 200000.0);
        // gb = (R 1e9 - resident - reserve) 0.5 confidence / 1e9 = 0.5 at R0.
        const double R0 = (1e9 / confidence + (double)m->resident_bytes + budget_reserve_ref(m, X, 4096, 1)) / 1e9;
        g_ram_gb = R0 + c.over;
        g_pin_path = c.pin_env;
        g_autopin = c.autopin;
        const std::string path = text_file("1 3 4\n2 6 2\n");
        testing::internal::CaptureStderr();
        autopin(m, path.c_str(), c.history);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.pins) {
            EXPECT_TRUE(is_placement(err, 2, (int64_t)X, path)) << err;
            EXPECT_EQ(pinned(m), (std::map<int, std::vector<int>>{{1, {3}}, {2, {6}}}));
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(pinned(m).size(), 0u);
        }
    }
}

// The engine pins from PIN at start-up (the history then never pins), or
// from the model directory's history, and the memory budget sees the
// pinned bytes as resident.
TEST(AutoPin, EngineStartup) {
    const std::string dir = gen_model("tiny --seed 31");
    ASSERT_FALSE(dir.empty());
    const std::string score = make_temp_dir("pin-score") + "/req.txt";
    ASSERT_TRUE(write_file(score, "0 0\n"));
    const std::string named = text_file("1 2 7\n");
    struct scase {
        const char* name;
        std::string history;
        std::vector<std::string> env;
        std::string from;  // path in the placement line; empty = no pinning
    };
    const std::vector<scase> cases = {
        {"history of 5000", "1 3 5000\n", {}, dir + "/.tesk_usage"},
        {"history of 4999", "1 3 4999\n", {}, ""},
        {"PIN set", "1 3 5000\n", {"PIN=" + named, "PIN_GB=1"}, named},
        {"PIN unreadable", "1 3 5000\n", {"PIN=" + dir + "/absent"}, ""},
        {"AUTOPIN=0", "1 3 5000\n", {"AUTOPIN=0"}, ""},
    };
    for (const scase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(dir + "/.tesk_usage", c.history));
        std::vector<std::string> env = {"SNAP=" + dir, "SCORE=" + score, "RAM_GB=500", "PIN", "AUTOPIN", "PIN_GB",
                                        "PIN_FILL", "MLOCK", "SERVE", "PROMPT", "STATS"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        proc_result r = run_proc({ORV_BIN}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t at = r.err.find("[PIN] placement: 0 VRAM + 1 RAM expert (");
        if (c.from.empty()) {
            EXPECT_EQ(at, std::string::npos) << r.err;
        } else {
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_NE(r.err.find("s da " + c.from + "\n", at), std::string::npos) << r.err;
            // Pinning comes before the memory budget, which reports after it.
            EXPECT_LT(at, r.err.find("[RAM_GB=500.0] "));
        }
        if (c.name == std::string("PIN unreadable")) {
            EXPECT_NE(r.err.find(dir + "/absent: No such file or directory\n"), std::string::npos) << r.err;
        }
    }
}
