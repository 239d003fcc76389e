// Sub-agent boundaries on the bus: a sub-agent runs as a tool of the agent
// that mounts it, so its start and end reach the bus only as tool events.
// register_sub_agent_boundary turns the tool events of sub-agent tools into
// "subagent_start" (from "before_tool") and "subagent_end" (from
// "after_tool", or from "tool_error" for a failed call). A failed call's
// "after_tool", which follows its "tool_error" without output, announces
// nothing more, so every call ends exactly once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/events/bus.hpp"

namespace ruvak::agent {

// Subscribes the three listeners ("before_tool", "after_tool", "tool_error",
// in that order) for the sub-agents named in `names` (compared exactly) and
// returns their subscriptions; none when the bus is absent or no name is
// given.
std::vector<events::Subscription> register_sub_agent_boundary(const std::shared_ptr<events::Bus>& bus,
                                                              const std::vector<std::string>& names);

}  // namespace ruvak::agent
