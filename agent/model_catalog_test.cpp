#include "agent/model_catalog.hpp"

#include <gtest/gtest.h>

#include "agent/settings_fixture_test.hpp"

namespace ruvak::agent {
namespace {

using testing::LogCapture;

paths::Env env_of(std::map<std::string, std::string> vars) { return paths::Env::fixed(std::move(vars), "/w", "/u"); }

TEST(ModelCatalog, KeyReferences) {
  LogCapture logs;
  auto env = env_of({{"MY_KEY", "sk-from-env"}, {"lowercase_var", "lower-value"}, {"EMPTY_KEY", ""}});
  struct Case {
    std::string value, want, log;
  };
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
    size_t before = logs.messages().size();
    EXPECT_EQ(resolveAPIKeyReference(c.value, R"(model "m" api_key)", env), c.want);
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
  auto env = env_of({{"LLM_URL", "http://10.0.0.1:8080/v1"}, {"localhost:9000", "odd"}});
  EXPECT_EQ(resolveBaseURLReference("https://api.example/v1", "l", env), "https://api.example/v1");
  EXPECT_EQ(resolveBaseURLReference("LLM_URL", "l", env), "http://10.0.0.1:8080/v1");
  EXPECT_EQ(resolveBaseURLReference("localhost:9000", "l", env), "odd");
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_EQ(resolveBaseURLReference("127.0.0.1:8000", R"(provider "p" base_url)", env), "");
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0],
            R"(config: provider "p" base_url references environment variable "127.0.0.1:8000", which is not set — treating as unconfigured)");
}

TEST(ModelCatalog, EnvVarNameShape) {
  EXPECT_TRUE(looksLikeEnvVarName("OPENAI_API_KEY"));
  EXPECT_TRUE(looksLikeEnvVarName("K2"));
  EXPECT_FALSE(looksLikeEnvVarName("_KEY"));
  EXPECT_FALSE(looksLikeEnvVarName("2KEY"));
  EXPECT_FALSE(looksLikeEnvVarName("Key"));
  EXPECT_FALSE(looksLikeEnvVarName("KEY-1"));
  EXPECT_FALSE(looksLikeEnvVarName(""));
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

TEST(ModelCatalog, PromptCacheDefault) {
  EXPECT_TRUE(promptCacheEnabled(std::nullopt, "openai_compat"));
  EXPECT_TRUE(promptCacheEnabled(std::nullopt, " OpenAI_Compat "));
  EXPECT_FALSE(promptCacheEnabled(std::nullopt, ""));
  EXPECT_FALSE(promptCacheEnabled(std::nullopt, "openai"));
  EXPECT_FALSE(promptCacheEnabled(false, "openai_compat"));
  EXPECT_TRUE(promptCacheEnabled(true, "anthropic"));
}

TEST(ModelCatalog, ProvidersFillModels) {
  LogCapture logs;
  auto env = env_of({{"P_KEY", "pk"}, {"M_URL", "https://model.example"}});
  std::map<std::string, ProviderEntry> providers = {
      {" Local ", {" OpenAI_Compat ", " http://localhost:1234/v1 ", " P_KEY "}},
      {"anth", {"anthropic", "", "sk-ant"}},
      {"  ", {"openai", "", ""}},
  };
  auto pcat = normalizeProviderCatalog(providers, env);
  ASSERT_EQ(pcat.size(), 2u);
  EXPECT_EQ(pcat["local"].Name, "local");
  EXPECT_EQ(pcat["local"].Kind, "OpenAI_Compat");
  EXPECT_EQ(pcat["local"].BaseURL, "http://localhost:1234/v1");
  EXPECT_EQ(pcat["local"].APIKey, "pk");

  std::map<std::string, ModelEntry> models;
  models["Fast"].ProviderRef = " LOCAL ";
  models["Fast"].Model = " qwen ";
  models["Fast"].ContextLength = 32768;
  models["Fast"].InputTokenPricePerMillion = -1.5;  // copied as written
  models["Own"].ProviderRef = "local";
  models["Own"].Provider = "openai";
  models["Own"].BaseURL = "M_URL";
  models["Own"].APIKey = "own-key";
  models["Own"].PromptCache = false;
  models["Bare"].Model = "x";
  models["Emb"].ProviderRef = "anth";
  models["Emb"].Embedding = true;
  models["Emb"].Dim = 768;
  models[" "].Model = "skipped";
  auto mcat = normalizeModelCatalog(models, pcat, env);
  ASSERT_TRUE(mcat.ok()) << mcat.error().message();
  std::string all;
  for (const auto& [name, m] : *mcat) all += "[" + name + "]\n" + Dump(m);
  EXPECT_EQ(all, R"([bare]
Name: "bare"
Provider: ""
Model: "x"
BaseURL: ""
APIKey: ""
ContextLength: 0
Prices: input=0 output=0 cached_input=0 cache_creation=0
Embedding: false
Dim: 0
DisableStreaming: false
PromptCache: false
[emb]
Name: "emb"
Provider: "anthropic"
Model: ""
BaseURL: ""
APIKey: <redacted>
ContextLength: 0
Prices: input=0 output=0 cached_input=0 cache_creation=0
Embedding: true
Dim: 768
DisableStreaming: false
PromptCache: false
[fast]
Name: "fast"
Provider: "OpenAI_Compat"
Model: "qwen"
BaseURL: "http://localhost:1234/v1"
APIKey: <redacted>
ContextLength: 32768
Prices: input=-1.5 output=0 cached_input=0 cache_creation=0
Embedding: false
Dim: 0
DisableStreaming: false
PromptCache: true
[own]
Name: "own"
Provider: "openai"
Model: ""
BaseURL: "https://model.example"
APIKey: <redacted>
ContextLength: 0
Prices: input=0 output=0 cached_input=0 cache_creation=0
Embedding: false
Dim: 0
DisableStreaming: false
PromptCache: false
)");
  EXPECT_EQ((*mcat)["fast"].APIKey, "pk");
  EXPECT_EQ((*mcat)["own"].APIKey, "own-key");
  EXPECT_EQ((*mcat)["emb"].APIKey, "sk-ant");
  EXPECT_TRUE(logs.messages().empty()) << logs.joined();

  models["Broken"].ProviderRef = " Nowhere ";
  mcat = normalizeModelCatalog(models, pcat, env);
  ASSERT_FALSE(mcat.ok());
  EXPECT_EQ(mcat.error().message(), R"(models config: model "broken" references unknown provider_ref "nowhere")");
}

}  // namespace
}  // namespace ruvak::agent
