/* orvanta_core.h - C interface of liborvanta_core: compensated (error-free)
 * float32 operations on device arrays.
 *
 * Every pointer is a device pointer owned by the caller; counts and matrix
 * dimensions are 32-bit signed.  A compensation buffer `comp` belongs to a
 * value array of the same length, starts at zero, and the value element i
 * stands for is value[i] - comp[i].
 *
 * Each launching function queues its kernel on the legacy default stream and
 * returns at once with the CUDA status read right after the launch
 * (cudaGetLastError(), so an earlier unread error of the calling thread is
 * reported too; 0 is success).  Counts that leave no valid grid (n <= 0, for
 * instance) are refused with cudaErrorInvalidConfiguration (9) and touch
 * nothing but the two outputs that eft_reduce_sum zeroes before its launch.
 * Errors raised while a kernel runs surface in a later CUDA call.
 * Arrays of one call must not overlap.
 */
#ifndef ORVANTA_CORE_H
#define ORVANTA_CORE_H

#if defined(__GNUC__)
#define ORVANTA_CORE_API __attribute__((visibility("default")))
#else
#define ORVANTA_CORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* dst += src, compensated in comp. */
ORVANTA_CORE_API int eft_accumulate(float* dst, float* comp, const float* src, int n);

/* dst += scale * src, the product fused with the compensated addition. */
ORVANTA_CORE_API int eft_accumulate_scaled(float* dst, float* comp, const float* src, float scale,
                                           int n);

/* Compensated sum of src: output - output_comp is the total.  Both outputs are
 * zeroed first; blocks meet through float atomics, so multi-block results may
 * differ in the last bits from run to run. */
ORVANTA_CORE_API int eft_reduce_sum(const float* src, float* output, float* output_comp, int n);

/* param -= lr * (grad + weight_decay * param), compensated in weight_comp. */
ORVANTA_CORE_API int eft_sgd_step(float* param, float* weight_comp, const float* grad, float lr,
                                  float weight_decay, int n);

/* One Adam update (step counts from 1) with decoupled weight decay, each of
 * param, exp_avg and exp_avg_sq compensated in its own buffer. */
ORVANTA_CORE_API int eft_adam_step(float* param, float* weight_comp, const float* grad,
                                   float* exp_avg, float* exp_avg_sq, float* exp_avg_comp,
                                   float* exp_avg_sq_comp, float lr, float beta1, float beta2,
                                   float eps, float weight_decay, int step, int n);

/* C = A * B for row-major A (M x K), B (K x N), C (M x N), each product formed
 * from half-precision splits and summed with compensation.  K <= 0 writes
 * zeros; K > 2^31 - 16 (a tile count past the 32-bit range) is refused with
 * 9 and leaves C untouched.  Each of M*K, K*N and M*N must stay below 2^31.
 * Every entry of A and B must be finite and below 65520 in magnitude: the
 * half-precision split of a larger one overflows and its whole row of C (for
 * A) or column of C (for B) becomes NaN. */
ORVANTA_CORE_API int eft_matmul(const float* A, const float* B, float* C, int M, int K, int N);

/* Zeroes n floats at comp; returns the status of the fill itself, and leaves
 * no error of a refused fill pending for the next call to report. */
ORVANTA_CORE_API int eft_zero_compensation(float* comp, int n);

/* "Orvanta 1.0" (static; do not free). */
ORVANTA_CORE_API const char* orvanta_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANTA_CORE_H */
