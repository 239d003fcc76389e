// The router squad: the squad at which every new conversation starts. Its one
// agent only chooses the squad that fits the request (route_to_squad), checks
// privately when unsure (ask_squad) and never answers the request itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agent/runtime_settings.hpp"
#include "base/error.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::agent {

inline constexpr char kRouterSquadDescription[] = "Ruvak router — hands your request to the most suitable squad.";
inline constexpr char kRouterAgentDescription[] = "Router that hands the conversation to the best-suited squad.";

// Adds the router agent (derived from "leader" when the configuration has no
// agent of the router's name) and the router squad (appended last when the
// configuration has none) to `settings`. With routing off nothing changes;
// without an agent "leader" to derive from, routing is switched off.
void ensure_router_squad(RuntimeSettings& settings);

// The router agent derived from the agent "leader": its model and switches,
// none of its tools, instruction or sub-agents. Not found without "leader".
std::optional<RuntimeAgentConfig> synthesize_router_agent_config(std::string_view name,
                                                                 const RuntimeSettings& settings);

// "## Available squads" with one line per visible squad.
std::string router_catalogue_block(const RuntimeSettings& settings);

// The router's fixed instruction text (trimmed).
std::string_view router_builtin_instruction();

// The router's own instruction: the registry's instruction.md under the
// router's name (front matter removed, trimmed) when there is one and it is
// not blank, else the built-in text. Never the registry's default.md. Errors:
// an instruction.md that is there but cannot be read, named.
Result<std::string> router_text(std::string_view router_name, const paths::Env& env = {});

// The whole instruction of the router lead: the catalogue followed directly
// by the router text. Errors as router_text.
Result<std::string> router_lead_instruction(const RuntimeSettings& settings, const paths::Env& env = {});

}  // namespace ruvak::agent
