// cuda_fp16.h - half precision for the CPU stand-in.  __half is a 16-bit
// storage type; conversions are explicit functions.  The portable code
// computes them on the bits, so that the caller's floating-point mode cannot
// change them; in a build for the host's F16C instructions
// (CPUCUDA_FMA_F16C, set by the ORVANTA_CPU_FMA_F16C build option) they do the
// same conversions faster, with the same result for every input.
#ifndef CPU_CUDA_FP16_H
#define CPU_CUDA_FP16_H

#include <cstdint>
#include <cstring>

#include "cuda_runtime.h"

struct __align__(2) __half {
    unsigned short __x;
};

namespace cpucuda_detail {

// Round to nearest, ties to even: +-inf from 65520 up, half subnormals below
// 2^-14, every NaN becomes 0x7fff.
__host__ __device__ __forceinline__ std::uint16_t float_to_half_bits(float f) {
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
    return static_cast<std::uint16_t>(h);
}

// Exact: every half is a float.  A NaN keeps its sign and payload.
__host__ __device__ __forceinline__ float half_bits_to_float(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t e = (bits >> 10) & 0x1fu;
    std::uint32_t m = bits & 0x3ffu;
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

#if defined(__x86_64__)
// The same conversions with the F16C instructions, for processors that have
// them.  The instructions are written out, so that the caller needs no -mf16c
// (which would let the compiler use AVX everywhere, and so change which of two
// NaN operands an addition passes on).  They ignore flush-to-zero and
// denormals-are-zero; the rounding given in the instruction (0: nearest even)
// overrides the caller's.  NaNs take the portable code: the instructions quiet
// a signalling NaN and keep the payload's upper bits.
__host__ __device__ __forceinline__ std::uint16_t float_to_half_bits_f16c(float f) {
    float converted;  // the half in the low 16 bits
    __asm__("vcvtps2ph $0, %1, %0" : "=x"(converted) : "x"(f));
    std::uint32_t x;
    std::memcpy(&x, &converted, 4);
    const std::uint16_t h = static_cast<std::uint16_t>(x);
    return (h & 0x7fffu) > 0x7c00u ? std::uint16_t{0x7fffu} : h;
}

__host__ __device__ __forceinline__ float half_bits_to_float_f16c(std::uint16_t bits) {
    if ((bits & 0x7fffu) > 0x7c00u) return half_bits_to_float(bits);
    const std::uint32_t x = bits;
    float in, f;
    std::memcpy(&in, &x, 4);
    __asm__("vcvtph2ps %1, %0" : "=x"(f) : "x"(in));
    return f;
}
#endif

}  // namespace cpucuda_detail

__host__ __device__ __forceinline__ __half __float2half_rn(float f) {
    __half r;
#if defined(CPUCUDA_FMA_F16C)
    r.__x = cpucuda_detail::float_to_half_bits_f16c(f);
#else
    r.__x = cpucuda_detail::float_to_half_bits(f);
#endif
    return r;
}

__host__ __device__ __forceinline__ float __half2float(__half h) {
#if defined(CPUCUDA_FMA_F16C)
    return cpucuda_detail::half_bits_to_float_f16c(h.__x);
#else
    return cpucuda_detail::half_bits_to_float(h.__x);
#endif
}

#endif  // CPU_CUDA_FP16_H
