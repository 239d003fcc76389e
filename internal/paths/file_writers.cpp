#include "internal/paths/file_writers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::paths {

namespace {

constexpr uint8_t kHomeOnly = kReachHome;
constexpr uint8_t kHomeOrProject = kReachHome | kReachProject;

constexpr FileWriter kFileWriters[] = {
    // Configuration: the user's layer, or the project's local layer.
    {"internal/permissions/persist.cpp", "lasting approvals, and permission files upgraded from the old layout",
     kHomeOrProject, "check_write_target("},
    {"internal/permissions/reloader.cpp", "permission files upgraded from the old layout (through persist.cpp)",
     kHomeOrProject, "write_config_atomic("},
    {"internal/permissions/trust.cpp", "the project trust store", kHomeOnly, ""},
    {"internal/permissions/convert.cpp", "the output of \"ruvak permissions convert\" (a path on its command line)",
     kReachNamed, ""},
    {"internal/configedit/history.cpp", "configuration files written by the settings tools and installers",
     kHomeOrProject, "check_write_target("},
    {"internal/configedit/sections.cpp", "configuration sections (through history.cpp)", kHomeOrProject,
     "atomic_write_file("},
    {"internal/configedit/agents.cpp", "agent entries and preferences (through history.cpp)", kHomeOrProject,
     "atomic_write_file("},
    {"internal/configedit/edit_lock.cpp", "the directories of files locked for an edit", kHomeOrProject,
     "check_write_target("},
    {"internal/registries/registries.cpp", "installed MCP servers and permission sets", kHomeOrProject,
     "check_write_target("},
    {"internal/registries/kinds.cpp", "installed MCP servers and permission sets (through registries.cpp)",
     kHomeOrProject, "atomic_write_file("},
    {"internal/registries/items.cpp", "the files of installed skills and agents", kHomeOrProject,
     "check_write_target("},
    {"agent/registries_deps.cpp", "installed squads, remote agents and enabled agents (through configedit)",
     kHomeOrProject, "configedit::atomic_write_file("},
    {"internal/lsp/tools.cpp", "the edits a language server names for a rename or a code action", kReachProject,
     "inside_root("},
    {"internal/registrymeta/registrymeta.cpp", "the metadata of installed registry items", kHomeOrProject,
     "check_write_target("},
    {"internal/usercommands/usercommands.cpp", "the user's slash commands", kHomeOnly, ""},
    {"internal/skills/skills.cpp", "the home's skills directory", kHomeOnly, ""},
    {"internal/claudeformat/claudeformat.cpp", "agents imported by \"ruvak import-agent\" into the home's registry",
     kHomeOnly, ""},
    {"cmd/importagent/importagent.cpp", "the home's agents.json after \"ruvak import-agent --enable\"", kHomeOnly, ""},
    {"cmd/tui/settings_actions.cpp", "configuration files and agents edited on the settings screen", kHomeOrProject,
     "check_write_target("},
    {"cmd/tui/settings_config.cpp",
     "configuration files made or edited with the external editor on the settings screen (a project's file "
     "through a copy in a private temporary directory)",
     kHomeOrProject | kReachTemp, "check_write_target("},
    // Project memory.
    {"internal/agentmd/agentmd.cpp", "\"#\" notes appended to the repository's AGENT.md", kReachProject,
     "check_write_target("},
    // The program home's own files.
    {"internal/scheduler/scheduler.cpp", "schedules.json", kHomeOnly, ""},
    {"internal/sessions/sessions.cpp", "conversation files", kHomeOnly, ""},
    {"internal/sessions/stream.cpp", "conversation files changed a turn at a time", kHomeOnly, ""},
    {"internal/teammates/mailbox.cpp", "mailboxes", kHomeOnly, ""},
    {"internal/teammates/registry.cpp", "the teammates' session registry", kHomeOnly, ""},
    {"internal/tasks/tasks.cpp", "task graphs (a call without a session: .agent_tasks.json in the project)",
     kHomeOrProject, "check_write_target("},
    {"internal/todo/todo.cpp", "to-do plans (a call without a session: .agent_todo.json in the project)",
     kHomeOrProject, "check_write_target("},
    {"internal/compress/statelog.cpp", "state logs", kHomeOnly, ""},
    {"agent/eventlog/event_log.cpp", "the event log", kHomeOnly, ""},
    {"agent/infrastructure_event_log.cpp", "the event log's directory", kHomeOnly, ""},
    {"agent/curate_request.cpp", "curator requests in the logs directory", kHomeOnly, ""},
    {"cmd/tui/shortcuts.cpp", "files copied into the logs directory for a pasted path", kHomeOnly, ""},
    {"internal/softskills/learning.cpp", "feedback records", kHomeOnly, ""},
    // The soft-skill library: in the home, or in the project where a
    // softskills_dir is a relative path.
    {"internal/softskills/softskills.cpp", "the soft-skills directory", kHomeOrProject, "make_dirs("},
    {"internal/softskills/stats.cpp", "_stats.json and its lock file", kHomeOrProject, "check_write_target("},
    {"internal/softskills/write.cpp", "soft-skill files and their index", kHomeOrProject, "check_write_target("},
    {"internal/semindex/semindex.cpp", "semantic indexes", kHomeOnly, ""},
    {"internal/semindex/corpus.cpp", "the indexes' file tables", kHomeOnly, ""},
    {"internal/sessindex/sessindex.cpp", "the session index", kHomeOnly, ""},
    {"internal/docindex/docindex.cpp", "the documentation index", kHomeOnly, ""},
    {"internal/embed/embed.cpp", "the embedding cache", kHomeOnly, ""},
    {"sorqel/idmap.cpp", "vector files of the indexes", kHomeOnly, ""},
    {"sorqel/internal/rotation/rotation.cpp", "cached rotation matrices of the indexes", kHomeOnly, ""},
    // Temporary files of the program.
    {"internal/llm/openai.cpp", "images a model returned", kReachTemp, "images_dir("},
    {"internal/mcp/start_dir.cpp", "the empty directory the user's MCP servers start in before trust",
     kReachHome | kReachTemp, "private_dir(real)"},
    // Files the model names.
    {"internal/tools/file.cpp", "Write, Edit, MultiEdit and revert, with their undo copies under the home",
     kReachNamed | kReachHome, ""},
};

constexpr FileRemover kFileRemovers[] = {
    // Taken back: a failed or refused install, a refused configuration
    // write, an undone settings change.
    {"internal/registries/journal.cpp", "the files and directories a failed or refused install made", kHomeOrProject,
     "remove_beneath("},
    {"internal/configedit/history.cpp",
     "configuration files an undo or a refused write takes back, the directories made for them, files removed by "
     "the settings tools",
     kHomeOrProject, "remove_beneath("},
    {"internal/configedit/agents.cpp", "an agent's directory emptied by a settings change", kHomeOrProject,
     "remove_beneath("},
    {"cmd/tui/settings_actions.cpp", "a skill deleted on the settings screen", kHomeOrProject, "remove_beneath("},
    {"internal/permissions/persist.cpp", "a backup of a permission file whose write failed", kHomeOrProject,
     "remove_beneath("},
    {"cmd/tui/settings_config.cpp", "the private copy the external editor edited", kReachTemp, "remove_all("},
    {"internal/mcp/start_dir.cpp", "its own empty directory for the user's MCP servers (at exit, or made wrongly)",
     kReachHome | kReachTemp, "remove_all("},
    {"cmd/importagent/importagent.cpp", "the home's agent registry made for an import that failed", kHomeOnly,
     "remove_beneath("},
    // The program home's own files.
    {"internal/sessions/sessions.cpp", "a deleted session's conversation, logs and mailboxes", kHomeOnly,
     "remove_file("},
    {"internal/softskills/write.cpp", "a deleted soft skill's directory (in the home or the project)", kHomeOrProject,
     "remove_beneath("},
    {"internal/paths/temp_files.cpp", "leftover temporary files and old set-aside copies in the home", kHomeOnly,
     "remove_leftover_temps("},
    {"agent/infrastructure.cpp", "leftover temporary files at start (through temp_files.cpp)", kHomeOnly,
     "remove_leftover_temps("},
    {"internal/semindex/semindex.cpp", "leftover temporary files and old damaged copies of an index", kHomeOnly,
     "remove_leftover_temps("},
    {"internal/embed/embed.cpp", "leftover temporary files of the embedding cache", kHomeOnly,
     "remove_leftover_temps("},
    {"sorqel/idmap.cpp", "the temporary file of a vector file write that failed", kHomeOnly, "::unlink("},
    // Files the model names.
    {"internal/tools/file.cpp", "a file a Write made, taken back by revert; leftover undo copies in the home",
     kReachNamed | kReachHome, "remove_file("},
    {"internal/worktree/worktree.cpp", "a worktree the model names (git removes it; links in it are not followed)",
     kReachNamed, "\"worktree\", \"remove\""},
};

bool under(std::string_view root, std::string_view p) { return path::within(root, p); }

// A directory made absolute: against the working directory of `env`.
std::string absolute(const Env& env, const std::string& p) {
  if (path::is_abs(p)) return path::clean(p);
  if (!env.cwd.empty()) return path::join({env.cwd, p});
  auto a = path::abs(p);
  return a.ok() ? *a : path::clean(p);
}

std::string working_dir(const Env& env) {
  if (!env.cwd.empty()) return absolute(env, env.cwd);
  auto wd = path::getwd();
  return wd.ok() ? *wd : std::string();
}

// `p` resolved as far as it exists: the same directory whatever link leads
// to it, for comparing roots.
std::string resolved_or_clean(const std::string& p) {
  auto r = resolve_links(p);
  return r.ok() ? *r : path::clean(p);
}

}  // namespace

std::span<const FileWriter> file_writers() { return kFileWriters; }
std::span<const FileRemover> file_removers() { return kFileRemovers; }

namespace {
std::atomic<CheckedProbe> g_checked_probe{nullptr};
}  // namespace

void set_checked_probe(CheckedProbe probe) { g_checked_probe.store(probe); }

namespace {
// What a target of the project must stay inside: the working directory for
// a target below it (the local configuration directories are there), else
// the project for a target elsewhere in it (the repository root's
// AGENT.md); "" for a target outside the project.
std::string confining_root(const Env& env, const std::string& abs_target) {
  const std::string wd = working_dir(env);
  if (wd.empty()) return "";
  if (under(wd, abs_target)) return wd;
  const std::string project = repo_root(wd);
  return under(project, abs_target) ? project : "";
}

// Whether `project` lies in a repository (a directory holding ".git") that
// lies inside the program home `home_dir` (a skill collection cloned there):
// its files and links are the repository's, not the user's.
bool repository_in_home(const std::string& home_dir, const std::string& project) {
  if (!under(home_dir, project)) return false;
  const std::string repo = repo_root(project);
  struct stat st {};
  return repo != home_dir && under(home_dir, repo) && ::lstat(path::join({repo, ".git"}).c_str(), &st) == 0;
}

// Whether `where` (resolved) lies in the program home `real_home` outside
// the project `real_project` (both resolved): a repository inside the home
// may be written within itself, and no project may be written through a
// link into the rest of the home.
bool into_home(const std::string& real_home, const std::string& real_project, const std::string& where) {
  if (!under(real_home, where)) return false;
  return !(repository_in_home(real_home, real_project) && under(real_project, where));
}

// The repository (a directory holding ".git", not the home itself) that
// `abs_target` lies in inside the program home `home_dir`, found on the way
// down from the home without passing a link (a link of the home is the
// user's); the outermost one; "" when there is none.
std::string home_repository(const std::string& home_dir, const std::string& abs_target) {
  if (!under(home_dir, abs_target) || abs_target == home_dir) return "";
  const std::string rel = abs_target.substr(home_dir.size());
  std::string cur = home_dir;
  const auto parts = str::split(rel, "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    cur = path::join({cur, std::string(parts[i])});
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    if (::lstat(path::join({cur, ".git"}).c_str(), &st) == 0) return cur;
  }
  return "";
}

// A target and the root it must stay inside.
struct Placed {
  std::string abs_target;  // the target made absolute; from the link on, resolved
  std::string project;     // as confining_root
};

// Where `target` lies. A target whose spelling lies outside the project may
// still lead into it through a link on the way (the user's link to the
// project, a program home named through a link): from that link on it is
// the project's, written under the same rules as one spelled inside it. The
// home's own files stay the user's though a link of theirs leads into the
// project, unless the link leads into a repository that lies in the home.
Placed place(const Env& env, const std::string& target) {
  Placed p{absolute(env, target), ""};
  p.project = confining_root(env, p.abs_target);
  if (!p.project.empty()) return p;
  const std::string wd = working_dir(env);
  if (wd.empty()) return p;
  const std::string real_project = resolved_or_clean(repo_root(wd));
  const std::string home_dir = absolute(env, home(env));
  const bool in_home = under(home_dir, p.abs_target);
  // Walked element by element: `cur` is the path so far with its links
  // resolved.
  std::string cur = "/";
  bool linked = false;
  const auto parts = str::split(p.abs_target, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    cur = path::join({cur, std::string(parts[i])});
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return p;
    if (S_ISLNK(st.st_mode)) {
      auto to = resolve_links(cur);
      if (!to.ok()) return p;
      cur = *to;
      linked = true;
    }
    if (!linked || !under(real_project, cur)) continue;
    std::vector<std::string> rest{cur};
    for (size_t j = i + 1; j < parts.size(); ++j)
      if (!parts[j].empty()) rest.emplace_back(parts[j]);
    const std::string entered = path::join(rest);
    const std::string project = confining_root(env, entered);
    if (project.empty()) return p;
    if (in_home && !repository_in_home(resolved_or_clean(home_dir), resolved_or_clean(project))) return p;
    return Placed{entered, project};
  }
  return p;
}
}  // namespace

std::string repo_root(const std::string& dir) {
  for (std::string cur = dir;;) {
    struct stat st {};
    if (::lstat(path::join({cur, ".git"}).c_str(), &st) == 0) return cur;
    std::string parent = path::dir(cur);
    if (parent == cur) return dir;
    cur = parent;
  }
}

std::string project_root(const Env& env) {
  const std::string wd = working_dir(env);
  return wd.empty() ? wd : repo_root(wd);
}

Result<std::string> resolve_links(const std::string& p) {
  constexpr int kMaxLinks = 40;
  std::deque<std::string> todo;
  for (auto& e : str::split(path::clean(p), "/"))
    if (!e.empty()) todo.push_back(std::string(e));
  std::string cur = "/";
  int links = 0;
  bool missing = false;  // an element did not exist: the rest is kept as written
  while (!todo.empty()) {
    std::string e = std::move(todo.front());
    todo.pop_front();
    if (e == ".") continue;
    if (e == "..") {
      cur = path::dir(cur);
      continue;
    }
    std::string next = path::join({cur, e});
    if (missing) {
      cur = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return Error::from_errno("lstat " + next, errno);
      missing = true;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return Error::from_errno("resolve " + p, ELOOP);
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return Error::from_errno("readlink " + next, errno);
    target.resize(static_cast<size_t>(n));
    if (path::is_abs(target)) cur = "/";
    auto parts = str::split(target, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (!it->empty()) todo.push_front(std::string(*it));
  }
  return cur;
}

Status check_seen_working_dir(const Env& env) {
  const auto pwd = env.get("PWD");
  if (!pwd || !path::is_abs(*pwd)) return ok_status();
  const std::string seen = path::clean(*pwd);
  const std::string wd = working_dir(env);
  if (wd.empty() || seen == wd) return ok_status();
  struct stat a {
  }, b{};
  if (::stat(seen.c_str(), &a) != 0 || ::stat(wd.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return ok_status();
  std::string user_home;
  if (env.user_home) {
    user_home = *env.user_home;
  } else if (auto u = path::home_dir(); u.ok()) {
    user_home = *u;
  }
  const std::string real_user_home = user_home.empty() ? "" : resolved_or_clean(absolute(env, user_home));
  const std::string home_dir = absolute(env, home(env));
  const std::string real_home = resolved_or_clean(home_dir);
  auto refused = [&](const std::string& link, const std::string& to, std::string_view why) {
    return Error(
        fmt::format("the working directory {} is reached through the link {} to {} ({}): the project "
                    "written into would be {}, not the one you see. Start the program in {} itself to "
                    "write there",
                    str::visible(seen), str::visible(link), str::visible(to), why, str::visible(wd), str::visible(wd)),
        ErrorKind::Permission);
  };
  // Walked element by element: `cur` is the path so far with its links
  // resolved.
  std::string cur = "/";
  for (const auto& e : str::split(seen, "/")) {
    if (e.empty()) continue;
    const std::string next = path::join({cur, std::string(e)});
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return ok_status();  // gone meanwhile: nothing to compare
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    auto to = resolve_links(next);
    if (!to.ok()) return refused(next, "?", to.error().message());
    const bool users_own = !real_user_home.empty() && under(cur, real_user_home);
    if (!users_own && !under(cur, *to)) return refused(next, *to, "out of the directory that holds the link");
    cur = *to;
  }
  if (under(real_home, cur) && !under(home_dir, seen)) return refused(seen, cur, "into the program home");
  return ok_status();
}

Result<CheckedTarget> check_write_target(const std::string& target, const Env& env) {
  const auto [abs_target, project] = place(env, target);
  const std::string home_dir = absolute(env, home(env));
  // A write into the working directory's project goes where the user sees
  // it, or nowhere.
  if (!project.empty() &&
      (!under(home_dir, abs_target) || under(resolved_or_clean(home_dir), resolved_or_clean(working_dir(env)))))
    if (Status seen = check_seen_working_dir(env); !seen.ok()) {
      auto where = resolve_links(abs_target);
      return Error(fmt::format("{} would be written at {}: {}: not written", str::visible(target),
                               str::visible(where.ok() ? *where : abs_target), seen.error().message()),
                   ErrorKind::Permission);
    }
  // The program home is the user's (also when it lies in the project), but
  // not a repository that lies in it: wherever the program runs, a write
  // into one (an install replacing a skill cloned there) stays inside it.
  if (project.empty() || (under(home_dir, abs_target) && !repository_in_home(home_dir, project))) {
    const std::string repo = home_repository(home_dir, abs_target);
    if (repo.empty()) return CheckedTarget{target, false};
    RUVAK_ASSIGN(std::string where, resolve_links(abs_target));
    const std::string real_repo = resolved_or_clean(repo);
    if (!under(real_repo, where))
      return Error(
          fmt::format("{} leads out of the project (to {}): not written", str::visible(target), str::visible(where)),
          ErrorKind::Permission);
    if (auto probe = g_checked_probe.load()) probe(where);
    return CheckedTarget{where, true, real_repo};
  }
  RUVAK_ASSIGN(std::string where, resolve_links(abs_target));
  const std::string real_project = resolved_or_clean(project);
  const std::string real_home = resolved_or_clean(home_dir);
  if (!under(real_project, where) || into_home(real_home, real_project, where)) {
    return Error(
        fmt::format("{} leads out of the project (to {}): not written", str::visible(target), str::visible(where)),
        ErrorKind::Permission);
  }
  if (auto probe = g_checked_probe.load()) probe(where);
  return CheckedTarget{where, true, real_project};
}

Status make_dirs(const std::string& dir, const Env& env, mode_t mode) {
  RUVAK_ASSIGN(CheckedTarget to, check_write_target(dir, env));
  return fs::mkdir_all_beneath(to.root, to.path, mode);
}

Result<CheckedTarget> check_removal_target(const std::string& target, const Env& env) {
  const std::string abs_target = absolute(env, target);
  const std::string name = path::base(abs_target);
  if (name.empty() || name == "/" || name == "." || name == "..")
    return Error(fmt::format("{}: not a path to remove", str::visible(target)), ErrorKind::Invalid);
  RUVAK_ASSIGN(CheckedTarget to, check_write_target(path::dir(abs_target), env));
  to.path = path::join({to.path, name});
  if (!to.project) to.path = abs_target;
  return to;
}

std::string user_layer_note(const std::string& written, const Env& env) {
  if (!env.project_trusted || env.project_trusted() || written.empty()) return "";
  const std::string project = project_root(env);
  if (project.empty() || under(project, absolute(env, written))) return "";
  return fmt::format(
      "Written to your own configuration ({}), not the project's: this project is not trusted, so a change "
      "written into its files would be held back (a yes to some of its items admits only those items).",
      str::visible(written));
}

Status check_opened_target(int fd, const std::string& target, const Env& env) {
  RUVAK_ASSIGN(CheckedTarget t, check_write_target(target, env));
  if (!t.project) return ok_status();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno("stat " + target, errno);
  if (st.st_nlink > 1)
    return Error(fmt::format("{} has other names (hard links) that may lie out of the project: not written",
                             str::visible(target)),
                 ErrorKind::Permission);
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  std::string real(4096, '\0');
  ssize_t n = ::readlink(proc.c_str(), real.data(), real.size());
  if (n < 0) return Error::from_errno("readlink " + proc, errno);
  real.resize(static_cast<size_t>(n));
  const std::string& real_project = t.root;
  if (!under(real_project, real) || into_home(resolved_or_clean(absolute(env, home(env))), real_project, real))
    return Error(
        fmt::format("{} leads out of the project (to {}): not written", str::visible(target), str::visible(real)),
        ErrorKind::Permission);
  return ok_status();
}

}  // namespace ruvak::paths
