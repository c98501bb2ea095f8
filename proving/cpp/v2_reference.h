// v2_reference.h - plain scalar model of the compact Adam v2 state, the
// reference of liborvanta_v2's two kernels: compact_eft_v2_init_kernel
// (seeding) and compact_eft_adam_v2_kernel (the step).  A host copy of the
// twelve buffers, and seeding and step written as a loop over each block16.
//
// Independent of the library: no lanes and no shuffles, and the packed codes
// are read and written here with bit helpers and code tables of its own (not
// the library's codec); only the record's layout (orvanta_v2_state.cuh) is
// shared, to copy the buffers in and out.  Half conversions use the CPU's
// F16C instructions, so nothing here comes from the library or from the CUDA
// stand-in's conversions.
#ifndef ORVANTA_PROVING_V2_REFERENCE_H
#define ORVANTA_PROVING_V2_REFERENCE_H

#include <cuda_runtime.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta_v2.h"
#include "orvanta_v2_state.cuh"
#include "testing.h"

namespace v2ref {

using proving::bits;
using proving::from_half;
using proving::to_half;

const float kFp4[15] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.5f, -1, -1.5f, -2, -3, -4, -6};
const float kInt2[4] = {-1, -0.3333f, 0.3333f, 1};

// The fp4 value of a clamped q: the row with the largest lower bound <= q.
inline int fp4_code_of(float q) {
    struct Row { float lower; int code; };
    static const Row rows[] = {{-5, 13}, {-3.5f, 12}, {-2.5f, 11}, {-1.75f, 10}, {-1.25f, 9},
                               {-0.75f, 8}, {-0.25f, 0}, {0.25f, 1}, {0.75f, 2}, {1.25f, 3},
                               {1.75f, 4}, {2.5f, 5}, {3.5f, 6}, {5, 7}};
    int code = 14;  // below -5
    for (const Row& r : rows)
        if (q >= r.lower) code = r.code;
    return code;
}

// Host copy of a state; comparisons skip the bits of the last code byte that
// belong to no element.
struct State {
    int n = 0;
    std::vector<uint16_t> w_fp16, comp;
    std::vector<uint8_t> w_res, m4, m2, v4, v2;
    std::vector<float> w_s, m4_s, m2_s, v4_s, v2_s;

    explicit State(int count = 0) : n(count) {
        const size_t blocks = (n + 15) / 16, nib = (n + 1) / 2, pairs = (n + 3) / 4;
        w_fp16.assign(n, 0); comp.assign(n, 0);
        w_res.assign(nib, 0); m4.assign(nib, 0); v4.assign(nib, 0);
        m2.assign(pairs, 0); v2.assign(pairs, 0);
        w_s.assign(blocks, 0); m4_s.assign(blocks, 0); m2_s.assign(blocks, 0);
        v4_s.assign(blocks, 0); v2_s.assign(blocks, 0);
    }

    int nib(const std::vector<uint8_t>& d, int i) const { return (d[i / 2] >> (4 * (i % 2))) & 15; }
    int pair(const std::vector<uint8_t>& d, int i) const { return (d[i / 4] >> (2 * (i % 4))) & 3; }
    static void set_nib(std::vector<uint8_t>& d, int i, int c) {
        d[i / 2] = static_cast<uint8_t>((d[i / 2] & ~(15 << (4 * (i % 2)))) | (c << (4 * (i % 2))));
    }
    static void set_pair(std::vector<uint8_t>& d, int i, int c) {
        d[i / 4] = static_cast<uint8_t>((d[i / 4] & ~(3 << (2 * (i % 4)))) | (c << (2 * (i % 4))));
    }

    float weight(int i) const { return std::fma(w_s[i / 16], kFp4[nib(w_res, i)], from_half(w_fp16[i])); }
    float first_moment(int i) const {
        const float level2 = m2_s[i / 16] * kInt2[pair(m2, i)];
        return std::fma(m4_s[i / 16], kFp4[nib(m4, i)], level2);
    }
    float second_moment(int i) const {
        const float v = std::fma(v4_s[i / 16], kFp4[nib(v4, i)], v2_s[i / 16] * kInt2[pair(v2, i)]);
        return v > 0 ? v : 0.0f;  // NaN reads back as 0
    }
    float compensation(int i) const { return from_half(comp[i]) * 1.0000000116860974e-07f; }
};

// The first difference between two states (halves equal when both are NaN;
// the bits of the last code byte that belong to no element are skipped), or "".
inline std::string first_difference(const State& a, const State& b) {
    const int n = a.n;
    auto halves = [](const char* name, const std::vector<uint16_t>& x,
                     const std::vector<uint16_t>& y) -> std::string {
        for (size_t i = 0; i < x.size(); ++i) {
            const bool both_nan = std::isnan(from_half(x[i])) && std::isnan(from_half(y[i]));
            if (x[i] != y[i] && !both_nan) return std::string(name) + "[" + std::to_string(i) + "]";
        }
        return "";
    };
    auto codes = [](const char* name, const std::vector<uint8_t>& x, const std::vector<uint8_t>& y,
                    int last_mask) -> std::string {
        for (size_t k = 0; k < x.size(); ++k) {
            const int mask = k + 1 == x.size() ? last_mask : 0xff;
            if ((x[k] & mask) != (y[k] & mask)) return std::string(name) + " byte " + std::to_string(k);
        }
        return "";
    };
    auto scales = [](const char* name, const std::vector<float>& x,
                     const std::vector<float>& y) -> std::string {
        for (size_t g = 0; g < x.size(); ++g)
            if (bits(x[g]) != bits(y[g])) return std::string(name) + "[" + std::to_string(g) + "]";
        return "";
    };
    const int mask4 = n % 2 ? 0x0f : 0xff;
    const int mask2 = n % 4 ? (1 << (2 * (n % 4))) - 1 : 0xff;
    for (const std::string& d :
         {halves("w_fp16", a.w_fp16, b.w_fp16), codes("w_res_data", a.w_res, b.w_res, mask4),
          scales("w_res_scales", a.w_s, b.w_s), codes("m_fp4_data", a.m4, b.m4, mask4),
          scales("m_fp4_scales", a.m4_s, b.m4_s), codes("m_int2_data", a.m2, b.m2, mask2),
          scales("m_int2_scales", a.m2_s, b.m2_s), codes("v_fp4_data", a.v4, b.v4, mask4),
          scales("v_fp4_scales", a.v4_s, b.v4_s), codes("v_int2_data", a.v2, b.v2, mask2),
          scales("v_int2_scales", a.v2_s, b.v2_s), halves("eft_comp_scaled", a.comp, b.comp)})
        if (!d.empty()) return d;
    return "";
}

// Copies the device buffers of a handle into a host State.
inline State read_state(const compact_eft_adam_v2_state* h) {
    State s(h->n);
    auto get = [](auto& vec, const void* src) {
        cudaMemcpy(vec.data(), src, vec.size() * sizeof(vec[0]), cudaMemcpyDeviceToHost);
    };
    get(s.w_fp16, h->w_fp16); get(s.w_res, h->w_res_data); get(s.w_s, h->w_res_scales);
    get(s.m4, h->m_fp4_data); get(s.m4_s, h->m_fp4_scales); get(s.m2, h->m_int2_data);
    get(s.m2_s, h->m_int2_scales); get(s.v4, h->v_fp4_data); get(s.v4_s, h->v_fp4_scales);
    get(s.v2, h->v_int2_data); get(s.v2_s, h->v_int2_scales); get(s.comp, h->eft_comp_scaled);
    return s;
}

// Writes a host State into the device buffers of a handle.
inline void write_state(compact_eft_adam_v2_state* h, const State& s) {
    auto put = [](void* dst, const auto& vec) {
        cudaMemcpy(dst, vec.data(), vec.size() * sizeof(vec[0]), cudaMemcpyHostToDevice);
    };
    put(h->w_fp16, s.w_fp16); put(h->w_res_data, s.w_res); put(h->w_res_scales, s.w_s);
    put(h->m_fp4_data, s.m4); put(h->m_fp4_scales, s.m4_s); put(h->m_int2_data, s.m2);
    put(h->m_int2_scales, s.m2_s); put(h->v_fp4_data, s.v4); put(h->v_fp4_scales, s.v4_s);
    put(h->v_int2_data, s.v2); put(h->v_int2_scales, s.v2_s); put(h->eft_comp_scaled, s.comp);
}

// Flush to zero and denormals are zero, as on the device, for the scope.
class FlushToZero {
public:
    FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FlushToZero() { _mm_setcsr(saved_); }
private:
    unsigned saved_;
};

// Quantizes x[0..count) (one block16) to fp4: scale, codes and values.
inline float fp4_block(const float* x, int count, int* code, float* value) {
    float a = 0;
    for (int j = 0; j < count; ++j)
        if (std::fabs(x[j]) > a) a = std::fabs(x[j]);  // NaN never wins
    const float s = (a > 1e-12f ? a : 1e-12f) * 0.166666672f;
    for (int j = 0; j < count; ++j) {
        float q = x[j] * (1.0f / s);
        q = q > -6.0f ? q : -6.0f;  // NaN becomes -6
        q = q < 6.0f ? q : 6.0f;
        code[j] = fp4_code_of(q);
        value[j] = kFp4[code[j]];
    }
    return s;
}

inline float int2_block(const float* r, int count, int* code) {
    float a = 0;
    for (int j = 0; j < count; ++j)
        if (std::fabs(r[j]) > a) a = std::fabs(r[j]);
    const float s = a > 1e-12f ? a : 1e-12f;
    for (int j = 0; j < count; ++j) {
        const float q = r[j] * (1.0f / s);
        code[j] = q < -0.6667f ? 0 : q < 0.0f ? 1 : q < 0.6667f ? 2 : 3;  // NaN: 3
    }
    return s;
}

// Two-level encoding of one block of a moment.
inline void encode_moment(const float* x, int g, int count, std::vector<uint8_t>& d4,
                          std::vector<float>& s4, std::vector<uint8_t>& d2, std::vector<float>& s2) {
    int code[16];
    float value[16], r[16];
    s4[g] = fp4_block(x, count, code, value);
    for (int j = 0; j < count; ++j) {
        State::set_nib(d4, 16 * g + j, code[j]);
        r[j] = x[j] - s4[g] * value[j];
    }
    s2[g] = int2_block(r, count, code);
    for (int j = 0; j < count; ++j) State::set_pair(d2, 16 * g + j, code[j]);
}

// Weight encoding of one block; writes the decoded weights to param.
inline void encode_weight(const float* w, int g, int count, State& st, float* param) {
    float hi[16], lo[16], value[16];
    int code[16];
    for (int j = 0; j < count; ++j) {
        st.w_fp16[16 * g + j] = to_half(w[j]);
        hi[j] = from_half(st.w_fp16[16 * g + j]);
        lo[j] = w[j] - hi[j];
    }
    st.w_s[g] = fp4_block(lo, count, code, value);
    for (int j = 0; j < count; ++j) {
        State::set_nib(st.w_res, 16 * g + j, code[j]);
        if (param) param[16 * g + j] = std::fma(st.w_s[g], value[j], hi[j]);
    }
}

inline void seed(State& st, const float* param) {
    FlushToZero ftz;
    for (int g = 0; g * 16 < st.n; ++g) {
        const int count = st.n - 16 * g < 16 ? st.n - 16 * g : 16;
        for (int j = 0; j < count; ++j) st.comp[16 * g + j] = 0;
        encode_weight(param + 16 * g, g, count, st, nullptr);
    }
}

struct Hyper {
    float lr, beta1, beta2, eps, bc1, bc2;
};

inline void step(State& st, float* param, const float* grad, const Hyper& h) {
    FlushToZero ftz;
    for (int g = 0; g * 16 < st.n; ++g) {
        const int count = st.n - 16 * g < 16 ? st.n - 16 * g : 16;
        float w[16], m_new[16], v_new[16];
        for (int j = 0; j < count; ++j) {
            const int i = 16 * g + j;
            float gr = grad[i];
            const bool bad = !(std::fabs(gr) < INFINITY);
            if (bad) gr = 0;
            const float m = st.first_moment(i), v = st.second_moment(i);
            float wi = st.weight(i), c = st.compensation(i);

            const float omb1 = 1.0f - h.beta1, omb2 = 1.0f - h.beta2;
            const float gg = gr * gr, e_gg = std::fma(gr, gr, -gg);
            float a = v * h.beta2, e_a = std::fma(v, h.beta2, -a);
            float b = gg * omb2, e_b = std::fma(gg, omb2, -b);
            float s = a + b, bb = s - a, e_s = (a - (s - bb)) + (b - bb);
            float vn = s + (e_s + std::fma(e_gg, omb2, e_a + e_b));
            v_new[j] = vn > 1e-10f ? vn : 1e-10f;  // NaN too

            a = m * h.beta1; e_a = std::fma(m, h.beta1, -a);
            b = gr * omb1; e_b = std::fma(gr, omb1, -b);
            s = a + b; bb = s - a; e_s = (a - (s - bb)) + (b - bb);
            m_new[j] = s + (e_s + (e_a + e_b));

            const float m_hat = m_new[j] * (1.0f / h.bc1);
            float v_hat = v_new[j] * (1.0f / h.bc2);
            v_hat = v_hat > 1e-10f ? v_hat : 1e-10f;
            const float denom = std::sqrt(v_hat) + h.eps;
            const float u = (m_hat * h.lr) * (1.0f / denom);
            if (!bad && std::fabs(u) < INFINITY) {
                const float y = -u - c, t = wi + y;
                c = (t - wi) - y;
                wi = t;
            }
            st.comp[i] = to_half(c * 10000000.0f);
            w[j] = wi;
        }
        encode_weight(w, g, count, st, param);
        encode_moment(m_new, g, count, st.m4, st.m4_s, st.m2, st.m2_s);
        encode_moment(v_new, g, count, st.v4, st.v4_s, st.v2, st.v2_s);
    }
}

}  // namespace v2ref

#endif  // ORVANTA_PROVING_V2_REFERENCE_H
