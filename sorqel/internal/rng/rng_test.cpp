#include "sorqel/internal/rng/rng.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ruvak::sorqel::rng {
namespace {

std::vector<uint8_t> read_hex_file(const std::string& name) {
  // __FILE__ may be relative to the build directory (ccache rewrites it), so
  // the source tree named by the test run comes first.
  std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path();
  if (const char* src = std::getenv("RUVAK_SOURCE_DIR")) dir = std::filesystem::path(src) / "sorqel/internal/rng";
  auto path = dir / "testdata" / name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string hex;
  for (char c : ss.str()) {
    if (!std::isspace(static_cast<unsigned char>(c))) hex.push_back(c);
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(SplitMix64, FirstOutputsFromZero) {
  SplitMix64 sm(0);
  EXPECT_EQ(sm.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(sm.next(), 0x6E789E6AA1B965F4ULL);
}

TEST(SplitMix64, SeedSplitUsesOutputsOneAndTwo) {
  auto [rot, qjl] = split_seed(0);
  EXPECT_EQ(rot, 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(qjl, 0x6E789E6AA1B965F4ULL);
  auto gs = generator_seed(0);
  EXPECT_EQ(gs[0], 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(gs[1], 0x6E789E6AA1B965F4ULL);
  SplitMix64 sm(0);
  sm.next();
  sm.next();
  EXPECT_EQ(gs[2], sm.next());
  EXPECT_EQ(gs[3], sm.next());
}

// The published sample: the first 2976 bytes (three keys' worth, so two key
// changes) of output for the ASCII seed "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456".
TEST(ChaCha8, ReproducesPublishedSample) {
  std::vector<uint8_t> want = read_hex_file("chacha8rand_sample.hex");
  ASSERT_EQ(want.size(), 2976u);
  std::array<uint8_t, 32> seed{};
  const std::string s = "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456";
  std::copy(s.begin(), s.end(), seed.begin());
  ChaCha8 g(seed);
  for (size_t i = 0; i < want.size() / 8; ++i) {
    uint64_t w = g.next();
    for (int b = 0; b < 8; ++b) {
      ASSERT_EQ(static_cast<uint8_t>(w >> (8 * b)), want[8 * i + b]) << "byte " << 8 * i + b;
    }
  }
}

TEST(ChaCha8, SampleAsWordsAndWordSeed) {
  // The same sample read as little-endian words, with the seed given as words.
  std::array<uint64_t, 4> seed = {0x4847464544434241ULL, 0x504F4E4D4C4B4A49ULL, 0x5857565554535251ULL,
                                  0x3635343332315A59ULL};
  ChaCha8 g(seed);
  EXPECT_EQ(g.next(), 0xb773b6063d4616a5ULL);
  EXPECT_EQ(g.next(), 0x1160af22a66abc3cULL);
  EXPECT_EQ(g.next(), 0x8c2599d9418d287cULL);
  for (int i = 3; i < 371; ++i) g.next();
  EXPECT_EQ(g.next(), 0xddd9c6d34bffa11fULL);  // the 372nd word, last of the third key
}

TEST(Uniform, UsesLow53Bits) {
  EXPECT_EQ(uniform(0), 0.0);
  EXPECT_EQ(uniform(~uint64_t{0}), 1.0 - 0x1p-53);
  EXPECT_EQ(uniform(uint64_t{1} << 52), 0.5);
  EXPECT_EQ(uniform(uint64_t{1} << 53), 0.0);  // bit 53 is dropped
}

TEST(Ziggurat, TableCheckValues) {
  const ZigguratTables& t = ziggurat_tables();
  EXPECT_EQ(t.kn[0], 1991057938u);
  EXPECT_EQ(t.kn[1], 0u);
  EXPECT_EQ(t.kn[2], 1611602771u);
  EXPECT_EQ(t.kn[127], 2010539237u);
  EXPECT_EQ(t.fn[0], 1.0f);
  EXPECT_EQ(t.fn[1], 0.963599681854248f);
  EXPECT_EQ(t.fn[127], 0.0026696291752159595f);
  EXPECT_EQ(t.wn[127], static_cast<float>(3.442619855899 / 2147483648.0));
  // Strip edges fall monotonically and the acceptance ratios are fractions of 2^31.
  for (int i = 1; i < 128; ++i) EXPECT_LT(t.fn[i], t.fn[i - 1]) << i;
  for (int i = 2; i < 128; ++i) EXPECT_LE(t.kn[i], 2147483648u) << i;
}

TEST(Normal, MomentsAndTailOfManySamples) {
  ChaCha8 g(generator_seed(42));
  const int n = 400000;
  double sum = 0, sq = 0, beyond_r = 0;
  for (int i = 0; i < n; ++i) {
    double x = normal(g);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sq += x * x;
    if (std::fabs(x) > 3.442619855899) beyond_r++;
  }
  double mean = sum / n;
  double var = sq / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(var, 1.0, 0.01);
  // P(|x| > r) is about 5.76e-4: the tail branch was taken and returned
  // values beyond r on both sides.
  EXPECT_NEAR(beyond_r / n, 5.76e-4, 1.5e-4);
}

TEST(Normal, SameSeedSameStream) {
  ChaCha8 a(generator_seed(7)), b(generator_seed(7)), c(generator_seed(8));
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    double x = normal(a), y = normal(b), z = normal(c);
    ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0);
    if (x != z) differs = true;
  }
  EXPECT_TRUE(differs);
}

TEST(Seeds, MaterialiseKeepsNonZeroAndRandomisesZero) {
  EXPECT_EQ(materialise_seed(5), 5u);
  EXPECT_EQ(materialise_seed(-1), ~uint64_t{0});
  std::set<uint64_t> seen;
  for (int i = 0; i < 8; ++i) {
    uint64_t s = materialise_seed(0);
    EXPECT_NE(s, 0u);
    seen.insert(s);
  }
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace ruvak::sorqel::rng
