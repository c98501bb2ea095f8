// The blocks of a grid on one host thread, and CUDA's rules for them.  Every
// thread of a block is a fiber (fibers.h); a block runs from its first
// thread's start to its last thread's exit on one host thread, one block at a
// time.  Barriers and warp exchanges suspend their threads until the barrier
// or exchange is complete; the order in which suspended threads resume is
// shuffled by a seeded generator, because the hardware promises no order.
// Misuse that CUDA leaves undefined is a fault: it stops the process with a
// message naming the kernel, the block and the thread.  The comment over each
// check names the rule of the CUDA programming model it enforces.
#include "block.h"

#include <sys/mman.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cuda_runtime.h"
#include "fibers.h"

CPUCUDA_TLS uint3 threadIdx;
CPUCUDA_TLS uint3 blockIdx;
CPUCUDA_TLS dim3 blockDim;
CPUCUDA_TLS dim3 gridDim;

namespace cpucuda {
namespace {

// Where a barrier or exchange is called in the kernel source.
struct Site {
    const char* file;
    unsigned line;
    bool operator==(const Site& o) const {
        return line == o.line && (file == o.file || std::strcmp(file, o.file) == 0);
    }
    bool operator!=(const Site& o) const { return !(*this == o); }
};

// Runs blocks on the host thread that owns it.
class Runner {
public:
    Runner();
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Takes blocks of `job` until none is left.
    void run(Job& job);

    // The runner of the calling host thread while it runs device code; a
    // device function called elsewhere stops the process.
    static Runner& running();

    // Device functions, called on the threads' fibers.
    void syncthreads(Site site);
    unsigned exchange(unsigned bits, int mode, int lane_arg, int width, unsigned mask, Site site);
    [[noreturn]] void fault(unsigned thread, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    static constexpr unsigned lanes = 32;
    enum class State : unsigned char { runnable, at_barrier, in_exchange, exited };

    // One thread of the running block.
    struct Thread {
        FiberContext fiber;
        uint3 tid;
        State state;
        // The exchange this thread waits in.
        unsigned bits, mask, result;
        int mode, lane_arg, width;
        Site site;
    };

    // Which lanes of a warp wait in an exchange, have exited, exist at all.
    struct Warp {
        unsigned arrived;
        unsigned exited;
        unsigned exists;
    };

    struct Rng {
        uint64_t state;
        uint64_t next() { return mix(state += 0x9e3779b97f4a7c15ull); }
        // Uniform in [0, n) (multiply-shift; the bias is far below anything a test sees).
        unsigned below(unsigned n) { return static_cast<unsigned>(((next() >> 32) * n) >> 32); }
        template <class T>
        void shuffle(T* items, unsigned n) {
            for (unsigned i = n; i > 1; --i) {
                const unsigned j = below(i);
                const T t = items[i - 1];
                items[i - 1] = items[j];
                items[j] = t;
            }
        }
    };

    static void thread_main(void* self);
    void run_block();
    void run_lone_thread();
    void thread_exit();
    void complete_exchange(unsigned caller, unsigned base, unsigned mask);
    void release_barrier();
    [[noreturn]] void deadlock();
    void push(unsigned i) {
        queue_[(head_ + count_++) & (max_block_threads - 1)] = static_cast<unsigned short>(i);
    }

    Job* job_ = nullptr;
    Fibers fibers_{thread_main, this};
    unsigned block_size_ = 0, live_ = 0, current_ = 0;
    bool direct_ = false;  // a one-thread block runs on the host thread's own stack
    unsigned head_ = 0, count_ = 0;  // the queue of runnable threads
    unsigned barrier_count_ = 0;
    Site barrier_site_{"", 0};
    Rng rng_{0};
    char* shared_ = nullptr;  // dynamic shared memory, ends at a guard page
    Thread threads_[max_block_threads];
    unsigned short queue_[max_block_threads];
    unsigned short barrier_[max_block_threads];
    Warp warps_[max_block_threads / lanes];
};

// Flush-to-zero and denormals-are-zero (MXCSR bits 15 and 6): device code
// computes with subnormal operands and results taken as zero.
constexpr unsigned ftz_daz = 0x8040;

CPUCUDA_TLS Runner* current_runner = nullptr;  // while the host thread runs device code
CPUCUDA_TLS void* dynamic_shared = nullptr;

constexpr int exchange_sync = cpucuda_detail::exchange_sync;
constexpr int exchange_idx = cpucuda_detail::exchange_idx;

}  // namespace

Runner::Runner() {
    shared_ = map_guarded(max_dynamic_shared, false);
}

Runner::~Runner() {
    munmap(shared_, max_dynamic_shared + page_size());
}

Runner& Runner::running() {
    if (current_runner == nullptr) {
        std::fprintf(stderr, "cpu_cuda: a device function was called outside a kernel\n");
        std::abort();
    }
    return *current_runner;
}

// ---------------------------------------------------------------------------
// Running blocks
// ---------------------------------------------------------------------------
void Runner::run(Job& job) {
    const Grid& g = *job.grid;
    job_ = &job;
    current_runner = this;
    gridDim = g.grid;
    blockDim = g.block;
    block_size_ = g.block.x * g.block.y * g.block.z;
    const size_t shared_bytes = (g.shared_bytes + 15) & ~size_t{15};
    dynamic_shared = shared_ + max_dynamic_shared - shared_bytes;
    // Fibers are created after the mode is set, and keep it.
    const unsigned caller_mode = _mm_getcsr();
    _mm_setcsr(caller_mode | ftz_daz);
    for (;;) {
        const unsigned long long first = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (first >= job.blocks) break;
        const unsigned long long last = std::min(first + job.chunk, job.blocks);
        blockIdx.x = static_cast<unsigned>(first % g.grid.x);
        blockIdx.y = static_cast<unsigned>(first / g.grid.x % g.grid.y);
        blockIdx.z = static_cast<unsigned>(first / g.grid.x / g.grid.y);
        for (unsigned long long b = first; b < last; ++b) {
            if (shared_bytes != 0)  // unwritten shared memory reads as NaN
                std::memset(dynamic_shared, 0xFF, shared_bytes);
            if (block_size_ == 1) {
                run_lone_thread();
            } else {
                // The order of one block's threads depends on the seed and
                // the block alone, not on which host thread runs it.
                rng_.state = mix(job.launch_seed ^ mix(b));
                run_block();
            }
            if (++blockIdx.x == g.grid.x) {
                blockIdx.x = 0;
                if (++blockIdx.y == g.grid.y) {
                    blockIdx.y = 0;
                    ++blockIdx.z;
                }
            }
        }
    }
    _mm_setcsr(caller_mode);
    current_runner = nullptr;
    job_ = nullptr;
    dynamic_shared = nullptr;
}

// Nothing can suspend a lone thread: its barriers and exchanges complete at
// once, so it runs on the host thread's stack, without a fiber.
void Runner::run_lone_thread() {
    threads_[0].tid = uint3{0, 0, 0};
    threads_[0].state = State::runnable;
    warps_[0] = Warp{0, 0, 1};
    live_ = 1;
    barrier_count_ = count_ = head_ = current_ = 0;
    threadIdx = threads_[0].tid;
    direct_ = true;
    job_->grid->entry(job_->grid->args);
    thread_exit();
    direct_ = false;
}

void Runner::run_block() {
    const dim3 block = job_->grid->block;
    uint3 tid{0, 0, 0};
    for (unsigned i = 0; i < block_size_; ++i) {
        Thread& t = threads_[i];
        t.tid = tid;
        Fibers::reset(t.fiber);
        t.state = State::runnable;
        queue_[i] = static_cast<unsigned short>(i);
        if (++tid.x == block.x) {
            tid.x = 0;
            if (++tid.y == block.y) {
                tid.y = 0;
                ++tid.z;
            }
        }
    }
    // Warps are consecutive runs of 32 threads in x, then y, then z order;
    // the last warp of a block whose size is no multiple of 32 is partial.
    for (unsigned w = 0; w * lanes < block_size_; ++w) {
        const unsigned n = block_size_ - w * lanes;
        warps_[w] = Warp{0, 0, n >= lanes ? ~0u : (1u << n) - 1};
    }
    live_ = block_size_;
    barrier_count_ = 0;
    head_ = 0;
    count_ = block_size_;
    rng_.shuffle(queue_, block_size_);
    for (;;) {
        while (count_ != 0) {
            const unsigned i = queue_[head_];
            head_ = (head_ + 1) & (max_block_threads - 1);
            --count_;
            current_ = i;
            threadIdx = threads_[i].tid;
            fibers_.resume(threads_[i].fiber);
        }
        if (live_ == 0) return;
        // Every live thread is suspended.  A barrier is complete when all of
        // them wait at it; a thread still waiting in a warp exchange can
        // never be released.
        if (barrier_count_ != live_) deadlock();
        release_barrier();
    }
}

void Runner::thread_main(void* self) {
    Runner* r = static_cast<Runner*>(self);
    r->job_->grid->entry(r->job_->grid->args);
    r->thread_exit();
}

void Runner::thread_exit() {
    const unsigned i = current_;
    threads_[i].state = State::exited;
    --live_;
    Warp& w = warps_[i / lanes];
    const unsigned bit = 1u << (i % lanes);
    w.exited |= bit;
    // A lane that already waits in an exchange naming this one would wait
    // for it forever (see exchange()).
    const unsigned base = i & ~(lanes - 1);
    for (unsigned waiting = w.arrived; waiting != 0; waiting &= waiting - 1) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(waiting));
        if (threads_[base + lane].mask & bit)
            fault(base + lane, "warp exchange (mask 0x%08x) waits for lane %u, which has exited",
                  threads_[base + lane].mask, i % lanes);
    }
}

// ---------------------------------------------------------------------------
// Barriers: __syncthreads()
// ---------------------------------------------------------------------------
void Runner::syncthreads(Site site) {
    if (direct_) return;
    // CUDA allows __syncthreads() in conditional code only where the
    // condition is the same for the whole block: all threads must wait at the
    // same barrier.  The first thread to arrive fixes the call; every other
    // one must arrive at that call too.
    if (barrier_count_ == 0)
        barrier_site_ = site;
    else if (site != barrier_site_)
        fault(current_, "threads of one block wait at different __syncthreads() (%s:%u and %s:%u)",
              barrier_site_.file, barrier_site_.line, site.file, site.line);
    threads_[current_].state = State::at_barrier;
    barrier_[barrier_count_++] = static_cast<unsigned short>(current_);
    fibers_.yield(threads_[current_].fiber);
}

// All live threads wait at the barrier (threads that have exited are not
// waited for); they resume in a shuffled order.
void Runner::release_barrier() {
    rng_.shuffle(barrier_, barrier_count_);
    for (unsigned k = 0; k < barrier_count_; ++k) {
        threads_[barrier_[k]].state = State::runnable;
        push(barrier_[k]);
    }
    barrier_count_ = 0;
}

// ---------------------------------------------------------------------------
// Warp exchanges: __shfl_sync(), __shfl_xor_sync(), __syncwarp()
// ---------------------------------------------------------------------------
// A lane waits in the exchange until every lane of its mask has arrived at the
// same call; then each lane reads its source lane's value.  CUDA's rule for
// all three: each calling lane must have its own bit in the mask, and every
// lane named in the mask must execute the same intrinsic with the same mask,
// or the result is undefined.
unsigned Runner::exchange(unsigned bits, int mode, int lane_arg, int width, unsigned mask,
                               Site site) {
    const unsigned i = current_, lane = i % lanes, base = i - lane;
    Warp& w = warps_[i / lanes];
    // Each calling lane must have its own bit set in the mask.
    if (!(mask >> lane & 1u))
        fault(i, "lane %u is not in the mask 0x%08x of its own warp exchange", lane, mask);
    // A lane past the end of a partial warp is no thread of the block and
    // can never take part.
    if (mask & ~w.exists)
        fault(i, "warp exchange mask 0x%08x names lanes that do not exist (block of %u threads)",
              mask, block_size_);
    // A lane that has exited can never take part.  Stricter than CUDA, which
    // asks this only of lanes that have not exited: a lane that has exited has
    // no value to give, and a mask that names one is taken as a mistake.
    if (mask & w.exited)
        fault(i, "warp exchange (mask 0x%08x) waits for lane %u, which has exited", mask,
              static_cast<unsigned>(__builtin_ctz(mask & w.exited)));
    // The width of a shuffle must be a power of two from 1 to warpSize.
    if (mode != exchange_sync && (width < 1 || width > int(lanes) || (width & (width - 1))))
        fault(i, "shuffle width %d is not a power of two from 1 to 32", width);
    // Same intrinsic, same mask: a lane already waiting at this same call
    // that names this lane must be named by it in turn (the masks of the
    // lanes named here are compared when the exchange completes).  At another
    // call this lane may exchange without the waiting one first.
    for (unsigned waiting = w.arrived & ~mask; waiting != 0; waiting &= waiting - 1) {
        const unsigned other = static_cast<unsigned>(__builtin_ctz(waiting));
        const Thread& o = threads_[base + other];
        if ((o.mask >> lane & 1u) && o.mode == mode && o.site == site)
            fault(i,
                  "lanes of one warp exchange disagree: lane %u (mask 0x%08x, %s:%u) and "
                  "lane %u (mask 0x%08x, %s:%u)",
                  other, o.mask, o.site.file, o.site.line, lane, mask, site.file, site.line);
    }
    Thread& t = threads_[i];
    t.bits = bits;
    t.mask = mask;
    t.mode = mode;
    t.lane_arg = lane_arg;
    t.width = width;
    t.site = site;
    t.state = State::in_exchange;
    w.arrived |= 1u << lane;
    if ((w.arrived & mask) == mask) complete_exchange(i, base, mask);
    if (direct_) {
        count_ = 0;  // the lone thread carries on
        t.state = State::runnable;
    } else {
        fibers_.yield(t.fiber);
    }
    return t.result;
}

void Runner::complete_exchange(unsigned caller, unsigned base, unsigned mask) {
    const Thread& me = threads_[caller];
    unsigned short order[lanes];
    unsigned n = 0;
    // Same intrinsic, same mask: every lane of the mask is at the caller's
    // call with the caller's mask.
    for (unsigned m = mask; m != 0; m &= m - 1) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(m));
        const Thread& o = threads_[base + lane];
        if (o.mask != mask || o.site != me.site || o.mode != me.mode)
            fault(base + lane,
                  "lanes of one warp exchange disagree: lane %u (mask 0x%08x, %s:%u) and "
                  "lane %u (mask 0x%08x, %s:%u)",
                  lane, o.mask, o.site.file, o.site.line, caller % lanes, mask, me.site.file,
                  me.site.line);
        order[n++] = static_cast<unsigned short>(base + lane);
    }
    for (unsigned k = 0; k < n; ++k) {
        Thread& o = threads_[order[k]];
        const unsigned lane = order[k] - base;
        if (o.mode == exchange_sync) {
            o.result = 0;
            continue;
        }
        // The warp is cut into segments of `width` lanes.  __shfl_sync reads
        // lane src_lane modulo width of the caller's own segment.
        // __shfl_xor_sync reads lane ^ lane_mask, which may lie in an earlier
        // segment; one in a later segment gives the caller its own value.
        const unsigned width = static_cast<unsigned>(o.width);
        const unsigned segment = lane & ~(width - 1);
        unsigned source;
        if (o.mode == exchange_idx) {
            source = segment + (static_cast<unsigned>(o.lane_arg) & (width - 1));
        } else {
            source = lane ^ (static_cast<unsigned>(o.lane_arg) & (lanes - 1));
            if (source >= segment + width) {
                o.result = o.bits;
                continue;
            }
        }
        // A lane may only read from a lane taking part in the exchange; any
        // other lane's value is undefined.
        if (!(mask >> source & 1u))
            fault(order[k], "shuffle reads lane %u, which is not in the mask 0x%08x", source, mask);
        o.result = threads_[base + source].bits;
    }
    warps_[base / lanes].arrived &= ~mask;
    rng_.shuffle(order, n);
    for (unsigned k = 0; k < n; ++k) {
        threads_[order[k]].state = State::runnable;
        push(order[k]);
    }
}

// ---------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------
// Every live thread is suspended and no barrier or exchange can complete: the
// device would hang.
void Runner::deadlock() {
    for (unsigned i = 0; i < block_size_; ++i)
        if (threads_[i].state == State::in_exchange)
            fault(i,
                  "deadlock: warp exchange (mask 0x%08x) waits for lanes that never arrive "
                  "(%u threads of the block wait at __syncthreads())",
                  threads_[i].mask, barrier_count_);
    fault(barrier_[0], "deadlock: %u of %u live threads wait at __syncthreads()", barrier_count_,
          live_);
}

void Runner::fault(unsigned thread, const char* format, ...) {
    char what[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    const uint3 t = threads_[thread].tid;
    std::fprintf(stderr,
                 "cpu_cuda: fault in kernel %s, block (%u,%u,%u) thread (%u,%u,%u): %s (seed %llu)\n",
                 job_->grid->kernel, blockIdx.x, blockIdx.y, blockIdx.z, t.x, t.y, t.z, what,
                 job_->seed);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// The interface of block.h
// ---------------------------------------------------------------------------
class BlockRunner : public Runner {};

BlockRunner* new_block_runner() {
    return new BlockRunner;
}

void delete_block_runner(BlockRunner* runner) {
    delete runner;
}

void run_blocks(BlockRunner& runner, Job& job) {
    runner.run(job);
}

}  // namespace cpucuda

// ---------------------------------------------------------------------------
// Out-of-line halves of the device functions of cuda_runtime.h
// ---------------------------------------------------------------------------
using cpucuda::Runner;

extern "C" {

void* cpucuda_dynamic_shared_memory(void) {
    return cpucuda::dynamic_shared;
}

void cpucuda_syncthreads(const char* file, unsigned int line) {
    Runner::running().syncthreads(cpucuda::Site{file, line});
}

unsigned int cpucuda_exchange(unsigned int bits, int mode, int lane_arg, int width, unsigned int mask,
                              const char* file, unsigned int line) {
    return Runner::running().exchange(bits, mode, lane_arg, width, mask,
                                           cpucuda::Site{file, line});
}

// Atomic float addition with the device's flush-to-zero: subnormal operands
// count as zero and a subnormal sum is stored as zero of its sign.
float cpucuda_atomic_add_f32(float* address, float value) {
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
    unsigned old = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        const float sum = to_float(flush(old)) + addend;
        unsigned s;
        std::memcpy(&s, &sum, 4);
        if (__atomic_compare_exchange_n(word, &old, flush(s), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return to_float(old);
    }
}

}  // extern "C"
