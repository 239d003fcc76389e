// A sub-agent tool that keeps each sub-agent conversation in a session of its
// own: every answer carries a `session` handle, and a later call that passes
// it back as `resume_session` continues that conversation. Idle sessions are
// forgotten after 30 minutes (checked at each call) and at most 32 are held;
// beyond that the least recently used idle one goes. A session serves one
// call at a time: resuming a running one is refused at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

class ResumableAgentTool final : public runtime::Tool {
 public:
  static constexpr std::chrono::minutes kIdleTTL{30};
  static constexpr size_t kMaxSessions = 32;

  std::string name() const override;
  std::string description() const override;
  // The wrapped agent-tool's declaration with the optional `resume_session`
  // parameter added and this tool's description.
  std::optional<genai::FunctionDeclaration> declaration() const override;
  bool is_long_running() const override;
  Result<nlohmann::json> run(runtime::ToolContext& tc, const nlohmann::json& args) override;
  Status check_args(const nlohmann::json& args) const override;

  // Sessions held (running or idle).
  size_t sessions_held() const;
  // Replaces the clock (tests).
  void set_clock(std::function<Clock::time_point()> now);

 private:
  friend Result<runtime::ToolPtr> make_resumable_agent_tool(runtime::AgentPtr agent);
  ResumableAgentTool() = default;

  struct SubSession {
    std::string user_id;
    Clock::time_point last_used;
    bool in_use = false;
  };

  Result<std::string> resolve_session(runtime::ToolContext& tc, const std::string& handle);
  void release(const std::string& id);
  void sweep_locked(Clock::time_point now);
  void evict_locked();
  void drop_locked(const std::string& id, const SubSession& s);
  Clock::time_point now() const;

  runtime::ToolPtr wrapper_;  // the runtime's agent-as-tool of the same agent
  runtime::AgentPtr agent_;
  std::shared_ptr<runtime::Runner> runner_;
  runtime::SessionServicePtr svc_;
  std::string app_name_;
  std::chrono::nanoseconds ttl_ = kIdleTTL;
  size_t cap_ = kMaxSessions;
  std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  std::map<std::string, SubSession> handles_;
};

// The tool over `agent`; fails when the runner cannot be built.
Result<runtime::ToolPtr> make_resumable_agent_tool(runtime::AgentPtr agent);

// The user message of a sub-agent call: the `request` string alone when it is
// the only argument besides `resume_session`, else the JSON of the remaining
// arguments (keys sorted). Fails with "sub-agent %q: missing 'request'" when
// nothing remains.
Result<genai::Content> build_sub_agent_content(const std::string& tool_name, const nlohmann::json& args);

}  // namespace ruvak::agent
