// Commands a program carries besides the words it runs as a wrapper: the
// command find runs for each file, a trap's text, the program a shell reads
// from a file, an option or an environment variable whose value is a shell
// line, a process started from an interpreter's program text. One table
// names every carrier; the reading of a line (invocations) reads each
// command they carry as a program of its own, for every check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shell/parse.hpp"

namespace ruvak::shell {

// How a program carries a command.
enum class CarriedBy : unsigned char {
  FindCommand,      // find OPTION CMD ARGS... ; (or {} +): the words are a command
  Arguments,        // PROGRAM WORDS [OPTIONS] CMD ARGS...: after the words of `name` (git bisect run) the
                    // rest is a command, or a shell line when it is one word
  TrapText,         // trap LINE SIGNALS: its first operand is a line the shell runs later
  ShellInput,       // a shell reading its program from a file it names or from its input
  ScriptDirectory,  // every program file of a directory (run-parts DIR)
  OptionValue,      // OPTION LINE, OPTION=LINE or -XLINE: the value is a shell line
  SshOption,        // -o NAME=LINE or -o "NAME LINE", NAME in any case
  GitConfig,        // git -c KEY=VALUE for every key that runs a program (git_key_table)
  Environment,      // NAME=LINE before a program, or exported: the program runs the line
  EditorCommand,    // an editor's or debugger's own command that runs a line (!LINE, shell LINE)
  ProgramText,      // an interpreter's program text that starts processes (system("LINE"))
};

// One carrier: `program` ("" for any program) and `name` (an option, a
// variable; "" when the program itself carries). `lead` is what the value
// holds before the line ("exec=" of tar's --checkpoint-action, "|" of
// LESSOPEN); a "*" at the end of `name` stands for any rest.
struct CommandCarrier {
  std::string_view program;
  std::string_view name;
  CarriedBy how;
  std::string_view lead = "";
};

// Every carrier the reading knows. A row added here is read by invocations
// and by the safety floor alike.
const std::vector<CommandCarrier>& command_carriers();

// A line a carrier of an invocation holds: an option's, a configuration
// entry's or an environment variable's value, a trap's text, an editor's
// command. `known`: `text` is the line, read before running; else `text` is
// the word as written, whose value is known only when running (`capped`:
// what may run is in it), or a command not understood.
struct CarriedLine {
  std::string text;
  bool known = true;
  bool capped = true;
  // Not known: the carrier's value is a word the shell expands, so the
  // line is known only when running.
  bool when_running = false;
};

// The lines the carriers of the table hold for this invocation (its
// assignments included): what the reading of a line reads as scripts, and
// what the safety floor judges as carried lines.
std::vector<CarriedLine> carried_lines(const Invocation& inv);

// Programs, options and environment variables that run or load code the
// line does not show: a library, a module, a configuration or build file, a
// command given as the program's own arguments in a form no reading here
// follows. An invocation that uses one runs a program known only when
// running. `program` "" with `name` a variable: the variable set on the
// line for any program. `name` "": the program itself; "A B": the words A B
// one after the other; else an option (exact, --NAME=VALUE, -XVALUE).
// A variable of a program written "PROGRAM -l" holds only when the shell
// PROGRAM runs as a login shell (-l, --login, grouped -lc).
// `sub`: the row holds only when a word of the line is `sub` (git's
// subcommand). `grouped`: a one-letter option counts among others in one
// word too (enable -nf FILE). `unless`: the row does not hold when this
// one-letter option is given, alone or grouped (fc -l only lists). A program
// "ld.so" stands for the dynamic loader by any of its file names.
struct CodeLoader {
  std::string_view program;
  std::string_view name;
  std::string_view sub = "";
  bool grouped = false;
  std::string_view unless = "";
};
const std::vector<CodeLoader>& code_loaders();

// The texts of the code loaders this invocation uses (code_loaders, git's
// subcommands that are no built-in ones, a shell subscript that runs a
// command), one per use: each is a program known only when running.
// `before`: assignments made earlier on the line that stay for the programs
// after them (NAME=VALUE alone, export, declare -x ...): a variable row
// holds for them as for one set on the invocation itself.
std::vector<std::string> unshown_code(const Invocation& inv, const std::vector<Word>& before = {});

// True when a program text loads code from elsewhere (a file, a module, a
// library) that the reading of the text does not open.
bool program_text_loads_code(std::string_view text);

// Programs that read a shell program: from -c, from a file named as their
// first operand, or from their input.
bool is_shell(std::string_view name);

// Programs that run a program text of another language (given as an
// argument, a here-document, or on their input), which may start any
// command. A name with a version after it (python3.12) is the same.
bool is_interpreter(std::string_view name);

// Where a shell takes its program from.
struct ShellProgram {
  enum Source : unsigned char { Nothing, Command, Input, File, Untold };
  Source source = Input;
  size_t file_word = 0;  // File: the index in Invocation::words of the word naming it; Command: of the
                         // word holding the text (past the end: none)
};
ShellProgram shell_program(const Invocation& inv);

// One word of an interpreter's program text, read as raw text: from inside
// a string literal of the program (a command line it may pass to a shell),
// or from its code (a variable or an expression, whose value is known only
// when it runs).
struct TextToken {
  std::string text;
  bool code = false;
};

// The program text cut into commands at ; & | and line feeds (which a
// shell given one of its strings cuts at too), each command into words at
// blanks, quotes, brackets, commas and "+" (which join a program's strings
// and arguments: system("rm", "-rf", $d), "rm -rf " + home).
std::vector<std::vector<TextToken>> program_text_commands(std::string_view text);

// True when a program text may start a process: a call of the languages'
// process functions (system, exec, popen, spawn, subprocess, child_process,
// os.execute, open, ...), backquotes, or a pipe of the code, outside its
// string literals (awk's print | "cmd", "cmd" | getline). A reading by
// keywords, not of the language.
bool program_text_starts_process(std::string_view text);

// True when the word, as written, is the output of a program that prints a
// count of processors and nothing else ($(nproc), "$(nproc)", `nproc`,
// $(getconf _NPROCESSORS_ONLN)): one word of digits, unless the line makes
// that name another program, which the reading of the substitution's own
// command judges.
bool count_printer_word(std::string_view raw);

// A call that starts a process or removes or moves a tree whose argument
// is not one string literal: the command or the path is built when the
// program runs, out of any reading of its text.
bool program_text_builds_command(std::string_view text);

// What a function of a program text's language does to the path it is
// given: removes it (or a tree), moves it away, empties or writes it,
// changes its modes or its owner, makes a link there, or writes a tree of
// files into it with their modes on it (an archive unpacked, a tree copied).
enum class PathChange : unsigned char { Removes, Renames, Truncates, Modes, Owners, Links, Extracts };

// One function, method or command of a language that changes the path it
// is given, as an RE2 fragment matched at the start of a word (a name
// followed by more letters matches too: chmod, chmodSync, lchmod).
struct PathChanger {
  std::string_view language;
  std::string_view pattern;
  PathChange change;
  // Where one argument of several names the path (a copy's destination,
  // where an archive unpacks): its position among the positional
  // arguments (1 = the first) or its keyword; `absent` is the path the
  // function takes when given neither ("." for the working directory).
  // Position 0: every argument (a write's first) shows it.
  unsigned position = 0;
  std::string_view keyword = {};
  std::string_view absent = {};
};

// Every path-changing function the readings of program texts know, for
// every language an interpreter of command_carriers() reads.
const std::vector<PathChanger>& path_changers();

// The language an interpreter (a ProgramText carrier, with a version after
// its name or not) reads; "" for a program that is none.
std::string_view interpreter_language(std::string_view name);

// One call of a path-changing function found in a program text, and what
// its argument shows of the path.
struct ChangedPath {
  PathChange change = PathChange::Removes;
  std::string argument;            // the argument text as written ("" for none)
  std::vector<std::string> paths;  // its string literals; a spelling of the working directory as "."
  // The path is built from pieces (concatenation, repetition, formatting,
  // interpolation) or taken where the function is given none (perl's $_).
  bool built = false;
  // The argument names a value it does not show (a variable, a call, the
  // receiver of a method): the path may be any value the text makes.
  bool opaque = false;
};

// The calls of path_changers() in a program text. A reading by keywords,
// not of the language.
std::vector<ChangedPath> program_text_changed_paths(std::string_view text);

// Every string literal of a program text, and its spellings of the working
// directory (os.curdir, Dir.pwd, [pwd]) as ".".
std::vector<std::string> program_text_path_literals(std::string_view text);

// True when the text takes values when running that a path may be made
// of: built from pieces (chr, join, format, f-strings), read from its input
// or a file, taken from the environment or, unless `arguments_told`, from
// its command line arguments.
bool program_text_takes_values_when_running(std::string_view text, bool arguments_told);

}  // namespace ruvak::shell
