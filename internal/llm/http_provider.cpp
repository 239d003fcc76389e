/*
 * Sets up what the HTTP providers share: the constructor settles the endpoint, reads the time
 * limit, builds the client with it and registers the key as a secret.
 */
#include "internal/llm/http_provider.hpp"

#include <chrono>

#include "base/secrets.hpp"
#include "internal/llm/stall.hpp"
#include "internal/llm/wire.hpp"

namespace ruvak::llm {

std::unique_ptr<http::Client> make_http_client(Duration timeout) {
  http::ClientOptions co;
  co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // The cast cuts toward zero, so 500 microseconds would become 0, which means no limit.
  if (timeout.count() > 0 && co.timeout.count() == 0) co.timeout = std::chrono::milliseconds(1);
  return std::make_unique<http::Client>(co);
}

HttpProvider::HttpProvider(std::string model, std::string api_key, std::string base_url,
                           std::string_view default_base_url, ProviderOptions opts)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(strip_trailing_slashes(base_url.empty() ? std::string(default_base_url) : std::move(base_url))),
      opts_(opts),
      timeout_(http_client_timeout()),
      client_(make_http_client(timeout_)) {
  // Uses the member, since the parameter has been moved from.
  secrets::add(api_key_);
}

}  // namespace ruvak::llm
