// KV persistence file of a conversation slot: a 40-byte header and one
// fixed-size record per position, so record i is found by one seek and an
// append writes only the positions added since the last one.
//
// What is on disk is never lost or spliced: records are written and synced
// before the count that covers them, and before records the count covers are
// overwritten, the count is lowered below them first. A crash or a failed
// write at any point leaves a count that names complete records of one
// conversation.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/settings.h"
#include "frontend/slots.h"
#include "runtime/common.h"
#include "runtime/model.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file's integers and floats are little-endian");

ssize_t (*g_kv_pwrite)(int, const void*, size_t, off_t) = pwrite;

static const char KV_MAGIC[8] = {'T', 'E', 'S', 'K', 'K', 'V', '1', '\0'};
static const off_t KV_COUNT_AT = 32;
// Records are staged in chunks of about this many bytes (at least one record).
static const int64_t KV_CHUNK = 1 << 20;

static bool has_ik(const model* m, int32_t l) { return m->dsa_on && m->index_full[l]; }

static int32_t ik_layers(const model* m) {
    int32_t I = 0;
    for (int32_t l = 0; l < m->num_hidden_layers; l++) I += has_ik(m, l);
    return I;
}

int64_t kv_record_bytes(const model* m) {
    int64_t R = 4 + (int64_t)m->num_hidden_layers * (m->kv_lora_rank + m->qk_rope_head_dim) * 4;
    if (m->dsa_on) R += (int64_t)ik_layers(m) * m->index_head_dim * 4;
    return R;
}

static void hdr_fill(const model* m, uint8_t* h, int32_t count) {
    const int32_t f[8] = {m->num_hidden_layers, m->kv_lora_rank,  m->qk_rope_head_dim,
                          m->dsa_on ? m->index_head_dim : 0, ik_layers(m), m->vocab_size, count, 0};
    memcpy(h, KV_MAGIC, 8);
    memcpy(h + 8, f, sizeof f);
}

// Magic and the six shape fields (offsets 0..31) must equal this model's.
static bool hdr_matches(const model* m, const uint8_t* h, int32_t* count) {
    uint8_t want[KV_HDR_BYTES];
    hdr_fill(m, want, 0);
    if (memcmp(h, want, KV_COUNT_AT) != 0) return false;
    memcpy(count, h + KV_COUNT_AT, 4);
    return true;
}

static int write_full(int fd, const void* buf, size_t n, off_t off) {
    const char* p = (const char*)buf;
    while (n > 0) {
        ssize_t w = g_kv_pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
        off += w;
    }
    return 0;
}

// Bytes read, short only at the end of the file or on an error.
static size_t read_full(int fd, void* buf, size_t n, off_t off) {
    char* p = (char*)buf;
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, off + (off_t)got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

// The count, then a sync, so nothing later is reordered before it.
static int write_count(int fd, int32_t count) {
    if (write_full(fd, &count, 4, KV_COUNT_AT)) return -1;
    return fdatasync(fd);
}

static void record_pack(const model* m, const kv_cache* kv, const int32_t* toks, int64_t i, uint8_t* out) {
    const int64_t kr = m->kv_lora_rank, rp = m->qk_rope_head_dim, ih = m->index_head_dim;
    memcpy(out, &toks[i], 4);
    out += 4;
    for (int32_t l = 0; l < m->num_hidden_layers; l++) {
        memcpy(out, kv->lat[l] + i * kr, (size_t)kr * 4);
        out += kr * 4;
        memcpy(out, kv->pe[l] + i * rp, (size_t)rp * 4);
        out += rp * 4;
    }
    for (int32_t l = 0; l < m->num_hidden_layers; l++) {
        if (!has_ik(m, l)) continue;
        memcpy(out, kv->ik[l] + i * ih, (size_t)ih * 4);
        out += ih * 4;
    }
}

// Returns false, storing nothing, for a token id outside the vocabulary.
static bool record_unpack(const model* m, kv_cache* kv, int32_t* toks, int64_t i, const uint8_t* in) {
    const int64_t kr = m->kv_lora_rank, rp = m->qk_rope_head_dim, ih = m->index_head_dim;
    int32_t id;
    memcpy(&id, in, 4);
    if (id < 0 || id >= m->vocab_size) return false;
    toks[i] = id;
    in += 4;
    for (int32_t l = 0; l < m->num_hidden_layers; l++) {
        memcpy(kv->lat[l] + i * kr, in, (size_t)kr * 4);
        in += kr * 4;
        memcpy(kv->pe[l] + i * rp, in, (size_t)rp * 4);
        in += rp * 4;
    }
    for (int32_t l = 0; l < m->num_hidden_layers; l++) {
        if (!has_ik(m, l)) continue;
        memcpy(kv->ik[l] + i * ih, in, (size_t)ih * 4);
        in += ih * 4;
    }
    return true;
}

static int64_t chunk_records(int64_t R) { return std::max<int64_t>(1, KV_CHUNK / R); }

static int write_records(const model* m, const kv_cache* kv, const int32_t* toks, int fd, int32_t from,
                         int32_t to) {
    const int64_t R = kv_record_bytes(m), per = chunk_records(R);
    std::vector<uint8_t> buf((size_t)(std::min<int64_t>(per, to - from) * R));
    for (int64_t i = from; i < to; i += per) {
        const int64_t c = std::min<int64_t>(per, to - i);
        for (int64_t j = 0; j < c; j++) record_pack(m, kv, toks, i + j, buf.data() + j * R);
        if (write_full(fd, buf.data(), (size_t)(c * R), (off_t)(KV_HDR_BYTES + i * R))) return -1;
    }
    return 0;
}

// Opens the bound slot's file for an append, creating it when it is missing.
// *count receives the valid records it holds; a file that is new, cut short
// or of another model gets this model's header with count 0 first.
static int open_for_append(const model* m, const kv_cache* kv, int32_t* count) {
    int fd = open(kv->path, O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = open(kv->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    uint8_t h[KV_HDR_BYTES];
    if (read_full(fd, h, sizeof h, 0) == sizeof h && hdr_matches(m, h, count)) {
        if (*count < 0) *count = 0;
        return fd;
    }
    hdr_fill(m, h, 0);
    if (write_full(fd, h, sizeof h, 0) || fdatasync(fd)) {
        close(fd);
        return -1;
    }
    *count = 0;
    return fd;
}

void kv_disk_append(model* m, const int32_t* toks, int32_t n) {
    kv_cache* kv = m->kv_cur;
    if (!g_kvsave || !kv || kv->n_disk >= n) return;
    int32_t disk = 0;  // valid records the file's count names right now
    int fd = open_for_append(m, kv, &disk);
    if (fd < 0) {
        // An unwritable directory: the conversation is simply not persisted.
        return;
    }
    // A file that lost records since the last append (removed, replaced)
    // is rewritten from where it ends, so the count never spans a hole.
    const int32_t from = std::min(kv->n_disk, disk);
    bool ok = true;
    if (disk > from) {
        ok = write_count(fd, from) == 0;
        if (ok) disk = from;
    }
    ok = ok && write_records(m, kv, toks, fd, from, n) == 0 && fdatasync(fd) == 0;
    ok = ok && write_count(fd, n) == 0;
    close(fd);
    kv->n_disk = ok ? n : std::min(kv->n_disk, disk);
}

void kv_disk_shorten(model* m, int32_t k) {
    kv_cache* kv = m->kv_cur;
    if (!g_kvsave || !kv) return;
    const int32_t want = std::min(kv->n_disk, std::max(k, 0));
    int fd = open(kv->path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        kv->n_disk = 0;
        return;
    }
    uint8_t h[KV_HDR_BYTES];
    int32_t disk = 0;
    if (read_full(fd, h, sizeof h, 0) != sizeof h || !hdr_matches(m, h, &disk)) {
        // Holds none of this conversation: the next append starts it over.
        close(fd);
        kv->n_disk = 0;
        return;
    }
    // A failed write leaves the old count over records that are still intact;
    // the next append lowers it before it overwrites any of them.
    if (disk > want) write_count(fd, want);
    close(fd);
    kv->n_disk = std::max(0, std::min(want, disk));
}

static void start_empty(serve_ctx* s) {
    s->n = 0;
    s->kv.n_disk = 0;
    s->fresh = 1;
}

// Complete records read into the slot, up to the first short or invalid one.
static int32_t read_records(const model* m, serve_ctx* s, int fd, int32_t count) {
    const int64_t R = kv_record_bytes(m), per = chunk_records(R);
    std::vector<uint8_t> buf((size_t)(std::min<int64_t>(per, count) * R));
    int64_t i = 0;
    while (i < count) {
        const int64_t c = std::min<int64_t>(per, count - i);
        const int64_t whole = (int64_t)read_full(fd, buf.data(), (size_t)(c * R), (off_t)(KV_HDR_BYTES + i * R)) / R;
        for (int64_t j = 0; j < whole; j++, i++)
            if (!record_unpack(m, &s->kv, s->toks, i, buf.data() + j * R)) return (int32_t)i;
        if (whole < c) break;
    }
    return (int32_t)i;
}

void kv_disk_resume(model* m, serve_ctx* s, int32_t ctx_tokens) {
    start_empty(s);
    int fd = open(s->kv.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t h[KV_HDR_BYTES];
    int32_t count = 0;
    if (read_full(fd, h, sizeof h, 0) != sizeof h || !hdr_matches(m, h, &count)) {
        fprintf(stderr, "[KV] ignoring .tesk_kv from a different model or version\n");
        close(fd);
        return;
    }
    if (count <= 0) {
        close(fd);
        return;
    }
    if ((int64_t)count >= (int64_t)ctx_tokens - g_draft - 8 || count > s->kv.cap) {
        fprintf(stderr, "[KV] saved conversation (%d tokens) exceeds the context: starting over\n", count);
        close(fd);
        return;
    }
    const double t0 = now_sec();
    const int32_t got = read_records(m, s, fd, count);
    close(fd);
    if (got < 1) return;
    if (m->mtp_on) s->kv.start[m->num_hidden_layers] = -1;
    fprintf(stderr, "[KV] resumed conversation from disk: %d tokens in %.1fs (no re-prefill)\n", got,
            now_sec() - t0);
    s->n = got;
    s->kv.n_disk = got;
    s->fresh = 0;
}
