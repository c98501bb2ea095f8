/* orvanta_v2.h - C interface of liborvanta_v2, the compact Adam optimizer whose
 * whole state (weight, both moments, weight compensation) stays compressed on
 * the GPU at 7.25 bytes per parameter.
 *
 * One handle per float32 parameter tensor of n elements:
 *   create(n) -> step(...) once per iteration -> destroy.
 * The first step seeds the state from `param`; afterwards `param` only
 * receives the decoded weight.  init and step return the CUDA status of their
 * launch (0 on success); they never wait for the device. */
#ifndef ORVANTA_V2_H
#define ORVANTA_V2_H

#include <stdint.h>

#if defined(__GNUC__)
#define ORVANTA_V2_API __attribute__((visibility("default")))
#else
#define ORVANTA_V2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle: the compressed state of one parameter tensor. */
typedef struct compact_eft_adam_v2_state compact_eft_adam_v2_state;

/* Allocates and zero-fills the state for n elements; null on failure (an
 * allocation failure of a device buffer is reported in one line on stderr,
 * and the runtime error it raised is consumed, so the thread's next CUDA
 * call does not see it). */
ORVANTA_V2_API compact_eft_adam_v2_state* compact_eft_adam_v2_create(int n);

/* Seeds the weight from `param` (n floats), clears the compensation and keeps
 * both moments. */
ORVANTA_V2_API int compact_eft_adam_v2_init(compact_eft_adam_v2_state* state, const float* param);

/* One Adam step with the gradient `grad`; seeds from `param` first on a new
 * handle.  `param` receives the new weight.  `step` counts from 1. */
ORVANTA_V2_API int compact_eft_adam_v2_step(compact_eft_adam_v2_state* state, float* param,
                                            const float* grad, float lr, float beta1,
                                            float beta2, float eps, int step);

/* Frees the state and its device buffers; null does nothing. */
ORVANTA_V2_API void compact_eft_adam_v2_destroy(compact_eft_adam_v2_state* state);

/* Nominal memory budget of n parameters: 16 bytes each for a float32
 * compensated Adam state, 7.25 for this one, and the saving in percent. */
ORVANTA_V2_API void compact_eft_adam_v2_memory_info(int64_t n, double* fp32_bytes,
                                                    double* v2_bytes, double* savings_percent);

/* Static version banner. */
ORVANTA_V2_API const char* orvanta_v2_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANTA_V2_H */
