/* orvanta_gemm.h - C interface of the fused compensated matrix product
 * (liborvanta_gemm on Linux, orvanta_gemm.dll on Windows).
 *
 * C = A * B for dense row-major float32 matrices: A is M x K, B is K x N and
 * C is M x N.  Every operand is split into a half-precision high part and a
 * float remainder, the partial products are formed with fused multiply-adds
 * and each element of C is summed over k with Kahan compensation.
 *
 * Every entry of A and B must be finite and below 65520 in magnitude: the
 * half-precision split of a larger one overflows, and its whole row of C (an
 * entry of A) or column of C (an entry of B) becomes NaN.
 *
 * The multiplying functions return a CUDA status (cudaError_t as an int,
 * 0 for success).  All work goes to the legacy default stream of the caller's
 * current device.
 */
#ifndef ORVANTA_GEMM_H
#define ORVANTA_GEMM_H

#if defined(_WIN32)
#  if defined(ORVANTA_GEMM_BUILD)
#    define ORVANTA_GEMM_API __declspec(dllexport)
#  else
#    define ORVANTA_GEMM_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ORVANTA_GEMM_API __attribute__((visibility("default")))
#else
#  define ORVANTA_GEMM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Multiplies matrices that lie in device memory.  C must not overlap A or B,
 * and M * K, K * N and M * N must each stay below 2^31.  Launches the
 * 16 x 16-tile kernel when M < 256 or N < 256, the 64 x 64-tile kernel
 * otherwise, and returns the status of the launch without waiting for it:
 * C is complete once the caller synchronises with the device.  K < 1 writes
 * zeros; M or N below 1, or a grid beyond the device limits, is refused with
 * cudaErrorInvalidConfiguration (9) and C is left as it was.  An error left
 * unread by an earlier CUDA call of the same host thread is returned too. */
ORVANTA_GEMM_API int eft_gemm_fused_gpu(const float* A, const float* B, float* C,
                                        int M, int K, int N);

/* The same product for matrices in host memory, through temporary device
 * copies; returns once C holds the product and the copies are freed.
 * M, K or N below 1, or a product of two of them of 2^31 or more, returns
 * cudaErrorInvalidValue (1) at once.  When a device allocation, a copy to the
 * device, the launch or the kernel fails (or an earlier error of the thread is
 * pending), the call returns that status, frees what it allocated and leaves
 * C as it was; C is written only by the final copy back, whose failure is
 * returned as well. */
ORVANTA_GEMM_API int eft_gemm_fused_host(const float* A, const float* B, float* C,
                                         int M, int K, int N);

/* Static strings owned by the library: the same pointer on every call. */
ORVANTA_GEMM_API const char* eft_gemm_get_name(void);
ORVANTA_GEMM_API const char* eft_gemm_get_description(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANTA_GEMM_H */
