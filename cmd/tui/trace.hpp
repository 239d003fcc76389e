// The trace pane's handlers of the agent-runtime events: one timestamped
// line per event, indented under a configured sub-agent, the sub-agent's
// activity mirrored into the chat as quoted lines, and the token counters
// fed from each model call's usage.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ruvak::tui {

class Frame;

class Trace {
 public:
  explicit Trace(Frame& frame) : frame_(frame) {}

  // Plugs the handlers into the frame's bus hook; the hook keeps the object.
  static std::shared_ptr<Trace> install(Frame& frame);

  // One bus event (any task but the UI thread).
  void on_event(std::string_view event, const nlohmann::json& payload);

  // The configured sub-agent that acted, or "".
  std::string sub_agent_of(const nlohmann::json& payload) const;
  // "" for no sub-agent; else two blanks per open sub-agent tool call (at
  // least one) and the branch mark.
  std::string indent(const std::string& sub_agent) const;
  int32_t depth() const { return depth_.load(); }

 private:
  void lower_depth();
  void chat_line(const std::string& text);

  Frame& frame_;
  std::mutex calls_mu_;
  int model_calls_ = 0;
  std::atomic<int32_t> depth_{0};
};

}  // namespace ruvak::tui
