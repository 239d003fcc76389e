// `ruvak import-agent`: installs agents written in the foreign
// agent-definition format into the user's agents registry and, with
// --enable, lists them in the user's agents.json.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ruvak::paths {
struct Env;
}

namespace ruvak::importagent {

Status run_import_agent(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                        const paths::Env& env);

// Adds `name` to the "agents" list of the agents.json at `write_path`. The
// document starts from the user's own file when it exists, else from the
// first file found (`read_path`); a name already listed in either (trimmed,
// without regard to case) writes nothing.
Status append_agent_name_to_config(const std::string& read_path, const std::string& write_path,
                                   const std::string& name);

}  // namespace ruvak::importagent
