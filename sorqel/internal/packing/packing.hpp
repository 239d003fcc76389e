// Packing of small integer codes into byte rows.
// Layout 1: one bit per code, code j in byte j/8 under the mask 0x80 >> (j % 8).
// Layout 4: one nibble per code, code j in byte j/2, low nibble for even j.
// Bits and nibbles past the last code are 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace ruvak::sorqel::packing {

inline constexpr const char* kErrBufferTooSmall = "packing: output buffer too small";
inline constexpr const char* kErrCodeOutOfRange = "packing: code value out of range for layout";

constexpr size_t packed1_size(size_t n) { return (n + 7) / 8; }
constexpr size_t packed4_size(size_t n) { return (n + 1) / 2; }

// A short buffer fails before anything is written; a code above 1 (layout 1)
// or 15 (layout 4) fails with the bytes combined so far left in `out`.
Status pack1(std::span<uint8_t> out, std::span<const uint8_t> codes);
Status pack4(std::span<uint8_t> out, std::span<const uint8_t> codes);

}  // namespace ruvak::sorqel::packing
