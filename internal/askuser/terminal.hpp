// Terminal prompts for questions: the line front end's way of answering the
// registry's questions.
//
// For each question the asker writes the prompt (and the numbered choices) to
// the output, reads one answer line from the input and resolves the question:
// a choice by its number or by its text ignoring case, a blank line takes the
// default. End of input, a read error, a line longer than kMaxAnswerLine and a
// blank line without a default cancel the question. Password questions are
// read with the terminal's echo off when the input is a terminal.
//
// The asker handles one question at a time; a question that arrives meanwhile
// waits its turn. While waiting for its turn or for input it gives up as soon
// as the question is no longer waiting for an answer (time limit passed,
// caller cancelled, answered elsewhere), leaving unread input for the next
// question.
#pragma once

#include <termios.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/askuser/askuser.hpp"

namespace ruvak::askuser {

// Switches the terminal's echo off for its lifetime when `fd` is a terminal
// (secret answers are read under it).
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Longest answer line, in bytes; a longer line counts as end of input and is
// skipped up to its line feed.
inline constexpr size_t kMaxAnswerLine = 64 * 1024;

// Where the asker's answer lines come from.
class LineSource {
 public:
  enum class Status { Line, End, Withdrawn };
  virtual ~LineSource() = default;
  // The next line, without its line feed (and a carriage return before it).
  // Gives up with Withdrawn as soon as `wanted` turns false. With `secret`
  // the typed line is not shown.
  virtual Status read_line(std::string& out, const std::function<bool()>& wanted, bool secret) = 0;
  // Between these two calls a question is on the screen: a line typed as
  // soon as its prompt shows is its answer even when it arrives before
  // read_line waits. Sources that read on demand need neither.
  virtual void open_question() {}
  virtual void close_question() {}
};

// Keeps a question open on a source for its lifetime.
class OpenQuestion {
 public:
  explicit OpenQuestion(LineSource& source) : source_(source) { source_.open_question(); }
  ~OpenQuestion() { source_.close_question(); }
  OpenQuestion(const OpenQuestion&) = delete;
  OpenQuestion& operator=(const OpenQuestion&) = delete;

 private:
  LineSource& source_;
};

// A question's prompt as the terminal asker writes it: control characters
// shown escaped (line feeds and tabs kept), and each line inside a fenced
// block marked at its start with a bar, so that a command or a file's
// content cannot imitate the question's own lines.
std::string terminal_prompt_text(std::string_view prompt);
// A choice or a default as the terminal asker writes it: on one line.
std::string terminal_choice_text(std::string_view choice);

// Sets the registry's notify hook to a terminal asker that writes to
// `out_fd` and reads its answers from `source`.
void install_line_asker(Registry* registry, std::shared_ptr<LineSource> source, int out_fd);

// Sets the registry's notify hook to the terminal asker over standard input
// and standard error. Does nothing without a registry.
void install_stdin_asker(Registry* registry);

// The same over other descriptors (a pipe, a terminal device). The
// descriptors must stay open while the hook is installed; they are not closed.
void install_terminal_asker(Registry* registry, int in_fd, int out_fd);

}  // namespace ruvak::askuser
