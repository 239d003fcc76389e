#include "sorqel/scan.hpp"

#include "sorqel/internal/cpu/cpu.hpp"
#include "sorqel/internal/fp/x86.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace ruvak::sorqel::scan {

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr double kU32 = 0x1p-24, kU64 = 0x1p-53;

// Portable: products of the float32 values summed in float64 with four
// accumulators.
void nibble_generic(const uint8_t* rows, size_t stride, size_t count, const float* qlo, const float* qhi,
                    const float* table, double* out) {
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
__attribute__((target("avx2,fma"))) void nibble_avx2(const uint8_t* rows, size_t stride, size_t count, const float* qlo,
                                                     const float* qhi, const float* table, double* out) {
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
}

__attribute__((target("avx512f"))) void nibble_avx512(const uint8_t* rows, size_t stride, size_t count,
                                                      const float* qlo, const float* qhi, const float* table,
                                                      double* out) {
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
}

#endif  // SORQEL_X86

#ifdef SORQEL_X86
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define SORQEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni,avx512vpopcntdq")))
#define SORQEL_INLINE inline __attribute__((always_inline))

// The totals of eight vectors of eight 64-bit lanes, in one vector (lane u
// is the sum of r[u]): a tree of additions over interleaved halves instead
// of eight separate reductions.
SORQEL_AVX512 SORQEL_INLINE __m512i sum8_epi64(const __m512i* r) {
  __m512i a[4];
  for (int u = 0; u < 4; ++u) {
    a[u] =
        _mm512_add_epi64(_mm512_unpacklo_epi64(r[2 * u], r[2 * u + 1]), _mm512_unpackhi_epi64(r[2 * u], r[2 * u + 1]));
  }
  const __m512i b0 = _mm512_add_epi64(_mm512_shuffle_i64x2(a[0], a[1], 0x88), _mm512_shuffle_i64x2(a[0], a[1], 0xDD));
  const __m512i b1 = _mm512_add_epi64(_mm512_shuffle_i64x2(a[2], a[3], 0x88), _mm512_shuffle_i64x2(a[2], a[3], 0xDD));
  return _mm512_add_epi64(_mm512_shuffle_i64x2(b0, b1, 0x88), _mm512_shuffle_i64x2(b0, b1, 0xDD));
}

SORQEL_INLINE __mmask64 tail_mask_of(size_t stride, size_t steps) {
  const size_t tail = stride - (steps - 1) * 64;
  return tail == 64 ? ~__mmask64{0} : ((__mmask64{1} << tail) - 1);
}

// Nibble rows in integers: each code byte gives two lookups (vpshufb) of the
// slot's scaled centroid plus 128 as an unsigned byte, multiplied by the
// query's scaled centroid (a signed byte) and summed four at a time into
// 32-bit lanes (vpdpbusd). Sixty-four code bytes per step, eight rows at
// once; the tail is read with a mask, and the query's bytes past the row
// are 0. The 32-bit totals are exact (at most 127 * 255 * 8192 in size) and
// are summed modulo 2^32 in 64-bit lanes, whose low halves keep them.
SORQEL_AVX512 void nibble_vnni(const uint8_t* rows, size_t stride, size_t count, const int8_t* qlo, const int8_t* qhi,
                               const uint8_t* lut64, int64_t* out) {
  const __m512i lut = _mm512_loadu_si512(lut64);
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const size_t steps = (stride + 63) / 64;
  const __mmask64 last = tail_mask_of(stride, steps);
  for (size_t r = 0; r < count; r += 8) {
    const uint8_t* row[8];
    for (size_t u = 0; u < 8; ++u) row[u] = rows + std::min(r + u, count - 1) * stride;
    __m512i a[8], b[8];
    for (int u = 0; u < 8; ++u) a[u] = b[u] = _mm512_setzero_si512();
    for (size_t t = 0; t < steps; ++t) {
      const __mmask64 m = t + 1 < steps ? ~__mmask64{0} : last;
      const __m512i ql = _mm512_loadu_si512(qlo + 64 * t), qh = _mm512_loadu_si512(qhi + 64 * t);
      for (int u = 0; u < 8; ++u) {
        // The same bytes three groups of rows ahead (memory is far: ask early).
        __builtin_prefetch(row[u] + 64 * t + 24 * stride);
        const __m512i x = _mm512_maskz_loadu_epi8(m, row[u] + 64 * t);
        const __m512i lo = _mm512_and_si512(x, low4);
        const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), low4);
        a[u] = _mm512_dpbusd_epi32(a[u], _mm512_shuffle_epi8(lut, lo), ql);
        b[u] = _mm512_dpbusd_epi32(b[u], _mm512_shuffle_epi8(lut, hi), qh);
      }
    }
    for (int u = 0; u < 8; ++u) {
      const __m512i x = _mm512_add_epi32(a[u], b[u]);
      a[u] = _mm512_add_epi64(x, _mm512_srli_epi64(x, 32));
    }
    int32_t tot[16];
    _mm512_storeu_si512(tot, sum8_epi64(a));
    for (size_t u = 0; u < 8 && r + u < count; ++u) out[r + u] = tot[2 * u];
  }
}

// popcount((q xor row) & mask) of rows given by pointers, eight at a time,
// sixty-four bytes per step; `mask` may be null (no bits masked).
SORQEL_AVX512 void xor_counts_avx512(const uint8_t* q, const uint8_t* mask, const uint8_t* const* rows, size_t stride,
                                     size_t count, int64_t* out) {
  const size_t steps = (stride + 63) / 64;
  const __mmask64 last = tail_mask_of(stride, steps);
  for (size_t r = 0; r < count; r += 8) {
    const uint8_t* row[8];
    for (size_t u = 0; u < 8; ++u) row[u] = rows[std::min(r + u, count - 1)];
    for (size_t u = 0; u < 8; ++u) {
      const uint8_t* next = rows[std::min(r + 8 + u, count - 1)];
      for (size_t t = 0; t < stride; t += 64) __builtin_prefetch(next + t);
    }
    __m512i acc[8];
    for (int u = 0; u < 8; ++u) acc[u] = _mm512_setzero_si512();
    for (size_t t = 0; t < steps; ++t) {
      const __mmask64 m = t + 1 < steps ? ~__mmask64{0} : last;
      __m512i qv = _mm512_maskz_loadu_epi8(m, q + 64 * t);
      const __m512i mv = mask ? _mm512_maskz_loadu_epi8(m, mask + 64 * t) : _mm512_set1_epi8(-1);
      for (int u = 0; u < 8; ++u) {
        const __m512i x = _mm512_and_si512(_mm512_xor_si512(_mm512_maskz_loadu_epi8(m, row[u] + 64 * t), qv), mv);
        acc[u] = _mm512_add_epi64(acc[u], _mm512_popcnt_epi64(x));
      }
    }
    int64_t tot[8];
    _mm512_storeu_si512(tot, sum8_epi64(acc));
    for (size_t u = 0; u < 8 && r + u < count; ++u) out[r + u] = tot[u];
  }
}
// Bit rows: popcount((q xor code row) & mask) and popcount(qs xor sketch
// row) of consecutive rows, eight at a time.
SORQEL_AVX512 void xor_counts2_avx512(const uint8_t* q, const uint8_t* mask, const uint8_t* rows, size_t stride,
                                      const uint8_t* qs, const uint8_t* srows, size_t sstride, size_t count,
                                      int64_t* out, int64_t* sout) {
  const size_t steps = (stride + 63) / 64, ssteps = (sstride + 63) / 64;
  const __mmask64 last = tail_mask_of(stride, steps), slast = tail_mask_of(sstride, ssteps);
  for (size_t r = 0; r < count; r += 8) {
    size_t idx[8];
    for (size_t u = 0; u < 8; ++u) idx[u] = std::min(r + u, count - 1);
    __m512i acc[8], sacc[8];
    for (int u = 0; u < 8; ++u) acc[u] = sacc[u] = _mm512_setzero_si512();
    for (size_t t = 0; t < steps; ++t) {
      const __mmask64 m = t + 1 < steps ? ~__mmask64{0} : last;
      const __m512i qv = _mm512_maskz_loadu_epi8(m, q + 64 * t), mv = _mm512_maskz_loadu_epi8(m, mask + 64 * t);
      for (int u = 0; u < 8; ++u) {
        const uint8_t* p = rows + idx[u] * stride + 64 * t;
        __builtin_prefetch(p + 24 * stride);
        const __m512i x = _mm512_and_si512(_mm512_xor_si512(_mm512_maskz_loadu_epi8(m, p), qv), mv);
        acc[u] = _mm512_add_epi64(acc[u], _mm512_popcnt_epi64(x));
      }
    }
    for (size_t t = 0; t < ssteps; ++t) {
      const __mmask64 m = t + 1 < ssteps ? ~__mmask64{0} : slast;
      const __m512i qv = _mm512_maskz_loadu_epi8(m, qs + 64 * t);
      for (int u = 0; u < 8; ++u) {
        const uint8_t* p = srows + idx[u] * sstride + 64 * t;
        __builtin_prefetch(p + 24 * sstride);
        const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, p), qv);
        sacc[u] = _mm512_add_epi64(sacc[u], _mm512_popcnt_epi64(x));
      }
    }
    int64_t tot[8], stot[8];
    _mm512_storeu_si512(tot, sum8_epi64(acc));
    _mm512_storeu_si512(stot, sum8_epi64(sacc));
    for (size_t u = 0; u < 8 && r + u < count; ++u) {
      out[r + u] = tot[u];
      sout[r + u] = stot[u];
    }
  }
}
#pragma GCC diagnostic pop
#endif  // SORQEL_X86

void bits_generic(const uint8_t* q, const uint8_t* mask, const uint8_t* rows, size_t stride, size_t count,
                  int64_t* both, int64_t* ones) {
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* row = rows + r * stride;
    int64_t x = 0, y = 0;
    size_t i = 0;
    for (; i + 8 <= stride; i += 8) {
      const uint64_t v = load64(row + i) & load64(mask + i);
      x += __builtin_popcountll(v & load64(q + i));
      y += __builtin_popcountll(v);
    }
    for (; i < stride; ++i) {
      const unsigned v = static_cast<unsigned>(row[i] & mask[i]);
      x += __builtin_popcount(v & q[i]);
      y += __builtin_popcount(v);
    }
    both[r] = x;
    ones[r] = y;
  }
}

int detect() {
#ifdef SORQEL_X86
  using cpu::Feature;
  if (cpu::has(Feature::kAvx512f) && cpu::has(Feature::kAvx512bw) && cpu::has(Feature::kAvx512vnni) &&
      cpu::has(Feature::kAvx512vpopcntdq)) {
    return 3;
  }
  if (cpu::has(Feature::kAvx512f)) return 2;
  if (cpu::has(Feature::kAvx2) && cpu::has(Feature::kFma)) return 1;
#endif
  return 0;
}

std::atomic<int>& current() {
  static std::atomic<int> lvl{detect()};
  return lvl;
}

thread_local size_t t_exact_scored = 0;

size_t padded(size_t n, size_t to) { return (n + to - 1) / to * to; }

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

size_t last_exact_scored() { return t_exact_scored; }
void note_exact_scored(size_t n) { t_exact_scored = n; }

StageOneScan::StageOneScan(std::span<const uint8_t> qcodes, std::span<const uint8_t> qrow, uint8_t layout,
                           std::span<const double> centroids)
    : level_(level()), layout_(layout), d_(qcodes.size()), stride_(qrow.size()) {
  const size_t levels = centroids.size();
  double max_abs = 0;
  for (double c : centroids) max_abs = std::max(max_abs, std::fabs(c));
  // Bounds the sum of |products| of the query with any row.
  double s_max = 0;
  for (uint8_t q : qcodes) s_max += std::fabs(centroids[q]) * max_abs;
  s_max *= 1.0 + 1e-9;
  // How far the exact float64 sum, rounded at every step, can be from the
  // true sum of the same products.
  const double seq = s_max * static_cast<double>(d_ + 16) * kU64 * 4;

  if (layout_ != 4) {
    // Bits: the count of each code pair, from bit counts.
    p00_ = centroids[0] * centroids[0];
    p01_ = centroids[0] * centroids[1];
    p10_ = centroids[1] * centroids[0];
    p11_ = centroids[1] * centroids[1];
    symmetric_ = p00_ == p11_ && p01_ == p10_ && p01_ == -p00_;
    const size_t n = padded(stride_, 64);
    qbits_.assign(n, 0);
    rowmask_.assign(n, 0);
    std::memcpy(qbits_.data(), qrow.data(), stride_);
    std::fill(rowmask_.begin(), rowmask_.begin() + static_cast<std::ptrdiff_t>(stride_), uint8_t{0xFF});
    if (d_ % 8 && stride_ > 0) rowmask_[stride_ - 1] = static_cast<uint8_t>(0xFF << (8 - d_ % 8));
    for (size_t i = 0; i < stride_; ++i) qbits_[i] &= rowmask_[i];
    for (uint8_t q : qcodes) q_ones_ += q;
    bound_ = seq;
    return;
  }

  if (level_ >= 3) {
    // The scale that minimises the bound for this query's codes. Centroids
    // and query values are rounded to integers of at most 127 in magnitude.
    size_t hist[16] = {};
    for (uint8_t q : qcodes) hist[q]++;
    auto err = [&](double alpha, size_t q) {
      double e = 0;
      const double qa = std::nearbyint(centroids[q] * alpha);
      for (size_t t = 0; t < levels; ++t) {
        const double sa = std::nearbyint(centroids[t] * alpha);
        e = std::max(e, std::fabs(centroids[q] * centroids[t] - qa * sa / (alpha * alpha)));
      }
      return e;
    };
    const double top = 127.0 / max_abs;
    double best_alpha = top, best_sum = HUGE_VAL;
    for (int i = 0; i < 64; ++i) {
      const double alpha = top * (0.5 + 0.5 * i / 63.0);
      double sum = 0;
      for (size_t q = 0; q < levels; ++q)
        if (hist[q]) sum += static_cast<double>(hist[q]) * err(alpha, q);
      if (sum < best_sum) {
        best_sum = sum;
        best_alpha = alpha;
      }
    }
    const double alpha = best_alpha;
    inv_alpha2_ = 1.0 / (alpha * alpha);
    const size_t n = padded(stride_, 64);
    qlo8_.assign(n, 0);
    qhi8_.assign(n, 0);
    int64_t qsum = 0;
    for (size_t i = 0; i < d_; ++i) {
      const auto v = static_cast<int8_t>(std::nearbyint(centroids[qcodes[i]] * alpha));
      (i % 2 ? qhi8_ : qlo8_)[i / 2] = v;
      qsum += v;
    }
    offset_ = 128 * qsum;
    for (size_t lane = 0; lane < 4; ++lane)
      for (size_t t = 0; t < 16; ++t) {
        const double c = t < levels ? centroids[t] : 0.0;
        lut8_[16 * lane + t] = static_cast<uint8_t>(128 + static_cast<int>(std::nearbyint(c * alpha)));
      }
    // The integer sum is exact; its only distance from the products is the
    // rounding of the scaled values, at most err per coordinate, and the
    // final division.
    double sum_err = 0;
    for (size_t q = 0; q < levels; ++q)
      if (hist[q]) sum_err += static_cast<double>(hist[q]) * err(alpha, q);
    bound_ = sum_err * (1.0 + 1e-9) + seq + (s_max + sum_err) * 4 * kU64;
    return;
  }

  const size_t n = padded(stride_, 16);
  qlo_.assign(n, 0.0f);
  qhi_.assign(n, 0.0f);
  for (size_t i = 0; i < d_; ++i) (i % 2 ? qhi_ : qlo_)[i / 2] = static_cast<float>(centroids[qcodes[i]]);
  for (size_t t = 0; t < levels; ++t) ftable_[t] = static_cast<float>(centroids[t]);
  // The longest float32 summation chain of any partial sum of the kernel:
  // none at level 0 (float64 sums); at level 2 each accumulator takes at
  // most ceil(steps / 4) + 1 terms, then three rounds of sums.
  size_t chain = 0;
  if (level_ == 2) chain = (stride_ / 16 + 3) / 4 + 1 + 3;
  if (level_ == 1) chain = (stride_ / 8 + 1) / 2 + 3;
  const double rel =
      2.01 * kU32 + static_cast<double>(chain + 8) * kU32 * 1.001 + static_cast<double>(d_ + 8) * kU64 * 4;
  bound_ = s_max * rel * 1.01;
}

void StageOneScan::approx(const uint8_t* rows, size_t stride, size_t count, double* out) const {
  if (layout_ != 4) {
    int64_t both[256], ones[256];
    for (size_t r0 = 0; r0 < count; r0 += 256) {
      const size_t m = std::min<size_t>(256, count - r0);
#ifdef SORQEL_X86
      if (level_ >= 3 && symmetric_) {
        // Centroids -c and c: the sum is c^2 (d - 2h), h the number of
        // differing codes.
        const uint8_t* ptrs[256];
        for (size_t r = 0; r < m; ++r) ptrs[r] = rows + (r0 + r) * stride;
        xor_counts_avx512(qbits_.data(), rowmask_.data(), ptrs, stride, m, both);
        const auto d = static_cast<double>(d_);
        for (size_t r = 0; r < m; ++r) {
          const auto h = static_cast<double>(both[r]);
          out[r0 + r] = (d - h) * p00_ + h * p01_;
        }
        continue;
      }
#endif
      bits_generic(qbits_.data(), rowmask_.data(), rows + r0 * stride, stride, m, both, ones);
      const auto d = static_cast<int64_t>(d_);
      for (size_t r = 0; r < m; ++r) {
        const int64_t n11 = both[r], n10 = q_ones_ - both[r], n01 = ones[r] - both[r];
        const int64_t n00 = d - q_ones_ - ones[r] + both[r];
        out[r0 + r] = static_cast<double>(n00) * p00_ + static_cast<double>(n01) * p01_ +
                      static_cast<double>(n10) * p10_ + static_cast<double>(n11) * p11_;
      }
    }
    return;
  }
  switch (level_) {
#ifdef SORQEL_X86
    case 3: {
      int64_t sums[256];
      for (size_t r0 = 0; r0 < count; r0 += 256) {
        const size_t m = std::min<size_t>(256, count - r0);
        nibble_vnni(rows + r0 * stride, stride, m, qlo8_.data(), qhi8_.data(), lut8_, sums);
        for (size_t r = 0; r < m; ++r) out[r0 + r] = static_cast<double>(sums[r] - offset_) * inv_alpha2_;
      }
      break;
    }
    case 2: nibble_avx512(rows, stride, count, qlo_.data(), qhi_.data(), ftable_, out); break;
    case 1: nibble_avx2(rows, stride, count, qlo_.data(), qhi_.data(), ftable_, out); break;
#endif
    default: nibble_generic(rows, stride, count, qlo_.data(), qhi_.data(), ftable_, out); break;
  }
}

void StageOneScan::approx_and_agreement(const uint8_t* rows, size_t stride, const uint8_t* qsketch,
                                        const uint8_t* sketches, size_t sstride, size_t count, double* out,
                                        int64_t* agree) const {
  const auto d = static_cast<int64_t>(d_);
#ifdef SORQEL_X86
  if (layout_ != 4 && level_ >= 3 && symmetric_) {
    int64_t differ[256];
    for (size_t r0 = 0; r0 < count; r0 += 256) {
      const size_t m = std::min<size_t>(256, count - r0);
      xor_counts2_avx512(qbits_.data(), rowmask_.data(), rows + r0 * stride, stride, qsketch, sketches + r0 * sstride,
                         sstride, m, differ, agree + r0);
      const auto dd = static_cast<double>(d_);
      for (size_t r = 0; r < m; ++r) {
        const auto h = static_cast<double>(differ[r]);
        out[r0 + r] = (dd - h) * p00_ + h * p01_;
        agree[r0 + r] = d - 2 * agree[r0 + r];
      }
    }
    return;
  }
#endif
  approx(rows, stride, count, out);
  for (size_t r = 0; r < count; ++r) agree[r] = sign_agreement(qsketch, sketches + r * sstride, sstride, d);
}

namespace {

// Up to eight rows at once, each its own sum in coordinate order.
template <uint8_t kLayout>
void exact_generic(const uint8_t* qcodes, size_t d, const double* table, const uint8_t* const* rows, size_t count,
                   double* out) {
  for (size_t g = 0; g < count; g += 8) {
    const size_t m = std::min<size_t>(8, count - g);
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t* r[8];
    for (size_t c = 0; c < m; ++c) r[c] = rows[g + c];
    for (size_t i = 0; i < d; ++i) {
      const double* tq = table + qcodes[i] * 16;
      for (size_t c = 0; c < m; ++c) {
        uint8_t code;
        if constexpr (kLayout == 1) {
          code = (r[c][i >> 3] >> (7 - (i & 7))) & 1;
        } else {
          uint8_t b = r[c][i >> 1];
          code = (i & 1) ? (b >> 4) : (b & 15);
        }
        s[c] = s[c] + tq[code];
      }
    }
    for (size_t c = 0; c < m; ++c) out[g + c] = s[c];
  }
}

#ifdef SORQEL_X86
// Sixteen rows as two vectors of eight float64 lanes, one row per lane: for
// each coordinate the sixteen table entries of the query's code (two
// vectors) are looked up by the rows' codes (vpermt2pd) and added, in
// coordinate order. The codes come from eight bytes of every row at a time,
// gathered into 64-bit lanes; the last bytes of a row are copied first so
// that nothing past it is read.
template <uint8_t kLayout>
__attribute__((target("avx512f"))) void exact_avx512(const uint8_t* qcodes, size_t d, const double* table,
                                                     const uint8_t* const* rows, size_t count, double* out) {
  constexpr size_t kPer = kLayout == 1 ? 64 : 16;  // coordinates per 8-byte word
  const size_t stride = kLayout == 1 ? (d + 7) / 8 : (d + 1) / 2;
  for (size_t g = 0; g < count; g += 16) {
    const size_t m = std::min<size_t>(16, count - g);
    const uint8_t* r[16];
    for (size_t c = 0; c < 16; ++c) r[c] = rows[g + (c < m ? c : 0)];
    __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
    for (size_t i0 = 0; i0 < d; i0 += kPer) {
      const size_t off = i0 / kPer * 8;
      uint64_t w[16];
      for (size_t c = 0; c < 16; ++c) {
        if (off + 8 <= stride) {
          w[c] = load64(r[c] + off);
        } else {
          uint8_t tmp[8] = {};
          std::memcpy(tmp, r[c] + off, stride - off);
          w[c] = load64(tmp);
        }
      }
      const __m512i w0 = _mm512_loadu_si512(w), w1 = _mm512_loadu_si512(w + 8);
      const size_t end = std::min(d, i0 + kPer);
      for (size_t i = i0; i < end; ++i) {
        const size_t k = i - i0;
        // Bits: byte k / 8, most significant bit first. Nibbles: nibble k.
        const unsigned shift =
            kLayout == 1 ? static_cast<unsigned>(8 * (k / 8) + 7 - k % 8) : static_cast<unsigned>(4 * k);
        const __m128i sh = _mm_cvtsi32_si128(static_cast<int>(shift));
        const __m512i mask = _mm512_set1_epi64(kLayout == 1 ? 1 : 15);
        const __m512i c0 = _mm512_and_si512(_mm512_srl_epi64(w0, sh), mask);
        const __m512i c1 = _mm512_and_si512(_mm512_srl_epi64(w1, sh), mask);
        const double* tq = table + qcodes[i] * 16;
        const __m512d lo = _mm512_loadu_pd(tq), hi = _mm512_loadu_pd(tq + 8);
        acc0 = _mm512_add_pd(acc0, _mm512_permutex2var_pd(lo, c0, hi));
        acc1 = _mm512_add_pd(acc1, _mm512_permutex2var_pd(lo, c1, hi));
      }
    }
    double tmp[16];
    _mm512_storeu_pd(tmp, acc0);
    _mm512_storeu_pd(tmp + 8, acc1);
    std::memcpy(out + g, tmp, m * sizeof(double));
  }
}
#endif

}  // namespace

void exact_sums(const uint8_t* qcodes, size_t d, uint8_t layout, const double* table, const uint8_t* const* rows,
                size_t count, double* out) {
#ifdef SORQEL_X86
  if (level() >= 2) {
    if (layout == 1) {
      exact_avx512<1>(qcodes, d, table, rows, count, out);
    } else {
      exact_avx512<4>(qcodes, d, table, rows, count, out);
    }
    return;
  }
#endif
  if (layout == 1) {
    exact_generic<1>(qcodes, d, table, rows, count, out);
  } else {
    exact_generic<4>(qcodes, d, table, rows, count, out);
  }
}

namespace {

inline __attribute__((always_inline)) int64_t sign_agreement_impl(const uint8_t* a, const uint8_t* b, size_t n,
                                                                  int64_t d) {
  int64_t differ = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) differ += __builtin_popcountll(load64(a + i) ^ load64(b + i));
  for (; i < n; ++i) differ += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return d - 2 * differ;
}

#ifdef SORQEL_X86
__attribute__((target("popcnt"))) int64_t sign_agreement_hw(const uint8_t* a, const uint8_t* b, size_t n, int64_t d) {
  return sign_agreement_impl(a, b, n, d);
}

bool has_popcnt() { return cpu::has(cpu::Feature::kPopcnt); }
#else
int64_t sign_agreement_hw(const uint8_t* a, const uint8_t* b, size_t n, int64_t d) {
  return sign_agreement_impl(a, b, n, d);
}
bool has_popcnt() { return true; }
#endif

}  // namespace

int64_t sign_agreement(const uint8_t* a, const uint8_t* b, size_t n, int64_t d) {
  return has_popcnt() ? sign_agreement_hw(a, b, n, d) : sign_agreement_impl(a, b, n, d);
}

void sign_agreements(const uint8_t* q, const uint8_t* base, size_t stride, const size_t* slots, size_t count, int64_t d,
                     int64_t* out) {
#ifdef SORQEL_X86
  if (level() >= 3) {
    const uint8_t* rows[256];
    for (size_t j0 = 0; j0 < count; j0 += 256) {
      const size_t m = std::min<size_t>(256, count - j0);
      for (size_t j = 0; j < m; ++j) rows[j] = base + slots[j0 + j] * stride;
      xor_counts_avx512(q, nullptr, rows, stride, m, out + j0);
      for (size_t j = 0; j < m; ++j) out[j0 + j] = d - 2 * out[j0 + j];
    }
    return;
  }
#endif
  for (size_t j = 0; j < count; ++j) out[j] = sign_agreement(q, base + slots[j] * stride, stride, d);
}

}  // namespace ruvak::sorqel::scan
