// Whether a tool call's result reports a failure: what every front end asks
// before it marks a result as done ("✓") or failed ("✗").
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ruvak::agent {

// True for a result that is an error of the runtime (an "error" member), a
// cancelled call (`cancelled`, or a "cancelled" member that is true), or a
// text (the result itself, or its "output", "result", "content" or "error"
// member) that begins with one of the failure prefixes the tools, the
// permission gate and the user hooks write: "Error", "[DENIED]",
// "[REJECTED BY USER]", "[BLOCKED BY HOOK]", or that ends the way a shell
// run that printed and then failed ends: a last line "Error: exit status N"
// or "Error: signal: NAME" (before the note on output cut off). A command
// that succeeds and prints such a line last is taken for a failure too.
bool tool_result_failed(const nlohmann::json& result, bool cancelled = false);

// The mark of a failed tool result, the same in every view of it.
inline constexpr std::string_view kFailedMark = "\u2717";

// Every source of the front ends that shows tool results. Each asks
// tool_result_failed and marks a failed result with kFailedMark; a test
// finds sources that show results and are not listed.
struct ToolResultView {
  std::string_view source;  // relative to the repository
  std::string_view what;
};
const std::vector<ToolResultView>& tool_result_views();

}  // namespace ruvak::agent
