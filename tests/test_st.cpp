// Checkpoint index: directory scan, header entries, name table, float
// conversions, and refusal of every malformed shard with one line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/st.h"
#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/shard_writer.h"
#include "support/st_mini.h"

namespace {

// Death tests re-execute the binary: a forked child of a process that has
// already run OpenMP regions may hang in its first region.
struct st_death_style {
    // Copy of the flag taken by the member initialiser, before the constructor body overwrites it;
    // the destructor puts it back, so tests that run later in the same process keep their own
    // style. The object must stay in scope for every EXPECT_EXIT of its test.
    std::string saved = GTEST_FLAG_GET(death_test_style);
    st_death_style() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~st_death_style() { GTEST_FLAG_SET(death_test_style, saved); }
};

// The index never closes its descriptors (it lives for the process); tests
// build many, so they close theirs.
struct index_holder {
    st_index ix;
    explicit index_holder(const std::string& dir) { st_init(&ix, dir.c_str()); }
    ~index_holder() {
        // Both descriptor arrays are parallel to path and hold nfiles slots. A negative fd_direct
        // marks a shard without a second descriptor, which must not reach close().
        for (int i = 0; i < ix.nfiles; i++) {
            close(ix.fd[i]);
            if (ix.fd_direct[i] >= 0) close(ix.fd_direct[i]);
        }
    }
};

// Anchored pattern of one exact line on standard error. A death test runs
// in a re-executed child with its own temporary root, so "%s" in msg stands
// for any directory.
std::string one_line(const std::string& msg) {
    // gtest searches for a death test pattern anywhere in the output, so without the anchors extra
    // lines before or after the message would go unnoticed.
    std::string r = "^";
    for (size_t i = 0; i < msg.size(); i++) {
        if (msg.compare(i, 2, "%s") == 0) {
            // Matches a slash and then the rest of the path, but never a line break, so the
            // wildcard cannot swallow a second line of output. The extra i++ steps over the "s";
            // the loop's own step passes the "%".
            r += "/[^\n]*";
            i++;
            continue;
        }
        // Regex metacharacters of the message are taken literally: "[0, 8]" becomes "\[0, 8\]",
        // which would otherwise match a single character.
        if (strchr(".[]()*+?{}|^$\\", msg[i])) r += '\\';
        r += msg[i];
    }
    // The final line break is required and must be the last character, so a message that lacks it,
    // or is followed by more text, fails.
    return r + "\n$";
}

// Comparing bits rather than values tells -0 from +0 and lets a NaN equal itself; memcpy does this
// without breaking the aliasing rules.
uint32_t bits_of(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

float float_of(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}

// IEEE half to float from the definition: (-1)^s x 2^(e-15) x 1.m, subnormals
// 2^-24 x m; infinities and NaNs by their bit pattern.
uint32_t ref_f16(uint16_t h) {
    // Splits into 1 sign bit, 5 exponent bits and 10 mantissa bits: 0x7bff gives s = 0, e = 30, m
    // = 1023.
    int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    // The 10 mantissa bits move to the top of the 23-bit float mantissa, hence the shift by 13.
    // Working on bits avoids arithmetic that could quieten a NaN: 0x7c01 becomes 0x7f802000.
    if (e == 31) return (uint32_t)s << 31 | 0x7f800000u | (uint32_t)m << 13;
    // For 0x3c00, e = 15 and m = 0 give 1.0; for 0x7bff, (1 + 1023/1024) x 2^15 = 65504. Each
    // finite half fits a double and a float exactly, so the later cast does not round.
    double v = e == 0 ? std::ldexp((double)m, -24) : std::ldexp(1.0 + m / 1024.0, e - 15);
    // Negating, instead of subtracting from zero, keeps the sign of zero: 0x8000 yields v = 0.0
    // and so 0x80000000.
    return bits_of((float)(s ? -v : v));
}

// The shape and the values are not checked against each other; the caller has to pass as many
// values as the shape has elements, with one value for an empty shape.
shard_tensor f32_tensor(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& v) {
    return {name, "F32", std::move(shape), bytes_f32(v)};
}

}  // namespace

TEST(StHash, KnownValues) {
    static const struct {
        std::string bytes;
        uint64_t h;
    } cases[] = {
        {"", 0x14650fb0739d0383ULL},
        {"a", 0x44bd8ad473cd9906ULL},
        {"model.embed_tokens.weight", 0x4246e4732bbabeecULL},
        {std::string("\xff\x00\x80", 3), 0x6ca1684f18398254ULL},  // bytes are unsigned, NUL included
    };
    // The length is passed explicitly because the last case has a NUL in the middle, where a C
    // string would end.
    for (const auto& c : cases) EXPECT_EQ(st_hash(c.bytes.data(), (int64_t)c.bytes.size()), c.h) << c.bytes;
}

// Every 16-bit pattern through both half formats, and float bytes untouched.
TEST(StRead, ConversionsBitExact) {
    std::string dir = make_temp_dir("st-conv");
    std::vector<uint16_t> all(65536);
    // Each element holds its own index, so after a read out[i] is the conversion of pattern i.
    for (int i = 0; i < 65536; i++) all[(size_t)i] = (uint16_t)i;
    // Nine values, matching the 3 x 3 shape below. The two NaNs differ in sign, quiet bit and
    // payload, so a copy that passes through float arithmetic could show up as changed bits.
    std::vector<float> f = {0.0f, -0.0f, 1.5f, -3.25e-41f /* subnormal */, INFINITY, -INFINITY,
                            float_of(0x7fc00001u), float_of(0xff800abcu) /* signalling, payload */, 3.4e38f};
    ASSERT_TRUE(write_shard(dir + "/m.safetensors", {{"h", "F16", {256, 256}, bytes_u16(all)},
                                                      {"b", "BF16", {65536}, bytes_u16(all)},
                                                      f32_tensor("f", {3, 3}, f)}));
    index_holder h(dir);
    std::vector<float> out(65536);
    // Both values of the last argument have to deliver the same data.
    for (int drop = 0; drop < 2; drop++) {
        st_read_f32(&h.ix, "h", out.data(), drop);
        for (int i = 0; i < 65536; i++) ASSERT_EQ(bits_of(out[(size_t)i]), ref_f16((uint16_t)i)) << "half " << i;
        st_read_f32(&h.ix, "b", out.data(), drop);
        // A BF16 value is the upper half of a float, so the expected bits are a plain shift:
        // 0x3f80 becomes 0x3f800000, which is 1.0.
        for (int i = 0; i < 65536; i++) ASSERT_EQ(bits_of(out[(size_t)i]), (uint32_t)i << 16) << "bf16 " << i;
        st_read_f32(&h.ix, "f", out.data(), drop);
        // Only the first nine floats belong to "f"; the rest of out still holds the previous
        // tensor.
        for (size_t i = 0; i < f.size(); i++) ASSERT_EQ(bits_of(out[i]), bits_of(f[i])) << "f32 " << i;
    }
    // Spot values that a faulty normalisation would get wrong.
    st_read_f32(&h.ix, "h", out.data(), 0);
    EXPECT_EQ(out[0x0001], std::ldexp(1.0f, -24));     // smallest subnormal
    EXPECT_EQ(out[0x03ff], std::ldexp(1023.0f, -24));  // largest subnormal
    EXPECT_EQ(bits_of(out[0x8000]), 0x80000000u);      // -0
    EXPECT_EQ(out[0x7bff], 65504.0f);
    EXPECT_EQ(bits_of(out[0x7c01]), 0x7f802000u);  // signalling NaN stays signalling
    EXPECT_EQ(bits_of(out[0xfe00]), 0xffc00000u);
}

TEST(StIndex, EntriesAndRawRead) {
    std::string dir = make_temp_dir("st-entries");
    std::string packed = "\x01\x02\x03\x04\x05\x06";
    // Four tensors cover the edges of the element count: an empty shape counts as 1 element with 4
    // bytes, a zero dimension as 0 elements with no bytes.
    std::vector<shard_tensor> ts = {f32_tensor("scalar", {}, {2.5f}),
                                    {"packed", "U8", {2, 3}, packed},
                                    {"signed", "I8", {0}, ""},
                                    f32_tensor("vec", {2}, {1.0f, -1.0f})};
    // Built separately only to learn its size, which the offset check below needs.
    std::string header = shard_header(ts);
    ASSERT_TRUE(write_shard(dir + "/m.safetensors", ts));
    index_holder h(dir);
    ASSERT_EQ(h.ix.n, 4);
    ASSERT_EQ(h.ix.nfiles, 1);
    EXPECT_EQ(std::string(h.ix.path[0]), dir + "/m.safetensors");
    // The two descriptors must differ, since index_holder closes each of them and a shared one
    // would be closed twice.
    EXPECT_NE(h.ix.fd_direct[0], h.ix.fd[0]);
    const st_tensor* s = st_find(&h.ix, "scalar");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->numel, 1);  // empty shape
    EXPECT_EQ(s->dtype, ST_F32);
    // Offsets count from the start of the file: 8 bytes of length field, then the header, then the
    // data area, where "scalar" comes first.
    EXPECT_EQ(s->offset, 8 + (int64_t)header.size());
    EXPECT_EQ(s->fd, h.ix.fd[0]);
    const st_tensor* p = st_find(&h.ix, "packed");
    ASSERT_NE(p, nullptr);
    // U8 and I8 both map to ST_I8; the index keeps them as raw bytes without telling the sign
    // apart.
    EXPECT_EQ(p->dtype, ST_I8);
    EXPECT_EQ(p->size, 6);
    EXPECT_EQ(p->numel, 6);
    // "scalar" takes 4 bytes and nothing is padded in between.
    EXPECT_EQ(p->offset, s->offset + 4);
    EXPECT_EQ(st_find(&h.ix, "signed")->numel, 0);
    EXPECT_EQ(st_find(&h.ix, "nope"), nullptr);
    // A proper prefix of an existing name must miss, so the comparison has to cover the whole
    // name.
    EXPECT_EQ(st_find(&h.ix, "packe"), nullptr);
    char raw[6];
    st_read_raw(&h.ix, "packed", raw, 1);
    // The length is given because raw has no terminating NUL.
    EXPECT_EQ(std::string(raw, 6), packed);
    float v = 0;
    st_read_f32(&h.ix, "scalar", &v, 0);
    EXPECT_EQ(v, 2.5f);
    model m;
    memset((void*)&m, 0, sizeof m);
    // A plain struct copy that refers to the same open descriptors. h stays responsible for
    // closing them, so m must not be used after h is gone.
    m.st = h.ix;
    float* l = ld(&m, "vec");
    EXPECT_EQ(l[0], 1.0f);
    EXPECT_EQ(l[1], -1.0f);
    // ld hands over a buffer that the caller has to free.
    free(l);
}

// Table size: the smallest power of two that is at least twice the entries.
TEST(StIndex, HashSizeAndLookups) {
    // Worked sizes: 5 entries need 10 slots and get 16; 8 need exactly 16; 9 need 18 and get 32;
    // 300 need 600 and get 1024. Without entries the table still has one slot.
    static const struct {
        int n, hsize;
    } cases[] = {{0, 1}, {1, 2}, {5, 16}, {8, 16}, {9, 32}, {300, 1024}};
    for (const auto& c : cases) {
        std::string dir = make_temp_dir("st-hsize");
        std::vector<shard_tensor> ts;
        for (int i = 0; i < c.n; i++) ts.push_back(f32_tensor("t" + std::to_string(i), {1}, {(float)i}));
        // For zero entries no shard is written at all, so the index is built from an empty
        // directory.
        if (c.n) {
            ASSERT_TRUE(write_shard(dir + "/x.safetensors", ts));
        }
        index_holder h(dir);
        EXPECT_EQ(h.ix.n, c.n);
        EXPECT_EQ(h.ix.hsize, c.hsize) << c.n << " entries";
        int empty = 0;
        // A negative slot is empty. The names are distinct here, so each entry takes one slot and
        // hsize - n stay empty.
        for (int i = 0; i < h.ix.hsize; i++) empty += h.ix.hash[i] < 0;
        EXPECT_EQ(empty, c.hsize - c.n);
        for (int i = 0; i < c.n; i++) {
            const st_tensor* t = st_find(&h.ix, ("t" + std::to_string(i)).c_str());
            ASSERT_NE(t, nullptr);
            float v;
            st_read_f32(&h.ix, t->name, &v, 0);
            EXPECT_EQ(v, (float)i);
        }
        EXPECT_EQ(st_find(&h.ix, "t-1"), nullptr);
    }
}

TEST(StIndex, SuffixRuleAndOrder) {
    std::string dir = make_temp_dir("st-suffix");
    static const struct {
        const char* file;
        bool shard;
    } files[] = {
        {".safetensors", true},       {"b.safetensors", true},       {"a.safetensors", true},
        {"x.y.safetensors", true},    {"a.safetensors.tmp", false},  {"a.safetensors.bak", false},
        {"safetensors", false},       {"c.SAFETENSORS", false},      {"d.safetensorsx", false},
        {"e.safetensor", false},
    };
    int i = 0;
    // The counter i is the write order and also the value stored, so a value read back later names
    // the file it came from. "b" is written before "a" so that creation order differs from name
    // order.
    for (const auto& f : files) {
        // Every file defines "dup" and one tensor of its own.
        ASSERT_TRUE(write_shard(dir + "/" + f.file, {f32_tensor("dup", {1}, {(float)i}),
                                                      f32_tensor(std::string("own") + f.file, {1}, {(float)i})}));
        i++;
    }
    index_holder h(dir);
    ASSERT_EQ(h.ix.nfiles, 4);
    // Byte order: "." sorts before the letters, so the bare suffix comes first.
    const char* order[] = {".safetensors", "a.safetensors", "b.safetensors", "x.y.safetensors"};
    for (int k = 0; k < 4; k++) EXPECT_EQ(std::string(h.ix.path[k]), dir + "/" + order[k]);
    // Four shards with two entries each. The repeated "dup" entries stay in the list; only the
    // lookup settles on one of them.
    EXPECT_EQ(h.ix.n, 8);
    // The "own" names show which files were read: a rejected file must leave no entry behind.
    for (const auto& f : files) EXPECT_EQ(st_find(&h.ix, (std::string("own") + f.file).c_str()) != nullptr, f.shard) << f.file;
    // The first shard in byte order defines "dup", and its entries come first.
    float v;
    st_read_f32(&h.ix, "dup", &v, 0);
    EXPECT_EQ(v, 0.0f);  // ".safetensors" was written first (value 0)
    EXPECT_EQ(std::string(h.ix.t[0].name), "dup");
    EXPECT_EQ(std::string(h.ix.t[1].name), "own.safetensors");
    EXPECT_EQ(std::string(h.ix.t[2].name), "dup");
    EXPECT_EQ(std::string(h.ix.t[3].name), "owna.safetensors");
}

TEST(StIndex, TwoShardsFirstWinsAndMetadataAnywhere) {
    std::string dir = make_temp_dir("st-first");
    // The later name is written first, so a scan that kept creation order would find w = 2 instead
    // of 1.
    ASSERT_TRUE(write_shard(dir + "/b.safetensors", {f32_tensor("w", {1}, {2.0f}), f32_tensor("only_b", {1}, {3.0f})}));
    ASSERT_TRUE(write_shard(dir + "/a.safetensors", {f32_tensor("w", {1}, {1.0f})}));
    // One header naming a tensor twice, with "__metadata__" in the middle and at the end.
    std::vector<shard_tensor> twice = {f32_tensor("t", {1}, {5.0f}), f32_tensor("t", {1}, {6.0f})};
    // The two "t" entries point at different bytes, [0,4] holding 5 and [4,8] holding 6, so the
    // value read tells which entry the lookup chose.
    std::string h2 = "{\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]},\"__metadata__\":{\"x\":\"y\"},"
                     "\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[4,8]},\"__metadata__\":{}}";
    ASSERT_TRUE(write_shard_raw(dir + "/c.safetensors", h2, shard_data(twice)));
    index_holder h(dir);
    // Two entries from b, one from a and two from c; "__metadata__" adds none.
    EXPECT_EQ(h.ix.n, 5);
    for (int i = 0; i < h.ix.n; i++) EXPECT_STRNE(h.ix.t[i].name, "__metadata__");
    float v;
    st_read_f32(&h.ix, "w", &v, 0);
    EXPECT_EQ(v, 1.0f);
    st_read_f32(&h.ix, "only_b", &v, 0);
    EXPECT_EQ(v, 3.0f);
    // The first entry wins within one header too, not just between shards.
    st_read_f32(&h.ix, "t", &v, 0);
    EXPECT_EQ(v, 5.0f);
}

TEST(StIndex, ShardLimitAndDescriptorLimit) {
    st_death_style style;
    std::string dir = make_temp_dir("st-512");
    std::string hdr = shard_header({f32_tensor("x", {1}, {1.0f})});
    for (int i = 0; i < 512; i++) {
        char name[32];
        // Zero padding makes byte order equal numeric order, so s000 to s511 load in sequence.
        snprintf(name, sizeof name, "/s%03d.safetensors", i);
        std::string h = "{\"t" + std::to_string(i) + "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}";
        ASSERT_TRUE(write_shard_raw(dir + name, h, bytes_f32({(float)i})));
    }
    // 512 shards open even from a soft descriptor limit far below 2 x 512.
    auto load_all = [&] {
        // Runs only in the death test's child, so neither the lowered limit nor _exit touches the
        // test process.
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        // Two descriptors for each of 512 shards make 1024, and 1100 leaves some room for others.
        // A lower hard limit ends with status 0, which counts as a pass.
        if (rl.rlim_max < 1100) _exit(0);  // nothing to raise into on this machine
        // Only the soft limit drops. With 64 descriptors the load can succeed only if the soft
        // limit is raised again towards the hard one.
        rl.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &rl);
        st_index ix;
        st_init(&ix, dir.c_str());
        bool ok = ix.nfiles == 512 && ix.n == 512;
        for (int i = 0; ok && i < 512; i++) {
            // No shard stores -1, so a read that leaves v untouched is noticed.
            float v = -1;
            st_read_f32(&ix, ("t" + std::to_string(i)).c_str(), &v, 0);
            ok = v == (float)i;
        }
        // Status 3 sets wrong contents apart from status 1, with which a refused load exits.
        _exit(ok ? 0 : 3);
    };
    EXPECT_EXIT(load_all(), testing::ExitedWithCode(0), "");
    // The 513th shard may be added only after the check above, which needs exactly 512.
    ASSERT_TRUE(write_shard_raw(dir + "/s512.safetensors", hdr, bytes_f32({1.0f})));
    st_index ix;
    EXPECT_EXIT(st_init(&ix, dir.c_str()), testing::ExitedWithCode(1),
                one_line("too many shards (>512): raise ST_MAX_SHARDS"));
}

TEST(StIndex, EmptyDirectoryAndMissing) {
    st_death_style style;
    std::string dir = make_temp_dir("st-empty");
    index_holder h(dir);
    EXPECT_EQ(h.ix.n, 0);
    EXPECT_EQ(h.ix.hsize, 1);
    EXPECT_EQ(h.ix.hash[0], -1);
    EXPECT_EQ(st_find(&h.ix, "x"), nullptr);
    float v;
    char b;
    // The dot in the name is matched literally, as one_line escapes it.
    EXPECT_EXIT(st_read_f32(&h.ix, "x.y", &v, 0), testing::ExitedWithCode(1), one_line("missing tensor: x.y"));
    EXPECT_EXIT(st_read_raw(&h.ix, "x.y", &b, 0), testing::ExitedWithCode(1), one_line("missing tensor: x.y"));
    model m;
    memset((void*)&m, 0, sizeof m);
    m.st = h.ix;
    // ld words its own message, without the "tensor:" of the two reads above.
    EXPECT_EXIT(ld(&m, "norm"), testing::ExitedWithCode(1), one_line("missing norm"));
    st_index ix;
    // The expected text keeps "/absent" and leaves the directory open, because the child builds
    // another one.
    std::string absent = dir + "/absent";
    EXPECT_EXIT(st_init(&ix, absent.c_str()), testing::ExitedWithCode(1), one_line("%s/absent: No such file or directory"));
}

TEST(StRead, RawBytesTensorIsNotFloat) {
    st_death_style style;
    std::string dir = make_temp_dir("st-i8");
    ASSERT_TRUE(write_shard(dir + "/m.safetensors", {{"q", "U8", {4}, "abcd"}}));
    index_holder h(dir);
    float v[4];
    EXPECT_EXIT(st_read_f32(&h.ix, "q", v, 0), testing::ExitedWithCode(1),
                one_line("st_read_f32: q holds raw bytes (U8/I8), not floats"));
}

// A shard cut short after the index was built: the reads say how far they got.
TEST(StRead, ShortReadsAfterTruncation) {
    st_death_style style;
    std::string dir = make_temp_dir("st-short");
    std::string path = dir + "/m.safetensors";
    ASSERT_TRUE(write_shard(path, {{"raw", "U8", {4}, "abcd"}, f32_tensor("f", {2}, {1.0f, 2.0f})}));
    index_holder h(dir);
    const st_tensor* f = st_find(&h.ix, "f");
    ASSERT_NE(f, nullptr);
    // The open descriptors refer to the same file, so cutting it by path affects the index. "f"
    // has 8 bytes from its offset on, of which 3 remain.
    ASSERT_EQ(truncate(path.c_str(), f->offset + 3), 0);
    float v[2];
    char b[4];
    EXPECT_EXIT(st_read_f32(&h.ix, "f", v, 0), testing::ExitedWithCode(1),
                one_line("pread data: short read of %s/m.safetensors (3 of 8 bytes)"));
    // "raw" occupies the 4 bytes just before "f", so ending 2 bytes before "f" leaves 2 of them.
    // The cuts have to go downwards: truncating to a larger size would fill the gap with zeros and
    // the read would succeed.
    ASSERT_EQ(truncate(path.c_str(), f->offset - 2), 0);
    EXPECT_EXIT(st_read_raw(&h.ix, "raw", b, 0), testing::ExitedWithCode(1),
                one_line("pread raw: short read of %s/m.safetensors (2 of 4 bytes)"));
}

// Every malformed shard ends the load with one line and status 1, never a crash.
TEST(StIndex, MalformedShardsRefused) {
    st_death_style style;
    // A valid entry of 2 floats in 8 bytes, for the cases whose fault lies outside the entry.
    const std::string good_t = "\"w\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8]}";
    const std::string eight(8, '\0');
    struct bad {
        const char* name;
        std::string header;
        std::string data;
        int64_t hlen;     // -1: the header's own size; -2: only the data bytes; -3: 2^64 - 1; else the field
        std::string msg;  // "%s" stands for the shard's directory
    };
    // Most entries break one rule and keep the others: [-4,0] and [0.5,4.5] both span the right 4
    // bytes. The length 2^64 - 1 plus the 8-byte field wraps to 7, so a check on the sum would let
    // it through; the file has 8 + 2 = 10 bytes. Likewise 2^32 x 2^32 elements wrap to 0. Two BF16
    // elements need 4 bytes, not 8.
    const bad cases[] = {
        {"file shorter than the length field", "", "abc", -2, "pread hlen: short read of %s/m.safetensors (3 of 8 bytes)"},
        {"empty file", "", "", -2, "pread hlen: short read of %s/m.safetensors (0 of 8 bytes)"},
        {"header length past the file", "{" + good_t + "}", eight, 1000,
         "st_init: %s/m.safetensors: header length 1000 exceeds the file (" + std::to_string(8 + 8 + good_t.size() + 2) + " bytes)"},
        {"header length wraps", "{}", "", -3, "st_init: %s/m.safetensors: header length 18446744073709551615 exceeds the file (10 bytes)"},
        {"truncated data", "{" + good_t + "}", "abcd", -1,
         "st_init: %s/m.safetensors: tensor w: data_offsets [0, 8] outside the data area of 4 bytes"},
        {"end past the data area", "{\"w\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[8,16]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: data_offsets [8, 16] outside the data area of 8 bytes"},
        {"begin after end", "{\"w\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[8,4]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: data_offsets [8, 4] outside the data area of 8 bytes"},
        {"negative begin", "{\"w\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[-4,0]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: data_offsets is not two non-negative integers"},
        {"fractional offset", "{\"w\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0.5,4.5]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: data_offsets is not two non-negative integers"},
        {"three offsets", "{\"w\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4,8]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: data_offsets is not two non-negative integers"},
        {"string offsets", "{\"w\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[\"0\",\"4\"]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: data_offsets is not two non-negative integers"},
        {"offsets missing", "{\"w\":{\"dtype\":\"F32\",\"shape\":[1]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: data_offsets is not two non-negative integers"},
        {"size not numel x width", "{\"w\":{\"dtype\":\"BF16\",\"shape\":[2],\"data_offsets\":[0,8]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: 8 data bytes for 2 elements of BF16"},
        {"u8 size not numel", "{\"w\":{\"dtype\":\"U8\",\"shape\":[2,3],\"data_offsets\":[0,8]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: 8 data bytes for 6 elements of U8"},
        {"member not an object", "{\"w\":[1,2]}", eight, -1, "st_init: %s/m.safetensors: tensor w: value is not an object"},
        {"dtype not a string", "{\"w\":{\"dtype\":2,\"shape\":[1],\"data_offsets\":[0,4]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: dtype is not a string"},
        {"dtype missing", "{\"w\":{\"shape\":[1],\"data_offsets\":[0,4]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: dtype is not a string"},
        {"dtype F64", "{\"w\":{\"dtype\":\"F64\",\"shape\":[1],\"data_offsets\":[0,8]}}", eight, -1,
         "unsupported dtype: F64"},
        {"dtype lower case u8", "{\"w\":{\"dtype\":\"u8\",\"shape\":[1],\"data_offsets\":[0,1]}}", eight, -1,
         "unsupported dtype: u8"},
        {"shape not an array", "{\"w\":{\"dtype\":\"F32\",\"shape\":2,\"data_offsets\":[0,8]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: shape is not an array of non-negative integers"},
        {"negative dimension", "{\"w\":{\"dtype\":\"F32\",\"shape\":[-2],\"data_offsets\":[0,8]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: shape is not an array of non-negative integers"},
        {"fractional dimension", "{\"w\":{\"dtype\":\"F32\",\"shape\":[2.5],\"data_offsets\":[0,8]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: shape is not an array of non-negative integers"},
        {"element count overflows",
         "{\"w\":{\"dtype\":\"U8\",\"shape\":[4294967296,4294967296],\"data_offsets\":[0,8]}}", eight, -1,
         "st_init: %s/m.safetensors: tensor w: shape element count overflows 64 bits"},
        {"root is an array", "[1,2]", "", -1, "st_init: %s/m.safetensors: header is not a JSON object"},
        {"root is a number", "7", "", -1, "st_init: %s/m.safetensors: header is not a JSON object"},
    };
    for (const bad& c : cases) {
        // A fresh directory for each case, so that no earlier bad shard can cause the refusal.
        std::string dir = make_temp_dir("st-bad");
        std::string path = dir + "/m.safetensors";
        // Negative hlen values select how the file is written: -2 writes the data alone without a
        // length field, -1 lets the writer take the header's size, and the rest put a chosen
        // number in the field, with -3 becoming ~0ULL.
        bool written = c.hlen == -2   ? write_file(path, c.data)
                       : c.hlen == -1 ? write_shard_raw(path, c.header, c.data)
                                      : write_shard_hlen(path, c.hlen == -3 ? ~0ULL : (uint64_t)c.hlen, c.header, c.data);
        ASSERT_TRUE(written) << c.name;
        st_index ix;
        // st_init runs only in the child; ix in this process stays unused and has nothing to
        // close.
        EXPECT_EXIT(st_init(&ix, dir.c_str()), testing::ExitedWithCode(1), one_line(c.msg)) << c.name;
    }
}

// Every tensor of generated checkpoints, found and read, against the
// independent reader.
TEST(StIndex, GeneratedCheckpoints) {
    static const char* presets[] = {"tiny", "tiny --prequant 4", "tiny --dtype f16", "tiny --dtype f32",
                                    "tiny --layout unaligned", "tiny --prequant-dense 2 --shards 3"};
    for (const char* args : presets) {
        std::string dir = gen_model(args);
        ASSERT_FALSE(dir.empty()) << args;
        std::string err;
        std::map<std::string, mini_tensor> mini = st_mini_load(dir, &err);
        ASSERT_FALSE(mini.empty()) << args << ": " << err;
        index_holder h(dir);
        // The map holds each name once, so equal counts also mean that no name is repeated across
        // the generated shards.
        EXPECT_EQ(h.ix.n, (int)mini.size()) << args;
        int floats = 0, packed = 0;
        for (const auto& kv : mini) {
            const mini_tensor& mt = kv.second;
            const st_tensor* t = st_find(&h.ix, kv.first.c_str());
            ASSERT_NE(t, nullptr) << args << ": " << kv.first;
            // Starting from 1 gives a scalar with an empty shape one element.
            int64_t numel = 1;
            for (int64_t d : mt.shape) numel *= d;
            EXPECT_EQ(t->numel, numel) << kv.first;
            EXPECT_EQ(t->size, (int64_t)mt.raw.size()) << kv.first;
            EXPECT_EQ(t->offset, mt.offset) << kv.first;
            if (mt.dtype == "U8" || mt.dtype == "I8") {
                EXPECT_EQ(t->dtype, ST_I8);
                std::string raw((size_t)t->size, '\0');
                st_read_raw(&h.ix, t->name, &raw[0], 0);
                // Plain char may be signed: without the cast a byte such as 0x80 would compare as
                // -128 against 128.
                EXPECT_TRUE(std::equal(raw.begin(), raw.end(), mt.raw.begin(), [](char a, uint8_t b) {
                    return (uint8_t)a == b;
                })) << kv.first;
                packed++;
                continue;
            }
            // The reference is in double, which holds any float exactly, so the comparison below
            // needs no tolerance. A NaN in a checkpoint would fail it.
            std::vector<double> ref = mini_f64(mt);
            // Fatal on a mismatch, because the loop below indexes ref up to numel.
            ASSERT_EQ((int64_t)ref.size(), numel) << kv.first;
            std::vector<float> got((size_t)numel);
            st_read_f32(&h.ix, t->name, got.data(), 0);
            for (int64_t i = 0; i < numel; i++) ASSERT_EQ((double)got[(size_t)i], ref[(size_t)i]) << kv.first << "[" << i << "]";
            floats++;
        }
        // Guards against a vacuous pass in which no tensor took the float path; the next check
        // does the same for raw tensors, in the presets that ask for prequantised ones.
        EXPECT_GT(floats, 0) << args;
        if (std::string(args).find("prequant") != std::string::npos) {
            EXPECT_GT(packed, 0) << args;
        }
    }
}
