// The blocks of a grid on one host thread (block.cpp, where CUDA's rules for
// barriers and warp exchanges are kept): the interface the pool of host
// threads (pool.cpp) runs them through.
#ifndef CPU_CUDA_BLOCK_H
#define CPU_CUDA_BLOCK_H

#include <atomic>
#include <cstdint>

#include "scheduler.h"

// Internal to libcpu_cuda.so: not exported, so that calls between its files
// are direct calls.
#pragma GCC visibility push(hidden)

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

// The block runner of one host thread; pool.cpp keeps one per thread.
class BlockRunner;
BlockRunner* new_block_runner();
void delete_block_runner(BlockRunner* runner);

// Takes blocks of `job` until none is left.
void run_blocks(BlockRunner& runner, Job& job);

}  // namespace cpucuda

#pragma GCC visibility pop

#endif  // CPU_CUDA_BLOCK_H
