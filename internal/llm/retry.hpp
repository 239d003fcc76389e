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

// The longest wait for a retry that a server's Retry-After can ask for;
// an answer that asks for more ends the call.
inline constexpr Duration kMaxRetryWait = std::chrono::minutes(2);

// True for an answer whose body is handed to the reader: a 2xx status and
// no content coding (none is asked for, so none is decoded).
bool readable_answer(const http::Response& head);

struct ExchangeLimits {
  std::string_view provider;  // error prefix: "openai", "anthropic", "gemini"
  // The whole exchange: every attempt (a streamed body included) and every
  // wait between attempts. 0 for none.
  Duration time_limit{0};
  int max_attempts = kMaxAttempts;
};

// One exchange: `req` is sent on `exchange` (a child of `caller`) up to
// limits.max_attempts times, all within limits.time_limit. A 2xx answer is
// returned (a streamed body has already gone to req.on_data). A failed
// status ends with "<provider> <status line>: <body>"; when a retry was due
// but a bound forbade it (a Retry-After beyond kMaxRetryWait, a wait past the
// time limit) the text says which in parentheses. A redirect is not followed
// and ends the call; so does an answer with a content coding. Running out of
// the time limit ends with "<provider>: request time limit <limit> reached:
// <transport error>" (kind Timeout). A transport error after a 2xx status
// line is not retried: the answer had been accepted.
Result<http::Response> send_with_retries(const Context& caller, const Context& exchange, http::Client& client,
                                         http::Request req, const ExchangeLimits& limits);

}  // namespace ruvak::llm
