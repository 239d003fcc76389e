// The load recorder: while sessions run it notes, per session id, the soft
// skills the squad leads load and the tool calls that fail; when a session
// ends it judges the session, adds the loads and the verdict's tags to the
// usage statistics of the library root and publishes "session_reflected",
// which the precedents and curation listeners consume.
//
// Every generation registers its own recorder on the process bus. The
// recorders of one bus share their sessions, and an event is handled by the
// oldest open generation that takes it, so a session is counted and
// reflected once however many generations are open.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/learning_signals.hpp"
#include "internal/events/bus.hpp"

namespace ruvak::agent {

// Maps (user id, session id) to the session key.
using SessionKeyFn = softskills::SessionKeyFn;

// The key used without a key function: user, "_" and session when both are
// given, the one given when the other is empty, "" when both are.
std::string joined_session_key(std::string_view user, std::string_view session);

// Subscribes "after_tool", "tool_error" and "session_end", in that order, and
// returns the subscriptions; none without a bus. `root` is the soft-skill
// library (where _stats.json lives), `leaders` the lead names whose loads
// count (empty names dropped), `logs_dir` where the feedback, state-log and
// conversation files are.
std::vector<events::Subscription> register_load_recorder_hook(const std::shared_ptr<events::Bus>& bus,
                                                              const std::string& root,
                                                              const std::vector<std::string>& leaders,
                                                              SessionKeyFn key_fn, const std::string& logs_dir);

// Publishes "session_reflected" for a judged session: the ids and key, the
// loads (keys in load order), the verdict's class and tags, the tool errors
// (tool, agent, error, when), the last user messages and the answer.
void emit_session_reflected(events::Bus& bus, std::string_view user, std::string_view session,
                            std::string_view session_key, std::string_view feedback,
                            const std::vector<LoadedSkill>& loaded, const std::vector<ToolError>& tool_errors,
                            const softskills::Outcome& verdict, const SessionSignals& signals);

}  // namespace ruvak::agent
