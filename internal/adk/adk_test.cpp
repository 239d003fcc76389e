/*
 * Runs a scripted agent through a real runner to show that the end-of-turn mark stops the model
 * from being called again. One test sets the mark inside a tool, the other in a callback that
 * answers in the tool's place. Both scripts hold a spare second reply, so a model call too many
 * would show up in the counts instead of failing for want of a reply.
 */
#include "internal/adk/adk.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::adk {
namespace {

using nlohmann::json;
using testmodel::call;
using testmodel::Reply;

TEST(end_turn_after_tool_call, EndsTheTurnWithTheCallsResultAndNoFurtherModelCall) {
  auto handoff = *runtime::make_function_tool(
      {.name = "handoff_to_router", .description = "hand back", .args = {runtime::arg::string("reason", "why")}},
      [](runtime::ToolContext& tc, const json&) -> Result<json> {
        end_turn_after_tool_call(tc);
        return json{{"result", "Control handed back to the router."}};
      });
  // The first reply asks for the tool; the second must stay unused until a new user message
  // arrives.
  auto model = testmodel::ScriptedModel::make(
      {Reply::calls({call("handoff_to_router", {{"reason", "out of scope"}}, "h1")}), Reply::text("not asked")});
  auto agent = *runtime::make_llm_agent({.name = "lead", .model = model, .tools = {handoff}});
  auto runner = *runtime::Runner::create({.app_name = "app",
                                          .agent = agent,
                                          .session_service = runtime::make_in_memory_session_service(),
                                          .auto_create_session = true});
  auto events = runner->run_collect(Context(), "u", "s", genai::Content::user_text("book a flight"));
  ASSERT_TRUE(events.ok()) << events.error().message();
  EXPECT_EQ(model->calls(), 1u);
  // Two replies scripted, one taken: a second call in the same turn would give 2 calls and 0
  // remaining.
  EXPECT_EQ(model->remaining(), 1u);
  // The model's tool call and the tool's result make the two events; a summary by the model would
  // add a third.
  ASSERT_EQ(events->size(), 2u);
  const auto& last = events->back();
  EXPECT_TRUE(last.is_final_response());
  ASSERT_EQ(last.function_responses().size(), 1u);
  EXPECT_EQ(last.function_responses()[0]->response, (json{{"result", "Control handed back to the router."}}));

  // The next turn calls the model as usual.
  auto next = runner->run_collect(Context(), "u", "s", genai::Content::user_text("hello again"));
  // Same runner and session as before, so this also shows that the mark does not outlive the turn
  // it was set in.
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->back().text(), "not asked");
}

TEST(end_turn_after_tool_call, ABeforeToolCallbackCanEndTheTurn) {
  int ran = 0;
  auto tool = *runtime::make_function_tool({.name = "Bash", .description = "shell"},
                                           [&](runtime::ToolContext&, const json&) -> Result<json> {
                                             ++ran;
                                             return json::object();
                                           });
  // Returning a value instead of std::nullopt makes it the call's result, and the tool itself is
  // not run; the mark still counts because it sits on the call's context.
  runtime::BeforeToolCallback budget = [](runtime::ToolContext& tc, runtime::Tool&,
                                          const json&) -> runtime::Replacement<json> {
    end_turn_after_tool_call(tc);
    return json{{"output", "tool budget used up"}};
  };
  auto model = testmodel::ScriptedModel::make({Reply::calls({call("Bash")}), Reply::text("not asked")});
  auto agent =
      *runtime::make_llm_agent({.name = "lead", .model = model, .tools = {tool}, .before_tool_callbacks = {budget}});
  auto runner = *runtime::Runner::create({.app_name = "app",
                                          .agent = agent,
                                          .session_service = runtime::make_in_memory_session_service(),
                                          .auto_create_session = true});
  auto events = runner->run_collect(Context(), "u", "s", genai::Content::user_text("go"));
  ASSERT_TRUE(events.ok());
  // Zero runs prove that the callback's answer took the tool's place, so the mark can only have
  // come from the callback.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(model->calls(), 1u);
  EXPECT_TRUE(events->back().actions.skip_summarization);
}

}  // namespace
}  // namespace ruvak::adk
