// What happens to a line submitted in the interface: shell lines, memory
// notes, steering notes for the running turn, and routed turns with their
// follow-ups, stored in the session's conversation file and closed by a
// usage line. Also the replay of stored turns into the chat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ruvak::sessions {
struct ConversationTurn;
}

namespace ruvak::tui {

class Frame;
struct Config;
struct SessionState;

// The most follow-up turns one submission runs.
inline constexpr int kMaxContinuations = 16;

// The one-line argument text of a tool call: "(k=v, ...)", values longer
// than 60 bytes cut to 57 plus "..."; "" for no or an empty map.
std::string short_args(const nlohmann::json& args);

// The cost of the counts at the configured prices; none unless both the input
// and the output price are set.
std::optional<double> total_cost_dollars(int64_t prompt, int64_t cached, int64_t cache_create, int64_t output,
                                         const Config& cfg);

// The usage line of a turn.
std::string build_turn_usage_text(int64_t prompt, int64_t cached, int64_t cache_create, int64_t output,
                                  const Config& cfg);

// The submit dispatcher and the turn task of one frame. install() plugs them
// into the frame's hooks; the hooks keep the object alive.
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  explicit Turns(Frame& frame) : frame_(frame) {}

  static std::shared_ptr<Turns> install(Frame& frame);

  // The whole input text, from Enter (UI thread) or from another task.
  // A line that was not typed (a scheduled or a shortcut's prompt) leaves
  // the input field as it is. A text that begins with pasted text
  // (`pasted`) is a message whatever its first character.
  void submit(const std::string& text, bool typed = true, bool pasted = false);
  // Writes one stored turn into the chat (UI thread).
  void replay_turn(const sessions::ConversationTurn& turn);

  // Runs a "/" line; such lines are ignored while it is unset.
  std::function<void(const std::string& text)> slash_command;

 private:
  struct Hop;

  void run_turn_loop(std::shared_ptr<const SessionState> session, std::string text);
  // Judges the session's active goal after a turn; true with `text` set to
  // the next turn's directive when the goal is not met yet.
  bool goal_turn(const std::string& id, std::string& text, const std::string& answer);
  void run_shell_line(const std::string& command, const std::string& session);
  void save_memory_note(const std::string& note, const std::string& session);
  // Prints from the UI thread on a task of its own, directly otherwise.
  void notice(std::string text);
  void clear_input();
  void flush_chunk(std::string_view text, const std::string& label);

  Frame& frame_;
};

}  // namespace ruvak::tui
