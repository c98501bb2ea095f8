// eft.cuh - error-free transformations and compensated sums.
//
// Every helper runs its operations in exactly the written order: the
// compensation formulas are only error-free in that order, so nothing here may
// be reassociated or simplified.  A product that must stay rounded before it
// meets an addition is written with __fmul_rn (the device compiler never
// contracts it); a fused operation is always an explicit fmaf.  Nothing here
// depends on the backend: the same operations are exact IEEE float operations
// on the device and on the CPU build.
#ifndef ORVANTA_DEVICE_EFT_CUH
#define ORVANTA_DEVICE_EFT_CUH

#include <cuda_fp16.h>
#include <cuda_runtime.h>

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

#endif  // ORVANTA_DEVICE_EFT_CUH
