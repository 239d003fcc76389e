// Soft-skill loads of sub-agents: every load is counted in the usage
// statistics at once (once per sub-agent session and skill) and attached to
// the sub-agent call that was open when it happened; when the lead's run ends,
// the skills of each call of that run are tagged from how the call ended and
// how the lead reacted to it. Keys are "<sub-agent>/<skill>".
//
// As with the load recorder, the listeners of all open generations on one bus
// share their runs and counted loads, and the oldest open generation that
// takes an event handles it, so nothing is counted twice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/events/bus.hpp"

namespace ruvak::agent {

// Subscribes "after_tool", "tool_error", "subagent_start", "subagent_end",
// "after_model" and "run_end", in that order, and returns the subscriptions;
// none without a bus or without a non-empty sub-agent name. `root` is the
// soft-skill library where _stats.json lives; `leaders` the lead names whose
// model texts are read as reactions.
std::vector<events::Subscription> register_sub_agent_load_hook(const std::shared_ptr<events::Bus>& bus,
                                                               const std::string& root,
                                                               const std::vector<std::string>& sub_agents,
                                                               const std::vector<std::string>& leaders);

// A sub-agent call's result as text: the first non-empty string among
// "result", "text", "output" and "summary"; else every non-empty string value
// followed by a space, trimmed; "" for anything but an object.
std::string output_as_text(const nlohmann::json& output);

// The text of a model response as the events carry it: the texts of its
// content's parts concatenated; a plain string as it is.
std::string extract_assistant_text(const nlohmann::json& response);

}  // namespace ruvak::agent
