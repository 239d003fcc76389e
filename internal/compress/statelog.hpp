// The state log (the durable facts of a session, kept current by a model
// every few responses) and the audit file of compactions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::compress {

// The first sentence of every state-log extraction request.
inline constexpr std::string_view kStateLogRequestLead =
    "You keep a structured log of what is known about the current agent session.";

struct StateLog {
  std::string goal;
  std::vector<std::string> decisions;    // oldest first, no two equal
  std::vector<std::string> open_issues;  // oldest first, no two equal
  std::map<std::string, std::string> files;
  std::map<std::string, int64_t> tools;
  int64_t turn_count = 0;

  // Folds `other` in: its goal when not empty, its decisions and issues
  // after ours without repeats, its file facts over ours, its tool counts
  // added, the larger turn count.
  void merge(const StateLog& other);
  // The Markdown block put before a summary; "" when the goal, decisions,
  // open issues and files are all empty.
  std::string render_for_prompt() const;
  // The file's text: JSON indented by two spaces, empty fields left out.
  std::string to_json() const;
};

// Parses an extraction reply or a state-log file; nothing when the text is
// not a JSON object of that shape.
std::optional<StateLog> parse_state_log(std::string_view text);

// Asks `model` for the new facts of `delta`; nothing without a model, for a
// blank delta, a failed call or a reply that is not such an object.
std::optional<StateLog> extract_state_log(const Context& ctx, genai::Model* model, std::string_view delta);

// Writes the log to `path` (replaced whole, mode 0644); nothing for an empty
// path.
Status persist_state_log(const std::string& path, const StateLog& log);

// A model response as one line per part: texts, "tool_call: name(args)" and
// "tool_response: name"; "" without content.
std::string render_model_turn(const genai::LLMResponse* resp);

// The audit block of one compaction.
std::string audit_block(std::string_view trigger, int64_t before, int64_t after,
                        const std::vector<std::string>& passes);
// Appends `text` to `path` in one write (created with mode 0644; its
// directory is not created); nothing for an empty path.
Status append_memory(const std::string& path, std::string_view text);

}  // namespace ruvak::compress
