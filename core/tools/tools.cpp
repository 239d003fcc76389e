/*
 * Caps text at a fixed byte count.
 */
#include "core/tools/tools.hpp"

#include <fmt/core.h>

namespace ruvak::tools {

// The notice is added after the cut, so a shortened result exceeds kMaxToolOutput.
std::string truncate(std::string_view text) {
  if (text.size() <= kMaxToolOutput) return std::string(text);
  return std::string(text.substr(0, kMaxToolOutput)) + fmt::format("\n... (truncated at {} bytes)", kMaxToolOutput);
}

}  // namespace ruvak::tools
