/*
 * Carries a question from a tool call to the user and the answer back as JSON. The arguments are
 * decoded into an AskUserIn, validated, and copied into an askuser::Question, on which the
 * registry's ask blocks until it has an answer. A failure in decoding or validation returns before
 * the registry is touched, so a malformed question is not shown. The tool shares ownership of the
 * registry and keeps nothing of its own between calls.
 */
#include "internal/tools/ask_user.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/tools/builder.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::tools {

namespace {

// The argument declarations below carry empty descriptions, so this text alone explains them. The
// choice limits it states are enforced in validate_ask_user_in; change both together.
constexpr const char* kAskUserDescription =
    "Present a question to the user and wait for their answer. Use this tool whenever you need the user to make a "
    "choice or provide information before proceeding. Arguments: `kind` (string, required) — question type: "
    "\"single\" (choose one of 2-4 options), \"multi\" (choose one or more), \"text\" (free-text answer), or "
    "\"confirm\" (yes/no — safest first). `prompt` (string, required) — the question shown to the user (markdown). "
    "`choices` ([]string) — options for single/multi/confirm (required for those kinds; 2-4 items for "
    "single/confirm). `allow_text` (bool) — also accept free text alongside choices (single/multi only). `default` "
    "(string) — pre-suggested value. `timeout_seconds` (int) — override default timeout (0 = use default).";

// Stops at the first field that fails to read and returns that error.
Result<AskUserIn> decode(const nlohmann::json& a) {
  AskUserIn in;
  RUVAK_TRY(ruvak::json::read_field(a, "kind", in.kind));
  RUVAK_TRY(ruvak::json::read_field(a, "prompt", in.prompt));
  RUVAK_TRY(ruvak::json::read_field(a, "choices", in.choices));
  RUVAK_TRY(ruvak::json::read_field(a, "allow_text", in.allow_text));
  RUVAK_TRY(ruvak::json::read_field(a, "default", in.default_value));
  RUVAK_TRY(ruvak::json::read_field(a, "timeout_seconds", in.timeout_seconds));
  return in;
}

}  // namespace

// The order decides which error is reported: a "single" question with one choice and an empty
// prompt fails on the choice count.
Status validate_ask_user_in(const AskUserIn& in) {
  if (in.kind.empty()) return Error("ask_user: kind is required", ErrorKind::Invalid);
  const size_t n = in.choices.size();
  if (in.kind == askuser::kKindText) {
    // only the prompt is checked
  } else if (in.kind == askuser::kKindMulti) {
    // Unlike the kinds below, "multi" has no upper limit.
    if (n == 0) return Error("ask_user: kind \"multi\" requires at least 1 choice", ErrorKind::Invalid);
  } else if (in.kind == askuser::kKindSingle || in.kind == askuser::kKindConfirm) {
    if (n < 2 || n > 4)
      return Error(fmt::format("ask_user: kind {} requires 2-4 choices, got {}", str::quote(in.kind), n),
                   ErrorKind::Invalid);
  } else {
    // Kinds match exactly, so "Single" or " single" ends up here.
    return Error(fmt::format("ask_user: unknown kind {} (use: single, multi, text, confirm)", str::quote(in.kind)),
                 ErrorKind::Invalid);
  }
  if (in.prompt.empty()) return Error("ask_user: prompt is required", ErrorKind::Invalid);
  return {};
}

std::shared_ptr<runtime::Tool> make_ask_user_tool(std::shared_ptr<askuser::Registry> registry) {
  namespace arg = runtime::arg;
  // Built once and shared by every tool made here, so it must not depend on `registry`.
  static const auto decl = runtime::must_declare_function_tool(
      {.name = std::string(kAskUserQuestionName),
       .description = kAskUserDescription,
       .args = {arg::string("kind", ""), arg::string("prompt", ""), arg::string_list("choices", "").opt(),
                arg::boolean("allow_text", "").opt(), arg::string("default", "").opt(),
                arg::integer("timeout_seconds", "").opt()},
       .result = runtime::Fields{arg::string_list("selected", "").opt(), arg::string("text", "").opt(),
                                 arg::boolean("cancelled", "").opt()}});
  return runtime::must_make_function_tool(
      decl, [registry](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        RUVAK_ASSIGN(AskUserIn in, decode(args));
        // The allowed number of choices depends on the kind, which the declaration does not
        // express.
        RUVAK_TRY(validate_ask_user_in(in));
        askuser::Question q;
        q.kind = in.kind;
        q.prompt = in.prompt;
        q.choices = in.choices;
        q.allow_text = in.allow_text;
        q.default_value = in.default_value;
        q.timeout_secs = in.timeout_seconds;
        // The turn's context: cancelling the turn withdraws the question.
        RUVAK_ASSIGN(askuser::Answer a, registry->ask(tc.context(), tc.session_id(), std::move(q)));
        // An explicit object, since a default json value is null: an answer with nothing in it
        // must give {}.
        nlohmann::json out = nlohmann::json::object();
        if (!a.selected.empty()) out["selected"] = a.selected;
        if (!a.text.empty()) out["text"] = a.text;
        if (a.cancelled) out["cancelled"] = true;
        return out;
      });
}

}  // namespace ruvak::tools
