// The runner: runs a root agent over one user message in a session and
// yields the events of the run.
//
// One run:
//   1. the session is looked up (created when missing and auto_create_session
//      is set);
//   2. on-user-message callbacks of the plugins (the first replacement
//      becomes the message); the message is stored in the session;
//   3. before-run callbacks (a replacement content is yielded as the agent's
//      answer and the agent does not run);
//   4. the agent runs; every event is stored (unless partial) and then handed
//      to the caller's handler, on the caller's thread;
//   5. after-run callbacks, always, once the before-run callbacks ran.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/callbacks.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/event.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::runtime {

struct RunnerConfig {
  std::string app_name;
  AgentPtr agent;
  SessionServicePtr session_service;
  std::vector<PluginPtr> plugins;
  bool auto_create_session = false;
};

// Receives each event; returning false stops the run (it then ends quietly).
using EventHandler = std::function<bool(const Event&)>;

class Runner {
 public:
  // Fails without an application name, an agent or a session service, with an
  // absent plugin, or with two plugins of the same name.
  static Result<std::shared_ptr<Runner>> create(RunnerConfig cfg);

  const std::string& app_name() const { return cfg_.app_name; }
  const AgentPtr& agent() const { return cfg_.agent; }
  const SessionServicePtr& session_service() const { return cfg_.session_service; }
  const std::vector<PluginPtr>& plugins() const { return cfg_.plugins; }
  const RunnerConfig& config() const { return cfg_; }

  // Runs the agent once. Returns the run's error: a missing session ("session
  // %q not found"), a failing callback, model or store, or the context's end.
  Status run(const Context& ctx, const std::string& user_id, const std::string& session_id, const genai::Content& msg,
             const RunConfig& run_cfg, const EventHandler& on_event) const;

  // Runs and collects the events; on failure the error.
  Result<std::vector<Event>> run_collect(const Context& ctx, const std::string& user_id, const std::string& session_id,
                                         const genai::Content& msg, const RunConfig& run_cfg = {}) const;

  // Calls every plugin's close once, in plugin order; returns the first
  // error. Later calls do nothing.
  Status close();

 private:
  explicit Runner(RunnerConfig cfg) : cfg_(std::move(cfg)) {}
  RunnerConfig cfg_;
  std::atomic<bool> closed_{false};
};

using RunnerPtr = std::shared_ptr<Runner>;

}  // namespace ruvak::runtime
