// The blocks of a grid on one host thread, and CUDA's rules for them.  Every
// thread of a block is a fiber (fibers.h); a block runs from its first thread's
// start to its last thread's exit on one host thread, one block at a time.
// Barriers and warp exchanges suspend their threads until the exchange is
// complete; the order in which suspended threads resume is shuffled by a
// seeded generator, because the hardware promises no order.  Misuse that CUDA
// leaves undefined is a fault: it stops the process with a message naming the
// kernel, the block and the thread.
#ifndef CPU_CUDA_BLOCK_H
#define CPU_CUDA_BLOCK_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "cuda_runtime.h"
#include "fibers.h"
#include "scheduler.h"

namespace cpucuda {

// A grid being run: host threads take its blocks in chunks from `next`.
struct Job {
    const Grid* grid;
    unsigned long long seed;         // the base seed, printed in faults
    unsigned long long launch_seed;  // this launch's, from which each block's is drawn
    unsigned long long blocks;
    unsigned long long chunk;
    std::atomic<unsigned long long> next{0};
};

// Mixing function of the seeds (splitmix64's finaliser).
constexpr uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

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
class BlockRunner {
public:
    BlockRunner();
    ~BlockRunner();
    BlockRunner(const BlockRunner&) = delete;
    BlockRunner& operator=(const BlockRunner&) = delete;

    // Takes blocks of `job` until none is left.
    void run(Job& job);

    // The runner of the calling host thread while it runs device code; a
    // device function called elsewhere stops the process.
    static BlockRunner& running();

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

}  // namespace cpucuda

#endif  // CPU_CUDA_BLOCK_H
