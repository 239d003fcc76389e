// Resolution of the runtime settings: built-in defaults, models.json,
// agents.json with the registry agents it names, the RUVAK_* environment and
// the build options, lowest to highest, checked and completed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.hpp"
#include "agent/runtime_settings.hpp"
#include "base/error.hpp"
#include "internal/mcp/config.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::configedit {
struct AgentEntry;
}

namespace ruvak::agent {

// Reads the configuration files, the agents registry and the environment
// afresh and returns a new value; on error nothing else is returned. Errors
// begin "runtime config", "models config", "agent registry" or "agent", or are
// the sub-agent graph's. The environment (and the directories derived from
// it) is `env`; by default the process's own.
//
// An agent definition of the project's own registry directory may not name
// servers or configuration files before the project is trusted: the
// mcp_config_path, permissions_config_path, mcp_servers and a2a_agents that
// it adds or changes are put to `gate` (the agent itself still loads); when
// the gate refuses (an empty gate always does), they are what the other
// layers' definitions say. An admitted mcp_config_path other than theirs
// marks the agent's mcp_config_from_project.
Result<RuntimeSettings> resolve_runtime_settings(const Options& options, const paths::Env& env = {},
                                                 const mcp::ProjectGate& gate = {});

// resolve_runtime_settings in its two steps: what the configuration files
// say (read, gated and resolved, agents included), then the options and the
// environment applied to it. The files' part of default options serves any
// options whose config_path is blank and not strict (uses_default_files):
// the process's first generation takes the one its start-up survey made,
// when that survey held nothing back, instead of reading every file again.
struct ConfigurationFiles;
using ConfigurationFilesPtr = std::shared_ptr<const ConfigurationFiles>;
Result<ConfigurationFilesPtr> read_configuration_files(const Options& options, const paths::Env& env = {},
                                                       const mcp::ProjectGate& gate = {});
Result<RuntimeSettings> settings_from_files(const ConfigurationFiles& files, const Options& options,
                                            const paths::Env& env = {});
bool uses_default_files(const Options& options);

// Whether the configuration on disk loads as the next start will load it
// (resolve_runtime_settings with default options); its error otherwise.
Status check_configuration_loads(const paths::Env& env = {});

// check_configuration_loads over `env`, as one function: the installers, the
// settings tools and the terminal interface's configuration edits judge every
// configuration write with it (configedit::StartGuard and CheckedWrite).
std::function<Status()> configuration_start_check(const paths::Env& env = {});

// The built-in starting value: found file paths, "ruvak", 120 seconds, the
// four built-in agents, the default turn budget.
RuntimeSettings default_runtime_settings(const paths::Env& env = {});

// A boolean variable, trimmed: "1", "t", "T", "TRUE", "true", "True" and
// "0", "f", "F", "FALSE", "false", "False"; anything else is unset.
std::optional<bool> parse_bool_env(std::string_view name, const paths::Env& env);

// The first agent named exactly "curator" gets enabled = value; without one a
// bare "curator" record is appended.
void apply_curator_enabled_override(std::vector<RuntimeAgentConfig>& agents, bool value);

// The configured "router_squad" (when the key is present, even empty), else
// "ruvak"; RUVAK_ROUTER_SQUAD when not blank replaces it. Trimmed and
// lower-cased; "", "off", "none", "false" and "disabled" give "" (routing off).
std::string resolve_router_squad_name(const std::optional<std::string>& configured, const paths::Env& env);

// What a registry agent's definition names that starts something or writes
// outside the project (its servers, configuration files and skill library),
// one part each, in a fixed order; empty when it names none.
std::vector<std::string> agent_named_servers(const configedit::AgentEntry& entry);

}  // namespace ruvak::agent
