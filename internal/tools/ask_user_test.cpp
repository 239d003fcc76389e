/*
 * Checks the question tool at two levels: the validation function alone, by its exact messages,
 * and the whole tool run against a real registry. The fixture's notification callback plays the
 * user, recording each question and answering at once when a test has set an answer. Without one
 * the question stays open, which the timeout test uses. The cancellation test installs callbacks
 * of its own and a helper thread, so that a failure cannot leave it waiting forever.
 */
#include "internal/tools/ask_user.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/askuser/askuser.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/eventually.hpp"

namespace ruvak::tools {
namespace {

// Rows that break two rules at once pin the order of the checks, as only the first failure is
// reported.
TEST(ValidateAskUserIn, ChecksInOrder) {
  struct Case {
    std::string kind, prompt;
    std::vector<std::string> choices;
    std::string want;  // "" for valid
  };
  const std::vector<std::string> one = {"a"}, two = {"a", "b"}, five = {"a", "b", "c", "d", "e"};
  const std::vector<Case> cases = {
      {"", "", {}, "ask_user: kind is required"},
      {"text", "q", two, ""},  // choices are not looked at for text
      {"text", "", {}, "ask_user: prompt is required"},
      {"text", " ", {}, ""},  // a prompt of blanks is not empty
      {"multi", "q", {}, "ask_user: kind \"multi\" requires at least 1 choice"},
      {"multi", "q", one, ""},
      {"single", "q", one, "ask_user: kind \"single\" requires 2-4 choices, got 1"},
      {"single", "q", five, "ask_user: kind \"single\" requires 2-4 choices, got 5"},
      {"confirm", "q", one, "ask_user: kind \"confirm\" requires 2-4 choices, got 1"},
      {"single", "q", two, ""},
      {"Single", "q", two, "ask_user: unknown kind \"Single\" (use: single, multi, text, confirm)"},
      {" single", "q", two, "ask_user: unknown kind \" single\" (use: single, multi, text, confirm)"},
      // The prompt is checked only after the kind and the choices pass.
      {"single", "", one, "ask_user: kind \"single\" requires 2-4 choices, got 1"},
      {"single", "", two, "ask_user: prompt is required"},
  };
  for (const auto& c : cases) {
    AskUserIn in;
    in.kind = c.kind;
    in.prompt = c.prompt;
    in.choices = c.choices;
    auto st = validate_ask_user_in(in);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want) << c.kind << "/" << c.prompt;
  }
}

// Tests set `answer_` before `call`; the callback reads it while the call is waiting.
class AskUserTool : public ::testing::Test {
 protected:
  void SetUp() override {
    inv_.session = std::make_shared<runtime::Session>("app", "u", "sess-1", nlohmann::json::object());
    registry_->set_notify([this](const askuser::Question& q) {
      asked_.push_back(q);
      // Answering from inside the notification relies on the registry already knowing the question
      // when it notifies.
      if (answer_) (void)registry_->resolve(q.session_id, q.id, *answer_);
    });
  }
  Result<nlohmann::json> call(const nlohmann::json& args) {
    runtime::ToolContext tc(inv_, "call-1");
    return tool_->run(tc, args);
  }

  // Declared before `tool_`, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<askuser::Registry> registry_ = std::make_shared<askuser::Registry>();
  std::shared_ptr<runtime::Tool> tool_ = make_ask_user_tool(registry_);
  runtime::InvocationContext inv_;
  std::optional<askuser::Answer> answer_;
  std::vector<askuser::Question> asked_;
};

// The last two rows keep a cancelled question apart from an empty answer: the first gives
// {"cancelled": true}, the second {}.
TEST_F(AskUserTool, AnswersBecomeResults) {
  struct Case {
    askuser::Answer answer;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {{.selected = {"b"}, .text = "", .cancelled = false}, {{"selected", {"b"}}}},
      {{.selected = {}, .text = "free", .cancelled = false}, {{"text", "free"}}},
      {{.selected = {"a", "c"}, .text = "and more", .cancelled = false},
       {{"selected", {"a", "c"}}, {"text", "and more"}}},
      {{.selected = {}, .text = "", .cancelled = true}, {{"cancelled", true}}},
      {{.selected = {}, .text = "", .cancelled = false}, nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    answer_ = c.answer;
    auto r = call({{"kind", "multi"}, {"prompt", "Pick"}, {"choices", {"a", "b", "c"}}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// Choices are passed on even for a "text" question, where validation ignores them.
TEST_F(AskUserTool, TheQuestionCarriesTheArguments) {
  answer_ = askuser::Answer{.selected = {}, .text = "ok", .cancelled = false};
  auto r = call({{"kind", "text"},
                 {"prompt", "**Why?**"},
                 {"choices", {"x", "y"}},
                 {"allow_text", true},
                 {"default", "because"},
                 {"timeout_seconds", 45}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(asked_.size(), 1u);
  const auto& q = asked_[0];
  EXPECT_EQ(q.session_id, "sess-1");
  EXPECT_EQ(q.kind, "text");
  EXPECT_EQ(q.prompt, "**Why?**");
  EXPECT_EQ(q.choices, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(q.allow_text);
  EXPECT_EQ(q.default_value, "because");
  EXPECT_EQ(q.timeout_secs, 45);
  // The tool sets neither of these two nor the id; the id must come from the registry.
  EXPECT_FALSE(q.password);
  EXPECT_FALSE(q.item.has_value());
  EXPECT_FALSE(q.id.empty());
}

// The empty `asked_` shows that validation ran before the registry was asked.
TEST_F(AskUserTool, InvalidQuestionsAreToolErrorsAndAskNothing) {
  auto r = call({{"kind", "single"}, {"prompt", "Pick"}, {"choices", {"only"}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ask_user: kind \"single\" requires 2-4 choices, got 1");
  EXPECT_TRUE(asked_.empty());
}

// With `answer_` unset nobody resolves the question, so the one-second limit ends the wait. It
// must also leave nothing pending.
TEST_F(AskUserTool, AnUnansweredQuestionTimesOutAsCancelled) {
  auto r = call({{"kind", "confirm"}, {"prompt", "Go?"}, {"choices", {"no", "yes"}}, {"timeout_seconds", 1}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (nlohmann::json{{"cancelled", true}}));
  EXPECT_TRUE(registry_->pending("sess-1").empty());
}

// The turn is cancelled from within the notification, so the question is certain to be open at
// that moment.
TEST_F(AskUserTool, CancellingTheTurnWithdrawsTheQuestion) {
  auto [ctx, cancel] = with_cancel(Context());
  inv_.ctx = ctx;
  // Atomic because the helper thread polls it while the registry's callback may be counting.
  std::atomic<int> withdrawn{0};
  registry_->set_cancel([&](const askuser::Question& q) {
    EXPECT_EQ(q.prompt, "Go?");
    withdrawn++;
  });
  std::optional<askuser::Question> open;
  std::mutex mu;
  registry_->set_notify([&](const askuser::Question& q) {
    {
      // The inner scope releases `mu` before cancel() runs, so nothing that cancelling sets off
      // runs under the lock.
      std::lock_guard<std::mutex> l(mu);
      open = q;
    }
    cancel();  // the user interrupts the turn while the question is shown
  });
  // Should the question stay open after the interrupt, it is answered late
  // here so that the call returns and the test fails on its result.
  std::thread late([&] {
    // A withdrawal seen in time ends the helper. Otherwise it answers "yes", which gives a
    // `selected` result and fails the comparison with {"cancelled": true}.
    if (test_support::eventually([&] { return withdrawn.load() > 0; })) return;
    std::lock_guard<std::mutex> l(mu);
    if (open)
      (void)registry_->resolve(open->session_id, open->id,
                               askuser::Answer{.selected = {"yes"}, .text = "", .cancelled = false});
  });
  auto r = call({{"kind", "confirm"}, {"prompt", "Go?"}, {"choices", {"no", "yes"}}});
  // Joined before any ASSERT can return early: destroying a joinable std::thread terminates the
  // program, and the helper refers to locals of this test.
  late.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (nlohmann::json{{"cancelled", true}}));
  // Exactly one: the withdrawal must be neither missed nor announced twice.
  EXPECT_EQ(withdrawn.load(), 1);
  EXPECT_TRUE(registry_->pending("sess-1").empty());
}

}  // namespace
}  // namespace ruvak::tools
