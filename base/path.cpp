/*
 * Works on paths as text: cleaning, joining, splitting, relating one path to another and testing
 * containment. Nearly everything rests on clean, which brings a path to one normal form, so that
 * rel and within can compare strings and components directly. Since symbolic links are not looked
 * at, "a/../b" becomes "b" whatever "a" is on disk. Only getwd, abs for a relative path, and
 * home_dir ask the system for anything.
 */
#include "base/path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ruvak::path {

namespace {

// True when clean would give `p` back as it is: no empty, "." or ".."
// component and no slash at the end (but "/" itself). Most paths the
// program joins are of that kind.
bool is_clean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t start = p[0] == '/' ? 1 : 0;
  // Each pass checks one component and steps over its slash. For "a/b" start goes 0, 2, 4 and the
  // loop ends, as 4 is past the size of 3.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Lets a joined string that is already clean be moved out instead of copied.
std::string clean_owned(std::string&& p) {
  if (is_clean(p)) return std::move(p);
  return clean(p);
}

}  // namespace

std::string clean(std::string_view p) {
  if (is_clean(p)) return std::string(p);
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  size_t n = p.size();
  std::string out;
  out.reserve(n);
  // `r` reads the input; `dotdot` is the length of `out` that a ".." may not remove: the root
  // slash, or the leading ".." components kept so far.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] in this test is within bounds, because the branch before it has taken the
      // case of a dot at the end.
      r += 2;
      // Drops the last component written, with its slash. "../a/../.." first grows to "../a",
      // falls back to "..", then gains another ".." because nothing above `dotdot` is left. In a
      // rooted path the surplus ".." vanishes: "/a/../../b" gives "/b".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // No separator is needed right after the root slash or at the start of a relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// The parts that are not empty, joined with "/" and cleaned.
template <typename Parts>
std::string join_parts(const Parts& parts) {
  size_t size = 0;
  for (const auto& part : parts) size += part.size() + 1;
  std::string s;
  s.reserve(size);
  bool any = false;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (any) s.push_back('/');
    s.append(part);
    any = true;
  }
  return any ? clean_owned(std::move(s)) : "";
}

}  // namespace

std::string join(std::initializer_list<std::string_view> parts) { return join_parts(parts); }

std::string join(const std::vector<std::string>& parts) { return join_parts(parts); }

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  auto i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

std::string dir(std::string_view p) {
  auto i = p.rfind('/');
  // Keeps the slash so that "/a" yields "/" and not an empty string. "a/b/" yields "a/b", since
  // its last element is empty, and "a" yields ".".
  std::string_view d = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return clean(d);
}

bool is_abs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> getwd() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Error::from_errno("getwd", errno);
  return std::string(buf);
}

Result<std::string> abs(std::string_view p) {
  if (is_abs(p)) return clean(p);
  RUVAK_ASSIGN(std::string wd, getwd());
  return join({wd, p});
}

Result<std::string> rel(std::string_view basepath, std::string_view targpath) {
  std::string b = clean(basepath), t = clean(targpath);
  if (b == t) return std::string(".");
  // An empty base splits into no components, so nothing has to be climbed out of.
  if (b == ".") b = "";
  if (is_abs(b) != is_abs(t)) {
    return Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  }
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto bs = split(b), ts = split(t);
  // split would return "." as a component; the working directory has none. From "a" to "." the
  // answer is then "..".
  if (t == ".") ts.clear();
  size_t k = 0;
  while (k < bs.size() && k < ts.size() && bs[k] == ts[k]) ++k;
  // Climbing out of a ".." in the base would need the name of the directory it left, which the
  // text does not hold.
  for (size_t i = k; i < bs.size(); ++i) {
    if (bs[i] == "..") {
      return Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
    }
  }
  // One ".." for each base component past the common ones, then the rest of the target: from "a/b"
  // to "a/c/d", k is 1 and the result is "../c/d".
  std::vector<std::string> out(bs.size() - k, "..");
  for (size_t i = k; i < ts.size(); ++i) out.push_back(ts[i]);
  if (out.empty()) return std::string(".");
  std::string r;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r.push_back('/');
    r += out[i];
  }
  return r;
}

bool within(std::string_view root, std::string_view p) {
  std::string r = clean(root), c = clean(p);
  if (r == c) return true;
  // The root and "." need their own tests, because a path below them does not start with the root
  // text followed by a slash.
  if (r == "/") return is_abs(c);
  if (r == ".") return !is_abs(c) && c != ".." && c.rfind("../", 0) != 0;
  // The slash test stops at component borders: "/a/b" is within "/a", "/ab" is not.
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

Result<std::string> home_dir(const env::Getenv& getenv) {
  if (auto h = getenv("HOME"); h && !h->empty()) return *h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // pw_dir points into the local `buf`, so it is copied into a string before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return std::string(res->pw_dir);
  return Error("$HOME is not defined", ErrorKind::NotFound);
}

}  // namespace ruvak::path
