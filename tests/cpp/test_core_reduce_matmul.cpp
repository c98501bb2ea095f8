// eft_reduce_sum and eft_matmul: the values they are known to give, an
// independent plain reference of the same arithmetic for every size class
// (partial blocks and warps, ragged tiles), and the precision each one
// guarantees measured against exact arithmetic.
#include "orvanta_core.h"

#include "core_reference.h"
#include "testing.h"

#include <climits>
#include <limits>

using namespace proving;
using coreref::Total;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float u = std::ldexp(1.0f, -24);

// ---------------------------------------------------------------------------
// Reduction
// ---------------------------------------------------------------------------

Total reduce(const std::vector<float>& x) {
    DeviceArray src(x), out(1, 7.0f), out_comp(1, 7.0f);
    EXPECT_EQ(eft_reduce_sum(src.get(), out.get(), out_comp.get(), static_cast<int>(x.size())),
              cudaSuccess);
    return {out.at(0), out_comp.at(0)};
}

TEST(CoreReduce, GivenValues) {
    struct Case {
        const char* desc;
        std::vector<float> x;
        Total want;
    };
    std::vector<float> two_blocks(513, 1.0f);
    two_blocks[512] = 0.5f;  // thread 0 of block 1 holds the only element of its block
    const Case cases[] = {
        {"the small element survives as the compensation", {1.0f, u}, {1.0f, -u}},
        {"two halves of an ulp add up; a plain float sum stays at 1", {1.0f, u, u},
         {1.0f + 2 * u, 0.0f}},
        {"n = 1", {-3.5f}, {-3.5f, 0.0f}},
        {"n = 513: the second block holds one element", two_blocks, {512.5f, 0.0f}},
        {"an infinite element makes both NaN", {1.0f, inf, 2.0f},
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const Total got = reduce(c.x);
        EXPECT_TRUE(same_float(got.output, c.want.output));
        EXPECT_TRUE(same_float(got.output_comp, c.want.output_comp));
    }
    float plain = 0.0f;
    for (float x : {1.0f, u, u}) plain += x;
    EXPECT_EQ(plain, 1.0f);
}

TEST(CoreReduce, MatchesThePlainReference) {
    // One and two blocks are bit for bit (two block totals meet in either
    // order with the same result); partial warps and blocks included.
    std::mt19937 rng(105);
    for (int n : {1, 2, 15, 16, 17, 31, 33, 255, 256, 257, 300, 511, 512, 513, 777, 1024}) {
        SCOPED_TRACE(n);
        std::vector<float> x(n);
        for (float& v : x) v = random_float(rng, -12, 12);
        const Total got = reduce(x);
        Total want = coreref::reduce_block(x, 0);
        if (n > 512) {
            const Total second = coreref::reduce_block(x, 1);
            want.output += second.output;
            want.output_comp += second.output_comp;
        }
        EXPECT_TRUE(same_float(got.output, want.output));
        EXPECT_TRUE(same_float(got.output_comp, want.output_comp));
    }
}

TEST(CoreReduce, ManyBlocksAddTheirTotalsLikeAFloatSum) {
    // Across blocks the totals meet through float atomics in any order: the
    // result is within the plain-float-sum bound of the exact sum of the
    // block pairs, whatever the order (checked over several seeds).
    std::mt19937 rng(9);
    const int n = 40000;  // 79 blocks
    const int blocks = (n + 511) / 512;
    std::vector<float> x(n);
    for (float& v : x) v = random_float(rng, -10, 10);
    double sum_abs_s = 0.0, sum_abs_c = 0.0;
    long double exact_s = 0.0L, exact_c = 0.0L;
    for (int b = 0; b < blocks; ++b) {
        const Total t = coreref::reduce_block(x, b);
        exact_s += t.output;
        exact_c += t.output_comp;
        sum_abs_s += std::fabs(t.output);
        sum_abs_c += std::fabs(t.output_comp);
    }
    const double gamma = (blocks - 1) * std::ldexp(1.0, -24) * 1.001;
    for (unsigned long long seed : {1ull, 2ull, 3ull}) {
        cpucuda_set_seed(seed);
        const Total got = reduce(x);
        EXPECT_LE(std::fabs(got.output - exact_s), gamma * sum_abs_s);
        EXPECT_LE(std::fabs(got.output_comp - exact_c), gamma * sum_abs_c + 1e-30);
    }
}

TEST(CorePrecision, OneBlockIsAKahanSum) {
    // 512 elements of mixed sign and magnitude, exact sum in dyadic
    // arithmetic: the compensated total stays within 2u * sum|x|.
    std::mt19937 rng(2024);
    const int n = 512;
    std::vector<float> x(n);
    Dyadic exact;
    double sum_abs = 0.0;
    float plain = 0.0f;
    for (float& v : x) {
        v = random_float(rng, -20, 20);
        exact = plus(exact, dyadic(v));
        sum_abs += std::fabs(v);
        plain += v;
    }
    const Total got = reduce(x);
    const double err = to_double(plus(plus(dyadic(got.output), negated(dyadic(got.output_comp))),
                                      negated(exact)));
    const double plain_err = to_double(plus(dyadic(plain), negated(exact)));
    const double bound = 2 * std::ldexp(1.0, -24) * sum_abs;
    std::printf("one block of %d: compensated error %.3g, plain float error %.3g, "
                "Kahan bound 2u*sum|x| = %.3g\n",
                n, std::fabs(err), std::fabs(plain_err), bound);
    RecordProperty("compensated_error", std::to_string(std::fabs(err)));
    RecordProperty("plain_float_error", std::to_string(std::fabs(plain_err)));
    EXPECT_LE(std::fabs(err), bound);
}

// ---------------------------------------------------------------------------
// Matrix product
// ---------------------------------------------------------------------------

struct Matrix {
    int rows, cols;
    std::vector<float> v;
    Matrix(int r, int c, float fill = 0.0f) : rows(r), cols(c), v(size_t(r) * c, fill) {}
    float& at(int r, int c) { return v[size_t(r) * cols + c]; }
};

Matrix random_matrix(std::mt19937& rng, int rows, int cols) {
    Matrix m(rows, cols);
    for (float& x : m.v) x = random_float(rng, -8, 8);
    return m;
}

Matrix identity(int n) {
    Matrix m(n, n);
    for (int i = 0; i < n; ++i) m.at(i, i) = 1.0f;
    return m;
}

// C = A * B through the library; C starts at 7 everywhere.
std::vector<float> matmul(const Matrix& a, const Matrix& b, int M, int K, int N) {
    DeviceArray da(a.v.empty() ? std::vector<float>{0.0f} : a.v);
    DeviceArray db(b.v.empty() ? std::vector<float>{0.0f} : b.v);
    DeviceArray dc(size_t(M) * N, 7.0f);
    EXPECT_EQ(eft_matmul(da.get(), db.get(), dc.get(), M, K, N), cudaSuccess);
    return dc.read();
}

std::vector<float> matmul(const Matrix& a, const Matrix& b) {
    return matmul(a, b, a.rows, a.cols, b.cols);
}

// The plain reference of a * b.
std::vector<float> reference_matmul(const Matrix& a, const Matrix& b) {
    return coreref::matmul(a.v, b.v, a.rows, a.cols, b.cols);
}

TEST(CoreMatmul, GivenValues) {
    Matrix third(1, 1, 1.0f / 3.0f);
    EXPECT_TRUE(same_float(matmul(third, third)[0], 0.11111111194f));  // rounded product: ...939

    // K = 0 (M = N = 2): no tile, every element written as 0.
    EXPECT_EQ(matmul(Matrix(2, 0), Matrix(0, 2), 2, 0, 2), std::vector<float>(4, 0.0f));
}

TEST(CoreMatmul, AnInnerDimensionWhoseTileCountWrapsIsRefused) {
    // Refused before any launch, so A and B are never read: one element each
    // stands in for the operands this K would need.
    DeviceArray a(1, 1.0f), b(1, 1.0f);
    DeviceArray c(1, 42.0f);
    for (int K : {INT_MAX - 14, INT_MAX}) {
        SCOPED_TRACE(K);
        cpucuda_launch_clear();
        EXPECT_EQ(eft_matmul(a.get(), b.get(), c.get(), 1, K, 1), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cpucuda_launch_count(), 0u);
        EXPECT_EQ(c.read(), std::vector<float>{42.0f}) << "C untouched";
    }
}

TEST(CoreMatmul, IdentityLeavesTheOtherOperandExact) {
    std::mt19937 rng(11);
    for (int n : {1, 16, 17, 33}) {
        SCOPED_TRACE(n);
        const Matrix b = random_matrix(rng, n, 19);
        EXPECT_EQ(matmul(identity(n), b), b.v);
        const Matrix a = random_matrix(rng, 5, n);
        EXPECT_EQ(matmul(a, identity(n)), a.v);
    }
}

TEST(CoreMatmul, ARaggedLastTileFoldsTheCompensationAFullOneDropsIt) {
    // Row of A times a column of ones.  Adding 1.2182456 to 0.14121562 leaves
    // a compensation that a step with a zero product folds into the sum (one
    // ulp lower).  Both are the last two real products: with K = 16 nothing
    // follows and the compensation is dropped; with K = 17 only the fifteen
    // zero-padded steps of the second tile can fold it.
    for (int K : {16, 17}) {
        SCOPED_TRACE(K);
        Matrix a(1, K), b(K, 1, 1.0f);
        a.at(0, K - 2) = 0.14121562f;
        a.at(0, K - 1) = 1.2182456f;
        const float got = matmul(a, b)[0];
        EXPECT_TRUE(same_float(got, K == 16 ? 1.3594613f : 1.3594612f));
        EXPECT_TRUE(same_float(got, reference_matmul(a, b)[0]));
    }
}

TEST(CoreMatmul, AnElementOf65520PoisonsItsRowOrColumn) {
    std::mt19937 rng(12);
    const int M = 5, K = 20, N = 18;
    Matrix a = random_matrix(rng, M, K), b = random_matrix(rng, K, N);
    a.at(2, 7) = 65520.0f;
    b.at(17, 4) = -65520.0f;
    const std::vector<float> c = matmul(a, b);
    for (int r = 0; r < M; ++r) {
        for (int col = 0; col < N; ++col) {
            EXPECT_EQ(std::isnan(c[size_t(r) * N + col]), r == 2 || col == 4) << r << ", " << col;
        }
    }
}

TEST(CoreMatmul, RandomShapesMatchThePlainReference) {
    struct Case {
        const char* desc;
        int M, K, N;
    };
    const Case cases[] = {
        {"single element", 1, 1, 1},
        {"one partial tile along K", 1, 15, 1},
        {"ragged rows and columns inside one block", 15, 16, 17},
        {"exactly one tile everywhere", 16, 16, 16},
        {"one past a tile in every dimension", 17, 17, 17},
        {"M = 17, N = 1: two blocks along y, one storing thread in the second", 17, 5, 1},
        {"K = 1 over several blocks", 33, 1, 15},
        {"wide row", 1, 33, 33},
        {"long K, several tiles", 2, 50, 3},
        {"two full tiles along K", 20, 32, 40},
        {"K = 0 writes zeros", 3, 0, 18},
    };
    std::mt19937 rng(106);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const Matrix a = random_matrix(rng, c.M, c.K), b = random_matrix(rng, c.K, c.N);
        const std::vector<float> got = matmul(a, b, c.M, c.K, c.N);
        const std::vector<float> want = reference_matmul(a, b);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(same_float(got[i], want[i])) << "element " << i;
        }
    }
}

}  // namespace
