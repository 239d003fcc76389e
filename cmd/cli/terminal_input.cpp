#include "cmd/cli/terminal_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>

#include "internal/askuser/terminal.hpp"
#include "internal/permissions/trust.hpp"

namespace ruvak::cli {

namespace {

using namespace std::chrono_literals;

// How often a waiting question checks whether it is still wanted.
constexpr auto kPollInterval = 100ms;

// Longest line kept whole; a longer one is handed on in pieces of this size.
constexpr size_t kMaxLine = 1 << 20;

using askuser::EchoOff;

void drop_line_end(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// The marks a terminal puts around pasted text in bracketed-paste mode.
constexpr std::string_view kPasteStart = "\x1b[200~", kPasteEnd = "\x1b[201~";
constexpr std::string_view kPasteOn = "\x1b[?2004h", kPasteOff = "\x1b[?2004l";

// A paste arrives at once; a read that comes this long after the previous
// one while a paste is open is the user typing (the end mark was erased
// with the line editor's keys, or never came): the paste has ended.
constexpr auto kPasteGap = 1s;

// The line without a paste mark cut short by line editing just before its
// end ("\x1b[20" left of an erased end mark).
void drop_cut_mark(std::string& line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) end--;
  size_t esc = line.rfind('\x1b', end == 0 ? 0 : end - 1);
  if (esc == std::string::npos) return;
  std::string_view cut(line.data() + esc, end - esc);
  if (cut.size() < kPasteEnd.size() && (kPasteEnd.starts_with(cut) || kPasteStart.starts_with(cut))) {
    line.erase(esc, end - esc);
  }
}

// Bracketed paste while the process is stopped (Ctrl-Z) is the shell's
// business: the mode goes off before the stop and on again after it. One
// terminal per process.
std::atomic<int> g_paste_fd{-1};

void paste_mode_write(int fd, std::string_view seq) { (void)!::write(fd, seq.data(), seq.size()); }

void on_stop_signal(int) {
  int saved_errno = errno;
  int fd = g_paste_fd.load();
  if (fd >= 0) paste_mode_write(fd, kPasteOff);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  struct sigaction mine {};
  ::sigaction(SIGTSTP, &dfl, &mine);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTSTP);  // stops here until continued
  ::sigaction(SIGTSTP, &mine, nullptr);
  // Continued in the foreground: the mode goes on again.
  if (fd >= 0 && ::tcgetpgrp(fd) == ::getpgrp()) paste_mode_write(fd, kPasteOn);
  errno = saved_errno;
}

}  // namespace

TerminalInput::TerminalInput(int fd) : fd_(fd) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  int none = -1;
  if (::isatty(fd_) && ::tcgetpgrp(fd_) == ::getpgrp() && g_paste_fd.compare_exchange_strong(none, fd_)) {
    // The marks are not echoed as "^[[200~": the terminal takes them back
    // as the control sequences they are, which show nothing.
    termios t{};
    if (::tcgetattr(fd_, &t) == 0 && (t.c_lflag & ECHOCTL)) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
      if (::tcsetattr(fd_, TCSANOW, &t) == 0) echoctl_cleared_ = true;
    }
    paste_mode_write(fd_, kPasteOn);
    paste_mode_ = true;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &sa, &old_tstp_);
  }
  reader_ = std::thread([this] { read_loop(); });
}

TerminalInput::~TerminalInput() {
  if (stop_pipe_[1] >= 0) {
    char c = 1;
    (void)!::write(stop_pipe_[1], &c, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  if (paste_mode_) {
    ::sigaction(SIGTSTP, &old_tstp_, nullptr);
    paste_mode_write(fd_, kPasteOff);
    termios t{};
    if (echoctl_cleared_ && ::tcgetattr(fd_, &t) == 0) {
      t.c_lflag |= ECHOCTL;
      (void)::tcsetattr(fd_, TCSANOW, &t);
    }
    g_paste_fd.store(-1);
  }
  lines_.close();
}

void TerminalInput::take_input(std::string& raw) {
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '\x1b') {
      std::string_view rest = std::string_view(raw).substr(i);
      if (rest.starts_with(kPasteStart) || rest.starts_with(kPasteEnd)) {
        in_paste_ = rest.starts_with(kPasteStart);
        i += kPasteStart.size();
        continue;
      }
      // A mark split across reads: the rest comes with the next one.
      if (rest.size() < kPasteStart.size() && (kPasteStart.starts_with(rest) || kPasteEnd.starts_with(rest))) break;
    }
    char c = raw[i++];
    line_ += c;
    if (!line_begun_ && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      line_begun_ = true;
      line_pasted_ = in_paste_;
    }
    if (c == '\n' && !in_paste_) {
      drop_cut_mark(line_);
      dispatch_line();
    }
  }
  raw.erase(0, i);
  if (line_.size() >= kMaxLine) dispatch_line();
}

void TerminalInput::read_loop() {
  std::string buf;
  char tmp[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, stop_pipe_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      finish(InputItem{InputItem::Kind::Error, "", Error::from_errno("read", errno)});
      return;
    }
    if (stop_pipe_[0] >= 0 && fds[1].revents != 0) return;
    ssize_t r = ::read(fd_, tmp, sizeof tmp);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A terminal that went away reads as the end of input.
      if (errno == EIO) r = 0;
    }
    if (r <= 0) {
      int err = errno;
      line_ += buf;
      drop_cut_mark(line_);
      if (!line_.empty()) dispatch_line();
      if (r < 0) {
        finish(InputItem{InputItem::Kind::Error, "", Error::from_errno("read", err)});
      } else {
        finish(InputItem{InputItem::Kind::End, "", std::nullopt});
      }
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (in_paste_ && now - last_read_ > kPasteGap) in_paste_ = false;
    last_read_ = now;
    buf.append(tmp, static_cast<size_t>(r));
    take_input(buf);
  }
}

void TerminalInput::dispatch_line() {
  dispatch(std::move(line_), line_pasted_);
  line_.clear();
  line_begun_ = line_pasted_ = false;
}

void TerminalInput::dispatch(std::string line, bool pasted) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!waiters_.empty()) {
      auto w = waiters_.front();
      waiters_.pop_front();
      w->line = std::move(line);
      cv_.notify_all();
      return;
    }
    if (open_questions_ > 0) {
      held_.push_back(InputItem{InputItem::Kind::Line, std::move(line), std::nullopt, pasted});
      return;
    }
  }
  lines_.push(InputItem{InputItem::Kind::Line, std::move(line), std::nullopt, pasted});
}

void TerminalInput::open_question() {
  std::lock_guard<std::mutex> l(mu_);
  open_questions_++;
}

void TerminalInput::close_question() {
  std::deque<InputItem> left;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (--open_questions_ > 0) return;
    left.swap(held_);
  }
  for (auto& item : left) lines_.push(std::move(item));
}

void TerminalInput::finish(InputItem last) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    for (auto& w : waiters_) w->ended = true;
    waiters_.clear();
    cv_.notify_all();
  }
  lines_.push(std::move(last));
}

TerminalInput::Status TerminalInput::read_line(std::string& out, const std::function<bool()>& wanted, bool secret) {
  auto w = std::make_shared<Waiter>();
  std::unique_lock<std::mutex> l(mu_);
  if (!held_.empty()) {
    out = std::move(held_.front().line);
    held_.pop_front();
    drop_line_end(out);
    return Status::Line;
  }
  if (ended_) return Status::End;
  waiters_.push_back(w);
  std::optional<EchoOff> echo;
  if (secret) echo.emplace(fd_);
  for (;;) {
    if (w->line) {
      out = std::move(*w->line);
      drop_line_end(out);
      return Status::Line;
    }
    if (w->ended) return Status::End;
    l.unlock();
    bool still = wanted();
    l.lock();
    if (!still && !w->line) {
      std::erase(waiters_, w);
      return Status::Withdrawn;
    }
    cv_.wait_for(l, kPollInterval, [&] { return w->line || w->ended; });
  }
}

std::function<std::optional<bool>(const std::string&, const std::string&, const std::string&)>
TerminalInput::trust_asker(const std::shared_ptr<TerminalInput>& input, std::function<void(std::string_view)> out) {
  std::weak_ptr<TerminalInput> weak = input;
  // Every squad's gate checks the project: the user is asked once per project.
  auto answers = std::make_shared<std::map<std::string, bool>>();
  return [weak, out, answers](const std::string& project, const std::string& file,
                              const std::string& grants) -> std::optional<bool> {
    auto in = weak.lock();
    if (!in) return std::nullopt;
    std::lock_guard<std::mutex> one(in->ask_mu_);
    if (auto it = answers->find(project); it != answers->end()) return it->second;
    askuser::OpenQuestion open(*in);
    out(permissions::trust_question(project, file, grants));
    std::string line;
    auto always = [] { return true; };
    bool yes = in->read_line(line, always, false) == Status::Line && permissions::trust_answer_is_yes(line);
    (*answers)[project] = yes;
    return yes;
  };
}

}  // namespace ruvak::cli
