// `ruvak import-agent`: installs agents written in the foreign
// agent-definition format into the user's agents registry and, with
// --enable, lists them in the user's agents.json.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ruvak::paths {
struct Env;
}

namespace ruvak::importagent {

// Asks the user a yes-or-no question; nullopt when nobody can be asked.
using Ask = std::function<std::optional<bool>(const std::string& question)>;
// The question on standard error, the answer from standard input, when both
// are a terminal.
Ask terminal_ask();

// An agent that would replace one already installed under its name is
// installed only after `ask` said yes; with nobody to ask, the import stops
// there and names the agent. A source larger than the registries' per-file
// limit is refused.
Status run_import_agent(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                        const paths::Env& env, const Ask& ask = terminal_ask());

// Adds `name` to the "agents" list of the agents.json at `write_path`. The
// document starts from the user's own file when it exists, else from the
// first file found (`read_path`); a name already listed in either (trimmed,
// without regard to case) writes nothing.
Status append_agent_name_to_config(const std::string& read_path, const std::string& write_path,
                                   const std::string& name);

}  // namespace ruvak::importagent
