/*
 * Finds "@path" references in a prompt and builds a text block with the contents of the files they
 * name. Text passes through spans, which cuts out the tokens, then classify, which makes paths
 * absolute and looks them up, and at last context, which filters, reads and frames the files.
 * Directories, missing paths and files that cannot be read are dropped silently, while a withheld
 * file keeps a section with a line in place of its contents.
 */
#include "internal/fileref/fileref.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/paths/workspace_reads.hpp"

namespace ruvak::fileref {

namespace {

// Limits sections written, not references seen.
constexpr size_t kMaxFiles = 20;
constexpr size_t kMaxBytes = 65536;

// Bytes 9 to 13 are tab to carriage return, and 32 is the space; the locale plays no part.
bool is_space(unsigned char c) { return (c >= 9 && c <= 13) || c == 32; }

bool is_trailing_punct(char c) {
  switch (c) {
    case '.':
    case ',':
    case ';':
    case ':':
    case '!':
    case '?':
    case ')':
    case ']':
    case '}':
    case '>':
    case '"':
    case '\'': return true;
    default: return false;
  }
}

std::string resolve_abs(const std::string& token, const std::string& base_dir) {
  std::string t = token;
  if (t == "~" || t.rfind("~/", 0) == 0) {
    // Without a home directory the "~" stays and is joined to the base like any relative name.
    auto home = path::home_dir();
    if (home.ok()) t = *home + t.substr(1);
  }
  if (!t.empty() && t[0] == '/') return t;
  std::string base = base_dir;
  if (base.empty()) {
    auto wd = path::getwd();
    if (wd.ok()) base = *wd;
  }
  return path::join({base, t});
}

// Reads at most kMaxBytes plus one byte, so that "longer than the limit" is
// known without reading a special file (a pipe, a device) to its end. Opening
// never blocks on a FIFO without a writer.
bool read_head(const std::string& p, std::string& out, bool& longer) {
  // Not while another process rewrites it in place.
  auto reading = paths::hold_workspace_reads();
  if (!reading.ok()) return false;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Checks the opened descriptor, not the path, so the test holds for the very file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Devices, pipes and sockets are not read: their reading may never end.
    ::close(fd);
    return false;
  }
  auto text = fs::read_all(fd, p, kMaxBytes, &longer);
  ::close(fd);
  if (!text.ok()) return false;
  out = std::move(*text);
  return true;
}

}  // namespace

std::vector<Span> spans(std::string_view text) {
  std::vector<Span> out;
  size_t i = 0;
  while (i < text.size()) {
    // An "@" counts only at the start or after white space, which keeps mail addresses out.
    if (text[i] != '@' || (i > 0 && !is_space(static_cast<unsigned char>(text[i - 1])))) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t j = i + 1;
    while (j < text.size() && !is_space(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view raw = text.substr(start + 1, j - start - 1);
    while (!raw.empty() && is_trailing_punct(raw.back())) raw.remove_suffix(1);
    // For "see @README.md." the "@" is at 4 and 9 bytes are kept, so end is 4 + 1 + 9 = 14.
    if (!raw.empty()) out.push_back(Span{start, start + 1 + raw.size(), std::string(raw)});
    // Skips the white space at j; the next round still sees it as the byte before a following "@".
    i = j + 1;
  }
  return out;
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto& s : spans(text)) out.push_back(std::move(s.token));
  return out;
}

Ref classify(const std::string& token, const std::string& base_dir) {
  std::string p = resolve_abs(token, base_dir);
  struct stat st {};
  // stat follows links, so a link to a directory is "dir" and a dangling one "missing". Pipes and
  // devices come out as "file"; read_head turns them away.
  if (::stat(p.c_str(), &st) != 0) return Ref{token, "", "missing"};
  if (S_ISDIR(st.st_mode)) return Ref{token, p, "dir"};
  return Ref{token, p, "file"};
}

std::vector<Ref> resolve(std::string_view text, const std::string& base_dir) {
  std::vector<Ref> out;
  for (const auto& t : tokens(text)) out.push_back(classify(t, base_dir));
  return out;
}

std::string context(std::string_view text, const std::string& base_dir) {
  std::string out;
  std::set<std::string> seen;
  size_t count = 0;
  for (const auto& ref : resolve(text, base_dir)) {
    if (ref.kind != "file") continue;
    // Compares absolute paths, so "a.txt" and "./a.txt" give one section, under the first
    // spelling. Links are not resolved here.
    if (!seen.insert(ref.abs).second) continue;
    if (count >= kMaxFiles) break;
    std::string content;
    bool longer = false;
    // A file the permissions deny keeps its section, with the line that
    // names it in place of the contents.
    auto held = ctxreads::withheld(ctxreads::Place::FileReference, ref.abs);
    if (held) {
      content = *held + "\n";
    } else if (!read_head(ref.abs, content, longer)) {
      // Leaves count as it was, so an unreadable file takes no slot; a withheld one does.
      continue;
    }
    if (count == 0) out += "The user referenced files with \"@\"; their contents are included below for context.\n";
    out += fmt::format("\n===== FILE: {} =====\n", ref.token);
    out += content;
    // Puts the closing marker on its own line; an empty file therefore shows one blank line.
    if (content.empty() || content.back() != '\n') out += "\n";
    if (longer) out += fmt::format("===== (truncated at {} bytes) =====\n", kMaxBytes);
    out += fmt::format("===== END FILE: {} =====\n", ref.token);
    ++count;
  }
  return out;
}

}  // namespace ruvak::fileref
