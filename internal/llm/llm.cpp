/*
 * Turns a provider selection into a ready model. The provider and model names are normalised
 * first, then missing keys and endpoints are filled from the environment, and last the kind
 * decides which factory is called. Failures come back as an error Result.
 */
#include "internal/llm/llm.hpp"

#include <array>
#include <cstdlib>

#include <fmt/core.h>

#include "base/env.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "internal/llm/anthropic.hpp"
#include "internal/llm/gemini.hpp"
#include "internal/llm/openai.hpp"

namespace ruvak::llm {

namespace {

// Both views point at string literals, so they stay valid for the whole run.
struct Kind {
  std::string_view name;
  std::string_view default_model;
};

// The provider kinds, fixed for the life of the process.
constexpr std::array<Kind, 4> kKinds{{
    {"gemini", "gemini-2.5-flash"},
    {"anthropic", "claude-sonnet-4-5"},
    {"openai", "gpt-4o-mini"},
    {"openai_compat", "gpt-4o-mini"},
}};

// The match is exact and case-sensitive, so callers trim and lower the name first. The pointer
// leads into the constant table and needs no freeing; null means an unknown kind.
const Kind* find_kind(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Values from the environment are used as they are (not trimmed).
std::string env_value(const char* name) { return env::process()(name).value_or(""); }

}  // namespace

std::string default_model_for(std::string_view kind) {
  const Kind* k = find_kind(kind);
  return k ? std::string(k->default_model) : std::string();
}

// On success the first value is a name from kKinds, which lets make_with_selection treat whatever
// is left after its checks as openai_compat. For example " Gemini " with a blank model gives
// gemini and gemini-2.5-flash.
Result<std::pair<std::string, std::string>> resolve_provider_model(std::string_view provider, std::string_view model) {
  std::string kind = str::to_lower(str::trim_space(provider));
  if (kind.empty()) kind = "openai_compat";
  const Kind* k = find_kind(kind);
  if (k == nullptr) {
    return Error(
        fmt::format("llm: unknown provider {} (want gemini|anthropic|openai|openai_compat)", str::quote(kind)));
  }
  std::string m(str::trim_space(model));
  if (m.empty()) m = std::string(k->default_model);
  return std::pair{kind, m};
}

Result<genai::ModelPtr> make_with_selection(const Context& ctx, const Selection& sel) {
  RUVAK_ASSIGN(auto resolved, resolve_provider_model(sel.provider, sel.model));
  const auto& [kind, model] = resolved;
  std::string base_url(str::trim_space(sel.base_url));
  std::string key(str::trim_space(sel.api_key));

  // A key in the selection wins over the environment. no_key_fallback stops the lookup for the
  // other kinds, but gemini still reads its variables.
  if (key.empty() && !(sel.no_key_fallback && kind != "gemini")) {
    if (kind == "gemini") {
      key = env_value("GOOGLE_API_KEY");
      if (key.empty()) key = env_value("GEMINI_API_KEY");
    } else if (kind == "anthropic") {
      key = env_value("ANTHROPIC_API_KEY");
    } else {
      key = env_value("OPENAI_API_KEY");
    }
  }
  if (base_url.empty()) {
    if (kind == "anthropic") {
      base_url = env_value("ANTHROPIC_BASE_URL");
    } else if (kind == "openai" || kind == "openai_compat") {
      base_url = env_value("OPENAI_BASE_URL");
    }
  }

  // The key never shows in what the program prints or logs (an error
  // body that echoes it included).
  secrets::add(key);
  ProviderOptions opts;
  opts.force_non_streaming = sel.disable_streaming;
  if (kind == "gemini") {
    // Checked before the factory is called, so the error names the variables to set.
    if (key.empty()) return Error("llm: gemini requires GOOGLE_API_KEY or GEMINI_API_KEY");
    gemini::ClientConfig cfg;
    cfg.api_key = key;
    RUVAK_ASSIGN(auto m, gemini::make_model(ctx, model, cfg));
    return genai::ModelPtr(std::move(m));
  }
  if (kind == "openai") {
    if (key.empty()) return Error("llm: openai requires OPENAI_API_KEY");
    opts.prompt_cache = sel.prompt_cache;
    return make_openai(model, key, base_url, opts);
  }
  if (kind == "anthropic") {
    if (key.empty()) return Error("llm: anthropic requires ANTHROPIC_API_KEY");
    return make_anthropic(model, key, base_url, opts);
  }
  // openai_compat
  // A first run with only a key set lands here: the second line says what
  // to do.
  if (base_url.empty()) return Error(std::string(kOpenAICompatNoBaseUrl));
  // An empty key is not refused for this kind; only the endpoint is required.
  opts.prompt_cache = sel.prompt_cache;
  return make_openai(model, key, base_url, opts);
}

// Gives a name without building a model or reading the environment. A blank or unknown provider
// with no model gives "unconfigured", although resolve_provider_model takes a blank one as
// openai_compat.
std::string deferred_name(const Selection& sel) {
  std::string m(str::trim_space(sel.model));
  if (!m.empty()) return m;
  std::string d = default_model_for(str::to_lower(str::trim_space(sel.provider)));
  return d.empty() ? "unconfigured" : d;
}

}  // namespace ruvak::llm
