/*
 * Drives model-driven agents, agent tools, the runner and the agent loader end to end against a
 * scripted model that plays prepared replies and records the requests it receives. The usual path
 * is make_tool and make_agent for the pieces, make_runner to join them to an in-memory session
 * service, and run to send one user text and collect the yielded events. Collected events start
 * with the first answer, whereas stored sessions and recorded requests start with the user's text,
 * so the same item has different indexes in each. Handlers and callbacks capture test locals by
 * reference, so those locals must outlive the run.
 */
#include "platform/runtime/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime/agent_tool.hpp"
#include "platform/runtime/loader.hpp"
#include "platform/runtime/runner.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::runtime {
namespace {

using nlohmann::json;
using testmodel::call;
using testmodel::Reply;
using testmodel::ScriptedModel;
using namespace std::chrono_literals;

// Builds a function tool whose description is derived from its name. With no args given the tool
// declares no fields, so its handler also runs for an empty argument object.
ToolPtr make_tool(const std::string& name, ToolHandler h, Fields args = {}) {
  auto t = make_function_tool({.name = name, .description = name + " tool", .args = std::move(args)}, std::move(h));
  // EXPECT is needed here because ASSERT expands to a plain return, which does not compile in a
  // function that returns a value. The streamed message is evaluated only when the check fails, so
  // error() is not touched on success.
  EXPECT_TRUE(t.ok()) << t.error().message();
  return *t;
}

// Fills in the name "lead" when the config leaves it empty, since make_llm_agent refuses an agent
// without a name. Tests of that refusal have to call make_llm_agent directly.
std::shared_ptr<LlmAgent> make_agent(LlmAgentConfig cfg) {
  if (cfg.name.empty()) cfg.name = "lead";
  auto a = make_llm_agent(std::move(cfg));
  EXPECT_TRUE(a.ok()) << a.error().message();
  return *a;
}

// Gives each runner its own fresh session service, so conversations of different runners never
// mix. Sessions are created on first use, which is why run can name one that nobody made. The
// service is not handed back: a test that inspects the stored session calls Runner::create itself
// and keeps the pointer.
RunnerPtr make_runner(AgentPtr agent, std::vector<PluginPtr> plugins = {}) {
  auto r = Runner::create({.app_name = "app",
                           .agent = std::move(agent),
                           .session_service = make_in_memory_session_service(),
                           .plugins = std::move(plugins),
                           .auto_create_session = true});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return *r;
}

// Uses the fixed user "u1" and session "s1", so a second call on the same runner continues the
// same conversation and its request carries the earlier turns.
Result<std::vector<Event>> run(const RunnerPtr& r, const std::string& text, RunConfig cfg = {},
                               const Context& ctx = Context()) {
  return r->run_collect(ctx, "u1", "s1", genai::Content::user_text(text), cfg);
}

// Function responses of an event, in order.
std::vector<genai::FunctionResponse> responses(const Event& e) {
  // Copies each response out of the pointers that the event returns, so the result can be kept
  // without holding on to the event.
  std::vector<genai::FunctionResponse> out;
  for (const auto* r : e.function_responses()) out.push_back(*r);
  return out;
}

// A two-party rendezvous with a generous limit: true when both arrived.
class Rendezvous {
 public:
  // The first arrival raises the count to 1 and sleeps; the second raises it to 2, wakes the first
  // and passes at once, as its own condition already holds. If nobody else comes, the wait ends
  // after 10 seconds with false. The count never goes down, so an object serves for one meeting
  // only.
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> l(mu_);
    ++arrived_;
    cv_.notify_all();
    // The predicate form ignores spurious wakeups and returns the predicate's value at the end,
    // which is how a timeout becomes false.
    return cv_.wait_for(l, 10s, [&] { return arrived_ >= 2; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int arrived_ = 0;
};

// The calls c1 and c2 go to the same tool, and c1 is made to finish last. The results must still
// come back as c1, c2, so an implementation that appends results as they complete fails here.
TEST(LlmAgent, RunsTheToolCallsOfOneResponseConcurrentlyAndReturnsResultsInCallOrder) {
  Rendezvous both;
  // Written by one call and polled by the other on a different thread, hence atomic.
  std::atomic<bool> second_done{false};
  auto slow_first = make_tool("fetch",
                              [&](ToolContext& tc, const json& a) -> Result<json> {
                                // Each call waits for the other: only concurrent calls get past this.
                                if (!both.arrive_and_wait()) return Error("calls did not run concurrently");
                                // The wait in this branch is bounded to 1000 sleeps of 1 ms, so a
                                // second call that never finishes leads to an ordinary end instead
                                // of a hang.
                                if (a["key"] == "first") {
                                  // Finish after the second call so that completion order differs from call order.
                                  for (int i = 0; i < 1000 && !second_done; ++i) std::this_thread::sleep_for(1ms);
                                } else {
                                  second_done = true;
                                }
                                // Returning the id from the context shows that each call gets a
                                // ToolContext of its own, even when two calls of one tool overlap.
                                return json{{"value", a["key"]}, {"call", tc.function_call_id()}};
                              },
                              {arg::string("key", "")});
  // Both calls sit in one reply, which makes them candidates for running in parallel; the text
  // reply is used only once their results are sent back.
  auto model = ScriptedModel::make({
      Reply::calls({call("fetch", {{"key", "first"}}, "c1"), call("fetch", {{"key", "second"}}, "c2")}),
      Reply::text("both fetched"),
  });
  auto runner = make_runner(make_agent({.model = model, .tools = {slow_first}}));
  auto events = run(runner, "go");
  ASSERT_TRUE(events.ok()) << events.error().message();
  // One event holds the two calls, one the two merged results and one the closing text. Separate
  // result events would make four.
  ASSERT_EQ(events->size(), 3u);
  auto rs = responses((*events)[1]);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].id, "c1");
  EXPECT_EQ(rs[0].response, (json{{"value", "first"}, {"call", "c1"}}));
  EXPECT_EQ(rs[1].id, "c2");
  EXPECT_EQ(rs[1].response, (json{{"value", "second"}, {"call", "c2"}}));
  // Results travel back to the model in the user role, although no user wrote them.
  EXPECT_EQ((*events)[1].content->role, "user");
  EXPECT_EQ((*events)[2].text(), "both fetched");
  EXPECT_TRUE((*events)[2].is_final_response());

  // The second model call saw the history: user text, the calls, the results.
  auto reqs = model->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The two results share one content. With one content per result there would be four here.
  ASSERT_EQ(reqs[1].contents.size(), 3u);
  EXPECT_EQ(reqs[1].contents[0].text(), "go");
  EXPECT_EQ(reqs[1].contents[1].function_calls().size(), 2u);
  auto sent = testmodel::function_responses(reqs[1]);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, "c1");
  EXPECT_EQ(sent[1].id, "c2");
  EXPECT_EQ(testmodel::declared_tools(reqs[0]), std::vector<std::string>{"fetch"});
}

// Runs two turns in one session and checks what the second request carries. This depends on run
// using the same session id each time.
TEST(LlmAgent, RequestCarriesModelNameInstructionAndHistoryOfEarlierTurns) {
  auto model = ScriptedModel::make({Reply::text("one"), Reply::text("two")}, "m-1");
  auto runner = make_runner(make_agent({.instruction = "Be brief.", .model = model}));
  ASSERT_TRUE(run(runner, "first").ok());
  ASSERT_TRUE(run(runner, "second").ok());
  auto reqs = model->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].model, "m-1");
  EXPECT_EQ(testmodel::system_text(reqs[0]), "Be brief.");
  // The contents are "first", "one" and "second". The instruction is not among them; it is read
  // through system_text, apart from the conversation.
  ASSERT_EQ(reqs[1].contents.size(), 3u);
  EXPECT_EQ(reqs[1].contents[0].text(), "first");
  EXPECT_EQ(reqs[1].contents[1].role, "model");
  EXPECT_EQ(reqs[1].contents[1].text(), "one");
  EXPECT_EQ(reqs[1].contents[2].text(), "second");
}

// The callback adds a note to the request and returns nullopt, so the model is still asked. The
// request is built from a copy of the history, so the change must not reach the session.
TEST(LlmAgent, BeforeModelCallbackChangesOnlyTheOutgoingRequest) {
  auto model = ScriptedModel::make({Reply::text("a"), Reply::text("b")});
  BeforeModelCallback note = [](CallbackContext&, genai::LLMRequest& req) -> Replacement<genai::LLMResponse> {
    req.contents.push_back(genai::Content::user_text("[note]"));
    return std::nullopt;
  };
  auto runner = make_runner(make_agent({.model = model, .before_model_callbacks = {note}}));
  ASSERT_TRUE(run(runner, "x").ok());
  ASSERT_TRUE(run(runner, "y").ok());
  auto reqs = model->requests();
  EXPECT_EQ(reqs[0].contents.back().text(), "[note]");
  // The stored conversation did not gain the note: one note only, at the end.
  ASSERT_EQ(reqs[1].contents.size(), 4u);
  // The second request holds x, a, y and the new note. Had the first note been stored after x,
  // there would be five contents and index 2 would hold "a".
  EXPECT_EQ(reqs[1].contents[2].text(), "y");
}

// A before-model callback that returns a response ends the chain, keeps the model from being
// called and skips the after-model callbacks.
TEST(LlmAgent, BeforeModelCallbackAnswersInTheModelsPlace) {
  auto model = ScriptedModel::make();
  int after = 0;
  BeforeModelCallback answer = [](CallbackContext&, genai::LLMRequest&) -> Replacement<genai::LLMResponse> {
    genai::LLMResponse r;
    r.content = genai::Content::model_text("stand-in");
    r.turn_complete = true;
    return r;
  };
  BeforeModelCallback never = [](CallbackContext&, genai::LLMRequest&) -> Replacement<genai::LLMResponse> {
    // This callback stands second in the list, so reaching it means that the chain went on
    // although the first one had answered.
    ADD_FAILURE() << "callback after a replacement ran";
    return std::nullopt;
  };
  AfterModelCallback count = [&](CallbackContext&, const genai::LLMResponse*,
                                 const Error*) -> Replacement<genai::LLMResponse> {
    ++after;
    return std::nullopt;
  };
  auto runner = make_runner(
      make_agent({.model = model, .before_model_callbacks = {answer, never}, .after_model_callbacks = {count}}));
  auto events = run(runner, "hi");
  ASSERT_TRUE(events.ok()) << events.error().message();
  // The replacement is yielded like a model answer, and as it has no function calls the turn ends
  // after this one event.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].text(), "stand-in");
  EXPECT_EQ(model->calls(), 0u);
  // After-model callbacks see only what came from a model call, so the counter stays at zero for a
  // replaced answer.
  EXPECT_EQ(after, 0);
}

// A result returned by a before-tool callback takes the place of running the tool, but it still
// passes through the after-tool callbacks.
TEST(LlmAgent, BeforeToolCallbackReplacesTheCall) {
  std::atomic<int> ran{0};
  auto tool = make_tool("Bash", [&](ToolContext&, const json&) -> Result<json> {
    ++ran;
    return json{{"output", "ran"}};
  });
  std::vector<std::string> seen_after;
  BeforeToolCallback deny = [](ToolContext&, Tool& t, const json&) -> Replacement<json> {
    return json{{"output", "[DENIED] " + t.name()}};
  };
  AfterToolCallback after = [&](ToolContext&, Tool&, const json&, const json* result,
                                const Error* err) -> Replacement<json> {
    // A denial expressed as a replacement counts as a success: after-tool receives it as the
    // result with a null error.
    EXPECT_EQ(err, nullptr);
    // value() returns the empty default when the key is absent, so a result without "output" would
    // show up as an empty entry and not throw.
    if (result) seen_after.push_back(result->value("output", ""));
    return std::nullopt;
  };
  auto model = ScriptedModel::make({Reply::calls({call("Bash", {{"cmd", "rm"}}, "c1")}), Reply::text("ok")});
  auto runner = make_runner(
      make_agent({.model = model, .tools = {tool}, .before_tool_callbacks = {deny}, .after_tool_callbacks = {after}}));
  auto events = run(runner, "go");
  ASSERT_TRUE(events.ok());
  // The handler was skipped entirely, not run with its output thrown away.
  EXPECT_EQ(ran, 0);
  auto rs = responses((*events)[1]);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].response, (json{{"output", "[DENIED] Bash"}}));
  EXPECT_EQ(seen_after, std::vector<std::string>{"[DENIED] Bash"});
}

// Follows one failure through the whole chain. Neither callback replaces it, so the error's
// message ends up as the tool's result and the run itself succeeds.
TEST(LlmAgent, FailingToolGoesThroughErrorThenAfterCallbacksAndBecomesAnErrorResult) {
  std::vector<std::string> order;
  // Tool calls may run on other threads than the test's, so access to the shared log is locked.
  std::mutex mu;
  auto log = [&](std::string s) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(std::move(s));
  };
  auto tool = make_tool("Read", [](ToolContext&, const json&) -> Result<json> { return Error("read: no such file"); });
  OnToolErrorCallback on_err = [&](ToolContext&, Tool&, const json&, const Error& e) -> Replacement<json> {
    log("error:" + e.message());
    return std::nullopt;
  };
  AfterToolCallback after = [&](ToolContext&, Tool&, const json&, const json* result,
                                const Error* err) -> Replacement<json> {
    // Records which of the two pointers is set. For a failure that nobody replaced, the result is
    // null and the error is present, which gives "after:null,read: no such file".
    log(std::string("after:") + (result ? "result" : "null") + "," + (err ? err->message() : "no error"));
    return std::nullopt;
  };
  auto model = ScriptedModel::make({Reply::calls({call("Read", {{"path", "x"}}, "c1")}), Reply::text("sorry")});
  auto runner = make_runner(make_agent(
      {.model = model, .tools = {tool}, .after_tool_callbacks = {after}, .on_tool_error_callbacks = {on_err}}));
  auto events = run(runner, "read x");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"error:read: no such file", "after:null,read: no such file"}));
  auto rs = responses((*events)[1]);
  ASSERT_EQ(rs.size(), 1u);
  // The model gets the failure as a JSON object with the key "error", so it can react to it in its
  // next answer.
  EXPECT_EQ(rs[0].response, (json{{"error", "read: no such file"}}));
}

// One response carries three calls that fail in different ways: c1 lacks a required argument, c2
// names a tool the agent does not have and c3 throws. Each gets its own result in call order, and
// none of them ends the run.
TEST(LlmAgent, ErrorCallbackReplacementAndMissingArgumentsAndUnknownTools) {
  int handled = 0;
  auto tool = make_tool("Edit",
                        [&](ToolContext&, const json&) -> Result<json> {
                          ++handled;
                          return json::object();
                        },
                        {arg::string("path", "")});
  // An exception thrown by a handler does not leave the run; it is turned into an error whose
  // message puts "unexpected failure: " before the text of what().
  auto thrower =
      make_tool("Boom", [](ToolContext&, const json&) -> Result<json> { throw std::runtime_error("kaboom"); });
  OnToolErrorCallback fix = [](ToolContext&, Tool& t, const json&, const Error& e) -> Replacement<json> {
    // Only the throwing tool is rescued. Returning nullopt leaves any other error as it stands, so
    // c1 and c2 keep their own messages.
    if (t.name() != "Boom") return std::nullopt;
    return json{{"output", "recovered: " + e.message()}};
  };
  auto model = ScriptedModel::make(
      {Reply::calls({call("Edit", json::object(), "c1"), call("Nope", {}, "c2"), call("Boom", {}, "c3")}),
       Reply::text("done")});
  auto runner = make_runner(make_agent({.model = model, .tools = {tool, thrower}, .on_tool_error_callbacks = {fix}}));
  auto events = run(runner, "go");
  ASSERT_TRUE(events.ok()) << events.error().message();
  // Arguments are checked against the declared fields before the handler is called, so Edit never
  // sees the incomplete object.
  EXPECT_EQ(handled, 0);
  auto rs = responses((*events)[1]);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].response, (json{{"error", "invalid arguments: missing required field \"path\""}}));
  EXPECT_EQ(rs[1].response, (json{{"error", "tool \"Nope\" not found"}}));
  // The text grows in two steps: the exception "kaboom" becomes "unexpected failure: kaboom", and
  // the callback then adds "recovered: ".
  EXPECT_EQ(rs[2].response, (json{{"output", "recovered: unexpected failure: kaboom"}}));
}

TEST(LlmAgent, CallsOfMissingToolsPassThroughTheToolCallbacks) {
  // Before-tool sees the missing tool by its name and may answer in its
  // place; otherwise the not-found error goes through on-tool-error and
  // after-tool like any failure.
  std::vector<std::string> seen;
  auto p = std::make_shared<Plugin>();
  p->name = "watch";
  p->before_tool = [&](ToolContext&, Tool& t, const json& args) -> Replacement<json> {
    seen.push_back("before:" + t.name() + ":" + args.dump());
    // Answering for a tool that does not exist avoids the not-found error altogether, so
    // on-tool-error has no entry for Ghost and after-tool gets a result.
    if (t.name() == "Ghost") return json{{"output", "refused"}};
    return std::nullopt;
  };
  p->on_tool_error = [&](ToolContext&, Tool& t, const json&, const Error& e) -> Replacement<json> {
    // The kind is checked as well as the text, so a callback can tell a missing tool from a
    // failing one without parsing the message.
    seen.push_back("error:" + t.name() + ":" + (e.is(ErrorKind::NotFound) ? "not found" : "other"));
    return std::nullopt;
  };
  p->after_tool = [&](ToolContext&, Tool& t, const json&, const json* result, const Error* err) -> Replacement<json> {
    seen.push_back("after:" + t.name() + ":" + (result ? result->dump() : "-") + ":" + (err ? err->message() : "-"));
    return std::nullopt;
  };
  // The calls are spread over two model responses, so the log has a fixed order. Two calls in one
  // response could interleave their entries.
  auto model = ScriptedModel::make({Reply::calls({call("Nope", json{{"a", 1}}, "c1")}),
                                    Reply::calls({call("Ghost", {}, "c2")}), Reply::text("done")});
  auto runner = make_runner(make_agent({.model = model}), {p});
  auto events = run(runner, "go");
  ASSERT_TRUE(events.ok()) << events.error().message();
  // Nope passes before, error and after; Ghost passes only before and after. A call scripted
  // without arguments reaches the callbacks as an empty object.
  EXPECT_EQ(seen, (std::vector<std::string>{"before:Nope:{\"a\":1}", "error:Nope:not found",
                                            "after:Nope:-:tool \"Nope\" not found", "before:Ghost:{}",
                                            "after:Ghost:{\"output\":\"refused\"}:-"}));
  auto rs1 = responses((*events)[1]);
  ASSERT_EQ(rs1.size(), 1u);
  EXPECT_EQ(rs1[0].response, (json{{"error", "tool \"Nope\" not found"}}));
  // Events alternate between calls and results: Nope's call and result are 0 and 1, Ghost's are 2
  // and 3, and the closing text is 4.
  auto rs3 = responses((*events)[3]);
  ASSERT_EQ(rs3.size(), 1u);
  EXPECT_EQ(rs3[0].response, (json{{"output", "refused"}}));
}

// Covers two rules at once: plugins come before the agent's own callbacks, in the order they were
// given, and the first replacement stops everything after it.
TEST(LlmAgent, PluginCallbacksRunBeforeTheAgentsOwnAndStopTheChain) {
  std::vector<std::string> order;
  std::mutex mu;
  auto log = [&](std::string s) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(std::move(s));
  };
  auto tool = make_tool("t", [&](ToolContext&, const json&) -> Result<json> {
    log("tool");
    return json{{"output", "real"}};
  });
  auto plugin = [&](std::string name, bool replace_tool) {
    auto p = std::make_shared<Plugin>();
    p->name = name;
    // Captures by copy because name and replace_tool are parameters of the factory and are gone
    // once it returns. The copied log still refers to the test's own list and mutex.
    p->before_model = [=](CallbackContext&, genai::LLMRequest&) -> Replacement<genai::LLMResponse> {
      log(name + ":before_model");
      return std::nullopt;
    };
    p->before_tool = [=](ToolContext&, Tool&, const json&) -> Replacement<json> {
      log(name + ":before_tool");
      // Only p2 is built with replace_tool set, which places the stop in the middle of the chain:
      // p1 runs before it, while p3 must not run.
      if (replace_tool) return json{{"output", "from " + name}};
      return std::nullopt;
    };
    return p;
  };
  BeforeModelCallback own_model = [&](CallbackContext&, genai::LLMRequest&) -> Replacement<genai::LLMResponse> {
    log("agent:before_model");
    return std::nullopt;
  };
  BeforeToolCallback own_tool = [&](ToolContext&, Tool&, const json&) -> Replacement<json> {
    log("agent:before_tool");
    return std::nullopt;
  };
  auto model = ScriptedModel::make({Reply::calls({call("t", {}, "c1")}), Reply::text("end")});
  auto agent = make_agent(
      {.model = model, .tools = {tool}, .before_model_callbacks = {own_model}, .before_tool_callbacks = {own_tool}});
  auto runner = make_runner(agent, {plugin("p1", false), plugin("p2", true), plugin("p3", false)});
  auto events = run(runner, "go");
  ASSERT_TRUE(events.ok());
  // Ten entries: four before-model callbacks for the first model call, two before-tool callbacks,
  // then four before-model callbacks for the second. After p2 replaces the call, p3, the agent's
  // callback and the tool itself leave no entry.
  EXPECT_EQ(order,
            (std::vector<std::string>{"p1:before_model", "p2:before_model", "p3:before_model", "agent:before_model",
                                      "p1:before_tool", "p2:before_tool", "p1:before_model", "p2:before_model",
                                      "p3:before_model", "agent:before_model"}));
  EXPECT_EQ(responses((*events)[1])[0].response, (json{{"output", "from p2"}}));
}

// A tool can end the turn through its actions. The call beside it in the same response still runs
// and keeps its result.
TEST(LlmAgent, ToolThatEndsTheTurnStopsFurtherModelCalls) {
  auto route = make_tool("route_to_squad", [](ToolContext& tc, const json&) -> Result<json> {
    // The flag is set on the context of one call, yet it has to show on the merged event, because
    // the two calls are reported together.
    tc.actions().skip_summarization = true;
    return json{{"result", "routed"}};
  });
  auto other = make_tool("note", [](ToolContext&, const json&) -> Result<json> { return json{{"result", "noted"}}; });
  auto model = ScriptedModel::make(
      {Reply::calls({call("note", {}, "a"), call("route_to_squad", {}, "b")}), Reply::text("must not be asked")});
  auto runner = make_runner(make_agent({.model = model, .tools = {route, other}}));
  auto events = run(runner, "route me");
  ASSERT_TRUE(events.ok());
  // One model call only: the second scripted reply would be used if the results were sent back for
  // a summary.
  EXPECT_EQ(model->calls(), 1u);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_TRUE(events->back().actions.skip_summarization);
  // With the flag set, an event that carries function responses counts as the final response, so a
  // consumer waiting for the end of the turn gets one.
  EXPECT_TRUE(events->back().is_final_response());
  EXPECT_EQ(responses(events->back()).size(), 2u);
}

// Three responses reach the callback and the consumer, but only the last, complete one is stored.
TEST(LlmAgent, StreamedAnswerYieldsPartialEventsAndOneStoredFinalEvent) {
  auto model = ScriptedModel::make({Reply::stream({"Hel", "lo"}).with_usage(5, 2)});
  std::vector<bool> partial_flags;
  AfterModelCallback seen = [&](CallbackContext&, const genai::LLMResponse* r,
                                const Error*) -> Replacement<genai::LLMResponse> {
    // The response pointer is null when the model call failed, so it is tested before partial is
    // read.
    partial_flags.push_back(r && r->partial);
    return std::nullopt;
  };
  auto agent = make_agent({.model = model, .after_model_callbacks = {seen}});
  auto svc = make_in_memory_session_service();
  // Built by hand, because the test reads the stored session afterwards and make_runner does not
  // give access to its service.
  auto runner =
      *Runner::create({.app_name = "app", .agent = agent, .session_service = svc, .auto_create_session = true});
  auto events = runner->run_collect(Context(), "u", "s", genai::Content::user_text("hi"),
                                    RunConfig{.streaming_mode = StreamingMode::SSE});
  ASSERT_TRUE(events.ok());
  // The pieces "Hel" and "lo" come first as partial events, followed by the joined "Hello" as the
  // complete one.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_TRUE((*events)[0].partial);
  EXPECT_EQ((*events)[0].text(), "Hel");
  EXPECT_TRUE((*events)[1].partial);
  EXPECT_FALSE((*events)[2].partial);
  EXPECT_EQ((*events)[2].text(), "Hello");
  ASSERT_TRUE((*events)[2].usage_metadata);
  // The total is the sum of the scripted counts, 5 + 2 = 7, and it belongs to the final event.
  EXPECT_EQ((*events)[2].usage_metadata->total_token_count, 7);
  EXPECT_EQ(partial_flags, (std::vector<bool>{true, true, false}));
  // One entry means one model call, and true means that SSE mode asked that call to stream.
  EXPECT_EQ(model->stream_flags(), std::vector<bool>{true});
  auto session = *svc->get(Context(), "app", "u", "s");
  ASSERT_EQ(session->events().size(), 2u);  // the user's message and the final answer
  EXPECT_EQ(session->events()[1].text(), "Hello");
}

// A failed model call ends the run with the error's own text, without added context. An
// after-model callback that returns a response turns the same failure into a normal answer.
TEST(LlmAgent, ModelErrorsEndTheRunUnlessAnAfterModelCallbackReplacesThem) {
  auto failing = ScriptedModel::make({Reply::fail(Error("openai: 500 Internal Server Error: boom"))});
  auto runner = make_runner(make_agent({.model = failing}));
  auto r = run(runner, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "openai: 500 Internal Server Error: boom");

  auto failing2 = ScriptedModel::make({Reply::fail(Error("down"))});
  AfterModelCallback rescue = [](CallbackContext&, const genai::LLMResponse* resp,
                                 const Error* err) -> Replacement<genai::LLMResponse> {
    EXPECT_EQ(resp, nullptr);
    // After-model callbacks also run for successful calls, where the error is null and must not be
    // dereferenced.
    if (!err) return std::nullopt;
    genai::LLMResponse out;
    out.content = genai::Content::model_text("model unavailable: " + err->message());
    return out;
  };
  auto runner2 = make_runner(make_agent({.model = failing2, .after_model_callbacks = {rescue}}));
  auto r2 = run(runner2, "x");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->back().text(), "model unavailable: down");
}

// Differs from a failed call: here the model does answer, and the answer reports an error. The
// run's status is ok, and the code and message travel in the event.
TEST(LlmAgent, ReportedModelErrorEndsTheTurnWithAnErrorEvent) {
  auto model = ScriptedModel::make({Reply::reported_error("429", "rate limited")});
  auto runner = make_runner(make_agent({.model = model}));
  auto events = run(runner, "x");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].error_code, "429");
  EXPECT_EQ((*events)[0].error_message, "rate limited");
}

// An answer cut off at the output limit, as the providers report it: the
// partial text stays, a cut-off tool call has been dropped.
Reply truncated_answer(const std::string& text) {
  // The text is captured by value because the reply is computed during the run, long after this
  // function has returned.
  return Reply::compute([text](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
    genai::LLMResponse r;
    r.content = genai::Content::model_text(text);
    r.finish_reason = std::string(genai::kFinishMaxTokens);
    // Sets the same value as finish reason and as error code, so the test can tell them apart
    // later: a handled truncation loses its error code but keeps its finish reason.
    r.error_code = std::string(genai::kFinishMaxTokens);
    // The part about the dropped call has to reach the model, so the test looks for it again in
    // the note.
    r.error_message = "test: the model's output was truncated; tool call \"Write\" was not run";
    return r;
  });
}

// A truncated answer is retried once within the same run. The first case recovers on the retry; in
// the second the retry is cut off too and its error is reported to the consumer.
TEST(LlmAgent, TruncatedAnswerIsAskedForOnceMoreWithANote) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    size_t model_calls;
    std::string last_text;
    std::string last_error_code;
  };
  std::vector<Case> cases;
  cases.push_back({"second answer whole", {}, 2, "done", ""});
  cases.back().replies.push_back(truncated_answer("Here is the fi"));
  cases.back().replies.push_back(Reply::text("done"));
  cases.push_back({"second answer cut off too", {}, 2, "still too lo", "MAX_TOKENS"});
  cases.back().replies.push_back(truncated_answer("Here is the fi"));
  cases.back().replies.push_back(truncated_answer("still too lo"));
  // A spare reply that a third attempt would use. It stays unused because only one retry is made.
  cases.back().replies.push_back(Reply::text("never asked"));
  // Not const, since the replies are moved out of each case into its model.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = ScriptedModel::make(std::move(c.replies));
    auto runner = make_runner(make_agent({.model = model}));
    auto events = run(runner, "write the file");
    ASSERT_TRUE(events.ok()) << events.error().message();
    EXPECT_EQ(model->calls(), c.model_calls);
    ASSERT_EQ(events->size(), 3u);
    // The cut-off answer is recorded without an error: it was handled here.
    EXPECT_EQ((*events)[0].text(), "Here is the fi");
    // Only the truncation that led to a retry has its error cleared. The retry's own error code
    // stays, which is what last_error_code checks with "MAX_TOKENS".
    EXPECT_EQ((*events)[0].error_code, "");
    EXPECT_EQ((*events)[0].finish_reason, "MAX_TOKENS");
    // Then the note to the model, then the new answer.
    EXPECT_EQ((*events)[1].author, "user");
    // The note joins a fixed explanation with the details from the answer's error message, so the
    // model learns both the reason and which call was dropped.
    EXPECT_NE((*events)[1].text().find("cut off because it reached the output token limit"), std::string::npos);
    EXPECT_NE((*events)[1].text().find("tool call \"Write\" was not run"), std::string::npos);
    EXPECT_EQ((*events)[2].text(), c.last_text);
    EXPECT_EQ((*events)[2].error_code, c.last_error_code);
    // The second request carries the cut-off answer and the note.
    auto reqs = model->requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& contents = reqs[1].contents;
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[1].role, "model");
    EXPECT_EQ(contents[2].role, "user");
    ASSERT_EQ(contents[2].parts.size(), 1u);
    // The note is yielded as an event and sent to the model with identical text, so the recorded
    // conversation matches what the model saw.
    EXPECT_EQ(contents[2].parts[0].text, (*events)[1].text());
  }
}

// Cancels at two points: inside a model call and inside a tool. Both runs end with a Cancelled
// error.
TEST(LlmAgent, CancellingTheRequestContextStopsARunningTurnPromptly) {
  // A model call that only ends with its context.
  {
    auto model = ScriptedModel::make({Reply::hang()});
    auto runner = make_runner(make_agent({.model = model}));
    auto [ctx, cancel] = with_cancel(Context());
    // The init-capture gives the thread its own copy of the cancel function instead of a reference
    // to the structured binding.
    std::thread canceller([&, cancel = cancel] {
      // Cancels only after the model has been called, so the test hits a call in progress and not
      // the setup before it.
      EXPECT_TRUE(model->wait_for_calls(1, 10s));
      cancel();
    });
    auto r = run(runner, "x", {}, ctx);
    // Joins before the ASSERT below. A failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the whole program.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  }
  // A tool that waits on its context: the results are stored, the model is
  // not called again.
  {
    // Set on the tool's thread and polled by the canceller, hence atomic.
    std::atomic<bool> started{false};
    auto wait_tool = make_tool("wait", [&](ToolContext& tc, const json&) -> Result<json> {
      started = true;
      // sleep_for returns false when the context ends before the time is up. The 60 seconds are
      // never meant to pass; they only make a missed cancellation visible.
      if (!tc.context().sleep_for(60s)) return Error("wait: interrupted");
      return json{{"result", "slept"}};
    });
    auto model = ScriptedModel::make({Reply::calls({call("wait", {}, "w1")}), Reply::text("never")});
    auto svc = make_in_memory_session_service();
    auto runner = *Runner::create({.app_name = "app",
                                   .agent = make_agent({.model = model, .tools = {wait_tool}}),
                                   .session_service = svc,
                                   .auto_create_session = true});
    auto [ctx, cancel] = with_cancel(Context());
    std::thread canceller([&, cancel = cancel] {
      // Waits for the tool to start, but for a bounded number of 1 ms polls. If it never starts,
      // cancel is still called and the run can end.
      for (int i = 0; i < 10000 && !started; ++i) std::this_thread::sleep_for(1ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = runner->run_collect(ctx, "u", "s", genai::Content::user_text("x"));
    canceller.join();
    ASSERT_FALSE(r.ok());
    // The interrupted tool reports an ordinary error, yet the run as a whole ends as Cancelled
    // because its context is over.
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
    // The limit lies well below the tool's 60 seconds, so sleeping to the end fails this check,
    // while a slow machine still has plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(model->calls(), 1u);
    // Every call of the stored conversation has its result.
    auto session = *svc->get(Context(), "app", "u", "s");
    auto events = session->events();
    // The user's message, the call and its result. The result is stored although the context was
    // already cancelled; otherwise the next turn would start from a call without an answer.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(responses(events[2])[0].response, (json{{"error", "wait: interrupted"}}));
  }
}

// State set through a ToolContext can be read back at once within the same call, and it is in the
// session when the run is over.
TEST(LlmAgent, ToolStateChangesAreStoredWithTheResults) {
  auto tool = make_tool("remember",
                        [](ToolContext& tc, const json& a) -> Result<json> {
                          // The session is new, so no value exists before the tool sets one.
                          EXPECT_FALSE(tc.state_get("k").has_value());
                          tc.state_set("k", a["v"]);
                          EXPECT_EQ(*tc.state_get("k"), a["v"]);
                          return json::object();
                        },
                        {arg::string("v", "")});
  auto model = ScriptedModel::make({Reply::calls({call("remember", {{"v", "x"}})}), Reply::text("ok")});
  auto svc = make_in_memory_session_service();
  auto runner = *Runner::create({.app_name = "app",
                                 .agent = make_agent({.model = model, .tools = {tool}}),
                                 .session_service = svc,
                                 .auto_create_session = true});
  ASSERT_TRUE(runner->run_collect(Context(), "u", "s", genai::Content::user_text("x")).ok());
  auto session = *svc->get(Context(), "app", "u", "s");
  // Reads from a session fetched after the run, so the value must have gone through the service
  // and not just lived in the tool's context.
  EXPECT_EQ(session->state_value("k"), json("x"));
}

// Returns a differently named tool each time it is asked: "gen1", then "gen2". The name in a
// recorded request therefore tells which resolution it came from.
class CountingToolset : public Toolset {
 public:
  std::string name() const override { return "counting"; }
  Result<std::vector<ToolPtr>> tools(CallbackContext&) override {
    ++resolved;
    return std::vector<ToolPtr>{make_tool("gen" + std::to_string(resolved),
                                          [](ToolContext&, const json&) -> Result<json> { return json::object(); })};
  }
  int resolved = 0;
};

// Two model calls make exactly two resolutions; running the call to gen1 in between does not cause
// a third.
TEST(LlmAgent, ToolsetsResolveToToolsForEveryModelCall) {
  auto ts = std::make_shared<CountingToolset>();
  auto model = ScriptedModel::make({Reply::calls({call("gen1", {}, "c")}), Reply::text("ok")});
  auto runner = make_runner(make_agent({.model = model, .toolsets = {ts}}));
  auto events = run(runner, "x");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(ts->resolved, 2);
  auto reqs = model->requests();
  EXPECT_EQ(testmodel::declared_tools(reqs[0]), std::vector<std::string>{"gen1"});
  // Holds gen2 alone: tools of an earlier resolution are not carried over into the next request.
  EXPECT_EQ(testmodel::declared_tools(reqs[1]), std::vector<std::string>{"gen2"});
}

TEST(LlmAgent, ConstructionErrors) {
  auto model = ScriptedModel::make();
  // Calls make_llm_agent directly, as make_agent would replace the empty name with "lead" and hide
  // the refusal.
  EXPECT_FALSE(make_llm_agent({.name = "", .model = model}).ok());
  EXPECT_FALSE(make_llm_agent({.name = "user", .model = model}).ok());
  EXPECT_FALSE(make_llm_agent({.name = "a"}).ok());
  auto sub = make_agent({.name = "sub", .model = model});
  auto parent = make_llm_agent({.name = "p", .model = model, .sub_agents = {sub}});
  ASSERT_TRUE(parent.ok());
  // Adoption is visible from the sub-agent's side: parent() returns a plain pointer to the agent
  // that took it in.
  EXPECT_EQ(sub->parent(), parent->get());
  auto second = make_llm_agent({.name = "q", .model = model, .sub_agents = {sub}});
  ASSERT_FALSE(second.ok());
  // The message names both sides, the agent being built and the current owner, so "p" must still
  // be alive when "q" is refused.
  EXPECT_EQ(second.error().message(), "agent \"q\": sub-agent \"sub\" already belongs to agent \"p\"");
}

// A tool hands over by naming the target in its actions. The named sub-agent then answers within
// the same run, using its own model.
TEST(LlmAgent, ToolCanTransferTheConversationToASubAgent) {
  auto helper_model = ScriptedModel::make({Reply::text("helper here")});
  auto helper = make_agent({.name = "helper", .model = helper_model});
  auto hand = make_tool("hand_over", [](ToolContext& tc, const json&) -> Result<json> {
    tc.actions().transfer_to_agent = "helper";
    return json::object();
  });
  // The lead has a single scripted reply, because the helper's answer, not another one from the
  // lead, is to close the run.
  auto model = ScriptedModel::make({Reply::calls({call("hand_over")})});
  auto runner = make_runner(make_agent({.model = model, .tools = {hand}, .sub_agents = {helper}}));
  auto events = run(runner, "x");
  ASSERT_TRUE(events.ok()) << events.error().message();
  EXPECT_EQ(events->back().author, "helper");
  EXPECT_EQ(events->back().text(), "helper here");
  EXPECT_EQ(helper_model->calls(), 1u);
}

TEST(Runner, SessionsPluginsAndStopping) {
  auto model = ScriptedModel::make();
  // The fallback answers every call, so the runs below need no script of a matching length.
  model->set_fallback(Reply::text("answer"));
  auto agent = make_agent({.model = model});
  // Without automatic creation a missing session is an error.
  auto svc = make_in_memory_session_service();
  // Leaves out auto_create_session, so a run against an unknown session id has to fail instead of
  // starting an empty conversation.
  auto strict = *Runner::create({.app_name = "app", .agent = agent, .session_service = svc});
  auto missing = strict->run_collect(Context(), "u", "nope", genai::Content::user_text("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(), "session \"nope\" not found");
  ASSERT_TRUE(svc->create(Context(), {.app_name = "app", .user_id = "u", .session_id = "s1"}).ok());
  // The same runner works once the session exists, which ties the failure above to the missing
  // session alone.
  EXPECT_TRUE(strict->run_collect(Context(), "u", "s1", genai::Content::user_text("x")).ok());

  // Plugins: message replacement, early answer, after-run always.
  std::vector<std::string> order;
  auto p1 = std::make_shared<Plugin>();
  p1->name = "first";
  p1->on_user_message = [&](InvocationContext&, const genai::Content& m) -> Replacement<genai::Content> {
    order.push_back("message:" + m.text());
    // The replacement stands for the user's message from here on: the before_run callback below
    // sees "rewritten", not "hello".
    return genai::Content::user_text("rewritten");
  };
  p1->before_run = [&](InvocationContext& ictx) -> Replacement<genai::Content> {
    order.push_back("before_run:" + ictx.agent_name() + ":" + ictx.user_content->text());
    return std::nullopt;
  };
  p1->after_run = [&](InvocationContext&) { order.push_back("after_run"); };
  int closes = 0;
  p1->close = [&]() -> Status {
    ++closes;
    return ok_status();
  };
  auto p2 = std::make_shared<Plugin>();
  p2->name = "second";
  p2->on_user_message = [&](InvocationContext&, const genai::Content&) -> Replacement<genai::Content> {
    // Plugin p2 comes after p1, so it must not be asked once p1 has replaced the message.
    ADD_FAILURE() << "chain went on after a replacement";
    return std::nullopt;
  };
  p2->before_run = [&](InvocationContext&) -> Replacement<genai::Content> {
    // Content returned from before_run becomes the whole answer of the run, and the agent is not
    // started.
    return genai::Content::model_text("early");
  };
  auto runner = make_runner(agent, {p1, p2});
  // The model already served the successful strict run, so the check compares with the count taken
  // here and not with zero.
  size_t calls_before = model->calls();
  auto events = run(runner, "hello");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].text(), "early");
  EXPECT_EQ(model->calls(), calls_before);
  // after_run is called although the agent never ran, so cleanup placed there also happens after
  // an early answer.
  EXPECT_EQ(order, (std::vector<std::string>{"message:hello", "before_run:lead:rewritten", "after_run"}));
  ASSERT_TRUE(runner->close().ok());
  // Closing again succeeds and does nothing: the plugin's close is called once in total.
  ASSERT_TRUE(runner->close().ok());
  EXPECT_EQ(closes, 1);

  // Duplicate plugin names are refused.
  auto dup = Runner::create({.app_name = "app", .agent = agent, .session_service = svc, .plugins = {p1, p1}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "runner: duplicate plugin name \"first\"");

  // A handler that stops reading ends the run quietly.
  auto looping = ScriptedModel::make();
  // Every answer asks for the tool again, so this run has no end of its own and stops only when
  // the handler refuses more events.
  looping->set_fallback(Reply::calls({call("t")}));
  auto t = make_tool("t", [](ToolContext&, const json&) -> Result<json> { return json::object(); });
  auto stop_runner = make_runner(make_agent({.model = looping, .tools = {t}}));
  int seen = 0;
  // The handler returns true for the first two events and false for the third. Those are a call,
  // its result and the next call, hence two model calls; the status is ok because stopping to read
  // is not an error.
  Status st = stop_runner->run(Context(), "u", "s", genai::Content::user_text("x"), {},
                               [&](const Event&) { return ++seen < 3; });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(looping->calls(), 2u);
}

// An agent wrapped as a tool takes one required "request" string and returns its answer under
// "result". The caller sees a plain tool call.
TEST(AgentTool, RunsTheAgentInItsOwnSessionAndReturnsItsAnswer) {
  auto sub_model = ScriptedModel::make({Reply::stream({"sub ", "answer"})});
  auto sub = make_agent({.name = "researcher", .description = "Finds things.", .model = sub_model});
  auto tool = make_agent_tool(sub);
  auto decl = tool->declaration();
  ASSERT_TRUE(decl);
  EXPECT_EQ(decl->name, "researcher");
  EXPECT_EQ(decl->description, "Finds things.");
  EXPECT_EQ(decl->parameters->required, std::vector<std::string>{"request"});

  auto lead_model = ScriptedModel::make(
      {Reply::calls({call("researcher", {{"request", "find x"}}, "c1")}), Reply::text("lead done")});
  auto svc = make_in_memory_session_service();
  auto runner = *Runner::create({.app_name = "app",
                                 .agent = make_agent({.model = lead_model, .tools = {tool}}),
                                 .session_service = svc,
                                 .auto_create_session = true});
  auto events = runner->run_collect(Context(), "u", "s", genai::Content::user_text("please research"));
  ASSERT_TRUE(events.ok()) << events.error().message();
  // The streamed pieces "sub " and "answer" appear once in the result. Adding the partial events
  // to the complete one would double the text.
  EXPECT_EQ(responses((*events)[1])[0].response, (json{{"result", "sub answer"}}));
  EXPECT_EQ(events->back().text(), "lead done");
  // The sub-agent saw only its request, streamed, and the lead's session holds none of its events.
  auto sub_reqs = sub_model->requests();
  ASSERT_EQ(sub_reqs.size(), 1u);
  // Only the request text reaches the sub-agent; the lead's "please research" does not.
  ASSERT_EQ(sub_reqs[0].contents.size(), 1u);
  EXPECT_EQ(sub_reqs[0].contents[0].text(), "find x");
  EXPECT_EQ(sub_model->stream_flags(), std::vector<bool>{true});
  auto session = *svc->get(Context(), "app", "u", "s");
  for (const auto& e : session->events()) EXPECT_NE(e.author, "researcher");
}

// The lead first sends a number where a string is required, then a valid request. The refused call
// does not end the turn in spite of skip_summarization, so the model gets a chance to correct
// itself.
TEST(AgentTool, SkipSummarizationEndsTheCallersTurnAndBadArgumentsAreRefused) {
  auto sub_model = ScriptedModel::make({Reply::text("final words")});
  auto sub = make_agent({.name = "writer", .model = sub_model});
  auto tool = make_agent_tool(sub, {.skip_summarization = true});
  auto lead_model = ScriptedModel::make({Reply::calls({call("writer", {{"request", 5}}, "bad")}),
                                         Reply::calls({call("writer", {{"request", "go"}})}), Reply::text("never")});
  auto runner = make_runner(make_agent({.model = lead_model, .tools = {tool}}));
  auto events = run(runner, "write");
  ASSERT_TRUE(events.ok()) << events.error().message();
  EXPECT_EQ(responses((*events)[1])[0].response,
            (json{{"error", "invalid arguments: field \"request\": want string, got integer"}}));
  EXPECT_EQ(responses(events->back())[0].response, (json{{"result", "final words"}}));
  // One call produced the bad request and one the good request. The third reply stays unused
  // because the successful call ended the turn.
  EXPECT_EQ(lead_model->calls(), 2u);
  // The bad request was refused before the sub-agent started, so its model was asked only for the
  // good one.
  EXPECT_EQ(sub_model->calls(), 1u);
}

// A failure inside the sub-agent stays inside the tool call: the lead receives it as an error
// result, prefixed with the agent's name, and its own run goes on.
TEST(AgentTool, SubAgentFailureBecomesTheToolsError) {
  auto sub = make_agent({.name = "flaky", .model = ScriptedModel::make({Reply::fail(Error("model down"))})});
  auto tool = make_agent_tool(sub);
  auto lead_model = ScriptedModel::make({Reply::calls({call("flaky", {{"request", "x"}})}), Reply::text("ok")});
  auto runner = make_runner(make_agent({.model = lead_model, .tools = {tool}}));
  auto events = run(runner, "x");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(responses((*events)[1])[0].response, (json{{"error", "agent \"flaky\": model down"}}));
}

TEST(MultiAgentLoader, FindsAgentsByNameAndRefusesDuplicates) {
  auto model = ScriptedModel::make();
  auto lead = make_agent({.name = "lead", .model = model});
  auto a = make_agent({.name = "a", .model = model});
  auto b = make_agent({.name = "b", .model = model});
  auto l = MultiAgentLoader::create(lead, {a, b});
  ASSERT_TRUE(l.ok());
  // Compares shared pointers, so load must return the very agent that was registered and not an
  // equal one.
  EXPECT_EQ(*l->load("lead"), lead);
  // The root comes first, then the others in the order given.
  EXPECT_EQ(l->list(), (std::vector<std::string>{"lead", "a", "b"}));
  EXPECT_EQ(*l->load("b"), b);
  EXPECT_TRUE(l->load("c").error().is(ErrorKind::NotFound));
  // The second "a" is a different object, so the refusal rests on the name and not on the pointer.
  auto dup = MultiAgentLoader::create(lead, {a, make_agent({.name = "a", .model = model})});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "agent loader: duplicate agent name \"a\"");
}

}  // namespace
}  // namespace ruvak::runtime
