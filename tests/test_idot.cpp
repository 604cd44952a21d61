// Integer-dot path: the two exact dot products against plain int64 sums, the
// activation quantization (NaN, tiny and zero vectors), the shape check and
// the 64-bit accumulation of rows long enough to overflow 32 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "frontend/settings.h"
#include "runtime/matmul.h"

namespace {

// Turns the integer-dot switch on for one scope and puts the previous value back on exit, so tests
// that run later in the same process see the setting they started with.
struct idot_on {
    int saved;
    idot_on() : saved(g_idot) { g_idot = 1; }
    ~idot_on() { g_idot = saved; }
};

// Xorshift step: the state is also the result, so a fixed seed repeats the same data on every run.
// The seed must not be 0, since shifts and xors of 0 stay 0.
uint32_t draw(uint32_t* s) {
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

int64_t plain_i8(const std::vector<int8_t>& w, const std::vector<int8_t>& a, int len) {
    int64_t s = 0;
    for (int i = 0; i < len; i++) s += (int64_t)w[i] * a[i];
    return s;
}

// Two weights share a byte, the even index in the low nibble, each stored with an offset of 8.
// Byte 0x09 holds 9 - 8 = 1 first, then 0 - 8 = -8.
int64_t plain_i4(const std::vector<uint8_t>& w4, const std::vector<int8_t>& a, int len) {
    int64_t s = 0;
    for (int i = 0; i < len; i++) {
        int nib = (i % 2) ? (w4[i / 2] >> 4) : (w4[i / 2] & 15);
        s += (int64_t)(nib - 8) * a[i];
    }
    return s;
}

// Lengths sit on and beside multiples of 8, 16 and 32, so full blocks and leftover tails of
// different sizes both occur. Length 0 must give a sum of 0.
const int LENGTHS[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 95, 96, 100, 127, 128, 129, 1408, 4096, 4097};

// Each buffer is exactly as long as the row, so a read past the end shows
// under the sanitizer build.
struct dot_case {
    const char* name;
    int w_mode, a_mode;  // 0 random; w 1: all -128 (int4: all -8), 2: all 127 (int4: all 7); a 1: +-127 alternating
};

const dot_case DOT_CASES[] = {
    {"random", 0, 0},
    {"weights at minimum, random activations", 1, 0},
    {"weights at maximum, +-127", 2, 1},
    {"weights at minimum, +-127", 1, 1},
};

}  // namespace

TEST(IdotDot, BothProductsAreExactAroundBlockSizes) {
    uint32_t s = 0xC0FFEEu;
    for (const dot_case& c : DOT_CASES)
        for (int len : LENGTHS)
            for (int rep = 0; rep < 4; rep++) {
                std::vector<int8_t> w(len), a(len);
                std::vector<uint8_t> w4((len + 1) / 2);
                for (int i = 0; i < len; i++) {
                    // The remainder 0..254 shifts to -127..127, so an activation is never -128;
                    // weights do use the full range down to -128.
                    a[i] = c.a_mode ? (i % 2 ? -127 : 127) : (int8_t)((int)(draw(&s) % 255) - 127);
                    w[i] = c.w_mode == 1 ? -128 : c.w_mode == 2 ? 127 : (int8_t)(draw(&s) & 255);
                }
                for (auto& b : w4) b = c.w_mode == 1 ? 0x00 : c.w_mode == 2 ? 0xFF : (uint8_t)(draw(&s) & 255);
                int64_t r8 = plain_i8(w, a, len), r4 = plain_i4(w4, a, len);
                // The cast loses nothing here: the largest magnitude is 4097 * 128 * 127 =
                // 66600832, well inside 32 bits.
                ASSERT_EQ(dot_i8i8(w.data(), a.data(), len), (int32_t)r8) << c.name << " len=" << len;
                ASSERT_EQ(dot_i4i8(w4.data(), a.data(), len), (int32_t)r4) << c.name << " len=" << len;
                ASSERT_EQ(dot_i8i8_ref(w.data(), a.data(), len), r8) << c.name << " len=" << len;
                ASSERT_EQ(dot_i4i8_ref(w4.data(), a.data(), len), r4) << c.name << " len=" << len;
            }
}

// Long rows are summed chunk by chunk (8192 int8, 131072 int4 elements);
// random values keep these sums within 32 bits.
TEST(IdotDot, ChunkBoundariesAreExact) {
    uint32_t s = 0xBEEFu;
    // One below, at and one above each chunk size, then lengths with several chunks and a
    // remainder: 20000 is two int8 chunks plus 3616 elements.
    for (int len : {8191, 8192, 8193, 20000, 131071, 131072, 131073, 300001}) {
        std::vector<int8_t> w(len), a(len);
        std::vector<uint8_t> w4((len + 1) / 2);
        for (int i = 0; i < len; i++) {
            a[i] = (int8_t)((int)(draw(&s) % 255) - 127);
            w[i] = (int8_t)(draw(&s) & 255);
        }
        for (auto& b : w4) b = (uint8_t)(draw(&s) & 255);
        int64_t r8 = plain_i8(w, a, len), r4 = plain_i4(w4, a, len);
        // Guards the comparison below: at 300001 elements an extreme int8 row could exceed 32
        // bits, and the cast would then hide it. The int4 sum needs no such check, as 300001 * 8 *
        // 127 still fits.
        ASSERT_EQ(r8, (int64_t)(int32_t)r8);
        EXPECT_EQ(dot_i8i8(w.data(), a.data(), len), (int32_t)r8) << len;
        EXPECT_EQ(dot_i4i8(w4.data(), a.data(), len), (int32_t)r4) << len;
    }
}

// Odd lengths read only the low nibble of the last byte.
TEST(IdotDot, OddInt4LengthIgnoresLastHighNibble) {
    for (int len : {1, 33, 65, 4097}) {
        std::vector<int8_t> a(len, 1);
        std::vector<uint8_t> w4((len + 1) / 2, 0x88);
        // All other nibbles are 8, which is value 0, so the low nibble here is the whole sum.
        w4.back() = 0x09;  // low nibble 9 (value 1), high nibble 0 (value -8) outside the row
        EXPECT_EQ(dot_i4i8(w4.data(), a.data(), len), 1) << len;
    }
}

namespace {

// Weights all 1 at scale 1: output = (float(sum q) * 1) * xs.
struct quant_case {
    const char* name;
    std::vector<float> x;
};

// Scalar model of one output. For the ties case amax is 127 and xs is 1, so the values round to
// 127, 0, 2, 4, -6, 2 and the result is 129; rounding halves away from zero would give 131. A NaN
// fails the comparison with amax and so never raises it.
float expected_one_row(const std::vector<float>& x) {
    float amax = 0;
    for (float v : x)
        if (fabsf(v) > amax) amax = fabsf(v);
    // The floor keeps the inverse finite for a zero vector. With amax 1e-10 the quotient is about
    // 7.9e-13, so 1e-12 applies and the values become 100, -50 and 25.
    float xs = amax / 127.0f < 1e-12f ? 1e-12f : amax / 127.0f;
    float inv = 1.0f / xs;
    int64_t sum = 0;
    for (float v : x) {
        float q = nearbyintf(inv * v);
        // A NaN has no defined integer conversion, so it is left out, which equals counting it as
        // 0.
        if (!std::isnan(q)) {
            EXPECT_LE(fabsf(q), 127.0f);
            sum += (int64_t)q;
        }
    }
    // The order of conversion and products matters: the caller compares bits, and another grouping
    // could round differently.
    return ((float)sum * 1.0f) * xs;
}

}  // namespace

TEST(IdotQuant, ScaleRoundingAndNaN) {
    idot_on on;
    const float nan = std::nanf("");
    quant_case cases[] = {
        {"zero vector", std::vector<float>(40, 0.0f)},
        {"tiny amax keeps scale 1e-12", {1e-10f, -5e-11f, 2.5e-11f}},
        {"ties to even", {127.0f, 0.5f, 2.5f, 4.5f, -6.5f, 1.5f}},
        {"NaN neither raises amax nor counts", {nan, 1.0f, -0.25f, nan, 0.75f, 0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.7f,
                                                0.8f, 0.9f, -1.0f, nan, 0.05f, 0.15f, 0.35f}},
        {"NaN after the maximum in the same lane", {}},
        {"random", {}},
    };
    // The maximum is at index 0 and a NaN at index 16, which share a lane for 4, 8 or 16 floats
    // per vector. A running maximum that lets the NaN replace 3.0 would then pick a wrong scale.
    for (int k = 0; k < 80; k++) cases[4].x.push_back(k == 0 ? 3.0f : (k == 16 || k == 17) ? nan : 0.01f * (float)k);
    uint32_t s = 7;
    for (int i = 0; i < 1000; i++) cases[5].x.push_back((float)((int)(draw(&s) % 20001) - 10000) / 333.0f);
    for (const quant_case& c : cases) {
        int cols = (int)c.x.size();
        std::vector<int8_t> w(cols, 1);
        float scale = 1.0f;
        qt t;
        memset(&t, 0, sizeof t);
        t.type = QT_I8;
        t.q8 = w.data();
        t.s = &scale;
        t.rows = 1;
        t.cols = cols;
        // A start value no zero vector can produce, so an output that was never written shows up.
        float out = -1;
        matmul_qt(&out, c.x.data(), &t, 1);
        float want = expected_one_row(c.x);
        // Comparing bytes also tells -0 from +0, which a float comparison would not.
        EXPECT_EQ(memcmp(&out, &want, 4), 0) << c.name << ": " << out << " vs " << want;
    }
    // All zero: scale 1e-12 and every byte 0, so every output is exactly 0.
    std::vector<float> zero(40, 0.0f);
    // Extreme weights and a scale other than 1 make any nonzero activation byte visible in the
    // output.
    std::vector<int8_t> w(40, -128);
    float scale = 3.0f, out = -1;
    qt t;
    memset(&t, 0, sizeof t);
    t.type = QT_I8;
    t.q8 = w.data();
    t.s = &scale;
    t.rows = 1;
    t.cols = 40;
    matmul_qt(&out, zero.data(), &t, 1);
    EXPECT_EQ(out, 0.0f);
}

TEST(IdotQuantDeathTest, NegativeShapeIsRefused) {
    idot_on on;
    std::vector<int8_t> w(8, 1);
    float scale = 1, x[8] = {}, out[8];
    qt t;
    memset(&t, 0, sizeof t);
    t.type = QT_I8;
    t.q8 = w.data();
    t.s = &scale;
    t.rows = 1;
    t.cols = 8;
    // The call runs in a child process, so t stays usable for the next cases. The anchored pattern
    // requires this message to be the entire error output.
    EXPECT_EXIT(matmul_qt(out, x, &t, -1), testing::ExitedWithCode(1), "^matmul_qt: shape overflow\n$");
    t.cols = -8;
    EXPECT_EXIT(matmul_qt(out, x, &t, 1), testing::ExitedWithCode(1), "^matmul_qt: shape overflow\n$");
    t.type = QT_I4;
    t.qp = (uint8_t*)w.data();
    // The column count is still -8 from the case above, so this checks the refusal for int4
    // weights with two vectors.
    EXPECT_EXIT(matmul_qt(out, x, &t, 2), testing::ExitedWithCode(1), "^matmul_qt: shape overflow\n$");
}

// Rows whose exact sum lies beyond 32 bits: -128 x 127 over 140000 columns
// (int8) and -8 x 127 over 2200000 columns (int4, two vectors).
TEST(IdotWide, LongRowsSumInSixtyFourBits) {
    idot_on on;
    struct wide_case {
        const char* name;
        int32_t type, cols;
        int n;
        // Product of the extreme weight and activation: -16256 * 140000 = -2275840000 and -1016 *
        // 2200001 = -2235201016, both below the 32-bit minimum of -2147483648.
        int64_t per_element;
    } cases[] = {
        {"int8", QT_I8, 140000, 1, -128 * 127},
        {"int8, two vectors", QT_I8, 140001, 2, -128 * 127},
        {"int4", QT_I4, 2200001, 2, -8 * 127},
    };
    for (const wide_case& c : cases) {
        std::vector<float> x((size_t)c.n * c.cols, 1.0f);  // amax 1: every byte 127
        std::vector<int8_t> q8;
        std::vector<uint8_t> qp;
        float scale = 0.5f;
        qt t;
        memset(&t, 0, sizeof t);
        t.type = c.type;
        t.s = &scale;
        t.rows = 1;
        t.cols = c.cols;
        if (c.type == QT_I8) {
            q8.assign(c.cols, -128);
            t.q8 = q8.data();
        } else {
            qp.assign((c.cols + 1) / 2, 0x00);
            // The low nibble 0 is the last weight, -8. The pad nibble 8 decodes to 0, so it adds
            // nothing to the row.
            qp.back() = 0x80;  // odd row: pad nibble 8
            t.qp = qp.data();
        }
        std::vector<float> out(c.n, 0.0f);
        matmul_qt(out.data(), x.data(), &t, c.n);
        int64_t isum = c.per_element * c.cols;
        // Confirms that the case really leaves the 32-bit range; if the columns were reduced too
        // far, the test would no longer exercise wide sums. Wrapped to 32 bits, -2275840000 would
        // turn into +2019127296.
        ASSERT_LT(isum, (int64_t)INT32_MIN);
        float xs = 1.0f / 127.0f;
        float want = ((float)isum * scale) * xs;
        // The vectors are identical, so each must give the same bits, including the second one of
        // a batch.
        for (int v = 0; v < c.n; v++) EXPECT_EQ(memcmp(&out[v], &want, 4), 0) << c.name << ": " << out[v] << " vs " << want;
    }
}
