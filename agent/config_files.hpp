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
#include "internal/mcp/config.hpp"

namespace ruvak::paths {
struct Env;
}

namespace ruvak::agent {

// A squad of agents.json.
struct SquadEntry {
  std::string name;
  std::string description;
  std::string leader;  // empty or "none": leaderless
  std::vector<std::string> members;
  bool hidden = false;
};

// "turn_budget" of agents.json: a key that is present replaces the default
// whatever its value.
struct TurnBudgetFile {
  std::optional<int> max_tool_calls;
  std::optional<int64_t> max_tokens;
};

// agents.json. Keys are matched exactly, else without regard to case; unknown
// keys are ignored; a value of the wrong type fails the whole decoding.
struct RuntimeConfigFile {
  std::string soft_skills_dir;
  std::string app_name;
  bool token_optimization = false;
  std::string bash_output_filters_dir;
  int bash_timeout_seconds = 0;
  std::string mcp_config_path;
  std::string permissions_config_path;
  std::string hooks_config_path;
  std::string serpapi_key;
  std::string serper_key;
  std::string embed_model_ref;
  std::string eval_model_ref;
  std::vector<std::string> agents;
  std::vector<SquadEntry> squads;
  std::optional<std::string> router_squad;  // present-but-empty turns routing off
  std::optional<TurnBudgetFile> turn_budget;
  // The raw "models" value of an older layout; must be absent or null.
  std::optional<std::string> legacy_models;
};

// The layer files that gave an entry's base_url and api_key, as read from the
// merged layers ("" when no layer sets the key, or when the record was
// decoded from a text alone).
struct ValueSources {
  std::string base_url;
  std::string api_key;
};

// A provider of models.json. base_url and api_key may name an environment variable.
struct ProviderEntry {
  std::string kind;
  std::string base_url;
  std::string api_key;
  ValueSources sources;
};

// A model of models.json.
struct ModelEntry {
  std::string provider_ref;
  ModelParams params;  // base_url and api_key may name an environment variable
  bool embedding = false;
  int dim = 0;
  std::optional<bool> prompt_cache;  // absent: on exactly for "openai_compat"
  ValueSources sources;
};

// models.json.
struct ModelsConfigFile {
  std::map<std::string, ProviderEntry> providers;
  std::map<std::string, ModelEntry> models;
  std::string embed_model_ref;
  std::string eval_model_ref;
  std::string override_model_ref;
  bool override_model_enabled = false;
};

// Decoders of the two records from JSON text; the error is the decoding's
// own (the callers add their prefixes).
Result<RuntimeConfigFile> decode_runtime_config(std::string_view text);
Result<ModelsConfigFile> decode_models_config(std::string_view text);

// Reads agents.json. With `explicit_path` the file at `path` is read alone;
// otherwise the merged layers of "agents.json" are read and `path` only names
// the file in messages. Errors read "runtime config %q: ..."; a missing file
// keeps the not-found kind (ErrorKind::NotFound) in its chain. In the merge,
// what the project's own layer holds back (agent/project_config.hpp) applies
// only when `gate` admits it (an empty gate admits nothing).
Result<RuntimeConfigFile> load_runtime_config(const std::string& path, bool explicit_path, const paths::Env& env,
                                              const mcp::ProjectGate& gate = {});
// Reads the merged layers of "models.json"; `path` only names the file in
// messages. Errors read "models config %q: ...". The project's layer is
// limited by `gate` as in load_runtime_config.
Result<ModelsConfigFile> load_models_config(const std::string& path, const paths::Env& env,
                                            const mcp::ProjectGate& gate = {});

// The four built-in agents "leader", "investigator", "summariser" and
// "curator", as a new list. Used only when agents.json lists no agents.
std::vector<RuntimeAgentConfig> default_agents();

}  // namespace ruvak::agent
