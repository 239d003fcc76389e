// Path rules: globs anchored at the filesystem root, the home directory, the
// project root or the working directory.
#include <limits.h>
#include <re2/re2.h>
#include <stdlib.h>

#include "base/path.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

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

std::shared_ptr<const re2::RE2> path_spec_regex(std::string_view arg, std::string_view cwd, std::string_view root,
                                                std::string_view home) {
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
  auto re = compile_regex("(?s)^" + glob_to_regex(glob) + "$");
  if (!re.ok()) return nullptr;
  return *re;
}

bool path_match(const Spec& spec, std::string_view file_path, std::string_view cwd, std::string_view root,
                std::string_view home) {
  if (spec.bare) return true;
  if (spec.arg.empty()) return false;
  std::string abs = resolve_abs_path(file_path, cwd);
  if (abs.empty()) return false;
  auto re = path_spec_regex(spec.arg, cwd, root, home);
  if (!re) return false;
  if (regex_full_match(*re, abs)) return true;
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) == nullptr) return false;
  std::string resolved(buf);
  return resolved != abs && regex_full_match(*re, resolved);
}

}  // namespace ruvak::permissions
