// eft_device.cuh - error-free and compensated float arithmetic shared by the
// kernels of liborvanta_core, liborvanta_v2 and liborvanta_gemm.
//
// Every helper runs its operations in exactly the written order: the
// compensation formulas are only error-free in that order, so nothing here may
// be reassociated or simplified.  A product that must stay rounded before it
// meets an addition is written with __fmul_rn (the device compiler never
// contracts it); a fused operation is always an explicit fmaf.  The libraries
// are built with flush-to-zero and the hardware approximations of reciprocal,
// square root, exp2 and log2; the four helpers below name those
// approximations, so a formula such as x * rcp(y) says what the device does.
//
// This is the only place, besides the CPU stand-in, that knows which backend it
// is compiled for: on the device the approximations are the PTX instructions
// the fast-math build uses; on the CPU build they are the exact IEEE
// operations, since the hardware approximations are not reproducible there.
#ifndef ORVANTA_EFT_DEVICE_CUH
#define ORVANTA_EFT_DEVICE_CUH

#include <cuda_runtime.h>
#include <cuda_fp16.h>

// ---------------------------------------------------------------------------
// Hardware approximations (flush to zero, as in the fast-math build)
// ---------------------------------------------------------------------------

// Approximate reciprocal; rcp(+-0) is +-inf.
__device__ __forceinline__ float rcp(float x) {
#if defined(__CUDA_ARCH__)
    float r;
    asm("rcp.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return 1.0f / x;
#endif
}

// Approximate square root, applied directly to its argument.
__device__ __forceinline__ float sqrt_approx(float x) {
#if defined(__CUDA_ARCH__)
    float r;
    asm("sqrt.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return sqrtf(x);
#endif
}

// Approximate base-2 exponential.
__device__ __forceinline__ float exp2_approx(float x) {
#if defined(__CUDA_ARCH__)
    float r;
    asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return exp2f(x);
#endif
}

// Approximate base-2 logarithm; log2(0) is -inf, log2 of a negative is NaN.
__device__ __forceinline__ float log2_approx(float x) {
#if defined(__CUDA_ARCH__)
    float r;
    asm("lg2.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return log2f(x);
#endif
}

// The device powf of the fast-math build: exp2(y * log2(x)), no special cases.
// powf(x, 0) = 1 for finite positive x; powf(0, y > 0) = 0; powf(0, 0) = NaN.
__device__ __forceinline__ float pow_approx(float x, float y) {
    return exp2_approx(__fmul_rn(y, log2_approx(x)));
}

// ---------------------------------------------------------------------------
// Error-free transformations and compensated sums
// ---------------------------------------------------------------------------

// Compensated addition of x into the pair (s, c), which stands for s - c.
// (t - s) is taken before y is subtracted; the new pair is exact when |s| >= |y|.
__device__ __forceinline__ void kahan_add(float& s, float& c, float x) {
    const float y = x - c;
    const float t = s + y;
    c = (t - s) - y;
    s = t;
}

// kahan_add whose addend is the product x * f, fused with the subtraction of c.
__device__ __forceinline__ void kahan_add_fma(float& s, float& c, float x, float f) {
    const float y = fmaf(x, f, -c);
    const float t = s + y;
    c = (t - s) - y;
    s = t;
}

// Six-operation two-sum: s + e == a + b exactly.
__device__ __forceinline__ void two_sum(float a, float b, float& s, float& e) {
    s = a + b;
    const float bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// Product and its exact error: p + e == a * b exactly.
__device__ __forceinline__ void two_prod_fma(float a, float b, float& p, float& e) {
    p = __fmul_rn(a, b);
    e = fmaf(a, b, -p);
}

// a = hi + lo with hi the value rounded to half precision (ties to even);
// lo is exact for |a| < 65520, beyond that hi = +-inf and lo = -+inf.
__device__ __forceinline__ void split_f16(float a, float& hi, float& lo) {
    hi = __half2float(__float2half_rn(a));
    lo = a - hi;
}

// a * b rebuilt from the four split terms of a = a_hi + a_lo and
// b = b_hi + b_lo, innermost first: lo*hi, hi*hi, hi*lo, lo*lo.  The first
// term is a rounded product; hi*hi is exact.  Kernels that reuse one split for
// several products call this directly.
__device__ __forceinline__ float product_of_splits(float a_hi, float a_lo, float b_hi, float b_lo) {
    float q = __fmul_rn(a_lo, b_hi);
    q = fmaf(a_hi, b_hi, q);
    q = fmaf(a_hi, b_lo, q);
    return fmaf(a_lo, b_lo, q);
}

// a * b from the half-precision splits of both operands (one float close to
// the product, not an error-free pair).
__device__ __forceinline__ float split_product_f16(float a, float b) {
    float a_hi, a_lo, b_hi, b_lo;
    split_f16(a, a_hi, a_lo);
    split_f16(b, b_hi, b_lo);
    return product_of_splits(a_hi, a_lo, b_hi, b_lo);
}

// ---------------------------------------------------------------------------
// Launch helpers shared by the host side of the three libraries
// ---------------------------------------------------------------------------

// (count + per_block - 1) / per_block in 32-bit two's-complement arithmetic:
// the sum wraps, the division truncates toward zero.  A result of 0 or below
// (taken as unsigned by the launch) leaves no valid grid.
__host__ __device__ __forceinline__ int grid_blocks(int count, int per_block) {
    const int sum = static_cast<int>(static_cast<unsigned>(count) +
                                     static_cast<unsigned>(per_block - 1));
    return sum / per_block;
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

#endif  // ORVANTA_EFT_DEVICE_CUH
