// Grammar-forced drafts. The grammar only proposes drafts; it never masks the
// model's choices. Not built yet: the switch stays off and nothing is proposed.
#pragma once
#include <cstdint>

struct tokenizer;

extern int g_gr_on;         // a grammar is active
extern int g_gr_armed;
extern uint64_t g_gr_prop;  // forced drafts proposed
extern uint64_t g_gr_acc;   // forced drafts accepted

void grammar_setup(const tokenizer* tk);
// Fresh matcher state; returns 0 when the start state is not valid.
int gr_state_init();
void gr_feed(int32_t tok);
int32_t grammar_draft(int32_t* out, int32_t max);
