// A squad: one lead agent, the member sub-agents it calls as tools, the
// squad's permission gate, its chain of plugins and a runner over a session
// store of its own. build_squad_instance turns one configured squad of the
// runtime settings into such a runnable squad.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/nested_subagents.hpp"
#include "agent/options.hpp"
#include "agent/runtime_settings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/paths/paths.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/callbacks.hpp"
#include "platform/runtime/loader.hpp"
#include "platform/runtime/runner.hpp"

namespace ruvak::agent {

class Infrastructure;
class InstructionCache;
class LeaderToolsetCache;
class PermissionFiles;
using PermissionFilesPtr = std::shared_ptr<PermissionFiles>;

// One built squad.
struct SquadInstance {
  std::string name;                  // as configured
  std::string description;           // as configured
  std::vector<std::string> members;  // a copy of the configured members, unfiltered
  std::shared_ptr<runtime::LlmAgent> leader;
  // Every sub-agent built for the squad, nested ones included.
  std::map<std::string, runtime::AgentPtr> sub_agents;
  // The lead as root, the sub-agents in build order.
  std::shared_ptr<runtime::MultiAgentLoader> agent_loader;
  // The plugin chain, in order.
  std::vector<runtime::PluginPtr> plugins;
  runtime::RunnerConfig runner_config;
  runtime::RunnerPtr runner;
  RuntimeAgentConfig leader_cfg;  // the lead's resolved configuration
  bool leader_allow_file_attachments = false;
};

using SquadInstancePtr = std::shared_ptr<SquadInstance>;

// What build_squad_instance hands to the generation builder.
struct SquadBuildResult {
  SquadInstancePtr squad;
  // Stops the squad's permission gate, then closes what the plugins hold.
  // Never empty; safe to call more than once.
  std::function<Status()> plugin_closer;
  // The squad's sub-agents: the direct ones in configuration order, then the
  // nested ones in ascending byte order of the name.
  std::vector<std::string> sub_agent_names;
};

// Where a build looks and how it makes models.
struct SquadBuildEnv {
  SquadBuildEnv() = default;
  SquadBuildEnv(paths::Env e) : env(std::move(e)) {}  // NOLINT: a bare Env converts
  // Locates the configuration, skill and log directories and supplies the
  // environment; the process's own by default.
  paths::Env env;
  // Builds an agent's model in place of its configured provider (tests).
  std::function<Result<genai::ModelPtr>(const Context& ctx, const RuntimeAgentConfig& cfg)> model_for_agent;
  // The generation's instruction texts, shared by its squads (build_instance
  // makes one for each build); absent: each squad reads its own.
  std::shared_ptr<InstructionCache> instructions;
  // The generation's settings, one copy shared by its squads (build_instance
  // makes it): a squad given this very object as its settings holds it
  // instead of a copy of its own.
  std::shared_ptr<const RuntimeSettings> shared_settings;
  // Its agents by name, over shared_settings (build_instance makes it): a
  // squad finds its lead and members in the same time for any number of
  // agents.
  std::shared_ptr<const AgentLookup> shared_agents;
  // The same agents as the sub-agent closure looks them up (build_instance
  // makes it): a squad's closure of its members takes it instead of
  // indexing every agent of the generation again.
  std::shared_ptr<const AgentsByName> agents_by_name;
  // The generation's lead toolsets (build_instance makes the cache); absent:
  // each squad builds its lead's own.
  std::shared_ptr<LeaderToolsetCache> leader_toolsets;
};

// Builds one squad. On error nothing of the squad stays alive: what was
// started is stopped and what was acquired is released; the error reads
// "squad %q: ..." with the squad's name. The squad's permission gate is made
// over `permission_files` (the generation's, shared by its squads), or over
// files loaded for it alone when none are given.
Result<SquadBuildResult> build_squad_instance(const Context& ctx, Infrastructure& infra, const Options& opts,
                                              const RuntimeSettings& settings, const RuntimeSquadConfig& squad,
                                              const SquadBuildEnv& benv = {},
                                              PermissionFilesPtr permission_files = nullptr);

// The fixed sections that follow a lead's own instruction and its sub-agent
// capabilities on every squad but the router squad: "## Out-of-scope
// requests" (routing on only), "## Language" (its longer form for a squad
// that names its leader), "## Putting a choice to the user" (with a routing
// paragraph when routing is on) and "## Mid-turn steering".
std::string lead_instruction_sections(bool routing_on, bool explicit_leader);

}  // namespace ruvak::agent
