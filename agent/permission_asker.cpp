#include "agent/permission_asker.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

namespace {

// The arguments as an object; text that is empty or does not parse as an
// object gives an object without keys.
nlohmann::json parse_args(std::string_view args_json) {
  if (args_json.empty()) return nlohmann::json::object();
  auto parsed = ruvak::json::parse(args_json);
  if (!parsed.ok() || !parsed->is_object()) return nlohmann::json::object();
  return std::move(parsed).value();
}

// A string argument; absent or not a string gives "".
std::string str_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The last element of a slash-separated path, trailing slashes ignored.
std::string_view last_element(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The item file names that a registry item directory holds, with the kind
// each one marks.
const char* known_item_kind(std::string_view lower_name) {
  if (lower_name == "a2a.json") return "a2a";
  if (lower_name == "agent.md") return "agent";
  if (lower_name == "mcp.json") return "mcp";
  if (lower_name == "agent.json") return "agent";
  if (lower_name == "squad.json") return "squad";
  if (lower_name == "mcp.md") return "mcp";
  return nullptr;
}

// A value named in a question's title (a path): on the title's one line,
// as literal text.
std::string in_title(std::string_view v) { return askuser::literal(v, {.max = 400}); }

}  // namespace

std::string real_session_id(const runtime::CallbackContext& ctx) {
  std::string s = steer::steer_session_id(ctx.context());
  return s.empty() ? ctx.session_id() : s;
}

std::string session_choice(std::string_view tool) { return "Allow all " + std::string(tool) + " this session"; }

ToolCallSummary summarise_tool_call(std::string_view tool, std::string_view args_json) {
  const nlohmann::json args = parse_args(args_json);
  if (tool == "Bash") return {"Run shell command?", "sh", str_arg(args, "command")};
  if (tool == "Read") return {"Read file?", "", str_arg(args, "file_path")};
  if (tool == "Glob") return {"List files matching glob?", "", str_arg(args, "pattern")};
  if (tool == "Grep") return {"Search with grep?", "", str_arg(args, "pattern")};
  if (tool == "Edit") {
    return {"Edit file " + in_title(str_arg(args, "file_path")) + "?", "diff",
            "- " + str_arg(args, "old_string") + "\n+ " + str_arg(args, "new_string")};
  }
  if (tool == "Write") {
    std::string content = str_arg(args, "content");
    while (!content.empty() && content.back() == '\n') content.pop_back();
    return {"Write file " + in_title(str_arg(args, "file_path")) + "?", "", content};
  }
  if (tool == "revert") return {"Revert file " + in_title(str_arg(args, "file_path")) + "?", "", ""};
  // A server names its own tools: a look-alike letter is shown escaped.
  return {"Allow " + askuser::code_span(tool, {.max = 400, .ascii = true}) + " call?", "json", std::string(args_json)};
}

std::string build_permission_prompt(std::string_view tool, std::string_view args_json, std::string_view reason) {
  ToolCallSummary s = summarise_tool_call(tool, args_json);
  std::string out = "**" + s.title + "**";
  // The whole detail: what is approved is what was shown, however long (the
  // dialogs scroll, the line front end prints every line).
  if (!s.detail.empty()) out += "\n\n" + askuser::code_block(s.lang, s.detail);
  // The reason is the gate's line: never more than one.
  if (!reason.empty()) out += "\n\n_" + askuser::literal(reason, {.max = std::string::npos}) + "_";
  return out;
}

std::string infer_install_kind(std::string_view path) {
  const std::string name = str::to_lower(last_element(path));
  if (const char* kind = known_item_kind(name)) return kind;
  if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0) return "command";
  return "skill";
}

std::string install_item_name(std::string_view path) {
  if (path.empty()) return "";
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view last = last_element(trimmed);
  if (known_item_kind(str::to_lower(last))) {
    std::string_view parent = trimmed.substr(0, trimmed.size() - last.size());
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    return std::string(last_element(parent));
  }
  size_t dot = last.rfind('.');
  return std::string(dot == std::string_view::npos ? last : last.substr(0, dot));
}

std::optional<askuser::QuestionItem> install_item_meta(std::string_view tool, std::string_view args_json) {
  if (tool != "install_remote_skill" && tool != "install_remote_item") return std::nullopt;
  const nlohmann::json args = parse_args(args_json);
  const std::string dir = str_arg(args, "dir_path");
  askuser::QuestionItem item;
  item.kind = tool == "install_remote_skill" ? std::string("skill") : infer_install_kind(dir);
  item.name = install_item_name(dir);
  item.source = str_arg(args, "registry_id");
  return item;
}

permissions::AskOutcome AskUserPermissionAsker::ask(runtime::ToolContext& ctx, const std::string& tool,
                                                    const std::string& args_json, const std::string& reason) {
  using permissions::AskOutcome;
  if (!reg_) return AskOutcome::Deny;
  const std::string session = real_session_id(ctx);
  if (session.empty()) return AskOutcome::Deny;
  const std::string for_session = session_choice(tool);

  askuser::Question q;
  q.kind = askuser::kKindSingle;
  q.prompt = build_permission_prompt(tool, args_json, reason);
  q.choices = {kPermDeny, kPermAllowOnce, for_session, kPermAllowProject, kPermAllowAlways};
  q.default_value = kPermAllowOnce;
  if (auto item = install_item_meta(tool, args_json)) {
    q.group = "install";
    q.item = std::move(item);
  }

  auto answer = reg_->ask(ctx.context(), session, std::move(q));
  if (!answer.ok() || answer->cancelled || answer->selected.empty()) return AskOutcome::Deny;
  const std::string& choice = answer->selected.front();
  if (choice == kPermAllowOnce) return AskOutcome::AllowOnce;
  if (choice == for_session) return AskOutcome::AllowToolSession;
  if (choice == kPermAllowProject) return AskOutcome::AllowProject;
  if (choice == kPermAllowAlways) return AskOutcome::AllowAlways;
  return AskOutcome::Deny;
}

}  // namespace ruvak::agent
