/*
 * Sends one HTTP request up to a set number of times and turns the outcome into an answer or an
 * error text. send_with_retries runs the loop: should_retry_http_error judges a failed status,
 * retry_delay picks the wait, and wait_before_retry sleeps on the caller's context. The request's
 * callbacks are wrapped once, before the first attempt, and share `accepted` and `held` with the
 * loop. One deadline, fixed at the start, covers attempts and waits together.
 */
#include "internal/llm/retry.hpp"

#include <charconv>
#include <ctime>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "internal/llm/answer.hpp"

namespace ruvak::llm {

bool should_retry_http_error(int status, std::string_view body) {
  if (status == 408 || status == 409 || status == 425 || status == 429) return true;
  if (status >= 500 && status != 501) return true;
  // Reached by 501 too, so a 501 whose body says "overloaded" is retried. The phrases must stay in
  // lower case to match.
  std::string lower = str::to_lower(body);
  return str::contains(lower, "overloaded") || str::contains(lower, "rate_limit") ||
         str::contains(lower, "temporarily unavailable");
}

std::optional<TimePoint> parse_http_date(std::string_view s) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  // strptime needs a terminated string, which a string_view does not promise.
  std::string text(s);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    // A form must use up the whole text; anything left over rejects it.
    if (end == nullptr || *end != '\0') continue;
    // The forms are GMT, so the fields are read as UTC, whatever the local zone.
    time_t t = ::timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    return TimePoint(std::chrono::seconds(t));
  }
  return std::nullopt;
}

Duration retry_delay(const http::Response* res, int attempt) {
  if (res != nullptr) {
    std::string v(str::trim_space(res->headers.get("Retry-After")));
    if (!v.empty()) {
      std::string_view digits = v;
      // from_chars takes no leading '+', so "+5" becomes "5". A lone "+" leaves nothing and is
      // turned down below, as is "2x", where parsing stops before the end; both are then tried as
      // a date and end in the doubling.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      int64_t secs = -1;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
      if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() && secs >= 0 &&
          secs < int64_t{1} << 32) {
        return std::chrono::seconds(secs);
      }
      if (auto when = parse_http_date(v)) {
        Duration d = *when - now();
        return d.count() > 0 ? d : Duration(0);
      }
    }
  }
  // Attempt 0 waits 750 ms, 1 waits 1.5 s, 2 waits 3 s. The index must be small and not negative
  // because it is a shift count.
  return std::chrono::milliseconds(750) * (int64_t{1} << attempt);
}

bool wait_before_retry(const Context& ctx, Duration d) {
  if (d.count() <= 0) return true;
  return ctx.sleep_for(d);
}

bool context_done(const Context& ctx) { return ctx.done(); }

namespace {

bool is_success(int status) { return status >= 200 && status < 300; }

// The content coding of an answer, "" for none.
std::string content_coding(const http::Response& head) {
  std::string coding = str::ascii_lower(str::trim_space(head.headers.get("Content-Encoding")));
  return coding == "identity" ? std::string() : coding;
}

// The most of a body that is not read (a redirect, a compressed answer)
// kept for the error text.
constexpr size_t kHeldBodyMax = 64 * 1024;

// How early the client's time-out may fire and still count as the request
// time limit running out.
constexpr Duration kLimitSlack = std::chrono::milliseconds(20);

}  // namespace

bool readable_answer(const http::Response& head) { return is_success(head.status) && content_coding(head).empty(); }

Result<http::Response> send_with_retries(const Context& caller, const Context& exchange, http::Client& client,
                                         http::Request req, const ExchangeLimits& limits) {
  const std::string_view provider = limits.provider;
  const bool limited = limits.time_limit.count() > 0;
  const Clock::time_point deadline = limited
                                         ? Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.time_limit)
                                         : Clock::time_point::max();
  auto time_left = [&] { return std::chrono::duration_cast<Duration>(deadline - Clock::now()); };
  auto out_of_time = [&](const Error& cause) {
    return Error::wrap(fmt::format("{}: request time limit {} reached", provider, format_duration(limits.time_limit)),
                       cause);
  };

  bool accepted = false;
  std::string held;  // the body of an answer that is not read
  auto outer_headers = std::move(req.on_headers);
  req.on_headers = [&](const http::Response& head) {
    if (readable_answer(head)) accepted = true;
    if (outer_headers) outer_headers(head);
  };
  const bool streamed = static_cast<bool>(req.on_data);
  if (streamed) {
    // Sends readable chunks to the caller's reader and keeps the rest for the error text. `held`
    // never exceeds kHeldBodyMax, so the subtraction cannot wrap: with 60 KiB held, a 10 KiB chunk
    // adds 4 KiB and the result is false.
    req.on_data = [&held, reader = std::move(req.on_data)](const http::Response& head, std::string_view chunk) {
      if (readable_answer(head)) return reader(head, chunk);
      held.append(chunk.substr(0, std::min(chunk.size(), kHeldBodyMax - held.size())));
      return held.size() < kHeldBodyMax;
    };
  }

  for (int attempt = 0; attempt < limits.max_attempts; ++attempt) {
    const bool last_attempt = attempt == limits.max_attempts - 1;
    accepted = false;
    // A redirect whose body breaks off is a transport error and may be retried; its partial text
    // must not lead the next attempt's.
    held.clear();
    if (limited) {
      // Rounded up and at least 1 ms, so that 0.4 ms left, or a deadline just passed, never gives
      // a time-out of zero or less.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(time_left());
      req.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    auto res = client.send(exchange, req);
    if (!res.ok()) {
      Error err = std::move(res).error();
      // The client's own limit is what is left of ours, so a time-out at the
      // end of it is ours (a connect time-out earlier on is an ordinary
      // transport error).
      if (limited && err.kind() == ErrorKind::Timeout && time_left() < kLimitSlack && !context_done(caller)) {
        return out_of_time(err);
      }
      // After a readable 2xx the reader may already have been given chunks, and another attempt
      // would deliver them twice.
      if (accepted || last_attempt || context_done(caller)) return err;
      Duration wait = retry_delay(nullptr, attempt);
      // With a 1 s limit and instant failures, the first wait of 750 ms fits, but the second of
      // 1.5 s does not, so the call ends without sleeping.
      if (limited && wait >= time_left()) {
        return Error::wrap(fmt::format("{}: not retried: waiting {} would pass the request time limit {}", provider,
                                       format_duration(wait), format_duration(limits.time_limit)),
                           err);
      }
      if (!wait_before_retry(caller, wait)) return err;
      continue;
    }
    if (is_success(res->status)) {
      std::string coding = content_coding(*res);
      if (coding.empty()) return res;
      const std::string& body = streamed ? held : res->body;
      return Error(fmt::format("{}: the answer is compressed ({}), which was not asked for: {}", provider,
                               str::quote(coding), describe_answer(*res, body, body.size())));
    }
    // Only below 400 does the streaming wrapper's text count; from 400 up the body is taken from
    // the response, streamed or not.
    const std::string& body = streamed && res->status < 400 ? held : res->body;
    std::string failure = fmt::format("{} {}: {}", provider, res->status_line(), body);
    if (res->status < 400) {
      std::string location(str::trim_space(res->headers.get("Location")));
      if (!location.empty())
        failure += fmt::format(" (redirect to {} not followed)", str::quote(http::redact_url(location)));
      return Error(failure);
    }
    if (last_attempt || !should_retry_http_error(res->status, body)) return Error(failure);
    Duration wait = retry_delay(&*res, attempt);
    // Tested before the time limit, so a wait that breaks both bounds is reported as the server's.
    // "120" is still waited for, "121" is not.
    if (wait > kMaxRetryWait) {
      return Error(fmt::format("{} (not retried: the server asks to wait {}, longer than a retry may wait, {})",
                               failure, format_duration(wait), format_duration(kMaxRetryWait)));
    }
    if (limited && wait >= time_left()) {
      return Error(fmt::format("{} (not retried: waiting {} would pass the request time limit {})", failure,
                               format_duration(wait), format_duration(limits.time_limit)));
    }
    // A caller that ends during the wait gets the last server failure, not a cancellation error.
    if (!wait_before_retry(caller, wait)) return Error(failure);
  }
  return Error(fmt::format("{}: no attempt made", provider));  // only with max_attempts < 1
}

}  // namespace ruvak::llm
