/*
 * Turns nanosecond durations and system-clock times into text and back. Durations are handled by
 * plain arithmetic, while calendar fields come from the C library, so the local forms follow the
 * process's time zone. Both parsers read from left to right, must use up the whole text and return
 * an Invalid error otherwise. No state is kept between calls.
 */
#include "base/timeutil.hpp"

#include <ctime>
#include <limits>

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ruvak {

namespace {
// Writes v with `prec` fractional digits, dropping trailing zeros and a bare point.
std::string frac(uint64_t v, int prec) {
  // Digits come off v from the right, and none is kept before the first non-zero one, so inner
  // zeros survive. For frac(1050, 3) the 0 is dropped, 5 and 0 are kept and v ends as 1: "1.05".
  std::string digits;
  bool print = false;
  std::string out;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (!out.empty()) out.insert(out.begin(), '.');
  return std::to_string(v) + out;
}
}  // namespace

std::string format_duration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow, so n + 1 is negated and the missing 1 added back
  // unsigned: -5 gives 4 + 1 = 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    // 3723500000000 ns leaves 3.5 s here and 62 whole minutes, which split into 1h and 2m:
    // "1h2m3.5s". Smaller units stay even when zero, so one hour is "1h0m0s".
    std::string secs = frac(u % 60000000000ULL, 9) + "s";
    uint64_t mins = u / 60000000000ULL;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      secs = std::to_string(mins) + "m" + secs;
      if (hours > 0) secs = std::to_string(hours) + "h" + secs;
    }
    out = secs;
  }
  return neg ? "-" + out : out;
}

Result<Duration> parse_duration(std::string_view orig) {
  auto invalid = [&] { return Error("time: invalid duration " + str::quote(orig), ErrorKind::Invalid); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // The total is kept as an unsigned magnitude no larger than this, so either sign can be applied
  // at the end without overflow.
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t i = 0;
    uint64_t v = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The limit leaves room for v * 10 + 9. The flag stays set once raised, so a wrapped v is
      // never used.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow || v > max) return invalid();
    bool pre = i > 0;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits beyond what f or scale can take are read but ignored, so a very long fraction
        // loses precision and does not fail.
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          f = f * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == i) return Error("time: missing unit in duration " + str::quote(orig), ErrorKind::Invalid);
    std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else
      return Error("time: unknown unit " + str::quote(unit) + " in duration " + str::quote(orig), ErrorKind::Invalid);
    if (v > max / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h" this adds 5 * (3600000000000 / 10) = 1800000000000 ns. The cast drops what is
      // below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > max) return invalid();
    }
    total += v;
    // Both terms are at most max, so the unsigned sum cannot wrap before this test.
    if (total > max) return invalid();
    s.remove_prefix(u);
  }
  int64_t n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

namespace {
std::tm local_tm(TimePoint t, long& gmtoff) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // duration_cast rounds toward zero, so a part second before 1970 must go one further down: -1 ns
  // gives 0, then -1.
  if (t.time_since_epoch().count() < 0 && t.time_since_epoch().count() % 1000000000 != 0) --secs;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  gmtoff = tm.tm_gmtoff;
  return tm;
}
}  // namespace

std::string format_rfc3339(TimePoint t, bool fraction, bool utc) {
  long off = 0;
  std::tm tm{};
  // Rounding down keeps nanos from 0 to 999999999 before 1970 too: -1 ns is second -1 plus
  // 999999999.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
    off = tm.tm_gmtoff;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction && nanos > 0) {
    std::string f = fmt::format("{:09d}", nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

Result<TimePoint> parse_rfc3339(std::string_view s) {
  auto bad = [&] {
    return Error("parsing time " + str::quote(s) + " as RFC 3339: invalid format", ErrorKind::Invalid);
  };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int year, month, day, h, m, sec;
  // Twenty characters are the 19 of date and time and at least one for the zone, so the fixed
  // indexes here stay inside s.
  if (s.size() < 20 || !num(0, 4, year) || s[4] != '-' || !num(5, 2, month) || s[7] != '-' || !num(8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  // Second 60 admits a leap second, which timegm carries into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0 and further ones add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t tt = timegm(&tm);
  // timegm took the fields as UTC, so the offset comes off: 09:30:05+01:00 is 08:30:05 UTC.
  tt -= off;
  // A TimePoint counts nanoseconds in 64 bits: about 1678 to 2261.
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  // kLimit is one second less than the 9223372036 whole seconds that fit, which leaves room to add
  // nanos.
  if (tt < -kLimit || tt > kLimit) {
    return Error("parsing time " + str::quote(s) + " as RFC 3339: out of range", ErrorKind::Invalid);
  }
  return TimePoint(std::chrono::seconds(tt)) + Duration(nanos);
}

std::string format_local(TimePoint t, const char* pattern) {
  long off;
  std::tm tm = local_tm(t, off);
  char buf[128];
  // strftime returns 0 when the text does not fit in buf, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string format_stamp(TimePoint t) { return format_local(t, "%Y%m%d_%H%M%S"); }

}  // namespace ruvak
