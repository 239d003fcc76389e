// Shared by the end-to-end tests: where the built binary is, and the
// chat-completions answers the scripted model server gives.
#pragma once

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http/server.hpp"

namespace ruvak::e2e {

// The ruvak binary of this build (ctest sets RUVAK_BINARY_DIR).
inline std::string binary() {
  const char* d = std::getenv("RUVAK_BINARY_DIR");
  return std::string(d ? d : ".") + "/ruvak";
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
