// Mid-turn steering: the "steer" plugin hands the steering notes the user
// typed while a turn runs to the lead's next model call, and the steer yield
// makes a running sub-agent stop and give control back to its lead as soon
// as such a note is waiting.
//
// The user's session is found through the steering-session key of the turn's
// context (steer::with_steer_session), so sub-agents, which run in sessions of
// their own, look at the notes of the session the user types into.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/genai/genai.hpp"
#include "platform/runtime/callbacks.hpp"

namespace ruvak::steer {
class Store;
}

namespace ruvak::agent {

// The line in front of delivered notes (it ends in one line feed).
inline constexpr std::string_view kSteerPrefix =
    "[The user sent the following while you were working \u2014 take it into account:]\n";

// What a sub-agent answers in its model's place when a note is waiting.
inline constexpr std::string_view kSteerInterruption =
    "[Interrupted: the user sent new information while I was working, so I stopped and returned control to you "
    "(the coordinator) to decide how to proceed. I have not seen the new information.]";
// Put between the interruption and the sub-agent's last text, when it has any.
inline constexpr std::string_view kSteerSalvageHeader =
    "\n\nWork completed before the interruption (salvage or discard as you see fit):\n";

// The plugin named `name` with one before-model callback: it drains the
// pending notes of the user's session (the steering-session key of the
// call's context, else the call's own session) and adds them to the request.
runtime::PluginPtr steer_plugin(std::string name, std::shared_ptr<steer::Store> store);

// Adds the notes to the request as one text part: appended to the last
// content when its role is "user", else as a new user content at the end.
// Nothing happens without notes.
void inject_steering(genai::LLMRequest& req, const std::vector<std::string>& notes);

// The newest model text of `contents`: walking back from the newest, the
// first content of role "model" whose parts' texts, joined and trimmed, are
// not empty; "" when none.
std::string last_assistant_text(const std::vector<genai::Content>& contents);

// The steer yield of sub-agents: when the user's session (steering-session
// key only) has a pending note, answers in the model's place with the
// interruption text, followed by the salvage header and the sub-agent's last
// text when it wrote any, and so ends the sub-agent's run. The notes stay
// queued for the lead.
runtime::BeforeModelCallback sub_agent_steer_yield(std::shared_ptr<steer::Store> store);

}  // namespace ruvak::agent
