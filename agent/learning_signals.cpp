/*
 * Collects the evidence of one ended session from the logs directory and from the caller into a
 * SessionSignals, then hands that evidence to the soft-skill heuristics. An id goes through
 * is_plain_file_part before it becomes part of a path. A file that is missing, empty or unreadable
 * leaves its field unset instead of raising an error, so judging still runs on whatever remains.
 * Nothing is kept between calls.
 */
#include "agent/learning_signals.hpp"

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/sessions/sessions.hpp"

namespace ruvak::agent {

bool is_plain_file_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  // A NUL is refused because it would end the path early once passed to the system as a C string.
  return part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

std::vector<std::string> last_user_messages_from_file(std::string_view bytes) {
  // The older form, a bare list of turns, may follow leading white space.
  const size_t start = bytes.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  auto file = sessions::decode_conversation(bytes.substr(start));
  if (!file.ok()) return {};
  const auto& turns = file->turns;
  // The comparison keeps the unsigned subtraction from wrapping: 4 turns start at index 1, 2 turns
  // start at 0. The window is fixed before blank texts are dropped, so an older turn never fills
  // the gap.
  const size_t from = turns.size() > 3 ? turns.size() - 3 : 0;
  std::vector<std::string> out;
  for (size_t i = from; i < turns.size(); ++i) {
    std::string_view text = str::trim_space(turns[i].user_text);
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

SessionSignals gather_session_signals(const std::string& logs_dir, std::string_view session_key,
                                      std::string_view session_id, std::string feedback,
                                      std::vector<ToolError> tool_errors, std::vector<LoadedSkill> loaded) {
  SessionSignals sig;
  if (is_plain_file_part(session_key)) {
    const std::string state_path = path::join({logs_dir, "agent_statelog_" + std::string(session_key) + ".json"});
    // An empty file is not parsed, so state_log stays unset instead of holding a blank log.
    if (auto text = fs::read_config_file(state_path, fs::kMaxStateBytes); text.ok() && !text->empty()) {
      sig.state_log = compress::parse_state_log(*text);
    }
  }
  // The conversation file is named by the session id itself.
  if (is_plain_file_part(session_id)) {
    const std::string conv_path = path::join({logs_dir, "conversation_" + std::string(session_id) + ".json"});
    if (auto bytes = fs::read_config_file(conv_path, fs::kMaxStateBytes); bytes.ok() && !bytes->empty()) {
      sig.last_user_messages = last_user_messages_from_file(*bytes);
    }
  }
  sig.tool_errors = std::move(tool_errors);
  sig.loaded_skills = std::move(loaded);
  sig.feedback = std::move(feedback);
  return sig;
}

std::string feedback_answer(const std::string& logs_dir, std::string_view session_key) {
  if (!is_plain_file_part(session_key)) return "";
  auto fb = softskills::load_feedback(logs_dir, session_key);
  // A failed load and an absent record both end as the empty text, which later stands for no
  // feedback.
  if (!fb.ok() || !fb->has_value()) return "";
  return (*fb)->answer;
}

softskills::Outcome judge_session(const SessionSignals& signals) {
  // Null tells the heuristic there is no log; otherwise the pointer refers into signals and holds
  // for this call.
  const compress::StateLog* log = signals.state_log ? &*signals.state_log : nullptr;
  return softskills::reflect_heuristic(log, signals.last_user_messages, signals.tool_errors, signals.loaded_skills,
                                       signals.sub_agent_retry, signals.feedback);
}

std::map<std::string, std::string> tag_sub_agent_call(std::string_view agent, const std::vector<std::string>& loaded,
                                                      const std::vector<ToolError>& tool_errors,
                                                      std::string_view output, bool retried,
                                                      std::string_view leader_text) {
  return softskills::tag_invocation(agent, loaded, tool_errors, output, retried,
                                    softskills::classify_leader_reaction(agent, leader_text));
}

}  // namespace ruvak::agent
