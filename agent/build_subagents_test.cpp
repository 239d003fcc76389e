#include "agent/build_subagents.hpp"

#include <gtest/gtest.h>

#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::agent {
namespace {

// Callbacks that record their names when called.
struct Recorder {
  std::vector<std::string> calls;
  runtime::BeforeToolCallback beforeTool(std::string name) {
    return [this, name](runtime::ToolContext&, runtime::Tool&, const nlohmann::json&) -> runtime::Replacement<nlohmann::json> {
      calls.push_back(name);
      return std::optional<nlohmann::json>();
    };
  }
  runtime::AfterToolCallback afterTool(std::string name) {
    return [this, name](runtime::ToolContext&, runtime::Tool&, const nlohmann::json&, const nlohmann::json*,
                        const Error*) -> runtime::Replacement<nlohmann::json> {
      calls.push_back(name);
      return std::optional<nlohmann::json>();
    };
  }
  runtime::AfterModelCallback afterModel(std::string name) {
    return [this, name](runtime::CallbackContext&, const genai::LLMResponse*,
                        const Error*) -> runtime::Replacement<genai::LLMResponse> {
      calls.push_back(name);
      return std::optional<genai::LLMResponse>();
    };
  }
  runtime::BeforeModelCallback beforeModel(std::string name) {
    return [this, name](runtime::CallbackContext&, genai::LLMRequest&) -> runtime::Replacement<genai::LLMResponse> {
      calls.push_back(name);
      return std::optional<genai::LLMResponse>();
    };
  }
};

TEST(SubAgentCallbackLists, GuardingStepsInChainOrderAbsentOnesLeftOut) {
  Recorder rec;
  SubAgentCallbacks cb;
  cb.events.before_tool = rec.beforeTool("bus");
  cb.events.after_tool = rec.afterTool("bus");
  cb.events.before_model = rec.beforeModel("bus");
  cb.events.after_model = rec.afterModel("bus");
  cb.hooks_before = rec.beforeTool("hooks");
  cb.gate = rec.beforeTool("gate");
  cb.budget_before = rec.beforeTool("budget");
  cb.budget_after = rec.afterModel("budget");
  cb.result_shaper = rec.afterTool("shaper");
  cb.steer_store = std::make_shared<steer::Store>();
  auto lists = subAgentCallbackLists(cb);
  EXPECT_EQ(lists.before_model.size(), 2u);  // bus, steer yield
  EXPECT_EQ(lists.on_tool_error.size(), 0u);

  runtime::InvocationContext inv;
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
  runtime::ToolContext tc(inv, "c");
  auto tool = runtime::make_function_tool({.name = "t", .description = "d"},
                                         [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> {
                                           return nlohmann::json::object();
                                         });
  ASSERT_TRUE(tool.ok());
  for (auto& f : lists.before_tool) ASSERT_TRUE(f(tc, **tool, nlohmann::json::object()).ok());
  for (auto& f : lists.after_tool) ASSERT_TRUE(f(tc, **tool, nlohmann::json::object(), nullptr, nullptr).ok());
  for (auto& f : lists.after_model) ASSERT_TRUE(f(tc, nullptr, nullptr).ok());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"bus", "hooks", "gate", "budget", "bus", "shaper", "bus", "budget"}));

  // Nothing given: empty lists, no steer yield.
  auto none = subAgentCallbackLists({});
  EXPECT_TRUE(none.before_model.empty() && none.after_model.empty() && none.before_tool.empty() &&
              none.after_tool.empty() && none.on_tool_error.empty());
}

}  // namespace
}  // namespace ruvak::agent
