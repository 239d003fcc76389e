/*
 * Finds agents and squads in the runtime settings by name, and renders settings, models and agents
 * as readable text. Lookups reduce the requested name to a lower-case, trimmed key and return a
 * copy of the match, or nullopt. AgentLookup answers the same agent queries from an index built
 * once, which points into the settings it was given. For the text, the public dump overloads each
 * start an empty string and pass it down through the helpers, which append to it one line at a
 * time; API keys go through a redacting helper.
 */
#include "agent/runtime_settings.hpp"

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {

// Trimming and lower-casing make " Coder " and "coder" the same key. The index and its queries
// must both use this function, or equal names would stop matching.
std::string normalize_name(std::string_view name) { return str::to_lower(str::trim_space(name)); }

std::optional<RuntimeAgentConfig> RuntimeSettings::agent_config(std::string_view name) const {
  std::string key = normalize_name(name);
  // A blank request ends here; otherwise it would match an agent whose own name is blank.
  if (key.empty()) return std::nullopt;
  for (const auto& a : agents) {
    // Stored names are normalized on every call, so the cost grows with the number of agents. The
    // return copies the whole config, so callers can change the result without touching the
    // settings.
    if (normalize_name(a.name) == key) return a;
  }
  return std::nullopt;
}

// The index stores addresses of elements in settings.agents, not copies. The settings object must
// outlive the lookup, and its agents must not be added, removed or reallocated while the lookup is
// in use.
AgentLookup::AgentLookup(const RuntimeSettings& settings) {
  by_name_.reserve(settings.agents.size());
  // The first of equal names wins, as in RuntimeSettings::agent_config.
  for (const auto& a : settings.agents) {
    std::string key = normalize_name(a.name);
    // Blank names are left out, so a blank query finds nothing without a check of its own in the
    // lookup. emplace leaves an existing entry alone, which is what keeps the first duplicate.
    if (!key.empty()) by_name_.emplace(std::move(key), &a);
  }
}

std::optional<RuntimeAgentConfig> AgentLookup::agent_config(std::string_view name) const {
  auto it = by_name_.find(normalize_name(name));
  if (it == by_name_.end()) return std::nullopt;
  // Dereferences the stored pointer and copies the agent as it is now, so later edits made in
  // place to its other fields are seen.
  return *it->second;
}

std::optional<RuntimeSquadConfig> RuntimeSettings::squad(std::string_view name) const {
  std::string key = normalize_name(name);
  if (key.empty()) return std::nullopt;
  for (const auto& s : squads) {
    // Only the request is normalized. The stored name is compared as it stands, so a squad can be
    // found only if its name is already trimmed and in lower case.
    if (s.name == key) return s;
  }
  return std::nullopt;
}

namespace {

std::string q(std::string_view s) { return str::quote(s); }
std::string b(bool v) { return v ? "true" : "false"; }
std::string num(double d) { return ruvak::json::format_number(d); }
// An empty key prints as a pair of quotes and a set one as a fixed marker, so a dump shows whether
// a key is configured without giving its text or length.
std::string secret(std::string_view key) { return key.empty() ? "\"\"" : "<redacted>"; }

std::string list(const std::vector<std::string>& items) {
  // An empty list prints the bare word none, while a list holding one empty string still prints
  // brackets.
  if (items.empty()) return "none";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += q(items[i]);
  }
  return out + "]";
}

// The views are used only during the call, so callers may pass temporaries such as the result of
// q(). Keeping a view beyond it would leave it dangling.
void field(std::string& out, std::string_view indent, std::string_view name, std::string_view value) {
  out += indent;
  out += name;
  out += ": ";
  out += value;
  out += "\n";
}

// The model parameters up to the prices; the streaming switch follows the
// fields of its owner.
void dump_params(std::string& out, std::string_view in, const ModelParams& p) {
  field(out, in, "Provider", q(p.provider));
  field(out, in, "Model", q(p.model));
  field(out, in, "BaseURL", q(p.base_url));
  field(out, in, "APIKey", secret(p.api_key));
  field(out, in, "ContextLength", std::to_string(p.context_length));
  field(out, in, "Prices",
        fmt::format("input={} output={} cached_input={} cache_creation={}", num(p.input_token_price_per_million),
                    num(p.output_token_price_per_million), num(p.cached_input_token_price_per_million),
                    num(p.cache_creation_token_price_per_million)));
}

void dump_model(std::string& out, std::string_view in, const RuntimeModelConfig& m) {
  field(out, in, "Name", q(m.name));
  dump_params(out, in, m.params);
  field(out, in, "Embedding", b(m.embedding));
  field(out, in, "Dim", std::to_string(m.dim));
  field(out, in, "DisableStreaming", b(m.params.disable_streaming));
  field(out, in, "PromptCache", b(m.prompt_cache));
}

void dump_agent(std::string& out, std::string_view in, const RuntimeAgentConfig& a) {
  field(out, in, "Name", q(a.name));
  field(out, in, "ModelRef", q(a.model_ref));
  dump_params(out, in, a.params);
  field(out, in, "DisableStreaming", b(a.params.disable_streaming));
  field(out, in, "PromptCache", b(a.prompt_cache));
  field(out, in, "Description", q(a.description));
  field(out, in, "Instruction", q(a.instruction));
  field(out, in, "Enabled", b(a.enabled));
  field(out, in, "Leader", b(a.leader));
  field(out, in, "BuiltIn", b(a.built_in));
  field(out, in, "AllowFileAttachments", b(a.allow_file_attachments));
  field(out, in, "Tools", list(a.tools));
  field(out, in, "Skills", list(a.skills));
  field(out, in, "SoftSkillsDir", q(a.soft_skills_dir));
  field(out, in, "MCPConfigPath", q(a.mcp_config_path));
  field(out, in, "MCPServers", list(a.mcp_servers));
  field(out, in, "PermissionsConfigPath", q(a.permissions_config_path));
  field(out, in, "A2AAgents", list(a.a2a_agents));
  field(out, in, "MaxInstances", std::to_string(a.max_instances));
  field(out, in, "MaxToolCalls", std::to_string(a.max_tool_calls));
  field(out, in, "ResumableSessions", b(a.resumable_sessions));
  field(out, in, "SubAgents", list(a.sub_agents));
}

}  // namespace

std::string dump(const RuntimeModelConfig& m) {
  std::string out;
  dump_model(out, "", m);
  return out;
}

std::string dump(const RuntimeAgentConfig& a) {
  std::string out;
  dump_agent(out, "", a);
  return out;
}

std::string dump(const RuntimeSettings& s) {
  std::string out;
  field(out, "", "ConfigPath", q(s.config_path));
  field(out, "", "ModelsConfigPath", q(s.models_config_path));
  if (s.providers.empty()) {
    field(out, "", "Providers", "none");
  } else {
    out += "Providers:\n";
    for (const auto& [key, p] : s.providers) {
      // The map key heads the block and the entry's own name follows as a field, so a difference
      // between the two shows up.
      out += "  " + q(key) + ":\n";
      field(out, "    ", "Name", q(p.name));
      field(out, "    ", "Kind", q(p.kind));
      field(out, "    ", "BaseURL", q(p.base_url));
      field(out, "    ", "APIKey", secret(p.api_key));
    }
  }
  field(out, "", "SoftSkillsDir", q(s.soft_skills_dir));
  field(out, "", "AppName", q(s.app_name));
  field(out, "", "BashOutputFilterEnabled", b(s.bash_output_filter_enabled));
  field(out, "", "BashOutputFiltersDir", q(s.bash_output_filters_dir));
  field(out, "", "BashTimeoutSeconds", std::to_string(s.bash_timeout_seconds));
  field(out, "", "MCPConfigPath", q(s.mcp_config_path));
  field(out, "", "PermissionsConfigPath", q(s.permissions_config_path));
  field(out, "", "HooksConfigPath", q(s.hooks_config_path));
  field(out, "", "A2AConfigPath", q(s.a2a_config_path));
  field(out, "", "SerpAPIKey", secret(s.serpapi_key));
  field(out, "", "SerperKey", secret(s.serper_key));
  field(out, "", "EmbedModelRef", q(s.embed_model_ref));
  field(out, "", "EvalModelRef", q(s.eval_model_ref));
  field(out, "", "OverrideModelRef", q(s.override_model_ref));
  field(out, "", "OverrideModelEnabled", b(s.override_model_enabled));
  if (s.models.empty()) {
    field(out, "", "Models", "none");
  } else {
    out += "Models:\n";
    for (const auto& [key, m] : s.models) {
      out += "  " + q(key) + ":\n";
      dump_model(out, "    ", m);
    }
  }
  if (s.agents.empty()) {
    field(out, "", "Agents", "none");
  } else {
    out += "Agents:\n";
    for (const auto& a : s.agents) {
      // Agents have no map key, so a dash opens each block. Agents with equal names all appear
      // here, although a lookup returns just the first.
      out += "  -\n";
      dump_agent(out, "    ", a);
    }
  }
  if (s.squads.empty()) {
    field(out, "", "Squads", "none");
  } else {
    out += "Squads:\n";
    for (const auto& sq : s.squads) {
      out += "  -\n";
      field(out, "    ", "Name", q(sq.name));
      field(out, "    ", "Description", q(sq.description));
      field(out, "    ", "Leader", q(sq.leader));
      field(out, "    ", "Members", list(sq.members));
      field(out, "    ", "Hidden", b(sq.hidden));
    }
  }
  field(out, "", "RouterSquad", q(s.router_squad));
  field(out, "", "CuratorMinTurns", std::to_string(s.curator_min_turns));
  field(out, "", "CuratorMinSubAgentCalls", std::to_string(s.curator_min_sub_agent_calls));
  field(out, "", "CuratorIdleTimeout", format_duration(s.curator_idle_timeout));
  // An unset per-agent budget prints none, while one that is set but empty prints {}. Two entries
  // with limits 5 and 9 print as {name:5 name:9}, each name quoted; the first flag keeps a space
  // from leading the list.
  std::string per_agent = "none";
  if (s.turn_budget.per_agent) {
    per_agent = "{";
    bool first = true;
    for (const auto& [name, limit] : *s.turn_budget.per_agent) {
      if (!first) per_agent += " ";
      first = false;
      per_agent += q(name) + ":" + std::to_string(limit);
    }
    per_agent += "}";
  }
  field(out, "", "TurnBudget",
        fmt::format("MaxToolCalls={} MaxTokens={} PerAgent={}", s.turn_budget.max_tool_calls, s.turn_budget.max_tokens,
                    per_agent));
  return out;
}

}  // namespace ruvak::agent
