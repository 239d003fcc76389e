/*
 * Drives the load recorder and the precedents hook through a real event bus, with a temporary
 * directory behind them. A test first registers the listeners, then emits tool events that open a
 * session's bucket, writes the log files the judgement reads, and last emits the session's end.
 * The outcome is checked in two places: the "session_reflected" payloads gathered in reflected_,
 * and _stats.json read back from disk. The log files must be in place before the end event,
 * because the checks follow the emit directly. The precedents tests add a store fed by the same
 * bus, or emit the reflection events themselves.
 */
#include "agent/load_recorder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "agent/precedents_hook.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/precedents/precedents.hpp"
#include "internal/softskills/softskills.hpp"
#include "tests/support/embed/word_embedder.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;

// A bus with the published "session_reflected" payloads collected, over a
// temporary library root and logs directory.
class LearningBus : public ::testing::Test {
 protected:
  // Only logs_ is created here. root_ is just a path, so a run that counts something has to create
  // the library directory itself, and a test that plants a file there must make it first. The
  // collector is subscribed before anything a test registers, so no reflection is missed.
  void SetUp() override {
    dir_ = *fs::make_temp_dir("learning-");
    root_ = dir_ + "/softskills";
    logs_ = dir_ + "/logs";
    ASSERT_TRUE(fs::mkdir_all(logs_).ok());
    bus_ = std::make_shared<events::Bus>();
    bus_->on(events::kSessionReflected,
             [this](std::string_view, const events::Payload& p) { reflected_.push_back(p); });
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  // Passes key_fn_, so feedback and state logs written for these sessions must carry its key in
  // their file names.
  std::vector<events::Subscription> recorder(std::vector<std::string> leaders = {"lead"}) {
    return register_load_recorder_hook(bus_, root_, leaders, key_fn_, logs_);
  }
  // A null agent leaves the field out of the payload altogether rather than sending null. The name
  // is json, not a string, so that a test can also send a value of the wrong kind.
  void load(const std::string& session, const json& agent, const json& name) {
    json p = {{"session_id", session}, {"tool", "load_softskill"}, {"input", {{"name", name}}}};
    if (!agent.is_null()) p["agent"] = agent;
    bus_->emit(events::kAfterTool, p);
  }
  // The payload carries a call id and an input besides the four fields that matter, so that a test
  // can see they are not passed on to "session_reflected".
  void tool_error(const std::string& session, const std::string& agent, const std::string& tool,
                  const std::string& error) {
    bus_->emit(events::kToolError, json{{"session_id", session},
                                        {"agent", agent},
                                        {"tool", tool},
                                        {"error", error},
                                        {"call_id", "c-" + tool},
                                        {"input", json::object()}});
  }
  void end(const std::string& user, const std::string& session) {
    bus_->emit(events::kSessionEnd, json{{"user_id", user}, {"session_id", session}});
  }
  void write_log(const std::string& name, const std::string& content) {
    ASSERT_TRUE(fs::write_file(logs_ + "/" + name, content).ok());
  }
  // Reads the file anew at each call, so it shows what was saved and not what a recorder holds in
  // memory. A failed read marks the test as failed but gives empty statistics, so the caller's
  // remaining checks still run.
  softskills::Stats stats() {
    auto s = softskills::load_stats(root_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : softskills::Stats{};
  }
  bool stats_written() { return fs::exists(root_ + "/_stats.json"); }

  std::string dir_, root_, logs_;
  std::shared_ptr<events::Bus> bus_;
  std::vector<json> reflected_;
  // User "u" and session "s1" give "k_u_s1". The "k_" prefix keeps these keys apart from those of
  // joined_session_key, which would give "u_s1", so a payload or file name shows which of the two
  // was used.
  SessionKeyFn key_fn_ = [](std::string_view u, std::string_view s) {
    return "k_" + std::string(u) + "_" + std::string(s);
  };
};

// Compared as a whole set, so a field added to the payload fails the tests just as a missing one
// does.
const std::set<std::string> kReflectedKeys = {"user_id",       "session_id",         "session_key",
                                              "loaded_skills", "heuristic_success",  "heuristic_tags",
                                              "tool_errors",   "last_user_messages", "explicit_feedback"};

std::set<std::string> keys_of(const json& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o.items()) out.insert(k);
  return out;
}

TEST_F(LearningBus, LeadLoadsToolErrorAndFeedbackAreReflected) {
  // The empty and the repeated leader name change nothing: there is one subscription per event,
  // not per leader.
  auto subs = recorder({"lead", "", "lead"});
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].event(), "after_tool");
  EXPECT_EQ(subs[1].event(), "tool_error");
  EXPECT_EQ(subs[2].event(), "session_end");

  load("s1", "lead", "git-flow");
  load("s1", "lead", "git-flow");  // the same skill again: recorded once
  load("s1", "lead", "git-flow");
  load("s1", nullptr, "review");       // no agent: counts as the lead's
  load("s1", "researcher", "search");  // a sub-agent's load is not the recorder's
  load("s1", "lead", 42);              // not a string
  // The right tool without any input, then another tool with a usable name: neither may add a
  // load.
  bus_->emit(events::kAfterTool, json{{"session_id", "s1"}, {"agent", "lead"}, {"tool", "load_softskill"}});
  bus_->emit(events::kAfterTool,
             json{{"session_id", "s1"}, {"agent", "lead"}, {"tool", "Read"}, {"input", {{"name", "x"}}}});
  load("", "lead", "nosession");
  load("s2", "lead", "elsewhere");  // another session's bucket
  tool_error("s1", "researcher", "Bash", "exit status 1");
  // The feedback file is found by the session key, while the conversation file below is named by
  // the bare session id.
  write_log("agent_feedback_k_u_s1.json",
            R"({"question": "Did that help?", "answer": "Thanks, it works", "timestamp": "2026-12-14T10:00:00Z"})");
  // Of the four turns the blank one is dropped, the last is trimmed and "first" is left out, which
  // leaves the two messages expected below.
  write_log("conversation_s1.json", R"({"turns": [
      {"user_text": "first"}, {"user_text": "fix the build"}, {"user_text": "  "}, {"user_text": " now the tests "}]})");

  end("u", "s1");
  ASSERT_EQ(reflected_.size(), 1u);
  const json& r = reflected_[0];
  EXPECT_EQ(keys_of(r), kReflectedKeys);
  EXPECT_EQ(r["user_id"], "u");
  EXPECT_EQ(r["session_id"], "s1");
  EXPECT_EQ(r["session_key"], "k_u_s1");
  EXPECT_EQ(r["loaded_skills"], (json{"git-flow", "review"}));
  // The positive wrap-up answer decides, whatever the tool error says.
  EXPECT_EQ(r["heuristic_success"], "positive");
  // A braced list of pairs that each start with a string becomes a json object, here skill to tag;
  // the plain list of strings above becomes an array.
  EXPECT_EQ(r["heuristic_tags"], (json{{"git-flow", "helpful"}, {"review", "helpful"}}));
  ASSERT_EQ(r["tool_errors"].size(), 1u);
  const json& e = r["tool_errors"][0];
  EXPECT_EQ(keys_of(e), (std::set<std::string>{"tool", "agent", "error", "when"})) << "no call id";
  EXPECT_EQ(e["tool"], "Bash");
  EXPECT_EQ(e["agent"], "researcher");
  EXPECT_EQ(e["error"], "exit status 1");
  EXPECT_TRUE(parse_rfc3339(e["when"].get<std::string>()).ok()) << e["when"];
  EXPECT_EQ(r["last_user_messages"], (json{"fix the build", "now the tests"}));
  EXPECT_EQ(r["explicit_feedback"], "Thanks, it works");

  auto s = stats();
  EXPECT_EQ(s.entries.size(), 2u) << softskills::encode_stats(s);
  const auto& gf = s.entries["git-flow"];
  EXPECT_EQ(gf.loaded_count, 1);
  EXPECT_EQ(gf.helpful, 1);
  EXPECT_EQ(gf.harmful + gf.neutral, 0);
  EXPECT_EQ(gf.last_session, "s1");
  EXPECT_EQ(gf.first_loaded_at, gf.last_loaded_at) << "stamped once, at the session's end";
  EXPECT_EQ(s.entries["review"].loaded_count, 1);
  // The mask removes the file type bits and keeps the permissions. A missing file counts as 0, so
  // it fails this check too.
  EXPECT_EQ(fs::file_mode(root_ + "/_stats.json").value_or(0) & 0777, 0600u);

  // The bucket is gone: a second end publishes nothing; s2 is still open.
  end("u", "s1");
  EXPECT_EQ(reflected_.size(), 1u);
  end("u", "s2");
  ASSERT_EQ(reflected_.size(), 2u);
  EXPECT_EQ(reflected_[1]["loaded_skills"], json{"elsewhere"});
  EXPECT_EQ(stats().entries["elsewhere"].loaded_count, 1);
  for (auto& sub : subs) sub.off();
}

// A bucket is opened by a counted load or a valid tool error and by nothing else, and an end event
// that names no usable session must leave open buckets alone.
TEST_F(LearningBus, SessionsThatAreNotReflected) {
  auto subs = recorder();
  // No load and no tool error: nothing, whatever the feedback says.
  bus_->emit(events::kAfterTool, json{{"session_id", "quiet"}, {"agent", "lead"}, {"tool", "Read"}});
  write_log("agent_feedback_k_u_quiet.json", R"({"question": "q", "answer": "perfect"})");
  end("u", "quiet");
  // Empty payloads and payloads of the wrong kinds do nothing.
  load("s", "lead", "skill");
  bus_->emit(events::kSessionEnd, json::object());
  bus_->emit(events::kSessionEnd, json{{"session_id", 7}});
  bus_->emit(events::kToolError, json{{"session_id", "s"}, {"tool", ""}, {"error", "x"}});
  // Checked while session "s" is still open with one load: a malformed end event that closed or
  // reflected it would show here, before the proper end below.
  EXPECT_TRUE(reflected_.empty());
  EXPECT_FALSE(stats_written());
  // The session is still open: its end reflects it now.
  end("", "s");
  ASSERT_EQ(reflected_.size(), 1u);
  EXPECT_EQ(reflected_[0]["user_id"], "");
  EXPECT_TRUE(reflected_[0]["tool_errors"].empty()) << "the tool_error without a tool was ignored";
}

// A failed tool call is enough to have a session reflected. With no feedback to outweigh it the
// verdict is negative, and with no loaded skill there is nothing to tag, so the tag object and the
// statistics stay empty.
TEST_F(LearningBus, ToolErrorAloneIsNegativeAndCountsNoSkill) {
  auto subs = recorder();
  tool_error("s1", "lead", "Bash", "boom");
  end("u", "s1");
  ASSERT_EQ(reflected_.size(), 1u);
  const json& r = reflected_[0];
  EXPECT_EQ(keys_of(r), kReflectedKeys);
  EXPECT_EQ(r["loaded_skills"], json::array());
  EXPECT_EQ(r["heuristic_success"], "negative");
  EXPECT_EQ(r["heuristic_tags"], json::object());
  EXPECT_EQ(r["last_user_messages"], json::array());
  EXPECT_EQ(r["explicit_feedback"], "");
  EXPECT_TRUE(stats_written()) << "the statistics are still rewritten";
  EXPECT_TRUE(stats().entries.empty());
}

TEST_F(LearningBus, UnreadableStatisticsAreSetAsideAndCountingStartsAgain) {
  auto subs = recorder();
  ASSERT_TRUE(fs::mkdir_all(root_).ok());
  ASSERT_TRUE(fs::write_file(root_ + "/_stats.json", "{not json").ok());
  // Captures from here on, so the single message expected below must come from the load or the
  // session's end.
  log::Capture logs;
  load("s1", "lead", "git-flow");
  end("u", "s1");
  ASSERT_EQ(reflected_.size(), 1u) << "a damaged file no longer stops every later reflection";
  EXPECT_EQ(stats().entries["git-flow"].loaded_count, 1);
  auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("_stats.json could not be read"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("set aside as"), std::string::npos) << lines[0];
  // The damaged bytes are kept for the user beside the new file.
  std::string aside;
  auto names = fs::list_dir(root_);
  ASSERT_TRUE(names.ok());
  // The end of the set-aside name is not fixed, so the file is looked for by its prefix.
  for (const auto& n : *names) {
    if (n.starts_with("_stats.json.unreadable-")) aside = root_ + "/" + n;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(*fs::read_file(aside), "{not json");
}

// Both generations know "lead", so without sharing the git-flow load and the tool error would be
// counted twice. The deploy load is passed over by the older generation and taken by the newer
// one, yet lands in the same session.
TEST_F(LearningBus, TwoOpenGenerationsReflectOnce) {
  auto gen1 = recorder({"lead"});
  auto gen2 = recorder({"lead", "lead2"});
  load("s1", "lead", "git-flow");
  load("s1", "lead2", "deploy");  // only the newer generation knows lead2
  load("s1", "researcher", "search");
  tool_error("s1", "lead", "Bash", "boom");
  end("u", "s1");
  ASSERT_EQ(reflected_.size(), 1u);
  EXPECT_EQ(reflected_[0]["loaded_skills"], (json{"git-flow", "deploy"}));
  EXPECT_EQ(reflected_[0]["tool_errors"].size(), 1u);
  auto s = stats();
  EXPECT_EQ(s.entries["git-flow"].loaded_count, 1);
  // The sum accepts either tag but only one of them: 2 would mean that both generations judged the
  // session.
  EXPECT_EQ(s.entries["git-flow"].harmful + s.entries["git-flow"].neutral, 1) << "one tag";
  EXPECT_EQ(s.entries["deploy"].loaded_count, 1);
  EXPECT_EQ(s.entries.count("search"), 0u);

  // A session that began while both were open ends after the older closed.
  load("s2", "lead", "git-flow");
  // Closing the older generation must not take the bucket of s2 with it. The load already noted
  // stays, the newer recorder adds deploy to it, and git-flow reaches 2: once from s1 and once
  // from s2.
  for (auto& sub : gen1) sub.off();
  load("s2", "lead2", "deploy");
  end("u", "s2");
  ASSERT_EQ(reflected_.size(), 2u);
  EXPECT_EQ(reflected_[1]["loaded_skills"], (json{"git-flow", "deploy"}));
  EXPECT_EQ(stats().entries["git-flow"].loaded_count, 2);

  // With every generation closed nothing listens.
  for (auto& sub : gen2) sub.off();
  load("s3", "lead", "git-flow");
  end("u", "s3");
  EXPECT_EQ(reflected_.size(), 2u);
}

// The separator appears only when both parts are there, so an empty user gives "s" and not "_s".
// The second half registers with a null key function and shows that the joined key is used both in
// the payload and to find the feedback file.
TEST_F(LearningBus, KeyWithoutKeyFunction) {
  struct Case {
    std::string user, session, key;
  };
  const std::vector<Case> cases = {{"u", "s", "u_s"}, {"", "s", "s"}, {"u", "", "u"}, {"", "", ""}};
  for (const auto& c : cases) EXPECT_EQ(joined_session_key(c.user, c.session), c.key) << c.user << "/" << c.session;

  auto subs = register_load_recorder_hook(bus_, root_, {"lead"}, nullptr, logs_);
  // No tool fails in this session, so the negative verdict can come only from this answer.
  write_log("agent_feedback_u_s9.json", R"({"question": "q", "answer": "no, that was wrong"})");
  load("s9", "lead", "git-flow");
  end("u", "s9");
  ASSERT_EQ(reflected_.size(), 1u);
  EXPECT_EQ(reflected_[0]["session_key"], "u_s9");
  EXPECT_EQ(reflected_[0]["explicit_feedback"], "no, that was wrong");
  EXPECT_EQ(reflected_[0]["heuristic_success"], "negative");
}

// ---- Precedents --------------------------------------------------------

class PrecedentsOnBus : public LearningBus {
 protected:
  // The base must run first, since the home directory given to env_ lies under its dir_. The
  // store's files then disappear with the temporary directory in TearDown.
  void SetUp() override {
    LearningBus::SetUp();
    emb_ = std::make_shared<testsupport::WordEmbedder>();
    env_ = paths::Env::fixed({{"RUVAK_HOME", dir_ + "/home"}}, dir_, dir_);
    store_ = *precedents::Store::open(emb_, env_);
  }
  std::shared_ptr<testsupport::WordEmbedder> emb_;
  paths::Env env_;
  std::shared_ptr<precedents::Store> store_;
};

// The whole chain: the recorder turns the session's end into "session_reflected", and the
// precedents hook answers that by indexing the state log.
TEST_F(PrecedentsOnBus, ReflectedSessionIsIndexed) {
  auto rec = recorder();
  auto hook = register_precedents_hook(bus_, store_, key_fn_, logs_);
  ASSERT_EQ(hook.size(), 2u);
  EXPECT_EQ(hook[0].event(), "session_reflected");
  EXPECT_EQ(hook[1].event(), "session_index_now");
  write_log("agent_statelog_k_u_s1.json",
            R"({"goal": "migrate the cache to redis", "decisions": ["use redis streams", "drop memcached"],
                "open_issues": [], "tools": {"Bash": 2}})");
  load("s1", "lead", "git-flow");
  end("u", "s1");
  ASSERT_EQ(reflected_.size(), 1u);
  // One goal and two decisions make 3; the empty issue list and the tool counts add no entry.
  EXPECT_EQ(store_->len(), 3) << "the goal and two decisions";
  auto hits = store_->query(Context(), "redis streams", 1);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].meta.session_key, "k_u_s1");
  EXPECT_EQ((*hits)[0].meta.text, "use redis streams");
  // Saved: a store opened afresh has them.
  EXPECT_EQ((*precedents::Store::open(emb_, env_))->len(), 3);

  // A session without loads or tool errors is never reflected, so never indexed.
  write_log("agent_statelog_k_u_s2.json", R"({"goal": "bake a cake"})");
  // The state log of s2 is present, so the unchanged size comes from the lack of a reflection and
  // not from a lack of data.
  end("u", "s2");
  EXPECT_EQ(store_->len(), 3);
}

// No recorder is registered here. The events are emitted directly, which allows payloads a
// recorder would not produce.
TEST_F(PrecedentsOnBus, WhatGetsIndexed) {
  auto hook = register_precedents_hook(bus_, store_, key_fn_, logs_);
  write_log("agent_statelog_k_u_s1.json", R"({"goal": "goal of the key function"})");
  write_log("agent_statelog_given.json", R"({"goal": "goal of the given key"})");
  write_log("agent_statelog_broken.json", "{");
  // A state log outside the logs directory that a key with "/" would reach.
  ASSERT_TRUE(fs::mkdir_all(logs_ + "/agent_statelog_x").ok());
  // With the key "x/../../outside" the file name becomes agent_statelog_x/../../outside.json,
  // which leads from the logs directory to this file. The directory made above lets that path
  // resolve, so only a check of the key can keep the goal out.
  ASSERT_TRUE(fs::write_file(dir_ + "/outside.json", R"({"goal": "not a session of ours"})").ok());
  struct Case {
    std::string name;
    const char* event;
    json payload;
    int64_t len;  // store size afterwards
  };
  // The sizes add up over one store, so the order matters: five payloads that must index nothing
  // keep it at 0, then the key function's log makes 1 and the given key's log makes 2.
  const std::vector<Case> cases = {
      {"empty user id",
       events::kSessionReflected,
       {{"user_id", ""}, {"session_id", "s1"}, {"session_key", "given"}},
       0},
      {"no session id", events::kSessionReflected, {{"user_id", "u"}, {"session_key", "given"}}, 0},
      {"missing state log", events::kSessionReflected, {{"user_id", "u"}, {"session_id", "gone"}}, 0},
      {"damaged state log",
       events::kSessionReflected,
       {{"user_id", "u"}, {"session_id", "s"}, {"session_key", "broken"}},
       0},
      {"key leaving the logs directory",
       events::kSessionIndexNow,
       {{"user_id", "u"}, {"session_id", "s"}, {"session_key", "x/../../outside"}},
       0},
      {"key function", events::kSessionReflected, {{"user_id", "u"}, {"session_id", "s1"}}, 1},
      {"given key", events::kSessionIndexNow, {{"user_id", "u"}, {"session_id", "s1"}, {"session_key", "given"}}, 2},
  };
  log::Capture logs;
  for (const auto& c : cases) {
    bus_->emit(c.event, c.payload);
    EXPECT_EQ(store_->len(), c.len) << c.name;
  }
  EXPECT_TRUE(logs.messages().empty()) << "quiet unless indexing fails";
  auto hits = store_->query(Context(), "goal of the given key", 1);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ((*hits)[0].meta.session_key, "given");

  // Nothing had been logged up to here, so the one line expected below belongs to this failure. It
  // names the key that the key function made, as the payload has none.
  emb_->fail_on("refused goal");
  write_log("agent_statelog_k_u_s3.json", R"({"goal": "refused goal"})");
  bus_->emit(events::kSessionReflected, json{{"user_id", "u"}, {"session_id", "s3"}});
  auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("precedents: index session k_u_s3: ")) << lines[0];

  // Without a store there is nothing to index into, so no subscription is made.
  EXPECT_TRUE(register_precedents_hook(bus_, nullptr, key_fn_, logs_).empty());
}

}  // namespace
}  // namespace ruvak::agent
