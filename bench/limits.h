// Machine limits the benchmarks measure in their own run, on the engine's
// thread team (so no second set of threads spins beside it), and the
// OpenMP settings the engine starts with.
#pragma once
#include <immintrin.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/common.h"
#include "runtime/team.h"

// The environment the engine's own re-execution gives OpenMP.
inline void bench_reexec(char** argv) {
    if (getenv("BENCH_REEXEC")) return;
    setenv("OMP_WAIT_POLICY", "passive", 0);
    setenv("OMP_PROC_BIND", "false", 0);
    setenv("OMP_DYNAMIC", "FALSE", 0);
    setenv("BENCH_REEXEC", "1", 1);
    execv("/proc/self/exe", argv);
    perror("bench: re-exec");
}

// The 1-minute load average: figures taken while other work runs are low.
inline double bench_load_average() {
    double l = -1;
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (fscanf(f, "%lf", &l) != 1) l = -1;
        fclose(f);
    }
    return l;
}

// Best and median of a set of runs. The machine may be shared: the best run
// shows what the hardware can do, the median what a run met.
struct bench_rate {
    double best, med;
};

inline bench_rate bench_summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return bench_rate{v.back(), v[v.size() / 2]};
}

// Bytes per second reading buf (a multiple of 4 MiB, 64-byte aligned, already
// in memory) on team_size() threads in 4 MiB items, four independent 512-bit
// sums per thread.
inline double bench_read_once(const uint8_t* buf, size_t bytes) {
    const size_t chunk = (size_t)4 << 20;
    std::atomic<uint64_t> sink{0};
    auto item = [&](int64_t c, int) {
        const uint8_t* p = buf + (size_t)c * chunk;
        __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
        for (size_t i = 0; i < chunk; i += 256) {
            a0 = _mm512_add_epi64(a0, _mm512_load_si512(p + i));
            a1 = _mm512_add_epi64(a1, _mm512_load_si512(p + i + 64));
            a2 = _mm512_add_epi64(a2, _mm512_load_si512(p + i + 128));
            a3 = _mm512_add_epi64(a3, _mm512_load_si512(p + i + 192));
        }
        uint64_t l[8];
        _mm512_storeu_si512(l, _mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3)));
        sink.fetch_xor(l[0] ^ l[7], std::memory_order_relaxed);
    };
    const double t0 = now_sec();
    team_for((int64_t)(bytes / chunk), item);
    const double dt = now_sec() - t0;
    if (sink.load() == 0x5eed) fprintf(stderr, " ");  // keeps the sums alive
    return (double)bytes / dt;
}

// Memory read bandwidth of a buffer of bytes, over runs; bytes per second.
inline bench_rate bench_memory_bandwidth(size_t bytes, int runs) {
    uint8_t* buf = (uint8_t*)aligned_alloc(64, bytes);
    if (!buf) die("bench: OOM for %zu bytes\n", bytes);
    auto fill = [&](int64_t c, int) {
        uint8_t* p = buf + (size_t)c * ((size_t)1 << 20);
        for (size_t i = 0; i < ((size_t)1 << 20); i++) p[i] = (uint8_t)(i * 131 + (size_t)c * 7);
    };
    team_for((int64_t)(bytes >> 20), fill);
    bench_read_once(buf, bytes);
    std::vector<double> r;
    for (int i = 0; i < runs; i++) r.push_back(bench_read_once(buf, bytes));
    free(buf);
    return bench_summarize(r);
}
