// "@" file references: spans point into the text at their own tokens, and
// the context block reads only what it may, within its limits.
#include <unistd.h>

#include <filesystem>

#include "fuzz/fuzz.hpp"
#include "internal/fileref/fileref.hpp"

namespace {

// A directory with a small file, a larger file and a subdirectory.
const std::string& fixture_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/ruvak-fuzz-fileref-XXXXXX";
    std::string d = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    std::filesystem::create_directories(d + "/sub");
    FILE* f = std::fopen((d + "/a.txt").c_str(), "w");
    if (f) {
      std::fputs("alpha\n", f);
      std::fclose(f);
    }
    f = std::fopen((d + "/big.txt").c_str(), "w");
    if (f) {
      for (int i = 0; i < 70000; ++i) std::fputc('x', f);
      std::fclose(f);
    }
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  for (const auto& s : fileref::spans(text)) {
    fuzz::require(s.start < s.end && s.end <= text.size(), "a span lies inside the text", text);
    fuzz::require(text[s.start] == '@', "a span starts at an @", text);
    fuzz::require(text.substr(s.start + 1, s.end - s.start - 1) == s.token, "a span holds its token", text);
  }
  std::string block = fileref::context(text, fixture_dir());
  // Twenty files of at most 64 KiB each, with their headers.
  fuzz::require(block.size() <= 20 * (65536 + 8192), "the context block stays within its limits", text);
  return 0;
}
