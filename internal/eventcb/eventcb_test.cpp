/*
 * Drives the event callbacks mostly through a real runner with a scripted model, and checks which
 * events reach the bus, in what order and with what payload. A Squad wires bus, recorder, model,
 * tools and plugins together; its run sends one user message, and the Recorder keeps what was
 * published for the assertions. Tools and models that must show a measurable duration wait 2 ms,
 * which gives the tests a lower bound to check. Two tests call the callbacks directly, where the
 * runner would hide what they are after.
 */
#include "internal/eventcb/eventcb.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/events/vocabulary.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::eventcb {
namespace {

using nlohmann::json;
using runtime::Replacement;
using testmodel::call;
using testmodel::Reply;
using testmodel::ScriptedModel;
using namespace std::chrono_literals;

// Owns its event name, since the handler gets only a view of it.
struct Published {
  std::string event;
  json payload;
};

// Records every run, model and tool event of a bus.
class Recorder {
 public:
  // The handlers keep a pointer to this recorder and are never unsubscribed, so it must outlive
  // every emit on the bus.
  explicit Recorder(events::Bus& bus) {
    for (const char* e : {events::kRunStart, events::kRunEnd, events::kBeforeModel, events::kAfterModel,
                          events::kBeforeTool, events::kAfterTool, events::kToolError}) {
      bus.on(e, [this](std::string_view ev, const events::Payload& p) {
        // Handlers run on the publishing thread, so the list is locked in case events are
        // published in parallel.
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back({std::string(ev), p});
      });
    }
  }
  // Returns a copy, so the caller can read it without the lock while events still arrive.
  std::vector<Published> all() const {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : all()) out.push_back(p.event);
    return out;
  }
  std::vector<Published> of(const std::string& ev) const {
    std::vector<Published> out;
    for (const auto& p : all()) {
      if (p.event == ev) out.push_back(p);
    }
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Published> got_;
};

runtime::ToolPtr tool(const std::string& name, runtime::ToolHandler h) {
  return *runtime::make_function_tool({.name = name, .description = name}, std::move(h));
}

// The member order matters: rec subscribes to *bus and so needs it built first, and the runner,
// declared last, is destroyed before the recorder that its events reach.
struct Squad {
  std::shared_ptr<events::Bus> bus = std::make_shared<events::Bus>();
  Recorder rec{*bus};
  std::shared_ptr<ScriptedModel> model;
  runtime::RunnerPtr runner;

  Squad(std::vector<Reply> script, std::vector<runtime::ToolPtr> tools, std::vector<runtime::PluginPtr> extra = {},
        PluginOptions opts = {}, std::string model_name = "m1") {
    model = ScriptedModel::make(std::move(script), std::move(model_name));
    auto agent = *runtime::make_llm_agent({.name = "lead", .model = model, .tools = std::move(tools)});
    // The events plugin goes first and the extra ones after it, so it sees a tool call before a
    // later plugin can refuse it.
    std::vector<runtime::PluginPtr> plugins{*plugin_with_options(bus, "events", opts)};
    for (auto& p : extra) plugins.push_back(p);
    runner = *runtime::Runner::create({.app_name = "app",
                                       .agent = agent,
                                       .session_service = runtime::make_in_memory_session_service(),
                                       .plugins = plugins,
                                       .auto_create_session = true});
  }
  // The empty Context carries no root session, which is why the payloads expect an empty
  // root_session_id. The session "s1" is not made beforehand; auto_create_session covers that.
  Status run(runtime::RunConfig cfg = {}) {
    return runner->run(Context(), "u1", "s1", genai::Content::user_text("go"), cfg, nullptr);
  }
};

TEST(EventsPlugin, PublishesRunModelAndToolEventsWithTheirKeys) {
  auto read = tool("Read", [](runtime::ToolContext&, const json&) -> Result<json> {
    std::this_thread::sleep_for(2ms);
    return json{{"output", "text"}};
  });
  // The first reply asks for the tool and the second ends the run, so the model events appear
  // twice, on either side of the tool events.
  Squad sq({Reply::calls({call("Read", {{"path", "a"}}, "c1")}), Reply::text("done").with_usage(7, 3)}, {read});
  ASSERT_TRUE(sq.run().ok());
  EXPECT_EQ(sq.rec.names(), (std::vector<std::string>{"run_start", "before_model", "after_model", "before_tool",
                                                      "after_tool", "before_model", "after_model", "run_end"}));
  auto all = sq.rec.all();
  const json& start = all[0].payload;
  EXPECT_EQ(start["agent"], "lead");
  EXPECT_EQ(start["user_id"], "u1");
  EXPECT_EQ(start["session_id"], "s1");
  // The id is made by the runtime, so the test checks just its "e-" prefix and then expects the
  // same id in the later events.
  std::string run_id = start["run_id"];
  EXPECT_EQ(run_id.rfind("e-", 0), 0u);
  EXPECT_EQ(all[7].payload, start);

  const json& bm = all[1].payload;
  // Comparing the whole object also catches a key that should not be there, such as a request.
  EXPECT_EQ(bm, (json{{"agent", "lead"},
                      {"user_id", "u1"},
                      {"session_id", "s1"},
                      {"root_session_id", ""},
                      {"run_id", run_id},
                      {"model", "m1"}}));

  const json& bt = all[3].payload;
  EXPECT_EQ(bt, (json{{"agent", "lead"},
                      {"tool", "Read"},
                      {"input", {{"path", "a"}}},
                      {"call_id", "c1"},
                      {"user_id", "u1"},
                      {"session_id", "s1"},
                      {"root_session_id", ""},
                      {"run_id", run_id}}));
  const json& at = all[4].payload;
  EXPECT_EQ(at["output"], (json{{"output", "text"}}));
  EXPECT_GE(*events::duration_of(at, "duration"), 2ms);
  EXPECT_EQ(at["call_id"], "c1");

  const json& am1 = all[2].payload;
  EXPECT_FALSE(am1.contains("usage"));  // the first answer had no usage figures
  EXPECT_EQ(am1["response"]["content"]["parts"][0]["function_call"]["name"], "Read");
  const json& am2 = all[6].payload;
  // The total is the sum of the scripted figures, 7 + 3 = 10.
  EXPECT_EQ(am2["usage"], (json{{"prompt_tokens", 7}, {"candidates_tokens", 3}, {"total_tokens", 10}}));
  EXPECT_EQ(am2["response"]["content"]["parts"][0]["text"], "done");
  EXPECT_TRUE(am2["duration"].is_number_integer());
  EXPECT_FALSE(bm.contains("request"));
}

TEST(EventsPlugin, FailingToolPublishesToolErrorThenAfterToolWithZeroDuration) {
  auto broken = tool("Write", [](runtime::ToolContext&, const json&) -> Result<json> {
    // The wait makes the zero check below meaningful: a start left in the table would show up as
    // at least 2 ms.
    std::this_thread::sleep_for(2ms);
    return Error("write: permission denied");
  });
  Squad sq({Reply::calls({call("Write", {{"path", "/x"}}, "w1")}), Reply::text("failed")}, {broken});
  ASSERT_TRUE(sq.run().ok());
  auto all = sq.rec.all();
  std::vector<std::string> tool_events;
  for (const auto& p : all) {
    // Tool payloads carry the "tool" key, while run and model payloads do not, so this picks out
    // the tool events in order.
    if (p.payload.contains("tool")) tool_events.push_back(p.event);
  }
  EXPECT_EQ(tool_events, (std::vector<std::string>{"before_tool", "tool_error", "after_tool"}));
  // at() throws when the event is absent, which fails the test instead of reading past the end.
  auto err = sq.rec.of("tool_error").at(0).payload;
  EXPECT_EQ(err["error"], "write: permission denied");
  EXPECT_EQ(err["input"], (json{{"path", "/x"}}));
  EXPECT_EQ(err["call_id"], "w1");
  EXPECT_FALSE(err.contains("duration"));
  auto after = sq.rec.of("after_tool").at(0).payload;
  EXPECT_TRUE(after["output"].is_null());
  EXPECT_EQ(*events::duration_of(after, "duration"), Duration::zero());
}

// A refusal is a replacement result: the tool body does not run, yet the runtime still calls the
// after callback with the replacement as its output.
TEST(EventsPlugin, CallRefusedByALaterPluginStillPublishesBeforeAndAfterTool) {
  int ran = 0;
  auto bash = tool("Bash", [&](runtime::ToolContext&, const json&) -> Result<json> {
    ++ran;
    return json::object();
  });
  auto gate = std::make_shared<runtime::Plugin>();
  gate->name = "perms";
  gate->before_tool = [](runtime::ToolContext&, runtime::Tool&, const json&) -> Replacement<json> {
    return json{{"output", "[DENIED] Bash: rule"}};
  };
  // The gate is an extra plugin and so comes after the events plugin, which has already published
  // before_tool when the gate refuses.
  Squad sq({Reply::calls({call("Bash", {{"command", "rm -rf /"}})}), Reply::text("ok")}, {bash}, {gate});
  ASSERT_TRUE(sq.run().ok());
  EXPECT_EQ(ran, 0);
  ASSERT_EQ(sq.rec.of("before_tool").size(), 1u);
  auto after = sq.rec.of("after_tool");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload["output"], (json{{"output", "[DENIED] Bash: rule"}}));
}

TEST(EventsPlugin, StreamedResponsePublishesOneAfterModelForTheFinalResponse) {
  // The pieces arrive as partial responses, and the final response holds their joined text "abc".
  Squad sq({Reply::stream({"a", "b", "c"}).after(2ms)}, {});
  ASSERT_TRUE(sq.run({.streaming_mode = runtime::StreamingMode::SSE}).ok());
  auto after = sq.rec.of("after_model");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload["response"]["content"]["parts"][0]["text"], "abc");
  EXPECT_FALSE(after[0].payload["response"].contains("partial"));
  // A duration of at least the scripted delay shows that the partial responses did not use up the
  // filed start.
  EXPECT_GE(*events::duration_of(after[0].payload, "duration"), 2ms);
}

TEST(EventsPlugin, RequestIsIncludedOnlyWhenAskedAndModelOnlyWhenNamed) {
  // The empty model name is what makes before_model leave out its "model" key.
  Squad with({Reply::text("x")}, {}, {}, {.include_model_request = true}, "");
  ASSERT_TRUE(with.run().ok());
  auto bm = with.rec.of("before_model").at(0).payload;
  EXPECT_FALSE(bm.contains("model"));
  ASSERT_TRUE(bm.contains("request"));
  EXPECT_EQ(bm["request"]["contents"][0]["parts"][0]["text"], "go");
}

TEST(EventsPlugin, ModelFailurePublishesAfterModelWithNullResponse) {
  Squad sq({Reply::fail(Error("anthropic: 529 Overloaded"))}, {});
  EXPECT_FALSE(sq.run().ok());
  // A failing model call still closes its pair, and run_end follows even though the run returns an
  // error.
  EXPECT_EQ(sq.rec.names(), (std::vector<std::string>{"run_start", "before_model", "after_model", "run_end"}));
  EXPECT_TRUE(sq.rec.of("after_model").at(0).payload["response"].is_null());
}

// Calls the run callbacks by hand, since only then can the invocation lack an agent, a user and a
// session. Those keys must then be present as empty strings.
TEST(EventsPlugin, InvocationWithoutAgentPublishesEmptyAgent) {
  auto bus = std::make_shared<events::Bus>();
  Recorder rec(*bus);
  auto plugin = *plugin_with_options(bus, "events", {});
  EXPECT_EQ(plugin->name, "events");
  EXPECT_FALSE(plugin->close);
  runtime::InvocationContext ictx;
  ictx.invocation_id = "e-1";
  auto r = plugin->before_run(ictx);
  ASSERT_TRUE(r.ok());
  // The outer result says the callback succeeded; the empty inner value says it replaces nothing.
  EXPECT_FALSE(r->has_value());
  plugin->after_run(ictx);
  auto all = rec.all();
  ASSERT_EQ(all.size(), 2u);
  json want = {{"agent", ""}, {"user_id", ""}, {"session_id", ""}, {"run_id", "e-1"}};
  EXPECT_EQ(all[0].event, "run_start");
  EXPECT_EQ(all[0].payload, want);
  EXPECT_EQ(all[1].event, "run_end");
  EXPECT_EQ(all[1].payload, want);
}

// Files a start in one set, then finishes the same call in the other and afterwards in the first.
// Were the tables shared, the other set would take the start and the first would report zero.
TEST(agent_callbacks, SeparateCallsKeepSeparateTimingTables) {
  auto bus = std::make_shared<events::Bus>();
  Recorder rec(*bus);
  auto a = agent_callbacks(bus, false);
  auto b = agent_callbacks(bus, false);
  auto model = ScriptedModel::make();
  auto agent = *runtime::make_llm_agent({.name = "sub", .model = model});
  runtime::InvocationContext ictx;
  // A raw pointer: the local agent must stay alive as long as the contexts built on this one are
  // used.
  ictx.agent = agent.get();
  auto t = tool("Grep", [](runtime::ToolContext&, const json&) -> Result<json> { return json::object(); });
  json args = {{"pattern", "x"}};
  runtime::ToolContext tc(ictx, "c1");
  ASSERT_TRUE(a.before_tool(tc, *t, args).ok());
  std::this_thread::sleep_for(2ms);
  json out = json::object();
  // The other set has nothing filed: zero duration; the filing of the first set stays.
  ASSERT_TRUE(b.after_tool(tc, *t, args, &out, nullptr).ok());
  ASSERT_TRUE(a.after_tool(tc, *t, args, &out, nullptr).ok());
  auto after = rec.of("after_tool");
  ASSERT_EQ(after.size(), 2u);
  // Events are recorded in call order, so entry 0 comes from set b and entry 1 from set a.
  EXPECT_EQ(*events::duration_of(after[0].payload, "duration"), Duration::zero());
  EXPECT_GE(*events::duration_of(after[1].payload, "duration"), 2ms);
  EXPECT_EQ(after[1].payload["agent"], "sub");
  // None of the callbacks replaces anything.
  runtime::CallbackContext cc(ictx);
  genai::LLMRequest req;
  auto bm = a.before_model(cc, req);
  ASSERT_TRUE(bm.ok());
  EXPECT_FALSE(bm->has_value());
  Error e("x");
  // The start was already taken by after_tool above, so this also covers an error with nothing
  // filed.
  auto te = a.on_tool_error(tc, *t, args, e);
  ASSERT_TRUE(te.ok());
  EXPECT_FALSE(te->has_value());
}

TEST(agent_callbacks, ToolKeyUsesTheDefaultPrintedFormWithSortedKeys) {
  // "path" is given first but "limit" is printed first, so equal arguments give one key whatever
  // order they were written in.
  EXPECT_EQ(tool_key("Read", json{{"path", "a"}, {"limit", 2}}), "Read::map[limit:2 path:a]");
  EXPECT_EQ(tool_key("t", json::object()), "t::map[]");
}

}  // namespace
}  // namespace ruvak::eventcb
