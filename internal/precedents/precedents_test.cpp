/*
 * Checks log parsing, adding, recall, rebuilding and the tool's defaults against a store in a
 * temporary directory, using a test embedder. Where persistence matters, a second store is opened
 * on the same environment, so that the count comes from disk and not from the first store's
 * memory.
 */
#include "internal/precedents/precedents.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/embed/word_embedder.hpp"

namespace ruvak::precedents {
namespace {

using nlohmann::json;

// Gives each test its own root directory and embedder; the index and the logs both live below
// root_/home.
class Precedents : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::make_temp_dir("precedents-");
    env_ = paths::Env::fixed({{"RUVAK_HOME", root_ + "/home"}}, root_, root_);
    emb_ = std::make_shared<testsupport::WordEmbedder>();
  }
  void TearDown() override { (void)fs::remove_all(root_); }
  // Goes through the tool's run, so argument handling and the JSON answer are covered along with
  // the query. `st` must not be null, because tool would then return null.
  Result<json> recall(std::shared_ptr<Store> st, json args) {
    auto t = tool(st);
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    return t->run(tc, args);
  }
  std::string root_;
  paths::Env env_;
  std::shared_ptr<testsupport::WordEmbedder> emb_;
};

TEST_F(Precedents, StateLogFiles) {
  struct Case {
    std::string name, content;
    bool some;
  };
  // "{}" counts as a state log because absent fields pass; only unparsable text or a field of the
  // wrong type is refused.
  const std::vector<Case> cases = {
      {"full log",
       R"({"goal":"g","decisions":["a","b"],"open_issues":["o"],"files":{"x.go":"f"},"tools":{"Bash":3},"turn_count":4})",
       true},
      {"empty object", "{}", true},
      {"empty file", "", false},
      {"not json", "{", false},
      {"decisions of the wrong kind", R"({"decisions":"a"})", false},
      {"tools counts not integers", R"({"tools":{"Bash":"x"}})", false},
  };
  for (const auto& c : cases) {
    const std::string p = root_ + "/agent_statelog_x.json";
    ASSERT_TRUE(fs::write_file(p, c.content).ok());
    EXPECT_EQ(read_state_log_file(p).has_value(), c.some) << c.name;
  }
  EXPECT_FALSE(read_state_log_file(root_ + "/missing.json"));
  ASSERT_TRUE(fs::write_file(root_ + "/s.json", R"({"goal":" ship it ","decisions":["one","two"]})").ok());
  auto f = read_state_log_file(root_ + "/s.json");
  // Reading keeps the surrounding spaces; trimming happens later, in add_items.
  EXPECT_EQ(f->goal, " ship it ");
  EXPECT_EQ(f->decisions, (std::vector<std::string>{"one", "two"}));
}

TEST_F(Precedents, AddAndRecall) {
  auto st = *Store::open(emb_, env_);
  // 13:35:26 at UTC+2 is 11:35:26 UTC.
  auto at = *parse_rfc3339("2026-05-04T13:35:26.75+02:00");
  // The padded key is trimmed to "alice_s1", and the two non-blank decisions keep positions 0 and
  // 2.
  ASSERT_TRUE(
      st->add(Context(), " alice_s1 ", Facts{"  ", {"use postgres for storage", "", "cache with redis"}}, at).ok());
  EXPECT_EQ(st->len(), 2) << "blank goal and blank decision give nothing";
  // Key and positions match the first add, so the ids are equal and the count stays at 2.
  ASSERT_TRUE(st->add(Context(), "alice_s1", Facts{"", {"use postgres for storage", "", "cache with redis"}}, at).ok());
  EXPECT_EQ(st->len(), 2) << "the same session again replaces, not adds";
  ASSERT_TRUE(st->add(Context(), "  ", Facts{"goal", {}}, at).ok());
  EXPECT_EQ(st->len(), 2) << "a blank key adds nothing";
  ASSERT_TRUE(st->index_state_log(Context(), "bob_s2", Facts{"bake a chocolate cake", {}}, at).ok());

  auto hits = st->query(Context(), "redis cache", 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].meta.session_key, "alice_s1");
  EXPECT_EQ((*hits)[0].meta.kind, "decision");
  EXPECT_EQ((*hits)[0].meta.text, "cache with redis");
  // The fraction is cut, not rounded: 26.75 seconds become 26.
  EXPECT_EQ((*hits)[0].meta.timestamp, "2026-05-04T11:35:26Z");

  // Saved by index_state_log: a new store finds all three.
  auto again = *Store::open(emb_, env_);
  // Two decisions from alice_s1 and one goal from bob_s2. The first two were added without a save,
  // and bob_s2's save wrote them as well.
  EXPECT_EQ(again->len(), 3);
  auto r = recall(again, json{{"query", "chocolate cake"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["precedents"].size(), 3u) << "at most 5 by default";
  EXPECT_EQ((*r)["precedents"][0]["kind"], "goal");
  EXPECT_EQ((*r)["precedents"][0]["session_key"], "bob_s2");
  EXPECT_EQ(recall(again, json{{"query", " "}}).error().message(), "query is required");
}

// A precedents file that cannot be read would lose every earlier precedent
// at the next save: the next add rebuilds the store from every state log
// first, and a query does the same.
TEST_F(Precedents, DamagedVectorFileIsRebuiltFromEveryStateLog) {
  // The directory that the fixed environment yields as logs_dir, which is where a rebuild looks.
  const std::string logs = root_ + "/home/logs";
  ASSERT_TRUE(fs::mkdir_all(logs).ok());
  ASSERT_TRUE(fs::write_file(logs + "/agent_statelog_alice_s1.json", R"({"goal":"migrate to postgres"})").ok());
  ASSERT_TRUE(fs::write_file(logs + "/agent_statelog_bob_s2.json", R"({"decisions":["bake a chocolate cake"]})").ok());
  ASSERT_TRUE(fs::write_file(logs + "/agent_statelog_carol_s3.json", R"({"goal":"tune the redis cache"})").ok());
  struct Case {
    const char* name;
    bool by_query;  // else by the next add
  };
  // The index is removed at the start of each round; otherwise the second would begin with dave_s4
  // left over from the first.
  for (const Case& c : {Case{"next add", false}, Case{"next query", true}}) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(root_ + "/home/index");
    {
      // The inner scope destroys this store before its file is altered, so the store opened
      // afterwards has to read the damaged bytes.
      auto st = *Store::open(emb_, env_);
      for (const auto& n : state_log_names(logs)) ASSERT_TRUE(*st->add_state_log_file(Context(), logs, n));
      ASSERT_TRUE(st->save().ok());
      ASSERT_EQ(st->len(), 3);
    }
    const std::string vec = root_ + "/home/index/precedents.sqim";
    std::string bytes = *fs::read_file(vec);
    // Flips a single bit in the middle and keeps the length, so the file is still there but must
    // fail to load for the rebuild to start.
    bytes[bytes.size() / 2] ^= 0x02;
    ASSERT_TRUE(fs::write_file(vec, bytes).ok());

    auto st = *Store::open(emb_, env_);
    if (c.by_query) {
      // Asked through the tool because the warnings about the damaged file appear in its answer.
      auto r = recall(st, json{{"query", "chocolate cake"}, {"k", 1}});
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ((*r)["precedents"].size(), 1u);
      EXPECT_EQ((*r)["precedents"][0]["session_key"], "bob_s2");
      ASSERT_TRUE(r->contains("warnings")) << r->dump();
    } else {
      // The add rebuilds the three logged sessions first, then dave_s4 is added and all are saved:
      // 3 + 1 = 4. dave_s4 has no log file, so it can come only from this call.
      ASSERT_TRUE(st->index_state_log(Context(), "dave_s4", Facts{"write the release notes", {}}, now()).ok());
    }
    // In the query round the test calls no save after the damage, so finding 3 here shows that the
    // rebuild saved its own result.
    auto again = *Store::open(emb_, env_);
    EXPECT_EQ(again->len(), c.by_query ? 3 : 4) << "every earlier precedent is kept";
  }
}

TEST_F(Precedents, ToolDefaultsAndEmptyStore) {
  auto st = *Store::open(emb_, env_);
  EXPECT_EQ(tool(nullptr), nullptr);
  auto empty = recall(st, json{{"query", "anything"}});
  ASSERT_TRUE(empty.ok());
  // No match gives an empty array, not a missing field or an error.
  EXPECT_EQ((*empty)["precedents"], json::array());
  EXPECT_EQ(emb_->texts(), std::vector<std::string>{"anything"}) << "the query is still embedded";
  std::vector<std::string> decisions;
  // 25 items exceed both limits tried below, so the sizes 5 and 20 come from k and not from
  // running out of items.
  for (int i = 0; i < 25; ++i) decisions.push_back("decision number " + std::to_string(i));
  ASSERT_TRUE(st->add(Context(), "k", Facts{"", decisions}, now()).ok());
  EXPECT_EQ((*recall(st, json{{"query", "decision"}}))["precedents"].size(), 5u);
  EXPECT_EQ((*recall(st, json{{"query", "decision"}, {"k", 20}}))["precedents"].size(), 20u);

  // Opening without an embedder succeeds; the error appears only at the first add.
  auto none = *Store::open(nullptr, env_);
  EXPECT_EQ(none->add(Context(), "k", Facts{"g", {}}, now()).error().message(), "embed: no embedder configured");
}

}  // namespace
}  // namespace ruvak::precedents
