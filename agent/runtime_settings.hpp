// The one value into which agents.json, models.json, the agents registry, the
// environment and the build options are resolved (see runtime_config.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timeutil.hpp"

namespace ruvak::agent {

// A provider entry of models.json after environment references are resolved.
struct RuntimeProviderConfig {
  std::string Name;  // lower-case
  std::string Kind;  // provider kind, trimmed, letter case as written
  std::string BaseURL;
  std::string APIKey;
};

// A model entry of models.json with its provider's values filled in.
struct RuntimeModelConfig {
  std::string Name;      // lower-case
  std::string Provider;  // provider kind
  std::string Model;
  std::string BaseURL;
  std::string APIKey;
  int ContextLength = 0;
  double InputTokenPricePerMillion = 0;
  double OutputTokenPricePerMillion = 0;
  double CachedInputTokenPricePerMillion = 0;
  double CacheCreationTokenPricePerMillion = 0;
  bool Embedding = false;
  int Dim = 0;
  bool DisableStreaming = false;
  bool PromptCache = false;
};

// One configured agent. List fields are empty when absent; a resolved agent
// never holds a blank or repeated list entry.
struct RuntimeAgentConfig {
  std::string Name;      // trimmed, lower-case
  std::string ModelRef;  // lower-case name in Models; empty when none
  std::string Provider;
  std::string Model;
  std::string BaseURL;
  std::string APIKey;
  int ContextLength = 0;
  double InputTokenPricePerMillion = 0;
  double OutputTokenPricePerMillion = 0;
  double CachedInputTokenPricePerMillion = 0;
  double CacheCreationTokenPricePerMillion = 0;
  bool DisableStreaming = false;
  bool PromptCache = false;
  std::string Description;
  std::string Instruction;
  bool Enabled = false;
  bool Leader = false;
  bool BuiltIn = false;
  bool AllowFileAttachments = false;
  std::vector<std::string> Tools;
  std::vector<std::string> Skills;
  std::string SoftSkillsDir;
  std::string MCPConfigPath;
  std::vector<std::string> MCPServers;
  std::string PermissionsConfigPath;
  std::vector<std::string> A2AAgents;
  int MaxInstances = 0;   // at least 1 after resolution
  int MaxToolCalls = 0;   // at least 0; 0: no limit of its own
  bool ResumableSessions = false;
  std::vector<std::string> SubAgents;
};

// One squad: a lead agent (or none) and its members.
struct RuntimeSquadConfig {
  std::string Name;  // lower-case
  std::string Description;
  std::string Leader;                // lower-case; empty for a leaderless squad
  std::vector<std::string> Members;  // lower-case, never the leader
  bool Hidden = false;
};

// Limits of one user turn. The same record the turn-budget store enforces.
struct TurnLimits {
  int MaxToolCalls = 0;
  int64_t MaxTokens = 0;
  // Lower-case agent name to that agent's own tool-call limit; absent when no
  // agent has one.
  std::optional<std::map<std::string, int>> PerAgent;
};

inline constexpr int kDefaultTurnMaxToolCalls = 2000;
inline constexpr int64_t kDefaultTurnMaxTokens = 10'000'000;
inline constexpr int kDefaultBashTimeoutSeconds = 120;
inline constexpr const char* kDefaultAppName = "ruvak";

// A value: copied whole wherever it is passed; nothing in it is shared.
struct RuntimeSettings {
  std::string ConfigPath;
  std::string ModelsConfigPath;
  std::map<std::string, RuntimeProviderConfig> Providers;
  std::string SoftSkillsDir;
  std::string AppName;
  bool BashOutputFilterEnabled = false;
  std::string BashOutputFiltersDir;
  int BashTimeoutSeconds = 0;
  std::string MCPConfigPath;
  std::string PermissionsConfigPath;
  std::string HooksConfigPath;
  std::string A2AConfigPath;
  std::string SerpAPIKey;
  std::string SerperKey;
  std::string EmbedModelRef;
  std::string EvalModelRef;
  std::string OverrideModelRef;
  bool OverrideModelEnabled = false;
  std::map<std::string, RuntimeModelConfig> Models;
  std::vector<RuntimeAgentConfig> Agents;
  std::vector<RuntimeSquadConfig> Squads;
  std::string RouterSquad;  // empty: routing off
  int CuratorMinTurns = 0;
  int CuratorMinSubAgentCalls = 0;
  Duration CuratorIdleTimeout{0};
  TurnLimits TurnBudget;

  // The first agent whose trimmed, lower-cased name equals the trimmed,
  // lower-cased `name`; a blank name finds nothing. Returns a copy.
  std::pair<RuntimeAgentConfig, bool> AgentConfig(std::string_view name) const;
  // The first squad named `name` trimmed and lower-cased; a blank name finds nothing.
  std::pair<RuntimeSquadConfig, bool> Squad(std::string_view name) const;
};

// Names of agents, squads, models and providers are compared trimmed and
// lower-cased.
std::string NormalizeName(std::string_view name);

// A readable multi-line text of the whole value, one field per line, in
// field order. API keys (of providers, models, agents and the two search
// services) are never shown: a set key prints as <redacted>.
std::string Dump(const RuntimeSettings& s);
std::string Dump(const RuntimeAgentConfig& a);
std::string Dump(const RuntimeModelConfig& m);

}  // namespace ruvak::agent
