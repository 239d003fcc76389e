// A parser for the POSIX shell language as dash reads it. It yields every
// simple command the shell could run in a command line (inside lists,
// pipelines, subshells, groups, if/while/until/for/case, function bodies,
// command and arithmetic substitutions and here-documents), with its words
// and redirections, and marks what cannot be known before running.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvak::shell {

// One word of a command line.
struct Word {
  std::string raw;  // as written, line continuations removed
  // After quote removal; expansions are kept as written ($x, $(cmd), ~).
  // An arithmetic expansion of constants only ($((6*7))) is replaced by its
  // value: it is known before running.
  std::string value;
  // Holds a parameter, command or arithmetic expansion or a tilde prefix
  // whose value is known only when the line runs.
  bool expands = false;
  // Expands to something that may start with "-" or split into several
  // fields: an expansion outside double quotes, "$@"/"$*", an expansion, a
  // tilde prefix or a pathname pattern with nothing but empty quotes before
  // it ('' "$o" is "$o").
  bool may_split_or_dash = false;
  // Holds an unquoted *, ? or a bracket expression [...] (pathname
  // expansion may rewrite it). A "[" with no "]" after it stands for itself.
  bool glob = false;

  // Certain: known before running (no expansion and no pathname pattern).
  bool literal() const { return !expands && !glob; }
  bool certain() const { return literal(); }
  // Uncertain, and may be read as an option (or as several words, one of
  // them an option): it may start with "-" or it starts with a literal "-"
  // followed by an expansion (-"$p").
  bool may_be_option() const { return !literal() && (may_split_or_dash || (!value.empty() && value[0] == '-')); }
};

struct Redirect {
  std::string raw;   // the operator with its descriptor and target as written ("2>&1", ">out", "<<EOF")
  int fd = -1;       // the descriptor written before the operator, -1 when none
  std::string op;    // <, >, >>, >|, <>, <&, >&, <<, <<-
  Word target;       // the file, descriptor or here-document delimiter
  std::string body;  // here-document text
};

struct SimpleCommand {
  std::vector<Word> assignments;  // NAME=value words before the command name
  std::vector<Word> words;        // the command name and its arguments
  std::vector<Redirect> redirects;
  // Runs beside other commands: part of a pipeline of several commands, or
  // of a list run in the background with "&".
  bool concurrent = false;
  // The pipelines of several commands it stands in, by their numbers
  // (Script::pipelines): a command inside a group, subshell, compound
  // command or substitution that is an element of a pipeline stands in that
  // pipeline too.
  std::vector<int> pipelines;
};

// A function definition met in a script.
struct FunctionDefinition {
  std::string name;
  // The commands of its body are Script::commands[body_begin, defined_at).
  size_t body_begin = 0;
  // The commands from this index of Script::commands on come after it.
  size_t defined_at = 0;
  // Made whenever the script runs, before anything after it: a command of
  // its own at the top level of the script (not inside a compound command, a
  // substitution, a pipeline or an and-or list, and not in the background).
  bool certain = false;
};

// A for loop: the variable it sets, and the words it takes each value from.
struct ForLoop {
  std::string name;
  // "in WORDS" written; without it the loop takes the positional parameters.
  bool listed = false;
  std::vector<Word> words;
};

struct Script {
  // Every simple command, in the order the shell reaches it (the commands
  // of a substitution come before the command holding it).
  std::vector<SimpleCommand> commands;
  std::vector<std::string> functions;  // names of the functions defined
  std::vector<FunctionDefinition> definitions;
  // Command substitutions read ($(...) and backquotes), wherever they stand.
  int substitutions = 0;
  // Pipelines of several commands read, wherever they stand: they are
  // numbered from 0 in the order they end.
  int pipelines = 0;
  // Every parameter an expansion of the line reads, wherever it stands (a
  // word, a case or for word, a here-document body, a substitution): the
  // name of $NAME, ${NAME}, ${NAME<op>word}, ${#NAME}, a special or
  // positional parameter by its character or number ("@", "1"), and each
  // bare name an arithmetic expansion evaluates ($((NAME + 1))). In the order
  // read, repeats kept.
  std::vector<std::string> parameters;
  // Every for loop, wherever it stands, in the order read.
  std::vector<ForLoop> loops;
  bool ok = true;  // false: a syntax error stopped the parse
  std::string error;
  // The line holds a construct that the /bin/sh implementations a command
  // may run under read differently (a line continuation inside a token, an
  // escaped backslash before a line feed, a here-document delimiter that is
  // not a plain word, ...): what the reader yields is a guess, so nothing
  // judged from it may be taken as certain. `uncertain_why` says which.
  bool uncertain = false;
  std::string uncertain_why;
};

// Parses a whole command line.
Script parse(std::string_view line);

// How xargs reads its input, from its option words (after quote removal),
// in every spelling: clusters, attached values, abbreviated long options.
struct XargsOptions {
  bool arg_file = false;  // -a, --arg-file: items from a file, not the input
  // The files -a and --arg-file name, as given; `arg_file_unknown` when a
  // name is known only when running.
  std::vector<std::string> arg_files;
  bool arg_file_unknown = false;
  bool null = false;  // -0, --null: items end at NUL bytes only
  // -d, --delimiter: the value as written (xargs reads its escapes).
  bool delimited = false;
  std::string delimiter;
  std::vector<std::string> replace;  // -I, -i, --replace: the text replaced
  bool lines = false;                // -L, -l, --max-lines
  // An option word known only when running: what xargs reads is unknown.
  bool unread = false;
  size_t command = 0;  // index of the first word of the command it runs
};

// The options of the xargs whose name is words[from].
XargsOptions xargs_options(const std::vector<Word>& words, size_t from);

// One program run: a simple command, or the command a wrapper runs.
struct Invocation {
  std::vector<Word> assignments;
  std::vector<Word> words;  // from the command name on
  std::vector<Redirect> redirects;
  // The program cannot be known before running: its name comes from an
  // expansion, or a wrapper runs something it builds at run time.
  bool unresolved = false;
  // More arguments are added at run time (xargs).
  bool more_args = false;
  // The options of the xargs that runs this command and adds them.
  std::optional<XargsOptions> xargs;
  // A command find runs (-exec, -execdir, -ok, -okdir) on regular files
  // only: "-type f" tests each name before, with no operator or link
  // following that could let another kind of name through.
  bool found_files_only = false;
  // The reading of a carrier's words stopped here (too many possible
  // starts of the command it runs): `words` are those left unread, any of
  // which may start a program. Unresolved too. The checks that refuse
  // cannot tell what runs, so they refuse the line.
  bool capped = false;
  // A call of a function that the script certainly defined before: no
  // program runs, the commands of the function's body are invocations of
  // their own. Its assignments and redirections still count.
  bool function_call = false;
  std::string text;  // assignments, words and redirections as written, joined by blanks
  // Read from a script that the shells may read differently
  // (Script::uncertain): what it runs, and with which words, is a guess.
  bool uncertain = false;
};

// The programs a script runs: each simple command, and the commands that
// wrappers (wrapper_names: command, exec, xargs, timeout, time, nice,
// ionice, env, nohup, stdbuf, sudo, doas, setsid), the carriers of
// carrier_names (flock, chroot, su -c, watch, ...), applet carriers
// (busybox APPLET ..., kept as an invocation of their own beside the
// applet), eval, alias definitions and sh -c/bash -c run. What env -S
// splits into a command is read as a script too, after an unresolved
// invocation of env. The
// file that "." or source reads is code unknown before running: that
// invocation is unresolved. A script that cannot be read to its end, or
// that the shells read differently (Script::uncertain, of the script or of
// one it runs), ends with one more unresolved invocation: a program unknown
// before running; every invocation of an uncertain script is `uncertain`.
// Wrappers with options that change what they do themselves (time -o,
// env -S, env -C, sudo) are kept as invocations beside the command they run.
std::vector<Invocation> invocations(const Script& script);

// How invocations reads a line.
struct InvocationOptions {
  // Read every command a program carries (command_carriers): the commands
  // of find -exec, trap texts, option, configuration and environment values
  // that are lines, program files of shells, the processes a program text
  // starts. What a carrier holds that cannot be read before running (a
  // value built when running, a program file that cannot be read with
  // certainty, a directory of programs, an editor's command not understood)
  // is an unresolved invocation, capped when its text is what may run.
  // Programs run by their path and interpreters' program files are read
  // like shells' program files; what loads code the line does not show
  // (code_loaders: libraries, modules, build files, git aliases and
  // commands found on a path) is an unresolved invocation too.
  // Without it these are left to the caller (the safety floor reads them by
  // the same tables with rules of its own).
  bool carried = false;
  // The absolute directory the line starts in: a program file a shell
  // reads (sh FILE, sh < FILE) is read from there when nothing on the line
  // may change it. Empty: never read.
  std::string dir;
};
std::vector<Invocation> invocations(const Script& script, const InvocationOptions& options);

// The program and its arguments when the reader is certain of every word
// (and no more come at run time, and the line is read alike by every
// shell): the argument vector the shell will pass.
// False, with `argv` cleared, otherwise.
bool certain_argv(const Invocation& inv, std::vector<std::string>* argv);

// Every wrapper the reading looks through, with its options in every
// spelling getopt accepts: the one reading of wrappers for every check.
const std::vector<std::string_view>& wrapper_names();
// Programs that run the applet their first operand names (busybox, toybox).
bool applet_carrier(std::string_view name);
// Programs that run their arguments, or a string, as a command (flock,
// chroot, su -c, watch, nsenter, unshare, taskset, ...): one table, read
// with each one's options by the same reading as the wrappers.
std::vector<std::string_view> carrier_names();
// Programs known never to run their arguments (echo, printf, the programs
// that only read what they name): a command named among their words is
// only text.
bool runs_no_argument(std::string_view name);

// The builtins that set variables named among their words (read NAME,
// declare NAME=..., printf -v NAME, getopts OPTSTRING NAME, ...).
const std::vector<std::string_view>& variable_setters();

// The last path element of a command name (/usr/bin/rm is rm).
std::string command_base(std::string_view name);

}  // namespace ruvak::shell
