// Multi-token-prediction layer in process: drafts and KV rows against a
// float64 reference of the layer, the KV start rule, the capacity limit,
// ties, the environment switches, the prompt absorb of the forward driver,
// and refused calls.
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
#include "runtime/hooks.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "support/env_scope.h"
#include "support/gen_fixture.h"
#include "support/ref_model.h"

namespace {

// Float weights and experts (bits 16), so the engine stays within float32
// rounding of the float64 reference. One model per generator request, for
// the rest of the process.
model* load(const std::string& args) {
    static std::map<std::string, model*> loaded;
    model*& m = loaded[args];
    if (m) return m;
    const std::string dir = gen_model(args);
    if (dir.empty()) return nullptr;
    m = (model*)calloc(1, sizeof(model));
    model_init(m, dir.c_str(), 64, 16, 16);
    return m;
}

// A new KV record of cap positions: main layers start at 0, the MTP layer
// holds nothing yet.
void fresh_kv(model* m, int32_t cap) {
    kv_alloc(m, cap);
    const int n = m->num_hidden_layers;
    for (int l = 0; l < n; l++) m->kv_start[l] = 0;
    m->kv_start[n] = m->mtp_on ? -1 : 0;
}

std::vector<int32_t> prompt(const model* m, int n) {
    std::vector<int32_t> t(n);
    for (int i = 0; i < n; i++) t[i] = (int32_t)((i * 37 + 11) % m->vocab_size);
    return t;
}

struct draft_scope {
    int saved = g_draft;
    explicit draft_scope(int v) { g_draft = v; }
    ~draft_scope() { g_draft = saved; }
};

// The MTP layer's KV rows (latent and rope key) as one vector, to tell
// which positions a call wrote.
std::vector<float> mtp_kv(const model* m) {
    const int n = m->num_hidden_layers;
    const size_t lat = (size_t)m->kv_cap * m->kv_lora_rank, pe = (size_t)m->kv_cap * m->qk_rope_head_dim;
    std::vector<float> v(m->kv_lat[n], m->kv_lat[n] + lat);
    v.insert(v.end(), m->kv_pe[n], m->kv_pe[n] + pe);
    return v;
}

bool lat_row_zero(const model* m, int pos) {
    const float* r = m->kv_lat[m->num_hidden_layers] + (size_t)pos * m->kv_lora_rank;
    return std::all_of(r, r + m->kv_lora_rank, [](float v) { return v == 0.0f; });
}

std::vector<int32_t> draft(model* m, int32_t tok, int32_t pos, int32_t max) {
    std::vector<int32_t> out((size_t)std::max(max, 1), -7);
    int32_t k = mtp_draft(m, tok, pos, max, out.data());
    out.resize((size_t)std::max(k, 0));
    return out;
}

// Float64 reference of the layer, written from its definition: inputs
// eh_proj . (enorm(embedding) ++ hnorm(hidden)) at consecutive positions from
// 0, the block over all of them (causal), the shared head on the last row.
struct mtp_ref {
    const ref_model& r;
    std::string p;                        // "model.layers.<n>."
    std::vector<std::vector<double>> u;   // block inputs, one per position

    mtp_ref(const ref_model& rm) : r(rm), p("model.layers." + std::to_string(rm.c.layers) + ".") {}

    void push(const std::vector<double>& h, int32_t t, bool final_pass, bool swap) {
        const int D = r.c.hidden;
        const std::vector<double>& emb = r.t("model.embed_tokens.weight");
        std::vector<double> e(emb.begin() + (int64_t)t * D, emb.begin() + (int64_t)(t + 1) * D);
        e = ref_rms_norm(e, r.t(p + "enorm.weight"), r.c.eps);
        std::vector<double> g = final_pass ? ref_rms_norm(h, r.t("model.norm.weight"), r.c.eps) : h;
        g = ref_rms_norm(g, r.t(p + "hnorm.weight"), r.c.eps);
        std::vector<double> c = swap ? g : e;
        const std::vector<double>& second = swap ? e : g;
        c.insert(c.end(), second.begin(), second.end());
        u.push_back(ref_matvec(r.t(p + "eh_proj.weight"), c, D, 2 * D));
    }
    std::vector<double> last_output() const {
        std::vector<std::vector<double>> rows = u;
        ref_layer(r, r.c.layers, &rows);
        return rows.back();
    }
    std::vector<double> logits(const std::vector<double>& y) const {
        return ref_matvec(r.t("lm_head.weight"), ref_rms_norm(y, r.t(p + "shared_head.norm.weight"), r.c.eps),
                          r.c.vocab, r.c.hidden);
    }
    // The KV entry the block's attention writes for position pos.
    void kv_entry(int pos, std::vector<double>* lat, std::vector<double>* pe) const {
        const ref_cfg& c = r.c;
        const std::string a = p + "self_attn.";
        const std::vector<double> xn = ref_rms_norm(u[(size_t)pos], r.t(p + "input_layernorm.weight"), c.eps);
        const std::vector<double> kv = ref_matvec(r.t(a + "kv_a_proj_with_mqa.weight"), xn, c.kv_lora + c.rope, c.hidden);
        lat->assign(kv.begin(), kv.begin() + c.kv_lora);
        *lat = ref_rms_norm(*lat, r.t(a + "kv_a_layernorm.weight"), c.eps);
        pe->assign(kv.begin() + c.kv_lora, kv.end());
        ref_rope(pe->data(), c.rope, pos, c.rope_theta);
    }
};

}  // namespace

// The layer's step against the float64 reference on the random tiny preset:
// the prompt absorbed by the prefill, then four chained drafts. Every KV
// entry the layer wrote within 2e-5 of the reference's (float32 rounding
// leaves about 1e-6), and every draft the reference's greedy token wherever
// its top two logits are more than 1e-3 apart. The four switch settings
// cover the concatenation order and the final-norm pass.
TEST(Mtp, MatchesFloat64Reference) {
    model* m = load("tiny");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->mtp_on, 1);
    ref_model r;
    ASSERT_TRUE(ref_load(gen_model("tiny"), &r));
    draft_scope ds(3);
    const int P = 7, MAX = 4, n = m->num_hidden_layers;
    const std::vector<int32_t> toks = prompt(m, P);
    const std::vector<std::vector<double>> hid = ref_hidden(r, toks);
    ASSERT_EQ((int)hid.size(), P);
    struct vcase {
        const char* name;
        const char* swap;
        const char* prenorm;
    };
    const vcase cases[] = {
        {"embedding half first", nullptr, nullptr},
        {"hidden half first", "1", nullptr},
        {"no final-norm pass", nullptr, ""},
        {"both", "", "1"},
    };
    int decided = 0;
    for (const vcase& c : cases) {
        SCOPED_TRACE(c.name);
        env_scope env({{"MTP_SWAP", c.swap}, {"MTP_PRENORM", c.prenorm}});
        const bool swap = c.swap != nullptr, final_pass = c.prenorm == nullptr;
        fresh_kv(m, 32);
        free(step(m, toks.data(), P, 0));
        const int32_t picked = 200;
        const std::vector<int32_t> got = draft(m, picked, P, MAX);
        ASSERT_EQ((int)got.size(), MAX);
        EXPECT_EQ(m->kv_start[n], 0);

        mtp_ref ref(r);
        for (int i = 0; i + 1 < P; i++) ref.push(hid[(size_t)i], toks[(size_t)i + 1], final_pass, swap);
        ref.push(hid[P - 1], picked, final_pass, swap);
        for (int k = 0; k < MAX; k++) {
            const std::vector<double> y = ref.last_output();
            std::vector<double> lg = ref.logits(y);
            const int32_t want = (int32_t)(std::max_element(lg.begin(), lg.end()) - lg.begin());
            std::vector<double> sorted = lg;
            std::sort(sorted.rbegin(), sorted.rend());
            if (sorted[0] - sorted[1] > 1e-3) {
                decided++;
                EXPECT_EQ(got[(size_t)k], want) << "draft " << k;
            }
            // Later steps start from the block output, through hnorm alone;
            // the engine's own token keeps the two chains aligned.
            if (k + 1 < MAX) ref.push(y, got[(size_t)k], false, swap);
        }
        // Positions 0..P-2 from the prefill, P-1.. from the draft steps.
        double worst = 0;
        for (int pos = 0; pos < P + MAX - 1; pos++) {
            std::vector<double> lat, pe;
            ref.kv_entry(pos, &lat, &pe);
            const float* gl = m->kv_lat[n] + (size_t)pos * m->kv_lora_rank;
            const float* gp = m->kv_pe[n] + (size_t)pos * m->qk_rope_head_dim;
            for (size_t i = 0; i < lat.size(); i++) worst = std::max(worst, std::fabs(gl[i] - lat[i]));
            for (size_t i = 0; i < pe.size(); i++) worst = std::max(worst, std::fabs(gp[i] - pe[i]));
        }
        EXPECT_LE(worst, 2e-5);
        EXPECT_TRUE(lat_row_zero(m, P + MAX - 1));
    }
    EXPECT_GE(decided, 12) << "too few drafts had a clear reference token";
}

// The counting preset's layer continues the count whatever its hidden input:
// the draft after t is t + 1, then t + 2, ...
TEST(Mtp, KvStartRuleAndCapacity) {
    model* m = load("counting");
    ASSERT_NE(m, nullptr);
    const int n = m->num_hidden_layers;
    struct kcase {
        const char* name;
        int32_t cap, start, pos, max;
        int want_drafts;
        int32_t want_start;
    };
    const kcase cases[] = {
        {"first position: nothing, start untouched", 20, -1, 0, 3, 0, -1},
        {"ample capacity", 20, -1, 5, 3, 3, 4},
        {"one draft", 20, -1, 5, 1, 1, 4},
        {"room for one step", 7, -1, 5, 3, 1, 4},
        {"no room, start still set", 6, -1, 5, 3, 0, 4},
        {"longest chain the capacity allows", 20, -1, 5, 63, 14, 4},
        {"start below is kept", 20, 2, 9, 2, 2, 2},
        {"start above is lowered", 20, 7, 5, 2, 2, 4},
        {"no drafts asked", 20, -1, 5, 0, 0, -1},
    };
    for (const kcase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_kv(m, c.cap);
        m->kv_start[n] = c.start;
        const std::vector<float> h(m->mtp_h, m->mtp_h + m->hidden_size);
        const int32_t picked = 100;
        const std::vector<int32_t> got = draft(m, picked, c.pos, c.max);
        ASSERT_EQ((int)got.size(), c.want_drafts);
        for (int k = 0; k < c.want_drafts; k++) EXPECT_EQ(got[(size_t)k], picked + 1 + k) << k;
        EXPECT_EQ(m->kv_start[n], c.want_start);
        // One KV entry per step, at pos - 1 + k; nothing beyond.
        for (int p = 0; p < c.cap; p++)
            EXPECT_EQ(lat_row_zero(m, p), !(p >= c.pos - 1 && p < c.pos - 1 + c.want_drafts)) << "position " << p;
        EXPECT_EQ(memcmp(h.data(), m->mtp_h, h.size() * sizeof(float)), 0) << "mtp_h changed";
    }
}

TEST(Mtp, AbsorbWritesItsPositionsAndLowersTheStart) {
    model* m = load("counting");
    ASSERT_NE(m, nullptr);
    const int n = m->num_hidden_layers, D = m->hidden_size;
    fresh_kv(m, 20);
    const std::vector<float> hid(3 * D, 0.5f);
    const int32_t toks[3] = {40, 41, 42};

    mtp_absorb(m, toks, hid.data(), 0, 7);
    EXPECT_EQ(m->kv_start[n], -1) << "n = 0 changes nothing";
    for (int p = 0; p < 20; p++) EXPECT_TRUE(lat_row_zero(m, p));

    mtp_absorb(m, toks, hid.data(), 3, 7);
    EXPECT_EQ(m->kv_start[n], 7);
    for (int p = 0; p < 20; p++) EXPECT_EQ(lat_row_zero(m, p), p < 7 || p > 9) << "position " << p;
    EXPECT_EQ(hid, std::vector<float>(3 * D, 0.5f)) << "the caller's rows are read only";

    EXPECT_EQ(draft(m, 50, 12, 2), (std::vector<int32_t>{51, 52}));
    EXPECT_EQ(m->kv_start[n], 7) << "a draft above the start keeps it";
    mtp_absorb(m, toks, hid.data(), 1, 3);
    EXPECT_EQ(m->kv_start[n], 3) << "a call below the start lowers it";

    // Without the layer both operations do nothing.
    model* plain = load("counting --no-mtp");
    ASSERT_NE(plain, nullptr);
    fresh_kv(plain, 20);
    const std::vector<float> before = mtp_kv(plain);
    mtp_absorb(plain, toks, hid.data(), 3, 7);
    EXPECT_TRUE(draft(plain, 50, 12, 2).empty());
    EXPECT_EQ(mtp_kv(plain), before);
    EXPECT_EQ(plain->kv_start[n], 0);
}

// The prefill absorbs the prompt's pairs only with drafting on and more
// than one prompt token.
TEST(Mtp, PrefillAbsorbsThePrompt) {
    model* m = load("counting");
    ASSERT_NE(m, nullptr);
    const int n = m->num_hidden_layers;
    struct pcase {
        const char* name;
        int draft, tokens;
        int32_t want_start;
        int want_rows;  // MTP positions written from 0
    };
    const pcase cases[] = {
        {"drafting off", 0, 5, -1, 0},
        {"five tokens", 3, 5, 0, 4},
        {"one token", 3, 1, -1, 0},
    };
    for (const pcase& c : cases) {
        SCOPED_TRACE(c.name);
        draft_scope ds(c.draft);
        fresh_kv(m, 20);
        const std::vector<int32_t> toks = prompt(m, c.tokens);
        free(step(m, toks.data(), c.tokens, 0));
        EXPECT_EQ(m->kv_start[n], c.want_start);
        for (int p = 0; p < 20; p++) EXPECT_EQ(lat_row_zero(m, p), p >= c.want_rows) << "position " << p;
    }
}

// Equal top logits: the lowest id is proposed.
TEST(Mtp, TiesGoToTheLowestId) {
    model* m = load("counting");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->lm_head.type, QT_F32);
    const int D = m->hidden_size;
    const int32_t picked = 100, next = 101;
    struct tcase {
        int32_t twin;  // row made equal to row `next`
        int32_t want;
    };
    const tcase cases[] = {{50, 50}, {0, 0}, {300, next}, {next + 1, next}};
    for (const tcase& c : cases) {
        float* row = m->lm_head.w + (size_t)c.twin * D;
        const std::vector<float> saved(row, row + D);
        memcpy(row, m->lm_head.w + (size_t)next * D, (size_t)D * sizeof(float));
        fresh_kv(m, 20);
        const std::vector<int32_t> got = draft(m, picked, 5, 1);
        memcpy(row, saved.data(), (size_t)D * sizeof(float));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.want) << "twin " << c.twin;
    }
}

// MTP_SWAP is read anew for every row: set between two calls it changes the
// very next draft. The counting layer passes the first half of its input
// through, so with the hidden half first it continues the token before the
// picked one (mtp_h holds that token's embedding).
TEST(Mtp, SwapIsReadOnEveryCall) {
    model* m = load("counting");
    ASSERT_NE(m, nullptr);
    const int32_t before = 30, picked = 100;
    struct scase {
        const char* value;
        int32_t want;
    };
    const scase cases[] = {{nullptr, picked + 1}, {"1", before + 1}, {nullptr, picked + 1}, {"", before + 1},
                           {"0", before + 1}, {nullptr, picked + 1}};
    for (const scase& c : cases) {
        env_scope env({{"MTP_SWAP", c.value}, {"MTP_DEBUG", nullptr}});
        fresh_kv(m, 20);
        embed_row(m, before, m->mtp_h);
        const std::vector<int32_t> got = draft(m, picked, 5, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.want) << (c.value ? c.value : "(unset)");
    }
}

// One "[mtp2]" line per draft step when MTP_DEBUG reads above 1. On the
// counting layer the block adds nothing, so the head gives the same token
// before and after it, and both norms are sqrt(64).
TEST(Mtp, DebugLines) {
    model* m = load("counting");
    ASSERT_NE(m, nullptr);
    struct dcase {
        const char* value;
        bool lines;
    };
    const dcase cases[] = {{nullptr, false}, {"1", false}, {"0", false}, {"x", false}, {"2", true}, {"17", true}};
    for (const dcase& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        env_scope env({{"MTP_DEBUG", c.value}, {"MTP_SWAP", nullptr}});
        fresh_kv(m, 20);
        testing::internal::CaptureStderr();
        const std::vector<int32_t> got = draft(m, 100, 5, 2);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, (std::vector<int32_t>{101, 102}));
        const std::string want = c.lines ? "[mtp2] pos=4 in_tok=100 ||eh||=8.0 ||post||=8.0 pre_blk=101 post_blk=101\n"
                                           "[mtp2] pos=5 in_tok=101 ||eh||=8.0 ||post||=8.0 pre_blk=102 post_blk=102\n"
                                         : "";
        EXPECT_EQ(err, want);
    }
}

// Calls the callers never make end the process with one line instead of
// writing past the layer's KV rows or reading past the embedding.
TEST(Mtp, RefusedCalls) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    model* m = load("counting");
    ASSERT_NE(m, nullptr);
    fresh_kv(m, 20);
    const int D = m->hidden_size;
    const std::vector<float> hid(4 * D, 0.5f);
    const int32_t toks[4] = {1, 2, 3, 4}, bad[2] = {5, m->vocab_size};
    std::vector<int32_t> out(4);
    EXPECT_EXIT(mtp_absorb(m, toks, hid.data(), 3, 18), testing::ExitedWithCode(1),
                "mtp_absorb: 3 rows at position 18 do not fit the KV capacity 20\n$");
    EXPECT_EXIT(mtp_absorb(m, toks, hid.data(), 4, 17), testing::ExitedWithCode(1),
                "mtp_absorb: 4 rows at position 17 do not fit");
    EXPECT_EXIT(mtp_absorb(m, toks, hid.data(), -2, 3), testing::ExitedWithCode(1),
                "mtp_absorb: -2 rows at position 3 do not fit");
    EXPECT_EXIT(mtp_absorb(m, toks, hid.data(), 2, -1), testing::ExitedWithCode(1),
                "mtp_absorb: 2 rows at position -1 do not fit");
    EXPECT_EXIT(mtp_absorb(m, bad, hid.data(), 2, 0), testing::ExitedWithCode(1),
                "mtp_absorb: token 519 is outside the vocabulary 0\\.\\.518\n$");
    EXPECT_EXIT(mtp_draft(m, -1, 5, 2, out.data()), testing::ExitedWithCode(1),
                "mtp_draft: token -1 is outside the vocabulary");
    // The last position that fits is accepted.
    mtp_absorb(m, toks, hid.data(), 3, 17);
    EXPECT_EQ(m->kv_start[m->num_hidden_layers], 17);
}
