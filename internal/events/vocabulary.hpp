// Every event of the program, with the payload keys its publishers put in.
//
// A key listed with a condition in brackets is absent when the condition does
// not hold. Value kinds in payloads:
//   - strings, booleans, integers, lists of strings, nested objects and lists
//     of objects as plain JSON;
//   - time spans as integer nanoseconds (duration_value / duration_of);
//   - points in time as RFC 3339 text with nanoseconds (time_value);
//   - model request and response records in their JSON form; "response" is
//     null when the callback got none.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/timeutil.hpp"
#include "internal/events/bus.hpp"

namespace ruvak::events {

// ---- Event names --------------------------------------------------------

// Agent invocations, published by the events plugin around each run.
//   agent, user_id, session_id, run_id
inline constexpr char kRunStart[] = "run_start";
inline constexpr char kRunEnd[] = "run_end";  // same keys as run_start

// Model calls.
//   before_model: agent, user_id, session_id, root_session_id, run_id,
//     model [request names a model], request [model requests included]
//   after_model (final responses only): agent, response (null when none),
//     duration, user_id, session_id, root_session_id, run_id,
//     usage [response has usage] {prompt_tokens, candidates_tokens, total_tokens}
inline constexpr char kBeforeModel[] = "before_model";
inline constexpr char kAfterModel[] = "after_model";

// Tool calls.
//   before_tool: agent, tool, input, call_id, user_id, session_id,
//     root_session_id, run_id
//   after_tool (every call, a failed one after its tool_error): agent, tool,
//     input, output (null after a failure nothing replaced), duration (zero
//     after a failure), call_id, user_id, session_id, root_session_id, run_id
//   tool_error: agent, tool, input, error, call_id, user_id, session_id,
//     root_session_id, run_id
inline constexpr char kBeforeTool[] = "before_tool";
inline constexpr char kAfterTool[] = "after_tool";
inline constexpr char kToolError[] = "tool_error";

// Sessions. The entry point publishes both with an empty payload; the
// terminal interface with user_id, session_id.
inline constexpr char kSessionStart[] = "session_start";
inline constexpr char kSessionEnd[] = "session_end";

// Sub-agent boundaries, derived from before_tool / after_tool / tool_error of
// a sub-agent tool.
//   subagent_start: agent (the sub-agent), user_id, session_id, input,
//     call_id, run_id, caller_agent [source agent is a string]
//   subagent_end: as subagent_start plus output and duration (from
//     after_tool) or error (from tool_error)
inline constexpr char kSubagentStart[] = "subagent_start";
inline constexpr char kSubagentEnd[] = "subagent_end";

// Context compaction.
//   compression_start: trigger ("forced", "hard", "soft"), tokens_before
//   compression_end: trigger, tokens_before, tokens_after, passes (list of
//     strings), duration_ms, soft, hard, window
//   compression_skipped: tokens, soft, hard, window
//   compress_now: user_id, session_id
inline constexpr char kCompressionStart[] = "compression_start";
inline constexpr char kCompressionEnd[] = "compression_end";
inline constexpr char kCompressionSkipped[] = "compression_skipped";
inline constexpr char kCompressNow[] = "compress_now";

// Learning loop.
//   session_reflected: user_id, session_id, session_key, loaded_skills (list
//     of strings), heuristic_success ("positive", "negative", "ambiguous",
//     "unknown"), heuristic_tags (object of strings), tool_errors (list of
//     {tool, agent, error, when}), last_user_messages (list of strings),
//     explicit_feedback
//   curate_now: user_id, session_id
//   curator_start: user_id, session_id
//   curator_end: user_id, session_id, summary, skipped (bool), reason, error
//   session_index_now (only listened for): user_id, session_id, session_key
inline constexpr char kSessionReflected[] = "session_reflected";
inline constexpr char kCurateNow[] = "curate_now";
inline constexpr char kCuratorStart[] = "curator_start";
inline constexpr char kCuratorEnd[] = "curator_end";
inline constexpr char kSessionIndexNow[] = "session_index_now";

// Questions to the user.
//   ask_user: question_id, session_id, kind, prompt, and when set choices,
//     allow_text, default, timeout_secs, password, group, item {kind, name,
//     source}
//   ask_user_cancel (every resolution): question_id, session_id
inline constexpr char kAskUser[] = "ask_user";
inline constexpr char kAskUserCancel[] = "ask_user_cancel";

// ---- Payload keys -------------------------------------------------------

inline constexpr char kKeyAgent[] = "agent";
inline constexpr char kKeyUserID[] = "user_id";
inline constexpr char kKeySessionID[] = "session_id";
inline constexpr char kKeyRootSessionID[] = "root_session_id";
inline constexpr char kKeyRunID[] = "run_id";
inline constexpr char kKeyModel[] = "model";
inline constexpr char kKeyRequest[] = "request";
inline constexpr char kKeyResponse[] = "response";
inline constexpr char kKeyDuration[] = "duration";
inline constexpr char kKeyUsage[] = "usage";
inline constexpr char kKeyPromptTokens[] = "prompt_tokens";
inline constexpr char kKeyCandidatesTokens[] = "candidates_tokens";
inline constexpr char kKeyTotalTokens[] = "total_tokens";
inline constexpr char kKeyTool[] = "tool";
inline constexpr char kKeyInput[] = "input";
inline constexpr char kKeyOutput[] = "output";
inline constexpr char kKeyError[] = "error";
inline constexpr char kKeyCallID[] = "call_id";
inline constexpr char kKeyCallerAgent[] = "caller_agent";
inline constexpr char kKeyTrigger[] = "trigger";
inline constexpr char kKeyTokens[] = "tokens";
inline constexpr char kKeyTokensBefore[] = "tokens_before";
inline constexpr char kKeyTokensAfter[] = "tokens_after";
inline constexpr char kKeyPasses[] = "passes";
inline constexpr char kKeyDurationMs[] = "duration_ms";
inline constexpr char kKeySoft[] = "soft";
inline constexpr char kKeyHard[] = "hard";
inline constexpr char kKeyWindow[] = "window";
inline constexpr char kKeySessionKey[] = "session_key";
inline constexpr char kKeyLoadedSkills[] = "loaded_skills";
inline constexpr char kKeyHeuristicSuccess[] = "heuristic_success";
inline constexpr char kKeyHeuristicTags[] = "heuristic_tags";
inline constexpr char kKeyToolErrors[] = "tool_errors";
inline constexpr char kKeyWhen[] = "when";
inline constexpr char kKeyLastUserMessages[] = "last_user_messages";
inline constexpr char kKeyExplicitFeedback[] = "explicit_feedback";
inline constexpr char kKeySummary[] = "summary";
inline constexpr char kKeySkipped[] = "skipped";
inline constexpr char kKeyReason[] = "reason";
inline constexpr char kKeyQuestionID[] = "question_id";
inline constexpr char kKeyKind[] = "kind";
inline constexpr char kKeyPrompt[] = "prompt";
inline constexpr char kKeyChoices[] = "choices";
inline constexpr char kKeyAllowText[] = "allow_text";
inline constexpr char kKeyDefault[] = "default";
inline constexpr char kKeyTimeoutSecs[] = "timeout_secs";
inline constexpr char kKeyPassword[] = "password";
inline constexpr char kKeyGroup[] = "group";
inline constexpr char kKeyItem[] = "item";
inline constexpr char kKeyName[] = "name";
inline constexpr char kKeySource[] = "source";

// Values of "trigger" and "heuristic_success".
inline constexpr char kTriggerForced[] = "forced";
inline constexpr char kTriggerHard[] = "hard";
inline constexpr char kTriggerSoft[] = "soft";
inline constexpr char kSuccessPositive[] = "positive";
inline constexpr char kSuccessNegative[] = "negative";
inline constexpr char kSuccessAmbiguous[] = "ambiguous";
inline constexpr char kSuccessUnknown[] = "unknown";

// ---- Value helpers ------------------------------------------------------

// A time span as a payload value: integer nanoseconds.
nlohmann::json duration_value(Duration d);
// The time span under `key`, or nothing when the key is absent or does not
// hold an integer.
std::optional<Duration> duration_of(const Payload& payload, std::string_view key);
// A point in time as a payload value: local RFC 3339 with nanoseconds.
nlohmann::json time_value(TimePoint t);
// The string under `key`, or null when the key is absent or holds another
// kind of value (payloads are read leniently).
const std::string* string_at(const Payload& payload, std::string_view key);
// The same as a copy; empty when absent or not a string.
std::string string_or_empty(const Payload& payload, std::string_view key);

}  // namespace ruvak::events
