// Memory budget: expert-cache slots per layer from RAM_GB, CTX and MemAvailable.
#pragma once
#include <cstdint>

struct model;

extern double g_mem_avail_boot;  // MemAvailable at start, GB of 1e9 bytes; 0 unknown
extern double g_ram_gb;          // RAM_GB, 0 = auto
extern int g_ctx;                // CTX, 4096; a negative value counts as 0

// Start-up step 9: reads RAM_GB and CTX.
void mem_budget_read();
// Start-up step 12: lowers or raises cache_cap and reports on standard error.
void mem_budget_apply(model* m);
// RAM budget R in GB: RAM_GB when positive, else 88% of MemAvailable, 8 GB
// when that is under 4 GB (*fallback = 1, no message here).
double mem_ram_gb(int* fallback);
// Bytes held back from the expert budget for expert size X: the working set
// of 64 experts (*ws), 3.7 GB, the KV pool for CTX (*kvp) and one context's
// expanded keys and values (*kvb).
double mem_reserve(const model* m, double X, double* ws, double* kvp, double* kvb);
// Start-up step 11: with PIN unset, AUTOPIN nonzero and more than 4999
// selections of history, pins from the usage history at usage_path.
void autopin(model* m, const char* usage_path, int64_t history);
// Projected KV bytes of every conversation slot for a capacity.
double kv_pool_bytes(const model* m, int tokens);
