// approx.cuh - the hardware approximations of the fast-math build, by name.
//
// The libraries are built with flush-to-zero and the hardware approximations
// of reciprocal, square root, exp2 and log2.  The helpers below name those
// approximations, so that a formula such as x * rcp(y) says what the device
// does.  On the device each one is the PTX instruction the fast-math build
// uses; on the CPU build it is the exact IEEE operation, since the hardware
// approximations are not reproducible there.
#ifndef ORVANTA_DEVICE_APPROX_CUH
#define ORVANTA_DEVICE_APPROX_CUH

#include <cuda_runtime.h>

// The body of a one-operand approximation of x: the PTX instruction `ptx` on
// the device, the expression `exact` on the CPU build.
#if defined(__CUDA_ARCH__)
#define ORVANTA_APPROX_F32(ptx, exact)        \
    float r;                                  \
    asm(ptx " %0, %1;" : "=f"(r) : "f"(x));   \
    return r
#else
#define ORVANTA_APPROX_F32(ptx, exact) return exact
#endif

// Approximate reciprocal; rcp(+-0) is +-inf.
__device__ __forceinline__ float rcp(float x) { ORVANTA_APPROX_F32("rcp.approx.ftz.f32", 1.0f / x); }

// Approximate square root, applied directly to its argument.
__device__ __forceinline__ float sqrt_approx(float x) { ORVANTA_APPROX_F32("sqrt.approx.ftz.f32", sqrtf(x)); }

// Approximate base-2 exponential.
__device__ __forceinline__ float exp2_approx(float x) { ORVANTA_APPROX_F32("ex2.approx.ftz.f32", exp2f(x)); }

// Approximate base-2 logarithm; log2(0) is -inf, log2 of a negative is NaN.
__device__ __forceinline__ float log2_approx(float x) { ORVANTA_APPROX_F32("lg2.approx.ftz.f32", log2f(x)); }

#undef ORVANTA_APPROX_F32

// The device powf of the fast-math build: exp2(y * log2(x)), no special cases.
// powf(x, 0) = 1 for finite positive x; powf(0, y > 0) = 0; powf(0, 0) = NaN.
__device__ __forceinline__ float pow_approx(float x, float y) {
    return exp2_approx(__fmul_rn(y, log2_approx(x)));
}

#endif  // ORVANTA_DEVICE_APPROX_CUH
