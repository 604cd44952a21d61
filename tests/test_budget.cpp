// Memory budget: the expert-cache size chosen from RAM_GB, MemAvailable, CTX
// and the KV slots, on loaded tiny checkpoints. Every expected line is built
// here from the checkpoint's own numbers with the budget's formulas written
// out again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frontend/budget.h"
#include "frontend/settings.h"
#include "runtime/model.h"
#include "support/budget_ref.h"
#include "support/gen_fixture.h"
#include "support/st_mini.h"

namespace {

// A freshly loaded model: each case changes the cache size and its arrays.
model* load(const std::string& dir, int32_t cache_slots) {
    model* m = (model*)calloc(1, sizeof(model));
    testing::internal::CaptureStderr();
    model_init(m, dir.c_str(), cache_slots, 8, 8);
    testing::internal::GetCapturedStderr();
    return m;
}

// The checkpoint's on-disk bytes of one routed expert (BF16, no scales).
double expert_disk_bytes(const std::string& dir, int first_moe) {
    static std::map<std::string, double> known;
    if (known.count(dir)) return known[dir];
    std::map<std::string, mini_tensor> t = st_mini_load(dir);
    double sum = 0;
    for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
        std::string name = "model.layers." + std::to_string(first_moe) + ".mlp.experts.0." + p + ".weight";
        EXPECT_TRUE(t.count(name)) << name;
        if (t.count(name)) sum += (double)t[name].raw.size();
    }
    return known[dir] = sum;
}

struct budget_in {
    double ram_gb;     // RAM_GB, 0 = auto
    double avail_gb;   // MemAvailable at start
    int ctx;           // CTX
    int cap_raise;     // CAP_RAISE
    int slots_env;     // KV_SLOTS with SERVE; 0 = not serving
    int32_t cache_cap; // command-line size
};

enum verdict { LOWERED, OK, RAISED };

struct budget_want {
    std::string err;  // the whole standard error of the call
    verdict kind;
    int32_t cap;      // cache_cap afterwards
};

// The budget written out from its definition.
budget_want expected(const model* m, const std::string& dir, int n_moe, const budget_in& in) {
    const double X = expert_disk_bytes(dir, m->first_k_dense_replace);
    const int slots_shown = in.slots_env ? in.slots_env : 1;
    const int slots = slots_shown >= 1 && slots_shown <= 16 ? slots_shown : 1;
    const int n = m->num_hidden_layers;
    double I = 0;
    if (m->dsa_on)
        for (int i = 0; i < n; i++)
            if (m->index_full[i]) I += (double)m->index_head_dim * in.ctx * 4;
    const double kvp = slots * ((double)(m->kv_lora_rank + m->qk_rope_head_dim) * (n + 1) * in.ctx * 4 + I);
    const double kvb = (double)m->num_attention_heads * in.ctx * (m->v_head_dim + m->qk_nope_head_dim) * 4;
    const double ws = 64 * X;
    const double reserve = ((ws + 3.7e9) + kvp) + kvb;
    std::string err;
    double R = in.ram_gb;
    if (R <= 0) {
        R = 0.88 * in.avail_gb;
        if (R < 4) {
            R = 8;
            err = "[RAM] MemAvailable is unreadable or too low; assuming 8 GB\n";
        }
    }
    const double res = (double)m->resident_bytes;
    const double free_b = (R * 1e9 - res) - reserve;
    int cap = 1;
    if (free_b > 0 && n_moe > 0) {
        const double q = free_b / (n_moe * X);
        cap = q > 1e9 ? 1000000000 : (int)q;
        if (cap < 1) cap = 1;
    }
    const char* aut = in.ram_gb <= 0 ? " auto" : "";
    auto peak = [&](double c) { return (c * n_moe * X + res + reserve) / 1e9; };
    char line[512];
    budget_want w;
    if (cap < in.cache_cap) {
        snprintf(line, sizeof line,
                 "[RAM_GB=%.1f%s] resident %.1f GB + reserve %.1f GB (ws %.1f, KV %dx%d %.1f, kvb %.1f), experts %.1f MB "
                 "x %d layers -> cap lowered %d->%d (projected peak %.1f GB)\n",
                 R, aut, res / 1e9, reserve / 1e9, ws / 1e9, slots_shown, in.ctx, kvp / 1e9, kvb / 1e9, X / 1e6, n_moe,
                 in.cache_cap, cap, peak(cap));
        w = {err + line, LOWERED, cap};
        return w;
    }
    const int nw = cap < m->n_routed_experts ? cap : m->n_routed_experts;
    if (in.cap_raise == 0 || nw <= in.cache_cap) {
        snprintf(line, sizeof line, "[RAM_GB=%.1f%s] cap=%d ok (projected peak %.1f GB)\n", R, aut, in.cache_cap,
                 peak(in.cache_cap));
        w = {err + line, OK, in.cache_cap};
        return w;
    }
    snprintf(line, sizeof line,
             "[RAM_GB=%.1f%s] cap raised %d->%d: budget allows it (projected peak %.1f GB; set CAP_RAISE=0 to disable)\n",
             R, aut, in.cache_cap, nw, peak(nw));
    w = {err + line, RAISED, nw};
    return w;
}

// RAM_GB for which the budget quotient is q (chosen between whole numbers).
double ram_for_quotient(const model* m, const std::string& dir, int n_moe, double q, int ctx) {
    const double X = expert_disk_bytes(dir, m->first_k_dense_replace);
    return (q * n_moe * X + (double)m->resident_bytes + budget_reserve_ref(m, X, ctx, 1)) / 1e9;
}

struct saved_settings {
    double ram = g_ram_gb, avail = g_mem_avail_boot;
    int ctx = g_ctx, raise = g_cap_raise;
    ~saved_settings() {
        g_ram_gb = ram;
        g_mem_avail_boot = avail;
        g_ctx = ctx;
        g_cap_raise = raise;
        unsetenv("SERVE");
        unsetenv("KV_SLOTS");
    }
};

std::string apply(model* m, const budget_in& in) {
    g_ram_gb = in.ram_gb;
    g_mem_avail_boot = in.avail_gb;
    g_ctx = in.ctx;
    g_cap_raise = in.cap_raise;
    if (in.slots_env) {
        setenv("SERVE", "1", 1);
        setenv("KV_SLOTS", std::to_string(in.slots_env).c_str(), 1);
    } else {
        unsetenv("SERVE");
        unsetenv("KV_SLOTS");
    }
    testing::internal::CaptureStderr();
    mem_budget_apply(m);
    return testing::internal::GetCapturedStderr();
}

bool all_zero(const expert_slot& s) {
    static const expert_slot zero = {};
    return memcmp(&s, &zero, sizeof s) == 0;
}

}  // namespace

TEST(Budget, CacheSizeFromTheBudget) {
    saved_settings keep;
    struct tcase {
        const char* name;
        const char* gen;
        int n_moe;  // MoE layers, the MTP layer counted twice
        budget_in in;
        verdict kind;
        int32_t cap;  // expected cache_cap afterwards
    };
    // 4,000,000 kB of MemAvailable is 4.0 GB; 88% of it is under 4 GB.
    const tcase cases[] = {
        {"MemAvailable too low", "tiny", 4, {0, 4.0, 4096, 1, 0, 64}, OK, 64},
        {"MemAvailable unknown", "tiny", 4, {0, 0, 4096, 1, 0, 64}, OK, 64},
        {"MemAvailable just enough", "tiny", 4, {0, 4.6, 4096, 1, 0, 64}, OK, 64},
        {"nothing left for experts", "tiny", 4, {1, 30, 4096, 1, 0, 64}, LOWERED, 1},
        {"MTP layer counted twice, only the last layer MoE", "tiny --set first_k_dense_replace=2", 3,
         {1, 0, 4096, 1, 0, 64}, LOWERED, 1},
        {"no MTP layer", "tiny --no-mtp", 2, {1, 0, 4096, 1, 0, 64}, LOWERED, 1},
        {"room for a few experts", "tiny --set moe_intermediate_size=4096", 4, {3.78, 0, 4096, 1, 0, 64}, LOWERED, 3},
        {"short context", "tiny", 4, {1, 0, 100, 1, 0, 64}, LOWERED, 1},
        {"long context, four serving slots", "tiny", 4, {2, 0, 1000000, 1, 4, 64}, LOWERED, 1},
        {"slot count outside 1..16 counts one", "tiny", 4, {1, 0, 4096, 1, 20, 64}, LOWERED, 1},
        {"raised to every expert", "tiny", 4, {100, 0, 4096, 1, 0, 2}, RAISED, 8},
        {"raise switched off", "tiny", 4, {100, 0, 4096, 0, 0, 2}, OK, 2},
        {"already every expert", "tiny", 4, {100, 0, 4096, 1, 0, 8}, OK, 8},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = gen_model(c.gen);
        ASSERT_FALSE(dir.empty());
        model* m = load(dir, c.in.cache_cap);
        budget_want want = expected(m, dir, c.n_moe, c.in);
        EXPECT_EQ(want.kind, c.kind);
        EXPECT_EQ(apply(m, c.in), want.err);
        EXPECT_EQ(want.cap, c.cap);
        EXPECT_EQ(m->cache_cap, want.cap);
        if (c.kind == LOWERED) {
            // The arrays keep their size: the old last slot is still there.
            for (int l = 0; l <= m->num_hidden_layers; l++)
                if (m->cache_slots[l]) m->cache_slots[l][c.in.cache_cap - 1].stamp = 1;
        }
    }
}

// A budget quotient between whole numbers: the command-line size equal to it
// stays, one more is lowered, one less is raised.
TEST(Budget, QuotientAtTheCommandLineSize) {
    saved_settings keep;
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    struct tcase {
        int32_t cache_cap;
        verdict kind;
        int32_t cap;
    };
    const tcase cases[] = {{3, OK, 3}, {4, LOWERED, 3}, {2, RAISED, 3}};
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.cache_cap);
        model* m = load(dir, c.cache_cap);
        budget_in in = {ram_for_quotient(m, dir, 4, 3.5, 4096), 0, 4096, 1, 0, c.cache_cap};
        budget_want want = expected(m, dir, 4, in);
        EXPECT_EQ(want.kind, c.kind);
        EXPECT_EQ(want.cap, c.cap);
        EXPECT_EQ(apply(m, in), want.err);
        EXPECT_EQ(m->cache_cap, c.cap);
    }
}

// Raising the cap enlarges every expert-cache array, the MTP layer's
// included, keeps the records already there and zeroes the new ones.
TEST(Budget, RaisedCapEnlargesTheSlotArrays) {
    saved_settings keep;
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    model* m = load(dir, 2);
    const int n = m->num_hidden_layers;
    ASSERT_TRUE(m->mtp_on);
    ASSERT_EQ(m->cache_slots[0], nullptr);  // the dense layer has no cache
    for (int l = 1; l <= n; l++) {
        ASSERT_NE(m->cache_slots[l], nullptr) << l;
        m->cache_slots[l][0].expert = 100 + l;
        m->cache_slots[l][1].stamp = 200 + l;
    }
    apply(m, {100, 0, 4096, 1, 0, 2});
    ASSERT_EQ(m->cache_cap, m->n_routed_experts);
    EXPECT_EQ(m->cache_slots[0], nullptr);
    for (int l = 1; l <= n; l++) {
        SCOPED_TRACE(l);
        expert_slot* s = m->cache_slots[l];
        EXPECT_EQ(s[0].expert, 100 + l);
        EXPECT_EQ(s[1].stamp, (uint64_t)(200 + l));
        for (int k = 2; k < m->cache_cap; k++) EXPECT_TRUE(all_zero(s[k])) << k;
        // Writable up to the new size (the sanitizer build checks the bounds).
        for (int k = 2; k < m->cache_cap; k++) s[k].expert = k;
    }
}

// A negative CTX counts as no context: it must never shrink the reserve
// below the fixed part and hand the budget memory it does not have.
TEST(Budget, NegativeContextCountsAsNone) {
    saved_settings keep;
    struct tcase {
        const char* ctx;  // CTX, null = unset
        int want;
    };
    const tcase cases[] = {{"-1000000000", 0}, {"-1", 0}, {"0", 0}, {"100", 100}, {nullptr, 4096}};
    std::string dir = gen_model("tiny");
    ASSERT_FALSE(dir.empty());
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.ctx ? c.ctx : "unset");
        if (c.ctx)
            setenv("CTX", c.ctx, 1);
        else
            unsetenv("CTX");
        setenv("RAM_GB", "1", 1);
        mem_budget_read();
        unsetenv("CTX");
        unsetenv("RAM_GB");
        EXPECT_EQ(g_ctx, c.want);
        // One GB cannot hold the 3.7 GB reserve, whatever the context.
        model* m = load(dir, 64);
        budget_want want = expected(m, dir, 4, {1, 0, c.want, 1, 0, 64});
        EXPECT_EQ(want.kind, LOWERED);
        EXPECT_EQ(apply(m, {1, 0, g_ctx, 1, 0, 64}), want.err);
        EXPECT_EQ(m->cache_cap, 1);
    }
}
