// The one reading of shell command lines shared by the permission matcher and
// the safety floor.
#include "internal/shell/shell.hpp"

#include <array>

namespace ruvak::shell {

namespace {

// Tested in this order, so that the two-byte operators win.
constexpr std::array<std::string_view, 7> kControlOperators = {"&&", "||", "|&", ";", "\n", "|", "&"};

// What a backslash escapes inside double quotes (a line feed is a
// continuation there too).
constexpr std::string_view kDoubleQuoteEscapes = "$`\"\\";

// The bytes that cut a bare line.
constexpr std::string_view kBareSeparators = ";&|\n";

// A lone "&" that belongs to a redirection (2>&1, >&2, &>file). Only a ">"
// right next to it counts: "a & >f b" runs a in the background and then b.
bool is_redirection_amp(std::string_view line, size_t i) {
  if (i > 0 && line[i - 1] == '>') return true;
  return i + 1 < line.size() && line[i + 1] == '>';
}

// The length of the control operator at `i`, 0 when none starts there.
size_t operator_length(std::string_view line, size_t i, Reading reading) {
  if (reading == Reading::Bare) return kBareSeparators.find(line[i]) != std::string_view::npos ? 1 : 0;
  for (auto op : kControlOperators) {
    if (line.substr(i, op.size()) != op) continue;
    if (op == "&" && is_redirection_amp(line, i)) return 0;
    return op.size();
  }
  return 0;
}

}  // namespace

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<Char> scan(std::string_view line) {
  std::vector<Char> out(line.size());
  bool in_single = false, in_double = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (in_single) {
      out[i] = {Quote::Single, c == '\''};
      if (c == '\'') in_single = false;
      continue;
    }
    if (c == '\\') {
      bool has_next = i + 1 < line.size();
      if (has_next && line[i + 1] == '\n') {
        out[i] = out[i + 1] = {Quote::Joined, true};
        i++;
        continue;
      }
      bool removed = !in_double || (has_next && kDoubleQuoteEscapes.find(line[i + 1]) != std::string_view::npos);
      out[i] = {Quote::Escaped, removed};
      if (has_next) out[++i] = {Quote::Escaped, false};
      continue;
    }
    if (in_double) {
      out[i] = {Quote::Double, c == '"'};
      if (c == '"') in_double = false;
      continue;
    }
    if (c == '\'') {
      in_single = true;
      out[i] = {Quote::Single, true};
    } else if (c == '"') {
      in_double = true;
      out[i] = {Quote::Double, true};
    }
  }
  return out;
}

std::vector<std::string> split_commands(std::string_view line, Reading reading) {
  // A bare line has no quoting: every byte is plain.
  std::vector<Char> chars = reading == Reading::Shell ? scan(line) : std::vector<Char>(line.size());
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < line.size(); i++) {
    Quote q = chars[i].quote;
    if (q == Quote::Joined) continue;
    if (q == Quote::Plain) {
      if (size_t n = operator_length(line, i, reading); n > 0) {
        out.push_back(std::move(cur));
        cur.clear();
        i += n - 1;
        continue;
      }
    }
    cur.push_back(line[i]);
  }
  out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<Char> chars = scan(line);
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); i++) {
    const Char& ch = chars[i];
    if (ch.quote == Quote::Joined) continue;
    if (ch.quote == Quote::Plain && is_space(line[i])) {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    // A quote character or an escaping backslash starts a word too ('' is one).
    in_word = true;
    if (!ch.removed) cur.push_back(line[i]);
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::string strip_quote_chars(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {
      i++;
      continue;
    }
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

}  // namespace ruvak::shell
