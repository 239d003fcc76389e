/*
 * Checks the question registry across threads, and the JSON and Markdown forms that front ends
 * receive. Where an answer must come from outside, ask runs on a thread of its own while the test
 * polls pending, then resolves or cancels and collects the result. Elsewhere the notify hook
 * answers, so ask can run on the test's own thread without blocking for good. Hooks record their
 * calls, which shows how often and in what order the registry runs them.
 */
#include "internal/askuser/askuser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ruvak::askuser {
namespace {

using namespace std::chrono_literals;

// Generous limit for waits that must end; never a speed assertion.
constexpr auto kLong = 30s;

// Waits until `session` has an open question and returns it.
Question wait_pending(const Registry& reg, const std::string& session) {
  // A question is visible here as soon as it is filed, which is before its notify hook runs.
  // Seeing it pending therefore does not mean it has been shown.
  auto until = Clock::now() + kLong;
  while (Clock::now() < until) {
    auto p = reg.pending(session);
    if (!p.empty()) return p.front();
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no open question in " << session;
  // ADD_FAILURE records the failure without leaving the function, so an empty question is returned
  // after the limit.
  return {};
}

Question single(std::string prompt = "Proceed?") {
  // The id stays empty, so ask makes one up unless the test sets it.
  return Question{.kind = kKindSingle, .prompt = std::move(prompt), .choices = {"Deny", "Allow"}};
}

TEST(Registry, AskFillsIdAndSessionAndWaitsForResolve) {
  Registry reg;
  std::vector<Question> notified, cancelled;
  // The vectors need no lock. This hook runs on the asking thread and is read after fut.get(), and
  // the cancel hook runs inside resolve on the test's own thread.
  reg.set_notify([&](const Question& q) { notified.push_back(q); });
  reg.set_cancel([&](const Question& q) { cancelled.push_back(q); });

  Question q = single();
  // A session set by the caller must be overwritten by ask's argument.
  q.session_id = "someone-else";
  auto fut = std::async(std::launch::async, [&] { return reg.ask(Context(), "s1", q); });
  Question open = wait_pending(reg, "s1");
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(open.id.size(), 36u);
  EXPECT_EQ(open.session_id, "s1") << "filed under the session argument";
  EXPECT_TRUE(reg.pending("someone-else").empty());

  // The right id with the wrong session still answers.
  ASSERT_TRUE(reg.resolve("other", open.id, Answer{.selected = {"Allow"}}).ok());
  auto got = fut.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Answer{.selected = {"Allow"}});

  ASSERT_EQ(notified.size(), 1u);
  // The hook gets the question as filed, with id and session already filled in.
  EXPECT_EQ(notified[0], open);
  ASSERT_EQ(cancelled.size(), 1u) << "the cancel hook sees every resolution";
  EXPECT_EQ(cancelled[0].id, open.id);
  EXPECT_TRUE(reg.pending("s1").empty());

  // A second resolve finds nothing.
  Status again = reg.resolve("s1", open.id, Answer{.text = "late"});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorKind::NotFound));
  EXPECT_EQ(again.error().message(), "askuser: unknown question_id: \"" + open.id + "\"");
}

TEST(Registry, GivenIdIsKept) {
  Registry reg;
  // The hook runs on the asking thread before the wait starts, so the answer is in place when ask
  // comes to wait and no second thread is needed.
  reg.set_notify([&](const Question& q) {
    EXPECT_EQ(q.id, "q-1");
    ASSERT_TRUE(reg.resolve(q.session_id, q.id, Answer{.text = "fine"}).ok());
  });
  Question q{.id = "q-1", .kind = kKindText, .prompt = "Name?"};
  auto got = reg.ask(Context(), "s", q);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->text, "fine") << "an answer given inside the notify hook is returned at once";
}

TEST(Registry, DuplicateOpenIdIsRefusedAndTheFirstStaysAnswerable) {
  Registry reg;
  std::atomic<int> notified{0};
  reg.set_notify([&](const Question&) { notified++; });
  Question q = single();
  q.id = "fixed";
  auto first = std::async(std::launch::async, [&] { return reg.ask(Context(), "s1", q); });
  wait_pending(reg, "s1");

  // The second session is refused as well, because the search for an open id covers all sessions.
  // These calls run on the test's thread, so a duplicate that was accepted would block it.
  for (const char* session : {"s1", "s2"}) {
    SCOPED_TRACE(session);
    auto dup = reg.ask(Context(), session, q);
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().is(ErrorKind::Exists));
    EXPECT_EQ(dup.error().message(), "askuser: question_id already pending: \"fixed\"");
  }
  // The first question is shown by its asker's thread after it is filed:
  // wait for that before counting.
  for (int i = 0; i < 500 && notified.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(notified.load(), 1) << "a refused question is not shown";
  EXPECT_EQ(reg.pending("s1").size(), 1u);
  // The id is checked before the session's entry is made, so the refusal leaves nothing under
  // "s2".
  EXPECT_TRUE(reg.pending("s2").empty());

  ASSERT_TRUE(reg.resolve("s1", "fixed", Answer{.selected = {"Deny"}}).ok());
  auto got = first.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->selected, std::vector<std::string>{"Deny"});

  // Once resolved, the id may be used again.
  reg.set_notify([&](const Question& q2) { (void)reg.resolve(q2.session_id, q2.id, Answer{.text = "again"}); });
  // resolve removed the first record before it returned, so the id is free here. The new hook
  // answers at once, which keeps this call from blocking.
  auto reuse = reg.ask(Context(), "s1", q);
  ASSERT_TRUE(reuse.ok());
  EXPECT_EQ(reuse->text, "again");
}

TEST(Registry, TimeLimitsAndCancellationResolveAsCancelled) {
  // A zero in either limit means unset. The case with one hour and one second ends in time only if
  // the question's own limit is used.
  struct Case {
    const char* label;
    Clock::duration default_timeout;
    int timeout_secs;
    bool cancel_ctx;
  };
  const Case cases[] = {
      {"question time limit", {}, 1, false},
      {"registry default", 200ms, 0, false},
      {"own limit beats default", 1h, 1, false},
      {"caller cancelled", {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Registry reg(c.default_timeout);
    std::vector<Question> cancelled;
    std::mutex mu;
    // In these cases ask settles the question itself, so the hook runs on the asking thread, not
    // on the test's.
    reg.set_cancel([&](const Question& q) {
      std::lock_guard l(mu);
      cancelled.push_back(q);
    });
    Question q = single();
    q.timeout_secs = c.timeout_secs;
    auto [ctx, cancel] = with_cancel(Context());
    // The init capture gives the thread its own copy of the context; the rest is captured by
    // reference and outlives the call because the future is waited for.
    auto fut = std::async(std::launch::async, [&, ctx = ctx] { return reg.ask(ctx, "s", q); });
    Question open = wait_pending(reg, "s");
    if (c.cancel_ctx) cancel();
    ASSERT_EQ(fut.wait_for(kLong), std::future_status::ready);
    auto got = fut.get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, Answer{.cancelled = true});
    EXPECT_TRUE(reg.pending("s").empty());
    std::lock_guard l(mu);
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].id, open.id);
    // mu is still held here. ask has returned and dropped its registration, so this call reaches
    // no hook that would lock it again.
    cancel();
  }
}

TEST(Registry, AlreadyCancelledCallerStillNotifiesThenCancels) {
  Registry reg;
  std::vector<std::string> order;
  reg.set_notify([&](const Question&) { order.push_back("notify"); });
  reg.set_cancel([&](const Question&) { order.push_back("cancel"); });
  auto [ctx, cancel] = with_cancel(Context());
  // Cancelling before ask starts makes the wait end at once, yet the question is still filed and
  // shown first.
  cancel();
  auto got = reg.ask(ctx, "s", single());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->cancelled);
  // A front end that was told of a question is also told of its end, in that order.
  EXPECT_EQ(order, (std::vector<std::string>{"notify", "cancel"}));
}

TEST(Registry, WithoutLimitsAQuestionWaitsUntilResolved) {
  Registry reg;
  auto fut = std::async(std::launch::async, [&] { return reg.ask(Context(), "s", single()); });
  Question open = wait_pending(reg, "s");
  // A slow machine cannot break this check, since nothing but the resolve below ends the wait.
  EXPECT_EQ(fut.wait_for(300ms), std::future_status::timeout) << "nothing ends the wait yet";
  ASSERT_TRUE(reg.resolve("s", open.id, Answer{.text = "ok"}).ok());
  EXPECT_EQ(fut.get()->text, "ok");
}

TEST(Registry, RacingResolutionsCountOnce) {
  Registry reg;
  std::atomic<int> cancel_calls{0};
  reg.set_cancel([&](const Question&) { cancel_calls++; });
  constexpr int kQuestions = 50;
  std::vector<std::thread> askers;
  std::atomic<int> answered{0}, cancelled{0};
  std::vector<std::pair<Context, CancelFn>> ctxs;
  // The vector is filled before a thread starts, because growing it later would move the contexts
  // the askers refer to.
  for (int i = 0; i < kQuestions; i++) ctxs.push_back(with_cancel(Context()));
  for (int i = 0; i < kQuestions; i++) {
    askers.emplace_back([&, i] {
      Question q = single();
      q.id = "q" + std::to_string(i);
      auto got = reg.ask(ctxs[i].first, "s", q);
      ASSERT_TRUE(got.ok());
      if (got->cancelled) {
        // Either outcome is valid for a question; what must hold is that it gets exactly one.
        cancelled++;
      } else {
        EXPECT_EQ(got->text, "answer");
        answered++;
      }
    });
  }
  // Answer and cancel every question at once from two threads.
  auto until = Clock::now() + kLong;
  while (reg.pending("s").size() < kQuestions && Clock::now() < until) std::this_thread::sleep_for(1ms);
  // Both threads walk the questions in the same order, so they meet on many of them. The result is
  // dropped because an id may already be gone when its turn comes.
  std::thread resolver([&] {
    for (int i = 0; i < kQuestions; i++) (void)reg.resolve("s", fmt::format("q{}", i), Answer{.text = "answer"});
  });
  std::thread canceller([&] {
    for (auto& [ctx, cancel] : ctxs) cancel();
  });
  resolver.join();
  canceller.join();
  for (auto& t : askers) t.join();
  // How the 50 divide between answered and cancelled depends on timing, so just the sum is
  // checked.
  EXPECT_EQ(answered + cancelled, kQuestions);
  // Cancel hooks run on the resolver or on an asker, whichever settled the question. With those
  // threads joined the count is final.
  EXPECT_EQ(cancel_calls.load(), kQuestions) << "one resolution per question";
  EXPECT_TRUE(reg.pending("s").empty());
}

TEST(Registry, HooksMayCallBackIntoTheRegistry) {
  Registry reg;
  // The record leaves the map before this hook runs, so its session is empty by now.
  reg.set_cancel([&](const Question& q) { EXPECT_TRUE(reg.pending(q.session_id).empty()); });
  reg.set_notify([&](const Question& q) {
    // The question is filed before the notify hook runs, so the hook already finds it.
    EXPECT_EQ(reg.pending(q.session_id).size(), 1u);
    if (q.prompt == "outer") {
      // A nested question asked and answered from inside the hook.
      reg.set_notify(
          [&](const Question& inner) { (void)reg.resolve(inner.session_id, inner.id, Answer{.text = "inner"}); });
      // Replacing the hook above is fine in the middle of its own call because ask runs a copy.
      // The nested question uses another session: under "s" the outer one would still be open and
      // the cancel hook's check would fail.
      auto nested = reg.ask(Context(), "s2", Question{.kind = kKindText, .prompt = "inner"});
      ASSERT_TRUE(nested.ok());
      EXPECT_EQ(nested->text, "inner");
    }
    (void)reg.resolve(q.session_id, q.id, Answer{.text = q.prompt});
  });
  auto got = reg.ask(Context(), "s", Question{.kind = kKindText, .prompt = "outer"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->text, "outer");
}

TEST(Payload, KeysPresentOnlyWhenSet) {
  Question base{.id = "id1", .session_id = "s", .kind = kKindText, .prompt = "Why?"};
  nlohmann::json p = question_to_payload(base);
  // Comparing the whole object also catches keys that should have been left out.
  EXPECT_EQ(p, (nlohmann::json{{"question_id", "id1"}, {"session_id", "s"}, {"kind", "text"}, {"prompt", "Why?"}}));

  Question full = base;
  full.kind = kKindMulti;
  full.choices = {"a", "b"};
  full.allow_text = true;
  full.default_value = "a";
  full.timeout_secs = 30;
  full.password = true;
  full.group = "install";
  // The source is left empty, so the expected item has two keys.
  full.item = QuestionItem{.kind = "package", .name = "ripgrep"};
  EXPECT_EQ(question_to_payload(full), (nlohmann::json{{"question_id", "id1"},
                                                       {"session_id", "s"},
                                                       {"kind", "multi"},
                                                       {"prompt", "Why?"},
                                                       {"choices", {"a", "b"}},
                                                       {"allow_text", true},
                                                       {"default", "a"},
                                                       {"timeout_secs", 30},
                                                       {"password", true},
                                                       {"group", "install"},
                                                       {"item", {{"kind", "package"}, {"name", "ripgrep"}}}}));

  Question odd = base;
  // A negative limit is dropped from the payload like a zero one, while an item that is present
  // but empty stays as {}.
  odd.timeout_secs = -5;
  odd.item = QuestionItem{};
  nlohmann::json po = question_to_payload(odd);
  EXPECT_FALSE(po.contains("timeout_secs"));
  EXPECT_EQ(po.at("item"), nlohmann::json::object());
}

TEST(Payload, AnswerJsonOmitsEmptyFields) {
  // An empty answer must be an empty object, not the null that a fresh JSON value holds.
  EXPECT_EQ(nlohmann::json(Answer{}), nlohmann::json::object());
  EXPECT_EQ(nlohmann::json(Answer{.cancelled = true}), (nlohmann::json{{"cancelled", true}}));
  EXPECT_EQ(nlohmann::json(Answer{.selected = {"x"}, .text = "t"}),
            (nlohmann::json{{"selected", {"x"}}, {"text", "t"}}));
}

}  // namespace
}  // namespace ruvak::askuser

namespace ruvak::askuser {
namespace {

TEST(CodeBlock, FenceOutgrowsEveryBacktickRun) {
  // The fence is one longer than the longest run, with a minimum of three: a single backquote
  // keeps three and a run of three gives four. In the last case the runs are 3, 5 and 1, so it is
  // 6, set by neither the first nor the last run. An empty body still gets its own line.
  struct Case {
    std::string lang, body, want;
  } cases[] = {
      {"sh", "ls -la", "```sh\nls -la\n```"},
      {"", "", "```\n\n```"},
      {"sh", "a `b` c", "```sh\na `b` c\n```"},
      {"sh", "x\n```\ny", "````sh\nx\n```\ny\n````"},
      {"diff", "`````", "``````diff\n`````\n``````"},
      {"sh", "``` then ````` then `", "``````sh\n``` then ````` then `\n``````"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_block(c.lang, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ruvak::askuser
