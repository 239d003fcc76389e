/*
 * Checks the scan kernels against plain reference sums at each level from 0 to best_level(). The
 * same packed rows go through the approximate, the exact and the combined pass, so the results can
 * be compared row by row. The level chosen with set_level outlasts the call, so both tests step
 * through the levels and then put the best one back. Fixed generator seeds make a failing case
 * repeatable.
 */
#include "sorqel/scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sorqel/internal/quant/quant.hpp"
#include "sorqel/internal/score/score.hpp"

namespace ruvak::sorqel::scan {
namespace {

// The same codes in two forms: `bytes` has the rows packed back to back, `codes` has one code per
// byte. Entry k of `codes` matches the packed row that starts at k * stride.
struct Rows {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> codes;
};

// `count` packed rows of d codes below `levels`, with the unused bits of the
// last byte set at random (a file may carry them; no sum may count them).
Rows make_rows(size_t count, size_t d, uint8_t layout, size_t levels, std::mt19937& mt) {
  const size_t stride = score::row_bytes(static_cast<int64_t>(d), layout);
  Rows r;
  // Zeroed first, because the codes are merged in with OR.
  r.bytes.assign(count * stride, 0);
  for (size_t k = 0; k < count; ++k) {
    std::vector<uint8_t> c(d);
    // Some rows constant (all lowest or all highest code), the rest random.
    for (auto& x : c) x = static_cast<uint8_t>(k % 5 == 1 ? 0 : k % 5 == 2 ? levels - 1 : mt() % levels);
    uint8_t* row = r.bytes.data() + k * stride;
    for (size_t i = 0; i < d; ++i) {
      // One-bit codes fill a byte from the top bit down, so code 9 lands in byte 1 at shift 6.
      // Nibbles fill the low half first, so code 3 lands in the high half of byte 1.
      if (layout == score::kLayoutBits) {
        row[i / 8] |= static_cast<uint8_t>(c[i] << (7 - i % 8));
      } else {
        row[i / 2] |= static_cast<uint8_t>(c[i] << (i % 2 ? 4 : 0));
      }
    }
    // With d = 65 the last byte holds one code, and the mask 0x7F lets noise into the other seven
    // bits.
    if (layout == score::kLayoutBits && d % 8) row[stride - 1] |= static_cast<uint8_t>(mt() & (0xFF >> (d % 8)));
    if (layout == score::kLayoutNibbles && d % 2) row[stride - 1] |= static_cast<uint8_t>((mt() % levels) << 4);
    r.codes.push_back(std::move(c));
  }
  return r;
}

// At every level, for both layouts and dimensions around every kernel's
// step: the approximate sums stay within their bound of the exact sums, and
// the side-by-side exact sums equal the plain ones bit for bit.
TEST(StageOneScan, WithinTheBoundAndExactSumsBitForBit) {
  std::mt19937 mt(3);
  const int best = best_level();
  for (int level = 0; level <= best; ++level) {
    // Without this check a level that was not taken up would be tested under the wrong number.
    ASSERT_EQ(set_level(level), level);
    for (uint8_t layout : {score::kLayoutBits, score::kLayoutNibbles}) {
      const auto& cents = (*quant::codebook_for(layout == score::kLayoutBits ? 1 : 3))->centroids;
      const size_t levels = cents.size();
      // Entry q * 16 + s holds the product for query code q and stored code s, so the pair (1, 1)
      // is at 17. The rest stays NaN, so a lookup with a code outside the codebook spoils the
      // whole sum and fails the comparison.
      std::vector<double> table(256, std::numeric_limits<double>::quiet_NaN());
      for (size_t q = 0; q < levels; ++q)
        for (size_t s = 0; s < levels; ++s) table[q * 16 + s] = cents[q] * cents[s];
      for (size_t d : {1u, 3u, 8u, 31u, 64u, 65u, 127u, 128u, 129u, 255u, 770u, 1536u}) {
        // 37 is not a multiple of 2, 4 or 8, so a kernel that takes rows in such groups also has
        // to handle a remainder.
        const size_t count = 37;
        Rows rows = make_rows(count, d, layout, levels, mt);
        // By the k % 5 rule in make_rows, the three queries are one random row, one of all lowest
        // codes and one of all highest codes.
        Rows query = make_rows(3, d, layout, levels, mt);
        const size_t stride = score::row_bytes(static_cast<int64_t>(d), layout);
        for (size_t qi = 0; qi < 3; ++qi) {
          // A copy, since only the query's unused bits are cleared below; the stored rows keep
          // their noise.
          std::vector<uint8_t> qrow(query.bytes.begin() + static_cast<std::ptrdiff_t>(qi * stride),
                                    query.bytes.begin() + static_cast<std::ptrdiff_t>((qi + 1) * stride));
          // The encoder leaves the query's unused bits clear.
          if (layout == score::kLayoutBits && d % 8) qrow.back() &= static_cast<uint8_t>(0xFF << (8 - d % 8));
          // An odd d leaves the last code in the low half, so the high half is the part to clear.
          if (layout == score::kLayoutNibbles && d % 2) qrow.back() &= 0x0F;
          const std::vector<uint8_t>& qcodes = query.codes[qi];
          StageOneScan sc(qcodes, qrow, layout, cents);
          std::vector<double> approx(count), exact(count);
          sc.approx(rows.bytes.data(), stride, count, approx.data());
          // exact_sums takes a list of row pointers, not a base and a stride. Listing the rows in
          // order keeps exact[r] and approx[r] on the same row.
          std::vector<const uint8_t*> ptrs;
          for (size_t r = 0; r < count; ++r) ptrs.push_back(rows.bytes.data() + r * stride);
          exact_sums(qcodes.data(), d, layout, table.data(), ptrs.data(), count, exact.data());
          const std::string what =
              "level=" + std::to_string(level) + " layout=" + std::to_string(layout) + " d=" + std::to_string(d);
          // A bound that rules out nothing would hide a broken kernel.
          EXPECT_LT(sc.bound(), 0.01 * static_cast<double>(d)) << what;
          if (layout == score::kLayoutBits) {
            // Both counts in one pass give the same as the two passes.
            const size_t sstride = (d + 7) / 8;
            std::vector<uint8_t> qs(sstride), sk(count * sstride);
            for (auto& x : qs) x = static_cast<uint8_t>(mt());
            for (auto& x : sk) x = static_cast<uint8_t>(mt());
            std::vector<double> both(count);
            std::vector<int64_t> agree(count);
            sc.approx_and_agreement(rows.bytes.data(), stride, qs.data(), sk.data(), sstride, count, both.data(),
                                    agree.data());
            for (size_t r = 0; r < count; ++r) {
              ASSERT_EQ(both[r], approx[r]) << what << " r=" << r;
              ASSERT_EQ(agree[r], sign_agreement(qs.data(), sk.data() + r * sstride, sstride, static_cast<int64_t>(d)))
                  << what << " r=" << r;
            }
          }
          for (size_t r = 0; r < count; ++r) {
            const double want =
                score::stage_one_dot(qrow, std::span(ptrs[r], stride), static_cast<int64_t>(d), layout, cents);
            // Comparing the bytes is stricter than ==, which would let 0.0 pass for -0.0.
            ASSERT_EQ(std::memcmp(&exact[r], &want, sizeof want), 0) << what << " r=" << r;
            // A NaN in approx[r] fails here too, since no comparison with NaN holds.
            ASSERT_LE(std::fabs(approx[r] - want), sc.bound()) << what << " r=" << r;
          }
        }
      }
    }
  }
  set_level(best);
}

TEST(SignAgreements, MatchTheSingleRowCount) {
  std::mt19937 mt(4);
  const int best = best_level();
  for (int level = 0; level <= best; ++level) {
    set_level(level);
    // 511 and 512 signs both take 64 bytes, and 513 takes 65, so the sizes fall on both sides of a
    // 64-byte block.
    for (size_t d : {1u, 9u, 64u, 511u, 512u, 513u, 1536u}) {
      const size_t stride = (d + 7) / 8;
      std::vector<uint8_t> q(stride), rows(20 * stride);
      for (auto& x : q) x = static_cast<uint8_t>(mt());
      for (auto& x : rows) x = static_cast<uint8_t>(mt());
      // Out of order, with the last row first and row 7 twice: results must follow the slot list,
      // not the row order.
      const std::vector<size_t> slots = {19, 0, 7, 7, 3};
      std::vector<int64_t> got(slots.size());
      sign_agreements(q.data(), rows.data(), stride, slots.data(), slots.size(), static_cast<int64_t>(d), got.data());
      for (size_t j = 0; j < slots.size(); ++j) {
        int64_t differ = 0;
        // Agreeing minus differing signs is d - 2 * differ, so 3 differing bits at d = 9 give 3.
        // Whole bytes are compared and the bits past d are random here, so they count as well: at
        // d = 9 all 16 bits may differ, which gives -23.
        for (size_t b = 0; b < stride; ++b) differ += __builtin_popcount(q[b] ^ rows[slots[j] * stride + b]);
        EXPECT_EQ(got[j], static_cast<int64_t>(d) - 2 * differ) << "level=" << level << " d=" << d;
      }
    }
  }
  set_level(best);
}

}  // namespace
}  // namespace ruvak::sorqel::scan
