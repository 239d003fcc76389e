// Whether a tool call's result reports a failure: what every front end asks
// before it marks a result as done ("✓") or failed ("✗").
#pragma once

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

}  // namespace ruvak::agent
