// Checkpoint index: opens every safetensors shard of a model directory,
// turns each header into index entries and answers every later read by name.
// The header is untrusted: every length, offset and shape is checked against
// the file before any of it can index memory.
#include "runtime/st.h"

// GCC 12 spells "undefined" vector operands of its AVX-512 intrinsics as
// self-initialised variables and then warns about them where they inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/json.h"
#include "runtime/model.h"

enum { ST_PATH_CAP = 1024 };

// The directory scan collects and sorts shard paths here.
static char g_st_files[ST_MAX_SHARDS][ST_PATH_CAP];

uint64_t st_hash(const void* bytes, int64_t len) {
    const unsigned char* p = (const unsigned char*)bytes;
    uint64_t h = 0x14650fb0739d0383ULL;
    for (int64_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

static uint64_t name_hash(const char* name) { return st_hash(name, (int64_t)strlen(name)); }

// Hundreds of shards, each opened twice, exceed the usual soft limit.
static void raise_nofile() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);  // best effort: a later open reports its own failure
}

// Positional read of exactly len bytes, looping because one pread returns at
// most about 2 GiB. Returns the bytes read (less than len at end of file) or
// -1 with errno set.
static int64_t pread_full(int fd, void* dst, int64_t len, int64_t off) {
    int64_t got = 0;
    while (got < len) {
        ssize_t r = pread(fd, (char*)dst + got, (size_t)(len - got), (off_t)(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += r;
    }
    return got;
}

// A failed read reports the system error; a short one sets none, so it says
// how far it got instead of a misleading "Success".
[[noreturn]] static void read_failed(const char* what, const char* path, int64_t got, int64_t want) {
    if (got < 0) die_perror(what);
    die("%s: short read of %s (%lld of %lld bytes)\n", what, path, (long long)got, (long long)want);
}

static bool has_shard_suffix(const char* name) {
    const char* dot = strrchr(name, '.');
    return dot && strcmp(dot, ".safetensors") == 0;
}

static int cmp_path(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

// Fills g_st_files with the shard paths of dir in byte order; returns the count.
static int scan_dir(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) die_perror(dir);
    int n = 0;
    for (struct dirent* e; (e = readdir(d)) != nullptr;) {
        if (!has_shard_suffix(e->d_name)) continue;
        if (n == ST_MAX_SHARDS) die("too many shards (>%d): raise ST_MAX_SHARDS\n", ST_MAX_SHARDS);
        path_fmt(g_st_files[n], ST_PATH_CAP, "st_init", "%s/%s", dir, e->d_name);
        n++;
    }
    closedir(d);
    qsort(g_st_files, (size_t)n, ST_PATH_CAP, cmp_path);
    return n;
}

// A JSON number that is a whole number in [0, 2^63): the only form a shape
// dimension or data offset may take. Anything else would make the conversion
// to 64 bits undefined or silently change the value.
static bool j_count(const jval* v, int64_t* out) {
    if (!v || v->kind != J_NUM) return false;
    double d = v->num;
    if (!(d >= 0.0) || !(d < 9223372036854775808.0) || d != floor(d)) return false;
    *out = (int64_t)d;
    return true;
}

static int32_t dtype_code(const char* s) {
    if (strcmp(s, "BF16") == 0) return ST_BF16;
    if (strcmp(s, "F16") == 0) return ST_F16;
    if (strcmp(s, "F32") == 0) return ST_F32;
    if (strcmp(s, "U8") == 0 || strcmp(s, "I8") == 0) return ST_I8;
    return -1;
}

static int64_t dtype_width(int32_t dtype) { return dtype == ST_F32 ? 4 : dtype == ST_I8 ? 1 : 2; }

static void append_entry(st_index* ix, const st_tensor& e) {
    if (ix->n == ix->cap) {
        if (ix->cap > INT32_MAX / 2) die("st_init: more than %d tensors\n", ix->cap);
        ix->cap *= 2;
        ix->t = (st_tensor*)xrealloc(ix->t, (size_t)ix->cap * sizeof(st_tensor));
    }
    ix->t[ix->n++] = e;
}

// One header member into one entry; data_size is the shard's data area.
static void add_member(st_index* ix, const char* path, int fd, const char* name, const jval* v, uint64_t hlen,
                       int64_t data_size) {
    if (!v || v->kind != J_OBJ) die("st_init: %s: tensor %s: value is not an object\n", path, name);
    const jval* dt = j_get(v, "dtype");
    const jval* offs = j_get(v, "data_offsets");
    const jval* shape = j_get(v, "shape");
    if (!dt || dt->kind != J_STR) die("st_init: %s: tensor %s: dtype is not a string\n", path, name);
    int64_t begin = 0, end = 0;
    if (!offs || offs->kind != J_ARR || offs->n != 2 || !j_count(offs->items[0], &begin) ||
        !j_count(offs->items[1], &end))
        die("st_init: %s: tensor %s: data_offsets is not two non-negative integers\n", path, name);
    if (!shape || shape->kind != J_ARR)
        die("st_init: %s: tensor %s: shape is not an array of non-negative integers\n", path, name);
    int32_t code = dtype_code(dt->str);
    if (code < 0) die("unsupported dtype: %s\n", dt->str);

    st_tensor e;
    memset(&e, 0, sizeof e);
    e.ndim = shape->n;
    e.shape = (int64_t*)xcalloc((size_t)(shape->n > 0 ? shape->n : 1), sizeof(int64_t));
    int64_t numel = 1;
    for (int32_t k = 0; k < shape->n; k++) {
        if (!j_count(shape->items[k], &e.shape[k]))
            die("st_init: %s: tensor %s: shape is not an array of non-negative integers\n", path, name);
        if (__builtin_mul_overflow(numel, e.shape[k], &numel))
            die("st_init: %s: tensor %s: shape element count overflows 64 bits\n", path, name);
    }
    if (begin > end || end > data_size)
        die("st_init: %s: tensor %s: data_offsets [%lld, %lld] outside the data area of %lld bytes\n", path, name,
            (long long)begin, (long long)end, (long long)data_size);
    int64_t want = 0;
    if (__builtin_mul_overflow(numel, dtype_width(code), &want) || want != end - begin)
        die("st_init: %s: tensor %s: %lld data bytes for %lld elements of %s\n", path, name,
            (long long)(end - begin), (long long)numel, dt->str);

    e.name = xstrdup(name);
    e.fd = fd;
    e.offset = begin + (int64_t)hlen + 8;
    e.size = end - begin;
    e.dtype = code;
    e.numel = numel;
    append_entry(ix, e);
}

static void load_shard(st_index* ix, const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) die_perror(path);
    int k = ix->nfiles++;
    ix->fd[k] = fd;
    ix->fd_direct[k] = open(path, O_RDONLY | O_DIRECT);
    ix->path[k] = xstrdup(path);

    struct stat sb;
    if (fstat(fd, &sb) != 0) die_perror(path);
    int64_t fsize = (int64_t)sb.st_size;
    unsigned char lenb[8];
    int64_t got = pread_full(fd, lenb, 8, 0);
    if (got != 8) read_failed("pread hlen", path, got, 8);
    uint64_t hlen = 0;
    for (int i = 7; i >= 0; i--) hlen = hlen << 8 | lenb[i];
    // Checked before N + 1 bytes are allocated: N comes from the file and N + 1 may wrap.
    if (hlen > (uint64_t)(fsize - 8))
        die("st_init: %s: header length %llu exceeds the file (%lld bytes)\n", path, (unsigned long long)hlen,
            (long long)fsize);
    char* text = (char*)xmalloc((size_t)hlen + 1);
    got = pread_full(fd, text, (int64_t)hlen, 8);
    if (got != (int64_t)hlen) read_failed("pread hdr", path, got, (int64_t)hlen);
    text[hlen] = 0;
    const char* cur = text;
    jval* root = j_parse_val(&cur);  // the tree stays for the life of the process
    if (root->kind != J_OBJ) die("st_init: %s: header is not a JSON object\n", path);
    int64_t data_size = fsize - 8 - (int64_t)hlen;
    for (int32_t i = 0; i < root->n; i++) {
        if (strcmp(root->keys[i], "__metadata__") == 0) continue;
        add_member(ix, path, fd, root->keys[i], root->items[i], hlen, data_size);
    }
    free(text);
}

// Open addressing at most half full: a lookup is one hash and a short walk.
static void build_hash(st_index* ix) {
    int64_t want = 2 * (int64_t)ix->n, hs = 1;
    while (hs < want) hs *= 2;
    if (hs > INT32_MAX) die("st_init: %d tensors exceed the name table\n", ix->n);
    ix->hsize = (int32_t)hs;
    ix->hash = (int32_t*)xmalloc((size_t)hs * sizeof(int32_t));
    for (int64_t i = 0; i < hs; i++) ix->hash[i] = -1;
    uint64_t mask = (uint64_t)hs - 1;
    for (int32_t i = 0; i < ix->n; i++) {
        uint64_t h = name_hash(ix->t[i].name) & mask;
        while (ix->hash[h] >= 0) h = (h + 1) & mask;
        ix->hash[h] = i;
    }
}

void st_init(st_index* ix, const char* dir) {
    raise_nofile();
    memset(ix, 0, sizeof *ix);
    ix->cap = 4096;
    ix->t = (st_tensor*)xmalloc((size_t)ix->cap * sizeof(st_tensor));
    int n = scan_dir(dir);
    for (int i = 0; i < n; i++) load_shard(ix, g_st_files[i]);
    build_hash(ix);
}

const st_tensor* st_find(const st_index* ix, const char* name) {
    if (ix->hsize <= 0 || !ix->hash) return nullptr;
    uint64_t mask = (uint64_t)ix->hsize - 1;
    for (uint64_t h = name_hash(name) & mask;; h = (h + 1) & mask) {
        int32_t i = ix->hash[h];
        if (i < 0) return nullptr;
        if (strcmp(ix->t[i].name, name) == 0) return &ix->t[i];
    }
}

static const st_tensor* find_or_die(const st_index* ix, const char* name) {
    const st_tensor* t = st_find(ix, name);
    if (!t) die("missing tensor: %s\n", name);
    return t;
}

static const char* shard_path(const st_index* ix, int fd) {
    for (int i = 0; i < ix->nfiles; i++)
        if (ix->fd[i] == fd) return ix->path[i];
    return "?";
}

// Length 0 would advise the whole rest of the file.
void st_drop(const st_tensor* t) {
    if (t->size > 0) posix_fadvise(t->fd, (off_t)t->offset, (off_t)t->size, POSIX_FADV_DONTNEED);
}

void st_read_raw(const st_index* ix, const char* name, void* dst, int drop) {
    const st_tensor* t = find_or_die(ix, name);
    int64_t got = pread_full(t->fd, dst, t->size, t->offset);
    if (got != t->size) read_failed("pread raw", shard_path(ix, t->fd), got, t->size);
    if (drop) st_drop(t);
}

// Exact: every half value, subnormals included, has a float twin; NaN
// payloads move into the top of the float mantissa unchanged.
static inline uint32_t f16_bits_to_f32(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t e = (h >> 10) & 0x1fu;
    uint32_t m = h & 0x3ffu;
    if (e == 0x1f) return sign | 0x7f800000u | m << 13;
    if (e != 0) return sign | (e + 112) << 23 | m << 13;
    if (m == 0) return sign;
    uint32_t fe = 113;  // exponent of 2^-14, the subnormal scale, before normalising
    while (!(m & 0x400u)) {
        m <<= 1;
        fe--;
    }
    return sign | fe << 23 | (m & 0x3ffu) << 13;
}

// The same per element, 16 or 8 at a time: normal halves move their
// exponent and mantissa up and rebias, infinities and NaNs keep their
// payload under an all-ones exponent, and a subnormal half is its mantissa
// times 2^-24, which a float holds exactly.
#if defined(ORV_ISA512)
static inline __m512i f16x16_to_f32(__m256i h16) {
    const __m512i h = _mm512_cvtepu16_epi32(h16);
    const __m512i mag = _mm512_and_si512(h, _mm512_set1_epi32(0x7fff));
    const __m512i sign = _mm512_slli_epi32(_mm512_and_si512(h, _mm512_set1_epi32(0x8000)), 16);
    const __m512i e = _mm512_srli_epi32(mag, 10);
    __m512i r = _mm512_add_epi32(_mm512_slli_epi32(mag, 13), _mm512_set1_epi32(112 << 23));
    const __mmask16 special = _mm512_cmpeq_epi32_mask(e, _mm512_set1_epi32(31));
    r = _mm512_mask_or_epi32(r, special, _mm512_slli_epi32(_mm512_and_si512(mag, _mm512_set1_epi32(0x3ff)), 13),
                             _mm512_set1_epi32(0x7f800000));
    const __mmask16 sub = _mm512_cmpeq_epi32_mask(e, _mm512_setzero_si512());
    const __m512 subv = _mm512_mul_ps(_mm512_cvtepi32_ps(mag), _mm512_set1_ps(0x1p-24f));
    r = _mm512_mask_mov_epi32(r, sub, _mm512_castps_si512(subv));
    return _mm512_or_si512(r, sign);
}
#elif defined(ORV_ISA256)
static inline __m256i f16x8_to_f32(__m128i h8) {
    const __m256i h = _mm256_cvtepu16_epi32(h8);
    const __m256i mag = _mm256_and_si256(h, _mm256_set1_epi32(0x7fff));
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(h, _mm256_set1_epi32(0x8000)), 16);
    const __m256i e = _mm256_srli_epi32(mag, 10);
    __m256i r = _mm256_add_epi32(_mm256_slli_epi32(mag, 13), _mm256_set1_epi32(112 << 23));
    const __m256i special = _mm256_cmpeq_epi32(e, _mm256_set1_epi32(31));
    const __m256i inf_nan =
        _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(mag, _mm256_set1_epi32(0x3ff)), 13), _mm256_set1_epi32(0x7f800000));
    r = _mm256_blendv_epi8(r, inf_nan, special);
    const __m256i sub = _mm256_cmpeq_epi32(e, _mm256_setzero_si256());
    const __m256 subv = _mm256_mul_ps(_mm256_cvtepi32_ps(mag), _mm256_set1_ps(0x1p-24f));
    r = _mm256_blendv_epi8(r, _mm256_castps_si256(subv), sub);
    return _mm256_or_si256(r, sign);
}
#endif

static void to_f32(const uint16_t* src, int32_t dtype, int64_t n, float* dst) {
    int64_t i = 0;
    if (dtype == ST_BF16) {
#if defined(ORV_ISA512)
        for (; i + 16 <= n; i += 16)
            _mm512_storeu_si512(dst + i, _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i*)(src + i))), 16));
#elif defined(ORV_ISA256)
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_si256((__m256i*)(dst + i), _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)(src + i))), 16));
#endif
        for (; i < n; i++) {
            uint32_t b = (uint32_t)src[i] << 16;
            memcpy(&dst[i], &b, 4);
        }
        return;
    }
#if defined(ORV_ISA512)
    for (; i + 16 <= n; i += 16) _mm512_storeu_si512(dst + i, f16x16_to_f32(_mm256_loadu_si256((const __m256i*)(src + i))));
#elif defined(ORV_ISA256)
    for (; i + 8 <= n; i += 8) _mm256_storeu_si256((__m256i*)(dst + i), f16x8_to_f32(_mm_loadu_si128((const __m128i*)(src + i))));
#endif
    for (; i < n; i++) {
        uint32_t b = f16_bits_to_f32(src[i]);
        memcpy(&dst[i], &b, 4);
    }
}

// Half-width elements are read in pieces through a buffer of the calling
// thread that only grows, so a float tensor never needs a second copy of
// itself in memory.
static const int64_t HALF_PIECE = 1 << 20;  // elements
static thread_local uint16_t* t_half_buf;
static thread_local int64_t t_half_cap;

void st_read_f32_part(const st_index* ix, const st_tensor* t, int64_t first, int64_t count, float* dst) {
    if (t->dtype == ST_I8) die("st_read_f32: %s holds raw bytes (U8/I8), not floats\n", t->name);
    // The index guarantees size == numel x element width.
    if (first < 0 || count < 0 || first > t->numel || count > t->numel - first)
        die("st_read_f32: elements %lld..%lld outside %s (%lld)\n", (long long)first, (long long)(first + count),
            t->name, (long long)t->numel);
    if (t->dtype == ST_F32) {
        int64_t got = pread_full(t->fd, dst, count * 4, t->offset + first * 4);
        if (got != count * 4) read_failed("pread data", shard_path(ix, t->fd), got, count * 4);
        return;
    }
    for (int64_t done = 0; done < count;) {
        const int64_t n = count - done < HALF_PIECE ? count - done : HALF_PIECE;
        if (t_half_cap < n) {
            free(t_half_buf);
            t_half_buf = (uint16_t*)xmalloc((size_t)n * 2);
            t_half_cap = n;
        }
        int64_t got = pread_full(t->fd, t_half_buf, n * 2, t->offset + (first + done) * 2);
        if (got != n * 2) read_failed("pread data", shard_path(ix, t->fd), got, n * 2);
        to_f32(t_half_buf, t->dtype, n, dst + done);
        done += n;
    }
}

void st_read_f32(const st_index* ix, const char* name, float* dst, int drop) {
    const st_tensor* t = find_or_die(ix, name);
    st_read_f32_part(ix, t, 0, t->numel, dst);
    if (drop) st_drop(t);
}

float* ld(model* m, const char* name) {
    const st_tensor* t = st_find(&m->st, name);
    if (!t || t->numel < 0) die("missing %s\n", name);
    float* p = falloc(t->numel);
    st_read_f32(&m->st, name, p, 0);
    return p;
}
