/*
 * Checks the goal store and the free text rules against fixed inputs and expected results. The
 * store tests run on a clock that moves only when a test moves it, so times and durations are
 * compared exactly instead of within a tolerance. Each test has a store of its own, but the steps
 * inside a test build on what earlier steps left there, so their order matters. The rule tests are
 * tables of input and expected answer, with no state between rows.
 */
#include "internal/goal/goal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruvak::goal {
namespace {

using namespace std::chrono_literals;

// A store on a clock the test moves by hand.
struct Fixture {
  // Starts well past the zero TimePoint, so a time left at its default cannot pass for one taken
  // from the clock.
  TimePoint t = TimePoint{} + 1'000'000s;
  // The lambda reads `t` through `this` at each call, so adding to `f.t` shows at the store's next
  // look at the clock.
  Store store{[this] { return t; }};
};

TEST(GoalStore, SetCleansAndRefusesEmptyInput) {
  Fixture f;
  struct Case {
    const char* name;
    std::string session, condition;
    bool set;
    std::string stored;
  };
  const std::string long_cond(4001, 'x');
  // 3999 letters, a space and 10 more letters: the cut at 4000 leaves the space last, and the
  // second trim takes it off, so 3999 remain.
  const std::string cut_at_space = std::string(3999, 'y') + " " + std::string(10, 'z');
  const std::vector<Case> cases = {
      {"trimmed", "s1", "  tests pass \n", true, "tests pass"},
      {"empty session", "", "tests pass", false, ""},
      {"blank condition", "s2", " \t\n", false, ""},
      {"4001 chars", "s3", long_cond, true, std::string(4000, 'x')},
      {"space at the cut is trimmed", "s4", cut_at_space, true, std::string(3999, 'y')},
      {"code points, not bytes", "s5",
       [] {
         // Two bytes per character, 8002 in all. A limit counted in bytes would keep 2000
         // characters where 4000 are expected.
         std::string s;
         for (int i = 0; i < 4001; i++) s += "\xC3\xA9";  // é
         return s;
       }(),
       true,
       [] {
         std::string s;
         for (int i = 0; i < 4000; i++) s += "\xC3\xA9";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [g, ok] = f.store.set(c.session, c.condition);
    EXPECT_EQ(ok, c.set);
    EXPECT_EQ(g.condition, c.stored);
    // The cases share one store but each has its own session, so a value found here can only come
    // from this case.
    EXPECT_EQ(f.store.get(c.session).has_value(), c.set);
    if (c.set) {
      EXPECT_EQ(g.set_at, f.t);
      EXPECT_EQ(g.turns, 0);
      EXPECT_TRUE(g.active());
    }
  }
}

TEST(GoalStore, TurnsReasonsAchievementAndClear) {
  Fixture f;
  EXPECT_EQ(f.store.record_turn("s", "why"), 0) << "no goal";
  EXPECT_FALSE(f.store.mark_achieved("s", "done").has_value());
  ASSERT_TRUE(f.store.set("s", "lint clean").second);
  EXPECT_EQ(f.store.record_turn("s", " failing test "), 1);
  EXPECT_EQ(f.store.record_turn("s", "  "), 2) << "a blank reason still counts";
  EXPECT_EQ(f.store.get("s")->last_reason, "failing test") << "and keeps the previous reason";

  f.t += 90s;
  auto achieved = f.store.mark_achieved("s", "all green");
  ASSERT_TRUE(achieved.has_value());
  EXPECT_TRUE(achieved->achieved);
  EXPECT_EQ(achieved->achieved_at, f.t);
  EXPECT_EQ(achieved->last_reason, "all green");
  EXPECT_FALSE(achieved->active());
  f.t += 10s;
  EXPECT_FALSE(f.store.mark_achieved("s", "again").has_value()) << "only once";
  // The clock has moved 10 s since the goal was achieved; the refused second call must leave the
  // first time in place.
  EXPECT_EQ(f.store.get("s")->achieved_at, f.t - 10s);
  EXPECT_EQ(f.store.record_turn("s", "x"), 0) << "an achieved goal counts no turns";
  EXPECT_EQ(f.store.get("s")->turns, 2);
  // Set at 0 s and achieved at 90 s: the later `now` passed in is ignored.
  EXPECT_EQ(f.store.get("s")->duration(f.t + 1h), 90s) << "an achieved goal's duration stops growing";

  // A new goal replaces the achieved one whole.
  ASSERT_TRUE(f.store.set("s", "docs written").second);
  auto fresh = *f.store.get("s");
  EXPECT_EQ(fresh.turns, 0);
  EXPECT_EQ(fresh.last_reason, "");
  EXPECT_FALSE(fresh.achieved);
  EXPECT_EQ(fresh.duration(f.t + 5s), 5s) << "an active goal's duration grows with the clock";
  // Without a condition the result is zero, not the time since the default `set_at`.
  EXPECT_EQ(Goal{}.duration(f.t), Duration::zero());

  EXPECT_TRUE(f.store.clear("s"));
  EXPECT_FALSE(f.store.clear("s"));
  EXPECT_FALSE(f.store.get("s").has_value());
}

TEST(GoalStore, CapReachedOnlyForActiveGoals) {
  Fixture f;
  ASSERT_TRUE(f.store.set("s", "c").second);
  // Counts up to max_turns() instead of a literal 30, so the test also holds when the environment
  // sets another cap. With 30, 29 turns stay below it and the next one reaches it.
  for (int i = 0; i < max_turns() - 1; i++) f.store.record_turn("s", "");
  EXPECT_FALSE(f.store.cap_reached("s"));
  f.store.record_turn("s", "");
  EXPECT_TRUE(f.store.cap_reached("s"));
  f.store.mark_achieved("s", "");
  EXPECT_FALSE(f.store.cap_reached("s")) << "an achieved goal never reaches the cap";
  EXPECT_FALSE(f.store.cap_reached("other"));
}

TEST(GoalRules, MaxTurnsValues) {
  struct Case {
    const char* raw;
    int want;
  };
  // A number followed by other text is refused whole, not read as 12, and one too large for an int
  // falls back to 30 instead of being clamped or wrapped.
  const Case cases[] = {{"", 30},     {"0", 30}, {"-3", 30},  {"abc", 30},
                        {" 12 ", 12}, {"+7", 7}, {"12x", 30}, {"99999999999999", 30}};
  for (const auto& c : cases) EXPECT_EQ(parse_max_turns(c.raw), c.want) << c.raw;
}

TEST(GoalRules, ClearAliasesAndDirective) {
  struct Case {
    const char* text;
    bool alias;
  };
  const Case cases[] = {{" STOP ", true}, {"clear", true},      {"Off", true}, {"reset", true}, {"none", true},
                        {"cancel", true}, {"clear now", false}, {"", false},   {"stopp", false}};
  for (const auto& c : cases) EXPECT_EQ(is_clear_alias(c.text), c.alias) << c.text;
  // No row may count as a status request too, or one word would carry two meanings.
  for (const auto& c : cases) EXPECT_FALSE(is_status_word(c.text)) << c.text;
  // Reuses Case, so `alias` holds the expected is_status_word answer here.
  const Case status[] = {
      {"status", true}, {" Status ", true}, {"STATUS", true}, {"status of the docs", false}, {"statuses", false}};
  for (const auto& c : status) EXPECT_EQ(is_status_word(c.text), c.alias) << c.text;

  const std::string tail =
      "\n\nContinue the work. When you believe the condition holds, make the evidence explicit in your reply "
      "(e.g. show the passing test output or the clean status) so it can be verified.";
  // Blank feedback leaves out the evaluator section, heading included; the condition is trimmed on
  // the way in.
  EXPECT_EQ(directive(" tests pass ", "  "),
            "[Goal check] The completion condition is NOT yet satisfied. Keep working toward it.\n\nCondition:\n"
            "tests pass" +
                tail);
  EXPECT_EQ(directive("tests pass", " two fail \n"),
            "[Goal check] The completion condition is NOT yet satisfied. Keep working toward it.\n\nCondition:\n"
            "tests pass\n\nEvaluator feedback (why it is not met yet):\ntwo fail" +
                tail);
}

}  // namespace
}  // namespace ruvak::goal
