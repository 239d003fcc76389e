#include "agent/instance.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "agent/agent.hpp"
#include "agent/build_plugins.hpp"
#include "agent/build_toolsets.hpp"
#include "agent/curator_hook.hpp"
#include "agent/infrastructure.hpp"
#include "agent/instructions.hpp"
#include "agent/load_recorder.hpp"
#include "agent/precedents_hook.hpp"
#include "agent/project_trust.hpp"
#include "agent/router.hpp"
#include "agent/routing.hpp"
#include "agent/runtime_config.hpp"
#include "agent/subagent_event.hpp"
#include "agent/subagent_loads.hpp"
#include "internal/filters/filters.hpp"
#include "internal/paths/paths.hpp"
#include "internal/precedents/precedents.hpp"
#include "internal/tools/bash.hpp"

namespace ruvak::agent {

Instance::~Instance() = default;

SquadInstancePtr Instance::squad(std::string_view name) const {
  const std::string key = name.empty() ? default_name : lower_trim(name);
  if (key.empty()) return nullptr;
  auto it = squads.find(key);
  return it == squads.end() ? nullptr : it->second;
}

SquadInstancePtr Instance::default_squad() const {
  auto it = squads.find(default_name);
  return it == squads.end() ? nullptr : it->second;
}

std::vector<std::string> Instance::squad_names() const {
  std::vector<std::string> out{default_name};
  for (const auto& [name, sq] : squads) {  // the map keeps byte order
    if (name != default_name) out.push_back(name);
  }
  return out;
}

void Instance::add_closer(std::function<Status()> fn) {
  std::lock_guard<std::mutex> l(close_mu_);
  closers_.push_back(std::move(fn));
}

Status Instance::close() {
  std::vector<std::function<Status()>> run;
  {
    std::lock_guard<std::mutex> l(close_mu_);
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
Status configure_shell(const RuntimeSettings& settings, const paths::Env& env) {
  tools::set_bash_default_timeout(std::chrono::seconds(settings.bash_timeout_seconds));
  return filters::configure_bash_output_filter(settings.bash_output_filter_enabled, settings.bash_output_filters_dir,
                                               env);
}

// The model of an enabled agent named `name`; null when there is none or
// its model cannot be built.
genai::ModelPtr enabled_agent_model(const Context& ctx, const RuntimeSettings& settings, std::string_view name,
                                    const SquadBuildEnv& benv) {
  auto cfg = settings.agent_config(name);
  if (!cfg || !cfg->enabled) return nullptr;
  auto model = benv.model_for_agent ? benv.model_for_agent(ctx, *cfg) : make_model_for_agent(ctx, *cfg);
  if (!model.ok()) return nullptr;
  return *model;
}

// The curation pipeline, when an enabled curator's model builds.
void register_curation(const Context& ctx, Infrastructure& infra, Instance& inst, const SquadBuildEnv& benv) {
  if (!infra.bus) return;
  CuratorHookConfig cfg;
  cfg.curator_model = enabled_agent_model(ctx, inst.settings, "curator", benv);
  if (!cfg.curator_model) return;
  cfg.bus = infra.bus;
  cfg.reflector_model = enabled_agent_model(ctx, inst.settings, "reflector", benv);
  cfg.soft_skills_dir = inst.settings.soft_skills_dir;
  cfg.logs_dir = paths::logs_dir(benv.env);
  cfg.gate = {inst.settings.curator_min_turns, inst.settings.curator_min_sub_agent_calls};
  cfg.sub_agent_names = inst.sub_agent_names;
  cfg.session_key = [stamp = infra.build_timestamp](std::string_view user, std::string_view session) {
    return session_key(user, session, stamp);
  };
  if (auto store = infra.precedents(ctx, inst.settings)) cfg.extra_tool = precedents::tool(store);
  for (auto& sub : register_curator_hook(std::move(cfg))) {
    inst.add_closer([sub]() -> Status {
      sub.off();
      return ok_status();
    });
  }
}

}  // namespace

Result<InstancePtr> build_instance(const Context& ctx, const std::shared_ptr<Infrastructure>& infra, int generation,
                                   const Options& opts, const SquadBuildEnv& benv) {
  if (!infra) return Error("BuildInstance: infrastructure is nil");
  // Each squad looks up the same configuration files and registry entries.
  paths::LookupScope lookups;
  // The first generation takes the files the start-up survey read, when
  // they read the same under any trust; every later one reads them afresh.
  std::shared_ptr<const ConfigurationFiles> start_files;
  std::shared_ptr<const SkillOverlays> start_overlays;
  if (generation == 1 && uses_default_files(opts))
    start_files = infra->take_start_configuration(benv.env, &start_overlays);
  auto resolved = start_files ? settings_from_files(*start_files, opts, benv.env)
                              : resolve_runtime_settings(opts, benv.env, project_gate(infra->project_trust));
  if (!resolved.ok()) return resolved.error();
  // One copy for every squad's tools and functions, read from here on; the
  // generation keeps a second as its own.
  auto shared_settings = std::make_shared<RuntimeSettings>(std::move(resolved).value());
  ensure_router_squad(*shared_settings);
  const RuntimeSettings& settings = *shared_settings;
  if (auto st = configure_shell(settings, benv.env); !st.ok()) return st.error();

  auto inst = std::make_shared<Instance>();
  inst->generation = generation;
  inst->settings = settings;
  inst->router_name = settings.router_squad;
  inst->curator_idle_timeout = settings.curator_idle_timeout;

  // The permission files, loaded once for every squad's gate (a squad whose
  // files fail to load reports it as its own gate's error).
  PermissionFilesPtr permission_files;
  if (auto files = PermissionFiles::load(settings, benv.env, opts.trust_ask, infra->project_trust, start_overlays);
      files.ok()) {
    permission_files = *files;
    // What the deny rules of these files cover stays out of every file read
    // into a model's context from now on (AGENT.md, instructions, skill
    // files, "@" references), and what an agent's own file denies or asks
    // about out of those read for that agent; the next generation's rules
    // replace these.
    install_context_read_check(permission_files->reloader(), benv.env, permission_files->agent_rules_source());
  }
  // What every squad of this build shares: the instruction files read once,
  // one copy of the settings, and the lead toolsets of leads configured alike.
  SquadBuildEnv squad_env = benv;
  squad_env.instructions = std::make_shared<InstructionCache>(benv.env);
  squad_env.shared_settings = std::move(shared_settings);
  squad_env.shared_agents = std::make_shared<const AgentLookup>(*squad_env.shared_settings);
  squad_env.agents_by_name = std::make_shared<const AgentsByName>(agents_by_name(squad_env.shared_settings->agents));
  squad_env.leader_toolsets = std::make_shared<LeaderToolsetCache>(benv.env);
  std::set<std::string> seen;
  for (const auto& sq : settings.squads) {
    auto built = build_squad_instance(ctx, *infra, opts, *squad_env.shared_settings, sq, squad_env, permission_files);
    if (!built.ok()) {
      (void)inst->close();
      return built.error();
    }
    inst->squads[sq.name] = built->squad;
    if (built->plugin_closer) inst->add_closer(built->plugin_closer);
    for (const auto& n : built->sub_agent_names) {
      if (seen.insert(n).second) inst->sub_agent_names.push_back(n);
    }
  }

  if (auto def = inst->default_squad()) {
    inst->leader = def->leader;
    inst->sub_agents = def->sub_agents;
    inst->agent_loader = def->agent_loader;
    inst->plugins = def->plugins;
    inst->runner_config = def->runner_config;
    inst->runner = def->runner;
    inst->leader_cfg = def->leader_cfg;
    inst->leader_allow_file_attachments = def->leader_allow_file_attachments;
  }

  // Bus listeners; each subscription comes off when the generation closes.
  auto keep = [&](std::vector<events::Subscription> subs) {
    for (auto& sub : subs) {
      inst->add_closer([sub]() -> Status {
        sub.off();
        return ok_status();
      });
    }
  };
  std::vector<std::string> leaders;
  std::set<std::string_view> listed;  // a look-up per squad that does not grow with the squads
  for (const auto& sq : settings.squads) {
    if (!sq.leader.empty() && listed.insert(sq.leader).second) leaders.push_back(sq.leader);
  }
  const std::string logs_dir = paths::logs_dir(benv.env);
  SessionKeyFn key_fn = [stamp = infra->build_timestamp](std::string_view user, std::string_view session) {
    return session_key(user, session, stamp);
  };
  keep(register_load_recorder_hook(infra->bus, settings.soft_skills_dir, leaders, key_fn, logs_dir));
  if (!inst->sub_agent_names.empty()) {
    keep(register_sub_agent_boundary(infra->bus, inst->sub_agent_names));
    keep(register_sub_agent_load_hook(infra->bus, settings.soft_skills_dir, inst->sub_agent_names, leaders));
  }
  if (auto store = infra->precedents(ctx, inst->settings)) {
    keep(register_precedents_hook(infra->bus, store, key_fn, logs_dir));
  }
  // The first generation builds the embedder its settings ask for.
  (void)infra->embedder(ctx, inst->settings);
  register_curation(ctx, *infra, *inst, benv);
  return inst;
}

}  // namespace ruvak::agent
