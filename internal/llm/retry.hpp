// The attempt loop of the HTTP providers: at most three attempts, waiting
// as the server's Retry-After says or 750 ms doubled per attempt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "platform/http/http.hpp"

namespace ruvak::llm {

inline constexpr int kMaxAttempts = 3;

// 408, 409, 425, 429 and 5xx except 501; else when the body mentions
// "overloaded", "rate_limit" or "temporarily unavailable" (any case).
bool should_retry_http_error(int status, std::string_view body);

// Retry-After as whole seconds or an HTTP date (0 when past); without a
// usable header 750 ms doubled once per attempt index.
Duration retry_delay(const http::Response* res, int attempt);

// An HTTP date in the fixed GMT, RFC 850 or asctime form.
std::optional<TimePoint> parse_http_date(std::string_view s);

// Waits `d`; false when the context ended first. 0 or less returns at once.
bool wait_before_retry(const Context& ctx, Duration d);

bool context_done(const Context& ctx);

// One exchange: `req` is sent on `exchange` (a child of `caller`) up to three
// times. A status below 400 is returned (streamed bodies have already gone
// to req.on_data). A failed status ends with
// "<prefix> <status line>: <body>". A transport error after a successful
// status line is not retried: the answer had been accepted.
Result<http::Response> send_with_retries(const Context& caller, const Context& exchange, http::Client& client,
                                         http::Request req, std::string_view prefix);

}  // namespace ruvak::llm
