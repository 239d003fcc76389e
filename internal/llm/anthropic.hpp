// The Anthropic Messages provider: request mapping, the exchange, answers
// and the event stream, with cache reads and writes in the usage figures.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/timeutil.hpp"
#include "internal/llm/convert.hpp"
#include "internal/llm/http_provider.hpp"
#include "internal/llm/llm.hpp"
#include "platform/genai/genai.hpp"
#include "platform/http/http.hpp"

namespace ruvak::llm {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int32_t kAnthropicDefaultMaxTokens = 4096;
inline constexpr size_t kAnthropicMaxLine = 1u << 20;

class AnthropicProvider : public HttpProvider {
 public:
  AnthropicProvider(std::string model, std::string api_key, std::string base_url, ProviderOptions opts);
  Status generate(const Context& ctx, const genai::LLMRequest& req, bool stream, const genai::YieldFn& yield) override;

  nlohmann::ordered_json build_request(const genai::LLMRequest& req, bool stream) const;
  // The body as sent: the bytes of build_request written out, with the tool
  // list's text kept from the last call while the declarations are the same.
  std::string encode_request(const genai::LLMRequest& req, bool stream) const;

 private:
  nlohmann::ordered_json request_head(const genai::LLMRequest& req) const;
  nlohmann::ordered_json request_tail(const genai::LLMRequest& req, bool stream) const;
};

nlohmann::ordered_json anthropic_to_messages(const genai::LLMRequest& req);
nlohmann::ordered_json anthropic_to_tools(const genai::LLMRequest& req);
// The text of anthropic_to_tools, written straight from the declarations; ""
// when there are none.
std::string anthropic_tools_text(const genai::LLMRequest& req);
genai::LLMResponse anthropic_from_response(const nlohmann::json& answer);

// Input I, output O, cache read R, cache creation C: prompt I+R+C,
// candidates O, total I+R+C+O, cached R, and one "cache_creation" entry of C
// when C > 0.
genai::UsageMetadata anthropic_usage(int32_t input, int32_t output, int32_t cache_read, int32_t cache_creation);

// The genai finish reason of a "stop_reason": "end_turn", "stop_sequence"
// and "tool_use" are STOP, "max_tokens" and "model_context_window_exceeded"
// MAX_TOKENS, "refusal" SAFETY; anything else "".
std::string anthropic_finish_reason(std::string_view wire);

// Reads the event stream fed in pieces; see OpenAIStream. A stream that ends
// before "message_stop" is an error: the answer did not arrive whole.
class AnthropicStream {
 public:
  explicit AnthropicStream(const genai::YieldFn& yield) : yield_(yield), lines_(kAnthropicMaxLine) {}
  bool feed(std::string_view bytes);
  void finish();
  bool declined() const { return declined_; }
  // An event of this wire format arrived.
  bool recognised() const { return recognised_; }
  const std::optional<Error>& error() const { return error_; }
  genai::LLMResponse final_response() const;

 private:
  bool handle_line(std::string_view line);
  bool handle_event(const std::string& event, std::string_view data);
  void check_line_length();

  struct pending {
    std::string type;
    std::string text;
    std::string id;
    std::string name;
    std::string args;
  };
  const genai::YieldFn& yield_;
  LineSplitter lines_;
  std::string event_;
  int32_t input_ = 0, output_ = 0, cache_read_ = 0, cache_creation_ = 0;
  std::map<int64_t, pending> blocks_;
  std::string stop_reason_;  // as sent
  bool declined_ = false;
  bool recognised_ = false;
  bool stopped_ = false;  // "message_stop" arrived
  std::optional<Error> error_;
};

}  // namespace ruvak::llm
