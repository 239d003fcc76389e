#include "agent/tool_outcome.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/tools/bash.hpp"

namespace ruvak::agent {

namespace {

// Every prefix with which a result tells the model that the call failed.
constexpr std::array<std::string_view, 4> kFailurePrefixes = {"Error", "[DENIED]", "[REJECTED BY USER]",
                                                              "[BLOCKED BY HOOK]"};

// The members of a result object that hold its text.
constexpr std::array<const char*, 4> kTextMembers = {"output", "result", "content", "error"};

// The last line of a shell run that printed and then failed: the output,
// then "Error: exit status N" or "Error: signal: NAME", then perhaps the
// note that a background process held the output open.
bool ends_with_shell_failure(std::string_view text) {
  if (text.ends_with(tools::kCutOffNote) && text.size() > tools::kCutOffNote.size() &&
      text[text.size() - tools::kCutOffNote.size() - 1] == '\n')
    text.remove_suffix(tools::kCutOffNote.size() + 1);
  const size_t nl = text.rfind('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view last = text.substr(nl + 1);
  if (last.starts_with("Error: signal: ")) return last.size() > 15;
  constexpr std::string_view kExit = "Error: exit status ";
  if (!last.starts_with(kExit) || last.size() == kExit.size()) return false;
  for (char c : last.substr(kExit.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

bool text_failed(std::string_view text) {
  for (auto p : kFailurePrefixes) {
    if (text.starts_with(p)) return true;
  }
  return ends_with_shell_failure(text);
}

}  // namespace

const std::vector<ToolResultView>& tool_result_views() {
  static const std::vector<ToolResultView> kViews = {
      {"cmd/cli/cli.cpp", "the line front end's line for each tool result"},
      {"cmd/tui/turns.cpp", "the chat's line for each tool result of the session's squad"},
      {"cmd/tui/trace.cpp", "the trace pane, and the chat's lines for sub-agents' tools"},
  };
  return kViews;
}

bool tool_result_failed(const nlohmann::json& result, bool cancelled) {
  if (cancelled) return true;
  if (result.is_string()) return text_failed(result.get_ref<const std::string&>());
  if (!result.is_object()) return false;
  if (auto it = result.find("error"); it != result.end()) {
    const auto& e = *it;
    if (e.is_string() ? !e.get_ref<const std::string&>().empty() : e.is_boolean() ? e.get<bool>() : !e.is_null())
      return true;
  }
  if (auto it = result.find("cancelled"); it != result.end() && it->is_boolean() && it->get<bool>()) return true;
  for (const char* key : kTextMembers) {
    auto it = result.find(key);
    if (it != result.end() && it->is_string() && text_failed(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

}  // namespace ruvak::agent
