// core_reference.h - plain scalar references of the kernels of
// liborvanta_core: the element-wise updates (eft_accumulate_kernel,
// eft_accumulate_scaled_kernel, eft_sgd_step_kernel), the Adam step
// (eft_adam_step_kernel), one block of the reduction (eft_reduce_sum_kernel)
// and the split-product matrix product (eft_matmul_kernel).
//
// Independent of the library: each is the documented arithmetic written out
// again as plain C++ loops over elements (no threads, tiles, shared memory or
// device helpers), with std::fma for every fused operation and the CPU's F16C
// for half precision.  On the CPU build the device's reciprocal, square root,
// exp2 and log2 are the IEEE operations, so these match bit for bit.
#ifndef ORVANTA_PROVING_CORE_REFERENCE_H
#define ORVANTA_PROVING_CORE_REFERENCE_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "testing.h"

namespace coreref {

using proving::plain_kahan;
using proving::plain_split;
using proving::Split;

// ---------------------------------------------------------------------------
// Element-wise updates of the pair (s, c), which stands for s - c
// ---------------------------------------------------------------------------

// The Kahan step after the addend y, which already carries -c.
inline void kahan_step(float& s, float& c, float y) {
    const float t = s + y;
    c = (t - s) - y;
    s = t;
}

inline void accumulate(float& s, float& c, float x) { kahan_step(s, c, x - c); }

inline void accumulate_scaled(float& s, float& c, float x, float scale) {
    kahan_step(s, c, std::fma(x, scale, -c));
}

inline void sgd_step(float& p, float& c, float grad, float lr, float weight_decay) {
    const float g = weight_decay != 0.0f ? std::fma(p, weight_decay, grad) : grad;
    kahan_step(p, c, std::fma(-g, lr, -c));
}

// ---------------------------------------------------------------------------
// Adam
// ---------------------------------------------------------------------------

struct AdamHyper {
    float lr = 1e-3f, beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f, weight_decay = 0.0f;
    int step = 1;
};

// The seven arrays of one Adam state, on the host.
struct AdamState {
    std::vector<float> p, pc, g, m, v, mc, vc;
    explicit AdamState(size_t n = 0) : p(n), pc(n), g(n), m(n), v(n), mc(n), vc(n) {}
};

// Element i of s after one step, in place.
inline void adam_step(AdamState& s, size_t i, const AdamHyper& h) {
    const float st = static_cast<float>(h.step);
    const float r1 = 1.0f / (1.0f - std::exp2(st * std::log2(h.beta1)));
    const float r2 = 1.0f / (1.0f - std::exp2(st * std::log2(h.beta2)));
    const float g = s.g[i];
    float p = s.p[i];
    float pc = s.pc[i];
    const float m = s.m[i], v = s.v[i], mc = s.mc[i], vc = s.vc[i];

    const float yv = std::fma(1.0f - h.beta2, g * g, -vc);
    const float v1 = std::fma(v, h.beta2, yv);
    const float vc1 = std::fma(-v, h.beta2, v1) - yv;
    const float ym = std::fma(g, 1.0f - h.beta1, -mc);
    const float m1 = std::fma(m, h.beta1, ym);
    const float mc1 = std::fma(-m, h.beta1, m1) - ym;
    if (h.weight_decay != 0.0f) {
        const float d = h.lr * h.weight_decay;
        const float yd = std::fma(p, -d, -pc);
        const float td = p + yd;
        pc = (td - p) - yd;
        p = td;
    }
    const float denom = std::sqrt(v1 * r2) + h.eps;
    const float a = (m1 * r1) * h.lr;
    const float y = std::fma(-a, 1.0f / denom, -pc);
    const float t = y + p;
    pc = (t - p) - y;
    p = t;

    s.p[i] = p;
    s.pc[i] = pc;
    s.m[i] = m1;
    s.v[i] = v1;
    s.mc[i] = mc1;
    s.vc[i] = vc1;
}

// ---------------------------------------------------------------------------
// Reduction
// ---------------------------------------------------------------------------

struct Total {
    float output, output_comp;
};

// One block of 256 threads over x: two elements a thread, then the pairwise
// tree, level by level.
inline Total reduce_block(const std::vector<float>& x, int block) {
    const int threads = 256;
    const int n = static_cast<int>(x.size());
    float sum[threads], comp[threads];
    for (int tid = 0; tid < threads; ++tid) {
        sum[tid] = comp[tid] = 0.0f;
        const int i = block * 2 * threads + tid;
        if (i < n) plain_kahan(sum[tid], comp[tid], x[i]);
        if (i + threads < n) plain_kahan(sum[tid], comp[tid], x[i + threads]);
    }
    for (int stride = threads / 2; stride > 0; stride /= 2) {
        for (int tid = 0; tid < stride; ++tid) {
            float c = comp[tid] + comp[tid + stride];
            plain_kahan(sum[tid], c, sum[tid + stride]);
            comp[tid] = c;
        }
    }
    return {sum[0], comp[0]};
}

// ---------------------------------------------------------------------------
// Matrix product
// ---------------------------------------------------------------------------

// C = A * B (row-major, A: M x K, B: K x N) as a plain triple loop: per element
// of C, every step of every 16-wide tile (zero operands past K), split products
// summed with Kahan, the final compensation dropped.
inline std::vector<float> matmul(const std::vector<float>& A, const std::vector<float>& B, int M, int K,
                                 int N) {
    const int steps = (K + 15) / 16 * 16;
    std::vector<float> out(size_t(M) * N);
    for (int r = 0; r < M; ++r) {
        for (int col = 0; col < N; ++col) {
            float s = 0.0f, c = 0.0f;
            for (int k = 0; k < steps; ++k) {
                const Split x = plain_split(k < K ? A[size_t(r) * K + k] : 0.0f);
                const Split y = plain_split(k < K ? B[size_t(k) * N + col] : 0.0f);
                float q = x.lo * y.hi;
                q = std::fma(x.hi, y.hi, q);
                q = std::fma(x.hi, y.lo, q);
                plain_kahan(s, c, std::fma(x.lo, y.lo, q));
            }
            out[size_t(r) * N + col] = s;
        }
    }
    return out;
}

}  // namespace coreref

#endif  // ORVANTA_PROVING_CORE_REFERENCE_H
