/*
 * Finds a private directory away from the project for stdio servers to start in, and tells when a
 * command would be taken from the project instead. neutral_dir lists candidate parents, puts those
 * that only the user and root can write to first, and makes its directory in the first that works.
 * The path made is kept for the process under a mutex, checked again at each call and removed at
 * exit. The hold functions change nothing: they follow the PATH search and return a reason, or an
 * empty string.
 */
#include "internal/mcp/start_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/private_dir.hpp"
#include "base/strings.hpp"

namespace ruvak::mcp {

namespace {

// Gives "" when the path does not resolve, for instance because it does not exist.
std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Both paths are expected in resolved form. The added slash keeps siblings apart: "/a/project2" is
// not within "/a/project".
bool within(const std::string& p, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return p == root || p.rfind(root + "/", 0) == 0;
}

// A directory (not a link) of this user's that only the user may enter.
bool private_dir(const std::string& dir) {
  // lstat does not follow a link, so a link to a private directory fails the S_ISDIR test.
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The mutex and the string below are never deleted, so they are still there for remove_made at
// exit.
std::mutex& made_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& made() {
  static auto* s = new std::string;
  return *s;
}

void remove_made() {
  std::lock_guard<std::mutex> l(made_mu());
  if (!made().empty()) (void)fs::remove_all(made());
  made().clear();
}

}  // namespace

// Resolves links first, then walks up: for /home/u/x it checks that directory, /home/u, /home and
// /. A sticky directory such as /tmp with mode 1777 fails too, as only the write bits count.
bool only_owner_writes_above(const std::string& dir) {
  std::string p = resolved(dir);
  if (p.empty()) return false;
  const uid_t me = ::geteuid();
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    if (p == "/") return true;
    p = path::dir(p);
  }
}

Result<std::string> neutral_dir(const paths::Env& env, const std::string& project) {
  // Held throughout, so two callers at once cannot each make a directory.
  std::lock_guard<std::mutex> l(made_mu());
  const std::string root = project.empty() ? std::string() : resolved(project);
  // A kept directory is tested anew, since it may have been removed or replaced, or this call may
  // name another project.
  if (!made().empty() && private_dir(made()) && !within(made(), root)) return made();
  struct Place {
    std::string parent, prefix;
    bool make_parent = false;
    bool safe = false;  // nobody else can put a file on the way up
  };
  // Only this parent is created when absent; the other places must exist already.
  std::vector<Place> places = {{path::join({paths::home(env), "run"}), "mcp-", true}};
  if (auto xdg = env.get("XDG_RUNTIME_DIR"); xdg && path::is_abs(*xdg)) places.push_back({*xdg, "ruvak-mcp-"});
  places.push_back({env::temp_dir(env.getenv), "ruvak-mcp-"});
  std::vector<std::string> why;
  for (auto& p : places) {
    if (p.make_parent) {
      if (auto st = fs::make_private_dir(p.parent); !st.ok()) {
        why.push_back(st.error().message());
        continue;
      }
    }
    // This decides the order alone: a place that fails the test is still tried, after the others.
    p.safe = only_owner_writes_above(p.parent);
  }
  // Where nobody else can write on the way up first: the launchers look for
  // their files in every directory above too.
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.safe && !b.safe; });
  for (const auto& p : places) {
    if (!fs::is_dir(p.parent)) continue;
    std::string tmpl = path::join({p.parent, p.prefix + "XXXXXX"});
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp writes the final name into the buffer, which must be writable and end in a NUL.
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      why.push_back(Error::from_errno("mkdtemp " + tmpl, errno).message());
      continue;
    }
    fs::note_change();
    const std::string dir(buf.data());
    const std::string real = resolved(dir);
    // Judged by the real path after creation, because a parent may be a link that leads into the
    // project.
    if (real.empty() || within(real, root) || !private_dir(real)) {
      (void)fs::remove_all(dir);
      why.push_back(fmt::format("{}: in the project", str::quote(p.parent)));
      continue;
    }
    static std::once_flag at_exit;
    // Registered once even if the directory is made again; remove_made reads the path current at
    // exit.
    std::call_once(at_exit, [] { std::atexit(remove_made); });
    made() = real;
    return real;
  }
  return Error(fmt::format("no directory away from the project to start it in ({})", str::join(why, "; ")),
               ErrorKind::Permission);
}

std::string start_dir_hold(const Server& s, const paths::Env& env) {
  if (s.transport_kind() == "http") return "";
  return project_program_hold(s.command, env);
}

std::string project_program_hold(const std::string& c, const paths::Env& env, const std::string& dir) {
  // A command with a slash is not searched for in PATH, so only its being absolute matters.
  if (c.find('/') != std::string::npos) {
    if (path::is_abs(c)) return "";
    return fmt::format("its command {} is a relative path, taken from the project directory", str::quote(c));
  }
  if (c.empty()) return "";
  const auto search = env.get("PATH");
  if (!search || search->empty()) return "";
  std::string base = !dir.empty() ? dir : !env.cwd.empty() ? env.cwd : path::getwd().value_or("");
  // The shell's search, with every relative entry (an empty one is ".")
  // taken from where the program would run rather than from where this
  // process happens to be.
  for (const auto& entry : str::split(*search, ":")) {
    const std::string d = entry.empty() ? std::string(".") : std::string(entry);
    const bool relative = !path::is_abs(d);
    // Without a base the entry cannot be checked, so the command is held. An absolute entry
    // earlier in PATH that has the command would have returned already.
    if (relative && base.empty())
      return fmt::format(
          "its command {} may be found through a relative entry of PATH ({}), and the project directory is not known",
          str::quote(c), str::quote(d));
    const std::string candidate = path::join({relative ? path::join({base, d}) : d, c});
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    // The first match decides. With base /p and PATH "bin:/usr/bin", an executable /p/bin/x holds
    // x; with "/usr/bin:bin" and x in /usr/bin, it is free to start.
    if (!relative) return "";
    return fmt::format(
        "its command {} is found through a relative entry of PATH ({}), taken from the project directory",
        str::quote(c), str::quote(d + "/" + c));
  }
  return "";
}

}  // namespace ruvak::mcp
