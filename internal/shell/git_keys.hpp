// The keys of git configuration that make git run programs: which key runs
// a program or a shell command, writes a file, pulls in more configuration,
// or is a mere setting. The reading of a command line (git -c KEY=VALUE)
// and the checks of a repository's own configuration share this table.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ruvak::shell {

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
// configuration, or lets it run an ext:: command; true for a key the table
// does not classify. `value` is nullptr for a bare key (boolean true).
bool git_entry_runs(std::string_view key, const std::string* value);

// True when the entry lets git run the command an ext:: address spells: the
// protocol allowed always or from the user, a remote's or submodule's
// address, or a rewrite of addresses into one.
bool git_entry_opens_ext(std::string_view key, const std::string* value);

// True when a pretty or ref format starts another program: it checks
// signatures, running the signing program (%G? %GG %GS %GK %GF %GP %GT,
// %(signature...)), or %(describe...), which runs git describe.
bool git_format_verifies(std::string_view format);

}  // namespace ruvak::shell
