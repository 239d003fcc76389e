// The wrapper around every sub-agent tool of a lead: at most `max` runs of
// the sub-agent at a time per user session; further calls wait for a free
// slot in the order they arrived, and give up when their turn is cancelled.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

class ConcurrentAgentTool final : public runtime::Tool {
 public:
  // `max` below 1 means 1.
  ConcurrentAgentTool(runtime::ToolPtr inner, int max);

  std::string name() const override;
  // The inner description; with more than one slot, followed by a note that
  // the tool may be called several times in one response.
  std::string description() const override;
  std::optional<genai::FunctionDeclaration> declaration() const override;
  bool is_long_running() const override;
  Status process_request(runtime::ToolContext& tc, genai::LLMRequest& req) override;
  Result<nlohmann::json> run(runtime::ToolContext& tc, const nlohmann::json& args) override;
  Status check_args(const nlohmann::json& args) const override;

  int max() const { return max_; }
  const runtime::ToolPtr& inner() const { return inner_; }
  // Sessions with a call running or waiting (for tests and diagnostics).
  size_t sessions_held() const;
  // Calls of the session waiting for a slot.
  int waiters(const std::string& session) const;

 private:
  struct SessionSem {
    explicit SessionSem(int n) : sem(n) {}
    FifoSemaphore sem;
    int refs = 0;  // calls holding or waiting for a slot
  };

  std::string sem_key(const runtime::ToolContext& tc) const;
  // A slot of the session, or the cancellation error.
  Result<std::shared_ptr<SessionSem>> acquire(runtime::ToolContext& tc, const std::string& key);
  void drop(const std::string& key);

  runtime::ToolPtr inner_;
  int max_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionSem>> sems_;
};

// The wrapper over `inner` (which must be present) with `max` slots per session.
std::shared_ptr<ConcurrentAgentTool> make_concurrent_agent_tool(runtime::ToolPtr inner, int max);

}  // namespace ruvak::agent
