/*
 * Checks how tool events become sub-agent start and end events, first with hand-written payloads
 * and then through a runner whose models are scripted. A small log subscribes to both sub-agent
 * events and keeps name and payload in order of arrival, so the tests can compare positions as
 * well as contents.
 */
#include "agent/subagent_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/routing_fixture_test.hpp"
#include "internal/eventcb/eventcb.hpp"
#include "internal/events/vocabulary.hpp"
#include "platform/runtime/agent_tool.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;

// The handlers capture this object's address, so a log has to stay in place and alive for as long
// as its bus emits.
struct SubagentEventLog {
  std::vector<std::pair<std::string, json>> seen;
  void listen(events::Bus& bus) {
    for (const char* ev : {events::kSubagentStart, events::kSubagentEnd}) {
      bus.on(ev, [this](std::string_view name, const events::Payload& p) { seen.emplace_back(std::string(name), p); });
    }
  }
};

TEST(SubAgentBoundary, PayloadsFromToolEvents) {
  auto bus = std::make_shared<events::Bus>();
  SubagentEventLog rec;
  rec.listen(*bus);
  // The empty name is dropped and the repeated one collapses in the set. The result still has
  // three subscriptions, since there is one per event and not one per name.
  auto subs = register_sub_agent_boundary(bus, {"", "researcher", "researcher"});
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].event(), "before_tool");
  EXPECT_EQ(subs[1].event(), "after_tool");
  EXPECT_EQ(subs[2].event(), "tool_error");

  // There is no run_id here, so the start payload below must show it as null, while
  // root_session_id is not among the copied keys and must not show up at all.
  json before = {{"tool", "researcher"}, {"agent", "lead"},        {"user_id", "u"},
                 {"session_id", "s"},    {"root_session_id", "r"}, {"input", {{"request", "q"}}},
                 {"call_id", "c1"}};
  bus->emit(events::kBeforeTool, before);
  json after = before;
  after["output"] = {{"result", "done"}};
  after["duration"] = 1500;
  // Set for the successful end alone; the failed call below is copied from the first payload and
  // so has no run id.
  after["run_id"] = "run-1";
  bus->emit(events::kAfterTool, after);
  json failed = before;
  failed["error"] = "boom";
  failed["agent"] = 7;  // not a string: no caller_agent
  bus->emit(events::kToolError, failed);
  // The after_tool that follows a failure carries no output: no second end.
  json after_failure = before;
  after_failure["output"] = nullptr;
  after_failure["duration"] = 0;
  bus->emit(events::kAfterTool, after_failure);
  // Ordinary tools publish nothing.
  json other = before;
  other["tool"] = "Bash";
  bus->emit(events::kBeforeTool, other);
  bus->emit(events::kAfterTool, other);

  // Six tool events leave three entries: the start, the end with output and the end with the
  // error. The after_tool without output and the two "Bash" events add none.
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[0].first, "subagent_start");
  EXPECT_EQ(rec.seen[0].second, (json{{"agent", "researcher"},
                                      {"user_id", "u"},
                                      {"session_id", "s"},
                                      {"input", {{"request", "q"}}},
                                      {"call_id", "c1"},
                                      {"run_id", nullptr},
                                      {"caller_agent", "lead"}}));
  EXPECT_EQ(rec.seen[1].first, "subagent_end");
  EXPECT_EQ(rec.seen[1].second, (json{{"agent", "researcher"},
                                      {"user_id", "u"},
                                      {"session_id", "s"},
                                      {"input", {{"request", "q"}}},
                                      {"output", {{"result", "done"}}},
                                      {"duration", 1500},
                                      {"call_id", "c1"},
                                      {"run_id", "run-1"},
                                      {"caller_agent", "lead"}}));
  EXPECT_EQ(rec.seen[2].first, "subagent_end");
  // Neither output nor duration appears, not even as null, because the error handler does not list
  // them. The numeric agent leaves out caller_agent altogether.
  EXPECT_EQ(rec.seen[2].second, (json{{"agent", "researcher"},
                                      {"user_id", "u"},
                                      {"session_id", "s"},
                                      {"input", {{"request", "q"}}},
                                      {"error", "boom"},
                                      {"call_id", "c1"},
                                      {"run_id", nullptr}}));

  // With the subscriptions off, the same event that produced a start before must leave the count
  // at 3.
  for (auto& s : subs) s.off();
  bus->emit(events::kBeforeTool, before);
  EXPECT_EQ(rec.seen.size(), 3u);
}

// A missing bus, an empty list and a list of nothing but empty names each give no subscriptions.
TEST(SubAgentBoundary, NothingToSubscribe) {
  auto bus = std::make_shared<events::Bus>();
  EXPECT_TRUE(register_sub_agent_boundary(nullptr, {"a"}).empty());
  EXPECT_TRUE(register_sub_agent_boundary(bus, {}).empty());
  EXPECT_TRUE(register_sub_agent_boundary(bus, {"", ""}).empty());
}

// Through the runtime: a lead with the bus callbacks calls its sub-agent
// once successfully and once with a failure.
TEST(SubAgentBoundary, AroundRealSubAgentCalls) {
  auto bus = std::make_shared<events::Bus>();
  SubagentEventLog rec;
  rec.listen(*bus);
  auto subs = register_sub_agent_boundary(bus, {"researcher"});

  // The replies are used in order: the first call of the sub-agent succeeds with a text, the
  // second fails in its model.
  auto sub_model = testmodel::ScriptedModel::make(
      {testmodel::Reply::text("found it"), testmodel::Reply::fail(Error("openai: 500"))});
  runtime::LlmAgentConfig sc;
  sc.name = "researcher";
  sc.model = sub_model;
  auto sub = runtime::make_llm_agent(std::move(sc));
  ASSERT_TRUE(sub.ok());

  // These callbacks are what publishes the lead's tool calls on the bus; without them the boundary
  // handlers would have nothing to translate.
  auto cbs = eventcb::agent_callbacks(bus, false);
  // Three turns of the lead: call c1, call c2 after the first result, then a closing text. The
  // distinct call ids let the check below pair each end with its start.
  auto lead_model = testmodel::ScriptedModel::make(
      {testmodel::Reply::calls({testmodel::call("researcher", {{"request", "look"}}, "c1")}),
       testmodel::Reply::calls({testmodel::call("researcher", {{"request", "again"}}, "c2")}),
       testmodel::Reply::text("done")});
  runtime::LlmAgentConfig lc;
  lc.name = "lead";
  lc.model = lead_model;
  lc.tools = {runtime::make_agent_tool(*sub)};
  lc.before_tool_callbacks = {cbs.before_tool};
  lc.after_tool_callbacks = {cbs.after_tool};
  lc.on_tool_error_callbacks = {cbs.on_tool_error};
  auto lead = runtime::make_llm_agent(std::move(lc));
  ASSERT_TRUE(lead.ok());
  runtime::RunnerConfig rc{"app", *lead, runtime::make_in_memory_session_service(), {}, true};
  auto runner = runtime::Runner::create(rc);
  ASSERT_TRUE(runner.ok());
  // The run as a whole must succeed although the second sub-agent call fails: the failure goes
  // back to the lead as a tool error and the lead still gives its last reply.
  ASSERT_TRUE((*runner)->run_collect(Context(), "u", "s", genai::Content::user_text("go")).ok());

  std::vector<std::string> kinds;
  // The fallback of value() covers a missing key only; a call_id that is present but null would
  // throw here, so this also requires each event to carry a string id.
  for (const auto& [name, p] : rec.seen) kinds.push_back(name + ":" + p.value("call_id", ""));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"subagent_start:c1", "subagent_end:c1", "subagent_start:c2", "subagent_end:c2"}));
  // Entry 1 is the end of c1, made from after_tool. Missing keys are copied as null, so contains()
  // tells which handler built the payload rather than whether a value was there.
  EXPECT_TRUE(rec.seen[1].second.contains("output"));
  EXPECT_TRUE(rec.seen[1].second.contains("duration"));
  EXPECT_FALSE(rec.seen[3].second.contains("output"));
  // The model's error text must come through the tool error into the end event of c2.
  EXPECT_TRUE(rec.seen[3].second.value("error", "").find("openai: 500") != std::string::npos);
  EXPECT_EQ(rec.seen[0].second.value("caller_agent", ""), "lead");
  for (auto& s : subs) s.off();
}

}  // namespace
}  // namespace ruvak::agent
