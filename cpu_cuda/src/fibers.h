// Fibers and their stacks: the machinery under the emulated threads.  A
// fiber is a Boost.Context fcontext on a stack of its own, with an
// inaccessible page below the stack so that an overflow faults at once.  One
// host thread owns a set of fibers and switches between them and its own
// stack, the scheduler's; AddressSanitizer is told of every switch, so that
// it follows the fibers' stacks.  Nothing here knows CUDA: block.cpp decides
// which fiber runs when.
#ifndef CPU_CUDA_FIBERS_H
#define CPU_CUDA_FIBERS_H

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define CPUCUDA_ASAN 1
#else
#define CPUCUDA_ASAN 0
#endif

// Internal to libcpu_cuda.so: not exported, so that calls between its files
// are direct calls the compiler may inline.
#pragma GCC visibility push(hidden)

namespace cpucuda {

namespace fc = boost::context::detail;

size_t page_size();

// Maps `bytes` preceded (guard_low) or followed by one inaccessible page;
// returns the start of the mapping, guard page included.
char* map_guarded(size_t bytes, bool guard_low);

// One fiber's saved context and stack.
struct FiberContext {
    fc::fcontext_t context;
    int stack;  // slot in the owner's stacks, -1 until the first resume
#if CPUCUDA_ASAN
    void* fake_stack;
#endif
};

// The fibers of one host thread.  A fiber runs `body(owner)` from its first
// resume; when the body returns, the fiber has finished and its stack serves
// the next fiber started.
class Fibers {
public:
    Fibers(void (*body)(void*), void* owner) : body_(body), owner_(owner) {}
    ~Fibers();
    Fibers(const Fibers&) = delete;
    Fibers& operator=(const Fibers&) = delete;

    // The next resume of `f` starts the body afresh.
    static void reset(FiberContext& f) { f.stack = -1; }

    // Scheduler side: runs `f` until it yields (false) or finishes (true).
    bool resume(FiberContext& f) {
        if (f.stack < 0) start(f);
#if CPUCUDA_ASAN
        __sanitizer_start_switch_fiber(&scheduler_fake_stack_, top(f.stack) - usable_stack,
                                       usable_stack);
#endif
        const fc::transfer_t t = fc::jump_fcontext(f.context, this);
#if CPUCUDA_ASAN
        __sanitizer_finish_switch_fiber(scheduler_fake_stack_, nullptr, nullptr);
#endif
        if (t.data != nullptr) {  // finished
            free_.push_back(f.stack);
            return true;
        }
        f.context = t.fctx;
        return false;
    }

    // Fiber side: back to the scheduler until `f`, the running fiber, is
    // resumed.
    void yield(FiberContext& f) {
#if CPUCUDA_ASAN
        __sanitizer_start_switch_fiber(&f.fake_stack, scheduler_stack_bottom_, scheduler_stack_size_);
#endif
        const fc::transfer_t t = fc::jump_fcontext(scheduler_, nullptr);
        scheduler_ = t.fctx;
#if CPUCUDA_ASAN
        __sanitizer_finish_switch_fiber(f.fake_stack, &scheduler_stack_bottom_, &scheduler_stack_size_);
#else
        (void)f;
#endif
    }

private:
    static constexpr size_t stack_bytes = 128 * 1024;  // room for -O0 and sanitizer builds
    // Tops are staggered by up to 31 cache lines (see top()).
    static constexpr size_t usable_stack = stack_bytes - 31 * 64;

    static void main(fc::transfer_t t);
    void start(FiberContext& f) {
        if (free_.empty()) {
            free_.push_back(static_cast<int>(stacks_.size()));
            stacks_.push_back(map_guarded(stack_bytes, true));
        }
        f.stack = free_.back();
        free_.pop_back();
        f.context = fc::make_fcontext(top(f.stack), usable_stack, main);
#if CPUCUDA_ASAN
        f.fake_stack = nullptr;
#endif
    }
    char* top(int slot) const {
        // Staggered by cache lines, so that the fibers' frames do not all
        // fall into the same cache sets.
        return stacks_[slot] + page_ + stack_bytes - (slot & 31) * 64;
    }

    void (*const body_)(void*);
    void* const owner_;
    const size_t page_ = page_size();
    fc::fcontext_t scheduler_ = nullptr;  // the host thread's stack, while a fiber runs
    std::vector<char*> stacks_;           // mapping of each slot (guard page at its low end)
    std::vector<int> free_;               // slots no running fiber holds
#if CPUCUDA_ASAN
    void* scheduler_fake_stack_ = nullptr;
    const void* scheduler_stack_bottom_ = nullptr;
    size_t scheduler_stack_size_ = 0;
#endif
};

}  // namespace cpucuda

#pragma GCC visibility pop

#endif  // CPU_CUDA_FIBERS_H
