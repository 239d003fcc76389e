// Scalar quantisation: Lloyd-Max codebooks for the standard normal law, and
// the QJL sign sketch (a seeded Gaussian matrix whose product signs are kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "sorqel/internal/rotation/rotation.hpp"

namespace ruvak::sorqel::quant {

inline constexpr const char* kErrBits = "quant: bits must be in {1, 2, 3, 4}";
inline constexpr const char* kErrQjlDim = "qjl: dim must be positive";
inline constexpr const char* kErrQjlLength = "qjl: float buffer length does not match dim";
inline constexpr const char* kErrQjlPacked = "qjl: packed buffer too small";

// A scalar quantiser with 2^bits levels. Boundaries[i] is the midpoint of
// Centroids[i] and Centroids[i+1].
struct Codebook {
  int bits = 0;
  std::vector<double> centroids;   // 2^bits, ascending
  std::vector<double> boundaries;  // 2^bits - 1, ascending

  // Every centroid and boundary multiplied by f.
  Codebook scaled(double f) const;
  // The smallest i with x <= boundaries[i]; the top code when x exceeds every
  // boundary or is NaN. A value on a boundary takes the lower code.
  uint8_t quantize(double x) const;
  double dequantize(uint8_t code) const { return centroids[code]; }
  // For each boundary the largest float32 not above it: a float32 x is at
  // most boundaries[i] exactly when it is at most that value, so
  // quantize(x) is the count of these values that x is not at most.
  std::vector<float> float_boundaries() const;
};

// Builds the codebook for `bits` from the normal quantiles by Lloyd
// iterations (at most 1024, stopping once no centroid moves by 1e-14).
Codebook make_codebook(int bits);
// The process-wide codebook for 1 to 4 bits, built once.
Result<const Codebook*> codebook_for(int bits);
// The number of Lloyd iterations the builder ran for `bits` (for tests).
int codebook_iterations(int bits);

// (low, high) of bucket j for the given boundaries: (-inf, b[0]) for j = 0,
// (b[L-2], +inf) for the last bucket, (b[j-1], b[j]) otherwise.
std::pair<double, double> bucket_edges(std::span<const double> boundaries, size_t j);
// The mean of a standard normal variable restricted to (a, b).
double conditional_mean(double a, double b);
double std_normal_pdf(double x);
double std_normal_cdf(double x);
// The inverse error function on (-1, 1); +-inf at +-1.
double erfinv(double y);

// The sign sketch: a d x d matrix of standard-normal samples (float32) drawn
// from the seed's generator row by row, shared per (dim, seed).
struct QJL {
  int64_t dim = 0;
  uint64_t seed = 0;
  rotation::Product product;            // S
  rotation::RowMajor matrix{&product};  // matrix[i * dim + j] = S[i][j]
  // For one residual at a time on processors with AVX-512: S rounded to
  // half precision, rows padded with zeros to a multiple of 16 values, and
  // an upper bound on the length of each row of S. Empty when unused.
  size_t half_stride = 0;
  std::span<const uint16_t> half;
  std::span<const double> row_length;
  std::shared_ptr<const void> owner;  // keeps half and row_length

  QJL() = default;
  QJL(const QJL&) = delete;
  QJL& operator=(const QJL&) = delete;

  // Clears the first packed_size(dim) bytes of `out` and sets bit i (mask
  // 0x80 >> (i % 8) of byte i / 8) when row i of S times the residual,
  // summed in float32 from 0, is >= 0.
  Status encode(std::span<uint8_t> out, std::span<const float> residual) const;
  // The same for `count` residuals one after another, writing rows of
  // `stride` bytes (at least packed_size(dim)); no length checks.
  void encode_batch(uint8_t* out, size_t stride, const float* residuals, size_t count) const;

 private:
  void signs_one(uint8_t* out, const float* residual) const;
};

// How many rows of S the calling thread's last one-residual sketch summed in
// full because the half-precision sum could not settle their sign. For tests
// and benchmarks.
size_t last_rechecked_rows();

constexpr size_t packed_size(int64_t d) { return static_cast<size_t>((d + 7) / 8); }

// The shared sketch for (dim, seed), made at most once per process, taken
// from and kept in the disk cache directory as the rotation is (see
// rotation::make_rotation and read_cached_qjl).
Result<std::shared_ptr<const QJL>> make_qjl(int64_t dim, uint64_t seed);
// Builds a sketch without the caches.
Result<std::shared_ptr<const QJL>> build_qjl(int64_t dim, uint64_t seed);
// The sketch whose rows are `rows` (d x d, row by row).
std::shared_ptr<const QJL> qjl_from_rows(int64_t dim, uint64_t seed, const std::vector<float>& rows);

// The file of (dim, seed) in `dir`: "sketch-<dim>-<seed, 16 hex digits>.f32".
std::string cached_qjl_path(const std::string& dir, int64_t dim, uint64_t seed);
// The sketch kept at `path`, or nothing when the file is missing or is not
// whole and right: a matrix file (see rotation::map_matrix_file) of kind 2
// naming `dim` and `seed` whose sections are S's panels and, where this
// processor uses them, the half-precision rows and the row lengths; then the
// first rows must be the seed's samples exactly, with their half-precision
// rows and lengths. The sketch reads the mapped file; nothing is copied.
std::shared_ptr<const QJL> read_cached_qjl(const std::string& path, int64_t dim, uint64_t seed);
// Keeps `q` at `path` (replaced in one rename); failures are returned.
Status write_cached_qjl(const std::string& path, const QJL& q);

// Agreeing minus disagreeing signs over the first packed_size(d) bytes:
// d - 2 * popcount(a xor b).
Result<int64_t> dot_packed_signs(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t d);

}  // namespace ruvak::sorqel::quant
