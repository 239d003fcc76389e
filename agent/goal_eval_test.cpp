/*
 * Tests the goal judge at two levels. One table hands answers straight to parse_goal_verdict. The
 * other tests go through Manager::evaluate_goal, using a Judge that builds a manager around one
 * generation and a scripted model, so that the request can be read back and the calls counted.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "agent/routing.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agent {
namespace {

TEST(GoalVerdict, ReadsTheJudgesAnswer) {
  struct Case {
    std::string answer;
    bool met;
    std::string reason;
  };
  // The reason loses the separator after the verdict word, colon or dash, ends at the line break
  // and is cut at 200 characters. Without a verdict word it is the answer's first line.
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

namespace ruvak::agent {
namespace {

using testmodel::Reply;
using testmodel::ScriptedModel;

// A generation whose leader's model is the scripted judge.
struct Judge {
  std::shared_ptr<ScriptedModel> model;
  ManagerPtr manager;
  std::vector<std::string> built_for;  // the agents whose model was asked for

  explicit Judge(std::vector<Reply> replies, std::string eval_ref = "") {
    model = ScriptedModel::make(std::move(replies), "judge-model");
    auto infra = std::make_shared<Infrastructure>();
    infra->route_directives = std::make_shared<RouteRegistry>();
    auto inst = std::make_shared<Instance>();
    inst->generation = 1;
    // settings.models stays empty, so a reference finds no entry and the leader's model is used.
    inst->settings.eval_model_ref = eval_ref;
    inst->leader_cfg.name = "lead";
    SquadBuildEnv benv;
    // The lambda holds a pointer to this Judge, so the object must not move or die while the
    // manager can still call it.
    benv.model_for_agent = [this](const Context&, const RuntimeAgentConfig& cfg) -> Result<genai::ModelPtr> {
      built_for.push_back(cfg.name);
      return genai::ModelPtr(model);
    };
    manager = make_manager(infra, inst, benv);
  }
  // The user text of the judge's only request.
  std::string asked() {
    auto reqs = model->requests();
    // Two requests are as wrong as none: both give a text that no case expects, so the comparison
    // fails.
    if (reqs.size() != 1 || reqs[0].contents.empty() || reqs[0].contents[0].parts.empty()) return "<no request>";
    return reqs[0].contents[0].parts[0].text;
  }
};

TEST(GoalJudge, AsksOnceWithTheConditionAndTheBoundedTranscript) {
  const std::string head = "COMPLETION CONDITION:\ntests pass\n\nTRANSCRIPT (the agent's most recent work):\n";
  std::string long_tail;
  // The text is 32,000 bytes long, so a limit that counted bytes would cut it.
  for (int i = 0; i < 16000; i++) long_tail += "\xC3\xA9";  // 16,000 code points of two bytes
  struct Case {
    const char* name;
    std::string transcript;
    std::string want_text;
  };
  // The last two rows sit on either side of the limit. One x in front makes 16,001 code points, so
  // the x gives way to the mark and long_tail stays whole.
  const std::vector<Case> cases = {
      {"as given, trimmed", "  did the work \n", head + "did the work"},
      {"blank", " \n ", head + "(no transcript text was produced this turn)"},
      {"16,000 code points are sent whole", long_tail, head + long_tail},
      {"16,001 keep the last 16,000", "x" + long_tail,
       head + "\xE2\x80\xA6(earlier work omitted)\xE2\x80\xA6\n" + long_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Judge j({Reply::text("goal_met: all green")}, "no-such-model");
    auto v = j.manager->evaluate_goal(Context(), "s1", " tests pass ", c.transcript);
    EXPECT_TRUE(v.evaluated);
    EXPECT_TRUE(v.met);
    EXPECT_EQ(v.reason, "all green");
    EXPECT_EQ(j.asked(), c.want_text);
    EXPECT_EQ(j.built_for, std::vector<std::string>{"lead"}) << "an unknown eval model falls back to the leader's";
    auto reqs = j.model->requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_TRUE(reqs[0].config.system_instruction.has_value());
    EXPECT_NE(reqs[0].config.system_instruction->parts[0].text.find("GOAL_MET or GOAL_NOT_MET"), std::string::npos);
    EXPECT_TRUE(reqs[0].config.tools.empty());
  }
}

// These cases must leave evaluated false, so that a caller can tell a missing judgement from one
// of not met.
TEST(GoalJudge, NoJudgementWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string condition;
    size_t calls;
  };
  std::vector<Case> cases;
  // The blank condition returns before a model is built, so the scripted GOAL_MET is not asked
  // for.
  cases.push_back({"blank condition", {Reply::text("GOAL_MET")}, "  ", 0});
  // Both error rows expect one call: a failure is not tried again.
  cases.push_back({"failed call", {Reply::fail(Error("boom"))}, "c", 1});
  cases.push_back({"reported error", {Reply::reported_error("SAFETY", "blocked")}, "c", 1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Judge j(std::move(c.replies));
    auto v = j.manager->evaluate_goal(Context(), "s1", c.condition, "t");
    EXPECT_FALSE(v.evaluated);
    EXPECT_FALSE(v.met);
    EXPECT_EQ(v.reason, "");
    EXPECT_EQ(j.model->calls(), c.calls);
  }
}

}  // namespace
}  // namespace ruvak::agent
