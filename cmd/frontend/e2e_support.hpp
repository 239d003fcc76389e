// Shared by the end-to-end tests: where the built binary is, and the
// chat-completions answers the scripted model server gives.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http/server.hpp"

namespace ruvak::e2e {

// The ruvak binary of this build (ctest sets RUVAK_BINARY_DIR).
inline std::string binary() {
  const char* d = std::getenv("RUVAK_BINARY_DIR");
  return std::string(d ? d : ".") + "/ruvak";
}

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The environment every end-to-end run of the program gets: the program's
// home at `ruvak_home` and the user's at `dir`/home, a private system
// directory, the scripted model server at `base_url`, and nothing of this
// machine's own configuration (no shared skills folder, no PATH additions, no
// config path). `extra` is added last, so it can override any of these.
inline EnvVars isolated_env(const std::string& dir, const std::string& ruvak_home, const std::string& base_url,
                            const std::string& api_key = "test-key", const EnvVars& extra = {}) {
  EnvVars vars = {
      {"RUVAK_HOME", ruvak_home},    {"HOME", dir + "/home"},       {"RUVAK_SYSTEM_CONFIG_DIR", dir + "/sys"},
      {"RUVAK_AGENTSKILLS_DIR", ""}, {"OPENAI_BASE_URL", base_url}, {"OPENAI_API_KEY", api_key},
      {"RUVAK_PATH_AUGMENT", "0"},   {"RUVAK_CONFIG_PATH", ""}};
  vars.insert(vars.end(), extra.begin(), extra.end());
  return vars;
}

// The same as `NAME=value` words for `env` on a shell line (the tmux tests);
// the values are temporary paths and URLs, with no blanks to quote.
inline std::string shell_assignments(const EnvVars& vars) {
  std::string out;
  for (const auto& [k, v] : vars) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

// A chat-completions answer with text.
inline testsupport::Reply text_answer(const std::string& text) {
  nlohmann::json j = {
      {"id", "c1"},
      {"object", "chat.completion"},
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 3}, {"total_tokens", 13}}}};
  return testsupport::Reply::json(200, j.dump());
}

// A chat-completions answer calling one tool.
inline testsupport::Reply tool_answer(const std::string& name, const nlohmann::json& args) {
  nlohmann::json call = {
      {"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  nlohmann::json j = {{"id", "c2"},
                      {"object", "chat.completion"},
                      {"choices",
                       {{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}},
                         {"finish_reason", "tool_calls"}}}}};
  return testsupport::Reply::json(200, j.dump());
}

}  // namespace ruvak::e2e
