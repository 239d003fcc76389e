/*
 * Drives one agent run: finds or creates the session, passes the user's message through the
 * plugins, stores it, and lets the agent produce events through a shared emit function. That
 * function stores an event before the caller sees it. Plugins can replace the message, answer in
 * place of the agent or fail the run.
 */
#include "platform/runtime/runner.hpp"

#include <set>

#include "base/strings.hpp"

namespace ruvak::runtime {

Result<std::shared_ptr<Runner>> Runner::create(RunnerConfig cfg) {
  if (cfg.app_name.empty()) return Error("runner: application name required", ErrorKind::Invalid);
  if (!cfg.agent) return Error("runner: agent required", ErrorKind::Invalid);
  if (!cfg.session_service) return Error("runner: session service required", ErrorKind::Invalid);
  std::set<std::string> names;
  for (const auto& p : cfg.plugins) {
    if (!p) return Error("runner: absent plugin", ErrorKind::Invalid);
    if (!names.insert(p->name).second) {
      return Error(fmt::format("runner: duplicate plugin name {}", str::quote(p->name)), ErrorKind::Invalid);
    }
  }
  return std::shared_ptr<Runner>(new Runner(std::move(cfg)));
}

Status Runner::run(const Context& ctx, const std::string& user_id, const std::string& session_id,
                   const genai::Content& msg, const RunConfig& run_cfg, const EventHandler& on_event) const {
  SessionService& svc = *cfg_.session_service;
  auto got = svc.get(ctx, cfg_.app_name, user_id, session_id);
  SessionPtr session;
  if (got.ok()) {
    session = std::move(*got);
  } else if (got.error().is(ErrorKind::NotFound) && cfg_.auto_create_session) {
    // The null state becomes an empty object in the Session constructor.
    auto made = svc.create(ctx, CreateSessionRequest{cfg_.app_name, user_id, session_id, nullptr});
    if (!made.ok()) return std::move(made).error();
    session = std::move(*made);
  } else {
    return std::move(got).error();
  }

  InvocationContext ictx;
  ictx.ctx = ctx;
  ictx.invocation_id = new_invocation_id();
  // These raw pointers borrow from the runner's configuration and from the local session, so the
  // invocation context must not outlive this call.
  ictx.agent = cfg_.agent.get();
  ictx.session = session;
  ictx.session_service = &svc;
  ictx.run_config = run_cfg;
  ictx.plugins = &cfg_.plugins;

  // The user's message, after the plugins had their say.
  genai::Content message = msg;
  for (const auto& p : cfg_.plugins) {
    if (!p->on_user_message) continue;
    // An error here returns before the message is stored and without the after-run callbacks.
    auto r = p->on_user_message(ictx, message);
    if (!r.ok()) return std::move(r).error();
    if (r->has_value()) {
      message = std::move(**r);
      break;
    }
  }
  if (message.role.empty()) message.role = std::string(genai::kRoleUser);
  // Copied before the message is moved into its event below. A message without parts stores no
  // event, but the agent still runs.
  ictx.user_content = message;
  if (!message.parts.empty()) {
    Event ue = Event::make(ictx.invocation_id, std::string(kUserAuthor));
    ue.content = std::move(message);
    RUVAK_TRY(svc.append_event(ctx, *session, std::move(ue)));
  }

  EmitFn emit = [&](Event e) -> Result<bool> {
    // When storing fails, the handler does not see the event and the agent gets the error. Partial
    // events go straight to the handler, and without a handler the run simply continues.
    if (!e.partial) RUVAK_TRY(svc.append_event(ctx, *session, e));
    return on_event ? on_event(e) : true;
  };

  Status result;
  std::optional<genai::Content> early;
  for (const auto& p : cfg_.plugins) {
    if (!p->before_run) continue;
    auto r = p->before_run(ictx);
    if (!r.ok()) {
      // Breaks instead of returning, so the after-run callbacks below still run; the agent is
      // skipped because result now holds an error.
      result = std::move(r).error();
      break;
    }
    if (r->has_value()) {
      early = std::move(**r);
      break;
    }
  }
  if (result.ok()) {
    if (early) {
      Event e = Event::make(ictx.invocation_id, cfg_.agent->name());
      if (early->role.empty()) early->role = std::string(genai::kRoleModel);
      e.content = std::move(*early);
      e.turn_complete = true;
      // The handler's wish to stop is ignored here, as this event is the last one anyway.
      auto go = emit(std::move(e));
      if (!go.ok()) result = std::move(go).error();
    } else {
      result = cfg_.agent->run(ictx, emit);
    }
  }
  // Covers plugins whose before_run was not reached because an earlier one answered or failed.
  for (const auto& p : cfg_.plugins) {
    if (p->after_run) p->after_run(ictx);
  }
  return result;
}

Result<std::vector<Event>> Runner::run_collect(const Context& ctx, const std::string& user_id,
                                               const std::string& session_id, const genai::Content& msg,
                                               const RunConfig& run_cfg) const {
  std::vector<Event> events;
  Status st = run(ctx, user_id, session_id, msg, run_cfg, [&](const Event& e) {
    events.push_back(e);
    return true;
  });
  // Events gathered before the failure are dropped, though those already stored stay in the
  // session.
  if (!st.ok()) return st.error();
  return events;
}

Status Runner::close() {
  // The atomic exchange lets one caller through, even with concurrent calls. Later calls return
  // ok, also when the first one reported an error.
  if (closed_.exchange(true)) return ok_status();
  Status first;
  for (const auto& p : cfg_.plugins) {
    if (!p->close) continue;
    Status st = p->close();
    // Keeps the first error but goes on, so one failing plugin does not keep the others from
    // closing.
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

}  // namespace ruvak::runtime
