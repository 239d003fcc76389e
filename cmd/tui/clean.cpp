/*
 * Filters terminal bytes out of text and colours file references in it.
 * strip_terminal_control_sequences walks the bytes once; sanitize_input_text runs it first, then
 * removes colour replies by pattern. colorize_file_refs works apart from both: it escapes the text
 * piece by piece and wraps the references that resolve in colour tags.
 */
#include "cmd/tui/clean.hpp"

#include <re2/re2.h>

#include "internal/fileref/fileref.hpp"
#include "platform/term/markup.hpp"

namespace ruvak::tui {

namespace {

// Compiled at the first use: a run that never reads terminal input does not
// pay for them at start-up.
const RE2& leading_color_reply() {
  static const RE2 re(R"(^(?:1|10|11);rgb:[0-9A-Fa-f]+/[0-9A-Fa-f]+/[0-9A-Fa-f]+\s*)");
  return re;
}

const RE2& inner_color_reply() {
  static const RE2 re(R"((?:^|\s)(?:1|10|11);rgb:[0-9A-Fa-f]+/[0-9A-Fa-f]+/[0-9A-Fa-f]+(?:\s|$))");
  return re;
}

}  // namespace

std::string strip_terminal_control_sequences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != 27) {
      if (c >= 32 || c == 9 || c == 10 || c == 13) out += static_cast<char>(c);
      i++;
      continue;
    }
    if (i + 1 >= s.size()) break;  // a lone ESC at the end
    char k = s[i + 1];
    size_t j = i + 2;
    // These strings end only at ESC backslash, while the "]" form below also ends at BEL. Without
    // an end, the rest of the text is dropped.
    if (k == 'P' || k == 'X' || k == '^' || k == '_') {
      while (j < s.size() && !(s[j] == 27 && j + 1 < s.size() && s[j + 1] == '\\')) j++;
      i = j < s.size() ? j + 2 : s.size();
    } else if (k == '[') {
      while (j < s.size() && !(static_cast<unsigned char>(s[j]) >= 64 && static_cast<unsigned char>(s[j]) <= 126)) j++;
      i = j < s.size() ? j + 1 : s.size();
    } else if (k == ']') {
      while (j < s.size() && s[j] != 7 && !(s[j] == 27 && j + 1 < s.size() && s[j + 1] == '\\')) j++;
      if (j >= s.size())
        i = s.size();
      else
        i = s[j] == 7 ? j + 1 : j + 2;
    } else {
      i += 2;
    }
  }
  return out;
}

std::string sanitize_input_text(std::string_view text) {
  std::string s = strip_terminal_control_sequences(text);
  RE2::Replace(&s, leading_color_reply(), "");
  // The pattern takes the blank on each side of a reply, so one blank is put back to keep the
  // words apart.
  RE2::GlobalReplace(&s, inner_color_reply(), " ");
  return s;
}

std::string colorize_file_refs(std::string_view text, const std::string& base_dir) {
  std::string out;
  size_t pos = 0;
  for (const auto& sp : fileref::spans(text)) {
    // A span that overlaps one already written, or reaches past the text, is skipped; its
    // characters still go out uncoloured with a later substr.
    if (sp.start < pos || sp.end > text.size()) continue;
    out += term::escape(text.substr(pos, sp.start - pos));
    std::string ref(text.substr(sp.start, sp.end - sp.start));
    auto kind = fileref::classify(sp.token, base_dir).kind;
    if (kind == "file" || kind == "dir")
      out += "[#4fc1ff]" + term::escape(ref) + "[-]";
    else
      out += term::escape(ref);
    pos = sp.end;
  }
  out += term::escape(text.substr(pos));
  return out;
}

}  // namespace ruvak::tui
