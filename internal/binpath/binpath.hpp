// Adds the usual per-user tool directories (pipx, ~/.local/bin, Go, Cargo,
// Deno) to the end of this process's PATH, once, so that every later command
// lookup and every child process finds tools installed there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruvak::binpath {

// Runs apply() the first time it is called in the process; later calls do
// nothing. Concurrent first callers wait for the one that runs it.
void ensure();

// When enabled(), appends the candidate directories that PATH lacks. An
// unset PATH counts as the system's default path. Failures change nothing
// and are not reported.
void apply();

// False when RUVAK_PATH_AUGMENT (trimmed, lower-cased) is "0", "no", "off"
// or "false".
bool enabled();

// The candidate directories, in order; none when the home directory is
// unknown. They are not tested for existence.
std::vector<std::string> candidate_dirs();

// `path` with the candidates it lacks (compared in cleaned form) appended
// after ":"; the path unchanged when nothing is added.
std::string augmented_path(std::string_view path, const std::vector<std::string>& candidates);

}  // namespace ruvak::binpath
