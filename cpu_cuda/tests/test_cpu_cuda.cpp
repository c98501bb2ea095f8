// Tests of the CPU stand-in for the CUDA runtime: barriers, warp exchanges,
// atomics, launch validation, error state, floating-point mode, device
// memory, and the faults that must stop a kernel instead of running it.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpu_cuda_testing.h"
#include "eft_device.cuh"
#include "host_arithmetic.h"
#include "trivial_kernel.h"

// ---------------------------------------------------------------------------
// Kernels under test
// ---------------------------------------------------------------------------

// Tree reduction over a block of any size: every step halves the active
// range, with a barrier between steps.
__global__ void block_sum_kernel(const float* x, float* out) {
    // Sized for the largest block a launch accepts, 1024 threads, so every block size in the
    // barrier test fits; each thread owns slot t.
    __shared__ float s[1024];
    const unsigned t = threadIdx.x;
    // Each block reads its own slice of x, starting at blockIdx.x * blockDim.x, so blocks never
    // share input.
    s[t] = x[blockIdx.x * blockDim.x + t];
    // Every slot must be written before any thread reads a partner's slot in the first step.
    __syncthreads();
    // The loop bounds depend only on blockDim.x, so every thread runs the same number of steps and
    // reaches the same barriers.
    for (unsigned n = blockDim.x; n > 1;) {
        // half is n divided by two, rounded up, so odd sizes work. For n = 5: half = 3, threads 0
        // and 1 add s[3] and s[4], and s[2] is carried. Then n = 3 gives half = 2 and thread 0
        // adds s[2]. Then n = 2 adds s[1], and n = 1 stops.
        const unsigned half = (n + 1) / 2;
        if (t + half < n) s[t] += s[t + half];
        n = half;
        // Without this barrier the next step could read a slot whose sum is not finished.
        __syncthreads();
    }
    // After the last step s[0] holds the whole block's sum.
    if (t == 0) out[blockIdx.x] = s[0];
}

// The same reduction in dynamic shared memory, with barriers in a 2-D block.
__global__ void block_sum_2d_kernel(const float* x, float* out) {
    // The buffer is the launch's dynamic shared memory; the test passes exactly one float per
    // thread.
    float* s = dynamic_shared_memory<float>();
    // Flattens the 2-D thread index with x fastest, giving t in [0, blockDim.x * blockDim.y).
    const unsigned t = threadIdx.y * blockDim.x + threadIdx.x;
    const unsigned n0 = blockDim.x * blockDim.y;
    // x is read without a block offset, so this kernel only serves single-block launches.
    s[t] = x[t];
    __syncthreads();
    for (unsigned n = n0; n > 1;) {
        const unsigned half = (n + 1) / 2;
        if (t + half < n) s[t] += s[t + half];
        n = half;
        __syncthreads();
    }
    if (t == 0) *out = s[0];
}

// Each lane exchanges its lane number within its own half-warp.
__global__ void half_warp_shuffle_kernel(int* out, int mode, int arg, int width) {
    // Each lane's mask names exactly the 16 lanes of its own half-warp, so no exchange crosses
    // halves.
    const unsigned lane = threadIdx.x % 32;
    const unsigned mask = lane < 16 ? 0x0000ffffu : 0xffff0000u;
    const int v = static_cast<int>(threadIdx.x);
    // Mode 0 is the butterfly (xor of the lane number with arg); any other mode reads the lane
    // that arg and width select.
    out[threadIdx.x] = mode == 0 ? __shfl_xor_sync(mask, v, arg, width) : __shfl_sync(mask, v, arg, width);
}

// Full-warp exchanges with the default width.
__global__ void warp_shuffle_kernel(int* out, int mode, int arg, int width) {
    // The same exchange with every lane of the warp in the mask, so xor 16 and xor 31 may cross
    // halves.
    const int v = static_cast<int>(threadIdx.x);
    out[threadIdx.x] = mode == 0 ? __shfl_xor_sync(0xffffffffu, v, arg, width)
                                 : __shfl_sync(0xffffffffu, v, arg, width);
}

// One row of the width test: which kernel, which exchange, and its argument and width;
// expected_shuffle predicts every thread's result from the same three values.
struct ShuffleCase {
    const char* desc;
    void (*kernel)(int* out, int mode, int arg, int width);
    int mode;  // 0 xor, 1 idx
    // For xor, the bits flipped in the lane number; for idx, the source lane, reduced modulo
    // width.
    int arg;
    int width;
};

// Butterfly maximum over each half-warp, as the compressed optimizer uses it.
__global__ void half_warp_max_kernel(const float* x, float* out) {
    // Bit 4 of the thread index picks the upper or lower 16 lanes of a warp; this is the same
    // split as lane < 16 in the kernels above.
    const unsigned mask = (threadIdx.x & 16) ? 0xffff0000u : 0x0000ffffu;
    // Magnitudes, so the result is the largest absolute value in the half-warp.
    float a = fabsf(x[threadIdx.x]);
    // Steps of 8, 4, 2 and 1 fold the 16 lanes; after the fourth step every lane holds the maximum
    // of its half.
    a = fmaxf(a, __shfl_xor_sync(mask, a, 8));
    a = fmaxf(a, __shfl_xor_sync(mask, a, 4));
    a = fmaxf(a, __shfl_xor_sync(mask, a, 2));
    a = fmaxf(__shfl_xor_sync(mask, a, 1), a);
    out[threadIdx.x] = a;
}

// Each thread adds value to total and 1 to count, so count checks that every thread ran once.
__global__ void atomic_add_kernel(float* total, int* count, float value) {
    atomicAdd(total, value);
    atomicAdd(count, 1);
}

__global__ void multiply_kernel(const float* a, const float* b, float* out) {
    out[threadIdx.x] = a[threadIdx.x] * b[threadIdx.x];
}

__global__ void read_mode_kernel(unsigned* out) {
    __syncthreads();  // also after a resume
    // Reads this thread's MXCSR; it follows a barrier, so the value is taken after the thread has
    // been suspended and resumed.
    out[threadIdx.x] = _mm_getcsr();
}

// Takes no arguments, so the validation test can launch it with an argument array holding only
// nullptr.
__global__ void noop_kernel() {}

__global__ void last_block_kernel(unsigned* last) {
    // Only the block with the highest x index writes, so *last shows whether the grid ran to its
    // end.
    if (blockIdx.x == gridDim.x - 1) *last = blockIdx.x;
}

__global__ void builtins_kernel(unsigned* out) {
    // Linear thread index with x fastest, then y, then z.
    const unsigned t = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    // Linear block index in the same order over the grid.
    const unsigned b = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned per = blockDim.x * blockDim.y * blockDim.z;
    __syncthreads();  // the values must survive a suspension
    // Each thread writes its own slot b * per + t. The value encodes both indices, which is
    // unambiguous while t < 10000; the test has 30 threads per block.
    out[b * per + t] = b * 10000u + t;
}

__global__ void write_past_end_kernel(float* x, int n) {
    // With n equal to the element count this writes one element past the allocation.
    x[n] = 1.0f;
}

__global__ void read_exited_lane_kernel(int* out) {
    // Lane 3 leaves, then lane 2 (2 xor 1 = 3) waits for it in the exchange.
    if (threadIdx.x == 3) return;
    out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, static_cast<int>(threadIdx.x), 1);
}

__global__ void lane_missing_from_mask_kernel(int* out) {
    // Bit 0 is clear in this mask, so lane 0 calls with a mask that leaves itself out; lanes 16 to
    // 31 are not in the mask either.
    out[threadIdx.x] = __shfl_sync(0x0000fffeu, static_cast<int>(threadIdx.x), 1);
}

__global__ void divergent_barrier_kernel(int* x) {
    __shared__ int s[64];
    s[threadIdx.x] = x[threadIdx.x];
    // Odd threads wait at this barrier while even threads wait at the one below, two different
    // barrier calls.
    if (threadIdx.x % 2) {
        __syncthreads();
        x[threadIdx.x] = s[threadIdx.x - 1];
    }
    __syncthreads();
    x[threadIdx.x] += 1;
}

__global__ void barrier_exchange_deadlock_kernel(int* out) {
    // Lane 1 waits at the block barrier while lane 0 waits for lane 1 in an exchange over mask
    // 0x3. Neither can go on.
    if (threadIdx.x == 1) {
        __syncthreads();
    } else if (threadIdx.x == 0) {
        out[0] = __shfl_sync(0x3u, 7, 1);
    }
}

__global__ void source_outside_mask_kernel(int* out) {
    if (threadIdx.x >= 16) return;
    // Each of lanes 0 to 15 asks for lane 20, which its own mask 0x0000ffff leaves out.
    out[threadIdx.x] = __shfl_sync(0x0000ffffu, static_cast<int>(threadIdx.x), 20);
}

__global__ void partial_warp_full_mask_kernel(int* out) {
    // The test launches 20 threads, so the full mask names lanes 20 to 31, which do not exist.
    out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, static_cast<int>(threadIdx.x), 1);
}

__global__ void lane_exits_before_exchange_kernel(int* out) {
    if (threadIdx.x == 3) return;
    __syncthreads();  // lane 3 has exited before any lane reaches the exchange
    out[threadIdx.x] = __shfl_sync(0xffffffffu, static_cast<int>(threadIdx.x), 3);
}

__global__ void exchange_at_two_calls_kernel(int* out) {
    const int v = static_cast<int>(threadIdx.x);
    // Both branches use the full mask but at different calls: lanes 0 to 15 exchange with xor 1
    // and lanes 16 to 31 with xor 2.
    if (threadIdx.x < 16)
        out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, v, 1);
    else
        out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, v, 2);
}

// Lane 0 waits for lane 1 (mask 0x3) while lane 1 leaves lane 0 out of its
// mask (0x2).  Lane 1 exchanges twice, so whichever lane runs first, lane 0
// is waiting when lane 1 arrives alone.
__global__ void exchange_masks_disagree_kernel(int* out) {
    int v = static_cast<int>(threadIdx.x);
    // Lane 0 names lane 1 in mask 0x3; lane 1 names only itself in 0x2.
    for (int k = 0; k < 2; ++k) v = __shfl_sync(threadIdx.x == 1 ? 0x2u : 0x3u, v, 1);
    out[threadIdx.x] = v;
}

// Lane 1 synchronises alone before it meets lane 0, which may already be
// waiting for it: a different call, so nothing disagrees.
__global__ void partner_syncs_alone_first_kernel(int* out) {
    if (threadIdx.x == 1) __syncwarp(0x2u);
    out[threadIdx.x] = __shfl_sync(0x3u, static_cast<int>(threadIdx.x), 1);
}

__global__ void read_past_dynamic_shared_kernel(float* out, int n) {
    // With 16 bytes of dynamic shared memory there are four floats, so n = 3 is the last valid
    // index and n = 4 is one past the end.
    out[0] = dynamic_shared_memory<float>()[n];
}

// Threads that have exited do not hold up a barrier.
__global__ void barrier_after_early_exit_kernel(const float* x, float* out, int live) {
    // Sized to the 256-thread block that the test launches.
    __shared__ float s[256];
    // Threads at or beyond live exit here, before the barrier; the barrier must then complete with
    // the live threads alone.
    if (static_cast<int>(threadIdx.x) >= live) return;
    s[threadIdx.x] = x[threadIdx.x];
    __syncthreads();
    if (threadIdx.x == 0) {
        float sum = 0.0f;
        // The test's x is 1..256, so the sum is live(live+1)/2. For live = 17 that is 153, exact
        // in float.
        for (int k = 0; k < live; ++k) sum += s[k];
        *out = sum;
    }
}

// What the block's threads see of its dynamic shared memory before writing it.
__global__ void read_unwritten_shared_kernel(unsigned* out) {
    const unsigned* s = dynamic_shared_memory<unsigned>();
    // Reads the slot before any thread of this launch has written it; the test expects every bit
    // set in every slot.
    out[threadIdx.x] = s[threadIdx.x];
    __syncthreads();
    dynamic_shared_memory<unsigned>()[threadIdx.x] = 0;  // the next block must see the poison again
}

// Records the order in which the threads of a block run after a barrier.
__global__ void resume_order_kernel(int* order, int* ticket) {
    // Every thread is suspended at the barrier, so the order after it is the scheduler's resume
    // order.
    __syncthreads();
    // atomicAdd returns the ticket before the increment, so the k-th thread to run writes its
    // index to order[k]. The 256 slots are filled without gaps.
    order[atomicAdd(ticket, 1)] = static_cast<int>(threadIdx.x);
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------
template <typename... A>
cudaError_t launch(void (*kernel)(A...), dim3 grid, dim3 block, size_t shared, A... a) {
    // The array points at launch's own by-value parameters. They stay valid for the
    // cudaLaunchKernel call below. The trailing nullptr keeps the array from being empty when the
    // kernel takes no arguments.
    void* args[] = {&a..., nullptr};
    // The returned status is dropped; the last error carries the same status, and reading it here
    // also clears it for the next launch.
    cudaLaunchKernel(kernel, grid, block, args, shared, 0);
    return cudaGetLastError();
}

class CpuCuda : public ::testing::Test {
protected:
    // Each test starts with the same worker setting, no launch records and an empty allocation
    // log. Later checks of record 0 and allocation counts rely on this.
    void SetUp() override {
        cpucuda_set_workers(0);
        cpucuda_launch_clear();
        cpucuda_alloc_clear();
        // Keeps calling cudaGetLastError until it reports success, so no error left by an earlier
        // test is seen as this test's.
        while (cudaGetLastError() != cudaSuccess) {
        }
    }
};

// ---------------------------------------------------------------------------
// Barriers
// ---------------------------------------------------------------------------
TEST_F(CpuCuda, BarrierTreeReductionMatchesPlainSum) {
    // Block sizes around the 16 and 32 lane boundaries, non-powers of two, a single thread and the
    // largest block of 1024.
    for (unsigned threads : {1u, 15u, 16u, 17u, 33u, 256u, 1024u}) {
        const unsigned blocks = 5;
        std::vector<float> x(threads * blocks);
        // The values are at most 96, so the largest block sum is 1024 * 96 = 98304. That is below
        // 2^24, so every partial sum is an exact integer and the order of additions cannot change
        // the result.
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 97);  // sums stay exact
        std::vector<float> out(blocks, -1.0f);
        // The cast makes the argument type match the kernel's const float* exactly; otherwise
        // launch's template parameters would be deduced two different ways.
        ASSERT_EQ(launch(block_sum_kernel, dim3(blocks), dim3(threads), 0, (const float*)x.data(), out.data()),
                  cudaSuccess);
        for (unsigned b = 0; b < blocks; ++b) {
            // Sequential sum of block b's slice, to compare with the tree.
            const float plain = std::accumulate(x.begin() + b * threads, x.begin() + (b + 1) * threads, 0.0f);
            EXPECT_EQ(out[b], plain) << threads << " threads, block " << b;
        }
    }
}

TEST_F(CpuCuda, BarrierInTwoDimensionalBlockWithDynamicSharedMemory) {
    // 24 by 17 is 408 threads, not a power of two. The values 0..407 sum to 83028, exact in float.
    std::vector<float> x(24 * 17);
    std::iota(x.begin(), x.end(), 0.0f);
    float out = 0;
    // Dynamic shared memory of one float per thread, as block_sum_2d_kernel indexes it.
    ASSERT_EQ(launch(block_sum_2d_kernel, dim3(1), dim3(24, 17), x.size() * sizeof(float),
                     (const float*)x.data(), &out),
              cudaSuccess);
    EXPECT_EQ(out, std::accumulate(x.begin(), x.end(), 0.0f));
}

TEST_F(CpuCuda, BuiltinsSurviveSuspension) {
    const dim3 grid(3, 2, 2), block(5, 3, 2);
    // per is 5 * 3 * 2 = 30 threads per block, and blocks is 3 * 2 * 2 = 12.
    const unsigned per = 30, blocks = 12;
    std::vector<unsigned> out(per * blocks, 0);
    ASSERT_EQ(launch(builtins_kernel, grid, block, 0, out.data()), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < per; ++t) EXPECT_EQ(out[b * per + t], b * 10000u + t);
}

TEST_F(CpuCuda, ExitedThreadsDoNotHoldUpABarrier) {
    std::vector<float> x(256);
    std::iota(x.begin(), x.end(), 1.0f);
    // One live thread, a count that is not a multiple of 32, and most of the block.
    for (int live : {1, 17, 200}) {
        float out = -1.0f;
        ASSERT_EQ(launch(barrier_after_early_exit_kernel, dim3(1), dim3(256), 0, (const float*)x.data(), &out, live),
                  cudaSuccess);
        // For live = 200 the expected sum is 20100.
        EXPECT_EQ(out, static_cast<float>(live) * (live + 1) / 2) << live;
    }
}

TEST_F(CpuCuda, UnwrittenDynamicSharedMemoryReadsAsNaNInEveryBlock) {
    std::vector<unsigned> out(64 * 3, 0);
    for (unsigned b = 0; b < 3; ++b) {
        // Three separate single-block launches, each writing its own 64-entry slice of out.
        ASSERT_EQ(launch(read_unwritten_shared_kernel, dim3(1), dim3(64), 64 * sizeof(unsigned), out.data() + 64 * b),
                  cudaSuccess);
    }
    // All bits set is a NaN pattern as a float; every slot of every launch must read it.
    for (unsigned v : out) EXPECT_EQ(v, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Warp exchanges
// ---------------------------------------------------------------------------
// Lane-number results for each lane of a 64-thread block (lane = t % 32).
int expected_shuffle(unsigned t, int mode, int arg, int width) {
    // warp is the index of the warp's first thread (0 or 32); segment is the first lane of the
    // width-sized segment holding the lane, which needs width to be a power of two.
    const unsigned lane = t % 32, warp = t - lane;
    const unsigned segment = lane & ~unsigned(width - 1);
    // Index mode wraps arg modulo width inside the segment. For arg 37 and width 32 this gives
    // lane 5; for arg -1 and width 8 it gives lane 7.
    if (mode == 1) return static_cast<int>(warp + segment + (unsigned(arg) & unsigned(width - 1)));
    const unsigned source = lane ^ unsigned(arg);
    // A butterfly source past the segment's end yields the thread's own value. With width 8 and
    // arg 8, lane 3 would read lane 11, outside lanes 0 to 7, so it keeps 3.
    return static_cast<int>(source >= segment + unsigned(width) ? t : warp + source);
}

TEST_F(CpuCuda, ShufflesFollowTheWidthRules) {
    const ShuffleCase cases[] = {
        {"half warps: butterfly 8 inside each half", half_warp_shuffle_kernel, 0, 8, 32},
        {"half warps: butterfly 1 inside each half", half_warp_shuffle_kernel, 0, 1, 32},
        {"half warps: xor within width 16", half_warp_shuffle_kernel, 0, 4, 16},
        {"half warps: xor within width 8", half_warp_shuffle_kernel, 0, 4, 8},
        {"half warps: xor 8 beyond a width-8 segment returns own value", half_warp_shuffle_kernel, 0, 8, 8},
        {"half warps: idx 0 of each width-16 segment", half_warp_shuffle_kernel, 1, 0, 16},
        {"half warps: idx wraps modulo width 16", half_warp_shuffle_kernel, 1, 21, 16},
        {"half warps: idx wraps modulo width 8", half_warp_shuffle_kernel, 1, 13, 8},
        {"half warps: negative idx wraps", half_warp_shuffle_kernel, 1, -1, 8},
        {"full warps: xor 16 crosses the halves", warp_shuffle_kernel, 0, 16, 32},
        {"full warps: xor 31", warp_shuffle_kernel, 0, 31, 32},
        {"full warps: broadcast lane 5", warp_shuffle_kernel, 1, 5, 32},
        {"full warps: idx 37 wraps to lane 5", warp_shuffle_kernel, 1, 37, 32},
        {"full warps: xor 16 beyond width 16 returns own value", warp_shuffle_kernel, 0, 16, 16},
    };
    for (const ShuffleCase& c : cases) {
        // Filled with -1 so a thread that never writes cannot pass.
        std::vector<int> out(64, -1);
        // 64 threads make two warps, so both warps' lane numbering is checked.
        ASSERT_EQ(launch(c.kernel, dim3(1), dim3(64), 0, out.data(), c.mode, c.arg, c.width), cudaSuccess) << c.desc;
        for (unsigned t = 0; t < 64; ++t)
            EXPECT_EQ(out[t], expected_shuffle(t, c.mode, c.arg, c.width)) << c.desc << ", thread " << t;
    }
}

TEST_F(CpuCuda, ExchangeWaitsWhileItsPartnerSynchronisesAlone) {
    for (int rep = 0; rep < 20; ++rep) {  // both orders of the two lanes
        std::vector<int> out(2, -1);
        ASSERT_EQ(launch(partner_syncs_alone_first_kernel, dim3(1), dim3(2), 0, out.data()), cudaSuccess);
        // Lane 0 reads lane 1's value and lane 1 reads its own, so both must hold 1.
        EXPECT_EQ(out, (std::vector<int>{1, 1}));
    }
}

TEST_F(CpuCuda, HalfWarpButterflyMaximum) {
    std::vector<float> x(64);
    // Every third value is negative. 37 is odd, so (i * 37) % 64 takes each magnitude from 0 to 63
    // once over the 64 threads.
    for (unsigned i = 0; i < 64; ++i) x[i] = (i % 3 ? 1.0f : -1.0f) * static_cast<float>((i * 37) % 64);
    std::vector<float> out(64);
    ASSERT_EQ(launch(half_warp_max_kernel, dim3(1), dim3(64), 0, (const float*)x.data(), out.data()), cudaSuccess);
    // Four groups of 16 threads: the two halves of each of the two warps.
    for (unsigned g = 0; g < 4; ++g) {
        float m = 0;
        for (unsigned i = 16 * g; i < 16 * g + 16; ++i) m = std::max(m, std::fabs(x[i]));
        for (unsigned i = 16 * g; i < 16 * g + 16; ++i) EXPECT_EQ(out[i], m) << i;
    }
}

TEST_F(CpuCuda, TrivialKernelSumsWithSharedMemoryShufflesAndAtomics) {
    for (int n : {1, 15, 16, 17, 33, 256, 1000}) {
        std::vector<float> x(n);
        std::iota(x.begin(), x.end(), 1.0f);
        float total = 0;
        ASSERT_EQ(trivial_sum(x.data(), &total, n), cudaSuccess);
        // For n = 1000 the sum is 500500, below 2^24 and so exact in float.
        EXPECT_EQ(total, static_cast<float>(n) * (n + 1) / 2) << n;
    }
}

// ---------------------------------------------------------------------------
// Atomics
// ---------------------------------------------------------------------------
TEST_F(CpuCuda, AtomicsFromManyBlocksOnAllWorkers) {
    float total = 0;
    int count = 0;
    // 2000 blocks of 128 threads, 256000 adds of 1.0 to each counter.
    ASSERT_EQ(launch(atomic_add_kernel, dim3(2000), dim3(128), 0, &total, &count, 1.0f), cudaSuccess);
    EXPECT_EQ(count, 256000);
    // 256000 is below 2^24, so each intermediate total is exact and any order of the adds gives
    // the same float.
    EXPECT_EQ(total, 256000.0f);  // every partial sum is an exact integer
}

TEST_F(CpuCuda, AtomicAddFlushesSubnormals) {
    // min() is 2^-126, so tiny is 2^-128.
    const float tiny = std::numeric_limits<float>::min() / 4;  // subnormal
    float total = 0;
    int count = 0;
    ASSERT_EQ(launch(atomic_add_kernel, dim3(1), dim3(32), 0, &total, &count, tiny), cudaSuccess);
    // 32 unflushed adds would give 2^-123; the device mode keeps the total at zero.
    EXPECT_EQ(total, 0.0f);
    float start = std::numeric_limits<float>::min();
    ASSERT_EQ(launch(atomic_add_kernel, dim3(1), dim3(1), 0, &start, &count, -tiny), cudaSuccess);
    // Without flushing the result would be three quarters of min(), itself a subnormal.
    EXPECT_EQ(start, std::numeric_limits<float>::min());  // the subnormal addend counts as zero
}

// ---------------------------------------------------------------------------
// Launch validation and records
// ---------------------------------------------------------------------------
TEST_F(CpuCuda, LaunchValidationAtEachLimit) {
    struct Case {
        const char* desc;
        dim3 grid, block;
        size_t shared;
        cudaError_t status;
    } cases[] = {
        {"smallest launch", dim3(1), dim3(1), 0, cudaSuccess},
        {"grid.x 0", dim3(0), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"grid.x 2^31", dim3(0x80000000u), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"grid.y 65535", dim3(1, 65535), dim3(1), 0, cudaSuccess},
        {"grid.y 65536", dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"grid.z 65535", dim3(1, 1, 65535), dim3(1), 0, cudaSuccess},
        {"grid.z 65536", dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"grid.y 0", dim3(1, 0), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"block 0", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {"block.x 1024", dim3(1), dim3(1024), 0, cudaSuccess},
        {"block.x 1025", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {"block.y 1024", dim3(1), dim3(1, 1024), 0, cudaSuccess},
        {"block.y 1025", dim3(1), dim3(1, 1025), 0, cudaErrorInvalidConfiguration},
        {"block.z 64", dim3(1), dim3(1, 1, 64), 0, cudaSuccess},
        {"block.z 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {"1024 threads in 3 dimensions", dim3(1), dim3(16, 8, 8), 0, cudaSuccess},
        {"1025 threads in 2 dimensions", dim3(1), dim3(41, 25), 0, cudaErrorInvalidConfiguration},
        {"48 KiB dynamic shared memory", dim3(1), dim3(1), 48 * 1024, cudaSuccess},
        {"one byte more", dim3(1), dim3(1), 48 * 1024 + 1, cudaErrorInvalidConfiguration},
    };
    for (const Case& c : cases) {
        // Clears the records so that each case's launch is record 0.
        cpucuda_launch_clear();
        void* args[] = {nullptr};
        // The refused cases return the error and also leave it as the last error; both are
        // checked.
        EXPECT_EQ(cudaLaunchKernel(noop_kernel, c.grid, c.block, args, c.shared, 0), c.status) << c.desc;
        EXPECT_EQ(cudaGetLastError(), c.status) << c.desc;
        // A refused launch is still recorded, with its status and its requested shape.
        ASSERT_EQ(cpucuda_launch_count(), 1u) << c.desc;
        cpucuda_launch_record r;
        ASSERT_EQ(cpucuda_launch_get(0, &r), 0);
        EXPECT_STREQ(r.kernel, "noop_kernel") << c.desc;
        EXPECT_EQ(r.status, c.status) << c.desc;
        EXPECT_EQ(r.grid[0], c.grid.x);
        EXPECT_EQ(r.grid[1], c.grid.y);
        EXPECT_EQ(r.grid[2], c.grid.z);
        EXPECT_EQ(r.block[0], c.block.x);
        EXPECT_EQ(r.block[1], c.block.y);
        EXPECT_EQ(r.block[2], c.block.z);
        EXPECT_EQ(r.shared_bytes, c.shared);
    }
}

// Two billion blocks: the largest grid is accepted and runs to its last block.
TEST_F(CpuCuda, LargestGridRunsToItsLastBlock) {
    unsigned last = 0;
    // 0x7fffffff is the largest grid.x accepted; the validation cases refuse 2^31.
    EXPECT_EQ(launch(last_block_kernel, dim3(0x7fffffffu), dim3(1), 0, &last), cudaSuccess);
    // The last block's index is the grid size minus one.
    EXPECT_EQ(last, 0x7ffffffeu);
}

TEST_F(CpuCuda, RefusedLaunchRunsNothing) {
    std::vector<float> a(1, 2.0f), b(1, 3.0f), out(1, -1.0f);
    // A block of 2000 threads exceeds the 1024 limit, so the kernel must not touch out.
    EXPECT_EQ(launch(multiply_kernel, dim3(1), dim3(2000), 0, (const float*)a.data(), (const float*)b.data(), out.data()),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(cpucuda_launch_count(), 1u);
    // Index 1 is past the only record, so the lookup returns 1; here it is called with no
    // destination.
    EXPECT_EQ(cpucuda_launch_get(1, nullptr), 1);
}

TEST_F(CpuCuda, LaunchRecordOfTheTrivialLibrary) {
    std::vector<float> x(1000, 1.0f);
    ASSERT_EQ(trivial_scale(x.data(), 2.0f, 0, 1000), cudaSuccess);
    ASSERT_EQ(cpucuda_launch_count(), 1u);
    cpucuda_launch_record r;
    ASSERT_EQ(cpucuda_launch_get(0, &r), 0);
    EXPECT_STREQ(r.kernel, "trivial_scale_kernel");
    // A grid of 4 blocks of 256 threads covers the 1000 elements (1024 threads).
    EXPECT_EQ(r.grid[0], 4u);
    EXPECT_EQ(r.block[0], 256u);
    EXPECT_EQ(r.stream, nullptr);
    // The last element, scaled from 1 to 2, shows that the final partial block ran.
    EXPECT_EQ(x[999], 2.0f);
    // A negative count wraps to no valid grid.
    EXPECT_EQ(trivial_scale(x.data(), 2.0f, 0, -5), cudaErrorInvalidConfiguration);
}

TEST_F(CpuCuda, NonDefaultStreamIsRefused) {
    void* args[] = {nullptr};
    // A non-null stream handle is refused with its own error code.
    EXPECT_EQ(cudaLaunchKernel(noop_kernel, dim3(1), dim3(1), args, 0, reinterpret_cast<cudaStream_t>(8)),
              cudaErrorInvalidResourceHandle);
}

// ---------------------------------------------------------------------------
// Error state
// ---------------------------------------------------------------------------
TEST_F(CpuCuda, LastErrorIsPerHostThreadAndClearedByGet) {
    // An address that was never allocated makes cudaFree fail and sets this thread's last error.
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(16)), cudaErrorInvalidValue);
    // Starts as an error value, so a thread that never assigned it could not pass as success.
    cudaError_t other = cudaErrorInitializationError;
    std::thread([&] { other = cudaGetLastError(); }).join();
    EXPECT_EQ(other, cudaSuccess);
    // Read once it reports the error, then success: the read clears it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(CpuCuda, ErrorStrings) {
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
    // A code outside the known errors gets the fallback text.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

// ---------------------------------------------------------------------------
// Floating-point mode
// ---------------------------------------------------------------------------
TEST_F(CpuCuda, SubnormalProductFlushesInsideKernelAndCallerModeIsRestored) {
    // volatile keeps the product from being computed at compile time. 1e-40 is below the smallest
    // normal float, about 1.18e-38, so the host gives a subnormal.
    volatile float x = 1e-20f;
    ASSERT_NE(x * x, 0.0f);  // a subnormal on the host
    const unsigned before = _mm_getcsr();
    // 0x8040 is the pair of bits that Mode sets for device code's mode; the host must start with
    // both clear.
    ASSERT_EQ(before & 0x8040u, 0u);
    std::vector<float> a(64, 1e-20f), b(64, 1e-20f), out(64, -1.0f);
    ASSERT_EQ(launch(multiply_kernel, dim3(1), dim3(64), 0, (const float*)a.data(), (const float*)b.data(), out.data()),
              cudaSuccess);
    // Inside the kernel the same subnormal product is flushed to zero.
    for (float v : out) EXPECT_EQ(v, 0.0f);
    std::vector<unsigned> mode(64, 0);
    // Four blocks write the same 64 slots; whichever write lands, every block's value must carry
    // both bits.
    ASSERT_EQ(launch(read_mode_kernel, dim3(4), dim3(64), 0, mode.data()), cudaSuccess);
    for (unsigned m : mode) EXPECT_EQ(m & 0x8040u, 0x8040u);
    // The caller's MXCSR is back exactly as before the launches.
    EXPECT_EQ(_mm_getcsr(), before);
}

TEST_F(CpuCuda, HalfConversionRoundsToNearestEven) {
    // A half has 10 fraction bits. 1 + 1/2048 is halfway between 1 and 1 + 1/1024 and goes to even
    // 1. 1 + 3/2048 lies between 1 + 2/2048 and 1 + 4/2048 and goes to the latter. 65520 is
    // halfway between 65504 and 65536, so it overflows. 5.9604645e-8 is 2^-24, the smallest
    // subnormal half.
    struct Case {
        const char* desc;
        float in, out;
    } cases[] = {
        {"exact", 1.5f, 1.5f},
        {"tie to even down", 1.0f + 1.0f / 2048, 1.0f},
        {"tie to even up", 1.0f + 3.0f / 2048, 1.0f + 4.0f / 2048},
        {"largest half", 65504.0f, 65504.0f},
        {"just below 65520", 65519.99f, 65504.0f},
        {"65520 overflows", 65520.0f, INFINITY},
        {"negative overflow", -70000.0f, -INFINITY},
        {"smallest subnormal", 5.9604645e-8f, 5.9604645e-8f},
        {"half of it ties to zero", 2.9802322e-8f, 0.0f},
        {"just above half rounds up", 2.9802326e-8f, 5.9604645e-8f},
        {"subnormal tie to even", 3 * 5.9604645e-8f / 2, 2 * 5.9604645e-8f},
        {"largest subnormal", 6.0975552e-5f, 6.0975552e-5f},
        {"negative zero", -0.0f, -0.0f},
    };
    for (const Case& c : cases) {
        const float got = __half2float(__float2half_rn(c.in));
        EXPECT_EQ(got, c.out) << c.desc;
        // EXPECT_EQ treats -0 and +0 as equal, so the sign is checked separately.
        EXPECT_EQ(std::signbit(got), std::signbit(c.out)) << c.desc;
    }
    // A NaN compares unequal to itself, so it only has to stay a NaN.
    EXPECT_TRUE(std::isnan(__half2float(__float2half_rn(NAN))));
    // Every half converts to float and back unchanged.
    for (unsigned h = 0; h < 0x10000u; ++h) {
        __half x;
        x.__x = static_cast<unsigned short>(h);
        const float f = __half2float(x);
        // NaN halves are left out of the round trip.
        if (std::isnan(f)) continue;
        EXPECT_EQ(__float2half_rn(f).__x, h);
    }
}

// The F16C path of the half conversions against the portable code, in the
// host's mode and in device code's: every half, and floats of every class
// (exponent 0 with subnormals, both signs, every exponent up to infinity and
// NaN, ties at every rounding position) besides random ones.
// exhaustive_half compares all 2^32 floats.
TEST_F(CpuCuda, HalfConversionsWithF16CMatchThePortableCode) {
    using namespace host_arithmetic;
    // The F16C path is only called where the processor has the instructions.
    if (!has_f16c()) GTEST_SKIP() << "the processor has no F16C";
    // The low 13 bits, which a normal half rounds away: zero, tie, on either
    // side of it, all set.  The 19 bits above them run through every value, so
    // every tie and overflow boundary and every upper NaN payload is met.
    const std::uint32_t low_bits[] = {0x0000, 0x0001, 0x0fff, 0x1000, 0x1001, 0x1fff};
    for (bool device : {false, true}) {
        // Counted per mode, so a failure names the mode it happened in.
        Mismatches halves, floats;
        {
            // Leaves the scope before the EXPECTs, so gtest runs in the caller's mode.
            Mode mode(device);
            for (std::uint32_t h = 0; h < 0x10000u; ++h)
                if (!same_float(static_cast<std::uint16_t>(h))) halves.add(h);
            // The 19 high bits are the sign, the 8 exponent bits and the top 10 fraction bits,
            // giving 2^19 * 6, about 3.1 million floats.
            for (std::uint32_t high = 0; high < (1u << 19); ++high)
                for (std::uint32_t low : low_bits)
                    if (!same_half(high << 13 | low)) floats.add(high << 13 | low);
            // A fixed seed makes the 2^22 random patterns the same on every run.
            std::mt19937 rng(1);
            for (int k = 0; k < (1 << 22); ++k) {
                const std::uint32_t x = static_cast<std::uint32_t>(rng());
                if (!same_half(x)) floats.add(x);
            }
        }
        // The first mismatch is printed in hex, ready to reproduce.
        EXPECT_EQ(halves.count, 0u) << "device mode " << device << ", first half 0x" << std::hex << halves.first;
        EXPECT_EQ(floats.count, 0u) << "device mode " << device << ", first float 0x" << std::hex << floats.first;
    }
}

// The FMA3 path of fmaf against the C library's fmaf, in the host's mode and
// in device code's: every triple of edge operands (zeros, subnormals, the
// smallest normals, values about one, the largest finite, infinities, quiet
// and signalling NaNs with payloads, factors whose product is about the
// smallest normal), then random triples, triples that cancel, and products
// about the smallest normal, where flush-to-zero decides.
TEST_F(CpuCuda, FusedMultiplyAddWithFma3MatchesTheLibrary) {
    using namespace host_arithmetic;
    // The FMA3 path is only called where the processor has the instructions.
    if (!has_fma()) GTEST_SKIP() << "the processor has no FMA3";
    std::vector<float> edges;
    // 19 bit patterns, each added with the sign clear and set, make 38 edges and 38^3 = 54872
    // triples.
    for (std::uint32_t x : {0x00000000u, 0x00000001u, 0x007fffffu, 0x00800000u, 0x00800001u, 0x1fffffffu,
                            0x20000000u, 0x20000001u, 0x33800000u, 0x3f7fffffu, 0x3f800000u, 0x3f800001u,
                            0x5f800000u, 0x7f7fffffu, 0x7f800000u, 0x7fc00000u, 0x7fc12345u, 0x7f800001u,
                            0x7fa00000u}) {
        edges.push_back(from_bits(x));
        edges.push_back(from_bits(x | 0x80000000u));
    }
    for (bool device : {false, true}) {
        Mismatches edge, random, cancelling, tiny;
        {
            Mode mode(device);
            // k numbers the triples in loop order, so edge.first = (i * 38 + j) * 38 + l for edge
            // indices i, j and l.
            std::uint32_t k = 0;
            for (float a : edges)
                for (float b : edges)
                    for (float c : edges) {
                        if (!same_fma(a, b, c)) edge.add(k);
                        ++k;
                    }
            std::mt19937 rng(2);
            // 2^21 rounds, each testing a random triple, a cancelling pair and a tiny product.
            for (std::uint32_t n = 0; n < (1u << 21); ++n) {
                const float a = from_bits(static_cast<std::uint32_t>(rng()));
                const float b = from_bits(static_cast<std::uint32_t>(rng()));
                if (!same_fma(a, b, from_bits(static_cast<std::uint32_t>(rng())))) random.add(n);
                // c = -round(a * b): the error of the product, as two_prod_fma takes it.
                if (!same_fma(a, b, -__fmul_rn(a, b))) cancelling.add(n);
                // Factors of about 2^-63 and an addend of at most a few
                // times the smallest normal, subnormal or not, with random
                // signs and significands.
                const auto with_exponent = [&](std::uint32_t e) {
                    // The mask keeps the sign and significand bits and the exponent field is set
                    // to e. Fields 60 to 68 give factors from 2^-67 to just under 2^-58, so
                    // products run from 2^-134 to just under 2^-116 around the smallest normal
                    // 2^-126. Field 0 makes the addend zero or subnormal.
                    return from_bits((static_cast<std::uint32_t>(rng()) & 0x807fffffu) | e << 23);
                };
                const float p = with_exponent(60 + rng() % 9), q = with_exponent(60 + rng() % 9);
                if (!same_fma(p, q, with_exponent(rng() % 4))) tiny.add(n);
            }
        }
        // The first failing triple's index, or round number, identifies the operands to reproduce.
        EXPECT_EQ(edge.count, 0u) << "device mode " << device << ", first edge triple " << edge.first;
        EXPECT_EQ(random.count, 0u) << "device mode " << device << ", first random triple " << random.first;
        EXPECT_EQ(cancelling.count, 0u) << "device mode " << device << ", first cancelling pair " << cancelling.first;
        EXPECT_EQ(tiny.count, 0u) << "device mode " << device << ", first tiny product " << tiny.first;
    }
}

TEST_F(CpuCuda, FastMathHelpers) {
    // (1 + 2^-23)(1 - 2^-23) is exactly 1 - 2^-46. Fused, the result is -2^-46; rounding the
    // product first would give 1 and then 0.
    EXPECT_EQ(fmaf(1.0f + 0x1p-23f, 1.0f - 0x1p-23f, -1.0f), -0x1p-46f);  // fused
    // The separately rounded product is 1.
    EXPECT_EQ(__fmul_rn(1.0f + 0x1p-23f, 1.0f - 0x1p-23f), 1.0f);
}

// ---------------------------------------------------------------------------
// Device memory
// ---------------------------------------------------------------------------
TEST_F(CpuCuda, AllocationLogLiveCountsAndInjectedFailure) {
    // Baselines, so the live checks below count only this test's allocations.
    const size_t live = cpucuda_live_allocations(), bytes = cpucuda_live_bytes();
    float* a = nullptr;
    unsigned char* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 40), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4, 0u);
    // A fresh allocation has every byte set to 0xA5.
    EXPECT_EQ(a[0], [] { float f; std::memset(&f, 0xA5, 4); return f; }());  // not zeroed
    // With 2, the second cudaMalloc after this call fails: b below succeeds and c fails.
    cpucuda_fail_allocation(2);
    ASSERT_EQ(cudaMalloc(&b, 3), cudaSuccess);
    // c starts non-null to show that a failed cudaMalloc resets it to nullptr.
    void* c = &a;
    EXPECT_EQ(cudaMalloc(&c, 8), cudaErrorMemoryAllocation);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    void* zero = &a;
    // A zero-byte request succeeds, returns nullptr and is logged with status 0.
    EXPECT_EQ(cudaMalloc(&zero, 0), cudaSuccess);
    EXPECT_EQ(zero, nullptr);
    void* huge = nullptr;
    // (2^64 - 2) * 4 wraps to 2^64 - 8 bytes, which cannot be allocated.
    EXPECT_EQ(cudaMalloc(&huge, static_cast<size_t>(-2) * 4), cudaErrorMemoryAllocation);
    // Failed and zero-byte requests are logged too, in call order; status 2 marks both failures.
    ASSERT_EQ(cpucuda_alloc_count(), 5u);
    const size_t sizes[] = {40, 3, 8, 0, static_cast<size_t>(-2) * 4};
    const int statuses[] = {0, 0, 2, 0, 2};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cpucuda_alloc_size(i), sizes[i]) << i;
        EXPECT_EQ(cpucuda_alloc_status(i), statuses[i]) << i;
    }
    // Only a and b are live: 40 + 3 = 43 bytes.
    EXPECT_EQ(cpucuda_live_allocations(), live + 2);
    EXPECT_EQ(cpucuda_live_bytes(), bytes + 43);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaErrorInvalidValue);  // already freed
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cpucuda_live_allocations(), live);
    EXPECT_EQ(cpucuda_live_bytes(), bytes);
}

TEST_F(CpuCuda, MemsetAndMemcpyCheckTheirRanges) {
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(float)), cudaSuccess);
    std::vector<float> h(16, 3.0f), back(16, 0.0f);
    // All 64 bytes, which ends exactly at the allocation's end.
    EXPECT_EQ(cudaMemset(d, 0, 16 * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d, h.data(), 16 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(back.data(), d, 16 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, h);
    // Copies the upper eight floats onto the lower eight; the ranges meet but do not overlap.
    EXPECT_EQ(cudaMemcpy(d, d + 8, 8 * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(back.data(), h.data(), 4, cudaMemcpyHostToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(back.data(), h.data(), 4, cudaMemcpyDefault), cudaSuccess);
    struct Case {
        const char* desc;
        cudaError_t status;
    } refused[] = {
        {"memset past the end", cudaMemset(d + 1, 0, 16 * sizeof(float))},
        {"memset of null", cudaMemset(nullptr, 0, 4)},
        {"copy past the end", cudaMemcpy(d, h.data(), 17 * sizeof(float), cudaMemcpyHostToDevice)},
        {"copy from past the end", cudaMemcpy(back.data(), d + 8, 9 * sizeof(float), cudaMemcpyDeviceToHost)},
        {"copy to null", cudaMemcpy(nullptr, h.data(), 4, cudaMemcpyHostToDevice)},
    };
    for (const Case& c : refused) EXPECT_EQ(c.status, cudaErrorInvalidValue) << c.desc;
    // 7 is not a copy direction.
    EXPECT_EQ(cudaMemcpy(back.data(), h.data(), 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
    // A null pointer with zero length is accepted.
    EXPECT_EQ(cudaMemset(nullptr, 0, 0), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Faults: reported with the kernel's name, never silently run
// ---------------------------------------------------------------------------
using CpuCudaDeathTest = CpuCuda;

TEST_F(CpuCudaDeathTest, WritingOneFloatPastAnAllocationFaults) {
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 5 * sizeof(float)), cudaSuccess);
    // Index 5 is the first float past the five allocated; the death test runs the launch in a
    // child process, and "" matches any message.
    EXPECT_DEATH(launch(write_past_end_kernel, dim3(1), dim3(1), 0, d, 5), "");
    // Index 4, the last float, runs normally.
    EXPECT_EQ(launch(write_past_end_kernel, dim3(1), dim3(1), 0, d, 4), cudaSuccess);
    cudaFree(d);
}

TEST_F(CpuCudaDeathTest, ReadingPastTheDynamicSharedMemoryFaults) {
    float out = 0;
    // 16 bytes hold four floats, so index 3 is in range.
    EXPECT_EQ(launch(read_past_dynamic_shared_kernel, dim3(1), dim3(1), 16, &out, 3), cudaSuccess);
    EXPECT_DEATH(launch(read_past_dynamic_shared_kernel, dim3(1), dim3(1), 16, &out, 4), "");
}

// The pool's threads exist in the parent only; a forked child runs its own.
TEST_F(CpuCudaDeathTest, ForkedChildRunsGridsAfterTheParentStartedItsPool) {
    float total = 0;
    int count = 0;
    // This launch starts the parent's worker pool before the child is forked.
    ASSERT_EQ(launch(atomic_add_kernel, dim3(64), dim3(32), 0, &total, &count, 1.0f), cudaSuccess);
    // The child must run its own grid to a count of 64 * 32 = 2048; it prints the count so the
    // message matches stderr.
    EXPECT_EXIT(
        {
            float t = 0;
            int c = 0;
            launch(atomic_add_kernel, dim3(64), dim3(32), 0, &t, &c, 1.0f);
            std::fprintf(stderr, "child counted %d\n", c);
            std::exit(c == 64 * 32 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "child counted 2048");
}

TEST_F(CpuCudaDeathTest, WrongExchangesAndBarriersAreReported) {
    // Each kernel runs as one block of `threads`, each thread with an int of its own.
    struct Case {
        const char* desc;
        void (*kernel)(int*);
        unsigned threads;
        // A regular expression matched against the fault report, so the parentheses are escaped.
        const char* message;
    } cases[] = {
        {"shuffle reads a lane that has exited", read_exited_lane_kernel, 32,
         "fault in kernel read_exited_lane_kernel, block \\(0,0,0\\) thread \\([0-9]+,0,0\\): warp exchange "
         "\\(mask 0xffffffff\\) waits for lane 3, which has exited \\(seed [0-9]+\\)"},
        {"lane missing from its own mask", lane_missing_from_mask_kernel, 32,
         "fault in kernel lane_missing_from_mask_kernel, .*: lane [0-9]+ is not in the mask 0x0000fffe"},
        {"__syncthreads in a divergent branch", divergent_barrier_kernel, 64,
         "fault in kernel divergent_barrier_kernel, .*different __syncthreads"},
        {"a barrier one lane waits at while its partner waits in an exchange", barrier_exchange_deadlock_kernel, 2,
         "fault in kernel barrier_exchange_deadlock_kernel, .*deadlock"},
        {"shuffle source outside the mask", source_outside_mask_kernel, 32,
         "fault in kernel source_outside_mask_kernel, .*reads lane 20, which is not in the mask"},
        {"shuffle names a lane that exited before the exchange", lane_exits_before_exchange_kernel, 32,
         "fault in kernel lane_exits_before_exchange_kernel, .*waits for lane 3, which has exited"},
        {"lanes of one mask at two different calls", exchange_at_two_calls_kernel, 32,
         "fault in kernel exchange_at_two_calls_kernel, .*lanes of one warp exchange disagree"},
        {"a lane leaves a waiting lane that names it out of its mask", exchange_masks_disagree_kernel, 2,
         "fault in kernel exchange_masks_disagree_kernel, .*lanes of one warp exchange disagree"},
        {"full mask in a partial warp", partial_warp_full_mask_kernel, 20,
         "fault in kernel partial_warp_full_mask_kernel, .*names lanes that do not exist"},
    };
    for (const Case& c : cases) {
        std::vector<int> out(c.threads);
        // Each case dies in its own child, so one fault does not stop the other cases.
        EXPECT_DEATH(launch(c.kernel, dim3(1), dim3(c.threads), 0, out.data()), c.message) << c.desc;
    }
}

// ---------------------------------------------------------------------------
// Scheduling
// ---------------------------------------------------------------------------
TEST_F(CpuCuda, SeedDecidesTheResumeOrder) {
    // Saved and restored at the end, so later tests keep the seed they had.
    const unsigned long long seed = cpucuda_seed();
    auto order = [](unsigned long long s) {
        cpucuda_set_seed(s);
        std::vector<int> out(256, -1);
        int ticket = 0;
        EXPECT_EQ(launch(resume_order_kernel, dim3(1), dim3(256), 0, out.data(), &ticket), cudaSuccess);
        return out;
    };
    const std::vector<int> first = order(7);
    // The same seed gives the same order.
    EXPECT_EQ(order(7), first);  // reproducible
    // A different seed gives a different order.
    EXPECT_NE(order(8), first);  // and shuffled
    std::vector<int> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    // The sorted order is 0..255: every thread ran exactly once after the barrier.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(sorted[i], i);
    cpucuda_set_seed(seed);
}

TEST_F(CpuCuda, SeedAndWorkersAreSettable) {
    const unsigned long long seed = cpucuda_seed();
    cpucuda_set_seed(42);
    EXPECT_EQ(cpucuda_seed(), 42u);
    // 0 comes last, the same value SetUp sets.
    for (int workers : {1, 3, 0}) {
        cpucuda_set_workers(workers);
        float total = 0;
        int count = 0;
        ASSERT_EQ(launch(atomic_add_kernel, dim3(300), dim3(64), 0, &total, &count, 1.0f), cudaSuccess);
        // 300 blocks of 64 threads give 19200, whatever the number of workers.
        EXPECT_EQ(count, 300 * 64) << workers;
    }
    cpucuda_set_seed(seed);
}
