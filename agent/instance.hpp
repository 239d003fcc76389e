// A generation: one complete build of every squad from the configuration as
// it stood at that moment. It never changes after it is built; close undoes
// what the build registered (bus listeners, squad plugins and gates).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/options.hpp"
#include "agent/runtime_settings.hpp"
#include "agent/squad.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace ruvak::agent {

class Infrastructure;

inline constexpr char kDefaultSquadName[] = "system";

class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  int generation = 0;
  RuntimeSettings settings;  // after the router squad was added
  // Every built squad under its name (trimmed, lower-cased), the router squad included.
  std::map<std::string, SquadInstancePtr> squads;
  std::string default_name = kDefaultSquadName;
  std::string router_name;  // empty: routing off
  // The default squad's parts.
  std::shared_ptr<runtime::LlmAgent> leader;
  std::map<std::string, runtime::AgentPtr> sub_agents;
  std::shared_ptr<runtime::MultiAgentLoader> agent_loader;
  std::vector<runtime::PluginPtr> plugins;
  runtime::RunnerConfig runner_config;
  runtime::RunnerPtr runner;
  RuntimeAgentConfig leader_cfg;
  bool leader_allow_file_attachments = false;
  Duration curator_idle_timeout{0};
  // The sub-agents of all squads, each once, in the order first seen.
  std::vector<std::string> sub_agent_names;

  // The squad named `name` (compared by lower_trim); the default squad for an
  // empty name; none when absent.
  SquadInstancePtr squad(std::string_view name) const;
  SquadInstancePtr default_squad() const;
  // default_name first, then the other squads in ascending byte order.
  std::vector<std::string> squad_names() const;

  // Runs the cleanups from the last to the first, every one of them, and
  // returns the first error; a second close does nothing.
  Status close();

  // Appends a cleanup (run by close, last first).
  void add_closer(std::function<Status()> fn);

 private:
  std::mutex close_mu_;
  std::vector<std::function<Status()>> closers_;
};

using InstancePtr = std::shared_ptr<Instance>;

// Builds generation `generation`: resolves the runtime settings, adds the
// router squad, applies the shell settings, builds every squad in
// configuration order and subscribes the generation's bus listeners. A
// failed squad build closes what was built before it and returns its error
// unchanged.
Result<InstancePtr> build_instance(const Context& ctx, const std::shared_ptr<Infrastructure>& infra, int generation,
                                   const Options& opts, const SquadBuildEnv& benv = {});

}  // namespace ruvak::agent
