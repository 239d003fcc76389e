// Per-session memory of tool calls met by "PreToolUse" hooks: how often the
// same call (tool and arguments) was attempted, and how many calls of a tool
// the hooks refused in a row, so a hook can escalate when a model keeps
// retrying a refused call. Lives as long as the process.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace ruvak::hookstate {

class Store {
 public:
  // Counts this attempt of the exact call and returns (attempt number,
  // consecutive refusals of the tool). An empty session gives (1, 0) and
  // records nothing.
  std::pair<int, int> attempt(std::string_view session, std::string_view tool, const nlohmann::json& args);
  // A refusal adds one to the tool's consecutive count; a call let through
  // resets it. Nothing for an empty session.
  void record_outcome(std::string_view session, std::string_view tool, bool blocked);

 private:
  std::mutex mu_;
  std::map<std::string, int> exact_;
  std::map<std::string, int> cons_;
};

// SHA-256 of the arguments as compact JSON with sorted keys (no HTML
// escapes; null as {}), as 64 lower-case hex digits.
std::string hash_args(const nlohmann::json& args);

}  // namespace ruvak::hookstate
