#include "sorqel/internal/cpu/cpu.hpp"

#include <gtest/gtest.h>

namespace ruvak::sorqel::cpu {
namespace {

// Each feature is answered as the compiler's own check answers it on the
// machine running the test (which links that check; the program does not).
TEST(Cpu, AnswersAsTheCompilersCheck) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  struct Case {
    Feature feature;
    const char* name;
    bool compiler;
  };
  const Case cases[] = {
      {Feature::kPopcnt, "popcnt", __builtin_cpu_supports("popcnt") != 0},
      {Feature::kSse42, "sse4.2", __builtin_cpu_supports("sse4.2") != 0},
      {Feature::kFma, "fma", __builtin_cpu_supports("fma") != 0},
      {Feature::kAvx2, "avx2", __builtin_cpu_supports("avx2") != 0},
      {Feature::kAvx512f, "avx512f", __builtin_cpu_supports("avx512f") != 0},
      {Feature::kAvx512bw, "avx512bw", __builtin_cpu_supports("avx512bw") != 0},
      {Feature::kAvx512vnni, "avx512vnni", __builtin_cpu_supports("avx512vnni") != 0},
      {Feature::kAvx512vpopcntdq, "avx512vpopcntdq", __builtin_cpu_supports("avx512vpopcntdq") != 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has(c.feature), c.compiler);
    EXPECT_EQ(has(c.feature), c.compiler);  // the second answer is the first one kept
  }
#else
  for (Feature f : {Feature::kPopcnt, Feature::kAvx2, Feature::kAvx512f}) EXPECT_FALSE(has(f));
#endif
}

}  // namespace
}  // namespace ruvak::sorqel::cpu
