// Expert streaming benchmark on a generated pre-quantized checkpoint:
//  1. expert load throughput from a cold page cache (plain reads, direct I/O,
//     zero-copy views) against the raw sequential and random read bandwidth
//     of the same shard files, measured in the same run, as ratios;
//  2. how much of the load time of the MoE layer is hidden behind expert
//     computation, for single-row (decode) and 64-row (prefill) calls.
// Correctness is checked before anything is timed.
//
//   orvgen large <dir> --prequant 4 && bench_experts <dir>
#include <fcntl.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "frontend/settings.h"
#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/model.h"

namespace {

const int64_t BLOCK = 4096;
// Every figure is the best of REPS runs: the machine may be shared, and the
// best run is the one least disturbed by others.
const int REPS = 3;

uint64_t g_lcg = 0x9E3779B97F4A7C15ULL;
uint64_t next_rand() {
    g_lcg = g_lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    return g_lcg >> 17;
}

int64_t file_bytes(int fd) {
    struct stat sb;
    return fstat(fd, &sb) == 0 ? (int64_t)sb.st_size : 0;
}

// Fraction of the shards' pages in the page cache (mincore on a private
// mapping made only for the count).
double resident_fraction(const model* m) {
    int64_t in = 0, all = 0;
    for (int i = 0; i < m->st.nfiles; i++) {
        const int64_t n = file_bytes(m->st.fd[i]);
        if (n <= 0) continue;
        void* p = mmap(nullptr, (size_t)n, PROT_READ, MAP_SHARED, m->st.fd[i], 0);
        if (p == MAP_FAILED) continue;
        const int64_t pages = (n + BLOCK - 1) / BLOCK;
        std::vector<unsigned char> v((size_t)pages);
        if (mincore(p, (size_t)n, v.data()) == 0)
            for (unsigned char c : v) in += c & 1;
        all += pages;
        munmap(p, (size_t)n);
    }
    return all ? (double)in / (double)all : 0.0;
}

bool g_mapped = false;  // the loader has mapped the shards (views pass)

// Clean pages only can be dropped: written-back first, and our own view
// mappings release theirs before the advice.
void drop_cache(const model* m) {
    for (int i = 0; i < m->st.nfiles; i++) {
        const int fd = m->st.fd[i];
        fdatasync(fd);
        if (g_mapped) {
            const void* base = map_of_fd(fd);
            const int64_t n = file_bytes(fd);
            if (base && n > 0) madvise((void*)base, (size_t)n, MADV_DONTNEED);
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
}

// A read descriptor for raw bandwidth: the shard's direct one when it has one.
int raw_fd(const model* m, int i, bool* direct) {
    *direct = m->st.fd_direct[i] >= 0;
    return *direct ? m->st.fd_direct[i] : m->st.fd[i];
}

void* aligned(int64_t n) {
    void* p = nullptr;
    if (posix_memalign(&p, (size_t)BLOCK, (size_t)n) != 0) die("OOM\n");
    return p;
}

// One stream over every shard in 8 MiB requests. Returns GB/s.
double raw_sequential(const model* m, bool* direct) {
    const int64_t chunk = 8 << 20;
    uint8_t* buf = (uint8_t*)aligned(chunk);
    drop_cache(m);
    int64_t total = 0;
    const double t0 = now_sec();
    for (int i = 0; i < m->st.nfiles; i++) {
        const int fd = raw_fd(m, i, direct);
        for (int64_t off = 0;; off += chunk) {
            const ssize_t r = pread(fd, buf, (size_t)chunk, off);
            if (r <= 0) break;
            total += r;
        }
    }
    const double dt = now_sec() - t0;
    free(buf);
    return total / dt / 1e9;
}

// count reads of block bytes at random block-aligned offsets, spread over
// the shards, on threads threads. Returns GB/s.
double raw_random(const model* m, int64_t block, int count, int threads) {
    std::vector<std::pair<int, int64_t>> req;
    for (int k = 0; k < count; k++) {
        const int i = (int)(next_rand() % (uint64_t)m->st.nfiles);
        const int64_t span = file_bytes(m->st.fd[i]) - block;
        const int64_t off = span > 0 ? (int64_t)(next_rand() % (uint64_t)(span / BLOCK)) * BLOCK : 0;
        req.push_back({i, off});
    }
    drop_cache(m);
    int64_t total = 0;
    const double t0 = now_sec();
#pragma omp parallel num_threads(threads) reduction(+ : total)
    {
        uint8_t* buf = (uint8_t*)aligned(block);
#pragma omp for schedule(dynamic, 1)
        for (int k = 0; k < count; k++) {
            bool direct;
            const ssize_t r = pread(raw_fd(m, req[k].first, &direct), buf, (size_t)block, req[k].second);
            if (r > 0) total += r;
        }
        free(buf);
    }
    return total / (now_sec() - t0) / 1e9;
}

// Loads seq in batches of 64 into the scratch slots, the way the MoE layer
// loads a batch's misses. Returns seconds.
double load_pass(model* m, const std::vector<std::pair<int, int>>& seq) {
    drop_cache(m);
    const double t0 = now_sec();
    for (size_t b = 0; b < seq.size(); b += MOE_SCRATCH_SLOTS) {
        const int n = (int)std::min<size_t>(MOE_SCRATCH_SLOTS, seq.size() - b);
#pragma omp parallel for schedule(dynamic, 1)
        for (int i = 0; i < n; i++) expert_load(m, seq[b + i].first, seq[b + i].second, &m->scratch_slots[i], 1);
    }
    return now_sec() - t0;
}

bool same_qt(const qt& a, const qt& b) {
    if (a.type != b.type || a.rows != b.rows || a.cols != b.cols) return false;
    const int64_t stride = a.type == QT_I8 ? a.cols : a.type == QT_I4 ? (a.cols + 1) / 2 : (a.cols + 3) / 4;
    const void* da = a.type == QT_I8 ? (const void*)a.q8 : (const void*)a.qp;
    const void* db = b.type == QT_I8 ? (const void*)b.q8 : (const void*)b.qp;
    return memcmp(da, db, (size_t)(stride * a.rows)) == 0 && memcmp(a.s, b.s, (size_t)a.rows * 4) == 0;
}

// The same expert read every way holds the same bytes.
void check_loads(model* m, const std::vector<std::pair<int, int>>& seq) {
    for (int k = 0; k < 16 && k < (int)seq.size(); k++) {
        expert_slot s[3] = {};
        const int modes[3][2] = {{0, 0}, {0, 1}, {1, 0}};
        for (int w = 0; w < 3; w++) {
            g_mmap = modes[w][0];
            g_direct = modes[w][1];
            expert_load(m, seq[k].first, seq[k].second, &s[w], 1);
        }
        g_mmap = g_direct = 0;
        g_mapped = true;
        for (int w = 1; w < 3; w++)
            if (!same_qt(s[0].gate, s[w].gate) || !same_qt(s[0].up, s[w].up) || !same_qt(s[0].down, s[w].down))
                die("bench_experts: expert %d of layer %d differs between read paths\n", seq[k].second, seq[k].first);
        for (expert_slot& x : s) {
            free(x.slab);
            free(x.fslab);
        }
    }
}

struct moe_run {
    double wall, disk, expert;
    uint64_t miss, hit;
};

std::vector<float> unit_rows(int rows, int hs) {
    std::vector<float> x((size_t)rows * hs);
    for (int r = 0; r < rows; r++) {
        double ss = 0;
        for (int j = 0; j < hs; j++) {
            float v = (float)((int64_t)(next_rand() % 2001) - 1000) / 1000.0f;
            x[(size_t)r * hs + j] = v;
            ss += (double)v * v;
        }
        const float g = (float)(1.0 / sqrt(ss / hs + 1e-12));
        for (int j = 0; j < hs; j++) x[(size_t)r * hs + j] *= g;
    }
    return x;
}

// calls x (rows) over every main MoE layer, inputs fixed by the seed.
moe_run run_moe(model* m, int calls, int rows, uint64_t seed, std::vector<float>* outs) {
    g_lcg = seed;
    moe_run r{0, 0, 0, 0, 0};
    const double d0 = m->t_disk, e0 = m->t_expert;
    const uint64_t m0 = m->n_miss, h0 = m->n_hit;
    std::vector<float> out((size_t)rows * m->hidden_size);
    for (int c = 0; c < calls; c++)
        for (int l = m->first_k_dense_replace; l < m->num_hidden_layers; l++) {
            const std::vector<float> x = unit_rows(rows, m->hidden_size);
            const double t0 = now_sec();
            moe(m, &m->layers[l], l, x.data(), rows, out.data());
            r.wall += now_sec() - t0;
            if (outs) outs->insert(outs->end(), out.begin(), out.end());
        }
    r.disk = m->t_disk - d0;
    r.expert = m->t_expert - e0;
    r.miss = m->n_miss - m0;
    r.hit = m->n_hit - h0;
    return r;
}

void empty_caches(model* m) {
    for (int l = 0; l <= m->num_hidden_layers; l++) m->cache_n[l] = 0;
}

void warm_caches(model* m) {
    m->cache_cap = m->n_routed_experts;
    for (int l = m->first_k_dense_replace; l < m->num_hidden_layers; l++) {
#pragma omp parallel for schedule(dynamic, 1)
        for (int e = 0; e < m->n_routed_experts; e++) expert_load(m, l, e, &m->cache_slots[l][e], 1);
        m->cache_n[l] = m->n_routed_experts;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_experts <pre-quantized model dir> [expert bits]\n");
        return 2;
    }
    const int bits = argc > 2 ? atoi(argv[2]) : 4;
    static model mm;
    model* m = &mm;
    // Slot arrays with room for a fully resident cache (at most 4096
    // experts); the streaming runs lower cache_cap.
    model_init(m, argv[1], 4096, bits, 8);
    const int threads = omp_get_max_threads();
    std::vector<std::pair<int, int>> seq;
    for (int l = m->first_k_dense_replace; l < m->num_hidden_layers; l++)
        for (int e = 0; e < m->n_routed_experts; e++) seq.push_back({l, e});
    for (size_t i = seq.size(); i > 1; i--) std::swap(seq[i - 1], seq[next_rand() % i]);
    const int64_t per = expert_bytes_probe(m, bits);
    const double gb = (double)per * (double)seq.size() / 1e9;
    printf("model %s: %d MoE layers x %d experts, %.2f MB per expert (%lld bytes), %.2f GB of experts, %d threads\n",
           argv[1], m->num_hidden_layers - m->first_k_dense_replace, m->n_routed_experts, per / 1e6, (long long)per,
           gb, threads);

    // Correctness before timing: read paths agree, and a streamed MoE call
    // equals the same call with every expert resident.
    check_loads(m, seq);
    {
        m->cache_cap = 2;
        empty_caches(m);
        std::vector<float> cold, warm;
        run_moe(m, 1, 3, 7, &cold);
        warm_caches(m);
        run_moe(m, 1, 3, 7, &warm);
        if (cold.size() != warm.size() || memcmp(cold.data(), warm.data(), cold.size() * 4) != 0)
            die("bench_experts: streamed MoE output differs from the resident one\n");
        printf("check: read paths agree; streamed MoE output bitwise equal to resident\n");
    }

    // Is the drop effective? Warm everything up, then drop.
    for (int i = 0; i < m->st.nfiles; i++) posix_fadvise(m->st.fd[i], 0, 0, POSIX_FADV_WILLNEED);
    load_pass(m, seq);
    const double before = resident_fraction(m);
    drop_cache(m);
    const double after = resident_fraction(m);
    printf("page cache: %.1f%% of shard pages resident after a pass, %.1f%% after the drop -> %s\n", 100 * before,
           100 * after, after < 0.05 ? "drop effective" : "drop NOT effective");

    bool direct = false;
    const int64_t block = (per - 4 * (2 * (int64_t)m->moe_intermediate_size + m->hidden_size) + BLOCK - 1) / BLOCK * BLOCK;
    double seq_bw = 0, rnd1 = 0, rndT = 0;
    for (int r = 0; r < REPS; r++) {
        seq_bw = std::max(seq_bw, raw_sequential(m, &direct));
        rnd1 = std::max(rnd1, raw_random(m, block, (int)seq.size(), 1));
        rndT = std::max(rndT, raw_random(m, block, (int)seq.size(), threads));
    }
    printf("raw %s reads: sequential %.2f GB/s (one stream, 8 MiB), random %lld-byte blocks %.2f GB/s (1 thread), "
           "%.2f GB/s (%d threads)\n",
           direct ? "direct" : "buffered", seq_bw, (long long)block, rnd1, rndT, threads);

    struct mode {
        const char* name;
        int mmap, direct, drop;
    } const modes[] = {{"pread", 0, 0, 0}, {"DIRECT", 0, 1, 0}, {"DROP", 0, 0, 1}, {"TESK_MMAP", 1, 0, 0}};
    for (const mode& md : modes) {
        g_mmap = md.mmap;
        g_direct = md.direct;
        g_drop = md.drop;
        if (md.mmap) g_mapped = true;
        double t = 1e30;
        for (int r = 0; r < REPS; r++) t = std::min(t, load_pass(m, seq));
        const double bw = gb / t;
        printf("expert loads, cold, %-9s: %.2f GB/s = %.2f x sequential, %.2f x random(1), %.2f x random(%d)\n",
               md.name, bw, bw / seq_bw, bw / rnd1, bw / rndT, threads);
    }
    g_mmap = g_direct = 0;

    // Hidden load time: a streamed run (cache of 4, DROP so every miss reads
    // the disk) against the same calls with every expert resident.
    struct scen {
        const char* name;
        int calls, rows;
    } const scens[] = {{"decode, 1 row", 16, 1}, {"prefill, 64 rows", 2, 64}};
    for (const scen& sc : scens) {
        moe_run warm{1e30, 0, 0, 0, 0}, cold{1e30, 0, 0, 0, 0};
        for (int r = 0; r < REPS; r++) {
            warm_caches(m);
            const moe_run w = run_moe(m, sc.calls, sc.rows, 99, nullptr);
            if (w.wall < warm.wall) warm = w;
            m->cache_cap = 4;
            empty_caches(m);
            g_drop = 1;
            drop_cache(m);
            const moe_run c = run_moe(m, sc.calls, sc.rows, 99, nullptr);
            g_drop = 0;
            if (c.wall < cold.wall) cold = c;
        }
        const double other = warm.wall - warm.expert;  // routing, gathering, shared expert
        const double visible = cold.wall - cold.expert - other;
        const double hidden = cold.disk > 0 ? 1.0 - visible / cold.disk : 0.0;
        printf("moe %-16s: streamed %.3f s (load %.3f s for %llu misses = %.2f ms each, experts %.3f s), "
               "resident %.3f s (experts %.3f s); load on the critical path %.3f s of %.3f s = %.0f%% of the "
               "streamed time, hidden %.0f%%\n",
               sc.name, cold.wall, cold.disk, (unsigned long long)cold.miss,
               cold.miss ? 1e3 * cold.disk / cold.miss : 0.0, cold.expert, warm.wall, warm.expert, visible,
               cold.wall, 100 * visible / cold.wall, 100 * hidden);
    }
    return 0;
}
