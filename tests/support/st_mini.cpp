/*
 * Reads the safetensors shards of a directory into memory and converts tensor bytes to doubles.
 * st_mini_load gathers and sorts the shard files, and read_shard checks the length field, walks
 * the header with hdr_parser and copies out the bytes of each tensor. The parser signals trouble
 * through a sticky ok flag, which read_shard must test before it relies on parsed values. mini_f64
 * is a separate later step, so packed tensors can also be used through their raw bytes.
 */
#include "support/st_mini.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

// Just enough JSON for a safetensors header: strings without escapes other
// than \" and \\, numbers, arrays and objects; anything else fails.
struct hdr_parser {
    // Held by reference, so the header text must outlive the parser.
    const std::string& s;
    size_t p = 0;
    bool ok = true;

    void ws() {
        while (p < s.size() && strchr(" \t\r\n", s[p])) p++;
    }
    // Consumes the character only on a match and does not touch ok, so callers can use it to probe
    // for optional commas and closing brackets.
    bool eat(char c) {
        ws();
        if (p < s.size() && s[p] == c) {
            p++;
            return true;
        }
        return false;
    }
    std::string str() {
        std::string o;
        if (!eat('"')) return ok = false, o;
        while (p < s.size() && s[p] != '"') {
            if (s[p] == '\\') p++;
            if (p < s.size()) o += s[p++];
        }
        if (p >= s.size()) ok = false;
        p++;
        return o;
    }
    double num() {
        ws();
        size_t q = p;
        while (p < s.size() && strchr("+-0123456789.eE", s[p])) p++;
        if (q == p) ok = false;
        return q == p ? 0 : strtod(s.substr(q, p - q).c_str(), nullptr);
    }
    std::vector<double> nums() {
        std::vector<double> v;
        if (!eat('[')) return ok = false, v;
        if (eat(']')) return v;
        do v.push_back(num());
        while (ok && eat(','));
        if (!eat(']')) ok = false;
        return v;
    }
    void skip() {  // any value
        ws();
        if (p >= s.size()) ok = false;
        else if (s[p] == '"') str();
        else if (eat('{') || eat('[')) {
            int depth = 1;
            while (ok && depth > 0 && p < s.size()) {
                if (s[p] == '"') {
                    // Strings are consumed whole, so brackets inside them do not change the depth.
                    str();
                    continue;
                }
                if (s[p] == '{' || s[p] == '[') depth++;
                if (s[p] == '}' || s[p] == ']') depth--;
                p++;
            }
            if (depth) ok = false;
        } else
            while (p < s.size() && !strchr(",}] \t\r\n", s[p])) p++;
    }
};

bool read_shard(const std::string& path, std::map<std::string, mini_tensor>& out, std::string& why) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) return why = path + ": unreadable", false;
    if (bytes.size() < 8) return why = path + ": shorter than the header length", false;
    uint64_t n = 0;
    // The length is little-endian, so it is assembled from the last byte down.
    for (int k = 7; k >= 0; k--) n = (n << 8) | (uint8_t)bytes[(size_t)k];
    // Subtracting on this side avoids the overflow that 8 + n could cause with a huge n; the size
    // check above keeps the subtraction from wrapping.
    if (n > bytes.size() - 8) return why = path + ": header length past the end of the file", false;
    std::string h = bytes.substr(8, (size_t)n);
    int64_t data = 8 + (int64_t)n, fsize = (int64_t)bytes.size();
    hdr_parser ps{h};
    if (!ps.eat('{')) return why = path + ": header is not an object", false;
    if (!ps.eat('}')) do {
            std::string name = ps.str();
            if (!ps.eat(':')) ps.ok = false;
            if (!ps.ok) break;
            if (name == "__metadata__") {
                ps.skip();
                // In a do loop, continue jumps to the condition, so the comma after the metadata
                // is still consumed.
                continue;
            }
            mini_tensor t;
            std::vector<double> offs;
            if (!ps.eat('{')) return why = path + ": entry " + name + " is not an object", false;
            do {
                std::string k = ps.str();
                if (!ps.eat(':')) ps.ok = false;
                if (k == "dtype") t.dtype = ps.str();
                else if (k == "shape") for (double d : ps.nums()) t.shape.push_back((int64_t)d);
                else if (k == "data_offsets") offs = ps.nums();
                else ps.skip();
            } while (ps.ok && ps.eat(','));
            if (!ps.eat('}') || offs.size() != 2 || t.dtype.empty()) ps.ok = false;
            if (!ps.ok) break;
            if (offs[0] < 0 || offs[1] < offs[0] || data + (int64_t)offs[1] > fsize)
                return why = path + ": data of " + name + " outside the file", false;
            t.file = path;
            t.offset = data + (int64_t)offs[0];
            t.raw.assign(bytes.begin() + t.offset, bytes.begin() + data + (int64_t)offs[1]);
            // Files are read in sorted order, so for a name found in several shards the
            // alphabetically first file wins.
            out.emplace(name, std::move(t));  // the first definition stays
        } while (ps.eat(','));
    if (!ps.ok || !ps.eat('}')) return why = path + ": malformed header", false;
    return true;
}

double half_to_double(uint16_t h) {
    int e = (h >> 10) & 31, m = h & 0x3ff;
    // Exponent 0 covers zero and subnormals, m * 2^-24, and 31 covers infinity and NaN. Otherwise
    // the implicit leading bit is added as 1024: 0x3C00 gives 1024 * 2^-10 = 1, and 0xC200 gives
    // -(1536 * 2^-9) = -3.
    double v = e == 0 ? std::ldexp((double)m, -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp(1024.0 + m, e - 25);
    return (h & 0x8000) ? -v : v;
}

}  // namespace

std::map<std::string, mini_tensor> st_mini_load(const std::string& dir, std::string* err) {
    std::map<std::string, mini_tensor> out;
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        for (struct dirent* e; (e = readdir(d));) {
            // Comparing from the last dot leaves out names such as model.safetensors.index.json.
            const char* dot = strrchr(e->d_name, '.');
            if (dot && !strcmp(dot, ".safetensors")) files.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    // readdir returns entries in no fixed order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::string why = files.empty() ? dir + ": no shards" : "";
    for (const std::string& f : files)
        if (!read_shard(f, out, why)) break;
    if (!why.empty()) {
        // One bad shard discards the tensors of all shards, so callers never see a partial
        // checkpoint.
        out.clear();
        if (err) *err = why;
        else fprintf(stderr, "st_mini_load: %s\n", why.c_str());
    }
    return out;
}

// Decodes by dtype alone and ignores the shape. A dtype other than F32, BF16 or F16 gives an empty
// vector, and leftover bytes too few for a value are dropped.
std::vector<double> mini_f64(const mini_tensor& t) {
    std::vector<double> v;
    const uint8_t* b = t.raw.data();
    if (t.dtype == "F32") {
        for (size_t i = 0; i + 4 <= t.raw.size(); i += 4) {
            float f;
            memcpy(&f, b + i, 4);
            v.push_back(f);
        }
    } else if (t.dtype == "BF16" || t.dtype == "F16") {
        for (size_t i = 0; i + 2 <= t.raw.size(); i += 2) {
            uint16_t h = (uint16_t)(b[i] | (b[i + 1] << 8));
            if (t.dtype == "F16") {
                v.push_back(half_to_double(h));
            } else {
                // A BF16 value is the upper half of a 32-bit float, so 0x3F80 becomes 0x3F800000,
                // which is 1.0.
                uint32_t u = (uint32_t)h << 16;
                float f;
                memcpy(&f, &u, 4);
                v.push_back(f);
            }
        }
    }
    return v;
}
