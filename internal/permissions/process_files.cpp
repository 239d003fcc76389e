// Whether a path a command or a file tool names may reach a process's
// files (/proc/PID/environ holds the program's keys). Judged on where the
// kernel takes the path, link by link, not on its text: /dev/fd and
// /proc/self/root are links, and a project may hold links of its own.
#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {

// procfs's magic number (linux/magic.h).
constexpr long kProcfsMagic = 0x9fa0;
// Names a pattern may be matched against before the judgement gives up.
constexpr size_t kMaxPatternNames = 4096;

bool on_procfs(const std::string& p) {
  struct statfs fs {};
  return ::statfs(p.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kProcfsMagic;
}

bool under(std::string_view p, std::string_view dir) {
  if (dir == "/") return !p.empty() && p[0] == '/';
  return p == dir || (p.size() > dir.size() && p.substr(0, dir.size()) == dir && p[dir.size()] == '/');
}

const SpecialPlace* special_place_at(std::string_view p) {
  for (const auto& s : special_places())
    if (under(p, s.path)) return &s;
  return nullptr;
}

std::string joined_path(std::string_view p, std::string_view cwd) {
  if (path::is_abs(p)) return std::string(p);
  return std::string(cwd) + "/" + std::string(p);
}

bool has_pattern_chars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// A shell pattern component against one directory entry. Generous where
// shells differ: a bracket expression matches any name, a leading dot is
// matched by a pattern starting with one (or with an escape or a bracket),
// and a backslash is taken both as an escape and as itself.
bool component_may_match(const std::string& pattern, const std::string& name) {
  if (!name.empty() && name[0] == '.' && !pattern.empty() && pattern[0] != '.' && pattern[0] != '\\' &&
      pattern[0] != '[')
    return false;
  if (pattern.find('[') != std::string::npos) return true;
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0 ||
         ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

}  // namespace

const std::vector<SpecialPlace>& special_places() {
  static const std::vector<SpecialPlace> kPlaces = {
      {"/proc", SpecialPlaceKind::ProcessFiles,
       "every process's files: its environment, and links to its root, working directory and open files"},
      {"/dev/fd", SpecialPlaceKind::DescriptorLinks,
       "the reading process's open files, a link into its own /proc entry (whose parent holds its environment)"},
      {"/dev/core", SpecialPlaceKind::ProcessFiles, "a link to the kernel's memory in /proc"},
      {"/dev/stdin", SpecialPlaceKind::StandardStream, "the reading process's standard input"},
      {"/dev/stdout", SpecialPlaceKind::StandardStream, "the reading process's standard output"},
      {"/dev/stderr", SpecialPlaceKind::StandardStream, "the reading process's standard error"},
  };
  return kPlaces;
}

PathReach reach_of_path(std::string_view written, std::string_view cwd) {
  PathReach out;
  if (written.find('\0') != std::string_view::npos) {
    out.process_files = true;
    return out;
  }
  if (!path::is_abs(written) && cwd.empty()) {
    out.real = path::clean(written);
    out.process_files = may_name_process_environment(written, false);
    return out;
  }
  const std::string joined = joined_path(written, cwd);
  const std::string cleaned = path::clean(joined);
  if (const SpecialPlace* s = special_place_at(cleaned);
      s && s->kind == SpecialPlaceKind::StandardStream && cleaned == s->path) {
    out.real = cleaned;
    return out;
  }
  // The text as written first: a component named environ, or a path under
  // /proc not on the list of harmless ones.
  if (may_name_process_environment(written, false) || may_name_process_environment(cleaned, false)) {
    out.process_files = true;
    return out;
  }
  // The places of the table and procfs the walk stands on.
  struct ProcWatch : PathWalkWatch {
    bool touched = false;  // the walk stood on procfs or at a place of the table
    bool entered = false;  // it went in through a link of the table (/dev/fd): whatever it reads there
    void visit(const std::string& p, bool exists) override {
      if (const SpecialPlace* s = special_place_at(p); s && s->kind != SpecialPlaceKind::StandardStream) {
        touched = true;
        entered = entered || s->path != "/proc";
      }
      if (exists && on_procfs(p)) touched = true;
    }
    // A link of procfs other than a plain name below it (self, mounts) is
    // a process's root, working directory or open file: a path through it
    // is another process's view.
    bool stop_at_link(const std::string& dir, const std::string&, std::string_view target) override {
      return on_procfs(dir) && (target[0] == '/' || target.find(':') != std::string_view::npos ||
                                target.find("..") != std::string_view::npos);
    }
    bool climb_out_of_missing() const override { return true; }
  } watch;
  const PathWalk walk = walk_path(joined, &watch);
  if (walk.end != PathWalkEnd::Reached) {
    // A loop of links (the kernel gives up, so does this reading), a link
    // that cannot be read, or one into another process's view.
    out.process_files = true;
    if (walk.end == PathWalkEnd::Stopped) out.real = walk.real;
    return out;
  }
  const std::string& cur = walk.real;
  out.real = cur;
  watch.visit(cur, !walk.missing);
  const bool touched = watch.touched, entered = watch.entered;
  // On procfs: harmless only as one of the files of the system or of a
  // process known to show no secret (/proc/cpuinfo, /proc/PID/status).
  if (entered || (touched && (!under(cur, "/proc") || may_name_process_environment(cur, false))))
    out.process_files = true;
  return out;
}

bool path_reaches_process_files(std::string_view written, std::string_view cwd) {
  return reach_of_path(written, cwd).process_files;
}

std::optional<std::vector<std::string>> pattern_candidates(std::string_view pattern, std::string_view cwd) {
  if (!path::is_abs(pattern) && cwd.empty()) return std::nullopt;
  const std::string joined = joined_path(pattern, cwd);
  std::vector<std::string> parts = path_components(joined);
  size_t first = 0;
  while (first < parts.size() && !has_pattern_chars(parts[first])) first++;
  std::string prefix = "/";
  for (size_t i = 0; i < first; i++) prefix += (i ? "/" : "") + parts[i];
  // The word as written is what the program gets when nothing matches.
  std::vector<std::string> out = {joined};
  std::vector<std::string> level = {prefix};
  size_t names = 0;
  for (size_t i = first; i < parts.size(); i++) {
    std::vector<std::string> next;
    for (const auto& d : level) {
      const std::string base = d == "/" ? "" : d;
      if (!has_pattern_chars(parts[i])) {
        next.push_back(base + "/" + parts[i]);
        continue;
      }
      // A directory the pattern would be matched in must itself lead
      // nowhere special: the names it lists are then judged one by one.
      if (path_reaches_process_files(d, "")) return std::nullopt;
      DIR* dir = ::opendir(d.c_str());
      if (!dir) continue;
      while (const dirent* e = ::readdir(dir)) {
        if (++names > kMaxPatternNames) {
          ::closedir(dir);
          return std::nullopt;
        }
        const std::string name = e->d_name;
        if (component_may_match(parts[i], name)) next.push_back(base + "/" + name);
      }
      ::closedir(dir);
    }
    if (next.size() > kMaxPatternNames) return std::nullopt;
    level = std::move(next);
  }
  out.insert(out.end(), level.begin(), level.end());
  return out;
}

bool pattern_reaches_process_files(std::string_view pattern, std::string_view cwd) {
  if (may_name_process_environment(pattern, true)) return true;
  auto found = pattern_candidates(pattern, cwd);
  if (!found) return true;
  for (const auto& p : *found)
    if (path_reaches_process_files(p, "")) return true;
  return false;
}

bool recursive_root_too_wide(std::string_view root, std::string_view cwd) {
  PathReach r = reach_of_path(root, cwd);
  if (r.process_files) return true;
  if (r.real.empty() || !path::is_abs(r.real)) return true;
  // The root itself, /dev, or a directory holding /proc: a walk from it
  // meets every process's files (and devices that never end).
  return r.real == "/" || under(r.real, "/dev") || under("/proc", r.real);
}

bool operand_reaches_process_files(std::string_view word, bool pattern, bool recursive_root, std::string_view cwd) {
  if (!pattern) {
    if (path_reaches_process_files(word, cwd)) return true;
    return recursive_root && (cwd.empty() && !path::is_abs(word) ? word.empty() : recursive_root_too_wide(word, cwd));
  }
  if (pattern_reaches_process_files(word, cwd)) return true;
  if (!recursive_root) return false;
  auto found = pattern_candidates(word, cwd);
  if (!found) return true;
  for (const auto& p : *found)
    if (recursive_root_too_wide(p, "")) return true;
  return false;
}

}  // namespace ruvak::permissions

namespace ruvak::permissions {

const std::vector<RecursiveReader>& recursive_readers() {
  static const std::vector<RecursiveReader> kReaders = {
      {.program = "grep",
       .options = {"-r", "-R", "--recursive", "--dereference-recursive"},
       .choosing = {"-d", "--directories"},
       // -R, its short form, is off grep's row: an option the row does not
       // understand makes a walk that follows every link.
       .following = {"--dereference-recursive"},
       .shows_content = true},
      {.program = "ls", .options = {"-R", "--recursive"}, .following = {"-L", "--dereference"}},
      {.program = "diff",
       .options = {"-r", "--recursive"},
       .follows = true,
       .not_following = {"--no-dereference"},
       .shows_content = true},
      {.program = "du", .always = true, .following = {"-L", "--dereference"}},
      // find -L and -follow follow links too, but find prints names only.
      {.program = "find", .always = true},
  };
  return kReaders;
}

const RecursiveReader* recursive_reader(std::string_view program) {
  for (const auto& r : recursive_readers())
    if (r.program == program) return &r;
  return nullptr;
}

}  // namespace ruvak::permissions
