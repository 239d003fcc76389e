#include "internal/gitrun/child_programs.hpp"

namespace ruvak::gitrun {

namespace {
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
     "only servers of the user's layers start before trust; a project's server or change to one waits for trust"},
    {"internal/mcp/pool.cpp", "stdio MCP servers (the user's, or the project's once admitted)",
     "the working directory's launcher configuration (npx and npm read a project .npmrc and local packages)",
     "a project's server or change to one waits for trust; the user's servers start in the program's working "
     "directory as configured"},
    {"internal/tools/bash.cpp", "/bin/sh -c for Bash, hooks and run_tests", "whatever the command line reads",
     "the model's lines go through the permission gate; hooks of the project "
     "wait for trust"},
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

std::span<const ChildProgram> child_programs() { return kChildPrograms; }

}  // namespace ruvak::gitrun
