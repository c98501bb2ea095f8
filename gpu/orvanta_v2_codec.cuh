// orvanta_v2_codec.cuh - the packed codes of the compact Adam v2 state: how
// liborvanta_v2's kernels quantize a value to a 4-bit or 2-bit code under a
// per-block16 scale, pack the codes of a block16 into bytes, and read them
// back.
//
// Layout: element i of a 4-bit buffer is the low nibble of byte i / 2 when i
// is even, the high nibble when odd; element i of a 2-bit buffer is bits
// 2 * (i % 4) and up of byte i / 4; block16 g (elements 16g to 16g + 15) has
// its scale at index g of the scale buffer.  The sixteen lanes of a half-warp
// own one block16: they meet in shuffles for the block maximum and for
// packing, so every lane of a half-warp must call each helper here, also the
// lanes whose element lies past n.
#ifndef ORVANTA_V2_CODEC_CUH
#define ORVANTA_V2_CODEC_CUH

#include <cuda_runtime.h>

#include "device/approx.cuh"

// Code tables, indexed by the stored code.  FP4: codes 0-7 the non-negative
// values in increasing order, 8-14 the negative ones by increasing magnitude;
// code 15 is never produced.  INT2: 0.3333 is the float literal, not 1/3.
static __constant__ float FP4_CODEBOOK[15] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f, 6.0f,
                                              -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
static __constant__ float INT2_CODEBOOK[4] = {-1.0f, -0.3333f, 0.3333f, 1.0f};

// The weight's compensation is stored as a half of c * EFT_COMP_SCALE and read
// back as that half times EFT_COMP_UNSCALE.
constexpr float EFT_COMP_SCALE = 10000000.0f;
constexpr float EFT_COMP_UNSCALE = 1.0000000116860974e-07f;  // the float nearest 1e-7
constexpr float SCALE_FLOOR = 1e-12f;                        // no block scale is built below this
constexpr float ONE_SIXTH = 0.166666672f;                    // fp4 scale = block maximum / 6
constexpr float INT2_THRESHOLD = 0.6667f;

// ---------------------------------------------------------------------------
// Lanes: one half-warp per block16
// ---------------------------------------------------------------------------

// The thread's place: element i of block16 g, its lane and its half-warp mask.
struct Lane {
    int lane;
    int lane16;
    int g;
    int i;
    unsigned mask;
    bool live;  // i < n: the element exists
};

__device__ __forceinline__ Lane map_lane(int n) {
    Lane L;
    L.lane = static_cast<int>(threadIdx.x % 32);
    L.lane16 = static_cast<int>(threadIdx.x % 16);
    const int warp = static_cast<int>(blockIdx.x * (blockDim.x / 32) + threadIdx.x / 32);
    L.g = 2 * warp + (L.lane >= 16 ? 1 : 0);
    L.i = 16 * L.g + L.lane16;
    L.mask = L.lane < 16 ? 0x0000ffffu : 0xffff0000u;
    L.live = L.i < n;
    return L;
}

// ---------------------------------------------------------------------------
// Block scales, packing and quantizers
// ---------------------------------------------------------------------------

// Largest |x| over the existing elements of the block, in every lane; a lane
// past n offers 0, which no real magnitude is below.  A NaN is ignored unless
// every element is NaN; either way the block scale then takes its floor.
__device__ __forceinline__ float block16_absmax(float x, const Lane& L) {
    float a = L.live ? fabsf(x) : 0.0f;
    a = fmaxf(a, __shfl_xor_sync(L.mask, a, 8));
    a = fmaxf(a, __shfl_xor_sync(L.mask, a, 4));
    a = fmaxf(a, __shfl_xor_sync(L.mask, a, 2));
    a = fmaxf(__shfl_xor_sync(L.mask, a, 1), a);
    return a;
}

// Two codes per byte: the even lane writes its own code low, its odd partner's
// high.  The shuffle is the point after which both lanes have read the old byte.
__device__ __forceinline__ void pack4(unsigned code, unsigned char* data, const Lane& L) {
    const unsigned odd = __shfl_sync(L.mask, code, L.lane ^ 1);
    if (L.live && (threadIdx.x & 1) == 0) {
        data[L.i >> 1] = static_cast<unsigned char>(code | (odd << 4));
    }
}

// Four codes per byte, written by the lane whose index is a multiple of four.
__device__ __forceinline__ void pack2(unsigned code, unsigned char* data, const Lane& L) {
    const int base = L.lane & 28;
    const unsigned c1 = __shfl_sync(L.mask, code, base + 1);
    const unsigned c2 = __shfl_sync(L.mask, code, base + 2);
    const unsigned c3 = __shfl_sync(L.mask, code, base + 3);
    if (L.live && (threadIdx.x & 3) == 0) {
        data[L.i >> 2] = static_cast<unsigned char>(code + 4 * c1 + 16 * c2 + 64 * c3);
    }
}

__device__ __forceinline__ unsigned nibble(const unsigned char* data, int i) {
    const unsigned byte = data[i >> 1];
    return (i & 1) ? byte >> 4 : byte & 15u;
}

__device__ __forceinline__ unsigned bit_pair(const unsigned char* data, int i) {
    return (data[i >> 2] >> (2 * (i & 3))) & 3u;
}

// The fp4 value of a clamped q: each interval is closed below, so a midpoint
// takes the larger value.
__device__ __forceinline__ float fp4_value(float q) {
    if (q < 0.25f) {
        if (q < -1.75f) return q < -3.5f ? (q < -5.0f ? -6.0f : -4.0f) : (q < -2.5f ? -3.0f : -2.0f);
        return q < -0.75f ? (q < -1.25f ? -1.5f : -1.0f) : (q < -0.25f ? -0.5f : 0.0f);
    }
    if (q < 1.75f) return q < 0.75f ? 0.5f : (q < 1.25f ? 1.0f : 1.5f);
    return q < 3.5f ? (q < 2.5f ? 2.0f : 3.0f) : (q < 5.0f ? 4.0f : 6.0f);
}

// The code of an fp4 value (the same midpoints; 0 is +0, code 0).
__device__ __forceinline__ unsigned fp4_code(float v) {
    if (v >= 0.0f) {
        if (v < 1.75f) return v < 0.75f ? (v < 0.25f ? 0u : 1u) : (v < 1.25f ? 2u : 3u);
        return v < 3.5f ? (v < 2.5f ? 4u : 5u) : (v < 5.0f ? 6u : 7u);
    }
    if (v > -1.75f) return v > -0.75f ? 8u : (v > -1.25f ? 9u : 10u);
    return v > -3.5f ? (v > -2.5f ? 11u : 12u) : (v > -5.0f ? 13u : 14u);
}

// Level-1 (or weight residual) quantizer of one block: writes the block scale
// and the element's 4-bit code, returns the code's value v and the scale s.
__device__ __forceinline__ void fp4_quantize_block16(float x, float* scales, unsigned char* data,
                                                     const Lane& L, float& v, float& s) {
    const float a = block16_absmax(x, L);
    s = __fmul_rn(fmaxf(a, SCALE_FLOOR), ONE_SIXTH);
    if (L.live && L.lane16 == 0) scales[L.g] = s;
    float q = __fmul_rn(x, rcp(s));
    q = fmaxf(q, -6.0f);  // a NaN q becomes -6 here
    q = fminf(q, 6.0f);
    v = fp4_value(q);
    pack4(fp4_code(v), data, L);
}

// Level-2 quantizer of one block: scale = block maximum, 2-bit code of r / scale.
__device__ __forceinline__ void int2_quantize_block16(float r, float* scales, unsigned char* data,
                                                      const Lane& L) {
    const float a = block16_absmax(r, L);
    const float s2 = fmaxf(a, SCALE_FLOOR);
    if (L.live && L.lane16 == 0) scales[L.g] = s2;
    const float q = __fmul_rn(r, rcp(s2));
    // -0 counts as >= 0; a NaN q fails every test and gets code 3
    const unsigned code = q < -INT2_THRESHOLD ? 0u : (q < 0.0f ? 1u : (q < INT2_THRESHOLD ? 2u : 3u));
    pack2(code, data, L);
}

// A moment in two levels: fp4 of x, then int2 of what fp4 leaves over.
__device__ __forceinline__ void encode_moment(float x, float* fp4_scales, unsigned char* fp4_data,
                                              float* int2_scales, unsigned char* int2_data,
                                              const Lane& L) {
    float v, s;
    fp4_quantize_block16(x, fp4_scales, fp4_data, L, v, s);
    const float r = x - __fmul_rn(s, v);  // the level-1 value is a rounded product
    int2_quantize_block16(r, int2_scales, int2_data, L);
}

__device__ __forceinline__ float decode_moment(float fp4_scale, unsigned c4, float int2_scale,
                                               unsigned c2) {
    return fmaf(fp4_scale, FP4_CODEBOOK[c4], __fmul_rn(int2_scale, INT2_CODEBOOK[c2]));
}

#endif  // ORVANTA_V2_CODEC_CUH
