/*
 * Checks code unpacking, the centroid sum, the full estimate and its errors on rows small enough
 * to decode by hand. Expected values are recomputed in float64 with the grouping and order of the
 * scoring code, so they can be compared for exact equality. Centroids and sketch products come
 * from quant, so a change there can show up here too.
 */
#include "sorqel/internal/score/score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sorqel/internal/quant/quant.hpp"

namespace ruvak::sorqel::score {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Score, ExtractCode) {
  // 0x81 sets coordinates 0 and 7; 0x40 in the second byte sets coordinate 8 + 1 = 9.
  Bytes bits = {0x81, 0x40};
  EXPECT_EQ(extract_code(bits, 0, kLayoutBits), 1);
  EXPECT_EQ(extract_code(bits, 1, kLayoutBits), 0);
  EXPECT_EQ(extract_code(bits, 7, kLayoutBits), 1);
  EXPECT_EQ(extract_code(bits, 9, kLayoutBits), 1);
  Bytes nib = {0x21, 0x73};
  EXPECT_EQ(extract_code(nib, 0, kLayoutNibbles), 1);
  EXPECT_EQ(extract_code(nib, 1, kLayoutNibbles), 2);
  EXPECT_EQ(extract_code(nib, 2, kLayoutNibbles), 3);
  EXPECT_EQ(extract_code(nib, 3, kLayoutNibbles), 7);
  // The same coordinate gave 7 as a nibble; 2 is no known layout, so the code is 0.
  EXPECT_EQ(extract_code(nib, 3, 2), 0);
  EXPECT_EQ(row_bytes(1536, kLayoutNibbles), 768u);
  EXPECT_EQ(row_bytes(1536, kLayoutBits), 192u);
  EXPECT_EQ(row_bytes(3, kLayoutNibbles), 2u);
  EXPECT_EQ(row_bytes(3, 7), 0u);
}

TEST(Score, StageOneDotSumsCentroidProductsInOrder) {
  const auto& cb = **quant::codebook_for(3);
  Bytes a = {0x70, 0x25}, b = {0x07, 0x41};  // codes a: 0 7 5 2, b: 7 0 1 4
  double want = 0.0;
  int ca[] = {0, 7, 5, 2}, cbs[] = {7, 0, 1, 4};
  for (int i = 0; i < 4; ++i) want = want + cb.centroids[ca[i]] * cb.centroids[cbs[i]];
  EXPECT_EQ(stage_one_dot(a, b, 4, kLayoutNibbles, cb.centroids), want);
  // Only the first d coordinates count.
  double three = 0.0;
  for (int i = 0; i < 3; ++i) three = three + cb.centroids[ca[i]] * cb.centroids[cbs[i]];
  EXPECT_EQ(stage_one_dot(a, b, 3, kLayoutNibbles, cb.centroids), three);
  // A code beyond the centroid list makes the sum NaN rather than reading past it.
  Bytes bad = {0x0F, 0x00};
  // The low nibble of 0x0F gives coordinate 0 the code 15, and the NaN it yields outlasts the
  // three additions that follow.
  EXPECT_TRUE(std::isnan(stage_one_dot(bad, b, 4, kLayoutNibbles, cb.centroids)));
}

TEST(Score, EstimateFormula) {
  const auto& one = **quant::codebook_for(1);
  // Bit width 2 and d = 1: the estimate of a vector with itself is
  // dot/1 + pi/2 * gamma^2.
  Bytes code = {0x80}, sketch = {0x00};
  float g = 0.25f;
  // The row's top bit is set, so both codes pick centroids[1]; the equal sketches agree on their
  // one sign, so a = 1.
  auto est = estimate_inner_product(code, code, sketch, g, g, sketch, 1, kLayoutBits, one.centroids);
  ASSERT_TRUE(est.ok());
  double c = one.centroids[1];
  double want = 1.0 * (0.25 * (0.25 * (3.141592653589793 / 2.0))) + (c * c) / 1.0;
  EXPECT_EQ(*est, static_cast<float>(want));

  // Bit width 2, d = 10: c^2 (d - 2h)/d plus the sketch term.
  Bytes qa = {0xF0, 0x40}, sb = {0xE0, 0x00};  // h = 2
  Bytes qs = {0xFF, 0xC0}, ss = {0x0F, 0xC0};  // 4 disagreeing: a = 10 - 8 = 2
  est = estimate_inner_product(qa, sb, qs, 0.5f, 0.125f, ss, 10, kLayoutBits, one.centroids);
  ASSERT_TRUE(est.ok());
  double dot = 0.0;
  for (int i = 0; i < 10; ++i) {
    int x = extract_code(qa, i, kLayoutBits), y = extract_code(sb, i, kLayoutBits);
    dot = dot + one.centroids[x] * one.centroids[y];
  }
  want = 2.0 * (0.125 * (0.5 * (3.141592653589793 / 20.0))) + dot / 10.0;
  EXPECT_EQ(*est, static_cast<float>(want));
  // The rows differ at coordinates 3 and 9, so eight products are c * c and two are its negative:
  // 8 - 2 = 6. The tolerance absorbs the rounding of the additions.
  EXPECT_NEAR(dot, c * c * 6, 1e-12);
}

TEST(Score, Errors) {
  const auto& three = **quant::codebook_for(3);
  Bytes row(4), sk(1), short_sk;
  // Four bytes hold exactly eight nibbles and one sketch byte eight signs, so each call here fails
  // on the one argument it changes.
  auto est = estimate_inner_product(row, row, sk, 1, 1, sk, 8, 2, three.centroids);
  ASSERT_FALSE(est.ok());
  EXPECT_EQ(est.error().message(), "score: invalid stage-1 layout");
  est = estimate_inner_product(row, row, short_sk, 1, 1, sk, 8, kLayoutNibbles, three.centroids);
  ASSERT_FALSE(est.ok());
  EXPECT_EQ(est.error().message(), "qjl: packed buffer too small");
  est = estimate_inner_product(row, row, sk, 1, 1, short_sk, 8, kLayoutNibbles, three.centroids);
  ASSERT_FALSE(est.ok());
  EXPECT_EQ(est.error().message(), "qjl: packed buffer too small");
  est = estimate_inner_product(Bytes(3), row, sk, 1, 1, sk, 8, kLayoutNibbles, three.centroids);
  ASSERT_FALSE(est.ok());
  EXPECT_EQ(est.error().message(), "score: code row too short");
}

}  // namespace
}  // namespace ruvak::sorqel::score
