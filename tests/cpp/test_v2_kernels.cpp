// Seeding and step kernels of liborvanta_v2 against the plain scalar model of
// v2_reference.h (proving/cpp/), bit for bit over the whole state and param,
// after every call of a sequence of seedings and steps.
#include <cpu_cuda_testing.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing.h"
#include "v2_reference.h"

using namespace proving;

namespace {

struct SizeCase {
    int n;
    const char* why;
};

// Sizes straddle the 16-element block and the 32-thread warp. 4099 = 16 * 256 + 3 fills sixteen
// thread blocks of 256 and leaves a 3-element last block.
const SizeCase kSizes[] = {
    {1, "one element: its own scales; the rest of the warp has no element"},
    {15, "one partial block"},
    {16, "one full block"},
    {17, "element 16 alone in block 1"},
    {19, "partial second block; spare nibble and bit pairs in the last bytes"},
    {33, "a second warp with a single element"},
    {4099, "many warps and thread blocks, partial last block"},
};

// Zero gives all-zero gradients; NonFinite puts NaN and infinities into a normal draw.
enum class Grad { Normal, NonFinite, Zero };

// A step value also feeds the reference's bias corrections, 1 - beta^step.
struct Call {
    const char* why;
    bool seed;         // call init (with a fresh param) instead of step
    int step;
    float lr, beta1, beta2, eps;
    Grad grad;
    bool garbage;      // write garbage into param before the call
};

// Order matters. The first call must be a step, so that seeding happens inside a step. Step 0
// gives bias corrections 1 - beta^0 = 0. On the last row, beta2 = 1.5 at step 1 gives 1 - 1.5 =
// -0.5, so v_hat falls below 0.
const Call kCalls[] = {
    {"first step seeds from param, then steps", false, 1, 1e-3f, 0.9f, 0.999f, 1e-8f, Grad::Normal, false},
    {"NaN and infinite gradients", false, 2, 1e-3f, 0.9f, 0.999f, 1e-8f, Grad::NonFinite, false},
    {"garbage in param is overwritten", false, 3, 1e-2f, 0.9f, 0.99f, 1e-6f, Grad::Normal, true},
    {"step 0: bias corrections 0, moments advance", false, 0, 1e-3f, 0.9f, 0.999f, 1e-8f, Grad::Normal, false},
    {"zero gradients: v takes its floor", false, 4, 1e-3f, 0.9f, 0.999f, 1e-8f, Grad::Zero, false},
    {"re-seeding keeps the moments", true, 0, 0, 0, 0, 0, Grad::Normal, false},
    {"large steps move the weights", false, 5, 0.1f, 0.5f, 0.9f, 1e-3f, Grad::Normal, true},
    {"small steps build up a compensation", false, 6, 1e-6f, 0.9f, 0.999f, 1e-8f, Grad::Normal, false},
    {"more NaN and infinite gradients", false, 7, 1e-4f, 0.8f, 0.95f, 1e-8f, Grad::NonFinite, true},
    {"beta2 above 1: v_hat below 0 takes its floor", false, 1, 1e-9f, 0.9f, 1.5f, 1e-8f, Grad::Normal, false},
};

// Weights of mixed magnitudes, some exact halves (zero residual), one block of
// zeros when there is room for it.
std::vector<float> random_weights(int n, std::mt19937& rng) {
    // Kind 0 rounds through half precision, so the weight is an exact half with zero residual.
    // Kind 1 sits near 1, kind 2 is large, and kinds 3 to 5 are plain normals.
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 5);
    std::vector<float> w(n);
    for (int i = 0; i < n; ++i) {
        switch (kind(rng)) {
            case 0: w[i] = from_half(to_half(normal(rng))); break;
            case 1: w[i] = 1.0f + 1e-4f * normal(rng); break;
            case 2: w[i] = 100.0f * normal(rng); break;
            default: w[i] = normal(rng); break;
        }
        // Elements 16 to 31 form the second 16-element block, made all zero when n > 32.
        if (n > 32 && i >= 16 && i < 32) w[i] = 0.0f;
    }
    return w;
}

std::vector<float> gradients(int n, Grad kind, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> g(n, 0.0f);
    if (kind == Grad::Zero) return g;
    // Every third gradient is scaled by 1e-3, so blocks mix small and ordinary magnitudes.
    for (int i = 0; i < n; ++i) g[i] = normal(rng) * (i % 3 == 0 ? 1e-3f : 1.0f);
    if (kind == Grad::NonFinite) {
        const float bad[] = {NAN, INFINITY, -INFINITY};
        // Every fifth element cycles NaN, +inf, -inf: index 0 gets NaN, 5 gets +inf, 10 gets -inf,
        // and 15 gets NaN again.
        for (int i = 0; i < n; i += 5) g[i] = bad[(i / 5) % 3];
    }
    return g;
}

// Compares bit patterns but lets any two NaNs match whatever their payload. Stops at the first
// mismatch and writes its index to where.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b, int* where) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (bits(a[i]) != bits(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) {
            *where = static_cast<int>(i);
            return false;
        }
    }
    return true;
}

void reference_step(v2ref::State& ref, std::vector<float>& ref_param, const std::vector<float>& grad,
                    const Call& call) {
    // Bias corrections are computed in float with powf, as 1 - beta^step; step 0 makes both 0.
    const v2ref::Hyper hyper{call.lr, call.beta1, call.beta2, call.eps,
                             1.0f - powf(call.beta1, static_cast<float>(call.step)),
                             1.0f - powf(call.beta2, static_cast<float>(call.step))};
    v2ref::step(ref, ref_param.data(), grad.data(), hyper);
}

void expect_same_state(const compact_eft_adam_v2_state* h, const v2ref::State& ref,
                       const std::vector<float>& param, const std::vector<float>& ref_param) {
    // Steps launch asynchronously, so the device is synchronized before the state and param are
    // read back.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(v2ref::first_difference(v2ref::read_state(h), ref), "");
    int where = -1;
    EXPECT_TRUE(same_floats(param, ref_param, &where))
        << "param[" << where << "] = " << param[where] << ", expected " << ref_param[where];
}

class V2Kernels : public ::testing::TestWithParam<SizeCase> {};

TEST_P(V2Kernels, MatchPlainReferenceOverSeedingsAndSteps) {
    const int n = GetParam().n;
    // The seed depends on n, so each size has its own reproducible draws.
    std::mt19937 rng(1234u + n);
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    ASSERT_NE(h, nullptr);
    v2ref::State ref(n);
    std::vector<float> param = random_weights(n, rng);
    std::vector<float> ref_param = param;
    bool seeded = false;

    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.why);
        // Garbage goes into param only, not ref_param. A match afterwards shows the step overwrote
        // param with the weights decoded from its state.
        if (call.garbage) {
            for (int i = 0; i < n; ++i) param[i] = i % 2 ? NAN : 1e30f;
        }
        if (call.seed) {
            // Device and reference seed from the same new draw.
            param = random_weights(n, rng);
            ref_param = param;
            ASSERT_EQ(compact_eft_adam_v2_init(h, param.data()), 0);
            v2ref::seed(ref, ref_param.data());
        } else {
            const std::vector<float> grad = gradients(n, call.grad, rng);
            ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), call.lr, call.beta1,
                                               call.beta2, call.eps, call.step), 0);
            // The device seeds inside its first step, so the reference seeds from the same param
            // just before its first step.
            if (!seeded) v2ref::seed(ref, ref_param.data());
            reference_step(ref, ref_param, grad, call);
        }
        // After any call, seeding or step, the handle counts as seeded, so the reference never
        // seeds again on the step path.
        seeded = true;
        expect_same_state(h, ref, param, ref_param);
    }
    compact_eft_adam_v2_destroy(h);
}

// A state holding anything its buffers can hold, not only what steps leave:
// scales that are negative, zero, huge, infinite or NaN, every half pattern,
// every code the tables have.  So a NaN reaches the fp4 quantizer (it takes
// -6) and the int2 quantizer (code 3), a second moment reads back below 0 (it
// counts as 0) or infinite (v_new is NaN and takes the floor).
v2ref::State arbitrary_state(int n, std::mt19937& rng) {
    // pick ranges over twice the pool size, so about half of the scales come from the pool of
    // special values and the rest from a normal draw.
    const float pool[] = {0.0f, -0.0f, 1e-3f, 0.25f, -2.5f, 1e4f, 1e30f, INFINITY, -INFINITY, NAN};
    // code4 stops at 14, so each nibble byte packs two codes from 0 to 14. The 2-bit buffers take
    // any byte, and the halves any 16-bit pattern.
    std::uniform_int_distribution<int> pick(0, 2 * std::size(pool) - 1), code4(0, 14), byte(0, 255);
    std::uniform_int_distribution<unsigned> half(0, 0xffff);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    v2ref::State s(n);
    for (std::vector<float>* scales : {&s.w_s, &s.m4_s, &s.m2_s, &s.v4_s, &s.v2_s})
        for (float& x : *scales) {
            const int k = pick(rng);
            x = k < static_cast<int>(std::size(pool)) ? pool[k] : normal(rng);
        }
    for (std::vector<uint8_t>* d : {&s.w_res, &s.m4, &s.v4})
        for (uint8_t& b : *d) b = static_cast<uint8_t>(code4(rng) | code4(rng) << 4);
    for (std::vector<uint8_t>* d : {&s.m2, &s.v2})
        for (uint8_t& b : *d) b = static_cast<uint8_t>(byte(rng));
    for (std::vector<uint16_t>* h : {&s.w_fp16, &s.comp})
        for (uint16_t& x : *h) x = static_cast<uint16_t>(half(rng));
    return s;
}

TEST_P(V2Kernels, StepsFromAnArbitraryStateMatchPlainReference) {
    const int n = GetParam().n;
    std::mt19937 rng(4321u + n);
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    ASSERT_NE(h, nullptr);
    std::vector<float> param(n, 0.0f);
    // Init on zero weights marks the handle seeded, so no step reseeds over the arbitrary state.
    // write_state then replaces everything init wrote.
    ASSERT_EQ(compact_eft_adam_v2_init(h, param.data()), 0);  // marks it seeded
    v2ref::State ref = arbitrary_state(n, rng);
    v2ref::write_state(h, ref);
    std::vector<float> ref_param = param;
    for (const Call& call : kCalls) {
        // A seeding call would replace the arbitrary state, so only steps run here.
        if (call.seed) continue;
        SCOPED_TRACE(call.why);
        const std::vector<float> grad = gradients(n, call.grad, rng);
        ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), call.lr, call.beta1,
                                           call.beta2, call.eps, call.step), 0);
        reference_step(ref, ref_param, grad, call);
        expect_same_state(h, ref, param, ref_param);
    }
    compact_eft_adam_v2_destroy(h);
}

// Each size becomes a test named n1, n15, and so on.
INSTANTIATE_TEST_SUITE_P(Sizes, V2Kernels, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return "n" + std::to_string(info.param.n);
                         });

}  // namespace

namespace {

// Adam on weights near 1 with learning rates around a float32 unit in the last
// place: float32 Adam rounds part of every update away; the v2 state keeps the
// rounding error of each update in its compensation but re-quantizes the
// weight's remainder at every step.  Both run against Adam in float64 on the
// same gradients; the test reports the ratio of their errors (float32 / v2)
// for gradients that differ per element and for one constant gradient.
struct PrecisionRun {
    // moved is the rms distance float64 Adam travelled from w0. The two errors are the rms
    // distances of float32 Adam and of the v2 weights from float64 Adam.
    double moved, err_float32, err_v2;
};

// Seed 7 fixes the run. Weights start in [0.99, 1.01], and each element keeps one drift value as
// its share of the gradient.
PrecisionRun adam_near_one(float lr, bool noisy, int n, int steps) {
    const float beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> spread(-0.01f, 0.01f);
    std::normal_distribution<float> noise(0.0f, 1.0f);

    std::vector<float> w0(n), drift(n);
    for (int i = 0; i < n; ++i) {
        w0[i] = 1.0f + spread(rng);
        drift[i] = noise(rng);
    }
    std::vector<float> param = w0, w32 = w0, m32(n, 0), v32(n, 0), grad(n);
    std::vector<double> w64(w0.begin(), w0.end()), m64(n, 0), v64(n, 0);
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    EXPECT_NE(h, nullptr);
    for (int t = 1; t <= steps; ++t) {
        // The constant gradient 0.1 gives m_hat = 0.1 and sqrt(v_hat) = 0.1, so each update is
        // about lr, and 3000 steps at 1e-6 move about 3e-3.
        for (int i = 0; i < n; ++i) grad[i] = noisy ? 0.1f * drift[i] + 0.1f * noise(rng) : 0.1f;
        EXPECT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), lr, beta1, beta2, eps, t), 0);
        // The float32 model takes its bias corrections in float, the float64 model in double, each
        // at its own precision.
        const float bc1 = 1.0f - std::pow(beta1, static_cast<float>(t));
        const float bc2 = 1.0f - std::pow(beta2, static_cast<float>(t));
        const double bc1d = 1.0 - std::pow(double(beta1), t), bc2d = 1.0 - std::pow(double(beta2), t);
        for (int i = 0; i < n; ++i) {
            const float g = grad[i];
            m32[i] = beta1 * m32[i] + (1.0f - beta1) * g;
            v32[i] = beta2 * v32[i] + (1.0f - beta2) * g * g;
            w32[i] -= lr * (m32[i] / bc1) / (std::sqrt(v32[i] / bc2) + eps);
            const double gd = g;
            m64[i] = double(beta1) * m64[i] + (1.0 - double(beta1)) * gd;
            v64[i] = double(beta2) * v64[i] + (1.0 - double(beta2)) * gd * gd;
            w64[i] -= double(lr) * (m64[i] / bc1d) / (std::sqrt(v64[i] / bc2d) + double(eps));
        }
    }
    // param is written by asynchronous steps, so the device is synchronized before it is read.
    cudaDeviceSynchronize();
    compact_eft_adam_v2_destroy(h);
    // rms over the n elements of the difference given by diff(i).
    auto rms = [n](auto&& diff) {
        double sum = 0;
        for (int i = 0; i < n; ++i) sum += diff(i) * diff(i);
        return std::sqrt(sum / n);
    };
    return {rms([&](int i) { return w64[i] - w0[i]; }), rms([&](int i) { return w32[i] - w64[i]; }),
            rms([&](int i) { return param[i] - w64[i]; })};
}

TEST(V2Precision, SmallStepsOnWeightsNearOneAgainstFloat64Adam) {
    const int n = 512, steps = 3000;
    struct Row { float lr; bool noisy; const char* why; };
    const Row rows[] = {
        {1e-6f, true, "noisy gradients, updates near a float32 unit in the last place"},
        {1e-4f, true, "noisy gradients, updates well above the float32 rounding"},
        {1e-6f, false, "one constant gradient: the moments quantize almost exactly"},
        {1e-4f, false, "one constant gradient, larger updates"},
    };
    for (const Row& r : rows) {
        const PrecisionRun run = adam_near_one(r.lr, r.noisy, n, steps);
        // A ratio above 1 means v2 stays closer to float64 Adam. The ratio is only printed and
        // recorded, never asserted.
        const double ratio = run.err_float32 / run.err_v2;
        std::printf("lr %g (%s), %d steps: rms distance moved %.3e, rms error against float64 Adam: "
                    "float32 Adam %.3e, v2 %.3e, ratio float32/v2 %.4g\n", double(r.lr), r.why,
                    steps, run.moved, run.err_float32, run.err_v2, ratio);
        RecordProperty(std::string("ratio: ") + r.why, std::to_string(ratio));
        EXPECT_TRUE(std::isfinite(run.err_v2) && std::isfinite(run.err_float32)) << r.why;
        // The only precision check is that the v2 error stays below the distance float64 Adam
        // moved.
        EXPECT_LT(run.err_v2, run.moved) << "the v2 weights follow Adam at all: " << r.why;
    }
}

}  // namespace
