/* trivial_kernel.h - C interface of the trivial kernel source that both
 * backends build (it touches every part of the device surface once). */
#ifndef CPU_CUDA_TRIVIAL_KERNEL_H
#define CPU_CUDA_TRIVIAL_KERNEL_H

#ifdef __cplusplus
extern "C" {
#endif

/* x[i] = x[i] * scale, rounded through half precision when `as_half`. */
int trivial_scale(float* x, float scale, int as_half, int n);
/* *total += sum of x (one atomic per half-warp); blocks of 256 threads. */
int trivial_sum(const float* x, float* total, int n);

#ifdef __cplusplus
}
#endif

#endif
