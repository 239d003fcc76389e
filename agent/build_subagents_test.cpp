/*
 * Checks which callbacks sub_agent_callback_lists puts in its lists, and in what order. Recording
 * callbacks are set on a SubAgentCallbacks, the lists are built from it, and the test then runs
 * the tool and after-model lists itself. The names gathered in one shared vector show the order
 * across those lists. The before-model list is only counted, not run.
 */
#include "agent/build_subagents.hpp"

#include <gtest/gtest.h>

#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::agent {
namespace {

// Callbacks that record their names when called.
struct CallbackCalls {
  std::vector<std::string> calls;
  // The callback captures this, so the CallbackCalls object must outlive every list built from it;
  // the name is copied into the closure.
  runtime::BeforeToolCallback before_tool(std::string name) {
    return [this, name](runtime::ToolContext&, runtime::Tool&,
                        const nlohmann::json&) -> runtime::Replacement<nlohmann::json> {
      calls.push_back(name);
      // A successful result holding an empty optional carries no replacement value, so the
      // callback only records.
      return std::optional<nlohmann::json>();
    };
  }
  runtime::AfterToolCallback after_tool(std::string name) {
    return [this, name](runtime::ToolContext&, runtime::Tool&, const nlohmann::json&, const nlohmann::json*,
                        const Error*) -> runtime::Replacement<nlohmann::json> {
      calls.push_back(name);
      return std::optional<nlohmann::json>();
    };
  }
  runtime::AfterModelCallback after_model(std::string name) {
    return [this, name](runtime::CallbackContext&, const genai::LLMResponse*,
                        const Error*) -> runtime::Replacement<genai::LLMResponse> {
      calls.push_back(name);
      return std::optional<genai::LLMResponse>();
    };
  }
  runtime::BeforeModelCallback before_model(std::string name) {
    return [this, name](runtime::CallbackContext&, genai::LLMRequest&) -> runtime::Replacement<genai::LLMResponse> {
      calls.push_back(name);
      return std::optional<genai::LLMResponse>();
    };
  }
};

TEST(SubAgentCallbackLists, GuardingStepsInChainOrderAbsentOnesLeftOut) {
  CallbackCalls rec;
  SubAgentCallbacks cb;
  cb.events.before_tool = rec.before_tool("bus");
  cb.events.after_tool = rec.after_tool("bus");
  cb.events.before_model = rec.before_model("bus");
  cb.events.after_model = rec.after_model("bus");
  cb.hooks_before = rec.before_tool("hooks");
  cb.gate = rec.before_tool("gate");
  cb.budget_before = rec.before_tool("budget");
  cb.budget_after = rec.after_model("budget");
  cb.result_shaper = rec.after_tool("shaper");
  // The store has no recording callback of its own; it accounts for the second before_model entry
  // counted below.
  cb.steer_store = std::make_shared<steer::Store>();
  auto lists = sub_agent_callback_lists(cb);
  EXPECT_EQ(lists.before_model.size(), 2u);  // bus, steer yield
  EXPECT_EQ(lists.on_tool_error.size(), 0u);

  runtime::InvocationContext inv;
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
  runtime::ToolContext tc(inv, "c");
  auto tool = runtime::make_function_tool(
      {.name = "t", .description = "d"},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });
  // Must stop the test on failure, because the loops below dereference the result to reach the
  // tool.
  ASSERT_TRUE(tool.ok());
  for (auto& f : lists.before_tool) ASSERT_TRUE(f(tc, **tool, nlohmann::json::object()).ok());
  for (auto& f : lists.after_tool) ASSERT_TRUE(f(tc, **tool, nlohmann::json::object(), nullptr, nullptr).ok());
  for (auto& f : lists.after_model) ASSERT_TRUE(f(tc, nullptr, nullptr).ok());
  // The loops run one after another, so the first four names come from before_tool, the next two
  // from after_tool and the last two from after_model. That is why "bus" appears three times and
  // "budget" twice.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"bus", "hooks", "gate", "budget", "bus", "shaper", "bus", "budget"}));

  // Nothing given: empty lists, no steer yield.
  auto none = sub_agent_callback_lists({});
  EXPECT_TRUE(none.before_model.empty() && none.after_model.empty() && none.before_tool.empty() &&
              none.after_tool.empty() && none.on_tool_error.empty());
}

}  // namespace
}  // namespace ruvak::agent
