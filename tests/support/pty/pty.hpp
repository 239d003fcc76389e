// A program on a pseudo-terminal: started in a directory with an exact
// environment, fed keystrokes, its whole output kept for searching.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ruvak::testsupport {

class Pty {
 public:
  // Starts argv[0] (a path, not looked up) on a terminal of `rows` x `cols`.
  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
      unsigned short rows = 24, unsigned short cols = 80);
  // Kills the program unless wait_exit saw it end.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  pid_t pid() const { return pid_; }
  // Writes `s` to the terminal; false when not all of it was written.
  bool type(std::string_view s);
  // Waits until the output after `from` holds `needle` at least `times`
  // times; false after `limit` or once the terminal closed without it.
  bool wait_for(const std::string& needle, int times = 1, std::chrono::seconds limit = std::chrono::seconds(60),
                size_t from = 0);
  // How often `needle` stands in the output so far.
  int count(const std::string& needle);
  std::string out();
  size_t size();
  // The exit status, or -1 when it did not end within thirty seconds (it is
  // then killed at destruction).
  int wait_exit();

 private:
  int count_locked(const std::string& needle, size_t from) const;

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
};

}  // namespace ruvak::testsupport
