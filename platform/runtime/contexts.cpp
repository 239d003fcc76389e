/*
 * Resolves an invocation's ids and layers a step's pending state changes over the stored session
 * state. Writes go to the step's state_delta and leave the session alone, while reads look at
 * both, so a step sees its own changes at once.
 */
#include "platform/runtime/contexts.hpp"

#include "base/random.hpp"
#include "platform/runtime/agent.hpp"

namespace ruvak::runtime {

namespace {
// Never destroyed: no work for it at exit.
const std::string& empty_text() {
  static const auto* s = new std::string();
  return *s;
}
}  // namespace

std::string InvocationContext::agent_name() const { return agent ? agent->name() : std::string(); }

// Returns a reference, so the fallback has to outlive the call; a temporary string would dangle.
const std::string& InvocationContext::user_id() const { return session ? session->user_id() : empty_text(); }

const std::string& InvocationContext::session_id() const { return session ? session->id() : empty_text(); }

const std::string& InvocationContext::app_name() const { return session ? session->app_name() : empty_text(); }

std::string new_invocation_id() { return "e-" + rnd::uuid_v4(); }

std::optional<nlohmann::json> CallbackContext::state_get(std::string_view key) const {
  if (actions_.state_delta.is_object()) {
    auto it = actions_.state_delta.find(key);
    // A key set to null in the delta yields a JSON null, not nullopt, and hides the stored value.
    if (it != actions_.state_delta.end()) return *it;
  }
  if (!inv_->session) return std::nullopt;
  return inv_->session->state_value(key);
}

void CallbackContext::state_set(const std::string& key, nlohmann::json value) {
  if (!actions_.state_delta.is_object()) actions_.state_delta = nlohmann::json::object();
  actions_.state_delta[key] = std::move(value);
}

nlohmann::json CallbackContext::state() const {
  nlohmann::json s = inv_->session ? inv_->session->state() : nlohmann::json::object();
  if (actions_.state_delta.is_object()) {
    // Stored {a:1, b:2} with delta {b:3} gives {a:1, b:3}.
    for (auto it = actions_.state_delta.begin(); it != actions_.state_delta.end(); ++it) s[it.key()] = it.value();
  }
  return s;
}

}  // namespace ruvak::runtime
