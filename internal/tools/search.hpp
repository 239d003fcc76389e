// Grep and Glob of the "fs" group: file contents searched through the
// system's grep, and paths listed by a glob pattern (with a recursive "**/"
// form). Both answer every outcome, failures included, as text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::tools {

inline constexpr std::string_view kGrepName = "Grep";
inline constexpr std::string_view kGlobName = "Glob";

struct GrepIn {
  std::string pattern;
  std::string path;        // optional; "." when empty
  bool recursive = false;  // optional
};
struct GrepOut {
  std::string matches;
};

struct GlobIn {
  std::string pattern;
};
struct GlobOut {
  std::string files;
};

// `grep -nE [-r] -- pattern path` in `cwd` (the process's directory when
// empty) under a 30-second limit; a directory is always searched
// recursively. Output and errors in the order written, trailing newlines
// removed, capped by truncate; "(no matches)" when grep failed silently or
// could not start.
std::string run_grep(const Context& ctx, std::string_view pattern, std::string_view path, bool recursive,
                     const std::string& cwd);

// True when `path`, resolved against `cwd`, is a directory (links followed).
bool is_dir_in(const std::string& cwd, std::string_view path);

// Matching paths, sorted by bytes, one per line and capped by truncate;
// "(no matches)"; or "Error: syntax error in pattern". Paths below `cwd`
// are shown relative to it.
std::string run_glob(std::string_view pattern, const std::string& cwd);

// Whether `name` matches the whole glob `pattern`: "*" is any run of
// characters other than "/", "?" one such character, "[...]" a class with
// ranges and "^" for negation, "\" takes the next character literally.
// Error "syntax error in pattern" (kind Invalid) for a malformed pattern.
Result<bool> glob_match(std::string_view pattern, std::string_view name);

// Paths matching `pattern` level by level, like a shell: each element of
// the pattern matches the names of one directory level. Sorted by name per
// level; missing or unreadable directories just do not match.
Result<std::vector<std::string>> glob_paths(std::string_view pattern);

// Grep and Glob, in that order.
std::vector<std::shared_ptr<runtime::Tool>> make_search_tools();

}  // namespace ruvak::tools
