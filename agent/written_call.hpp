// Routing calls that the router wrote into its reply instead of calling the
// tool: "route_to_squad(squad="x", reason="y")", or a bare JSON object with a
// `squad` member (possibly inside a code fence). Manager::resolve_router_hop_text
// turns them into real directives or a correction; these are its readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruvak::agent {

// What a reply's written call asked for.
struct WrittenIntent {
  std::string name;   // the written tool name, lower-cased
  std::string squad;  // as written
  std::string third;  // the reason (or, for a JSON object, the request when given)
  bool found = false;

  bool operator==(const WrittenIntent&) const = default;
};

// The text shown instead of raw call syntax when no route could be made.
inline constexpr char kRouterApology[] =
    "Sorry — I could not work out which part of the system should handle that. Could you rephrase your request, or "
    "say which area it concerns?";

// The first written call name ("route_to_squad", "ask_squad",
// "handoff_to_router", "ask_user": a whole word followed by optional blanks
// and "("), lower-cased; "" when none.
std::string written_tool_call_name(std::string_view text);

// A written call with its squad and reason arguments, else a JSON object read
// by written_args_object.
WrittenIntent parse_written_intent(std::string_view text);

// A JSON object (bare or fenced) with a non-empty string `squad`: with a
// non-empty `request` it reads as "ask_squad", else as "route_to_squad" with
// its `reason`. Member names match in any letter case.
WrittenIntent written_args_object(std::string_view text);

// The text trimmed, without a surrounding ``` fence and its language line.
std::string strip_code_fence(std::string_view text);

// Each text escaped so that a regular expression matches it literally.
std::vector<std::string> quote_all(const std::vector<std::string>& texts);

// The correction for a router that wrote `name(...)` instead of calling it.
std::string written_call_correction(std::string_view name);

}  // namespace ruvak::agent
