// Test support for the routing and sub-agent tools: direct tool calls in a
// session of their own, one-agent runs over a scripted model, and a front
// end's hop runner for routed turns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/manager.hpp"
#include "base/context.hpp"
#include "base/strings.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/session.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agent::testing {

// One tool call's context: an invocation in session `session` of user "u".
class DirectCall {
 public:
  explicit DirectCall(const std::string& session, Context ctx = Context(),
                      nlohmann::json state = nlohmann::json::object()) {
    inv_.ctx = std::move(ctx);
    inv_.invocation_id = "e-test";
    inv_.session = std::make_shared<runtime::Session>("app", "u", session, std::move(state));
    tc_ = std::make_unique<runtime::ToolContext>(inv_, "call-1");
  }
  runtime::ToolContext& tc() { return *tc_; }
  Result<nlohmann::json> run(runtime::Tool& tool, const nlohmann::json& args) { return tool.run(*tc_, args); }

 private:
  runtime::InvocationContext inv_;
  std::unique_ptr<runtime::ToolContext> tc_;
};

// An agent named `name` over `model` with `tools`, run through a runner of
// its own; each run is one user message in session `session` of user "u".
class AgentRun {
 public:
  AgentRun(std::string name, genai::ModelPtr model, std::vector<runtime::ToolPtr> tools) {
    runtime::LlmAgentConfig cfg;
    cfg.name = std::move(name);
    cfg.model = std::move(model);
    cfg.tools = std::move(tools);
    auto agent = runtime::make_llm_agent(std::move(cfg));
    EXPECT_TRUE(agent.ok()) << agent.error().message();
    agent_ = *agent;
    runtime::RunnerConfig rc;
    rc.app_name = "app";
    rc.agent = agent_;
    rc.session_service = runtime::make_in_memory_session_service();
    rc.auto_create_session = true;
    auto r = runtime::Runner::create(std::move(rc));
    EXPECT_TRUE(r.ok()) << r.error().message();
    runner_ = *r;
  }
  const runtime::AgentPtr& agent() const { return agent_; }

  // The events of one run; a failed run fails the test.
  std::vector<runtime::Event> run(const std::string& session, const std::string& text, Context ctx = Context()) {
    auto evs = runner_->run_collect(ctx, "u", session, genai::Content::user_text(text));
    EXPECT_TRUE(evs.ok()) << evs.error().message();
    return evs.ok() ? *evs : std::vector<runtime::Event>{};
  }

 private:
  runtime::AgentPtr agent_;
  runtime::RunnerPtr runner_;
};

// The function responses yielded by a run, in order.
inline std::vector<genai::FunctionResponse> responses(const std::vector<runtime::Event>& evs) {
  std::vector<genai::FunctionResponse> out;
  for (const auto& e : evs) {
    for (const auto* r : e.function_responses()) out.push_back(*r);
  }
  return out;
}

// The front end's hop runner: runs the squad once; the router's text is held
// back, and a routing call it wrote as text is repaired or retried once.
struct FrontEnd {
  Manager* mgr;
  std::string user = "u1";
  std::string session = "s1";
  std::vector<std::string> shown;  // texts shown to the user
  std::vector<std::string> routed;

  static std::string run_once(const Context& ctx, const SquadInstance& sq, const std::string& user,
                              const std::string& session, const std::vector<genai::Part>& parts, Status& err) {
    genai::Content msg;
    msg.role = "user";
    msg.parts = parts;
    std::string text;
    err = sq.runner->run(ctx, user, session, msg, {}, [&](const runtime::Event& e) {
      if (e.content && !e.partial && e.author != runtime::kUserAuthor) text += e.content->text();
      return true;
    });
    return text;
  }

  HopResult hop(const Context& ctx, const SquadInstance& sq, const std::string& name,
                const std::vector<genai::Part>& parts) {
    Status err;
    std::string text = run_once(ctx, sq, user, session, parts, err);
    if (name != mgr->router_squad()) {
      shown.push_back(text);
      return {text, err};
    }
    if (!err.ok()) return {"", err};
    if (mgr->pending_route(session)) return {"", ok_status()};
    auto [resolved, correction] = mgr->resolve_router_hop_text(session, text, true);
    if (correction) {
      auto again = parts;
      again.push_back(*correction);
      text = run_once(ctx, sq, user, session, again, err);
      if (!err.ok()) return {"", err};
      if (mgr->pending_route(session)) return {"", ok_status()};
      resolved = mgr->resolve_router_hop_text(session, text, false).first;
    }
    if (mgr->pending_route(session)) return {"", ok_status()};
    if (!str::trim_space(resolved).empty()) shown.push_back(resolved);
    return {resolved, ok_status()};
  }

  RoutedTurn turn(const std::string& start, const std::string& prompt, const Context& turn_ctx = Context()) {
    return mgr->run_with_routing(
        turn_ctx, user, session, start, {genai::Part::from_text(prompt)}, std::nullopt,
        [this](const Context& ctx, const SquadInstance& sq, const std::string& name,
               const std::vector<genai::Part>& parts) { return hop(ctx, sq, name, parts); },
        [this](const std::string& from, const std::string& to, const std::string& reason) {
          routed.push_back(from + ">" + to + ":" + reason);
        });
  }

  // A turn as the line front end starts it: the context names the user's
  // session for steering.
  RoutedTurn steered_turn(const std::string& start, const std::string& prompt) {
    return turn(start, prompt, steer::with_steer_session(Context(), session));
  }
};

}  // namespace ruvak::agent::testing
