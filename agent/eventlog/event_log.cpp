/*
 * Turns bus events into lines of text and appends them to a file. The handler picks one of two
 * formats, summary or JSON, redacts the finished line and writes it. The handler and the close
 * function share one LogFile, whose mutex keeps writing and closing apart and whose descriptor is
 * -1 once closed. Payloads holding numbers that JSON cannot express are found by a recursive
 * search and written as text instead.
 */
#include "agent/eventlog/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "internal/events/vocabulary.hpp"

namespace ruvak::agent {

namespace {

using Json = nlohmann::json;

// The first number in `v` that JSON cannot represent, described; "" when none.
std::string unencodable(const Json& v) {
  // Only floating-point numbers can be NaN or infinite, so integers need no check.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "unsupported value: NaN";
    if (std::isinf(d)) return d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf";
    return "";
  }
  if (v.is_object() || v.is_array()) {
    // Iterating an object visits its values, so nested containers are searched depth first and the
    // first bad number found is the one described.
    for (const auto& e : v) {
      std::string why = unencodable(e);
      if (!why.empty()) return why;
    }
  }
  return "";
}

// A value's text on one line: control characters, line feeds included, escaped.
std::string one_line(const Json& v) {
  return str::replace_all(str::visible(ruvak::json::format_value(v)), "\n", "\\n");
}

std::string stamp(TimePoint t) { return format_rfc3339(t, /*fraction=*/true); }

// Owned jointly by the handler and close closures, so it outlives whichever is dropped first. `mu`
// guards `fd`.
struct LogFile {
  std::string path;
  std::mutex mu;
  int fd = -1;
  bool full = false;
};

}  // namespace

std::string summary_line(TimePoint t, std::string_view event, const events::Payload& payload) {
  // The remainder keeps the part below one second, padded to three digits: 1234007 ms gives 7,
  // shown as "007".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::string line = fmt::format("[{}.{:03d}] {}", format_local(t, "%H:%M:%S"), static_cast<int>(ms), event);
  // Any other payload, null included, leaves just the time and the event name.
  if (payload.is_object()) {
    auto tool = payload.find(events::kKeyTool);
    // Values are shown with control characters escaped: one event, one line.
    if (tool != payload.end()) line += " tool=" + one_line(*tool);
    auto dur = payload.find(events::kKeyDuration);
    if (dur != payload.end()) {
      auto d = events::duration_of(payload, events::kKeyDuration);
      // A duration that cannot be read as a time span is shown as its raw value rather than left
      // out.
      line += " dur=" + (d ? format_duration(*d) : ruvak::json::format_value(*dur));
    }
    auto err = payload.find(events::kKeyError);
    if (err != payload.end()) line += " err=" + one_line(*err);
  }
  line += "\n";
  return line;
}

std::string json_line(TimePoint t, std::string_view event, const events::Payload& payload) {
  Json rec = Json::object();
  rec["timestamp"] = stamp(t);
  rec["event"] = std::string(event);
  // A null payload is written as {}, so readers find an object there.
  rec["payload"] = payload.is_null() ? Json::object() : payload;
  // Must run before the dump. A payload {"x": NaN} becomes a string, with "unsupported value: NaN"
  // under payload_error.
  std::string why = unencodable(rec["payload"]);
  if (why.empty()) return ruvak::json::dump(rec) + "\n";
  rec["payload"] = ruvak::json::format_value(payload);
  rec["payload_error"] = why;
  std::string again = unencodable(rec);
  if (again.empty()) return ruvak::json::dump(rec) + "\n";
  return fmt::format("{{\"timestamp\":{},\"event\":{},\"payload_error\":{}}}\n", str::quote(stamp(now())),
                     str::quote(std::string(event)), str::quote(again));
}

Result<FileLogger> open_file_logger(const std::string& path, FileLoggerOptions opts) {
  // Owner-only: the lines may hold prompts, tool inputs and answers.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  auto lf = std::make_shared<LogFile>();
  lf->path = path;
  lf->fd = fd;
  lf->full = opts.full_payload;

  FileLogger out;
  out.handler = [lf](std::string_view event, const events::Payload& payload) {
    std::lock_guard<std::mutex> l(lf->mu);
    // Events may still arrive after close, since subscriptions last as long as the bus; they are
    // dropped here.
    if (lf->fd < 0) return;
    // The clock is read under the lock, so lines are stamped in the order they are written.
    TimePoint t = now();
    // Redaction works on the finished line, so it covers every field in both formats.
    std::string line = secrets::redact(lf->full ? json_line(t, event, payload) : summary_line(t, event, payload));
    // One write per line; a failed or short write is dropped.
    ssize_t n = ::write(lf->fd, line.data(), line.size());
    (void)n;
  };
  out.close = [lf]() -> Status {
    std::lock_guard<std::mutex> l(lf->mu);
    if (lf->fd < 0) return Error("close " + lf->path + ": file already closed", ErrorKind::Closed);
    int closing = lf->fd;
    // Cleared before the close call, so even a failed close is not tried again on a number the
    // system may have reused.
    lf->fd = -1;
    if (::close(closing) != 0) return Error::from_errno("close " + lf->path, errno);
    return ok_status();
  };
  return out;
}

void subscribe_logged_events(events::Bus& bus, const events::Handler& handler) {
  for (const char* e : kLoggedEvents) bus.on(e, handler);
}

}  // namespace ruvak::agent
