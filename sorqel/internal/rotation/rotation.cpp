#include "sorqel/internal/rotation/rotation.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "sorqel/internal/cpu/cpu.hpp"
#include "sorqel/internal/fp/x86.hpp"

#include "sorqel/internal/fp/fp.hpp"
#include "sorqel/internal/rng/rng.hpp"

namespace ruvak::sorqel::rotation {

namespace {

// Vector types for the products. Every lane does exactly the scalar
// operations (one rounded product, one rounded sum), so the results do not
// depend on the width the compiler maps them to. Every product is kept
// rounded (SORQEL_ROUNDED) before it is added: a fused multiply-add would
// round once and change the bits.
typedef float F32x8 __attribute__((vector_size(32)));
typedef double F64x4 __attribute__((vector_size(32)));

#define SQ_ALWAYS_INLINE inline __attribute__((always_inline))

constexpr size_t kPanel = 16;

// Keeps a 32-byte vector product rounded: whole in a function with 256-bit
// registers (kWide), else one 16-byte piece at a time.
template <bool kWide, class V>
SQ_ALWAYS_INLINE void keep_rounded(V& x) {
  if constexpr (kWide) {
    SORQEL_ROUNDED(x);
  } else {
    fp::round_in_pieces(x);
  }
}

// VB vectors against one panel: 2 x VB accumulators of eight lanes.
template <int VB, bool kWide>
SQ_ALWAYS_INLINE void panel_block(const float* panel, size_t d, const float* in, float* out, size_t j0) {
  F32x8 acc[VB][2];
  for (int v = 0; v < VB; ++v) acc[v][0] = acc[v][1] = F32x8{0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t k = 0; k < d; ++k) {
    F32x8 m0, m1;
    std::memcpy(&m0, panel + k * kPanel, sizeof m0);
    std::memcpy(&m1, panel + k * kPanel + 8, sizeof m1);
    for (int v = 0; v < VB; ++v) {
      float x = in[v * d + k];
      F32x8 xv = {x, x, x, x, x, x, x, x};
      F32x8 p0 = m0 * xv, p1 = m1 * xv;
      keep_rounded<kWide>(p0);
      keep_rounded<kWide>(p1);
      acc[v][0] = acc[v][0] + p0;
      acc[v][1] = acc[v][1] + p1;
    }
  }
  const size_t cols = std::min(kPanel, d - j0);
  for (int v = 0; v < VB; ++v) {
    float tmp[kPanel];
    std::memcpy(tmp, &acc[v][0], sizeof acc[v][0]);
    std::memcpy(tmp + 8, &acc[v][1], sizeof acc[v][1]);
    std::memcpy(out + v * d + j0, tmp, cols * sizeof(float));
  }
}

// One vector against NP panels at once.
template <int NP, bool kWide>
SQ_ALWAYS_INLINE void panels_single(const float* panels, size_t d, const float* in, float* out, size_t p0) {
  F32x8 acc[NP][2];
  for (int c = 0; c < NP; ++c) acc[c][0] = acc[c][1] = F32x8{0, 0, 0, 0, 0, 0, 0, 0};
  const float* base = panels + p0 * kPanel * d;
  for (size_t k = 0; k < d; ++k) {
    float x = in[k];
    F32x8 xv = {x, x, x, x, x, x, x, x};
    for (int c = 0; c < NP; ++c) {
      F32x8 m0, m1;
      std::memcpy(&m0, base + c * kPanel * d + k * kPanel, sizeof m0);
      std::memcpy(&m1, base + c * kPanel * d + k * kPanel + 8, sizeof m1);
      F32x8 q0 = m0 * xv, q1 = m1 * xv;
      keep_rounded<kWide>(q0);
      keep_rounded<kWide>(q1);
      acc[c][0] = acc[c][0] + q0;
      acc[c][1] = acc[c][1] + q1;
    }
  }
  for (int c = 0; c < NP; ++c) {
    const size_t j0 = (p0 + c) * kPanel;
    const size_t cols = std::min(kPanel, d - j0);
    float tmp[kPanel];
    std::memcpy(tmp, &acc[c][0], sizeof acc[c][0]);
    std::memcpy(tmp + 8, &acc[c][1], sizeof acc[c][1]);
    std::memcpy(out + j0, tmp, cols * sizeof(float));
  }
}

template <bool kWide>
SQ_ALWAYS_INLINE void product_impl(const float* panels, size_t d, const float* in, float* out, size_t count) {
  const size_t np = (d + kPanel - 1) / kPanel;
  // Panel by panel, so each panel is read from memory once for the batch
  // and then from cache for every group of six vectors (twelve sums of
  // eight lanes: the sixteen registers of AVX2 hold them and the panel).
  constexpr size_t kGroup = 6;
  const size_t whole = count - count % kGroup;
  for (size_t p = 0; p < np && whole > 0; ++p) {
    for (size_t v = 0; v < whole; v += kGroup) {
      panel_block<kGroup, kWide>(panels + p * kPanel * d, d, in + v * d, out + v * d, p * kPanel);
    }
  }
  for (size_t v = whole; v < count; ++v) {
    size_t p = 0;
    for (; p + 4 <= np; p += 4) panels_single<4, kWide>(panels, d, in + v * d, out + v * d, p);
    for (; p < np; ++p) panels_single<1, kWide>(panels, d, in + v * d, out + v * d, p);
  }
}

#ifdef SORQEL_X86
__attribute__((target("avx2"))) void product_avx2(const float* panels, size_t d, const float* in, float* out,
                                                  size_t count) {
  product_impl<true>(panels, d, in, out, count);
}

// Sixteen lanes: one vector register holds a panel's column, so a panel
// takes one accumulator per vector.
typedef float v16f __attribute__((vector_size(64)));

SQ_ALWAYS_INLINE void store_panel(float* out, const v16f& acc, size_t cols) {
  float tmp[kPanel];
  std::memcpy(tmp, &acc, sizeof acc);
  std::memcpy(out, tmp, cols * sizeof(float));
}

// VB vectors against one panel, VB accumulators.
template <int VB>
__attribute__((target("avx512f"))) SQ_ALWAYS_INLINE void panel_block16(const float* panel, size_t d, const float* in,
                                                                       float* out, size_t j0) {
  v16f acc[VB];
  for (int v = 0; v < VB; ++v) acc[v] = v16f{};
  for (size_t k = 0; k < d; ++k) {
    v16f m;
    std::memcpy(&m, panel + k * kPanel, sizeof m);
    for (int v = 0; v < VB; ++v) {
      v16f p = m * in[v * d + k];
      SORQEL_ROUNDED(p);
      acc[v] = acc[v] + p;
    }
  }
  const size_t cols = std::min(kPanel, d - j0);
  for (int v = 0; v < VB; ++v) store_panel(out + v * d + j0, acc[v], cols);
}

// VB vectors against two neighbouring panels: 2 x VB accumulators, so each
// step of k does twice the arithmetic per broadcast of an input.
template <int VB>
__attribute__((target("avx512f"))) SQ_ALWAYS_INLINE void panel_pair16(const float* panel, size_t d, const float* in,
                                                                      float* out, size_t j0) {
  v16f acc0[VB], acc1[VB];
  for (int v = 0; v < VB; ++v) acc0[v] = acc1[v] = v16f{};
  const float* next = panel + kPanel * d;
  for (size_t k = 0; k < d; ++k) {
    v16f m0, m1;
    std::memcpy(&m0, panel + k * kPanel, sizeof m0);
    std::memcpy(&m1, next + k * kPanel, sizeof m1);
    for (int v = 0; v < VB; ++v) {
      const float x = in[v * d + k];
      v16f p0 = m0 * x, p1 = m1 * x;
      SORQEL_ROUNDED(p0);
      SORQEL_ROUNDED(p1);
      acc0[v] = acc0[v] + p0;
      acc1[v] = acc1[v] + p1;
    }
  }
  const size_t cols = std::min(kPanel, d - j0 - kPanel);
  for (int v = 0; v < VB; ++v) {
    store_panel(out + v * d + j0, acc0[v], kPanel);
    store_panel(out + v * d + j0 + kPanel, acc1[v], cols);
  }
}

template <int VB>
__attribute__((target("avx512f"))) SQ_ALWAYS_INLINE void pair_rest16(int rest, const float* panel, size_t d,
                                                                     const float* in, float* out, size_t j0) {
  if constexpr (VB > 0) {
    if (rest == VB) {
      panel_pair16<VB>(panel, d, in, out, j0);
    } else {
      pair_rest16<VB - 1>(rest, panel, d, in, out, j0);
    }
  }
}

// One vector against NP panels at once.
template <int NP>
__attribute__((target("avx512f"))) SQ_ALWAYS_INLINE void panels_single16(const float* panels, size_t d, const float* in,
                                                                         float* out, size_t p0) {
  v16f acc[NP];
  for (int c = 0; c < NP; ++c) acc[c] = v16f{};
  const float* base = panels + p0 * kPanel * d;
  for (size_t k = 0; k < d; ++k) {
    const float x = in[k];
    for (int c = 0; c < NP; ++c) {
      // The panels are read once each: ask for them ahead of their use.
      __builtin_prefetch(base + c * kPanel * d + (k + 16) * kPanel);
      v16f m;
      std::memcpy(&m, base + c * kPanel * d + k * kPanel, sizeof m);
      v16f q = m * x;
      SORQEL_ROUNDED(q);
      acc[c] = acc[c] + q;
    }
  }
  for (int c = 0; c < NP; ++c) {
    const size_t j0 = (p0 + c) * kPanel;
    store_panel(out + j0, acc[c], std::min(kPanel, d - j0));
  }
}

template <int VB>
__attribute__((target("avx512f"))) SQ_ALWAYS_INLINE void panel_rest16(int rest, const float* panel, size_t d,
                                                                      const float* in, float* out, size_t j0) {
  if constexpr (VB > 0) {
    if (rest == VB) {
      panel_block16<VB>(panel, d, in, out, j0);
    } else {
      panel_rest16<VB - 1>(rest, panel, d, in, out, j0);
    }
  }
}

__attribute__((target("avx512f"))) void product_avx512(const float* panels, size_t d, const float* in, float* out,
                                                       size_t count) {
  const size_t np = (d + kPanel - 1) / kPanel;
  if (count == 1) {
    // One vector: eight panels at a time keep eight sums in flight.
    size_t p = 0;
    for (; p + 8 <= np; p += 8) panels_single16<8>(panels, d, in, out, p);
    for (; p + 2 <= np; p += 2) panels_single16<2>(panels, d, in, out, p);
    for (; p < np; ++p) panels_single16<1>(panels, d, in, out, p);
    return;
  }
  // Two panels at a time, so each pair is read from memory once for the
  // batch and then from cache for every group of twelve vectors (24 sums in
  // registers: enough to keep the multipliers and adders busy).
  constexpr size_t kGroup = 12;
  const size_t whole = count - count % kGroup;
  const int rest = static_cast<int>(count % kGroup);
  size_t p = 0;
  for (; p + 2 <= np; p += 2) {
    const float* panel = panels + p * kPanel * d;
    for (size_t v = 0; v < whole; v += kGroup) {
      panel_pair16<kGroup>(panel, d, in + v * d, out + v * d, p * kPanel);
    }
    pair_rest16<kGroup - 1>(rest, panel, d, in + whole * d, out + whole * d, p * kPanel);
  }
  for (; p < np; ++p) {
    const float* panel = panels + p * kPanel * d;
    for (size_t v = 0; v < whole; v += kGroup) {
      panel_block16<kGroup>(panel, d, in + v * d, out + v * d, p * kPanel);
    }
    panel_rest16<kGroup - 1>(rest, panel, d, in + whole * d, out + whole * d, p * kPanel);
  }
}

#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The sixteen rows of a 16 x 16 tile become its columns: for b = 8, 4, 2, 1
// the b-bit of the row and of the column index are exchanged.
// The sixteen rows of a 16 x 16 tile become its columns: pairs of rows
// interleaved by single values, then by pairs, then 128-bit quarters are
// gathered twice.
__attribute__((target("avx512f"))) SQ_ALWAYS_INLINE void transpose16(__m512* r) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
    r[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
    r[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
    r[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
  }
  for (int h = 0; h < 16; h += 8) {
    for (int i = 0; i < 4; ++i) {
      t[h + i] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0x88);
      t[h + i + 4] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0xdd);
    }
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
  }
}

// One vector: y = A in, the values `map` makes of y, and back = A^T values,
// reading A's panels once. Panels are taken four at a time: their y (four
// sums in flight), then their values, then their rows' terms of every
// back[i], in row order (each tile turned so that sixteen consecutive i
// share a register). Every sum is the one apply and its transpose make.
__attribute__((target("avx512f"))) void forward_back_avx512(const float* panels, size_t d, const float* in, float* y,
                                                            float* back, const ValueMap& map) {
  constexpr size_t kGroupPanels = 4;
  const size_t np = (d + kPanel - 1) / kPanel;
  thread_local std::vector<float> acc;
  acc.assign(np * kPanel, 0.0f);
  for (size_t p0 = 0; p0 < np; p0 += kGroupPanels) {
    const size_t p1 = std::min(np, p0 + kGroupPanels);
    if (p1 - p0 == kGroupPanels) {
      panels_single16<kGroupPanels>(panels, d, in, y, p0);
    } else {
      for (size_t p = p0; p < p1; ++p) panels_single16<1>(panels, d, in, y, p);
    }
    const size_t j0 = p0 * kPanel, j1 = std::min(d, p1 * kPanel);
    map(y + j0, j0, j1 - j0);
    for (size_t p = p0; p < p1; ++p) {
      const float* panel = panels + p * kPanel * d;
      const size_t rows = std::min(kPanel, d - p * kPanel);
      const float* values = y + p * kPanel;
      for (size_t b = 0; b < np; ++b) {
        __m512 t[kPanel];
        const size_t cols = std::min(kPanel, d - b * kPanel);
        for (size_t c = 0; c < kPanel; ++c) {
          t[c] = c < cols ? _mm512_loadu_ps(panel + (b * kPanel + c) * kPanel) : _mm512_setzero_ps();
        }
        transpose16(t);
        v16f a;
        std::memcpy(&a, acc.data() + b * kPanel, sizeof a);
        for (size_t r = 0; r < rows; ++r) {
          v16f row;
          std::memcpy(&row, &t[r], sizeof row);
          v16f q = row * values[r];
          SORQEL_ROUNDED(q);
          a = a + q;
        }
        std::memcpy(acc.data() + b * kPanel, &a, sizeof a);
      }
    }
  }
  std::memcpy(back, acc.data(), d * sizeof(float));
}

#pragma GCC diagnostic pop

#endif

void product_generic(const float* panels, size_t d, const float* in, float* out, size_t count) {
  product_impl<false>(panels, d, in, out, count);
}

using ProductFn = void (*)(const float*, size_t, const float*, float*, size_t);

int detect_level() {
#ifdef SORQEL_X86
  if (cpu::has(cpu::Feature::kAvx512f)) return 2;
  if (cpu::has(cpu::Feature::kAvx2)) return 1;
#endif
  return 0;
}

std::atomic<int>& current_level() {
  static std::atomic<int> lvl{detect_level()};
  return lvl;
}

ProductFn product_for(int level) {
  switch (level) {
#ifdef SORQEL_X86
    case 2: return product_avx512;
    case 1: return product_avx2;
#endif
    default: return product_generic;
  }
}

// ---- Gram-Schmidt ----

// G[i] -= G[j] * p over n entries.
template <bool kWide>
SQ_ALWAYS_INLINE void axpy_sub(double* gi, const double* gj, double p, size_t n) {
  F64x4 pv = {p, p, p, p};
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    F64x4 a, b;
    std::memcpy(&a, gi + k, sizeof a);
    std::memcpy(&b, gj + k, sizeof b);
    F64x4 prod = b * pv;
    keep_rounded<kWide>(prod);
    a = a - prod;
    std::memcpy(gi + k, &a, sizeof a);
  }
  for (; k < n; ++k) {
    double prod = gj[k] * p;
    SORQEL_ROUNDED(prod);
    gi[k] = gi[k] - prod;
  }
}

SQ_ALWAYS_INLINE double dot_seq(const double* a, const double* b, size_t n) {
  double s = 0.0;
  for (size_t k = 0; k < n; ++k) {
    double p = a[k] * b[k];
    SORQEL_ROUNDED(p);
    s = s + p;
  }
  return s;
}

// Removes from rows rows[0..R) their components along the unit row gj, one
// sequential sum per row, the R sums interleaved.
template <int R, bool kWide>
SQ_ALWAYS_INLINE void project_out(double* const* rows, const double* gj, size_t n) {
  double s[R];
  for (int r = 0; r < R; ++r) s[r] = 0.0;
  for (size_t k = 0; k < n; ++k) {
    double b = gj[k];
    for (int r = 0; r < R; ++r) {
      double p = b * rows[r][k];
      SORQEL_ROUNDED(p);
      s[r] = s[r] + p;
    }
  }
  for (int r = 0; r < R; ++r) axpy_sub<kWide>(rows[r], gj, s[r], n);
}

// Right-looking, panel by panel: every row still receives the projections of
// all earlier rows in ascending order, with the same sums as the row-by-row
// form, so the result is identical.
template <bool kWide>
SQ_ALWAYS_INLINE Status mgs_impl(double* g, size_t d) {
  constexpr size_t kMgsPanel = 16;
  for (size_t j0 = 0; j0 < d; j0 += kMgsPanel) {
    size_t j1 = std::min(d, j0 + kMgsPanel);
    for (size_t j = j0; j < j1; ++j) {
      double* gjrow = g + j * d;
      for (size_t jj = j0; jj < j; ++jj) {
        const double* u = g + jj * d;
        double p = dot_seq(u, gjrow, d);
        axpy_sub<kWide>(gjrow, u, p, d);
      }
      double s = 0.0;
      for (size_t k = 0; k < d; ++k) {
        double q = gjrow[k] * gjrow[k];
        SORQEL_ROUNDED(q);
        s = s + q;
      }
      if (s == 0.0) return Error(kErrDegenerate);
      double c = 1.0 / std::sqrt(s);
      for (size_t k = 0; k < d; ++k) gjrow[k] = c * gjrow[k];
    }
    size_t i = j1;
    constexpr int kRows = 8;
    for (; i + kRows <= d; i += kRows) {
      double* rows[kRows];
      for (int r = 0; r < kRows; ++r) rows[r] = g + (i + r) * d;
      for (size_t jj = j0; jj < j1; ++jj) project_out<kRows, kWide>(rows, g + jj * d, d);
    }
    for (; i < d; ++i) {
      double* rows[1] = {g + i * d};
      for (size_t jj = j0; jj < j1; ++jj) project_out<1, kWide>(rows, g + jj * d, d);
    }
  }
  return ok_status();
}

#ifdef SORQEL_X86
__attribute__((target("avx2"))) Status mgs_avx2(double* g, size_t d) { return mgs_impl<true>(g, d); }
#endif
Status mgs_generic(double* g, size_t d) { return mgs_impl<false>(g, d); }

OnceCache<Rotation>& cache() {
  static auto* c = new OnceCache<Rotation>();
  return *c;
}

}  // namespace

Product Product::pack(const float* a, size_t d, bool transpose) {
  auto values = std::make_shared<std::vector<float>>(panel_floats(d), 0.0f);
  for (size_t j = 0; j < d; ++j) {
    float* panel = values->data() + (j / kPanel) * kPanel * d;
    for (size_t k = 0; k < d; ++k) panel[k * kPanel + j % kPanel] = transpose ? a[k * d + j] : a[j * d + k];
  }
  const float* data = values->data();
  return wrap(data, d, std::move(values));
}

Product Product::wrap(const float* panels, size_t d, std::shared_ptr<const void> owner) {
  Product p;
  p.dim = d;
  p.panels = panels;
  p.owner = std::move(owner);
  return p;
}

std::vector<float> RowMajor::to_vector() const {
  const size_t d = of->dim;
  std::vector<float> out(d * d);
  for (size_t j = 0; j < d; ++j) {
    for (size_t k = 0; k < d; ++k) out[j * d + k] = of->at(j, k);
  }
  return out;
}

bool RowMajor::operator==(const RowMajor& o) const {
  if (of->dim != o.of->dim) return false;
  return std::memcmp(of->panels, o.of->panels, Product::panel_floats(of->dim) * sizeof(float)) == 0;
}

void Product::apply(const float* in, float* out, size_t count) const {
  product_for(current_level().load(std::memory_order_relaxed))(panels, dim, in, out, count);
}

int best_product_level() {
  static const int best = detect_level();
  return best;
}

int set_product_level(int want) {
  const int l = std::clamp(want, 0, best_product_level());
  current_level().store(l, std::memory_order_relaxed);
  return l;
}

int product_level() { return current_level().load(std::memory_order_relaxed); }

Status orthonormalise_rows(std::vector<double>& g, size_t d) {
#ifdef SORQEL_X86
  if (cpu::has(cpu::Feature::kAvx2)) return mgs_avx2(g.data(), d);
#endif
  return mgs_generic(g.data(), d);
}

Status Rotation::apply(std::span<const float> in, std::span<float> out) const {
  if (in.size() != static_cast<size_t>(dim) || out.size() != static_cast<size_t>(dim)) return Error(kErrLength);
  forward.apply(in.data(), out.data(), 1);
  return ok_status();
}

Status Rotation::apply_t(std::span<const float> in, std::span<float> out) const {
  if (in.size() != static_cast<size_t>(dim) || out.size() != static_cast<size_t>(dim)) return Error(kErrLength);
  backward.apply(in.data(), out.data(), 1);
  return ok_status();
}

void Rotation::apply_map_back(const float* in, float* y, float* back, const ValueMap& map) const {
  const size_t d = static_cast<size_t>(dim);
#ifdef SORQEL_X86
  if (current_level().load(std::memory_order_relaxed) >= 2)
    return forward_back_avx512(forward.panels, d, in, y, back, map);
#endif
  forward.apply(in, y, 1);
  map(y, 0, d);
  backward.apply(y, back, 1);
}

void Rotation::apply_batch(const float* in, float* out, size_t count) const { forward.apply(in, out, count); }

void Rotation::apply_t_batch(const float* in, float* out, size_t count) const { backward.apply(in, out, count); }

Result<std::shared_ptr<const Rotation>> build_rotation(int64_t dim, uint64_t seed) {
  if (dim <= 0) return Error(kErrDim);
  const size_t d = static_cast<size_t>(dim);
  std::vector<double> g(d * d);
  rng::ChaCha8 gen(rng::generator_seed(seed));
  for (auto& x : g) x = rng::normal(gen);
  RUVAK_TRY(orthonormalise_rows(g, d));
  std::vector<float> rows(d * d);
  for (size_t i = 0; i < d * d; ++i) rows[i] = static_cast<float>(g[i]);
  return rotation_from_rows(dim, seed, rows);
}

std::shared_ptr<const Rotation> rotation_from_rows(int64_t dim, uint64_t seed, const std::vector<float>& rows) {
  const size_t d = static_cast<size_t>(dim);
  auto r = std::make_shared<Rotation>();
  r->dim = dim;
  r->seed = seed;
  r->forward = Product::pack(rows.data(), d, false);
  r->backward = Product::pack(rows.data(), d, true);
  return r;
}

namespace {

constexpr std::string_view kMatrixMagic = "sqmat01\n";
constexpr size_t kHeaderBytes = 64;
constexpr size_t kCheckBytes = 16;
constexpr uint64_t kKindRotation = 1;
// How far a row made again from the stored rows before it may lie from the
// stored row, and a row's length from 1 (components are about 1/sqrt(d);
// another seed's differ by that).
constexpr double kRowTolerance = 1e-4;
// The rows made again from the seed. The first rows need the fewest samples
// and projections; the check values cover the rest against damage, and the
// row lengths against values that are not a rotation's.
constexpr size_t kCheckedRows = 4;

std::mutex& disk_dir_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& disk_dir() {
  static auto* d = new std::string();
  return *d;
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_u64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

size_t aligned64(size_t n) { return (n + 63) / 64 * 64; }

// A read-only mapping of a whole file, unmapped when the last user goes.
struct Mapping {
  void* base = MAP_FAILED;
  size_t size = 0;
  Mapping(void* b, size_t n) : base(b), size(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
};

// True when every row of `a` has length 1 and the rows of its last panel
// past d are zeros. Sixteen rows are summed at once, each in float64 with k
// ascending.
bool rows_are_unit(const Product& a) {
  const size_t d = a.dim;
  for (size_t p = 0; p * kPanel < d; ++p) {
    double len[kPanel] = {};
    const float* panel = a.panels + p * kPanel * d;
    for (size_t k = 0; k < d; ++k) {
      for (size_t c = 0; c < kPanel; ++c) {
        const double x = panel[k * kPanel + c];
        len[c] += x * x;
      }
    }
    const size_t rows = std::min(kPanel, d - p * kPanel);
    for (size_t c = 0; c < kPanel; ++c) {
      if (c < rows ? !(std::fabs(len[c] - 1) <= kRowTolerance) : len[c] != 0) return false;
    }
  }
  return true;
}

// True when R (`f`) and R^T (`b`) are the rotation of `seed` as far as the
// check goes (see read_cached_rotation).
bool matches_seed(const Product& f, const Product& b, uint64_t seed) {
  const size_t d = f.dim;
  if (!rows_are_unit(f) || !rows_are_unit(b)) return false;
  rng::ChaCha8 gen(rng::generator_seed(seed));
  std::vector<double> v(d);
  for (size_t r = 0; r < std::min(d, kCheckedRows); ++r) {
    // The samples of row r, after those of the rows before it, with the
    // stored rows before it projected out.
    for (size_t k = 0; k < d; ++k) v[k] = rng::normal(gen);
    for (size_t j = 0; j < r; ++j) {
      double p = 0;
      for (size_t k = 0; k < d; ++k) p += f.at(j, k) * v[k];
      for (size_t k = 0; k < d; ++k) v[k] -= f.at(j, k) * p;
    }
    double len = 0;
    for (double x : v) len += x * x;
    if (!(len > 0)) return false;
    const double c = 1 / std::sqrt(len);
    for (size_t k = 0; k < d; ++k) {
      if (!(std::fabs(v[k] * c - f.at(r, k)) <= kRowTolerance)) return false;
      if (std::memcmp(&f.panels[r / kPanel * kPanel * d + k * kPanel + r % kPanel],
                      &b.panels[k / kPanel * kPanel * d + r * kPanel + k % kPanel], sizeof(float)) != 0) {
        return false;
      }
    }
  }
  return true;
}

std::span<const unsigned char> bytes_of(const Product& p) {
  return {reinterpret_cast<const unsigned char*>(p.panels), Product::panel_floats(p.dim) * sizeof(float)};
}

// ---- CRC-32C ----

constexpr uint32_t kCastagnoli = 0x82F63B78;  // reflected

constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int b = 0; b < 8; ++b) c = c & 1 ? (c >> 1) ^ kCastagnoli : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}
constexpr auto kCrcTables = make_crc_tables();

uint32_t load_le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Eight bytes a step through the tables.
uint32_t crc_portable(uint32_t c, const unsigned char* p, size_t n) {
  const auto& t = kCrcTables;
  for (; n >= 8; n -= 8, p += 8) {
    c ^= load_le32(p);
    const uint32_t hi = load_le32(p + 4);
    c = t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][c >> 24] ^ t[3][hi & 0xff] ^
        t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) c = (c >> 8) ^ t[0][(c ^ *p) & 0xff];
  return c;
}

#ifdef SORQEL_X86
bool crc_instruction_present() { return cpu::has(cpu::Feature::kSse42); }

__attribute__((target("sse4.2"))) uint32_t crc_bytes_hardware(uint32_t c, const unsigned char* p, size_t n) {
  for (; n > 0; --n, ++p) c = _mm_crc32_u8(c, *p);
  return c;
}

// The first n bytes of the four lanes, eight bytes of each at a time: four
// independent chains keep the instruction busy.
__attribute__((target("sse4.2"))) void crc_lanes_hardware(std::array<uint32_t, 4>& c,
                                                          const std::array<const unsigned char*, 4>& lane, size_t n) {
  uint64_t a[4] = {c[0], c[1], c[2], c[3]};
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int l = 0; l < 4; ++l) {
      uint64_t v;
      std::memcpy(&v, lane[l] + k, 8);
      a[l] = _mm_crc32_u64(a[l], v);
    }
  }
  for (int l = 0; l < 4; ++l) c[l] = crc_bytes_hardware(static_cast<uint32_t>(a[l]), lane[l] + k, n - k);
}
#endif

}  // namespace

std::array<uint32_t, 4> quarter_crcs(std::span<const unsigned char> bytes, bool hardware) {
  const size_t q = bytes.size() / 4;
  const std::array<const unsigned char*, 4> lane = {bytes.data(), bytes.data() + q, bytes.data() + 2 * q,
                                                    bytes.data() + 3 * q};
  const size_t last = bytes.size() - 3 * q;
  std::array<uint32_t, 4> c = {~0u, ~0u, ~0u, ~0u};
#ifdef SORQEL_X86
  if (hardware && crc_instruction_present()) {
    crc_lanes_hardware(c, lane, q);
    c[3] = crc_bytes_hardware(c[3], lane[3] + q, last - q);
    for (auto& x : c) x = ~x;
    return c;
  }
#endif
  for (size_t l = 0; l < 4; ++l) c[l] = ~crc_portable(c[l], lane[l], l < 3 ? q : last);
  return c;
}

Status write_matrix_file(const std::string& file, uint64_t kind, int64_t dim, uint64_t seed,
                         const std::array<std::span<const unsigned char>, kMatrixSections>& sections) {
  if constexpr (std::endian::native != std::endian::little) {
    return Error("matrix file: kept only on little-endian processors");
  }
  size_t body = kHeaderBytes;
  for (const auto& s : sections) body += aligned64(s.size());
  std::string out(kMatrixMagic);
  out.reserve(body + kCheckBytes);
  put_u64(out, kind);
  put_u64(out, static_cast<uint64_t>(dim));
  put_u64(out, seed);
  for (const auto& s : sections) put_u64(out, s.size());
  for (const auto& s : sections) {
    out.append(reinterpret_cast<const char*>(s.data()), s.size());
    out.resize(aligned64(out.size()), '\0');
  }
  for (uint32_t c : quarter_crcs({reinterpret_cast<const unsigned char*>(out.data()), out.size()})) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((c >> (8 * b)) & 0xff));
  }
  return fs::write_file_atomic(file, out, fs::WriteOptions{.mode = 0644, .make_parents = true});
}

std::optional<MappedMatrixFile> map_matrix_file(const std::string& file, uint64_t kind, int64_t dim, uint64_t seed,
                                                const SectionSizes& want) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  size_t body = kHeaderBytes;
  for (size_t s : want) body += aligned64(s);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  void* base = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == body + kCheckBytes) {
    // Populated at once: one call maps every page instead of a fault each.
    base = ::mmap(nullptr, body + kCheckBytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  }
  ::close(fd);
  if (base == MAP_FAILED) return std::nullopt;
  auto mapping = std::make_shared<Mapping>(base, body + kCheckBytes);
  const auto* p = static_cast<const unsigned char*>(base);
  if (std::memcmp(p, kMatrixMagic.data(), kMatrixMagic.size()) != 0) return std::nullopt;
  const unsigned char* h = p + kMatrixMagic.size();
  if (get_u64(h) != kind || get_u64(h + 8) != static_cast<uint64_t>(dim) || get_u64(h + 16) != seed) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kMatrixSections; ++i) {
    if (get_u64(h + 24 + 8 * i) != want[i]) return std::nullopt;
  }
  const auto crcs = quarter_crcs({p, body});
  for (size_t l = 0; l < crcs.size(); ++l) {
    if (load_le32(p + body + 4 * l) != crcs[l]) return std::nullopt;
  }
  MappedMatrixFile out;
  size_t at = kHeaderBytes;
  for (size_t i = 0; i < kMatrixSections; ++i) {
    out.sections[i] = p + at;
    at += aligned64(want[i]);
  }
  out.owner = std::move(mapping);
  return out;
}

void set_disk_cache_dir(std::string dir) {
  std::lock_guard<std::mutex> g(disk_dir_mu());
  disk_dir() = std::move(dir);
}

std::string disk_cache_dir() {
  std::lock_guard<std::mutex> g(disk_dir_mu());
  return disk_dir();
}

std::string cached_rotation_path(const std::string& dir, int64_t dim, uint64_t seed) {
  return path::join({dir, fmt::format("rotation-{}-{:016x}.f32", dim, seed)});
}

std::shared_ptr<const Rotation> read_cached_rotation(const std::string& file, int64_t dim, uint64_t seed) {
  if (dim <= 0) return nullptr;
  const size_t d = static_cast<size_t>(dim);
  const size_t bytes = Product::panel_floats(d) * sizeof(float);
  auto m = map_matrix_file(file, kKindRotation, dim, seed, {bytes, bytes, 0, 0});
  if (!m) return nullptr;
  auto r = std::make_shared<Rotation>();
  r->dim = dim;
  r->seed = seed;
  r->forward = Product::wrap(reinterpret_cast<const float*>(m->sections[0]), d, m->owner);
  r->backward = Product::wrap(reinterpret_cast<const float*>(m->sections[1]), d, m->owner);
  if (!matches_seed(r->forward, r->backward, seed)) return nullptr;
  return r;
}

Status write_cached_rotation(const std::string& file, const Rotation& r) {
  return write_matrix_file(file, kKindRotation, r.dim, r.seed, {bytes_of(r.forward), bytes_of(r.backward), {}, {}});
}

Result<std::shared_ptr<const Rotation>> make_rotation(int64_t dim, uint64_t seed) {
  if (dim <= 0) return Error(kErrDim);
  return cache().get(dim, seed, [&]() -> Result<std::shared_ptr<const Rotation>> {
    const std::string dir = disk_cache_dir();
    const std::string file = dir.empty() ? std::string() : cached_rotation_path(dir, dim, seed);
    if (!file.empty()) {
      if (auto kept = read_cached_rotation(file, dim, seed)) return kept;
    }
    RUVAK_ASSIGN(auto built, build_rotation(dim, seed));
    // Best effort: without the copy the next process builds it again.
    if (!file.empty()) (void)write_cached_rotation(file, *built);
    return built;
  });
}

}  // namespace ruvak::sorqel::rotation
