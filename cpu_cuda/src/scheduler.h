// Internal interface between the host API and the block scheduler.
#ifndef CPU_CUDA_SCHEDULER_H
#define CPU_CUDA_SCHEDULER_H

#include <cstddef>

#include "cuda_runtime.h"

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

// Runs every block of the grid to completion on the worker pool.
void run_grid(const Grid& grid);

}  // namespace cpucuda

#endif  // CPU_CUDA_SCHEDULER_H
