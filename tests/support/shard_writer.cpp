/*
 * Builds safetensors files for tests in memory and writes them out in one go. write_shard composes
 * the header and data from the tensor list and passes them down through write_shard_raw to
 * write_shard_hlen, which does the actual writing.
 */
#include "support/shard_writer.h"

#include <cstdio>
#include <cstring>

std::string shard_header(const std::vector<shard_tensor>& ts, const std::string& meta) {
    std::string h = "{";
    bool first = true;
    if (!meta.empty()) {
        h += "\"__metadata__\":" + meta;
        first = false;
    }
    // Offsets count from the start of the data area and follow raw sizes, not shapes: 8 and 4
    // bytes give [0,8] and [8,12]. shard_data must join the tensors in this same order.
    int64_t off = 0;
    for (const shard_tensor& t : ts) {
        if (!first) h += ",";
        first = false;
        h += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (size_t k = 0; k < t.shape.size(); k++) h += (k ? "," : "") + std::to_string(t.shape[k]);
        int64_t end = off + (int64_t)t.raw.size();
        h += "],\"data_offsets\":[" + std::to_string(off) + "," + std::to_string(end) + "]}";
        off = end;
    }
    return h + "}";
}

std::string shard_data(const std::vector<shard_tensor>& ts) {
    std::string d;
    for (const shard_tensor& t : ts) d += t.raw;
    return d;
}

bool write_shard(const std::string& path, const std::vector<shard_tensor>& ts, const std::string& meta) {
    return write_shard_raw(path, shard_header(ts, meta), shard_data(ts));
}

bool write_shard_raw(const std::string& path, const std::string& header, const std::string& data) {
    return write_shard_hlen(path, (uint64_t)header.size(), header, data);
}

bool write_shard_hlen(const std::string& path, uint64_t n, const std::string& header, const std::string& data) {
    std::string out(8, '\0');
    // Lowest byte first: 300 is written as 2C 01 followed by six zero bytes.
    for (int i = 0; i < 8; i++) out[(size_t)i] = (char)(n >> (8 * i) & 0xff);
    out += header;
    out += data;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    // Closing flushes buffered bytes and can fail too, so its result counts; it runs even after a
    // short write.
    return fclose(f) == 0 && ok;
}

std::string bytes_f32(const std::vector<float>& v) {
    std::string s(v.size() * 4, '\0');
    if (!v.empty()) memcpy(&s[0], v.data(), s.size());
    return s;
}

std::string bytes_u16(const std::vector<uint16_t>& v) {
    std::string s(v.size() * 2, '\0');
    if (!v.empty()) memcpy(&s[0], v.data(), s.size());
    return s;
}
