// Fast approximations of the stage-1 sum of a query's code row with every
// slot's code row, each with a proven bound on its distance from the exact
// float64 sum, used to skip slots whose exact score cannot enter the current
// top k; and the bit counts of sign sketches. Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ruvak::sorqel::scan {

// Instruction-set levels of the kernels: 0 portable, 1 AVX2+FMA, 2 AVX-512F,
// 3 AVX-512 with VNNI, byte-word and vector bit-count instructions.
int best_level();
// The level in use (the best one unless tests lowered it).
int level();
// Uses min(want, best_level()); returns the level now in use.
int set_level(int want);

// The approximate stage-1 sums of one query against rows of codes, at the
// level in use when it was made. For any row of valid codes (below the
// number of centroids), |approx - exact| <= bound(), where exact is the sum
// of centroid[q_i] * centroid[s_i] in float64, i ascending.
class StageOneScan {
 public:
  // `qcodes` holds the query's d codes, one per byte; `centroids` the
  // unscaled codebook (2 or 8 values); `qrow` the query's packed code row.
  StageOneScan(std::span<const uint8_t> qcodes, std::span<const uint8_t> qrow, uint8_t layout,
               std::span<const double> centroids);
  // out[r] for `count` consecutive rows of `stride` bytes.
  void approx(const uint8_t* rows, size_t stride, size_t count, double* out) const;
  double bound() const { return bound_; }
  // Bit rows only: approx over `count` rows of codes and, in the same pass,
  // agree[r] = sign_agreement(qsketch, sketch row r) over sketch rows of
  // `sstride` bytes (d bits).
  void approx_and_agreement(const uint8_t* rows, size_t stride, const uint8_t* qsketch, const uint8_t* sketches,
                            size_t sstride, size_t count, double* out, int64_t* agree) const;

 private:
  int level_;
  uint8_t layout_;
  size_t d_ = 0, stride_ = 0;
  double bound_ = 0;
  // Nibble rows, float kernels: the query's centroids for the even (low
  // nibble) and odd (high nibble) coordinates, and the centroid table.
  std::vector<float> qlo_, qhi_;
  float ftable_[16] = {};
  // Nibble rows, integer kernel: the query's centroids and a lookup table of
  // the slots' centroids, both scaled by `alpha` and rounded (the table with
  // 128 added), and the sum of the query's values times 128.
  std::vector<int8_t> qlo8_, qhi8_;
  uint8_t lut8_[64] = {};
  double inv_alpha2_ = 0;
  int64_t offset_ = 0;
  // Bit rows: the query row, the mask of the valid bits of a row, the
  // count of the query's ones and the four centroid products.
  std::vector<uint8_t> qbits_, rowmask_;
  int64_t q_ones_ = 0;
  double p00_ = 0, p01_ = 0, p10_ = 0, p11_ = 0;
  bool symmetric_ = false;
};

// The exact stage-1 sums of `count` code rows: out[r] is the float64 sum of
// table[q_i * 16 + s_i] over i from 0 to d - 1 in ascending order, s_i being
// row r's code at i in `layout` and q_i = qcodes[i]; bit for bit what a
// plain loop gives, several rows summed side by side.
void exact_sums(const uint8_t* qcodes, size_t d, uint8_t layout, const double* table, const uint8_t* const* rows,
                size_t count, double* out);

// d - 2 * popcount(a xor b) over n bytes.
int64_t sign_agreement(const uint8_t* a, const uint8_t* b, size_t n, int64_t d);
// The same of `q` with the rows of `stride` bytes at base + slots[j] * stride.
void sign_agreements(const uint8_t* q, const uint8_t* base, size_t stride, const size_t* slots, size_t count, int64_t d,
                     int64_t* out);

// How many slots the calling thread's last search scored exactly (the rest
// were ruled out by the pre-filter). For tests and benchmarks.
size_t last_exact_scored();
void note_exact_scored(size_t n);

}  // namespace ruvak::sorqel::scan
