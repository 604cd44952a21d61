// Memory budget: expert-cache slots per layer from RAM_GB, CTX and MemAvailable.
#pragma once

struct model;

extern double g_mem_avail_boot;  // MemAvailable at start, GB of 1e9 bytes; 0 unknown
extern double g_ram_gb;          // RAM_GB, 0 = auto
extern int g_ctx;                // CTX, 4096; a negative value counts as 0

// Start-up step 9: reads RAM_GB and CTX.
void mem_budget_read();
// Start-up step 12: lowers or raises cache_cap and reports on standard error.
void mem_budget_apply(model* m);
// Projected KV bytes of every conversation slot for a capacity.
double kv_pool_bytes(const model* m, int tokens);
