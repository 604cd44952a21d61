// Multiplexed serving: up to 16 requests at once over standard input and
// output, one per conversation slot. A request is prefilled when it arrives;
// from then on every running request advances by one token per batched
// forward in which each row carries its own slot's KV record and position.
#pragma once
#include <cstdint>

struct model;
struct serve_ctx;

// Largest payload a SUBMIT header may announce.
enum { SUBMIT_MAX_BYTES = 16777216, MUX_MAX_ROWS = 64 };

// A parsed "SUBMIT id slot bytes max_tokens temperature top_p" header.
struct submit_hdr {
    uint64_t id;        // nonzero
    uint64_t bytes;     // payload length, <= SUBMIT_MAX_BYTES
    int slot;           // >= 0; the slot count is checked by the protocol
    int max_tokens;     // >= 1
    float temperature;  // 0..2
    float top_p;        // (0, 1]
};

// One running request; one record per slot.
struct mux_req {
    int active;         // a request runs on this slot
    int last_tok;       // picked last; its KV comes with the next batched step
    int n_gen;          // tokens sent in DATA lines
    int max_tokens;     // the request's budget, lowered to fit the slot
    int n_prompt;       // prompt tokens, the reused prefix included
    int truncated;      // 1 when max_tokens was lowered
    uint64_t id;
    float temperature;
    float top_p;
    double t_start;     // monotonic seconds right after the prefill
    uint64_t hits0;     // model expert-cache hits at t_start
    uint64_t misses0;   // misses at t_start
};

// One row of a batched step. A running slot holds toks[0..n) with KV and
// toks[n] = token, the token sent last, without KV yet.
struct mux_row {
    serve_ctx* slot;
    int32_t token;
    int32_t pos;        // the slot's n
};

// 1 when line is a valid SUBMIT header (filled into h), else 0. Nothing but
// blanks may follow the sixth number; NaN and infinities are refused.
int tesk_submit_parse(const char* line, submit_hdr* h);

// Logits (rows x vocab_size, caller frees) of one forward over the rows,
// each at its own slot's record and position, or null when a row does not
// address valid KV buffers, a slot repeats, or the batch cannot be run
// (no rows, more than MUX_MAX_ROWS, kv_lora_rank above 512). Each slot's n
// is left to the caller.
float* mux_forward(model* m, const mux_row* rows, int32_t n);

// Finishes a request: its DONE line, then the slot's new positions appended
// to its persistence file; clears active.
void mux_done(model* m, serve_ctx* s, mux_req* r);
