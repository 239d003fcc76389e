/*
 * Keeps a fixed table of the sources that start other programs and hands it out as a read-only
 * span. The rows are descriptive text: nothing here starts a program or enforces a guard, so each
 * guard is carried out by the code its row describes.
 */
#include "internal/gitrun/child_programs.hpp"

namespace ruvak::gitrun {

namespace {
// Each row gives source, program, reads and guard, in that order; adjacent string literals join
// into one field, so a comma lost between two fields merges them and shifts the rest. The source
// is matched as an exact path: the test fails on a path listed twice, on an empty column, and on a
// listed source in which it finds no start of a program. It does not compare the wording with the
// code, so a changed guard has to be carried over by hand. The worktree row says "as above" and
// therefore has to follow the codeindex row.
constexpr ChildProgram kChildPrograms[] = {
    {"internal/codeindex/codeindex.cpp", "git ls-files (the code index)",
     "the repository's .git/config, attributes and hooks (fsmonitor, drivers, hooks, pagers)",
     "gitrun::command: overrides turn every such key off; a configuration naming a program they cannot reach "
     "stops the run (the index walks the directory)"},
    {"internal/worktree/worktree.cpp", "git (the worktree tools)", "as above",
     "gitrun::command; the tools refuse naming the entries"},
    {"internal/astgrep/astgrep.cpp", "ast-grep (structural search and rewrite)",
     "sgconfig.yml from the working directory up, whose custom languages name native libraries to load",
     "--config=/dev/null until the project's trust admits the file's text; the model's values are passed "
     "joined to their option names and the path after --"},
    {"internal/lsp/server.cpp", "language servers (the user's, or the project's once admitted)",
     "the project's sources and build files, by design (some build or load what the project names)",
     "a project's server or change to one waits for trust; until the project is trusted as a whole a server's first "
     "start in a project root is asked in the session (lsp::Manager's start gate), and without a yes it does not "
     "start"},
    {"internal/mcp/pool.cpp", "stdio MCP servers (the user's, or the project's once admitted)",
     "the working directory's launcher configuration and packages, and the directories above it (npx and npm "
     "read a project .npmrc and node_modules, python -m puts it on sys.path, uv, pnpm, yarn, bun and deno read "
     "their project files)",
     "a project's server or change to one waits for trust (an admitted one runs in the project); until the "
     "project is trusted as a whole the user's and the system's servers start in an empty private directory of "
     "the program's (mcp::neutral_dir, through the pool's StartDir), and one whose command is a relative path or "
     "found through a relative PATH entry does not start"},
    {"internal/tools/bash.cpp", "/bin/sh -c for Bash, hooks, run_tests and requirements' install lines",
     "whatever the command line reads (package managers read the project's files: an .npmrc, a .cargo/config.toml)",
     "the model's lines go through the permission gate; hooks of the project wait for trust; until the project is "
     "trusted as a whole the user's and the system's hooks run in mcp::neutral_dir (make, git, sh x.sh and "
     "python3 x.py read the directory they run in), and one whose line runs a program by a relative path or "
     "through a relative PATH entry does not run (agent::project_hook_hold); an install line runs only on the "
     "user's yes, and until the project is trusted as a whole in mcp::neutral_dir "
     "(agent::project_safe_installer)"},
    {"internal/bg/bg.cpp", "/bin/sh -c for background Bash jobs", "whatever the command line reads",
     "the permission gate judged the line when the job was started"},
    {"internal/bg/monitor.cpp", "/bin/sh -c for monitored background jobs", "whatever the command line reads",
     "the permission gate judged the line when the job was started"},
    {"internal/tools/mime.cpp", "file -b -- <path>", "the one file named, as data", "no configuration of the project"},
    {"internal/tools/search.cpp", "grep -nE [-r] -- <pattern> <path>", "the files searched, as data",
     "no configuration of the project; the pattern after --"},
    {"cmd/tui/settings_config.cpp", "the user's $EDITOR on a configuration file", "the file edited",
     "started only by the user from the settings screen"},
};
}  // namespace

// The span points into the constant array, which lives as long as the program, so callers may keep
// it and the views in it. Its length comes from the array, and a new row needs no change here.
std::span<const ChildProgram> child_programs() { return kChildPrograms; }

}  // namespace ruvak::gitrun
