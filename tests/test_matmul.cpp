// CPU matrix kernels: every storage kind against an independent scalar
// reference bit for bit, dispatch by IDOT and I4_ACC512, the paired gate/up
// product and its fallbacks, thread-count independence, nested calls, the
// activation scratch and the built-in four-bit self-test.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frontend/settings.h"
#include "runtime/matmul.h"

namespace {

// Sets the two kernel switches for one scope. The member initialisers save the old values before
// the body overwrites them, and the destructor puts them back even when an ASSERT returns early
// from the test. expected_form reads the same globals, so it must be called while the object is
// alive.
struct switches {
    int idot, acc;
    switches(int i, int a) : idot(g_idot), acc(g_i4_acc512) {
        g_idot = i;
        g_i4_acc512 = a;
    }
    ~switches() {
        g_idot = idot;
        g_i4_acc512 = acc;
    }
};

// Tables run on a few threads: many short regions on a busy machine would
// otherwise spend their time waking threads. ThreadCount covers the rest.
struct few_threads {
    int saved;
    few_threads() : saved(omp_get_max_threads()) { omp_set_num_threads(4); }
    ~few_threads() { omp_set_num_threads(saved); }
};

struct rng {
    uint64_t s;
    // The seed must not be zero: shifting and xoring zero gives zero again, and the sequence would
    // never leave it. Equal seeds repeat the same data, so a failing shape can be reproduced.
    explicit rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // The subtraction is unsigned and wraps for remainders below 10000; the cast to int64_t turns
    // that back into a negative number. A remainder of 0 gives -10000 / 7919, about -1.263, and
    // 20000 gives the same value with a plus sign.
    float uni() { return (float)(int64_t)(next() % 20001 - 10000) / 7919.0f; }
};

bool has_acc512() { return std::string(matmul_form_name()) == "avx512-vnni"; }

// A tensor with its own storage.
struct tensor {
    // t holds raw pointers into the vectors below. Moving a tensor keeps them valid, because a
    // moved vector hands over its buffer, but a copy would still point into the source's storage.
    // Pass tensors by reference or move them.
    qt t;
    std::vector<float> w, s;
    std::vector<int8_t> q8;
    std::vector<uint8_t> qp;
};

// Distance between rows in elements of the storage array: floats for QT_F32, bytes for the others.
// Partial bytes round up, so 7 columns take 4 bytes as int4 and 9 columns take 3 bytes as int2.
int64_t stride_of(int32_t type, int64_t cols) {
    return type == QT_F32 ? cols : type == QT_I8 ? cols : type == QT_I4 ? (cols + 1) / 2 : (cols + 3) / 4;
}

// Integer weight value of element k of row r, read back from the packing.
int weight(const tensor& m, int64_t r, int64_t k) {
    // Packed values are stored with an offset, lowest bits first. An int4 byte 0x3F holds 15 - 8 =
    // 7 for the even column and 3 - 8 = -5 for the odd one. An int2 byte 0xE4 holds -2, -1, 0, 1.
    // Don't call this for QT_F32, which would fall through to the int2 branch and an empty qp.
    int64_t st = stride_of(m.t.type, m.t.cols);
    if (m.t.type == QT_I8) return m.q8[r * st + k];
    if (m.t.type == QT_I4) {
        uint8_t b = m.qp[r * st + (k >> 1)];
        return ((k & 1) ? (b >> 4) : (b & 15)) - 8;
    }
    uint8_t b = m.qp[r * st + (k >> 2)];
    return (int)((b >> ((k & 3) * 2)) & 3) - 2;
}

// pattern 0: random; 1: every weight at the bottom of its range; 2: every
// weight at the top.
tensor make_tensor(int32_t type, int32_t rows, int32_t cols, int pattern, uint64_t seed) {
    rng g(seed);
    tensor m;
    // Zeroing the descriptor leaves the storage pointers of the other types null, so only the one
    // belonging to this type gets set below.
    memset(&m.t, 0, sizeof m.t);
    m.t.type = type;
    m.t.rows = rows;
    m.t.cols = cols;
    int64_t st = stride_of(type, cols), n = (int64_t)rows * st;
    if (type == QT_F32) {
        // The spare element keeps the vector non-empty when cols is 0, so data() still points at
        // real storage.
        m.w.resize(n + 1);
        for (auto& v : m.w) v = g.uni();
        m.t.w = m.w.data();
        return m;
    }
    m.s.resize(rows);
    // Scales run from 0.5 to 0.5 + 999/1024 in steps of 1/1024. They are exact in float and never
    // zero, so a row's scale can't hide a wrong sum.
    for (auto& v : m.s) v = 0.5f + (float)(g.next() % 1000) / 1024.0f;
    m.t.s = m.s.data();
    if (type == QT_I8) {
        m.q8.resize(n + 1);
        for (auto& v : m.q8) v = pattern == 1 ? -128 : pattern == 2 ? 127 : (int8_t)(g.next() & 255);
        m.t.q8 = m.q8.data();
        return m;
    }
    m.qp.assign(n + 1, 0);
    // For int4 this gives 2 fields a byte with a top value of 15, for int2 4 fields with a top
    // value of 3. Column 5 of an int2 row lands in byte 1 at bit 2 * (5 % 4) = 2. The fields are
    // merged with OR, which relies on qp starting at zero.
    int bits = type == QT_I4 ? 4 : 2, per = 8 / bits, top = (1 << bits) - 1;
    for (int32_t r = 0; r < rows; r++)
        for (int64_t k = 0; k < cols; k++) {
            int f = pattern == 1 ? 0 : pattern == 2 ? top : (int)(g.next() & top);
            m.qp[r * st + k / per] |= (uint8_t)(f << (bits * (k % per)));
        }
    // The packing leaves an odd row's last high nibble at 8 (value 0).
    if (type == QT_I4 && cols % 2)
        for (int32_t r = 0; r < rows; r++) m.qp[r * st + cols / 2] |= 0x80;
    m.t.qp = m.qp.data();
    return m;
}

// pattern 0: random; otherwise +-127 alternating, the extremes of the
// integer-dot sign handling.
std::vector<float> make_x(int n, int32_t cols, int pattern, uint64_t seed) {
    rng g(seed);
    std::vector<float> x((size_t)n * cols + 1);
    // The sign alternates over the whole buffer, not per vector, so with an odd column count the
    // second vector starts at -127. The largest magnitude of 127 makes the quantization scale 127
    // / 127 = 1, and the activations become exactly +127 and -127 in the integer-dot form.
    for (size_t i = 0; i < x.size(); i++) x[i] = pattern ? ((i % 2) ? -127.0f : 127.0f) : g.uni();
    return x;
}

// --- Independent references -------------------------------------------------

float sum8(const float* a) {
    // Float addition isn't associative, so the order of this reduction is part of the expected
    // result: upper half onto lower half, then 0 with 2 and 1 with 3, then the two sums. Another
    // order can change the last bit and fail the comparison.
    float u[4];
    for (int j = 0; j < 4; j++) u[j] = a[j] + a[j + 4];
    return (u[0] + u[2]) + (u[1] + u[3]);
}

// One accumulator in column order with one rounding per column. The float kernel has to reproduce
// this in-order sum, so adding several partial sums at the end would not match.
float ref_f32(const tensor& m, int64_t r, const float* x) {
    float acc = 0;
    for (int64_t k = 0; k < m.t.cols; k++) acc = fmaf(m.w[r * m.t.cols + k], x[k], acc);
    return acc;
}

// 8 lanes over blocks of `block` columns (lane j takes k0 + j, k0 + 8 + j, ...),
// then the single-column fused tail (int8, int2).
float ref_lanes8(const tensor& m, int64_t r, const float* x, int block) {
    // The block size decides which columns reach the lanes. With 9 columns, a block of 8 puts
    // eight in the lanes and one in the tail, while a block of 16 leaves all nine to the tail. The
    // tail continues from the reduced lane sum, and the row scale is applied once at the end.
    int64_t cols = m.t.cols, k0 = 0;
    float a[8] = {};
    for (; k0 + block <= cols; k0 += block)
        for (int h = 0; h < block; h += 8)
            for (int j = 0; j < 8; j++) a[j] = fmaf((float)weight(m, r, k0 + h + j), x[k0 + h + j], a[j]);
    float sum = sum8(a);
    for (int64_t k = k0; k < cols; k++) sum = fmaf((float)weight(m, r, k), x[k], sum);
    return m.s[r] * sum;
}

// Int4 tails go two columns at a time, matching a packed byte. The odd column's product is rounded
// alone, the even one is fused onto it, and the pair is then added to the sum, which makes three
// roundings. Starting at 0 with 7 columns gives pairs (0,1), (2,3), (4,5) and a single fused step
// for column 6.
float ref_i4_tail(const tensor& m, int64_t r, const float* x, int64_t k, float sum) {
    int64_t cols = m.t.cols;
    for (; k + 1 < cols; k += 2) {
        float hi = (float)weight(m, r, k + 1) * x[k + 1];
        sum = sum + fmaf((float)weight(m, r, k), x[k], hi);
    }
    if (k < cols) sum = fmaf((float)weight(m, r, k), x[k], sum);
    return sum;
}

float ref_i4_8lane(const tensor& m, int64_t r, const float* x) {
    int64_t cols = m.t.cols, k0 = 0;
    float a[8] = {};
    for (; k0 + 16 <= cols; k0 += 16)
        for (int h = 0; h < 16; h += 8)
            for (int j = 0; j < 8; j++) a[j] = fmaf((float)weight(m, r, k0 + h + j), x[k0 + h + j], a[j]);
    return ref_i4_tail(m, r, x, k0, sum8(a)) * m.s[r];
}

// Two sets of 16 lanes take alternate groups of 16 columns. They are added to each other, folded
// to 8 and reduced by sum8. At 100 columns, three blocks cover 96 and the last four go through the
// tail as two pairs. The lanes split the columns differently from the 8-lane form, so the two may
// differ in the low bits.
float ref_i4_acc512(const tensor& m, int64_t r, const float* x) {
    int64_t cols = m.t.cols, k0 = 0;
    float A[16] = {}, B[16] = {}, P[16], y[8];
    for (; k0 + 32 <= cols; k0 += 32)
        for (int j = 0; j < 16; j++) {
            A[j] = fmaf((float)weight(m, r, k0 + j), x[k0 + j], A[j]);
            B[j] = fmaf((float)weight(m, r, k0 + 16 + j), x[k0 + 16 + j], B[j]);
        }
    for (int j = 0; j < 16; j++) P[j] = A[j] + B[j];
    for (int j = 0; j < 8; j++) y[j] = P[j] + P[j + 8];
    return ref_i4_tail(m, r, x, k0, sum8(y)) * m.s[r];
}

float ref_idot(const tensor& m, int64_t r, const float* x) {
    int64_t cols = m.t.cols;
    float amax = 0;
    // A NaN activation never compares greater, so it doesn't affect the scale; the sum below
    // counts it as 0.
    for (int64_t k = 0; k < cols; k++) amax = fabsf(x[k]) > amax ? fabsf(x[k]) : amax;
    // Each vector gets its own scale from its largest magnitude, and the floor of 1e-12 avoids a
    // division by zero for an all-zero vector. With a maximum of 254 the scale is 2, and an
    // activation of 5 becomes 2.5, which nearbyintf takes to 2 in the default rounding mode.
    float xs = std::max(1e-12f, amax / 127.0f), inv = 1.0f / xs;
    int64_t isum = 0;
    for (int64_t k = 0; k < cols; k++) {
        float q = nearbyintf(inv * x[k]);
        isum += (int64_t)weight(m, r, k) * (std::isnan(q) ? 0 : (int64_t)q);
    }
    // The row scale is multiplied in before the activation scale. Both products round, so swapping
    // them could change the last bit.
    return ((float)isum * m.s[r]) * xs;
}

enum form { F_F32, F_Q8, F_I2, F_I4_8, F_I4_512, F_IDOT };

// What matmul_qt must compute for this tensor, n and switches.
form expected_form(int32_t type, int n) {
    switch (type) {
    case QT_F32: return F_F32;
    case QT_I8: return g_idot ? F_IDOT : F_Q8;
    case QT_I4:
        // With IDOT on, int4 changes to integer dots from two vectors up, while int8 does so for
        // any count. The ACC512 switch matters only for int4 with float activations, and only
        // where the kernels report the avx512-vnni form.
        if (g_idot && n >= 2) return F_IDOT;
        return has_acc512() && g_i4_acc512 ? F_I4_512 : F_I4_8;
    default: return F_I2;
    }
}

float ref_out(const tensor& m, int64_t r, const float* x, form f) {
    switch (f) {
    case F_F32: return ref_f32(m, r, x);
    case F_Q8: return ref_lanes8(m, r, x, 8);
    case F_I2: return ref_lanes8(m, r, x, 16);
    case F_I4_8: return ref_i4_8lane(m, r, x);
    case F_I4_512: return ref_i4_acc512(m, r, x);
    default: return ref_idot(m, r, x);
    }
}

// The in-file scalar form for the same output, where the kernel has one.
bool infile_ref(const tensor& m, int64_t r, const float* x, form f, float* out) {
    // Returns false for the integer-dot form and leaves out unset, so the caller may read the
    // value only after a true result.
    int64_t st = stride_of(m.t.type, m.t.cols), c = m.t.cols;
    switch (f) {
    case F_F32: *out = matmul_f32_ref(m.t.w + r * c, x, c); return true;
    case F_Q8: *out = matmul_q_ref(m.t.q8 + r * st, m.s[r], x, c); return true;
    case F_I2: *out = matmul_i2_ref(m.t.qp + r * st, m.s[r], x, c); return true;
    case F_I4_8: *out = matmul_i4_ref(m.t.qp + r * st, m.s[r], x, c); return true;
    case F_I4_512: *out = matmul_i4_acc512_ref(m.t.qp + r * st, m.s[r], x, c); return true;
    default: return false;
    }
}

// Compares representations rather than values: +0 and -0 count as different, and a NaN equals
// another with the same bits, neither of which == would give.
bool same_bits(float a, float b) { return memcmp(&a, &b, 4) == 0; }

struct kind_case {
    const char* name;
    int32_t type;
    int idot, acc;
};

const kind_case KINDS[] = {
    {"f32", QT_F32, 1, 1},
    {"int8 idot", QT_I8, 1, 1},
    {"int8 float", QT_I8, 0, 1},
    {"int4 idot acc512", QT_I4, 1, 1},
    {"int4 idot 8-lane", QT_I4, 1, 0},
    {"int4 float acc512", QT_I4, 0, 1},
    {"int4 float 8-lane", QT_I4, 0, 0},
    {"int2", QT_I2, 1, 1},
};

// The widths sit below, at and above 8, 16, 32, 64 and 256, so block loops run with an empty tail,
// a one-column tail and a nearly full one. Odd widths also end in a partly used byte for the
// packed types.
const int32_t COLS[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 255, 256, 257, 496, 1408, 4097};
const int32_t ROWS[] = {1, 3, 17, 32};
const int NS[] = {0, 1, 2, 3, 5};

// Runs one product and compares every output; n = 0 must leave out untouched.
void check_product(const kind_case& kc, const tensor& m, const std::vector<float>& x, int n, const char* what) {
    // Outputs lie vector by vector, rows values each, followed by four guard elements that must
    // keep the sentinel. With n = 0 the guards are the whole buffer. An ASSERT here returns from
    // this helper alone, so the caller's loops go on to the next shape.
    const float SENTINEL = -12345.5f;
    std::vector<float> out((size_t)n * m.t.rows + 4, SENTINEL);
    qt t = m.t;
    matmul_qt(out.data(), x.data(), &t, n);
    form f = expected_form(kc.type, n);
    for (int v = 0; v < n; v++)
        for (int32_t r = 0; r < m.t.rows; r++) {
            const float* xv = x.data() + (int64_t)v * m.t.cols;
            float got = out[(size_t)v * m.t.rows + r], want = ref_out(m, r, xv, f), in;
            ASSERT_TRUE(same_bits(got, want)) << kc.name << " " << what << " rows=" << m.t.rows << " cols=" << m.t.cols
                                              << " n=" << n << " v=" << v << " r=" << r << ": " << got << " vs " << want;
            if (infile_ref(m, r, xv, f, &in)) {
                ASSERT_TRUE(same_bits(got, in)) << kc.name << " in-file reference, cols=" << m.t.cols << " r=" << r;
            }
        }
    for (size_t i = (size_t)n * m.t.rows; i < out.size(); i++) ASSERT_EQ(out[i], SENTINEL) << kc.name << " wrote past n x rows";
}

}  // namespace

TEST(MatmulKernels, EveryKindMatchesReferenceOverShapes) {
    few_threads few;
    uint64_t seed = 1;
    for (const kind_case& kc : KINDS) {
        switches sw(kc.idot, kc.acc);
        for (int32_t cols : COLS)
            for (int32_t rows : ROWS) {
                tensor m = make_tensor(kc.type, rows, cols, 0, seed++);
                for (int n : NS) check_product(kc, m, make_x(n, cols, 0, seed++), n, "random");
            }
    }
}

TEST(MatmulKernels, ExtremeWeightsAndActivations) {
    few_threads few;
    uint64_t seed = 99;
    static const int32_t cols_list[] = {1, 17, 33, 65, 127, 1408, 4097};
    for (const kind_case& kc : KINDS) {
        // make_tensor ignores the pattern for floats, so f32 would just repeat the random case.
        if (kc.type == QT_F32) continue;
        switches sw(kc.idot, kc.acc);
        for (int pattern = 1; pattern <= 2; pattern++)
            for (int32_t cols : cols_list) {
                // The bottom pattern isn't a mirror of the top one. An int8 weight of -128 has
                // magnitude 128, which doesn't fit in a signed byte, so code that moves signs
                // between the factors has to cope with it.
                tensor m = make_tensor(kc.type, 3, cols, pattern, seed++);
                for (int n : {1, 2, 3})
                    check_product(kc, m, make_x(n, cols, 1, seed++), n, pattern == 1 ? "min weights" : "max weights");
            }
    }
}

TEST(MatmulKernels, ColsZeroGivesZero) {
    for (const kind_case& kc : KINDS) {
        switches sw(kc.idot, kc.acc);
        tensor m = make_tensor(kc.type, 5, 0, 0, 7);
        // The outputs start at 7 to prove that zeros are really written for an empty row. That
        // differs from n = 0, where nothing may be written.
        std::vector<float> x(8, 1.0f), out(15, 7.0f);
        qt t = m.t;
        matmul_qt(out.data(), x.data(), &t, 3);
        for (float v : out) EXPECT_EQ(v, 0.0f) << kc.name;
    }
}

// IDOT on: one int4 vector keeps float activations, two identical vectors are
// quantized, so the two paths differ in the low bits.
TEST(MatmulKernels, IdotSwitchesInt4PathByVectorCount) {
    switches sw(1, 1);
    tensor m = make_tensor(QT_I4, 9, 1408, 0, 5);
    std::vector<float> x1 = make_x(1, 1408, 0, 6), x2(x1.begin(), x1.end() - 1);
    // make_x adds one spare element, and x2 was built without it. The second copy therefore starts
    // at index 1408, exactly where the product looks for vector 1.
    x2.insert(x2.end(), x1.begin(), x1.end());
    std::vector<float> o1(9), o2(18);
    qt t = m.t;
    matmul_qt(o1.data(), x1.data(), &t, 1);
    matmul_qt(o2.data(), x2.data(), &t, 2);
    int differ = 0;
    for (int r = 0; r < 9; r++) {
        EXPECT_TRUE(same_bits(o2[r], o2[9 + r]));
        // The loose tolerance checks that both paths approximate the same product. The count then
        // requires at least one row to differ in its bits, which shows that the two calls took
        // different paths.
        differ += !same_bits(o1[r], o2[r]);
        EXPECT_NEAR(o1[r], o2[r], 0.05f * (1 + fabsf(o1[r])));
    }
    EXPECT_GT(differ, 0);
}

// The integer-dot products for every count of vectors a row takes at once
// (1 to 8, then more in groups), at widths around the 64-byte blocks and the
// chunk where the 32-bit sums are flushed, with the extremes of both signs.
TEST(MatmulKernels, IntegerDotsForEveryVectorCount) {
    switches sw(1, 1);
    few_threads ft;
    const int32_t cols_cases[] = {1, 63, 64, 65, 127, 1000, 8191, 8192, 8193, 16385};
    const int ns[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17};
    uint64_t seed = 900;
    for (int32_t type : {QT_I8, QT_I4})
        for (int32_t cols : cols_cases)
            for (int pattern : {0, 1, 2}) {
                tensor m = make_tensor(type, 9, cols, pattern, seed++);
                // One buffer of 17 vectors serves each count. Vectors are stored one after
                // another, so a call with n reads the first n and the reference can index the same
                // data. Patterns 1 and 2 both use the alternating extremes.
                std::vector<float> x = make_x(17, cols, pattern != 0, seed++);
                for (int n : ns) {
                    if (type == QT_I4 && n == 1) continue;  // float activations: other tests
                    std::vector<float> out((size_t)n * 9);
                    qt t = m.t;
                    matmul_qt(out.data(), x.data(), &t, n);
                    for (int v = 0; v < n; v++)
                        for (int r = 0; r < 9; r++)
                            ASSERT_TRUE(same_bits(out[(size_t)v * 9 + r], ref_idot(m, r, x.data() + (size_t)v * cols)))
                                << "type " << type << " cols " << cols << " pattern " << pattern << " n " << n
                                << " v " << v << " r " << r;
                }
            }
}

TEST(MatmulKernels, ThreadCountDoesNotChangeResults) {
    int max_t = omp_get_max_threads();
    uint64_t seed = 500;
    for (const kind_case& kc : KINDS) {
        switches sw(kc.idot, kc.acc);
        // 37 rows don't divide evenly among 2, 5 or 16 threads, and 40 threads outnumber them, so
        // the runs include uneven shares and more threads than rows. The single-thread result is
        // the baseline.
        tensor m = make_tensor(kc.type, 37, 1408, 0, seed++);
        std::vector<float> x = make_x(3, 1408, 0, seed++);
        std::vector<float> base(3 * 37);
        qt t = m.t;
        omp_set_num_threads(1);
        matmul_qt(base.data(), x.data(), &t, 3);
        for (int T : {2, 5, 16, 40}) {
            omp_set_num_threads(T);
            std::vector<float> out(3 * 37);
            matmul_qt(out.data(), x.data(), &t, 3);
            for (size_t i = 0; i < out.size(); i++)
                ASSERT_TRUE(same_bits(out[i], base[i])) << kc.name << " threads=" << T << " i=" << i;
        }
        omp_set_num_threads(max_t);
    }
}

// A call made inside an active region runs on its own thread, with its own
// scratch: every thread multiplies its own vector at the same time.
TEST(MatmulKernels, NestedCallsRunOnTheCallingThread) {
    for (const kind_case& kc : KINDS) {
        switches sw(kc.idot, kc.acc);
        tensor m = make_tensor(kc.type, 19, 300, 0, 77);
        const int V = 8;
        // Each iteration writes its own slice of 19 floats and reads its own 300 inputs, so the
        // threads share nothing but the weights.
        std::vector<float> x = make_x(V, 300, 0, 78), out(V * 19, 0.0f);
#pragma omp parallel for num_threads(V)
        for (int v = 0; v < V; v++) {
            qt t = m.t;
            matmul_qt(out.data() + v * 19, x.data() + v * 300, &t, 1);
        }
        // Each call passes one vector, so the form is chosen for n = 1 although eight vectors are
        // processed. Int4 therefore keeps float activations even with IDOT on.
        form f = expected_form(kc.type, 1);
        for (int v = 0; v < V; v++)
            for (int r = 0; r < 19; r++)
                ASSERT_TRUE(same_bits(out[v * 19 + r], ref_out(m, r, x.data() + v * 300, f))) << kc.name << " v=" << v;
    }
}

// For one vector and two int4 matrices of equal shape, the pair's result is fixed to the 8-lane
// form. With acc = 1 on an avx512-vnni build, matmul_qt would take the 16-lane form for the same
// matrix, so the pair can't be replaced by two matmul_qt calls without changing bits.
TEST(MatmulGateUp, PairedPathUsesEightLanesWhateverAcc512Says) {
    for (int acc : {1, 0}) {
        switches sw(1, acc);
        for (int32_t cols : {1, 15, 17, 33, 100, 1408, 4097}) {
            tensor g = make_tensor(QT_I4, 17, cols, 0, 10 + cols), u = make_tensor(QT_I4, 17, cols, 0, 20 + cols);
            std::vector<float> x = make_x(1, cols, 0, 30 + cols), go(17, -1.0f), uo(17, -1.0f);
            expert_gate_up(go.data(), uo.data(), x.data(), &g.t, &u.t, 1);
            for (int r = 0; r < 17; r++) {
                ASSERT_TRUE(same_bits(go[r], ref_i4_8lane(g, r, x.data()))) << "gate cols=" << cols << " r=" << r;
                ASSERT_TRUE(same_bits(uo[r], ref_i4_8lane(u, r, x.data()))) << "up cols=" << cols << " r=" << r;
            }
        }
    }
}

TEST(MatmulGateUp, OtherShapesFallBackToTwoProducts) {
    switches sw(1, 1);
    struct fallback {
        const char* name;
        int32_t gate_type, gate_rows, up_type, up_rows, cols;
        int n;
    } cases[] = {
        {"rows differ", QT_I4, 17, QT_I4, 9, 1408, 1},
        {"two vectors", QT_I4, 17, QT_I4, 17, 1408, 2},
        {"int8 gate", QT_I8, 17, QT_I4, 17, 1408, 1},
        {"int2 up", QT_I4, 17, QT_I2, 17, 1408, 1},
        {"no vectors", QT_I4, 17, QT_I4, 17, 1408, 0},
    };
    // Here each side must equal matmul_qt for its own type and this vector count. In the "rows
    // differ" case that may mean the 16-lane form, unlike the paired path. One guard element
    // behind each output checks the bounds, and for "no vectors" it is the entire buffer.
    for (const fallback& c : cases) {
        tensor g = make_tensor(c.gate_type, c.gate_rows, c.cols, 0, 1), u = make_tensor(c.up_type, c.up_rows, c.cols, 0, 2);
        std::vector<float> x = make_x(c.n, c.cols, 0, 3);
        std::vector<float> go((size_t)c.n * c.gate_rows + 1, -3.0f), uo((size_t)c.n * c.up_rows + 1, -3.0f);
        expert_gate_up(go.data(), uo.data(), x.data(), &g.t, &u.t, c.n);
        for (int v = 0; v < c.n; v++) {
            const float* xv = x.data() + (int64_t)v * c.cols;
            for (int r = 0; r < c.gate_rows; r++)
                ASSERT_TRUE(same_bits(go[v * c.gate_rows + r], ref_out(g, r, xv, expected_form(c.gate_type, c.n))))
                    << c.name << " gate r=" << r;
            for (int r = 0; r < c.up_rows; r++)
                ASSERT_TRUE(same_bits(uo[v * c.up_rows + r], ref_out(u, r, xv, expected_form(c.up_type, c.n))))
                    << c.name << " up r=" << r;
        }
        EXPECT_EQ(go[(size_t)c.n * c.gate_rows], -3.0f) << c.name;
        EXPECT_EQ(uo[(size_t)c.n * c.up_rows], -3.0f) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Products batched in one step (matmul_many) compute every output exactly as
// the call its form names would alone: plain products as matmul_qt, gated
// pairs as their two products (the expert pair's 8-lane int4 form for one
// vector) followed by g / (expf(-g) + 1) * u, per-vector products as one
// call per vector. Products that share their vectors share one quantization
// per layout: int8 and int4 matrices read the same vectors below.

namespace {

struct batch_entry {
    int32_t type, up_type;  // up_type < 0: a plain product
    int32_t rows, cols;
    int n, form, x_id;      // entries with the same x_id read the same vectors
};

// Entries with the same x_id must agree in n and cols, because the vectors are generated once,
// from the first entry that names the id.
const batch_entry BATCH[] = {
    {QT_I8, -1, 300, 1408, 1, MM_PRODUCT, 0},
    {QT_I4, -1, 17, 1408, 1, MM_PRODUCT, 0},
    {QT_I4, QT_I4, 40, 1408, 1, MM_EXPERT, 0},   // the paired form
    {QT_I8, QT_I4, 9, 1408, 1, MM_EXPERT, 0},    // mixed kinds: each its own form
    {QT_I4, QT_I4, 23, 1408, 3, MM_EXPERT, 1},   // three vectors: integer dots
    {QT_I2, QT_I2, 33, 1408, 3, MM_PRODUCT, 1},
    {QT_I4, -1, 70, 1408, 3, MM_PER_VECTOR, 1},  // float activations per vector
    {QT_I8, -1, 5, 1408, 3, MM_PER_VECTOR, 1},
    {QT_F32, -1, 129, 33, 2, MM_PRODUCT, 2},
    {QT_I4, QT_I4, 1, 33, 1, MM_EXPERT, 3},
    {QT_I8, -1, 8, 0, 2, MM_PRODUCT, 4},         // no columns: zeros
    {QT_I4, -1, 8, 100, 0, MM_PRODUCT, 5},       // no vectors: nothing written
    {QT_I2, -1, 1000, 64, 9, MM_PRODUCT, 6},
};

// A per-vector product acts like separate calls with n = 1, so int4 entries keep float activations
// however many vectors the entry has.
int ref_form_n(const batch_entry& b) { return b.form == MM_PER_VECTOR ? 1 : b.n; }

form side_form(const batch_entry& b, int32_t type) {
    // The fixed 8-lane form needs both matrices to be int4 and a single vector. A mixed pair falls
    // through, and each side takes the form of its own type.
    if (b.form == MM_EXPERT && b.n == 1 && b.type == QT_I4 && b.up_type == QT_I4) return F_I4_8;
    return expected_form(type, ref_form_n(b));
}

}  // namespace

TEST(MatmulMany, BatchMatchesEveryProductAlone) {
    const float SENTINEL = -777.25f;
    for (const kind_case& sw_case : KINDS) {
        if (sw_case.type != QT_I4) continue;  // the four switch settings
        switches sw(sw_case.idot, sw_case.acc);
        const size_t nb = sizeof BATCH / sizeof BATCH[0];
        std::vector<tensor> t, u;
        std::vector<std::vector<float>> xs(8), out, g, up;
        std::vector<mm_prod> ps(nb);
        for (size_t i = 0; i < nb; i++) {
            const batch_entry& b = BATCH[i];
            t.push_back(make_tensor(b.type, b.rows, b.cols, 0, 100 + i));
            u.push_back(make_tensor(b.up_type < 0 ? b.type : b.up_type, b.rows, b.cols, 0, 200 + i));
            if (xs[b.x_id].empty()) xs[b.x_id] = make_x(b.n > 0 ? b.n : 1, b.cols, 0, 300 + b.x_id);
            const size_t sz = (size_t)b.n * b.rows + 3;
            out.emplace_back(sz, SENTINEL);
            g.emplace_back(sz, SENTINEL);
            up.emplace_back(sz, SENTINEL);
        }
        for (int threads : {1, 3, 16}) {
            omp_set_num_threads(threads);
            for (size_t i = 0; i < nb; i++) {
                const batch_entry& b = BATCH[i];
                // Buffers are refilled before each run. Otherwise correct results from the
                // previous thread count would hide an output that this run never wrote. The
                // pointers in ps are taken after t and u have stopped growing, since growth
                // relocates their elements.
                std::fill(out[i].begin(), out[i].end(), SENTINEL);
                ps[i] = {out[i].data(), xs[b.x_id].data(), &t[i].t, b.up_type < 0 ? nullptr : &u[i].t,
                         g[i].data(), up[i].data(), b.n, b.form};
            }
            matmul_many(ps.data(), (int)nb);
            for (size_t i = 0; i < nb; i++) {
                const batch_entry& b = BATCH[i];
                SCOPED_TRACE(testing::Message() << sw_case.name << ", " << threads << " threads, entry " << i);
                for (int v = 0; v < b.n; v++)
                    for (int32_t r = 0; r < b.rows; r++) {
                        const float* xv = xs[b.x_id].data() + (int64_t)v * b.cols;
                        float want = ref_out(t[i], r, xv, side_form(b, b.type));
                        if (b.up_type >= 0) {
                            const float uw = ref_out(u[i], r, xv, side_form(b, b.up_type));
                            ASSERT_TRUE(same_bits(g[i][(size_t)v * b.rows + r], want)) << "gate v=" << v << " r=" << r;
                            ASSERT_TRUE(same_bits(up[i][(size_t)v * b.rows + r], uw)) << "up v=" << v << " r=" << r;
                            // The division comes before the multiplication by the up value, and
                            // both round, so the order is part of the expected bits. A gate of 0
                            // gives 0 / 2 * u, which is zero.
                            want = want / (expf(-want) + 1.0f) * uw;
                        }
                        ASSERT_TRUE(same_bits(out[i][(size_t)v * b.rows + r], want)) << "v=" << v << " r=" << r;
                    }
                for (size_t k = (size_t)b.n * b.rows; k < out[i].size(); k++) ASSERT_EQ(out[i][k], SENTINEL);
            }
        }
        omp_set_num_threads(4);
    }
}

// Products that read what earlier products of the same step write
// (matmul_many_after): every output still equals the scalar rule on the
// producer's exact output, whatever thread ran which block when.

namespace {

struct chain_entry {
    int32_t type, up_type;  // up_type < 0: a plain product
    int32_t rows, cols;     // a consumer's cols are its producer's rows
    int n, form;
    // A producer must stand earlier in the list, since the expected outputs are computed in list
    // order. Its n must equal the consumer's too, because output vector v becomes input vector v.
    int after;              // producer, or -1: own vectors
};

const chain_entry CHAIN[] = {
    {QT_I8, QT_I8, 64, 256, 1, MM_EXPERT, -1},    // 0: a decode expert's gated pair
    {QT_I4, QT_I4, 40, 130, 1, MM_EXPERT, -1},    // 1: the paired int4 form
    {QT_I4, QT_I4, 24, 200, 3, MM_EXPERT, -1},    // 2: three vectors, integer dots
    {QT_I2, QT_I2, 16, 64, 2, MM_PRODUCT, -1},    // 3
    {QT_I8, -1, 300, 64, 1, MM_PRODUCT, 0},       // 4: quantized once 0 is done
    {QT_I4, -1, 130, 40, 1, MM_PRODUCT, 1},       // 5: float activations
    {QT_I4, -1, 17, 24, 3, MM_PRODUCT, 2},        // 6: reordered int4 activations
    {QT_I8, -1, 9, 24, 3, MM_PER_VECTOR, 2},      // 7: a second consumer of 2
    {QT_F32, -1, 33, 16, 2, MM_PRODUCT, 3},       // 8
    {QT_I8, -1, 8, 300, 1, MM_PRODUCT, 4},        // 9: 0 -> 4 -> 9
    {QT_I8, QT_I8, 8, 0, 2, MM_EXPERT, -1},       // 10: no columns: zeros
    {QT_I8, -1, 5, 8, 2, MM_PRODUCT, 10},         // 11: reads those zeros
    {QT_I4, QT_I4, 8, 100, 0, MM_EXPERT, -1},     // 12: no vectors
    {QT_I8, -1, 7, 8, 0, MM_PRODUCT, 12},         // 13: nothing to read
};

// Eighty small experts, gated pairs then their down products: more products
// than one step keeps on the stack.
std::vector<chain_entry> many_experts() {
    // Entry 80 + i reads the output of entry i. The 16 rows of each pair are the 16 columns of its
    // consumer, and the list has 160 products.
    std::vector<chain_entry> v;
    for (int i = 0; i < 80; i++) v.push_back({QT_I8, QT_I8, 16, 24, 1, MM_EXPERT, -1});
    for (int i = 0; i < 80; i++) v.push_back({QT_I8, -1, 24, 16, 1, MM_PRODUCT, i});
    return v;
}

}  // namespace

TEST(MatmulMany, ChainedProductsMatchTheScalarRule) {
    const float SENTINEL = -777.25f;
    const std::vector<chain_entry> lists[] = {std::vector<chain_entry>(std::begin(CHAIN), std::end(CHAIN)),
                                              many_experts()};
    for (const kind_case& sw_case : KINDS) {
        if (sw_case.type != QT_I4) continue;  // the four switch settings
        switches sw(sw_case.idot, sw_case.acc);
        for (const std::vector<chain_entry>& list : lists) {
            const size_t nb = list.size();
            std::vector<tensor> t, u;
            std::vector<std::vector<float>> xs, out, g, up, want, want_g, want_u;
            std::vector<int> after;
            for (size_t i = 0; i < nb; i++) {
                const chain_entry& b = list[i];
                t.push_back(make_tensor(b.type, b.rows, b.cols, 0, 100 + i));
                u.push_back(make_tensor(b.up_type < 0 ? b.type : b.up_type, b.rows, b.cols, 0, 200 + i));
                xs.push_back(make_x(b.n > 0 ? b.n : 1, b.cols, 0, 300 + i));
                const size_t sz = (size_t)b.n * b.rows + 3;
                out.emplace_back(sz, SENTINEL);
                g.emplace_back(sz, SENTINEL);
                up.emplace_back(sz, SENTINEL);
                after.push_back(b.after);
                // The scalar rule, in list order, on the producers' expected outputs.
                want.emplace_back(sz, SENTINEL);
                want_g.emplace_back(sz, SENTINEL);
                want_u.emplace_back(sz, SENTINEL);
                // One form serves both sides here, which holds as long as the gated entries in
                // these lists pair matrices of the same type. A mixed pair would need a form per
                // side, as side_form chooses above.
                const form f = b.form == MM_EXPERT && b.n == 1 && b.type == QT_I4 && b.up_type == QT_I4
                                   ? F_I4_8
                                   : expected_form(b.type, b.form == MM_PER_VECTOR ? 1 : b.n);
                for (int v = 0; v < b.n; v++) {
                    // A consumer's reference reads the expected output of its producer, not the
                    // measured one, so an error in the producer can't carry over into the
                    // expectation.
                    const float* xv = (b.after < 0 ? xs[i] : want[b.after]).data() + (int64_t)v * b.cols;
                    for (int32_t r = 0; r < b.rows; r++) {
                        const size_t at = (size_t)v * b.rows + r;
                        float y = ref_out(t[i], r, xv, f);
                        if (b.up_type >= 0) {
                            const float uw = ref_out(u[i], r, xv, f);
                            want_g[i][at] = y;
                            want_u[i][at] = uw;
                            y = y / (expf(-y) + 1.0f) * uw;
                        }
                        want[i][at] = y;
                    }
                }
            }
            std::vector<mm_prod> ps(nb);
            for (int threads : {1, 3, 16}) {
                omp_set_num_threads(threads);
                for (size_t i = 0; i < nb; i++) {
                    const chain_entry& b = list[i];
                    for (auto* o : {&out[i], &g[i], &up[i]}) std::fill(o->begin(), o->end(), SENTINEL);
                    // A consumer is given its producer's real output buffer, which holds the
                    // sentinel until the producer writes it. A block that starts too early would
                    // multiply -777.25 values and miss the expected bits.
                    ps[i] = {out[i].data(), (b.after < 0 ? xs[i] : out[b.after]).data(), &t[i].t,
                             b.up_type < 0 ? nullptr : &u[i].t, g[i].data(), up[i].data(), b.n, b.form};
                }
                matmul_many_after(ps.data(), (int)nb, after.data());
                for (size_t i = 0; i < nb; i++) {
                    SCOPED_TRACE(testing::Message() << sw_case.name << ", " << nb << " products, " << threads
                                                    << " threads, entry " << i);
                    // The loop covers the guard elements too: the expected arrays were filled with
                    // the same sentinel and written only up to n * rows.
                    for (size_t k = 0; k < out[i].size(); k++) {
                        ASSERT_TRUE(same_bits(out[i][k], want[i][k])) << "out " << k << ": " << out[i][k] << " vs "
                                                                      << want[i][k];
                        if (list[i].up_type < 0) continue;
                        ASSERT_TRUE(same_bits(g[i][k], want_g[i][k])) << "gate " << k;
                        ASSERT_TRUE(same_bits(up[i][k], want_u[i][k])) << "up " << k;
                    }
                }
            }
        }
        omp_set_num_threads(4);
    }
}

// The mixing helpers round once per element, as fmaf and a float addition.
TEST(MatmulMany, VectorFmaAndAddMatchScalar) {
    const float INF = std::numeric_limits<float>::infinity(), NaN = std::numeric_limits<float>::quiet_NaN();
    rng g(9);
    for (int64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 33, 100}) {
        std::vector<float> y(n + 1), o(n + 1);
        for (int64_t j = 0; j <= n; j++) {
            y[j] = g.uni() * 1e3f;
            o[j] = g.uni();
        }
        // The special values need n > 3 so that indices 1 to 3 lie inside the processed range. The
        // weight 0 times infinity gives NaN, and the subnormal would be lost if the helpers
        // flushed such values to zero.
        if (n > 3) {
            y[1] = INF;
            o[2] = NaN;
            y[3] = 1e-40f;  // subnormal
        }
        for (float w : {0.3f, -1e30f, 0.0f}) {
            std::vector<float> a = o, b = o;
            vec_fma(a.data(), y.data(), w, n);
            for (int64_t j = 0; j < n; j++) b[j] = fmaf(w, y[j], b[j]);
            // Index n is included on purpose. Neither side may change it, so a write past the end
            // shows up.
            for (int64_t j = 0; j <= n; j++) ASSERT_TRUE(same_bits(a[j], b[j])) << "fma n=" << n << " j=" << j;
        }
        std::vector<float> a = o, b = o;
        vec_add(a.data(), y.data(), n);
        for (int64_t j = 0; j < n; j++) b[j] = b[j] + y[j];
        for (int64_t j = 0; j <= n; j++) ASSERT_TRUE(same_bits(a[j], b[j])) << "add n=" << n << " j=" << j;
    }
}

TEST(MatmulScratch, GrowsOnlyAndIsPerThread) {
    int8_t* b1;
    float* s1;
    quant_scratch(1000, 10, &b1, &s1);
    memset(b1, 1, 1000);
    for (int i = 0; i < 10; i++) s1[i] = 1.0f;
    int8_t* b2;
    float* s2;
    // A smaller request must return the same buffers, and so must the request for zero further
    // down. A growing request may move them, so pointers from before it must not be used
    // afterwards.
    quant_scratch(10, 1, &b2, &s2);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(s1, s2);
    quant_scratch(1 << 20, 1000, &b2, &s2);
    memset(b2, 2, 1 << 20);
    for (int i = 0; i < 1000; i++) s2[i] = 2.0f;
    int8_t* b3;
    float* s3;
    quant_scratch(0, 0, &b3, &s3);
    EXPECT_EQ(b2, b3);
    EXPECT_EQ(s2, s3);

    int8_t* other[2] = {nullptr, nullptr};
#pragma omp parallel num_threads(2)
    {
        float* s;
        // Each thread stores its pointer in the slot of its own number, so the writes don't
        // collide. Different pointers show that the scratch belongs to the thread.
        quant_scratch(64, 1, &other[omp_get_thread_num()], &s);
    }
    EXPECT_NE(other[0], other[1]);
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator stops on such sizes instead of failing them.
TEST(MatmulScratchDeathTest, FailedGrowthIsFatal) {
    int8_t* b;
    float* s;
    // Both sizes stay just below 2^63 bytes: UINT64_MAX / 2 directly, and UINT64_MAX / 8 floats of
    // 4 bytes as 2^63 - 4. The byte count doesn't wrap to a small number, so the allocation itself
    // has to fail. The call ends the process and therefore runs in a child.
    EXPECT_EXIT(quant_scratch(UINT64_MAX / 2, 1, &b, &s), testing::ExitedWithCode(1), "^OOM quant scratch\n$");
    EXPECT_EXIT(quant_scratch(1, UINT64_MAX / 8, &b, &s), testing::ExitedWithCode(1), "^OOM quant scales\n$");
}
#endif

TEST(MatmulSelftest, FormNameAndFourBitSelftest) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Both streams are captured first because the result shows in three places. With the 512-bit
    // kernels it is status 0 and one line on stdout; without them it is status 1, an empty stdout
    // and a message on stderr.
    int status = i4_acc512_selftest();
    std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
#if defined(ORV_ISA512)
    EXPECT_STREQ(matmul_form_name(), "avx512-vnni");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "AVX512 i4 selftest: ok\n");
    EXPECT_EQ(err, "");
#else
    EXPECT_STREQ(matmul_form_name(), "avx2");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err, "");
#endif
}
