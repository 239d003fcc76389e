// For tests that start processes: waits for a process to end, and for the
// pid a command under test wrote to a file.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/fs.hpp"

namespace ruvak::test_support {

// True once `pid` is gone, or a zombie waiting for its new parent (looks for
// up to ten seconds).
inline bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.ok()) {
      auto close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The number in `file` once a whole line "<pid>\n" is there (waits up to
// thirty seconds); -1 when it never comes.
inline pid_t pid_in(const std::string& file) {
  for (int i = 0; i < 600; ++i) {
    auto s = fs::read_file(file);
    if (s.ok() && !s->empty() && s->back() == '\n') return static_cast<pid_t>(std::stol(*s));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace ruvak::test_support
