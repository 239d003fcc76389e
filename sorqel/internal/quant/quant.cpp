#include "sorqel/internal/quant/quant.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "sorqel/internal/fp/x86.hpp"

#include "sorqel/internal/fp/fp.hpp"
#include "sorqel/internal/rng/rng.hpp"
#include "sorqel/internal/rotation/rotation.hpp"

namespace ruvak::sorqel::quant {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSqrt2 = 1.4142135623730951;
}  // namespace

double erfinv(double y) {
  if (std::isnan(y) || y < -1 || y > 1) return std::numeric_limits<double>::quiet_NaN();
  if (y == 1) return kInf;
  if (y == -1) return -kInf;
  if (y == 0) return y;
  // A close first guess, then Newton steps on erf(x) - y until they stop
  // moving the value.
  const double a = 0.147;
  const double pi = 3.141592653589793;
  double ln = std::log((1 - y) * (1 + y));
  double t = 2 / (pi * a) + ln / 2;
  double t2 = t * t;
  SORQEL_ROUNDED(t2);
  double x = std::sqrt(std::sqrt(t2 - ln / a) - t);
  if (y < 0) x = -x;
  const double two_over_sqrt_pi = 1.1283791670955126;
  for (int i = 0; i < 100; ++i) {
    double f = std::erf(x) - y;
    double step = f / (two_over_sqrt_pi * std::exp(-x * x));
    double nx = x - step;
    if (nx == x || std::fabs(step) <= 1e-17 * std::fabs(x)) {
      x = nx;
      break;
    }
    x = nx;
  }
  return x;
}

double std_normal_pdf(double x) {
  if (std::isinf(x)) return 0;
  return std::exp(-x * x * 0.5) / 2.5066282746310002;
}

double std_normal_cdf(double x) {
  if (x == kInf) return 1;
  if (x == -kInf) return 0;
  return (std::erf(x / kSqrt2) + 1) * 0.5;
}

double conditional_mean(double a, double b) {
  double den = std_normal_cdf(b) - std_normal_cdf(a);
  if (den == 0) return (a + b) * 0.5;
  return (std_normal_pdf(a) - std_normal_pdf(b)) / den;
}

std::pair<double, double> bucket_edges(std::span<const double> boundaries, size_t j) {
  const size_t levels = boundaries.size() + 1;
  if (j == 0) return {-kInf, boundaries.empty() ? kInf : boundaries[0]};
  if (j == levels - 1) return {boundaries[levels - 2], kInf};
  return {boundaries[j - 1], boundaries[j]};
}

namespace {

Codebook build_codebook(int bits, int* iterations) {
  const size_t levels = size_t{1} << bits;
  std::vector<double> c(levels), t(levels - 1);
  for (size_t i = 0; i < levels; ++i) {
    double p = (static_cast<double>(i) + 0.5) / static_cast<double>(levels);
    c[i] = erfinv(p * 2 - 1) * kSqrt2;
  }
  int iter = 0;
  while (iter < 1024) {
    ++iter;
    std::vector<double> prev = c;
    for (size_t j = 0; j + 1 < levels; ++j) t[j] = (c[j] + c[j + 1]) * 0.5;
    for (size_t j = 0; j < levels; ++j) {
      auto [lo, hi] = bucket_edges(t, j);
      c[j] = conditional_mean(lo, hi);
    }
    double moved = 0;
    for (size_t j = 0; j < levels; ++j) moved = std::max(moved, std::fabs(c[j] - prev[j]));
    if (moved < 1e-14) break;
  }
  for (size_t j = 0; j + 1 < levels; ++j) t[j] = (c[j] + c[j + 1]) * 0.5;
  if (iterations) *iterations = iter;
  Codebook cb;
  cb.bits = bits;
  cb.centroids = std::move(c);
  cb.boundaries = std::move(t);
  return cb;
}

struct Books {
  std::array<Codebook, 4> books;
  std::array<int, 4> iterations{};
  Books() {
    for (int b = 1; b <= 4; ++b) books[b - 1] = build_codebook(b, &iterations[b - 1]);
  }
};

// Built by the first use of the library, once for every thread (a
// function-local static), and only read afterwards. Building them when the
// program starts made every process pay for them, `ruvak --version` too.
const Books& books() {
  static const Books* b = new Books();
  return *b;
}

}  // namespace

Codebook make_codebook(int bits) { return build_codebook(bits, nullptr); }

Result<const Codebook*> codebook_for(int bits) {
  if (bits < 1 || bits > 4) return Error(kErrBits);
  return &books().books[bits - 1];
}

int codebook_iterations(int bits) { return (bits < 1 || bits > 4) ? 0 : books().iterations[bits - 1]; }

Codebook Codebook::scaled(double f) const {
  Codebook out;
  out.bits = bits;
  out.centroids.reserve(centroids.size());
  out.boundaries.reserve(boundaries.size());
  for (double c : centroids) out.centroids.push_back(c * f);
  for (double b : boundaries) out.boundaries.push_back(b * f);
  return out;
}

std::vector<float> Codebook::float_boundaries() const {
  std::vector<float> out;
  for (double b : boundaries) {
    float f = static_cast<float>(b);
    if (static_cast<double>(f) > b) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    out.push_back(f);
  }
  return out;
}

uint8_t Codebook::quantize(double x) const {
  // Binary search for the smallest i with x <= boundaries[i]; NaN compares
  // false everywhere and lands on the top code.
  size_t lo = 0, hi = boundaries.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (x <= boundaries[mid]) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return static_cast<uint8_t>(lo);
}

// ---- QJL sign sketch ----

namespace {

rotation::OnceCache<QJL>& qjl_cache() {
  static auto* c = new rotation::OnceCache<QJL>();
  return *c;
}

constexpr std::array<uint8_t, 256> make_popcount_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    for (int b = i; b; b >>= 1) n += b & 1;
    t[i] = static_cast<uint8_t>(n);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kPopcount = make_popcount_table();

void set_signs(uint8_t* out, const float* s, size_t d) {
  // Eight signs per byte, most significant bit first; a NaN sum leaves its
  // bit clear.
  const size_t whole = d / 8;
  for (size_t b = 0; b < whole; ++b) {
    unsigned v = 0;
    for (size_t t = 0; t < 8; ++t) v |= static_cast<unsigned>(s[8 * b + t] >= 0.0f) << (7 - t);
    out[b] = static_cast<uint8_t>(v);
  }
  if (d % 8) {
    unsigned v = 0;
    for (size_t t = 0; t < d % 8; ++t) v |= static_cast<unsigned>(s[8 * whole + t] >= 0.0f) << (7 - t);
    out[whole] = static_cast<uint8_t>(v);
  }
}

}  // namespace

namespace {

thread_local size_t t_rechecked = 0;

#ifdef SORQEL_X86
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
typedef float V16f __attribute__((vector_size(64)));

// Row sums of the half-precision matrix with the residual, four rows at a
// time, in any order (multiply-adds): approximations only.
__attribute__((target("avx512f"))) void half_sums(const uint16_t* half, size_t stride, size_t d, const float* r,
                                                  float* out) {
  size_t i = 0;
  for (; i + 4 <= d; i += 4) {
    const uint16_t* h = half + i * stride;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t k = 0; k < stride; k += 16) {
      const __m512 x = _mm512_loadu_ps(r + k);
      a0 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + k))), x, a0);
      a1 =
          _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + stride + k))), x, a1);
      a2 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 2 * stride + k))), x,
                           a2);
      a3 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 3 * stride + k))), x,
                           a3);
    }
    out[i] = _mm512_reduce_add_ps(a0);
    out[i + 1] = _mm512_reduce_add_ps(a1);
    out[i + 2] = _mm512_reduce_add_ps(a2);
    out[i + 3] = _mm512_reduce_add_ps(a3);
  }
  for (; i < d; ++i) {
    const uint16_t* h = half + i * stride;
    __m512 a = _mm512_setzero_ps();
    for (size_t k = 0; k < stride; k += 16) {
      a = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + k))),
                          _mm512_loadu_ps(r + k), a);
    }
    out[i] = _mm512_reduce_add_ps(a);
  }
}

// The exact sums of up to sixteen rows of S (its panels), each in float32
// from 0 with j ascending and every product rounded on its own, as the
// products of the batch path make them.
__attribute__((target("avx512f"))) void exact_rows(const float* panels, size_t d, const uint32_t* rows, size_t count,
                                                   const float* r, float* out) {
  alignas(64) int32_t start[16];
  for (size_t c = 0; c < 16; ++c) {
    const size_t row = rows[c < count ? c : 0];
    start[c] = static_cast<int32_t>(row / 16 * 16 * d + row % 16);
  }
  __m512i idx = _mm512_load_si512(start);
  const __m512i step = _mm512_set1_epi32(16);
  V16f acc = {};
  for (size_t j = 0; j < d; ++j) {
    V16f s;
    const __m512 g = _mm512_i32gather_ps(idx, panels, 4);
    std::memcpy(&s, &g, sizeof s);
    V16f p = s * r[j];
    SORQEL_ROUNDED(p);
    acc = acc + p;
    idx = _mm512_add_epi32(idx, step);
  }
  float tmp[16];
  std::memcpy(tmp, &acc, sizeof tmp);
  for (size_t c = 0; c < count; ++c) out[c] = tmp[c];
}
__attribute__((target("avx512f"))) void to_half_avx512(const float* in, size_t n, uint16_t* out) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                        _mm512_cvtps_ph(_mm512_loadu_ps(in + j), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  if (j < n) {
    float tmp[16] = {};
    uint16_t h[16];
    std::memcpy(tmp, in + j, (n - j) * sizeof(float));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h),
                        _mm512_cvtps_ph(_mm512_loadu_ps(tmp), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    std::memcpy(out + j, h, (n - j) * sizeof(uint16_t));
  }
}
#pragma GCC diagnostic pop
#endif

// n u / (1 - n u) with u = 2^-24: the relative error bound of n float32
// operations in a chain.
double gamma32(double n) {
  const double nu = n * 0x1p-24;
  return nu / (1 - nu);
}

}  // namespace

size_t last_rechecked_rows() { return t_rechecked; }

namespace {

// Rounds n floats to half precision (to nearest, ties to even).
void to_half(const float* in, size_t n, uint16_t* out) {
#ifdef SORQEL_X86
  if (rotation::best_product_level() >= 2) return to_half_avx512(in, n, out);
#endif
  (void)in;
  (void)n;
  (void)out;
}

}  // namespace

// The sign of row i's exact sum is that of the half-precision sum whenever
// the two cannot differ by more than the half-precision sum's size. Their
// distance is at most
//   (gamma(d + 1) + 2^-11 (1 + gamma(m)) + gamma(m)) * sum_j |S_ij| |r_j|
//     + 2^-24 sum_j |r_j| + (underflow)
// (the exact sum's roundings; the rounding of each entry to half precision,
// relative 2^-11 or absolute 2^-25 below its normal range; the approximate
// sum's chain of m = stride / 16 + 5 operations per lane and reduction),
// and sum_j |S_ij| |r_j| <= |S_i| |r|, sum_j |r_j| <= sqrt(d) |r|. Rows
// within that distance of 0 are summed in full.
void QJL::signs_one(uint8_t* out, const float* residual) const {
  const size_t d = static_cast<size_t>(dim);
  t_rechecked = 0;
#ifdef SORQEL_X86
  double r2 = 0;
  for (size_t j = 0; j < d; ++j) r2 += static_cast<double>(residual[j]) * residual[j];
  const double rlen = std::sqrt(r2) * (1 + 1e-6);
  // Far from overflow, the float32 sums keep the error bounds above.
  if (std::isfinite(rlen) && rlen < 0x1p90) {
    thread_local std::vector<float> r, s;
    thread_local std::vector<uint32_t> unsure;
    r.assign(half_stride, 0.0f);
    std::memcpy(r.data(), residual, d * sizeof(float));
    s.resize(d);
    half_sums(half.data(), half_stride, d, r.data(), s.data());
    const double m = static_cast<double>(half_stride / 16 + 5);
    const double rel = (gamma32(static_cast<double>(d + 1)) + 0x1p-11 * (1 + gamma32(m)) + gamma32(m)) * 1.01;
    const double flat =
        0x1p-24 * std::sqrt(static_cast<double>(d)) * rlen + 8.0 * static_cast<double>(d + 64) * 0x1p-149;
    unsure.clear();
    for (size_t i = 0; i < d; ++i) {
      const double bound = rel * row_length[i] * rlen + flat;
      if (std::fabs(static_cast<double>(s[i])) <= bound) unsure.push_back(static_cast<uint32_t>(i));
    }
    t_rechecked = unsure.size();
    for (size_t g = 0; g < unsure.size(); g += 16) {
      const size_t count = std::min<size_t>(16, unsure.size() - g);
      float exact[16];
      exact_rows(product.panels, d, unsure.data() + g, count, residual, exact);
      for (size_t c = 0; c < count; ++c) s[unsure[g + c]] = exact[c];
    }
    set_signs(out, s.data(), d);
    return;
  }
#endif
  std::vector<float> s(d);
  product.apply(residual, s.data(), 1);
  set_signs(out, s.data(), d);
}

Status QJL::encode(std::span<uint8_t> out, std::span<const float> residual) const {
  const size_t d = static_cast<size_t>(dim);
  if (residual.size() != d) return Error(kErrQjlLength);
  if (out.size() < packed_size(dim)) return Error(kErrQjlPacked);
  encode_batch(out.data(), out.size(), residual.data(), 1);
  return ok_status();
}

void QJL::encode_batch(uint8_t* out, size_t stride, const float* residuals, size_t count) const {
  const size_t d = static_cast<size_t>(dim);
  if (count == 1 && !half.empty() && rotation::product_level() >= 2) return signs_one(out, residuals);
  thread_local std::vector<float> s;
  if (s.size() < d * count) s.resize(d * count);
  product.apply(residuals, s.data(), count);
  for (size_t v = 0; v < count; ++v) set_signs(out + v * stride, s.data() + v * d, d);
}

namespace {

constexpr uint64_t kKindSketch = 2;
// The rows a kept copy must hold exactly as drawn from the seed.
constexpr size_t kCheckedSketchRows = 4;

// Whether this processor's one-residual path uses the half-precision rows
// of a d x d sketch.
bool uses_half(size_t d) { return rotation::best_product_level() >= 2 && d <= 46340; }
size_t half_stride_of(size_t d) { return (d + 15) / 16 * 16; }

// Row i's length (float64, j ascending) times 1 + 1e-6, for every row, read
// from the panels sixteen rows at a time.
std::vector<double> row_lengths(const rotation::Product& s) {
  const size_t d = s.dim;
  std::vector<double> out(d);
  for (size_t p = 0; p * 16 < d; ++p) {
    double len2[16] = {};
    const float* panel = s.panels + p * 16 * d;
    for (size_t j = 0; j < d; ++j) {
      for (size_t c = 0; c < 16; ++c) {
        double sq = static_cast<double>(panel[j * 16 + c]) * panel[j * 16 + c];
        SORQEL_ROUNDED(sq);  // the check of a kept copy sums the same way
        len2[c] += sq;
      }
    }
    for (size_t c = 0; c < 16 && p * 16 + c < d; ++c) out[p * 16 + c] = std::sqrt(len2[c]) * (1 + 1e-6);
  }
  return out;
}

struct HalfRows {
  std::vector<uint16_t> half;
  std::vector<double> row_length;
};

rotation::SectionSizes sketch_sections(size_t d) {
  const size_t panels = rotation::Product::panel_floats(d) * sizeof(float);
  if (!uses_half(d)) return {panels, 0, 0, 0};
  return {panels, d * half_stride_of(d) * sizeof(uint16_t), d * sizeof(double), 0};
}

}  // namespace

Result<std::shared_ptr<const QJL>> build_qjl(int64_t dim, uint64_t seed) {
  if (dim <= 0) return Error(kErrQjlDim);
  const size_t d = static_cast<size_t>(dim);
  std::vector<float> rows(d * d);
  rng::ChaCha8 gen(rng::generator_seed(seed));
  for (auto& v : rows) v = static_cast<float>(rng::normal(gen));
  return qjl_from_rows(dim, seed, rows);
}

std::shared_ptr<const QJL> qjl_from_rows(int64_t dim, uint64_t seed, const std::vector<float>& rows) {
  const size_t d = static_cast<size_t>(dim);
  auto q = std::make_shared<QJL>();
  q->dim = dim;
  q->seed = seed;
  q->product = rotation::Product::pack(rows.data(), d, false);
  // The half-precision copy, where the one-residual path can use it (every
  // entry within the half-precision range).
  const bool in_range = std::all_of(rows.begin(), rows.end(), [](float v) { return std::fabs(v) <= 60000.0f; });
  if (uses_half(d) && in_range) {
    auto extra = std::make_shared<HalfRows>();
    q->half_stride = half_stride_of(d);
    extra->half.assign(d * q->half_stride, 0);
    for (size_t i = 0; i < d; ++i) to_half(rows.data() + i * d, d, extra->half.data() + i * q->half_stride);
    extra->row_length = row_lengths(q->product);
    q->half = extra->half;
    q->row_length = extra->row_length;
    q->owner = std::move(extra);
  }
  return q;
}

std::string cached_qjl_path(const std::string& dir, int64_t dim, uint64_t seed) {
  return dir + "/" + fmt::format("sketch-{}-{:016x}.f32", dim, seed);
}

std::shared_ptr<const QJL> read_cached_qjl(const std::string& file, int64_t dim, uint64_t seed) {
  if (dim <= 0) return nullptr;
  const size_t d = static_cast<size_t>(dim);
  const auto sizes = sketch_sections(d);
  auto m = rotation::map_matrix_file(file, kKindSketch, dim, seed, sizes);
  if (!m) return nullptr;
  auto q = std::make_shared<QJL>();
  q->dim = dim;
  q->seed = seed;
  q->product = rotation::Product::wrap(reinterpret_cast<const float*>(m->sections[0]), d, m->owner);
  if (sizes[1] != 0) {
    q->half_stride = half_stride_of(d);
    q->half = {reinterpret_cast<const uint16_t*>(m->sections[1]), d * q->half_stride};
    q->row_length = {reinterpret_cast<const double*>(m->sections[2]), d};
    q->owner = m->owner;
  }
  // The first rows against the seed's samples, bit for bit, with their
  // half-precision rows and lengths.
  rng::ChaCha8 gen(rng::generator_seed(seed));
  const size_t checked = std::min(d, kCheckedSketchRows);
  std::vector<float> row(d);
  std::vector<uint16_t> half(half_stride_of(d));
  for (size_t i = 0; i < checked; ++i) {
    for (size_t j = 0; j < d; ++j) {
      const float want = static_cast<float>(rng::normal(gen));
      if (std::memcmp(&want, &q->product.panels[i / 16 * 16 * d + j * 16 + i % 16], sizeof want) != 0) return nullptr;
      row[j] = want;
    }
    if (!q->half.empty()) {
      to_half(row.data(), d, half.data());
      if (std::memcmp(half.data(), q->half.data() + i * q->half_stride, d * sizeof(uint16_t)) != 0) return nullptr;
      double len2 = 0;
      for (size_t j = 0; j < d; ++j) {
        double sq = static_cast<double>(row[j]) * row[j];
        SORQEL_ROUNDED(sq);
        len2 += sq;
      }
      if (q->row_length[i] != std::sqrt(len2) * (1 + 1e-6)) return nullptr;
    }
  }
  return q;
}

Status write_cached_qjl(const std::string& file, const QJL& q) {
  const size_t d = static_cast<size_t>(q.dim);
  if (q.half.empty() && uses_half(d)) return Error("qjl: sketch without its half-precision rows is not kept");
  auto bytes = [](const auto& span) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(span.data()), span.size_bytes());
  };
  const std::span<const float> panels(q.product.panels, rotation::Product::panel_floats(d));
  return rotation::write_matrix_file(file, kKindSketch, q.dim, q.seed,
                                     {bytes(panels), bytes(q.half), bytes(q.row_length), {}});
}

Result<std::shared_ptr<const QJL>> make_qjl(int64_t dim, uint64_t seed) {
  if (dim <= 0) return Error(kErrQjlDim);
  return qjl_cache().get(dim, seed, [&]() -> Result<std::shared_ptr<const QJL>> {
    const std::string dir = rotation::disk_cache_dir();
    const std::string file = dir.empty() ? std::string() : cached_qjl_path(dir, dim, seed);
    if (!file.empty()) {
      if (auto kept = read_cached_qjl(file, dim, seed)) return kept;
    }
    RUVAK_ASSIGN(auto built, build_qjl(dim, seed));
    // Best effort: without the copy the next process builds it again.
    if (!file.empty()) (void)write_cached_qjl(file, *built);
    return built;
  });
}

Result<int64_t> dot_packed_signs(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t d) {
  const size_t n = packed_size(d);
  if (a.size() < n || b.size() < n) return Error(kErrQjlPacked);
  int64_t differ = 0;
  for (size_t i = 0; i < n; ++i) differ += kPopcount[a[i] ^ b[i]];
  return d - 2 * differ;
}

}  // namespace ruvak::sorqel::quant
