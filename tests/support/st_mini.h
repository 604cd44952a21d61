// Minimal safetensors reader for tests, written apart from the engine's own
// reader so that a fault in one cannot hide behind the same fault in the other.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct mini_tensor {
    std::string dtype;           // as in the header: "BF16", "F16", "F32", "U8", ...
    std::vector<int64_t> shape;
    std::vector<uint8_t> raw;    // the data bytes
    std::string file;            // shard path
    int64_t offset = 0;          // absolute file offset of the data
};

// Every tensor of every *.safetensors file in dir (files in byte order, the
// first definition of a name wins). A malformed shard (header length past
// the file, a header that does not parse, data past the end of the file or
// begin > end) gives an empty map, with the reason in *err (or on stderr).
std::map<std::string, mini_tensor> st_mini_load(const std::string& dir, std::string* err = nullptr);

// BF16, F16 or F32 values as doubles; empty for any other dtype.
std::vector<double> mini_f64(const mini_tensor& t);
