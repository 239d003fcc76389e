// The score estimate between two encoded vectors: the inner product of their
// reconstructions plus the sign-sketch estimate of their residuals' product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace ruvak::sorqel::score {

inline constexpr const char* kErrLayout = "score: invalid stage-1 layout";
inline constexpr const char* kErrShortRow = "score: code row too short";

// The stage-1 layout of a code row: 1 (one bit per coordinate, most
// significant bit first) or 4 (one nibble per coordinate, low nibble first).
using Layout = uint8_t;
inline constexpr Layout kLayoutBits = 1;
inline constexpr Layout kLayoutNibbles = 4;

// Bytes of a code row of d coordinates in `layout` (0 for an unknown layout).
size_t row_bytes(int64_t d, Layout layout);

// The code of coordinate i; 0 for an unknown layout.
uint8_t extract_code(std::span<const uint8_t> row, size_t i, Layout layout);

// Sum over i < d of centroids[code_a(i)] * centroids[code_b(i)] in float64,
// i ascending, from 0. A code past the end of `centroids` (only possible in
// rows that did not come from an encoder) contributes NaN.
double stage_one_dot(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t d, Layout layout,
                     std::span<const double> centroids);

// float32( a * (gamma_slot * (gamma_query * (pi / (d + d)))) + dot / d ) with
// a = agreeing minus disagreeing sketch signs and dot the stage-1 product over
// the unscaled centroids, every step in float64.
Result<float> estimate_inner_product(std::span<const uint8_t> query_codes, std::span<const uint8_t> slot_codes,
                                     std::span<const uint8_t> query_sketch, float query_gamma, float slot_gamma,
                                     std::span<const uint8_t> slot_sketch, int64_t d, Layout layout,
                                     std::span<const double> centroids);

}  // namespace ruvak::sorqel::score
