/*
 * Both packers check the output size, clear the row, then OR the codes in one at a time, so a bad
 * code is found only when the loop reaches it.
 */
#include "sorqel/internal/packing/packing.hpp"

#include <algorithm>

namespace ruvak::sorqel::packing {

Status pack1(std::span<uint8_t> out, std::span<const uint8_t> codes) {
  size_t need = packed1_size(codes.size());
  if (out.size() < need) return Error(kErrBufferTooSmall);
  // The loop only sets bits, so stale ones must be cleared first; bytes from `need` on keep their
  // contents.
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(need), uint8_t{0});
  for (size_t j = 0; j < codes.size(); ++j) {
    if (codes[j] > 1) return Error(kErrCodeOutOfRange);
    if (codes[j] == 1) out[j / 8] |= static_cast<uint8_t>(0x80u >> (j % 8));
  }
  return ok_status();
}

Status pack4(std::span<uint8_t> out, std::span<const uint8_t> codes) {
  size_t need = packed4_size(codes.size());
  if (out.size() < need) return Error(kErrBufferTooSmall);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(need), uint8_t{0});
  for (size_t j = 0; j < codes.size(); ++j) {
    if (codes[j] > 15) return Error(kErrCodeOutOfRange);
    // Codes 1 and 2 share a byte as 0x01 | 0x20 = 0x21.
    out[j / 2] |= static_cast<uint8_t>(j % 2 == 0 ? codes[j] : codes[j] << 4);
  }
  return ok_status();
}

}  // namespace ruvak::sorqel::packing
