/*
 * Runs the commands a configuration holds for one event, in order, and merges their exit codes and
 * printed answers into one Outcome. run() encodes the event once, asks the hold about each command
 * and hands the ones it lets through to the shell. apply_output() decodes a JSON answer and fold()
 * merges it, while fail_closed_block() handles commands that could not complete. The Outcome and
 * the context list are shared by the whole loop, so each merge has to respect what earlier
 * commands left: Block outranks Ask, Ask outranks Allow, and the first non-empty reason stays.
 */
#include "internal/hooks/runner.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/tools/bash.hpp"

namespace ruvak::hooks {

namespace {

// An empty string stands for an absent field, so fold() tests for emptiness and not for presence.
struct HookSpecific {
  std::string hook_event_name;
  std::string permission_decision;
  std::string permission_decision_reason;
  std::string additional_context;
};

// continue_ is optional because only an explicit false has an effect; absent and true both leave
// the outcome as it was.
struct JsonOutput {
  std::optional<bool> continue_;
  std::string stop_reason;
  std::string decision;
  std::string reason;
  std::string system_message;
  bool suppress_output = false;
  std::optional<HookSpecific> specific;
};

// A command's answer; false when the value is not one (a field of the wrong
// kind makes the whole output plain text).
bool decode_output(const nlohmann::json& v, JsonOutput& out) {
  if (!v.is_object()) return false;
  if (!ruvak::json::read_field(v, "continue", out.continue_).ok()) return false;
  if (!ruvak::json::read_field(v, "stopReason", out.stop_reason).ok()) return false;
  if (!ruvak::json::read_field(v, "decision", out.decision).ok()) return false;
  if (!ruvak::json::read_field(v, "reason", out.reason).ok()) return false;
  if (!ruvak::json::read_field(v, "systemMessage", out.system_message).ok()) return false;
  if (!ruvak::json::read_field(v, "suppressOutput", out.suppress_output).ok()) return false;
  // A null hookSpecificOutput counts as absent; any other value that is not an object rejects the
  // whole answer.
  const nlohmann::json* hs = ruvak::json::find_field(v, "hookSpecificOutput");
  if (hs && !hs->is_null()) {
    if (!hs->is_object()) return false;
    HookSpecific s;
    if (!ruvak::json::read_field(*hs, "hookEventName", s.hook_event_name).ok()) return false;
    if (!ruvak::json::read_field(*hs, "permissionDecision", s.permission_decision).ok()) return false;
    if (!ruvak::json::read_field(*hs, "permissionDecisionReason", s.permission_decision_reason).ok()) return false;
    if (!ruvak::json::read_field(*hs, "additionalContext", s.additional_context).ok()) return false;
    out.specific = std::move(s);
  }
  return true;
}

// The first candidate that is not blank, as written.
std::string first_non_empty(std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates)
    if (!str::trim_space(c).empty()) return std::string(c);
  return "";
}

// Applies the hookSpecificOutput verdict first and the top-level decision second, so a top-level
// block still overrides a specific allow in the same answer. Decision words are compared in lower
// case, while the event name has to match exactly.
void fold(std::string_view event, const JsonOutput& o, Outcome& out, std::vector<std::string>& contexts) {
  if (!o.system_message.empty() && out.system_message.empty()) out.system_message = o.system_message;
  // Stopping is separate from the decision: {"continue":false,"stopReason":" ","reason":"why"}
  // leaves the decision alone and sets the reason to "why", because the blank stopReason is
  // skipped. No later answer sets continue_ back.
  if (o.continue_ && !*o.continue_) {
    out.continue_ = false;
    if (out.reason.empty()) out.reason = first_non_empty({o.stop_reason, o.reason});
  }
  if (o.specific) {
    const std::string pd = str::to_lower(o.specific->permission_decision);
    if (pd == "deny") {
      out.decision = Decision::Block;
      // If both texts are blank the reason stays empty, so a later command can still supply one.
      if (out.reason.empty()) out.reason = first_non_empty({o.specific->permission_decision_reason, o.reason});
    } else if (pd == "allow") {
      if (out.decision != Decision::Block && out.decision != Decision::Ask) out.decision = Decision::Allow;
    } else if (pd == "ask") {
      // Under a Block an ask is dropped together with its reason.
      if (out.decision != Decision::Block) {
        out.decision = Decision::Ask;
        if (out.reason.empty()) out.reason = first_non_empty({o.specific->permission_decision_reason, o.reason});
      }
    }
    if (!o.specific->additional_context.empty()) contexts.push_back(o.specific->additional_context);
  }
  const std::string d = str::to_lower(o.decision);
  if (d == "block") {
    out.decision = Decision::Block;
    if (out.reason.empty()) out.reason = o.reason;
  } else if (d == "approve") {
    if (event == kPreToolUse && out.decision != Decision::Block && out.decision != Decision::Ask)
      out.decision = Decision::Allow;
  }
}

bool adds_context(std::string_view event) { return event == kUserPromptSubmit || event == kSessionStart; }

// Callers check Command::fail_closed first. An earlier reason is kept, and the log line still
// tells why this command blocked.
void fail_closed_block(std::string_view event, const std::string& line, const std::string& why, Outcome& out) {
  out.decision = Decision::Block;
  if (out.reason.empty())
    out.reason = fmt::format("hook did not complete ({}) and is declared fail_closed; refusing the action", why);
  log::printf("[hooks] {}: fail_closed block ({}): {}", event, why, line);
}

}  // namespace

std::string encode_input(const Input& in) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) doc[key] = v;
  };
  auto obj = [&](const char* key, const nlohmann::json& v) {
    // Null and {} are left out, but an empty array would be written.
    if (v.is_null() || (v.is_object() && v.empty())) return;
    // nlohmann::json sorts its keys and ordered_json keeps insertion order, so going through text
    // carries the sorted order into the ordered document. The replace handler turns invalid UTF-8
    // into U+FFFD, where the default one would throw.
    doc[key] = nlohmann::ordered_json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  str("session_id", in.session_id);
  str("transcript_path", in.transcript_path);
  str("cwd", in.cwd);
  doc["hook_event_name"] = in.hook_event_name;
  str("tool_name", in.tool_name);
  obj("tool_input", in.tool_input);
  obj("tool_response", in.tool_response);
  str("agent_name", in.agent_name);
  if (in.attempt != 0) doc["attempt"] = in.attempt;
  if (in.consecutive != 0) doc["consecutive"] = in.consecutive;
  obj("attestations", in.attestations);
  str("prompt", in.prompt);
  str("message", in.message);
  str("trigger", in.trigger);
  str("custom_instructions", in.custom_instructions);
  str("source", in.source);
  str("reason", in.reason);
  if (in.stop_hook_active) doc["stop_hook_active"] = true;
  return ruvak::json::dump(doc);
}

bool apply_output(std::string_view event, std::string_view stdout_text, Outcome& out,
                  std::vector<std::string>& contexts) {
  std::string_view text = str::trim_space(stdout_text);
  // Only an object can be an answer, so output such as "[1]" or "true" is plain text and is not
  // parsed.
  if (text.empty() || text.front() != '{') return false;
  auto v = ruvak::json::parse(text);
  if (!v.ok()) return false;
  // Decoding goes into a local because decode_output() may have filled some fields before it
  // fails, and `out` has to stay untouched then.
  JsonOutput o;
  if (!decode_output(*v, o)) return false;
  fold(event, o, out, contexts);
  return true;
}

Outcome run(const Config& cfg, const Context& ctx, std::string_view event, std::string_view subject,
            const std::string& dir, Input input, std::chrono::milliseconds default_limit, const Hold& hold) {
  Outcome out;
  const std::vector<Command> cmds = cfg.match(event, subject);
  if (cmds.empty()) return out;
  input.hook_event_name = std::string(event);
  // A command moved elsewhere still learns where the event happened.
  if (input.cwd.empty()) input.cwd = dir.empty() ? path::getwd().value_or("") : dir;
  // Encoded after the event name and cwd are set; each command reads this same text, even one the
  // hold moves.
  const std::string doc = encode_input(input);

  std::vector<std::string> contexts;
  for (const auto& c : cmds) {
    const std::string line(str::trim_space(c.command));
    if (line.empty()) continue;
    // A fresh copy for each command, so a directory the hold picks for one does not carry over to
    // the next.
    std::string where = dir;
    if (std::string why = hold ? hold(c, where) : std::string(); !why.empty()) {
      log::printf("[hooks] {}: command held ({}): {}", event, why, line);
      out.held.push_back(fmt::format("{}: {}", line, why));
      if (c.fail_closed) fail_closed_block(event, line, "held: " + why, out);
      continue;
    }
    // Command::timeout is in seconds: 1 becomes 1000 ms, and zero or less falls back to
    // default_limit.
    std::chrono::milliseconds limit = c.timeout > 0 ? std::chrono::milliseconds(c.timeout * 1000) : default_limit;
    auto r = tools::run_shell_captured(ctx, line, where, doc, limit);
    // Counted before the result is judged, so refused and timed out commands are included; held
    // and blank ones are not.
    ++out.ran;
    const std::string err(str::trim_space(r.err));
    if (r.blocked) {
      log::printf("[hooks] {}: command refused by safety floor: {}", event, err);
      if (c.fail_closed) fail_closed_block(event, line, "refused by the safety floor", out);
    } else if (r.timed_out) {
      log::printf("[hooks] {}: command timed out: {}", event, line);
      if (c.fail_closed) fail_closed_block(event, line, "timed out", out);
    } else if (r.exit_code == 2) {
      // Standard output is not read here, so an approve printed before exit 2 has no effect. The
      // loop goes on after a block: later commands still run and may add context or a missing
      // reason.
      out.decision = Decision::Block;
      if (out.reason.empty()) out.reason = err;
    } else if (r.exit_code != 0) {
      if (!err.empty()) log::printf("[hooks] {}: command exited {}: {}", event, r.exit_code, err);
      if (c.fail_closed) fail_closed_block(event, line, fmt::format("exited {}", r.exit_code), out);
    } else if (!apply_output(event, r.out, out, contexts)) {
      std::string_view text = str::trim_space(r.out);
      if (!text.empty() && adds_context(event)) contexts.emplace_back(text);
    }
  }
  out.additional_context = str::join(contexts, "\n\n");
  return out;
}

}  // namespace ruvak::hooks
