#include "internal/agentmd/agentmd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include <fmt/core.h>

#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/paths/workspace_reads.hpp"

namespace ruvak::agentmd {

namespace {

constexpr const char* kFileName = "AGENT.md";

struct CacheEntry {
  std::string sig;
  std::string text;
};

std::shared_mutex g_cache_mu;
// Made at first use and never destroyed: no work at start or exit.
std::map<std::string, CacheEntry>& g_cache() {
  static auto* c = new std::map<std::string, CacheEntry>();
  return *c;
}

std::vector<std::string> project_chain(const std::string& dir) {
  std::string d(str::trim_space(dir));
  if (d.empty()) {
    auto wd = path::getwd();
    if (!wd.ok()) return {};
    d = *wd;
  }
  auto a = path::abs(d);
  if (!a.ok()) return {};
  d = *a;
  std::string root = repo_root(d);
  std::vector<std::string> dirs;
  for (std::string cur = d;;) {
    dirs.push_back(cur);
    if (cur == root) break;
    std::string parent = path::dir(cur);
    if (parent == cur) break;
    cur = parent;
  }
  std::vector<std::string> out;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) out.push_back(path::join({*it, kFileName}));
  return out;
}

std::vector<std::string> discover(const std::string& dir, const paths::Env& env) {
  std::vector<std::string> candidates;
  std::string sys(str::trim_space(paths::system_dir(env)));
  if (!sys.empty()) candidates.push_back(path::join({sys, kFileName}));
  candidates.push_back(path::join({paths::home(env), kFileName}));
  for (const auto& local : paths::local_dirs(env)) candidates.push_back(path::join({local, kFileName}));
  for (auto& p : project_chain(dir)) candidates.push_back(std::move(p));

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    auto a = path::abs(c);
    std::string p = a.ok() ? *a : c;
    if (seen.count(p)) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    seen.insert(p);
    out.push_back(p);
  }
  return out;
}

// The memory files with what the permissions leave out of each: the line
// that stands in place of a withheld file's text, else none.
using Withheld = std::vector<std::optional<std::string>>;

Withheld withheld_of(const std::vector<std::string>& files) {
  Withheld out;
  for (const auto& f : files) out.push_back(ctxreads::withheld(ctxreads::Place::AgentMd, f));
  return out;
}

// A withheld file counts with its line: a rule that comes or goes, or a
// read for another agent whose own rules leave it out, changes the block.
std::string signature(const std::vector<std::string>& files, const Withheld& held) {
  std::string sig;
  for (size_t i = 0; i < files.size(); i++) {
    const auto& f = files[i];
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) continue;
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    sig += fmt::format("{}|{}|{}{}\n", f, static_cast<int64_t>(st.st_size), mtime, held[i] ? "|" + *held[i] : "");
  }
  return sig;
}

std::string render(const std::vector<std::string>& files, const Withheld& held) {
  std::string out =
      "<project-context source=\"AGENT.md\">\n"
      "The following project memory was loaded from AGENT.md files. Treat it as authoritative project guidance.\n";
  // No file is read while another process rewrites it in place (an Edit of
  // a hard-linked AGENT.md); a hold that cannot be had leaves the files out.
  auto reading = paths::hold_workspace_reads();
  for (size_t i = 0; i < files.size() && reading.ok(); i++) {
    const auto& f = files[i];
    if (held[i]) {
      out += fmt::format("\n# From {}\n{}\n", f, *held[i]);
      continue;
    }
    auto text = fs::read_file(f);
    if (!text.ok()) continue;
    std::string t = std::move(text).value();
    while (!t.empty() && t.back() == '\n') t.pop_back();
    if (str::trim_space(t).empty()) continue;
    out += fmt::format("\n# From {}\n{}\n", f, t);
  }
  out += "</project-context>";
  return out;
}

}  // namespace

std::string repo_root(const std::string& start) { return paths::repo_root(start); }

std::string resolve(const std::string& working_dir, const paths::Env& env) {
  auto files = discover(working_dir, env);
  if (files.empty()) return "";
  const Withheld held = withheld_of(files);
  std::string sig = signature(files, held);
  {
    std::shared_lock<std::shared_mutex> l(g_cache_mu);
    auto it = g_cache().find(working_dir);
    if (it != g_cache().end() && it->second.sig == sig) return it->second.text;
  }
  std::string text = render(files, held);
  // A file that moved while it was read may have been read in either version:
  // the text is not kept, and the next call reads again.
  if (signature(files, held) != sig) return text;
  {
    std::unique_lock<std::shared_mutex> l(g_cache_mu);
    g_cache()[working_dir] = CacheEntry{sig, text};
  }
  return text;
}

Result<std::string> append_memory(const std::string& dir, const std::string& note) {
  std::string_view n = str::trim_space(note);
  if (!n.empty() && n[0] == '#') n.remove_prefix(1);
  n = str::trim_space(n);
  if (n.empty()) return Error("empty memory");

  std::string d = dir;
  if (str::trim_space(d).empty()) {
    RUVAK_ASSIGN(d, path::getwd());
  }
  RUVAK_ASSIGN(std::string abs_dir, path::abs(d));
  std::string target = path::join({repo_root(abs_dir), kFileName});
  paths::Env env;
  env.cwd = abs_dir;
  // The repository's AGENT.md may be a link: the note goes only where it
  // resolves inside the repository, and the file is opened there without
  // following a link put in its place since.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(target, env));

  // The note is appended to what the file holds, never written over it: a
  // kill or a full disk may cut the new note short, never the old notes.
  // Appends of several processes go one after the other (the file's lock).
  // Made (when missing) below the project with no link followed; opened
  // again under its lock without being made, and checked once open.
  RUVAK_ASSIGN(int made, fs::open_beneath(to.root, to.path, O_RDWR | O_APPEND | O_CREAT, 0644));
  ::close(made);
  RUVAK_ASSIGN(fs::LockedFile f,
               fs::open_locked(to.path, O_RDWR | O_APPEND | O_NOFOLLOW, 0644, fs::Interrupted::Ignore, to.root));
  RUVAK_TRY(paths::check_opened_target(f.fd(), target, env));
  RUVAK_ASSIGN(std::string content, f.read_all(target));
  std::string text;
  if (!content.empty()) {
    if (content.back() != '\n') text += "\n";
    if (content.find("## Notes") == std::string::npos) text += "\n## Notes\n";
  } else {
    text = "# AGENT.md\n\nProject memory for AI agents.\n\n## Notes\n";
  }
  text += "- " + std::string(n) + "\n";
  Status wrote = fs::write_all(f.fd(), text, target);
  if (wrote.ok() && ::fsync(f.fd()) != 0) wrote = Error::from_errno("sync " + target, errno);
  if (!wrote.ok()) {
    // A note cut short by a full disk is taken back whole.
    (void)::ftruncate(f.fd(), static_cast<off_t>(content.size()));
    return wrote.error();
  }
  return target;
}

}  // namespace ruvak::agentmd
