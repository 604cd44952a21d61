// Memory read bandwidth of this machine, measured in the benchmark's own run.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "runtime/common.h"

// Bytes per second of summing 1 GB of int64 values already in memory,
// every thread on its own static share; best of 5.
inline double memory_bandwidth() {
    const int64_t n = (1LL << 30) / 8;
    int64_t* a = (int64_t*)xmalloc((size_t)n * 8);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; i++) a[i] = i ^ 0x5bd1e995;
    double best = 1e30;
    volatile int64_t sink = 0;
    for (int r = 0; r < 5; r++) {
        int64_t s = 0;
        const double t0 = now_sec();
#pragma omp parallel for schedule(static) reduction(+ : s)
        for (int64_t i = 0; i < n; i++) s += a[i];
        best = std::min(best, now_sec() - t0);
        sink = sink + s;
    }
    free(a);
    return (double)n * 8 / best;
}
