// Five-field cron expressions (minute, hour, day of month, month, day of
// week) evaluated in the local time zone, and the local wall-clock helpers
// the schedule forms share.
#pragma once

#include <bitset>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace ruvak::scheduler {

// A wall-clock time of the local zone.
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const CivilTime&) const = default;
};

CivilTime to_local(TimePoint t);

// The instant at which local clocks show `c`. A time that occurs twice (the
// clocks were set back) is its first occurrence; a time that does not occur
// (the clocks were set forward over it) is the first instant after the gap.
// Nothing for a date that is not in the calendar or that no TimePoint
// holds (before 1678 or after 2261).
std::optional<TimePoint> from_local(const CivilTime& c);

// Lists ("1,15"), ranges ("1-5"), steps ("*/15", "10-50/20", "5/10"),
// month names ("jan".."dec") and day names ("sun".."sat", 7 is Sunday too),
// names in any letter case. No seconds field and no "@" shortcuts.
class CronExpr {
 public:
  static Result<CronExpr> parse(std::string_view expr);

  // The first matching time strictly after `after`, or nothing when the
  // expression never matches again (within the next eight years). Every
  // matching wall-clock time fires once: at its first occurrence when the
  // clocks are set back over it, at the end of the gap when they skip it.
  std::optional<TimePoint> next(TimePoint after) const;

 private:
  bool day_matches(int dom, int dow) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> doms_;    // 1..31
  std::bitset<13> months_;  // 1..12
  std::bitset<7> dows_;     // 0..6, Sunday 0
  bool dom_star_ = false, dow_star_ = false;
};

}  // namespace ruvak::scheduler
