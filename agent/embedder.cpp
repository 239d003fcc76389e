// The process's embedder: resolved from the settings (a models.json entry
// named by embed_model_ref) or the RUVAK_EMBED_* environment, probed once,
// and kept for the whole run.
#include "agent/infrastructure.hpp"
#include "agent/runtime_settings.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/embed/embed.hpp"
#include "sorqel/sorqel.hpp"

namespace ruvak::agent {

namespace {

// The variables that configure an embedder without a models entry.
constexpr const char* kEmbedEnvVars[] = {"RUVAK_EMBED_PROVIDER", "RUVAK_EMBED_MODEL", "RUVAK_EMBED_BASE_URL",
                                         "RUVAK_EMBED_API_KEY"};

// The probe's own time limit, whatever the caller's context allows.
constexpr auto kProbeLimit = std::chrono::seconds(15);

}  // namespace

Result<embed::EmbedderPtr> resolve_embedder(const RuntimeSettings& settings, const paths::Env& env) {
  const std::string ref = str::to_lower(str::trim_space(settings.embed_model_ref));
  if (ref.empty()) {
    for (const char* name : kEmbedEnvVars) {
      if (!ruvak::env::lookup_trimmed(name, env.getenv).empty()) return embed::make_embedder(env);
    }
    return embed::EmbedderPtr();
  }
  auto it = settings.models.find(ref);
  if (it == settings.models.end()) {
    return Error::format("embed_model_ref {} not found in models.json", str::quote(ref));
  }
  const auto& m = it->second;
  return embed::make_embedder_with_selection(embed::Selection{.provider = m.params.provider,
                                                              .model = m.params.model,
                                                              .base_url = m.params.base_url,
                                                              .api_key = m.params.api_key,
                                                              .dim = m.dim,
                                                              .no_key_fallback = !m.params.endpoint_file.empty()},
                                             env);
}

embed::EmbedderPtr Infrastructure::embedder(const Context& ctx, const RuntimeSettings& settings) {
  (void)ctx;  // the probe runs under its own time limit
  std::call_once(embedder_once_, [&] {
    auto resolved = resolve_embedder(settings, env_);
    if (!resolved.ok()) {
      log::printf("embed: semantic recall disabled: {}", resolved.error().message());
      return;
    }
    if (!*resolved) return;  // nothing configured: nothing to say
    auto [probe_ctx, cancel] = with_timeout(Context::background(), kProbeLimit);
    auto probe = (*resolved)->embed(probe_ctx, {"ping"});
    cancel();
    if (!probe.ok()) {
      log::printf("embed: semantic recall disabled — embedder health check failed, falling back to glob/grep: {}",
                  probe.error().message());
      return;
    }
    log::printf("embed: semantic recall enabled (model {})", str::quote((*resolved)->model()));
    // The indexes' random rotations are kept beside them for later
    // processes: building one costs seconds, reading it milliseconds.
    sorqel::set_matrix_cache_dir(path::join({paths::index_dir(env_), "matrices"}));
    embedder_ = *resolved;
  });
  return embedder_;
}

}  // namespace ruvak::agent
