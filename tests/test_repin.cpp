// Re-pinning: the tier policy's scores, admission and heat halving against
// values worked out by hand, the choice of swaps on scripted counters, the
// pass with its interval, report and decay, and a scripted traffic shift
// that moves the pinned tier to the new hot set without changing a logit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "frontend/stats.h"
#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/pin.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "runtime/tier.h"
#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/model_fixture.h"

namespace {

const uint32_t U32_MAX = 0xFFFFFFFFu;

struct repin_scope {
    int repin = g_repin;
    uint64_t last = g_last_repin;
    ~repin_scope() {
        g_repin = repin;
        g_last_repin = last;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The policy on its own.

TEST(TierPolicy, Score) {
    struct scase {
        const char* name;
        uint32_t heat, last, clock;
        uint64_t want;
    };
    const scase cases[] = {
        {"used just now", 5, 100, 100, 5 * 256 + 255},
        {"age 90", 10, 10, 100, 10 * 256 + 165},
        {"age 254 keeps 1", 0, 0, 254, 1},
        {"age 255 scores no recency", 7, 0, 255, 7 * 256},
        {"never used, clock below 255", 0, 0, 40, 255 - 40},
        {"age across the clock's wrap", 1, U32_MAX - 15, 4, 256 + 255 - 20},
        {"last use ahead of the clock is very old", 1, 200, 100, 256},
        {"saturated heat", U32_MAX, 7, 7, ((uint64_t)U32_MAX << 8) | 255},
    };
    for (const scase& c : cases) EXPECT_EQ(lfru_score(c.heat, c.last, c.clock), c.want) << c.name;
}

TEST(TierPolicy, AdmitAndHalve) {
    struct acase {
        uint64_t cand, victim;
        bool want;
    };
    const acase cases[] = {
        {4430, 2725, false},  // the threshold itself: 2725 + 681 + 1024
        {4431, 2725, true},
        {1024, 0, false},
        {1025, 0, true},
        {1000, 3000, false},
        {((uint64_t)U32_MAX << 8) | 255, (uint64_t)1 << 38, true},
        {(uint64_t)1 << 38, ((uint64_t)U32_MAX << 8) | 255, false},
    };
    for (const acase& c : cases) EXPECT_EQ(lfru_admit(c.cand, c.victim), c.want) << c.cand << " vs " << c.victim;
    uint32_t heat[7] = {20, 2, 8, 3, 30, 1, U32_MAX};
    heat_halve(heat, 7);
    const uint32_t want[7] = {10, 1, 4, 1, 15, 0, U32_MAX / 2};
    for (int i = 0; i < 7; i++) EXPECT_EQ(heat[i], want[i]) << i;
}

TEST(TierPolicy, VictimAndCandidateTies) {
    const uint32_t clock = 100;
    //                      e: 0   1   2   3   4   5
    const uint32_t heat[6] = {10, 10, 18, 18, 2, 18};
    const uint32_t last[6] = {10, 90, 20, 99, 95, 99};
    struct vcase {
        const char* name;
        std::vector<int32_t> ids;
        int32_t want;  // index into ids
    };
    const vcase victims[] = {
        {"older of equal heat", {1, 0}, 1},
        {"equal scores: the first slot", {3, 5}, 0},
        {"lowest heat wins over recency", {0, 4, 3}, 1},
        {"one slot", {2}, 0},
    };
    for (const vcase& c : victims)
        EXPECT_EQ(lfru_victim(heat, last, c.ids.data(), (int32_t)c.ids.size(), clock), c.want) << c.name;
    struct ccase {
        const char* name;
        std::vector<uint8_t> excluded;  // empty = none
        int32_t want;
    };
    const ccase cands[] = {
        {"recent tie wins; equal scores: lowest id", {}, 3},
        {"3 excluded: its equal 5", {0, 0, 0, 1, 0, 0}, 5},
        {"3 and 5 excluded: older 2", {0, 0, 0, 1, 0, 1}, 2},
        {"all excluded", {1, 1, 1, 1, 1, 1}, -1},
    };
    for (const ccase& c : cands)
        EXPECT_EQ(lfru_candidate(heat, last, 6, c.excluded.empty() ? nullptr : c.excluded.data(), clock), c.want)
            << c.name;
}

// ---------------------------------------------------------------------------
// repin_pick on a hand-made record: seven main layers and an MTP layer,
// eight experts, counters set directly.

namespace {

struct tier_model {
    model m;
    tier_model(int n, int E) {
        memset(&m, 0, sizeof m);
        m.num_hidden_layers = n;
        m.n_routed_experts = E;
        m.pin_slots = (expert_slot**)xcalloc((size_t)n + 1, sizeof(expert_slot*));
        m.pin_n = (int32_t*)xcalloc((size_t)n + 1, sizeof(int32_t));
        m.heat = (uint32_t**)xcalloc((size_t)n + 1, sizeof(uint32_t*));
        m.last_use = (uint32_t**)xcalloc((size_t)n + 1, sizeof(uint32_t*));
        for (int l = 0; l <= n; l++) {
            m.heat[l] = (uint32_t*)xcalloc((size_t)E, sizeof(uint32_t));
            m.last_use[l] = (uint32_t*)xcalloc((size_t)E, sizeof(uint32_t));
        }
        m.use_clock = 1000;  // every last_use of 0 is older than 255 ticks
    }
    void pin(int l, const std::vector<int>& ids) {
        m.pin_slots[l] = (expert_slot*)xcalloc(ids.size(), sizeof(expert_slot));
        for (size_t i = 0; i < ids.size(); i++) m.pin_slots[l][i].expert = ids[i];
        m.pin_n[l] = (int32_t)ids.size();
    }
};

struct swap_want {
    int64_t gain;
    int32_t layer, slot, expert;
};

std::vector<swap_want> pick(model* m) {
    repin_swap s[4];
    memset(s, 0xA5, sizeof s);
    const int32_t k = repin_pick(m, s);
    std::vector<swap_want> got;
    for (int32_t i = 0; i < k; i++) got.push_back({s[i].gain, s[i].layer, s[i].slot, s[i].expert});
    return got;
}

bool operator==(const swap_want& a, const swap_want& b) {
    return a.gain == b.gain && a.layer == b.layer && a.slot == b.slot && a.expert == b.expert;
}

std::ostream& operator<<(std::ostream& o, const swap_want& s) {
    return o << "{gain " << s.gain << ", layer " << s.layer << ", slot " << s.slot << ", admit " << s.expert << "}";
}

}  // namespace

TEST(RepinPick, FourLargestGainsOneSwapPerLayer) {
    tier_model t(7, 8);
    // Layers 0..5: pinned {0, 1} cold (score 0), candidate 2 with the
    // layer's heat, and 3 equal to it (the lower id wins). gain = heat.
    const uint32_t cand_heat[6] = {10, 20, 5, 30, 40, 10};
    for (int l = 0; l < 6; l++) {
        t.pin(l, {0, 1});
        t.m.heat[l][2] = t.m.heat[l][3] = cand_heat[l];
    }
    // Layer 6 pins every expert: no candidate. The MTP layer (7) never takes part.
    t.pin(6, {0, 1, 2, 3, 4, 5, 6, 7});
    t.pin(7, {0});
    t.m.heat[7][4] = 1000;
    // Layer 2's gain 5 is the smallest of the first four and gives way to
    // layer 4's 40 in place; layer 5's 10 equals the smallest kept and does not.
    const std::vector<swap_want> want = {{10, 0, 0, 2}, {20, 1, 0, 2}, {40, 4, 0, 2}, {30, 3, 0, 2}};
    EXPECT_EQ(pick(&t.m), want);
}

TEST(RepinPick, VictimCandidateAndAdmission) {
    struct pcase {
        const char* name;
        std::vector<int> pinned;
        std::vector<std::pair<int, std::pair<uint32_t, uint32_t>>> counters;  // expert -> (heat, last_use)
        std::vector<swap_want> want;
    };
    // clock 1000: last_use 0 scores no recency, last_use 1000 - a scores 255 - a.
    const pcase cases[] = {
        {"coldest pinned slot, hottest unpinned expert",
         {4, 1, 6},
         {{4, {9, 0}}, {1, {3, 990}}, {6, {3, 995}}, {2, {20, 0}}, {5, {20, 999}}},
         {{(20 * 256 + 254 - (3 * 256 + 245)) >> 8, 0, 1, 5}}},
        {"equal victims: the first slot; equal candidates: the lowest id",
         {4, 1, 6},
         {{4, {9, 0}}, {1, {3, 0}}, {6, {3, 0}}, {5, {20, 0}}, {2, {20, 0}}},
         {{17, 0, 1, 2}}},
        // Victim 3 x 256: the candidate must score above 768 + 192 + 1024 = 1984.
        {"at the threshold", {1}, {{1, {3, 0}}, {0, {7, 1000 - 63}}}, {}},
        {"just above it", {1}, {{1, {3, 0}}, {0, {7, 1000 - 62}}}, {{(1985 - 768) >> 8, 0, 0, 0}}},
        {"nothing used", {3}, {}, {}},
    };
    for (const pcase& c : cases) {
        SCOPED_TRACE(c.name);
        tier_model t(2, 8);
        t.pin(0, c.pinned);
        for (const auto& e : c.counters) {
            t.m.heat[0][e.first] = e.second.first;
            t.m.last_use[0][e.first] = e.second.second;
        }
        EXPECT_EQ(pick(&t.m), c.want);
    }
}

TEST(RepinPick, LayersThatDoNotTakePart) {
    tier_model t(3, 8);
    for (int l = 0; l < 3; l++) t.m.heat[l][5] = 100;  // a hot unpinned expert everywhere
    t.pin(1, {0});
    EXPECT_EQ(pick(&t.m).size(), 1u) << "layer 1 alone";
    free(t.m.heat[1]);
    t.m.heat[1] = nullptr;
    EXPECT_TRUE(pick(&t.m).empty()) << "no heat row";
    t.m.heat[1] = (uint32_t*)xcalloc(8, sizeof(uint32_t));
    t.m.heat[1][5] = 100;
    free(t.m.last_use[1]);
    t.m.last_use[1] = nullptr;
    EXPECT_TRUE(pick(&t.m).empty()) << "no last-use row";
    t.m.pin_n = nullptr;
    EXPECT_TRUE(pick(&t.m).empty()) << "no pinned counts";
}

// ---------------------------------------------------------------------------
// repin_pass on a loaded checkpoint.

namespace {

std::string pass(model* m) {
    testing::internal::CaptureStderr();
    repin_pass(m);
    return testing::internal::GetCapturedStderr();
}

// "[REPIN] RAM layer L: evict E (heat=H) <- admit A (heat=G) in <n> ms\n".
bool is_report(const std::string& line, const std::string& head) {
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 5) return false;
    size_t i = head.size();
    while (i < line.size() && isdigit((unsigned char)line[i])) i++;
    return i > head.size() && line.substr(i) == " ms\n";
}

}  // namespace

// The pass runs once n_tok has grown by REPIN since the last one, swaps the
// slot in place with a fresh load of the admitted expert, reports it, and
// halves the heat of the main layers, also when nothing is swapped.
TEST(RepinPass, IntervalReportAndDecay) {
    repin_scope keep;
    model* m = loaded_model("tiny --prequant 8", 2, 16);
    ASSERT_NE(m, nullptr);
    testing::internal::CaptureStderr();
    pin_load(m, text_file("1 3 9\n1 4 9\n2 0 9\n3 1 9\n").c_str(), 100);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(m->pin_n[1], 2);
    m->use_clock = 1000;
    uint32_t* h1 = m->heat[1];
    h1[3] = 2;
    h1[4] = 50;
    h1[5] = 40;
    m->heat[3][6] = 8;  // MTP layer: never decayed, never re-pinned
    const std::vector<uint32_t> start(h1, h1 + 8);

    struct step {
        const char* name;
        int repin;
        uint64_t n_tok;
        bool runs;
    };
    const step early[] = {{"REPIN=0", 0, 100, false}, {"REPIN negative", -3, 100, false}, {"9 of 10 tokens", 10, 9, false}};
    g_last_repin = 0;
    for (const step& s : early) {
        g_repin = s.repin;
        m->n_tok = s.n_tok;
        EXPECT_EQ(pass(m), "") << s.name;
        EXPECT_EQ(std::vector<uint32_t>(h1, h1 + 8), start) << s.name;
        EXPECT_EQ(g_last_repin, 0u) << s.name;
    }

    m->n_tok = 10;
    const std::string err = pass(m);
    EXPECT_TRUE(is_report(err, "[REPIN] RAM layer 1: evict 3 (heat=2) <- admit 5 (heat=40) in ")) << err;
    EXPECT_EQ(g_last_repin, 10u);
    EXPECT_TRUE(slot_holds(m, m->pin_slots[1][0], 1, 5));
    EXPECT_TRUE(slot_holds(m, m->pin_slots[1][1], 1, 4));
    EXPECT_EQ(m->pin_slots[2][0].expert, 0);
    EXPECT_EQ(h1[3], 1u);
    EXPECT_EQ(h1[4], 25u);
    EXPECT_EQ(h1[5], 20u);
    EXPECT_EQ(m->heat[3][6], 8u);

    m->n_tok = 19;
    EXPECT_EQ(pass(m), "");
    EXPECT_EQ(h1[4], 25u) << "a pass that does not run does not decay";
    m->n_tok = 20;
    EXPECT_EQ(pass(m), "") << "nothing admissible";
    EXPECT_EQ(g_last_repin, 20u);
    EXPECT_EQ(h1[4], 12u);
    EXPECT_EQ(h1[5], 10u);
    EXPECT_EQ(m->pin_slots[1][0].expert, 5);
    EXPECT_EQ(m->pin_slots[3][0].expert, 1);
}

// Traffic that moves from one hot set to another: the tier pinned from the
// first phase's usage history follows the second phase pass by pass, each
// swap evicting an old hot expert for a new one, until the new hot set is
// pinned and served without misses. Logits match a run without any pinned
// expert, bit for bit, all along.
TEST(RepinTraffic, ShiftMovesTheTierToTheNewHotSet) {
    repin_scope keep;
    const char* args = "tiny --seed 3";
    const int moe_layers[2] = {1, 2};
    auto favour = [&](model* m, std::set<int> hot) {
        for (int l : moe_layers)
            for (int e = 0; e < m->n_routed_experts; e++)
                m->layers[l].e_score_correction_bias[e] = hot.count(e) ? 100.0f : 0.0f;
    };
    const std::set<int> old_hot = {0, 1}, new_hot = {5, 6};

    // Phase one records its usage history.
    model* first = loaded_model(args, 2, 16);
    ASSERT_NE(first, nullptr);
    favour(first, old_hot);
    int32_t prompt[4] = {10, 20, 30, 40};
    free(step_all(first, prompt, 4, 0));
    for (int i = 0; i < 4; i++) free(step1(first, 50 + i, 4 + i));
    const std::string history = text_file("");
    stats_dump_q(first, history.c_str(), 1);

    // One cache slot: two hot experts per layer keep missing unless pinned.
    model* m = loaded_model(args, 1, 128);
    model* plain = loaded_model(args, 1, 128);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(plain, nullptr);
    const double X = (double)expert_bytes_probe(m, m->expert_bits);
    testing::internal::CaptureStderr();
    pin_load(m, history.c_str(), 4.5 * X / 1e9);
    testing::internal::GetCapturedStderr();
    for (int l : moe_layers) {
        ASSERT_EQ(m->pin_n[l], 2);
        EXPECT_EQ(std::set<int>({m->pin_slots[l][0].expert, m->pin_slots[l][1].expert}), old_hot);
    }

    // Phase two: turns of three tokens, a pass after each.
    favour(m, new_hot);
    favour(plain, new_hot);
    g_repin = 3;
    g_last_repin = 0;
    int pos = 0, swaps = 0, turns = 0;
    auto both = [&](int32_t tok) {
        float* a = step1(m, tok, pos);
        float* b = step1(plain, tok, pos);
        EXPECT_EQ(memcmp(a, b, sizeof(float) * m->vocab_size), 0) << "position " << pos;
        free(a);
        free(b);
        pos++;
    };
    auto all_new = [&] {
        for (int l : moe_layers)
            for (int i = 0; i < m->pin_n[l]; i++)
                if (!new_hot.count(m->pin_slots[l][i].expert)) return false;
        return true;
    };
    while (!all_new() && turns < 30) {
        for (int i = 0; i < 3; i++) both((pos * 31 + 7) % m->vocab_size);
        m->n_tok += 3;
        turns++;
        const std::string err = pass(m);
        size_t at = 0;
        while ((at = err.find("[REPIN] RAM layer ", at)) != std::string::npos) {
            int layer, out, in;
            unsigned ho, hi;
            ASSERT_EQ(sscanf(err.c_str() + at, "[REPIN] RAM layer %d: evict %d (heat=%u) <- admit %d (heat=%u)", &layer,
                             &out, &ho, &in, &hi),
                      5)
                << err;
            EXPECT_TRUE(old_hot.count(out)) << err;
            EXPECT_TRUE(new_hot.count(in)) << err;
            swaps++;
            at++;
        }
    }
    EXPECT_TRUE(all_new()) << "after " << turns << " turns";
    EXPECT_EQ(swaps, 4);
    for (int l : moe_layers)
        for (int i = 0; i < 2; i++) EXPECT_TRUE(slot_holds(m, m->pin_slots[l][i], l, m->pin_slots[l][i].expert));
    const uint64_t misses = m->n_miss, plain_misses = plain->n_miss;
    for (int i = 0; i < 3; i++) both((pos * 31 + 7) % m->vocab_size);
    EXPECT_EQ(m->n_miss, misses) << "the new hot set is served from the pinned tier";
    EXPECT_GT(plain->n_miss, plain_misses);
}
