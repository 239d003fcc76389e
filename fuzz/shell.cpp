// The shell parser and the readings of a command line behind the permission
// matcher and the safety floor.
#include "internal/shell/shell.hpp"
#include "fuzz/fuzz.hpp"
#include "internal/shell/parse.hpp"
#include "internal/tools/safety.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view line = fuzz::as_text(data, size);
  auto script = shell::parse(line);
  for (const auto& inv : shell::invocations(script)) {
    if (!inv.words.empty()) (void)shell::command_base(inv.words[0].value);
  }
  fuzz::require(shell::scan(line).size() == line.size(), "scan reads every byte", line);
  fuzz::require(!shell::split_commands(line, shell::Reading::Shell).empty(), "a line has a piece", line);
  fuzz::require(!shell::split_commands(line, shell::Reading::Bare).empty(), "a line has a bare piece", line);
  (void)shell::words(line);
  fuzz::require(shell::strip_quote_chars(line).size() <= line.size(), "stripping quotes only removes", line);
  auto verdict = tools::safety_floor_block(line);
  fuzz::require(verdict.blocked == !verdict.reason.empty(), "a block has a reason", line);
  return 0;
}
