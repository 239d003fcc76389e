// The precedents hook: when a session has been reflected, the goal and
// decisions of its state log (<logs>/agent_statelog_<session key>.json) are
// indexed in the precedents store, so later sessions can recall them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/load_recorder.hpp"
#include "internal/events/bus.hpp"
#include "internal/precedents/precedents.hpp"

namespace ruvak::agent {

// Subscribes one handler to "session_reflected" and to "session_index_now",
// in that order, and returns the two subscriptions; none without a bus or a
// store. A payload needs non-empty "user_id" and "session_id"; its
// "session_key" names the state log when given, else the key function's key.
// The handler runs on the publishing thread and waits for the indexing.
std::vector<events::Subscription> register_precedents_hook(const std::shared_ptr<events::Bus>& bus,
                                                           std::shared_ptr<precedents::Store> store,
                                                           SessionKeyFn key_fn, const std::string& logs_dir);

}  // namespace ruvak::agent
