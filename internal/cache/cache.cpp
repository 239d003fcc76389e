/*
 * Counts prompt-cache use by hanging an after-model callback on a plugin that shares its Stats
 * with the caller. Each response with usage figures adds to three atomic counters, from which the
 * hit rate and summary are computed on demand.
 */
#include "internal/cache/cache.hpp"

#include <fmt/format.h>

namespace ruvak::cache {

double Stats::hit_rate() const {
  int64_t p = prompt();
  return p > 0 ? static_cast<double>(cached()) / static_cast<double>(p) : 0.0;
}

std::string Stats::summary() const {
  return fmt::format("cache: {} calls, {}/{} prompt tokens cached ({:.1f}%)", calls(), cached(), prompt(),
                     hit_rate() * 100);
}

void Stats::add(const genai::UsageMetadata& usage) {
  calls_.fetch_add(1);
  prompt_.fetch_add(usage.prompt_token_count);
  cached_.fetch_add(usage.cached_content_token_count);
}

CachePlugin plugin(std::string name) {
  CachePlugin out;
  out.stats = std::make_shared<Stats>();
  out.plugin = std::make_shared<runtime::Plugin>();
  out.plugin->name = std::move(name);
  // Capturing the shared pointer keeps the counters alive as long as the callback.
  out.plugin->after_model = [stats = out.stats](runtime::CallbackContext&, const genai::LLMResponse* resp,
                                                const Error*) -> runtime::Replacement<genai::LLMResponse> {
    if (resp && resp->usage_metadata) stats->add(*resp->usage_metadata);
    // An empty optional leaves the model's response in place.
    return std::optional<genai::LLMResponse>();
  };
  return out;
}

}  // namespace ruvak::cache
