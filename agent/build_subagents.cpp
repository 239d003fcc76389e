/*
 * Builds a squad's sub-agents from their configurations and wraps them as tools for their parents.
 * The direct configurations are first widened to all the sub-agents they lead to, then ordered so
 * that nested ones come first, because a parent needs its children's finished agents when its own
 * tool list is put together. One set of callback lists is made up front and copied into each
 * agent. A last pass wraps the direct sub-agents for the caller.
 */
#include "agent/build_subagents.hpp"

#include <set>

#include "agent/agent.hpp"
#include "agent/build_toolsets.hpp"
#include "agent/concurrent_agent_tool.hpp"
#include "agent/instructions.hpp"
#include "agent/nested_subagents.hpp"
#include "agent/resumable_agent_tool.hpp"
#include "agent/steer_plugin.hpp"
#include "base/strings.hpp"
#include "internal/agentkit/agentkit.hpp"
#include "platform/runtime/agent_tool.hpp"

namespace ruvak::agent {

SubAgentCallbackLists sub_agent_callback_lists(const SubAgentCallbacks& cb) {
  SubAgentCallbackLists l;
  // Absent callbacks are skipped, not stored as empty entries. With only the gate and the budget
  // check set, for example, before_tool holds two entries, the gate first.
  auto add = [](auto& list, const auto& fn) {
    if (fn) list.push_back(fn);
  };
  add(l.before_model, cb.events.before_model);
  // The store decides whether this entry exists, since the callback is made here from it.
  if (cb.steer_store) l.before_model.push_back(sub_agent_steer_yield(cb.steer_store));
  add(l.after_model, cb.events.after_model);
  add(l.after_model, cb.budget_after);
  add(l.before_tool, cb.events.before_tool);
  add(l.before_tool, cb.hooks_before);
  add(l.before_tool, cb.gate);
  add(l.before_tool, cb.budget_before);
  add(l.after_tool, cb.events.after_tool);
  add(l.after_tool, cb.hooks_after);
  add(l.after_tool, cb.result_shaper);
  add(l.on_tool_error, cb.events.on_tool_error);
  return l;
}

Result<runtime::ToolPtr> wrap_sub_agent_tool(const runtime::AgentPtr& agent, const RuntimeAgentConfig& cfg) {
  // The configuration's name is used because there is no agent to ask for one.
  if (!agent) return Error(fmt::format("sub-agent {}: no agent to wrap", str::quote(cfg.name)));
  runtime::ToolPtr inner;
  if (cfg.resumable_sessions) {
    auto r = make_resumable_agent_tool(agent);
    if (!r.ok()) return Error::wrap(fmt::format("resumable sub-agent {}", str::quote(agent->name())), r.error());
    inner = std::move(*r);
  } else {
    inner = runtime::make_agent_tool(agent, runtime::AgentToolConfig{.skip_summarization = false});
  }
  // A limit of zero or less counts as 1, while 3 stays 3.
  return runtime::ToolPtr(make_concurrent_agent_tool(std::move(inner), cfg.max_instances > 0 ? cfg.max_instances : 1));
}

Result<SubAgentsBuild> build_sub_agents_from_configs(const Context& ctx, const std::vector<RuntimeAgentConfig>& direct,
                                                     const SubAgentInputs& in) {
  if (!in.settings) return Error("sub-agents: settings are required");
  if (!in.model_for) return Error("sub-agents: a model function is required");
  RUVAK_ASSIGN(auto closure, in.agents_by_name ? sub_agent_closure(direct, *in.agents_by_name)
                                               : sub_agent_closure(direct, in.settings->agents));
  RUVAK_ASSIGN(auto ordered, topo_order_sub_agents(closure));
  std::map<std::string, RuntimeAgentConfig> by_cfg;
  // For a repeated name emplace keeps the first configuration.
  for (const auto& c : closure) by_cfg.emplace(c.name, c);

  const SubAgentCallbackLists lists = sub_agent_callback_lists(in.callbacks);
  SubAgentsBuild out;
  for (const auto& cfg : ordered) {
    if (out.by_name.count(cfg.name)) continue;
    RUVAK_ASSIGN(auto model, in.model_for(ctx, cfg));
    std::string description = cfg.description.empty() ? default_agent_description(cfg.name) : cfg.description;
    std::string own = cfg.instruction;
    if (own.empty()) {
      RUVAK_ASSIGN(own, default_agent_instruction(in.instructions, cfg.name, in.env));
    }

    AgentTools groups =
        tools_for_agent_config(ctx, cfg,
                               ToolGroupInputs{in.settings, false, in.env, in.attestations, in.mcp_pool, in.squad_mcp,
                                               in.own_mcp_handles, in.lead_skills, in.lead_softskills, in.indexes,
                                               in.registries, in.project_trust, in.web_follow, in.may_read});
    // The tool groups' text goes before the agent's own instruction; the block describing nested
    // sub-agents is appended after both.
    std::string instruction = groups.instruction_addon + own;
    std::vector<runtime::ToolPtr> tools = std::move(groups.tools);

    std::vector<RuntimeAgentConfig> nested;
    for (const auto& name : cfg.sub_agents) {
      auto built = out.by_name.find(name);
      // The ordering puts children first, so a missing entry means the child was not built at all.
      if (built == out.by_name.end())
        return Error(fmt::format("agent {}: subagent {} was not built", str::quote(cfg.name), str::quote(name)));
      const auto& nested_cfg = by_cfg.at(name);
      // The nested agent's own configuration decides its instance limit and whether its sessions
      // can be resumed, not the parent's.
      auto tool = wrap_sub_agent_tool(built->second, nested_cfg);
      if (!tool.ok()) return Error::wrap(fmt::format("agent {}", str::quote(cfg.name)), tool.error());
      append_unique_tool(tools, *tool);
      nested.push_back(nested_cfg);
    }
    if (!nested.empty()) instruction += build_sub_agent_capabilities_block(nested, in.env);

    agentkit::HarnessAgentConfig hc;
    hc.name = cfg.name;
    hc.description = std::move(description);
    hc.instruction = std::move(instruction);
    hc.model = std::move(model);
    hc.tools = std::move(tools);
    hc.toolsets = std::move(groups.toolsets);
    // The lists are copied, not moved, because the next agent in the loop needs them too.
    hc.before_model_callbacks = lists.before_model;
    hc.after_model_callbacks = lists.after_model;
    hc.before_tool_callbacks = lists.before_tool;
    hc.after_tool_callbacks = lists.after_tool;
    hc.on_tool_error_callbacks = lists.on_tool_error;
    RUVAK_ASSIGN(auto agent, agentkit::make_agent(std::move(hc)));
    runtime::AgentPtr a = std::move(agent);
    out.by_name.emplace(cfg.name, a);
    out.order.push_back(a);
  }

  // The enabled test runs before the name is recorded, so a disabled entry does not use up its
  // name: an enabled one of the same name further on still gets its tool. Later repeats are passed
  // over.
  std::set<std::string> handled;
  for (const auto& cfg : direct) {
    if (!cfg.enabled || !handled.insert(cfg.name).second) continue;
    auto built = out.by_name.find(cfg.name);
    // A direct sub-agent that was not built is left out quietly, whereas a missing nested one is
    // an error above.
    if (built == out.by_name.end()) continue;
    RUVAK_ASSIGN(auto tool, wrap_sub_agent_tool(built->second, cfg));
    append_unique_tool(out.tools, tool);
  }
  return out;
}

}  // namespace ruvak::agent
