// The device helpers of gpu/device/ (through eft_device.cuh), run inside a
// kernel launch so that flush-to-zero applies as on the device: the values the
// helpers are known to give, and their error-free properties checked in exact
// arithmetic over many random operands of mixed magnitude; the launch helpers
// (the 32-bit grid and the argument lists a typed launch accepts).
#include "testing.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "eft_device.cuh"

using namespace proving;

namespace {

enum class Helper : int { kahan_add, kahan_add_fma, two_sum, two_prod_fma, split_f16, split_product_f16 };

// Thread i applies one helper to (a[i], b[i], f[i]), reading and writing the
// pair (r0[i], r1[i]): kahan_add(r0, r1, a); kahan_add_fma(r0, r1, a, b);
// two_sum(a, b) -> (r0, r1); two_prod_fma(a, b) -> (r0, r1);
// split_f16(a) -> (r0, r1); split_product_f16(a, b) -> r0.
__global__ void helper_kernel(Helper helper, const float* a, const float* b, float* r0, float* r1,
                              int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    float s = r0[i];
    float c = r1[i];
    switch (helper) {
        case Helper::kahan_add: kahan_add(s, c, a[i]); break;
        case Helper::kahan_add_fma: kahan_add_fma(s, c, a[i], b[i]); break;
        case Helper::two_sum: two_sum(a[i], b[i], s, c); break;
        case Helper::two_prod_fma: two_prod_fma(a[i], b[i], s, c); break;
        case Helper::split_f16: split_f16(a[i], s, c); break;
        case Helper::split_product_f16: s = split_product_f16(a[i], b[i]); break;
    }
    r0[i] = s;
    r1[i] = c;
}

struct Pairs {
    std::vector<float> r0, r1;
};

// Runs `helper` over the operands on the device; r0/r1 start as given.
Pairs run(Helper helper, const std::vector<float>& a, const std::vector<float>& b,
          std::vector<float> r0 = {}, std::vector<float> r1 = {}) {
    const int n = static_cast<int>(a.size());
    r0.resize(n);
    r1.resize(n);
    DeviceArray da(a), db(b.empty() ? std::vector<float>(n) : b), d0(r0), d1(r1);
    EXPECT_EQ(launch(helper_kernel, dim3((n + 255) / 256), dim3(256), 0, helper, da.get(), db.get(),
                     d0.get(), d1.get(), n),
              cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return {d0.read(), d1.read()};
}

const float third = 1.0f / 3.0f;  // 0.333333343, the float nearest 1/3

TEST(EftDevice, KahanAddCarriesWhatFloatLoses) {
    // Three additions of 2^-25 into (1, 0), one launch each.
    const float x = std::ldexp(1.0f, -25);
    Pairs p = run(Helper::kahan_add, {x}, {}, {1.0f}, {0.0f});
    EXPECT_TRUE(same_float(p.r0[0], 1.0f));
    EXPECT_TRUE(same_float(p.r1[0], -x));
    p = run(Helper::kahan_add, {x}, {}, p.r0, p.r1);
    p = run(Helper::kahan_add, {x}, {}, p.r0, p.r1);
    EXPECT_TRUE(same_float(p.r0[0], 1.0f + std::ldexp(1.0f, -23)));
    EXPECT_TRUE(same_float(p.r1[0], x));
}

TEST(EftDevice, GivenValues) {
    struct Case {
        const char* desc;
        Helper helper;
        float a, b;
        float s0;      // the pair (s0, 0) the compensated helpers start from
        float r0, r1;  // expected
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::ldexp(1.0f, -130);  // subnormal: flushed on the device
    const Case cases[] = {
        {"two_sum keeps the small addend as the error", Helper::two_sum, 1.0f,
         std::ldexp(1.0f, -30), 0.0f, 1.0f, std::ldexp(1.0f, -30)},
        {"split_f16 of the float nearest 1/3", Helper::split_f16, third, 0.0f, 0.0f,
         0.333251953125f, 8.13901424407959e-05f},
        {"split_f16 of 65519 rounds to the largest half", Helper::split_f16, 65519.0f, 0.0f, 0.0f,
         65504.0f, 15.0f},
        {"split_f16 of 65520 overflows the half", Helper::split_f16, 65520.0f, 0.0f, 0.0f, inf,
         -inf},
        {"a split product with an operand >= 65520 is NaN", Helper::split_product_f16, 65520.0f,
         1.0f, 0.0f, nan, 0.0f},
        {"split product of 1/3 by itself is one ulp below the rounded product",
         Helper::split_product_f16, third, third, 0.0f, 0.11111111194f, 0.0f},
        {"a subnormal addend is flushed, not compensated", Helper::kahan_add, tiny, 0.0f, 0.0f,
         0.0f, 0.0f},
        // y = -3 * 2^-26 exactly (fused), 1 + y rounds down one ulp, c keeps the rest.
        {"kahan_add_fma of a product below an ulp of 1", Helper::kahan_add_fma, -3.0f,
         std::ldexp(1.0f, -26), 1.0f, 1.0f - std::ldexp(1.0f, -24), -std::ldexp(1.0f, -26)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const Pairs p = run(c.helper, {c.a}, {c.b}, {c.s0}, {0.0f});
        EXPECT_TRUE(same_float(p.r0[0], c.r0));
        if (c.helper != Helper::split_product_f16) {
            EXPECT_TRUE(same_float(p.r1[0], c.r1));
        }
    }
}

TEST(EftDevice, ErrorFreeOverRandomOperands) {
    // Exponents spread over +-40 for sums, +-30 for products (no result or
    // error reaches the flushed range).  Exact dyadic arithmetic decides.
    std::mt19937 rng(20261212);
    const int n = 20000;
    std::vector<float> sa(n), sb(n), pa(n), pb(n), ha(n);
    for (int i = 0; i < n; ++i) {
        sa[i] = random_float(rng, -40, 40);
        sb[i] = random_float(rng, -40, 40);
        pa[i] = random_float(rng, -30, 30);
        pb[i] = random_float(rng, -30, 30);
        ha[i] = random_float(rng, -14, 15);  // |a| < 65520 (2^15 * 1.99 < 65520)
    }
    const Pairs sum = run(Helper::two_sum, sa, sb);
    const Pairs prod = run(Helper::two_prod_fma, pa, pb);
    const Pairs split = run(Helper::split_f16, ha, {});
    // kahan_add from (s, 0) with |s| >= |x|: the new pair stands for s + x exactly.
    std::vector<float> big(n), small(n);
    for (int i = 0; i < n; ++i) {
        const bool swap = std::fabs(sa[i]) < std::fabs(sb[i]);
        big[i] = swap ? sb[i] : sa[i];
        small[i] = swap ? sa[i] : sb[i];
    }
    const Pairs kahan = run(Helper::kahan_add, small, {}, big, std::vector<float>(n, 0.0f));
    const Pairs splitprod = run(Helper::split_product_f16, ha, std::vector<float>(ha.rbegin(), ha.rend()));

    int failures = 0;
    double worst_split_product = 0.0;
    for (int i = 0; i < n && failures < 10; ++i) {
        const bool ok_sum = equal(plus(dyadic(sum.r0[i]), dyadic(sum.r1[i])),
                                  plus(dyadic(sa[i]), dyadic(sb[i])));
        const bool ok_prod = equal(plus(dyadic(prod.r0[i]), dyadic(prod.r1[i])),
                                   times(dyadic(pa[i]), dyadic(pb[i])));
        const bool ok_split =
            equal(plus(dyadic(split.r0[i]), dyadic(split.r1[i])), dyadic(ha[i])) &&
            split.r0[i] == from_half(to_half(split.r0[i]));
        const bool ok_kahan = equal(plus(dyadic(kahan.r0[i]), negated(dyadic(kahan.r1[i]))),
                                    plus(dyadic(big[i]), dyadic(small[i])));
        if (!(ok_sum && ok_prod && ok_split && ok_kahan)) {
            ++failures;
            ADD_FAILURE() << "operand set " << i << ": two_sum " << ok_sum << ", two_prod_fma "
                          << ok_prod << ", split_f16 " << ok_split << ", kahan_add " << ok_kahan;
        }
        const double exact = static_cast<double>(ha[i]) * static_cast<double>(ha[n - 1 - i]);
        worst_split_product =
            std::max(worst_split_product, std::fabs(splitprod.r0[i] - exact) / std::fabs(exact));
    }
    // The split product is one float close to a * b, not a pair: the last
    // three of its four steps each round once (measured: 2.84 u at worst).
    std::printf("split_product_f16: worst relative error %.3g = %.2f u over %d products\n",
                worst_split_product, worst_split_product / std::ldexp(1.0, -24), n);
    RecordProperty("split_product_worst_relative_error", std::to_string(worst_split_product));
    EXPECT_LE(worst_split_product, 3 * std::ldexp(1.0, -24) * (1 + std::ldexp(1.0, -10)));
}

TEST(EftDevice, ApproximationsOfTheCpuBuild) {
    // powf as exp2(y * log2 x): 1 at y = 0, 0 for x = 0 and y >= 1, NaN at 0^0.
    EXPECT_TRUE(same_float(pow_approx(0.9f, 0.0f), 1.0f));
    EXPECT_TRUE(same_float(pow_approx(0.0f, 3.0f), 0.0f));
    EXPECT_TRUE(std::isnan(pow_approx(0.0f, 0.0f)));
    EXPECT_TRUE(same_float(rcp(1.0f - pow_approx(0.9f, 0.0f)), std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(same_float(rcp(-0.0f), -std::numeric_limits<float>::infinity()));
}

// Whether launch() accepts the argument types Args (the kernel first).
template <typename Void, typename... Args>
struct launch_compiles : std::false_type {};
template <typename... Args>
struct launch_compiles<std::void_t<decltype(launch(std::declval<Args>()...))>, Args...> : std::true_type {};
template <typename... Args>
constexpr bool launch_compiles_v = launch_compiles<void, Args...>::value;

// An argument list that does not fit its kernel is a compile error, not a
// launch that reads the wrong bytes.
using HelperKernel = decltype(&helper_kernel);
static_assert(launch_compiles_v<HelperKernel, dim3, dim3, size_t, Helper, const float*, const float*,
                                float*, float*, int>,
              "the kernel's own parameter types");
static_assert(launch_compiles_v<HelperKernel, dim3, dim3, size_t, Helper, float*, float*, float*,
                                float*, short>,
              "arguments that convert as in a call");
static_assert(!launch_compiles_v<HelperKernel, dim3, dim3, size_t, Helper, const float*,
                                 const float*, float*, float*>,
              "one argument short");
static_assert(!launch_compiles_v<HelperKernel, dim3, dim3, size_t, Helper, const float*,
                                 const float*, float*, float*, int, int>,
              "one argument too many");
static_assert(!launch_compiles_v<HelperKernel, dim3, dim3, size_t, int, const float*, const float*,
                                 float*, float*, int>,
              "an int for the enum");
static_assert(!launch_compiles_v<HelperKernel, dim3, dim3, size_t, Helper, const float*,
                                 const float*, const float*, float*, int>,
              "a read-only array for an output");
static_assert(!launch_compiles_v<HelperKernel, dim3, dim3, size_t, Helper, const float*, int*,
                                 float*, float*, int>,
              "an array of another type");

TEST(EftDevice, GridBlocksWrapsIn32Bits) {
    EXPECT_EQ(grid_blocks(0, 256), 0);
    EXPECT_EQ(grid_blocks(1, 256), 1);
    EXPECT_EQ(grid_blocks(256, 256), 1);
    EXPECT_EQ(grid_blocks(257, 256), 2);
    EXPECT_EQ(grid_blocks(513, 512), 2);
    EXPECT_EQ(grid_blocks(2147483647 - 255, 256), 8388607);
    EXPECT_LE(grid_blocks(2147483647, 256), 0);  // the sum wraps: no valid grid
}

}  // namespace
