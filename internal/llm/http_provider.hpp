// What the two HTTP providers (OpenAI-compatible and Anthropic) hold alike:
// the model, the key and endpoint, the switches, the request time limit and
// the HTTP client made for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/timeutil.hpp"
#include "internal/llm/convert.hpp"
#include "internal/llm/llm.hpp"
#include "platform/genai/genai.hpp"
#include "platform/http/http.hpp"

namespace ruvak::llm {

// An HTTP client whose exchanges end within `timeout` (0: no limit); a
// limit under a millisecond is one millisecond rather than none.
std::unique_ptr<http::Client> make_http_client(Duration timeout);

class HttpProvider : public genai::Model {
 public:
  std::string name() const override { return model_; }
  const std::string& base_url() const { return base_url_; }
  const ProviderOptions& options() const { return opts_; }
  Duration request_timeout() const { return timeout_; }

 protected:
  // An empty `base_url` means `default_base_url`; trailing "/" are removed.
  // Reads the request time limit (RUVAK_LLM_HTTP_TIMEOUT) once, here.
  HttpProvider(std::string model, std::string api_key, std::string base_url, std::string_view default_base_url,
               ProviderOptions opts);

  std::string model_;
  std::string api_key_;
  std::string base_url_;
  ProviderOptions opts_;
  Duration timeout_;
  std::unique_ptr<http::Client> client_;
  // The request's tool list as sent last time.
  mutable ToolListText tool_list_;
};

}  // namespace ruvak::llm
