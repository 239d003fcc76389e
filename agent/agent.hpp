// Agents of a squad: their models, their default descriptions and the
// generated instruction sections that tell a model what it can delegate to
// (sub-agent capabilities with skill catalogues, remote agents).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime_settings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/llm/llm.hpp"
#include "internal/paths/paths.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::agent {

// The model selection of an agent's resolved configuration.
llm::Selection selection_for_agent(const RuntimeAgentConfig& cfg);

// The agent's model. A failure reads "model agent %q: <cause>".
Result<genai::ModelPtr> make_model_for_agent(const Context& ctx, const RuntimeAgentConfig& cfg);

// The agent's model, or a deferred one (which reports a construction failure
// at its first call) when `defer_errors` is set.
Result<genai::ModelPtr> model_for_agent(const Context& ctx, const RuntimeAgentConfig& cfg, bool defer_errors);

}  // namespace ruvak::agent

namespace ruvak::agent {

// ---- Default texts by agent name (names compared exactly) ----

// "leader", "curator", "summariser" and "investigator" have their own; any
// other name gets "Specialist helper agent.".
std::string default_agent_description(std::string_view name);
// How a lead should use the sub-agents "helper", "summariser" and
// "investigator"; "" for any other name.
std::string default_sub_agent_usage_guidance(std::string_view name);
// Whether the tools list holds exactly `name`.
bool has_tool(const std::vector<std::string>& tools, std::string_view name);

// ---- Sub-agent capabilities ----

struct SkillCatalogEntry {
  std::string name;
  std::string description;  // may be empty

  bool operator==(const SkillCatalogEntry&) const = default;
};

// The `name` and `description` of a SKILL.md's YAML front matter (between a
// first line "---" and the next "\n---"); both empty without front matter,
// without its closing line, or when it does not parse.
std::pair<std::string, std::string> parse_skill_front_matter(std::string_view bytes);

// The skills of `names` (all skill directories of the search directories,
// each name once, when empty) described by the first readable SKILL.md over
// the skill search directories; names without one are left out.
std::vector<SkillCatalogEntry> scan_skill_catalog(const std::vector<std::string>& names, const paths::Env& env = {});

// The "# Available Sub-Agents" section over the enabled agents of `agents`
// not named "leader" or "curator": fixed guidance on delegating, then one
// entry per agent with its description, usage, tools, MCP servers and skill
// catalogue. "" when no agent is left.
std::string build_sub_agent_capabilities_block(const std::vector<RuntimeAgentConfig>& agents,
                                               const paths::Env& env = {});

// ---- Remote agents ----

// A remote agent as the instruction names it.
struct RemoteAgent {
  std::string name;  // the key it is configured under
  std::string url;
  std::string description;
};

// The remote agents named in `names` (trimmed, blanks skipped, matched
// exactly against the keys of `configured`), in list order, each with name
// set to the trimmed name; a name listed twice gives two records. Empty
// without a configuration or names.
std::vector<RemoteAgent> select_a2a_agents(const std::map<std::string, RemoteAgent>* configured,
                                           const std::vector<std::string>& names);

// The "# Remote A2A Agents" section: how to call the a2a_* tools, the routing
// rules and one line per remote agent.
std::string build_a2a_instruction(const std::vector<RemoteAgent>& agents);

// A remote agent's name as used in its tool name: trimmed, every run of
// characters other than ASCII letters, digits, "_" and "-" replaced by "_".
std::string sanitize_a2a_tool_name(std::string_view name);

}  // namespace ruvak::agent
