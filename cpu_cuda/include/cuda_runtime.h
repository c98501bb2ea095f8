// cuda_runtime.h - CPU stand-in for the part of the CUDA runtime the Orvanta
// kernels use.  The kernel sources are compiled by g++ as C++ against this
// header and run on libcpu_cuda.so: every thread of a block is a fiber, so
// barriers, warp exchanges and atomics behave as on the device, and device
// code runs with flush-to-zero.  Only CUDA's documented behaviour is modelled;
// undefined behaviour the GPU would hide (divergent barriers, exchanges with
// exited or absent lanes) stops the process with a message naming the kernel.
#ifndef CPU_CUDA_RUNTIME_H
#define CPU_CUDA_RUNTIME_H

#if defined(__CUDACC__)
#error "cpu_cuda/include/cuda_runtime.h is the CPU stand-in; nvcc must use the toolkit's header"
#endif

#include <math.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------
// Qualifiers
// ---------------------------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __restrict__ __restrict
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// One copy per block: a block runs entirely on one host thread, one block at
// a time.
#define __shared__ static thread_local

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------
struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorInvalidResourceHandle = 400,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

typedef struct CUstream_st* cudaStream_t;

// ---------------------------------------------------------------------------
// Host API (libcpu_cuda.so)
// ---------------------------------------------------------------------------
extern "C" {
cudaError_t cudaGetLastError(void);
const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaMalloc(void** ptr, size_t size);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemset(void* ptr, int value, size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize(void);

// Dynamic shared memory of the running block (48 KiB at most, 16-aligned).
void* cpucuda_dynamic_shared_memory(void);

// Out-of-line halves of the device functions below.  `file` and `line` name
// the call in the kernel source: threads meet at a barrier or exchange only
// when they call it from the same place.
void cpucuda_syncthreads(const char* file, unsigned int line);
unsigned int cpucuda_exchange(unsigned int bits, int mode, int lane_arg, int width, unsigned int mask,
                              const char* file, unsigned int line);
float cpucuda_atomic_add_f32(float* address, float value);

// Runs a grid: the non-template half of cudaLaunchKernel.  `entry(args)`
// runs the kernel for the current thread.
cudaError_t cpucuda_launch(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes,
                           cudaStream_t stream, void (*entry)(void* args), void* args);
}

template <class T>
inline cudaError_t cudaMalloc(T** ptr, size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}

// Copies the arguments out of `args` (as the device does at launch), then
// runs the grid to completion before returning.
namespace cpucuda_detail {
template <class Tuple, class... A, std::size_t... I>
Tuple copy_arguments(void** args, std::index_sequence<I...>) {
    return Tuple(*static_cast<const std::decay_t<A>*>(args[I])...);
}
}  // namespace cpucuda_detail

template <typename... A>
cudaError_t cudaLaunchKernel(void (*kernel)(A...), dim3 grid, dim3 block, void** args,
                             size_t shared_bytes = 0, cudaStream_t stream = 0) {
    using Args = std::tuple<std::decay_t<A>...>;
    struct Call {
        void (*kernel)(A...);
        Args args;
    };
    Call call{kernel, cpucuda_detail::copy_arguments<Args, A...>(args, std::index_sequence_for<A...>{})};
    return cpucuda_launch(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, stream,
                          [](void* p) {
                              Call* c = static_cast<Call*>(p);
                              std::apply(c->kernel, c->args);
                          },
                          &call);
}

// ---------------------------------------------------------------------------
// Built-in variables: set by the scheduler before it resumes each thread.
// ---------------------------------------------------------------------------
// Static TLS of libcpu_cuda.so (a few dozen bytes, also when it is loaded
// with dlopen): the kernels read these at the cost of a plain load.
#define CPUCUDA_TLS __thread __attribute__((tls_model("initial-exec")))
extern CPUCUDA_TLS uint3 threadIdx;
extern CPUCUDA_TLS uint3 blockIdx;
extern CPUCUDA_TLS dim3 blockDim;
extern CPUCUDA_TLS dim3 gridDim;
static constexpr int warpSize = 32;

// ---------------------------------------------------------------------------
// Device functions
// ---------------------------------------------------------------------------
// The call site is taken from the source (the default arguments are evaluated
// where the kernel calls): the optimiser may merge or duplicate the machine
// calls of one source barrier.  The compiler barriers keep memory accesses on
// their side of the call.
__device__ __forceinline__ void __syncthreads(const char* file = __builtin_FILE(),
                                              unsigned int line = __builtin_LINE()) {
    __asm__ __volatile__("" ::: "memory");
    cpucuda_syncthreads(file, line);
    __asm__ __volatile__("" ::: "memory");
}

namespace cpucuda_detail {
enum { exchange_sync = 0, exchange_idx = 1, exchange_xor = 2 };

template <class T>
__device__ __forceinline__ T exchange(unsigned int mask, T value, int mode, int lane_arg, int width,
                                      const char* file, unsigned int line) {
    static_assert(sizeof(T) == 4 && std::is_trivially_copyable<T>::value,
                  "warp exchanges take 4-byte values");
    unsigned int bits;
    std::memcpy(&bits, &value, 4);
    __asm__ __volatile__("" ::: "memory");
    bits = cpucuda_exchange(bits, mode, lane_arg, width, mask, file, line);
    __asm__ __volatile__("" ::: "memory");
    std::memcpy(&value, &bits, 4);
    return value;
}
}  // namespace cpucuda_detail

__device__ __forceinline__ void __syncwarp(unsigned int mask = 0xffffffffu, const char* file = __builtin_FILE(),
                                           unsigned int line = __builtin_LINE()) {
    cpucuda_detail::exchange(mask, 0u, cpucuda_detail::exchange_sync, 0, warpSize, file, line);
}

template <class T>
__device__ __forceinline__ T __shfl_sync(unsigned int mask, T value, int src_lane, int width = warpSize,
                                         const char* file = __builtin_FILE(),
                                         unsigned int line = __builtin_LINE()) {
    return cpucuda_detail::exchange(mask, value, cpucuda_detail::exchange_idx, src_lane, width, file, line);
}

template <class T>
__device__ __forceinline__ T __shfl_xor_sync(unsigned int mask, T value, int lane_mask, int width = warpSize,
                                             const char* file = __builtin_FILE(),
                                             unsigned int line = __builtin_LINE()) {
    return cpucuda_detail::exchange(mask, value, cpucuda_detail::exchange_xor, lane_mask, width, file, line);
}

__device__ __forceinline__ float atomicAdd(float* address, float value) {
    return cpucuda_atomic_add_f32(address, value);
}
__device__ __forceinline__ int atomicAdd(int* address, int value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}

// IEEE single-precision operations that are never contracted into a fused
// multiply-add: the empty asm hides the operands and the result from the
// optimiser, whatever the caller's contraction setting.
namespace cpucuda_detail {
__device__ __forceinline__ float opaque(float x) {
    __asm__("" : "+x"(x));
    return x;
}
}  // namespace cpucuda_detail

__device__ __forceinline__ float __fmul_rn(float a, float b) {
    return cpucuda_detail::opaque(cpucuda_detail::opaque(a) * cpucuda_detail::opaque(b));
}
__device__ __forceinline__ float __fadd_rn(float a, float b) {
    return cpucuda_detail::opaque(cpucuda_detail::opaque(a) + cpucuda_detail::opaque(b));
}

// fmaf: a * b + c rounded once, in the caller's floating-point mode (so
// flush-to-zero in device code).  Where the processor has FMA3, the C
// library's fmaf is a single vfmadd213ss with a, b and c in that order.  A
// build for the host's FMA3 (CPUCUDA_FMA_F16C, set by the ORVANTA_CPU_FMA_F16C
// build option) has that same instruction inline, with the same operand order,
// which decides which NaN comes out when a and b are both NaN.  It is written
// out, so that the caller needs no -mfma (which would let the compiler use AVX
// everywhere, and so change which of two NaN operands an addition passes on).
#if defined(__x86_64__)
__device__ __forceinline__ float cpucuda_fmaf(float a, float b, float c) {
    __asm__("vfmadd213ss %2, %1, %0" : "+x"(a) : "x"(b), "xm"(c));
    return a;
}
#endif
#if defined(CPUCUDA_FMA_F16C)
#define fmaf(a, b, c) cpucuda_fmaf(a, b, c)
namespace std {
using ::cpucuda_fmaf;  // std::fmaf(a, b, c) too
}  // namespace std
#endif

template <class T>
__device__ __forceinline__ T __ldg(const T* p) {
    return *p;
}

#endif  // CPU_CUDA_RUNTIME_H
