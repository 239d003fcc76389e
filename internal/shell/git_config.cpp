/*
 * Turns git configuration text into a flat, ordered list of keys and values, refusing the whole
 * text at the first thing it cannot parse. One pass moves a shared position through the text: the
 * main loop recognises headers and names, then hands over to the header or value reader, which
 * continues from the same position. The file variant checks that the file exists, reads it under a
 * size cap and adds the path to parse errors.
 */
#include "internal/shell/git_config.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ruvak::shell {

namespace {

bool git_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool git_alnum(char c) { return git_alpha(c) || (c >= '0' && c <= '9'); }

// The configuration reader, as git reads: a stream of characters where
// "\r\n" counts as "\n" and the end counts as a last "\n".
class GitConfigText {
 public:
  explicit GitConfigText(std::string_view s) : s_(s) {
    if (s_.starts_with("\xEF\xBB\xBF")) s_.remove_prefix(3);
  }

  // Good for one call per object: the position is not rewound, so a second call would find the
  // text used up.
  Result<std::vector<GitConfigEntry>> entries() {
    std::vector<GitConfigEntry> out;
    std::string section;  // "name" or "name.subsection", name in lower case
    while (true) {
      int c = next();
      if (c < 0) return out;
      if (c == '\n' || c == ' ' || c == '\t' || c == '\r') continue;
      if (c == '#' || c == ';') {
        while (c >= 0 && c != '\n') c = next();
        continue;
      }
      if (c == '[') {
        auto s = header();
        if (!s.ok()) return s.error();
        section = *s;
        // The rest of the header's line goes through the same loop, so "[core] bare = true" on one
        // line yields core.bare.
        continue;
      }
      // An empty section means no header has been read yet, since header() refuses empty names; a
      // key there has nothing to belong to.
      if (!git_alpha(static_cast<char>(c)) || section.empty()) return bad();
      std::string name(1, static_cast<char>(c));
      while (true) {
        c = next();
        if (c < 0 || (!git_alnum(static_cast<char>(c)) && c != '-')) break;
        name.push_back(static_cast<char>(c));
      }
      while (c == ' ' || c == '\t') c = next();
      const std::string key = section + "." + str::ascii_lower(name);
      if (c < 0 || c == '\n') {
        out.push_back({key, std::nullopt});
        continue;
      }
      if (c != '=') return bad();
      auto v = value();
      if (!v.ok()) return v.error();
      out.push_back({key, std::move(*v)});
    }
  }

 private:
  static Error bad() { return Error("git configuration that git would not read"); }

  // The next character; -1 at the end.
  int next() {
    if (i_ >= s_.size()) return -1;
    char c = s_[i_++];
    if (c == '\r' && i_ < s_.size() && s_[i_] == '\n') c = s_[i_++];
    // The unsigned cast keeps a byte such as 0xFF at 255, so it cannot be mistaken for the -1 that
    // marks the end.
    return static_cast<unsigned char>(c);
  }

  // After "[": the section name, with its subsection.
  Result<std::string> header() {
    std::string name;
    int c;
    while (true) {
      c = next();
      if (c < 0) return bad();
      if (c == ']' || c == ' ' || c == '\t') break;
      if (!git_alnum(static_cast<char>(c)) && c != '-' && c != '.') return bad();
      name.push_back(static_cast<char>(c));
    }
    if (name.empty()) return bad();
    // Lowers a dotted name whole: [Core.Foo] gives "core.foo", while [Core "Foo"] gives
    // "core.Foo".
    name = str::ascii_lower(name);
    if (c == ']') return name;  // [section] or the old [section.subsection]
    while (c == ' ' || c == '\t') c = next();
    if (c != '"') return bad();
    std::string sub;
    while (true) {
      c = next();
      if (c < 0 || c == '\n') return bad();
      if (c == '"') break;
      // A backslash here only makes the next character literal, so \t adds a plain "t", unlike in
      // value().
      if (c == '\\') {
        c = next();
        if (c < 0 || c == '\n') return bad();
      }
      sub.push_back(static_cast<char>(c));
    }
    if (next() != ']') return bad();
    return name + "." + sub;
  }

  // After "=": the value to the end of its line.
  Result<std::string> value() {
    std::string v;
    size_t spaces = 0;
    bool quote = false, comment = false;
    while (true) {
      int c = next();
      if (c < 0 || c == '\n') {
        if (quote) return bad();
        return v;
      }
      // Tested before quotes and backslashes, so neither has any effect inside a comment.
      if (comment) continue;
      // git's own ctype: form feed and vertical tab are no blanks.
      if (!quote && (c == ' ' || c == '\t' || c == '\r')) {
        // Blanks are only counted until more text follows, which drops leading and trailing ones:
        // "a  b  ; note" gives "a  b".
        if (!v.empty()) spaces++;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      v.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          // Resumes the outer loop with the quote state kept, so a quoted value may span lines
          // this way.
          case '\n': continue;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return bad();
        }
        v.push_back(static_cast<char>(c));
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      v.push_back(static_cast<char>(c));
    }
  }

  // Not owned: the caller's text must outlive this object.
  std::string_view s_;
  size_t i_ = 0;
};

constexpr size_t kGitConfigLimit = 1 << 20;

}  // namespace

Result<std::vector<GitConfigEntry>> read_git_config(std::string_view text) { return GitConfigText(text).entries(); }

Result<std::optional<std::vector<GitConfigEntry>>> read_git_config_file(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // A missing file is a success holding no list, distinct from an empty file, which gives an
    // empty list.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::vector<GitConfigEntry>>();
    return Error::from_errno(file, errno);
  }
  bool truncated = false;
  auto text = fs::read_file_limited(file, kGitConfigLimit, &truncated);
  if (!text.ok()) return text.error();
  // A cut text could still parse and silently lose its later entries, so it is refused.
  if (truncated) return Error::format("{}: too long to read", file);
  auto entries = read_git_config(*text);
  if (!entries.ok()) return Error::wrap(file, entries.error());
  return std::optional<std::vector<GitConfigEntry>>(std::move(*entries));
}

}  // namespace ruvak::shell
