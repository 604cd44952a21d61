// Run modes, dispatched by start-up in the order scoring, serving, plain
// generation, reference check.
#pragma once

struct model;

// One short word that names this engine in the banner and the reference check.
inline constexpr const char* ENGINE_TAG = "tesk";

void run_score(model* m, const char* path);
void run_serve(model* m, const char* dir);
void run_serve_mux(model* m, const char* dir);
void run_generate(model* m, const char* dir);
void run_refcheck(model* m, const char* dir);
