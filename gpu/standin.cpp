// The stand-in device's runtime table: devices, memory, streams with worker
// threads, events, launches, error texts, fault injection and counters.
#include "gpu/standin.h"

#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/rt.h"
#include "gpu/standin_exec.h"

namespace {

// Simulates GPUs in host memory behind the gpu_rt table. Each table call locks one shared state,
// counts itself, asks the fault rules whether to fail, and validates its arguments; asynchronous
// work then goes into a stream's queue, which that stream's own thread runs in order. A failure
// during execution stays in the stream until a synchronizing call returns it. The state mutex may
// be held while a stream's mutex is taken, but never while waiting for a stream, because workers
// take the state mutex to run a kernel. The functions at the end let tests reset the devices,
// inject faults and read counters.
const size_t PAGE = 4096;
// Divides PAGE, so data placed a multiple of 256 bytes before a page boundary starts on a 256-byte
// address.
const size_t DEVICE_ALIGN = 256;

// The map key is the data address, which can lie inside the mapping; unmapping needs the mapping's
// own start and length, so both are kept.
struct allocation {
    uint8_t* map;     // whole mapping, data then a guard page
    size_t map_bytes;
    size_t bytes;     // requested
    int device;
};

// Lets skip matching calls pass, then fails the next count of them with code. Device -1 matches
// every device and an empty filter every call of op.
struct fault_rule {
    standin_op op;
    int skip, count, code, device;
    std::string filter;
};

enum op_kind { OP_COPY, OP_MEMSET, OP_KERNEL, OP_EVENT };

// One record for all kinds; each kind reads only its own fields. A kernel op owns packed, which
// must be dropped exactly once, whether the kernel runs or is skipped.
struct queued_op {
    op_kind kind;
    void* dst;
    const void* src;
    size_t bytes;
    int value;
    const gpu_kernel_ref* kernel;
    void* packed;
    gpu_dim grid, block;
    size_t dyn;
    gpu_event event;
};

}  // namespace

// The worker sets done while other threads poll it, so it is accessed atomically once a record is
// queued. ms is valid only after done has been seen as 1.
struct gpu_event_rec {
    int device;
    int recorded;  // a record is queued
    int done;      // the record has run
    double ms;     // its time
};

// mu guards the queue and the flags. The one condition variable wakes both the worker, for new
// work or stop, and the threads waiting for idle, hence notify_all everywhere.
struct gpu_stream_rec {
    int device;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<queued_op> q;
    int busy = 0;        // an op is running
    int error = 0;       // first failure since the last synchronizing call
    int stop = 0;
    std::thread worker;
};

namespace {

struct standin_state {
    std::mutex mu;
    int devices = 2;
    uint64_t mem_bytes = 8000000000ull;
    // Requested bytes in use per device, without rounding or guard pages, so the reported free
    // memory follows exactly what callers asked for.
    std::vector<uint64_t> used;
    std::map<uintptr_t, allocation> allocs;  // by data address
    std::map<uintptr_t, size_t> pinned;
    std::vector<gpu_stream_rec*> default_streams;
    std::vector<gpu_stream_rec*> streams;
    std::vector<fault_rule> rules;
    uint64_t calls[SI_NOPS] = {};
    std::map<std::string, uint64_t> launches;
};

standin_state* g_si = nullptr;
std::once_flag g_si_once;
// Each thread has its own current device, starting at 0, as with the real runtime.
thread_local int t_device = 0;

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Indexed by standin_op, so the order must follow that enum. These are the names the environment
// rules use.
const char* const OP_NAMES[SI_NOPS] = {
    "device_count", "set_device",     "props",         "mem_info",     "malloc",       "free",
    "malloc_pinned", "free_pinned",   "copy",          "copy_async",   "memset",       "stream_create",
    "stream_destroy", "stream_sync",  "event_create",  "event_destroy", "event_record", "event_sync",
    "event_elapsed", "launch",        "exec"};

// Reads comma-separated items of the form call=filter@device:skip:count, where all but the call
// may be left out. "copy=h2d@1:2:3" lets two uploads to device 1 pass and fails the next three;
// plain "malloc" fails the first allocation.
void parse_rules(standin_state* s, const char* spec) {
    std::string all(spec);
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(at, end - at);
        // For the last item end is the string's size, so at moves past it and the loop ends.
        at = end + 1;
        if (item.empty()) continue;
        size_t colon = item.find(':');
        std::string head = item.substr(0, colon), rest = colon == std::string::npos ? "0" : item.substr(colon + 1);
        fault_rule r{SI_NOPS, 0, 1, SI_ERR_INJECTED, -1, ""};
        size_t dev = head.find('@');
        // The device suffix is cut off before the filter is split, so that "@1" does not become
        // part of the filter text.
        if (dev != std::string::npos) {
            r.device = atoi(head.c_str() + dev + 1);
            head.resize(dev);
        }
        size_t eq = head.find('=');
        if (eq != std::string::npos) {
            r.filter = head.substr(eq + 1);
            head.resize(eq);
        }
        for (int i = 0; i < SI_NOPS; i++)
            if (head == OP_NAMES[i]) r.op = (standin_op)i;
        // A misspelled name ends the process, so a test cannot pass just because its fault never
        // fired.
        if (r.op == SI_NOPS) {
            fprintf(stderr, "ORV_STANDIN_FAIL: unknown call '%s'\n", head.c_str());
            exit(2);
        }
        // atoi stops at the second colon: "2:3" gives skip 2, and the count is read after that
        // colon.
        r.skip = atoi(rest.c_str());
        size_t c2 = rest.find(':');
        if (c2 != std::string::npos) r.count = atoi(rest.c_str() + c2 + 1);
        s->rules.push_back(r);
    }
}

void init_from_env() {
    g_si = new standin_state;
    const char* d = getenv("ORV_STANDIN_DEVICES");
    const char* m = getenv("ORV_STANDIN_MEM_GB");
    if (d) g_si->devices = atoi(d);
    // Gigabytes are decimal and may be fractional: "1.5" gives 1500000000 bytes.
    if (m) g_si->mem_bytes = (uint64_t)(atof(m) * 1e9);
    g_si->used.assign(g_si->devices > 0 ? g_si->devices : 0, 0);
    g_si->default_streams.assign(g_si->used.size(), nullptr);
    const char* f = getenv("ORV_STANDIN_FAIL");
    if (f) parse_rules(g_si, f);
}

standin_state* st() {
    // The state is created on first use, by exactly one thread, whichever call comes first.
    std::call_once(g_si_once, init_from_env);
    return g_si;
}

// Counts the call and returns the code of a matching rule, or 0. Caller holds mu.
int fault(standin_state* s, standin_op op, int device, const char* what = nullptr) {
    // Counted before the rules are asked, so failed calls are included.
    s->calls[op]++;
    for (fault_rule& r : s->rules) {
        if (r.op != op || r.count <= 0) continue;
        if (r.device >= 0 && r.device != device) continue;
        if (!r.filter.empty() && (!what || r.filter != what)) continue;
        // A rule that still skips uses up one skip and lets later rules look at the same call; the
        // first rule that fires ends the search, leaving later rules unchanged.
        if (r.skip > 0) {
            r.skip--;
            continue;
        }
        r.count--;
        return r.code;
    }
    return 0;
}

// The allocation holding [p, p + bytes), or null. Caller holds mu.
const allocation* find_alloc(standin_state* s, const void* p, size_t bytes) {
    uintptr_t a = (uintptr_t)p;
    // upper_bound gives the first allocation after p, so the one before it is the only candidate.
    auto it = s->allocs.upper_bound(a);
    if (it == s->allocs.begin()) return nullptr;
    --it;
    // Compares by subtraction, so a huge length cannot wrap. In an allocation of 100 bytes, offset
    // 40 allows 60 bytes but not 61; with bytes = 0, even the address just past the end is
    // accepted.
    if (a - it->first > it->second.bytes || bytes > it->second.bytes - (a - it->first)) return nullptr;
    return &it->second;
}

bool touches_device(standin_state* s, const void* p, size_t bytes) {
    // Looks up the first and the last byte of the range.
    return find_alloc(s, p, 0) || (bytes > 0 && find_alloc(s, (const uint8_t*)p + bytes - 1, 0));
}

// Checks a copy between host and the device dev. Caller holds mu.
int copy_ok(standin_state* s, void* dst, const void* src, size_t bytes, int dir, int dev) {
    if (bytes == 0) return 0;
    if (!dst || !src) return SI_ERR_INVALID;
    // The device side must lie wholly in one allocation of dev, and the host side must not be
    // device memory, which catches swapped pointers or a wrong direction.
    const void* dptr = dir == GPU_H2D ? dst : src;
    const void* hptr = dir == GPU_H2D ? src : dst;
    if (dir != GPU_H2D && dir != GPU_D2H) return SI_ERR_INVALID;
    const allocation* a = find_alloc(s, dptr, bytes);
    if (!a || a->device != dev || touches_device(s, hptr, bytes)) return SI_ERR_INVALID;
    return 0;
}

void worker_loop(gpu_stream_rec* r);

void run_op(gpu_stream_rec* r, queued_op& op) {
    switch (op.kind) {
    case OP_COPY: memcpy(op.dst, op.src, op.bytes); break;
    case OP_MEMSET: memset(op.dst, op.value, op.bytes); break;
    case OP_EVENT:
        // The time is stored before done is released, so a thread that sees done = 1 also sees the
        // time.
        op.event->ms = now_ms();
        __atomic_store_n(&op.event->done, 1, __ATOMIC_RELEASE);
        break;
    case OP_KERNEL: {
        int code;
        {
            standin_state* s = st();
            std::lock_guard<std::mutex> g(s->mu);
            // Execution faults are counted apart from launch faults: this one fires on the worker
            // and surfaces only at the next synchronizing call.
            code = fault(s, SI_EXEC, r->device, op.kernel->name);
        }
        if (!code) code = standin_exec_kernel(op.kernel, op.packed, op.grid, op.block, op.dyn);
        op.kernel->drop(op.packed);
        // Only the first failure is kept; later ones would hide the cause.
        if (code && !r->error) r->error = code;
        break;
    }
    }
}

void worker_loop(gpu_stream_rec* r) {
    std::unique_lock<std::mutex> lk(r->mu);
    for (;;) {
        r->cv.wait(lk, [r] { return r->stop || !r->q.empty(); });
        // Reached with an empty queue only when stop is set, so work still queued at that point is
        // run before the thread ends.
        if (r->q.empty()) return;
        queued_op op = r->q.front();
        r->q.pop_front();
        // Set under the same lock as the pop. Otherwise a waiter could see an empty queue and take
        // the stream for idle while the op still runs.
        r->busy = 1;
        // After a failure the stream drops its work until the failure is reported.
        int skip = r->error && op.kind != OP_EVENT;
        lk.unlock();
        if (skip) {
            // A skipped kernel's argument copy is freed here, as run_op does not see it.
            if (op.kind == OP_KERNEL) op.kernel->drop(op.packed);
        } else {
            run_op(r, op);
        }
        lk.lock();
        r->busy = 0;
        r->cv.notify_all();
    }
}

gpu_stream_rec* new_stream(int device) {
    gpu_stream_rec* r = new gpu_stream_rec;
    // The thread starts last, when the record it works on is complete.
    r->device = device;
    r->worker = std::thread(worker_loop, r);
    return r;
}

// The stream a call names: s, or the calling thread's device's default stream.
gpu_stream_rec* resolve(standin_state* s, gpu_stream st_, int* err) {
    *err = 0;
    if (st_) return st_;
    int d = t_device;
    if (d < 0 || d >= (int)s->default_streams.size()) {
        *err = SI_ERR_DEVICE;
        return nullptr;
    }
    // Default streams are created on first use. The caller must hold mu, or two threads could
    // create two for one device.
    if (!s->default_streams[d]) s->default_streams[d] = new_stream(d);
    return s->default_streams[d];
}

void enqueue(gpu_stream_rec* r, const queued_op& op) {
    std::lock_guard<std::mutex> g(r->mu);
    r->q.push_back(op);
    r->cv.notify_all();
}

// Waits until every queued op has run.
void wait_idle(gpu_stream_rec* r) {
    std::unique_lock<std::mutex> lk(r->mu);
    r->cv.wait(lk, [r] { return r->q.empty() && !r->busy; });
}

// wait_idle, then returns and clears the stream's failure.
int drain(gpu_stream_rec* r) {
    std::unique_lock<std::mutex> lk(r->mu);
    r->cv.wait(lk, [r] { return r->q.empty() && !r->busy; });
    // Clearing the error ends the dropping of work: the stream accepts new ops again after one
    // report.
    int e = r->error;
    r->error = 0;
    return e;
}

// Every stream of a device, its default stream included. Caller holds mu.
std::vector<gpu_stream_rec*> device_streams(standin_state* s, int device) {
    std::vector<gpu_stream_rec*> v;
    for (gpu_stream_rec* r : s->streams)
        if (r->device == device) v.push_back(r);
    if (device >= 0 && device < (int)s->default_streams.size() && s->default_streams[device])
        v.push_back(s->default_streams[device]);
    return v;
}

void stop_stream(gpu_stream_rec* r) {
    // A failure still pending is discarded here. The thread is joined before the record is
    // deleted, since the worker uses its mutex until it returns.
    drain(r);
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->stop = 1;
        r->cv.notify_all();
    }
    r->worker.join();
    delete r;
}

bool known_stream(standin_state* s, gpu_stream r) {
    // Only streams made by stream_create are listed; a default stream is named by null, never by
    // its handle.
    for (gpu_stream_rec* x : s->streams)
        if (x == r) return true;
    return false;
}

// ---------------------------------------------------------------------------
// The table.

int si_device_count(int* n) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    if (int e = fault(s, SI_DEVICE_COUNT, -1)) return e;
    if (!n) return SI_ERR_INVALID;
    if (s->devices < 1) return SI_ERR_NO_DEVICE;
    *n = s->devices;
    return 0;
}

int si_set_device(int id) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    if (int e = fault(s, SI_SET_DEVICE, id)) return e;
    if (id < 0 || id >= s->devices) return SI_ERR_DEVICE;
    t_device = id;
    return 0;
}

int si_device_props(gpu_props* p, int id) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    if (int e = fault(s, SI_PROPS, id)) return e;
    if (!p) return SI_ERR_INVALID;
    if (id < 0 || id >= s->devices) return SI_ERR_DEVICE;
    memset(p, 0, sizeof *p);
    snprintf(p->name, sizeof p->name, "stand-in device %d", id);
    p->total_mem = s->mem_bytes;
    p->major = 11;
    p->minor = 5;
    return 0;
}

int si_mem_info(size_t* free_bytes, size_t* total_bytes) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    int d = t_device;
    if (int e = fault(s, SI_MEM_INFO, d)) return e;
    if (!free_bytes || !total_bytes) return SI_ERR_INVALID;
    // A thread may still hold a device id from before a reset to fewer devices, so the id is
    // checked again before it indexes used.
    if (d >= s->devices) return SI_ERR_DEVICE;
    *total_bytes = (size_t)s->mem_bytes;
    *free_bytes = (size_t)(s->mem_bytes - s->used[d]);
    return 0;
}

int si_malloc_device(void** p, size_t bytes) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    int d = t_device;
    if (int e = fault(s, SI_MALLOC, d)) return e;
    if (!p) return SI_ERR_INVALID;
    if (d >= s->devices) return SI_ERR_DEVICE;
    *p = nullptr;
    if (bytes == 0) return 0;
    // used never exceeds mem_bytes, so the subtraction cannot wrap. The limit applies to the
    // requested size, before rounding.
    if (bytes > s->mem_bytes - s->used[d]) return SI_ERR_MEMORY;
    // For 5000 bytes, rounded is 5120 and data_pages 8192; the mapping takes 12288 bytes with its
    // guard page, and the data starts at offset 3072, which is 12 * 256.
    size_t rounded = (bytes + DEVICE_ALIGN - 1) / DEVICE_ALIGN * DEVICE_ALIGN;
    size_t data_pages = (rounded + PAGE - 1) / PAGE * PAGE;
    void* m = mmap(nullptr, data_pages + PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                   0);
    if (m == MAP_FAILED) return SI_ERR_MEMORY;
    // The data ends at the guard page, so an overrun faults.
    mprotect((uint8_t*)m + data_pages, PAGE, PROT_NONE);
    uint8_t* data = (uint8_t*)m + data_pages - rounded;
    // Fresh device memory holds no zeros either.
    memset(data, 0xa5, rounded);
    s->allocs[(uintptr_t)data] = allocation{(uint8_t*)m, data_pages + PAGE, bytes, d};
    s->used[d] += bytes;
    *p = data;
    return 0;
}

int si_free_device(void* p) {
    standin_state* s = st();
    std::vector<gpu_stream_rec*> busy;
    {
        // The lock ends with this block, before the wait below: a queued kernel needs mu to run,
        // so waiting with it held would deadlock.
        std::lock_guard<std::mutex> g(s->mu);
        const allocation* a = p ? find_alloc(s, p, 0) : nullptr;
        if (int e = fault(s, SI_FREE, a ? a->device : t_device)) return e;
        if (!p) return 0;
        auto it = s->allocs.find((uintptr_t)p);
        if (it == s->allocs.end()) return SI_ERR_INVALID;
        busy = device_streams(s, it->second.device);
    }
    // Freeing waits for the device's queued work, which may still use the memory.
    for (gpu_stream_rec* r : busy) wait_idle(r);
    std::lock_guard<std::mutex> g(s->mu);
    // Looked up again because another thread may have freed the block during the wait. Only the
    // exact start address is accepted.
    auto it = s->allocs.find((uintptr_t)p);
    if (it == s->allocs.end()) return SI_ERR_INVALID;
    s->used[it->second.device] -= it->second.bytes;
    munmap(it->second.map, it->second.map_bytes);
    s->allocs.erase(it);
    return 0;
}

int si_malloc_pinned(void** p, size_t bytes) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    if (int e = fault(s, SI_MALLOC_PINNED, t_device)) return e;
    if (!p) return SI_ERR_INVALID;
    *p = nullptr;
    if (bytes == 0) return 0;
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128; the
    // requested size is what gets recorded.
    void* m = aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (!m) return SI_ERR_MEMORY;
    s->pinned[(uintptr_t)m] = bytes;
    *p = m;
    return 0;
}

int si_free_pinned(void* p) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    if (int e = fault(s, SI_FREE_PINNED, t_device)) return e;
    if (!p) return 0;
    auto it = s->pinned.find((uintptr_t)p);
    if (it == s->pinned.end()) return SI_ERR_INVALID;
    free(p);
    s->pinned.erase(it);
    return 0;
}

const char* dir_word(int dir) { return dir == GPU_H2D ? "h2d" : dir == GPU_D2H ? "d2h" : "?"; }

int si_copy(void* dst, const void* src, size_t bytes, int dir) {
    standin_state* s = st();
    gpu_stream_rec* r;
    {
        std::lock_guard<std::mutex> g(s->mu);
        int d = t_device;
        if (int e = fault(s, SI_COPY, d, dir_word(dir))) return e;
        int e = 0;
        r = resolve(s, nullptr, &e);
        if (e) return e;
        if ((e = copy_ok(s, dst, src, bytes, dir, d))) return e;
    }
    // A blocking copy follows the default stream's earlier work and reports its failure.
    if (int e = drain(r)) return e;
    if (bytes) memcpy(dst, src, bytes);
    return 0;
}

int si_copy_async(void* dst, const void* src, size_t bytes, int dir, gpu_stream sp) {
    standin_state* s = st();
    gpu_stream_rec* r;
    {
        std::lock_guard<std::mutex> g(s->mu);
        int e = 0;
        r = resolve(s, sp, &e);
        // The stream is resolved first so that device rules match the stream's device, but the
        // injected fault is still returned ahead of a resolve error.
        if (int f = fault(s, SI_COPY_ASYNC, r ? r->device : t_device, dir_word(dir))) return f;
        if (e) return e;
        if (sp && !known_stream(s, sp)) return SI_ERR_HANDLE;
        if ((e = copy_ok(s, dst, src, bytes, dir, r->device))) return e;
    }
    if (bytes) enqueue(r, queued_op{OP_COPY, dst, src, bytes, 0, nullptr, nullptr, {}, {}, 0, nullptr});
    return 0;
}

int si_memset_async(void* p, int value, size_t bytes, gpu_stream sp) {
    standin_state* s = st();
    gpu_stream_rec* r;
    {
        std::lock_guard<std::mutex> g(s->mu);
        int e = 0;
        r = resolve(s, sp, &e);
        if (int f = fault(s, SI_MEMSET, r ? r->device : t_device)) return f;
        if (e) return e;
        if (sp && !known_stream(s, sp)) return SI_ERR_HANDLE;
        // An empty fill succeeds before the pointer is looked at.
        if (bytes == 0) return 0;
        const allocation* a = find_alloc(s, p, bytes);
        if (!p || !a || a->device != r->device) return SI_ERR_INVALID;
    }
    enqueue(r, queued_op{OP_MEMSET, p, nullptr, bytes, value, nullptr, nullptr, {}, {}, 0, nullptr});
    return 0;
}

int si_stream_create(gpu_stream* out) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    if (int e = fault(s, SI_STREAM_CREATE, t_device)) return e;
    if (!out) return SI_ERR_INVALID;
    if (t_device >= s->devices) return SI_ERR_DEVICE;
    gpu_stream_rec* r = new_stream(t_device);
    s->streams.push_back(r);
    *out = r;
    return 0;
}

int si_stream_destroy(gpu_stream sp) {
    standin_state* s = st();
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (int e = fault(s, SI_STREAM_DESTROY, sp && known_stream(s, sp) ? sp->device : t_device)) return e;
        if (!sp || !known_stream(s, sp)) return SI_ERR_HANDLE;
        // Taken off the list under the lock, so no other call finds the handle valid while the
        // stream is being stopped outside it.
        for (size_t i = 0; i < s->streams.size(); i++)
            if (s->streams[i] == sp) s->streams.erase(s->streams.begin() + (long)i);
    }
    stop_stream(sp);
    return 0;
}

int si_stream_sync(gpu_stream sp) {
    standin_state* s = st();
    gpu_stream_rec* r;
    {
        std::lock_guard<std::mutex> g(s->mu);
        int e = 0;
        r = resolve(s, sp, &e);
        if (int f = fault(s, SI_STREAM_SYNC, r ? r->device : t_device)) return f;
        if (e) return e;
        if (sp && !known_stream(s, sp)) return SI_ERR_HANDLE;
    }
    // Waits without mu, and returns the first failure since the last report.
    return drain(r);
}

int si_event_create(gpu_event* e) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    if (int f = fault(s, SI_EVENT_CREATE, t_device)) return f;
    if (!e) return SI_ERR_INVALID;
    *e = new gpu_event_rec{t_device, 0, 0, 0};
    return 0;
}

int si_event_destroy(gpu_event e) {
    standin_state* s = st();
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (int f = fault(s, SI_EVENT_DESTROY, e ? e->device : t_device)) return f;
        if (!e) return SI_ERR_HANDLE;
    }
    // An event whose record is still queued is released once it has run.
    while (e->recorded && !__atomic_load_n(&e->done, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    delete e;
    return 0;
}

int si_event_record(gpu_event e, gpu_stream sp) {
    standin_state* s = st();
    gpu_stream_rec* r;
    {
        std::lock_guard<std::mutex> g(s->mu);
        int err = 0;
        r = resolve(s, sp, &err);
        if (int f = fault(s, SI_EVENT_RECORD, r ? r->device : t_device)) return f;
        if (err) return err;
        if (!e || (sp && !known_stream(s, sp))) return SI_ERR_HANDLE;
        // Set before the op is queued, so a sync issued right after this call waits for the new
        // record and not for an older one.
        e->recorded = 1;
        e->done = 0;
    }
    enqueue(r, queued_op{OP_EVENT, nullptr, nullptr, 0, 0, nullptr, nullptr, {}, {}, 0, e});
    return 0;
}

int si_event_sync(gpu_event e) {
    standin_state* s = st();
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (int f = fault(s, SI_EVENT_SYNC, e ? e->device : t_device)) return f;
        if (!e) return SI_ERR_HANDLE;
    }
    while (e->recorded && !__atomic_load_n(&e->done, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    return 0;
}

int si_event_elapsed(float* ms, gpu_event a, gpu_event b) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    if (int f = fault(s, SI_EVENT_ELAPSED, a ? a->device : t_device)) return f;
    if (!ms || !a || !b) return SI_ERR_INVALID;
    // An event without a finished record has no valid time, so unrecorded events end here too.
    if (!__atomic_load_n(&a->done, __ATOMIC_ACQUIRE) || !__atomic_load_n(&b->done, __ATOMIC_ACQUIRE))
        return SI_ERR_NOT_READY;
    *ms = (float)(b->ms - a->ms);
    return 0;
}

int si_launch(const gpu_kernel_ref* k, gpu_dim grid, gpu_dim block, size_t dyn, gpu_stream sp, void** args) {
    standin_state* s = st();
    gpu_stream_rec* r;
    void* packed;
    {
        std::lock_guard<std::mutex> g(s->mu);
        int e = 0;
        r = resolve(s, sp, &e);
        if (int f = fault(s, SI_LAUNCH, r ? r->device : t_device, k ? k->name : nullptr)) return f;
        if (e) return e;
        if (!k || !k->run || (sp && !known_stream(s, sp))) return SI_ERR_HANDLE;
        uint64_t threads = (uint64_t)block.x * block.y * block.z;
        // The limit in x is on threads, not blocks: 16777215 blocks of 256 threads make 4294967040
        // and pass, one block more makes 2^32 and is refused.
        if (!grid.x || !grid.y || !grid.z || threads < 1 || threads > 1024 ||
            (uint64_t)grid.x * block.x > 0xffffffffull || grid.y > 65535 || grid.z > 65535 || dyn > 65536)
            return SI_ERR_CONFIG;
        // The arguments are copied now, since the caller's array may be gone when the worker runs
        // the kernel.
        packed = k->pack(args);
        // Every pointer argument must lie in a live allocation of the stream's device.
        const void* ptrs[32];
        int n = k->pointers(packed, ptrs, 32);
        for (int i = 0; i < n; i++) {
            const allocation* a = ptrs[i] ? find_alloc(s, ptrs[i], 0) : nullptr;
            // Null is allowed, as for the scales of float weights. On refusal the copy is dropped
            // here, because it never reaches the queue.
            if (ptrs[i] && (!a || a->device != r->device)) {
                k->drop(packed);
                return SI_ERR_INVALID;
            }
        }
        // Counts accepted launches by kernel name, whether or not the execution later fails.
        s->launches[k->name]++;
    }
    enqueue(r, queued_op{OP_KERNEL, nullptr, nullptr, 0, 0, k, packed, grid, block, dyn, nullptr});
    return 0;
}

const char* si_error_text(int err) {
    switch (err) {
    case 0: return "no error";
    case SI_ERR_INVALID: return "invalid argument";
    case SI_ERR_MEMORY: return "out of memory";
    case SI_ERR_NO_DEVICE: return "no device";
    case SI_ERR_DEVICE: return "invalid device";
    case SI_ERR_CONFIG: return "invalid launch configuration";
    case SI_ERR_EXEC: return "kernel execution failed";
    case SI_ERR_HANDLE: return "invalid handle";
    case SI_ERR_NOT_READY: return "not ready";
    case SI_ERR_INJECTED: return "injected device error";
    default: return "unknown error";
    }
}

// Positional, so the entries must stay in the field order of gpu_rt.
const gpu_rt STANDIN_TABLE = {
    si_device_count, si_set_device,     si_device_props,  si_mem_info,      si_malloc_device, si_free_device,
    si_malloc_pinned, si_free_pinned,   si_copy,          si_copy_async,    si_memset_async,  si_stream_create,
    si_stream_destroy, si_stream_sync,  si_event_create,  si_event_destroy, si_event_record,  si_event_sync,
    si_event_elapsed, si_launch,        si_error_text,
};

}  // namespace

const gpu_rt* g_gpu_rt = &STANDIN_TABLE;

// ---------------------------------------------------------------------------
// Test controls.

void standin_reset(int devices, uint64_t mem_bytes) {
    standin_state* s = st();
    std::vector<gpu_stream_rec*> all;
    {
        std::lock_guard<std::mutex> g(s->mu);
        // The streams are taken out of the state under the lock and stopped without it, because
        // their remaining kernels still need mu. Memory is released only after all workers have
        // ended, so no queued op touches an unmapped block.
        all = s->streams;
        for (gpu_stream_rec* r : s->default_streams)
            if (r) all.push_back(r);
        s->streams.clear();
        s->default_streams.clear();
    }
    for (gpu_stream_rec* r : all) stop_stream(r);
    std::lock_guard<std::mutex> g(s->mu);
    for (auto& a : s->allocs) munmap(a.second.map, a.second.map_bytes);
    for (auto& p : s->pinned) free((void*)p.first);
    s->allocs.clear();
    s->pinned.clear();
    s->devices = devices;
    s->mem_bytes = mem_bytes;
    s->used.assign(devices > 0 ? devices : 0, 0);
    s->default_streams.assign(s->used.size(), nullptr);
    s->rules.clear();
    memset(s->calls, 0, sizeof s->calls);
    s->launches.clear();
    // Resets the calling thread only; t_device of other threads keeps its value.
    t_device = 0;
}

void standin_fail(standin_op op, int skip, int count, int code, const char* filter, int device) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    // Rules are tried in the order they were added, after those from the environment.
    s->rules.push_back(fault_rule{op, skip, count, code, device, filter ? filter : ""});
}

void standin_clear_faults() {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    s->rules.clear();
}

uint64_t standin_calls(standin_op op) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    return op < SI_NOPS ? s->calls[op] : 0;
}

uint64_t standin_launches(const char* kernel) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    // find instead of operator[], so asking for a kernel that never ran adds no entry.
    auto it = s->launches.find(kernel);
    return it == s->launches.end() ? 0 : it->second;
}

uint64_t standin_used(int device) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    return device >= 0 && device < (int)s->used.size() ? s->used[device] : 0;
}

int standin_allocations(int device) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    int n = 0;
    for (auto& a : s->allocs) n += a.second.device == device;
    return n;
}

int standin_peek(void* dst, const void* device_src, uint64_t bytes) {
    standin_state* s = st();
    std::lock_guard<std::mutex> g(s->mu);
    // Reads device memory directly, without waiting for any stream, so the caller must synchronize
    // first to see the results of queued work.
    if (!find_alloc(s, device_src, bytes)) return SI_ERR_INVALID;
    memcpy(dst, device_src, bytes);
    return 0;
}
