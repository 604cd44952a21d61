// Device kernels of the offload backend, written once for the device and for
// the stand-in. Blocks of 256 threads; a product's threads split the k range
// and reduce in shared memory; every loop over blocks strides by the grid, so
// a capped grid still covers every row.
#include "gpu/kernels.h"

#include "gpu/kernel_lang.h"

// Computes matrix products, activation gating, 4-bit quantization and latent attention on the
// device, each as a kernel with a k_ launcher that picks the grid and returns the runtime's code.
// Weight rows come in four kinds, 0 for float, 1 for int8, 2 for 4-bit and 3 for 2-bit codes. In
// quant_matmul and grouped_rows each thread takes its share of a row through partial_dot,
// block_all adds the shares and thread 0 stores the scaled sum. The grouped kernels read one
// GroupDesc per expert, whose first and rows select that expert's slice of the packed rows.
KL_BOTH size_t row_bytes_of(int kind, int64_t cols) {
    if (cols <= 0) return 0;
    switch (kind) {
    case 0: return (size_t)cols * 4;
    case 1: return (size_t)cols;
    // Packed kinds round up so that each row starts on a whole byte: 5 columns take 3 bytes as
    // kind 2 and 2 bytes as kind 3.
    case 2: return (size_t)(cols + 1) / 2;
    case 3: return (size_t)(cols + 3) / 4;
    default: return 0;
    }
}

size_t kl_row_bytes(int kind, int64_t cols) { return row_bytes_of(kind, cols); }

// Two's-complement nibble n as its value.
KL_DEVICE int s4(uint32_t n) { return (int)((n & 15u) ^ 8u) - 8; }

// Element k of a weight row of kind (the row scale not applied).
KL_DEVICE float weight_at(const uint8_t* row, int kind, int64_t k) {
    switch (kind) {
    case 0: return ((const float*)row)[k];
    case 1: return (float)((const int8_t*)row)[k];
    // The even element sits in the low nibble: k = 5 reads the high nibble of byte 2.
    case 2: return (float)s4((uint32_t)row[k >> 1] >> (4 * (uint32_t)(k & 1)));
    // Codes 0 to 3 stand for -2 to 1, lowest bits first: k = 5 reads byte 1 shifted right by 2.
    default: return (float)((int)(((uint32_t)row[k >> 2] >> (2 * (uint32_t)(k & 3))) & 3u) - 2);
    }
}

// This thread's share of row . x: float and int8 rows by element, packed
// rows by byte.
KL_DEVICE float partial_dot(const uint8_t* row, int kind, const float* x, int64_t cols) {
    // Thread t takes items t, t + 256, t + 512 and so on. A thread past the end of a short row
    // adds nothing and returns 0.
    int64_t t = kl_tid();
    float acc = 0.0f;
    if (kind == 0) {
        const float* w = (const float*)row;
        for (int64_t k = t; k < cols; k += KL_THREADS) acc = fmaf(w[k], x[k], acc);
    } else if (kind == 1) {
        const int8_t* w = (const int8_t*)row;
        for (int64_t k = t; k < cols; k += KL_THREADS) acc = fmaf((float)w[k], x[k], acc);
    } else if (kind == 2) {
        int64_t nb = (cols + 1) / 2;
        for (int64_t b = t; b < nb; b += KL_THREADS) {
            uint32_t v = row[b];
            int64_t k = 2 * b;
            acc = fmaf((float)s4(v), x[k], acc);
            // With an odd cols the last high nibble is padding and x has no element for it: for
            // cols = 5, byte 2 holds only k = 4.
            if (k + 1 < cols) acc = fmaf((float)s4(v >> 4), x[k + 1], acc);
        }
    } else if (kind == 3) {
        int64_t nb = (cols + 3) / 4;
        for (int64_t b = t; b < nb; b += KL_THREADS) {
            uint32_t v = row[b];
            // The k < cols test ends the last byte early: with 6 columns, byte 1 yields k = 4 and
            // 5 and its upper four bits are ignored.
            for (int64_t j = 0, k = 4 * b; j < 4 && k < cols; j++, k++)
                acc = fmaf((float)((int)((v >> (2 * j)) & 3u) - 2), x[k], acc);
        }
    }
    return acc;
}

// Block reduction in two steps: 32 threads fold eight values each, then the
// 32 partials are folded. Each thread folds only its own column, so it may
// overwrite its own slot.
KL_DEVICE void fold_columns(float* red, int take_max) {
    uint32_t t = kl_tid();
    if (t < 32) {
        float a = red[t];
        // Thread 3, for example, folds slots 3, 35, 67 and on up to 227. No other thread touches
        // these, so no barrier is needed inside the loop.
        for (uint32_t j = 1; j < KL_THREADS / 32; j++) a = take_max ? fmaxf(a, red[t + 32 * j]) : a + red[t + 32 * j];
        red[t] = a;
    }
}

// Valid only after a barrier that follows fold_columns, as it reads slots written by 32 different
// threads. Slots from 32 up still hold raw values and are ignored.
KL_DEVICE float fold_partials(const float* red, int take_max) {
    float a = red[0];
    for (uint32_t j = 1; j < 32; j++) a = take_max ? fmaxf(a, red[j]) : a + red[j];
    return a;
}

// Sum (or maximum) of every thread's v, returned to all threads; red is free
// again on return (the last barrier keeps the next write away from the
// partials still being read).
KL_DEVICE float block_all(float* red, float v, int take_max) {
    // All threads of the block must reach this call equally often, since it contains three
    // barriers. The first makes sure that every slot is written before folding, the second that
    // the partials are finished before they are read.
    red[kl_tid()] = v;
    kl_sync();
    fold_columns(red, take_max);
    kl_sync();
    float r = fold_partials(red, take_max);
    kl_sync();
    return r;
}

// Kind 0 never reads scales, so the pointer may be null for float weights.
KL_DEVICE float scaled(float sum, int kind, const float* scales, int64_t r) { return kind ? sum * scales[r] : sum; }

KL_KERNEL void offset_to_signed_s4(uint8_t* p, size_t n) {
    size_t step = (size_t)kl_grid_x() * KL_THREADS;
    // Flipping the top bit of both nibbles turns codes offset by 8 into two's complement: 0x0F
    // becomes 0x87, so the low code 15 becomes 7 and the high code 0 becomes -8. A second run
    // would undo the first, so it must run exactly once per upload.
    for (size_t i = (size_t)kl_block_x() * KL_THREADS + kl_tid(); i < n; i += step) p[i] ^= 0x88;
}

KL_KERNEL void quant_matmul(float* out, const float* x, const void* w, const float* scales, int kind, int n, int cols,
                            int rows, size_t row_bytes) {
    KL_SHARED float red[KL_THREADS];
    for (int64_t t = kl_block_y(); t < n; t += kl_grid_y())
        for (int64_t r = kl_block_x(); r < rows; r += kl_grid_x()) {
            const uint8_t* row = (const uint8_t*)w + (size_t)r * row_bytes;
            float sum = block_all(red, partial_dot(row, kind, x + (size_t)t * (size_t)cols, cols), 0);
            // Every thread holds the full sum by now, so a single one stores it.
            if (kl_tid() == 0) out[(size_t)t * (size_t)rows + (size_t)r] = scaled(sum, kind, scales, r);
        }
}

KL_KERNEL void silu_mul(float* a, const float* b, size_t n) {
    size_t step = (size_t)kl_grid_x() * KL_THREADS;
    for (size_t i = (size_t)kl_block_x() * KL_THREADS + kl_tid(); i < n; i += step) {
        float g = a[i];
        // Works in place: a becomes silu(a) * b. For a large negative finite g such as -100 the
        // exponential overflows to infinity and the quotient becomes zero, not NaN.
        a[i] = g / (1.0f + expf(-g)) * b[i];
    }
}

KL_KERNEL void quantize_s4_rows(uint8_t* q, float* scales, const float* x, int rows, int cols) {
    KL_SHARED float red[KL_THREADS];
    // Thread 0 writes this and the others copy it to sc after the barrier. The next row's write
    // comes only after further barriers, so no thread can pick up the wrong row's scale.
    KL_SHARED float row_scale;
    int64_t t = kl_tid(), nb = (cols + 1) / 2;
    for (int64_t r = kl_block_x(); r < rows; r += kl_grid_x()) {
        const float* xr = x + (size_t)r * (size_t)cols;
        // fmaxf keeps the other operand, so a NaN never raises the maximum.
        float amax = 0.0f;
        for (int64_t k = t; k < cols; k += KL_THREADS) amax = fmaxf(amax, fabsf(xr[k]));
        amax = block_all(red, amax, 1);
        if (t == 0) {
            // The largest magnitude maps to 7. With amax = 3.5 the scale is 0.5, so 1.2 becomes 2
            // and -3.5 becomes -7, stored as 9. An all-zero row gets scale 0 and zero codes, which
            // avoids dividing by zero.
            row_scale = amax > 0.0f ? amax / 7.0f : 0.0f;
            scales[r] = row_scale;
        }
        kl_sync();
        float sc = row_scale;
        uint8_t* qr = q + (size_t)r * (size_t)nb;
        // Work is split by output byte, not by element, so both nibbles of a byte come from one
        // thread and no two threads write the same byte.
        for (int64_t b = t; b < nb; b += KL_THREADS) {
            uint32_t code[2] = {0, 0};
            for (int64_t j = 0; j < 2 && 2 * b + j < cols; j++) {
                float v = sc > 0.0f ? rintf(xr[2 * b + j] / sc) : 0.0f;
                // Must come before the clamp, where fmaxf would drop the NaN and return -7.
                // Infinity divided by an infinite scale ends up here as well.
                if (!(v == v)) v = 0.0f;
                v = fminf(fmaxf(v, -7.0f), 7.0f);
                code[j] = (uint32_t)(int)v & 15u;
            }
            // The even column goes into the low nibble, as s4 readers expect. For an odd cols the
            // spare high nibble stays zero.
            qr[b] = (uint8_t)(code[0] | code[1] << 4);
        }
    }
}

// The 256 threads form 64 output columns by 4 row groups, and each thread accumulates 4 of the 16
// rows. Changing a tile size means changing this split and the acc array with it.
enum { S4_TILE_OUT = 64, S4_TILE_ROWS = 16, S4_TILE_BYTES = 64 };

// Output tile of 64 matrix rows by 16 activation rows, k in chunks of 128
// codes staged in shared memory; loads beyond the expert's rows, the matrix
// rows or the row length read as zero codes, and stores stay inside the
// expert's rows.
KL_KERNEL void grouped_s4_wmma(float* out, const uint8_t* q, const float* qs, const GroupDesc* d, int in_dim,
                               int out_dim, int which) {
    KL_SHARED uint8_t wt[S4_TILE_OUT * S4_TILE_BYTES];
    KL_SHARED uint8_t at[S4_TILE_ROWS * S4_TILE_BYTES];
    uint32_t t = kl_tid();
    int64_t nb = (in_dim + 1) / 2;
    int64_t ncol_tiles = (out_dim + S4_TILE_OUT - 1) / S4_TILE_OUT;
    const GroupDesc g = d[kl_block_y()];
    const uint8_t* w = (const uint8_t*)g.w[which];
    const float* ws = g.s[which];
    // Thread 130 gets column 2 and first row 2, so it accumulates tile rows 2, 6, 10 and 14.
    uint32_t oc = t % S4_TILE_OUT, rq = t / S4_TILE_OUT;  // column and first row of this thread
    for (int64_t ct = kl_block_x(); ct < ncol_tiles; ct += kl_grid_x())
        for (int64_t y0 = 0; y0 < g.rows; y0 += S4_TILE_ROWS) {
            // The sums stay in integers until the end. One product is at most 64, so a 32-bit
            // total cannot overflow until in_dim passes 33 million.
            int32_t acc[4] = {0, 0, 0, 0};
            for (int64_t b0 = 0; b0 < nb; b0 += S4_TILE_BYTES) {
                for (uint32_t i = t; i < S4_TILE_OUT * S4_TILE_BYTES; i += KL_THREADS) {
                    int64_t o = ct * S4_TILE_OUT + i / S4_TILE_BYTES, b = b0 + i % S4_TILE_BYTES;
                    // Zero padding decodes to the value 0, so partial tiles add nothing and the
                    // inner loop can run at full size without bounds checks.
                    wt[i] = o < out_dim && b < nb ? w[(size_t)o * (size_t)nb + (size_t)b] : 0;
                }
                for (uint32_t i = t; i < S4_TILE_ROWS * S4_TILE_BYTES; i += KL_THREADS) {
                    int64_t y = y0 + i / S4_TILE_BYTES, b = b0 + i % S4_TILE_BYTES;
                    at[i] = y < g.rows && b < nb ? q[(size_t)(g.first + y) * (size_t)nb + (size_t)b] : 0;
                }
                // Each thread reads whole tile rows that other threads staged, so both tiles must
                // be complete first.
                kl_sync();
                for (int j = 0; j < 4; j++) {
                    const uint8_t* wr = wt + oc * S4_TILE_BYTES;
                    const uint8_t* ar = at + (rq + 4 * j) * S4_TILE_BYTES;
                    int32_t s = 0;
                    for (int k = 0; k < S4_TILE_BYTES; k++) {
                        uint32_t wv = wr[k], av = ar[k];
                        // With an odd in_dim the last high nibble takes part too. This relies on
                        // it being zero in q, as quantize_s4_rows leaves it; the weight nibble
                        // opposite then does not matter.
                        s += s4(wv) * s4(av) + s4(wv >> 4) * s4(av >> 4);
                    }
                    acc[j] += s;
                }
                // Keeps the next chunk from overwriting wt and at while slower threads still read
                // them.
                kl_sync();
            }
            int64_t o = ct * S4_TILE_OUT + oc;
            for (int j = 0; j < 4; j++) {
                int64_t y = y0 + rq + 4 * j;
                if (o < out_dim && y < g.rows) {
                    size_t row = (size_t)(g.first + y);
                    // Weight scales belong to output columns and activation scales to rows, so
                    // both factors are applied once, after the integer sum.
                    out[row * (size_t)out_dim + (size_t)o] = (float)acc[j] * ws[o] * qs[row];
                }
            }
        }
}

// Block (r, y, z): row r of matrix `which` of expert z times its packed row
// first + y. The 4-bit forms fix the decoding; the dual form computes gate
// and up in one pass over the input row.
KL_DEVICE void grouped_rows(float* out, const float* x, const GroupDesc* d, int rows, int cols, int which,
                            int fixed_kind) {
    KL_SHARED float red[KL_THREADS];
    const GroupDesc g = d[kl_block_z()];
    // A fixed kind overrides the one in the descriptor without checking it, so the w4 forms may be
    // launched only when every expert's matrix is kind 2.
    int kind = fixed_kind >= 0 ? fixed_kind : g.kind[which];
    size_t rb = row_bytes_of(kind, cols);
    // The grid is shared by all experts, so blocks at or beyond this expert's rows do nothing. If
    // two experts have 3 and 10 rows and the grid is 10 high, blocks 3 to 9 of the first one are
    // idle.
    for (int64_t y = kl_block_y(); y < g.rows; y += kl_grid_y()) {
        size_t row = (size_t)(g.first + y);
        for (int64_t r = kl_block_x(); r < rows; r += kl_grid_x()) {
            const uint8_t* wr = (const uint8_t*)g.w[which] + (size_t)r * rb;
            float sum = block_all(red, partial_dot(wr, kind, x + row * (size_t)cols, cols), 0);
            // The output row is counted across the whole batch, starting at g.first, so the
            // experts' row ranges must not overlap.
            if (kl_tid() == 0) out[row * (size_t)rows + (size_t)r] = scaled(sum, kind, g.s[which], r);
        }
    }
}

KL_KERNEL void grouped_hidden(float* out, const float* x, const GroupDesc* d, int rows, int cols, int which) {
    // With -1 the kind is read from each descriptor, so one launch can mix experts of different
    // kinds.
    grouped_rows(out, x, d, rows, cols, which, -1);
}

KL_KERNEL void grouped_hidden_w4(float* out, const float* x, const GroupDesc* d, int rows, int cols, int which) {
    grouped_rows(out, x, d, rows, cols, which, 2);
}

KL_KERNEL void grouped_down(float* out, const float* h, const GroupDesc* d, int rows, int cols) {
    // Matrix index 2 is the down projection; the dual kernel uses 0 for gate and 1 for up.
    grouped_rows(out, h, d, rows, cols, 2, -1);
}

KL_KERNEL void grouped_down_w4(float* out, const float* h, const GroupDesc* d, int rows, int cols) {
    grouped_rows(out, h, d, rows, cols, 2, 2);
}

KL_KERNEL void grouped_hidden_w4_dual(float* gate_out, float* up_out, const float* x, const GroupDesc* d, int rows,
                                      int cols) {
    // Two reductions side by side, the lower half for gate and the upper for up, so that both
    // share the same barriers.
    KL_SHARED float red[2 * KL_THREADS];
    const GroupDesc g = d[kl_block_z()];
    size_t rb = row_bytes_of(2, cols);
    int64_t t = kl_tid(), nb = (cols + 1) / 2;
    for (int64_t y = kl_block_y(); y < g.rows; y += kl_grid_y()) {
        size_t row = (size_t)(g.first + y);
        const float* xr = x + row * (size_t)cols;
        for (int64_t r = kl_block_x(); r < rows; r += kl_grid_x()) {
            const uint8_t* gr = (const uint8_t*)g.w[0] + (size_t)r * rb;
            const uint8_t* ur = (const uint8_t*)g.w[1] + (size_t)r * rb;
            float ag = 0.0f, au = 0.0f;
            for (int64_t b = t; b < nb; b += KL_THREADS) {
                uint32_t gv = gr[b], uv = ur[b];
                int64_t k = 2 * b;
                ag = fmaf((float)s4(gv), xr[k], ag);
                au = fmaf((float)s4(uv), xr[k], au);
                if (k + 1 < cols) {
                    ag = fmaf((float)s4(gv >> 4), xr[k + 1], ag);
                    au = fmaf((float)s4(uv >> 4), xr[k + 1], au);
                }
            }
            red[t] = ag;
            red[KL_THREADS + t] = au;
            kl_sync();
            fold_columns(red, 0);
            fold_columns(red + KL_THREADS, 0);
            kl_sync();
            if (t == 0) {
                // The scales are used without a test of kind, since the matrices here are 4-bit
                // and so have scales.
                gate_out[row * (size_t)rows + (size_t)r] = fold_partials(red, 0) * g.s[0][r];
                up_out[row * (size_t)rows + (size_t)r] = fold_partials(red + KL_THREADS, 0) * g.s[1][r];
            }
            // Thread 0 may still be reading the partials, and without this barrier the other
            // threads would overwrite them with the next row's values.
            kl_sync();
        }
    }
}

// Block h: head h. Dynamic shared memory holds the latent query, the latent
// output (lora floats each) and the scores (n_pos floats).
KL_KERNEL void attention_absorb_kernel(float* out, const float* q, const float* latent, const float* rope,
                                       const void* w, const float* scales, int kind, int n_heads, int nope,
                                       int rope_dim, int v_dim, int lora, int n_pos, float scale) {
    KL_SHARED float red[KL_THREADS];
    KL_DYN_SHARED(float, sm);
    // This split must match the size computed in k_attention_absorb: two arrays of lora floats,
    // then n_pos scores.
    float* qlat = sm;
    float* olat = sm + lora;
    float* score = sm + 2 * lora;
    int64_t t = kl_tid();
    size_t rb = row_bytes_of(kind, lora);
    for (int64_t h = kl_block_x(); h < n_heads; h += kl_grid_x()) {
        const float* qh = q + (size_t)h * (size_t)(nope + rope_dim);
        // Each head owns nope + v_dim consecutive rows of w, each lora wide. The first nope rows
        // project the query into latent space, the rest turn the latent result into values.
        size_t base = (size_t)h * (size_t)(nope + v_dim);
        for (int64_t c = t; c < lora; c += KL_THREADS) {
            float acc = 0.0f;
            for (int64_t j = 0; j < nope; j++) {
                const uint8_t* kr = (const uint8_t*)w + (base + (size_t)j) * rb;
                // This product runs down the columns of w, so each term has a different row scale.
                // It has to go in before the sum and cannot be applied afterwards as scaled does.
                float a = kind ? qh[j] * scales[base + (size_t)j] : qh[j];
                acc = fmaf(a, weight_at(kr, kind, c), acc);
            }
            qlat[c] = acc;
        }
        // Every position needs the whole latent query, which is spread over the threads until
        // here.
        kl_sync();
        // Threads without a position, as when n_pos is below 256, pass this low start value on so
        // that it does not win the maximum.
        float mx = -1e30f;
        for (int64_t p = t; p < n_pos; p += KL_THREADS) {
            const float* lp = latent + (size_t)p * (size_t)lora;
            const float* rp = rope + (size_t)p * (size_t)rope_dim;
            float acc = 0.0f;
            for (int64_t c = 0; c < lora; c++) acc = fmaf(qlat[c], lp[c], acc);
            for (int64_t j = 0; j < rope_dim; j++) acc = fmaf(qh[nope + j], rp[j], acc);
            float s = acc * scale;
            score[p] = s;
            mx = fmaxf(mx, s);
        }
        mx = block_all(red, mx, 1);
        float part = 0.0f;
        for (int64_t p = t; p < n_pos; p += KL_THREADS) {
            // The factor is log2(e), so this is e to the power of score - mx. Subtracting the
            // maximum makes the largest term 1, which prevents overflow and keeps the total from
            // being zero. Scores 2 and 0 give 1 and 0.135, and after division 0.881 and 0.119.
            float e = exp2f((score[p] - mx) * 1.4426950408889634f);
            score[p] = e;
            part += e;
        }
        float total = block_all(red, part, 0);
        for (int64_t p = t; p < n_pos; p += KL_THREADS) score[p] = score[p] / total;
        // The next loop reads all positions in every thread, so the normalized scores must be
        // complete.
        kl_sync();
        for (int64_t c = t; c < lora; c += KL_THREADS) {
            float acc = 0.0f;
            // Averages the latents by score before any value projection, so w is applied once per
            // head and not once per position. With n_pos = 0 the result is zero.
            for (int64_t p = 0; p < n_pos; p++) acc = fmaf(score[p], latent[(size_t)p * (size_t)lora + (size_t)c], acc);
            olat[c] = acc;
        }
        kl_sync();
        for (int64_t v = t; v < v_dim; v += KL_THREADS) {
            // Skips the nope query rows of this head. Here one row gives one output, so its scale
            // can be applied after the sum.
            size_t r = base + (size_t)nope + (size_t)v;
            const uint8_t* vr = (const uint8_t*)w + r * rb;
            float acc = 0.0f;
            for (int64_t c = 0; c < lora; c++) acc = fmaf(weight_at(vr, kind, c), olat[c], acc);
            out[(size_t)h * (size_t)v_dim + (size_t)v] = scaled(acc, kind, scales, (int64_t)r);
        }
        kl_sync();
    }
}

// ---------------------------------------------------------------------------
// Launchers.

static uint32_t cap(int64_t blocks, int64_t limit) {
    // A launch needs at least one block. For empty input that block finds its loops already past
    // their bounds and does nothing.
    if (blocks < 1) return 1;
    return (uint32_t)(blocks < limit ? blocks : limit);
}

// Rounds up to whole blocks of 256: n = 257 gives 2. Beyond the limit the kernels stride by the
// grid to reach the rest.
static uint32_t blocks_for(size_t n) { return cap((int64_t)((n + KL_THREADS - 1) / KL_THREADS), KL_GRID_X_MAX); }

// kl_launch takes only the argument types from the function it is given and runs whatever the
// reference names. Each launcher must therefore pass a matching pair, as the compiler cannot
// notice a mix-up between kernels with the same signature.
static const gpu_kernel_ref R_OFFSET_TO_SIGNED_S4 = KL_REF(offset_to_signed_s4);
static const gpu_kernel_ref R_QUANT_MATMUL = KL_REF(quant_matmul);
static const gpu_kernel_ref R_SILU_MUL = KL_REF(silu_mul);
static const gpu_kernel_ref R_QUANTIZE_S4_ROWS = KL_REF(quantize_s4_rows);
static const gpu_kernel_ref R_GROUPED_S4_WMMA = KL_REF(grouped_s4_wmma);
static const gpu_kernel_ref R_GROUPED_HIDDEN = KL_REF(grouped_hidden);
static const gpu_kernel_ref R_GROUPED_HIDDEN_W4 = KL_REF(grouped_hidden_w4);
static const gpu_kernel_ref R_GROUPED_HIDDEN_W4_DUAL = KL_REF(grouped_hidden_w4_dual);
static const gpu_kernel_ref R_GROUPED_DOWN = KL_REF(grouped_down);
static const gpu_kernel_ref R_GROUPED_DOWN_W4 = KL_REF(grouped_down_w4);
static const gpu_kernel_ref R_ATTENTION_ABSORB = KL_REF(attention_absorb_kernel);

int k_offset_to_signed_s4(gpu_stream s, uint8_t* p, size_t n) {
    return kl_launch(offset_to_signed_s4, R_OFFSET_TO_SIGNED_S4, gpu_dim{blocks_for(n), 1, 1}, 0, s, p, n);
}

int k_quant_matmul(gpu_stream s, float* out, const float* x, const void* w, const float* scales, int kind, int n,
                   int cols, int rows, size_t row_bytes) {
    // One block per pair of matrix row and input row, with x for the matrix rows and y for the
    // inputs, as quant_matmul reads them.
    gpu_dim grid{cap(rows, KL_GRID_X_MAX), cap(n, KL_GRID_YZ_MAX), 1};
    return kl_launch(quant_matmul, R_QUANT_MATMUL, grid, 0, s, out, x, w, scales, kind, n, cols, rows, row_bytes);
}

int k_silu_mul(gpu_stream s, float* a, const float* b, size_t n) {
    return kl_launch(silu_mul, R_SILU_MUL, gpu_dim{blocks_for(n), 1, 1}, 0, s, a, b, n);
}

int k_quantize_s4_rows(gpu_stream s, uint8_t* q, float* scales, const float* x, int rows, int cols) {
    gpu_dim grid{cap(rows, KL_GRID_X_MAX), 1, 1};
    return kl_launch(quantize_s4_rows, R_QUANTIZE_S4_ROWS, grid, 0, s, q, scales, x, rows, cols);
}

int k_grouped_s4_wmma(gpu_stream s, float* out, const uint8_t* q, const float* qs, const GroupDesc* d, int experts,
                      int in_dim, int out_dim, int which) {
    // An out_dim of 100 gives 2 tile columns. The expert count is not capped, because the kernel
    // takes one expert per y index and has no stride over experts; callers must keep it within the
    // platform's grid limit.
    gpu_dim grid{cap(((int64_t)out_dim + S4_TILE_OUT - 1) / S4_TILE_OUT, KL_GRID_X_MAX), (uint32_t)experts, 1};
    return kl_launch(grouped_s4_wmma, R_GROUPED_S4_WMMA, grid, 0, s, out, q, qs, d, in_dim, out_dim, which);
}

static gpu_dim group_grid(int rows, int max_rows, int experts) {
    // max_rows affects speed, not coverage: with a height of 4, block 1 of a 10-row expert handles
    // rows 1, 5 and 9. experts is passed uncapped because grouped kernels do not stride in z.
    return gpu_dim{cap(rows, KL_GRID_X_MAX), cap(max_rows, KL_GRID_YZ_MAX), (uint32_t)experts};
}

int k_grouped_hidden(gpu_stream s, float* out, const float* x, const GroupDesc* d, int experts, int max_rows,
                     int rows, int cols, int which) {
    return kl_launch(grouped_hidden, R_GROUPED_HIDDEN, group_grid(rows, max_rows, experts), 0, s, out, x, d, rows,
                     cols, which);
}

int k_grouped_hidden_w4(gpu_stream s, float* out, const float* x, const GroupDesc* d, int experts, int max_rows,
                        int rows, int cols, int which) {
    return kl_launch(grouped_hidden_w4, R_GROUPED_HIDDEN_W4, group_grid(rows, max_rows, experts), 0, s, out, x, d,
                     rows, cols, which);
}

int k_grouped_hidden_w4_dual(gpu_stream s, float* gate_out, float* up_out, const float* x, const GroupDesc* d,
                             int experts, int max_rows, int rows, int cols) {
    // Gate and up must have the same shape and both be 4-bit, since one rows, one cols and one row
    // stride serve the two matrices.
    return kl_launch(grouped_hidden_w4_dual, R_GROUPED_HIDDEN_W4_DUAL, group_grid(rows, max_rows, experts), 0, s,
                     gate_out, up_out, x, d, rows, cols);
}

int k_grouped_down(gpu_stream s, float* out, const float* h, const GroupDesc* d, int experts, int max_rows, int rows,
                   int cols) {
    return kl_launch(grouped_down, R_GROUPED_DOWN, group_grid(rows, max_rows, experts), 0, s, out, h, d, rows, cols);
}

int k_grouped_down_w4(gpu_stream s, float* out, const float* h, const GroupDesc* d, int experts, int max_rows,
                      int rows, int cols) {
    return kl_launch(grouped_down_w4, R_GROUPED_DOWN_W4, group_grid(rows, max_rows, experts), 0, s, out, h, d, rows,
                     cols);
}

int k_attention_absorb(gpu_stream s, float* out, const float* q, const float* latent, const float* rope, const void* w,
                       const float* scales, int kind, int n_heads, int nope, int rope_dim, int v_dim, int lora,
                       int n_pos, float scale) {
    // Bytes for two float arrays of lora and one of n_pos: lora = 512 and n_pos = 1000 need 8096.
    // The need grows with the number of positions, so the device's shared memory per block bounds
    // n_pos.
    size_t dyn = (size_t)lora * 8 + (size_t)n_pos * 4;
    return kl_launch(attention_absorb_kernel, R_ATTENTION_ABSORB, gpu_dim{cap(n_heads, KL_GRID_X_MAX), 1, 1}, dyn, s,
                     out, q, latent, rope, w, scales, kind, n_heads, nope, rope_dim, v_dim, lora, n_pos, scale);
}
