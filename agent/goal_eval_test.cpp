#include <gtest/gtest.h>

#include <string>

#include "agent/manager.hpp"

namespace ruvak::agent {
namespace {

TEST(GoalVerdict, ReadsTheJudgesAnswer) {
  struct Case {
    std::string answer;
    bool met;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"GOAL_MET: all 12 tests pass", true, "all 12 tests pass"},
      {"GOAL_MET", true, ""},
      {"goal_met: the linter is clean.", true, "the linter is clean."},
      {"GOAL_MET but also GOAL_NOT_MET: one test fails", false, "one test fails"},
      {"GOAL_NOT_MET — build red\nsecond line", false, "build red"},
      {"I think it is fine.\nMore text", false, "I think it is fine."},
      {"  \n ", false, "evaluator returned no clear verdict"},
      {"GOAL_NOT_MET: " + std::string(300, 'x'), false, std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto v = parse_goal_verdict(c.answer);
    EXPECT_TRUE(v.evaluated);
    EXPECT_EQ(v.met, c.met);
    EXPECT_EQ(v.reason, c.reason);
  }
}

}  // namespace
}  // namespace ruvak::agent
