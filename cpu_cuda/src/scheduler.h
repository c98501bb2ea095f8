// Internal interface between the host API (runtime.cpp) and the scheduler:
// the host threads (pool.cpp) that run the blocks of a grid (block.cpp), each
// thread of a block on a fiber (fibers.cpp).
#ifndef CPU_CUDA_SCHEDULER_H
#define CPU_CUDA_SCHEDULER_H

#include <cstddef>

#include "cuda_runtime.h"

// Internal to libcpu_cuda.so: not exported, so that calls between its files
// are direct calls the compiler may inline.
#pragma GCC visibility push(hidden)

namespace cpucuda {

constexpr unsigned max_block_threads = 1024;
constexpr size_t max_dynamic_shared = 48 * 1024;

// A validated launch.
struct Grid {
    const char* kernel;
    dim3 grid;
    dim3 block;
    size_t shared_bytes;
    void (*entry)(void*);
    void* args;
};

// Runs every block of the grid to completion on the pool of host threads.
void run_grid(const Grid& grid);

}  // namespace cpucuda

#pragma GCC visibility pop

#endif  // CPU_CUDA_SCHEDULER_H
