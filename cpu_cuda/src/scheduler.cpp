// Block scheduler of the CPU stand-in.  Every thread of a block is a fiber
// (Boost.Context fcontext) on one host thread; blocks are spread over a pool
// of host threads.  Barriers and warp exchanges suspend fibers; the order in
// which suspended fibers resume is shuffled by a seeded generator, because
// the hardware promises no order.  Misuse that the hardware would leave
// undefined is reported as a fault and stops the process.
#include <boost/context/detail/fcontext.hpp>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "cpu_cuda_testing.h"
#include "scheduler.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define CPUCUDA_ASAN 1
#else
#define CPUCUDA_ASAN 0
#endif

namespace fc = boost::context::detail;

CPUCUDA_TLS uint3 threadIdx;
CPUCUDA_TLS uint3 blockIdx;
CPUCUDA_TLS dim3 blockDim;
CPUCUDA_TLS dim3 gridDim;

namespace cpucuda {
namespace {

// ---------------------------------------------------------------------------
// Seeds and settings
// ---------------------------------------------------------------------------
unsigned long long initial_seed() {
    if (const char* env = std::getenv("CPU_CUDA_SEED")) {
        char* end = nullptr;
        const unsigned long long seed = std::strtoull(env, &end, 0);
        if (end != env && *end == '\0') return seed;
        std::fprintf(stderr, "cpu_cuda: ignoring CPU_CUDA_SEED=%s (not a number)\n", env);
    }
    std::random_device device;
    return (static_cast<unsigned long long>(device()) << 32) ^ device();
}

std::atomic<unsigned long long> seed{initial_seed()};
std::atomic<unsigned long long> launch_number{0};
std::atomic<int> wanted_workers{0};

// Adds a fixed constant to z, then mixes its bits with two rounds of xor-shift and multiply and a
// final xor-shift. Equal inputs always give equal outputs, so every seed derived with it can be
// reproduced.
constexpr uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Counter-based generator: each next() advances state by the same constant and mixes the result. A
// block's shuffles therefore depend only on the state run() gives it, not on the host thread that
// runs the block.
struct Rng {
    uint64_t state;
    uint64_t next() { return mix(state += 0x9e3779b97f4a7c15ull); }
    // Uniform in [0, n) (multiply-shift; the bias is far below anything a test sees).
    unsigned below(unsigned n) { return static_cast<unsigned>(((next() >> 32) * n) >> 32); }
    template <class T>
    void shuffle(T* items, unsigned n) {
        // Swaps each position, from the last down, with a uniform pick at or below it. For n = 3,
        // i = 3 picks j in [0, 3) and swaps it into slot 2, then i = 2 picks from [0, 2) for slot
        // 1. For n of 0 or 1 nothing moves.
        for (unsigned i = n; i > 1; --i) {
            const unsigned j = below(i);
            const T t = items[i - 1];
            items[i - 1] = items[j];
            items[j] = t;
        }
    }
};

// Flush-to-zero and denormals-are-zero (MXCSR bits 15 and 6).
constexpr unsigned ftz_daz = 0x8040;

// Where a barrier or exchange is called in the kernel source.
struct Site {
    const char* file;
    unsigned line;
    // Sites usually share one string literal, so the pointer test settles most comparisons. strcmp
    // only runs when two call sites name the same file through different pointers.
    bool operator==(const Site& o) const {
        return line == o.line && (file == o.file || std::strcmp(file, o.file) == 0);
    }
    bool operator!=(const Site& o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------
// Fibers and workers
// ---------------------------------------------------------------------------
constexpr size_t stack_bytes = 128 * 1024;  // room for -O0 and sanitizer builds
// Lane masks are 32-bit words: bit k stands for lane k of a warp, and fiber i is lane i % 32 of
// warp i / 32.
constexpr unsigned lanes = 32;

enum class State : unsigned char { runnable, at_barrier, in_exchange, exited };

enum { exchange_sync = 0, exchange_idx = 1, exchange_xor = 2 };

// One thread of the block. The fields below tid describe the exchange the thread is suspended in;
// complete_exchange reads them from the other lanes and writes result.
struct Fiber {
    fc::fcontext_t context;
    uint3 tid;
    int stack;  // slot of the worker's stacks, -1 before the first resume
    State state;
    // The exchange this lane waits in.
    unsigned bits, mask, result;
    int mode, lane_arg, width;
    Site site;
#if CPUCUDA_ASAN
    void* fake_stack;
#endif
};

// Bit masks over the lanes of one warp. For a block of 40 threads, warp 1 has exists = 0xFF,
// because only lanes 0 to 7 hold threads.
struct Warp {
    unsigned arrived;  // lanes waiting in an exchange
    unsigned exited;
    unsigned exists;
};

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Shared by every worker of one launch. next is the cursor from which workers claim runs of chunk
// consecutive linear block indices.
struct Job {
    const Grid* grid;
    unsigned long long seed;      // the base seed, printed in faults
    unsigned long long launch_seed;
    unsigned long long blocks;
    unsigned long long chunk;
    std::atomic<unsigned long long> next{0};
};

// Per host thread: run() points it into that worker's mapping, and it is null outside a kernel.
CPUCUDA_TLS void* dynamic_shared = nullptr;

// One per host thread. It runs the blocks it claims one at a time, each block's threads as fibers
// resumed in a shuffled order from a ring queue. It also keeps the stacks and dynamic shared
// memory for reuse across blocks and launches.
class Worker {
public:
    Worker();
    ~Worker();
    void run(Job& job);

    // Called on the fibers.
    void syncthreads(Site site);
    unsigned exchange(unsigned bits, int mode, int lane_arg, int width, unsigned mask, Site site);
    [[noreturn]] void fault(unsigned thread, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    bool in_kernel() const { return job_ != nullptr; }

private:
    static void fiber_main(fc::transfer_t t);
    void run_block();
    void resume(unsigned i);
    void yield();
    void thread_exit();
    void complete_exchange(unsigned caller, unsigned base, unsigned mask);
    void release_barrier();
    [[noreturn]] void deadlock();
    void push(unsigned i) {
        // The index wraps with a mask, which works because max_block_threads is a power of two.
        // head_ and count_ describe the live part of the ring.
        queue_[(head_ + count_++) & (max_block_threads - 1)] = static_cast<unsigned short>(i);
    }
    char* stack_top(int slot);

    Job* job_ = nullptr;
    fc::fcontext_t scheduler_ = nullptr;
    // threads_ is the block size, live_ counts fibers not yet exited, and current_ is the fiber
    // running now.
    unsigned threads_ = 0, live_ = 0, current_ = 0;
    bool direct_ = false;  // a one-thread block runs on the worker's own stack
    // head_ and count_ describe the ring queue of runnable fibers. barrier_count_ is the number of
    // fiber indices stored in barrier_.
    unsigned head_ = 0, count_ = 0;
    unsigned barrier_count_ = 0;
    Site barrier_site_{"", 0};
    Rng rng_{0};
    std::vector<char*> stacks_;  // mapping of each slot (guard page at its low end)
    std::vector<int> free_stacks_;
    char* shared_ = nullptr;  // dynamic shared memory, ends at a guard page
    const size_t page_ = page_size();
    Fiber fibers_[max_block_threads];
    unsigned short queue_[max_block_threads];
    unsigned short barrier_[max_block_threads];
    Warp warps_[max_block_threads / lanes];
#if CPUCUDA_ASAN
    void* scheduler_fake_stack_ = nullptr;
    const void* scheduler_stack_bottom_ = nullptr;
    size_t scheduler_stack_size_ = 0;
#endif
};

// Maps `bytes` preceded (guard_low) or followed by one inaccessible page.
char* map_guarded(size_t bytes, bool guard_low) {
    const size_t page = page_size();
    // One extra page is mapped and then made inaccessible. For stacks the guard sits below the
    // usable bytes, where a downward-growing stack overruns. For shared memory it sits above, so a
    // read or write past the end traps at once.
    void* map = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "cpu_cuda: out of memory for fiber stacks\n");
        std::abort();
    }
    char* base = static_cast<char*>(map);
    mprotect(guard_low ? base : base + bytes, page, PROT_NONE);
    return base;
}

// Every live worker, so that the workers of a parent's pool threads stay
// reachable in a forked child (where those threads do not exist).
std::mutex workers_mutex;
std::vector<Worker*>* workers = new std::vector<Worker*>;

// The host thread's worker is destroyed with the thread (a pthread key, not a
// thread_local object: glibc's records of those leak in a forked child).
void destroy_worker(void* p) {
    // A key destructor runs on the exiting thread with the value set in worker(). The worker is
    // unregistered under the lock before it is freed.
    Worker* w = static_cast<Worker*>(p);
    {
        std::lock_guard<std::mutex> lock(workers_mutex);
        workers->erase(std::find(workers->begin(), workers->end(), w));
    }
    delete w;
}

pthread_key_t worker_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, destroy_worker);
        return k;
    }();
    return key;
}

CPUCUDA_TLS Worker* this_worker = nullptr;

// Creates the thread's worker on first use, registers it, and ties it to the key so that it is
// destroyed when the host thread ends.
Worker& worker() {
    if (!this_worker) {
        Worker* w = new Worker;
        {
            std::lock_guard<std::mutex> lock(workers_mutex);
            workers->push_back(w);
        }
        pthread_setspecific(worker_key(), w);
        this_worker = w;
    }
    return *this_worker;
}

Worker* running_worker() {
    Worker* w = this_worker;
    // job_ is set only during Worker::run, so device entry points called from plain host code end
    // the process here.
    if (w == nullptr || !w->in_kernel()) {
        std::fprintf(stderr, "cpu_cuda: a device function was called outside a kernel\n");
        std::abort();
    }
    return w;
}

Worker::Worker() {
    shared_ = map_guarded(max_dynamic_shared, false);
}

Worker::~Worker() {
    const size_t page = page_size();
    for (char* s : stacks_) munmap(s, stack_bytes + page);
    munmap(shared_, max_dynamic_shared + page);
}

// Slots differ by up to 31 cache lines: slot 33 starts 64 bytes below its mapping's top. This is
// why resume hands make_fcontext only stack_bytes - 31 * 64 bytes.
char* Worker::stack_top(int slot) {
    // Tops staggered by cache lines, so that the fibers' frames do not all
    // fall into the same cache sets.
    return stacks_[slot] + page_ + stack_bytes - (slot & 31) * 64;
}

void Worker::run(Job& job) {
    const Grid& g = *job.grid;
    job_ = &job;
    gridDim = g.grid;
    blockDim = g.block;
    threads_ = g.block.x * g.block.y * g.block.z;
    // Rounds the request up to a multiple of 16, for example 100 to 112. Placing the block at the
    // end of the mapping then keeps it 16-byte aligned and puts its last byte right before the
    // guard page.
    const size_t shared_bytes = (g.shared_bytes + 15) & ~size_t{15};
    dynamic_shared = shared_ + max_dynamic_shared - shared_bytes;
    // Fibers are created after the mode is set, and keep it.
    const unsigned caller_mode = _mm_getcsr();
    _mm_setcsr(caller_mode | ftz_daz);
    for (;;) {
        // fetch_add can run past the end once the grid is used up. Each later claim sees first >=
        // blocks and leaves. With chunk 4, the first claim takes blocks 0 to 3.
        const unsigned long long first = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (first >= job.blocks) break;
        const unsigned long long last = std::min(first + job.chunk, job.blocks);
        // Splits the linear index with x fastest. In a grid (4,3,2), index 17 gives x = 1, y = 17
        // / 4 % 3 = 1, z = 17 / 12 = 1. After that the carry below steps blockIdx without dividing
        // again.
        blockIdx.x = static_cast<unsigned>(first % g.grid.x);
        blockIdx.y = static_cast<unsigned>(first / g.grid.x % g.grid.y);
        blockIdx.z = static_cast<unsigned>(first / g.grid.x / g.grid.y);
        for (unsigned long long b = first; b < last; ++b) {
            if (shared_bytes != 0)  // unwritten shared memory reads as NaN
                std::memset(dynamic_shared, 0xFF, shared_bytes);
            if (threads_ != 1)  // a lone thread has no order to shuffle
                rng_.state = mix(job.launch_seed ^ mix(b));
            run_block();
            if (++blockIdx.x == g.grid.x) {
                blockIdx.x = 0;
                if (++blockIdx.y == g.grid.y) {
                    blockIdx.y = 0;
                    ++blockIdx.z;
                }
            }
        }
    }
    // Restores the host thread's own floating-point mode before it returns to host code.
    _mm_setcsr(caller_mode);
    job_ = nullptr;
    dynamic_shared = nullptr;
}

void Worker::run_block() {
    const Grid& g = *job_->grid;
    if (threads_ == 1) {
        // Nothing can suspend a lone thread: its barriers and exchanges
        // complete at once.
        fibers_[0].tid = uint3{0, 0, 0};
        fibers_[0].state = State::runnable;
        warps_[0] = Warp{0, 0, 1};
        live_ = 1;
        barrier_count_ = count_ = head_ = current_ = 0;
        threadIdx = fibers_[0].tid;
        direct_ = true;
        g.entry(g.args);
        thread_exit();
        direct_ = false;
        return;
    }
    // Numbers fibers with x fastest, so fiber i has x + y * bx + z * bx * by = i. Consecutive x
    // values therefore share a warp.
    uint3 tid{0, 0, 0};
    for (unsigned i = 0; i < threads_; ++i) {
        Fiber& f = fibers_[i];
        f.tid = tid;
        f.stack = -1;
        f.state = State::runnable;
        queue_[i] = static_cast<unsigned short>(i);
        if (++tid.x == g.block.x) {
            tid.x = 0;
            if (++tid.y == g.block.y) {
                tid.y = 0;
                ++tid.z;
            }
        }
    }
    for (unsigned w = 0; w * lanes < threads_; ++w) {
        const unsigned n = threads_ - w * lanes;
        // A full warp gets all 32 bits. A last partial warp of n threads gets its low n bits,
        // since 1u << 32 would be undefined.
        warps_[w] = Warp{0, 0, n >= lanes ? ~0u : (1u << n) - 1};
    }
    live_ = threads_;
    barrier_count_ = 0;
    head_ = 0;
    count_ = threads_;
    rng_.shuffle(queue_, threads_);
    for (;;) {
        // Drains the queue, with each resume running a fiber until it yields or exits. Fibers
        // released from an exchange are pushed during this drain and run in the same round.
        while (count_ != 0) {
            const unsigned i = queue_[head_];
            head_ = (head_ + 1) & (max_block_threads - 1);
            --count_;
            resume(i);
        }
        if (live_ == 0) return;
        // Once the queue is empty, every live fiber is either at the barrier or in an exchange.
        // The barrier opens only when it holds them all.
        if (barrier_count_ != live_) deadlock();
        release_barrier();
    }
}

void Worker::resume(unsigned i) {
    Fiber& f = fibers_[i];
    current_ = i;
    threadIdx = f.tid;
    // Each block resets stack to -1, so a fiber gets its context on its first resume. A stack is
    // mapped only when no exited fiber has given one back, so the number of mappings follows the
    // most fibers alive at once.
    if (f.stack < 0) {
        if (free_stacks_.empty()) {
            free_stacks_.push_back(static_cast<int>(stacks_.size()));
            stacks_.push_back(map_guarded(stack_bytes, true));
        }
        f.stack = free_stacks_.back();
        free_stacks_.pop_back();
        f.context = fc::make_fcontext(stack_top(f.stack), stack_bytes - 31 * 64, fiber_main);
#if CPUCUDA_ASAN
        f.fake_stack = nullptr;
#endif
    }
#if CPUCUDA_ASAN
    // Tells AddressSanitizer the bounds of the fiber stack being entered and saves the scheduler's
    // fake stack.
    char* top = stack_top(f.stack);
    __sanitizer_start_switch_fiber(&scheduler_fake_stack_, top - (stack_bytes - 31 * 64),
                                   stack_bytes - 31 * 64);
#endif
    // Passes this as data, so fiber_main can find the worker on first entry. The returned context
    // is where the fiber suspended, unless it exited.
    const fc::transfer_t t = fc::jump_fcontext(f.context, this);
#if CPUCUDA_ASAN
    __sanitizer_finish_switch_fiber(scheduler_fake_stack_, nullptr, nullptr);
#endif
    if (f.state == State::exited)
        free_stacks_.push_back(f.stack);  // a finished thread's stack serves the next one
    else
        f.context = t.fctx;
}

// Entry of every fiber. It must never return, so after the kernel and thread_exit it jumps back to
// the scheduler for good.
void Worker::fiber_main(fc::transfer_t t) {
    Worker* w = static_cast<Worker*>(t.data);
#if CPUCUDA_ASAN
    // On first entry the fiber learns the scheduler's stack bounds, which yield needs to switch
    // back.
    __sanitizer_finish_switch_fiber(nullptr, &w->scheduler_stack_bottom_, &w->scheduler_stack_size_);
#endif
    // Records where to jump back. yield refreshes it, because each resume enters from a new point
    // in the scheduler.
    w->scheduler_ = t.fctx;
    w->job_->grid->entry(w->job_->grid->args);
    w->thread_exit();
#if CPUCUDA_ASAN
    // A null fake-stack slot marks the fiber's fake stack as finished, since it is never resumed
    // again.
    __sanitizer_start_switch_fiber(nullptr, w->scheduler_stack_bottom_, w->scheduler_stack_size_);
#endif
    fc::jump_fcontext(w->scheduler_, nullptr);
    __builtin_unreachable();
}

void Worker::yield() {
#if CPUCUDA_ASAN
    Fiber& f = fibers_[current_];
    __sanitizer_start_switch_fiber(&f.fake_stack, scheduler_stack_bottom_, scheduler_stack_size_);
#endif
    // Returns to resume. When the scheduler resumes this fiber, t.fctx is the scheduler's current
    // context.
    const fc::transfer_t t = fc::jump_fcontext(scheduler_, nullptr);
    scheduler_ = t.fctx;
#if CPUCUDA_ASAN
    __sanitizer_finish_switch_fiber(fibers_[current_].fake_stack, &scheduler_stack_bottom_,
                                    &scheduler_stack_size_);
#endif
}

void Worker::thread_exit() {
    const unsigned i = current_;
    fibers_[i].state = State::exited;
    --live_;
    // A lane that exits can never join an exchange. Any lane of the warp already waiting with this
    // lane in its mask would wait forever, so that is reported now. For example, lane 3 exiting
    // while lane 0 waits with mask 0xF is a fault.
    Warp& w = warps_[i / lanes];
    const unsigned bit = 1u << (i % lanes);
    w.exited |= bit;
    const unsigned base = i & ~(lanes - 1);
    for (unsigned waiting = w.arrived; waiting != 0; waiting &= waiting - 1) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(waiting));
        if (fibers_[base + lane].mask & bit)
            fault(base + lane,
                  "warp exchange (mask 0x%08x) waits for lane %u, which has exited",
                  fibers_[base + lane].mask, i % lanes);
    }
}

void Worker::syncthreads(Site site) {
    if (direct_) return;
    // The first arrival of a round fixes the barrier's site, and every later arrival must come
    // from the same call.
    if (barrier_count_ == 0)
        barrier_site_ = site;
    else if (site != barrier_site_)
        fault(current_, "threads of one block wait at different __syncthreads() (%s:%u and %s:%u)",
              barrier_site_.file, barrier_site_.line, site.file, site.line);
    fibers_[current_].state = State::at_barrier;
    barrier_[barrier_count_++] = static_cast<unsigned short>(current_);
    yield();
}

void Worker::release_barrier() {
    // Waiters are released in a new random order, not in the order they arrived.
    rng_.shuffle(barrier_, barrier_count_);
    for (unsigned k = 0; k < barrier_count_; ++k) {
        fibers_[barrier_[k]].state = State::runnable;
        push(barrier_[k]);
    }
    barrier_count_ = 0;
}

unsigned Worker::exchange(unsigned bits, int mode, int lane_arg, int width, unsigned mask, Site site) {
    const unsigned i = current_, lane = i % lanes, base = i - lane;
    Warp& w = warps_[i / lanes];
    // Checks run in order: the caller is in its own mask, the mask covers only existing lanes, no
    // lane in the mask has exited, and a shuffle width is 1, 2, 4, 8, 16 or 32.
    if (!(mask >> lane & 1u))
        fault(i, "lane %u is not in the mask 0x%08x of its own warp exchange", lane, mask);
    if (mask & ~w.exists)
        fault(i, "warp exchange mask 0x%08x names lanes that do not exist (block of %u threads)",
              mask, threads_);
    if (mask & w.exited)
        fault(i, "warp exchange (mask 0x%08x) waits for lane %u, which has exited", mask,
              static_cast<unsigned>(__builtin_ctz(mask & w.exited)));
    if (mode != exchange_sync && (width < 1 || width > int(lanes) || (width & (width - 1))))
        fault(i, "shuffle width %d is not a power of two from 1 to 32", width);
    // A lane waiting at this same call for this one must be in its mask
    // (lanes in the mask are compared when the exchange completes).  At
    // another call this lane may exchange without it first.
    for (unsigned waiting = w.arrived & ~mask; waiting != 0; waiting &= waiting - 1) {
        const unsigned other = static_cast<unsigned>(__builtin_ctz(waiting));
        const Fiber& o = fibers_[base + other];
        if ((o.mask >> lane & 1u) && o.mode == mode && o.site == site)
            fault(i,
                  "lanes of one warp exchange disagree: lane %u (mask 0x%08x, %s:%u) and "
                  "lane %u (mask 0x%08x, %s:%u)",
                  other, o.mask, o.site.file, o.site.line, lane, mask, site.file, site.line);
    }
    Fiber& f = fibers_[i];
    f.bits = bits;
    f.mask = mask;
    f.mode = mode;
    f.lane_arg = lane_arg;
    f.width = width;
    f.site = site;
    f.state = State::in_exchange;
    w.arrived |= 1u << lane;
    // The exchange completes on the last arrival among the mask's lanes, and the caller is pushed
    // with the others.
    if ((w.arrived & mask) == mask) complete_exchange(i, base, mask);
    if (direct_) {
        // With no scheduler loop running, the push made by complete_exchange is dropped and the
        // thread simply continues.
        count_ = 0;  // the lone thread carries on
        f.state = State::runnable;
    } else {
        yield();
    }
    // Set by complete_exchange before this fiber was queued. Sync exchanges return 0.
    return f.result;
}

void Worker::complete_exchange(unsigned caller, unsigned base, unsigned mask) {
    const Fiber& me = fibers_[caller];
    unsigned short order[lanes];
    unsigned n = 0;
    for (unsigned m = mask; m != 0; m &= m - 1) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(m));
        const Fiber& o = fibers_[base + lane];
        // Every lane in the mask must give the same mask, site and mode. Otherwise the fault names
        // the first lane that differs from the caller.
        if (o.mask != mask || o.site != me.site || o.mode != me.mode)
            fault(base + lane,
                  "lanes of one warp exchange disagree: lane %u (mask 0x%08x, %s:%u) and "
                  "lane %u (mask 0x%08x, %s:%u)",
                  lane, o.mask, o.site.file, o.site.line, caller % lanes, mask, me.site.file,
                  me.site.line);
        order[n++] = static_cast<unsigned short>(base + lane);
    }
    for (unsigned k = 0; k < n; ++k) {
        Fiber& o = fibers_[order[k]];
        const unsigned lane = order[k] - base;
        if (o.mode == exchange_sync) {
            o.result = 0;
            continue;
        }
        const unsigned width = static_cast<unsigned>(o.width);
        // Lanes are grouped into segments of width lanes. With width 8, lane 13 lies in the
        // segment starting at 8.
        const unsigned segment = lane & ~(width - 1);
        unsigned source;
        if (o.mode == exchange_idx) {
            // An index shuffle wraps lane_arg into the segment. With width 8, lane 13 and lane_arg
            // 3 read lane 8 + 3 = 11.
            source = segment + (static_cast<unsigned>(o.lane_arg) & (width - 1));
        } else {
            // An xor shuffle flips lane bits. With width 8, lane 5 and lane_arg 4 read lane 1, but
            // lane_arg 8 gives 13, past the segment's end at 8, so lane 5 keeps its own value.
            source = lane ^ (static_cast<unsigned>(o.lane_arg) & (lanes - 1));
            if (source >= segment + width) {  // beyond the caller's segment: its own value
                o.result = o.bits;
                continue;
            }
        }
        if (!(mask >> source & 1u))
            fault(order[k], "shuffle reads lane %u, which is not in the mask 0x%08x", source, mask);
        o.result = fibers_[base + source].bits;
    }
    // Clears these lanes' arrivals before they run again, so their next exchange starts from an
    // empty arrived mask.
    warps_[base / lanes].arrived &= ~mask;
    rng_.shuffle(order, n);
    for (unsigned k = 0; k < n; ++k) {
        fibers_[order[k]].state = State::runnable;
        push(order[k]);
    }
}

void Worker::deadlock() {
    // An exchange still waiting is named first, since its missing lanes explain the hang.
    // Otherwise the barrier is reported with its count.
    for (unsigned i = 0; i < threads_; ++i)
        if (fibers_[i].state == State::in_exchange)
            fault(i,
                  "deadlock: warp exchange (mask 0x%08x) waits for lanes that never arrive "
                  "(%u threads of the block wait at __syncthreads())",
                  fibers_[i].mask, barrier_count_);
    fault(barrier_[0], "deadlock: %u of %u live threads wait at __syncthreads()", barrier_count_,
          live_);
}

void Worker::fault(unsigned thread, const char* format, ...) {
    char what[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    const uint3 t = fibers_[thread].tid;
    // The base seed is printed with the fault. Setting CPU_CUDA_SEED to it yields the same launch
    // seeds for the same sequence of launches.
    std::fprintf(stderr,
                 "cpu_cuda: fault in kernel %s, block (%u,%u,%u) thread (%u,%u,%u): %s (seed %llu)\n",
                 job_->grid->kernel, blockIdx.x, blockIdx.y, blockIdx.z, t.x, t.y, t.z, what,
                 job_->seed);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// The pool of host threads.  The launching thread takes part; a forked child
// starts a pool of its own (the parent's threads do not exist there).
// ---------------------------------------------------------------------------
class Pool {
public:
    // Helpers start idle in loop and wait for a new generation.
    explicit Pool(int helpers) {
        for (int k = 0; k < helpers; ++k) threads_.emplace_back([this] { loop(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    int helpers() const { return static_cast<int>(threads_.size()); }

    void run(Job& job) {
        // A single block, or a pool without helpers, runs on the calling thread only.
        if (job.blocks > 1 && !threads_.empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job_ = &job;
                busy_ = helpers();
                // The new generation wakes each helper once, and busy_ counts the helpers still
                // working on this job.
                ++generation_;
            }
            wake_.notify_all();
            // The launching thread claims blocks too. It then waits for every helper, because job
            // lives in run_grid's frame.
            worker().run(job);
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return busy_ == 0; });
            job_ = nullptr;
        } else {
            worker().run(job);
        }
    }

private:
    void loop() {
        unsigned long long seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // The predicate makes spurious wakeups harmless, and seen stops a helper from running
            // the same job twice.
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            Job* job = job_;
            lock.unlock();
            worker().run(*job);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Job* job_ = nullptr;
    int busy_ = 0;
    unsigned long long generation_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

std::mutex launch_mutex;  // one grid at a time
Pool* pool = nullptr;
// Never deleted, so its destructor never tries to join threads that are absent in the forked
// child.
std::vector<Pool*>* inherited_pools = new std::vector<Pool*>;  // a parent's, kept but never used

int worker_count() {
    const int wanted = wanted_workers.load();
    if (wanted > 0) return wanted;
    // Cached on first use. A wanted count of 0 or less falls back to the core count, which is at
    // least 1.
    static const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return cores;
}

bool forked = false;  // set in a child: the pool's threads stayed in the parent

// Holding the launch lock across fork keeps a launch from being in progress at the moment of fork.
// Both sides then unlock their own copy.
void prepare_fork() { launch_mutex.lock(); }
void after_fork_parent() { launch_mutex.unlock(); }
void after_fork_child() {
    forked = true;
    launch_mutex.unlock();
}

[[maybe_unused]] const int fork_handlers = pthread_atfork(prepare_fork, after_fork_parent, after_fork_child);

}  // namespace

void run_grid(const Grid& grid) {
    std::lock_guard<std::mutex> lock(launch_mutex);
    // The launching thread is itself one of the workers, so the pool holds one helper fewer.
    const int helpers = worker_count() - 1;
    if (pool == nullptr || forked) {
        if (pool != nullptr) inherited_pools->push_back(pool);  // its threads are not ours
        forked = false;
        pool = new Pool(helpers);
    } else if (pool->helpers() != helpers) {
        delete pool;
        pool = new Pool(helpers);
    }
    Job job;
    job.grid = &grid;
    job.seed = seed.load();
    // Each launch has its own seed, from the base seed and a counter that cpucuda_set_seed resets.
    job.launch_seed = mix(job.seed ^ mix(launch_number.fetch_add(1)));
    job.blocks = static_cast<unsigned long long>(grid.grid.x) * grid.grid.y * grid.grid.z;
    // Aims at about 8 claims per worker, kept between 1 and 64 blocks. With 4 workers, 100 blocks
    // give chunks of 3 and 10000 blocks give 64.
    const unsigned long long per_worker = job.blocks / (8ull * (helpers + 1));
    job.chunk = std::max(1ull, std::min(per_worker, 64ull));
    pool->run(job);
}

}  // namespace cpucuda

using namespace cpucuda;

extern "C" {

void* cpucuda_dynamic_shared_memory(void) {
    return dynamic_shared;
}

void cpucuda_syncthreads(const char* file, unsigned int line) {
    running_worker()->syncthreads(Site{file, line});
}

unsigned int cpucuda_exchange(unsigned int bits, int mode, int lane_arg, int width, unsigned int mask,
                              const char* file, unsigned int line) {
    return running_worker()->exchange(bits, mode, lane_arg, width, mask, Site{file, line});
}

// Atomic float addition with the device's flush-to-zero: subnormal operands
// count as zero and a subnormal sum is stored as zero of its sign.
float cpucuda_atomic_add_f32(float* address, float value) {
    // A zero exponent field marks zero or a subnormal, which becomes a zero with the same sign.
    // For example, 0x80000001 becomes 0x80000000.
    auto flush = [](unsigned b) { return (b & 0x7f800000u) == 0 ? b & 0x80000000u : b; };
    auto to_float = [](unsigned b) {
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    };
    unsigned* word = reinterpret_cast<unsigned*>(address);
    unsigned v;
    std::memcpy(&v, &value, 4);
    const float addend = to_float(flush(v));
    // Retries until the stored word is unchanged from old. A failed compare, including a spurious
    // failure of the weak form, reloads old, and the sum is computed again.
    unsigned old = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        const float sum = to_float(flush(old)) + addend;
        unsigned s;
        std::memcpy(&s, &sum, 4);
        if (__atomic_compare_exchange_n(word, &old, flush(s), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return to_float(old);
    }
}

void cpucuda_set_seed(unsigned long long s) {
    seed.store(s);
    // Restarting the launch counter means launches after this call get the same seeds as a fresh
    // run with this seed.
    launch_number.store(0);
}

unsigned long long cpucuda_seed(void) {
    return seed.load();
}

void cpucuda_set_workers(int n) {
    // 0, which is also stored for negative n, means one worker per hardware thread.
    wanted_workers.store(n > 0 ? n : 0);
}

}  // extern "C"
