// Shell-style completion of a command line: command names from the PATH
// directories for the first word, file and directory paths for the others.
// Nothing here is cached: every call reads the directories again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"

namespace ruvak::shellcomplete {

// The longest candidate list; candidates are sorted in byte order first.
inline constexpr size_t kMaxCandidates = 200;

struct Completion {
  size_t start = 0;  // byte offset of the completed word in the line
  std::vector<std::string> candidates;
};

// Completes the last word of `line` (after the last blank or tab): a path
// when text comes before it, or it holds "/" or begins with "." or "~";
// otherwise a command name. An empty `work_dir` is the process's directory.
Completion complete(std::string_view line, std::string_view work_dir, const env::Getenv& getenv = env::process());

// Candidates for a partial path; an empty `work_dir` is the process's directory.
std::vector<std::string> complete_path(std::string_view partial, std::string_view work_dir,
                                       const env::Getenv& getenv = env::process());

// Names of executable entries (execute bit for anybody, a link's own bits)
// of the PATH directories that begin with `prefix`, each name once.
std::vector<std::string> complete_commands(std::string_view prefix, const env::Getenv& getenv = env::process());

// Entries of the partial path's directory that begin with its last part,
// written with the directory part as typed; directories end in "/"; dot
// names only when the last part begins with ".".
std::vector<std::string> complete_paths(std::string_view partial, std::string_view work_dir,
                                        const env::Getenv& getenv = env::process());

// The text up to and including the last "/" (empty without one), and the rest.
std::pair<std::string, std::string> split_path(std::string_view partial);

// "~" or a leading "~/" replaced by the home directory; any other text, or
// any text when no home directory is known, as it is.
std::string expand_tilde(std::string_view dir_part, const env::Getenv& getenv = env::process());

}  // namespace ruvak::shellcomplete
