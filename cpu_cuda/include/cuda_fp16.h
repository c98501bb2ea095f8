// cuda_fp16.h - half precision for the CPU stand-in.  __half is a 16-bit
// storage type; conversions are explicit functions, computed on the bits so
// that the caller's floating-point mode cannot change them.
#ifndef CPU_CUDA_FP16_H
#define CPU_CUDA_FP16_H

#include <cstdint>
#include <cstring>

#include "cuda_runtime.h"

struct __align__(2) __half {
    unsigned short __x;
};

// Round to nearest, ties to even: +-inf from 65520 up, half subnormals below
// 2^-14, NaN stays NaN.
__host__ __device__ __forceinline__ __half __float2half_rn(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t abs = x & 0x7fffffffu;
    std::uint32_t h;
    if (abs > 0x7f800000u) {
        h = 0x7fffu;  // NaN
    } else if (abs >= 0x477ff000u) {
        h = sign | 0x7c00u;  // 65520 and above round to infinity
    } else if (abs >= 0x38800000u) {
        // Normal half: rebias the exponent, round 13 mantissa bits away.
        const std::uint32_t v = abs - 0x38000000u;
        h = sign | ((v + 0x0fffu + ((v >> 13) & 1u)) >> 13);
    } else if (abs > 0x33000000u) {
        // Subnormal half: shift the full significand into the 2^-24 grid.
        const std::uint32_t e = abs >> 23;
        const std::uint32_t m = (abs & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126u - e;  // 14..24
        const std::uint32_t q = m >> shift;
        const std::uint32_t rem = m & ((1u << shift) - 1u);
        const std::uint32_t half = 1u << (shift - 1u);
        h = sign | (q + ((rem > half || (rem == half && (q & 1u))) ? 1u : 0u));
    } else {
        h = sign;  // at most half of the smallest subnormal: ties to even zero
    }
    __half r;
    r.__x = static_cast<unsigned short>(h);
    return r;
}

__host__ __device__ __forceinline__ __half __float2half(float f) {
    return __float2half_rn(f);
}

// Exact: every half is a float.
__host__ __device__ __forceinline__ float __half2float(__half h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h.__x & 0x8000u) << 16;
    const std::uint32_t e = (h.__x >> 10) & 0x1fu;
    std::uint32_t m = h.__x & 0x3ffu;
    std::uint32_t x;
    if (e == 0x1fu) {
        x = sign | 0x7f800000u | (m << 13);
    } else if (e != 0) {
        x = sign | ((e + 112u) << 23) | (m << 13);
    } else if (m == 0) {
        x = sign;
    } else {
        // Subnormal half: normalise the significand.
        std::uint32_t exp = 113u;
        while (!(m & 0x400u)) {
            m <<= 1;
            --exp;
        }
        x = sign | (exp << 23) | ((m & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

#endif  // CPU_CUDA_FP16_H
