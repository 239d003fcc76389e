// What the project's own configuration may start before the user trusts the
// project: the trust of the working directory's project (the one its
// permission file and hooks already wait for) admits the MCP servers, language
// servers and remote agents the project adds or changes, and the servers and
// configuration files named by the project's own agent definitions.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "internal/mcp/config.hpp"
#include "internal/permissions/trust.hpp"

namespace ruvak::agent {

// The gate over `trust`'s admit; without a trust nothing is admitted.
mcp::ProjectGate project_gate(std::shared_ptr<permissions::LayerTrust> trust);

// Whether `path` (relative paths taken from the project directory) lies in
// the project: in its own configuration directory or anywhere in its tree.
bool in_project(const std::string& path, const permissions::LayerTrust* trust, const paths::Env& env);

// An agent's own MCP configuration file: a file of the project has its
// servers held back until the project is trusted.
Result<mcp::Config> load_agent_mcp_config(const std::string& path,
                                          const std::shared_ptr<permissions::LayerTrust>& trust, const paths::Env& env);

}  // namespace ruvak::agent
