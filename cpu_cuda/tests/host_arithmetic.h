// host_arithmetic.h - the stand-in's arithmetic on the host's FMA3 and F16C
// instructions next to the portable code, for the checks that compare the two
// (test_cpu_cuda, exhaustive_half).  Both paths are reached whatever the
// build's ORVANTA_CPU_FMA_F16C; the instruction paths are called only where
// the processor has the instructions.
#ifndef CPU_CUDA_HOST_ARITHMETIC_H
#define CPU_CUDA_HOST_ARITHMETIC_H

#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cuda_fp16.h"
#include "cuda_runtime.h"

namespace host_arithmetic {

inline bool has_f16c() {
    return __builtin_cpu_supports("f16c");
}

inline bool has_fma() {
    return __builtin_cpu_supports("fma");
}

// The calling thread computes in device code's floating-point mode
// (flush-to-zero, denormals-are-zero) or in the host's default, until the
// object goes.
class Mode {
public:
    explicit Mode(bool device) : saved_(_mm_getcsr()) {
        _mm_setcsr(device ? saved_ | 0x8040u : saved_ & ~0x8040u);
    }
    ~Mode() { _mm_setcsr(saved_); }
    Mode(const Mode&) = delete;
    Mode& operator=(const Mode&) = delete;

private:
    const unsigned saved_;
};

inline std::uint32_t bits(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    return x;
}

inline float from_bits(std::uint32_t x) {
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

// Whether the two paths agree, bit for bit, on the float with bits `x`
// (to half) and on the half `h` (to float).
inline bool same_half(std::uint32_t x) {
    const float f = from_bits(x);
    return cpucuda_detail::float_to_half_bits_f16c(f) == cpucuda_detail::float_to_half_bits(f);
}

inline bool same_float(std::uint16_t h) {
    return bits(cpucuda_detail::half_bits_to_float_f16c(h)) == bits(cpucuda_detail::half_bits_to_float(h));
}

// Whether the FMA3 instruction agrees with the C library's fmaf, called out
// of line as code compiled without FMA3 calls it.
inline bool same_fma(float a, float b, float c) {
    static float (*volatile library_fmaf)(float, float, float) = &::fmaf;
    return bits(cpucuda_fmaf(a, b, c)) == bits(library_fmaf(a, b, c));
}

// The inputs on which the two paths disagree: how many, and the first.
struct Mismatches {
    unsigned long long count = 0;
    std::uint32_t first = 0;
    void add(std::uint32_t x) {
        if (count++ == 0) first = x;
    }
};

}  // namespace host_arithmetic

#endif  // CPU_CUDA_HOST_ARITHMETIC_H
