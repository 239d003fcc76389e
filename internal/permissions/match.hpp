// Matchers behind the permission decisions: shell command lines, paths, MCP
// tools, agents and web domains. Used inside the package and by its tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/shell/parse.hpp"

namespace ruvak::permissions {

// ---- Regular expressions ----

// Compiles with RE2 (errors are returned, never logged by the engine).
Result<std::shared_ptr<const re2::RE2>> compile_regex(const std::string& pattern);
bool regex_find(const re2::RE2& re, std::string_view text);        // a match anywhere
bool regex_full_match(const re2::RE2& re, std::string_view text);  // the whole text
// Escapes \.+*?()|[]{}^$ with a backslash.
std::string quote_meta(std::string_view s);

// ---- Shell command lines ----

// The anchored pattern of a Bash rule argument ("git status:*", "npm run *").
Result<std::shared_ptr<const re2::RE2>> compile_bash_glob(std::string_view arg);
// A bare spec matches every subcommand; otherwise the trimmed subcommand must
// match the spec's pattern over its whole length.
bool bash_glob_match(const Spec& spec, std::string_view subcommand);
// The programs a command line runs, as the shell parser reads it: every
// simple command, wrappers looked through. A line that does not parse ends
// with an unresolved entry.
std::vector<shell::Invocation> bash_invocations(std::string_view line);
// The text of each of bash_invocations.
std::vector<std::string> bash_subcommands(std::string_view line);
// The texts a deny or ask rule is matched against: as written, and with
// quoting removed and the command name's directory dropped (\touch,
// "touch" and /usr/bin/touch all read as touch).
std::vector<std::string> deny_texts(const shell::Invocation& inv);
// True when a rule could match what a capped invocation (one whose words
// were left unread) runs: the rule's program is named anywhere in them, or
// the rule names no fixed program.
bool capped_may_match(const Spec& spec, const shell::Invocation& inv);
// True when the program the invocation runs is known only when the line
// runs: its name is an expansion ($x, "$(...)", `...`), or a wrapper, eval
// or sh -c runs a text built then, or a file read as code, or the reading
// stopped (a syntax error, a line the shells read differently, a carrier
// whose words were left unread). No Bash rule for a program can be ruled
// out for it.
bool program_known_only_when_running(const shell::Invocation& inv);
// True when the text of the invocation starts with the program the shell
// runs. The text checks split at any white space, the shell splits words at
// blanks only: in "cat\v/../x" they read "cat" where the shell runs the
// program at the path "cat\v/../x". Quoted or escaped names do not start
// their text either.
bool text_names_program(const shell::Invocation& inv);
// The flat reading of a line: the text split at operators outside quotes
// ("&&", "||", "|&", ";", a line feed, "|", and "&" unless it belongs to a
// redirection), pieces trimmed, empty ones dropped (never an empty list).
std::vector<std::string> split_compound(std::string_view line);
// Leading xargs without options and timeout, time, nice, nohup and stdbuf
// with their option and number fields removed.
std::string strip_wrappers(std::string_view subcommand);
// split_compound, then strip_wrappers on each piece.
std::vector<std::string> flat_subcommands(std::string_view line);
// The read-only test of a flat subcommand, on its text alone: no ">" or
// "<(" outside quotes, no "$(" or backquote outside single quotes, and a
// listed read-only command (awk without a writing pattern, a read-only git
// subcommand, sed without -i, sort without -o, date without -s, find
// without -delete/-exec/-execdir/-fprint, command -v). It is the most the
// gate allows: the shell reader's judgement may only narrow it.
bool flat_read_only(std::string_view subcommand);

// True when programs read the variable from the environment in a way that
// matters here (HOME, PATH, IFS, CDPATH, GIT_*, LD_*, npm_config_*,
// NODE_OPTIONS, ...), or the environment holds it.
bool env_sensitive_name(std::string_view name);

// One command line as the gate judges it, read once: the flat reading and
// the shell reader's, with what earlier commands of the line change for
// later ones.
struct BashLine {
  std::vector<std::string> flat;               // flat_subcommands
  std::vector<shell::Invocation> invocations;  // the shell reader's programs
  bool uncertain = false;                      // shells read the line differently: the reader guessed
  // Per invocation: it or an earlier command of the line sets, exports or
  // removes a variable programs read from the environment (an assignment,
  // export, read, a loop variable, ${NAME:=...}).
  std::vector<bool> state_changed;
  // Per invocation: an earlier cd or pushd may have left the project (a
  // directory outside it, or one known only when running).
  std::vector<bool> elsewhere;
  // Per invocation: git that may run programs its repository's
  // configuration names (after a cd that may leave the project, or where
  // the repository found from its directory names some or cannot be read;
  // see repository_config_programs). Never for the text read without a
  // working directory.
  std::vector<bool> configured_git;
  // Per invocation: it may read a process's environment (/proc/PID/environ,
  // which holds the program's keys): a word or a redirection names one, a
  // pattern or a directory may reach one, or a file named resolves to a
  // path under /proc that is not on the list of harmless ones.
  std::vector<bool> reads_environment;
  // Per invocation: a word known only when running (a command
  // substitution, a variable other than $HOME and $PWD) stands where a
  // path may, a pattern may expand to a name the program reads as an
  // option (a file named -R), or a cd earlier went where the reader cannot
  // follow: where its files lead is not known (never read-only, covered by
  // no rule).
  std::vector<bool> unsettled_paths;
  // The parameters the line expands that may hold a secret: every name an
  // expansion anywhere in the line (or in a script it runs) reads that
  // harmless_expansion does not pass, in the order met.
  std::vector<std::string> unlisted_expansions;
};
BashLine read_bash_line(std::string_view line, const std::string& cwd, const std::string& root);
// Environment variables whose value is no secret, which printenv NAME may
// print without a question (one table).
const std::vector<std::string_view>& harmless_variable_names();
// True when expanding the parameter shows no secret: a special or
// positional parameter ("?", "#", "@", "1", ...) or a name of
// harmless_variable_names. Any other variable may hold a key the
// environment gave the program.
bool harmless_expansion(std::string_view name);
// True when a word may name a process's environment: a file named
// "environ", names a path under /proc other than the harmless ones
// (/proc/cpuinfo, /proc/self/status, ...), or is a pattern that may expand
// to one. `glob`: the word holds a pathname pattern.
bool may_name_process_environment(std::string_view word, bool glob);

// The places whose files a path must not reach unasked, and the standard
// streams that only look like them (one table; a test requires a row for
// every link of /dev that leads into /proc).
enum class SpecialPlaceKind : unsigned char {
  ProcessFiles,     // procfs: a process's environment, root, working directory, open files
  DescriptorLinks,  // the reading process's open files, a link into its /proc entry
  StandardStream,   // /dev/stdin and the like, exactly as named: harmless
};
struct SpecialPlace {
  std::string_view path;
  SpecialPlaceKind kind;
  std::string_view why;
};
const std::vector<SpecialPlace>& special_places();
// Where a path leads: `real` as the walk reached it, and whether it may
// reach a process's files. The walk follows each link component by
// component from `cwd` (the directory the reader runs in; "" when unknown,
// then a relative path is judged by its text alone) as the kernel does,
// applying ".." to what is reached, never to the text. A path that stands
// on procfs or a place of special_places anywhere on its way reaches them,
// unless it ends on one of procfs's harmless files (/proc/cpuinfo,
// /proc/PID/status); a link of procfs to a path (a process's cwd, root or
// open file) always does.
struct PathReach {
  std::string real;
  bool process_files = false;
};
PathReach reach_of_path(std::string_view written, std::string_view cwd);
bool path_reaches_process_files(std::string_view written, std::string_view cwd);
// The paths a shell pattern may expand to in `cwd` (absolute), the word
// itself (left as written when nothing matches) first: a superset of what
// the shells match. nullopt when it cannot be known (an unknown directory,
// a directory on the way that reaches a process's files, or more names
// than the reader lists).
std::optional<std::vector<std::string>> pattern_candidates(std::string_view pattern, std::string_view cwd);
bool pattern_reaches_process_files(std::string_view pattern, std::string_view cwd);
// A directory a recursive reader walks that reaches a process's files,
// or is /, /dev or another directory holding /proc.
bool recursive_root_too_wide(std::string_view root, std::string_view cwd);
// The one judgement of a path operand, of a shell word or of a file
// tool's argument: true when it may reach a process's files. `pattern`:
// the word holds a pathname pattern; `recursive_root`: a recursive reader
// walks it.
bool operand_reaches_process_files(std::string_view word, bool pattern, bool recursive_root, std::string_view cwd);
// The programs the reader may call read-only that walk directories (one
// table): always, or with one of `options`, or with a value other than
// "read" or "skip" of one of `choosing` (grep -d recurse). A walk follows
// the links it meets below the directory it was given with one of
// `following`, or (`follows`) unless one of `not_following` is given; what
// lies behind them is not judged, so a walk that follows them and shows what
// it reads (`shows_content`: grep -R, diff -r) may show a process's
// environment through a link the tree holds.
struct RecursiveReader {
  std::string_view program;
  bool always = false;
  std::vector<std::string_view> options;
  std::vector<std::string_view> choosing;
  bool follows = false;
  std::vector<std::string_view> following;
  std::vector<std::string_view> not_following;
  bool shows_content = false;  // prints what it reads, not only names and sizes
};
const std::vector<RecursiveReader>& recursive_readers();
const RecursiveReader* recursive_reader(std::string_view program);
// Programs that change the tree but make no link and move none (one table):
// beside them a reader's named files stay judged where they lead; beside any
// other program that is not read-only (cp -rP, ln, mv, tar, a build) a name
// may become a link the line made, and they are unsettled.
const std::vector<std::string_view>& links_never_made();
// Read-only when the flat reading says so for every subcommand and the
// reader, certain of the line, says so for every program. git counts as
// read-only only where the repository it finds from its directory names no
// program in its configuration (repository_config_programs).
bool bash_line_read_only(const BashLine& line);
// Covered by the Bash rules (tool word "Bash", applying here): nothing the
// shells read differently; else a bare one covers everything; otherwise every flat subcommand is read-only or
// matched by a rule, and every program of the reader's is read-only or
// covered by a rule it may cover (rule_may_cover, the extra words the
// rule leaves open), with nothing uncertain and no change of environment
// or of directory out of the project before it, and no git in a repository
// whose configuration names programs.
bool bash_line_covered(const BashLine& line, const std::vector<const Spec*>& rules);

// True when the subcommand is read-only by both readings
// (bash_line_read_only).
bool is_read_only_command(std::string_view subcommand);
// True when the program only reads: its name is known, it sets no
// variables, it redirects no output, and its words (as the parser read
// them) are those of a read-only command: no word known only when running
// may be an option of a command whose options matter, and no program text
// of awk or sed comes from an expansion.
bool is_read_only_invocation(const shell::Invocation& inv);

// True when the subcommand, as the shell parser reads it, runs another
// command through $(...) or backquotes, or cannot be read to its end.
bool has_command_substitution(std::string_view subcommand);
// True when the redirection opens a file for writing (>, >>, >|, &>, 2>,
// <> ...); redirections to /dev/null and descriptor duplications (2>&1, >&-)
// do not count, while a target known only when running does.
bool redirect_writes_file(const shell::Redirect& r);
// True when some command of the subcommand, as the parser reads it,
// redirects output into a file (or the subcommand cannot be read).
bool writes_file_by_redirection(std::string_view subcommand);
// True when a Bash rule may cover the invocation at all: its program and
// every word are known (no expansion, no pattern whose names may start with
// "-", no words xargs adds when running), and it redirects output into no
// file.
// The commands of its substitutions are invocations of their own.
bool rule_may_cover(const shell::Invocation& inv);
// prefix_rule_may_cover of the one invocation of the subcommand (false when
// it holds more than one).
bool prefix_rule_may_cover(std::string_view subcommand);
// True when a rule with argument `rule_arg` may cover the invocation as far
// as the words after the ones it fixes go: a prefix rule covers no option
// that names a file or runs code for npm, sort, git, find, sed, awk, file,
// env or xargs. Always true for a rule without "*".
bool prefix_extras_may_be_covered(const shell::Invocation& inv, std::string_view rule_arg);

// ---- Programs the reader may call read-only ----

// What the words after a read-only program's options are.
enum class ReadOnlyOperands : unsigned char {
  Files,   // files and data the program only reads
  Text,    // every word is text, none is read as an option (echo, test, true)
  Dates,   // date: only +FORMAT (another operand sets the clock)
  Awk,     // the program text (unless -e/--source gave it), then files
  Jq,      // the filter (jq_program_read_only), then files
  Sed,     // the script (unless -e/--expression gave it), then files
  Find,    // start points, then an expression of primaries that only read
  Lookup,  // command: read-only only with -v or -V
  // printenv: one variable of harmless_variable_names (with none, or with
  // another, it prints the program's keys)
  Variable,
  Git,  // a read-only subcommand, judged by git's own checks
};

// One program the reader may call read-only, with the options known to
// only read. An option not listed, or a spelling the reader does not
// understand, makes the command asked.
struct ReadOnlyProgram {
  std::string_view name;
  std::string_view flags;   // short options without a value
  std::string_view values;  // short options with a value: the rest of the word, else the next word
  // Long options: "--name" takes no value, "--name=" one (attached with "="
  // or the next word), "--name==" the next two words, "--name[=]" one only
  // when attached. An abbreviation counts as the one option it begins.
  std::vector<std::string_view> longs;
  // Long options the program also knows that write, run programs or are
  // not known to only read: listed so that an abbreviation resolves as the
  // program resolves it, and is refused when it stands for one of them.
  std::vector<std::string_view> refused;
  bool numbers = false;   // "-5" is a count or a negative number (head -5, seq -5 5)
  bool any_word = false;  // no option at all writes or runs: a word known only when running may be any
  ReadOnlyOperands operands = ReadOnlyOperands::Files;
  // Short options whose value, which may be absent, can only be attached
  // (git diff -M50%, -U5).
  std::string_view attached;
  // "--no-NAME" negates "--NAME" and is judged as it is (git's option
  // parser).
  bool negatable = false;
  // Long options may be abbreviated (getopt_long, git's option parser);
  // false: only full names are known to the program, an abbreviation is
  // asked.
  bool abbreviations = true;
};
// Every program the reader may call read-only (one table).
const std::vector<ReadOnlyProgram>& read_only_programs();
const ReadOnlyProgram* read_only_program(std::string_view name);
// The git subcommands that may be read-only, each with the options known
// to only read (one table; the row's name is the subcommand). git's own
// options before the subcommand are none of them: -c, -C, --git-dir,
// --exec-path, -p and the rest change what git reads or runs.
const std::vector<ReadOnlyProgram>& read_only_git_subcommands();
const ReadOnlyProgram* read_only_git_subcommand(std::string_view name);
// True when the words (git first, then the subcommand, every word known)
// only read: the subcommand's row lists every option, the formats asked for
// verify no signature, and branch, tag and remote only list.
bool git_words_read_only(const std::vector<std::string>& words);

struct ReadOnlyOption {
  std::string name;  // "-e", or a long option's full name
  std::vector<std::string> values;
};
// A program's words (its name first) sorted by its row: every option on
// the list and understood, or `ok` false and `why`.
struct ReadOnlyOptions {
  bool ok = true;
  std::string why;
  std::vector<ReadOnlyOption> options;
  std::vector<std::string> operands;
};
ReadOnlyOptions scan_read_only_options(const ReadOnlyProgram& p, const std::vector<std::string>& words);
// True when the words (the program's name first, every word known) hold
// only options of the program's list and operands, program texts included,
// that only read. git is judged by its own checks (false here).
bool read_only_program_words(const ReadOnlyProgram& p, const std::vector<std::string>& words);
// Program texts given in pieces (sed -e, awk -e), one line each.
std::string join_program_texts(const std::vector<std::string>& texts);

// True when a sed script writes files or runs commands (or cannot be read).
bool sed_script_has_side_effects(std::string_view script);
// True when an awk program writes files or runs commands, shows the
// environment (or cannot be read).
bool awk_program_has_side_effects(std::string_view program);
// The names a jq program may use and only compute with (one table): the
// built-ins that read nothing but their input, and the keywords. env,
// module imports and the search paths are not among them.
const std::vector<std::string_view>& jq_known_names();
// True when every name of a jq program, code inside string
// interpolations included, is a field, an object key, a name of
// jq_known_names (no definitions: one may shadow a built-in only within
// its scope, and jq's built-ins are not all known), a variable of the program's
// ($name with a lower-case letter, $__loc__, $ARGS: not $ENV) or a known
// format (@csv): the program only computes on its input.
bool jq_program_read_only(std::string_view program);

// ---- Paths ----

// The path made absolute against the working directory and cleaned as text.
std::string resolve_abs_path(std::string_view p, std::string_view cwd);
// The absolute path the system call reaches: every symbolic link of the
// longest existing ancestor followed (a dangling link to its target), each
// ".." applied to what is reached so far, and the part that does not exist
// taken as written. A relative path is only cleaned; "" for a loop of links.
std::string real_path(std::string_view p);
// The walk real_path makes, and reach_of_path with a watch of its own: a
// watch sees each place the walk stands at, and may stop it at a link.
class PathWalkWatch {
 public:
  virtual ~PathWalkWatch() = default;
  // A place the walk stands at: `exists` is false for a part that does not
  // exist and for a link not yet followed.
  virtual void visit(const std::string& /*p*/, bool /*exists*/) {}
  // A link at `at`, in the directory `dir`, leading to `target`: true stops
  // the walk there.
  virtual bool stop_at_link(const std::string& /*dir*/, const std::string& /*at*/, std::string_view /*target*/) {
    return false;
  }
  // After ".." out of a part that does not exist, look again whether the
  // walk stands where things exist (the line may make the part before the
  // program runs); without, the rest is taken as written.
  virtual bool climb_out_of_missing() const { return false; }
};
enum class PathWalkEnd : unsigned char {
  Reached,         // `real` is where the path leads
  LinkLoop,        // more links than the kernel follows
  UnreadableLink,  // a link that cannot be read
  Stopped,         // the watch stopped at the link `real`
};
struct PathWalk {
  std::string real;
  bool missing = false;  // the end of `real` does not exist
  PathWalkEnd end = PathWalkEnd::Reached;
};
// Walks an absolute path from the root, component by component, as
// real_path says.
PathWalk walk_path(std::string_view p, PathWalkWatch* watch);
// The non-empty elements of a path as written, first to last (nothing
// cleaned: "." and ".." are kept for the walk that resolves them).
std::vector<std::string> path_components(std::string_view text);

// A file a call names.
struct FilePath {
  std::string written;  // resolve_abs_path
  std::string real;     // real_path of the path joined to the working directory
};
FilePath file_path_of(std::string_view p, std::string_view cwd);

// real_path and file_path_of for the many paths of one call: the directory
// each lies in is resolved once, and whether the path is an existing
// directory comes from the same look.
class RealPaths {
 public:
  std::string real(std::string_view p);
  FilePath file_path_of(std::string_view p, std::string_view cwd);
  // True when `real` (a result of real()) is an existing directory.
  bool is_dir(const std::string& real);

 private:
  struct Dir {
    std::string real;
    bool exists = false;
    size_t asked = 0;  // names looked up in it
    // Once many names are looked up in one directory, its listing answers
    // for them (name: its type as readdir gives it).
    std::optional<std::unordered_map<std::string, unsigned char>> listing;
  };
  // The type of `name` in `d` (DT_UNKNOWN when the listing cannot tell),
  // none when it does not exist; from the listing, or looked up on its own.
  std::optional<unsigned char> entry_type(Dir& d, const std::string& next, const std::string& name);
  std::unordered_map<std::string, Dir> dirs_;
  std::unordered_map<std::string, bool> kinds_;  // real path: a directory
};

// The directories path rules are anchored at.
struct PathAnchors {
  std::string cwd, root, home;
};
// The same directories with their symbolic links followed.
PathAnchors real_anchors(const PathAnchors& a);

// How a path rule is used: a refusal (deny, ask) holds when the path as
// written or the file reached matches; a grant (allow) only when the file
// reached does.
enum class PathUse { Refuse, Grant };

std::string glob_to_regex(std::string_view glob);
// The glob a path rule argument stands for, anchored (the first step of
// path_spec_regex).
std::string path_spec_glob(std::string_view arg, std::string_view cwd, std::string_view root, std::string_view home);
// True when some text beginning with `prefix` matches the glob whole.
bool glob_matches_prefix(std::string_view glob, std::string_view prefix);
// True when the rule matches some path below the directory (a bare spec
// reaches everything). A rule for P/** reaches below P but does not match P.
// `resolved_glob`, when given, is the rule's resolved_spec_glob for `real`
// that the caller made already (it resolves links, so it is worth keeping
// for calls over many directories).
bool path_reach(const Spec& spec, const FilePath& dir, const PathAnchors& written, const PathAnchors& real,
                const std::string* resolved_glob = nullptr);
// Whether the tree below a directory holds a path a rule matches.
enum class TreeHold : unsigned char { No, Yes, Unsettled };
// For each of the rules, in order: Yes when an entry that exists below the
// directory matches it, or a symbolic link below it leads to a directory
// the rule reaches into, or the tree is too large to look through
// (`max_entries`); No when none does. One walk serves every rule and stops
// as soon as the first rule holding a match is known: a rule after that
// one may stay Unsettled.
std::vector<TreeHold> trees_hold_matches(const std::vector<const Spec*>& specs, const FilePath& dir,
                                         const PathAnchors& written, const PathAnchors& real, size_t max_entries);
std::string join_glob(std::string_view base, std::string_view glob);
// The glob of a path rule (anchored at the real anchors) with the part it
// names literally, up to its first wildcard, resolved through symbolic
// links; empty when that changes nothing. A refusal written through a linked
// directory ("~/keys/**" where keys links to ~/.ssh) also holds for the
// files under the link's target, the paths a call really reaches. Never
// used to grant.
std::string resolved_spec_glob(std::string_view arg, const PathAnchors& real);
// A glob compiled as a whole-text pattern (kept, like path_spec_regex).
std::shared_ptr<const re2::RE2> glob_regex(const std::string& glob);
std::shared_ptr<const re2::RE2> path_spec_regex(std::string_view arg, std::string_view cwd, std::string_view root,
                                                std::string_view home);
bool path_match(const Spec& spec, const FilePath& file, const PathAnchors& written, const PathAnchors& real,
                PathUse use);
// path_match for many files: the rule's patterns for the anchors compiled
// once.
class PathMatcher {
 public:
  PathMatcher(const Spec& spec, const PathAnchors& written, const PathAnchors& real);
  bool matches(const FilePath& file, PathUse use) const;
  // The rule's resolved_spec_glob for the real anchors (for path_reach).
  const std::string& resolved_glob() const { return resolved_glob_; }

 private:
  bool bare_ = false, empty_ = false;
  std::shared_ptr<const re2::RE2> written_, real_;
  std::string resolved_glob_;
  std::shared_ptr<const re2::RE2> resolved_;  // for refusals only: see resolved_spec_glob
};

// ---- Paths a call reaches beyond "file_path" ----

// The kind of access, which decides the rules a path is judged by: Read
// rules for reads, Edit and Write rules for changes.
enum class Access { Read, Edit };

struct PathAccess {
  std::string path;  // as written: relative to the working directory, or absolute
  Access access = Access::Read;
  // What will lie below the path counts too, though it does not exist yet
  // (a new checkout, a copied directory, edits the language server picks).
  // Below an existing directory, what exists there counts in any case.
  bool tree = false;
  // The path is settled only when the call runs: it may be any path.
  bool unknown = false;
  // The call follows symbolic links found below the path (grep -R, find -L).
  bool follows_links = false;
  // Only the path's own entry changes (the directory a copy lands in):
  // what lies below it is not looked through.
  bool entry_only = false;

  static PathAccess of(std::string p, Access a, bool tree = false) {
    PathAccess out;
    out.path = std::move(p);
    out.access = a;
    out.tree = tree;
    return out;
  }
  static PathAccess unknown_path(Access a) {
    PathAccess out;
    out.access = a;
    out.unknown = true;
    return out;
  }
};

// The paths a tool call names under other names than "file_path": Grep's
// and the ast-grep tools' "path", the directory a Glob pattern lists, the
// lsp_ tools' "file" (and the project or, for edits, any file the server
// may pick), the worktree tools' "path".
std::vector<PathAccess> tool_path_accesses(std::string_view tool, const nlohmann::json& args,
                                           std::string_view project_root);

// What the line around one command tells about its paths.
struct ShellContext {
  std::string cwd, home;
  bool directory_changes = false;  // the line may change directory (cd, or a program from an expansion)
  bool home_changes = false;       // the line names HOME: a tilde may not be the user's home
  bool git_env_changes = false;    // the line names a GIT_ variable: git may use another repository
  RealPaths* disk = nullptr;       // looks at the disk shared by the line's commands, when given
};
// The paths a word of a shell line stands for: itself when literal, the
// names a pattern expands to on disk, the home directory for a plain "~/"
// prefix; none for a word settled only when the line runs.
std::vector<std::optional<std::string>> shell_word_paths(const shell::Word& w, const ShellContext& ctx);
// The files a git command prints or changes: the paths named by revision
// and path arguments of show, diff, log -p, grep, cat-file, blame and
// archive (the whole repository where none narrows them, an unknown path
// where an object cannot be tied to one), and what checkout, restore,
// reset --hard, apply, am and the other commands that change the working
// tree may write. Commands that print no file content add nothing.
std::vector<PathAccess> git_path_accesses(const shell::Invocation& inv, const ShellContext& ctx);
// The files one program of a shell line reads and writes, as its words tell:
// the operands and file-valued options of the file commands the matcher
// knows (cat, grep, sed, ls, find, cp, mv, ln, touch, mkdir, rm, tee,
// install, ...), and its redirections. Words settled only at run time give
// unknown paths; patterns are expanded against the disk as the shell would.
std::vector<PathAccess> shell_path_accesses(const shell::Invocation& inv, const ShellContext& ctx);
// The same for every program of a command line.
std::vector<PathAccess> command_path_accesses(std::string_view command, const std::string& cwd,
                                              const std::string& home);
// The same with the line's invocations already read (bash_invocations).
std::vector<PathAccess> command_path_accesses(const std::vector<shell::Invocation>& invs, std::string_view command,
                                              const std::string& cwd, const std::string& home);
// The names a pathname pattern expands to (absolute), as the shell expands
// it; empty when none matches; none when they are too many to judge or the
// pattern is relative without a working directory.
std::optional<std::vector<std::string>> expand_pattern(std::string_view pattern, std::string_view cwd);

// ---- MCP, agents, domains ----

bool mcp_match(std::string_view rule_text, std::string_view tool);
bool agent_match(std::string_view arg, std::string_view tool);
bool domain_match(std::string_view arg, std::string_view url);
std::string host_of(std::string_view url);

// ---- Decision helpers ----

bool cwd_matches(std::string_view dir, std::string_view p);
std::string find_project_root(const std::string& cwd);
std::string user_home();
bool all_read_only(std::string_view command);
bool is_common_fs_command(std::string_view command);
bool is_common_fs_command(const BashLine& line);

}  // namespace ruvak::permissions
