// Markdown for the terminal: headings, emphasis, code, lists, quotes, links
// and tables as text with terminal style sequences, word-wrapped at a width,
// in a style for dark backgrounds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak::markdown {

class Renderer {
 public:
  // A renderer wrapping at `width` columns (at least 10).
  static Result<std::unique_ptr<Renderer>> make(int width);

  int width() const { return width_; }
  // The rendered text, every line ended by a line feed. Safe to call from
  // several threads at once.
  Result<std::string> render(std::string_view text) const;

 private:
  explicit Renderer(int width) : width_(width) {}
  int width_;
};

}  // namespace ruvak::markdown
