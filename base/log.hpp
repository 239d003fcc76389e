// The process logger: "2026/12/14 09:30:05 message" lines on standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace ruvak::log {

// Writes one line with the local date and time prefix; adds the line feed
// when the message lacks one.
void line(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Redirects the logger (tests). nullptr restores standard error.
// The sink receives whole lines including the prefix and the line feed.
using Sink = void (*)(std::string_view line, void* user);
void set_sink(Sink sink, void* user);

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string prefix_now();

// Collects the logger's lines while alive, in place of standard error
// (tests). Safe to read while other threads log.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The lines as written: prefixes and line feeds included.
  std::vector<std::string> lines() const;
  std::string text() const;
  // The lines without the date and time prefix and the line feed.
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ruvak::log
