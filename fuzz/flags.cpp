// The command-line flag parser: arguments separated by NUL bytes.
#include <string>
#include <vector>

#include "cmd/entry/entry.hpp"
#include "fuzz/fuzz.hpp"

// Splits the input into arguments, parses them with their output discarded, then tries each
// argument as an optional boolean whether or not the parse succeeded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  std::vector<std::string> args;
  // Empty input still gives one empty argument, because split_nul returns at least one piece.
  for (auto piece : fuzz::split_nul(text)) args.emplace_back(piece);
  entry::Streams quiet{[](std::string_view) {}, [](std::string_view) {}};
  auto parsed = entry::parse_flags(args, quiet);
  if (parsed.ok()) {
    fuzz::require(parsed->rest.size() <= args.size(), "the rest is part of the arguments", text);
    (void)entry::parse_optional_bool(parsed->options.curator_raw);
  }
  for (const auto& a : args) (void)entry::parse_optional_bool(a);
  return 0;
}
