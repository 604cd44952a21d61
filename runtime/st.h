// Checkpoint index: every tensor of the safetensors shards of a model
// directory, found by name through one hash table.
#pragma once
#include <cstdint>

enum { ST_BF16 = 0, ST_F16 = 1, ST_F32 = 2, ST_I8 = 3 };
enum { ST_MAX_SHARDS = 512 };

struct model;

struct st_tensor {
    char* name;      // the index's own copy
    int32_t fd;      // shard's ordinary read-only descriptor
    int64_t offset;  // absolute file offset of the data (8 + N + begin)
    int64_t size;    // data bytes (end - begin)
    int32_t dtype;   // ST_BF16 .. ST_I8
    int64_t numel;   // product of the shape (1 for an empty shape)
    int32_t ndim;    // dimensions of the shape
    int64_t* shape;  // ndim dimensions, for messages that name a shape
};

struct st_index {
    st_tensor* t;                     // entries, n in use, cap room
    int32_t n;
    int32_t cap;
    int32_t fd[ST_MAX_SHARDS];        // per shard, ordinary descriptor
    int32_t fd_direct[ST_MAX_SHARDS]; // per shard, O_DIRECT descriptor or -1
    char* path[ST_MAX_SHARDS];        // per shard, path copy
    int32_t nfiles;
    int32_t* hash;                    // hsize slots: entry number or -1
    int32_t hsize;                    // power of two
};

// 64-bit FNV-style name hash shared with the tokenizer tables.
uint64_t st_hash(const void* bytes, int64_t len);

void st_init(st_index* ix, const char* dir);
const st_tensor* st_find(const st_index* ix, const char* name);
void st_read_raw(const st_index* ix, const char* name, void* dst, int drop);
void st_read_f32(const st_index* ix, const char* name, float* dst, int drop);
// Elements [first, first + count) of a float tensor as floats.
void st_read_f32_part(const st_index* ix, const st_tensor* t, int64_t first, int64_t count, float* dst);
// Drops a tensor's bytes from the page cache.
void st_drop(const st_tensor* t);
// Newly allocated float copy of a tensor (norms, biases, router).
float* ld(model* m, const char* name);
