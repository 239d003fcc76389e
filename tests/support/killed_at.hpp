// For tests of writers killed midway: runs a function in a forked child that
// kills itself (SIGKILL) at its n-th step of an in-place rewrite or of its
// recovery (the steps fs::set_in_place_probe reports).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string_view>

#include "base/fs.hpp"

namespace ruvak::test_support {

enum class ChildEnd { Killed, Succeeded, Failed };

namespace killed_at_detail {
inline int steps = 0;
inline int kill_at = 0;
inline void kill_at_step(std::string_view) {
  if (++steps == kill_at) ::raise(SIGKILL);
}
}  // namespace killed_at_detail

// Runs `fn` (returning whether it succeeded) in a child that kills itself at
// its `kill_at`-th step.
template <typename Fn>
ChildEnd run_killed_at(int kill_at, Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    killed_at_detail::steps = 0;
    killed_at_detail::kill_at = kill_at;
    fs::set_in_place_probe(killed_at_detail::kill_at_step);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Killed;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::Succeeded : ChildEnd::Failed;
}

}  // namespace ruvak::test_support
