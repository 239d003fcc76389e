#include "internal/scheduler/cron.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <string>

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ruvak::scheduler {

namespace {

int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Seconds since the epoch of `c` read as UTC.
int64_t as_utc_seconds(const CivilTime& c) {
  return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

long offset_at(int64_t secs) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

TimePoint from_seconds(int64_t s) { return TimePoint{} + std::chrono::seconds(s); }

struct Field {
  const char* name;
  int min, max;
  const std::array<std::string_view, 12>* names;  // names[i] stands for min + i
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

Result<int> field_value(std::string_view s, const Field& f, bool allow_seven) {
  if (f.names) {
    std::string low = str::ascii_lower(s);
    for (size_t i = 0; i < f.names->size(); i++) {
      if (!(*f.names)[i].empty() && low == (*f.names)[i]) return f.min + static_cast<int>(i);
    }
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Error(fmt::format("cron: {} field: invalid value {}", f.name, str::quote(s)));
  }
  int max = allow_seven ? 7 : f.max;
  if (v < f.min || v > max) {
    return Error(fmt::format("cron: {} field: {} is outside {}-{}", f.name, v, f.min, f.max));
  }
  return v;
}

// Parses one field into the set of values it allows; `star` tells whether
// it began with "*" (or "?") and so places no restriction of its own.
Result<std::vector<int>> parse_field(std::string_view text, const Field& f, bool is_dow, bool& star) {
  std::vector<int> out;
  star = !text.empty() && (text[0] == '*' || text[0] == '?');
  for (const std::string& part : str::split(text, ",")) {
    std::string_view range = part;
    int step = 1;
    size_t slash = range.find('/');
    if (slash != std::string_view::npos) {
      std::string_view st = range.substr(slash + 1);
      auto [p, ec] = std::from_chars(st.data(), st.data() + st.size(), step);
      if (st.empty() || ec != std::errc() || p != st.data() + st.size() || step <= 0) {
        return Error(fmt::format("cron: {} field: invalid step {}", f.name, str::quote(part)));
      }
      range = range.substr(0, slash);
    }
    int lo, hi;
    if (range == "*" || range == "?") {
      lo = f.min;
      hi = f.max;
    } else {
      size_t dash = range.find('-');
      RUVAK_ASSIGN(lo, field_value(range.substr(0, dash), f, is_dow));
      if (dash != std::string_view::npos) {
        RUVAK_ASSIGN(hi, field_value(range.substr(dash + 1), f, is_dow));
      } else {
        hi = slash != std::string_view::npos ? (is_dow ? 6 : f.max) : lo;
      }
      if (hi < lo) return Error(fmt::format("cron: {} field: range {} runs backwards", f.name, str::quote(part)));
    }
    // Stops before a step past `hi`, which a large step would overflow.
    for (int v = lo;; v += step) {
      out.push_back(is_dow && v == 7 ? 0 : v);
      if (hi - v < step) break;
    }
  }
  return out;
}

}  // namespace

CivilTime to_local(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<TimePoint> from_local(const CivilTime& c) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month) || c.hour < 0 || c.hour > 23 ||
      c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 60) {
    return std::nullopt;
  }
  const int64_t u = as_utc_seconds(c);
  // A TimePoint counts nanoseconds in 64 bits: years before 1678 or after
  // 2261 have no instant (a day of margin keeps the zone lookups inside).
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 2 * 86400;
  if (u < -kLimit || u > kLimit) return std::nullopt;
  // Zone offsets change at most once within a day on either side, so the
  // offsets a day before and a day after bracket every answer.
  const long before = offset_at(u - 86400), after = offset_at(u + 86400);
  std::optional<int64_t> best;
  for (long off : {before, after}) {
    int64_t t = u - off;
    if (offset_at(t) == off && (!best || t < *best)) best = t;
  }
  if (best) return from_seconds(*best);
  // A gap: the clocks jumped from `before` to `after` somewhere in
  // (u - after, u - before]; the answer is the first instant past the jump.
  int64_t lo = u - std::max(before, after), hi = u - std::min(before, after);
  while (lo + 1 < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (offset_at(mid) == offset_at(lo)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return from_seconds(hi);
}

Result<CronExpr> CronExpr::parse(std::string_view expr) {
  std::vector<std::string> f = str::fields(expr);
  if (f.size() != 5) {
    return Error(fmt::format("cron: expected exactly 5 fields, found {}: {}", f.size(), str::quote(expr)));
  }
  static const Field kFields[5] = {{"minute", 0, 59, nullptr},
                                   {"hour", 0, 23, nullptr},
                                   {"day-of-month", 1, 31, nullptr},
                                   {"month", 1, 12, &kMonthNames},
                                   {"day-of-week", 0, 6, &kDayNames}};
  CronExpr c;
  for (int i = 0; i < 5; i++) {
    bool star = false;
    RUVAK_ASSIGN(std::vector<int> vals, parse_field(f[i], kFields[i], i == 4, star));
    for (int v : vals) {
      switch (i) {
        case 0: c.minutes_.set(v); break;
        case 1: c.hours_.set(v); break;
        case 2: c.doms_.set(v); break;
        case 3: c.months_.set(v); break;
        case 4: c.dows_.set(v); break;
      }
    }
    if (i == 2) c.dom_star_ = star;
    if (i == 4) c.dow_star_ = star;
  }
  return c;
}

bool CronExpr::day_matches(int dom, int dow) const {
  // Both day fields restricted: either may match, as cron has always done.
  if (!dom_star_ && !dow_star_) return doms_.test(dom) || dows_.test(dow);
  return doms_.test(dom) && dows_.test(dow);
}

std::optional<TimePoint> CronExpr::next(TimePoint after) const {
  CivilTime c = to_local(after);
  c.second = 0;
  const int last_year = c.year + 8;
  // Walk wall-clock minutes from the one after `after`'s, skipping whole
  // months, days and hours that cannot match.
  auto add_minute = [&] {
    if (++c.minute < 60) return;
    c.minute = 0;
    if (++c.hour < 24) return;
    c.hour = 0;
    if (++c.day <= days_in_month(c.year, c.month)) return;
    c.day = 1;
    if (++c.month <= 12) return;
    c.month = 1;
    c.year++;
  };
  add_minute();
  while (c.year <= last_year) {
    if (!months_.test(c.month)) {
      c.day = 1, c.hour = 0, c.minute = 0;
      if (++c.month > 12) c.month = 1, c.year++;
      continue;
    }
    const int dow = static_cast<int>(((days_from_civil(c.year, c.month, c.day) % 7) + 11) % 7);  // 1970-01-01: Thu
    if (!day_matches(c.day, dow)) {
      c.hour = 23, c.minute = 59;
      add_minute();
      continue;
    }
    if (!hours_.test(c.hour)) {
      c.minute = 59;
      add_minute();
      continue;
    }
    if (!minutes_.test(c.minute)) {
      add_minute();
      continue;
    }
    auto t = from_local(c);
    if (t && *t > after) return t;
    add_minute();
  }
  return std::nullopt;
}

}  // namespace ruvak::scheduler
