// End-to-end decode and prefill throughput of the whole forward pass, next to
// the bound this machine allows, measured in the same run:
//   bound time per token = bytes that must come from disk / disk bandwidth
//                        + bytes read from memory      / memory bandwidth.
// Disk bandwidth: sequential O_DIRECT reads of the checkpoint's own shards
// (one stream, and one stream per shard in parallel; the better one counts).
// Memory bandwidth: a STREAM-like read of 1 GB on the thread team, median of
// 7 runs.
// Regimes, each on the same prompt and greedy continuation:
//   cold      a few cache slots per layer, page cache dropped and DROP on:
//             every expert miss reads the disk;
//   cold direct  the same with DIRECT reads (no page cache, no readahead);
//   warm      the same cache, checkpoint in the page cache: misses read RAM;
//   warm views   the same with zero-copy views (TESK_MMAP): misses copy nothing;
//   + pool    the cold and warm regimes with the misses loaded by the pipe
//             pool (PIPE_WORKERS, default 8) while the batch's other experts run;
//   resident  every expert in the expert cache: no loads at all;
//   + pilot   last, the cold pool regimes with the pilot thread loading the
//             next layer's predicted experts (PILOT_REAL, PILOT_K 6); its
//             loads count as disk reads in the bound.
// The pool regimes print the share of the main thread's expert-load wait
// that the pool hid, against the same regime without it.
// Correctness is checked before anything is timed.
//
//   orvgen large <dir> && bench_e2e <dir> [cache slots, default 4] [expert bits, default 8] [only this regime]
#include <fcntl.h>
#include <immintrin.h>
#include <omp.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/sample.h"
#include "frontend/settings.h"
#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/pilot.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "runtime/team.h"
#include "bench/limits.h"

namespace {

const int64_t ALIGN = 4096;
const int PROMPT = 64;   // prefill tokens
const int DECODE = 32;   // decoded tokens per run

void* aligned(int64_t n) {
    void* p = nullptr;
    if (posix_memalign(&p, (size_t)ALIGN, (size_t)n) != 0) die("OOM\n");
    return p;
}


// ---- machine limits ------------------------------------------------------

// Bytes per second of reading 1 GB that is already in memory, on the thread
// team in 4 MiB items; median of 7 runs.
double memory_read_bandwidth() { return bench_memory_bandwidth((size_t)1 << 30, 7).med; }

std::vector<std::string> shard_paths(const model* m) {
    std::vector<std::string> paths;
    for (int i = 0; i < m->st.nfiles; i++) paths.push_back(m->st.path[i]);
    return paths;
}

// Sequential O_DIRECT reads of whole shards in 8 MiB requests. parallel: one
// thread per shard. Returns bytes per second; *direct = 0 when the
// filesystem refused O_DIRECT (buffered reads after a page-cache drop).
double disk_read_bandwidth(const std::vector<std::string>& paths, bool parallel, int* direct) {
    const int64_t req = 8LL << 20;
    int64_t total = 0;
    *direct = 1;
    const double t0 = now_sec();
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : total) num_threads(parallel ? (int)paths.size() : 1)
    for (size_t f = 0; f < paths.size(); f++) {
        int fd = open(paths[f].c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) {
            fd = open(paths[f].c_str(), O_RDONLY);
            if (fd < 0) die_perror(paths[f].c_str());
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            *direct = 0;
        }
        uint8_t* buf = (uint8_t*)aligned(req);
        for (int64_t off = 0;; off += req) {
            const ssize_t r = pread(fd, buf, (size_t)req, off);
            if (r < 0) die_perror(paths[f].c_str());
            if (r == 0) break;
            total += r;
        }
        free(buf);
        close(fd);
    }
    return (double)total / (now_sec() - t0);
}

// Reads of block bytes at random 4 KiB-aligned offsets of the shards, on
// every thread, O_DIRECT: the access pattern of expert loads. Returns bytes
// per second; *direct as above.
double disk_random_bandwidth(const std::vector<std::string>& paths, int64_t block, int64_t total_bytes,
                             int* direct) {
    std::vector<int> fds;
    std::vector<int64_t> sizes;
    *direct = 1;
    for (const std::string& p : paths) {
        int fd = open(p.c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) {
            fd = open(p.c_str(), O_RDONLY);
            if (fd < 0) die_perror(p.c_str());
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            *direct = 0;
        }
        struct stat sb;
        if (fstat(fd, &sb) != 0) die_perror(p.c_str());
        fds.push_back(fd);
        sizes.push_back((int64_t)sb.st_size);
    }
    block = (block + ALIGN - 1) / ALIGN * ALIGN;
    const int64_t count = total_bytes / block;
    std::vector<std::pair<int, int64_t>> req;
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (int64_t k = 0; k < count; k++) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const int f = (int)((x >> 33) % fds.size());
        const int64_t span = (sizes[(size_t)f] - block) / ALIGN;
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        req.push_back({f, span > 0 ? (int64_t)((x >> 17) % (uint64_t)span) * ALIGN : 0});
    }
    int64_t got = 0;
    const double t0 = now_sec();
#pragma omp parallel reduction(+ : got)
    {
        uint8_t* buf = (uint8_t*)aligned(block);
#pragma omp for schedule(dynamic, 1)
        for (int64_t k = 0; k < count; k++) {
            const ssize_t r = pread(fds[(size_t)req[(size_t)k].first], buf, (size_t)block, req[(size_t)k].second);
            if (r > 0) got += r;
        }
        free(buf);
    }
    const double bw = (double)got / (now_sec() - t0);
    for (int fd : fds) close(fd);
    return bw;
}

// Bytes this process has made the kernel fetch from storage so far.
int64_t storage_read_bytes() {
    FILE* f = fopen("/proc/self/io", "r");
    if (!f) return -1;
    char line[256];
    long long v = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "read_bytes: %lld", &v) == 1) break;
    fclose(f);
    return v;
}

// Page cache of the shards: dropped (written back first: a freshly written
// checkpoint has dirty pages), or filled by one buffered pass.
void page_cache(const std::vector<std::string>& paths, bool fill) {
    const int64_t req = 8LL << 20;
#pragma omp parallel for schedule(dynamic, 1)
    for (size_t f = 0; f < paths.size(); f++) {
        const int fd = open(paths[f].c_str(), O_RDONLY);
        if (fd < 0) die_perror(paths[f].c_str());
        if (fill) {
            uint8_t* buf = (uint8_t*)aligned(req);
            for (int64_t off = 0; pread(fd, buf, (size_t)req, off) > 0; off += req) {
            }
            free(buf);
        } else {
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        }
        close(fd);
    }
}

// Fraction of the shards' pages in the page cache.
double cached_fraction(const std::vector<std::string>& paths) {
    int64_t in = 0, all = 0;
    for (const std::string& p : paths) {
        const int fd = open(p.c_str(), O_RDONLY);
        struct stat sb;
        if (fd < 0 || fstat(fd, &sb) != 0 || sb.st_size <= 0) {
            if (fd >= 0) close(fd);
            continue;
        }
        void* map = mmap(nullptr, (size_t)sb.st_size, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) continue;
        const int64_t pages = (sb.st_size + ALIGN - 1) / ALIGN;
        std::vector<unsigned char> v((size_t)pages);
        if (mincore(map, (size_t)sb.st_size, v.data()) == 0)
            for (unsigned char c : v) in += c & 1;
        all += pages;
        munmap(map, (size_t)sb.st_size);
    }
    return all ? (double)in / (double)all : 0.0;
}

// ---- the engine ----------------------------------------------------------

// Expert counters and engine timers over one part of a run. A miss is one
// expert read from the checkpoint; routed counts every expert kept for every
// row (what the engine's report calls experts loaded per token).
struct counters {
    uint64_t hit, miss, routed;
    double t_disk, t_expert, t_attn;
    int64_t storage;  // bytes fetched from storage (readahead included)
    int64_t pilot;    // experts the pilot thread loaded
};

counters snap(const model* m) {
    return {m->n_hit,    m->n_miss, m->n_loaded,          m->t_disk,
            m->t_expert, m->t_attn, storage_read_bytes(), __atomic_load_n(&g_pilot_loads, __ATOMIC_RELAXED)};
}
counters diff(const counters& a, const counters& b) {
    return {b.hit - a.hit,        b.miss - a.miss,          b.routed - a.routed,      b.t_disk - a.t_disk,
            b.t_expert - a.t_expert, b.t_attn - a.t_attn, b.storage - a.storage, b.pilot - a.pilot};
}

struct run_result {
    double prefill_s, decode_s;
    counters prefill, decode;
    std::vector<int32_t> tokens;  // greedy continuation
    std::vector<float> logits;    // of the prefill
};

void empty_caches(model* m) {
    for (int l = 0; l <= m->num_hidden_layers; l++) m->cache_n[l] = 0;
}

// A fixed prompt of byte tokens (every vocabulary has the 256 of them).
std::vector<int32_t> prompt_ids(int n) {
    std::vector<int32_t> ids((size_t)n);
    for (int i = 0; i < n; i++) ids[(size_t)i] = (int32_t)((i * 37 + 11) % 256);
    return ids;
}

// Prefill of p tokens, then d greedy single-token steps.
run_result run(model* m, int p, int d) {
    run_result r;
    std::vector<int32_t> ids = prompt_ids(p);
    kv_alloc(m, p + d + 2);
    counters c0 = snap(m);
    double t0 = now_sec();
    float* logits = step(m, ids.data(), p, 0);
    r.prefill_s = now_sec() - t0;
    counters c1 = snap(m);
    r.prefill = diff(c0, c1);
    r.logits.assign(logits, logits + m->vocab_size);
    int32_t tok = argmax_first(logits, m->vocab_size);
    t0 = now_sec();
    for (int i = 0; i < d; i++) {
        r.tokens.push_back(tok);
        free(logits);
        logits = step1(m, tok, p + i);
        tok = argmax_first(logits, m->vocab_size);
    }
    r.decode_s = now_sec() - t0;
    r.decode = diff(c1, snap(m));
    free(logits);
    return r;
}

struct regime {
    const char* name;
    const char* where;  // where expert misses come from
    int cap;            // cache slots per layer
    bool cold;          // page cache dropped before the run
    bool direct;        // misses read with DIRECT (no page cache), else buffered with DROP
    bool fill_first;    // one untimed run fills the expert cache
    int reps;
    bool pipe;          // misses loaded by the pipe pool
    bool pilot;         // the pilot thread loads predicted experts ahead
    const char* plain;  // the regime without pool and pilot, for the hidden wait
    bool views;         // misses as zero-copy views into the file mappings (TESK_MMAP)
};

struct sizes {
    double x_disk;     // bytes one expert load reads from the checkpoint
    double x_host;     // bytes of one expert in memory, read by its products
    double dense;      // resident weights one forward reads (one embedding row, no MTP layer)
    double kv_row;     // KV bytes per cached position read per forward
};

// Bytes one forward must take from disk and from memory, for expert counters
// c summed over tokens forwards reading kv_positions cached positions in all.
void forward_bytes(const sizes& z, const counters& c, int tokens, int forwards, double kv_positions, bool cold,
                   double* disk, double* mem) {
    const double loaded = (double)(c.miss + (uint64_t)c.pilot) / tokens, used = (double)(c.hit + c.miss) / tokens;
    *disk = cold ? loaded * z.x_disk : 0;
    *mem = (z.dense * forwards + kv_positions * z.kv_row) / tokens + used * z.x_host + (cold ? 0 : loaded * z.x_disk);
}

struct regime_result {
    const char* name;
    bool cold, resident;
    double tps, bound, prefill_tps, prefill_bound;
    double load_ms, products_ms;  // per decoded token
};

struct thread_sweep {
    std::vector<double> tps;  // by thread count, 1..n
    double best = 0;
    int best_t = 0;
};

template <class F>
thread_sweep sweep(F& decode_tps, int n) {
    thread_sweep s;
    s.tps.assign((size_t)n + 1, 0.0);
    for (int t = 1; t <= n; t++) {
        s.tps[(size_t)t] = decode_tps(t);
        if (s.tps[(size_t)t] > s.best) {
            s.best = s.tps[(size_t)t];
            s.best_t = t;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_e2e <model dir> [cache slots per layer, default 4] [expert bits, default 8] [regime]\n");
        return 2;
    }
    bench_reexec(argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int slots = argc > 2 ? atoi(argv[2]) : 4;
    const int bits = argc > 3 ? atoi(argv[3]) : 8;
    const char* only = argc > 4 ? argv[4] : nullptr;  // one regime by name
    static model mm;
    model* m = &mm;
    // Slot arrays for a fully resident cache; the streamed regimes lower cache_cap.
    model_init(m, argv[1], 4096, bits, bits);
    if (m->n_routed_experts > 4096) die("bench_e2e: %d experts per layer exceed the 4096 slots\n", m->n_routed_experts);
    g_draft = 0;
    const int threads = omp_get_max_threads();
    const std::vector<std::string> paths = shard_paths(m);

    int moe_layers = 0;
    for (int l = 0; l < m->num_hidden_layers; l++) moe_layers += m->layers[l].is_moe != 0;
    sizes z;
    z.x_disk = (double)expert_bytes_probe(m, bits);
    z.x_host = 2.0 * (double)tbytes(m->moe_intermediate_size, m->hidden_size, bits) +
               (double)tbytes(m->hidden_size, m->moe_intermediate_size, bits);
    z.dense = (double)m->resident_bytes - (double)qt_bytes(m->embed_tokens.type, m->vocab_size, m->hidden_size) +
              (double)qt_bytes(m->embed_tokens.type, 1, m->hidden_size);
    // The MTP layer is resident but never runs without drafts.
    if (m->mtp_on) {
        const layer_weights& w = m->mtp_layer;
        const qt* mtp[] = {&w.q_a_proj,         &w.q_b_proj,        &w.kv_a_proj_with_mqa,
                           &w.kv_b_proj,        &w.o_proj,
                           &w.shared_gate_proj, &w.shared_up_proj, &w.shared_down_proj, &m->eh_proj};
        for (const qt* t : mtp) z.dense -= (double)qt_bytes(t->type, t->rows, t->cols);
    }
    int index_layers = 0;
    for (int l = 0; l < m->num_hidden_layers && l < MAX_LAYERS; l++) index_layers += m->dsa_on && m->index_full[l];
    z.kv_row = (double)m->num_hidden_layers * (m->kv_lora_rank + m->qk_rope_head_dim) * 4.0 +
               (double)index_layers * m->index_head_dim * 4.0;
    printf("model %s: %d layers (%d MoE) x %d experts, top-%d; expert %.2f MB on disk, %.2f MB at %d bits; "
           "dense weights read per forward %.1f MB; %d threads\n",
           argv[1], m->num_hidden_layers, moe_layers, m->n_routed_experts, m->num_experts_per_tok, z.x_disk / 1e6,
           z.x_host / 1e6, bits, z.dense / 1e6, threads);

    // Correctness: a streamed run (few slots, misses from disk) computes the
    // same logits and tokens as a run with every expert resident.
    {
        page_cache(paths, false);
        m->cache_cap = slots;
        empty_caches(m);
        g_drop = 1;
        run_result streamed = run(m, 8, 4);
        g_drop = 0;
        m->cache_cap = m->n_routed_experts;
        empty_caches(m);
        run(m, 8, 4);
        run_result resident = run(m, 8, 4);
        if (resident.decode.miss != 0) die("bench_e2e: the resident run still missed %llu experts\n",
                                            (unsigned long long)resident.decode.miss);
        if (streamed.tokens != resident.tokens ||
            memcmp(streamed.logits.data(), resident.logits.data(), streamed.logits.size() * sizeof(float)) != 0)
            die("bench_e2e: streamed and resident runs differ\n");
        printf("check: streamed (%d slots, from disk) and resident runs give bitwise equal logits and tokens\n", slots);
    }

    // Machine limits.
    double mem_bw = memory_read_bandwidth();
    int direct1 = 0, directP = 0;
    page_cache(paths, false);
    const double disk1 = disk_read_bandwidth(paths, false, &direct1);
    page_cache(paths, false);
    const double diskP = disk_read_bandwidth(paths, true, &directP);
    int directR = 0;
    const double diskR = disk_random_bandwidth(paths, (int64_t)z.x_disk, 1LL << 30, &directR);
    const double disk_bw = std::max(std::max(disk1, diskP), diskR);
    printf("memory read bandwidth: %.1f GB/s (1 GB, %d threads, dynamic 1 MB chunks, median of 7)\n", mem_bw / 1e9,
           threads);
    printf("disk read bandwidth (%s over the shards): sequential 8 MiB requests %.2f GB/s one stream, %.2f GB/s "
           "%zu streams; random %.2f MB blocks on %d threads %.2f GB/s -> bound uses %.2f GB/s\n",
           direct1 && directP && directR ? "O_DIRECT" : "buffered after a page-cache drop", disk1 / 1e9, diskP / 1e9,
           paths.size(), z.x_disk / 1e6, threads, diskR / 1e9, disk_bw / 1e9);

    const regime regimes[] = {
        {"cold", "disk, buffered reads with DROP", slots, true, false, false, 2, false, false, nullptr, false},
        {"cold direct", "disk, DIRECT reads", slots, true, true, false, 2, false, false, nullptr, false},
        {"cold + pool", "disk, buffered reads with DROP", slots, true, false, false, 2, true, false, "cold", false},
        {"cold direct + pool", "disk, DIRECT reads", slots, true, true, false, 2, true, false, "cold direct", false},
        {"warm", "page cache (RAM)", slots, false, false, false, 2, false, false, nullptr, false},
        {"warm + pool", "page cache (RAM)", slots, false, false, false, 2, true, false, "warm", false},
        {"warm views", "page cache (RAM), zero-copy views", slots, false, false, false, 2, false, false, nullptr, true},
        {"resident", "expert cache", m->n_routed_experts, false, false, true, 3, false, false, nullptr, false},
        // The pilot thread, once started, runs to the end: these come last.
        {"cold + pilot + pool", "disk, buffered reads with DROP", slots, true, false, false, 2, true, true, "cold",
         false},
        {"cold direct + pilot + pool", "disk, DIRECT reads", slots, true, true, false, 2, true, true, "cold direct",
         false},
    };
    g_pipe_nw = env_int("PIPE_WORKERS", 8);
    std::vector<int32_t> reference;
    std::vector<std::pair<std::string, double>> decode_wait;  // regime, expert-load wait per token
    std::vector<regime_result> results;
    char qs_name[256];
    snprintf(qs_name, sizeof qs_name, "model.layers.%d.mlp.experts.0.gate_proj.weight.qs", m->first_k_dense_replace);
    const bool prequant = st_find(&m->st, qs_name) != nullptr;
    for (const regime& g : regimes) {
        if (only && strcmp(only, g.name) != 0) continue;
        // DIRECT reads only pre-quantized experts; float ones are read as in cold.
        if (g.direct && !prequant) continue;
        g_pipe = g.pipe;
        if (g.pilot) {
            g_pilot = g_pilot_real = 1;
            g_pilot_k = 6;
        }
        m->cache_cap = g.cap;
        empty_caches(m);
        if (!g.cold) page_cache(paths, true);
        if (g.fill_first) run(m, PROMPT, DECODE);
        run_result best;
        best.prefill_s = best.decode_s = 1e30;
        double cached = 0;
        for (int r = 0; r < g.reps; r++) {
            if (!g.fill_first) empty_caches(m);
            if (g.cold) {
                page_cache(paths, false);
                cached = cached_fraction(paths);
            }
            g_drop = g.cold && !g.direct;
            g_direct = g.direct;
            g_mmap = g.views;
            run_result x = run(m, PROMPT, DECODE);
            g_drop = g_direct = g_mmap = 0;
            if (reference.empty()) reference = x.tokens;
            if (x.tokens != reference) die("bench_e2e: regime %s decoded other tokens\n", g.name);
            if (x.prefill_s < best.prefill_s) {
                best.prefill_s = x.prefill_s;
                best.prefill = x.prefill;
            }
            if (x.decode_s < best.decode_s) {
                best.decode_s = x.decode_s;
                best.decode = x.decode;
            }
        }
        // Mapped pages stay in the page cache whatever is dropped: the later
        // cold regimes must not find them there.
        if (g.views)
            for (int i = 0; i < m->st.nfiles; i++) {
                struct stat sb;
                const void* base = map_of_fd(m->st.fd[i]);
                if (base && fstat(m->st.fd[i], &sb) == 0 && sb.st_size > 0)
                    madvise((void*)base, (size_t)sb.st_size, MADV_DONTNEED);
            }
        if (g.cold) printf("\n[%s] page cache before each run: %.1f%% of the shards\n", g.name, 100 * cached);
        else printf("\n[%s] page cache filled with the whole checkpoint\n", g.name);

        // Decode: DECODE one-row forwards, each over about PROMPT + DECODE/2 positions.
        const counters& d = best.decode;
        double db, mb;
        forward_bytes(z, d, DECODE, DECODE, (double)DECODE * (PROMPT + DECODE / 2), g.cold, &db, &mb);
        const double tps = DECODE / best.decode_s, bound_tps = 1.0 / (db / disk_bw + mb / mem_bw);
        regime_result rr{g.name, g.cold, g.cap == m->n_routed_experts, tps, bound_tps, 0, 0, 1e3 * d.t_disk / DECODE,
                         1e3 * d.t_expert / DECODE};
        const double hm = (double)(d.hit + d.miss);
        printf("[%s] decode  (%d cache slots/layer, misses from %s): %.2f tok/s; bound %.2f tok/s "
               "(%.1f MB from disk at %.2f GB/s + %.1f MB from memory at %.1f GB/s per token) -> achieved/bound %.2f | "
               "expert hit rate %.1f%% | experts loaded/token %.1f (read %.1f) | per token: expert loads %.1f ms, "
               "expert products %.1f ms, attention %.1f ms, storage reads %.1f MB\n",
               g.name, g.cap, g.where, tps, bound_tps, db / 1e6, disk_bw / 1e9, mb / 1e6, mem_bw / 1e9,
               tps / bound_tps, hm > 0 ? 100.0 * (double)d.hit / hm : 0.0, (double)d.routed / DECODE,
               (double)d.miss / DECODE, 1e3 * d.t_disk / DECODE, 1e3 * d.t_expert / DECODE, 1e3 * d.t_attn / DECODE,
               (double)d.storage / DECODE / 1e6);
        if (g.views) {
            const double copy = (double)d.miss / DECODE * z.x_disk;
            printf("[%s] decode: views copy nothing; without the %.1f MB of copies the bound is %.2f tok/s -> "
                   "achieved/bound %.2f\n",
                   g.name, copy / 1e6, 1.0 / ((mb - copy) / mem_bw), tps * (mb - copy) / mem_bw);
        }
        decode_wait.push_back({g.name, d.t_disk / DECODE});
        if (g.plain)
            for (const auto& w : decode_wait)
                if (w.first == g.plain && w.second > 0)
                    printf("[%s] decode: expert-load wait %.1f ms/token against %.1f ms/token of [%s] -> %.0f%% hidden "
                           "behind computation\n",
                           g.name, 1e3 * d.t_disk / DECODE, 1e3 * w.second, g.plain,
                           100.0 * (1.0 - d.t_disk / DECODE / w.second));
        if (g.pilot)
            printf("[%s] decode: the pilot loaded %.1f experts/token ahead of the main thread\n", g.name,
                   (double)d.pilot / DECODE);

        // Prefill: one forward of PROMPT rows; the latent rows are expanded once.
        const counters& p = best.prefill;
        double pdb, pmb;
        forward_bytes(z, p, PROMPT, 1, PROMPT, g.cold, &pdb, &pmb);
        const double ptps = PROMPT / best.prefill_s, pbound = 1.0 / (pdb / disk_bw + pmb / mem_bw);
        rr.prefill_tps = ptps;
        rr.prefill_bound = pbound;
        results.push_back(rr);
        const double phm = (double)(p.hit + p.miss);
        printf("[%s] prefill (%d tokens in one forward): %.1f tok/s; bound %.1f tok/s (%.1f MB from disk + %.1f MB "
               "from memory per token) -> achieved/bound %.2f | expert hit rate %.1f%% | experts loaded/token %.1f "
               "(read %.1f) | expert loads %.2f s, expert products %.2f s, attention %.2f s, storage reads %.1f MB/token\n",
               g.name, PROMPT, ptps, pbound, pdb / 1e6, pmb / 1e6, ptps / pbound,
               phm > 0 ? 100.0 * (double)p.hit / phm : 0.0, (double)p.routed / PROMPT, (double)p.miss / PROMPT,
               p.t_disk, p.t_expert, p.t_attn, (double)p.storage / PROMPT / 1e6);
    }
    printf("\nbounds count bytes only: expert quantization at load, the products' arithmetic and thread start-up "
           "are not in them\n");

    // Thread counts on a resident cache: the default team against every
    // fixed count, on the machine as it is and with one more core kept busy
    // by a spinning child process. No pool, and the pilot (which cannot be
    // stopped) idle.
    if (only && strcmp(only, "resident") != 0) return 0;
    g_pipe = g_pilot = g_pilot_real = 0;
    g_drop = g_direct = 0;
    m->cache_cap = m->n_routed_experts;
    empty_caches(m);
    page_cache(paths, true);
    run(m, PROMPT, DECODE);
    const std::vector<int32_t> tsweep = reference;
    const int ncpu = threads;
    auto decode_tps = [&](int t) {
        omp_set_num_threads(t);
        double bestt = 1e30;
        for (int r = 0; r < 2; r++) {
            run_result x = run(m, PROMPT, DECODE);
            if (x.tokens != tsweep) die("bench_e2e: %d threads decoded other tokens\n", t);
            bestt = std::min(bestt, x.decode_s);
        }
        return DECODE / bestt;
    };
    thread_sweep idle = sweep(decode_tps, ncpu);
    const pid_t spinner = fork();
    if (spinner == 0) {
        for (volatile uint64_t i = 0;; i = i + 1) {
        }
    }
    thread_sweep busy = sweep(decode_tps, ncpu);
    if (spinner > 0) {
        kill(spinner, SIGKILL);
        waitpid(spinner, nullptr, 0);
    }
    omp_set_num_threads(threads);
    printf("\n[threads] resident decode, tok/s by thread count (default %d):\n  idle      ", threads);
    for (int t = 1; t <= ncpu; t++) printf(" %d:%.0f", t, idle.tps[(size_t)t]);
    printf("\n  busy core ");
    for (int t = 1; t <= ncpu; t++) printf(" %d:%.0f", t, busy.tps[(size_t)t]);
    printf("\n");

    // The table.
    printf("\n%-58s | %10s | %10s | %5s\n", "what (this run; bound from this run's disk and memory bandwidth)",
           "tok/s", "bound", "ratio");
    for (const regime_result& r : results) {
        char what[160];
        if (r.resident) snprintf(what, sizeof what, "decode, every expert resident");
        else if (!r.cold) snprintf(what, sizeof what, "decode, experts from the page cache (%s)", r.name);
        else
            snprintf(what, sizeof what, "decode from disk (%s), %s: loads %.0f ms + products %.0f ms/token", r.name,
                     prequant ? "pre-quantized" : "quantized at load", r.load_ms, r.products_ms);
        printf("%-58s | %10.2f | %10.2f | %5.2f\n", what, r.tps, r.bound, r.tps / r.bound);
    }
    for (const regime_result& r : results)
        if (r.resident)
            printf("%-58s | %10.1f | %10.1f | %5.2f\n", "prefill 64 tokens, resident", r.prefill_tps, r.prefill_bound,
                   r.prefill_tps / r.prefill_bound);
    printf("%-58s | %10.1f | %10.1f | %5.2f\n", "decode resident, default threads vs best count (idle)",
           idle.tps[(size_t)threads], idle.best, idle.tps[(size_t)threads] / idle.best);
    printf("%-58s | %10.1f | %10.1f | %5.2f\n", "decode resident, default threads vs best count (busy core)",
           busy.tps[(size_t)threads], busy.best, busy.tps[(size_t)threads] / busy.best);
    printf("best fixed counts: %d idle, %d with a busy core; load average %.2f; team workers stepped aside %lld "
           "times\n",
           idle.best_t, busy.best_t, bench_load_average(), (long long)team_withdrawals());
    return 0;
}
