// A squad's sub-agents: each member is built as an agent of its own and
// handed to its parent (the lead, or the member that lists it) as a tool.
//
// Sub-agents run inside a tool call of their parent, outside the runner's
// plugins, so each carries callback lists that repeat the guarding steps of
// the chain, in this order (absent entries are left out):
//   before model: bus "before_model"; steer yield
//   after model:  bus "after_model"; budget
//   before tool:  bus "before_tool"; hooks PreToolUse; permission gate; budget
//   after tool:   bus "after_tool"; hooks PostToolUse; result shaper
//   tool error:   bus "tool_error"
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/build_toolsets.hpp"
#include "agent/nested_subagents.hpp"
#include "agent/runtime_settings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/eventcb/eventcb.hpp"
#include "internal/paths/paths.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/callbacks.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::attest {
class Store;
}

namespace ruvak::steer {
class Store;
}

namespace ruvak::agent {

class InstructionCache;
struct IndexGetters;

// Builds an agent's model; its error is returned unchanged.
using AgentModelFn = std::function<Result<genai::ModelPtr>(const Context& ctx, const RuntimeAgentConfig& cfg)>;

// The guarding callbacks of a squad's sub-agents; every entry may be absent.
struct SubAgentCallbacks {
  eventcb::AgentCallbackSet events;
  std::shared_ptr<steer::Store> steer_store;  // none: no steer yield
  runtime::BeforeToolCallback hooks_before;
  runtime::AfterToolCallback hooks_after;
  runtime::BeforeToolCallback gate;
  runtime::BeforeToolCallback budget_before;
  runtime::AfterModelCallback budget_after;
  runtime::AfterToolCallback result_shaper;
};

struct SubAgentInputs {
  const RuntimeSettings* settings = nullptr;  // required
  AgentModelFn model_for;                     // required
  SubAgentCallbacks callbacks;
  paths::Env env;
  std::shared_ptr<attest::Store> attestations;  // for the "attest" group; may be null
  // The MCP pool, the squad's handles and where handles that a sub-agent's
  // own MCP configuration acquires are kept (see ToolGroupInputs).
  std::shared_ptr<mcp::Pool> mcp_pool;
  const McpHandles* squad_mcp = nullptr;
  std::vector<std::shared_ptr<mcp::Handle>>* own_mcp_handles = nullptr;
  // The lead's skills and soft-skills toolsets, the fallback of every sub-agent.
  runtime::ToolsetPtr lead_skills;
  runtime::ToolsetPtr lead_softskills;
  std::shared_ptr<const IndexGetters> indexes;         // for the index groups; may be null
  std::shared_ptr<const registries::Deps> registries;  // for the "registries" group; may be null
  // The project's trust (see ToolGroupInputs).
  std::shared_ptr<permissions::LayerTrust> project_trust;
  std::shared_ptr<const tools::FollowRule> web_follow;  // see ToolGroupInputs
  std::shared_ptr<const AgentMayRead> may_read;         // see ToolGroupInputs
  InstructionCache* instructions = nullptr;             // the generation's; may be null
  // The generation's agents by name, over *settings; null: indexed here.
  const AgentsByName* agents_by_name = nullptr;
};

struct SubAgentsBuild {
  std::map<std::string, runtime::AgentPtr> by_name;  // direct and nested
  std::vector<runtime::AgentPtr> order;              // build order: every sub-agent after its own
  std::vector<runtime::ToolPtr> tools;               // one per direct sub-agent, in configuration order
};

// Builds the direct sub-agents and, transitively, theirs, nested ones first.
// Errors: those of the sub-agent graph, of a model and of the harness
// constructor unchanged; "agent %q: subagent %q was not built"; "agent %q: %w"
// when wrapping a nested sub-agent fails.
Result<SubAgentsBuild> build_sub_agents_from_configs(const Context& ctx, const std::vector<RuntimeAgentConfig>& direct,
                                                     const SubAgentInputs& in);

// The tool by which a parent calls a sub-agent: the resumable sub-agent tool
// when the configuration asks for resumable sessions ("resumable sub-agent
// %q: %w" when it cannot be built), else the runtime's agent-as-tool; either
// wrapped so that at most max_instances runs (at least 1) go on per session.
Result<runtime::ToolPtr> wrap_sub_agent_tool(const runtime::AgentPtr& agent, const RuntimeAgentConfig& cfg);

// The five callback lists of a sub-agent, in the order above.
struct SubAgentCallbackLists {
  std::vector<runtime::BeforeModelCallback> before_model;
  std::vector<runtime::AfterModelCallback> after_model;
  std::vector<runtime::BeforeToolCallback> before_tool;
  std::vector<runtime::AfterToolCallback> after_tool;
  std::vector<runtime::OnToolErrorCallback> on_tool_error;
};
SubAgentCallbackLists sub_agent_callback_lists(const SubAgentCallbacks& cb);

}  // namespace ruvak::agent
