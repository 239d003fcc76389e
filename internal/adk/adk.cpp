/*
 * Sets one flag in the call's actions; the runtime acts on it.
 */
#include "internal/adk/adk.hpp"

#include "platform/runtime/contexts.hpp"

namespace ruvak::adk {

void end_turn_after_tool_call(runtime::ToolContext& tc) { tc.actions().skip_summarization = true; }

}  // namespace ruvak::adk
