// Random orthogonal rotations drawn from a seed, shared per process, and the
// float32 matrix-vector products they (and the sign sketch) use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ruvak::sorqel::rotation {

inline constexpr const char* kErrDim = "rotation: dim must be positive";
inline constexpr const char* kErrLength = "rotation: input length does not match dim";
inline constexpr const char* kErrDegenerate = "rotation: degenerate row during QR (pathological seed)";

// A d x d float32 matrix A laid out for out = A x in: panels of 16 rows of
// A, each stored column by column (panel p holds, for k = 0..d-1, the values
// A[16p + c][k] for c = 0..15, zero past the last row), so the products read
// memory front to back.
struct Product {
  size_t dim = 0;
  std::vector<float> panels;

  // A given row by row (transpose: A is the transpose of the given matrix).
  static Product pack(const float* a, size_t d, bool transpose);
  // out[v][j] = sum over k of A[j][k] * in[v][k] for v < count, each sum in
  // float32 from 0 with k ascending, every product and sum rounded on its
  // own. Row-major `in` and `out` of count x d floats. The result is the same
  // on every processor; wider vector units are used when present.
  void apply(const float* in, float* out, size_t count) const;
};

// Instruction-set levels of the products: 0 portable, 1 AVX2, 2 AVX-512F.
// Every level gives the same bits; tests lower the level to compare them.
int best_product_level();
// Uses min(want, best_product_level()) from now on; returns it.
int set_product_level(int want);
// The level in use.
int product_level();

// Turns y[0, n) in place into the values the transposed product takes; j0 is
// the index of y[0] in the whole vector. Called with ascending j0.
using ValueMap = std::function<void(float* y, size_t j0, size_t n)>;

// A d x d matrix with orthonormal rows, stored row by row, with its products.
struct Rotation {
  int64_t dim = 0;
  uint64_t seed = 0;
  std::vector<float> matrix;  // matrix[j * dim + k] = R[j][k]
  Product forward;            // R
  Product backward;           // R^T

  // out = R x in. Each out[j] is summed in float32 from 0 with k ascending.
  Status apply(std::span<const float> in, std::span<float> out) const;
  // out = R^T x in. Each out[j] is summed in float32 from 0 with i ascending.
  Status apply_t(std::span<const float> in, std::span<float> out) const;
  // For one vector (d floats each): y = R x in, map applied to y, then back =
  // R^T x y, with the sums of apply and apply_t; the matrix is read once.
  void apply_map_back(const float* in, float* y, float* back, const ValueMap& map) const;
  // The same for `count` vectors stored one after another (no length checks).
  void apply_batch(const float* in, float* out, size_t count) const;
  void apply_t_batch(const float* in, float* out, size_t count) const;
};

// The shared rotation for (dim, seed), built on first use. Callers of one key
// get the same object. With a disk cache directory set, a copy kept there by
// an earlier process is taken instead of building (once checked: see
// read_cached_rotation), and a rotation built here is kept there.
Result<std::shared_ptr<const Rotation>> make_rotation(int64_t dim, uint64_t seed);

// The directory where built rotations are kept for later processes; empty
// (the default) keeps none. Set once, before indexes are made or read.
void set_disk_cache_dir(std::string dir);
std::string disk_cache_dir();
// The file of (dim, seed) in `dir`: "rotation-<dim>-<seed, 16 hex digits>.f32".
std::string cached_rotation_path(const std::string& dir, int64_t dim, uint64_t seed);
// The rotation kept at `path`, or nothing when the file is missing or is not
// whole and right: a fixed header naming `dim` and `seed`, the d x d float32
// matrix, and the SHA-256 of all that; then, since the file is not trusted,
// the matrix is checked against the seed: its rows have length 1, and rows
// spread over the matrix (the first and the last among them) are made again
// from the seed's samples and the rows before them and must agree to
// rounding error.
std::shared_ptr<const Rotation> read_cached_rotation(const std::string& path, int64_t dim, uint64_t seed);
// Keeps `r` at `path` (replaced in one rename); failures are returned.
Status write_cached_rotation(const std::string& path, const Rotation& r);

// Builds a rotation without the cache: d^2 normal samples from the seed's
// generator, modified Gram-Schmidt over the rows in float64, then rounded to
// float32.
Result<std::shared_ptr<const Rotation>> build_rotation(int64_t dim, uint64_t seed);

// Modified Gram-Schmidt in place over the rows of a d x d float64 matrix;
// fails with kErrDegenerate when a row vanishes. Exposed for tests.
Status orthonormalise_rows(std::vector<double>& g, size_t d);

}  // namespace ruvak::sorqel::rotation
