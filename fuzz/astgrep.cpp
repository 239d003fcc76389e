// ast-grep's JSON output: any text is read or refused, and the matches
// format into an answer.
#include "internal/astgrep/astgrep.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  auto matches = astgrep::parse_matches(text);
  if (matches.ok()) {
    fuzz::require(matches->size() <= size, "each match comes from its own JSON value", text);
    (void)astgrep::format_matches(*matches, "/work/repo", 0);
  }
  return 0;
}
