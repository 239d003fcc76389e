#include "internal/llm/retry.hpp"

#include <charconv>
#include <ctime>

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ruvak::llm {

bool should_retry_http_error(int status, std::string_view body) {
  if (status == 408 || status == 409 || status == 425 || status == 429) return true;
  if (status >= 500 && status != 501) return true;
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
  std::string text(s);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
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
  return std::chrono::milliseconds(750) * (int64_t{1} << attempt);
}

bool wait_before_retry(const Context& ctx, Duration d) {
  if (d.count() <= 0) return true;
  return ctx.sleep_for(d);
}

bool context_done(const Context& ctx) { return ctx.done(); }

Result<http::Response> send_with_retries(const Context& caller, const Context& exchange, http::Client& client,
                                         http::Request req, std::string_view prefix) {
  bool accepted = false;
  auto outer_headers = req.on_headers;
  req.on_headers = [&](const http::Response& head) {
    if (head.status >= 200 && head.status < 400) accepted = true;
    if (outer_headers) outer_headers(head);
  };
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    accepted = false;
    auto res = client.send(exchange, req);
    if (!res.ok()) {
      if (accepted || attempt == kMaxAttempts - 1 || context_done(caller)) return res.error();
      if (!wait_before_retry(caller, retry_delay(nullptr, attempt))) return res.error();
      continue;
    }
    if (res->status < 400) return res;
    if (attempt < kMaxAttempts - 1 && should_retry_http_error(res->status, res->body) &&
        wait_before_retry(caller, retry_delay(&*res, attempt))) {
      continue;
    }
    return Error(fmt::format("{} {}: {}", prefix, res->status_line(), res->body));
  }
  return Error(fmt::format("{}: no attempt made", prefix));  // not reached
}

}  // namespace ruvak::llm
