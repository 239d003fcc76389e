// The passes that shrink an outgoing model request, in the order the
// compaction pipeline runs them, and the helpers they share.
//
// A tool call and its response always stay together: a provider refuses a
// request that holds a call without its response or a response without its
// call, so no pass may remove or summarise one half of a pair alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "internal/compress/history.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::compress {

// A pass: changes the history in place, through its methods, so that its
// token count follows what the pass changed.
using Pass = std::function<void(History& history, int keep_recent)>;

// Transcript to summary; an error or a blank summary counts as none.
using Summariser = std::function<Result<std::string>(const std::string& transcript)>;

inline constexpr char kDedupedNotice[] = "[deduped: superseded by a later call with identical args]";
inline constexpr char kSummaryHeader[] = "## Compressed history (auto-generated)\n";

// How many leading contents a pass may change: size - keep when 0 < keep <
// size, else all of them.
size_t recent_boundary(const Contents& contents, int keep);

// The first 8 bytes of the SHA-256 of the arguments' JSON, in lower-case
// hexadecimal.
std::string hash_args(const nlohmann::json& args);

// The text of a tool result: the first string among "result", "output" and
// "content", else the whole map as JSON; "" for no map.
std::string render_response(const nlohmann::json& response);

// Where a list is cut into a kept head, a middle to summarise and a kept
// recent part: the middle is [middle_begin, middle_end), empty when nothing
// is left to summarise.
struct SplitBounds {
  size_t middle_begin = 0, middle_end = 0;
};
SplitBounds split_bounds(const Contents& contents, int head, int recent);

// A list cut into a kept head, a middle to summarise and a kept recent part.
struct Split {
  Contents head, middle, recent;
};
// The first `head` and the last `recent` contents (negative counts as 0),
// each widened until no tool call is separated from its response by a
// boundary. All three lists are empty when nothing would be left in the
// middle.
Split split_middle(const Contents& contents, int head, int recent);

// The transcript of contents as the summariser reads it.
std::string render_transcript(const Contents& contents);

// The offline summary: the tool calls counted by name.
std::string extractive_summary(const Contents& contents);

// "dedupe_tool_calls": a response to a call repeated later with identical
// arguments becomes a short notice.
void pass_dedupe_tool_calls(History& history, int keep_recent);

// "truncate_tool_results": results longer than `cap` bytes keep their head
// and tail.
Pass pass_truncate_tool_results(int cap);

// "drop_unused_skills": skill loadings (a call and its response, each a
// content of its own) whose skill is never mentioned afterwards.
void pass_drop_unused_skills(History& history, int keep_recent);

// "summarize_middle": the middle replaced by one user content holding the
// state log (when not blank) and the summary.
Pass pass_summarize_middle(int keep_head, Summariser summariser, std::string state_log);

}  // namespace ruvak::compress
