#include "sorqel/internal/quant/quant.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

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

struct QjlCache {
  std::mutex mu;
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<const QJL>> entries;
};

QjlCache& qjl_cache() {
  static QjlCache* c = new QjlCache();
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

Status QJL::encode(std::span<uint8_t> out, std::span<const float> residual) const {
  const size_t d = static_cast<size_t>(dim);
  if (residual.size() != d) return Error(kErrQjlLength);
  if (out.size() < packed_size(dim)) return Error(kErrQjlPacked);
  std::vector<float> s(d);
  product.apply(residual.data(), s.data(), 1);
  set_signs(out.data(), s.data(), d);
  return ok_status();
}

void QJL::encode_batch(uint8_t* out, size_t stride, const float* residuals, size_t count) const {
  const size_t d = static_cast<size_t>(dim);
  thread_local std::vector<float> s;
  if (s.size() < d * count) s.resize(d * count);
  product.apply(residuals, s.data(), count);
  for (size_t v = 0; v < count; ++v) set_signs(out + v * stride, s.data() + v * d, d);
}

Result<std::shared_ptr<const QJL>> build_qjl(int64_t dim, uint64_t seed) {
  if (dim <= 0) return Error(kErrQjlDim);
  const size_t d = static_cast<size_t>(dim);
  auto q = std::make_shared<QJL>();
  q->dim = dim;
  q->seed = seed;
  q->matrix.resize(d * d);
  rng::ChaCha8 gen(rng::generator_seed(seed));
  for (auto& v : q->matrix) v = static_cast<float>(rng::normal(gen));
  q->product = rotation::Product::pack(q->matrix.data(), d, false);
  return std::shared_ptr<const QJL>(std::move(q));
}

Result<std::shared_ptr<const QJL>> make_qjl(int64_t dim, uint64_t seed) {
  if (dim <= 0) return Error(kErrQjlDim);
  QjlCache& c = qjl_cache();
  const auto key = std::make_pair(dim, seed);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) return it->second;
  }
  RUVAK_ASSIGN(auto built, build_qjl(dim, seed));
  std::lock_guard<std::mutex> lock(c.mu);
  auto [it, inserted] = c.entries.emplace(key, std::move(built));
  return it->second;
}

Result<int64_t> dot_packed_signs(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t d) {
  const size_t n = packed_size(d);
  if (a.size() < n || b.size() < n) return Error(kErrQjlPacked);
  int64_t differ = 0;
  for (size_t i = 0; i < n; ++i) differ += kPopcount[a[i] ^ b[i]];
  return d - 2 * differ;
}

}  // namespace ruvak::sorqel::quant
