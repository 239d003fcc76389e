/*
 * Compares the index's encoder with a slow scalar reference, and also covers configuration errors,
 * strides, rejected adds, seeds and matrices kept on disk. The reference rebuilds its matrices
 * from the index's own seeds, so its rows can be compared bit for bit with those that add stores
 * or encode returns. The product level is shared by the whole process, so the tests that step
 * through the levels put the best one back at their end. The test of kept matrices works through
 * forked children that hand their rows back in a file, which the parent compares with the first
 * child's.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "sorqel/internal/packing/packing.hpp"
#include "sorqel/internal/quant/quant.hpp"
#include "sorqel/internal/rng/rng.hpp"
#include "sorqel/internal/rotation/rotation.hpp"
#include "sorqel/internal/score/score.hpp"
#include "sorqel/sorqel.hpp"

namespace ruvak::sorqel {
namespace {

// One generator runs through the whole set, so a given seed, count and dimension yield the same
// vectors on each run, and a failure can be repeated.
std::vector<std::vector<float>> random_vectors(size_t count, size_t d, uint32_t seed, float scale = 1.0f) {
  std::mt19937 mt(seed);
  std::normal_distribution<float> nd(0.0f, scale);
  std::vector<std::vector<float>> out(count, std::vector<float>(d));
  for (auto& v : out)
    for (auto& x : v) x = nd(mt);
  return out;
}

// What one vector turns into: the packed codes, the packed sign bits of the sketch, the length of
// what quantizing lost (gamma) and the length of the input (norm).
struct Encoded {
  std::vector<uint8_t> code, sketch;
  float gamma = 0, norm = 0;
};

// The encoding written out step by step, one vector at a time, with plain
// loops: the reference the index's batched encoder must match bit for bit.
Encoded reference_encode(const std::vector<float>& v, const TurboQuantIndex& idx) {
  const size_t d = v.size();
  // Both matrices come from the seeds the index reports, not from the configured seed, so the
  // reference also fits an index whose seed was drawn at random.
  auto rot = *rotation::make_rotation(static_cast<int64_t>(d), idx.rotation_seed());
  auto qjl = *quant::make_qjl(static_cast<int64_t>(d), idx.qjl_seed());
  // The codebook is asked for with one less than the bit width: 1 for a width of 2, and 3 for a
  // width of 4.
  const quant::Codebook& unit_cb = **quant::codebook_for(idx.config().bit_width - 1);
  // The coordinates of a unit vector shrink as the dimension grows, typically to about 1/sqrt(d),
  // so the codebook is shrunk alike: for d = 64 the centroids are multiplied by 1/8.
  quant::Codebook cb = unit_cb.scaled(1.0 / std::sqrt(static_cast<double>(d)));
  Encoded e;
  double s = 0;
  // The sum is kept in double and taken in index order. Another order or a float sum could round
  // differently and break the exact comparison of norms.
  for (float x : v) s = s + static_cast<double>(x) * static_cast<double>(x);
  e.norm = static_cast<float>(std::sqrt(s));
  // A zero vector is divided by 1 instead of its length, since 1/0 would be infinite and 0 times
  // infinity is NaN. The norm itself stays 0.
  float c = e.norm == 0 ? 1.0f : e.norm;
  float inv = 1.0f / c;
  std::vector<float> unit(d), y(d), mse(d);
  // Multiplying by the rounded reciprocal can differ in the last bit from dividing by c, so the
  // two are not interchangeable here.
  for (size_t j = 0; j < d; ++j) unit[j] = v[j] * inv;
  for (size_t j = 0; j < d; ++j) {
    float acc = 0;
    // Row j of the matrix times the unit vector, summed in float from left to right. The order
    // fixes the rounding, and with it the code chosen for a value near the border of two
    // centroids.
    for (size_t k = 0; k < d; ++k) acc = acc + rot->matrix[j * d + k] * unit[k];
    y[j] = acc;
  }
  std::vector<uint8_t> codes(d);
  for (size_t j = 0; j < d; ++j) {
    codes[j] = cb.quantize(static_cast<double>(y[j]));
    // The coordinate is overwritten by the centroid it was rounded to, so from here on y holds the
    // quantized vector that the residual is measured against.
    y[j] = static_cast<float>(cb.centroids[codes[j]]);
  }
  // The buffer starts as zeros at the full stride, so bits past the last coordinate have a known
  // value when whole rows are compared.
  e.code.assign(idx.code_stride(), 0);
  // Width 2 packs one bit per coordinate and width 4 packs four, which matches the strides of 192
  // and 768 bytes for 1536 dimensions.
  if (idx.config().bit_width == 2) {
    EXPECT_TRUE(packing::pack1(e.code, codes).ok());
  } else {
    EXPECT_TRUE(packing::pack4(e.code, codes).ok());
  }
  for (size_t j = 0; j < d; ++j) mse[j] = 0;
  // Adds row i of the matrix, scaled by y[i], to the result. That is a product with the transpose,
  // which for a rotation is the inverse, so mse is the quantized vector turned back into the
  // input's own coordinates.
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) mse[j] = rot->matrix[i * d + j] * y[i] + mse[j];
  double t = 0;
  for (size_t j = 0; j < d; ++j) {
    // From here unit holds the residual, the unit vector minus its quantized form. Both gamma and
    // the sketch below are taken from it, not from the input.
    unit[j] = unit[j] - mse[j];
    t = t + static_cast<double>(unit[j]) * static_cast<double>(unit[j]);
  }
  e.gamma = static_cast<float>(std::sqrt(t));
  e.sketch.assign(idx.sketch_stride(), 0);
  for (size_t i = 0; i < d; ++i) {
    float acc = 0;
    for (size_t j = 0; j < d; ++j) acc = acc + qjl->matrix[i * d + j] * unit[j];
    // Keeps only the sign of the projection, with zero counted as positive. Bits fill each byte
    // from the top: i = 10 sets 0x80 >> 2 = 0x20 in byte 1.
    if (acc >= 0) e.sketch[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return e;
}

// Stricter than ==, because +0 and -0 count as different, while a NaN matches another with the
// same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The messages are compared whole, and the order of the checks matters too: the case with
// dimension -5 and width 3 is wrong twice and must report the dimension.
TEST(MakeIndex, ConfigurationErrorsInOrder) {
  struct Case {
    Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {{0, 4, 1, false}, "sorqel: Config.Dim must be positive"},
      {{-5, 3, 1, false}, "sorqel: Config.Dim must be positive"},
      {{8, 3, 1, false}, "sorqel: Config.BitWidth must be 2 or 4"},
      {{8, 0, 1, false}, "sorqel: Config.BitWidth must be 2 or 4"},
      {{kMaxDim + 1, 4, 1, false},
       "sorqel: Config.Dim=8193 above 8192: sorqel: Config.Dim exceeds the supported maximum"},
  };
  for (const auto& c : cases) {
    auto idx = make_index(c.cfg);
    ASSERT_FALSE(idx.ok()) << c.want;
    EXPECT_EQ(idx.error().message(), c.want);
  }
  // Callers can also tell these errors apart by kind, so the kind has to survive the wrapping of
  // the message.
  EXPECT_TRUE(make_index({8, 3, 1, false}).error().is(ErrorKind::BadBitWidth));
  EXPECT_TRUE(make_index({kMaxDim + 1, 4, 1, false}).error().is(ErrorKind::DimTooLarge));
}

// Strides are bits rounded up to whole bytes. At width 4, 1536 coordinates take 6144 bits or 768
// bytes, and 3 coordinates take 12 bits, so 2 bytes. The sketch has one bit per dimension at
// either width.
TEST(MakeIndex, StridesPerBitWidth) {
  auto four = make_index({1536, 4, 9, true});
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(four->code_stride(), 768u);
  EXPECT_EQ(four->sketch_stride(), 192u);
  EXPECT_EQ(four->layout(), 4);
  auto two = make_index({1536, 2, 9, true});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->code_stride(), 192u);
  EXPECT_EQ(two->layout(), 1);
  auto odd = make_index({3, 4, 9, true});
  EXPECT_EQ(odd->code_stride(), 2u);
  auto one = make_index({1, 2, 9, true});
  EXPECT_EQ(one->code_stride(), 1u);
  EXPECT_EQ(one->sketch_stride(), 1u);
}

// The batched, vectorised and threaded encoder against the plain scalar one,
// on random data at every instruction-set level of the products: the rows,
// gammas and norms, and so the files, are the same bit for bit.
TEST(Encode, MatchesStepByStepReference) {
  struct Shape {
    size_t d, count;
  };
  // Dimensions around the panel width, batch sizes around the batch and its
  // groups, and calls of several batches, one large enough to be split over
  // threads.
  const Shape shapes[] = {{1, 37},   {3, 37},   {8, 9},    {17, 37},  {64, 33},
                          {100, 37}, {129, 70}, {33, 129}, {40, 700}, {40, 1100}};
  // Level 0 up to the best this machine offers. The setter returns the level in force, so the
  // check stops a level from being tested under another one's name.
  for (int level = 0; level <= rotation::best_product_level(); ++level) {
    ASSERT_EQ(rotation::set_product_level(level), level);
    for (const auto& sh : shapes) {
      const size_t d = sh.d;
      for (int bw : {2, 4}) {
        auto idx = make_index({static_cast<int64_t>(d), bw, 1234, false});
        ASSERT_TRUE(idx.ok());
        // The seed mixes dimension, width and level, so the data changes between levels: d = 64,
        // width 4 and level 1 give 645.
        auto vecs = random_vectors(sh.count, d, static_cast<uint32_t>(d * 10 + bw + level), 3.0f);
        // Magnitudes from 2^-40 to 2^40, so that the rounding of every step shows.
        for (size_t i = 0; i < vecs.size(); ++i)
          for (auto& x : vecs[i]) x = std::ldexp(x, static_cast<int>(i % 81) - 40);
        // All vectors go in through a single call, since one add per vector would not reach the
        // batching that the shapes are chosen for.
        ASSERT_TRUE(idx->add(vecs).ok());
        ASSERT_EQ(idx->size(), vecs.size());
        for (size_t i = 0; i < vecs.size(); ++i) {
          Encoded want = reference_encode(vecs[i], *idx);
          auto row = idx->code_row(i);
          auto sk = idx->sketch_row(i);
          const std::string what =
              "level=" + std::to_string(level) + " d=" + std::to_string(d) + " bw=" + std::to_string(bw);
          ASSERT_EQ(std::vector<uint8_t>(row.begin(), row.end()), want.code) << what << " i=" << i;
          ASSERT_EQ(std::vector<uint8_t>(sk.begin(), sk.end()), want.sketch) << what << " i=" << i;
          ASSERT_TRUE(same_bits(idx->gammas()[i], want.gamma)) << what << " i=" << i;
          ASSERT_TRUE(same_bits(idx->norms()[i], want.norm)) << what << " i=" << i;
        }
      }
    }
  }
  rotation::set_product_level(rotation::best_product_level());
}

// A single vector (a query, or an add of one) takes its own path through the
// products; it too matches the reference at every level.
TEST(Encode, OneVectorMatchesStepByStepReference) {
  for (int level = 0; level <= rotation::best_product_level(); ++level) {
    ASSERT_EQ(rotation::set_product_level(level), level);
    for (size_t d : {1u, 5u, 16u, 17u, 40u, 64u, 65u, 100u, 130u}) {
      for (int bw : {2, 4}) {
        auto idx = make_index({static_cast<int64_t>(d), bw, 99, false});
        ASSERT_TRUE(idx.ok());
        auto vecs = random_vectors(6, d, static_cast<uint32_t>(d * 3 + bw), 2.0f);
        // Scales the six vectors by 2^-30, 2^-18, 2^-6, 2^6, 2^18 and 2^30, so normalising is
        // tried on very small and very large lengths.
        for (size_t i = 0; i < vecs.size(); ++i)
          for (auto& x : vecs[i]) x = std::ldexp(x, 12 * static_cast<int>(i) - 30);
        for (size_t i = 0; i < vecs.size(); ++i) {
          const std::string what = "level=" + std::to_string(level) + " d=" + std::to_string(d) +
                                   " bw=" + std::to_string(bw) + " i=" + std::to_string(i);
          Encoded want = reference_encode(vecs[i], *idx);
          // A fresh scratch for each vector means that the result cannot lean on what an earlier
          // encode left behind.
          EncodeScratch scratch;
          std::vector<uint8_t> code(idx->code_stride()), sketch(idx->sketch_stride());
          float gamma = 0, norm = 0;
          ASSERT_TRUE(idx->encode(vecs[i], scratch, code, sketch, gamma, norm).ok()) << what;
          EXPECT_EQ(code, want.code) << what;
          EXPECT_EQ(sketch, want.sketch) << what;
          EXPECT_TRUE(same_bits(gamma, want.gamma)) << what;
          EXPECT_TRUE(same_bits(norm, want.norm)) << what;
        }
      }
    }
  }
  rotation::set_product_level(rotation::best_product_level());
}

// Scaling by a power of two changes only the exponents of these floats. Doubling a vector doubles
// its length and halves the reciprocal, so the unit vector is the same to the last bit, and so are
// code, sketch and gamma.
TEST(Encode, SameVectorSameRowsAndPowerOfTwoScaling) {
  const size_t d = 48;
  for (int bw : {2, 4}) {
    auto idx = *make_index({static_cast<int64_t>(d), bw, 77, false});
    auto v = random_vectors(1, d, 5)[0];
    std::vector<float> twice(v), half(v);
    for (auto& x : twice) x *= 2;
    for (auto& x : half) x *= 0.5f;
    // Rows 0 to 3 are the vector, its repeat, the doubled one and the halved one. A duplicate gets
    // a row of its own.
    ASSERT_TRUE(idx.add(std::vector<std::vector<float>>{v, v, twice, half}).ok());
    for (size_t s = 1; s < 4; ++s) {
      EXPECT_TRUE(std::equal(idx.code_row(0).begin(), idx.code_row(0).end(), idx.code_row(s).begin()));
      EXPECT_TRUE(std::equal(idx.sketch_row(0).begin(), idx.sketch_row(0).end(), idx.sketch_row(s).begin()));
      EXPECT_TRUE(same_bits(idx.gammas()[0], idx.gammas()[s]));
    }
    EXPECT_TRUE(same_bits(idx.norms()[0], idx.norms()[1]));
    // Exact equality is right here, as the length also scales by a power of two without any
    // rounding.
    EXPECT_EQ(idx.norms()[2], 2 * idx.norms()[0]);
    EXPECT_EQ(idx.norms()[3], 0.5f * idx.norms()[0]);
    // The same vector encoded as a query gives the stored rows.
    EncodeScratch scratch;
    std::vector<uint8_t> code(idx.code_stride()), sketch(idx.sketch_stride());
    float gamma = 0, norm = 0;
    ASSERT_TRUE(idx.encode(v, scratch, code, sketch, gamma, norm).ok());
    EXPECT_TRUE(std::equal(code.begin(), code.end(), idx.code_row(0).begin()));
    EXPECT_TRUE(std::equal(sketch.begin(), sketch.end(), idx.sketch_row(0).begin()));
    EXPECT_TRUE(same_bits(gamma, idx.gammas()[0]));
    EXPECT_TRUE(same_bits(norm, idx.norms()[0]));
  }
}

// One call, split into batches and over threads, gives the bytes of one
// add per vector.
TEST(Encode, BatchedAddEqualsOneByOne) {
  const size_t d = 40;
  struct Case {
    size_t count;
    int bit_width;
    bool unit_norm;
  };
  // Within one batch, several batches, and enough batches for threads.
  const Case cases[] = {{70, 4, true}, {70, 2, false}, {300, 4, false}, {1100, 4, true}, {1100, 2, false}};
  for (const auto& c : cases) {
    const std::string what = "count=" + std::to_string(c.count) + " bw=" + std::to_string(c.bit_width);
    auto a = *make_index({static_cast<int64_t>(d), c.bit_width, 3, c.unit_norm});
    auto b = *make_index({static_cast<int64_t>(d), c.bit_width, 3, c.unit_norm});
    auto vecs = random_vectors(c.count, d, static_cast<uint32_t>(c.count), 2.0f);
    ASSERT_TRUE(a.add(vecs).ok()) << what;
    // The second index has the same seed and configuration but gets its vectors one call at a
    // time, so only the way of adding differs.
    for (const auto& v : vecs) ASSERT_TRUE(b.add(std::vector<std::vector<float>>{v}).ok()) << what;
    ASSERT_EQ(a.size(), c.count) << what;
    EXPECT_EQ(a.codes(), b.codes()) << what;
    EXPECT_EQ(a.sketches(), b.sketches()) << what;
    ASSERT_EQ(a.gammas().size(), b.gammas().size()) << what;
    // Compares the raw bytes of the floats, 4 per vector. The size check above has to come first,
    // or the comparison could read past the shorter array.
    EXPECT_EQ(0, std::memcmp(a.gammas().data(), b.gammas().data(), 4 * c.count)) << what;
    if (c.unit_norm) {
      EXPECT_TRUE(a.norms().empty()) << what;  // unit-norm indexes keep no lengths
    } else {
      ASSERT_EQ(a.norms().size(), c.count) << what;
      EXPECT_EQ(0, std::memcmp(a.norms().data(), b.norms().data(), 4 * c.count)) << what;
    }
  }
}

// With no direction to encode, the vector must still get a row. Its length is stored as exactly 0,
// and its code must match the reference, which divides by 1 in this case.
TEST(Encode, ZeroVector) {
  const size_t d = 16;
  auto idx = *make_index({static_cast<int64_t>(d), 4, 3, false});
  ASSERT_TRUE(idx.add(std::vector<std::vector<float>>{std::vector<float>(d, 0.0f)}).ok());
  EXPECT_EQ(idx.norms()[0], 0.0f);
  Encoded want = reference_encode(std::vector<float>(d, 0.0f), idx);
  EXPECT_TRUE(std::equal(want.code.begin(), want.code.end(), idx.code_row(0).begin()));
}

// The smallest row there is: one code bit and one sketch bit, each in the top bit of its byte. The
// mask 0x7F checks that the seven unused bits stay 0.
TEST(Encode, DimOneBitWidthTwo) {
  auto idx = *make_index({1, 2, 11, true});
  ASSERT_TRUE(idx.add(std::vector<std::vector<float>>{{0.7f}, {-3.0f}}).ok());
  ASSERT_EQ(idx.codes().size(), 2u);
  ASSERT_EQ(idx.sketches().size(), 2u);
  for (size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(idx.code_row(s)[0] & 0x7F, 0);
    EXPECT_EQ(idx.sketch_row(s)[0] & 0x7F, 0);
    // A vector with itself: dot/1 + pi/2 * gamma^2.
    const auto& cents = idx.unit_codebook().centroids;
    // The shift brings the single code bit down to 0 or 1, which picks one of the two centroids.
    // They are the unscaled ones, so the estimate divides the product by the dimension, here 1.
    double c = cents[idx.code_row(s)[0] >> 7];
    double g = idx.gammas()[s];
    auto est = score::estimate_inner_product(idx.code_row(s), idx.code_row(s), idx.sketch_row(s), idx.gammas()[s],
                                             idx.gammas()[s], idx.sketch_row(s), 1, 1, cents);
    ASSERT_TRUE(est.ok());
    // The grouping of the factors is part of the check, since the result is compared exactly after
    // rounding to float. For a gamma of 0.5 the first term is 0.25 * pi/2, about 0.3927.
    EXPECT_EQ(*est, static_cast<float>(1.0 * (g * (g * (3.141592653589793 / 2.0))) + c * c / 1.0));
  }
}

// An add is all or nothing. The bad vector sits between two good ones, so storing vector 0 before
// finding the fault in vector 1 would show up as a size of 3.
TEST(Add, WrongLengthRejectsTheWholeCall) {
  auto idx = *make_index({4, 4, 1, false});
  ASSERT_TRUE(idx.add(random_vectors(2, 4, 1)).ok());
  auto before_codes = idx.codes();
  std::vector<std::vector<float>> bad = {std::vector<float>(4), std::vector<float>(3), std::vector<float>(4)};
  auto st = idx.add(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "sorqel: Add: vector 1 has length 3, want 4: sorqel: vector length does not match Config.Dim");
  EXPECT_TRUE(st.error().is(ErrorKind::VectorLength));
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx.codes(), before_codes);
  EXPECT_EQ(idx.gammas().size(), 2u);
  EXPECT_EQ(idx.norms().size(), 2u);
  // An empty call succeeds and adds no rows.
  ASSERT_TRUE(idx.add(std::vector<std::vector<float>>{}).ok());
  EXPECT_EQ(idx.size(), 2u);
}

// The encoded rows (code, sketch, gamma, norm) of `vecs`, one after another.
std::string encoded_rows(const TurboQuantIndex& idx, const std::vector<std::vector<float>>& vecs) {
  std::string out;
  // One scratch serves the whole set, unlike the single-vector test, so its reuse between vectors
  // is exercised as well.
  EncodeScratch scratch;
  for (const auto& v : vecs) {
    std::vector<uint8_t> code(idx.code_stride()), sketch(idx.sketch_stride());
    float gamma = 0, norm = 0;
    if (!idx.encode(v, scratch, code, sketch, gamma, norm).ok()) return "encode failed";
    out.append(code.begin(), code.end());
    out.append(sketch.begin(), sketch.end());
    // The floats are appended as raw bytes, so comparing two of these strings compares gammas and
    // norms bit for bit. With 96 dimensions at width 4, a row is 48 + 12 + 4 + 4 = 68 bytes.
    out.append(reinterpret_cast<const char*>(&gamma), sizeof gamma);
    out.append(reinterpret_cast<const char*>(&norm), sizeof norm);
  }
  return out;
}

// A new process (a child forked before this one made the matrices, so its
// own caches are empty) that opens an index of `cfg` with the matrix cache
// directory `dir` and writes the rows of `vecs` to `out`.
bool encode_in_new_process(const Config& cfg, const std::string& dir, const std::vector<std::vector<float>>& vecs,
                           const std::string& out) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // The directory is set in the child alone, which leaves the parent without one. The child leaves
  // through _exit, so it neither runs the parent's exit handlers nor flushes its copy of buffered
  // output.
  if (pid == 0) {
    set_matrix_cache_dir(dir);
    auto idx = make_index(cfg);
    const bool ok = idx.ok() && fs::write_file(out, encoded_rows(*idx, vecs)).ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is tried again for EINTR
  // only.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child killed by a signal counts as failed, just like one that exits with a code other than
  // 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The inode of `file`, or 0: a copy made afresh is a new file renamed over
// the old one.
ino_t inode_of(const std::string& file) {
  // A return of 0 stands for a file that is not there or cannot be queried, which lets the callers
  // test for existence with the same function.
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The rotation and sketch kept by the first process that opens an index are
// taken by the next ones, which encode exactly as a process that builds
// them; a damaged or substituted copy is noticed, made afresh and replaced.
TEST(KeptMatrices, NewProcessesTakeTheKeptCopiesAndEncodeTheSame) {
  auto dir = fs::make_temp_dir("sorqel-kept-");
  ASSERT_TRUE(dir.ok());
  const std::string cache = *dir + "/matrices", out = *dir + "/rows";
  // A seed no other test uses, so that this process has not made its
  // matrices before the children are forked.
  const Config cfg{96, 4, 0x4B455054, false};
  // The files are looked up by the two derived seeds, not by the configured one, so the split is
  // repeated here to find the paths.
  const auto [rot_seed, qjl_seed] = rng::split_seed(static_cast<uint64_t>(cfg.seed));
  const std::string rot_file = rotation::cached_rotation_path(cache, cfg.dim, rot_seed);
  const std::string qjl_file = quant::cached_qjl_path(cache, cfg.dim, qjl_seed);
  const auto vecs = random_vectors(5, static_cast<size_t>(cfg.dim), 4242, 1.0f);

  ASSERT_TRUE(encode_in_new_process(cfg, cache, vecs, out));
  // These rows come from matrices the first child built itself, and they are the yardstick for the
  // later runs.
  const std::string first = fs::read_file(out).value_or("");
  ASSERT_FALSE(first.empty());
  ASSERT_NE(inode_of(rot_file), 0u) << "the first process keeps the rotation";
  ASSERT_NE(inode_of(qjl_file), 0u) << "the first process keeps the sketch";

  // Noted before the second run, because a file that was made again would have a new inode even if
  // its bytes were the same.
  const ino_t rot_ino = inode_of(rot_file), qjl_ino = inode_of(qjl_file);
  ASSERT_TRUE(encode_in_new_process(cfg, cache, vecs, out));
  EXPECT_EQ(fs::read_file(out).value_or(""), first) << "taken from the kept copies";
  EXPECT_EQ(inode_of(rot_file), rot_ino) << "a sound copy is taken, not made again";
  EXPECT_EQ(inode_of(qjl_file), qjl_ino) << "a sound copy is taken, not made again";

  // Another index's matrices, to put in place of this one's.
  const Config other{96, 4, 0x4B455055, false};
  // This run overwrites the rows file, which does no harm because the first rows are already in
  // memory. It is needed only for the matrix files it leaves in the cache.
  ASSERT_TRUE(encode_in_new_process(other, cache, vecs, out));
  const auto [other_rot, other_qjl] = rng::split_seed(static_cast<uint64_t>(other.seed));
  const std::string other_rot_bytes =
      fs::read_file(rotation::cached_rotation_path(cache, cfg.dim, other_rot)).value_or("");
  const std::string other_qjl_bytes = fs::read_file(quant::cached_qjl_path(cache, cfg.dim, other_qjl)).value_or("");
  ASSERT_FALSE(other_rot_bytes.empty());
  ASSERT_FALSE(other_qjl_bytes.empty());

  // One way of spoiling a kept file: change receives the good bytes and returns what is written in
  // their place. The swapped-in files are well formed but belong to another seed, so a check of
  // the file's form alone would not catch them.
  struct Damage {
    std::string name;
    std::string file;
    std::function<std::string(std::string)> change;
  };
  const std::vector<Damage> damages = {
      {"a byte of the rotation flipped", rot_file,
       [](std::string b) {
         b[b.size() / 2] ^= 0x40;
         return b;
       }},
      {"the rotation cut short", rot_file, [](std::string b) { return b.substr(0, b.size() / 3); }},
      {"another index's rotation in its place", rot_file, [&](std::string) { return other_rot_bytes; }},
      {"a byte of the sketch flipped", qjl_file,
       [](std::string b) {
         b[100] ^= 0x01;
         return b;
       }},
      {"the sketch cut short", qjl_file, [](std::string b) { return b.substr(0, b.size() - 1); }},
      {"another index's sketch in its place", qjl_file, [&](std::string) { return other_qjl_bytes; }},
  };
  // The cases run in turn on the same two files, so each one relies on the previous child having
  // repaired its damage.
  for (const auto& d : damages) {
    auto bytes = fs::read_file(d.file);
    ASSERT_TRUE(bytes.ok()) << d.name;
    ASSERT_TRUE(fs::write_file(d.file, d.change(*bytes)).ok()) << d.name;
    // Taken after the damaged bytes are written, so that a change of inode can only come from the
    // child and not from this write.
    const ino_t damaged = inode_of(d.file);
    ASSERT_TRUE(encode_in_new_process(cfg, cache, vecs, out)) << d.name;
    EXPECT_EQ(fs::read_file(out).value_or(""), first) << d.name;
    EXPECT_NE(inode_of(d.file), damaged) << d.name << ": the copy is made afresh and replaced";
    // Both files are read back whichever was damaged, which shows that the repair worked and that
    // the other copy is still good.
    EXPECT_NE(rotation::read_cached_rotation(rot_file, cfg.dim, rot_seed), nullptr) << d.name;
    EXPECT_NE(quant::read_cached_qjl(qjl_file, cfg.dim, qjl_seed), nullptr) << d.name;
  }

  // This process, with no cache directory, builds both and encodes the same.
  auto built = make_index(cfg);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(encoded_rows(*built, vecs), first);
  (void)fs::remove_all(*dir);
}

// Equal seeds must give equal bytes in separately made indexes. A seed of 0 asks for a random one:
// two such indexes get different rotation seeds, while the configuration still reports the 0 it
// was given.
TEST(Seeds, SameNonZeroSeedSameEncodingZeroSeedRandom) {
  const size_t d = 24;
  auto v = random_vectors(3, d, 2);
  auto a = *make_index({static_cast<int64_t>(d), 4, 555, true});
  auto b = *make_index({static_cast<int64_t>(d), 4, 555, true});
  ASSERT_TRUE(a.add(v).ok());
  ASSERT_TRUE(b.add(v).ok());
  EXPECT_EQ(a.codes(), b.codes());
  EXPECT_EQ(a.sketches(), b.sketches());
  // Pins down how the configured seed becomes the two matrix seeds, which the test of kept
  // matrices relies on to find its files.
  auto [rot, qjl] = rng::split_seed(555);
  EXPECT_EQ(a.rotation_seed(), rot);
  EXPECT_EQ(a.qjl_seed(), qjl);
  auto r1 = *make_index({static_cast<int64_t>(d), 4, 0, true});
  auto r2 = *make_index({static_cast<int64_t>(d), 4, 0, true});
  EXPECT_NE(r1.rotation_seed(), r2.rotation_seed());
  EXPECT_EQ(r1.config().seed, 0);
}

}  // namespace
}  // namespace ruvak::sorqel
