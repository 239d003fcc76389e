// The process logger: "2026/12/14 09:30:05 message" lines on standard error.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace ruvak::log
