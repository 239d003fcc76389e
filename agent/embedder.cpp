// The embedder the settings ask for. Semantic recall needs one, and no
// embedding provider is part of the program, so asking for one is reported.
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

Error embedding_unavailable() { return Error("embedding providers are not part of the program"); }

}  // namespace

Status check_embedder(const RuntimeSettings& settings, const paths::Env& env) {
  const std::string ref = str::to_lower(str::trim_space(settings.embed_model_ref));
  if (ref.empty()) {
    for (const char* name : kEmbedEnvVars) {
      if (!ruvak::env::lookup_trimmed(name, env.getenv).empty()) return embedding_unavailable();
    }
    return ok_status();
  }
  if (settings.models.find(ref) == settings.models.end()) {
    return Error::format("embed_model_ref {} not found in models.json", str::quote(ref));
  }
  return embedding_unavailable();
}

void Infrastructure::report_embedder(const RuntimeSettings& settings) {
  std::call_once(embedder_reported_, [&] {
    Status st = check_embedder(settings, env_);
    if (!st.ok()) log::printf("embed: semantic recall disabled: {}", st.error().message());
  });
}

}  // namespace ruvak::agent
