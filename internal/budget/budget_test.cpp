/*
 * Exercises the turn budget through Store, with small limits and lambdas that play the user
 * answering the budget question. The usual path is to begin a turn, push calls or tokens past a
 * limit, and check what gate or charge_agent answers and how often the question was asked. A limit
 * counts as exceeded only above its value, so the call or token that reaches it exactly still
 * passes. The prompt text is built inside the lambdas from the figures the store hands over, which
 * checks those figures too.
 */
#include "internal/budget/budget.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ruvak::budget {
namespace {

Limits calls_limit(int n, int64_t tokens = 0) {
  Limits l;
  l.max_tool_calls = n;
  l.max_tokens = tokens;
  return l;
}

TEST(BudgetTest, HumanTokens) {
  // Halves go to the even neighbour: 1500 and 2500 both give "2k", and 1'250'000 gives "1.2M". The
  // unit is chosen before rounding, so 999'999 stays in thousands as "1000k".
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0"},           {999, "999"},        {1000, "1k"},        {1500, "2k"},         {2500, "2k"},
               {999'999, "1000k"}, {1'000'000, "1.0M"}, {1'250'000, "1.2M"}, {10'000'000, "10.0M"}};
  for (const auto& c : cases) EXPECT_EQ(human_tokens(c.n), c.want) << c.n;
}

TEST(BudgetTest, SessionWithoutRecordIsNeverChargedAskedOrRefused) {
  Store s;
  int asked = 0;
  auto ask = [&](int, int64_t, int, const Limits&) {
    ++asked;
    return Decision::Stop;
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.gate("none", ask));
  EXPECT_FALSE(s.charge_agent("none", "a").over);
  s.add_tokens("none", 100);
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(s.metered("none"));
  // An empty session id makes no record, so even a limit of one call leaves the next gate unasked.
  s.begin("", calls_limit(1), {});
  EXPECT_FALSE(s.gate("", ask));
  EXPECT_EQ(asked, 0);
}

TEST(BudgetTest, AsksPastTheLimitWithThePrompt) {
  Store s;
  s.begin("s", calls_limit(2000), calls_limit(2000));
  std::string prompt;
  int asked = 0;
  auto ask = [&](int calls, int64_t tokens, int grants, const Limits& l) {
    ++asked;
    prompt = budget_prompt(calls, tokens, grants, l);
    return Decision::Stop;
  };
  // Calls 1 to 2000 are within the limit; call 2001 is the first to ask.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(s.gate("s", ask));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(s.gate("s", ask));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(prompt,
            "**This turn has hit its budget.**\n\n- Tool calls: **2001** / 2000\n- Tokens: **0**\n"
            "\nStopping keeps everything gathered so far \u2014 the agent answers with what it has.");
  // Halted is final: refused without asking again.
  EXPECT_TRUE(s.gate("s", ask));
  EXPECT_EQ(asked, 1);
  s.forget("s");
  EXPECT_FALSE(s.metered("s"));
  EXPECT_FALSE(s.gate("s", ask));
}

TEST(BudgetTest, ContinueWithZeroGrantAsksAgainOnTheNextCall) {
  Store s;
  // A zero grant leaves the limit at 1 after each Continue. Call 2 asks with no earlier extension,
  // and call 3 asks again with one extension counted.
  s.begin("s", calls_limit(1), calls_limit(0));
  std::vector<std::string> prompts;
  auto ask = [&](int calls, int64_t tokens, int grants, const Limits& l) {
    prompts.push_back(budget_prompt(calls, tokens, grants, l));
    return Decision::Continue;
  };
  EXPECT_FALSE(s.gate("s", ask));
  EXPECT_FALSE(s.gate("s", ask));
  EXPECT_FALSE(s.gate("s", ask));
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].find("extended"), std::string::npos);
  EXPECT_NE(prompts[1].find("_You have already extended this turn 1 time(s)._"), std::string::npos);
  EXPECT_NE(prompts[1].find("**3** / 1"), std::string::npos);
}

TEST(BudgetTest, ContinueAddsTheGrantAndNoLimitNeverAsksAgain) {
  Store s;
  s.begin("s", calls_limit(2), calls_limit(2));
  std::vector<Decision> answers = {Decision::Continue, Decision::NoLimit};
  size_t asked = 0;
  // A third question would make at() throw, so the test also fails loudly if NoLimit does not
  // hold.
  auto ask = [&](int, int64_t, int, const Limits&) { return answers.at(asked++); };
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(s.gate("s", ask)) << i;
  EXPECT_EQ(asked, 1u);  // third call asked; the grant lets the fourth through
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(s.gate("s", ask));
  EXPECT_EQ(asked, 2u);
}

TEST(BudgetTest, TokensOverTheLimitAskAndNoAskHalts) {
  Store s;
  s.begin("s", calls_limit(0, 1000), {});
  EXPECT_FALSE(s.gate("s", nullptr));
  // A negative amount is ignored. If it were subtracted, the total would end at 996 and the last
  // gate would not ask.
  s.add_tokens("s", -5);
  s.add_tokens("s", 1000);
  EXPECT_FALSE(s.gate("s", nullptr));
  s.add_tokens("s", 1);
  std::string prompt;
  // The total is now 1001 tokens, one above the limit, and this is the third gate call.
  EXPECT_TRUE(s.gate("s", [&](int c, int64_t t, int g, const Limits& l) {
    prompt = budget_prompt(c, t, g, l);
    return Decision::Stop;
  }));
  EXPECT_NE(prompt.find("- Tool calls: **3**\n- Tokens: **1k** / 1k"), std::string::npos) << prompt;

  Store s2;
  s2.begin("s", calls_limit(1), {});
  EXPECT_FALSE(s2.gate("s", nullptr));
  EXPECT_TRUE(s2.gate("s", nullptr));
}

TEST(BudgetTest, PerAgentCap) {
  Store s;
  Limits l;
  l.per_agent = std::map<std::string, int>{{"worker", 5}, {"free", 0}};
  EXPECT_FALSE(l.unlimited());
  s.begin("s", l, {});
  std::vector<int> excess;
  for (int i = 0; i < 9; ++i) {
    auto c = s.charge_agent("s", "worker");
    excess.push_back(c.over ? c.excess : 0);
  }
  // With a cap of 5, calls 6 to 9 are 1 to 4 above it. Calls over the cap still count, hence the 9
  // below.
  EXPECT_EQ(excess, (std::vector<int>{0, 0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(s.agent_calls("s", "worker"), 9);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(s.charge_agent("s", "free").over);
  EXPECT_FALSE(s.charge_agent("s", "").over);
  EXPECT_TRUE(Limits{}.unlimited());
}

TEST(BudgetTest, ParallelCallsShareOneQuestion) {
  Store s;
  s.begin("s", calls_limit(1), {});
  std::atomic<int> asked{0};
  auto ask = [&](int, int64_t, int, const Limits&) {
    ++asked;
    return Decision::Stop;
  };
  ASSERT_FALSE(s.gate("s", ask));
  std::atomic<int> refused{0};
  {
    // The jthreads join when this scope closes, so both counters are final when read.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { refused += s.gate("s", ask) ? 1 : 0; });
  }
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(refused.load(), 8);
}

}  // namespace
}  // namespace ruvak::budget
