// Conversation slots of the serving protocols and their KV persistence files.
// A slot holds one conversation: its KV cache, the tokens the cache was
// computed from, and the file that keeps both across restarts. One slot is
// bound into the model at a time; every forward and every file operation on a
// slot binds it first.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "runtime/kv.h"

struct model;
struct tokenizer;

struct serve_ctx {
    kv_cache kv;     // first member: the slot's KV rows, n_disk and the file path
    int32_t* toks;   // ctx_tokens entries; toks[0..n) have KV in kv
    int32_t n;       // positions with KV
    int32_t fresh;   // 1 until the conversation's first turn is generated
};

// The settings both serving protocols read when they start: CTX (tokens per
// slot, 4096), KV_SLOTS (through kv_slot_count) and KVSAVE (into g_kvsave).
void serve_settings_read(int32_t* ctx, int* slots);
// Loads dir's tokenizer into tk and arms the stop list with its
// "<|endoftext|>"; returns that id, or -1.
int32_t serve_tokenizer_load(model* m, const char* dir, tokenizer* tk);
// True when every id is one of the model's; otherwise one "[API]" line naming
// the first that is not. Ids the tokenizer knows but the model does not must
// never reach a forward.
bool serve_ids_in_vocab(const model* m, const int32_t* ids, int32_t n);

// Sets up slot k of model directory dir for ctx_tokens positions and resumes
// it from its file when KVSAVE is on. Leaves the slot bound. A negative
// capacity or a path that does not fit is refused (exit 1).
void serve_ctx_init(model* m, serve_ctx* s, const char* dir, int k, int32_t ctx_tokens);
// Releases the slot's buffers; the record belongs to the caller's array.
void serve_ctx_free(model* m, serve_ctx* s);
void serve_bind(model* m, serve_ctx* s);

// Releases the model's default KV record and creates slots 0..count-1 in
// order (the last one stays bound); returns the zero-filled array.
serve_ctx* serve_slots_open(model* m, const char* dir, int count, int32_t ctx_tokens);
// Frees every slot and the array, and clears the model's KV binding.
void serve_slots_close(model* m, serve_ctx* slots, int count);

// Cuts the conversation back to its first k positions: binds the slot, sets
// n, empties the MTP layer's KV and shortens the file's count.
void serve_ctx_cut(model* m, serve_ctx* s, int32_t k);
// Forgets the conversation: cut to 0, and the next chat turn is a first one.
void serve_ctx_reset(model* m, serve_ctx* s);
// Length of the common prefix of a[0..na) and b[0..nb).
int32_t common_prefix(const int32_t* a, int32_t na, const int32_t* b, int32_t nb);

// KV persistence, always on the bound slot. A 40-byte header ("TESKKV1\0",
// the model's six KV shape fields, the count of valid records, 0), then one
// fixed-size record per position: the token id and that position's KV rows.
enum { KV_HDR_BYTES = 40 };
// Bytes of one record for this model.
int64_t kv_record_bytes(const model* m);
// Persists records n_disk..n-1. Records are written and synced before the
// count, so an interrupted or failed append leaves a count that covers only
// complete records of this conversation; n_disk moves only on success.
void kv_disk_append(model* m, const int32_t* toks, int32_t n);
// Lowers the file's count (and n_disk) to at most k; never raises it.
void kv_disk_shorten(model* m, int32_t k);
// Reads the slot's file back into toks and its KV rows (serve_ctx_init does
// this): sets n, n_disk and fresh. A file of another model, a count that
// does not fit, and everything from the first short or invalid record on
// are ignored.
void kv_disk_resume(model* m, serve_ctx* s, int32_t ctx_tokens);

// Every write of the persistence file; tests substitute failing ones.
extern ssize_t (*g_kv_pwrite)(int fd, const void* buf, size_t n, off_t off);
