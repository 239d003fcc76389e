// Schedule texts: "every 30m", "in 90m", "at 09:00", a bare
// duration (which repeats) or a five-field cron expression.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace ruvak::scheduler {

// The shortest repeat interval.
inline constexpr Duration kMinInterval = std::chrono::seconds(30);
// The longest interval or relative time: past it, adding the span to a
// time point would overflow the clock's range.
inline constexpr Duration kMaxSpan = std::chrono::hours(24 * 365 * 100);

// Exactly one of the three is set.
struct Spec {
  Duration interval{};
  std::string cron;  // as written (trimmed)
  TimePoint at{};    // TimePoint{} when unset
};

// Reads a spec at `now`; times are local wall-clock times.
Result<Spec> parse_spec(std::string_view spec, TimePoint now);

// The "at" forms: a clock time (H:MM or H:MM:SS, the next such time after
// `now`) or a date with an optional time (RFC 3339, "YYYY-MM-DD HH:MM[:SS]",
// "YYYY-MM-DDTHH:MM[:SS]", "YYYY-MM-DD").
Result<TimePoint> parse_at(std::string_view text, TimePoint now);

// Splits a command argument into a spec (quoted when it has several words)
// and the prompt after it.
std::pair<std::string, std::string> split_spec_prompt(std::string_view text);

// The first non-blank line, trimmed, cut to 60 bytes with "…" after a cut.
std::string first_line(std::string_view text);

}  // namespace ruvak::scheduler
