// Prompt-cache statistics of one squad: the "cache" plugin counts the model
// responses that carry usage figures, their prompt tokens and the prompt
// tokens the provider served from its prompt cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/callbacks.hpp"

namespace ruvak::cache {

class Stats {
 public:
  int64_t cached() const { return cached_.load(); }
  int64_t prompt() const { return prompt_.load(); }
  int64_t calls() const { return calls_.load(); }
  // Cached over prompt tokens; 0 before any prompt token was counted.
  double hit_rate() const;
  // "cache: <calls> calls, <cached>/<prompt> prompt tokens cached (<rate>%)".
  std::string summary() const;

  // Counts one response's usage figures.
  void add(const genai::UsageMetadata& usage);

 private:
  std::atomic<int64_t> cached_{0}, prompt_{0}, calls_{0};
};

struct CachePlugin {
  std::shared_ptr<Stats> stats;
  runtime::PluginPtr plugin;  // one after-model callback
};

CachePlugin plugin(std::string name);

}  // namespace ruvak::cache
