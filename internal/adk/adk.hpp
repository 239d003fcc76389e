// The end-of-turn mark for tools and tool callbacks.
#pragma once

namespace ruvak::runtime {
class ToolContext;
}

namespace ruvak::adk {

// Marks the current tool call so that the model is not called again after its
// result: the agent's turn ends with this call. Several calls of one model
// response may set it; one is enough.
void end_turn_after_tool_call(runtime::ToolContext& tc);

}  // namespace ruvak::adk
