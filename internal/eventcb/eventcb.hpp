// Agent-runtime callbacks that publish run, model and tool events on the bus.
//
// agent_callbacks makes the five model and tool callbacks ("before_tool",
// "after_tool", "tool_error", "before_model", "after_model"); squad assembly
// attaches them to every sub-agent. plugin_with_options wraps them, with a
// before-run and an after-run callback ("run_start", "run_end"), into the
// "events" plugin that goes first in every squad's runner. The callbacks only
// observe: they never replace, refuse or change a call.
//
// Durations: each agent_callbacks call makes its own pair of timing tables.
// A tool call's start is filed under "<agent>||<tool>::<args>" (the argument
// map in its default printed form), a model call's under
// "<agent>||<invocation id>". A failed tool call publishes "tool_error" (which
// drops the filed start) and then "after_tool" with a zero duration. Partial
// streamed responses publish nothing; the final one publishes "after_model"
// with the duration since "before_model".
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "internal/events/bus.hpp"
#include "platform/runtime/callbacks.hpp"

namespace ruvak::eventcb {

struct PluginOptions {
  // "before_model" carries the whole model request under "request".
  bool include_model_request = false;
};

// The five callbacks, in the order the runtime's callback lists use them.
struct AgentCallbackSet {
  runtime::BeforeToolCallback before_tool;
  runtime::AfterToolCallback after_tool;
  runtime::OnToolErrorCallback on_tool_error;
  runtime::BeforeModelCallback before_model;
  runtime::AfterModelCallback after_model;
};

// Callbacks publishing on `bus`. A null bus gives callbacks that publish nothing.
AgentCallbackSet agent_callbacks(std::shared_ptr<events::Bus> bus, bool include_model_request);

// The plugin named `name` with the five callbacks and the run callbacks.
// Never fails; the result type leaves room for plugins that can.
Result<runtime::PluginPtr> plugin_with_options(std::shared_ptr<events::Bus> bus, std::string name, PluginOptions opts);

// "<tool>::<args in default printed form>", the timing key of a tool call
// within one agent.
std::string tool_key(const std::string& tool, const nlohmann::json& args);

}  // namespace ruvak::eventcb
