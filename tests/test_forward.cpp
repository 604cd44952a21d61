// Whole forward passes on generated all-dense checkpoints: logits against the
// float64 reference, the two attention paths, thread-count and block-size
// invariance, the multiplexed row form, progress lines and refused calls.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frontend/settings.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "support/gen_fixture.h"
#include "support/model_cache.h"
#include "support/ref_model.h"

namespace {

const int KV_CAP = 80;

// Models live for the rest of the test process, as in the engine; one per
// (generator arguments, dense bits).
model* load(const std::string& args, int dense_bits) { return cached_model(args, dense_bits, KV_CAP); }

const ref_model& reference(const std::string& args) { return cached_reference(args); }

const char* const DENSE = "tiny --all-dense";

std::vector<int32_t> prompt(const model* m, int n) {
    std::vector<int32_t> t(n);
    for (int i = 0; i < n; i++) t[i] = (int32_t)((i * 37 + 11) % m->vocab_size);
    return t;
}

// Restores a global setting at the end of a scope.
struct absorb_scope {
    int saved = g_absorb;
    explicit absorb_scope(int v) { g_absorb = v; }
    ~absorb_scope() { g_absorb = saved; }
};

struct threads_scope {
    int saved = omp_get_max_threads();
    explicit threads_scope(int n) { omp_set_num_threads(n); }
    ~threads_scope() { omp_set_num_threads(saved); }
};

std::vector<float> take(float* p, size_t n) {
    std::vector<float> v(p, p + n);
    free(p);
    return v;
}

std::vector<float> run_all(model* m, const std::vector<int32_t>& toks, int32_t pos = 0) {
    return take(step_all(m, toks.data(), (int32_t)toks.size(), pos), toks.size() * m->vocab_size);
}

std::vector<float> run_step(model* m, const std::vector<int32_t>& toks, int32_t pos = 0) {
    return take(step(m, toks.data(), (int32_t)toks.size(), pos), m->vocab_size);
}

std::vector<float> run_step1(model* m, int32_t tok, int32_t pos) { return take(step1(m, tok, pos), m->vocab_size); }

bool same_bits(const float* a, const float* b, size_t n) { return memcmp(a, b, n * sizeof(float)) == 0; }

double range_of(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
}

size_t argmax(const float* v, size_t n) { return std::max_element(v, v + n) - v; }
size_t argmax(const std::vector<double>& v) { return std::max_element(v.begin(), v.end()) - v.begin(); }

// Every row within rel * (the reference row's logit range) of the reference,
// and the same greedy token wherever the reference's top two are further
// apart than twice that tolerance. Returns the number of rows whose argmax
// was decided.
int expect_close(const std::vector<float>& got, const std::vector<std::vector<double>>& ref, int V, double rel,
                 const std::string& what) {
    int decided = 0;
    for (size_t r = 0; r < ref.size(); r++) {
        const std::vector<double>& want = ref[r];
        const double tol = rel * range_of(want);
        double worst = 0;
        for (int i = 0; i < V; i++) worst = std::max(worst, std::fabs(got[r * V + i] - want[i]));
        EXPECT_LE(worst, tol) << what << ": row " << r << " off by " << worst;
        std::vector<double> sorted = want;
        std::sort(sorted.rbegin(), sorted.rend());
        if (sorted[0] - sorted[1] > 2 * tol) {
            decided++;
            EXPECT_EQ(argmax(got.data() + r * V, V), argmax(want)) << what << ": greedy token of row " << r;
        }
    }
    return decided;
}

}  // namespace

// Results do not depend on the thread count (ThreadCountInvariant shows it),
// so the forward tests use a few threads: under a parallel test run, a full
// team per test process only oversubscribes the machine.
class Forward : public testing::Test {
  protected:
    int saved_threads = 0;
    void SetUp() override {
        saved_threads = omp_get_max_threads();
        omp_set_num_threads(std::min(saved_threads, 4));
    }
    void TearDown() override { omp_set_num_threads(saved_threads); }
};

// Float weights (dense bits 16): every row's logits within 1e-5 of the
// reference row's logit range, on both attention paths (float32 rounding
// alone leaves about 3e-7).
TEST_F(Forward, MatchesFloat64Reference) {
    model* m = load(DENSE, 16);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->lm_head.type, QT_F32);
    ASSERT_EQ(m->layers[0].kv_b_proj.type, QT_F32);
    const std::vector<int32_t> toks = prompt(m, 12);
    const std::vector<std::vector<double>> ref = ref_logits(reference(DENSE), toks);
    ASSERT_EQ(ref.size(), toks.size());
    std::vector<float> plain, absorbed;
    {
        absorb_scope a(-1);  // 12 rows: plain
        plain = run_all(m, toks);
    }
    {
        absorb_scope a(1);
        absorbed = run_all(m, toks);
    }
    const int V = m->vocab_size;
    EXPECT_GE(expect_close(plain, ref, V, 1e-5, "plain"), 6);
    EXPECT_GE(expect_close(absorbed, ref, V, 1e-5, "absorbed"), 6);
    // The two cores differ only in float rounding.
    for (size_t r = 0; r < toks.size(); r++) {
        const double tol = 5e-6 * range_of(ref[r]);
        for (int i = 0; i < V; i++) ASSERT_NEAR(plain[r * V + i], absorbed[r * V + i], tol) << "row " << r;
    }
}

// The full tiny model (one dense layer, two MoE layers) with float experts:
// routing, routed and shared experts agree with the reference's MoE layer.
TEST_F(Forward, MoeModelMatchesReference) {
    const char* args = "tiny";
    model* m = load(args, 16);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->layers[1].is_moe);
    const std::vector<int32_t> toks = prompt(m, 10);
    const std::vector<std::vector<double>> ref = ref_logits(reference(args), toks);
    for (int absorb : {-1, 1}) {
        absorb_scope a(absorb);
        EXPECT_GE(expect_close(run_all(m, toks), ref, m->vocab_size, 1e-5, absorb == 1 ? "moe absorbed" : "moe plain"),
                  5);
    }
}

// Dense bits 8: int8 projections (and int8 activations on the integer-dot
// path) stay within 5% of each row's logit range (quantization noise leaves
// about 1 to 2%) and keep every greedy choice that the reference makes by a
// clear margin.
//
// Quantization noise in the indexer's own products can move a score across
// the selection threshold, where no tolerance follows it: this test is about
// the projections, so both sides keep lists longer than the prompt (dense
// attention). The indexer's int8 path has its own test.
TEST_F(Forward, Int8ProjectionsStayClose) {
    model* m = load(DENSE, 8);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->layers[0].q_a_proj.type, QT_I8);
    ASSERT_EQ(m->layers[0].kv_b_proj.type, QT_I8);
    const std::vector<int32_t> toks = prompt(m, 12);
    ref_model dense_ref = reference(DENSE);
    dense_ref.topk = 12;
    const std::vector<std::vector<double>> ref = ref_logits(dense_ref, toks);
    const int32_t saved_k = m->index_topk;
    m->index_topk = 12;
    for (int absorb : {-1, 1}) {
        absorb_scope a(absorb);
        expect_close(run_all(m, toks), ref, m->vocab_size, 5e-2, absorb == 1 ? "int8 absorbed" : "int8 plain");
    }
    m->index_topk = saved_k;
}

// Each output element is computed on one thread: logits are bitwise the same
// for 1 thread and for many, on both paths.
TEST_F(Forward, ThreadCountInvariant) {
    for (int bits : {16, 8}) {
        model* m = load(DENSE, bits);
        ASSERT_NE(m, nullptr);
        const std::vector<int32_t> toks = prompt(m, 9);
        for (int absorb : {0, 1}) {
            absorb_scope a(absorb);
            std::vector<float> one, many;
            {
                threads_scope t(1);
                one = run_all(m, toks);
            }
            {
                threads_scope t(7);
                many = run_all(m, toks);
            }
            EXPECT_TRUE(same_bits(one.data(), many.data(), one.size())) << "bits " << bits << " absorb " << absorb;
        }
    }
}

// A prefill of n tokens against n one-token steps: bitwise wherever both take
// the absorbed path (blocks of at most 4 rows by default, any block with
// ABSORB=1), within float rounding where the prefill takes the plain path.
TEST_F(Forward, PrefillEqualsSingleSteps) {
    model* m = load(DENSE, 16);
    ASSERT_NE(m, nullptr);
    const int V = m->vocab_size;
    struct tcase {
        const char* name;
        int n, absorb;
        bool exact;
    } cases[] = {
        {"4 rows, default", 4, -1, true},
        {"12 rows, ABSORB=1", 12, 1, true},
        {"12 rows, default (plain prefill)", 12, -1, false},
    };
    for (const tcase& c : cases) {
        absorb_scope a(c.absorb);
        const std::vector<int32_t> toks = prompt(m, c.n);
        const std::vector<float> all = run_all(m, toks);
        const std::vector<float> last = run_step(m, toks);
        std::vector<float> singles;
        for (int i = 0; i < c.n; i++) {
            const std::vector<float> l = run_step1(m, toks[i], i);
            singles.insert(singles.end(), l.begin(), l.end());
        }
        EXPECT_TRUE(same_bits(last.data(), all.data() + (size_t)(c.n - 1) * V, V)) << c.name << ": step vs step_all";
        if (c.exact) {
            EXPECT_TRUE(same_bits(all.data(), singles.data(), all.size())) << c.name;
        } else {
            for (int r = 0; r < c.n; r++) {
                const float* s = singles.data() + (size_t)r * V;
                const double tol = 1e-5 * (*std::max_element(s, s + V) - *std::min_element(s, s + V));
                for (int i = 0; i < V; i++) ASSERT_NEAR(all[(size_t)r * V + i], s[i], tol) << c.name << " row " << r;
            }
        }
    }
}

// One-row forms agree; step_all keeps every hidden row and leaves t_lm_head
// alone, step adds one interval.
TEST_F(Forward, DriverStateAfterCalls) {
    model* m = load(DENSE, 16);
    ASSERT_NE(m, nullptr);
    const int V = m->vocab_size, D = m->hidden_size;
    const std::vector<int32_t> toks = prompt(m, 6);
    const std::vector<float> a = run_all(m, {toks[0]});
    const double t0 = m->t_lm_head;
    const std::vector<float> b = run_step(m, {toks[0]});
    const double t1 = m->t_lm_head;
    const std::vector<float> c = run_step1(m, toks[0], 0);
    EXPECT_TRUE(same_bits(a.data(), b.data(), V));
    EXPECT_TRUE(same_bits(a.data(), c.data(), V));
    EXPECT_GT(t1, t0);

    const double before = m->t_lm_head;
    run_all(m, toks);
    EXPECT_EQ(m->t_lm_head, before);
    EXPECT_TRUE(same_bits(m->hid_rows + (size_t)(toks.size() - 1) * D, m->mtp_h, D));
    // hid_rows holds the hidden states before the final norm: normalising and
    // projecting row 2 again gives row 2's logits.
    std::vector<float> y(D), l(V);
    rms_norm(y.data(), m->hid_rows + 2 * D, m->final_norm, D, m->rms_norm_eps);
    matmul_qt(l.data(), y.data(), &m->lm_head, 1);
    const std::vector<float> again = run_all(m, toks);
    EXPECT_TRUE(same_bits(l.data(), again.data() + 2 * V, V));
}

// After a block, every row's position of layer 0 holds the normalised latent
// and the rotated rope key of its own input, whichever path attended.
TEST_F(Forward, KvRowsHoldLatentAndRotatedKey) {
    model* m = load(DENSE, 16);
    ASSERT_NE(m, nullptr);
    const ref_model& R = reference(DENSE);
    const int D = m->hidden_size, klr = m->kv_lora_rank, rope = m->qk_rope_head_dim;
    const std::string p0 = "model.layers.0.";
    for (int absorb : {0, 1}) {
        absorb_scope a(absorb);
        const std::vector<int32_t> toks = prompt(m, 6);
        run_all(m, toks);
        for (int p = 0; p < (int)toks.size(); p++) {
            const std::vector<double>& emb = R.t("model.embed_tokens.weight");
            const std::vector<double> x(emb.begin() + (size_t)toks[p] * D, emb.begin() + (size_t)(toks[p] + 1) * D);
            const std::vector<double> xn = ref_rms_norm(x, R.t(p0 + "input_layernorm.weight"), R.c.eps);
            const std::vector<double> kva = ref_matvec(R.t(p0 + "self_attn.kv_a_proj_with_mqa.weight"), xn, klr + rope, D);
            const std::vector<double> lat =
                ref_rms_norm(std::vector<double>(kva.begin(), kva.begin() + klr), R.t(p0 + "self_attn.kv_a_layernorm.weight"),
                             R.c.eps);
            std::vector<double> pe(kva.begin() + klr, kva.end());
            ref_rope(pe.data(), rope, p, R.c.rope_theta);
            for (int c = 0; c < klr; c++)
                ASSERT_NEAR(m->kv_lat[0][(size_t)p * klr + c], lat[c], 1e-5 * (1 + std::fabs(lat[c]))) << "pos " << p;
            for (int j = 0; j < rope; j++)
                ASSERT_NEAR(m->kv_pe[0][(size_t)p * rope + j], pe[j], 1e-5 * (1 + std::fabs(pe[j]))) << "pos " << p;
        }
    }
}

// Which path ran is visible in t_kvb, which only the plain path's expansion
// advances.
TEST_F(Forward, PathChoice) {
    model* m = load(DENSE, 16);
    ASSERT_NE(m, nullptr);
    struct tcase {
        int absorb, rows;
        bool plain;
    } cases[] = {
        {-1, 4, false}, {-1, 5, true}, {1, 5, false}, {1, 12, false},
        {0, 1, true},   {2, 1, true},  {-3, 4, false}, {-3, 5, true},
    };
    for (const tcase& c : cases) {
        absorb_scope a(c.absorb);
        const double before = m->t_kvb;
        run_all(m, prompt(m, c.rows));
        EXPECT_EQ(m->t_kvb > before, c.plain) << "ABSORB=" << c.absorb << " rows=" << c.rows;
    }
}

namespace {

// A batch of rows, each with its own record and position, through every
// layer, then the final norm and output row of each.
std::vector<float> mux_forward(model* m, const std::vector<int32_t>& toks, kv_cache** kvs,
                               const std::vector<int32_t>& positions) {
    const int32_t n = (int32_t)toks.size(), D = m->hidden_size, V = m->vocab_size;
    std::vector<float> x((size_t)n * D), nb(x.size()), ob(x.size()), y(D), out((size_t)n * V);
    for (int32_t r = 0; r < n; r++) embed_row(m, toks[r], x.data() + (size_t)r * D);
    for (int32_t l = 0; l < m->num_hidden_layers; l++)
        layer_forward_rows(m, &m->layers[l], l, x.data(), n, 0, kvs, positions.data(), nb.data(), ob.data());
    for (int32_t r = 0; r < n; r++) {
        rms_norm(y.data(), x.data() + (size_t)r * D, m->final_norm, D, m->rms_norm_eps);
        matmul_qt(out.data() + (size_t)r * V, y.data(), &m->lm_head, 1);
    }
    return out;
}

// A second record with its own buffers; the model's own record stays bound afterwards.
kv_cache* new_record(model* m, int32_t cap) {
    kv_cache* own = m->kv_cur;
    kv_cache* k = (kv_cache*)calloc(1, sizeof(kv_cache));
    k->start = (int32_t*)calloc(m->num_hidden_layers + 1, sizeof(int32_t));
    kv_bind(m, k);
    kv_alloc(m, cap);
    kv_bind(m, own);
    return k;
}

}  // namespace

// Two sequences advanced by one batched call equal each sequence's own
// one-token step, bit for bit; per-row records take the absorbed path even
// with ABSORB=0.
TEST_F(Forward, MultiplexedRowsMatchSingleSequences) {
    model* m = load(DENSE, 16);
    ASSERT_NE(m, nullptr);
    const int V = m->vocab_size;
    kv_cache* A = new_record(m, 16);
    kv_cache* B = new_record(m, 16);
    kv_cache* own = m->kv_cur;
    const std::vector<int32_t> pa = {3, 9, 27, 81 % m->vocab_size}, pb = {5, 25};
    const int32_t next_a = 7, next_b = 11;

    kv_bind(m, A);
    run_step(m, pa);
    const std::vector<float> want_a = run_step1(m, next_a, (int32_t)pa.size());
    kv_bind(m, B);
    run_step(m, pb);
    const std::vector<float> want_b = run_step1(m, next_b, (int32_t)pb.size());
    kv_bind(m, own);

    absorb_scope a(0);
    const double kvb_before = m->t_kvb;
    kv_cache* kvs[2] = {A, B};
    const std::vector<float> got = mux_forward(m, {next_a, next_b}, kvs, {(int32_t)pa.size(), (int32_t)pb.size()});
    EXPECT_EQ(m->t_kvb, kvb_before);
    EXPECT_TRUE(same_bits(got.data(), want_a.data(), V));
    EXPECT_TRUE(same_bits(got.data() + V, want_b.data(), V));
}

// "[prefill] layer %d/%d · %d token" before layer 1, every fourth layer and
// the last one, for blocks of more than 7 rows.
TEST_F(Forward, PrefillProgressLines) {
    struct tcase {
        int layers, n;
        std::string want;
    } cases[] = {
        {6, 20,
         "[prefill] layer 1/6 \xC2\xB7 20 token\n[prefill] layer 5/6 \xC2\xB7 20 token\n"
         "[prefill] layer 6/6 \xC2\xB7 20 token\n"},
        {6, 7, ""},
        {4, 8, "[prefill] layer 1/4 \xC2\xB7 8 token\n[prefill] layer 4/4 \xC2\xB7 8 token\n"},
    };
    for (const tcase& c : cases) {
        const std::string args = "tiny --all-dense --set num_hidden_layers=" + std::to_string(c.layers) +
                                 " --set first_k_dense_replace=" + std::to_string(c.layers);
        model* m = load(args, 16);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->num_hidden_layers, c.layers);
        testing::internal::CaptureStderr();
        run_step(m, prompt(m, c.n));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.want) << c.layers << " layers, " << c.n << " tokens";
    }
}

// A latent wider than the absorbed core's 512 values takes the plain path
// even with ABSORB=1, and still matches the reference.
TEST_F(Forward, WideLatentTakesPlainPath) {
    const std::string args = "tiny --all-dense --set kv_lora_rank=513";
    model* m = load(args, 16);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->kv_lora_rank, 513);
    absorb_scope a(1);
    const std::vector<int32_t> toks = prompt(m, 3);
    const double before = m->t_kvb;
    const std::vector<float> got = run_all(m, toks);
    EXPECT_GT(m->t_kvb, before);
    expect_close(got, ref_logits(reference(args), toks), m->vocab_size, 1e-5, "kv_lora_rank 513");
}

// A rope part wider than rope_interleave's stack copy runs on a heap copy
// and matches the reference on both paths.
TEST_F(Forward, WideRopeMatchesReference) {
    const std::string args = "tiny --all-dense --set qk_rope_head_dim=300";
    model* m = load(args, 16);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->qk_rope_head_dim, 300);
    const std::vector<int32_t> toks = prompt(m, 6);
    const std::vector<std::vector<double>> ref = ref_logits(reference(args), toks);
    for (int absorb : {0, 1}) {
        absorb_scope a(absorb);
        expect_close(run_all(m, toks), ref, m->vocab_size, 1e-5, absorb ? "rope 300 absorbed" : "rope 300 plain");
    }
}

// Calls outside the buffers end the process with one line instead of
// writing past them.
TEST_F(Forward, RefusesBlocksOutsideTheBuffers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    model* m = load(DENSE, 16);
    ASSERT_NE(m, nullptr);
    const std::vector<int32_t> t70 = prompt(m, 70), t2 = prompt(m, 2);
    EXPECT_EXIT(step(m, t2.data(), 2, KV_CAP - 1), testing::ExitedWithCode(1),
                "step: positions 79\\.\\.80 exceed the KV capacity 80");
    EXPECT_EXIT(step1(m, 1, KV_CAP), testing::ExitedWithCode(1), "step1: positions 80\\.\\.80 exceed the KV capacity 80");
    EXPECT_EXIT(step(m, t2.data(), 2, -1), testing::ExitedWithCode(1), "step: positions -1\\.\\.0 exceed");
    EXPECT_EXIT(step(m, t2.data(), 0, 0), testing::ExitedWithCode(1), "step: n=0 tokens is outside");
    EXPECT_EXIT(step_all(m, t70.data(), 65, 0), testing::ExitedWithCode(1), "step_all: n=65 tokens is outside 1\\.\\.64");
    EXPECT_EXIT(step_all(m, t2.data(), 2, KV_CAP - 1), testing::ExitedWithCode(1), "step_all: positions 79\\.\\.80");
    const int32_t bad[2] = {1, m->vocab_size};
    EXPECT_EXIT(step(m, bad, 2, 0), testing::ExitedWithCode(1), "step: token [0-9]+ at row 1 is outside the vocabulary");

    // The multiplexed form: each row's position against its own record.
    kv_cache* small = new_record(m, 4);
    kv_cache* kvs[2] = {m->kv_cur, small};
    const int D = m->hidden_size;
    std::vector<float> x(2 * D, 0.1f), nb(2 * D), ob(2 * D);
    const int32_t pos_ok[2] = {10, 3}, pos_bad[2] = {10, 4};
    layer_forward_rows(m, &m->layers[0], 0, x.data(), 2, 0, kvs, pos_ok, nb.data(), ob.data());
    EXPECT_EXIT(layer_forward_rows(m, &m->layers[0], 0, x.data(), 2, 0, kvs, pos_bad, nb.data(), ob.data()),
                testing::ExitedWithCode(1), "attention_rows: row 1 position 4 outside the KV capacity 4");
}
