/*
 * Turns configured agent and squad entries into the checked form the runtime uses. Entries become
 * agents with normalised names, lists and limits, and may take their model from a reference, from
 * the override or from the leader. Squads are then checked against the enabled agents, and a
 * default squad is added when none is called "system". Later steps look names up exactly, so
 * agents must be normalised before models are inherited or squads resolved. Faults in the
 * configuration come back as errors that end the whole step, not as partial lists.
 */
#include "agent/agent_resolution.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ruvak::agent {

namespace {

bool blank(std::string_view s) { return str::trim_space(s).empty(); }

// Clamps before narrowing: with a 32-bit int, 5000000000 becomes 2147483647, where a bare cast
// would give 705032704.
int clamp_int(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The provider kind as model construction reads it.
std::string effective_kind(std::string_view kind) {
  // Used for comparing only: " OpenAI_Compat " and a blank kind both count as "openai_compat",
  // while the agent's own spelling stays as it is.
  std::string k = normalize_name(kind);
  return k.empty() ? "openai_compat" : k;
}

// Copies the parameters as a whole, so URL, key and endpoint_file stay together. The caller sets
// model_ref itself.
void copy_model(RuntimeAgentConfig& a, const RuntimeModelConfig& m) {
  a.params = m.params;
  a.prompt_cache = m.prompt_cache;
}

}  // namespace

int max_int(int a, int b) { return a > b ? a : b; }
// An entry that says nothing about it gets resumable sessions.
bool resumable_enabled(std::optional<bool> v) { return v.value_or(true); }

std::vector<std::string> normalize_names(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    std::string n = normalize_name(e);
    // The set stores its own copy, so moving `n` into the result afterwards is fine. {"Go", " go
    // ", ""} gives {"go"}.
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> normalize_tools(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    // Trimmed without lower-casing, so "fs" and "FS" remain two tools while " fs " and "fs" are
    // one.
    std::string t = str::trimmed(e);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<RuntimeAgentConfig>> resolve_agent_entries(const std::vector<AgentEntry>& entries,
                                                              const std::map<std::string, RuntimeModelConfig>& models) {
  std::vector<RuntimeAgentConfig> out;
  for (const auto& e : entries) {
    RuntimeAgentConfig a;
    a.name = normalize_name(e.name);
    // Comes before the model lookup, so a nameless entry with an unknown model_ref is skipped and
    // does not fail the whole list.
    if (a.name.empty()) continue;
    a.model_ref = normalize_name(e.model_ref);
    if (!a.model_ref.empty()) {
      auto it = models.find(a.model_ref);
      if (it == models.end()) {
        return Error(fmt::format("runtime config: agent {} references unknown model_ref {}", str::quote(a.name),
                                 str::quote(a.model_ref)));
      }
      // Embedding models are accepted here, though apply_model_override refuses them. With a blank
      // model_ref the parameters keep their defaults, which with_inherited_models can later fill
      // from the leader.
      copy_model(a, it->second);
    }
    a.enabled = e.enabled.value_or(true);
    a.leader = e.leader.value_or(false);
    // Runs after the entry's own values are read, so an entry "leader" with enabled or leader set
    // to false is still enabled and leading.
    if (a.name == "leader") {
      a.enabled = true;
      a.leader = true;
    }
    a.built_in = e.builtin.value_or(false);
    a.allow_file_attachments = e.allow_file_attachments.value_or(false);
    a.description = str::trimmed(e.description);
    a.instruction = str::trimmed(e.instruction);
    a.soft_skills_dir = str::trimmed(e.softskills_dir);
    a.mcp_config_path = str::trimmed(e.mcp_config_path);
    a.permissions_config_path = str::trimmed(e.permissions_config_path);
    // A list that is absent and one that is empty give the same result, here and for skills and
    // MCP servers.
    a.tools = normalize_tools(e.tools.value_or(std::vector<std::string>{}));
    a.skills = normalize_names(e.skills.value_or(std::vector<std::string>{}));
    a.mcp_servers = normalize_names(e.mcp_servers.value_or(std::vector<std::string>{}));
    a.a2a_agents = normalize_names(e.a2a_agents);
    a.sub_agents = normalize_names(e.subagents);
    // First brought into int range, then raised to the lower limit: 0 instances become 1, and a
    // tool-call limit of -5 becomes 0.
    a.max_instances = max_int(clamp_int(e.max_instances), 1);
    a.max_tool_calls = max_int(clamp_int(e.max_tool_calls), 0);
    a.resumable_sessions = resumable_enabled(e.resumable_sessions);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<RuntimeAgentConfig> map_agent_entries(
    const std::vector<RuntimeAgentConfig>& agents,
    const std::function<RuntimeAgentConfig(const RuntimeAgentConfig&)>& fn) {
  std::vector<RuntimeAgentConfig> out;
  out.reserve(agents.size());
  for (const auto& a : agents) out.push_back(fn(a));
  return out;
}

RuntimeAgentConfig normalized_agent_config(const RuntimeAgentConfig& agent) {
  // Follows the text, list and limit rules of resolve_agent_entries, but keeps an agent with a
  // blank name and does not force "leader" to be enabled.
  RuntimeAgentConfig a = agent;
  a.name = normalize_name(a.name);
  a.model_ref = normalize_name(a.model_ref);
  a.params.provider = str::trimmed(a.params.provider);
  a.params.model = str::trimmed(a.params.model);
  a.params.base_url = str::trimmed(a.params.base_url);
  a.params.api_key = str::trimmed(a.params.api_key);
  a.description = str::trimmed(a.description);
  a.instruction = str::trimmed(a.instruction);
  a.soft_skills_dir = str::trimmed(a.soft_skills_dir);
  a.mcp_config_path = str::trimmed(a.mcp_config_path);
  a.permissions_config_path = str::trimmed(a.permissions_config_path);
  a.tools = normalize_tools(a.tools);
  a.skills = normalize_names(a.skills);
  a.mcp_servers = normalize_names(a.mcp_servers);
  a.a2a_agents = normalize_names(a.a2a_agents);
  a.sub_agents = normalize_names(a.sub_agents);
  a.max_instances = max_int(a.max_instances, 1);
  a.max_tool_calls = max_int(a.max_tool_calls, 0);
  return a;
}

void apply_model_override(RuntimeSettings& settings) {
  if (!settings.override_model_enabled) return;
  std::string ref = normalize_name(settings.override_model_ref);
  if (ref.empty()) return;
  auto it = settings.models.find(ref);
  // An override that is off, blank, unknown or an embedding model changes nothing and reports
  // nothing.
  if (it == settings.models.end() || it->second.embedding) return;
  // Disabled agents are changed as well, and model_ref moves along with the parameters so that the
  // two agree.
  for (auto& a : settings.agents) {
    a.model_ref = ref;
    copy_model(a, it->second);
  }
}

RuntimeAgentConfig inherit_agent_model_from_leader(const RuntimeAgentConfig& agent, const RuntimeAgentConfig& leader) {
  RuntimeAgentConfig a = agent;
  // Decided before the provider is filled in: a blank kind is the leader's.
  const bool same_provider =
      blank(a.params.provider) || effective_kind(a.params.provider) == effective_kind(leader.params.provider);
  if (blank(a.params.provider)) a.params.provider = leader.params.provider;
  if (blank(a.params.model)) a.params.model = leader.params.model;
  if (same_provider) {
    // An agent with its own URL keeps it, and then the leader's endpoint_file is not taken either.
    if (blank(a.params.base_url) && !blank(leader.params.base_url)) {
      a.params.base_url = leader.params.base_url;
      // A project-chosen endpoint travels with its own key only.
      if (!leader.params.endpoint_file.empty()) {
        // Replaces even a key the agent has of its own: with a blank URL and key "k1" it ends up
        // with the leader's URL and the leader's key.
        a.params.api_key = leader.params.api_key;
        a.params.endpoint_file = leader.params.endpoint_file;
      }
    }
    // The endpoint_file test covers the value just copied as well as one the agent brought along;
    // in both cases a blank key stays blank here.
    if (blank(a.params.api_key) && a.params.endpoint_file.empty()) a.params.api_key = leader.params.api_key;
  }
  // Zero counts as not set from here on, so a price of 0 is replaced by the leader's, whatever the
  // provider kind.
  if (a.params.context_length == 0) a.params.context_length = leader.params.context_length;
  if (a.params.input_token_price_per_million == 0)
    a.params.input_token_price_per_million = leader.params.input_token_price_per_million;
  if (a.params.output_token_price_per_million == 0)
    a.params.output_token_price_per_million = leader.params.output_token_price_per_million;
  if (a.params.cached_input_token_price_per_million == 0)
    a.params.cached_input_token_price_per_million = leader.params.cached_input_token_price_per_million;
  if (a.params.cache_creation_token_price_per_million == 0) {
    a.params.cache_creation_token_price_per_million = leader.params.cache_creation_token_price_per_million;
  }
  // prompt_cache, disable_streaming and model_ref are not inherited; an agent on the leader's
  // model keeps its own switches.
  return a;
}

Result<std::vector<RuntimeAgentConfig>> with_inherited_models(const std::vector<RuntimeAgentConfig>& agents) {
  const RuntimeAgentConfig* leader = nullptr;
  for (const auto& a : agents) {
    // Exact comparison: an agent still called "Leader" is not found, and the call fails.
    if (a.name == "leader") {
      leader = &a;
      break;
    }
  }
  if (leader == nullptr) return Error("runtime config: missing mandatory agents entry with name=leader");
  std::vector<RuntimeAgentConfig> out;
  out.reserve(agents.size());
  // Values are read from the input list and not from `out`, so agents placed before the leader
  // inherit just like those after it.
  for (const auto& a : agents) out.push_back(a.name == "leader" ? a : inherit_agent_model_from_leader(a, *leader));
  return out;
}

Result<std::vector<RuntimeSquadConfig>> resolve_squad_entries(const std::vector<SquadEntry>& entries,
                                                              const std::vector<RuntimeAgentConfig>& agents) {
  // Points into `agents` and is keyed by their names as given, while the names looked up are
  // normalised. Of two enabled agents with one name the later is kept.
  std::map<std::string, const RuntimeAgentConfig*> enabled;
  for (const auto& a : agents) {
    if (a.enabled) enabled[a.name] = &a;
  }
  std::vector<RuntimeSquadConfig> out;
  std::set<std::string> names;
  for (const auto& e : entries) {
    RuntimeSquadConfig sq;
    sq.name = normalize_name(e.name);
    if (sq.name.empty()) return Error("runtime config: squad has empty name");
    // Compares normalised names, so "dev" and " DEV" are duplicates.
    if (!names.insert(sq.name).second) {
      return Error(fmt::format("runtime config: duplicate squad name {}", str::quote(sq.name)));
    }
    std::string leader = normalize_name(e.leader);
    std::set<std::string> listed;
    // A blank leader and "none" both mean a squad without a leader.
    if (!leader.empty() && leader != "none") {
      auto it = enabled.find(leader);
      if (it == enabled.end()) {
        return Error(fmt::format("runtime config: squad {} leader {} is not an enabled agent", str::quote(sq.name),
                                 str::quote(leader)));
      }
      if (!it->second->leader) {
        return Error(fmt::format("runtime config: squad {} leader {} is not marked as leader: true",
                                 str::quote(sq.name), str::quote(leader)));
      }
      sq.leader = leader;
      // Marks the leader as listed, so a squad that also names it among its members does not get
      // it twice.
      listed.insert(leader);
    }
    for (const auto& m : e.members) {
      std::string name = normalize_name(m);
      if (name.empty() || listed.count(name) != 0) continue;
      // Tested before the curator rule, so a disabled curator is reported as not enabled and an
      // enabled one by the message below.
      if (enabled.count(name) == 0) {
        return Error(fmt::format("runtime config: squad {} member {} is not an enabled agent", str::quote(sq.name),
                                 str::quote(name)));
      }
      if (name == "curator") {
        return Error(fmt::format("runtime config: squad {} cannot include the curator agent (curator is process-wide)",
                                 str::quote(sq.name)));
      }
      listed.insert(name);
      sq.members.push_back(std::move(name));
    }
    // Counts what is left after blanks and repeats are dropped: {"  ", "a", "A"} is one member and
    // passes. A squad with a leader may have no members.
    if (sq.leader.empty() && sq.members.size() != 1) {
      return Error(fmt::format(
          "runtime config: leaderless squad {} must have exactly one member (got {}); set a leader to coordinate "
          "multiple agents",
          str::quote(sq.name), sq.members.size()));
    }
    sq.description = str::trimmed(e.description);
    sq.hidden = e.hidden;
    out.push_back(std::move(sq));
  }
  return out;
}

RuntimeSquadConfig synthesize_default_squad(const std::vector<RuntimeAgentConfig>& agents) {
  RuntimeSquadConfig sq;
  sq.name = "system";
  // Set without looking for such an agent; a list that lacks it is reported by
  // with_inherited_models.
  sq.leader = "leader";
  std::set<std::string> seen;
  for (const auto& a : agents) {
    if (!a.enabled || a.name == "leader" || a.name == "curator" || !seen.insert(a.name).second) continue;
    sq.members.push_back(a.name);
  }
  return sq;
}

std::vector<RuntimeSquadConfig> ensure_default_squad(std::vector<RuntimeSquadConfig> squads,
                                                     const std::vector<RuntimeAgentConfig>& agents) {
  for (const auto& s : squads) {
    // A configured "system" is kept as it is and where it stands, even with other members or no
    // leader.
    if (s.name == "system") return squads;
  }
  squads.insert(squads.begin(), synthesize_default_squad(agents));
  return squads;
}

}  // namespace ruvak::agent
