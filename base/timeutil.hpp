// Durations and times in the forms messages and files use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline TimePoint now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// "1h2m3.5s", "1m30s", "1.5s", "250ms", "1.5µs", "3ns", "0s".
std::string format_duration(Duration d);
// Sign, decimal fractions and the units ns, us, µs, ms, s, m, h; a bare "0".
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`.
Result<Duration> parse_duration(std::string_view s);

// RFC 3339 in local time ("2026-12-14T09:30:05+01:00", "Z" for UTC).
// With `fraction`, the nanoseconds follow with trailing zeros dropped.
std::string format_rfc3339(TimePoint t, bool fraction = false, bool utc = false);
// Accepts both forms, "Z" or a "+hh:mm" offset, "T" or "t" as separator.
Result<TimePoint> parse_rfc3339(std::string_view s);
// Local time as YYYYMMDD_HHMMSS.
std::string format_stamp(TimePoint t);
// Local time with a strftime pattern.
std::string format_local(TimePoint t, const char* pattern);

}  // namespace ruvak
