// Tiny safetensors writer for reader tests: well-formed shards from a tensor
// list, and raw shards whose header text and length field are taken as given
// so that malformed files can be written on purpose.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct shard_tensor {
    std::string name;
    std::string dtype;           // written as given: "BF16", "F16", "F32", "U8", or anything else
    std::vector<int64_t> shape;
    std::string raw;             // data bytes
};

// Tensors back to back in list order; a "__metadata__" member is written
// first unless meta is empty.
std::string shard_header(const std::vector<shard_tensor>& ts, const std::string& meta = "{\"format\":\"pt\"}");
bool write_shard(const std::string& path, const std::vector<shard_tensor>& ts,
                 const std::string& meta = "{\"format\":\"pt\"}");
// 8-byte length field (the header's own size), then the header text and the
// data bytes, nothing checked.
bool write_shard_raw(const std::string& path, const std::string& header, const std::string& data);
// The same with any value in the length field.
bool write_shard_hlen(const std::string& path, uint64_t hlen, const std::string& header, const std::string& data);
// The data area of ts as write_shard lays it out.
std::string shard_data(const std::vector<shard_tensor>& ts);

// Little-endian bytes of values.
std::string bytes_f32(const std::vector<float>& v);
std::string bytes_u16(const std::vector<uint16_t>& v);
