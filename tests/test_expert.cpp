// Expert loader on generated checkpoints: every way of getting an expert's
// bytes (plain reads, direct I/O, zero-copy views, page-cache drop) against
// the checkpoint as an independent reader sees it, quantizing at load, slots
// that switch between kinds, sizing helpers, and malformed experts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frontend/settings.h"
#include "runtime/expert.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "runtime/st.h"
#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/st_mini.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

const char* const PROJ[3] = {"gate_proj", "up_proj", "down_proj"};

struct switches_scope {
    int mmap = g_mmap, direct = g_direct, drop = g_drop;
    switches_scope(int m, int d, int p) {
        g_mmap = m;
        g_direct = d;
        g_drop = p;
    }
    ~switches_scope() {
        g_mmap = mmap;
        g_direct = direct;
        g_drop = drop;
    }
};

int cfg_int(const std::string& dir, const char* key) {
    const std::string s = read_file(dir + "/config.json");
    size_t p = s.find(std::string("\"") + key + "\"");
    if (p == std::string::npos) return -1;
    p = s.find(':', p);
    return p == std::string::npos ? -1 : atoi(s.c_str() + p + 1);
}

// Only what the loader reads: shapes, expert bits and the checkpoint index.
// Records live for the rest of the process, as in the engine (descriptors are
// never closed, so no later mapping can be confused with another file).
model* loader_model(const std::string& dir, int bits) {
    static std::map<std::string, model*> made;
    const std::string key = dir + "@" + std::to_string(bits);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    model* m = (model*)calloc(1, sizeof(model));
    m->hidden_size = cfg_int(dir, "hidden_size");
    m->moe_intermediate_size = cfg_int(dir, "moe_intermediate_size");
    m->first_k_dense_replace = cfg_int(dir, "first_k_dense_replace");
    m->num_hidden_layers = cfg_int(dir, "num_hidden_layers");
    m->n_routed_experts = cfg_int(dir, "n_routed_experts");
    m->expert_bits = bits;
    st_init(&m->st, dir.c_str());
    made[key] = m;
    return m;
}

std::string ename(int L, int e, const char* proj) {
    return "model.layers." + std::to_string(L) + ".mlp.experts." + std::to_string(e) + "." + proj + ".weight";
}

int kind_of(int64_t size, int64_t rows, int64_t cols) {
    if (size == rows * cols) return QT_I8;
    if (size == rows * ((cols + 1) / 2)) return QT_I4;
    return QT_I2;
}

const uint8_t* data_of(const qt& t) { return t.type == QT_I8 ? (const uint8_t*)t.q8 : t.qp; }

// MoE layer indices that carry routed experts, the prediction layer included.
std::vector<int> expert_layers(const model* m, const std::map<std::string, mini_tensor>& ref) {
    std::vector<int> ls;
    for (int L = m->first_k_dense_replace; L <= m->num_hidden_layers; L++)
        if (ref.count(ename(L, 0, "gate_proj"))) ls.push_back(L);
    return ls;
}

void expect_prequant(const model* m, const expert_slot& s, const std::map<std::string, mini_tensor>& ref, int L,
                     int e, const std::string& what) {
    const qt* q[3] = {&s.gate, &s.up, &s.down};
    const int rows[3] = {m->moe_intermediate_size, m->moe_intermediate_size, m->hidden_size};
    const int cols[3] = {m->hidden_size, m->hidden_size, m->moe_intermediate_size};
    EXPECT_EQ(s.expert, e) << what;
    for (int i = 0; i < 3; i++) {
        const std::string name = ename(L, e, PROJ[i]);
        const mini_tensor& w = ref.at(name);
        const mini_tensor& sc = ref.at(name + ".qs");
        EXPECT_EQ(q[i]->type, kind_of((int64_t)w.raw.size(), rows[i], cols[i])) << what << " " << name;
        EXPECT_EQ(q[i]->rows, rows[i]) << what << " " << name;
        EXPECT_EQ(q[i]->cols, cols[i]) << what << " " << name;
        ASSERT_NE(data_of(*q[i]), nullptr) << what << " " << name;
        ASSERT_NE(q[i]->s, nullptr) << what << " " << name;
        EXPECT_EQ(memcmp(data_of(*q[i]), w.raw.data(), w.raw.size()), 0) << what << " " << name << " bytes";
        EXPECT_EQ(memcmp(q[i]->s, sc.raw.data(), sc.raw.size()), 0) << what << " " << name << " scales";
    }
}

// Shard slot of a tensor in the engine's index.
int shard_of(const model* m, const std::string& name) {
    const st_tensor* t = st_find(&m->st, name.c_str());
    for (int i = 0; t && i < m->st.nfiles; i++)
        if (m->st.fd[i] == t->fd) return i;
    return -1;
}

// Slab placement: the weights back to back in file-offset order, from the
// direct-read rounding Z when the direct read served them, else from 0.
void expect_slab_layout(const model* m, const expert_slot& s, const std::map<std::string, mini_tensor>& ref, int L,
                        int e, bool direct, const std::string& what) {
    const qt* q[3] = {&s.gate, &s.up, &s.down};
    const mini_tensor* w[3];
    int order[3] = {0, 1, 2};
    for (int i = 0; i < 3; i++) w[i] = &ref.at(ename(L, e, PROJ[i]));
    for (int i = 1; i < 3; i++)
        for (int j = i; j > 0 && w[order[j]]->offset < w[order[j - 1]]->offset; j--) std::swap(order[j], order[j - 1]);
    const mini_tensor *a = w[order[0]], *b = w[order[1]], *c = w[order[2]];
    const bool contiguous = a->file == b->file && b->file == c->file &&
                            a->offset + (int64_t)a->raw.size() == b->offset &&
                            b->offset + (int64_t)b->raw.size() == c->offset;
    int64_t base = 0;
    if (direct && contiguous && m->st.fd_direct[shard_of(m, ename(L, e, PROJ[order[0]]))] >= 0) base = a->offset % 4096;
    int64_t at = base;
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(data_of(*q[order[k]]) - s.slab, at) << what << " " << PROJ[order[k]] << " slab offset";
        at += (int64_t)w[order[k]]->raw.size();
    }
}

struct way {
    const char* name;
    int mmap, direct, drop;
};
const way WAYS[] = {
    {"pread", 0, 0, 0}, {"direct", 0, 1, 0}, {"mmap", 1, 0, 0}, {"drop", 0, 0, 1}, {"mmap+direct+drop", 1, 1, 1},
};

bool views_possible(const std::map<std::string, mini_tensor>& ref, int L, int e) {
    for (const char* p : PROJ) {
        const std::string n = ename(L, e, p);
        if (ref.at(n).offset % 4 || ref.at(n + ".qs").offset % 4) return false;
    }
    return true;
}

struct death_style {
    death_style() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// Every pre-quantized layout, every way of reading: each expert of each layer
// is byte-identical to the checkpoint, refilled into one reused slot.
TEST(ExpertLoad, PrequantMatchesCheckpointEveryWay) {
    const char* const layouts[] = {
        "tiny --prequant 8",
        "tiny --prequant 4",
        "tiny --prequant 2",
        "tiny --prequant 4 --layout gaps",
        "tiny --prequant 4 --layout unaligned",
        "tiny --prequant 4 --layout direct",
        "tiny --prequant 4 --expert-order dgu",
        "tiny --prequant 4 --odd",
        "tiny --prequant 4 --odd --expert-order dgu",
        "tiny --prequant 2 --odd --layout gaps",
    };
    for (const char* args : layouts) {
        const std::string dir = gen_model(args);
        ASSERT_FALSE(dir.empty());
        const std::map<std::string, mini_tensor> ref = st_mini_load(dir);
        ASSERT_FALSE(ref.empty()) << args;
        model* m = loader_model(dir, 8);
        const std::vector<int> layers = expert_layers(m, ref);
        ASSERT_GE(layers.size(), 2u) << args;
        expert_slot slot{};
        for (const way& w : WAYS) {
            switches_scope sw(w.mmap, w.direct, w.drop);
            for (int L : layers)
                for (int e = 0; e < m->n_routed_experts; e++) {
                    const std::string what = std::string(args) + " [" + w.name + "] layer " + std::to_string(L) +
                                             " expert " + std::to_string(e);
                    ASSERT_EQ(expert_load(m, L, e, &slot, 1), 0) << what;
                    expect_prequant(m, slot, ref, L, e, what);
                    const bool view = w.mmap && views_possible(ref, L, e);
                    EXPECT_EQ(slot.backing, view ? EXPERT_VIEW : EXPERT_SLAB) << what;
                    if (!view) expect_slab_layout(m, slot, ref, L, e, w.direct, what);
                }
        }
    }
}

// With the first tensor at 4096k + 100 the direct read starts on the block
// boundary and the tensors sit at slab offset 100. A direct descriptor that
// is refused (-1) or that reads short falls back to the plain read.
TEST(ExpertLoad, DirectReadRoundingAndFallBack) {
    const std::string dir = gen_model("tiny --prequant 4 --layout direct");
    const std::map<std::string, mini_tensor> ref = st_mini_load(dir);
    model* m = loader_model(dir, 8);
    switches_scope sw(0, 1, 0);
    const int s = shard_of(m, ename(1, 3, "gate_proj"));
    ASSERT_GE(s, 0);
    EXPECT_EQ(ref.at(ename(1, 3, "gate_proj")).offset % 4096, 100);
    expert_slot slot{};
    ASSERT_EQ(expert_load(m, 1, 3, &slot, 1), 0);
    expect_prequant(m, slot, ref, 1, 3, "direct");
    const int64_t want = m->st.fd_direct[s] >= 0 ? 100 : 0;
    EXPECT_EQ(slot.gate.qp - slot.slab, want);
    EXPECT_EQ((uintptr_t)slot.slab % 4096, 0u);
    printf("[ note     ] O_DIRECT descriptor on %s: %s\n", dir.c_str(),
           m->st.fd_direct[s] >= 0 ? "open, direct reads used" : "refused, plain reads used");

    model alt;
    memcpy((void*)&alt, (const void*)m, sizeof alt);
    const int empty = open("/dev/null", O_RDONLY);
    ASSERT_GE(empty, 0);
    const int32_t fall_backs[2] = {-1, empty};  // refused, then reads nothing
    for (int32_t fd : fall_backs) {
        for (int i = 0; i < alt.st.nfiles; i++) alt.st.fd_direct[i] = fd;
        expert_slot t{};
        ASSERT_EQ(expert_load(&alt, 1, 3, &t, 1), 0);
        expect_prequant(&alt, t, ref, 1, 3, "fall-back");
        EXPECT_EQ(t.gate.qp - t.slab, 0);
    }
    close(empty);
}

// Float experts quantized while loading: kinds by width, values within half
// a step of the checkpoint's, buffers reused across refills.
TEST(ExpertLoad, QuantizeAtLoad) {
    const std::string dir = gen_model("tiny");
    const std::map<std::string, mini_tensor> ref = st_mini_load(dir);
    struct {
        int bits, kind;
    } const cases[] = {{16, QT_F32}, {8, QT_I8}, {4, QT_I4}, {2, QT_I2}};
    for (const auto& c : cases) {
        model* m = loader_model(dir, c.bits);
        expert_slot slot{};
        const void* first = nullptr;
        for (int e = 0; e < m->n_routed_experts; e++) {
            ASSERT_EQ(expert_load(m, 2, e, &slot, 1), 0);
            EXPECT_EQ(slot.expert, e);
            EXPECT_EQ(slot.backing, EXPERT_OWNED);
            EXPECT_EQ(slot.slab, nullptr);
            const qt* q[3] = {&slot.gate, &slot.up, &slot.down};
            for (int i = 0; i < 3; i++) {
                const std::string name = ename(2, e, PROJ[i]);
                const std::vector<double> want = mini_f64(ref.at(name));
                const qt& t = *q[i];
                ASSERT_EQ(t.type, c.kind) << name << " bits " << c.bits;
                ASSERT_EQ((int64_t)t.rows * t.cols, (int64_t)want.size()) << name;
                for (int r = 0; r < t.rows; r++)
                    for (int k = 0; k < t.cols; k++) {
                        const double x = want[(size_t)r * t.cols + k];
                        double v;
                        if (t.type == QT_F32) {
                            v = t.w[(size_t)r * t.cols + k];
                            ASSERT_EQ(v, x) << name;
                            continue;
                        }
                        int qv;
                        if (t.type == QT_I8) qv = t.q8[(size_t)r * t.cols + k];
                        else if (t.type == QT_I4) qv = ((t.qp[(size_t)r * ((t.cols + 1) / 2) + k / 2] >> (4 * (k & 1))) & 15) - 8;
                        else qv = ((t.qp[(size_t)r * ((t.cols + 3) / 4) + k / 4] >> (2 * (k & 3))) & 3) - 2;
                        v = qv * (double)t.s[r];
                        ASSERT_LE(std::fabs(v - x), 0.5 * t.s[r] * (1 + 1e-5)) << name << " row " << r << " col " << k;
                    }
            }
            const void* data = slot.gate.type == QT_F32 ? (const void*)slot.gate.w : (const void*)data_of(slot.gate);
            if (!first) first = data;
            EXPECT_EQ(data, first) << "refill of expert " << e << " reallocated";
        }
    }
}

namespace {

// Writes a one-shard checkpoint of the given tensors, back to back with each
// padded to 4 bytes and the data area starting on 8, beside a copy of cfg's
// config.json. shift moves a tensor's range in the header only.
struct out_tensor {
    std::string name, dtype;
    std::vector<int64_t> shape;
    std::vector<uint8_t> raw;
    int64_t shift = 0;
};

std::string write_checkpoint(const std::string& tag, const std::string& cfg, const std::vector<out_tensor>& ts) {
    const std::string dir = make_temp_dir(tag);
    EXPECT_TRUE(write_file(dir + "/config.json", read_file(cfg + "/config.json")));
    std::string h = "{", data;
    for (const out_tensor& t : ts) {
        if (h.size() > 1) h += ",";
        h += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (size_t k = 0; k < t.shape.size(); k++) h += (k ? "," : "") + std::to_string(t.shape[k]);
        const int64_t b = (int64_t)data.size() + t.shift, e = b + (int64_t)t.raw.size();
        h += "],\"data_offsets\":[" + std::to_string(b) + "," + std::to_string(e) + "]}";
        data.append(t.raw.begin(), t.raw.end());
        data.resize((data.size() + 3) / 4 * 4, '\0');
    }
    h += "}";
    while ((8 + h.size()) % 8) h += " ";
    std::string out(8, '\0');
    for (int i = 0; i < 8; i++) out[(size_t)i] = (char)((uint64_t)h.size() >> (8 * i) & 0xff);
    EXPECT_TRUE(write_file(dir + "/model.safetensors", out + h + data));
    return dir;
}

// Every tensor of a generated checkpoint, in file order (so offsets stay
// multiples of 4 where the generator made them so).
std::vector<out_tensor> tensors_of(const std::string& dir) {
    std::map<std::string, mini_tensor> ref = st_mini_load(dir);
    std::vector<std::pair<std::pair<std::string, int64_t>, std::string>> order;
    for (const auto& kv : ref) order.push_back({{kv.second.file, kv.second.offset}, kv.first});
    std::sort(order.begin(), order.end());
    std::vector<out_tensor> ts;
    for (const auto& o : order) {
        const mini_tensor& t = ref.at(o.second);
        ts.push_back({o.second, t.dtype, t.shape, t.raw, 0});
    }
    return ts;
}

out_tensor* find(std::vector<out_tensor>& ts, const std::string& name) {
    for (out_tensor& t : ts)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace

// A checkpoint whose expert 5 of layer 1 is stored in floats among
// pre-quantized experts: one slot refilled back and forth between views,
// slabs and quantize-at-load never writes into a mapping or a slab it does
// not own, and every fill equals a fresh slot's.
TEST(ExpertLoad, SlotSwitchesBetweenKinds) {
    const std::string pq = gen_model("tiny --prequant 4");
    const std::string fl = gen_model("tiny");
    std::vector<out_tensor> ts;
    const std::map<std::string, mini_tensor> fref = st_mini_load(fl);
    for (out_tensor& t : tensors_of(pq)) {
        if (t.name.rfind("model.layers.1.mlp.experts.5.", 0) == 0) continue;
        ts.push_back(t);
    }
    for (const char* p : PROJ) {
        const mini_tensor& t = fref.at(ename(1, 5, p));
        ts.push_back({ename(1, 5, p), t.dtype, t.shape, t.raw, 0});
    }
    const std::string dir = write_checkpoint("mixed", pq, ts);
    const std::map<std::string, mini_tensor> ref = st_mini_load(dir);
    model* m = loader_model(dir, 4);

    expert_slot fresh{};
    ASSERT_EQ(expert_load(m, 1, 5, &fresh, 1), 0);
    ASSERT_EQ(fresh.backing, EXPERT_OWNED);
    auto same_as_fresh = [&](const expert_slot& s, const char* what) {
        const qt* a[3] = {&s.gate, &s.up, &s.down};
        const qt* b[3] = {&fresh.gate, &fresh.up, &fresh.down};
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(a[i]->type, QT_I4) << what;
            const int64_t n = (int64_t)a[i]->rows * ((a[i]->cols + 1) / 2);
            EXPECT_EQ(memcmp(a[i]->qp, b[i]->qp, (size_t)n), 0) << what << " " << PROJ[i];
            EXPECT_EQ(memcmp(a[i]->s, b[i]->s, (size_t)a[i]->rows * 4), 0) << what << " " << PROJ[i];
        }
    };
    struct step {
        int mmap, e, backing;
    } const steps[] = {{1, 0, EXPERT_VIEW}, {1, 5, EXPERT_OWNED}, {1, 1, EXPERT_VIEW}, {1, 5, EXPERT_OWNED},
                       {0, 2, EXPERT_SLAB}, {0, 5, EXPERT_OWNED}, {0, 3, EXPERT_SLAB}, {1, 4, EXPERT_VIEW},
                       {0, 6, EXPERT_SLAB}, {1, 7, EXPERT_VIEW},  {1, 5, EXPERT_OWNED}};
    expert_slot slot{};
    for (const step& s : steps) {
        switches_scope sw(s.mmap, 0, 0);
        const std::string what = "expert " + std::to_string(s.e) + (s.mmap ? " mmap" : " pread");
        ASSERT_EQ(expert_load(m, 1, s.e, &slot, 1), 0) << what;
        EXPECT_EQ(slot.backing, s.backing) << what;
        if (s.e == 5) {
            same_as_fresh(slot, what.c_str());
            EXPECT_EQ(slot.slab, nullptr) << what;
        } else {
            expect_prequant(m, slot, ref, 1, s.e, what);
        }
    }
}

namespace {

// Heap bytes in use (the sanitizer build has its own allocator).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace

// Quantize-at-load fills whose tensors change kind from one expert to the
// next (expert 0: gate in floats, up and down pre-quantized; expert 1: gate
// and up in floats) release what the slot held instead of leaking it.
TEST(ExpertLoad, RefillsThatChangeKindFreeTheOldBuffers) {
    const std::string pq = gen_model("tiny --prequant 4 --set moe_intermediate_size=1024");
    const std::map<std::string, mini_tensor> fref = st_mini_load(gen_model("tiny --set moe_intermediate_size=1024"));
    const std::set<std::string> in_floats = {ename(1, 0, "gate_proj"), ename(1, 1, "gate_proj"), ename(1, 1, "up_proj")};
    std::vector<out_tensor> ts;
    for (out_tensor& t : tensors_of(pq)) {
        std::string w = t.name.size() > 3 && t.name.compare(t.name.size() - 3, 3, ".qs") == 0
                            ? t.name.substr(0, t.name.size() - 3)
                            : t.name;
        if (!in_floats.count(w)) ts.push_back(t);
    }
    for (const std::string& name : in_floats) {
        const mini_tensor& t = fref.at(name);
        ts.push_back({name, t.dtype, t.shape, t.raw, 0});
    }
    model* m = loader_model(write_checkpoint("kinds", pq, ts), 8);
    expert_slot slot{};
    const int kinds[2][3] = {{QT_I8, QT_I4, QT_I4}, {QT_I8, QT_I8, QT_I4}};
    auto fill = [&](int e) {
        ASSERT_EQ(expert_load(m, 1, e, &slot, 1), 0);
        ASSERT_EQ(slot.backing, EXPERT_OWNED);
        const qt* t[3] = {&slot.gate, &slot.up, &slot.down};
        for (int i = 0; i < 3; i++) ASSERT_EQ(t[i]->type, kinds[e][i]) << "expert " << e << " " << PROJ[i];
    };
    for (int e : {0, 1, 0, 1}) fill(e);  // every buffer and thread arena exists now
    const size_t before = heap_in_use();
    for (int rep = 0; rep < 50; rep++)
        for (int e : {0, 1}) fill(e);
    // A leak would be 100 times the up projection (1024 x 40 bytes and scales).
    const size_t up_bytes = 1024 * 40 + 1024 * 4;
    EXPECT_LT(heap_in_use(), before + 4 * up_bytes);
}

TEST(ExpertLoad, HostReleaseAndSizes) {
    const std::string dir8 = gen_model("tiny --prequant 8");
    model* m = loader_model(dir8, 8);
    const int64_t hs = m->hidden_size, mi = m->moe_intermediate_size;
    // Pre-quantized: exactly the host bytes, whatever bits are asked for.
    EXPECT_EQ(expert_bytes_probe(m, 8), 3 * hs * mi + 4 * (2 * mi + hs));
    EXPECT_EQ(expert_bytes_probe(m, 2), 3 * hs * mi + 4 * (2 * mi + hs));
    // Float experts: their size on disk (BF16, two bytes each).
    model* f = loader_model(gen_model("tiny"), 8);
    EXPECT_EQ(expert_bytes_probe(f, 4), 3 * hs * mi * 2);
    // No routed experts at all: the estimate from the widths.
    model* d = loader_model(gen_model("tiny --all-dense --no-mtp"), 8);
    EXPECT_EQ(expert_bytes_probe(d, 4), 2 * tbytes(mi, hs, 4) + tbytes(hs, mi, 4));

    struct {
        int rows, cols, bits;
        int64_t want;
    } const tb[] = {{24, 40, 16, 24 * 40 * 4}, {24, 40, 8, 24 * 40 + 96}, {24, 41, 5, 24 * 41 + 96},
                    {24, 41, 4, 24 * 21 + 96}, {24, 41, 2, 24 * 21 + 96}, {24, 41, 1, 24 * 21 + 96},
                    {65536, 65536, 16, 65536LL * 65536 * 4}};
    for (const auto& c : tb) EXPECT_EQ(tbytes(c.rows, c.cols, c.bits), c.want) << c.rows << "x" << c.cols << "@" << c.bits;

    // Slab-backed: freed, pointers cleared, resident bytes lowered by the
    // expert's host size; views and quantized-at-load experts keep theirs.
    expert_slot s{};
    ASSERT_EQ(expert_load(m, 1, 2, &s, 1), 0);
    m->resident_bytes = 1000000;
    expert_host_release(m, &s);
    EXPECT_EQ(m->resident_bytes, 1000000 - (3 * hs * mi + 4 * (2 * mi + hs)));
    EXPECT_EQ(s.slab, nullptr);
    EXPECT_EQ(s.fslab, nullptr);
    EXPECT_EQ(s.slab_cap, 0);
    EXPECT_EQ(s.gate.qp, nullptr);
    EXPECT_EQ(s.down.s, nullptr);
    EXPECT_EQ(s.expert, 2);
    EXPECT_EQ(s.gate.rows, mi);
    m->resident_bytes = 10;
    ASSERT_EQ(expert_load(m, 1, 2, &s, 1), 0);
    expert_host_release(m, &s);
    EXPECT_EQ(m->resident_bytes, 0);

    expert_slot q{};
    ASSERT_EQ(expert_load(f, 1, 1, &q, 1), 0);
    f->resident_bytes = 5;
    expert_slot before = q;
    expert_host_release(f, &q);
    EXPECT_EQ(memcmp((const void*)&q, (const void*)&before, sizeof q), 0);
    EXPECT_EQ(f->resident_bytes, 5);

    switches_scope sw(1, 0, 0);
    expert_slot v{};
    ASSERT_EQ(expert_load(m, 1, 2, &v, 1), 0);
    ASSERT_EQ(v.backing, EXPERT_VIEW);
    before = v;
    expert_host_release(m, &v);
    EXPECT_EQ(memcmp((const void*)&v, (const void*)&before, sizeof v), 0);
}

TEST(ExpertLoad, MapOfFd) {
    const std::string dir = gen_model("tiny --prequant 4");
    model* m = loader_model(dir, 8);
    const void* a = map_of_fd(m->st.fd[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(map_of_fd(m->st.fd[0]), a);
    EXPECT_EQ(map_of_fd(-1), nullptr);
    EXPECT_EQ(map_of_fd(-1), nullptr);  // a failure is not recorded
    // Advice for tensors that do not exist is skipped silently.
    expert_prefetch(m, 1, 0);
    expert_prefetch(m, 1, 9999);
    expert_prefetch(m, 77, 0);
}

namespace {

// Page-cache residency of each page of [off, off + size) of fd.
std::vector<bool> resident_pages(int fd, int64_t off, int64_t size) {
    const int64_t page = sysconf(_SC_PAGESIZE);
    int64_t lo = off / page * page, hi = (off + size + page - 1) / page * page;
    std::vector<bool> out;
    void* p = mmap(nullptr, (size_t)(hi - lo), PROT_READ, MAP_SHARED, fd, lo);
    if (p == MAP_FAILED) return out;
    std::vector<unsigned char> v((size_t)((hi - lo) / page));
    if (mincore(p, (size_t)(hi - lo), v.data()) == 0)
        for (unsigned char c : v) out.push_back(c & 1);
    munmap(p, (size_t)(hi - lo));
    return out;
}

// The weight and scale tensors of one expert.
std::vector<const st_tensor*> expert_tensors(const model* m, int layer, int e) {
    std::vector<const st_tensor*> out;
    for (const char* p : PROJ)
        for (const char* sfx : {"", ".qs"}) {
            std::string name = "model.layers." + std::to_string(layer) + ".mlp.experts." + std::to_string(e) + "." +
                               p + ".weight" + sfx;
            if (const st_tensor* t = st_find(&m->st, name.c_str())) out.push_back(t);
        }
    return out;
}

}  // namespace

// The advice reads the expert's weights and scales into the page cache ahead
// of the load, and nothing else.
TEST(ExpertLoad, PrefetchReadsTheExpertsRangesIntoThePageCache) {
    const std::string dir = gen_model("tiny --prequant 8 --set moe_intermediate_size=1024");
    model* m = loader_model(dir, 8);
    for (int i = 0; i < m->st.nfiles; i++) {
        fdatasync(m->st.fd[i]);  // dirty pages would stay
        posix_fadvise(m->st.fd[i], 0, 0, POSIX_FADV_DONTNEED);
    }
    const int64_t page = sysconf(_SC_PAGESIZE);
    const std::vector<const st_tensor*> want = expert_tensors(m, 1, 0);
    ASSERT_EQ(want.size(), 6u);
    std::set<std::pair<int, int64_t>> want_pages;  // (fd, page index)
    size_t before = 0;
    for (const st_tensor* t : want) {
        for (int64_t pg = t->offset / page; pg * page < t->offset + t->size; pg++) want_pages.insert({t->fd, pg});
        for (bool in : resident_pages(t->fd, t->offset, t->size)) before += in;
    }
    if (before) GTEST_SKIP() << "this file system keeps the checkpoint in the page cache";

    expert_prefetch(m, 1, 0);
    // The read-ahead runs in the background: wait for it, within reason.
    bool all = false;
    for (int tries = 0; tries < 500 && !all; tries++) {
        all = true;
        for (const st_tensor* t : want)
            for (bool in : resident_pages(t->fd, t->offset, t->size)) all = all && in;
        if (!all) usleep(10000);
    }
    EXPECT_TRUE(all);
    // The next expert, one further along the same shard and one of the next
    // layer stay out (but for pages they share with the advised ranges).
    for (auto le : {std::pair<int, int>{1, 1}, {1, 7}, {2, 0}})
        for (const st_tensor* t : expert_tensors(m, le.first, le.second)) {
            std::vector<bool> in = resident_pages(t->fd, t->offset, t->size);
            for (size_t k = 0; k < in.size(); k++)
                EXPECT_FALSE(in[k] && !want_pages.count({t->fd, t->offset / page + (int64_t)k})) << t->name << " page " << k;
        }
}

namespace {

struct bad_case {
    const char* name;
    const char* gen;     // generator arguments, or null for a hand-made checkpoint
    int custom;          // 1 short .qs, 2 long .qs, 3 expert (2,6) last in the file
    int64_t cut;         // bytes cut from the end of the shard after the index is built
    int layer, expert;
    const char* message; // regex on standard error
};

const bad_case BAD[] = {
    {"up .qs missing", "tiny --prequant 4 --break missing=model.layers.1.mlp.experts.3.up_proj.weight.qs", 0, 0, 1,
     3, "missing model\\.layers\\.1\\.mlp\\.experts\\.3\\.up_proj\\.weight\n"},
    {"down weight missing", "tiny --prequant 4 --break missing=model.layers.2.mlp.experts.0.down_proj.weight", 0, 0,
     2, 0, "missing model\\.layers\\.2\\.mlp\\.experts\\.0\\.down_proj\\.weight\n"},
    {"gate size fits no layout", "tiny --prequant 4 --break shape=model.layers.1.mlp.experts.2.gate_proj.weight", 0, 0,
     1, 2,
     "expert_load: model\\.layers\\.1\\.mlp\\.experts\\.2\\.gate_proj\\.weight holds 504 bytes, which fits no "
     "storage layout of 24 x 40\n"},
    {"8-bit down one column wider", "tiny --prequant 8 --break shape=model.layers.2.mlp.experts.7.down_proj.weight",
     0, 0, 2, 7, "down_proj\\.weight holds 1000 bytes, which fits no storage layout of 40 x 24\n"},
    {".qs one float short", nullptr, 1, 0, 1, 4,
     "expert_load: model\\.layers\\.1\\.mlp\\.experts\\.4\\.up_proj\\.weight\\.qs holds 92 bytes, expected 96 "
     "\\(one float per row\\)\n"},
    {".qs one float long", nullptr, 2, 0, 1, 4, "up_proj\\.weight\\.qs holds 100 bytes, expected 96"},
    {"shard cut into the last .qs", nullptr, 3, 8, 2, 6,
     "expert_load: model\\.layers\\.2\\.mlp\\.experts\\.6\\.down_proj\\.weight\\.qs lies outside its shard"},
    {"shard cut into the down weight", nullptr, 3, 160 + 100, 2, 6,
     "expert_load: model\\.layers\\.2\\.mlp\\.experts\\.6\\.down_proj\\.weight lies outside its shard"},
};

std::string bad_checkpoint(const bad_case& c) {
    if (c.gen) return gen_model(c.gen);
    const std::string src = gen_model("tiny --prequant 4");
    std::vector<out_tensor> ts = tensors_of(src);
    if (c.custom == 1 || c.custom == 2) {
        out_tensor* t = find(ts, ename(1, 4, "up_proj") + ".qs");
        t->raw.resize(c.custom == 1 ? t->raw.size() - 4 : t->raw.size() + 4);
        t->shape = {(int64_t)t->raw.size() / 4};
    }
    if (c.custom == 3) {
        // The expert's tensors at the end of the file, its down weight and
        // then that weight's scales last.
        const std::string pre = "model.layers.2.mlp.experts.6.";
        const std::string down = ename(2, 6, "down_proj");
        std::vector<out_tensor> head, tail;
        for (const out_tensor& t : ts) {
            if (t.name.rfind(pre, 0) != 0) head.push_back(t);
            else if (t.name != down && t.name != down + ".qs") tail.push_back(t);
        }
        tail.push_back(*find(ts, down));
        tail.push_back(*find(ts, down + ".qs"));
        head.insert(head.end(), tail.begin(), tail.end());
        ts = head;
    }
    return write_checkpoint("bad", src, ts);
}

}  // namespace

// Malformed experts end the fatal form with one line and status 1, and make
// the non-fatal form return -1 with the same line and the slot untouched;
// with or without zero-copy views, never a read past a buffer or a fault.
class ExpertLoadMalformed : public testing::TestWithParam<bad_case> {};

TEST_P(ExpertLoadMalformed, Refused) {
    death_style ds;
    const bad_case& c = GetParam();
    const std::string dir = bad_checkpoint(c);
    ASSERT_FALSE(dir.empty()) << c.name;
    model* m = loader_model(dir, 8);
    if (c.cut) {
        // The shard shrinks after start-up, with a mapping of its old
        // size already made: touching those pages would fault.
        switches_scope sw(1, 0, 0);
        expert_slot first{};
        ASSERT_EQ(expert_load(m, c.layer, c.expert, &first, 1), 0) << c.name;
        const std::string path = dir + "/model.safetensors";
        const int64_t size = (int64_t)read_file(path).size();
        ASSERT_EQ(truncate(path.c_str(), size - c.cut), 0) << c.name;
    }
    for (int mm = 0; mm < 2; mm++) {
        switches_scope sw(mm, 0, 0);
        const std::string what = std::string(c.name) + (mm ? " (mmap)" : "");
        expert_slot slot{};
        EXPECT_EXIT(expert_load(m, c.layer, c.expert, &slot, 1), testing::ExitedWithCode(1), c.message) << what;
        testing::internal::CaptureStderr();
        const int32_t r = expert_load(m, c.layer, c.expert, &slot, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -1) << what;
        // The death tests' own matcher, so both forms are held to one pattern.
        EXPECT_TRUE(testing::internal::RE::PartialMatch(err, testing::internal::RE(c.message))) << what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << ": " << err;
        const expert_slot zero{};
        EXPECT_EQ(memcmp((const void*)&slot, (const void*)&zero, sizeof slot), 0) << what;
    }
    // The neighbours of the broken expert still load.
    expert_slot ok{};
    EXPECT_EQ(expert_load(m, c.layer, (c.expert + 1) % m->n_routed_experts, &ok, 0), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpertLoadMalformed, testing::ValuesIn(BAD),
                         [](const testing::TestParamInfo<bad_case>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

namespace {

// Shards of a checkpoint into the page cache (one buffered pass) or out of it.
void page_cache_of(const model* m, bool fill) {
    std::vector<uint8_t> buf(1 << 16);
    for (int i = 0; i < m->st.nfiles; i++) {
        if (fill) {
            for (int64_t off = 0; pread(m->st.fd[i], buf.data(), buf.size(), off) > 0; off += (int64_t)buf.size()) {
            }
        } else {
            fdatasync(m->st.fd[i]);  // dirty pages would stay
            posix_fadvise(m->st.fd[i], 0, 0, POSIX_FADV_DONTNEED);
        }
    }
}

}  // namespace

// A layer's misses loaded at once on the team: every expert byte-identical
// to the checkpoint and placed in its slab as when loaded alone, whether the
// page cache holds the shards (copies in pieces that cross tensor boundaries
// and the gaps between runs) or not (each expert's own reads), for every way
// of reading, team widths 1 and 4, into slots reused across ways and kinds.
TEST(ExpertLoad, TeamLoadsMatchTheCheckpoint) {
    const char* const layouts[] = {
        "tiny --prequant 8",
        "tiny --prequant 2 --odd --layout gaps",
        "tiny --prequant 4 --layout unaligned",
        "tiny --prequant 4 --expert-order dgu",
        "tiny --prequant 4 --layout direct",
    };
    // Ways that map the shards last: mapped pages cannot leave the page cache.
    const way ways[] = {{"pread", 0, 0, 0}, {"drop", 0, 0, 1}, {"direct", 0, 1, 0}, {"mmap", 1, 0, 0},
                        {"mmap+direct+drop", 1, 1, 1}};
    const struct {
        const char* name;
        int64_t piece;
    } pieces[] = {{"one expert per thread", 0}, {"1000-byte pieces", 1000}, {"4 KiB pieces", 4096},
                  {"1 MiB pieces", 1 << 20}};
    const int saved = omp_get_max_threads();
    for (const char* args : layouts) {
        const std::string dir = gen_model(args);
        ASSERT_FALSE(dir.empty());
        const std::map<std::string, mini_tensor> ref = st_mini_load(dir);
        model* m = loader_model(dir, 8);
        const std::vector<int> layers = expert_layers(m, ref);
        ASSERT_GE(layers.size(), 2u) << args;
        const int n = m->n_routed_experts - 1;  // all but expert 0, last first
        ASSERT_GE(n, 2) << args;
        std::vector<int32_t> ids;
        for (int e = n; e >= 1; e--) ids.push_back(e);
        std::vector<expert_slot> slots((size_t)n);
        memset((void*)slots.data(), 0, slots.size() * sizeof(expert_slot));
        for (const way& w : ways)
            for (const auto& pc : pieces)
                for (int threads : {1, 4})
                    for (bool cached : {true, false}) {
                        switches_scope sw(w.mmap, w.direct, w.drop);
                        omp_set_num_threads(threads);
                        const int L = layers[(size_t)(threads + cached) % layers.size()];
                        page_cache_of(m, cached);
                        expert_load_team(m, L, ids.data(), n, slots.data(), pc.piece);
                        for (int i = 0; i < n; i++) {
                            const int e = ids[(size_t)i];
                            const std::string what = std::string(args) + " [" + w.name + ", " + pc.name + ", " +
                                                     std::to_string(threads) + " threads, " +
                                                     (cached ? "cached" : "not cached") + "] layer " +
                                                     std::to_string(L) + " expert " + std::to_string(e);
                            expect_prequant(m, slots[(size_t)i], ref, L, e, what);
                            const bool view = w.mmap && views_possible(ref, L, e);
                            EXPECT_EQ(slots[(size_t)i].backing, view ? EXPERT_VIEW : EXPERT_SLAB) << what;
                            if (!view) expect_slab_layout(m, slots[(size_t)i], ref, L, e, w.direct, what);
                        }
                    }
        for (expert_slot& s : slots) {
            free(s.slab);
            free(s.fslab);
        }
    }
    omp_set_num_threads(saved);
}
