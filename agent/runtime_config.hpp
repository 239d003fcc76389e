// Resolution of the runtime settings: built-in defaults, models.json,
// agents.json with the registry agents it names, the RUVAK_* environment and
// the build options, lowest to highest, checked and completed.
#pragma once

#include <span>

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
// An agent definition of the project's own registry directory waits for
// `gate` where it would act beyond what the user set: for an agent the
// other layers define too, every change that does not only narrow their
// definition (agent_key_rules); for an agent only the project defines, the
// mcp_config_path, permissions_config_path, mcp_servers, a2a_agents and
// softskills_dir it names. The items put to the gate name the agents that
// call the agent and the squads that name it where holding it back leaves
// them without it. When the gate refuses (an empty gate always does), the
// other layers' definition stays whole (for a project-only agent, none of
// what it names), and the agents and squads told with it are left out. An
// admitted mcp_config_path other than theirs marks the agent's
// mcp_config_from_project.
Result<RuntimeSettings> resolve_runtime_settings(const Options& options, const paths::Env& env = {},
                                                 const mcp::ProjectGate& gate = {});

// resolve_runtime_settings in its two steps: what the configuration files
// say (read, gated and resolved, agents included), then the options and the
// environment applied to it. The files' part of default options serves any
// options whose config_path is blank and not strict (uses_default_files):
// the process's first generation takes the one its start-up survey made,
// when that survey held nothing back, instead of reading every file again.
// The files keep their last resolution: settings_from_files resolves them
// again only when the curator flag of the options or a value of an
// environment variable the last resolution read differs, so the survey and
// the first generation resolve them once (the other options only replace
// paths and names afterwards).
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

// How a key of an agent's definition may change before trust where the
// project's own registry directory changes an agent the user's or the
// system's layers define. The project's definition replaces theirs only when
// every change it makes is of a Narrows key and narrows; a Held key changed,
// or a Narrows key that widens, keeps the other layers' definition whole
// until trust (the change is told as held back). Text keys never count.
enum class AgentKeyChange {
  Narrows,  // compared: fewer, lower, off
  Held,     // any change widens
  Text,     // text for the models: never a guard or a limit
};
struct AgentKeyRule {
  std::string_view key;  // the key of agent.json
  AgentKeyChange change;
  std::string_view why;
};
// One row for every key of agent.json.
std::span<const AgentKeyRule> agent_key_rules();
// The changes of `project` over `below` that do not only narrow it, each as
// "<key> <value> (<why>)", in the order of agent_key_rules.
std::vector<std::string> agent_definition_widenings(const configedit::AgentEntry& project,
                                                    const configedit::AgentEntry& below);

// One kind of reference from one configured item to another by name. An
// item a project names may be held back until trust; what refers to it
// must then never stop the start. `when_held` says what happens instead.
struct ItemReference {
  std::string_view name;  // the row's name, as the tests name their cases
  std::string_view from;  // the item and key that names another
  std::string_view to;    // the kind of item named
  std::string_view when_held;
};
// Every reference between configured items.
std::span<const ItemReference> item_references();

// A key whose value is a path or a program that may be relative. A relative
// value is taken from the working directory, so it names a file of whatever
// project the program runs in: a user's or the system's key never reads
// such a file before the user trusts that project. `until_trust` says what a
// relative value does until then.
struct RelativeItemPath {
  std::string_view file;  // as project_config_keys names it
  std::string_view key;   // dotted as project_config_keys names it
  std::string_view until_trust;
};
// Every key of agent.json and of the configuration files (as
// project_config_keys lists them) that names a path or a program.
std::span<const RelativeItemPath> relative_item_paths();
// Whether the key (dotted) names a path or a program by its name: what
// relative_item_paths must hold a row for.
bool names_path(std::string_view key);

// What a registry agent's definition names that starts something or writes
// outside the project (its servers, configuration files and skill library),
// one part each, in a fixed order; empty when it names none.
std::vector<std::string> agent_named_servers(const configedit::AgentEntry& entry);

}  // namespace ruvak::agent
