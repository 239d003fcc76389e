// An agent offered to another agent as a tool.
//
// The tool has the agent's name and description and one required argument,
// `request` (a string). Each call runs the agent once, streamed, in a new
// session of its own (user id of the calling context, state copied from the
// calling session without the runtime's reserved keys), through a runner
// without plugins, and returns {"result": text}: the text parts of the last
// stored event that has content, joined. The calling request Context travels
// into the run, so cancelling the caller's turn cancels the agent.
//
// With skip_summarization set, the call also ends the caller's model turn:
// the agent's answer is the caller's last word.
#pragma once

#include <memory>

#include "platform/runtime/agent.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::runtime {

struct AgentToolConfig {
  bool skip_summarization = false;
};

// The tool over `agent` (which must be present).
ToolPtr make_agent_tool(AgentPtr agent, AgentToolConfig cfg = {});

}  // namespace ruvak::runtime
