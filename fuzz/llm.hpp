// What the provider targets share: a private temporary directory for the
// images an answer may carry, emptied after every input, and a consumer of
// partial responses that declines the text "decline".
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/genai/genai.hpp"

namespace ruvak::fuzz {

class LlmScratch {
 public:
  LlmScratch() {
    char tmpl[] = "/tmp/ruvak-fuzz-llm-XXXXXX";
    if (::mkdtemp(tmpl)) {
      dir_ = tmpl;
      ::setenv("TMPDIR", tmpl, 1);
    }
  }
  // Removes what the last input wrote.
  void clear() const {
    std::error_code ec;
    if (dir_.empty()) return;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
      if (e.path().filename().string().starts_with("ruvak-images-")) std::filesystem::remove_all(e.path(), ec);
  }

 private:
  std::string dir_;
};

inline const genai::YieldFn& partial_consumer() {
  static const genai::YieldFn yield = [](const genai::LLMResponse& r) {
    if (!r.content) return true;
    for (const auto& p : r.content->parts)
      if (p.text == "decline") return false;
    return true;
  };
  return yield;
}

}  // namespace ruvak::fuzz
