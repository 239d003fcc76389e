// What the providers share when they read an answer: the fields of an
// event-stream line, event data as JSON, how an answer of an unexpected
// shape is described in errors, and the finish reason of a final response.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::http {
struct Response;
}

namespace ruvak::llm {

// The value of a "<name>:" line of an event stream, without the one blank
// that may follow the colon ("data:{...}" and "data: {...}" alike); nullopt
// for a line of another field.
std::optional<std::string_view> sse_field(std::string_view line, std::string_view name);

// Event data or a whole answer as JSON. Invalid UTF-8 becomes U+FFFD first,
// so a bad byte costs that character, not the piece that holds it.
Result<nlohmann::json> parse_answer_json(std::string_view text);

// How many of the first bytes of an answer an error shows.
inline constexpr size_t kShownAnswerBytes = 256;

// The first bytes of a streamed answer and how many arrived in all.
class AnswerStart {
 public:
  void add(std::string_view chunk);
  const std::string& bytes() const { return bytes_; }
  size_t total() const { return total_; }

 private:
  std::string bytes_;
  size_t total_ = 0;
};

// What arrived, for error texts:
// `200 OK, Content-Type "text/html", 1234 bytes: "<html>..."` (the body
// quoted, cut after kShownAnswerBytes bytes).
std::string describe_answer(const http::Response& head, std::string_view first_bytes, size_t total_bytes);

// "<provider>: no event in the streamed answer (<describe_answer>)": a body
// in which the stream reader found nothing of its wire format.
Error no_event_error(std::string_view provider, const http::Response& head, const AnswerStart& start);

// Sets the finish reason of a final response (`reason` in the genai terms,
// `wire_reason` as the provider sent it). An answer that ended for any
// reason but the normal one (cut off at the output limit, stopped by a
// filter) carries that reason as its error code and a message saying so;
// its tool calls are taken out, so that none of them runs: a call cut off in
// the middle of its arguments must not run with what arrived, and one that
// stays in the answer without a result would break the next request.
// `detail` (may be empty) is the provider's own explanation.
void settle_finish(genai::LLMResponse& r, std::string_view provider, std::string_view reason,
                   std::string_view wire_reason, std::string_view detail = {});

}  // namespace ruvak::llm
