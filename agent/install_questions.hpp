// What an install of an item into the configuration says before it writes,
// built in one place for every way an item is installed: the registry
// tools, the settings screen, `import-agent` and the curator's write tools.
// `install_paths()` lists those ways, each with the question it asks and the
// load check it runs before anything is written.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/paths/paths.hpp"

namespace ruvak::mcp {
struct Server;
}
namespace ruvak::registries {
struct ItemPlan;
}

namespace ruvak::agent {

// The question of an agent install.
struct AgentQuestion {
  // The agent as a warning names it when it is not installed.
  std::string what;
  // Everything shown: the agent, the agent it replaces (or that keeps it
  // from being used), what its definition starts or reaches (each MCP
  // server with its program, arguments and environment; each permission
  // file with its allow rules), and every file written.
  std::string question;
  bool replaces = false;  // an agent of that name is already there
  bool reaches = false;   // the definition starts or reaches something
};
// `more_files`: files the install writes beside the agent's own (the
// agents.json that enables it).
AgentQuestion agent_install_question(const registries::ItemPlan& plan, const paths::Env& env,
                                     const std::vector<std::string>& more_files = {});

// What a server starts or connects to, as a question shows it: the program
// with each argument as the shell would read it back, and its environment,
// or the address with its headers; only credentials masked, each naming its
// key; and the commands it needs installed.
std::string mcp_server_text(const mcp::Server& s);

// One way the program installs or imports an item into the configuration.
struct InstallPath {
  std::string_view source;    // the file that holds it
  std::string_view what;      // what it installs, and from where
  std::string_view question;  // the function that builds its question
  std::string_view check;     // the function that refuses what would not load
};
std::span<const InstallPath> install_paths();

}  // namespace ruvak::agent
