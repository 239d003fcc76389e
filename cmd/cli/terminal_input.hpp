// The interactive loop's standard input: one reader thread that hands every
// typed line either to a question waiting for its answer (the agents' ask-user
// questions, the project-trust question) or, when none waits, to the loop.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "internal/askuser/terminal.hpp"

namespace ruvak::cli {

// What the reader hands to the loop.
struct InputItem {
  enum class Kind { Line, End, Error };
  Kind kind = Kind::Line;
  std::string line;  // with its line feed when it had one
  std::optional<Error> err;
  // The line's first character other than blanks came from a paste: the
  // line is a message whatever it begins with.
  bool pasted = false;
};

// A terminal's paste arrives whole: with bracketed paste on (while the object
// lives, on a terminal; off while the process is stopped), the text between
// the terminal's paste marks is kept together with the rest of its line, so
// a pasted line feed never ends a line: the pasted lines are one line,
// handed on when the user presses Enter.
class TerminalInput : public askuser::LineSource {
 public:
  // Starts reading `fd`, which stays open while the object lives.
  explicit TerminalInput(int fd);
  ~TerminalInput() override;
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // The lines no question took, then the end of input or the read error.
  Queue<InputItem>& lines() { return lines_; }

  // A question's answer: the next line read while it waits.
  Status read_line(std::string& out, const std::function<bool()>& wanted, bool secret) override;
  // While a question is open, lines that no read_line waits for yet are
  // kept for the question; when the last one closes, lines it did not take
  // go to lines() in order.
  void open_question() override;
  void close_question() override;

  // Puts the project-trust question on `out` and reads the answer from
  // `input`; no answer once `input` is gone.
  static std::function<std::optional<bool>(const std::string&, const std::string&, const std::string&)> trust_asker(
      const std::shared_ptr<TerminalInput>& input, std::function<void(std::string_view)> out);

 private:
  struct Waiter {
    std::optional<std::string> line;
    bool ended = false;
  };
  void read_loop();
  // Takes the bytes of `raw` that can be placed (a paste mark split across
  // reads waits for its rest), handing on each line that is complete.
  void take_input(std::string& raw);
  void dispatch(std::string line, bool pasted);
  // Hands on the line being read and starts the next one.
  void dispatch_line();
  void finish(InputItem last);

  int fd_;
  bool paste_mode_ = false;  // bracketed paste turned on by this object
  bool echoctl_cleared_ = false;
  struct sigaction old_tstp_ {};
  bool in_paste_ = false;  // between a paste's marks
  std::chrono::steady_clock::time_point last_read_;
  std::string line_;  // the line being read
  bool line_begun_ = false;   // line_ has a character other than blanks
  bool line_pasted_ = false;  // ... and the first such came from a paste
  int stop_pipe_[2] = {-1, -1};
  Queue<InputItem> lines_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // oldest question first
  bool ended_ = false;
  int open_questions_ = 0;
  std::deque<InputItem> held_;  // lines typed for an open question
  std::mutex ask_mu_;             // one trust question at a time
  std::thread reader_;
};

}  // namespace ruvak::cli
