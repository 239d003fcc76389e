/*
 * Tests the registry index through its public methods and its tools, with a fake registry source,
 * a word embedder and a temporary home directory. A test fills the fake's list and listings, opens
 * an index over them, and checks both the answers and the calls the fake has recorded. The fake
 * answers from its current fields, so changing them between two searches plays a list or a
 * registry that changed. The recorded browses show whether a rebuild took place.
 */
#include "internal/regindex/regindex.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/embed/word_embedder.hpp"

namespace ruvak::regindex {
namespace {

using nlohmann::json;

// Registries as the registries package would hand them over, and their
// listings by URL and kind.
struct FakeRegistries {
  std::vector<Registry> list;
  // When set, each load fails with this text, although `list` keeps its content.
  std::optional<std::string> load_error;
  // Keyed by URL and kind; a pair without an entry lists nothing and is no error.
  std::map<std::pair<std::string, std::string>, std::vector<ItemRecord>> listings;
  // Pairs whose browse returns an error even if `listings` has items for them, so a test can
  // switch the failure off later.
  std::set<std::pair<std::string, std::string>> failing;
  std::vector<std::string> browsed;  // "url kind"
  std::vector<std::string> loaded_from;
  // Holds the argument of the latest browse of a kind; a second registry serving that kind
  // overwrites the first one's.
  std::map<std::string, BrowseArg> args;  // by kind

  // The callbacks capture `this`, so the fake must outlive each index opened over it, background
  // rebuild included.
  Source source() {
    return Source{[this](const std::string& p) -> Result<std::vector<Registry>> {
                    loaded_from.push_back(p);
                    if (load_error) return Error(*load_error);
                    return list;
                  },
                  [this](const Context&, const Registry& reg, std::string_view kind,
                         const BrowseArg& arg) -> Result<std::vector<ItemRecord>> {
                    // Recorded before the failure check, so a browse that fails is counted as
                    // well.
                    browsed.push_back(reg.url + " " + std::string(kind));
                    args[std::string(kind)] = arg;
                    if (failing.count({reg.url, std::string(kind)})) return Error("browse failed");
                    auto it = listings.find({reg.url, std::string(kind)});
                    return it == listings.end() ? std::vector<ItemRecord>() : it->second;
                  }};
  }
};

class RegIndex : public ::testing::Test {
 protected:
  // Only two providers are set. The rest stay empty functions, which exercises the handling of
  // absent providers, and without config_path the list is looked up under RUVAK_HOME.
  void SetUp() override {
    root_ = *fs::make_temp_dir("regindex-");
    env_ = paths::Env::fixed({{"RUVAK_HOME", root_ + "/home"}}, root_ + "/work", root_);
    emb_ = std::make_shared<testsupport::WordEmbedder>();
    cfg_.skills_dir = [this] { return root_ + "/skills"; };
    cfg_.installed_mcp = [] { return std::set<std::string>{"github"}; };
  }
  void TearDown() override { (void)fs::remove_all(root_); }
  // Takes env_ and cfg_ as they are at the call, so a test can change them and open a second index
  // elsewhere. A second call with the same env_ shares the store directory of the first.
  std::shared_ptr<Index> open() {
    auto ix = Index::open(emb_, fake_.source(), cfg_, env_);
    EXPECT_TRUE(ix.ok()) << ix.error().message();
    return ix.ok() ? *ix : nullptr;
  }
  // Goes through tools() as a caller of the tools would, so argument checks and the JSON shape of
  // the answer are covered too.
  Result<json> call(std::shared_ptr<Index> ix, const std::string& name, json args) {
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    for (const auto& t : tools(ix))
      if (t->name() == name) return t->run(tc, args);
    return Error("no tool " + name);
  }
  std::string root_;
  paths::Env env_;
  Config cfg_;
  FakeRegistries fake_;
  std::shared_ptr<testsupport::WordEmbedder> emb_;
};

// Each edit is applied to a fresh copy of `base`, so the edits do not add up, and the lambda says
// whether the hash moved.
TEST(CorpusHash, FollowsIdUrlAndKindsOnly) {
  std::vector<Registry> base = {{"a", "A", "https://h/a", "github", "t1", {"skills"}},
                                {"b", "B", "https://h/b", "gitlab", "", {"skills", "agents"}}};
  const std::string h = corpus_hash(base);
  auto changed = [&](auto edit) {
    auto regs = base;
    edit(regs);
    return corpus_hash(regs) != h;
  };
  EXPECT_FALSE(changed([](auto& r) { r[0].token = "t2"; }));
  EXPECT_FALSE(changed([](auto& r) { r[0].name = "renamed"; }));
  EXPECT_FALSE(changed([](auto& r) { r[0].provider = "gitea"; }));
  // The lines are sorted before hashing, so swapping two registries gives the same hash.
  EXPECT_FALSE(changed([](auto& r) { std::swap(r[0], r[1]); }));
  EXPECT_TRUE(changed([](auto& r) { r[0].url = "https://h/c"; }));
  // The line of "b" goes from "skills+agents" to "skills".
  EXPECT_TRUE(changed([](auto& r) { r[1].kinds = {"skills"}; }));
  EXPECT_TRUE(changed([](auto& r) { r.pop_back(); }));
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(RegIndex, NoListIndexesNothing) {
  auto ix = open();
  auto n = ix->reindex(Context());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(fake_.loaded_from.back(), root_ + "/home/remote_registries.json") << "found by the config search";
  // The store holds nothing, so this search rebuilds again, and that still ends in an empty
  // answer, not an error.
  auto hits = ix->search(Context(), "anything", 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

// Covers one full pass: what is browsed, which records become items, the text given to the
// embedder, and the fields that come back through the tool.
TEST_F(RegIndex, BrowseIndexAndSearch) {
  fake_.list = {{"pub", "Public", "https://h/pub", "github", "tok", {"skills", "agents", "mcp"}},
                {"team", "", "https://h/team", "gitlab", "", {"skills"}}};
  fake_.listings[{"https://h/pub", "skills"}] = {
      {"pdf-tools", "skills/pdf", "Extract tables from PDF files", {"pdf", "documents"}, true},
      {"__truncated__", "__truncated__", "", {}, false},
      {"nodir", "", "no directory", {}, false}};
  fake_.listings[{"https://h/pub", "agents"}] = {{"reviewer", "agents/reviewer", "   ", {"code"}, false}};
  fake_.listings[{"https://h/pub", "mcp"}] = {{"github", "mcp/github", "GitHub issues server", {"ignored"}, true}};
  fake_.listings[{"https://h/team", "skills"}] = {{"deploy", "skills/deploy", "Deploy to kubernetes", {}, false}};
  // The agents listing above exists but its browse fails, so "reviewer" is missing from the first
  // build and appears in the second.
  fake_.failing.insert({"https://h/pub", "agents"});
  auto ix = open();
  auto n = ix->reindex(Context());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 3) << "the failing kind yields nothing, the others go on; truncation and empty paths are no items";
  // Registries are taken in list order and, within one, kinds in browse order. The failed agents
  // browse is in the list because it was attempted.
  EXPECT_EQ(fake_.browsed, (std::vector<std::string>{"https://h/pub skills", "https://h/pub agents",
                                                     "https://h/pub mcp", "https://h/team skills"}));
  EXPECT_EQ(fake_.args["skills"].dir, root_ + "/skills");
  EXPECT_EQ(fake_.args["mcp"].installed, std::set<std::string>{"github"});
  // The tag "ignored" does not show up, since tags count for skills and agents only. "deploy" has
  // none, so its text ends after the description.
  EXPECT_EQ(emb_->texts(), (std::vector<std::string>{"pdf-tools. Extract tables from PDF files (tags: pdf, documents)",
                                                     "github. GitHub issues server", "deploy. Deploy to kubernetes"}));

  // With k at 1 only the best match returns; the query shares "extract", "pdf" and "tables" with
  // the text of pdf-tools.
  auto r = call(ix, "search_registries", json{{"query", "extract pdf tables"}, {"k", 1}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& hit = (*r)["results"][0];
  EXPECT_EQ(hit["registry_id"], "pub");
  EXPECT_EQ(hit["registry_name"], "Public");
  EXPECT_EQ(hit["kind"], "skill");
  EXPECT_EQ(hit["dir_path"], "skills/pdf");
  EXPECT_EQ(hit["tags"], (json{"pdf", "documents"}));
  EXPECT_EQ(hit["installed"], true);
  // This registry has an empty name and its skill no tags, so both keys are absent rather than
  // empty.
  auto team = call(ix, "search_registries", json{{"query", "deploy kubernetes"}, {"k", 1}});
  EXPECT_FALSE((*team)["results"][0].contains("registry_name"));
  EXPECT_FALSE((*team)["results"][0].contains("tags"));

  // With the failure lifted the count goes from 3 to 4. The records are cleared so that the checks
  // below see the second build alone.
  fake_.failing.clear();
  fake_.browsed.clear();
  emb_->clear();
  auto re = call(ix, "reindex_registries", json::object());
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(*re, (json{{"indexed", 4}}));
  // Position 1 because the agents of "pub" follow its single skill.
  EXPECT_EQ(emb_->texts()[1], "reviewer (tags: code)") << "a blank description leaves the name and the tags";
}

TEST_F(RegIndex, RebuildsWhenTheListChanges) {
  fake_.list = {{"pub", "Public", "https://h/pub", "github", "tok", {"skills"}}};
  fake_.listings[{"https://h/pub", "skills"}] = {{"alpha", "skills/alpha", "first skill", {}, false}};
  fake_.listings[{"https://h/new", "skills"}] = {{"beta", "skills/beta", "second skill", {}, false}};
  auto ix = open();
  ASSERT_TRUE(ix->search(Context(), "skill", 0).ok());
  EXPECT_EQ(fake_.browsed.size(), 1u) << "the empty index was built first";

  // Neither field is part of the corpus hash, so the number of browses must stay at one.
  fake_.list[0].token = "other";
  fake_.list[0].name = "Renamed";
  ASSERT_TRUE(ix->search(Context(), "skill", 0).ok());
  EXPECT_EQ(fake_.browsed.size(), 1u) << "token and name do not count";

  // A new URL changes the hash. The single hit shows that "alpha" from the old URL was dropped,
  // not kept beside "beta".
  fake_.list[0].url = "https://h/new";
  auto hits = ix->search(Context(), "skill", 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(fake_.browsed.size(), 2u);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].name, "beta");

  // A list that cannot be read: rebuilds fail, a non-empty index still answers.
  fake_.load_error = "bad list";
  // An explicit rebuild reports the load error, while the search after it treats the unreadable
  // list as unchanged and answers from the items it has.
  EXPECT_EQ(ix->reindex(Context()).error().message(), "regindex: load registries: bad list");
  EXPECT_TRUE(ix->search(Context(), "skill", 0).ok());
  auto fresh_root = root_ + "/other";
  // The new home has no stored index, so this search must rebuild and cannot hide the load error.
  env_ = paths::Env::fixed({{"RUVAK_HOME", fresh_root}}, root_, root_);
  EXPECT_EQ(open()->search(Context(), "skill", 0).error().message(), "regindex: load registries: bad list");
}

// Both registries use the id "same" and list skills/x, so id, kind and directory coincide although
// the names differ.
TEST_F(RegIndex, DuplicateItemsKeepTheFirst) {
  fake_.list = {{"same", "One", "https://h/one", "github", "", {"skills"}},
                {"same", "Two", "https://h/two", "github", "", {"skills"}}};
  fake_.listings[{"https://h/one", "skills"}] = {{"first", "skills/x", "from one", {}, false}};
  fake_.listings[{"https://h/two", "skills"}] = {{"second", "skills/x", "from two", {}, false},
                                                 {"other", "skills/y", "only in two", {}, false}};
  auto ix = open();
  std::vector<std::string> logged;
  log::set_sink(
      [](std::string_view line, void* user) { static_cast<std::vector<std::string>*>(user)->emplace_back(line); },
      &logged);
  auto n = ix->reindex(Context());
  // The sink is removed before the first ASSERT, which may leave the test early while the sink
  // still points at the local vector.
  log::set_sink(nullptr, nullptr);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Three records are listed and one repeats, which leaves "first" and "other".
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ix->len(), 2) << "the store is filled, not left empty";
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("regindex: duplicate item skipped (registry \"same\", \"skills/x\")"), std::string::npos)
      << logged[0];
  auto hits = ix->search(Context(), "from one two", 0);
  ASSERT_TRUE(hits.ok());
  std::set<std::string> names;
  for (const auto& h : *hits) names.insert(h.name);
  EXPECT_EQ(names, (std::set<std::string>{"first", "other"}));
}

// Twelve items are listed, more than the default of 8, so that the default limit can be seen in
// the result size.
TEST_F(RegIndex, ToolArguments) {
  fake_.list = {{"pub", "", "https://h/pub", "github", "", {"skills"}}};
  for (int i = 0; i < 12; ++i)
    fake_.listings[{"https://h/pub", "skills"}].push_back(
        {"skill" + std::to_string(i), "skills/" + std::to_string(i), "common words", {}, false});
  auto ix = open();
  // The blank query is refused before the index is asked, which the empty browse record confirms.
  EXPECT_EQ(call(ix, "search_registries", json{{"query", "  "}}).error().message(), "query is required");
  EXPECT_TRUE(fake_.browsed.empty()) << "a blank query rebuilds nothing";
  for (int k : {0, -3}) {
    auto r = call(ix, "search_registries", json{{"query", "common"}, {"k", k}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["results"].size(), 8u) << k;
  }
  EXPECT_TRUE(tools(nullptr).empty());
  EXPECT_EQ(*Index::open(nullptr, fake_.source(), cfg_, env_), nullptr);
}

TEST_F(RegIndex, BackgroundRebuildAfterSave) {
  fake_.list = {{"pub", "", "https://h/pub", "github", "", {"skills"}}};
  fake_.listings[{"https://h/pub", "skills"}] = {{"alpha", "skills/alpha", "first", {}, false}};
  auto ix = open();
  ix->on_registries_saved();
  // Dropping the last reference runs the destructor, which joins the thread, so the files are
  // complete before the next open. No search follows that could build the index instead.
  ix.reset();  // the owner waits for its background rebuild
  auto again = open();
  EXPECT_EQ(again->len(), 1) << "the background rebuild saved its store";
}

}  // namespace
}  // namespace ruvak::regindex
