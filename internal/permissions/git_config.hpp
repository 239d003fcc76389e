// What a repository's own git configuration makes git run. A project may
// carry a repository (a downloaded archive with its .git directory, a nested
// repository, a .git file pointing elsewhere) whose configuration names
// programs git runs during commands that otherwise only read: core.fsmonitor
// during status, diff.external during diff, a pager during log.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "internal/shell/git_keys.hpp"

namespace ruvak::permissions {

// The table of keys lives with the shell reading, which reads git -c too.
using shell::classify_git_key;
using shell::git_entry_runs;
using shell::git_format_verifies;
using shell::git_key_table;
using shell::GitKeyClass;
using shell::GitKeyKind;

// The entries of git configuration text that make git run something, as
// "key = value". An error when the text is not configuration git reads.
Result<std::vector<std::string>> git_config_programs(std::string_view text);

// The entries naming programs in the configuration of the repository git
// finds from `dir` (an absolute directory): the .git directory or file at or
// above it, or a bare repository, and of the submodules its index lists
// that are checked out (status and diff look into them). None when there is
// no repository. An error when a configuration, a .git file or the index
// cannot be read.
Result<std::vector<std::string>> repository_config_programs(const std::string& dir);

// One entry of a repository's configuration that makes git run something:
// its key and value as read and the file it came from. A hook git runs
// while only reading is "hook NAME", with its file.
struct RepositoryProgram {
  std::string key;
  std::optional<std::string> value;
  std::string file;
};

// What repository_config_programs finds, entry by entry, with the git
// directories (and common directories) it read, submodules' included.
struct RepositoryPrograms {
  std::vector<RepositoryProgram> entries;
  std::vector<std::string> git_dirs;
};
Result<RepositoryPrograms> repository_programs(const std::string& dir);

// The entries naming programs git acts on in commands that only read, of
// the user's own configuration as git finds it (the system file, the
// global ones or GIT_CONFIG_GLOBAL, the files they include, and
// GIT_CONFIG_COUNT's entries); keys that take effect only outside such
// commands (credential helpers, editors, pagers, remotes) are left out.
Result<RepositoryPrograms> user_config_programs(const env::Getenv& getenv = env::process());

// The key patterns user_config_programs leaves out, for tests.
std::span<const std::string_view> user_git_key_exceptions();

// Whether git run in `dir` may do more than read the project at `root`
// (both absolute; each resolved physically, as git and the kernel do): the
// repository git finds names programs it runs, or its git directory or
// common directory lies outside `root` (a worktree the repository itself
// registered in the project excepted), or it cannot be read for certain.
bool git_repository_beyond_reading(const std::string& dir, const std::string& root);

// The paths (from the work tree's top) of the symbolic links (mode
// 120000) the index of the git directory `gitdir` lists; none when it has
// no index; an error when the index cannot be read.
Result<std::vector<std::string>> git_index_symlinks(const std::string& gitdir);

}  // namespace ruvak::permissions
