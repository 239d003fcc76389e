// Path rules: globs anchored at the filesystem root, the home directory, the
// project root or the working directory.
#include <dirent.h>
#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "base/path.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {
// Links followed in one path before it counts as a loop (the kernel's limit).
constexpr int kMaxLinks = 40;
}  // namespace

// An empty path stays empty, which callers test for as "no path given". Without a cwd a relative
// path is only cleaned and stays relative.
std::string resolve_abs_path(std::string_view p, std::string_view cwd) {
  if (p.empty()) return "";
  if (path::is_abs(p) || cwd.empty()) return path::clean(p);
  return path::join({cwd, p});
}

std::string glob_to_regex(std::string_view glob) {
  std::string out;
  for (size_t i = 0; i < glob.size();) {
    if (glob.substr(i, 3) == "**/") {
      out += "(?:.*/)?";
      i += 3;
    } else if (glob.substr(i, 2) == "**") {
      out += ".*";
      i += 2;
    } else if (glob[i] == '*') {
      out += "[^/]*";
      i++;
    } else if (glob[i] == '?') {
      out += "[^/]";
      i++;
    } else {
      // Quoting keeps characters such as '.' or '(' from acting as regex operators.
      out += quote_meta(glob.substr(i, 1));
      i++;
    }
  }
  return out;
}

std::string join_glob(std::string_view base, std::string_view glob) {
  std::string b = path::clean(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (!glob.empty() && glob[0] == '/') glob.remove_prefix(1);
  if (b.empty() || b == ".") return "/" + std::string(glob);
  return b + "/" + std::string(glob);
}

std::string path_spec_glob(std::string_view arg, std::string_view cwd, std::string_view root, std::string_view home) {
  std::string glob;
  if (arg.substr(0, 2) == "//") {
    glob = std::string(arg.substr(1));
  } else if (arg.substr(0, 2) == "~/") {
    glob = join_glob(home, arg.substr(2));
  } else if (arg.substr(0, 1) == "/") {
    glob = join_glob(root.empty() ? cwd : root, arg.substr(1));
  } else {
    std::string rest(arg);
    if (rest.rfind("./", 0) == 0) rest = rest.substr(2);
    if (rest.find('/') == std::string::npos) rest = "**/" + rest;
    glob = join_glob(cwd, rest);
  }
  return glob;
}

std::shared_ptr<const re2::RE2> path_spec_regex(std::string_view arg, std::string_view cwd, std::string_view root,
                                                std::string_view home) {
  // One rule meets every path a call reaches with the same anchors:
  // compiled once, not once per path.
  constexpr size_t kMaxKept = 1024;
  thread_local std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> kept;
  std::string key;
  for (std::string_view part : {arg, cwd, root, home}) {
    key.append(part);
    // The separator after each part keeps different splits apart, so "ab" with "c" and "a" with
    // "bc" give different keys.
    key.push_back('\0');
  }
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  std::shared_ptr<const re2::RE2> out = glob_regex(path_spec_glob(arg, cwd, root, home));
  // A full table is emptied as a whole. Patterns already handed out live on through their
  // shared_ptr, and the table is per thread, so no lock is needed.
  if (kept.size() >= kMaxKept) kept.clear();
  kept.emplace(std::move(key), out);
  return out;
}

// Returns null for a pattern that does not compile, so callers have to test the result before
// using it. That null is kept as well, and the same bad glob is not compiled again.
std::shared_ptr<const re2::RE2> glob_regex(const std::string& glob) {
  constexpr size_t kMaxKept = 1024;
  thread_local std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> kept;
  if (auto it = kept.find(glob); it != kept.end()) return it->second;
  // With (?s) the dot also matches a newline, which a file name may contain.
  auto re = compile_regex("(?s)^" + glob_to_regex(glob) + "$");
  std::shared_ptr<const re2::RE2> out = re.ok() ? *re : nullptr;
  if (kept.size() >= kMaxKept) kept.clear();
  kept.emplace(glob, out);
  return out;
}

std::string resolved_spec_glob(std::string_view arg, const PathAnchors& real) {
  const std::string glob = path_spec_glob(arg, real.cwd, real.root, real.home);
  if (!path::is_abs(glob)) return "";
  const size_t wild = glob.find_first_of("*?");
  std::string literal, rest;
  if (wild == std::string::npos) {
    literal = glob;  // a rule for one path: the path itself, resolved
  } else {
    const size_t slash = glob.rfind('/', wild);
    if (slash == std::string::npos || slash == 0) return "";
    literal = glob.substr(0, slash);
    rest = glob.substr(slash);
  }
  const std::string resolved = real_path(literal);
  if (resolved.empty() || resolved == path::clean(literal)) return "";
  // The rest starts with a slash, so a directory that resolves to "/" is dropped to avoid "//".
  return (resolved == "/" && !rest.empty() ? std::string() : resolved) + rest;
}

// Empty components vanish, so "//a///b/" gives "a" and "b". "." and ".." are kept, because
// walk_path has to handle them after links are resolved.
std::vector<std::string> path_components(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= text.size()) {
    size_t slash = text.find('/', i);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > i) parts.emplace_back(text.substr(i, slash - i));
    i = slash + 1;
  }
  return parts;
}

PathWalk walk_path(std::string_view p, PathWalkWatch* watch) {
  PathWalkWatch none;
  if (!watch) watch = &none;
  PathWalk out;
  // The components still to walk, the next one last.
  std::vector<std::string> todo;
  auto push_front = [&todo](std::string_view text) {
    std::vector<std::string> parts = path_components(text);
    // Pushed in reverse, so the first component ends up at the back and is popped first.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
  };
  push_front(p);
  std::string cur = "/";  // no symbolic link in it
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // Climbs from the resolved directory, not from the text. If /w/l points to /d/e, "/w/l/../x"
      // leads to /d/x and not to /w/x.
      cur = path::dir(cur);
      struct stat back {};
      // Below a missing component nothing is looked up any more. Climbing out may lead back to a
      // directory that exists, and the watch decides whether that is checked again.
      if (out.missing && watch->climb_out_of_missing()) out.missing = ::lstat(cur.c_str(), &back) != 0;
      continue;
    }
    std::string next = cur == "/" ? "/" + c : cur + "/" + c;
    struct stat st {};
    // From the first component that lstat cannot find, the rest is appended as text, so a file yet
    // to be created still gets a resolved path.
    if (out.missing || ::lstat(next.c_str(), &st) != 0) {
      out.missing = true;
      cur = std::move(next);
      watch->visit(cur, false);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      watch->visit(cur, true);
      continue;
    }
    // `cur` is not advanced here: a relative target is read from the directory that holds the
    // link.
    watch->visit(next, false);
    // The kernel gives up on a loop of links; so does this reading.
    if (++links > kMaxLinks) {
      out.end = PathWalkEnd::LinkLoop;
      return out;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    // A length of zero counts as unreadable too, so target[0] below always exists. readlink adds
    // no terminator, which is why the view is built from `n`.
    if (n <= 0) {
      out.end = PathWalkEnd::UnreadableLink;
      return out;
    }
    std::string_view target(buf, static_cast<size_t>(n));
    if (watch->stop_at_link(cur, next, target)) {
      out.real = std::move(next);
      out.end = PathWalkEnd::Stopped;
      return out;
    }
    // An absolute target restarts at the root; a relative one carries on from `cur`.
    if (target[0] == '/') cur = "/";
    push_front(target);
  }
  out.real = std::move(cur);
  return out;
}

// An empty result for an absolute path means a link loop or an unreadable link, while a missing
// file still yields a path. A relative path is only cleaned, without looking at the disk.
std::string real_path(std::string_view p) {
  if (!path::is_abs(p)) return path::clean(p);
  PathWalk w = walk_path(p, nullptr);
  return w.end == PathWalkEnd::Reached ? w.real : "";
}

// Gives two readings of one path. With cwd /w and /w/l pointing to /d/e, "l/../x" is written as
// /w/x but really reaches /d/x. `real` is left empty when the links cannot be resolved.
FilePath file_path_of(std::string_view p, std::string_view cwd) {
  FilePath f;
  if (p.empty()) return f;
  f.written = resolve_abs_path(p, cwd);
  // Joined without cleaning: ".." after a link leaves the link's target.
  std::string joined = path::is_abs(p) || cwd.empty() ? std::string(p) : std::string(cwd) + "/" + std::string(p);
  f.real = real_path(joined);
  return f;
}

// Returns nothing for a name that does not exist. The first lookups use lstat one by one; the 32nd
// reads the whole directory, and later names are answered from that listing.
std::optional<unsigned char> RealPaths::entry_type(Dir& d, const std::string& next, const std::string& name) {
  // Past this many names the directory is listed, unless it holds more
  // entries than that listing may take.
  constexpr size_t kListAfter = 32, kMaxListed = 16384;
  // The test is for equality, so the listing is tried once: a directory that cannot be opened or
  // is too large stays with lstat.
  if (++d.asked == kListAfter && !d.listing) {
    if (DIR* h = ::opendir(d.real.c_str())) {
      std::unordered_map<std::string, unsigned char> names;
      bool whole = true;
      while (const dirent* e = ::readdir(h)) {
        if (names.size() >= kMaxListed) {
          whole = false;
          break;
        }
        names.emplace(e->d_name, e->d_type);
      }
      ::closedir(h);
      // A partial listing is thrown away, because a name absent from it would be reported as
      // missing.
      if (whole) d.listing = std::move(names);
    }
  }
  if (d.listing) {
    auto it = d.listing->find(name);
    if (it == d.listing->end()) return std::nullopt;
    // Some filesystems do not report a type in the listing; those entries fall through to lstat.
    if (it->second != DT_UNKNOWN) return it->second;
  }
  struct stat st {};
  if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  // Whatever is neither a link nor a directory is given as DT_REG. That is enough for real(),
  // which tells only DT_LNK and DT_DIR from the rest.
  return S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

// Resolves the parent directory once and keeps it in dirs_, so many files in one directory share a
// single walk. A trailing slash, "." or ".." names no entry of the parent, so such paths go
// through real_path in full.
std::string RealPaths::real(std::string_view p) {
  size_t slash = p.rfind('/');
  if (!path::is_abs(p) || slash == std::string_view::npos) return real_path(p);
  std::string name(p.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return real_path(p);
  std::string parent(slash == 0 ? std::string_view("/") : p.substr(0, slash));
  auto it = dirs_.find(parent);
  if (it == dirs_.end()) {
    Dir d;
    d.real = real_path(parent);
    struct stat st {};
    // When the parent itself is missing, no entry is looked up and the joined path is returned as
    // it is.
    d.exists = !d.real.empty() && ::lstat(d.real.c_str(), &st) == 0;
    it = dirs_.emplace(std::move(parent), std::move(d)).first;
  }
  Dir& d = it->second;
  if (d.real.empty()) return "";
  std::string next = d.real == "/" ? "/" + name : d.real + "/" + name;
  // The directory holds no link: only the last element is left to look at.
  std::optional<unsigned char> type = d.exists ? entry_type(d, next, name) : std::nullopt;
  if (!type) {
    // A missing entry is recorded as no directory, which lets is_dir answer without touching the
    // disk.
    kinds_.emplace(next, false);
    return next;
  }
  // `next` has a resolved parent, so this walk only has the last link and its target to follow.
  if (*type == DT_LNK) return real_path(next);
  kinds_.emplace(next, *type == DT_DIR);
  return next;
}

FilePath RealPaths::file_path_of(std::string_view p, std::string_view cwd) {
  FilePath f;
  if (p.empty()) return f;
  f.written = resolve_abs_path(p, cwd);
  std::string joined = path::is_abs(p) || cwd.empty() ? std::string(p) : std::string(cwd) + "/" + std::string(p);
  f.real = real(joined);
  return f;
}

// Reuses what real() recorded in kinds_ and asks the disk only for paths not seen yet. A path that
// cannot be read counts as no directory, and that answer is kept too.
bool RealPaths::is_dir(const std::string& real) {
  if (real.empty()) return false;
  if (auto it = kinds_.find(real); it != kinds_.end()) return it->second;
  struct stat st {};
  bool dir = ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  kinds_.emplace(real, dir);
  return dir;
}

// An unset anchor stays empty, so path_spec_glob still sees a missing root and falls back to the
// cwd.
PathAnchors real_anchors(const PathAnchors& a) {
  auto real = [](const std::string& d) { return d.empty() ? d : real_path(d); };
  return PathAnchors{real(a.cwd), real(a.root), real(a.home)};
}

// Compiles everything up front, so one matcher can test many files. A bare spec matches without a
// pattern and an empty argument matches nothing, so neither needs one.
PathMatcher::PathMatcher(const Spec& spec, const PathAnchors& written, const PathAnchors& real)
    : bare_(spec.bare), empty_(spec.arg.empty()) {
  if (bare_ || empty_) return;
  written_ = path_spec_regex(spec.arg, written.cwd, written.root, written.home);
  real_ = path_spec_regex(spec.arg, real.cwd, real.root, real.home);
  resolved_glob_ = resolved_spec_glob(spec.arg, real);
  if (!resolved_glob_.empty()) resolved_ = glob_regex(resolved_glob_);
}

// A file whose links could not be resolved has an empty `real`. Unless the spec is bare, it can
// then match only through its written path, and only for PathUse::Refuse.
bool PathMatcher::matches(const FilePath& file, PathUse use) const {
  if (bare_) return true;
  if (empty_ || file.written.empty()) return false;
  auto full = [](const std::shared_ptr<const re2::RE2>& re, const std::string& p) {
    return re && !p.empty() && regex_full_match(*re, p);
  };
  // The file the system call reaches decides; a refusal also holds for the
  // path as written. The same pattern is not tried twice on the same text.
  if (full(real_, file.real)) return true;
  // Equal anchors normally yield the same kept pattern, so comparing pointers is enough to skip
  // the repeat. Two equal patterns at different addresses would only cost a second test.
  if (written_ != real_ && full(written_, file.real)) return true;
  if (use != PathUse::Refuse) return false;
  // A refusal also holds for the path as written, and for the rule's own
  // linked directories resolved.
  if (file.written != file.real && full(written_, file.written)) return true;
  return full(resolved_, file.real);
}

bool path_match(const Spec& spec, const FilePath& file, const PathAnchors& written, const PathAnchors& real,
                PathUse use) {
  return PathMatcher(spec, written, real).matches(file, use);
}

namespace {

// One element of a path glob, as glob_to_regex reads it.
enum class GlobTok { Dirs, Any, Segment, One, Byte };
struct GlobElem {
  GlobTok tok;
  // Set for GlobTok::Byte only.
  char byte = 0;
};

// Has to split a glob exactly as glob_to_regex does; otherwise path_reach and PathMatcher would
// read one rule in two ways.
std::vector<GlobElem> glob_elems(std::string_view glob) {
  std::vector<GlobElem> out;
  for (size_t i = 0; i < glob.size();) {
    if (glob.substr(i, 3) == "**/") {
      out.push_back({GlobTok::Dirs});
      i += 3;
    } else if (glob.substr(i, 2) == "**") {
      out.push_back({GlobTok::Any});
      i += 2;
    } else if (glob[i] == '*') {
      out.push_back({GlobTok::Segment});
      i++;
    } else if (glob[i] == '?') {
      out.push_back({GlobTok::One});
      i++;
    } else {
      out.push_back({GlobTok::Byte, glob[i]});
      i++;
    }
  }
  return out;
}

}  // namespace

bool glob_matches_prefix(std::string_view glob, std::string_view prefix) {
  const std::vector<GlobElem> elems = glob_elems(glob);
  const size_t n = elems.size();
  // The states are positions in `elems`; the repeating elements (**/, **
  // and *) may also match nothing, so the state after them is reached too.
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  // One forward pass is enough even for several repeating elements in a row, since a position only
  // ever opens the one after it.
  auto close = [&](std::vector<char>& set) {
    for (size_t i = 0; i < n; i++)
      if (set[i] && elems[i].tok != GlobTok::One && elems[i].tok != GlobTok::Byte) set[i + 1] = 1;
  };
  cur[0] = 1;
  close(cur);
  for (char c : prefix) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; i++) {
      if (!cur[i]) continue;
      const GlobElem& e = elems[i];
      switch (e.tok) {
        case GlobTok::Dirs:  // (?:.*/)? : stay in the text, or end it at a "/"
          next[i] = 1;
          if (c == '/') next[i + 1] = 1;
          break;
        case GlobTok::Any: next[i] = 1; break;
        case GlobTok::Segment:
          if (c != '/') next[i] = 1;
          break;
        case GlobTok::One:
          if (c != '/') next[i + 1] = 1;
          break;
        case GlobTok::Byte:
          if (c == e.byte) next[i + 1] = 1;
          break;
      }
    }
    close(next);
    for (char v : next) any = any || v;
    // No position is left, so no longer text can match either.
    if (!any) return false;
    cur.swap(next);
  }
  // Whatever elements remain can always be matched by some continuation.
  for (char v : cur)
    if (v) return true;
  return false;
}

// Tells whether a rule could match something below a directory, judged from the glob alone: the
// match need not exist on disk. A caller that already has the resolved glob passes it in to save
// resolving it again.
bool path_reach(const Spec& spec, const FilePath& dir, const PathAnchors& written, const PathAnchors& real,
                const std::string* resolved_glob) {
  if (spec.bare) return true;
  if (spec.arg.empty() || dir.written.empty()) return false;
  auto below = [&](const std::string& p, const PathAnchors& a) {
    if (p.empty()) return false;
    // The slash closes the directory's name. Without it, /a/b would seem to reach a rule for
    // "/a/bc".
    std::string prefix = p == "/" ? p : p + "/";
    return glob_matches_prefix(path_spec_glob(spec.arg, a.cwd, a.root, a.home), prefix);
  };
  if (below(dir.real, real) || below(dir.real, written) || below(dir.written, written)) return true;
  // Reaching is only asked for refusals: the rule's linked directories
  // resolved count too.
  const std::string resolved = resolved_glob ? *resolved_glob : resolved_spec_glob(spec.arg, real);
  return !resolved.empty() && !dir.real.empty() &&
         glob_matches_prefix(resolved, dir.real == "/" ? dir.real : dir.real + "/");
}

// Reads the tree once for all specs, to find the first spec in the list that holds an entry.
// Results are settled up to and including that spec; later ones may stay Unsettled, so callers
// should stop at the first Yes.
std::vector<TreeHold> trees_hold_matches(const std::vector<const Spec*>& specs, const FilePath& dir,
                                         const PathAnchors& written, const PathAnchors& real, size_t max_entries) {
  const size_t n = specs.size();
  std::vector<TreeHold> out(n, TreeHold::Unsettled);
  struct Looking {
    std::shared_ptr<const re2::RE2> re_written, re_real;
    std::string resolved;  // the rule's linked directories resolved, when that differs
    std::shared_ptr<const re2::RE2> re_resolved;
  };
  std::vector<Looking> look(n);
  size_t first = n;  // the first spec known to hold an entry
  for (size_t i = 0; i < n; i++) {
    const Spec& s = *specs[i];
    if (s.bare) {
      out[i] = TreeHold::Yes;
      first = std::min(first, i);
      continue;
    }
    if (s.arg.empty() || dir.written.empty() || dir.real.empty()) {
      out[i] = TreeHold::No;
      continue;
    }
    look[i] = {path_spec_regex(s.arg, written.cwd, written.root, written.home),
               path_spec_regex(s.arg, real.cwd, real.root, real.home), resolved_spec_glob(s.arg, real), nullptr};
    if (!look[i].resolved.empty()) look[i].re_resolved = glob_regex(look[i].resolved);
    // Settling these as No is what lets `hit` dereference both patterns without a test.
    // re_resolved may still be null and is tested there.
    if (!look[i].re_written || !look[i].re_real) out[i] = TreeHold::No;
  }
  // Specs before the first found still looking: only they can change the answer.
  auto still_looking = [&] {
    for (size_t i = 0; i < first; i++)
      if (out[i] == TreeHold::Unsettled) return true;
    return false;
  };
  // Makes the same four comparisons as PathMatcher::matches does for a refusal; the two have to
  // change together.
  auto hit = [&](size_t i, const FilePath& f) {
    const Looking& l = look[i];
    return (!f.real.empty() && (regex_full_match(*l.re_real, f.real) || regex_full_match(*l.re_written, f.real) ||
                                (l.re_resolved && regex_full_match(*l.re_resolved, f.real)))) ||
           regex_full_match(*l.re_written, f.written);
  };
  // The first spec still looking that `found` holds for becomes the first found.
  auto test_entry = [&](const auto& found) {
    for (size_t i = 0; i < first; i++) {
      if (out[i] != TreeHold::Unsettled || !found(i)) continue;
      out[i] = TreeHold::Yes;
      // Lowering `first` ends the search for all later specs. If spec 2 of 4 is found, only 0 and
      // 1 are still tested.
      first = i;
      return;
    }
  };
  auto below = [](const std::string& d, const std::string& name) { return d == "/" ? "/" + name : d + "/" + name; };
  // Directories still to read: the path as written and the same directory
  // with its links resolved (nothing below it is followed).
  std::vector<FilePath> todo = {dir};
  size_t seen = 0;
  bool too_many = false;
  while (!todo.empty() && still_looking() && !too_many) {
    FilePath d = std::move(todo.back());
    todo.pop_back();
    DIR* h = ::opendir(d.real.c_str());
    if (!h) continue;
    while (const dirent* e = ::readdir(h)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // `seen` counts entries over the whole tree, not per directory, so the limit bounds the
      // total work.
      if (++seen > max_entries) {
        too_many = true;
        break;
      }
      FilePath f{below(d.written, name), below(d.real, name)};
      struct stat st {};
      if (::lstat(f.real.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // Keeps the link's own path as written and pairs it with the place it leads to, so a rule
        // on either one is hit.
        FilePath target{f.written, real_path(f.real)};
        struct stat tst {};
        const bool to_dir = !target.real.empty() && ::stat(target.real.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode);
        test_entry([&](size_t i) {
          return hit(i, f) || hit(i, target) ||
                 (to_dir && path_reach(*specs[i], target, written, real, &look[i].resolved));
        });
      } else {
        test_entry([&](size_t i) { return hit(i, f); });
        // `f` is moved only after test_entry has finished with it. Real directories alone are
        // queued, so links cannot make the walk run in circles.
        if (S_ISDIR(st.st_mode)) todo.push_back(std::move(f));
      }
      if (!still_looking()) break;
    }
    ::closedir(h);
  }
  // A tree too large to look through holds a match for every spec still
  // looking; the others looked through all of it.
  for (size_t i = 0; i < first; i++) {
    if (out[i] != TreeHold::Unsettled) continue;
    // After the limit was hit, the lowest unsettled spec becomes the Yes and the loop stops there,
    // leaving the ones behind it Unsettled. With a complete walk, each spec left here had no match
    // and becomes No.
    if (too_many) {
      out[i] = TreeHold::Yes;
      first = i;
      break;
    }
    out[i] = TreeHold::No;
  }
  return out;
}

}  // namespace ruvak::permissions
