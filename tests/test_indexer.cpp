// Sparse-attention indexer: selection, scores and LayerNorm against scalar
// references written here (exact), and whole forwards on the tiny preset
// against the float64 reference's own scores, lists and sparse attention.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "runtime/forward.h"
#include "runtime/hooks.h"
#include "runtime/indexer.h"
#include "runtime/kv.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "support/gen_fixture.h"
#include "support/model_cache.h"
#include "support/ref_model.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

std::mt19937 g_rng(20250919);
float frand(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(g_rng); }

bool same_bits(const float* a, const float* b, size_t n) { return memcmp(a, b, n * sizeof(float)) == 0; }

std::vector<int32_t> select_list(const std::vector<float>& sc, int64_t k) {
    std::vector<int32_t> list(sc.size() + 1, -7);
    std::vector<float> work(sc.size() + 1);
    const int32_t n = indexer_select(sc.data(), (int64_t)sc.size(), k, list.data(), work.data());
    EXPECT_EQ(list[std::max<int64_t>(n, 0)], -7) << "wrote past its count";
    list.resize(std::max(n, 0));
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// Selection

TEST(IndexerSelect, TiesThresholdsAndNaN) {
    struct tcase {
        const char* name;
        std::vector<float> scores;
        int64_t k;
        std::vector<int32_t> want;
    } cases[] = {
        {"threshold tie only: pass 2 takes the lowest", {0.2f, 0.5f, 0.5f, 0.1f, 0.5f, 0.3f}, 2, {1, 2}},
        {"one above, one of two equal", {0.9f, 0.1f, 0.7f, 0.7f}, 2, {0, 2}},
        {"one above, both equal", {0.9f, 0.1f, 0.7f, 0.7f}, 3, {0, 2, 3}},
        {"all zero: the lowest positions", {0, 0, 0, 0, 0, 0}, 3, {0, 1, 2}},
        {"k above n: above the minimum first", {0.3f, 0.1f, 0.2f}, 5, {0, 2, 1}},
        {"k = n", {0.3f, 0.1f, 0.2f, 0.1f}, 4, {0, 2, 1, 3}},
        {"k = 1", {0.3f, 0.4f, 0.4f}, 1, {1}},
        {"k = 0: no room", {0.3f, 0.4f}, 0, {}},
        {"k negative: no room", {0.3f, 0.4f}, -3, {}},
        {"no scores", {}, 2, {}},
        {"negative scores", {-0.5f, -0.1f, -0.3f}, 2, {1, 2}},
        {"signed zeros are equal", {-0.0f, 0.0f, -1.0f}, 1, {0}},
        {"infinities", {Inf, 1.0f, -Inf, Inf}, 2, {0, 3}},
        {"infinities and a finite", {Inf, 1.0f, -Inf, Inf}, 3, {0, 3, 1}},
        {"NaN skipped", {NaN, 0.5f, NaN, 0.1f}, 2, {1, 3}},
        {"NaN ranks last, lowest first", {NaN, 0.5f, NaN, 0.1f}, 3, {1, 3, 0}},
        {"NaN after minus infinity", {-Inf, NaN, -Inf}, 3, {0, 2, 1}},
        {"all NaN", {NaN, NaN, NaN}, 2, {0, 1}},
        {"NaN between ties", {0.5f, NaN, 0.5f, 0.5f}, 2, {0, 2}},
    };
    for (const tcase& c : cases) EXPECT_EQ(select_list(c.scores, c.k), c.want) << c.name;
}

// Random scores with many repeats (and NaN) against a plain ranking by
// (score descending, position ascending): the same set, K distinct entries,
// those above the threshold before those equal to it, each part ascending.
TEST(IndexerSelect, AgreesWithRankingOnRandomScores) {
    for (int n : {1, 2, 7, 64, 301}) {
        for (int64_t k : {1, 3, 16, 64, 400}) {
            std::vector<float> sc(n);
            for (float& s : sc) {
                const float u = frand(0, 1);
                s = u < 0.05f ? NaN : std::floor(frand(-4, 4)) * 0.25f;
            }
            const std::vector<int32_t> got = select_list(sc, k);
            std::vector<int32_t> order(n);
            for (int i = 0; i < n; i++) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                if (std::isnan(sc[a]) || std::isnan(sc[b])) return !std::isnan(sc[a]) && std::isnan(sc[b]);
                return sc[a] > sc[b];
            });
            const int64_t K = std::min<int64_t>(n, k);
            ASSERT_EQ((int64_t)got.size(), K) << "n=" << n << " k=" << k;
            std::vector<int32_t> want(order.begin(), order.begin() + K), have = got;
            std::sort(want.begin(), want.end());
            std::sort(have.begin(), have.end());
            EXPECT_EQ(have, want) << "n=" << n << " k=" << k;
            int64_t numbers = 0;
            for (float s : sc) numbers += !std::isnan(s);
            const float thr = numbers > 0 ? sc[order[std::min(K, numbers) - 1]] : 0;
            auto part = [&](int32_t t) { return std::isnan(sc[t]) ? 2 : sc[t] > thr ? 0 : sc[t] == thr ? 1 : 3; };
            for (size_t i = 1; i < got.size(); i++) {
                const int a = part(got[i - 1]), b = part(got[i]);
                EXPECT_TRUE(b < 3 && (a < b || (a == b && got[i - 1] < got[i])))
                    << "n=" << n << " k=" << k << " entry " << i;
            }
        }
    }
}

TEST(IndexerSelect, ComparatorTable) {
    struct tcase {
        float a, b;
        int want;
    } cases[] = {{1, 2, 1}, {2, 1, -1}, {1, 1, 0}, {-0.0f, 0.0f, 0}, {NaN, 1, 0}, {1, NaN, 0}, {-Inf, Inf, 1}};
    for (const tcase& c : cases) EXPECT_EQ(cmp_fdesc(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// ---------------------------------------------------------------------------
// Scores and LayerNorm

namespace {

// The defined score arithmetic, written out again.
float score_plain(const float* qi, const float* wts, const float* key, int nh, int hd) {
    float acc = 0.0f;
    for (int h = 0; h < nh; h++) {
        float dot = 0.0f;
        for (int i = 0; i < hd; i++) dot = dot + qi[h * hd + i] * key[i];
        const float a = (1.0f / sqrtf((float)hd)) * dot;
        if (a > 0.0f) acc = fmaf(a, wts[h], acc);
    }
    return (1.0f / sqrtf((float)nh)) * acc;
}

}  // namespace

// Lengths around both vector widths, index widths up to 256, and keys that
// make a head's product zero, negative or NaN: bit for bit the plain form.
TEST(IndexerScores, BlocksMatchPlainArithmetic) {
    for (int hd : {1, 4, 8, 32, 256}) {
        for (int nh : {1, 2, 5}) {
            for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 33, 50}) {
                std::vector<float> qi((size_t)nh * hd), wts(nh), ik((size_t)n * hd + 1), got(n + 1, 42.0f);
                for (float& v : qi) v = frand(-1, 1);
                for (float& v : wts) v = frand(-2, 2);
                for (float& v : ik) v = frand(-1, 1);
                if (n > 3) {
                    for (int i = 0; i < hd; i++) ik[(size_t)2 * hd + i] = 0.0f;  // every product 0
                    ik[(size_t)3 * hd] = NaN;                                     // NaN product: not positive
                }
                if (nh > 1) wts[1] = n % 2 ? NaN : Inf;
                indexer_scores(qi.data(), wts.data(), ik.data(), n, nh, hd, got.data());
                for (int t = 0; t < n; t++) {
                    const float want = score_plain(qi.data(), wts.data(), ik.data() + (size_t)t * hd, nh, hd);
                    EXPECT_TRUE(same_bits(&got[t], &want, 1) ||
                                (std::isnan(got[t]) && std::isnan(want)))
                        << "hd=" << hd << " nh=" << nh << " n=" << n << " t=" << t << ": " << got[t] << " vs " << want;
                    const float ref = indexer_score_ref(qi.data(), wts.data(), ik.data() + (size_t)t * hd, nh, hd);
                    EXPECT_TRUE(same_bits(&ref, &want, 1) || (std::isnan(ref) && std::isnan(want)));
                }
                EXPECT_EQ(got[n], 42.0f) << "wrote past n";
            }
        }
    }
}

// A head counts only where its scaled product is positive, whatever its
// weight; a negative weight lowers the score where its head fires.
TEST(IndexerScores, HeadsFireOnlyWhenPositive) {
    // Two heads of width 2; key (1, 0) lets head 0 see q0[0], head 1 q1[0].
    struct tcase {
        const char* name;
        float q0, q1, w0, w1;
        double want;  // in units of 1/sqrt(2 * 2)
    } cases[] = {
        {"both fire", 1, 2, 1, 1, 3},
        {"head 1 negative product: its weight is ignored", 1, -2, 1, 100, 1},
        {"head 0 zero product", 0, 2, 100, 1, 2},
        {"negative weight lowers", 1, 2, 1, -1, -1},
        {"no head fires", -1, -2, 5, 5, 0},
    };
    for (const tcase& c : cases) {
        const float qi[4] = {c.q0, 0, c.q1, 0}, wts[2] = {c.w0, c.w1}, key[2] = {1, 0};
        float got = -1;
        indexer_scores(qi, wts, key, 1, 2, 2, &got);
        EXPECT_NEAR(got, c.want / 2.0, 1e-6) << c.name;
    }
}

TEST(IndexerLayernorm, ExactAgainstPlainArithmetic) {
    for (int n : {0, 1, 3, 8, 64, 257}) {
        std::vector<float> x(n + 1), w(n + 1), b(n + 1);
        for (int i = 0; i <= n; i++) x[i] = frand(-3, 5), w[i] = frand(0.5f, 1.5f), b[i] = frand(-0.1f, 0.1f);
        std::vector<float> want = x, got = x;
        if (n > 0) {
            double s = 0, v = 0;
            for (int i = 0; i < n; i++) s += x[i];
            const double mean = s / n;
            for (int i = 0; i < n; i++) v += (x[i] - mean) * (x[i] - mean);
            const float inv = 1.0f / sqrtf((float)(v / n) + 1e-6f);
            for (int i = 0; i < n; i++) want[i] = fmaf((float)(x[i] - mean) * inv, w[i], b[i]);
        }
        layernorm(got.data(), w.data(), b.data(), n);
        EXPECT_TRUE(same_bits(got.data(), want.data(), n + 1)) << "n=" << n;
    }
    // A constant row has no spread: every value becomes its bias.
    std::vector<float> x(5, 2.5f), w(5, 3.0f), b = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    layernorm(x.data(), w.data(), b.data(), 5);
    EXPECT_EQ(x, b);
}

// ---------------------------------------------------------------------------
// Whole forwards on the tiny preset (float weights unless stated)

namespace {

const int KV_CAP = 64;

model* load(const std::string& args, int dense_bits = 16) { return cached_model(args, dense_bits, KV_CAP); }

const ref_model& reference(const std::string& args) { return cached_reference(args); }

std::vector<int32_t> prompt(const model* m, int n, int salt = 0) {
    std::vector<int32_t> t(n);
    for (int i = 0; i < n; i++) t[i] = (int32_t)((i * 37 + 11 + salt * 101) % m->vocab_size);
    return t;
}

template <typename T>
struct value_scope {
    T* p;
    T saved;
    value_scope(T* at, T v) : p(at), saved(*at) { *p = v; }
    ~value_scope() { *p = saved; }
};

struct threads_scope {
    int saved = omp_get_max_threads();
    explicit threads_scope(int n) { omp_set_num_threads(n); }
    ~threads_scope() { omp_set_num_threads(saved); }
};

// The lists one layer attended with, per row (empty: dense), as sets.
typedef std::vector<std::vector<int>> layer_lists;

// One block through every layer of the bound sequence, recording after each
// layer the lists it used; logits of every row.
std::vector<float> run_block(model* m, const std::vector<int32_t>& toks, int32_t pos,
                             std::vector<layer_lists>* seen = nullptr) {
    const int32_t n = (int32_t)toks.size(), D = m->hidden_size, V = m->vocab_size;
    std::vector<float> x((size_t)n * D), nb(x.size()), ob(x.size()), y(D), out((size_t)n * V);
    for (int32_t r = 0; r < n; r++) embed_row(m, toks[r], x.data() + (size_t)r * D);
    for (int32_t l = 0; l < m->num_hidden_layers; l++) {
        layer_forward_rows(m, &m->layers[l], l, x.data(), n, pos, nullptr, nullptr, nb.data(), ob.data());
        if (!seen) continue;
        layer_lists ll(n);
        if (m->dsa_on && m->topk_rows == n)
            for (int32_t r = 0; r < n; r++) {
                const int32_t* e = m->topk_idx + (int64_t)r * m->index_topk;
                ll[r].assign(e, e + m->topk_cnt[r]);
                std::sort(ll[r].begin(), ll[r].end());
            }
        seen->push_back(ll);
    }
    for (int32_t r = 0; r < n; r++) {
        rms_norm(y.data(), x.data() + (size_t)r * D, m->final_norm, D, m->rms_norm_eps);
        matmul_qt(out.data() + (size_t)r * V, y.data(), &m->lm_head, 1);
    }
    return out;
}

// The same tokens as consecutive blocks of the given sizes; every row's logits.
std::vector<float> run_blocks(model* m, const std::vector<int32_t>& toks, const std::vector<int>& sizes,
                              std::vector<layer_lists>* seen = nullptr) {
    std::vector<float> all;
    int32_t pos = 0;
    std::vector<layer_lists> s;
    for (int size : sizes) {
        const std::vector<int32_t> part(toks.begin() + pos, toks.begin() + pos + size);
        std::vector<layer_lists> block;
        const std::vector<float> out = run_block(m, part, pos, seen ? &block : nullptr);
        all.insert(all.end(), out.begin(), out.end());
        if (seen) {
            if (s.empty()) s.resize(block.size());
            for (size_t l = 0; l < block.size(); l++) s[l].insert(s[l].end(), block[l].begin(), block[l].end());
        }
        pos += size;
    }
    if (seen) *seen = s;
    return all;
}

double range_of(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
}

// Largest difference of a row from the reference, in units of the row's range.
double worst_rel(const std::vector<float>& got, const std::vector<std::vector<double>>& ref, int V) {
    double worst = 0;
    for (size_t r = 0; r < ref.size(); r++)
        for (int i = 0; i < V; i++)
            worst = std::max(worst, std::fabs(got[r * V + i] - ref[r][i]) / range_of(ref[r]));
    return worst;
}

// The reference's selections are meaningful only where its K-th and
// (K+1)-th scores are clearly apart (or exactly equal, where the position
// decides): the fixtures are chosen so that every row is.
void expect_decided(const std::vector<ref_dsa_layer>& trace, int k, const std::string& what) {
    for (size_t l = 0; l < trace.size(); l++)
        for (size_t t = 0; t < trace[l].scores.size(); t++) {
            std::vector<double> s = trace[l].scores[t];
            if ((int)s.size() <= k) continue;
            std::sort(s.rbegin(), s.rend());
            const double gap = s[k - 1] - s[k];
            EXPECT_TRUE(gap == 0 ? s[k] == 0 : gap > 1e-4 * (std::fabs(s[0]) + 1e-3))
                << what << ": layer " << l << " row " << t << " has a near tie at the threshold (" << gap << ")";
        }
}

const char* const TINY = "tiny";

}  // namespace

// Index keys, lists and logits of a long prompt (24 positions, k = 4) match
// the reference's own indexer; attending densely would be far off.
TEST(Indexer, LongContextMatchesSparseReference) {
    model* m = load(TINY);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->dsa_on, 1);
    ASSERT_EQ(m->index_topk, 4);
    const int T = 24, V = m->vocab_size, hd = m->index_head_dim;
    const std::vector<int32_t> toks = prompt(m, T);
    const ref_model& R = reference(TINY);
    std::vector<ref_dsa_layer> trace;
    const std::vector<std::vector<double>> want = ref_logits(R, toks);
    ref_hidden(R, toks, &trace);
    expect_decided(trace, 4, "tiny");
    ref_model dense = R;
    dense.dsa = false;
    const std::vector<std::vector<double>> want_dense = ref_logits(dense, toks);

    struct tcase {
        const char* name;
        int absorb;
        std::vector<int> blocks;
    } cases[] = {
        {"plain prefill", -1, {24}},
        {"absorbed prefill", 1, {24}},
        {"prefill then single steps", -1, {10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"blocks of 4 and 6", -1, {4, 6, 4, 6, 4}},
    };
    for (const tcase& c : cases) {
        value_scope<int> a(&g_absorb, c.absorb);
        std::vector<layer_lists> seen;
        const std::vector<float> got = run_blocks(m, toks, c.blocks, &seen);
        ASSERT_EQ(seen.size(), trace.size());
        for (size_t l = 0; l < seen.size(); l++)
            for (int t = 0; t < T; t++)
                EXPECT_EQ(seen[l][t], trace[l].lists[t]) << c.name << ": layer " << l << " row " << t;
        EXPECT_LE(worst_rel(got, want, V), 1e-5) << c.name;
        EXPECT_GT(worst_rel(got, want_dense, V), 1e-2) << c.name << ": sparse and dense should differ";
        for (int l = 0; l < m->num_hidden_layers; l++)
            for (int t = 0; t < T; t++)
                for (int i = 0; i < hd; i++)
                    ASSERT_NEAR(m->kv_cur->ik[l][(size_t)t * hd + i], trace[l].keys[t][i], 1e-5)
                        << c.name << ": key of layer " << l << " position " << t;
    }
}

// A context that fits in the list attends densely: logits bit for bit those
// of the same weights without an indexer, on both paths. So does every
// context when k leaves no room (0 or negative), or when k is so large that
// no row needs a list.
TEST(Indexer, ShortContextsAndNoRoomEqualDenseExactly) {
    model* m = load(TINY);
    model* plain = load("tiny --no-indexer");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(plain->dsa_on, 0);
    struct tcase {
        const char* name;
        int32_t k;
        int T;
    } cases[] = {
        {"4 positions, k = 4", 4, 4},
        {"10 positions, k = 10", 10, 10},
        {"k = 0", 0, 16},
        {"k negative", -5, 16},
        {"k = INT32_MAX", INT32_MAX, 16},
    };
    for (const tcase& c : cases) {
        value_scope<int32_t> k(&m->index_topk, c.k);
        for (int absorb : {0, 1}) {
            value_scope<int> a(&g_absorb, absorb);
            const std::vector<int32_t> toks = prompt(m, c.T, 3);
            const std::vector<float> got = run_block(m, toks, 0);
            EXPECT_EQ(m->topk_rows, 0) << c.name;
            const std::vector<float> want = run_block(plain, toks, 0);
            EXPECT_TRUE(same_bits(got.data(), want.data(), got.size())) << c.name << " absorb " << absorb;
        }
    }
}

// DSA_FORCE: rows whose context fits in the list get lists too, of all
// their positions (count min(p + 1, k)), matching the forced reference.
TEST(Indexer, ForcedListsForShortContexts) {
    model* m = load(TINY);
    ASSERT_NE(m, nullptr);
    value_scope<int> force(&g_dsa_force, 1);
    const std::vector<int32_t> toks = prompt(m, 8, 5);
    std::vector<layer_lists> seen;
    const std::vector<float> got = run_block(m, toks, 0, &seen);
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(m->topk_cnt[t], std::min(t + 1, 4)) << "row " << t;
    for (int t = 0; t < 4; t++) {
        std::vector<int> all;
        for (int s = 0; s <= t; s++) all.push_back(s);
        EXPECT_EQ(seen[0][t], all) << "row " << t;
    }
    ref_model R = reference(TINY);
    R.force = true;
    std::vector<ref_dsa_layer> trace;
    const std::vector<std::vector<double>> want = ref_logits(R, toks);
    ref_hidden(R, toks, &trace);
    for (size_t l = 0; l < seen.size(); l++)
        for (int t = 0; t < 8; t++) EXPECT_EQ(seen[l][t], trace[l].lists[t]) << "layer " << l << " row " << t;
    EXPECT_LE(worst_rel(got, want, m->vocab_size), 1e-5);
}

// Layers without their own selection reuse the lists of the indexer layer
// before them in the same forward; a layer before the first indexer layer
// attends densely, also when an earlier forward of as many rows left lists
// behind.
TEST(Indexer, LaterLayersReuseListsOfTheSameForward) {
    struct tcase {
        const char* name;
        std::string gen;
        std::vector<int> full;
    } cases[] = {
        {"indexer on layers 0 and 1", "tiny --set index_topk_freq=2", {1, 1, 0}},
        {"indexer on layer 1 only", "tiny --set index_skip_topk_offset=0 --set index_topk_freq=2", {0, 1, 0}},
        {"indexer on layer 2 only", "tiny --set index_skip_topk_offset=0 --set index_topk_freq=3", {0, 0, 1}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = load(c.gen);
        ASSERT_NE(m, nullptr);
        for (int l = 0; l < 3; l++) ASSERT_EQ(m->index_full[l], c.full[l]) << "layer " << l;
        const ref_model& R = reference(c.gen);
        const std::vector<int32_t> toks = prompt(m, 24, 1);
        std::vector<ref_dsa_layer> trace;
        const std::vector<std::vector<double>> want = ref_logits(R, toks);
        ref_hidden(R, toks, &trace);
        expect_decided(trace, 4, c.name);
        for (const std::vector<int>& blocks : {std::vector<int>{24}, std::vector<int>{12, 12},
                                               std::vector<int>{6, 6, 6, 6}, std::vector<int>{20, 1, 1, 1, 1}}) {
            std::vector<layer_lists> seen;
            const std::vector<float> got = run_blocks(m, toks, blocks, &seen);
            for (size_t l = 0; l < seen.size(); l++)
                for (int t = 0; t < 24; t++)
                    EXPECT_EQ(seen[l][t], trace[l].lists[t]) << blocks.size() << " blocks: layer " << l << " row " << t;
            EXPECT_LE(worst_rel(got, want, m->vocab_size), 1e-5) << blocks.size() << " blocks";
        }
    }
}

// A block with more rows than any before grows the lists; a smaller one
// keeps the larger arrays.
TEST(Indexer, ListsGrowAndNeverShrink) {
    model* m = load("tiny --seed 4");
    ASSERT_NE(m, nullptr);
    const std::vector<int32_t> toks = prompt(m, 40, 2);
    run_block(m, std::vector<int32_t>(toks.begin(), toks.begin() + 30), 0);
    const int64_t cap = m->topk_cap;
    const int32_t* idx = m->topk_idx;
    EXPECT_GE(cap, 30 * 4);
    run_block(m, std::vector<int32_t>(toks.begin() + 30, toks.begin() + 35), 30);
    EXPECT_EQ(m->topk_cap, cap);
    EXPECT_EQ(m->topk_idx, idx);
    EXPECT_EQ(m->topk_rows, 5);
    // Fewer list entries but more rows than before: the counts grow too.
    {
        value_scope<int32_t> k(&m->index_topk, 1);
        run_block(m, toks, 0);
        EXPECT_EQ(m->topk_cap, cap);
        EXPECT_GE(m->topk_cnt_cap, 40);
    }
    run_block(m, toks, 0);
    EXPECT_GE(m->topk_cap, 40 * 4);
}

// Rows of one batched call, each with its own record and position, get the
// lists and logits of their own sequence's single step, bit for bit; a
// record whose layers start above 0 attends densely, like its single step.
TEST(Indexer, PerRowRecordsMatchSingleSequences) {
    model* m = load(TINY);
    ASSERT_NE(m, nullptr);
    const int32_t n = m->num_hidden_layers, D = m->hidden_size, V = m->vocab_size;
    kv_cache* own = m->kv_cur;
    auto record = [&](int32_t start) {
        kv_cache* k = (kv_cache*)calloc(1, sizeof(kv_cache));
        k->start = (int32_t*)calloc(n + 1, sizeof(int32_t));
        kv_bind(m, k);
        kv_alloc(m, 32);
        for (int32_t l = 0; l < n; l++) k->start[l] = start;
        return k;
    };
    const std::vector<int32_t> pa = prompt(m, 11, 7), pb = prompt(m, 9, 8), pc = prompt(m, 3, 9);
    kv_cache* recs[3] = {record(0), record(2), record(0)};
    const std::vector<int32_t>* seqs[3] = {&pa, &pb, &pc};
    std::vector<float> want[3];
    for (int s = 0; s < 3; s++) {
        kv_bind(m, recs[s]);
        const std::vector<int32_t>& p = *seqs[s];
        run_block(m, std::vector<int32_t>(p.begin(), p.end() - 1), 0);
        const std::vector<float> all = run_block(m, {p.back()}, (int32_t)p.size() - 1);
        want[s] = all;
        if (s == 1) {
            EXPECT_EQ(m->topk_rows, 0) << "a layer starting above 0 gets no lists";
        }
    }
    // Re-run the last positions together: the keys they write are the same.
    kv_bind(m, own);
    std::vector<float> x((size_t)3 * D), nb(x.size()), ob(x.size()), y(D);
    const int32_t positions[3] = {10, 8, 2};
    for (int s = 0; s < 3; s++) embed_row(m, seqs[s]->back(), x.data() + (size_t)s * D);
    for (int32_t l = 0; l < n; l++)
        layer_forward_rows(m, &m->layers[l], l, x.data(), 3, 0, recs, positions, nb.data(), ob.data());
    EXPECT_EQ(m->topk_cnt[0], 4);
    EXPECT_EQ(m->topk_cnt[1], 0);
    EXPECT_EQ(m->topk_cnt[2], 0);
    for (int s = 0; s < 3; s++) {
        std::vector<float> got(V);
        rms_norm(y.data(), x.data() + (size_t)s * D, m->final_norm, D, m->rms_norm_eps);
        matmul_qt(got.data(), y.data(), &m->lm_head, 1);
        EXPECT_TRUE(same_bits(got.data(), want[s].data(), V)) << "row " << s;
    }
}

// On a layer that reuses lists, a row whose record does not hold that layer
// from position 0 cannot use its list: the stage then gives the block none.
TEST(Indexer, ReuseLayerStartingAboveZeroGetsNoLists) {
    const std::string gen = "tiny --set index_topk_freq=2";
    model* m = load(gen);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->index_full[2], 0);
    const std::vector<int32_t> toks = prompt(m, 12, 4);
    run_block(m, toks, 0);
    const int32_t D = m->hidden_size, qlr = m->q_lora_rank;
    std::vector<float> xn((size_t)2 * D, 0.25f), ql((size_t)2 * qlr, 0.5f);
    kv_cache* recs[2] = {m->kv_cur, m->kv_cur};
    const int32_t positions[2] = {10, 11};
    // Layer 1 makes lists for both rows (the keys rewritten are the rows' own positions).
    ASSERT_EQ(indexer_stage(m, 1, xn.data(), ql.data(), 2, 0, recs, positions), 1);
    EXPECT_EQ(indexer_stage(m, 2, xn.data(), ql.data(), 2, 0, recs, positions), 1);
    ASSERT_EQ(indexer_stage(m, 1, xn.data(), ql.data(), 2, 0, recs, positions), 1);
    {
        value_scope<int32_t> s(&m->kv_cur->start[2], 3);
        EXPECT_EQ(indexer_stage(m, 2, xn.data(), ql.data(), 2, 0, recs, positions), 0);
    }
    // A second call at the same layer belongs to another forward: the lists
    // of layer 1 above are not its own.
    EXPECT_EQ(indexer_stage(m, 2, xn.data(), ql.data(), 2, 0, recs, positions), 0);
}

// Every score is computed whole on one thread: by the thread of its row when
// a block has at least as many rows as threads, else with the row's
// positions split over the team. Lists and logits are the same for any
// thread count and either split, with float and with int8 indexer weights.
TEST(Indexer, ThreadCountInvariant) {
    for (int bits : {16, 8}) {
        model* m = load(TINY, bits);
        ASSERT_NE(m, nullptr);
        const std::vector<int32_t> toks = prompt(m, 60, 6);
        for (const std::vector<int>& blocks :
             {std::vector<int>{40}, std::vector<int>{35, 5}, std::vector<int>{50, 1, 1, 1, 1, 1}}) {
            std::vector<float> want;
            std::vector<layer_lists> want_lists;
            for (int threads : {1, 3, 7}) {
                threads_scope t(threads);
                std::vector<layer_lists> lists;
                const std::vector<int32_t> part(toks.begin(), toks.begin() + std::accumulate(blocks.begin(),
                                                                                             blocks.end(), 0));
                const std::vector<float> got = run_blocks(m, part, blocks, &lists);
                if (want.empty()) {
                    want = got;
                    want_lists = lists;
                    continue;
                }
                EXPECT_TRUE(same_bits(got.data(), want.data(), got.size()))
                    << "bits " << bits << ", " << blocks.size() << " blocks, " << threads << " threads";
                EXPECT_EQ(lists, want_lists) << "bits " << bits << ", " << threads << " threads";
            }
        }
    }
}

// Decode steps of a context several score blocks long split its positions
// over the team: lists and logits match the reference, and a single thread
// gives the same bits.
TEST(Indexer, LongDecodeMatchesReferenceOnAnyTeam) {
    model* m = cached_model(TINY, 16, 320);
    ASSERT_NE(m, nullptr);
    const int T = 300;
    const std::vector<int32_t> toks = prompt(m, T, 9);
    std::vector<ref_dsa_layer> trace;
    const std::vector<std::vector<double>> want = ref_logits(reference(TINY), toks);
    ref_hidden(reference(TINY), toks, &trace);
    const std::vector<int> blocks = {295, 1, 1, 1, 1, 1};
    std::vector<float> first;
    for (int threads : {4, 1}) {
        threads_scope t(threads);
        std::vector<layer_lists> seen;
        const std::vector<float> got = run_blocks(m, toks, blocks, &seen);
        for (size_t l = 0; l < seen.size(); l++)
            for (int t = 295; t < T; t++)
                EXPECT_EQ(seen[l][t], trace[l].lists[t]) << threads << " threads: layer " << l << " row " << t;
        EXPECT_LE(worst_rel(got, want, m->vocab_size), 1e-5) << threads << " threads";
        if (first.empty())
            first = got;
        else
            EXPECT_TRUE(same_bits(got.data(), first.data(), got.size()));
    }
}

// Int8 indexer projections: every list has K distinct positions, and it
// equals the reference's wherever the reference's K-th and (K+1)-th scores
// lie further apart than the int8 noise of two layers (10% of the row's
// score range).
TEST(Indexer, Int8ListsFollowTheReferenceWhereDecided) {
    model* m = load(TINY, 8);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->idx_wq_b[0].type, QT_I8);
    const std::vector<int32_t> toks = prompt(m, 32, 2);
    std::vector<layer_lists> seen;
    run_block(m, toks, 0, &seen);
    std::vector<ref_dsa_layer> trace;
    ref_hidden(reference(TINY), toks, &trace);
    int compared = 0;
    for (size_t l = 0; l < seen.size(); l++)
        for (int t = 0; t < 32; t++) {
            const std::vector<int>& got = seen[l][t];
            EXPECT_EQ((int)got.size(), t < 4 ? 0 : 4) << "layer " << l << " row " << t;
            EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
            if (t < 4) continue;
            std::vector<double> s = trace[l].scores[t];
            std::sort(s.rbegin(), s.rend());
            if (s[3] - s[4] <= 0.1 * (s.front() - s.back())) continue;
            compared++;
            EXPECT_EQ(got, trace[l].lists[t]) << "layer " << l << " row " << t;
        }
    EXPECT_GE(compared, 12);
}
