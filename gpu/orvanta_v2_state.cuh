// orvanta_v2_state.cuh - layout of the compact Adam v2 state record.
//
// Callers of liborvanta_v2 hold the record only as an opaque handle; the
// library and its tests share this layout.  The twelve device buffers come in
// this order everywhere: allocation and release (both walk the one table of
// buffers in orvanta_v2.cu), and the step kernel's parameters.
#ifndef ORVANTA_V2_STATE_CUH
#define ORVANTA_V2_STATE_CUH

#include <cuda_fp16.h>

struct compact_eft_adam_v2_state {
    __half* w_fp16;                // weight rounded to half precision
    unsigned char* w_res_data;     // 4-bit codes of the weight residual
    float* w_res_scales;           // one scale per block16
    unsigned char* m_fp4_data;     // first moment, level-1 4-bit codes
    float* m_fp4_scales;
    unsigned char* m_int2_data;    // first moment, level-2 2-bit codes
    float* m_int2_scales;
    unsigned char* v_fp4_data;     // second moment, level-1 4-bit codes
    float* v_fp4_scales;
    unsigned char* v_int2_data;    // second moment, level-2 2-bit codes
    float* v_int2_scales;
    __half* eft_comp_scaled;       // weight compensation times 1e7
    int n;
    int initialized;               // 1 once the weight was seeded from a parameter tensor
};

#endif  // ORVANTA_V2_STATE_CUH
