/*
 * Drives the load hook with hand-made bus events and checks the counts and tags read back from the
 * statistics under a temporary root. The fixture gives each test its own directory and bus and
 * wraps the common events in helpers, so a test reads as a script: start, load, finish, lead text,
 * run end. Two tables cover how a call's outcome and the lead's words choose the tag, and how
 * outputs and responses become text.
 */
#include "agent/subagent_loads.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/softskills/softskills.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;

// Scripted sub-agent events on one bus over a temporary library root.
class SubAgentLoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::make_temp_dir("subagent-loads-");
    // A subdirectory, so that a test can wipe the statistics alone and keep the temporary
    // directory.
    root_ = dir_ + "/softskills";
    bus_ = std::make_shared<events::Bus>();
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  std::vector<events::Subscription> hook() {
    // The empty name is there to be dropped, which leaves two sub-agents and one leader.
    return register_sub_agent_load_hook(bus_, root_, {"researcher", "", "reviewer"}, {"lead"});
  }
  void start(const std::string& run, const std::string& agent, const std::string& call) {
    bus_->emit(events::kSubagentStart,
               json{{"run_id", run}, {"caller_agent", "lead"}, {"agent", agent}, {"call_id", call}});
  }
  // The event has no run id, so the hook has to find the open call by the agent's name.
  void load(const std::string& agent, const std::string& session, const std::string& name) {
    bus_->emit(
        events::kAfterTool,
        json{{"tool", "load_softskill"}, {"agent", agent}, {"session_id", session}, {"input", {{"name", name}}}});
  }
  void finish(const std::string& run, const std::string& agent, const std::string& call, const json& output) {
    bus_->emit(events::kSubagentEnd, json{{"run_id", run}, {"agent", agent}, {"call_id", call}, {"output", output}});
  }
  // The same event as finish(), with an error in place of the output; the hook tells a failed call
  // by that key.
  void fail(const std::string& run, const std::string& agent, const std::string& call, const std::string& error) {
    bus_->emit(events::kSubagentEnd, json{{"run_id", run}, {"agent", agent}, {"call_id", call}, {"error", error}});
  }
  void lead_says(const std::string& run, const std::string& text) {
    // The explicit json::array keeps the nested braces from being read as an object, so parts is a
    // list holding one text part.
    bus_->emit(events::kAfterModel,
               json{{"agent", "lead"},
                    {"run_id", run},
                    {"response", {{"content", {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}}}}});
  }
  void run_end(const std::string& run) { bus_->emit(events::kRunEnd, json{{"run_id", run}, {"agent", "lead"}}); }
  softskills::StatsEntry entry(const std::string& key) {
    auto s = softskills::load_stats(root_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    // A key without an entry reads as a default entry, which is why the tests can expect zeros for
    // skills that were not recorded.
    if (!s.ok() || !s->entries.count(key)) return {};
    return s->entries.at(key);
  }
  // "helpful/harmful/neutral" counts of a key.
  std::string tags(const std::string& key) {
    auto e = entry(key);
    return std::to_string(e.helpful) + "/" + std::to_string(e.harmful) + "/" + std::to_string(e.neutral);
  }

  std::string dir_, root_;
  std::shared_ptr<events::Bus> bus_;
};

// Long enough to count as a real result: the table below gives "ok" a harmful tag under the same
// lead text that makes this one helpful.
const json kGoodOutput = {{"result", "Found the failing assertion in parser_test.cpp line 40."}};

TEST_F(SubAgentLoads, LoadsCountOncePerSubSession) {
  auto subs = hook();
  ASSERT_EQ(subs.size(), 6u);
  const std::vector<std::string> order = {"after_tool",   "tool_error",  "subagent_start",
                                          "subagent_end", "after_model", "run_end"};
  // Callers get the subscriptions in a fixed order, so the position is checked and not just the
  // presence.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(subs[i].event(), order[i]);

  start("r1", "researcher", "c1");
  load("researcher", "sub-1", "search");
  load("researcher", "sub-1", "search");  // the same sub-session: counted once
  EXPECT_EQ(entry("researcher/search").loaded_count, 1);
  EXPECT_EQ(entry("researcher/search").last_session, "sub-1");
  load("researcher", "sub-2", "search");  // a new sub-session counts again
  EXPECT_EQ(entry("researcher/search").loaded_count, 2);
  load("lead", "s", "search");      // a lead's load is the recorder's
  load("stranger", "s", "search");  // not a sub-agent of ours
  // A load whose input names no skill is dropped before anything is counted.
  bus_->emit(events::kAfterTool, json{{"tool", "load_softskill"}, {"agent", "researcher"}, {"input", json::object()}});
  // A sub-agent's key has the agent as prefix, so the bare "search" would appear only if the
  // lead's load had been counted here.
  EXPECT_EQ(entry("search").loaded_count, 0);
  EXPECT_EQ(entry("stranger/search").loaded_count, 0);
  EXPECT_EQ(tags("researcher/search"), "0/0/0") << "tags wait for the end of the lead's run";

  finish("r1", "researcher", "c1", kGoodOutput);
  lead_says("r1", "Per researcher, the assertion needs a fix.");
  run_end("r1");
  // Attached once although counted twice: one tag.
  EXPECT_EQ(tags("researcher/search"), "1/0/0");
  // The first run end took the buffer out of the map, so a repeated one finds nothing to tag.
  run_end("r1");
  EXPECT_EQ(tags("researcher/search"), "1/0/0") << "the run's buffer is gone";
}

TEST_F(SubAgentLoads, CallsAreTaggedAtRunEnd) {
  // Never sends no end event at all, so the call is still open, with an empty output, when the run
  // ends.
  enum class End { Output, Error, Never };
  struct Case {
    std::string name;
    End end;
    json output;
    std::string lead_text;
    bool tool_error;
    std::string want;  // helpful/harmful/neutral
  };
  // The first four rows keep a good result and vary the lead's words. The others keep the words of
  // the first row and vary the call, so a harmful tag there comes from the short result, the
  // error, the missing end or the tool error. The row with keys a and b joins to "Found the cause
  // in parser.cpp" and stays helpful.
  const std::vector<Case> cases = {
      {"cited by the lead", End::Output, kGoodOutput, "Per researcher, the tests pass.", false, "1/0/0"},
      {"findings spoken of", End::Output, kGoodOutput, "The researcher's findings settle it.", false, "1/0/0"},
      {"never named", End::Output, kGoodOutput, "All done here.", false, "0/0/1"},
      {"lead retries", End::Output, kGoodOutput, "Let me try again with researcher", false, "0/1/0"},
      {"short result", End::Output, json{{"result", "ok"}}, "Per researcher, the tests pass.", false, "0/1/0"},
      {"result from other keys", End::Output, json{{"a", "Found the"}, {"b", "cause in parser.cpp"}},
       "Per researcher, the tests pass.", false, "1/0/0"},
      {"ended with an error", End::Error, json(), "Per researcher, the tests pass.", false, "0/1/0"},
      {"never ended", End::Never, json(), "Per researcher, the tests pass.", false, "0/1/0"},
      {"tool error in the call", End::Output, kGoodOutput, "Per researcher, the tests pass.", true, "0/1/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus brings new shared state, and wiping the root clears the statistics, so each row
    // starts from zero tags.
    bus_ = std::make_shared<events::Bus>();
    (void)fs::remove_all(root_);
    auto subs = hook();
    start("r1", "researcher", "c1");
    load("researcher", "sub-" + c.name, "search");
    if (c.tool_error) {
      // Sent while the call is open, since a tool error is attached to open calls only.
      bus_->emit(events::kToolError, json{{"agent", "researcher"}, {"tool", "Grep"}, {"error", "bad pattern"}});
    }
    if (c.end == End::Output) finish("r1", "researcher", "c1", c.output);
    if (c.end == End::Error) fail("r1", "researcher", "c1", "model unavailable");
    lead_says("r1", c.lead_text);
    // The outcome and the lead's text are known by now, yet no tag may appear before the run ends.
    EXPECT_EQ(tags("researcher/search"), "0/0/0");
    run_end("r1");
    EXPECT_EQ(tags("researcher/search"), c.want);
  }
}

TEST_F(SubAgentLoads, EarlierCallOfARetriedSubAgentIsHarmful) {
  auto subs = hook();
  start("r1", "researcher", "c1");
  load("researcher", "sub-1", "first-try");
  finish("r1", "researcher", "c1", kGoodOutput);
  // The first call has already ended, so the next load can go to c2 alone. With two researcher
  // calls in the run, c1 counts as retried and turns harmful despite its good output.
  start("r1", "researcher", "c2");
  load("researcher", "sub-2", "second-try");
  // The end names no call id: it closes the newest open call.
  finish("r1", "researcher", "", kGoodOutput);
  // A reviewer call whose end names another call id stays open.
  start("r1", "reviewer", "c3");
  load("reviewer", "sub-3", "lint");
  finish("r1", "reviewer", "other-call", kGoodOutput);
  lead_says("r1", "According to researcher the fix holds.");
  run_end("r1");
  EXPECT_EQ(tags("researcher/first-try"), "0/1/0");
  EXPECT_EQ(tags("researcher/second-try"), "1/0/0");
  EXPECT_EQ(tags("reviewer/lint"), "0/1/0") << "never ended";
}

TEST_F(SubAgentLoads, LoadGoesToOpenCallsOfEveryRun) {
  auto subs = hook();
  start("r1", "researcher", "c1");
  start("r2", "researcher", "c9");
  // Both runs have an open researcher call, so this one event is attached twice but counted once.
  load("researcher", "sub-1", "search");
  EXPECT_EQ(entry("researcher/search").loaded_count, 1);
  for (const char* run : {"r1", "r2"}) {
    finish(run, "researcher", "", kGoodOutput);
    lead_says(run, "Per researcher, done.");
    run_end(run);
  }
  // One tag from each run, although the load count is 1.
  EXPECT_EQ(tags("researcher/search"), "2/0/0");

  // A run without sub-agent calls changes nothing.
  lead_says("r3", "Per researcher, done.");
  // The lead's text made a buffer for r3, but it holds no calls, so the earlier tags stay as they
  // are.
  run_end("r3");
  EXPECT_EQ(tags("researcher/search"), "2/0/0");
}

TEST_F(SubAgentLoads, TwoOpenGenerationsCountOnce) {
  auto gen1 = hook();
  // The two generations overlap in researcher and share the bus, so each event about it reaches
  // both and must take effect once.
  auto gen2 = register_sub_agent_load_hook(bus_, root_, {"researcher", "planner"}, {"lead"});
  start("r1", "researcher", "c1");
  load("researcher", "sub-1", "search");
  start("r1", "planner", "c2");
  load("planner", "sub-2", "plan");  // only the newer generation has the planner
  finish("r1", "researcher", "c1", kGoodOutput);
  finish("r1", "planner", "c2", kGoodOutput);
  lead_says("r1", "Per researcher and per planner, ready.");
  // The older generation ends the run and must also tag the planner's call, which it did not
  // record itself; the buffer belongs to the bus.
  run_end("r1");
  EXPECT_EQ(entry("researcher/search").loaded_count, 1);
  EXPECT_EQ(tags("researcher/search"), "1/0/0");
  EXPECT_EQ(entry("planner/plan").loaded_count, 1);
  EXPECT_EQ(tags("planner/plan"), "1/0/0");

  // A run that began with both open ends after the older one closed.
  start("r2", "researcher", "c3");
  load("researcher", "sub-3", "search");
  // Closes the older generation while r2 has an open call. The newer one must find that call and
  // its load in the shared state and finish the run.
  for (auto& s : gen1) s.off();
  finish("r2", "researcher", "c3", kGoodOutput);
  lead_says("r2", "Per researcher, ready.");
  run_end("r2");
  // One load from sub-1 and one from sub-3; the handover neither loses nor repeats any.
  EXPECT_EQ(entry("researcher/search").loaded_count, 2);
  EXPECT_EQ(tags("researcher/search"), "2/0/0");
}

// A missing bus, no sub-agents and only an empty sub-agent name each subscribe nothing, even with
// a leader given.
TEST_F(SubAgentLoads, NothingToSubscribe) {
  EXPECT_TRUE(register_sub_agent_load_hook(nullptr, root_, {"a"}, {"lead"}).empty());
  EXPECT_TRUE(register_sub_agent_load_hook(bus_, root_, {}, {"lead"}).empty());
  EXPECT_TRUE(register_sub_agent_load_hook(bus_, root_, {""}, {"lead"}).empty());
}

TEST(SubAgentText, OutputAndResponseTexts) {
  struct Case {
    json value;
    std::string output, response;
  };
  // Every value goes through both functions. Objects without content give no response text, and a
  // plain string is a response but not an output. In the second row the empty "result" is passed
  // over and "zz" is ignored, because "summary" already gives a text.
  const std::vector<Case> cases = {
      {json{{"result", "r"}, {"text", "t"}}, "r", ""},
      {json{{"result", ""}, {"summary", "s"}, {"zz", "z"}}, "s", ""},
      {json{{"a", " one"}, {"b", 3}, {"c", "two "}, {"d", ""}}, "one two", ""},
      {json("plain"), "", "plain"},
      {json{{"content", {{"parts", json::array({{{"text", "a"}}, {{"function_call", {}}}, {{"text", "b"}}})}}}}, "",
       "ab"},
      {json(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_as_text(c.value), c.output) << c.value;
    EXPECT_EQ(extract_assistant_text(c.value), c.response) << c.value;
  }
}

}  // namespace
}  // namespace ruvak::agent
