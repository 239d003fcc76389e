#include "cmd/entry/maintenance.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/sessindex/sessindex.hpp"
#include "tests/support/embed/word_embedder.hpp"
#include "tests/support/home/home.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::entry {
namespace {

using nlohmann::json;
using testsupport::TempHome;

constexpr int64_t kDim = 64;

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.set_handler([](const testsupport::RecordedRequest& r) { return testsupport::embeddings_reply(r, kDim); });
    streams_.out = [this](std::string_view s) { out_ += s; };
    streams_.err = [this](std::string_view s) { err_ += s; };
  }
  // The embedder configured by the environment, at the loopback server.
  paths::Env env_embedding(std::map<std::string, std::string> extra = {}) {
    extra.emplace("RUVAK_EMBED_BASE_URL", srv_.base_url());
    extra.emplace("RUVAK_EMBED_MODEL", "words");
    extra.emplace("RUVAK_EMBED_DIM", std::to_string(kDim));
    return home_.env(extra);
  }
  void models_json(const std::string& ref, const std::string& key) {
    json m{{"models",
            {{"emb",
              {{"provider", "openai_compat"},
               {"model", "words"},
               {"base_url", srv_.base_url()},
               {"api_key", key},
               {"dim", kDim},
               {"embedding", true}}}}},
           {"embed_model_ref", ref}};
    home_.write(home_.home() + "/models.json", m.dump());
  }
  std::string logs() const { return home_.home() + "/logs"; }

  TempHome home_;
  testsupport::ScriptedServer srv_;
  Streams streams_;
  std::string out_, err_;
};

TEST(MaskSecret, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "(empty)"},   {"   ", "(empty)"},    {"ab", "***"},
      {"abcdef", "***"}, {"abcdefg", "abc…fg"}, {" sk-1234567890 ", "sk-…90"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(mask_secret(key), want) << key;
}

TEST_F(Maintenance, EmbedTestProbesTheConfiguredModel) {
  models_json("emb", "sk-verysecretkey");
  ASSERT_TRUE(run_embed_test(Context(), {}, Options{}, streams_, home_.env()).ok()) << out_;
  const std::string url = str::quote(srv_.base_url());
  EXPECT_EQ(out_,
            "embed_model_ref: \"emb\"\n"
            "  → provider=\"openai_compat\" model=\"words\" base_url=" +
                url +
                " dim=64 api_key=sk-…ey\n"
                "\nOK — embedder responded\n"
                "  model=\"words\"  dim=64\n"
                "  cosine(self)            = 1.0000  (expect ≈ 1.0)\n" +
                out_.substr(out_.find("  cosine(related")));
  EXPECT_NE(out_.find("\n✓ related > unrelated — embeddings are semantically meaningful.\n"), std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("verysecret"), std::string::npos) << "the key is never shown";
  ASSERT_EQ(srv_.request_count(), 1u) << "the three probes in one call";
  EXPECT_EQ(json::parse(srv_.requests()[0].body)["input"].size(), 3u);

  out_.clear();
  ASSERT_TRUE(run_embed_test(Context(), {"hello", "world "}, Options{}, streams_, home_.env()).ok());
  const std::string tail = out_.substr(out_.find("\nOK"));
  EXPECT_EQ(tail.substr(0, tail.find("vector[0:8]=")), "\nOK — embedded 11 chars\n  model=\"words\" dim=64\n  ");
  const std::string vec = tail.substr(tail.find("vector[0:8]=[") + 13);
  EXPECT_EQ(str::fields(vec.substr(0, vec.find(']'))).size(), 8u) << "at most eight components: " << out_;
  EXPECT_EQ(json::parse(srv_.requests()[1].body)["input"], (json{"hello world"}));
}

TEST_F(Maintenance, EmbedTestFailures) {
  models_json("missing", "k");
  auto missing = run_embed_test(Context(), {}, Options{}, streams_, home_.env());
  EXPECT_EQ(out_,
            "embed_model_ref: \"missing\"\n  ⚠ \"missing\" is not present in models.json — semantic recall is OFF\n");
  EXPECT_EQ(missing.error().message(),
            "embedder failed to build: embed_model_ref \"missing\" not found in models.json");

  TempHome bare;
  auto none = run_embed_test(Context(), {}, Options{}, streams_, bare.env());
  EXPECT_EQ(none.error().message(),
            "no embedder configured — set embed_model_ref in models.json (and mark the model \"embedding\": true) or "
            "the RUVAK_EMBED_* env; semantic recall is disabled");

  // An endpoint that answers with fewer vectors than texts.
  srv_.set_handler([](const testsupport::RecordedRequest&) {
    return testsupport::Reply::json(200, R"({"data":[{"index":0,"embedding":[0.6,0.8]}]})");
  });
  TempHome other;
  auto short_answer =
      run_embed_test(Context(), {}, Options{}, streams_,
                     other.env({{"RUVAK_EMBED_BASE_URL", srv_.base_url()}, {"RUVAK_EMBED_MODEL", "m"}}));
  ASSERT_FALSE(short_answer.ok());
  EXPECT_TRUE(short_answer.error().message().starts_with("embed call failed (check base_url/api_key/model): "))
      << short_answer.error().message() << out_;
}

TEST_F(Maintenance, ReindexDocs) {
  TempHome bare;
  auto no_emb =
      run_reindex_docs(Context(), Options{}, streams_, bare.env({{"RUVAK_DOCS_DIRS", bare.root() + "/missing"}}));
  EXPECT_EQ(no_emb.error().message(),
            "no embedder configured: set an embedding model_ref in models.json "
            "(embed_model_ref) or the RUVAK_EMBED_* environment");

  ASSERT_TRUE(
      run_reindex_docs(Context(), Options{}, streams_, env_embedding({{"RUVAK_DOCS_DIRS", home_.root() + "/missing"}}))
          .ok());
  EXPECT_EQ(out_, "no documentation roots found (set RUVAK_DOCS_DIRS to override)\n");
  EXPECT_EQ(srv_.request_count(), 0u);

  out_.clear();
  const std::string docs = home_.root() + "/docs";
  home_.write(docs + "/guide.md", "# Guide\n## Install\nrun the installer\n");
  home_.write(docs + "/faq.md", "# FAQ\nquestions\n");
  ASSERT_TRUE(run_reindex_docs(Context(), Options{}, streams_, env_embedding({{"RUVAK_DOCS_DIRS", docs}})).ok())
      << err_;
  EXPECT_EQ(out_, "docs roots: " + docs + "\nindexed 2 file(s), removed 0, 2 chunks total\n");
  EXPECT_FALSE(err_.empty()) << "progress goes to the error stream";
}

TEST_F(Maintenance, ReindexSessionsThenHybridSearch) {
  TempHome bare;
  auto no_emb = run_reindex_sessions(Context(), Options{}, streams_, bare.env());
  EXPECT_TRUE(no_emb.error().message().ends_with("but there is nothing to index"));

  auto conv = [](const std::string& title, const std::string& user, const std::string& assistant) {
    return json{{"title", title},
                {"turns",
                 {{{"user_text", user},
                   {"assistant_text", assistant},
                   {"at", "2026-02-03T04:05:06Z"},
                   {"duration_ms", 900},
                   {"usage", {{"total_tokens", 12}}}}}}}
        .dump(2);
  };
  home_.write(logs() + "/conversation_brave-otter.json",
              conv("Pods", "why does my pod crash", "check its memory limit"));
  home_.write(logs() + "/conversation_calm-heron.json", conv("Cake", "a cake recipe please", "flour, eggs, cocoa"));
  ASSERT_TRUE(run_reindex_sessions(Context(), Options{}, streams_, env_embedding()).ok()) << err_;
  EXPECT_EQ(out_, "indexed 2 session(s), removed 0, 2 chunks total\n");

  auto ix = sessindex::Index::open(std::make_shared<testsupport::WordEmbedder>("words", kDim), env_embedding());
  ASSERT_TRUE(ix.ok());
  auto r = sessindex::search_or_scan(Context(), logs(), *ix, "pod memory crash", 1, false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->second, "semantic");
  ASSERT_EQ(r->first.size(), 1u);
  EXPECT_EQ(r->first[0].hit.session_id, "brave-otter");
  EXPECT_EQ(r->first[0].title, "Pods");
}

TEST_F(Maintenance, ReindexPrecedents) {
  ASSERT_TRUE(run_reindex_precedents(Context(), Options{}, streams_, env_embedding()).ok());
  EXPECT_EQ(out_, "no statelog files found under " + logs() + "\n");

  out_.clear();
  home_.write(logs() + "/agent_statelog_anon_empty.json", "");
  home_.write(logs() + "/agent_statelog_alice_s1.json",
              R"({"goal": "migrate the database", "decisions": ["use postgres", " "], "turn_count": 3})");
  home_.write(logs() + "/agent_memory_alice_s1.md", "## compression event\n");
  ASSERT_TRUE(run_reindex_precedents(Context(), Options{}, streams_, env_embedding()).ok()) << err_;
  EXPECT_EQ(out_, "indexed 1 session(s) into the precedent index (2 total items)\n");
}

}  // namespace
}  // namespace ruvak::entry
