/*
 * Percent-escapes text byte by byte for use in URLs. Both public functions share one loop and
 * differ only in how a blank is written.
 */
#include "base/url.hpp"

namespace ruvak::url {

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string escape(std::string_view s, bool plus_for_blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // char may be signed, and a byte from 0x80 up could then index kHex below zero.
    auto u = static_cast<unsigned char>(c);
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

std::string query_escape(std::string_view s) { return escape(s, true); }

std::string path_escape(std::string_view s) { return escape(s, false); }

}  // namespace ruvak::url
