/*
 * Tests the scalar codebooks and the sign sketch, mostly against values worked out in the test
 * itself. The codebook tests hold centroids, boundaries and codes to known tables and to
 * double-precision comparisons. The sketch tests rebuild expected bits from plain float32 row
 * sums, then ask the same bits of single and batch encoding and of a sketch read back from disk.
 * The product level and the disk cache directory are settings in rotation that outlive a call, so
 * the tests that change them set them again before they end.
 */
#include "sorqel/internal/quant/quant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "sorqel/internal/fp/fp.hpp"
#include "sorqel/internal/rng/rng.hpp"
#include "sorqel/internal/rotation/rotation.hpp"

namespace ruvak::sorqel::quant {
namespace {

TEST(Codebook, CentroidsAndBoundariesMatchPublishedValues) {
  // Only the upper half is listed, as the lower half is its mirror image. With 3 bits there are 8
  // centroids and 7 boundaries: 0.245094 is expected at index 4 and its negative at index 3, while
  // the middle boundary, index 3, is 0.
  struct Case {
    int bits;
    std::vector<double> upper_centroids;   // the positive half, ascending
    std::vector<double> upper_boundaries;  // the positive half, ascending (0 first)
  };
  const Case cases[] = {
      {1, {0.797885}, {0}},
      {2, {0.452780, 1.510418}, {0, 0.981599}},
      {3, {0.245094, 0.756005, 1.343909, 2.151946}, {0, 0.500550, 1.049957, 1.747927}},
      {4,
       {0.128395, 0.388048, 0.656759, 0.942340, 1.256231, 1.618046, 2.069017, 2.732590},
       {0, 0.258222, 0.522404, 0.799550, 1.099286, 1.437139, 1.843532, 2.400803}},
  };
  for (const auto& c : cases) {
    auto cb = codebook_for(c.bits);
    ASSERT_TRUE(cb.ok());
    const Codebook& b = **cb;
    const size_t levels = size_t{1} << c.bits;
    ASSERT_EQ(b.bits, c.bits);
    ASSERT_EQ(b.centroids.size(), levels);
    ASSERT_EQ(b.boundaries.size(), levels - 1);
    const size_t half = levels / 2;
    for (size_t i = 0; i < half; ++i) {
      EXPECT_NEAR(b.centroids[half + i], c.upper_centroids[i], 5e-7) << c.bits << " c" << i;
      EXPECT_NEAR(b.centroids[half - 1 - i], -c.upper_centroids[i], 5e-7) << c.bits << " c" << i;
      // Symmetric about 0 to rounding error.
      EXPECT_NEAR(b.centroids[half + i] + b.centroids[half - 1 - i], 0.0, 1e-12);
    }
    for (size_t i = 0; i < c.upper_boundaries.size(); ++i) {
      EXPECT_NEAR(b.boundaries[half - 1 + i], c.upper_boundaries[i], 5e-7) << c.bits << " b" << i;
      EXPECT_NEAR(b.boundaries[half - 1 - i], -c.upper_boundaries[i], 5e-7) << c.bits << " b" << i;
    }
    for (size_t j = 0; j + 1 < levels; ++j) {
      // Exact equality needs the builder to form each boundary by this same expression from its
      // final centroids; boundaries left over from an earlier iteration could differ in the last
      // bits.
      EXPECT_EQ(b.boundaries[j], (b.centroids[j] + b.centroids[j + 1]) * 0.5);
      EXPECT_LT(b.centroids[j], b.centroids[j + 1]);
    }
    // Converged by the tolerance, not stopped by the iteration cap (4 bits takes about 800).
    EXPECT_LT(codebook_iterations(c.bits), 1024) << c.bits;
    EXPECT_GT(codebook_iterations(c.bits), 0) << c.bits;
  }
}

TEST(Codebook, BuilderIsDeterministic) {
  for (int bits = 1; bits <= 4; ++bits) {
    Codebook a = make_codebook(bits);
    auto b = codebook_for(bits);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.centroids, (*b)->centroids);
    EXPECT_EQ(a.boundaries, (*b)->boundaries);
  }
}

TEST(Codebook, Quantize) {
  const Codebook& one = **codebook_for(1);
  const Codebook& three = **codebook_for(3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const Codebook* cb;
    double x;
    int want;
  };
  // One bit has the single boundary 0, so 0.0 falls to code 0 and even 1e-300 to code 1. With 3
  // bits the outer boundary is about 1.747927, which puts 1.75 in the top code 7 and -1.75 in code
  // 0. NaN is at or below no boundary and so takes the top code.
  const Case cases[] = {
      {&one, 0.0, 0},     {&one, 1e-300, 1},  {&one, -1e-300, 0},  {&one, nan, 1},
      {&three, -1.75, 0}, {&three, 1.75, 7},  {&three, 0.3, 4},    {&three, -0.3, 3},
      {&three, nan, 7},   {&three, 100.0, 7}, {&three, -100.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cb->quantize(c.x), c.want) << c.x;
  // A value on a boundary takes the lower code.
  for (size_t i = 0; i < three.boundaries.size(); ++i) {
    EXPECT_EQ(three.quantize(three.boundaries[i]), i);
    EXPECT_EQ(three.quantize(std::nextafter(three.boundaries[i], 10.0)), i + 1);
  }
  EXPECT_EQ(three.dequantize(4), three.centroids[4]);
}

// The float32 comparison the encoder uses gives quantize's code for every
// float32 around every boundary, scaled as the index scales them.
TEST(Codebook, FloatBoundariesGiveTheSameCodes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int bits : {1, 3}) {
    for (double d : {1.0, 3.0, 768.0, 1536.0, 8191.0}) {
      const Codebook cb = (*codebook_for(bits))->scaled(1.0 / std::sqrt(d));
      // A float32 x gets the same code both ways when each entry is the largest float32 not above
      // its double boundary. A cast that rounded up would pull that one float into the lower code,
      // while the double comparison puts it in the upper one.
      const std::vector<float> fb = cb.float_boundaries();
      ASSERT_EQ(fb.size(), cb.boundaries.size());
      auto code32 = [&](float x) {
        unsigned c = 0;
        // Written as !(x <= b) and not x > b, so that NaN counts every boundary: 7 for 3 bits, as
        // quantize gives. With x > b it would count none and get code 0.
        for (float b : fb) c += !(x <= b);
        return c;
      };
      std::vector<float> xs = {0.0f, -0.0f, nan, 1e30f, -1e30f};
      for (double b : cb.boundaries) {
        float f = static_cast<float>(b);
        // Three steps down and then seven values going up cover the cast boundary and its three
        // float32 neighbours on each side.
        for (int step = 0; step < 3; ++step) f = std::nextafter(f, -1e30f);
        for (int step = 0; step < 7; ++step, f = std::nextafter(f, 1e30f)) xs.push_back(f);
      }
      for (float x : xs) EXPECT_EQ(code32(x), cb.quantize(static_cast<double>(x))) << bits << " " << d << " " << x;
    }
  }
}

TEST(Codebook, ScaledMultipliesEveryValue) {
  const Codebook& four = **codebook_for(4);
  const double f = 1.0 / std::sqrt(1536.0);
  Codebook s = four.scaled(f);
  EXPECT_EQ(s.bits, 4);
  for (size_t i = 0; i < four.centroids.size(); ++i) EXPECT_EQ(s.centroids[i], four.centroids[i] * f);
  // The scaled boundaries must be the old ones times f. Taking midpoints of the scaled centroids
  // instead could round differently in the last bit.
  for (size_t i = 0; i < four.boundaries.size(); ++i) EXPECT_EQ(s.boundaries[i], four.boundaries[i] * f);
}

TEST(Codebook, Errors) {
  for (int bits : {0, 5, -1}) {
    auto cb = codebook_for(bits);
    ASSERT_FALSE(cb.ok());
    EXPECT_EQ(cb.error().message(), "quant: bits must be in {1, 2, 3, 4}");
  }
}

TEST(Codebook, NormalHelpers) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(std_normal_pdf(inf), 0.0);
  EXPECT_EQ(std_normal_pdf(-inf), 0.0);
  EXPECT_NEAR(std_normal_pdf(0), 0.3989422804014327, 1e-16);
  EXPECT_EQ(std_normal_cdf(inf), 1.0);
  EXPECT_EQ(std_normal_cdf(-inf), 0.0);
  EXPECT_EQ(std_normal_cdf(0), 0.5);
  // The mean of a half-normal law is sqrt(2 / pi), about 0.79788, which is also the positive
  // centroid of the 1-bit codebook.
  EXPECT_NEAR(conditional_mean(-inf, 0), -0.7978845608028654, 1e-15);
  EXPECT_NEAR(conditional_mean(0, inf), 0.7978845608028654, 1e-15);
  // Far in the tail the probability mass rounds to 0: the midpoint.
  EXPECT_EQ(conditional_mean(40, 41), 40.5);
  auto e = bucket_edges(std::vector<double>{-1, 0, 1}, 0);
  EXPECT_EQ(e.first, -inf);
  EXPECT_EQ(e.second, -1);
  e = bucket_edges(std::vector<double>{-1, 0, 1}, 2);
  EXPECT_EQ(e.first, 0);
  EXPECT_EQ(e.second, 1);
  e = bucket_edges(std::vector<double>{-1, 0, 1}, 3);
  EXPECT_EQ(e.first, 1);
  EXPECT_EQ(e.second, inf);
  for (double y : {-0.9999, -0.9375, -0.5, -1e-9, 1e-9, 0.0625, 0.5, 0.9375, 0.9999}) {
    EXPECT_NEAR(std::erf(erfinv(y)), y, 1e-15) << y;
  }
  EXPECT_EQ(erfinv(1), inf);
  EXPECT_EQ(erfinv(-1), -inf);
  EXPECT_EQ(erfinv(0), 0);
}

TEST(QJL, MatrixIsSeededSamplesRowByRow) {
  const int64_t d = 9;
  auto q = make_qjl(d, 31337);
  ASSERT_TRUE(q.ok());
  // The expected matrix is redrawn from the same seeded stream. One normal sample is taken per
  // entry in row order and narrowed to float32, so a different fill order or number of draws would
  // change the signs that a given seed yields.
  rng::ChaCha8 gen(rng::generator_seed(31337));
  for (int64_t i = 0; i < d * d; ++i) {
    float want = static_cast<float>(rng::normal(gen));
    ASSERT_EQ((*q)->matrix[i], want);
  }
  auto again = make_qjl(d, 31337);
  // A repeated dim and seed must give back the same object while the first is still held, not an
  // equal copy.
  EXPECT_EQ(q->get(), again->get());
  auto other = make_qjl(d, 31338);
  EXPECT_NE((*other)->matrix, (*q)->matrix);
}

TEST(QJL, EncodeKeepsSignsOfRowProducts) {
  const int64_t d = 20;
  auto q = *make_qjl(d, 5);
  std::vector<float> r(d);
  for (int64_t j = 0; j < d; ++j) r[j] = std::sin(static_cast<float>(j) * 1.7f);
  std::vector<uint8_t> out(4, 0xEE);
  ASSERT_TRUE(q->encode(out, r).ok());
  for (int64_t i = 0; i < d; ++i) {
    float s = 0.0f;
    for (int64_t j = 0; j < d; ++j) s = s + q->matrix[i * d + j] * r[j];
    // Bits run from the top of each byte down: row 0 is 0x80 of byte 0, and row 9 is 0x40 of byte
    // 1.
    bool bit = (out[i / 8] & (0x80 >> (i % 8))) != 0;
    EXPECT_EQ(bit, s >= 0.0f) << i;
  }
  // Rows 16 to 19 fill the high half of byte 2, so the low half must be cleared even though the
  // buffer began as 0xEE.
  EXPECT_EQ(out[2] & 0x0F, 0);  // bits past d - 1
  EXPECT_EQ(out[3], 0xEE);      // beyond the packed size: untouched

  // Batch encoding gives the same rows.
  std::vector<float> two(r);
  two.insert(two.end(), r.begin(), r.end());
  std::vector<uint8_t> rows(8, 0xEE);
  q->encode_batch(rows.data(), 4, two.data(), 2);
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(rows[b], out[b]);
    EXPECT_EQ(rows[4 + b], out[b]);
  }

  // A zero residual: every sum is +0, so every bit is set; NaN leaves it clear.
  std::vector<float> zero(d, 0.0f);
  ASSERT_TRUE(q->encode(out, zero).ok());
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[2], 0xF0);
  std::vector<float> nan(d, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(q->encode(out, nan).ok());
  EXPECT_EQ(out[0], 0x00);
}

// One residual at a time the sketch may first sum a half-precision copy of
// the matrix and settle only the doubtful rows in full; its bits must be
// those of the exact float32 sums at every product level, also for rows
// whose sum is within rounding of zero and at magnitudes where products
// round below the normal range.
TEST(QJL, OneResidualSignsMatchExactSums) {
  // Reference for the test: sums each row from left to right in float32 and sets a bit for a sum
  // of at least 0. The addition order is part of the result, since regrouping float sums can
  // change the sign of one near zero.
  auto exact_signs = [](const QJL& q, const std::vector<float>& r) {
    const size_t d = r.size();
    std::vector<uint8_t> out(packed_size(static_cast<int64_t>(d)), 0);
    for (size_t i = 0; i < d; ++i) {
      float s = 0.0f;
      for (size_t j = 0; j < d; ++j) {
        float p = q.matrix[i * d + j] * r[j];
        SORQEL_ROUNDED(p);
        s = s + p;
      }
      if (s >= 0.0f) out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    }
    return out;
  };
  for (int64_t d : {1, 16, 37, 100, 300}) {
    auto q = *make_qjl(d, 4242 + static_cast<uint64_t>(d));
    const size_t n = static_cast<size_t>(d);
    rng::ChaCha8 gen(rng::generator_seed(static_cast<uint64_t>(d)));
    std::vector<float> base(n);
    for (auto& x : base) x = static_cast<float>(rng::normal(gen));
    // The same residual with its component along rows 0..7 of the matrix
    // taken out: those rows sum to about zero.
    std::vector<double> flat(base.begin(), base.end());
    for (size_t i = 0; i < std::min<size_t>(8, n); ++i) {
      double dot = 0, len = 0;
      for (size_t j = 0; j < n; ++j) {
        dot += q->matrix[i * n + j] * flat[j];
        len += static_cast<double>(q->matrix[i * n + j]) * q->matrix[i * n + j];
      }
      // Subtracts the projection on row i, dot / len being its coefficient, in double so that
      // little rounding error is added before the result is narrowed to float32. With d = 1 this
      // takes away about the whole residual.
      for (size_t j = 0; j < n; ++j) flat[j] -= dot / len * q->matrix[i * n + j];
    }
    std::vector<float> edge(flat.begin(), flat.end());
    for (const auto* r0 : {&base, &edge}) {
      // Scaling by 2^-135 takes values near 1 below 2^-126, the smallest normal float32, so they
      // can lose low bits. 2^60 and 2^-60 stay far from both ends of the range.
      for (int e : {0, -135, -60, 60}) {
        std::vector<float> r(*r0);
        for (auto& x : r) x = std::ldexp(x, e);
        const auto want = exact_signs(*q, r);
        for (int level = 0; level <= rotation::best_product_level(); ++level) {
          ASSERT_EQ(rotation::set_product_level(level), level);
          // Filled with 0xEE so that the comparison also fails if a byte is left unwritten or
          // padding bits are not cleared.
          std::vector<uint8_t> got(want.size(), 0xEE);
          ASSERT_TRUE(q->encode(got, r).ok());
          EXPECT_EQ(got, want) << "d=" << d << " e=" << e << " level=" << level
                               << (r0 == &edge ? " (near-zero rows)" : "");
          std::vector<uint8_t> batch(want.size(), 0xEE);
          q->encode_batch(batch.data(), batch.size(), r.data(), 1);
          EXPECT_EQ(batch, want) << "d=" << d << " e=" << e << " level=" << level;
          // The near-zero rows are the doubtful ones: the half-precision
          // path must have settled them in full.
          if (level >= 2 && !q->half.empty() && r0 == &edge && e == 0 && d > 1) {
            EXPECT_GE(last_rechecked_rows(), 1u) << "d=" << d;
          }
        }
      }
    }
  }
  rotation::set_product_level(rotation::best_product_level());
}

// A sketch kept on disk by an earlier process: taken when it is this seed's,
// whole, and encodes as a built one bit for bit; refused otherwise.
TEST(QJL, KeptCopyIsTakenOnlyWhenItIsThisSeedsWhole) {
  auto dir = fs::make_temp_dir("qjl-cache-");
  ASSERT_TRUE(dir.ok());
  constexpr int64_t kD = 48;
  constexpr uint64_t kSeed = 0x5EED0001;
  auto built = *build_qjl(kD, kSeed);
  const std::vector<float> rows = built->matrix.to_vector();
  const std::string path = cached_qjl_path(*dir, kD, kSeed);
  EXPECT_EQ(path, *dir + "/sketch-48-000000005eed0001.f32");
  // Goes through the real writer under the sketch's own dim and seed, then returns the bytes. A
  // case made this way is a well-formed file, so its refusal must come from what it holds and not
  // from broken bytes.
  auto file_of = [&](const QJL& q) {
    const std::string p = cached_qjl_path(*dir + "/forged", q.dim, q.seed);
    EXPECT_TRUE(write_cached_qjl(p, q).ok());
    return fs::read_file(p).value_or("");
  };
  const std::string good = file_of(*built);
  // Works on a copy of the good file and changes a single bit. Offset 64 + 4 * 17 = 132 is the
  // first byte of sample 17, counted after 64 header bytes.
  auto flipped_at = [&](size_t at) {
    std::string b = good;
    b[at] ^= 0x10;
    return b;
  };
  std::vector<float> first_changed = rows;  // one sample of the first row off by one step
  // The file made from this is otherwise complete and names the right seed, so it can be refused
  // only by comparing samples with those the seed gives.
  first_changed[3] = std::nextafter(first_changed[3], 10.0f);
  // A rotation kept under the sketch's name: another kind of matrix file.
  auto rot = *rotation::build_rotation(kD, kSeed);
  ASSERT_TRUE(rotation::write_cached_rotation(*dir + "/rot", *rot).ok());

  struct Case {
    std::string name;
    std::string bytes;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"a bit flipped in the header", flipped_at(30), false},
      {"a bit flipped in S", flipped_at(64 + 4 * 17), false},
      {"a bit flipped at the end", flipped_at(good.size() - 40), false},
      {"cut short", good.substr(0, good.size() - 1), false},
      {"empty", "", false},
      {"another seed's samples", file_of(*qjl_from_rows(kD, kSeed, (*build_qjl(kD, kSeed + 1))->matrix.to_vector())),
       false},
      {"the first row changed", file_of(*qjl_from_rows(kD, kSeed, first_changed)), false},
      {"header names another seed", file_of(*qjl_from_rows(kD, kSeed + 1, rows)), false},
      {"another dimension's file", file_of(**build_qjl(kD + 1, kSeed)), false},
      {"a rotation's file", fs::read_file(*dir + "/rot").value_or(""), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file(path, c.bytes).ok());
    auto q = read_cached_qjl(path, kD, kSeed);
    EXPECT_EQ(q != nullptr, c.taken) << c.name;
    if (!q) continue;
    EXPECT_EQ(q->matrix, built->matrix) << c.name;
    EXPECT_EQ(q->half.size(), built->half.size()) << c.name;
    EXPECT_TRUE(std::equal(q->half.begin(), q->half.end(), built->half.begin())) << c.name;
    EXPECT_TRUE(std::equal(q->row_length.begin(), q->row_length.end(), built->row_length.begin())) << c.name;
    // The same signs at every product level, one residual and a batch.
    rng::ChaCha8 gen(rng::generator_seed(9));
    std::vector<float> r(3 * kD);
    for (auto& x : r) x = static_cast<float>(rng::normal(gen));
    for (int level = 0; level <= rotation::best_product_level(); ++level) {
      rotation::set_product_level(level);
      std::vector<uint8_t> want(3 * packed_size(kD)), got(want.size());
      built->encode_batch(want.data(), packed_size(kD), r.data(), 3);
      q->encode_batch(got.data(), packed_size(kD), r.data(), 3);
      EXPECT_EQ(got, want) << c.name << " level " << level;
      // This rewrites only the first packed_size(48) = 6 of the 18 bytes. The other 12 keep the
      // batch result in both buffers, so comparing them whole still works.
      ASSERT_TRUE(built->encode(std::span(want).first(packed_size(kD)), std::span(r).first(kD)).ok());
      ASSERT_TRUE(q->encode(std::span(got).first(packed_size(kD)), std::span(r).first(kD)).ok());
      EXPECT_EQ(got, want) << c.name << " level " << level << ", one residual";
    }
    rotation::set_product_level(rotation::best_product_level());
  }
  // make_qjl with a cache directory: the first use keeps a copy, a damaged
  // copy is made afresh and replaced.
  rotation::set_disk_cache_dir(*dir);
  // Seeds not used earlier in this test are needed here: make_qjl can hand back an object it
  // already holds for a dim and seed, and the disk would then not be reached.
  const uint64_t fresh = 0x5EED0002;
  auto made = *make_qjl(kD, fresh);
  auto kept = read_cached_qjl(cached_qjl_path(*dir, kD, fresh), kD, fresh);
  ASSERT_NE(kept, nullptr) << "the first use keeps a copy";
  EXPECT_EQ(kept->matrix, made->matrix);
  const uint64_t damaged = 0x5EED0003;
  const std::string target = cached_qjl_path(*dir, kD, damaged);
  // A forged file under the right name: written as seed damaged but carrying the samples of kSeed.
  // It must lose to a fresh build, which then takes its place on disk.
  ASSERT_TRUE(fs::write_file(target, file_of(*qjl_from_rows(kD, damaged, rows))).ok());
  auto remade = *make_qjl(kD, damaged);
  EXPECT_EQ(remade->matrix, (*build_qjl(kD, damaged))->matrix) << "the forged copy is not used";
  auto rewritten = read_cached_qjl(target, kD, damaged);
  ASSERT_NE(rewritten, nullptr) << "the copy is made afresh";
  EXPECT_EQ(rewritten->matrix, remade->matrix);
  // The setting outlives the test, so it must stop naming the directory before that is removed.
  rotation::set_disk_cache_dir("");
  (void)fs::remove_all(*dir);
}

TEST(QJL, DimOneUsesTopBitOnly) {
  auto q = *make_qjl(1, 77);
  std::vector<uint8_t> out(1);
  std::vector<float> r = {1.0f};
  ASSERT_TRUE(q->encode(out, r).ok());
  EXPECT_EQ(out[0], q->matrix[0] >= 0 ? 0x80 : 0x00);
  r[0] = -1.0f;
  ASSERT_TRUE(q->encode(out, r).ok());
  // The two results are opposite because the sample is not zero: for a zero sample both sums would
  // be +0 and set the bit.
  EXPECT_EQ(out[0], q->matrix[0] >= 0 ? 0x00 : 0x80);
}

TEST(QJL, Errors) {
  for (int64_t d : {0, -1}) {
    auto q = make_qjl(d, 1);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "qjl: dim must be positive");
  }
  auto q = *make_qjl(10, 1);
  std::vector<uint8_t> small(1, 0xEE), ok(2, 0xEE);
  std::vector<float> r9(9), r10(10);
  // The length check comes first, and a failure writes nothing.
  auto st = q->encode(small, r9);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "qjl: float buffer length does not match dim");
  st = q->encode(small, r10);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "qjl: packed buffer too small");
  EXPECT_EQ(small[0], 0xEE);
  st = q->encode(ok, r9);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ok[0], 0xEE);
}

TEST(QJL, DotPackedSigns) {
  std::vector<uint8_t> a = {0xA5, 0xC0}, comp = {0x5A, 0x20}, b = {0xA5, 0x80};
  // d = 11: the complement within the first 11 bits; padding bits are 0 in both.
  EXPECT_EQ(*dot_packed_signs(a, a, 11), 11);
  // The result is d minus twice the number of differing bits. Against comp all 8 bits of the first
  // byte and 3 of the second differ, 11 - 22 = -11; against b only one does, 11 - 2 = 9.
  EXPECT_EQ(*dot_packed_signs(a, comp, 11), -11);
  EXPECT_EQ(*dot_packed_signs(a, b, 11), 9);
  auto r = dot_packed_signs(std::vector<uint8_t>{0xFF}, a, 11);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "qjl: packed buffer too small");
  r = dot_packed_signs(a, std::vector<uint8_t>{0xFF}, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "qjl: packed buffer too small");
}

}  // namespace
}  // namespace ruvak::sorqel::quant
