// From registry agent entries and the squads of agents.json to the agents and
// squads of RuntimeSettings: normalisation, the override model, the leader's
// model for agents without one, and every squad check.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/config_files.hpp"
#include "agent/registry_agent.hpp"
#include "agent/runtime_settings.hpp"
#include "base/error.hpp"

namespace ruvak::agent {

// One agent per entry, in order; entries with a blank name are skipped. A
// "model_ref" naming no model fails with
// "runtime config: agent %q references unknown model_ref %q".
Result<std::vector<RuntimeAgentConfig>> resolve_agent_entries(const std::vector<AgentEntry>& entries,
                                                              const std::map<std::string, RuntimeModelConfig>& models);

std::vector<RuntimeAgentConfig> map_agent_entries(
    const std::vector<RuntimeAgentConfig>& agents,
    const std::function<RuntimeAgentConfig(const RuntimeAgentConfig&)>& fn);
// Names lower-cased and trimmed, texts trimmed, lists normalised, at least one
// instance and a tool-call limit of at least 0.
RuntimeAgentConfig normalized_agent_config(const RuntimeAgentConfig& agent);

// Entries trimmed and lower-cased; blanks and repeats dropped (first kept).
std::vector<std::string> normalize_names(const std::vector<std::string>& list);
// Entries trimmed (case kept: tool names are case-sensitive); blanks and
// exact repeats dropped.
std::vector<std::string> normalize_tools(const std::vector<std::string>& list);

// When the override is on and names a chat model of `models`, every agent runs it.
void apply_model_override(RuntimeSettings& settings);

// Every agent not named "leader" takes the leader's model fields it leaves
// blank or zero. Without an agent "leader":
// "runtime config: missing mandatory agents entry with name=leader".
Result<std::vector<RuntimeAgentConfig>> with_inherited_models(const std::vector<RuntimeAgentConfig>& agents);
// Provider, model, context length and prices are taken field by field. The
// leader's base URL and key are taken only when the agent's provider kind is
// the leader's (a blank kind being "openai_compat"): they belong to that provider.
RuntimeAgentConfig inherit_agent_model_from_leader(const RuntimeAgentConfig& agent, const RuntimeAgentConfig& leader);

// The squads of agents.json, checked against the enabled agents.
Result<std::vector<RuntimeSquadConfig>> resolve_squad_entries(const std::vector<SquadEntry>& entries,
                                                              const std::vector<RuntimeAgentConfig>& agents);
// "system" led by "leader" with every other enabled agent except "curator".
RuntimeSquadConfig synthesize_default_squad(const std::vector<RuntimeAgentConfig>& agents);
// The squads with the synthesised "system" in front when none is named "system".
std::vector<RuntimeSquadConfig> ensure_default_squad(std::vector<RuntimeSquadConfig> squads,
                                                     const std::vector<RuntimeAgentConfig>& agents);

int max_int(int a, int b);
bool resumable_enabled(std::optional<bool> v);

}  // namespace ruvak::agent
