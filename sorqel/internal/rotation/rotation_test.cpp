#include "sorqel/internal/rotation/rotation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "sorqel/internal/rng/rng.hpp"

namespace ruvak::sorqel::rotation {
namespace {

// Row-by-row modified Gram-Schmidt exactly as written: for row i, project out
// every earlier row in ascending order, then normalise.
Status reference_mgs(std::vector<double>& g, size_t d) {
  for (size_t i = 0; i < d; ++i) {
    for (size_t j = 0; j < i; ++j) {
      double p = 0;
      for (size_t k = 0; k < d; ++k) p = p + g[j * d + k] * g[i * d + k];
      for (size_t k = 0; k < d; ++k) g[i * d + k] = g[i * d + k] - g[j * d + k] * p;
    }
    double s = 0;
    for (size_t k = 0; k < d; ++k) s = s + g[i * d + k] * g[i * d + k];
    if (s == 0) return Error(kErrDegenerate);
    double c = 1 / std::sqrt(s);
    for (size_t k = 0; k < d; ++k) g[i * d + k] = c * g[i * d + k];
  }
  return ok_status();
}

std::vector<double> normal_matrix(size_t d, uint64_t seed) {
  rng::ChaCha8 gen(rng::generator_seed(seed));
  std::vector<double> g(d * d);
  for (auto& x : g) x = rng::normal(gen);
  return g;
}

TEST(Rotation, BlockedGramSchmidtMatchesRowByRow) {
  for (size_t d : {1u, 2u, 9u, 16u, 17u, 37u, 70u}) {
    auto a = normal_matrix(d, 99 + d);
    auto b = a;
    ASSERT_TRUE(orthonormalise_rows(a, d).ok());
    ASSERT_TRUE(reference_mgs(b, d).ok());
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << "d=" << d;
  }
}

TEST(Rotation, BuildIsSeededNormalsThroughGramSchmidt) {
  const size_t d = 23;
  auto g = normal_matrix(d, 4242);
  ASSERT_TRUE(reference_mgs(g, d).ok());
  auto r = build_rotation(static_cast<int64_t>(d), 4242);
  ASSERT_TRUE(r.ok());
  for (size_t i = 0; i < d * d; ++i) {
    ASSERT_EQ((*r)->matrix[i], static_cast<float>(g[i])) << i;
  }
}

TEST(Rotation, RowsAreOrthonormal) {
  const int64_t d = 96;
  auto r = make_rotation(d, 7);
  ASSERT_TRUE(r.ok());
  const auto& m = (*r)->matrix;
  for (int64_t i = 0; i < d; ++i) {
    for (int64_t j = i; j < d; ++j) {
      double s = 0;
      for (int64_t k = 0; k < d; ++k) s += double(m[i * d + k]) * double(m[j * d + k]);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
    }
  }
}

TEST(Rotation, DimOneIsPlusOrMinusOne) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    auto r = build_rotation(1, seed);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::fabs((*r)->matrix[0]), 1.0f);
  }
}

TEST(Rotation, CacheSharesOneObjectPerKey) {
  auto a = make_rotation(12, 1001);
  auto b = make_rotation(12, 1001);
  auto c = make_rotation(12, 1002);
  auto e = make_rotation(13, 1001);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && e.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_NE((*a)->matrix, (*c)->matrix);
  EXPECT_EQ((*e)->dim, 13);
}

TEST(Rotation, ConcurrentFirstUseSharesOneObject) {
  std::vector<std::shared_ptr<const Rotation>> got(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = *make_rotation(33, 0xC0FFEE); });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : got) EXPECT_EQ(r.get(), got[0].get());
}

TEST(Rotation, Errors) {
  for (int64_t d : {0, -3}) {
    auto r = make_rotation(d, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "rotation: dim must be positive");
  }
  auto r = make_rotation(4, 1);
  ASSERT_TRUE(r.ok());
  std::vector<float> in(4, 1.0f), out(4, 9.0f), short_in(3), long_out(5, 9.0f);
  for (auto st : {(*r)->apply(short_in, out), (*r)->apply(in, long_out), (*r)->apply_t(short_in, out),
                  (*r)->apply_t(in, long_out)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "rotation: input length does not match dim");
  }
  EXPECT_EQ(out, std::vector<float>(4, 9.0f));

  // A row that vanishes: the second row equals the first.
  std::vector<double> g = {1, 0, 0, 1, 0, 0, 0, 0, 1};
  auto st = orthonormalise_rows(g, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "rotation: degenerate row during QR (pathological seed)");
}

TEST(Rotation, ProductsMatchSequentialSums) {
  std::mt19937 mt(5);
  std::normal_distribution<float> nd;
  // Every instruction-set level, batch sizes around each level's grouping
  // of vectors, and dimensions around the panel width; values of mixed
  // magnitudes so that the order of the rounded sums shows.
  std::uniform_int_distribution<int> ex(-20, 20);
  for (int level = 0; level <= best_product_level(); ++level) {
    ASSERT_EQ(set_product_level(level), level);
    for (size_t d : {1u, 7u, 8u, 16u, 17u, 33u, 64u, 75u, 130u, 259u}) {
      for (size_t count : {1u, 3u, 4u, 6u, 8u, 9u, 11u, 12u, 13u, 15u, 17u, 24u, 31u}) {
        for (bool transpose : {false, true}) {
          std::vector<float> m(d * d), in(count * d), out(count * d, 9.0f);
          for (auto& x : m) x = std::ldexp(nd(mt), ex(mt));
          for (auto& x : in) x = nd(mt);
          Product::pack(m.data(), d, transpose).apply(in.data(), out.data(), count);
          for (size_t v = 0; v < count; ++v) {
            for (size_t j = 0; j < d; ++j) {
              float acc = 0.0f;
              for (size_t k = 0; k < d; ++k) acc = acc + (transpose ? m[k * d + j] : m[j * d + k]) * in[v * d + k];
              ASSERT_EQ(std::memcmp(&acc, &out[v * d + j], 4), 0)
                  << "level=" << level << " d=" << d << " count=" << count << " v=" << v << " j=" << j;
            }
          }
        }
      }
    }
  }
  set_product_level(best_product_level());
}

// The one-vector path that reads the matrix once gives the bits of apply,
// the map over the whole vector, and apply_t; the map sees each index once,
// in ascending order.
TEST(Rotation, ApplyMapBackEqualsApplyThenTranspose) {
  std::mt19937 mt(9);
  std::normal_distribution<float> nd;
  std::uniform_int_distribution<int> ex(-20, 20);
  for (int level = 0; level <= best_product_level(); ++level) {
    ASSERT_EQ(set_product_level(level), level);
    for (int64_t d : {1, 5, 16, 17, 40, 63, 64, 65, 100, 130, 259}) {
      auto r = build_rotation(d, static_cast<uint64_t>(d) * 7 + 1);
      ASSERT_TRUE(r.ok());
      const auto& rot = **r;
      const size_t n = static_cast<size_t>(d);
      std::vector<float> in(n);
      for (auto& x : in) x = std::ldexp(nd(mt), ex(mt));
      // Values of mixed magnitudes and signs, as a codebook gives, from the
      // sign of each coordinate and its position.
      auto value_of = [](float y, size_t j) { return std::ldexp(y < 0 ? -0.75f : 1.25f, static_cast<int>(j % 9) - 4); };
      std::vector<float> y(n, 9.0f), back(n, 9.0f);
      size_t next = 0;
      bool in_order = true;
      rot.apply_map_back(in.data(), y.data(), back.data(), [&](float* ys, size_t j0, size_t count) {
        in_order = in_order && j0 == next;
        next = j0 + count;
        for (size_t j = 0; j < count; ++j) ys[j] = value_of(ys[j], j0 + j);
      });
      EXPECT_TRUE(in_order) << "level=" << level << " d=" << d;
      EXPECT_EQ(next, n) << "level=" << level << " d=" << d;

      std::vector<float> want_y(n), want_back(n);
      ASSERT_TRUE(rot.apply(in, want_y).ok());
      for (size_t j = 0; j < n; ++j) want_y[j] = value_of(want_y[j], j);
      ASSERT_TRUE(rot.apply_t(want_y, want_back).ok());
      EXPECT_EQ(std::memcmp(y.data(), want_y.data(), 4 * n), 0) << "level=" << level << " d=" << d;
      EXPECT_EQ(std::memcmp(back.data(), want_back.data(), 4 * n), 0) << "level=" << level << " d=" << d;
    }
  }
  set_product_level(best_product_level());
}

TEST(Rotation, ApplyAndTransposeInvertEachOther) {
  const int64_t d = 40;
  auto r = make_rotation(d, 77);
  ASSERT_TRUE(r.ok());
  std::vector<float> x(d), y(d), back(d);
  for (int64_t i = 0; i < d; ++i) x[i] = static_cast<float>(i % 5) - 2.0f;
  ASSERT_TRUE((*r)->apply(x, y).ok());
  ASSERT_TRUE((*r)->apply_t(y, back).ok());
  for (int64_t i = 0; i < d; ++i) EXPECT_NEAR(back[i], x[i], 1e-5);
  // apply is R x: row 0 of R dotted with x in order.
  float acc = 0.0f;
  for (int64_t k = 0; k < d; ++k) acc = acc + (*r)->matrix[k] * x[k];
  EXPECT_EQ(acc, y[0]);
}

// A copy kept on disk by an earlier process: what is read back, and what is
// refused and made afresh.
class RotationDiskCache : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *fs::make_temp_dir("rotation-cache-"); }
  void TearDown() override {
    set_disk_cache_dir("");
    (void)fs::remove_all(dir_);
  }
  std::string dir_;
};

// CRC-32C bit by bit, as the standard defines it.
uint32_t reference_crc32c(const unsigned char* p, size_t n) {
  uint32_t c = ~0u;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = c & 1 ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

// The check values are the CRC-32C of each quarter (the last takes the
// rest), with the processor's instruction and without, at every length
// around the eight-byte steps and on a large input.
TEST(MatrixFile, QuarterCrcsAreTheCrc32cOfEachQuarter) {
  const std::string nine = "123456789";
  EXPECT_EQ(reference_crc32c(reinterpret_cast<const unsigned char*>(nine.data()), 9), 0xE3069283u);
  std::vector<unsigned char> data(3 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 160; ++n) lengths.push_back(n);
  lengths.push_back(data.size() - 5);
  for (size_t n : lengths) {
    const size_t q = n / 4;
    const std::array<uint32_t, 4> want = {reference_crc32c(data.data(), q), reference_crc32c(data.data() + q, q),
                                          reference_crc32c(data.data() + 2 * q, q),
                                          reference_crc32c(data.data() + 3 * q, n - 3 * q)};
    for (bool hardware : {true, false}) {
      EXPECT_EQ(quarter_crcs({data.data(), n}, hardware), want) << n << " bytes, hardware " << hardware;
    }
  }
}

// The file of `r` as the writer makes it.
std::string cache_file_of(const std::string& dir, const Rotation& r) {
  const std::string p = cached_rotation_path(dir, r.dim, r.seed);
  EXPECT_TRUE(write_cached_rotation(p, r).ok());
  return fs::read_file(p).value_or("");
}

// Every kept copy that is not this seed's rotation, whole, is refused; what
// is taken gives the products of a built rotation bit for bit. Forged copies
// are written by the writer itself, so their header and check values fit and only
// the content checks can refuse them.
TEST_F(RotationDiskCache, ReadsBackWhatWasWrittenAndRefusesWhatIsNotThisSeedsMatrix) {
  constexpr int64_t kD = 40;
  constexpr uint64_t kSeed = 0xC0FFEE01;
  auto built = *build_rotation(kD, kSeed);
  auto other = *build_rotation(kD, kSeed + 1);
  const std::string good = cache_file_of(dir_, *built);
  const std::string path = cached_rotation_path(dir_, kD, kSeed);
  EXPECT_EQ(path, dir_ + "/rotation-40-00000000c0ffee01.f32");
  const std::vector<float> rows = built->matrix.to_vector();

  auto flipped_at = [&](size_t at) {
    std::string b = good;
    b[at] ^= 0x01;
    return b;
  };
  auto forged = [&](const Rotation& r) { return cache_file_of(dir_ + "/forged", r); };
  std::vector<float> swapped = rows;  // the right rows in the wrong order
  std::swap_ranges(swapped.begin(), swapped.begin() + kD, swapped.begin() + kD);
  std::vector<float> scaled = rows;  // one row twice as long
  for (int64_t k = 0; k < kD; ++k) scaled[5 * kD + k] *= 2;
  // This seed's R with R^T of the swapped rows.
  auto mixed = std::make_shared<Rotation>();
  mixed->dim = kD;
  mixed->seed = kSeed;
  mixed->forward = built->forward;
  mixed->backward = Product::pack(swapped.data(), kD, true);

  struct Case {
    std::string name;
    std::string bytes;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"a bit flipped in the header", flipped_at(20), false},
      {"a bit flipped in R", flipped_at(100), false},
      {"a bit flipped in R^T", flipped_at(good.size() - 200), false},
      {"a bit flipped in the check values", flipped_at(good.size() - 1), false},
      {"cut short", good.substr(0, good.size() - 7), false},
      {"one byte more", good + "x", false},
      {"empty", "", false},
      {"another seed's matrix", forged(*rotation_from_rows(kD, kSeed, other->matrix.to_vector())), false},
      {"two rows swapped", forged(*rotation_from_rows(kD, kSeed, swapped)), false},
      {"a row scaled", forged(*rotation_from_rows(kD, kSeed, scaled)), false},
      {"R^T not the transpose of R", forged(*mixed), false},
      {"header names another seed", forged(*rotation_from_rows(kD, kSeed + 1, rows)), false},
      {"another dimension's file", forged(**build_rotation(kD - 1, kSeed)), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file(path, c.bytes).ok());
    auto r = read_cached_rotation(path, kD, kSeed);
    EXPECT_EQ(r != nullptr, c.taken) << c.name;
    if (r) {
      EXPECT_EQ(r->matrix, built->matrix) << c.name;
      std::vector<float> x(kD, 0.25f), want(kD), got(kD), want_t(kD), got_t(kD);
      x[3] = -1;
      ASSERT_TRUE(built->apply(x, want).ok());
      ASSERT_TRUE(r->apply(x, got).ok());
      ASSERT_TRUE(built->apply_t(x, want_t).ok());
      ASSERT_TRUE(r->apply_t(x, got_t).ok());
      EXPECT_EQ(got, want) << c.name << ": the products are packed as a built rotation's";
      EXPECT_EQ(got_t, want_t) << c.name;
    }
  }
  ASSERT_TRUE(fs::write_file(path, good).ok());
  EXPECT_EQ(read_cached_rotation(path, kD + 1, kSeed), nullptr) << "read for another dimension";
  EXPECT_EQ(read_cached_rotation(path, kD, kSeed + 1), nullptr) << "read for another seed";
}

TEST_F(RotationDiskCache, FirstUseKeepsACopyAndADamagedCopyIsMadeAfresh) {
  constexpr int64_t kD = 24;
  set_disk_cache_dir(dir_);
  // Keys no other test uses, so that the process's own cache does not answer.
  const uint64_t fresh = 0xD15C0001, damaged = 0xD15C0002;
  auto first = *make_rotation(kD, fresh);
  const std::string kept = cached_rotation_path(dir_, kD, fresh);
  auto back = read_cached_rotation(kept, kD, fresh);
  ASSERT_NE(back, nullptr) << "the first use keeps a copy";
  EXPECT_EQ(back->matrix, first->matrix);

  auto other = *build_rotation(kD, damaged + 1);
  // Another seed's rows under this seed's header, with check values that fit.
  std::string forged = cache_file_of(dir_ + "/forged", *rotation_from_rows(kD, damaged, other->matrix.to_vector()));
  const std::string target = cached_rotation_path(dir_, kD, damaged);
  ASSERT_TRUE(fs::write_file(target, forged).ok());
  auto made = *make_rotation(kD, damaged);
  EXPECT_EQ(made->matrix, (*build_rotation(kD, damaged))->matrix) << "the forged copy is not used";
  auto rewritten = read_cached_rotation(target, kD, damaged);
  ASSERT_NE(rewritten, nullptr) << "the copy is made afresh";
  EXPECT_EQ(rewritten->matrix, made->matrix);
}

// Threads asking for one key at once get one object.
TEST_F(RotationDiskCache, ThreadsAskingAtOnceGetOneObject) {
  constexpr int64_t kD = 32;
  const uint64_t seed = 0xD15C0003;
  std::vector<std::shared_ptr<const Rotation>> got(6);
  {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = *make_rotation(kD, seed); });
    for (auto& t : ts) t.join();
  }
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(got[0]->matrix, (*build_rotation(kD, seed))->matrix);
}

}  // namespace
}  // namespace ruvak::sorqel::rotation
