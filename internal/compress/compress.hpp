// The compaction plugin: before every model call it measures the outgoing
// request and, past the soft or hard limit or when a compaction was asked
// for, runs the passes (passes.hpp) over the request's copy of the history;
// after every response it keeps the session's recent turns and, every few
// responses, refreshes the session's state log in the background.
//
// A compaction is asked for by the "compress_now" event, the compact_now
// tool, or a user message that starts a new task on files the earlier
// messages never named.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/genai/genai.hpp"
#include "platform/runtime/callbacks.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::events {
class Bus;
}

namespace ruvak::compress {

// (user id, session id) to a file path.
using PathFunc = std::function<std::string(std::string_view user_id, std::string_view session_id)>;

// Numbers at zero or below take their defaults.
struct Config {
  int64_t window_tokens = 0;      // 200000
  double soft_ratio = 0;          // 0.75 of the window
  double hard_ratio = 0;          // 0.92 of the window
  int keep_head_turns = 0;        // 2
  int keep_recent_turns = 0;      // 4
  int tool_result_max_bytes = 0;  // 4096
  genai::ModelPtr llm;            // the summariser, and the state log's without state_log_llm
  PathFunc audit_path_func;       // else audit_path
  std::string audit_path;         // ".agent_memory.md"
  std::shared_ptr<events::Bus> event_bus;
  genai::ModelPtr state_log_llm;
  int state_log_every = 0;       // 5 responses
  PathFunc state_log_path_func;  // else state_log_path
  std::string state_log_path;    // ".agent_statelog.json"
};

struct PluginWithTools {
  runtime::PluginPtr plugin;
  std::vector<runtime::ToolPtr> tools;  // compact_now
  // Blocks until every running state-log refresh has ended.
  std::function<void()> wait;
};

PluginWithTools plugin_with_tools(std::string name, Config cfg);

// Whether one of the first four words of `text` (split at white space,
// commas and full stops, lower-cased) is an order such as "fix" or "add".
bool starts_with_imperative(std::string_view text);

// The texts of a content's non-empty text parts, each followed by a line
// break, trimmed.
std::string user_text(const genai::Content& content);

}  // namespace ruvak::compress
