// Where ruvak keeps things on disk: the program home and its fixed
// subdirectories, the configuration search path and its three layers, and the
// skills and agents registry directories.
//
// Every function reads the environment and the file system afresh (unless a
// LookupScope is open on the calling thread) and nothing fails: a location
// that cannot be examined counts as absent. Each function takes an Env, which by default is the real process
// environment, working directory and user home; tests pass fixed ones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace ruvak::paths {

// The inputs of this package. A default-constructed Env reads the process.
struct Env {
  // Environment variables: the process environment unless replaced.
  env::Getenv getenv = env::process();
  // The working directory; empty means the process's own. When set, the local
  // configuration directories are returned joined with it (absolute), and
  // paths are classed against it.
  std::string cwd;
  // The user's home directory; absent means ask the system, empty means it
  // cannot be determined.
  std::optional<std::string> user_home;
  // Whether the working directory's project is trusted. While it says no,
  // the configuration search path and the registry and skill search
  // directories leave the project's own directories (local_dirs) out: whoever
  // looks things up with this Env (the installers and the settings tools)
  // reads and writes the user's configuration alone, never a cloned
  // repository's files. Absent: the project's directories take part.
  std::function<bool()> project_trusted;

  // The variable's value, or nothing when it is not set.
  std::optional<std::string> get(std::string_view name) const;
  // Builder for tests: an Env with exactly these variables.
  static Env fixed(std::map<std::string, std::string> vars, std::string cwd, std::string user_home);
};

// While one lives, the file-system look-ups this package makes on the
// constructing thread are remembered: each path is examined once and the
// working directory found once (building a generation asks for the same
// few dozen files and directories hundreds of times). What this process
// creates or removes through base/fs (fs::changes) forgets them all. Nested
// scopes share the outermost one's memory; other threads are not affected.
class LookupScope {
 public:
  LookupScope();
  ~LookupScope();
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;

  // Forgets what the calling thread's scope remembers, if one is open: for
  // after a wait on the user, who may have changed files meanwhile.
  static void forget();

  // What the calling thread's open scope has seen: the scope, how often it
  // forgot, and fs::changes. Two equal marks taken on one thread mean the
  // same scope, no forget() and no change through base/fs between them, so
  // what was read from the files at the first is still what they hold
  // (within a scope, nothing else is expected to change them). Nothing when
  // no scope is open.
  struct Mark {
    uint64_t scope = 0;
    uint64_t forgets = 0;
    uint64_t changes = 0;
    bool operator==(const Mark&) const = default;
  };
  static std::optional<Mark> mark();

  struct Memory;

 private:
  std::unique_ptr<Memory> memory_;  // null in a nested scope
};

// True when the path exists (of any kind); a LookupScope remembers it.
bool exists(const std::string& path, const Env& env = {});

// Layer names, highest precedence first: "local", "user", "system".
inline constexpr const char* kLayerLocal = "local";
inline constexpr const char* kLayerUser = "user";
inline constexpr const char* kLayerSystem = "system";

// The program home: RUVAK_HOME trimmed when non-empty (used unchanged, it may
// be relative), else <user home>/.ruvak, else the relative ".ruvak".
std::string home(const Env& env = {});
// Where user-level configuration is written: the home.
std::string config_write_dir(const Env& env = {});

// ".agents" and "agents", in this order.
const std::vector<std::string>& local_dir_names();
// Those local directories that exist as directories, ".agents" first; [".agents"]
// when neither exists. Never empty.
std::vector<std::string> local_dirs(const Env& env = {});
// The first of local_dirs.
std::string local_write_dir(const Env& env = {});

// RUVAK_SYSTEM_CONFIG_DIR trimmed, else "/etc/ruvak". Never empty.
std::string system_dir(const Env& env = {});
// RUVAK_AGENTSKILLS_DIR trimmed when set (empty switches the shared root
// off), else "/etc/agentskills".
std::string agent_skills_dir(const Env& env = {});

// The configuration search path, highest precedence first: RUVAK_CONFIG_DIRS
// (":"-separated, trimmed pieces, empty pieces dropped, duplicates kept) when
// it leaves at least one piece; otherwise local_dirs (unless
// env.project_trusted says no), home, system_dir.
std::vector<std::string> config_search_dirs(const Env& env = {});

// The layer a path lies in: "local" inside the working directory's ".agents"
// or "agents" (existing or not), "user" inside the home as returned by home()
// (not made absolute), else "system". The search path plays no part.
std::string layer(std::string_view path, const Env& env = {});
// "local": local_write_dir; anything else ("system" included): home.
std::string write_dir_for_layer(std::string_view layer_name, const Env& env = {});

// <dir>/<name> for the first search directory where that entry exists and is
// not a directory; else <home>/<name>.
std::string find_config(std::string_view name, const Env& env = {});
// <dir>/<name> for the first search directory where it is a directory; else
// <home>/<name>.
std::string find_config_dir(std::string_view name, const Env& env = {});
// find_config and find_config_dir over a search path made once by
// config_search_dirs (for several names looked up together).
std::string find_config_in(const std::vector<std::string>& search_dirs, std::string_view name, const Env& env = {});
std::string find_config_dir_in(const std::vector<std::string>& search_dirs, std::string_view name, const Env& env = {});
// Every existing non-directory <dir>/<name>, lowest precedence first.
std::vector<std::string> config_layers(std::string_view name, const Env& env = {});
// <dir>/<name> for every search directory, lowest precedence first.
std::vector<std::string> config_layer_candidates(std::string_view name, const Env& env = {});

std::string logs_dir(const Env& env = {});         // <home>/logs
std::string mailboxes_dir(const Env& env = {});    // <home>/mailboxes
std::string soft_skills_dir(const Env& env = {});  // <home>/softskills
std::string index_dir(const Env& env = {});        // <home>/index
std::string schedules_path(const Env& env = {});   // <home>/schedules.json

// Registry and skill directories, highest first. Built from local_dirs
// (unless env.project_trusted says no), home, the system directory and the
// shared root, never from RUVAK_CONFIG_DIRS.
std::vector<std::string> skills_registry_search_dirs(const Env& env = {});
std::vector<std::string> agents_registry_search_dirs(const Env& env = {});
// <D>/skills and <D>/registry/skills for each local D, <H>/skills,
// <H>/registry/skills, <S>/registry/skills, <A>/skills.
std::vector<std::string> skills_all_search_dirs(const Env& env = {});
// The first existing directory of the search list, else the home's.
std::string skills_registry_dir(const Env& env = {});
std::string agents_registry_dir(const Env& env = {});
std::string skills_registry_write_dir(const Env& env = {});  // <home>/registry/skills
std::string agents_registry_write_dir(const Env& env = {});  // <home>/registry/agents
// <write_dir_for_layer(layer)>/registry/agents
std::string agents_registry_write_dir_for_layer(std::string_view layer_name, const Env& env = {});
// The layer of the first agents-registry directory holding <name>/agent.json
// (of any kind); "" when none does or when the name is not a plain entry name.
std::string agent_source_layer(std::string_view agent_name, const Env& env = {});

// True when `name` can name one directory entry: non-empty, no "/", "\\" or
// NUL, and neither "." nor "..". Agent and skill names pass this test before
// they are used as directory names.
bool valid_entry_name(std::string_view name);

}  // namespace ruvak::paths
