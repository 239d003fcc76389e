// The embedder of the semantic indexes: which one the settings ask for, and
// the process's single instance of it.
#include "agent/infrastructure.hpp"
#include "agent/runtime_settings.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {

namespace {

// The variables that configure an embedder without a models entry.
constexpr const char* kEmbedEnvVars[] = {"RUVAK_EMBED_PROVIDER", "RUVAK_EMBED_MODEL", "RUVAK_EMBED_BASE_URL",
                                         "RUVAK_EMBED_API_KEY"};

Error embeddingUnavailable() { return Error("embedding providers are not part of the program"); }

}  // namespace

Result<std::shared_ptr<embed::Embedder>> ResolveEmbedder(const Context& /*ctx*/, const RuntimeSettings& settings,
                                                         const paths::Env& env) {
  const std::string ref = str::to_lower(str::trim_space(settings.EmbedModelRef));
  if (ref.empty()) {
    for (const char* name : kEmbedEnvVars) {
      if (!ruvak::env::lookup_trimmed(name, env.getenv).empty()) return embeddingUnavailable();
    }
    return std::shared_ptr<embed::Embedder>();
  }
  if (settings.Models.find(ref) == settings.Models.end()) {
    return Error::format("embed_model_ref {} not found in models.json", str::quote(ref));
  }
  return embeddingUnavailable();
}

std::shared_ptr<embed::Embedder> Infrastructure::Embedder(const Context& ctx, const RuntimeSettings& settings) {
  const auto& kept = embed_.get([&]() -> Result<std::shared_ptr<embed::Embedder>> {
    auto resolved = ResolveEmbedder(ctx, settings, env_);
    if (!resolved.ok()) {
      log::printf("embed: semantic recall disabled: {}", resolved.error().message());
      return resolved.error();
    }
    // Nothing configured: no embedder and nothing to report.
    return resolved.value();
  });
  return kept.ok() ? kept.value() : nullptr;
}

}  // namespace ruvak::agent
