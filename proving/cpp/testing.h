// testing.h - the test equipment every C++ test of the libraries shares:
// float bit patterns, half-precision rounding that owes nothing to the CUDA
// stand-in, exact dyadic arithmetic, random operands, the plain float steps
// the references are made of, device arrays and the stand-in's launch record.
#ifndef ORVANTA_PROVING_TESTING_H
#define ORVANTA_PROVING_TESTING_H

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <cpu_cuda_testing.h>
#include <cuda_runtime.h>

namespace proving {

// ---------------------------------------------------------------------------
// Floats and halves
// ---------------------------------------------------------------------------

inline uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Same value bit for bit; any NaN matches any NaN.
inline ::testing::AssertionResult same_float(float actual, float expected) {
    if ((std::isnan(actual) && std::isnan(expected)) || bits(actual) == bits(expected)) {
        return ::testing::AssertionSuccess();
    }
    char text[160];
    std::snprintf(text, sizeof text, "%.9g (0x%08x), expected %.9g (0x%08x)", actual,
                  bits(actual), expected, bits(expected));
    return ::testing::AssertionFailure() << text;
}

// Half precision by the CPU's F16C instructions (round to nearest even), so
// that no reference takes its rounding from the library or the stand-in.
__attribute__((target("f16c"))) inline uint16_t to_half(float x) {
    return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) inline float from_half(uint16_t h) { return _cvtsh_ss(h); }

// ---------------------------------------------------------------------------
// Plain float steps of the references
// ---------------------------------------------------------------------------

// Kahan addition of x into the pair (s, c), which stands for s - c.
inline void plain_kahan(float& s, float& c, float x) {
    const float y = x - c;
    const float t = s + y;
    c = (t - s) - y;
    s = t;
}

// a = hi + lo with hi the nearest half.
struct Split {
    float hi, lo;
};

inline Split plain_split(float a) {
    const float hi = from_half(to_half(a));
    return {hi, a - hi};
}

// ---------------------------------------------------------------------------
// Exact arithmetic and random operands
// ---------------------------------------------------------------------------

// An exact dyadic number m * 2^e; enough for sums and products of floats whose
// exponents lie within about 100 of each other.
struct Dyadic {
    __int128 m = 0;
    int e = 0;
};

inline Dyadic dyadic(float x) {
    if (x == 0.0f) return {};
    int exp = 0;
    const double frac = std::frexp(static_cast<double>(x), &exp);  // |frac| in [0.5, 1)
    return {static_cast<__int128>(std::ldexp(frac, 24)), exp - 24};
}

inline Dyadic times(Dyadic a, Dyadic b) { return {a.m * b.m, a.e + b.e}; }

inline Dyadic plus(Dyadic a, Dyadic b) {
    if (a.m == 0) return b;
    if (b.m == 0) return a;
    const int e = a.e < b.e ? a.e : b.e;
    const int sa = a.e - e;
    const int sb = b.e - e;
    EXPECT_LT(sa, 100);
    EXPECT_LT(sb, 100);
    return {a.m * (static_cast<__int128>(1) << sa) + b.m * (static_cast<__int128>(1) << sb), e};
}

inline Dyadic negated(Dyadic a) { return {-a.m, a.e}; }

inline bool equal(Dyadic a, Dyadic b) { return plus(a, negated(b)).m == 0; }

inline double to_double(Dyadic a) { return std::ldexp(static_cast<double>(a.m), a.e); }

// Random float of random sign with its exponent drawn from [lo, hi].
inline float random_float(std::mt19937& rng, int lo, int hi) {
    std::uniform_int_distribution<int> exponent(lo, hi);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    const float x = std::ldexp(mantissa(rng), exponent(rng));
    return (rng() & 1u) ? -x : x;
}

// ---------------------------------------------------------------------------
// Device memory and the stand-in's records
// ---------------------------------------------------------------------------

// A float array in device memory (on the CPU build: host memory that ends at
// a guard page, so overruns fault at once).  An empty array has no address:
// any access to it faults.
class DeviceArray {
public:
    explicit DeviceArray(const std::vector<float>& values) : size_(values.size()) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), bytes()), cudaSuccess);
        if (size_ != 0) {
            EXPECT_EQ(cudaMemcpy(data_, values.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
        }
    }
    DeviceArray(size_t size, float fill) : DeviceArray(std::vector<float>(size, fill)) {}
    ~DeviceArray() { cudaFree(data_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    float* get() const { return data_; }
    std::vector<float> read() const {
        std::vector<float> out(size_);
        if (size_ != 0) {
            EXPECT_EQ(cudaMemcpy(out.data(), data_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
        }
        return out;
    }
    float at(size_t i) const { return read()[i]; }

private:
    size_t bytes() const { return size_ * sizeof(float); }
    float* data_ = nullptr;
    size_t size_;
};

inline cpucuda_launch_record last_launch() {
    cpucuda_launch_record record{};
    EXPECT_GT(cpucuda_launch_count(), 0u);
    EXPECT_EQ(cpucuda_launch_get(cpucuda_launch_count() - 1, &record), 0);
    return record;
}

// Leaves an unread runtime error (a refused allocation) on the calling thread.
inline void leave_pending_error() {
    cpucuda_fail_allocation(1);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
}

}  // namespace proving

#endif  // ORVANTA_PROVING_TESTING_H
