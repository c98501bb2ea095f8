// liborvanta_core: the launch pattern every export shares (grid, refusal of
// counts without a valid grid, pending errors), the element-wise compensated
// updates, the compensation fill and the version string.
#include "orvanta_core.h"

#include "core_reference.h"
#include "testing.h"

#include <climits>
#include <limits>

using namespace proving;

namespace {

// Infinity and NaN serve both as inputs and as expected results in the edge-case tables below.
const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Exact powers of two keep the expected values readable: pow2(-23) is one ulp of floats in [1, 2),
// and pow2(-24) is half that ulp.
float pow2(int e) { return std::ldexp(1.0f, e); }

// ---------------------------------------------------------------------------
// Launch pattern
// ---------------------------------------------------------------------------

// Eight arrays of 1024 floats for the launching exports.
struct Arrays {
    // Every device array starts filled with 7.0f, so untouched() can detect a write to any
    // element.
    static constexpr int size = 1024;
    DeviceArray a{size, 7.0f}, b{size, 7.0f}, c{size, 7.0f}, d{size, 7.0f};
    DeviceArray e{size, 7.0f}, f{size, 7.0f}, g{size, 7.0f}, h{size, 7.0f};
    // Each holds one float, because the reduction writes a single value and its compensation.
    DeviceArray out{1, 7.0f}, out_comp{1, 7.0f};  // the reduction's outputs

    // Calls export `name` with count n (for eft_matmul: M = n, K = 4, N = n2).
    int call(const std::string& name, int n, int n2 = 1) {
        // The name is dispatched to its export with fixed scalar arguments. An unknown name
        // records a failure and returns -1, which no expected status matches.
        if (name == "eft_accumulate") return eft_accumulate(a.get(), b.get(), c.get(), n);
        if (name == "eft_accumulate_scaled")
            return eft_accumulate_scaled(a.get(), b.get(), c.get(), 2.0f, n);
        if (name == "eft_sgd_step") return eft_sgd_step(a.get(), b.get(), c.get(), 0.1f, 0.01f, n);
        if (name == "eft_adam_step")
            return eft_adam_step(a.get(), b.get(), c.get(), d.get(), e.get(), f.get(), g.get(),
                                 1e-3f, 0.9f, 0.999f, 1e-8f, 0.01f, 1, n);
        if (name == "eft_reduce_sum") return eft_reduce_sum(a.get(), out.get(), out_comp.get(), n);
        // K is fixed at 4, so the matmul shapes that actually launch here (17 x 4 and 4 x 33 at
        // most) fit in the 1024-float arrays; the very large M appears only among the refused
        // cases.
        if (name == "eft_matmul") return eft_matmul(a.get(), b.get(), h.get(), n, 4, n2);
        ADD_FAILURE() << "no export " << name;
        return -1;
    }
    bool untouched() const {
        // out and out_comp are left out on purpose: eft_reduce_sum zeroes them even when it
        // refuses the count.
        for (const DeviceArray* x : {&a, &b, &c, &d, &e, &f, &g, &h})
            for (float v : x->read())
                if (v != 7.0f) return false;
        return true;
    }
};

// Element-wise exports expect ceil(n / 256) blocks of 256 threads; for example, n = 513 gives 3.
// The reduction covers 512 elements per block, so 513 needs 2 blocks, plus 2048 bytes of shared
// memory. Matmul uses 16 x 16 blocks with x spanning N and y spanning M: M = 17 needs 2 blocks
// along y, and N = 33 needs 3 along x.
TEST(CoreLaunch, EachExportLaunchesItsKernelOnStreamZero) {
    struct Case {
        const char* desc;
        const char* name;
        int n, n2;
        unsigned grid_x, grid_y, block_x, block_y;
        size_t shared;
    };
    const Case cases[] = {
        {"n = 1: one block of 256, 255 threads return at once", "eft_accumulate", 1, 1, 1, 1, 256,
         1, 0},
        {"one element past a block", "eft_accumulate_scaled", 257, 1, 2, 1, 256, 1, 0},
        {"exactly one block", "eft_sgd_step", 256, 1, 1, 1, 256, 1, 0},
        {"partial third block", "eft_adam_step", 513, 1, 3, 1, 256, 1, 0},
        {"two elements a thread: 513 needs two blocks", "eft_reduce_sum", 513, 1, 2, 1, 256, 1,
         2048},
        {"M = 17, N = 1: a 1 x 2 grid of 16 x 16", "eft_matmul", 17, 1, 1, 2, 16, 16, 0},
        {"M = 1, N = 33: a 3 x 1 grid", "eft_matmul", 1, 33, 3, 1, 16, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        Arrays arrays;
        cpucuda_launch_clear();
        EXPECT_EQ(arrays.call(c.name, c.n, c.n2), 0);
        // Each export call must record exactly one launch, so last_launch() is the launch of this
        // call.
        ASSERT_EQ(cpucuda_launch_count(), 1u);
        const cpucuda_launch_record r = last_launch();
        EXPECT_EQ(std::string(r.kernel), std::string(c.name) + "_kernel");
        EXPECT_EQ(r.grid[0], c.grid_x);
        EXPECT_EQ(r.grid[1], c.grid_y);
        EXPECT_EQ(r.grid[2], 1u);
        EXPECT_EQ(r.block[0], c.block_x);
        EXPECT_EQ(r.block[1], c.block_y);
        EXPECT_EQ(r.block[2], 1u);
        EXPECT_EQ(r.shared_bytes, c.shared);
        EXPECT_EQ(r.stream, nullptr);
        EXPECT_EQ(r.status, 0);
    }
}

// INT_MAX + 255 overflows int, so the export must refuse the count without relying on that sum. M
// = 65535 * 16 + 1 = 1048561 rows needs ceil(1048561 / 16) = 65536 blocks along y, one more than a
// CUDA grid allows in y.
TEST(CoreLaunch, CountsWithoutAValidGridAreRefusedAndTouchNothing) {
    struct Case {
        const char* desc;
        const char* name;
        int n, n2;
    };
    const Case cases[] = {
        {"n = 0", "eft_accumulate", 0, 1},
        {"negative n", "eft_accumulate_scaled", -5, 1},
        {"n far below zero gives a negative grid", "eft_sgd_step", -100000, 1},
        {"n = 0", "eft_adam_step", 0, 1},
        {"n = 0: outputs zeroed, nothing else", "eft_reduce_sum", 0, 1},
        {"n + 255 wraps past 2^31", "eft_accumulate", INT_MAX, 1},
        {"n + 511 wraps past 2^31", "eft_reduce_sum", INT_MAX - 200, 1},
        {"M = 0", "eft_matmul", 0, 4},
        {"N = 0", "eft_matmul", 4, 0},
        {"M = 65535 * 16 + 1 needs 65536 blocks along y", "eft_matmul", 65535 * 16 + 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.desc);
        Arrays arrays;
        EXPECT_EQ(arrays.call(c.name, c.n, c.n2), cudaErrorInvalidConfiguration);
        EXPECT_TRUE(arrays.untouched());
        if (std::string(c.name) == "eft_reduce_sum") {  // zeroed before the launch all the same
            EXPECT_TRUE(same_float(arrays.out.at(0), 0.0f));
            EXPECT_TRUE(same_float(arrays.out_comp.at(0), 0.0f));
        }
        // A valid call straight afterwards must succeed, which shows the refusal left no error for
        // a later call to pick up.
        EXPECT_EQ(arrays.call(c.name, 3, 3), cudaSuccess);  // nothing left pending
    }
}

TEST(CoreLaunch, APendingErrorIsReportedByTheNextExport) {
    DeviceArray dst(4, 1.0f), comp(4, 0.0f), src(4, 1.0f);
    // leave_pending_error() leaves a pending error behind. The next export returns that error even
    // though its own launch still runs: dst goes from 1 to 2.
    leave_pending_error();
    EXPECT_EQ(eft_accumulate(dst.get(), comp.get(), src.get(), 4), cudaErrorMemoryAllocation);
    EXPECT_TRUE(same_float(dst.at(3), 2.0f));  // the launch itself went ahead
    // The second call succeeds, so the error was reported once and then cleared.
    EXPECT_EQ(eft_accumulate(dst.get(), comp.get(), src.get(), 4), cudaSuccess);
}

TEST(CoreLibrary, ZeroCompensationFillsExactlyN) {
    DeviceArray comp(5, 7.0f);
    // A count of 0 writes nothing; a count of 4 zeroes the first four floats and leaves the fifth
    // at 7.
    EXPECT_EQ(eft_zero_compensation(comp.get(), 0), cudaSuccess);
    EXPECT_EQ(comp.read(), std::vector<float>(5, 7.0f));
    EXPECT_EQ(eft_zero_compensation(comp.get(), 4), cudaSuccess);
    EXPECT_EQ(comp.read(), (std::vector<float>{0, 0, 0, 0, 7.0f}));
}

TEST(CoreLibrary, ZeroCompensationRefusalIsReportedOnce) {
    // A fill the runtime refuses writes nothing, and its failure is returned
    // here alone: the next call of the thread does not report it as its own.
    struct Case {
        const char* desc;
        bool null;  // the pointer is null instead of the 5-float buffer
        int n;
    };
    const Case cases[] = {
        {"a negative n asks for a size the runtime refuses", false, -1},
        {"more floats than the buffer holds", false, 6},
        {"no buffer", true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // Each pass uses fresh buffers. The later accumulate uses its own compensation array, so
        // its status reflects only whether the refused fill left an error behind.
        DeviceArray comp(5, 7.0f), dst(4, 1.0f), src(4, 1.0f), other(4, 0.0f);
        EXPECT_EQ(eft_zero_compensation(c.null ? nullptr : comp.get(), c.n), cudaErrorInvalidValue);
        EXPECT_EQ(comp.read(), std::vector<float>(5, 7.0f));
        EXPECT_EQ(eft_accumulate(dst.get(), other.get(), src.get(), 4), cudaSuccess);
        // cudaGetLastError also reports success afterwards, so neither the export nor the runtime
        // still holds the refusal.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

TEST(CoreLibrary, Version) {
    const char* v = orvanta_version();
    EXPECT_STREQ(v, "Orvanta 1.0");
    // The returned pointer must be identical across calls, not merely an equal string.
    EXPECT_EQ(orvanta_version(), v);
}

// ---------------------------------------------------------------------------
// Element-wise updates
// ---------------------------------------------------------------------------

enum class Op { accumulate, scaled, sgd };

// One element (dst, comp) updated `repeats` times with x; s1 is scale or lr,
// s2 the weight decay.
void update(Op op, float* dst, float* comp, const float* x, float s1, float s2, int n) {
    // The status starts at -1, so an Op value missing from the switch fails the check instead of
    // passing unnoticed.
    int status = -1;
    switch (op) {
        case Op::accumulate: status = eft_accumulate(dst, comp, x, n); break;
        case Op::scaled: status = eft_accumulate_scaled(dst, comp, x, s1, n); break;
        case Op::sgd: status = eft_sgd_step(dst, comp, x, s1, s2, n); break;
    }
    EXPECT_EQ(status, cudaSuccess);
}

TEST(CoreElementwise, EdgeCases) {
    struct Case {
        const char* desc;
        Op op;
        float dst, comp, x, s1, s2;
        int repeats;
        float want_dst, want_comp;
    };
    const float u = pow2(-24);
    // Worked example for the first case: the exact sum is 1 + 3 * 2^-25. The pair gives dst - comp
    // = (1 + 2^-23) - 2^-25 = 1 + 4 * 2^-25 - 2^-25, which is that same sum, whereas 1 + 2^-25
    // rounds back to 1 in plain float.
    const Case cases[] = {
        {"three 2^-25 into 1: a plain float would stay at 1", Op::accumulate, 1, 0, pow2(-25), 0,
         0, 3, 1 + pow2(-23), pow2(-25)},
        {"a zero addend folds the compensation into the value", Op::accumulate, 1, u, 0, 0, 0, 1,
         1 - u, 0},
        {"an infinite addend: dst infinite, comp NaN", Op::accumulate, 0, 0, inf, 0, 0, 1, inf,
         nan},
        {"after an infinite addend the next one makes dst NaN", Op::accumulate, inf, nan, 1, 0, 0,
         1, nan, nan},
        {"a NaN addend makes both NaN", Op::accumulate, 1, 0, nan, 0, 0, 1, nan, nan},
        {"scale 0 accumulates zero: y = -comp", Op::scaled, 1, u, 5, 0, 0, 1, 1 - u, 0},
        {"scale -1 subtracts", Op::scaled, 1, 0, 0.25f, -1, 0, 1, 0.75f, 0},
        // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24; minus comp = -2^-24 it is exact in
        // one fused step, while a rounded product would tie back to 1 + 2^-11.
        {"x * scale is fused with the compensation", Op::scaled, 0, -u, 1 + pow2(-12),
         1 + pow2(-12), 0, 1, 1 + pow2(-11) + pow2(-23), 0},
        {"lr = 0 folds the pending compensation", Op::sgd, 1, u, 5, 0, 0, 1, 1 - u, 0},
        // g = fma(p, wd, g) = 1 + 2^-11 + 2^-23 exactly (rounded: 1 + 2^-11).
        {"decay is fused into the gradient", Op::sgd, 1 + pow2(-12), 0, u, 1, 1 + pow2(-12), 1,
         -pow2(-12) - pow2(-23), 0},
        {"NaN weight decay counts as non-zero", Op::sgd, 1, 0, 1, 0.1f, nan, 1, nan, nan},
        {"weight decay +0 is skipped: an infinite weight stays infinite", Op::sgd, inf, 0, 1,
         0.1f, 0.0f, 1, inf, nan},
        {"weight decay -0 is skipped too", Op::sgd, inf, 0, 1, 0.1f, -0.0f, 1, inf, nan},
        {"a subnormal weight decay flushes to zero and is skipped", Op::sgd, inf, 0, 1, 0.1f,
         pow2(-130), 1, inf, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // Each case runs on a single element, so the same dst and comp pair carries state across
        // the repeats.
        DeviceArray dst(std::vector<float>{c.dst}), comp(std::vector<float>{c.comp}),
            x(std::vector<float>{c.x});
        // The update runs repeats times with n = 1; only the accumulate case feeds the result back
        // through more than one step.
        for (int r = 0; r < c.repeats; ++r) update(c.op, dst.get(), comp.get(), x.get(), c.s1, c.s2, 1);
        EXPECT_TRUE(same_float(dst.at(0), c.want_dst));
        EXPECT_TRUE(same_float(comp.at(0), c.want_comp));
    }
}

// The plain reference of the update `op`, with the arguments of update().
void reference(Op op, float& s, float& c, float x, float s1, float s2) {
    // Each operation has a host-side coreref counterpart called with the same argument meaning as
    // in update(): s1 is the scale or lr, and s2 is the weight decay.
    switch (op) {
        case Op::accumulate: coreref::accumulate(s, c, x); break;
        case Op::scaled: coreref::accumulate_scaled(s, c, x, s1); break;
        case Op::sgd: coreref::sgd_step(s, c, x, s1, s2); break;
    }
}

// The reference runs on the host copies only after the device result has been read back. ASSERT
// stops at the first mismatching element, so at most one element is reported per run.
TEST(CoreElementwise, ArraysMatchAPlainReference) {
    // Ragged count (last block partial); values of mixed magnitude, no subnormals.
    std::mt19937 rng(7);
    const int n = 1000;
    for (Op op : {Op::accumulate, Op::scaled, Op::sgd}) {
        std::vector<float> dst(n), comp(n), x(n);
        for (int i = 0; i < n; ++i) {
            dst[i] = random_float(rng, -4, 4);
            // The compensations are scaled by 2^-30, which keeps them far below the ulp of dst, as
            // a real pending error would be.
            comp[i] = std::ldexp(random_float(rng, 0, 0), -30);
            x[i] = random_float(rng, -30, 2);
        }
        // The same s1 and s2 go to every op; accumulate ignores both, and the scaled update
        // ignores s2.
        const float s1 = 0.37f, s2 = 1e-2f;
        DeviceArray d_dst(dst), d_comp(comp), d_x(x);
        update(op, d_dst.get(), d_comp.get(), d_x.get(), s1, s2, n);
        const std::vector<float> got_dst = d_dst.read(), got_comp = d_comp.read();
        for (int i = 0; i < n; ++i) {
            reference(op, dst[i], comp[i], x[i], s1, s2);
            ASSERT_TRUE(same_float(got_dst[i], dst[i])) << "op " << int(op) << " element " << i;
            ASSERT_TRUE(same_float(got_comp[i], comp[i])) << "op " << int(op) << " element " << i;
        }
    }
}

TEST(CorePrecision, AMillionSmallIncrementsAreKept) {
    // 10^6 accumulations of 1e-8 into 1: each is below half an ulp of 1, so a
    // plain float never moves; the compensated pair tracks the exact sum of
    // the float increments to within an ulp.
    const int count = 1000000;
    // The float nearest 1e-8 is below 2^-24, half an ulp of 1, so each plain += rounds back to
    // 1.0f.
    const float inc = 1e-8f;
    DeviceArray dst(1, 1.0f), comp(1, 0.0f), src(1, inc);
    float plain = 1.0f;
    for (int k = 0; k < count; ++k) {
        ASSERT_EQ(eft_accumulate(dst.get(), comp.get(), src.get(), 1), cudaSuccess);
        plain += inc;
    }
    // The exact sum is built from the float increment widened to long double, not from the decimal
    // 1e-8, so it measures only rounding in the accumulation.
    const long double exact = 1.0L + static_cast<long double>(count) * inc;
    // The represented value is dst - comp, because the compensation stores the rounding error with
    // the opposite sign.
    const long double pair = static_cast<long double>(dst.at(0)) - comp.at(0);
    const long double ulp = std::ldexp(1.0L, -23);  // ulp of floats in [1, 2)
    std::printf("1e6 x 1e-8 into 1: exact %.12Lf, compensated %.12Lf (error %.3Lg ulp), "
                "plain float %.12f\n",
                exact, pair, (pair - exact) / ulp, plain);
    // The error in ulps is saved as a test property so the report keeps the measured figure, not
    // just the pass/fail result.
    RecordProperty("compensated_error_ulp", std::to_string(double((pair - exact) / ulp)));
    EXPECT_EQ(plain, 1.0f);
    // An error within one ulp of 2^-23 over 10^6 steps means the per-step rounding errors did not
    // build up.
    EXPECT_LE(std::fabs(pair - exact), ulp);
}

}  // namespace
