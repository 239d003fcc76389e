#include "agent/agent_resolution.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ruvak::agent {

namespace {

std::string trimmed(std::string_view s) { return std::string(str::trim_space(s)); }
bool blank(std::string_view s) { return str::trim_space(s).empty(); }

int clamp_int(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The provider kind as model construction reads it.
std::string effective_kind(std::string_view kind) {
  std::string k = NormalizeName(kind);
  return k.empty() ? "openai_compat" : k;
}

void copy_model(RuntimeAgentConfig& a, const RuntimeModelConfig& m) {
  a.Provider = m.Provider;
  a.Model = m.Model;
  a.BaseURL = m.BaseURL;
  a.APIKey = m.APIKey;
  a.ContextLength = m.ContextLength;
  a.InputTokenPricePerMillion = m.InputTokenPricePerMillion;
  a.OutputTokenPricePerMillion = m.OutputTokenPricePerMillion;
  a.CachedInputTokenPricePerMillion = m.CachedInputTokenPricePerMillion;
  a.CacheCreationTokenPricePerMillion = m.CacheCreationTokenPricePerMillion;
  a.DisableStreaming = m.DisableStreaming;
  a.PromptCache = m.PromptCache;
}

}  // namespace

int maxInt(int a, int b) { return a > b ? a : b; }
bool resumableEnabled(std::optional<bool> v) { return v.value_or(true); }

std::vector<std::string> normalizeNames(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    std::string n = NormalizeName(e);
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> normalizeTools(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    std::string t = trimmed(e);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<RuntimeAgentConfig>> resolveAgentEntries(const std::vector<AgentEntry>& entries,
                                                            const std::map<std::string, RuntimeModelConfig>& models) {
  std::vector<RuntimeAgentConfig> out;
  for (const auto& e : entries) {
    RuntimeAgentConfig a;
    a.Name = NormalizeName(e.name);
    if (a.Name.empty()) continue;
    a.ModelRef = NormalizeName(e.model_ref);
    if (!a.ModelRef.empty()) {
      auto it = models.find(a.ModelRef);
      if (it == models.end()) {
        return Error(fmt::format("runtime config: agent {} references unknown model_ref {}", str::quote(a.Name),
                                 str::quote(a.ModelRef)));
      }
      copy_model(a, it->second);
    }
    a.Enabled = e.enabled.value_or(true);
    a.Leader = e.leader.value_or(false);
    if (a.Name == "leader") {
      a.Enabled = true;
      a.Leader = true;
    }
    a.BuiltIn = e.builtin.value_or(false);
    a.AllowFileAttachments = e.allow_file_attachments.value_or(false);
    a.Description = trimmed(e.description);
    a.Instruction = trimmed(e.instruction);
    a.SoftSkillsDir = trimmed(e.softskills_dir);
    a.MCPConfigPath = trimmed(e.mcp_config_path);
    a.PermissionsConfigPath = trimmed(e.permissions_config_path);
    a.Tools = normalizeTools(e.tools.value_or(std::vector<std::string>{}));
    a.Skills = normalizeNames(e.skills.value_or(std::vector<std::string>{}));
    a.MCPServers = normalizeNames(e.mcp_servers.value_or(std::vector<std::string>{}));
    a.A2AAgents = normalizeNames(e.a2a_agents);
    a.SubAgents = normalizeNames(e.subagents);
    a.MaxInstances = maxInt(clamp_int(e.max_instances), 1);
    a.MaxToolCalls = maxInt(clamp_int(e.max_tool_calls), 0);
    a.ResumableSessions = resumableEnabled(e.resumable_sessions);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<RuntimeAgentConfig> mapAgentEntries(const std::vector<RuntimeAgentConfig>& agents,
                                                const std::function<RuntimeAgentConfig(const RuntimeAgentConfig&)>& fn) {
  std::vector<RuntimeAgentConfig> out;
  out.reserve(agents.size());
  for (const auto& a : agents) out.push_back(fn(a));
  return out;
}

RuntimeAgentConfig normalizedAgentConfig(const RuntimeAgentConfig& agent) {
  RuntimeAgentConfig a = agent;
  a.Name = NormalizeName(a.Name);
  a.ModelRef = NormalizeName(a.ModelRef);
  a.Provider = trimmed(a.Provider);
  a.Model = trimmed(a.Model);
  a.BaseURL = trimmed(a.BaseURL);
  a.APIKey = trimmed(a.APIKey);
  a.Description = trimmed(a.Description);
  a.Instruction = trimmed(a.Instruction);
  a.SoftSkillsDir = trimmed(a.SoftSkillsDir);
  a.MCPConfigPath = trimmed(a.MCPConfigPath);
  a.PermissionsConfigPath = trimmed(a.PermissionsConfigPath);
  a.Tools = normalizeTools(a.Tools);
  a.Skills = normalizeNames(a.Skills);
  a.MCPServers = normalizeNames(a.MCPServers);
  a.A2AAgents = normalizeNames(a.A2AAgents);
  a.SubAgents = normalizeNames(a.SubAgents);
  a.MaxInstances = maxInt(a.MaxInstances, 1);
  a.MaxToolCalls = maxInt(a.MaxToolCalls, 0);
  return a;
}

void applyModelOverride(RuntimeSettings& settings) {
  if (!settings.OverrideModelEnabled) return;
  std::string ref = NormalizeName(settings.OverrideModelRef);
  if (ref.empty()) return;
  auto it = settings.Models.find(ref);
  if (it == settings.Models.end() || it->second.Embedding) return;
  for (auto& a : settings.Agents) {
    a.ModelRef = ref;
    copy_model(a, it->second);
  }
}

RuntimeAgentConfig inheritAgentModelFromLeader(const RuntimeAgentConfig& agent, const RuntimeAgentConfig& leader) {
  RuntimeAgentConfig a = agent;
  // Decided before the provider is filled in: a blank kind is the leader's.
  const bool same_provider = blank(a.Provider) || effective_kind(a.Provider) == effective_kind(leader.Provider);
  if (blank(a.Provider)) a.Provider = leader.Provider;
  if (blank(a.Model)) a.Model = leader.Model;
  if (same_provider) {
    if (blank(a.BaseURL)) a.BaseURL = leader.BaseURL;
    if (blank(a.APIKey)) a.APIKey = leader.APIKey;
  }
  if (a.ContextLength == 0) a.ContextLength = leader.ContextLength;
  if (a.InputTokenPricePerMillion == 0) a.InputTokenPricePerMillion = leader.InputTokenPricePerMillion;
  if (a.OutputTokenPricePerMillion == 0) a.OutputTokenPricePerMillion = leader.OutputTokenPricePerMillion;
  if (a.CachedInputTokenPricePerMillion == 0) a.CachedInputTokenPricePerMillion = leader.CachedInputTokenPricePerMillion;
  if (a.CacheCreationTokenPricePerMillion == 0) {
    a.CacheCreationTokenPricePerMillion = leader.CacheCreationTokenPricePerMillion;
  }
  return a;
}

Result<std::vector<RuntimeAgentConfig>> withInheritedModels(const std::vector<RuntimeAgentConfig>& agents) {
  const RuntimeAgentConfig* leader = nullptr;
  for (const auto& a : agents) {
    if (a.Name == "leader") {
      leader = &a;
      break;
    }
  }
  if (leader == nullptr) return Error("runtime config: missing mandatory agents entry with name=leader");
  std::vector<RuntimeAgentConfig> out;
  out.reserve(agents.size());
  for (const auto& a : agents) out.push_back(a.Name == "leader" ? a : inheritAgentModelFromLeader(a, *leader));
  return out;
}

Result<std::vector<RuntimeSquadConfig>> resolveSquadEntries(const std::vector<SquadEntry>& entries,
                                                            const std::vector<RuntimeAgentConfig>& agents) {
  std::map<std::string, const RuntimeAgentConfig*> enabled;
  for (const auto& a : agents) {
    if (a.Enabled) enabled[a.Name] = &a;
  }
  std::vector<RuntimeSquadConfig> out;
  std::set<std::string> names;
  for (const auto& e : entries) {
    RuntimeSquadConfig sq;
    sq.Name = NormalizeName(e.Name);
    if (sq.Name.empty()) return Error("runtime config: squad has empty name");
    if (!names.insert(sq.Name).second) {
      return Error(fmt::format("runtime config: duplicate squad name {}", str::quote(sq.Name)));
    }
    std::string leader = NormalizeName(e.Leader);
    std::set<std::string> listed;
    if (!leader.empty() && leader != "none") {
      auto it = enabled.find(leader);
      if (it == enabled.end()) {
        return Error(fmt::format("runtime config: squad {} leader {} is not an enabled agent", str::quote(sq.Name),
                                 str::quote(leader)));
      }
      if (!it->second->Leader) {
        return Error(fmt::format("runtime config: squad {} leader {} is not marked as leader: true",
                                 str::quote(sq.Name), str::quote(leader)));
      }
      sq.Leader = leader;
      listed.insert(leader);
    }
    for (const auto& m : e.Members) {
      std::string name = NormalizeName(m);
      if (name.empty() || listed.count(name) != 0) continue;
      if (enabled.count(name) == 0) {
        return Error(fmt::format("runtime config: squad {} member {} is not an enabled agent", str::quote(sq.Name),
                                 str::quote(name)));
      }
      if (name == "curator") {
        return Error(fmt::format("runtime config: squad {} cannot include the curator agent (curator is process-wide)",
                                 str::quote(sq.Name)));
      }
      listed.insert(name);
      sq.Members.push_back(std::move(name));
    }
    if (sq.Leader.empty() && sq.Members.size() != 1) {
      return Error(fmt::format(
          "runtime config: leaderless squad {} must have exactly one member (got {}); set a leader to coordinate "
          "multiple agents",
          str::quote(sq.Name), sq.Members.size()));
    }
    sq.Description = trimmed(e.Description);
    sq.Hidden = e.Hidden;
    out.push_back(std::move(sq));
  }
  return out;
}

RuntimeSquadConfig synthesizeDefaultSquad(const std::vector<RuntimeAgentConfig>& agents) {
  RuntimeSquadConfig sq;
  sq.Name = "system";
  sq.Leader = "leader";
  std::set<std::string> seen;
  for (const auto& a : agents) {
    if (!a.Enabled || a.Name == "leader" || a.Name == "curator" || !seen.insert(a.Name).second) continue;
    sq.Members.push_back(a.Name);
  }
  return sq;
}

std::vector<RuntimeSquadConfig> ensureDefaultSquad(std::vector<RuntimeSquadConfig> squads,
                                                   const std::vector<RuntimeAgentConfig>& agents) {
  for (const auto& s : squads) {
    if (s.Name == "system") return squads;
  }
  squads.insert(squads.begin(), synthesizeDefaultSquad(agents));
  return squads;
}

}  // namespace ruvak::agent
