// orvanta_core.cu - liborvanta_core: compensated float32 operations on device
// arrays (accumulation, SGD and Adam steps, reduction, matrix product).
//
// Plain float32 updates lose every increment smaller than half an ulp of the
// value they are added to; an optimizer that adds millions of tiny steps to a
// weight loses most of them.  Each value array here carries a compensation
// buffer holding the rounding error of its last update (the value element i
// stands for is value[i] - comp[i]), and every addition goes through the
// compensated helpers of device/eft.cuh, in their written order.
//
// Element-wise kernels: one thread per element, blocks of 256, the thread
// returns before touching memory when its index reaches n, and it loads every
// input before it stores anything.  Every export computes its grid in 32-bit
// arithmetic, queues one launch on the legacy default stream and returns the
// runtime's status; it never waits for the device.
#include "device/approx.cuh"
#include "device/eft.cuh"
#include "device/launch.cuh"
#include "orvanta_core.h"

#include <climits>
#include <cstddef>

namespace {

constexpr int kBlock = 256;      // threads per block of the one-dimensional kernels
constexpr int kTile = 16;        // matrix tile edge (blocks of kTile x kTile threads)
constexpr int kReduceSpan = 2 * kBlock;  // elements per block of the reduction

// ---------------------------------------------------------------------------
// Device helpers
// ---------------------------------------------------------------------------

// Element index of the calling thread, 32-bit signed.
__device__ __forceinline__ int element_index() {
    return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

extern "C" __global__ void __launch_bounds__(kBlock)
eft_accumulate_kernel(float* __restrict__ dst, float* __restrict__ comp,
                      const float* __restrict__ src, int n) {
    const int i = element_index();
    if (i >= n) return;
    const float x = src[i];
    float c = comp[i];
    float s = dst[i];
    kahan_add(s, c, x);
    comp[i] = c;
    dst[i] = s;
}

extern "C" __global__ void __launch_bounds__(kBlock)
eft_accumulate_scaled_kernel(float* __restrict__ dst, float* __restrict__ comp,
                             const float* __restrict__ src, float scale, int n) {
    const int i = element_index();
    if (i >= n) return;
    const float x = src[i];
    float c = comp[i];
    float s = dst[i];
    // x * scale is never rounded on its own: it meets -c in one fused operation.
    kahan_add_fma(s, c, x, scale);
    comp[i] = c;
    dst[i] = s;
}

extern "C" __global__ void __launch_bounds__(kBlock)
eft_sgd_step_kernel(float* __restrict__ param, float* __restrict__ weight_comp,
                    const float* __restrict__ grad, float lr, float weight_decay, int n) {
    const int i = element_index();
    if (i >= n) return;
    float g = grad[i];
    float p = param[i];
    float c = weight_comp[i];
    // Unordered test: a NaN decay counts as non-zero.  A zero (or flushed)
    // decay skips the term instead of multiplying by zero, so an infinite
    // weight does not turn its gradient into NaN.
    if (weight_decay != 0.0f) g = fmaf(p, weight_decay, g);
    kahan_add_fma(p, c, -g, lr);
    weight_comp[i] = c;
    param[i] = p;
}

extern "C" __global__ void __launch_bounds__(kBlock)
eft_adam_step_kernel(float* __restrict__ param, float* __restrict__ weight_comp,
                     const float* __restrict__ grad, float* __restrict__ exp_avg,
                     float* __restrict__ exp_avg_sq, float* __restrict__ exp_avg_comp,
                     float* __restrict__ exp_avg_sq_comp, float lr, float beta1, float beta2,
                     float eps, float weight_decay, int step, int n) {
    const int i = element_index();
    if (i >= n) return;

    // Bias corrections 1 - beta^step, as reciprocals (the device has no division here).
    const float s = static_cast<float>(step);
    const float r1 = rcp(1.0f - pow_approx(beta1, s));
    const float r2 = rcp(1.0f - pow_approx(beta2, s));
    const bool decay = weight_decay != 0.0f;  // unordered: NaN decays, +-0 and subnormals do not
    const float d = decay ? __fmul_rn(lr, weight_decay) : 0.0f;

    const float g = grad[i];
    float p = param[i];
    float pc = weight_comp[i];
    const float m = exp_avg[i];
    const float v = exp_avg_sq[i];
    const float mc = exp_avg_comp[i];
    const float vc = exp_avg_sq_comp[i];

    // Moments: beta * old is only ever formed inside a fused operation, and the
    // old compensation is subtracted in full.  The new compensation is the
    // fused residual of the update minus the addend, in that order.
    const float gg = __fmul_rn(g, g);
    const float yv = fmaf(1.0f - beta2, gg, -vc);
    const float v_new = fmaf(v, beta2, yv);
    const float vc_new = fmaf(-v, beta2, v_new) - yv;

    const float ym = fmaf(g, 1.0f - beta1, -mc);
    const float m_new = fmaf(m, beta1, ym);
    const float mc_new = fmaf(-m, beta1, m_new) - ym;

    // Decoupled decay on the weight as loaded, before the Adam update.
    if (decay) kahan_add_fma(p, pc, p, -d);

    const float v_hat = __fmul_rn(v_new, r2);
    const float denom = sqrt_approx(v_hat) + eps;
    const float a = __fmul_rn(__fmul_rn(m_new, r1), lr);  // two rounded products, this order
    kahan_add_fma(p, pc, -a, rcp(denom));

    param[i] = p;
    weight_comp[i] = pc;
    exp_avg[i] = m_new;
    exp_avg_sq[i] = v_new;
    exp_avg_comp[i] = mc_new;
    exp_avg_sq_comp[i] = vc_new;
}

// Each block sums 2 * blockDim.x consecutive elements: every thread folds two
// of them into its own (sum, comp) pair, then a Kahan tree over the block's
// pairs in dynamic shared memory (sums, then compensations from offset
// blockDim.x) leaves the block's pair in slot 0.  Blocks meet only through two
// float atomics, so the block totals add up like a plain float sum.  The tree
// needs blockDim.x to be a power of two.
extern "C" __global__ void __launch_bounds__(kBlock)
eft_reduce_sum_kernel(const float* __restrict__ src, float* __restrict__ output,
                      float* __restrict__ output_comp, int n) {
    float* const sum = dynamic_shared_memory<float>();
    float* const comp = sum + blockDim.x;
    const unsigned tid = threadIdx.x;
    const int i = static_cast<int>(blockIdx.x * (2u * blockDim.x) + tid);
    // Unsigned, so the second index of the last block cannot overflow.
    const unsigned j = static_cast<unsigned>(i) + blockDim.x;

    // No early return: every thread takes part in every barrier of the tree.
    float s = 0.0f;
    float c = 0.0f;
    if (i < n) kahan_add(s, c, src[i]);
    if (j < static_cast<unsigned>(n)) kahan_add(s, c, src[j]);
    sum[tid] = s;
    comp[tid] = c;
    __syncthreads();

    for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
        if (tid < stride) {
            // Both compensations are added first, then taken off the partner's sum.
            float t = sum[tid];
            float tc = comp[tid] + comp[tid + stride];
            kahan_add(t, tc, sum[tid + stride]);
            sum[tid] = t;
            comp[tid] = tc;
        }
        __syncthreads();
    }

    if (tid == 0) {
        atomicAdd(output, sum[0]);
        atomicAdd(output_comp, comp[0]);
    }
}

// C = A * B, one thread per element of C in kTile x kTile blocks staging tiles
// of A and B in shared memory (rows padded to kTile + 1 floats against bank
// conflicts).  Every thread loads and meets at both barriers of every tile,
// also outside C.  The zero-padded steps of a ragged last tile each add 0,
// which folds the pending compensation into the sum; the compensation left at
// the end is neither stored nor applied.
extern "C" __global__ void __launch_bounds__(kTile * kTile)
eft_matmul_kernel(const float* __restrict__ A, const float* __restrict__ B,
                  float* __restrict__ C, int M, int K, int N) {
    __shared__ float As[kTile][kTile + 1];
    __shared__ float Bs[kTile][kTile + 1];
    const int tx = static_cast<int>(threadIdx.x);
    const int ty = static_cast<int>(threadIdx.y);
    const int col = static_cast<int>(blockIdx.x) * kTile + tx;
    const int row = static_cast<int>(blockIdx.y) * kTile + ty;

    float s = 0.0f;
    float c = 0.0f;
    if (K >= 1) {
        const int tiles = grid_blocks(K, kTile);
        for (int q = 0; q < tiles; ++q) {
            const int ka = q * kTile + tx;
            const int kb = q * kTile + ty;
            As[ty][tx] = (row < M && ka < K) ? A[row * K + ka] : 0.0f;
            Bs[ty][tx] = (col < N && kb < K) ? B[kb * N + col] : 0.0f;
            __syncthreads();
#pragma unroll
            for (int k = 0; k < kTile; ++k) {
                kahan_add(s, c, split_product_f16(As[ty][k], Bs[k][tx]));
            }
            __syncthreads();  // before the next tile overwrites these
        }
    }
    if (row < M && col < N) C[row * N + col] = s;
}

// ---------------------------------------------------------------------------
// Launchers and C exports
// ---------------------------------------------------------------------------

extern "C" {

int eft_accumulate(float* dst, float* comp, const float* src, int n) {
    const unsigned grid = static_cast<unsigned>(grid_blocks(n, kBlock));
    return launch(eft_accumulate_kernel, dim3(grid), dim3(kBlock), 0, dst, comp, src, n);
}

int eft_accumulate_scaled(float* dst, float* comp, const float* src, float scale, int n) {
    const unsigned grid = static_cast<unsigned>(grid_blocks(n, kBlock));
    return launch(eft_accumulate_scaled_kernel, dim3(grid), dim3(kBlock), 0, dst, comp, src, scale, n);
}

int eft_reduce_sum(const float* src, float* output, float* output_comp, int n) {
    // Zeroed first, so the result is this call's alone; the fills' status
    // shows in cudaGetLastError() below if nothing replaces it.
    cudaMemset(output, 0, sizeof(float));
    cudaMemset(output_comp, 0, sizeof(float));
    const unsigned grid = static_cast<unsigned>(grid_blocks(n, kReduceSpan));
    return launch(eft_reduce_sum_kernel, dim3(grid), dim3(kBlock), 2 * kBlock * sizeof(float), src,
                  output, output_comp, n);
}

int eft_sgd_step(float* param, float* weight_comp, const float* grad, float lr,
                 float weight_decay, int n) {
    const unsigned grid = static_cast<unsigned>(grid_blocks(n, kBlock));
    return launch(eft_sgd_step_kernel, dim3(grid), dim3(kBlock), 0, param, weight_comp, grad, lr,
                  weight_decay, n);
}

int eft_adam_step(float* param, float* weight_comp, const float* grad, float* exp_avg,
                  float* exp_avg_sq, float* exp_avg_comp, float* exp_avg_sq_comp, float lr,
                  float beta1, float beta2, float eps, float weight_decay, int step, int n) {
    const unsigned grid = static_cast<unsigned>(grid_blocks(n, kBlock));
    return launch(eft_adam_step_kernel, dim3(grid), dim3(kBlock), 0, param, weight_comp, grad,
                  exp_avg, exp_avg_sq, exp_avg_comp, exp_avg_sq_comp, lr, beta1, beta2, eps,
                  weight_decay, step, n);
}

int eft_matmul(const float* A, const float* B, float* C, int M, int K, int N) {
    // The kernel counts K in whole tiles in 32-bit arithmetic: past this K the
    // count wraps and every element would be written as 0.
    if (K > INT_MAX - (kTile - 1)) return cudaErrorInvalidConfiguration;
    const unsigned grid_x = static_cast<unsigned>(grid_blocks(N, kTile));
    const unsigned grid_y = static_cast<unsigned>(grid_blocks(M, kTile));
    return launch(eft_matmul_kernel, dim3(grid_x, grid_y), dim3(kTile, kTile), 0, A, B, C, M, K, N);
}

int eft_zero_compensation(float* comp, int n) {
    // n sign-extended before the multiplication: a negative n asks for a size
    // the runtime refuses, and that refusal is the result.
    const size_t bytes = static_cast<size_t>(static_cast<long long>(n) * 4);
    const cudaError_t status = cudaMemset(comp, 0, bytes);
    // The runtime also keeps a refusal as the thread's last error: consumed
    // here, so that the next launch does not report it a second time.
    if (status != cudaSuccess) cudaGetLastError();
    return status;
}

const char* orvanta_version(void) {
    return "Orvanta 1.0";
}

}  // extern "C"
