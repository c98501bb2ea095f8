// eft_adam_step: the edge cases that show the order of the update (decay
// before the step, on the weight as loaded), a table of hyper-parameters
// checked bit for bit against a plain scalar reference over random arrays,
// and what the compensation buys over a long run of tiny steps.
#include "orvanta_core.h"

#include "core_reference.h"
#include "testing.h"

#include <limits>

using namespace proving;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

using Hyper = coreref::AdamHyper;
using State = coreref::AdamState;

// One eft_adam_step over the whole state; the state is updated in place.
void adam_step(State& s, const Hyper& h) {
    DeviceArray p(s.p), pc(s.pc), g(s.g), m(s.m), v(s.v), mc(s.mc), vc(s.vc);
    ASSERT_EQ(eft_adam_step(p.get(), pc.get(), g.get(), m.get(), v.get(), mc.get(), vc.get(), h.lr,
                            h.beta1, h.beta2, h.eps, h.weight_decay, h.step,
                            static_cast<int>(s.p.size())),
              cudaSuccess);
    s.p = p.read();
    s.pc = pc.read();
    s.m = m.read();
    s.v = v.read();
    s.mc = mc.read();
    s.vc = vc.read();
    EXPECT_EQ(g.read(), s.g);  // read only
}

TEST(CoreAdam, FirstStepMovesByAboutLrAgainstTheGradientSign) {
    State s;
    s.g = {3.0f, -0.5f, 1e-2f, -100.0f, 2e-6f};
    const size_t n = s.g.size();
    s.p.assign(n, 1.0f);
    s.pc = s.m = s.v = s.mc = s.vc = std::vector<float>(n, 0.0f);
    adam_step(s, Hyper{});
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(s.g[i]);
        const double sign = s.g[i] > 0 ? 1.0 : -1.0;
        const double g = std::fabs(s.g[i]);
        const double expected = 1.0 - 1e-3 * sign * g / (g + 1e-8);  // |g| / (|g| + eps)
        EXPECT_NEAR(s.p[i] - double(s.pc[i]), expected, 1e-9);
        EXPECT_EQ(s.mc[i], 0.0f);  // from zero moments the fused update is exact
        EXPECT_EQ(s.vc[i], 0.0f);
    }
}

TEST(CoreAdam, DecoupledDecayActsOnTheWeightAsLoadedBeforeTheStep) {
    // lr * wd * p = 0.2 comes off the loaded weight 2; a decay coupled into the
    // gradient would vanish under Adam's normalisation, and a decay applied
    // after the step would take 0.199.
    State s(1);
    s.p = {2.0f};
    s.g = {1e-3f};
    Hyper h;
    h.lr = 1e-2f;
    h.weight_decay = 10.0f;
    adam_step(s, h);
    const double expected = 2.0 - 0.2 - 1e-2 * (1e-3 / (1e-3 + 1e-8));
    EXPECT_NEAR(s.p[0] - double(s.pc[0]), expected, 1e-6);
}

TEST(CoreAdam, BetaOneZeroTakesTheGradientMinusThePendingCompensation) {
    State s(1);
    s.p = {1.0f};
    s.g = {2.0f};
    s.m = {5.0f};
    s.mc = {0.25f};
    s.v = {4.0f};
    Hyper h;
    h.beta1 = 0.0f;  // 0^step = 0, so the first bias correction is 1
    h.step = 3;
    const State before = s;
    adam_step(s, h);
    EXPECT_TRUE(same_float(s.m[0], 1.75f));
    EXPECT_TRUE(same_float(s.mc[0], 0.0f));
    State ref = before;
    coreref::adam_step(ref, 0, h);
    EXPECT_TRUE(same_float(s.p[0], ref.p[0]));
}

TEST(CoreAdam, ZeroGradientMovesTheWeightOnlyThroughItsCompensation) {
    State s(1);
    s.p = {1.0f};
    s.pc = {std::ldexp(1.0f, -24)};
    adam_step(s, Hyper{});
    EXPECT_TRUE(same_float(s.p[0], 1.0f - std::ldexp(1.0f, -24)));
    for (float x : {s.pc[0], s.m[0], s.v[0], s.mc[0], s.vc[0]}) EXPECT_TRUE(same_float(x, 0.0f));
}

TEST(CoreAdam, ZeroWeightDecaysAreSkipped) {
    // An infinite weight stays infinite when the decay is skipped; multiplied
    // by a zero decay it would be NaN.  NaN counts as a decay.
    struct Case {
        const char* desc;
        float weight_decay;
        float want_p;
    };
    const Case cases[] = {
        {"+0", 0.0f, inf},
        {"-0", -0.0f, inf},
        {"subnormal, flushed to zero", std::ldexp(1.0f, -130), inf},
        {"NaN", nan, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        State s(1);
        s.p = {inf};
        s.g = {1.0f};
        Hyper h;
        h.weight_decay = c.weight_decay;
        adam_step(s, h);
        EXPECT_TRUE(same_float(s.p[0], c.want_p));
    }
}

TEST(CoreAdam, MatchesThePlainReferenceBitForBit) {
    struct Case {
        const char* desc;
        Hyper h;
    };
    const Case cases[] = {
        {"defaults, first step", {1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, 1}},
        {"late step: bias corrections near 1", {1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, 10000}},
        {"decoupled weight decay", {3e-4f, 0.9f, 0.999f, 1e-8f, 0.01f, 7}},
        {"negative weight decay", {3e-4f, 0.9f, 0.999f, 1e-8f, -0.05f, 2}},
        {"beta1 = 0", {1e-2f, 0.0f, 0.99f, 1e-6f, 0.0f, 4}},
        {"beta2 = 0", {1e-2f, 0.5f, 0.0f, 1e-6f, 0.0f, 3}},
        {"eps dominates the denominator", {1e-3f, 0.8f, 0.9f, 1.0f, 0.1f, 12}},
        {"NaN weight decay poisons every weight", {1e-3f, 0.9f, 0.999f, 1e-8f, nan, 2}},
        {"step 0: infinite bias corrections, unguarded", {1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, 0}},
    };
    // Ragged count; moments, compensations and gradients of mixed magnitude
    // chosen so that no intermediate reaches the flushed range.
    std::mt19937 rng(1104);
    const size_t n = 777;
    State start(n);
    for (size_t i = 0; i < n; ++i) {
        start.p[i] = random_float(rng, -3, 3);
        start.pc[i] = std::ldexp(random_float(rng, 0, 0), -28);
        start.g[i] = random_float(rng, -10, 3);
        start.m[i] = random_float(rng, -12, 2);
        start.v[i] = std::fabs(random_float(rng, -20, 6));
        start.mc[i] = std::ldexp(random_float(rng, -12, 2), -26);
        start.vc[i] = std::ldexp(random_float(rng, -20, 6), -26);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        State got = start, want = start;
        adam_step(got, c.h);
        for (size_t i = 0; i < n; ++i) coreref::adam_step(want, i, c.h);
        int mismatches = 0;
        for (size_t i = 0; i < n && mismatches < 5; ++i) {
            const bool same = same_float(got.p[i], want.p[i]) && same_float(got.pc[i], want.pc[i]) &&
                              same_float(got.m[i], want.m[i]) && same_float(got.v[i], want.v[i]) &&
                              same_float(got.mc[i], want.mc[i]) && same_float(got.vc[i], want.vc[i]);
            if (!same) {
                ++mismatches;
                ADD_FAILURE() << "element " << i << ": p " << got.p[i] << " vs " << want.p[i]
                              << ", pc " << got.pc[i] << " vs " << want.pc[i];
            }
        }
    }
}

TEST(CorePrecision, LongAdamRunStaysCloserToFloat64ThanPlainFloat) {
    // 2000 steps of lr = 1e-6 on weights near 1: each step is a few ulps of
    // the weight, so plain float32 rounds away part of every step, while the
    // compensated pair keeps it.  Distances are to the same Adam in float64.
    const int n = 256, steps = 2000;
    Hyper h;
    h.lr = 1e-6f;
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    State s(n);
    std::vector<float> pf(n), mf(n, 0.0f), vf(n, 0.0f);
    std::vector<double> pd(n), md(n, 0.0), vd(n, 0.0);
    for (int i = 0; i < n; ++i) s.p[i] = pf[i] = float(pd[i] = 1.0 + i / 256.0);
    DeviceArray p(s.p), pc(n, 0.0f), g(n, 0.0f), m(n, 0.0f), v(n, 0.0f), mc(n, 0.0f), vc(n, 0.0f);
    for (int k = 1; k <= steps; ++k) {
        for (int i = 0; i < n; ++i) s.g[i] = 0.1f + noise(rng);
        ASSERT_EQ(cudaMemcpy(g.get(), s.g.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(eft_adam_step(p.get(), pc.get(), g.get(), m.get(), v.get(), mc.get(), vc.get(), h.lr,
                                h.beta1, h.beta2, h.eps, h.weight_decay, k, n),
                  cudaSuccess);
        const float c1 = 1.0f - std::pow(h.beta1, float(k)), c2 = 1.0f - std::pow(h.beta2, float(k));
        const double d1 = 1.0 - std::pow(double(h.beta1), k), d2 = 1.0 - std::pow(double(h.beta2), k);
        for (int i = 0; i < n; ++i) {
            const float gf = s.g[i];
            mf[i] = h.beta1 * mf[i] + (1.0f - h.beta1) * gf;
            vf[i] = h.beta2 * vf[i] + (1.0f - h.beta2) * gf * gf;
            pf[i] -= h.lr * (mf[i] / c1) / (std::sqrt(vf[i] / c2) + h.eps);
            const double gd = gf;
            md[i] = double(h.beta1) * md[i] + (1.0 - double(h.beta1)) * gd;
            vd[i] = double(h.beta2) * vd[i] + (1.0 - double(h.beta2)) * gd * gd;
            pd[i] -= double(h.lr) * (md[i] / d1) / (std::sqrt(vd[i] / d2) + double(h.eps));
        }
    }
    const std::vector<float> pk = p.read(), pck = pc.read();
    double compensated = 0.0, plain = 0.0;
    for (int i = 0; i < n; ++i) {
        compensated = std::max(compensated, std::fabs(double(pk[i]) - double(pck[i]) - pd[i]));
        plain = std::max(plain, std::fabs(double(pf[i]) - pd[i]));
    }
    std::printf("Adam, %d steps of lr 1e-6: max distance to float64: compensated %.3g, plain "
                "float32 %.3g (ratio %.1f)\n",
                steps, compensated, plain, plain / compensated);
    RecordProperty("compensated_distance", std::to_string(compensated));
    RecordProperty("plain_float32_distance", std::to_string(plain));
    EXPECT_GT(plain, 1000.0 * compensated);  // measured: about 2.4e5
}

}  // namespace
