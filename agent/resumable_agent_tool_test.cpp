/*
 * Exercises the tool from outside, with scripted models in place of a real one and a clock that
 * moves only when told to. The counting model reveals how much history reached it: "turns=2"
 * proves that a conversation went on, "turns=1" that a new one began. The concurrency tests use
 * models that block on a condition variable until `open` is set, which holds sessions in use for
 * as long as a test needs. The fixture builds agent and tool and makes the calls.
 */
#include "agent/resumable_agent_tool.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/routing_fixture_test.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

using testing::DirectCall;
using testmodel::Reply;
using testmodel::ScriptedModel;
using namespace std::chrono_literals;

// The sub-agent's model answers "turns=N: <request>", N being the number of
// user messages in the conversation it was sent.
std::shared_ptr<ScriptedModel> counting_model() {
  auto m = ScriptedModel::make();
  m->set_responder([](const genai::LLMRequest& req, size_t) {
    int n = 0;
    for (const auto& c : req.contents) {
      // Model answers and user entries without text are not counted. The second request of a
      // session carries question, answer, question and so gives 2.
      if (c.role == "user" && !c.text().empty()) ++n;
    }
    return Reply::text("turns=" + std::to_string(n) + ": " + testmodel::last_user_text(req));
  });
  return m;
}

// The tool's clock captures `this`, so a fixture must stay in place and outlive the calls made
// through it. The mutex is there because threads of the concurrency tests read the clock while
// they run.
struct ResumableAgentToolFixture {
  explicit ResumableAgentToolFixture(genai::ModelPtr model) {
    runtime::LlmAgentConfig cfg;
    cfg.name = "researcher";
    cfg.description = "Finds things.";
    cfg.model = std::move(model);
    auto agent = runtime::make_llm_agent(std::move(cfg));
    EXPECT_TRUE(agent.ok());
    auto t = make_resumable_agent_tool(*agent);
    EXPECT_TRUE(t.ok());
    // The factory returns the base pointer; set_clock and sessions_held need the concrete type.
    tool = std::dynamic_pointer_cast<ResumableAgentTool>(*t);
    tool->set_clock([this] {
      std::lock_guard<std::mutex> l(mu);
      return now;
    });
  }
  // Moving the clock drops nothing by itself. Expired sessions go at the next call that resolves a
  // session.
  void advance(Clock::duration d) {
    std::lock_guard<std::mutex> l(mu);
    now += d;
  }
  Result<nlohmann::json> call(nlohmann::json args, const std::string& session = "lead-session") {
    DirectCall dc(session);
    return dc.run(*tool, args);
  }
  std::shared_ptr<ResumableAgentTool> tool;
  std::mutex mu;
  // Starts well past zero, so the sweep's cutoff of now minus 30 minutes is still a positive time,
  // 99.5 hours at the start.
  Clock::time_point now = Clock::time_point() + 100h;
};

// The result text the model reads: the answer, then the handle.
std::string with_handle(const std::string& text, const nlohmann::json& out) {
  // Has to match the suffix that run appends, blank line included.
  return text + "\n\n[session: " + out.value("session", "") + "]";
}

TEST(ResumableAgentTool, ContinuesTheConversationOfAReturnedHandle) {
  ResumableAgentToolFixture f(counting_model());
  auto first = f.call({{"request", "find A"}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string handle = first->value("session", "");
  ASSERT_FALSE(handle.empty());
  EXPECT_EQ(first->value("result", ""), with_handle("turns=1: find A", *first));

  // The blanks around the handle check that it is trimmed before the lookup; untrimmed it would be
  // unknown and give "turns=1".
  auto second = f.call({{"request", "and B"}, {"resume_session", "  " + handle + " "}});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->value("session", ""), handle);
  EXPECT_EQ(second->value("result", ""), with_handle("turns=2: and B", *second));

  auto fresh = f.call({{"request", "other"}});
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->value("session", ""), handle);
  EXPECT_EQ(fresh->value("result", ""), with_handle("turns=1: other", *fresh));
  // Three calls leave two sessions, because the resumed one reuses its entry.
  EXPECT_EQ(f.tool->sessions_held(), 2u);

  // A handle that names no held session starts afresh with a new handle.
  auto unknown = f.call({{"request", "x"}, {"resume_session", "no-such-session"}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_NE(unknown->value("session", ""), "no-such-session");
  EXPECT_EQ(unknown->value("result", ""), with_handle("turns=1: x", *unknown));
}

TEST(ResumableAgentTool, ArgumentsBecomeTheMessage) {
  auto model = counting_model();
  ResumableAgentToolFixture f(model);
  struct Case {
    const char* what;
    nlohmann::json args;
    std::string message;  // empty: the call fails with `error`
    std::string error;
  };
  // The message is the bare string only when `request` is a string and stands alone. In the second
  // case "depth" comes before "request" because the keys are sorted, not in the order they were
  // given.
  const Case cases[] = {
      {"request alone", {{"request", "plain <text>"}}, "plain <text>", ""},
      {"request and more", {{"request", "q"}, {"depth", 2}}, R"({"depth":2,"request":"q"})", ""},
      {"request not a string", {{"request", 5}}, R"({"request":5})", ""},
      {"only a handle", {{"resume_session", "h"}}, "", R"(sub-agent "researcher": missing 'request')"},
      {"nothing", nlohmann::json::object(), "", R"(sub-agent "researcher": missing 'request')"},
      {"a string", "find it", "", R"(resumable sub-agent "researcher" expects object arguments, got string)"},
      {"a list", nlohmann::json::array({1}), "",
       R"(resumable sub-agent "researcher" expects object arguments, got array)"},
      // What the provider hands over when the model wrote no JSON object.
      {"written as a JSON string",
       {{"_raw", R"("find it")"}},
       "",
       R"(resumable sub-agent "researcher" expects object arguments, got string)"},
      {"written as broken JSON",
       {{"_raw", R"({"request":"fi)"}},
       "",
       R"(resumable sub-agent "researcher" expects object arguments, got text that is not JSON)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rejected arguments must fail before the model is asked, so its call count may not change.
    size_t before = model->calls();
    auto out = f.call(c.args);
    if (c.message.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), c.error);
      EXPECT_EQ(model->calls(), before);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(testmodel::last_user_text(model->requests().back()), c.message);
  }
}

// One thread keeps a session busy inside the model while the main thread tries to resume it.
TEST(ResumableAgentTool, RefusesToResumeARunningSession) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto model = ScriptedModel::make();
  model->set_responder([&](const genai::LLMRequest& req, size_t i) {
    // The first call answers at once and so yields a handle. Later calls block until `open` is
    // set.
    if (i == 0) return Reply::text("first");
    return Reply::compute(
        [&, q = testmodel::last_user_text(req)](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
          std::unique_lock<std::mutex> l(mu);
          // The predicate is checked before waiting, so the third request, made after `open` is
          // set, passes straight through.
          cv.wait(l, [&] { return open; });
          genai::LLMResponse r;
          r.content = genai::Content::model_text("later " + q);
          r.turn_complete = true;
          return r;
        });
  });
  ResumableAgentToolFixture f(model);
  auto first = f.call({{"request", "start"}});
  ASSERT_TRUE(first.ok());
  const std::string handle = first->value("session", "");

  std::optional<Result<nlohmann::json>> running;
  std::thread th([&] { running.emplace(f.call({{"request", "continue"}, {"resume_session", handle}})); });
  // Once the second model call has begun, the thread must have reserved the session, so the
  // refusal below does not depend on timing.
  ASSERT_TRUE(model->wait_for_calls(2, 30s));
  // The refusal comes from resolve_session. Had this call reached the model, it would block there,
  // as nothing has set `open` yet.
  auto refused = f.call({{"request", "again"}, {"resume_session", handle}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "sub-agent session \"" + handle + "\" is already running; wait for it to finish before resuming it");
  {
    std::lock_guard<std::mutex> l(mu);
    open = true;
  }
  cv.notify_all();
  // The join comes before `running` is read, because the thread writes it.
  th.join();
  ASSERT_TRUE(running && running->ok());
  EXPECT_EQ((*running)->value("result", ""), with_handle("later continue", **running));
  // Free again once the call returned.
  auto after = f.call({{"request", "third"}, {"resume_session", handle}});
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->value("session", ""), handle);
}

TEST(ResumableAgentTool, ForgetsSessionsIdleTooLong) {
  ResumableAgentToolFixture f(counting_model());
  auto first = f.call({{"request", "a"}});
  ASSERT_TRUE(first.ok());
  const std::string handle = first->value("session", "");
  // 29 minutes is within the limit, and this resume renews last_used.
  f.advance(29min);
  auto kept = f.call({{"request", "b"}, {"resume_session", handle}});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->value("session", ""), handle);
  EXPECT_EQ(kept->value("result", ""), with_handle("turns=2: b", *kept));

  // Measured from the renewal, not from creation: 30 minutes and 1 second is just past the limit.
  f.advance(30min + 1s);
  auto expired = f.call({{"request", "c"}, {"resume_session", handle}});
  ASSERT_TRUE(expired.ok());
  EXPECT_NE(expired->value("session", ""), handle);
  EXPECT_EQ(expired->value("result", ""), with_handle("turns=1: c", *expired));
  // The expired entry was swept in the same call that created its replacement, so only that one is
  // left.
  EXPECT_EQ(f.tool->sessions_held(), 1u);
}

TEST(ResumableAgentTool, HoldsAtMost32DroppingTheLeastRecentlyUsed) {
  ResumableAgentToolFixture f(counting_model());
  std::vector<std::string> handles;
  for (int i = 0; i < 32; ++i) {
    auto out = f.call({{"request", "r" + std::to_string(i)}});
    ASSERT_TRUE(out.ok());
    handles.push_back(out->value("session", ""));
    // One second between calls gives each session its own last_used, which makes the eviction
    // order definite.
    f.advance(1s);
  }
  // Touch the oldest, so the second oldest is now the least recently used.
  ASSERT_EQ(f.call({{"request", "again"}, {"resume_session", handles[0]}})->value("session", ""), handles[0]);
  f.advance(1s);
  EXPECT_EQ(f.tool->sessions_held(), 32u);
  // This is the 33rd entry, so one idle session has to go, and it is session 1.
  auto extra = f.call({{"request", "extra"}});
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(f.tool->sessions_held(), 32u);
  // Asking for the dropped handle creates another session, which pushes out session 2 in turn.
  // Session 0 survives that as well.
  auto gone = f.call({{"request", "back"}, {"resume_session", handles[1]}});
  ASSERT_TRUE(gone.ok());
  EXPECT_NE(gone->value("session", ""), handles[1]);
  auto still = f.call({{"request", "still"}, {"resume_session", handles[0]}});
  EXPECT_EQ(still->value("session", ""), handles[0]);
}

// The cap gives way when there is no idle session to drop: 33 calls run at once against a limit of
// 32.
TEST(ResumableAgentTool, SessionsInUseAreNeverDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto model = ScriptedModel::make();
  model->set_responder([&](const genai::LLMRequest&, size_t) {
    return Reply::compute([&](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return open; });
      genai::LLMResponse r;
      r.content = genai::Content::model_text("ok");
      r.turn_complete = true;
      return r;
    });
  });
  ResumableAgentToolFixture f(model);
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes a slot of its own and the vector never reallocates under
  // them.
  std::vector<std::optional<Result<nlohmann::json>>> outs(33);
  for (int i = 0; i < 33; ++i) {
    threads.emplace_back([&, i] { outs[i].emplace(f.call({{"request", "r"}})); });
  }
  // With 33 model calls under way, all 33 sessions are reserved and none can have been released,
  // since the gate is still shut.
  ASSERT_TRUE(model->wait_for_calls(33, 60s));
  EXPECT_EQ(f.tool->sessions_held(), 33u);
  {
    std::lock_guard<std::mutex> l(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (auto& o : outs) ASSERT_TRUE(o && o->ok());
  // Finishing a call only clears its in_use flag; eviction runs when a new session is created.
  EXPECT_EQ(f.tool->sessions_held(), 33u);
  // The next new session brings the count back to 32.
  ASSERT_TRUE(f.call({{"request", "one more"}}).ok());
  // The new session made it 34, so the loop dropped two idle ones. The clock never moved and their
  // last_used are equal, but the new one was in use and could not be picked.
  EXPECT_EQ(f.tool->sessions_held(), 32u);
}

TEST(ResumableAgentTool, FailuresAndEmptyRuns) {
  // The replies are used in order, one for each call below: an error reported by the model, a
  // finished turn without content, and a model call that fails.
  auto model = ScriptedModel::make({Reply::reported_error("SAFETY", "blocked"),
                                    Reply::compute([](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
                                      genai::LLMResponse r;
                                      r.turn_complete = true;
                                      return r;
                                    }),
                                    Reply::fail(Error("openai: 500 Internal Server Error"))});
  ResumableAgentToolFixture f(model);
  auto failed = f.call({{"request", "x"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), R"(resumable sub-agent "researcher" error (code "SAFETY"): blocked)");
  EXPECT_EQ(f.tool->sessions_held(), 1u);  // kept, and free to resume

  auto empty = f.call({{"request", "y"}});
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  // No content event arrived, so the answer holds the handle and no "result" key at all.
  EXPECT_TRUE(empty->contains("session"));
  EXPECT_FALSE(empty->contains("result"));

  auto broken = f.call({{"request", "z"}});
  ASSERT_FALSE(broken.ok());
  // This failure comes back through the status of the run and is wrapped, so it lacks the "error
  // (code ...)" form of the first one.
  EXPECT_TRUE(broken.error().message().starts_with(R"(resumable sub-agent "researcher": )"))
      << broken.error().message();
  EXPECT_TRUE(str::contains(broken.error().message(), "openai: 500 Internal Server Error"));
}

TEST(ResumableAgentTool, DeclarationOffersResumeSession) {
  ResumableAgentToolFixture f(counting_model());
  const std::string note =
      "\n\nThis sub-agent keeps its session: the result includes a `session` handle. Pass that handle back as "
      "`resume_session` on a later call to CONTINUE the same conversation (it remembers its prior context and "
      "work); omit it to start fresh.";
  EXPECT_EQ(f.tool->description(), "Finds things." + note);
  EXPECT_EQ(f.tool->name(), "researcher");
  auto d = f.tool->declaration();
  ASSERT_TRUE(d && d->parameters);
  EXPECT_EQ(d->description, f.tool->description());
  // Only `request` is required; the added parameter must stay optional, or a first call could not
  // be made without a handle.
  EXPECT_EQ(d->parameters->required, std::vector<std::string>{"request"});
  ASSERT_TRUE(d->parameters->properties.count("resume_session"));
  EXPECT_EQ(d->parameters->properties.at("resume_session").type, genai::Type::String);
  EXPECT_TRUE(d->parameters->properties.count("request"));
}

}  // namespace
}  // namespace ruvak::agent
