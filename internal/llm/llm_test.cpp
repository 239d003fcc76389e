/*
 * Checks how a selection turns into a model: the resolved kind and name, the exact construction
 * errors, whether the selection or the environment supplies key and base URL, and the deferred
 * wrapper that tries construction again at each call. The environment is shared by the whole
 * process, so tests that build models declare a CleanEnv first and layer ScopedEnv values over it.
 * Provider settings are read through dynamic_cast to the concrete class, while the headers really
 * sent are read from a ScriptedServer.
 */
#include "internal/llm/llm.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/llm/anthropic.hpp"
#include "internal/llm/deferred.hpp"
#include "internal/llm/llm_test_helpers.hpp"
#include "internal/llm/openai.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::llm {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::ScopedEnv;
using testing::user_request;
using testsupport::Reply;
using testsupport::ScriptedServer;

// Clears every variable that construction reads, for one test.
struct CleanEnv {
  // Each member puts back the value it found when it is destroyed. A later ScopedEnv for the same
  // variable must therefore end before this struct does, which declaring it further down in the
  // test ensures.
  ScopedEnv a{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv b{"OPENAI_BASE_URL", std::nullopt};
  ScopedEnv c{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv d{"ANTHROPIC_BASE_URL", std::nullopt};
  ScopedEnv e{"GOOGLE_API_KEY", std::nullopt};
  ScopedEnv f{"GEMINI_API_KEY", std::nullopt};
  ScopedEnv g{"RUVAK_LLM_HTTP_TIMEOUT", std::nullopt};
};

TEST(Selection, ResolveProviderModel) {
  // Trimming and lower-casing come before the lookup, so " OpenAI " is a known kind.
  auto r = resolve_provider_model(" OpenAI ", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, "openai");
  EXPECT_EQ(r->second, "gpt-4o-mini");
  auto d = resolve_provider_model("", " my-model ");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, "openai_compat");
  EXPECT_EQ(d->second, "my-model");
  EXPECT_EQ(resolve_provider_model("gemini", "")->second, "gemini-2.5-flash");
  EXPECT_EQ(resolve_provider_model("ANTHROPIC", "")->second, "claude-sonnet-4-5");
  // The error quotes the normalised kind, "mistral", not the text as given.
  auto bad = resolve_provider_model("  Mistral ", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(llm: unknown provider "mistral" (want gemini|anthropic|openai|openai_compat))");
}

TEST(Selection, ConstructionErrorsAndFallbacks) {
  CleanEnv env;
  struct Case {
    Selection sel;
    std::string want_error;
  };
  // With the environment cleared, a blank key has nothing to fall back to. The key of three spaces
  // shows that blank is judged after trimming.
  std::vector<Case> errors = {
      {{.provider = ""}, std::string(kOpenAICompatNoBaseUrl)},
      {{.provider = "openai", .api_key = "   "}, "llm: openai requires OPENAI_API_KEY"},
      {{.provider = "anthropic"}, "llm: anthropic requires ANTHROPIC_API_KEY"},
      {{.provider = "gemini"}, "llm: gemini requires GOOGLE_API_KEY or GEMINI_API_KEY"},
      {{.provider = "other"}, R"(llm: unknown provider "other" (want gemini|anthropic|openai|openai_compat))"},
  };
  for (const auto& c : errors) {
    auto m = make_with_selection(Context(), c.sel);
    ASSERT_FALSE(m.ok()) << c.sel.provider;
    EXPECT_EQ(m.error().message(), c.want_error);
  }

  // openai_compat with a base URL and no key: no authorisation header.
  auto compat = make_with_selection(Context(), {.base_url = " http://h:1/v1/// "});
  ASSERT_TRUE(compat.ok());
  auto* oa = dynamic_cast<OpenAIProvider*>(compat->get());
  ASSERT_NE(oa, nullptr);
  // The spaces and all three trailing slashes are gone, so adding "/chat/completions" later gives
  // exactly one slash.
  EXPECT_EQ(oa->base_url(), "http://h:1/v1");
  EXPECT_FALSE(oa->has_api_key());
  EXPECT_EQ(oa->name(), "gpt-4o-mini");
  EXPECT_TRUE(oa->options().prompt_cache == false);
  // The time limit that applies when RUVAK_LLM_HTTP_TIMEOUT is unset.
  EXPECT_EQ(oa->request_timeout(), 15min);

  {
    ScopedEnv key("OPENAI_API_KEY", "from-env");
    // Must be set before construction: the provider reads the limit once, when it is built.
    ScopedEnv limit("RUVAK_LLM_HTTP_TIMEOUT", "2m");
    auto openai = make_with_selection(
        Context(), {.provider = "openai", .model = "gpt-x", .disable_streaming = true, .prompt_cache = true});
    ASSERT_TRUE(openai.ok());
    auto* p = dynamic_cast<OpenAIProvider*>(openai->get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->base_url(), kDefaultOpenAIBaseURL);
    EXPECT_TRUE(p->has_api_key());
    EXPECT_TRUE(p->options().force_non_streaming);
    EXPECT_TRUE(p->options().prompt_cache);
    EXPECT_EQ(p->request_timeout(), 2min);
  }
  {
    ScopedEnv key("ANTHROPIC_API_KEY", "a");
    ScopedEnv base("ANTHROPIC_BASE_URL", "http://proxy/v1/");
    auto anth = make_with_selection(Context(), {.provider = "anthropic", .prompt_cache = true});
    ASSERT_TRUE(anth.ok());
    auto* p = dynamic_cast<AnthropicProvider*>(anth->get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->base_url(), "http://proxy/v1");
    // The selection asked for prompt_cache, but the mark exists only for the OpenAI-compatible
    // provider and must not reach this one.
    EXPECT_FALSE(p->options().prompt_cache);
    EXPECT_EQ(p->name(), "claude-sonnet-4-5");
  }
  {
    // A variable that is set but empty counts as missing, so the search goes on to GEMINI_API_KEY.
    ScopedEnv google("GOOGLE_API_KEY", "");
    ScopedEnv gemini("GEMINI_API_KEY", "g");
    auto gm = make_with_selection(Context(), {.provider = "gemini"});
    ASSERT_TRUE(gm.ok()) << gm.error().message();
    EXPECT_EQ((*gm)->name(), "gemini-2.5-flash");
  }
}

TEST(Selection, SelectionKeyAndUrlWinOverTheEnvironment) {
  CleanEnv env;
  ScopedEnv key("OPENAI_API_KEY", "env-key");
  ScriptedServer srv;
  srv.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"hi"}}]})"));
  // Points away from srv, so a request that used the environment's address would not get the
  // scripted answer.
  ScopedEnv base("OPENAI_BASE_URL", "http://127.0.0.1:1/never");
  auto m = make_with_selection(Context(), {.provider = "openai", .base_url = srv.base_url(), .api_key = " sel-key "});
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(run(**m, Context(), user_request("x"), false).status.ok());
  EXPECT_EQ(srv.requests().at(0).header("Authorization"), "Bearer sel-key");
}

TEST(Deferred, Names) {
  EXPECT_EQ(deferred_name({.provider = "anthropic"}), "claude-sonnet-4-5");
  EXPECT_EQ(deferred_name({.provider = " Gemini "}), "gemini-2.5-flash");
  EXPECT_EQ(deferred_name({.provider = "openai", .model = " m1 "}), "m1");
  // An empty provider is not replaced by "openai_compat" here; otherwise the name would be that
  // kind's default model.
  EXPECT_EQ(deferred_name({}), "unconfigured");
  EXPECT_EQ(deferred_name({.provider = "nope"}), "unconfigured");
}

TEST(Deferred, FailsEachCallUntilTheKeyAppears) {
  CleanEnv env;
  auto m = make_deferred_with_selection(Context(), {.provider = "anthropic"});
  ASSERT_NE(dynamic_cast<DeferredModel*>(m.get()), nullptr);
  EXPECT_EQ(m->name(), "claude-sonnet-4-5");
  // Two rounds show that a failed construction is tried and reported afresh, and that the error
  // arrives in the status without a single yield.
  for (int i = 0; i < 2; ++i) {
    auto o = run(*m, Context(), user_request("hi"), false);
    ASSERT_FALSE(o.status.ok());
    EXPECT_EQ(o.status.error().message(), "llm: anthropic requires ANTHROPIC_API_KEY");
    EXPECT_EQ(o.yields, 0);
  }

  ScriptedServer srv;
  // A fallback instead of one queued reply, because five calls reach this server: four from the
  // threads and one after them.
  srv.set_fallback(Reply::json(200, R"({"content":[{"type":"text","text":"built"}]})"));
  // Set before the threads start, since setenv must not run while another thread reads the
  // environment.
  ScopedEnv key("ANTHROPIC_API_KEY", "late-key");
  ScopedEnv base("ANTHROPIC_BASE_URL", srv.base_url());
  // Concurrent first calls build one model.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (run(*m, Context(), user_request("hi"), false).status.ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Kept to compare with the pointer after one more call: the same address means no second
  // construction.
  auto built = dynamic_cast<DeferredModel*>(m.get())->built();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(srv.requests().at(0).header("x-api-key"), "late-key");
  EXPECT_EQ(m->name(), "claude-sonnet-4-5");
  ASSERT_TRUE(run(*m, Context(), user_request("again"), false).status.ok());
  EXPECT_EQ(dynamic_cast<DeferredModel*>(m.get())->built(), built) << "built once, kept for good";
}

TEST(Deferred, BuildsAtOnceWhenPossible) {
  CleanEnv env;
  auto m = make_deferred_with_selection(Context(), {.provider = "openai_compat", .base_url = "http://x"});
  // When the first construction succeeds, the caller gets the provider itself and no wrapper.
  EXPECT_EQ(dynamic_cast<DeferredModel*>(m.get()), nullptr);
  EXPECT_NE(dynamic_cast<OpenAIProvider*>(m.get()), nullptr);
  auto u = make_deferred_with_selection(Context(), {});
  EXPECT_EQ(u->name(), "unconfigured");
  auto o = run(*u, Context(), user_request("hi"), false);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().message(), kOpenAICompatNoBaseUrl);
}

}  // namespace
}  // namespace ruvak::llm
