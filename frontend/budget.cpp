/*
 * Turns a RAM figure into room for experts: what remains after the resident bytes and a reserve
 * becomes cache slots per layer or a pinning allowance. mem_budget_read has to run first, because
 * the reserve grows with g_ctx and the RAM figure depends on g_ram_gb. mem_budget_apply and
 * autopin each recompute the same budget from those globals; the first changes cache_cap and the
 * slot arrays, the second passes a size in GB to pin_load.
 */
#include "frontend/budget.h"

#include <cstdio>
#include <cstring>

#include "frontend/settings.h"
#include "runtime/common.h"
#include "runtime/expert.h"
#include "runtime/model.h"
#include "runtime/pin.h"

double g_mem_avail_boot = 0;  // MemAvailable at start, GB
double g_ram_gb = 0;          // RAM_GB, 0 = auto
int g_ctx = 4096;             // CTX, 4096

void mem_budget_read() {
    g_ram_gb = env_double("RAM_GB", 0);
    g_ctx = env_int("CTX", 4096);
    // A context of no tokens is the least there is; a negative one would make
    // the reserve negative and hand the budget memory it does not have.
    if (g_ctx < 0) g_ctx = 0;
}

double kv_pool_bytes(const model* m, int tokens) {
    int slots = kv_slot_count();
    // A slot count outside 1 to 16 is projected as a single slot, so 20 counts as 1.
    if (slots < 1 || slots > 16) slots = 1;
    double n = m->num_hidden_layers;
    double I = 0;
    if (m->dsa_on)
        for (int i = 0; i < m->num_hidden_layers && i < MAX_LAYERS; i++)
            if (m->index_full[i]) I += (double)m->index_head_dim * tokens * 4;
    return slots * (((double)m->kv_lora_rank + m->qk_rope_head_dim) * (n + 1) * tokens * 4 + I);
}

double mem_ram_gb(int* fallback) {
    *fallback = 0;
    if (g_ram_gb > 0) return g_ram_gb;
    // The 4 GB floor is tested after the 88% cut: 4.5 GB available gives 3.96 and falls back to 8,
    // while 5 GB gives 4.4 and is used as it is.
    double A = 0.88 * g_mem_avail_boot;
    if (A < 4) {
        *fallback = 1;
        return 8;
    }
    return A;
}

double mem_reserve(const model* m, double X, double* ws, double* kvp, double* kvb) {
    *ws = 64 * X;
    *kvp = kv_pool_bytes(m, g_ctx);
    *kvb = (double)m->num_attention_heads * g_ctx * ((double)m->v_head_dim + m->qk_nope_head_dim) * 4;
    return ((*ws + 3.7e9) + *kvp) + *kvb;
}

// All budget arithmetic is in double: slot and layer counts times expert
// bytes overflow 32 bits on real checkpoints.
void mem_budget_apply(model* m) {
    int n = m->num_hidden_layers;
    int n_moe = 0;
    for (int i = 0; i < n; i++)
        if (m->layers[i].is_moe) n_moe++;
    if (m->mtp_on) n_moe += 2;
    double X = (double)expert_bytes_probe(m, m->expert_bits);
    int fallback;
    double R = mem_ram_gb(&fallback);
    if (fallback) fprintf(stderr, "[RAM] MemAvailable is unreadable or too low; assuming 8 GB\n");
    double ws, kvp, kvb;
    double reserve = mem_reserve(m, X, &ws, &kvp, &kvb);
    double res = (double)m->resident_bytes;
    double free_b = (R * 1e9 - res) - reserve;
    int cap = 1;
    // With nothing left over, cap stays at the minimum of 1. Otherwise 40 GB free, 50 layers and
    // 20 MB experts give 40e9 / (50 * 20e6) = 40 slots. The quotient is compared with INT_MAX
    // before the cast, since converting an out-of-range double to int is undefined.
    if (free_b > 0 && n_moe != 0 && X > 0) {
        double q = free_b / ((double)n_moe * X);
        cap = q >= 2147483647.0 ? 2147483647 : (int)q;
        if (cap < 1) cap = 1;
    }
    const char* aut = g_ram_gb <= 0 ? " auto" : "";
    auto peak = [&](double c) { return (c * n_moe * X + res + reserve) / 1e9; };
    if (cap < m->cache_cap) {
        fprintf(stderr,
                "[RAM_GB=%.1f%s] resident %.1f GB + reserve %.1f GB (ws %.1f, KV %dx%d %.1f, kvb %.1f), experts %.1f MB x "
                "%d layers -> cap lowered %d->%d (projected peak %.1f GB)\n",
                R, aut, res / 1e9, reserve / 1e9, ws / 1e9, kv_slot_count(), g_ctx, kvp / 1e9, kvb / 1e9, X / 1e6, n_moe,
                m->cache_cap, cap, peak(cap));
        // Lowering changes only the count; the slot arrays keep their size.
        m->cache_cap = cap;
        return;
    }
    if (g_cap_raise == 0) {
        fprintf(stderr, "[RAM_GB=%.1f%s] cap=%d ok (projected peak %.1f GB)\n", R, aut, m->cache_cap, peak(m->cache_cap));
        return;
    }
    // A layer has no use for more slots than it has experts: a cap of 300 with 256 experts becomes
    // 256.
    int nw = cap < m->n_routed_experts ? cap : m->n_routed_experts;
    if (nw <= m->cache_cap) {
        fprintf(stderr, "[RAM_GB=%.1f%s] cap=%d ok (projected peak %.1f GB)\n", R, aut, m->cache_cap, peak(m->cache_cap));
        return;
    }
    // The bound is inclusive, so index n, one past the regular layers, is resized too if it has an
    // array.
    for (int k = 0; k <= n; k++) {
        if (!m->cache_slots || !m->cache_slots[k]) continue;
        expert_slot* s = (expert_slot*)xrealloc(m->cache_slots[k], (size_t)nw * sizeof(expert_slot));
        // realloc leaves the added tail uninitialized. Going from 8 to 12 zeroes four slots from
        // index 8, which is why cache_cap must keep its old value until the loop is done.
        memset(s + m->cache_cap, 0, (size_t)(nw - m->cache_cap) * sizeof(expert_slot));
        m->cache_slots[k] = s;
    }
    fprintf(stderr,
            "[RAM_GB=%.1f%s] cap raised %d->%d: budget allows it (projected peak %.1f GB; set CAP_RAISE=0 to disable)\n", R,
            aut, m->cache_cap, nw, peak(nw));
    m->cache_cap = nw;
}

// Half of what the budget leaves, scaled by how much history there is: a
// short history pins little, 200000 selections or more pin with full weight.
void autopin(model* m, const char* usage_path, int64_t history) {
    if (g_pin_path || g_autopin == 0 || history <= 4999) return;
    double confidence = (double)history / 200000.0;
    if (confidence > 1) confidence = 1;
    double X = (double)expert_bytes_probe(m, m->expert_bits);
    int fallback;
    double R = mem_ram_gb(&fallback);
    double ws, kvp, kvb;
    double reserve = mem_reserve(m, X, &ws, &kvp, &kvb);
    // With 40 GB left over, 100000 selections give 40 * 0.5 * 0.5 = 10 GB, and 5000 give exactly
    // the 0.5 GB minimum. A negative remainder fails the same test, so nothing is pinned.
    double gb = (R * 1e9 - (double)m->resident_bytes - reserve) * 0.5 * confidence / 1e9;
    if (gb >= 0.5) pin_load(m, usage_path, gb);
}
