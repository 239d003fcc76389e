// Schedule texts and cron expressions: any text is read or
// refused, and a cron expression's next run lies strictly after the time it
// was asked for, in a zone whose clocks jump both ways.
#include <cstdlib>
#include <ctime>

#include "fuzz/fuzz.hpp"
#include "internal/scheduler/cron.hpp"
#include "internal/scheduler/parse.hpp"

namespace {

// Instants around the spring and autumn clock changes and an ordinary day,
// picked by the input's length so that every one is reached.
ruvak::TimePoint base_time(size_t size) {
  static const int64_t kTimes[] = {
      1772951400,  // half an hour before the clocks jump forward
      1793510400,  // forty minutes before they fall back
      1781524800,  // mid-June
      1798779540,  // the last local minute of a year
      1803857400,  // the last evening of a February
  };
  int64_t s = kTimes[size % (sizeof kTimes / sizeof kTimes[0])] + static_cast<int64_t>(size % 97) * 61;
  return ruvak::TimePoint{} + std::chrono::seconds(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  static const bool once = [] {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    return true;
  }();
  (void)once;
  std::string_view text = fuzz::as_text(data, size);
  const TimePoint now = base_time(size);

  auto spec = scheduler::parse_spec(text, now);
  if (spec.ok()) {
    int set = (spec->interval.count() != 0) + !spec->cron.empty() + (spec->at != TimePoint{});
    fuzz::require(set == 1, "a spec is exactly one of interval, cron and time", text);
    if (spec->interval.count() != 0) {
      fuzz::require(spec->interval >= scheduler::kMinInterval, "an interval is at least the minimum", text);
    }
    if (!spec->cron.empty()) {
      fuzz::require(scheduler::CronExpr::parse(spec->cron).ok(), "a cron spec parses as cron", text);
    }
  }

  auto cron = scheduler::CronExpr::parse(text);
  if (cron.ok()) {
    auto next = cron->next(now);
    if (next) {
      fuzz::require(*next > now, "the next run is after the time asked for", text);
      auto again = cron->next(*next);
      if (again) fuzz::require(*again > *next, "the run after the next is later still", text);
    }
  }
  (void)scheduler::split_spec_prompt(text);
  (void)scheduler::first_line(text);
  return 0;
}
