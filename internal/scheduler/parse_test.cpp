/*
 * Table-driven tests for cron evaluation, schedule parsing and the two text helpers. Expected
 * instants are written in RFC 3339 with an explicit offset, so they mean the same whatever the
 * local zone is, while the code under test reads the zone that LocalZone installs. That zone
 * belongs to the whole process, so tests that depend on it must not run at the same time in one
 * process. The loops put the failing row into the message, through SCOPED_TRACE or the streamed
 * text.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/scheduler/cron.hpp"
#include "internal/scheduler/parse.hpp"

namespace ruvak::scheduler {
namespace {

using namespace std::chrono_literals;

// Switches the process's local zone for the lifetime of the object.
class LocalZone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. tzset is called because localtime_r need not reread TZ by itself.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set is removed again rather than left empty, since an empty TZ is not
  // the same as none.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// Returns a value, so it cannot use ASSERT, which returns from a void function. A bad literal is
// recorded as a failure and the epoch stands in for it, so that the test can go on.
TimePoint at(const char* rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : TimePoint{};
}

// Used in failure messages; "none" is the same word the case table uses for no match.
std::string show(std::optional<TimePoint> t) { return t ? format_rfc3339(*t) : "none"; }

// Each row asks for one next() in its own zone. Take "30 2 * * *" after 02:10+01:00 on 25 October,
// the second pass through that hour: the walk reaches 02:30, from_local gives its first
// occurrence, 00:30 UTC, which is before 01:10 UTC, so the search moves on to the next day.
TEST(CronNext, LocalTimeAcrossDaylightSavingChanges) {
  struct Case {
    const char* zone;
    const char* expr;
    const char* after;
    const char* want;  // "none" when it never matches again
  };
  // In the gap rows the wanted time is where the gap ends, 03:00+02:00, because 02:30 is never
  // shown that day. "10-50/20" stands for minutes 10, 30 and 50, so 08:31 leads to 08:50. The huge
  // steps check that the field loop stops before adding a step that would overflow. "0 0 30 2 *"
  // parses, since 30 is a valid day number, but no February has it, so the search runs out of
  // years.
  const Case cases[] = {
      // Berlin: clocks go 02:00 -> 03:00 on 2026-03-29 and 03:00 -> 02:00 on 2026-10-25.
      {"Europe/Berlin", "30 2 * * *", "2026-03-29T01:00:00+01:00", "2026-03-29T03:00:00+02:00"},  // in the gap
      {"Europe/Berlin", "30 2 * * *", "2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"},
      {"Europe/Berlin", "*/15 * * * *", "2026-03-29T01:50:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"Europe/Berlin", "0 3 * * *", "2026-03-29T01:00:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"Europe/Berlin", "30 2 * * *", "2026-10-25T01:00:00+02:00", "2026-10-25T02:30:00+02:00"},   // first pass
      {"Europe/Berlin", "30 2 * * *", "2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"},   // not again
      {"Europe/Berlin", "30 2 * * *", "2026-10-25T02:10:00+01:00", "2026-10-26T02:30:00+01:00"},   // second pass
      {"Europe/Berlin", "0 9 * * 1-5", "2026-12-18T09:00:00+01:00", "2026-12-21T09:00:00+01:00"},  // Fri -> Mon
      {"Europe/Berlin", "0 9 * * mon-fri", "2026-12-19T08:00:00+01:00", "2026-12-21T09:00:00+01:00"},
      // New York: 02:00 -> 03:00 on 2026-03-08, 02:00 -> 01:00 on 2026-11-01.
      {"America/New_York", "0 2 * * *", "2026-03-07T12:00:00-05:00", "2026-03-08T03:00:00-04:00"},
      {"America/New_York", "30 1 * * *", "2026-11-01T00:00:00-04:00", "2026-11-01T01:30:00-04:00"},
      {"America/New_York", "30 1 * * *", "2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"},
      {"America/New_York", "0 * * * *", "2026-11-01T01:00:00-04:00", "2026-11-01T02:00:00-05:00"},
      {"America/New_York", "0 12 * * *", "2026-11-01T01:30:00-05:00", "2026-11-01T12:00:00-05:00"},
      // Fields, names, lists and steps.
      {"UTC", "0 12 1 jan,JUL *", "2026-02-01T00:00:00Z", "2026-07-01T12:00:00Z"},
      {"UTC", "0 0 13 * fri", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},  // day of month or of week
      {"UTC", "0 0 13 * *", "2026-01-01T00:00:00Z", "2026-01-13T00:00:00Z"},
      {"UTC", "0 0 * * 7", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z"},  // 7 is Sunday
      {"UTC", "5/20 * * * *", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z"},
      {"UTC", "5/20 * * * *", "2026-01-01T10:05:00Z", "2026-01-01T10:25:00Z"},
      {"UTC", "10-50/20 8 * * *", "2026-01-01T08:31:00Z", "2026-01-01T08:50:00Z"},
      {"UTC", "59/2147483647 * * * *", "2026-01-01T10:00:00Z", "2026-01-01T10:59:00Z"},  // a step past int
      {"UTC", "0 20-23/2147483647 * * *", "2026-01-01T10:00:00Z", "2026-01-01T20:00:00Z"},
      {"UTC", "0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"UTC", "0 0 30 2 *", "2026-03-01T00:00:00Z", "none"},
      {"UTC", "* * * * *", "2026-01-01T10:00:30.5Z", "2026-01-01T10:01:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.expr + " after " + c.after);
    // Must be in place before next() runs, which converts through local time. It is restored at
    // the end of each pass, and also when an ASSERT leaves the test early.
    LocalZone z(c.zone);
    auto e = CronExpr::parse(c.expr);
    ASSERT_TRUE(e.ok()) << e.error().message();
    auto got = e->next(at(c.after));
    if (std::string(c.want) == "none") {
      EXPECT_FALSE(got.has_value()) << show(got);
    } else {
      // Stops the test here, because the next line dereferences `got`.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, at(c.want)) << show(got);
    }
  }
}

TEST(CronParse, RefusesWhatIsNotFiveStandardFields) {
  // "@daily", the empty string and the four- and six-field texts fail on the field count. The
  // others have five fields with one bad part: a number out of range (7 is the highest day of the
  // week), a backwards range, a zero step or an unknown name.
  const char* bad[] = {"@daily",    "0 0 9 * * 1-5", "0 9 * *",   "60 * * * *",  "* 24 * * *",
                       "* * 0 * *", "* * * 13 *",    "* * * * 8", "5-1 * * * *", "*/0 * * * *",
                       "a * * * *", "* * * foo *",   ""};
  for (const char* e : bad) EXPECT_FALSE(CronExpr::parse(e).ok()) << e;
}

TEST(ParseSpec, Forms) {
  LocalZone z("Europe/Berlin");
  // 08:59 on the wall, one minute before the 09:00 that several rows ask for.
  const TimePoint now = at("2026-06-10T08:59:00+02:00");
  struct Case {
    const char* spec;
    Duration interval;
    const char* cron;
    const char* at;   // "" when unset
    const char* err;  // prefix of the message, "" for success
  };
  // The rows also pin down the edges of prefix matching: "every\t5m" has a tab where the prefix
  // needs a space, so it falls through every form. An unrecognised spec is quoted untrimmed, as "
  // bogus  " shows. The limit of 100 years of 365 days is 876000 hours, which 2476380h exceeds in
  // all three duration forms. In "at" rows without a zone the offset follows the date: +02:00 in
  // October, +01:00 in December.
  const Case cases[] = {
      {"30s", 30s, "", "", ""},
      {"1h30m", 90min, "", "", ""},
      {"29s", {}, "", "", "interval 29s is below the 30s minimum"},
      {"every 1m", 1min, "", "", ""},
      {"Every 2h", 2h, "", "", ""},
      {"EVERY 10M", {}, "", "", "invalid interval \"EVERY 10M\": "},
      {"every 10s", {}, "", "", "interval 10s is below the 30s minimum"},
      {"every\t5m", {}, "", "", "unrecognised schedule \"every\\t5m\""},
      {"in 90m", {}, "", "2026-06-10T10:29:00+02:00", ""},
      {"IN 10s", {}, "", "2026-06-10T08:59:10+02:00", ""},
      {"in 0s", {}, "", "", "relative time must be positive: \"in 0s\""},
      {"in -5m", {}, "", "", "relative time must be positive: \"in -5m\""},
      {"in soon", {}, "", "", "invalid relative time \"in soon\": "},
      // Spans that would carry a time point past the clock's range.
      {"in 2476380h", {}, "", "", "relative time \"in 2476380h\" is more than 100 years away"},
      {"every 2476380h", {}, "", "", "interval \"every 2476380h\" is longer than 100 years"},
      {"2476380h", {}, "", "", "interval \"2476380h\" is longer than 100 years"},
      {"0 9 * * 1-5", {}, "0 9 * * 1-5", "", ""},
      {" 0 9 * * MON ", {}, "0 9 * * MON", "", ""},
      {"@daily", {}, "", "", "unrecognised schedule \"@daily\" (expected a duration like \"30m\""},
      {"0 0 9 * * 1-5", {}, "", "", "unrecognised schedule"},
      {"  bogus  ", {}, "", "", "unrecognised schedule \"  bogus  \""},
      {" ", {}, "", "", "empty schedule spec"},
      {"at 09:00", {}, "", "2026-06-10T09:00:00+02:00", ""},
      {"at 08:59", {}, "", "2026-06-11T08:59:00+02:00", ""},  // not later than now: tomorrow
      {"at 9:00", {}, "", "2026-06-10T09:00:00+02:00", ""},
      {"at 23:30:15.25", {}, "", "2026-06-10T23:30:15+02:00", ""},
      {"at 9:5", {}, "", "", "invalid time \"9:5\" (try RFC3339, \""},
      {"at 24:00", {}, "", "", "invalid time \"24:00\""},
      {"at 2020-01-01", {}, "", "2020-01-01T00:00:00+01:00", ""},
      {"at 2026-10-01T09:00:00+02:00", {}, "", "2026-10-01T09:00:00+02:00", ""},
      {"at 2026-10-01T09:00:00Z", {}, "", "2026-10-01T11:00:00+02:00", ""},
      {"at 2026-12-01 7:05", {}, "", "2026-12-01T07:05:00+01:00", ""},
      {"at 2026-12-01T07:05:09.5", {}, "", "2026-12-01T07:05:09+01:00", ""},
      {"at 2026-02-30", {}, "", "", "invalid time \"2026-02-30\""},
      {"at 2026-1-01", {}, "", "", "invalid time"},
      {"at 0227-01-02 03:04", {}, "", "", "invalid time \"0227-01-02 03:04\""},  // before any TimePoint
      {"at 9999-12-31", {}, "", "", "invalid time \"9999-12-31\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = parse_spec(c.spec, now);
    if (*c.err) {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 tests for a prefix, so a row can stop where the wording of
      // parse_duration begins.
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // All three members are compared, so each successful row also proves that the forms it does
    // not use keep their default values.
    EXPECT_EQ(r->interval, c.interval);
    EXPECT_EQ(r->cron, c.cron);
    if (*c.at) {
      EXPECT_EQ(r->at, at(c.at)) << format_rfc3339(r->at);
    } else {
      EXPECT_EQ(r->at, TimePoint{});
    }
  }
}

TEST(ParseSpec, ClockTimesAroundDaylightSavingChanges) {
  LocalZone z("Europe/Berlin");
  struct Case {
    const char* now;
    const char* spec;
    const char* want;
  };
  // The 25 and 23 hours run from 09:00 on the day of `now`, not from `now` itself: 07:00 UTC on 24
  // October to 08:00 UTC on the 25th, and 08:00 UTC on 28 March to 07:00 UTC on the 29th. Adding a
  // flat 24 hours would show 08:00 or 10:00 on the wall.
  const Case cases[] = {
      // The evening before the clocks go back: the next 09:00 on the wall, 25 hours on.
      {"2026-10-24T20:00:00+02:00", "at 09:00", "2026-10-25T09:00:00+01:00"},
      // And before they go forward: 23 hours on.
      {"2026-03-28T20:00:00+01:00", "at 09:00", "2026-03-29T09:00:00+02:00"},
      // A clock time that the change skips runs when the clocks have moved on.
      {"2026-03-29T01:00:00+01:00", "at 02:30", "2026-03-29T03:00:00+02:00"},
      // A clock time that occurs twice is its first occurrence.
      {"2026-10-25T00:30:00+02:00", "at 02:30", "2026-10-25T02:30:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " at " + c.now);
    auto r = parse_spec(c.spec, at(c.now));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->at, at(c.want)) << format_rfc3339(r->at);
  }
}

TEST(SplitSpecPrompt, QuotedAndBareSpecs) {
  struct Case {
    const char* text;
    const char* spec;
    const char* prompt;
  };
  // Spaces around the prompt are dropped but those inside it stay, as in "check  it". The row with
  // an unclosed quote takes everything as the spec, and a pair of quotes with nothing between them
  // gives an empty one.
  const Case cases[] = {
      {"\"in 90m\" check the build", "in 90m", "check the build"},
      {"'0 9 * * 1-5'   standup notes ", "0 9 * * 1-5", "standup notes"},
      {"30m check", "30m", "check"},
      {"30m\tcheck  it", "30m", "check  it"},
      {"30m", "30m", ""},
      {"\"in 90m check", "in 90m check", ""},
      {"\" padded \" p", " padded ", "p"},
      {"   ", "", ""},
      {"\"\"", "", ""},
  };
  for (const auto& c : cases) {
    auto [spec, prompt] = split_spec_prompt(c.text);
    EXPECT_EQ(spec, c.spec) << c.text;
    EXPECT_EQ(prompt, c.prompt) << c.text;
  }
}

TEST(FirstLine, SkipsBlankLinesAndCutsAtSixtyBytes) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string text, want;
  };
  // Sixty bytes pass unchanged and the sixty-first brings the cut, which checks both sides of the
  // limit. Text with only blank lines gives an empty string.
  const Case cases[] = {
      {"\n  \n  third line \nfourth", "third line"},
      {sixty + "b", sixty + "\xE2\x80\xA6"},
      {sixty, sixty},
      {" \n\t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ruvak::scheduler
