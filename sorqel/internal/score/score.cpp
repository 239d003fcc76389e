/*
 * Reads packed codes coordinate by coordinate and combines them with the sign sketches into one
 * float32 score. estimate_inner_product checks the layout and both row lengths before
 * stage_one_dot runs, because extract_code indexes its row without a bounds check. No state is
 * kept between calls.
 */
#include "sorqel/internal/score/score.hpp"

#include <limits>

#include "sorqel/internal/fp/fp.hpp"
#include "sorqel/internal/quant/quant.hpp"

namespace ruvak::sorqel::score {

size_t row_bytes(int64_t d, Layout layout) {
  if (d <= 0) return 0;
  // Rounds up so that a partly filled last byte counts: 10 one-bit codes need (10 + 7) / 8 = 2
  // bytes.
  if (layout == kLayoutBits) return static_cast<size_t>((d + 7) / 8);
  if (layout == kLayoutNibbles) return static_cast<size_t>((d + 1) / 2);
  return 0;
}

uint8_t extract_code(std::span<const uint8_t> row, size_t i, Layout layout) {
  if (layout == kLayoutBits) return (row[i / 8] & (0x80u >> (i % 8))) ? 1 : 0;
  if (layout == kLayoutNibbles) return i % 2 == 0 ? (row[i / 2] & 0x0F) : (row[i / 2] >> 4);
  return 0;
}

double stage_one_dot(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t d, Layout layout,
                     std::span<const double> centroids) {
  // NaN survives each later multiply and add, so a single code past the centroids makes the whole
  // sum NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (int64_t i = 0; i < d; ++i) {
    uint8_t ca = extract_code(a, static_cast<size_t>(i), layout);
    uint8_t cb = extract_code(b, static_cast<size_t>(i), layout);
    double va = ca < centroids.size() ? centroids[ca] : nan;
    double vb = cb < centroids.size() ? centroids[cb] : nan;
    double p = va * vb;
    SORQEL_ROUNDED(p);
    sum = sum + p;
  }
  return sum;
}

Result<float> estimate_inner_product(std::span<const uint8_t> query_codes, std::span<const uint8_t> slot_codes,
                                     std::span<const uint8_t> query_sketch, float query_gamma, float slot_gamma,
                                     std::span<const uint8_t> slot_sketch, int64_t d, Layout layout,
                                     std::span<const double> centroids) {
  if (layout != kLayoutBits && layout != kLayoutNibbles) return Error(kErrLayout);
  const size_t need = row_bytes(d, layout);
  if (query_codes.size() < need || slot_codes.size() < need) return Error(kErrShortRow);
  double dot = stage_one_dot(query_codes, slot_codes, d, layout, centroids);
  // Sketch lengths are not checked here; an error from dot_packed_signs goes back to the caller.
  RUVAK_ASSIGN(int64_t a, quant::dot_packed_signs(query_sketch, slot_sketch, d));
  const double pi = 3.141592653589793;
  const double dd = static_cast<double>(d);
  const double two_d = dd + dd;
  // The nesting fixes the order in which the products round; regrouping the factors could change
  // the last bits.
  double residual =
      static_cast<double>(a) * (static_cast<double>(slot_gamma) * (static_cast<double>(query_gamma) * (pi / two_d)));
  SORQEL_ROUNDED(residual);
  double est = residual + dot / dd;
  return static_cast<float>(est);
}

}  // namespace ruvak::sorqel::score
