#include "internal/adk/adk.hpp"

#include "platform/runtime/contexts.hpp"

namespace ruvak::adk {

void EndTurnAfterToolCall(runtime::ToolContext& tc) { tc.actions().skip_summarization = true; }

}  // namespace ruvak::adk
