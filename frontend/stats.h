// Usage history (".tesk_usage"), the STATS dump and the timing report lines.
#pragma once
#include <cstdint>

struct model;

extern char g_usage_path[2100];

// Adds the history file to sel_count; returns the selections added.
int64_t usage_merge(model* m, const char* path);
// Replaces path atomically with the cumulative counts.
void stats_dump_q(model* m, const char* path, int quiet);
// The PROFILE and ATTENTION lines.
void profile_print(model* m, double elapsed);
#if ORV_GPU
// The VRAM expert tier line (standard output), when the tier holds experts.
void cuda_tier_print(const model* m);
// The backend's resident set and grouped-product lines (standard error).
void cuda_stats_print();
#endif
