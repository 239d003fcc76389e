// Model selection and construction.
//
//   llm::Selection sel{.provider = "anthropic", .model = "claude-sonnet-4-5"};
//   auto model = llm::make_with_selection(ctx, sel);        // Result<genai::ModelPtr>
//   auto later = llm::make_deferred_with_selection(ctx, sel);  // never fails
//
// Provider kinds: "openai_compat" (default; needs a base URL), "openai",
// "anthropic" and "gemini". Keys and base URLs left blank in the selection
// come from the environment (OPENAI_API_KEY, OPENAI_BASE_URL,
// ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL, GOOGLE_API_KEY then GEMINI_API_KEY).
// The built models implement genai::Model (see platform/genai/genai.hpp for
// the calling contract) and are safe for concurrent calls.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::llm {

// The error of an OpenAI-compatible selection without a base URL, with a
// second line for a user who has set only a key.
inline constexpr std::string_view kOpenAICompatNoBaseUrl =
    "llm: openai_compat requires OPENAI_BASE_URL\n"
    "Set OPENAI_BASE_URL to the address of your OpenAI-compatible API, for example "
    "OPENAI_BASE_URL=https://api.openai.com/v1";

struct Selection {
  std::string provider;            // kind; trimmed and lower-cased; empty: "openai_compat"
  std::string model;               // blank: the kind's default model
  std::string base_url;            // blank: the environment fallback
  std::string api_key;             // blank: the environment fallback
  bool disable_streaming = false;  // never ask for a streamed answer
  bool prompt_cache = false;       // OpenAI-compatible prompt-cache marks
  // The endpoint was chosen by a project's configuration: a blank key stays
  // blank instead of coming from the environment.
  bool no_key_fallback = false;
};

inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultAnthropicBaseURL = "https://api.anthropic.com/v1";

// The normalised kind and the model name, or
// "llm: unknown provider %q (want gemini|anthropic|openai|openai_compat)".
Result<std::pair<std::string, std::string>> resolve_provider_model(std::string_view provider, std::string_view model);

// The default model of a kind (already normalised), "" for none.
std::string default_model_for(std::string_view kind);

Result<genai::ModelPtr> make_with_selection(const Context& ctx, const Selection& sel);

// A model whose construction error, if any, is reported by every call until
// a construction succeeds (keys may appear in the environment later).
genai::ModelPtr make_deferred_with_selection(const Context& ctx, const Selection& sel);

// The name a deferred model reports: the model, else the kind's default
// model, else "unconfigured".
std::string deferred_name(const Selection& sel);

// Switches of the two HTTP providers, fixed at construction.
struct ProviderOptions {
  bool force_non_streaming = false;
  bool prompt_cache = false;  // OpenAI-compatible provider only
};

// The HTTP providers. An empty base URL means the vendor's public endpoint;
// trailing "/" are removed. Each reads the request time limit
// (RUVAK_LLM_HTTP_TIMEOUT) once, here.
genai::ModelPtr make_openai(std::string model, std::string api_key, std::string base_url, ProviderOptions opts = {});
genai::ModelPtr make_anthropic(std::string model, std::string api_key, std::string base_url, ProviderOptions opts = {});

}  // namespace ruvak::llm
