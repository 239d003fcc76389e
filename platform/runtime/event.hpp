// Events: what an agent run produces, one record per model answer (or
// streamed piece of one) and per batch of tool results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timeutil.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::runtime {

// Author of the events that carry the user's own message.
inline constexpr std::string_view kUserAuthor = "user";

// Side effects that travel with an event: set by tools and callbacks through
// their context and applied by the runtime.
struct EventActions {
  // Session state changes, key to new value; applied to the session when the
  // event is stored.
  nlohmann::json state_delta = nlohmann::json::object();
  // End the model's turn after this tool call: the tool results are stored
  // and yielded, and the model is not called again in this invocation.
  bool skip_summarization = false;
  // Hand the conversation to the named agent after this step.
  std::string transfer_to_agent;

  // Folds `o` into this one: state keys of `o` win, flags are or-ed, a
  // non-empty transfer target of `o` replaces ours.
  void merge(const EventActions& o);
  bool empty() const;
};

struct Event {
  std::string id;             // unique per event
  std::string invocation_id;  // the run that produced it
  std::string author;         // agent name, or "user"
  std::optional<genai::Content> content;
  bool partial = false;        // a streamed piece; never stored in the session
  bool turn_complete = false;  // the model finished its answer
  std::string finish_reason;
  std::string error_code;  // set when the model reported a failure in its answer
  std::string error_message;
  std::optional<genai::UsageMetadata> usage_metadata;
  EventActions actions;
  TimePoint timestamp{};

  // A fresh event with a new id and the current time.
  static Event make(std::string invocation_id, std::string author);

  std::vector<const genai::FunctionCall*> function_calls() const;
  std::vector<const genai::FunctionResponse*> function_responses() const;
  // The text parts of the content joined without separator ("" without content).
  std::string text() const;
  // True for an event that ends the agent's answer: not partial, and either
  // without function calls and responses, or marked to end the turn.
  bool is_final_response() const;
};

}  // namespace ruvak::runtime
