// Where the user's own stdio MCP servers start while the project they would
// run in is not trusted. Their launchers read the working directory (npx
// runs a package of the project's node_modules and reads its .npmrc, python
// -m puts it first on sys.path, uv, pnpm, yarn, bun and deno read their
// project files there and in the directories above), so they start in an
// empty directory of the program's own instead, below which and above which
// nobody but the user (and root) can put anything.
#pragma once

#include <string>

#include "base/error.hpp"
#include "internal/mcp/config.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::mcp {

// The directory: made fresh with mkdtemp (mode 0700, a name nobody could
// take first) in the program home's "run" directory ("mcp-XXXXXX"), else in
// $XDG_RUNTIME_DIR or the system's temporary directory ("ruvak-mcp-XXXXXX");
// a place with no directory on the way up that someone else may write to is
// preferred (the system's /tmp is one: another user could leave a
// node_modules or an .npmrc there), and one whose real path lies in
// `project` is never used. Made once per process, made again when it is
// gone or no longer a directory (not a link) of the user's that only the
// user may enter; removed at exit. Error when no place is found.
Result<std::string> neutral_dir(const paths::Env& env, const std::string& project);

// Why a stdio server of the user's cannot start away from the project: its
// command is a relative path (taken from the working directory), or a
// bare name that a relative entry of PATH finds. "" when it can.
std::string start_dir_hold(const Server& s, const paths::Env& env);

// Why the program word `command` would be taken from the working directory:
// a relative path, or a bare name that a relative (or empty) entry of PATH
// finds, each such entry taken from `dir` (else the project directory,
// env.cwd, else the process's working directory): the project is what the
// program would run in, whatever directory this process is in. "" for an
// absolute path or a name found through absolute entries first (or not
// found). The one check for every program of the user's that must not run
// the project's file before the project is trusted.
std::string project_program_hold(const std::string& command, const paths::Env& env, const std::string& dir = "");

// Whether nobody but the user and root can add, remove or rename an entry
// in `dir` or in any directory above it, as the system resolves it: each
// is owned by one of them and writable by its owner alone.
bool only_owner_writes_above(const std::string& dir);

}  // namespace ruvak::mcp
