// gemm_reference.h - plain references of the two kernels of liborvanta_gemm:
// eft_gemm_fused_kernel (16 x 16 tiles, two accumulators) and
// eft_gemm_fused_large_kernel (64 x 64 tiles, one accumulator fed with the
// split product), and the rule by which eft_gemm_fused_gpu picks one.
//
// Independent of the library: one loop per element of C with the kernels'
// documented steps written out again in the same order, including the
// zero-padded steps of the last slice of k; no tiles, threads or device
// helpers, std::fma for every fused operation and the CPU's F16C for half
// precision.
#ifndef ORVANTA_PROVING_GEMM_REFERENCE_H
#define ORVANTA_PROVING_GEMM_REFERENCE_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "testing.h"

namespace gemmref {

using proving::plain_kahan;
using proving::plain_split;
using proving::Split;

constexpr int kSlice = 16;  // values of k per tile slice

// C = A * B for row-major A (M x K) and B (K x N); past K both read as 0.
struct Problem {
    int M, K, N;
    std::vector<float> A, B;
    float a(int r, int k) const { return k < K ? A[static_cast<size_t>(r) * K + k] : 0.0f; }
    float b(int k, int c) const { return k < K ? B[static_cast<size_t>(k) * N + c] : 0.0f; }
};

inline int padded_steps(int K) { return K < 1 ? 0 : (K + kSlice - 1) / kSlice * kSlice; }

// Two accumulators: the exact high products (fused with the compensation)
// and the three remainder terms; summed once at the store.
inline float reference_small(const Problem& p, int r, int col) {
    float s_hi = 0.0f, c_hi = 0.0f, s_lo = 0.0f, c_lo = 0.0f;
    for (int k = 0; k < padded_steps(p.K); ++k) {
        const Split a = plain_split(p.a(r, k));
        const Split b = plain_split(p.b(k, col));
        const float y = std::fma(a.hi, b.hi, -c_hi);
        const float t = s_hi + y;
        c_hi = (t - s_hi) - y;
        s_hi = t;
        const float m = a.hi * b.lo;
        const float q = std::fma(b.hi, a.lo, m);
        plain_kahan(s_lo, c_lo, std::fma(a.lo, b.lo, q));
    }
    return s_lo + s_hi;
}

// One accumulator fed with the split product lo*hi, hi*hi, hi*lo, lo*lo.
inline float reference_large(const Problem& p, int r, int col) {
    float s = 0.0f, c = 0.0f;
    for (int k = 0; k < padded_steps(p.K); ++k) {
        const Split a = plain_split(p.a(r, k));
        const Split b = plain_split(p.b(k, col));
        float q = a.lo * b.hi;
        q = std::fma(a.hi, b.hi, q);
        q = std::fma(a.hi, b.lo, q);
        plain_kahan(s, c, std::fma(a.lo, b.lo, q));
    }
    return s;
}

inline bool takes_large_kernel(int M, int N) { return M >= 256 && N >= 256; }

// Element (r, c) of C as the kernel that eft_gemm_fused_gpu picks computes it.
inline float reference(const Problem& p, int r, int c) {
    return takes_large_kernel(p.M, p.N) ? reference_large(p, r, c) : reference_small(p, r, c);
}

}  // namespace gemmref

#endif  // ORVANTA_PROVING_GEMM_REFERENCE_H
