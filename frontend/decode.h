// Decode loop with speculative verification: one forward per iteration
// verifies the picked token together with the drafts of one source.
#pragma once
#include <cstdint>

struct model;
struct tokenizer;

// Store sink target (reference check).
struct tok_vec {
    int32_t* items;  // sized by the caller for the whole budget
    int32_t count;
};

struct emit_ctx {
    const tokenizer* tk;  // decodes tokens for the stream sink
    model* m;             // counters for the progress line
    double t0;            // start of the generation, monotonic seconds
    int n_emitted;        // tokens streamed so far (progress lines on)
    int quiet;            // nonzero: no progress lines
    tok_vec* store;       // non-null: tokens go to the store sink instead of standard output
    int framed = 0;       // nonzero: byte 0x01, which frames the replies, is left out of the text
};

// The verifying forward (step_all); tests substitute a scripted model.
extern float* (*g_verify_forward)(model* m, const int32_t* toks, int32_t n, int32_t pos);

extern int32_t g_stop[9];
extern int g_nstop;

void stops_arm(model* m, int32_t extra);
// t is one of the armed stop tokens or stop_extra (-1: none).
bool is_stop(int32_t t, int32_t stop_extra);
void emit_stream(int32_t token, emit_ctx* ec);
void emit_store(int32_t token, tok_vec* v);
int32_t ngram_draft(const int32_t* tok, int32_t n, int32_t max, int32_t* out);

// Generates up to ngen tokens after tok[0..pos); takes ownership of logits
// (which predict tok[pos]). Returns the tokens emitted; *pos_out (optional)
// receives the positions whose KV is computed and whose tokens are in tok.
int32_t spec_decode(model* m, int32_t* tok, int32_t pos, int32_t ngen, int32_t stop_extra, float* logits,
                    emit_ctx* ec, int32_t* pos_out);
