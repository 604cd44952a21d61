// Tensor list of a generated checkpoint and the values of every row.
//
// Values depend only on (seed, tensor name, row), never on the storage type,
// the layout, the shard count or the other tensors present, so two checkpoints
// that differ in one flag hold the same weights wherever both have them.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/gen/gen.h"

static uint64_t name_hash(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

static uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct rng {
    uint64_t s;
    uint64_t next() {  // xorshift64*
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545f4914f6cdd1dull;
    }
    // Sum of four 16-bit uniforms, standardised: close enough to a normal
    // for weights, bounded at about 3.5 sigma, and one draw per value.
    float normal() {
        uint64_t v = next();
        uint32_t sum = (uint32_t)(v & 0xffff) + (uint32_t)((v >> 16) & 0xffff) + (uint32_t)((v >> 32) & 0xffff) +
                       (uint32_t)(v >> 48);
        return ((float)sum - 131070.0f) * (1.0f / 37837.23f);
    }
};

static rng row_rng(uint64_t seed, const std::string& name, int64_t r) {
    rng g;
    g.s = splitmix(splitmix(seed ^ name_hash(name)) + (uint64_t)r);
    if (g.s == 0) g.s = 1;
    return g;
}

float gen_round(float x, int dtype) {
    uint8_t b[4];
    gen_store(x, dtype, b);
    uint32_t u = 0;
    if (dtype == ST_DT_F32) {
        memcpy(&u, b, 4);
    } else if (dtype == ST_DT_BF16) {
        u = (uint32_t)(b[0] | (b[1] << 8)) << 16;
    } else {
        uint32_t h = (uint32_t)(b[0] | (b[1] << 8));
        uint32_t sign = (h & 0x8000u) << 16, e = (h >> 10) & 31, m = h & 0x3ff;
        if (e == 0) {
            float f = std::ldexp((float)m, -24);
            return sign ? -f : f;
        }
        u = sign | ((e == 31 ? 255 : e + 112) << 23) | (m << 13);
    }
    float f;
    memcpy(&f, &u, 4);
    return f;
}

static uint16_t to_half(float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    uint32_t sign = (u >> 16) & 0x8000u;
    float a = std::fabs(x);
    if (std::isnan(x)) return (uint16_t)(sign | 0x7e00u);
    if (a >= 65520.0f) return (uint16_t)(sign | 0x7c00u);
    if (a < 6.103515625e-05f) {  // subnormal half: a multiple of 2^-24, rounded to even
        return (uint16_t)(sign | (uint32_t)std::nearbyint(a * 16777216.0f));
    }
    uint32_t au = u & 0x7fffffffu;
    uint32_t e = (au >> 23) - 112, m = au & 0x7fffffu;
    uint32_t h = (e << 10) | (m >> 13);
    uint32_t rest = m & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1))) h++;  // a carry into the exponent is still correct
    return (uint16_t)(sign | h);
}

void gen_store(float x, int dtype, uint8_t* out) {
    uint32_t u;
    memcpy(&u, &x, 4);
    if (dtype == ST_DT_F32) {
        memcpy(out, &u, 4);
        return;
    }
    uint16_t h;
    if (dtype == ST_DT_BF16) {
        if ((u & 0x7fffffffu) > 0x7f800000u)
            h = (uint16_t)((u >> 16) | 0x40);
        else
            h = (uint16_t)((u + 0x7fffu + ((u >> 16) & 1)) >> 16);
    } else {
        h = to_half(x);
    }
    out[0] = (uint8_t)h;
    out[1] = (uint8_t)(h >> 8);
}

int64_t gen_packed_stride(int64_t cols, int bits) {
    if (bits == 8) return cols;
    if (bits == 4) return (cols + 1) / 2;
    return (cols + 3) / 4;
}

// Row-wise symmetric quantization: the bytes an 8/4/2-bit load of the same
// float row produces (float division, ties to even, per-kind clamp). Readers
// tell the packing from the byte size, and rows of one or two columns have
// the size of a wider packing; those are written in the packing they will be
// read as, which holds the same values.
void gen_quant_row(const float* x, int64_t cols, int bits, uint8_t* out, float* scale) {
    int qmax = (1 << (bits - 1)) - 1;
    float amax = 0.0f;
    for (int64_t c = 0; c < cols; c++) {
        float a = std::fabs(x[c]);
        if (a > amax) amax = a;
    }
    float s = amax / (float)qmax;
    if (s < 1e-8f) s = 1e-8f;
    *scale = s;
    int lo = bits == 8 ? -(qmax + 1) : bits == 4 ? -8 : -2;
    int64_t stride = gen_packed_stride(cols, bits);
    int pack = stride == cols ? 8 : stride == (cols + 1) / 2 ? 4 : 2;
    if (pack == 4) {
        for (int64_t i = 0; i < stride; i++) out[i] = 0x88;
    } else if (pack == 2) {
        memset(out, 0, (size_t)stride);
    }
    for (int64_t c = 0; c < cols; c++) {
        long q = lrintf(x[c] / s);
        if (q < lo) q = lo;
        if (q > qmax) q = qmax;
        if (pack == 8) {
            out[c] = (uint8_t)(int8_t)q;
        } else if (pack == 4) {
            uint8_t nib = (uint8_t)(q + 8);
            out[c / 2] = (c & 1) ? (uint8_t)((out[c / 2] & 0x0f) | (nib << 4)) : (uint8_t)((out[c / 2] & 0xf0) | nib);
        } else {
            out[c / 4] |= (uint8_t)((q + 2) << (2 * (c % 4)));
        }
    }
}

void gen_row(const gen_tensor& t, int64_t r, uint64_t seed, float* out) {
    int64_t n = t.cols;
    switch (t.init) {
    case GI_NORMAL: {
        rng g = row_rng(seed, t.name, r);
        for (int64_t i = 0; i < n; i++) out[i] = (float)t.scale * g.normal();
        break;
    }
    case GI_NEAR_ONE: {
        rng g = row_rng(seed, t.name, r);
        for (int64_t i = 0; i < n; i++) out[i] = 1.0f + (float)t.scale * g.normal();
        break;
    }
    case GI_ZERO:
        for (int64_t i = 0; i < n; i++) out[i] = 0.0f;
        break;
    case GI_ONE:
        for (int64_t i = 0; i < n; i++) out[i] = 1.0f;
        break;
    case GI_SIGN:
    case GI_SHIFTED: {
        const std::string& nm = t.init == GI_SIGN ? t.name : t.src;
        int64_t rr = t.init == GI_SIGN ? r : (r + t.rows - 1) % t.rows;
        rng g = row_rng(seed, nm, rr);
        uint64_t bits = 0;
        for (int64_t i = 0; i < n; i++) {
            if (i % 64 == 0) bits = g.next();
            out[i] = ((bits >> (i % 64)) & 1) ? (float)t.scale : -(float)t.scale;
        }
        break;
    }
    case GI_EYE_LEFT:
        for (int64_t i = 0; i < n; i++) out[i] = i == r ? 1.0f : 0.0f;
        break;
    case GI_BIAS: {
        // A random ranking of the experts; the bias falls with the log of
        // the rank, so a few experts take most of the selections, as after
        // training, while the unbiased gate weights stay untouched.
        rng g = row_rng(seed, t.name, r);
        std::vector<int64_t> perm((size_t)n);
        for (int64_t i = 0; i < n; i++) perm[(size_t)i] = i;
        for (int64_t i = n - 1; i > 0; i--) {
            int64_t j = (int64_t)(g.next() % (uint64_t)(i + 1));
            std::swap(perm[(size_t)i], perm[(size_t)j]);
        }
        float span = std::log2((float)(n > 1 ? n : 2));
        for (int64_t i = 0; i < n; i++) out[perm[(size_t)i]] = -(float)t.scale * std::log2(1.0f + (float)i) / span;
        break;
    }
    }
    if (t.vdtype != ST_DT_F32)
        for (int64_t i = 0; i < n; i++) out[i] = gen_round(out[i], t.vdtype);
}
