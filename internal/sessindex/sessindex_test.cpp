/*
 * Tests the reading of conversation files, the incremental session index and the session tools,
 * against real files in a temporary home. The fixture writes conversation files, opens indexes
 * over them with a word-based embedder that records the texts it was given, and runs tools by
 * name. Comparing those recorded texts and the counts of reindex shows what was embedded again and
 * what was left alone. Search is checked in both modes: the semantic one once the index holds
 * chunks, and the scan when it is absent, empty or damaged.
 */
#include "internal/sessindex/sessindex.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/embed/word_embedder.hpp"

namespace ruvak::sessindex {
namespace {

using nlohmann::json;

// A conversation file as the terminal interface writes it.
json conv_file(const std::string& title, std::vector<std::pair<std::string, std::string>> turns, int first_minute = 0,
               json extra = json::object()) {
  // Minutes count up from first_minute, one per turn, so tests can order sessions by time. `extra`
  // is merged last and can add or replace top-level keys. The duration and usage entries are
  // fields that a Turn has no place for.
  json ts = json::array();
  int m = first_minute;
  for (auto& [u, a] : turns) {
    char at[64];
    std::snprintf(at, sizeof at, "2026-03-01T10:%02d:00Z", m++);
    ts.push_back({{"user_text", u},
                  {"assistant_text", a},
                  {"at", at},
                  {"duration_ms", 1200},
                  {"usage", {{"prompt_tokens", 10}}}});
  }
  json f{{"title", title}, {"turns", ts}};
  f.update(extra);
  return f;
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::make_temp_dir("sessindex-");
    // The home lies inside the temporary root, so the index and the logs both go away in TearDown.
    env_ = paths::Env::fixed({{"RUVAK_HOME", root_ + "/home"}}, root_, root_);
    logs_ = root_ + "/home/logs";
    ASSERT_TRUE(fs::mkdir_all(logs_).ok());
    emb_ = std::make_shared<testsupport::WordEmbedder>();
  }
  void TearDown() override { (void)fs::remove_all(root_); }
  void put(const std::string& id, const json& content) { put_raw(id, content.dump(2)); }
  void put_raw(const std::string& id, const std::string& text) {
    ASSERT_TRUE(fs::write_file(logs_ + "/conversation_" + id + ".json", text).ok());
  }
  // Each call opens a new Index over the same directories, which lets a test stand in for a
  // process started again. EXPECT is used because ASSERT works only in functions returning void;
  // after a failure the caller gets null.
  std::shared_ptr<Index> open(const paths::Env* env = nullptr) {
    auto ix = Index::open(emb_, env ? *env : env_);
    EXPECT_TRUE(ix.ok()) << ix.error().message();
    return ix.ok() ? *ix : nullptr;
  }
  // Builds the tool set anew for each call. `ended` receives the skip_summarization action, which
  // the report tool uses to end the turn; it is written whether or not the tool succeeds, but not
  // when no tool has that name.
  Result<json> call(const std::string& name, json args, std::shared_ptr<Index> ix = nullptr, bool* ended = nullptr) {
    auto ts = tools(Deps{[ix] { return ix; }, logs_});
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    for (const auto& t : ts) {
      if (t->name() != name) continue;
      auto r = t->run(tc, args);
      if (ended) *ended = tc.actions().skip_summarization;
      return r;
    }
    return Error("no tool " + name);
  }
  std::string root_, logs_;
  paths::Env env_;
  std::shared_ptr<testsupport::WordEmbedder> emb_;
};

TEST(SessionText, TermsOverlapSnippetTurnText) {
  EXPECT_EQ(query_terms("Deploy the Hyphen-Word, config.yaml; src/x_y!"),
            (std::vector<std::string>{"deploy", "the", "hyphen-word", "config.yaml", "src/x_y"}));
  EXPECT_TRUE(query_terms("?!, ;").empty());
  EXPECT_EQ(query_terms("c++ a+b"), (std::vector<std::string>{"c++", "a+b"})) << "symbols are not punctuation";

  struct Overlap {
    std::string text;
    std::vector<std::string> terms;
    double want;
  };
  // The hyphen case scores 0 because the text is split at "-" while the term keeps it. In the last
  // case one word of the text answers two equal terms, 2 of 2, since repetitions count.
  const std::vector<Overlap> overlaps = {
      {"Deploy the service now", {"deploy", "service"}, 1.0},
      {"Deploy the service now", {"deploy", "missing"}, 0.5},
      {"use hyphen-word here", {"hyphen-word"}, 0.0},
      {"anything", {}, 0.0},
      {"a_b c", {"a_b", "a_b"}, 1.0},
  };
  for (const auto& o : overlaps) EXPECT_DOUBLE_EQ(lexical_overlap(o.text, o.terms), o.want) << o.text;

  // "needle" stands at character 301, after 300 x and a space, so the snippet starts at 301 - 93 =
  // 208 and its first 93 characters are 92 x and that space. The text has 716 characters and the
  // snippet ends at 488, so both ends are marked as cut.
  std::string text(300, 'x');
  text += " needle and more";
  text += std::string(400, 'y');
  auto s = snippet(text, {"needle"});
  EXPECT_EQ(s.rfind("…", 0), 0u);
  EXPECT_EQ(s.substr(std::string("…").size(), 93), std::string(92, 'x') + " ") << "starts 93 characters before";
  EXPECT_EQ(s.size(), std::string("…").size() * 2 + 280);
  // A term that does not occur leaves the start at 0, and a text shorter than 280 characters gets
  // no mark.
  EXPECT_EQ(snippet("  short \n\t text ", {"zzz"}), "short text");
  EXPECT_EQ(snippet(" \n ", {}), "");

  EXPECT_EQ(turn_text(Turn{" hi ", " hello ", kNoTime}), "User: hi\n\nAssistant: hello");
  EXPECT_EQ(turn_text(Turn{"", "only", kNoTime}), "Assistant: only");
  EXPECT_EQ(turn_text(Turn{" ", "\n", kNoTime}), "");
}

TEST_F(Sessions, LoadingConversationFiles) {
  // The layout with a bare array of turns. Its half second checks that format_time keeps a
  // fraction that is not zero.
  put_raw("old", R"([{"user_text":"u","assistant_text":"a","at":"2026-01-02T03:04:05.5Z"}])");
  put("new", conv_file("Title", {{"q", "r"}}, 0, {{"archived", true}, {"collection", "work"}}));
  put_raw("empty", "");
  put_raw("broken", "{not json");
  put_raw("wrongtype", R"({"title": 5})");
  // Has the right prefix but ends in ".tmp", so it must not be listed as a session.
  ASSERT_TRUE(fs::write_file(logs_ + "/conversation_tmp.json.tmp", "{}").ok());
  // Listing looks at names only, so files that cannot be decoded appear here too; load_conv turns
  // them down below.
  EXPECT_EQ(list_session_ids(logs_), (std::vector<std::string>{"broken", "empty", "new", "old", "wrongtype"}));

  auto old = load_conv(logs_, "old");
  ASSERT_TRUE(old.ok() && *old);
  EXPECT_EQ((*old)->turns.size(), 1u);
  EXPECT_EQ(format_time((*old)->turns[0].at), "2026-01-02T03:04:05.5Z");
  auto n = load_conv(logs_, "new");
  ASSERT_TRUE(n.ok() && *n);
  EXPECT_EQ((*n)->title, "Title");
  EXPECT_TRUE((*n)->archived);
  EXPECT_EQ((*n)->collection, "work");
  EXPECT_EQ(format_time((*n)->last_at()), "2026-03-01T10:00:00Z");
  // None of these is an error, only an empty result. The last id is refused for its "/", although
  // a conversation called "new" does exist.
  for (const std::string id : {"empty", "broken", "wrongtype", "missing", "../logs/conversation_new"}) {
    auto r = load_conv(logs_, id);
    ASSERT_TRUE(r.ok()) << id;
    EXPECT_FALSE(*r) << id;
  }
}

TEST_F(Sessions, ReindexIncrementally) {
  put("s1", conv_file("Kubernetes", {{"my pod keeps crashing", "restart the deployment"}}));
  put("s2", conv_file("Cake", {{"chocolate cake recipe", "use cocoa"}}, 0, {{"archived", true}}));
  // With "User: " in front, the first turn has 5006 characters and gives three windows; the second
  // has exactly 2400 and must give one. The empty title keeps the window sizes free of a title
  // line.
  put("long", conv_file("", {{std::string(5000, 'a'), ""}, {std::string(2394, 'b'), ""}}));
  put("blank", conv_file("Blank", {{" ", "  "}}));
  auto ix = open();
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->idle_ttl(), std::chrono::minutes(10));
  auto c = ix->reindex(Context());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->indexed, 3) << "archived sessions are indexed; all-blank turns give no chunk";
  EXPECT_EQ(c->removed, 0);
  std::vector<size_t> long_windows;
  // Picks out the windows of "long": later windows start inside the run of a, past the "User: "
  // label. Texts of the other sessions start with their title and do not match.
  for (const auto& t : emb_->texts())
    if (t.rfind("User: a", 0) == 0 || t.rfind("a", 0) == 0 || t.rfind("User: b", 0) == 0)
      long_windows.push_back(t.size());
  EXPECT_EQ(long_windows, (std::vector<size_t>{2400, 2400, 686, 2400})) << "5006 characters: offsets 0, 2160, 4320";
  // One chunk each for s1 and s2, and four for "long".
  EXPECT_EQ(ix->len(), 6);

  // Forgets the texts of the first pass, so that whatever is recorded from here on was embedded by
  // a later one.
  emb_->clear();
  auto same = ix->reindex(Context());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->indexed + same->removed, 0);

  put("s1", conv_file("Renamed", {{"my pod keeps crashing", "restart the deployment"}}));
  auto renamed = ix->reindex(Context());
  EXPECT_EQ(renamed->indexed, 0) << "the title is not part of the content digest";
  EXPECT_TRUE(emb_->texts().empty());

  // The text is the same as before, so the removal comes from the hidden flag and not from a
  // changed digest.
  put("s1", conv_file("Kubernetes", {{"my pod keeps crashing", "restart the deployment"}}, 0, {{"hidden", true}}));
  ASSERT_TRUE(fs::remove_file(logs_ + "/conversation_long.json").ok());
  auto gone = ix->reindex(Context());
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->removed, 2) << "a hidden and a deleted session";
  // Only the chunk of s2 is left, as "blank" had none.
  EXPECT_EQ(ix->len(), 1);

  // A new process finds the saved state: nothing to redo.
  auto again = open();
  EXPECT_EQ(again->len(), 1) << "answered from the manifest while unloaded";
  auto r = again->reindex(Context());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->indexed + r->removed, 0);
}

TEST_F(Sessions, IdleTimeFromTheEnvironment) {
  // Zero is a valid setting and is kept, while a negative or unreadable one gives the default of
  // ten minutes.
  const std::vector<std::pair<std::string, Duration>> cases = {
      {"90s", std::chrono::seconds(90)}, {"1h30m", std::chrono::minutes(90)}, {"0", Duration(0)},
      {"-5m", std::chrono::minutes(10)}, {"soon", std::chrono::minutes(10)},
  };
  for (const auto& [v, want] : cases) {
    auto env = paths::Env::fixed({{"RUVAK_HOME", root_ + "/home"}, {"RUVAK_SESSION_INDEX_IDLE", v}}, root_, root_);
    EXPECT_EQ(open(&env)->idle_ttl(), want) << v;
  }
}

TEST_F(Sessions, HybridSearchAndScanFallback) {
  put("kube", conv_file("Cluster trouble", {{"hello", "hi"}, {"my kubernetes pod keeps crashing", "check the logs"}}));
  put("cake", conv_file("Baking", {{"chocolate cake recipe", "use cocoa"}}, 0, {{"archived", true}}));

  auto ix = open();
  // The index is open but reindex has not run yet, so it holds nothing and the answer must come
  // from the files.
  auto scanned = call("search_sessions", json{{"query", "kubernetes pod"}}, ix);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ((*scanned)["mode"], "scan") << "an empty index leads to the scan";
  ASSERT_EQ((*scanned)["results"].size(), 1u);
  EXPECT_EQ((*scanned)["results"][0]["session_id"], "kube");
  // The match is in the second turn, counted from 0.
  EXPECT_EQ((*scanned)["results"][0]["turn_index"], 1);
  EXPECT_EQ((*scanned)["results"][0]["title"], "Cluster trouble");

  ASSERT_TRUE(ix->reindex(Context()).ok());
  auto sem = call("search_sessions", json{{"query", "kubernetes pod crashing"}, {"k", 1}}, ix);
  ASSERT_TRUE(sem.ok());
  EXPECT_EQ((*sem)["mode"], "semantic");
  ASSERT_EQ((*sem)["results"].size(), 1u);
  EXPECT_EQ((*sem)["results"][0]["session_id"], "kube");
  EXPECT_EQ((*sem)["results"][0]["turn_index"], 1);
  // The second turn's time, which conv_file sets one minute after the first; here it comes back
  // through the chunk's metadata.
  EXPECT_EQ((*sem)["results"][0]["at"], "2026-03-01T10:01:00Z");

  auto cake = call("search_sessions", json{{"query", "chocolate cake"}, {"k", 1}, {"exclude_archived", true}}, ix);
  ASSERT_TRUE(cake.ok());
  EXPECT_EQ((*cake)["results"], json::array()) << "the best hit is archived and dropped after the cut";
  auto with = call("search_sessions", json{{"query", "chocolate cake"}, {"k", 1}}, ix);
  EXPECT_EQ((*with)["results"][0]["archived"], true);

  auto hits = ix->search(Context(), "logs", 10);
  ASSERT_TRUE(hits.ok());
  std::set<std::string> ids;
  // insert reports false for an id already in the set, so a session returned twice fails here.
  for (const auto& h : *hits) EXPECT_TRUE(ids.insert(h.session_id).second) << "one entry per session";

  EXPECT_EQ(call("search_sessions", json{{"query", "  "}}, ix).error().message(), "query is required");
  // Not blank, so it passes the check for a required query, yet it holds no terms and the scan
  // finds nothing.
  auto punct = call("search_sessions", json{{"query", "?!"}}, nullptr);
  ASSERT_TRUE(punct.ok());
  EXPECT_EQ((*punct)["mode"], "scan");
  EXPECT_EQ((*punct)["results"], json::array());
}

// A damaged vector file of the session index: search_sessions falls back to
// the scan and says why, and the next pass embeds every session again.
TEST_F(Sessions, DamagedVectorFileFallsBackToTheScanAndIsRebuilt) {
  struct Case {
    const char* name;
    bool cut;  // else one byte changed
  };
  for (const Case& c : {Case{"cut", true}, Case{"byte changed", false}}) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(root_ + "/home/index");
    put("kube", conv_file("Cluster trouble", {{"my kubernetes pod keeps crashing", "check the logs"}}));
    put("cake", conv_file("Baking", {{"chocolate cake recipe", "use cocoa"}}));
    // Builds and saves a sound index through a temporary Index, so the file damaged below is a
    // complete one.
    ASSERT_TRUE(open()->reindex(Context()).ok());
    const std::string vec = root_ + "/home/index/sessions.sqim";
    std::string bytes = *fs::read_file(vec);
    if (c.cut) {
      bytes.resize(bytes.size() / 2);
    } else {
      // XOR with a value other than zero changes the byte whatever it was, so the damage does not
      // depend on the file's content.
      bytes[bytes.size() / 2] ^= 0x44;
    }
    ASSERT_TRUE(fs::write_file(vec, bytes).ok());

    // A new Index has to read the vectors from the damaged file, where one used before might still
    // hold them in memory.
    auto ix = open();
    auto found = call("search_sessions", json{{"query", "kubernetes pod"}}, ix);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ((*found)["mode"], "scan");
    ASSERT_EQ((*found)["results"].size(), 1u);
    EXPECT_EQ((*found)["results"][0]["session_id"], "kube");
    ASSERT_TRUE(found->contains("warnings")) << found->dump();
    // The warning must name the damaged file by its path, so that a reader can tell which one it
    // is.
    EXPECT_NE((*found)["warnings"][0].get<std::string>().find(vec), std::string::npos);

    // Only this session changes. The text of "kube" stays as it was, so the count of 2 below shows
    // that the recorded digests were discarded along with the unreadable store.
    put("cake", conv_file("Baking", {{"chocolate cake recipe", "use more cocoa"}}));
    auto again = ix->reindex(Context());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->indexed, 2) << "every session, not only the changed one";
    // The same index that fell back to the scan answers semantically after the pass, without being
    // opened again.
    auto sem = call("search_sessions", json{{"query", "kubernetes pod"}, {"k", 1}}, ix);
    ASSERT_TRUE(sem.ok());
    EXPECT_EQ((*sem)["mode"], "semantic");
    EXPECT_EQ((*sem)["results"][0]["session_id"], "kube");
  }
}

// The description tells the model which fields each result carries and how
// archived sessions are treated; every field it names is in the results.
TEST_F(Sessions, SearchDescriptionNamesTheFieldsOfItsResults) {
  put("kube", conv_file("Cluster trouble", {{"my kubernetes pod keeps crashing", "check the logs"}}));
  // The index function may return null; the tools are still built, and the search below goes
  // through the scan.
  auto ts = tools(Deps{[] { return std::shared_ptr<Index>(); }, logs_});
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(ts[0]->name(), "search_sessions");
  const std::string desc = ts[0]->description();
  EXPECT_EQ(desc.rfind("Search PAST CHAT SESSIONS (including archived ones) for a topic", 0), 0u) << desc;
  auto found = call("search_sessions", json{{"query", "kubernetes pod"}});
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ((*found)["results"].size(), 1u);
  const json& result = (*found)["results"][0];
  for (const char* field : {"session_id", "title", "turn_index", "snippet"}) {
    SCOPED_TRACE(field);
    EXPECT_NE(desc.find(std::string("`") + field + "`"), std::string::npos) << "named in the description";
    EXPECT_TRUE(result.contains(field)) << result.dump();
  }
  EXPECT_NE(desc.find("`exclude_archived`"), std::string::npos);
}

TEST_F(Sessions, ScanScoresAndOrder) {
  // Session a scores 5: three times "key", once more inside "keyboard", and one "value" from the
  // assistant. Sessions b and c score 2 each, and c comes first because its turn is four minutes
  // later. Session d lacks "value" and is left out.
  put("a", conv_file("", {{"key key key on the keyboard", "value"}}, 0));
  put("b", conv_file("", {{"key value", "nothing"}}, 5));
  put("c", conv_file("", {{"key value", "again"}}, 9));
  put("d", conv_file("", {{"only key here", ""}}, 0));
  auto hits = scan(Context(), logs_, "key value", 0, false);
  ASSERT_TRUE(hits.ok());
  std::vector<std::pair<std::string, float>> got;
  for (const auto& h : *hits) got.emplace_back(h.session_id, h.score);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{{"a", 5}, {"c", 2}, {"b", 2}}))
      << "both terms needed, also inside words; equal scores: the later turn first";

  auto [cctx, cancel] = with_cancel(Context());
  // Cancelled before the scan starts, so the scan must notice it by itself and return an error,
  // not an empty or partial list.
  cancel();
  EXPECT_FALSE(scan(cctx, logs_, "key", 0, false).ok()) << "a cancelled scan stops";
}

TEST_F(Sessions, ReadListReport) {
  std::vector<std::pair<std::string, std::string>> turns;
  // The leading blank in each user text shows below whether read_session returns the text as
  // stored or trimmed.
  for (int i = 0; i < 40; ++i) turns.emplace_back(" u" + std::to_string(i), "a" + std::to_string(i));
  put("big", conv_file("Big", turns, 0));
  // Its turn is later than those of "big", so it would stand before "big" in the list if hidden
  // sessions were not left out.
  put("hidden", conv_file("H", {{"x", "y"}}, 50, {{"hidden", true}}));
  put("arch", conv_file("", {{"x", "y"}}, 55, {{"archived", true}}));
  put("noturns", conv_file("None", {}));

  struct ReadCase {
    json args;
    size_t turns;
    int first;
  };
  // The id is trimmed; a count of 0 gives 6 turns and 50 is held to 30. Starting at 38 leaves the
  // last 2 of 40, a start past the end gives no turns and no error, and a negative start counts as
  // 0.
  const std::vector<ReadCase> reads = {
      {{{"session_id", " big "}}, 6, 0},
      {{{"session_id", "big"}, {"turns", 0}}, 6, 0},
      {{{"session_id", "big"}, {"turns", 50}}, 30, 0},
      {{{"session_id", "big"}, {"from_turn", 38}}, 2, 38},
      {{{"session_id", "big"}, {"from_turn", 99}}, 0, 0},
      {{{"session_id", "big"}, {"from_turn", -3}, {"turns", 1}}, 1, 0},
  };
  for (const auto& c : reads) {
    auto r = call("read_session", c.args);
    ASSERT_TRUE(r.ok()) << c.args.dump();
    EXPECT_EQ((*r)["session_id"], "big");
    EXPECT_EQ((*r)["total_turns"], 40);
    ASSERT_EQ((*r)["turns"].size(), c.turns) << c.args.dump();
    if (c.turns > 0) {
      // The index is the turn's place in the whole session, not in the returned part: the first
      // turn read from 38 has index 38.
      EXPECT_EQ((*r)["turns"][0]["index"], c.first);
      EXPECT_EQ((*r)["turns"][0]["user"], " u" + std::to_string(c.first)) << "stored text, untrimmed";
    }
  }
  // A hidden session gets the same message as one that does not exist. The next line checks that a
  // quote in the id is escaped in the message.
  EXPECT_EQ(call("read_session", json{{"session_id", "hidden"}}).error().message(), "session \"hidden\" not found");
  EXPECT_EQ(call("read_session", json{{"session_id", "a\"b"}}).error().message(), "session \"a\\\"b\" not found");
  EXPECT_EQ(call("read_session", json{{"session_id", " "}}).error().message(), "session_id is required");

  auto list = call("list_sessions", json{{"limit", 500}});
  ASSERT_TRUE(list.ok());
  // Latest last_at first: "arch" at 10:55, then "big", whose 40 turns end at 10:39. The hidden
  // session and the one without turns are missing. An empty title is left out, and "archived" is
  // given only for the archived session.
  EXPECT_EQ((*list)["sessions"],
            (json{{{"session_id", "arch"}, {"archived", true}, {"turns", 1}, {"last_at", "2026-03-01T10:55:00Z"}},
                  {{"session_id", "big"}, {"title", "Big"}, {"turns", 40}, {"last_at", "2026-03-01T10:39:00Z"}}}));
  auto one = call("list_sessions", json{{"limit", 1}});
  EXPECT_EQ((*one)["sessions"].size(), 1u);

  bool ended = false;
  auto rep =
      call("report_sessions",
           json{{"sessions", {{{"session_id", "big"}, {"reason", "r"}}, {{"session_id", " "}, {"reason", "x"}}}}},
           nullptr, &ended);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(*rep, (json{{"ok", true}, {"count", 1}}));
  EXPECT_TRUE(ended) << "the report ends the turn";
  // Reset so that the last check sees what the second call did; a report of no sessions must end
  // the turn as well.
  ended = false;
  auto empty = call("report_sessions", json{{"sessions", json::array()}}, nullptr, &ended);
  EXPECT_EQ(*empty, (json{{"ok", true}, {"count", 0}}));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ruvak::sessindex
