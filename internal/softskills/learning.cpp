/*
 * Stores wrap-up feedback as one JSON file per session key, and turns words, counts and times into
 * verdicts on skills. The tool from make_feedback_tool derives a key and passes the answer to
 * record_feedback; load_feedback reads the same path back. reflect_heuristic gets its feedback as
 * text and reads no file: it classifies that text or the last user message, adds votes from the
 * state log, tool errors and retry flag, then tags the loaded skills. Sub-agent calls take a
 * separate path, where tag_invocation weighs a reaction, as classify_leader_reaction yields it,
 * against looks_like_failure.
 */
#include "internal/softskills/learning.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/private_dir.hpp"
#include "base/strings.hpp"
#include "internal/compress/statelog.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::softskills {

std::string_view tristate_name(Tristate t) {
  switch (t) {
    case Tristate::Positive: return "positive";
    case Tristate::Negative: return "negative";
    case Tristate::Ambiguous: return "ambiguous";
    default: return "unknown";
  }
}

// Matching is case-sensitive, so "Positive" reads as Unknown.
Tristate tristate_from_name(std::string_view name) {
  if (name == "positive") return Tristate::Positive;
  if (name == "negative") return Tristate::Negative;
  if (name == "ambiguous") return Tristate::Ambiguous;
  return Tristate::Unknown;
}

// ---- Feedback ----

namespace {
// One mutex for the whole process, built on first use. Writes for different keys or directories
// therefore wait for each other too.
std::mutex& feedback_mu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string feedback_path(const std::string& logs_dir, std::string_view key) {
  return path::join({logs_dir, fmt::format("agent_feedback_{}.json", key)});
}

Status record_feedback(const std::string& logs_dir, std::string_view key, std::string_view question,
                       std::string_view answer) {
  // Both checks run before the lock and before the directory is made, so a refused call leaves the
  // disk, and an earlier record, as it was.
  if (str::trim_space(key).empty()) return Error("feedback: suffix is required", ErrorKind::Invalid);
  if (str::trim_space(answer).empty()) return Error("feedback: answer must not be blank", ErrorKind::Invalid);
  // ordered_json keeps insertion order, so the file lists question, answer, timestamp; the plain
  // json type would sort the keys. A blank question is accepted and stored as "".
  nlohmann::ordered_json rec;
  rec["question"] = std::string(str::trim_space(question));
  rec["answer"] = std::string(str::trim_space(answer));
  rec["timestamp"] = format_rfc3339(now(), true, true);

  std::lock_guard<std::mutex> lock(feedback_mu());
  // The directory comes first because the write options below do not ask for parent directories to
  // be made.
  if (auto st = fs::make_private_dir(logs_dir); !st.ok()) return Error::wrap("feedback: mkdir " + logs_dir, st.error());
  fs::WriteOptions wo;
  wo.mode = 0600;
  wo.temp_prefix = "agent_feedback.";
  wo.temp_suffix = ".json.tmp";
  // The key is used exactly as given, untrimmed.
  if (auto st = fs::write_file_atomic(feedback_path(logs_dir, key), ruvak::json::dump(rec, 2), wo); !st.ok())
    return Error::wrap("feedback: write", st.error());
  return ok_status();
}

// Callers must tell three results apart: an error for an unreadable or malformed file, an empty
// optional when nothing is stored, and a filled one. A zero-length file counts as nothing stored
// and never reaches the parser.
Result<std::optional<Feedback>> load_feedback(const std::string& logs_dir, std::string_view key) {
  const std::string p = feedback_path(logs_dir, key);
  auto data = fs::read_config_file(p, fs::kMaxStateBytes);
  if (!data.ok()) {
    if (data.error().is(ErrorKind::NotFound)) return std::optional<Feedback>{};
    return Error::wrap("feedback: read " + p, data.error());
  }
  if (data->empty()) return std::optional<Feedback>{};
  auto v = ruvak::json::parse(*data);
  if (!v.ok()) return Error::wrap("feedback: parse " + p, v.error());
  // An array or a bare number is valid JSON too, so the shape is checked before fields are read by
  // name.
  if (!v->is_object())
    return Error::wrap("feedback: parse " + p, ruvak::json::unmarshal_error(*v, "softskills.Feedback"));
  Feedback fb;
  std::string ts;
  // The braced list runs all three reads before the loop starts. The loop then reports the first
  // failure in the order question, answer, timestamp, and the partly filled fb is dropped.
  for (auto st : {ruvak::json::read_field(*v, "question", fb.question),
                  ruvak::json::read_field(*v, "answer", fb.answer), ruvak::json::read_field(*v, "timestamp", ts)}) {
    if (!st.ok()) return Error::wrap("feedback: parse " + p, st.error());
  }
  // An empty text leaves fb.timestamp at its zero value, while a non-empty text that does not
  // parse fails the whole load.
  if (!ts.empty()) {
    auto t = parse_rfc3339(ts);
    if (!t.ok()) return Error::wrap("feedback: parse " + p, t.error());
    fb.timestamp = *t;
  }
  return std::optional<Feedback>(std::move(fb));
}

// The declaration is built once and shared by every tool made here. The handler captures its own
// copies of logs_dir and key_fn, so the tool may outlive the caller's arguments.
std::shared_ptr<runtime::Tool> make_feedback_tool(const std::string& logs_dir, SessionKeyFn key_fn) {
  static const auto decl = runtime::must_declare_function_tool(
      {.name = "record_session_feedback",
       .description =
           "Record the user's wrap-up feedback for this session. Call it exactly once per session, right after the "
           "user has answered your wrap-up question: pass the question verbatim as you asked it and the user's "
           "answer (at least one non-blank character). Blank answers are rejected so that an earlier record is "
           "never overwritten. Returns a short status text. The record lands at "
           "logs/agent_feedback_<session-suffix>.json, where the post-session reflector reads it.",
       .args = {runtime::arg::string("question", "the wrap-up question, verbatim as asked"),
                runtime::arg::string("answer", "the user's answer")},
       .result = runtime::Fields{runtime::arg::string("result", "status text")}});
  auto made = runtime::make_function_tool(
      decl, [logs_dir, key_fn](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        const std::string& user = tc.user_id();
        const std::string& session = tc.session_id();
        std::string key;
        // An empty key_fn selects the built-in rule: "u" and "s" give "u_s", and a single known id
        // is used alone. With neither id the key is "", which record_feedback refuses.
        if (key_fn) {
          key = key_fn(user, session);
        } else if (!user.empty() && !session.empty()) {
          key = user + "_" + session;
        } else {
          key = user.empty() ? session : user;
        }
        auto st =
            record_feedback(logs_dir, key, runtime::arg_string(args, "question"), runtime::arg_string(args, "answer"));
        // Refusals and disk errors alike become an ordinary result, so the model reads the reason
        // as text instead of the call failing.
        if (!st.ok()) return nlohmann::json{{"result", "Error: " + st.error().message()}};
        return nlohmann::json{{"result", fmt::format("feedback recorded for session {}", str::quote(key))}};
      });
  // The declaration holds no run-time input, so a failure here ends the process rather than being
  // passed to the caller.
  if (!made.ok()) {
    log::printf("softskills: build feedback tool: {}", made.error().message());
    std::abort();
  }
  return *made;
}

// ---- The heuristic judge ----

namespace {

// The fixed patterns are function-local statics, compiled on first use and then shared; matching
// against a const RE2 is thread-safe. The \b on both sides keeps "goodness" from counting as
// "good".
const RE2& positive_pattern() {
  static const RE2 re(
      R"((?i)\b(thanks|thank you|works|perfect|great|good|exactly|nice|awesome|excellent|brilliant)\b)");
  return re;
}
const RE2& negative_pattern() {
  static const RE2 re(
      R"((?i)\b(no|wrong|broken|doesn'?t|isn'?t|fail(?:ed|s|ing)?|error(?:s|ed)?|bad|nope|nothing|stuck|crash(?:ed|es|ing)?)\b)");
  return re;
}
// "no", "doesn't" and "isn't" are also in the negative pattern, which classify_message tests
// first. There, the words that matter here are "not", "never", "don't", "wasn't" and "aren't".
const RE2& negation_pattern() {
  static const RE2 re(R"((?i)\b(not|never|no|don'?t|doesn'?t|isn'?t|wasn'?t|aren'?t)\b)");
  return re;
}
const RE2& leader_retry_pattern() {
  static const RE2 re(
      R"((?i)\b(let me (?:ask|try) again|re-ask|let'?s try again|that didn'?t work|that'?s wrong|failed|empty result|let me retry|need more|retask|try with|please try)\b)");
  return re;
}
const RE2& leader_evidence_pattern() {
  static const RE2 re(R"((?i)\b(reported|confirmed|found|identified|shows|says|told us|established|verified)\b)");
  return re;
}

bool found(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

}  // namespace

// The order of the tests sets the result. "no, thanks" stops at the negative test; "not great"
// passes it, matches "great", is blocked by "not" and ends as Unknown, not Negative. Ambiguous is
// never returned.
Tristate classify_message(std::string_view text) {
  if (text.empty()) return Tristate::Unknown;
  if (found(negative_pattern(), text)) return Tristate::Negative;
  if (found(positive_pattern(), text) && !found(negation_pattern(), text)) return Tristate::Positive;
  return Tristate::Unknown;
}

bool has_error_after(const std::vector<ToolError>& errors, TimePoint t) {
  // A load without a known time cannot be ordered against the errors, so it is not blamed through
  // this check.
  if (t == TimePoint{}) return false;
  for (const auto& e : errors) {
    if (e.when != TimePoint{} && e.when > t) return true;
  }
  return false;
}

// Clear feedback settles the verdict alone; otherwise each source casts at most one vote. Signals
// are collected in both cases, in the order of the checks, so they can disagree with the verdict.
// state_log may be null, and key_insight and tag_reasons stay empty.
Outcome reflect_heuristic(const compress::StateLog* state_log, const std::vector<std::string>& last_user_messages,
                          const std::vector<ToolError>& tool_errors, const std::vector<LoadedSkill>& loaded,
                          bool sub_agent_retry, std::string_view feedback) {
  Outcome out;
  int pos = 0, neg = 0;
  Tristate explicit_class = Tristate::Unknown;
  const std::string_view fb = str::trim_space(feedback);
  if (!fb.empty()) {
    explicit_class = classify_message(fb);
    if (explicit_class == Tristate::Positive) out.signals.push_back("explicit_feedback:positive");
    if (explicit_class == Tristate::Negative) out.signals.push_back("explicit_feedback:negative");
  }
  // Feedback such as "meh" has no class and lets the last message vote. Both counters are still 0
  // here, so assigning 1 equals adding a vote.
  if (explicit_class == Tristate::Unknown && !last_user_messages.empty()) {
    switch (classify_message(last_user_messages.back())) {
      case Tristate::Positive:
        out.signals.push_back("final_user_message:positive");
        pos = 1;
        break;
      case Tristate::Negative:
        out.signals.push_back("final_user_message:negative");
        neg = 1;
        break;
      default: break;
    }
  }
  if (state_log) {
    // Open issues outrank decisions: a log with both votes negative, and a log with neither casts
    // no vote.
    if (state_log->open_issues.empty() && !state_log->decisions.empty()) {
      out.signals.push_back("statelog:clean_with_decisions");
      ++pos;
    } else if (!state_log->open_issues.empty()) {
      out.signals.push_back("statelog:open_issues");
      ++neg;
    }
  }
  if (!tool_errors.empty()) {
    out.signals.push_back("tool_errors:recent");
    ++neg;
  } else if (state_log && !state_log->tools.empty()) {
    out.signals.push_back("tool_errors:none_recent");
    ++pos;
  }
  if (sub_agent_retry) {
    out.signals.push_back("subagent_retry");
    ++neg;
  }

  if (explicit_class == Tristate::Positive || explicit_class == Tristate::Negative) {
    out.success = explicit_class;
    out.confidence = 1;
  } else if (pos > 0 && neg == 0) {
    out.success = Tristate::Positive;
    out.confidence = 1;
  } else if (neg > 0 && pos == 0) {
    out.success = Tristate::Negative;
    out.confidence = 1;
  } else if (pos == 0 && neg == 0) {
    out.success = Tristate::Unknown;
    out.confidence = 0;
  } else {
    out.success = Tristate::Ambiguous;
    // Both counts are at least 1 here, so the divisor cannot be 0. Two votes against one give
    // |2-1|/3 = 1/3, and a tie gives 0.
    out.confidence = static_cast<double>(std::abs(pos - neg)) / static_cast<double>(pos + neg);
  }

  // An Unknown verdict adds no tags at all. In a Negative one without a retry, a skill loaded at 5
  // s is harmful if an error came at 10 s, while one loaded at 20 s stays neutral. If a key was
  // loaded twice, the last load's tag stands.
  for (const auto& s : loaded) {
    switch (out.success) {
      case Tristate::Positive: out.tags[s.key] = kTagHelpful; break;
      case Tristate::Negative:
        out.tags[s.key] = (sub_agent_retry || has_error_after(tool_errors, s.when)) ? std::string(kTagHarmful)
                                                                                    : std::string(kTagNeutral);
        break;
      case Tristate::Ambiguous: out.tags[s.key] = kTagNeutral; break;
      default: break;
    }
  }
  return out;
}

// ---- Leader reactions ----

namespace {
// The unsigned parameter matters, because std::isalnum is undefined for negative values other than
// EOF.
bool word_byte(unsigned char c) { return std::isalnum(c) || c == '_'; }
}  // namespace

std::optional<size_t> index_folded_word(std::string_view text, std::string_view word) {
  if (word.empty() || word.size() > text.size()) return std::nullopt;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool eq = true;
    for (size_t j = 0; j < word.size() && eq; ++j) {
      eq = std::tolower(static_cast<unsigned char>(text[i + j])) == std::tolower(static_cast<unsigned char>(word[j]));
    }
    if (!eq) continue;
    // A match inside a longer word is skipped and the scan goes on: in "reviewers and reviewer"
    // offset 0 fails on the following "s", and 14 is returned.
    const bool left = i == 0 || !word_byte(static_cast<unsigned char>(text[i - 1]));
    const size_t end = i + word.size();
    const bool right = end == text.size() || !word_byte(static_cast<unsigned char>(text[end]));
    if (left && right) return i;
  }
  return std::nullopt;
}

Tristate classify_leader_reaction(std::string_view agent, std::string_view lead_text) {
  const std::string_view text = str::trim_space(lead_text);
  if (text.empty() || agent.empty()) return Tristate::Unknown;
  // Retry wording is tested first and anywhere in the text, so it outweighs a citation of the
  // agent in the same message.
  if (found(leader_retry_pattern(), text)) return Tristate::Negative;
  // The name is quoted so that its characters stay literal: "a.b" must not match "axb". The next
  // two patterns contain the name, so they are compiled per call instead of being static.
  const std::string a = RE2::QuoteMeta(agent);
  const RE2 source(R"((?i)\b(per|according to|from)\s+)" + a + R"(\b)");
  if (found(source, text)) return Tristate::Positive;
  const RE2 findings(R"((?i)\b)" + a + R"('?s\s+(findings|result|report|output|evidence|analysis)\b)");
  if (found(findings, text)) return Tristate::Positive;
  auto at = index_folded_word(text, agent);
  if (!at) return Tristate::Unknown;
  // The window runs from the first whole-word occurrence of the name to 80 bytes past its end,
  // clamped to the text. An 8-byte name at offset 12 gives bytes 12 to 99.
  const size_t end = std::min(text.size(), *at + agent.size() + 80);
  if (found(leader_evidence_pattern(), text.substr(*at, end - *at))) return Tristate::Positive;
  return Tristate::Unknown;
}

// Only the tool errors and the output decide; the agent and the loaded keys are ignored.
bool looks_like_failure(std::string_view, const std::vector<std::string>&, const std::vector<ToolError>& tool_errors,
                        std::string_view output) {
  if (!tool_errors.empty()) return true;
  const std::string_view t = str::trim_space(output);
  if (t.empty()) return true;
  if (t.starts_with("Error:") || t.starts_with("ERROR:")) return true;
  // Counts decoded characters, not bytes, and leaves out spaces, tabs and line breaks. A decoded
  // width of 0 still advances one byte, so the loop always ends.
  size_t visible = 0;
  for (size_t i = 0; i < output.size();) {
    size_t w = 0;
    const char32_t r = str::decode_rune(output, i, w);
    if (r != U' ' && r != U'\t' && r != U'\n' && r != U'\r') ++visible;
    i += w == 0 ? 1 : w;
  }
  return visible < 9;
}

std::map<std::string, std::string> tag_invocation(std::string_view agent, const std::vector<std::string>& loaded,
                                                  const std::vector<ToolError>& tool_errors, std::string_view output,
                                                  bool retried, Tristate reaction) {
  std::map<std::string, std::string> tags;
  if (loaded.empty()) return tags;
  std::string tag(kTagNeutral);
  // Failure is tested before a positive reaction, so praise cannot make a failed call helpful. Any
  // tool error makes looks_like_failure true, so the second branch is reached only without errors.
  if (retried || looks_like_failure(agent, loaded, tool_errors, output) || reaction == Tristate::Negative) {
    tag = kTagHarmful;
  } else if (reaction == Tristate::Positive && tool_errors.empty()) {
    tag = kTagHelpful;
  }
  for (const auto& k : loaded) tags[k] = tag;
  return tags;
}

}  // namespace ruvak::softskills
