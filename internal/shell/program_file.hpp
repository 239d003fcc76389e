// What kind of program a file run by its path is, as the kernel and the
// shell run it: shell text, an interpreter's program, a compiled program,
// or a file whose running the reading cannot tell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruvak::shell {

struct ProgramFile {
  enum Kind : unsigned char {
    // A "#!" line naming a shell of the sh language, or text without one
    // (the kernel refuses it and the shell runs it itself).
    ShellText,
    // A "#!" line naming an interpreter (is_interpreter), directly or
    // through env or env -S.
    Interpreted,
    // A compiled program for this machine: its text is not read.
    Compiled,
    // Unreadable, too big, not a regular file, a binary of no known kind, a
    // "#!" line naming any other program, or one that cannot be read with
    // certainty.
    Untold,
  };
  Kind kind = Untold;
  // ShellText and Interpreted: the whole text of the file.
  std::string text;
  // ShellText and Interpreted: the words the kernel puts before the file's
  // path: the program the "#!" line names (past env) and its options.
  // Empty for text without a "#!" line.
  std::vector<std::string> runner;
};

// The largest program file whose text is read.
inline constexpr size_t kProgramFileLimit = size_t{1} << 20;

// The kind of a file run by its path, read at `path` (its text only when
// it is not a compiled program, and up to kProgramFileLimit).
ProgramFile read_program_file(const std::string& path);

// True when `path` names a file directly in one of the system's own
// program directories (/bin, /usr/bin, /sbin, /usr/sbin, /usr/local/bin),
// which hold the programs their names say.
bool in_system_program_directory(std::string_view path);

// The kind of a program file from its whole text.
ProgramFile program_file_kind(std::string text);

// Shells that may be named on a "#!" line, and whether the text they read
// is of the sh language (a fish or csh script is not). Every shell of
// command_carriers() has its row.
struct ShellLanguage {
  std::string_view shell;
  bool sh_language;
};
const std::vector<ShellLanguage>& shell_languages();

}  // namespace ruvak::shell
