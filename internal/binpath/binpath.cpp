/*
 * Builds a longer PATH from the environment and installs it in the process. ensure runs apply
 * once; apply stops early when switched off or when there are no candidates, takes the list from
 * candidate_dirs, and lets augmented_path merge it with the current PATH, or with default_path
 * when PATH is unset. augmented_path reads no environment itself, so the merge can be tested on
 * plain strings.
 */
#include "internal/binpath/binpath.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/env.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::binpath {

namespace {

// The system's default command search path: what an unset PATH means.
std::string default_path() {
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/local/bin:/usr/bin:/bin";
  // n counts the closing null byte, so a path of 13 characters gives n = 14; the resize below
  // drops that byte, which would otherwise stay inside the string.
  std::string buf(n, '\0');
  ::confstr(_CS_PATH, buf.data(), n);
  buf.resize(n - 1);
  return buf;
}

}  // namespace

bool enabled() {
  std::string v = str::to_lower(env::lookup_trimmed("RUVAK_PATH_AUGMENT"));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::vector<std::string> candidate_dirs() {
  auto home = path::home_dir();
  if (!home.ok() || home->empty()) return {};
  const std::string& h = *home;
  std::vector<std::string> out;
  if (std::string pipx = env::lookup_trimmed("PIPX_BIN_DIR"); !pipx.empty()) out.push_back(pipx);
  out.push_back(path::join({h, ".local", "bin"}));
  if (std::string gobin = env::lookup_trimmed("GOBIN"); !gobin.empty()) {
    out.push_back(gobin);
  } else if (std::string gopath = env::lookup_trimmed("GOPATH"); !gopath.empty()) {
    // The first non-empty entry of GOPATH is the one used: ":/gp1:/gp2" gives /gp1/bin. When each
    // entry is empty no Go directory is added, not even the one under home.
    for (const auto& entry : str::split(gopath, ":")) {
      if (!entry.empty()) {
        out.push_back(path::join({entry, "bin"}));
        break;
      }
    }
  } else {
    out.push_back(path::join({h, "go", "bin"}));
  }
  if (std::string cargo = env::lookup_trimmed("CARGO_HOME"); !cargo.empty()) {
    out.push_back(path::join({cargo, "bin"}));
  } else {
    out.push_back(path::join({h, ".cargo", "bin"}));
  }
  out.push_back(path::join({h, ".deno", "bin"}));
  return out;
}

std::string augmented_path(std::string_view current, const std::vector<std::string>& candidates) {
  std::set<std::string> seen;
  for (const auto& entry : str::split(current, ":")) {
    if (!entry.empty()) seen.insert(path::clean(entry));
  }
  std::vector<std::string> additions;
  for (const auto& c : candidates) {
    if (str::trim_space(c).empty()) continue;
    std::string cleaned = path::clean(c);
    // Inserting into the same set also drops repeats among the candidates themselves, not just
    // those PATH already holds.
    if (!seen.insert(cleaned).second) continue;
    additions.push_back(cleaned);
  }
  if (additions.empty()) return std::string(current);
  std::string joined = str::join(additions, ":");
  if (current.empty()) return joined;
  return std::string(current) + ":" + joined;
}

void apply() {
  if (!enabled()) return;
  auto candidates = candidate_dirs();
  if (candidates.empty()) return;
  // Without PATH, commands are looked up in the system's default path; the
  // candidates go after it, never in its place.
  auto cur = env::process()("PATH");
  std::string next = augmented_path(cur ? *cur : default_path(), candidates);
  if (next.empty()) return;
  (void)::setenv("PATH", next.c_str(), 1);
}

void ensure() {
  static std::once_flag once;
  std::call_once(once, apply);
}

}  // namespace ruvak::binpath
