// Callback shapes and plugins.
//
// A callback that returns a value (Replacement holding something) takes the
// place of the step it guards, and the runtime stops the chain there:
//   - before-model: the value answers in the model's place (no model call);
//   - after-model: the value replaces the model's response;
//   - before-tool: the value is the call's result (the tool does not run);
//   - after-tool: the value replaces the call's result;
//   - on-tool-error: the value replaces the error as the call's result;
//   - before-run: the value is the invocation's answer (the agent does not run);
//   - on-user-message: the value replaces the user's message.
// Returning std::nullopt goes on with the next callback. Returning an error
// fails a model step (the run ends with it) or a tool call (the error becomes
// the call's error result).
//
// Order: for each kind, the plugins' callbacks run first, in plugin order,
// then the agent's own list in its order; the first replacement ends both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::runtime {

class CallbackContext;
class ToolContext;
class Tool;
struct InvocationContext;

template <typename T>
using Replacement = Result<std::optional<T>>;

using BeforeModelCallback =
    std::function<Replacement<genai::LLMResponse>(CallbackContext& ctx, genai::LLMRequest& req)>;
// `resp` is null when the model failed; `err` is null when it did not.
using AfterModelCallback = std::function<Replacement<genai::LLMResponse>(
    CallbackContext& ctx, const genai::LLMResponse* resp, const Error* err)>;
using BeforeToolCallback =
    std::function<Replacement<nlohmann::json>(ToolContext& ctx, Tool& tool, const nlohmann::json& args)>;
// `result` is null after a failure that nothing replaced; `err` is null when
// the call did not fail.
using AfterToolCallback = std::function<Replacement<nlohmann::json>(
    ToolContext& ctx, Tool& tool, const nlohmann::json& args, const nlohmann::json* result, const Error* err)>;
using OnToolErrorCallback = std::function<Replacement<nlohmann::json>(ToolContext& ctx, Tool& tool,
                                                                      const nlohmann::json& args, const Error& err)>;
using BeforeRunCallback = std::function<Replacement<genai::Content>(InvocationContext& ictx)>;
using AfterRunCallback = std::function<void(InvocationContext& ictx)>;
using OnUserMessageCallback =
    std::function<Replacement<genai::Content>(InvocationContext& ictx, const genai::Content& msg)>;

// A plugin: a name and any of the callbacks, run by the runner around every
// run, model call and tool call of its root agent. Empty callbacks are skipped.
struct Plugin {
  std::string name;
  OnUserMessageCallback on_user_message;
  BeforeRunCallback before_run;
  AfterRunCallback after_run;
  BeforeModelCallback before_model;
  AfterModelCallback after_model;
  BeforeToolCallback before_tool;
  AfterToolCallback after_tool;
  OnToolErrorCallback on_tool_error;
  // Called by Runner::close.
  std::function<Status()> close;
};

using PluginPtr = std::shared_ptr<Plugin>;

}  // namespace ruvak::runtime
