// Grammar-forced drafts: the file named by GRAMMAR is compiled into byte-level
// rules, a matcher follows the generated text through them, and the bytes the
// grammar forces next are proposed as draft tokens. The grammar only proposes
// drafts; it never masks the model's choices.
#pragma once
#include <cstdint>

struct tokenizer;

enum {
    GR_MAX_RULES = 1024,
    GR_MAX_STACKS = 64,    // parse stacks per state
    GR_MAX_FRAMES = 64,    // frames per stack, also the expansion depth
    GR_MAX_FORCED = 511,   // forced bytes per draft request
    GR_MAX_ITEMS = 32767,  // elements per alternative, alternatives per rule: 16-bit positions
    GR_BUDGET = 32768,     // expansions per matcher call; more counts as an overflow
};

struct gr_elem {
    int16_t kind;     // 0 = byte set, 1 = rule reference
    int16_t rule;     // referenced rule index
    uint8_t set[32];  // byte b is in the set when bit b % 8 of set[b / 8] is 1
};

struct gr_alt {
    gr_elem* elems;  // n elements; empty matches the empty string
    int n;
    int cap;
};

struct gr_rule {
    gr_alt* alts;  // n_alts alternatives; 0 = referenced but not yet defined
    int n_alts;
    int cap_alts;
    char name[64];  // first 63 characters of the name, NUL-terminated
};

struct gr_grammar {
    gr_rule rules[GR_MAX_RULES];  // in order of first appearance
    int n_rules;
    int root;       // index of "root", -1 before the check
    char err[160];  // first error, cut at 159 bytes; may hold a NUL byte
    int err_len;    // bytes of err
};

struct gr_frame {
    int16_t rule, alt, pos;  // pos = index of the next element
};

struct gr_stack {
    gr_frame frames[GR_MAX_FRAMES];
    int16_t depth;  // 0: the start rule is complete, the text may end here
};

struct gr_state {
    const gr_grammar* grammar;
    gr_stack stacks[GR_MAX_STACKS];  // n in use, no two equal
    int n;
    int ok;  // 0 after an overflow
};

extern gr_grammar g_gram;
extern gr_state g_gst;
extern int g_gr_on;            // grammar drafting on
extern int g_gr_armed;         // the matcher has locked onto the generated text
extern uint64_t g_gr_prop;     // forced drafts proposed
extern uint64_t g_gr_acc;      // forced drafts accepted
extern const tokenizer* g_gr_T;

// Compiles the file named by GRAMMAR (nothing when unset or empty) and turns
// drafting on; every failure prints one line and leaves it off.
void grammar_setup(const tokenizer* tk);
// Compiles text[0, len) into g_gram; returns 0, or -1 with the error in err.
int gr_compile(const char* text, int64_t len);
// Fresh matcher state; returns 0 when the start state is not valid.
int gr_state_init();
// Before each generation: fresh state, unarmed; an invalid state ends drafting.
void grammar_reset();
// 1: accepted, the state holds the continuations; 0: rejected, the state is
// unchanged; -1: overflow, the state's ok is 0.
int gr_accept(gr_state* s, uint8_t byte);
// Feeds the text of one generated token to g_gst.
void gr_feed(int32_t tok);
// The bytes the grammar forces after g_gst (0..511 into buf); g_gst is unchanged.
int gr_forced(uint8_t* buf);
// The forced bytes as at most max tokens; 0 when the grammar proposes nothing.
int32_t grammar_draft(int32_t* out, int32_t max);
