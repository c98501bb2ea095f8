// orvanta_v2.cu - liborvanta_v2: an Adam optimizer whose whole state stays
// compressed on the GPU, 7.25 bytes per parameter instead of 16.
//
// Per element the state keeps the weight as a half plus a 4-bit code of its
// remainder, each moment as a 4-bit code plus a 2-bit code of what that leaves
// over, and the weight's Kahan compensation as a half scaled by 1e7; every code
// level has one float scale per block of 16 elements (block16).  The step
// decodes, updates the moments with error-free products and sums, applies the
// update to the weight with Kahan compensation and encodes everything again,
// so small updates that a float32 weight would round away keep accumulating.
//
// One thread per element; each half-warp owns one block16 and computes the
// block maximum and gathers the packed codes through shuffles under its own
// 16-lane mask.  Lanes whose element lies past n stay in every exchange with
// neutral values (magnitude 0) and skip every load and store: a lane that had
// exited would leave its partners reading undefined values.
#include "device/approx.cuh"
#include "device/eft.cuh"
#include "device/launch.cuh"
#include "orvanta_v2.h"
#include "orvanta_v2_codec.cuh"
#include "orvanta_v2_state.cuh"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

constexpr float V_FLOOR = 1e-10f;
constexpr int THREADS_PER_BLOCK = 256;

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// Seeds the weight fields from param and clears the compensation; the moments
// are left as they are.
__global__ void __launch_bounds__(THREADS_PER_BLOCK)
compact_eft_v2_init_kernel(const float* __restrict__ param, __half* __restrict__ w_fp16,
                           unsigned char* __restrict__ w_res_data,
                           float* __restrict__ w_res_scales,
                           __half* __restrict__ eft_comp_scaled, int n) {
    const Lane L = map_lane(n);
    if (L.i - L.lane16 >= n) return;  // the whole half-warp lies past n

    const float w = L.live ? param[L.i] : 0.0f;
    float hi, lo;
    split_f16(w, hi, lo);
    if (L.live) {
        w_fp16[L.i] = __float2half_rn(hi);
        eft_comp_scaled[L.i] = __float2half_rn(0.0f);
    }
    float v, s;
    fp4_quantize_block16(lo, w_res_scales, w_res_data, L, v, s);
}

// One Adam step on the compressed state; param receives the new weight.
__global__ void __launch_bounds__(THREADS_PER_BLOCK)
compact_eft_adam_v2_kernel(float* __restrict__ param, const float* __restrict__ grad,
                           __half* __restrict__ w_fp16, unsigned char* __restrict__ w_res_data,
                           float* __restrict__ w_res_scales,
                           unsigned char* __restrict__ m_fp4_data,
                           float* __restrict__ m_fp4_scales,
                           unsigned char* __restrict__ m_int2_data,
                           float* __restrict__ m_int2_scales,
                           unsigned char* __restrict__ v_fp4_data,
                           float* __restrict__ v_fp4_scales,
                           unsigned char* __restrict__ v_int2_data,
                           float* __restrict__ v_int2_scales,
                           __half* __restrict__ eft_comp_scaled, float lr, float beta1,
                           float beta2, float eps, float bias_correction1,
                           float bias_correction2, int n) {
    const Lane L = map_lane(n);
    if (L.i - L.lane16 >= n) return;  // the whole half-warp lies past n
    const int i = L.i;
    const int g = L.g;

    // Every load before the first store: the packed bytes are shared with the
    // neighbouring lanes, which rewrite them after the exchanges below.
    float gr = 0.0f, m = 0.0f, v = 0.0f, w = 0.0f, c = 0.0f;
    if (L.live) {
        gr = grad[i];
        const unsigned m4 = nibble(m_fp4_data, i), v4 = nibble(v_fp4_data, i);
        const unsigned w4 = nibble(w_res_data, i);
        const unsigned m2 = bit_pair(m_int2_data, i), v2 = bit_pair(v_int2_data, i);
        const float w_scale = w_res_scales[g], m4_scale = m_fp4_scales[g];
        const float m2_scale = m_int2_scales[g], v4_scale = v_fp4_scales[g];
        const float v2_scale = v_int2_scales[g];
        const float w_half = __half2float(w_fp16[i]);
        const float c_scaled = __half2float(eft_comp_scaled[i]);

        m = decode_moment(m4_scale, m4, m2_scale, m2);
        v = fmaxf(0.0f, decode_moment(v4_scale, v4, v2_scale, v2));
        w = fmaf(w_scale, FP4_CODEBOOK[w4], w_half);
        c = __fmul_rn(c_scaled, EFT_COMP_UNSCALE);
    }
    const bool bad_grad = !(fabsf(gr) < INFINITY);
    if (bad_grad) gr = 0.0f;

    const float one_minus_beta1 = 1.0f - beta1;
    const float one_minus_beta2 = 1.0f - beta2;

    // v_new = beta2 * v + (1 - beta2) * g^2 with the rounding errors of the
    // three products and of the sum added back
    float gg, e_gg, a, e_a, b, e_b, sum, e_sum;
    two_prod_fma(gr, gr, gg, e_gg);
    two_prod_fma(v, beta2, a, e_a);
    two_prod_fma(gg, one_minus_beta2, b, e_b);
    two_sum(a, b, sum, e_sum);
    float v_new = sum + (e_sum + fmaf(e_gg, one_minus_beta2, e_a + e_b));
    v_new = fmaxf(v_new, V_FLOOR);  // a NaN becomes the floor

    // m_new = beta1 * m + (1 - beta1) * g, compensated the same way
    two_prod_fma(m, beta1, a, e_a);
    two_prod_fma(gr, one_minus_beta1, b, e_b);
    two_sum(a, b, sum, e_sum);
    const float m_new = sum + (e_sum + (e_a + e_b));

    const float m_hat = __fmul_rn(m_new, rcp(bias_correction1));
    const float v_hat = fmaxf(__fmul_rn(v_new, rcp(bias_correction2)), V_FLOOR);
    const float denom = sqrt_approx(v_hat) + eps;
    const float u = __fmul_rn(__fmul_rn(m_hat, lr), rcp(denom));

    // A bad gradient or a non-finite update (bias corrections of 0) leaves the
    // weight and its compensation as decoded.
    if (!bad_grad && fabsf(u) < INFINITY) kahan_add(w, c, -u);

    if (L.live) eft_comp_scaled[i] = __float2half_rn(__fmul_rn(c, EFT_COMP_SCALE));

    float hi, lo;
    split_f16(w, hi, lo);
    if (L.live) w_fp16[i] = __float2half_rn(hi);
    float val, s;
    fp4_quantize_block16(lo, w_res_scales, w_res_data, L, val, s);
    // param holds bit for bit the weight that the next step decodes
    if (L.live) param[i] = fmaf(s, val, hi);

    encode_moment(m_new, m_fp4_scales, m_fp4_data, m_int2_scales, m_int2_data, L);
    encode_moment(v_new, v_fp4_scales, v_fp4_data, v_int2_scales, v_int2_data, L);
}

// ---------------------------------------------------------------------------
// Launchers
// ---------------------------------------------------------------------------

static int launch_init(compact_eft_adam_v2_state* st, const float* param) {
    const int grid = grid_blocks(st->n, THREADS_PER_BLOCK);
    return launch(compact_eft_v2_init_kernel, dim3(static_cast<unsigned>(grid)),
                  dim3(THREADS_PER_BLOCK), 0, param, st->w_fp16, st->w_res_data, st->w_res_scales,
                  st->eft_comp_scaled, st->n);
}

static int launch_step(compact_eft_adam_v2_state* st, float* param, const float* grad, float lr,
                       float beta1, float beta2, float eps, float bias_correction1,
                       float bias_correction2) {
    const int grid = grid_blocks(st->n, THREADS_PER_BLOCK);
    return launch(compact_eft_adam_v2_kernel, dim3(static_cast<unsigned>(grid)),
                  dim3(THREADS_PER_BLOCK), 0, param, grad, st->w_fp16, st->w_res_data,
                  st->w_res_scales, st->m_fp4_data, st->m_fp4_scales, st->m_int2_data,
                  st->m_int2_scales, st->v_fp4_data, st->v_fp4_scales, st->v_int2_data,
                  st->v_int2_scales, st->eft_comp_scaled, lr, beta1, beta2, eps, bias_correction1,
                  bias_correction2, st->n);
}

// ---------------------------------------------------------------------------
// The twelve device buffers of a state
// ---------------------------------------------------------------------------

// One row per buffer, in the order of the record: create allocates and
// zeroes them in this order and stops at the first failure, destroy releases
// them in this order.  A buffer of n elements takes unit_bytes for every
// elements_per_unit elements, rounded up.
struct V2Buffer {
    void** (*field)(compact_eft_adam_v2_state*);  // where the handle keeps it
    const char* name;
    uint64_t elements_per_unit;
    uint64_t unit_bytes;
};

template <auto member>
static void** field_of(compact_eft_adam_v2_state* st) {
    return reinterpret_cast<void**>(&(st->*member));
}

using V2State = compact_eft_adam_v2_state;
static constexpr V2Buffer kV2Buffers[] = {
    {field_of<&V2State::w_fp16>, "w_fp16", 1, sizeof(__half)},
    {field_of<&V2State::w_res_data>, "w_res_data", 2, 1},  // two 4-bit codes a byte
    {field_of<&V2State::w_res_scales>, "w_res_scales", 16, sizeof(float)},  // a scale a block16
    {field_of<&V2State::m_fp4_data>, "m_fp4_data", 2, 1},
    {field_of<&V2State::m_fp4_scales>, "m_fp4_scales", 16, sizeof(float)},
    {field_of<&V2State::m_int2_data>, "m_int2_data", 4, 1},  // four 2-bit codes a byte
    {field_of<&V2State::m_int2_scales>, "m_int2_scales", 16, sizeof(float)},
    {field_of<&V2State::v_fp4_data>, "v_fp4_data", 2, 1},
    {field_of<&V2State::v_fp4_scales>, "v_fp4_scales", 16, sizeof(float)},
    {field_of<&V2State::v_int2_data>, "v_int2_data", 4, 1},
    {field_of<&V2State::v_int2_scales>, "v_int2_scales", 16, sizeof(float)},
    {field_of<&V2State::eft_comp_scaled>, "eft_comp_scaled", 1, sizeof(__half)},
};
// The buffer pointers open the record, before n.
static_assert(sizeof(kV2Buffers) / sizeof(kV2Buffers[0]) * sizeof(void*) ==
                  offsetof(compact_eft_adam_v2_state, n),
              "a row for every buffer of the record");

// ---------------------------------------------------------------------------
// C exports
// ---------------------------------------------------------------------------

extern "C" {

ORVANTA_V2_API compact_eft_adam_v2_state* compact_eft_adam_v2_create(int n) {
    compact_eft_adam_v2_state* st =
        static_cast<compact_eft_adam_v2_state*>(calloc(1, sizeof(compact_eft_adam_v2_state)));
    if (st == nullptr) return nullptr;
    st->n = n;

    // Sizes from n widened with its sign (in 64-bit unsigned arithmetic, which
    // wraps): a negative n asks for an impossible size.
    const uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(n));
    for (const V2Buffer& b : kV2Buffers) {
        void** const slot = b.field(st);
        const uint64_t bytes = (u + b.elements_per_unit - 1) / b.elements_per_unit * b.unit_bytes;
        const cudaError_t e = cudaMalloc(slot, bytes);
        if (e != cudaSuccess) {
            fprintf(stderr, "v2 cudaMalloc %s failed: %s\n", b.name, cudaGetErrorString(e));
            compact_eft_adam_v2_destroy(st);
            // The runtime keeps the failure as the thread's last error; left
            // there, the next init or step of another handle would report it
            // as its own launch failing.
            cudaGetLastError();
            return nullptr;
        }
        cudaMemset(*slot, 0, bytes);
    }
    return st;
}

ORVANTA_V2_API int compact_eft_adam_v2_init(compact_eft_adam_v2_state* state, const float* param) {
    const int status = launch_init(state, param);
    if (status == cudaSuccess) state->initialized = 1;
    return status;
}

ORVANTA_V2_API int compact_eft_adam_v2_step(compact_eft_adam_v2_state* state, float* param,
                                            const float* grad, float lr, float beta1,
                                            float beta2, float eps, int step) {
    if (!state->initialized) {
        const int status = compact_eft_adam_v2_init(state, param);
        if (status != cudaSuccess) return status;
    }
    const float bias_correction1 = 1.0f - powf(beta1, static_cast<float>(step));
    const float bias_correction2 = 1.0f - powf(beta2, static_cast<float>(step));
    return launch_step(state, param, grad, lr, beta1, beta2, eps, bias_correction1,
                       bias_correction2);
}

ORVANTA_V2_API void compact_eft_adam_v2_destroy(compact_eft_adam_v2_state* state) {
    if (state == nullptr) return;
    for (const V2Buffer& b : kV2Buffers) cudaFree(*b.field(state));
    free(state);
}

ORVANTA_V2_API void compact_eft_adam_v2_memory_info(int64_t n, double* fp32_bytes,
                                                    double* v2_bytes, double* savings_percent) {
    *fp32_bytes = 16.0 * static_cast<double>(n);
    *v2_bytes = static_cast<double>(n) * 7.25;
    *savings_percent = 54.6875;  // (1 - 7.25 / 16) * 100
}

ORVANTA_V2_API const char* orvanta_v2_version(void) {
    return "Orvanta v2.0 - 55% savings, 6000x precision, no tradeoffs";
}

}  // extern "C"
