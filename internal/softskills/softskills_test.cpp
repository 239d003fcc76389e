/*
 * Tests the name rule, the front-matter rewrite and the toolset with its recall tool, on real
 * directories and over a local HTTP server. The Library fixture writes skills into a temporary
 * tree, builds a toolset over it and calls tools by name, as an agent would. LoopbackEmbedder
 * gives word-count vectors, so rankings can be predicted, and its request count shows whether an
 * index was rebuilt or reused.
 */
#include "internal/softskills/softskills.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "platform/runtime/contexts.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::softskills {
namespace {

using nlohmann::json;

// Messages are compared whole, since they name the offending character. The cases sit on both
// sides of the limit, 64 and 65 bytes, and "a_b-" has two faults to pin which one is reported
// first.
TEST(NameRule, Cases) {
  struct Case {
    std::string name;
    std::string error;  // exact; empty: passes
  };
  std::vector<Case> cases = {
      {std::string(64, 'a'), ""},
      {"a--b", ""},  // the rule lets it pass; the write tools refuse it for the reader
      {"k8s-deploy", ""},
      {std::string(65, 'a'), "name exceeds 64 chars"},
      {"", "name is empty"},
      {"-a", "name \"-a\" must not start or end with dash"},
      {"a-", "name \"a-\" must not start or end with dash"},
      {"aB", "name \"aB\" contains invalid character 'B' (allowed: a-z, 0-9, -)"},
      {"a_b-", "name \"a_b-\" contains invalid character '_' (allowed: a-z, 0-9, -)"},
      {"é", "name \"é\" contains invalid character 'é' (allowed: a-z, 0-9, -)"},
  };
  for (const auto& c : cases) {
    auto st = validate_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      // Must be an ASSERT: the next line reads the error, which exists only when validation
      // failed.
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Each input is normalized for the name "x". The first case repeats the qualified line in the
// body, where it must survive; the last shows that a rewritten line loses its carriage return
// while its neighbours keep theirs.
TEST(NormalizeSkillName, OnlyTheQualifiedFrontMatterLineChanges) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"---\nname: team/x\ndescription: d\n---\nname: team/x\n", "---\nname: x\ndescription: d\n---\nname: team/x\n"},
      {"---\n  name:   team/x  \n---\n", "---\nname: x\n---\n"},
      {"---\nname: x\n---\n", "---\nname: x\n---\n"},
      {"---\nname: x-y\n---\n", "---\nname: x-y\n---\n"},
      {"no front matter\nname: team/x\n", "no front matter\nname: team/x\n"},
      {"---\r\nname: a/x\r\n---\r\n", "---\r\nname: x\n---\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_skill_name(c.in, "x"), c.want) << c.in;
}

// A deterministic embedder behind the OpenAI-compatible wire: each word
// (lower-cased letters and digits) adds 1 to one of 64 components.
class LoopbackEmbedder {
 public:
  // The handler answers one batch per request, with one vector for each input text. Texts that
  // share words get vectors that point in similar directions, which is what the ranking tests rely
  // on.
  LoopbackEmbedder() {
    srv_.set_handler([](const testsupport::RecordedRequest& r) {
      auto body = json::parse(r.body);
      json data = json::array();
      int i = 0;
      for (const auto& text : body["input"]) {
        std::vector<float> v(64, 0.0f);
        std::string word;
        // Ends the current word and counts it; empty words are ignored, so runs of punctuation add
        // nothing. "k8s-deploy" counts as the two words "k8s" and "deploy".
        auto flush = [&] {
          if (word.empty()) return;
          uint64_t h = 1469598103934665603ull;
          for (unsigned char ch : word) h = (h ^ ch) * 1099511628211ull;
          v[h % 64] += 1.0f;
          word.clear();
        };
        for (char ch : text.get<std::string>()) {
          if (std::isalnum(static_cast<unsigned char>(ch)))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          else
            flush();
        }
        // The last word has no separator after it, so it would be lost without this call.
        flush();
        // Keeps a text without any word from giving the zero vector, which has no direction to
        // compare.
        v[63] += 0.01f;
        // The index is the text's position in the batch, which ties each vector to its input.
        data.push_back(json{{"index", i++}, {"embedding", v}});
      }
      return testsupport::Reply::json(200, json{{"data", data}}.dump());
    });
  }
  // The dimension must equal the length of the vectors made above. The embedder talks to srv_, so
  // this object has to outlive the toolsets built on it; the tests declare it first.
  embed::EmbedderPtr embedder() {
    auto e = embed::make_provider_embedder(
        {.provider = "openai_compat", .model = "loop", .base_url = srv_.base_url(), .api_key = "k", .dim = 64},
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_TRUE(e.ok()) << e.error().message();
    return *e;
  }
  // Counts requests, not texts: building an index of three skills in one batch adds 1, and each
  // query adds 1.
  size_t requests() const { return srv_.request_count(); }

 private:
  testsupport::ScriptedServer srv_;
};

// Each test gets its own temporary tree, with the library in "lib" and the recall index under
// "home", so no test sees another's skills or vectors.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *fs::make_temp_dir("softskills-t-");
    lib_ = path::join({tmp_, "lib"});
    // A fixed environment points RUVAK_HOME into the temporary tree, which keeps the index out of
    // the real home directory.
    env_ = paths::Env::fixed({{"RUVAK_HOME", path::join({tmp_, "home"})}}, tmp_, tmp_);
  }
  void TearDown() override { (void)fs::remove_all(tmp_); }
  // Directory and front-matter name are separate arguments, so tests can write skills whose two
  // names disagree.
  void skill(const std::string& dir, const std::string& name, const std::string& desc, const std::string& body = "") {
    put(dir + "/SKILL.md", "---\nname: " + name + "\ndescription: " + desc + "\n---\n" + body);
  }
  void put(const std::string& rel, const std::string& data) {
    // A failed ASSERT leaves only this helper, not the test that called it. Paths are relative to
    // the library and may climb out of it, as in "../elsewhere/linked".
    ASSERT_TRUE(fs::write_file_atomic(path::join({lib_, rel}), data, {.make_parents = true}).ok());
  }
  runtime::ToolsetPtr toolset(embed::EmbedderPtr e = nullptr) {
    auto ts = make_toolset(Context(), lib_, e, env_);
    EXPECT_TRUE(ts.ok()) << ts.error().message();
    return *ts;
  }
  // Lists anew on every call, with a context of its own.
  std::vector<runtime::ToolPtr> tools(const runtime::ToolsetPtr& ts) {
    runtime::InvocationContext ictx;
    runtime::ToolContext tc(ictx, "");
    auto t = ts->tools(tc);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : std::vector<runtime::ToolPtr>{};
  }
  // Finds the tool by its offered name, so a call with an old name such as "load_skill" ends in
  // the "no tool" error.
  Result<json> run(const runtime::ToolsetPtr& ts, const std::string& tool, const json& args) {
    runtime::InvocationContext ictx;
    runtime::ToolContext tc(ictx, "c");
    for (auto& t : tools(ts))
      if (t->name() == tool) return t->run(tc, args);
    return Error("no tool " + tool);
  }
  // Gives the names in ranked order and leaves out scores and warnings. A null k omits the
  // argument, which is how the default is tested.
  std::vector<std::string> recalled(const runtime::ToolsetPtr& ts, const std::string& q, json k = nullptr) {
    json args{{"query", q}};
    if (!k.is_null()) args["k"] = k;
    auto r = run(ts, "recall_softskills", args);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> names;
    if (r.ok())
      for (const auto& h : (*r)["skills"]) names.push_back(h["name"]);
    return names;
  }

  std::string tmp_, lib_;
  paths::Env env_;
};

// One library mixes good skills, broken ones, an agent's skill and plain files; the listing must
// show just the two usable skills at the top level.
TEST_F(Library, ToolsetOffersTheRenamedToolsAndSkipsBrokenSkills) {
  skill("deploy", "deploy", "Use when deploying.", "Steps.\n");
  put("deploy/references/r.md", "ref");
  // This name passes validate_name but is refused when the skill is read, so it has to appear in
  // the log and not in the list.
  skill("a--b", "a--b", "two dashes");
  skill("misnamed", "other", "wrong name");
  skill("scout/triage", "triage", "an agent's skill");
  put("INDEX.md", std::string(kNewIndex));
  put("_stats.json", "{}");
  // Written outside the library and reached through a link. The listing follows it, whereas the
  // recall index leaves links out.
  skill("../elsewhere/linked", "linked", "Linked in.");
  ASSERT_EQ(::symlink(path::join({tmp_, "elsewhere", "linked"}).c_str(), path::join({lib_, "linked"}).c_str()), 0);

  // Starts before the toolset is built, so that messages logged during listing are caught.
  log::Capture logs;
  auto ts = toolset();
  EXPECT_EQ(ts->name(), "softskills");
  std::vector<std::string> names, decls;
  for (auto& t : tools(ts)) {
    names.push_back(t->name());
    decls.push_back(t->declaration()->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_softskills", "load_softskill", "load_softskill_resource"}));
  // The name of the tool and the name in its declaration are set separately by the wrapper, so
  // both are checked.
  EXPECT_EQ(decls, names);

  auto listed = run(ts, "list_softskills", json::object());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::string> shown;
  for (const auto& s : (*listed)["skills"]) shown.push_back(s["name"]);
  EXPECT_EQ(shown, (std::vector<std::string>{"deploy", "linked"}));
  EXPECT_NE(logs.text().find("softskills: skipping invalid skill \"a--b\": "), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("softskills: skipping invalid skill \"misnamed\": "), std::string::npos);

  auto loaded = run(ts, "load_softskill", {{"name", "deploy"}});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)["instructions"], "Steps.\n");
  // Renaming leaves the arguments alone: this tool takes "skill_name", while load_softskill takes
  // "name".
  auto res = run(ts, "load_softskill_resource", {{"skill_name", "deploy"}, {"resource_path", "references/r.md"}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)["content"], "ref");
  // The target exists in the library root, so the failure comes from leaving the skill's directory
  // and not from a missing file.
  EXPECT_FALSE(
      run(ts, "load_softskill_resource", {{"skill_name", "deploy"}, {"resource_path", "../_stats.json"}}).ok());
  // "pdf" is not in this library. The expected words are those the toolset's instruction quotes to
  // the model.
  auto authored = run(ts, "load_softskill", {{"name", "pdf"}});
  ASSERT_FALSE(authored.ok());
  EXPECT_NE(authored.error().message().find("skill not found"), std::string::npos);

  // The request lists the soft skills after their instruction.
  runtime::InvocationContext ictx;
  runtime::ToolContext tc(ictx, "");
  genai::LLMRequest req;
  ASSERT_TRUE(ts->process_request(tc, req).ok());
  ASSERT_TRUE(req.config.system_instruction);
  const std::string sys = req.config.system_instruction->text();
  EXPECT_NE(sys.find("list_softskills"), std::string::npos);
  EXPECT_NE(sys.find("<name>\ndeploy\n</name>"), std::string::npos) << sys;
}

// A directory with only an INDEX.md is not a skill, so the library counts as empty: the listing is
// an empty array and not an error, and the request gets no instruction.
TEST_F(Library, EmptyLibraryAddsNothingAndIsCreated) {
  put("scout/INDEX.md", "x");
  auto ts = toolset();
  auto listed = run(ts, "list_softskills", json::object());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["skills"], json::array());
  runtime::InvocationContext ictx;
  runtime::ToolContext tc(ictx, "");
  genai::LLMRequest req;
  ASSERT_TRUE(ts->process_request(tc, req).ok());
  EXPECT_FALSE(req.config.system_instruction.has_value());

  const std::string fresh = path::join({tmp_, "new", "lib"});
  ASSERT_TRUE(make_toolset(Context(), fresh, nullptr, env_).ok());
  EXPECT_TRUE(fs::is_dir(fresh));
  // A regular file stands where a parent directory is needed, so creating the library must fail.
  ASSERT_TRUE(fs::write_file(path::join({tmp_, "file"}), "x").ok());
  auto bad = make_toolset(Context(), path::join({tmp_, "file", "lib"}), nullptr, env_);
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 tests for a prefix: the error must begin with the step that failed.
  EXPECT_EQ(bad.error().message().rfind("softskills dir: ", 0), 0u);
}

// Follows the request count through a series of edits. A recall costs one request for its query,
// and one more when the index has to be rebuilt.
TEST_F(Library, RecallRanksAndRebuildsOnlyWhenDescriptionsChange) {
  LoopbackEmbedder loop;
  skill("k8s-deploy", "k8s-deploy", "Deploy services to a kubernetes cluster with kubectl rollout.", "Body one.\n");
  skill("sql-tuning", "sql-tuning", "Speed up slow postgres queries with indexes and explain plans.");
  skill("log-triage", "log-triage", "Triage error logs from crashed services and find the root cause.");
  auto ts = toolset(loop.embedder());
  auto all = tools(ts);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back()->name(), "recall_softskills");
  // Building the toolset already indexed the three skills; listing the tools sends nothing.
  const size_t built = loop.requests();
  EXPECT_EQ(built, 1u) << "one batch embeds the corpus";

  EXPECT_EQ(recalled(ts, "why are my postgres queries slow").front(), "sql-tuning");
  EXPECT_EQ(recalled(ts, "rollout to the kubernetes cluster").front(), "k8s-deploy");
  EXPECT_EQ(loop.requests(), built + 2) << "queries alone: nothing rebuilt";

  // Same name and description with a new body, so the corpus hash stays the same.
  skill("k8s-deploy", "k8s-deploy", "Deploy services to a kubernetes cluster with kubectl rollout.",
        "A wholly new body.\n");
  recalled(ts, "kubernetes");
  EXPECT_EQ(loop.requests(), built + 3) << "a changed body does not rebuild";

  skill("log-triage", "log-triage", "Read postgres slow query logs.");
  recalled(ts, "kubernetes");
  // Two more than before: one request for the new index and one for the query.
  EXPECT_EQ(loop.requests(), built + 5) << "a changed description rebuilds";

  struct KCase {
    json k;
    size_t hits;
  };
  // With three skills, 0, -2 and a missing k all fall back to 5 and return all three; 2 cuts the
  // list, and 50 cannot return more than exist.
  for (const auto& c : std::vector<KCase>{{0, 3u}, {-2, 3u}, {2, 2u}, {50, 3u}, {nullptr, 3u}})
    EXPECT_EQ(recalled(ts, "services", c.k).size(), c.hits) << c.k.dump();

  auto blank = run(ts, "recall_softskills", {{"query", "  \t"}});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "query is required");
}

// A recall index whose vector file was damaged (a changed byte: the stored
// count still matches the skills) is rebuilt before it answers, and the
// answer says what happened.
TEST_F(Library, DamagedRecallIndexIsReportedAndRebuilt) {
  LoopbackEmbedder loop;
  skill("k8s-deploy", "k8s-deploy", "Deploy services to a kubernetes cluster with kubectl rollout.");
  skill("sql-tuning", "sql-tuning", "Speed up slow postgres queries with indexes and explain plans.");
  ASSERT_EQ(recalled(toolset(loop.embedder()), "postgres queries").front(), "sql-tuning");
  const std::string vec = path::join({tmp_, "home", "index", "softskills.sqim"});
  std::string bytes = *fs::read_file(vec);
  // Flips one bit in the middle, so the file keeps its length and only its content is wrong.
  bytes[bytes.size() / 2] ^= 0x08;
  ASSERT_TRUE(fs::write_file(vec, bytes).ok());

  auto ts = toolset(loop.embedder());
  // Calls the tool directly, because recalled() would drop the warnings.
  auto r = run(ts, "recall_softskills", {{"query", "postgres queries"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)["skills"].size(), 2u) << r->dump();
  EXPECT_EQ((*r)["skills"][0]["name"], "sql-tuning");
  ASSERT_TRUE(r->contains("warnings")) << r->dump();
  // The warning must name the damaged file, so that a reader can find it.
  EXPECT_NE((*r)["warnings"][0].get<std::string>().find(vec), std::string::npos);
  EXPECT_EQ(recalled(toolset(loop.embedder()), "kubernetes rollout").front(), "k8s-deploy") << "saved whole";
}

// Recall offers only what load_softskill loads: a skill that names another
// directory, one without a name or with a name outside the rule, and a link
// are left out, and every name recalled loads.
TEST_F(Library, RecallOffersOnlyLoadableSkillsWithoutRebuilding) {
  LoopbackEmbedder loop;
  skill("tls-rotate", "tls-rotate", "Rotate the TLS certificates of the gateway.");
  skill("cache-clean", "cache-clean", "Clean the build cache of the monorepo.");
  // Its front matter names another directory's skill. Taken at its word, it would put "tls-rotate"
  // in the results twice.
  skill("two", "tls-rotate", "Another text naming the first skill.");
  skill("misnamed", "other-name", "Rotate certificates under a name of another directory.");
  skill("nameless", "", "Clean the build cache, without a name.");
  skill("Bad_Name", "Bad_Name", "Rotate TLS certificates under a name outside the rule.");
  put("broken/SKILL.md", "no front matter at all\n");
  skill("../elsewhere/linked", "linked", "Linked skills are not indexed.");
  ASSERT_EQ(::symlink(path::join({tmp_, "elsewhere", "linked"}).c_str(), path::join({lib_, "linked"}).c_str()), 0);
  auto ts = toolset(loop.embedder());
  const size_t built = loop.requests();
  // k is larger than the number of skills, so a missing name was left out of the index and not cut
  // off by the limit.
  auto got = recalled(ts, "rotate tls certificates", 10);
  // Only the set of names matters here, not their rank.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"cache-clean", "tls-rotate"}));
  for (const auto& name : got) {
    SCOPED_TRACE(name);
    auto loaded = run(ts, "load_softskill", {{"name", name}});
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  }
  recalled(ts, "monorepo build cache");
  // The two recalls account for both requests. A count that included the skipped skills would
  // differ from the store's and force a rebuild on each call.
  EXPECT_EQ(loop.requests(), built + 2) << "the indexed count matches the store: no rebuild";

  // A second toolset over the same store location reuses what is stored.
  auto again = toolset(loop.embedder());
  // Opening over a stored index with the same hash and count embeds nothing.
  EXPECT_EQ(loop.requests(), built + 2);
  EXPECT_EQ(recalled(again, "tls").size(), 2u);
}

// Without an embedder the result is a success holding a null tool. With one and no skills, recall
// answers with an empty array, not an error.
TEST_F(Library, RecallNeedsAnEmbedder) {
  auto none = make_recall_tool(Context(), lib_, nullptr, env_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  LoopbackEmbedder loop;
  auto ts = toolset(loop.embedder());
  auto empty = run(ts, "recall_softskills", {{"query", "anything"}});
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ((*empty)["skills"], json::array());
}

}  // namespace
}  // namespace ruvak::softskills
