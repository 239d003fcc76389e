#include "agent/infrastructure.hpp"

#include <nlohmann/json.hpp>

#include "agent/routing.hpp"
#include "agent/spawn.hpp"
#include "base/path.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/binpath/binpath.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/steer/steer.hpp"

namespace ruvak::agent {

namespace {

bool keep_byte(unsigned char c) {
  return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

std::string sanitise(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (!keep_byte(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

}  // namespace

std::string sessionKey(std::string_view user, std::string_view session, std::string_view empty_session) {
  std::string u = user.empty() ? std::string("anon") : sanitise(user);
  std::string s = session.empty() ? std::string(empty_session) : sanitise(session);
  return u + "_" + s;
}

std::string SessionSuffix(std::string_view user, std::string_view session) {
  return sessionKey(user, session, "default");
}

std::string Infrastructure::SessionSuffix(std::string_view user, std::string_view session) const {
  return sessionKey(user, session, BuildTimestamp);
}

std::string Infrastructure::NameFunc(std::string_view user, std::string_view session, std::string_view agent) const {
  return SessionSuffix(user, session) + ":" + std::string(agent);
}

Status Infrastructure::Close() {
  // The language-server manager is shut down first once code intelligence
  // is part of the program; nothing else of it is held yet.
  if (const auto* log = eventLog_.peek(); log && log->ok() && log->value().close) {
    (void)log->value().close();
  }
  // The mailbox back-end's close result is the result of Close once
  // mailboxes are part of the program.
  return ok_status();
}

Result<std::shared_ptr<Infrastructure>> BuildInfrastructure(Options opts, const paths::Env& env) {
  // 1. Per-user tool directories on PATH, once per process.
  binpath::ensure();

  auto infra = std::make_shared<Infrastructure>();
  infra->env_ = env;

  // 2. Repository directory.
  if (!opts.Repo.empty()) {
    infra->Repo = opts.Repo;
  } else if (!env.cwd.empty()) {
    infra->Repo = env.cwd;
  } else {
    auto wd = path::getwd();
    if (!wd.ok()) return Error::wrap("bootstrap: getwd", wd.error());
    infra->Repo = *wd;
  }

  // 3. Start stamp.
  infra->BuildTimestamp = format_stamp(now());
  infra->AppName = opts.AppName.empty() ? std::string("ruvak") : opts.AppName;

  // 4. Configuration change history; from here on configuration writes of
  // the process are recorded.
  configedit::enable_history(path::join({paths::logs_dir(env), configedit::kHistoryFileName}));

  // 5-6. The mailbox back-end and its session registry join here once
  // mailboxes are part of the program.

  // 7. Event bus.
  infra->Bus = std::make_shared<events::Bus>();

  // 8. Ask-user registry without a default time limit; questions and their
  // resolutions are published on the bus.
  infra->AskUserRegistry = std::make_shared<askuser::Registry>();
  {
    std::shared_ptr<events::Bus> bus = infra->Bus;
    infra->AskUserRegistry->set_notify(
        [bus](const askuser::Question& q) { bus->emit(events::kAskUser, askuser::question_to_payload(q)); });
    infra->AskUserRegistry->set_cancel([bus](const askuser::Question& q) {
      bus->emit(events::kAskUserCancel, nlohmann::json{{"question_id", q.id}, {"session_id", q.session_id}});
    });
  }

  // 9-10. The dependency gates (newSkillDepGate, newLSPDepGate,
  // newAstgrepDepGate) and the settings-change confirmer are installed into
  // the skills, language-server, ast-grep and settings packages here once
  // those are part of the program.

  // 11-13. Task graph, background-notification queues and to-do store join
  // here as their packages land.

  // 14. Steering store.
  infra->SteerStore = std::make_shared<steer::Store>();

  // 15-17. Scheduler; goal, budget, hook-state and attestation stores; MCP
  // input resolver and pool: each joins here as its package lands.

  // 18. Empty route and spawn registries.
  infra->RouteDirectives = NewRouteRegistry();
  infra->SpawnDirectives = NewSpawnRegistry();

  return infra;
}

}  // namespace ruvak::agent
