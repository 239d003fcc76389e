// The plugin chain of a squad's runner and the squad's permission gate.
//
// The chain has a fixed order (plugin_chain): events, hooks, perms, budget,
// steer, coding_efficiency, cache, agentmd, collection_ctx, compress. The
// runtime runs, for each kind of callback, the plugins that have one in
// chain order. A slot whose plugin is not part of the program yet has no
// builder and is left out; the others keep their order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/budget_plugin.hpp"
#include "agent/collection_plugin.hpp"
#include "agent/options.hpp"
#include "agent/runtime_settings.hpp"
#include "base/error.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/gate.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/callbacks.hpp"

namespace ruvak::events {
class Bus;
}
namespace ruvak::steer {
class Store;
}

namespace ruvak::agent {

class Infrastructure;

// What the chain's builders are given.
struct PluginChainInputs {
  Infrastructure* infra = nullptr;  // required by build_plugins
  genai::ModelPtr lead_model;
  // The session key of (user id, session id).
  std::function<std::string(std::string_view, std::string_view)> session_key;
  runtime::PluginPtr gate_plugin;  // the squad's permission gate
  std::shared_ptr<steer::Store> steer_store;
  // The turn-budget callbacks; none leaves "budget" out.
  BudgetCallbacks budget;
  bool router_squad = false;
  const RuntimeSettings* settings = nullptr;
  Options options;
  // Collection name to its context; none leaves "collection_ctx" out.
  CollectionContextSource collection_context;
  paths::Env env;
};

// One place of the chain. `build` gives the plugin, or none to leave it out
// for this squad; a cleanup it hands back is run by the plugin closer. An
// empty `build` marks a plugin that is not part of the program yet.
struct PluginSlot {
  std::string name;
  std::function<Result<runtime::PluginPtr>(const PluginChainInputs& in, std::vector<std::function<void()>>& cleanups)>
      build;
};

// The ten places, in chain order.
const std::vector<PluginSlot>& plugin_chain();

struct PluginChain {
  std::vector<runtime::PluginPtr> plugins;
  // Runs the cleanups the plugins handed back, in the order collected, once;
  // always succeeds.
  std::function<Status()> closer;
};

// Opens the process's event log first (its failure is returned unchanged and
// no plugin is built), then builds every slot in order. A builder that fails
// leaves its plugin out and the chain goes on.
Result<PluginChain> build_plugins(const PluginChainInputs& in);

// The squad's permission gate with the function that stops it (idempotent):
// the reloader stops polling the permission files and the gate's
// "session_end" handler comes off the bus.
struct PermissionGate {
  permissions::Gate gate;
  // The rules the gate decides by.
  std::shared_ptr<const permissions::Source> source;
  // The rules each agent's own permission file adds (PermissionFiles::agent_rules).
  std::function<std::shared_ptr<const permissions::Config>(std::string_view agent)> agent_rules;
  std::function<void()> stop;
};

// The skill permission files of the configured agents as loaded once (see
// skill_permission_overlay_paths for which), with what they were looked up
// for: the agents' skills lists (the first empty one standing for all that
// are empty, which look up the same) and the skill directories.
struct SkillOverlays {
  struct Overlay {
    std::string path;
    permissions::Config config;
    bool broken = false;  // the file could not be read or parsed
  };
  std::vector<std::vector<std::string>> agent_skills;
  std::vector<std::string> dirs;
  std::vector<Overlay> overlays;

  // True when loading them for `settings` in `env` would look up the same
  // files in the same order: the same skills lists and the same directories.
  bool made_for(const RuntimeSettings& settings, const paths::Env& env) const;
};
SkillOverlays load_skill_overlays(const RuntimeSettings& settings, const paths::Env& env = {});

// The permission files of every configuration layer (lowest first) and the
// skill permission overlays of the configured agents, loaded once and watched
// by one reloader, with the trust of the project's own layer: what the gates
// of every squad of a generation share. The reloader stops when the last
// holder lets go.
class PermissionFiles {
 public:
  // `known`: the skill overlays as already loaded (the start-up survey's,
  // while current); taken when made for these settings, else loaded here.
  static Result<std::shared_ptr<PermissionFiles>> load(const RuntimeSettings& settings, const paths::Env& env = {},
                                                       permissions::LayerTrust::Ask trust_ask = {},
                                                       std::shared_ptr<permissions::LayerTrust> shared_trust = {},
                                                       std::shared_ptr<const SkillOverlays> known = {});
  ~PermissionFiles();
  PermissionFiles(const PermissionFiles&) = delete;
  PermissionFiles& operator=(const PermissionFiles&) = delete;

  const std::shared_ptr<permissions::Reloader>& reloader() const { return reloader_; }
  const std::shared_ptr<permissions::LayerTrust>& trust() const { return trust_; }
  // Where the gates over these files write lasting approvals: the file of
  // the layer holding the effective permissions.json when they were loaded.
  const std::string& approval_path() const { return approval_path_; }
  // The deny and ask rules of the agent's own permission file (its
  // permissions_config_path), read afresh as the file changes; none for an
  // agent without one. Its allow rules and mode are never taken: the file
  // only adds guards to the user's rules for that agent's calls. A file that
  // does not load (or is not there) when the files are loaded asks every
  // call of the agent.
  std::shared_ptr<const permissions::Config> agent_rules(std::string_view agent) const;
  // agent_rules as a function that keeps the last rules read after these
  // files are let go (what a gate holds).
  std::function<std::shared_ptr<const permissions::Config>(std::string_view)> agent_rules_source() const;

 private:
  PermissionFiles() = default;
  // Shared with the gates, which keep the last rules read after the files
  // are let go.
  struct AgentFiles {
    std::map<std::string, std::string> by_agent;  // agent name to file
    // File to its reloader; none for a file that did not load.
    std::map<std::string, std::shared_ptr<permissions::Reloader>> by_path;
    std::shared_ptr<const permissions::Config> rules(std::string_view agent) const;
  };
  std::shared_ptr<AgentFiles> agent_files_ = std::make_shared<AgentFiles>();
  std::shared_ptr<permissions::Reloader> reloader_;
  std::shared_ptr<permissions::LayerTrust> trust_;
  std::string approval_path_;
  std::function<void()> cancel_;
};
using PermissionFilesPtr = std::shared_ptr<PermissionFiles>;

// Builds a squad's gate over `files`, with approvals written to the file of
// the layer holding the effective permissions.json (approval_path). Each gate keeps its own
// approvals of a session. Sessions are the user's (the steering-session key)
// when the turn carries one. Its stop lets go of `files`.
Result<PermissionGate> build_permission_gate(std::shared_ptr<permissions::Asker> asker,
                                             std::shared_ptr<events::Bus> bus, PermissionFilesPtr files,
                                             const paths::Env& env = {});
// The same over files loaded for this gate alone.
Result<PermissionGate> build_permission_gate(std::shared_ptr<permissions::Asker> asker,
                                             std::shared_ptr<events::Bus> bus, const RuntimeSettings& settings,
                                             const paths::Env& env = {}, permissions::LayerTrust::Ask trust_ask = {},
                                             std::shared_ptr<permissions::LayerTrust> shared_trust = {});

// The rules an agent's own permission file adds (PermissionFiles::agent_rules).
using AgentRules = std::function<std::shared_ptr<const permissions::Config>(std::string_view agent)>;

// Installs the process's checks of files read into a model's context
// (ctxreads::install, ctxreads::install_agent_check): a deny rule of
// `rules`, judged against the working directory of `env` (else the
// process's), leaves the file out; so does, for a read made for an agent
// (ctxreads::ForAgent), a deny or ask rule of that agent's own permission
// file (`agent_rules`), as those reads ask nobody.
void install_context_read_check(std::shared_ptr<const permissions::Source> rules, const paths::Env& env = {},
                                AgentRules agent_rules = {});

// The skill permission files loaded as fixed overlays, in the order found
// (for tests and diagnostics): per agent, its skills (or every skill
// directory name once when it lists none), the first existing
// <skill dir>/<skill>/permissions.json over the search directories and, when
// that one is the project's, the first outside the project as well (a
// project's skill never hides the user's guard), each kept when it loads and
// holds a rule.
std::vector<std::string> skill_permission_overlay_paths(const RuntimeSettings& settings, const paths::Env& env = {});

}  // namespace ruvak::agent
