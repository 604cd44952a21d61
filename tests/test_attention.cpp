// Rotary embedding, row norm and the two attention cores on hand-built
// records, against scalar references written here from the defined
// arithmetic (exact) and against float64 mathematics (with a tolerance).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/forward.h"
#include "runtime/kv.h"
#include "runtime/model.h"

namespace {

// State of a xorshift generator. The fixed seed makes a run repeatable, but the state is shared,
// so the values a test gets depend on the draws made before it. It must not be zero, since shifts
// and xors would keep it there.
uint64_t g_seed = 88172645463325252ULL;
float frand(float lo, float hi) {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 7;
    g_seed ^= g_seed << 17;
    // The shift keeps 53 bits and the factor is 2^-53, so the fraction is below 1 as a double. The
    // cast to float can round it up to 1, so callers must allow for hi itself.
    return lo + (hi - lo) * (float)((g_seed >> 11) * (1.0 / 9007199254740992.0));
}

// Compares bytes, not values: 0.0 and -0.0 count as different, and a NaN equals another with the
// same bits.
bool same_bits(const float* a, const float* b, size_t n) { return memcmp(a, b, n * sizeof(float)) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// rope_interleave

TEST(Rope, EdgeCases) {
    // At position 0 the angles are zero, so only the reordering shows: the pairs (1,2) and (3,4)
    // become the firsts 1,3 followed by the seconds 2,4. The last three cases hold one value more
    // than d, which must come back untouched.
    struct tcase {
        const char* name;
        int d;
        int pos;
        std::vector<float> in, want;
    } cases[] = {
        {"d4 pos0 swaps middle", 4, 0, {1, 2, 3, 4}, {1, 3, 2, 4}},
        {"d1 unchanged", 1, 9, {1.5f, 7}, {1.5f, 7}},
        {"d2 pos0 unchanged", 2, 0, {-2, 5, 8}, {-2, 5, 8}},
        {"d5 pos0 keeps fifth", 5, 0, {1, 2, 3, 4, 5, 6}, {1, 3, 2, 4, 5, 6}},
    };
    for (const tcase& c : cases) {
        model m{};
        m.qk_rope_head_dim = c.d;
        m.rope_theta = 10000.0f;
        std::vector<float> v = c.in;
        rope_interleave(v.data(), c.pos, &m);
        EXPECT_EQ(v, c.want) << c.name;
    }
}

// Several vectors at one position (the heads of a row): each is rotated
// exactly as alone, values between the vectors' rope parts untouched, also
// for a rope part wider than the stack copy.
TEST(Rope, RowsMatchOneAtATime) {
    for (int d : {1, 5, 32, 301}) {
        model m{};
        m.qk_rope_head_dim = d;
        m.rope_theta = 10000.0f;
        // Seven values lie between one rope part and the next, so a write past d values shows up
        // in the comparison of the whole buffer.
        const int count = 3, stride = d + 7;
        std::vector<float> v((size_t)count * stride);
        for (size_t i = 0; i < v.size(); i++) v[i] = (float)((i * 7919) % 1000) / 250.0f - 2.0f;
        std::vector<float> want = v;
        for (int k = 0; k < count; k++) rope_interleave(want.data() + (size_t)k * stride, 1234, &m);
        rope_rows(v.data(), count, stride, 1234, &m);
        EXPECT_TRUE(same_bits(v.data(), want.data(), v.size())) << "d " << d;
    }
}

// Non-zero positions against the rotation in double, and a rope part wider
// than the stack copy (odd, so the last value must stay as it is).
TEST(Rope, RotationMatchesDouble) {
    for (int d : {6, 64, 301}) {
        model m{};
        m.qk_rope_head_dim = d;
        m.rope_theta = 10000.0f;
        for (int pos : {1, 17, 4095}) {
            // One value more than the rope part, checked at the end to catch a write beyond it.
            std::vector<float> x(d + 1);
            for (float& f : x) f = frand(-2, 2);
            std::vector<float> v = x;
            rope_interleave(v.data(), pos, &m);
            for (int i = 0; i < d / 2; i++) {
                // Pair i turns by pos * 10000^(-2i/d) radians: with d = 64 and pos = 17, pair 0
                // turns by 17 and pair 16 by 0.17.
                const double a = std::pow(10000.0, -2.0 * i / d) * pos;
                const double lo = std::cos(a) * x[2 * i] - std::sin(a) * x[2 * i + 1];
                const double hi = std::cos(a) * x[2 * i + 1] + std::sin(a) * x[2 * i];
                // Single-precision angles of large positions carry ~pos * 2^-24 of phase error.
                const double tol = 1e-5 + 4e-7 * pos;
                ASSERT_NEAR(v[i], lo, tol) << "d=" << d << " pos=" << pos << " i=" << i;
                // The input holds each pair side by side, the output all first halves and then all
                // second halves. As d / 2 rounds down, d = 301 puts the second halves at 150 to
                // 299 and leaves index 300 for the unpaired value.
                ASSERT_NEAR(v[i + d / 2], hi, tol) << "d=" << d << " pos=" << pos << " i=" << i;
            }
            if (d % 2) {
                EXPECT_EQ(v[d - 1], x[d - 1]) << "d=" << d;
            }
            EXPECT_EQ(v[d], x[d]) << "d=" << d << ": value past the rope part changed";
        }
    }
}

// ---------------------------------------------------------------------------
// rms_norm

TEST(RmsNorm, ExactArithmeticAndZeros) {
    for (int n : {1, 7, 40, 1000}) {
        std::vector<float> x(n), w(n), out(n);
        for (int i = 0; i < n; i++) x[i] = frand(-3, 3), w[i] = frand(0.5f, 1.5f);
        const float eps = 1e-6f;
        // The squares are summed in double; the mean is rounded to float before eps is added. The
        // comparison below is exact, so these roundings must happen at the same points as in
        // rms_norm.
        double s = 0;
        for (int i = 0; i < n; i++) s += (double)x[i] * x[i];
        const float g = 1.0f / sqrtf((float)(s / n) + eps);
        rms_norm(out.data(), x.data(), w.data(), n, eps);
        // The grouping matters: g * x[i] is rounded first and then multiplied by the weight.
        // Multiplying g by w[i] first could change the last bit.
        for (int i = 0; i < n; i++) ASSERT_EQ(out[i], (g * x[i]) * w[i]) << "n=" << n << " i=" << i;
        rms_norm(x.data(), x.data(), w.data(), n, eps);  // in place
        EXPECT_TRUE(same_bits(x.data(), out.data(), n)) << "n=" << n;
    }
    // With zero input eps alone keeps the root above zero: g is about 1 / sqrt(1e-6) = 1000, and
    // 1000 * 0 * 2 is 0. The output starts at 9 so that a value left unwritten would show.
    std::vector<float> z(5, 0.0f), w(5, 2.0f), out(5, 9.0f);
    rms_norm(out.data(), z.data(), w.data(), 5, 1e-6f);
    for (float f : out) EXPECT_EQ(f, 0.0f);
    rms_norm(out.data(), z.data(), w.data(), 0, 1e-6f);  // n < 1 writes nothing
    for (float f : out) EXPECT_EQ(f, 0.0f);
    float keep = 3.0f;
    rms_norm(&keep, z.data(), w.data(), -1, 1e-6f);
    EXPECT_EQ(keep, 3.0f);
}

// ---------------------------------------------------------------------------
// Attention cores

namespace {

// One layer, one record, kv_b_proj in any storage kind, all hand-built.
struct core_fx {
    // Each head owns nope + v consecutive rows of kv_b, its key rows before its value rows. Each
    // row has klr columns, and the cache holds cap positions.
    int H, nope, rope, v, klr, cap;
    model m{};
    kv_cache kv{};
    std::vector<float> lat, pe;
    float* latp[2];
    float* pep[2];
    int32_t start[2] = {0, 0};
    std::vector<float> wf;  // kv_b as floats (the F32 weights, or the dequantized values)
    qt kvb{};
    std::vector<float> w32, s;
    std::vector<int8_t> q8;
    std::vector<uint8_t> qp;
    std::vector<int> elem;  // integer element of each weight

    core_fx(int H_, int nope_, int rope_, int v_, int klr_, int cap_, int kind)
        : H(H_), nope(nope_), rope(rope_), v(v_), klr(klr_), cap(cap_) {
        m.num_hidden_layers = 1;
        m.num_attention_heads = H;
        m.qk_nope_head_dim = nope;
        m.qk_rope_head_dim = rope;
        m.qk_head_dim = nope + rope;
        m.v_head_dim = v;
        m.kv_lora_rank = klr;
        // Kept as a float because the references multiply by this same rounded value; only math()
        // works from the exact root.
        m.attn_scale = 1.0f / sqrtf((float)(nope + rope));
        m.index_topk = 4;
        lat.resize((size_t)cap * klr);
        pe.resize((size_t)cap * rope);
        for (float& f : lat) f = frand(-1, 1);
        for (float& f : pe) f = frand(-1, 1);
        // Both table entries share one buffer, although the model has a single layer.
        latp[0] = latp[1] = lat.data();
        pep[0] = pep[1] = pe.data();
        // The record and the model keep raw pointers into this object's own arrays, so a copied
        // fixture would still refer to the one it was copied from.
        kv.lat = latp;
        kv.pe = pep;
        kv.start = start;
        kv.cap = cap;
        m.kv_cur = &kv;
        // The model gets the same tables as the record, so a change to start[0] is seen through
        // either of them.
        m.kv_lat = latp;
        m.kv_pe = pep;
        m.kv_start = start;
        m.kv_cap = cap;
        build_kvb(kind);
    }

    // Builds the weights twice: packed in kvb as the cores read them, and unpacked for the
    // references. Integer kinds leave their elements in elem and row scales in s, F32 its values
    // in w32, and wf holds the real-valued weights for every kind.
    void build_kvb(int kind) {
        const int rows = H * (nope + v), cols = klr;
        kvb.type = kind;
        kvb.rows = rows;
        kvb.cols = cols;
        wf.assign((size_t)rows * cols, 0.0f);
        elem.assign((size_t)rows * cols, 0);
        s.assign(rows, 0.0f);
        // Each integer kind uses its full two's complement range, including the lowest value that
        // has no positive counterpart. F32 returns before these bounds are used.
        const int lo = kind == QT_I8 ? -128 : kind == QT_I4 ? -8 : -2;
        const int hi = kind == QT_I8 ? 127 : kind == QT_I4 ? 7 : 1;
        if (kind == QT_F32) {
            w32.resize((size_t)rows * cols);
            for (size_t i = 0; i < w32.size(); i++) wf[i] = w32[i] = frand(-0.5f, 0.5f);
            kvb.w = w32.data();
            return;
        }
        for (int r = 0; r < rows; r++) s[r] = frand(0.002f, 0.01f);
        // The cast drops the fraction. For I4 the factor is about 15.999, so a draw of 0.5 gives 7
        // and the element -1. Taking 1e-3 off keeps a draw of exactly 1 from producing hi + 1.
        for (size_t i = 0; i < elem.size(); i++) elem[i] = lo + (int)(frand(0, 1) * (hi - lo + 1 - 1e-3f));
        kvb.s = s.data();
        if (kind == QT_I8) {
            q8.resize(elem.size());
            for (size_t i = 0; i < elem.size(); i++) q8[i] = (int8_t)elem[i];
            kvb.q8 = q8.data();
        } else if (kind == QT_I4) {
            const int stride = (cols + 1) / 2;
            // Nibbles are stored with 8 added, so 0x88 is a pair of zeros. Rows start on a byte: 7
            // columns take 4 bytes, and the spare high nibble keeps its zero.
            qp.assign((size_t)rows * stride, 0x88);
            for (int r = 0; r < rows; r++)
                for (int c = 0; c < cols; c++) {
                    uint8_t& b = qp[(size_t)r * stride + c / 2];
                    const uint8_t nib = (uint8_t)(elem[(size_t)r * cols + c] + 8);
                    // Even columns go to the low nibble and odd ones to the high nibble, each
                    // leaving the other half alone. Elements -8 and 7 become 0 and 15, and so the
                    // byte 0xF0.
                    b = (c & 1) ? (uint8_t)((b & 0x0F) | (nib << 4)) : (uint8_t)((b & 0xF0) | nib);
                }
            kvb.qp = qp.data();
        } else {
            const int stride = (cols + 3) / 4;
            // The codes are ORed in, so the bytes must start at zero. Elements are stored with 2
            // added, first column lowest: -2, -1, 0, 1 become 0, 1, 2, 3 and the byte 0xE4. A
            // spare code at a row's end stays 0, which stands for -2, not for zero.
            qp.assign((size_t)rows * stride, 0);
            for (int r = 0; r < rows; r++)
                for (int c = 0; c < cols; c++)
                    qp[(size_t)r * stride + c / 4] |= (uint8_t)((elem[(size_t)r * cols + c] + 2) << (2 * (c % 4)));
            kvb.qp = qp.data();
        }
        // There is one scale per row, and i / cols is the row of weight i.
        for (size_t i = 0; i < elem.size(); i++) wf[i] = (float)elem[i] * s[i / cols];
    }

    std::vector<float> queries(int rows) {
        // Laid out by row, then head, each head with its nope values followed by its rope values;
        // the tests step through it with (r * H + h) * (nope + rope).
        std::vector<float> q((size_t)rows * H * (nope + rope));
        for (float& f : q) f = frand(-1.5f, 1.5f);
        return q;
    }

    // The defined arithmetic of the absorbed core for one (row, head).
    void ref_absorbed(const float* qr, int h, const std::vector<int>& span, float* out) const {
        const int kvw = nope + v;
        std::vector<float> qh(klr, 0.0f), oh(klr, 0.0f), sc;
        // Carries the nope part of the query back through the head's key rows into latent space.
        // Positions can then be scored against their latent rows without expanding any keys.
        for (int i = 0; i < nope; i++) {
            const int k = h * kvw + i;
            for (int c = 0; c < klr; c++) {
                // For integer kinds the scale goes into the query value before the fused step,
                // while the value rows further down scale the finished sum. Moving either one
                // would change the rounding and break the exact match.
                if (kvb.type == QT_F32)
                    qh[c] = fmaf(qr[i], w32[(size_t)k * klr + c], qh[c]);
                else
                    qh[c] = fmaf(qr[i] * s[k], (float)elem[(size_t)k * klr + c], qh[c]);
            }
        }
        for (int t : span) {
            // One float sum per position takes the latent products first, then the rope products,
            // and is scaled last. Float addition is not associative, so this order is part of the
            // result.
            float acc = 0.0f;
            for (int c = 0; c < klr; c++) acc = acc + qh[c] * lat[(size_t)t * klr + c];
            for (int j = 0; j < rope; j++) acc = acc + qr[nope + j] * pe[(size_t)t * rope + j];
            sc.push_back(acc * m.attn_scale);
        }
        softmax(sc);
        // Mixes latent rows rather than values, so each value row is applied once to the mixture
        // and not once per position.
        for (size_t i = 0; i < span.size(); i++)
            for (int c = 0; c < klr; c++) oh[c] = fmaf(sc[i], lat[(size_t)span[i] * klr + c], oh[c]);
        for (int j = 0; j < v; j++) {
            const int k = h * kvw + nope + j;
            if (span.empty()) {
                out[j] = 0.0f;
            } else if (kvb.type == QT_F32) {
                // F32 value rows are summed in double and rounded once at the end, whereas the
                // integer kinds below sum in float.
                double a = 0.0;
                for (int c = 0; c < klr; c++) a += (double)w32[(size_t)k * klr + c] * oh[c];
                out[j] = (float)a;
            } else {
                float a = 0.0f;
                for (int c = 0; c < klr; c++) a = a + (float)elem[(size_t)k * klr + c] * oh[c];
                out[j] = a * s[k];
            }
        }
    }

    // Turns scores into weights in place. Subtracting the largest score makes the greatest
    // exponential 1, so large scores cannot overflow and the sum cannot be zero: scores 2 and 2
    // become 1 and 1, then 0.5 each. An empty list passes through, as there is nothing to divide.
    static void softmax(std::vector<float>& sc) {
        float mx = -1e30f, sum = 0.0f;
        for (float f : sc) mx = f > mx ? f : mx;
        // Stores each exponential and adds it in list order, so the order of the span affects the
        // last bits of the sum.
        for (float& f : sc) sum = sum + (f = expf(f - mx));
        for (float& f : sc) f = f / sum;
    }

    // Keys and values of every position expanded from the latent rows.
    std::vector<float> expand() const {
        // Each position gets one row of W floats in the row order of kv_b, so head h starts at h *
        // (nope + v), keys first. All cap positions are filled, also those before start.
        const int W = H * (nope + v);
        std::vector<float> kvx((size_t)cap * W);
        for (int t = 0; t < cap; t++)
            for (int r = 0; r < W; r++) {
                double a = 0.0;
                // Summed in double and rounded to float once; the plain core and its reference
                // then read the same rounded numbers.
                for (int c = 0; c < klr; c++) a += (double)wf[(size_t)r * klr + c] * lat[(size_t)t * klr + c];
                kvx[(size_t)t * W + r] = (float)a;
            }
        return kvx;
    }

    // The defined arithmetic of the plain core for one (row, head).
    void ref_plain(const float* qr, int h, const std::vector<int>& span, const std::vector<float>& kvx,
                   float* out) const {
        const int W = H * (nope + v), off = h * (nope + v);
        std::vector<float> sc;
        for (int t : span) {
            float acc = 0.0f;
            for (int i = 0; i < nope; i++) acc = acc + qr[i] * kvx[(size_t)t * W + off + i];
            for (int j = 0; j < rope; j++) acc = acc + qr[nope + j] * pe[(size_t)t * rope + j];
            sc.push_back(acc * m.attn_scale);
        }
        softmax(sc);
        for (int j = 0; j < v; j++) {
            float o = 0.0f;
            // Fused steps in span order, each rounding once. Here every position's value is
            // weighted, where the absorbed core weights the latent rows.
            for (size_t i = 0; i < span.size(); i++) o = fmaf(sc[i], kvx[(size_t)span[i] * W + off + nope + j], o);
            out[j] = o;
        }
    }

    // Attention in double from the dequantized weights: the mathematics both cores approximate.
    void math(const float* qr, int h, const std::vector<int>& span, double* out) const {
        // Recomputes keys and values for every position in double. The results therefore carry the
        // rounding of the stored inputs, but practically none from the sums.
        const int kvw = nope + v;
        std::vector<double> sc;
        double mx = -1e300;
        for (int t : span) {
            double d = 0.0;
            for (int i = 0; i < nope; i++) {
                double k = 0.0;
                for (int c = 0; c < klr; c++) k += (double)wf[(size_t)(h * kvw + i) * klr + c] * lat[(size_t)t * klr + c];
                d += qr[i] * k;
            }
            for (int j = 0; j < rope; j++) d += (double)qr[nope + j] * pe[(size_t)t * rope + j];
            sc.push_back(d / std::sqrt((double)(nope + rope)));
            mx = std::max(mx, sc.back());
        }
        double sum = 0.0;
        // Only the exponentials are stored here; the division by their sum is left to the value
        // loop.
        for (double& f : sc) sum += (f = std::exp(f - mx));
        for (int j = 0; j < v; j++) {
            double o = 0.0;
            for (size_t i = 0; i < span.size(); i++) {
                double val = 0.0;
                for (int c = 0; c < klr; c++)
                    val += (double)wf[(size_t)(h * kvw + nope + j) * klr + c] * lat[(size_t)span[i] * klr + c];
                o += sc[i] / sum * val;
            }
            out[j] = o;
        }
    }
};

// Both ends belong to the span: (3, 5) gives 3, 4, 5. When S is above p it is empty, which stands
// for a row with nothing to attend to.
std::vector<int> dense_span(int S, int p) {
    std::vector<int> s;
    for (int t = S; t <= p; t++) s.push_back(t);
    return s;
}

// Parallel to KIND_NAMES and indexed by ki in loops that stop at 4, so another kind needs an entry
// in both arrays and a new loop bound.
const int KINDS[] = {QT_F32, QT_I8, QT_I4, QT_I2};
const char* const KIND_NAMES[] = {"f32", "i8", "i4", "i2"};

}  // namespace

// Every storage kind, several span shapes, per-row records, 1 and 5 threads:
// the absorbed core matches its defined arithmetic bit for bit.
TEST(AttnCore, AbsorbedExactPerKind) {
    struct span_case {
        const char* name;
        int S, p;
        std::vector<int> list;  // empty: dense
    } spans[] = {
        {"dense from 0", 0, 8, {}},   {"dense from 3", 3, 8, {}},   {"one position", 5, 5, {}},
        {"below start", 6, 4, {}},    {"list in order", 0, 7, {6, 1, 3}}, {"list count 0", 2, 6, {}},
    };
    // The thread count outlives the test, so it is put back at the end.
    const int saved = omp_get_max_threads();
    for (int ki = 0; ki < 4; ki++) {
        core_fx fx(3, 5, 4, 6, 7, 10, KINDS[ki]);
        for (const span_case& sc : spans) {
            // The record and the model both point at this array, so one write moves the first
            // position for both.
            fx.start[0] = sc.S;
            // Two rows at the same position: row 0 with the case's list (or
            // count 0), row 1 dense, so a list never leaks into another row.
            const int rows = 2;
            std::vector<float> q = fx.queries(rows);
            kv_cache* kvs[2] = {&fx.kv, &fx.kv};
            int32_t positions[2] = {sc.p, sc.p};
            int32_t cnt[2] = {(int32_t)sc.list.size(), 0};
            // Each row has index_topk slots, here 4, so row 1's begin at index 4. Unused slots
            // hold -1, which is no valid position.
            std::vector<int32_t> idx(2 * fx.m.index_topk, -1);
            for (size_t i = 0; i < sc.list.size(); i++) idx[i] = sc.list[i];
            std::vector<float> want((size_t)rows * fx.H * fx.v);
            for (int r = 0; r < rows; r++)
                for (int h = 0; h < fx.H; h++) {
                    // A count of zero means the dense span, not an empty one, so a case without a
                    // list gives both rows the same span with different queries.
                    const std::vector<int> span =
                        r == 0 && !sc.list.empty() ? sc.list : dense_span(sc.S, sc.p);
                    fx.ref_absorbed(q.data() + (size_t)(r * fx.H + h) * (fx.nope + fx.rope), h, span,
                                    want.data() + (size_t)(r * fx.H + h) * fx.v);
                }
            for (int threads : {1, 5}) {
                omp_set_num_threads(threads);
                // The filler 123 makes an output that was never written fail the comparison.
                std::vector<float> got(want.size(), 123.0f);
                attention_absorbed(&fx.m, &fx.kvb, 0, q.data(), rows, 0, kvs, positions, cnt, idx.data(),
                                   got.data());
                EXPECT_TRUE(same_bits(got.data(), want.data(), want.size()))
                    << KIND_NAMES[ki] << " / " << sc.name << " / threads " << threads;
                // Only the case "below start" gets here. It has no list, so the outputs of both
                // rows must be zero.
                if (sc.p < sc.S) {
                    for (int j = 0; j < 2 * fx.H * fx.v; j++) EXPECT_EQ(got[j], 0.0f) << sc.name;
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

// The plain core over expanded keys and values: exact against its defined
// arithmetic, and both cores close to the float64 mathematics.
TEST(AttnCore, PlainExactAndCoresAgree) {
    const int saved = omp_get_max_threads();
    for (int ki = 0; ki < 4; ki++) {
        core_fx fx(3, 5, 4, 6, 7, 10, KINDS[ki]);
        fx.start[0] = 1;
        // The last row sits on the last of the fixture's 10 positions, so raising rows or pos0
        // also needs a larger cap.
        const int rows = 6, pos0 = 4;  // positions 4..9
        std::vector<float> q = fx.queries(rows);
        const std::vector<float> kvx = fx.expand();
        std::vector<float> want((size_t)rows * fx.H * fx.v);
        for (int r = 0; r < rows; r++)
            for (int h = 0; h < fx.H; h++)
                fx.ref_plain(q.data() + (size_t)(r * fx.H + h) * (fx.nope + fx.rope), h, dense_span(1, pos0 + r), kvx,
                             want.data() + (size_t)(r * fx.H + h) * fx.v);
        // The longest span, positions 1 to 9, has nine entries and fits a stride of 16; the eight
        // strides exceed the largest team of four.
        const int64_t stride = 16;
        std::vector<float> scratch(stride * 8);
        std::vector<float> abs_out(want.size());
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            std::vector<float> got(want.size(), 5.0f);
            attention_plain(&fx.m, 0, q.data(), rows, pos0, kvx.data(), nullptr, nullptr, scratch.data(), stride,
                            got.data());
            EXPECT_TRUE(same_bits(got.data(), want.data(), want.size()))
                << KIND_NAMES[ki] << " threads " << threads;
            // Without records or positions the rows count up from pos0. This output is only held
            // to a tolerance here, because the two cores round at different steps and need not
            // agree bit for bit.
            attention_absorbed(&fx.m, &fx.kvb, 0, q.data(), rows, pos0, nullptr, nullptr, nullptr, nullptr,
                               abs_out.data());
            for (int r = 0; r < rows; r++)
                for (int h = 0; h < fx.H; h++) {
                    std::vector<double> m(fx.v);
                    fx.math(q.data() + (size_t)(r * fx.H + h) * (fx.nope + fx.rope), h, dense_span(1, pos0 + r),
                            m.data());
                    for (int j = 0; j < fx.v; j++) {
                        const size_t i = (size_t)(r * fx.H + h) * fx.v + j;
                        // float accumulations over at most ~10 terms of magnitude ~1
                        EXPECT_NEAR(abs_out[i], m[j], 2e-5) << KIND_NAMES[ki] << " absorbed r" << r << " h" << h;
                        EXPECT_NEAR(got[i], m[j], 2e-5) << KIND_NAMES[ki] << " plain r" << r << " h" << h;
                    }
                }
        }
    }
    omp_set_num_threads(saved);
}

// The widest latent the absorbed core accepts, against its arithmetic.
TEST(AttnCore, AbsorbedRank512) {
    // Three positions are enough, since the width of the latent is what matters here.
    core_fx fx(2, 3, 2, 4, 512, 3, QT_F32);
    std::vector<float> q = fx.queries(1);
    std::vector<float> got((size_t)fx.H * fx.v), want(got.size());
    for (int h = 0; h < fx.H; h++) fx.ref_absorbed(q.data() + h * (fx.nope + fx.rope), h, dense_span(0, 2), want.data() + h * fx.v);
    // The single row is at position 2 and start is still zero, so it attends to positions 0 to 2.
    attention_absorbed(&fx.m, &fx.kvb, 0, q.data(), 1, 2, nullptr, nullptr, nullptr, nullptr, got.data());
    EXPECT_TRUE(same_bits(got.data(), want.data(), got.size()));
}

// Sizes at and around the sixteen-wide blocks the absorbed core works in
// (positions, latent columns, rope values and value rows each a multiple of
// 16, or not), dense spans and scrambled lists, every storage kind: bit for
// bit the defined arithmetic.
TEST(AttnCore, AbsorbedExactAtBlockSizes) {
    // The first two shapes mix multiples of 16 with sizes that leave a remainder, such as 33 value
    // rows or 40 latent columns. In the third, nope, rope, v and klr are all multiples.
    struct dims {
        int H, nope, rope, v, klr, cap;
    } shapes[] = {{2, 20, 16, 33, 64, 80}, {1, 17, 20, 16, 40, 50}, {2, 16, 32, 48, 256, 40}};
    const int saved = omp_get_max_threads();
    for (const dims& d : shapes)
        for (int ki = 0; ki < 4; ki++) {
            core_fx fx(d.H, d.nope, d.rope, d.v, d.klr, d.cap, KINDS[ki]);
            // Raised from the fixture's 4 to make room for 37 entries, and set before idx is sized
            // from it.
            fx.m.index_topk = 40;
            std::vector<int> list;
            // 17 shares no factor with the capacities 80, 50 and 40, so no position repeats. With
            // 40 the list begins 5, 22, 39, 16, which is out of order on purpose.
            for (int i = 0; i < 37 && i < d.cap; i++) list.push_back((i * 17 + 5) % d.cap);
            // Both ends count: 4 to 19 is exactly sixteen positions, and 2 to 18 is one more.
            struct span_case {
                const char* name;
                int S, p;
                bool use_list;
            } spans[] = {{"dense 16", 4, 19, false}, {"dense to the end", 0, d.cap - 1, false},
                         {"dense 17", 2, 18, false}, {"list of 37", 0, d.cap - 1, true}};
            for (const span_case& sc : spans) {
                fx.start[0] = sc.S;
                std::vector<float> q = fx.queries(1);
                int32_t positions[1] = {sc.p};
                int32_t cnt[1] = {sc.use_list ? (int32_t)list.size() : 0};
                std::vector<int32_t> idx(fx.m.index_topk, -1);
                // The slots are filled for the dense cases too, where a count of 0 must make the
                // core ignore them.
                for (size_t i = 0; i < list.size(); i++) idx[i] = list[i];
                std::vector<float> want((size_t)fx.H * fx.v);
                const std::vector<int> span = sc.use_list ? list : dense_span(sc.S, sc.p);
                for (int h = 0; h < fx.H; h++)
                    fx.ref_absorbed(q.data() + (size_t)h * (fx.nope + fx.rope), h, span, want.data() + (size_t)h * fx.v);
                for (int threads : {1, 5}) {
                    omp_set_num_threads(threads);
                    std::vector<float> got(want.size(), 123.0f);
                    attention_absorbed(&fx.m, &fx.kvb, 0, q.data(), 1, 0, nullptr, positions, cnt, idx.data(),
                                       got.data());
                    EXPECT_TRUE(same_bits(got.data(), want.data(), want.size()))
                        << KIND_NAMES[ki] << " klr " << d.klr << " rope " << d.rope << " v " << d.v << " / "
                        << sc.name << " / threads " << threads;
                }
            }
        }
    omp_set_num_threads(saved);
}

// Rows of one call with spans of every shape (several blocks, one short
// block, a list, empty because the position lies below the layer's first):
// each row's heads come out as if the row were alone, at any thread count;
// short spans only (one item per row and head) and with a row whose span
// is longer than that (the call runs in phases).
TEST(AttnCore, AbsorbedRowsOfDifferentSpansInOneCall) {
    const int saved = omp_get_max_threads();
    const int rows = 6;
    // The layer starts at position 4, so position 259 spans 256 entries and 260 spans 257, one on
    // each side of the limit. Positions 0 and 3 lie below the start and give empty spans.
    struct rows_case {
        const char* name;
        int cap;
        int32_t positions[rows];
    } cases[] = {{"short spans", 90, {89, 0, 40, 16, 3, 70}},
                 {"longest 256", 300, {259, 0, 40, 255, 3, 70}},
                 {"longest 257", 300, {260, 0, 40, 16, 3, 70}},
                 {"long spans", 300, {299, 0, 40, 287, 3, 70}}};
    for (const rows_case& c : cases)
        for (int ki = 0; ki < 4; ki++) {
            core_fx fx(3, 20, 16, 33, 64, c.cap, KINDS[ki]);
            fx.m.index_topk = 40;
            fx.start[0] = 4;
            kv_cache* kvs[rows];
            for (int r = 0; r < rows; r++) kvs[r] = &fx.kv;
            int32_t positions[rows];
            memcpy(positions, c.positions, sizeof positions);
            // Only the last row uses a list; the others are dense or empty.
            int32_t cnt[rows] = {0, 0, 0, 0, 0, 37};
            std::vector<int32_t> idx((size_t)rows * fx.m.index_topk, -1);
            std::vector<int> list;
            // The modulus 71 keeps the entries within 0 to 70, the row's own position, and without
            // repeats. Some lie below the layer's start, such as 1 at i = 29, and the reference
            // attends to them as listed.
            for (int i = 0; i < 37; i++) list.push_back((i * 17 + 5) % 71);
            // Row 5's slots begin at 5 * 40 = 200.
            for (int i = 0; i < 37; i++) idx[(size_t)5 * fx.m.index_topk + i] = list[(size_t)i];
            std::vector<float> q = fx.queries(rows);
            std::vector<float> want((size_t)rows * fx.H * fx.v);
            for (int r = 0; r < rows; r++) {
                const std::vector<int> span = cnt[r] ? list : dense_span(fx.start[0], positions[r]);
                for (int h = 0; h < fx.H; h++)
                    fx.ref_absorbed(q.data() + (size_t)(r * fx.H + h) * (fx.nope + fx.rope), h, span,
                                    want.data() + (size_t)(r * fx.H + h) * fx.v);
            }
            // With 6 rows and 3 heads there are 18 pairs, which 3 threads can share evenly and 16
            // cannot.
            for (int threads : {1, 3, 16}) {
                omp_set_num_threads(threads);
                std::vector<float> got(want.size(), 123.0f);
                attention_absorbed(&fx.m, &fx.kvb, 0, q.data(), rows, 0, kvs, positions, cnt, idx.data(), got.data());
                EXPECT_TRUE(same_bits(got.data(), want.data(), want.size()))
                    << c.name << " / " << KIND_NAMES[ki] << " / threads " << threads;
            }
        }
    omp_set_num_threads(saved);
}
