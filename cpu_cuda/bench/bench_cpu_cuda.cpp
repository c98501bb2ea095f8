// bench_cpu_cuda - cost per emulated thread of the CPU stand-in: an
// element-wise kernel and a kernel with block barriers, 10^6 threads each,
// on one worker and on all cores.  Not a test: it prints its figures.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "cpu_cuda_testing.h"
#include "cuda_runtime.h"

__global__ void axpy_kernel(const float* x, float* y, float a, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    y[i] = __fmul_rn(a, x[i]) + y[i];
}

// Block-wide tree reduction: log2(256) + 1 barriers per thread.
__global__ void block_sum_kernel(const float* x, float* out, int n) {
    __shared__ float s[256];
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    s[threadIdx.x] = i < n ? x[i] : 0.0f;
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (threadIdx.x < half) s[threadIdx.x] += s[threadIdx.x + half];
        __syncthreads();
    }
    if (threadIdx.x == 0) out[blockIdx.x] = s[0];
}

// Half-warp butterflies: four exchanges per thread.
__global__ void butterfly_kernel(const float* x, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned mask = (threadIdx.x & 16) ? 0xffff0000u : 0x0000ffffu;
    float v = x[i];
    v = fmaxf(v, __shfl_xor_sync(mask, v, 8));
    v = fmaxf(v, __shfl_xor_sync(mask, v, 4));
    v = fmaxf(v, __shfl_xor_sync(mask, v, 2));
    v = fmaxf(v, __shfl_xor_sync(mask, v, 1));
    if (i < n) out[i] = v;
}

struct Cost {
    double wall;  // ns of elapsed time per emulated thread
    double cpu;   // ns of processor time (all host threads) per emulated thread
};

double cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

// Best of five launches of n threads in blocks of 256.
template <typename... A>
Cost ns_per_thread(void (*kernel)(A...), int n, A... a) {
    void* args[] = {&a...};
    const int threads = 256, blocks = (n + threads - 1) / threads;
    cudaLaunchKernel(kernel, dim3(blocks), dim3(threads), args, 0, 0);  // warm up stacks
    Cost best{1e30, 1e30};
    for (int rep = 0; rep < 5; ++rep) {
        const double c0 = cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        cudaLaunchKernel(kernel, dim3(blocks), dim3(threads), args, 0, 0);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = cpu_ns();
        best.wall = std::min(best.wall, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
        best.cpu = std::min(best.cpu, (c1 - c0) / n);
    }
    if (cudaGetLastError() != cudaSuccess) std::fprintf(stderr, "launch failed\n");
    return best;
}

int main() {
    const int n = 1 << 20;
    std::vector<float> x(n, 1.0f), y(n, 0.0f), out(n, 0.0f);
    const unsigned cores = std::thread::hardware_concurrency();
    for (int workers : {1, 0}) {
        cpucuda_set_workers(workers);
        const Cost e = ns_per_thread(axpy_kernel, n, (const float*)x.data(), y.data(), 2.0f, n);
        const Cost b = ns_per_thread(block_sum_kernel, n, (const float*)x.data(), out.data(), n);
        const Cost s = ns_per_thread(butterfly_kernel, n, (const float*)x.data(), out.data(), n);
        std::printf("cpu_cuda %u worker(s), ns per emulated thread (elapsed / cpu): element-wise %.1f / %.1f, "
                    "9 barriers %.1f / %.1f, 4 half-warp shuffles %.1f / %.1f\n",
                    workers ? workers : cores, e.wall, e.cpu, b.wall, b.cpu, s.wall, s.cpu);
    }
    return 0;
}
