// What the project's own configuration may start before the user trusts the
// project: the trust of the working directory's project (the one its
// permission file and hooks already wait for) admits the MCP servers, language
// servers and remote agents the project adds or changes, the servers and
// configuration files named by the project's own agent definitions, and the
// servers of an MCP file such a definition chooses, wherever the file lies.
#pragma once

#include <memory>
#include <string>

#include "agent/runtime_settings.hpp"
#include "base/error.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/hooks/runner.hpp"
#include "internal/lsp/manager.hpp"
#include "internal/mcp/config.hpp"
#include "internal/mcp/pool.hpp"
#include "internal/permissions/trust.hpp"

namespace ruvak::agent {

// Where the stdio MCP servers start: in the program's working directory (the
// project) a server the project's trust admitted, and every server once the
// project is trusted as a whole; until then the user's and the system's
// servers start in mcp::neutral_dir, and one whose command would be taken
// from the project directory (mcp::start_dir_hold) does not start: its
// error (each connection's) says why and how to trust the project.
mcp::StartDir mcp_start_dir(std::shared_ptr<permissions::LayerTrust> trust, paths::Env env);

// Why a hook's shell line, run in the project directory `dir` (else
// env.cwd), would run a program the project serves: a command word of the
// line (every simple command, and what wrappers, `sh -c` and eval run) that
// is a relative path or a name found through a relative entry of PATH taken
// from that directory (mcp::project_program_hold), or a line whose programs
// the shell reader cannot tell (a word made at run time, a file read by "."
// or source, a line that sets PATH or that the shells read differently).
// "" when every program it runs is the system's.
std::string hook_command_hold(const std::string& line, const paths::Env& env, const std::string& dir = "");

// The hold of the hook runner while the project is not trusted as a whole,
// for a command of the user's or the system's hooks.json (one outside the
// project; the project's own file is already admitted by its trust, and its
// commands run in the project): one that hook_command_hold names does not
// run, and is named once on standard error with why and how to trust the
// project; every other runs in mcp::neutral_dir instead of the project, as
// the programs it names would read what the repository ships there (make a
// Makefile, git a .git/config's fsmonitor, sh or python3 a script named by a
// relative path). The input still gives the project as `cwd`. Where no such
// directory can be made the command is held too. Without a trust the project
// counts as not trusted. Once it is trusted every command runs where the
// event says.
hooks::Hold project_hook_hold(std::shared_ptr<permissions::LayerTrust> trust, paths::Env env);

// The installer of every requirement's install line (servers, skills,
// language servers, ast-grep): the lines run in the program's working
// directory once the project is trusted as a whole, and until then in
// mcp::neutral_dir, since package managers read the project's files there
// and above it (an .npmrc's script-shell, a .cargo/config.toml's wrapper).
deps::InstallFunc project_safe_installer(std::shared_ptr<permissions::LayerTrust> trust, paths::Env env);

// The language-server manager's start gate: a server of the
// user's (or one the project's trust admitted) reads the project's build
// files and can run its code, so until the project is trusted as a whole its
// first start in a project root is asked in the calling session, showing
// the command and the root; a yes holds for this process. Without a
// session, a registry or a yes it does not start, and the error says why.
lsp::StartGate lsp_start_gate(std::shared_ptr<askuser::Registry> reg, std::shared_ptr<permissions::LayerTrust> trust);

// The choices of that question.
inline constexpr const char* kLspDoNotStart = "Do not start it";
inline constexpr const char* kLspStart = "Start it";

// The gate over `trust`'s admit; without a trust nothing is admitted.
mcp::ProjectGate project_gate(std::shared_ptr<permissions::LayerTrust> trust);

// `env` for the installers and the settings tools: its project_trusted asks
// `trust` (without a trust the project counts as not trusted), so that while
// the project is not trusted they read and write the user's configuration
// alone (paths::Env::project_trusted).
paths::Env with_project_trust(paths::Env env, std::shared_ptr<permissions::LayerTrust> trust);

// Whether `path` (relative paths taken from the project directory) lies in
// the project: in its own configuration directory or anywhere in its tree.
bool in_project(const std::string& path, const permissions::LayerTrust* trust, const paths::Env& env);

// Whether the servers of the agent's own MCP configuration file wait for
// the project's trust: a file in the project, or a file anywhere that the
// project's own definition of the agent chose (mcp_config_from_project). A
// file only the user's or the system's layers name is the user's own.
bool agent_mcp_config_gated(const RuntimeAgentConfig& agent, const permissions::LayerTrust* trust,
                            const paths::Env& env);

// The agent's own MCP configuration file (relative paths taken from the
// project directory). When agent_mcp_config_gated, each of its servers is an
// item of the file that `trust` must admit, so a server added or changed
// later waits for a new yes; until then the file gives no server.
Result<mcp::Config> load_agent_mcp_config(const RuntimeAgentConfig& agent,
                                          const std::shared_ptr<permissions::LayerTrust>& trust, const paths::Env& env);

}  // namespace ruvak::agent
