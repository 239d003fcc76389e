/*
 * Turns one 64-bit seed into a repeatable stream of normal samples. generator_seed widens the seed
 * to four words with SplitMix64, ChaCha8 expands them into 64-bit draws four blocks at a time, and
 * normal spends one or more draws on each sample. Because that number varies, where a sample
 * starts in the stream depends on the samples before it, so a generator must be used from its
 * start in a fixed order to give the same values.
 */
#include "sorqel/internal/rng/rng.hpp"

#include <cmath>
#include <cstring>

#include "base/random.hpp"
#include "sorqel/internal/fp/fp.hpp"

namespace ruvak::sorqel::rng {

// Only the additive state is kept; the mixing works on a copy. Output n therefore depends just on
// the seed plus n increments, modulo 2^64.
uint64_t SplitMix64::next() {
  state_ += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

namespace {

// n must be 1 to 31, since 0 would shift by the full 32 bits.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d ^= a;
  d = rotl(d, 16);
  c += d;
  b ^= c;
  b = rotl(b, 12);
  a += b;
  d ^= a;
  d = rotl(d, 8);
  c += d;
  b ^= c;
  b = rotl(b, 7);
}

// Four ChaCha8 blocks with counters counter..counter+3 under `key`, laid out
// word-interleaved: word w of block l lands at 32-bit position 4w + l.
void four_blocks(const std::array<uint64_t, 4>& key, uint32_t counter, std::array<uint64_t, 32>& out) {
  uint32_t k[8];
  for (int i = 0; i < 4; ++i) {
    k[2 * i] = static_cast<uint32_t>(key[i]);
    k[2 * i + 1] = static_cast<uint32_t>(key[i] >> 32);
  }
  uint32_t words[64];
  for (uint32_t lane = 0; lane < 4; ++lane) {
    uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, k[0],           k[1], k[2], k[3],
                      k[4],       k[5],       k[6],       k[7],       counter + lane, 0,    0,    0};
    // Each pass is a column round and then a diagonal round, so four passes make the 8 rounds.
    for (int round = 0; round < 4; ++round) {
      quarter(x[0], x[4], x[8], x[12]);
      quarter(x[1], x[5], x[9], x[13]);
      quarter(x[2], x[6], x[10], x[14]);
      quarter(x[3], x[7], x[11], x[15]);
      quarter(x[0], x[5], x[10], x[15]);
      quarter(x[1], x[6], x[11], x[12]);
      quarter(x[2], x[7], x[8], x[13]);
      quarter(x[3], x[4], x[9], x[14]);
    }
    // Only the key words are added back; the constants, counter and nonce
    // carry no secret.
    for (int w = 4; w < 12; ++w) x[w] += k[w - 4];
    for (int w = 0; w < 16; ++w) words[4 * w + lane] = x[w];
  }
  for (int i = 0; i < 32; ++i) {
    out[i] = static_cast<uint64_t>(words[2 * i]) | (static_cast<uint64_t>(words[2 * i + 1]) << 32);
  }
}

}  // namespace

ChaCha8::ChaCha8(const std::array<uint64_t, 4>& seed) : key_(seed) {
  four_blocks(key_, 0, buf_);
  counter_ = 0;
  pos_ = 0;
  avail_ = 32;
}

static std::array<uint64_t, 4> words_from_bytes(const std::array<uint8_t, 32>& b) {
  std::array<uint64_t, 4> w{};
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    for (int j = 7; j >= 0; --j) v = (v << 8) | b[8 * i + j];
    w[i] = v;
  }
  return w;
}

ChaCha8::ChaCha8(const std::array<uint8_t, 32>& seed) : ChaCha8(words_from_bytes(seed)) {}

void ChaCha8::refill() {
  counter_ += 4;
  // After counters 0, 4, 8 and 12 the key is spent, having given 32 + 32 + 32 + 28 = 124 words.
  // The new key must be copied out before four_blocks overwrites buf_.
  if (counter_ == 16) {
    // The last 32 bytes of the previous key's output are the new key.
    key_ = {buf_[28], buf_[29], buf_[30], buf_[31]};
    counter_ = 0;
  }
  four_blocks(key_, counter_, buf_);
  pos_ = 0;
  // The last batch holds back its final four words, as they become the next key and must not also
  // be handed out.
  avail_ = counter_ == 12 ? 28 : 32;
}

uint64_t ChaCha8::next() {
  if (pos_ >= avail_) refill();
  return buf_[pos_++];
}

std::array<uint64_t, 4> generator_seed(uint64_t matrix_seed) {
  SplitMix64 sm(matrix_seed);
  std::array<uint64_t, 4> s{};
  for (auto& w : s) w = sm.next();
  return s;
}

double uniform(uint64_t draw) { return static_cast<double>(draw & ((uint64_t{1} << 53) - 1)) * 0x1p-53; }

namespace {

constexpr double kZigR = 3.442619855899;

ZigguratTables build_tables() {
  ZigguratTables t{};
  const double m = 2147483648.0;  // 2^31
  const double v = 9.91256303526217e-3;
  const double q = v / std::exp(-kZigR * kZigR / 2);
  double e = kZigR;
  double prev = kZigR;
  t.kn[0] = static_cast<uint32_t>(kZigR / q * m);
  // No magnitude is below 0, so strip 1 always goes on to the density test in normal.
  t.kn[1] = 0;
  t.wn[0] = static_cast<float>(q / m);
  t.wn[127] = static_cast<float>(kZigR / m);
  t.fn[0] = 1.0f;
  t.fn[127] = static_cast<float>(std::exp(-kZigR * kZigR / 2));
  for (int i = 126; i >= 1; --i) {
    // Steps inward from the outermost edge, choosing each edge so that the strips have the same
    // area v.
    e = std::sqrt(-2 * std::log(v / e + std::exp(-e * e / 2)));
    t.kn[i + 1] = static_cast<uint32_t>(e / prev * m);
    prev = e;
    t.fn[i] = static_cast<float>(std::exp(-e * e / 2));
    t.wn[i] = static_cast<float>(e / m);
  }
  return t;
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build_tables();
  return tables;
}

double normal(ChaCha8& g) {
  const ZigguratTables& t = ziggurat_tables();
  for (;;) {
    uint64_t w = g.next();
    int32_t j = static_cast<int32_t>(static_cast<uint32_t>(w));
    uint32_t i = static_cast<uint32_t>(w >> 32) & 0x7F;
    double x = static_cast<double>(j) * static_cast<double>(t.wn[i]);
    // Negated as unsigned: for j = -2^31 a signed negation would overflow, while here it gives
    // 2^31.
    uint32_t absj = j < 0 ? static_cast<uint32_t>(0) - static_cast<uint32_t>(j) : static_cast<uint32_t>(j);
    if (absj < t.kn[i]) return x;
    if (i == 0) {
      // The tail beyond r.
      for (;;) {
        x = -std::log(uniform(g.next())) * 0.29047645161474317;
        SORQEL_ROUNDED(x);
        double y = -std::log(uniform(g.next()));
        if (y + y >= x * x) break;
      }
      return j > 0 ? kZigR + x : -kZigR - x;
    }
    // Picks a height between the strip's two density values and keeps x if that height lies under
    // the curve; otherwise the loop starts over with a new draw.
    float u = static_cast<float>(uniform(g.next()));
    float step = u * (t.fn[i - 1] - t.fn[i]);
    SORQEL_ROUNDED(step);
    float lhs = t.fn[i] + step;
    if (lhs < static_cast<float>(std::exp(-x * x / 2))) return x;
  }
}

uint64_t materialise_seed(int64_t configured) {
  // A negative seed wraps, so -1 becomes 2^64 - 1.
  if (configured != 0) return static_cast<uint64_t>(configured);
  uint8_t b[8];
  rnd::fill(b, sizeof b);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v == 0 ? 1 : v;
}

std::pair<uint64_t, uint64_t> split_seed(uint64_t seed) {
  SplitMix64 sm(seed);
  uint64_t rot = sm.next();
  uint64_t qjl = sm.next();
  return {rot, qjl};
}

}  // namespace ruvak::sorqel::rng
