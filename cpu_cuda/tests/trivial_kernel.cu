// trivial_kernel.cu - one kernel source for both backends: g++ builds it
// against the CPU stand-in for its tests, nvcc against the CUDA toolkit in a
// hand-run check, so the stand-in's header surface stays that of CUDA.
#include "eft_device.cuh"
#include "trivial_kernel.h"

__constant__ float trivial_unit[2] = {1.0f, 0.0f};

__device__ __forceinline__ float half_sum(float v) {
    const unsigned mask = (threadIdx.x & 16) ? 0xffff0000u : 0x0000ffffu;
    v = __fadd_rn(v, __shfl_xor_sync(mask, v, 8));
    v = __fadd_rn(v, __shfl_xor_sync(mask, v, 4));
    v = __fadd_rn(v, __shfl_xor_sync(mask, v, 2));
    v = __fadd_rn(v, __shfl_xor_sync(mask, v, 1));
    return __shfl_sync(mask, v, 0, 16);
}

__global__ void trivial_scale_kernel(float* __restrict__ x, float scale, int as_half, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float v = __fmul_rn(__ldg(&x[i]), scale * trivial_unit[0]);
    x[i] = as_half ? __half2float(__float2half_rn(v)) : v;
}

__global__ void __launch_bounds__(256) trivial_sum_kernel(const float* __restrict__ x, float* total, int n) {
    __shared__ __align__(16) float tile[256];
    float* staged = dynamic_shared_memory<float>();
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    staged[threadIdx.x] = i < n ? x[i] : 0.0f;
    __syncthreads();
    tile[threadIdx.x] = half_sum(staged[threadIdx.x]);
    __syncwarp();
    if ((threadIdx.x & 15) == 0) atomicAdd(total, tile[threadIdx.x]);
}

extern "C" int trivial_scale(float* x, float scale, int as_half, int n) {
    const int threads = 256;
    void* args[] = {&x, &scale, &as_half, &n};
    cudaLaunchKernel(trivial_scale_kernel, dim3(grid_blocks(n, threads)), dim3(threads), args, 0, 0);
    return cudaGetLastError();
}

extern "C" int trivial_sum(const float* x, float* total, int n) {
    const int threads = 256;
    void* args[] = {&x, &total, &n};
    cudaLaunchKernel(trivial_sum_kernel, dim3(grid_blocks(n, threads)), dim3(threads), args,
                     threads * sizeof(float), 0);
    return cudaGetLastError();
}
