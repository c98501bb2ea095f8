// eft_device.cuh - everything the kernels of liborvanta_core, liborvanta_v2
// and liborvanta_gemm share on the device side, in one include:
//
//   device/approx.cuh  the hardware approximations of the fast-math build
//                      (rcp, sqrt_approx, exp2_approx, log2_approx, pow_approx)
//   device/eft.cuh     error-free transformations and compensated sums
//                      (kahan_add, two_sum, two_prod_fma, split_f16, ...)
//   device/launch.cuh  grid_blocks, the typed launch() and
//                      dynamic_shared_memory
//
// The library sources include the part they use; this header serves code
// that wants all of it.  gpu/device/ is the only place, besides the CPU
// stand-in, that knows which backend it is compiled for.
#ifndef ORVANTA_EFT_DEVICE_CUH
#define ORVANTA_EFT_DEVICE_CUH

#include "device/approx.cuh"
#include "device/eft.cuh"
#include "device/launch.cuh"

#endif  // ORVANTA_EFT_DEVICE_CUH
