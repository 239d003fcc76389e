#include "agent/infrastructure.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/dep_gates.hpp"
#include "agent/hooks_plugin.hpp"
#include "agent/project_config.hpp"
#include "agent/project_trust.hpp"
#include "agent/registries_deps.hpp"
#include "agent/routing.hpp"
#include "agent/settings_confirm.hpp"
#include "agent/spawn.hpp"
#include "base/fs.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/astgrep/astgrep.hpp"
#include "internal/attest/attest.hpp"
#include "internal/bg/bg.hpp"
#include "internal/binpath/binpath.hpp"
#include "internal/budget/budget.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/goal/goal.hpp"
#include "internal/hooks/reloader.hpp"
#include "internal/hookstate/hookstate.hpp"
#include "internal/lsp/config.hpp"
#include "internal/lsp/manager.hpp"
#include "internal/mcp/inputs.hpp"
#include "internal/mcp/pool.hpp"
#include "internal/paths/temp_files.hpp"
#include "internal/permissions/trust.hpp"
#include "internal/scheduler/scheduler.hpp"
#include "internal/settings/settings.hpp"
#include "internal/skills/skills.hpp"
#include "internal/steer/steer.hpp"
#include "internal/tasks/tasks.hpp"
#include "internal/teammates/mailbox.hpp"
#include "internal/todo/todo.hpp"
#include "internal/tools/file.hpp"

namespace ruvak::agent {

namespace {

// Where the configuration files of `env` are looked up: two environments
// that agree on these read the same configuration files.
std::vector<std::string> configuration_dirs(const paths::Env& env) {
  std::vector<std::string> out = paths::config_search_dirs(env);
  for (auto& d : paths::agents_registry_search_dirs(env)) out.push_back(std::move(d));
  out.push_back(paths::home(env));
  out.push_back(env.cwd.empty() ? path::getwd().value_or("") : env.cwd);
  return out;
}

}  // namespace

std::shared_ptr<const ConfigurationFiles> Infrastructure::take_start_configuration(
    const paths::Env& env, std::shared_ptr<const SkillOverlays>* overlays) {
  std::lock_guard<std::mutex> g(start_configuration_mu_);
  auto taken = std::exchange(start_configuration_, nullptr);
  auto taken_overlays = std::exchange(start_skill_overlays_, nullptr);
  if (overlays) *overlays = nullptr;
  if (!taken) return nullptr;
  // Only while the read is certainly current: in the look-up scope it was
  // made in, with nothing written through base/fs and nothing forgotten
  // (a wait on the user) since, and for the same directories.
  const auto now = paths::LookupScope::mark();
  if (!now || !start_configuration_mark_ || *now != *start_configuration_mark_) return nullptr;
  if (configuration_dirs(env) != start_configuration_dirs_) return nullptr;
  if (overlays) *overlays = std::move(taken_overlays);
  return taken;
}

namespace {

bool keep_byte(unsigned char c) {
  return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string sanitise(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (!keep_byte(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

}  // namespace

std::string session_key(std::string_view user, std::string_view session, std::string_view empty_session) {
  std::string u = user.empty() ? std::string("anon") : sanitise(user);
  std::string s = session.empty() ? std::string(empty_session) : sanitise(session);
  return u + "_" + s;
}

std::string Infrastructure::session_suffix(std::string_view user, std::string_view session) const {
  return session_key(user, session, build_timestamp);
}

std::string Infrastructure::mailbox_address(std::string_view user, std::string_view session,
                                            std::string_view agent) const {
  return session_suffix(user, session) + ":" + std::string(agent);
}

std::shared_ptr<lsp::Manager> Infrastructure::lsp() {
  std::lock_guard<std::mutex> l(lsp_mu_);
  if (!lsp_) {
    paths::Env env = env_;
    // A language server the project's own lsp_config.json adds or changes
    // starts only once the project is trusted.
    lsp_ = std::make_shared<lsp::Manager>(
        [env, gate = project_gate(project_trust)] {
          auto cfg = lsp::load_default(env, gate);
          return cfg.ok() ? std::move(*cfg) : lsp::Config{};
        },
        std::chrono::minutes(10), 8, std::chrono::seconds(45),
        // Until the project is trusted, a server's first start in it is
        // asked (it reads the project's build files and can run its code).
        lsp_start_gate(ask_user_registry, project_trust));
  }
  return lsp_;
}

std::shared_ptr<hooks::Reloader> Infrastructure::hooks() {
  std::lock_guard<std::mutex> l(hooks_mu_);
  if (!hooks_) {
    std::vector<std::string> layers = paths::config_layer_candidates("hooks.json", env_);
    std::string base = layers.empty() ? std::string() : layers.front();
    std::vector<std::string> overlays;
    if (layers.size() > 1) overlays.assign(layers.begin() + 1, layers.end());
    // A repository's own hooks.json comes with the repository: its commands
    // and its removals of the user's hooks apply only once the user trusts
    // the project (the one question put at start-up), and never asks from
    // the reloader's thread. The first load already goes through the gate.
    std::shared_ptr<permissions::LayerTrust> trust = project_trust;
    if (!trust) {
      trust = permissions::layer_trust(
          env_, [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(); });
    }
    paths::Env env = env_;
    hooks_ =
        std::make_shared<hooks::Reloader>(std::move(base), std::move(overlays), [trust, env](const std::string& p) {
          return paths::layer(p, env) != paths::kLayerLocal || trust->admitted_quietly(p, project_hook_items(p, env));
        });
    hook_hold_ = project_hook_hold(trust, env);
    hooks_->start(Context::background());
    hook_subscriptions_ = wire_hook_listeners(bus, hooks_, hook_hold_);
  }
  return hooks_;
}

hooks::Hold Infrastructure::hook_hold() {
  (void)hooks();
  std::lock_guard<std::mutex> l(hooks_mu_);
  return hook_hold_;
}

Status Infrastructure::close() {
  {
    std::lock_guard<std::mutex> l(hooks_mu_);
    for (auto& sub : hook_subscriptions_) sub.off();
    hook_subscriptions_.clear();
    if (hooks_) hooks_->stop();
  }
  // A manager that was never built has nothing to stop.
  std::shared_ptr<lsp::Manager> servers;
  {
    std::lock_guard<std::mutex> l(lsp_mu_);
    servers = lsp_;
  }
  if (servers) servers->shutdown();
  if (const auto* log = event_log_.peek(); log && log->ok() && log->value().close) {
    (void)log->value().close();
  }
  if (mailbox) return mailbox->close();
  return ok_status();
}

Result<std::shared_ptr<Infrastructure>> build_infrastructure(Options opts, const paths::Env& env) {
  // The services look up the same configuration files many times over.
  paths::LookupScope lookups;
  // Setting up the services and squads and a turn's requests take a few
  // hundred kilobytes of fresh heap: made resident at once.
  (void)heap::prefault(size_t(512) << 10);
  // Per-user tool directories on PATH, once per process.
  binpath::ensure();

  auto infra = std::make_shared<Infrastructure>();
  infra->env_ = env;

  // Repository directory.
  if (!opts.repo.empty()) {
    infra->repo = opts.repo;
  } else if (!env.cwd.empty()) {
    infra->repo = env.cwd;
  } else {
    auto wd = path::getwd();
    if (!wd.ok()) return Error::wrap("bootstrap: getwd", wd.error());
    infra->repo = *wd;
  }

  // Start stamp.
  infra->build_timestamp = format_stamp(now());
  infra->app_name = opts.app_name.empty() ? std::string("ruvak") : opts.app_name;

  // Files whose in-place rewrite a kill interrupted get their old content
  // back before anything reads them.
  if (int n = tools::recover_interrupted_writes(env); n > 0) {
    log::printf("start: put back {} file(s) whose rewrite was interrupted", n);
  }
  // What writers killed before their rename left under the program home.
  (void)paths::remove_leftover_temps(env);

  // Configuration change history; from here on configuration writes of
  // the process are recorded.
  configedit::enable_history(path::join({paths::logs_dir(env), configedit::kHistoryFileName}));

  // Mailbox back-end and the session registry beside it.
  auto mailbox = teammates::choose_backend(env);
  if (!mailbox.ok()) return Error::wrap("mailbox backend", mailbox.error());
  infra->mailbox = *mailbox;
  infra->sessions = std::make_shared<teammates::SessionRegistry>(paths::mailboxes_dir(env));

  // The project's trust, asked once for everything the project's own
  // configuration would start.
  infra->project_trust = permissions::layer_trust(env, opts.trust_ask);
  // Everything the project's configuration holds back, from every file, is
  // put to the user in one question before anything of it is read.
  // Marked before the survey reads, so that a change made while it reads
  // makes its read stale too.
  infra->start_configuration_mark_ = paths::LookupScope::mark();
  infra->project_trust->gather(
      survey_project(env, *infra->project_trust, &infra->start_configuration_, &infra->start_skill_overlays_));
  infra->start_configuration_dirs_ = configuration_dirs(env);

  // Event bus.
  infra->bus = std::make_shared<events::Bus>();

  // Ask-user registry without a default time limit; questions and their
  // resolutions are published on the bus.
  infra->ask_user_registry = std::make_shared<askuser::Registry>();
  // The registry index browses the real registries, on the hosts in effect.
  infra->registry_source = make_registry_source([in = infra.get()] { return in->registry_hosts; });

  {
    std::shared_ptr<events::Bus> bus = infra->bus;
    infra->ask_user_registry->set_notify(
        [bus](const askuser::Question& q) { bus->emit(events::kAskUser, askuser::question_to_payload(q)); });
    infra->ask_user_registry->set_cancel([bus](const askuser::Question& q) {
      bus->emit(events::kAskUserCancel, nlohmann::json{{"question_id", q.id}, {"session_id", q.session_id}});
    });
  }

  // Security-sensitive settings changes are confirmed by the user of the
  // session that makes them.
  settings::set_confirmer(std::make_shared<SettingsConfirmer>(infra->ask_user_registry));

  // Dependency gates, each asking through the ask-user registry.
  // Install lines run away from a project not trusted (package managers
  // read its files).
  const deps::InstallFunc installer = project_safe_installer(infra->project_trust, env);
  astgrep::set_dep_gate(make_astgrep_dep_gate(infra->ask_user_registry, installer));
  // ast-grep reads the configuration it finds from its working directory up
  // (whose custom languages load native libraries) once the project's trust
  // admits the file's text; until then it runs with an empty one.
  astgrep::set_config_gate([trust = infra->project_trust](const std::string& file) {
    return trust && trust->admit(file, {astgrep::config_item(file)});
  });
  // The skill dependency gate, before any squad is built.
  skills::set_dep_gate(make_skill_dep_gate(
      infra->ask_user_registry,
      [env, trust = infra->project_trust](const std::string& skill) -> Result<std::vector<deps::Requirement>> {
        // A project's own skill asks to install nothing until the project's
        // trust admits its requirements; its install question names its file.
        auto held = project_skill_requirements(skill, env);
        if (held && (!trust || !trust->admit(held->file, held->items))) return std::vector<deps::Requirement>{};
        auto reqs = skills::requires_for(skill, env);
        if (!reqs.ok() || !held) return reqs;
        for (auto& r : *reqs) r.label = fmt::format("{}, named in {}", r.name(), held->file);
        return reqs;
      },
      installer));
  // Language servers whose definitions list required commands are checked
  // (and offered for installation) in the asking session before they start.
  lsp::set_dep_gate(make_lsp_dep_gate(infra->ask_user_registry, installer));

  // Background-notification queues.
  infra->bg_queues = std::make_shared<bg::SessionQueues>(32);

  // Steering store.
  infra->steer_store = std::make_shared<steer::Store>();

  // Turn-budget store, empty until a turn begins.
  infra->budget = std::make_shared<budget::Store>();

  // Goal store and scheduler. A schedules file that cannot be read is
  // reported and left out of the way of the next save.
  infra->goal_store = std::make_shared<goal::Store>();
  infra->scheduler = std::make_shared<scheduler::Scheduler>(paths::schedules_path(env));
  if (auto st = infra->scheduler->load(); !st.ok()) log::printf("{}", st.error().message());

  // Empty route and spawn registries.
  infra->route_directives = std::make_shared<RouteRegistry>();
  infra->spawn_directives = std::make_shared<SpawnRegistry>();

  // Planning stores: one file per session in the logs directory, or the
  // shared default file in the working directory for a call without user
  // and session. The logs directory is not created here.
  {
    const std::string logs = paths::logs_dir(env);
    const std::string stamp = infra->build_timestamp;
    auto per_session = [logs, stamp](std::string prefix) {
      return [logs, stamp, prefix](std::string_view user, std::string_view session) {
        return path::join({logs, prefix + session_key(user, session, stamp) + ".json"});
      };
    };
    infra->task_graph = std::make_shared<tasks::Graph>(".agent_tasks.json", per_session("agent_tasks_"));
    infra->todo_store = std::make_shared<todo::Store>(".agent_todo.json", per_session("agent_todo_"));
  }
  infra->attestations = std::make_shared<attest::Store>();
  infra->hook_state = std::make_shared<hookstate::Store>();
  infra->mcp_inputs = std::make_shared<mcp::InputResolver>(infra->ask_user_registry);
  // Until the project is trusted the user's own stdio servers start away
  // from it (their launchers read the working directory).
  infra->mcp_pool = std::make_shared<mcp::Pool>(infra->mcp_inputs, project_safe_installer(infra->project_trust, env),
                                                mcp_start_dir(infra->project_trust, env));

  return infra;
}

}  // namespace ruvak::agent
