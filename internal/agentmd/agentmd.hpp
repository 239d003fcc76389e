// Project memory: AGENT.md files from the system directory, the program home,
// the local configuration directories and the repository levels down to the
// working directory, joined into one block for the system instruction; and
// "#" notes appended to the repository root's AGENT.md.
#pragma once

#include <string>

#include "base/error.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::agentmd {

// The project-memory block for `working_dir`, or "" when no memory file exists.
// Cached per working directory until a file is added, removed or changed.
std::string resolve(const std::string& working_dir, const paths::Env& env = {});

// Appends `note` ("# note" or "note") to the AGENT.md at the repository root
// of `dir` (the working directory when blank) and returns that file's path.
Result<std::string> append_memory(const std::string& dir, const std::string& note);

// The repository root of `dir`: the nearest directory upwards holding ".git"
// (a directory or a file), else `dir` itself.
std::string repo_root(const std::string& dir);

}  // namespace ruvak::agentmd
