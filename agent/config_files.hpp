// The two runtime configuration files, agents.json and models.json: their
// records, their decoding and how each is read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/runtime_settings.hpp"
#include "base/error.hpp"

namespace ruvak::paths {
struct Env;
}

namespace ruvak::agent {

// A squad of agents.json.
struct SquadEntry {
  std::string Name;
  std::string Description;
  std::string Leader;  // empty or "none": leaderless
  std::vector<std::string> Members;
  bool Hidden = false;
};

// "turn_budget" of agents.json: a key that is present replaces the default
// whatever its value.
struct TurnBudgetFile {
  std::optional<int> MaxToolCalls;
  std::optional<int64_t> MaxTokens;
};

// agents.json. Keys are matched exactly, else without regard to case; unknown
// keys are ignored; a value of the wrong type fails the whole decoding.
struct RuntimeConfigFile {
  std::string SoftSkillsDir;
  std::string AppName;
  bool TokenOptimization = false;
  std::string BashOutputFiltersDir;
  int BashTimeoutSeconds = 0;
  std::string MCPConfigPath;
  std::string PermissionsConfigPath;
  std::string HooksConfigPath;
  std::string SerpAPIKey;
  std::string SerperKey;
  std::string EmbedModelRef;
  std::string EvalModelRef;
  std::vector<std::string> Agents;
  std::vector<SquadEntry> Squads;
  std::optional<std::string> RouterSquad;  // present-but-empty turns routing off
  std::optional<TurnBudgetFile> TurnBudget;
  // The raw "models" value of an older layout; must be absent or null.
  std::optional<std::string> LegacyModels;
};

// A provider of models.json. BaseURL and APIKey may name an environment variable.
struct ProviderEntry {
  std::string Kind;
  std::string BaseURL;
  std::string APIKey;
};

// A model of models.json.
struct ModelEntry {
  std::string ProviderRef;
  std::string Provider;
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
  std::optional<bool> PromptCache;  // absent: on exactly for "openai_compat"
};

// models.json.
struct ModelsConfigFile {
  std::map<std::string, ProviderEntry> Providers;
  std::map<std::string, ModelEntry> Models;
  std::string EmbedModelRef;
  std::string EvalModelRef;
  std::string OverrideModelRef;
  bool OverrideModelEnabled = false;
};

// Decoders of the two records from JSON text; the error is the decoding's
// own (the callers add their prefixes).
Result<RuntimeConfigFile> decodeRuntimeConfig(std::string_view text);
Result<ModelsConfigFile> decodeModelsConfig(std::string_view text);

// Reads agents.json. With `explicit_path` the file at `path` is read alone;
// otherwise the merged layers of "agents.json" are read and `path` only names
// the file in messages. Errors read "runtime config %q: ..."; a missing file
// keeps the not-found kind (ErrorKind::NotFound) in its chain.
Result<RuntimeConfigFile> loadRuntimeConfig(const std::string& path, bool explicit_path, const paths::Env& env);
// Reads the merged layers of "models.json"; `path` only names the file in
// messages. Errors read "models config %q: ...".
Result<ModelsConfigFile> loadModelsConfig(const std::string& path, const paths::Env& env);

// The four built-in agents "leader", "investigator", "summariser" and
// "curator", as a new list. Used only when agents.json lists no agents.
std::vector<RuntimeAgentConfig> defaultAgents();

}  // namespace ruvak::agent
