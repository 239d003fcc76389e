/*
 * Checks the harness constructor both on the built agent and through a real turn with a scripted
 * model. The instruction is compared twice, once as the agent reports it and once as the model
 * receives it, so a change made on the way to the request would show. Further tests cover the two
 * sources of errors and the order in which callbacks and tool run.
 */
#include "internal/agentkit/agentkit.hpp"

#include <gtest/gtest.h>

#include "internal/adk/adk.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agentkit {
namespace {

using nlohmann::json;
using testmodel::call;
using testmodel::Reply;
using testmodel::ScriptedModel;

// Runs one user message on a fresh in-memory session service, so no history carries over between
// calls; the session "s" is created on demand. Callers check the returned result themselves.
Result<std::vector<runtime::Event>> run_once(const std::shared_ptr<runtime::LlmAgent>& agent) {
  auto runner = *runtime::Runner::create({.app_name = "app",
                                          .agent = agent,
                                          .session_service = runtime::make_in_memory_session_service(),
                                          .auto_create_session = true});
  return runner->run_collect(Context(), "u", "s", genai::Content::user_text("go"));
}

TEST(harness_instruction, IsTheFixedTextItsWorkingMethodNamesTheRealTools) {
  std::string_view h = harness_instruction();
  // The size guards against accidental edits of the text; a deliberate edit must update this
  // number as well as the one below that adds the separator.
  EXPECT_EQ(h.size(), 3776u);
  EXPECT_NE(h.back(), '\n');
  for (const char* name : {"`todo_write`", "`TaskCreate`", "`load_skill`", "`bash_background`", "`teammate_ask`",
                           "`teammate_tell`", "`transfer_to_agent`", "`compact_now`", "\"Understood\""}) {
    EXPECT_NE(h.find(name), std::string_view::npos) << name;
  }
  // The tool is spelled `TaskCreate` in the text; a snake-case spelling would send the model after
  // a name the text does not otherwise use.
  EXPECT_EQ(h.find("task_create"), std::string_view::npos);
}

TEST(MakeAgent, DefaultsToLeadWithTheHarnessInstructionAlone) {
  auto model = ScriptedModel::make({Reply::text("hi")});
  auto agent = make_agent({.model = model});
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  EXPECT_EQ((*agent)->name(), "lead");
  EXPECT_EQ((*agent)->instruction(), harness_instruction());
  ASSERT_TRUE(run_once(*agent).ok());
  EXPECT_EQ(testmodel::system_text(model->requests().at(0)), harness_instruction());
}

TEST(MakeAgent, OwnInstructionFollowsAfterTwoLineFeeds) {
  auto model = ScriptedModel::make({Reply::text("hi")});
  auto agent =
      make_agent({.name = " Coder ", .description = "writes code", .instruction = "You write code.", .model = model});
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ((*agent)->name(), " Coder ");
  EXPECT_EQ((*agent)->description(), "writes code");
  std::string want = std::string(harness_instruction()) + "\n\nYou write code.";
  EXPECT_EQ((*agent)->instruction(), want);
  // 3,778 is the harness text plus the two line feeds, and 15 is the length of "You write code.".
  EXPECT_EQ((*agent)->instruction().size(), 3778u + 15u);
  ASSERT_TRUE(run_once(*agent).ok());
  EXPECT_EQ(testmodel::system_text(model->requests().at(0)), want);
}

// The first failure comes from make_agent's own check, the second from the runtime, whose message
// must arrive without a prefix.
TEST(MakeAgent, RequiresAModelAndPassesRuntimeErrorsOn) {
  auto none = make_agent({.name = "x"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "agentkit.New: Model required");
  // The model has no replies, which is enough because building the agent fails before any turn
  // starts.
  auto reserved = make_agent({.name = "user", .model = ScriptedModel::make()});
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().message(), "agent name \"user\" is reserved");
}

TEST(MakeAgent, KeepsToolsAndCallbackOrderAndEndsTheTurnWhenAToolSaysSo) {
  std::vector<std::string> order;
  auto route = *runtime::make_function_tool({.name = "route_to_squad", .description = "route"},
                                            [&](runtime::ToolContext& tc, const json&) -> Result<json> {
                                              order.push_back("tool");
                                              adk::end_turn_after_tool_call(tc);
                                              return json{{"result", "routed"}};
                                            });
  // The name is captured by value since cb has returned by the time the callback runs; the order
  // vector outlives the run and is captured by reference.
  auto cb = [&](std::string name) -> runtime::BeforeToolCallback {
    return [&order, name](runtime::ToolContext&, runtime::Tool&, const json&) -> runtime::Replacement<json> {
      order.push_back(name);
      // No replacement means the next callback and then the tool still run; a value here would
      // stand in for the tool's result.
      return std::nullopt;
    };
  };
  runtime::AfterToolCallback after = [&](runtime::ToolContext&, runtime::Tool&, const json&, const json*,
                                         const Error*) -> runtime::Replacement<json> {
    order.push_back("after");
    return std::nullopt;
  };
  auto model = ScriptedModel::make({Reply::calls({call("route_to_squad")}), Reply::text("not asked")});
  // Designated initializers must follow the declaration order of the struct, so the tools come
  // before the model and the callbacks last.
  auto agent = make_agent({.tools = {route},
                           .model = model,
                           .before_tool_callbacks = {cb("first"), cb("second")},
                           .after_tool_callbacks = {after}});
  ASSERT_TRUE(agent.ok());
  auto events = run_once(*agent);
  ASSERT_TRUE(events.ok());
  // Both before-callbacks run in list order, then the tool, then the after-callback, which still
  // runs although the tool has ended the turn.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "tool", "after"}));
  EXPECT_EQ(model->calls(), 1u);
  EXPECT_EQ(testmodel::declared_tools(model->requests()[0]), std::vector<std::string>{"route_to_squad"});
}

}  // namespace
}  // namespace ruvak::agentkit
