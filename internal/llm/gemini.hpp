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

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"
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

// Wire mapping, exposed for tests.
nlohmann::json request_to_json(const genai::LLMRequest& req);
nlohmann::json schema_to_json(const genai::Schema& s);
// One answer object (or one stream chunk) as a response: content, usage,
// the finish reason as sent, and a blocked prompt's reason as error code.
genai::LLMResponse response_from_json(const nlohmann::json& answer);

}  // namespace ruvak::llm::gemini
