// Fibers and their stacks (see fibers.h).
#include "fibers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace cpucuda {

// Queries the page size once and caches it in a function-local static, which C++ initialises once
// even when several threads call this first.
size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The mapping is `bytes + page` long; Fibers::start passes guard_low true, so the guard page sits
// where a downward-growing stack overflows into it.
char* map_guarded(size_t bytes, bool guard_low) {
    const size_t page = page_size();
    void* map = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "cpu_cuda: out of memory for fiber stacks\n");
        std::abort();
    }
    char* base = static_cast<char*>(map);
    mprotect(guard_low ? base : base + bytes, page, PROT_NONE);
    return base;
}

Fibers::~Fibers() {
    // Each slot is unmapped with `stack_bytes + page_`, the same length map_guarded mapped for it.
    for (char* s : stacks_) munmap(s, stack_bytes + page_);
}

void Fibers::main(fc::transfer_t t) {
    // Every fiber enters here on its first resume; `t.data` is the Fibers that resume passed, and
    // `t.fctx` is where to return to the scheduler.
    Fibers* self = static_cast<Fibers*>(t.data);
#if CPUCUDA_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &self->scheduler_stack_bottom_, &self->scheduler_stack_size_);
#endif
    self->scheduler_ = t.fctx;
    self->body_(self->owner_);
#if CPUCUDA_ASAN
    // No fake stack to keep: this fiber never runs again.
    __sanitizer_start_switch_fiber(nullptr, self->scheduler_stack_bottom_, self->scheduler_stack_size_);
#endif
    // A non-null `data` is how resume tells finishing from yielding (yield passes nullptr), so
    // resume returns the stack slot to `free_`.
    fc::jump_fcontext(self->scheduler_, self);  // non-null: finished
    __builtin_unreachable();
}

}  // namespace cpucuda
