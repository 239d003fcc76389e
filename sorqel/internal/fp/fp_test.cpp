#include "sorqel/internal/fp/fp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

// This file is compiled with -ffp-contract=fast: in an optimised build GCC
// fuses a * b + c into one multiply-add wherever the function may use one.

namespace ruvak::sorqel {
namespace {

typedef float F32x8 __attribute__((vector_size(32)));
typedef float F32x16 __attribute__((vector_size(64)));

#if defined(__x86_64__) || defined(__i386__)
#define SORQEL_TEST_X86 1
#define SORQEL_TEST_FMA __attribute__((target("fma"), noipa))
#define SORQEL_TEST_AVX512 __attribute__((target("avx512f"), noipa))
bool has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
}
bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}
#else
#define SORQEL_TEST_FMA __attribute__((noipa))
#define SORQEL_TEST_AVX512 __attribute__((noipa))
bool has_fma() { return true; }
bool has_avx512() { return false; }
#endif

SORQEL_TEST_FMA double kept_double(double a, double b, double c) {
  double p = a * b;
  SORQEL_ROUNDED(p);
  return p + c;
}

SORQEL_TEST_FMA float kept_float(float a, float b, float c) {
  float p = a * b;
  SORQEL_ROUNDED(p);
  return c + p;
}

// A running sum of products, as the matrix kernels form it.
SORQEL_TEST_FMA double kept_sum(const double* a, const double* b, size_t n) {
  double s = 0;
  for (size_t k = 0; k < n; ++k) {
    double p = a[k] * b[k];
    SORQEL_ROUNDED(p);
    s = s + p;
  }
  return s;
}

// The same without the barrier, to show what the build does to it.
[[maybe_unused]] SORQEL_TEST_FMA double plain_double(double a, double b, double c) { return a * b + c; }

SORQEL_TEST_AVX512 void kept_x16(const float* a, float b, const float* c, float* out) {
  F32x16 va, vc;
  std::memcpy(&va, a, sizeof va);
  std::memcpy(&vc, c, sizeof vc);
  F32x16 p = va * b;
  SORQEL_ROUNDED(p);
  F32x16 r = vc + p;
  std::memcpy(out, &r, sizeof r);
}

// Eight lanes rounded in 16-byte pieces, as the portable kernels do, in a
// function that may fuse.
SORQEL_TEST_FMA void kept_x8(const float* a, float b, const float* c, float* out) {
  F32x8 va, vc;
  std::memcpy(&va, a, sizeof va);
  std::memcpy(&vc, c, sizeof vc);
  F32x8 p = va * b;
  fp::round_in_pieces(p);
  F32x8 r = vc + p;
  std::memcpy(out, &r, sizeof r);
}

// a * b + c with the product rounded first, through memory the compiler
// must write and read again.
double separate(double a, double b, double c) {
  volatile double p = a * b;
  return p + c;
}
float separate(float a, float b, float c) {
  volatile float p = a * b;
  return c + p;
}

template <class T>
bool same_bits(T x, T y) {
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// Cases where one rounding and two differ: (1 + e)(1 - e) = 1 - e^2, whose
// product rounds to 1, and a product whose low bits a fused add would keep.
struct Case {
  double a, b, c;
};
const Case kCases[] = {
    {1 + 0x1p-30, 1 - 0x1p-30, -1},
    {1 + 0x1p-27, 1 + 0x1p-27, -1},
    {0.1, 10, -1},
    {3 + 0x1p-50, 3 - 0x1p-51, -9},
    {-1.0 / 3, 3, 1},
};
const Case kFloatCases[] = {
    {1 + 0x1p-13, 1 - 0x1p-13, -1},
    {1 + 0x1p-13, 1 + 0x1p-13, -1},
    {0.1f, 10, -1},
    {-1.0f / 3, 3, 1},
};

TEST(Rounded, ProductsAreRoundedBeforeTheAdd) {
  if (!has_fma()) GTEST_SKIP() << "no multiply-add instruction here";
  for (const auto& k : kCases) {
    // The case is one where a fused multiply-add gives other bits.
    ASSERT_FALSE(same_bits(std::fma(k.a, k.b, k.c), separate(k.a, k.b, k.c))) << k.a << " " << k.b;
    EXPECT_TRUE(same_bits(kept_double(k.a, k.b, k.c), separate(k.a, k.b, k.c))) << k.a << " " << k.b;
  }
  for (const auto& k : kFloatCases) {
    const auto a = static_cast<float>(k.a), b = static_cast<float>(k.b), c = static_cast<float>(k.c);
    ASSERT_FALSE(same_bits(std::fma(a, b, c), separate(a, b, c))) << a << " " << b;
    EXPECT_TRUE(same_bits(kept_float(a, b, c), separate(a, b, c))) << a << " " << b;
  }
  // A sum of products: each step as written.
  std::vector<double> a, b;
  for (const auto& k : kCases) {
    a.push_back(k.a);
    b.push_back(k.b);
  }
  double want = 0;
  for (size_t i = 0; i < a.size(); ++i) want = separate(a[i], b[i], want);
  EXPECT_TRUE(same_bits(kept_sum(a.data(), b.data(), a.size()), want));
}

TEST(Rounded, VectorLanesAreRoundedBeforeTheAdd) {
  float a[16], c[16], out[16];
  const float b = 1 - 0x1p-12f;
  for (int i = 0; i < 16; ++i) {
    a[i] = std::ldexp(1 + 0x1p-12f * static_cast<float>(i % 5 + 1), i % 3);
    c[i] = -a[i] * 0.75f;
  }
  kept_x8(a, b, c, out);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(same_bits(out[i], separate(a[i], b, c[i]))) << "eight lanes, lane " << i;
  if (!has_avx512()) GTEST_SKIP() << "no AVX-512 here";
  kept_x16(a, b, c, out);
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(same_bits(out[i], separate(a[i], b, c[i]))) << "sixteen lanes, lane " << i;
  }
  // At least one lane is a case where the fused form differs.
  bool differs = false;
  for (int i = 0; i < 16; ++i) differs = differs || !same_bits(std::fma(a[i], b, c[i]), separate(a[i], b, c[i]));
  EXPECT_TRUE(differs);
}

// The check above means something only where the compiler fuses: an
// optimised build of this file turns the unprotected a * b + c into a
// multiply-add. A build without optimisation keeps every operation.
TEST(Rounded, OptimisedBuildsFuseUnprotectedProducts) {
#ifndef __OPTIMIZE__
  GTEST_SKIP() << "not an optimised build";
#else
  if (!has_fma()) GTEST_SKIP() << "no multiply-add instruction here";
  const Case& k = kCases[0];
  EXPECT_TRUE(same_bits(plain_double(k.a, k.b, k.c), std::fma(k.a, k.b, k.c)));
#endif
}

}  // namespace
}  // namespace ruvak::sorqel
