// launch.cuh - how the host side of every library starts a kernel, and what a
// kernel reads of its launch configuration.
//
// Every launcher of the libraries is the same three steps: a grid computed in
// 32-bit arithmetic, one launch() on the legacy default stream, and the
// runtime's status returned as it is; none waits for the device.
#ifndef ORVANTA_DEVICE_LAUNCH_CUH
#define ORVANTA_DEVICE_LAUNCH_CUH

#include <cuda_runtime.h>

#include <cstddef>

// (count + per_block - 1) / per_block in 32-bit two's-complement arithmetic:
// the sum wraps, the division truncates toward zero.  A result of 0 or below
// (taken as unsigned by the launch) leaves no valid grid.
__host__ __device__ __forceinline__ int grid_blocks(int count, int per_block) {
    const int sum = static_cast<int>(static_cast<unsigned>(count) +
                                     static_cast<unsigned>(per_block - 1));
    return sum / per_block;
}

// T itself, in a context from which no template argument is deduced.
template <typename T>
struct launch_parameter {
    using type = T;
};

// Queues kernel<<<grid, block, shared>>>(args...) on the legacy default stream
// and returns cudaGetLastError(): the launch's own refusal, or else a failure
// of an earlier call that nothing has read yet.  The parameter types come from
// the kernel alone and every argument converts to its parameter as in a
// function call, so an argument list that does not fit the kernel does not
// compile, and the runtime always reads each argument as its parameter's type.
template <typename... Params>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared,
                   typename launch_parameter<Params>::type... args) {
    // One spare entry: an array may not be empty, a kernel's parameter list may.
    void* slots[] = {&args..., nullptr};
    cudaLaunchKernel(kernel, grid, block, slots, shared, 0);
    return cudaGetLastError();
}

// The dynamic shared memory of the current launch, viewed as an array of T.
template <typename T>
__device__ __forceinline__ T* dynamic_shared_memory() {
#if defined(__CUDACC__)
    extern __shared__ __align__(16) unsigned char eft_dynamic_shared[];
    return reinterpret_cast<T*>(eft_dynamic_shared);
#else
    return static_cast<T*>(cpucuda_dynamic_shared_memory());
#endif
}

#endif  // ORVANTA_DEVICE_LAUNCH_CUH
