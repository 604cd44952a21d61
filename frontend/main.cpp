// Engine entry point. The self-check programs compile this file too, with the
// entry point renamed so that it is never called.
#include <cstdio>
#include <cstring>

#include "frontend/budget.h"
#include "frontend/modes.h"
#include "frontend/settings.h"
#include "frontend/stats.h"
#include "runtime/common.h"
#include "runtime/matmul.h"
#include "runtime/model.h"
#include "runtime/pin.h"

#if defined(__SANITIZE_ADDRESS__) && !defined(ORV_MAIN_NAME)
// Weights live until exit by design: leak reports at exit say nothing.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

#ifndef ORV_MAIN_NAME
#define ORV_MAIN_NAME main
#endif

// MemAvailable in GB of 1e9 bytes; 0 when the kernel does not say.
static double mem_available_gb() {
    FILE* f = fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "MemAvailable: %lf", &kb) == 1;
    fclose(f);
    return found ? kb / 1e6 : 0;
}

static void load_report(const model* m, double seconds) {
    printf("loaded in %.2fs | resident dense: %.2f MB | layers=%d experts=%d | MTP %s (draft=%d)\n", seconds,
           (double)m->resident_bytes / 1048576.0, m->num_hidden_layers, m->n_routed_experts,
           m->mtp_on ? "ACTIVE" : "absent", g_draft);
    fflush(stdout);
    fprintf(stderr, "[MTP] %s (draft=%d)\n", m->mtp_on ? "active: native speculative decoding" : "absent", g_draft);
}

static void slow_fs_warning(const char* snap) {
    if (strncmp(snap, "/mnt/", 5) != 0) return;
    fprintf(stderr,
            "WARNING: the model is on %s (slow 9p/Windows filesystem; fadvise is ineffective).\n"
            "         Keep it on ext4 (for example, /home/...) for memory efficiency and speed.\n",
            snap);
}

int ORV_MAIN_NAME(int argc, char** argv) {
    settings_startup(argc, argv);
    const char* snap = g_snap;  // settings_startup has refused an unset SNAP

    printf("== ORV %s engine (orv_moe_dsa), cache=%d experts/layer | experts@%d-bit dense@%d-bit | idot: %s ==\n",
           ENGINE_TAG, g_arg_cache_slots, g_arg_expert_bits, g_arg_dense_bits, matmul_form_name());
    fflush(stdout);
    g_mem_avail_boot = mem_available_gb();

    model m;
    double t0 = now_sec();
    model_init(&m, snap, g_arg_cache_slots, g_arg_expert_bits, g_arg_dense_bits);
    settings_late();

    // Drafts come from the MTP layer; the GPU path verifies without them.
    if (g_draft < 0) g_draft = m.mtp_on && !g_cuda_enabled ? 3 : 0;
    // The indexer's activation was settled during loading; only the list length changes.
    if (g_dsa_topk_set) m.index_topk = g_dsa_topk;
    load_report(&m, now_sec() - t0);
    slow_fs_warning(snap);

    if (g_pin_path) pin_load(&m, g_pin_path, g_pin_gb);
    mem_budget_read();
    path_fmt(g_usage_path, sizeof g_usage_path, "usage history", "%s/.tesk_usage", snap);
    int64_t history = usage_merge(&m, g_usage_path);
    autopin(&m, g_usage_path, history);
    mem_budget_apply(&m);

    if (g_score_path) {
        run_score(&m, g_score_path);
    } else if (g_serve) {
        if (g_serve_batch != 0)
            run_serve_mux(&m, snap);
        else
            run_serve(&m, snap);
    } else if (g_prompt) {
        run_generate(&m, snap);
    } else {
        run_refcheck(&m, snap);
    }
    // Nothing is torn down: the model, the caches and any loader threads live until exit.
    if (g_stats_path) stats_dump_q(&m, g_stats_path, 0);
    return 0;
}
