// Conversation slots and their KV persistence files: slot set-up, binding and
// freeing; the file layout against a byte-level reference; resume of
// tampered and cut-short files; shortening; removed and foreign files; failed
// writes, a full disk, and processes killed between writes, after which a
// resumed conversation must be a prefix of one that was written, never a
// splice of two. Most cases use a model record built by hand (only its KV
// shape matters); one loads a generated checkpoint and continues a resumed
// conversation through the forward pass.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frontend/settings.h"
#include "frontend/slots.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "support/gen_fixture.h"
#include "support/proc.h"

namespace {

struct shape {
    int32_t L, kvr, rope, ihd;
    int dsa;
    uint32_t full;  // bit l: layer l has index keys
    int mtp;
    int32_t vocab;
};

// The example of a small model without the indexer, and one with index keys
// on layers 0 and 2 and the MTP layer.
const shape SMALL = {2, 4, 2, 8, 0, 0, 0, 50};
const shape INDEXED = {3, 5, 3, 4, 1, 0b101, 1, 40};

model* fake_model(const shape& s) {
    model* m = (model*)calloc(1, sizeof(model));
    m->num_hidden_layers = s.L;
    m->kv_lora_rank = s.kvr;
    m->qk_rope_head_dim = s.rope;
    m->index_head_dim = s.ihd;
    m->dsa_on = s.dsa;
    for (int l = 0; l < s.L; l++) m->index_full[l] = (s.full >> l) & 1;
    m->mtp_on = s.mtp;
    m->vocab_size = s.vocab;
    kv_cache* def = (kv_cache*)calloc(1, sizeof(kv_cache));
    def->start = (int32_t*)calloc((size_t)s.L + 1, sizeof(int32_t));
    kv_bind(m, def);
    return m;
}

bool index_layer(const model* m, int l) { return m->dsa_on && m->index_full[l]; }

// KV content of position i as a function of the tokens up to i: rows written
// for another conversation, or half of each, never match.
uint64_t prefix_hash(const int32_t* t, int32_t i) {
    uint64_t h = 1469598103934665603ULL;
    for (int32_t j = 0; j <= i; j++) h = (h ^ (uint32_t)t[j]) * 1099511628211ULL;
    return h;
}

float row_val(uint64_t h, int l, int part, int e) {
    uint64_t x = h ^ ((uint64_t)l << 48) ^ ((uint64_t)part << 40) ^ (uint64_t)e * 0x9e3779b97f4a7c15ULL;
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 29;
    return (float)(int32_t)(x >> 40) / 256.0f;
}

void fill_rows(const model* m, serve_ctx* s, int32_t from, int32_t to) {
    const int kr = m->kv_lora_rank, rp = m->qk_rope_head_dim, ih = m->index_head_dim;
    for (int32_t i = from; i < to; i++) {
        uint64_t h = prefix_hash(s->toks, i);
        for (int l = 0; l < m->num_hidden_layers; l++) {
            for (int e = 0; e < kr; e++) s->kv.lat[l][(int64_t)i * kr + e] = row_val(h, l, 0, e);
            for (int e = 0; e < rp; e++) s->kv.pe[l][(int64_t)i * rp + e] = row_val(h, l, 1, e);
            if (index_layer(m, l))
                for (int e = 0; e < ih; e++) s->kv.ik[l][(int64_t)i * ih + e] = row_val(h, l, 2, e);
        }
    }
}

// Empty when rows 0..n-1 hold the content of toks[0..n); else the first difference.
std::string rows_mismatch(const model* m, const serve_ctx* s, int32_t n) {
    const int kr = m->kv_lora_rank, rp = m->qk_rope_head_dim, ih = m->index_head_dim;
    for (int32_t i = 0; i < n; i++) {
        uint64_t h = prefix_hash(s->toks, i);
        for (int l = 0; l < m->num_hidden_layers; l++) {
            for (int e = 0; e < kr; e++)
                if (s->kv.lat[l][(int64_t)i * kr + e] != row_val(h, l, 0, e))
                    return "lat row " + std::to_string(i) + " layer " + std::to_string(l);
            for (int e = 0; e < rp; e++)
                if (s->kv.pe[l][(int64_t)i * rp + e] != row_val(h, l, 1, e))
                    return "pe row " + std::to_string(i) + " layer " + std::to_string(l);
            if (index_layer(m, l))
                for (int e = 0; e < ih; e++)
                    if (s->kv.ik[l][(int64_t)i * ih + e] != row_val(h, l, 2, e))
                        return "ik row " + std::to_string(i) + " layer " + std::to_string(l);
        }
    }
    return "";
}

void put32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((char)((v >> (8 * i)) & 0xff));
}

void putf(std::string& b, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    put32(b, u);
}

std::string ref_header(const model* m, int32_t count) {
    std::string b("TESKKV1", 7);
    b.push_back('\0');
    int I = 0;
    for (int l = 0; l < m->num_hidden_layers; l++) I += index_layer(m, l);
    for (int32_t v : {m->num_hidden_layers, m->kv_lora_rank, m->qk_rope_head_dim, m->dsa_on ? m->index_head_dim : 0, I,
                      m->vocab_size, count, 0})
        put32(b, (uint32_t)v);
    return b;
}

std::string ref_record(const model* m, const serve_ctx* s, int32_t i) {
    const int kr = m->kv_lora_rank, rp = m->qk_rope_head_dim, ih = m->index_head_dim;
    std::string b;
    put32(b, (uint32_t)s->toks[i]);
    for (int l = 0; l < m->num_hidden_layers; l++) {
        for (int e = 0; e < kr; e++) putf(b, s->kv.lat[l][(int64_t)i * kr + e]);
        for (int e = 0; e < rp; e++) putf(b, s->kv.pe[l][(int64_t)i * rp + e]);
    }
    for (int l = 0; l < m->num_hidden_layers; l++)
        if (index_layer(m, l))
            for (int e = 0; e < ih; e++) putf(b, s->kv.ik[l][(int64_t)i * ih + e]);
    return b;
}

// The whole file an append of s's first n positions must leave.
std::string ref_file(const model* m, const serve_ctx* s, int32_t n) {
    std::string b = ref_header(m, n);
    for (int32_t i = 0; i < n; i++) b += ref_record(m, s, i);
    return b;
}

int32_t file_count(const std::string& path) {
    std::string f = read_file(path);
    if (f.size() < 36) return -1000;
    int32_t c;
    memcpy(&c, f.data() + 32, 4);
    return c;
}

bool exists(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Appends toks to the slot's conversation with their rows and persists it.
void extend(model* m, serve_ctx* s, const std::vector<int32_t>& toks) {
    for (size_t i = 0; i < toks.size(); i++) s->toks[s->n + i] = toks[i];
    fill_rows(m, s, s->n, s->n + (int32_t)toks.size());
    s->n += (int32_t)toks.size();
    serve_bind(m, s);
    kv_disk_append(m, s->toks, s->n);
}

std::vector<int32_t> seq(int32_t n, int32_t first, int32_t vocab) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < n; i++) v.push_back((first + 7 * i) % vocab);
    return v;
}

class Slots : public testing::Test {
  protected:
    int saved_kvsave = g_kvsave, saved_draft = g_draft;
    ssize_t (*saved_pwrite)(int, const void*, size_t, off_t) = g_kv_pwrite;
    void SetUp() override {
        g_kvsave = 1;
        g_draft = 0;
    }
    void TearDown() override {
        g_kvsave = saved_kvsave;
        g_draft = saved_draft;
        g_kv_pwrite = saved_pwrite;
    }
};

// ---------------------------------------------------------------------------
// Slots

TEST_F(Slots, CreatedInOrderWithTheirPathsAndTheLastOneBound) {
    const struct {
        const char* name;
        shape sh;
    } cases[] = {{"no indexer, no MTP", SMALL}, {"indexer and MTP", INDEXED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = fake_model(c.sh);
        const std::string dir = make_temp_dir("slots");
        serve_ctx* s = serve_slots_open(m, dir.c_str(), 3, 16);
        const char* suffix[3] = {"/.tesk_kv", "/.tesk_kv.1", "/.tesk_kv.2"};
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(std::string(s[k].kv.path), dir + suffix[k]);
            EXPECT_EQ(s[k].kv.cap, 16);
            EXPECT_EQ(s[k].n, 0);
            EXPECT_EQ(s[k].fresh, 1);
            EXPECT_EQ(s[k].kv.n_disk, 0);
            for (int l = 0; l < c.sh.L; l++) EXPECT_EQ(s[k].kv.start[l], 0);
            EXPECT_EQ(s[k].kv.start[c.sh.L], c.sh.mtp ? -1 : 0);
            EXPECT_EQ(s[k].kv.ik == nullptr, !c.sh.dsa);
        }
        kv_cache* last = &s[2].kv;
        EXPECT_EQ(m->kv_cur, last);
        EXPECT_EQ(m->kv_lat, last->lat);
        EXPECT_EQ(m->kv_pe, last->pe);
        EXPECT_EQ(m->kv_ik, last->ik);
        EXPECT_EQ(m->kv_cap, 16);
        EXPECT_EQ(m->kv_start, last->start);
        serve_bind(m, &s[0]);
        EXPECT_EQ(m->kv_cur, &s[0].kv);
        EXPECT_EQ(m->kv_lat, s[0].kv.lat);
        // Freeing works whatever the indexer; nothing of a slot stays bound.
        serve_slots_close(m, s, 3);
        EXPECT_EQ(m->kv_cur, nullptr);
        EXPECT_EQ(m->kv_lat, nullptr);
        EXPECT_EQ(m->kv_ik, nullptr);
        EXPECT_EQ(m->kv_cap, 0);
        EXPECT_EQ(m->kv_start, nullptr);
        EXPECT_FALSE(exists(dir + "/.tesk_kv"));  // creating a slot writes nothing
    }
}

TEST_F(Slots, SlotCountFollowsServe) {
    const struct {
        const char* serve;
        const char* slots;
        int want;
    } cases[] = {{nullptr, "3", 1}, {"", "3", 3}, {"1", nullptr, 1}, {"1", "16", 16}};
    for (const auto& c : cases) {
        const char* old_serve = getenv("SERVE");
        const char* old_slots = getenv("KV_SLOTS");
        std::string os = old_serve ? old_serve : "", ol = old_slots ? old_slots : "";
        c.serve ? setenv("SERVE", c.serve, 1) : unsetenv("SERVE");
        c.slots ? setenv("KV_SLOTS", c.slots, 1) : unsetenv("KV_SLOTS");
        EXPECT_EQ(kv_slot_count(), c.want) << (c.serve ? c.serve : "(unset)") << " " << (c.slots ? c.slots : "(unset)");
        old_serve ? setenv("SERVE", os.c_str(), 1) : unsetenv("SERVE");
        old_slots ? setenv("KV_SLOTS", ol.c_str(), 1) : unsetenv("KV_SLOTS");
    }
}

// A path cut to fit would name another slot's file or another directory.
TEST_F(Slots, PathThatDoesNotFitIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    model* m = fake_model(SMALL);
    serve_ctx s;
    // 2038 + "/.tesk_kv" is 2047 bytes: fits; slot 10 adds 3 more.
    const std::string dir(2038, 'd');
    memset(&s, 0, sizeof s);
    g_kvsave = 0;
    serve_ctx_init(m, &s, dir.c_str(), 0, 4);
    EXPECT_EQ(strlen(s.kv.path), 2047u);
    EXPECT_EXIT(serve_ctx_init(m, &s, dir.c_str(), 10, 4), testing::ExitedWithCode(1),
                "^KV slot file: path too long \\(2050 bytes, limit 2047\\)\n$");
    EXPECT_EXIT(serve_ctx_init(m, &s, (dir + "dd").c_str(), 0, 4), testing::ExitedWithCode(1),
                "^KV slot file: path too long");
    EXPECT_EXIT(serve_ctx_init(m, &s, "/tmp", 0, -1), testing::ExitedWithCode(1),
                "^serve_ctx_init: CTX=-1 must not be negative\n$");
}

// ---------------------------------------------------------------------------
// File layout

TEST_F(Slots, FileLayoutMatchesTheByteReference) {
    const struct {
        const char* name;
        shape sh;
        int64_t record;  // bytes
    } cases[] = {
        {"2 layers, rank 4, rope 2, no indexer", SMALL, 4 + 2 * 6 * 4},
        {"3 layers, index keys on 2", INDEXED, 4 + 3 * 8 * 4 + 2 * 4 * 4},
        {"indexer switched off", {3, 5, 3, 4, 0, 0b101, 1, 40}, 4 + 3 * 8 * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = fake_model(c.sh);
        EXPECT_EQ(kv_record_bytes(m), c.record);
        const std::string dir = make_temp_dir("layout");
        serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 32);
        extend(m, s, seq(3, 1, c.sh.vocab));
        const std::string path = dir + "/.tesk_kv";
        std::string f = read_file(path);
        EXPECT_EQ((int64_t)f.size(), 40 + 3 * c.record);
        EXPECT_TRUE(f == ref_file(m, s, 3));
        EXPECT_EQ(s->kv.n_disk, 3);
        // A second append writes only the new records and the count.
        extend(m, s, seq(4, 9, c.sh.vocab));
        f = read_file(path);
        EXPECT_EQ((int64_t)f.size(), 40 + 7 * c.record);
        EXPECT_TRUE(f == ref_file(m, s, 7));
        EXPECT_EQ(s->kv.n_disk, 7);
        serve_slots_close(m, s, 1);
    }
}

// ---------------------------------------------------------------------------
// Resume

TEST_F(Slots, ResumeRestoresTokensRowsAndCounts) {
    model* m = fake_model(INDEXED);
    const std::string dir = make_temp_dir("resume");
    serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 32);
    extend(m, s, seq(5, 3, 40));
    std::vector<int32_t> toks(s->toks, s->toks + 5);
    serve_slots_close(m, s, 1);

    testing::internal::CaptureStderr();
    s = serve_slots_open(m, dir.c_str(), 1, 32);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s->n, 5);
    EXPECT_EQ(s->kv.n_disk, 5);
    EXPECT_EQ(s->fresh, 0);
    EXPECT_EQ(s->kv.start[3], -1);
    EXPECT_EQ(std::vector<int32_t>(s->toks, s->toks + 5), toks);
    EXPECT_EQ(rows_mismatch(m, s, 5), "");
    EXPECT_EQ(err.rfind("[KV] resumed conversation from disk: 5 tokens in ", 0), 0u) << err;
    EXPECT_NE(err.find("s (no re-prefill)\n"), std::string::npos) << err;
    serve_slots_close(m, s, 1);

    // KVSAVE=0: the file is not read.
    g_kvsave = 0;
    testing::internal::CaptureStderr();
    s = serve_slots_open(m, dir.c_str(), 1, 32);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s->n, 0);
    EXPECT_EQ(s->fresh, 1);
    serve_slots_close(m, s, 1);
}

void patch32(std::string& f, size_t at, int32_t v) { memcpy(&f[at], &v, 4); }

TEST_F(Slots, TamperedAndCutShortFilesResumeTheirValidPrefix) {
    const shape sh = INDEXED;
    const int64_t R = 4 + 3 * 8 * 4 + 2 * 4 * 4;
    const std::string IGNORING = "[KV] ignoring .tesk_kv from a different model or version\n";
    const std::string RESUMED = "[KV] resumed conversation from disk: ";
    const struct {
        const char* name;
        std::function<void(std::string&)> tamper;
        int32_t ctx, draft;
        int32_t want;      // tokens resumed
        std::string said;  // start of standard error; empty: nothing
    } cases[] = {
        {"intact", [](std::string&) {}, 64, 0, 12, RESUMED + "12 tokens"},
        {"magic", [](std::string& f) { f[2] = 's'; }, 64, 0, 0, IGNORING},
        {"magic terminator", [](std::string& f) { f[7] = '2'; }, 64, 0, 0, IGNORING},
        {"layers", [](std::string& f) { patch32(f, 8, 4); }, 64, 0, 0, IGNORING},
        {"latent rank", [](std::string& f) { patch32(f, 12, 6); }, 64, 0, 0, IGNORING},
        {"rope dim", [](std::string& f) { patch32(f, 16, 2); }, 64, 0, 0, IGNORING},
        {"index dim", [](std::string& f) { patch32(f, 20, 0); }, 64, 0, 0, IGNORING},
        {"index layers", [](std::string& f) { patch32(f, 24, 3); }, 64, 0, 0, IGNORING},
        {"vocabulary", [](std::string& f) { patch32(f, 28, 41); }, 64, 0, 0, IGNORING},
        {"reserved field is never read", [](std::string& f) { patch32(f, 36, -7); }, 64, 0, 12, RESUMED + "12 tokens"},
        {"header cut short", [](std::string& f) { f.resize(39); }, 64, 0, 0, IGNORING},
        {"empty file", [](std::string& f) { f.clear(); }, 64, 0, 0, IGNORING},
        {"count 0", [](std::string& f) { patch32(f, 32, 0); }, 64, 0, 0, ""},
        {"negative count", [](std::string& f) { patch32(f, 32, -3); }, 64, 0, 0, ""},
        {"count 10, 7 complete records",
         [R](std::string& f) {
             patch32(f, 32, 10);
             f.resize((size_t)(40 + 7 * R + R / 2));
         },
         64, 0, 7, RESUMED + "7 tokens"},
        {"count beyond the records", [](std::string& f) { patch32(f, 32, 1000); }, 2000, 0, 12, RESUMED + "12 tokens"},
        {"id at 4 is the vocabulary size", [R](std::string& f) { patch32(f, (size_t)(40 + 4 * R), 40); }, 64, 0, 4,
         RESUMED + "4 tokens"},
        {"negative id at 4", [R](std::string& f) { patch32(f, (size_t)(40 + 4 * R), -1); }, 64, 0, 4,
         RESUMED + "4 tokens"},
        {"bad id at 0", [](std::string& f) { patch32(f, 40, 1 << 30); }, 64, 0, 0, ""},
        {"count at the context limit", [](std::string&) {}, 22, 2, 0,
         "[KV] saved conversation (12 tokens) exceeds the context: starting over\n"},
        {"count one below the limit", [](std::string&) {}, 23, 2, 12, RESUMED + "12 tokens"},
        {"limit without drafts", [](std::string&) {}, 20, 0, 0,
         "[KV] saved conversation (12 tokens) exceeds the context: starting over\n"},
    };
    model* m = fake_model(sh);
    const std::string dir = make_temp_dir("tamper");
    const std::string path = dir + "/.tesk_kv";
    serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 64);
    extend(m, s, seq(12, 5, sh.vocab));
    const std::string good = read_file(path);
    ASSERT_EQ((int64_t)good.size(), 40 + 12 * R);
    serve_slots_close(m, s, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = good;
        c.tamper(f);
        ASSERT_TRUE(write_file(path, f));
        g_draft = c.draft;
        testing::internal::CaptureStderr();
        s = serve_slots_open(m, dir.c_str(), 1, c.ctx);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s->n, c.want);
        EXPECT_EQ(s->kv.n_disk, c.want);
        EXPECT_EQ(s->fresh, c.want ? 0 : 1);
        EXPECT_EQ(s->kv.start[sh.L], -1);
        EXPECT_EQ(rows_mismatch(m, s, s->n), "");
        if (c.said.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(err.compare(0, c.said.size(), c.said), 0) << err;
        serve_slots_close(m, s, 1);
        EXPECT_TRUE(read_file(path) == f);  // resuming never writes
    }
}

TEST_F(Slots, MissingFileStartsEmptySilently) {
    model* m = fake_model(SMALL);
    const std::string dir = make_temp_dir("missing");
    testing::internal::CaptureStderr();
    serve_ctx* s = serve_slots_open(m, dir.c_str(), 2, 16);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s[0].n, 0);
    EXPECT_EQ(s[1].fresh, 1);
    serve_slots_close(m, s, 2);
}

// ---------------------------------------------------------------------------
// Shortening and reset

TEST_F(Slots, ShorteningLowersTheCountAndKeepsTheFileLength) {
    model* m = fake_model(SMALL);
    const int64_t R = 52;
    const std::string dir = make_temp_dir("shorten");
    const std::string path = dir + "/.tesk_kv";
    serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 64);
    extend(m, s, seq(12, 2, 50));
    const std::string old = read_file(path);

    serve_ctx_cut(m, s, 5);
    EXPECT_EQ(s->n, 5);
    EXPECT_EQ(s->kv.n_disk, 5);
    std::string f = read_file(path);
    EXPECT_EQ(file_count(path), 5);
    EXPECT_EQ(f.size(), old.size());
    EXPECT_EQ(f.substr(36), old.substr(36));

    // The next append rewrites from record 5 and leaves the old tail in place.
    extend(m, s, seq(4, 30, 50));
    f = read_file(path);
    EXPECT_EQ(f.size(), old.size());
    EXPECT_TRUE(f.substr(0, (size_t)(40 + 9 * R)) == ref_file(m, s, 9));
    EXPECT_TRUE(f.substr((size_t)(40 + 9 * R)) == old.substr((size_t)(40 + 9 * R)));

    // Reset: count 0, the file keeps its length, the next turn is a first one.
    s->fresh = 0;
    serve_ctx_reset(m, s);
    EXPECT_EQ(s->n, 0);
    EXPECT_EQ(s->fresh, 1);
    EXPECT_EQ(s->kv.n_disk, 0);
    EXPECT_EQ(file_count(path), 0);
    EXPECT_EQ(read_file(path).size(), old.size());
    serve_slots_close(m, s, 1);
}

ssize_t failing_pwrite(int, const void*, size_t, off_t) {
    errno = EIO;
    return -1;
}

// A count is never raised over records that were not written: after a
// failed append the file holds 5 records while the slot has 9 positions;
// cutting back to 7 must not make the file claim records 5 and 6, which
// still hold an older conversation.
TEST_F(Slots, ShorteningNeverRaisesTheCount) {
    model* m = fake_model(SMALL);
    const std::string dir = make_temp_dir("noraise");
    const std::string path = dir + "/.tesk_kv";
    serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 64);
    extend(m, s, seq(12, 2, 50));
    serve_ctx_cut(m, s, 5);
    g_kv_pwrite = failing_pwrite;
    extend(m, s, seq(4, 31, 50));
    g_kv_pwrite = pwrite;
    EXPECT_EQ(s->kv.n_disk, 5);
    EXPECT_EQ(file_count(path), 5);
    serve_ctx_cut(m, s, 7);
    EXPECT_EQ(s->n, 7);
    EXPECT_EQ(s->kv.n_disk, 5);
    EXPECT_EQ(file_count(path), 5);
    extend(m, s, seq(2, 44, 50));
    EXPECT_EQ(s->kv.n_disk, 9);
    serve_slots_close(m, s, 1);
    s = serve_slots_open(m, dir.c_str(), 1, 64);
    EXPECT_EQ(s->n, 9);
    EXPECT_EQ(rows_mismatch(m, s, 9), "");
    serve_slots_close(m, s, 1);
}

TEST_F(Slots, KvsaveOffReadsCreatesAndChangesNothing) {
    model* m = fake_model(SMALL);
    const std::string dir = make_temp_dir("kvsave");
    const std::string path = dir + "/.tesk_kv", other = dir + "/.tesk_kv.1";
    serve_ctx* s = serve_slots_open(m, dir.c_str(), 2, 64);
    extend(m, &s[0], seq(6, 2, 50));
    const std::string before = read_file(path);
    g_kvsave = 0;
    extend(m, &s[0], seq(3, 9, 50));  // append
    serve_ctx_cut(m, &s[0], 2);       // shortening
    serve_ctx_reset(m, &s[0]);        // reset
    extend(m, &s[1], seq(3, 9, 50));  // a slot without a file
    serve_ctx_cut(m, &s[1], 1);
    serve_ctx_reset(m, &s[1]);
    EXPECT_TRUE(read_file(path) == before);
    EXPECT_FALSE(exists(other));
    serve_slots_close(m, s, 2);
}

// ---------------------------------------------------------------------------
// Files that changed behind the slot's back

TEST_F(Slots, RemovedShortenedOrForeignFilesAreRewrittenWhole) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"removed", [](const std::string& p) { unlink(p.c_str()); }},
        {"replaced by an older copy",
         [](const std::string& p) {
             std::string f = read_file(p);
             patch32(f, 32, 2);
             write_file(p, f.substr(0, 40 + 2 * 52));
         }},
        {"another model's file", [](const std::string& p) { write_file(p, "TESKKV1\0 and more than forty bytes of something else"); }},
        {"header cut short", [](const std::string& p) { write_file(p, "TESK"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = fake_model(SMALL);
        const std::string dir = make_temp_dir("rewrite");
        const std::string path = dir + "/.tesk_kv";
        serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 64);
        extend(m, s, seq(5, 2, 50));
        c.change(path);
        extend(m, s, seq(3, 20, 50));
        EXPECT_EQ(s->kv.n_disk, 8);
        EXPECT_TRUE(read_file(path).substr(0, 40 + 8 * 52) == ref_file(m, s, 8));
        serve_slots_close(m, s, 1);
    }
}

// ---------------------------------------------------------------------------
// Failed writes and a full disk

int g_calls = 0, g_fail_at = 0;

ssize_t fail_one_pwrite(int fd, const void* b, size_t n, off_t off) {
    if (++g_calls == g_fail_at) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, b, n, off);
}

// The writes of an append that starts from a lowered count: the lowering,
// the records, the new count. Whichever fails, the slot's persisted count
// stays what the file holds and the file resumes a prefix of the
// conversation; the next append completes it.
TEST_F(Slots, AFailedWriteKeepsTheCountThatWasWritten) {
    const struct {
        const char* name;
        int fail_at;
    } cases[] = {{"lowering the count", 1}, {"records", 2}, {"new count", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model* m = fake_model(SMALL);
        const std::string dir = make_temp_dir("fail");
        const std::string path = dir + "/.tesk_kv";
        serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 64);
        extend(m, s, seq(10, 2, 50));
        // Resumed from a file whose count (10) names more than its 7 valid records.
        std::string f = read_file(path);
        patch32(f, (size_t)(40 + 7 * 52), 99);
        write_file(path, f);
        serve_slots_close(m, s, 1);
        s = serve_slots_open(m, dir.c_str(), 1, 64);
        ASSERT_EQ(s->n, 7);
        g_calls = 0;
        g_fail_at = c.fail_at;
        g_kv_pwrite = fail_one_pwrite;
        extend(m, s, seq(5, 21, 50));
        g_kv_pwrite = pwrite;
        EXPECT_EQ(s->kv.n_disk, 7);
        EXPECT_LE(file_count(path), 10);
        {
            serve_ctx r;
            memset(&r, 0, sizeof r);
            serve_ctx_init(m, &r, dir.c_str(), 0, 64);
            EXPECT_EQ(r.n, 7);
            EXPECT_EQ(rows_mismatch(m, &r, r.n), "");
            serve_ctx_free(m, &r);
        }
        serve_bind(m, s);
        kv_disk_append(m, s->toks, s->n);
        EXPECT_EQ(s->kv.n_disk, 12);
        EXPECT_TRUE(read_file(path).substr(0, 40 + 12 * 52) == ref_file(m, s, 12));
        serve_slots_close(m, s, 1);
    }
}

// Runs fn in a child process; returns its exit status (128 + signal when killed).
int in_child(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

// Resumes slot 0 of dir in a fresh record.
struct resumed {
    std::vector<int32_t> toks;
    std::string rows;  // first row mismatch, empty when none
};

resumed resume_of(model* m, const std::string& dir, int32_t ctx) {
    serve_ctx r;
    memset(&r, 0, sizeof r);
    testing::internal::CaptureStderr();
    serve_ctx_init(m, &r, dir.c_str(), 0, ctx);
    testing::internal::GetCapturedStderr();
    resumed out{std::vector<int32_t>(r.toks, r.toks + r.n), rows_mismatch(m, &r, r.n)};
    serve_ctx_free(m, &r);
    return out;
}

bool is_prefix(const std::vector<int32_t>& a, const std::vector<int32_t>& of) {
    return a.size() <= of.size() && std::equal(a.begin(), a.end(), of.begin());
}

// A file size limit stands for a full disk: writes past it fail (EFBIG).
// Appends that do not fit change nothing persisted; once there is room again
// the next append completes the conversation.
TEST_F(Slots, FullDiskKeepsWhatWasPersisted) {
    model* m = fake_model(SMALL);
    const int64_t R = 52;
    const std::string dir = make_temp_dir("full");
    const std::string path = dir + "/.tesk_kv";
    int st = in_child([&]() {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = (rlim_t)(40 + 5 * R + R / 2);
        if (setrlimit(RLIMIT_FSIZE, &lim)) return 10;
        serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 64);
        extend(m, s, seq(3, 2, 50));
        if (s->kv.n_disk != 3 || file_count(path) != 3) return 11;
        extend(m, s, seq(5, 11, 50));  // 8 records do not fit
        if (s->kv.n_disk != 3 || file_count(path) != 3) return 12;
        resumed r = resume_of(m, dir, 64);
        if (r.toks.size() != 3 || !r.rows.empty()) return 13;
        // Cut back and grow past the limit again: the count was lowered first.
        serve_ctx_cut(m, s, 2);
        extend(m, s, seq(7, 40, 50));
        if (s->kv.n_disk != 2 || file_count(path) != 2) return 14;
        r = resume_of(m, dir, 64);
        if (r.toks.size() != 2 || !is_prefix(r.toks, std::vector<int32_t>(s->toks, s->toks + s->n))) return 15;
        lim.rlim_cur = RLIM_INFINITY == lim.rlim_max ? RLIM_INFINITY : lim.rlim_max;
        if (setrlimit(RLIMIT_FSIZE, &lim)) return 16;
        serve_bind(m, s);
        kv_disk_append(m, s->toks, s->n);
        if (s->kv.n_disk != 9 || file_count(path) != 9) return 17;
        r = resume_of(m, dir, 64);
        if (r.toks != std::vector<int32_t>(s->toks, s->toks + 9) || !r.rows.empty()) return 18;
        return 0;
    });
    EXPECT_EQ(st, 0);
}

// ---------------------------------------------------------------------------
// Killed processes

// One turn of a scripted conversation: cut back to `cut` positions (or
// reset), add tokens, append.
struct turn {
    bool reset;
    int32_t cut;
    std::vector<int32_t> add;
};

// n: positions before the first turn.
std::vector<turn> script(uint32_t seed, int turns, int32_t vocab, int32_t ctx, int32_t n) {
    std::mt19937 rng(seed);
    std::vector<turn> out;
    for (int t = 0; t < turns; t++) {
        turn u;
        // The first turn only extends, so it appends over whatever the
        // starting file's count names.
        u.reset = t > 0 && (rng() % 6 == 5 || n > ctx - 20);
        u.cut = u.reset ? 0 : t == 0 || rng() % 2 ? n : n - (int32_t)(rng() % (std::min(n, 5) + 1));
        int32_t base = u.reset ? 0 : u.cut;
        int add = 1 + rng() % 9;
        for (int i = 0; i < add; i++) u.add.push_back((int32_t)(rng() % vocab));
        n = base + add;
        out.push_back(u);
    }
    return out;
}

void play(model* m, serve_ctx* s, const turn& u) {
    if (u.reset)
        serve_ctx_reset(m, s);
    else if (u.cut < s->n)
        serve_ctx_cut(m, s, u.cut);
    extend(m, s, u.add);
}

// Conversation after each turn; states[0] is the one before the first.
std::vector<std::vector<int32_t>> states_of(const std::vector<int32_t>& start, const std::vector<turn>& sc) {
    std::vector<std::vector<int32_t>> st = {start};
    for (const turn& u : sc) {
        std::vector<int32_t> c = st.back();
        c.resize(u.reset ? 0 : std::min<size_t>(c.size(), (size_t)u.cut));
        c.insert(c.end(), u.add.begin(), u.add.end());
        st.push_back(c);
    }
    return st;
}

int g_kill_at = 0, g_kill_partial = 0;
std::vector<int> g_turn_of_call;  // turn index of each write, filled by a dry run
int g_turn = 0;

ssize_t killing_pwrite(int fd, const void* b, size_t n, off_t off) {
    g_calls++;
    g_turn_of_call.push_back(g_turn);
    if (g_calls == g_kill_at) {
        // A torn record write: part of the bytes land, not on a record boundary.
        if (g_kill_partial && n > 4) pwrite(fd, b, n * 2 / 5 + 3, off);
        raise(SIGKILL);
    }
    return pwrite(fd, b, n, off);
}

// The starting file: count 12, records 0..6 of one conversation, record 7
// with an id outside the vocabulary and records 8..11 of another
// conversation. It resumes 7 positions; an append that overwrites records 7
// and on must never let the count of 12 cover a mix of old and new ones.
std::string tampered_start(model* m, const std::string& dir, std::vector<int32_t>* resumed_toks) {
    const std::string path = dir + "/.tesk_kv";
    serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, 96);
    extend(m, s, seq(12, 3, m->vocab_size));
    std::string a = read_file(path);
    serve_ctx_reset(m, s);
    extend(m, s, seq(12, 4, m->vocab_size));
    std::string b = read_file(path);
    serve_slots_close(m, s, 1);
    const int64_t R = kv_record_bytes(m);
    std::string f = a.substr(0, (size_t)(40 + 8 * R)) + b.substr((size_t)(40 + 8 * R));
    patch32(f, 32, 12);
    patch32(f, (size_t)(40 + 7 * R), m->vocab_size);
    std::vector<int32_t> t = seq(7, 3, m->vocab_size);
    *resumed_toks = t;
    return f;
}

// Every write of a scripted conversation in turn, and a torn record write:
// the child is killed there, and what then resumes is a prefix of the
// conversation before or after the turn it was in, with its own rows, at
// least as long as what both share of what was already persisted.
TEST_F(Slots, KilledBetweenWritesResumesAPrefixOfAWrittenConversation) {
    model* m = fake_model(INDEXED);
    const int32_t CTX = 96;
    const std::string seed_dir = make_temp_dir("kill-seed");
    std::vector<int32_t> start;
    const std::string start_file = tampered_start(m, seed_dir, &start);
    const std::vector<turn> sc = script(7, 14, m->vocab_size, CTX, (int32_t)start.size());
    const auto states = states_of(start, sc);

    auto run = [&](const std::string& dir) {
        write_file(dir + "/.tesk_kv", start_file);
        testing::internal::CaptureStderr();
        serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, CTX);
        testing::internal::GetCapturedStderr();
        g_calls = 0;
        g_turn_of_call.clear();
        g_kv_pwrite = killing_pwrite;
        for (size_t t = 0; t < sc.size(); t++) {
            g_turn = (int)t + 1;
            play(m, s, sc[t]);
        }
        g_kv_pwrite = pwrite;
        return s;
    };
    // Dry run: which turn each write belongs to, and the end state.
    g_kill_at = 0;
    serve_ctx* s = run(make_temp_dir("kill-dry"));
    const std::vector<int> turn_of = g_turn_of_call;
    EXPECT_EQ(std::vector<int32_t>(s->toks, s->toks + s->n), states.back());
    serve_slots_close(m, s, 1);
    ASSERT_GT(turn_of.size(), sc.size() * 2);

    for (int partial = 0; partial <= 1; partial++) {
        for (size_t k = 1; k <= turn_of.size(); k++) {
            SCOPED_TRACE("write " + std::to_string(k) + (partial ? " torn" : ""));
            const std::string dir = make_temp_dir("kill");
            g_kill_at = (int)k;
            g_kill_partial = partial;
            int st = in_child([&]() {
                run(dir);
                return 0;
            });
            ASSERT_EQ(st, 128 + SIGKILL);
            const int t = turn_of[k - 1];
            const std::vector<int32_t>& before = states[t - 1];
            const std::vector<int32_t>& during = states[t];
            resumed r = resume_of(m, dir, CTX);
            EXPECT_EQ(r.rows, "");
            EXPECT_TRUE(is_prefix(r.toks, before) || is_prefix(r.toks, during)) << "turn " << t;
            const turn& u = sc[t - 1];
            const size_t kept = std::min(before.size(), (size_t)(u.reset ? 0 : u.cut));
            EXPECT_GE(r.toks.size(), kept) << "turn " << t;
        }
    }
    g_kill_at = 0;
}

// The same conversation killed at random moments by the parent: whatever
// resumes is a prefix of one of the conversations written, with its rows.
TEST_F(Slots, KilledAtRandomMomentsResumesAPrefixOfAWrittenConversation) {
    model* m = fake_model(INDEXED);
    const int32_t CTX = 96;
    const std::vector<turn> sc = script(11, 400, m->vocab_size, CTX, 0);
    const auto states = states_of({}, sc);
    std::mt19937 rng(5);
    int killed = 0;
    for (int round = 0; round < 12; round++) {
        const std::string dir = make_temp_dir("rkill");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            serve_ctx* s = serve_slots_open(m, dir.c_str(), 1, CTX);
            for (const turn& u : sc) play(m, s, u);
            _exit(0);
        }
        usleep(1000 + rng() % 20000);
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        killed += WIFSIGNALED(st);
        resumed r = resume_of(m, dir, CTX);
        EXPECT_EQ(r.rows, "") << "round " << round;
        bool found = false;
        for (const auto& c : states) found = found || is_prefix(r.toks, c);
        EXPECT_TRUE(found) << "round " << round << ": " << r.toks.size() << " tokens";
    }
    EXPECT_GT(killed, 0);
}

// ---------------------------------------------------------------------------
// Many slots

TEST_F(Slots, SixteenSlotsKeepSeparateFiles) {
    model* m = fake_model(INDEXED);
    const std::string dir = make_temp_dir("sixteen");
    serve_ctx* s = serve_slots_open(m, dir.c_str(), 16, 48);
    for (int k = 0; k < 16; k++) extend(m, &s[k], seq(1 + k, 3 * k + 1, m->vocab_size));
    serve_ctx_cut(m, &s[5], 2);  // work on one slot leaves the others alone
    serve_slots_close(m, s, 16);
    for (int k = 0; k < 16; k++)
        EXPECT_TRUE(exists(dir + (k ? "/.tesk_kv." + std::to_string(k) : std::string("/.tesk_kv")))) << k;
    s = serve_slots_open(m, dir.c_str(), 16, 48);
    for (int k = 0; k < 16; k++) {
        SCOPED_TRACE("slot " + std::to_string(k));
        std::vector<int32_t> want = seq(1 + k, 3 * k + 1, m->vocab_size);
        if (k == 5) want.resize(2);
        EXPECT_EQ(std::vector<int32_t>(s[k].toks, s[k].toks + s[k].n), want);
        EXPECT_EQ(rows_mismatch(m, &s[k], s[k].n), "");
    }
    serve_slots_close(m, s, 16);
}

// ---------------------------------------------------------------------------
// A generated checkpoint: a conversation resumed from its file continues
// exactly as the one that wrote it.

// The checkpoint's files linked into a directory of the test's own, so its
// KV and usage files are the test's alone.
std::string linked_copy(const std::string& src) {
    const std::string dir = make_temp_dir("model");
    DIR* d = opendir(src.c_str());
    if (!d) return "";
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') symlink((src + "/" + e->d_name).c_str(), (dir + "/" + e->d_name).c_str());
    closedir(d);
    return dir;
}

TEST_F(Slots, ResumedConversationContinuesBitForBit) {
    const char* old_mtp = getenv("MTP");
    const char* old_dsa = getenv("DSA");
    ASSERT_TRUE(old_mtp == nullptr && old_dsa == nullptr) << "MTP/DSA set in the test environment";
    const std::string src = gen_model("tiny");
    ASSERT_FALSE(src.empty());
    const std::string dir = linked_copy(src);
    model* m = (model*)calloc(1, sizeof(model));
    model_init(m, dir.c_str(), 64, 16, 16);
    ASSERT_TRUE(m->dsa_on);
    const int V = m->vocab_size, L = m->num_hidden_layers;

    serve_ctx* s = serve_slots_open(m, dir.c_str(), 2, 32);
    serve_bind(m, &s[0]);
    const std::vector<int32_t> prompt = {17, 200, 3, 77, 301, 9};
    for (size_t i = 0; i < prompt.size(); i++) s[0].toks[i] = prompt[i];
    free(step(m, s[0].toks, 6, 0));
    s[0].n = 6;
    kv_disk_append(m, s[0].toks, 6);
    float* want = step1(m, 42, 6);
    serve_slots_close(m, s, 2);

    s = serve_slots_open(m, dir.c_str(), 2, 32);
    EXPECT_EQ(s[0].n, 6);
    EXPECT_EQ(s[1].n, 0);
    EXPECT_EQ(s[0].kv.start[L], m->mtp_on ? -1 : 0);
    serve_bind(m, &s[0]);
    float* got = step1(m, 42, 6);
    EXPECT_EQ(memcmp(got, want, sizeof(float) * (size_t)V), 0);
    free(got);
    free(want);
    serve_slots_close(m, s, 2);
}

}  // namespace
