#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

namespace ruvak::rnd {

void fill(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness means no safe identifiers
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint64_t u64() {
  uint64_t v;
  fill(&v, sizeof v);
  return v;
}

std::string uuid_v4() {
  unsigned char b[16];
  fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string hex(size_t nbytes) {
  std::string out;
  out.reserve(nbytes * 2);
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < nbytes; ++i) {
    unsigned char c;
    fill(&c, 1);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

}  // namespace ruvak::rnd
