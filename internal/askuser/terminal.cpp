#include "internal/askuser/terminal.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ruvak::askuser {

namespace {

using namespace std::chrono_literals;

// How often a wait re-checks whether its question is still wanted.
constexpr auto kPollInterval = 100ms;

// Reads answer lines from one descriptor, keeping what was read past a line
// for the next question.
class LineReader {
 public:
  using Status = LineSource::Status;

  explicit LineReader(int fd) : fd_(fd) {}

  // One line without its line feed (and a carriage return before it). A last
  // line without a line feed counts. `wanted` is checked before each wait.
  Status read_line(std::string& out, const std::function<bool()>& wanted) {
    for (;;) {
      if (!wanted()) return Status::Withdrawn;
      if (skipping_) {
        size_t nl = buf_.find('\n');
        if (nl == std::string::npos) {
          buf_.clear();
        } else {
          buf_.erase(0, nl + 1);
          skipping_ = false;
        }
      }
      if (!skipping_) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
          if (nl > kMaxAnswerLine) {
            buf_.erase(0, nl + 1);
            return Status::End;
          }
          out.assign(buf_, 0, nl);
          buf_.erase(0, nl + 1);
          drop_cr(out);
          return Status::Line;
        }
        if (buf_.size() > kMaxAnswerLine) {
          // Over-long: this question ends now; the rest of the line is
          // dropped when it arrives.
          buf_.clear();
          skipping_ = true;
          return Status::End;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(kPollInterval.count()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::End;
      }
      if (r == 0) continue;
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Status::End;
      }
      if (n == 0) {
        if (skipping_ || buf_.empty()) {
          skipping_ = false;
          buf_.clear();
          return Status::End;
        }
        out = std::move(buf_);
        buf_.clear();
        drop_cr(out);
        return Status::Line;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  int fd() const { return fd_; }

 private:
  static void drop_cr(std::string& s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }

  int fd_;
  std::string buf_;
  bool skipping_ = false;
};

// Answer lines read from a descriptor, with the echo off for secrets.
class FdSource : public LineSource {
 public:
  FdSource(int in_fd, int out_fd) : reader_(in_fd), out_fd_(out_fd) {}
  Status read_line(std::string& out, const std::function<bool()>& wanted, bool secret) override {
    if (!secret) return reader_.read_line(out, wanted);
    EchoOff echo(reader_.fd());
    Status st = reader_.read_line(out, wanted);
    if (echo.active()) (void)fs::write_all(out_fd_, "\n", "terminal");  // the typed line feed was not shown
    return st;
  }

 private:
  LineReader reader_;
  int out_fd_;
};

void write_all(int fd, std::string_view s) {
  (void)fs::write_all(fd, s, "terminal");  // nowhere left to report to
}

// A whole number n with 1 <= n <= count, as a zero-based index.
std::optional<size_t> choice_number(std::string_view s, size_t count) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  size_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (n < 1 || n > count) return std::nullopt;
  return n - 1;
}

const std::string* match_choice(const std::vector<std::string>& choices, std::string_view s) {
  for (const auto& c : choices) {
    if (str::equal_fold(c, s)) return &c;
  }
  return nullptr;
}

Answer cancelled() { return Answer{.cancelled = true}; }

// A fence line of the prompt's Markdown: its run of backquotes, "" when the
// line opens or closes no block.
std::string_view fence_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '`') n++;
  return n >= 3 ? line.substr(0, n) : std::string_view();
}

}  // namespace

std::string terminal_prompt_text(std::string_view prompt) {
  // The prompt, choices and default come from models, tools and files:
  // control characters are shown, never sent to the terminal, so what the
  // user reads is what is asked about. The lines of a fenced block (a
  // command, a file's content) are marked at their start, so that none of
  // them can pass for a line of the question around it. Outside the blocks
  // the escapes that keep values of others literal in a dialog are undone,
  // so the value reads here as it does there.
  std::string out;
  size_t open = 0;  // the backquotes of the fence of the block the line is in
  bool first = true;
  for (const auto& line : str::split(str::visible(prompt), "\n")) {
    if (!first) out += '\n';
    first = false;
    const size_t fence = fence_of(line).size();
    if (open == 0) {
      open = fence;
      if (fence == 0) {
        out += undo_escapes(line);
        continue;
      }
    } else if (fence == open && str::trim_space(std::string_view(line).substr(fence)).empty()) {
      open = 0;
    } else {
      out += "  \u2502 ";
    }
    out += line;
  }
  return out;
}

std::string terminal_choice_text(std::string_view choice) { return str::one_line(choice, {.max = std::string::npos}); }

class TerminalAsker {
 public:
  TerminalAsker(Registry* registry, std::shared_ptr<LineSource> source, int out_fd)
      : registry_(registry), source_(std::move(source)), out_fd_(out_fd) {}

  // The notify hook: waits for its turn, prompts, reads and resolves.
  void ask(const Question& q) {
    auto wanted = [this, &q] { return registry_->waiting(q.session_id, q.id); };
    std::unique_lock turn(turn_, std::defer_lock);
    while (!turn.try_lock_for(kPollInterval)) {
      if (!wanted()) return;
    }
    if (!wanted()) return;
    std::optional<Answer> a;
    {
      OpenQuestion open(*source_);
      a = prompt(q, wanted);
    }
    if (!a) return;  // gave up: the question no longer waits
    (void)registry_->resolve(q.session_id, q.id, std::move(*a));
  }

 private:
  using Wanted = std::function<bool()>;

  std::optional<Answer> prompt(const Question& q, const Wanted& wanted) {
    write_all(out_fd_, fmt::format("\n[ask_user] {}\n", terminal_prompt_text(q.prompt)));
    if (q.kind == kKindSingle || q.kind == kKindConfirm) return prompt_choice(q, wanted);
    if (q.kind == kKindMulti) return prompt_multi(q, wanted);
    return prompt_text(q, wanted);
  }

  void list_choices(const Question& q) {
    std::string s;
    for (size_t i = 0; i < q.choices.size(); i++)
      s += fmt::format("  {}. {}\n", i + 1, terminal_choice_text(q.choices[i]));
    write_all(out_fd_, s);
  }

  // The answer line, trimmed; nothing when the question was withdrawn; an
  // empty optional inside for end of input.
  std::optional<std::optional<std::string>> read(const Wanted& wanted, bool secret = false) {
    std::string line;
    switch (source_->read_line(line, wanted, secret)) {
      case LineSource::Status::Withdrawn: return std::nullopt;
      case LineSource::Status::End: return std::optional<std::string>();
      case LineSource::Status::Line: break;
    }
    return std::optional<std::string>(std::string(str::trim_space(line)));
  }

  std::optional<Answer> prompt_choice(const Question& q, const Wanted& wanted) {
    list_choices(q);
    if (q.allow_text) write_all(out_fd_, "  (or type a custom answer)\n");
    write_all(out_fd_, "Your choice: ");
    auto r = read(wanted);
    if (!r) return std::nullopt;
    if (!*r) return cancelled();
    const std::string& line = **r;
    if (line.empty()) {
      if (!q.default_value.empty()) return Answer{.selected = {q.default_value}};
      return cancelled();
    }
    if (auto n = choice_number(line, q.choices.size())) return Answer{.selected = {q.choices[*n]}};
    if (const std::string* c = match_choice(q.choices, line)) return Answer{.selected = {*c}};
    if (q.allow_text) return Answer{.text = line};
    return Answer{.selected = {line}};
  }

  std::optional<Answer> prompt_multi(const Question& q, const Wanted& wanted) {
    list_choices(q);
    write_all(out_fd_, "  (enter numbers separated by commas, e.g. 1,3)\n");
    if (q.allow_text) write_all(out_fd_, "  (or type a custom answer)\n");
    write_all(out_fd_, "Your choices: ");
    auto r = read(wanted);
    if (!r) return std::nullopt;
    if (!*r) return cancelled();
    const std::string& line = **r;
    if (line.empty()) {
      if (!q.default_value.empty()) return Answer{.selected = {q.default_value}};
      return cancelled();
    }
    Answer a;
    for (const std::string& raw : str::split(line, ",")) {
      std::string_view piece = str::trim_space(raw);
      if (auto n = choice_number(piece, q.choices.size())) {
        a.selected.push_back(q.choices[*n]);
      } else if (piece.empty()) {
        continue;
      } else if (const std::string* c = match_choice(q.choices, piece)) {
        a.selected.push_back(*c);
      } else if (q.allow_text) {
        return Answer{.text = std::string(piece)};
      }
    }
    if (a.selected.empty()) return cancelled();
    return a;
  }

  std::optional<Answer> prompt_text(const Question& q, const Wanted& wanted) {
    if (!q.default_value.empty() && !q.password)
      write_all(out_fd_, fmt::format("  (default: {})\n", terminal_choice_text(q.default_value)));
    write_all(out_fd_, "Your answer: ");
    auto r = read(wanted, q.password);
    if (!r) return std::nullopt;
    if (!*r) return cancelled();
    const std::string& line = **r;
    if (!line.empty()) return Answer{.text = line};
    if (!q.default_value.empty()) return Answer{.text = q.default_value};
    return cancelled();
  }

  Registry* registry_;
  std::timed_mutex turn_;
  std::shared_ptr<LineSource> source_;
  int out_fd_;
};

void install_line_asker(Registry* registry, std::shared_ptr<LineSource> source, int out_fd) {
  if (!registry || !source) return;
  auto asker = std::make_shared<TerminalAsker>(registry, std::move(source), out_fd);
  registry->set_notify([asker](const Question& q) { asker->ask(q); });
}

void install_terminal_asker(Registry* registry, int in_fd, int out_fd) {
  install_line_asker(registry, std::make_shared<FdSource>(in_fd, out_fd), out_fd);
}

void install_stdin_asker(Registry* registry) { install_terminal_asker(registry, STDIN_FILENO, STDERR_FILENO); }

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
  termios t = saved_;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
}

EchoOff::~EchoOff() {
  if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace ruvak::askuser
