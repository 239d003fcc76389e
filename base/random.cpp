#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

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
  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, lower-case hex, written by hand:
  // a session makes several and a format string costs thirty times more.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    out[at++] = kDigits[b[i] >> 4];
    out[at++] = kDigits[b[i] & 0xF];
  }
  return out;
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
