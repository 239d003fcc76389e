/*
 * Turns text with style tags such as [red::b] into styled characters, and turns ANSI escape
 * sequences into such tags. MarkupReader walks the text one character at a time, consuming tags
 * into its current style; its position can be saved and used to resume. parse_markup and
 * strip_tags are built on that reader, while escape protects text that would otherwise read as a
 * tag. AnsiWriter goes the other way: it escapes plain text, and for each colour sequence writes a
 * tag that states the whole current style. One helper, tag_run, decides what looks like a tag, so
 * reader and escaper agree.
 */
#include "platform/term/markup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace ruvak::term {

namespace {

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ',' ||
         c == ';' || c == ':' || c == ' ' || c == '-' || c == '.' || c == '#';
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A colour part: "" keeps, "-" resets, a name or #rrggbb sets.
bool parse_color_part(std::string_view part, const Color& base, Color& out) {
  if (part.empty()) return true;
  if (part == "-") {
    out = base;
    return true;
  }
  if (part[0] == '#') {
    // A '#' and exactly six digits; short forms are refused.
    if (part.size() != 7) return false;
    uint32_t v = 0;
    for (char c : part.substr(1)) {
      if (!hex_digit(c)) return false;
      // Setting bit 0x20 lowers the letter, so 'F' and 'f' both give 15; "#0000ff" comes to 255.
      v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out = Color::rgb(v);
    return true;
  }
  auto c = color_by_name(part);
  if (!c) return false;
  out = *c;
  return true;
}

bool parse_attr_part(std::string_view part, uint8_t base, uint8_t& out) {
  if (part.empty()) return true;
  if (part == "-") {
    out = base;
    return true;
  }
  // The letters replace the whole set instead of adding to it: "b" after "u" leaves bold without
  // underline.
  uint8_t a = 0;
  for (char c : part) {
    switch (c) {
      case 'b': a |= kBold; break;
      case 'd': a |= kDim; break;
      case 'i': a |= kItalic; break;
      case 'u': a |= kUnderline; break;
      case 'r': a |= kReverse; break;
      case 'l': a |= kBlink; break;
      case 's': a |= kStrike; break;
      default: return false;
    }
  }
  out = a;
  return true;
}

// At text[i] == '[': the length of a tag-like run "[chars[[...]" up to and
// including its ']' (0 when there is none), the body's length and how many
// extra '[' stand before the ']'.
size_t tag_run(std::string_view text, size_t i, size_t& body, size_t& extra) {
  // For "[red]" the body is 3, extra is 0 and the result 5; for "[red[]" extra is 1 and the result
  // 6. An empty body, as in "[]", is never a tag.
  size_t j = i + 1;
  while (j < text.size() && tag_char(text[j])) j++;
  body = j - i - 1;
  if (body == 0) return 0;
  size_t k = j;
  while (k < text.size() && text[k] == '[') k++;
  if (k >= text.size() || text[k] != ']') return 0;
  extra = k - j;
  return k + 1 - i;
}

}  // namespace

// Up to three parts: foreground, background, attributes. "red::b" sets the foreground, keeps the
// background and sets bold.
bool apply_tag(std::string_view body, const Style& base, Style& style) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= body.size(); i++) {
    if (i == body.size() || body[i] == ':') {
      parts.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 3) return false;
  // Works on a copy, so a tag that fails in a later part leaves the caller's style untouched.
  Style s = style;
  if (!parse_color_part(parts[0], base.fg, s.fg)) return false;
  if (parts.size() > 1 && !parse_color_part(parts[1], base.bg, s.bg)) return false;
  if (parts.size() > 2 && !parse_attr_part(parts[2], base.attrs, s.attrs)) return false;
  style = s;
  return true;
}

MarkupReader::MarkupReader(std::string_view text, bool markup, const Style& base, const MarkupPos& from)
    : text_(text), markup_(markup), base_(base), style_(from.style), offset_(std::min(from.offset, text.size())) {
  // A position inside a piece is restored by expanding the same source again and skipping the
  // characters already given out.
  if (from.skip > 0 && load_piece()) piece_at_ = std::min<size_t>(from.skip, piece_.size());
}

// Some source runs print as several characters that differ from the source: an escaped tag or a
// tab. They are expanded into piece_, and the return value tells whether there was one at offset_.
bool MarkupReader::load_piece() {
  piece_.clear();
  piece_at_ = 0;
  if (offset_ >= text_.size()) return false;
  if (markup_ && text_[offset_] == '[') {
    size_t body = 0, extra = 0;
    size_t len = tag_run(text_, offset_, body, extra);
    if (len > 0 && extra > 0) {
      // An escaped run prints with one '[' fewer.
      piece_ += U'[';
      for (char b : text_.substr(offset_ + 1, body)) piece_ += static_cast<unsigned char>(b);
      // Starts at 1 to drop one bracket: "[red[]" prints as "[red]", and "[red[[]" as "[red[]".
      for (size_t e = 1; e < extra; e++) piece_ += U'[';
      piece_ += U']';
      piece_offset_ = offset_;
      offset_ += len;
      return true;
    }
  }
  if (text_[offset_] == '\t') {
    piece_ = U"    ";
    piece_offset_ = offset_;
    offset_ += 1;
    return true;
  }
  return false;
}

// Gives out any piece first, then handles line breaks, tags and ordinary characters. Tags and
// carriage returns produce nothing, so the loop goes on until there is something to return.
MarkupReader::Read MarkupReader::next(StyledRune& out) {
  for (;;) {
    if (piece_at_ < piece_.size()) {
      char32_t r = piece_[piece_at_++];
      out = StyledRune{r, style_, rune_width(r)};
      return Read::Char;
    }
    if (load_piece()) continue;
    if (offset_ >= text_.size()) return Read::End;
    char c = text_[offset_];
    if (c == '\n') {
      offset_++;
      return Read::LineEnd;
    }
    if (c == '\r') {
      offset_++;
      continue;
    }
    if (markup_ && c == '[') {
      size_t body = 0, extra = 0;
      size_t len = tag_run(text_, offset_, body, extra);
      // A run that apply_tag refuses, such as "[a:b:c:d]" with its four parts, falls through and
      // is printed as it stands.
      if (len > 0 && extra == 0 && apply_tag(text_.substr(offset_ + 1, body), base_, style_)) {
        offset_ += len;
        continue;
      }
    }
    size_t n = 0;
    char32_t r = str::decode_rune(text_, offset_, n);
    // Moves at least one byte even when decoding consumed none, so the loop cannot stick.
    offset_ += n ? n : 1;
    // Combining marks, which begin at U+0300, also have no width but must be kept; the bound
    // spares them.
    if (r < 0x300 && rune_width(r) == 0) continue;  // controls
    out = StyledRune{r, style_, rune_width(r)};
    return Read::Char;
  }
}

// Halfway through a tab at offset 5, with two of its four spaces given out, this is offset 5 and
// skip 2. Between pieces the skip is 0.
MarkupPos MarkupReader::pos() const {
  if (piece_at_ < piece_.size()) return MarkupPos{piece_offset_, static_cast<uint32_t>(piece_at_), style_};
  return MarkupPos{offset_, 0, style_};
}

std::vector<std::vector<StyledRune>> parse_markup(std::string_view text, bool markup, const Style& base, Style& style) {
  // Starts with one line, so empty text gives one empty line and a final newline adds another.
  std::vector<std::vector<StyledRune>> lines(1);
  str::ClusterWalk walk;
  MarkupReader reader(text, markup, base, MarkupPos{0, 0, style});
  StyledRune r{};
  for (;;) {
    auto got = reader.next(r);
    if (got == MarkupReader::Read::End) break;
    if (got == MarkupReader::Read::LineEnd) {
      lines.emplace_back();
      walk.reset();
      continue;
    }
    walk.feed(r.rune, r.width);
    lines.back().push_back(r);
  }
  // Hands the closing style back, so the caller can carry it into the next stretch of text.
  style = reader.pos().style;
  return lines;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '[') {
      size_t body = 0, extra = 0;
      size_t len = tag_run(text, i, body, extra);
      if (len > 0) {
        // Puts a '[' before the closing bracket: "[red]" becomes "[red[]". Text already in that
        // form gains one more, and the reader takes one off again.
        out.append(text.substr(i, len - 1));
        out += "[]";
        i += len;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Goes through the full parser, so besides losing its tags the text has its tabs expanded and its
// control characters dropped.
std::string strip_tags(std::string_view text) {
  Style st;
  auto lines = parse_markup(text, true, Style{}, st);
  std::string out;
  for (size_t l = 0; l < lines.size(); l++) {
    if (l) out += "\n";
    for (const auto& r : lines[l]) str::append_rune(out, r.rune);
  }
  return out;
}

namespace {

std::string color_tag_part(const Color& c) {
  if (c.is_default()) return "-";
  if (!c.is_rgb()) {
    static constexpr const char* kSystem[16] = {"black", "maroon",  "green", "olive", "navy", "purple",
                                                "teal",  "silver",  "gray",  "red",   "lime", "yellow",
                                                "blue",  "fuchsia", "aqua",  "white"};
    if (c.index() < 16) return kSystem[c.index()];
  }
  // Palette colours from 16 up have no name here and are written by their RGB value.
  return fmt::format("#{:06x}", c.rgb_value());
}

}  // namespace

// Escaped on the way out, so that program output containing "[red]" is shown and not obeyed.
void AnsiWriter::flush_text() {
  if (text_.empty()) return;
  out_(escape(text_));
  text_.clear();
}

// An empty parameter counts as 0, so an empty list is a reset.
void AnsiWriter::apply_sgr(std::string_view params) {
  std::vector<int> p;
  int cur = 0;
  bool have = false;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + (c - '0');
      // Capped at each digit so that a long number cannot overflow.
      if (cur > 100000) cur = 100000;
      have = true;
    } else if (c == ';' || c == ':') {
      p.push_back(have ? cur : 0);
      cur = 0;
      have = false;
    }
  }
  p.push_back(have ? cur : 0);
  for (size_t i = 0; i < p.size(); i++) {
    int v = p[i];
    auto extended = [&](Color& target) {
      // Advances i over the colour's own parameters. In 38;5;196 the 5 would otherwise be taken
      // for blink.
      if (i + 2 < p.size() && p[i + 1] == 5) {
        target = Color::palette(p[i + 2] & 0xff);
        i += 2;
      } else if (i + 4 < p.size() && p[i + 1] == 2) {
        target =
            Color::rgb(static_cast<uint32_t>((p[i + 2] & 0xff) << 16 | (p[i + 3] & 0xff) << 8 | (p[i + 4] & 0xff)));
        i += 4;
      }
    };
    if (v == 0) {
      fg_ = bg_ = Color();
      attrs_ = 0;
    } else if (v == 1) {
      attrs_ |= kBold;
    } else if (v == 2) {
      attrs_ |= kDim;
    } else if (v == 3) {
      attrs_ |= kItalic;
    } else if (v == 4) {
      attrs_ |= kUnderline;
    } else if (v == 5) {
      attrs_ |= kBlink;
    } else if (v == 7) {
      attrs_ |= kReverse;
    } else if (v == 9) {
      attrs_ |= kStrike;
    } else if (v == 22) {
      // One code ends both bold and dim.
      attrs_ &= static_cast<uint8_t>(~(kBold | kDim));
    } else if (v == 23) {
      attrs_ &= static_cast<uint8_t>(~kItalic);
    } else if (v == 24) {
      attrs_ &= static_cast<uint8_t>(~kUnderline);
    } else if (v == 25) {
      attrs_ &= static_cast<uint8_t>(~kBlink);
    } else if (v == 27) {
      attrs_ &= static_cast<uint8_t>(~kReverse);
    } else if (v == 29) {
      attrs_ &= static_cast<uint8_t>(~kStrike);
    } else if (v >= 30 && v <= 37) {
      fg_ = Color::palette(v - 30);
    } else if (v == 38) {
      extended(fg_);
    } else if (v == 39) {
      fg_ = Color();
    } else if (v >= 40 && v <= 47) {
      bg_ = Color::palette(v - 40);
    } else if (v == 48) {
      extended(bg_);
    } else if (v == 49) {
      bg_ = Color();
    } else if (v >= 90 && v <= 97) {
      // The bright colours follow the first eight: 91 becomes palette entry 9.
      fg_ = Color::palette(v - 90 + 8);
    } else if (v >= 100 && v <= 107) {
      bg_ = Color::palette(v - 100 + 8);
    }
  }
  // From a reset state, 1;31 gives "[maroon:-:b]". All three parts are written each time because
  // an empty part would keep the old value.
  std::string attrs;
  if (attrs_ & kBold) attrs += 'b';
  if (attrs_ & kDim) attrs += 'd';
  if (attrs_ & kItalic) attrs += 'i';
  if (attrs_ & kUnderline) attrs += 'u';
  if (attrs_ & kReverse) attrs += 'r';
  if (attrs_ & kBlink) attrs += 'l';
  if (attrs_ & kStrike) attrs += 's';
  if (attrs.empty()) attrs = "-";
  out_("[" + color_tag_part(fg_) + ":" + color_tag_part(bg_) + ":" + attrs + "]");
}

// An unfinished sequence stays in pending_ between calls, so it may arrive split over several
// writes.
void AnsiWriter::write(std::string_view data) {
  for (char c : data) {
    if (!pending_.empty()) {
      pending_ += c;
      if (pending_.size() == 2) {
        if (c == '[' || c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') continue;
        pending_.clear();  // a two-byte sequence
        continue;
      }
      char kind = pending_[1];
      if (kind == '[') {
        if (static_cast<unsigned char>(c) >= 0x40 && static_cast<unsigned char>(c) <= 0x7e) {
          // Cuts off the two leading bytes and the final 'm': seven bytes for ESC[1;31m leave the
          // four of "1;31". Other final bytes end a sequence that is dropped.
          if (c == 'm') apply_sgr(std::string_view(pending_).substr(2, pending_.size() - 3));
          pending_.clear();
        }
      } else {
        // String sequences end with BEL (OSC only) or ESC "\".
        size_t n = pending_.size();
        if ((kind == ']' && c == '\a') || (n >= 2 && pending_[n - 2] == '\x1b' && c == '\\' && n > 3)) {
          pending_.clear();
        }
      }
      // Gives up on a sequence that never ends; the bytes after it count as text again.
      if (pending_.size() > 4096) pending_.clear();
      continue;
    }
    if (c == '\x1b') {
      // Earlier text must go out before the tag that changes the style.
      flush_text();
      pending_ = "\x1b";
      continue;
    }
    text_ += c;
  }
  // Text is never held back for the next call.
  flush_text();
}

// A sequence left unfinished at the end of the text is dropped with the writer.
std::string translate_ansi(std::string_view text) {
  std::string out;
  AnsiWriter w([&out](std::string_view s) { out.append(s); });
  w.write(text);
  return out;
}

}  // namespace ruvak::term
