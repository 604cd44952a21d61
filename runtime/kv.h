// KV cache: per layer the normalised latent rows, the rotated rope-key rows
// and, on indexer layers, the index-key rows of a fixed number of positions.
#pragma once
#include <cstdint>

struct model;

struct kv_cache {
    float** lat;     // n+1 layers: cap x kv_lora_rank
    float** pe;      // n+1 layers: cap x qk_rope_head_dim
    float** ik;      // n layers or null: cap x index_head_dim on index_full layers
    int32_t* start;  // n+1: first valid position; entry n is -1 while the MTP layer holds nothing
    int32_t cap;     // positions
    int32_t n_disk;  // records already in the persistence file
    char path[2048]; // persistence file
};

// Replaces the buffers of the bound record (zeroed) and refreshes the binding.
void kv_alloc(model* m, int32_t capacity);
// Releases a record's buffers (lat, pe, ik); start and the record stay.
void kv_release(const model* m, kv_cache* kv);
// Binds a record into the model: kv_cur and its five mirrors.
void kv_bind(model* m, kv_cache* kv);
// Bytes of one record's buffers for a capacity.
int64_t kv_bytes(const model* m, int64_t capacity);
