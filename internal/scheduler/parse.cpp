/*
 * Turns the text of a schedule into a Spec that holds a repeat interval, an instant or a cron
 * expression. parse_spec matches the "every ", "in " and "at " prefixes first, and a matched
 * prefix settles the form, so a bad remainder is an error rather than a reason to try another
 * form. Text without a prefix is tried as a duration and then as cron. A cron expression is only
 * checked here and handed back as text, while "in" and "at" are resolved to an instant straight
 * away. split_spec_prompt and first_line are separate text helpers that keep no state.
 */
#include "internal/scheduler/parse.hpp"

#include <re2/re2.h>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "internal/scheduler/cron.hpp"

namespace ruvak::scheduler {

namespace {

// Folds nothing itself: the caller passes text already in lower case, and `prefix` must be lower
// case too.
bool has_prefix_fold(std::string_view lower, std::string_view prefix) { return lower.rfind(prefix, 0) == 0; }

// `text` is the duration alone and `trimmed` the whole spec, quoted in messages; for a bare
// duration they are the same. Zero and negative durations fail the minimum check.
Result<Spec> interval_spec(std::string_view trimmed, std::string_view text) {
  auto d = parse_duration(text);
  if (!d.ok()) return Error(fmt::format("invalid interval {}: {}", str::quote(trimmed), d.error().message()));
  if (*d < kMinInterval) {
    return Error(
        fmt::format("interval {} is below the {} minimum", format_duration(*d), format_duration(kMinInterval)));
  }
  if (*d > kMaxSpan) return Error(fmt::format("interval {} is longer than 100 years", str::quote(trimmed)));
  return Spec{.interval = *d};
}

// Checks nothing, so it may only be given digits. The patterns in parse_at capture at most four,
// which cannot overflow an int.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Result<Spec> parse_spec(std::string_view spec, TimePoint now) {
  std::string_view trimmed = str::trim_space(spec);
  if (trimmed.empty()) return Error("empty schedule spec");
  std::string lower = str::ascii_lower(trimmed);
  // The prefix is matched in `lower`, but the rest is cut from `trimmed` so that the duration
  // keeps its case: "EVERY 10M" passes the prefix and hands "10M" to parse_duration.
  if (has_prefix_fold(lower, "every ")) return interval_spec(trimmed, str::trim_space(trimmed.substr(6)));
  if (has_prefix_fold(lower, "in ")) {
    auto d = parse_duration(str::trim_space(trimmed.substr(3)));
    if (!d.ok()) return Error(fmt::format("invalid relative time {}: {}", str::quote(trimmed), d.error().message()));
    if (d->count() <= 0) return Error(fmt::format("relative time must be positive: {}", str::quote(trimmed)));
    // Must come before the addition below, which a longer span could overflow.
    if (*d > kMaxSpan) return Error(fmt::format("relative time {} is more than 100 years away", str::quote(trimmed)));
    return Spec{.at = now + *d};
  }
  if (has_prefix_fold(lower, "at ")) {
    RUVAK_ASSIGN(TimePoint at, parse_at(str::trim_space(trimmed.substr(3)), now));
    return Spec{.at = at};
  }
  // The first parse only picks the form. interval_spec parses again and applies the limits, so
  // "29s" is reported as too short and not as unrecognised.
  if (parse_duration(trimmed).ok()) return interval_spec(trimmed, trimmed);
  if (CronExpr::parse(trimmed).ok()) return Spec{.cron = std::string(trimmed)};
  return Error(
      fmt::format("unrecognised schedule {} (expected a duration like \"30m\", \"in 90m\", \"at 09:00\", or a cron "
                  "expression like \"0 9 * * 1-5\")",
                  str::quote(spec)));
}

Result<TimePoint> parse_at(std::string_view text, TimePoint now) {
  static const RE2 kClock(R"((\d{1,2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)");
  // The zone group stands outside the optional time group, so a date followed directly by a zone
  // also matches; the `ok` test below turns it down.
  static const RE2 kDate(R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?)"
                         R"((Z|[+-]\d{2}:\d{2})?)");
  std::string h, m, s;
  if (RE2::FullMatch(text, kClock, &h, &m, &s)) {
    int hh = to_int(h), mm = to_int(m), ss = s.empty() ? 0 : to_int(s);
    if (hh <= 23 && mm <= 59 && ss <= 59) {
      CivilTime c = to_local(now);
      c.hour = hh, c.minute = mm, c.second = ss;
      auto t = from_local(c);
      if (t && *t <= now) {
        // The same wall-clock time on the next day (not 24 hours later,
        // which is another time on the day the clocks change).
        CivilTime next = to_local(*t + std::chrono::hours(36));
        c.year = next.year, c.month = next.month, c.day = next.day;
        t = from_local(c);
      }
      if (t) return *t;
    }
  }
  std::string y, mo, d, frac, zone;
  h.clear(), m.clear(), s.clear();
  if (RE2::FullMatch(text, kDate, &y, &mo, &d, &h, &m, &s, &frac, &zone)) {
    // A zone needs the full date and time with seconds ("T" form).
    bool zoned = !zone.empty();
    // The length test guards text[10], the character between date and time. "2026-10-01T09:00Z"
    // fails because it has no seconds.
    bool ok = !zoned || (!s.empty() && text.size() > 10 && text[10] == 'T');
    if (ok && zoned) {
      auto t = parse_rfc3339(text);
      if (t.ok()) return *t;
    } else if (ok) {
      CivilTime c{to_int(y),
                  to_int(mo),
                  to_int(d),
                  h.empty() ? 0 : to_int(h),
                  m.empty() ? 0 : to_int(m),
                  s.empty() ? 0 : to_int(s)};
      // from_local lets second 60 through, so it is refused here. The result is not compared with
      // `now`: a past date is returned as it is.
      if (c.hour <= 23 && c.minute <= 59 && c.second <= 59) {
        if (auto t = from_local(c)) return *t;
      }
    }
  }
  return Error(fmt::format("invalid time {} (try RFC3339, \"2026-10-01 09:00\", or \"09:00\")", str::quote(text)));
}

std::pair<std::string, std::string> split_spec_prompt(std::string_view text) {
  std::string_view t = str::trim_space(text);
  if (t.empty()) return {"", ""};
  if (t[0] == '"' || t[0] == '\'') {
    // The spec ends at the next quote of the same kind, so the other kind may appear inside it.
    // Spaces within the quotes are kept.
    size_t close = t.find(t[0], 1);
    if (close != std::string_view::npos) {
      return {std::string(t.substr(1, close - 1)), std::string(str::trim_space(t.substr(close + 1)))};
    }
    // With no closing quote the whole text is the spec: quotes are stripped from both ends and the
    // prompt stays empty.
    size_t b = t.find_first_not_of("\"'");
    size_t e = t.find_last_not_of("\"'");
    if (b == std::string_view::npos) return {"", ""};
    return {std::string(t.substr(b, e - b + 1)), ""};
  }
  size_t sp = t.find_first_of(" \t");
  if (sp == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, sp)), std::string(str::trim_space(t.substr(sp + 1)))};
}

std::string first_line(std::string_view text) {
  for (const std::string& line : str::split(text, "\n")) {
    std::string_view l = str::trim_space(line);
    if (l.empty()) continue;
    // Length is measured after trimming, and the mark adds three bytes, so a cut line comes to 63
    // bytes.
    if (l.size() > 60) return std::string(l.substr(0, 60)) + "\xE2\x80\xA6";
    return std::string(l);
  }
  return "";
}

}  // namespace ruvak::scheduler
