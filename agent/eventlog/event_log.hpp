// The event log: an append-only text file with one line per bus event.
//
// Summary lines (the default):
//   [09:30:05.123] after_tool tool=Read dur=1.5ms
// the local time with milliseconds and the event name, then, when the payload
// has them and in this order, " tool=<tool>", " dur=<duration>" (the
// "duration" key read as a time span) and " err=<error>", the tool and the
// error with control characters escaped so that each event is one line.
//
// JSON lines (full_payload):
//   {"event":"after_tool","payload":{...},"timestamp":"2026-12-14T09:30:05.123456789+01:00"}
// compact, keys sorted, <, > and & escaped. A payload JSON cannot represent
// (a number that is not finite) is written as its default text form under
// "payload" with the reason under "payload_error".
//
// Lines are written whole, one write each, under one mutex, so lines of
// events published on several threads never interleave. Write errors are
// dropped: the log never fails a publisher.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/events/bus.hpp"

namespace ruvak::agent {

struct FileLoggerOptions {
  bool full_payload = false;  // JSON lines instead of summary lines
};

struct FileLogger {
  // The bus handler that writes one line per event.
  events::Handler handler;
  // Closes the file. A second call changes nothing and fails with
  // "close <path>: file already closed".
  std::function<Status()> close;
};

// Opens `path` for appending (created with mode 0600 when missing; the
// directory must exist). Fails with the operating system's error.
Result<FileLogger> open_file_logger(const std::string& path, FileLoggerOptions opts);

// The events that reach the log, in the order the opener subscribes them.
inline constexpr std::array<const char*, 10> kLoggedEvents = {
    "before_tool",   "after_tool",  "before_model", "after_model", "tool_error",
    "session_start", "session_end", "run_start",    "run_end",     "curate_now"};

// Subscribes `handler` to every event of kLoggedEvents, in that order, for
// the life of the bus.
void subscribe_logged_events(events::Bus& bus, const events::Handler& handler);

// The lines, for a given clock reading (exposed for tests).
std::string summary_line(TimePoint t, std::string_view event, const events::Payload& payload);
std::string json_line(TimePoint t, std::string_view event, const events::Payload& payload);

}  // namespace ruvak::agent
