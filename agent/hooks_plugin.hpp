// The user's hooks in turns: the "hooks" plugin runs "UserPromptSubmit",
// "Stop", "PreToolUse" and "PostToolUse" around a squad's runs and its
// lead's tool calls; sub-agents get the two tool callbacks on their own
// lists; the bus-driven events ("SubagentStop", "SessionStart",
// "SessionEnd", "PreCompact", "Notification") are subscribed once per
// process.
//
// Only blocking and asking act, with the context that "UserPromptSubmit"
// adds to the prompt: a hook can refuse a tool call, have the user asked
// about it, annotate a tool result, refuse a prompt or add context to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/events/bus.hpp"
#include "internal/paths/paths.hpp"
#include "platform/runtime/callbacks.hpp"

namespace ruvak::askuser {
class Registry;
}
namespace ruvak::attest {
class Store;
}
namespace ruvak::hooks {
class Reloader;
struct Command;
using Hold = std::function<std::string(const Command&, std::string& dir)>;
}  // namespace ruvak::hooks
namespace ruvak::hookstate {
class Store;
}

namespace ruvak::agent {

class Infrastructure;

// What every hook callback shares; only the reloader is required.
struct HookServices {
  std::shared_ptr<hooks::Reloader> reloader;
  std::shared_ptr<askuser::Registry> registry;  // none: an "ask" is refused
  std::shared_ptr<hookstate::Store> state;
  std::shared_ptr<attest::Store> attestations;
  paths::Env env;  // RUVAK_NON_INTERACTIVE is read from it at every escalation
  // The commands that wait for the project's trust, and where the others run
  // until then (Infrastructure::hook_hold). A held "PreToolUse" command may
  // have guarded the call: the call is asked. A held "UserPromptSubmit"
  // command may have refused the prompt: the user is asked whether to send
  // it without it, and without anybody to ask it is not sent.
  hooks::Hold hold;
};

// Texts the model reads in place of a refused tool call.
inline constexpr std::string_view kHookBlockedDefault = "blocked by PreToolUse hook";
inline constexpr std::string_view kHookAskDefault = "a PreToolUse hook asked for confirmation";
inline constexpr std::string_view kHookAllowChoice = "Allow this once";
inline constexpr std::string_view kHookDenyChoice = "Deny";
// The choices when a "UserPromptSubmit" hook is held (it waits for the
// project's trust): the prompt is sent without it only on the first. Without
// anybody to ask it is not sent, and the turn's error says why.
inline constexpr std::string_view kPromptSendChoice = "Send it without the hook";
inline constexpr std::string_view kPromptKeepChoice = "Do not send it";

// The process's hook services (its reloader is built on the first call).
HookServices hook_services(Infrastructure& infra, const paths::Env& env);

// RUVAK_NON_INTERACTIVE, trimmed and lower-cased, is "1", "on", "yes" or
// "true": nobody is there to answer a question.
bool non_interactive(const paths::Env& env);

// The plugin named "hooks"; none without a reloader or for the router squad.
runtime::PluginPtr hooks_plugin(const HookServices& services, bool router_squad);

struct HookToolCallbacks {
  runtime::BeforeToolCallback before;  // "PreToolUse"
  runtime::AfterToolCallback after;    // "PostToolUse"
};

// The two tool callbacks by themselves, for sub-agents; empty without a
// reloader.
HookToolCallbacks hook_tool_callbacks(const HookServices& services);

// Subscribes the bus-driven hook events: "subagent_end" runs
// "SubagentStop" (subject: the sub-agent), "session_start" "SessionStart",
// "session_end" "SessionEnd", "compression_start" "PreCompact" (subject: the
// trigger), each on the publishing thread, and "ask_user" runs
// "Notification" on a thread of its own. Outcomes are dropped. None without
// a bus or a reloader.
std::vector<events::Subscription> wire_hook_listeners(const std::shared_ptr<events::Bus>& bus,
                                                      const std::shared_ptr<hooks::Reloader>& reloader,
                                                      hooks::Hold hold = {});

}  // namespace ruvak::agent
