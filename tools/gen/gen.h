// orvgen: writes synthetic checkpoint directories (config.json, tokenizer.json,
// safetensors shards) for tests, benchmarks and the demo. Host tool only: it
// shares no code with the engine, so a fault in the engine's readers cannot
// hide behind the same fault in the writer.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

[[noreturn]] void gen_die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void gen_usage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Model shape and the knobs the flags turn.
struct gen_cfg {
    int hidden, layers, heads, q_lora, kv_lora, nope, rope, v_dim;
    int inter, experts, topk, moe_inter, shared, dense_layers;
    int index_topk, index_heads, index_dim, vocab;
    int norm_topk;        // 1 writes true
    double scaling, eps, rope_theta;
    int eos;              // id of "<|endoftext|>"
    bool mtp, indexer, counting;
};

enum { ST_DT_BF16, ST_DT_F16, ST_DT_F32, ST_DT_U8 };

enum gen_init {
    GI_NORMAL,   // approx N(0, scale^2)
    GI_NEAR_ONE, // 1 + small noise: norm weights
    GI_ZERO,
    GI_ONE,
    GI_SIGN,     // +-scale, exact in every storage kind
    GI_SHIFTED,  // row r = row (r - 1) mod rows of the tensor named by src
    GI_EYE_LEFT, // row r has 1 at column r: identity on the first half of the input
    GI_BIAS,     // router correction bias: a skewed preference over experts
};

struct gen_tensor {
    std::string name;
    std::vector<int64_t> shape;  // as written: [rows, cols], [n], or [rows, packed bytes]
    int64_t rows, cols;          // logical matrix (1-D: one row of cols)
    int dtype;                   // ST_DT_* as stored
    int vdtype;                  // float type the values are rounded to (prequantized: before quantizing)
    int init;                    // gen_init
    double scale;
    std::string src;             // GI_SHIFTED: source tensor name
    int qbits;                   // 0 float, else 8/4/2: packed bytes, companion holds scales
    int companion;               // index of the ".qs" tensor, -1 none
    int parent;                  // for a ".qs" tensor: index of its weight, else -1
    int chain;                   // expert triple id; members are written back to back
    int64_t size;                // data bytes
    bool omit;                   // left out of the checkpoint (--break missing)
    int shard;
    int64_t off;                 // absolute file offset of the data
};

enum { GL_PACKED, GL_GAPS, GL_UNALIGNED, GL_DIRECT };

struct gen_layout_opts {
    int kind;            // GL_*
    int shards;
};

struct gen_break_opts {
    bool truncated, hlen, offsets;
    std::string shape;   // tensor whose column count grows by one ("" none)
    std::vector<std::string> missing;
};

// tokenizer.json text; n_vocab and the end-of-text id are returned.
std::string gen_tokenizer_json(int* n_vocab, int* eos_id);
// The embedded English text the merges are learned on.
const char* gen_corpus();

// Every tensor the engine loads for cfg, in file order. float_dtype is the
// storage of float tensors; prequant/prequant_dense 0 or 8/4/2.
// dgu puts each expert's tensors in the order down, gate, up.
std::vector<gen_tensor> gen_tensors(const gen_cfg& cfg, int float_dtype, int prequant, int prequant_dense,
                                    bool dgu);
// Fills row r (cols floats, already rounded to the tensor's float dtype).
void gen_row(const gen_tensor& t, int64_t r, uint64_t seed, float* out);
// Float value as stored in dtype and read back.
float gen_round(float x, int dtype);
// Stores x in dtype at out (2 or 4 bytes, little-endian).
void gen_store(float x, int dtype, uint8_t* out);
// Packed bytes of one row at bits 8/4/2 and its scale, exactly as quantizing at load does.
int64_t gen_packed_stride(int64_t cols, int bits);
void gen_quant_row(const float* x, int64_t cols, int bits, uint8_t* out, float* scale);

// Assigns shards and offsets, writes the shards (threads over rows) and applies breaks.
void gen_write_shards(const std::string& dir, std::vector<gen_tensor>& ts, const gen_layout_opts& lo,
                      const gen_break_opts& bo, uint64_t seed);
