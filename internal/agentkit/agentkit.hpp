// The harness agent constructor: every model-driven agent of the program
// (squad leads, sub-agents, the curator, the reflector) is built here, with
// the same fixed base instruction in front of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/callbacks.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::runtime {
class Agent;
class LlmAgent;
}  // namespace ruvak::runtime

namespace ruvak::agentkit {

struct HarnessAgentConfig {
  std::string name;  // empty: "lead"; otherwise used as it is
  std::string description;
  std::string instruction;  // the agent's own instruction, after the harness instruction
  std::vector<runtime::ToolPtr> tools;
  std::vector<runtime::ToolsetPtr> toolsets;
  std::vector<std::shared_ptr<runtime::Agent>> sub_agents;
  genai::ModelPtr model;  // required
  std::vector<runtime::BeforeToolCallback> before_tool_callbacks;
  std::vector<runtime::AfterToolCallback> after_tool_callbacks;
  std::vector<runtime::OnToolErrorCallback> on_tool_error_callbacks;
  std::vector<runtime::BeforeModelCallback> before_model_callbacks;
  std::vector<runtime::AfterModelCallback> after_model_callbacks;
};

// The fixed harness instruction (3,776 bytes, no final line feed).
std::string_view harness_instruction();

// Builds the agent: its instruction is the harness instruction alone, or the
// harness instruction, two line feeds and the agent's own instruction; tools,
// toolsets, sub-agents, model and the five callback lists are passed on in
// their order. Fails with "agentkit.New: Model required" without a model;
// the runtime's errors are returned unchanged.
Result<std::shared_ptr<runtime::LlmAgent>> make_agent(HarnessAgentConfig cfg);

}  // namespace ruvak::agentkit
