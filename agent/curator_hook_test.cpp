// The curation pipeline driven from scripted bus events with scripted
// reflector and curator models.
#include "agent/curator_hook.hpp"

#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/curate_request.hpp"
#include "agent/curate_tool.hpp"
#include "agent/infrastructure.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/softskills/softskills.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;
using testmodel::Reply;
using testmodel::ScriptedModel;

// The curator events, in publication order.
struct CuratorEventLog {
  // Guards seen, because curation runs publish from their own threads while the test thread reads
  // the log.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> seen;

  // The handlers capture this, so the log must outlive its subscriptions. In the fixture rec_ is
  // declared after subs_ and so is destroyed first, which is why TearDown switches the
  // subscriptions off before the members go.
  void watch(events::Bus& bus, std::vector<events::Subscription>& subs) {
    for (const char* ev : {events::kCuratorStart, events::kCuratorEnd}) {
      subs.push_back(bus.subscribe(ev, [this](std::string_view name, const events::Payload& p) {
        std::lock_guard lock(mu);
        // The name arrives as a view, so it is copied into an owned string that stays valid after
        // the handler returns.
        seen.emplace_back(std::string(name), p);
      }));
    }
  }
  // Returns a copy taken under the lock, so a caller can walk it while runs still publish.
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Goes through events() and takes no lock of its own: std::mutex is not recursive, so locking
  // here as well would deadlock.
  std::vector<json> ends() {
    std::vector<json> out;
    for (auto& [n, p] : events())
      if (n == events::kCuratorEnd) out.push_back(p);
    return out;
  }
};

// Gives each test its own temporary logs directory, skill library and bus. A test writes a
// session's files, starts a run by a bus event or by start_curator_run, calls
// wait_for_curation_runs, and then inspects the scripted models' requests, the library on disk and
// the recorded events.
class CuratorPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *fs::make_temp_dir("curator-pipeline-");
    logs_ = path::join({tmp_, "logs"});
    lib_ = path::join({tmp_, "softskills"});
    ASSERT_TRUE(fs::mkdir_all(logs_).ok());
    ASSERT_TRUE(fs::mkdir_all(lib_).ok());
    bus_ = std::make_shared<events::Bus>();
    // The recorder subscribes before a test hooks the pipeline or starts a run, so it misses no
    // curator event.
    rec_.watch(*bus_, subs_);
  }
  // The order matters: runs still going use the directories and publish to rec_, so they are
  // waited for first. Only then are the subscriptions ended and the tree deleted.
  void TearDown() override {
    wait_for_curation_runs();
    for (auto& s : subs_) s.off();
    (void)fs::remove_all(tmp_);
  }

  // Leaves the gate and the two time limits at their defaults; a test that needs others changes
  // the returned copy. Either model may be null: without a reflector the judging stage is left
  // out, while without a curator the run ends with a build error.
  CuratorHookConfig config(genai::ModelPtr curator, genai::ModelPtr reflector = nullptr) {
    CuratorHookConfig cfg;
    cfg.bus = bus_;
    cfg.curator_model = std::move(curator);
    cfg.reflector_model = std::move(reflector);
    cfg.soft_skills_dir = lib_;
    cfg.logs_dir = logs_;
    cfg.sub_agent_names = {"investigator", "summariser"};
    // The pipeline derives the key from the ids with this function when the payload brings none.
    // The tests count on user and session joined by an underscore, as in "carol_n0", since that is
    // how write_session's file names are keyed.
    cfg.session_key = [](std::string_view u, std::string_view s) { return session_key(u, s, "stamp"); };
    return cfg;
  }
  void hook(CuratorHookConfig cfg) {
    // Handing the subscriptions to subs_ lets TearDown end them along with the recorder's.
    for (auto& s : register_curator_hook(std::move(cfg))) subs_.push_back(s);
  }
  // Writes the two files a run looks up by session key. An empty state_log writes no state log,
  // and audit = false no audit file, so a test can produce each combination of present and absent.
  void write_session(const std::string& key, const std::string& state_log, bool audit = true) {
    if (audit) {
      ASSERT_TRUE(fs::write_file(path::join({logs_, "agent_memory_" + key + ".md"}), "# audit\n").ok());
    }
    if (!state_log.empty()) {
      ASSERT_TRUE(fs::write_file(path::join({logs_, "agent_statelog_" + key + ".json"}), state_log).ok());
    }
  }
  // Builds a "session_reflected" payload. The tool error and the last user message are fixed, and
  // the end-to-end test looks for both in the reflector's prompt. Passing an empty key makes the
  // pipeline fall back on cfg.session_key.
  json reflected(const std::string& user, const std::string& session, const std::string& key,
                 std::vector<std::string> loaded, const std::string& success, json tags) {
    return json{
        {"user_id", user},
        {"session_id", session},
        {"session_key", key},
        {"loaded_skills", loaded},
        {"heuristic_success", success},
        {"heuristic_tags", tags},
        {"tool_errors",
         json::array({{{"tool", "Bash"}, {"agent", "leader"}, {"error", "exit 1"}, {"when", "2026-01-02T03:04:05Z"}}})},
        {"last_user_messages", json::array({"thanks"})},
        {"explicit_feedback", ""}};
  }

  std::string tmp_, logs_, lib_;
  std::shared_ptr<events::Bus> bus_;
  std::vector<events::Subscription> subs_;
  CuratorEventLog rec_;
};

// Just meets the default gate: 3 turns against a minimum of 3, and one decision, which makes
// sub-agent calls unnecessary.
constexpr const char* kPassing = R"({"turn_count": 3, "decisions": ["cache the build"]})";

// Follows one session through the whole pipeline: reflector verdict, corrected statistics, curator
// prompt, files written by the curator's tools, and the two events.
TEST_F(CuratorPipeline, ReflectedSessionIsJudgedTaggedAndCurated) {
  // Starts from what the heuristic pass would have left: deploy loaded once with helpful=1,
  // investigator/logs loaded once with no tag.
  ASSERT_TRUE(softskills::update_stats(lib_, [](softskills::Stats& s) {
                s.record_load("deploy", "s1");
                s.record_tag("deploy", "helpful");  // the heuristic pass at the session's end
                s.record_load("investigator/logs", "s1");
              }).ok());
  write_session("alice_s1", kPassing);

  // Covers both kinds of correction. deploy was tagged helpful and is now harmful, so one count
  // moves; investigator/logs had no heuristic tag, so it only gains one.
  auto reflector = ScriptedModel::make({Reply::text(
      R"({"reasoning":"ok","success":"positive","key_insight":"Check the cache before rebuilding.","bullet_tags":[
        {"key":"deploy","tag":"harmful","reason":"a tool error followed the load"},
        {"key":"investigator/logs","tag":"helpful","reason":"found the cause"}]})")});
  const std::string skill =
      "---\nname: cache-check\ndescription: Use before a rebuild.\n---\n# Cache check\n\n## Steps\n1. a\n2. b\n3. c\n";
  // Each reply answers one model request: create the skill, append its index entry, then close
  // with plain text. That last text becomes the summary in "curator_end".
  auto curator = ScriptedModel::make(
      {Reply::calls({testmodel::call("softskill_create", {{"name", "cache-check"}, {"content", skill}}, "c1")}),
       Reply::calls(
           {testmodel::call("softskill_index_append",
                            {{"category", "build"}, {"name", "cache-check"}, {"summary", "Check the cache"}}, "c2")}),
       Reply::text("Created cache-check for the leader because the session showed a reusable cache check.")});
  hook(config(curator, reflector));

  // The heuristic tags must agree with the seeded statistics, since the pipeline takes back the
  // count of the tag named here.
  bus_->emit(events::kSessionReflected, reflected("alice", "s1", "alice_s1", {"deploy", "investigator/logs"},
                                                  "positive", {{"deploy", "helpful"}}));
  // Covers only runs already started, so the test relies on emit having started the run by the
  // time it returns. Without the wait, the checks below would race with the run's thread.
  wait_for_curation_runs();

  // The reflector's tags moved the statistics.
  auto stats = softskills::load_stats(lib_);
  ASSERT_TRUE(stats.ok());
  // helpful goes 1 - 1 = 0 and harmful 0 + 1 = 1, while investigator/logs goes from 0 to 1 helpful
  // with nothing taken away.
  EXPECT_EQ(stats->entries["deploy"].helpful, 0);
  EXPECT_EQ(stats->entries["deploy"].harmful, 1);
  EXPECT_EQ(stats->entries["investigator/logs"].helpful, 1);

  // The reflector saw the payload's evidence.
  ASSERT_EQ(reflector->calls(), 1u);
  const std::string rmsg = testmodel::last_user_text(reflector->requests()[0]);
  EXPECT_NE(rmsg.find("   - deploy\n   - investigator/logs\n"), std::string::npos) << rmsg;
  EXPECT_NE(rmsg.find("tool=Bash agent=leader err=exit 1"), std::string::npos);
  EXPECT_NE(rmsg.find("   1. thanks\n"), std::string::npos);

  // The curator got the merged outcome and wrote the skill and its index entry.
  const std::string cmsg = testmodel::last_user_text(curator->requests()[0]);
  EXPECT_NE(cmsg.find("success=positive; key_insight=\"Check the cache before rebuilding.\""), std::string::npos);
  EXPECT_NE(cmsg.find("   - deploy: a tool error followed the load\n"), std::string::npos) << cmsg;
  EXPECT_NE(cmsg.find("   - investigator\n   - summariser\n"), std::string::npos);
  // harmful=1 in the prompt shows that the tag corrections are stored before the curator's
  // statistics are gathered; the other order would show helpful=1 here.
  EXPECT_NE(cmsg.find("   - deploy: loaded=1 helpful=0 harmful=1 neutral=0"), std::string::npos);
  EXPECT_EQ(fs::read_file(path::join({lib_, "cache-check", "SKILL.md"})).value_or(""), skill);
  EXPECT_NE(fs::read_file(path::join({lib_, "INDEX.md"})).value_or("").find("cache-check"), std::string::npos);

  auto evs = rec_.events();
  // Exactly two events: the tool calls in between publish no further curator event.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].first, "curator_start");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(evs[0].second, (json{{"user_id", "alice"}, {"session_id", "s1"}}));
  EXPECT_EQ(evs[1].first, "curator_end");
  EXPECT_EQ(evs[1].second, (json{{"user_id", "alice"},
                                 {"session_id", "s1"},
                                 {"summary",
                                  "Created cache-check for the leader because the session showed a "
                                  "reusable cache check."},
                                 {"skipped", false},
                                 {"reason", ""},
                                 {"error", ""}}));
}

// A reflector reply that is not JSON does not stop the run: the outcome is built from the
// payload's heuristic success and tags instead, without a key insight or reasons.
TEST_F(CuratorPipeline, MalformedReflectorReplyFallsBackOnTheHeuristic) {
  ASSERT_TRUE(softskills::update_stats(lib_, [](softskills::Stats& s) {
                s.record_load("deploy", "s2");
                s.record_tag("deploy", "harmful");
              }).ok());
  write_session("bob_s2", kPassing);
  auto reflector = ScriptedModel::make({Reply::text("The session went fine, I think.")});
  auto curator = ScriptedModel::make({Reply::text("Nothing worth keeping.")});
  hook(config(curator, reflector));
  bus_->emit(events::kSessionReflected,
             reflected("bob", "s2", "bob_s2", {"deploy"}, "negative", {{"deploy", "harmful"}}));
  wait_for_curation_runs();

  EXPECT_EQ(reflector->calls(), 1u);
  auto stats = softskills::load_stats(lib_);
  // The fallback outcome carries the same tag as the payload, so there is no difference to apply
  // and the count stays at 1 instead of reaching 2.
  EXPECT_EQ(stats->entries["deploy"].harmful, 1) << "nothing moved";
  const std::string cmsg = testmodel::last_user_text(curator->requests()[0]);
  EXPECT_NE(cmsg.find("6. Reflector outcome for this session: success=negative; key_insight=(empty)\n"),
            std::string::npos)
      << cmsg;
  // The heuristic gives tags without reasons, so the harmful skill is listed with a placeholder.
  EXPECT_NE(cmsg.find("   - deploy: (no reason recorded)\n"), std::string::npos);
  ASSERT_EQ(rec_.ends().size(), 1u);
  EXPECT_EQ(rec_.ends()[0]["summary"], "Nothing worth keeping.");
}

// Three ways to bypass the reflector while the curator still runs. With a reflected payload the
// prompt carries the heuristic outcome; a run on request has no payload, hence no outcome at all,
// and the prompt says so.
TEST_F(CuratorPipeline, NoReflectionWithoutLoadsOrReflectorAndNoneOnRequest) {
  struct Case {
    std::string name;
    bool reflector;
    std::vector<std::string> loaded;
    bool curate_now;
    // The text expected after the label of item 6 in the curator's prompt.
    std::string want_item6;
  };
  const std::vector<Case> cases = {
      {"no loaded skills", true, {}, false, "success=ambiguous; key_insight=(empty)\n"},
      {"no reflector model", false, {"deploy"}, false, "success=ambiguous; key_insight=(empty)\n"},
      {"curate_now", true, {"deploy"}, true, "(none — fall back on your own judgement from the audit + statelog)\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case keeps the files and the run keys of the cases apart.
    const std::string session = "n" + std::to_string(n++);
    write_session("carol_" + session, kPassing);
    auto reflector = ScriptedModel::make({Reply::text(R"({"success":"positive"})")});
    auto curator = ScriptedModel::make({Reply::text("done")});
    // Held locally, not in subs_, so each case's hook is switched off before the next. Otherwise
    // an earlier hook would also react to the next event and could claim the key with the wrong
    // models.
    std::vector<events::Subscription> subs = register_curator_hook(config(curator, c.reflector ? reflector : nullptr));
    if (c.curate_now) {
      bus_->emit(events::kCurateNow, json{{"user_id", "carol"}, {"session_id", session}});
    } else {
      // An empty session key in the payload: the key comes from the ids.
      bus_->emit(events::kSessionReflected, reflected("carol", session, "", c.loaded, "ambiguous", json::object()));
    }
    wait_for_curation_runs();
    for (auto& s : subs) s.off();
    // The scripted reply would have said "positive", so a call made by mistake would show up here
    // and in item 6 as well.
    EXPECT_EQ(reflector->calls(), 0u);
    ASSERT_EQ(curator->calls(), 1u);
    EXPECT_NE(testmodel::last_user_text(curator->requests()[0])
                  .find("6. Reflector outcome for this session: " + c.want_item6),
              std::string::npos);
  }
}

// Statistics that cannot be read are named with their file and what is
// wrong; the curator runs without them.
TEST_F(CuratorPipeline, DamagedStatisticsAreNamedAndTheCuratorRunsWithoutThem) {
  const std::string file = path::join({lib_, "_stats.json"});
  // Cut off in the middle of an array, so the parser must reject it.
  ASSERT_TRUE(fs::write_file(file, "{\"entries\": [ cut").ok());
  write_session("dave_s1", kPassing);
  auto curator = ScriptedModel::make({Reply::text("done")});
  hook(config(curator));
  log::Capture quiet;
  ::testing::internal::CaptureStderr();
  bus_->emit(events::kCurateNow, json{{"user_id", "dave"}, {"session_id", "s1"}});
  wait_for_curation_runs();
  // Read only after the wait, because the message comes from the run's thread; reading also ends
  // the capture.
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("curator: softskills: parse " + file + ": invalid JSON"), std::string::npos) << told;
  EXPECT_NE(told.find("runs without the skills' statistics"), std::string::npos) << told;
  ASSERT_EQ(curator->calls(), 1u);
  // This run has no payload and no reflector, so it only reads the statistics and leaves the
  // damaged bytes in place. Setting the file aside is left to an update, as TagDeltas shows.
  EXPECT_EQ(fs::read_file(file).value_or(""), "{\"entries\": [ cut") << "left for the next change to set aside";
}

// Shows which endings are announced. Without a request, a session that has no files or fails the
// gate stays silent. A request with nothing to learn from gets a "curator_end" marked skipped and
// no start. Once the gate is passed, both events come, even when the runner cannot be built.
TEST_F(CuratorPipeline, CuratorEndByCase) {
  struct Case {
    std::string name;
    std::string state_log;  // "" for none
    bool audit;
    bool requested;
    std::vector<Reply> curator;  // empty: no curator model
    // Whether a "curator_end" is expected; when false, no curator event at all may appear and end
    // is not looked at.
    bool published;
    json end;  // summary, skipped, reason, error
    // Whether "curator_start" comes first, which makes two events instead of one.
    bool started;
  };
  // The summary is published exactly as the model wrote it, surrounding spaces included;
  // curator_event_line does the trimming for display.
  const std::vector<Case> cases = {
      {"no files, requested",
       "",
       false,
       true,
       {Reply::text("x")},
       true,
       {{"summary", ""}, {"skipped", true}, {"reason", "no session data to learn from"}, {"error", ""}},
       false},
      {"no files, not requested", "", false, false, {Reply::text("x")}, false, {}, false},
      {"gate fails: too few turns",
       R"({"turn_count": 2, "decisions": ["a", "b", "c"]})",
       true,
       false,
       {Reply::text("x")},
       false,
       {},
       false},
      {"gate fails: state log missing", "", true, false, {Reply::text("x")}, false, {}, false},
      {"requested audit without state log reaches the curator",
       "",
       true,
       true,
       {Reply::text("made nothing")},
       true,
       {{"summary", "made nothing"}, {"skipped", false}, {"reason", ""}, {"error", ""}},
       true},
      {"runner cannot be built",
       kPassing,
       true,
       false,
       {},
       true,
       {{"summary", ""},
        {"skipped", false},
        {"reason", ""},
        {"error", "curator build failed: softskills: curator requires Model"}},
       true},
      {"run fails",
       kPassing,
       true,
       false,
       {Reply::fail(Error("provider down"))},
       true,
       {{"summary", ""}, {"skipped", false}, {"reason", ""}, {"error", "curation failed: provider down"}},
       true},
      {"run succeeds with an untrimmed reply",
       kPassing,
       true,
       false,
       {Reply::text("  Created x.  ")},
       true,
       {{"summary", "  Created x.  "}, {"skipped", false}, {"reason", ""}, {"error", ""}},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "e" + std::to_string(n++);
    const std::string user = "dave";
    const std::string key = session_key(user, session, "stamp");
    write_session(key, c.state_log, c.audit);
    // The request is recorded in the logs directory beforehand, and this is what makes the run
    // count as requested. The null payload below does not: the unrequested cases pass null too and
    // are still held to the gate.
    if (c.requested) {
      ASSERT_TRUE(request_curate_session(logs_, user, session, "worth it").ok());
    }
    auto curator = c.curator.empty() ? nullptr : ScriptedModel::make(c.curator);
    // rec_ collects across all cases, so the events already there are counted and skipped below.
    // The count is stable because the previous case waited for its run.
    const size_t before = rec_.events().size();
    ASSERT_TRUE(start_curator_run(config(curator), key, user, session, nullptr));
    wait_for_curation_runs();
    auto evs = rec_.events();
    std::vector<std::pair<std::string, json>> mine(evs.begin() + static_cast<long>(before), evs.end());
    if (!c.published) {
      EXPECT_TRUE(mine.empty());
      continue;
    }
    ASSERT_EQ(mine.size(), c.started ? 2u : 1u);
    if (c.started) {
      EXPECT_EQ(mine[0].first, "curator_start");
    }
    // The table leaves out the ids, which differ per case; adding them here allows a comparison of
    // the whole payload, so an unexpected field fails too.
    json want = c.end;
    want["user_id"] = user;
    want["session_id"] = session;
    EXPECT_EQ(mine.back().first, "curator_end");
    EXPECT_EQ(mine.back().second, want);
  }
}

// Calls the gate directly, with a zero or negative minimum standing for the default of 3 turns and
// 2 sub-agent calls.
TEST_F(CuratorPipeline, GateTable) {
  const std::vector<std::string> subs = {"investigator", "summariser"};
  struct Case {
    std::string name, content;
    bool requested;
    CuratorGateConfig gate;
    std::vector<std::string> sub_agents;
    bool want;
  };
  // Calls are summed over the listed sub-agents: investigator 1 + summariser 1 = 2 passes, but
  // with only investigator listed the sum is 1 and fails. Decisions cannot make up for missing
  // turns: 2 turns with three decisions fail. A minimum of {3, 3} rejects 2 calls, and {1, 0}
  // accepts a single turn with a decision.
  const std::vector<Case> cases = {
      {"requested passes without a file", "", true, {}, subs, true},
      {"missing file", "", false, {}, subs, false},
      {"not JSON", "{", false, {}, subs, false},
      {"two turns with decisions", R"({"turn_count":2,"decisions":["a","b","c"]})", false, {}, subs, false},
      {"three turns with a decision", R"({"turn_count":3,"decisions":["a"]})", false, {}, subs, true},
      {"two sub-agents one call each",
       R"({"turn_count":3,"tools":{"investigator":1,"summariser":1}})",
       false,
       {},
       subs,
       true},
      {"only one of them a sub-agent",
       R"({"turn_count":3,"tools":{"investigator":1,"summariser":1}})",
       false,
       {},
       {"investigator"},
       false},
      {"other tools never count", R"({"turn_count":9,"tools":{"Bash":40}})", false, {}, subs, false},
      {"a minimum of 0 or less keeps 3", R"({"turn_count":2,"decisions":["a"]})", false, {0, -1}, subs, false},
      {"a raised minimum of sub-agent calls",
       R"({"turn_count":3,"tools":{"investigator":2}})",
       false,
       {3, 3},
       subs,
       false},
      {"a lowered minimum of turns", R"({"turn_count":1,"decisions":["a"]})", false, {1, 0}, subs, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty only for a requested case without content, which shows that a request passes
    // before any file is needed.
    std::string p;
    if (!c.content.empty()) {
      p = path::join({tmp_, "gate" + std::to_string(n++) + ".json"});
      ASSERT_TRUE(fs::write_file(p, c.content).ok());
    } else if (!c.requested) {
      p = path::join({tmp_, "absent.json"});
    }
    EXPECT_EQ(curator_gate(p, c.requested, c.sub_agents, c.gate), c.want);
  }
  // An empty path without a request is refused just like a missing file.
  EXPECT_FALSE(curator_gate("", false, subs, {}));
}

// Checks the arithmetic of apply_tag_deltas and that it leaves the file alone when nothing
// changes.
TEST_F(CuratorPipeline, TagDeltas) {
  struct Case {
    std::string name;
    json heuristic;
    std::map<std::string, std::string> reflector;
    softskills::StatsEntry want;  // of key "k"
    bool written;
  };
  // Each case starts from loaded=1, helpful=1. Replacing helpful by harmful gives helpful 0,
  // harmful 1. Without a heuristic tag nothing is taken back, so helpful stays 1 and harmful
  // becomes 1. The number 3 is no usable tag and counts as none, so neutral is gained and helpful
  // stays 1.
  const std::vector<Case> cases = {
      {"helpful becomes harmful", {{"k", "helpful"}}, {{"k", "harmful"}}, {.loaded_count = 1, .harmful = 1}, true},
      {"no heuristic tag: only gains",
       json::object(),
       {{"k", "harmful"}},
       {.loaded_count = 1, .helpful = 1, .harmful = 1},
       true},
      {"equal tags change nothing", {{"k", "helpful"}}, {{"k", "helpful"}}, {.loaded_count = 1, .helpful = 1}, false},
      {"no reflector tag: skipped", {{"k", "helpful"}}, {}, {.loaded_count = 1, .helpful = 1}, false},
      {"tags of other kinds in the payload are ignored",
       {{"k", 3}},
       {{"k", "neutral"}},
       {.loaded_count = 1, .helpful = 1, .neutral = 1},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so it is removed and seeded anew to keep counts from carrying
    // over.
    const std::string dir = path::join({tmp_, "tags"});
    (void)fs::remove_all(dir);
    ASSERT_TRUE(fs::mkdir_all(dir).ok());
    ASSERT_TRUE(softskills::update_stats(dir, [](softskills::Stats& s) {
                  s.record_load("k", "s");
                  s.record_tag("k", "helpful");
                }).ok());
    const std::string file = path::join({dir, "_stats.json"});
    const std::string before = *fs::read_file(file);
    ASSERT_TRUE(fs::write_file(file, before + "\n").ok());  // a marker a rewrite removes
    softskills::Outcome o;
    o.tags = c.reflector;
    ASSERT_TRUE(apply_tag_deltas(dir, json{{"heuristic_tags", c.heuristic}}, o).ok());
    // With the marker newline still there the file was not rewritten. Comparing the counts alone
    // could not tell a skipped write from one that stored equal values.
    EXPECT_EQ(*fs::read_file(file) != before + "\n", c.written);
    auto s = softskills::load_stats(dir);
    ASSERT_TRUE(s.ok());
    auto e = s->entries["k"];
    EXPECT_EQ(e.loaded_count, c.want.loaded_count);
    EXPECT_EQ(e.helpful, c.want.helpful);
    EXPECT_EQ(e.harmful, c.want.harmful);
    EXPECT_EQ(e.neutral, c.want.neutral);
  }
  // A damaged statistics file is set aside with its bytes, and the tags are
  // counted in a fresh file.
  const std::string bad = path::join({tmp_, "bad"});
  ASSERT_TRUE(fs::mkdir_all(bad).ok());
  ASSERT_TRUE(fs::write_file(path::join({bad, "_stats.json"}), "{broken").ok());
  softskills::Outcome o;
  o.tags = {{"k", "harmful"}};
  // A payload without heuristic_tags is accepted and treated as having no tags, so the harmful tag
  // is a pure gain of 1.
  EXPECT_TRUE(apply_tag_deltas(bad, json::object(), o).ok());
  auto fresh = softskills::load_stats(bad);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->entries["k"].harmful, 1);
  std::string aside;
  auto names = fs::list_dir(bad);
  ASSERT_TRUE(names.ok());
  // The end of the set-aside name is not fixed, so the file is found by its prefix.
  for (const auto& n : *names) {
    if (n.starts_with("_stats.json.unreadable-")) aside = bad + "/" + n;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(*fs::read_file(aside), "{broken");
}

// Holds the first run inside its model call so that further triggers surely meet a run in flight.
TEST_F(CuratorPipeline, TriggerDuringARunIsDropped) {
  write_session("erin_s1", kPassing);
  std::promise<void> release;
  // A shared future can be copied into the reply's closure. If the test returns early, destroying
  // the promise also makes the future ready, so the blocked run is released and the wait in
  // TearDown can finish.
  auto gate = release.get_future().share();
  auto curator = ScriptedModel::make({Reply::compute([gate](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
    gate.wait();
    genai::LLMResponse r;
    r.content = genai::Content::model_text("first run");
    return r;
  })});
  hook(config(curator));
  const json payload = reflected("erin", "s1", "erin_s1", {}, "positive", json::object());
  bus_->emit(events::kSessionReflected, payload);
  // Waits until the run has reached the curator model; only from then on is it certain that the
  // key is taken and the run cannot end before release.
  ASSERT_TRUE(curator->wait_for_calls(1, std::chrono::seconds(30)));
  bus_->emit(events::kSessionReflected, payload);                                   // dropped
  bus_->emit(events::kCurateNow, json{{"user_id", "erin"}, {"session_id", "s1"}});  // dropped
  release.set_value();
  wait_for_curation_runs();
  // One call after the wait shows that the two triggers were dropped, not queued to run later.
  // Both event kinds share the same key.
  EXPECT_EQ(curator->calls(), 1u);
  auto ends = rec_.ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["summary"], "first run");

  // Once it ended, the key is free again.
  curator->push(Reply::text("second run"));
  bus_->emit(events::kSessionReflected, payload);
  wait_for_curation_runs();
  ASSERT_EQ(rec_.ends().size(), 2u);
  EXPECT_EQ(rec_.ends()[1]["summary"], "second run");
}

// Also covers incomplete payloads: the failed case has no reason field, and a skipped value of
// "yes" is not a boolean, so it reads as not skipped. The summary is trimmed, and without one the
// colon is left out too.
TEST(CuratorEventLine, EachOutcomeReadsAsItWent) {
  struct Case {
    const char* event;
    json payload;
    std::string want;
  };
  const Case cases[] = {
      {events::kCuratorStart, {{"user_id", "u"}, {"session_id", "s1"}}, "curator: started for session s1"},
      {events::kCuratorEnd,
       {{"session_id", "s1"}, {"summary", " Kept one skill.\n"}, {"skipped", false}, {"reason", ""}, {"error", ""}},
       "curator: finished for session s1: Kept one skill."},
      {events::kCuratorEnd,
       {{"session_id", "s1"}, {"summary", ""}, {"skipped", false}, {"reason", ""}, {"error", ""}},
       "curator: finished for session s1"},
      {events::kCuratorEnd,
       {{"session_id", "s2"},
        {"summary", ""},
        {"skipped", true},
        {"reason", "no session data to learn from"},
        {"error", ""}},
       "curator: skipped session s2: no session data to learn from"},
      {events::kCuratorEnd,
       {{"session_id", "s3"}, {"summary", ""}, {"skipped", false}, {"error", "curation failed: boom"}},
       "curator: failed for session s3: curation failed: boom"},
      {events::kCuratorEnd, {{"session_id", "s4"}, {"skipped", "yes"}}, "curator: finished for session s4"},
      {events::kCurateNow, {{"session_id", "s1"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(curator_event_line(c.event, c.payload), c.want) << c.payload.dump();
}

// Two runs with different keys overlap, and one wait covers both: the slow one ends by itself
// after 300 ms, the hung one through its own limit of 200 ms.
TEST_F(CuratorPipeline, RunsInFlightAreWaitedForWithinTheirLimits) {
  write_session("fay_slow", kPassing);
  write_session("fay_hung", kPassing);
  auto slow = ScriptedModel::make({Reply::text("slow but done").after(std::chrono::milliseconds(300))});
  auto hung = ScriptedModel::make({Reply::hang()});
  auto hung_cfg = config(hung);
  // The hung model gives no reply, so this limit is what ends the run; with the default the test
  // would take two minutes.
  hung_cfg.curate_limit = std::chrono::milliseconds(200);
  ASSERT_TRUE(start_curator_run(config(slow), "fay_slow", "fay", "slow", nullptr));
  ASSERT_TRUE(start_curator_run(hung_cfg, "fay_hung", "fay", "hung", nullptr));
  wait_for_curation_runs();
  // The order in which the two runs end is not fixed, so their events are looked up by session.
  std::map<std::string, json> by_session;
  for (auto& e : rec_.ends()) by_session[e["session_id"]] = e;
  ASSERT_EQ(by_session.size(), 2u);
  EXPECT_EQ(by_session["slow"]["summary"], "slow but done");
  const std::string err = by_session["hung"]["error"];
  // rfind with position 0 matches only at the start, making this a prefix check.
  EXPECT_EQ(err.rfind("curation failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("deadline exceeded"), std::string::npos) << err;
}

// Both ids must be present as non-empty strings. A missing, empty or numeric id, or a null
// payload, starts no run and publishes nothing, for either trigger.
TEST_F(CuratorPipeline, EventsWithoutIdsAreIgnored) {
  write_session("anon_s", kPassing);
  auto curator = ScriptedModel::make({Reply::text("x")});
  hook(config(curator));
  for (const json& p : {json{{"session_id", "s"}}, json{{"user_id", "u"}}, json{{"user_id", ""}, {"session_id", "s"}},
                        json{{"user_id", 1}, {"session_id", "s"}}, json(nullptr)}) {
    bus_->emit(events::kSessionReflected, p);
    bus_->emit(events::kCurateNow, p);
  }
  wait_for_curation_runs();
  EXPECT_EQ(curator->calls(), 0u);
  EXPECT_TRUE(rec_.events().empty());
}

// The tool only records a request; a later run finds it under the session's key. No model or bus
// takes part here.
TEST_F(CuratorPipeline, CurateSessionTool) {
  auto tool = curate_session_tool(logs_);
  EXPECT_EQ(tool->name(), "curate_session");
  // The user and session come from the invocation's session and not from the tool's arguments, so
  // the model supplies just the reason.
  auto call = [&](const std::string& user, const std::string& session, const json& args) {
    runtime::InvocationContext inv;
    inv.session = std::make_shared<runtime::Session>("app", user, session, json::object());
    runtime::ToolContext tc(inv, "c");
    return tool->run(tc, args);
  };
  const std::string note = path::join({logs_, "agent_curate_gil_t1.txt"});
  auto first = call("gil", "t1", {{"reason", ""}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["result"], kCurateRequestedText);
  // An empty reason is replaced by a default text, so the note is not left blank.
  EXPECT_EQ(fs::read_file(note).value_or(""), "manual curation request\n");
  // A second request overwrites the first note. The reason is kept untrimmed, with a newline
  // added.
  ASSERT_TRUE(call("gil", "t1", {{"reason", "  solved the flaky test "}}).ok());
  EXPECT_EQ(fs::read_file(note).value_or(""), "  solved the flaky test \n");
  EXPECT_TRUE(curate_session_requested_by_ids("gil", "t1"));

  // Without a session id there is no key to file the note under, so the tool returns an error.
  auto missing = call("gil", "", {{"reason", "x"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing user_id/session_id");
}

}  // namespace
}  // namespace ruvak::agent
