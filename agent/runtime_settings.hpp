// The one value into which agents.json, models.json, the agents registry, the
// environment and the build options are resolved (see runtime_config.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/timeutil.hpp"
#include "internal/budget/budget.hpp"

namespace ruvak::agent {

// A provider entry of models.json after environment references are resolved.
struct RuntimeProviderConfig {
  std::string name;  // lower-case
  std::string kind;  // provider kind, trimmed, letter case as written
  std::string base_url;
  std::string api_key;
  // Set when base_url was chosen by a project-local layer: that file. The key
  // is then only one the same file holds itself, taken as written.
  std::string endpoint_file;
};

// What chooses, reaches and prices a model. A models.json entry, a resolved
// model and an agent's resolved configuration carry it alike.
struct ModelParams {
  std::string provider;  // provider kind
  std::string model;
  std::string base_url;
  std::string api_key;
  int context_length = 0;
  double input_token_price_per_million = 0;
  double output_token_price_per_million = 0;
  double cached_input_token_price_per_million = 0;
  double cache_creation_token_price_per_million = 0;
  bool disable_streaming = false;
  // Set when the endpoint in force was chosen by a project-local layer: that
  // file. Such an endpoint gets only a key the same file holds: no key from
  // the environment, from a variable it names or from the leader.
  std::string endpoint_file;
};

// A model entry of models.json with its provider's values filled in.
struct RuntimeModelConfig {
  std::string name;  // lower-case
  ModelParams params;
  bool embedding = false;
  int dim = 0;
  bool prompt_cache = false;
};

// One configured agent. List fields are empty when absent; a resolved agent
// never holds a blank or repeated list entry.
struct RuntimeAgentConfig {
  std::string name;       // trimmed, lower-case
  std::string model_ref;  // lower-case name in `models`; empty when none
  ModelParams params;
  bool prompt_cache = false;
  std::string description;
  std::string instruction;
  bool enabled = false;
  bool leader = false;
  bool built_in = false;
  bool allow_file_attachments = false;
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  std::string soft_skills_dir;
  std::string mcp_config_path;
  // Set when mcp_config_path is the project's own choice: its registry
  // definition of the agent names another file than the user's and system
  // layers do. The file's servers then wait for the project's trust wherever
  // the file lies (agent/project_trust.hpp).
  bool mcp_config_from_project = false;
  std::vector<std::string> mcp_servers;
  std::string permissions_config_path;
  // Set when permissions_config_path is relative and the project it would
  // be read from is not trusted (nor its file admitted): the file is then
  // taken as one that does not load, so every call of the agent is asked.
  bool permissions_config_held = false;
  std::vector<std::string> a2a_agents;
  int max_instances = 0;   // at least 1 after resolution
  int max_tool_calls = 0;  // at least 0; 0: no limit of its own
  bool resumable_sessions = false;
  std::vector<std::string> sub_agents;
};

// One squad: a lead agent (or none) and its members.
struct RuntimeSquadConfig {
  std::string name;  // lower-case
  std::string description;
  std::string leader;                // lower-case; empty for a leaderless squad
  std::vector<std::string> members;  // lower-case, never the leader
  bool hidden = false;
};

// Limits of one user turn. The same record the turn-budget store enforces.
using TurnLimits = budget::Limits;

inline constexpr int kDefaultTurnMaxToolCalls = 2000;
inline constexpr int64_t kDefaultTurnMaxTokens = 10'000'000;
inline constexpr int kDefaultBashTimeoutSeconds = 120;
inline constexpr const char* kDefaultAppName = "ruvak";

// A value: copied whole wherever it is passed; nothing in it is shared.
struct RuntimeSettings {
  std::string config_path;
  std::string models_config_path;
  std::map<std::string, RuntimeProviderConfig> providers;
  std::string soft_skills_dir;
  std::string app_name;
  bool bash_output_filter_enabled = false;
  std::string bash_output_filters_dir;
  int bash_timeout_seconds = 0;
  std::string mcp_config_path;
  std::string permissions_config_path;
  std::string hooks_config_path;
  std::string a2a_config_path;
  std::string serpapi_key;
  std::string serper_key;
  std::string embed_model_ref;
  std::string eval_model_ref;
  std::string override_model_ref;
  bool override_model_enabled = false;
  std::map<std::string, RuntimeModelConfig> models;
  std::vector<RuntimeAgentConfig> agents;
  std::vector<RuntimeSquadConfig> squads;
  std::string router_squad;  // empty: routing off
  int curator_min_turns = 0;
  int curator_min_sub_agent_calls = 0;
  Duration curator_idle_timeout{0};
  TurnLimits turn_budget;

  // The first agent whose trimmed, lower-cased name equals the trimmed,
  // lower-cased `name`; a blank name finds nothing. Returns a copy.
  std::optional<RuntimeAgentConfig> agent_config(std::string_view name) const;
  // The first squad named `name` trimmed and lower-cased; a blank name finds nothing.
  std::optional<RuntimeSquadConfig> squad(std::string_view name) const;
};

// Names of agents, squads, models and providers are compared trimmed and
// lower-cased.
std::string normalize_name(std::string_view name);

// RuntimeSettings::agent_config over settings that no longer change, with
// every name normalized once: a look-up costs the same for any number of
// agents. Points into `settings`, which must outlive it unchanged.
class AgentLookup {
 public:
  explicit AgentLookup(const RuntimeSettings& settings);
  std::optional<RuntimeAgentConfig> agent_config(std::string_view name) const;

 private:
  std::unordered_map<std::string, const RuntimeAgentConfig*> by_name_;
};

// A readable multi-line text of the whole value, one field per line, in
// field order. API keys (of providers, models, agents and the two search
// services) are never shown: a set key prints as <redacted>.
std::string dump(const RuntimeSettings& s);
std::string dump(const RuntimeAgentConfig& a);
std::string dump(const RuntimeModelConfig& m);

}  // namespace ruvak::agent
