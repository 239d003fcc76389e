/*
 * Runs the teammate tools against a JSONL mailbox in a temporary directory, with scripted models
 * supplying the tool calls. The agent is reached in three ways: through a whole runner turn,
 * through one tool run in a hand-built context, and by direct calls to its methods. Sessions "a"
 * and "b" share one Agent, so only their mailbox addresses keep them apart. Messages, names and
 * state left by one step are seen by the next, so the order of steps within a test matters.
 */
#include "internal/teammates/fsm.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::teammates {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testmodel::Reply;
using testmodel::ScriptedModel;

// User "u", session "a" and agent "leader" give "u_a:leader", the form that the expected values
// below spell out.
std::string address(std::string_view user, std::string_view session, std::string_view agent) {
  return std::string(user) + "_" + std::string(session) + ":" + std::string(agent);
}

class TeammatesTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with an empty directory and an idle agent. Backend
  // and registry share that directory.
  void SetUp() override {
    auto d = fs::make_temp_dir("fsm-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    auto b = make_jsonl_backend(dir_);
    ASSERT_TRUE(b.ok());
    backend_ = *b;
    registry_ = std::make_shared<SessionRegistry>(dir_);
    agent_ = std::make_shared<Agent>("leader", backend_, address, registry_);
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  // Each runner has its own session service, but the tools of all of them hold the same agent_.
  // Sessions are created on demand, so a turn may name one that does not exist yet.
  std::shared_ptr<runtime::Runner> runner(std::shared_ptr<ScriptedModel> model) {
    auto lead = runtime::make_llm_agent({.name = "leader", .model = std::move(model), .tools = agent_->tools()});
    EXPECT_TRUE(lead.ok());
    auto r = runtime::Runner::create({.app_name = "ruvak",
                                      .agent = *lead,
                                      .session_service = runtime::make_in_memory_session_service(),
                                      .auto_create_session = true});
    EXPECT_TRUE(r.ok());
    return *r;
  }
  // One turn of a session that makes one tool call; the call's answer.
  json turn(runtime::Runner& r, std::shared_ptr<ScriptedModel> model, const std::string& session) {
    auto events = r.run_collect(Context(), "u", session, genai::Content::user_text("go"));
    EXPECT_TRUE(events.ok()) << (events.ok() ? "" : events.error().message());
    auto reqs = model->requests();
    if (reqs.empty()) return json();
    // The tool's answer is read from the last request the model received, the one that follows the
    // tool call. This is why the scripts pair each call with a closing text reply.
    auto answers = testmodel::function_responses(reqs.back());
    return answers.empty() ? json() : answers.back().response;
  }
  // Runs one tool directly in a session of user "u".
  json call(const std::string& name, const json& args, const std::string& session) {
    runtime::InvocationContext inv;
    // The user and session ids set here are what resolve_name reads, so session "a" acts as
    // "u_a:leader".
    inv.session = std::make_shared<runtime::Session>("app", "u", session, json::object());
    runtime::ToolContext tc(inv, "c");
    for (auto& t : agent_->tools()) {
      if (t->name() == name) {
        auto r = t->run(tc, args);
        // Refused arguments and backend failures also arrive as a successful result with "Error: "
        // in the text, so this holds for them too.
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : json();
      }
    }
    ADD_FAILURE() << "no tool " << name;
    return json();
  }

  std::string dir_;
  std::shared_ptr<JsonlBackend> backend_;
  std::shared_ptr<SessionRegistry> registry_;
  std::shared_ptr<Agent> agent_;
};

TEST_F(TeammatesTest, AskTellAndCheckBetweenTwoSessions) {
  // Both sessions run an agent called "leader"; the registered names stand for addresses that
  // differ only in the session part.
  ASSERT_TRUE(registry_->register_name("alpha", address("u", "a", "leader")).ok());
  ASSERT_TRUE(registry_->register_name("beta", address("u", "b", "leader")).ok());

  // Session b tells session a; a's check finds it, then finds nothing.
  auto model_b = ScriptedModel::make({
      Reply::calls({testmodel::call("teammate_tell", {{"to", "alpha"}, {"body", "hello from b"}}, "t1")}),
      Reply::text("told"),
  });
  auto rb = runner(model_b);
  EXPECT_EQ(turn(*rb, model_b, "b"), json({{"result", "delivered"}}));
  EXPECT_EQ(agent_->state(), AgentState::Idle);

  // Three pairs of call and closing text, one pair for each of the three turns that session a
  // takes below.
  auto model_a = ScriptedModel::make({
      Reply::calls({testmodel::call("teammate_check", json::object(), "c1")}),
      Reply::text("checked"),
      Reply::calls({testmodel::call("teammate_check", json::object(), "c2")}),
      Reply::text("nothing"),
      Reply::calls({testmodel::call("teammate_ask", {{"to", "beta"}, {"question", "ready?"}}, "q1")}),
      Reply::text("asked"),
  });
  auto ra = runner(model_a);
  EXPECT_EQ(turn(*ra, model_a, "a"), json({{"message", "[u_b:leader] hello from b"}}));
  // Reading a message removes it from the mailbox, so the second check comes back empty.
  EXPECT_EQ(turn(*ra, model_a, "a"), json({{"message", "(none)"}}));

  // a asks b; b's side answers once the question has arrived.
  std::jthread answer([&] {
    // Waiting for the question first keeps b's answer from arriving before a has asked. The 20s
    // limit is shorter than the 30s that the ask itself waits.
    auto q = backend_->receive(Context(), address("u", "b", "leader"), 20s);
    // In a lambda this leaves only the lambda; the main thread carries on, and its ask would run
    // into the timeout.
    ASSERT_TRUE(q.ok() && q->has_value());
    EXPECT_EQ((*q)->from, "u_a:leader");
    EXPECT_EQ((*q)->body, "ready?");
    auto model_b2 = ScriptedModel::make({
        Reply::calls({testmodel::call("teammate_tell", {{"to", "alpha"}, {"body", "yes"}}, "t2")}),
        Reply::text("answered"),
    });
    // This turn uses the same Agent that is waiting in a's ask. It works because telling needs no
    // state transition.
    auto rb2 = runner(model_b2);
    EXPECT_EQ(turn(*rb2, model_b2, "b"), json({{"result", "delivered"}}));
  });
  json asked = turn(*ra, model_a, "a");
  answer.join();
  EXPECT_EQ(asked, json({{"reply", "[u_b:leader] yes"}}));
  EXPECT_EQ(agent_->state(), AgentState::Idle);
}

TEST_F(TeammatesTest, RefusalsAndNames) {
  // Blank arguments send nothing.
  EXPECT_EQ(call("teammate_ask", {{"to", "  "}, {"question", "q"}}, "a"),
            json({{"reply", "Error: required arguments: to and question"}}));
  // The missing body is treated like a blank one.
  EXPECT_EQ(call("teammate_tell", {{"to", "x"}}, "a"), json({{"result", "Error: required arguments: to and body"}}));
  // "x" would resolve to "u_a:x" in this session, so a delivered message would have created this
  // file.
  EXPECT_FALSE(fs::exists(dir_ + "/u_a:x.jsonl"));

  // An unregistered name is an agent of the caller's own session.
  EXPECT_EQ(call("teammate_tell", {{"to", "investigator"}, {"body", "look"}}, "a"), json({{"result", "delivered"}}));
  // A zero limit is enough, since the tell has returned and its message is already in the mailbox.
  auto m = backend_->receive(Context(), "u_a:investigator", Duration(0));
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->from, "u_a:leader");
  EXPECT_EQ((*m)->body, "look");

  // A message already waiting is taken as the reply, whoever sent it.
  ASSERT_TRUE(backend_->send(Context(), "u_a:leader", Message{"someone", "early", {}}).ok());
  EXPECT_EQ(call("teammate_ask", {{"to", "investigator"}, {"question", "q"}}, "a"),
            json({{"reply", "[someone] early"}}));

  // A back-end error comes back as text.
  EXPECT_EQ(call("teammate_tell", {{"to", "a/b"}, {"body", "x"}}, "a")["result"].get<std::string>().rfind("Error: ", 0),
            0u);

  // The list, before and after this session is registered.
  EXPECT_EQ(call("teammate_list", json::object(), "a"), json({{"sessions", json::object()}}));
  // The session had no name until now. Its address matches "u_a:leader", so the next list also
  // carries your_session_name.
  ASSERT_TRUE(registry_->register_name("alpha", "u_a:leader").ok());
  EXPECT_EQ(call("teammate_list", json::object(), "a"),
            json({{"sessions", {{"alpha", "u_a:leader"}}}, {"your_session_name", "alpha"}}));

  // Without a session, names are addresses.
  EXPECT_EQ(agent_->resolve_name(nullptr, "bob"), "bob");
  // The registry lookup comes before the session ids are needed, so it works without a context.
  EXPECT_EQ(agent_->resolve_name(nullptr, "alpha"), "u_a:leader");

  // teammate_check is left out when inbox polling is suppressed.
  auto q = std::make_shared<Agent>("leader", backend_, address, nullptr, true);
  std::vector<std::string> names;
  for (auto& t : q->tools()) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string>{"teammate_ask", "teammate_tell", "teammate_list"}));
}

TEST_F(TeammatesTest, StateMachine) {
  struct Case {
    AgentState from, to;
    bool ok;
  };
  using S = AgentState;
  // Covers the six allowed moves and at least one refused move from each state.
  std::vector<Case> cases = {
      {S::Idle, S::Requesting, true},        {S::Idle, S::Responding, true},
      {S::Idle, S::Waiting, false},          {S::Idle, S::Idle, false},
      {S::Requesting, S::Waiting, true},     {S::Requesting, S::Idle, true},
      {S::Requesting, S::Responding, false}, {S::Waiting, S::Idle, true},
      {S::Waiting, S::Requesting, false},    {S::Responding, S::Idle, true},
      {S::Responding, S::Requesting, false},
  };
  // Reaches `s` from IDLE through allowed moves.
  auto reach = [](Agent& a, S s) {
    if (s == S::Idle) return;
    if (s == S::Responding) {
      ASSERT_TRUE(a.transition(S::Responding).ok());
      return;
    }
    // Waiting cannot be entered from Idle, so the way there leads through Requesting.
    ASSERT_TRUE(a.transition(S::Requesting).ok());
    if (s == S::Waiting) {
      ASSERT_TRUE(a.transition(S::Waiting).ok());
    }
  };
  for (const auto& c : cases) {
    // A new agent for each case starts in Idle, as reach expects. It can live on the stack because
    // tools(), which needs a shared_ptr owner, is not called.
    Agent a("x", backend_, nullptr, nullptr);
    reach(a, c.from);
    auto st = a.transition(c.to);
    EXPECT_EQ(st.ok(), c.ok) << state_text(c.from) << " -> " << state_text(c.to);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(),
                fmt::format("illegal transition {} \xE2\x86\x92 {}", state_text(c.from), state_text(c.to)));
      // A refused move must leave the state where it was.
      EXPECT_EQ(a.state(), c.from);
    }
  }
  EXPECT_EQ(state_text(static_cast<AgentState>(7)), "UNKNOWN");

  // A second ask while one waits is refused.
  std::jthread first([&] {
    // Called directly, not through the tool, to use a 20s limit and set both addresses by hand.
    auto r = agent_->ask_with(Context(), "u_a:leader", "u_b:leader", "q1", 20s);
    EXPECT_TRUE(r.ok());
  });
  // Gives the other thread up to 4s, 400 rounds of 10ms, to send its question and start waiting.
  // Without this the second ask could come first and be accepted.
  for (int i = 0; i < 400 && agent_->state() != AgentState::Waiting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(agent_->state(), AgentState::Waiting);
  // The refusal comes before any claim or send, so the first ask goes on waiting undisturbed.
  EXPECT_EQ(call("teammate_ask", {{"to", "b"}, {"question", "q2"}}, "a"),
            json({{"reply", "Error: illegal transition WAITING \xE2\x86\x92 REQUESTING"}}));
  // Goes to the asker's mailbox, which the first ask claimed before it reached Waiting, and ends
  // that wait.
  ASSERT_TRUE(backend_->send(Context(), "u_a:leader", Message{"u_b:leader", "answer", {}}).ok());
  // The return to Idle happens on that thread, so the state is read only after it has finished.
  first.join();
  EXPECT_EQ(agent_->state(), AgentState::Idle);
}

}  // namespace
}  // namespace ruvak::teammates
