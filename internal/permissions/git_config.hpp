// What a repository's own git configuration makes git run. A project may
// carry a repository (a downloaded archive with its .git directory, a nested
// repository, a .git file pointing elsewhere) whose configuration names
// programs git runs during commands that otherwise only read: core.fsmonitor
// during status, diff.external during diff, a pager during log.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::permissions {

enum class GitKeyKind {
  Runs,                    // the value names a program or a shell command
  RunsUnlessBoolean,       // a program, unless the value is a boolean
  RunsWhenShellAlias,      // an alias whose value starts with "!" runs a shell
  RunsUnlessFalse,         // a boolean that, unless false, turns on a program
  RunsWhenFormatVerifies,  // a pretty format whose placeholders check signatures
  WritesFile,              // the value names a file git writes
  Includes,                // pulls in another file, which may name anything
  Harmless,                // a file read, a name or a setting: nothing runs
};

// One class of configuration keys: `pattern` is the key in lower case with
// "*" standing for a name of the user's (a subsection, a driver, a command).
struct GitKeyClass {
  std::string_view pattern;
  GitKeyKind kind;
  std::string_view reason;
};

// Every key git documents: those that run a program or write a file, and
// the harmless ones.
std::span<const GitKeyClass> git_key_table();
// The class of a key ("section.name" or "section.subsection.name", any
// case); nullptr when the table does not list it.
const GitKeyClass* classify_git_key(std::string_view key);
// True when the entry makes git run a program, write a file or read more
// configuration. `value` is nullptr for a bare key (boolean true).
bool git_entry_runs(std::string_view key, const std::string* value);

// True when a pretty or ref format starts another program: it checks
// signatures, running the signing program (%G? %GG %GS %GK %GF %GP %GT,
// %(signature...)), or %(describe...), which runs git describe.
bool git_format_verifies(std::string_view format);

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

}  // namespace ruvak::permissions
