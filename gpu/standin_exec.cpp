// Kernel executor of the stand-in device. A block's threads are fibers on
// their own stacks; a barrier suspends the fiber, and once every thread has
// arrived the next phase starts. Phases alternate between ascending and
// descending thread order (odd blocks start descending), so a read of shared
// memory that lacks its barrier sees the value of the wrong phase in one of
// them. Each executing thread
// runs one block at a time, which lets a per-thread static stand for the
// block's shared memory; large grids are shared with a few helper threads,
// so blocks also run concurrently, as on a device.
#include "gpu/standin_exec.h"

#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "gpu/kernel_lang.h"
#include "gpu/standin.h"

thread_local kl_thread_pos g_kl_pos;

extern "C" void orv_fiber_switch(void** save_sp, void* load_sp);
extern "C" void orv_fiber_start();

// x86-64 System V: the callee-saved registers live on the suspended stack.
// A fresh fiber starts in orv_fiber_start with its entry in r13 and the
// argument in r12.
asm(R"(
    .text
    .p2align 4
    .globl orv_fiber_switch
    .type orv_fiber_switch, @function
orv_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size orv_fiber_switch, .-orv_fiber_switch

    .p2align 4
    .globl orv_fiber_start
    .type orv_fiber_start, @function
orv_fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size orv_fiber_start, .-orv_fiber_start
    .text
)");

namespace {

enum { MAX_THREADS = 1024, STACK_BYTES = 28 * 1024, GUARD_BYTES = 4096 };
enum { RUNNABLE, AT_BARRIER, DONE };

struct fiber {
    void* sp;
    int state;
};

struct executor {
    void* sched_sp;
    fiber fibers[MAX_THREADS];
    uint8_t* stacks;  // MAX_THREADS stacks, each above a guard page
    int cur;
    const gpu_kernel_ref* kernel;
    void* packed;
    uint8_t* dyn;     // dynamic shared memory of the block
    size_t dyn_cap;

    ~executor() {
        if (stacks) munmap(stacks, (size_t)MAX_THREADS * (STACK_BYTES + GUARD_BYTES));
        free(dyn);
    }
};

thread_local executor t_exec;

executor* exec_ready() {
    executor* e = &t_exec;
    if (e->stacks) return e;
    size_t one = STACK_BYTES + GUARD_BYTES, all = (size_t)MAX_THREADS * one;
    void* p = mmap(nullptr, all, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    e->stacks = (uint8_t*)p;
    // A stack that overflows faults on its guard page instead of corrupting its neighbour.
    for (int i = 0; i < MAX_THREADS; i++) mprotect(e->stacks + (size_t)i * one, GUARD_BYTES, PROT_NONE);
    return e;
}

void fiber_entry(void* arg) {
    executor* e = (executor*)arg;
    e->kernel->run(e->packed);
    fiber* f = &e->fibers[e->cur];
    f->state = DONE;
    orv_fiber_switch(&f->sp, e->sched_sp);
    abort();  // a finished fiber is never resumed
}

void fiber_init(executor* e, int i) {
    size_t one = STACK_BYTES + GUARD_BYTES;
    uintptr_t top = (uintptr_t)(e->stacks + (size_t)(i + 1) * one) & ~(uintptr_t)15;
    // Nine slots below the top: r15, r14, r13, r12, rbx, rbp, return address
    // and two spare, so the start routine runs with a 16-aligned stack.
    void** sp = (void**)(top - 72);
    memset(sp, 0, 72);
    sp[2] = (void*)&fiber_entry;
    sp[3] = (void*)e;
    sp[6] = (void*)&orv_fiber_start;
    e->fibers[i].sp = sp;
    e->fibers[i].state = RUNNABLE;
}

// Odd blocks start with the descending order, so each phase of a kernel runs
// in both orders somewhere in a grid of two blocks or more.
int run_block(executor* e, int nthreads, uint64_t block) {
    for (int i = 0; i < nthreads; i++) fiber_init(e, i);
    for (uint64_t phase = block & 1;; phase++) {
        int waiting = 0, done = 0;
        for (int j = 0; j < nthreads; j++) {
            int i = phase & 1 ? nthreads - 1 - j : j;
            fiber* f = &e->fibers[i];
            if (f->state == DONE) {
                done++;
                continue;
            }
            f->state = RUNNABLE;
            e->cur = i;
            g_kl_pos.tid = (uint32_t)i;
            orv_fiber_switch(&e->sched_sp, f->sp);
            if (f->state == DONE)
                done++;
            else
                waiting++;
        }
        if (waiting == 0) return 0;
        // Some threads left the kernel while others wait at a barrier.
        if (done > 0) return SI_ERR_EXEC;
    }
}

}  // namespace

void kl_sync() {
    executor* e = &t_exec;
    fiber* f = &e->fibers[e->cur];
    f->state = AT_BARRIER;
    orv_fiber_switch(&f->sp, e->sched_sp);
}

namespace {

struct exec_job {
    const gpu_kernel_ref* kernel;
    void* packed;
    gpu_dim grid;
    int nthreads;
    size_t dyn;
    uint64_t total;               // blocks
    std::atomic<uint64_t> next{0};  // next block to claim
    std::atomic<int> error{0};
    int helpers = 0;              // helper threads inside the job (pool mutex)
};

// Runs blocks of the job until none is left or one has failed.
void work_on(exec_job* j) {
    executor* e = exec_ready();
    if (!e) {
        j->error.store(SI_ERR_MEMORY);
        return;
    }
    if (j->dyn > e->dyn_cap) {
        void* p = realloc(e->dyn, j->dyn);
        if (!p) {
            j->error.store(SI_ERR_MEMORY);
            return;
        }
        e->dyn = (uint8_t*)p;
        e->dyn_cap = j->dyn;
    }
    e->kernel = j->kernel;
    e->packed = j->packed;
    g_kl_pos.grid[0] = j->grid.x;
    g_kl_pos.grid[1] = j->grid.y;
    g_kl_pos.grid[2] = j->grid.z;
    g_kl_pos.dyn_shared = e->dyn;
    uint64_t gx = j->grid.x, gy = j->grid.y;
    for (;;) {
        if (j->error.load()) return;
        uint64_t b = j->next.fetch_add(1);
        if (b >= j->total) return;
        g_kl_pos.block[0] = (uint32_t)(b % gx);
        g_kl_pos.block[1] = (uint32_t)(b / gx % gy);
        g_kl_pos.block[2] = (uint32_t)(b / gx / gy);
        // Shared memory starts with whatever is there on a device: never zeros.
        if (j->dyn) memset(e->dyn, 0xff, j->dyn);
        int err = run_block(e, j->nthreads, b);
        if (err) {
            int none = 0;
            j->error.compare_exchange_strong(none, err);
            return;
        }
    }
}

enum { HELPERS = 3, SHARE_FROM_BLOCKS = 16 };

struct helper_pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<exec_job*> jobs;
};

helper_pool* pool() {
    static helper_pool* p = [] {
        helper_pool* hp = new helper_pool;  // lives until exit, with its threads
        unsigned hw = std::thread::hardware_concurrency();
        int n = hw > 1 ? (int)(hw - 1 < (unsigned)HELPERS ? hw - 1 : (unsigned)HELPERS) : 0;
        for (int i = 0; i < n; i++)
            std::thread([hp] {
                std::unique_lock<std::mutex> lk(hp->mu);
                for (;;) {
                    hp->cv.wait(lk, [hp] { return !hp->jobs.empty(); });
                    exec_job* j = hp->jobs.front();
                    if (j->next.load() >= j->total || j->error.load()) {
                        hp->jobs.pop_front();
                        continue;
                    }
                    j->helpers++;
                    lk.unlock();
                    work_on(j);
                    lk.lock();
                    j->helpers--;
                    hp->cv.notify_all();
                }
            }).detach();
        return hp;
    }();
    return p;
}

}  // namespace

int standin_exec_kernel(const gpu_kernel_ref* k, void* packed, gpu_dim grid, gpu_dim block, size_t dyn_shared) {
    uint64_t nthreads = (uint64_t)block.x * block.y * block.z;
    if (nthreads < 1 || nthreads > MAX_THREADS) return SI_ERR_CONFIG;
    exec_job j;
    j.kernel = k;
    j.packed = packed;
    j.grid = grid;
    j.nthreads = (int)nthreads;
    j.dyn = dyn_shared;
    j.total = (uint64_t)grid.x * grid.y * grid.z;
    if (j.total < SHARE_FROM_BLOCKS) {
        work_on(&j);
        return j.error.load();
    }
    helper_pool* hp = pool();
    {
        std::lock_guard<std::mutex> g(hp->mu);
        hp->jobs.push_back(&j);
        hp->cv.notify_all();
    }
    work_on(&j);
    std::unique_lock<std::mutex> lk(hp->mu);
    for (size_t i = 0; i < hp->jobs.size(); i++)
        if (hp->jobs[i] == &j) hp->jobs.erase(hp->jobs.begin() + (long)i);
    hp->cv.wait(lk, [&j] { return j.helpers == 0; });
    return j.error.load();
}
