// Sampler: greedy ties, seeding, the xorshift stream, nucleus cut, exclusion.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frontend/sample.h"
#include "frontend/settings.h"

namespace {

struct sampler_env {
    float temp, nuc;
    uint64_t rng;
    sampler_env(float t, float n) : temp(g_temp), nuc(g_nuc), rng(g_rng) {
        g_temp = t;
        g_nuc = n;
    }
    ~sampler_env() {
        g_temp = temp;
        g_nuc = nuc;
        g_rng = rng;
    }
};

// Independent xorshift64 (13, 7, 17) and its 53-bit uniform.
double ref_uniform(uint64_t* s) {
    uint64_t x = *s;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *s = x;
    return (double)(x >> 11) / 9007199254740992.0;
}

// Independent distribution and draw, no nucleus.
int ref_pick(const std::vector<float>& lg, float temp, uint64_t* s) {
    float m = lg[0];
    for (float v : lg) m = v > m ? v : m;
    float t = temp > 1e-4f ? temp : 1e-4f;
    float k = 1.0f / t;
    std::vector<float> p(lg.size());
    double S = 0;
    for (size_t i = 0; i < lg.size(); i++) {
        p[i] = expf((lg[i] - m) * k);
        S += p[i];
    }
    for (auto& v : p) v = v / (float)S;
    double u = ref_uniform(s), acc = 0;
    for (size_t i = 0; i < p.size(); i++) {
        acc += p[i];
        if (acc >= u) return (int)i;
    }
    return (int)p.size() - 1;
}

}  // namespace

TEST(Sampler, GreedyTakesFirstMaximumAndKeepsGenerator) {
    sampler_env env(0, 0.9f);
    g_rng = 42;
    std::vector<float> lg = {0.5f, 2.0f, 2.0f, -1.0f};
    EXPECT_EQ(pick_tok(lg.data(), 4, -1), 1);
    EXPECT_EQ(pick_tok(lg.data(), 4, 1), 1);  // greedy ignores the exclusion
    EXPECT_EQ(g_rng, 42u);
    EXPECT_EQ(pick_tok(lg.data(), 1, -1), 0);
}

TEST(Sampler, SeedRule) {
    sampler_env env(0.7f, 0.9f);
    rng_seed(1, 0);
    EXPECT_EQ(g_rng, 1u);
    rng_seed(1, 5);
    EXPECT_EQ(g_rng, 5 * 0x9e3779b97f4a7c15ULL + 1);
}

TEST(Sampler, DrawsMatchIndependentReference) {
    // Known draws for fixed seeds: the engine must reproduce an independent
    // implementation of the same arithmetic exactly, draw after draw.
    const int64_t seeds[] = {0, 1, 12345, -7};
    std::vector<float> lg(50);
    for (int i = 0; i < 50; i++) lg[i] = sinf(i * 0.37f) * 3.0f;
    for (int64_t seed : seeds) {
        sampler_env env(0.8f, 1.0f);  // no nucleus cut
        rng_seed(1, seed);
        uint64_t ref = g_rng;
        for (int k = 0; k < 200; k++) {
            int want = ref_pick(lg, 0.8f, &ref);
            ASSERT_EQ(pick_tok(lg.data(), 50, -1), want) << "seed " << seed << " draw " << k;
        }
        EXPECT_EQ(g_rng, ref);
    }
}

TEST(Sampler, NucleusCases) {
    struct {
        const char* name;
        float nuc;
        bool cut;
    } cases[] = {{"one", 1.0f, false}, {"zero", 0.0f, false}, {"negative", -0.5f, false},
                 {"nan", NAN, false},  {"0.9", 0.9f, true}};
    // One token holds about 0.95 of the mass.
    std::vector<float> lg = {0.0f, 5.0f, 0.1f, -0.2f, 0.05f};
    for (auto& c : cases) {
        sampler_env env(1.0f, c.nuc);
        dist_build(lg.data(), 5);
        if (c.cut) {
            EXPECT_EQ(g_pbuf[1], 1.0f) << c.name;
            for (int i : {0, 2, 3, 4}) EXPECT_EQ(g_pbuf[i], 0.0f) << c.name;
        } else {
            int nonzero = 0;
            for (int i = 0; i < 5; i++) nonzero += g_pbuf[i] > 0;
            EXPECT_EQ(nonzero, 5) << c.name;
        }
    }
}

TEST(Sampler, ExclusionEdgeCases) {
    std::vector<float> lg = {0.0f, 9.0f, 0.0f};
    {
        // The excluded token was already cut by the nucleus: the draw is unaffected.
        sampler_env env(1.0f, 0.5f);
        g_rng = 99;
        EXPECT_EQ(pick_tok(lg.data(), 3, 0), 1);
    }
    {
        // The excluded token is the only one with mass: nothing is found, result 0.
        sampler_env env(1.0f, 0.5f);
        g_rng = 99;
        EXPECT_EQ(pick_tok(lg.data(), 3, 1), 0);
    }
    {
        // A tiny temperature is treated as 1e-4 and stays sampled (advances the generator).
        sampler_env env(1e-6f, 1.0f);
        g_rng = 7;
        EXPECT_EQ(pick_tok(lg.data(), 3, -1), 1);
        EXPECT_NE(g_rng, 7u);
    }
}

TEST(Sampler, NanLogitsStayDefined) {
    sampler_env env(1.0f, 0.9f);
    std::vector<float> lg = {NAN, 1.0f, NAN, 3.0f, 2.0f};
    g_rng = 3;
    for (int k = 0; k < 20; k++) {
        int t = pick_tok(lg.data(), 5, -1);
        EXPECT_TRUE(t == 1 || t == 3 || t == 4) << t;
    }
}
