// What the learning loop knows of a finished session: the soft-skill loads
// and failed tool calls recorded while it ran, and the evidence gathered at
// its end (state log, last user messages, the wrap-up answer). The judging
// of that evidence (the session verdict and the tags of a sub-agent call) is
// reached through judge_session and tag_sub_agent_call only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.hpp"
#include "internal/compress/statelog.hpp"
#include "internal/softskills/learning.hpp"

namespace ruvak::agent {

// The records of a session's loads and failed tool calls.
using LoadedSkill = softskills::LoadedSkill;
using ToolError = softskills::ToolError;

// The evidence of one session, gathered when it ends.
struct SessionSignals {
  std::optional<compress::StateLog> state_log;
  std::vector<std::string> last_user_messages;  // up to three, oldest first
  std::vector<ToolError> tool_errors;
  std::vector<LoadedSkill> loaded_skills;
  bool sub_agent_retry = false;  // nothing at session end knows of retries
  std::string feedback;          // the wrap-up answer; empty when none
};

// The state log <logs_dir>/agent_statelog_<key>.json, the last user messages
// of <logs_dir>/conversation_<session_id>.json (none for an empty id), and
// the given errors, loads and answer unchanged. What cannot be read is
// absent; never fails.
SessionSignals gather_session_signals(const std::string& logs_dir, std::string_view session_key,
                                      std::string_view session_id, std::string feedback,
                                      std::vector<ToolError> tool_errors, std::vector<LoadedSkill> loaded);

// The non-blank user texts (trimmed) of the last three turns of a
// conversation file's bytes, in file order; the file may be an object with
// "turns" or a bare list of turns. Nothing for bytes that do not decode.
std::vector<std::string> last_user_messages_from_file(std::string_view bytes);

// Whether `part` can name a file inside a directory as it stands: not empty,
// not "." or "..", without "/" or NUL. Ids that travel on the bus are
// checked with it before they become part of a path.
bool is_plain_file_part(std::string_view part);

// The recorded wrap-up answer of the session key; empty when there is no
// feedback file or it cannot be read.
std::string feedback_answer(const std::string& logs_dir, std::string_view session_key);

// The heuristic verdict on the session (no retry is known at its end).
softskills::Outcome judge_session(const SessionSignals& signals);

// The tag of every key loaded during one sub-agent call, from how the call
// ended (`output`, its tool errors, whether a later call of the same
// sub-agent followed in the run) and how the lead reacted in `leader_text`.
std::map<std::string, std::string> tag_sub_agent_call(std::string_view agent, const std::vector<std::string>& loaded,
                                                      const std::vector<ToolError>& tool_errors,
                                                      std::string_view output, bool retried,
                                                      std::string_view leader_text);

}  // namespace ruvak::agent
