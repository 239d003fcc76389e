/*
 * Turns UTF-8 text into escaped, trimmed, case-mapped or split forms, with no state kept between
 * calls. The rune-wise functions walk the input with decode_rune and step by the width it sets.
 * U+FFFD with width 1 marks an invalid byte, while a real U+FFFD has width 3; quote, visible and
 * one_line rely on that difference to escape the raw byte. Functions that return a string_view
 * return a part of their argument, whose storage must outlive the result.
 */
#include "base/strings.hpp"

#include <algorithm>

#include <utf8proc.h>

#include <fmt/core.h>

namespace ruvak::str {

// The index i must be below s.size(), since the lead byte is read without a check. That byte gives
// the length n and the first bits, and each continuation byte adds six more: E2 82 AC starts as 2,
// becomes 0x82 and ends as 0x20AC, the euro sign.
char32_t decode_rune(std::string_view s, size_t i, size_t& width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Width stays 1 on every failure path below, so a caller steps over one bad byte and tries again
  // at the next.
  width = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the last code point: C0 80 decodes to 0,
  // below the two-byte minimum of 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  width = n;
  return r;
}

void append_rune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode_rune(s, i, w);
    if (r == 0xFFFD && w == 1) return false;
    i += w;
  }
  return true;
}

namespace {
bool is_print(char32_t r) {
  // The space is accepted here because its category, space separator, falls to the default below
  // with the other separators.
  if (r == 0x20) return true;
  if (r < 0x20 || r == 0x7F) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  switch (cat) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

// Appends the escape of a rune that is not shown as itself: the C escapes of
// the common control characters, else \xNN, \uNNNN or \UNNNNNNNN.
void append_escape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode_rune(s, i, w);
    if (r == 0xFFFD && w == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += w;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (is_print(r)) {
      append_rune(out, r);
    } else {
      append_escape(out, r);
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// True for runes that visible() writes as escapes.
bool hidden_on_terminal(char32_t r) {
  if (r == '\n' || r == '\t') return false;
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return true;
  // What is left below U+00A0 is printable ASCII, which needs no table lookup. U+200D is a format
  // character that the switch would hide, so it is let through first.
  if (r < 0xA0 || r == 0x200D) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}
}  // namespace

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '=' || c == '+';
  };
  if (std::all_of(word.begin(), word.end(), safe)) return std::string(word);
  // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  return "'" + replace_all(word, "'", "'\\''") + "'";
}

std::string visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode_rune(s, i, w);
    if (r == 0xFFFD && w == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += w;
    if (hidden_on_terminal(r)) {
      append_escape(out, r);
    } else {
      out.append(s.substr(i - w, w));
    }
  }
  return out;
}

std::string one_line(std::string_view s, const OneLine& how) {
  // The escaped form, with the offset where each character's shown form
  // starts: a long value is cut only between two of them.
  std::string out;
  out.reserve(s.size());
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(out.size());
    size_t w;
    char32_t r = decode_rune(s, i, w);
    if (r == 0xFFFD && w == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += w;
    // The ignorable property catches characters that have a printable category but normally draw
    // nothing, such as U+3164, the Hangul filler, which counts as a letter.
    const bool shown =
        r < 0x80 ? is_print(r)
                 : !how.ascii && is_print(r) && !utf8proc_get_property(static_cast<utf8proc_int32_t>(r))->ignorable;
    if (shown) {
      out.append(s.substr(i - w, w));
    } else {
      append_escape(out, r);
    }
  }
  if (out.size() <= how.max) return out;
  // Two thirds of the limit go to the start and the rest to the end. With max 240 and an escaped
  // form of 1000 bytes that is 160 and 80: the head ends at the last character start at or before
  // 160, and the tail begins at the first one at or after 920. The note between them comes on top
  // of max.
  const size_t want_head = how.max * 2 / 3, want_tail = how.max - want_head;
  auto head = std::upper_bound(starts.begin(), starts.end(), want_head);
  const size_t head_end = head == starts.begin() ? 0 : *std::prev(head);
  auto tail = std::lower_bound(starts.begin(), starts.end(), out.size() - want_tail);
  const size_t tail_start = std::max(head_end, tail == starts.end() ? out.size() : *tail);
  return fmt::format("{} … [middle left out; {} bytes in all] … {}", out.substr(0, head_end), s.size(),
                     out.substr(tail_start));
}

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim_left_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w;
    char32_t r = decode_rune(s, i, w);
    if (!(w > 1 || r != 0xFFFD) || !is_space(r)) break;
    i += w;
  }
  return s.substr(i);
}

std::string_view trim_right_space(std::string_view s) {
  size_t end = s.size();
  // Goes backwards one rune at a time: from the last byte it steps back over at most three
  // continuation bytes, then decodes forwards. For U+3000, E3 80 80, start lands on E3, the width
  // is 3 and start + w meets end.
  while (end > 0) {
    // Find the start of the last rune.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t w;
    char32_t r = decode_rune(s, start, w);
    if (start + w != end) break;  // invalid tail byte: not space
    if (!is_space(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_space(std::string_view s) { return trim_right_space(trim_left_space(s)); }

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

std::string_view after_first_word(std::string_view s) {
  // Without this, leading white space would end the loop at once and the first word would be kept.
  s = trim_left_space(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 1;
    if (is_space(decode_rune(s, i, w))) break;
    i += w;
  }
  return trim_space(s.substr(i));
}

std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

namespace {
// For an ASCII rune f must return ASCII, as the result is stored in a single byte. The length may
// change: the three-byte Kelvin sign lower-cases to a one-byte k, and an invalid byte comes out as
// the three bytes of U+FFFD.
template <typename F>
std::string map_runes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode_rune(s, i, w);
    if (r < 0x80) {
      out.push_back(static_cast<char>(f(r)));
    } else {
      append_rune(out, f(r));
    }
    i += w;
  }
  return out;
}
}  // namespace

std::string to_lower(std::string_view s) {
  return map_runes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string to_upper(std::string_view s) {
  return map_runes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte sequences never fall in A to Z, so UTF-8 text stays intact and the length
  // does not change.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Two ASCII bytes compare by their ASCII lower case, which is what the
    // Unicode lower case of an ASCII letter is; only a byte of a longer
    // sequence (which may fold to ASCII, as the Kelvin sign does) is decoded.
    const unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      const unsigned char la = ca | 0x20;
      // Setting bit 0x20 lower-cases a letter but also pairs other characters, such as [ (0x5B)
      // with { (0x7B), so differing bytes count as equal only when the result lies in a to z.
      if (ca != cb && (la != (cb | 0x20) || la < 'a' || la > 'z')) return false;
      ++i;
      ++j;
      continue;
    }
    size_t wa, wb;
    char32_t ra = decode_rune(a, i, wa), rb = decode_rune(b, j, wb);
    if (ra != rb) {
      auto la = utf8proc_tolower(static_cast<utf8proc_int32_t>(ra));
      auto lb = utf8proc_tolower(static_cast<utf8proc_int32_t>(rb));
      if (la != lb) return false;
    }
    i += wa;
    j += wb;
  }
  // Equal only if both sides ran out together. The lengths cannot be compared up front, since k
  // and the Kelvin sign match with one byte against three.
  return i == a.size() && j == b.size();
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t w;
      decode_rune(s, i, w);
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // The search resumes after the separator, so matches do not overlap: aaa split on aa gives an
    // empty piece and then a. A separator at the very end leaves start at s.size(), which adds a
    // last empty piece.
    start = pos + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // The current field begins at start, which is npos between fields, so a run of white space
  // closes a field only once. A field that reaches the end of s is added after the loop.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t w;
    char32_t r = decode_rune(s, i, w);
    bool sp = is_space(r) && !(r == 0xFFFD && w == 1);
    if (sp) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // An empty part still gets its separator, so join undoes a split made with the same non-empty
    // separator.
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at start without moving it, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on in s after the match, so inserted text is not searched again; shell_quote
    // needs this, as its replacement contains the quote it replaces.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

size_t rune_count(std::string_view s) {
  size_t n = 0;
  // Each decoding step counts one, whatever its width: the two bytes of U+00E9 add one, and so
  // does a stray FF byte.
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    decode_rune(s, i, w);
    i += w;
  }
  return n;
}

}  // namespace ruvak::str
