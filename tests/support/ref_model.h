// Independent float64 reference forward of a generated checkpoint, written
// from the model's mathematics: it reads config.json and the tensors itself
// and shares no forward code with the engine. Dense attention only (no
// indexer); the multi-token-prediction block runs through ref_layer.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ref_cfg {
    int hidden, layers, heads, q_lora, kv_lora, nope, rope, v_dim;
    int inter, moe_inter, experts, topk, shared, first_dense, vocab;
    bool norm_topk;
    double scaling, eps, rope_theta;
};

struct ref_model {
    ref_cfg c;
    std::map<std::string, std::vector<double>> w;  // every tensor as doubles (pre-quantized ones dequantized)
    // Tensor by full name; a missing one fails the calling test and returns an empty vector.
    const std::vector<double>& t(const std::string& name) const;
};

// Loads config.json and every tensor of dir; false (with a gtest failure) on error.
bool ref_load(const std::string& dir, ref_model* m);

// y = W x for a rows x cols matrix stored row-major.
std::vector<double> ref_matvec(const std::vector<double>& W, const std::vector<double>& x, int rows, int cols);
std::vector<double> ref_rms_norm(const std::vector<double>& x, const std::vector<double>& w, double eps);
// Rotates the first d values of v at position pos with the engine's
// convention: interleaved input pairs, first members of the rotated pairs in
// the first half, second members in the second half.
void ref_rope(double* v, int d, int64_t pos, double theta);

// Routing of one normalised row of MoE layer l: sigmoid scores, greedy top-k
// over the bias-corrected scores (lowest id on ties), weights from the
// unbiased scores, optionally renormalised, times routed_scaling_factor.
void ref_route(const ref_model& m, int l, const std::vector<double>& xn, std::vector<int>* ids,
               std::vector<double>* weights);
// One SiLU MLP: down((silu(gate x)) * (up x)) with the tensors under prefix
// ("model.layers.L.mlp." or "...mlp.experts.E." or "...mlp.shared_experts.").
std::vector<double> ref_mlp(const ref_model& m, const std::string& prefix, const std::vector<double>& xn, int inter);
// Full MoE layer output for one normalised row: routed experts plus the shared expert.
std::vector<double> ref_moe(const ref_model& m, int l, const std::vector<double>& xn);

// One decoder layer (attention over positions 0..T-1 of rows, then the dense
// MLP or the MoE layer, each with its residual), in place. Layer index
// `layers` is the multi-token-prediction block, a MoE layer.
void ref_layer(const ref_model& m, int l, std::vector<std::vector<double>>* rows);
// Hidden states of every position after the last main layer (before the final norm).
std::vector<std::vector<double>> ref_hidden(const ref_model& m, const std::vector<int32_t>& tokens);
// Logits of every position.
std::vector<std::vector<double>> ref_logits(const ref_model& m, const std::vector<int32_t>& tokens);
std::vector<std::vector<double>> ref_logits(const std::string& dir, const std::vector<int32_t>& tokens);
