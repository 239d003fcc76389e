// Random orthogonal rotations drawn from a seed, shared per process, and the
// float32 matrix-vector products they (and the sign sketch) use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ruvak::sorqel::rotation {

inline constexpr const char* kErrDim = "rotation: dim must be positive";
inline constexpr const char* kErrLength = "rotation: input length does not match dim";
inline constexpr const char* kErrDegenerate = "rotation: degenerate row during QR (pathological seed)";

// A d x d float32 matrix A laid out for out = A x in: panels of 16 rows of
// A, each stored column by column (panel p holds, for k = 0..d-1, the values
// A[16p + c][k] for c = 0..15, zero past the last row), so the products read
// memory front to back. The values live in memory the product owns, or in a
// kept copy mapped from disk; copies share them.
struct Product {
  size_t dim = 0;
  const float* panels = nullptr;
  std::shared_ptr<const void> owner;

  // A given row by row (transpose: A is the transpose of the given matrix).
  static Product pack(const float* a, size_t d, bool transpose);
  // Panels already laid out (panel_floats(d) values) whose memory `owner`
  // keeps.
  static Product wrap(const float* panels, size_t d, std::shared_ptr<const void> owner);
  // The number of floats of the panels of a d x d matrix.
  static size_t panel_floats(size_t d) { return (d + 15) / 16 * 16 * d; }
  // A[j][k].
  float at(size_t j, size_t k) const { return panels[j / 16 * 16 * dim + k * 16 + j % 16]; }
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

// The matrix of a Product read row by row: rows[j * dim + k] = A[j][k].
struct RowMajor {
  const Product* of = nullptr;

  float operator[](size_t i) const { return of->at(i / of->dim, i % of->dim); }
  size_t size() const { return of->dim * of->dim; }
  std::vector<float> to_vector() const;
  bool operator==(const RowMajor& o) const;
};

// A d x d matrix with orthonormal rows, with its products.
struct Rotation {
  int64_t dim = 0;
  uint64_t seed = 0;
  Product forward;            // R
  Product backward;           // R^T
  RowMajor matrix{&forward};  // matrix[j * dim + k] = R[j][k]

  Rotation() = default;
  Rotation(const Rotation&) = delete;
  Rotation& operator=(const Rotation&) = delete;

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

// The shared rotation for (dim, seed), made at most once per process: callers
// of one key get the same object, and a caller that comes while another
// thread makes it waits for that one. With a disk cache directory set, a copy
// kept there by an earlier process is taken instead of building (once
// checked: see read_cached_rotation), and a rotation built here, or one whose
// kept copy was refused, is kept there.
Result<std::shared_ptr<const Rotation>> make_rotation(int64_t dim, uint64_t seed);

// The directory where built matrices are kept for later processes; empty
// (the default) keeps none. Set once, before indexes are made or read.
void set_disk_cache_dir(std::string dir);
std::string disk_cache_dir();
// The file of (dim, seed) in `dir`: "rotation-<dim>-<seed, 16 hex digits>.f32".
std::string cached_rotation_path(const std::string& dir, int64_t dim, uint64_t seed);
// The rotation kept at `path`, or nothing when the file is missing or is not
// whole and right: a matrix file (see map_matrix_file) of kind 1 naming `dim`
// and `seed` whose sections are R's panels and R^T's panels; then, since the
// file is not trusted, every row of R and of R^T has length 1, R^T is the
// transpose of R on the rows checked, and the first rows are made again from
// the seed's samples and the rows before them and must agree to rounding
// error. The products read the mapped file; nothing is copied.
std::shared_ptr<const Rotation> read_cached_rotation(const std::string& path, int64_t dim, uint64_t seed);
// Keeps `r` at `path` (replaced in one rename); failures are returned.
Status write_cached_rotation(const std::string& path, const Rotation& r);

// Builds a rotation without the cache: d^2 normal samples from the seed's
// generator, modified Gram-Schmidt over the rows in float64, then rounded to
// float32.
Result<std::shared_ptr<const Rotation>> build_rotation(int64_t dim, uint64_t seed);
// The rotation whose rows are `rows` (d x d, row by row), with its products.
std::shared_ptr<const Rotation> rotation_from_rows(int64_t dim, uint64_t seed, const std::vector<float>& rows);

// ---- matrix files ----
// A file kept in the disk cache directory: a 64-byte header (the magic
// "sqmat01\n", then little-endian 64-bit words: kind, dim, seed and the byte
// sizes of up to four sections), the sections one after another, each
// starting at a multiple of 64 bytes (zeros between), and the check values
// of all that (quarter_crcs, four little-endian 32-bit words). The sections
// hold the values as this processor keeps them in memory.
inline constexpr size_t kMatrixSections = 4;
using SectionSizes = std::array<size_t, kMatrixSections>;
struct MappedMatrixFile {
  std::shared_ptr<const void> owner;  // keeps the mapping
  std::array<const unsigned char*, kMatrixSections> sections{};
};
// Writes the file (replaced in one rename); failures are returned.
Status write_matrix_file(const std::string& path, uint64_t kind, int64_t dim, uint64_t seed,
                         const std::array<std::span<const unsigned char>, kMatrixSections>& sections);
// Maps the file read-only, or nothing when it is missing, is not a regular
// file, or its size, header (kind, dim, seed, section sizes `want`) or check
// values differ. Always nothing on processors that are not little-endian.
// The writer only ever replaces a file by a rename, so a mapping keeps the
// bytes that were checked.
std::optional<MappedMatrixFile> map_matrix_file(const std::string& path, uint64_t kind, int64_t dim, uint64_t seed,
                                                const SectionSizes& want);

// The check values of a matrix file: the CRC-32C (Castagnoli) of each
// quarter of `bytes` (the last quarter takes what is left), the four summed
// side by side. A damaged file is caught unless every damaged quarter's CRC
// happens to match (one chance in 2^32 each); a file written with values
// that fit must still pass the checks against the seed. `hardware` false uses the portable
// tables, which give the same values.
std::array<uint32_t, 4> quarter_crcs(std::span<const unsigned char> bytes, bool hardware = true);

// The value of one key made at most once per process (see make_rotation).
template <class T>
class OnceCache {
 public:
  template <class Make>
  Result<std::shared_ptr<const T>> get(int64_t dim, uint64_t seed, const Make& make) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& s = slots_[{dim, seed}];
      if (!s) s = std::make_shared<Slot>();
      slot = s;
    }
    std::lock_guard<std::mutex> lock(slot->mu);
    if (!slot->value) {
      Result<std::shared_ptr<const T>> made = make();
      if (!made.ok()) return made;
      slot->value = std::move(*made);
    }
    return slot->value;
  }

 private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<const T> value;
  };
  std::mutex mu_;
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<Slot>> slots_;
};

// Modified Gram-Schmidt in place over the rows of a d x d float64 matrix;
// fails with kErrDegenerate when a row vanishes. Exposed for tests.
Status orthonormalise_rows(std::vector<double>& g, size_t d);

}  // namespace ruvak::sorqel::rotation
