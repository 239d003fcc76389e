// Agents: the base interface and the model-driven agent.
//
// One model turn of a model-driven agent:
//   1. build the request from its own copy of the session's history, the
//      instruction and the tools (toolsets are resolved anew for every call;
//      each tool enters itself through process_request);
//   2. before-model callbacks (plugins first, then the agent's own); the
//      first that returns a response answers in the model's place;
//   3. otherwise call the model (streamed when the run asks for it); every
//      response, partial ones included, passes the after-model callbacks and
//      is yielded as an event; only the final one is stored;
//   4. the function calls of the final response run in parallel, each with
//      its before-tool, on-tool-error and after-tool callbacks; their results
//      are yielded as one event, in call order;
//   5. loop until a response without function calls, or until a tool call
//      ends the turn (actions().skip_summarization), or the run's context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/callbacks.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/event.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::runtime {

class Agent;
using AgentPtr = std::shared_ptr<Agent>;

// Hands one event on. Returns false when the consumer stopped reading (the
// agent then stops at once and returns ok), an error when storing failed.
using EmitFn = std::function<Result<bool>(Event)>;

class Agent {
 public:
  virtual ~Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<AgentPtr>& sub_agents() const { return sub_agents_; }
  // The agent that holds this one as a sub-agent; null for a root.
  Agent* parent() const { return parent_; }
  // The top of this agent's tree.
  Agent* root();
  // This agent or one below it with that name; null when none.
  Agent* find(std::string_view name);

  // Runs one invocation of this agent.
  virtual Status run(InvocationContext& ictx, const EmitFn& emit) = 0;

 protected:
  Agent(std::string name, std::string description);
  // Adopts the sub-agents. Fails when one already has a parent or when two
  // share a name.
  Status set_sub_agents(std::vector<AgentPtr> subs);

 private:
  std::string name_;
  std::string description_;
  std::vector<AgentPtr> sub_agents_;
  Agent* parent_ = nullptr;
};

struct LlmAgentConfig {
  std::string name;
  std::string description;
  std::string instruction;  // the system instruction; none when empty
  genai::ModelPtr model;
  std::vector<ToolPtr> tools;
  std::vector<ToolsetPtr> toolsets;
  std::vector<AgentPtr> sub_agents;
  std::vector<BeforeModelCallback> before_model_callbacks;
  std::vector<AfterModelCallback> after_model_callbacks;
  std::vector<BeforeToolCallback> before_tool_callbacks;
  std::vector<AfterToolCallback> after_tool_callbacks;
  std::vector<OnToolErrorCallback> on_tool_error_callbacks;
};

class LlmAgent final : public Agent {
 public:
  const std::string& instruction() const { return cfg_.instruction; }
  const genai::ModelPtr& model() const { return cfg_.model; }
  const std::vector<ToolPtr>& tools() const { return cfg_.tools; }
  const std::vector<ToolsetPtr>& toolsets() const { return cfg_.toolsets; }
  const LlmAgentConfig& config() const { return cfg_; }

  Status run(InvocationContext& ictx, const EmitFn& emit) override;

 private:
  friend Result<std::shared_ptr<LlmAgent>> make_llm_agent(LlmAgentConfig cfg);
  explicit LlmAgent(LlmAgentConfig cfg);

  struct Step;
  Status model_turn(InvocationContext& ictx, const EmitFn& emit, Step& step);

  LlmAgentConfig cfg_;
};

// Builds a model-driven agent. Fails without a name, with the reserved name
// "user", without a model, with an absent tool or toolset, or when a
// sub-agent already belongs to another agent.
Result<std::shared_ptr<LlmAgent>> make_llm_agent(LlmAgentConfig cfg);

}  // namespace ruvak::runtime
