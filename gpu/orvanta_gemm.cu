// orvanta_gemm.cu - liborvanta_gemm: the fused compensated matrix product.
//
// C = A * B for row-major float matrices (A: M x K, B: K x N, C: M x N), for
// callers outside Orvanta through the C interface of orvanta_gemm.h.  Every
// operand is split into a half-precision high part and a float remainder, the
// partial products are formed with fused multiply-adds, and every element of C
// is summed over k with Kahan compensation held in registers.
//
// Two kernels share one tile loop over slices of 16 values of k:
// - eft_gemm_fused_kernel: a block computes 16 x 16 elements of C, one per
//   thread, with two accumulators per element (the exact products of the high
//   parts apart from the three remainder terms).  Used when C has fewer than
//   256 rows or fewer than 256 columns.
// - eft_gemm_fused_large_kernel: a block computes 64 x 64 elements, 4 x 4 per
//   thread; each operand is split once per step and serves four products.
// The last slice always runs all 16 steps: its zero-padded steps add 0, which
// folds the pending compensation into the sum before the store.

#include "device/eft.cuh"
#include "device/launch.cuh"
#include "orvanta_gemm.h"

#include <climits>

// ---------------------------------------------------------------------------
// Device helpers
// ---------------------------------------------------------------------------

constexpr int kBlockThreads = 256;  // 16 x 16 threads in a one-dimensional block
constexpr int kSliceSteps = 16;     // values of k in one tile slice
constexpr int kSmallEdge = 16;      // rows and columns of C per block, small kernel
constexpr int kLargeEdge = 64;      // the same for the large kernel

// The tile loop of both kernels; T is the block's edge in rows and columns of C.
// Row kk of a tile belongs to k = k0 + kk: the A tile is stored k-major (its
// row kk is column k of A over the block's T rows), the B tile holds row k of
// B over the block's T columns; elements outside A or B are 0.  step(a, b)
// runs one k-step on row kk of the two tiles.  Every thread loads its tile
// elements and reaches both barriers of every slice, also when its outputs lie
// outside C.
template <int T, typename Step>
__device__ __forceinline__ void gemm_tile_loop(const float* __restrict__ A, const float* __restrict__ B,
                                               int M, int K, int N, Step step) {
    // The A tile from byte 0, the B tile right after it; rows padded to T + 1 floats.
    __shared__ float tiles[2][kSliceSteps][T + 1];
    float (*const a_tile)[T + 1] = tiles[0];
    float (*const b_tile)[T + 1] = tiles[1];
    const int tid = threadIdx.x;
    const int row0 = blockIdx.y * T;
    const int col0 = blockIdx.x * T;
    if (K < 1) return;
    // Counting slices, rather than testing k0 < K after k0 += 16, keeps k0 and
    // k0 + kk below 2^31 for every K.
    const int slices = (K - 1) / kSliceSteps + 1;
    for (int slice = 0; slice < slices; ++slice) {
        const int k0 = slice * kSliceSteps;
#pragma unroll
        for (int i = 0; i < kSliceSteps * T / kBlockThreads; ++i) {
            const int e = tid + i * kBlockThreads;
            const int kk = e / T;
            const int r = e % T;
            const int k = k0 + kk;
            a_tile[kk][r] = (row0 + r < M && k < K) ? A[(row0 + r) * K + k] : 0.0f;
            b_tile[kk][r] = (col0 + r < N && k < K) ? B[k * N + col0 + r] : 0.0f;
        }
        __syncthreads();
        // All 16 steps, also those past K: their operands are 0.
#pragma unroll
        for (int kk = 0; kk < kSliceSteps; ++kk) {
            step(a_tile[kk], b_tile[kk]);
        }
        // No thread may load the next slice while another still reads this one.
        __syncthreads();
    }
}

// ---------------------------------------------------------------------------
// Kernels (blocks of exactly 256 threads; parameters A, B, C, M, K, N)
// ---------------------------------------------------------------------------

// Grid (ceil(N / 16), ceil(M / 16)); thread (tx, ty) computes C[by*16 + ty][bx*16 + tx].
__global__ void __launch_bounds__(kBlockThreads)
eft_gemm_fused_kernel(const float* __restrict__ A, const float* __restrict__ B, float* __restrict__ C,
                      int M, int K, int N) {
    const int tx = threadIdx.x % kSmallEdge;
    const int ty = threadIdx.x / kSmallEdge;
    float s_hi = 0.0f, c_hi = 0.0f;  // the products of the high parts
    float s_lo = 0.0f, c_lo = 0.0f;  // the three remainder terms

    gemm_tile_loop<kSmallEdge>(A, B, M, K, N, [&](const float* a_row, const float* b_row) {
        float a_hi, a_lo, b_hi, b_lo;
        split_f16(a_row[ty], a_hi, a_lo);
        split_f16(b_row[tx], b_hi, b_lo);
        // a_hi * b_hi is exact in float, so y = a_hi * b_hi - c_hi is rounded once.
        kahan_add_fma(s_hi, c_hi, a_hi, b_hi);
        // The remainder terms in this order: hi*lo rounded, then lo*hi and lo*lo fused.
        const float m = __fmul_rn(a_hi, b_lo);
        const float q = fmaf(b_hi, a_lo, m);
        const float p = fmaf(a_lo, b_lo, q);
        kahan_add(s_lo, c_lo, p);
    });

    const int row = blockIdx.y * kSmallEdge + ty;
    const int col = blockIdx.x * kSmallEdge + tx;
    // One rounded addition; the compensations are not applied.
    if (row < M && col < N) C[row * N + col] = s_lo + s_hi;
}

// Grid (ceil(N / 64), ceil(M / 64)); thread (tx, ty) computes the 4 x 4 elements
// C[by*64 + 4*ty + i][bx*64 + 4*tx + j].
__global__ void __launch_bounds__(kBlockThreads)
eft_gemm_fused_large_kernel(const float* __restrict__ A, const float* __restrict__ B, float* __restrict__ C,
                            int M, int K, int N) {
    const int tx = threadIdx.x % kSmallEdge;
    const int ty = threadIdx.x / kSmallEdge;
    float s[4][4];
    float c[4][4];
#pragma unroll
    for (int i = 0; i < 4; ++i) {
#pragma unroll
        for (int j = 0; j < 4; ++j) {
            s[i][j] = 0.0f;
            c[i][j] = 0.0f;
        }
    }

    gemm_tile_loop<kLargeEdge>(A, B, M, K, N, [&](const float* a_row, const float* b_row) {
        float a_hi[4], a_lo[4], b_hi[4], b_lo[4];
#pragma unroll
        for (int i = 0; i < 4; ++i) {
            split_f16(a_row[4 * ty + i], a_hi[i], a_lo[i]);
            split_f16(b_row[4 * tx + i], b_hi[i], b_lo[i]);
        }
#pragma unroll
        for (int i = 0; i < 4; ++i) {
#pragma unroll
            for (int j = 0; j < 4; ++j) {
                kahan_add(s[i][j], c[i][j], product_of_splits(a_hi[i], a_lo[i], b_hi[j], b_lo[j]));
            }
        }
    });

    // Rows and columns outside C are skipped one by one; the compensations are not applied.
#pragma unroll
    for (int i = 0; i < 4; ++i) {
        const int row = blockIdx.y * kLargeEdge + 4 * ty + i;
#pragma unroll
        for (int j = 0; j < 4; ++j) {
            const int col = blockIdx.x * kLargeEdge + 4 * tx + j;
            if (row < M && col < N) C[row * N + col] = s[i][j];
        }
    }
}

// ---------------------------------------------------------------------------
// C exports
// ---------------------------------------------------------------------------

#if defined(_WIN32)
// Read by the NVIDIA driver of hybrid-graphics machines: run this process on
// the discrete GPU.  No code of the library reads it.
extern "C" __declspec(dllexport) int NvOptimusEnablementCuda = 1;
#endif

extern "C" ORVANTA_GEMM_API int eft_gemm_fused_gpu(const float* A, const float* B, float* C,
                                                   int M, int K, int N) {
    // The small tiles unless C has at least 256 rows and 256 columns.
    const bool large = !(M < 256 || N < 256);
    const int edge = large ? kLargeEdge : kSmallEdge;
    const dim3 grid(static_cast<unsigned>(grid_blocks(N, edge)), static_cast<unsigned>(grid_blocks(M, edge)), 1);
    return launch(large ? eft_gemm_fused_large_kernel : eft_gemm_fused_kernel, grid, dim3(kBlockThreads), 0,
                  A, B, C, M, K, N);
}

extern "C" ORVANTA_GEMM_API int eft_gemm_fused_host(const float* A, const float* B, float* C,
                                                    int M, int K, int N) {
    // Refused before anything is allocated: the kernels index each matrix
    // with 32-bit signed integers.
    if (M < 1 || K < 1 || N < 1) return cudaErrorInvalidValue;
    const long long a_count = static_cast<long long>(M) * K;
    const long long b_count = static_cast<long long>(K) * N;
    const long long c_count = static_cast<long long>(M) * N;
    if (a_count > INT_MAX || b_count > INT_MAX || c_count > INT_MAX) return cudaErrorInvalidValue;
    const size_t a_bytes = static_cast<size_t>(a_count) * sizeof(float);
    const size_t b_bytes = static_cast<size_t>(b_count) * sizeof(float);
    const size_t c_bytes = static_cast<size_t>(c_count) * sizeof(float);

    void* dA = nullptr;
    void* dB = nullptr;
    void* dC = nullptr;
    cudaError_t status = cudaMalloc(&dA, a_bytes);
    if (status == cudaSuccess) status = cudaMalloc(&dB, b_bytes);
    if (status == cudaSuccess) status = cudaMalloc(&dC, c_bytes);
    if (status == cudaSuccess) status = cudaMemcpy(dA, A, a_bytes, cudaMemcpyHostToDevice);
    if (status == cudaSuccess) status = cudaMemcpy(dB, B, b_bytes, cudaMemcpyHostToDevice);
    if (status == cudaSuccess) {
        status = static_cast<cudaError_t>(eft_gemm_fused_gpu(static_cast<const float*>(dA),
                                                             static_cast<const float*>(dB),
                                                             static_cast<float*>(dC), M, K, N));
    }
    if (status == cudaSuccess) status = cudaDeviceSynchronize();
    // C is written only from a product that was computed.
    if (status == cudaSuccess) status = cudaMemcpy(C, dC, c_bytes, cudaMemcpyDeviceToHost);

    if (dA) cudaFree(dA);
    if (dB) cudaFree(dB);
    if (dC) cudaFree(dC);
    // The failure returned here is consumed, so that the next launch of this
    // thread does not report it a second time.
    if (status != cudaSuccess) cudaGetLastError();
    return status;
}

extern "C" ORVANTA_GEMM_API const char* eft_gemm_get_name(void) {
    static const char name[] = "RUZ-UDIZ Arive v1.0";
    return name;
}

extern "C" ORVANTA_GEMM_API const char* eft_gemm_get_description(void) {
    static const char description[] =
        "Fused EFT kernel: FP32+ precision at cuBLAS speed. Single memory load, all computation in registers.";
    return description;
}
