// Mending text that should be UTF-8, and measuring it on a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ruvak::str {

// `s` with each invalid byte sequence replaced by U+FFFD; valid text is
// returned unchanged.
std::string to_valid_utf8(std::string_view s);

// Display columns of one character on its own, as terminals count them: 0
// for controls, joiners and combining marks that are not spacing marks, 2
// for wide (East Asian, emoji) characters, 1 otherwise.
int rune_width(char32_t r);

// Walks a text's characters in order, telling where each grapheme cluster
// (a base character with the marks, joiners and joined characters that go
// with it) begins and how many columns each character adds to its cluster.
// A cluster's columns are the sum of its characters' own widths, except that
// a pictograph joined to the one before by a zero-width joiner shares that
// one's cells: "na" + virama + "te" takes 2 columns, a decomposed "e" + acute
// 1, a family emoji of three people 2 -- as terminals lay them out.
class ClusterWalk {
 public:
  // Feeds the next character; true when it begins a new cluster. `width`
  // gets the columns it adds.
  bool feed(char32_t r, int& width);
  void reset() { *this = ClusterWalk(); }

 private:
  int32_t state_ = 0;
  char32_t prev_ = 0;
  bool started_ = false;
};

// Display columns of a UTF-8 text (no markup, no line breaks), counted by
// clusters as ClusterWalk does.
int display_width(std::string_view s);

}  // namespace ruvak::str
