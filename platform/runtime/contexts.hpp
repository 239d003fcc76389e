// The contexts handed to agents, callbacks and tools.
//
// InvocationContext: one run of an agent over one user message (one
// invocation): the request Context, the invocation id, the agent, the session
// and the plugins.
// CallbackContext: what a model callback sees of the invocation, plus the
// actions it may set (state changes, end of turn, transfer).
// ToolContext: a CallbackContext for one tool call, with the call's id.
//
// The request Context (with its values: cancellation, deadline, and whatever
// the front end stored, such as the user's session) travels unchanged into
// every callback and tool through context().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/event.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::runtime {

class Agent;
struct Plugin;
using PluginPtr = std::shared_ptr<Plugin>;

enum class StreamingMode {
  None,  // the model answers in one piece
  SSE,   // the model streams: partial events, then one final event
};

// Settings of one run.
struct RunConfig {
  StreamingMode streaming_mode = StreamingMode::None;
};

// One invocation. Built by the runner; tests and callers that drive callbacks
// directly may build one themselves. `agent` and `session` may be absent.
struct InvocationContext {
  Context ctx;
  std::string invocation_id;
  Agent* agent = nullptr;  // not owned; the runner keeps the agent alive
  SessionPtr session;
  SessionService* session_service = nullptr;  // not owned
  std::optional<genai::Content> user_content;
  RunConfig run_config;
  const std::vector<PluginPtr>* plugins = nullptr;  // not owned; may be null

  // The agent's name, "" without an agent.
  std::string agent_name() const;
  // The session's ids, "" without a session.
  const std::string& user_id() const;
  const std::string& session_id() const;
  const std::string& app_name() const;
};

// A new invocation id ("e-" followed by a random UUID).
std::string new_invocation_id();

class CallbackContext {
 public:
  explicit CallbackContext(InvocationContext& inv) : inv_(&inv) {}
  virtual ~CallbackContext() = default;
  CallbackContext(const CallbackContext&) = delete;
  CallbackContext& operator=(const CallbackContext&) = delete;

  InvocationContext& invocation() const { return *inv_; }
  // The request context of the run, with its values.
  const Context& context() const { return inv_->ctx; }
  const std::string& invocation_id() const { return inv_->invocation_id; }
  std::string agent_name() const { return inv_->agent_name(); }
  const std::string& user_id() const { return inv_->user_id(); }
  const std::string& session_id() const { return inv_->session_id(); }
  const std::string& app_name() const { return inv_->app_name(); }
  // The user's message that started the invocation; null when none.
  const genai::Content* user_content() const { return inv_->user_content ? &*inv_->user_content : nullptr; }

  // Session state as this step sees it: the stored state with the changes
  // made through this context over it.
  std::optional<nlohmann::json> state_get(std::string_view key) const;
  // Records a state change; it is stored with the step's event.
  void state_set(const std::string& key, nlohmann::json value);
  // The merged state (an object).
  nlohmann::json state() const;

  // The actions this step sets. A tool ends the model's turn with
  // actions().skip_summarization = true and hands the conversation on with
  // actions().transfer_to_agent.
  EventActions& actions() { return actions_; }
  const EventActions& actions() const { return actions_; }

 private:
  InvocationContext* inv_;
  EventActions actions_;
};

class ToolContext : public CallbackContext {
 public:
  ToolContext(InvocationContext& inv, std::string function_call_id)
      : CallbackContext(inv), function_call_id_(std::move(function_call_id)) {}
  // The id of the function call being answered ("" when the model gave none).
  const std::string& function_call_id() const { return function_call_id_; }

 private:
  std::string function_call_id_;
};

}  // namespace ruvak::runtime
