/*
 * Reads environment variables through a callable and builds small lookups on it: a trimmed value,
 * the temporary directory and a search of PATH. The lookups take variables only from the callable
 * they are given, so a fixed map can replace the real environment. The PATH search still asks the
 * real file system about its candidates.
 */
#include "base/env.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/strings.hpp"

namespace ruvak::env {

const Getenv& process() {
  static const Getenv reader = [](std::string_view name) -> std::optional<std::string> {
    // Names are short: the terminated copy getenv needs is made on the stack
    // (this runs hundreds of times at every start).
    char buf[128];
    const char* v = nullptr;
    // Strictly less, to leave a byte for the terminator: a name of 127 bytes fits the buffer, one
    // of 128 takes the heap copy.
    if (name.size() < sizeof buf) {
      name.copy(buf, name.size());
      buf[name.size()] = '\0';
      v = std::getenv(buf);
    } else {
      v = std::getenv(std::string(name).c_str());
    }
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return reader;
}

Getenv fixed(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string lookup_trimmed(std::string_view name, const Getenv& getenv) {
  auto v = getenv(name);
  return v ? std::string(str::trim_space(*v)) : std::string();
}

std::string temp_dir(const Getenv& getenv) {
  auto v = getenv("TMPDIR");
  return v && !v->empty() ? *v : std::string("/tmp");
}

std::optional<std::string> find_executable(std::string_view name, EmptyPathEntry empty, const Getenv& getenv) {
  if (name.empty()) return std::nullopt;
  auto path = getenv("PATH");
  // An unset or empty PATH has no entries at all.
  if (!path || path->empty()) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    size_t colon = rest.find(':');
    // With no colon left, substr takes the whole rest, so the last entry is tried before the loop
    // ends. "/a::/b" gives "/a", "" and "/b".
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() || empty == EmptyPathEntry::WorkingDir) {
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + std::string(name);
      struct stat st {};
      // stat follows links, so a link to a program counts. One execute bit of the three is enough,
      // even if this user may not run the file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace ruvak::env
