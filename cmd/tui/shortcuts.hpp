// The "/" shortcuts of the interface's input, the repeating and scheduled
// prompts with their delivery into the chat, and files staged for a session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace ruvak::scheduler {
struct Job;
}

namespace ruvak::tui {

class Frame;
class Turns;

// The help text of "/help".
extern const char* const kShortcutHelp;

// A goal's time written in whole seconds ("45s", "2m5s", "1h0m3s").
std::string goal_duration_text(Duration d);

// Copies the file at `path` (absolute, or relative to the process's working
// directory) to `<logs_dir>/uploads/<session>/<base name>`, replacing an
// earlier copy of that name, and returns the copy's path. Errors: "empty
// path", "<path> is a directory", and those of looking up, reading and
// writing.
Result<std::string> stage_upload_file(const std::string& logs_dir, const std::string& session, const std::string& path);

// The shortcut dispatcher and the delivery of due jobs of one frame.
class Shortcuts : public std::enable_shared_from_this<Shortcuts> {
 public:
  Shortcuts(Frame& frame, Turns& turns) : frame_(frame), turns_(turns) {}

  // Takes over the "/" lines of `turns` and the frame's job delivery; the
  // hooks keep the object alive.
  static std::shared_ptr<Shortcuts> install(Frame& frame, Turns& turns);

  // Runs one submitted "/" line; called on a task of its own.
  void dispatch(const std::string& text);
  // "/loop" and "/schedule" with their argument text.
  void handle_schedule(const std::string& word, const std::string& args);
  // Lists the jobs of a kind and a session ("" for any) in the chat.
  void print_jobs(std::string_view kind, std::string_view session);
  // Delivers a due job once the interface is free: no turn running and a
  // session shown (for a loop, the session that made it). The run waits
  // until then; it ends unseen when `ctx` ends or a waiting repeating job
  // is removed.
  void deliver(const Context& ctx, const scheduler::Job& job);

 private:
  void goal(const std::string& args);
  void learn(bool now, const std::string& args);
  void status();
  void upload(const std::string& args);
  void compress();
  void skill(bool create, const std::string& args);
  // Hands a prompt to the submit path on a task of its own; the input
  // field keeps what the user is typing.
  void submit_later(std::string prompt);
  bool free_for(const scheduler::Job& job);

  Frame& frame_;
  Turns& turns_;
  std::mutex deliver_mu_;  // one delivery at a time finds the interface free
};

}  // namespace ruvak::tui
