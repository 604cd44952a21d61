// Process-wide helpers shared by every component: the one fatal-error path,
// guarded allocation and the monotonic clock.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// One line on standard error, then exit(status). The format carries its own
// trailing newline, as every message of the engine does. Only the first
// fatal error of the process is reported: a thread that fails while another
// is already ending the process waits for that end.
[[noreturn]] void die_va(int status, const char* fmt, va_list ap);
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die_status(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// perror(what) then exit(1).
[[noreturn]] void die_perror(const char* what);

// n floats, uninitialised. n above 2^62-1 (so any negative n) prints
// "falloc: n=%lld is out of range" and exhaustion prints "OOM"; both exit 1.
float* falloc(int64_t n);
// falloc, zero-filled.
float* falloc_zero(int64_t n);
// malloc/calloc/realloc that exit with "OOM" instead of returning null.
void* xmalloc(size_t bytes);
void* xcalloc(size_t count, size_t size);
void* xrealloc(void* p, size_t bytes);
char* xstrdup(const char* s);

// Monotonic clock in seconds (tv_sec + tv_nsec * 1e-9).
double now_sec();

// Peak resident set size in units of 2^30 bytes (getrusage kilobytes * 2^-20).
double peak_rss_gb();

// Whole file as one NUL-terminated text; an unreadable file is perror(path)
// and exit 1, one too large for memory "<what>: <path> is too large".
char* read_text_file(const char* path, const char* what);

// Copies src into dst[cap]; a path that does not fit is refused with
// "<what>: path too long (<n> bytes, limit <cap-1>)" and exit 1, never cut.
void path_copy(char* dst, size_t cap, const char* what, const char* src);
// snprintf into dst[cap] with the same refusal on truncation.
void path_fmt(char* dst, size_t cap, const char* what, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
