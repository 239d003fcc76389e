#include "cmd/cli/terminal_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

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

}  // namespace

TerminalInput::TerminalInput(int fd) : fd_(fd) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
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
  lines_.close();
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
    if (r < 0) {
      if (!buf.empty()) dispatch(std::move(buf));
      finish(InputItem{InputItem::Kind::Error, "", Error::from_errno("read", errno)});
      return;
    }
    if (r == 0) {
      if (!buf.empty()) dispatch(std::move(buf));
      finish(InputItem{InputItem::Kind::End, "", std::nullopt});
      return;
    }
    buf.append(tmp, static_cast<size_t>(r));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      dispatch(buf.substr(0, nl + 1));
      buf.erase(0, nl + 1);
    }
    if (buf.size() >= kMaxLine) {
      dispatch(std::move(buf));
      buf.clear();
    }
  }
}

void TerminalInput::dispatch(std::string line) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!waiters_.empty()) {
      auto w = waiters_.front();
      waiters_.pop_front();
      w->line = std::move(line);
      cv_.notify_all();
      return;
    }
  }
  lines_.push(InputItem{InputItem::Kind::Line, std::move(line), std::nullopt});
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
    out(permissions::trust_question(project, file, grants));
    std::string line;
    auto always = [] { return true; };
    bool yes = in->read_line(line, always, false) == Status::Line && permissions::trust_answer_is_yes(line);
    (*answers)[project] = yes;
    return yes;
  };
}

}  // namespace ruvak::cli
