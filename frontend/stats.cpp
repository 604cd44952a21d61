#include "frontend/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#if ORV_GPU
#include "runtime/gpu_offload.h"
#endif
#include "runtime/model.h"
#include "runtime/switches.h"

char g_usage_path[2100];

// History lines the run cannot use are kept verbatim, in file order, and every
// dump writes them back after the counts, so no run loses history it does not
// understand (the MTP layer's lines under MTP=0, a damaged line and all that
// follows it, experts beyond this checkpoint's count).
static size_t kept_cap(size_t bytes) {
    size_t c = 64;
    while (c < bytes) c *= 2;
    return c;
}

// The buffer holds kept_cap(usage_kept_bytes) bytes, so appends stay linear.
static void keep_line(model* m, const char* text, size_t len) {
    size_t need = (size_t)m->usage_kept_bytes + len + 1;
    if (!m->usage_kept || need > kept_cap((size_t)m->usage_kept_bytes))
        m->usage_kept = (char*)xrealloc(m->usage_kept, kept_cap(need));
    memcpy(m->usage_kept + m->usage_kept_bytes, text, len);
    m->usage_kept[m->usage_kept_bytes + (int64_t)len] = '\n';
    m->usage_kept_bytes += (int64_t)len + 1;
    m->usage_kept_lines++;
}

static bool blank(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!isspace((unsigned char)p[i])) return false;
    return true;
}

// A line of exactly three numbers, "%d %d %u", and nothing else but blanks.
static bool parse_triple(const char* line, int* layer, int* expert, unsigned* count) {
    int used = 0;
    if (sscanf(line, "%d %d %u%n", layer, expert, count, &used) != 3) return false;
    for (const char* p = line + used; *p; p++)
        if (!isspace((unsigned char)*p)) return false;
    return true;
}

int64_t usage_merge(model* m, const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    int64_t history = 0;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    bool stopped = false;  // merging ends at the first malformed line; the rest is kept as it is
    while ((len = getline(&line, &cap, f)) >= 0) {
        size_t n = (size_t)len;
        if (n && line[n - 1] == '\n') n--;
        if (blank(line, n)) continue;  // holds no history
        int layer, expert;
        unsigned count;
        stopped = stopped || strlen(line) != (size_t)len || !parse_triple(line, &layer, &expert, &count);
        if (stopped || layer < 0 || layer > m->num_hidden_layers || expert < 0 || expert >= m->n_routed_experts ||
            !m->sel_count || !m->sel_count[layer]) {
            keep_line(m, line, n);
            continue;
        }
        m->sel_count[layer][expert] += count;
        history += count;
    }
    free(line);
    fclose(f);
    if (history > 0) fprintf(stderr, "[USAGE] expert history: %lld selections (%s)\n", (long long)history, path);
    return history;
}

static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// The history is replaced in one step: a uniquely named temporary file in the
// same directory, every write checked and synced, then renamed over the old
// one. On any failure the old file stays as it was.
void stats_dump_q(model* m, const char* path, int quiet) {
    char tmp[2100];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp.XXXXXX", path);
    if (n < 0 || (size_t)n >= sizeof tmp) {
        fprintf(stderr, "[USAGE] %s: path too long, history not written\n", path);
        return;
    }
    int fd = mkstemp(tmp);
    if (fd < 0) {
        // Quiet dumps (after every served turn, say) stay silent: a model
        // directory that cannot be written is no news after the first time.
        if (!quiet) perror(tmp);
        return;
    }
    // The replacement keeps the old file's mode; a new file gets the mode of
    // a plain create.
    struct stat old;
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, stat(path, &old) == 0 ? old.st_mode & 07777 : 0666 & ~mask);
    long long selections = 0, lines = 0;
    int failed = 0;
    char buf[1 << 16];
    size_t used = 0;
    for (int32_t layer = 0; layer <= m->num_hidden_layers && !failed; layer++) {
        if (!m->sel_count || !m->sel_count[layer]) continue;
        for (int32_t e = 0; e < m->n_routed_experts && !failed; e++) {
            uint32_t c = m->sel_count[layer][e];
            if (!c) continue;
            if (used + 64 > sizeof buf) {
                failed = write_all(fd, buf, used);
                used = 0;
            }
            used += (size_t)snprintf(buf + used, sizeof buf - used, "%d %d %u\n", layer, e, c);
            selections += c;
            lines++;
        }
    }
    if (!failed && used) failed = write_all(fd, buf, used);
    if (!failed && m->usage_kept_bytes) failed = write_all(fd, m->usage_kept, (size_t)m->usage_kept_bytes);
    if (!failed) failed = fsync(fd);
    int saved = errno;
    if (close(fd) && !failed) {
        failed = 1;
        saved = errno;
    }
    if (!failed && rename(tmp, path)) {
        failed = 1;
        saved = errno;
    }
    if (failed) {
        fprintf(stderr, "[USAGE] cannot write %s: %s; the previous history is kept\n", path, strerror(saved));
        unlink(tmp);
        return;
    }
    if (m->usage_kept_lines)
        fprintf(stderr, "[USAGE] %lld history lines this run could not use are kept unparsed in %s\n",
                (long long)m->usage_kept_lines, path);
    if (!quiet)
        fprintf(stderr, "[STATS] %lld selections across %lld distinct experts -> %s\n", selections, lines, path);
}

void profile_print(model* m, double elapsed) {
    double other = elapsed - (m->t_disk_wait + m->t_expert + m->t_attn + m->t_lm_head);
    printf("PROFILE: expert-disk %.3fs service / %.3fs wait | expert-matmul %.3fs | attention %.3fs (including kvb "
           "%.3fs) | lm_head %.3fs | other %.3fs\n",
           m->t_disk, m->t_disk_wait, m->t_expert, m->t_attn, m->t_kvb, m->t_lm_head, other);
    printf("ATTENTION: projection/RoPE %.3fs | score-softmax-value %.3fs | output projection %.3fs\n", m->t_attn_proj,
           m->t_attn_core, m->t_attn_out);
}

#if ORV_GPU
void cuda_tier_print(const model* m) {
    if (!m->n_vram_experts) return;
    printf("CUDA expert tier: %d resident experts (%.2f GB) | %llu calls served from VRAM\n", m->n_vram_experts,
           (double)m->vram_bytes / 1e9, (unsigned long long)m->n_vram_calls);
}

void cuda_stats_print() {
    size_t tensors = 0, bytes = 0;
    tesk_cuda_stats(-1, &tensors, &bytes);
    fprintf(stderr, "[CUDA] resident set: %zu tensors, %.2f GB VRAM\n", tensors, (double)bytes / 1e9);
    if (g_cuda_ndev > 1)
        for (int i = 0; i < g_cuda_ndev; i++) {
            tesk_cuda_stats(g_cuda_devices[i], &tensors, &bytes);
            fprintf(stderr, "[CUDA]   device %d: %zu tensors, %.2f GB\n", g_cuda_devices[i], tensors, (double)bytes / 1e9);
        }
    uint64_t calls = 0, experts = 0, rows = 0;
    double h2d = 0, kernel = 0, d2h = 0;
    tesk_cuda_group_stats(&calls, &experts, &rows, &h2d, &kernel, &d2h);
    if (calls == 0) return;
    int timed = env_present("TESK_CUDA_PROFILE");
    fprintf(stderr, "[CUDA] expert groups: %llu call, %llu expert, %llu righe (%.2f expert/call)%s\n",
            (unsigned long long)calls, (unsigned long long)experts, (unsigned long long)rows,
            (double)experts / (double)calls, timed ? "; timing sotto" : "");
    if (timed) fprintf(stderr, "[CUDA] expert groups timing: H2D %.1f ms | kernel %.1f ms | D2H %.1f ms\n", h2d, kernel, d2h);
}
#endif
