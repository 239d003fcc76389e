// A generation: one complete build of every squad from the configuration as
// it stood at that moment. It never changes after it is built; Close undoes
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

  int Generation = 0;
  RuntimeSettings Settings;  // after the router squad was added
  // Every built squad under its name (trimmed, lower-cased), the router squad included.
  std::map<std::string, SquadInstancePtr> Squads;
  std::string DefaultName = kDefaultSquadName;
  std::string RouterName;  // empty: routing off
  // The default squad's parts.
  std::shared_ptr<runtime::LlmAgent> Leader;
  std::map<std::string, runtime::AgentPtr> SubAgents;
  std::shared_ptr<runtime::MultiAgentLoader> AgentLoader;
  std::vector<runtime::PluginPtr> Plugins;
  runtime::RunnerConfig RunnerConfig;
  runtime::RunnerPtr Runner;
  RuntimeAgentConfig LeaderCfg;
  bool LeaderAllowFileAttachments = false;
  Duration CuratorIdleTimeout{0};
  // The sub-agents of all squads, each once, in the order first seen.
  std::vector<std::string> SubAgentNames;

  // The squad named `name` (compared by lowerTrim); the default squad for an
  // empty name; none when absent.
  SquadInstancePtr Squad(std::string_view name) const;
  SquadInstancePtr Default() const;
  // DefaultName first, then the other squads in ascending byte order.
  std::vector<std::string> SquadNames() const;

  // Runs the cleanups from the last to the first, every one of them, and
  // returns the first error; a second Close does nothing.
  Status Close();

  // Appends a cleanup (run by Close, last first).
  void addCloser(std::function<Status()> fn);

 private:
  std::mutex closeMu_;
  std::vector<std::function<Status()>> closers_;
};

using InstancePtr = std::shared_ptr<Instance>;

// Builds generation `generation`: resolves the runtime settings, adds the
// router squad, applies the shell settings, builds every squad in
// configuration order and subscribes the generation's bus listeners. A
// failed squad build closes what was built before it and returns its error
// unchanged.
Result<InstancePtr> BuildInstance(const Context& ctx, const std::shared_ptr<Infrastructure>& infra, int generation,
                                  const Options& opts, const SquadBuildEnv& benv = {});

}  // namespace ruvak::agent
