// "@path" references inside a prompt: finding, classifying and the block of
// referenced file contents sent beside the prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruvak::fileref {

struct Span {
  size_t start = 0;  // byte index of the "@"
  size_t end = 0;    // byte index just past the kept token
  std::string token;
};

struct Ref {
  std::string token;
  std::string abs;   // empty for "missing"
  std::string kind;  // "file", "dir" or "missing"
};

std::vector<Span> spans(std::string_view text);
std::vector<std::string> tokens(std::string_view text);
Ref classify(const std::string& token, const std::string& base_dir);
std::vector<Ref> resolve(std::string_view text, const std::string& base_dir);
// The referenced-files block, or "" when no referenced file could be read.
std::string context(std::string_view text, const std::string& base_dir);

}  // namespace ruvak::fileref
