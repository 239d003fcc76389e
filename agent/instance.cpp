#include "agent/instance.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "agent/infrastructure.hpp"
#include "agent/router.hpp"
#include "agent/routing.hpp"
#include "agent/runtime_config.hpp"
#include "agent/subagent_event.hpp"
#include "internal/tools/bash.hpp"

namespace ruvak::agent {

Instance::~Instance() = default;

SquadInstancePtr Instance::Squad(std::string_view name) const {
  const std::string key = name.empty() ? DefaultName : lowerTrim(name);
  if (key.empty()) return nullptr;
  auto it = Squads.find(key);
  return it == Squads.end() ? nullptr : it->second;
}

SquadInstancePtr Instance::Default() const {
  auto it = Squads.find(DefaultName);
  return it == Squads.end() ? nullptr : it->second;
}

std::vector<std::string> Instance::SquadNames() const {
  std::vector<std::string> out{DefaultName};
  for (const auto& [name, sq] : Squads) {  // the map keeps byte order
    if (name != DefaultName) out.push_back(name);
  }
  return out;
}

void Instance::addCloser(std::function<Status()> fn) {
  std::lock_guard<std::mutex> l(closeMu_);
  closers_.push_back(std::move(fn));
}

Status Instance::Close() {
  std::vector<std::function<Status()>> run;
  {
    std::lock_guard<std::mutex> l(closeMu_);
    run.swap(closers_);
  }
  std::optional<Error> first;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    if (!*it) continue;
    Status st = (*it)();
    if (!st.ok() && !first) first = st.error();
  }
  if (first) return *first;
  return ok_status();
}

namespace {

// The process-wide shell settings every generation build applies.
void configureShell(const RuntimeSettings& settings) {
  // The filter registry of BashOutputFiltersDir is not available yet; a
  // generation with filtering off clears any filter an earlier one set.
  if (!settings.BashOutputFilterEnabled) tools::set_bash_output_filter(nullptr);
  tools::set_bash_default_timeout(std::chrono::seconds(settings.BashTimeoutSeconds));
}

}  // namespace

Result<InstancePtr> BuildInstance(const Context& ctx, const std::shared_ptr<Infrastructure>& infra, int generation,
                                  const Options& opts, const SquadBuildEnv& benv) {
  if (!infra) return Error("BuildInstance: infrastructure is nil");
  auto resolved = ResolveRuntimeSettings(opts, benv.env);
  if (!resolved.ok()) return resolved.error();
  RuntimeSettings settings = std::move(resolved).value();
  ensureRouterSquad(settings);
  configureShell(settings);

  auto inst = std::make_shared<Instance>();
  inst->Generation = generation;
  inst->Settings = settings;
  inst->RouterName = settings.RouterSquad;
  inst->CuratorIdleTimeout = settings.CuratorIdleTimeout;

  std::set<std::string> seen;
  for (const auto& sq : settings.Squads) {
    auto built = buildSquadInstance(ctx, *infra, opts, settings, sq, benv);
    if (!built.ok()) {
      (void)inst->Close();
      return built.error();
    }
    inst->Squads[sq.Name] = built->Squad;
    if (built->PluginCloser) inst->addCloser(built->PluginCloser);
    for (const auto& n : built->SubAgentNames) {
      if (seen.insert(n).second) inst->SubAgentNames.push_back(n);
    }
  }

  if (auto def = inst->Default()) {
    inst->Leader = def->Leader;
    inst->SubAgents = def->SubAgents;
    inst->AgentLoader = def->AgentLoader;
    inst->Plugins = def->Plugins;
    inst->RunnerConfig = def->RunnerConfig;
    inst->Runner = def->Runner;
    inst->LeaderCfg = def->LeaderCfg;
    inst->LeaderAllowFileAttachments = def->LeaderAllowFileAttachments;
  }

  // Bus listeners; each subscription comes off when the generation closes.
  if (!inst->SubAgentNames.empty()) {
    for (auto& sub : registerSubAgentBoundary(infra->Bus, inst->SubAgentNames)) {
      inst->addCloser([sub]() -> Status {
        sub.Off();
        return ok_status();
      });
    }
  }
  // The precedent store comes to stand with the first generation.
  (void)infra->Precedents(ctx, inst->Settings);
  return inst;
}

}  // namespace ruvak::agent
