// The learning loop's records and judges: what a session loaded and which
// tool calls failed, the verdict on a finished session (Outcome), the
// user's wrap-up feedback file with its tool record_session_feedback, the
// word-based judge of a finished session, and the judge of a sub-agent call
// from how its lead reacted to it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace ruvak::compress {
struct StateLog;
}
namespace ruvak::runtime {
class Tool;
}

namespace ruvak::softskills {

// The class of a verdict.
enum class Tristate { Unknown = 0, Positive = 1, Negative = 2, Ambiguous = 3 };

// "unknown", "positive", "negative" or "ambiguous" (any other value reads "unknown").
std::string_view tristate_name(Tristate t);
// The inverse for the four texts; anything else is Unknown.
Tristate tristate_from_name(std::string_view name);

// Tags of a soft skill in a verdict.
inline constexpr std::string_view kTagHelpful = "helpful";
inline constexpr std::string_view kTagHarmful = "harmful";
inline constexpr std::string_view kTagNeutral = "neutral";

// One soft-skill load of a session.
struct LoadedSkill {
  std::string key;  // the statistics key: "<name>" or "<agent>/<name>"
  TimePoint when{};
};

// One failed tool call.
struct ToolError {
  std::string tool;
  std::string agent;
  std::string error;
  TimePoint when{};     // the zero time when unknown
  std::string call_id;  // empty when the recorder got none
};

// The verdict on a session.
struct Outcome {
  Tristate success = Tristate::Unknown;
  double confidence = 0;
  std::vector<std::string> signals;
  std::map<std::string, std::string> tags;  // skill key -> helpful/harmful/neutral
  std::string key_insight;
  std::map<std::string, std::string> tag_reasons;
};

// ---- Wrap-up feedback ----

struct Feedback {
  std::string question;
  std::string answer;
  TimePoint timestamp{};
};

// <logs_dir>/agent_feedback_<key>.json
std::string feedback_path(const std::string& logs_dir, std::string_view key);

// Writes the feedback file of `key` whole (owner-only), replacing an earlier
// one. A blank key or a blank answer is refused and nothing is written.
// Writes of the whole process are serialised.
Status record_feedback(const std::string& logs_dir, std::string_view key, std::string_view question,
                       std::string_view answer);

// The stored feedback; nothing for a missing or empty file.
Result<std::optional<Feedback>> load_feedback(const std::string& logs_dir, std::string_view key);

// Maps (user id, session id) to the session key.
using SessionKeyFn = std::function<std::string(std::string_view user, std::string_view session)>;

// The tool record_session_feedback: records the call's question and answer
// under the key of the call's user and session. It never fails as a call;
// a refusal is the result text "Error: ...".
std::shared_ptr<runtime::Tool> make_feedback_tool(const std::string& logs_dir, SessionKeyFn key_fn);

// ---- The heuristic judge ----

// Negative when the negative word pattern matches; positive when the
// positive one matches and no negation does; otherwise unknown.
Tristate classify_message(std::string_view text);

// Whether some error has a known time strictly after `t` (false for a zero `t`).
bool has_error_after(const std::vector<ToolError>& errors, TimePoint t);

// Judges a finished session from its feedback, last user messages (oldest
// first), state log, tool errors and a sub-agent retry flag, and tags every
// loaded skill from the verdict.
Outcome reflect_heuristic(const compress::StateLog* state_log, const std::vector<std::string>& last_user_messages,
                          const std::vector<ToolError>& tool_errors, const std::vector<LoadedSkill>& loaded,
                          bool sub_agent_retry, std::string_view feedback);

// ---- Judging a sub-agent call from its lead's reaction ----

// Negative when the lead's text speaks of retrying; positive when it cites
// the agent as a source, speaks of its findings, or uses an evidence word
// within 80 bytes after the agent's name; otherwise unknown.
Tristate classify_leader_reaction(std::string_view agent, std::string_view lead_text);

// Whether a sub-agent call failed: a tool error, an empty output, an output
// beginning with "Error:" or "ERROR:", or fewer than 9 visible characters.
bool looks_like_failure(std::string_view agent, const std::vector<std::string>& loaded,
                        const std::vector<ToolError>& tool_errors, std::string_view output);

// One tag for every loaded key of a call: "harmful" when retried, failed or
// negatively received; "helpful" when positively received without tool
// errors; else "neutral". No keys: no tags.
std::map<std::string, std::string> tag_invocation(std::string_view agent, const std::vector<std::string>& loaded,
                                                  const std::vector<ToolError>& tool_errors, std::string_view output,
                                                  bool retried, Tristate reaction);

// The byte position of the first whole-word, case-insensitive occurrence of
// `word` in `text`; nothing when there is none or `word` is empty.
std::optional<size_t> index_folded_word(std::string_view text, std::string_view word);

}  // namespace ruvak::softskills
