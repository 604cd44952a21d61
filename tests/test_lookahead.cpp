// Routing lookahead statistics on a hand-made two-layer model: predictions
// and real routings of scripted expert sets, with the recall counts worked
// out by hand after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "frontend/settings.h"
#include "runtime/hooks.h"
#include "runtime/lookahead.h"
#include "runtime/model.h"
#include "runtime/routing.h"

namespace {

// Two MoE layers whose router is 10 x identity (hidden_size = E), norm
// weights 1: a row whose largest entries are the experts of a set, in
// descending order, routes to exactly that set, in that order.
struct two_layers {
    model m{};
    layer_weights lw[2]{};
    std::vector<float> router[2], norm[2], bias[2];
    std::vector<int32_t> prev[2];
    int32_t* prev_p[2];
    int32_t prev_n[2] = {0, 0};

    two_layers(int E, int k0) {
        m.hidden_size = E;
        m.n_routed_experts = E;
        m.num_experts_per_tok = k0;
        m.norm_topk_prob = 1;
        m.routed_scaling_factor = 1.0f;
        m.rms_norm_eps = 1e-6f;
        m.num_hidden_layers = 2;
        for (int l = 0; l < 2; l++) {
            router[l].assign((size_t)E * E, 0.0f);
            for (int e = 0; e < E; e++) router[l][(size_t)e * E + e] = 10.0f;
            norm[l].assign(E, 1.0f);
            bias[l].assign(E, 0.0f);
            prev[l].assign(k0, -1);
            prev_p[l] = prev[l].data();
            lw[l].is_moe = 1;
            lw[l].router = router[l].data();
            lw[l].e_score_correction_bias = bias[l].data();
            lw[l].post_attention_layernorm = norm[l].data();
        }
        m.layers = lw;
        m.prev_experts = prev_p;
        m.prev_experts_n = prev_n;
    }
    std::vector<float> row(const std::vector<int>& set) const {
        std::vector<float> x(m.hidden_size, -1.0f);
        for (size_t i = 0; i < set.size(); i++) x[(size_t)set[i]] = 1.0f - 0.01f * (float)i;
        return x;
    }
    void route(int l, const std::vector<std::vector<int>>& sets) {
        std::vector<float> x;
        for (const auto& s : sets) {
            std::vector<float> r = row(s);
            x.insert(x.end(), r.begin(), r.end());
        }
        std::vector<float> out(x.size());
        moe_routes rt;
        moe_route(&m, &lw[l], l, x.data(), (int32_t)sets.size(), out.data(), &rt);
        moe_routes_free(&rt);
    }
};

struct la_scope {
    int looka = g_looka, topk = g_topk;
    float topp = g_topp;
    la_scope() {
        g_looka = 1;
        memset(la_hit, 0, sizeof la_hit);
        memset(la_tot, 0, sizeof la_tot);
        memset(la_val, 0, sizeof la_val);
    }
    ~la_scope() {
        g_looka = looka;
        g_topk = topk;
        g_topp = topp;
    }
};

}  // namespace

TEST(Lookahead, RecallOfAScriptedSequence) {
    two_layers t(8, 3);
    la_scope scope;
    enum { ROUTE, PREDICT };
    struct step {
        const char* name;
        int kind, layer, predictor;
        std::vector<std::vector<int>> sets;  // one per row
        int topk;
        float topp;
        long long hit[3], tot[3];            // totals after the step
    };
    const step steps[] = {
        {"first call: no previous selection", ROUTE, 0, 0, {{1, 2, 3}}, 0, 0, {0, 0, 0}, {0, 0, 0}},
        {"previous token shares one", ROUTE, 0, 0, {{1, 4, 5}}, 0, 0, {1, 0, 0}, {3, 0, 0}},
        {"layer-input prediction", PREDICT, 1, 0, {{2, 3, 4}}, 0, 0, {1, 0, 0}, {3, 0, 0}},
        {"next-layer prediction", PREDICT, 1, 1, {{4, 5, 6}}, 0, 0, {1, 0, 0}, {3, 0, 0}},
        {"both consumed", ROUTE, 1, 0, {{4, 5, 7}}, 0, 0, {1, 1, 2}, {3, 3, 3}},
        {"predictions are used once", ROUTE, 1, 0, {{4, 5, 7}}, 0, 0, {4, 1, 2}, {6, 3, 3}},
        {"prediction for layer 0", PREDICT, 0, 0, {{1, 4, 5}}, 0, 0, {4, 1, 2}, {6, 3, 3}},
        {"two rows count nothing", ROUTE, 0, 0, {{6, 7, 0}, {1, 4, 5}}, 0, 0, {4, 1, 2}, {6, 3, 3}},
        {"the pending prediction and the last row", ROUTE, 0, 0, {{1, 4, 5}}, 0, 0, {7, 4, 2}, {9, 6, 3}},
        {"next-layer prediction for layer 0", PREDICT, 0, 1, {{2, 1, 0}}, 0, 0, {7, 4, 2}, {9, 6, 3}},
        {"TOPK keeps one: only it counts", ROUTE, 0, 0, {{1, 2, 3}}, 1, 0, {8, 4, 3}, {10, 6, 4}},
        {"prediction for layer 1", PREDICT, 1, 0, {{6, 7, 0}}, 0, 0, {8, 4, 3}, {10, 6, 4}},
        {"TOPP keeps one: full recall", ROUTE, 1, 0, {{6, 7, 0}}, 0, 0.3f, {8, 5, 3}, {11, 7, 4}},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        g_topk = s.topk;
        g_topp = s.topp;
        if (s.kind == PREDICT) {
            const std::vector<float> x = t.row(s.sets[0]);
            la_predict(&t.m, s.layer, x.data(), s.predictor);
            EXPECT_EQ(la_val[s.predictor][s.layer], 1);
            for (size_t i = 0; i < s.sets[0].size(); i++) EXPECT_EQ(la_pred[s.predictor][s.layer][i], s.sets[0][i]);
        } else {
            t.route(s.layer, s.sets);
        }
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(la_hit[i], s.hit[i]) << "hit " << i;
            EXPECT_EQ(la_tot[i], s.tot[i]) << "tot " << i;
        }
    }
    // A consumed prediction is cleared; the two-row call left layer 0's intact.
    EXPECT_EQ(la_val[0][0], 0);
    EXPECT_EQ(la_val[0][1], 0);
    EXPECT_EQ(la_val[1][0], 0);
}

// Ranks without a candidate above -1e30 hold -1 and never match.
TEST(Lookahead, RanksWithoutACandidate) {
    two_layers t(8, 3);
    la_scope scope;
    const float inf = std::numeric_limits<float>::infinity();
    for (int e = 0; e < 8; e++) t.bias[1][e] = (e == 3 || e == 5) ? 0.0f : -inf;
    const std::vector<float> x = t.row({5, 3, 1});
    la_predict(&t.m, 1, x.data(), 0);
    EXPECT_EQ(la_pred[0][1][0], 5);
    EXPECT_EQ(la_pred[0][1][1], 3);
    EXPECT_EQ(la_pred[0][1][2], -1);
    t.route(1, {{5, 3, 1}});  // the same bias: the layer keeps 5 and 3
    EXPECT_EQ(la_hit[1], 2);
    EXPECT_EQ(la_tot[1], 2);
}

// A prediction for layer L normalises with L's post-attention norm and
// scores with L's router and bias, whichever layer's forward makes it.
TEST(Lookahead, PredictionUsesThePredictedLayersWeights) {
    two_layers t(8, 3);
    la_scope scope;
    const std::vector<float> x = t.row({1, 2, 3});
    struct wcase {
        const char* name;
        int what;  // 0 norm, 1 router, 2 bias
        std::vector<int> want;
    };
    const wcase cases[] = {
        {"norm", 0, {7, 1, 2}},    // the weight -3 turns expert 7's -1 into the largest entry
        {"router", 1, {2, 3, 4}},  // expert e reads coordinate e - 1
        {"bias", 2, {6, 1, 2}},
    };
    for (const wcase& c : cases) {
        SCOPED_TRACE(c.name);
        two_layers u(8, 3);
        if (c.what == 0) u.norm[1][7] = -3.0f;
        if (c.what == 1)
            for (int e = 0; e < 8; e++) {
                std::fill(u.router[1].begin() + e * 8, u.router[1].begin() + (e + 1) * 8, 0.0f);
                u.router[1][(size_t)e * 8 + (e + 7) % 8] = 10.0f;
            }
        if (c.what == 2) u.bias[1][6] = 2.0f;
        for (int p = 0; p < 2; p++) {
            la_predict(&u.m, 0, x.data(), p);
            la_predict(&u.m, 1, x.data(), p);
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(la_pred[p][0][i], i + 1) << "layer 0, rank " << i;
                EXPECT_EQ(la_pred[p][1][i], c.want[(size_t)i]) << "layer 1, rank " << i;
            }
        }
    }
}

// Up to 64 experts per token: each layer's prediction keeps all of them,
// and predicting one layer never disturbs another's.
TEST(Lookahead, ManyExpertsPerToken) {
    const int E = 72, K = 40;
    two_layers t(E, K);
    la_scope scope;
    std::vector<int> a, b;
    for (int i = 0; i < K; i++) a.push_back(E - 1 - i), b.push_back(i);
    const std::vector<float> xa = t.row(a), xb = t.row(b);
    la_predict(&t.m, 1, xa.data(), 0);
    la_predict(&t.m, 0, xb.data(), 0);
    la_predict(&t.m, 1, xa.data(), 1);
    for (int i = 0; i < K; i++) {
        EXPECT_EQ(la_pred[0][1][i], a[(size_t)i]) << i;
        EXPECT_EQ(la_pred[0][0][i], b[(size_t)i]) << i;
    }
    t.route(1, {a});
    t.route(0, {b});
    EXPECT_EQ(la_hit[1], 2 * K);
    EXPECT_EQ(la_tot[1], 2 * K);
    EXPECT_EQ(la_hit[2], K);
    EXPECT_EQ(la_tot[2], K);
}
