/*
 * Replaces bad UTF-8 and measures terminal columns. Text is decoded one character at a time, and
 * display_width feeds each to a ClusterWalk, which needs them in text order because the previous
 * character and the break state decide the next result.
 */
#include "base/utf8.hpp"

#include <utf8proc.h>

#include "base/strings.hpp"

namespace ruvak::str {

std::string to_valid_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = decode_rune(s, i, w);
    // A real U+FFFD in the text is three bytes long, so a width of 1 marks a failed decode.
    if (r == 0xFFFD && w == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

int rune_width(char32_t r) {
  if (r < 32 || (r >= 0x7f && r < 0xa0)) return 0;
  if (r < 0x7f) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  // A spacing mark (a vowel sign written beside its consonant) takes a
  // column of its own on a terminal.
  if (w == 0 && utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_MC) return 1;
  return w < 0 ? 0 : w;
}

bool ClusterWalk::feed(char32_t r, int& width) {
  constexpr char32_t kZeroWidthJoiner = 0x200d;
  bool starts = !started_ || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev_),
                                                              static_cast<utf8proc_int32_t>(r), &state_);
  width = !starts && prev_ == kZeroWidthJoiner ? 0 : rune_width(r);
  started_ = true;
  prev_ = r;
  return starts;
}

int display_width(std::string_view s) {
  ClusterWalk walk;
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = decode_rune(s, i, n);
    // Steps at least one byte even when no width comes back, so the loop ends.
    i += n ? n : 1;
    int rw = 0;
    walk.feed(r, rw);
    w += rw;
  }
  return w;
}

}  // namespace ruvak::str
