#include "internal/tools/search.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/path.hpp"
#include "internal/paths/workspace_reads.hpp"
#include "internal/tools/builder.hpp"
#include "internal/tools/cwd.hpp"
#include "internal/tools/file.hpp"
#include "internal/tools/tools.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::tools {

namespace {

constexpr const char* kGrepDescription =
    "Search a regex pattern across files or a single file. Returns file:line matches. Prefer this over 'Bash grep'. "
    "Arguments: `pattern` (string, required) — extended regex; `path` (string, optional) — file or directory to "
    "search, defaults to '.' (current directory); `recursive` (bool, optional) — recurse into subdirectories, "
    "default false. Do NOT pass `file_path`, `start_line`, or `end_line` — those belong to the 'Read' tool.";
constexpr const char* kGlobDescription = "Find files matching a glob pattern, e.g. '**/*.go'. Returns sorted matches.";

constexpr auto kGrepTimeout = std::chrono::seconds(30);

Error bad_pattern() { return Error("syntax error in pattern", ErrorKind::Invalid); }

// One code point from the front of `s`; an invalid sequence reads as one
// byte that matches no range (-1).
int32_t decode_rune(std::string_view s, size_t& n) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  n = 1;
  if (b0 < 0x80) return b0;
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || s.size() < static_cast<size_t>(len)) return -1;
  int32_t r = b0 & (0x7F >> len);
  for (int i = 1; i < len; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  n = static_cast<size_t>(len);
  return r;
}

// The leading stars, the chunk up to the next star outside a class, and
// the rest of the pattern.
void scan_chunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, with its escape.
Result<int32_t> class_char(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return bad_pattern();
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return bad_pattern();
  }
  size_t n = 0;
  int32_t r = decode_rune(chunk, n);
  if (r < 0) return bad_pattern();
  chunk.remove_prefix(n);
  if (chunk.empty()) return bad_pattern();
  return r;
}

// Matches `chunk` against the front of `s`: the rest of `s` when it
// matches, nothing when not, an error for a malformed chunk. After a
// mismatch the chunk is still read to the end so that its errors show.
Result<std::optional<std::string_view>> match_chunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        int32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = decode_rune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          RUVAK_ASSIGN(int32_t lo, class_char(chunk));
          int32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            RUVAK_ASSIGN(hi, class_char(chunk));
          }
          if (lo <= r && r <= hi) match = true;
          ranges++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          decode_rune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return bad_pattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

bool has_meta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool stat_is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in directory `dir`, sorted; nothing when it cannot be read.
std::vector<std::string> read_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Appends the entries of `dir` that match `pattern`.
Status glob_dir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  if (!stat_is_dir(dir)) return {};
  for (const auto& n : read_names(dir)) {
    RUVAK_ASSIGN(bool m, glob_match(pattern, n));
    if (m) out.push_back(path::join({dir, n}));
  }
  return {};
}

Result<std::vector<std::string>> glob_paths_depth(std::string_view pattern, int depth) {
  // A pattern that expands into itself forever is refused.
  if (depth > 10000) return bad_pattern();
  RUVAK_TRY(glob_match(pattern, ""));
  std::vector<std::string> out;
  if (!has_meta(pattern)) {
    if (lexists(std::string(pattern))) out.emplace_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(pattern.substr(0, slash + 1));
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!has_meta(dir)) {
    RUVAK_TRY(glob_dir(dir, file, out));
    return out;
  }
  if (dir == pattern) return bad_pattern();
  RUVAK_ASSIGN(auto dirs, glob_paths_depth(dir, depth + 1));
  for (const auto& d : dirs) RUVAK_TRY(glob_dir(d, file, out));
  return out;
}

// Every entry below `root` that is not a directory and whose name matches
// `rest`; links are not followed and unreadable directories are skipped.
void walk_matching(const std::string& root, std::string_view rest, std::vector<std::string>& out) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    auto m = glob_match(rest, path::base(root));
    if (m.ok() && *m) out.push_back(root);
    return;
  }
  for (const auto& n : read_names(root)) walk_matching(path::join({root, n}), rest, out);
}

// `p` relative to `cwd` when it lies below it; else unchanged.
std::string relative_to(const std::string& cwd, const std::string& p) {
  if (cwd.empty()) return p;
  std::string base = path::clean(cwd);
  if (p == base) return ".";
  if (base == "/") return p.starts_with("/") ? p.substr(1) : p;
  if (p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/') return p.substr(base.size() + 1);
  return p;
}

}  // namespace

Result<bool> glob_match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scan_chunk(pattern, star, chunk);
    // A trailing star matches the rest of the name unless it holds a "/".
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    RUVAK_ASSIGN(auto rest, match_chunk(chunk, name));
    if (rest && (rest->empty() || !pattern.empty())) {
      name = *rest;
      continue;
    }
    bool advanced = false;
    if (star) {
      // The star takes ever more characters, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        RUVAK_ASSIGN(auto t, match_chunk(chunk, name.substr(i + 1)));
        if (t) {
          if (pattern.empty() && !t->empty()) continue;
          name = *t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      scan_chunk(pattern, star, chunk);
      RUVAK_TRY(match_chunk(chunk, ""));
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> glob_paths(std::string_view pattern) { return glob_paths_depth(pattern, 0); }

std::string run_glob(std::string_view pattern, const std::string& cwd) {
  std::vector<std::string> found;
  size_t deep = pattern.find("**/");
  if (deep == std::string_view::npos) {
    auto got = glob_paths(resolve_against(cwd, pattern));
    if (!got.ok()) return "Error: " + got.error().message();
    found = std::move(*got);
  } else {
    std::string root(pattern.substr(0, deep));
    std::string_view rest = pattern.substr(deep + 3);
    if (root.ends_with('/')) root.pop_back();
    if (root.empty()) root = ".";
    walk_matching(path::clean(resolve_against(cwd, root)), rest, found);
  }
  for (auto& p : found) p = relative_to(cwd, p);
  if (found.empty()) return "(no matches)";
  std::sort(found.begin(), found.end());
  std::string text;
  for (size_t i = 0; i < found.size(); i++) {
    if (i > 0) text += '\n';
    text += found[i];
  }
  return truncate(text);
}

bool is_dir_in(const std::string& cwd, std::string_view path) { return stat_is_dir(resolve_against(cwd, path)); }

std::string run_grep(const Context& ctx, std::string_view pattern, std::string_view path, bool recursive,
                     const std::string& cwd) {
  std::string target = path.empty() ? "." : std::string(path);
  // grep reads the files itself: what an interrupted in-place write of any of
  // them left torn is put back first, whichever name grep reaches it by.
  (void)recover_interrupted_writes(paths::Env{});
  // And none is rewritten in place while grep reads it.
  auto reading = paths::hold_workspace_reads();
  if (!reading.ok()) return "Error: " + reading.error().message();
  proc::Command cmd;
  cmd.argv = {"grep", "-nE"};
  if (recursive || is_dir_in(cwd, target)) cmd.argv.emplace_back("-r");
  cmd.argv.emplace_back("--");
  cmd.argv.emplace_back(pattern);
  cmd.argv.push_back(target);
  cmd.dir = cwd;
  proc::RunOptions opts;
  opts.combine_output = true;
  opts.timeout = kGrepTimeout;
  // grep starts nothing of its own; its output ends with it.
  opts.wait_delay = std::chrono::seconds(5);
  proc::RunResult r = proc::run(ctx, cmd, opts);
  std::string text = std::move(r.out);
  while (text.ends_with('\n')) text.pop_back();
  if (!r.ok() && text.empty()) return "(no matches)";
  return truncate(text);
}

std::vector<std::shared_ptr<runtime::Tool>> make_search_tools() {
  namespace arg = runtime::arg;
  std::vector<std::shared_ptr<runtime::Tool>> out;
  out.push_back(must_tool(
      kGrepName, kGrepDescription,
      [] {
        return runtime::Fields{arg::string("pattern", ""), arg::string("path", "").opt(),
                               arg::boolean("recursive", "").opt()};
      },
      "matches",
      [](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        GrepIn in;
        RUVAK_TRY(ruvak::json::read_field(args, "pattern", in.pattern));
        RUVAK_TRY(ruvak::json::read_field(args, "path", in.path));
        RUVAK_TRY(ruvak::json::read_field(args, "recursive", in.recursive));
        // The turn's context and the 30-second limit bound the search.
        return nlohmann::json{
            {"matches", run_grep(tc.context(), in.pattern, in.path, in.recursive, cwd_for_context(&tc))}};
      }));
  out.push_back(must_tool(
      kGlobName, kGlobDescription, [] { return runtime::Fields{arg::string("pattern", "glob pattern, e.g. **/*.go")}; },
      "files",
      [](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        GlobIn in;
        RUVAK_TRY(ruvak::json::read_field(args, "pattern", in.pattern));
        return nlohmann::json{{"files", run_glob(in.pattern, cwd_for_context(&tc))}};
      }));
  return out;
}

}  // namespace ruvak::tools
