/*
 * Tests the per-session slot limit with an inner tool whose runs block until the test opens them
 * by id. Each blocking call gets its own thread, and the tests wait for a state, such as two runs
 * started or one call waiting, before they make the next move. That fixes the order of events
 * without relying on timing. The last test drives the same wrapper through a lead agent and
 * scripted models.
 */
#include "agent/concurrent_agent_tool.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/routing_fixture_test.hpp"
#include "base/strings.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/agent_tool.hpp"
#include "tests/support/eventually.hpp"

namespace ruvak::agent {
namespace {

using test_support::eventually;

using testing::DirectCall;
using namespace std::chrono_literals;

// An inner tool whose runs wait until the test lets them finish; it records
// the order in which runs started.
class GateTool final : public runtime::Tool {
 public:
  std::string name() const override { return "helper"; }
  std::string description() const override { return "Helps."; }
  std::optional<genai::FunctionDeclaration> declaration() const override {
    return genai::FunctionDeclaration{.name = "helper", .description = "Helps."};
  }
  // Gives the wrapper a check that can fail before a run starts: an object without "id" is
  // refused.
  Status check_args(const nlohmann::json& args) const override {
    if (!args.contains("id")) return Error("helper: missing 'id'");
    return ok_status();
  }
  Result<nlohmann::json> run(runtime::ToolContext&, const nlohmann::json& args) override {
    std::unique_lock<std::mutex> l(mu_);
    const std::string id = args.value("id", "");
    // Recorded on entry, so the list shows the order in which calls got a slot, not the order in
    // which they finished.
    started_.push_back(id);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    // The wait lets go of mu_, so several runs can be inside at once and running_ counts them all.
    // An id finished beforehand passes straight through.
    cv_.wait(l, [&] { return finish_.count(id) > 0; });
    --running_;
    // The id "fail" is the one that turns a run into an error, after it has held its slot like the
    // others.
    if (id == "fail") return Error("inner failed");
    return nlohmann::json{{"result", "done " + id}};
  }

  void finish(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    // The id stays in the set, so finish may come before or after the run it opens.
    finish_.insert(id);
    cv_.notify_all();
  }
  // Waits until `n` runs have started.
  bool wait_started(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // The time limit turns a run that never starts into a failed assertion, not a hang.
    return cv_.wait_for(l, 30s, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }
  int max_running() {
    std::lock_guard<std::mutex> l(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::set<std::string> finish_;
  int running_ = 0, max_running_ = 0;
};

// One call on its own thread, in its own tool context.
struct Call {
  // The thread keeps a pointer to this object, so a Call must stay where it was built until the
  // thread ends.
  Call(ConcurrentAgentTool& tool, std::string session, std::string id, Context ctx = Context())
      : dc(std::move(session), std::move(ctx)) {
    th = std::thread([this, &tool, id] { out.emplace(dc.run(tool, {{"id", id}})); });
  }
  ~Call() {
    // Needed because destroying a joinable std::thread ends the process; after an explicit join
    // there is nothing left to do here.
    if (th.joinable()) th.join();
  }
  void join() { th.join(); }
  DirectCall dc;
  // Written by the thread, so it may be read only after join.
  std::optional<Result<nlohmann::json>> out;
  std::thread th;
};

// Slots are handed on in the order of waiting. With two slots, a and b run while c and d queue;
// when b ends c starts, and when a ends d starts.
TEST(ConcurrentAgentTool, ExtraCallsWaitAndStartInArrivalOrder) {
  auto inner = std::make_shared<GateTool>();
  auto tool = make_concurrent_agent_tool(inner, 2);
  Call a(*tool, "s1", "a");
  Call b(*tool, "s1", "b");
  ASSERT_TRUE(inner->wait_started(2));
  Call c(*tool, "s1", "c");
  // c is waiting (it holds a reference) before d arrives.
  ASSERT_TRUE(eventually([&] { return tool->waiters("s1") == 1; }));
  Call d(*tool, "s1", "d");
  ASSERT_TRUE(eventually([&] { return tool->waiters("s1") == 2; }));
  // Both waiters are queued by now, so a count of two shows that neither got past the limit.
  EXPECT_EQ(inner->started().size(), 2u);

  // Frees exactly one slot, so the third run to start must be the head of the queue.
  inner->finish("b");
  b.join();
  ASSERT_TRUE(inner->wait_started(3));
  EXPECT_EQ(inner->started()[2], "c");
  inner->finish("a");
  a.join();
  ASSERT_TRUE(inner->wait_started(4));
  EXPECT_EQ(inner->started()[3], "d");
  inner->finish("c");
  inner->finish("d");
  c.join();
  d.join();
  for (auto* call : {&a, &b, &c, &d}) ASSERT_TRUE(call->out && call->out->ok());
  EXPECT_EQ(**c.out, (nlohmann::json{{"result", "done c"}}));
  EXPECT_EQ(inner->max_running(), 2);
  // Each call drops its reference before run returns, so after the joins the session's record must
  // be gone.
  EXPECT_EQ(tool->sessions_held(), 0u);
}

// Cancels the head of the queue and checks that the call behind it moves up. Neither running call
// finishes before the cancel, so c can only end by giving up.
TEST(ConcurrentAgentTool, CancelledWaiterGivesUpWithoutASlot) {
  auto inner = std::make_shared<GateTool>();
  auto tool = make_concurrent_agent_tool(inner, 2);
  Call a(*tool, "s1", "a");
  Call b(*tool, "s1", "b");
  ASSERT_TRUE(inner->wait_started(2));
  auto [ctx, cancel] = with_cancel(Context());
  Call c(*tool, "s1", "c", ctx);
  ASSERT_TRUE(eventually([&] { return tool->waiters("s1") == 1; }));
  Call d(*tool, "s1", "d");
  ASSERT_TRUE(eventually([&] { return tool->waiters("s1") == 2; }));
  cancel();
  c.join();
  ASSERT_TRUE(c.out.has_value());
  ASSERT_FALSE(c.out->ok());
  // The wrapper's text comes first and the context's own error follows; the error kind survives
  // the wrapping.
  EXPECT_EQ(c.out->error().message(),
            R"(sub-agent "helper": cancelled while waiting for a free slot (max_instances=2): context canceled)");
  EXPECT_TRUE(c.out->error().is(ErrorKind::Cancelled));
  // The running calls kept their slots; d still waits and gets the next one.
  EXPECT_EQ(inner->started().size(), 2u);
  // The count went from 2 to 1: c left the queue and d stayed in it.
  EXPECT_EQ(tool->waiters("s1"), 1);
  // The slot freed here must reach d; had the cancelled c kept its place, the third run would not
  // start.
  inner->finish("a");
  ASSERT_TRUE(inner->wait_started(3));
  EXPECT_EQ(inner->started()[2], "d");
  inner->finish("b");
  inner->finish("d");
  a.join();
  b.join();
  d.join();
  EXPECT_EQ(tool->sessions_held(), 0u);
}

// Both slots are free here, yet a context cancelled before the call must still be refused. The
// inner tool sees nothing, and the reference taken for the attempt is dropped again.
TEST(ConcurrentAgentTool, ACallWhoseTurnHasEndedRunsNothing) {
  auto inner = std::make_shared<GateTool>();
  auto tool = make_concurrent_agent_tool(inner, 2);
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  Call c(*tool, "s1", "c", ctx);
  c.join();
  ASSERT_TRUE(c.out.has_value());
  ASSERT_FALSE(c.out->ok());
  EXPECT_TRUE(c.out->error().is(ErrorKind::Cancelled));
  EXPECT_TRUE(inner->started().empty());
  EXPECT_EQ(tool->sessions_held(), 0u);
}

TEST(ConcurrentAgentTool, BadArgumentsAreRefusedWithoutWaitingForASlot) {
  auto inner = std::make_shared<GateTool>();
  auto tool = make_concurrent_agent_tool(inner, 1);
  Call busy(*tool, "s1", "busy");  // holds the session's only slot
  ASSERT_TRUE(inner->wait_started(1));
  DirectCall dc("s1");
  // Runs on the test's own thread while the only slot is taken: if the check came after the wait,
  // this line would block, since "busy" is finished only further down.
  auto out = dc.run(*tool, nlohmann::json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "helper: missing 'id'");
  EXPECT_EQ(tool->waiters("s1"), 0);
  inner->finish("busy");
  busy.join();
  EXPECT_EQ(inner->started(), std::vector<std::string>{"busy"});
}

// With a limit of 0, raised to 1, two runs can be active together only if each session has its own
// semaphore.
TEST(ConcurrentAgentTool, SessionsDoNotWaitForEachOther) {
  auto inner = std::make_shared<GateTool>();
  auto tool = make_concurrent_agent_tool(inner, 0);  // one slot
  Call a(*tool, "s1", "a");
  Call b(*tool, "s2", "b");
  ASSERT_TRUE(inner->wait_started(2));
  // Both runs are still blocked in the inner tool, so both session records must exist.
  EXPECT_EQ(tool->sessions_held(), 2u);
  inner->finish("a");
  inner->finish("b");
  a.join();
  b.join();
  EXPECT_EQ(tool->sessions_held(), 0u);
}

TEST(ConcurrentAgentTool, TheUsersSessionFromTheContextIsTheKey) {
  auto inner = std::make_shared<GateTool>();
  auto tool = make_concurrent_agent_tool(inner, 1);
  // Two nested runs in sub-sessions of their own, for one user session.
  Call a(*tool, "sub-1", "a", steer::with_steer_session(Context(), "user-session"));
  ASSERT_TRUE(inner->wait_started(1));
  Call b(*tool, "sub-2", "b", steer::with_steer_session(Context(), "user-session"));
  // The waiter shows up under the user's session and not under "sub-2", which proves that the two
  // sub-sessions share one slot.
  ASSERT_TRUE(eventually([&] { return tool->waiters("user-session") == 1; }));
  EXPECT_EQ(inner->started().size(), 1u);
  inner->finish("a");
  inner->finish("b");
  a.join();
  b.join();
  EXPECT_EQ(inner->started().size(), 2u);
}

// A single slot makes a leak visible: if the failed run kept it, the second call would wait for
// ever.
TEST(ConcurrentAgentTool, InnerErrorsPassThroughAndReleaseTheSlot) {
  auto inner = std::make_shared<GateTool>();
  auto tool = make_concurrent_agent_tool(inner, 1);
  // Both gates are opened in advance, so the calls can run one after the other on this thread
  // without blocking.
  inner->finish("fail");
  inner->finish("ok");
  DirectCall dc("s1");
  auto out = dc.run(*tool, {{"id", "fail"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "inner failed");
  out = dc.run(*tool, {{"id", "ok"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(tool->sessions_held(), 0u);
}

TEST(ConcurrentAgentTool, DescriptionDeclarationAndRequestPacking) {
  auto inner = std::make_shared<GateTool>();
  // Limits below 1 behave like 1, and with one slot the description has no note on parallel calls.
  for (int max : {-1, 0, 1}) {
    auto tool = make_concurrent_agent_tool(inner, max);
    EXPECT_EQ(tool->max(), 1);
    EXPECT_EQ(tool->description(), "Helps.");
  }
  auto tool = make_concurrent_agent_tool(inner, 3);
  EXPECT_EQ(tool->description(),
            "Helps.\n\nYou may call this tool SEVERAL TIMES IN THE SAME RESPONSE — one call per independent job — and "
            "the calls run in parallel (up to 3 at a time; any beyond that queue and start as slots free up). Prefer "
            "one call per question over bundling several questions into one call.");
  EXPECT_EQ(tool->name(), "helper");
  EXPECT_EQ(tool->declaration()->description, tool->description());
  EXPECT_EQ(make_concurrent_agent_tool(inner, 1)->declaration()->description, "Helps.");

  DirectCall dc("s1");
  genai::LLMRequest req;
  ASSERT_TRUE(tool->process_request(dc.tc(), req).ok());
  // The request must map the name to the wrapper; with the inner tool there, calls would go round
  // the limit.
  EXPECT_EQ(runtime::tool_from_request(req, "helper"), tool);
  ASSERT_EQ(req.function_declarations().size(), 1u);
  EXPECT_EQ(req.function_declarations()[0]->name, "helper");
  EXPECT_EQ(req.function_declarations()[0]->description, tool->description());
  // Packing the same tool into one request twice is an error, because tool names must be unique in
  // it.
  auto again = tool->process_request(dc.tc(), req);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), R"(duplicate tool: "helper")");
}

// Through the runtime: a lead's one response calls a sub-agent three times
// with two slots; all three results come back and at most two run at once.
TEST(ConcurrentAgentTool, ParallelCallsOfOneResponse) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool open = false;
  auto sub_model = testmodel::ScriptedModel::make();
  // Each sub-agent run stops inside its model call until open is set, which keeps runs overlapping
  // long enough to be counted.
  sub_model->set_responder([&](const genai::LLMRequest& req, size_t) {
    std::string q = testmodel::last_user_text(req);
    return testmodel::Reply::compute([&, q](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
      std::unique_lock<std::mutex> l(mu);
      ++running;
      // Taken under the lock on entry. The third run enters only after one of the first two has
      // left and lowered running, so the peak stays at 2.
      peak = std::max(peak, running);
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      --running;
      genai::LLMResponse r;
      r.content = genai::Content::model_text("answer to " + q);
      r.turn_complete = true;
      return r;
    });
  });
  runtime::LlmAgentConfig sc;
  sc.name = "helper";
  sc.description = "Helps.";
  sc.model = sub_model;
  auto sub = runtime::make_llm_agent(std::move(sc));
  ASSERT_TRUE(sub.ok());
  auto tool = make_concurrent_agent_tool(runtime::make_agent_tool(*sub), 2);

  auto lead_model =
      testmodel::ScriptedModel::make({testmodel::Reply::calls({testmodel::call("helper", {{"request", "q1"}}, "c1"),
                                                               testmodel::call("helper", {{"request", "q2"}}, "c2"),
                                                               testmodel::call("helper", {{"request", "q3"}}, "c3")}),
                                      testmodel::Reply::text("all done")});
  // The first scripted reply holds all three calls, so they belong to one response; the second
  // ends the lead's turn.
  testing::AgentRun lead("lead", lead_model, {tool});
  // Runs on its own thread because lead.run blocks this one until the results are in. It opens the
  // gate once two runs overlap, or after the time limit, so that runs which never overlap fail on
  // the peak and do not hang.
  std::thread opener([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 30s, [&] { return running == 2; });
    open = true;
    cv.notify_all();
  });
  auto evs = lead.run("s1", "go");
  opener.join();
  auto rs = testing::responses(evs);
  ASSERT_EQ(rs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Answer i belongs to call i, whatever order the runs finished in.
    EXPECT_EQ(rs[i].response.value("result", ""), "answer to q" + std::to_string(i + 1));
  }
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(sub_model->calls(), 3u);
}

}  // namespace
}  // namespace ruvak::agent
