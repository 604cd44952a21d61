// Expert loader: fills an expert slot with one routed expert, either from
// pre-quantized tensors (one slab read, direct I/O, or zero-copy views into
// file mappings) or by quantizing the float tensors while loading.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/common.h"
#include "runtime/expert.h"
#if ORV_GPU
#include "runtime/gpu_offload.h"
#endif
#include "runtime/model.h"
#include "runtime/switches.h"
#include "runtime/team.h"

enum { NAME_CAP = 256, MAP_MAX = 512 };
static const int64_t PAGE = 4096;
static const int64_t ADVISE_ALIGN = 16384;
static const int64_t SLAB_SPARE = 8192;
static const int64_t FLOATS_MAX = (int64_t(1) << 62) - 1;

struct file_map {
    int32_t fd;
    const uint8_t* base;
    uint64_t len;   // file size rounded up to ADVISE_ALIGN
    int64_t bytes;  // file size when mapped: pages past it fault on touch
};

static file_map g_maps[MAP_MAX];
static int32_t g_nmaps = 0;
static pthread_mutex_t g_map_mtx = PTHREAD_MUTEX_INITIALIZER;

static const uint8_t* map_find(int fd, int64_t* bytes) {
    pthread_mutex_lock(&g_map_mtx);
    for (int32_t i = 0; i < g_nmaps; i++) {
        if (g_maps[i].fd != fd) continue;
        const uint8_t* base = g_maps[i].base;
        *bytes = g_maps[i].bytes;
        pthread_mutex_unlock(&g_map_mtx);
        return base;
    }
    const uint8_t* base = nullptr;
    struct stat sb;
    if (g_nmaps < MAP_MAX && fstat(fd, &sb) == 0 && sb.st_size >= 0) {
        uint64_t len = ((uint64_t)sb.st_size + ADVISE_ALIGN - 1) / ADVISE_ALIGN * ADVISE_ALIGN;
        void* p = len ? mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (p != MAP_FAILED) {
            base = (const uint8_t*)p;
            g_maps[g_nmaps] = {fd, base, len, (int64_t)sb.st_size};
            g_nmaps++;
            *bytes = sb.st_size;
        }
    }
    pthread_mutex_unlock(&g_map_mtx);
    return base;
}

const void* map_of_fd(int fd) {
    int64_t bytes = 0;
    return map_find(fd, &bytes);
}

// One line on standard error; the fatal form ends the process, the other
// reports -1 to its caller.
static int32_t refuse(int fatal, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static int32_t refuse(int fatal, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (fatal) die_va(1, fmt, ap);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    return -1;
}

static void expert_name(char* dst, int32_t layer, int32_t e, const char* proj) {
    path_fmt(dst, NAME_CAP, "expert_load", "model.layers.%d.mlp.experts.%d.%s.weight", (int)layer, (int)e, proj);
}

// Storage kind from the byte size of a pre-quantized matrix, -1 for a size
// that fits no layout: guessing would let a kernel read past the tensor.
static int32_t packed_kind(int64_t size, int64_t rows, int64_t cols) {
    if (size == rows * cols) return QT_I8;
    if (size == rows * ((cols + 1) / 2)) return QT_I4;
    if (size == rows * ((cols + 3) / 4)) return QT_I2;
    return -1;
}

static int64_t fd_bytes(int fd) {
    struct stat sb;
    if (fstat(fd, &sb) != 0) return -1;
    return sb.st_size;
}

static bool inside(const st_tensor* t, int64_t file_bytes) {
    return t->offset >= 0 && t->size >= 0 && file_bytes >= 0 && t->offset <= file_bytes - t->size;
}

// One projection of the expert being loaded.
struct proj {
    const char* name;    // weight tensor name
    const st_tensor* w;  // packed weight
    const st_tensor* q;  // its row scales
    int32_t rows, cols, kind;
    qt* t;               // destination in the slot
    int64_t slab_off;    // where its bytes land in the slab
};

// Header values come from the file: sizes must fit the configured shape and
// every range must lie inside its shard before anything is read or mapped.
static int32_t check_proj(const proj& p, int fatal) {
    int32_t kind = packed_kind(p.w->size, p.rows, p.cols);
    if (kind < 0)
        return refuse(fatal, "expert_load: %s holds %lld bytes, which fits no storage layout of %d x %d\n", p.name,
                      (long long)p.w->size, p.rows, p.cols);
    if (p.q->size != 4 * (int64_t)p.rows)
        return refuse(fatal, "expert_load: %s.qs holds %lld bytes, expected %lld (one float per row)\n", p.name,
                      (long long)p.q->size, 4 * (long long)p.rows);
    const st_tensor* both[2] = {p.w, p.q};
    for (const st_tensor* t : both) {
        int64_t fb = fd_bytes(t->fd);
        if (!inside(t, fb))
            return refuse(fatal, "expert_load: %s lies outside its shard (bytes %lld..%lld of %lld)\n", t->name,
                          (long long)t->offset, (long long)t->offset + (long long)t->size, (long long)fb);
    }
    return 0;
}

static void free_distinct(qt* t) {
    void* p[4] = {t->w, t->q8, t->qp, t->s};
    for (int i = 0; i < 4; i++) {
        if (!p[i]) continue;
        bool seen = false;
        for (int j = 0; j < i; j++) seen = seen || p[j] == p[i];
        if (!seen) free(p[i]);
    }
}

static void clear_data(qt* t) {
    t->w = nullptr;
    t->q8 = nullptr;
    t->qp = nullptr;
    t->s = nullptr;
}

// The slot's qt are about to point into a slab or a mapping: buffers that the
// qt own from an earlier quantize-at-load fill are released first.
static void drop_owned(expert_slot* slot) {
    if (slot->backing != EXPERT_OWNED) return;
    qt* ts[3] = {&slot->gate, &slot->up, &slot->down};
    for (qt* t : ts) {
        free_distinct(t);
        clear_data(t);
    }
}

static void point_at(proj& p, const uint8_t* data, const float* scales) {
    qt* t = p.t;
    t->type = p.kind;
    t->w = nullptr;
    t->q8 = (int8_t*)data;
    t->qp = (uint8_t*)data;
    t->s = (float*)scales;
    t->rows = p.rows;
    t->cols = p.cols;
}

static volatile uint8_t g_touch_sink;

// Faults the pages in now instead of inside the matrix kernels.
static void touch_pages(const uint8_t* p, int64_t size) {
    uint8_t acc = 0;
    for (int64_t o = 0; o < size; o += PAGE) acc ^= ((const volatile uint8_t*)p)[o];
    g_touch_sink = acc;
}

// Whether every page of [p, p + len) (p page-aligned) is in the page cache.
static bool resident(const uint8_t* p, int64_t len) {
    enum { BATCH = 1024 };
    unsigned char v[BATCH];
    for (int64_t o = 0; o < len; o += BATCH * PAGE) {
        const int64_t n = len - o < BATCH * PAGE ? len - o : BATCH * PAGE;
        if (mincore((void*)(p + o), (size_t)n, v) != 0) return false;
        for (int64_t i = 0; i < (n + PAGE - 1) / PAGE; i++)
            if (!(v[i] & 1)) return false;
    }
    return true;
}

static bool try_views(expert_slot* slot, proj* ps, int32_t e) {
    const uint8_t* wb[3];
    const uint8_t* qb[3];
    int64_t wbytes[3] = {0, 0, 0}, qbytes[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        wb[i] = map_find(ps[i].w->fd, &wbytes[i]);
        qb[i] = map_find(ps[i].q->fd, &qbytes[i]);
    }
    for (int i = 0; i < 3; i++) {
        if (!wb[i] || !qb[i]) return false;
        if (ps[i].w->offset % 4 || ps[i].q->offset % 4) return false;
        // A page of the mapping past the end of the file faults when touched.
        if (!inside(ps[i].w, wbytes[i]) || !inside(ps[i].q, qbytes[i])) return false;
    }
    drop_owned(slot);
    for (int i = 0; i < 3; i++) {
        const uint8_t* data = wb[i] + ps[i].w->offset;
        const uint8_t* sc = qb[i] + ps[i].q->offset;
        point_at(ps[i], data, (const float*)sc);
        uintptr_t lo = (uintptr_t)data / ADVISE_ALIGN * ADVISE_ALIGN;
        const int64_t span = ps[i].w->size + ADVISE_ALIGN;
        // The advice walks every page even when all are cached, at several
        // times the cost of this check; it can only start reads of missing ones.
        if (!resident((const uint8_t*)lo, span)) madvise((void*)lo, (size_t)span, MADV_WILLNEED);
        touch_pages(data, ps[i].w->size);
        if (ps[i].w->size > 0) g_touch_sink = data[ps[i].w->size - 1];
        touch_pages(sc, ps[i].q->size);
    }
    slot->backing = EXPERT_VIEW;
    slot_set_expert(slot, e);
    return true;
}

// pread until size bytes or end of file; a short read sets no error of its
// own, so it is reported as an I/O error.
static bool pread_full(int fd, void* dst, int64_t size, int64_t off) {
    int64_t done = 0;
    while (done < size) {
        ssize_t r = pread(fd, (uint8_t*)dst + done, (size_t)(size - done), off + done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) {
            errno = EIO;
            return false;
        }
        done += r;
    }
    return true;
}

// Releases both host slabs of a slot and forgets them.
static void free_slabs(expert_slot* slot) {
    free(slot->slab);
    free(slot->fslab);
    slot->slab = nullptr;
    slot->fslab = nullptr;
    slot->slab_cap = 0;
    slot->fslab_cap = 0;
}

static int32_t alloc_slabs(expert_slot* slot, int64_t total, int64_t nf, int fatal) {
    if (!slot->slab || total + SLAB_SPARE - 1 >= slot->slab_cap) {
        free(slot->slab);
        slot->slab = nullptr;
        slot->slab_cap = 0;
        void* p = nullptr;
        if (posix_memalign(&p, (size_t)PAGE, (size_t)(total + SLAB_SPARE)) != 0) return refuse(fatal, "OOM slab\n");
        slot->slab = (uint8_t*)p;
        slot->slab_cap = total + SLAB_SPARE;
    }
    if (!slot->fslab || slot->fslab_cap < nf) {
        free(slot->fslab);
        slot->fslab = nullptr;
        slot->fslab_cap = 0;
        float* f = nullptr;
        if (fatal) {
            f = falloc(nf);
        } else if (nf >= 0 && nf <= FLOATS_MAX) {
            f = (float*)malloc(nf > 0 ? (size_t)nf * sizeof(float) : 1);
        }
        if (!f) {
            free(slot->slab);
            slot->slab = nullptr;
            slot->slab_cap = 0;
            return refuse(0, "OOM fslab\n");
        }
        slot->fslab = f;
        slot->fslab_cap = nf;
    }
    return 0;
}

// Direct read of the three back-to-back tensors through the shard's O_DIRECT
// descriptor; false (no message) sends the caller to the buffered read.
static bool direct_read(const model* m, expert_slot* slot, const st_tensor* first, int64_t total, int64_t* base) {
    const st_index& ix = m->st;
    int32_t nf = ix.nfiles < ST_MAX_SHARDS ? ix.nfiles : ST_MAX_SHARDS;
    for (int32_t i = 0; i < nf; i++) {
        if (ix.fd[i] != first->fd) continue;
        if (ix.fd_direct[i] < 0) return false;
        int64_t z = first->offset % PAGE;
        int64_t len = (z + total + PAGE - 1) / PAGE * PAGE;
        ssize_t r = pread(ix.fd_direct[i], slot->slab, (size_t)len, first->offset - z);
        if (r < 0 || (int64_t)r < z + total) return false;
        *base = z;
        return true;
    }
    return false;
}

// One run of weight bytes: its file range and where it lands in the slab.
struct wrange {
    int fd;
    int64_t off, len;  // bytes in the file
    int64_t at;        // slab offset
};

// One pre-quantized load between its checks and its reads.
struct load_plan {
    char names[3][NAME_CAP];
    proj ps[3];
    int64_t total;            // weight bytes of the three tensors
    wrange r[3];              // ascending file offset, back to back in the slab from 0
    int32_t nr;               // 1 when the tensors lie back to back in one shard, else 3
    const st_tensor* lowest;  // where a DROP range starts
    int32_t state;            // LOAD_DONE / LOAD_READ
    int32_t read;             // the weights are in the slab already (direct read)
    int32_t pieces;           // the page cache held every weight page: copied in pieces
    int32_t uncached;         // a piece was not in the page cache; atomic
};
enum { LOAD_DONE = 1, LOAD_READ = 2 };

// Ascending file offset (equal offsets keep the order gate, up, down), each
// tensor's slab offset, and whether the three lie back to back in one shard.
static void plan_ranges(load_plan* p) {
    proj* o[3] = {&p->ps[0], &p->ps[1], &p->ps[2]};
    for (int i = 1; i < 3; i++)
        for (int j = i; j > 0 && o[j]->w->offset < o[j - 1]->w->offset; j--) {
            proj* t = o[j];
            o[j] = o[j - 1];
            o[j - 1] = t;
        }
    const st_tensor *a = o[0]->w, *b = o[1]->w, *c = o[2]->w;
    const bool contiguous = a->fd == b->fd && b->fd == c->fd && a->offset + a->size == b->offset &&
                            b->offset + b->size == c->offset;
    int64_t at = 0;
    for (int i = 0; i < 3; i++) {
        o[i]->slab_off = at;
        p->r[i] = {o[i]->w->fd, o[i]->w->offset, o[i]->w->size, at};
        at += o[i]->w->size;
    }
    p->nr = contiguous ? 1 : 3;
    if (contiguous) p->r[0].len = p->total;
    p->lowest = a;
}

// The direct read of back-to-back tensors; on success every tensor moves up
// by the rounding of the first one's offset.
static void read_direct(const model* m, expert_slot* slot, load_plan* p) {
    int64_t base = 0;
    if (p->nr != 1 || !direct_read(m, slot, p->lowest, p->total, &base)) return;
    for (proj& q : p->ps) q.slab_off += base;
    p->read = 1;
}

// The blocking reads: one per run of bytes, so back-to-back tensors are one request.
static int32_t read_weights(expert_slot* slot, const load_plan* p, int fatal) {
    for (int32_t i = 0; i < p->nr; i++) {
        const wrange& r = p->r[i];
        if (!pread_full(r.fd, slot->slab + r.at, r.len, r.off)) {
            if (fatal) die_perror("pread expert");
            perror("pread expert");
            return -1;
        }
    }
    return 0;
}

// Copies len bytes that the page cache holds. False when part of them is not
// there (nothing waits for the disk: the expert's one blocking read follows)
// or the read failed (that read reports it).
static bool read_cached(int fd, uint8_t* dst, int64_t len, int64_t off) {
    int64_t done = 0;
    while (done < len) {
        struct iovec v = {dst + done, (size_t)(len - done)};
        const ssize_t r = preadv2(fd, &v, 1, off + done, RWF_NOWAIT);
        if (r < 0 && errno == EINTR) continue;
        // A file system that cannot tell what it holds: an ordinary read.
        if (r < 0 && errno == EOPNOTSUPP) return pread_full(fd, dst + done, len - done, off + done);
        if (r <= 0) return false;
        done += r;
    }
    return true;
}

// The page-cache statistics call of the kernel (6.5 and later). The system
// headers may predate it; its number is the same on every architecture.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
struct cache_range {
    uint64_t off, len;
};
struct cache_stat {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

// Whether the page cache holds every page of the planned weight ranges, asked
// without reading anything (false when the kernel cannot tell).
static bool cached_whole(const load_plan* p) {
    for (int32_t i = 0; i < p->nr; i++) {
        const wrange& r = p->r[i];
        if (r.len <= 0) continue;
        cache_range q = {(uint64_t)r.off, (uint64_t)r.len};
        cache_stat st;
        if (syscall(__NR_cachestat, r.fd, &q, &st, 0) != 0) return false;
        const uint64_t pages = (uint64_t)((r.off + r.len - 1) / PAGE - r.off / PAGE + 1);
        if (st.nr_cache < pages) return false;
    }
    return true;
}

// Slab bytes [at, at + len) of a planned load, from the page cache.
static bool read_piece(expert_slot* slot, const load_plan* p, int64_t at, int64_t len) {
    for (int32_t i = 0; i < p->nr; i++) {
        const wrange& r = p->r[i];
        const int64_t lo = at > r.at ? at : r.at, hi = at + len < r.at + r.len ? at + len : r.at + r.len;
        if (lo < hi && !read_cached(r.fd, slot->slab + lo, hi - lo, r.off + (lo - r.at))) return false;
    }
    return true;
}

// Scales, DROP advice, and the slot's tensors pointed into the slabs.
static int32_t load_finish(expert_slot* slot, load_plan* p, int32_t e, int fatal) {
    proj* ps = p->ps;
    int64_t fi[3];
    int64_t at = 0;
    for (int i = 0; i < 3; i++) {
        fi[i] = at;
        if (!pread_full(ps[i].q->fd, slot->fslab + at, ps[i].q->size, ps[i].q->offset)) {
            if (fatal) die_perror("pread qs");
            perror("pread qs");
            return -1;
        }
        at += ps[i].q->size / 4;
    }
    // The slab now holds the bytes: the page cache need not keep a second copy.
    if (g_drop) {
        posix_fadvise(p->lowest->fd, p->lowest->offset, p->total, POSIX_FADV_DONTNEED);
        for (int i = 0; i < 3; i++) posix_fadvise(ps[i].q->fd, ps[i].q->offset, ps[i].q->size, POSIX_FADV_DONTNEED);
    }
    drop_owned(slot);
    for (int i = 0; i < 3; i++) point_at(ps[i], slot->slab + ps[i].slab_off, slot->fslab + fi[i]);
    slot->backing = EXPERT_SLAB;
    slot_set_expert(slot, e);
    return 0;
}

// Quantizing at load fills buffers that the qt own. A slot that last held a
// slab-backed or mapped expert gets fresh ones: its pointers lead into the
// slab or into a read-only mapping, which must never be written.
static void load_quantize(model* m, expert_slot* slot, proj* ps, int32_t e) {
    if (slot->backing != EXPERT_OWNED) {
        for (int i = 0; i < 3; i++) clear_data(ps[i].t);
        free_slabs(slot);
        slot->backing = EXPERT_OWNED;
    }
    for (int i = 0; i < 3; i++) qt_from_disk(m, ps[i].name, ps[i].rows, ps[i].cols, m->expert_bits, g_drop, ps[i].t);
    slot_set_expert(slot, e);
}

#if ORV_GPU
// leave: the tensors also stop being GPU-resident; otherwise their device
// placement stays for the next upload.
static void free_device_copies(expert_slot* slot, int leave) {
    qt* ts[3] = {&slot->gate, &slot->up, &slot->down};
    for (qt* t : ts) {
        if (t->dev_buf) tesk_cuda_tensor_free(t->dev_buf);
        t->dev_buf = nullptr;
        t->gpu_disabled = 0;
        if (leave) t->on_gpu = 0;
    }
}

void expert_leave_gpu(expert_slot* slot) { free_device_copies(slot, 1); }
#endif

// Everything of a load before the weight reads: device copies, lookups and
// checks, zero-copy views, quantizing at load, the slabs. p->state tells
// whether the slot is filled (LOAD_DONE) or its bytes are still to be read
// (LOAD_READ, ranges planned); -1 after a non-fatal failure.
static int32_t load_start(model* m, int32_t layer, int32_t expert, expert_slot* slot, int fatal, load_plan* p) {
    static const char* const PROJ[3] = {"gate_proj", "up_proj", "down_proj"};
#if ORV_GPU
    // A slot that changes expert drops the old expert's device copies;
    // reloading the same expert keeps them.
    if (slot->expert != expert) free_device_copies(slot, 0);
#endif
    char qs[NAME_CAP];
    const int32_t mi = m->moe_intermediate_size, hs = m->hidden_size;
    proj* ps = p->ps;
    ps[0] = {p->names[0], nullptr, nullptr, mi, hs, 0, &slot->gate, 0};
    ps[1] = {p->names[1], nullptr, nullptr, mi, hs, 0, &slot->up, 0};
    ps[2] = {p->names[2], nullptr, nullptr, hs, mi, 0, &slot->down, 0};
    p->read = 0;
    p->pieces = 0;
    p->uncached = 0;
    p->state = LOAD_DONE;
    for (int i = 0; i < 3; i++) expert_name(p->names[i], layer, expert, PROJ[i]);
    path_fmt(qs, NAME_CAP, "expert_load", "%s.qs", p->names[0]);
    if (!st_find(&m->st, qs)) {
        load_quantize(m, slot, ps, expert);
        return 0;
    }
    for (int i = 0; i < 3; i++) {
        path_fmt(qs, NAME_CAP, "expert_load", "%s.qs", p->names[i]);
        ps[i].w = st_find(&m->st, p->names[i]);
        ps[i].q = st_find(&m->st, qs);
        if (!ps[i].w || !ps[i].q) return refuse(fatal, "missing %s\n", p->names[i]);
    }
    for (int i = 0; i < 3; i++) {
        if (check_proj(ps[i], fatal) < 0) return -1;
        ps[i].kind = packed_kind(ps[i].w->size, ps[i].rows, ps[i].cols);
    }
    if (g_mmap && try_views(slot, ps, expert)) return 0;
    p->total = ps[0].w->size + ps[1].w->size + ps[2].w->size;
    const int64_t nf = (ps[0].q->size + ps[1].q->size + ps[2].q->size) / 4;
    if (alloc_slabs(slot, p->total, nf, fatal) < 0) return -1;
    plan_ranges(p);
    p->state = LOAD_READ;
    return 0;
}

int32_t expert_load(model* m, int32_t layer, int32_t expert, expert_slot* slot, int fatal) {
    load_plan p;
    if (load_start(m, layer, expert, slot, fatal, &p) < 0) return -1;
    if (p.state == LOAD_DONE) return 0;
    if (g_direct) read_direct(m, slot, &p);
    if (!p.read && read_weights(slot, &p, fatal) < 0) return -1;
    return load_finish(slot, &p, expert, fatal);
}

void expert_load_team(model* m, int32_t layer, const int32_t* ids, int32_t n, expert_slot* slots, int64_t piece) {
    if (n <= 0) return;
    char qs[NAME_CAP];
    path_fmt(qs, NAME_CAP, "expert_load", "model.layers.%d.mlp.experts.%d.gate_proj.weight.qs", (int)layer,
             (int)ids[0]);
    // Direct reads and views copy nothing from the page cache, with DROP the
    // experts come from the disk, and quantizing at load is compute: one
    // expert per thread.
    if (g_direct || g_mmap || g_drop || !st_find(&m->st, qs) || piece < 1) {
        auto one = [m, layer, ids, slots](int64_t i, int) { expert_load(m, layer, ids[i], &slots[i], 1); };
        team_for(n, one);
        return;
    }
    // Items [0, n) plan expert i and copy its first piece; the others copy
    // piece 1 + k / n of expert k % n, so the first waits for a plan are
    // the rarest. Whoever finishes an expert's last piece completes it: no
    // thread waits for the whole step in between.
    const int64_t most = 3 * (int64_t)m->moe_intermediate_size * m->hidden_size;  // one byte per weight
    const int64_t per = most > piece ? (most + piece - 1) / piece : 1;
    std::vector<load_plan> plans((size_t)n);
    std::vector<std::atomic<int64_t>> ready((size_t)n), left((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        ready[(size_t)i].store(0, std::memory_order_relaxed);
        left[(size_t)i].store(per, std::memory_order_relaxed);
    }
    auto item = [&](int64_t k, int) {
        const int64_t i = k < n ? k : (k - n) % n, q = k < n ? 0 : 1 + (k - n) / n;
        load_plan& p = plans[(size_t)i];
        if (k < n) {
            load_start(m, layer, ids[i], &slots[i], 1, &p);
            p.pieces = p.state == LOAD_READ && cached_whole(&p);
            ready[(size_t)i].store(1, std::memory_order_release);
            // What must come from the disk is one request, as alone.
            if (p.state == LOAD_READ && !p.pieces) read_weights(&slots[i], &p, 1);
        } else {
            team_wait_count(&ready[(size_t)i], 1);
        }
        const int64_t at = q * piece;
        if (p.pieces && at < p.total &&
            !read_piece(&slots[i], &p, at, p.total - at < piece ? p.total - at : piece))
            __atomic_store_n(&p.uncached, 1, __ATOMIC_RELAXED);
        if (left[(size_t)i].fetch_sub(1, std::memory_order_acq_rel) != 1 || p.state != LOAD_READ) return;
        if (__atomic_load_n(&p.uncached, __ATOMIC_RELAXED)) read_weights(&slots[i], &p, 1);
        load_finish(&slots[i], &p, ids[i], 1);
    };
    team_for(n * per, item);
}

void expert_prefetch(model* m, int32_t layer, int32_t expert) {
    static const char* const SUFFIX[3] = {"gate_proj.weight", "up_proj.weight", "down_proj.weight"};
    char name[NAME_CAP], qs[NAME_CAP];
    for (const char* sfx : SUFFIX) {
        path_fmt(name, NAME_CAP, "expert_prefetch", "model.layers.%d.mlp.experts.%d.%s", (int)layer, (int)expert, sfx);
        const st_tensor* t = st_find(&m->st, name);
        if (t) posix_fadvise(t->fd, t->offset, t->size, POSIX_FADV_WILLNEED);
        path_fmt(qs, NAME_CAP, "expert_prefetch", "%s.qs", name);
        t = st_find(&m->st, qs);
        if (t) posix_fadvise(t->fd, t->offset, t->size, POSIX_FADV_WILLNEED);
    }
}

void expert_host_release(model* m, expert_slot* slot) {
    if (!slot->slab && !slot->fslab) return;
    // Experts quantized at load and zero-copy views keep their host data; a
    // view may still carry the slab of an earlier fill, reused later.
    if (slot->backing != EXPERT_SLAB) return;
    if (slot->slab) munlock(slot->slab, (size_t)slot->slab_cap);
    if (slot->fslab) munlock(slot->fslab, (size_t)slot->fslab_cap * sizeof(float));
    qt* ts[3] = {&slot->gate, &slot->up, &slot->down};
    int64_t b = 0;
    for (qt* t : ts) b += qt_bytes(t->type, t->rows, t->cols);
    free_slabs(slot);
    for (qt* t : ts) clear_data(t);
    slot->backing = EXPERT_OWNED;
    m->resident_bytes -= b;
    if (m->resident_bytes < 0) m->resident_bytes = 0;
}

static int64_t tensor_size(const model* m, const char* name) {
    const st_tensor* t = st_find(&m->st, name);
    return t ? t->size : -1;
}

int64_t expert_bytes_probe(model* m, int bits) {
    static const char* const PROJ[3] = {"gate_proj", "up_proj", "down_proj"};
    char name[NAME_CAP], qs[NAME_CAP];
    int32_t L = m->first_k_dense_replace;
    expert_name(name, L, 0, "gate_proj");
    if (tensor_size(m, name) > 0) {
        int64_t sum = 0;
        for (const char* p : PROJ) {
            expert_name(name, L, 0, p);
            sum += tensor_size(m, name);
            path_fmt(qs, NAME_CAP, "expert_bytes_probe", "%s.qs", name);
            int64_t q = tensor_size(m, qs);
            if (q > 0) sum += q;
        }
        if (sum > 0) return sum;
    }
    return 2 * tbytes(m->moe_intermediate_size, m->hidden_size, bits) +
           tbytes(m->hidden_size, m->moe_intermediate_size, bits);
}

int64_t tbytes(int32_t rows, int32_t cols, int bits) {
    int64_t r = rows, c = cols;
    if (bits > 15) return r * c * 4;
    if (bits > 4) return r * c + 4 * r;
    // Also the estimate for 2-bit experts, whose rows pack tighter.
    return r * ((c + 1) / 2) + 4 * r;
}
