/*
 * Runs the budget callbacks inside a real agent and runner, with a scripted model that keeps
 * asking for tools, so that in the metered cases only the budget can end the turn. run_metered()
 * opens the budget record, runs one user message and reports model calls, tool runs and the
 * responses to the "probe" tool. Responses beyond the number of tool runs are refusals. Only the
 * before-tool callback is attached there, so tokens play no part in the counts.
 */
#include "agent/budget_plugin.hpp"

#include <gtest/gtest.h>

#include "internal/budget/budget.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;
using testmodel::Reply;

// Refused calls appear in `results` but not in `tool_runs`, since the tool's function is never
// entered for them.
struct Metered {
  size_t model_calls = 0;
  int tool_runs = 0;
  std::vector<json> results;  // what the model got back, in order
};

// Agent `name` whose model keeps calling `tool_name` (and todo_write, an
// exempt tool, beside it) in session "s", metered with `limits`; no one can
// answer the budget question.
Metered run_metered(const std::string& name, const budget::Limits& limits, bool with_record = true) {
  auto store = std::make_shared<budget::Store>();
  // Without this call session "s" has no record, and the limits never reach the store.
  if (with_record) store->begin("s", limits, limits);
  Metered out;
  // The function writes to `out` by reference, which holds because the run finishes before `out`
  // is returned.
  auto tool = runtime::must_make_function_tool({.name = "probe", .description = "probe"},
                                               [&](runtime::ToolContext&, const json&) -> Result<json> {
                                                 ++out.tool_runs;
                                                 return json{{"output", "ran"}};
                                               });
  auto todo = runtime::must_make_function_tool({.name = "todo_write", .description = "todo"},
                                               [](runtime::ToolContext&, const json&) -> Result<json> {
                                                 return json{{"output", "noted"}};
                                               });
  auto model = testmodel::ScriptedModel::make({}, "m");
  model->set_fallback(Reply::calls(
      {testmodel::call("probe", json::object(), "p"), testmodel::call("todo_write", json::object(), "t")}));
  // The null registry makes ask_budget() answer Stop at once.
  auto cbs = budget_callbacks(store, nullptr);
  runtime::LlmAgentConfig cfg;
  cfg.name = name;
  cfg.model = model;
  cfg.tools = {tool, todo};
  cfg.before_tool_callbacks = {cbs.before_tool};
  auto agent = runtime::make_llm_agent(std::move(cfg));
  EXPECT_TRUE(agent.ok());
  runtime::RunnerConfig rc;
  rc.app_name = "app";
  rc.agent = *agent;
  rc.session_service = runtime::make_in_memory_session_service();
  rc.auto_create_session = true;
  auto runner = runtime::Runner::create(std::move(rc));
  EXPECT_TRUE(runner.ok());
  if (!with_record) {
    // Nothing would stop the model: two rounds of calls, then an answer.
    model->push(Reply::calls({testmodel::call("probe", json::object(), "p")}));
    // Pushed replies are used before the fallback, so the model gives two rounds of calls and then
    // the closing text.
    model->push(Reply::calls({testmodel::call("probe", json::object(), "p")}));
    model->set_fallback(Reply::text("done"));
  }
  // The session id must equal the one given to begin(), because the callback falls back to the
  // call's own session when no steering key is set.
  auto evs = (*runner)->run_collect(Context(), "u", "s", genai::Content::user_text("go"));
  EXPECT_TRUE(evs.ok()) << evs.error().message();
  out.model_calls = model->calls();
  if (evs.ok()) {
    for (const auto& e : *evs) {
      if (!e.content) continue;
      for (const auto& p : e.content->parts)
        if (p.function_response && p.function_response->name == "probe")
          out.results.push_back(p.function_response->response);
    }
  }
  return out;
}

TEST(BudgetPlugin, AgentOverItsCapIsToldToStopAndItsTurnEndsPastAnExcessOfThree) {
  budget::Limits l;
  l.per_agent = std::map<std::string, int>{{"worker", 2}};
  Metered r = run_metered("worker", l);
  EXPECT_EQ(r.tool_runs, 2);
  ASSERT_EQ(r.results.size(), 6u);  // 2 run, excess 1-3 refused, excess 4 refused and ends the turn
  // Each round holds one probe call, so rounds and results agree. The sixth refusal-bearing round
  // is the last because skip_summarization keeps the model from being asked again.
  EXPECT_EQ(r.model_calls, 6u);
  EXPECT_EQ(r.results[5], (json{{"output", agent_cap_notice("worker")}}));
  EXPECT_NE(agent_cap_notice("worker").find("[TOOL BUDGET REACHED] worker has used its tool-call budget"),
            std::string::npos);
}

TEST(BudgetPlugin, TurnLimitWithoutAnyoneToAskStopsAndEndsAfterTheThirdRefusal) {
  Metered r = run_metered("lead", budget::Limits{.max_tool_calls = 3, .max_tokens = 0, .per_agent = std::nullopt});
  EXPECT_EQ(r.tool_runs, 3);
  ASSERT_EQ(r.results.size(), 7u);  // the exempt todo_write beside each never counts
  // Four refusals follow the three runs; the fourth is the one that exceeds kRefusalsBeforeEnd and
  // ends the turn.
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(r.results[i], (json{{"output", std::string(kBudgetReachedNotice)}}));
  EXPECT_EQ(r.model_calls, 7u);
}

TEST(BudgetPlugin, SessionWithoutRecordRunsEveryCall) {
  Metered r =
      run_metered("lead", budget::Limits{.max_tool_calls = 1, .max_tokens = 0, .per_agent = std::nullopt}, false);
  // A limit of 1 would have refused the second probe, so two runs show that nothing was metered.
  EXPECT_EQ(r.tool_runs, 2);
  // Two rounds of calls plus the final text.
  EXPECT_EQ(r.model_calls, 3u);
}

TEST(BudgetPlugin, ExemptToolsAndPluginShape) {
  // The names are repeated by hand so that removing one from the exempt list fails here.
  for (const char* t : {"ask_user", "route_to_squad", "handoff_to_router", "ask_squad", "todo_read", "todo_write",
                        "todo_update", "compact_now"})
    EXPECT_TRUE(budget_exempt_tool(t)) << t;
  EXPECT_FALSE(budget_exempt_tool("Bash"));
  EXPECT_EQ(budget_plugin("budget", {}), nullptr);
  // The store alone decides whether callbacks exist; a null registry still gives both.
  auto p = budget_plugin("budget", budget_callbacks(std::make_shared<budget::Store>(), nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "budget");
  EXPECT_TRUE(p->before_tool && p->after_model);
}

}  // namespace
}  // namespace ruvak::agent
