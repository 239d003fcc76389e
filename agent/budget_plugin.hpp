// The turn budget's callbacks: every tool call of a metered turn is counted
// and, past a limit, put to the user as a question (stop, continue, or lift
// the limit); an agent over its own cap is told to stop using tools. Model
// responses add their tokens to the turn.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/callbacks.hpp"

namespace ruvak::askuser {
class Registry;
}
namespace ruvak::budget {
class Store;
}

namespace ruvak::agent {

// Tools that are never counted or refused.
bool budget_exempt_tool(std::string_view name);

// What the agent reads when its own cap is reached.
std::string agent_cap_notice(std::string_view agent);
// What every tool call of a stopped turn gets.
inline constexpr std::string_view kBudgetReachedNotice =
    "[BUDGET REACHED] The user stopped further research for this turn. Do NOT call any more tools. Write your final "
    "answer now from the material you have already gathered, and state plainly which parts are unverified or "
    "incomplete.";

struct BudgetCallbacks {
  runtime::BeforeToolCallback before_tool;
  runtime::AfterModelCallback after_model;
};

// The callbacks over `store`, asking through `registry` (none: a limit that
// is reached stops the turn). A turn is found by the steering-session key of
// the call's context, else the call's own session. Refused calls of a stopped
// turn past the third, and an agent's calls past its cap by more than 3, end
// the model's turn as well.
BudgetCallbacks budget_callbacks(std::shared_ptr<budget::Store> store, std::shared_ptr<askuser::Registry> registry);

// The plugin `name` carrying the callbacks; none when both are absent.
runtime::PluginPtr budget_plugin(std::string name, const BudgetCallbacks& cbs);

}  // namespace ruvak::agent
