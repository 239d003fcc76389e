// The Gemini model: a client of Gemini's public REST API implementing
// genai::Model.
//
//   auto m = gemini::make_model(ctx, "gemini-2.5-flash", {.api_key = key});
//
// Plain calls POST <base>/<version>/models/<model>:generateContent; streamed
// calls use :streamGenerateContent?alt=sse and hand over one partial
// response per text piece, then the whole answer. The key travels only in
// the "x-goog-api-key" header, never in the URL, and is never logged.
// There is no retry loop here: one call is one HTTP exchange, cancelled by
// the context, under the same request time limit and (streamed) the same
// stall guard as the other providers.
//
// Part::thought_signature holds the signature's bytes (Base64 on the wire)
// and goes back to the service unchanged. Function-call ids are kept on our
// side only; the wire carries names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/llm/convert.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::llm::gemini {

inline constexpr std::string_view kDefaultBaseURL = "https://generativelanguage.googleapis.com";

struct ClientConfig {
  std::string api_key;   // empty: GOOGLE_API_KEY, else GEMINI_API_KEY
  std::string base_url;  // empty: GOOGLE_GEMINI_BASE_URL, else kDefaultBaseURL
  std::string api_version = "v1beta";
  // Limit of one call, a streamed body included; unset: the request time
  // limit of the other providers (RUVAK_LLM_HTTP_TIMEOUT); 0 for none.
  std::optional<Duration> timeout;
};

// Fails with "gemini: API key required" when no key is found and
// "gemini: model name required" for a blank model.
Result<genai::ModelPtr> make_model(const Context& ctx, std::string model, ClientConfig cfg);

// Wire mapping, exposed for tests. The request keeps the order of its
// contents' keys: tool results and call arguments as their tools declare them.
nlohmann::ordered_json request_to_json(const genai::LLMRequest& req);
nlohmann::json schema_to_json(const genai::Schema& s);
// One answer object (or one stream chunk) as a response: content, usage,
// the finish reason as sent, and a blocked prompt's reason as error code.
genai::LLMResponse response_from_json(const nlohmann::json& answer);

// The finish of an answer (or of the last chunk of a stream) as sent.
struct Finish {
  std::string reason;
  std::string message;
};

// Reads the event stream fed in pieces (see OpenAIStream) and assembles the
// answer from its chunks, keeping the parts in the order they arrived.
// Consecutive text pieces of one kind (answer or thought) join into one
// part, except that a part with a thought signature stays as it came: the
// signature belongs to that part alone.
class GeminiStream {
 public:
  explicit GeminiStream(const genai::YieldFn& yield) : yield_(yield) {}
  bool feed(std::string_view bytes);
  // The body ended: reads a last line that had no line feed. A stream that
  // ends without a finish reason is an error: the answer is incomplete.
  void finish();
  bool declined() const { return declined_; }
  // A chunk of this wire format arrived.
  bool recognised() const { return recognised_; }
  const std::optional<Error>& error() const { return error_; }
  genai::LLMResponse final_response() const;

 private:
  bool handle_line(std::string_view line);
  void add_part(genai::Part p);

  const genai::YieldFn& yield_;
  LineSplitter lines_;
  std::vector<genai::Part> parts_;
  std::optional<genai::UsageMetadata> usage_;
  Finish finish_;
  std::string blocked_code_;
  std::string blocked_message_;
  bool declined_ = false;
  bool recognised_ = false;
  std::optional<Error> error_;
};

}  // namespace ruvak::llm::gemini
