// Permission questions: the permission gate's asker puts a tool call that a
// rule or mode sends to the user as a single-choice question through the
// ask-user registry, in the user's session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/askuser/askuser.hpp"
#include "internal/permissions/gate.hpp"

namespace ruvak::runtime {
class CallbackContext;
}

namespace ruvak::agent {

// The session under which a call files per-session state and asks its
// questions: the user's session carried in the turn's context (also inside
// sub-agents, which run in sessions of their own), else the context's own.
std::string real_session_id(const runtime::CallbackContext& ctx);

// The choices of a permission question, in the order shown.
inline constexpr const char* kPermDeny = "Deny";
inline constexpr const char* kPermAllowOnce = "Allow once (this call)";
inline constexpr const char* kPermAllowProject = "Allow in this project";
inline constexpr const char* kPermAllowAlways = "Allow always";
// "Allow all <tool> this session".
std::string session_choice(std::string_view tool);

class AskUserPermissionAsker final : public permissions::Asker {
 public:
  explicit AskUserPermissionAsker(std::shared_ptr<askuser::Registry> reg) : reg_(std::move(reg)) {}

  // Asks in real_session_id and waits for the answer or the end of the turn.
  // No registry, no session, an error, a cancelled or empty answer, or an
  // answer that matches no choice: Deny.
  permissions::AskOutcome ask(runtime::ToolContext& ctx, const std::string& tool, const std::string& args_json,
                              const std::string& reason) override;

 private:
  std::shared_ptr<askuser::Registry> reg_;
};

// What a question shows of a call.
struct ToolCallSummary {
  std::string title;
  std::string lang;    // the fence's language tag; may be empty
  std::string detail;  // the fenced text; empty: no block
};

// The title, language tag and detail of a call, by tool: Bash, Read, Glob,
// Grep, Edit, Write and revert have their own; any other tool shows its raw
// arguments as JSON.
ToolCallSummary summarise_tool_call(std::string_view tool, std::string_view args_json);

// Markdown: the bold title, the whole detail in a fenced block (its line
// breaks kept), the reason in italics on one line.
std::string build_permission_prompt(std::string_view tool, std::string_view args_json, std::string_view reason);

// The registry item a question about installing from a registry shows:
// install_remote_skill and install_remote_item only; none for other tools.
std::optional<askuser::QuestionItem> install_item_meta(std::string_view tool, std::string_view args_json);
// The kind of registry item a path names, from its last element.
std::string infer_install_kind(std::string_view path);
// The item's name: the directory holding a known item file, else the last
// element without its extension.
std::string install_item_name(std::string_view path);

}  // namespace ruvak::agent
