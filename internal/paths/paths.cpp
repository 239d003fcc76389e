/*
 * Works out where configuration, skills and agents live from the variables, working directory and
 * user home in an Env. The search lists are built highest precedence first from the local
 * directories, the home and the system directory; the find functions walk them forwards,
 * config_layers backwards. Their checks of what exists go through stat_kind, which asks the file
 * system or, while a LookupScope is open on the thread, that scope's memory. layer goes the other
 * way and classes a path by comparing text, without looking at the disk.
 */
#include "internal/paths/paths.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <unordered_map>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::paths {

std::optional<std::string> Env::get(std::string_view name) const {
  return getenv ? getenv(name) : env::process()(name);
}

// user_home is set even when the string is empty, so home() never asks the system for it.
// project_trusted stays absent, so the project's directories take part in the searches.
Env Env::fixed(std::map<std::string, std::string> vars, std::string cwd, std::string user_home) {
  Env e;
  e.getenv = env::fixed(std::move(vars));
  e.cwd = std::move(cwd);
  e.user_home = std::move(user_home);
  return e;
}

namespace {

std::string trimmed_var(const Env& e, std::string_view name) { return env::lookup_trimmed(name, e.getenv); }

enum class Kind { Absent, Dir, Other };

// Looks paths up by view, so that a remembered path costs no copy.
struct PathHash {
  using is_transparent = void;
  // Hashes a string key and a view of the same text alike, which the lookup by view relies on
  // together with the transparent std::equal_to.
  size_t operator()(std::string_view p) const { return std::hash<std::string_view>{}(p); }
};

}  // namespace

struct LookupScope::Memory {
  uint64_t id = 0;                                                         // unique in the process
  uint64_t forgets = 0;                                                    // forget() calls
  uint64_t changes = 0;                                                    // fs::changes() when filled
  std::unordered_map<std::string, Kind, PathHash, std::equal_to<>> kinds;  // by the path as stat saw it
  std::optional<std::string> cwd;                                          // the process's working directory

  // Leaves id and forgets alone: marks compare them, and resetting the count could make a mark
  // from before a forget() equal to a later one.
  void clear() {
    kinds.clear();
    cwd.reset();
  }
  // Forgets everything when this process changed the file system since.
  void refresh() {
    // With changes at 7 and fs::changes() now at 8, everything is dropped and 8 is stored. Changes
    // by other programs do not move this count; forget() is for those.
    const uint64_t now = fs::changes();
    if (now == changes) return;
    clear();
    changes = now;
  }
};

namespace {

// Does not own the memory: it points into the outermost LookupScope of this thread and is null
// when none is open.
thread_local LookupScope::Memory* t_memory = nullptr;
// Shared by all threads, hence atomic. Scopes get an id rather than being known by address,
// because a later scope's memory may be allocated where an earlier one's was.
std::atomic<uint64_t> g_scope_ids{0};

// Any failure of stat counts as Absent, a denied path as well as a missing one. stat follows
// symbolic links, so a link to a directory is Dir and a dangling link is Absent.
Kind stat_now(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Kind::Absent;
  return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::Other;
}

Kind stat_kind(const Env& env, const std::string& p) {
  // The path as the file system should see it, copied only when joined.
  std::string joined;
  // Both branches are lvalues, so the reference binds to p or to joined without a copy. The joined
  // path is also the key in the memory, which keeps Envs with different working directories apart.
  const std::string& at = env.cwd.empty() || path::is_abs(p) ? p : (joined = path::join({env.cwd, p}));
  LookupScope::Memory* m = t_memory;
  if (!m) return stat_now(at);
  m->refresh();
  // Relies on the refresh just before it; without that, a file this process has just written could
  // still be reported as Absent.
  if (auto it = m->kinds.find(std::string_view(at)); it != m->kinds.end()) return it->second;
  // Absent is remembered too, so a file that another program creates during the scope stays unseen
  // until the memory is cleared.
  const Kind k = stat_now(at);
  m->kinds.emplace(at, k);
  return k;
}

// path::abs with the working directory remembered in a scope.
Result<std::string> abs_path(std::string_view p) {
  LookupScope::Memory* m = t_memory;
  if (!m || path::is_abs(p)) return path::abs(p);
  m->refresh();
  if (!m->cwd) {
    auto wd = path::getwd();
    // A failure is not remembered, so the next call asks for the working directory again.
    if (!wd.ok()) return wd.error();
    m->cwd = std::move(wd).value();
  }
  return path::join({*m->cwd, p});
}

bool is_dir(const Env& env, const std::string& p) { return stat_kind(env, p) == Kind::Dir; }

// Absolute and cleaned against the working directory; nothing when the
// working directory cannot be found.
std::optional<std::string> make_abs(const Env& env, std::string_view p) {
  if (path::is_abs(p)) return path::clean(p);
  if (!env.cwd.empty()) return path::join({env.cwd, p});
  auto a = abs_path(p);
  if (!a.ok()) return std::nullopt;
  return *a;
}

// The local directory name as returned to callers.
std::string local_path(const Env& env, const std::string& name) {
  if (env.cwd.empty()) return name;
  return path::join({env.cwd, name});
}

// The character after the prefix must be a slash: "/h/.ruvak/logs" lies in "/h/.ruvak",
// "/h/.ruvak-old" does not. dir must come without a trailing slash, or the character tested would
// be the one after it.
bool has_prefix_dir(std::string_view p, std::string_view dir) {
  if (p == dir) return true;
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

// The fallback is returned unchecked and may not exist.
std::string first_existing_dir(const Env& env, const std::vector<std::string>& dirs, const std::string& fallback) {
  for (const auto& d : dirs) {
    if (is_dir(env, d)) return d;
  }
  return fallback;
}

}  // namespace

LookupScope::LookupScope() {
  // A nested scope leaves memory_ null, so its destructor does nothing and the outer scope's
  // memory stays in use.
  if (t_memory) return;
  memory_ = std::make_unique<Memory>();
  memory_->id = g_scope_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  memory_->changes = fs::changes();
  t_memory = memory_.get();
}

// The scope must end on the thread that built it: only there is the pointer reset before memory_
// is freed.
LookupScope::~LookupScope() {
  if (memory_ && t_memory == memory_.get()) t_memory = nullptr;
}

void LookupScope::forget() {
  if (Memory* m = t_memory) {
    m->clear();
    ++m->forgets;
  }
}

std::optional<LookupScope::Mark> LookupScope::mark() {
  const Memory* m = t_memory;
  if (!m) return std::nullopt;
  // Takes the live count, not the one in the memory, which lags until the next look-up calls
  // refresh.
  return Mark{m->id, m->forgets, fs::changes()};
}

bool exists(const std::string& p, const Env& env) { return stat_kind(env, p) != Kind::Absent; }

std::string home(const Env& env) {
  std::string h = trimmed_var(env, "RUVAK_HOME");
  if (!h.empty()) return h;
  std::string user;
  // A set but empty user_home skips path::home_dir and leads to the relative ".ruvak" below.
  if (env.user_home) {
    user = *env.user_home;
  } else if (auto u = path::home_dir(); u.ok()) {
    user = *u;
  }
  if (user.empty()) return ".ruvak";
  return path::join({user, ".ruvak"});
}

std::string config_write_dir(const Env& env) { return home(env); }

const std::vector<std::string>& local_dir_names() {
  static const std::vector<std::string> names{".agents", "agents"};
  return names;
}

std::vector<std::string> local_dirs(const Env& env) {
  std::vector<std::string> out;
  for (const auto& n : local_dir_names()) {
    std::string p = local_path(env, n);
    if (is_dir(env, p)) out.push_back(p);
  }
  // Keeps the list non-empty, which front() in local_write_dir needs. With the working directory
  // "/w" and neither directory there, the result is "/w/.agents".
  if (out.empty()) out.push_back(local_path(env, local_dir_names().front()));
  return out;
}

std::string local_write_dir(const Env& env) { return local_dirs(env).front(); }

namespace {
// The local directories that the search paths hold: none while the Env says
// the project is not trusted.
std::vector<std::string> searched_local_dirs(const Env& env) {
  // Asked anew on each call. The list may be empty here, unlike that of local_dirs, so callers
  // loop over it rather than take its front.
  if (env.project_trusted && !env.project_trusted()) return {};
  return local_dirs(env);
}
}  // namespace

std::string system_dir(const Env& env) {
  std::string s = trimmed_var(env, "RUVAK_SYSTEM_CONFIG_DIR");
  return s.empty() ? "/etc/ruvak" : s;
}

std::string agent_skills_dir(const Env& env) {
  // Read through get and not trimmed_var, to tell an unset variable from an empty one: unset gives
  // the default, while blanks alone give "", on which the search lists leave the shared root out.
  auto v = env.get("RUVAK_AGENTSKILLS_DIR");
  if (!v) return "/etc/agentskills";
  return std::string(str::trim_space(*v));
}

std::vector<std::string> config_search_dirs(const Env& env) {
  std::string raw = trimmed_var(env, "RUVAK_CONFIG_DIRS");
  if (!raw.empty()) {
    std::vector<std::string> out;
    for (const auto& piece : str::split(raw, ":")) {
      std::string p(str::trim_space(piece));
      if (!p.empty()) out.push_back(p);
    }
    // The variable replaces the whole path, home and system directory included. A value of ":"
    // leaves no piece and falls through to the default list.
    if (!out.empty()) return out;
  }
  std::vector<std::string> out = searched_local_dirs(env);
  out.push_back(home(env));
  out.push_back(system_dir(env));
  return out;
}

// The local directories are tested first, so a home placed inside the project's ".agents" is
// classed as local. With the working directory "/w", "agents/x" becomes "/w/agents/x" and is local
// as well.
std::string layer(std::string_view p, const Env& env) {
  std::string target = make_abs(env, p).value_or(std::string(p));
  for (const auto& n : local_dir_names()) {
    auto dir = make_abs(env, n);
    if (!dir) continue;
    if (has_prefix_dir(target, *dir)) return kLayerLocal;
  }
  // Compared lexically cleaned, so that "/opt/home/" matches "/opt/home/x".
  if (has_prefix_dir(target, path::clean(home(env)))) return kLayerUser;
  // The answer for whatever is left, whether or not it lies under system_dir: "/tmp/x" is normally
  // "system" too.
  return kLayerSystem;
}

std::string write_dir_for_layer(std::string_view layer_name, const Env& env) {
  if (layer_name == kLayerLocal) return local_write_dir(env);
  return home(env);
}

std::string find_config(std::string_view name, const Env& env) {
  return find_config_in(config_search_dirs(env), name, env);
}

std::string find_config_dir(std::string_view name, const Env& env) {
  return find_config_dir_in(config_search_dirs(env), name, env);
}

std::string find_config_in(const std::vector<std::string>& search_dirs, std::string_view name, const Env& env) {
  for (const auto& d : search_dirs) {
    std::string p = path::join({d, name});
    // Other passes over a directory that bears the file's name. The path returned after the loop
    // has not been found to exist as a file, so a caller must expect it to be missing.
    if (stat_kind(env, p) == Kind::Other) return p;
  }
  return path::join({home(env), name});
}

std::string find_config_dir_in(const std::vector<std::string>& search_dirs, std::string_view name, const Env& env) {
  for (const auto& d : search_dirs) {
    std::string p = path::join({d, name});
    if (stat_kind(env, p) == Kind::Dir) return p;
  }
  return path::join({home(env), name});
}

std::vector<std::string> config_layers(std::string_view name, const Env& env) {
  std::vector<std::string> out;
  for (const auto& p : config_layer_candidates(name, env)) {
    if (stat_kind(env, p) == Kind::Other) out.push_back(p);
  }
  return out;
}

std::vector<std::string> config_layer_candidates(std::string_view name, const Env& env) {
  auto dirs = config_search_dirs(env);
  std::vector<std::string> out;
  // Reverses the search path: the local directory's file comes last, after the home's and the
  // system's, so a reader that applies them in order ends with the highest.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) out.push_back(path::join({*it, name}));
  return out;
}

std::string logs_dir(const Env& env) { return path::join({home(env), "logs"}); }
std::string mailboxes_dir(const Env& env) { return path::join({home(env), "mailboxes"}); }
std::string soft_skills_dir(const Env& env) { return path::join({home(env), "softskills"}); }
std::string index_dir(const Env& env) { return path::join({home(env), "index"}); }
std::string schedules_path(const Env& env) { return path::join({home(env), "schedules.json"}); }

namespace {
std::vector<std::string> registry_dirs(const Env& env, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& d : searched_local_dirs(env)) out.push_back(path::join({d, "registry", kind}));
  out.push_back(path::join({home(env), "registry", kind}));
  out.push_back(path::join({system_dir(env), "registry", kind}));
  std::string shared = agent_skills_dir(env);
  // The shared root has no "registry" level: by default skills are looked for in
  // "/etc/agentskills/skills", after "/etc/ruvak/registry/skills".
  if (!shared.empty()) out.push_back(path::join({shared, kind}));
  return out;
}
}  // namespace

std::vector<std::string> skills_registry_search_dirs(const Env& env) { return registry_dirs(env, "skills"); }
std::vector<std::string> agents_registry_search_dirs(const Env& env) { return registry_dirs(env, "agents"); }

// Each local directory gives its plain skills directory before its registry, and both come before
// the next local directory's, so a skill in ".agents/registry/skills" wins over one in
// "agents/skills".
std::vector<std::string> skills_all_search_dirs(const Env& env) {
  std::vector<std::string> out;
  for (const auto& d : searched_local_dirs(env)) {
    out.push_back(path::join({d, "skills"}));
    out.push_back(path::join({d, "registry", "skills"}));
  }
  std::string h = home(env);
  out.push_back(path::join({h, "skills"}));
  out.push_back(path::join({h, "registry", "skills"}));
  out.push_back(path::join({system_dir(env), "registry", "skills"}));
  std::string shared = agent_skills_dir(env);
  if (!shared.empty()) out.push_back(path::join({shared, "skills"}));
  return out;
}

// May name a project's or the system's directory, so it is for reading; the write directory is
// under the home whatever exists.
std::string skills_registry_dir(const Env& env) {
  return first_existing_dir(env, skills_registry_search_dirs(env), skills_registry_write_dir(env));
}

std::string agents_registry_dir(const Env& env) {
  return first_existing_dir(env, agents_registry_search_dirs(env), agents_registry_write_dir(env));
}

std::string skills_registry_write_dir(const Env& env) { return path::join({home(env), "registry", "skills"}); }
std::string agents_registry_write_dir(const Env& env) { return path::join({home(env), "registry", "agents"}); }

std::string agents_registry_write_dir_for_layer(std::string_view layer_name, const Env& env) {
  return path::join({write_dir_for_layer(layer_name, env), "registry", "agents"});
}

std::string agent_source_layer(std::string_view agent_name, const Env& env) {
  if (!valid_entry_name(agent_name)) return "";
  for (const auto& d : agents_registry_search_dirs(env)) {
    // Accepts an agent.json of any kind, as find_named does for agents, so that both see the same
    // first directory.
    if (stat_kind(env, path::join({d, agent_name, "agent.json"})) != Kind::Absent) return layer(d, env);
  }
  return "";
}

bool valid_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is needed because the set contains a NUL: built from the bare literal, the view
  // would end before it and names with a NUL would pass. stat would then see such a path cut short
  // at that point.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace ruvak::paths
