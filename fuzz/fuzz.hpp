// What the fuzz targets share: the input as text, pieces of it, properties
// that stop the run when they fail, and a silent logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace ruvak::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Ends the run with the failed property and the input (quoted): libFuzzer
// keeps the input as a crash, the corpus driver fails its test.
[[noreturn]] inline void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "property failed: %.*s\ninput: %s\n", static_cast<int>(what.size()), what.data(),
               str::quote(input).c_str());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view input) {
  if (!holds) fail(what, input);
}

// The pieces of `text` between NUL bytes (at least one piece).
inline std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
}

// Feeds `text` to `feed` in pieces of a size that varies with the input's
// length, so that lines and events are cut at many places. Stops when
// `feed` returns false.
template <typename Feed>
bool feed_in_pieces(std::string_view text, Feed&& feed) {
  size_t piece = text.size() % 61 + 1;
  for (size_t at = 0; at < text.size(); at += piece) {
    if (!feed(text.substr(at, piece))) return false;
  }
  return true;
}

// Log lines about dropped rules and the like would flood the fuzzer's output.
inline void quiet_log() {
  static const bool once = [] {
    log::set_sink([](std::string_view, void*) {}, nullptr);
    return true;
  }();
  (void)once;
}

}  // namespace ruvak::fuzz
