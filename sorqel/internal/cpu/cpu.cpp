/*
 * Reads the processor's CPUID bits and the system's XCR0 register into one mask on the first call
 * of has; later calls test a bit of that mask. Off x86 the mask is 0, so every feature is denied.
 */
#include "sorqel/internal/cpu/cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>

namespace ruvak::sorqel::cpu {

namespace {

// One bit per Feature.
constexpr uint32_t bit(Feature f) { return uint32_t(1) << static_cast<int>(f); }

#if defined(__x86_64__) || defined(__i386__)
// The XCR0 state components: SSE and AVX registers; the AVX-512 opmask and
// upper halves of ZMM0-15 and ZMM16-31.
constexpr uint32_t kXmmYmm = 0x6;
constexpr uint32_t kZmm = 0xe0;

uint32_t xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return lo;
}

uint32_t detect() {
  unsigned a, b, c, d;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 1) return 0;
  __cpuid(1, a, b, c, d);
  uint32_t found = 0;
  if (c & bit_POPCNT) found |= bit(Feature::kPopcnt);
  if (c & bit_SSE4_2) found |= bit(Feature::kSse42);
  // Executing xgetbv without OSXSAVE set raises an invalid-opcode fault, so xcr stays 0 there and
  // no vector feature that tests it is reported.
  const uint32_t xcr = (c & bit_OSXSAVE) ? xcr0() : 0;
  const bool avx = (xcr & kXmmYmm) == kXmmYmm;
  const bool avx512 = (xcr & (kXmmYmm | kZmm)) == (kXmmYmm | kZmm);
  // Tested here because the next CPUID call overwrites c, which still holds leaf 1.
  if (avx && (c & bit_FMA)) found |= bit(Feature::kFma);
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (avx && (b & bit_AVX2)) found |= bit(Feature::kAvx2);
    if (avx512) {
      if (b & bit_AVX512F) found |= bit(Feature::kAvx512f);
      if (b & bit_AVX512BW) found |= bit(Feature::kAvx512bw);
      if (c & bit_AVX512VNNI) found |= bit(Feature::kAvx512vnni);
      if (c & bit_AVX512VPOPCNTDQ) found |= bit(Feature::kAvx512vpopcntdq);
    }
  }
  return found;
}
#else
uint32_t detect() { return 0; }
#endif

}  // namespace

bool has(Feature f) {
  static const uint32_t found = detect();
  return (found & bit(f)) != 0;
}

}  // namespace ruvak::sorqel::cpu
