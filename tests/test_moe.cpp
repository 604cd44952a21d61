// Mixture-of-experts layer: routing rules against hand-made tables, usage
// counters, the expert cache's hit/miss/insertion/replacement order on
// scripted calls, and whole forwards whose logits are bitwise the same
// however the experts reach the kernels, and close to a float64 reference.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "frontend/settings.h"
#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/routing.h"
#include "support/gen_fixture.h"
#include "support/ref_model.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

struct globals_scope {
    int mmap = g_mmap, direct = g_direct, drop = g_drop, topk = g_topk;
    float topp = g_topp;
    ~globals_scope() {
        g_mmap = mmap;
        g_direct = direct;
        g_drop = drop;
        g_topk = topk;
        g_topp = topp;
    }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Routing rules on their own.

TEST(Routing, CountAfterTopk) {
    struct {
        int k0, topk, want;
    } const cases[] = {{8, 0, 8}, {8, -3, 8}, {8, 3, 3}, {8, 8, 8}, {8, 12, 8}, {1, 5, 1}};
    for (const auto& c : cases) EXPECT_EQ(route_k(c.k0, c.topk), c.want) << c.k0 << " " << c.topk;
}

TEST(Routing, GreedyPickTable) {
    struct pcase {
        const char* name;
        std::vector<float> b;  // biased scores; the unbiased score is 10 + id
        int k;
        std::vector<int> want;
    };
    const pcase cases[] = {
        {"descending", {0.1f, 0.9f, 0.5f, 0.7f}, 3, {1, 3, 2}},
        {"equal scores go to the lower id", {0.5f, 0.7f, 0.7f, 0.2f}, 2, {1, 2}},
        {"all equal", {0.3f, 0.3f, 0.3f, 0.3f}, 3, {0, 1, 2}},
        {"NaN never chosen", {NaN, 0.2f, NaN, 0.1f}, 2, {1, 3}},
        {"NaN rounds find nothing", {NaN, 0.2f, NaN, NaN}, 3, {1}},
        {"more rounds than experts", {0.4f, 0.6f}, 4, {1, 0}},
        {"-1e30 is not above the start", {-1e30f, -INF, 5.0f}, 3, {2}},
        {"just above -1e30", {-9.9e29f, -1e30f}, 2, {0}},
        {"infinite score", {1.0f, INF, 2.0f}, 2, {1, 2}},
        {"all NaN", {NaN, NaN}, 2, {}},
    };
    for (const pcase& c : cases) {
        const int E = (int)c.b.size();
        std::vector<float> s(E);
        for (int e = 0; e < E; e++) s[e] = 10.0f + e;
        std::vector<int32_t> ids(c.k, -7);
        std::vector<float> w(c.k, -7.0f);
        std::vector<uint8_t> taken(E, 0);
        const int32_t n = route_pick(s.data(), c.b.data(), E, c.k, ids.data(), w.data(), taken.data());
        ASSERT_EQ(n, (int32_t)c.want.size()) << c.name;
        for (int j = 0; j < n; j++) {
            EXPECT_EQ(ids[j], c.want[j]) << c.name << " round " << j;
            EXPECT_EQ(w[j], s[c.want[j]]) << c.name << ": weights take the unbiased score";
        }
        for (int e = 0; e < E; e++) EXPECT_EQ(taken[e], 0) << c.name << ": scratch left dirty";
    }
}

// The greedy rounds written plainly: round j scans every expert not chosen
// yet and keeps the first strictly above the best so far, from -1e30.
static int32_t greedy_rounds(const std::vector<float>& b, int k, std::vector<int32_t>* ids) {
    std::vector<uint8_t> taken(b.size(), 0);
    for (int j = 0; j < k; j++) {
        float best = -1e30f;
        int32_t pick = -1;
        for (size_t e = 0; e < b.size(); e++)
            if (!taken[e] && b[e] > best) {
                best = b[e];
                pick = (int32_t)e;
            }
        if (pick < 0) break;
        taken[(size_t)pick] = 1;
        ids->push_back(pick);
    }
    return (int32_t)ids->size();
}

TEST(Routing, PickMatchesGreedyRoundsOnRandomScores) {
    // Few distinct values, so equal scores are common; NaN, infinities and
    // -1e30 among them.
    const float values[] = {0.25f, 0.5f, 0.5f, 0.75f, 1.0f, -2.0f, NaN, INF, -INF, -1e30f, -9.9e29f, 0.0f, -0.0f};
    uint64_t st = 12345;
    for (int trial = 0; trial < 400; trial++) {
        const int E = 1 + trial % 300, k = 1 + (trial * 7) % 70;
        std::vector<float> b((size_t)E), s((size_t)E);
        for (int e = 0; e < E; e++) {
            st = st * 6364136223846793005ULL + 1442695040888963407ULL;
            const uint64_t r = st >> 33;
            b[(size_t)e] = r % 5 == 0 ? (float)(r % 1000) / 977.0f : values[r % (sizeof values / sizeof values[0])];
            s[(size_t)e] = (float)e + 0.5f;
        }
        std::vector<int32_t> want;
        const int32_t nw = greedy_rounds(b, k, &want);
        std::vector<int32_t> ids((size_t)k, -7);
        std::vector<float> w((size_t)k, -7.0f);
        std::vector<uint8_t> taken((size_t)E, 0);
        const int32_t n = route_pick(s.data(), b.data(), E, k, ids.data(), w.data(), taken.data());
        ASSERT_EQ(n, nw) << "trial " << trial;
        for (int j = 0; j < n; j++) {
            ASSERT_EQ(ids[(size_t)j], want[(size_t)j]) << "trial " << trial << " round " << j;
            ASSERT_EQ(w[(size_t)j], s[(size_t)want[(size_t)j]]) << "trial " << trial << " round " << j;
        }
        for (int e = 0; e < E; e++) ASSERT_EQ(taken[(size_t)e], 0) << "trial " << trial;
    }
}

TEST(Routing, CumulativeCutTable) {
    struct tcase {
        const char* name;
        float topp;
        std::vector<int> ids;
        std::vector<float> w;
        int want_n;
        std::vector<int> want_ids;  // first want_n after the call (all when no cut)
    };
    const tcase cases[] = {
        {"0.5 of 0.6 0.3 0.1 keeps one", 0.5f, {4, 2, 9}, {0.1f, 0.6f, 0.3f}, 1, {2}},
        {"sorted by weight", 0.95f, {4, 2, 9}, {0.1f, 0.6f, 0.3f}, 3, {2, 9, 4}},
        {"prefix reaching exactly", 0.9f, {1, 2, 3}, {0.5f, 0.25f, 0.25f}, 3, {1, 2, 3}},
        {"equal weights keep selection order", 0.6f, {5, 2, 7}, {0.3f, 0.3f, 0.4f}, 2, {7, 5}},
        {"topp 1: no cut, no sort", 1.0f, {4, 2, 9}, {0.1f, 0.6f, 0.3f}, 3, {4, 2, 9}},
        {"topp 0: no cut, no sort", 0.0f, {4, 2, 9}, {0.1f, 0.6f, 0.3f}, 3, {4, 2, 9}},
        {"negative topp", -0.5f, {4, 2, 9}, {0.1f, 0.6f, 0.3f}, 3, {4, 2, 9}},
        {"one expert stays", 0.3f, {6}, {0.2f}, 1, {6}},
        {"nothing to cut", 0.5f, {}, {}, 0, {}},
    };
    for (const tcase& c : cases) {
        std::vector<int32_t> ids(c.ids.begin(), c.ids.end());
        std::vector<float> w = c.w;
        const int32_t n = route_topp(ids.data(), w.data(), (int32_t)ids.size(), c.topp);
        ASSERT_EQ(n, c.want_n) << c.name;
        for (int j = 0; j < n; j++) EXPECT_EQ(ids[j], c.want_ids[j]) << c.name << " position " << j;
        // Weights travel with their ids.
        for (int j = 0; j < (int)ids.size(); j++)
            for (size_t i = 0; i < c.ids.size(); i++)
                if (c.ids[i] == ids[j]) {
                    EXPECT_EQ(w[j], c.w[i]) << c.name;
                }
    }
}

namespace {

// A model record with only what routing reads: E experts over hidden 4, the
// router row e has the single entry gain at column e % 4, so each logit is one
// exact product whatever the kernel's summation.
struct route_model {
    model m{};
    layer_weights lw{};
    std::vector<float> router, bias;
    std::vector<uint32_t> sel, heat, last;
    std::vector<int32_t> prev;
    uint32_t* sel_p[2];
    uint32_t* heat_p[2];
    uint32_t* last_p[2];
    int32_t* prev_p[2];
    int32_t prev_n[2] = {0, 0};

    route_model(int E, int k0, int norm, float scaling) {
        m.hidden_size = 4;
        m.n_routed_experts = E;
        m.num_experts_per_tok = k0;
        m.norm_topk_prob = norm;
        m.routed_scaling_factor = scaling;
        m.num_hidden_layers = 1;
        router.assign((size_t)E * 4, 0.0f);
        bias.assign(E, 0.0f);
        sel.assign(E, 0);
        heat.assign(E, 0);
        last.assign(E, 0);
        prev.assign(k0, -1);
        lw.router = router.data();
        lw.e_score_correction_bias = bias.data();
        lw.is_moe = 1;
        sel_p[0] = sel.data();
        heat_p[0] = heat.data();
        last_p[0] = last.data();
        prev_p[0] = prev.data();
        sel_p[1] = heat_p[1] = last_p[1] = nullptr;
        prev_p[1] = nullptr;
        m.sel_count = sel_p;
        m.heat = heat_p;
        m.last_use = last_p;
        m.prev_experts = prev_p;
        m.prev_experts_n = prev_n;
    }
    void gain(int e, float g) { router[(size_t)e * 4 + e % 4] = g; }
};

float sigmoid(float z) { return 1.0f / (expf(-z) + 1.0f); }

}  // namespace

// A block of rows is routed as the same rows one call at a time: the same
// experts, weights and zeroed outputs per row, and the counters advanced in
// row order, for blocks below and above the size routed in parallel.
TEST(Routing, BlockOfRowsMatchesRowsOneByOne) {
    globals_scope gs;
    const int saved_threads = omp_get_max_threads();
    struct bcase {
        int rows, k0, norm, topk;
        float topp;
    } const cases[] = {{1, 6, 1, 0, 0.0f},  {7, 6, 1, 0, 0.0f}, {8, 6, 0, 0, 0.0f},
                       {9, 6, 1, 4, 0.0f},  {37, 6, 1, 0, 0.7f}, {64, 1, 0, 0, 0.0f}};
    const int E = 40;
    for (const bcase& c : cases)
        for (int threads : {1, 3, 16}) {
            SCOPED_TRACE(testing::Message() << c.rows << " rows, k0 " << c.k0 << ", " << threads << " threads");
            omp_set_num_threads(threads);
            g_topk = c.topk;
            g_topp = c.topp;
            route_model blk(E, c.k0, c.norm, 1.5f), one(E, c.k0, c.norm, 1.5f);
            uint64_t st = 99;
            auto next = [&st]() {
                st = st * 6364136223846793005ULL + 1442695040888963407ULL;
                return (float)((int64_t)(st >> 40) % 2001 - 1000) / 250.0f;
            };
            for (size_t i = 0; i < blk.router.size(); i++) blk.router[i] = one.router[i] = next();
            for (int e = 0; e < E; e++) blk.bias[(size_t)e] = one.bias[(size_t)e] = e % 3 == 0 ? 0.5f : 0.0f;
            blk.heat[3] = one.heat[3] = 0xFFFFFFF0u;
            std::vector<float> x((size_t)c.rows * 4);
            for (float& v : x) v = next();
            // Equal logits in some rows: ties go to the lower id either way.
            for (int r = 0; r < c.rows; r += 5) x[(size_t)r * 4 + 1] = x[(size_t)r * 4];
            std::vector<float> out_b((size_t)c.rows * 4, 9.0f), out_o((size_t)c.rows * 4, 9.0f);
            moe_routes rb;
            moe_route(&blk.m, &blk.lw, 0, x.data(), c.rows, out_b.data(), &rb);
            for (int r = 0; r < c.rows; r++) {
                moe_routes ro;
                moe_route(&one.m, &one.lw, 0, x.data() + (size_t)r * 4, 1, out_o.data() + (size_t)r * 4, &ro);
                ASSERT_EQ(rb.count[r], ro.count[0]) << "row " << r;
                for (int j = 0; j < ro.count[0]; j++) {
                    ASSERT_EQ(rb.ids[(size_t)r * c.k0 + j], ro.ids[j]) << "row " << r << " pick " << j;
                    const float wb = rb.weights[(size_t)r * c.k0 + j], wo = ro.weights[j];
                    ASSERT_EQ(memcmp(&wb, &wo, 4), 0) << "row " << r << " pick " << j;
                }
                moe_routes_free(&ro);
            }
            moe_routes_free(&rb);
            EXPECT_TRUE(same_bits(out_b, out_o));
            EXPECT_EQ(blk.sel, one.sel);
            EXPECT_EQ(blk.heat, one.heat);
            EXPECT_EQ(blk.last, one.last);
            EXPECT_EQ(blk.m.use_clock, one.m.use_clock);
            EXPECT_EQ(blk.m.n_loaded, one.m.n_loaded);
            EXPECT_EQ(blk.prev, one.prev);
            EXPECT_EQ(blk.prev_n[0], one.prev_n[0]);
        }
    omp_set_num_threads(saved_threads);
}

// Weights: unbiased sigmoid scores, renormalized (sum from 0 plus 1e-20)
// when norm_topk_prob is on, times the scaling factor; bias only chooses.
TEST(Routing, WeightsCountersAndLastRow) {
    globals_scope gs;
    g_topk = 0;
    g_topp = 0;
    for (int norm : {1, 0}) {
        route_model r(6, 2, norm, 2.5f);
        for (int e = 0; e < 6; e++) r.gain(e, 1.0f);
        r.bias[5] = 3.0f;  // expert 5 wins by bias although its logit is lowest
        r.sel[5] = 0xFFFFFFFFu;
        r.heat[5] = 0xFFFFFFFFu;
        r.heat[1] = 7;
        // Row 0: logits 2 (e0, e4), -1 (e1, e5), 0.5 (e2), 0 (e3).
        // Row 1: logits e1 = e5 = 3, others 0.
        const float x[8] = {2.0f, -1.0f, 0.5f, 0.0f, 0.0f, 3.0f, 0.0f, 0.0f};
        float out[8];
        memset(out, 0x7f, sizeof out);
        moe_routes rt;
        moe_route(&r.m, &r.lw, 0, x, 2, out, &rt);
        ASSERT_EQ(rt.count[0], 2);
        ASSERT_EQ(rt.count[1], 2);
        EXPECT_EQ(rt.ids[0], 5);
        EXPECT_EQ(rt.ids[1], 0);  // 0 and 4 tie at logit 2: the lower id
        EXPECT_EQ(rt.ids[2], 5);
        EXPECT_EQ(rt.ids[3], 1);
        const float s0[2] = {sigmoid(-1.0f), sigmoid(2.0f)}, s1[2] = {sigmoid(3.0f), sigmoid(3.0f)};
        const float* ss[2] = {s0, s1};
        for (int row = 0; row < 2; row++) {
            float want[2] = {ss[row][0], ss[row][1]};
            if (norm) {
                float sum = 0.0f;
                sum += want[0];
                sum += want[1];
                sum += 1e-20f;
                want[0] = want[0] / sum;
                want[1] = want[1] / sum;
            }
            for (int j = 0; j < 2; j++) EXPECT_EQ(rt.weights[row * 2 + j], want[j] * 2.5f) << "row " << row << " norm " << norm;
        }
        for (float v : out) EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(r.m.n_loaded, 4u);
        EXPECT_EQ(r.sel[5], 1u);  // wrapped from 0xFFFFFFFF, then the second row: 0, 1
        EXPECT_EQ(r.heat[5], 0xFFFFFFFFu);
        EXPECT_EQ(r.heat[1], 8u);
        EXPECT_EQ(r.sel[0], 1u);
        EXPECT_EQ(r.sel[4], 0u);
        // use_clock advances per kept expert in order; last_use takes it.
        EXPECT_EQ(r.m.use_clock, 4u);
        EXPECT_EQ(r.last[0], 2u);
        EXPECT_EQ(r.last[5], 3u);
        EXPECT_EQ(r.last[1], 4u);
        // Only the last row is remembered.
        EXPECT_EQ(r.prev_n[0], 2);
        EXPECT_EQ(r.prev[0], 5);
        EXPECT_EQ(r.prev[1], 1);
        moe_routes_free(&rt);
    }
}

// TOPK caps the rounds, TOPP reorders by weight and cuts; the remembered
// selection is the final order. Rounds that find no candidate end the row:
// a row may keep fewer experts than asked, or none.
TEST(Routing, CutsAndRowsWithoutCandidates) {
    globals_scope gs;
    route_model r(6, 3, 1, 1.0f);
    for (int e = 0; e < 6; e++) r.gain(e, 1.0f);
    const float x[4] = {4.0f, 0.5f, 2.0f, -3.0f};  // logits e0 4, e1 .5, e2 2, e3 -3, e4 4, e5 .5
    float out[4];
    struct ccase {
        const char* name;
        int topk;
        float topp;
        std::vector<float> bias;
        std::vector<int> want;
    };
    const ccase cases[] = {
        {"plain", 0, 0.0f, {0, 0, 0, 0, 0, 0}, {0, 4, 2}},
        {"TOPK 1", 1, 0.0f, {0, 0, 0, 0, 0, 0}, {0}},
        {"TOPK above k0", 9, 0.0f, {0, 0, 0, 0, 0, 0}, {0, 4, 2}},
        {"bias picks order, TOPP resorts", 0, 0.99f, {0, 0, 0, 5, 0, 0}, {0, 4, 3}},
        {"TOPP cuts the low weight", 0, 0.6f, {0, 0, 0, 5, 0, 0}, {0, 4}},
        {"only two candidates", 0, 0.0f, {-INF, -INF, 0, -INF, 0, -INF}, {4, 2}},
        {"no candidate at all", 0, 0.0f, {-INF, -INF, -INF, -INF, -INF, NaN}, {}},
    };
    for (const ccase& c : cases) {
        g_topk = c.topk;
        g_topp = c.topp;
        r.bias = c.bias;
        r.lw.e_score_correction_bias = r.bias.data();
        const uint64_t loaded = r.m.n_loaded;
        moe_routes rt;
        moe_route(&r.m, &r.lw, 0, x, 1, out, &rt);
        ASSERT_EQ(rt.count[0], (int)c.want.size()) << c.name;
        for (size_t j = 0; j < c.want.size(); j++) EXPECT_EQ(rt.ids[j], c.want[j]) << c.name << " " << j;
        EXPECT_EQ(r.m.n_loaded - loaded, c.want.size()) << c.name;
        EXPECT_EQ(r.prev_n[0], (int)c.want.size()) << c.name;
        for (size_t j = 0; j < c.want.size(); j++) EXPECT_EQ(r.prev[j], c.want[j]) << c.name;
        moe_routes_free(&rt);
    }
}

// ---------------------------------------------------------------------------
// The cache on scripted calls of one layer of a generated checkpoint, with
// a router made so that each row picks exactly the two experts it names.

namespace {

model* fresh_model(const std::string& args, int cap, int expert_bits = 8, int dense_bits = 8) {
    const std::string dir = gen_model(args);
    if (dir.empty()) return nullptr;
    model* m = (model*)calloc(1, sizeof(model));
    model_init(m, dir.c_str(), cap, expert_bits, dense_bits);
    kv_alloc(m, 64);
    return m;
}

void script_router(model* m, int l) {
    layer_weights& lw = m->layers[l];
    const int E = m->n_routed_experts, hs = m->hidden_size;
    for (int e = 0; e < E; e++) {
        for (int j = 0; j < hs; j++) lw.router[(size_t)e * hs + j] = j == e ? 10.0f : 0.0f;
        lw.e_score_correction_bias[e] = 0.0f;
    }
}

// Rows naming their experts; x[r][e] = 1 for each named expert, with a
// small spread elsewhere so the rows differ.
std::vector<float> rows_for(const model* m, const std::vector<std::vector<int>>& picks) {
    const int hs = m->hidden_size;
    std::vector<float> x(picks.size() * hs);
    for (size_t r = 0; r < picks.size(); r++) {
        for (int j = 0; j < hs; j++) x[r * hs + j] = j < m->n_routed_experts ? 0.0f : 0.01f * (float)((j * 7 + r) % 5);
        for (int e : picks[r]) x[r * hs + e] = 1.0f;
    }
    return x;
}

std::vector<float> run_moe(model* m, int l, const std::vector<float>& x) {
    const int rows = (int)(x.size() / m->hidden_size);
    std::vector<float> out(x.size());
    moe(m, &m->layers[l], l, x.data(), rows, out.data());
    return out;
}

std::vector<int> cached(const model* m, int l) {
    std::vector<int> ids;
    for (int i = 0; i < m->cache_n[l]; i++) ids.push_back(m->cache_slots[l][i].expert);
    return ids;
}

uint64_t stamp_of(const model* m, int l, int e) {
    for (int i = 0; i < m->cache_n[l]; i++)
        if (m->cache_slots[l][i].expert == e) return m->cache_slots[l][i].stamp;
    return 0;
}

// Every expert of every main MoE layer resident in the cache.
void warm_all(model* m) {
    for (int l = 0; l < m->num_hidden_layers; l++) {
        if (!m->layers[l].is_moe) continue;
        for (int e = 0; e < m->n_routed_experts; e++) expert_load(m, l, e, &m->cache_slots[l][e], 1);
        m->cache_n[l] = m->n_routed_experts;
    }
}

}  // namespace

TEST(MoeCache, ScriptedHitsMissesAndReplacement) {
    const char* args = "tiny --prequant 4";
    model* m = fresh_model(args, 4);
    model* ref = fresh_model(args, 8);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(ref, nullptr);
    const int l = 1;
    script_router(m, l);
    script_router(ref, l);
    warm_all(ref);
    auto call = [&](const std::vector<std::vector<int>>& picks, const char* what) {
        const std::vector<float> x = rows_for(m, picks);
        const std::vector<float> got = run_moe(m, l, x);
        EXPECT_TRUE(same_bits(got, run_moe(ref, l, x))) << what << ": output differs from all-resident";
    };

    // Six misses into an empty cache of four: scratch 5, 4, 3, 2 are appended
    // in that order with increasing stamps; the first two misses are not kept.
    call({{0, 1}, {2, 3}, {4, 5}}, "first");
    EXPECT_EQ(m->n_miss, 6u);
    EXPECT_EQ(m->n_hit, 0u);
    EXPECT_EQ(m->n_loaded, 6u);
    EXPECT_EQ(cached(m, l), (std::vector<int>{5, 4, 3, 2}));
    for (int i = 1; i < 4; i++) EXPECT_LT(m->cache_slots[l][i - 1].stamp, m->cache_slots[l][i].stamp);

    // Hits renew stamps in unique-list order and insert nothing.
    const uint64_t before = m->lru_clock;
    call({{2, 5}}, "hits");
    EXPECT_EQ(m->n_hit, 2u);
    EXPECT_EQ(m->n_miss, 6u);
    EXPECT_EQ(cached(m, l), (std::vector<int>{5, 4, 3, 2}));
    EXPECT_EQ(stamp_of(m, l, 2), before + 1);
    EXPECT_EQ(stamp_of(m, l, 5), before + 2);

    // Two misses replace the two least recently stamped (experts 4, then 3).
    call({{6, 7}}, "replace");
    EXPECT_EQ(m->n_miss, 8u);
    EXPECT_EQ(cached(m, l), (std::vector<int>{5, 7, 6, 2}));
    EXPECT_GT(stamp_of(m, l, 7), stamp_of(m, l, 5));
    EXPECT_GT(stamp_of(m, l, 6), stamp_of(m, l, 7));

    // An expert chosen by several rows loads once and runs once on all of them.
    call({{0, 1}, {1, 0}, {0, 1}}, "shared rows");
    EXPECT_EQ(m->n_miss, 10u);
    EXPECT_EQ(m->n_loaded, 6u + 2 + 2 + 6);

    // Pinned experts are hits that touch no stamp, also when also cached.
    expert_slot* pin = (expert_slot*)calloc(2, sizeof(expert_slot));
    ASSERT_EQ(expert_load(m, l, 7, &pin[0], 1), 0);
    ASSERT_EQ(expert_load(m, l, 3, &pin[1], 1), 0);
    m->pin_slots[l] = pin;
    m->pin_n[l] = 2;
    std::vector<uint64_t> stamps;
    for (int i = 0; i < m->cache_n[l]; i++) stamps.push_back(m->cache_slots[l][i].stamp);
    const std::vector<int> held = cached(m, l);
    const uint64_t hits = m->n_hit, clock = m->lru_clock;
    call({{3, 7}}, "pinned");
    EXPECT_EQ(m->n_hit, hits + 2);
    EXPECT_EQ(m->lru_clock, clock);
    EXPECT_EQ(cached(m, l), held);
    for (int i = 0; i < m->cache_n[l]; i++) EXPECT_EQ(m->cache_slots[l][i].stamp, stamps[i]);

    // Equal smallest stamps: the lower index goes.
    const std::vector<int> now = cached(m, l);
    m->cache_slots[l][0].stamp = 50;
    m->cache_slots[l][1].stamp = 50;
    m->cache_slots[l][2].stamp = 60;
    m->cache_slots[l][3].stamp = 70;
    int absent = -1;
    for (int e = 0; e < 8 && absent < 0; e++)
        if (std::find(now.begin(), now.end(), e) == now.end() && e != 3 && e != 7) absent = e;
    ASSERT_GE(absent, 0);
    call({{absent, 7}}, "tie");
    EXPECT_EQ(m->cache_slots[l][0].expert, absent);
    EXPECT_EQ(m->cache_slots[l][1].expert, now[1]);
    EXPECT_EQ(m->cache_slots[l][0].stamp, m->lru_clock);
}

// A cache of one slot: every insertion replaces slot 0 with the last miss.
TEST(MoeCache, SingleSlotCache) {
    model* m = fresh_model("tiny --prequant 8", 1);
    ASSERT_NE(m, nullptr);
    const int l = 2;
    script_router(m, l);
    run_moe(m, l, rows_for(m, {{0, 1}, {2, 3}}));
    EXPECT_EQ(cached(m, l), std::vector<int>{3});
    run_moe(m, l, rows_for(m, {{4, 5}}));
    EXPECT_EQ(cached(m, l), std::vector<int>{5});
    run_moe(m, l, rows_for(m, {{5, 6}}));
    EXPECT_EQ(cached(m, l), std::vector<int>{6});
    EXPECT_EQ(m->n_hit, 1u);
    EXPECT_EQ(m->n_miss, 7u);
}

// More than 64 distinct experts in one call run in batches of 64 through the
// 64 scratch slots, with a cache far smaller than a batch.
TEST(MoeCache, SeveralBatches) {
    const char* args = "tiny --prequant 4 --no-mtp --set n_routed_experts=200 --set num_experts_per_tok=8";
    model* m = fresh_model(args, 3);
    model* ref = fresh_model(args, 200);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(ref, nullptr);
    warm_all(ref);
    const int hs = m->hidden_size, rows = 120;
    std::vector<float> x((size_t)rows * hs);
    uint64_t st = 12345;
    for (float& v : x) {
        st = st * 6364136223846793005ULL + 1442695040888963407ULL;
        v = (float)((int64_t)(st >> 40) % 2001 - 1000) / 400.0f;
    }
    for (int l = 1; l <= 2; l++) {
        const uint64_t miss0 = m->n_miss;
        const std::vector<float> got = run_moe(m, l, x);
        EXPECT_GT(m->n_miss - miss0, 128u) << "layer " << l << ": fewer than three batches";
        EXPECT_TRUE(same_bits(got, run_moe(ref, l, x))) << "layer " << l;
        EXPECT_EQ(m->cache_n[l], 3);
        EXPECT_TRUE(same_bits(run_moe(m, l, x), got)) << "layer " << l << " again";
    }
}

// Rows whose routing finds no expert get the shared expert alone.
TEST(MoeCache, RowsWithoutExpertsGetTheSharedExpert) {
    model* m = fresh_model("tiny --prequant 4", 2, 8, 16);
    ASSERT_NE(m, nullptr);
    const int l = 1, hs = m->hidden_size, E = m->n_routed_experts;
    layer_weights& lw = m->layers[l];
    for (int e = 0; e < E; e++) lw.e_score_correction_bias[e] = -INF;
    const std::vector<float> x = rows_for(m, {{0, 1}, {2, 3}});
    const std::vector<float> got = run_moe(m, l, x);
    EXPECT_EQ(m->n_loaded, 0u);
    EXPECT_EQ(m->n_miss, 0u);
    EXPECT_EQ(m->prev_experts_n[l], 0);
    const int inner = m->n_shared_experts * m->moe_intermediate_size;
    std::vector<float> g(2 * inner), u(2 * inner), y(2 * hs);
    matmul_qt(g.data(), x.data(), &lw.shared_gate_proj, 2);
    matmul_qt(u.data(), x.data(), &lw.shared_up_proj, 2);
    for (int i = 0; i < 2 * inner; i++) g[i] = g[i] / (expf(-g[i]) + 1.0f) * u[i];
    matmul_qt(y.data(), g.data(), &lw.shared_down_proj, 2);
    EXPECT_TRUE(same_bits(got, y));
}

// ---------------------------------------------------------------------------
// Whole forwards: the same logits bitwise however the experts are read and
// cached, against a run with every expert resident.

namespace {

struct read_way {
    const char* name;
    int cap, mmap, direct, drop;
};

const read_way READ_WAYS[] = {
    {"pread, cache of all experts (cold)", 8, 0, 0, 0},
    {"pread, cache 1", 1, 0, 0, 0},
    {"pread, cache 3", 3, 0, 0, 0},
    {"mmap, cache 2", 2, 1, 0, 0},
    {"direct, cache 2", 2, 0, 1, 0},
    {"drop, cache 2", 2, 0, 0, 1},
    {"mmap + direct + drop, cache 1", 1, 1, 1, 1},
};

// A prefill of six tokens, then three single-token steps.
std::vector<float> schedule(model* m) {
    const int V = m->vocab_size;
    std::vector<float> all;
    int32_t toks[6];
    for (int i = 0; i < 6; i++) toks[i] = (i * 37 + 11) % V;
    float* p = step_all(m, toks, 6, 0);
    all.insert(all.end(), p, p + 6 * V);
    free(p);
    for (int i = 0; i < 3; i++) {
        p = step1(m, (i * 53 + 5) % V, 6 + i);
        all.insert(all.end(), p, p + V);
        free(p);
    }
    return all;
}

}  // namespace

TEST(MoeForward, LogitsIdenticalEveryWayOfReading) {
    const char* const checkpoints[] = {
        "tiny",
        "tiny --prequant 8",
        "tiny --prequant 4",
        "tiny --prequant 2",
        "tiny --prequant 4 --layout gaps",
        "tiny --prequant 4 --layout unaligned",
        "tiny --prequant 4 --layout direct",
        "tiny --prequant 4 --expert-order dgu",
    };
    globals_scope gs;
    for (const char* args : checkpoints) {
        g_mmap = g_direct = g_drop = 0;
        model* base = fresh_model(args, 8);
        ASSERT_NE(base, nullptr) << args;
        warm_all(base);
        const std::vector<float> want = schedule(base);
        EXPECT_EQ(base->n_miss, 0u) << args;
        for (const read_way& w : READ_WAYS) {
            g_mmap = w.mmap;
            g_direct = w.direct;
            g_drop = w.drop;
            model* m = fresh_model(args, w.cap);
            ASSERT_NE(m, nullptr);
            EXPECT_TRUE(same_bits(schedule(m), want)) << args << " [" << w.name << "]";
            EXPECT_GT(m->n_miss, 0u) << args << " [" << w.name << "]";
            EXPECT_LE(m->cache_n[1], w.cap);
        }
    }
}

// Float experts and float dense weights, streamed through a cache of one or
// two slots: logits within 1e-5 of each row's logit range of the float64
// reference, with the same greedy token wherever the reference is decided.
TEST(MoeForward, StreamedExpertsMatchFloat64Reference) {
    const char* args = "tiny --no-indexer";
    ref_model ref;
    ASSERT_TRUE(ref_load(gen_model(args), &ref));
    globals_scope gs;
    const int n = 10;
    std::vector<int32_t> toks(n);
    for (int cap : {1, 2}) {
        g_mmap = cap == 2;
        model* m = fresh_model(args, cap, 16, 16);
        ASSERT_NE(m, nullptr);
        const int V = m->vocab_size;
        for (int i = 0; i < n; i++) toks[i] = (int32_t)((i * 37 + 11) % V);
        const std::vector<std::vector<double>> want = ref_logits(ref, toks);
        float* got = step_all(m, toks.data(), n, 0);
        int decided = 0;
        for (int r = 0; r < n; r++) {
            double lo = want[r][0], hi = want[r][0], worst = 0;
            for (int i = 0; i < V; i++) {
                lo = std::min(lo, want[r][i]);
                hi = std::max(hi, want[r][i]);
            }
            const double tol = 1e-5 * (hi - lo);
            size_t gbest = 0, rbest = 0;
            for (int i = 0; i < V; i++) {
                worst = std::max(worst, std::fabs(got[(size_t)r * V + i] - want[r][i]));
                if (got[(size_t)r * V + i] > got[(size_t)r * V + gbest]) gbest = i;
                if (want[r][i] > want[r][rbest]) rbest = i;
            }
            EXPECT_LE(worst, tol) << "cap " << cap << " row " << r;
            std::vector<double> sorted = want[r];
            std::sort(sorted.rbegin(), sorted.rend());
            if (sorted[0] - sorted[1] > 2 * tol) {
                decided++;
                EXPECT_EQ(gbest, rbest) << "cap " << cap << " row " << r;
            }
        }
        EXPECT_GE(decided, 5) << "cap " << cap;
        EXPECT_GT(m->n_miss, 0u);
        free(got);
    }
}

namespace {

// The defined order, one expert at a time: every expert of the unique list
// (rows ascending, each row's ids in order) on its gathered rows through
// expert_gate_up, the silu and matmul_qt, mixed into its rows with fmaf, and
// the shared expert added last.
std::vector<float> moe_one_at_a_time(model* m, int l, const std::vector<float>& x) {
    const int hs = m->hidden_size, mi = m->moe_intermediate_size;
    const int rows = (int)(x.size() / hs);
    layer_weights& lw = m->layers[l];
    std::vector<float> scratch(x.size());
    moe_routes rt;
    moe_route(m, &lw, l, x.data(), rows, scratch.data(), &rt);
    std::vector<int> uniq;
    for (int r = 0; r < rows; r++)
        for (int j = 0; j < rt.count[r]; j++)
            if (std::find(uniq.begin(), uniq.end(), rt.ids[r * rt.k0 + j]) == uniq.end())
                uniq.push_back(rt.ids[r * rt.k0 + j]);
    // Each expert runs once on its gathered rows, as a block.
    std::vector<float> want(x.size(), 0.0f);
    for (int e : uniq) {
        expert_slot s{};
        EXPECT_EQ(expert_load(m, l, e, &s, 1), 0);
        std::vector<int> rs;
        std::vector<float> ws, xg;
        for (int r = 0; r < rows; r++)
            for (int j = 0; j < rt.count[r]; j++)
                if (rt.ids[r * rt.k0 + j] == e) {
                    rs.push_back(r);
                    ws.push_back(rt.weights[r * rt.k0 + j]);
                    xg.insert(xg.end(), x.begin() + r * hs, x.begin() + (r + 1) * hs);
                }
        const int c = (int)rs.size();
        std::vector<float> g((size_t)c * mi), u((size_t)c * mi), y((size_t)c * hs);
        expert_gate_up(g.data(), u.data(), xg.data(), &s.gate, &s.up, c);
        for (size_t i = 0; i < g.size(); i++) g[i] = g[i] / (expf(-g[i]) + 1.0f) * u[i];
        matmul_qt(y.data(), g.data(), &s.down, c);
        for (int i = 0; i < c; i++)
            for (int k = 0; k < hs; k++) want[rs[i] * hs + k] = fmaf(ws[i], y[i * hs + k], want[rs[i] * hs + k]);
    }
    moe_routes_free(&rt);
    const int inner = m->n_shared_experts * mi;
    std::vector<float> sg((size_t)rows * inner), su((size_t)rows * inner), sy((size_t)rows * hs);
    matmul_qt(sg.data(), x.data(), &lw.shared_gate_proj, rows);
    matmul_qt(su.data(), x.data(), &lw.shared_up_proj, rows);
    for (size_t i = 0; i < sg.size(); i++) sg[i] = sg[i] / (expf(-sg[i]) + 1.0f) * su[i];
    matmul_qt(sy.data(), sg.data(), &lw.shared_down_proj, rows);
    for (size_t i = 0; i < want.size(); i++) want[i] = want[i] + sy[i];
    return want;
}

std::vector<float> random_rows(const model* m, int rows, uint64_t seed) {
    std::vector<float> x((size_t)rows * m->hidden_size);
    for (float& v : x) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        v = (float)((int64_t)(seed >> 40) % 2001 - 1000) / 400.0f;
    }
    return x;
}

}  // namespace

// Each row accumulates its experts with fmaf in unique-list order (rows
// ascending, each row's ids in order), and the shared expert is added last.
TEST(MoeCache, MixOrderAndSharedExpertLast) {
    model* m = fresh_model("tiny --prequant 4", 8, 8, 16);
    ASSERT_NE(m, nullptr);
    const int l = 2, hs = m->hidden_size;
    const int rows = 3;
    std::vector<float> x((size_t)rows * hs);
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i * 29 % 17) - 8) / 5.0f;
    const std::vector<float> want = moe_one_at_a_time(m, l, x);
    EXPECT_TRUE(same_bits(run_moe(m, l, x), want));
}

// The experts of a batch are computed together (in groups, with the shared
// expert) and mixed afterwards: bitwise the defined order for every storage
// kind, integer-dot on and off, blocks from one row to many groups of rows,
// and any thread count.
TEST(MoeCache, BatchedExpertsMatchOneAtATime) {
    struct ckpt {
        const char* args;
        int expert_bits, dense_bits;
    } ckpts[] = {
        {"tiny --prequant 8", 8, 8},  {"tiny --prequant 4", 8, 16}, {"tiny --prequant 2", 8, 4},
        {"tiny", 4, 8},               {"tiny", 16, 16},
    };
    const int saved_idot = g_idot, saved_threads = omp_get_max_threads();
    for (const ckpt& c : ckpts) {
        model* m = fresh_model(c.args, 8, c.expert_bits, c.dense_bits);
        ASSERT_NE(m, nullptr) << c.args;
        for (int idot : {1, 0})
            for (int rows : {1, 2, 7, 2000}) {
                g_idot = idot;
                const std::vector<float> x = random_rows(m, rows, 77 + rows);
                omp_set_num_threads(1);
                const std::vector<float> want = moe_one_at_a_time(m, 1, x);
                for (int threads : {1, 5, 16}) {
                    omp_set_num_threads(threads);
                    EXPECT_TRUE(same_bits(run_moe(m, 1, x), want))
                        << c.args << " bits " << c.expert_bits << " idot " << idot << " rows " << rows << " threads "
                        << threads;
                }
            }
    }
    g_idot = saved_idot;
    omp_set_num_threads(saved_threads);
}
