#include "agent/build_plugins.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "agent/agentmd_plugin.hpp"
#include "agent/coding_efficiency_plugin.hpp"
#include "agent/hooks_plugin.hpp"
#include "agent/infrastructure.hpp"
#include "agent/steer_plugin.hpp"
#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/cache/cache.hpp"
#include "internal/compress/compress.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/eventcb/eventcb.hpp"
#include "internal/events/bus.hpp"
#include "internal/paths/named_items.hpp"
#include "internal/permissions/reloader.hpp"
#include "internal/steer/steer.hpp"
#include "internal/tools/bash.hpp"
#include "internal/tools/tools.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

const std::vector<PluginSlot>& plugin_chain() {
  using Cleanups = std::vector<std::function<void()>>;
  static const auto* chain = new std::vector<PluginSlot>{
      {"events",
       [](const PluginChainInputs& in, Cleanups&) -> Result<runtime::PluginPtr> {
         return eventcb::plugin_with_options(in.infra ? in.infra->bus : nullptr, "events",
                                             eventcb::PluginOptions{in.options.debug_logging});
       }},
      {"hooks",  // user hooks; never on the router squad
       [](const PluginChainInputs& in, Cleanups&) -> Result<runtime::PluginPtr> {
         if (in.router_squad) return runtime::PluginPtr();
         return hooks_plugin(hook_services(*in.infra, in.env), in.router_squad);
       }},
      {"perms", [](const PluginChainInputs& in, Cleanups&) -> Result<runtime::PluginPtr> { return in.gate_plugin; }},
      {"budget",  // the turn budget, when it sets a limit and never on the router squad
       [](const PluginChainInputs& in, Cleanups&) -> Result<runtime::PluginPtr> {
         if (in.router_squad) return runtime::PluginPtr();
         return budget_plugin("budget", in.budget);
       }},
      {"steer",
       [](const PluginChainInputs& in, Cleanups&) -> Result<runtime::PluginPtr> {
         if (in.router_squad || !in.steer_store) return runtime::PluginPtr();
         return steer_plugin("steer", in.steer_store);
       }},
      {"coding_efficiency",  // never on the router squad
       [](const PluginChainInputs& in, Cleanups& cleanups) -> Result<runtime::PluginPtr> {
         if (in.router_squad) return runtime::PluginPtr();
         auto made = coding_efficiency_plugin("coding_efficiency", in.infra->lsp(), in.infra->bus);
         cleanups.push_back(made.cleanup);
         return made.plugin;
       }},
      {"cache",
       [](const PluginChainInputs&, Cleanups&) -> Result<runtime::PluginPtr> { return cache::plugin("cache").plugin; }},
      {"agentmd",
       [](const PluginChainInputs& in, Cleanups&) -> Result<runtime::PluginPtr> {
         return agentmd_plugin("agentmd", in.env);
       }},
      {"collection_ctx",
       [](const PluginChainInputs& in, Cleanups&) -> Result<runtime::PluginPtr> {
         if (!in.collection_context) return runtime::PluginPtr();
         return collection_ctx_plugin("collection_ctx", in.router_squad, in.collection_context);
       }},
      {"compress",
       [](const PluginChainInputs& in, Cleanups&) -> Result<runtime::PluginPtr> {
         compress::Config cfg;
         cfg.llm = in.lead_model;
         cfg.event_bus = in.infra ? in.infra->bus : nullptr;
         auto key = in.session_key;
         std::string logs = paths::logs_dir(in.env);
         cfg.audit_path_func = [key, logs](std::string_view user, std::string_view session) {
           return path::join({logs, "agent_memory_" + (key ? key(user, session) : std::string()) + ".md"});
         };
         cfg.state_log_path_func = [key, logs](std::string_view user, std::string_view session) {
           return path::join({logs, "agent_statelog_" + (key ? key(user, session) : std::string()) + ".json"});
         };
         return compress::plugin_with_tools("compress", std::move(cfg)).plugin;
       }},
  };
  return *chain;
}

Result<PluginChain> build_plugins(const PluginChainInputs& in) {
  if (!in.infra) return Error("plugins: infrastructure is required");
  // Without an event log (its failure has been told) the squad works as well.
  (void)in.infra->event_log(in.options.debug_logging);

  struct CleanupList {
    std::mutex mu;
    std::vector<std::function<void()>> fns;
  };
  auto cleanups = std::make_shared<CleanupList>();
  PluginChain chain;
  chain.closer = [cleanups]() -> Status {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(cleanups->mu);
      fns.swap(cleanups->fns);
    }
    for (auto& fn : fns) fn();
    return ok_status();
  };
  for (const auto& slot : plugin_chain()) {
    if (!slot.build) continue;
    std::vector<std::function<void()>> handed_back;
    auto p = slot.build(in, handed_back);
    {
      std::lock_guard<std::mutex> lock(cleanups->mu);
      for (auto& fn : handed_back) cleanups->fns.push_back(std::move(fn));
    }
    if (!p.ok() || !*p) continue;
    chain.plugins.push_back(std::move(*p));
  }
  return chain;
}

namespace {

using SkillOverlay = SkillOverlays::Overlay;

// What skill_overlays looks up for the agents, in its order: each skills
// list, and an empty one where the first agent without a list has every
// directory's skills listed (a later such agent adds nothing).
std::vector<std::vector<std::string>> agents_skills(const RuntimeSettings& settings) {
  std::vector<std::vector<std::string>> out;
  bool listed = false;
  for (const auto& a : settings.agents) {
    if (a.skills.empty() && std::exchange(listed, true)) continue;
    out.push_back(a.skills);
  }
  return out;
}

std::vector<SkillOverlay> skill_overlays(const RuntimeSettings& settings, const paths::Env& env,
                                         const std::vector<std::string>& dirs) {
  std::set<std::string> looked_at;
  std::set<std::string> listed_names;  // names taken from the directories
  std::vector<SkillOverlay> out;

  // The project's file for a skill name never hides the user's or the
  // system's: both are read, each loaded once.
  std::set<std::string> reached;  // the names looked up for the agents
  auto look_up = [&](const std::string& skill) {
    reached.insert(skill);
    for (auto& p : paths::find_named(paths::NamedItem::SkillOverlay, dirs, skill, env)) {
      if (!looked_at.insert(p).second) continue;
      auto cfg = permissions::load(p);
      if (!cfg.ok()) {
        log::printf("permissions: skill overlay {}: {}", p, cfg.error().message());
        out.push_back(SkillOverlay{p, {}, true});
      } else if (cfg->has_rules()) {
        out.push_back(SkillOverlay{p, std::move(*cfg), false});
      }
    }
  };

  // Every agent without a skills list sees all the directories' skills: they
  // are listed for the first such agent, and a later one finds nothing new.
  bool listed = false;
  for (const auto& agent : settings.agents) {
    if (!agent.skills.empty()) {
      for (const auto& s : agent.skills) look_up(s);
      continue;
    }
    if (listed) continue;
    listed = true;
    for (const auto& d : dirs) {
      auto entries = fs::list_dir(d);
      if (!entries.ok()) continue;
      for (const auto& e : *entries) {
        if (!fs::is_dir(path::join({d, e}))) continue;
        if (!listed_names.insert(e).second) continue;
        look_up(e);
      }
    }
  }

  // Which agents list which skill is configuration a project's layer may
  // narrow before it is trusted (a part of the user's agent's skills, the
  // router squad switched off), and the user's guard must not go with it:
  // the user's and the system's files of the skills no list reached still
  // add their deny and ask rules. Their allow rules, mode and directories
  // stay off, as they widen only for an agent that may use the skill.
  std::vector<std::string> others;
  for (const auto& d : dirs)
    if (paths::layer(d, env) != paths::kLayerLocal) others.push_back(d);
  for (const auto& d : others) {
    auto entries = fs::list_dir(d);
    if (!entries.ok()) continue;
    for (const auto& e : *entries) {
      if (!fs::is_dir(path::join({d, e})) || !reached.insert(e).second) continue;
      for (auto& p : paths::find_named(paths::NamedItem::SkillOverlay, others, e, env)) {
        if (!looked_at.insert(p).second) continue;
        auto cfg = permissions::load(p);
        if (!cfg.ok()) {
          log::printf("permissions: skill overlay {}: {}", p, cfg.error().message());
          out.push_back(SkillOverlay{p, {}, true});
          continue;
        }
        auto& perms = cfg->permissions;
        perms.allow.clear();
        perms.has_allow = false;
        perms.default_mode = permissions::Mode::Default;
        perms.additional_directories.clear();
        if (cfg->has_rules()) out.push_back(SkillOverlay{p, std::move(*cfg), false});
      }
    }
  }
  return out;
}

bool debug_enabled(const paths::Env& env) {
  auto v = env.get("RUVAK_DEBUG");
  return v && !v->empty();
}

}  // namespace

bool SkillOverlays::made_for(const RuntimeSettings& settings, const paths::Env& env) const {
  return agent_skills == agents_skills(settings) && dirs == paths::skills_all_search_dirs(env);
}

SkillOverlays load_skill_overlays(const RuntimeSettings& settings, const paths::Env& env) {
  SkillOverlays out;
  out.agent_skills = agents_skills(settings);
  out.dirs = paths::skills_all_search_dirs(env);
  out.overlays = skill_overlays(settings, env, out.dirs);
  return out;
}

std::vector<std::string> skill_permission_overlay_paths(const RuntimeSettings& settings, const paths::Env& env) {
  std::vector<std::string> out;
  for (auto& o : load_skill_overlays(settings, env).overlays)
    if (!o.broken) out.push_back(o.path);
  return out;
}

void install_context_read_check(std::shared_ptr<const permissions::Source> rules, const paths::Env& env,
                                AgentRules agent_rules) {
  if (!rules) return;
  ctxreads::install([rules = std::move(rules), cwd = env.cwd](const std::string& file) {
    auto snap = rules->snapshot();
    if (!snap) return false;
    const std::string dir = cwd.empty() ? path::getwd().value_or("") : cwd;
    return permissions::read_denied(*snap, file, dir);
  });
  ctxreads::install_agent_check(
      [agent_rules = std::move(agent_rules), cwd = env.cwd](std::string_view agent, const std::string& file) {
        auto own = agent_rules ? agent_rules(agent) : nullptr;
        if (!own) return false;
        const std::string dir = cwd.empty() ? path::getwd().value_or("") : cwd;
        // Nobody is asked for these reads: an ask rule keeps the file out.
        return permissions::read_refused(*own, file, dir);
      });
}

Result<std::shared_ptr<PermissionFiles>> PermissionFiles::load(const RuntimeSettings& settings, const paths::Env& env,
                                                               permissions::LayerTrust::Ask trust_ask,
                                                               std::shared_ptr<permissions::LayerTrust> shared_trust,
                                                               std::shared_ptr<const SkillOverlays> known) {
  std::shared_ptr<PermissionFiles> out(new PermissionFiles());
  auto [files_ctx, cancel] = with_cancel(Context::background());
  out->cancel_ = std::move(cancel);

  // A skill's file in the project's own directory grants only once the
  // project is trusted, as the project's permission file does.
  out->trust_ = shared_trust ? std::move(shared_trust) : permissions::layer_trust(env, std::move(trust_ask));
  std::vector<permissions::Config> statics;
  std::vector<std::string> broken;
  if (!known || !known->made_for(settings, env))
    known = std::make_shared<SkillOverlays>(load_skill_overlays(settings, env));
  for (const auto& o : known->overlays) {
    if (o.broken) {
      broken.push_back(o.path);
      continue;
    }
    statics.push_back(o.config);
    out->trust_->limit(statics.back(), o.path);
  }

  std::vector<std::string> layers = paths::config_layer_candidates("permissions.json", env);
  std::string base = layers.empty() ? path::join({paths::home(env), "permissions.json"}) : layers.front();
  std::vector<std::string> overlays;
  if (layers.size() > 1) overlays.assign(layers.begin() + 1, layers.end());

  out->reloader_ = std::make_shared<permissions::Reloader>(base, std::move(overlays), std::move(statics), out->trust_,
                                                           std::move(broken));
  out->reloader_->start(files_ctx);

  // Each agent's own permission file adds its deny and ask rules to that
  // agent's calls. A relative path is read from the working directory, once
  // the project there is trusted (permissions_config_held).
  const std::string cwd = env.cwd.empty() ? path::getwd().value_or("") : env.cwd;
  for (const auto& a : settings.agents) {
    if (a.permissions_config_path.empty()) continue;
    std::string file =
        path::clean(path::is_abs(a.permissions_config_path) ? a.permissions_config_path
                                                            : path::join({cwd, a.permissions_config_path}));
    // A held file is its own entry: another agent may name the same file by
    // an absolute path.
    const std::string key = a.permissions_config_held ? file + " (held back)" : file;
    out->agent_files_->by_agent[str::to_lower(str::trim_space(a.name))] = key;
    if (out->agent_files_->by_path.count(key)) continue;
    std::shared_ptr<permissions::Reloader> f;
    // A file the agent names that is not there guards nothing the user
    // meant it to: as one that does not load.
    auto cfg = a.permissions_config_held
                   ? Result<permissions::Config>(
                         Error("a relative path, read from a project that is not trusted", ErrorKind::Permission))
               : fs::exists(file) && !fs::is_dir(file)
                   ? permissions::load(file)
                   : Result<permissions::Config>(Error("not a file", ErrorKind::NotFound));
    if (cfg.ok()) {
      f = std::make_shared<permissions::Reloader>(file, std::vector<std::string>{}, std::vector<permissions::Config>{},
                                                  out->trust_);
      f->start(files_ctx);
    } else {
      std::fprintf(stderr,
                   "permissions: cannot load %s (the permission file of agent %s): %s\n  Every call of the agent is "
                   "asked until the program is started again with %s.\n",
                   str::visible(file).c_str(), str::quote(a.name).c_str(), cfg.error().message().c_str(),
                   a.permissions_config_held ? "the project trusted, or an absolute path in the agent's definition"
                                             : "the file mended");
    }
    out->agent_files_->by_path[key] = std::move(f);
  }
  // Looked up once for every squad's gate.
  out->approval_path_ = permissions::approval_file_path(env);
  return out;
}

PermissionFiles::~PermissionFiles() {
  if (cancel_) cancel_();
  if (reloader_) reloader_->stop();
  for (auto& [_, f] : agent_files_->by_path)
    if (f) f->stop();
}

std::shared_ptr<const permissions::Config> PermissionFiles::agent_rules(std::string_view agent) const {
  return agent_files_->rules(agent);
}

std::function<std::shared_ptr<const permissions::Config>(std::string_view)> PermissionFiles::agent_rules_source()
    const {
  return
      [files = std::shared_ptr<const AgentFiles>(agent_files_)](std::string_view agent) { return files->rules(agent); };
}

std::shared_ptr<const permissions::Config> PermissionFiles::AgentFiles::rules(std::string_view agent) const {
  auto named = by_agent.find(str::to_lower(str::trim_space(agent)));
  if (named == by_agent.end()) return nullptr;
  auto f = by_path.find(named->second);
  if (f == by_path.end()) return nullptr;
  auto out = std::make_shared<permissions::Config>();
  if (!f->second) {
    // Its rules are not known: nothing passes without a question.
    permissions::Rule all;
    all.regex = ".*";
    all.reason = "the agent's permission file " + str::visible(named->second) + " does not load";
    all.origin = named->second;
    if (permissions::compile_rule(all).ok()) out->permissions.ask.push_back(std::move(all));
    out->permissions.has_ask = true;
    return out;
  }
  auto snap = f->second->snapshot();
  out->permissions.ask = snap->permissions.ask;
  out->permissions.deny = snap->permissions.deny;
  out->permissions.has_ask = snap->permissions.has_ask;
  out->permissions.has_deny = snap->permissions.has_deny;
  return out;
}

Result<PermissionGate> build_permission_gate(std::shared_ptr<permissions::Asker> asker,
                                             std::shared_ptr<events::Bus> bus, const RuntimeSettings& settings,
                                             const paths::Env& env, permissions::LayerTrust::Ask trust_ask,
                                             std::shared_ptr<permissions::LayerTrust> shared_trust) {
  RUVAK_ASSIGN(PermissionFilesPtr files,
               PermissionFiles::load(settings, env, std::move(trust_ask), std::move(shared_trust)));
  return build_permission_gate(std::move(asker), std::move(bus), std::move(files), env);
}

Result<PermissionGate> build_permission_gate(std::shared_ptr<permissions::Asker> asker,
                                             std::shared_ptr<events::Bus> bus, PermissionFilesPtr files,
                                             const paths::Env& env) {
  if (!files) return Error("permission gate: no permission files");
  const std::shared_ptr<permissions::Reloader>& reloader = files->reloader();
  const std::shared_ptr<permissions::LayerTrust>& trust = files->trust();

  permissions::PluginConfig cfg;
  cfg.name = "perms";
  cfg.source = reloader;
  cfg.asker = std::move(asker);
  cfg.user_config_path = files->approval_path();
  cfg.trust = trust;
  cfg.cwd_func = [env](runtime::ToolContext& tc) -> std::string {
    std::string dir = tools::cwd_for_context(&tc);
    if (!dir.empty()) return dir;
    if (!env.cwd.empty()) return env.cwd;
    return path::getwd().value_or("");
  };
  cfg.session_func = [](runtime::ToolContext& tc) -> std::string {
    std::string s = steer::steer_session_id(tc.context());
    return s.empty() ? tc.session_id() : s;
  };
  cfg.bash_line_to_run = [](std::string_view line) { return tools::maybe_inject_bash_filter_args(line); };
  cfg.agent_rules = files->agent_rules_source();
  auto agent_rules = cfg.agent_rules;
  std::weak_ptr<permissions::Reloader> weak = reloader;
  cfg.on_persist = [weak]() {
    if (auto r = weak.lock()) (void)r->refresh();
  };
  cfg.debug = debug_enabled(env);

  auto gate = permissions::make_gate(std::move(cfg));
  if (!gate.ok()) return gate.error();

  events::Subscription sub;
  if (bus) sub = permissions::forget_on_session_end(*bus, gate->cleaner);

  // The gate's hold on the files: when the last squad lets go, the reloader
  // stops.
  struct StopState {
    std::mutex mu;
    PermissionFilesPtr files;
  };
  auto state = std::make_shared<StopState>();
  state->files = std::move(files);
  PermissionGate out;
  out.gate = std::move(*gate);
  out.source = reloader;
  out.agent_rules = std::move(agent_rules);
  out.stop = [state, sub]() {
    PermissionFilesPtr let_go;
    {
      std::lock_guard<std::mutex> g(state->mu);
      let_go = std::move(state->files);
    }
    if (let_go) sub.off();
  };
  return out;
}

}  // namespace ruvak::agent
