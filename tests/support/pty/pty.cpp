/*
 * Runs a child on a pseudo-terminal and gathers what it prints. A reader thread appends terminal
 * output to `out_` under `mu_` and signals `cv_`; the waiting and counting calls search that
 * buffer under the same lock. Once reading ends, `closed_` wakes waiters that would otherwise sit
 * out their limit.
 */
#include "tests/support/pty/pty.hpp"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ruvak::testsupport {

Pty::Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
         unsigned short rows, unsigned short cols) {
  // Everything the child needs is made before the fork.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  winsize ws{rows, cols, 0, 0};
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    // `_exit` skips the exit handlers and stdio flushing copied from the parent; 126 means a
    // failed chdir, 127 a failed exec.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    // No reader will run, so this lets wait_for return at once.
    closed_ = true;
    return;
  }
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Linux reports EIO here once the terminal's last user closes it, so an error is also a
      // normal end.
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu_);
      out_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

Pty::~Pty() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (reader_.joinable()) reader_.join();
}

bool Pty::type(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(master_, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Pty::count_locked(const std::string& needle, size_t from) const {
  int n = 0;
  // Matches do not overlap: "aa" in "aaa" counts once.
  for (size_t at = out_.find(needle, from); at != std::string::npos; at = out_.find(needle, at + needle.size())) n++;
  return n;
}

bool Pty::wait_for(const std::string& needle, int times, std::chrono::seconds limit, size_t from) {
  std::unique_lock<std::mutex> l(mu_);
  // Counted again because `closed_` also ends the wait.
  return cv_.wait_for(l, limit, [&] { return count_locked(needle, from) >= times || closed_; }) &&
         count_locked(needle, from) >= times;
}

int Pty::count(const std::string& needle) {
  std::lock_guard<std::mutex> l(mu_);
  return count_locked(needle, 0);
}

std::string Pty::out() {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}

size_t Pty::size() {
  std::lock_guard<std::mutex> l(mu_);
  return out_.size();
}

int Pty::wait_exit() {
  for (int i = 0; i < 600; i++) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The pid is reaped and may be reused, so the destructor must not kill it.
      exited_ = true;
      // Death by SIGKILL (9) gives 137.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace ruvak::testsupport
