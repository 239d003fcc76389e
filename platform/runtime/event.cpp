/*
 * Creates events, combines the actions of several steps, and answers questions about an event's
 * content, treating absent content as having no calls, responses or text.
 */
#include "platform/runtime/event.hpp"

#include "base/random.hpp"

namespace ruvak::runtime {

// The later actions win key by key: {a:1} merged with {a:2, b:3} gives {a:2, b:3}. The skip flag
// stays set once either side has it, and an empty transfer target keeps the earlier one.
void EventActions::merge(const EventActions& o) {
  if (o.state_delta.is_object()) {
    if (!state_delta.is_object()) state_delta = nlohmann::json::object();
    for (auto it = o.state_delta.begin(); it != o.state_delta.end(); ++it) state_delta[it.key()] = it.value();
  }
  skip_summarization = skip_summarization || o.skip_summarization;
  if (!o.transfer_to_agent.empty()) transfer_to_agent = o.transfer_to_agent;
}

bool EventActions::empty() const {
  return (!state_delta.is_object() || state_delta.empty()) && !skip_summarization && transfer_to_agent.empty();
}

Event Event::make(std::string invocation_id, std::string author) {
  Event e;
  e.id = rnd::uuid_v4();
  e.invocation_id = std::move(invocation_id);
  e.author = std::move(author);
  e.timestamp = now();
  return e;
}

std::vector<const genai::FunctionCall*> Event::function_calls() const {
  if (!content) return {};
  return content->function_calls();
}

std::vector<const genai::FunctionResponse*> Event::function_responses() const {
  std::vector<const genai::FunctionResponse*> out;
  if (!content) return out;
  for (const auto& p : content->parts) {
    // Points into this event's own content, so the pointer must not outlive the event or a change
    // to its parts.
    if (p.function_response) out.push_back(&*p.function_response);
  }
  return out;
}

std::string Event::text() const { return content ? content->text() : std::string(); }

bool Event::is_final_response() const {
  if (partial) return false;
  // Tested after partial and before the content, so a complete event that carries a function
  // response still counts as final when the flag is set.
  if (actions.skip_summarization) return true;
  return function_calls().empty() && function_responses().empty();
}

}  // namespace ruvak::runtime
