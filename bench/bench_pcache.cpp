// Expert loads from the page cache, the decode pattern: a layer's misses
// (8 random experts of a random MoE layer by default) loaded at once on the
// thread team, with the checkpoint in the page cache:
//   per expert   one read per expert, one expert per thread;
//   pieces       copies of PIECE bytes spread over every thread;
//   views        zero-copy views into the file mappings (TESK_MMAP).
// Next to them, in the same run: the team copying the same number of bytes
// between memory buffers in the same pieces (memory-copy speed), and the
// team's memory read bandwidth. The ways alternate round by round, so every
// figure meets the same load of the machine. Correctness is checked first:
// every way gives each expert the bytes of a plain one-at-a-time load.
//
//   bench_pcache <model dir> [experts per round, default 8] [rounds, default 200] [piece KiB, default 256]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/limits.h"
#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "runtime/switches.h"
#include "runtime/team.h"

namespace {

uint64_t g_lcg = 0x9E3779B97F4A7C15ULL;
uint64_t next_rand() {
    g_lcg = g_lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    return g_lcg >> 17;
}

// The shards in the page cache: one buffered pass over each.
void fill_page_cache(const model* m) {
    const int64_t req = 8LL << 20;
    std::vector<uint8_t> buf((size_t)req);
    for (int i = 0; i < m->st.nfiles; i++)
        for (int64_t off = 0; pread(m->st.fd[i], buf.data(), (size_t)req, off) > 0; off += req) {
        }
}

const uint8_t* data_of(const qt& t) { return t.type == QT_I8 ? (const uint8_t*)t.q8 : t.qp; }

bool same_expert(const expert_slot& a, const expert_slot& b) {
    const qt* x[3] = {&a.gate, &a.up, &a.down};
    const qt* y[3] = {&b.gate, &b.up, &b.down};
    for (int i = 0; i < 3; i++) {
        if (x[i]->type != y[i]->type || x[i]->rows != y[i]->rows || x[i]->cols != y[i]->cols) return false;
        const int64_t nb = qt_bytes(x[i]->type, x[i]->rows, x[i]->cols) - 4 * (int64_t)x[i]->rows;
        if (memcmp(data_of(*x[i]), data_of(*y[i]), (size_t)nb) != 0) return false;
        if (memcmp(x[i]->s, y[i]->s, (size_t)x[i]->rows * 4) != 0) return false;
    }
    return a.expert == b.expert;
}

struct way {
    const char* name;
    int64_t piece;  // expert_load_team's piece; 0: one expert per thread
    int mmap;
    std::vector<double> rate;  // bytes per second, one per round
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_pcache <model dir> [experts per round] [rounds] [piece KiB]\n");
        return 2;
    }
    bench_reexec(argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int per_round = argc > 2 ? atoi(argv[2]) : 8;
    const int rounds = argc > 3 ? atoi(argv[3]) : 200;
    const int64_t piece = (argc > 4 ? atoll(argv[4]) : EXPERT_PIECE >> 10) << 10;
    if (per_round < 1 || per_round > MOE_SCRATCH_SLOTS || rounds < 1 || piece < 4096)
        die("bench_pcache: experts per round 1..%d, rounds >= 1, piece >= 4 KiB\n", MOE_SCRATCH_SLOTS);
    static model mm;
    model* m = &mm;
    model_init(m, argv[1], 4, 8, 8);
    std::vector<int> layers;
    for (int l = 0; l < m->num_hidden_layers; l++)
        if (m->layers[l].is_moe) layers.push_back(l);
    if (layers.empty() || m->n_routed_experts < per_round) die("bench_pcache: too few MoE layers or experts\n");
    char qs[256];
    snprintf(qs, sizeof qs, "model.layers.%d.mlp.experts.0.gate_proj.weight.qs", layers[0]);
    if (!st_find(&m->st, qs)) die("bench_pcache: the experts of %s are not pre-quantized\n", argv[1]);
    const int64_t x_bytes = expert_bytes_probe(m, 8);
    fill_page_cache(m);

    way ways[] = {{"per expert", 0, 0, {}}, {"pieces", piece, 0, {}}, {"views", piece, 1, {}}};
    const int nw = (int)(sizeof ways / sizeof ways[0]);
    // Each way refills slots of SETS sets in turn: in the engine a miss lands
    // in a buffer last written many layers ago, not in one the caches hold.
    const int SETS = 16;
    std::vector<std::vector<expert_slot>> slots(nw * SETS + 1, std::vector<expert_slot>((size_t)per_round));
    for (auto& v : slots) memset((void*)v.data(), 0, v.size() * sizeof(expert_slot));
    std::vector<int32_t> ids((size_t)per_round);
    auto pick = [&](int* layer) {
        *layer = layers[next_rand() % layers.size()];
        for (int i = 0; i < per_round; i++) {
            int32_t e;
            do e = (int32_t)(next_rand() % (uint64_t)m->n_routed_experts);
            while (std::find(ids.begin(), ids.begin() + i, e) != ids.begin() + i);
            ids[(size_t)i] = e;
        }
    };

    // Correctness: every way against plain one-at-a-time loads.
    for (int r = 0; r < 8; r++) {
        int L;
        pick(&L);
        const std::vector<expert_slot>& ref = slots[(size_t)nw * SETS];
        for (int i = 0; i < per_round; i++) expert_load(m, L, ids[(size_t)i], (expert_slot*)&ref[(size_t)i], 1);
        for (int w = 0; w < nw; w++) {
            std::vector<expert_slot>& got = slots[(size_t)(w * SETS + r % SETS)];
            g_mmap = ways[w].mmap;
            expert_load_team(m, L, ids.data(), per_round, got.data(), ways[w].piece);
            g_mmap = 0;
            for (int i = 0; i < per_round; i++)
                if (!same_expert(got[(size_t)i], ref[(size_t)i]))
                    die("bench_pcache: %s loaded other bytes for expert %d of layer %d\n", ways[w].name, ids[(size_t)i],
                        L);
        }
    }
    printf("check: per expert, pieces and views give every expert the bytes of one-at-a-time loads\n");

    // Memory copies of the same size in the same pieces, from a 1 GB source
    // (not in the caches, like the page cache) into buffers that stay.
    const int64_t batch = per_round * x_bytes;
    const int64_t src_bytes = (int64_t)1 << 30;
    uint8_t* src = (uint8_t*)aligned_alloc(4096, (size_t)src_bytes);
    const int64_t dst_stride = (batch + 4095) / 4096 * 4096;
    uint8_t* dst_all = (uint8_t*)aligned_alloc(4096, (size_t)(dst_stride * SETS));
    if (!src || !dst_all) die("OOM\n");
    memset(src, 1, (size_t)src_bytes);
    memset(dst_all, 2, (size_t)(dst_stride * SETS));
    int copy_set = 0;
    std::vector<double> copy_rate;
    auto copy_round = [&]() {
        const int64_t base = (int64_t)(next_rand() % (uint64_t)((src_bytes - batch) / 4096)) * 4096;
        const int64_t n = (batch + piece - 1) / piece;
        uint8_t* dst = dst_all + dst_stride * (copy_set++ % SETS);
        auto one = [&](int64_t k, int) {
            const int64_t at = k * piece, len = std::min(piece, batch - at);
            memcpy(dst + at, src + base + at, (size_t)len);
        };
        const double t0 = now_sec();
        team_for(n, one);
        copy_rate.push_back((double)batch / (now_sec() - t0));
    };

    // Views fault their pages in when an expert is first viewed; the rounds
    // show the steady state, after every expert was viewed once.
    double first_view = now_sec();
    {
        std::vector<int32_t> all((size_t)m->n_routed_experts);
        for (int32_t e = 0; e < m->n_routed_experts; e++) all[(size_t)e] = e;
        std::vector<expert_slot> tmp((size_t)m->n_routed_experts);
        memset((void*)tmp.data(), 0, tmp.size() * sizeof(expert_slot));
        g_mmap = 1;
        for (int L : layers) expert_load_team(m, L, all.data(), m->n_routed_experts, tmp.data(), piece);
        g_mmap = 0;
    }
    first_view = (now_sec() - first_view) / (double)(layers.size() * (size_t)m->n_routed_experts);

    for (int r = 0; r < rounds; r++) {
        int L;
        pick(&L);
        copy_round();
        for (int k = 0; k < nw; k++) {
            way& w = ways[(k + r) % nw];
            g_mmap = w.mmap;
            const double t0 = now_sec();
            std::vector<expert_slot>& got = slots[(size_t)((&w - ways) * SETS + r % SETS)];
            expert_load_team(m, L, ids.data(), per_round, got.data(), w.piece);
            w.rate.push_back((double)batch / (now_sec() - t0));
            g_mmap = 0;
        }
    }
    const bench_rate copy = bench_summarize(copy_rate);
    const bench_rate mem = bench_memory_bandwidth((size_t)1 << 30, 7);
    printf("%d experts of %.2f MB per round (%.1f MB), %d rounds, pieces of %lld KiB, %d threads\n", per_round,
           (double)x_bytes / 1e6, (double)batch / 1e6, rounds, (long long)(piece >> 10), team_size());
    printf("memory read bandwidth %.1f GB/s best, %.1f median; team memory copy of a round %.1f GB/s best, %.1f "
           "median\n",
           mem.best / 1e9, mem.med / 1e9, copy.best / 1e9, copy.med / 1e9);
    printf("%-12s | %9s | %9s | %10s | %s\n", "way", "GB/s best", "median", "us/round", "median / memory copy median");
    for (const way& w : ways) {
        const bench_rate b = bench_summarize(w.rate);
        printf("%-12s | %9.1f | %9.1f | %10.0f | %.2f\n", w.name, b.best / 1e9, b.med / 1e9, 1e6 * batch / b.med,
               b.med / copy.med);
    }
    printf("first view of every expert (faulting its pages in): %.1f us per expert on the team\n", 1e6 * first_view);
    printf("load average %.2f\n", bench_load_average());
    free(src);
    free(dst_all);
    return 0;
}
