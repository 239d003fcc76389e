// The OpenAI-compatible chat-completions provider: request mapping, the
// exchange, answers, the event stream and images returned as data URLs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timeutil.hpp"
#include "internal/llm/convert.hpp"
#include "internal/llm/http_provider.hpp"
#include "internal/llm/llm.hpp"
#include "platform/genai/genai.hpp"
#include "platform/http/http.hpp"

namespace ruvak::llm {

class OpenAIProvider : public HttpProvider {
 public:
  OpenAIProvider(std::string model, std::string api_key, std::string base_url, ProviderOptions opts);
  Status generate(const Context& ctx, const genai::LLMRequest& req, bool stream, const genai::YieldFn& yield) override;

  // The request body record (fields in wire order).
  nlohmann::ordered_json build_request(const genai::LLMRequest& req, bool stream) const;
  // The body as sent: the bytes of build_request written out, with the tool
  // list's text kept from the last call while the declarations are the same.
  std::string encode_request(const genai::LLMRequest& req, bool stream) const;
  bool has_api_key() const { return !api_key_.empty(); }

 private:
  nlohmann::ordered_json request_head(const genai::LLMRequest& req) const;
  nlohmann::ordered_json request_tail(const genai::LLMRequest& req, bool stream) const;
};

// Request mapping.
nlohmann::ordered_json openai_to_messages(const genai::LLMRequest& req);
void openai_mark_cacheable_prefix(nlohmann::ordered_json& messages);
nlohmann::ordered_json openai_to_tools(const genai::LLMRequest& req);
// The text of openai_to_tools, written straight from the declarations; ""
// when there are none.
std::string openai_tools_text(const genai::LLMRequest& req);

// Answers.
genai::LLMResponse openai_from_response(const nlohmann::json& answer);
genai::Content oai_msg_to_content(const nlohmann::json& msg);
std::optional<genai::UsageMetadata> openai_usage(const nlohmann::json& usage);

// Images: a data URL of an image/* type is written (mode 0600) into the
// process's images directory; returns the path and "Generated image saved to
// <path>".
struct SavedImage {
  std::string path;
  std::string text;
};
std::optional<SavedImage> save_data_url_image(std::string_view url);
std::string ext_from_mime(std::string_view media_type);
// The "url" of an "image_url" object, or "image_url" itself when a string.
std::string image_url_from_map(const nlohmann::json& part);
// The process's images directory: "$TMPDIR/ruvak-images-XXXXXX" ("/tmp"
// when TMPDIR is empty), made fresh with mode 0700 at first use (and again
// when it is gone or no longer private).
Result<std::string> images_dir();

// The genai finish reason of a chat-completions "finish_reason": "stop",
// "tool_calls" and "function_call" are STOP, "length" MAX_TOKENS,
// "content_filter" SAFETY; anything else "".
std::string openai_finish_reason(std::string_view wire);

// Reads a server-sent event stream fed in pieces: hands `yield` one partial
// response per text piece and assembles the final response.
class OpenAIStream {
 public:
  explicit OpenAIStream(const genai::YieldFn& yield) : yield_(yield) {}
  // False once reading must stop: "[DONE]", an error event or a declined
  // partial response.
  bool feed(std::string_view bytes);
  // The body ended: reads a last line that had no line feed.
  void finish();
  bool declined() const { return declined_; }
  bool done() const { return done_; }
  // A chunk of this wire format, or "[DONE]", arrived.
  bool recognised() const { return recognised_; }
  const std::optional<Error>& error() const { return error_; }
  genai::LLMResponse final_response() const;

 private:
  bool handle_line(std::string_view line);
  void add_tool_call(int64_t key, const nlohmann::json& delta_call);

  struct PendingCall {
    int64_t key = 0;  // the delta's "index", else its position in the delta
    std::string id;
    std::string name;
    std::string args;
  };
  const genai::YieldFn& yield_;
  LineSplitter lines_;
  std::string text_;
  std::vector<std::string> image_urls_;
  nlohmann::json usage_;
  std::string finish_reason_;             // as sent
  std::vector<PendingCall> calls_;        // in order of their first delta
  std::map<int64_t, size_t> call_slots_;  // key -> the call that pieces at that key join
  bool declined_ = false;
  bool done_ = false;
  bool recognised_ = false;
  std::optional<Error> error_;
};

}  // namespace ruvak::llm
