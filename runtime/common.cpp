#include "runtime/common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

static const int64_t FALLOC_MAX = (int64_t(1) << 62) - 1;

// The first fatal error wins. Several threads can fail at once (OpenMP
// threads loading experts, say), and exit must not run twice concurrently:
// the others wait here, holding nothing, until the first ends the process.
static pthread_mutex_t g_fatal_mx = PTHREAD_MUTEX_INITIALIZER;
static thread_local bool t_fatal = false;

static void fatal_enter(int status) {
    if (t_fatal) _exit(status);  // failing again inside its own exit: leave at once
    t_fatal = true;
    int saved = errno;
    pthread_mutex_lock(&g_fatal_mx);  // never released
    errno = saved;
}

[[noreturn]] static void fatal_exit(int status) {
    fflush(stderr);
    fflush(stdout);
    exit(status);
}

void die_va(int status, const char* fmt, va_list ap) {
    fatal_enter(status);
    vfprintf(stderr, fmt, ap);
    fatal_exit(status);
}

void die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    die_va(1, fmt, ap);
}

void die_status(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    die_va(status, fmt, ap);
}

void die_perror(const char* what) {
    fatal_enter(1);
    perror(what);
    fatal_exit(1);
}

float* falloc(int64_t n) {
    if ((uint64_t)n > (uint64_t)FALLOC_MAX) die("falloc: n=%lld is out of range\n", (long long)n);
    // malloc(0) may return null: a zero count is a valid, empty buffer.
    float* p = (float*)malloc(n > 0 ? (size_t)n * sizeof(float) : 1);
    if (!p) die("OOM\n");
    return p;
}

float* falloc_zero(int64_t n) {
    float* p = falloc(n);
    if (n > 0) memset(p, 0, (size_t)n * sizeof(float));
    return p;
}

void* xmalloc(size_t bytes) {
    void* p = malloc(bytes ? bytes : 1);
    if (!p) die("OOM\n");
    return p;
}

void* xcalloc(size_t count, size_t size) {
    void* p = calloc(count ? count : 1, size ? size : 1);
    if (!p) die("OOM\n");
    return p;
}

void* xrealloc(void* p, size_t bytes) {
    void* q = realloc(p, bytes ? bytes : 1);
    if (!q) die("OOM\n");
    return q;
}

char* xstrdup(const char* s) {
    size_t n = strlen(s);
    char* p = (char*)xmalloc(n + 1);
    memcpy(p, s, n + 1);
    return p;
}

double now_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

double peak_rss_gb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_maxrss / 1048576.0;
}

void path_copy(char* dst, size_t cap, const char* what, const char* src) {
    size_t n = strlen(src);
    if (n + 1 > cap) die("%s: path too long (%zu bytes, limit %zu)\n", what, n, cap - 1);
    memcpy(dst, src, n + 1);
}

void path_fmt(char* dst, size_t cap, const char* what, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dst, cap, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n + 1 > cap) die("%s: path too long (%d bytes, limit %zu)\n", what, n, cap - 1);
}

// The size is only a hint: the file is read to its end, so a file that
// changes under us cannot overrun the buffer.
char* read_text_file(const char* path, const char* what) {
    FILE* f = fopen(path, "rb");
    if (!f) die_perror(path);
    struct stat sb;
    size_t cap = 4096;
    if (fstat(fileno(f), &sb) == 0 && sb.st_size > 0 && (uint64_t)sb.st_size < (uint64_t)SIZE_MAX / 2)
        cap = (size_t)sb.st_size + 2;  // room for the NUL and the read that sees the end
    char* buf = (char*)xmalloc(cap);
    size_t len = 0;
    for (;;) {
        if (len + 1 >= cap) {
            if (cap > SIZE_MAX / 2) die("%s: %s is too large\n", what, path);
            cap *= 2;
            buf = (char*)xrealloc(buf, cap);
        }
        size_t got = fread(buf + len, 1, cap - 1 - len, f);
        len += got;
        if (got == 0) break;
    }
    if (ferror(f)) die_perror(path);
    fclose(f);
    buf[len] = 0;
    return buf;
}
