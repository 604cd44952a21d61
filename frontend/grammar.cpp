#include "frontend/grammar.h"

int g_gr_on = 0;
int g_gr_armed = 0;
uint64_t g_gr_prop = 0;
uint64_t g_gr_acc = 0;

// The grammar engine is a later component: no grammar is ever active yet.
void grammar_setup(const tokenizer*) {}
int gr_state_init() { return 0; }
void gr_feed(int32_t) {}
int32_t grammar_draft(int32_t*, int32_t) { return 0; }
