#include "sorqel/scan.hpp"

// GCC 12 reports the deliberately undefined vectors inside the AVX-512
// reduction and conversion intrinsics as maybe-uninitialised.
#if defined(__x86_64__) || defined(__i386__)
#define SORQEL_X86 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ruvak::sorqel::scan {

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Portable: products of the float32 values summed in float64 with four
// accumulators.
void nibble_generic(const uint8_t* rows, size_t stride, size_t count, const float* qlo, const float* qhi,
                    const float* table, double* out, size_t* chain) {
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* row = rows + r * stride;
    double s[4] = {0, 0, 0, 0};
    for (size_t b = 0; b < stride; ++b) {
      uint8_t x = row[b];
      double lo = static_cast<double>(qlo[b]) * static_cast<double>(table[x & 15]);
      double hi = static_cast<double>(qhi[b]) * static_cast<double>(table[x >> 4]);
      s[b & 1] += lo;
      s[2 + (b & 1)] += hi;
    }
    out[r] = (s[0] + s[1]) + (s[2] + s[3]);
  }
  *chain = 0;  // no float32 sums
}

// Bytes past the whole vector steps, in float64 (the float products are exact there).
inline double nibble_tail(const uint8_t* row, size_t from, size_t stride, const float* qlo, const float* qhi,
                          const float* table) {
  double s = 0;
  for (size_t b = from; b < stride; ++b) {
    uint8_t x = row[b];
    s += static_cast<double>(qlo[b]) * static_cast<double>(table[x & 15]) +
         static_cast<double>(qhi[b]) * static_cast<double>(table[x >> 4]);
  }
  return s;
}

#ifdef SORQEL_X86
__attribute__((target("avx2,fma"))) void nibble_avx2(const uint8_t* rows, size_t stride, size_t count,
                                                      const float* qlo, const float* qhi, const float* table,
                                                      double* out, size_t* chain) {
  // Eight bytes (sixteen codes) per step; vpermps looks up the low three bits
  // of each lane, which hold the code of a low nibble directly and of a high
  // nibble after a shift by 4.
  const __m256 tab = _mm256_loadu_ps(table);
  const size_t steps = stride / 8;
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* row = rows + r * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    size_t t = 0;
    for (; t + 2 <= steps; t += 2) {
      __m256i v0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * t)));
      __m256i v1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * t + 8)));
      a0 = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(tab, v0), _mm256_loadu_ps(qlo + 8 * t), a0);
      a1 = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(tab, _mm256_srli_epi32(v0, 4)), _mm256_loadu_ps(qhi + 8 * t), a1);
      a2 = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(tab, v1), _mm256_loadu_ps(qlo + 8 * t + 8), a2);
      a3 = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(tab, _mm256_srli_epi32(v1, 4)), _mm256_loadu_ps(qhi + 8 * t + 8),
                           a3);
    }
    if (t < steps) {
      __m256i v0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * t)));
      a0 = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(tab, v0), _mm256_loadu_ps(qlo + 8 * t), a0);
      a1 = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(tab, _mm256_srli_epi32(v0, 4)), _mm256_loadu_ps(qhi + 8 * t), a1);
      ++t;
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    __m256d wide = _mm256_cvtps_pd(h);
    __m128d w2 = _mm_add_pd(_mm256_castpd256_pd128(wide), _mm256_extractf128_pd(wide, 1));
    double sum = _mm_cvtsd_f64(w2) + _mm_cvtsd_f64(_mm_unpackhi_pd(w2, w2));
    out[r] = sum + nibble_tail(row, 8 * steps, stride, qlo, qhi, table);
  }
  *chain = (steps + 1) / 2 + 3;
}

__attribute__((target("avx512f"))) void nibble_avx512(const uint8_t* rows, size_t stride, size_t count,
                                                        const float* qlo, const float* qhi, const float* table,
                                                        double* out, size_t* chain) {
  // Sixteen bytes (32 codes) per step; vpermps over 16 entries looks up the
  // low four bits of each lane. Eight accumulators keep the multiply-add
  // units busy.
  const __m512 tab = _mm512_loadu_ps(table);
  const size_t steps = stride / 16;
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* row = rows + r * stride;
    __m512 a[8];
    for (auto& x : a) x = _mm512_setzero_ps();
    size_t t = 0;
    for (; t + 4 <= steps; t += 4) {
      for (int u = 0; u < 4; ++u) {
        __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * (t + u))));
        a[2 * u] = _mm512_fmadd_ps(_mm512_permutexvar_ps(v, tab), _mm512_loadu_ps(qlo + 16 * (t + u)), a[2 * u]);
        a[2 * u + 1] = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(v, 4), tab),
                                       _mm512_loadu_ps(qhi + 16 * (t + u)), a[2 * u + 1]);
      }
    }
    for (int u = 0; t < steps; ++t, ++u) {
      __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * t)));
      a[2 * u] = _mm512_fmadd_ps(_mm512_permutexvar_ps(v, tab), _mm512_loadu_ps(qlo + 16 * t), a[2 * u]);
      a[2 * u + 1] = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(v, 4), tab), _mm512_loadu_ps(qhi + 16 * t),
                                     a[2 * u + 1]);
    }
    __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a[0], a[1]), _mm512_add_ps(a[2], a[3])),
                             _mm512_add_ps(_mm512_add_ps(a[4], a[5]), _mm512_add_ps(a[6], a[7])));
    __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(s));
    __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1)));
    double sum = _mm512_reduce_add_pd(_mm512_add_pd(lo, hi));
    out[r] = sum + nibble_tail(row, 16 * steps, stride, qlo, qhi, table);
  }
  // Each accumulator takes at most ceil(steps / 4) + 1 terms, then three
  // rounds of float32 sums.
  *chain = (steps + 3) / 4 + 1 + 3;
}

#endif  // SORQEL_X86

int detect() {
#ifdef SORQEL_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 2;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 1;
#endif
  return 0;
}

std::atomic<int>& current() {
  static std::atomic<int> lvl{detect()};
  return lvl;
}

}  // namespace

int best_level() {
  static const int best = detect();
  return best;
}

int level() { return current().load(std::memory_order_relaxed); }

int set_level(int want) {
  int l = std::clamp(want, 0, best_level());
  current().store(l, std::memory_order_relaxed);
  return l;
}

namespace {
thread_local size_t t_exact_scored = 0;
}
size_t last_exact_scored() { return t_exact_scored; }
void note_exact_scored(size_t n) { t_exact_scored = n; }

size_t padded_bytes(size_t stride) { return (stride + 15) / 16 * 16; }

void approx_nibble_dots(const uint8_t* rows, size_t stride, size_t count, const float* qlo, const float* qhi,
                        const float* table, double* out, size_t* chain) {
  switch (level()) {
#ifdef SORQEL_X86
    case 2: nibble_avx512(rows, stride, count, qlo, qhi, table, out, chain); break;
    case 1: nibble_avx2(rows, stride, count, qlo, qhi, table, out, chain); break;
#endif
    default: nibble_generic(rows, stride, count, qlo, qhi, table, out, chain); break;
  }
}

namespace {

inline __attribute__((always_inline)) int64_t sign_agreement_impl(const uint8_t* a, const uint8_t* b, size_t n, int64_t d) {
  int64_t differ = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) differ += __builtin_popcountll(load64(a + i) ^ load64(b + i));
  for (; i < n; ++i) differ += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return d - 2 * differ;
}

inline __attribute__((always_inline)) void and_counts_impl(const uint8_t* a, const uint8_t* b, size_t n, uint8_t last_mask, int64_t* both,
                            int64_t* in_b) {
  int64_t x = 0, y = 0;
  if (n == 0) {
    *both = *in_b = 0;
    return;
  }
  size_t i = 0;
  const size_t full = n - 1;
  for (; i + 8 <= full; i += 8) {
    uint64_t bv = load64(b + i);
    x += __builtin_popcountll(load64(a + i) & bv);
    y += __builtin_popcountll(bv);
  }
  for (; i < full; ++i) {
    x += __builtin_popcount(static_cast<unsigned>(a[i] & b[i]));
    y += __builtin_popcount(static_cast<unsigned>(b[i]));
  }
  unsigned lb = b[full] & last_mask;
  x += __builtin_popcount(static_cast<unsigned>(a[full]) & lb);
  y += __builtin_popcount(lb);
  *both = x;
  *in_b = y;
}

#ifdef SORQEL_X86
__attribute__((target("popcnt"))) int64_t sign_agreement_hw(const uint8_t* a, const uint8_t* b, size_t n,
                                                              int64_t d) {
  return sign_agreement_impl(a, b, n, d);
}
__attribute__((target("popcnt"))) void and_counts_hw(const uint8_t* a, const uint8_t* b, size_t n,
                                                      uint8_t last_mask, int64_t* both, int64_t* in_b) {
  and_counts_impl(a, b, n, last_mask, both, in_b);
}

bool has_popcnt() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return yes;
}
#else
int64_t sign_agreement_hw(const uint8_t* a, const uint8_t* b, size_t n, int64_t d) {
  return sign_agreement_impl(a, b, n, d);
}
void and_counts_hw(const uint8_t* a, const uint8_t* b, size_t n, uint8_t last_mask, int64_t* both, int64_t* in_b) {
  and_counts_impl(a, b, n, last_mask, both, in_b);
}
bool has_popcnt() { return true; }
#endif

}  // namespace

int64_t sign_agreement(const uint8_t* a, const uint8_t* b, size_t n, int64_t d) {
  return has_popcnt() ? sign_agreement_hw(a, b, n, d) : sign_agreement_impl(a, b, n, d);
}

void and_counts(const uint8_t* a, const uint8_t* b, size_t n, uint8_t last_mask, int64_t* both, int64_t* in_b) {
  if (has_popcnt()) {
    and_counts_hw(a, b, n, last_mask, both, in_b);
  } else {
    and_counts_impl(a, b, n, last_mask, both, in_b);
  }
}

}  // namespace ruvak::sorqel::scan
