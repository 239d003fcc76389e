// One streamed exchange shared by the providers: the stall guard starts once
// an answer is accepted, every chunk counts as activity and goes to the
// provider's event parser, and the end of the stream is judged the same way
// for every wire format.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/llm/answer.hpp"
#include "internal/llm/retry.hpp"
#include "internal/llm/stall.hpp"
#include "platform/http/http.hpp"

namespace ruvak::llm {

// `Parser` offers feed(chunk) -> bool, declined(), error() (optional Error),
// recognised() (an event of its wire format arrived), finish() and
// final_response(); `yield` receives the final response. A body in which the
// parser recognised nothing is an error that shows what arrived.
template <typename Parser, typename Yield>
Status send_streamed(const Context& ctx, const Context& exchange, const CancelFn& cancel, http::Client& client,
                     http::Request hr, const ExchangeLimits& limits, Parser& parser, const Yield& yield) {
  std::unique_ptr<StallGuard> guard;
  Duration stall_limit = stream_stall_timeout();
  AnswerStart start;
  hr.on_headers = [&](const http::Response& head) {
    // The silence limit applies to the body of the accepted answer only.
    if (readable_answer(head) && !guard) guard = std::make_unique<StallGuard>(exchange, cancel, stall_limit);
  };
  hr.on_data = [&](const http::Response&, std::string_view chunk) {
    if (guard && !chunk.empty()) guard->activity();
    start.add(chunk);
    return parser.feed(chunk);
  };
  auto res = send_with_retries(ctx, exchange, client, std::move(hr), limits);
  bool stalled = guard && guard->stalled();
  guard.reset();
  if (!res.ok()) {
    if (stalled) return stream_stalled_error(stall_limit);
    return res.error();
  }
  if (parser.declined()) return {};
  if (parser.error()) return *parser.error();
  parser.finish();
  if (parser.declined()) return {};
  if (!parser.recognised()) return no_event_error(limits.provider, *res, start);
  if (parser.error()) return *parser.error();
  yield(parser.final_response());
  return {};
}

// One exchange of a chat provider: `hr` holds the URL, the body and the
// provider's own headers; the common headers are put around them. Sent
// whole, the answer's JSON goes through `decode`; streamed, through a
// `Parser` made for `yield` (see send_streamed).
template <typename Parser, typename Decode>
Status send_exchange(const Context& ctx, http::Client& client, http::Request hr, const ExchangeLimits& limits,
                     bool stream, const genai::YieldFn& yield, const Decode& decode) {
  auto [exchange, cancel] = with_cancel(ctx);
  CancelGuard end_exchange(cancel);

  hr.method = "POST";
  http::Headers headers;
  headers.add("Content-Type", "application/json");
  for (const auto& [name, value] : hr.headers.items()) headers.add(name, value);
  if (stream) headers.add("Accept", "text/event-stream");
  headers.add("Accept-Encoding", "identity");
  hr.headers = std::move(headers);

  if (!stream) {
    auto res = send_with_retries(ctx, exchange, client, std::move(hr), limits);
    if (!res.ok()) return res.error();
    auto answer = parse_answer_json(res->body);
    if (!answer.ok()) return Error::wrap(std::string(limits.provider) + ": decode response", answer.error());
    Result<genai::LLMResponse> response = decode(*answer);
    if (!response.ok()) return response.error();
    yield(*response);
    return {};
  }
  Parser parser(yield);
  return send_streamed(ctx, exchange, cancel, client, std::move(hr), limits, parser, yield);
}

}  // namespace ruvak::llm
