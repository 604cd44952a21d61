// Quantized weight tensor: quantization of every kind against a scalar
// reference, the pre-quantized form, refills, embedding rows, and refusal of
// shapes, widths and names that would otherwise corrupt memory or weights.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frontend/settings.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "support/gen_fixture.h"
#include "support/proc.h"
#include "support/shard_writer.h"
#include "support/st_mini.h"

namespace {

// Tests that expect a process exit hold one of these. In the "threadsafe" style GoogleTest starts
// the test binary again for each death test instead of only forking, so OpenMP threads already
// running in the parent do not matter. The destructor puts the earlier style back for the tests
// that follow.
struct qt_death_style {
    std::string saved = GTEST_FLAG_GET(death_test_style);
    qt_death_style() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~qt_death_style() { GTEST_FLAG_SET(death_test_style, saved); }
};

// A model record holding only a checkpoint index; descriptors closed at the end.
struct idx_model {
    model m;
    explicit idx_model(const std::string& dir) {
        // Clearing the record first makes each field that a test does not set read as zero;
        // EmbedRowEveryKind and RefusedInputs then fill in just the fields they need.
        memset((void*)&m, 0, sizeof m);
        st_init(&m.st, dir.c_str());
    }
    ~idx_model() {
        for (int i = 0; i < m.st.nfiles; i++) {
            close(m.st.fd[i]);
            // A negative fd_direct marks a file with no second descriptor, so only real ones are
            // closed.
            if (m.st.fd_direct[i] >= 0) close(m.st.fd_direct[i]);
        }
    }
};

// Sets the global g_nopack for one scope. The member initializer reads the old value before the
// constructor body overwrites it, and the destructor restores it even when a failed ASSERT leaves
// the test early.
struct nopack_scope {
    int saved = g_nopack;
    explicit nopack_scope(int v) { g_nopack = v; }
    ~nopack_scope() { g_nopack = saved; }
};

// Turns a literal message into a regular expression for EXPECT_EXIT, which otherwise accepts a
// match anywhere in stderr. The anchors demand that the message and its newline are the whole
// output, and the escapes make characters such as the brackets in "[11, 13]" match themselves.
std::string one_line(const std::string& msg) {
    std::string r = "^";
    for (char c : msg) {
        if (strchr(".[]()*+?{}|^$\\", c)) r += '\\';
        r += c;
    }
    return r + "\n$";
}

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal an identical NaN, neither of
// which == on floats does.
uint32_t bits_of(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// The tensor a qt_from_disk result should equal, from the defined arithmetic.
struct ref_qt {
    int32_t kind;
    std::vector<uint8_t> data;  // packed rows, or the floats' bytes
    std::vector<float> s;
};

// Scalar model of the rule: each row gets its own symmetric scale, the largest magnitude divided
// by qmax, and each value is stored as its rounded quotient by that scale. Rows do not influence
// each other, which is why the loader may split them among threads.
ref_qt ref_quantize(const std::vector<float>& x, int rows, int cols, int bits, bool nopack) {
    ref_qt r;
    // The order of the tests matters: nopack turns widths 2 to 4 into int8 but must not touch 16
    // and above, which stay floats. Width 3 has no layout of its own and is stored in int4
    // nibbles.
    r.kind = bits >= 16 ? QT_F32 : (bits >= 5 || nopack) ? QT_I8 : bits == 2 ? QT_I2 : QT_I4;
    if (r.kind == QT_F32) {
        r.data.resize(x.size() * 4);
        if (!x.empty()) memcpy(r.data.data(), x.data(), r.data.size());
        return r;
    }
    // Width 8 gives 127, width 4 gives 7, width 3 gives 3 and width 2 gives 1.
    int qmax = (1 << (bits - 1)) - 1;
    // The lower limit follows the storage kind, not always the width: 3 bits in int4 still clamp
    // at -8 although qmax is 3, while 3 bits held as int8 under nopack clamp at -4.
    int lo = r.kind == QT_I8 ? -qmax - 1 : r.kind == QT_I4 ? -8 : -2;
    // Partial bytes are rounded up, so 13 columns take 13 bytes as int8, 7 as int4 and 4 as int2.
    int stride = r.kind == QT_I8 ? cols : r.kind == QT_I4 ? (cols + 1) / 2 : (cols + 3) / 4;
    r.data.assign((size_t)rows * stride, 0);
    for (int i = 0; i < rows; i++) {
        const float* row = &x[(size_t)i * cols];
        // NaN is left out of the maximum, so one NaN does not spoil the scale of its row. A row of
        // nothing but NaN keeps 0 and ends at the floor below.
        float amax = 0.0f;
        for (int c = 0; c < cols; c++)
            if (!std::isnan(row[c])) amax = std::max(amax, std::fabs(row[c]));
        // The floor keeps a row of zeros from dividing by zero: its scale is 1e-8 and its codes
        // are all 0.
        float scale = std::max(amax / (float)qmax, 1e-8f);
        r.s.push_back(scale);
        std::vector<int> q((size_t)cols);
        for (int c = 0; c < cols; c++) {
            // With an infinity in the row the scale is infinite too: finite values divide to 0,
            // and the infinity itself gives NaN, which becomes the lowest code.
            float d = row[c] / scale;
            // lrintf of NaN is the integer indefinite value on x86-64: the lowest long.
            long v = std::isnan(d) ? lo : (long)std::nearbyint(d);
            q[(size_t)c] = (int)std::min<long>(std::max<long>(v, lo), qmax);
        }
        uint8_t* out = &r.data[(size_t)i * stride];
        for (int b = 0; b < stride; b++) {
            if (r.kind == QT_I8) {
                out[b] = (uint8_t)(int8_t)q[(size_t)b];
            } else if (r.kind == QT_I4) {
                // Codes are stored with 8 added, the even column in the low nibble. The unused
                // high nibble at the end of an odd row holds 8, which is code 0, so padding
                // decodes to zero.
                int lo_n = q[(size_t)2 * b] + 8;
                int hi_n = 2 * b + 1 < cols ? q[(size_t)2 * b + 1] + 8 : 8;
                out[b] = (uint8_t)(lo_n | hi_n << 4);
            } else {
                // Four codes per byte, each with 2 added, the first column in the lowest bits.
                // Unlike int4, unused positions stay 0 bits, which would decode to -2, so a reader
                // has to stop at the column count.
                int v = 0;
                for (int k = 0; k < 4; k++)
                    if (4 * b + k < cols) v |= (q[(size_t)4 * b + k] + 2) << (2 * k);
                out[b] = (uint8_t)v;
            }
        }
    }
    return r;
}

// int4 and int2 share the qp pointer; only floats and int8 have pointers of their own.
const uint8_t* data_of(const qt& t) {
    return t.type == QT_F32 ? (const uint8_t*)t.w : t.type == QT_I8 ? (const uint8_t*)t.q8 : t.qp;
}

// Exact comparison of a qt against the reference: kind, shape, every byte and scale.
void expect_equal(const qt& t, const ref_qt& r, int rows, int cols, const std::string& what) {
    // Kind and shape are checked first because data_of picks its pointer by kind and the memcmp
    // length comes from the reference. A failed ASSERT leaves only this helper, so the calling
    // test goes on to its next case and to its cleanup.
    ASSERT_EQ(t.type, r.kind) << what;
    ASSERT_EQ(t.rows, rows) << what;
    ASSERT_EQ(t.cols, cols) << what;
    ASSERT_EQ(0, memcmp(data_of(t), r.data.data(), r.data.size())) << what;
    // Float tensors have no scales, and r.s is empty for them.
    if (r.kind == QT_F32) return;
    for (int i = 0; i < rows; i++) ASSERT_EQ(bits_of(t.s[i]), bits_of(r.s[(size_t)i])) << what << " scale " << i;
}

// The same seed gives the same values, so a test can rebuild what a fixture wrote to disk instead
// of reading it back. Dropping the low 8 bits leaves 24, which a float holds exactly; they are
// mapped onto -range up to range.
std::vector<float> lcg_floats(size_t n, uint32_t seed, float range) {
    std::vector<float> v(n);
    uint32_t x = seed;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        f = ((float)(x >> 8) / 16777216.0f * 2.0f - 1.0f) * range;
    }
    return v;
}

// Rows that exercise the rules: zeros, NaN, ties, a negative maximum, values
// under the scale floor, an infinity, then random rows.
std::vector<float> special_matrix(int rows, int cols, uint32_t seed) {
    // Callers must ask for at least 5 rows, since rows 0 to 4 are written without a check; only
    // the infinity row is optional.
    std::vector<float> v = lcg_floats((size_t)rows * cols, seed, 3.0f);
    auto row = [&](int r) { return &v[(size_t)r * cols]; };
    for (int c = 0; c < cols; c++) row(0)[c] = 0.0f;
    // In a one-column matrix this makes the entire row NaN, which tests the scale floor with no
    // usable value.
    row(1)[0] = NAN;
    if (cols > 3) row(1)[3] = -NAN;
    // The leading 127 makes the scale exactly 1 at 8 bits, so the other values stay exact halves.
    // Column 1 holds 1 - 2.5 + 64 = 62.5, which rounds to the even 62.
    for (int c = 0; c < cols; c++) row(2)[c] = c == 0 ? 127.0f : (float)(c % 5) - 2.5f + (c & 1 ? 64.0f : 0.0f);
    // The largest magnitude is negative here, so a maximum taken without the absolute value would
    // give a wrong scale.
    row(3)[cols / 2] = -50.0f;
    // Even at 4097 columns the largest value is about 4.1e-9, below the 1e-8 floor for every
    // width, so all quotients are under one half and round to 0.
    for (int c = 0; c < cols; c++) row(4)[c] = 1e-12f * (float)(c + 1);
    if (rows > 5) row(5)[cols - 1] = INFINITY;
    return v;
}

// Values a BF16 tensor holds exactly.
std::vector<float> to_bf16_grid(std::vector<float> v) {
    for (float& f : v) {
        // Dropping the low 16 bits of the float leaves exactly the bits a BF16 value has: sign, 8
        // exponent bits and 7 fraction bits.
        uint32_t b = bits_of(f) & 0xffff0000u;
        memcpy(&f, &b, 4);
    }
    return v;
}

// Takes the upper half of each float without rounding, so it loses nothing only if the lower half
// is zero, as after to_bf16_grid or for powers of two.
std::string bf16_bytes(const std::vector<float>& v) {
    std::vector<uint16_t> h(v.size());
    for (size_t i = 0; i < v.size(); i++) h[i] = (uint16_t)(bits_of(v[i]) >> 16);
    return bytes_u16(h);
}

struct matrix {
    std::string name;
    int rows, cols;
    std::vector<float> x;
};

// The float fixtures: odd widths for int4, widths off a multiple of 4 for int2.
std::vector<matrix> float_matrices() {
    // Built anew from fixed seeds on each call, so the values match those on disk. Keep m13 first:
    // RefillReusesOnlyMatchingBuffers and EmbedRowEveryKind take it by index 0.
    return {{"m13", 11, 13, special_matrix(11, 13, 1)},
            {"m6", 7, 6, to_bf16_grid(special_matrix(7, 6, 2))},
            {"m8", 6, 8, special_matrix(6, 8, 3)},
            {"m1", 6, 1, special_matrix(6, 1, 4)},
            {"m9", 6, 9, special_matrix(6, 9, 5)},
            // Values whose quotient by the scale rounds differently from their
            // product with its reciprocal, at widths 8, 4, 6, 5 and 7.
            {"recip", 1, 6, {1.0f, 0x1.62c58ap-5f, 0x1.b6db6ep-3f, 0x1.39ce72p-2f, 0x1.99999ap-4f, 0x1.861862p-6f}}};
}

std::string write_float_fixture() {
    std::string dir = make_temp_dir("qt-float");
    std::vector<shard_tensor> ts;
    for (const matrix& mx : float_matrices()) {
        // Only m6 is stored as BF16, its values having been cut to that grid, so the loads
        // compared with the reference cover a converted type as well as plain F32.
        bool bf = mx.name == "m6";
        ts.push_back({mx.name, bf ? "BF16" : "F32", {mx.rows, mx.cols}, bf ? bf16_bytes(mx.x) : bytes_f32(mx.x)});
    }
    std::vector<float> ex8 = {1.0f, -0.5f, 0.25f}, ex4 = {7.0f, -7.0f, 3.5f}, ex2 = {1.0f, -1.0f, 0.0f, 1.0f, 1.0f};
    ts.push_back({"ex8", "F32", {1, 3}, bytes_f32(ex8)});
    ts.push_back({"ex4", "F32", {1, 3}, bytes_f32(ex4)});
    ts.push_back({"ex2", "F32", {1, 5}, bytes_f32(ex2)});
    // Tests rebuild the data of "big" and "m13b" from the same seeds and ranges, 9 with 2.0 and 7
    // with 1.0, so these must change together. m13b has the shape of m13 so that it can refill its
    // buffers.
    ts.push_back({"big", "F32", {67, 45}, bytes_f32(lcg_floats(67 * 45, 9, 2.0f))});
    ts.push_back({"m13b", "F32", {11, 13}, bytes_f32(lcg_floats(11 * 13, 7, 1.0f))});
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed write is recorded
    // here and the test continues.
    EXPECT_TRUE(write_shard(dir + "/model.safetensors", ts));
    return dir;
}

}  // namespace

TEST(Qt, BytesAndRowStrides) {
    // The total is rows times row bytes, plus a 4-byte scale per row for every kind but float.
    // int4 at 3x5 takes 3 * 3 + 3 * 4 = 21; 4 rows of no columns still take 16 bytes of scales,
    // and no rows take nothing.
    static const struct {
        int32_t kind;
        int64_t rows, cols, row_bytes, bytes;
    } cases[] = {
        {QT_F32, 3, 5, 20, 60},  {QT_I8, 3, 5, 5, 27}, {QT_I4, 3, 5, 3, 21}, {QT_I2, 3, 5, 2, 18},
        {QT_I4, 2, 4, 2, 12},    {QT_I2, 2, 4, 1, 10}, {QT_I2, 1, 1, 1, 5},  {QT_I4, 4, 0, 0, 16},
        {QT_F32, 0, 7, 28, 0},   {QT_I8, 129280, 7168, 7168, 129280LL * 7172},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qt_row_bytes(c.kind, c.cols), c.row_bytes) << c.kind << " " << c.cols;
        EXPECT_EQ(qt_bytes(c.kind, c.rows, c.cols), c.bytes) << c.kind << " " << c.rows << "x" << c.cols;
    }
}

// Every kind and defined width, packed and NOPACK, against the reference.
TEST(Qt, QuantizeEveryKindBitExact) {
    std::string dir = write_float_fixture();
    idx_model im(dir);
    // 5 to 8 all become int8 but with different qmax, and 16, 17 and 32 must all yield the
    // unchanged floats.
    static const int widths[] = {2, 3, 4, 5, 6, 7, 8, 16, 17, 32};
    for (int nopack = 0; nopack < 2; nopack++) {
        nopack_scope np(nopack);
        for (const matrix& mx : float_matrices()) {
            for (int bits : widths) {
                std::string what = mx.name + " bits " + std::to_string(bits) + (nopack ? " NOPACK" : "");
                qt t = qt_load(&im.m, mx.name.c_str(), mx.rows, mx.cols, bits);
                expect_equal(t, ref_quantize(mx.x, mx.rows, mx.cols, bits, nopack), mx.rows, mx.cols, what);
                EXPECT_EQ(t.on_gpu, 0);
                EXPECT_EQ(t.dev, 0);
                EXPECT_EQ(t.dev_buf, nullptr);
                // Packed widths kept as int8 must still stay within plus or minus qmax for finite
                // input. NaN and infinity are skipped because they take the lowest code, -qmax -
                // 1.
                if (nopack && bits <= 4) {
                    int qmax = (1 << (bits - 1)) - 1;
                    for (int i = 0; i < mx.rows * mx.cols; i++) {
                        if (std::isnan(mx.x[(size_t)i]) || std::isinf(mx.x[(size_t)i])) continue;
                        ASSERT_LE(std::abs((int)t.q8[i]), qmax) << what << " element " << i;
                    }
                }
            }
        }
    }
}

TEST(Qt, WorkedExamples) {
    std::string dir = write_float_fixture();
    idx_model im(dir);
    qt t8 = qt_load(&im.m, "ex8", 1, 3, 8);
    ASSERT_EQ(t8.type, QT_I8);
    // The largest value 1.0 over qmax 127. Then 0.25 divided by the scale is 31.75, which rounds
    // to 32.
    EXPECT_EQ(t8.s[0], 1.0f / 127.0f);
    EXPECT_EQ(t8.q8[0], 127);
    EXPECT_EQ(t8.q8[1], -64);  // -63.5 rounds to even
    EXPECT_EQ(t8.q8[2], 32);
    qt t4 = qt_load(&im.m, "ex4", 1, 3, 4);
    ASSERT_EQ(t4.type, QT_I4);
    EXPECT_EQ(t4.s[0], 1.0f);
    // 7 and -7 are stored as 15 and 1, low nibble first: 0x1F. The next byte has 3.5 rounded to
    // the even 4, stored as 12, with the pad 8 above it: 0x8C.
    EXPECT_EQ(t4.qp[0], 0x1F);
    EXPECT_EQ(t4.qp[1], 0x8C);
    qt t2 = qt_load(&im.m, "ex2", 1, 5, 2);
    ASSERT_EQ(t2.type, QT_I2);
    EXPECT_EQ(t2.s[0], 1.0f);
    // Codes 1, -1, 0, 1 are stored as 3, 1, 2, 3, so the byte is 3 + 1 * 4 + 2 * 16 + 3 * 64 =
    // 231, or 0xE7. The fifth value sits alone in the next byte as 3.
    EXPECT_EQ(t2.qp[0], 0xE7);
    EXPECT_EQ(t2.qp[1], 0x03);
    qt z = qt_load(&im.m, "m13", 11, 13, 4);  // row 0 is all zeros
    EXPECT_EQ(z.s[0], 1e-8f);
    for (int b = 0; b < 7; b++) EXPECT_EQ(z.qp[b], 0x88) << b;  // zeros, and the pad nibble 8
    // Declared only here so that the loads above are packed. The same 4-bit codes now appear as
    // plain signed bytes, without the added 8.
    nopack_scope np(1);
    qt n4 = qt_load(&im.m, "ex4", 1, 3, 4);
    ASSERT_EQ(n4.type, QT_I8);
    EXPECT_EQ(n4.q8[0], 7);
    EXPECT_EQ(n4.q8[1], -7);
    EXPECT_EQ(n4.q8[2], 4);
}

TEST(Qt, SameResultForAnyThreadCount) {
    std::string dir = write_float_fixture();
    idx_model im(dir);
    std::vector<float> x = lcg_floats(67 * 45, 9, 2.0f);
    int saved = omp_get_max_threads();
    for (int bits : {2, 4, 8}) {
        ref_qt r = ref_quantize(x, 67, 45, bits, false);
        // 67 threads give one row each and 100 exceed the number of rows, so some threads may have
        // no work.
        for (int threads : {1, 3, 8, 67, 100}) {
            omp_set_num_threads(threads);
            qt t = qt_load(&im.m, "big", 67, 45, bits);
            expect_equal(t, r, 67, 45, "big bits " + std::to_string(bits) + " threads " + std::to_string(threads));
        }
    }
    // The thread count is process-wide and would carry over into later tests. This line is reached
    // even after a mismatch, because expect_equal returns only from itself.
    omp_set_num_threads(saved);
}

namespace {

// Rows that hit every rule of the vector form at widths around its blocks of
// 16 (512-bit) and 8 (256-bit): NaN and infinities inside and after the
// blocks, exact ties, values at the scale floor, subnormals, signed zeros,
// a negative maximum.
std::vector<float> extreme_row(int cols, int pattern, uint32_t seed) {
    std::vector<float> v = lcg_floats((size_t)cols, seed, 3.0f);
    switch (pattern) {
    case 0: break;
    case 1:
        // Every seventh column from 0 is NaN and the last one is a negative NaN, so both full
        // blocks and the remainder meet them. With one column the row has no ordinary value left.
        for (int c = 0; c < cols; c += 7) v[(size_t)c] = NAN;
        v[(size_t)cols - 1] = -NAN;
        break;
    case 2:
        v[0] = INFINITY;
        // Column 17 lies past the first block of 16, so wide rows carry infinities of both signs
        // in different blocks.
        if (cols > 17) v[17] = -INFINITY;
        break;
    case 3:  // scale 1 at 8 bits: ties at every half
        // The values run from -3.5 to 4.5 in whole steps, and the 127 written next fixes the 8-bit
        // scale at 1 so that they remain ties.
        for (int c = 0; c < cols; c++) v[(size_t)c] = (float)((c % 9) - 4) + 0.5f;
        v[0] = 127.0f;
        break;
    case 4:
        // These magnitudes are below the smallest normal float, about 1.18e-38, and columns
        // divisible by 3 are zeros of either sign. The scale is the floor and every code is 0.
        for (int c = 0; c < cols; c++) v[(size_t)c] = (c & 1 ? -1e-40f : 1e-39f) * (float)(c % 3);
        break;
    case 5:
        for (int c = 0; c < cols; c++) v[(size_t)c] = c & 1 ? -0.0f : 0.0f;
        break;
    default:
        v[(size_t)cols / 2] = -1000.0f;
        break;
    }
    return v;
}

}  // namespace

// The vector form of the rule (used by every load) against the scalar form
// and the reference written here, byte for byte and scale for scale.
TEST(Qt, VectorQuantizationMatchesScalarRule) {
    static const int widths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 1023, 1025};
    // Kind and width are given separately because quant_row_vec and quant_row_ref take both,
    // whereas ref_quantize derives the kind from the width and its nopack flag.
    struct kcase {
        int32_t kind;
        int bits;
    } kinds[] = {{QT_I8, 8}, {QT_I8, 7}, {QT_I8, 5}, {QT_I4, 4}, {QT_I4, 3}, {QT_I2, 2},
                 {QT_I8, 4}, {QT_I8, 2}};  // the last two: NOPACK widths
    for (int cols : widths)
        for (int pattern = 0; pattern < 7; pattern++) {
            const std::vector<float> x = extreme_row(cols, pattern, (uint32_t)(cols * 7 + pattern));
            for (const kcase& k : kinds) {
                const size_t bytes = (size_t)qt_row_bytes(k.kind, cols);
                // The two buffers start with different bytes, so a byte that neither form writes
                // shows up as a difference. The 8 spare bytes leave room to detect a write past
                // the end, and the differing start values of sa and sb catch a scale left unset.
                std::vector<uint8_t> a(bytes + 8, 0xA5), b(bytes + 8, 0x5A);
                float sa = -1, sb = -2;
                quant_row_vec(x.data(), cols, k.kind, k.bits, a.data(), &sa);
                quant_row_ref(x.data(), cols, k.kind, k.bits, b.data(), &sb);
                const std::string what = "cols " + std::to_string(cols) + " pattern " + std::to_string(pattern) +
                                         " kind " + std::to_string(k.kind) + " bits " + std::to_string(k.bits);
                ASSERT_EQ(bits_of(sa), bits_of(sb)) << what;
                ASSERT_EQ(0, memcmp(a.data(), b.data(), bytes)) << what;
                ASSERT_EQ(a[bytes], 0xA5) << what << ": wrote past the row";
                // An int8 row at 4 bits or fewer exists only under nopack, so the flag is set for
                // exactly those pairs to make the reference choose the same kind.
                const ref_qt r = ref_quantize(x, 1, cols, k.bits, k.kind == QT_I8 && k.bits <= 4);
                ASSERT_EQ(bits_of(sa), bits_of(r.s[0])) << what;
                ASSERT_EQ(0, memcmp(a.data(), r.data.data(), bytes)) << what;
            }
        }
}

// Wide tensors of every float type, read, converted and quantized block by
// block on any number of threads, equal the rule applied to the values.
TEST(Qt, WideFloatTensorsOfEveryType) {
    const int rows = 40, cols = 4097;  // several read blocks, odd width
    std::vector<float> x = special_matrix(rows, cols, 11);
    std::vector<uint16_t> bf(x.size()), hf(x.size());
    std::vector<float> xbf(x.size()), xhf(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        // Cutting off the low half gives the stored BF16 value; xbf keeps that value widened
        // again, since the loaded tensor has to match it and not x.
        bf[i] = (uint16_t)(bits_of(x[i]) >> 16);
        uint32_t b = (uint32_t)bf[i] << 16;
        memcpy(&xbf[i], &b, 4);
        // Halves from a pattern that walks every exponent, subnormals and NaNs included.
        hf[i] = (uint16_t)(i * 40503u);
        // The odd multiplier makes any 65536 consecutive indices produce every 16-bit pattern
        // once, and the tensor has 40 * 4097 = 163880 elements. Each pattern is split into its
        // sign, 5 exponent bits and 10 fraction bits.
        const int sg = hf[i] >> 15, e = (hf[i] >> 10) & 31, mt = hf[i] & 1023;
        if (e == 31) {
            // Infinity and NaN are built from bits so that sign and payload survive: the 10
            // fraction bits move to the top of the float's 23. The half 0x7e01 becomes 0x7fc02000.
            uint32_t hb = (uint32_t)sg << 31 | 0x7f800000u | (uint32_t)mt << 13;
            memcpy(&xhf[i], &hb, 4);
        } else {
            // Exponent 0 means the fraction times 2^-24; otherwise there is an implied leading 1.
            // 0x3e00 has exponent 15 and fraction 512, so it is 1.5. Every half fits a float
            // exactly, so the cast does not round.
            double v = e == 0 ? std::ldexp((double)mt, -24) : std::ldexp(1.0 + mt / 1024.0, e - 15);
            xhf[i] = (float)(sg ? -v : v);
        }
    }
    std::string dir = make_temp_dir("qt-wide");
    ASSERT_TRUE(write_shard(dir + "/model.safetensors", {{"f32", "F32", {rows, cols}, bytes_f32(x)},
                                                           {"bf16", "BF16", {rows, cols}, bytes_u16(bf)},
                                                           {"f16", "F16", {rows, cols}, bytes_u16(hf)}}));
    idx_model im(dir);
    const int saved = omp_get_max_threads();
    const struct {
        const char* name;
        const std::vector<float>* values;
    } types[] = {{"f32", &x}, {"bf16", &xbf}, {"f16", &xhf}};
    for (const auto& ty : types)
        for (int bits : {2, 4, 8, 16}) {
            // One reference serves all three thread counts, so their results are also equal to
            // each other.
            const ref_qt r = ref_quantize(*ty.values, rows, cols, bits, false);
            for (int threads : {1, 4, 16}) {
                omp_set_num_threads(threads);
                qt t = qt_load(&im.m, ty.name, rows, cols, bits);
                // Floats compare as bit patterns: NaN payloads included.
                expect_equal(t, r, rows, cols,
                             std::string(ty.name) + " bits " + std::to_string(bits) + " threads " +
                                 std::to_string(threads));
            }
        }
    omp_set_num_threads(saved);
}

// A refill reuses the buffers of the same kind and shape, and gets fresh
// ones otherwise instead of writing past the old ones.
TEST(Qt, RefillReusesOnlyMatchingBuffers) {
    std::string dir = write_float_fixture();
    idx_model im(dir);
    std::vector<matrix> mx = float_matrices();
    qt t;
    // qt_from_disk decides from the record's old contents whether to keep its buffers, so a new
    // record must be zeroed before its first fill.
    memset(&t, 0, sizeof t);
    qt_from_disk(&im.m, "m13", 11, 13, 4, 1, &t);
    // The old pointers are kept to compare after the next fill: equal addresses show that the
    // buffers were reused, and expect_equal shows that the old data was fully replaced.
    uint8_t* qp = t.qp;
    float* s = t.s;
    qt_from_disk(&im.m, "m13b", 11, 13, 4, 1, &t);
    EXPECT_EQ(t.qp, qp);
    EXPECT_EQ(t.s, s);
    expect_equal(t, ref_quantize(lcg_floats(11 * 13, 7, 1.0f), 11, 13, 4, false), 11, 13, "refill m13b");
    // The packed data grows from 11 * 7 = 77 bytes to 67 * 23 = 1541, so keeping the old buffer
    // would overrun it.
    qt_from_disk(&im.m, "big", 67, 45, 4, 0, &t);  // larger shape
    expect_equal(t, ref_quantize(lcg_floats(67 * 45, 9, 2.0f), 67, 45, 4, false), 67, 45, "refill big");
    qt_from_disk(&im.m, "m13", 11, 13, 8, 0, &t);  // other kind
    expect_equal(t, ref_quantize(mx[0].x, 11, 13, 8, false), 11, 13, "refill int8");
    qt_from_disk(&im.m, "m13", 11, 13, 16, 0, &t);
    float* w = t.w;
    qt_from_disk(&im.m, "m13b", 11, 13, 16, 0, &t);
    EXPECT_EQ(t.w, w);
    expect_equal(t, ref_quantize(lcg_floats(11 * 13, 7, 1.0f), 11, 13, 16, false), 11, 13, "refill f32");
}

namespace {

struct packed {
    std::string name;
    std::string qs_dtype;  // "" for no companion
    std::vector<int64_t> shape;
    std::string raw;
    std::vector<float> scales;
};

std::string scales_bytes(const std::string& dtype, const std::vector<float>& s) {
    if (dtype == "F32") return bytes_f32(s);
    if (dtype == "BF16") return bf16_bytes(s);
    std::vector<uint16_t> h;  // F16 of small powers of two
    // A power of two has no fraction bits, so only the exponent field is needed: 0.5 gives 14 <<
    // 10 = 0x3800 and 4.0 gives 17 << 10 = 0x4400. Other values would lose their fraction.
    for (float f : s) h.push_back((uint16_t)((15 + (int)std::log2(f)) << 10));
    return bytes_u16(h);
}

std::string write_prequant_fixture() {
    std::string dir = make_temp_dir("qt-pre");
    std::string raw32;
    for (int i = 0; i < 32; i++) raw32 += (char)(i * 37);
    // The shapes describe the stored bytes, not the matrix a test asks for. The 32 bytes of pbig
    // with 4 scales can therefore be requested as 4x8 int8, 4x16 int4, or 4x32 and 4x29 int2.
    const packed ps[] = {
        {"p1", "F32", {3, 1}, "\x81\x7f\x05", {0.5f, 0.25f, 2.0f}},
        {"p2", "BF16", {3, 1}, "\x12\x34\x56", {0.5f, 0.25f, 2.0f}},
        {"p8", "F16", {2, 2}, "\x01\x23\x45\x67", {0.5f, 4.0f}},
        {"pbig", "F32", {4, 8}, raw32, {1.0f, 2.0f, 3.0f, 4.0f}},
        {"pbad", "F32", {2, 3}, "abcdef", {1.0f, 1.0f}},
        {"pqs", "F32", {2, 8}, raw32.substr(0, 16), {1.0f, 1.0f, 1.0f}},
        {"praw", "", {2, 3}, "abcdef", {}},
    };
    std::vector<shard_tensor> ts;
    for (const packed& p : ps) {
        ts.push_back({p.name, "U8", p.shape, p.raw});
        if (!p.qs_dtype.empty())
            ts.push_back({p.name + ".qs", p.qs_dtype, {(int64_t)p.scales.size()}, scales_bytes(p.qs_dtype, p.scales)});
    }
    // These entries break the pairing of data and scales: pi8s has scales stored as bytes, and
    // orphan has scales but no data tensor.
    ts.push_back({"pi8s.qs", "U8", {2}, "ab"});
    ts.push_back({"pi8s", "U8", {2, 4}, "abcdefgh"});
    ts.push_back({"orphan.qs", "F32", {2}, bytes_f32({1.0f, 1.0f})});
    EXPECT_TRUE(write_shard(dir + "/model.safetensors", ts));
    return dir;
}

}  // namespace

TEST(Qt, PrequantizedKindsAndRefill) {
    std::string dir = write_prequant_fixture();
    idx_model im(dir);
    static const struct {
        const char* name;
        int rows, cols;
        int32_t kind;
        std::vector<float> s;
    } cases[] = {
        {"p1", 3, 1, QT_I8, {0.5f, 0.25f, 2.0f}},  // int8, int4 and int2 sizes all equal: int8
        {"p2", 3, 2, QT_I4, {0.5f, 0.25f, 2.0f}},  // int4 and int2 sizes equal: int4
        {"p8", 2, 8, QT_I2, {0.5f, 4.0f}},
        {"pbig", 4, 8, QT_I8, {1.0f, 2.0f, 3.0f, 4.0f}},
        {"pbig", 4, 16, QT_I4, {1.0f, 2.0f, 3.0f, 4.0f}},
        {"pbig", 4, 32, QT_I2, {1.0f, 2.0f, 3.0f, 4.0f}},
        {"pbig", 4, 29, QT_I2, {1.0f, 2.0f, 3.0f, 4.0f}},
    };
    // One record refilled through all of them: each change of kind or shape
    // must come with buffers of the new size (the sanitizer build checks).
    qt t;
    memset(&t, 0, sizeof t);
    for (const auto& c : cases) {
        const st_tensor* e = st_find(&im.m.st, c.name);
        ASSERT_NE(e, nullptr);
        std::string raw((size_t)e->size, '\0');
        st_read_raw(&im.m.st, c.name, &raw[0], 0);
        // Each case is loaded twice, into the shared record that still holds the previous case and
        // into a cleared one, so a result that depends on leftovers differs from the expected
        // bytes.
        for (int fresh = 0; fresh < 2; fresh++) {
            qt f;
            memset(&f, 0, sizeof f);
            qt* dst = fresh ? &f : &t;
            // The width passed is 8 for every case, yet int4 and int2 are expected: for packed
            // data the kind follows from the byte count. For 4x29, int2 needs 8 bytes per row, 32
            // in all, which is the stored size.
            qt_from_disk(&im.m, c.name, c.rows, c.cols, 8, 1, dst);
            std::string what = std::string(c.name) + " cols " + std::to_string(c.cols);
            ASSERT_EQ(dst->type, c.kind) << what;
            EXPECT_EQ(dst->rows, c.rows);
            EXPECT_EQ(dst->cols, c.cols);
            EXPECT_EQ(0, memcmp(data_of(*dst), raw.data(), raw.size())) << what;
            for (int i = 0; i < c.rows; i++) EXPECT_EQ(dst->s[i], c.s[(size_t)i]) << what;
        }
    }
    // The same kind and shape again: buffers reused.
    uint8_t* qp = t.qp;
    // The record still holds the 4x29 int2 case. Asking for width 4 this time must not matter,
    // because packed data keeps its stored kind and so the buffer still fits.
    qt_from_disk(&im.m, "pbig", 4, 29, 4, 0, &t);
    EXPECT_EQ(t.qp, qp);
}

TEST(Qt, EmbedRowEveryKind) {
    std::string dir = write_float_fixture();
    idx_model im(dir);
    const matrix mx = float_matrices()[0];  // m13: 11 tokens of 13 values
    im.m.hidden_size = mx.cols;
    im.m.vocab_size = mx.rows;
    for (int bits : {16, 8, 5, 4, 3, 2}) {
        im.m.embed_tokens = qt_load(&im.m, "m13", mx.rows, mx.cols, bits);
        ref_qt r = ref_quantize(mx.x, mx.rows, mx.cols, bits, false);
        for (int tok = 0; tok < mx.rows; tok++) {
            std::vector<float> got((size_t)mx.cols);
            embed_row(&im.m, tok, got.data());
            for (int c = 0; c < mx.cols; c++) {
                float want;
                if (r.kind == QT_F32) {
                    want = mx.x[(size_t)tok * mx.cols + c];
                } else {
                    // The reference is unpacked by hand with the strides for 13 columns, 7 bytes
                    // for int4 and 4 for int2. Column 5 is the high nibble of byte 2 in int4, and
                    // bits 2 and 3 of byte 1 in int2.
                    int q;
                    if (r.kind == QT_I8) q = (int8_t)r.data[(size_t)tok * mx.cols + c];
                    else if (r.kind == QT_I4) q = (r.data[(size_t)tok * 7 + c / 2] >> (c % 2 * 4) & 15) - 8;
                    else q = (r.data[(size_t)tok * 4 + c / 4] >> (c % 4 * 2) & 3) - 2;
                    want = (float)q * r.s[(size_t)tok];
                }
                // Bits are compared because row 5 of m13 contains an infinity: its scale is
                // infinite, and code 0 times that scale is NaN.
                ASSERT_EQ(bits_of(got[(size_t)c]), bits_of(want)) << "bits " << bits << " token " << tok << " col " << c;
            }
        }
    }
}

// Quantization of generated checkpoints: packed experts taken as stored,
// float matrices quantized exactly as the reference does from the
// independent reader's values.
TEST(Qt, GeneratedCheckpoints) {
    static const struct {
        const char* args;
        int32_t kind;
    } cases[] = {{"tiny --prequant 8", QT_I8}, {"tiny --prequant 4", QT_I4}, {"tiny --prequant 2", QT_I2}};
    const char* parts[] = {"gate_proj", "up_proj", "down_proj"};
    for (const auto& c : cases) {
        std::string dir = gen_model(c.args);
        ASSERT_FALSE(dir.empty());
        std::map<std::string, mini_tensor> mini = st_mini_load(dir);
        idx_model im(dir);
        for (const char* p : parts) {
            std::string name = std::string("model.layers.1.mlp.experts.3.") + p + ".weight";
            // down_proj maps back to the larger side, so its shape is 40x24 where the other two
            // are 24x40.
            bool down = std::string(p) == "down_proj";
            qt t;
            memset(&t, 0, sizeof t);
            qt_from_disk(&im.m, name.c_str(), down ? 40 : 24, down ? 24 : 40, 8, 0, &t);
            ASSERT_EQ(t.type, c.kind) << c.args << " " << name;
            const mini_tensor& w = mini.at(name);
            EXPECT_EQ(0, memcmp(data_of(t), w.raw.data(), w.raw.size())) << name;
            std::vector<double> s = mini_f64(mini.at(name + ".qs"));
            // Widening a float to double is exact, so plain equality is the right test here.
            for (int i = 0; i < t.rows; i++) EXPECT_EQ((double)t.s[i], s[(size_t)i]) << name << " scale " << i;
        }
    }
    std::string dir = gen_model("tiny --dtype f16");
    std::map<std::string, mini_tensor> mini = st_mini_load(dir);
    idx_model im(dir);
    const char* name = "model.layers.0.mlp.down_proj.weight";  // 40 x 56
    std::vector<double> v = mini_f64(mini.at(name));
    // The tensor holds halves, which both double and float represent exactly, so narrowing changes
    // no value before the reference is computed.
    std::vector<float> x(v.begin(), v.end());
    for (int bits : {2, 3, 4, 8, 16}) {
        qt t = qt_load(&im.m, name, 40, 56, bits);
        expect_equal(t, ref_quantize(x, 40, 56, bits, false), 40, 56, std::string(name) + " bits " + std::to_string(bits));
    }
}

// Inputs that would read past buffers or silently corrupt weights.
TEST(Qt, RefusedInputs) {
    qt_death_style style;
    std::string fdir = write_float_fixture();
    std::string pdir = write_prequant_fixture();
    std::string ndir = make_temp_dir("qt-names");
    // With ".qs" added, 296 characters become 299, or 300 with the terminator. The 299-character
    // name has a special role: its companion name cut to 299 characters would be the name itself,
    // which exists in the shard.
    std::string n296(296, 'a'), n297(297, 'b'), n299(299, 'c');
    ASSERT_TRUE(write_shard(ndir + "/model.safetensors", {{n296, "F32", {1, 1}, bytes_f32({2.0f})},
                                                           {n297, "F32", {1, 1}, bytes_f32({2.0f})},
                                                           {n299, "U8", {1, 1}, "x"}}));
    struct bad {
        const char* what;
        const std::string* dir;
        std::string name;
        int rows, cols, bits;
        std::string msg;
    };
    // Each case is valid up to the check it aims at. pqs has 16 bytes, a correct 2x8 int8 size, so
    // only its 3 scales are wrong; praw has no companion and so reaches the float reader. m13 is
    // tried at widths 8 and 16 to cover both the quantized and the float result.
    const bad cases[] = {
        {"element count", &fdir, "m13", 11, 12, 8, "qt_from_disk: m13 has shape [11, 13] (143 elements), expected [11, 12]"},
        {"element count float", &fdir, "m13", 12, 13, 16,
         "qt_from_disk: m13 has shape [11, 13] (143 elements), expected [12, 13]"},
        {"missing", &fdir, "absent", 2, 2, 8, "missing tensor: absent"},
        {"missing with companion", &pdir, "orphan", 2, 2, 8, "missing tensor: orphan"},
        {"packed size of no layout", &pdir, "pbad", 2, 8, 8,
         "qt_from_disk: pbad: 6 packed bytes match no layout of [2, 8] (int8 16, int4 8, int2 4)"},
        {"scale count", &pdir, "pqs", 2, 8, 8, "qt_from_disk: pqs.qs holds 3 float values, expected 2 float scales (one per row)"},
        {"byte scales", &pdir, "pi8s", 2, 4, 8, "qt_from_disk: pi8s.qs holds 2 byte values, expected 2 float scales (one per row)"},
        {"packed without companion", &pdir, "praw", 2, 3, 8, "st_read_f32: praw holds raw bytes (U8/I8), not floats"},
        {"name too long", &ndir, n297, 1, 1, 8,
         "qt_from_disk: tensor name too long for its \".qs\" companion (297 bytes, limit 296): " + n297},
        {"name that a cut companion would find", &ndir, n299, 1, 1, 8,
         "qt_from_disk: tensor name too long for its \".qs\" companion (299 bytes, limit 296): " + n299},
        {"negative shape", &fdir, "m13", -1, 13, 8, "qt_from_disk: m13: negative shape [-1, 13]"},
    };
    for (const bad& c : cases) {
        // The lambda runs only in the child process, which has to end with code 1 and print just
        // the expected line. The index is opened inside it, so the parent has no descriptors to
        // clean up.
        auto run = [&] {
            idx_model im(*c.dir);
            qt t;
            memset(&t, 0, sizeof t);
            qt_from_disk(&im.m, c.name.c_str(), c.rows, c.cols, c.bits, 0, &t);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1), one_line(c.msg)) << c.what;
    }
    // Covers both refused ranges, below 2 and from 9 to 15, including both ends of the upper one.
    for (int bits : {1, 0, -4, 9, 12, 15}) {
        auto run = [&] {
            idx_model im(fdir);
            qt_load(&im.m, "m13", 11, 13, bits);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                    one_line("qt_from_disk: m13: bit width " + std::to_string(bits) +
                             " is not supported (2 to 8, or 16 and above for floats)"))
            << bits;
    }
    // The longest name that leaves room for ".qs" still loads.
    {
        idx_model im(ndir);
        qt t = qt_load(&im.m, n296.c_str(), 1, 1, 8);
        EXPECT_EQ(t.type, QT_I8);
        // A single value is its own row maximum, so it gets the top code: 2 / (2 / 127) = 127.
        EXPECT_EQ(t.q8[0], 127);
    }
    // The tokens just below and just above the valid rows. vocab_size is left at zero here, yet
    // the message must say 0..10, so the limit has to come from the 11 rows of the loaded tensor.
    for (int tok : {-1, 11}) {
        auto run = [&] {
            idx_model im(fdir);
            im.m.hidden_size = 13;
            im.m.embed_tokens = qt_load(&im.m, "m13", 11, 13, 8);
            float row[13];
            embed_row(&im.m, tok, row);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                    one_line("embed_row: token " + std::to_string(tok) + " outside the vocabulary (0..10)"));
    }
}

// Broken generated checkpoints end the load with one line.
TEST(Qt, GeneratedBreaksRefused) {
    qt_death_style style;
    static const struct {
        const char* args;
        const char* name;
        int rows, cols;
        const char* msg;
    } cases[] = {
        {"tiny --break shape=model.layers.0.self_attn.q_a_proj.weight", "model.layers.0.self_attn.q_a_proj.weight", 24,
         40, "qt_from_disk: model.layers.0.self_attn.q_a_proj.weight has shape [24, 41] (984 elements), expected [24, 40]"},
        {"tiny --break missing=model.layers.0.self_attn.o_proj.weight", "model.layers.0.self_attn.o_proj.weight", 40, 16,
         "missing tensor: model.layers.0.self_attn.o_proj.weight"},
        // Without its scales a packed expert is read as a float tensor of the wrong size.
        {"tiny --prequant 4 --break missing=model.layers.1.mlp.experts.0.up_proj.weight.qs",
         "model.layers.1.mlp.experts.0.up_proj.weight", 24, 40,
         "qt_from_disk: model.layers.1.mlp.experts.0.up_proj.weight has shape [24, 20] (480 elements), expected [24, 40]"},
    };
    // The shape break adds one column, 24 * 41 = 984. In the last case a row of 40 int4 values
    // takes 20 bytes, so the stored shape is [24, 20] with 480 elements, and the missing scales
    // leave only the float path, which refuses that shape.
    for (const auto& c : cases) {
        std::string dir = gen_model(c.args);
        ASSERT_FALSE(dir.empty()) << c.args;
        auto run = [&] {
            idx_model im(dir);
            qt_load(&im.m, c.name, c.rows, c.cols, 4);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1), one_line(c.msg)) << c.args;
    }
}
