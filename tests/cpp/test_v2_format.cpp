// The compressed state of liborvanta_v2: buffer sizes and order, fresh state,
// code tables, quantizer thresholds, the floor of the block scales and the
// scaled half-precision compensation.
#include <cpu_cuda_testing.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing.h"
#include "v2_reference.h"

using namespace proving;

namespace {

struct SizeCase {
    int n;
    std::vector<size_t> bytes;  // requests in record order
    const char* why;
};

const SizeCase kSizeCases[] = {
    {16, {32, 8, 4, 8, 4, 4, 4, 8, 4, 4, 4, 32}, "one full block: 116 bytes, 7.25 per element"},
    {17, {34, 9, 8, 9, 8, 5, 8, 9, 8, 5, 8, 34}, "a second block for one element: 145 bytes"},
    {1, {2, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 2}, "one element still takes whole bytes and scales"},
};

TEST(V2Format, CreateAllocatesEachBufferInRecordOrderAndDestroyFreesThem) {
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.why);
        const size_t live_before = cpucuda_live_allocations();
        cpucuda_alloc_clear();
        compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(c.n);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(cpucuda_alloc_count(), c.bytes.size());
        for (size_t k = 0; k < c.bytes.size(); ++k) {
            EXPECT_EQ(cpucuda_alloc_size(k), c.bytes[k]) << "request " << k;
            EXPECT_EQ(cpucuda_alloc_status(k), cudaSuccess) << "request " << k;
        }
        EXPECT_EQ(cpucuda_live_allocations(), live_before + 12);
        EXPECT_EQ(h->n, c.n);
        EXPECT_EQ(h->initialized, 0);
        compact_eft_adam_v2_destroy(h);
        EXPECT_EQ(cpucuda_live_allocations(), live_before);
    }
}

TEST(V2Format, FreshStateReadsBackAsZero) {
    const int n = 37;
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    ASSERT_NE(h, nullptr);
    const v2ref::State s = v2ref::read_state(h);
    EXPECT_EQ(v2ref::first_difference(s, v2ref::State(n)), "");
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bits(s.weight(i)), 0u);
        EXPECT_EQ(bits(s.first_moment(i)), 0u);
        EXPECT_EQ(bits(s.second_moment(i)), 0u);
        EXPECT_EQ(bits(s.compensation(i)), 0u);
    }
    compact_eft_adam_v2_destroy(h);
}

// Runs one step that cannot move the weight (step 0: bias corrections 0, the
// update is not finite) on a state given by the caller; returns the new state
// and writes the decoded weights to param.
v2ref::State step_without_update(const v2ref::State& start, std::vector<float>& param,
                                 float beta1 = 0.9f) {
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(start.n);
    v2ref::write_state(h, start);
    EXPECT_EQ(compact_eft_adam_v2_init(h, param.data()), 0);  // marks it seeded
    v2ref::write_state(h, start);
    const std::vector<float> grad(start.n, 0.0f);
    EXPECT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), 1e-3f, beta1, 0.999f, 1e-8f, 0), 0);
    cudaDeviceSynchronize();
    v2ref::State out = v2ref::read_state(h);
    compact_eft_adam_v2_destroy(h);
    return out;
}

TEST(V2Format, Fp4CodesDecodeToTheirTableValues) {
    // Weight half 0 and residual scale 1: the decoded weight is the table value
    // itself, a half, so the step re-encodes it exactly and hands it to param.
    v2ref::State s(16);
    s.w_s[0] = 1.0f;
    for (int code = 0; code < 15; ++code) v2ref::State::set_nib(s.w_res, code, code);
    std::vector<float> param(16, 0.0f);
    step_without_update(s, param);
    const float expected[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.5f, -1, -1.5f, -2, -3, -4, -6, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(param[i], expected[i]) << "code " << i;
}

// Residuals q * 2^-15 on top of the half 1.0 (less than half a half-precision
// step either side): the block maximum 6 * 2^-15 makes the scale exactly 2^-15
// (6 * 0.166666672 rounds to 1), so each residual reaches the quantizer as q.
TEST(V2Format, Fp4QuantizerMidpointsTakeTheLargerValue) {
    struct Row { float q; int code; const char* why; };
    const Row rows[16] = {
        {6, 7, "the block maximum takes 6"},   {1.75f, 4, "1.75 gives 2"},
        {-1.75f, 10, "-1.75 gives -1.5"},      {-0.25f, 0, "-0.25 gives 0"},
        {5, 7, "5 gives 6"},                   {0.25f, 1, "0.25 gives 0.5"},
        {0.75f, 2, "0.75 gives 1"},            {1.25f, 3, "1.25 gives 1.5"},
        {2.5f, 5, "2.5 gives 3"},              {3.5f, 6, "3.5 gives 4"},
        {-0.75f, 8, "-0.75 gives -0.5"},         {-1.25f, 9, "-1.25 gives -1"},
        {-2.5f, 11, "-2.5 gives -2"},          {-3.5f, 12, "-3.5 gives -3"},
        {-5, 13, "-5 gives -4"},               {-6, 14, "-6 gives -6"},
    };
    std::vector<float> param(16);
    for (int j = 0; j < 16; ++j) param[j] = 1.0f + std::ldexp(rows[j].q, -15);
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(16);
    ASSERT_EQ(compact_eft_adam_v2_init(h, param.data()), 0);
    cudaDeviceSynchronize();
    const v2ref::State s = v2ref::read_state(h);
    EXPECT_EQ(s.w_s[0], std::ldexp(1.0f, -15));
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(s.w_fp16[j], to_half(1.0f)) << rows[j].why;
        EXPECT_EQ(s.nib(s.w_res, j), rows[j].code) << rows[j].why;
    }
    compact_eft_adam_v2_destroy(h);
}

// With beta1 = 0 and m = 0 the new first moment is the gradient itself.  A
// block maximum 6 * 2^-10 (level-1 value 6, residual 0) next to values below a
// quarter of the level-1 scale (value 0, residual the value) leaves the
// level-2 quantizer the residuals r / s2 of the table, with s2 = 2^-13.
TEST(V2Format, Int2QuantizerThresholds) {
    const float below = std::nextafter(0.6667f, 0.0f);
    struct Row { float q; int code; const char* why; };
    const Row rows[] = {
        {1, 3, "the level-2 maximum"},       {0.6667f, 3, "0.6667 gives 1"},
        {-0.6667f, 1, "-0.6667 gives -0.3333"}, {0, 2, "0 gives 0.3333"},
        {below, 2, "just below 0.6667"},     {-below, 1, "just above -0.6667"},
        {-1, 0, "-1 gives -1"},              {-0.7f, 0, "below -0.6667"},
    };
    const int n = 9;
    std::vector<float> grad(n), param(n, 1.0f);
    grad[0] = std::ldexp(6.0f, -10);
    for (int j = 0; j < 8; ++j) grad[j + 1] = std::ldexp(rows[j].q, -13);
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), 1e-3f, 0.0f, 0.999f, 1e-8f, 1), 0);
    cudaDeviceSynchronize();
    const v2ref::State s = v2ref::read_state(h);
    EXPECT_EQ(s.m4_s[0], std::ldexp(1.0f, -10));
    EXPECT_EQ(s.m2_s[0], std::ldexp(1.0f, -13));
    EXPECT_EQ(s.pair(s.m2, 0), 2) << "residual 0 of the level-1 maximum";
    for (int j = 0; j < 8; ++j) EXPECT_EQ(s.pair(s.m2, j + 1), rows[j].code) << rows[j].why;
    compact_eft_adam_v2_destroy(h);
}

TEST(V2Format, AllZeroBlocksTakeTheScaleFloor) {
    // Weights that are halves leave residuals of 0; zero gradients on zero
    // moments give m = 0 and v at its floor 1e-10.
    const int n = 20;
    std::vector<float> param(n, 0.5f), grad(n, 0.0f);
    compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(n);
    ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), 1e-3f, 0.9f, 0.999f, 1e-8f, 1), 0);
    cudaDeviceSynchronize();
    const v2ref::State s = v2ref::read_state(h);
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(s.w_s[g], 1.66666675e-13f);
        EXPECT_EQ(s.m4_s[g], 1.66666675e-13f);
        EXPECT_EQ(s.m2_s[g], 9.99999996e-13f);
        EXPECT_EQ(s.v4_s[g], 1e-10f * 0.166666672f);
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(s.nib(s.w_res, i), 0);
        EXPECT_EQ(s.nib(s.m4, i), 0);
        EXPECT_EQ(s.pair(s.m2, i), 2) << "0 counts as non-negative";
        EXPECT_EQ(s.nib(s.v4, i), 7) << "every element holds the block maximum";
        EXPECT_EQ(param[i], 0.5f);
    }
    EXPECT_EQ(s.first_moment(0), 3.33299984e-13f);
    compact_eft_adam_v2_destroy(h);
}

TEST(V2Format, CompensationIsAHalfScaledBy1e7) {
    struct Row { float c; float half_value; float read_back; const char* why; };
    const Row rows[] = {
        {1e-6f, 10.0f, 9.99999997e-07f, "1e-6 stores 10"},
        {1e-9f, 0.01000213623046875f, 1.00021369e-09f, "1e-9 stores the half nearest 0.01"},
        {-1e-6f, -10.0f, -9.99999997e-07f, "the sign is kept"},
        {0.007f, INFINITY, INFINITY, "scaled magnitudes of 65520 and more are infinite"},
    };
    // The state holds the encoded half; a step without update decodes it and
    // encodes it again unchanged.
    v2ref::State s(4);
    for (int i = 0; i < 4; ++i) {
        const uint16_t stored = to_half(rows[i].c * 10000000.0f);
        EXPECT_EQ(from_half(stored), rows[i].half_value) << rows[i].why;
        s.comp[i] = stored;
        EXPECT_EQ(s.compensation(i), rows[i].read_back) << rows[i].why;
    }
    std::vector<float> param(4, 0.0f);
    const v2ref::State out = step_without_update(s, param);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.comp[i], s.comp[i]) << rows[i].why;
}

// The step itself encodes a compensation it has just computed.  With beta1 =
// beta2 = eps = 0 at step 1 and a gradient of +-1 the update is exactly +-lr;
// on the weight 64 (a half, residual 0) an update of 1e-6 or 1e-9 rounds away
// whole, so the compensation is the update with the opposite sign.
TEST(V2Format, StepEncodesItsCompensationTimes1e7) {
    struct Row { float lr; float half_value; const char* why; };
    const Row rows[] = {
        {1e-6f, 10.0f, "1e-6 stores 10"},
        {1e-9f, 0.01000213623046875f, "1e-9 stores the half nearest 0.01"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<float> param = {64.0f, 64.0f};
        const std::vector<float> grad = {1.0f, -1.0f};
        compact_eft_adam_v2_state* h = compact_eft_adam_v2_create(2);
        ASSERT_EQ(compact_eft_adam_v2_step(h, param.data(), grad.data(), r.lr, 0.0f, 0.0f, 0.0f, 1), 0);
        cudaDeviceSynchronize();
        const v2ref::State s = v2ref::read_state(h);
        EXPECT_EQ(from_half(s.comp[0]), r.half_value) << "a decrease held back";
        EXPECT_EQ(from_half(s.comp[1]), -r.half_value) << "an increase held back";
        EXPECT_EQ(param, std::vector<float>({64.0f, 64.0f}));
        compact_eft_adam_v2_destroy(h);
    }
}

}  // namespace
