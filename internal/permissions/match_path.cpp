// Path rules: globs anchored at the filesystem root, the home directory, the
// project root or the working directory.
#include <dirent.h>
#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/path.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {
// Links followed in one path before it counts as a loop (the kernel's limit).
constexpr int kMaxLinks = 40;
}  // namespace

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
  auto re = compile_regex("(?s)^" + glob_to_regex(path_spec_glob(arg, cwd, root, home)) + "$");
  if (!re.ok()) return nullptr;
  return *re;
}

std::string real_path(std::string_view p) {
  if (!path::is_abs(p)) return path::clean(p);
  // The components still to walk, the next one last.
  std::vector<std::string> todo;
  auto push_front = [&todo](std::string_view text) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= text.size()) {
      size_t slash = text.find('/', i);
      if (slash == std::string_view::npos) slash = text.size();
      if (slash > i) parts.emplace_back(text.substr(i, slash - i));
      i = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
  };
  push_front(p);
  std::string cur = "/";  // no symbolic link in it
  bool missing = false;   // cur does not exist: the rest is taken as written
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      cur = path::dir(cur);
      continue;
    }
    std::string next = cur == "/" ? "/" + c : cur + "/" + c;
    struct stat st {};
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      missing = true;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    // The kernel gives up on a loop of links; so does this reading.
    if (++links > kMaxLinks) return "";
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n <= 0) return "";
    std::string_view target(buf, static_cast<size_t>(n));
    if (target[0] == '/') cur = "/";
    push_front(target);
  }
  return cur;
}

FilePath file_path_of(std::string_view p, std::string_view cwd) {
  FilePath f;
  if (p.empty()) return f;
  f.written = resolve_abs_path(p, cwd);
  // Joined without cleaning: ".." after a link leaves the link's target.
  std::string joined = path::is_abs(p) || cwd.empty() ? std::string(p) : std::string(cwd) + "/" + std::string(p);
  f.real = real_path(joined);
  return f;
}

PathAnchors real_anchors(const PathAnchors& a) {
  auto real = [](const std::string& d) { return d.empty() ? d : real_path(d); };
  return PathAnchors{real(a.cwd), real(a.root), real(a.home)};
}

bool path_match(const Spec& spec, const FilePath& file, const PathAnchors& written, const PathAnchors& real,
                PathUse use) {
  if (spec.bare) return true;
  if (spec.arg.empty() || file.written.empty()) return false;
  auto matches = [&](const std::string& p, const PathAnchors& a) {
    if (p.empty()) return false;
    auto re = path_spec_regex(spec.arg, a.cwd, a.root, a.home);
    return re && regex_full_match(*re, p);
  };
  // The file the system call reaches decides; a refusal also holds for the
  // path as written.
  if (matches(file.real, real) || matches(file.real, written)) return true;
  return use == PathUse::Refuse && matches(file.written, written);
}

namespace {

// One element of a path glob, as glob_to_regex reads it.
enum class GlobTok { Dirs, Any, Segment, One, Byte };
struct GlobElem {
  GlobTok tok;
  char byte = 0;
};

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
    if (!any) return false;
    cur.swap(next);
  }
  // Whatever elements remain can always be matched by some continuation.
  for (char v : cur)
    if (v) return true;
  return false;
}

bool path_reach(const Spec& spec, const FilePath& dir, const PathAnchors& written, const PathAnchors& real) {
  if (spec.bare) return true;
  if (spec.arg.empty() || dir.written.empty()) return false;
  auto below = [&](const std::string& p, const PathAnchors& a) {
    if (p.empty()) return false;
    std::string prefix = p == "/" ? p : p + "/";
    return glob_matches_prefix(path_spec_glob(spec.arg, a.cwd, a.root, a.home), prefix);
  };
  return below(dir.real, real) || below(dir.real, written) || below(dir.written, written);
}

bool tree_holds_match(const Spec& spec, const FilePath& dir, const PathAnchors& written, const PathAnchors& real,
                      size_t max_entries) {
  if (spec.bare) return true;
  if (spec.arg.empty() || dir.written.empty() || dir.real.empty()) return false;
  auto re_written = path_spec_regex(spec.arg, written.cwd, written.root, written.home);
  auto re_real = path_spec_regex(spec.arg, real.cwd, real.root, real.home);
  if (!re_written || !re_real) return false;
  auto hit = [&](const FilePath& f) {
    return (!f.real.empty() && (regex_full_match(*re_real, f.real) || regex_full_match(*re_written, f.real))) ||
           regex_full_match(*re_written, f.written);
  };
  auto below = [](const std::string& d, const std::string& name) { return d == "/" ? "/" + name : d + "/" + name; };
  // Directories still to read: the path as written and the same directory
  // with its links resolved (nothing below it is followed).
  std::vector<FilePath> todo = {dir};
  size_t seen = 0;
  while (!todo.empty()) {
    FilePath d = std::move(todo.back());
    todo.pop_back();
    DIR* h = ::opendir(d.real.c_str());
    if (!h) continue;
    while (const dirent* e = ::readdir(h)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > max_entries) {
        ::closedir(h);
        return true;
      }
      FilePath f{below(d.written, name), below(d.real, name)};
      struct stat st {};
      if (::lstat(f.real.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        FilePath target{f.written, real_path(f.real)};
        if (hit(f) || hit(target)) {
          ::closedir(h);
          return true;
        }
        struct stat tst {};
        if (!target.real.empty() && ::stat(target.real.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode) &&
            path_reach(spec, target, written, real)) {
          ::closedir(h);
          return true;
        }
        continue;
      }
      if (hit(f)) {
        ::closedir(h);
        return true;
      }
      if (S_ISDIR(st.st_mode)) todo.push_back(std::move(f));
    }
    ::closedir(h);
  }
  return false;
}

}  // namespace ruvak::permissions
