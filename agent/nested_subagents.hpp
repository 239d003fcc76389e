// The graph that agents' "subagents" lists form: validation, the closure a
// squad needs and the order in which nested sub-agents are built.
//
// Names are compared exactly: the settings resolution has trimmed and
// lower-cased them and removed blank and repeated list entries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/runtime_settings.hpp"
#include "base/error.hpp"

namespace ruvak::agent {

// Checks every enabled agent's sub-agent list (not itself, not "curator", no
// repeats, only existing enabled agents) and then rejects cycles over all
// agents, enabled or not ("subagents cycle: a → b → a").
Status validate_sub_agent_graph(const std::vector<RuntimeAgentConfig>& agents);

// The requested enabled agents plus, transitively, their sub-agents, breadth
// first. Disabled requested agents are left out; a listed sub-agent that is
// missing or disabled fails with "agent %q: subagent %q is not an enabled agent".
Result<std::vector<RuntimeAgentConfig>> sub_agent_closure(const std::vector<RuntimeAgentConfig>& requested,
                                                          const std::vector<RuntimeAgentConfig>& all);

// The agents by exact name, a later one of a name replacing an earlier one:
// what the closure looks sub-agents up in. Made once over a generation's
// agents, every squad's closure takes it instead of indexing all the agents
// again (which made each squad's cost grow with the number of squads).
using AgentsByName = std::map<std::string, const RuntimeAgentConfig*, std::less<>>;
AgentsByName agents_by_name(const std::vector<RuntimeAgentConfig>& agents);
Result<std::vector<RuntimeAgentConfig>> sub_agent_closure(const std::vector<RuntimeAgentConfig>& requested,
                                                          const AgentsByName& all);

// The given agents ordered so that every agent follows all of its sub-agents
// (depth-first post-order; unrelated agents keep their input order).
Result<std::vector<RuntimeAgentConfig>> topo_order_sub_agents(const std::vector<RuntimeAgentConfig>& agents);

}  // namespace ruvak::agent
