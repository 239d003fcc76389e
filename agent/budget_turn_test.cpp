// Routed turns metered by the turn budget: a model that keeps calling a tool
// that does not exist is counted, asked about at the limit and stopped.
#include <gtest/gtest.h>

#include "agent/budget_plugin.hpp"
#include "agent/turn_fixture_test.hpp"
#include "internal/budget/budget.hpp"
#include "internal/compress/statelog.hpp"

namespace ruvak::agent {
namespace {

using testmodel::Reply;

bool aside(const genai::LLMRequest& req) {
  return testmodel::last_user_text(req).rfind(compress::kStateLogRequestLead, 0) == 0;
}

TEST(BudgetTurn, ModelCallingAMissingToolIsStoppedAtTheLimit) {
  struct Case {
    int max_tool_calls;
    std::vector<std::string> answers;
    size_t want_model_calls;
    std::vector<std::string> want_in_prompts;  // one per question
  } cases[] = {
      // Calls 1-5 run (not found); the 6th asks, the user stops; refusals 1-3
      // go back to the model, the 4th refusal ends the turn.
      {5, {"Stop and answer now"}, 9, {"- Tool calls: **6** / 5"}},
      // 3rd call asks: "Continue" grants 2 more; the 5th asks again.
      {2,
       {"Continue", "Stop and answer now"},
       8,
       {"- Tool calls: **3** / 2",
        "- Tool calls: **5** / 4\n- Tokens: **60** / 20.0M\n\n_You have already extended "
        "this turn 1 time(s)._"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_tool_calls);
    testing::TurnFixture f;
    f.tree.write("home/agents.json", fmt::format(R"({{
      "agents": ["leader"],
      "squads": [{{"name": "system", "leader": "leader", "description": "General work"}}],
      "turn_budget": {{"max_tool_calls": {}}}
    }})",
                                                 c.max_tool_calls));
    f.tree.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
    auto model = f.model("leader");
    model->set_fallback(Reply::calls({testmodel::call("Nope", {{"q", 1}}, "n")}).with_usage(10, 2));
    f.answers = c.answers;
    f.default_answer = "Stop and answer now";
    ASSERT_TRUE(f.start());

    testing::FrontEnd fe{f.mgr.get()};
    auto turn = fe.steered_turn("", "look it up");
    ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
    EXPECT_TRUE(turn.budget_stopped);
    EXPECT_FALSE(f.infra->budget->metered(fe.session)) << "the record is gone after the turn";

    std::vector<genai::LLMRequest> reqs;
    for (auto& r : model->requests())
      if (!aside(r)) reqs.push_back(r);
    EXPECT_EQ(reqs.size(), c.want_model_calls);
    auto asked = f.questions();
    ASSERT_EQ(asked.size(), c.want_in_prompts.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].kind, "single");
      EXPECT_EQ(asked[i].choices,
                (std::vector<std::string>{"Stop and answer now", "Continue", "Continue without a limit"}));
      EXPECT_EQ(asked[i].default_value, "Stop and answer now");
      EXPECT_EQ(asked[i].session_id, fe.session);
      EXPECT_NE(asked[i].prompt.find(c.want_in_prompts[i]), std::string::npos) << asked[i].prompt;
    }
    ASSERT_FALSE(reqs.empty());
    auto results = testmodel::function_responses(reqs.back());
    ASSERT_GE(results.size(), 4u);
    EXPECT_EQ(results.front().response, (nlohmann::json{{"error", "tool \"Nope\" not found"}}));
    EXPECT_EQ(results.back().response, (nlohmann::json{{"output", std::string(kBudgetReachedNotice)}}));

    // The next turn starts with a fresh record: its calls run again.
    model->set_fallback(Reply::text("fresh"));
    auto again = fe.steered_turn("", "again");
    ASSERT_TRUE(again.err.ok());
    EXPECT_FALSE(again.budget_stopped);
    EXPECT_EQ(again.text, "fresh");
  }
}

}  // namespace
}  // namespace ruvak::agent
