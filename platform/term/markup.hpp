// Inline colour tags in widget texts.
//
//   [red] [#4fc1ff]      foreground colour (a name or a hex colour)
//   [black:yellow]       foreground and background
//   [::b]                attributes: b bold, d dim, i italic, u underline,
//                        r reverse, l blink, s strike-through
//   [-] [-:-] [::-]      back to the default of that part
//   [-:-:-]              everything back to the default
//
// An empty part keeps what was set before ("[:blue]" changes only the
// background). Any bracketed run of letters, digits and the characters
// "_,;: -.#" that forms such a tag is a tag and is not shown. escape() makes
// every tag-like run print literally by putting a "[" before its closing
// bracket: "[red]" becomes "[red[]", which shows as "[red]".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/term/screen.hpp"

namespace ruvak::term {

// One character of parsed text.
struct StyledRune {
  char32_t rune;
  Style style;
  int width;
};

// Applies one tag body (without the brackets) to `style`; false when the body
// is not a tag.
bool apply_tag(std::string_view body, const Style& base, Style& style);

// Splits `text` into lines of styled characters, starting from `style` and
// leaving the style in force at the end in it. With `markup` off every
// character is shown as it is. Tabs become four blanks; other controls are
// dropped.
std::vector<std::vector<StyledRune>> parse_markup(std::string_view text, bool markup, const Style& base, Style& style);

// The text with every tag-like bracket run made literal.
std::string escape(std::string_view text);
// The text with its tags removed and escaped runs shown as they print.
std::string strip_tags(std::string_view text);

// Turns text with terminal colour sequences (SGR) into text with colour tags.
// Plain text is escaped so that it prints as it came; other escape sequences
// are dropped. Sequences split across writes are joined.
class AnsiWriter {
 public:
  explicit AnsiWriter(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void write(std::string_view data);

 private:
  void flush_text();
  void apply_sgr(std::string_view params);

  std::function<void(std::string_view)> out_;
  std::string pending_;  // an escape sequence not yet complete
  std::string text_;
  Color fg_, bg_;
  uint8_t attrs_ = 0;
};

// The tags of `text` after translating its colour sequences (one call).
std::string translate_ansi(std::string_view text);

}  // namespace ruvak::term
