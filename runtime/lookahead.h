// Routing lookahead statistics: how well three cheap predictors foretell the
// experts each MoE layer keeps during single-row decoding. Nothing computed
// depends on them.
#pragma once
#include <cstdint>

// Rows sized by the configuration's bounds: layers up to 128 (plus margin)
// and up to 64 experts per token.
enum { LA_LAYERS = 130, LA_RANKS = 64 };

extern int32_t la_pred[2][LA_LAYERS][LA_RANKS];  // predictor (0 layer input, 1 next layer), layer, rank; -1 none
extern uint8_t la_val[2][LA_LAYERS];             // 1: la_pred holds a prediction not yet consumed
extern int64_t la_hit[3];                        // recall numerators: previous token, layer input, next layer
extern int64_t la_tot[3];                        // recall denominators, same order

// The recall report on standard output.
void la_report();
