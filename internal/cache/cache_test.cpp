/*
 * Checks that the cache plugin counts only responses with usage figures, leaves the responses
 * unreplaced and loses no count when called from several threads. The callback is invoked directly
 * with hand-made contexts and responses, and the totals are then read through the shared Stats.
 */
#include "internal/cache/cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/runtime/contexts.hpp"

namespace ruvak::cache {
namespace {

genai::LLMResponse with_usage(int32_t prompt, int32_t cached) {
  genai::LLMResponse r;
  // The optional needs a value before its fields can be written.
  r.usage_metadata = genai::UsageMetadata{};
  r.usage_metadata->prompt_token_count = prompt;
  r.usage_metadata->cached_content_token_count = cached;
  return r;
}

TEST(CachePlugin, CountsResponsesWithUsage) {
  auto cp = plugin("cache");
  EXPECT_EQ(cp.plugin->name, "cache");
  EXPECT_FALSE(cp.plugin->before_model);
  runtime::InvocationContext inv;
  runtime::CallbackContext cc(inv);
  genai::LLMResponse no_usage;
  no_usage.content = genai::Content::model_text("hi");
  // The expected figures are running totals, since the rows go through one plugin in order: 100
  // and then 50 prompt tokens make 150.
  struct Case {
    const genai::LLMResponse* resp;
    int64_t calls, prompt, cached;
  };
  auto a = with_usage(100, 40), b = with_usage(50, 0);
  for (const auto& c :
       std::vector<Case>{{&no_usage, 0, 0, 0}, {nullptr, 0, 0, 0}, {&a, 1, 100, 40}, {&b, 2, 150, 40}}) {
    auto r = cp.plugin->after_model(cc, c.resp, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << "the response is not replaced";
    EXPECT_EQ(cp.stats->calls(), c.calls);
    EXPECT_EQ(cp.stats->prompt(), c.prompt);
    EXPECT_EQ(cp.stats->cached(), c.cached);
  }
  EXPECT_DOUBLE_EQ(cp.stats->hit_rate(), 40.0 / 150.0);
  EXPECT_EQ(cp.stats->summary(), "cache: 2 calls, 40/150 prompt tokens cached (26.7%)");
  EXPECT_DOUBLE_EQ(Stats{}.hit_rate(), 0.0);
}

TEST(CachePlugin, ConcurrentResponsesAllCount) {
  auto cp = plugin("cache");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Contexts and response belong to the thread, so the plugin and its counters are all that
      // the threads share. Four threads of 1000 calls at 3 prompt tokens give 12000.
      runtime::InvocationContext inv;
      runtime::CallbackContext cc(inv);
      auto r = with_usage(3, 1);
      for (int i = 0; i < 1000; ++i) (void)cp.plugin->after_model(cc, &r, nullptr);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cp.stats->calls(), 4000);
  EXPECT_EQ(cp.stats->prompt(), 12000);
  EXPECT_EQ(cp.stats->cached(), 4000);
}

}  // namespace
}  // namespace ruvak::cache
