// The shell safety floor: a fixed list of destructive command-line shapes
// that no shell command may run, whatever the permission rules say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruvak::tools {

struct FloorVerdict {
  std::string reason;  // empty when not blocked
  bool blocked = false;
};

// Judges a command line as text, before anything runs, and returns the
// reason of the first rule it hits. The line is judged as written and then
// once more with its line continuations joined and its quote characters and
// backslashes removed, so that quoting a dangerous word (rm -rf "/") or
// breaking the line before it does not hide it. Then every program the
// shell parser finds is judged by its words: a destructive program (rm -rf,
// dd, recursive chmod/chown, find -delete, and what find -exec runs) whose
// name or target is known only when the line runs counts as dangerous, and
// so does a function that calls itself in a pipeline or in the background.
// A text another program may run as a line of its own (su -c 'rm -rf ~',
// flock L sh -c ..., watch, ssh, a git alias, a variable's value) is judged
// as a line too when it runs one of the programs the promises name.
// The promises hold in every spelling the text shows: a cd to the root or
// the home directory before a command that empties its directory, patterns
// (/*, ~/.*), find's -delete and -exec rm, recursive chmod, chown and chgrp,
// and any program writing onto a block device (its path cleaned, taken from
// the directory a cd led to, or a pattern that may name one); the shapes and
// their reasons are listed in one table in safety.cpp. Every operand is
// judged by where it leads from the directory its command runs in (climbs,
// ".", links the file system holds, a pattern's literal start), not by its
// spelling.
// Values the line itself tells are read as told: $PWD, where nothing on
// the line may change directory, is `dir`; a line that is one for loop over
// words it types is judged once with each of them in place of its variable.
// Pure and thread-safe.
// `dir` is the directory the line runs in (the program's own when empty):
// a shell program file the line runs (sh script.sh, . ./env.sh) is judged
// by its text when nothing else on the line may change it, and refused
// when it cannot be read; so is a shell reading its program from its input
// unless a here-document gives it.
FloorVerdict safety_floor_block(std::string_view line, std::string_view dir = {});

// The programs the floor has promises about: those that remove, move away,
// rewrite or compress away what they name (rm, find, mv, tar --remove-files,
// git clean, truncate, sed -i, gzip, gawk -i inplace ...), change its
// permissions or owner (chmod, install -d -m) or write a device (dd): one row
// each in its table, judged by what that program does to its operands.
std::vector<std::string_view> removing_programs();

// What a program of removing_programs() does with a link it is given as
// operand: its change lands where the link leads (chmod, chown), it acts on
// the link itself (rm, mv), or it writes the contents of the file the link
// leads to (truncate, tee). Unclassified for any other program.
enum class OperandLink : unsigned char { Follows, ActsOnLink, WritesContents, Unclassified };
OperandLink operand_link_use(std::string_view program);

// The programs of removing_programs() that take names to act on from their
// input or a list file (zip -@, tar -T, 7z @FILE ...), besides operands.
std::vector<std::string_view> name_list_programs();

// The builtins whose variables the floor reads as set from what a line
// finds when running (read, mapfile, printf -v ...): one row each.
std::vector<std::string_view> variable_setting_builtins();

// The programs the floor takes for writers of the files their words name
// (tee, cp, curl -o, tar -x, sed -i ...), when it asks whether a line may
// write a file another of its programs runs: each one has its row among
// removing_programs() as well.
std::vector<std::string_view> file_writing_programs();

// The programs whose words the floor splits into those that may name a file
// they write and those naming none (chmod's mode, a copy's sources, sort's
// inputs), where a link a line makes may lie: each has its row among
// removing_programs() and writes through a link it is given.
std::vector<std::string_view> written_word_programs();

// The forms of programs that fill a directory with names their words do
// not tell (tar -x, python -m tarfile -e, cmake -E copy_directory, cp -r,
// find -exec WRITER ...): the one table the floor reads for what they fill.
struct DirectoryFillingForm {
  std::string_view program, form;
};
std::vector<DirectoryFillingForm> directory_filling_forms();
// The programs the floor knows elsewhere as extractors or copiers of trees
// (its removers' and writers' rows, cmake's tools, python's archive
// modules): each has a row among directory_filling_forms().
std::vector<std::string_view> tree_writing_programs();

// The calls of an interpreter's library that fill a directory, as a
// program text given on the line names them (python -c "shutil.copytree(",
// perl -e, node -e): `language` as shell::interpreter_language gives it.
struct ProgramTextFillCall {
  std::string_view language, call;
};
std::vector<ProgramTextFillCall> program_text_fill_calls();

// The programs that give an existing file a new hard link (ln, link, cp -l,
// cmake -E create_hardlink, rsync --link-dest): one made to a file outside
// the project is refused.
std::vector<std::string_view> hard_link_making_programs();

// The tools of `cmake -E` the floor knows how each writes files.
std::vector<std::string_view> cmake_tool_names();

// The programs that start a command their arguments give in a form the
// floor does not read (start-stop-daemon, perf, netcat -e ...).
std::vector<std::string_view> argument_running_programs();

// The variables that tell programs where their start files, configuration
// and user code are (HOME, XDG_CONFIG_HOME, CCACHE_DIR ...), and the
// programs known to read nothing from there: the only ones a line that
// points such a variable elsewhere may run besides the shell's builtins.
std::vector<std::string_view> start_file_places();
std::vector<std::string_view> home_blind_programs();
// The programs that write a start file of the home directory unasked
// (lesskey's ~/.less), judged as a line writing it there.
std::vector<std::string_view> home_start_file_writing_programs();
// The languages of the interpreters (shell::interpreter_language) whose
// program texts the floor reads for the ways they may name the home
// directory; a text of another language may name it.
std::vector<std::string_view> home_naming_languages();
// The variables holding a program's options that the floor reads for
// options naming code-choosing files (LESS, MANOPT).
std::vector<std::string_view> options_variables();
// The forms of programs that remove or empty a whole directory an option,
// a variable or a directory of their own names rather than an operand (go
// clean -modcache's GOMODCACHE, go mod vendor -o, npm ci's node_modules):
// the program, its subcommand's words, an option it removes only with, and
// exactly one of the option, the variable, the directory.
struct DirectoryRemovalForm {
  std::string_view program, subcommand, when, option, variable, directory;
};
std::vector<DirectoryRemovalForm> directory_removal_forms();

// The interpreters (and prove) whose ways of finding code besides their
// program (module search paths from options, the environment or the text,
// files run at start-up) the floor lists, each read or refused.
std::vector<std::string_view> module_search_families();

// python's standard modules that, run with -m, run or import what their
// operands name; the floor judges those operands or refuses them.
std::vector<std::string_view> python_runner_modules();

// gawk's options (those of the other awks are among them), one reading of
// an awk line's words wherever the floor asks what it runs: the letter (0
// when none), the long name (empty for -W, whose value is a long option
// without its dashes), how the option takes its argument (an optional one
// only attached: -d[file], --lint[=fatal]) and what the argument gives.
enum class AwkArgument : unsigned char { None, Required, Optional };
enum class AwkValue : unsigned char { Other, ProgramText, ProgramFile, Include, Load, LongOption };
struct AwkOptionRow {
  char letter = 0;
  std::string_view name;
  AwkArgument arg = AwkArgument::None;
  AwkValue value = AwkValue::Other;
};
std::vector<AwkOptionRow> awk_options();

// sed's options, one reading of a sed line's words wherever the floor asks
// which texts it runs, which files it reads them from and which it edits:
// the letter (0 when none), the long name, how the option takes its
// argument (an optional one only attached: -i.bak, --in-place=.bak) and
// what the argument gives.
enum class SedArgument : unsigned char { None, Required, Optional };
enum class SedValue : unsigned char { Other, ProgramText, ProgramFile, InPlace };
struct SedOptionRow {
  char letter = 0;
  std::string_view name;
  SedArgument arg = SedArgument::None;
  SedValue value = SedValue::Other;
};
std::vector<SedOptionRow> sed_options();

// The git subcommands the floor knows to leave the work tree alone or to
// rewrite it; any other is judged as one that rewrites.
std::vector<std::string_view> classified_git_subcommands();

// Which forms of directory_filling_forms() may make links in what they
// fill (an archive's link members, a tree's links copied as links), and
// which never do: each form is in one of the two. Likewise each subcommand
// of classified_git_subcommands() writes work-tree files, which may be
// links, or writes no link there.
std::vector<DirectoryFillingForm> link_making_filling_forms();
std::vector<DirectoryFillingForm> linkless_filling_forms();
std::vector<std::string_view> work_tree_writing_git_subcommands();
std::vector<std::string_view> linkless_git_subcommands();

// The options (and operands) of git's subcommands that give git a program
// or a shell line to run (rebase --exec, bisect run, clone --upload-pack
// ...): what they give is judged as a line typed in the work tree's top
// directory. `letter`: the one-letter form, 0 when none.
struct GitProgramOptionRow {
  std::string_view sub;
  std::string_view name;
  char letter = 0;
};
std::vector<GitProgramOptionRow> git_program_options();

// The programs whose quoted texts the floor reads in their own language
// (sed, awk): a ";" or "|" inside such a text starts no command, while
// what the text itself runs (sed's e, awk's system) is judged.
std::vector<std::string_view> own_language_programs();

// The calls of interpreters' libraries that make links, rename or move
// files, or copy trees keeping their links, by the language of the program
// texts that spell them, each with a text calling it that may make up a
// link (t/up moved there, a link to it, a copy keeping links): a text
// calling any may make a link at any name of the directory it runs in, for
// the commands after it.
struct ProgramTextLinkCallRow {
  std::string_view language;
  std::string_view example;
};
std::vector<ProgramTextLinkCallRow> program_text_link_calls();

// The programs the floor knows to run commands they read from files
// (make, npm, sed -f, git's hooks ...), each with whether the floor reads
// those files in the project and judges what they run.
struct FileRunning {
  std::string_view name;
  bool reads_project_files = false;
};
std::vector<FileRunning> file_running_programs();

// The programs that run commands from texts or files given to them
// (sqlite3's dot commands, gdb's scripts, ssh's configuration, an
// interpreter's program text, psql's \!), each with whether the floor reads
// those commands and judges what they run as lines (`read`), or refuses
// every run that gives any.
struct CommandTextRunning {
  std::string_view name;
  bool read = false;
};
std::vector<CommandTextRunning> command_text_running_programs();

// Each form in which a program runs a file's content or is driven by it
// (sh F, sh < F, . F, cmake -P F, make -f F, sed -f F, gdb -x F, xargs -a F,
// a build runner's project files ...), one row per program: a file one step
// of a build writes and another runs in one of these forms is refused. A
// row with none of them runs no file by its words or input (find -exec,
// git's hooks: judged by rows of their own).
struct FileRunFormRow {
  std::string_view program;
  bool operand = false, input = false, option = false, project_files = false, sourced = false;
  std::string_view options;  // the options whose value is such a file, blank-separated
};
std::vector<FileRunFormRow> file_run_forms();

}  // namespace ruvak::tools
