// Tests of liborvanta_gemm on the CPU build: kernel choice and grids, both
// kernels bit for bit against a plain loop of their own arithmetic
// (gemm_reference.h), refused
// launches, operands beyond half precision, and the host entry with its
// temporary device matrices and failures.
#include <gtest/gtest.h>

#include <cpu_cuda_testing.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gemm_reference.h"
#include "orvanta_gemm.h"
#include "testing.h"

using namespace proving;
using gemmref::Problem;
using gemmref::reference;
using gemmref::takes_large_kernel;

namespace {

// The names the launch record reports for each kernel; EXPECT_STREQ compares them character for
// character, so they must equal the names the library records.
const char* const kSmallKernel = "eft_gemm_fused_kernel";
const char* const kLargeKernel = "eft_gemm_fused_large_kernel";

// Signs and exponents from 2^-6 to 2^6, so that the remainders, the
// compensations and the padded steps all matter, without subnormals.
Problem random_problem(int M, int K, int N, unsigned seed) {
    // Each problem is reproducible from its seed alone, so a failing shape in the bit-for-bit
    // sweep can be replayed by itself.
    std::mt19937 rng(seed);
    Problem p{M, K, N, {}, {}};
    // K is clamped at zero so that a negative K gives empty A and B rather than a negative size: M
    // = 17, K = -5 allocates no elements for A.
    p.A.resize(static_cast<size_t>(M) * std::max(K, 0));
    p.B.resize(static_cast<size_t>(std::max(K, 0)) * N);
    for (float& v : p.A) v = random_float(rng, -6, 6);
    for (float& v : p.B) v = random_float(rng, -6, 6);
    return p;
}

// ---------------------------------------------------------------------------
// One call of eft_gemm_fused_gpu on device copies
// ---------------------------------------------------------------------------

struct GpuRun {
    // The int that eft_gemm_fused_gpu returns, compared with 0 or with a cudaError value.
    int status;
    std::vector<float> C;
    // A copy of launch 0 from the log: kernel name, grid, block, shared bytes, stream and status.
    cpucuda_launch_record launch;
};

// Refused or failed calls must leave every element of C bit-equal to this, and the tests check
// that with exact equality.
const float kSentinel = -12345.0f;  // what C holds before the call

// Runs eft_gemm_fused_gpu on device copies of p, C filled with kSentinel.
// C_count overrides the size of C for refused launches with huge dimensions.
GpuRun run_gpu(const Problem& p, size_t C_count) {
    DeviceArray dA(p.A), dB(p.B), dC(C_count, kSentinel);
    // Clearing the log first makes index 0 this call's launch and lets the count check see exactly
    // one. A refused launch is still logged, and the refused cases read its kernel and status.
    cpucuda_launch_clear();
    GpuRun run{};
    run.status = eft_gemm_fused_gpu(dA.get(), dB.get(), dC.get(), p.M, p.K, p.N);
    // C and the launch log are read only after the device has finished.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cpucuda_launch_count(), 1u);
    EXPECT_EQ(cpucuda_launch_get(0, &run.launch), 0);
    run.C = dC.read();
    return run;
}

// C gets one element per result; the refused cases pass their own size instead.
GpuRun run_gpu(const Problem& p) { return run_gpu(p, static_cast<size_t>(p.M) * p.N); }

// Rows 0, row_step, 2 * row_step, ... and the last row of C, bit for bit.
void expect_matches_reference(const std::vector<float>& C, const Problem& p, int row_step = 1) {
    // The size check guards the row-major indexing below.
    ASSERT_EQ(C.size(), static_cast<size_t>(p.M) * p.N);
    std::vector<int> rows;
    // With M = 255 and row_step = 61 this picks rows 0, 61, 122, 183 and 244, and then 254 is
    // appended as the last row.
    for (int r = 0; r < p.M; r += row_step) rows.push_back(r);
    if (rows.back() != p.M - 1) rows.push_back(p.M - 1);
    for (int r : rows) {
        for (int c = 0; c < p.N; ++c) {
            const float want = reference(p, r, c);
            const float got = C[static_cast<size_t>(r) * p.N + c];
            // Bits are compared rather than values, so +0 and -0 differ. The check stops at the
            // first mismatch so that one broken kernel gives one message.
            if (bits(got) != bits(want)) {
                ADD_FAILURE() << "C[" << r << "][" << c << "] = " << got << ", plain reference " << want;
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Kernel choice and grids
// ---------------------------------------------------------------------------

struct ChoiceCase {
    const char* desc;
    int M, N;
    const char* kernel;
    unsigned grid_x, grid_y;
};

TEST(GemmFusedGpu, ChoosesKernelAndGridBySizeOfResult) {
    // The small kernel tiles 16 wide: 100000 / 16 = 6250 blocks along x (columns) and ceil(255 /
    // 16) = 16 along y (rows). The large kernel tiles 64 wide: 256 / 64 = 4 each way. Only 256 x
    // 256 and above takes the large kernel; one short in either dimension falls back.
    const ChoiceCase cases[] = {
        {"few rows, very many columns: small tiles", 255, 100000, kSmallKernel, 6250, 16},
        {"very many rows, few columns: small tiles", 100000, 255, kSmallKernel, 16, 6250},
        {"256 x 256 is the smallest large-tile result", 256, 256, kLargeKernel, 4, 4},
        {"one column short of the large tiles", 256, 255, kSmallKernel, 16, 16},
        {"one row short of the large tiles", 255, 256, kSmallKernel, 16, 16},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.desc);
        // K = 1 keeps these large results cheap, since only the choice and the grid are under
        // test.
        const Problem p = random_problem(c.M, 1, c.N, 7);
        const GpuRun run = run_gpu(p);
        EXPECT_EQ(run.status, 0);
        EXPECT_STREQ(run.launch.kernel, c.kernel);
        EXPECT_EQ(run.launch.grid[0], c.grid_x);
        EXPECT_EQ(run.launch.grid[1], c.grid_y);
        EXPECT_EQ(run.launch.grid[2], 1u);
        // Both kernels launch 256 threads in one dimension, with no dynamic shared memory, on the
        // default stream.
        EXPECT_EQ(run.launch.block[0], 256u);
        EXPECT_EQ(run.launch.block[1], 1u);
        EXPECT_EQ(run.launch.block[2], 1u);
        EXPECT_EQ(run.launch.shared_bytes, 0u);
        EXPECT_EQ(run.launch.stream, nullptr);
        // Every 61st row and the last: a row in about every fourth block along y, all along x.
        expect_matches_reference(run.C, p, 61);
    }
}

// ---------------------------------------------------------------------------
// Both kernels against the plain reference
// ---------------------------------------------------------------------------

struct Extent {
    int value;
    const char* why;
};

TEST(GemmFusedGpu, MatchesPlainReferenceBitForBit) {
    // Every pairing of these M and N extents with each K gives 11 x 11 x 5 = 605 problems. Each
    // extent sits just below, on or just past a tile edge of one of the kernels.
    const Extent dims[] = {
        {1, "a single row or column"},
        {15, "one short of a small tile"},
        {16, "one small tile"},
        {17, "one element into a second small tile"},
        {63, "one short of a large tile"},
        {64, "one large tile"},
        {65, "one element into a second large tile"},
        {255, "the largest small-tile extent"},
        {256, "four large tiles"},
        {257, "a large-tile block with one row or column"},
        {258, "a thread with two of its four rows or columns inside C"},
    };
    const Extent ks[] = {
        {0, "no slice: zeros"},
        {1, "one real step and fifteen zero steps"},
        {16, "one full slice: the last compensation is dropped"},
        {17, "a second slice whose zero steps fold the compensation in"},
        {40, "three slices"},
    };
    // Incremented for each problem, so no two shapes share operands.
    unsigned seed = 1;
    for (const Extent& m : dims) {
        for (const Extent& n : dims) {
            for (const Extent& k : ks) {
                SCOPED_TRACE(::testing::Message() << "M = " << m.value << " (" << m.why << "), N = " << n.value
                                                  << " (" << n.why << "), K = " << k.value << " (" << k.why << ")");
                const Problem p = random_problem(m.value, k.value, n.value, seed++);
                const GpuRun run = run_gpu(p);
                ASSERT_EQ(run.status, 0);
                // The expected kernel comes from the reference header's rule, so the choice and
                // the arithmetic are checked against a single definition.
                EXPECT_STREQ(run.launch.kernel, takes_large_kernel(p.M, p.N) ? kLargeKernel : kSmallKernel);
                expect_matches_reference(run.C, p);
                // Returns at the first failing problem, so the trace names one shape instead of
                // hundreds.
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

TEST(GemmFusedGpu, NegativeKWritesZeros) {
    // A negative K behaves like K = 0. M = 17 and N = 300 take the small kernel because M < 256,
    // and every element must be +0.0 by its bits.
    const Problem p = random_problem(17, -5, 300, 3);
    const GpuRun run = run_gpu(p);
    EXPECT_EQ(run.status, 0);
    for (float v : run.C) ASSERT_EQ(bits(v), bits(0.0f));
}

// One value of A or B at or beyond the half-precision overflow threshold.
struct OverflowCase {
    const char* desc;
    int M, K, N;
    // When in_A is set, `at` is a row of A and k a column of A; otherwise `at` is a column of B
    // and k a row of B.
    bool in_A;      // the value sits in A (row `at`) or in B (column `at`)
    int at, k;      // its row of A / column of B, and its k
    float value;
    bool poisons;   // whether that row / column of C becomes NaN
};

TEST(GemmFusedGpu, OperandBeyondHalfRangePoisonsItsRowOrColumn) {
    const OverflowCase cases[] = {
        {"65520 in A: the whole row is NaN, also where B is 0", 20, 17, 19, true, 3, 16, 65520.0f, true},
        {"-65520 in B: the whole column is NaN", 20, 17, 19, false, 18, 0, -65520.0f, true},
        {"infinity in A, large tiles", 257, 5, 256, true, 256, 4, INFINITY, true},
        {"65520 in B, large tiles", 256, 18, 300, false, 64, 17, 65520.0f, true},
        {"65519 rounds to the largest half and stays finite", 20, 17, 19, true, 3, 16, 65519.0f, false},
    };
    for (const OverflowCase& c : cases) {
        SCOPED_TRACE(c.desc);
        Problem p = random_problem(c.M, c.K, c.N, 11);
        if (c.in_A) {
            // Zeroing every other entry that meets the large value shows that the NaN does not
            // come from an ordinary float product: 65520 * 0 is 0, yet those elements must still
            // be NaN.
            p.A[static_cast<size_t>(c.at) * c.K + c.k] = c.value;
            for (int col = 0; col < c.N; col += 2) p.B[static_cast<size_t>(c.k) * c.N + col] = 0.0f;
        } else {
            p.B[static_cast<size_t>(c.k) * c.N + c.at] = c.value;
            for (int row = 0; row < c.M; row += 2) p.A[static_cast<size_t>(row) * c.K + c.k] = 0.0f;
        }
        const GpuRun run = run_gpu(p);
        ASSERT_EQ(run.status, 0);
        for (int r = 0; r < c.M; ++r) {
            for (int col = 0; col < c.N; ++col) {
                const float got = run.C[static_cast<size_t>(r) * c.N + col];
                // Only the row or column that holds the value may be NaN, and only when `poisons`
                // is set. Every other element, and the whole 65519 case, must match the reference
                // bit for bit.
                const bool hit = (c.in_A ? r : col) == c.at;
                ASSERT_EQ(std::isnan(got), hit && c.poisons) << "C[" << r << "][" << col << "]";
                if (!std::isnan(got)) {
                    ASSERT_EQ(bits(got), bits(reference(p, r, col))) << "C[" << r << "][" << col << "]";
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Refused launches
// ---------------------------------------------------------------------------

struct RefusedCase {
    const char* desc;
    int M, K, N;
    const char* kernel;
};

TEST(GemmFusedGpu, RefusedLaunchReturnsInvalidConfigurationAndLeavesC) {
    // 65535 * 16 + 1 rows need ceil(M / 16) = 65536 blocks along y, one past 65535. INT_MAX - 14 +
    // 15 overflows int when the grid is computed. Zero or negative extents are refused as well.
    const RefusedCase cases[] = {
        {"M = 0", 0, 4, 4, kSmallKernel},
        {"N = 0", 4, 4, 0, kSmallKernel},
        {"negative M", -3, 4, 4, kSmallKernel},
        {"M = 65535 * 16 + 1 needs 65536 small-tile blocks along y", 65535 * 16 + 1, 1, 1, kSmallKernel},
        {"M = 65535 * 64 + 1 needs 65536 large-tile blocks along y", 65535 * 64 + 1, 1, 256, kLargeKernel},
        {"N = 2^31 - 15 wraps the grid sum N + 15", 1, 1, INT_MAX - 14, kSmallKernel},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.desc);
        // Nothing runs, so small buffers stand in for the operands.
        const Problem p{c.M, c.K, c.N, std::vector<float>(16, 1.0f), std::vector<float>(16, 1.0f)};
        const GpuRun run = run_gpu(p, 16);
        EXPECT_EQ(run.status, cudaErrorInvalidConfiguration);
        EXPECT_STREQ(run.launch.kernel, c.kernel);
        // The log records the refused launch together with its status, not only the return value.
        EXPECT_EQ(run.launch.status, cudaErrorInvalidConfiguration);
        for (float v : run.C) ASSERT_EQ(v, kSentinel);
        // The refusal has been read: the next launch reports success.
        EXPECT_EQ(run_gpu(random_problem(2, 2, 2, 5)).status, 0);
    }
}

// ---------------------------------------------------------------------------
// Host entry
// ---------------------------------------------------------------------------

TEST(GemmFusedHost, MultipliesThroughTemporaryDeviceMatrices) {
    const Extent shapes[][3] = {
        {{1, "1 x 1 x 1"}, {1, ""}, {1, ""}},
        {{17, "small tiles, ragged"}, {33, ""}, {65, ""}},
        {{257, "large tiles, ragged"}, {17, ""}, {256, ""}},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s[0].why);
        const Problem p = random_problem(s[0].value, s[1].value, s[2].value, 13);
        std::vector<float> C(static_cast<size_t>(p.M) * p.N, kSentinel);
        // The live count is taken before the call. Matching it afterwards shows that all three
        // temporaries were freed, and the sizes show they were requested in the order A, B, C.
        const size_t live = cpucuda_live_allocations();
        cpucuda_alloc_clear();
        cpucuda_launch_clear();
        EXPECT_EQ(eft_gemm_fused_host(p.A.data(), p.B.data(), C.data(), p.M, p.K, p.N), 0);
        expect_matches_reference(C, p);
        ASSERT_EQ(cpucuda_alloc_count(), 3u);
        EXPECT_EQ(cpucuda_alloc_size(0), p.A.size() * sizeof(float));
        EXPECT_EQ(cpucuda_alloc_size(1), p.B.size() * sizeof(float));
        EXPECT_EQ(cpucuda_alloc_size(2), C.size() * sizeof(float));
        EXPECT_EQ(cpucuda_live_allocations(), live);
        EXPECT_EQ(cpucuda_launch_count(), 1u);
    }
}

TEST(GemmFusedHost, OneByOneIsTheSmallKernelsProduct) {
    // a = b = 0.333333343: the high products and the remainder terms summed once.
    const float a = 0.333333343f;
    // The high part that the half split gives for this a. The remainder lo = a - hi is exact in
    // float.
    const float hi = 0.333251953125f;
    const float lo = a - hi;
    // The test demands bit equality, so this order is fixed: the cross terms and lo * lo go
    // through fused steps, and hi * hi is added last with one rounding.
    const float want = std::fma(lo, lo, std::fma(hi, lo, hi * lo)) + hi * hi;
    float C = kSentinel;
    EXPECT_EQ(eft_gemm_fused_host(&a, &a, &C, 1, 1, 1), 0);
    EXPECT_EQ(bits(C), bits(want));
}

struct HostFailureCase {
    const char* desc;
    int M, K, N;
    // Requests are made in the order A, B, C, so failing request n leaves exactly n requests
    // counted.
    size_t failing_allocation;  // 1-based, 0 for none
    bool pending_error;         // an unread failure of an earlier call
    char null_matrix;           // 'A', 'B' or 'C' passed as a null pointer (its copy fails), 0 for none
    int status;
    // 0 for the dimension checks, which return before any allocation.
    size_t allocations;         // device allocations requested
};

TEST(GemmFusedHost, FailureReturnsStatusFreesAllAndLeavesC) {
    const HostFailureCase cases[] = {
        {"allocation of A fails", 4, 3, 5, 1, false, 0, cudaErrorMemoryAllocation, 1},
        {"allocation of B fails", 4, 3, 5, 2, false, 0, cudaErrorMemoryAllocation, 2},
        {"allocation of C fails", 4, 3, 5, 3, false, 0, cudaErrorMemoryAllocation, 3},
        {"an earlier failure is still pending at the launch", 4, 3, 5, 0, true, 0, cudaErrorMemoryAllocation, 3},
        {"copy of A to the device fails", 4, 3, 5, 0, false, 'A', cudaErrorInvalidValue, 3},
        {"copy of B to the device fails", 4, 3, 5, 0, false, 'B', cudaErrorInvalidValue, 3},
        {"copy of C back to the host fails", 4, 3, 5, 0, false, 'C', cudaErrorInvalidValue, 3},
        {"M = 0", 0, 3, 5, 0, false, 0, cudaErrorInvalidValue, 0},
        {"K = 0", 4, 0, 5, 0, false, 0, cudaErrorInvalidValue, 0},
        {"N = 0", 4, 3, 0, 0, false, 0, cudaErrorInvalidValue, 0},
        {"negative K", 4, -1, 5, 0, false, 0, cudaErrorInvalidValue, 0},
        {"M * K = 2^31 overflows the kernels' indices", 65536, 32768, 1, 0, false, 0, cudaErrorInvalidValue, 0},
        {"K * N = 2^31", 1, 32768, 65536, 0, false, 0, cudaErrorInvalidValue, 0},
        {"M * N = 2^31", 65536, 1, 32768, 0, false, 0, cudaErrorInvalidValue, 0},
    };
    const std::vector<float> A(64, 1.5f), B(64, 2.5f);
    for (const HostFailureCase& c : cases) {
        SCOPED_TRACE(c.desc);
        std::vector<float> C(64, kSentinel);
        // The pending error surfaces at the launch, after all three allocations, so the call
        // reports cudaErrorMemoryAllocation even though no allocation here failed.
        if (c.pending_error) leave_pending_error();
        const size_t live = cpucuda_live_allocations();
        cpucuda_alloc_clear();
        cpucuda_launch_clear();
        cpucuda_fail_allocation(c.failing_allocation);
        EXPECT_EQ(eft_gemm_fused_host(c.null_matrix == 'A' ? nullptr : A.data(),
                                      c.null_matrix == 'B' ? nullptr : B.data(),
                                      c.null_matrix == 'C' ? nullptr : C.data(), c.M, c.K, c.N),
                  c.status);
        // Injection is reset before the recovery call below, which would otherwise fail as well.
        cpucuda_fail_allocation(0);
        for (float v : C) ASSERT_EQ(v, kSentinel);
        EXPECT_EQ(cpucuda_live_allocations(), live);
        EXPECT_EQ(cpucuda_alloc_count(), c.allocations);
        if (c.failing_allocation) {
            EXPECT_EQ(cpucuda_alloc_status(c.failing_allocation - 1), cudaErrorMemoryAllocation);
        }
        // The failure has been reported once: the next call succeeds.
        EXPECT_EQ(eft_gemm_fused_host(A.data(), B.data(), C.data(), 4, 3, 5), 0);
        // Each element sums K = 3 products of 1.5 * 2.5 = 3.75, which gives 11.25 exactly.
        EXPECT_EQ(C[0], 3 * 1.5f * 2.5f);
    }
}

TEST(GemmStrings, NameAndDescriptionAreFixedStaticStrings) {
    EXPECT_STREQ(eft_gemm_get_name(), "RUZ-UDIZ Arive v1.0");
    EXPECT_STREQ(eft_gemm_get_description(),
                 "Fused EFT kernel: FP32+ precision at cuBLAS speed. Single memory load, all computation in "
                 "registers.");
    // Equal pointers show that repeated calls return the same storage each time.
    EXPECT_EQ(eft_gemm_get_name(), eft_gemm_get_name());
    EXPECT_EQ(eft_gemm_get_description(), eft_gemm_get_description());
}

}  // namespace
