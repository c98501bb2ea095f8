// The C interface of liborvanta_v2: create's failure path, seeding on first
// use, re-seeding, launches, memory report, version, destroy(null).
#include <cpu_cuda_testing.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing.h"
#include "v2_reference.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// cpucuda_fail_allocation counts requests from 1, so fail_at 12 fails the twelfth buffer after
// eleven succeed, and 0 switches injection off. The n = -1 row relies on the first request failing
// by itself and asks for no injection.
TEST(V2Interface, AllocationFailureNamesTheBufferAndReleasesWhatCreateHeld) {
    struct Row { int n; size_t fail_at; const char* buffer; const char* why; };
    const Row rows[] = {
        {16, 12, "eft_comp_scaled", "the last buffer: eleven to release"},
        {16, 6, "m_int2_data", "a buffer in the middle"},
        {16, 1, "w_fp16", "the first buffer: nothing to release"},
        {-1, 0, "w_fp16", "a negative n asks the first buffer for an impossible size"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        const size_t live_before = cpucuda_live_allocations();
        cpucuda_alloc_clear();
        cpucuda_fail_allocation(r.fail_at);
        // Create reports a failed buffer on stderr, so the message is captured and compared word
        // for word below.
        CaptureStderr();
        compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(r.n);
        const std::string err = GetCapturedStderr();
        // Injection is switched off before any assertion, so an ASSERT that leaves early cannot
        // make later allocations fail.
        cpucuda_fail_allocation(0);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err, std::string("v2 cudaMalloc ") + r.buffer + " failed: " +
                           cudaGetErrorString(cudaErrorMemoryAllocation) + "\n");
        // Requests stop at the failing one. With fail_at 6 there are six requests, the sixth
        // failed and five freed again. With no injection (the n = -1 row) only the first request
        // was made.
        const size_t requests = r.fail_at ? r.fail_at : 1;
        ASSERT_EQ(cpucuda_alloc_count(), requests) << "no request after the failure";
        EXPECT_EQ(cpucuda_alloc_status(requests - 1), cudaErrorMemoryAllocation);
        EXPECT_EQ(cpucuda_live_allocations(), live_before);
        // cudaGetLastError returns and clears the pending error, so success here means create
        // already cleared the failure it printed.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "create consumed the failure it reported";
    }
}

// A create fails on its third request while another handle is live. If that error stayed pending,
// the live handle's first step would read it after the seeding launch and report the seeding as
// failed.
TEST(V2Interface, AFailedCreateLeavesNoErrorForTheNextHandle) {
    const int n = 20;
    std::vector<float> param(n, 0.5f), grad(n, 0.25f);
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    ASSERT_NE(h, nullptr);
    cpucuda_fail_allocation(3);
    CaptureStderr();
    EXPECT_EQ(compact_eft_adam_v2_create(n), nullptr);
    GetCapturedStderr();
    cpucuda_fail_allocation(0);

    ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), 1e-2f, 0.9f, 0.999f, 1e-8f, 1), 0);
    cudaDeviceSynchronize();
    EXPECT_EQ(h->initialized, 1) << "the seeding launch was reported as failed";
    EXPECT_LT(param[0], 0.5f) << "the step did not run";
    compact_eft_adam_v2_destroy(h);
}

// Collects kernel names in launch order since the last cpucuda_launch_clear, skipping any record
// that cpucuda_launch_get refuses.
std::vector<std::string> launched_kernels() {
    std::vector<std::string> names;
    for (size_t k = 0; k < cpucuda_launch_count(); ++k) {
        cpucuda_launch_record rec;
        if (cpucuda_launch_get(k, &rec) == 0) names.push_back(rec.kernel);
    }
    return names;
}

// With n = 300 and 256 threads per block, the grid is ceil(300 / 256) = 2 blocks for both the
// seeding and the step kernel.
TEST(V2Interface, FirstStepSeedsThenSteps) {
    const int n = 300;
    std::vector<float> param(n), grad(n, 0.25f);
    for (int i = 0; i < n; ++i) param[i] = 0.001f * i - 0.1f;
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    ASSERT_NE(h, nullptr);
    cpucuda_launch_clear();
    // The first step on an unseeded handle launches the seeding kernel, then the step kernel.
    ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 1), 0);
    EXPECT_EQ(launched_kernels(),
              (std::vector<std::string>{"compact_eft_v2_init_kernel", "compact_eft_adam_v2_kernel"}));
    for (size_t k = 0; k < 2; ++k) {
        cpucuda_launch_record rec;
        ASSERT_EQ(cpucuda_launch_get(k, &rec), 0);
        EXPECT_EQ(rec.grid[0], 2u);
        EXPECT_EQ(rec.block[0], 256u);
        EXPECT_EQ(rec.shared_bytes, 0u);
        EXPECT_EQ(rec.status, 0);
    }
    EXPECT_EQ(h->initialized, 1);

    cpucuda_launch_clear();
    ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 2), 0);
    EXPECT_EQ(launched_kernels(), (std::vector<std::string>{"compact_eft_adam_v2_kernel"}))
        << "a seeded state is not seeded again";
    compact_eft_adam_v2_destroy(h);
}

// Three steps at lr 1e-6 leave compensations. Init with other weights must then equal the
// reference seeding applied to the earlier state: weight buffers rewritten, compensation zeroed,
// moment buffers untouched.
TEST(V2Interface, InitReseedsTheWeightAndKeepsTheMoments) {
    const int n = 40;
    std::vector<float> param(n, 0.3f), grad(n), fresh(n);
    for (int i = 0; i < n; ++i) {
        grad[i] = 0.01f * (i - 20);
        fresh[i] = 2.0f + 0.37f * i;
    }
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    for (int step = 1; step <= 3; ++step)
        ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), 1e-6f, 0.9f, 0.999f, 1e-8f, step), 0);
    const v2ref::State before = v2ref::read_state(h);
    // At least one nonzero compensation is required, so the zeroing checked after init is
    // observable.
    ASSERT_NE(std::count(before.comp.begin(), before.comp.end(), 0), n) << "steps left a compensation";

    ASSERT_EQ(compact_eft_adam_v2_init(h, fresh.data()), 0);
    cudaDeviceSynchronize();
    const v2ref::State after = v2ref::read_state(h);
    v2ref::State expected = before;
    v2ref::seed(expected, fresh.data());
    EXPECT_EQ(v2ref::first_difference(after, expected), "");
    EXPECT_EQ(after.m4, before.m4);
    EXPECT_EQ(after.v2_s, before.v2_s);
    EXPECT_EQ(std::count(after.comp.begin(), after.comp.end(), 0), n);
    compact_eft_adam_v2_destroy(h);
}

TEST(V2Interface, RefusedSeedingLaunchesNoStepAndSeedsAgainNextTime) {
    // With n = 0 the grid is empty and the runtime refuses the seeding launch.
    cudaGetLastError();
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(0);
    // Some runtimes refuse zero-byte buffers; then there is no handle to test.
    if (h == nullptr) GTEST_SKIP() << "the runtime gives no buffers of zero bytes";
    float dummy = 0;
    cpucuda_launch_clear();
    // ceil(0 / 256) is 0 blocks, so the seeding launch fails with invalid configuration. The step
    // returns that error without launching the step kernel.
    EXPECT_EQ(compact_eft_adam_v2_step(h, &dummy, &dummy, 1e-3f, 0.9f, 0.999f, 1e-8f, 1),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(launched_kernels(), (std::vector<std::string>{"compact_eft_v2_init_kernel"}));
    // The flag stays 0 after a refused seeding, so the next step tries seeding again.
    EXPECT_EQ(h->initialized, 0);
    compact_eft_adam_v2_destroy(h);
}

// The figures come from n alone, 16 and 7.25 bytes per parameter. The percentage is (16 - 7.25) /
// 16 = 54.6875 % for every n, including 0, where it is not computed from the zero totals.
TEST(V2Interface, MemoryInfoReportsNominalFigures) {
    struct Row { long long n; double fp32, v2; const char* why; };
    const Row rows[] = {
        {1000, 16000.0, 7250.0, "16 and 7.25 bytes per parameter"},
        {0, 0.0, 0.0, "no parameters, the same percentage"},
        {17, 272.0, 123.25, "nominal, not the 145 bytes create allocates"},
        {1LL << 40, 16.0 * (1LL << 40), 7.25 * (1LL << 40), "a count beyond 32 bits"},
    };
    for (const Row& r : rows) {
        // The outputs start at -1, so an output the call leaves unwritten fails the checks.
        double fp32 = -1, v2 = -1, pct = -1;
        compact_eft_adam_v2_memory_info(r.n, &fp32, &v2, &pct);
        EXPECT_EQ(fp32, r.fp32) << r.why;
        EXPECT_EQ(v2, r.v2) << r.why;
        EXPECT_EQ(pct, 54.6875) << r.why;
    }
}

TEST(V2Interface, VersionAndDestroyOfNull) {
    const char* v = orvanta_v2_version();
    EXPECT_STREQ(v, "Orvanta v2.0 - 55% savings, 6000x precision, no tradeoffs");
    // Two calls must return the same pointer, not a new string each time.
    EXPECT_EQ(orvanta_v2_version(), v) << "one static string";
    // Destroying a null handle must simply return.
    compact_eft_adam_v2_destroy(nullptr);
}

}  // namespace
