// The shell safety floor: a fixed list of destructive command-line shapes
// that no shell command may run, whatever the permission rules say.
#pragma once

#include <string>
#include <string_view>

namespace ruvak::tools {

struct FloorVerdict {
  std::string reason;  // empty when not blocked
  bool blocked = false;
};

// Judges a command line as text, before anything runs, and returns the
// reason of the first rule it hits. The line is judged as written and then
// once more with its line continuations joined and its quote characters and
// backslashes removed, so that quoting a dangerous word (rm -rf "/") or
// breaking the line before it does not hide it. Pure and thread-safe.
FloorVerdict safety_floor_block(std::string_view line);

}  // namespace ruvak::tools
