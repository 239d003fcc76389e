// Seeded random streams behind the library's random matrices: SplitMix64 for
// deriving seeds, the ChaCha8Rand generator (32-byte seed, 992 bytes of output
// per key, key erasure) and a ziggurat sampler of the standard normal law.
// Everything here is exact integer work or IEEE-754 arithmetic in a fixed
// order, so a seed yields the same stream on every build.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace ruvak::sorqel::rng {

// SplitMix64: the state advances by the golden-ratio increment before each
// output, which is then mixed.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t state) : state_(state) {}
  uint64_t next();

 private:
  uint64_t state_;
};

// ChaCha8Rand. Each key gives 1024 bytes of ChaCha8 output (16 blocks with
// counters 0 to 15, zero nonce, without adding back the constants and the
// counter); four blocks at a time are interleaved word by word; the last 32
// bytes become the next key and the other 992 bytes are handed out.
class ChaCha8 {
 public:
  // The seed as four little-endian 64-bit words (bytes 0-7 first).
  explicit ChaCha8(const std::array<uint64_t, 4>& seed);
  // The same from the 32 seed bytes.
  explicit ChaCha8(const std::array<uint8_t, 32>& seed);

  // The next eight output bytes, read little-endian.
  uint64_t next();

 private:
  void refill();

  std::array<uint64_t, 4> key_;
  std::array<uint64_t, 32> buf_;
  uint32_t counter_ = 0;  // block counter of buf_'s first block: 0, 4, 8 or 12
  uint32_t pos_ = 0;
  uint32_t avail_ = 0;
};

// The 32-byte generator seed of a matrix: SplitMix64 started at `matrix_seed`,
// outputs 1 to 4 as the four little-endian words.
std::array<uint64_t, 4> generator_seed(uint64_t matrix_seed);

// A float64 in [0, 1) from one draw: the low 53 bits times 2^-53.
double uniform(uint64_t draw);

// The ziggurat tables (128 strips).
struct ZigguratTables {
  std::array<uint32_t, 128> kn;
  std::array<float, 128> wn;
  std::array<float, 128> fn;
};
const ZigguratTables& ziggurat_tables();

// One standard-normal sample drawn from `g`.
double normal(ChaCha8& g);

// The seed actually used for a configured seed: a non-zero value as it is,
// else eight bytes of operating-system randomness (1 should they be zero).
uint64_t materialise_seed(int64_t configured);
// SplitMix64 started at `seed`: output 1 is the rotation seed, output 2 the
// sketch seed.
std::pair<uint64_t, uint64_t> split_seed(uint64_t seed);

}  // namespace ruvak::sorqel::rng
