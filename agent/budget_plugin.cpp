/*
 * Meters tool calls and model tokens against a shared budget store and refuses tools once a limit
 * applies. Before a tool runs, a call passes the exempt list, the search for a session, the
 * agent's own cap and then the turn's gate, which may ask the user through ask_budget(). A refusal
 * is returned as the tool's output, so the model reads the notice while the tool itself is
 * skipped. After a model response its tokens are added to the session's record, ready for the next
 * gate check.
 */
#include "agent/budget_plugin.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/askuser/askuser.hpp"
#include "internal/budget/budget.hpp"
#include "internal/events/bus.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

namespace {

// Names are matched exactly. The size must change with the list: a size left too large would add
// empty names, and an empty tool name would then be exempt.
constexpr std::array<std::string_view, 8> kExempt = {"ask_user",  "route_to_squad", "handoff_to_router", "ask_squad",
                                                     "todo_read", "todo_write",     "todo_update",       "compact_now"};

// Calls past this many over a cap or after a stop also end the model's turn.
constexpr int kRefusalsBeforeEnd = 3;

// These texts are both the labels offered and the values compared with the answer, so the two uses
// must share the constants.
constexpr const char* kChoiceStop = "Stop and answer now";
constexpr const char* kChoiceContinue = "Continue";
constexpr const char* kChoiceNoLimit = "Continue without a limit";

// Only an explicit choice lets the turn go on. No registry, a failed or cancelled question, an
// empty selection or an unknown text all end as Stop.
budget::Decision ask_budget(const std::shared_ptr<askuser::Registry>& registry, runtime::ToolContext& tc,
                            const std::string& session, int calls, int64_t tokens, int grants,
                            const budget::Limits& limits) {
  if (!registry) return budget::Decision::Stop;
  askuser::Question q;
  q.kind = askuser::kKindSingle;
  q.prompt = budget::budget_prompt(calls, tokens, grants, limits);
  q.choices = {kChoiceStop, kChoiceContinue, kChoiceNoLimit};
  q.default_value = kChoiceStop;
  auto a = registry->ask(tc.context(), session, std::move(q));
  if (!a.ok() || a->cancelled || a->selected.empty()) return budget::Decision::Stop;
  if (a->selected.front() == kChoiceContinue) return budget::Decision::Continue;
  if (a->selected.front() == kChoiceNoLimit) return budget::Decision::NoLimit;
  return budget::Decision::Stop;
}

}  // namespace

bool budget_exempt_tool(std::string_view name) {
  for (auto e : kExempt)
    if (e == name) return true;
  return false;
}

std::string agent_cap_notice(std::string_view agent) {
  return fmt::format(
      "[TOOL BUDGET REACHED] {} has used its tool-call budget for this turn. Do NOT call any more tools. Produce your "
      "result now from the material you have already gathered, and state plainly what you were unable to verify.",
      agent);
}

BudgetCallbacks budget_callbacks(std::shared_ptr<budget::Store> store, std::shared_ptr<askuser::Registry> registry) {
  BudgetCallbacks out;
  // Both callbacks stay empty, which budget_plugin() turns into no plugin at all.
  if (!store) return out;
  out.before_tool = [store, registry](runtime::ToolContext& tc, runtime::Tool& tool,
                                      const nlohmann::json&) -> runtime::Replacement<nlohmann::json> {
    // Tested before anything is charged, so these tools cost nothing and still work in a stopped
    // turn. An empty optional lets the call proceed.
    if (budget_exempt_tool(tool.name())) return std::optional<nlohmann::json>();
    std::string session = steer::steer_session_id(tc.context());
    if (session.empty()) session = tc.session_id();
    // Without a session key there is no record to charge, so the call runs unmetered.
    if (session.empty()) return std::optional<nlohmann::json>();
    const std::string agent = tc.agent_name();
    if (!agent.empty()) {
      // The agent's cap comes first, so a call refused here never reaches the turn's gate and
      // cannot raise a question.
      auto charge = store->charge_agent(session, agent);
      if (charge.over) {
        // With a cap of 2, calls 3 to 5 have an excess of 1 to 3 and get just the notice; call 6
        // has an excess of 4 and also ends the turn.
        if (charge.excess > kRefusalsBeforeEnd) tc.actions().skip_summarization = true;
        return std::optional<nlohmann::json>(nlohmann::json{{"output", agent_cap_notice(agent)}});
      }
    }
    // The lambda holds locals by reference, so it must not be kept after gate() returns.
    bool halted = store->gate(session, [&](int calls, int64_t tokens, int grants, const budget::Limits& limits) {
      return ask_budget(registry, tc, session, calls, tokens, grants, limits);
    });
    if (!halted) return std::optional<nlohmann::json>();
    // A model that ignores the refusal would keep the turn going.
    if (store->note_refused(session) > kRefusalsBeforeEnd) tc.actions().skip_summarization = true;
    return std::optional<nlohmann::json>(nlohmann::json{{"output", std::string(kBudgetReachedNotice)}});
  };
  out.after_model = [store](runtime::CallbackContext& ctx, const genai::LLMResponse* resp,
                            const Error*) -> runtime::Replacement<genai::LLMResponse> {
    // Partial pieces and responses without usage data add nothing.
    if (!resp || resp->partial || !resp->usage_metadata) return std::optional<genai::LLMResponse>();
    std::string session = steer::steer_session_id(ctx.context());
    if (session.empty()) session = events::root_session_from_context(ctx.context());
    if (!session.empty()) {
      // The cast makes the addition run in 64 bits.
      store->add_tokens(session, static_cast<int64_t>(resp->usage_metadata->prompt_token_count) +
                                     resp->usage_metadata->candidates_token_count);
    }
    return std::optional<genai::LLMResponse>();
  };
  return out;
}

runtime::PluginPtr budget_plugin(std::string name, const BudgetCallbacks& cbs) {
  // Callers must be ready for a null plugin.
  if (!cbs.before_tool && !cbs.after_model) return nullptr;
  auto p = std::make_shared<runtime::Plugin>();
  p->name = std::move(name);
  p->before_tool = cbs.before_tool;
  p->after_model = cbs.after_model;
  return p;
}

}  // namespace ruvak::agent
