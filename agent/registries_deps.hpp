// The registry tools' view of the configuration: where the registries and
// agents live, what is installed, and how each kind of item is installed
// into the configuration layer that holds its file. Also the registry
// index's source over the remote registries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/paths/paths.hpp"
#include "internal/registries/deps.hpp"

namespace ruvak::regindex {
struct Source;
}
namespace ruvak::permissions {
class LayerTrust;
}

namespace ruvak::agent {

struct RuntimeSettings;

// Asks the user of the turn whether a change may be applied; the question
// names what would change. False: declined or nobody could be asked.
using InstallConfirm = std::function<Result<bool>(const Context& ctx, const std::string& question)>;

// "local" when the configuration file in effect lies in the local layer,
// else "user" (a file only in the system layer is written to the user layer).
std::string layer_for_config_file(std::string_view name, const paths::Env& env = {});

// Appends `name` to the "agents" list of the agents.json at `read_path`
// (unless listed, ignoring case) and writes it to `write_path`; true when
// appended.
Result<bool> append_agent_name_to_config(const std::string& read_path, const std::string& write_path,
                                         std::string_view name);

// Starts nothing: a configuration change reaches the squads with the next
// generation. Returns false.
bool request_reload();

// The record the registry tools are built over. Installing an MCP server, or
// a permission set that adds allow rules (rules the local allow list lacks),
// first asks `confirm` (absent: refused); a refusal installs nothing and
// comes back as InstallOutcome::declined. Installers that change one
// configuration file hold its edit lock from reading it to writing it.
// The registry list is the remote_registries.json in effect, the project's
// own only once `trust` admits it (registries_config_path); every install
// question names the registry and the file that lists it. While `trust`
// does not trust the project (or there is none), installs are written to the
// user's layer (paths::write_layer), and each outcome names the file written.
// The agents' skill lists are read from `settings` when an install asks for
// them, not at the build: a squad's build costs the same for any number of
// agents.
std::shared_ptr<const registries::Deps> build_registries_deps(std::shared_ptr<const RuntimeSettings> settings,
                                                              const paths::Env& env, InstallConfirm confirm,
                                                              registries::HostSettings hosts = {},
                                                              std::shared_ptr<permissions::LayerTrust> trust = {});

// The registry index's source: the registry list of remote_registries.json
// and the browsing of one kind of a registry on its code host.
std::shared_ptr<regindex::Source> make_registry_source(std::function<registries::HostSettings()> hosts);

}  // namespace ruvak::agent
