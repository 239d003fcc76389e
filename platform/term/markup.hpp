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

// A place in a markup text from which its characters can be read again: the
// byte offset of a piece of the text (a character, a tag, an escaped run, a
// tab), how many of that piece's characters come before the place, and the
// style in force there.
struct MarkupPos {
  size_t offset = 0;
  uint32_t skip = 0;
  Style style;
  bool operator==(const MarkupPos&) const = default;
};

// Reads the characters of a markup text in order from a given place, one at
// a time, keeping none of them: long texts are laid out and drawn without a
// copy of their characters. Tabs read as four blanks; other controls and
// carriage returns are left out.
class MarkupReader {
 public:
  enum class Read { Char, LineEnd, End };

  MarkupReader(std::string_view text, bool markup, const Style& base, const MarkupPos& from);
  // The next character into `out` (its own width in out.width); LineEnd
  // when a line feed was passed, End at the end of the text.
  Read next(StyledRune& out);
  // Where the next character will be read from.
  MarkupPos pos() const;

 private:
  // Loads the escaped run or tab at offset_, if one stands there.
  bool load_piece();

  std::string_view text_;
  bool markup_;
  Style base_, style_;
  size_t offset_;
  std::u32string piece_;  // the characters of the piece being read
  size_t piece_at_ = 0, piece_offset_ = 0;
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
