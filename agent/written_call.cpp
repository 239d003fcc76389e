/*
 * Finds tool calls that were written out as plain text in a reply and reads the squad and reason
 * from them. parse_written_intent looks for a call name first; only when there is none does it try
 * the text as a JSON object, once strip_code_fence has removed a surrounding fence. The patterns
 * are function-local statics, compiled on first use and shared from then on.
 */
#include "agent/written_call.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {

namespace {

const std::vector<std::string>& written_call_names() {
  static const std::vector<std::string> kNames = {"route_to_squad", "ask_squad", "handoff_to_router", "ask_user"};
  return kNames;
}

// Built once; RE2 objects are safe for concurrent matching.
const RE2& call_pattern() {
  // The leading \b keeps longer words out: "my_route_to_squad(" does not match, because "_" counts
  // as a word character. The single group yields the name without the blanks or parenthesis.
  static const RE2 kPattern("(?i)\\b(" + str::join(quote_all(written_call_names()), "|") + ")\\s*\\(");
  return kPattern;
}
const RE2& squad_pattern() {
  static const RE2 kPattern(R"re((?i)["']?squad["']?\s*[:=]\s*["']([^"']+)["'])re");
  return kPattern;
}
const RE2& reason_pattern() {
  static const RE2 kPattern(R"re((?i)["']?reason["']?\s*[:=]\s*["']([^"']*)["'])re");
  return kPattern;
}

// No match and an empty capture both give "", so a caller cannot tell reason="" from no reason at
// all.
std::string first_capture(const RE2& re, std::string_view text) {
  std::string cap;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &cap)) return cap;
  return "";
}

}  // namespace

std::vector<std::string> quote_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(RE2::QuoteMeta(t));
  return out;
}

std::string written_tool_call_name(std::string_view text) {
  std::string name;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), call_pattern(), &name)) return "";
  return str::ascii_lower(name);
}

WrittenIntent parse_written_intent(std::string_view text) {
  std::string name = written_tool_call_name(text);
  if (name.empty()) return written_args_object(text);
  // `Ask_Squad(squad="x", reason="y")` gives {"ask_squad", "x", "y", true}; an argument that is
  // not found stays empty while `found` is still true.
  return WrittenIntent{name, first_capture(squad_pattern(), text), first_capture(reason_pattern(), text), true};
}

WrittenIntent written_args_object(std::string_view text) {
  std::string t = strip_code_fence(text);
  // The empty check must come first: front() and back() are undefined on an empty string.
  if (t.empty() || t.front() != '{' || t.back() != '}') return {};
  auto doc = ruvak::json::parse(t);
  if (!doc.ok() || !doc->is_object()) return {};
  std::string squad, reason, request;
  if (!ruvak::json::read_field(*doc, "squad", squad).ok() || !ruvak::json::read_field(*doc, "reason", reason).ok() ||
      !ruvak::json::read_field(*doc, "request", request).ok()) {
    return {};
  }
  if (squad.empty()) return {};
  // A non-empty request decides the name and takes the third slot, so a reason given beside it is
  // dropped.
  if (!request.empty()) return WrittenIntent{"ask_squad", squad, request, true};
  return WrittenIntent{"route_to_squad", squad, reason, true};
}

std::string strip_code_fence(std::string_view text) {
  std::string_view t = str::trim_space(text);
  if (t.size() <= 2 || t.substr(0, 3) != "```") return std::string(t);
  t.remove_prefix(3);
  // Drops the rest of the opening line, such as "json"; a fence without a newline loses only its
  // backticks.
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  t = str::trim_space(t);
  if (t.size() > 2 && t.substr(t.size() - 3) == "```") t.remove_suffix(3);
  return std::string(str::trim_space(t));
}

std::string written_call_correction(std::string_view name) {
  return fmt::format(
      "SYSTEM CORRECTION — your previous response contained the text `{0}(...)` written inside the message instead "
      "of an actual tool call. Written-out calls do nothing: the tool never ran and the user saw raw syntax. Either "
      "invoke `{0}` now as a real tool call or, if you meant to address the user, reply in plain prose with no tool "
      "syntax at all. Do not mention this correction.",
      name);
}

}  // namespace ruvak::agent
