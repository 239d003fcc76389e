/*
 * Checks how configured keys, base URLs and names turn into runtime provider and model entries.
 * The first tests call the small resolvers directly, against a fixed set of variables and with log
 * output captured, since a failed lookup shows only as an empty result plus one log line. The last
 * test runs the whole path: providers are normalized first, and their result is then passed to the
 * model step, which fills blank model fields from it.
 */
#include "agent/model_catalog.hpp"

#include <gtest/gtest.h>

#include "agent/settings_fixture_test.hpp"

namespace ruvak::agent {
namespace {

using testing::LogCapture;

// Tests pass every variable they rely on through here, so results do not depend on the environment
// of the process that runs them.
paths::Env env_of(std::map<std::string, std::string> vars) { return paths::Env::fixed(std::move(vars), "/w", "/u"); }

TEST(ModelCatalog, KeyReferences) {
  LogCapture logs;
  // EMPTY_KEY is set but empty, which must count the same as not set at all.
  auto env = env_of({{"MY_KEY", "sk-from-env"}, {"lowercase_var", "lower-value"}, {"EMPTY_KEY", ""}});
  struct Case {
    std::string value, want, log;
  };
  // The last two rows are kept as literal keys without a log line: "Mixed_Case" is not set and its
  // lower-case letters rule out the variable shape, and "abc==" holds "=", so it is never looked
  // up.
  const Case cases[] = {
      {"", "", ""},
      {"MY_KEY", "sk-from-env", ""},
      {"lowercase_var", "lower-value", ""},  // any form is tried as a name
      {"sk-literal-123", "sk-literal-123", ""},
      {"MISSING_KEY", "",
       R"(config: model "m" api_key references environment variable "MISSING_KEY", which is not set — treating as unconfigured)"},
      {"EMPTY_KEY", "",
       R"(config: model "m" api_key references environment variable "EMPTY_KEY", which is not set — treating as unconfigured)"},
      {"Mixed_Case", "Mixed_Case", ""},
      {"abc==", "abc==", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // One capture spans all the cases, so each compares against the count before its own call.
    size_t before = logs.messages().size();
    EXPECT_EQ(resolve_api_key_reference(c.value, R"(model "m" api_key)", env), c.want);
    auto lines = logs.messages();
    if (c.log.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.log);
    }
  }
}

TEST(ModelCatalog, BaseURLReferences) {
  LogCapture logs;
  // The second name is deliberately shaped like a host and port: a base URL without "://" is
  // looked up whatever its form.
  auto env = env_of({{"LLM_URL", "http://10.0.0.1:8080/v1"}, {"localhost:9000", "odd"}});
  EXPECT_EQ(resolve_base_url_reference("https://api.example/v1", "l", env), "https://api.example/v1");
  EXPECT_EQ(resolve_base_url_reference("LLM_URL", "l", env), "http://10.0.0.1:8080/v1");
  EXPECT_EQ(resolve_base_url_reference("localhost:9000", "l", env), "odd");
  EXPECT_TRUE(logs.messages().empty());
  // Unlike a key, an address without a scheme is not kept as a literal when the lookup fails; it
  // comes back empty and is logged.
  EXPECT_EQ(resolve_base_url_reference("127.0.0.1:8000", R"(provider "p" base_url)", env), "");
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(
      logs.messages()[0],
      R"(config: provider "p" base_url references environment variable "127.0.0.1:8000", which is not set — treating as unconfigured)");
}

// The whole text must match, so one wrong character anywhere, as the "-" in "KEY-1", makes it a
// literal.
TEST(ModelCatalog, EnvVarNameShape) {
  EXPECT_TRUE(looks_like_env_var_name("OPENAI_API_KEY"));
  EXPECT_TRUE(looks_like_env_var_name("K2"));
  EXPECT_FALSE(looks_like_env_var_name("_KEY"));
  EXPECT_FALSE(looks_like_env_var_name("2KEY"));
  EXPECT_FALSE(looks_like_env_var_name("Key"));
  EXPECT_FALSE(looks_like_env_var_name("KEY-1"));
  EXPECT_FALSE(looks_like_env_var_name(""));
  EXPECT_EQ(first_non_empty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(first_non_empty({" ", ""}), "");
}

TEST(ModelCatalog, PromptCacheDefault) {
  EXPECT_TRUE(prompt_cache_enabled(std::nullopt, "openai_compat"));
  EXPECT_TRUE(prompt_cache_enabled(std::nullopt, " OpenAI_Compat "));
  EXPECT_FALSE(prompt_cache_enabled(std::nullopt, ""));
  EXPECT_FALSE(prompt_cache_enabled(std::nullopt, "openai"));
  // An explicit switch wins in both directions, whatever the provider kind.
  EXPECT_FALSE(prompt_cache_enabled(false, "openai_compat"));
  EXPECT_TRUE(prompt_cache_enabled(true, "anthropic"));
}

TEST(ModelCatalog, ProvidersFillModels) {
  LogCapture logs;
  auto env = env_of({{"P_KEY", "pk"}, {"M_URL", "https://model.example"}});
  // Padding around names and values is there to be trimmed. The blank name is dropped, which
  // leaves two entries of three.
  std::map<std::string, ProviderEntry> providers = {
      {" Local ", {" OpenAI_Compat ", " http://localhost:1234/v1 ", " P_KEY "}},
      {"anth", {"anthropic", "", "sk-ant"}},
      {"  ", {"openai", "", ""}},
  };
  auto pcat = normalize_provider_catalog(providers, env);
  ASSERT_EQ(pcat.size(), 2u);
  EXPECT_EQ(pcat["local"].name, "local");
  // The kind is trimmed but keeps its letter case; only the name is lower-cased.
  EXPECT_EQ(pcat["local"].kind, "OpenAI_Compat");
  EXPECT_EQ(pcat["local"].base_url, "http://localhost:1234/v1");
  EXPECT_EQ(pcat["local"].api_key, "pk");

  // "Fast" inherits kind, URL and key from its provider, "Own" overrides all three, and "Bare" has
  // no provider at all.
  std::map<std::string, ModelEntry> models;
  models["Fast"].provider_ref = " LOCAL ";
  models["Fast"].params.model = " qwen ";
  models["Fast"].params.context_length = 32768;
  models["Fast"].params.input_token_price_per_million = -1.5;  // copied as written
  models["Own"].provider_ref = "local";
  models["Own"].params.provider = "openai";
  models["Own"].params.base_url = "M_URL";
  models["Own"].params.api_key = "own-key";
  models["Own"].prompt_cache = false;
  models["Bare"].params.model = "x";
  models["Emb"].provider_ref = "anth";
  models["Emb"].embedding = true;
  models["Emb"].dim = 768;
  models[" "].params.model = "skipped";
  auto mcat = normalize_model_catalog(models, pcat, env);
  ASSERT_TRUE(mcat.ok()) << mcat.error().message();
  // The map iterates in name order, so the joined text is the same on each run whatever the order
  // of insertion above.
  std::string all;
  for (const auto& [name, m] : *mcat) all += "[" + name + "]\n" + dump(m);
  EXPECT_EQ(all, "[bare]\n" + testing::model_dump({{"Name", R"("bare")"}, {"Model", R"("x")"}}) + "[emb]\n" +
                     testing::model_dump({{"Name", R"("emb")"},
                                          {"Provider", R"("anthropic")"},
                                          {"APIKey", "<redacted>"},
                                          {"Embedding", "true"},
                                          {"Dim", "768"}}) +
                     "[fast]\n" +
                     testing::model_dump({{"Name", R"("fast")"},
                                          {"Provider", R"("OpenAI_Compat")"},
                                          {"Model", R"("qwen")"},
                                          {"BaseURL", R"("http://localhost:1234/v1")"},
                                          {"APIKey", "<redacted>"},
                                          {"ContextLength", "32768"},
                                          {"Prices", "input=-1.5 output=0 cached_input=0 cache_creation=0"},
                                          {"PromptCache", "true"}}) +
                     "[own]\n" +
                     testing::model_dump({{"Name", R"("own")"},
                                          {"Provider", R"("openai")"},
                                          {"BaseURL", R"("https://model.example")"},
                                          {"APIKey", "<redacted>"}}));
  // The dump shows keys as redacted, so their values need checks of their own.
  EXPECT_EQ((*mcat)["fast"].params.api_key, "pk");
  EXPECT_EQ((*mcat)["own"].params.api_key, "own-key");
  EXPECT_EQ((*mcat)["emb"].params.api_key, "sk-ant");
  // Each reference above resolves, and the empty base URL of "anth" is returned before any lookup,
  // so nothing may be logged.
  EXPECT_TRUE(logs.messages().empty()) << logs.joined();

  // One bad reference fails the whole catalogue, even though the other models are still valid. The
  // message shows both names already trimmed and lower-cased.
  models["Broken"].provider_ref = " Nowhere ";
  mcat = normalize_model_catalog(models, pcat, env);
  ASSERT_FALSE(mcat.ok());
  EXPECT_EQ(mcat.error().message(), R"(models config: model "broken" references unknown provider_ref "nowhere")");
}

}  // namespace
}  // namespace ruvak::agent
