// Conversation slots: creation, binding, cutting back and freeing.
#include "frontend/slots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/decode.h"
#include "frontend/settings.h"
#include "frontend/tok.h"
#include "runtime/common.h"
#include "runtime/model.h"

void serve_settings_read(int32_t* ctx, int* slots) {
    *ctx = env_int("CTX", 4096);
    *slots = kv_slot_count();
    // serve_ctx_init tests this flag to decide whether to resume from disk, so the settings must
    // be read before any slot is opened.
    g_kvsave = env_int("KVSAVE", 1);
}

int32_t serve_tokenizer_load(model* m, const char* dir, tokenizer* tk) {
    char path[2048];
    path_fmt(path, sizeof path, "tokenizer", "%s/tokenizer.json", dir);
    tok_load(tk, path);
    const int32_t eot = tok_id_of(tk->specials, tk->n_specials);
    // A tokenizer without that token gives -1, and stops_arm receives the -1 as well.
    stops_arm(m, eot);
    return eot;
}

bool serve_ids_in_vocab(const model* m, const int32_t* ids, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        if (ids[i] < 0 || ids[i] >= m->vocab_size) {
            fprintf(stderr, "[API] token id %d at position %d is outside the model's vocabulary [0,%d): refused\n",
                    ids[i], i, m->vocab_size);
            return false;
        }
    return true;
}

void serve_bind(model* m, serve_ctx* s) { kv_bind(m, &s->kv); }

void serve_ctx_init(model* m, serve_ctx* s, const char* dir, int k, int32_t ctx_tokens) {
    if (ctx_tokens < 0) die("serve_ctx_init: CTX=%d must not be negative\n", ctx_tokens);
    const int32_t L = m->num_hidden_layers;
    // One entry per layer plus index L for the MTP layer, where -1 marks its KV as empty.
    s->kv.start = (int32_t*)xcalloc((size_t)L + 1, sizeof(int32_t));
    if (m->mtp_on) s->kv.start[L] = -1;
    // kv_alloc is given only the model, so the slot must already be bound for the rows to land in
    // its record.
    serve_bind(m, s);
    kv_alloc(m, ctx_tokens);
    s->toks = (int32_t*)xcalloc(ctx_tokens > 0 ? (size_t)ctx_tokens : 1, sizeof(int32_t));
    s->fresh = 1;
    // A cut path would name another slot's file, or another directory's.
    if (k == 0)
        path_fmt(s->kv.path, sizeof s->kv.path, "KV slot file", "%s/.tesk_kv", dir);
    else
        path_fmt(s->kv.path, sizeof s->kv.path, "KV slot file", "%s/.tesk_kv.%d", dir, k);
    s->n = 0;
    s->kv.n_disk = 0;
    // Resuming comes last because it needs the path, the rows and toks, and it overwrites the n,
    // n_disk and fresh defaults set above.
    if (g_kvsave) kv_disk_resume(m, s, ctx_tokens);
}

void serve_ctx_free(model* m, serve_ctx* s) {
    // The model holds a pointer to the bound record, so it is unbound before its buffers go.
    if (m->kv_cur == &s->kv) kv_bind(m, nullptr);
    kv_release(m, &s->kv);
    free(s->kv.start);
    free(s->toks);
    s->kv.start = nullptr;
    s->toks = nullptr;
    s->kv.cap = 0;
    s->n = 0;
}

serve_ctx* serve_slots_open(model* m, const char* dir, int count, int32_t ctx_tokens) {
    // Serving never uses the one-shot modes' record.
    if (kv_cache* def = m->kv_cur) {
        kv_bind(m, nullptr);
        kv_release(m, def);
        free(def->start);
        free(def);
    }
    // Binding stores the address of a slot's kv in the model, so this array must not be moved
    // while a slot is bound.
    serve_ctx* slots = (serve_ctx*)xcalloc((size_t)count, sizeof(serve_ctx));
    for (int k = 0; k < count; k++) serve_ctx_init(m, &slots[k], dir, k, ctx_tokens);
    return slots;
}

void serve_slots_close(model* m, serve_ctx* slots, int count) {
    for (int k = 0; k < count; k++) serve_ctx_free(m, &slots[k]);
    free(slots);
    kv_bind(m, nullptr);
}

void serve_ctx_cut(model* m, serve_ctx* s, int32_t k) {
    serve_bind(m, s);
    if (k < 0) k = 0;
    // A cut never lengthens: with n = 10, k = 4 leaves 4, k = 12 leaves 10 and k = -1 leaves 0.
    // The file is then shortened to the resulting n, not to k.
    if (k < s->n) s->n = k;
    if (m->mtp_on) s->kv.start[m->num_hidden_layers] = -1;
    kv_disk_shorten(m, s->n);
}

void serve_ctx_reset(model* m, serve_ctx* s) {
    serve_ctx_cut(m, s, 0);
    // The cut leaves fresh alone, so cutting to 0 does not by itself restart the conversation.
    s->fresh = 1;
}

int32_t common_prefix(const int32_t* a, int32_t na, const int32_t* b, int32_t nb) {
    // For {5,7,9} and {5,7,8,9} the loop stops at k = 2; an empty array gives 0 without being
    // read.
    int32_t k = 0;
    while (k < na && k < nb && a[k] == b[k]) k++;
    return k;
}
