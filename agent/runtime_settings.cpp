#include "agent/runtime_settings.hpp"

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {

std::string NormalizeName(std::string_view name) { return str::to_lower(str::trim_space(name)); }

std::pair<RuntimeAgentConfig, bool> RuntimeSettings::AgentConfig(std::string_view name) const {
  std::string key = NormalizeName(name);
  if (key.empty()) return {RuntimeAgentConfig{}, false};
  for (const auto& a : Agents) {
    if (NormalizeName(a.Name) == key) return {a, true};
  }
  return {RuntimeAgentConfig{}, false};
}

std::pair<RuntimeSquadConfig, bool> RuntimeSettings::Squad(std::string_view name) const {
  std::string key = NormalizeName(name);
  if (key.empty()) return {RuntimeSquadConfig{}, false};
  for (const auto& s : Squads) {
    if (s.Name == key) return {s, true};
  }
  return {RuntimeSquadConfig{}, false};
}

namespace {

std::string q(std::string_view s) { return str::quote(s); }
std::string b(bool v) { return v ? "true" : "false"; }
std::string num(double d) { return json::format_number(d); }
std::string secret(std::string_view key) { return key.empty() ? "\"\"" : "<redacted>"; }

std::string list(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += q(items[i]);
  }
  return out + "]";
}

void field(std::string& out, std::string_view indent, std::string_view name, std::string_view value) {
  out += indent;
  out += name;
  out += ": ";
  out += value;
  out += "\n";
}

void dump_model(std::string& out, std::string_view in, const RuntimeModelConfig& m) {
  field(out, in, "Name", q(m.Name));
  field(out, in, "Provider", q(m.Provider));
  field(out, in, "Model", q(m.Model));
  field(out, in, "BaseURL", q(m.BaseURL));
  field(out, in, "APIKey", secret(m.APIKey));
  field(out, in, "ContextLength", std::to_string(m.ContextLength));
  field(out, in, "Prices",
        fmt::format("input={} output={} cached_input={} cache_creation={}", num(m.InputTokenPricePerMillion),
                    num(m.OutputTokenPricePerMillion), num(m.CachedInputTokenPricePerMillion),
                    num(m.CacheCreationTokenPricePerMillion)));
  field(out, in, "Embedding", b(m.Embedding));
  field(out, in, "Dim", std::to_string(m.Dim));
  field(out, in, "DisableStreaming", b(m.DisableStreaming));
  field(out, in, "PromptCache", b(m.PromptCache));
}

void dump_agent(std::string& out, std::string_view in, const RuntimeAgentConfig& a) {
  field(out, in, "Name", q(a.Name));
  field(out, in, "ModelRef", q(a.ModelRef));
  field(out, in, "Provider", q(a.Provider));
  field(out, in, "Model", q(a.Model));
  field(out, in, "BaseURL", q(a.BaseURL));
  field(out, in, "APIKey", secret(a.APIKey));
  field(out, in, "ContextLength", std::to_string(a.ContextLength));
  field(out, in, "Prices",
        fmt::format("input={} output={} cached_input={} cache_creation={}", num(a.InputTokenPricePerMillion),
                    num(a.OutputTokenPricePerMillion), num(a.CachedInputTokenPricePerMillion),
                    num(a.CacheCreationTokenPricePerMillion)));
  field(out, in, "DisableStreaming", b(a.DisableStreaming));
  field(out, in, "PromptCache", b(a.PromptCache));
  field(out, in, "Description", q(a.Description));
  field(out, in, "Instruction", q(a.Instruction));
  field(out, in, "Enabled", b(a.Enabled));
  field(out, in, "Leader", b(a.Leader));
  field(out, in, "BuiltIn", b(a.BuiltIn));
  field(out, in, "AllowFileAttachments", b(a.AllowFileAttachments));
  field(out, in, "Tools", list(a.Tools));
  field(out, in, "Skills", list(a.Skills));
  field(out, in, "SoftSkillsDir", q(a.SoftSkillsDir));
  field(out, in, "MCPConfigPath", q(a.MCPConfigPath));
  field(out, in, "MCPServers", list(a.MCPServers));
  field(out, in, "PermissionsConfigPath", q(a.PermissionsConfigPath));
  field(out, in, "A2AAgents", list(a.A2AAgents));
  field(out, in, "MaxInstances", std::to_string(a.MaxInstances));
  field(out, in, "MaxToolCalls", std::to_string(a.MaxToolCalls));
  field(out, in, "ResumableSessions", b(a.ResumableSessions));
  field(out, in, "SubAgents", list(a.SubAgents));
}

}  // namespace

std::string Dump(const RuntimeModelConfig& m) {
  std::string out;
  dump_model(out, "", m);
  return out;
}

std::string Dump(const RuntimeAgentConfig& a) {
  std::string out;
  dump_agent(out, "", a);
  return out;
}

std::string Dump(const RuntimeSettings& s) {
  std::string out;
  field(out, "", "ConfigPath", q(s.ConfigPath));
  field(out, "", "ModelsConfigPath", q(s.ModelsConfigPath));
  if (s.Providers.empty()) {
    field(out, "", "Providers", "none");
  } else {
    out += "Providers:\n";
    for (const auto& [key, p] : s.Providers) {
      out += "  " + q(key) + ":\n";
      field(out, "    ", "Name", q(p.Name));
      field(out, "    ", "Kind", q(p.Kind));
      field(out, "    ", "BaseURL", q(p.BaseURL));
      field(out, "    ", "APIKey", secret(p.APIKey));
    }
  }
  field(out, "", "SoftSkillsDir", q(s.SoftSkillsDir));
  field(out, "", "AppName", q(s.AppName));
  field(out, "", "BashOutputFilterEnabled", b(s.BashOutputFilterEnabled));
  field(out, "", "BashOutputFiltersDir", q(s.BashOutputFiltersDir));
  field(out, "", "BashTimeoutSeconds", std::to_string(s.BashTimeoutSeconds));
  field(out, "", "MCPConfigPath", q(s.MCPConfigPath));
  field(out, "", "PermissionsConfigPath", q(s.PermissionsConfigPath));
  field(out, "", "HooksConfigPath", q(s.HooksConfigPath));
  field(out, "", "A2AConfigPath", q(s.A2AConfigPath));
  field(out, "", "SerpAPIKey", secret(s.SerpAPIKey));
  field(out, "", "SerperKey", secret(s.SerperKey));
  field(out, "", "EmbedModelRef", q(s.EmbedModelRef));
  field(out, "", "EvalModelRef", q(s.EvalModelRef));
  field(out, "", "OverrideModelRef", q(s.OverrideModelRef));
  field(out, "", "OverrideModelEnabled", b(s.OverrideModelEnabled));
  if (s.Models.empty()) {
    field(out, "", "Models", "none");
  } else {
    out += "Models:\n";
    for (const auto& [key, m] : s.Models) {
      out += "  " + q(key) + ":\n";
      dump_model(out, "    ", m);
    }
  }
  if (s.Agents.empty()) {
    field(out, "", "Agents", "none");
  } else {
    out += "Agents:\n";
    for (const auto& a : s.Agents) {
      out += "  -\n";
      dump_agent(out, "    ", a);
    }
  }
  if (s.Squads.empty()) {
    field(out, "", "Squads", "none");
  } else {
    out += "Squads:\n";
    for (const auto& sq : s.Squads) {
      out += "  -\n";
      field(out, "    ", "Name", q(sq.Name));
      field(out, "    ", "Description", q(sq.Description));
      field(out, "    ", "Leader", q(sq.Leader));
      field(out, "    ", "Members", list(sq.Members));
      field(out, "    ", "Hidden", b(sq.Hidden));
    }
  }
  field(out, "", "RouterSquad", q(s.RouterSquad));
  field(out, "", "CuratorMinTurns", std::to_string(s.CuratorMinTurns));
  field(out, "", "CuratorMinSubAgentCalls", std::to_string(s.CuratorMinSubAgentCalls));
  field(out, "", "CuratorIdleTimeout", format_duration(s.CuratorIdleTimeout));
  std::string per_agent = "none";
  if (s.TurnBudget.PerAgent) {
    per_agent = "{";
    bool first = true;
    for (const auto& [name, limit] : *s.TurnBudget.PerAgent) {
      if (!first) per_agent += " ";
      first = false;
      per_agent += q(name) + ":" + std::to_string(limit);
    }
    per_agent += "}";
  }
  field(out, "", "TurnBudget",
        fmt::format("MaxToolCalls={} MaxTokens={} PerAgent={}", s.TurnBudget.MaxToolCalls, s.TurnBudget.MaxTokens,
                    per_agent));
  return out;
}

}  // namespace ruvak::agent
