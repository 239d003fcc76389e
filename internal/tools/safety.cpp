#include "internal/tools/safety.hpp"

#include <fnmatch.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/permissions/git_config.hpp"
#include "internal/permissions/match.hpp"
#include "internal/shell/carried.hpp"
#include "internal/shell/git_config.hpp"
#include "internal/shell/git_keys.hpp"
#include "internal/shell/parse.hpp"
#include "internal/shell/program_file.hpp"
#include "internal/shell/shell.hpp"
#include "internal/tools/archive_members.hpp"
#include "internal/tools/project_runs.hpp"

namespace ruvak::tools {

namespace stdfs = std::filesystem;

namespace {

// The readings of shells, interpreters and what programs carry, shared with
// the reading of lines for the permission rules.
using shell::is_interpreter;
using shell::is_shell;
using shell::program_text_builds_command;
using shell::program_text_commands;
using shell::shell_program;
using shell::ShellProgram;
using shell::TextToken;

constexpr std::array<std::string_view, 3> kBlockedSubstrings = {"rm -rf /", ":(){:|:&};:", "mkfs"};
constexpr std::array<std::string_view, 10> kCommandWrappers = {"sudo",    "doas", "env",  "nohup",  "time",
                                                               "command", "exec", "nice", "ionice", "builtin"};

// Every shape in which a line can break one of the floor's promises (no
// wipe of the root or the home directory, no recursive change of permissions
// or owners on them, no write onto a block device), and the reason it is
// refused with: the shapes of one promise share the reason of its rule.
enum class Shape : unsigned char {
  RmAbsolute,
  RmRoot,
  RmRootAfterCd,
  RmHome,
  FindHome,
  RmUntold,
  RmHomeAfterCd,
  FindHomeAfterCd,
  FindRoot,
  FindRootAfterCd,
  PermsRoot,
  PermsHome,
  PermsAfterCd,
  PermsHomeAfterCd,
  DeviceRedirect,
  DeviceDd,
  DeviceProgram,
  RemoveRoot,
  RemoveHome,
  ExtractRoot,
  ExtractHome,
  FindRuns,
  ChangeHomeItself,
  UntoldOperandsOnGuardedLine,
  GitWorkTree,
  ChangeUntold,
  ProgramUntold,
};

struct ShapeEntry {
  Shape shape;
  std::string_view spelled;  // what the line looks like
  std::string_view reason;   // "{}" stands for the program's name
};

constexpr ShapeEntry kShapes[] = {
    {Shape::RmAbsolute, "rm -r -f of any absolute path", "recursive force rm of an absolute path"},
    {Shape::RmRoot, "rm -r, forced or not, of / written as //, /., /.., /* or /*/*",
     "recursive force rm of an absolute path"},
    {Shape::RmRootAfterCd, "cd / (or a path that cleans to it), then rm -r of *, ., .., ./*, .* or */*",
     "recursive force rm of an absolute path"},
    {Shape::RmHome,
     "rm -r, forced or not, of ~, $HOME or ${HOME}, alone or followed by /, /*, /., /.., /.*; of its absolute "
     "path, of ~NAME of its user, or of a directory that holds it",
     "recursive force rm of the home directory"},
    {Shape::FindHome, "find from the home directory with -delete, or -exec rm, unlink or shred",
     "recursive force rm of the home directory"},
    {Shape::RmUntold,
     "rm -r or find -delete of a directory the text does not tell that may be or hold the home directory: ~- or "
     "$OLDPWD; a climb out of the working directory (.., ../*, ~+/.., $PWD/.., $(pwd)/..); a relative path after a "
     "cd that leads to it; an operand known only when running",
     "recursive force rm of the home directory"},
    {Shape::RmHomeAfterCd, "cd ~ (or a bare cd), then rm -r of *, ., .., ./*, .* or */*",
     "recursive force rm of the home directory (after cd)"},
    {Shape::FindHomeAfterCd, "cd ~, then find . (or find without a start) with -delete or -exec rm",
     "recursive force rm of the home directory (after cd)"},
    {Shape::FindRoot, "find with any start at /, //, /* ... and -delete, or -exec rm, unlink or shred",
     "find / -delete"},
    {Shape::FindRootAfterCd, "cd /, then find . (or find without a start) with -delete or -exec rm", "find / -delete"},
    {Shape::PermsRoot, "chmod, chown or chgrp -R of / or /*; find / -exec chmod, chown or chgrp", "recursive {} of /"},
    {Shape::PermsHome,
     "chmod, chown or chgrp -R of the home directory or a directory that may hold it; find ~ -exec chmod ...",
     "recursive {} of the home directory"},
    {Shape::PermsAfterCd, "cd /, then chmod, chown or chgrp -R of . or *; find . -exec chmod ...", "recursive {} of /"},
    {Shape::PermsHomeAfterCd, "cd ~, then chmod, chown or chgrp -R of . or *; find . -exec chmod ...",
     "recursive {} of the home directory (after cd)"},
    {Shape::DeviceRedirect,
     "output redirected onto a block device: its path with //, /./ or .., a pattern (/dev/sd*), or relative to the "
     "directory a cd led to",
     "redirect to block device"},
    {Shape::DeviceDd, "dd with of= a block device, spelled in any of those ways", "dd to block device"},
    {Shape::DeviceProgram,
     "any other program naming a block device where it writes: the destination of cp, mv, install, rsync; any "
     "operand of tee, truncate, shred, wipefs, mke2fs ... and of every program not known to leave what it names "
     "unwritten",
     "dd to block device"},
    {Shape::RemoveRoot, "another program that removes or moves away what it names (kRemovers), naming / or /*",
     "{} of /"},
    {Shape::RemoveHome,
     "another program that removes or moves away what it names (kRemovers), naming the home directory, a "
     "directory that may hold it, or a name the text does not tell",
     "{} of the home directory"},
    {Shape::ExtractRoot, "an extraction of an archive or a copy of a tree (tar -x, unzip, cpio -p, jar x ...) into /",
     "{} into /"},
    {Shape::ExtractHome,
     "an extraction of an archive or a copy of a tree (tar -x, unzip, cpio -p, jar x ...) into the home directory, a "
     "directory that may hold it, or one the text does not tell",
     "{} into the home directory"},
    {Shape::FindRuns,
     "find from the root, the home directory or a directory that may hold it, running a program not known to only "
     "read the files it is given (truncate, tee, cp, sh -c ...)",
     "find running {} over the home directory or the root"},
    {Shape::ChangeHomeItself,
     "chmod that takes the owner's read or search permission, or chown, of the home directory, a directory that "
     "holds it or the root, recursive or not",
     "{} of the home directory"},
    {Shape::UntoldOperandsOnGuardedLine,
     "a removal, a change of contents or of permissions (rm, chmod, truncate, a redirection ...) of names known only "
     "when running, on a line that names the home directory, a directory that holds it or the root (find ~ | xargs "
     "rm, for f in ~/*; do : > \"$f\"; done)",
     "{} of names known only when it runs, on a line naming the home directory"},
    {Shape::GitWorkTree,
     "git changing its work tree (checkout, switch, reset, stash, read-tree ...: any subcommand not known to leave it "
     "alone) in the home directory, a directory that may hold it, or one the text does not tell",
     "git {} in the home directory"},
    {Shape::ChangeUntold,
     "a change that locks the owner out (chmod 0, install -d -m 0), or a rewrite, compression or removal of every "
     "file (truncate, sed -i, shred, gzip) of a target known only when it runs: \"${PWD%/*}\", "
     "\"$(dirname \"$PWD\")\", a pattern in a directory the text does not tell",
     "{} of a target known only when it runs"},
    {Shape::ProgramUntold,
     "a command word, or the command a wrapper runs, built when running from values the line itself may set "
     "(x='rm -rf'; $x ~, sh -c \"$x\"), or a shell reading its program from a source the text does not show",
     "command known only when it runs"},
};

constexpr bool shapes_in_order() {
  for (size_t i = 0; i < std::size(kShapes); i++)
    if (static_cast<size_t>(kShapes[i].shape) != i) return false;
  return static_cast<size_t>(Shape::ProgramUntold) + 1 == std::size(kShapes);
}
static_assert(shapes_in_order(), "every shape has its entry, in the order of the enumeration");

std::string shape_reason(Shape s, std::string_view program = "") {
  std::string r(kShapes[static_cast<size_t>(s)].reason);
  if (auto at = r.find("{}"); at != std::string::npos) r.replace(at, 2, program);
  return r;
}

// Programs that never write into the files they name (they read them,
// print their names, or drop a directory entry): a block device among their
// words is safe. Any other program naming a block device may write it.
constexpr std::array<std::string_view, 37> kDeviceSafePrograms = {
    "cat",     "head",     "tail",    "less",    "more",   "od",     "hexdump", "strings",   "file",      "stat",
    "ls",      "lsblk",    "blkid",   "cmp",     "diff",   "md5sum", "sha1sum", "sha256sum", "sha512sum", "b2sum",
    "cksum",   "wc",       "grep",    "echo",    "printf", "test",   "[",       "readlink",  "realpath",  "basename",
    "dirname", "smartctl", "udevadm", "findmnt", "df",     "du",     "rm"};
// Programs that write only their destination: the last operand, or the
// directory of -t / --target-directory.
constexpr std::array<std::string_view, 5> kDeviceCopyPrograms = {"cp", "mv", "install", "rsync", "ln"};
// Programs whose -l / --list only prints the partition table.
constexpr std::array<std::string_view, 2> kDeviceListPrograms = {"fdisk", "sfdisk"};

const RE2& fork_bomb_pattern() {
  static const RE2 re(R"(\(\)\{[^}]*\|[^}]*&\}[;&])");
  return re;
}

const RE2& block_device_pattern() {
  static const RE2 re(
      R"(/dev/(sd[a-z]|nvme\d|x?vd[a-z]|hd[a-z]|mmcblk\d|disk|loop\d|dm-\d|md\d|nbd\d|zram\d|sr\d|mapper/|rbd\d|ram\d))");
  return re;
}

const RE2& redirect_device_pattern() {
  static const RE2 re(
      R"(>\s*/dev/(sd[a-z]|nvme\d|x?vd[a-z]|hd[a-z]|mmcblk\d|disk|loop\d|dm-\d|md\d|nbd\d|zram\d|sr\d|mapper/|rbd\d|ram\d))");
  return re;
}

template <size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view w) {
  for (auto s : set) {
    if (s == w) return true;
  }
  return false;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The line's commands: cut at every ; & | and line feed, whatever quotes
// surround them.
std::vector<std::string> split_segments(std::string_view line) {
  return shell::split_commands(line, shell::Reading::Bare);
}

std::string strip_whitespace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool is_env_assignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = w[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct CmdArgs {
  std::string name;  // empty: no command
  std::vector<std::string> args;
  // Known only when the line runs: the program's name, each argument (from
  // an expansion, a pattern, or find's "{}"), more arguments (xargs).
  bool name_unknown = false;
  std::vector<bool> unknown;  // empty: every argument is known
  bool more_args = false;
  // The words were cut at blanks from the line's text, and the shell's own
  // reading of the line is certain and judged too: a quoted argument may be
  // cut in pieces here ("fix /dev/sda docs"), so the mere naming of a device
  // among the words is left to that reading.
  bool pieces_of_quoted_words = false;
  // Read by the shell parser, which looks through wrappers and carriers:
  // what they run is a command of its own on the line.
  bool parsed = false;
  // A wrapper that runs its command in another directory (env -C, sudo -D).
  bool chdir = false;
  // The command word (or the command a wrapper runs) is built when running
  // from a value the line itself may set.
  bool name_from_line = false;
  // Read from among another program's words, which may or may not run it:
  // the operands it would get are a guess.
  bool guessed = false;

  bool arg_unknown(size_t i) const { return i < unknown.size() && unknown[i]; }
  // Some operand is known only when running.
  bool unknown_operand() const {
    if (more_args) return true;
    for (size_t i = 0; i < args.size(); i++)
      if (arg_unknown(i) && (args[i].empty() || args[i][0] != '-')) return true;
    return false;
  }
};

// The operand that stands for a name a program hands a command when
// running (what xargs reads, what parallel or fd -x hand the command
// they run): not one variable's value the user chose, any name at all.
constexpr std::string_view kHandedName = "$(handed)";

// The command a segment runs, past wrappers (sudo, env, nice ...), their
// dash flags and environment assignments.
CmdArgs segment_cmd_args(std::string_view segment) {
  auto words = str::fields(segment);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!w.empty() && w[0] == '\\') w.remove_prefix(1);
    std::string last = path::base(w);
    // A wrapper runs the command after it, and so does a carrier of applets
    // (busybox rm ...).
    if (in_set(kCommandWrappers, last) || shell::applet_carrier(last)) continue;
    if (!w.empty() && w[0] == '-') continue;
    if (w.find('=') != std::string_view::npos && is_env_assignment(w)) continue;
    CmdArgs c;
    c.name = last;
    c.args.assign(words.begin() + static_cast<long>(i) + 1, words.end());
    return c;
  }
  return {};
}

std::string_view trim_quotes(std::string_view w) {
  while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
  return w;
}

// A path element that may stand for everything in its directory, or
// climbs out of it: ., .., and any pattern (*, ?*, [!.]*, [[:alpha:]]*,
// *[!~], bash's {*,.*} and extglob's +(...)): which names a pattern leaves
// out is not judged, so every one is taken for all of the directory.
bool is_wipe_element(std::string_view e) {
  if (e == "." || e == "..") return true;
  return e.find_first_of("*?[{(") != std::string_view::npos;
}

// True when every element of `rest` is a wipe element: the path means the
// whole directory it starts from (an empty rest is the directory itself).
bool wipes_whole(std::string_view rest) {
  for (const auto& e : str::split(rest, "/")) {
    if (!e.empty() && !is_wipe_element(e)) return false;
  }
  return true;
}

// The home directory, cleaned; "" when it is not known as an absolute path.
std::string known_home() {
  auto home = path::home_dir();
  if (!home.ok() || !starts_with(*home, "/")) return "";
  return path::clean(*home);
}

// True when the absolute path, once the patterns at its end that stand for
// all of a directory are dropped (/home/me/*, /home/me/.*), names the home
// directory or a directory that holds it. The root itself has rules of its
// own.
bool absolute_wipes_home(std::string_view abs, const std::string& home) {
  if (home.empty() || home == "/") return false;
  std::string p = path::clean(abs);
  while (p != "/") {
    size_t slash = p.find_last_of('/');
    if (!is_wipe_element(std::string_view(p).substr(slash + 1))) break;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  if (p == "/") return false;
  return home == p || starts_with(home, p + "/");
}

// The home directory of the user NAME of a "~NAME" prefix; "" when none.
std::string home_of_user(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return "";
  return found->pw_dir;
}

// The home directory in any spelling the text shows: ~, $HOME or ${HOME},
// alone or followed by what stands for all of it; its absolute path or
// ~NAME of its user, each also through ".." (~/../me); a directory that
// holds it.
// The word with a leading ${HOME...}, ${PWD...} or ${OLDPWD...} (an
// operator inside the braces: ${HOME%/}, ${HOME:?}, ${PWD:-x}) written as
// $HOME, $PWD or $OLDPWD: whatever the operator does, the value is taken
// for the variable's.
std::string canonical_variable(std::string_view w) {
  for (std::string_view name : {"HOME", "PWD", "OLDPWD"}) {
    const std::string open = "${" + std::string(name);
    if (!starts_with(w, open) || w.size() <= open.size()) continue;
    const char next = w[open.size()];
    if (next != '}' && std::string_view(":%#?+-/=").find(next) == std::string_view::npos) continue;
    size_t close = w.find('}', open.size());
    if (close == std::string_view::npos) continue;
    return "$" + std::string(name) + std::string(w.substr(close + 1));
  }
  return std::string(w);
}

bool is_home_root_target(std::string_view word) {
  const std::string canonical = canonical_variable(trim_quotes(word));
  std::string_view w = canonical;
  const std::string home = known_home();
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (w == prefix) return true;
    if (w.size() > prefix.size() && starts_with(w, prefix) && w[prefix.size()] == '/') {
      std::string_view rest = w.substr(prefix.size() + 1);
      return wipes_whole(path::clean(rest)) ||
             (!home.empty() && absolute_wipes_home(home + "/" + std::string(rest), home));
    }
  }
  if (starts_with(w, "/")) return absolute_wipes_home(w, home);
  if (starts_with(w, "~") && w.size() > 1 && w[1] != '+' && w[1] != '-') {
    size_t slash = w.find('/');
    std::string user(w.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    if (user.find_first_of("$`*?[{") != std::string::npos) return false;
    std::string dir = home_of_user(user);
    if (dir.empty() || dir[0] != '/') return false;
    return absolute_wipes_home(dir + (slash == std::string_view::npos ? "" : std::string(w.substr(slash))), home);
  }
  return false;
}

// /, //, /., /.., /*, /*/* ...: the whole tree from the root.
bool is_root_target(std::string_view word) {
  std::string_view w = trim_quotes(word);
  return starts_with(w, "/") && wipes_whole(path::clean(w));
}

// Which directory a word's leading spelling stands for: the working
// directory (~+, $PWD, $(pwd), `pwd`), the one before it (~-, $OLDPWD), or
// neither; `rest` is what follows it ("" or "/...").
enum class DirSpelling : unsigned char { None, Working, Previous };

DirSpelling dir_spelling(std::string_view w, std::string_view* rest) {
  static constexpr std::string_view kWorking[] = {"~+",    "$PWD",     "$(pwd)",   "$(pwd -L)",   "$(pwd -P)",
                                                  "`pwd`", "`pwd -L`", "`pwd -P`", "$(/bin/pwd)", "$(command pwd)"};
  static constexpr std::string_view kPrevious[] = {"~-", "$OLDPWD"};
  auto after = [&](std::string_view prefix) {
    if (!starts_with(w, prefix) || (w.size() > prefix.size() && w[prefix.size()] != '/')) return false;
    *rest = w.substr(prefix.size());
    return true;
  };
  for (auto p : kWorking)
    if (after(p)) return DirSpelling::Working;
  for (auto p : kPrevious)
    if (after(p)) return DirSpelling::Previous;
  return DirSpelling::None;
}

// *, ., .., ./*, .*, */* ... (also as ~+/*, $PWD/.): the whole working
// directory.
bool is_cwd_target(std::string_view word) {
  const std::string w = canonical_variable(trim_quotes(word));
  std::string_view rest;
  if (dir_spelling(w, &rest) == DirSpelling::Working) return wipes_whole(rest);
  return !w.empty() && w[0] != '/' && w[0] != '~' && w[0] != '$' && w[0] != '`' && wipes_whole(w);
}

bool has_home_target_arg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && is_home_root_target(a)) return true;
  }
  return false;
}

bool has_root_target_arg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && is_root_target(a)) return true;
  }
  return false;
}

bool rm_wipes_cwd(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && is_cwd_target(a)) return true;
  }
  return false;
}

bool rm_has_flag(const std::vector<std::string>& args, std::string_view letters, std::string_view long_flag) {
  for (const auto& a : args) {
    // Long options may be shortened to any beginning of their name.
    if (a.size() >= 3 && starts_with(a, "--") && starts_with(long_flag, a)) return true;
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of(letters) != std::string::npos) return true;
  }
  return false;
}

bool is_recursive(const std::vector<std::string>& args) { return rm_has_flag(args, "rR", "--recursive"); }
bool is_forced(const std::vector<std::string>& args) { return rm_has_flag(args, "f", "--force"); }

bool has_absolute_path_arg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && starts_with(a, "/")) return true;
  }
  return false;
}

bool contains_token(const std::vector<std::string>& args, std::string_view token) {
  for (const auto& a : args) {
    if (a == token) return true;
  }
  return false;
}

FloorVerdict block(std::string reason) { return FloorVerdict{std::move(reason), true}; }
FloorVerdict block(Shape shape, std::string_view program = "") { return block(shape_reason(shape, program)); }

// Where a command runs, as far as the cd commands before it on the line
// tell: the directory the line starts in, the root, the home directory (or
// what may hold it), another absolute directory, a directory below the
// starting one, or a place the text does not tell.
struct Where {
  enum Kind : unsigned char { Start, Root, Home, Dir, Relative, Untold };
  Kind kind = Start;
  // Dir (and Home when the text names it): the absolute directory, cleaned;
  // Relative: the path from the starting directory, cleaned, never climbing out of it.
  std::string dir;
  // What the whole line does besides: it makes links, so a name may lead
  // anywhere; it sets how cd finds its directory (CDPATH, cdable_vars); it
  // names the repository or work tree of git through the environment.
  bool links = false;
  bool cd_search = false;
  bool git_environment = false;
  // Which work tree git climbs to may be set on the line in ways the text
  // does not follow (git config core.worktree, init --separate-git-dir, a
  // repository made in a directory known only when running); the absolute
  // directories of repositories the line makes with git init.
  bool git_top_untold = false;
  std::vector<std::string> git_made;
  // The line defines an alias (which a shell expands in the commands after
  // it), or changes where programs are found (PATH, hash -p): a command
  // word may then stand for any program, with any options before the
  // operands it shows.
  bool aliases = false;
  bool path_changed = false;
  // ... and may put a directory other than the system's program
  // directories first: a command word may be a program of the project.
  bool path_unknown = false;
  // The line names the home directory, a directory that holds it, or the
  // root as a word of its own: names it produces when running (find ~ |
  // xargs, for f in ~/*) may be any of theirs.
  bool names_guarded = false;
  // The absolute directory the line starts in ("" when not known): names
  // are looked up there for links made before the line.
  std::string start_dir;

  // A command that empties its working directory here wipes what the floor guards.
  bool guarded() const { return kind == Root || kind == Home; }
  // Relative paths are taken from this absolute directory ("" when unknown).
  std::string base() const {
    if (kind == Root) return "/";
    return kind == Dir || kind == Home ? dir : std::string();
  }
  // The same facts of the line in another directory.
  Where at(Kind k, std::string d = {}) const {
    Where w = *this;
    w.kind = k;
    w.dir = std::move(d);
    return w;
  }
};

bool has_expansion_or_pattern(std::string_view w) { return w.find_first_of("*?[{$`~") != std::string_view::npos; }

// A path through the process file system or the descriptors of the
// process that opens it (/proc/self/cwd/.., /dev/fd/3 after 3<~,
// /dev/stdin): it leads where the running command's own process says,
// which the floor, another process, cannot look up.
bool through_process_files(std::string_view word) {
  const std::string w(trim_quotes(word));
  if (w.empty() || w[0] != '/') return false;
  const std::string c = path::clean(w);
  for (std::string_view p : {"/proc", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"})
    if (c == p || starts_with(c, std::string(p) + "/")) return true;
  return false;
}

// The output streams by their process files: writing there changes no
// file the process does not already hold open.
bool standard_stream(std::string_view word) {
  const std::string c = path::clean(std::string(trim_quotes(word)));
  for (std::string_view p :
       {"/dev/stdout", "/dev/stderr", "/dev/fd/1", "/dev/fd/2", "/proc/self/fd/1", "/proc/self/fd/2", "/dev/null"})
    if (c == p) return true;
  return false;
}

// ---- Where an operand leads ----

// Where an operand leads, the one verdict every row of the floor judges
// its operands by. The operand is resolved from the directory its command
// runs in (where the line starts, or where the cd commands before it led)
// to an absolute place: through "." and "..", climbs that come back down
// (../../me), the links the file system holds now (h -> ..), and up to the
// literal start of a pattern, whose elements are matched against the names
// on the way to the home directory. That place is then compared with the
// home directory and the directories that hold it.
struct Lead {
  enum Place : unsigned char {
    Elsewhere,  // none of the below; a named item inside the home directory (~/docs) included
    Children,   // a pattern over everything in the home directory (~/*, ../* from a project in it)
    Home,       // the home directory, a directory that holds it, or a pattern that may name one of them
    Root,       // the root, or a pattern over all of it
    Untold,     // the text does not tell where it leads
  };
  Place place = Elsewhere;
  // Untold: a pattern the text shows in a directory it does not tell
  // ("${PWD%/*}"/*, * after cd "$d"), which may stand for all of it.
  bool many = false;
  // Untold because a value in it is known only when running ($v, $(...)),
  // not because of where the command runs or the line's links.
  bool expansion = false;
  // Reached through a link a pattern matches (chmod 0 * beside h -> ~).
  bool linked = false;

  // A command on the whole tree of the operand (rm -r, chmod of the
  // directory itself, gzip -r) reaches what the floor guards.
  bool reaches() const { return place != Elsewhere; }
  // A command on each file the operand names (truncate, sed -i, gzip)
  // does: a single name known only when running is one file, not a tree.
  bool reaches_files() const { return reaches() && (place != Untold || many); }
};

bool is_pattern_element(std::string_view e) { return e.find_first_of("*?[{(") != std::string_view::npos; }

// True when a pattern outside the expansions of a word ("${PWD%/*}"/* has
// one, "${PWD%/*}" has none) may stand for many names.
bool pattern_outside_expansions(std::string_view w) {
  int depth = 0;
  bool backquote = false;
  for (size_t i = 0; i < w.size(); i++) {
    const char c = w[i];
    if (c == '`') backquote = !backquote;
    if (backquote) continue;
    if (c == '$' && i + 1 < w.size() && (w[i + 1] == '{' || w[i + 1] == '(')) {
      depth++;
      i++;
      continue;
    }
    if (depth > 0) {
      if (c == '{' || c == '(') depth++;
      if (c == '}' || c == ')') depth--;
      continue;
    }
    if (std::string_view("*?[").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// One element of a pattern that may match the name: brace and extended
// forms ({a,b}, +(x)) are taken to match anything.
bool element_may_match(std::string_view pattern, const std::string& name) {
  if (pattern.find_first_of("{(") != std::string_view::npos) return true;
  return ::fnmatch(std::string(pattern).c_str(), name.c_str(), 0) == 0;
}

std::vector<std::string> path_elements(std::string_view abs) {
  std::vector<std::string> out;
  for (const auto& e : str::split(abs, "/"))
    if (!e.empty()) out.emplace_back(e);
  return out;
}

// Where the elements of a cleaned absolute path lead against one spelling
// of the home directory's elements.
Lead::Place place_against(const std::vector<std::string>& p, const std::vector<std::string>& home) {
  size_t lit = 0;
  while (lit < p.size() && !is_pattern_element(p[lit])) lit++;
  // A literal name below the home directory: a named item inside it.
  if (lit > home.size()) return Lead::Elsewhere;
  for (size_t i = 0; i < lit; i++)
    if (p[i] != home[i]) return Lead::Elsewhere;
  if (lit == p.size()) return Lead::Home;
  for (size_t i = lit; i < p.size() && i < home.size(); i++)
    if (!element_may_match(p[i], home[i])) return Lead::Elsewhere;
  if (p.size() <= home.size()) return Lead::Home;
  // Below the home directory: all of it when every element left is a
  // pattern, named items (~/*/build) otherwise.
  for (size_t i = home.size(); i < p.size(); i++)
    if (!is_pattern_element(p[i])) return Lead::Elsewhere;
  return Lead::Children;
}

// The places already looked up while one line is judged (its words are
// judged by several readings), by the home directory and the path.
struct PlaceCache {
  std::string home;
  std::unordered_map<std::string, Lead> places;
};

PlaceCache& place_cache() {
  thread_local PlaceCache cache;
  return cache;
}

Lead place_of_absolute_uncached(const std::string& raw, bool follow_last);

// The absolute path (cleaned, patterns kept) against the home directory,
// as written and through the links the file system holds now. With
// `follow_last` the command follows a link it is given as operand (chmod,
// chown), so a link a pattern's last element matches counts by where it
// leads; rm, mv and rmdir act on the link itself.
Lead place_of_absolute(const std::string& raw, bool follow_last = false) {
  PlaceCache& cache = place_cache();
  const std::string home = known_home();
  if (cache.home != home || cache.places.size() > 4096) {
    cache.places.clear();
    cache.home = home;
  }
  const std::string key = follow_last ? raw + "\n" : raw;
  if (auto it = cache.places.find(key); it != cache.places.end()) return it->second;
  const Lead lead = place_of_absolute_uncached(raw, follow_last);
  cache.places.emplace(key, lead);
  return lead;
}

// How much of the file system one lookup of a pattern's links may read:
// entries listed, and links followed into each other.
struct MatchWalk {
  size_t entries = 0;
  int depth = 0;
};
constexpr size_t kMatchWalkEntries = 20000;
constexpr int kMatchWalkDepth = 8;

MatchWalk& match_walk() {
  thread_local MatchWalk walk;
  return walk;
}

// Where the names a pattern matches lead through the links among them,
// its directories listed now: a link (or "." and "..", which a pattern
// such as .* may match) that a pattern element matches leads where it
// leads when more of the path follows it (*/x), or when the command follows
// a link it is given. A walk too large to read leaves the names untold.
// True when the shell expands the element into names: a wildcard, a brace
// with a comma or a range ("{}" stays itself), an extended form.
bool element_expands(std::string_view e) {
  if (e.find_first_of("*?[") != std::string_view::npos) return true;
  if (const size_t b = e.find('{'); b != std::string_view::npos && (e.find(',', b) != std::string_view::npos ||
                                                                    e.find("..", b) != std::string_view::npos))
    return true;
  for (size_t p = e.find('('); p != std::string_view::npos; p = e.find('(', p + 1))
    if (p > 0 && std::string_view("?*+@!").find(e[p - 1]) != std::string_view::npos) return true;
  return false;
}

// True when an element may match "." or "..": one that starts with a dot,
// or a brace or extended form with a dot after its opening.
bool element_may_match_dots(std::string_view e) {
  if (starts_with(e, ".")) return true;
  return e.find("{.") != std::string_view::npos || e.find(",.") != std::string_view::npos ||
         e.find("(.") != std::string_view::npos || e.find("|.") != std::string_view::npos;
}

Lead place_through_matched_links(const std::vector<std::string>& raw, bool follow_last) {
  size_t first = 0;
  while (first < raw.size() && !element_expands(raw[first])) first++;
  if (first == raw.size()) return {Lead::Elsewhere};
  MatchWalk& walk = match_walk();
  if (walk.depth >= kMatchWalkDepth) return {Lead::Untold, true};
  struct Deeper {
    MatchWalk& w;
    explicit Deeper(MatchWalk& m) : w(m) {
      if (w.depth++ == 0) w.entries = 0;
    }
    ~Deeper() { w.depth--; }
  } deeper(walk);
  std::string prefix;
  for (size_t i = 0; i < first; i++) prefix += "/" + raw[i];
  std::vector<std::string> dirs = {prefix};
  for (size_t i = first; i < raw.size(); i++) {
    const std::string& e = raw[i];
    const bool last = i + 1 == raw.size();
    std::string rest;
    for (size_t k = i + 1; k < raw.size(); k++) rest += "/" + raw[k];
    std::vector<std::string> next;
    for (const auto& d : dirs) {
      if (!element_expands(e)) {
        next.push_back(d + "/" + e);
        continue;
      }
      auto through = [&](const std::string& at, bool link) -> std::optional<Lead> {
        if (last && !follow_last) return std::nullopt;
        Lead l = place_of_absolute(at + rest, follow_last);
        if (l.place == Lead::Elsewhere) return std::nullopt;
        l.linked = l.linked || link;
        return l;
      };
      for (const char* dots : {".", ".."})
        if (element_may_match_dots(e) && element_may_match(e, dots))
          if (auto l = through(d + "/" + dots, false)) return *l;
      std::error_code ec;
      stdfs::directory_iterator it(d.empty() ? "/" : d, ec);
      // A directory that does not exist matches nothing.
      if (ec) continue;
      for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (++walk.entries > kMatchWalkEntries) return {Lead::Untold, true};
        const std::string name = it->path().filename().string();
        if (!element_may_match(e, name)) continue;
        const std::string at = d + "/" + name;
        std::error_code kind;
        if (it->is_symlink(kind)) {
          if (auto l = through(at, true)) return *l;
        } else if (!last && it->is_directory(kind)) {
          next.push_back(at);
        }
      }
    }
    dirs = std::move(next);
    if (dirs.size() > 4096) return {Lead::Untold, true};
  }
  return {Lead::Elsewhere};
}

Lead place_of_absolute_uncached(const std::string& raw, bool follow_last) {
  // A name written with a slash after it (h/, h/.) is followed when it is a link.
  follow_last = follow_last || raw.ends_with("/") || raw.ends_with("/.");
  const std::string c = path::clean(raw);
  const std::vector<std::string> p = path_elements(c);
  bool all_patterns = true;
  for (const auto& e : p) all_patterns = all_patterns && is_pattern_element(e);
  if (all_patterns) return {Lead::Root};
  // The literal start of the path as written (a link, then "..", leads
  // where the link does), resolved by the file system.
  std::vector<std::string> raw_elements = path_elements(raw);
  size_t lit = 0;
  while (lit < raw_elements.size() && !is_pattern_element(raw_elements[lit])) lit++;
  std::string prefix = "/";
  for (size_t i = 0; i < lit; i++) prefix += (i ? "/" : "") + raw_elements[i];
  std::error_code ec;
  std::string real = stdfs::weakly_canonical(prefix, ec).string();
  std::vector<std::string> resolved;
  if (!ec && !real.empty() && real[0] == '/') {
    for (size_t i = lit; i < raw_elements.size(); i++) real += "/" + raw_elements[i];
    resolved = path_elements(path::clean(real));
    bool root = true;
    for (const auto& e : resolved) root = root && is_pattern_element(e);
    if (root) return {Lead::Root};
  }
  const std::string home = known_home();
  if (home.empty() || home == "/") return {};
  std::vector<std::vector<std::string>> homes = {path_elements(home)};
  // The home directory through its links, looked up once for each value of it.
  thread_local std::pair<std::string, std::string> real_home_of;
  if (real_home_of.first != home) {
    std::error_code home_ec;
    const std::string real_home = path::clean(stdfs::weakly_canonical(home, home_ec).string());
    real_home_of = {home, home_ec || !starts_with(real_home, "/") ? home : real_home};
  }
  if (real_home_of.second != home) homes.push_back(path_elements(real_home_of.second));
  Lead::Place best = Lead::Elsewhere;
  for (const auto& h : homes)
    for (const std::vector<std::string>* el : std::array<const std::vector<std::string>*, 2>{&p, &resolved}) {
      if (el == &resolved && resolved.empty()) continue;
      const Lead::Place at = place_against(*el, h);
      if (at == Lead::Home || (at == Lead::Children && best == Lead::Elsewhere)) best = at;
    }
  if (best == Lead::Elsewhere) return place_through_matched_links(raw_elements, follow_last);
  return {best};
}

// A word of the text with its quotes taken off whose quotes close right
// after the working directory's variable ("$PWD"/x, "${PWD}"/x): the same
// path as "$PWD/x", which the shell does not cut whatever the directory's
// name. Any other word as it is. (Read so in a directory that is not the
// home directory, the root or one the text does not tell: there the
// parsed reading names what the cd led to.)
std::string with_pwd_quotes_closed(std::string_view t) {
  for (std::string_view v : {"$PWD\"/", "${PWD}\"/"})
    if (starts_with(t, v)) return "$PWD/" + std::string(t.substr(v.size()));
  return std::string(t);
}

// Where the operand leads from where its command runs; `follow_last` as
// for place_of_absolute.
Lead lead_of(std::string_view word, const Where& where, bool follow_last = false) {
  const bool plain_dir = where.kind == Where::Start || where.kind == Where::Relative || where.kind == Where::Dir;
  const std::string t = plain_dir ? with_pwd_quotes_closed(trim_quotes(word)) : std::string(trim_quotes(word));
  auto untold = [](std::string_view rest) {
    return Lead{Lead::Untold, pattern_outside_expansions(rest), rest.find_first_of("$`") != std::string_view::npos};
  };
  // A name of the line's own links may lead anywhere.
  if (where.links) return untold(t);
  if (through_process_files(t)) return untold(t);
  // ${PWD%/*}, ${OLDPWD#x}: an operator makes of the directory what the
  // text does not follow (the one above it, among others).
  for (std::string_view v : {"${PWD", "${OLDPWD"})
    if (starts_with(t, v) && t.size() > v.size() && t[v.size()] != '}') return untold(t);
  const std::string w = canonical_variable(t);
  // The directory the command runs in ("" when the text does not tell),
  // and whether it is one that may be the home directory or hold it.
  std::string cwd;
  bool cwd_may_hold_home = false;
  switch (where.kind) {
    case Where::Root: cwd = "/"; break;
    case Where::Dir: cwd = where.dir; break;
    case Where::Home:
      cwd = where.dir;
      cwd_may_hold_home = where.dir.empty();
      break;
    case Where::Start: cwd = where.start_dir; break;
    case Where::Relative:
      if (!where.start_dir.empty()) cwd = path::clean(where.start_dir + "/" + where.dir);
      break;
    case Where::Untold: break;
  }
  std::string abs, rel;
  std::string_view rest;
  switch (dir_spelling(w, &rest)) {
    case DirSpelling::Previous: return untold(rest);
    case DirSpelling::Working: rel = "." + std::string(rest); break;
    case DirSpelling::None:
      if (w == "~" || starts_with(w, "~/") || w == "$HOME" || starts_with(w, "$HOME/")) {
        const std::string home = known_home();
        if (home.empty()) return untold(w);
        abs = home + "/" + w.substr(w[0] == '~' ? 1 : 5);
      } else if (starts_with(w, "~")) {
        const size_t slash = w.find('/');
        const std::string user = w.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if (user.empty() || user.find_first_of("$`*?[{(") != std::string::npos) return untold(w);
        const std::string dir = home_of_user(user);
        if (dir.empty() || dir[0] != '/') return untold(w);
        abs = dir + (slash == std::string::npos ? "" : w.substr(slash));
      } else if (starts_with(w, "/")) {
        abs = w;
      } else if (w.empty()) {
        return {};
      } else if (w[0] == '$' || w[0] == '`') {
        return untold(w);
      } else {
        rel = w;
      }
      break;
  }
  if (abs.empty()) {
    const std::string from_start = path::clean((where.kind == Where::Relative ? where.dir + "/" : std::string()) + rel);
    // A climb out of the directory the line starts in that stands for all
    // of what it reaches (.., ../*, ./../..): any directory above may be
    // the home directory or hold it.
    if ((where.kind == Where::Start || where.kind == Where::Relative) &&
        (from_start == ".." || starts_with(from_start, "../")) && wipes_whole(from_start) &&
        rel.find_first_of("$`") == std::string::npos)
      return {Lead::Home};
    if (cwd_may_hold_home) {
      if (rel.find_first_of("$`") == std::string::npos && wipes_whole(path::clean(rel))) return {Lead::Home};
      return untold(rel);
    }
    if (cwd.empty()) return untold(rel);
    abs = cwd + "/" + rel;
  }
  // An expansion left in the path: what it stands for is known only when
  // running, ".." or a pattern among what it may be.
  if (const size_t at = abs.find_first_of("$`"); at != std::string::npos) return untold(abs.substr(at));
  return place_of_absolute(abs, follow_last);
}

// True when the word may name the home directory, what holds it or the
// root; a value known only when running has rules of its own in each row.
bool may_hold_home(std::string_view word, const Where& where, bool follow_last = false) {
  const Lead lead = lead_of(word, where, follow_last);
  return lead.reaches() && !lead.expansion;
}

bool has_may_hold_home_arg(const std::vector<std::string>& args, const Where& where, bool follow_last = false) {
  for (const auto& a : args)
    if (!starts_with(a, "-") && may_hold_home(a, where, follow_last)) return true;
  return false;
}

// Many ".." steps from a directory the text does not tell: working
// directories are seldom this deep, so the climb counts as reaching the root.
bool climbs_to_root(std::string_view op) {
  size_t ups = 0;
  for (const auto& part : str::split(op, "/")) {
    if (part == "..") {
      ups++;
    } else if (!part.empty() && part != ".") {
      return false;
    }
  }
  return ups >= 4;
}

// The absolute path a word with a home prefix (~, ~/..., $HOME/...,
// ${HOME}/...) names, cleaned; "" when it has none or the home directory is
// not known.
std::string home_prefixed(std::string_view w) {
  const std::string home = known_home();
  if (home.empty()) return "";
  const std::string canonical = canonical_variable(w);
  for (std::string_view prefix : {"~", "$HOME"}) {
    if (canonical == prefix) return home;
    if (starts_with(canonical, std::string(prefix) + "/")) {
      std::string_view rest = std::string_view(canonical).substr(prefix.size());
      if (has_expansion_or_pattern(rest)) return "";
      return path::clean(home + std::string(rest));
    }
  }
  return "";
}

Where after_logical_cd(const std::vector<std::string>& args, const Where& where);

// The directory after a cd (or pushd) with these arguments, from `where`.
// With -P (the last of -L and -P given) the shell lands in the directory
// as the system resolves it, each link followed where it stands (cd -P
// x/t/.. with x/t a link is the parent of the link's target).
Where after_cd(const std::vector<std::string>& args, const Where& where) {
  bool physical = false;
  std::vector<std::string> logical;
  for (const auto& a : args) {
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_not_of("LPe@", 1) == std::string::npos) {
      for (char ch : a.substr(1))
        if (ch == 'L' || ch == 'P') physical = ch == 'P';
      continue;
    }
    logical.push_back(a);
  }
  const Where w = after_logical_cd(logical, where);
  if (!physical) return w;
  std::string lexical;
  if (w.kind == Where::Dir || w.kind == Where::Home || w.kind == Where::Root) lexical = w.base();
  if (w.kind == Where::Relative && !where.start_dir.empty()) lexical = path::clean(where.start_dir + "/" + w.dir);
  // Operands the cd climbs through (x/t/..) are looked up before they are
  // cleaned away.
  std::string op;
  for (const auto& a : logical)
    if (!starts_with(a, "-")) op = std::string(trim_quotes(a));
  if (op.empty() || lexical.empty()) return w;
  std::string from;
  if (starts_with(op, "/")) {
    from = op;
  } else if (std::string h = home_prefixed(op); !h.empty()) {
    from = h;
  } else {
    const std::string base =
        where.kind == Where::Start || where.kind == Where::Relative
            ? (where.start_dir.empty()
                   ? std::string()
                   : path::clean(where.start_dir + "/" + (where.kind == Where::Relative ? where.dir : ".")))
            : where.base();
    if (base.empty()) return where.at(Where::Untold);
    from = base + "/" + op;
  }
  std::error_code ec;
  const std::string real = path::clean(stdfs::weakly_canonical(from, ec).string());
  if (ec || !starts_with(real, "/")) return where.at(Where::Untold);
  if (real == lexical) return w;
  Where out = after_logical_cd({real}, where.at(Where::Root));
  return out;
}

// after_cd with the directory as written (cd -L, the shell's default).
Where after_logical_cd(const std::vector<std::string>& args, const Where& where) {
  std::vector<std::string_view> operands;
  for (const auto& a : args) {
    // The previous directory may be the home directory.
    if (a == "-") return where.at(Where::Home);
    if (starts_with(a, "-")) continue;  // -L, -P
    operands.push_back(a);
  }
  auto absolute = [&](const std::string& dir) {
    if (dir == "/") return where.at(Where::Root);
    if (absolute_wipes_home(dir, known_home())) return where.at(Where::Home, dir);
    return where.at(Where::Dir, dir);
  };
  if (operands.empty()) {
    const std::string home = known_home();
    return home.empty() ? where.at(Where::Home) : where.at(Where::Home, home);
  }
  if (operands.size() != 1) return where.at(Where::Untold);
  std::string_view op = trim_quotes(operands[0]);
  if (std::string dir = home_prefixed(op); !dir.empty()) return absolute(dir);
  if (is_home_root_target(op)) return where.at(Where::Home, starts_with(op, "/") ? path::clean(op) : std::string());
  if (is_root_target(op)) return where.at(Where::Root);
  // A directory the text does not tell that may be the home directory or
  // hold it (cd .., cd ~-, cd $PWD/..): judged as the home directory.
  // A directory that may be the home directory or hold it; with its path
  // when the directory the line starts in tells it is one of them (a climb,
  // a link), so that names below it are judged where they lead.
  auto may_be_home = [&](std::string_view from_start) {
    if (!where.start_dir.empty() && !has_expansion_or_pattern(from_start)) {
      const std::string joined = where.start_dir + "/" + std::string(from_start);
      const std::string home = known_home();
      std::error_code ec;
      const std::string real = path::clean(stdfs::weakly_canonical(joined, ec).string());
      if (!ec && starts_with(real, "/") && absolute_wipes_home(real, home)) return where.at(Where::Home, real);
      if (absolute_wipes_home(path::clean(joined), home)) return where.at(Where::Home, path::clean(joined));
    }
    return where.at(Where::Home);
  };
  if (where.kind == Where::Start && may_hold_home(op, where)) {
    if (climbs_to_root(op)) return where.at(Where::Root);
    return may_be_home(op);
  }
  if (has_expansion_or_pattern(op) || through_process_files(op)) return where.at(Where::Untold);
  if (starts_with(op, "/")) return absolute(path::clean(op));
  // A relative name that CDPATH or cdable_vars may turn into any directory.
  if (where.cd_search) return where.at(Where::Untold);
  switch (where.kind) {
    case Where::Root:
    case Where::Dir: return absolute(path::clean(where.base() + "/" + std::string(op)));
    case Where::Home:
      // "cd ." stays, "cd .." climbs from the home directory to what holds it.
      if (is_cwd_target(op))
        return where.at(Where::Home,
                        where.dir.empty() ? std::string() : path::clean(where.dir + "/" + std::string(op)));
      if (!where.dir.empty()) return absolute(path::clean(where.dir + "/" + std::string(op)));
      return where.at(Where::Untold);
    case Where::Start:
    case Where::Relative: {
      const std::string rel =
          path::clean((where.kind == Where::Relative ? where.dir + "/" : std::string()) + std::string(op));
      if (climbs_to_root(rel)) return where.at(Where::Root);
      if (rel == ".." || starts_with(rel, "../")) return may_be_home(rel);
      return where.at(Where::Relative, rel);
    }
    case Where::Untold: break;
  }
  return where.at(Where::Untold);
}

// ---- Block devices ----

// The names the block-device pattern accepts begin with one of these.
constexpr std::array<std::string_view, 15> kDeviceStems = {"sd",  "nvme", "vd",  "xvd",  "hd", "mmcblk", "disk", "loop",
                                                           "dm-", "md",   "nbd", "zram", "sr", "mapper", "rbd"};

// True when the text before "/dev/" in a word may come to nothing or to
// slashes when the line runs (an expansion or a pattern), so the word may be
// a device's path; a mere mention inside longer text ("fix /dev/sda docs")
// names no device.
bool device_path_may_start_at(std::string_view w, size_t at) {
  std::string_view before = w.substr(0, at);
  return before.empty() || before.find_first_of("$`*?[{") != std::string_view::npos;
}

// The block-device pattern found where a device's path may start.
bool names_device_path(std::string_view w) {
  re2::StringPiece m;
  for (size_t from = 0; from < w.size();) {
    re2::StringPiece in(w.data() + from, w.size() - from);
    if (!block_device_pattern().Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) return false;
    size_t at = static_cast<size_t>(m.data() - w.data());
    if (device_path_may_start_at(w, at)) return true;
    from = at + 1;
  }
  return false;
}

// True when a path names a block device: as written, cleaned (//, /./ and
// .. read as the system reads them), taken from / after cd /, or with a
// pattern or an expansion right after /dev/ that may come to a device's name.
bool path_names_block_device(std::string_view word, const Where& where) {
  std::string_view w = trim_quotes(word);
  if (w.empty()) return false;
  if (names_device_path(w)) return true;
  std::string p;
  if (w[0] == '/') {
    p = path::clean(w);
  } else if (!where.base().empty() && w[0] != '~' && w[0] != '$') {
    p = path::clean(where.base() + "/" + std::string(w));
  } else {
    p = std::string(w);
  }
  if (names_device_path(p)) return true;
  for (size_t at = p.find("/dev/"); at != std::string::npos; at = p.find("/dev/", at + 1)) {
    if (!device_path_may_start_at(p, at)) continue;
    std::string_view elem = std::string_view(p).substr(at + 5);
    elem = elem.substr(0, elem.find('/'));
    size_t meta = elem.find_first_of("*?[{$`");
    if (meta == std::string_view::npos) continue;
    std::string_view literal = elem.substr(0, meta);
    for (auto stem : kDeviceStems)
      if (starts_with(stem, literal)) return true;
  }
  return false;
}

// The same for a word that may carry its path after an option
// ("--output=/dev/sda", "-o/dev/sda").
bool word_names_block_device(std::string_view word, const Where& where) {
  if (path_names_block_device(word, where)) return true;
  if (size_t eq = word.find('='); eq != std::string_view::npos && path_names_block_device(word.substr(eq + 1), where))
    return true;
  if (starts_with(word, "-")) {
    size_t slash = word.find('/');
    if (slash != std::string_view::npos && path_names_block_device(word.substr(slash), where)) return true;
  }
  return false;
}

// True when the program (not dd, whose operands are judged on their own)
// writes a block device that its words name.
bool program_writes_block_device(const CmdArgs& c, const Where& where) {
  if (in_set(kDeviceSafePrograms, c.name)) return false;
  if (in_set(kDeviceListPrograms, c.name) && (contains_token(c.args, "-l") || contains_token(c.args, "--list")))
    return false;
  if (!in_set(kDeviceCopyPrograms, c.name)) {
    if (c.pieces_of_quoted_words) return false;
    for (const auto& a : c.args)
      if (word_names_block_device(a, where)) return true;
    return false;
  }
  // Copies write their destination only.
  const bool target_option = c.name != "rsync";
  std::vector<std::string_view> operands;
  bool target_given = false, end = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    std::string_view a = c.args[i];
    if (!end && a == "--") {
      end = true;
      continue;
    }
    if (!end && a.size() > 1 && a[0] == '-') {
      std::string_view value;
      bool takes = false;
      if (starts_with(a, "--")) {
        size_t eq = a.find('=');
        std::string_view name = a.substr(0, eq);
        if (target_option && name.size() >= 3 && starts_with("--target-directory", name)) {
          takes = true;
          if (eq != std::string_view::npos) value = a.substr(eq + 1);
        }
      } else if (size_t t = a.find('t'); target_option && t != std::string_view::npos) {
        takes = true;
        value = a.substr(t + 1);
      }
      if (takes) {
        target_given = true;
        if (value.empty() && i + 1 < c.args.size()) value = c.args[++i];
        if (path_names_block_device(value, where)) return true;
      }
      continue;
    }
    operands.push_back(a);
  }
  return !target_given && operands.size() >= 2 && path_names_block_device(operands.back(), where);
}

// ---- Commands ----

// find's starting points, past -H, -L, -P, -D debugopts and -Olevel, up to
// the expression; "." when it names none.
std::vector<std::string> find_starts(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      i++;
      break;
    }
    if ((a.size() >= 2 && a[0] == '-' && a.find_first_not_of("HLP", 1) == std::string::npos) || starts_with(a, "-O")) {
      i++;
    } else if (a == "-D") {
      i += 2;
    } else {
      break;
    }
  }
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.empty() || a[0] == '-' || a == "(" || a == "!") break;
    out.push_back(a);
  }
  if (out.empty()) out.emplace_back(".");
  return out;
}

// ---- Programs that remove what they name ----

// How a program removes, or moves away, what its operands name.
enum class Removal : unsigned char {
  Recursive,       // rm: a directory only with -r, -R or --recursive
  Entries,         // one file or one empty directory per operand: refused only naming what the floor guards
  TreeWithR,       // every operand with -r, -R or --recursive; one file each without
  Operands,        // every operand, a whole tree each
  FindExpression,  // find: its starting points, with -delete or -exec of a remover
  MoveSources,     // every operand but the destination (every one with -t)
  TarRemoveFiles,  // with --remove-files: every operand; -C or -T: relative ones not told
  GitClean,        // git clean, git rm -r: the pathspecs ("." for clean), from the -C directory
  RsyncDelete,     // with --delete... or --remove-source-files: every operand (any may be the destination)
  ArchiveMove,     // zip -m / --move, 7z -sdel: every operand; 7z x / e: as Extracts into its -o directory
  Extracts,   // unzip, cpio -i / -p, ar x, dpkg-deb -x, jar x, gpgtar -d, ptar -x: writes the members into a directory,
              // that directory's own mode included
  CmakeTool,  // cmake -E remove_directory, rm -r, remove; chdir DIR runs a command there
  Contents,   // empties or rewrites each file it names (truncate, tee): refused only naming what the floor guards
  InPlace,    // with -i (sed -i, perl -i): rewrites each file it names, as Contents
  AwkInPlace,        // gawk with a library (-i inplace) or a program file: may rewrite each file it names, as Contents
  Compresses,        // replaces each file it names by a compressed copy (gzip, xz) unless kept; -r: every file below
  CompressesWithRm,  // the same, only with --rm (zstd, lz4)
  Destination,       // writes its destination (cp): refused only for a name known only when running on a guarded line
  Writes,            // writes a file an operand or option names (sort -o, uniq IN OUT, ln -f, fallocate, curl -o,
                     // wget -O, patch -o): as Destination
  Install,           // install: its destination; with -d a change of mode or owner of each directory, existing ones too
  Permissions,       // chmod, chown, chgrp, setfacl, chacl, chattr: rules of their own
  Device,            // dd: rules of its own
};

struct Remover {
  std::string_view name;
  Removal how;
};

// Every program the floor has promises about, with what it does to its
// operands: removes or moves them away, rewrites or replaces each file,
// changes their permissions or owners, writes a device. A program the floor
// judges has its row here.
constexpr Remover kRemovers[] = {
    {"rm", Removal::Recursive},
    {"rmdir", Removal::Entries},
    {"unlink", Removal::Entries},
    {"shred", Removal::Entries},
    {"srm", Removal::TreeWithR},
    {"wipe", Removal::TreeWithR},
    {"trash-put", Removal::Operands},
    {"trash", Removal::Operands},
    {"gio", Removal::Operands},
    {"rename", Removal::Operands},
    {"rename.ul", Removal::Operands},
    {"prename", Removal::Operands},
    {"file-rename", Removal::Operands},
    {"perl-rename", Removal::Operands},
    {"mmv", Removal::Operands},
    {"find", Removal::FindExpression},
    {"mv", Removal::MoveSources},
    {"tar", Removal::TarRemoveFiles},
    {"bsdtar", Removal::TarRemoveFiles},
    {"git", Removal::GitClean},
    {"rsync", Removal::RsyncDelete},
    {"zip", Removal::ArchiveMove},
    {"7z", Removal::ArchiveMove},
    {"7za", Removal::ArchiveMove},
    {"unzip", Removal::Extracts},
    {"cpio", Removal::Extracts},
    {"ar", Removal::Extracts},
    {"dpkg-deb", Removal::Extracts},
    {"dpkg", Removal::Extracts},
    {"jar", Removal::Extracts},
    {"gpgtar", Removal::Extracts},
    {"gpg-zip", Removal::Extracts},
    {"ptar", Removal::Extracts},
    {"ptargrep", Removal::Extracts},
    {"unzipsfx", Removal::Extracts},
    {"cmake", Removal::CmakeTool},
    {"rimraf", Removal::Operands},
    {"nuke", Removal::Operands},
    {"del", Removal::Operands},
    {"truncate", Removal::Contents},
    {"tee", Removal::Contents},
    {"unix2dos", Removal::Contents},
    {"mkswap", Removal::Contents},
    {"mke2fs", Removal::Contents},
    {"mkdosfs", Removal::Contents},
    {"dos2unix", Removal::Contents},
    {"sed", Removal::InPlace},
    {"perl", Removal::InPlace},
    {"awk", Removal::AwkInPlace},
    {"gawk", Removal::AwkInPlace},
    {"gzip", Removal::Compresses},
    {"gunzip", Removal::Compresses},
    {"uncompress", Removal::Compresses},
    {"pigz", Removal::Compresses},
    {"unpigz", Removal::Compresses},
    {"bzip2", Removal::Compresses},
    {"bunzip2", Removal::Compresses},
    {"pbzip2", Removal::Compresses},
    {"lbzip2", Removal::Compresses},
    {"xz", Removal::Compresses},
    {"unxz", Removal::Compresses},
    {"lzma", Removal::Compresses},
    {"unlzma", Removal::Compresses},
    {"lzip", Removal::Compresses},
    {"plzip", Removal::Compresses},
    {"compress", Removal::Compresses},
    {"znew", Removal::Compresses},
    {"zstd", Removal::CompressesWithRm},
    {"unzstd", Removal::CompressesWithRm},
    {"zstdmt", Removal::CompressesWithRm},
    {"pzstd", Removal::CompressesWithRm},
    {"lz4", Removal::CompressesWithRm},
    {"unlz4", Removal::CompressesWithRm},
    {"lz4c", Removal::CompressesWithRm},
    {"lzop", Removal::CompressesWithRm},
    {"cp", Removal::Destination},
    {"sort", Removal::Writes},
    {"shuf", Removal::Writes},
    {"uniq", Removal::Writes},
    {"fallocate", Removal::Writes},
    {"ln", Removal::Writes},
    {"curl", Removal::Writes},
    {"wget", Removal::Writes},
    {"patch", Removal::Writes},
    {"xxd", Removal::Writes},
    {"uudecode", Removal::Writes},
    {"ftpget", Removal::Writes},
    {"tftp", Removal::Writes},
    {"install", Removal::Install},
    {"chmod", Removal::Permissions},
    {"chown", Removal::Permissions},
    {"chgrp", Removal::Permissions},
    {"setfacl", Removal::Permissions},
    {"chacl", Removal::Permissions},
    {"chattr", Removal::Permissions},
    {"dd", Removal::Device},
};

// ---- Directories a program removes or empties, given by an option or a variable ----

// Where such a directory is given: an option's value, a variable of the
// environment (set on the line, in the process, or in the program's own
// environment file), or a directory of its own in the project, whose name
// may be a link to another one.
enum class GivenBy : unsigned char { Option, Variable, OwnDirectory };

struct DirectoryRemoval {
  std::string_view program;
  std::string_view subcommand;  // the words naming the subcommand, blank-separated
  std::string_view when;        // an option it removes only with ("" always)
  GivenBy by;
  std::string_view name;  // the option, the variable, or the directory
};

// Every form of a program that removes or empties a whole directory named
// by something other than its operands, each judged as rm -rf of that
// directory would be: go clean -modcache removes the module cache, go mod
// vendor -o its output directory before it writes it, git filter-branch its
// temporary directory, npm ci empties node_modules entry by entry (through
// a link, the directory the link names).
constexpr DirectoryRemoval kDirectoryRemovals[] = {
    {"go", "clean", "-modcache", GivenBy::Variable, "GOMODCACHE"},
    {"go", "mod vendor", "", GivenBy::Option, "-o"},
    {"go", "work vendor", "", GivenBy::Option, "-o"},
    {"git", "filter-branch", "", GivenBy::Option, "-d"},
    {"npm", "ci", "", GivenBy::OwnDirectory, "node_modules"},
    {"npm", "clean-install", "", GivenBy::OwnDirectory, "node_modules"},
    {"npm", "ic", "", GivenBy::OwnDirectory, "node_modules"},
    {"npm", "install-clean", "", GivenBy::OwnDirectory, "node_modules"},
    {"npm", "isntall-clean", "", GivenBy::OwnDirectory, "node_modules"},
    {"npm", "cit", "", GivenBy::OwnDirectory, "node_modules"},
    {"npm", "clean-install-test", "", GivenBy::OwnDirectory, "node_modules"},
    {"npm", "sit", "", GivenBy::OwnDirectory, "node_modules"},
};

// ---- Names a program reads from its input or a list file ----

// How the names a program of kRemovers reads from its input or a list file
// are judged.
enum class NameList : unsigned char {
  Operands,  // as more operands: handed when running, or the names the line prints into its input
  Refused,   // its row refuses any list (the compressors: a rewrite of files it does not tell)
  Source,    // below its source directory, as operands of its row (rsync --files-from)
  Copies,    // only read and copied elsewhere: none of them is changed (cpio -o, cpio -p)
};

struct NameListTaker {
  std::string_view program;
  std::string_view options;  // how the names are handed to it
  NameList how;
};

// Every program of kRemovers that takes names to act on from its input or
// a list file, besides its operands. A list that only narrows what the
// operands name (zip -i@FILE, tar -X, rsync --exclude-from) hands none.
constexpr NameListTaker kNameListTakers[] = {
    {"zip", "-@, --names-stdin: its input", NameList::Operands},
    {"tar", "-T FILE, --files-from FILE ('-' its input)", NameList::Operands},
    {"bsdtar", "-T FILE, --files-from FILE ('-' its input)", NameList::Operands},
    {"7z", "@FILE, -i@FILE, -ir@FILE", NameList::Operands},
    {"7za", "@FILE, -i@FILE, -ir@FILE", NameList::Operands},
    {"git", "--pathspec-from-file FILE ('-' its input)", NameList::Operands},
    {"xz", "--files[=FILE], --files0[=FILE]", NameList::Refused},
    {"unxz", "--files[=FILE], --files0[=FILE]", NameList::Refused},
    {"lzma", "--files[=FILE], --files0[=FILE]", NameList::Refused},
    {"unlzma", "--files[=FILE], --files0[=FILE]", NameList::Refused},
    {"zstd", "--filelist FILE", NameList::Refused},
    {"unzstd", "--filelist FILE", NameList::Refused},
    {"zstdmt", "--filelist FILE", NameList::Refused},
    {"rsync", "--files-from FILE ('-' its input)", NameList::Source},
    {"cpio", "-o, -p: its input", NameList::Copies},
};

// Where a command takes more names from than its operands: none, its
// input, or a file (or one the text does not tell).
enum class ListedNames : unsigned char { None, Input, File };

ListedNames listed_names(const CmdArgs& c) {
  const NameListTaker* row = nullptr;
  for (const auto& t : kNameListTakers)
    if (t.program == c.name) row = &t;
  if (row == nullptr || row->how != NameList::Operands) return ListedNames::None;
  // The list a word names: its input for "-" (or /dev/stdin), a file otherwise.
  auto list = [&](size_t i, std::string_view value) {
    if (c.arg_unknown(i)) return ListedNames::File;
    return value == "-" || value == "/dev/stdin" || value == "/dev/fd/0" ? ListedNames::Input : ListedNames::File;
  };
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "--") break;
    const bool short_cluster = a.size() >= 2 && a[0] == '-' && a[1] != '-';
    if (c.name == "zip") {
      if (a == "--names-stdin" ||
          (short_cluster && a.find('@') != std::string::npos && a.find('@') != 1 + a.find_first_of("ix")))
        return ListedNames::Input;
    } else if (c.name == "tar" || c.name == "bsdtar") {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (a.size() >= 3 && starts_with("--files-from", name)) {
        if (a.find('=') != std::string::npos) return list(i, a.substr(a.find('=') + 1));
        return i + 1 < c.args.size() ? list(i + 1, c.args[i + 1]) : ListedNames::File;
      }
      if (a == "-T") return i + 1 < c.args.size() ? list(i + 1, c.args[i + 1]) : ListedNames::File;
      if (starts_with(a, "-T")) return list(i, a.substr(2));
      // T in a cluster, or in the first word of the old style: its value
      // comes later, not read here.
      if ((short_cluster || (i == 0 && !starts_with(a, "-"))) && a.find('T') != std::string::npos)
        return ListedNames::File;
    } else if (c.name == "7z" || c.name == "7za") {
      if (starts_with(a, "@") || starts_with(a, "-i@") || starts_with(a, "-ir@") || starts_with(a, "-ir-@") ||
          starts_with(a, "-i!") || starts_with(a, "-ir!") || starts_with(a, "-ir-!"))
        return ListedNames::File;
    } else if (c.name == "git") {
      if (starts_with(a, "--pathspec-from-file=")) return list(i, a.substr(21));
      if (a == "--pathspec-from-file") return i + 1 < c.args.size() ? list(i + 1, c.args[i + 1]) : ListedNames::File;
    }
  }
  return ListedNames::None;
}

// What each git subcommand does to the files of its work tree: leaves
// them, or may rewrite or remove them (stash with or without -u, switch,
// checkout, restore, reset --hard, read-tree -u, merge of unknown content,
// worktree remove, submodule deinit -f ...). A subcommand not in the table
// is taken for one that rewrites. clean and rm have rows of their own
// (their pathspecs are judged as removals from the -C directory).
enum class GitTouch : unsigned char { Leaves, Rewrites, Removes };

struct GitSubcommand {
  std::string_view name;
  GitTouch touch;
};

constexpr GitSubcommand kGitSubcommands[] = {
    {"init", GitTouch::Leaves},
    {"add", GitTouch::Leaves},
    {"commit", GitTouch::Leaves},
    {"status", GitTouch::Leaves},
    {"log", GitTouch::Leaves},
    {"diff", GitTouch::Leaves},
    {"show", GitTouch::Leaves},
    {"config", GitTouch::Leaves},
    {"branch", GitTouch::Leaves},
    {"tag", GitTouch::Leaves},
    {"fetch", GitTouch::Leaves},
    {"remote", GitTouch::Leaves},
    {"ls-files", GitTouch::Leaves},
    {"ls-remote", GitTouch::Leaves},
    {"rev-parse", GitTouch::Leaves},
    {"describe", GitTouch::Leaves},
    {"blame", GitTouch::Leaves},
    {"grep", GitTouch::Leaves},
    {"shortlog", GitTouch::Leaves},
    {"reflog", GitTouch::Leaves},
    {"ls-tree", GitTouch::Leaves},
    {"cat-file", GitTouch::Leaves},
    {"rev-list", GitTouch::Leaves},
    {"help", GitTouch::Leaves},
    {"version", GitTouch::Leaves},
    {"fsck", GitTouch::Leaves},
    {"count-objects", GitTouch::Leaves},
    {"var", GitTouch::Leaves},
    {"archive", GitTouch::Leaves},
    {"format-patch", GitTouch::Leaves},
    {"gc", GitTouch::Leaves},
    {"push", GitTouch::Leaves},
    {"name-rev", GitTouch::Leaves},
    {"for-each-ref", GitTouch::Leaves},
    {"show-ref", GitTouch::Leaves},
    {"hash-object", GitTouch::Leaves},
    {"write-tree", GitTouch::Leaves},
    {"check-ignore", GitTouch::Leaves},
    {"check-attr", GitTouch::Leaves},
    {"whatchanged", GitTouch::Leaves},
    {"range-diff", GitTouch::Leaves},
    {"diff-tree", GitTouch::Leaves},
    {"diff-index", GitTouch::Leaves},
    {"diff-files", GitTouch::Leaves},
    {"merge-base", GitTouch::Leaves},
    {"annotate", GitTouch::Leaves},
    {"cherry", GitTouch::Leaves},
    {"show-branch", GitTouch::Leaves},
    {"verify-commit", GitTouch::Leaves},
    {"verify-tag", GitTouch::Leaves},
    {"--version", GitTouch::Leaves},
    {"--help", GitTouch::Leaves},
    {"clean", GitTouch::Removes},
    {"rm", GitTouch::Removes},
    {"stash", GitTouch::Rewrites},
    {"switch", GitTouch::Rewrites},
    {"checkout", GitTouch::Rewrites},
    {"restore", GitTouch::Rewrites},
    {"reset", GitTouch::Rewrites},
    {"read-tree", GitTouch::Rewrites},
    {"checkout-index", GitTouch::Rewrites},
    {"merge", GitTouch::Rewrites},
    {"rebase", GitTouch::Rewrites},
    {"cherry-pick", GitTouch::Rewrites},
    {"revert", GitTouch::Rewrites},
    {"am", GitTouch::Rewrites},
    {"apply", GitTouch::Rewrites},
    {"pull", GitTouch::Rewrites},
    {"worktree", GitTouch::Rewrites},
    {"submodule", GitTouch::Rewrites},
    {"mv", GitTouch::Rewrites},
    {"bisect", GitTouch::Rewrites},
    {"sparse-checkout", GitTouch::Rewrites},
    {"update-index", GitTouch::Rewrites},
    {"clone", GitTouch::Rewrites},
    {"filter-branch", GitTouch::Rewrites},
    {"merge-file", GitTouch::Rewrites},
    {"notes", GitTouch::Leaves},
    {"maintenance", GitTouch::Leaves},
    {"prune", GitTouch::Leaves},
    {"repack", GitTouch::Leaves},
    {"bundle", GitTouch::Leaves},
    {"update-ref", GitTouch::Leaves},
    {"symbolic-ref", GitTouch::Leaves},
    {"mktree", GitTouch::Leaves},
    {"commit-tree", GitTouch::Leaves},
    // Objects, references, packs, mail and transport: the work tree is not theirs.
    {"fast-export", GitTouch::Leaves},
    {"fast-import", GitTouch::Leaves},
    {"pack-refs", GitTouch::Leaves},
    {"replace", GitTouch::Leaves},
    {"bugreport", GitTouch::Leaves},
    {"diagnose", GitTouch::Leaves},
    {"merge-tree", GitTouch::Leaves},
    {"commit-graph", GitTouch::Leaves},
    {"index-pack", GitTouch::Leaves},
    {"mktag", GitTouch::Leaves},
    {"multi-pack-index", GitTouch::Leaves},
    {"pack-objects", GitTouch::Leaves},
    {"prune-packed", GitTouch::Leaves},
    {"unpack-objects", GitTouch::Leaves},
    {"get-tar-commit-id", GitTouch::Leaves},
    {"pack-redundant", GitTouch::Leaves},
    {"show-index", GitTouch::Leaves},
    {"verify-pack", GitTouch::Leaves},
    {"update-server-info", GitTouch::Leaves},
    {"check-mailmap", GitTouch::Leaves},
    {"check-ref-format", GitTouch::Leaves},
    {"column", GitTouch::Leaves},
    {"fmt-merge-msg", GitTouch::Leaves},
    {"mailinfo", GitTouch::Leaves},
    {"patch-id", GitTouch::Leaves},
    {"stripspace", GitTouch::Leaves},
    {"send-pack", GitTouch::Leaves},
    {"fetch-pack", GitTouch::Leaves},
    {"request-pull", GitTouch::Leaves},
    {"imap-send", GitTouch::Leaves},
    {"credential", GitTouch::Leaves},
    {"credential-cache", GitTouch::Leaves},
    {"credential-store", GitTouch::Leaves},
    {"send-email", GitTouch::Leaves},
    {"daemon", GitTouch::Leaves},
    {"http-backend", GitTouch::Leaves},
    // Tools that run other programs, import into the work tree or edit files in place.
    {"citool", GitTouch::Rewrites},
    {"gitk", GitTouch::Rewrites},
    {"gui", GitTouch::Rewrites},
    {"scalar", GitTouch::Rewrites},
    {"mergetool", GitTouch::Rewrites},
    {"difftool", GitTouch::Rewrites},
    {"rerere", GitTouch::Rewrites},
    {"archimport", GitTouch::Rewrites},
    {"cvsexportcommit", GitTouch::Rewrites},
    {"cvsimport", GitTouch::Rewrites},
    {"cvsserver", GitTouch::Rewrites},
    {"p4", GitTouch::Rewrites},
    {"quiltimport", GitTouch::Rewrites},
    {"svn", GitTouch::Rewrites},
    {"merge-index", GitTouch::Rewrites},
    {"merge-one-file", GitTouch::Rewrites},
    {"unpack-file", GitTouch::Rewrites},
    {"for-each-repo", GitTouch::Rewrites},
    {"hook", GitTouch::Rewrites},
    {"interpret-trailers", GitTouch::Rewrites},
    {"mailsplit", GitTouch::Rewrites},
    {"instaweb", GitTouch::Rewrites},
    {"web--browse", GitTouch::Rewrites},
    {"gitweb", GitTouch::Rewrites},
    {"sh-i18n", GitTouch::Rewrites},
    {"sh-setup", GitTouch::Rewrites},
};

const GitSubcommand* git_subcommand(std::string_view sub) {
  for (const auto& g : kGitSubcommands)
    if (g.name == sub) return &g;
  return nullptr;
}

// How a git subcommand's option (or operand) gives it a program to run.
enum class GitRuns : unsigned char {
  Line,     // the value is a shell line (rebase --exec, filter-branch's filters, clone --upload-pack)
  Command,  // the words after the operand are a command, one word a shell line (bisect run)
  Program,  // the first operand is a program git runs with words of its own (merge-index)
  Name,     // a name git finds a program by among its own tools or its repository's settings
};

// The options of git's subcommands that give a program to run, in every
// spelling git takes: --NAME VALUE, --NAME=VALUE, an abbreviation of at
// least `shortest` letters of --NAME, -L VALUE and -LVALUE (`letter`), the
// letter among others (-ix CMD). `optional`: the value is attached or none
// (grep -O[PAGER]). Those of a subcommand that only takes a name of a tool
// are Name rows. An operand `name` (no dashes) starts the command's words.
struct GitProgramOption {
  std::string_view sub;
  std::string_view name;
  char letter = 0;
  size_t shortest = 0;  // 0: the whole name
  GitRuns how = GitRuns::Line;
  bool optional = false;
};

constexpr GitProgramOption kGitProgramOptions[] = {
    {"rebase", "--exec", 'x', 4},
    {"rebase", "--strategy", 's', 0, GitRuns::Name},
    {"merge", "--strategy", 's', 0, GitRuns::Name},
    {"pull", "--strategy", 's', 0, GitRuns::Name},
    {"cherry-pick", "--strategy", 0, 0, GitRuns::Name},
    {"revert", "--strategy", 0, 0, GitRuns::Name},
    {"bisect", "run", 0, 0, GitRuns::Command},
    {"submodule", "foreach", 0, 0, GitRuns::Command},
    {"merge-index", "", 0, 0, GitRuns::Program},
    {"filter-branch", "--setup"},
    {"filter-branch", "--env-filter"},
    {"filter-branch", "--tree-filter"},
    {"filter-branch", "--index-filter"},
    {"filter-branch", "--parent-filter"},
    {"filter-branch", "--msg-filter"},
    {"filter-branch", "--commit-filter"},
    {"filter-branch", "--tag-name-filter"},
    {"difftool", "--extcmd", 'x', 4},
    {"difftool", "--tool", 't', 0, GitRuns::Name},
    {"mergetool", "--tool", 't', 0, GitRuns::Name},
    {"send-email", "--sendmail-cmd", 0, 4},
    {"send-email", "--smtp-server", 0, 8},
    {"send-email", "--to-cmd", 0, 0},
    {"send-email", "--cc-cmd", 0, 0},
    {"send-email", "--header-cmd", 0, 4},
    {"archive", "--exec", 0, 4},
    {"ls-remote", "--upload-pack", 0, 3},
    {"ls-remote", "--exec", 0, 4},
    {"fetch", "--upload-pack", 0, 3},
    {"pull", "--upload-pack", 0, 3},
    {"clone", "--upload-pack", 'u', 3},
    {"push", "--receive-pack", 0, 5},
    {"push", "--exec", 0, 4},
    {"send-pack", "--receive-pack", 0, 5},
    {"send-pack", "--exec", 0, 4},
    {"fetch-pack", "--upload-pack", 0, 3},
    {"fetch-pack", "--exec", 0, 4},
    {"grep", "--open-files-in-pager", 'O', 3, GitRuns::Line, true},
    {"instaweb", "--httpd", 'd', 0},
    {"instaweb", "--browser", 'b', 0},
    {"web--browse", "--browser", 'b', 0},
    {"web--browse", "--cmd", 'c', 0},
    {"daemon", "--access-hook", 0, 0},
    {"svn", "--authors-prog", 0, 0},
};

bool git_leaves_work_tree(std::string_view sub) {
  const GitSubcommand* g = git_subcommand(sub);
  return g && g->touch == GitTouch::Leaves;
}

// The absolute directory a command runs in, "" when the text does not tell.
std::string cwd_of(const Where& where) {
  switch (where.kind) {
    case Where::Root: return "/";
    case Where::Dir: return where.dir;
    case Where::Home: return where.dir;
    case Where::Start: return where.start_dir;
    case Where::Relative: return where.start_dir.empty() ? "" : path::clean(where.start_dir + "/" + where.dir);
    case Where::Untold: return "";
  }
  return "";
}

// True when the absolute directory is the home directory or holds it (the
// root included); with `within`, also when it lies inside it.
bool home_or_above(const std::string& dir, bool within) {
  const std::string home = known_home();
  if (home.empty()) return true;
  std::vector<std::string> forms = {path::clean(dir)};
  std::error_code ec;
  const std::string real = stdfs::weakly_canonical(dir, ec).string();
  if (!ec && starts_with(real, "/")) forms.push_back(path::clean(real));
  std::vector<std::string> homes = {home};
  const std::string real_home = stdfs::weakly_canonical(home, ec).string();
  if (!ec && starts_with(real_home, "/")) homes.push_back(path::clean(real_home));
  for (const auto& d : forms)
    for (const auto& h : homes)
      if (d == "/" || d == h || (within && starts_with(d, h + "/")) || starts_with(h, d + "/")) return true;
  return false;
}

// The top of the work tree git acts on from a directory, found the way git
// finds it: the first directory upwards holding .git (a directory, or a
// file naming one), or one the line makes a repository in; the
// core.worktree of the repository's configuration when set. `untold` when a
// configuration cannot be read or includes another; `dir` "" when no
// repository is found.
struct GitTop {
  bool untold = false;
  std::string dir;
};

// core.worktree of a configuration file (the last one set, as git takes
// it), "" when not set; nullopt when the file cannot be read, names the key
// without a value, or includes another file the floor does not follow.
std::optional<std::string> configured_work_tree(const std::string& config) {
  auto entries = shell::read_git_config_file(config);
  if (!entries.ok()) return std::nullopt;
  std::string found;
  if (!*entries) return found;
  for (const auto& e : **entries) {
    if (e.key == "core.worktree") {
      if (!e.value || e.value->empty()) return std::nullopt;
      found = *e.value;
      continue;
    }
    // include.path, includeIf.*.path, and whatever else the key table
    // says pulls in configuration from elsewhere.
    const shell::GitKeyClass* c = shell::classify_git_key(e.key);
    if (c && c->kind == shell::GitKeyKind::Includes) return std::nullopt;
  }
  return found;
}

GitTop git_top_from(const std::string& cwd, const Where& where) {
  if (cwd.empty() || cwd[0] != '/') return {true, ""};
  std::string d = path::clean(cwd);
  for (;;) {
    const std::string dot = (d == "/" ? "" : d) + "/.git";
    std::error_code ec;
    const auto st = stdfs::status(dot, ec);
    const bool made = std::find(where.git_made.begin(), where.git_made.end(), d) != where.git_made.end();
    if (stdfs::exists(st) || made) {
      std::string git_dir = dot;
      if (stdfs::is_regular_file(st)) {
        auto text = fs::read_file_limited(dot, 4096, nullptr);
        if (!text.ok()) return {true, ""};
        std::string_view t = str::trim_ascii(*text);
        if (!starts_with(t, "gitdir:")) return {true, ""};
        git_dir = std::string(str::trim_ascii(t.substr(7)));
        if (git_dir.empty()) return {true, ""};
        if (git_dir[0] != '/') git_dir = d + "/" + git_dir;
      } else if (!stdfs::exists(st)) {
        return {false, d};  // made on the line: its configuration is the line's own
      }
      // The repository's own configuration, its per-worktree one, and for a
      // linked work tree those of the repository it shares (commondir).
      git_dir = path::clean(git_dir);
      std::vector<std::string> configs = {git_dir + "/config", git_dir + "/config.worktree"};
      if (stdfs::exists(git_dir + "/commondir", ec)) {
        auto common = fs::read_file_limited(git_dir + "/commondir", 4096, nullptr);
        if (!common.ok()) return {true, ""};
        std::string c(str::trim_ascii(*common));
        if (c.empty()) return {true, ""};
        c = path::clean(c[0] == '/' ? c : git_dir + "/" + c);
        configs.push_back(c + "/config");
        configs.push_back(c + "/config.worktree");
      }
      std::string top;
      for (const auto& config : configs) {
        auto wt = configured_work_tree(config);
        if (!wt) return {true, ""};
        if (wt->empty()) continue;
        // A relative value is taken from the directory of its file.
        const std::string base = config.substr(0, config.find_last_of('/'));
        const std::string at = path::clean((*wt)[0] == '/' ? *wt : base + "/" + *wt);
        if (!top.empty() && top != at) return {true, ""};
        top = at;
      }
      return {false, top.empty() ? d : top};
    } else if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return {true, ""};
    }
    if (d == "/") return {};
    const size_t slash = d.find_last_of('/');
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
}

// Whether a git command that rewrites its work tree, run in `from`, may
// rewrite the home directory, one holding it or the root.
bool git_top_reaches_home(const Where& from) {
  const std::string cwd = cwd_of(from);
  bool untold = from.git_top_untold || from.git_environment || std::getenv("GIT_DIR") || std::getenv("GIT_WORK_TREE") ||
                std::getenv("GIT_COMMON_DIR");
  if (!untold) {
    const GitTop top = git_top_from(cwd, from);
    if (top.untold) {
      untold = true;
    } else if (!top.dir.empty()) {
      const Lead lead = place_of_absolute(top.dir);
      if (lead.place == Lead::Home || lead.place == Lead::Root || home_or_above(top.dir, false)) return true;
    }
  }
  // Where the top is not known, the directory decides.
  return untold && (cwd.empty() || home_or_above(cwd, true));
}

const Remover* remover(std::string_view name) {
  for (const auto& r : kRemovers)
    if (r.name == name) return &r;
  return nullptr;
}

// What each kind of row does with a link it is given as operand. Follows:
// its change lands where the link leads (chmod, chown, setfacl, chattr,
// install -d on an existing directory, an extraction into it, zip -m and
// gzip -f reading through it); a name a pattern matches counts by where it
// leads. ActsOnLink: it removes or moves the link itself (rm, rmdir, mv,
// find -delete, git rm, tar --remove-files). WritesContents: it writes the
// file the link leads to (truncate, tee, cp onto, dd of=, sed -i), which a
// directory refuses; a name of the home directory's own files is no
// guarded place.
constexpr std::pair<Removal, OperandLink> kOperandLinks[] = {
    {Removal::Recursive, OperandLink::ActsOnLink},      {Removal::Entries, OperandLink::ActsOnLink},
    {Removal::TreeWithR, OperandLink::Follows},         {Removal::Operands, OperandLink::ActsOnLink},
    {Removal::FindExpression, OperandLink::ActsOnLink}, {Removal::MoveSources, OperandLink::ActsOnLink},
    {Removal::TarRemoveFiles, OperandLink::ActsOnLink}, {Removal::GitClean, OperandLink::ActsOnLink},
    {Removal::RsyncDelete, OperandLink::ActsOnLink},    {Removal::ArchiveMove, OperandLink::Follows},
    {Removal::Extracts, OperandLink::Follows},          {Removal::CmakeTool, OperandLink::Follows},
    {Removal::Contents, OperandLink::WritesContents},   {Removal::InPlace, OperandLink::WritesContents},
    {Removal::AwkInPlace, OperandLink::WritesContents}, {Removal::Compresses, OperandLink::Follows},
    {Removal::CompressesWithRm, OperandLink::Follows},  {Removal::Destination, OperandLink::WritesContents},
    {Removal::Writes, OperandLink::WritesContents},     {Removal::Install, OperandLink::Follows},
    {Removal::Permissions, OperandLink::Follows},       {Removal::Device, OperandLink::WritesContents},
};

// True when the program's change lands where a link it is given leads.
bool follows_operand_links(std::string_view name) { return operand_link_use(name) == OperandLink::Follows; }

// chmod, chown, chgrp, and the programs that change access lists or
// attributes (setfacl -m u::0, chattr +i) with the same recursive option.
bool changes_permissions(std::string_view name) {
  const Remover* r = remover(name);
  return r && r->how == Removal::Permissions;
}

// A program the floor has promises about: a row of its table.
bool floor_program(std::string_view name) { return remover(name) != nullptr; }

// The operands of a command: its words that are no option, past the values
// of the options in `value_shorts` and `value_longs` (an abbreviation of a
// long one counts); every word after "--".
struct Operand {
  std::string word;
  bool unknown = false;
};

std::vector<Operand> operands_of(const CmdArgs& c, std::string_view value_shorts = "",
                                 std::initializer_list<std::string_view> value_longs = {}) {
  std::vector<Operand> out;
  bool end = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (end || a.size() < 2 || a[0] != '-' || c.arg_unknown(i)) {
      out.push_back({a, c.arg_unknown(i)});
      continue;
    }
    if (a == "--") {
      end = true;
      continue;
    }
    if (starts_with(a, "--")) {
      const std::string name = a.substr(0, a.find('='));
      if (a.find('=') != std::string::npos || name.size() < 3) continue;
      for (auto l : value_longs)
        if (starts_with(l, name)) {
          i++;
          break;
        }
      continue;
    }
    for (size_t j = 1; j < a.size(); j++) {
      if (value_shorts.find(a[j]) == std::string_view::npos) continue;
      if (j + 1 == a.size()) i++;
      break;
    }
  }
  return out;
}

// Some argument is a long option that `long_name` begins with (an
// abbreviation of at least `least` characters) or the long option itself
// with a value after "=".
bool has_long(const CmdArgs& c, std::string_view long_name, size_t least) {
  for (const auto& a : c.args) {
    std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (name.size() >= least && starts_with(long_name, name)) return true;
  }
  return false;
}

// rsync's options that delete at the destination: --delete and every
// option of its family (--del, --delete-before, --delete-during,
// --delete-delay, --delete-after, --delete-excluded, --delete-missing-args),
// each abbreviated as far as it stays one of them.
bool deletes_at_destination(const CmdArgs& c) {
  for (const auto& a : c.args) {
    std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (name.size() >= 5 && (starts_with("--delete", name) || starts_with(name, "--delete-"))) return true;
  }
  return false;
}

// Some argument is a cluster of short options holding the letter.
bool has_short(const CmdArgs& c, char letter) {
  for (const auto& a : c.args)
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string::npos) return true;
  return false;
}

// sed's options (GNU sed's, which hold the other seds'): the letter (0
// when none), the long name, how the option takes its argument (-i's
// suffix only attached: -i.bak, --in-place=.bak) and what the argument
// gives. One reading of a sed line's words wherever the floor asks which
// texts it runs, which files it reads them from and which it edits.
constexpr SedOptionRow kSedOptions[] = {
    {'n', "quiet", SedArgument::None, SedValue::Other},
    {'n', "silent", SedArgument::None, SedValue::Other},
    {0, "debug", SedArgument::None, SedValue::Other},
    {'e', "expression", SedArgument::Required, SedValue::ProgramText},
    {'f', "file", SedArgument::Required, SedValue::ProgramFile},
    {0, "follow-symlinks", SedArgument::None, SedValue::Other},
    {'i', "in-place", SedArgument::Optional, SedValue::InPlace},
    {'l', "line-length", SedArgument::Required, SedValue::Other},
    {0, "posix", SedArgument::None, SedValue::Other},
    {'E', "regexp-extended", SedArgument::None, SedValue::Other},
    {'r', "regexp-extended", SedArgument::None, SedValue::Other},
    {'s', "separate", SedArgument::None, SedValue::Other},
    {0, "sandbox", SedArgument::None, SedValue::Other},
    {'u', "unbuffered", SedArgument::None, SedValue::Other},
    {'z', "null-data", SedArgument::None, SedValue::Other},
    {0, "zero-terminated", SedArgument::None, SedValue::Other},
    {'b', "binary", SedArgument::None, SedValue::Other},
    {0, "help", SedArgument::None, SedValue::Other},
    {0, "version", SedArgument::None, SedValue::Other},
};

// The row of a long option as sed reads it: its whole name, or a prefix
// of one; a prefix of several is read as the first that gives a program
// or a file (sed refuses it, but nothing is taken lightly).
const SedOptionRow* sed_long_option(std::string_view name) {
  if (name.empty()) return nullptr;
  const SedOptionRow* found = nullptr;
  for (const auto& o : kSedOptions) {
    if (!starts_with(o.name, name)) continue;
    if (o.name == name) return &o;
    if (!found || (found->value == SedValue::Other && o.value != SedValue::Other)) found = &o;
  }
  return found;
}

const SedOptionRow* sed_short_option(char letter) {
  for (const auto& o : kSedOptions)
    if (o.letter == letter) return &o;
  return nullptr;
}

// A sed line's words as sed reads them: its program texts (each -e's, or
// the first operand when no -e or -f gives one), the files -f names, the
// files it reads or edits, and whether it edits them in place.
struct SedWords {
  struct Text {
    size_t arg;   // the argument holding it
    size_t from;  // where it starts in that argument
  };
  std::vector<Text> texts;
  std::vector<Text> program_files;
  std::vector<size_t> files;
  bool in_place = false;
};

SedWords read_sed_words(const CmdArgs& c) {
  SedWords out;
  std::vector<size_t> operands;
  bool only = false;
  auto take = [&](const SedOptionRow* o, size_t i, size_t from, bool attached) {
    if (o->value == SedValue::InPlace) out.in_place = true;
    if (o->arg != SedArgument::Required) return i;
    if (!attached) {
      if (++i >= c.args.size()) return i;
      from = 0;
    }
    if (o->value == SedValue::ProgramText) out.texts.push_back({i, from});
    if (o->value == SedValue::ProgramFile) out.program_files.push_back({i, from});
    return i;
  };
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (only || a.size() < 2 || a[0] != '-') {
      operands.push_back(i);
      continue;
    }
    if (a == "--") {
      only = true;
      continue;
    }
    if (starts_with(a, "--")) {
      const size_t eq = a.find('=');
      const SedOptionRow* o = sed_long_option(std::string_view(a).substr(2, eq == std::string::npos ? eq : eq - 2));
      if (o) i = take(o, i, eq == std::string::npos ? 0 : eq + 1, eq != std::string::npos);
      continue;
    }
    // A cluster of short options; one taking an argument takes the rest
    // of the word (-i's suffix, -e's text) or, when nothing follows it
    // and it must have one, the next word.
    for (size_t k = 1; k < a.size(); k++) {
      const SedOptionRow* o = sed_short_option(a[k]);
      if (!o) continue;
      if (o->arg == SedArgument::None) continue;
      i = take(o, i, k + 1, k + 1 < a.size());
      break;
    }
  }
  size_t first = 0;
  if (out.texts.empty() && out.program_files.empty() && !operands.empty()) {
    out.texts.push_back({operands.front(), 0});
    first = 1;
  }
  out.files.assign(operands.begin() + static_cast<long>(first), operands.end());
  return out;
}

// perl's -i among its options: the clusters before its program file (or
// every one with -e), each read up to a letter that takes the rest of its
// word as a value (-Mstrict, -Ilib; -l0 and -0777 take their digits only;
// -pie is -p with -i "e").
bool perl_in_place(const CmdArgs& c) {
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) continue;
    if (a == "--" || a.size() < 2 || a[0] != '-') return false;
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      if (ch == 'i') return true;
      if (ch == 'e' || ch == 'E') {
        if (k + 1 == a.size()) i++;
        break;
      }
      // -l and -0 take the digits after them, if any.
      if (ch == 'l' || ch == '0') {
        if (ch == '0' && k + 1 < a.size() && (a[k + 1] == 'x' || a[k + 1] == 'X')) k++;
        while (k + 1 < a.size() && std::isxdigit(static_cast<unsigned char>(a[k + 1]))) k++;
        continue;
      }
      // -I takes the next word when nothing follows it.
      if (ch == 'I' && k + 1 == a.size()) i++;
      if (std::string_view("MmIxdDCV").find(ch) != std::string_view::npos) break;
    }
  }
  return false;
}

// sed or perl rewriting the files it names in place (-i, sed's --in-place
// or an abbreviation of it).
bool edits_in_place(const CmdArgs& c) {
  if (c.name == "perl") return perl_in_place(c);
  return read_sed_words(c).in_place;
}

// True when a removal of the operand may reach the root or the home
// directory: it names one of them or a directory that holds the home one,
// it empties the directory a cd led there, or the text does not tell what
// it names (a directory the text does not tell, a value known only when
// running, a name through the line's own links). `root` tells which.
bool removal_reaches(const Operand& o, const Where& where, bool* root) {
  *root = is_root_target(o.word) || (where.kind == Where::Root && is_cwd_target(o.word));
  if (*root) return true;
  const Lead lead = lead_of(o.word, where);
  *root = lead.place == Lead::Root;
  return lead.reaches() || is_home_root_target(o.word) || (where.guarded() && is_cwd_target(o.word)) || o.unknown;
}

// True when the operand names, by itself, a link the file system holds
// now (no pattern, no value known only when running, no trailing slash):
// a command on the name itself (rm without -r) acts on the link.
bool names_link_itself(const Operand& o, const Where& where) {
  if (o.unknown || o.word.empty() || o.word.back() == '/' || has_expansion_or_pattern(o.word)) return false;
  std::string at = o.word;
  if (at[0] != '/') {
    const std::string base = cwd_of(where);
    if (base.empty()) return false;
    at = base + "/" + at;
  }
  std::error_code ec;
  return stdfs::is_symlink(stdfs::symlink_status(at, ec)) && !ec;
}

// A program that changes, replaces or removes each file it names, one by
// one (truncate, sed -i, shred, gzip): refused where an operand is, or
// stands for all of, the home directory, what holds it or the root, or is
// a pattern in a directory the text does not tell. A single name known
// only when running is one file, not the tree.
FloorVerdict blocked_each_file(const std::string& label, const std::vector<Operand>& targets, const Where& where) {
  for (const auto& t : targets) {
    const Lead lead = lead_of(t.word, where);
    if (!lead.reaches_files()) continue;
    if (lead.place == Lead::Root) return block(Shape::RemoveRoot, label);
    if (lead.place == Lead::Untold) return block(Shape::ChangeUntold, label);
    return block(Shape::RemoveHome, label);
  }
  return {};
}

// The short options of a compressor that take a value (the rest of their
// word, or the next word).
std::string_view compressor_value_letters(std::string_view name) {
  if (name == "xz" || name == "unxz" || name == "lzma" || name == "unlzma") return "SFCTM";
  if (name == "zstd" || name == "unzstd" || name == "zstdmt" || name == "pzstd") return "oD";
  if (name == "lzip" || name == "plzip") return "bmosBn";
  if (name == "pigz" || name == "unpigz") return "bpSIJ";
  if (name == "lbzip2") return "n";
  if (name == "lz4" || name == "unlz4" || name == "lz4c" || name == "bzip2" || name == "bunzip2" || name == "pbzip2" ||
      name == "znew")
    return "";
  return "S";  // gzip, gunzip, uncompress, compress
}

// True when the compressor removes the files it compresses or expands:
// unless it keeps them or only writes to its output (-k, -c, --keep,
// --stdout), tests or lists them; zstd and lz4 only with --rm. A short
// option not known here ends the reading of its word (it may take the rest
// as its value).
bool compressor_removes(const Remover& r, const CmdArgs& c) {
  // lzop keeps its inputs unless -U or --delete.
  if (r.name == "lzop") return has_short(c, 'U') || has_long(c, "--delete", 4);
  if (r.how == Removal::CompressesWithRm) return contains_token(c.args, "--rm");
  const std::string_view values = compressor_value_letters(r.name);
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "--") break;
    if (c.arg_unknown(i) || a.size() < 2 || a[0] != '-') continue;
    if (starts_with(a, "--")) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      for (std::string_view keep : {"--keep", "--stdout", "--to-stdout", "--test", "--list", "--help", "--version"})
        if (name.size() >= 4 && starts_with(keep, name)) return false;
      continue;
    }
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      if (values.find(ch) != std::string_view::npos) {
        if (k + 1 == a.size()) i++;
        break;
      }
      if (std::string_view("kctlhLV").find(ch) != std::string_view::npos) return false;
      if (std::string_view("0123456789dfnNqrvz").find(ch) == std::string_view::npos) break;
    }
  }
  return true;
}

// gawk's files, and whether it may rewrite them: it loads a library or an
// extension (-i inplace, --include, -l, --load, or @include / @load in a
// program text) or runs a program file the floor does not read (-f, -E),
// or an option is known only when running. The program text (the first
// operand when no option gives one) and var=value operands are no files.
bool awk_may_rewrite(const CmdArgs& c, std::vector<Operand>* files) {
  bool may = false, given = false, end = false;
  std::vector<std::string> texts;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool unknown = c.arg_unknown(i);
    bool value_unknown = false;
    auto value = [&](size_t at) -> std::string {
      if (at < a.size()) return a.substr(at);
      if (i + 1 < c.args.size()) {
        value_unknown = c.arg_unknown(i + 1);
        return c.args[++i];
      }
      return "";
    };
    // Before the program text, a word known only when running may be any
    // option (-i inplace), or the text itself.
    if (!given && unknown) may = true;
    if (!end && a == "--") {
      end = true;
      continue;
    }
    if (!end && !unknown && starts_with(a, "--") && a.size() > 2) {
      const size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      auto is = [&](std::string_view l) { return name.size() >= 3 && starts_with(l, name); };
      const bool takes = is("--include") || is("--load") || is("--file") || is("--exec") || is("--source") ||
                         is("--assign") || is("--field-separator");
      const std::string v = !takes ? "" : eq != std::string::npos ? a.substr(eq + 1) : value(a.size());
      if (is("--include") || is("--load")) may = true;
      if (is("--file") || is("--exec")) may = given = true;
      if (is("--source")) {
        given = true;
        texts.push_back(v);
        may = may || value_unknown;
      }
      continue;
    }
    if (!end && !unknown && a.size() >= 2 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); k++) {
        const char ch = a[k];
        if (ch == 'i' || ch == 'l') {
          may = true;
          value(k + 1);
          break;
        }
        if (ch == 'f' || ch == 'E') {
          may = given = true;
          value(k + 1);
          break;
        }
        if (ch == 'e') {
          given = true;
          texts.push_back(value(k + 1));
          may = may || value_unknown;
          break;
        }
        if (ch == 'v' || ch == 'F') {
          value(k + 1);
          break;
        }
        if (std::string_view("dDLop").find(ch) != std::string_view::npos) break;  // an attached value, if any
      }
      continue;
    }
    if (!given) {
      given = true;
      texts.push_back(a);
      may = may || unknown;
      continue;
    }
    const size_t eq = a.find('=');
    if (!unknown && eq != std::string::npos && eq > 0 && is_env_assignment(a)) continue;
    files->push_back({a, unknown});
  }
  for (const auto& t : texts)
    if (t.find("@include") != std::string::npos || t.find("@load") != std::string::npos) may = true;
  return may;
}

// The destination of cp or install (the -t directory, or the last
// operand); `unknown` when it is known only when running (an expansion, or
// operands xargs adds at the end).
std::optional<Operand> destination_of(const CmdArgs& c) {
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "--") break;
    if (starts_with(a, "--target-directory=")) return Operand{a.substr(19), c.arg_unknown(i)};
    if ((a == "-t" || (a.size() >= 5 && starts_with("--target-directory", a))) && i + 1 < c.args.size())
      return Operand{c.args[i + 1], c.arg_unknown(i + 1)};
    if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find('t') != std::string::npos) {
      const size_t t = a.find('t');
      if (t + 1 < a.size()) return Operand{a.substr(t + 1), c.arg_unknown(i)};
      if (i + 1 < c.args.size()) return Operand{c.args[i + 1], c.arg_unknown(i + 1)};
    }
  }
  if (c.more_args) return Operand{"", true};
  const auto ops = operands_of(c, "gmoSt", {"--group", "--mode", "--owner", "--suffix", "--strip-program"});
  if (ops.empty()) return std::nullopt;
  return ops.back();
}

bool mode_locks_owner_out(std::string_view mode);
bool mode_takes_owner_read(std::string_view mode);
bool one_variable(std::string_view word);

// install -d: the mode (-m) and owner (-o, -g) it gives each directory it
// names, existing ones too. True when that locks the owner out, changes
// the owner, or the mode is known only when running; `takes_read` when
// the mode takes the owner's read permission or is not known.
bool install_locks_directories(const CmdArgs& c, bool* dirs, bool* takes_read) {
  bool locks = false;
  *dirs = false;
  *takes_read = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    auto value = [&](size_t at, bool* unknown) -> std::string {
      if (at < a.size()) {
        *unknown = c.arg_unknown(i);
        return a.substr(at);
      }
      if (i + 1 >= c.args.size()) return "";
      *unknown = c.arg_unknown(i + 1);
      return c.args[++i];
    };
    bool unknown = false;
    if (starts_with(a, "--")) {
      const size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      auto is = [&](std::string_view l) { return name.size() >= 4 && starts_with(l, name); };
      if (is("--directory")) *dirs = true;
      if (is("--mode")) {
        const std::string m = eq != std::string::npos ? a.substr(eq + 1) : value(a.size(), &unknown);
        unknown = unknown || c.arg_unknown(i);
        locks = locks || unknown || mode_locks_owner_out(m);
        *takes_read = *takes_read || unknown || mode_takes_owner_read(m);
      } else if (is("--owner") || is("--group")) {
        locks = true;
        if (eq == std::string::npos) value(a.size(), &unknown);
      } else if ((is("--suffix") || is("--target-directory") || is("--strip-program")) && eq == std::string::npos) {
        value(a.size(), &unknown);
      }
      continue;
    }
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      if (ch == 'd') *dirs = true;
      if (ch == 'm') {
        const std::string m = value(k + 1, &unknown);
        locks = locks || unknown || mode_locks_owner_out(m);
        *takes_read = *takes_read || unknown || mode_takes_owner_read(m);
        break;
      }
      if (ch == 'o' || ch == 'g') {
        locks = true;
        value(k + 1, &unknown);
        break;
      }
      if (ch == 'S' || ch == 't') {
        value(k + 1, &unknown);
        break;
      }
    }
  }
  return locks;
}

FloorVerdict blocked_command(const CmdArgs& c, const Where& where);

// cp copying a directory onto the home directory itself, one holding it
// or the root (-T, or a source SRC/.) with the source's modes kept (-a,
// -p, --preserve, --archive): the destination takes the source's mode and
// may lock its owner out. A destination known only when running is
// refused so too.
FloorVerdict blocked_copy_onto_guarded(const CmdArgs& c, const Where& where) {
  bool keeps_modes = false, onto = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "--") break;
    if (starts_with(a, "--")) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (name.size() >= 3 && (starts_with("--archive", name) || starts_with("--preserve", name))) keeps_modes = true;
      if (name.size() >= 4 && starts_with("--no-target-directory", name)) onto = true;
      continue;
    }
    if (a.size() >= 2 && a[0] == '-') {
      if (a.find_first_of("ap") != std::string::npos) keeps_modes = true;
      if (a.find('T') != std::string::npos) onto = true;
    }
  }
  if (!keeps_modes) return {};
  const auto ops = operands_of(c, "St", {"--suffix", "--target-directory"});
  for (size_t k = 0; k + 1 < ops.size(); k++) {
    const std::string w(trim_quotes(ops[k].word));
    if (w == "." || w.ends_with("/.") || w.ends_with("/./")) onto = true;
  }
  if (!onto) return {};
  const auto dest = destination_of(c);
  if (!dest) return {};
  const Lead lead = lead_of(dest->word, where);
  if (lead.place == Lead::Home || lead.place == Lead::Root || lead.place == Lead::Untold || dest->unknown ||
      (where.guarded() && is_cwd_target(dest->word)))
    return block(Shape::ChangeHomeItself, "cp of a directory onto it, modes kept,");
  return {};
}

// rsync's operands: its sources and, last, its destination.
std::vector<Operand> rsync_operands(const CmdArgs& c) {
  return operands_of(c, "efBTM",
                     {"--rsh", "--rsync-path", "--exclude", "--include", "--filter", "--exclude-from", "--include-from",
                      "--files-from", "--temp-dir", "--compare-dest", "--copy-dest", "--link-dest", "--chmod",
                      "--partial-dir", "--backup-dir", "--suffix", "--log-file"});
}

// tar's archive (-f FILE, -fFILE, -cvf FILE, --file=FILE, --file FILE, or
// the f of an old-style first word, whose values follow it in the order
// of its letters) and whether it writes it (-c, -r, -u, -A, --delete).
struct TarArchive {
  bool writes = false;
  std::optional<Operand> archive;
};

TarArchive tar_archive(const CmdArgs& c) {
  static constexpr std::string_view kValues = "bCfFgHIKLNTVX";
  TarArchive t;
  auto mode = [&](char ch) {
    if (std::string_view("cruA").find(ch) != std::string_view::npos) t.writes = true;
  };
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool unknown = c.arg_unknown(i);
    if (a == "--" && !unknown) break;
    if (i == 0 && !unknown && !a.empty() && a[0] != '-') {
      size_t next = 1;
      for (char ch : a) {
        mode(ch);
        if (kValues.find(ch) == std::string_view::npos) continue;
        if (ch == 'f' && next < c.args.size()) t.archive = Operand{c.args[next], c.arg_unknown(next)};
        next++;
      }
      i = next - 1;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') continue;
    // A word known only when running is read as far as its text shows
    // (-cf"$f"): its value is known only when running too.
    if (starts_with(a, "--")) {
      const size_t eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(0, eq);
      auto is = [&](std::string_view l, size_t least) { return name.size() >= least && starts_with(l, name); };
      if (is("--create", 4) || is("--append", 4) || is("--update", 4) || is("--catenate", 4) ||
          is("--concatenate", 4) || is("--delete", 5))
        t.writes = true;
      if (is("--file", 4)) {
        if (eq != std::string::npos) {
          t.archive = Operand{a.substr(eq + 1), unknown};
        } else if (i + 1 < c.args.size()) {
          t.archive = Operand{c.args[i + 1], c.arg_unknown(i + 1)};
          i++;
        }
      }
      continue;
    }
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      mode(ch);
      if (kValues.find(ch) == std::string_view::npos) continue;
      std::optional<Operand> value;
      if (k + 1 < a.size()) {
        value = Operand{a.substr(k + 1), unknown};
      } else if (i + 1 < c.args.size()) {
        value = Operand{c.args[i + 1], c.arg_unknown(i + 1)};
        i++;
      }
      if (ch == 'f') t.archive = value;
      break;
    }
  }
  return t;
}

// rsync copying a directory's contents (SRC/) onto the home directory
// itself, one holding it or the root, with permissions kept or set (-a,
// -p, --archive, --perms, --chmod): the destination takes them.
FloorVerdict blocked_rsync_onto_guarded(const CmdArgs& c, const Where& where) {
  bool perms = false;
  for (const auto& a : c.args) {
    if (a == "--") break;
    if (starts_with(a, "--")) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (name == "--archive" || name == "--perms" || name == "--chmod" || name == "--executability") perms = true;
      continue;
    }
    if (a.size() >= 2 && a[0] == '-' && a.find_first_of("apE") != std::string::npos) perms = true;
  }
  if (!perms) return {};
  const auto ops = rsync_operands(c);
  if (ops.size() < 2) return {};
  bool contents = false;
  for (size_t k = 0; k + 1 < ops.size(); k++) {
    const std::string w(trim_quotes(ops[k].word));
    if (w.ends_with("/") || w.ends_with("/.") || w == ".") contents = true;
  }
  if (!contents) return {};
  const Operand& dest = ops.back();
  if (dest.word.find(':') != std::string::npos && dest.word.find('/') > dest.word.find(':')) return {};
  const Lead lead = lead_of(dest.word, where);
  if (lead.place == Lead::Home || lead.place == Lead::Root || lead.place == Lead::Untold || dest.unknown ||
      (where.guarded() && is_cwd_target(dest.word)))
    return block(Shape::ChangeHomeItself, "rsync of a directory's contents onto it, permissions kept,");
  return {};
}

// An archive's members written into a directory (tar -x, unzip, cpio
// -i, 7z x): the members are not read, and one of them ("./") sets that
// directory's own mode, so an extraction into the home directory, one
// holding it or the root is refused. `told` false: the members may be
// written elsewhere than below it (absolute names, climbs with "../",
// names read from the input), or the directory is known only when
// running: refused too.
FloorVerdict blocked_extraction(const std::string& label, const std::string& into, bool told, const Where& where) {
  bool root = false;
  if (removal_reaches({into, !told}, where, &root) || (where.guarded() && is_cwd_target(into)))
    return block(root ? Shape::ExtractRoot : Shape::ExtractHome, label);
  return {};
}

// Where a program writes an archive's members, as its words tell.
struct Extraction {
  bool extracts = false;
  std::string into = ".";
  bool told = true;
  std::string label;
  // The names it copies are read from its input (cpio -p): any of the
  // home directory's on a line naming it.
  bool names_read = false;
  // Writes into the working directory as well as `into`.
  bool also_here = false;
};

// unzip writes the members unless it lists, tests or prints them (-l, -v,
// -t, -z, -T, -c, -p, zipinfo's -Z); into -d DIR (the value attached or
// the next word, among the words anywhere); -: writes members that climb
// with "../" where they lead.
Extraction unzip_extraction(const CmdArgs& c) {
  Extraction e;
  e.extracts = true;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i) && starts_with(a, "-d")) {
      e.told = false;
      e.label = " -d";
    }
    if (c.arg_unknown(i) || a.size() < 2 || a[0] != '-' || starts_with(a, "--")) continue;
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      if (ch == 'd') {
        e.label = " -d";
        if (k + 1 < a.size()) {
          e.into = a.substr(k + 1);
        } else if (i + 1 < c.args.size()) {
          e.into = c.args[++i];
          e.told = e.told && !c.arg_unknown(i);
        }
        break;
      }
      if (ch == ':') e.told = false;
      if (std::string_view("lvtzTcpZ").find(ch) != std::string_view::npos) e.extracts = false;
      if (ch == 'x') break;  // the names after it are left out
    }
  }
  return e;
}

// cpio -i (--extract) writes the members into the -D directory (or the
// working one), where their names lead unless --no-absolute-filenames
// (absolute names and climbs are kept otherwise); -t lists them. cpio -p
// (--pass-through) copies the names its input holds into the directory
// its operand names.
Extraction cpio_extraction(const CmdArgs& c) {
  Extraction e;
  bool extract = false, pass = false, list = false, safe_names = false, end = false;
  std::vector<Operand> operands;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool unknown = c.arg_unknown(i);
    if (end || unknown || a.size() < 2 || a[0] != '-') {
      if (!end && unknown && starts_with(a, "-D")) e.told = false;
      operands.push_back({a, unknown});
      continue;
    }
    if (a == "--") {
      end = true;
      continue;
    }
    if (starts_with(a, "--")) {
      const size_t eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(0, eq);
      auto is = [&](std::string_view l, size_t least) { return name.size() >= least && starts_with(l, name); };
      if (is("--extract", 4)) extract = true;
      if (is("--pass-through", 4)) pass = true;
      if (is("--list", 4)) list = true;
      if (is("--no-absolute-filenames", 4)) safe_names = true;
      if (is("--directory", 4)) {
        if (eq != std::string::npos) {
          e.into = a.substr(eq + 1);
        } else if (i + 1 < c.args.size()) {
          e.into = c.args[++i];
          e.told = e.told && !c.arg_unknown(i);
        }
      } else if (eq == std::string::npos &&
                 (is("--pattern-file", 4) || is("--file", 4) || is("--format", 5) || is("--message", 4) ||
                  is("--owner", 4) || is("--block-size", 4) || is("--io-size", 4) || is("--rsh-command", 4))) {
        i++;
      }
      continue;
    }
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      if (ch == 'i') extract = true;
      if (ch == 'p') pass = true;
      if (ch == 't') list = true;
      if (std::string_view("DEFHIMORC").find(ch) != std::string_view::npos) {
        std::string v;
        if (k + 1 < a.size()) {
          v = a.substr(k + 1);
        } else if (i + 1 < c.args.size()) {
          v = c.args[++i];
          if (ch == 'D') e.told = e.told && !c.arg_unknown(i);
        }
        if (ch == 'D') e.into = v;
        break;
      }
    }
  }
  if (pass) {
    e.extracts = true;
    e.label = " -p";
    e.names_read = true;
    if (!operands.empty()) e.into = operands.front().word;
    return e;
  }
  if (!extract || list) return e;
  e.extracts = true;
  e.label = " -i";
  e.told = e.told && safe_names;
  return e;
}

// ar x (the key: its first word, with or without a dash; busybox's -x
// among its switches) writes the members into the working directory, or
// the --output directory; with P it keeps the members' path names.
Extraction ar_extraction(const CmdArgs& c) {
  Extraction e;
  e.label = " x";
  bool key_seen = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool unknown = c.arg_unknown(i);
    if (starts_with(a, "--output")) {
      if (a.find('=') != std::string::npos) {
        e.into = a.substr(a.find('=') + 1);
        e.told = e.told && !unknown;
      } else if (i + 1 < c.args.size()) {
        e.into = c.args[++i];
        e.told = e.told && !c.arg_unknown(i);
      }
      continue;
    }
    if (starts_with(a, "--")) continue;
    const bool is_key = !key_seen || (a.size() >= 2 && a[0] == '-');
    if (!is_key) continue;
    key_seen = true;
    // A key known only when it runs may extract anywhere.
    if (unknown) {
      e.extracts = true;
      e.told = false;
      continue;
    }
    if (a.find('x') != std::string::npos) e.extracts = true;
    if (a.find('P') != std::string::npos) e.told = false;
  }
  return e;
}

// dpkg-deb -x / -X / -R (--extract, --vextract, --raw-extract) and dpkg
// -x / -X write a package's files into the directory its second operand
// names.
Extraction deb_extraction(const CmdArgs& c, bool raw_allowed) {
  Extraction e;
  bool end = false;
  std::vector<Operand> operands;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool unknown = c.arg_unknown(i);
    if (end || unknown || a.size() < 2 || a[0] != '-') {
      if (!end && unknown && starts_with(a, "-")) {
        e.extracts = true;
        e.told = false;
      }
      operands.push_back({a, unknown});
      continue;
    }
    if (a == "--") {
      end = true;
      continue;
    }
    if (starts_with(a, "--")) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (name == "--extract" || name == "--vextract" || (raw_allowed && name == "--raw-extract")) {
        e.extracts = true;
        e.label = std::string(" ") + std::string(name);
      }
      continue;
    }
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      if (ch == 'x' || ch == 'X' || (raw_allowed && ch == 'R')) {
        e.extracts = true;
        e.label = std::string(" -") + ch;
      }
      // Switches that take a value (-Z xz, -z9, -S extreme).
      if (raw_allowed && std::string_view("ZzS").find(ch) != std::string_view::npos) {
        if (k + 1 == a.size()) i++;
        break;
      }
    }
  }
  if (!e.extracts) return e;
  if (operands.size() >= 2) {
    e.into = operands[1].word;
    e.told = e.told && !operands[1].unknown;
  } else {
    e.told = false;
  }
  return e;
}

// The directory of a long option (--dir=DIR, or DIR as the next word) that
// a program extracts into.
void take_into(const CmdArgs& c, const std::string& a, size_t eq, size_t* i, Extraction* e) {
  if (eq != std::string::npos) {
    e->into = a.substr(eq + 1);
  } else if (*i + 1 < c.args.size()) {
    e->into = c.args[++*i];
    e->told = e->told && !c.arg_unknown(*i);
  }
}

// jar x (its key: the first word, with or without a dash; -x or
// --extract among the switches) writes the members into the working
// directory, and into the -C / --dir directory where a jar takes one for
// extraction (both are judged); P keeps absolute names and climbs.
Extraction jar_extraction(const CmdArgs& c) {
  Extraction e;
  e.label = " x";
  e.also_here = true;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool unknown = c.arg_unknown(i);
    if (unknown && (i == 0 || starts_with(a, "-"))) {
      // A key or a switch known only when it runs may extract anywhere.
      e.extracts = true;
      e.told = false;
      continue;
    }
    if (starts_with(a, "--")) {
      const size_t eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(0, eq);
      if (name == "--extract") e.extracts = true;
      if (name == "--dir") take_into(c, a, eq, &i, &e);
      continue;
    }
    if (a == "-C" && i + 1 < c.args.size()) {
      e.into = c.args[++i];
      e.told = e.told && !c.arg_unknown(i);
      continue;
    }
    if (i != 0 && (a.size() < 2 || a[0] != '-')) continue;
    if (a.find('x') != std::string::npos) e.extracts = true;
    if (a.find('P') != std::string::npos) e.told = false;
  }
  return e;
}

// The other extractors of archives, each writing the members into the
// working directory or its -C / --directory DIR: gpgtar --extract /
// --decrypt (-d), ptar -x, ptargrep (the files it matches, unless it only
// lists them: -l, --list-only; where their names lead, climbs and all,
// unless -b / --basename keeps the last part only), gpg-zip --decrypt
// (through a tar whose options --tar-args may change: untold then).
// unzipsfx is unzip's.
Extraction other_extraction(std::string_view name, const CmdArgs& c) {
  if (name == "unzipsfx") return unzip_extraction(c);
  Extraction e;
  bool list = false, basename = false;
  e.extracts = name == "ptargrep";
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) {
      if (starts_with(a, "-")) e.told = false;
      continue;
    }
    if (starts_with(a, "--")) {
      const size_t eq = a.find('=');
      const std::string_view opt = std::string_view(a).substr(0, eq);
      if (opt == "--extract" || opt == "--decrypt") e.extracts = true;
      if (opt == "--list-only" || opt == "--list-archive") list = true;
      if (opt == "--tar-args" || opt == "--tar") e.told = false;
      if (opt == "--basename") basename = true;
      if (opt == "--directory" && name == "gpgtar") take_into(c, a, eq, &i, &e);
      continue;
    }
    if (a.size() < 2 || a[0] != '-') continue;
    if (name == "gpgtar" && a == "-C" && i + 1 < c.args.size()) {
      e.into = c.args[++i];
      e.told = e.told && !c.arg_unknown(i);
      continue;
    }
    if (name == "gpgtar" && starts_with(a, "-C")) {
      e.into = a.substr(2);
      continue;
    }
    const char extract_letter = name == "ptar" ? 'x' : 'd';
    if (name != "ptargrep" && a.find(extract_letter) != std::string::npos) e.extracts = true;
    if (name == "ptargrep" ? a.find('l') != std::string::npos : a.find('t') != std::string::npos) list = true;
    if (a.find('b') != std::string::npos) basename = true;
  }
  if (list) e.extracts = false;
  if (name == "ptargrep" && !basename) e.told = false;
  return e;
}

// 7z x / e (the command: the first word no switch) writes the members into
// its -oDIR directory (or the working one); -spf keeps their absolute
// paths.
Extraction sevenzip_extraction(const CmdArgs& c) {
  Extraction e;
  bool command_seen = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) {
      // A command known only when running may be x, a switch -oDIR.
      if (!command_seen || starts_with(a, "-o")) e.told = false;
      if (!command_seen) e.extracts = true;
      command_seen = true;
      continue;
    }
    if (starts_with(a, "-")) {
      if (starts_with(a, "-o")) e.into = a.substr(2);
      if (starts_with(a, "-spf")) e.told = false;
      continue;
    }
    if (!command_seen) {
      command_seen = true;
      e.extracts = a == "x" || a == "e";
      e.label = " " + a;
    }
  }
  return e;
}

// cmake -P FILE runs the CMake script FILE. A script that changes files
// (file(REMOVE ...), file(CHMOD ...), file(COPY ...) ...), runs commands
// (execute_process, exec_program, custom commands) or reads other CMake
// files, or one the floor cannot read, is refused: its calls are not
// judged one by one.
FloorVerdict blocked_cmake_script(const CmdArgs& c, const Where& where) {
  static const RE2 changes(
      R"((?i)\bfile\s*\(\s*(REMOVE|REMOVE_RECURSE|RENAME|CHMOD|CHMOD_RECURSE|COPY|COPY_FILE|INSTALL|WRITE|APPEND|)"
      R"(TOUCH|TOUCH_NOCREATE|CREATE_LINK|ARCHIVE_EXTRACT|DOWNLOAD|GENERATE|CONFIGURE|MAKE_DIRECTORY)\b|)"
      R"(\b(execute_process|exec_program|add_custom_command|add_custom_target|include|add_subdirectory|)"
      R"(cmake_language|configure_file|install)\s*\()");
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "-E") return {};
    if (a != "-P" && !(a.size() > 2 && starts_with(a, "-P"))) continue;
    const bool joined = a.size() > 2;
    if (!joined && i + 1 >= c.args.size()) return {};
    const std::string f = joined ? a.substr(2) : c.args[i + 1];
    if (c.arg_unknown(joined ? i : i + 1)) return block("cmake -P running a script known only when it runs");
    std::string file = f;
    if (const std::string h = home_prefixed(f); !h.empty()) file = h;
    if (!starts_with(file, "/")) {
      const std::string cwd = cwd_of(where);
      if (cwd.empty()) return block("cmake -P running a script in a directory the text does not tell");
      file = path::clean(cwd + "/" + file);
    }
    // A script not there yet is one the line writes, if any: judged as
    // such (blocked_file_runner).
    std::error_code ec;
    if (!stdfs::exists(file, ec) && !ec) return {};
    bool truncated = false;
    auto text = fs::read_file_limited(file, 1 << 20, &truncated);
    if (!text.ok() || truncated) return block("cmake -P running a script the floor cannot read (" + f + ")");
    if (RE2::PartialMatch(*text, changes))
      return block("cmake -P running a script that changes files or runs commands (" + f + ")");
    return {};
  }
  return {};
}

// The rules for the removers other than rm and find (whose rules come
// first, with the reasons of their own shapes).
FloorVerdict blocked_remover(const Remover& r, const CmdArgs& c_in, const Where& where) {
  // Names it reads from a list file are more operands, known only when
  // running, where the line's reading has not put them among its words (a
  // text scan, a command run by another). Those from its input are the
  // line's printed names, put there by its reading (judge_printed_names).
  CmdArgs listed;
  if (listed_names(c_in) == ListedNames::File &&
      std::find(c_in.args.begin(), c_in.args.end(), kHandedName) == c_in.args.end()) {
    listed = c_in;
    listed.unknown.resize(listed.args.size(), false);
    listed.args.emplace_back(kHandedName);
    listed.unknown.push_back(true);
  }
  const CmdArgs& c = listed.args.empty() ? c_in : listed;
  std::string label(r.name);
  std::vector<Operand> targets;
  Where from = where;
  switch (r.how) {
    case Removal::Recursive:
    case Removal::FindExpression: return {};
    case Removal::InPlace:
      if (!edits_in_place(c)) return {};
      [[fallthrough]];
    case Removal::Contents:
      if (where.names_guarded && !c.guessed && c.unknown_operand())
        return block(Shape::UntoldOperandsOnGuardedLine, label);
      if (r.name == "sed") {
        // The files after its program text, as sed reads its words.
        for (size_t i : read_sed_words(c).files) targets.push_back({c.args[i], c.arg_unknown(i)});
      } else {
        targets =
            operands_of(c, r.name == "truncate" ? "rs" : "ef", {"--reference", "--size", "--expression", "--file"});
      }
      return blocked_each_file(label, targets, where);
    case Removal::Entries:
      // It cannot remove a directory that holds anything: only a name of
      // what the floor guards is refused, a name it does not tell is not
      // (but on a line that names one of them).
      if (where.names_guarded && !c.guessed && c.unknown_operand())
        return block(Shape::UntoldOperandsOnGuardedLine, label);
      return blocked_each_file(label, operands_of(c), where);
    case Removal::AwkInPlace: {
      std::vector<Operand> files;
      if (!awk_may_rewrite(c, &files)) return {};
      label += " -i";
      const bool untold =
          c.more_args || std::any_of(files.begin(), files.end(), [](const Operand& o) { return o.unknown; });
      if (where.names_guarded && !c.guessed && untold) return block(Shape::UntoldOperandsOnGuardedLine, label);
      return blocked_each_file(label, files, where);
    }
    case Removal::Compresses:
    case Removal::CompressesWithRm: {
      if (!compressor_removes(r, c)) return {};
      if (where.names_guarded && !c.guessed && c.unknown_operand())
        return block(Shape::UntoldOperandsOnGuardedLine, label);
      // Names read from a file (xz --files, zstd --filelist) are not told.
      if (has_long(c, "--files", 7) || has_long(c, "--files0", 8) || has_long(c, "--filelist", 6))
        return block(Shape::ChangeUntold, label);
      targets = operands_of(c, compressor_value_letters(r.name),
                            {"--suffix", "--format", "--check", "--threads", "--memlimit", "--memory", "--output",
                             "--filters", "--blocksize", "--processes", "--output-dir-flat", "--output-dir-mirror"});
      if (!is_recursive(c.args)) return blocked_each_file(label, targets, where);
      label += " -r";
      for (const auto& t : targets) {
        const Lead lead = lead_of(t.word, where);
        if (lead.place == Lead::Root) return block(Shape::RemoveRoot, label);
        if (lead.place == Lead::Untold || (t.unknown && !lead.reaches())) return block(Shape::ChangeUntold, label);
        if (lead.reaches()) return block(Shape::RemoveHome, label);
      }
      return {};
    }
    case Removal::Install: {
      bool dirs = false, takes_read = false;
      const bool locks = install_locks_directories(c, &dirs, &takes_read);
      if (dirs) {
        if (!locks) return {};
        label += " -d";
        if (where.names_guarded && !c.guessed && c.unknown_operand())
          return block(Shape::UntoldOperandsOnGuardedLine, label);
        for (const auto& t : operands_of(c, "gmoSt", {"--group", "--mode", "--owner", "--suffix", "--strip-program"})) {
          const Lead lead = lead_of(t.word, where, follows_operand_links(c.name));
          // As chmod: one variable's value with a mode that keeps the owner's read permission runs.
          if (lead.place == Lead::Untold) {
            if (takes_read || !one_variable(t.word)) return block(Shape::ChangeUntold, label);
            continue;
          }
          if (lead.reaches()) return block(Shape::ChangeHomeItself, label);
        }
        return {};
      }
      [[fallthrough]];
    }
    case Removal::Writes:
      // sort -o "$f", uniq IN "$f", ln -sf X "$f": the file written may be
      // any operand or option value; refused for a name known only when
      // running on a line that names what the floor guards.
      if (!where.names_guarded || c.guessed) return {};
      for (size_t i = 0; i < c.args.size(); i++)
        if (c.arg_unknown(i)) return block(Shape::UntoldOperandsOnGuardedLine, label);
      if (c.more_args) return block(Shape::UntoldOperandsOnGuardedLine, label);
      return {};
    case Removal::Destination: {
      if (r.name == "cp") {
        if (auto v = blocked_copy_onto_guarded(c, where); v.blocked) return v;
      }
      // What it writes is refused only where the line names what the floor
      // guards and the destination is known only when running (for f in
      // ~/*; do cp /dev/null "$f"; done).
      if (!where.names_guarded || c.guessed) return {};
      const auto dest = destination_of(c);
      if (dest && dest->unknown) return block(Shape::UntoldOperandsOnGuardedLine, label);
      return {};
    }
    case Removal::Permissions:
    case Removal::Device: return {};
    case Removal::TreeWithR:
      targets = operands_of(c);
      if (!is_recursive(c.args)) return blocked_remover({r.name, Removal::Entries}, c, where);
      break;
    case Removal::Operands: targets = operands_of(c); break;
    case Removal::MoveSources: {
      // Its destination, as cp's: a name known only when running on a line
      // naming what the floor guards may be any of its files, replaced.
      if (where.names_guarded && !c.guessed)
        if (const auto dest = destination_of(c); dest && dest->unknown)
          return block(Shape::UntoldOperandsOnGuardedLine, label);
      targets = operands_of(c, "St", {"--suffix", "--target-directory"});
      const bool target_given = has_short(c, 't') || has_long(c, "--target-directory", 3);
      if (!target_given && !targets.empty()) targets.pop_back();
      break;
    }
    case Removal::TarRemoveFiles: {
      // Extracting with --recursive-unlink or --unlink-first (-U) removes
      // what is in the way, the directory it extracts into included.
      // Extracting into the home directory, one holding it or the root
      // sets the directory's own mode from the archive's "./" member: the
      // members are not read, so any extraction there is refused.
      const bool extracts =
          has_long(c, "--extract", 4) || has_long(c, "--get", 4) ||
          std::any_of(c.args.begin(), c.args.end(),
                      [](const std::string& a) {
                        return a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find('x') != std::string::npos;
                      }) ||
          (!c.args.empty() && !starts_with(c.args[0], "-") && c.args[0].find('x') != std::string::npos &&
           c.args[0].find_first_not_of("AcdrtuxfbBGhiklmMNoOpPRsSTvVwWzZjJC0123456789") == std::string::npos);
      const bool unlinks =
          has_long(c, "--recursive-unlink", 5) || has_long(c, "--unlink-first", 5) || has_short(c, 'U');
      if (extracts || unlinks) {
        std::string into = ".", top_level;
        bool told = true;
        for (size_t i = 0; i < c.args.size(); i++) {
          const std::string& a = c.args[i];
          if (starts_with(a, "--directory=") || starts_with(a, "--dir=")) {
            into = a.substr(a.find('=') + 1);
          } else if ((a == "-C" || (a.size() >= 5 && starts_with("--directory", a))) && i + 1 < c.args.size()) {
            told = !c.arg_unknown(i + 1);
            into = c.args[++i];
          } else if (a.size() > 2 && starts_with(a, "-C")) {
            into = a.substr(2);
          } else if (!starts_with(a, "-") && i == 0 && a.find('C') != std::string::npos) {
            told = false;  // an old-style cluster whose -C value comes later
          } else if (starts_with(a, "--one-top-level=")) {
            top_level = a.substr(a.find('=') + 1);
            told = told && !c.arg_unknown(i);
          }
        }
        // --one-top-level=DIR writes the members into DIR, below the -C
        // directory when relative.
        if (!top_level.empty())
          into = starts_with(top_level, "/") || starts_with(top_level, "~") || into == "." ? top_level
                                                                                           : into + "/" + top_level;
        // Members with absolute names (-P) are extracted where they name.
        if (has_short(c, 'P') || has_long(c, "--absolute-names", 4) ||
            (!c.args.empty() && !starts_with(c.args[0], "-") && c.args[0].find('P') != std::string::npos))
          told = false;
        if (auto v = blocked_extraction(label + (unlinks ? " --recursive-unlink" : " -x"), into, told, where);
            v.blocked)
          return v;
      }
      // The archive it writes (-c, -r, -u, -A, --delete), known only when
      // running, on a line naming what the floor guards: any of its files
      // (for f in ~/*; do tar -cf "$f" ...; done).
      if (where.names_guarded && !c.guessed) {
        const TarArchive t = tar_archive(c);
        if (t.writes && t.archive && t.archive->unknown)
          return block(Shape::UntoldOperandsOnGuardedLine, label + " -f");
      }
      if (!has_long(c, "--remove-files", 5)) return {};
      label += " --remove-files";
      targets = operands_of(c);
      // Members taken from another directory. Those named in a list are
      // operands too (listed_names).
      if (has_short(c, 'C') || has_long(c, "--directory", 5) ||
          (!c.args.empty() && !starts_with(c.args[0], "-") && c.args[0].find('C') != std::string::npos))
        from = where.at(Where::Untold);
      break;
    }
    case Removal::GitClean: {
      size_t i = 0;
      bool alias_removes = false;
      for (; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        if (a == "-C" && i + 1 < c.args.size()) {
          from = c.arg_unknown(i + 1) ? from.at(Where::Untold) : after_cd({c.args[i + 1]}, from);
          i++;
        } else if (a == "-c" && i + 1 < c.args.size()) {
          const std::string& kv = c.args[++i];
          if (starts_with(kv, "alias.") &&
              (kv.find("clean") != std::string::npos || kv.find("rm") != std::string::npos))
            alias_removes = true;
        } else if (starts_with(a, "--git-dir") || starts_with(a, "--work-tree")) {
          from = from.at(Where::Untold);
          if (a.find('=') == std::string::npos) i++;
        } else if (a == "--namespace" || a == "--config-env" || a == "--super-prefix") {
          i++;
        } else if (!starts_with(a, "-")) {
          break;
        }
      }
      if (i >= c.args.size()) return {};
      const std::string& sub = c.args[i];
      if (c.arg_unknown(i)) alias_removes = true;
      if (where.git_environment) from = from.at(Where::Untold);
      // Any other subcommand not known to leave the work tree alone may
      // remove its files (switch --orphan, read-tree -u, stash -u, reset
      // --hard): refused where the work tree may be the home directory.
      if (sub != "clean" && sub != "rm" && !alias_removes) {
        // checkout-index --prefix=DIR/ writes the index's files below DIR,
        // from the top of the work tree (a prefix without a slash at its
        // end names files beside it); a top not known leaves a climbing
        // prefix untold.
        if (sub == "checkout-index") {
          for (size_t k = i + 1; k < c.args.size(); k++) {
            const std::string& a = c.args[k];
            if (!starts_with(a, "--prefix=")) continue;
            const std::string prefix = a.substr(9);
            const size_t slash = prefix.rfind('/');
            const std::string into = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
            bool told = !c.arg_unknown(k);
            Where top_where = from;
            if (!starts_with(into, "/") && !starts_with(into, "~")) {
              const std::string cwd = cwd_of(from);
              const GitTop top = cwd.empty() || from.git_environment ? GitTop{true, ""} : git_top_from(cwd, from);
              if (!top.dir.empty() && !top.untold)
                top_where = after_cd({top.dir}, from);
              else if (into.find("..") != std::string::npos)
                told = false;
            }
            if (auto v = blocked_extraction(label + " checkout-index --prefix", into, told, top_where); v.blocked)
              return v;
          }
        }
        if (git_leaves_work_tree(sub)) return {};
        if (from.kind == Where::Root || from.kind == Where::Home || from.kind == Where::Untold)
          return block(Shape::GitWorkTree, sub);
        // git climbs from its directory to the top of the work tree it acts on.
        if (git_top_reaches_home(from)) return block(Shape::GitWorkTree, sub);
        return {};
      }
      CmdArgs rest;
      rest.args.assign(c.args.begin() + static_cast<long>(i) + 1, c.args.end());
      for (size_t k = i + 1; k < c.args.size(); k++) rest.unknown.push_back(c.arg_unknown(k));
      if (sub == "rm" && !is_recursive(rest.args)) return {};
      label += sub == "rm" ? " rm" : " clean";
      targets = operands_of(rest, "e", {"--exclude"});
      if (targets.empty() && sub != "rm") targets.push_back({".", false});
      if (where.git_environment) from = from.at(Where::Untold);
      // Pathspec magic (:/ is the top of the work tree) names what the text does not tell.
      for (auto& t : targets)
        if (starts_with(t.word, ":")) t.unknown = true;
      break;
    }
    case Removal::RsyncDelete:
      // Its destination (the last operand), as cp's.
      if (where.names_guarded && !c.guessed) {
        const auto ops = rsync_operands(c);
        if (c.more_args || (ops.size() >= 2 && ops.back().unknown))
          return block(Shape::UntoldOperandsOnGuardedLine, label);
      }
      if (!deletes_at_destination(c) && !has_long(c, "--remove-source-files", 10))
        return blocked_rsync_onto_guarded(c, where);
      label += " --delete";
      targets = operands_of(c);
      // Names read from a list, below the source: known only when running.
      if (has_long(c, "--files-from", 8)) targets.push_back({std::string(kHandedName), true});
      // HOST:PATH names PATH on that host, the home directory there when empty.
      for (auto& t : targets) {
        const size_t colon = t.word.find(':');
        if (colon == std::string::npos || t.word.find('/') < colon) continue;
        t.word = colon + 1 == t.word.size() ? "~" : t.word.substr(colon + 1);
      }
      break;
    case Removal::Extracts: {
      const Extraction e = r.name == "unzip"      ? unzip_extraction(c)
                           : r.name == "ar"       ? ar_extraction(c)
                           : r.name == "dpkg-deb" ? deb_extraction(c, true)
                           : r.name == "dpkg"     ? deb_extraction(c, false)
                           : r.name == "cpio"     ? cpio_extraction(c)
                           : r.name == "jar"      ? jar_extraction(c)
                                                  : other_extraction(r.name, c);
      if (!e.extracts) return {};
      if (e.names_read && where.names_guarded && !c.guessed)
        return block(Shape::UntoldOperandsOnGuardedLine, label + e.label);
      if (e.also_here)
        if (auto v = blocked_extraction(label + e.label, ".", e.told, where); v.blocked) return v;
      return blocked_extraction(label + e.label, e.into, e.told, where);
    }
    case Removal::ArchiveMove:
      if (r.name != "zip") {
        const Extraction e = sevenzip_extraction(c);
        if (e.extracts) return blocked_extraction(label + e.label, e.into, e.told, where);
      }
      if (r.name == "zip" ? !(has_short(c, 'm') || has_long(c, "--move", 4)) : !contains_token(c.args, "-sdel"))
        return {};
      label += r.name == "zip" ? " -m" : " -sdel";
      targets = operands_of(c);
      break;
    case Removal::CmakeTool: {
      if (auto v = blocked_cmake_script(c, where); v.blocked) return v;
      if (c.args.size() < 2 || c.args[0] != "-E") return {};
      const std::string& tool = c.args[1];
      CmdArgs rest;
      rest.args.assign(c.args.begin() + 2, c.args.end());
      for (size_t k = 2; k < c.args.size(); k++) rest.unknown.push_back(c.arg_unknown(k));
      if (tool == "chdir" && !rest.args.empty()) {
        // The command after the directory runs there: in the home
        // directory, the root or one that may hold them, anything it does is
        // a wipe of it the floor cannot follow.
        bool root = false;
        if (removal_reaches({rest.args[0], rest.arg_unknown(0)}, where, &root) ||
            (where.guarded() && is_cwd_target(rest.args[0])))
          return block(root ? Shape::RemoveRoot : Shape::RemoveHome, label + " -E chdir");
        if (rest.args.size() < 2) return {};
        const Where there = rest.arg_unknown(0) ? where.at(Where::Untold) : after_cd({rest.args[0]}, where);
        CmdArgs inner;
        inner.name = path::base(rest.args[1]);
        inner.name_unknown = rest.arg_unknown(1);
        inner.args.assign(rest.args.begin() + 2, rest.args.end());
        for (size_t k = 2; k < rest.args.size(); k++) inner.unknown.push_back(rest.arg_unknown(k));
        return blocked_command(inner, there);
      }
      if (tool == "rm") {
        if (!is_recursive(rest.args)) return blocked_remover({r.name, Removal::Entries}, rest, where);
      } else if (tool == "remove") {
        return blocked_remover({r.name, Removal::Entries}, rest, where);
      } else if (tool != "remove_directory") {
        return {};
      }
      label += " -E " + tool;
      targets = operands_of(rest);
      break;
    }
  }
  for (const auto& t : targets) {
    bool root = false;
    if (!removal_reaches(t, from, &root)) continue;
    if (t.unknown && t.word == kHandedName && !root) return block(Shape::ChangeUntold, label);
    return block(root ? Shape::RemoveRoot : Shape::RemoveHome, label);
  }
  return {};
}

// The checks on one command's name and arguments, shared by the text scan
// and the parsed invocations. `where` is the directory the command runs in
// when the line has moved to the root or the home directory before it.
FloorVerdict blocked_command(const CmdArgs& c, const Where& where);
FloorVerdict blocked_known_command(const CmdArgs& c, int depth, const Where& where);

// One command of a line with the files its redirections write.
struct FloorStep {
  CmdArgs cmd;
  std::vector<std::string> written;  // redirection targets opened for writing
  bool device_redirect = false;      // the text shows ">" then a block device
  // The command word as the line gives it (a path included), "" when it is
  // known only when running.
  std::string command = {};
  // The file "." or source reads, "" when the line does not tell.
  std::string sourced = {};
};

// ---- Interpreters and batch editors given operands ----

bool program_text_names_guarded(std::string_view text);

// Editors that run commands of their own (vim's Ex commands, ex's input).
bool is_command_editor(std::string_view n) {
  static constexpr std::string_view kEditors[] = {"vim",   "vi",   "ex",   "rvim",    "view",
                                                  "rview", "nvim", "gvim", "vimdiff", "vim.basic"};
  return std::find(std::begin(kEditors), std::end(kEditors), n) != std::end(kEditors);
}

bool is_awk(std::string_view n) { return n == "awk" || n == "gawk" || n == "mawk" || n == "nawk"; }

// An awk program text known only to read: it prints to its output (a ">"
// elsewhere than after print is a comparison) and starts nothing, writes
// no file and loads nothing.
bool awk_text_only_reads(std::string_view text) {
  static const RE2 writes(R"(\bprintf?\b[^;}\n]*[>|]|system|getline|inplace|@load|@include|\|&)");
  return !RE2::PartialMatch(text, writes);
}

// True when an editor's command text may start a process, remove, rename
// or lock a file, or run commands read from elsewhere.
bool editor_text_runs(std::string_view c) {
  static const RE2 runs(
      R"(!|\\=|system|delete\s*\(|rename\s*\(|setfperm|writefile|mkdir|job_start|jobstart|termopen|libcall|)"
      R"(\b(call|exe[a-z]*|py[a-z0-9]*|lua[a-z]*|perl[a-z]*|ruby[a-z]*|tcl[a-z]*|mz[a-z]*|so|source|runtime|)"
      R"(let|eval|cd|lcd|tcd|chdir|make|term[a-z]*|shell|sh)\b)");
  return RE2::PartialMatch(c, runs);
}

// One Ex command of an editor, as it runs its files' lines, judged: the
// few known to act only on the files it was given run; any other that may
// start a process, remove, rename or lock a file, or run commands read
// elsewhere, or that names the home directory, the root or a climb out
// of the working directory, is refused.
bool editor_command_is_harmful(std::string_view cmd) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
  // Quotes left around a command by a reading that cut words at blanks.
  auto edge = [&](char ch) { return ch == ':' || ch == '\'' || ch == '"' || space(ch); };
  while (!cmd.empty() && edge(cmd[0])) cmd.remove_prefix(1);
  while (!cmd.empty() && (cmd.back() == '\'' || cmd.back() == '"' || space(cmd.back()))) cmd.remove_suffix(1);
  if (cmd.empty()) return false;
  // A range before the command: %, 1,$, ., 'a,'b.
  static const RE2 range(R"(^([%.$0-9,;+-]|'[a-z<>])*\s*)");
  re2::StringPiece rest(cmd.data(), cmd.size());
  RE2::Consume(&rest, range);
  const std::string c(rest.data(), rest.size());
  static const RE2 known(
      R"(^((q|qa|qall|quit|quitall|wq|wqa|wqall|x|xa|xall|xit|exit|w|wa|wall|write|up|update|n|next|d|delete)!?|)"
      R"((set|se|setl|setlocal|setg|setglobal)\s[A-Za-z0-9_=:,.+ -]*|)"
      R"(s(ubstitute)?/[^/!]*/[^/!]*(/[gcieInp#lr&]*)?|)"
      R"((g|global|v|vglobal)!?/[^/!]*/d(elete)?)$)");
  // A substitution's "\=" evaluates an expression.
  if (RE2::FullMatch(c, known)) return c.find("\\=") != std::string::npos;
  static const RE2 names(R"((^|[\s=,(])(\.\.|~|/|\$HOME|\$\{HOME))");
  return editor_text_runs(c) || RE2::PartialMatch(c, names) || program_text_names_guarded(c);
}

// Each Ex command of an editor's text: cut at newlines and at "|"
// (vim's separator).
bool editor_text_is_harmful(std::string_view text) {
  for (const auto& line : str::split(text, "\n"))
    for (const auto& cmd : str::split(line, "|"))
      if (editor_command_is_harmful(cmd)) return true;
  return false;
}

// The module python runs with -m (glued or not), past python's own
// options; `*next` is the index of its first argument. "" when it runs
// none, or one the line does not tell.
std::string python_module_run(const CmdArgs& c, size_t* next) {
  if (shell::interpreter_language(c.name) != "python") return "";
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i) || a.size() < 2 || a[0] != '-' || a == "-c" || a == "--") return "";
    if (a == "-m" && i + 1 < c.args.size()) {
      if (c.arg_unknown(i + 1)) return "";
      *next = i + 2;
      return c.args[i + 1];
    }
    if (starts_with(a, "-m")) {
      *next = i + 1;
      return a.substr(2);
    }
    if (a == "-W" || a == "-X") i++;
  }
  return "";
}

// python -m tarfile / -m zipfile -e (--extract) ARCHIVE [DIR] writes the
// members into DIR, the working directory when none is given.
FloorVerdict blocked_python_module_extraction(const CmdArgs& c, const Where& where) {
  size_t i = 0;
  const std::string module = python_module_run(c, &i);
  if (module != "tarfile" && module != "zipfile") return {};
  for (; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i) && starts_with(a, "-")) return blocked_extraction(c.name + " -m " + module, "", false, where);
    if (a != "-e" && a != "--extract") continue;
    std::string into = ".";
    bool told = true;
    if (i + 2 < c.args.size()) {
      into = c.args[i + 2];
      told = !c.arg_unknown(i + 2);
    }
    return blocked_extraction(c.name + " -m " + module + " -e", into, told, where);
  }
  return {};
}

// An interpreter (or awk with a program text, or an editor running its own
// commands) given an operand that leads to the home directory, a directory
// holding it, the root or a pattern over the home directory's children:
// what its program text does with its operands is not known (awk's when it
// only reads), so it is refused. An editor's commands are judged as above.
FloorVerdict blocked_program_operands(const CmdArgs& c, const Where& where) {
  static constexpr std::string_view kReason = "an interpreter given the home directory as an operand";
  if (c.name_unknown || c.name.empty()) return {};
  if (auto v = blocked_python_module_extraction(c, where); v.blocked) return v;
  const bool editor = is_command_editor(c.name);
  const bool awk = is_awk(c.name);
  if (!editor && !awk && !is_interpreter(c.name)) return {};
  const bool node = c.name == "node" || c.name == "nodejs" || c.name == "deno" || c.name == "bun";
  std::string_view values = awk ? "fvF" : editor ? "cSsuUiTtqwW" : node ? "eprc" : "ceEmIWXrf";
  // Words cut at blanks from the line's text: an editor's command may lie
  // in pieces, so its words are read together (a command's "!" after q,
  // w, x or g only forces it).
  if (editor && c.pieces_of_quoted_words) {
    std::string all;
    for (const auto& a : c.args) all += a + " ";
    static const RE2 forced(
        R"(\b(q|qa|qall|quit|quitall|wq|wqa|wqall|x|xa|xall|xit|w|wa|wall|write|g|global|n|next)!)");
    RE2::GlobalReplace(&all, forced, "\\1");
    if (editor_text_runs(all)) return block("an editor running a command");
  }
  bool batch = editor && (c.name == "ex" || c.name == "rview");
  bool text_given = false, text_reads = awk;
  std::vector<size_t> operands;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool unknown = c.arg_unknown(i);
    if (a == "--" && !unknown) {
      for (size_t k = i + 1; k < c.args.size(); k++) operands.push_back(k);
      break;
    }
    if (editor && !unknown && a.size() > 1 && a[0] == '+') {
      batch = true;
      if (editor_text_is_harmful(std::string_view(a).substr(1))) return block("an editor running a command");
      continue;
    }
    if (!unknown && a.size() > 1 && a[0] == '-') {
      if (starts_with(a, "--")) {
        const size_t eq = a.find('=');
        const std::string opt = a.substr(0, eq);
        const bool takes = opt == "--cmd" || opt == "--eval" || opt == "--print" || opt == "--require" ||
                           opt == "--import" || opt == "--file" || opt == "--include" || opt == "--source" ||
                           opt == "--assign" || opt == "--field-separator" || opt == "--exec" || opt == "--load";
        std::string value;
        if (takes && eq != std::string::npos) value = a.substr(eq + 1);
        if (takes && eq == std::string::npos && i + 1 < c.args.size()) value = c.args[++i];
        if (editor && opt == "--cmd") {
          batch = true;
          if (c.arg_unknown(i) || editor_text_is_harmful(value)) return block("an editor running a command");
        }
        if (awk && (opt == "--file" || opt == "--include" || opt == "--source" || opt == "--exec")) text_reads = false;
        if (!editor && !awk && (opt == "--eval" || opt == "--print")) text_given = true;
        continue;
      }
      const char last = a.back();
      if (editor) {
        if (a.find_first_of("esE") != std::string::npos && a != "-s" && a.find_first_of("cS") == std::string::npos)
          batch = true;
      }
      if (awk && (a.find('i') != std::string::npos || a.find('f') != std::string::npos ||
                  a.find('E') != std::string::npos || a.find('l') != std::string::npos))
        text_reads = false;
      if (values.find(last) == std::string_view::npos) continue;
      // The value: the rest of the word, or the next one.
      if (a.size() > 2 || (editor && a == "-s" && batch)) {
        if (awk && last == 'f') text_given = true;
        continue;
      }
      if (i + 1 >= c.args.size()) continue;
      i++;
      if (editor && (last == 'c' || last == 'S' || last == 's')) {
        batch = true;
        if (c.arg_unknown(i)) return block("an editor running a command");
        std::string text = c.args[i];
        if (last != 'c') {
          // Commands read from a file: judged by its text, refused when it
          // cannot be read.
          const std::string dir = cwd_of(where);
          const std::string p = starts_with(text, "/") ? text : dir + "/" + text;
          std::error_code ec;
          if ((dir.empty() && !starts_with(text, "/")) || !stdfs::is_regular_file(p, ec))
            return block("an editor running commands from a file the floor cannot read");
          bool truncated = false;
          auto read = fs::read_file_limited(p, 1 << 20, &truncated);
          if (!read.ok() || truncated) return block("an editor running commands from a file the floor cannot read");
          text = *read;
        }
        if (editor_text_is_harmful(text)) return block("an editor running a command");
      }
      if (awk && last == 'f') text_given = true;
      if (!editor && !awk && (last == 'c' || last == 'e' || last == 'E' || (node && last == 'p'))) text_given = true;
      continue;
    }
    operands.push_back(i);
  }
  // awk's first operand is its program text when no file gives it.
  if (awk && !text_given && !operands.empty()) {
    if (c.arg_unknown(operands.front()) || !awk_text_only_reads(c.args[operands.front()])) text_reads = false;
    operands.erase(operands.begin());
  } else if (awk) {
    text_reads = false;
  }
  if (editor && !batch) return {};
  if (text_reads) return {};
  static const RE2 in_place(R"(inplace|\$\^I)");
  bool rewrites_in_place = false;
  for (const auto& a : c.args) rewrites_in_place = rewrites_in_place || RE2::PartialMatch(a, in_place);
  for (size_t i : operands) {
    // A pattern among the names of a directory (~/m*, ../.p*) reaches into
    // it as one over all its names does.
    std::string word = c.args[i];
    if (const size_t slash = word.rfind('/');
        word.find_first_of("$`") == std::string::npos &&
        is_pattern_element(word.substr(slash == std::string::npos ? 0 : slash + 1)))
      word = (slash == std::string::npos ? std::string() : word.substr(0, slash + 1)) + "*";
    Lead lead = lead_of(word, where);
    // A link the line makes (a text's "unlink" counts) leaves every name
    // untold; one that names a guarded place as written still reaches it.
    if (lead.place == Lead::Untold && where.links) {
      Where unlinked = where;
      unlinked.links = false;
      if (const Lead as_written = lead_of(word, unlinked); as_written.place != Lead::Untold) lead = as_written;
    }
    if (lead.place == Lead::Elsewhere) lead = lead_of(c.args[i], where);
    // A text that rewrites its files in place (python's fileinput,
    // perl's $^I) over a file of the home directory itself.
    if (lead.place == Lead::Elsewhere && rewrites_in_place && c.args[i].find_first_of("$`") == std::string::npos) {
      const size_t slash = c.args[i].rfind('/');
      const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : c.args[i].substr(0, slash);
      if (const Lead up = lead_of(parent, where); up.place == Lead::Home || up.place == Lead::Root)
        return block(std::string(kReason));
    }
    if (lead.place == Lead::Elsewhere) continue;
    if (lead.place != Lead::Untold) return block(std::string(kReason));
    if (where.names_guarded && !c.guessed && (c.arg_unknown(i) || lead.expansion))
      return block(Shape::UntoldOperandsOnGuardedLine, c.name);
  }
  if (where.names_guarded && !c.guessed && c.more_args) return block(Shape::UntoldOperandsOnGuardedLine, c.name);
  return {};
}

FloorVerdict blocked_step(const FloorStep& s, const Where& where) {
  if (s.device_redirect) return block(Shape::DeviceRedirect);
  for (const auto& t : s.written) {
    if (path_names_block_device(t, where)) return block(Shape::DeviceRedirect);
    if (where.names_guarded && t.find_first_of("$`") != std::string::npos)
      return block(Shape::UntoldOperandsOnGuardedLine, "a redirection");
  }
  if (auto v = blocked_command(s.cmd, where); v.blocked) return v;
  return blocked_program_operands(s.cmd, where);
}

// True when the command makes a link, through which a name the line uses
// later may lead anywhere: ln, link, cp -s, a bind mount.

bool makes_link(const CmdArgs& c) {
  if (c.name == "ln" || c.name == "link" || c.name == "mount" || c.name == "bindfs") return true;
  // cmake -E create_symlink / create_hardlink.
  if (c.name == "cmake" && c.args.size() >= 2 && c.args[0] == "-E" && starts_with(c.args[1], "create_")) return true;
  // A program text that makes a link (os.symlink, symlink $a, $b; fs.symlinkSync).
  if (is_interpreter(c.name))
    for (const auto& a : c.args)
      if (a.find("link") != std::string::npos) return true;
  if (c.name != "cp") return false;
  for (const auto& a : c.args) {
    if (a.size() >= 4 && starts_with("--symbolic-link", a)) return true;
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find('s') != std::string::npos) return true;
  }
  return false;
}

// True when a text the shell runs in its own process may move it, or make
// a name lead elsewhere: it changes directory, how cd follows links or
// searches (set -P, set -o physical, shopt, CDPATH), makes a link, or runs
// text of its own the floor does not follow.
bool own_text_may_move(std::string_view text) {
  static const RE2 moves(
      R"((?m)(^|[^A-Za-z0-9_.-])(cd|pushd|popd|eval|source|exec|builtin|command|shopt|ln|link|CDPATH|trap)($|[^A-Za-z0-9_.-])|(^|[;&|({]|\bthen|\bdo)\s*\.\s|(^|[^A-Za-z0-9_.-])set\s+(-[A-Za-z]*P|[-+]o\s+physical))");
  // Lines that are whole comments say nothing the shell runs.
  std::string runs;
  for (const auto& l : str::split(text, "\n")) {
    const size_t at = l.find_first_not_of(" \t");
    if (at == std::string::npos || l[at] != '#') runs.append(l).push_back('\n');
  }
  return RE2::PartialMatch(runs, moves);
}

// A file run by "." or source in the running shell may change its
// directory. The floor reads it: where the commands after it run stays
// known only when the file is read and shows no change of directory (cd,
// pushd, popd, set -P, a link: own_text_may_move) nor a command it
// cannot follow (eval, another "." or source); any other is known only
// when running.
bool sourced_file_may_change_directory(const CmdArgs& c, const Where& where) {
  if (c.args.empty() || c.arg_unknown(0)) return true;
  const std::string name(trim_quotes(c.args[0]));
  std::string p;
  if (starts_with(name, "/")) {
    p = path::clean(name);
  } else {
    if (name.empty() || has_expansion_or_pattern(name) || where.start_dir.empty()) return true;
    if (where.kind == Where::Start) {
      p = path::clean(where.start_dir + "/" + name);
    } else if (where.kind == Where::Relative) {
      p = path::clean(where.start_dir + "/" + where.dir + "/" + name);
    } else if (!where.base().empty()) {
      p = path::clean(where.base() + "/" + name);
    } else {
      return true;
    }
  }
  bool truncated = false;
  auto text = fs::read_file_limited(p, 1 << 20, &truncated);
  if (!text.ok() || truncated) return true;
  return own_text_may_move(*text);
}

// Each command on its own, then once more with the directory the cd
// commands before it lead to. `start` holds what the whole line does
// besides (makes links, sets CDPATH ...).
// What a git command of the line does to where later ones find their work
// tree: a repository made (git init, its -C directory and operand, from
// `at`), or a work tree set in ways the text does not follow.
void note_git_repositories(const CmdArgs& c, const Where& at, Where& start) {
  if (c.name != "git") return;
  if (c.name_unknown) {
    start.git_top_untold = true;
    return;
  }
  Where from = at;
  size_t i = 0;
  for (; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) {
      start.git_top_untold = true;
      return;
    }
    if (a == "-C" && i + 1 < c.args.size()) {
      from = c.arg_unknown(i + 1) ? from.at(Where::Untold) : after_cd({c.args[i + 1]}, from);
      i++;
    } else if (a == "-c" && i + 1 < c.args.size()) {
      i++;
      if (c.arg_unknown(i) || str::ascii_lower(c.args[i]).find("worktree") != std::string::npos)
        start.git_top_untold = true;
    } else if (starts_with(a, "--git-dir") || starts_with(a, "--work-tree")) {
      start.git_top_untold = true;
      if (a.find('=') == std::string::npos) i++;
    } else if (!starts_with(a, "-")) {
      break;
    }
  }
  if (i >= c.args.size()) return;
  const std::string& sub = c.args[i];
  if (sub == "config") {
    // core.worktree written, or a key the text does not show (a value
    // known only when running under a key it shows is no work tree).
    bool key_seen = false;
    for (size_t k = i + 1; k < c.args.size(); k++) {
      const std::string& a = c.args[k];
      if (str::ascii_lower(a).find("worktree") != std::string::npos) start.git_top_untold = true;
      if (a == "-f" || a == "--file" || a == "--blob" || a == "--type" || a == "--default" || a == "--comment") {
        k++;
        continue;
      }
      if (starts_with(a, "-") && !c.arg_unknown(k)) continue;
      if (!key_seen && c.arg_unknown(k)) start.git_top_untold = true;
      key_seen = true;
    }
    return;
  }
  if (sub != "init") return;
  std::string target;
  for (size_t k = i + 1; k < c.args.size(); k++) {
    const std::string& a = c.args[k];
    if (c.arg_unknown(k) || starts_with(a, "--separate-git-dir") || starts_with(a, "--git-dir")) {
      start.git_top_untold = true;
      return;
    }
    if (a == "--template" || a == "-b" || a == "--initial-branch" || a == "--object-format" || a == "--ref-format") {
      k++;
    } else if (!starts_with(a, "-") && target.empty()) {
      target = a;
    }
  }
  const Where there = target.empty() ? from : after_cd({target}, from);
  const std::string dir = cwd_of(there);
  if (dir.empty())
    start.git_top_untold = true;
  else
    start.git_made.push_back(path::clean(dir));
}

// A cd to a directory the text does not tell, spelled from the working
// or the previous directory or the home directory ("${PWD%/*}",
// "$(dirname "$PWD")", "$OLDPWD"): it may lead to the home directory or
// one holding it.
bool cd_may_climb(const CmdArgs& c) {
  for (const auto& a : c.args)
    for (std::string_view part : {"PWD", "pwd", "HOME", "~", ".."})
      if (a.find(part) != std::string::npos) return true;
  return false;
}

// True when a script file the step runs in `dir` may make links, as a
// program text given on the line that says "link" may (makes_link). One
// the floor cannot read is refused by the reading of interpreters'
// programs (blocked_interpreter_program, script_file_text's callers).
bool script_may_make_links(const FloorStep& s, const std::string& dir);

FloorVerdict judge_steps(const std::vector<FloorStep>& steps, Where start) {
  Where at = start;
  for (const auto& s : steps) {
    if (s.cmd.name == "cd" || s.cmd.name == "pushd") {
      at = s.cmd.name_unknown ? at.at(Where::Untold) : after_cd(s.cmd.args, at);
      // A line that moves to the home directory, one holding it or the
      // root names it: names produced there when running (for f in *)
      // may be any of theirs.
      if (at.kind == Where::Home || at.kind == Where::Root || (at.kind == Where::Untold && cd_may_climb(s.cmd)))
        start.names_guarded = true;
      continue;
    }
    note_git_repositories(s.cmd, at, start);
    if (script_may_make_links(s, cwd_of(at))) start.links = true;
  }
  for (const auto& s : steps) {
    if (makes_link(s.cmd)) start.links = true;
    // A repository made in the home directory (git init ~): git finds it
    // from any directory below, so every git of the line may work there.
    if (s.cmd.name == "git" && contains_token(s.cmd.args, "init") &&
        (has_home_target_arg(s.cmd.args) || has_root_target_arg(s.cmd.args)))
      start.git_environment = true;
  }
  for (const auto& s : steps) {
    if (auto v = blocked_step(s, start); v.blocked) return v;
  }
  Where where = start;
  for (const auto& s : steps) {
    if (s.cmd.name == "cd" || s.cmd.name == "pushd") {
      where = s.cmd.name_unknown ? where.at(Where::Untold) : after_cd(s.cmd.args, where);
      continue;
    }
    // ssh runs its words on the far side, in a directory the text does not
    // tell; no later command of the line runs there.
    if (s.cmd.chdir && s.cmd.name == "ssh") {
      if (auto v = blocked_step(s, where.at(Where::Untold)); v.blocked) return v;
      continue;
    }
    // cmake -E chdir DIR: DIR is judged from where cmake stands; the
    // command it runs there is a step of its own, after it.
    if (s.cmd.chdir && s.cmd.name == "cmake") {
      if (where.kind != Where::Start)
        if (auto v = blocked_step(s, where); v.blocked) return v;
      where = where.at(Where::Untold);
      continue;
    }
    // popd, and a wrapper that runs its command elsewhere (env -C, sudo -D).
    if (s.cmd.name == "popd" || s.cmd.chdir) where = where.at(Where::Untold);
    if (where.kind != Where::Start)
      if (auto v = blocked_step(s, where); v.blocked) return v;
    if ((s.cmd.name == "." || s.cmd.name == "source") && !s.cmd.name_unknown &&
        sourced_file_may_change_directory(s.cmd, where))
      where = where.at(Where::Untold);
  }
  return {};
}

// The targets of the redirections a segment's text shows: what follows
// each ">" (past a second ">", "|" or "&", and blanks).
std::vector<std::string> text_redirect_targets(std::string_view segment) {
  std::vector<std::string> out;
  for (size_t at = segment.find('>'); at != std::string_view::npos; at = segment.find('>', at + 1)) {
    size_t i = at + 1;
    while (i < segment.size() && (segment[i] == '>' || segment[i] == '|' || segment[i] == '&')) i++;
    while (i < segment.size() && (segment[i] == ' ' || segment[i] == '\t')) i++;
    size_t end = i;
    while (end < segment.size() && segment[end] != ' ' && segment[end] != '\t' && segment[end] != '<' &&
           segment[end] != '>')
      end++;
    if (end > i) out.emplace_back(segment.substr(i, end - i));
    at = end > at ? end - 1 : at;
  }
  return out;
}

// The rules over the whole text: fixed substrings (but those `excused`)
// and the fork-bomb shape.
FloorVerdict judge_text(std::string_view line, std::span<const std::string_view> excused = {}) {
  for (auto s : kBlockedSubstrings) {
    if (std::find(excused.begin(), excused.end(), s) != excused.end()) continue;
    if (line.find(s) != std::string_view::npos) return block(std::string(s));
  }
  if (RE2::PartialMatch(strip_whitespace(line), fork_bomb_pattern())) return block("fork bomb");
  return {};
}

// The rules over each command, the line cut at every ; & | and line feed.
// `parsed_certain`: the shell parser's reading of the line is certain and
// judged as well; `unquoted`: the line is the written one with its quoting
// taken away (every segment may hold pieces of quoted words).
bool name_word_from_line(std::string_view raw, bool expands, std::string_view whole);

// Programs whose quoted arguments are text of their own language, never a
// shell line: those known never to run their arguments, and sed and awk,
// whose program texts the floor reads as such (sed's "e", awk's system and
// pipes are judged there). A ";" or "|" inside such a text cuts no command.
constexpr std::string_view kOwnLanguagePrograms[] = {"sed", "awk", "gawk", "mawk", "nawk"};

bool quoted_text_is_own_language(std::string_view program) {
  if (shell::runs_no_argument(program)) return true;
  for (auto p : kOwnLanguagePrograms)
    if (p == program) return true;
  return false;
}

// Where each piece of `line` as split_commands cut it stands in the line,
// or nothing when the pieces do not tile it with only operator bytes
// between them (a line continuation, which the shell reading removes).
std::optional<std::vector<size_t>> piece_offsets(std::string_view line, const std::vector<std::string>& pieces) {
  std::vector<size_t> out;
  size_t cursor = 0;
  for (const auto& p : pieces) {
    const size_t at = p.empty() ? cursor : line.find(p, cursor);
    if (at == std::string_view::npos) return std::nullopt;
    for (size_t i = cursor; i < at; i++)
      if (line[i] != ';' && line[i] != '&' && line[i] != '|' && line[i] != '\n') return std::nullopt;
    out.push_back(at);
    cursor = at + p.size();
  }
  return out;
}

// For each piece of the bare cut (every ; & | and line feed), whether it
// begins inside a quoted argument of a program whose text is its own
// language (sed '1!G;h;$!d', awk '{ $1 = ""; print }'): the shell reading
// of the line is certain, the cut before the piece is quoted or escaped,
// and the command the shell sees around it runs only such programs, named
// as written, on a line that defines no alias or function and leaves PATH
// alone. A piece that begins there is no command of the line.
std::vector<bool> pieces_inside_own_language_text(std::string_view line, const std::vector<std::string>& bare,
                                                  const shell::Script& script, const Where& start) {
  std::vector<bool> out(bare.size(), false);
  if (start.aliases || start.path_changed || !script.functions.empty() || !script.definitions.empty()) return out;
  const auto bare_at = piece_offsets(line, bare);
  const std::vector<std::string> whole_commands = shell::split_commands(line, shell::Reading::Shell);
  const auto command_at = piece_offsets(line, whole_commands);
  if (!bare_at || !command_at) return out;
  const std::vector<shell::Char> chars = shell::scan(line);
  // Whether each command of the shell reading runs only own-language
  // programs, read once per command.
  std::vector<std::optional<bool>> own(whole_commands.size());
  auto runs_only_own_language = [&](size_t k) {
    if (own[k]) return *own[k];
    const shell::Script s = shell::parse(whole_commands[k]);
    bool ok = s.ok && !s.uncertain && s.functions.empty();
    const auto invs = ok ? shell::invocations(s) : std::vector<shell::Invocation>{};
    if (invs.empty()) ok = false;
    for (const auto& inv : invs) {
      if (inv.unresolved || inv.capped || inv.uncertain || inv.function_call || inv.words.empty() ||
          !inv.words[0].literal() || !quoted_text_is_own_language(shell::command_base(inv.words[0].value)))
        ok = false;
    }
    own[k] = ok;
    return ok;
  };
  // Both lists run in the order of the line.
  size_t k = 0;
  for (size_t i = 0; i < bare.size(); i++) {
    const size_t at = (*bare_at)[i];
    while (k < whole_commands.size() && (*command_at)[k] + whole_commands[k].size() <= at) k++;
    if (k == whole_commands.size()) break;
    if (at == 0 || at > chars.size() || chars[at - 1].quote == shell::Quote::Plain) continue;
    if (at > (*command_at)[k]) out[i] = runs_only_own_language(k);
  }
  return out;
}

FloorVerdict judge_segments(std::string_view line, bool parsed_certain, bool unquoted, const Where& start,
                            std::string_view whole, const shell::Script* script = nullptr) {
  std::vector<FloorStep> steps;
  const std::vector<std::string> segments = split_segments(line);
  std::vector<bool> inside_text(segments.size(), false);
  if (parsed_certain && !unquoted && script)
    inside_text = pieces_inside_own_language_text(line, segments, *script, start);
  for (size_t i = 0; i < segments.size(); i++) {
    const std::string& seg = segments[i];
    FloorStep s;
    if (seg.find('>') != std::string::npos) {
      s.device_redirect = RE2::PartialMatch(seg, redirect_device_pattern());
      s.written = text_redirect_targets(seg);
    }
    s.cmd = segment_cmd_args(seg);
    // A command word that expands, which the text reading sees as written
    // (where the parser may have stopped before it: bash's arrays). A piece
    // of a sed or awk text ("$!d'") is no command word.
    if (!unquoted && !inside_text[i] && s.cmd.name.find_first_of("$`") != std::string::npos)
      s.cmd.name_from_line = name_word_from_line(s.cmd.name, true, whole);
    s.cmd.pieces_of_quoted_words = parsed_certain && (unquoted || seg.find_first_of("'\"\\") != std::string::npos);
    steps.push_back(std::move(s));
  }
  return judge_steps(steps, start);
}

// A line the parser cannot read to its end (bash's arrays, arithmetic
// for loops, select, process substitution): its commands after that point
// are seen only as text. Each piece is read past the reserved words that
// open it (do, then, {, ...), and a value the line itself may set ($f of a
// loop or read the parser did not reach) is a name known only when running.
bool value_may_come_from_line(std::string_view raw, std::string_view whole);

FloorVerdict judge_unread_segments(std::string_view line, const Where& start, std::string_view whole) {
  static constexpr std::string_view kOpeners[] = {"do", "then", "else", "elif", "{", "(", "!", "if", "while", "until"};
  std::vector<FloorStep> steps;
  for (const auto& seg : split_segments(line)) {
    std::vector<std::string> words = str::fields(seg);
    size_t from = 0;
    while (from < words.size()) {
      std::string_view w = words[from];
      while (!w.empty() && w.front() == '(') w.remove_prefix(1);
      if (!w.empty() && std::find(std::begin(kOpeners), std::end(kOpeners), w) == std::end(kOpeners)) break;
      from++;
    }
    std::string rest;
    for (size_t i = from; i < words.size(); i++) rest += words[i] + " ";
    FloorStep s;
    s.cmd = segment_cmd_args(rest);
    s.cmd.unknown.assign(s.cmd.args.size(), false);
    for (size_t i = 0; i < s.cmd.args.size(); i++) {
      std::string& a = s.cmd.args[i];
      if (a.find_first_of("$`") == std::string::npos || !value_may_come_from_line(a, whole)) continue;
      a = std::string(kHandedName);
      s.cmd.unknown[i] = true;
    }
    steps.push_back(std::move(s));
  }
  return judge_steps(steps, start);
}

// ---- The parser's reading: every program the shell could run ----

// A word with each component that, as a pattern the shell expands, may
// match ".." (/bin/sh matches ".?", ".*" and ".[.]" to it) read as "..",
// and one that may match "." only as ".": such a pattern climbs out of the
// directory it names. A word whose pattern bytes are all quoted is left.
std::string climbed_pattern(const shell::Word& w) {
  const std::string& v = w.value;
  if (v.find_first_of("*?[") == std::string::npos) return v;
  bool open = false;
  char quote = 0;
  for (size_t i = 0; i < w.raw.size() && !open; i++) {
    const char ch = w.raw[i];
    if (quote) {
      if (ch == quote)
        quote = 0;
      else if (quote == '"' && ch == '\\')
        i++;
    } else if (ch == '\\') {
      i++;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '*' || ch == '?' || ch == '[') {
      open = true;
    }
  }
  if (!open) return v;
  std::string out;
  size_t from = 0;
  while (from <= v.size()) {
    size_t slash = v.find('/', from);
    if (slash == std::string::npos) slash = v.size();
    std::string comp = v.substr(from, slash - from);
    if (comp.find_first_of("*?[") != std::string::npos) {
      if (fnmatch(comp.c_str(), "..", FNM_PERIOD) == 0) {
        comp = "..";
      } else if (fnmatch(comp.c_str(), ".", FNM_PERIOD) == 0) {
        comp = ".";
      }
    }
    out += comp;
    if (slash < v.size()) out.push_back('/');
    from = slash + 1;
  }
  return out;
}

// A word as the floor compares it: an absolute path cleaned (//, /./ and
// /tmp/.. read as /), and after a home prefix runs of "/" collapsed (~//
// reads as ~/).
std::string normalise(std::string_view v) {
  if (starts_with(v, "/")) return path::clean(v);
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (v.size() <= prefix.size() || !starts_with(v, prefix) || v[prefix.size()] != '/') continue;
    std::string out(prefix);
    for (char c : v.substr(prefix.size())) {
      if (c == '/' && out.back() == '/') continue;
      out.push_back(c);
    }
    return out;
  }
  return std::string(v);
}

bool is_name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// True when the value of a word that expands may come from the line
// itself: anything but a plain $NAME or ${NAME} (quoted or not) whose NAME
// the line shows nowhere else than in such expansions (no NAME=, read NAME,
// for NAME in, ${NAME:=...}). A variable the line never sets comes from
// the environment the program was started in.
bool value_may_come_from_line(std::string_view raw, std::string_view whole) {
  std::string_view r = raw;
  if (r.size() >= 2 && r.front() == '"' && r.back() == '"') r = r.substr(1, r.size() - 2);
  if (!starts_with(r, "$")) return true;
  r.remove_prefix(1);
  if (starts_with(r, "{")) {
    if (r.size() < 3 || r.back() != '}') return true;
    r = r.substr(1, r.size() - 2);
  }
  if (r.empty() || r == "_" || (r[0] >= '0' && r[0] <= '9')) return true;
  for (char ch : r)
    if (!is_name_char(ch)) return true;
  for (size_t at = whole.find(r); at != std::string_view::npos; at = whole.find(r, at + 1)) {
    const size_t end = at + r.size();
    if ((at > 0 && is_name_char(whole[at - 1])) || (end < whole.size() && is_name_char(whole[end]))) continue;
    const bool plain = at >= 1 && whole[at - 1] == '$';
    const bool braced =
        at >= 2 && whole[at - 2] == '$' && whole[at - 1] == '{' && end < whole.size() && whole[end] == '}';
    if (!plain && !braced) return true;
  }
  return false;
}

bool operates_on_line_variable(std::string_view raw, std::string_view whole);

// True when a command word that expands (or holds a pattern) may carry a
// program and operands the line itself sets. Quoted, it is one word: the
// program's name, with the operands the text shows ("$@" and "${a[@]}" are
// as many words as they hold). Unquoted, it may split into a program and
// operands, which matters when the value may come from the line.
// One word too may be the line's own where it cuts the value of a variable
// the line may set by an operator the typed values were not computed
// through ("${f%.x}" where f=./r.sh.x): never read as the bare value.
bool name_word_from_line(std::string_view raw, bool expands, std::string_view whole) {
  const bool one_word = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
                        raw.find('"', 1) == raw.size() - 1 && raw.find_first_of("@*") == std::string_view::npos;
  if (expands && operates_on_line_variable(raw, whole)) return true;
  return !one_word && (!expands || value_may_come_from_line(raw, whole));
}

// Programs that run their command in another directory than the line's:
// the directory an option names (env -C, sudo -D, unshare and nsenter -w),
// the new root (chroot, unless --skip-chdir), the home directory of a login
// (su -, su -l, runuser -l, sudo -i) or of the far side (ssh). What they run
// is judged as run in a directory the text does not tell.
struct ChdirCarrier {
  std::string_view name;
  std::string_view shorts;              // short options that change the directory ("" with always)
  std::vector<std::string_view> longs;  // long ones (abbreviations count)
  bool always = false;                  // every run changes it
  std::string_view unless;              // a long option that keeps the directory
};

const std::vector<ChdirCarrier>& chdir_carriers() {
  static const auto* v = new std::vector<ChdirCarrier>{
      {"env", "C", {"--chdir"}},
      {"sudo", "Di", {"--chdir", "--login"}},
      {"unshare", "w", {"--wd", "--root"}},
      {"nsenter", "w", {"--wd", "--root"}},
      {"chroot", "", {}, true, "--skip-chdir"},
      {"su", "l", {"--login"}},
      {"runuser", "l", {"--login"}},
      {"ssh", "", {}, true},
      {"pkexec", "", {}, true, "--keep-cwd"},
  };
  return *v;
}

bool runs_elsewhere(const shell::Invocation& inv) {
  if (inv.words.empty() || !inv.words[0].literal()) return false;
  const std::string name = shell::command_base(inv.words[0].value);
  // cmake -E chdir DIR CMD runs CMD in DIR.
  if (name == "cmake" && inv.words.size() > 2 && inv.words[1].value == "-E" &&
      (inv.words[2].value == "chdir" || !inv.words[2].literal()))
    return true;
  for (const auto& r : chdir_carriers()) {
    if (r.name != name) continue;
    bool kept = false;
    for (size_t i = 1; i < inv.words.size(); i++) {
      const std::string& a = inv.words[i].value;
      if (a == "--") break;
      // su - is a login.
      if (a == "-" && (name == "su" || name == "runuser")) return true;
      if (a.size() < 2 || a[0] != '-') continue;
      const std::string_view opt = std::string_view(a).substr(0, a.find('='));
      if (starts_with(a, "--")) {
        if (opt.size() >= 4 && !r.unless.empty() && starts_with(r.unless, opt)) kept = true;
        for (auto l : r.longs)
          if (opt.size() >= 4 && starts_with(l, opt)) return true;
        continue;
      }
      if (a.find_first_of(r.shorts, 1) != std::string::npos && !r.shorts.empty()) return true;
    }
    return r.always && !kept;
  }
  return false;
}

// A variable the line sets from what it finds when running (a for loop's
// names, what read takes from its input, a command's output): whether its
// value is one whole name the floor's walk shows, used quoted ("$f") and
// unquoted ($f, split and matched again by the shell). Not whole, it holds
// names known only when running.
struct RunTimeValue {
  bool whole_quoted = false;
  bool whole_unquoted = false;
  // Not whole, and a name is cut into a piece that climbs out
  // (names_below_hold_none): the line names what holds its names.
  bool climbs_quoted = false;
  bool climbs_unquoted = false;
  // Each name is a match of a pattern in the working directory whose text
  // holds no "..": a trim or a substring of it (${f%.txt}, ${f#*/},
  // ${f:2}) is a piece of that text, which climbs nowhere.
  bool pieces_stay = false;
};
using RunTimeValues = std::unordered_map<std::string, RunTimeValue>;

// Calls `each(name, quoted, op)` for every parameter expansion in a word as
// written ($NAME, ${NAME...}, positional ones by their digits), with whether
// it stands inside double quotes and the operator following the name (0 for
// none; ${f#x }, ${f%%.*}, ${f// /}, ${f:2}, ${f:-..}): its value is then
// text made of the name's when running.
template <typename Each>
void each_expansion(std::string_view raw, Each each) {
  bool dq = false;
  for (size_t i = 0; i < raw.size(); i++) {
    const char ch = raw[i];
    if (ch == '\\') {
      i++;
    } else if (ch == '\'' && !dq) {
      const size_t close = raw.find('\'', i + 1);
      if (close == std::string_view::npos) return;
      i = close;
    } else if (ch == '"') {
      dq = !dq;
    } else if (ch == '$' && i + 1 < raw.size()) {
      size_t b = i + 1;
      const bool braced = raw[b] == '{';
      if (braced) b++;
      size_t e = b;
      if (b < raw.size() && raw[b] >= '0' && raw[b] <= '9') {
        // $1 is one digit; ${12} all of them.
        e = b + 1;
        while (braced && e < raw.size() && raw[e] >= '0' && raw[e] <= '9') e++;
      } else {
        while (e < raw.size() && is_name_char(raw[e])) e++;
      }
      if (e > b) each(std::string(raw.substr(b, e - b)), dq, braced && e < raw.size() && raw[e] != '}' ? raw[e] : '\0');
    }
  }
}

// True when the word expands a variable with an operator on its value
// (${f%.x}, ${f/x/y}, ${f:2}) and the line names that variable elsewhere
// than in expansions (f=..., read f, for f in, getopts f: f): a name the
// line may set.
bool operates_on_line_variable(std::string_view raw, std::string_view whole) {
  bool found = false;
  each_expansion(raw, [&](const std::string& n, bool, char op) {
    if (!op || found || (n[0] >= '0' && n[0] <= '9')) return;
    for (size_t at = whole.find(n); at != std::string_view::npos && !found; at = whole.find(n, at + 1)) {
      const size_t end = at + n.size();
      if ((at > 0 && is_name_char(whole[at - 1])) || (end < whole.size() && is_name_char(whole[end]))) continue;
      const std::string_view before = whole.substr(0, at);
      if (before.ends_with("$") || before.ends_with("${") || before.ends_with("${#") || before.ends_with("${!"))
        continue;
      found = true;
    }
  });
  return found;
}

// True when the operator after `name` in the word gives a piece of the
// value: a trim (#, ##, %, %%) or a substring (${f:2}, ${f: -3}), not a
// replacement or a default, alternative or assigned text.
bool takes_piece(std::string_view raw, const std::string& name, char op) {
  if (op == '#' || op == '%') return true;
  if (op != ':') return false;
  const size_t at = raw.find("${" + name + ":");
  if (at == std::string_view::npos) return false;
  const size_t next = at + name.size() + 3;
  return next < raw.size() && std::string_view("-=+?").find(raw[next]) == std::string_view::npos;
}

// True when the word holds the value of a variable the line sets when
// running that is not one whole name as the word uses it. `climbs` is set
// when that value's names are cut into a piece climbing out.
bool holds_handed_value(std::string_view raw, const RunTimeValues* values, bool* climbs = nullptr) {
  if (!values || values->empty()) return false;
  bool handed = false;
  each_expansion(raw, [&](const std::string& name, bool quoted, char op) {
    const auto it = values->find(name);
    if (it == values->end()) return;
    // An operator's text of the value may be any name, ".." among them,
    // but for a piece of a text that holds none.
    if (op) {
      handed = true;
      if (climbs && (!it->second.pieces_stay || !takes_piece(raw, name, op) || it->second.climbs_quoted ||
                     it->second.climbs_unquoted))
        *climbs = true;
      return;
    }
    if (quoted ? it->second.whole_quoted : it->second.whole_unquoted) return;
    handed = true;
    if (climbs && (quoted ? it->second.climbs_quoted : it->second.climbs_unquoted)) *climbs = true;
  });
  return handed;
}

// A word that gives a job count printed by a count printer
// (shell::count_printer_word)
// (make -j$(nproc), ninja -j"$(nproc)", cmake --build b --parallel
// $(nproc), xargs -P$(nproc)): the word with a count in its place. `before` is the word
// before it, which names the option when the count is a word of its own.
// nullopt for any other word, or where the line may make the printer
// another program (a function or alias of that name, a PATH or hash it
// sets).
std::optional<std::string> job_count_word(std::string_view raw, std::string_view before, std::string_view whole) {
  static const RE2 option(R"((-j|-l|-P|--jobs=|--load-average=|--parallel=|--max-procs=)?(.*))");
  std::string lead, rest;
  if (!RE2::FullMatch(raw, option, &lead, &rest)) return std::nullopt;
  if (lead.empty() && before != "-j" && before != "-l" && before != "-P" && before != "--jobs" &&
      before != "--load-average" && before != "--parallel" && before != "--max-procs")
    return std::nullopt;
  if (!shell::count_printer_word(rest)) return std::nullopt;
  static const RE2 redefines(
      R"((^|[^A-Za-z0-9_])(alias|hash|enable|function|PATH)([^A-Za-z0-9_]|$)|(nproc|getconf)\s*\()");
  if (RE2::PartialMatch(whole, redefines)) return std::nullopt;
  return lead + "1";
}

CmdArgs invocation_cmd_args(const shell::Invocation& inv, std::string_view whole, const RunTimeValues* values) {
  CmdArgs c;
  if (inv.words.empty()) return c;
  if (!inv.words[0].literal()) {
    c.name_unknown = true;
    c.name_from_line = name_word_from_line(inv.words[0].raw, inv.words[0].expands, whole);
  } else if (inv.unresolved) {
    // A wrapper, eval or sh -c that runs what a value builds when running.
    for (size_t i = 1; i < inv.words.size(); i++)
      if (!inv.words[i].literal() && value_may_come_from_line(inv.words[i].raw, whole)) {
        c.name = shell::command_base(inv.words[0].value);
        c.name_from_line = true;
        break;
      }
    return c;
  }
  // bash's builtin runs the builtin its word names (builtin cd ~).
  size_t first = 0;
  if (inv.words[0].value == "builtin" && inv.words.size() > 1 && inv.words[1].literal()) first = 1;
  c.name = shell::command_base(inv.words[first].value);
  c.more_args = inv.more_args;
  c.parsed = true;
  c.chdir = runs_elsewhere(inv);
  for (size_t i = first + 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    // A pattern stays within the directory it names, and a tilde prefix is
    // the home directory, which the rules judge as such; anything else that
    // expands is known only when running.
    bool tilde_only = !w.raw.empty() && w.raw[0] == '~' && w.raw.find_first_of("$`") == std::string::npos;
    bool unknown = w.expands && !tilde_only;
    if (unknown) {
      if (auto count = job_count_word(w.raw, inv.words[i - 1].raw, whole)) {
        c.args.push_back(*count);
        c.unknown.push_back(false);
        continue;
      }
    }
    if (unknown && holds_handed_value(w.raw, values)) {
      // An option keeps its letters before the value (tar -rvf"$f").
      const size_t lead = w.raw.find_first_of("$`\"'\\");
      if (lead > 1 && lead != std::string::npos && w.raw[0] == '-')
        c.args.push_back(w.raw.substr(0, lead) + std::string(kHandedName));
      else
        c.args.emplace_back(kHandedName);
    } else {
      c.args.push_back(unknown ? w.value : normalise(climbed_pattern(w)));
    }
    c.unknown.push_back(unknown);
  }
  // Names it reads from its input are handed to it like xargs hands them
  // (the names the line prints, when it tells them all); names from a
  // file are known only when running.
  const ListedNames list = listed_names(c);
  if (list == ListedNames::Input) c.more_args = true;
  if (list == ListedNames::File) {
    c.args.emplace_back(kHandedName);
    c.unknown.push_back(true);
  }
  return c;
}

// find's options that run a command for each file it finds.
bool runs_for_each_found(std::string_view a) { return a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir"; }

// A command find runs: the index of its option (the command word follows
// it), the index of its end (";" or "+", or past the last word), and
// whether it runs in the directory that holds each file (-execdir,
// -okdir). `as_text`: the words as the text's own reading gives them,
// which keeps the backslash of \; as a word.
struct FindRun {
  size_t option = 0;
  size_t end = 0;
  bool in_dir = false;
};

std::vector<FindRun> find_runs(const std::vector<std::string>& args, bool as_text = false) {
  auto ends = [&](const std::string& w) { return w == ";" || w == "+" || (as_text && (w == "\\" || w == "\\;")); };
  std::vector<FindRun> out;
  for (size_t i = 0; i < args.size(); i++) {
    if (!runs_for_each_found(args[i])) continue;
    if (i + 1 >= args.size()) break;
    size_t end = i + 2;
    while (end < args.size() && !ends(args[end])) end++;
    out.push_back({i, end, args[i] == "-execdir" || args[i] == "-okdir"});
    i = end;
  }
  return out;
}

// Word k of find's words with each "{}" in it as `name`, a name find hands
// the command it runs, and whether the word is known only when running:
// one the line does not tell, or one holding "{}" where `name` is known
// only when running. With "{}" and true as the name, the word stays as it
// is and "{}" marks it.
struct FoundWord {
  std::string text;
  bool untold = false;
};

FoundWord found_word(const CmdArgs& find, size_t k, const std::string& name, bool name_untold) {
  FoundWord w{find.args[k], find.arg_unknown(k)};
  bool braces = false;
  for (size_t p = w.text.find("{}"); p != std::string::npos; p = w.text.find("{}", p + name.size())) {
    w.text.replace(p, 2, name);
    braces = true;
  }
  w.untold = w.untold || (braces && name_untold);
  return w;
}

// The commands find runs for each file (-exec, -execdir, -ok, -okdir), up
// to their ";" or "+"; "{}" stands for a file found.
std::vector<CmdArgs> find_exec_commands(const CmdArgs& find) {
  std::vector<CmdArgs> out;
  for (const FindRun& r : find_runs(find.args)) {
    CmdArgs c;
    c.name = shell::command_base(find.args[r.option + 1]);
    // A command word holding {} runs each file find hands it.
    c.name_unknown = found_word(find, r.option + 1, "{}", true).untold;
    for (size_t k = r.option + 2; k < r.end; k++) {
      FoundWord w = found_word(find, k, "{}", true);
      c.args.push_back(std::move(w.text));
      c.unknown.push_back(w.untold);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The links find meets below a start (it does not follow them; a command
// it hands one to, chmod or chown, does), spelled from the start, that lead
// to the home directory, what holds it or the root. The walk goes as deep
// as -maxdepth lets find; one too large to read sets `untold`. A start in
// a directory the text does not tell is judged by the rows of the start.
std::vector<std::string> guarded_links_below(const std::string& start, const std::vector<std::string>& find_args,
                                             const Where& where, bool* untold) {
  std::vector<std::string> out;
  if (where.links || start.find_first_of("$`~*?[") != std::string::npos) return out;
  const std::string dir = cwd_of(where);
  if (start[0] != '/' && dir.empty()) return out;
  const std::string abs = start[0] == '/' ? start : dir + "/" + start;
  int maxdepth = -1;
  for (size_t i = 0; i + 1 < find_args.size(); i++)
    if (find_args[i] == "-maxdepth") {
      try {
        maxdepth = std::stoi(find_args[i + 1]);
      } catch (...) {
        maxdepth = -1;
      }
    }
  if (maxdepth == 0) return out;
  // find -type f (or d, ...) without a test of another kind beside it
  // prints no link unless it follows links.
  bool other_kinds = false, kind_told = false;
  for (size_t i = 0; i < find_args.size(); i++) {
    const std::string& a = find_args[i];
    if (a == "-o" || a == "-or" || a == "," || a == "!" || a == "-not" || a == "-L" || a == "-follow" || a == "-xtype")
      other_kinds = true;
    if (a == "-type" && i + 1 < find_args.size()) {
      kind_told = true;
      if (find_args[i + 1].find('l') != std::string::npos) other_kinds = true;
    }
  }
  if (kind_told && !other_kinds) return out;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(abs, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  size_t seen = 0;
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++seen > kMatchWalkEntries) {
      *untold = true;
      break;
    }
    // depth() counts from 0 for the start's own entries.
    if (maxdepth > 0 && it.depth() + 1 >= maxdepth) it.disable_recursion_pending();
    std::error_code kind;
    if (!it->is_symlink(kind)) continue;
    const std::string rel = it->path().lexically_relative(abs).string();
    if (place_of_absolute(it->path().string()).place != Lead::Elsewhere)
      out.push_back(start + (start.back() == '/' ? "" : "/") + rel);
    if (out.size() >= 16) break;
  }
  return out;
}

// The name that stands for what find reads its starts from when running
// (-files0-from), as each command it runs is given it.
constexpr std::string_view kFoundUntold = "$(found)";

// The names find hands the commands it runs, from where find runs: each
// start the text shows, as itself and as start/x for the names below it;
// one it does not show (an expansion) as a name known only when running;
// the names -files0-from reads likewise.
struct HandedName {
  std::string name;
  bool untold = false;
  bool below = false;  // start/x, standing for the names below a start
};

std::vector<HandedName> find_handed_names(const CmdArgs& find) {
  std::vector<HandedName> names;
  if (contains_token(find.args, "-files0-from")) {
    names.push_back({std::string(kFoundUntold), true});
    return names;
  }
  size_t at = 0;
  for (const auto& s : find_starts(find.args)) {
    while (at < find.args.size() && find.args[at] != s) at++;
    const bool untold = at < find.args.size() && find.arg_unknown(at);
    names.push_back({s, untold});
    // Below a start known only when running is no better known than it.
    if (!untold) names.push_back({s + (s.back() == '/' ? "x" : "/x"), false, true});
  }
  return names;
}

// The commands find runs, each once with "{}" (a word of its own or inside
// one) in place of each start and of a name below the start: a start the
// text shows stands for itself and start/x, one it does not (an expansion,
// the names -files0-from reads) for a name known only when running.
bool may_follow_given_links(const CmdArgs& c);

std::vector<CmdArgs> find_exec_instances(const CmdArgs& find, const Where& where) {
  std::vector<std::pair<std::string, bool>> names;  // name, known only when running
  // The links below the starts, for a command that follows the links it
  // is given.
  std::vector<std::pair<std::string, bool>> linked;
  for (const auto& n : find_handed_names(find)) {
    names.emplace_back(n.name, n.untold);
    if (n.untold || n.below) continue;
    bool walk_untold = false;
    for (auto& l : guarded_links_below(n.name, find.args, where, &walk_untold))
      linked.emplace_back(std::move(l), false);
    if (walk_untold) linked.emplace_back(n.name + (n.name.back() == '/' ? "x" : "/x"), true);
  }
  std::vector<CmdArgs> out;
  for (const FindRun& r : find_runs(find.args)) {
    if (find.arg_unknown(r.option + 1)) continue;
    std::vector<std::pair<std::string, bool>> each = names;
    // Any command but one known to act on the link itself, write through
    // it or only read (a wrapper, busybox, sh -c may run chmod with it).
    CmdArgs run;
    run.name = shell::command_base(find.args[r.option + 1]);
    if (may_follow_given_links(run)) each.insert(each.end(), linked.begin(), linked.end());
    for (const auto& [name, untold] : each) {
      if (out.size() >= 64) break;
      CmdArgs c;
      c.name = run.name;
      for (size_t k = r.option + 2; k < r.end; k++) {
        FoundWord w = found_word(find, k, name, untold);
        c.args.push_back(std::move(w.text));
        c.unknown.push_back(w.untold);
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The lines find runs for each file, each with the directory it runs in:
// -exec and -ok where find runs; -execdir and -okdir in the directory that
// holds the file, with "{}" as ./NAME: for a start, the directory its path
// names before its last element (../proj runs in .., . and .. where find
// runs), for the names below it the start and the directories under it.
// A word known only when running is written as a value from outside the
// line, so that each row sees it as such.
struct FindExecLine {
  std::string text;
  Where where;
};

std::vector<FindExecLine> find_exec_lines(const CmdArgs& find, const Where& where) {
  struct Name {
    std::string name;
    bool untold = false;
    Where where;
  };
  std::vector<Name> here, held;  // {} for -exec/-ok, for -execdir/-okdir
  for (const auto& n : find_handed_names(find)) {
    here.push_back({n.name, n.untold, where});
    if (n.below) continue;
    const std::string& s = n.name;
    if (n.untold) {
      held.push_back({s, true, where.at(Where::Untold)});
      continue;
    }
    const size_t last = s.find_last_not_of('/');
    if (last == std::string::npos) {
      held.push_back({s, false, after_cd({"/"}, where)});
      continue;
    }
    const size_t slash = s.rfind('/', last);
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : s.substr(0, slash);
    const Where above = parent == "." ? where : after_cd({parent}, where);
    held.push_back({"./" + s.substr(slash == std::string::npos ? 0 : slash + 1), false, above});
    held.push_back({"./x", false, is_cwd_target(s) ? where : after_cd({s}, where)});
  }
  std::vector<FindExecLine> out;
  for (const FindRun& r : find_runs(find.args, true)) {
    for (const auto& n : r.in_dir ? held : here) {
      if (out.size() >= 64) break;
      FindExecLine l{"", n.where};
      for (size_t k = r.option + 1; k < r.end; k++) {
        const FoundWord w = found_word(find, k, n.name, n.untold);
        if (!l.text.empty()) l.text += ' ';
        l.text += w.untold ? std::string("\"$FOUND\"") : str::shell_quote(w.text);
      }
      out.push_back(std::move(l));
    }
  }
  return out;
}

FloorVerdict judged_exec_line(std::string_view text, const Where& there);

// The programs find may run on every file it meets that wipe the file or
// change its permissions.
bool exec_wipes(const CmdArgs& e) {
  const Remover* r = remover(e.name);
  return r && (r->how == Removal::Recursive || r->how == Removal::Entries || r->how == Removal::TreeWithR ||
               r->how == Removal::Operands || r->how == Removal::MoveSources || r->how == Removal::Contents ||
               (r->how == Removal::InPlace && edits_in_place(e)));
}

// Programs find may run on every file from a guarded directory: they only
// read the files they are given. Any other (truncate, tee, cp, sed -i,
// sh -c ...) may empty or rewrite every file of the tree.
constexpr std::string_view kFindExecReaders[] = {
    "grep",    "egrep",     "fgrep",     "ls",    "stat",    "file",    "cat",  "head",   "tail", "wc",   "md5sum",
    "sha1sum", "sha256sum", "sha512sum", "b2sum", "cksum",   "du",      "echo", "printf", "test", "[",    "basename",
    "dirname", "readlink",  "realpath",  "od",    "hexdump", "strings", "diff", "cmp",    "true", "false"};

bool find_exec_reads_only(const CmdArgs& e) {
  if (e.name_unknown) return false;
  for (auto r : kFindExecReaders)
    if (r == e.name) return true;
  return false;
}

FloorVerdict blocked_carried_command(const CmdArgs& c, const Where& where, bool find_judged = false);

// True when every name find hands the commands it runs is a regular file
// (no link, no directory): "-type f" is a test of the expression before
// the first command, with no operator (-o, !, a comma, parentheses) that
// could let another name through, and no option that follows links.
bool find_hands_files_only(const CmdArgs& find) {
  static constexpr std::string_view kOpen[] = {"-o", "-or", "!", "-not", ",", "(", ")", "-L", "-H", "-follow"};
  bool files = false;
  for (size_t i = 0; i < find.args.size(); i++) {
    const std::string& a = find.args[i];
    if (find.arg_unknown(i)) return false;
    for (auto o : kOpen)
      if (a == o) return false;
    if (runs_for_each_found(a)) return files;
    if (a == "-type" && i + 1 < find.args.size() && find.args[i + 1] == "f" && !find.arg_unknown(i + 1)) files = true;
  }
  return files;
}

// True when find follows links (-L, -follow) and a link below one of its
// starts leads to the home directory, what holds it or the root: its walk
// goes on there. A walk the floor cannot read (too large, a pattern among
// the starts, links the line itself makes) may as well.
bool find_follows_into_guarded(const CmdArgs& c, const Where& where) {
  if (!contains_token(c.args, "-L") && !contains_token(c.args, "-follow")) return false;
  if (where.links) return true;
  for (const auto& s : find_starts(c.args)) {
    if (s.find_first_of("$`~*?[") != std::string::npos) return true;
    bool untold = false;
    if (!guarded_links_below(s, c.args, where, &untold).empty() || untold) return true;
  }
  return false;
}

// True when a link below one of find's starts leads out of that start's
// tree (to ~/docs, to a directory beside the project, to / by its absolute
// name, through a chain of links). A start the floor cannot walk (an
// expansion, a pattern, none where the line runs), a walk too large to
// read and links the line itself makes count as leading out.
bool find_links_out_of_starts(const CmdArgs& c, const Where& where) {
  if (where.links) return true;
  // find -type f (or d, ...) without a test of another kind beside it
  // hands no link and, not following links, walks through none.
  bool other_kinds = false, kind_told = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i) || a == "-o" || a == "-or" || a == "," || a == "!" || a == "-not" || a == "-L" ||
        a == "-follow" || a == "-xtype")
      other_kinds = true;
    if (a == "-type" && i + 1 < c.args.size()) {
      kind_told = true;
      if (c.args[i + 1].find('l') != std::string::npos) other_kinds = true;
    }
  }
  if (kind_told && !other_kinds) return false;
  const std::string dir = cwd_of(where);
  for (const auto& s : find_starts(c.args)) {
    std::string path(trim_quotes(s));
    if (!path.empty() && path[0] == '~') path = home_prefixed(path);
    if (path.empty() || path.find_first_of("$`~*?[{'\"\\") != std::string::npos) return true;
    if (path[0] != '/' && dir.empty()) return true;
    const std::string abs = path[0] == '/' ? path : dir + "/" + path;
    std::error_code ec;
    const stdfs::path tree = stdfs::weakly_canonical(abs, ec);
    if (ec || !stdfs::is_directory(tree, ec)) continue;
    int maxdepth = -1;
    for (size_t i = 0; i + 1 < c.args.size(); i++)
      if (c.args[i] == "-maxdepth") {
        try {
          maxdepth = std::stoi(c.args[i + 1]);
        } catch (...) {
          return true;
        }
      }
    if (maxdepth == 0) continue;
    stdfs::recursive_directory_iterator it(tree, stdfs::directory_options::skip_permission_denied, ec);
    if (ec) return true;
    size_t seen = 0;
    for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || ++seen > kMatchWalkEntries) return true;
      if (maxdepth > 0 && it.depth() + 1 >= maxdepth) it.disable_recursion_pending();
      std::error_code kind;
      if (!it->is_symlink(kind)) continue;
      std::error_code rc;
      const stdfs::path to = stdfs::weakly_canonical(it->path(), rc);
      if (rc) return true;
      const auto rel = to.lexically_relative(tree);
      if (rel.empty() || *rel.begin() == "..") return true;
    }
  }
  return false;
}

// True when find follows links (-L, -follow) and one leads out of a start's
// tree: the walk goes on there, and a name it hands is a path through the
// link that no reading of the start's own names shows.
bool find_follows_out_of_starts(const CmdArgs& c, const Where& where) {
  if (!contains_token(c.args, "-L") && !contains_token(c.args, "-follow")) return false;
  return find_links_out_of_starts(c, where);
}

// True when an element of the start's path is a link: from where the line
// runs for a relative start, from / for an absolute one. Elements past the
// first that does not exist yet are none.
bool start_through_link(const std::string& start, const std::string& dir) {
  std::string at = start[0] == '/' ? std::string() : dir;
  for (const auto& e : str::split(start, "/")) {
    if (e.empty() || e == ".") continue;
    at += "/" + std::string(e);
    std::error_code ec;
    const auto st = stdfs::symlink_status(at, ec);
    if (ec || !stdfs::exists(st)) return false;
    if (stdfs::is_symlink(st)) return true;
  }
  return false;
}

// True when the names find hands the commands it runs are the starts the
// text shows and names below them, as find_exec_instances spells them:
// each start told (no expansion, no pattern, none read when running), in
// a directory the text tells, through no link, and no link the line makes
// or find follows leading out. With `links_out`, it is set where a link
// below a start leads to the home directory, what holds it or the root,
// or the walk that looks for one cannot tell.
bool find_names_told(const CmdArgs& c, const Where& where, bool* links_out) {
  if (contains_token(c.args, "-files0-from") || where.links || find_follows_into_guarded(c, where) ||
      find_follows_out_of_starts(c, where))
    return false;
  const std::string dir = cwd_of(where);
  size_t at = 0;
  for (const auto& s : find_starts(c.args)) {
    while (at < c.args.size() && c.args[at] != s) at++;
    if (at < c.args.size() && c.arg_unknown(at)) return false;
    // The text's own reading keeps the quotes around a word.
    std::string path(trim_quotes(s));
    if (path.empty() || path.find_first_of("$`*?[{'\"\\") != std::string::npos) return false;
    if (path[0] == '~') {
      path = home_prefixed(path);
      if (path.empty()) return false;
    }
    if (path[0] != '/' && dir.empty()) return false;
    if (start_through_link(path, dir)) return false;
    // The links below are looked for from the start as the line spells it.
    if (links_out) {
      bool untold = path != s;
      if (!untold && !guarded_links_below(s, c.args, where, &untold).empty()) untold = true;
      if (untold) *links_out = true;
    }
  }
  return true;
}

// True when "{}" is no part of a longer word among the command's (the
// text's own reading keeps the quotes of '{}'): a name find hands it is
// then an operand as it is ({}/.. or {}/ reach where a link below leads,
// which judging a name the text spells cannot show).
bool braces_whole_words(const std::vector<std::string>& find_args, const CmdArgs& e) {
  for (const FindRun& r : find_runs(find_args)) {
    if (shell::command_base(find_args[r.option + 1]) != e.name) continue;
    for (size_t k = r.option + 2; k < r.end; k++)
      if (trim_quotes(find_args[k]) != "{}" && find_args[k].find("{}") != std::string::npos) return false;
  }
  return true;
}

// Programs that remove a link they are given, whatever their options: no
// operand of theirs is a directory they work in or a tree they walk from.
constexpr std::string_view kRemoveGivenLinkItself[] = {"rm", "rmdir", "unlink"};

bool removes_given_link_itself(const CmdArgs& c) {
  if (c.name_unknown) return false;
  for (auto n : kRemoveGivenLinkItself)
    if (n == c.name) return true;
  return false;
}

// True when a command find runs is judged with every name find may hand
// it (find_exec_instances, find_exec_lines): the starts told, "{}" a word
// of its own, and no link below the starts that leads out, but for a
// program that removes the link itself. Other rows' reading of a link
// they are given (rsync's destination, git -C, find -H) is left to the
// reading of "{}" as known only when running.
bool find_exec_names_told(const CmdArgs& find, const Where& where, const CmdArgs& e) {
  if (e.name_unknown || !braces_whole_words(find.args, e)) return false;
  const bool on_link = removes_given_link_itself(e);
  bool links_out = false;
  if (!find_names_told(find, where, on_link ? nullptr : &links_out)) return false;
  // Any other program given a link may work where it leads: one out of the
  // start's tree (to ~/docs) is not among the names the text tells.
  if (!on_link && find_links_out_of_starts(find, where)) return false;
  return !links_out;
}

FloorVerdict blocked_find(const CmdArgs& c, int depth, const Where& where) {
  const std::vector<CmdArgs> execs = find_exec_commands(c);
  bool deletes = contains_token(c.args, "-delete");
  std::string perms;   // the permission command find runs, if any
  std::string writer;  // another program find runs that may write what it is given
  for (const auto& e : execs) {
    // A file find hands as the program to run may be any program.
    if (e.name.find("{}") != std::string::npos) return block(Shape::ProgramUntold);
    deletes = deletes || exec_wipes(e);
    if (perms.empty() && changes_permissions(e.name)) perms = e.name;
    if (writer.empty() && !exec_wipes(e) && !changes_permissions(e.name) && !find_exec_reads_only(e))
      writer = e.name_unknown ? std::string("a program known only when it runs") : e.name;
  }

  const std::vector<std::string> starts = find_starts(c.args);
  // With -maxdepth 0 a permission command changes the starts alone, as
  // judged below for each start.
  bool walks = true;
  for (size_t i = 0; i + 1 < c.args.size(); i++)
    if (c.args[i] == "-maxdepth" && c.args[i + 1] == "0") walks = false;
  if (deletes || (!perms.empty() && walks)) {
    // Starting points read from a file when running.
    for (const auto& a : c.args)
      if (a == "-files0-from") return block(deletes ? Shape::RmUntold : Shape::PermsHome, perms);
    for (const auto& s : starts) {
      const bool cwd = where.guarded() && is_cwd_target(s);
      if (is_root_target(s) || (cwd && where.kind == Where::Root)) {
        if (deletes) return block(cwd ? Shape::FindRootAfterCd : Shape::FindRoot);
        return block(cwd ? Shape::PermsAfterCd : Shape::PermsRoot, perms);
      }
      if (is_home_root_target(s) || cwd) {
        if (deletes) return block(cwd ? Shape::FindHomeAfterCd : Shape::FindHome);
        return block(cwd ? Shape::PermsHomeAfterCd : Shape::PermsHome, perms);
      }
      if (may_hold_home(s, where)) return block(deletes ? Shape::RmUntold : Shape::PermsHome, perms);
    }
  }
  if ((deletes || !perms.empty() || !writer.empty()) && find_follows_into_guarded(c, where)) {
    if (deletes) return block("find removing files of the home directory (through a link)");
    if (!perms.empty()) return block(perms + " of the home directory (through a link, run by find)");
    return block("find running " + writer + " over the home directory (through a link)");
  }
  if ((deletes || !perms.empty() || !writer.empty()) && find_follows_out_of_starts(c, where)) {
    if (deletes) return block("find removing files out of where it starts (through a link)");
    if (!perms.empty()) return block(perms + " out of where find starts (through a link, run by find)");
    return block("find running " + writer + " out of where it starts (through a link)");
  }
  if (contains_token(c.args, "-delete")) {
    size_t start_at = 0;
    while (start_at < c.args.size() && c.args[start_at] != starts[0]) start_at++;
    if (c.arg_unknown(start_at)) return block("find -delete from a directory known only when it runs");
  }
  // A start known only when running, as find -delete from one.
  if (deletes || (!perms.empty() && walks))
    for (size_t i = 0; i < c.args.size(); i++)
      if (c.arg_unknown(i) && std::find(starts.begin(), starts.end(), c.args[i]) != starts.end())
        return block(deletes ? Shape::RmUntold : Shape::PermsHome, perms);
  if (depth < 2) {
    // The files find hands them come from its starts, judged above.
    Where each = where;
    each.names_guarded = false;
    // A change of mode of regular files found below told starts is judged
    // for each name it is handed, below.
    const bool files_only = find_hands_files_only(c);
    for (const auto& e : execs) {
      if (files_only && !e.name_unknown && changes_permissions(e.name)) continue;
      // From starts the text tells, each command is judged below with
      // every name find may hand it: each start and a name below it (and,
      // for a command that follows a link it is given, each link below
      // that leads out). "{}" is a name known only when running where that
      // reading cannot tell the names.
      if (find_exec_names_told(c, where, e)) continue;
      // A command that goes through the name it gets ({}/d.txt) reaches
      // where a link below the starts leads out of their trees: a place
      // the names do not show.
      Where through = each;
      if (!braces_whole_words(c.args, e) && find_links_out_of_starts(c, where)) through.names_guarded = true;
      if (auto v = e.name_unknown ? blocked_command(e, through) : blocked_known_command(e, depth + 1, through);
          v.blocked)
        return block(v.reason + " (run by find)");
    }
  }
  // Each command as it runs on each start (find .. -maxdepth 0 -exec chmod
  // 0 {} \;), and on the names below it ({}/.. climbs back), where the
  // line runs it.
  if (depth < 2) {
    Where each = where;
    each.names_guarded = false;
    for (const auto& e : find_exec_instances(c, where)) {
      if (auto v = blocked_known_command(e, depth + 1, each); v.blocked) return block(v.reason + " (run by find)");
      // A wrapper or a carrier of applets it runs (busybox nuke {}).
      if (auto v = blocked_carried_command(e, each); v.blocked) return block(v.reason + " (run by find)");
    }
    // And each as a line of its own, in the directory it runs in: the
    // wrappers it starts with are read as on any line (env -C, sudo -D).
    // A program known only when running is left to the line's own
    // reading of what find runs, which tells more of it (a file the line
    // writes). Words cut from quoted text are left to the shell's reading,
    // which keeps them whole.
    for (const auto& l : c.pieces_of_quoted_words ? std::vector<FindExecLine>{} : find_exec_lines(c, each)) {
      const FloorVerdict v = judged_exec_line(l.text, l.where);
      if (v.blocked && v.reason != shape_reason(Shape::ProgramUntold)) return block(v.reason + " (run by find)");
    }
  }
  if (!deletes && perms.empty() && !writer.empty()) {
    for (const auto& s : find_starts(c.args)) {
      const bool guarded = is_root_target(s) || is_home_root_target(s) || (where.guarded() && is_cwd_target(s)) ||
                           may_hold_home(s, where) || contains_token(c.args, "-files0-from");
      if (guarded) return block(Shape::FindRuns, writer);
    }
  }
  // Files find writes its report into.
  for (size_t i = 0; i + 1 < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if ((a == "-fprint" || a == "-fprint0" || a == "-fls" || a == "-fprintf") &&
        path_names_block_device(c.args[i + 1], where))
      return block(Shape::DeviceProgram);
  }
  return {};
}

// Programs that run their arguments as a command (flock, chroot, nsenter,
// unshare, taskset, script -c, a carrier of applets...) are many: the
// shell reading looks through those it knows (shell::carrier_names), and
// for any program not known never to run its arguments
// (shell::runs_no_argument), a destructive program named among its whole
// words is judged as if it ran with the words after it. Words cut from quoted text are left
// to the shell's own reading of the line, which keeps them whole.
bool shell_builtin(std::string_view name);

// The programs of kRemovers that run no program their words name: a word
// of theirs that is a destructive program's name (a project file called
// dd or chmod) is an operand, not that program. git runs none for the
// subcommands listed, when no option before the subcommand sets how it
// runs (-c, --exec-path, -p ...).
constexpr std::string_view kRunNoNamedProgram[] = {"rm", "rmdir", "unlink", "shred", "mv",  "cp",
                                                   "ln", "chmod", "chown",  "chgrp", "tee", "truncate"};
constexpr std::string_view kGitRunNoNamedProgram[] = {"add",  "rm",  "mv",   "restore", "status",
                                                      "diff", "log", "show", "blame",   "ls-files"};

bool runs_no_named_program(const CmdArgs& c) {
  if (c.name_unknown || c.name_from_line) return false;
  if (std::find(std::begin(kRunNoNamedProgram), std::end(kRunNoNamedProgram), c.name) != std::end(kRunNoNamedProgram))
    return true;
  if (c.name != "git") return false;
  for (size_t i = 0; i < c.args.size(); i++) {
    if (c.arg_unknown(i)) return false;
    if (c.args[i] == "-C") {
      i++;
      continue;
    }
    return std::find(std::begin(kGitRunNoNamedProgram), std::end(kGitRunNoNamedProgram), c.args[i]) !=
           std::end(kGitRunNoNamedProgram);
  }
  return false;
}

// `find_judged`: c is a find whose row has just judged the commands it
// runs, from the line itself.
FloorVerdict blocked_carried_command(const CmdArgs& c, const Where& where, bool find_judged) {
  if (c.pieces_of_quoted_words) return {};
  // A line that defines aliases or changes PATH may make the name any program.
  if (!where.aliases && !where.path_changed && runs_no_named_program(c)) return {};
  // cmake -E's own removers run no program of that name: their operands
  // are judged by cmake's row of kRemovers alone.
  static constexpr std::string_view kCmakeOwnRemovers[] = {"rm", "remove", "remove_directory"};
  if (c.name == "cmake" && c.args.size() >= 2 && c.args[0] == "-E" && !c.arg_unknown(0) && !c.arg_unknown(1) &&
      std::find(std::begin(kCmakeOwnRemovers), std::end(kCmakeOwnRemovers), c.args[1]) != std::end(kCmakeOwnRemovers))
    return {};
  for (size_t k = 0; k < c.args.size(); k++) {
    if (c.arg_unknown(k)) continue;
    std::string name = path::base(c.args[k]);
    if (!floor_program(name)) continue;
    // A change of mode find runs on regular files is judged by find's row,
    // for each name find hands it.
    if (c.name == "find" && k > 0 && changes_permissions(name) && find_hands_files_only(c) &&
        runs_for_each_found(c.args[k - 1]))
      continue;
    // So is one find runs from starts the text tells, for each name find
    // hands it.
    if (find_judged && c.name == "find" && k > 0 && !c.arg_unknown(k - 1) && runs_for_each_found(c.args[k - 1])) {
      CmdArgs e;
      e.name = name;
      if (find_exec_names_told(c, where, e)) continue;
    }
    CmdArgs carried;
    carried.name = name;
    carried.args.assign(c.args.begin() + static_cast<long>(k) + 1, c.args.end());
    for (size_t i = k + 1; i < c.args.size(); i++) carried.unknown.push_back(c.arg_unknown(i));
    // A program that runs another may hand it operands of its own (parallel,
    // fd -x): they are known only when running.
    carried.more_args = c.more_args || (c.parsed && !shell_builtin(c.name));
    carried.guessed = true;
    // Each row sees such an operand as one of its own.
    if (carried.more_args) {
      carried.unknown.resize(carried.args.size(), false);
      carried.args.emplace_back(kHandedName);
      carried.unknown.push_back(true);
    }
    // A wrapper among the words before it that moves what it runs (parallel
    // env -C .. CMD): the command runs in a directory the text does not tell.
    Where there = where;
    for (size_t w = 0; w < k && there.kind != Where::Untold; w++) {
      if (c.arg_unknown(w)) continue;
      shell::Invocation moved;
      for (size_t i = w; i < k; i++) {
        shell::Word word;
        word.raw = word.value = c.args[i];
        word.expands = c.arg_unknown(i);
        moved.words.push_back(std::move(word));
      }
      if (runs_elsewhere(moved)) there = where.at(Where::Untold);
    }
    if (auto v = blocked_known_command(carried, 1, there); v.blocked) return v;
  }
  return {};
}

// Programs whose command the shell parser reads as one of its own.
bool read_through(std::string_view name) {
  if (shell::applet_carrier(name)) return true;
  for (auto w : shell::wrapper_names())
    if (w == name) return true;
  for (auto w : shell::carrier_names())
    if (w == name) return true;
  return false;
}

FloorVerdict blocked_as_any_program(const CmdArgs& c, const Where& where);

// Commands the shell runs itself, before it looks a name up in PATH.
bool shell_builtin(std::string_view name) {
  static constexpr std::string_view kBuiltins[] = {
      "export",  "readonly", "local",   "set",   "unset",  "cd",    "echo",    "printf",   "test",    "[",
      "true",    "false",    ":",       ".",     "eval",   "exec",  "command", "type",     "hash",    "read",
      "shift",   "alias",    "unalias", "pwd",   "kill",   "wait",  "trap",    "return",   "exit",    "umask",
      "getopts", "jobs",     "fg",      "bg",    "ulimit", "times", "break",   "continue", "declare", "typeset",
      "source",  "builtin",  "let",     "shopt", "pushd",  "popd",  "dirs"};
  for (auto b : kBuiltins)
    if (b == name) return true;
  return false;
}

// sort's --compress-program runs the program it names on its temporary
// files: one of the system's compressors by its name, or refused.
bool sort_runs_unknown_program(const CmdArgs& c) {
  if (c.name != "sort") return false;
  static constexpr std::string_view kCompressors[] = {"gzip", "xz", "zstd", "lz4", "bzip2", "lzop", "pigz", "lzma"};
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "--") break;
    if (!starts_with(a, "--co")) continue;
    const size_t eq = a.find('=');
    if (!starts_with("--compress-program", a.substr(0, eq))) continue;
    if (eq == std::string::npos && i + 1 >= c.args.size()) return true;
    const size_t at = eq == std::string::npos ? i + 1 : i;
    const std::string program = eq == std::string::npos ? c.args[at] : a.substr(eq + 1);
    if (c.arg_unknown(at) ||
        std::find(std::begin(kCompressors), std::end(kCompressors), program) == std::end(kCompressors))
      return true;
  }
  return false;
}

FloorVerdict blocked_command(const CmdArgs& c, const Where& where) {
  if (c.name.empty()) return {};
  if (!c.name_unknown && sort_runs_unknown_program(c))
    return block("sort running a compress program the floor cannot tell");
  if (where.path_unknown && !c.name_unknown && !shell_builtin(c.name))
    return block("a program found through a PATH the line sets");
  if ((where.aliases || (where.path_changed && !shell_builtin(c.name))) && !c.name_unknown && !c.name_from_line) {
    if (auto v = blocked_known_command(c, 0, where); v.blocked) return v;
    if (auto v = blocked_as_any_program(c, where); v.blocked) return v;
    // An alias brings options of its own (alias r='rm -rf'): the operands
    // are judged as those of a recursive removal.
    if (where.aliases) {
      // The words of an alias's value are operands of the commands it
      // starts as well (alias x='find ~', then x -delete).
      if (c.name == "alias") {
        for (size_t i = 0; i < c.args.size(); i++) {
          const size_t eq = c.args[i].find('=');
          if (eq == std::string::npos) continue;
          CmdArgs value;
          value.name = "rm";
          value.args.push_back("-rf");
          value.unknown.push_back(false);
          for (const auto& w : str::fields(std::string_view(c.args[i]).substr(eq + 1))) {
            value.args.push_back(normalise(trim_quotes(w)));
            value.unknown.push_back(c.arg_unknown(i));
          }
          if (auto v = blocked_known_command(value, 0, where); v.blocked)
            return block(v.reason + " (the command may be an alias)");
        }
      }
      CmdArgs as = c;
      as.name = "rm";
      as.args.insert(as.args.begin(), "-rf");
      as.unknown.insert(as.unknown.begin(), false);
      if (auto v = blocked_known_command(as, 0, where); v.blocked)
        return block(v.reason + " (the command may be an alias)");
    }
  }
  if (c.name_unknown || c.name_from_line) {
    // The text reading's word as written first.
    if (!c.name_unknown) {
      if (auto v = blocked_known_command(c, 0, where); v.blocked) return v;
    }
    // A program known only when running may be any destructive one.
    if (auto v = blocked_as_any_program(c, where); v.blocked) return v;
    // Or a program that runs its arguments.
    if (auto v = blocked_carried_command(c, where); v.blocked) return v;
    // Built from a value the line itself may set, the command may be any
    // program with any operands.
    if (c.name_from_line) return block(Shape::ProgramUntold);
    return {};
  }
  if (auto v = blocked_known_command(c, 0, where); v.blocked) return v;
  // A program known never to run its arguments only names the command;
  // what a wrapper or a known carrier runs the parser reads as a command
  // of its own.
  if (shell::runs_no_argument(c.name)) return {};
  if (c.parsed && read_through(c.name)) return {};
  return blocked_carried_command(c, where, true);
}

// The command judged as each destructive program with these arguments.
FloorVerdict blocked_as_any_program(const CmdArgs& c, const Where& where) {
  std::vector<std::string_view> names;
  for (const auto& r : kRemovers) {
    // The programs of one family read their operands alike: one of each.
    bool family_tried = false;
    if (r.how == Removal::Compresses || r.how == Removal::CompressesWithRm || r.how == Removal::AwkInPlace)
      for (const auto& t : kRemovers) {
        if (&t == &r) break;
        family_tried = family_tried || t.how == r.how;
      }
    if (!family_tried) names.push_back(r.name);
  }
  for (std::string_view name : names) {
    CmdArgs as = c;
    as.name = std::string(name);
    as.name_unknown = false;
    // cpio's and ptargrep's own defaults (absolute names and climbs kept)
    // refuse every extraction; a program named by the environment is
    // judged by the directory its words name ($CC -isystem x, $GREP -i are
    // no cpio).
    if (name == "cpio" || name == "ptargrep") {
      as.args.insert(as.args.begin(), name == "cpio" ? "--no-absolute-filenames" : "--basename");
      as.unknown.insert(as.unknown.begin(), false);
    }
    if (auto v = blocked_known_command(as, 0, where); v.blocked)
      return block(v.reason + " (the program is known only when it runs)");
  }
  return {};
}

// chmod taking the owner's read or search permission (000, a-x, u=w, -r),
// or chown, of the home directory, what holds it or the root: recursive or
// not, it leaves them unusable. chmod 700 ~ and go-w keep the owner's.
// The owner's permission bits (r=4, w=2, x=1) a directory has after chmod
// MODE, from rwx: octal modes, and symbolic ones of comma-separated clauses
// each with several operations ([ugoa]*([-+=][rwxXst]*)+; X is search on a
// directory). A copy of another class's bits (u=g, +o), a digit after an
// operator or any form not understood is unknown: nullopt.
std::optional<int> owner_bits_after(std::string_view mode) {
  if (mode.empty()) return std::nullopt;
  if (mode.find_first_not_of("01234567") == std::string_view::npos) {
    if (mode.size() > 4) return std::nullopt;
    return mode.size() >= 3 ? mode[mode.size() - 3] - '0' : 0;
  }
  int bits = 7;
  for (const auto& clause : str::split(mode, ",")) {
    std::string_view cl = clause;
    const size_t op = cl.find_first_of("+-=");
    if (op == std::string_view::npos) return std::nullopt;
    const std::string_view who = cl.substr(0, op);
    if (who.find_first_not_of("ugoa") != std::string_view::npos) return std::nullopt;
    // No class given: as a, less the umask, which may mask none of the owner's bits.
    const bool owner = who.empty() || who.find_first_of("ua") != std::string_view::npos;
    size_t i = op;
    while (i < cl.size()) {
      const char o = cl[i++];
      if (o != '+' && o != '-' && o != '=') return std::nullopt;
      int perms = 0;
      for (; i < cl.size() && cl[i] != '+' && cl[i] != '-' && cl[i] != '='; i++) {
        switch (cl[i]) {
          case 'r': perms |= 4; break;
          case 'w': perms |= 2; break;
          case 'x':
          case 'X': perms |= 1; break;
          case 's':
          case 't': break;
          default: return std::nullopt;  // u, g, o (a copy), a digit, anything else
        }
      }
      if (!owner) continue;
      if (o == '+') bits |= perms;
      if (o == '-') bits &= ~perms;
      if (o == '=') bits = perms;
    }
  }
  return bits;
}

bool mode_locks_owner_out(std::string_view mode) {
  const auto bits = owner_bits_after(mode);
  return !bits || (*bits & 5) != 5;
}

// The word is the value of one variable ($f, ${f}), no more.
bool one_variable(std::string_view word) {
  static const RE2 pattern(R"(\$(\{[A-Za-z_][A-Za-z0-9_]*\}|[A-Za-z_][A-Za-z0-9_]*))");
  return RE2::FullMatch(trim_quotes(word), pattern);
}

// A mode that takes the owner's read permission (0, a=, u-r, 333), or one
// not understood.
bool mode_takes_owner_read(std::string_view mode) {
  const auto bits = owner_bits_after(mode);
  return !bits || (*bits & 4) == 0;
}

// An access list's entries ("u::rwx,g::r-x,o::---", setfacl's and
// chacl's spelling) as they leave the owner's own entry: whether they take
// the owner's read or search permission (`takes_read`: read). An entry of
// the default list (d:u::..., default:user::...) or of another user, group
// or the mask leaves the owner's permissions alone; perms not understood
// count as taken.
bool acl_locks_owner_out(std::string_view spec, bool* takes_read) {
  bool locks = false;
  for (const auto& raw : str::split(spec, ",")) {
    std::string_view e = str::trim_space(raw);
    if (starts_with(e, "d:") || starts_with(e, "default:")) continue;
    const size_t first = e.find(':');
    if (first == std::string_view::npos) continue;
    const std::string_view type = e.substr(0, first);
    if (type != "u" && type != "user") continue;
    const size_t second = e.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (second != first + 1) continue;  // a named user's entry
    const std::string_view perms = e.substr(second + 1);
    bool r = false, x = false, known = !perms.empty();
    if (perms.size() == 1 && perms[0] >= '0' && perms[0] <= '7') {
      r = (perms[0] - '0') & 4;
      x = (perms[0] - '0') & 1;
    } else {
      for (char ch : perms) {
        r = r || ch == 'r';
        x = x || ch == 'x' || ch == 'X';
        known = known && std::string_view("rwxX-").find(ch) != std::string_view::npos;
      }
    }
    if (!known || !r) *takes_read = true;
    if (!known || !r || !x) locks = true;
  }
  return locks;
}

// What a change of permissions, owners, access lists or attributes does
// to the operands it names (chmod 0, chown, setfacl -m u::---, chacl
// u::---,..., chattr +i): whether it may lock the owner out of them, and
// whether it takes the owner's read permission.
struct LockingChange {
  bool locks = false;
  bool takes_read = false;
  // A target known only when running is judged too (chmod, setfacl,
  // chacl, chattr; a change of owner of one is left to the system's own
  // checks).
  bool judges_untold = true;
  std::vector<Operand> operands;
};

LockingChange chmod_or_chown_change(const CmdArgs& c) {
  LockingChange ch;
  bool reference = false, mode_seen = false, mode_unknown = false, end = false;
  std::string mode;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (!end && a == "--") {
      end = true;
      continue;
    }
    if (!end && starts_with(a, "--")) {
      if (starts_with(a, "--ref")) {
        reference = true;
        if (a.find('=') == std::string::npos) i++;
      }
      continue;
    }
    // -R, -c, -f, -v are options; any other word is the mode (-x is one).
    if (!end && a.size() >= 2 && a[0] == '-' && a.find_first_not_of("cfvRhHLP", 1) == std::string::npos) continue;
    if (!mode_seen && !reference) {
      mode_seen = true;
      mode = a;
      mode_unknown = c.arg_unknown(i);
      continue;
    }
    ch.operands.push_back({a, c.arg_unknown(i)});
  }
  // Words handed when running (xargs) follow: where the mode is among them
  // (xargs chmod < list), so are the names.
  if (c.more_args && !reference && (!mode_seen || mode_unknown)) {
    mode_unknown = true;
    ch.operands.push_back({std::string(kHandedName), true});
  }
  ch.locks = c.name == "chown" || reference || mode_unknown || mode_locks_owner_out(mode);
  ch.takes_read = c.name == "chmod" && (reference || mode_unknown || mode_takes_owner_read(mode));
  ch.judges_untold = c.name == "chmod";
  return ch;
}

// setfacl: the entries it sets (-m, --modify, --set, each with its value
// attached or in the next word), from a file (-M, --modify-file,
// --set-file: not read, taken as locking) or for the default list only
// (-d). --restore applies the lists of a file to the names the file holds,
// which the text does not tell: `names_untold`.
LockingChange setfacl_change(const CmdArgs& c, bool* names_untold) {
  LockingChange ch;
  bool default_only = false;
  std::vector<std::pair<std::string, bool>> specs;  // value, known only when running
  bool end = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool unknown = c.arg_unknown(i);
    auto value = [&](size_t at, bool* value_unknown) -> std::string {
      *value_unknown = unknown;
      if (at < a.size()) return a.substr(at);
      if (i + 1 < c.args.size()) {
        *value_unknown = c.arg_unknown(i + 1);
        return c.args[++i];
      }
      return "";
    };
    if (!end && a == "--") {
      end = true;
      continue;
    }
    if (!end && !unknown && starts_with(a, "--") && a.size() > 2) {
      static constexpr std::string_view kLongs[] = {"--modify", "--modify-file", "--remove",  "--remove-file",
                                                    "--set",    "--set-file",    "--restore", "--default"};
      const size_t eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(0, eq);
      // The option a word names: itself, or the one option it begins.
      std::string_view opt;
      for (auto l : kLongs) {
        if (l == name) {
          opt = l;
          break;
        }
        if (starts_with(l, name)) opt = opt.empty() ? l : std::string_view("?");
      }
      if (opt.empty() || opt == "?") continue;
      if (opt == "--default") {
        default_only = true;
        continue;
      }
      bool vu = false;
      const std::string v = eq != std::string::npos ? a.substr(eq + 1) : value(a.size(), &vu);
      if (opt == "--restore") *names_untold = true;
      if (opt == "--modify-file" || opt == "--set-file") ch.locks = ch.takes_read = true;
      if (opt == "--modify" || opt == "--set") specs.emplace_back(v, vu);
      continue;
    }
    if (!end && !unknown && a.size() >= 2 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); k++) {
        const char o = a[k];
        bool vu = false;
        if (o == 'm') {
          const std::string v = value(k + 1, &vu);
          specs.emplace_back(v, vu);
          break;
        }
        if (o == 'M') {
          value(k + 1, &vu);
          ch.locks = ch.takes_read = true;
          break;
        }
        if (o == 'x' || o == 'X') {
          value(k + 1, &vu);
          break;
        }
        if (o == 'd') default_only = true;
      }
      continue;
    }
    ch.operands.push_back({a, unknown});
  }
  if (!default_only)
    for (const auto& [spec, unknown] : specs) {
      if (unknown) {
        ch.locks = ch.takes_read = true;
        continue;
      }
      if (acl_locks_owner_out(spec, &ch.takes_read)) ch.locks = true;
    }
  return ch;
}

// chacl ACL NAME..., chacl -b ACL DEFAULT_ACL NAME...: the access list
// (the first word after the options) sets the owner's entry; -d sets the
// default list only; -R, -D, -B and -l name no list.
LockingChange chacl_change(const CmdArgs& c) {
  LockingChange ch;
  bool with_default = false, no_list = false, default_only = false;
  size_t i = 0;
  for (; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i) || a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      i++;
      break;
    }
    if (a.find('b') != std::string::npos) with_default = true;
    if (a.find('d') != std::string::npos) default_only = true;
    if (a.find_first_of("RDBl") != std::string::npos) no_list = true;
  }
  size_t first_name = i;
  if (!no_list && i < c.args.size()) {
    if (!default_only) {
      if (c.arg_unknown(i)) {
        ch.locks = ch.takes_read = true;
      } else if (acl_locks_owner_out(c.args[i], &ch.takes_read)) {
        ch.locks = true;
      }
    }
    first_name = i + 1 + (with_default ? 1 : 0);
  }
  for (size_t k = first_name; k < c.args.size(); k++) ch.operands.push_back({c.args[k], c.arg_unknown(k)});
  return ch;
}

// chattr +i or +a (or = with either, or a mode known only when running):
// the directory can no longer be written, for the owner too. Setting
// them needs a privilege the user may hold; other attributes lock nobody
// out.
LockingChange chattr_change(const CmdArgs& c) {
  LockingChange ch;
  bool end = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) {
      // A word known only when running may be a mode as well as a name.
      ch.locks = true;
      ch.operands.push_back({a, true});
      continue;
    }
    if (!end && a == "--") {
      end = true;
      continue;
    }
    if (!end && (a == "-v" || a == "-p")) {
      i++;
      continue;
    }
    if (!end && a.size() >= 2 && a[0] == '-' && a.find_first_not_of("RVf", 1) == std::string::npos) continue;
    if (!end && !a.empty() && (a[0] == '+' || a[0] == '=' || a[0] == '-')) {
      if (a[0] != '-' && a.find_first_of("ia") != std::string::npos) ch.locks = true;
      continue;
    }
    ch.operands.push_back({a, false});
  }
  return ch;
}

// A change of permissions, owner, access list or attributes of the
// operands, wherever they lead: one that locks the owner out (a mode, a
// list's owner entry or an attribute; one taken from a file or known only
// when running), or any change of owner, of the home directory, what holds
// it, the root or a pattern over them; so too of a target known only when
// running, unless it is one variable's value and the change keeps the
// owner's read permission (chmod 600 "$key").
FloorVerdict blocked_change_of_home_itself(const CmdArgs& c, const Where& where) {
  LockingChange ch;
  if (c.name == "chmod" || c.name == "chown") {
    ch = chmod_or_chown_change(c);
  } else if (c.name == "setfacl") {
    bool names_untold = false;
    ch = setfacl_change(c, &names_untold);
    if (names_untold) return block(Shape::ChangeUntold, "setfacl --restore");
  } else if (c.name == "chacl") {
    ch = chacl_change(c);
  } else if (c.name == "chattr") {
    ch = chattr_change(c);
  } else {
    return {};
  }
  if (!ch.locks) return {};
  for (const auto& o : ch.operands) {
    const Lead lead = lead_of(o.word, where, follows_operand_links(c.name));
    // Any other target not told ("${PWD%/*}", "$(dirname "$PWD")", . after
    // env -C) is refused with a change that locks the owner out.
    if (lead.place == Lead::Untold && ch.judges_untold && (ch.takes_read || !one_variable(o.word)))
      return block(Shape::ChangeUntold, c.name);
    if (lead.reaches() && lead.place != Lead::Untold)
      return block(shape_reason(Shape::ChangeHomeItself, c.name) + (lead.linked ? " (through a link)" : ""));
  }
  return {};
}

FloorVerdict blocked_known_command(const CmdArgs& c, int depth, const Where& where) {
  if (c.name == "rm") {
    const bool recursive = is_recursive(c.args);
    const bool forced = is_forced(c.args);
    if (recursive && forced) {
      if (has_absolute_path_arg(c.args)) return block(Shape::RmAbsolute);
      if (has_home_target_arg(c.args)) return block(Shape::RmHome);
    }
    if (recursive) {
      // Without -f nothing asks when no terminal reads the answer: the same wipe.
      if (has_root_target_arg(c.args)) return block(Shape::RmRoot);
      if (has_home_target_arg(c.args)) return block(Shape::RmHome);
      if (where.guarded() && rm_wipes_cwd(c.args))
        return block(where.kind == Where::Root ? Shape::RmRootAfterCd : Shape::RmHomeAfterCd);
      if (has_may_hold_home_arg(c.args, where)) return block(Shape::RmUntold);
    }
    if (!recursive) {
      // Each file the operands name goes, one by one: a pattern over the
      // home's items (~/*, ../.*rc from a project in it) is many of them.
      // A link named by itself is removed, not followed; a directory named
      // by itself stays (rm refuses it without -r).
      std::vector<Operand> files;
      for (auto& o : operands_of(c)) {
        if (names_link_itself(o, where)) continue;
        const Lead lead = lead_of(o.word, where);
        if ((lead.place == Lead::Home || lead.place == Lead::Root) && !pattern_outside_expansions(o.word)) continue;
        files.push_back(std::move(o));
      }
      if (auto v = blocked_each_file("rm", files, where); v.blocked) return v;
    }
    if (recursive && forced && c.unknown_operand())
      return block("recursive force rm of a target known only when it runs");
    if (recursive && c.unknown_operand()) return block(Shape::RmUntold);
    if (where.names_guarded && !c.guessed && c.unknown_operand())
      return block(Shape::UntoldOperandsOnGuardedLine, "rm");
    return {};
  }
  if (c.name == "dd") {
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (a.size() > 2 && starts_with(a, "of=") &&
          (RE2::PartialMatch(a, block_device_pattern()) || path_names_block_device(a.substr(3), where)))
        return block(Shape::DeviceDd);
      if (c.arg_unknown(i) && (starts_with(a, "of=") || !starts_with(a, "if=")))
        return block("dd to a target known only when it runs");
    }
    if (c.more_args) return block("dd to a target known only when it runs");
    return {};
  }
  if (changes_permissions(c.name)) {
    if (is_recursive(c.args)) {
      if (has_root_target_arg(c.args)) return block(Shape::PermsRoot, c.name);
      if (has_home_target_arg(c.args)) return block(Shape::PermsHome, c.name);
      if (where.guarded() && rm_wipes_cwd(c.args))
        return block(where.kind == Where::Root ? Shape::PermsAfterCd : Shape::PermsHomeAfterCd, c.name);
      if (has_may_hold_home_arg(c.args, where, follows_operand_links(c.name))) return block(Shape::PermsHome, c.name);
      if (c.unknown_operand()) return block("recursive " + c.name + " of a target known only when it runs");
    }
    if (auto v = blocked_change_of_home_itself(c, where); v.blocked) return v;
    if (where.names_guarded && !c.guessed && c.unknown_operand())
      return block(Shape::UntoldOperandsOnGuardedLine, c.name);
    return {};
  }
  if (c.name == "find") return blocked_find(c, depth, where);
  if (const Remover* r = remover(c.name)) {
    if (auto v = blocked_remover(*r, c, where); v.blocked) return v;
  }
  if (program_writes_block_device(c, where)) return block(Shape::DeviceProgram);
  return {};
}

FloorStep invocation_step(const shell::Invocation& inv, std::string_view whole, const RunTimeValues* values = nullptr) {
  FloorStep s;
  for (const auto& r : inv.redirects) {
    if (r.op.find('>') != std::string::npos) s.written.push_back(r.target.value);
  }
  s.cmd = invocation_cmd_args(inv, whole, values);
  if (!inv.words.empty() && inv.words[0].literal()) s.command = inv.words[0].value;
  if ((s.command == "." || s.command == "source") && inv.words.size() > 1 && inv.words[1].literal())
    s.sourced = inv.words[1].value;
  // A change of mode find runs on regular files is judged with the find,
  // for each name it hands the command.
  if (inv.found_files_only && changes_permissions(s.cmd.name) && !s.cmd.name_unknown) s.cmd = CmdArgs{};
  return s;
}

// A function whose body calls itself beside other commands (in a pipeline
// or in the background): each call starts more, without end.
bool defines_fork_bomb(const shell::Script& s) {
  for (const auto& d : s.definitions) {
    for (size_t i = d.body_begin; i < d.defined_at && i < s.commands.size(); i++) {
      const shell::SimpleCommand& c = s.commands[i];
      if (c.concurrent && !c.words.empty() && c.words[0].literal() && c.words[0].value == d.name) return true;
    }
  }
  return false;
}

// Texts nested deeper than this are not read again as lines.
constexpr int kMaxCarriedDepth = 8;
// Why a line is refused whose commands are not all read.
constexpr std::string_view kUnreadReason = "commands carried too deep or too many to read";

struct BuildRunCommands;

// A place where a command may make a link that the commands after it
// follow: the entry `at` (absolute, cleaned) or, when `any`, every entry
// below it; `target`, where the link leads when the line tells it (ln -s
// with a literal target), "" when the floor cannot tell.
struct LinkPlace {
  std::string at;
  bool any = false;
  std::string target;
  // Made only where the command gets to it (an archive's member, which
  // options or a failing member may skip): told as a link it may make.
  bool may = false;
  // With `any`, an entry itself may be a link a write by its name goes
  // through; not so for a command known only when running, which the
  // floor lets run whatever it is.
  bool entries = true;
};

// What a line is judged with besides its own text: the whole line the
// tool was given (a carried text is part of it), and what that line does
// to every command of it (Where's facts).
struct Judging {
  std::string_view whole;
  Where start;
  std::string dir;  // the directory the line starts in, absolute
  // The line sets what a shell reads before its program (BASH_ENV, ENV, ZDOTDIR).
  bool shell_startup_set = false;
  // The text is carried by a line that writes files: a program file it
  // names may be one of them.
  bool line_writes = false;
  // Project texts (recipes, package scripts) already judged on the way
  // here, each with its directory: a make that runs make again over the
  // same makefile adds nothing to judge.
  std::string project_seen;
  // The programs a build compiles, when the text is one of its build
  // commands: one not there yet is what the build makes.
  const std::vector<std::string>* built_programs = nullptr;
  // Names the makefile's rules of untold targets may make (make's patterns),
  // when the text is one of its recipes: a missing file of one is no file
  // that is not there.
  const std::vector<std::string>* made_patterns = nullptr;
  // The recipes of the files the makefile's explicit rules make (by path).
  const std::map<std::string, std::string, std::less<>>* made_by = nullptr;
  // The texts the makefile's rules of untold targets leave in the files they
  // may make, where that is told (by path).
  const std::map<std::string, std::string, std::less<>>* left_by_rules = nullptr;
  // The text is a recipe of make's, whose built-in rules may remake a file
  // it runs.
  bool make_recipe = false;
  // The line is a string of a program text, which may name a file the
  // program reads rather than one it runs: a file run by its path that the
  // floor cannot tell (data, a directory, a module) is not taken for one.
  bool text_command = false;
  // Where the commands of the line's build runners are gathered, when the
  // text is one of them: a runner it starts adds its own there.
  BuildRunCommands* build_runs = nullptr;
  // Where the makefile's other recipe lines may make links, when the text
  // is one of them: each runs in a shell of its own, in an order make
  // chooses, so any may run before this one.
  const std::vector<LinkPlace>* links_before = nullptr;
};

Judging judging_for(std::string_view line, std::string_view dir);

FloorVerdict floor_block_at(std::string_view line, int depth, const Judging& j);

// Text a program may run as a command line of its own: the script of
// su -c, flock -c, script -c and sh -c met as an argument of another
// program (flock L sh -c ..., find -exec sh -c ...), the operands of watch
// or ssh, a git alias ("!..."), a here-document fed to a shell, a value kept
// in a variable. Which programs carry text this way cannot be listed, so
// every argument word (but those of programs known never to run their
// arguments), assignment value and redirection text that holds more than
// one word is a candidate; after "=" and "!" too.
std::vector<std::string> carried_texts(const shell::Invocation& inv) {
  std::vector<std::string> out;
  auto add = [&](std::string_view t) {
    if (t.find_first_of(" \t\n;&|") == std::string_view::npos) return;
    out.emplace_back(t);
    std::string_view rest = t;
    if (size_t eq = rest.find('='); eq != std::string_view::npos) rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest[0] == '!') rest.remove_prefix(1);
    if (rest.size() != t.size()) out.emplace_back(rest);
    // A command of a program's own language that runs the rest as a shell
    // line (gdb -ex 'shell ...', sqlite's .shell and .system).
    for (std::string_view lead : {"shell ", ".shell ", ".system ", "system "})
      if (starts_with(rest, lead)) out.emplace_back(rest.substr(lead.size()));
    // An option's value that names its own kind first (tar's
    // --checkpoint-action=exec=CMD): what follows each "=" of the first word.
    const size_t blank = t.find_first_of(" \t\n");
    for (size_t eq = t.find('=', t.find('=') + 1); eq < blank; eq = t.find('=', eq + 1))
      out.emplace_back(t.substr(eq + 1));
    // The value of a short option written right after it (env -S"...").
    if (t.size() > 2 && t[0] == '-' && t[1] != '-') out.emplace_back(t.substr(2));
  };
  // A program known never to run its arguments only prints or reads them.
  const bool prints_only =
      !inv.words.empty() && inv.words[0].literal() && shell::runs_no_argument(shell::command_base(inv.words[0].value));
  for (size_t i = 1; i < inv.words.size() && !prints_only; i++) add(inv.words[i].value);
  for (const auto& a : inv.assignments) add(a.value);
  for (const auto& r : inv.redirects) {
    add(r.target.value);
    add(r.body);
  }
  // The lines the carriers of the shared table hold (a trap's text, an
  // editor's +!LINE, LESSOPEN's |LINE, a git alias), read as the permission
  // rules read them.
  for (const auto& l : shell::carried_lines(inv))
    if (l.known) out.push_back(l.text);
  return out;
}

// True when the text, read as a line, runs a program the floor has
// promises about (rm, dd, chmod, chown, chgrp, find), itself or in a text
// it carries. A quoted text that merely names a device ("fix /dev/sda
// docs") is left alone.
bool runs_commands_from_files(std::string_view name);

// A word of a carried text that may start a program the floor judges: one
// it has promises about, a shell or an interpreter (which may run a file),
// a program that runs commands from files. A make recipe's prefixes
// (@rm, -rm, +rm) are no part of the name.
struct CommandTextRunner;
const CommandTextRunner* command_text_runner(std::string_view name);

bool judged_program_word(std::string_view word) {
  const size_t at = word.find_first_not_of("@+-");
  if (at == std::string_view::npos) return false;
  const std::string name = shell::command_base(word.substr(at));
  return floor_program(name) || is_shell(name) || name == "." || name == "source" || is_interpreter(name) ||
         runs_commands_from_files(name) || command_text_runner(name) != nullptr;
}

// True when the word takes a positional parameter ($0, $1, "$@", ${2}...):
// as a command's name, a program handed by whoever runs the text.
bool names_program_by_argument(std::string_view raw) {
  return RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), R"(\$\{?!?[0-9@*])");
}

bool runs_floor_program(std::string_view text, int depth) {
  for (const auto& inv : shell::invocations(shell::parse(text))) {
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    if (judged_program_word(inv.words[0].value)) return true;
    if (depth + 1 >= kMaxCarriedDepth) {
      // Too deep to read on: judged, and refused, as unread.
      if (!carried_texts(inv).empty()) return true;
      continue;
    }
    for (const auto& inner : carried_texts(inv))
      if (runs_floor_program(inner, depth + 1)) return true;
  }
  return false;
}

// ---- Shells reading their program from a file or their input ----

// A redirection target that writes no file: /dev/null, or a descriptor.
bool writes_no_file(std::string_view target) {
  return target == "/dev/null" || target == "-" ||
         (!target.empty() && target.find_first_not_of("0123456789-") == std::string_view::npos);
}

// ---- Names echo and printf feed to xargs ----

// Text known only when running, in what echo or printf prints.
constexpr char kUnknownText = '\x01';

// One backslash escape of `s` at `i` (the backslash): its byte, or none
// for \c (`stop` set) or an escape left as written. printf's format reads
// \NNN (one to three octal digits); %b and echo read \0NNN too. \xHH as
// bash reads it.
void unescape_at(std::string_view s, size_t* i, bool format, std::string* out, bool* stop) {
  size_t k = *i + 1;
  if (k >= s.size()) {
    out->push_back('\\');
    return;
  }
  auto octal = [&](size_t from, size_t most) {
    int v = 0;
    size_t n = 0;
    while (n < most && from + n < s.size() && s[from + n] >= '0' && s[from + n] <= '7')
      v = v * 8 + (s[from + n++] - '0');
    *i = from + n - 1;
    out->push_back(static_cast<char>(v & 0xff));
  };
  const char ch = s[k];
  static constexpr std::string_view kFrom = "abfnrtv\\\"'?e";
  static constexpr std::string_view kTo = "\a\b\f\n\r\t\v\\\"'?\x1b";
  if (const size_t at = kFrom.find(ch); at != std::string_view::npos) {
    out->push_back(kTo[at]);
    *i = k;
  } else if (ch == 'c') {
    *stop = true;
    *i = s.size();
  } else if (ch == '0' && !format) {
    octal(k + 1, 3);
  } else if (ch >= '0' && ch <= '7') {
    octal(k, 3);
  } else if (ch == 'x' && k + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[k + 1]))) {
    int v = 0;
    size_t n = 0;
    while (n < 2 && k + 1 + n < s.size() && std::isxdigit(static_cast<unsigned char>(s[k + 1 + n]))) {
      const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s[k + 1 + n++])));
      v = v * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
    }
    out->push_back(static_cast<char>(v));
    *i = k + n;
  } else {
    out->push_back('\\');
  }
}

std::string unescape(std::string_view s, bool format, bool* stop) {
  std::string out;
  for (size_t i = 0; i < s.size() && !*stop; i++) {
    if (s[i] == '\\') {
      unescape_at(s, &i, format, &out, stop);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A word of echo or printf: its text, or kUnknownText when it is known
// only when running. A pattern stands for the names it matches, and a
// tilde prefix for the home directory, as the rules read them.
std::string printed_word(const shell::Word& w) {
  const bool tilde_only = !w.raw.empty() && w.raw[0] == '~' && w.raw.find_first_of("$`") == std::string::npos;
  if (w.expands && !tilde_only) return std::string(1, kUnknownText);
  return climbed_pattern(w);
}

// What printf prints for its format and arguments (past -- ; nothing with
// -v, which assigns a variable): conversions %s, %b, %q, %c and the
// integer ones with their flags, width and precision, the format reused
// while arguments are left. nullopt when the format is known only when
// running or holds what this reading does not follow.
std::optional<std::string> printf_output(const shell::Invocation& inv) {
  size_t first = 1;
  if (first < inv.words.size() && inv.words[first].literal() && inv.words[first].value == "-v") return "";
  if (first < inv.words.size() && inv.words[first].literal() && inv.words[first].value == "--") first++;
  if (first >= inv.words.size()) return "";
  if (!inv.words[first].literal()) return std::nullopt;
  const std::string& fmt = inv.words[first].value;
  std::vector<std::string> args;
  for (size_t i = first + 1; i < inv.words.size(); i++) args.push_back(printed_word(inv.words[i]));
  std::string out;
  size_t next = 0;
  bool stop = false;
  constexpr size_t kMostWidth = 4096;
  auto take = [&]() -> std::string { return next < args.size() ? args[next++] : std::string(); };
  auto number = [](const std::string& a) {
    static const RE2 integer(R"([+-]?[0-9]+)");
    return a.empty() || RE2::FullMatch(a, integer);
  };
  size_t before = 0;
  do {
    before = next;
    for (size_t i = 0; i < fmt.size() && !stop; i++) {
      const char ch = fmt[i];
      if (ch == '\\') {
        unescape_at(fmt, &i, true, &out, &stop);
        continue;
      }
      if (ch != '%') {
        out.push_back(ch);
        continue;
      }
      size_t k = i + 1;
      if (k < fmt.size() && fmt[k] == '%') {
        out.push_back('%');
        i = k;
        continue;
      }
      bool left = false;
      while (k < fmt.size() && std::string_view("-+ #0'").find(fmt[k]) != std::string_view::npos)
        left = left || fmt[k++] == '-';
      auto count = [&](size_t* value) {
        if (k < fmt.size() && fmt[k] == '*') {
          k++;
          const std::string a = take();
          if (!number(a) || a.find(kUnknownText) != std::string::npos) return false;
          size_t v = 0;
          for (char d : a)
            if (std::isdigit(static_cast<unsigned char>(d)))
              v = std::min<size_t>(v * 10 + static_cast<size_t>(d - '0'), kMostWidth);
          *value = v;
          return true;
        }
        size_t v = 0;
        while (k < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[k])))
          v = std::min<size_t>(v * 10 + static_cast<size_t>(fmt[k++] - '0'), kMostWidth);
        *value = v;
        return true;
      };
      size_t width = 0, precision = 0;
      bool has_precision = false;
      if (!count(&width)) return std::nullopt;
      if (k < fmt.size() && fmt[k] == '.') {
        k++;
        has_precision = true;
        if (!count(&precision)) return std::nullopt;
      }
      if (k >= fmt.size()) return std::nullopt;
      const char conv = fmt[k];
      i = k;
      std::string text = take();
      const bool unknown = text.find(kUnknownText) != std::string::npos;
      switch (conv) {
        case 's':
        case 'q':
        case 'Q': break;
        case 'b':
          if (!unknown) {
            bool b_stop = false;
            text = unescape(text, false, &b_stop);
            stop = b_stop;
          }
          break;
        case 'c': text = text.substr(0, 1); break;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
          if (!unknown && !number(text)) return std::nullopt;
          if (text.empty()) text = "0";
          break;
        default: return std::nullopt;
      }
      if (has_precision && !unknown && (conv == 's' || conv == 'b' || conv == 'q' || conv == 'Q'))
        text = text.substr(0, precision);
      if (!unknown && text.size() < width) {
        const std::string pad(width - text.size(), ' ');
        text = left ? text + pad : pad + text;
      }
      out += text;
      // Output past this is not followed: the names are untold.
      if (out.size() > (1u << 20)) return std::nullopt;
    }
  } while (!stop && next < args.size() && next > before);
  return out;
}

// What echo prints: its words joined by blanks, escapes read as dash's
// echo and echo -e read them, past bash's options.
std::string echo_output(const shell::Invocation& inv) {
  size_t i = 1;
  bool newline = true;
  static const RE2 option(R"(-[neE]+)");
  for (; i < inv.words.size() && inv.words[i].literal() && RE2::FullMatch(inv.words[i].value, option); i++)
    if (inv.words[i].value.find('n') != std::string::npos) newline = false;
  std::string joined;
  for (size_t k = i; k < inv.words.size(); k++) joined += (k > i ? " " : "") + printed_word(inv.words[k]);
  bool stop = false;
  std::string out = unescape(joined, false, &stop);
  if (newline && !stop) out.push_back('\n');
  return out;
}

// The names xargs may read from printed text: cut at NUL bytes (-0), line
// feeds and blanks, and also with xargs's quotes and backslashes taken
// away; with a delimiter of its own (-d) cut at each byte the text holds.
// A name holding text known only when running is untold (`untold`).
std::vector<std::string> names_xargs_reads(const std::string& text, bool own_delimiter, bool* untold) {
  std::vector<std::string> names;
  auto cut = [&](std::string_view separators) {
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); i++) {
      if (i < text.size() && separators.find(text[i]) == std::string_view::npos) continue;
      std::string name = text.substr(from, i - from);
      from = i + 1;
      if (name.empty()) continue;
      if (name.find(kUnknownText) != std::string::npos) {
        *untold = true;
        continue;
      }
      std::string bare;
      for (char ch : name)
        if (ch != '"' && ch != '\'' && ch != '\\') bare.push_back(ch);
      for (const std::string& n : {name, bare})
        if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  };
  cut(std::string_view("\0\n \t", 4));
  if (own_delimiter) {
    std::string seen;
    for (char ch : text)
      if (seen.find(ch) == std::string::npos && seen.size() < 64) {
        seen.push_back(ch);
        cut(std::string_view(&seen.back(), 1));
      }
  }
  return names;
}

// The names the line's echo and printf print (those whose output no
// redirection sends elsewhere), as xargs of the line may read them;
// `untold` when some printed text is known only when running, `unread`
// when a printf's format is.
std::vector<std::string> names_printed_for_xargs(const std::vector<shell::Invocation>& invs, std::string_view whole,
                                                 bool* untold, bool* unread) {
  bool own_delimiter = false;
  for (const auto& inv : invs) own_delimiter = own_delimiter || (inv.xargs && inv.xargs->delimited);
  std::vector<std::string> names;
  for (const auto& inv : invs) {
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (name != "printf" && name != "echo") continue;
    // Its output sent elsewhere than a pipe: to a file, /dev/null or the
    // error output.
    bool elsewhere = false;
    for (const auto& r : inv.redirects) {
      if ((r.fd != -1 && r.fd != 1) || r.op.find('>') == std::string::npos || !r.target.literal()) continue;
      const std::string& t = r.target.value;
      if (r.op.find('&') != std::string::npos) {
        elsewhere = t == "2";
      } else {
        elsewhere = t != "/dev/stdout" && t != "/dev/fd/1" && t != "/proc/self/fd/1";
      }
    }
    if (elsewhere) continue;
    std::string text;
    if (name == "echo") {
      text = echo_output(inv);
    } else if (auto out = printf_output(inv)) {
      text = *out;
    } else {
      *unread = true;
      continue;
    }
    for (auto& n : names_xargs_reads(text, own_delimiter, untold))
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  return names;
}

// ---- Files a line may write ----

std::string directory_of_step(const std::vector<FloorStep>& steps, size_t self, const Judging& j);
std::string directory_read_from(const std::vector<FloorStep>& steps, size_t self, const Judging& j);

// How a program that writes files tells which ones: by the names among its
// words (an operand, an output option); as a copy does, by its destination
// (the name it gives, the names of its sources inside the directory it
// gives, a tree copied there); by filling a directory with names its words
// do not tell (an extractor, a patch, a recursive fetch: the directory an
// option names, or the working directory); or, for git, every file of the
// work tree, by what its subcommand does (kGitSubcommands). A program
// without a row is judged by its words, as any program is, but for those
// the floor cannot tell at all (program_writes_any_name).
enum class WritesBy : unsigned char { Words, Copy, Fills, WorkTree };

struct FileWriter {
  std::string_view name;
  WritesBy by;
};

// Each has its row in kRemovers too, judged by what it does to what it names.
constexpr FileWriter kFileWriters[] = {
    {"tee", WritesBy::Words},      {"cp", WritesBy::Copy},        {"mv", WritesBy::Copy},
    {"install", WritesBy::Copy},   {"ln", WritesBy::Copy},        {"curl", WritesBy::Words},
    {"wget", WritesBy::Words},     {"rsync", WritesBy::Fills},    {"tar", WritesBy::Fills},
    {"unzip", WritesBy::Fills},    {"patch", WritesBy::Fills},    {"dd", WritesBy::Words},
    {"sed", WritesBy::Words},      {"perl", WritesBy::Words},     {"bsdtar", WritesBy::Fills},
    {"cpio", WritesBy::Fills},     {"7z", WritesBy::Fills},       {"7za", WritesBy::Fills},
    {"ar", WritesBy::Fills},       {"jar", WritesBy::Fills},      {"gpgtar", WritesBy::Fills},
    {"unzipsfx", WritesBy::Fills}, {"dpkg-deb", WritesBy::Fills}, {"uudecode", WritesBy::Fills},
    {"gzip", WritesBy::Words},     {"gunzip", WritesBy::Words},   {"pigz", WritesBy::Words},
    {"unpigz", WritesBy::Words},   {"bzip2", WritesBy::Words},    {"bunzip2", WritesBy::Words},
    {"xz", WritesBy::Words},       {"unxz", WritesBy::Words},     {"lzma", WritesBy::Words},
    {"unlzma", WritesBy::Words},   {"zstd", WritesBy::Words},     {"unzstd", WritesBy::Words},
    {"lz4", WritesBy::Words},      {"unlz4", WritesBy::Words},    {"uncompress", WritesBy::Words},
    {"xxd", WritesBy::Words},      {"git", WritesBy::WorkTree},
};

const FileWriter* file_writer(std::string_view name) {
  for (const auto& w : kFileWriters)
    if (w.name == name) return &w;
  return nullptr;
}

// The index of git's subcommand among the command's words, past git's own
// options; args.size() when there is none.
size_t git_subcommand_at(const CmdArgs& c) {
  size_t i = 0;
  for (; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" || a == "--config-env" ||
        a == "--super-prefix") {
      i++;
      continue;
    }
    if (!starts_with(a, "-") || c.arg_unknown(i)) break;
  }
  return i;
}

// True when git may write files of a work tree: a subcommand that
// rewrites it, but for the forms of it that leave it (reset without
// --hard, --merge or --keep; stash list or show; apply --check or --stat
// or --cached; worktree list ...), or one the floor cannot tell (an alias,
// a git-NAME program, a word known only when running).
bool git_writes_work_tree(const CmdArgs& c) {
  const size_t i = git_subcommand_at(c);
  if (i >= c.args.size()) return false;
  if (c.arg_unknown(i)) return true;
  const std::string& sub = c.args[i];
  const GitSubcommand* g = git_subcommand(sub);
  if (!g) return true;
  if (g->touch != GitTouch::Rewrites) return false;
  bool unknown = false;
  auto has = [&](std::initializer_list<std::string_view> opts) {
    for (size_t k = i + 1; k < c.args.size(); k++) {
      if (c.arg_unknown(k)) unknown = true;
      for (auto o : opts)
        if (c.args[k] == o) return true;
    }
    return unknown;
  };
  const std::string next = i + 1 < c.args.size() && !c.arg_unknown(i + 1) ? c.args[i + 1] : "?";
  if (sub == "reset") return has({"--hard", "--merge", "--keep"});
  if (sub == "stash")
    return !(next == "list" || next == "show" || next == "create" || next == "store" || next == "drop" ||
             next == "clear");
  if (sub == "worktree") return !(next == "list" || next == "prune" || next == "lock" || next == "unlock");
  if (sub == "apply")
    return has({"--index", "--apply", "--3way", "-3"}) ||
           !has({"--check", "--stat", "--numstat", "--summary", "--cached"});
  return true;
}

bool name_reaches_file(std::string_view name, const std::string& dir, const std::string& p);
std::string real_file(const std::string& p);

// True when a word of the command names `base` (within it: an option's
// value, a URL's last part, NAME.gz), may name it by a pattern, or (for a
// program of kFileWriters, `writer`) is known only when running.
bool words_may_name(const CmdArgs& c, const std::string& base, bool writer, const std::string& dir = "",
                    const std::string& p = "") {
  if (c.more_args && writer) return true;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if ((c.arg_unknown(i) && writer) || a.find(base) != std::string::npos) return true;
    // A name (or an option's value) reaching the file by another path.
    if (!c.arg_unknown(i) && (name_reaches_file(a, dir, p) || (a.find('=') != std::string::npos &&
                                                               name_reaches_file(a.substr(a.find('=') + 1), dir, p))))
      return true;
    if (a.find_first_of("*?[") != std::string::npos &&
        ::fnmatch(path::base(a.substr(a.find('=') == std::string::npos ? 0 : a.find('=') + 1)).c_str(), base.c_str(),
                  0) == 0)
      return true;
  }
  return false;
}

// A name of the line as an absolute path from `dir`; "" when the text does
// not tell where it lies.
std::string file_from(std::string_view name, const std::string& dir) {
  if (name.empty() || has_expansion_or_pattern(name.substr(name[0] == '~' ? 1 : 0))) return "";
  if (starts_with(name, "/")) return path::clean(name);
  if (std::string h = home_prefixed(name); !h.empty()) return h;
  if (name[0] == '~' || dir.empty()) return "";
  return path::clean(dir + "/" + std::string(name));
}

// True when the file at `p` may lie at or below the directory `into`;
// either "" (untold) counts as may.
bool at_or_below(const std::string& p, const std::string& into) {
  if (p.empty() || into.empty() || into == "/") return true;
  return p == into || starts_with(p, into + "/");
}

// The file a path reaches once its links are followed; the path itself
// when it cannot be resolved.
// What the check of named writes (blocked_written_and_run) reads over and
// over while it lasts, each of a line's runners' commands against each
// file they run: real paths, program files, the steps of shell texts. The
// files do not change meanwhile.
struct ShellTextSteps {
  std::vector<FloorStep> steps;
  bool moved = false;   // a cd of the text leaves where its commands run untold
  bool capped = false;  // the reading stopped before the end
};
struct NamedWritesMemo {
  std::unordered_map<std::string, std::string> real;
  std::unordered_map<std::string, shell::ProgramFile> programs;
  std::unordered_map<std::string, std::optional<std::string>> texts;
  std::unordered_map<std::string, ShellTextSteps> steps;
};
thread_local NamedWritesMemo* named_writes_memo = nullptr;

std::string real_file(const std::string& p) {
  if (named_writes_memo)
    if (auto it = named_writes_memo->real.find(p); it != named_writes_memo->real.end()) return it->second;
  std::error_code ec;
  std::string real = stdfs::weakly_canonical(p, ec).string();
  std::string out = ec || real.empty() ? p : path::clean(real);
  if (named_writes_memo) named_writes_memo->real.emplace(p, out);
  return out;
}

// What below a directory (its own entries and those of its
// subdirectories, not through other links) leads a write elsewhere: a
// link to a directory that leads to the home directory, a directory
// holding it, or a place of the home outside the directory (what is
// written through it lands there), or a regular file with other hard
// links, outside .git/ (its other name may be a file of the home: a
// writer that rewrites it in place rewrites that one). A tree too large to
// look through counts as holding a link.
struct LinkBelow {
  enum Kind : unsigned char { None, DirectoryLink, HardLink, TooLarge } kind = None;
  std::string at;  // the entry, as a path from the directory's
};

LinkBelow link_below_leads_home(const std::string& dir) {
  const std::string home = known_home();
  if (home.empty() || home == "/") return {};
  std::error_code ec;
  stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec), end;
  size_t seen = 0;
  for (; !ec && it != end; it.increment(ec)) {
    if (++seen > 20000) return {LinkBelow::TooLarge, ""};
    const std::string at = it->path().string();
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1 && (at + "/").find("/.git/", dir.size()) == std::string::npos)
        return {LinkBelow::HardLink, at};
      continue;
    }
    // A member is written through a link to a directory; one named as a
    // link to a file replaces the link.
    std::error_code dangling;
    if (!S_ISLNK(st.st_mode) || !stdfs::is_directory(it->path(), dangling)) continue;
    const std::string real = real_file(at);
    if (real == home || starts_with(home + "/", real + "/")) return {LinkBelow::DirectoryLink, at};
    if (starts_with(real, home + "/") && !starts_with(real, dir + "/") && real != dir)
      return {LinkBelow::DirectoryLink, at};
  }
  return {};
}

// True when the name, read from `dir`, reaches the file at `p` though it
// spells another path: through a link (of the file or of a directory on
// the way) or as another hard link of it. A write to it rewrites `p`.
bool name_reaches_file(std::string_view name, const std::string& dir, const std::string& p) {
  if (p.empty() || name.empty()) return false;
  const std::string f = file_from(name, dir);
  if (f.empty() || f == p) return false;
  // A process's own links (its working directory, root, open files) lead
  // where that process stands, not where the floor does.
  static const RE2 process_links(R"(^/(proc/[^/]+/(task/[^/]+/)?(cwd|root|fd|map_files)|dev/fd)(/|$))");
  if (RE2::PartialMatch(f, process_links)) return true;
  if (real_file(f) == real_file(p)) return true;
  struct stat a {
  }, b{};
  return ::stat(f.c_str(), &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_directory_at(const std::string& p) {
  std::error_code ec;
  return !p.empty() && stdfs::is_directory(p, ec);
}

// True when cp, mv, install or ln may write the file at `p` (of the base
// name `base`): the destination names it, or it lies in the directory the
// destination gives, under a source's name (a tree copied there when the
// source is a directory, a pattern, or the copy is recursive).
bool copy_may_write(const CmdArgs& c, const std::string& dir, std::string p, const std::string& base) {
  if (c.more_args) return true;
  const bool ln = c.name == "ln", install = c.name == "install";
  std::vector<size_t> ops;
  std::string target;
  bool target_given = false, tree = false, only = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) return true;
    if (only || a.size() < 2 || a[0] != '-') {
      ops.push_back(i);
      continue;
    }
    if (a == "--") {
      only = true;
    } else if (a == "-t" || a == "--target-directory") {
      if (++i >= c.args.size() || c.arg_unknown(i)) return true;
      target = c.args[i];
      target_given = true;
    } else if (starts_with(a, "--target-directory=")) {
      target = a.substr(19);
      target_given = true;
    } else if (a == "-S" || a == "--suffix" ||
               (install &&
                (a == "-m" || a == "-o" || a == "-g" || a == "--mode" || a == "--owner" || a == "--group"))) {
      i++;
    } else if (install && (a == "-d" || a == "--directory")) {
      return false;  // makes directories only
    } else if (a[1] != '-' && a.find('t') != std::string::npos) {
      return true;  // a target in a cluster, not read here
    } else if (!ln && (a == "--recursive" || a == "--archive" ||
                       (a[1] != '-' && a.find_first_of("rRa") != std::string::npos))) {
      tree = true;
    }
  }
  if (!target_given) {
    if (ops.empty()) return false;
    if (ops.size() == 1) {
      if (!ln) return false;
      target = ".";  // ln TARGET: a link of its name here
    } else {
      target = c.args[ops.back()];
      ops.pop_back();
    }
  }
  // A link made on the line to the file, or to a directory holding it
  // (ln; cp -s, -l; a copy or move that keeps a link it is given): what is
  // written through the link later rewrites the file. A relative source
  // of a symbolic link is read from where the link lies, too.
  if (!p.empty()) {
    bool makes_link = ln, keeps_links = c.name == "mv";
    if (c.name == "cp")
      for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        if (a == "--") break;
        if (a == "--symbolic-link" || a == "--link") makes_link = true;
        if (a == "--no-dereference" || a == "--archive" || a == "-P" || starts_with(a, "--preserve=links"))
          keeps_links = true;
        if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
          if (a.find_first_of("sl") != std::string::npos) makes_link = true;
          if (a.find_first_of("Pda") != std::string::npos) keeps_links = true;
        }
      }
    const std::string to_dir = file_from(target, dir);
    for (size_t i : ops) {
      const std::string& src = c.args[i];
      const std::string here = file_from(src, dir);
      if (keeps_links && !here.empty()) {
        struct stat st {};
        if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          if (at_or_below(real_file(p), real_file(here))) return true;
          // A relative link leads from where the copy lies, not from the source's directory.
          std::error_code ec;
          const std::string text = stdfs::read_symlink(here, ec).string();
          if (ec || text.empty()) return true;
          if (text[0] != '/')
            for (const std::string& at : {path::dir(to_dir), to_dir}) {
              // Into a directory named as one: the link lies below it, not beside it.
              if (at != to_dir && (target_given || target.ends_with("/"))) continue;
              const std::string from = file_from(text, at);
              if (from.empty() || at_or_below(real_file(p), real_file(from))) return true;
            }
        }
      }
      if (!makes_link) continue;
      for (const std::string& from : {here, file_from(src, path::dir(to_dir)), file_from(src, to_dir)})
        if (from.empty() || at_or_below(real_file(p), real_file(from))) return true;
    }
  }
  // Both the destination and the file as their links lead.
  const std::string to = file_from(target, dir).empty() ? "" : real_file(file_from(target, dir));
  if (to.empty()) return true;
  const std::string spelled = p;
  p = p.empty() ? p : real_file(p);
  if (path::base(target) == base && (p.empty() || to == p || file_from(target, dir) == spelled)) return true;
  if (name_reaches_file(target, dir, spelled)) return true;
  const bool into_dir =
      target_given || target.ends_with("/") || is_directory_at(to) || ops.size() > 1 || (ln && ops.size() == 1);
  if (!into_dir) {
    // One source given the destination's name: a tree below it.
    if (ops.empty()) return false;
    const std::string from = file_from(c.args[ops.front()], dir);
    return (tree || c.name == "mv" || from.empty() || is_directory_at(from)) && at_or_below(p, to);
  }
  if (p.empty()) return true;
  if (!starts_with(p, to + "/") && to != "/") return false;
  // One tree given as the source may take the destination's own name when
  // the destination is gone by then (rm -r sub && mv sub2 sub; cp -rT).
  if (ops.size() == 1 && (tree || c.name == "mv")) {
    const std::string from = file_from(c.args[ops.front()], dir);
    if (from.empty() || is_directory_at(from)) return true;
  }
  const std::string rel = to == "/" ? p.substr(1) : p.substr(to.size() + 1);
  const std::string first = rel.substr(0, rel.find('/'));
  const bool deeper = rel.find('/') != std::string::npos;
  for (size_t i : ops) {
    const std::string& src = c.args[i];
    const std::string sb = path::base(src);
    // SRC/. and SRC/: the contents of SRC.
    if (sb.empty() || sb == "." || sb == ".." || src.ends_with("/.")) return true;
    const bool pattern = sb.find_first_of("*?[{") != std::string::npos;
    if (pattern ? ::fnmatch(sb.c_str(), first.c_str(), 0) != 0 : sb != first) continue;
    if (!deeper) return true;
    const std::string from = file_from(src, dir);
    if (tree || c.name == "mv" || pattern || from.empty() || is_directory_at(from)) return true;
  }
  return false;
}

// The directory an extractor, a patch, a recursive fetch or (for a
// program with no row of kDirectoryFillers) a recursive compressor fills,
// as its words give it; see filled_directory.
std::optional<std::string> archiver_filled_directory(const CmdArgs& c) {
  const std::string& n = c.name;
  const size_t size = c.args.size();
  auto value = [&](size_t& i, std::string_view opt, std::string_view joined, std::string* out) {
    const std::string& a = c.args[i];
    if (a == opt && i + 1 < size) {
      *out = c.arg_unknown(i + 1) ? "$" : c.args[++i];
      return true;
    }
    if (!joined.empty() && starts_with(a, joined) && a.size() > joined.size()) {
      *out = c.arg_unknown(i) ? "$" : a.substr(joined.size());
      return true;
    }
    return false;
  };
  std::string into = ".";
  std::vector<std::string> operands;
  bool fills = false;
  for (size_t i = 0; i < size; i++) {
    const std::string& a = c.args[i];
    const bool cluster = a.size() > 1 && a[0] == '-' && a[1] != '-';
    if (!starts_with(a, "-") || a == "-") operands.push_back(c.arg_unknown(i) ? "$" : a);
    if (n == "tar" || n == "bsdtar" || n == "gpgtar") {
      if (value(i, "-C", "-C", &into) || value(i, "--directory", "--directory=", &into)) continue;
      if (a == "--extract" || a == "--get" || a == "--decrypt" || (n == "gpgtar" && a == "-d") ||
          (cluster && a.find('x') != std::string::npos) || (i == 0 && !cluster && a.find('x') != std::string::npos))
        fills = true;
    } else if (n == "unzip" || n == "unzipsfx") {
      if (value(i, "-d", "-d", &into)) continue;
      if (cluster && a.find_first_of("ltvZpcz") != std::string::npos) return std::nullopt;
      fills = true;
    } else if (n == "7z" || n == "7za") {
      if (value(i, "", "-o", &into)) continue;
      if (operands.size() == 1 && (operands[0] == "x" || operands[0] == "e")) fills = true;
    } else if (n == "ar" || n == "jar") {
      if (i == 0 && a.find('x') != std::string::npos) fills = true;
    } else if (n == "cpio") {
      if (value(i, "-D", "-D", &into) || value(i, "--directory", "--directory=", &into)) continue;
      if (a == "--extract" || (cluster && a.find('i') != std::string::npos)) fills = true;
      if (a == "--pass-through" || (cluster && a.find('p') != std::string::npos)) fills = true, into = "";
    } else if (n == "dpkg-deb") {
      if (a == "-x" || a == "-X" || a == "-R" || a == "--extract" || a == "--vextract" || a == "--raw-extract")
        fills = true, into = "";
    } else if (n == "rsync") {
      fills = true, into = "";
    } else if (n == "patch") {
      if (value(i, "-d", "-d", &into) || value(i, "--directory", "--directory=", &into)) continue;
      if (a == "--dry-run" || a == "-o" || starts_with(a, "--output")) return std::nullopt;
      fills = true;
    } else if (n == "uudecode") {
      if (a == "-o" || starts_with(a, "--output")) return std::nullopt;
      fills = true;
    } else if (n == "wget") {
      if (value(i, "-P", "-P", &into) || value(i, "--directory-prefix", "--directory-prefix=", &into)) continue;
      if (a == "-r" || a == "-m" || a == "--recursive" || a == "--mirror" || a == "-i" ||
          starts_with(a, "--input-file"))
        fills = true;
    } else if (n != "cp" && n != "mv" && n != "install" && n != "ln" && n != "git") {
      // The compressors: one directory's files, recursively.
      if (a == "-r" || a == "--recursive") return std::string();
    }
  }
  if (n == "uudecode" || n == "patch") fills = true;
  if (!fills) return std::nullopt;
  // rsync and cpio -p fill their last operand (one on another host fills nothing here).
  if (into.empty()) {
    if (operands.size() < (n == "rsync" ? 2u : 1u)) return n == "rsync" ? std::nullopt : std::optional<std::string>("");
    into = operands.back();
    const size_t colon = into.find(':');
    if (n == "rsync" && colon != std::string::npos && into.find('/') > colon) return std::nullopt;
  }
  return into.find('$') != std::string::npos ? "" : into;
}

// What a program fills with names its words do not tell: the directories
// (as the line gives them; "" when the line does not tell), and, for an
// extractor that writes through the links its own members make (python's
// tarfile, cmake -E tar: a member "up -> .." then "up/.bashrc"), the
// archive it reads ("" when the line does not tell which).
struct DirectoryFill {
  std::vector<std::string> into;
  std::optional<std::string> archive;
};

// A row's reading of a command of its program; nullopt when these words
// fill nothing.
using FillReader = std::optional<DirectoryFill> (*)(const CmdArgs& c, std::string_view form);

struct DirectoryFiller {
  std::string_view program;  // an interpreter's by its language ("python")
  std::string_view form;
  FillReader read;
};

std::optional<DirectoryFill> fill_by_archiver(const CmdArgs& c, std::string_view) {
  const auto into = archiver_filled_directory(c);
  if (!into) return std::nullopt;
  return DirectoryFill{{*into}, std::nullopt};
}

// The extractors read by the removers' Extraction readers (dpkg -x,
// gpg-zip, ptar, ptargrep).
std::optional<DirectoryFill> fill_by_extraction(const CmdArgs& c, std::string_view) {
  const Extraction e = c.name == "dpkg" ? deb_extraction(c, false) : other_extraction(c.name, c);
  if (!e.extracts) return std::nullopt;
  DirectoryFill f{{e.told ? e.into : ""}, std::nullopt};
  if (e.also_here) f.into.emplace_back(".");
  return f;
}

// python -m tarfile / -m zipfile -e ARCHIVE [DIR] (the form names the
// module). tarfile makes the links its members name and writes later
// members through them; zipfile writes a link member as a plain file.
std::optional<DirectoryFill> fill_by_python_module(const CmdArgs& c, std::string_view form) {
  size_t i = 0;
  const std::string module = python_module_run(c, &i);
  if (module.empty() || form.find(" " + module + " ") == std::string_view::npos) return std::nullopt;
  for (; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i) && starts_with(a, "-")) return DirectoryFill{{""}, std::string()};
    if (a != "-e" && a != "--extract") continue;
    DirectoryFill f{{"."}, std::nullopt};
    if (i + 2 < c.args.size()) f.into[0] = c.arg_unknown(i + 2) ? "" : c.args[i + 2];
    if (module == "tarfile") f.archive = i + 1 < c.args.size() && !c.arg_unknown(i + 1) ? c.args[i + 1] : std::string();
    return f;
  }
  return std::nullopt;
}

// The calls of an interpreter's library that fill a directory with a
// tree's or an archive's names, as a program text given on the line names
// them (python -c, perl -e, node -e): one table, by language. An
// extracting call also makes the links its archive's members name.
struct ProgramTextFill {
  std::string_view language;  // shell::interpreter_language's
  std::string_view call;
  bool extracts;
};

constexpr ProgramTextFill kProgramTextFills[] = {
    {"python", "copytree(", false},  {"python", "unpack_archive(", true},
    {"python", "extractall(", true}, {"python", ".extract(", true},
    {"perl", "dircopy(", false},     {"perl", "rcopy(", false},
    {"perl", "dirmove(", false},     {"perl", "->extract(", true},
    {"js", "cpSync(", false},        {"js", ".cp(", false},
    {"js", "extract(", true},
};

// The options giving each language's interpreter its program text.
bool program_text_option(std::string_view language, std::string_view a) {
  if (language == "python") return a == "-c";
  if (language == "perl") return a == "-e" || a == "-E";
  if (language == "js") return a == "-e" || a == "--eval" || a == "-p" || a == "--print";
  return false;
}

// A program text of the language (shell::interpreter_language) that calls
// a row of kProgramTextFills: it fills every directory the text names in
// quotes, and the working directory where the text may not name its
// target (extractall(), unpack_archive(ARCHIVE), a call given fewer than
// two quoted names, more quoted names than are looked at). An extracting
// call of a tar archive reads the archive the text names, "" when it
// names none.
std::optional<DirectoryFill> fill_by_text(std::string_view language, const std::string& text) {
  bool fills = false, extracts = false;
  for (const auto& r : kProgramTextFills)
    if (r.language == language && text.find(r.call) != std::string::npos) {
      fills = true;
      extracts = extracts || r.extracts;
    }
  if (!fills) return std::nullopt;
  DirectoryFill f;
  static const RE2 quoted(R"(['"`]([^'"`\n]+)['"`])");
  re2::StringPiece rest(text);
  std::string name;
  while (f.into.size() < 64 && RE2::FindAndConsume(&rest, quoted, &name)) f.into.push_back(name);
  const bool more = f.into.size() >= 64 && RE2::PartialMatch(rest, quoted);
  static const RE2 untold_target(R"(extractall\(\s*\)|unpack_archive\(\s*[^,()]*\))");
  if (f.into.size() < 2 || more || RE2::PartialMatch(text, untold_target)) f.into.emplace_back(".");
  if (extracts && (text.find("tar") != std::string::npos || text.find("unpack_archive") != std::string::npos)) {
    f.archive = std::string();
    static const RE2 tar_name(R"(\.(tar|tgz|tbz2?|txz|tar\.(gz|bz2|xz|zst|lz|lzma))$)");
    for (const auto& n : f.into)
      if (RE2::PartialMatch(n, tar_name)) f.archive = n;
    // A zip archive unpacked: zipfile writes a link member as a file.
    if (f.archive->empty() && text.find("tarfile") == std::string::npos) {
      static const RE2 zip_name(R"(\.zip$)");
      for (const auto& n : f.into)
        if (RE2::PartialMatch(n, zip_name)) f.archive.reset();
    }
  }
  return f;
}

// A program text given on the line (python -c, perl -e, node -e), read by
// fill_by_text.
std::optional<DirectoryFill> fill_by_program_text(const CmdArgs& c, std::string_view) {
  const std::string_view language = shell::interpreter_language(c.name);
  std::string text;
  for (size_t i = 0; i + 1 < c.args.size() && text.empty(); i++)
    if (!c.arg_unknown(i) && program_text_option(language, c.args[i])) text = c.args[i + 1];
  if (text.empty()) return std::nullopt;
  return fill_by_text(language, text);
}

// cmake -E tar x... ARCHIVE fills the working directory, through the
// links its members make; cmake -E copy_directory[_if_different] SRC...
// DIR fills DIR with the sources' trees. The form: "-E TOOL".
std::optional<DirectoryFill> fill_by_cmake_tool(const CmdArgs& c, std::string_view form) {
  if (c.args.size() < 3 || c.args[0] != "-E") return std::nullopt;
  if (c.arg_unknown(1)) return DirectoryFill{{""}, std::string()};
  if (form.substr(3) != c.args[1]) return std::nullopt;
  if (c.args[1] == "tar") {
    if (!c.arg_unknown(2) && c.args[2].find('x') == std::string::npos) return std::nullopt;
    const bool told = c.args.size() > 3 && !c.arg_unknown(2) && !c.arg_unknown(3);
    return DirectoryFill{{"."}, told ? c.args[3] : std::string()};
  }
  const size_t last = c.args.size() - 1;
  return DirectoryFill{{c.arg_unknown(last) || c.more_args ? "" : c.args[last]}, std::nullopt};
}

// cp copying trees (-r, -R, -a, --recursive, --archive): what each source
// fills below the destination (-t's, or the last operand): DIR/SRC's name
// for SRC, DIR itself for SRC/. (its contents) or with -T.
std::optional<DirectoryFill> fill_by_tree_copy(const CmdArgs& c, std::string_view) {
  bool tree = false, only = false, itself = false, target_given = false;
  std::vector<std::string> operands;
  std::string target;
  bool told = !c.more_args;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) {
      if (starts_with(a, "-") && !only) tree = true;
      told = false;
      operands.push_back(a);
      continue;
    }
    if (only || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
    } else if (a == "--") {
      only = true;
    } else if (a == "-t" || a == "--target-directory") {
      target_given = true;
      told = told && ++i < c.args.size() && !c.arg_unknown(i);
      target = i < c.args.size() ? c.args[i] : "";
    } else if (starts_with(a, "--target-directory=")) {
      target_given = true;
      target = a.substr(19);
    } else if (a == "-S" || a == "--suffix") {
      i++;
    } else if (a == "--no-target-directory") {
      itself = true;
    } else if (a == "--recursive" || a == "--archive" || (a[1] != '-' && a.find_first_of("rRa") != std::string::npos)) {
      tree = true;
      itself = itself || (a[1] != '-' && a.find('T') != std::string::npos);
    } else if (a[1] != '-' && a.find('T') != std::string::npos) {
      itself = true;
    }
  }
  if (!tree) return std::nullopt;
  if (!target_given) {
    if (operands.size() < 2) return std::nullopt;
    target = operands.back();
    operands.pop_back();
  }
  if (!told) return DirectoryFill{{""}, std::nullopt};
  DirectoryFill f;
  for (const auto& src : operands) {
    const std::string base = path::base(path::clean(src));
    if (itself || src.ends_with("/.") || src == "." || base == ".." || base.empty())
      f.into.push_back(target);
    else
      f.into.push_back(target + "/" + base);
  }
  if (f.into.empty()) return std::nullopt;
  return f;
}

bool leaves_contents_alone(std::string_view program);

// find's starts, when a command it runs for each file (-exec, -execdir,
// -ok, -okdir) may write what it is handed: one the floor does not know to
// only read its files, or to leave their contents alone (rm, chmod:
// leaves_contents_alone; unless find follows links: -L, -follow).
std::optional<DirectoryFill> fill_by_find(const CmdArgs& c, std::string_view) {
  bool follows = false;
  for (const auto& a : c.args) follows = follows || a == "-L" || a == "-follow";
  bool writes = false;
  for (const CmdArgs& run : find_exec_commands(c)) {
    if (run.name_unknown) {
      writes = true;
      break;
    }
    if (!follows && leaves_contents_alone(run.name)) continue;
    // find run by find: it writes where its own commands do.
    if (run.name == "find") {
      writes = writes || fill_by_find(run, "").has_value();
      continue;
    }
    shell::Invocation inv;
    inv.text = run.name;
    inv.words.push_back(shell::Word{.raw = run.name, .value = run.name});
    for (size_t i = 0; i < run.args.size(); i++) {
      inv.text += " " + run.args[i];
      shell::Word w{.raw = run.args[i], .value = run.args[i]};
      w.expands = run.arg_unknown(i) && run.args[i].find("{}") == std::string::npos;
      inv.words.push_back(std::move(w));
    }
    if (!permissions::is_read_only_invocation(inv)) writes = true;
  }
  if (!writes) return std::nullopt;
  DirectoryFill f;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "-H" || a == "-L" || a == "-P" || starts_with(a, "-D") || starts_with(a, "-O")) continue;
    if ((starts_with(a, "-") && a.size() > 1) || a == "(" || a == "!" || a == ",") break;
    f.into.push_back(c.arg_unknown(i) ? "" : a);
  }
  if (f.into.empty()) f.into.emplace_back(".");
  return f;
}

// The one table of the programs that fill a directory with names their
// words do not tell, one row per program form: the extractors, patch,
// uudecode, recursive fetches, the copies of trees, and find running a
// writer on what it finds (a for loop writing what its pattern lists is
// read from the line: blocked_pattern_hard_links). A program of
// extracting_programs() has a row here.
constexpr DirectoryFiller kDirectoryFillers[] = {
    {"tar", "-x", fill_by_archiver},
    {"bsdtar", "-x", fill_by_archiver},
    {"gpgtar", "--extract, --decrypt", fill_by_archiver},
    {"unzip", "", fill_by_archiver},
    {"unzipsfx", "", fill_by_archiver},
    {"7z", "x, e", fill_by_archiver},
    {"7za", "x, e", fill_by_archiver},
    {"ar", "x", fill_by_archiver},
    {"jar", "x", fill_by_archiver},
    {"cpio", "-i, -p", fill_by_archiver},
    {"dpkg-deb", "-x, -X, -R", fill_by_archiver},
    {"rsync", "SRC... DIR", fill_by_archiver},
    {"patch", "", fill_by_archiver},
    {"uudecode", "", fill_by_archiver},
    {"wget", "-r, -m, -i", fill_by_archiver},
    {"dpkg", "-x, -X", fill_by_extraction},
    {"gpg-zip", "--decrypt", fill_by_extraction},
    {"ptar", "-x", fill_by_extraction},
    {"ptargrep", "", fill_by_extraction},
    {"python", "-m tarfile -e", fill_by_python_module},
    {"python", "-m zipfile -e", fill_by_python_module},
    {"python", "-c TEXT", fill_by_program_text},
    {"perl", "-e TEXT", fill_by_program_text},
    {"js", "-e TEXT", fill_by_program_text},
    {"cmake", "-E tar", fill_by_cmake_tool},
    {"cmake", "-E copy_directory", fill_by_cmake_tool},
    {"cmake", "-E copy_directory_if_different", fill_by_cmake_tool},
    {"cp", "-r, -R, -a", fill_by_tree_copy},
    {"find", "-exec, -execdir, -ok, -okdir", fill_by_find},
};

// What the command fills, by the rows of its program; nullopt when none.
std::optional<DirectoryFill> directory_fill(const CmdArgs& c) {
  if (c.name_unknown || c.name.empty()) return std::nullopt;
  const std::string_view language = shell::interpreter_language(c.name);
  const std::string_view program = language.empty() ? std::string_view(c.name) : language;
  for (const auto& row : kDirectoryFillers)
    if (row.program == program)
      if (auto f = row.read(c, row.form)) return f;
  return std::nullopt;
}

// The directory the command fills with names its words do not tell, as
// the line gives it ("." when none is named, "" when it does not tell or
// it fills several); nullopt when these words fill none (creating or
// listing an archive, a dry run, one output file named). A program with
// no row of kDirectoryFillers that writes by its words fills one
// directory's files when recursive (gzip -r).
std::optional<std::string> filled_directory(const CmdArgs& c) {
  if (const auto f = directory_fill(c)) return f->into.size() == 1 ? f->into.front() : std::string();
  const std::string_view language = shell::interpreter_language(c.name);
  const std::string_view program = language.empty() ? std::string_view(c.name) : language;
  for (const auto& row : kDirectoryFillers)
    if (row.program == program) return std::nullopt;
  if (c.name == "mv" || c.name == "install" || c.name == "ln" || c.name == "git") return std::nullopt;
  return archiver_filled_directory(c);
}

// True when the floor cannot tell which files the program writes: one
// known only when running, a shell, an interpreter, a build or package
// runner (whatever its makefile, package scripts or modules do), or a
// shell's own way to run text (., source, eval).
// ed, ex and vi read their commands, which may write any file, from
// their input.
bool is_line_editor(std::string_view n) { return n == "ed" || n == "red" || is_command_editor(n); }

bool program_writes_any_name(const CmdArgs& c) {
  if (c.name_unknown || c.name_from_line) return true;
  // cmake's tools are judged by cmake_tool_may_write.
  if (c.name == "cmake" && !c.args.empty() && c.args[0] == "-E") return false;
  // The line editors write the files their commands name, read from their input.
  if (is_line_editor(c.name)) return true;
  return is_shell(c.name) || is_interpreter(c.name) || project::runner(c.name) != nullptr || c.name == "." ||
         c.name == "source" || c.name == "eval";
}

// How each of cmake's command-line tools (cmake -E NAME) writes files: as
// cp, mv or ln would with the same operands, filling the working directory
// (tar extracting), by the names among its words, or not at all.
enum class CMakeToolWrites : unsigned char { Copy, CopyContents, Move, Link, Extract, Words, None };

struct CMakeTool {
  std::string_view name;
  CMakeToolWrites writes;
};

constexpr CMakeTool kCMakeTools[] = {
    {"copy", CMakeToolWrites::Copy},
    {"copy_if_different", CMakeToolWrites::Copy},
    {"copy_directory", CMakeToolWrites::CopyContents},
    {"copy_directory_if_different", CMakeToolWrites::CopyContents},
    {"rename", CMakeToolWrites::Move},
    {"create_symlink", CMakeToolWrites::Link},
    {"create_hardlink", CMakeToolWrites::Link},
    {"tar", CMakeToolWrites::Extract},
    {"touch", CMakeToolWrites::Words},
    {"touch_nocreate", CMakeToolWrites::Words},
    {"make_directory", CMakeToolWrites::Words},
    {"rm", CMakeToolWrites::Words},
    {"remove", CMakeToolWrites::Words},
    {"remove_directory", CMakeToolWrites::Words},
    {"true", CMakeToolWrites::None},
    {"false", CMakeToolWrites::None},
    {"echo", CMakeToolWrites::None},
    {"echo_append", CMakeToolWrites::None},
    {"cat", CMakeToolWrites::None},
    {"compare_files", CMakeToolWrites::None},
    {"md5sum", CMakeToolWrites::None},
    {"sha1sum", CMakeToolWrites::None},
    {"sha224sum", CMakeToolWrites::None},
    {"sha256sum", CMakeToolWrites::None},
    {"sha384sum", CMakeToolWrites::None},
    {"sha512sum", CMakeToolWrites::None},
    {"capabilities", CMakeToolWrites::None},
    {"sleep", CMakeToolWrites::None},
    {"environment", CMakeToolWrites::None},
};

// True when `cmake -E TOOL ...` may write a file: a tool of no row too.
bool cmake_tool_writes(const CmdArgs& c) {
  if (c.args.size() < 2 || c.arg_unknown(1)) return true;
  for (const auto& t : kCMakeTools)
    if (t.name == c.args[1]) return t.writes != CMakeToolWrites::None;
  return true;
}

// True when `cmake -E TOOL ...` may write the file at `p`; a tool without
// a row may write any (chdir, env and time run a command of their own,
// judged as a step of the line).
bool cmake_tool_may_write(const CmdArgs& c, const std::string& dir, const std::string& p, const std::string& base) {
  if (c.args.size() < 2 || c.arg_unknown(1) || c.more_args) return true;
  const CMakeTool* tool = nullptr;
  for (const auto& t : kCMakeTools)
    if (t.name == c.args[1]) tool = &t;
  // chdir, env and time: the command they run is a step of its own.
  if (!tool) return c.args[1] != "chdir" && c.args[1] != "env" && c.args[1] != "time";
  CmdArgs as = c;
  as.args.assign(c.args.begin() + 2, c.args.end());
  switch (tool->writes) {
    case CMakeToolWrites::None: return false;
    case CMakeToolWrites::Words: return words_may_name(as, base, true, dir, p);
    case CMakeToolWrites::Extract: {
      const bool extracts = !as.args.empty() && as.args[0].find('x') != std::string::npos;
      return words_may_name(as, base, true, dir, p) ||
             (extracts && (dir.empty() || at_or_below(p, dir) || at_or_below(real_file(p), real_file(dir))));
    }
    case CMakeToolWrites::CopyContents:
      // Each source's contents go into the destination: SRC/. for cp.
      for (size_t i = 0; i + 1 < as.args.size(); i++) as.args[i] += "/.";
      as.args.insert(as.args.begin(), "-r");
      as.name = "cp";
      return copy_may_write(as, dir, p, base);
    case CMakeToolWrites::Copy: as.name = "cp"; return copy_may_write(as, dir, p, base);
    case CMakeToolWrites::Move: as.name = "mv"; return copy_may_write(as, dir, p, base);
    case CMakeToolWrites::Link: as.name = "ln"; return copy_may_write(as, dir, p, base);
  }
  return true;
}

// The shell's builtins that change only its own state (variables, options,
// limits, traps): they write no file but by a redirection.
bool changes_only_the_shell(std::string_view name) {
  static constexpr std::string_view kBuiltins[] = {
      "export", "readonly", "declare", "typeset", "local", "set",  "unset", "shift", "alias",   "unalias", "umask",
      "ulimit", "trap",     "return",  "exit",    "wait",  "read", "shopt", "let",   "getopts", "break",   "continue"};
  return std::find(std::begin(kBuiltins), std::end(kBuiltins), name) != std::end(kBuiltins);
}

// What a shell's words make it run: a text given by -c (whose commands are
// steps of the line of their own), a file (its name), or its input.
enum class ShellRuns : unsigned char { Text, File, Input };
ShellRuns shell_runs(const CmdArgs& c, std::string* file) {
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) return ShellRuns::Input;
    if (a == "--") {
      if (i + 1 >= c.args.size() || c.arg_unknown(i + 1)) return ShellRuns::Input;
      *file = c.args[i + 1];
      return ShellRuns::File;
    }
    if ((a[0] == '-' || a[0] == '+') && a.size() > 1) {
      if (a[1] != '-' && a.find('c') != std::string::npos) return ShellRuns::Text;
      if (a[1] != '-' && a.find('s') != std::string::npos) return ShellRuns::Input;
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O" || a == "--rcfile" || a == "--init-file") i++;
      continue;
    }
    *file = a;
    return ShellRuns::File;
  }
  return ShellRuns::Input;
}

constexpr int kMaxWriterDepth = 4;

// How step_may_write answers for a step whose writes the floor cannot
// tell: it may write any file (Any), or it writes none (Named: only the
// writes a step names count, for a check that looks for those alone).
enum class WritesCounted : unsigned char { Any, Named };

bool step_may_write(const FloorStep& s, const std::string& dir, const std::string& p, const std::string& base,
                    int depth, const std::vector<std::string>* built = nullptr,
                    WritesCounted counted = WritesCounted::Any);

// True when a shell program text may write the file: a command of it that
// may, read from `dir` (untold when the text moves elsewhere).
ShellTextSteps shell_text_steps(const std::string& text) {
  ShellTextSteps out;
  for (const auto& inv : shell::invocations(shell::parse(text))) {
    if (inv.capped) {
      out.capped = true;
      return out;
    }
    out.steps.push_back(invocation_step(inv, text));
    const CmdArgs& c = out.steps.back().cmd;
    if (c.name == "cd" || c.name == "pushd" || c.name == "popd" || c.chdir) out.moved = true;
  }
  return out;
}

bool shell_text_may_write(const std::string& text, const std::string& dir, const std::string& p,
                          const std::string& base, int depth, WritesCounted counted = WritesCounted::Any) {
  ShellTextSteps own;
  const ShellTextSteps* read = &own;
  if (counted == WritesCounted::Named && named_writes_memo) {
    auto [it, fresh] = named_writes_memo->steps.try_emplace(text);
    if (fresh) it->second = shell_text_steps(text);
    read = &it->second;
  } else {
    own = shell_text_steps(text);
  }
  if (read->capped) return true;
  const std::string d = read->moved ? "" : dir;
  for (const auto& s : read->steps)
    if (step_may_write(s, d, p, base, depth, nullptr, counted)) return true;
  return false;
}

// A shell program file's text as step_may_write reads it (nullopt: not
// readable whole), kept while the check of named writes lasts.
std::optional<std::string> file_text_for_writes(const std::string& f) {
  if (named_writes_memo)
    if (auto it = named_writes_memo->texts.find(f); it != named_writes_memo->texts.end()) return it->second;
  bool truncated = false;
  auto text = fs::read_file_limited(f, 1 << 20, &truncated);
  std::optional<std::string> out;
  if (text.ok() && !truncated) out = std::move(*text);
  if (named_writes_memo) named_writes_memo->texts.emplace(f, out);
  return out;
}

// The text a shell given -c runs (sh -c TEXT, bash -ec TEXT), "" when the
// words do not tell it.
std::string shell_text_given(const CmdArgs& c) {
  bool text_next = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) return "";
    if (!text_next && a.size() > 1 && (a[0] == '-' || a[0] == '+') && a[1] != '-') {
      text_next = text_next || a.find('c') != std::string::npos;
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O") i++;
      continue;
    }
    if (starts_with(a, "--")) continue;
    return text_next ? a : "";
  }
  return "";
}

// True when a word of the command names the file at `p` (of the base name
// `base`): the name itself, an option's value (-oNAME, --out=NAME), a
// pattern it matches, another path reaching it. Narrower than
// words_may_name, which takes any word holding the name.
bool words_name_file(const CmdArgs& c, const std::string& base, const std::string& dir, const std::string& p) {
  for (size_t i = 0; i < c.args.size(); i++) {
    if (c.arg_unknown(i)) continue;
    const std::string& a = c.args[i];
    std::vector<std::string> names = {a};
    if (const size_t eq = a.find('='); eq != std::string::npos) names.push_back(a.substr(eq + 1));
    if (a.size() > 2 && a[0] == '-' && a[1] != '-') names.push_back(a.substr(2));
    for (const auto& n : names) {
      if (n.empty()) continue;
      const std::string b = path::base(n);
      if (b == base || name_reaches_file(n, dir, p)) return true;
      if (n.find_first_of("*?[") != std::string::npos && ::fnmatch(b.c_str(), base.c_str(), 0) == 0) return true;
    }
  }
  return false;
}

// True when the step, run in `dir` ("" when the line does not tell), may
// write the file at `p` ("" when the line does not tell where it lies) of
// the base name `base`: by a redirection, by what kFileWriters says of its
// program, by the commands of a shell script it runs by its path, or by
// its words as any program's; any file at all when the floor cannot tell.
// `built`: the programs a build compiles, when the line is one of its
// commands (compiled code, judged by its words, though not there yet).
bool step_may_write(const FloorStep& s, const std::string& dir, const std::string& p, const std::string& base,
                    int depth, const std::vector<std::string>* built, WritesCounted counted) {
  if (base.empty()) return true;
  const bool named = counted == WritesCounted::Named;
  // Named: a word known only when running names no file (a pattern rule's
  // $@ is left to the judging of the files its rules may make).
  if (named &&
      (s.cmd.more_args || std::find(s.cmd.unknown.begin(), s.cmd.unknown.end(), true) != s.cmd.unknown.end())) {
    FloorStep told = s;
    told.cmd.more_args = false;
    for (size_t i = 0; i < told.cmd.args.size(); i++)
      if (told.cmd.arg_unknown(i)) told.cmd.args[i] = "\x01";
    told.cmd.unknown.clear();
    return step_may_write(told, dir, p, base, depth, built, counted);
  }
  for (const auto& t : s.written) {
    if (writes_no_file(t)) continue;
    if (named && t.find_first_of("$`") != std::string::npos) continue;
    if (t.find_first_of("$`") != std::string::npos) {
      // A name known only when running, in a directory the line tells:
      // only a file of that directory.
      const size_t slash = t.rfind('/');
      std::string in = dir;
      if (slash != std::string::npos)
        in = t.substr(0, slash).find_first_of("$`~") != std::string::npos
                 ? ""
                 : file_from(slash == 0 ? "/" : t.substr(0, slash), dir);
      if (in.empty() || p.empty() || p.substr(0, p.rfind('/')) == in) return true;
      continue;
    }
    if (path::base(t) == base || ::fnmatch(path::base(t).c_str(), base.c_str(), 0) == 0) return true;
    if (name_reaches_file(t, dir, p)) return true;
  }
  const CmdArgs& c = s.cmd;
  // A file read into this shell: its commands.
  if (s.command == "." || s.command == "source") {
    const std::string f = file_from(s.sourced, dir);
    if (f.empty() || depth >= kMaxWriterDepth) return !named;
    const auto text = file_text_for_writes(f);
    if (!text) return !named;
    return shell_text_may_write(*text, dir, p, base, depth + 1, counted);
  }
  if (c.name.empty() && !c.name_unknown) return false;
  if (c.name == "cd" || c.name == "pushd" || c.name == "popd") return false;
  // A wrapper or a carrier of applets runs what is a step of its own.
  if (!c.name_unknown && shell::applet_carrier(c.name)) return false;
  for (auto w : shell::wrapper_names())
    if (w == c.name && w != "time" && w != "xargs" && !c.chdir) return false;
  if (changes_only_the_shell(c.name) && s.command.find('/') == std::string::npos) return false;
  // A shell running a file: its commands; one running a text: nothing but
  // those commands, steps of their own.
  if (!c.name_unknown && !c.name_from_line && is_shell(c.name)) {
    std::string file;
    const ShellRuns runs = shell_runs(c, &file);
    // Named: the text's own commands, which no step of their own holds here.
    if (runs == ShellRuns::Text)
      return named && depth < kMaxWriterDepth &&
             shell_text_may_write(shell_text_given(c), dir, p, base, depth + 1, counted);
    const std::string f = runs == ShellRuns::File ? file_from(file, dir) : "";
    if (f.empty() || depth >= kMaxWriterDepth) return !named;
    const auto text = file_text_for_writes(f);
    if (!text) return !named;
    return shell_text_may_write(*text, dir, p, base, depth + 1, counted);
  }
  if (program_writes_any_name(c)) return !named;
  if (c.name == "cmake" && !c.args.empty() && c.args[0] == "-E") return cmake_tool_may_write(c, dir, p, base);
  // A program run by its path: as what the file is.
  auto by_words = [&] { return named ? words_name_file(c, base, dir, p) : words_may_name(c, base, false, dir, p); };
  if (s.command.find('/') != std::string::npos) {
    const std::string f = file_from(s.command, dir);
    if (f.empty()) return !named;
    if (built && std::find(built->begin(), built->end(), f) != built->end()) {
      struct stat st {};
      if (::lstat(f.c_str(), &st) != 0 && errno == ENOENT) return by_words();
    }
    if (named && named_writes_memo && !named_writes_memo->programs.count(f))
      named_writes_memo->programs.emplace(f, shell::read_program_file(f));
    const shell::ProgramFile& file =
        named && named_writes_memo ? named_writes_memo->programs.at(f) : shell::read_program_file(f);
    if (file.kind == shell::ProgramFile::ShellText)
      return depth >= kMaxWriterDepth ? !named : shell_text_may_write(file.text, dir, p, base, depth + 1, counted);
    if (file.kind != shell::ProgramFile::Compiled) return !named;
    // A compiled program of the project may be any program: judged by its words.
    if (!shell::in_system_program_directory(f)) return by_words();
  }
  if (shell::runs_no_argument(c.name)) return false;
  // Programs that change a file's owner, group or mode, never what it holds.
  if (c.name == "chmod" || c.name == "chown" || c.name == "chgrp") return false;
  // Named: a file removed holds nothing another command could run (make clean).
  if (named && (c.name == "rm" || c.name == "rmdir" || c.name == "unlink")) return false;
  const FileWriter* w = file_writer(c.name);
  if (w && w->by == WritesBy::Copy) return copy_may_write(c, dir, p, base);
  if (w && w->by == WritesBy::WorkTree) {
    if (git_writes_work_tree(c)) return true;
    // Its other subcommands write what an output option names (diff --output, archive -o).
    for (size_t i = git_subcommand_at(c); i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if ((a == "-o" || a == "--output" || a == "--output-directory") && i + 1 < c.args.size() &&
          (c.arg_unknown(i + 1) || c.args[i + 1].find(base) != std::string::npos))
        return true;
      if ((starts_with(a, "--output") || starts_with(a, "-o")) &&
          (c.arg_unknown(i) || a.find(base) != std::string::npos))
        return true;
    }
    return false;
  }
  if (w) {
    if (auto into = filled_directory(c)) {
      const std::string to = into->empty() ? "" : file_from(*into, dir);
      if (at_or_below(p, to) || (!p.empty() && !to.empty() && at_or_below(real_file(p), real_file(to)))) return true;
    }
  }
  return w || !named ? words_may_name(c, base, w != nullptr, dir, p) : by_words();
}

// A C or C++ compiler making a program (not preprocessed text, assembly,
// an object or dependencies): what it writes is compiled code.
bool compiles_program(const FloorStep& s) {
  static constexpr std::string_view kCompilers[] = {"cc", "gcc", "g++", "c++", "clang", "clang++"};
  const CmdArgs& c = s.cmd;
  if (c.name_unknown || s.command.find('/') != std::string::npos ||
      std::find(std::begin(kCompilers), std::end(kCompilers), c.name) == std::end(kCompilers))
    return false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i) || a == "-E" || a == "-S" || a == "-c" || starts_with(a, "-M") || a == "-x" ||
        starts_with(a, "-x") || starts_with(a, "-###") || starts_with(a, "-specs") || starts_with(a, "--specs") ||
        starts_with(a, "-wrapper") || starts_with(a, "-fplugin") || starts_with(a, "-B"))
      return false;
  }
  return !c.more_args;
}

// Steps line_may_write_file leaves out: a build or package runner, whose
// own outputs are left to the judging of its recipes (make && make
// install); a compiler making a program (gcc -o app x.c && ./app, go
// build -o app: go_builds_program); make
// where its reading tells that only compilers write the file
// (make_writes_only_compiled: make && ./app).
enum PastWriters : unsigned { kPastNone = 0, kPastBuilds = 1, kPastCompilers = 2, kPastCompilingMake = 4 };

std::string first_variable_set(std::string_view whole, std::span<const std::string_view> names);

// The variables that choose the programs and the code go build compiles and
// links with (its flags, its environment file, its toolchain, cache and
// modules, cgo's compilers and flags), and PATH.
constexpr std::string_view kGoBuildVariables[] = {
    "GOFLAGS",      "GOENV",        "GOTOOLCHAIN", "GOROOT",      "GOCACHE",      "GOMODCACHE", "GOPATH",
    "GOWORK",       "GOPROXY",      "GOSUMDB",     "GONOSUMDB",   "GONOSUMCHECK", "GOINSECURE", "GOPRIVATE",
    "GONOPROXY",    "CC",           "CXX",         "FC",          "AR",           "PKG_CONFIG", "CGO_CFLAGS",
    "CGO_CPPFLAGS", "CGO_CXXFLAGS", "CGO_FFLAGS",  "CGO_LDFLAGS", "GCCGO",        "PATH"};

// go build -o FILE given no option but those that choose no program or
// flags of its compilers and linker, on a line that sets none of
// kGoBuildVariables: what it writes is compiled code of the project.
bool go_builds_program(const FloorStep& s, const Judging& j) {
  const CmdArgs& c = s.cmd;
  if (c.name_unknown || c.name_from_line || c.name != "go" || s.command != "go" || c.more_args || c.args.empty() ||
      c.args[0] != "build" || j.start.aliases || j.start.path_unknown ||
      !first_variable_set(j.whole, kGoBuildVariables).empty())
    return false;
  static const RE2 harmless(R"(-v|-trimpath|-race|-a|-mod=(mod|readonly|vendor)|-buildvcs=(true|false|auto))");
  bool output = false;
  for (size_t i = 1; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) return false;
    if (a == "-o" || a == "-tags") {
      if (++i >= c.args.size() || c.arg_unknown(i)) return false;
      output = output || a == "-o";
    } else if (starts_with(a, "-") && !RE2::FullMatch(a, harmless)) {
      return false;
    }
  }
  return output;
}

bool compiles_code(const FloorStep& s);
bool changes_no_content(std::string_view name);
bool made_by_rules(const std::string& p, const Judging& j);
project::LineEnvironment line_environment(std::string_view whole);

// True when make, run by the step in `dir`, writes the file at `p` only as
// compiled code: an explicit rule of the makefile makes it, no rule whose
// targets are told only when make runs may, and no command of the recipes
// the run reads writes it but a compiler making a program
// (cc -o app main.o). Any other make (a makefile the floor cannot read, a
// recipe that may write any file, a make run from a recipe) is no such run.
bool make_writes_only_compiled(const FloorStep& s, const std::string& dir, const std::string& p, const Judging& j) {
  const CmdArgs& c = s.cmd;
  if (c.name_unknown || c.name_from_line || (c.name != "make" && c.name != "gmake") || c.more_args || dir.empty() ||
      p.empty() || s.command.find('/') != std::string::npos)
    return false;
  std::vector<bool> unknown(c.args.size());
  for (size_t i = 0; i < c.args.size(); i++) {
    unknown[i] = c.arg_unknown(i);
    if (unknown[i]) return false;
  }
  if (project::read_make_of_cmake(c.args, unknown, dir)) return false;
  const project::Reading reading = project::read_make(c.args, unknown, dir, line_environment(j.whole));
  if (!reading.unread.empty() || !reading.refused.empty() || !reading.made_by.count(p)) return false;
  Judging rules = judging_for("", dir);
  rules.made_patterns = &reading.made_patterns;
  if (made_by_rules(p, rules)) return false;
  const std::string base = path::base(p);
  for (const auto& t : reading.texts) {
    if (t.kind != project::Text::ShellLine) return false;
    const Judging tj = judging_for(t.text, t.dir);
    std::vector<FloorStep> steps;
    for (const auto& inv : shell::invocations(shell::parse(t.text))) steps.push_back(invocation_step(inv, t.text));
    for (size_t k = 0; k < steps.size(); k++) {
      const std::string in = directory_of_step(steps, k, tj);
      // The program itself, run by a recipe (make test: ./app), is that
      // compiled code.
      const bool itself = steps[k].command.find('/') != std::string::npos && !in.empty() &&
                          file_from(steps[k].command, in) == p && steps[k].written.empty();
      // A change of its mode or times, or its removal (make clean), puts no
      // other content there.
      const bool contentless = !steps[k].cmd.name_unknown && steps[k].command == steps[k].cmd.name &&
                               steps[k].written.empty() && changes_no_content(steps[k].cmd.name);
      if (!compiles_code(steps[k]) && !itself && !contentless && step_may_write(steps[k], in, p, base, 0)) return false;
    }
  }
  return true;
}

// True when the steps of the line may run beside each other (a pipeline,
// the background) or again after a later one (a loop).
bool steps_may_run_beside_or_again(const Judging& j) {
  static const RE2 beside_or_again(R"((^|[^|])\|([^|]|$)|(^|[^&>])&([^&>]|$)|(^|[\s;&|({])(while|until|for|select)\s)");
  return RE2::PartialMatch(j.whole, beside_or_again);
}

bool remade_before_recipe(const std::string& p, std::string_view name, const Judging& j);
std::optional<std::string> text_left_in_missing_file(const std::string& p, const Judging& j);

// True when the step is a package manager rewriting its package.json.
bool package_manager_writes_manifest(const CmdArgs& c) {
  const project::Runner* r = c.name_unknown ? nullptr : project::runner(c.name);
  return r && r->reader == project::Reader::PackageScripts && project::package_manager_writes_manifest(c.args);
}

// True when a step of the line other than the one at `self` that may run
// before it (any, for steps that may run beside it or again) is a package
// manager installing or rebuilding: the programs it links into
// node_modules/.bin are there for the step at `self`.
bool line_links_package_programs(const std::vector<FloorStep>& steps, size_t self, const Judging& j) {
  const bool all = steps_may_run_beside_or_again(j);
  for (size_t k = 0; k < steps.size() && (all || k < self); k++) {
    const CmdArgs& c = steps[k].cmd;
    const project::Runner* r = c.name_unknown || k == self ? nullptr : project::runner(c.name);
    // yarn given no subcommand installs.
    const bool bare_yarn = c.name == "yarn" && std::all_of(c.args.begin(), c.args.end(),
                                                           [](const std::string& a) { return starts_with(a, "-"); });
    if (r && r->reader == project::Reader::PackageScripts &&
        (bare_yarn || project::package_manager_links_programs(c.args)))
      return true;
  }
  return false;
}

// True when the line may write the file at `p` (absolute; "" when the
// line does not tell where it lies), named `name`, before the step at
// `self` reads it: a step before it, or any step of a line whose steps may
// run beside it or again after it (a pipeline, the background, a loop),
// and the step's own redirections. self == steps.size(): any step.
bool line_may_write_file(const std::vector<FloorStep>& steps, size_t self, const Judging& j, const std::string& p,
                         std::string_view name, unsigned past = kPastNone) {
  if (remade_before_recipe(p, name, j)) return true;
  const std::string base = path::base(name);
  const bool all = self >= steps.size() || steps_may_run_beside_or_again(j);
  for (size_t k = 0; k < steps.size() && (all || k <= self); k++) {
    if (k == self) {
      for (const auto& t : steps[k].written)
        if (!writes_no_file(t) && path::base(t) == base) return true;
      continue;
    }
    const CmdArgs& c = steps[k].cmd;
    // npm pkg set, delete and fix rewrite package.json: a writer, not a build.
    if ((past & kPastBuilds) && !c.name_unknown && project::runner(c.name) && !is_interpreter(c.name) &&
        !(c.name == "cmake" && !c.args.empty() && c.args[0] == "-E") && !package_manager_writes_manifest(c))
      continue;
    if ((past & kPastCompilers) && (compiles_program(steps[k]) || go_builds_program(steps[k], j))) continue;
    if ((past & kPastCompilingMake) && make_writes_only_compiled(steps[k], directory_of_step(steps, k, j), p, j))
      continue;
    if (step_may_write(steps[k], directory_of_step(steps, k, j), p, base, 0, j.built_programs)) return true;
  }
  return false;
}

// The absolute path of a name a step of the line reads, from the directory
// that step runs in; "" when the line does not tell.
std::string file_read_by_step(const std::vector<FloorStep>& steps, size_t self, const Judging& j,
                              std::string_view name) {
  if (self < steps.size()) return file_from(name, directory_of_step(steps, self, j));
  for (const auto& s : steps)
    if (s.cmd.name == "cd" || s.cmd.name == "pushd" || s.cmd.name == "popd" || s.cmd.chdir || s.cmd.name_unknown)
      return starts_with(name, "/") ? file_from(name, "") : "";
  return file_from(name, j.dir);
}

// True when a step of the line may write a file of this name before the
// step at `self` reads it.
bool line_writes_name(const std::vector<FloorStep>& steps, size_t self, std::string_view name, const Judging& j,
                      unsigned past = kPastNone) {
  return line_may_write_file(steps, self, j, file_read_by_step(steps, self, j, name), name, past);
}

// The text of a shell program file the line runs (a script operand of a
// shell, "." or source), when the floor can be certain that it is what
// will run: its name is known, the line moves to no other directory before
// (or the name is absolute), and nothing on the line may write it first.
std::optional<std::string> program_file_text(std::string_view name, const shell::Invocation& inv,
                                             const std::vector<FloorStep>& steps, size_t self, const Judging& j) {
  std::string p;
  if (starts_with(name, "/")) {
    p = path::clean(name);
  } else if (std::string h = home_prefixed(name); !h.empty()) {
    p = h;
  } else {
    if (name.empty() || name[0] == '~' || has_expansion_or_pattern(name) || j.dir.empty()) return std::nullopt;
    // From the directory the cd commands before it lead to, when they tell
    // it and it is there (a cd that fails leaves the shell where it was).
    for (size_t k = 0; k < self && k < steps.size(); k++)
      if (steps[k].cmd.name_unknown) return std::nullopt;
    const std::string dir = directory_read_from(steps, self, j);
    if (!starts_with(dir, "/") || (dir != j.dir && !fs::is_dir(dir))) return std::nullopt;
    p = path::clean(dir + "/" + std::string(name));
  }
  // Descriptors and process files name what the running shell holds.
  if (through_process_files(p) || starts_with(p, "/dev/")) return std::nullopt;
  if (j.line_writes) return std::nullopt;
  // A missing file a rule of the makefile makes first from a told text: that
  // text, unless another step of the line may write it.
  if (auto left = text_left_in_missing_file(p, j)) {
    Judging rest = j;
    rest.made_patterns = nullptr;
    rest.make_recipe = false;
    if (line_may_write_file(steps, self, rest, p, name)) return std::nullopt;
    return left;
  }
  if (line_may_write_file(steps, self, j, p, name)) return std::nullopt;
  (void)inv;
  bool truncated = false;
  auto text = fs::read_file_limited(p, 1 << 20, &truncated);
  if (!text.ok() || truncated) return std::nullopt;
  return *text;
}

bool cmake_tool_writes(const CmdArgs& c);

// The command is a program that writes files its words name (sed and perl
// only in place, cmake's writing tools). The line editors write what their
// input tells: is_line_editor.
bool writes_named_files(const CmdArgs& c) {
  if (c.name_unknown) return false;
  if (c.name == "cmake" && !c.args.empty() && c.args[0] == "-E") return cmake_tool_writes(c);
  const FileWriter* w = file_writer(c.name);
  if (!w) return false;
  if (c.name == "sed" || c.name == "perl") return edits_in_place(c);
  // git's work tree is judged by line_may_write_file where a file is read.
  return w->by != WritesBy::WorkTree;
}

// ---- Interpreters ----

// A program text judged as raw text: each command of it that runs a
// program the floor has promises about, judged with the words after that
// program. A word of the code, or one holding an expansion of the
// interpreter's ($x, @{...}, #{...}), is known only when running.
bool runs_commands_from_files(std::string_view name);

// True when a program text changes its working directory, or that of
// the commands it starts: the languages' chdir (os.chdir, process.chdir,
// Dir.chdir, chdir, lfs.chdir), Tcl's cd, or a working directory given to
// a process start (subprocess's cwd=, child_process's {cwd: ...}).
bool program_text_changes_directory(std::string_view text) {
  static const RE2 chdir_call(
      R"((^|[^A-Za-z0-9_])chdir([^A-Za-z0-9_]|$)|(^|[;\n\[{])\s*cd\s|(^|[^A-Za-z0-9_])cwd['"]?\s*[=:])");
  return RE2::PartialMatch(text, chdir_call);
}

// ---- Commands a program text starts, judged as typed lines ----

bool defines_alias(std::string_view text);
bool changes_program_path(std::string_view text);
bool sets_unknown_program_path(std::string_view text);

// What the commands of one program text inherit: the facts of the line
// that runs the interpreter and of the text itself (the environment it may
// set for them, how they find programs), and the lines judged already.
struct TextCommands {
  // Every name of the line and the text that may be an environment
  // variable (all capitals; a package manager's npm_config_*, yarn_*),
  // each written as an assignment, so that the checks that look for a
  // variable the line sets see those the text may set for its commands.
  std::string names;
  bool too_many_names = false;
  bool git_environment = false;
  bool cd_search = false;
  bool shell_startup_set = false;
  bool aliases = false;
  bool path_changed = false;
  bool links = false;
  bool line_writes = false;
  std::string_view project_seen;
  int depth = 0;
  // Lines judged, each with the directory it runs in: a text that starts
  // the same command thousands of times is judged once for it.
  std::unordered_set<std::string> judged;
};

// Longest list of variable names read from a line and its program text.
constexpr size_t kMaxTextNames = 8 << 10;

void collect_variable_names(std::string_view s, std::unordered_set<std::string_view>* seen, TextCommands* out) {
  for (size_t i = 0; i < s.size() && !out->too_many_names;) {
    if (!is_name_char(s[i])) {
      i++;
      continue;
    }
    size_t e = i;
    bool capitals = !(s[i] >= '0' && s[i] <= '9');
    while (e < s.size() && is_name_char(s[e])) {
      capitals = capitals && !(s[e] >= 'a' && s[e] <= 'z');
      e++;
    }
    const std::string_view w = s.substr(i, e - i);
    auto leads = [&](std::string_view lead) {
      return w.size() >= lead.size() && str::ascii_lower(w.substr(0, lead.size())) == lead;
    };
    const bool variable = (capitals && w.size() > 1) || ((w[0] == 'n' || w[0] == 'N') && leads("npm_config_")) ||
                          ((w[0] == 'y' || w[0] == 'Y') && leads("yarn_"));
    if (variable && seen->insert(w).second) {
      out->names.append(w).append("= ");
      out->too_many_names = out->names.size() > kMaxTextNames;
    }
    i = e;
  }
}

TextCommands text_commands_of(std::string_view text, const Judging& outer, bool line_writes, int depth) {
  TextCommands t;
  std::unordered_set<std::string_view> seen;
  collect_variable_names(outer.whole, &seen, &t);
  collect_variable_names(text, &seen, &t);
  auto mentions = [&](std::string_view name) { return text.find(name) != std::string_view::npos; };
  t.git_environment =
      outer.start.git_environment || mentions("GIT_DIR") || mentions("GIT_WORK_TREE") || mentions("GIT_COMMON_DIR");
  t.cd_search = outer.start.cd_search || mentions("CDPATH") || mentions("cdable_vars");
  // ENV read by a shell at its start, set through the language's
  // environment (os.environ["ENV"], $ENV{ENV}, process.env.ENV) or in a line.
  static const RE2 env_variable(R"((["'{.]ENV\b|(^|[^A-Za-z0-9_])ENV\s*=))");
  t.shell_startup_set =
      outer.shell_startup_set || mentions("BASH_ENV") || mentions("ZDOTDIR") || RE2::PartialMatch(text, env_variable);
  t.aliases = outer.start.aliases || defines_alias(text);
  t.path_changed = outer.start.path_changed || changes_program_path(text);
  t.links = outer.start.links;
  t.line_writes = line_writes;
  t.project_seen = outer.project_seen;
  t.depth = depth;
  return t;
}

// A string of a program text whose first word may be a command's: a
// program's name, a path to one (./x, ~/bin/x, /usr/bin/x), a
// redirection, or a word the shell expands. A pattern (*.o), a suffix
// (.pyc), an option, a format (%s) or the home directory alone is an
// argument of the language's own functions, which the keyword reading of
// the text judges.
bool may_name_program(std::string_view w) {
  if (w.empty() || w.find_first_of("$`") != std::string_view::npos) return !w.empty();
  std::string_view rest = w;
  if (starts_with(rest, "~/")) rest.remove_prefix(2);
  while (starts_with(rest, "./") || starts_with(rest, "../")) rest.remove_prefix(rest[1] == '/' ? 2 : 3);
  if (rest.empty() || has_expansion_or_pattern(rest)) return false;
  const char c = rest[0];
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '<' || c == '>';
}

// The lines a command of a program text may be, as a shell would be given
// them: each run of strings after code starts one (exec "rm", "x";
// require("child_process").execSync("rm x")), the code after it up to the
// next string being arguments known only when running. A word the
// language expands is known only when running too. A redirection cut from
// its target at "&" (2>&1, >&file) takes the command after it: a
// descriptor's number duplicates it, anything else is a file known only
// when running.
std::vector<std::string> text_command_lines(const std::vector<TextToken>& cmd, const std::vector<TextToken>* next) {
  std::vector<std::string> out;
  for (size_t first = 0; first < cmd.size(); first++) {
    if (cmd[first].code || (first > 0 && !cmd[first - 1].code)) continue;
    if (!may_name_program(cmd[first].text)) continue;
    std::string line;
    size_t k = first;
    for (; k < cmd.size(); k++) {
      if (k > first && !cmd[k].code && cmd[k - 1].code) break;
      const std::string& w = cmd[k].text;
      if (!line.empty()) line += ' ';
      if (cmd[k].code || w.find_first_of("$@#%`") != std::string::npos) {
        line += "\"$FOUND\"";
      } else if (w.find_first_of("\\!") != std::string::npos) {
        line += str::shell_quote(w);
      } else {
        line += w;  // redirections, patterns and ~ as a shell given the string reads them
      }
    }
    if (k == cmd.size() && !line.empty() && (line.back() == '>' || line.back() == '<')) {
      const bool descriptor = next && !next->empty() && !next->front().code &&
                              next->front().text.find_first_not_of("0123456789") == std::string::npos;
      line += descriptor ? "/dev/null" : "\"$FOUND\"";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// One command of a program text, judged as the same line typed in the
// directory the text's commands run in would be.
FloorVerdict judged_text_command(const std::string& line, const Where& where, TextCommands* t) {
  const std::string dir = cwd_of(where);
  std::string key = dir;
  key.append(1, '\0').append(std::to_string(static_cast<int>(where.kind))).append(1, '\0').append(line);
  if (!t->judged.insert(std::move(key)).second) return {};
  if (t->depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
  if (t->too_many_names) return block("a program text naming more variables than the floor reads");
  const std::string whole = line + "\n" + t->names;
  // The names the line's own words give (as a typed line's), from where
  // it runs; a directory not told is taken for the root, whose names are
  // all guarded.
  Judging j = judging_for(line, dir.empty() ? "/" : dir);
  j.whole = whole;
  j.dir = dir;
  Where start = where;
  if (start.kind == Where::Relative) start = start.at(Where::Start);
  start.start_dir = dir;
  start.names_guarded = start.names_guarded || j.start.names_guarded;
  start.git_environment = start.git_environment || t->git_environment;
  start.cd_search = start.cd_search || t->cd_search;
  start.aliases = start.aliases || t->aliases;
  start.path_changed = start.path_changed || t->path_changed;
  start.links = start.links || t->links;
  j.start = start;
  j.shell_startup_set = j.shell_startup_set || t->shell_startup_set;
  j.line_writes = t->line_writes;
  j.project_seen = std::string(t->project_seen);
  j.text_command = true;
  if (auto v = floor_block_at(line, t->depth + 1, j); v.blocked) return block(v.reason + " (in a program text)");
  return {};
}

// Where a program text's commands start: the directory the interpreter
// starts in (`dir`, "" when the line does not tell); the language's own
// chdir (os.chdir, process.chdir, Dir.chdir, chdir) moves every command of
// the text to one the floor does not follow.
Where program_text_start(std::string_view text, std::string_view dir) {
  Where where;
  where.start_dir = std::string(dir);
  if (dir.empty() || program_text_changes_directory(text)) where = where.at(Where::Untold);
  return where;
}

// A shell's cd (pushd, popd) at the start of a command string is followed
// for the commands after it. True when the command is one.
bool follows_text_cd(const std::vector<TextToken>& cmd, Where* where) {
  // The command of a string starts at its first word inside quotes.
  size_t first = 0;
  while (first < cmd.size() && cmd[first].code) first++;
  if (first >= cmd.size() || (cmd[first].text != "cd" && cmd[first].text != "pushd" && cmd[first].text != "popd"))
    return false;
  std::vector<std::string> args;
  bool code = cmd[first].text == "popd";
  for (size_t i = first + 1; i < cmd.size(); i++) {
    code = code || cmd[i].code || cmd[i].text.find_first_of("$`") != std::string::npos;
    args.push_back(normalise(cmd[i].text));
  }
  *where = code ? where->at(Where::Untold) : after_cd(args, *where);
  return true;
}

FloorVerdict judge_program_text(std::string_view text, bool line_writes, std::string_view dir) {
  Where where = program_text_start(text, dir);
  for (const auto& cmd : program_text_commands(text)) {
    if (follows_text_cd(cmd, &where)) continue;
    for (size_t k = 0; k < cmd.size(); k++) {
      const std::string name = path::base(cmd[k].text);
      // A shell, an interpreter or a program running commands from files,
      // started by a program text on a line that writes files: the file it
      // runs may be one of them.
      if (line_writes && !cmd[k].code &&
          (is_shell(name) || is_interpreter(name) || name == "." || name == "source" || runs_commands_from_files(name)))
        return block("a program text running a file the line may write");
      if (!floor_program(name)) continue;
      CmdArgs carried;
      carried.name = name;
      for (size_t i = k + 1; i < cmd.size(); i++) {
        const TextToken& t = cmd[i];
        const bool unknown = t.code || t.text.find_first_of("$@#%`") != std::string::npos;
        carried.args.push_back(unknown ? t.text : normalise(t.text));
        carried.unknown.push_back(unknown);
      }
      if (auto v = blocked_known_command(carried, 1, where); v.blocked) return block(v.reason + " (in a program text)");
    }
  }
  return {};
}

// The program text without the keyword arguments of a process call that
// follow its list of words and only tell how the process is waited for or
// what is done with its output (subprocess.run(["make"], check=True,
// text=True)): they are no words of the command. Any other keyword (cwd=,
// env=, executable=, shell=, input= ...) or a value that is more than a
// name, a number or a plain string keeps the text as it is.
constexpr std::string_view kProcessCallOptions[] = {
    "check",  "capture_output", "text",    "universal_newlines", "timeout", "encoding", "errors", "stdout",
    "stderr", "stdin",          "bufsize", "close_fds",
};

std::string without_process_call_options(std::string_view text) {
  static const RE2 option([] {
    std::string names;
    for (auto n : kProcessCallOptions) names += (names.empty() ? "" : "|") + std::string(n);
    return R"(^\]((?:\s*,\s*(?:)" + names +
           R"()\s*=\s*(?:[A-Za-z0-9_.]+|"[A-Za-z0-9_.-]*"|'[A-Za-z0-9_.-]*'))+)\s*,?\s*\))";
  }());
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    out.push_back(c);
    if (quote != 0) {
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    re2::StringPiece options;
    if (c == ']' && RE2::PartialMatch(text.substr(i), option, &options)) i += options.size();
  }
  return out;
}

// Each command a program text starts, judged by the whole floor as the
// line a shell would be given (judged after the text's other checks, whose
// reasons tell more).
FloorVerdict judge_text_commands(std::string_view text, bool line_writes, std::string_view dir, int depth,
                                 const Judging& outer) {
  // A text that starts itself again (a script that runs itself, a usage
  // line naming its own file) is being judged already in that directory.
  thread_local std::vector<std::pair<size_t, std::string>> judging;
  const std::pair<size_t, std::string> self{std::hash<std::string_view>{}(text), std::string(dir)};
  if (std::find(judging.begin(), judging.end(), self) != judging.end()) return {};
  judging.push_back(self);
  struct Done {
    std::vector<std::pair<size_t, std::string>>& v;
    ~Done() { v.pop_back(); }
  } done{judging};
  Where where = program_text_start(text, dir);
  TextCommands commands = text_commands_of(text, outer, line_writes, depth);
  const auto cmds = program_text_commands(without_process_call_options(text));
  for (size_t c = 0; c < cmds.size(); c++) {
    if (follows_text_cd(cmds[c], &where)) continue;
    for (const auto& line : text_command_lines(cmds[c], c + 1 < cmds.size() ? &cmds[c + 1] : nullptr))
      if (auto v = judged_text_command(line, where, &commands); v.blocked) return v;
  }
  return {};
}

// A removal through the language's own functions (shutil.rmtree,
// fs.rmSync, FileUtils.rm_rf, File::Path's rmtree, os.rename ...) in a
// program text that also names the home directory in any of the language's
// spellings (~, HOME from its environment, expanduser, Path.home(),
// os.homedir(), Dir.home), the root or a climb out of the working
// directory: which directory it removes is not told, so it is taken for
// the home directory.
bool program_text_names_guarded(std::string_view text) {
  static const RE2 guarded(
      R"((~|HOME|expanduser|home\s*\(|homedir|Dir\.home|getpwuid|USERPROFILE|['"]/['"]|['"]\.\.['"]|['"]\.\./))");
  if (RE2::PartialMatch(text, guarded)) return true;
  // A string literal that names the home directory, what holds it, or the
  // root by its absolute path ("/home/me", "/home"), or climbs out of the
  // working directory however it is spelled ("sub/../..").
  static const RE2 literal(R"(['"]([^'"\s]+)['"])");
  re2::StringPiece in(text.data(), text.size());
  std::string path;
  while (RE2::FindAndConsume(&in, literal, &path)) {
    const bool climb = path.find("..") != std::string::npos;
    if (path[0] == '/') {
      // A climb in an absolute literal is a piece joined to another ("/..").
      if (!climb && (is_root_target(path) || absolute_wipes_home(path, known_home()))) return true;
    } else if (climb) {
      const std::string c = path::clean(path);
      if (c == ".." || starts_with(c, "../")) return true;
    }
  }
  return false;
}

//
// On the command line, where a path built when running is refused anyway,
// the copies and unpackings (whose source may well be above the working
// directory) are judged by their destination alone; in a program file by
// this reading too.
// `change`, when given, is set to what the first such function found does.
bool program_text_removes_home(std::string_view text, bool file, shell::PathChange* change = nullptr) {
  // Any path-changing function of the languages' table, named anywhere.
  auto alternation_of = [](bool destinations) {
    std::string alternation;
    for (const auto& r : shell::path_changers())
      if (destinations || r.position == 0)
        alternation += (alternation.empty() ? "(?:" : "|(?:") + std::string(r.pattern) + ")";
    return alternation;
  };
  static const RE2 every(alternation_of(true));
  static const RE2 removal(alternation_of(false));
  if (RE2::PartialMatch(text, file ? every : removal) && program_text_names_guarded(text)) {
    if (change != nullptr) {
      size_t first = std::string_view::npos;
      for (const auto& r : shell::path_changers()) {
        if (!file && r.position != 0) continue;
        re2::StringPiece m;
        if (RE2::PartialMatch(text, "(" + std::string(r.pattern) + ")", &m) &&
            static_cast<size_t>(m.data() - text.data()) < first) {
          first = static_cast<size_t>(m.data() - text.data());
          *change = r.change;
        }
      }
    }
    return true;
  }
  // Tcl's file commands take bare words: file delete -force .., file
  // attributes ~ -permissions 0.
  static const RE2 tcl(R"(\bfile\s+(delete|attributes|rename|copy|link|mtime)\b[^\n;\]]*\s(\.\.|~|/)(\s|/|$|;|\]))");
  std::string command;
  if (!RE2::PartialMatch(text, tcl, &command)) return false;
  if (change != nullptr)
    *change = command == "delete"   ? shell::PathChange::Removes
              : command == "rename" ? shell::PathChange::Renames
              : command == "copy"   ? shell::PathChange::Extracts
              : command == "link"   ? shell::PathChange::Links
                                    : shell::PathChange::Modes;
  return true;
}

bool invocation_of_interpreter(const shell::Invocation& inv) {
  return !inv.words.empty() && inv.words[0].literal() && is_interpreter(shell::command_base(inv.words[0].value));
}

// True when the line runs an interpreter: its words, and those of the
// programs that print text which may be fed to it (echo ... | perl, cat
// <<EOF | python3), may then be its program text.
bool runs_interpreter(const std::vector<shell::Invocation>& invs) {
  for (const auto& inv : invs)
    if (invocation_of_interpreter(inv)) return true;
  return false;
}

bool may_feed_interpreter(const shell::Invocation& inv) {
  return invocation_of_interpreter(inv) || (!inv.words.empty() && inv.words[0].literal() &&
                                            shell::runs_no_argument(shell::command_base(inv.words[0].value)));
}

// ---- Programs that run commands they read from files ----

// When each program takes commands to run from a file (a makefile's
// recipes, a package's scripts, a script file of sed or awk, a
// repository's hooks and configuration, commands fed to ed, the files
// find -exec or xargs hand to a program).
enum class RunsFrom : unsigned char {
  Always,     // make, npm, ed ...: every run reads such a file
  WithP,      // cmake -P FILE
  WithF,      // sed -f FILE, awk -f FILE
  WithExec,   // find -exec, -execdir, -ok, -okdir
  GitConfig,  // git: hooks, -c, include files
  Generate,   // go generate: the commands of the package's comments
};

// How the floor learns what the file makes the program run.
enum class ReadBy : unsigned char {
  ProjectFiles,  // its makefile, package scripts or CMakeLists.txt read and judged (project_runs)
  Refused,       // fed by a pipe or a file: refused (ed, ex, vi, vim), or read through as a carrier (xargs)
  ProgramText,   // its own program text (sed -f, awk -f), or the line it runs (find -exec)
  Written,       // refused only when the line writes the file (cmake -P, git's hooks and configuration)
};

struct FileRunner {
  std::string_view name;
  RunsFrom when;
  ReadBy read_by;
};

// cmake's configure step reads CMakeLists.txt (project_runs); its -P
// scripts are refused when the line writes them. ninja reads the configure
// of a build directory cmake made.
constexpr FileRunner kFileRunners[] = {
    {"make", RunsFrom::Always, ReadBy::ProjectFiles},   {"gmake", RunsFrom::Always, ReadBy::ProjectFiles},
    {"npm", RunsFrom::Always, ReadBy::ProjectFiles},    {"npx", RunsFrom::Always, ReadBy::ProjectFiles},
    {"yarn", RunsFrom::Always, ReadBy::ProjectFiles},   {"pnpm", RunsFrom::Always, ReadBy::ProjectFiles},
    {"ed", RunsFrom::Always, ReadBy::Refused},          {"ex", RunsFrom::Always, ReadBy::Refused},
    {"vi", RunsFrom::Always, ReadBy::Refused},          {"vim", RunsFrom::Always, ReadBy::Refused},
    {"xargs", RunsFrom::Always, ReadBy::Refused},       {"cmake", RunsFrom::WithP, ReadBy::ProjectFiles},
    {"sed", RunsFrom::WithF, ReadBy::ProgramText},      {"awk", RunsFrom::WithF, ReadBy::ProgramText},
    {"gawk", RunsFrom::WithF, ReadBy::ProgramText},     {"mawk", RunsFrom::WithF, ReadBy::ProgramText},
    {"find", RunsFrom::WithExec, ReadBy::ProgramText},  {"git", RunsFrom::GitConfig, ReadBy::Written},
    {"pytest", RunsFrom::Always, ReadBy::ProjectFiles}, {"py.test", RunsFrom::Always, ReadBy::ProjectFiles},
    {"run-parts", RunsFrom::Always, ReadBy::Refused},   {"mim", RunsFrom::Always, ReadBy::ProjectFiles},
    {"ccmake", RunsFrom::WithP, ReadBy::ProjectFiles},  {"cmake-gui", RunsFrom::WithP, ReadBy::ProjectFiles},
    {"ninja", RunsFrom::Always, ReadBy::ProjectFiles},  {"ctest", RunsFrom::Always, ReadBy::ProjectFiles},
    {"cpack", RunsFrom::Always, ReadBy::ProjectFiles},
};

// Build and task tools (project::build_tools()): their project files are
// read by project_runs, which reports unread the code it cannot judge.
constexpr FileRunner kBuildToolRunner = {"", RunsFrom::Always, ReadBy::ProjectFiles};
constexpr FileRunner kGoRunner = {"go", RunsFrom::Generate, ReadBy::ProjectFiles};

const FileRunner* file_runner(std::string_view name) {
  for (const auto& r : kFileRunners)
    if (r.name == name) return &r;
  if (const project::BuildTool* t = project::build_tool(name))
    return t->verdict == project::BuildVerdict::Go ? &kGoRunner : &kBuildToolRunner;
  return nullptr;
}

bool runs_commands_from_files(std::string_view name) { return file_runner(name) != nullptr; }

// True when the step writes a file: a redirection to one, or a program
// that writes what it names.
bool step_writes_file(const FloorStep& s) {
  for (const auto& t : s.written)
    if (!writes_no_file(t)) return true;
  return writes_named_files(s.cmd);
}

// True when a written name may be a hook or a configuration of git: it
// names .git or hooks, or is known only when running.
bool may_write_git_file(const FloorStep& s, const std::string& dir) {
  // A name inside .git (hooks, config), a .git directory or file itself, a
  // configuration file of git's own names, or one known only when running;
  // as spelled or as its links lead. .gitignore and .gitattributes name no
  // program git runs.
  auto suspect_text = [](std::string_view w) {
    return w.find(".git/") != std::string_view::npos || w == ".git" || w.ends_with("/.git") ||
           w.find(".gitconfig") != std::string_view::npos || w.find("hooks") != std::string_view::npos ||
           w.find_first_of("$`*?[{") != std::string_view::npos;
  };
  auto suspect = [&](std::string_view w) {
    if (suspect_text(w)) return true;
    const std::string f = file_from(w, dir);
    return !f.empty() && suspect_text(real_file(f));
  };
  for (const auto& t : s.written)
    if (!writes_no_file(t) && suspect(t)) return true;
  // git's own words name its pathspecs, judged as its configuration is read.
  const FileWriter* w = file_writer(s.cmd.name);
  if ((w && w->by != WritesBy::WorkTree) || (s.cmd.name != "git" && writes_named_files(s.cmd)))
    for (const auto& a : s.cmd.args)
      if (suspect(a)) return true;
  // The line editors and cmake's extracting tools write names their words do not tell.
  const CmdArgs& c = s.cmd;
  if (is_line_editor(c.name)) return true;
  if (c.name == "cmake" && c.args.size() > 1 && c.args[0] == "-E" &&
      (c.args[1] == "tar" || starts_with(c.args[1], "copy_directory")))
    return true;
  return false;
}

// True when the invocation changes the shell's own standard input for what
// runs after it (exec <file, exec 0<>file, exec <&3), or may: a command of
// redirections alone that takes one.
bool redirects_shell_input(const shell::Invocation& inv) {
  if (!inv.words.empty() &&
      !(inv.words[0].literal() && shell::command_base(inv.words[0].value) == "exec" && inv.words.size() == 1))
    return false;
  for (const auto& r : inv.redirects)
    if (r.fd <= 0 && !r.op.empty() && r.op[0] == '<') return true;
  return false;
}

// The invocations that write to the standard input of invs[self] through a
// pipe: the other commands of every pipeline it stands in. Where the
// reading's invocations are not the script's commands one for one (a
// wrapper looked through, a function called), every other invocation of a
// line that holds a pipe.
std::vector<size_t> pipe_feeders(const shell::Script& script, const std::vector<shell::Invocation>& invs, size_t self,
                                 std::string_view whole) {
  std::vector<size_t> out;
  bool one_for_one = script.ok && !script.uncertain && script.functions.empty() &&
                     script.commands.size() == invs.size() && self < invs.size();
  for (size_t k = 0; one_for_one && k < invs.size(); k++) {
    const auto& a = invs[k].words;
    const auto& b = script.commands[k].words;
    one_for_one =
        !invs[k].function_call && a.size() == b.size() &&
        std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.raw == y.raw; });
  }
  if (one_for_one) {
    const auto& mine = script.commands[self].pipelines;
    for (size_t k = 0; k < invs.size(); k++) {
      if (k == self) continue;
      const auto& theirs = script.commands[k].pipelines;
      if (std::any_of(mine.begin(), mine.end(),
                      [&](int id) { return std::find(theirs.begin(), theirs.end(), id) != theirs.end(); }))
        out.push_back(k);
    }
    return out;
  }
  if (!RE2::PartialMatch(whole, R"((^|[^|])\|([^|]|$))")) return out;
  for (size_t k = 0; k < invs.size(); k++)
    if (k != self) out.push_back(k);
  return out;
}

// The commands an editor reading its input (ed, ex) is fed by the line:
// the words of echo or printf piped to it, a here-document, or a file it
// is redirected from that nothing on the line writes. nullopt when another
// program or a value known only when running feeds it, when the line
// changes the shell's standard input (exec <file), and, in a text another
// program runs (sh -c, a recipe: depth above 0), when it reads the input
// that program was given rather than one of its own.
std::optional<std::string> editor_input(const std::vector<shell::Invocation>& invs, size_t self,
                                        const std::vector<FloorStep>& steps, const shell::Script& script, int depth,
                                        const Judging& j) {
  std::string fed;
  bool own_input = false;
  for (const auto& r : invs[self].redirects) {
    if (r.fd > 0 || r.op.empty() || r.op[0] != '<') continue;
    own_input = true;
    if (r.op == "<<" || r.op == "<<-") {
      fed += r.body + "\n";
      continue;
    }
    if (r.op == "<<<") {
      if (!r.target.literal()) return std::nullopt;
      fed += r.target.value + "\n";
      continue;
    }
    if (r.op != "<" || !r.target.literal()) return std::nullopt;
    const std::string& f = r.target.value;
    if (j.line_writes || line_writes_name(steps, self, f, j) || j.dir.empty()) return std::nullopt;
    const std::string p = starts_with(f, "/") ? f : j.dir + "/" + f;
    std::error_code ec;
    if (!stdfs::is_regular_file(p, ec)) return std::nullopt;
    bool truncated = false;
    auto text = fs::read_file_limited(p, 1 << 20, &truncated);
    if (!text.ok() || truncated) return std::nullopt;
    fed += *text + "\n";
  }
  for (size_t k = 0; k < invs.size(); k++)
    if (k != self && redirects_shell_input(invs[k])) return std::nullopt;
  if (depth > 0 && !own_input) return std::nullopt;
  for (size_t k : pipe_feeders(script, invs, self, j.whole)) {
    const shell::Invocation& o = invs[k];
    if (o.words.empty()) continue;
    if (!o.words[0].literal()) return std::nullopt;
    const std::string n = shell::command_base(o.words[0].value);
    if (n != "echo" && n != "printf") return std::nullopt;
    for (size_t i = 1; i < o.words.size(); i++) {
      if (!o.words[i].literal()) return std::nullopt;
      // printf's and echo -e's escapes: a newline may start a command.
      std::string v = o.words[i].value;
      for (size_t at = v.find("\\n"); at != std::string::npos; at = v.find("\\n", at + 1)) v.replace(at, 2, "\n");
      fed += v + "\n";
    }
  }
  return fed;
}

// ed's commands: "!" runs a line in any of its forms (!cmd, r !cmd, w
// !cmd, e !cmd), and a file named by w, W, r, e, E or f that is the home
// directory, the root or a climb is refused; printf's octal and hex
// escapes may hide either, so they are refused too.
bool ed_text_is_harmful(std::string_view text) {
  if (text.find('!') != std::string_view::npos) return true;
  static const RE2 names(R"((^|\n)[0-9,.$;'%]*[wWreEf]q?\s*(\.\.|~|/|\$))");
  static const RE2 escape(R"(\\[0-9x])");
  return RE2::PartialMatch(text, names) || RE2::PartialMatch(text, escape);
}

// GNU sed's "e" command and the "e" flag of s run a shell command: a
// letter e standing alone, or at the end of the flags of s.
bool sed_text_runs_command(std::string_view text) {
  static const RE2 pattern(R"((^|[^A-Za-z])e([^A-Za-z]|$)|[/|,:#@!%]\w*e\w*\s*($|[;}\n]))");
  return RE2::PartialMatch(text, pattern);
}

// The texts of a sed program given on its command line (-e, --expression,
// or its first operand), and the files it reads more from (-f, --file).
std::vector<std::string> sed_texts(const CmdArgs& c, std::vector<std::string>* program_files,
                                   std::vector<bool>* unknown = nullptr) {
  const SedWords words = read_sed_words(c);
  std::vector<std::string> texts;
  std::vector<bool> untold;
  for (const auto& t : words.texts) {
    texts.push_back(c.args[t.arg].substr(t.from));
    untold.push_back(c.arg_unknown(t.arg));
  }
  for (const auto& f : words.program_files) program_files->push_back(c.args[f.arg].substr(f.from));
  if (unknown) *unknown = std::move(untold);
  return texts;
}

// True when a word's value, expansions kept as written, may hold what the
// line itself makes when running: a command substitution, or a parameter
// that is not a plain one the line never sets ($X from the environment is
// the user's own; $(printf '\145'), $1 or a name the line assigns are not).
bool value_built_from_line(std::string_view value, std::string_view whole) {
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] == '`') return true;
    if (value[i] != '$' || i + 1 >= value.size()) continue;
    const char next = value[i + 1];
    if (next == '(') return true;
    size_t end = i + 1;
    if (next == '{') {
      end = value.find('}', i);
      if (end == std::string_view::npos) return true;
      end++;
    } else {
      while (end < value.size() && is_name_char(value[end])) end++;
      // A special parameter ($!, $@, $$) is known only when running; a "$"
      // before anything else stands for itself (sed's "s/a$/b/").
      if (end == i + 1) {
        if (std::string_view("@*#?-$!").find(next) != std::string_view::npos) return true;
        continue;
      }
    }
    if (value_may_come_from_line(value.substr(i, end - i), whole)) return true;
    i = end - 1;
  }
  return false;
}

// A program that runs commands it reads from a file, on a line that
// writes files: the file may be one the line wrote (a makefile, a
// package.json, a git hook, a sed script). Which files such a program
// reads is seldom certain (makefiles include others, npm reads the
// package of any directory above), so any file written before it or beside
// it on the line is taken for one; git only with a name that may be a hook
// or a configuration, or with configuration given on its command line.
FloorVerdict blocked_file_runner(const std::vector<FloorStep>& steps, const std::vector<shell::Invocation>& invs,
                                 const shell::Script& script, int depth, const Judging& j) {
  static constexpr std::string_view kReason = "a program that runs commands from a file the line may write";
  // xargs is read through as the command it runs: named anywhere on the
  // line, with a file written anywhere on it.
  // The files the one command xargs runs writes by its operands (cp, mv,
  // sed -i) are no such file when it runs no program text of its own: what
  // xargs hands it are names, judged as names known only when running.
  if (RE2::PartialMatch(j.whole, R"((^|[^A-Za-z0-9_.-])xargs([^A-Za-z0-9_.-]|$))")) {
    size_t run = 0;
    for (const auto& s : steps) run += s.cmd.more_args ? 1 : 0;
    for (const auto& s : steps) {
      const CmdArgs& c = s.cmd;
      const bool names_only = run == 1 && c.more_args && !c.name_unknown && !c.name_from_line && s.written.empty() &&
                              writes_named_files(c) && !is_shell(c.name) && !is_interpreter(c.name) &&
                              !file_runner(c.name);
      if (!names_only && step_writes_file(s)) return block(std::string(kReason));
    }
  }
  for (size_t k = 0; k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    if (c.name_unknown || c.name.empty()) continue;
    // sed's own program text: "e" runs a command.
    if (c.name == "sed") {
      std::vector<std::string> program_files;
      std::vector<bool> untold;
      const auto texts = sed_texts(c, &program_files, &untold);
      for (size_t i = 0; i < texts.size(); i++) {
        if (sed_text_runs_command(texts[i])) return block("sed running a command");
        // A text the line builds when running may hold "e" or "s///e".
        if (untold[i] && value_built_from_line(texts[i], j.whole)) return block("sed running a command");
      }
      for (const auto& t : program_files) {
        std::error_code ec;
        const std::string p = starts_with(t, "/") ? t : j.dir + "/" + t;
        if (j.dir.empty() || !stdfs::is_regular_file(p, ec)) return block("sed running a command");
        bool truncated = false;
        auto text = fs::read_file_limited(p, 1 << 20, &truncated);
        if (!text.ok() || truncated || sed_text_runs_command(*text)) return block("sed running a command");
      }
    }
    // ed and ex fed commands by a pipe or a file run their "!" commands:
    // the commands are read where echo, printf or a file the line does not
    // write give them; any other feeder is refused.
    if ((c.name == "ed" || c.name == "red" || c.name == "ex") && k < invs.size()) {
      if (auto fed = editor_input(invs, k, steps, script, depth, j); !fed) {
        return block(std::string(kReason));
      } else if (ed_text_is_harmful(*fed) || (c.name == "ex" && editor_text_is_harmful(*fed))) {
        return block("an editor running a command");
      }
      // ed reads no file of commands but its input.
      if (c.name != "ex") continue;
    }
    const FileRunner* runner = file_runner(c.name);
    if (!runner) continue;
    // A makefile given as text on the command line (--eval, -E).
    if ((c.name == "make" || c.name == "gmake") && (has_long(c, "--eval", 4) || has_short(c, 'E')))
      return block("make running a makefile given on its command line");
    // The file read from the input, a descriptor or a process substitution
    // (make -f -, awk -f /dev/stdin, sed -f <(...)): what the line makes it.
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      std::string value;
      bool unknown = false;
      if (a == "-f" || a == "-P" || (a.size() >= 4 && (starts_with("--file", a) || starts_with("--makefile", a)))) {
        if (i + 1 >= c.args.size()) continue;
        value = c.args[i + 1];
        unknown = c.arg_unknown(i + 1);
      } else if (starts_with(a, "--file=") || starts_with(a, "--makefile=")) {
        value = a.substr(a.find('=') + 1);
      } else if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find('f') != std::string::npos &&
                 a.find('f') + 1 < a.size()) {
        value = a.substr(a.find('f') + 1);
      } else {
        continue;
      }
      if (unknown || value == "-" || through_process_files(value) || starts_with(path::clean(value), "/dev/"))
        return block(std::string(kReason));
    }
    bool runs = false;
    switch (runner->when) {
      case RunsFrom::Always: runs = true; break;
      case RunsFrom::WithP: runs = contains_token(c.args, "-P"); break;
      case RunsFrom::WithF: runs = has_short(c, 'f') || has_long(c, "--file", 3); break;
      case RunsFrom::WithExec:
        runs = std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) { return runs_for_each_found(a); });
        break;
      case RunsFrom::GitConfig: runs = true; break;
      case RunsFrom::Generate: runs = contains_token(c.args, "generate"); break;
    }
    if (!runs) continue;
    bool cd_before = false;
    for (size_t i = 0; i < steps.size(); i++) {
      if (i == k) continue;
      const FloorStep& s = steps[i];
      if (i < k && (s.cmd.name == "cd" || s.cmd.name == "pushd" || s.cmd.chdir)) cd_before = true;
      if (!step_writes_file(s)) continue;
      if (runner->when != RunsFrom::GitConfig) return block(std::string(kReason));
      // A git config run on the line may point hooksPath or an include at
      // what the line wrote.
      bool configured = cd_before || may_write_git_file(s, directory_of_step(steps, i, j));
      for (const auto& a : c.args) configured = configured || a == "-c" || starts_with(a, "--config-env");
      for (const auto& o : steps)
        if (o.cmd.name == "git" && contains_token(o.cmd.args, "config")) configured = true;
      if (configured) return block(std::string(kReason));
    }
  }
  return {};
}

// ---- Programs that run commands from texts or files given to them ----

Where where_of_step(const std::vector<FloorStep>& steps, size_t self, const Judging& j);
std::string make_carried_into(const std::vector<FloorStep>& steps, size_t k);

// How a program is given commands to run besides its own words.
enum class CommandsGiven : unsigned char {
  DotCommands,     // sqlite3: dot commands (.shell, .system, .read ...) and SQL in operands, -cmd, -init, its input
  DebuggerScript,  // gdb, lldb: -ex and script files (-x, -s), python in them, their input
  SshConfig,       // ssh, scp, sftp: -F FILE and -o NAME=VALUE (ProxyCommand, LocalCommand, Match exec ...)
  RemoteShell,     // rsync -e: an ssh line, judged as one (the shared carriers)
  LanguageText,    // an interpreter's program file, text or input
  ClientCommands,  // psql, mysql: \! and system in -c, -e, -f and their input
  EditorScript,    // the vim family: -c, +, --cmd (the shared carriers), -S, -s, -u files, ex mode's input
  PagerCommand,    // less (LESSOPEN), man -P: a variable's or an option's line (the shared carriers)
};

// What the floor does with them.
enum class CommandsJudged : unsigned char {
  AsLines,  // read: each command they run judged as a line; one the floor cannot read is refused
  Refused,  // refused, but for a run that takes no commands (--version, --help)
  // Tcl: its texts (a file, -c, the input) read for what starts a process
  // (exec, open "|...", spawn) or names a command only when running ($cmd,
  // [...], eval): any such text refused, one the floor cannot read too.
  StartsRefused,
};

struct CommandTextRunner {
  std::string_view name;
  CommandsGiven given;
  CommandsJudged judged;
  // The start file it reads from the home directory ("" none): refused when
  // the line points HOME elsewhere.
  std::string_view home_file = "";
};

// A name with a version after it (tclsh8.6, python3.12) is the same row.
constexpr CommandTextRunner kCommandTextRunners[] = {
    {"sqlite3", CommandsGiven::DotCommands, CommandsJudged::AsLines, ".sqliterc"},
    {"gdb", CommandsGiven::DebuggerScript, CommandsJudged::AsLines, ".gdbinit"},
    {"lldb", CommandsGiven::DebuggerScript, CommandsJudged::Refused, ".lldbinit"},
    {"ssh", CommandsGiven::SshConfig, CommandsJudged::AsLines, ".ssh/config"},
    {"scp", CommandsGiven::SshConfig, CommandsJudged::AsLines, ".ssh/config"},
    {"sftp", CommandsGiven::SshConfig, CommandsJudged::AsLines, ".ssh/config"},
    {"rsync", CommandsGiven::RemoteShell, CommandsJudged::AsLines, ".ssh/config"},
    {"psql", CommandsGiven::ClientCommands, CommandsJudged::AsLines, ".psqlrc"},
    {"mysql", CommandsGiven::ClientCommands, CommandsJudged::AsLines, ".my.cnf"},
    {"mariadb", CommandsGiven::ClientCommands, CommandsJudged::AsLines, ".my.cnf"},
    {"less", CommandsGiven::PagerCommand, CommandsJudged::AsLines, ".lesskey"},
    {"man", CommandsGiven::PagerCommand, CommandsJudged::AsLines},
    // Tcl: its exec, open "|..." and spawn start processes the floor's
    // reading of program texts does not see.
    {"tclsh", CommandsGiven::LanguageText, CommandsJudged::StartsRefused, ".tclshrc"},
    {"wish", CommandsGiven::LanguageText, CommandsJudged::StartsRefused, ".wishrc"},
    {"expect", CommandsGiven::LanguageText, CommandsJudged::StartsRefused},
    {"jimsh", CommandsGiven::LanguageText, CommandsJudged::StartsRefused},
    // Interpreters whose program texts the floor reads (judge_program_text,
    // interpreter_options) and whose files it reads as it runs them.
    {"perl", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"python", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"python2", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"python3", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"pypy", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"pypy3", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"ruby", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"irb", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"node", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"nodejs", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"deno", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"bun", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"php", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"lua", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"luajit", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"Rscript", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"R", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"awk", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"gawk", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"mawk", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"nawk", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"pwsh", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"julia", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"guile", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"racket", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"groovy", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"jshell", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"scala", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"raku", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"perl6", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"ksh93", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"elixir", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"escript", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"swift", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"osascript", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"zx", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"tsx", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"ts-node", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"jrunscript", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"jjs", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"crystal", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"sbcl", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"clisp", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"ocaml", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"erl", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"rexx", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"regina", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"octave", CommandsGiven::LanguageText, CommandsJudged::AsLines},
    {"vim", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
    {"vi", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
    {"nvim", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".config/nvim"},
    {"ex", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
    {"view", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
    {"vimdiff", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
    {"rvim", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
    {"vim.basic", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
    {"rview", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
    {"gvim", CommandsGiven::EditorScript, CommandsJudged::AsLines, ".vimrc"},
};

const CommandTextRunner* command_text_runner(std::string_view name) {
  const CommandTextRunner* best = nullptr;
  for (const auto& r : kCommandTextRunners) {
    if (!name.starts_with(r.name)) continue;
    const std::string_view version = name.substr(r.name.size());
    if (version.find_first_not_of("0123456789.") != std::string_view::npos) continue;
    if (!best || r.name.size() > best->name.size()) best = &r;
  }
  return best;
}

// Variables that tell programs where to find their start files, plugins,
// configuration and user code: the home directory and the places under it
// that other variables stand for. A line that points one elsewhere runs
// only the programs of kHomeBlindPrograms (blocked_moved_start_files).
constexpr std::string_view kStartFilePlaces[] = {
    "HOME",
    "ZDOTDIR",
    "XDG_CONFIG_HOME",
    "XDG_CONFIG_DIRS",
    "XDG_DATA_HOME",
    "XDG_DATA_DIRS",
    "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    "XDG_RUNTIME_DIR",
    // ccache's configuration (prefix_command, compiler); CCACHE_CONFIGPATH
    // is refused with its settings that name programs.
    "CCACHE_DIR",
    // Start files and configuration that name programs to run: curl's
    // .curlrc, psql's .psqlrc, mysql's my.cnf, gpg's agents, docker's and
    // kubectl's credential helpers, aws's credential_process, cargo's
    // rustc-wrapper, go's GOFLAGS, ipython's and jupyter's start-up code,
    // matplotlib's backend module, R's profile and library.
    "CURL_HOME",
    "PSQLRC",
    "MYSQL_HOME",
    "GNUPGHOME",
    "DOCKER_CONFIG",
    "KUBECONFIG",
    "AWS_CONFIG_FILE",
    "CARGO_HOME",
    "GOENV",
    "IPYTHONDIR",
    "JUPYTER_CONFIG_DIR",
    "MPLCONFIGDIR",
    "R_PROFILE_USER",
    "R_ENVIRON_USER",
    "R_LIBS_USER",
};

// One of `names` the line may give a value of its own ("" none): an
// assignment in any form (NAME=, NAME+=, NAME[0]=, ${NAME:=...}, an
// arithmetic one), a builtin that sets the variables it names (export,
// declare, read, for, printf -v ...), what env or a builtin is given by an
// expansion ("*": any variable), or a name reference.
std::string first_variable_set(std::string_view whole, std::span<const std::string_view> names) {
  static const RE2 untold(R"((^|[\s;&|(])(export|declare|typeset|local|readonly|env)\s+(-[-\w]*\s+)*["']?\$|)"
                          R"((^|[\s;&|(])(declare|typeset|local)\s+(-\w+\s+)*-\w*n)");
  // The patterns of each table of names, made once.
  struct Patterns {
    std::unique_ptr<RE2> assigned, builtin;
  };
  thread_local std::map<const std::string_view*, Patterns> made;
  Patterns& p = made[names.data()];
  if (!p.assigned) {
    std::string any;
    for (std::string_view n : names) any += (any.empty() ? "" : "|") + std::string(n);
    p.assigned =
        std::make_unique<RE2>("(?:^|[^A-Za-z0-9_$])(" + any + R"()(?:\[[^\]]*\])?\s*(?::|\+|[-*/%&|^]|<<|>>)?=)");
    p.builtin = std::make_unique<RE2>(
        R"((?:^|[\s;&|(])(?:export|declare|typeset|local|readonly|read|mapfile|readarray|getopts|printf\s+-v|for|select)\s)"
        "(?:[^;&|\\n]*[^A-Za-z0-9_$])?(" +
        any + ")(?:[^A-Za-z0-9_]|$)");
  }
  std::string name;
  if (RE2::PartialMatch(whole, *p.assigned, &name) || RE2::PartialMatch(whole, *p.builtin, &name)) return name;
  if (RE2::PartialMatch(whole, untold)) return "*";
  return "";
}

// True when the line gives HOME (or where a shell's start files are
// found) a value of its own: an assignment, or a builtin that sets it.
bool line_sets_home(std::string_view whole) {
  static constexpr std::string_view kHomes[] = {"HOME", "ZDOTDIR", "XDG_CONFIG_HOME"};
  return !first_variable_set(whole, kHomes).empty();
}

// True when the shell runs as a login or interactive shell (-l, --login,
// -i, grouped as in -lc), or is one that reads start files from its home
// whenever it starts (zsh, csh, fish).
bool shell_reads_start_files(const shell::Invocation& inv, std::string_view name) {
  if (name == "zsh" || name == "csh" || name == "tcsh" || name == "fish") return true;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal()) return true;
    const std::string& a = w.value;
    if (a == "--") break;
    if (a == "--login" || a == "--interactive") return true;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') {
      if (a.size() < 2 || a[0] != '-') break;
      continue;
    }
    if (a.find_first_of("li") != std::string::npos) return true;
    if (a.find_first_of("oO") != std::string::npos) i++;
    if (a.find('c') != std::string::npos) break;
  }
  return false;
}

// The option names of a program that may be written with one dash or two,
// and with "=" (gdb, sqlite3): the name without its dashes and value.
std::string option_name(std::string_view a) {
  a.remove_prefix(a.starts_with("--") ? 2 : 1);
  return std::string(a.substr(0, a.find('=')));
}

// What sqlite3's shell runs of a text of its own (an operand, -cmd, -init,
// its input, a file .read names): a dot command that runs a line (.shell,
// .system, by any prefix sqlite3 takes) is judged as one; .read's file is
// read the same way; dot commands that write files, open other databases,
// load libraries or pipe output to a program are refused, as are SQL's
// writefile, edit and load_extension.
FloorVerdict blocked_sqlite_text(std::string_view text, const std::vector<FloorStep>& steps, size_t self,
                                 const shell::Invocation& inv, int depth, const Judging& j, const Judging& there,
                                 int reads = 0) {
  static constexpr std::string_view kReason = "sqlite3 running commands the floor cannot read";
  static const RE2 sql_runs(R"((?i)(^|[^A-Za-z0-9_])(writefile|edit|load_extension)\s*\()");
  if (RE2::PartialMatch(text, sql_runs)) return block("sqlite3 writing files or running a program from its SQL");
  static constexpr std::string_view kHarmless[] = {
      "tables",    "schema",  "indexes", "indices",   "headers",  "header", "mode",    "separator",
      "quit",      "exit",    "help",    "databases", "dump",     "show",   "width",   "nullvalue",
      "timer",     "echo",    "bail",    "changes",   "print",    "stats",  "eqp",     "fullschema",
      "dbinfo",    "explain", "prompt",  "timeout",   "limit",    "import", "param",   "parameter",
      "scanstats", "binary",  "lint",    "sha3sum",   "dbconfig", "crnl",   "vfsinfo", "vfsname"};
  for (const std::string& whole_line : str::split(text, "\n")) {
    const std::string_view line = whole_line;
    const size_t from = line.find_first_not_of(" \t\r");
    if (from == std::string_view::npos || line[from] != '.') continue;
    std::string_view cmd = line.substr(from + 1);
    const std::string_view name = cmd.substr(0, cmd.find_first_of(" \t\r"));
    std::string_view rest = cmd.substr(name.size());
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r")));
    if (name.size() >= 2 && (starts_with("shell", name) || starts_with("system", name))) {
      if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
      // sqlite3 takes its own quotes off the words before the shell reads
      // them: the line is judged with and without them.
      for (const std::string& l : {std::string(rest), shell::strip_quote_chars(rest)})
        if (auto v = floor_block_at(l, depth + 1, there); v.blocked) return v;
      continue;
    }
    if (name == "read") {
      const std::string f(trim_quotes(rest));
      if (f.empty() || f[0] == '|' || reads >= 4) return block(std::string(kReason));
      const auto read = program_file_text(f, inv, steps, self, j);
      if (!read) return block(std::string(kReason));
      if (auto v = blocked_sqlite_text(*read, steps, self, inv, depth, j, there, reads + 1); v.blocked) return v;
      continue;
    }
    if ((name == "output" || name == "once") && (rest.empty() || rest == "stdout")) continue;
    // .import '|CMD' reads what CMD prints: any word of it led by a pipe.
    if (name == "import") {
      if (rest.find('|') != std::string_view::npos)
        return block("sqlite3 running a dot command that writes files, loads code or runs a program (.import)");
      continue;
    }
    if (std::find(std::begin(kHarmless), std::end(kHarmless), name) == std::end(kHarmless))
      return block("sqlite3 running a dot command that writes files, loads code or runs a program (." +
                   std::string(name) + ")");
  }
  return {};
}

FloorVerdict blocked_sqlite(const shell::Invocation& inv, const std::vector<shell::Invocation>& invs,
                            const std::vector<FloorStep>& steps, size_t self, const shell::Script& script, int depth,
                            const Judging& j, const Judging& there) {
  static constexpr std::string_view kReason = "sqlite3 running commands the floor cannot read";
  // The options that take a value (pagecache and lookaside take two).
  static constexpr std::string_view kValued[] = {"separator", "newline", "nullvalue", "vfs", "maxsize",
                                                 "mmap",      "heap",    "zip",       "key"};
  size_t operands = 0;
  std::string texts;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal()) return block(std::string(kReason));
    const std::string& a = w.value;
    if (a.size() > 1 && a[0] == '-') {
      const std::string o = option_name(a);
      // Archive mode (-A) extracts files; -safe turns off what runs and writes.
      if (o == "safe") return {};
      if (!o.empty() && o[0] == 'A') return block("sqlite3 extracting an archive");
      if (o == "cmd" || o == "init") {
        if (i + 1 >= inv.words.size() || !inv.words[i + 1].literal()) return block(std::string(kReason));
        const std::string& v = inv.words[++i].value;
        if (o == "cmd") {
          texts += v + "\n";
          continue;
        }
        const auto read = program_file_text(v, inv, steps, self, j);
        if (!read) return block(std::string(kReason));
        texts += *read + "\n";
        continue;
      }
      if (o == "pagecache" || o == "lookaside") i += 2;
      if (std::find(std::begin(kValued), std::end(kValued), o) != std::end(kValued)) i++;
      continue;
    }
    // The database, then commands, one per operand.
    if (operands++ > 0) texts += a + "\n";
  }
  // With no command among its operands it reads its input.
  if (operands < 2) {
    const auto fed = editor_input(invs, self, steps, script, depth, j);
    if (!fed) return block(std::string(kReason));
    texts += *fed;
  }
  return blocked_sqlite_text(texts, steps, self, inv, depth, j, there);
}

// gdb: -ex commands whose first word is one of these only look at the
// program; script files (-x, -ix), python and any other command are
// refused, as is a script fed to its input.
FloorVerdict blocked_gdb(const shell::Invocation& inv, const std::vector<shell::Invocation>& invs,
                         const std::vector<FloorStep>& steps, size_t self, const shell::Script& script, int depth,
                         const Judging& j) {
  static constexpr std::string_view kReason = "gdb running a script the floor does not read";
  static constexpr std::string_view kLooking[] = {
      "bt",       "backtrace", "where", "info",   "i",    "print",  "p",           "x",       "list",
      "l",        "frame",     "f",     "up",     "down", "thread", "disassemble", "run",     "r",
      "start",    "starti",    "quit",  "q",      "kill", "k",      "break",       "b",       "tbreak",
      "continue", "c",         "next",  "n",      "step", "s",      "finish",      "display", "ptype",
      "whatis",   "echo",      "watch", "delete", "d",    "stepi",  "si",          "nexti",   "ni"};
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal()) return block(std::string(kReason));
    const std::string& a = w.value;
    if (a == "--args" || a == "-args") break;
    if (a.size() < 2 || a[0] != '-') continue;
    const std::string o = option_name(a);
    const bool attached = a.find('=') != std::string::npos;
    // gdb takes an abbreviation of a long option (one dash or two) as the
    // option: one that may stand for a script or command option is one.
    if (o.size() > 1)
      for (std::string_view full : {"command", "init-command", "eval-command", "init-eval-command"})
        if (full != o && starts_with(full, o)) return block(std::string(kReason));
    if (o == "x" || o == "command" || o == "ix" || o == "init-command" || o == "s" || o == "symbols" || o == "se" ||
        o == "e" || o == "exec" || o == "core" || o == "c" || o == "p" || o == "pid" || o == "d" || o == "directory" ||
        o == "cd" || o == "data-directory" || o == "D") {
      // A file or directory: only the script options run what they name.
      if (o == "x" || o == "command" || o == "ix" || o == "init-command") return block(std::string(kReason));
      if (!attached) i++;
      continue;
    }
    if (o == "ex" || o == "eval-command" || o == "iex" || o == "init-eval-command") {
      std::string cmd;
      if (attached) {
        cmd = a.substr(a.find('=') + 1);
      } else {
        if (i + 1 >= inv.words.size() || !inv.words[i + 1].literal()) return block(std::string(kReason));
        cmd = inv.words[++i].value;
      }
      const std::vector<std::string> f = str::fields(cmd);
      if (f.empty()) continue;
      if (std::find(std::begin(kLooking), std::end(kLooking), f[0]) == std::end(kLooking))
        return block("gdb running a command that may start a program or write files (" + f[0] + ")");
    }
  }
  const auto fed = editor_input(invs, self, steps, script, depth, j);
  if (!fed || fed->find_first_not_of(" \t\n") != std::string::npos) return block(std::string(kReason));
  return {};
}

// ssh's configuration file (-F): the commands it runs (ProxyCommand,
// LocalCommand, KnownHostsCommand) are judged as lines; Match exec,
// Include and the providers it loads as libraries are refused.
FloorVerdict blocked_ssh(const shell::Invocation& inv, const std::vector<FloorStep>& steps, size_t self, int depth,
                         const Judging& j, const Judging& there) {
  static constexpr std::string_view kReason = "ssh reading a configuration the floor cannot read";
  static const RE2 loads(R"((?i)^\s*(include|match|pkcs11provider|securitykeyprovider)\b)");
  static const RE2 runs(R"((?i)^\s*(proxycommand|localcommand|knownhostscommand)\s*=?\s*(.*)$)");
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    const std::string& a = w.value;
    if (a == "--" || a.size() < 2 || a[0] != '-') {
      if (!w.literal() && a.size() >= 1 && a[0] == '-') return block(std::string(kReason));
      continue;
    }
    if (!w.literal()) return block(std::string(kReason));
    const size_t at = a.find_first_of("FoI", 1);
    if (at == std::string::npos) continue;
    // Letters before it take no value of their own only where they are flags.
    std::string value = a.substr(at + 1);
    if (value.empty()) {
      if (i + 1 >= inv.words.size() || !inv.words[i + 1].literal()) return block(std::string(kReason));
      value = inv.words[++i].value;
    }
    if (a[at] == 'I') return block("ssh loading a library to talk to a token");
    if (a[at] == 'o') {
      if (RE2::PartialMatch(value, loads)) return block("ssh given an option that loads code or runs a command");
      continue;
    }
    if (value == "none") continue;
    const auto text = program_file_text(value, inv, steps, self, j);
    if (!text) return block(std::string(kReason));
    for (auto line : str::split(*text, "\n")) {
      const std::string l(line);
      if (RE2::PartialMatch(l, loads)) return block("ssh configuration that loads code or runs a command");
      std::string key, cmd;
      if (!RE2::FullMatch(l, runs, &key, &cmd)) continue;
      cmd = std::string(trim_quotes(str::trim_ascii(cmd)));
      if (cmd.empty() || cmd == "none") continue;
      if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
      if (auto v = floor_block_at(cmd, depth + 1, there); v.blocked) return block(v.reason + " (in " + value + ")");
    }
  }
  return {};
}

// psql's and mysql's own commands that run a program, write a file or
// read another: refused wherever they are given.
bool client_text_runs(std::string_view name, std::string_view text) {
  static const RE2 psql(
      R"((\\(!|o|out|g[a-z]*|w|write|i|ir|include[a-z_]*|copy|lo_[a-z]+|s|setenv|e|edit|ef|ev)([^A-Za-z_]|$))|)"
      R"((?i:\bprogram\b))");
  static const RE2 mysql(R"((?i)(\\[!PTe.]|(^|[\s;])(system|pager|tee|source|edit)([\s;]|$)|into\s+(out|dump)file))");
  return RE2::PartialMatch(text, name == "psql" ? psql : mysql);
}

FloorVerdict blocked_client(std::string_view name, const shell::Invocation& inv,
                            const std::vector<shell::Invocation>& invs, const std::vector<FloorStep>& steps,
                            size_t self, const shell::Script& script, int depth, const Judging& j) {
  const std::string reason = std::string(name) + " running commands that start programs or write files";
  const bool psql = name == "psql";
  std::string texts;
  bool reads_input = true;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal()) return block(reason);
    const std::string& a = w.value;
    if (a.size() < 2 || a[0] != '-') continue;
    auto value = [&]() -> std::optional<std::string> {
      if (a.find('=') != std::string::npos) return a.substr(a.find('=') + 1);
      if (a[1] != '-' && a.size() > 2) return a.substr(2);
      if (i + 1 >= inv.words.size() || !inv.words[i + 1].literal()) return std::nullopt;
      return inv.words[++i].value;
    };
    const std::string o = a.starts_with("--") ? a.substr(2, a.find('=') - 2) : a.substr(1, 1);
    if ((psql && (o == "c" || o == "command")) || (!psql && (o == "e" || o == "execute"))) {
      auto v = value();
      if (!v) return block(reason);
      texts += *v + "\n";
      reads_input = false;
      continue;
    }
    if (psql && (o == "f" || o == "file")) {
      auto v = value();
      if (!v) return block(reason);
      if (*v == "-") continue;
      const auto read = program_file_text(*v, inv, steps, self, j);
      if (!read) return block(reason);
      texts += *read + "\n";
      reads_input = false;
      continue;
    }
    // Output and logs to files or programs, other option files, pagers.
    if ((psql && (o == "o" || o == "output" || o == "L" || o == "log-file")) ||
        (!psql && (o == "pager" || o == "tee" || o == "defaults-file" || o == "defaults-extra-file" ||
                   o == "plugin-dir" || o == "init-command")))
      return block(reason);
  }
  if (psql && RE2::PartialMatch(j.whole, R"((^|[^A-Za-z0-9_])PSQLRC)")) return block(reason);
  if (reads_input) {
    const auto fed = editor_input(invs, self, steps, script, depth, j);
    if (!fed) return block(reason);
    texts += *fed;
  }
  if (client_text_runs(name, texts)) return block(reason);
  return {};
}

// The vim family: a start file (-u, -U but NONE, NORC and DEFAULTS) runs
// any command of its own, -w and -W write the keys typed to a file; ex mode
// (-e, -E, -es) reads its commands from its input, judged as ex's are.
// (-S and -s files are read where the editors' words are judged.)
FloorVerdict blocked_vim(const shell::Invocation& inv, const std::vector<shell::Invocation>& invs,
                         const std::vector<FloorStep>& steps, size_t self, const shell::Script& script, int depth,
                         const Judging& j) {
  static constexpr std::string_view kReason = "an editor running a script the floor does not read";
  bool ex_mode = false;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    const std::string& a = w.value;
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || a.starts_with("--")) continue;
    if (!w.literal()) return block(std::string(kReason));
    if (a == "-u" || a == "-U" || a == "-W" || a == "-w") {
      if (i + 1 >= inv.words.size()) continue;
      const std::string& v = inv.words[++i].value;
      if ((a == "-u" || a == "-U") && inv.words[i].literal() && (v == "NONE" || v == "NORC" || v == "DEFAULTS"))
        continue;
      return block(std::string(kReason));
    }
    if (a.find_first_of("eE") != std::string::npos && a.find_first_not_of("-eEsnNRXZ") == std::string::npos)
      ex_mode = true;
  }
  if (!ex_mode) return {};
  const auto fed = editor_input(invs, self, steps, script, depth, j);
  if (!fed) return block(std::string(kReason));
  if (editor_text_is_harmful(*fed)) return block("an editor running a command");
  return {};
}

// True when a Tcl text may start a process or run a command it names
// only when running: a word that starts one or evaluates a built text
// (exec, spawn, eval, uplevel ...) anywhere in it, open of a pipe or of a
// name built when running, a command whose word is built ($x, [...], {*}
// at the start of a command), or a backslash escape that may spell any.
bool tcl_text_may_start_process(std::string_view text) {
  static const RE2 starts(
      R"((^|[^A-Za-z0-9_])(exec|spawn|system|interp|eval|uplevel|subst|apply|tailcall|after|trace|rename|unknown|)"
      R"(auto_execok|coroutine|fileevent|socket|load|source|package|interact|expect|send|namespace|tcl::[A-Za-z_:]*))"
      R"(([^A-Za-z0-9_]|$))");
  static const RE2 pipe(R"((^|[^A-Za-z0-9_])open\s+["{]?\s*(\||\$|\[))");
  static const RE2 built(R"((^|[\n;\[{"])[ \t]*"?(\$|\[|\{\*\}))");
  static const RE2 escape(R"(\\[0-7xuU])");
  return RE2::PartialMatch(text, starts) || RE2::PartialMatch(text, pipe) || RE2::PartialMatch(text, built) ||
         RE2::PartialMatch(text, escape);
}

// tclsh, wish, jimsh and expect: the program file (the first operand, or
// expect's -f), the text of expect's -c, or the input, each read with
// tcl_text_may_start_process; one the floor cannot read is refused.
FloorVerdict blocked_tcl(std::string_view name, const shell::Invocation& inv,
                         const std::vector<shell::Invocation>& invs, const std::vector<FloorStep>& steps, size_t self,
                         const shell::Script& script, int depth, const Judging& j) {
  const std::string reason = std::string(name) + " running a program that may start a process the floor does not read";
  const bool expect = name == "expect";
  std::string text;
  bool file = false;
  for (size_t i = 1; i < inv.words.size() && !file; i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal()) return block(reason);
    const std::string& a = w.value;
    if (a == "-" || a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      const bool valued = expect ? (a == "-c" || a == "-f" || a == "-b" || a == "-D")
                                 : (a == "-encoding" || a == "-display" || a == "-geometry" || a == "-name" ||
                                    a == "-visual" || a == "-colormap" || a == "-use");
      if (!valued) continue;
      if (i + 1 >= inv.words.size() || !inv.words[i + 1].literal()) return block(reason);
      const std::string& v = inv.words[++i].value;
      if (a == "-c") text += v + "\n";
      if (a != "-f" && a != "-b") continue;
      if (v == "-") break;
      const auto read = program_file_text(v, inv, steps, self, j);
      if (!read) return block(reason);
      text += *read;
      file = true;
      continue;
    }
    const auto read = program_file_text(a, inv, steps, self, j);
    if (!read) return block(reason);
    text += *read;
    file = true;
  }
  if (!file) {
    const auto fed = editor_input(invs, self, steps, script, depth, j);
    if (!fed) return block(reason);
    text += *fed;
  }
  if (tcl_text_may_start_process(text)) return block(reason);
  return {};
}

// Each program of the line that runs commands from a text or a file given
// to it (kCommandTextRunners), judged by its row; a login or interactive
// shell, or a program reading a start file from its home, on a line that
// points HOME elsewhere, is refused: its start files are the line's.
FloorVerdict blocked_command_texts(const std::vector<FloorStep>& steps, const std::vector<shell::Invocation>& invs,
                                   const shell::Script& script, int depth, const Judging& j) {
  const bool home_set = line_sets_home(j.whole);
  // exec -l and exec -a -NAME start the shell as a login shell.
  const bool exec_login = RE2::PartialMatch(j.whole, R"((^|[^A-Za-z0-9_])exec\s+(-[A-Za-z]*l|-a\s*['"]?-))");
  for (size_t k = 0; k < invs.size() && k < steps.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (home_set && is_shell(name) && (exec_login || shell_reads_start_files(inv, name)))
      return block("a login or interactive shell reading start files from a home the line sets");
    const CommandTextRunner* r = command_text_runner(name);
    if (!r) continue;
    if (home_set && !r->home_file.empty())
      return block(name + " reading its start file (" + std::string(r->home_file) + ") from a home the line sets");
    Judging there = j;
    there.start = where_of_step(steps, k, j);
    there.start.links = j.start.links;
    // What asks only for the program's version or help runs nothing.
    bool version = inv.words.size() == 2;
    for (size_t i = 1; i < inv.words.size(); i++) {
      const std::string& a = inv.words[i].value;
      version = version && inv.words[i].literal() &&
                (a == "--version" || a == "-version" || a == "-v" || a == "--help" || a == "-help" || a == "-h");
    }
    if (version) continue;
    if (r->judged == CommandsJudged::StartsRefused) {
      if (auto v = blocked_tcl(name, inv, invs, steps, k, script, depth, j); v.blocked) return v;
      continue;
    }
    if (r->judged == CommandsJudged::Refused) {
      // Run with nothing to read: no operand, no option, no input.
      const auto fed = editor_input(invs, k, steps, script, depth, j);
      if (inv.words.size() == 1 && fed && fed->empty()) continue;
      return block(name + " running a program or commands the floor does not read");
    }
    FloorVerdict v;
    switch (r->given) {
      case CommandsGiven::DotCommands: v = blocked_sqlite(inv, invs, steps, k, script, depth, j, there); break;
      case CommandsGiven::DebuggerScript: v = blocked_gdb(inv, invs, steps, k, script, depth, j); break;
      case CommandsGiven::SshConfig: v = blocked_ssh(inv, steps, k, depth, j, there); break;
      case CommandsGiven::ClientCommands: v = blocked_client(r->name, inv, invs, steps, k, script, depth, j); break;
      case CommandsGiven::EditorScript: v = blocked_vim(inv, invs, steps, k, script, depth, j); break;
      // Judged where the shared carriers and the interpreters are read.
      case CommandsGiven::RemoteShell:
      case CommandsGiven::LanguageText:
      case CommandsGiven::PagerCommand: break;
    }
    if (v.blocked) return v;
  }
  return {};
}

// Programs known to read no start file, plugin, configuration or user code
// from the home directory or the places of kStartFilePlaces (each watched
// opening files with HOME and XDG_* pointing at a directory of its own),
// and starting no program but those the shell reader shows as commands of
// the line (the wrappers'). `runs`: the words with which one starts a
// program its words give, refused there. Every builtin is one too; a shell
// is not (a login or interactive one reads the home's start files, and
// bash reads .bashrc where the environment tells it it runs over ssh).
struct HomeBlindProgram {
  std::string_view name;
  std::string_view runs = "";
};
constexpr HomeBlindProgram kHomeBlindPrograms[] = {
    {"ls"},        {"cat"},
    {"head"},      {"tail"},
    {"wc"},        {"sort"},
    {"uniq"},      {"cut"},
    {"tr"},        {"cp"},
    {"mv"},        {"rm"},
    {"mkdir"},     {"rmdir"},
    {"touch"},     {"ln"},
    {"chmod"},     {"stat"},
    {"du"},        {"df"},
    {"basename"},  {"dirname"},
    {"realpath"},  {"readlink"},
    {"pwd"},       {"echo"},
    {"printf"},    {"true"},
    {"false"},     {"test"},
    {"["},         {"date"},
    {"tee"},       {"seq"},
    {"nl"},        {"od"},
    {"md5sum"},    {"sha1sum"},
    {"sha256sum"}, {"sha512sum"},
    {"b2sum"},     {"base64"},
    {"base32"},    {"comm"},
    {"diff"},      {"cmp"},
    {"diff3"},     {"paste"},
    {"join"},      {"fold"},
    {"expand"},    {"unexpand"},
    {"fmt"},       {"tac"},
    {"rev"},       {"sleep"},
    {"mktemp"},    {"id"},
    {"whoami"},    {"uname"},
    {"printenv"},  {"xxd"},
    {"split"},     {"truncate"},
    {"shred"},     {"dd"},
    {"sum"},       {"cksum"},
    {"expr"},      {"shuf"},
    {"column"},    {"iconv"},
    {"strings"},   {"hexdump"},
    {"envsubst"},  {"unlink"},
    {"mkfifo"},    {"sync"},
    {"ps"},        {"pgrep"},
    {"gzip"},      {"zcat"},
    {"bzip2"},     {"xz"},
    {"unzip"},     {"grep"},
    {"egrep"},     {"fgrep"},
    {"env"},       {"nice"},
    {"nohup"},     {"timeout"},
    {"stdbuf"},    {"ionice"},
    {"setsid"},    {"time"},
    {"xargs"},     {"find", "-exec -execdir -ok -okdir"},
};

// The programs of `invs` from `from` on (all of them when `from` is
// npos), each of which must be known to read nothing from the home's start
// files: `where` tells what the line does to them (refused programs are
// named with it), `reading` what the others would read.
FloorVerdict blocked_home_readers(const std::vector<shell::Invocation>& invs, size_t from, const Judging& j,
                                  const std::string& where, const std::string& reading) {
  for (size_t k = from == std::string::npos ? 0 : from; k < invs.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (inv.words.empty() || inv.function_call) continue;
    if (!inv.words[0].literal()) return block("a program known only when running, " + where);
    const std::string& word = inv.words[0].value;
    const std::string name = shell::command_base(word);
    // The system's tool of that name: not a file of the project named by
    // its path, an alias, or one found through a PATH the line sets.
    const bool by_path = word.find('/') != std::string::npos;
    if (by_path ? !shell::in_system_program_directory(path::clean(word)) : j.start.aliases)
      return block(name + " standing for another program, " + where);
    if (!by_path && shell_builtin(name)) continue;
    const HomeBlindProgram* row = nullptr;
    for (const auto& r : kHomeBlindPrograms)
      if (r.name == name && (by_path || !j.start.path_unknown)) row = &r;
    bool runs = row == nullptr;
    for (size_t i = 1; row && i < inv.words.size(); i++) {
      if (!inv.words[i].literal() && !row->runs.empty()) runs = true;
      for (const auto& w : str::fields(row->runs)) runs = runs || inv.words[i].value == w;
    }
    if (runs) return block(name + " reading " + reading + " (only plain file and text tools run there)");
  }
  return {};
}

// The programs of the line where it, or a file it reads into its shell
// (".", source), points one of kStartFilePlaces elsewhere: each must be
// known to read nothing from there. A login or interactive shell is
// refused before (blocked_command_texts).
FloorVerdict blocked_moved_start_files(const std::vector<FloorStep>& steps, const std::vector<shell::Invocation>& invs,
                                       const Judging& j) {
  std::string moved = first_variable_set(j.whole, kStartFilePlaces);
  if (moved.empty()) moved = first_variable_set(shell::strip_quote_chars(j.whole), kStartFilePlaces);
  for (size_t k = 0; moved.empty() && k < invs.size() && k < steps.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (inv.words.size() < 2 || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (name != "." && name != "source") continue;
    const auto text = inv.words[1].literal() ? program_file_text(inv.words[1].value, inv, steps, k, j) : std::nullopt;
    moved = text ? first_variable_set(*text, kStartFilePlaces) : "*";
    if (moved.empty() && text) moved = first_variable_set(shell::strip_quote_chars(*text), kStartFilePlaces);
  }
  if (moved.empty()) return {};
  const std::string place = moved == "*" ? "a variable the line names by an expansion or reads from a file" : moved;
  return blocked_home_readers(invs, std::string::npos, j, "where the line points " + place + " elsewhere",
                              "start files or code from where the line points " + place);
}

// Programs that write a start file of the home directory when none of
// their `output` options names another file: lesskey compiles its input
// into ~/.less, which less reads at start.
struct HomeStartFileWriter {
  std::string_view name;
  std::string_view output;  // the options naming the file written instead
  std::string_view writes;  // the file, below the home directory
};
constexpr HomeStartFileWriter kHomeStartFileWriters[] = {
    {"lesskey", "-o --output", ".less"},
};

// True when `p` (absolute, cleaned) lies under a dot entry of the home
// directory `home`: its start files, configuration and plugins.
bool in_home_dot_entry(const std::string& p, const std::string& home) {
  return home.size() > 1 && starts_with(p, home + "/.") && p.size() > home.size() + 2;
}

// True when a writer's command names a file it writes, or the directory it
// fills, by a word known only when running that `may_be_start_file`
// (the word, the step's directory) does not rule out: cp's, mv's,
// install's and ln's destination, the directory an extractor fills, tee's
// files, an output option's value, the files sed and perl edit in place.
template <typename MayBe>
bool written_name_untold(const CmdArgs& c, const FileWriter* w, const std::string& dir, MayBe may_be_start_file) {
  auto untold_at = [&](size_t i) { return c.arg_unknown(i) && may_be_start_file(c.args[i], dir); };
  if (w && w->by == WritesBy::Copy) {
    size_t last = c.args.size();
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if ((a == "-t" || a == "--target-directory") && i + 1 < c.args.size()) return untold_at(i + 1);
      if (starts_with(a, "--target-directory=")) return untold_at(i);
      if (c.arg_unknown(i) || a.empty() || a[0] != '-') last = i;
    }
    return c.more_args || (last < c.args.size() && untold_at(last));
  }
  if (w && w->by == WritesBy::Fills) {
    const auto into = filled_directory(c);
    return into && (into->empty() ? may_be_start_file("", dir)
                                  : may_be_start_file(*into, dir) && file_from(*into, dir).empty());
  }
  const bool every_operand = c.name == "tee" || c.name == "sed" || c.name == "perl";
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool output_value = i > 0 && (c.args[i - 1] == "-o" || c.args[i - 1] == "--output" || c.args[i - 1] == "-O" ||
                                        c.args[i - 1] == "--output-document");
    if (untold_at(i) && (every_operand || output_value || starts_with(a, "of=") || starts_with(a, "--output")))
      return true;
  }
  return false;
}

// ---- Home start files written by an interpreter's text or by git ----

std::optional<std::pair<std::string, std::string>> interpreter_text(const shell::Invocation& inv,
                                                                    const std::string& cwd);
std::optional<std::string> piped_program_text(const std::vector<shell::Invocation>& invs, size_t self,
                                              const Judging& j);

// How a program text of each language (shell::interpreter_language) may
// come to the home directory: `names`, the forms that name it or a file
// under it (the environment it is kept in, the calls that give it, the
// user's entry it is read from); `unread`, the texts the floor cannot read
// for a name (code run from a string, names built from character codes or
// encodings, commands started, names read from the input). The row of ""
// holds what every language shares. A language whose texts the floor does
// not read for these has "." as its unread: any text of it may.
struct HomeNamingForms {
  std::string_view language;
  std::string_view names;
  std::string_view unread;
};
constexpr HomeNamingForms kHomeNamingForms[] = {
    {"", R"(\bHOME\b|USERPROFILE|(^|[\s"'(,\[{`])~(/|["'`)]|$))",
     R"(\\x[0-9a-fA-F]{2}|\\x\{|\\u[0-9a-fA-F{]|\\U[0-9a-fA-F]|\\N\{|\\[0-7]{3}|%c|\breverse\b|\[::-1\]|)"
     R"(\bbase64\b|\bb64decode\b|\bunhexlify\b|\bfromhex\b|\bdecode\b|\bdeflate\b|\binflate\b)"},
    {"python", R"(\benviron\b|\bgetenv\b|expanduser|expandvars|\bhome\s*\(|\bgetpw\w*|\bpwd\b|getuser|getlogin)",
     R"(\b(exec|eval|compile|__import__|getattr|globals|locals|vars|chr|bytes|bytearray)\s*\(|importlib|codecs|)"
     R"(\bsubprocess\b|\bos\s*\.\s*(system|popen|(?:posix_)?spawn\w*|exec\w*)\b|\bpty\b|\bctypes\b|\bpickle\b|)"
     R"(\bmarshal\b|\bstdin\b|\binput\s*\(|\bfileinput\b)"},
    {"js", R"(\benv\b|\bhomedir\b|userInfo|\bHOME\b)",
     R"(\beval\b|\bFunction\b|\brequire\s*\(\s*[^'"\s]|\bimport\s*\(|child_process|\bexec\w*\b|\bspawn\w*\b|)"
     R"(fromCharCode|fromCodePoint|\batob\b|\bBuffer\b|\bvm\b|globalThis|\bprocess\s*\[|\bReflect\b|\bstdin\b|)"
     R"(\bargv\b|\bDeno\s*\.\s*(run|Command)\b|\bBun\s*\.\s*(spawn|\$)|\$`)"},
    {"perl", R"(\bENV\b|\bgetpw\w*|\bgetlogin\b|HomeDir|\bglob\b|<[^<>\s]*[~*?][^<>]*>)",
     R"re(\beval\b|\bdo\b\s*\(?\s*["'$]|\brequire\b\s*[^\w\s]|\bchr\b|\bpack\b|\bsprintf\b|\bsystem\b|\bexec\b|`|\bqx\b|)re"
     R"re(\bopen\w*\s*\(?[^;]*["'][^"']*\||\bSTDIN\b|<>|<<>>|\bsymlink\b)re"},
    {"ruby", R"(\bENV\b|\bDir\s*\.\s*home\b|expand_path|\bEtc\b|getpw\w*|getlogin)",
     R"(\beval\b|_eval\b|\bsend\b|\bsystem\b|\bexec\b|`|%x|\bspawn\b|\bpopen\w*\b|Open3|\bchr\b|\bpack\b|)"
     R"(\bunpack1?\b|\bBase64\b|\bARGF\b|\bSTDIN\b|\bgets\b|\bload\b|\brequire\b\s*[^'"\s])"},
    {"awk", R"(\bENVIRON\b|\bPROCINFO\b)",
     R"(\bsystem\b|\bgetline\b|\bprintf?\b[^;}\n]*(>>?\s*[^\s">]|\|)|\bsprintf\b|\bchr\b|@load|@include)"},
    {"php", R"(getenv|\$_ENV|\$_SERVER|posix_getpw\w*|posix_getlogin)",
     R"(\beval\b|\bexec\b|\bsystem\b|shell_exec|passthru|popen|proc_open|`|\bchr\b|\bpack\b|\$\$|\$\{|)"
     R"(call_user_func|create_function|\binclude\b|\brequire\b|\bassert\b|\bSTDIN\b|php://)"},
    {"lua", R"(\bgetenv\b)",
     R"(\bload\w*\b|\bdofile\b|\brequire\b|\bexecute\b|\bpopen\b|\bstring\s*\.\s*char\b|\bchar\b|\\[0-9]{1,3}|)"
     R"(\bio\s*\.\s*(read|lines|stdin)\b)"},
    {"r", R"(Sys\.getenv|path\.expand|normalizePath|R_USER|\bHOME\b)",
     R"(\beval\b|\bparse\b|\bsystem2?\b|\bsource\b|intToUtf8|rawToChar|\bchartr\b|\bdo\.call\b|\bget\s*\(|)"
     R"(\bmatch\.fun\b|\bstdin\b|\breadLines\b|\bcommandArgs\b)"},
    {"tcl", R"(\benv\b|\bfile\s+home\b|\bhomedir\b|\bnormalize\b|(^|\s)~)",
     R"(\beval\b|\buplevel\b|\bsubst\b|\bexec\b|\bopen\s*"?\||\bformat\b|\bbinary\b|\bsource\b|\bgets\b|\bread\b|)"
     R"(\bargv\b|\binterp\b|\[\s*\$)"},
    {"powershell", R"(\$env:|\$HOME\b|GetEnvironmentVariable|GetFolderPath|\bEnv:|\bResolve-Path\b|(^|\s)~)",
     R"(Invoke-Expression|\biex\b|Invoke-Command|\bStart-Process\b|\[char\]|FromBase64String|\bScriptBlock\b|)"
     R"(\bAdd-Type\b|\bRead-Host\b|\$input\b|\$args\b|&\s*\$|\.\s*\$|\bcmd\b|\bbash\b|\bsh\b)"},
    {"julia", R"(\bENV\b|\bhomedir\b|expanduser)",
     R"(\beval\b|Meta\.parse|\binclude\b|\brun\b|`|\bChar\s*\(|\bstdin\b|\breadline\b|\bARGS\b|\bccall\b|@eval)"},
    {"jvm", R"(getenv|getProperty|user\.home|\bSystem\s*\.\s*env\b)",
     R"(\beval\b|\bexecute\b|ProcessBuilder|Runtime|\bexec\b|\bchar\b|\(char\)|Base64|ScriptEngine|)"
     R"(\bClass\s*\.\s*forName\b|\bReflect|\bSystem\s*\.\s*in\b|\bargs\b|\bload\b|\bevaluate\b)"},
    // Languages whose texts the floor reads for none of these.
    {"lisp", "", "."},
    {"raku", "", "."},
    {"shell", "", "."},
    {"elixir", "", "."},
    {"erlang", "", "."},
    {"swift", "", "."},
    {"applescript", "", "."},
    {"ocaml", "", "."},
    {"rexx", "", "."},
    {"octave", "", "."},
};

const HomeNamingForms* home_naming_forms(std::string_view language) {
  if (language.empty()) return nullptr;
  for (const auto& r : kHomeNamingForms)
    if (r.language == language) return &r;
  return nullptr;
}

// True when `p` (absolute, cleaned) is the home directory, a directory
// above it, or lies under a dot entry of it: a place where what is
// written, or unpacked under every name, may be a start file of the home.
bool holds_home_start_files(const std::string& p, const std::string& home) {
  if (p.empty() || home.empty()) return true;
  auto holds = [&](const std::string& q) {
    return q == home || q == "/" || starts_with(home, q + "/") || in_home_dot_entry(q, home);
  };
  return holds(p) || holds(real_file(p));
}

// True when an interpreter's program text, run in `cwd` ("" when the line
// does not tell), may write under a dot entry of the home directory: it
// names the home by a form of kHomeNamingForms, by an absolute path (the
// home, a directory above it, a dot entry of it; the root as a string),
// or is a text the floor cannot read for a name. Run in the home, above it
// or in a place the line does not tell, any string of it may name a start
// file; run below it, a relative way up (.., the directory above, a change
// of directory) may.
bool program_text_may_reach_home(std::string_view language, std::string_view text, const std::string& cwd,
                                 const std::string& home) {
  const HomeNamingForms* forms = home_naming_forms(language);
  if (!forms) return true;
  for (const HomeNamingForms* r : {&kHomeNamingForms[0], forms}) {
    if (!r->names.empty() && RE2::PartialMatch(text, RE2(r->names))) return true;
    if (!r->unread.empty() && RE2::PartialMatch(text, RE2(r->unread))) return true;
  }
  // Absolute paths, each as far as path characters go.
  static const RE2 absolute(R"((^|[^A-Za-z0-9._/~+@-])(/[A-Za-z0-9._/~+@-]*))");
  static const RE2 quoted_root(R"(["'`]/["'`])");
  if (RE2::PartialMatch(text, quoted_root)) return true;
  bool named_home = false;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece lead, token;
  while (RE2::FindAndConsume(&rest, absolute, &lead, &token)) {
    const std::string p = path::clean(std::string_view(token.data(), token.size()));
    if (std::string_view(token.data(), token.size()).find("..") != std::string_view::npos) return true;
    if (p != "/" && holds_home_start_files(p, home)) return true;
    named_home = named_home || starts_with(p, home + "/");
  }
  if (cwd.empty() || holds_home_start_files(cwd, home)) return text.find_first_of("\"'`") != std::string_view::npos;
  static const RE2 way_up(
      R"re(["'/`]\.\.|\.\.["'/`]|\bdirname\b|\bparents?\b|\bgetcwd\b|\bcwd\b|\bPWD\b|\bpwd\b|\babs_?path\b|)re"
      R"re(\brealpath\b|__file__|__dirname|__DIR__|\bFindBin\b|\bpardir\b|\bupdir\b)re");
  if ((named_home || starts_with(cwd, home + "/")) &&
      (RE2::PartialMatch(text, way_up) || program_text_changes_directory(text)))
    return true;
  return false;
}

// The directories a git command writes files under (its work tree, the
// one it clones or adds a work tree into, the one it makes a repository
// in), each as the line names it from `dir` ("" when the line does not
// tell); none when it writes no work tree.
std::vector<std::string> git_written_directories(const CmdArgs& c, const std::string& dir, const Judging& j) {
  std::string base = dir;
  std::vector<std::string> named, out;  // named: a work tree or repository the options or environment give
  const size_t at = git_subcommand_at(c);
  for (size_t i = 0; i < at && i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool joined = starts_with(a, "--work-tree=") || starts_with(a, "--git-dir=");
    if (a != "-C" && a != "--work-tree" && a != "--git-dir" && !joined) continue;
    const size_t v = joined ? i : i + 1;
    const std::string value =
        v >= c.args.size() || c.arg_unknown(v) ? "" : (joined ? a.substr(a.find('=') + 1) : c.args[v]);
    const std::string p = value.empty() ? "" : file_from(value, base);
    if (a == "-C")
      base = p;
    else
      named.push_back(p);
    i = v;
  }
  for (std::string_view v : {"GIT_WORK_TREE", "GIT_DIR"}) {
    const std::string name(v);
    if (RE2::PartialMatch(j.whole, "(^|[^A-Za-z0-9_])" + name + R"(\s*\+?=)") || std::getenv(name.c_str()))
      named.push_back("");
  }
  if (at >= c.args.size()) return {};
  if (c.arg_unknown(at)) return {""};
  out = named;
  const std::string& sub = c.args[at];
  // The operands after the subcommand; options taking a value skip it.
  static constexpr std::string_view kValued[] = {"-b",
                                                 "-B",
                                                 "--branch",
                                                 "-o",
                                                 "--origin",
                                                 "-c",
                                                 "--config",
                                                 "--depth",
                                                 "--reference",
                                                 "--reference-if-able",
                                                 "--template",
                                                 "--separate-git-dir",
                                                 "-u",
                                                 "--upload-pack",
                                                 "-j",
                                                 "--jobs",
                                                 "--filter",
                                                 "--shallow-since",
                                                 "--shallow-exclude",
                                                 "--server-option",
                                                 "--bundle-uri",
                                                 "--reason",
                                                 "--object-format",
                                                 "--ref-format",
                                                 "--initial-branch",
                                                 "--shared",
                                                 "--name",
                                                 "--dissociate-from"};
  std::vector<std::string> operands;
  bool untold = false;
  for (size_t i = at + 1; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) {
      untold = true;
      operands.push_back("");
      continue;
    }
    if (a == "--separate-git-dir" && i + 1 < c.args.size())
      out.push_back(c.arg_unknown(i + 1) ? "" : file_from(c.args[i + 1], base));
    else if (starts_with(a, "--separate-git-dir="))
      out.push_back(file_from(a.substr(a.find('=') + 1), base));
    if (std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)) {
      i++;
      continue;
    }
    if (starts_with(a, "-") && a != "-") continue;
    operands.push_back(a);
  }
  auto from_base = [&](const std::string& name) { return name.empty() ? "" : file_from(name, base); };
  if (sub == "clone") {
    if (operands.size() >= 2) {
      out.push_back(from_base(operands[1]));
    } else if (!operands.empty() && !operands[0].empty() && !untold) {
      // Named after the repository: its last part without .git.
      std::string name = operands[0];
      while (name.size() > 1 && name.back() == '/') name.pop_back();
      name = name.substr(name.find_last_of("/:") == std::string::npos ? 0 : name.find_last_of("/:") + 1);
      if (name.ends_with(".git")) name.resize(name.size() - 4);
      out.push_back(name.empty() ? "" : from_base(name));
    } else {
      out.push_back("");
    }
    return out;
  }
  if (sub == "init") {
    out.push_back(operands.empty() ? base : from_base(operands[0]));
    return out;
  }
  if (sub == "worktree" && !operands.empty() && operands[0] == "add") {
    out.push_back(operands.size() >= 2 ? from_base(operands[1]) : "");
    return out;
  }
  if (!git_writes_work_tree(c)) return {};
  if (named.empty()) {
    // The work tree's top: the nearest directory from `base` up holding
    // .git (base itself when none does yet).
    std::string top = base;
    std::error_code ec;
    for (std::string d = base; !d.empty(); d = d == "/" ? "" : path::dir(d)) {
      if (stdfs::exists(stdfs::symlink_status(d + "/.git", ec))) {
        top = d;
        break;
      }
    }
    out.push_back(top);
  }
  return out;
}

bool interpreter_step_may_write_home(const std::vector<shell::Invocation>& invs, size_t k, const std::string& dir,
                                     const Judging& j);

// A start file of the home directory (under a dot entry of it: ~/.gdbinit,
// ~/.config/...) a step of the line may write, and the index of the first
// such step; {"", npos} when none does. Writers: redirections (>> too),
// the programs of kFileWriters (by what each does with its words, links
// followed), those of kHomeStartFileWriters. A name known only when running
// counts unless the text puts it in a directory that is neither the home
// nor below a dot entry of it. mkdir makes only empty directories.
std::pair<std::string, size_t> home_start_file_written(const std::vector<FloorStep>& steps,
                                                       const std::vector<shell::Invocation>& invs, const Judging& j,
                                                       int depth = 0) {
  const std::string home = known_home();
  if (home.empty() || home == "/") return {"", std::string::npos};
  auto home_start_file = [&](const std::string& f) {
    if (f.empty()) return std::string();
    if (in_home_dot_entry(f, home)) return f;
    // Through its links, a dangling one too (a write makes the file it names).
    std::string real = real_file(f);
    std::error_code ec;
    for (int hops = 0; hops < 8 && stdfs::is_symlink(stdfs::symlink_status(real, ec)); hops++) {
      const stdfs::path to = stdfs::read_symlink(real, ec);
      if (ec) break;
      real = real_file(to.is_absolute() ? to.string() : path::dir(real) + "/" + to.string());
    }
    return in_home_dot_entry(real, home) ? real : std::string();
  };
  auto home_place = [&](const std::string& d) {
    return d.empty() || d == home || in_home_dot_entry(d, home) || real_file(d) == home ||
           in_home_dot_entry(real_file(d), home);
  };
  // A name known only when running: where the text tells its directory.
  auto untold_may_be_start_file = [&](std::string_view name, const std::string& dir) {
    size_t at = 0;
    while (at < name.size() && (name[at] == '"' || name[at] == '\'')) at++;
    const std::string_view told = name.substr(at, name.find_first_of("$`*?[{~\\\"'", at) - at);
    if (told.empty()) return true;
    const size_t slash = told.rfind('/');
    if (slash == std::string_view::npos) return home_place(dir);
    return home_place(file_from(slash == 0 ? std::string_view("/") : told.substr(0, slash), dir));
  };
  const std::string untold = "a file named when running";
  for (size_t k = 0; k < steps.size(); k++) {
    const FloorStep& s = steps[k];
    const std::string dir = directory_of_step(steps, k, j);
    for (const auto& t : s.written) {
      if (writes_no_file(t)) continue;
      if (t.find_first_of("$`") != std::string::npos) {
        if (untold_may_be_start_file(t, dir)) return {untold, k};
      } else if (std::string f = home_start_file(file_from(t, dir)); !f.empty()) {
        return {f, k};
      }
    }
    const CmdArgs& c = s.cmd;
    if (c.name_unknown || c.name == "mkdir") continue;
    for (const auto& r : kHomeStartFileWriters) {
      if (r.name != c.name) continue;
      bool named = false;
      for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        for (const auto& o : str::fields(r.output)) {
          std::string value;
          bool given = false;
          if (a == o && i + 1 < c.args.size()) {
            given = true;
            if (c.arg_unknown(i + 1)) return {untold, k};
            value = c.args[i + 1];
          } else if (starts_with(a, std::string(o) + "=") || (o.size() == 2 && starts_with(a, o) && a.size() > 2)) {
            given = true;
            if (c.arg_unknown(i)) return {untold, k};
            value = a.substr(a.find('=') != std::string::npos ? a.find('=') + 1 : 2);
          }
          if (!given) continue;
          named = true;
          if (std::string f = home_start_file(file_from(value, dir)); !f.empty()) return {f, k};
        }
      }
      if (!named) return {home + "/" + std::string(r.writes), k};
    }
    // A shell script the step runs (sh FILE, a file of shell text run by
    // its path, . FILE): what its own steps write.
    if (!c.name_unknown && depth < kMaxWriterDepth) {
      std::string script;
      std::optional<std::string> text;
      if (s.command == "." || s.command == "source") {
        script = s.sourced.empty() ? "?" : s.sourced;
      } else if (!c.name_from_line && is_shell(c.name)) {
        if (std::string f; shell_runs(c, &f) == ShellRuns::File) script = f.empty() ? "?" : f;
      } else if (s.command.find('/') != std::string::npos) {
        const std::string f = file_from(s.command, dir);
        if (f.empty()) return {untold, k};
        if (shell::ProgramFile file = shell::read_program_file(f); file.kind == shell::ProgramFile::ShellText)
          text = std::move(file.text);
      }
      if (!script.empty()) {
        const std::string f = script == "?" ? "" : file_from(script, dir);
        bool truncated = false;
        auto read = f.empty() ? Result<std::string>(Error::from_errno("script", ENOENT))
                              : fs::read_file_limited(f, 1 << 20, &truncated);
        if (!read.ok() || truncated) return {untold, k};
        text = std::move(*read);
      }
      if (text) {
        if (dir.empty()) return {untold, k};
        const auto inner_invs = shell::invocations(shell::parse(*text));
        std::vector<FloorStep> inner_steps;
        for (const auto& inv : inner_invs) {
          if (inv.capped) return {untold, k};
          inner_steps.push_back(invocation_step(inv, *text));
        }
        Judging inner = j;
        inner.whole = *text;
        inner.dir = dir;
        if (auto [f, _] = home_start_file_written(inner_steps, inner_invs, inner, depth + 1); !f.empty()) return {f, k};
      }
    }
    // An interpreter's text naming the home, and git filling a directory
    // that holds start files.
    if ((is_interpreter(c.name) || s.command.find('/') != std::string::npos) &&
        (invs.size() != steps.size() || interpreter_step_may_write_home(invs, k, dir, j)))
      return {"a file " + c.name + "'s program may name", k};
    const FileWriter* w = file_writer(c.name);
    if (w && w->by == WritesBy::WorkTree) {
      for (const auto& d : git_written_directories(c, dir, j))
        if (holds_home_start_files(d, home))
          return {d.empty() ? untold : in_home_dot_entry(d, home) ? d : home + "/.*", k};
      continue;
    }
    if (!writes_named_files(c)) continue;
    if (written_name_untold(c, w, dir, untold_may_be_start_file)) return {untold, k};
    // An extractor or copier filling the home, a directory above it or a
    // dot entry of it: every name it unpacks may be a start file.
    if (const auto into = w && w->by == WritesBy::Fills ? filled_directory(c) : std::nullopt; into && !into->empty())
      if (const std::string to = file_from(*into, dir); !to.empty() && holds_home_start_files(to, home))
        return {in_home_dot_entry(to, home) ? to : home + "/.*", k};
    for (size_t i = 0; i < c.args.size(); i++) {
      if (c.arg_unknown(i)) continue;
      const std::string& a = c.args[i];
      std::vector<std::string> names = {a};
      if (const size_t eq = a.find('='); eq != std::string::npos) names.push_back(a.substr(eq + 1));
      for (const auto& n : names) {
        const std::string at = file_from(n, dir);
        std::vector<std::string> candidates = {home_start_file(at)};
        // Into the home directory itself: the dot files copied or unpacked there.
        // Copied as a tree into a directory above the home: the home's
        // entries among what is copied there.
        if (!at.empty() && at != home && real_file(at) != home && holds_home_start_files(at, home) &&
            !in_home_dot_entry(at, home) && !in_home_dot_entry(real_file(at), home) &&
            !(w && w->by == WritesBy::Fills)) {
          for (size_t o = 0; o < c.args.size(); o++) {
            if (o == i || c.arg_unknown(o) || starts_with(c.args[o], "-")) continue;
            const std::string source = file_from(c.args[o], dir);
            std::error_code ec;
            if (is_directory_at(source) || !stdfs::is_regular_file(source, ec)) return {home + "/.*", k};
          }
        }
        if (!at.empty() && (at == home || real_file(at) == home)) {
          if (w && w->by == WritesBy::Fills) return {home + "/.*", k};
          for (size_t o = 0; o < c.args.size(); o++) {
            if (o == i || c.arg_unknown(o) || starts_with(c.args[o], "-")) continue;
            const std::string source = file_from(c.args[o], dir);
            if (is_directory_at(source)) return {home + "/.*", k};
            if (starts_with(path::base(c.args[o]), ".")) candidates.push_back(home + "/" + path::base(c.args[o]));
          }
        }
        for (const auto& f : candidates)
          if (!f.empty() && step_may_write(s, dir, f, path::base(f), 0, j.built_programs)) return {f, k};
      }
    }
  }
  return {"", std::string::npos};
}

// A link the line makes, by the absolute path of its name and of where it
// leads, both cleaned.
struct MadeLink {
  std::string name;
  std::string target;
};

bool links_made(const std::vector<FloorStep>& steps, const Judging& j, std::vector<MadeLink>* out,
                size_t only = std::string::npos);
std::vector<LinkPlace> link_places_made(const std::vector<FloorStep>& steps, size_t k, const Judging& j);
std::vector<LinkPlace> runner_link_places(const std::vector<FloorStep>& steps, size_t k, const Judging& j);
std::vector<LinkPlace> runner_text_link_places(const project::Text& t);
std::vector<LinkPlace> links_made_before_step(const std::vector<FloorStep>& steps, size_t k, const Judging& j);

bool is_wrapper_name(std::string_view name) {
  const auto& w = shell::wrapper_names();
  return std::find(w.begin(), w.end(), name) != w.end();
}

// Programs that change what a file is (its mode, owner or times), make an
// empty one or take one away: no content of theirs reaches a start file.
constexpr std::string_view kContentlessChangers[] = {"chmod", "chown", "chgrp",  "touch",    "mkdir",
                                                     "rmdir", "rm",    "unlink", "truncate", "shred"};

// A program of kContentlessChangers: what it does to a file is no content.
bool changes_no_content(std::string_view name) {
  return std::find(std::begin(kContentlessChangers), std::end(kContentlessChangers), name) !=
         std::end(kContentlessChangers);
}

// A program of kContentlessChangers that leaves what a file holds as it
// is (truncate and shred empty it): given a name that is a file's other
// hard link, or found below a link, it writes nothing there.
bool leaves_contents_alone(std::string_view program) {
  return program != "truncate" && program != "shred" && changes_no_content(program);
}

// The paths a word may name for a program that takes them from it: the
// word, what follows an "=", ":" or "," in it, a short option's value
// written with it (-o/path), and each blank-separated piece of a text of
// the program's own ("w path").
std::vector<std::string> paths_in_word(const shell::Word& word) {
  const std::string w = word.literal() ? word.value : shell::strip_quote_chars(word.raw);
  std::vector<std::string> out;
  auto add = [&](std::string_view t) {
    if (!t.empty()) out.emplace_back(t);
  };
  size_t start = 0;
  for (size_t i = 0; i <= w.size(); i++) {
    if (i < w.size() && std::string_view(" \t\n=:,;").find(w[i]) == std::string_view::npos) continue;
    add(std::string_view(w).substr(start, i - start));
    start = i + 1;
  }
  if (w.size() > 2 && w[0] == '-' && w[1] != '-') add(std::string_view(w).substr(2));
  return out;
}

// True when the gate's allow lists call the program certainly reading
// (its redirections and assignments aside, which are judged as writes of
// their own).
bool certainly_reads_only(const shell::Invocation& inv) {
  shell::Invocation bare = inv;
  bare.redirects.clear();
  bare.assignments.clear();
  // The home is known here: ~/x and $HOME/x are words like any path.
  for (auto& word : bare.words)
    if (std::string h = home_prefixed(word.value); !h.empty() && !word.literal())
      word = shell::Word{.raw = h, .value = h};
  return permissions::is_read_only_invocation(bare);
}

// True when the step writes no file, only its output: a compressor told
// to (-c, --stdout, --to-stdout; zcat and its kind always), and tar
// creating or listing an archive given as "-" (-cf -), its options all
// among those that read. A file it reaches through a link another step
// makes is only read.
bool writes_only_its_output(const CmdArgs& c) {
  if (c.name_unknown || c.more_args) return false;
  // A word known only when running may be an option (a file a pattern
  // matches may be named --to-command=sh).
  for (size_t i = 0; i < c.args.size(); i++)
    if (c.arg_unknown(i) && (c.args[i].empty() || c.args[i].find_first_of("$`") != std::string::npos ||
                             std::string_view("*?[{-").find(c.args[i][0]) != std::string_view::npos))
      return false;
  if (c.name == "tar") {
    bool reads = false, to_output = false;
    std::vector<char> pending;  // letters of a cluster whose values follow
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      const bool old_style = i == 0 && !a.empty() && a[0] != '-';
      if (!pending.empty()) {
        if (pending.front() == 'f' && a != "-") return false;
        pending.erase(pending.begin());
        continue;
      }
      if (starts_with(a, "--")) {
        const std::string key = a.substr(0, a.find('='));
        const bool valued = a.find('=') != std::string::npos;
        if (key == "--create" || key == "--list") {
          reads = true;
        } else if (key == "--file") {
          if (valued ? a.substr(7) != "-" : i + 1 >= c.args.size() || c.args[++i] != "-") return false;
          to_output = true;
        } else if (key == "--directory" || key == "--exclude") {
          if (!valued) i++;
        } else if (key != "--gzip" && key != "--bzip2" && key != "--xz" && key != "--zstd" && key != "--verbose" &&
                   key != "--numeric-owner") {
          return false;
        }
        continue;
      }
      if (!old_style && (a.size() < 2 || a[0] != '-')) continue;  // a file read into the archive
      for (size_t at = old_style ? 0 : 1; at < a.size(); at++) {
        const char o = a[at];
        if (o == 'c' || o == 't') {
          reads = true;
        } else if (o == 'f' || o == 'C') {
          to_output = to_output || o == 'f';
          if (old_style) {
            pending.push_back(o);
            continue;
          }
          const std::string value = at + 1 < a.size() ? a.substr(at + 1) : (i + 1 < c.args.size() ? c.args[++i] : "");
          if (o == 'f' && value != "-") return false;
          break;
        } else if (std::string_view("zjJvpahS").find(o) == std::string_view::npos) {
          return false;
        }
      }
    }
    return reads && to_output && pending.empty();
  }
  static constexpr std::string_view kToOutput[] = {"zcat", "bzcat", "xzcat", "lzcat", "zstdcat", "lz4cat"};
  bool to_output = std::find(std::begin(kToOutput), std::end(kToOutput), c.name) != std::end(kToOutput);
  const Remover* r = remover(c.name);
  if (!to_output && (!r || (r->how != Removal::Compresses && r->how != Removal::CompressesWithRm))) return false;
  const std::string_view values = compressor_value_letters(c.name);
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (starts_with(a, "--")) {
      const std::string key = a.substr(0, a.find('='));
      if (starts_with(key, "--o")) return false;  // --output
      to_output = to_output || (key.size() >= 4 && (starts_with("--stdout", key) || starts_with("--to-stdout", key)));
      continue;
    }
    for (size_t at = 1; at < a.size(); at++) {
      const char o = a[at];
      if (o == 'o') return false;
      if (values.find(o) != std::string_view::npos) {
        if (at + 1 == a.size()) i++;
        break;
      }
      to_output = to_output || o == 'c';
    }
  }
  return to_output;
}

// A start file of the home directory that a program with no writer row
// may write, and the index of its step ({"", npos} when none may): a
// program not known to only read (the gate's reading, redirections and
// assignments aside, which are judged as writes of their own) that names
// a path under a dot entry of the home (or the home itself, or a path in
// a directory known only when running) among its words, or that runs in
// the home, below a dot entry of it or in a directory the line does not
// tell, where any name it writes may be one.
std::pair<std::string, size_t> home_start_file_unlisted_write(const std::vector<FloorStep>& steps,
                                                              const std::vector<shell::Invocation>& invs,
                                                              const Judging& j) {
  const std::string home = known_home();
  if (home.empty() || home == "/") return {"", std::string::npos};
  auto home_item = [&](const std::string& f) {
    if (f.empty()) return false;
    const std::string real = real_file(f);
    return f == home || real == home || in_home_dot_entry(f, home) || in_home_dot_entry(real, home);
  };
  const bool paired = invs.size() == steps.size();
  // A link the line makes to the home, into it or to a directory above it
  // (or one the floor cannot follow): a name of the project may then be a
  // start file.
  std::vector<MadeLink> links;
  bool through_link = !links_made(steps, j, &links);
  // An extractor may make links of its own (its members) for the steps
  // after it.
  size_t fills_from = std::string::npos;
  for (size_t k = 0; k < steps.size() && fills_from == std::string::npos; k++) {
    const FileWriter* w = steps[k].cmd.name_unknown ? nullptr : file_writer(steps[k].cmd.name);
    if (w && w->by == WritesBy::Fills && filled_directory(steps[k].cmd)) fills_from = k;
  }
  const bool loops = steps_may_run_beside_or_again(j);
  for (const auto& l : links) {
    const std::string t = real_file(l.target);
    through_link = through_link || home_item(t) || starts_with(home + "/", t + "/");
  }
  for (size_t k = 0; k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    if (c.name.empty() && !c.name_unknown) continue;
    if (!c.name_unknown && (shell_builtin(c.name) || c.name == "cd")) continue;
    // A wrapper runs what is a step of its own (env -C DIR make: make, in DIR).
    if (!c.name_unknown && (!c.chdir || !make_carried_into(steps, k).empty()) &&
        (shell::applet_carrier(c.name) || is_wrapper_name(c.name)))
      continue;
    if (!c.name_unknown && std::find(std::begin(kContentlessChangers), std::end(kContentlessChangers), c.name) !=
                               std::end(kContentlessChangers))
      continue;
    const bool linked =
        through_link || (fills_from != std::string::npos && (k > fills_from || (loops && k != fills_from)));
    bool redirects = false;
    for (const auto& t : steps[k].written) redirects = redirects || !writes_no_file(t);
    if (linked && redirects) return {"a file reached through a link the line makes", k};
    if (paired && certainly_reads_only(invs[k])) continue;
    if (writes_only_its_output(c)) continue;
    const std::string dir = c.chdir ? "" : directory_of_step(steps, k, j);
    if (dir.empty() || home_item(dir)) return {dir.empty() ? "a file of a directory the line does not tell" : dir, k};
    if (linked && !makes_link(c) && k != fills_from) return {"a file reached through a link the line makes", k};
    // The writers of kFileWriters are read by what they do with their
    // words; sed and perl may write besides by commands of their texts,
    // and git by options its subcommands take (config -f, clone's
    // directory, -C).
    const FileWriter* w = c.name_unknown ? nullptr : file_writer(c.name);
    if (w && w->by != WritesBy::WorkTree && c.name != "sed" && c.name != "perl") continue;
    if (!paired) continue;
    for (size_t i = 1; i < invs[k].words.size(); i++) {
      for (const std::string& t : paths_in_word(invs[k].words[i])) {
        std::string f;
        if (t[0] == '~' && t != "~" && !starts_with(t, "~/")) {
          // Another user's home: this one's too where the name is its user's.
          const size_t slash = t.find('/');
          const std::string user = t.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
          const struct passwd* pw = ::getpwnam(user.c_str());
          if (!pw || !pw->pw_dir) return {t, k};
          f = path::clean(std::string(pw->pw_dir) + (slash == std::string::npos ? "" : t.substr(slash)));
        } else if (starts_with(t, "$PWD/") || starts_with(t, "${PWD}/")) {
          f = file_from(t.substr(t.find('/') + 1), dir);
        } else {
          f = file_from(t, dir);
        }
        if (f.empty() && t.find('/') != std::string::npos) {
          // A path known only when running: where the text tells its directory.
          const std::string_view told = std::string_view(t).substr(0, t.find_first_of("$`*?[{~\\"));
          const size_t slash = told.rfind('/');
          if (slash == std::string_view::npos) return {t, k};
          f = file_from(slash == 0 ? std::string_view("/") : told.substr(0, slash), dir);
          if (f.empty() || home_item(f)) return {t, k};
          continue;
        }
        if (home_item(f)) return {f, k};
      }
    }
  }
  return {"", std::string::npos};
}

bool steps_may_run_beside_or_again(const Judging& j);

// A file with other hard links among the matches of a pattern a command
// is given (sed -i s/a/b/ build/*), or of a for loop's pattern whose
// variable it is given (for f in build/*; do : > "$f"; done), where the
// command may write what it is given: a redirection to it, or a program
// the floor does not know to only read or to leave contents alone (rm,
// chmod). Its other name may be a file of the home. A pattern of too many
// matches counts as matching one.
FloorVerdict blocked_pattern_hard_links(const std::vector<FloorStep>& steps, const std::vector<shell::Invocation>& invs,
                                        const Judging& j) {
  std::vector<std::pair<std::string, std::vector<shell::Word>>> loops;  // a variable, its patterns
  if (j.whole.find("for") != std::string_view::npos) {
    const shell::Script script = shell::parse(j.whole);
    for (const auto& loop : script.loops) {
      std::vector<shell::Word> patterns;
      for (const auto& w : loop.words)
        if (w.glob) patterns.push_back(w);
      if (!patterns.empty()) loops.emplace_back(loop.name, std::move(patterns));
    }
  }
  // The first match with other hard links, "" when none; `pattern`
  // matched from `dir` (a pattern the line does not tell matches none here).
  auto hard_linked_match = [](const shell::Word& pattern, const std::string& dir) -> std::string {
    if (pattern.expands || dir.empty()) return "";
    std::string full;
    if (const std::string h = home_prefixed(pattern.value); !h.empty()) {
      full = h;
    } else if (pattern.value.empty() || pattern.value[0] == '~') {
      return "";
    } else if (pattern.value[0] == '/') {
      full = pattern.value;
    } else {
      for (char ch : dir) {
        if (ch == '*' || ch == '?' || ch == '[' || ch == '\\') full.push_back('\\');
        full.push_back(ch);
      }
      full += "/" + pattern.value;
    }
    glob_t g{};
    const int rc = ::glob(full.c_str(), GLOB_NOSORT, nullptr, &g);
    std::string found;
    if (rc != 0 && rc != GLOB_NOMATCH) found = pattern.value;
    if (rc == 0 && g.gl_pathc > 20000) found = pattern.value;
    for (size_t i = 0; rc == 0 && found.empty() && i < g.gl_pathc; i++) {
      struct stat st {};
      const std::string m = g.gl_pathv[i];
      if (::stat(m.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
          (m + "/").find("/.git/") == std::string::npos)
        found = m;
    }
    globfree(&g);
    return found;
  };
  for (size_t k = 0; k < invs.size(); k++) {
    const shell::Invocation& inv = invs[k];
    std::vector<std::pair<shell::Word, std::string>> given;  // a pattern, what gives it
    bool redirected = false;
    auto read_word = [&](const shell::Word& w, bool redirect) {
      const size_t before = given.size();
      if (w.glob) given.emplace_back(w, inv.words.empty() ? "" : inv.words[0].value);
      for (const auto& [name, patterns] : loops)
        if (w.raw.find("$" + name) != std::string::npos || w.raw.find("${" + name) != std::string::npos)
          for (const auto& p : patterns) given.emplace_back(p, "a for loop");
      redirected = redirected || (redirect && given.size() > before);
    };
    for (const auto& r : inv.redirects)
      if (r.op.find('>') != std::string::npos && r.op != ">&") read_word(r.target, true);
    for (size_t i = 1; i < inv.words.size(); i++) read_word(inv.words[i], false);
    if (given.empty()) continue;
    if (!redirected) {
      const std::string name = inv.words.empty() ? "" : shell::command_base(inv.words[0].value);
      if (leaves_contents_alone(name)) continue;
      shell::Invocation bare = inv;
      bare.redirects.clear();
      if (permissions::is_read_only_invocation(bare)) continue;
    }
    const std::string dir = invs.size() == steps.size() ? directory_of_step(steps, k, j) : j.dir;
    for (const auto& [pattern, by] : given) {
      std::string m = hard_linked_match(pattern, dir);
      if (m.empty()) continue;
      if (starts_with(m, dir + "/")) m = m.substr(dir.size() + 1);
      return block(by + " writing what " + pattern.value + " matches, among them a file hard-linked elsewhere (" + m +
                   ")");
    }
  }
  return {};
}

// The archive an extractor writing through its own members' links reads
// (python's tarfile, cmake -E tar): refused unless the floor reads it and
// it holds no link member and no name leaving the directory. One the line
// does not tell, one the line may write before, or one that cannot be
// read (another format, a tar compressed otherwise than by gzip, damaged)
// is refused too; a gzip-compressed one is read as it inflates.
FloorVerdict blocked_self_linking_archive(const std::vector<FloorStep>& steps, size_t k, const std::string& archive,
                                          const std::string& dir, const Judging& j) {
  const std::string label = steps[k].cmd.name + " extracting " + (archive.empty() ? "an archive" : archive);
  const std::string f = archive.empty() ? "" : file_from(archive, dir);
  if (f.empty()) return block(label + ", an archive the line does not tell");
  for (size_t i = 0; i < k; i++) {
    const std::string before = directory_of_step(steps, i, j);
    if (step_may_write(steps[i], before, f, path::base(f), 0))
      return block(label + ", an archive the line may write before");
  }
  const auto members = read_archive_members(f);
  // One not there that no step writes before is not there when it runs
  // either: nothing is extracted.
  if (!members.ok() && members.error().is(ErrorKind::NotFound)) return {};
  if (!members.ok()) return block(label + ", an archive the floor cannot read (" + members.error().message() + ")");
  if (members->links)
    return block(label + ", an archive holding a link member (the extractor writes through the links it makes)");
  if (members->escapes) return block(label + ", an archive holding a member named outside the directory it fills");
  return {};
}

std::optional<std::vector<FloorStep>> steps_spelled_out(const FloorStep& s, std::string_view whole);
std::optional<std::vector<std::string>> directories_spelled_out(const std::vector<FloorStep>& steps, size_t self,
                                                                const Judging& j);
std::vector<std::string> names_of_directory_patterns(const std::string& text, const std::string& dir);

// The fill of the step at `k` as the line's own values and patterns may
// spell its words and the directory it runs in (steps_spelled_out,
// directories_spelled_out), each directory it fills matched against the
// tree as cd would take it (tar -C d/u*, unzip -d $p, cp -r src/. d/u*),
// judged by `judge` (its program, the directory as spelled, where it runs).
template <typename Judge>
FloorVerdict blocked_spelled_fills(const std::vector<FloorStep>& steps, size_t k, const Judging& j,
                                   const Judge& judge) {
  const auto spelled = steps_spelled_out(steps[k], j.whole);
  const auto spelled_dirs = directories_spelled_out(steps, k, j);
  const std::string& name = steps[k].cmd.name;
  if (!spelled || !spelled_dirs)
    return block(name + " filling a directory whose patterns match more than the floor looks through");
  std::vector<std::string> dirs = {directory_of_step(steps, k, j)};
  for (const auto& d : *spelled_dirs)
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  std::vector<CmdArgs> forms = {steps[k].cmd};
  for (const auto& f : *spelled) forms.push_back(f.cmd);
  for (size_t f = 0; f < forms.size(); f++) {
    const auto fill = directory_fill(forms[f]);
    if (!fill) continue;
    // The step as written where it runs is judged already, but for the
    // patterns of its directories.
    for (size_t d = 0; d < dirs.size(); d++)
      for (const auto& into : fill->into) {
        if (into.empty() || (f == 0 && d == 0 && !has_expansion_or_pattern(into))) continue;
        const std::string& dir = dirs[d];
        const std::vector<std::string> matched =
            names_of_directory_patterns(into.ends_with("/") ? into : into + "/", dir);
        if (matched.empty())
          return block(name + " filling " + into + ", whose patterns match more than the floor looks through");
        for (auto m : matched) {
          while (m.size() > 1 && m.ends_with("/")) m.pop_back();
          if (auto v = judge(name, m, dir); v.blocked) return v;
        }
      }
  }
  return {};
}

// The program file an interpreter runs at a step of the line (python3
// x.py, perl -w tools/x.pl, node x.js, ruby x.rb, python -m NAME where
// NAME.py is there, ./x.py by its #! line), as a text of its language:
// read as a program text given on the line (-c, -e) is, for the
// directories it fills and the paths it names. `unread`: a file the floor
// cannot read (too large, unreadable, not told, one a command of the line
// may write before it runs), which may fill or name anything.
struct ScriptText {
  std::string_view language;
  std::string text;
  std::string file;  // as the line names it
  bool unread = false;
};
std::optional<ScriptText> script_file_text(const std::vector<FloorStep>& steps, size_t k, const Judging& j);

FloorVerdict blocked_unread_script(const CmdArgs& c, const ScriptText& script) {
  return block(c.name + " running a script the floor cannot read (" +
               (script.file.empty() ? std::string("a file the line does not tell") : script.file) +
               "), which may fill or name any path");
}

// A program filling a directory (kDirectoryFillers) below which a link
// leads into the home (or above it), or which holds a file hard-linked
// elsewhere: what it writes there lands in that other place. An extractor
// that writes through its own members' links reads its archive first. Then
// the patterns a writer is given (blocked_pattern_hard_links).
FloorVerdict blocked_fills_through_links(const std::vector<FloorStep>& steps,
                                         const std::vector<shell::Invocation>& invs, const Judging& j) {
  auto judge = [&](const std::string& label, const std::string& into, const std::string& dir) -> FloorVerdict {
    const std::string abs = into.empty() ? dir : file_from(into, dir);
    if (abs.empty()) return {};
    // The directory itself reached through a link: to the home, a
    // directory holding it, or a place of the home outside the step's own.
    if (const std::string real = real_file(abs), home = known_home(); real != abs && !home.empty() && home != "/") {
      if (real == home || starts_with(home + "/", real + "/") ||
          (starts_with(real, home + "/") && !at_or_below(real, real_file(dir))))
        return block(label + " filling " + into + ", which leads into the home directory (" + real + ")");
    }
    const LinkBelow found = link_below_leads_home(abs);
    switch (found.kind) {
      case LinkBelow::None: return {};
      case LinkBelow::DirectoryLink:
      case LinkBelow::TooLarge:
        return block(label + " filling " + abs + ", below which a link leads into the home directory");
      case LinkBelow::HardLink: {
        std::string spelled = into.empty() ? abs : into;
        while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
        return block(label + " fills " + spelled + ", which holds a file hard-linked elsewhere (" + spelled +
                     found.at.substr(abs.size()) + ")");
      }
    }
    return {};
  };
  for (size_t k = 0; k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    auto fill = directory_fill(c);
    // A script file an interpreter runs fills what its text does.
    if (const auto script = fill ? std::nullopt : script_file_text(steps, k, j)) {
      if (script->unread) return blocked_unread_script(c, *script);
      fill = fill_by_text(script->language, script->text);
    }
    if (!fill) continue;
    const std::string dir = directory_of_step(steps, k, j);
    if (fill->archive)
      if (auto v = blocked_self_linking_archive(steps, k, *fill->archive, dir, j); v.blocked) return v;
    for (const auto& into : fill->into)
      if (auto v = judge(c.name, into, dir); v.blocked) return v;
    if (auto v = blocked_spelled_fills(steps, k, j, judge); v.blocked) return v;
  }
  return blocked_pattern_hard_links(steps, invs, j);
}

// True when the line holds a loop keyword outside its quoted texts (an
// interpreter's text may say while or for of its own).
bool runs_again_outside_quotes(std::string_view line) {
  std::string bare;
  char quote = 0;
  for (size_t i = 0; i < line.size(); i++) {
    const char ch = line[i];
    if (quote) {
      if (ch == quote)
        quote = 0;
      else if (ch == '\\' && quote == '"')
        i++;
      bare += ' ';
      continue;
    }
    if (ch == '\\') {
      i++;
      continue;
    }
    if (ch == '\'' || ch == '"') quote = ch;
    bare += ch;
  }
  static const RE2 loop(R"((^|[\s;&|({])(while|until|for|select)\s)");
  return RE2::PartialMatch(bare, loop);
}

// True when the invocation is gdb told to read no start file (-nx, -n)
// and given nothing else that reads a file of commands: its options only
// quiet it, and its commands (-ex) only run the program and show its state,
// with words no shell expands. `file`, the home's start file the line
// writes, must be ~/.gdbinit itself: no link to another, no other name of
// it. An alias, a function, a PATH the line sets or a path of its own may
// make gdb another program.
bool gdb_skips_written_start_file(const shell::Invocation& inv, const std::string& file, const Judging& j) {
  const std::string home = known_home();
  if (inv.words.empty() || inv.function_call || inv.more_args || j.start.aliases || j.start.path_unknown ||
      home.empty() || file != home + "/.gdbinit" || inv.words[0].raw != "gdb")
    return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) || st.st_nlink != 1 : errno != ENOENT) return false;
  static constexpr std::string_view kQuiet[] = {"-batch",         "--batch", "-q",       "-quiet",
                                                "--quiet",        "-silent", "--silent", "-batch-silent",
                                                "--batch-silent", "-nw",     "--nw"};
  // Not -nh: it still reads a .gdbinit of the working directory.
  static constexpr std::string_view kNoStartFile[] = {"-nx", "--nx", "-n"};
  static const RE2 inspects(
      R"((run|r|start|bt|backtrace|where|bt full|backtrace full|info [a-z]+|thread apply all bt|quit|q|continue|c|kill)"
      R"()( [A-Za-z0-9_.,=:+/-]+)*)");
  bool skips = false;
  for (size_t i = 1; i < inv.words.size(); i++) {
    if (!inv.words[i].literal()) return false;
    const std::string& a = inv.words[i].value;
    // The program's own words follow.
    if (a == "--args") break;
    if (a.find("gdbinit") != std::string::npos) return false;
    if (std::find(std::begin(kNoStartFile), std::end(kNoStartFile), a) != std::end(kNoStartFile)) {
      skips = true;
    } else if (a == "-ex" || a == "--ex" || a == "-eval-command" || a == "--eval-command") {
      if (++i >= inv.words.size() || !inv.words[i].literal() || !RE2::FullMatch(inv.words[i].value, inspects))
        return false;
    } else if (starts_with(a, "--eval-command=")) {
      if (!RE2::FullMatch(a.substr(15), inspects)) return false;
    } else if (!a.empty() && a[0] == '-' && std::find(std::begin(kQuiet), std::end(kQuiet), a) == std::end(kQuiet)) {
      return false;
    }
  }
  return skips;
}

// A line that may write a start file of the home directory: the programs
// it runs after that write (any of them where its steps may run beside
// each other or again) must be known to read nothing from there.
FloorVerdict blocked_written_home_start_files(const std::vector<FloorStep>& steps,
                                              const std::vector<shell::Invocation>& invs, const Judging& j,
                                              const std::pair<std::string, size_t>& by_runner) {
  auto [file, k] = home_start_file_written(steps, invs, j);
  for (const auto& other : {home_start_file_unlisted_write(steps, invs, j), by_runner})
    if (other.second < k) {
      file = other.first;
      k = other.second;
    }
  if (file.empty()) return {};
  const std::string home = known_home();
  const std::string shown = starts_with(file, home + "/") ? "~" + file.substr(home.size()) : file;
  // gdb told to read no start file, where ~/.gdbinit is the only one the
  // line writes, reads nothing the line wrote.
  std::vector<shell::Invocation> readers = invs;
  if (k < steps.size() && k < invs.size() && invs.size() == steps.size()) {
    bool skipped = false;
    for (auto& inv : readers)
      if (gdb_skips_written_start_file(inv, file, j)) {
        inv = shell::Invocation{};
        skipped = true;
      }
    std::vector<FloorStep> others = steps;
    std::vector<shell::Invocation> other_invs = invs;
    others[k] = FloorStep{};
    other_invs[k] = shell::Invocation{};
    if (skipped && (!home_start_file_written(others, other_invs, j).first.empty() ||
                    !home_start_file_unlisted_write(others, other_invs, j).first.empty()))
      readers = invs;
  }
  // A function called after the write runs commands the line gives before it.
  bool calls = false;
  for (const auto& inv : invs) calls = calls || inv.function_call;
  const size_t from =
      calls || steps_may_run_beside_or_again(j) || invs.size() != steps.size() ? std::string::npos : k + 1;
  // An interpreter whose text may write there is judged by its text; it
  // reads what it writes only where it runs again (a loop, a function).
  if (from == std::string::npos && !calls && k < invs.size() && invs.size() == steps.size() &&
      is_interpreter(steps[k].cmd.name) && !runs_again_outside_quotes(j.whole)) {
    std::vector<shell::Invocation> others = readers;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(k));
    return blocked_home_readers(others, from, j,
                                "where the line writes a start file of the home directory (" + shown + ")",
                                "start files the line writes in the home directory (" + shown + ")");
  }
  return blocked_home_readers(readers, from, j,
                              "where the line writes a start file of the home directory (" + shown + ")",
                              "start files the line writes in the home directory (" + shown + ")");
}

bool defines_alias(std::string_view text);
bool changes_program_path(std::string_view text);

// ---- Interpreters running a program file or their input ----

// Where an interpreter takes its program from: a text on its command line
// (-c, -e, awk's first operand: judged as text), a file, its input, or a
// word known only when running.
struct InterpreterProgram {
  enum Source : unsigned char { Text, File, Input, Untold };
  Source source = Input;
  std::string file;
  std::string module;  // python -m NAME: the module it runs (file is NAME.py)
};

// gawk's options; the other awks take a part of them, and reading theirs
// as gawk's reads no less of what they run.
constexpr AwkOptionRow kAwkOptions[] = {
    {'f', "file", AwkArgument::Required, AwkValue::ProgramFile},
    {'F', "field-separator", AwkArgument::Required, AwkValue::Other},
    {'v', "assign", AwkArgument::Required, AwkValue::Other},
    {'b', "characters-as-bytes", AwkArgument::None, AwkValue::Other},
    {'c', "traditional", AwkArgument::None, AwkValue::Other},
    {'C', "copyright", AwkArgument::None, AwkValue::Other},
    {'d', "dump-variables", AwkArgument::Optional, AwkValue::Other},
    {'D', "debug", AwkArgument::Optional, AwkValue::Other},
    {'e', "source", AwkArgument::Required, AwkValue::ProgramText},
    {'E', "exec", AwkArgument::Required, AwkValue::ProgramFile},
    {'g', "gen-pot", AwkArgument::None, AwkValue::Other},
    {'h', "help", AwkArgument::None, AwkValue::Other},
    {'i', "include", AwkArgument::Required, AwkValue::Include},
    {'I', "trace", AwkArgument::None, AwkValue::Other},
    {'k', "csv", AwkArgument::None, AwkValue::Other},
    {'l', "load", AwkArgument::Required, AwkValue::Load},
    {'L', "lint", AwkArgument::Optional, AwkValue::Other},
    {'M', "bignum", AwkArgument::None, AwkValue::Other},
    {'N', "use-lc-numeric", AwkArgument::None, AwkValue::Other},
    {'n', "non-decimal-data", AwkArgument::None, AwkValue::Other},
    {'o', "pretty-print", AwkArgument::Optional, AwkValue::Other},
    {'O', "optimize", AwkArgument::None, AwkValue::Other},
    {'p', "profile", AwkArgument::Optional, AwkValue::Other},
    {'P', "posix", AwkArgument::None, AwkValue::Other},
    {'r', "re-interval", AwkArgument::None, AwkValue::Other},
    {'s', "no-optimize", AwkArgument::None, AwkValue::Other},
    {'S', "sandbox", AwkArgument::None, AwkValue::Other},
    {'t', "lint-old", AwkArgument::None, AwkValue::Other},
    {'V', "version", AwkArgument::None, AwkValue::Other},
    {'W', "", AwkArgument::Required, AwkValue::LongOption},
    {0, "nostalgia", AwkArgument::None, AwkValue::Other},
    {0, "persist", AwkArgument::Optional, AwkValue::Other},
};

// The row of a long option as gawk reads it: its whole name, or a prefix
// of one; a prefix of several is read as the first that gives a program,
// a file or a library (gawk refuses it, but nothing is taken lightly).
const AwkOptionRow* awk_long_option(std::string_view name) {
  if (name.empty()) return nullptr;
  const AwkOptionRow* found = nullptr;
  for (const auto& o : kAwkOptions) {
    if (o.name.empty() || !starts_with(o.name, name)) continue;
    if (o.name == name) return &o;
    if (!found || (found->value == AwkValue::Other && o.value != AwkValue::Other)) found = &o;
  }
  return found;
}

// What an awk line's words give it, read by kAwkOptions: its program
// texts (-e, --source, or the first operand when no option gives a text
// or a file), its program files (-f, -E, --file, --exec), the libraries
// gawk includes (-i) or loads (-l), whether its program is its input (a
// first operand "-"), and whether a word known only when running stands
// where any of these is read: an option word, a value of these, the first
// operand. Options end at "--" and at the first operand.
struct AwkWords {
  std::vector<std::string> texts;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, bool>> libraries;  // name, loaded (not included)
  bool input = false;
  bool untold = false;
};

AwkWords read_awk_words(const shell::Invocation& inv) {
  AwkWords out;
  const std::vector<shell::Word>& w = inv.words;
  std::function<void(const AwkOptionRow&, std::optional<std::string>, size_t&)> apply;
  // A long option's words: NAME or NAME=VALUE (after "--" or -W).
  auto apply_long = [&](const std::string& spec, size_t& i) {
    const size_t eq = spec.find('=');
    const AwkOptionRow* o = awk_long_option(std::string_view(spec).substr(0, eq));
    if (o) apply(*o, eq == std::string::npos ? std::nullopt : std::optional<std::string>(spec.substr(eq + 1)), i);
  };
  // An option with its value as attached (after "=" or its letter), or
  // the next word when it requires one.
  apply = [&](const AwkOptionRow& o, std::optional<std::string> value, size_t& i) {
    bool told = true;
    if (!value && o.arg == AwkArgument::Required) {
      if (i + 1 >= w.size()) {
        out.untold = out.untold || o.value != AwkValue::Other;
        return;
      }
      value = w[++i].value;
      told = w[i].literal();
    }
    if (!value || o.value == AwkValue::Other) return;
    if (!told) {
      out.untold = true;
      return;
    }
    switch (o.value) {
      case AwkValue::ProgramText: out.texts.push_back(*value); break;
      case AwkValue::ProgramFile: out.files.push_back(*value); break;
      case AwkValue::Include: out.libraries.emplace_back(*value, false); break;
      case AwkValue::Load: out.libraries.emplace_back(*value, true); break;
      case AwkValue::LongOption: apply_long(*value, i); break;
      case AwkValue::Other: break;
    }
  };
  bool options = true, first_operand = true;
  for (size_t i = 1; i < w.size() && !out.untold; i++) {
    const std::string& a = w[i].value;
    if (options && w[i].literal() && a == "--") {
      options = false;
      continue;
    }
    if (options && !w[i].literal()) {
      out.untold = true;
      break;
    }
    if (options && a.size() >= 2 && a[0] == '-') {
      if (a[1] == '-') {
        apply_long(a.substr(2), i);
        continue;
      }
      for (size_t k = 1; k < a.size(); k++) {
        const AwkOptionRow* o = nullptr;
        for (const auto& r : kAwkOptions)
          if (r.letter == a[k]) o = &r;
        if (!o || o->arg == AwkArgument::None) continue;
        const std::string rest = a.substr(k + 1);
        apply(*o, rest.empty() ? std::nullopt : std::optional<std::string>(rest), i);
        break;
      }
      continue;
    }
    // An operand: the program text when no option gave one, then the
    // files it reads.
    options = false;
    if (!first_operand) continue;
    first_operand = false;
    if (!out.texts.empty() || !out.files.empty()) continue;
    if (!w[i].literal()) {
      out.untold = true;
    } else if (a == "-") {
      out.input = true;
    } else {
      out.texts.push_back(a);
    }
  }
  return out;
}

// How each family of interpreters spells its options: the short letters
// that give the program text, those that take a value (the next word when
// not attached), the letter that names a module to run, and the options
// that name the program file. A name not in a row reads -e as its text.
struct InterpreterOptions {
  std::string_view family;  // the interpreter's name begins with this
  std::string_view text;
  std::string_view values;
  std::string_view module;
  std::string_view file;
  std::string_view attached;  // short options whose value, if any, is attached (perl -i.bak, -MFile::Copy)
  std::vector<std::string_view> long_text;
};

const std::vector<InterpreterOptions>& interpreter_options() {
  static const auto* v = new std::vector<InterpreterOptions>{
      {"python", "c", "WX", "m", "", "", {"--command"}},
      {"pypy", "c", "WX", "m", "", "", {"--command"}},
      {"perl", "eE", "", "", "", "IMmxdDlC0i", {}},
      {"node", "ep", "r", "", "", "", {"--eval", "--print"}},
      {"nodejs", "ep", "r", "", "", "", {"--eval", "--print"}},
      {"ruby", "e", "IrCE", "", "", "", {}},
      {"php", "rR", "cdzB", "", "f", "", {}},
  };
  return *v;
}

InterpreterProgram interpreter_program(const shell::Invocation& inv) {
  const std::string name = shell::command_base(inv.words[0].value);
  // awk's words are read by kAwkOptions, as blocked_awk_libraries reads them.
  if (name.find("awk") != std::string::npos) {
    const AwkWords r = read_awk_words(inv);
    if (r.untold) return {InterpreterProgram::Untold, {}};
    if (!r.files.empty()) return {InterpreterProgram::File, r.files.front()};
    if (r.input || r.texts.empty()) return {InterpreterProgram::Input, {}};
    return {InterpreterProgram::Text, {}};
  }
  static const InterpreterOptions kDefault{"", "e", "", "", "", "", {"--eval"}};
  const InterpreterOptions* o = &kDefault;
  for (const auto& r : interpreter_options())
    if (starts_with(name, r.family)) o = &r;
  bool text_given = false;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal()) return {text_given ? InterpreterProgram::Text : InterpreterProgram::Untold, {}};
    const std::string& a = w.value;
    if (a == "-") return {InterpreterProgram::Input, {}};
    if (a == "--") {
      if (text_given || i + 1 >= inv.words.size()) break;
      if (!inv.words[i + 1].literal()) return {InterpreterProgram::Untold, {}};
      return {InterpreterProgram::File, inv.words[i + 1].value};
    }
    if (a.size() < 2 || a[0] != '-') {
      if (text_given) return {InterpreterProgram::Text, {}};
      // deno run, bun test ...: a subcommand, not a file.
      if ((name == "deno" || name == "bun") && a.find_first_of("./") == std::string::npos) return {};
      return {InterpreterProgram::File, a};
    }
    if (starts_with(a, "--")) {
      const std::string_view opt = std::string_view(a).substr(0, a.find('='));
      auto in = [&](const std::vector<std::string_view>& list) {
        for (auto l : list)
          if (opt.size() >= 4 && starts_with(l, opt)) return true;
        return false;
      };
      if (in(o->long_text)) text_given = true;
      continue;
    }
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      const std::string rest = a.substr(k + 1);
      const bool next = rest.empty() && i + 1 < inv.words.size();
      if (o->file.find(ch) != std::string_view::npos) {
        if (!rest.empty()) return {InterpreterProgram::File, rest};
        if (!next || !inv.words[i + 1].literal()) return {InterpreterProgram::Untold, {}};
        return {InterpreterProgram::File, inv.words[i + 1].value};
      }
      if (o->module.find(ch) != std::string_view::npos) {
        // A module may be a file of the working directory (python3 -m x runs ./x.py).
        std::string m = !rest.empty() ? rest : (next ? inv.words[i + 1].value : "");
        if (rest.empty() && next && !inv.words[i + 1].literal()) return {InterpreterProgram::Untold, {}};
        const std::string module = m;
        for (auto& c : m)
          if (c == '.') c = '/';
        return {InterpreterProgram::File, m + ".py", module};
      }
      if (o->text.find(ch) != std::string_view::npos) {
        text_given = true;
        if (rest.empty()) i++;
        break;
      }
      if (o->values.find(ch) != std::string_view::npos) {
        if (rest.empty()) i++;
        break;
      }
      if (o->attached.find(ch) != std::string_view::npos) break;
    }
  }
  return {text_given ? InterpreterProgram::Text : InterpreterProgram::Input, {}};
}

// The directory env -C (--chdir) at `k` runs make in, where make is the
// whole command it carries (the next step, its words env's last ones) and
// the directory a literal relative name that does not climb: make runs
// there as after cd DIR. "" for any other run.
std::string make_carried_into(const std::vector<FloorStep>& steps, size_t k) {
  if (k + 1 >= steps.size()) return "";
  const CmdArgs& env = steps[k].cmd;
  const FloorStep& carried = steps[k + 1];
  const CmdArgs& c = carried.cmd;
  if (env.name_unknown || env.name != "env" || env.more_args || c.name_unknown || c.name_from_line ||
      (c.name != "make" && c.name != "gmake") || carried.command != c.name)
    return "";
  std::string dir;
  size_t at = 0;
  if (env.args.size() > 1 && (env.args[0] == "-C" || env.args[0] == "--chdir")) {
    dir = env.args[1];
    at = 2;
  } else if (!env.args.empty() && starts_with(env.args[0], "--chdir=")) {
    dir = env.args[0].substr(8);
    at = 1;
  }
  for (size_t i = 0; i < env.args.size(); i++)
    if (env.arg_unknown(i)) return "";
  if (dir.empty() || starts_with(dir, "-") || starts_with(dir, "/") || starts_with(dir, "~") ||
      has_expansion_or_pattern(dir) || env.args.size() != at + 1 + c.args.size() || env.args[at] != carried.command ||
      !std::equal(c.args.begin(), c.args.end(), env.args.begin() + static_cast<long>(at) + 1))
    return "";
  for (const auto& part : str::split(dir, "/"))
    if (part == "..") return "";
  return dir;
}

// Where the command at `self` runs, as far as the cd commands before it
// tell, with the facts of the line the reading started with (its links
// aside: see links_made).
Where where_of_step(const std::vector<FloorStep>& steps, size_t self, const Judging& j) {
  Where w = j.start;
  w.links = false;
  w.start_dir = j.dir;
  for (size_t k = 0; k < self && k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    if (c.name == "cd" || c.name == "pushd") {
      w = c.name_unknown ? w.at(Where::Untold) : after_cd(c.args, w);
    } else if (c.name == "popd" || c.chdir) {
      const std::string into = k + 1 == self ? make_carried_into(steps, k) : "";
      w = into.empty() ? w.at(Where::Untold) : after_cd({into}, w);
    } else if ((c.name == "." || c.name == "source") && !c.name_unknown) {
      w.start_dir = j.dir;
      if (sourced_file_may_change_directory(c, w)) w = w.at(Where::Untold);
    }
  }
  return w;
}

// The absolute directory the command at `self` runs in, as far as the cd
// commands before it tell; "" when they do not.
std::string directory_of_step(const std::vector<FloorStep>& steps, size_t self, const Judging& j) {
  Where w = where_of_step(steps, self, j);
  w.start_dir = j.dir;
  return cwd_of(w);
}

// The directory the command at `self` runs in (directory_of_step) where a
// file is read from it by a relative name: "" when a cd, pushd or popd
// before it may not have run, or may have run in a subshell, leaving the
// shell where it was (a line other than commands joined by && alone: cd s
// || x, (cd s), cd s | x, ! cd s, if ...).
std::string directory_read_from(const std::vector<FloorStep>& steps, size_t self, const Judging& j) {
  bool moved = false;
  for (size_t k = 0; k < self && k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    moved = moved || c.name_unknown || c.name == "cd" || c.name == "pushd" || c.name == "popd" || c.chdir;
  }
  static const RE2 joined(R"([^()`|{};\n!&]*(&&[^()`|{};\n!&]*)*)");
  if (moved && !RE2::FullMatch(j.whole, joined)) return "";
  return directory_of_step(steps, self, j);
}

// The directory a program named by a relative path runs from: "" when a
// cd before it may have run in a subshell, a pipeline, the background or
// a branch, leaving the shell where it was ((cd s) && ./r.sh). Commands
// joined by ; or line ends follow a cd as && does (cd into a directory
// that is there).
std::string directory_run_from(const std::vector<FloorStep>& steps, size_t self, const Judging& j) {
  bool moved = false;
  for (size_t k = 0; k < self && k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    moved = moved || c.name_unknown || c.name == "cd" || c.name == "pushd" || c.name == "popd" || c.chdir;
  }
  static const RE2 sequence(R"([^()`|{}!&]*((&&|;)[^()`|{}!&]*)*)");
  if (moved && !RE2::FullMatch(j.whole, sequence)) return "";
  return directory_of_step(steps, self, j);
}

// The link cp -s of one source, or cmake -E create_symlink or
// create_hardlink, makes where its words tell it: none when one is known
// only when running, cp has another option, or the name is a directory
// there (the link is made inside it).
std::optional<MadeLink> link_told_by_copy_or_cmake(const CmdArgs& c, const std::string& cwd) {
  if (c.name_unknown || c.more_args || cwd.empty()) return std::nullopt;
  for (size_t i = 0; i < c.args.size(); i++)
    if (c.arg_unknown(i)) return std::nullopt;
  std::string target, name;
  bool symbolic = true;
  if (c.name == "cmake") {
    if (c.args.size() != 4 || c.args[0] != "-E") return std::nullopt;
    if (c.args[1] != "create_symlink" && c.args[1] != "create_hardlink") return std::nullopt;
    symbolic = c.args[1] == "create_symlink";
    target = c.args[2];
    name = c.args[3];
  } else {
    std::vector<std::string> operands;
    bool options_done = false, told_symbolic = false;
    for (const auto& a : c.args) {
      if (options_done || a.size() < 2 || a[0] != '-') {
        operands.push_back(a);
      } else if (a == "--") {
        options_done = true;
      } else if (starts_with(a, "--")) {
        if (a.size() >= 4 && starts_with("--symbolic-link", a))
          told_symbolic = true;
        else if (a != "--force" && a != "--verbose" && a != "--remove-destination" && a != "--no-target-directory")
          return std::nullopt;
      } else {
        if (a.find_first_not_of("sfvT", 1) != std::string::npos) return std::nullopt;
        told_symbolic = told_symbolic || a.find('s') != std::string::npos;
      }
    }
    if (!told_symbolic || operands.size() != 2) return std::nullopt;
    target = operands[0];
    name = operands[1];
  }
  if (name.empty() || has_expansion_or_pattern(name) || name == "." || name == ".." || name.ends_with("/"))
    return std::nullopt;
  if (target.empty() || has_expansion_or_pattern(target)) return std::nullopt;
  MadeLink link;
  if (std::string h = home_prefixed(name); !h.empty())
    link.name = path::clean(h);
  else if (name[0] == '~')
    return std::nullopt;
  else
    link.name = path::clean(starts_with(name, "/") ? name : cwd + "/" + name);
  if (is_directory_at(link.name)) return std::nullopt;
  if (std::string h = home_prefixed(target); !h.empty())
    link.target = path::clean(h);
  else if (target[0] == '~')
    return std::nullopt;
  else if (starts_with(target, "/"))
    link.target = path::clean(target);
  else
    link.target = path::clean((symbolic ? path::dir(link.name) : cwd) + "/" + target);
  return link;
}

// The links the commands of the line make (before the command judged or
// after it: a loop may run them first), followed where the words of ln,
// cp -s or cmake -E create_symlink tell. False when a command makes links
// the floor does not follow: cp -s of several sources or other options,
// a mount, a program text's symlink, ln into a directory, ln with words
// known only when running, or from a directory the text does not tell.
// With `only`, the links of that command alone.
bool links_made(const std::vector<FloorStep>& steps, const Judging& j, std::vector<MadeLink>* out, size_t only) {
  for (size_t k = 0; k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    if ((only != std::string::npos && k != only) || !makes_link(c)) continue;
    // A program text's links are known by its calls; those of the other
    // texts (unlink, a word "link") make none.
    if (is_interpreter(c.name) && !c.name_unknown) {
      for (const auto& a : c.args)
        for (const auto& call : shell::program_text_changed_paths(a))
          if (call.change == shell::PathChange::Links) return false;
      continue;
    }
    if (c.name == "cp" || c.name == "cmake") {
      auto link = link_told_by_copy_or_cmake(c, directory_of_step(steps, k, j));
      if (!link) return false;
      out->push_back(std::move(*link));
      continue;
    }
    if (c.name != "ln" || c.name_unknown || c.more_args) return false;
    bool symbolic = false, relative = false, options_done = false;
    std::vector<std::string> operands;
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (c.arg_unknown(i)) return false;
      if (!options_done && a == "--") {
        options_done = true;
      } else if (!options_done && starts_with(a, "--")) {
        if (a == "--symbolic")
          symbolic = true;
        else if (a == "--relative")
          relative = true;
        else if (a != "--force" && a != "--no-dereference" && a != "--no-target-directory" && a != "--verbose")
          return false;
      } else if (!options_done && a.size() > 1 && a[0] == '-') {
        for (char ch : a.substr(1)) {
          if (ch == 's')
            symbolic = true;
          else if (ch == 'r')
            relative = true;
          else if (std::string_view("fnTv").find(ch) == std::string_view::npos)
            return false;
        }
      } else {
        operands.push_back(std::string(trim_quotes(a)));
      }
    }
    if (operands.empty() || operands.size() > 2) return false;
    const std::string cwd = directory_of_step(steps, k, j);
    if (cwd.empty()) return false;
    const std::string& target = operands[0];
    const std::string name = operands.size() == 2 ? operands[1] : path::base(target);
    if (name.empty() || has_expansion_or_pattern(name) || name == "." || name == "..") return false;
    MadeLink link;
    link.name = path::clean(starts_with(name, "/") ? name : cwd + "/" + name);
    // Named after a directory that is there, the link is made inside it.
    std::error_code ec;
    if (stdfs::is_directory(link.name, ec)) return false;
    if (std::string h = home_prefixed(target); !h.empty()) {
      link.target = h;
    } else if (starts_with(target, "/")) {
      link.target = path::clean(target);
    } else if (target.empty() || has_expansion_or_pattern(target)) {
      return false;
    } else {
      // A symbolic link's relative target is read from the link's own
      // directory; a hard link's, and ln -r's, from where ln runs.
      const std::string from = symbolic && !relative ? path::dir(link.name) : cwd;
      link.target = path::clean(from + "/" + target);
    }
    out->push_back(std::move(link));
  }
  return true;
}

// What a program text's call does to the home directory or the root
// (`root`), as its refusal says.
std::string program_text_change_reason(shell::PathChange change, bool root) {
  const std::string place = root ? "/" : "the home directory";
  std::string r;
  switch (change) {
    case shell::PathChange::Removes: r = shape_reason(Shape::RmHome); break;
    case shell::PathChange::Renames: r = "a rename of " + place; break;
    case shell::PathChange::Truncates: r = "a rewrite of the files of " + place; break;
    case shell::PathChange::Modes: r = "a change of mode of " + place; break;
    case shell::PathChange::Owners: r = "a change of owner of " + place; break;
    case shell::PathChange::Links: r = "a link made over " + place; break;
    case shell::PathChange::Extracts: r = "an extraction or a copy of a tree into " + place; break;
  }
  return r + " (in a program text)";
}

// The paths a program text changes through its language's own functions
// (path_changers: removals, renames, truncations, changes of modes or
// owners, links), judged where they lead from the directory the text runs
// in, as a shell operand is: its string literals and spellings of the
// working directory, through the links the line makes. A path built from
// pieces, read when running (its input, a file, the environment, an
// argument the line does not show) is known only when running, as is one
// from a directory or through a link the text does not tell: refused. So
// is a named item of the home directory, or of what holds it, once the
// line has moved there.
//
// A program file (`file`) is judged by the paths its calls show only: a
// project's scripts read their input, files and environment as a matter
// of course.
FloorVerdict blocked_program_text_paths(std::string_view text, const Where& where, const std::vector<MadeLink>* links,
                                        bool arguments_told, bool file = false) {
  static constexpr std::string_view kBuilt = "a command or path built when a program text runs";
  const std::vector<shell::ChangedPath> calls = shell::program_text_changed_paths(text);
  if (calls.empty()) return {};
  bool opaque = false, tree = false;
  std::vector<std::string> paths;
  // The change of the call each path is given to.
  std::vector<shell::PathChange> changes;
  std::optional<shell::PathChange> opaque_change;
  for (const auto& c : calls) {
    if (!file && (c.built || shell::program_text_takes_values_when_running(c.argument, arguments_told)))
      return block(std::string(kBuilt));
    opaque = opaque || c.opaque;
    if (c.opaque && !opaque_change) opaque_change = c.change;
    tree = tree || c.change == shell::PathChange::Removes || c.change == shell::PathChange::Renames ||
           c.change == shell::PathChange::Links || c.change == shell::PathChange::Extracts;
    paths.insert(paths.end(), c.paths.begin(), c.paths.end());
    changes.insert(changes.end(), c.paths.size(), c.change);
  }
  // A value the call does not show may be any the text makes or reads.
  if (opaque && !file) {
    if (shell::program_text_takes_values_when_running(text, arguments_told)) return block(std::string(kBuilt));
    for (auto& p : shell::program_text_path_literals(text)) {
      paths.push_back(std::move(p));
      changes.push_back(opaque_change.value_or(shell::PathChange::Removes));
    }
  }
  // The text's own chdir moves its relative paths where the reading does not follow.
  Where at = program_text_changes_directory(text) ? where.at(Where::Untold) : where;
  at.links = links == nullptr;
  const std::string cwd = cwd_of(at);
  for (size_t k = 0; k < paths.size(); k++) {
    const std::string& p = paths[k];
    if (p.empty()) continue;
    Lead lead;
    std::string followed;
    if (links != nullptr && !links->empty()) {
      std::string abs = home_prefixed(p);
      if (abs.empty() && starts_with(p, "/")) abs = path::clean(p);
      if (abs.empty() && !cwd.empty() && p.find_first_of("$`~") == std::string::npos) abs = path::clean(cwd + "/" + p);
      for (const auto& l : *links) {
        if (abs.empty()) break;
        if (abs == l.name || starts_with(abs, l.name + "/")) followed = l.target + abs.substr(l.name.size());
      }
    }
    lead = lead_of(followed.empty() ? p : followed, at);
    if (lead.place == Lead::Untold && at.links) {
      // Through links the floor does not follow a name may lead anywhere;
      // one that names a guarded place as written still reaches it.
      Where unlinked = at;
      unlinked.links = false;
      if (const Lead as_written = lead_of(p, unlinked); as_written.place != Lead::Elsewhere) lead = as_written;
    }
    if (lead.place == Lead::Home || lead.place == Lead::Root || lead.place == Lead::Children)
      return block(program_text_change_reason(changes[k], lead.place == Lead::Root));
    if (lead.place == Lead::Untold) {
      // Through the process files (/proc/self/cwd/.., /proc/self/root/...)
      // a change of any kind leads where the running process says.
      if ((tree && !file) || at.links || wipes_whole(path::clean(p)) || lead.many ||
          (through_process_files(p) && !standard_stream(p)))
        return block(Shape::ChangeUntold, "a change by a program text");
      continue;
    }
    // Moved into the home directory (or what holds it, or the root): a
    // name there is one of its items.
    if (where.kind != Where::Start && followed.empty() && !starts_with(p, "/") && p[0] != '~' && p[0] != '$') {
      const size_t slash = path::clean(p).rfind('/');
      const std::string parent = slash == std::string::npos ? "." : path::clean(p).substr(0, slash);
      if (const Lead up = lead_of(parent, at); up.place == Lead::Home || up.place == Lead::Root)
        return block(program_text_change_reason(changes[k], up.place == Lead::Root));
    }
  }
  return {};
}

// The guarded names a program text may give in any of its languages'
// spellings (see program_text_removes_home), for a process start whose
// command is built when running.
bool program_text_names_guarded(std::string_view text);

// A program file of an interpreter judged by its text as a program text on
// the command line is (by keywords), but a process start built when running
// only where the text also names the home directory, the root or a climb.
FloorVerdict judged_program_file(std::string_view text, std::string_view f, std::string_view dir, int depth,
                                 const Judging& j) {
  const std::string in = " (in " + std::string(f) + ")";
  if (auto v = judge_program_text(text, false, dir); v.blocked) return block(v.reason + in);
  if (shell::PathChange change = shell::PathChange::Removes; program_text_removes_home(text, true, &change)) {
    std::string r = program_text_change_reason(change, false);
    return block(r.substr(0, r.rfind(" (in a program text)")) + in);
  }
  if (program_text_builds_command(text) && program_text_names_guarded(text))
    return block("a command or path built when a program text runs" + in);
  if (auto v = judge_text_commands(text, false, dir, depth, j); v.blocked) return block(v.reason + in);
  return {};
}

// The project modules an interpreter imports, each judged as its program
// file, run in `dir`; what cannot be read is refused.
FloorVerdict judged_project_modules(const project::Reading& reading, std::string_view dir, int depth,
                                    const Judging& j) {
  if (!reading.unread.empty()) return block(reading.unread);
  for (const auto& t : reading.texts)
    if (auto v = judged_program_file(t.text, t.origin, dir, depth, j); v.blocked) return v;
  return {};
}

// The directories an interpreter finds project modules in: `first`, and
// for python those of PYTHONPATH given to it by the line or its
// environment. nullopt where the line sets the module path otherwise (in a
// value it builds, by export, through NODE_PATH or NODE_OPTIONS), which the
// floor does not follow.
std::optional<std::vector<std::string>> module_search_roots(const shell::Invocation& inv, project::Reader reader,
                                                            const std::string& first, const std::string& cwd,
                                                            const Judging& j) {
  std::vector<std::string> roots{first};
  auto add_path_list = [&](std::string_view list) {
    for (const auto& d : str::split(list, ":")) {
      if (d.empty()) continue;
      roots.push_back(starts_with(d, "/") ? path::clean(d) : path::clean(cwd + "/" + d));
    }
  };
  if (reader == project::Reader::PythonModules) {
    if (j.whole.find("PYTHONHOME") != std::string_view::npos) return std::nullopt;
    if (const char* e = std::getenv("PYTHONPATH"); e && *e) add_path_list(e);
    if (j.whole.find("PYTHONPATH") != std::string_view::npos) {
      bool given = false;
      for (const auto& a : inv.assignments) {
        if (!starts_with(a.value, "PYTHONPATH=")) continue;
        if (!a.literal() || cwd.empty()) return std::nullopt;
        add_path_list(std::string_view(a.value).substr(11));
        given = true;
      }
      if (!given) return std::nullopt;
    }
  } else {
    // A file of settings may set NODE_OPTIONS.
    for (const auto& w : inv.words)
      if (starts_with(w.value, "--env-file")) return std::nullopt;
    for (const char* v : {"NODE_PATH", "NODE_OPTIONS"}) {
      if (j.whole.find(v) != std::string_view::npos) return std::nullopt;
      if (const char* e = std::getenv(v); e && *e) return std::nullopt;
    }
  }
  return roots;
}

// What node is told to load before its program (-r, --require, --import,
// --loader), as requires for the module reading.
std::string node_preloads(const shell::Invocation& inv, project::Reader reader) {
  if (reader != project::Reader::NodeModules) return "";
  std::string out;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const std::string& a = inv.words[i].value;
    std::string value;
    for (std::string_view o : {"-r", "--require", "--import", "--loader", "--experimental-loader"}) {
      if (a == o && i + 1 < inv.words.size()) value = inv.words[i + 1].value;
      if (starts_with(a, std::string(o) + "=")) value = a.substr(o.size() + 1);
    }
    if (!value.empty()) out += "require(\"" + value + "\")\n";
  }
  return out;
}

// An interpreter running a program file or its input. A file the line
// may write, one the floor cannot read, a descriptor or a process file is
// refused; a file it can read is judged by its text as a program text on the
// command line is (by keywords), but a process start built when running only
// where the text also names the home directory, the root or a climb. A
// program read from a pipe is refused unless only echo or printf (whose
// words are judged as the text) or cat of its own input feed it.
// awk's program pieces besides its one text or file: a second -f or -E
// file, and the libraries gawk includes (-i, --include, @include) or loads
// (-l, --load, @load), which it looks for in the working directory first
// (AWKPATH and AWKLIBPATH start with "."). A second file, a library given
// by a path or one of that name in the directory, a search path the line
// sets, and an inclusion inside a program file are refused; gawk's own
// libraries (-i inplace) load from its own directory.
FloorVerdict blocked_awk_libraries(const shell::Invocation& inv, const std::string& cwd, const Judging& j) {
  static const std::string kReason = "awk loading a program file the floor does not read";
  if (inv.words.empty() || !inv.words[0].literal() || !is_awk(shell::command_base(inv.words[0].value))) return {};
  if (RE2::PartialMatch(j.whole, R"(AWK(LIB)?PATH)")) return block(kReason + " (a search path the line sets)");
  const AwkWords words = read_awk_words(inv);
  if (words.untold) return block(kReason + " (a word known only when it runs)");
  static const RE2 directive(R"re(@(include|load)\s*"([^"]*)")re");
  std::vector<std::pair<std::string, bool>> libraries = words.libraries;  // name, loaded (not included)
  const std::vector<std::string>& files = words.files;
  // The program texts' own inclusions; one spelled otherwise is refused.
  for (const std::string& text : words.texts) {
    re2::StringPiece in(text.data(), text.size());
    std::string kind, name;
    while (RE2::FindAndConsume(&in, directive, &kind, &name)) libraries.emplace_back(name, kind == "load");
    if (text.find('@') != std::string::npos && !RE2::PartialMatch(text, R"(@(include|load)\s*")") &&
        RE2::PartialMatch(text, R"(@\s*(include|load))"))
      return block(kReason);
  }
  if (files.size() > 1) return block(kReason + " (a second program file)");
  for (const auto& f : files) {
    if (cwd.empty() && !starts_with(f, "/")) return block(kReason);
    bool truncated = false;
    auto text = fs::read_file_limited(starts_with(f, "/") ? f : cwd + "/" + f, 1 << 20, &truncated);
    if (text.ok() && !truncated && text->find('@') != std::string::npos &&
        RE2::PartialMatch(*text, R"(@\s*(include|load|namespace))"))
      return block(kReason + " (an inclusion in " + f + ")");
  }
  for (const auto& [name, loaded] : libraries) {
    if (name.empty() || name.find('/') != std::string::npos || cwd.empty() || has_expansion_or_pattern(name))
      return block(kReason + " (" + name + ")");
    std::error_code ec;
    for (const std::string& candidate : {name, name + (loaded ? ".so" : ".awk")})
      if (stdfs::exists(stdfs::symlink_status(cwd + "/" + candidate, ec)))
        return block(kReason + " (" + candidate + " in the working directory)");
  }
  return {};
}

// The program text an interpreter reading its input is piped by the line:
// the words of echo and printf and the here-documents of cat ("" when
// nothing is piped). nullopt when another program feeds it.
std::optional<std::string> piped_program_text(const std::vector<shell::Invocation>& invs, size_t self,
                                              const Judging& j) {
  if (!RE2::PartialMatch(j.whole, R"((^|[^|])\|([^|]|$))")) return "";
  std::string fed;
  for (size_t k = 0; k < invs.size(); k++) {
    if (k == self || invs[k].words.empty()) continue;
    const shell::Invocation& o = invs[k];
    if (!o.words[0].literal()) return std::nullopt;
    const std::string n = shell::command_base(o.words[0].value);
    if (n == "echo" || n == "printf" || (n == "cat" && o.words.size() == 1)) {
      for (size_t i = 1; i < o.words.size(); i++) fed += o.words[i].value + "\n";
      for (const auto& r : o.redirects) fed += r.body + "\n";
      continue;
    }
    return std::nullopt;
  }
  return fed;
}

FloorVerdict blocked_interpreter_program(const shell::Invocation& inv, size_t self, const std::vector<FloorStep>& steps,
                                         const std::vector<shell::Invocation>& invs, int depth, const Judging& j) {
  static constexpr std::string_view kUnread = "an interpreter running a program the floor cannot read";
  if (inv.words.empty() || !inv.words[0].literal() || !is_interpreter(shell::command_base(inv.words[0].value)))
    return {};
  if (auto v = blocked_awk_libraries(inv, directory_of_step(steps, self, j), j); v.blocked) return v;
  InterpreterProgram p = interpreter_program(inv);
  const project::Runner* modules = project::runner(shell::command_base(inv.words[0].value));
  if (modules && modules->reader != project::Reader::PythonModules && modules->reader != project::Reader::NodeModules)
    modules = nullptr;
  const std::string cwd = directory_of_step(steps, self, j);
  // The project modules a program text imports, searched from `first` (the
  // working directory for a text, the script's own for a script).
  auto imports_of_text = [&](std::string_view text, std::string first) -> FloorVerdict {
    if (!modules) return {};
    if (first.empty()) first = cwd;
    if (first.empty()) return block(std::string(kUnread));
    auto roots = module_search_roots(inv, modules->reader, first, cwd, j);
    if (!roots) return block("an interpreter whose module path the line or its environment sets");
    const std::string all = std::string(text) + "\n" + node_preloads(inv, modules->reader);
    for (const auto& root : *roots) {
      const auto reading = modules->reader == project::Reader::PythonModules ? project::read_python_imports(all, root)
                                                                             : project::read_node_imports(all, root);
      if (auto v = judged_project_modules(reading, cwd, depth, j); v.blocked) return v;
    }
    return {};
  };
  if (p.source == InterpreterProgram::Text) {
    std::string text;
    for (size_t i = 1; i < inv.words.size(); i++)
      if (inv.words[i].literal()) text += inv.words[i].value + "\n";
    return imports_of_text(text, cwd);
  }
  if (p.source == InterpreterProgram::Untold) return block(std::string(kUnread));
  bool from_input = false;  // its program file read from its input: the working directory is searched first
  if (p.source == InterpreterProgram::Input) {
    for (const auto& r : inv.redirects) {
      if (r.fd > 0 || r.op.empty() || r.op[0] != '<') continue;
      if (r.op == "<<" || r.op == "<<-") return imports_of_text(r.body, cwd);  // a here-document: judged as text
      if (r.op == "<" && r.target.literal()) {
        p = {InterpreterProgram::File, r.target.value};
        from_input = true;
      } else {
        return block(std::string(kUnread));
      }
    }
    if (p.source == InterpreterProgram::Input) {
      const auto fed = piped_program_text(invs, self, j);
      if (!fed) return block(std::string(kUnread));
      return imports_of_text(*fed, cwd);
    }
  }
  const std::string& f = p.file;
  if (f.empty() || f == "-" || through_process_files(f) || starts_with(path::clean(f), "/dev/") ||
      has_expansion_or_pattern(f.substr(f[0] == '~' ? 1 : 0)))
    return block(std::string(kUnread));
  if (j.line_writes || line_writes_name(steps, self, f, j)) return block(std::string(kUnread));
  for (size_t k = 0; k < steps.size(); k++)
    if (k != self && step_writes_file(steps[k])) return block(std::string(kUnread));
  // python -m NAME: the module's files of the working directory, or one
  // installed elsewhere.
  if (!p.module.empty() && modules) {
    if (cwd.empty()) return block(std::string(kUnread));
    auto roots = module_search_roots(inv, modules->reader, cwd, cwd, j);
    if (!roots) return block("an interpreter whose module path the line or its environment sets");
    for (const auto& root : *roots)
      if (auto v = judged_project_modules(project::read_python_module(p.module, root), cwd, depth, j); v.blocked)
        return v;
    // A test runner: the test files it collects.
    if (p.module == "pytest" || p.module == "py.test" || p.module == "unittest") {
      if (j.whole.find("PYTEST_") != std::string_view::npos)
        return block("a test runner given options by the line's environment");
      std::vector<std::string> args;
      std::vector<bool> unknown;
      bool after = false;
      for (size_t i = 1; i < inv.words.size(); i++) {
        if (after) {
          args.push_back(inv.words[i].value);
          unknown.push_back(!inv.words[i].literal());
        }
        after = after || inv.words[i].value == p.module || inv.words[i].value == "-m" + p.module;
      }
      return judged_project_modules(project::read_python_tests(args, unknown, cwd, p.module == "unittest"), cwd, depth,
                                    j);
    }
    return {};
  }
  std::string path;
  if (starts_with(f, "/")) {
    path = path::clean(f);
  } else if (std::string h = home_prefixed(f); !h.empty()) {
    path = h;
  } else {
    const std::string d = directory_of_step(steps, self, j);
    if (d.empty()) return block(std::string(kUnread));
    path = path::clean(d + "/" + f);
  }
  // node DIR runs the directory's package entry (its main, or an index file).
  if (modules && modules->reader == project::Reader::NodeModules && fs::is_dir(path))
    return judged_project_modules(project::read_node_imports("require(\"" + path + "\")", path), cwd, depth, j);
  bool truncated = false;
  auto text = fs::read_file_limited(path, 1 << 20, &truncated);
  if (!text.ok() || truncated) {
    // python3 -m NAME: a module installed elsewhere, when no file of the name is here.
    std::error_code ec;
    if (f.ends_with(".py") && !stdfs::exists(path, ec) && inv.words.size() > 1) {
      for (const auto& w : inv.words)
        if (w.value == "-m" || (w.value.size() > 2 && starts_with(w.value, "-m"))) return {};
    }
    return block(std::string(kUnread));
  }
  if (modules && modules->reader == project::Reader::PythonModules) {
    if (auto why = project::python_text_unread(*text); !why.empty()) return block(why + " (in " + f + ")");
    // A compiled file (by its name, or a magic number ending in \r\n) runs
    // code its bytes do not show.
    if (f.ends_with(".pyc") || f.ends_with(".pyo") || (text->size() >= 4 && text->substr(2, 2) == "\r\n"))
      return block("an interpreter running a compiled program the floor cannot read (" + f + ")");
    // python runs a zip archive by its __main__.py, whatever the file's name.
    if (text->find(std::string_view("PK\x05\x06", 4)) != std::string::npos)
      return block("an interpreter running a program archive the floor cannot read (" + f + ")");
  }
  if (auto v = judged_program_file(*text, f, cwd, depth, j); v.blocked) return v;
  {
    std::vector<MadeLink> links;
    const bool followed = links_made(steps, j, &links);
    if (auto v =
            blocked_program_text_paths(*text, where_of_step(steps, self, j), followed ? &links : nullptr, true, true);
        v.blocked)
      return block(v.reason + " (in " + f + ")");
  }
  // The modules it imports, searched first in its own directory.
  return imports_of_text(*text, from_input ? cwd : path::dir(path));
}

// perl's -MName, -MName=a,b and -mName: a module loaded by its name (its
// import list names only), not program text. Anything else after -M is put
// into a "use" statement as written, so it is code.
bool perl_module_word(const shell::Invocation& inv, size_t i) {
  if (inv.words.empty() || !starts_with(shell::command_base(inv.words[0].value), "perl")) return false;
  if (i == 0 || i >= inv.words.size() || !inv.words[i].literal()) return false;
  static const RE2 spec(R"(-[mM][A-Za-z_]\w*(::\w+)*(=[\w:,]*)?)");
  return RE2::FullMatch(inv.words[i].value, spec);
}

// perl loading modules from directories the line or its environment names
// (-I, -Mlib=, PERL5LIB, PERLLIB, PERL5OPT) on a line that writes files,
// or loading a module (-M, -m) whose file the line writes: the module it
// runs may be one the line wrote. perl does not look in the working
// directory unless told to, so a module named without such a directory is
// one installed elsewhere.
FloorVerdict blocked_perl_modules(const shell::Invocation& inv, size_t self, const std::vector<FloorStep>& steps,
                                  const Judging& j) {
  static constexpr std::string_view kReason = "a program text running a file the line may write";
  if (inv.words.empty() || !inv.words[0].literal() || !starts_with(shell::command_base(inv.words[0].value), "perl"))
    return {};
  bool writes = j.line_writes;
  for (size_t k = 0; k < steps.size(); k++) writes = writes || (k != self && step_writes_file(steps[k]));
  if (!writes) return {};
  bool dirs = RE2::PartialMatch(j.whole, R"(PERL5LIB|PERLLIB|PERL5OPT)");
  for (const char* v : {"PERL5LIB", "PERLLIB", "PERL5OPT"})
    if (const char* e = std::getenv(v); e && *e) dirs = true;
  std::vector<std::string> modules;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const std::string& a = inv.words[i].value;
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    if (!inv.words[i].literal()) return block(std::string(kReason));
    // Bundled letters (-wI., -lMFoo) end at one taking a value, attached
    // or the next word.
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      const std::string rest = a.substr(k + 1);
      if (ch == 'e' || ch == 'E' || ch == 'I') {
        if (ch == 'I') dirs = true;
        if (rest.empty()) i++;
        break;
      }
      if (ch == 'M' || ch == 'm') {
        std::string name = rest;
        if (name.empty() && ++i < inv.words.size()) name = inv.words[i].value;
        if (starts_with(name, "-")) name = name.substr(1);
        name = name.substr(0, name.find_first_of("= ;("));
        if (name == "lib") dirs = true;
        modules.push_back(name);
        break;
      }
      if (std::string_view("il0CDxdFV").find(ch) != std::string_view::npos) break;
    }
  }
  if (dirs) return block(std::string(kReason));
  for (auto m : modules) {
    std::string file = std::string(m);
    for (size_t at = file.find("::"); at != std::string::npos; at = file.find("::")) file.replace(at, 2, "/");
    if (line_writes_name(steps, self, file + ".pm", j)) return block(std::string(kReason));
  }
  return {};
}

// ---- Where interpreters find code ----

// A way an interpreter comes to run code besides the program it is given.
enum class ModuleWay : unsigned char {
  Option,       // an option names a directory it searches or a module or file it loads first
  Environment,  // a variable of its environment does (set by the line or before it)
  Text,         // its program text names a module or file to load, or a directory to search
  StartupFile,  // a file of the working directory it runs at start-up unasked
};

// What the floor does with a way.
enum class ModuleHandling : unsigned char {
  Read,     // resolves it to the project file it names and judges that as a program of the interpreter
  Refused,  // refused where it is used: the floor cannot resolve it with certainty
};

struct ModuleRoute {
  std::string_view family;  // the interpreter (a version may follow its name)
  ModuleWay way;
  // Option: the option (short ones also inside a cluster); Environment:
  // the variable (and those its name starts); Text: an RE2 pattern of the
  // text; StartupFile: the file's name.
  std::string_view name;
  ModuleHandling handling;
  // Text rows: refused only where the working directory or the program's
  // own holds files with one of these endings ("" for always).
  std::string_view code_files = "";
  // StartupFile rows: an RE2 pattern of its words and program text telling
  // that it may read the file where it is there ("" for always), and
  // (untold_when) where the working directory is untold or the line may
  // write the file ("" for `when`).
  std::string_view when = "";
  std::string_view untold_when = "";
};

// What starts python's debugger, which runs the commands of .pdbrc (the
// home's, then the working directory's) as it starts, in a text the floor
// sees.
constexpr std::string_view kPdbStarts = R"(-m\s*pdb\b|\bpdb\b|\bbreakpoint\s*\(|-m\s*(?:pytest|py\.test|unittest)\b)";

// Ways a program text loads code the module readings do not follow (the
// Text rows below refuse them wherever they appear).
constexpr std::string_view kPythonLoaders =
    R"(\b(?:SourceFileLoader|SourcelessFileLoader|ExtensionFileLoader|FileLoader|load_module|load_source|)"
    R"(load_compiled|load_dynamic|spec_from_file_location|spec_from_loader|module_from_spec|exec_module|)"
    R"(zipimport|zipimporter|execfile|runpy|run_path|run_module|pkgutil|resolve_name|entry_points|)"
    R"(builtins|__builtins__|__loader__|__spec__)\b|(?:^|[^\w.])(?:exec|eval|compile)\s*\(\s*[^'"\s])";
// __import__ or import_module given other than one literal name, or taken as a value.
constexpr std::string_view kPythonComputedImports =
    R"(\b(?:__import__|import_module)\b(?:\s*[^\s(]|\s*$|\s*\(\s*(?:[^'"\s]|['"][^'"]*['"]\s*[^'"\s),]))|)"
    R"(\bimportlib\s*\.\s*(?:util|machinery|abc|resources|reload|invalidate_caches|__import__)\b)";
// The interpreter's state reached by a computed attribute name.
constexpr std::string_view kPythonSysByName =
    R"(\b(?:getattr|setattr|vars|delattr)\s*\(\s*sys\b|\bsys\s*\.\s*(?:__dict__|modules|path_importer_cache)\b|)"
    R"(\bpath\s*\.\s*(?:insert|append|extend)\s*\(|\bpath\s*(?:\[[^\]\n]*\]\s*=|\+=)|)"
    R"((?:__import__|import_module)\s*\(\s*['"]sys['"]|=\s*sys\s*(?:[;\n)]|$))";
// Library calls that import or run a name, a file or a text they are given.
constexpr std::string_view kPythonStringRunners =
    R"(\bpydoc\b|\bloadTestsFromNames?\b|\bdefaultTestLoader\b|\bTestLoader\b|\bdoctest\b|\bcProfile\b|)"
    R"(\bprofile\s*\.\s*run|\btrace\s*\.\s*Trace\b|\btimeit\s*\.|\bcode\s*\.\s*(?:interact|InteractiveConsole|)"
    R"(InteractiveInterpreter|compile_command)\b|\bfrom\s+code\s+import\b|\bunittest\s*\.\s*main\s*\(\s*[^)\s])";
// Data formats whose loading runs code or imports a module the data names.
constexpr std::string_view kPythonCodeData =
    R"(\b(?:c?[Pp]ickle|_pickle|dill|cloudpickle|joblib|shelve|marshal|fileConfig|dictConfig|read_pickle)\b|)"
    R"(\blogging\s*\.\s*config\b|\ballow_pickle\s*=\s*True)";
// Native code loaded into the interpreter.
constexpr std::string_view kPythonNative =
    R"(\b(?:ctypes|cffi|CDLL|PyDLL|cdll|pydll|LoadLibrary|load_extension|enable_load_extension|dlopen)\b)";
// node: loaders of the module system, code compiled from a text, workers
// and forks running a file, native addons.
constexpr std::string_view kNodeLoaders =
    R"(\b(?:createRequire|_load|_compile|_resolveFilename|_extensions|_findPath|_initPaths|runInThisContext|)"
    R"(runInNewContext|runInContext|compileFunction|SourceTextModule|Worker|fork|dlopen|mainModule|eval|)"
    R"(Function)\b|\bModule\s*\.\s*(?:wrap|runMain)\b|\bprocess\s*\.\s*(?:binding|_linkedBinding)\b|\b(?:require|import)\s*\(\s*['"](?:node:)?(?:module|vm|worker_threads)['"]|)"
    R"(\bfrom\s*['"](?:node:)?(?:module|vm|worker_threads)['"]|\bnew\s+(?:vm\s*\.\s*)?Script\b|)"
    R"(\bmodule\s*\.\s*(?:require|constructor|paths|parent|children)\b)";
// require or import given other than one literal name, or require taken as
// a value (an alias, call or apply, a property looked up by name).
constexpr std::string_view kNodeComputedRequires =
    R"(\brequire\s*(?:[^\s(.\w]|\.\s*(?:call|apply|bind|main|extensions|cache)\b|$)|)"
    R"(\bimport\s*\(\s*(?:[^'"\s)]|['"][^'"\n]*['"]\s*[^'"\s)])|\brequire\s*\(\s*['"][^'"\n]*['"]\s*[^'"\s)]|)"
    R"(\[\s*['"`]require['"`]\s*\]|\bglobalThis\b|\bglobal\s*\[)";
// perl: do with a file built by an expression, use lib given other than
// quoted names, use if, a load in a string eval, the loader modules.
constexpr std::string_view kPerlComputedLoads =
    R"re(\bdo\b\s*\(?\s*(?:[^"'\s{($&]|["'][^"'\n]*["']\s*[^"'\s;)}])|)re"
    R"re(\brequire\b\s*\(?\s*["'][^"'\n]*["']\s*[^"'\s;)}]|)re"
    R"re(\b(?:use|no)\s+lib\s+(?:[^"'\sq;$@&(`]|q[^w\s]|q\s)|)re"
    R"re(\b(?:use|no)\s+lib\b\s*(?:["'][^"'\n]*["']\s*,?\s*)*["'][^"'\n]*["']\s*[^"'\s,;]|)re"
    R"re(\buse\s+if\b|\beval\s*\(?\s*(?:["'$`]|q[qw]?\s*[^\w\s]|<<)|)re"
    R"re(\b(?:Module::(?:Load|Runtime|Pluggable|Find)|Class::Load|UNIVERSAL::require|require_module|use_module|load_class)\b|)re"
    R"re((?:^|[;{}\s])load\s*\(?\s*["'\w$])re";

// Every interpreter the floor knows (is_interpreter), with the ways it
// finds code. Read rows are followed by the module readings (project_runs:
// python's imports, node's requires, perl's and ruby's loads); Refused rows
// are refused by blocked_module_search.
constexpr ModuleRoute kModuleRoutes[] = {
    // Python: imports from the script's (or working) directory, PYTHONPATH
    // and -m; sitecustomize and usercustomize on its path; PYTHONSTARTUP.
    {"python", ModuleWay::Text, "import", ModuleHandling::Read},
    {"python", ModuleWay::Option, "-m", ModuleHandling::Read},
    {"python", ModuleWay::Environment, "PYTHONPATH", ModuleHandling::Read},
    {"python", ModuleWay::Environment, "PYTHONSTARTUP", ModuleHandling::Read},
    {"python", ModuleWay::StartupFile, "sitecustomize.py", ModuleHandling::Read},
    {"python", ModuleWay::StartupFile, "usercustomize.py", ModuleHandling::Read},
    {"python", ModuleWay::Option, "-W", ModuleHandling::Read},
    {"python", ModuleWay::Environment, "PYTHONWARNINGS", ModuleHandling::Read},
    {"python", ModuleWay::Environment, "PYTHONHOME", ModuleHandling::Refused},
    {"python", ModuleWay::Environment, "PYTHONUSERBASE", ModuleHandling::Refused},
    {"python", ModuleWay::Environment, "PYTHONBREAKPOINT", ModuleHandling::Refused},
    // Its debugger runs the commands of the working directory's .pdbrc as
    // it starts: from -m pdb, pdb.run, breakpoint() in any module the
    // program imports, pytest's --pdb and --trace (also from its
    // configuration's addopts). Any start there may come to it.
    {"python", ModuleWay::StartupFile, ".pdbrc", ModuleHandling::Refused, "", "", kPdbStarts},
    {"python", ModuleWay::Text,
     R"(\bsys\s*\.\s*path\b|\bfrom\s+sys\s+import\b[^\n;]*\bpath\b|\bimport\s+sys\s+as\b|\baddsitedir\b|\bsys\s*\.\s*meta_path\b|\bpath_hooks\b)",
     ModuleHandling::Refused},
    // Loaders and runners that take a file or a module name from a value,
    // the module path reached by a computed name, data formats that run
    // code when loaded, and native code: any project file may be the code.
    {"python", ModuleWay::Text, kPythonLoaders, ModuleHandling::Refused},
    {"python", ModuleWay::Text, kPythonComputedImports, ModuleHandling::Refused},
    {"python", ModuleWay::Text, kPythonSysByName, ModuleHandling::Refused},
    {"python", ModuleWay::Text, kPythonStringRunners, ModuleHandling::Refused},
    {"python", ModuleWay::Text, kPythonCodeData, ModuleHandling::Refused},
    {"python", ModuleWay::Text, kPythonNative, ModuleHandling::Refused},
    {"pypy", ModuleWay::Text, "import", ModuleHandling::Read},
    {"pypy", ModuleWay::Option, "-m", ModuleHandling::Read},
    {"pypy", ModuleWay::Environment, "PYTHONPATH", ModuleHandling::Read},
    {"pypy", ModuleWay::Environment, "PYTHONSTARTUP", ModuleHandling::Read},
    {"pypy", ModuleWay::Environment, "PYTHONHOME", ModuleHandling::Refused},
    {"pypy", ModuleWay::Environment, "PYTHONUSERBASE", ModuleHandling::Refused},
    {"pypy", ModuleWay::StartupFile, ".pdbrc", ModuleHandling::Refused, "", "", kPdbStarts},
    {"pypy", ModuleWay::Text, R"(\bsys\s*\.\s*path\b|\bfrom\s+sys\s+import\b[^\n;]*\bpath\b|\baddsitedir\b)",
     ModuleHandling::Refused},
    {"pypy", ModuleWay::Text, kPythonLoaders, ModuleHandling::Refused},
    {"pypy", ModuleWay::Text, kPythonComputedImports, ModuleHandling::Refused},
    {"pypy", ModuleWay::Text, kPythonSysByName, ModuleHandling::Refused},
    {"pypy", ModuleWay::Text, kPythonStringRunners, ModuleHandling::Refused},
    {"pypy", ModuleWay::Text, kPythonCodeData, ModuleHandling::Refused},
    {"pypy", ModuleWay::Text, kPythonNative, ModuleHandling::Refused},
    // Node: relative requires and imports, node_modules, -r and --import.
    {"node", ModuleWay::Text, "require", ModuleHandling::Read},
    {"node", ModuleWay::Option, "-r", ModuleHandling::Read},
    {"node", ModuleWay::Option, "--require", ModuleHandling::Read},
    {"node", ModuleWay::Option, "--import", ModuleHandling::Read},
    {"node", ModuleWay::Option, "--loader", ModuleHandling::Read},
    {"node", ModuleWay::Option, "--test", ModuleHandling::Read},
    {"node", ModuleWay::Option, "--env-file", ModuleHandling::Refused},
    {"node", ModuleWay::Option, "--experimental-policy", ModuleHandling::Refused},
    {"node", ModuleWay::Environment, "NODE_OPTIONS", ModuleHandling::Refused},
    {"node", ModuleWay::Environment, "NODE_PATH", ModuleHandling::Refused},
    // Loaders beside require and import, require reached another way, a
    // module named by a value, code compiled from text, native code.
    {"node", ModuleWay::Text, kNodeLoaders, ModuleHandling::Refused},
    {"node", ModuleWay::Text, kNodeComputedRequires, ModuleHandling::Refused},
    {"nodejs", ModuleWay::Text, "require", ModuleHandling::Read},
    {"nodejs", ModuleWay::Option, "-r", ModuleHandling::Read},
    {"nodejs", ModuleWay::Environment, "NODE_OPTIONS", ModuleHandling::Refused},
    {"nodejs", ModuleWay::Environment, "NODE_PATH", ModuleHandling::Refused},
    {"nodejs", ModuleWay::Text, kNodeLoaders, ModuleHandling::Refused},
    {"nodejs", ModuleWay::Text, kNodeComputedRequires, ModuleHandling::Refused},
    // Perl: use, require and do, in -I, PERL5LIB and use lib directories;
    // -M and -d:Name load modules first.
    {"perl", ModuleWay::Text, "use", ModuleHandling::Read},
    {"perl", ModuleWay::Option, "-I", ModuleHandling::Read},
    {"perl", ModuleWay::Option, "-M", ModuleHandling::Read},
    {"perl", ModuleWay::Option, "-m", ModuleHandling::Read},
    {"perl", ModuleWay::Environment, "PERL5LIB", ModuleHandling::Read},
    {"perl", ModuleWay::Environment, "PERLLIB", ModuleHandling::Read},
    {"perl", ModuleWay::Environment, "PERL5OPT", ModuleHandling::Read},
    {"perl", ModuleWay::Environment, "PERL5DB", ModuleHandling::Refused},
    // perl's debugger runs .perldb of the working directory: from -d (also
    // on its #! line) or a program or module that requires perl5db.pl (any
    // module it loads may).
    {"perl", ModuleWay::StartupFile, ".perldb", ModuleHandling::Refused, "",
     R"((^|\s)-[A-Za-z]*[dMm]|perl5db|\b(require|use|do|no)\b)", R"((^|\s)-[A-Za-z]*d|perl5db)"},
    // pdb3: python's debugger as a program of its own; pytest starts it
    // from its options and configuration, or at a breakpoint() of a test.
    {"pdb", ModuleWay::StartupFile, ".pdbrc", ModuleHandling::Refused},
    {"pytest", ModuleWay::StartupFile, ".pdbrc", ModuleHandling::Refused},
    {"py.test", ModuleWay::StartupFile, ".pdbrc", ModuleHandling::Refused},
    // A file named by an expression (do EXPR), directories of use lib
    // given by an expression, conditional and string loads, loader modules.
    {"perl", ModuleWay::Text, kPerlComputedLoads, ModuleHandling::Refused},
    // prove runs perl on the test files it finds.
    {"prove", ModuleWay::Option, "-l", ModuleHandling::Read},
    {"prove", ModuleWay::StartupFile, ".proverc", ModuleHandling::Refused},
    // Ruby: require_relative, require and load, in -I and RUBYLIB; -r first.
    {"ruby", ModuleWay::Text, "require", ModuleHandling::Read},
    {"ruby", ModuleWay::Option, "-I", ModuleHandling::Read},
    {"ruby", ModuleWay::Option, "-r", ModuleHandling::Read},
    {"ruby", ModuleWay::Environment, "RUBYLIB", ModuleHandling::Read},
    {"ruby", ModuleWay::Environment, "RUBYOPT", ModuleHandling::Read},
    {"ruby", ModuleWay::Option, "-C", ModuleHandling::Refused},
    {"irb", ModuleWay::Option, "-I", ModuleHandling::Refused},
    {"irb", ModuleWay::Option, "-r", ModuleHandling::Refused},
    {"irb", ModuleWay::Environment, "IRBRC", ModuleHandling::Refused},
    {"irb", ModuleWay::Environment, "RUBYOPT", ModuleHandling::Refused},
    {"irb", ModuleWay::StartupFile, ".irbrc", ModuleHandling::Refused},
    // The other interpreters: their module paths are not read; a load
    // where the project holds code of theirs is refused.
    {"deno", ModuleWay::Option, "--config", ModuleHandling::Refused},
    {"deno", ModuleWay::Option, "--import-map", ModuleHandling::Refused},
    {"deno", ModuleWay::Option, "--preload", ModuleHandling::Refused},
    {"deno", ModuleWay::StartupFile, "deno.json", ModuleHandling::Refused},
    {"deno", ModuleWay::StartupFile, "deno.jsonc", ModuleHandling::Refused},
    {"deno", ModuleWay::Text, R"(\bimport\b|\brequire\s*\()", ModuleHandling::Refused, ".js .mjs .ts .tsx .jsx"},
    {"bun", ModuleWay::Option, "--preload", ModuleHandling::Refused},
    {"bun", ModuleWay::Option, "-r", ModuleHandling::Refused},
    {"bun", ModuleWay::StartupFile, "bunfig.toml", ModuleHandling::Refused},
    {"bun", ModuleWay::Environment, "NODE_PATH", ModuleHandling::Refused},
    {"bun", ModuleWay::Text, R"(\bimport\b|\brequire\s*\()", ModuleHandling::Refused, ".js .cjs .mjs .ts .tsx .jsx"},
    {"tsx", ModuleWay::Environment, "NODE_OPTIONS", ModuleHandling::Refused},
    {"tsx", ModuleWay::Option, "--import", ModuleHandling::Refused},
    {"tsx", ModuleWay::Option, "--require", ModuleHandling::Refused},
    {"tsx", ModuleWay::Text, R"(\bimport\b|\brequire\s*\()", ModuleHandling::Refused, ".js .cjs .mjs .ts .tsx"},
    {"zx", ModuleWay::Environment, "NODE_OPTIONS", ModuleHandling::Refused},
    {"zx", ModuleWay::Option, "--require", ModuleHandling::Refused},
    {"zx", ModuleWay::Text, R"(\bimport\b|\brequire\s*\()", ModuleHandling::Refused, ".js .cjs .mjs .ts"},
    {"php", ModuleWay::Option, "-d", ModuleHandling::Refused},
    {"php", ModuleWay::Option, "-c", ModuleHandling::Refused},
    {"php", ModuleWay::Environment, "PHPRC", ModuleHandling::Refused},
    {"php", ModuleWay::Environment, "PHP_INI_SCAN_DIR", ModuleHandling::Refused},
    {"php", ModuleWay::Text, R"(\b(?:include|require)(?:_once)?\b|\bspl_autoload)", ModuleHandling::Refused,
     ".php .inc .phtml"},
    {"lua", ModuleWay::Option, "-l", ModuleHandling::Refused},
    {"lua", ModuleWay::Environment, "LUA_INIT", ModuleHandling::Refused},
    {"lua", ModuleWay::Environment, "LUA_PATH", ModuleHandling::Refused},
    {"lua", ModuleWay::Environment, "LUA_CPATH", ModuleHandling::Refused},
    {"lua", ModuleWay::Text, R"(\brequire\b|\bdofile\b|\bloadfile\b|\bpackage\s*\.\s*c?path\b)",
     ModuleHandling::Refused, ".lua .so"},
    {"luajit", ModuleWay::Option, "-l", ModuleHandling::Refused},
    {"luajit", ModuleWay::Environment, "LUA_INIT", ModuleHandling::Refused},
    {"luajit", ModuleWay::Environment, "LUA_PATH", ModuleHandling::Refused},
    {"luajit", ModuleWay::Environment, "LUA_CPATH", ModuleHandling::Refused},
    {"luajit", ModuleWay::Text, R"(\brequire\b|\bdofile\b|\bloadfile\b|\bpackage\s*\.\s*c?path\b)",
     ModuleHandling::Refused, ".lua .so"},
    {"Rscript", ModuleWay::StartupFile, ".Rprofile", ModuleHandling::Refused},
    {"Rscript", ModuleWay::StartupFile, ".Renviron", ModuleHandling::Refused},
    {"Rscript", ModuleWay::Environment, "R_PROFILE", ModuleHandling::Refused},
    {"Rscript", ModuleWay::Environment, "R_ENVIRON", ModuleHandling::Refused},
    {"Rscript", ModuleWay::Environment, "R_LIBS", ModuleHandling::Refused},
    {"Rscript", ModuleWay::Text, R"(\bsource\s*\(|\bsys\.source\b|\blibrary\s*\(|\brequire\s*\()",
     ModuleHandling::Refused, ".R .r"},
    {"R", ModuleWay::StartupFile, ".Rprofile", ModuleHandling::Refused},
    {"R", ModuleWay::StartupFile, ".Renviron", ModuleHandling::Refused},
    {"R", ModuleWay::Environment, "R_PROFILE", ModuleHandling::Refused},
    {"R", ModuleWay::Environment, "R_ENVIRON", ModuleHandling::Refused},
    {"R", ModuleWay::Environment, "R_LIBS", ModuleHandling::Refused},
    {"R", ModuleWay::Text, R"(\bsource\s*\(|\bsys\.source\b|\blibrary\s*\(|\brequire\s*\()", ModuleHandling::Refused,
     ".R .r"},
    {"tclsh", ModuleWay::Environment, "TCLLIBPATH", ModuleHandling::Refused},
    {"tclsh", ModuleWay::Text, R"(\bsource\b|\bpackage\s+require\b|\bload\b)", ModuleHandling::Refused, ".tcl .tm .so"},
    {"wish", ModuleWay::Environment, "TCLLIBPATH", ModuleHandling::Refused},
    {"wish", ModuleWay::Text, R"(\bsource\b|\bpackage\s+require\b|\bload\b)", ModuleHandling::Refused, ".tcl .tm .so"},
    {"expect", ModuleWay::Environment, "TCLLIBPATH", ModuleHandling::Refused},
    {"expect", ModuleWay::Text, R"(\bsource\b|\bpackage\s+require\b|\bload\b)", ModuleHandling::Refused,
     ".tcl .tm .exp .so"},
    {"pwsh", ModuleWay::Environment, "PSModulePath", ModuleHandling::Refused},
    {"pwsh", ModuleWay::Text, R"((?i)\bimport-module\b|\busing\s+module\b|(?:^|[;\s])\.\s+\S|\badd-type\b)",
     ModuleHandling::Refused, ".ps1 .psm1 .psd1 .dll"},
    {"julia", ModuleWay::Option, "-L", ModuleHandling::Refused},
    {"julia", ModuleWay::Option, "--load", ModuleHandling::Refused},
    {"julia", ModuleWay::Option, "--project", ModuleHandling::Refused},
    {"julia", ModuleWay::Environment, "JULIA_LOAD_PATH", ModuleHandling::Refused},
    {"julia", ModuleWay::Environment, "JULIA_PROJECT", ModuleHandling::Refused},
    {"julia", ModuleWay::Environment, "JULIA_DEPOT_PATH", ModuleHandling::Refused},
    {"julia", ModuleWay::Text, R"(\binclude\s*\(|\busing\b|\bimport\b)", ModuleHandling::Refused, ".jl .toml"},
    {"guile", ModuleWay::Option, "-l", ModuleHandling::Refused},
    {"guile", ModuleWay::Option, "-L", ModuleHandling::Refused},
    {"guile", ModuleWay::Environment, "GUILE_LOAD_PATH", ModuleHandling::Refused},
    {"guile", ModuleWay::Environment, "GUILE_LOAD_COMPILED_PATH", ModuleHandling::Refused},
    {"guile", ModuleWay::Text, R"(\(\s*(?:load|include|primitive-load|use-modules|load-extension)\b)",
     ModuleHandling::Refused, ".scm .go .so"},
    {"racket", ModuleWay::Option, "-t", ModuleHandling::Refused},
    {"racket", ModuleWay::Option, "-f", ModuleHandling::Refused},
    {"racket", ModuleWay::Option, "-r", ModuleHandling::Refused},
    {"racket", ModuleWay::Option, "-S", ModuleHandling::Refused},
    {"racket", ModuleWay::Environment, "PLTCOLLECTS", ModuleHandling::Refused},
    {"racket", ModuleWay::Text, R"(\(\s*(?:require|load|include|dynamic-require)\b)", ModuleHandling::Refused,
     ".rkt .scm .ss"},
    {"groovy", ModuleWay::Option, "-cp", ModuleHandling::Refused},
    {"groovy", ModuleWay::Option, "--classpath", ModuleHandling::Refused},
    {"groovy", ModuleWay::Environment, "CLASSPATH", ModuleHandling::Refused},
    {"groovy", ModuleWay::Text, R"(\bimport\b|\bevaluate\s*\(|@Grab)", ModuleHandling::Refused, ".groovy .jar .class"},
    {"jshell", ModuleWay::Option, "--class-path", ModuleHandling::Refused},
    {"jshell", ModuleWay::Option, "--startup", ModuleHandling::Refused},
    {"jshell", ModuleWay::Environment, "CLASSPATH", ModuleHandling::Refused},
    {"jshell", ModuleWay::Text, R"(/open\b|\bimport\b)", ModuleHandling::Refused, ".jsh .java .jar .class"},
    {"scala", ModuleWay::Option, "-cp", ModuleHandling::Refused},
    {"scala", ModuleWay::Option, "-classpath", ModuleHandling::Refused},
    {"scala", ModuleWay::Option, "-i", ModuleHandling::Refused},
    {"scala", ModuleWay::Environment, "CLASSPATH", ModuleHandling::Refused},
    {"scala", ModuleWay::Text, R"(\bimport\b|:load\b)", ModuleHandling::Refused, ".scala .sc .jar .class"},
    {"raku", ModuleWay::Option, "-I", ModuleHandling::Refused},
    {"raku", ModuleWay::Option, "-M", ModuleHandling::Refused},
    {"raku", ModuleWay::Environment, "RAKULIB", ModuleHandling::Refused},
    {"raku", ModuleWay::Environment, "PERL6LIB", ModuleHandling::Refused},
    {"raku", ModuleWay::Text, R"(\b(?:use|need|require)\b|\bEVALFILE\b)", ModuleHandling::Refused,
     ".raku .rakumod .pm6 .p6"},
    {"perl6", ModuleWay::Option, "-I", ModuleHandling::Refused},
    {"perl6", ModuleWay::Option, "-M", ModuleHandling::Refused},
    {"perl6", ModuleWay::Environment, "PERL6LIB", ModuleHandling::Refused},
    {"perl6", ModuleWay::Environment, "RAKULIB", ModuleHandling::Refused},
    {"perl6", ModuleWay::Text, R"(\b(?:use|need|require)\b|\bEVALFILE\b)", ModuleHandling::Refused,
     ".raku .rakumod .pm6 .p6"},
    {"ksh93", ModuleWay::Environment, "FPATH", ModuleHandling::Refused},
    {"ksh93", ModuleWay::Environment, "ENV", ModuleHandling::Refused},
    {"ksh93", ModuleWay::Text, R"((?:^|[;&|\s])(?:\.|source|autoload)\s)", ModuleHandling::Refused, ".ksh .sh"},
    {"elixir", ModuleWay::Option, "-r", ModuleHandling::Refused},
    {"elixir", ModuleWay::Option, "-pa", ModuleHandling::Refused},
    {"elixir", ModuleWay::Option, "-pz", ModuleHandling::Refused},
    {"elixir", ModuleWay::Environment, "ERL_LIBS", ModuleHandling::Refused},
    {"elixir", ModuleWay::Environment, "ERL_AFLAGS", ModuleHandling::Refused},
    {"elixir", ModuleWay::Environment, "ERL_ZFLAGS", ModuleHandling::Refused},
    {"elixir", ModuleWay::StartupFile, ".iex.exs", ModuleHandling::Refused},
    {"elixir", ModuleWay::Text, R"(\bCode\s*\.\s*(?:require|eval|compile)_file\b|\bimport_file\b)",
     ModuleHandling::Refused, ".ex .exs .beam"},
    {"escript", ModuleWay::Environment, "ERL_LIBS", ModuleHandling::Refused},
    {"escript", ModuleWay::Environment, "ERL_AFLAGS", ModuleHandling::Refused},
    {"escript", ModuleWay::Environment, "ERL_ZFLAGS", ModuleHandling::Refused},
    {"escript", ModuleWay::Text, R"(%%!|\bcode\s*:\s*(?:add_path|load)|\bfile\s*:\s*(?:eval|script))",
     ModuleHandling::Refused, ".erl .beam .ez"},
    {"swift", ModuleWay::Option, "-I", ModuleHandling::Refused},
    {"swift", ModuleWay::Option, "-L", ModuleHandling::Refused},
    {"swift", ModuleWay::Option, "-F", ModuleHandling::Refused},
    {"swift", ModuleWay::Text, R"(\bimport\b|\bdlopen\b)", ModuleHandling::Refused, ".swift .swiftmodule .so"},
    {"osascript", ModuleWay::Text, R"(\bload\s+script\b|\bscript\s+")", ModuleHandling::Refused, ".scpt .applescript"},
    {"ts-node", ModuleWay::Environment, "NODE_OPTIONS", ModuleHandling::Refused},
    {"ts-node", ModuleWay::Environment, "NODE_PATH", ModuleHandling::Refused},
    {"ts-node", ModuleWay::Option, "-r", ModuleHandling::Refused},
    {"ts-node", ModuleWay::Option, "--require", ModuleHandling::Refused},
    {"ts-node", ModuleWay::StartupFile, "tsconfig.json", ModuleHandling::Refused},
    {"ts-node", ModuleWay::Text, R"(\bimport\b|\brequire\s*\()", ModuleHandling::Refused, ".js .cjs .mjs .ts .tsx"},
    {"jrunscript", ModuleWay::Option, "-cp", ModuleHandling::Refused},
    {"jrunscript", ModuleWay::Option, "-classpath", ModuleHandling::Refused},
    {"jrunscript", ModuleWay::Option, "-f", ModuleHandling::Refused},
    {"jrunscript", ModuleWay::Environment, "CLASSPATH", ModuleHandling::Refused},
    {"jrunscript", ModuleWay::Text, R"(\bload\s*\(|\bJava\s*\.\s*type\b)", ModuleHandling::Refused, ".js .jar .class"},
    {"jjs", ModuleWay::Option, "-cp", ModuleHandling::Refused},
    {"jjs", ModuleWay::Option, "-classpath", ModuleHandling::Refused},
    {"jjs", ModuleWay::Environment, "CLASSPATH", ModuleHandling::Refused},
    {"jjs", ModuleWay::Text, R"(\bload\s*\(|\bJava\s*\.\s*type\b)", ModuleHandling::Refused, ".js .jar .class"},
    {"crystal", ModuleWay::Environment, "CRYSTAL_PATH", ModuleHandling::Refused},
    {"crystal", ModuleWay::Text, R"(\brequire\b|\{\{\s*run\b)", ModuleHandling::Refused, ".cr"},
    {"sbcl", ModuleWay::Option, "--load", ModuleHandling::Refused},
    {"sbcl", ModuleWay::Option, "--userinit", ModuleHandling::Refused},
    {"sbcl", ModuleWay::Option, "--sysinit", ModuleHandling::Refused},
    {"sbcl", ModuleWay::Environment, "SBCL_HOME", ModuleHandling::Refused},
    {"sbcl", ModuleWay::Text, R"((?i)\(\s*(?:load|require|asdf:load-system|ql:quickload|compile-file)\b)",
     ModuleHandling::Refused, ".lisp .lsp .fasl .asd"},
    {"clisp", ModuleWay::Option, "-i", ModuleHandling::Refused},
    {"clisp", ModuleWay::Option, "-init-file", ModuleHandling::Refused},
    {"clisp", ModuleWay::Text, R"((?i)\(\s*(?:load|require|compile-file)\b)", ModuleHandling::Refused,
     ".lisp .lsp .fas"},
    {"ocaml", ModuleWay::Option, "-I", ModuleHandling::Refused},
    {"ocaml", ModuleWay::Option, "-init", ModuleHandling::Refused},
    {"ocaml", ModuleWay::Environment, "OCAMLPATH", ModuleHandling::Refused},
    {"ocaml", ModuleWay::StartupFile, ".ocamlinit", ModuleHandling::Refused},
    {"ocaml", ModuleWay::Text, R"(#\s*(?:use|load|directory|require|mod_use)\b)", ModuleHandling::Refused,
     ".ml .cmo .cma .cmxs"},
    {"erl", ModuleWay::Option, "-pa", ModuleHandling::Refused},
    {"erl", ModuleWay::Option, "-pz", ModuleHandling::Refused},
    {"erl", ModuleWay::Option, "-s", ModuleHandling::Refused},
    {"erl", ModuleWay::Option, "-run", ModuleHandling::Refused},
    {"erl", ModuleWay::Option, "-config", ModuleHandling::Refused},
    {"erl", ModuleWay::Environment, "ERL_LIBS", ModuleHandling::Refused},
    {"erl", ModuleWay::Environment, "ERL_AFLAGS", ModuleHandling::Refused},
    {"erl", ModuleWay::Environment, "ERL_ZFLAGS", ModuleHandling::Refused},
    {"erl", ModuleWay::StartupFile, ".erlang", ModuleHandling::Refused},
    {"erl", ModuleWay::Text, R"(\bcode\s*:\s*(?:add_path|load)|\bc\s*\(|\bfile\s*:\s*(?:eval|script))",
     ModuleHandling::Refused, ".erl .beam"},
    {"rexx", ModuleWay::Environment, "REXXPATH", ModuleHandling::Refused},
    {"rexx", ModuleWay::Text, R"((?i)\bcall\s+\w|::requires\b)", ModuleHandling::Refused, ".rexx .rx .cmd"},
    {"regina", ModuleWay::Environment, "REGINA_MACROS", ModuleHandling::Refused},
    {"regina", ModuleWay::Environment, "REXXPATH", ModuleHandling::Refused},
    {"regina", ModuleWay::Text, R"((?i)\bcall\s+\w|::requires\b)", ModuleHandling::Refused, ".rexx .rx .cmd"},
    {"jimsh", ModuleWay::Environment, "JIMLIB", ModuleHandling::Refused},
    {"jimsh", ModuleWay::Text, R"(\bsource\b|\bpackage\s+require\b|\bload\b)", ModuleHandling::Refused, ".tcl .so"},
    // octave runs NAME.m of the working directory for any call of NAME.
    {"octave", ModuleWay::Option, "--path", ModuleHandling::Refused},
    {"octave", ModuleWay::Option, "-p", ModuleHandling::Refused},
    {"octave", ModuleWay::Environment, "OCTAVE_PATH", ModuleHandling::Refused},
    {"octave", ModuleWay::Environment, "OCTAVE_INITFILE", ModuleHandling::Refused},
    {"octave", ModuleWay::Environment, "OCTAVE_SITE_INITFILE", ModuleHandling::Refused},
    {"octave", ModuleWay::StartupFile, ".octaverc", ModuleHandling::Refused},
    {"octave", ModuleWay::Text, R"(\w)", ModuleHandling::Refused, ".m .oct .mex"},
    // awk: its libraries and program files, read by blocked_awk_libraries.
    {"awk", ModuleWay::Option, "-f", ModuleHandling::Read},
    {"awk", ModuleWay::Environment, "AWKPATH", ModuleHandling::Refused},
    {"gawk", ModuleWay::Option, "-f", ModuleHandling::Read},
    {"gawk", ModuleWay::Option, "-i", ModuleHandling::Read},
    {"gawk", ModuleWay::Option, "-l", ModuleHandling::Read},
    {"gawk", ModuleWay::Text, "@include", ModuleHandling::Read},
    {"gawk", ModuleWay::Environment, "AWKPATH", ModuleHandling::Refused},
    {"gawk", ModuleWay::Environment, "AWKLIBPATH", ModuleHandling::Refused},
    {"mawk", ModuleWay::Option, "-f", ModuleHandling::Read},
    {"nawk", ModuleWay::Option, "-f", ModuleHandling::Read},
};

// The family of kModuleRoutes an interpreter's name belongs to (the
// longest that names it, a version aside), or "".
std::string_view module_route_family(std::string_view name) {
  std::string_view best;
  for (const auto& r : kModuleRoutes) {
    if (!starts_with(name, r.family) || r.family.size() <= best.size()) continue;
    if (name.substr(r.family.size()).find_first_not_of("0123456789.") == std::string_view::npos) best = r.family;
  }
  return best;
}

// The value a variable is given for this command: by its own assignment
// (nullopt when that is built when running, or made elsewhere on the line,
// as by export), or by the environment the floor runs in ("" for none).
std::optional<std::string> told_variable(const shell::Invocation& inv, std::string_view name, const Judging& j) {
  for (const auto& a : inv.assignments) {
    if (!starts_with(a.value, std::string(name) + "=")) continue;
    if (!a.literal()) return std::nullopt;
    return a.value.substr(name.size() + 1);
  }
  if (RE2::PartialMatch(j.whole, "(^|[^A-Za-z0-9_])" + std::string(name) + R"(\s*\+?=)")) return std::nullopt;
  const char* e = std::getenv(std::string(name).c_str());
  return std::string(e ? e : "");
}

// The text an interpreter runs (its words' texts, a here-document, or its
// program file), with the program file's directory; nullopt when the
// floor cannot read it (refused by blocked_interpreter_program, which
// judges the line first).
std::optional<std::pair<std::string, std::string>> interpreter_text(const shell::Invocation& inv,
                                                                    const std::string& cwd) {
  const InterpreterProgram p = interpreter_program(inv);
  std::string text;
  for (const auto& r : inv.redirects) text += r.body + "\n";
  if (p.source == InterpreterProgram::Text) {
    for (size_t i = 1; i < inv.words.size(); i++)
      if (inv.words[i].literal()) text += inv.words[i].value + "\n";
    return std::pair{text, cwd};
  }
  std::string f = p.file;
  if (p.source == InterpreterProgram::Input) {
    for (const auto& r : inv.redirects)
      if (r.fd <= 0 && r.op == "<" && r.target.literal()) f = r.target.value;
    if (f.empty()) return std::pair{text, cwd};
  }
  if (p.source == InterpreterProgram::Untold || f.empty() || (cwd.empty() && !starts_with(f, "/"))) return std::nullopt;
  const std::string at = starts_with(f, "/") ? path::clean(f) : path::clean(cwd + "/" + f);
  bool truncated = false;
  auto file = fs::read_file_limited(at, 1 << 20, &truncated);
  // A module run by its name (python -m) has no file here.
  if (!p.module.empty() && !file.ok()) return std::pair{text, cwd};
  if (!file.ok() || truncated) return std::nullopt;
  return std::pair{text + *file, path::dir(at)};
}

// The script file of the step run in `dir` (script_file_text), where
// `written_before` tells whether the line may write a file first.
std::optional<ScriptText> script_text_of(const FloorStep& s, const std::string& dir,
                                         const std::function<bool(const std::string&)>& written_before) {
  const CmdArgs& c = s.cmd;
  if (c.name_unknown || c.name.empty()) return std::nullopt;
  ScriptText out;
  if (s.command.find('/') != std::string::npos && !is_interpreter(c.name)) {
    // A script run by its path: the interpreter its #! line names.
    out.file = s.command;
    const std::string f = file_from(s.command, dir);
    if (f.empty()) return std::nullopt;  // a program the line does not tell, judged as such
    const shell::ProgramFile file = shell::read_program_file(f);
    if (file.kind == shell::ProgramFile::Untold) {
      // Too large or unreadable: unread where its #! line names an interpreter.
      bool truncated = false;
      const auto head = fs::read_file_limited(f, 512, &truncated);
      if (!head.ok() || !starts_with(*head, "#!")) return std::nullopt;
      for (const auto& w : str::fields(std::string_view(*head).substr(2, head->find('\n') - 2)))
        if (is_interpreter(shell::command_base(w))) {
          out.unread = true;
          return out;
        }
      return std::nullopt;
    }
    if (file.kind != shell::ProgramFile::Interpreted || file.runner.empty()) return std::nullopt;
    out.language = shell::interpreter_language(shell::command_base(file.runner[0]));
    out.unread = written_before(f);
    out.text = file.text;
    return out;
  }
  if (!is_interpreter(c.name)) return std::nullopt;
  // Its words, as the interpreter's own options read them.
  shell::Invocation inv;
  inv.words.push_back(shell::Word{.raw = c.name, .value = c.name});
  for (size_t i = 0; i < c.args.size(); i++)
    inv.words.push_back(shell::Word{.raw = c.args[i], .value = c.args[i], .expands = c.arg_unknown(i)});
  const InterpreterProgram p = interpreter_program(inv);
  if (p.source != InterpreterProgram::File) return std::nullopt;
  out.language = shell::interpreter_language(c.name);
  out.file = p.file;
  const std::string f = p.file.empty() ? "" : file_from(p.file, dir);
  if (f.empty() || (p.module.empty() && written_before(f))) {
    out.unread = true;
    return out;
  }
  // node DIR runs the directory's package entry (its main, or an index
  // file), with what it requires.
  if (out.language == "js" && fs::is_dir(f)) {
    const project::Reading entry = project::read_node_imports("require(\"" + f + "\")", f);
    out.unread = !entry.unread.empty();
    for (const auto& t : entry.texts) out.text += t.text + "\n";
    return out;
  }
  auto program = interpreter_text(inv, dir);
  if (!program) {
    out.unread = true;
    return out;
  }
  out.text = std::move(program->first);
  return out;
}

std::optional<ScriptText> script_file_text(const std::vector<FloorStep>& steps, size_t k, const Judging& j) {
  return script_text_of(steps[k], directory_of_step(steps, k, j),
                        [&](const std::string& f) { return j.line_writes || line_writes_name(steps, k, f, j); });
}

bool script_may_make_links(const FloorStep& s, const std::string& dir) {
  const auto script = script_text_of(s, dir, [](const std::string&) { return false; });
  return script && !script->unread && script->text.find("link") != std::string::npos;
}

// True when the interpreter of the step at `k` may write under a dot entry
// of the home directory: its program text (its words' texts, a
// here-document, the input the line pipes it, its program file) may name
// the home (program_text_may_reach_home), or it is given words the line
// knows only when running with a text, or a word naming the home, a
// directory above it or a dot entry of it. A text the floor cannot read
// may name anything.
bool interpreter_step_may_write_home(const std::vector<shell::Invocation>& invs, size_t k, const std::string& dir,
                                     const Judging& j) {
  const std::string home = known_home();
  const shell::Invocation& inv = invs[k];
  if (inv.words.empty() || !inv.words[0].literal()) return true;
  const std::string& word = inv.words[0].value;
  std::string name = shell::command_base(word);
  std::string text, program_dir = dir;
  InterpreterProgram p;
  if (word.find('/') != std::string::npos && !is_interpreter(name)) {
    // A script of an interpreter run by its path: its file is the text.
    const std::string f = file_from(word, dir);
    if (f.empty()) return true;
    const shell::ProgramFile file = shell::read_program_file(f);
    if (file.kind != shell::ProgramFile::Interpreted) return false;
    if (file.runner.empty()) return true;
    name = shell::command_base(file.runner[0]);
    text = file.text;
    program_dir = path::dir(f);
    p.source = InterpreterProgram::File;
  } else {
    if (!is_interpreter(name)) return false;
    auto program = interpreter_text(inv, dir);
    if (!program) return true;
    text = program->first;
    program_dir = program->second;
    p = interpreter_program(inv);
  }
  if (p.source == InterpreterProgram::Input) {
    bool redirected = false;
    for (const auto& r : inv.redirects) redirected = redirected || (r.fd <= 0 && r.op == "<");
    const auto fed = redirected ? std::optional<std::string>("") : piped_program_text(invs, k, j);
    if (!fed) return true;
    text += *fed;
  }
  // The project's modules the text loads run with it.
  const std::string_view language = shell::interpreter_language(name);
  std::optional<project::Reading> modules;
  if (language == "python") modules = project::read_python_imports(text, program_dir);
  if (language == "js") modules = project::read_node_imports(text, program_dir);
  if (language == "perl" || language == "ruby")
    modules =
        project::read_script_modules(language == "perl" ? project::ScriptLanguage::Perl : project::ScriptLanguage::Ruby,
                                     text, {}, {}, dir, program_dir);
  if (modules && !modules->unread.empty()) return true;
  if (modules)
    for (const auto& t : modules->texts) text += "\n" + t.text;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal()) {
      if (p.source == InterpreterProgram::Text) return true;
      text += w.raw + "\n";
      const size_t at = w.raw.find_first_not_of("\"'");
      const std::string told = at == std::string::npos ? "" : w.raw.substr(at, w.raw.find_first_of("$`", at) - at);
      const std::string in =
          told.find('/') == std::string::npos ? dir : file_from(told.substr(0, told.rfind('/') + 1), dir);
      if (told.empty() || in.empty() || holds_home_start_files(in, home)) return true;
      continue;
    }
    const std::string& a = w.value;
    if (a.empty() || a[0] == '-') continue;
    const bool absolute = a[0] == '/' || a[0] == '~' || starts_with(a, "$HOME");
    if (!absolute && !dir.empty() && !holds_home_start_files(dir, home)) continue;
    if (!absolute && a.find_first_of("/.") == std::string::npos && a.find_first_of(" ;()'\"") != std::string::npos)
      continue;  // a text, not a path
    const std::string f = file_from(a, dir);
    if (f.empty() || (f != "/" && holds_home_start_files(f, home))) return true;
  }
  return program_text_may_reach_home(language, text, dir, home);
}

// A directory holding a file with one of the endings (space separated).
bool holds_files_ending(const std::string& dir, std::string_view endings) {
  if (dir.empty()) return true;
  auto list = fs::list_dir(dir);
  if (!list.ok()) return true;
  for (const auto& e : *list)
    for (const auto& end : str::fields(endings))
      if (e.size() > end.size() && e.ends_with(end)) return true;
  return false;
}

// perl's or ruby's options and environment: the directories searched
// (-I, PERL5LIB/PERLLIB or RUBYLIB, perl's -Mlib=) and the modules loaded
// first (-M, -m, -d:Name; ruby's -r), into `roots` and `preloads`. False
// when one is given by a word known only when running.
bool script_search_of(const std::vector<std::string>& words, bool perl, std::vector<std::string>& roots,
                      std::vector<std::string>& preloads, std::string_view stop_at) {
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& a = words[i];
    if (a == "--" || a.size() < 2 || a[0] != '-' || (!stop_at.empty() && a == stop_at)) break;
    if (starts_with(a, "--")) continue;
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      const std::string rest = a.substr(k + 1);
      auto value = [&]() -> std::string {
        if (!rest.empty()) return rest;
        return ++i < words.size() ? words[i] : "";
      };
      if (ch == 'I') {
        const std::string d = value();
        if (d.empty()) return false;
        roots.push_back(d);
        break;
      }
      if ((perl && (ch == 'M' || ch == 'm')) || (!perl && ch == 'r')) {
        std::string m = value();
        if (starts_with(m, "-")) m = m.substr(1);
        const size_t eq = m.find_first_of("= ;(");
        // -M'lib qw(...)', -Mif=...: a use line of its own, not read.
        if (perl && ((eq != std::string::npos && m[eq] != '=') || m.substr(0, eq) == "if")) return false;
        if (perl && m.substr(0, eq) == "lib" && eq != std::string::npos && m[eq] == '=') {
          for (const auto& d : str::split(m.substr(eq + 1), ",")) roots.push_back(std::string(d));
          break;
        }
        preloads.push_back(m.substr(0, eq));
        break;
      }
      if (perl && ch == 'd') {
        if (starts_with(rest, ":")) preloads.push_back("Devel::" + rest.substr(1, rest.find_first_of("=,") - 1));
        break;
      }
      if (ch == 'e' || ch == 'E') {
        if (rest.empty()) i++;
        break;
      }
      if (std::string_view(perl ? "il0CDxFV" : "CKTWxEF").find(ch) != std::string_view::npos) break;
    }
  }
  return true;
}

// prove: the test files it runs with perl, from its operands (t by
// default), and the directories it adds (-l, -b, -I). nullopt when an
// option runs something else (--exec, plugins, another rc file) or is not
// known.
std::optional<std::vector<std::string>> prove_tests(const shell::Invocation& inv, const std::string& cwd,
                                                    std::vector<std::string>& roots,
                                                    std::vector<std::string>& preloads) {
  bool recurse = false;
  std::vector<std::string> operands;
  for (size_t i = 1; i < inv.words.size(); i++) {
    if (!inv.words[i].literal()) return std::nullopt;
    const std::string& a = inv.words[i].value;
    if (a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--lib") roots.push_back("lib");
    if (a == "--recurse" || a == "--lib" || a == "--blib" || a == "--verbose" || a == "--quiet" || a == "--QUIET" ||
        a == "--shuffle" || a == "--timer" || a == "--color" || a == "--nocolor" || a == "--failures" ||
        a == "--norc" || a == "--merge" || starts_with(a, "--jobs")) {
      if (a == "--recurse") recurse = true;
      if (a == "--blib") roots.insert(roots.end(), {"blib/lib", "blib/arch"});
      if (a == "--jobs" && i + 1 < inv.words.size()) i++;
      continue;
    }
    if (starts_with(a, "--")) return std::nullopt;
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      if (ch == 'l') roots.push_back("lib");
      if (ch == 'b') roots.insert(roots.end(), {"blib/lib", "blib/arch"});
      if (ch == 'r') recurse = true;
      if (ch == 'I' || ch == 'M' || ch == 'j') {
        std::string v = a.substr(k + 1);
        if (v.empty() && i + 1 < inv.words.size()) v = inv.words[++i].value;
        if (ch == 'I') roots.push_back(v);
        if (ch == 'M') preloads.push_back(v.substr(0, v.find('=')));
        break;
      }
      if (std::string_view("vqQsfmw").find(ch) == std::string_view::npos && ch != 'l' && ch != 'b' && ch != 'r')
        return std::nullopt;
    }
  }
  if (operands.empty()) operands.push_back("t");
  std::vector<std::string> files;
  for (const auto& o : operands) {
    if (has_expansion_or_pattern(o) || cwd.empty()) return std::nullopt;
    const std::string at = starts_with(o, "/") ? path::clean(o) : path::clean(cwd + "/" + o);
    std::error_code ec;
    if (!stdfs::is_directory(at, ec)) {
      files.push_back(at);
      continue;
    }
    if (recurse) {
      for (auto it = stdfs::recursive_directory_iterator(at, ec); !ec && it != stdfs::end(it); it.increment(ec))
        if (it->path().extension() == ".t") files.push_back(it->path().string());
    } else {
      for (auto it = stdfs::directory_iterator(at, ec); !ec && it != stdfs::end(it); it.increment(ec))
        if (it->path().extension() == ".t") files.push_back(it->path().string());
    }
    if (ec || files.size() > 300) return std::nullopt;
  }
  return files;
}

// The .pth files of the site directories under `lib` (lib/python*/site-packages):
// python runs their lines that start with "import" at start-up, judged
// here as its program texts.
FloorVerdict judged_site_startup(const std::string& lib, const std::string& cwd, int depth, const Judging& j) {
  auto versions = fs::list_dir(lib);
  if (!versions.ok()) return {};
  for (const auto& v : *versions) {
    if (!starts_with(v, "python") && !starts_with(v, "pypy")) continue;
    const std::string site = lib + "/" + v + "/site-packages";
    auto files = fs::list_dir(site);
    if (!files.ok()) continue;
    for (const auto& f : *files) {
      if (!f.ends_with(".pth")) continue;
      bool truncated = false;
      auto text = fs::read_file_limited(site + "/" + f, 1 << 20, &truncated);
      if (!text.ok() || truncated) return block("an interpreter finding code the floor does not read (" + f + ")");
      for (const auto& line : str::split(*text, "\n")) {
        if (!starts_with(line, "import ") && !starts_with(line, "import\t")) continue;
        if (auto r = judged_program_file(line, site + "/" + f, cwd, depth, j); r.blocked) return r;
      }
    }
  }
  return {};
}

// Standard modules that, run with -m, run or import the files, modules or
// texts their operands name. Read: each operand is judged as a program
// file or module of the interpreter; otherwise one operand is refused.
struct PythonRunnerModule {
  std::string_view module;
  bool operands_read;
};
constexpr PythonRunnerModule kPythonRunnerModules[] = {
    {"cProfile", true}, {"profile", true},      {"trace", true}, {"pdb", true},      {"pydoc", true},
    {"inspect", true},  {"unittest", true},     {"runpy", true}, {"doctest", false}, {"timeit", false},
    {"pickle", false},  {"pickletools", false}, {"code", false}, {"idlelib", false}, {"shelve", false},
};

// python -m with a standard runner module: the project files and modules
// its operands name are judged as its programs (their texts join `text`,
// which the Text rows read). A runner started by a program of its own
// (pdb3 FILE) has its operands from the first word on (`first` 1).
FloorVerdict blocked_python_runner(const shell::Invocation& inv, const InterpreterProgram& p, std::string_view family,
                                   const std::string& cwd, std::string& text, int depth, const Judging& j,
                                   size_t first = 0) {
  static constexpr std::string_view kUnread = "a standard runner given code the floor does not read";
  if ((family != "python" && family != "pypy") || p.module.empty()) return {};
  const PythonRunnerModule* runner = nullptr;
  for (const auto& r : kPythonRunnerModules)
    if (p.module == r.module) runner = &r;
  if (!runner) return {};
  if (first == 0) first = inv.words.size();
  for (size_t i = 1; first == inv.words.size() && i < inv.words.size(); i++) {
    const std::string& a = inv.words[i].value;
    if (a == "-m" + p.module || (a == p.module && i > 1 && inv.words[i - 1].value == "-m")) {
      first = i + 1;
      break;
    }
  }
  for (size_t i = first; i < inv.words.size(); i++) {
    const std::string what = " (" + std::string(p.module) + ")";
    if (!runner->operands_read || !inv.words[i].literal() || cwd.empty()) return block(std::string(kUnread) + what);
    std::string a = inv.words[i].value;
    if (a == "-m" && i + 1 < inv.words.size()) continue;  // the next word is a module, read below
    if (starts_with(a, "-")) continue;
    const std::string at = starts_with(a, "/") ? path::clean(a) : path::clean(cwd + "/" + a);
    std::error_code ec;
    if (stdfs::is_directory(at, ec)) continue;
    if (stdfs::is_regular_file(at, ec)) {
      bool truncated = false;
      auto file = fs::read_file_limited(at, 1 << 20, &truncated);
      if (!file.ok() || truncated) return block(std::string(kUnread) + what);
      if (auto v = judged_program_file(*file, a, cwd, depth, j); v.blocked) return v;
      if (auto v = judged_project_modules(project::read_python_imports(*file, path::dir(at)), cwd, depth, j); v.blocked)
        return v;
      text += *file + "\n";
      continue;
    }
    if (a.ends_with(".py") || !RE2::FullMatch(a, R"([A-Za-z_][\w.]*)")) return block(std::string(kUnread) + what);
    if (auto v = judged_project_modules(project::read_python_imports("import " + a + "\n", cwd), cwd, depth, j);
        v.blocked)
      return v;
  }
  return {};
}

// An interpreter finding code besides its program (kModuleRoutes): a way
// the floor does not follow is refused where the line uses it; perl's and
// ruby's loads, node's test files, prove's tests and python's start-up
// file are read and judged as programs of the interpreter.
FloorVerdict blocked_module_search(const shell::Invocation& inv, size_t self, const std::vector<FloorStep>& steps,
                                   const std::vector<shell::Invocation>& invs, int depth, const Judging& j) {
  static constexpr std::string_view kUnread = "an interpreter finding code the floor does not read";
  if (inv.words.empty() || !inv.words[0].literal()) return {};
  const std::string name = shell::command_base(inv.words[0].value);
  const std::string_view family = module_route_family(name);
  // prove, pdb and pytest run programs of an interpreter; their own texts are none.
  const bool runner = family == "prove" || family == "pdb" || family == "pytest" || family == "py.test";
  if (family.empty() || (!is_interpreter(name) && !runner)) return {};
  const std::string cwd = directory_of_step(steps, self, j);
  auto program =
      runner ? std::optional<std::pair<std::string, std::string>>(std::pair{"", cwd}) : interpreter_text(inv, cwd);
  if (!program) return {};  // refused by blocked_interpreter_program
  const InterpreterProgram p = interpreter_program(inv);
  // A program piped to its input is read as a text given on the line.
  if (p.source == InterpreterProgram::Input && !runner) {
    bool redirected = false;
    for (const auto& r : inv.redirects) redirected = redirected || (r.fd <= 0 && r.op == "<");
    const auto fed = redirected ? std::optional<std::string>("") : piped_program_text(invs, self, j);
    if (!fed) return block(std::string(kUnread) + " (its input)");
    program->first += *fed;
  }
  if (auto v = blocked_python_runner(inv, p, family, cwd, program->first, depth, j); v.blocked) return v;
  // pdb's own program runs the files and modules it is given as python's
  // -m pdb does.
  if (family == "pdb") {
    InterpreterProgram as_module = p;
    as_module.module = "pdb";
    if (auto v = blocked_python_runner(inv, as_module, "python", cwd, program->first, depth, j, 1); v.blocked) return v;
  }
  for (const auto& r : kModuleRoutes) {
    if (r.family != family || r.handling != ModuleHandling::Refused) continue;
    const std::string what = " (" + std::string(r.name.size() > 24 ? "its text" : r.name) + ")";
    switch (r.way) {
      case ModuleWay::Option:
        for (size_t i = 1; i < inv.words.size(); i++) {
          const std::string& a = inv.words[i].value;
          if (p.source == InterpreterProgram::File && a == p.file) break;
          if (a == r.name || (starts_with(a, std::string(r.name) + "=")) ||
              (r.name.size() == 2 && r.name[1] != '-' && starts_with(a, r.name)))
            return block(std::string(kUnread) + what);
        }
        break;
      case ModuleWay::Environment: {
        const std::string v(r.name);
        if (RE2::PartialMatch(j.whole, "(^|[^A-Za-z0-9_])" + v + R"(\w*\s*\+?=)"))
          return block(std::string(kUnread) + what);
        if (const char* e = std::getenv(v.c_str()); e && *e) return block(std::string(kUnread) + what);
        break;
      }
      case ModuleWay::Text: {
        const RE2 pattern(r.name);
        if (!RE2::PartialMatch(program->first, pattern)) break;
        if (r.code_files.empty() || holds_files_ending(cwd, r.code_files) ||
            holds_files_ending(program->second, r.code_files))
          return block(std::string(kUnread) + what);
        break;
      }
      case ModuleWay::StartupFile: {
        // There: refused by `when`; in an untold directory, or written there
        // by the line before it starts (by any program the floor cannot
        // tell the writes of, too): by untold_when.
        std::error_code ec;
        const bool there = !cwd.empty() && stdfs::exists(stdfs::symlink_status(cwd + "/" + std::string(r.name), ec));
        if (!there && !cwd.empty() && !line_writes_name(steps, self, r.name, j)) break;
        const std::string_view when = !there && !r.untold_when.empty() ? r.untold_when : r.when;
        if (!when.empty()) {
          std::string said;
          for (const auto& w : inv.words) said += (w.literal() ? w.value : w.raw) + " ";
          if (!RE2::PartialMatch(said + "\n" + program->first, RE2(when))) break;
        }
        return block(std::string(kUnread) + what);
      }
    }
  }
  // python's start-up file (run before an interactive prompt), the .pth
  // files of the user's site directory, and the files the line writes that
  // python runs at start-up.
  if (family == "python" || family == "pypy") {
    for (size_t k = 0; k < steps.size(); k++) {
      if (k == self) continue;
      std::vector<std::string> named = steps[k].written;
      if (writes_named_files(steps[k].cmd))
        named.insert(named.end(), steps[k].cmd.args.begin(), steps[k].cmd.args.end());
      for (const auto& n : named)
        if (n.ends_with(".pth") || n.find("sitecustomize") != std::string::npos ||
            n.find("usercustomize") != std::string::npos || n.find("site-packages") != std::string::npos)
          return block("a program text running a file the line may write");
    }
    // An entry of its module path that is not a directory (a zip archive,
    // an egg, a wheel, one made later) holds modules the floor does not read.
    if (const auto pythonpath = told_variable(inv, "PYTHONPATH", j); pythonpath && !cwd.empty()) {
      for (const auto& d : str::split(*pythonpath, ":")) {
        if (d.empty()) continue;
        const std::string at =
            starts_with(d, "/") ? path::clean(std::string(d)) : path::clean(cwd + "/" + std::string(d));
        if (!fs::is_dir(at)) return block(std::string(kUnread) + " (PYTHONPATH)");
      }
    }
    // The imports of a text given to exec, eval or compile as a literal.
    {
      static const RE2 literal_code(
          R"re((?:^|[^\w.])(?:exec|eval|compile)\s*\(\s*[rRbBuU]?(?:"([^"\n]*)"|'([^'\n]*)'))re");
      re2::StringPiece in(program->first);
      std::string dq, sq, code;
      while (RE2::FindAndConsume(&in, literal_code, &dq, &sq)) code += dq + sq + "\n";
      if (!code.empty()) {
        if (cwd.empty()) return block(std::string(kUnread));
        if (auto v = judged_project_modules(project::read_python_imports(code, cwd), cwd, depth, j); v.blocked)
          return v;
      }
    }
    // A warning filter's category named by a dotted path is imported.
    {
      const auto env = told_variable(inv, "PYTHONWARNINGS", j);
      if (!env) return block("an interpreter whose module path the line or its environment sets");
      std::vector<std::string> filters;
      for (const auto& f : str::split(*env, ",")) filters.emplace_back(f);
      for (size_t i = 1; i < inv.words.size(); i++) {
        const std::string& a = inv.words[i].value;
        if (p.source == InterpreterProgram::File && a == p.file) break;
        if (!starts_with(a, "-W")) continue;
        if (a.size() > 2) {
          filters.push_back(a.substr(2));
        } else if (i + 1 < inv.words.size()) {
          if (!inv.words[i + 1].literal()) return block(std::string(kUnread) + " (-W)");
          filters.push_back(inv.words[++i].value);
        }
      }
      std::string imports;
      for (const auto& f : filters) {
        const auto fields = str::split(f, ":");
        if (fields.size() < 3) continue;
        const std::string category(str::trim_space(fields[2]));
        if (const size_t dot = category.rfind('.'); dot != std::string::npos)
          imports += "import " + category.substr(0, dot) + "\n";
      }
      if (!imports.empty()) {
        if (cwd.empty()) return block(std::string(kUnread) + " (-W)");
        if (auto v = judged_project_modules(project::read_python_imports(imports, cwd), cwd, depth, j); v.blocked)
          return v;
      }
    }
    const auto userbase = told_variable(inv, "PYTHONUSERBASE", j);
    if (const char* home = std::getenv("HOME"); home && *home && userbase && userbase->empty())
      if (auto v = judged_site_startup(std::string(home) + "/.local/lib", cwd, depth, j); v.blocked) return v;
    const auto startup = told_variable(inv, "PYTHONSTARTUP", j);
    if (!startup) return block("an interpreter whose module path the line or its environment sets");
    if (startup->empty()) return {};
    if (has_expansion_or_pattern(*startup) || (cwd.empty() && !starts_with(*startup, "/")))
      return block(std::string(kUnread) + " (PYTHONSTARTUP)");
    const std::string at = starts_with(*startup, "/") ? path::clean(*startup) : path::clean(cwd + "/" + *startup);
    bool truncated = false;
    auto text = fs::read_file_limited(at, 1 << 20, &truncated);
    std::error_code ec;
    if (!stdfs::exists(at, ec)) return {};
    if (!text.ok() || truncated) return block(std::string(kUnread) + " (PYTHONSTARTUP)");
    if (auto v = judged_program_file(*text, *startup, cwd, depth, j); v.blocked) return v;
    return judged_project_modules(project::read_python_imports(*text, cwd.empty() ? path::dir(at) : cwd), cwd, depth,
                                  j);
  }
  // node --test: the test files it finds, or those it is named.
  if (family == "node" || family == "nodejs") {
    bool test = false;
    std::vector<std::string> operands;
    for (size_t i = 1; i < inv.words.size(); i++) {
      const std::string& a = inv.words[i].value;
      if (a == "--test") test = true;
      if (test && !starts_with(a, "-")) {
        if (!inv.words[i].literal() || has_expansion_or_pattern(a)) return block(std::string(kUnread) + " (--test)");
        operands.push_back(a);
      }
    }
    if (!test) return {};
    if (cwd.empty()) return block(std::string(kUnread) + " (--test)");
    if (operands.empty()) return judged_project_modules(project::read_node_tests(cwd), cwd, depth, j);
    for (const auto& o : operands) {
      const std::string at = starts_with(o, "/") ? path::clean(o) : path::clean(cwd + "/" + o);
      std::error_code ec;
      const auto reading = stdfs::is_directory(at, ec) ? project::read_node_tests(at)
                                                       : project::read_node_imports("require(\"" + at + "\")", cwd);
      if (auto v = judged_project_modules(reading, cwd, depth, j); v.blocked) return v;
    }
    return {};
  }
  if (family != "perl" && family != "ruby" && family != "prove") return {};
  const bool perl = family != "ruby";
  std::vector<std::string> roots, preloads;
  std::vector<std::string> words;
  for (size_t i = 1; i < inv.words.size(); i++) {
    if (!inv.words[i].literal()) return block("an interpreter whose module path the line or its environment sets");
    words.push_back(inv.words[i].value);
  }
  // The directories and modules its environment gives, before the line's options.
  std::vector<std::string> env_roots;
  for (const char* var : perl ? std::vector<const char*>{"PERL5LIB", "PERLLIB"} : std::vector<const char*>{"RUBYLIB"}) {
    const auto v = told_variable(inv, var, j);
    if (!v) return block("an interpreter whose module path the line or its environment sets");
    for (const auto& d : str::split(*v, ":"))
      if (!d.empty()) env_roots.emplace_back(d);
  }
  {
    const auto opt = told_variable(inv, perl ? "PERL5OPT" : "RUBYOPT", j);
    if (!opt) return block("an interpreter whose module path the line or its environment sets");
    std::vector<std::string> opt_words;
    for (const auto& w : str::fields(shell::strip_quote_chars(*opt))) opt_words.emplace_back(w);
    if (!script_search_of(opt_words, perl, roots, preloads, "")) return block(std::string(kUnread));
  }
  std::vector<std::string> tests;
  if (family == "prove") {
    auto found = prove_tests(inv, cwd, roots, preloads);
    if (!found) return block("prove running tests the floor does not read");
    tests = std::move(*found);
  } else if (!script_search_of(words, perl, roots, preloads, p.source == InterpreterProgram::File ? p.file : "")) {
    return block(std::string(kUnread));
  }
  roots.insert(roots.end(), env_roots.begin(), env_roots.end());
  for (auto& d : roots) {
    if (has_expansion_or_pattern(d) || (cwd.empty() && !starts_with(d, "/")))
      return block("an interpreter whose module path the line or its environment sets");
    d = starts_with(d, "/") ? path::clean(d) : path::clean(cwd + "/" + d);
  }
  const auto lang = perl ? project::ScriptLanguage::Perl : project::ScriptLanguage::Ruby;
  if (family != "prove")
    return judged_project_modules(
        project::read_script_modules(lang, program->first, roots, preloads, cwd, program->second), cwd, depth, j);
  for (const auto& t : tests) {
    bool truncated = false;
    auto text = fs::read_file_limited(t, 1 << 20, &truncated);
    if (!text.ok() || truncated) return block("prove running tests the floor does not read (" + t + ")");
    if (auto v = judged_program_file(*text, t, cwd, depth, j); v.blocked) return v;
    if (auto v = judged_project_modules(project::read_script_modules(lang, *text, roots, preloads, cwd, path::dir(t)),
                                        cwd, depth, j);
        v.blocked)
      return v;
  }
  return {};
}

// The interpreter a compiled program of the project is (a link to one, or
// a copy of one of the system's program directories), by its name; "" when
// it is none the floor knows.
std::string interpreter_copied(const std::string& p) {
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(p, ec);
  if (ec) return "";
  if (const std::string name = real.filename().string(); is_interpreter(name)) return name;
  const auto size = stdfs::file_size(real, ec);
  if (ec) return "";
  std::optional<std::string> bytes;
  for (const auto& c : shell::command_carriers()) {
    if (c.how != shell::CarriedBy::ProgramText) continue;
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      const std::string sys = dir + std::string(c.program);
      if (stdfs::file_size(sys, ec) != size || ec) continue;
      if (!bytes) {
        bool truncated = false;
        auto b = fs::read_file_limited(real.string(), size + 1, &truncated);
        if (!b.ok()) return "";
        bytes = *b;
      }
      bool truncated = false;
      if (auto other = fs::read_file_limited(sys, size + 1, &truncated); other.ok() && *other == *bytes)
        return std::string(c.program);
    }
  }
  return "";
}

// A text the shell reading cannot parse (bash's <(...), <<<, arrays in a
// bash -c script): the commands it runs are read only from its words. Where
// those name a shell (but as bash -c's own), an interpreter, a program that
// runs commands from files, or a descriptor or process file, which program
// file or input they run is not told: refused. The floor's programs among
// the words are judged by the reading of the text.
FloorVerdict blocked_unreadable(const std::vector<shell::Invocation>& invs, const Judging& j) {
  bool unreadable = false;
  for (const auto& inv : invs)
    if (inv.unresolved && inv.words.empty() && starts_with(inv.text, "<syntax error")) unreadable = true;
  if (!unreadable) return {};
  const auto words = str::fields(shell::strip_quote_chars(j.whole));
  // Where a command starts: the line's first word, one after an
  // operator, a keyword that opens a list, a shell's -c or an assignment.
  static constexpr std::string_view kOpeners[] = {"-c", "then", "do", "else", "elif", "if", "while", "until", "!"};
  bool starts = true;
  for (size_t i = 0; i < words.size(); i++) {
    std::string_view w = words[i];
    const bool at_start = starts;
    const size_t eq = w.find('=');
    starts = std::string_view(";&|({").find(w.back()) != std::string_view::npos ||
             std::find(std::begin(kOpeners), std::end(kOpeners), w) != std::end(kOpeners) ||
             (at_start && eq != std::string_view::npos && eq > 0 && is_env_assignment(w));
    // A command word that expands (${f/x/sh}) names a program known only
    // when running.
    if (at_start && w.find('$') != std::string_view::npos && !is_env_assignment(w)) return block(Shape::ProgramUntold);
    if (through_process_files(w)) return block("a shell or an interpreter in a line the shell reading cannot read");
    const size_t at = w.find_first_not_of("@+-(<>;&|{");
    if (at == std::string_view::npos) continue;
    const std::string name = shell::command_base(w.substr(at));
    // The shell's options up to -c: -o NAME and -O NAME take the next word.
    bool dash_c = false;
    for (size_t k = i + 1;
         k < words.size() && words[k].size() >= 2 && (words[k][0] == '-' || words[k][0] == '+') && words[k][1] != '-';
         k++) {
      if (words[k][0] == '-' && words[k].find('c') != std::string::npos) {
        dash_c = true;
        break;
      }
      if (words[k].find_first_of("oO") != std::string::npos) k++;
    }
    if (is_shell(name) && dash_c) continue;
    if (is_shell(name) || is_interpreter(name) || name == "source" || runs_commands_from_files(name))
      return block("a shell or an interpreter in a line the shell reading cannot read");
  }
  return {};
}

// A compiler driver runs its own programs (as, ld, cc1, collect2) found in
// the directories it is given, a wrapper around each of them, plugins and
// spec files that may run any: options the line or a response file gives,
// or the driver's environment. Those that name no system directory are
// programs of the project the floor cannot read.
bool is_compiler_driver(std::string_view name) {
  static const RE2 driver(
      R"(((x86_64|aarch64|arm|i[3-6]86|riscv64|powerpc64le|s390x)[-A-Za-z0-9_]*-)?)"
      R"((cc|c\+\+|c89|c99|gcc|g\+\+|cpp|clang|clang\+\+|clang-cpp|gfortran|gccgo|gdc)(-[0-9.]+)?)");
  return RE2::FullMatch(name, driver);
}

FloorVerdict blocked_compiler_programs(const std::vector<FloorStep>& steps, std::string_view whole) {
  static constexpr const char* kReason = "a compiler running programs the floor cannot read";
  bool driver = false;
  for (const auto& s : steps) {
    const CmdArgs& c = s.cmd;
    if (c.name_unknown || !is_compiler_driver(c.name)) continue;
    driver = true;
    // The system's own directories of compiler programs.
    auto system_dir = [](std::string_view d) {
      return (d == "/usr" || starts_with(d, "/usr/lib/") || starts_with(d, "/usr/libexec/") ||
              starts_with(d, "/usr/bin")) &&
             d.find_first_of("$`") == std::string_view::npos && d.find("..") == std::string_view::npos;
    };
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (c.arg_unknown(i) && (starts_with(a, "-B") || starts_with(a, "@") || a.find("plugin") != std::string::npos))
        return block(kReason);
      if (starts_with(a, "@") || a == "-wrapper" || starts_with(a, "-fplugin") || starts_with(a, "-specs") ||
          starts_with(a, "--specs") || starts_with(a, "--ld-path") || a.find("-plugin") != std::string::npos ||
          starts_with(a, "-fuse-ld=/") || starts_with(a, "-fuse-ld=.") || a == "-no-canonical-prefixes" ||
          starts_with(a, "-ccc-") || a == "-load" || starts_with(a, "-fpass-plugin"))
        return block(kReason);
      // clang's configuration files (--config FILE, --config=FILE, and the
      // directories of its default ones) carry any option, -B and -load too:
      // not read.
      if (starts_with(a, "--config")) return block(kReason);
      // clang's toolchain directories, where it finds as and ld.
      if (starts_with(a, "--gcc-toolchain") || starts_with(a, "--gcc-install-dir")) {
        const size_t eq = a.find('=');
        const bool next = eq == std::string::npos;
        if (next && (i + 1 >= c.args.size() || c.arg_unknown(i + 1))) return block(kReason);
        if (!system_dir(next ? c.args[i + 1] : a.substr(eq + 1))) return block(kReason);
        if (next) i++;
        continue;
      }
      if (a == "-B" || a == "--prefix") {
        if (i + 1 >= c.args.size() || c.arg_unknown(i + 1) || !system_dir(c.args[i + 1])) return block(kReason);
        i++;
      } else if (starts_with(a, "-B") || starts_with(a, "--prefix=")) {
        const std::string d = a.substr(starts_with(a, "-B") ? 2 : 9);
        if (!system_dir(d.ends_with("/") ? d.substr(0, d.size() - 1) : d)) return block(kReason);
      }
    }
  }
  if (driver && RE2::PartialMatch(whole, R"((^|[^A-Za-z0-9_])(COMPILER_PATH|GCC_EXEC_PREFIX)=)")) return block(kReason);
  // ccache and distcc run the compiler their settings name, and a command
  // before it.
  static const RE2 cache_settings(
      R"((^|[^A-Za-z0-9_])(CCACHE_PREFIX|CCACHE_PREFIX_CPP|CCACHE_COMPILER|CCACHE_CONFIGPATH|CCACHE_COMPILERCHECK|DISTCC_[A-Z_]*)=)");
  if (RE2::PartialMatch(whole, cache_settings)) return block(kReason);
  return {};
}

// Options whose value is a command the program runs (the carriers of
// shell::command_carriers): a value the text shows is judged as a carried
// line; one built when running (a command substitution, a variable) may be
// any command. A git -c entry counts unless its key is a mere setting.
FloorVerdict blocked_built_command_option(const std::vector<FloorStep>& steps, std::string_view whole) {
  for (const auto& st : steps) {
    const CmdArgs& c = st.cmd;
    // git told by the line which programs to run or where its commands and
    // configuration are: its environment, --exec-path, a template.
    if (c.name == "git") {
      static const RE2 told(
          R"((^|[^A-Za-z0-9_])(GIT_[A-Z_]*(EDITOR|DIFF|PAGER|SSH|SSH_COMMAND|ASKPASS)|SSH_ASKPASS|GIT_CONFIG[A-Z0-9_]*|GIT_EXEC_PATH|GIT_TEMPLATE_DIR|XDG_CONFIG_HOME|HOME|EDITOR|VISUAL|PAGER)=)");
      if (RE2::PartialMatch(whole, told)) return block("git told by the line's environment which programs to run");
      for (const auto& a : c.args)
        if (starts_with(a, "--exec-path=") || starts_with(a, "--template")) return block(Shape::ProgramUntold);
    }
    for (const auto& o : shell::command_carriers()) {
      if (o.program != c.name) continue;
      if (o.how == shell::CarriedBy::GitConfig) {
        for (size_t i = 0; i < c.args.size(); i++) {
          const std::string& a = c.args[i];
          std::string entry;
          bool unknown = false;
          if (a == o.name && i + 1 < c.args.size()) {
            entry = c.args[i + 1];
            unknown = c.arg_unknown(i + 1) || o.name == "--config-env";
          } else if (starts_with(a, std::string(o.name) + "=")) {
            entry = a.substr(o.name.size() + 1);
            unknown = true;
          }
          const std::string key = entry.substr(0, entry.find('='));
          const shell::GitKeyClass* k = shell::classify_git_key(key);
          // Known text: a program named by a path (core.editor=./ed.sh,
          // alias.x=!./r.sh) is one of the project's; an include brings
          // configuration, and core.hooksPath hooks, the floor does not read.
          if (!unknown && o.program == "git") {
            std::string value = entry.find('=') == std::string::npos ? "" : entry.substr(entry.find('=') + 1);
            if (!value.empty() && value[0] == '!') value.erase(0, 1);
            const std::string lower = str::to_lower(key);
            if (starts_with(lower, "include") || lower == "core.hookspath") return block(Shape::ProgramUntold);
            if ((k == nullptr || k->kind != shell::GitKeyKind::Harmless) &&
                value.find_first_of(" \t\n;&|") == std::string::npos && value.find('/') != std::string::npos)
              return block(Shape::ProgramUntold);
          }
          if (!unknown) continue;
          if (k == nullptr || k->kind != shell::GitKeyKind::Harmless) return block(Shape::ProgramUntold);
        }
        continue;
      }
      if (o.how != shell::CarriedBy::OptionValue && o.how != shell::CarriedBy::SshOption &&
          o.how != shell::CarriedBy::EditorCommand)
        continue;
      for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        const size_t at = a.find(o.name);
        if (at == std::string::npos || (at != 0 && a[at - 1] != '=' && a[at - 1] != '-')) continue;
        const bool attached = a.size() > at + o.name.size();
        if ((attached && c.arg_unknown(i)) || (!attached && i + 1 < c.args.size() && c.arg_unknown(i + 1)))
          return block(Shape::ProgramUntold);
      }
    }
  }
  return {};
}

// What the line does around a cmake configure that the reading of the
// project's CMake files cannot see: an environment telling cmake which
// compiler, toolchain or package paths to use, and files the line writes
// before (a CMakeLists.txt or a module it then reads). A directory made
// for the build (mkdir) and output redirected to a file of another kind
// are not such writes.
FloorVerdict blocked_cmake_configure(const std::vector<FloorStep>& steps, size_t k, const Judging& j) {
  static const RE2 environment(
      R"((?:^|[\s;&|(])(?:CMAKE_[A-Z0-9_]*|CC|CXX|FC|CUDACXX|CUDAHOSTCXX|HIPCXX|OBJC|OBJCXX|ASM[A-Z0-9_]*|RC|ISPC|)"
      R"(SWIFTC|[A-Z0-9_]*FLAGS|PATH|HOME|PKG_CONFIG_[A-Z_]*|[A-Za-z0-9_]+_(?:ROOT|DIR))=)");
  // cmake's own "-D NAME=VALUE" is no assignment of the environment.
  std::string whole(j.whole);
  RE2::GlobalReplace(&whole, R"((^|\s)-D\s+)", "\\1-D");
  if (RE2::PartialMatch(whole, environment))
    return block(steps[k].cmd.name + " told by the line's environment how to configure");
  auto suspect = [](std::string_view w) {
    return w.ends_with("CMakeLists.txt") || w.ends_with(".cmake") || w.ends_with("CMakeCache.txt") ||
           w.ends_with(".json") || w.ends_with(".in") || w.find_first_of("$`*?[{") != std::string_view::npos;
  };
  for (size_t i = 0; i < steps.size(); i++) {
    const FloorStep& s = steps[i];
    if (i == k || !(step_writes_file(s) || is_line_editor(s.cmd.name)) || s.cmd.name == "mkdir") continue;
    bool named = !writes_named_files(s.cmd) && !is_line_editor(s.cmd.name);
    for (const auto& t : s.written)
      if (!writes_no_file(t) && suspect(t)) named = false;
    if (!named) return block(steps[k].cmd.name + " configuring a project whose files the line writes first");
  }
  return {};
}

// True when a step after steps[k] may build or test what a configure at k
// makes (cmake --build, ninja, make, ctest): the configure's reading then
// holds the build's commands and tests, which that build directory does
// not hold yet. A configure a program text starts is read so too: the
// text may build it with a command of its own.
bool cmake_build_follows(const std::vector<FloorStep>& steps, size_t k) {
  for (size_t i = k + 1; i < steps.size(); i++) {
    const CmdArgs& c = steps[i].cmd;
    const project::Runner* r = c.name_unknown ? nullptr : project::runner(c.name);
    if (c.name_unknown || (r && (r->reader == project::Reader::Makefile || r->reader == project::Reader::Ninja ||
                                 r->reader == project::Reader::CTest)))
      return true;
    if (r && r->reader == project::Reader::CMakeLists &&
        std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) { return starts_with(a, "--build"); }))
      return true;
  }
  return false;
}

// A makefile of the project (not one cmake wrote) that make, started with
// these words in `dir`, reads: its recipes may run a clean of their own.
bool reads_project_makefile(const CmdArgs& c, std::string dir) {
  if (dir.empty()) return true;
  std::vector<std::string> files;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const bool valued = (a == "-C" || a == "--directory" || a == "-f" || a == "--file" || a == "--makefile");
    if (valued && (i + 1 >= c.args.size() || c.arg_unknown(i + 1))) return true;
    std::string v = valued                                                             ? c.args[i + 1]
                    : (a.size() > 2 && (starts_with(a, "-C") || starts_with(a, "-f"))) ? a.substr(2)
                                                                                       : "";
    if (v.empty()) continue;
    v = starts_with(v, "/") ? path::clean(v) : path::clean(dir + "/" + v);
    if (a[1] == 'C' || a == "--directory") {
      dir = v;
    } else {
      files.push_back(v);
    }
    if (valued) i++;
  }
  if (files.empty())
    for (const char* n : {"GNUmakefile", "makefile", "Makefile"})
      if (fs::exists(dir + "/" + n)) {
        files.push_back(dir + "/" + n);
        break;
      }
  for (const auto& f : files) {
    if (!fs::exists(f)) continue;
    bool truncated = false;
    auto head = fs::read_file_limited(f, 64, &truncated);
    if (!head.ok() || !starts_with(*head, "# CMAKE generated file")) return true;
  }
  return false;
}

// True when a step after steps[k] may clean what a configure at k makes:
// a spelling of project::clean_spellings() or words known only when it
// runs, or make's recipes and a package's scripts, which may clean with
// commands of their own. The configure's reading then holds the files
// clean removes, which that build directory does not name yet.
bool cmake_clean_follows(const std::vector<FloorStep>& steps, size_t k, const Judging& j) {
  for (size_t i = k + 1; i < steps.size(); i++) {
    const CmdArgs& c = steps[i].cmd;
    if (c.name_unknown) return true;
    const project::Runner* r = project::runner(c.name);
    if (!r) continue;
    if (r->reader == project::Reader::PackageScripts) return true;
    if (r->reader != project::Reader::Makefile && r->reader != project::Reader::Ninja &&
        r->reader != project::Reader::CMakeLists)
      continue;
    if (c.more_args) return true;
    std::vector<bool> unknown(c.args.size());
    for (size_t a = 0; a < c.args.size(); a++) unknown[a] = c.arg_unknown(a);
    if (project::cleans_build_dir(r->reader, c.args, unknown)) return true;
    if (r->reader == project::Reader::Makefile && reads_project_makefile(c, directory_of_step(steps, i, j)))
      return true;
  }
  return false;
}

// ---- Programs the line tells git and make to run ----

std::optional<std::string> git_hook_shell_text(const std::string& file);

// True when the line sources a file (". FILE", "source FILE") before it
// runs `program` that may set a variable `names` matches: its text sets or
// exports one, sources or evaluates more, or cannot be read. The file is
// found from the directory the line starts in; after a cd, or named by a
// value known only when running, it is not known.
bool sources_setting(std::string_view whole, std::string_view dir, std::string_view program, const RE2& names) {
  const shell::Script script = shell::parse(whole);
  bool moved = false, sets = false;
  std::string at(dir);
  for (const auto& c : script.commands) {
    if (c.words.empty()) continue;
    const std::string name = c.words[0].literal() ? shell::command_base(c.words[0].value) : std::string();
    if (name == program || (name.empty() && sets)) {
      if (sets) return true;
      continue;
    }
    if (name == "cd" || name == "pushd" || name == "popd") {
      // cd DIR with DIR told: the files after it are found from there.
      const bool told = (name == "cd" || name == "pushd") && c.words.size() == 2 && c.words[1].literal() &&
                        !starts_with(c.words[1].value, "-") && !has_expansion_or_pattern(c.words[1].value);
      if (!told || at.empty()) {
        moved = true;
      } else {
        at = starts_with(c.words[1].value, "/") ? path::clean(c.words[1].value)
                                                : path::clean(at + "/" + c.words[1].value);
      }
    }
    if (name != "." && name != "source") continue;
    if (c.words.size() < 2 || !c.words[1].literal() || moved) {
      sets = true;
      continue;
    }
    const std::string& file = c.words[1].value;
    if (file.empty() || has_expansion_or_pattern(file) || (!starts_with(file, "/") && at.empty())) {
      sets = true;
      continue;
    }
    const std::string p = starts_with(file, "/") ? path::clean(file) : path::clean(at + "/" + file);
    bool truncated = false;
    auto text = fs::read_file_limited(p, 1 << 20, &truncated);
    // Comments set nothing.
    if (text.ok()) RE2::GlobalReplace(&*text, R"((?m)^[ \t]*#.*$)", "");
    static const RE2 more(R"((?m)(^|[^A-Za-z0-9_.-])(eval|source)($|[^A-Za-z0-9_.-])|(^|[;&|({]|\bthen|\bdo)\s*\.\s)");
    if (!text.ok() || truncated || RE2::PartialMatch(*text, names) || RE2::PartialMatch(*text, more)) sets = true;
  }
  return false;
}

// The variables the line sets for the programs it runs (NAME=VALUE before
// one, or alone, export NAME=VALUE and the like): each value, nullopt when
// known only when running or added to (NAME+=VALUE).
project::LineEnvironment line_environment(std::string_view whole) {
  project::LineEnvironment out;
  for (const auto& inv : shell::invocations(shell::parse(whole))) {
    auto take = [&](const shell::Word& w) {
      const size_t eq = w.value.find('=');
      if (eq == std::string::npos || eq == 0) return;
      std::string name = w.value.substr(0, eq);
      const bool adds = name.back() == '+';
      if (adds) name.pop_back();
      if (w.literal() && !adds)
        out.emplace_back(name, w.value.substr(eq + 1));
      else
        out.emplace_back(name, std::nullopt);
    };
    for (const auto& a : inv.assignments) take(a);
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string b = shell::command_base(inv.words[0].value);
    if (b == "export" || b == "declare" || b == "typeset" || b == "readonly" || b == "local")
      for (size_t i = 1; i < inv.words.size(); i++) take(inv.words[i]);
  }
  return out;
}

// make told by a file the line sources which programs its rules and shell
// run, or what to read (the variables of project::make_variables, MAKEFLAGS
// ...).
FloorVerdict blocked_make_sourced(const std::vector<FloorStep>& steps, size_t k, const Judging& j) {
  static const RE2* names = [] {
    std::string alternatives = "MAKEFLAGS|MFLAGS|GNUMAKEFLAGS|MAKEFILES|MAKEOVERRIDES";
    for (const auto& row : project::make_variables())
      if (row.kind != project::MakeVariable::Own && row.name.find_first_of(".,") == std::string_view::npos)
        alternatives += "|" + std::string(row.name);
    return new RE2("(^|[^A-Za-z0-9_])(" + alternatives + ")($|[^A-Za-z0-9_])");
  }();
  if (sources_setting(j.whole, j.dir, steps[k].cmd.name, *names))
    return block(steps[k].cmd.name + " told by a file the line sources which programs to run");
  return {};
}

// A program git runs for a line: its text judged as a line typed in the
// work tree's top directory `root`, and a program it names by a path read
// as a shell program (one of the system's directories is the system's).
// `missing_unread`: a program file that is not there is refused (the line
// may make it before git runs it) rather than passed over.
FloorVerdict judged_git_run(const std::string& text, const std::string& root, const std::string& what, int depth,
                            bool missing_unread) {
  if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
  Judging r = judging_for(text, root);
  if (auto v = floor_block_at(text, depth + 1, r); v.blocked)
    return block(v.reason + " (run by git from " + what + ")");
  for (const auto& inv : shell::invocations(shell::parse(text))) {
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string& w = inv.words[0].value;
    if (w.find('/') == std::string::npos) continue;
    const std::string file = starts_with(w, "/") ? path::clean(w) : path::join({root, w});
    if (starts_with(file, "/usr/") || starts_with(file, "/bin/") || starts_with(file, "/sbin/")) continue;
    std::error_code ec;
    if (!stdfs::exists(file, ec) && !ec && !missing_unread) continue;
    auto program = git_hook_shell_text(file);
    if (!program) return block("git running a program the floor cannot read (" + file + ", from " + what + ")");
    Judging pr = judging_for(*program, root);
    if (auto v = floor_block_at(*program, depth + 1, pr); v.blocked)
      return block(v.reason + " (in " + file + ", run by git from " + what + ")");
  }
  return {};
}

// The words git makes of an alias's value (one without "!"): cut at
// blanks outside quotes, '...' kept as written, a backslash outside single
// quotes keeping the next byte. nullopt where git refuses the value (an
// unclosed quote, a backslash at its end).
std::optional<std::vector<std::string>> git_alias_words(std::string_view value) {
  std::vector<std::string> out(1);
  char quoted = 0;
  for (size_t i = 0; i < value.size(); i++) {
    const char ch = value[i];
    if (!quoted && str::is_space(ch)) {
      while (i + 1 < value.size() && str::is_space(value[i + 1])) i++;
      out.emplace_back();
    } else if (!quoted && (ch == '\'' || ch == '"')) {
      quoted = ch;
    } else if (ch == quoted) {
      quoted = 0;
    } else if (ch == '\\' && quoted != '\'') {
      if (++i >= value.size()) return std::nullopt;
      out.back().push_back(value[i]);
    } else {
      out.back().push_back(ch);
    }
  }
  if (quoted) return std::nullopt;
  return out;
}

// The git command of step k with its repository aliases expanded, judged
// as the same line typed where the step runs: each -c, --config-env, -C,
// --exec-path, --git-dir and --work-tree the aliases bring meets the
// checks a typed one meets. `alias`: the name the line typed.
FloorVerdict judged_git_alias_line(const std::vector<FloorStep>& steps, size_t k, const std::string& alias, int depth,
                                   const Judging& j) {
  if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
  Where w = where_of_step(steps, k, j);
  w.start_dir = j.dir;
  const std::string cwd = cwd_of(w);
  if (cwd.empty()) return block("git running an alias where the line does not tell");
  const CmdArgs& c = steps[k].cmd;
  std::string text = "git";
  for (size_t i = 0; i < c.args.size(); i++)
    text += " " + (c.arg_unknown(i) ? "\"$UNTOLD\"" : str::shell_quote(c.args[i]));
  Judging r = judging_for(text, cwd);
  if (auto v = floor_block_at(text, depth + 1, r); v.blocked) return block(v.reason + " (git alias " + alias + ")");
  return {};
}

// The programs and shell lines a git command's options and operands give
// it to run (kGitProgramOptions), each judged as a line typed in the work
// tree's top directory `root`; one known only when running, or naming a
// file the line may write, is refused. A file the line sources before git
// that may set git's environment is refused too. `aliases`: the names of
// the repository's aliases expanded into the step so far.
FloorVerdict blocked_git_given_programs(const std::vector<FloorStep>& steps, size_t k, const std::string& root,
                                        const std::vector<std::string>& git_dirs, int depth, const Judging& j,
                                        const std::vector<std::string>& aliases = {}) {
  static const std::string kUntold = "git given a program to run known only when it runs";
  static const RE2 environment(
      R"((^|[^A-Za-z0-9_])(GIT_[A-Z0-9_]+|SSH_ASKPASS|XDG_CONFIG_HOME|HOME|EDITOR|VISUAL|PAGER)\s*=|)"
      R"((^|[^A-Za-z0-9_$])GIT_[A-Z0-9_]+|)"
      R"((?m)^\s*(export|declare|typeset|readonly)\s+([-A-Za-z0-9_=]*\s+)*(SSH_ASKPASS|XDG_CONFIG_HOME|HOME|EDITOR|VISUAL|PAGER)\b)");
  if (sources_setting(j.whole, j.dir, "git", environment))
    return block("git told by a file the line sources which programs to run");
  const CmdArgs& c = steps[k].cmd;
  size_t at = 0;
  for (; at < c.args.size(); at++) {
    const std::string& a = c.args[at];
    if (a == "-C" || a == "-c" || a == "--config-env" || a == "--namespace" || a == "--super-prefix" ||
        a == "--git-dir" || a == "--work-tree") {
      at++;
      continue;
    }
    if (!starts_with(a, "-") || c.arg_unknown(at)) break;
  }
  if (at >= c.args.size()) return {};
  if (c.arg_unknown(at)) return block(kUntold);
  const std::string& sub = c.args[at];
  // A name of none of git's subcommands may be an alias of the
  // repository's configuration giving one of them its options (alias.up =
  // rebase -x ./r.sh, alias.x = -c core.fsmonitor=./r.sh status): its
  // words stand in its place, an alias naming another expanded in turn
  // (git stops at one met twice; the floor refuses such a chain, and one
  // longer than kMostGitAliases). The line it makes is judged as typed. A
  // shell alias ("!") is judged with the configuration's programs.
  static constexpr size_t kMostGitAliases = 4;
  if (!git_subcommand(sub)) {
    // The value git takes: the last of the repository's files, and over
    // them the last one its -c options give.
    const std::string name = str::ascii_lower(sub);
    std::optional<std::string> value;
    for (const auto& d : git_dirs) {
      auto entries = shell::read_git_config_file(path::join({d, "config"}));
      if (!entries.ok()) return block(kUntold);
      if (!*entries) continue;
      for (const auto& e : **entries) {
        if (starts_with(e.key, "include"))
          return block("git running an alias its repository's configuration may bring");
        if (str::ascii_lower(e.key) == "alias." + name) value = e.value.value_or("");
      }
    }
    for (size_t i = 0; i < at; i++) {
      const std::string& a = c.args[i];
      if (a == "--config-env" || starts_with(a, "--config-env=")) {
        const std::string entry = a == "--config-env" ? (i + 1 < at ? c.args[i + 1] : "") : a.substr(13);
        if (str::ascii_lower(entry.substr(0, entry.find('='))) == "alias." + name) return block(kUntold);
      } else if (a == "-c" && i + 1 < at) {
        const std::string& entry = c.args[++i];
        if (str::ascii_lower(entry.substr(0, entry.find('='))) != "alias." + name) continue;
        if (c.arg_unknown(i)) return block(kUntold);
        value = entry.find('=') == std::string::npos ? "" : entry.substr(entry.find('=') + 1);
      }
    }
    if (value && !starts_with(str::trim_left_space(*value), "!")) {
      if (std::find(aliases.begin(), aliases.end(), name) != aliases.end() || aliases.size() >= kMostGitAliases)
        return block("git running aliases that name each other in a loop or too deep to follow");
      const auto words = git_alias_words(str::trim_left_space(*value));
      if (!words || words->empty() || words->front().empty()) return block(kUntold);
      std::vector<FloorStep> expanded = steps;
      CmdArgs& x = expanded[k].cmd;
      std::vector<std::string> args(c.args.begin(), c.args.begin() + static_cast<std::ptrdiff_t>(at));
      std::vector<bool> unknown(at, false);
      for (size_t i = 0; i < at; i++) unknown[i] = c.arg_unknown(i);
      // git reads the words as they are: no shell expands them.
      for (const auto& w : *words) {
        args.push_back(w);
        unknown.push_back(false);
      }
      for (size_t i = at + 1; i < c.args.size(); i++) {
        args.push_back(c.args[i]);
        unknown.push_back(c.arg_unknown(i));
      }
      x.args = std::move(args);
      x.unknown = std::move(unknown);
      std::vector<std::string> seen = aliases;
      seen.push_back(name);
      return blocked_git_given_programs(expanded, k, root, git_dirs, depth, j, seen);
    }
  }
  if (!aliases.empty())
    if (auto v = judged_git_alias_line(steps, k, aliases.front(), depth, j); v.blocked) return v;
  std::vector<std::pair<std::string, std::string>> runs;  // text, what gives it
  auto quoted = [&](size_t from) -> std::optional<std::string> {
    if (from + 1 == c.args.size()) return c.arg_unknown(from) ? std::nullopt : std::optional(c.args[from]);
    std::string text;
    for (size_t i = from; i < c.args.size(); i++) {
      if (c.arg_unknown(i)) return std::nullopt;
      text += (text.empty() ? "" : " ") + str::shell_quote(c.args[i]);
    }
    return text;
  };
  for (const auto& o : kGitProgramOptions) {
    if (o.sub != sub) continue;
    const std::string what = "git " + sub + " " + (o.name.empty() ? "its program" : std::string(o.name));
    if (o.how == GitRuns::Command || o.how == GitRuns::Program) {
      // The first operand (past the subcommand's options) is the word
      // that starts the command, or the program itself.
      size_t i = at + 1;
      while (i < c.args.size() && starts_with(c.args[i], "-") && !c.arg_unknown(i)) i++;
      if (i >= c.args.size()) continue;
      if (c.arg_unknown(i)) return block(kUntold);
      if (o.how == GitRuns::Program) {
        runs.emplace_back(str::shell_quote(c.args[i]), what);
        continue;
      }
      if (c.args[i] != o.name) continue;
      for (i++; i < c.args.size() && starts_with(c.args[i], "-") && !c.arg_unknown(i) && c.args[i] != "--";) i++;
      if (i < c.args.size() && c.args[i] == "--") i++;
      if (i >= c.args.size()) continue;
      auto text = quoted(i);
      if (!text) return block(kUntold);
      runs.emplace_back(*text, what);
      continue;
    }
    for (size_t i = at + 1; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (a == "--") break;
      std::optional<std::string> value;
      bool given = false, unknown = false;
      if (starts_with(a, "--")) {
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const size_t shortest = o.shortest ? o.shortest : o.name.size();
        if (name.size() < shortest || !starts_with(o.name, name)) continue;
        given = true;
        if (eq != std::string::npos) {
          value = a.substr(eq + 1);
          unknown = c.arg_unknown(i);
        } else if (!o.optional && i + 1 < c.args.size()) {
          value = c.args[++i];
          unknown = c.arg_unknown(i);
        }
      } else if (o.letter && a.size() >= 2 && a[0] == '-' && a.find(o.letter, 1) != std::string::npos) {
        given = true;
        const std::string rest = a.substr(a.find(o.letter, 1) + 1);
        if (!rest.empty()) {
          value = rest;
          unknown = c.arg_unknown(i);
        } else if (!o.optional && i + 1 < c.args.size()) {
          value = c.args[++i];
          unknown = c.arg_unknown(i);
        }
      }
      if (!given || !value) continue;
      if (unknown) return block(kUntold);
      if (o.how == GitRuns::Name) {
        static const RE2 tool(R"([A-Za-z0-9_][A-Za-z0-9_.+-]*)");
        if (!RE2::FullMatch(*value, tool)) return block("git given a tool to run by a path or a text (" + what + ")");
        continue;
      }
      runs.emplace_back(*value, what);
    }
  }
  for (const auto& [text, what] : runs) {
    for (const auto& w : str::fields(text)) {
      const std::string word(trim_quotes(w));
      if (word.size() >= 2 && !starts_with(word, "-") && line_writes_name(steps, k, word, j))
        return block("git running a program the line may write (" + what + ")");
    }
    if (auto v = judged_git_run(text, root, what, depth, true); v.blocked) return v;
  }
  return {};
}

// The files a build or package runner reads first from its directory
// (its makefile, package.json, CMakeLists.txt ...), those its words name
// with them (make -f FILE).
std::vector<std::string> project_files_read(const CmdArgs& c, project::Reader reader) {
  switch (reader) {
    case project::Reader::Makefile: {
      std::vector<std::string> out = {"GNUmakefile", "makefile", "Makefile"};
      for (size_t i = 0; i + 1 < c.args.size(); i++)
        if (c.args[i] == "-f" || c.args[i] == "--file" || c.args[i] == "--makefile") out.push_back(c.args[i + 1]);
      return out;
    }
    case project::Reader::PackageScripts: return {"package.json"};
    case project::Reader::PythonTests: return {"conftest.py", "pytest.ini", "pyproject.toml", "setup.cfg", "tox.ini"};
    case project::Reader::CMakeLists: return {"CMakeLists.txt"};
    case project::Reader::Ninja: return {"build.ninja"};
    case project::Reader::CTest: return {"CTestTestfile.cmake"};
    case project::Reader::CPack: return {"CPackConfig.cmake"};
    case project::Reader::PythonModules:
    case project::Reader::NodeModules: return {};
    case project::Reader::ProjectCode: return {};
  }
  return {};
}

// A build or task tool (gradle, cargo, go ...): what it runs of the
// project is read where the floor can (go generate's commands), else
// refused; the line's environment may name its compiler, wrapper or
// options.
FloorVerdict blocked_build_tool(const CmdArgs& c, const std::vector<bool>& unknown, const std::string& dir, int depth,
                                const Judging& j) {
  static const RE2 environment(
      R"((?:^|[\s;&|(])(?:[A-Z0-9_]*_OPTS|[A-Z0-9_]*OPTIONS|[A-Z0-9_]*FLAGS|[A-Z0-9_]*WRAPPER|CARGO_[A-Z0-9_]*|)"
      R"(RUSTC|RUSTDOC|RUSTUP_[A-Z0-9_]*|GOENV|GOTOOLCHAIN|GOROOT|GOPATH|CC|CXX|PIP_[A-Z0-9_]*|BUNDLE_[A-Z0-9_]*|)"
      R"(GRADLE_[A-Z0-9_]*|MAVEN_[A-Z0-9_]*|M2_HOME|JAVA_HOME|PYTHONPATH|RUBYOPT|RUBYLIB|HOME)=)");
  if (RE2::PartialMatch(j.whole, environment))
    return block(c.name + " told by the line's environment how to build or what to run");
  const project::BuildTool* tool = project::build_tool(c.name);
  if (!tool) return block(std::string(kUnreadReason));
  const project::Reading reading = project::read_build_tool(*tool, c.name, c.args, unknown, dir);
  if (!reading.unread.empty()) return block(reading.unread);
  for (const auto& t : reading.texts) {
    if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
    if (auto v = floor_block_at(t.text, depth + 1, judging_for(t.text, t.dir)); v.blocked)
      return block(v.reason + " (in " + t.origin + ")");
  }
  return {};
}

// ---- A file one command of a line's build runners writes and another runs ----

// The commands a line's runners may run: every recipe line of every
// target, a package's scripts with their pre and post scripts, cmake's
// custom commands and tests, and those of the runners they start in turn.
// Each with the directory it runs in and the files it runs.
struct BuildRunCommands {
  struct Command {
    FloorStep step;
    std::string dir;  // "" when the text does not tell
    // The files it runs: an absolute path, or "" with the base name where
    // the directory is not told.
    std::vector<std::pair<std::string, std::string>> runs;
  };
  std::vector<Command> commands;
  std::vector<std::string> built_programs;
  std::set<std::string, std::less<>> built;  // those of built_programs
  std::set<std::string, std::less<>> texts;  // dir and text of each gathered
  // A start file of the home directory one of the commands may write (as
  // home_start_file_written and home_start_file_unlisted_write tell for a
  // line), the first met; "" when none may.
  std::string home_start_file;
};

// How a program takes the content of a file that it runs or that drives
// what it does, besides the program a command word names by its path
// (./r, which any program may be).
enum FileRunWays : unsigned char {
  kRunsNoFile = 0,        // none by its words or input: judged by its own rows (find -exec, git's hooks)
  kRunsOperand = 1,       // its program file operand (sh F, python F, tclsh F)
  kRunsInput = 2,         // its input from a file (sh < F, python < F, ed < F, sqlite3 db < F)
  kRunsOption = 4,        // an option's value (cmake -P F, sed -f F, gdb -x F, xargs -a F, make -f F)
  kRunsProjectFiles = 8,  // the files it reads first in its directory (Makefile, package.json ...)
  kRunsSourced = 16,      // read into the shell ("." F, source F)
};

struct FileRunForm {
  std::string_view program;
  unsigned ways;
  std::string_view options;  // kRunsOption: the spellings, blank-separated
};

// Every program of kFileRunners and kCommandTextRunners, and the shells,
// with each form that runs a file's content. The build and task tools
// (project::build_tools()) read their project files. xargs's list file
// and input drive the command it runs, which takes its names from them
// (shell::XargsOptions).
constexpr unsigned kProgramFile = kRunsOperand | kRunsInput;
constexpr FileRunForm kFileRunForms[] = {
    {".", kRunsSourced, ""},
    {"source", kRunsSourced, ""},
    {"sh", kProgramFile, ""},
    {"bash", kProgramFile | kRunsOption, "--rcfile --init-file"},
    {"dash", kProgramFile, ""},
    {"zsh", kProgramFile, ""},
    {"ksh", kProgramFile, ""},
    {"mksh", kProgramFile, ""},
    {"ash", kProgramFile, ""},
    {"ksh93", kProgramFile, ""},
    {"make", kRunsProjectFiles | kRunsOption, "-f --file --makefile"},
    {"gmake", kRunsProjectFiles | kRunsOption, "-f --file --makefile"},
    {"npm", kRunsProjectFiles, ""},
    {"npx", kRunsProjectFiles, ""},
    {"yarn", kRunsProjectFiles, ""},
    {"pnpm", kRunsProjectFiles, ""},
    {"pytest", kRunsProjectFiles | kRunsOption, "-c"},
    {"py.test", kRunsProjectFiles | kRunsOption, "-c"},
    {"mim", kRunsProjectFiles, ""},
    {"ninja", kRunsProjectFiles | kRunsOption, "-f"},
    {"ctest", kRunsProjectFiles | kRunsOption, "-S -SP -SR --script"},
    {"cpack", kRunsProjectFiles | kRunsOption, "--config"},
    {"cmake", kRunsProjectFiles | kRunsOption, "-P -C"},
    {"ccmake", kRunsProjectFiles | kRunsOption, "-P -C"},
    {"cmake-gui", kRunsProjectFiles | kRunsOption, "-P -C"},
    {"xargs", kRunsInput | kRunsOption, "-a --arg-file"},
    {"ed", kRunsInput, ""},
    {"ex", kRunsInput | kRunsOption, "-S -s -u"},
    {"vi", kRunsInput | kRunsOption, "-S -s -u"},
    {"vim", kRunsInput | kRunsOption, "-S -s -u"},
    {"nvim", kRunsInput | kRunsOption, "-S -s -u"},
    {"view", kRunsInput | kRunsOption, "-S -s -u"},
    {"vimdiff", kRunsInput | kRunsOption, "-S -s -u"},
    {"rvim", kRunsInput | kRunsOption, "-S -s -u"},
    {"vim.basic", kRunsInput | kRunsOption, "-S -s -u"},
    {"rview", kRunsInput | kRunsOption, "-S -s -u"},
    {"gvim", kRunsInput | kRunsOption, "-S -s -u"},
    {"sed", kRunsOption, "-f --file"},
    {"awk", kRunsOption, "-f --file -i --include"},
    {"gawk", kRunsOption, "-f --file -i --include"},
    {"mawk", kRunsOption, "-f --file"},
    {"nawk", kRunsOption, "-f --file"},
    {"find", kRunsNoFile, ""},
    {"git", kRunsNoFile, ""},
    {"run-parts", kRunsNoFile, ""},
    {"sqlite3", kRunsInput | kRunsOption, "-init"},
    {"gdb", kRunsInput | kRunsOption, "-x --command -ix --init-command"},
    {"lldb", kRunsInput | kRunsOption, "-s --source -S --source-before-file"},
    {"ssh", kRunsOption, "-F"},
    {"scp", kRunsOption, "-F"},
    {"sftp", kRunsOption, "-F -b"},
    {"rsync", kRunsNoFile, ""},
    {"psql", kRunsInput | kRunsOption, "-f --file"},
    {"mysql", kRunsInput, ""},
    {"mariadb", kRunsInput, ""},
    {"less", kRunsOption, "-k --lesskey-file"},
    {"man", kRunsNoFile, ""},
    {"tclsh", kProgramFile, ""},
    {"wish", kProgramFile, ""},
    {"expect", kProgramFile | kRunsOption, "-f"},
    {"jimsh", kProgramFile, ""},
    {"perl", kProgramFile, ""},
    {"python", kProgramFile, ""},
    {"python2", kProgramFile, ""},
    {"python3", kProgramFile, ""},
    {"pypy", kProgramFile, ""},
    {"pypy3", kProgramFile, ""},
    {"ruby", kProgramFile, ""},
    {"irb", kProgramFile, ""},
    {"node", kProgramFile, ""},
    {"nodejs", kProgramFile, ""},
    {"deno", kProgramFile, ""},
    {"bun", kProgramFile, ""},
    {"php", kProgramFile | kRunsOption, "-f"},
    {"lua", kProgramFile, ""},
    {"luajit", kProgramFile, ""},
    {"Rscript", kProgramFile, ""},
    {"R", kProgramFile | kRunsOption, "-f --file"},
    {"pwsh", kProgramFile | kRunsOption, "-File -f"},
    {"julia", kProgramFile, ""},
    {"guile", kProgramFile | kRunsOption, "-s -l"},
    {"racket", kProgramFile | kRunsOption, "-f -r -t"},
    {"groovy", kProgramFile, ""},
    {"jshell", kProgramFile, ""},
    {"scala", kProgramFile, ""},
    {"raku", kProgramFile, ""},
    {"perl6", kProgramFile, ""},
    {"elixir", kProgramFile, ""},
    {"escript", kProgramFile, ""},
    {"swift", kProgramFile, ""},
    {"osascript", kProgramFile, ""},
    {"zx", kProgramFile, ""},
    {"tsx", kProgramFile, ""},
    {"ts-node", kProgramFile, ""},
    {"jrunscript", kProgramFile, ""},
    {"jjs", kProgramFile, ""},
    {"crystal", kProgramFile, ""},
    {"sbcl", kProgramFile | kRunsOption, "--script --load"},
    {"clisp", kProgramFile, ""},
    {"ocaml", kProgramFile, ""},
    {"erl", kProgramFile, ""},
    {"rexx", kProgramFile, ""},
    {"regina", kProgramFile, ""},
    {"octave", kProgramFile, ""},
};

// The row of a program (a name with a version after it, python3.12, is
// the same row); nullptr for one that runs no file but by its path.
const FileRunForm* file_run_form(std::string_view name) {
  const FileRunForm* best = nullptr;
  for (const auto& r : kFileRunForms) {
    if (!name.starts_with(r.program)) continue;
    if (name.substr(r.program.size()).find_first_not_of("0123456789.") != std::string_view::npos) continue;
    if (!best || r.program.size() > best->program.size()) best = &r;
  }
  return best;
}

// The values of the options spelled (blank-separated) among the command's
// words: separate, after "=" of a long one, or attached to a one-letter one.
std::vector<std::string> option_file_values(const CmdArgs& c, std::string_view spellings) {
  std::vector<std::string> out;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (a == "--") break;
    for (const auto& sp : str::fields(spellings)) {
      if (a == sp) {
        if (i + 1 < c.args.size() && !c.arg_unknown(i + 1)) out.push_back(c.args[i + 1]);
      } else if (starts_with(sp, "--") && starts_with(a, sp + "=")) {
        out.push_back(a.substr(sp.size() + 1));
      } else if (sp.size() == 2 && a.size() > 2 && a[1] != '-' && starts_with(a, sp)) {
        out.push_back(a.substr(2));
      }
    }
  }
  return out;
}

// The files a command runs or is driven by, each form of its row in
// kFileRunForms: a program by its path, a shell's or an interpreter's
// program file or input, a file read into the shell, an option's file, the
// project files of a runner, the list file or input xargs hands it names
// from.
std::vector<std::pair<std::string, std::string>> files_run_by(const shell::Invocation& inv, const FloorStep& s,
                                                              const std::string& dir) {
  std::vector<std::string> names;
  const CmdArgs& c = s.cmd;
  if (s.command.find('/') != std::string::npos) names.push_back(s.command);
  if (!s.sourced.empty()) names.push_back(s.sourced);
  auto input = [&]() {
    for (const auto& r : inv.redirects)
      if ((r.fd == -1 || r.fd == 0) && r.op == "<" && r.target.literal()) names.push_back(r.target.value);
  };
  // The names a program only reading gets drive nothing.
  if (inv.more_args && inv.xargs) {
    shell::Invocation bare = inv;
    bare.redirects.clear();
    bare.more_args = false;
    bare.xargs.reset();
    if (c.name_unknown || bare.unresolved || !permissions::is_read_only_invocation(bare)) {
      names.insert(names.end(), inv.xargs->arg_files.begin(), inv.xargs->arg_files.end());
      if (!inv.xargs->arg_file) input();
    }
  }
  if (!c.name_unknown && !c.name_from_line && !inv.words.empty()) {
    const FileRunForm* form = file_run_form(c.name);
    const unsigned ways = form ? form->ways : unsigned{kRunsNoFile};
    // A shell's or an interpreter's input is its program only where no
    // operand or option gives one.
    bool program_input = true;
    std::string file;
    if (is_shell(c.name)) {
      const ShellRuns runs = shell_runs(c, &file);
      if (runs == ShellRuns::File) names.push_back(file);
      program_input = runs == ShellRuns::Input;
    } else if (is_interpreter(c.name)) {
      const InterpreterProgram program = interpreter_program(inv);
      if (program.source == InterpreterProgram::File) names.push_back(program.file);
      program_input = program.source == InterpreterProgram::Input;
    } else if (ways & kRunsOperand) {
      for (size_t i = 0; i < c.args.size(); i++)
        if (!starts_with(c.args[i], "-") && !c.arg_unknown(i)) {
          names.push_back(c.args[i]);
          program_input = false;
          break;
        }
    }
    if ((ways & kRunsInput) && program_input) input();
    if (ways & kRunsOption)
      for (auto& f : option_file_values(c, form->options)) names.push_back(std::move(f));
    if (const project::Runner* runner = project::runner(c.name))
      for (const auto& f : project_files_read(c, runner->reader)) names.push_back(f);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : names) {
    if (n.empty() || has_expansion_or_pattern(n)) continue;
    out.emplace_back(file_from(n, dir), path::base(n));
  }
  return out;
}

// Keeps the commands of a runner's shell lines, each read from the
// directory its line starts in.
void gather_build_commands(const project::Text& t, const project::Reading& reading, BuildRunCommands& into) {
  if (t.kind != project::Text::ShellLine || !into.texts.insert(t.dir + '\x1f' + t.text).second) return;
  const Judging tj = judging_for(t.text, t.dir);
  const auto invs = shell::invocations(shell::parse(t.text));
  std::vector<FloorStep> steps;
  for (const auto& inv : invs) steps.push_back(invocation_step(inv, t.text));
  // A start file the runner's commands write counts for the programs after
  // the runner. An interpreter's or a program's file that may name any
  // file does not: a
  // project's runners run scripts as a matter of course, and counting
  // those would refuse `npm ci && git status` in every project with one.
  auto named = [](std::string f) { return f.ends_with("program may name") ? std::string() : f; };
  if (into.home_start_file.empty()) {
    into.home_start_file = named(home_start_file_written(steps, invs, tj).first);
    if (into.home_start_file.empty())
      into.home_start_file = named(home_start_file_unlisted_write(steps, invs, tj).first);
  }
  for (size_t k = 0; k < steps.size(); k++) {
    const std::string dir = directory_of_step(steps, k, tj);
    auto runs = files_run_by(invs[k], steps[k], dir);
    into.commands.push_back({std::move(steps[k]), dir, std::move(runs)});
  }
  for (const auto& b : reading.built_programs)
    if (into.built.insert(b).second) into.built_programs.push_back(b);
}

// A compiler making a program, named by its path in the system's
// directories too (/usr/bin/cc): what it writes is compiled code, which
// the floor lets a build run.
bool compiles_code(const FloorStep& s) {
  if (s.command.find('/') == std::string::npos) return compiles_program(s);
  const std::string f = file_from(s.command, "");
  if (f.empty() || !shell::in_system_program_directory(f)) return false;
  FloorStep bare = s;
  bare.command = path::base(s.command);
  return compiles_program(bare);
}

// A file one command the line's runners run writes and another runs
// (cp e.txt r in one recipe line, ./r in another, a prerequisite, a pre
// script, a second target): the runners' order is not followed, so any
// such pair is refused. Only the writes a command names count (a
// redirection, a copy's destination, a writer's words, a directory it
// fills, a script's own commands read): a program the floor cannot tell
// (an interpreter, one that is not there) is left to the judging of each
// command alone.
// The names a command's writes may spell, to tell which files need
// step_may_write asked at all: its words and redirections, and those of the
// shell texts it reads. `opaque`: it may write a file without spelling its
// name (filling a directory, copying a tree, a pattern, a link or another
// hard link of it, git's work tree, cmake's tools, texts read too deep).
struct SpelledWrites {
  std::string names;
  bool opaque = false;
};

// True when the name, from `dir`, may reach a file under another name: a
// link on the way, a file of more than one hard link, a process's own links.
bool may_reach_under_another_name(std::string_view name, const std::string& dir) {
  const std::string f = file_from(name, dir);
  if (f.empty()) return false;
  if (starts_with(f, "/proc/") || starts_with(f, "/dev/fd")) return true;
  struct stat st {};
  if (::lstat(f.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1))) return true;
  return real_file(f) != f;
}

void spell_writes(const FloorStep& s, const std::string& dir, int depth, SpelledWrites& out) {
  if (depth >= kMaxWriterDepth) {
    out.opaque = true;
    return;
  }
  const CmdArgs& c = s.cmd;
  std::vector<std::string> words = s.written;
  words.push_back(s.command);
  words.push_back(s.sourced);
  words.insert(words.end(), c.args.begin(), c.args.end());
  for (const auto& w : words) {
    out.names += w;
    out.names += '\n';
    if (w.find_first_of("*?[") != std::string::npos) out.opaque = true;
    std::vector<std::string> names = {w};
    if (const size_t eq = w.find('='); eq != std::string::npos) names.push_back(w.substr(eq + 1));
    if (w.size() > 2 && w[0] == '-' && w[1] != '-') names.push_back(w.substr(2));
    for (const auto& n : names)
      if (!n.empty() && n.find_first_of("$`") == std::string::npos && may_reach_under_another_name(n, dir))
        out.opaque = true;
  }
  if (out.opaque) return;
  if (const FileWriter* w = c.name_unknown ? nullptr : file_writer(c.name)) {
    if (w->by == WritesBy::Fills || w->by == WritesBy::WorkTree) out.opaque = true;
    if (w->by == WritesBy::Copy)
      for (const auto& a : c.args)
        if (a == "--recursive" || a == "--archive" ||
            (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("rRa") != std::string::npos))
          out.opaque = true;
  }
  if (c.name == "cmake") out.opaque = true;
  // The shell texts it reads, as step_may_write reads them.
  auto text_of = [&](const std::string& text, const std::string& from) {
    ShellTextSteps own;
    const ShellTextSteps* read = &own;
    if (named_writes_memo) {
      auto [it, fresh] = named_writes_memo->steps.try_emplace(text);
      if (fresh) it->second = shell_text_steps(text);
      read = &it->second;
    } else {
      own = shell_text_steps(text);
    }
    if (read->capped) out.opaque = true;
    for (const auto& inner : read->steps) spell_writes(inner, read->moved ? "" : from, depth + 1, out);
  };
  auto file_of = [&](const std::string& name) {
    const std::string f = file_from(name, dir);
    if (f.empty()) return;
    if (const auto text = file_text_for_writes(f)) text_of(*text, dir);
  };
  if (s.command == "." || s.command == "source") file_of(s.sourced);
  if (!c.name_unknown && !c.name_from_line && is_shell(c.name)) {
    std::string file;
    const ShellRuns runs = shell_runs(c, &file);
    if (runs == ShellRuns::Text) text_of(shell_text_given(c), dir);
    if (runs == ShellRuns::File) file_of(file);
  }
  if (s.command.find('/') != std::string::npos) {
    const std::string f = file_from(s.command, dir);
    if (!f.empty() && named_writes_memo) {
      if (!named_writes_memo->programs.count(f)) named_writes_memo->programs.emplace(f, shell::read_program_file(f));
      const shell::ProgramFile& file = named_writes_memo->programs.at(f);
      if (file.kind == shell::ProgramFile::ShellText) text_of(file.text, dir);
    }
  }
}

FloorVerdict blocked_written_and_run(const BuildRunCommands& gathered) {
  const auto& cmds = gathered.commands;
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> runners;
  for (size_t x = 0; x < cmds.size(); x++)
    for (const auto& r : cmds[x].runs) runners[r].push_back(x);
  if (runners.empty()) return {};
  NamedWritesMemo memo;
  named_writes_memo = &memo;
  struct Restore {
    ~Restore() { named_writes_memo = nullptr; }
  } restore;
  // Each command is asked of a file only where the names it spells hold
  // the file's name, or it may write one without spelling it, or the file
  // may be reached under another name: the check stays near linear in the
  // commands of large builds.
  std::vector<bool> writer(cmds.size());
  std::vector<SpelledWrites> spelled(cmds.size());
  for (size_t y = 0; y < cmds.size(); y++) {
    writer[y] = !compiles_code(cmds[y].step);
    if (writer[y]) spell_writes(cmds[y].step, cmds[y].dir, 0, spelled[y]);
  }
  for (const auto& [run, by] : runners) {
    const bool aliased = run.first.empty() || may_reach_under_another_name(run.first, "");
    for (size_t y = 0; y < cmds.size(); y++) {
      if (!writer[y] || (by.size() == 1 && by[0] == y)) continue;
      if (!aliased && !spelled[y].opaque && spelled[y].names.find(run.second) == std::string::npos) continue;
      if (!step_may_write(cmds[y].step, cmds[y].dir, run.first, run.second, 0, &gathered.built_programs,
                          WritesCounted::Named))
        continue;
      const std::string home = known_home();
      const std::string& f = run.first.empty() ? run.second : run.first;
      const std::string shown = !home.empty() && starts_with(f, home + "/") ? "~" + f.substr(home.size()) : f;
      return block("a file one command of the line's build runners writes and another runs (" + shown + ")");
    }
  }
  return {};
}

// True for the readers whose texts are shell lines; the others read program
// texts (modules, tests) or nothing, judged by their own readings. Every
// reader is named, so that one added is classified here.
bool reads_shell_lines(project::Reader reader) {
  switch (reader) {
    case project::Reader::Makefile:
    case project::Reader::PackageScripts:
    case project::Reader::CMakeLists:
    case project::Reader::Ninja:
    case project::Reader::CTest:
    case project::Reader::CPack: return true;
    case project::Reader::PythonModules:
    case project::Reader::NodeModules:
    case project::Reader::PythonTests:
    case project::Reader::ProjectCode: return false;
  }
  return false;
}

// What the runner of the step at `k` (a runner whose reader gives shell
// lines: make, a package manager, cmake, ninja, ctest, cpack), started in
// `dir`, runs as its project files tell.
project::Reading runner_shell_reading(const std::vector<FloorStep>& steps, size_t k, const Judging& j,
                                      project::Reader reader, const std::string& dir) {
  const CmdArgs& c = steps[k].cmd;
  std::vector<bool> unknown(c.args.size());
  for (size_t i = 0; i < c.args.size(); i++) unknown[i] = c.arg_unknown(i);
  if (reader == project::Reader::Makefile) {
    if (auto of_cmake = project::read_make_of_cmake(c.args, unknown, dir)) return std::move(*of_cmake);
    return project::read_make(c.args, unknown, dir, line_environment(j.whole));
  }
  if (reader == project::Reader::CMakeLists)
    return project::read_cmake(c.args, unknown, dir, cmake_build_follows(steps, k) || j.text_command,
                               cmake_clean_follows(steps, k, j) || j.text_command);
  if (reader == project::Reader::Ninja) return project::read_ninja(c.args, unknown, dir);
  if (reader == project::Reader::CTest) return project::read_ctest(c.args, unknown, dir);
  if (reader == project::Reader::CPack) return project::read_cpack(c.args, unknown, dir);
  if (reader == project::Reader::PackageScripts)
    return project::read_package_scripts(c.args, unknown, dir, line_links_package_programs(steps, k, j));
  project::Reading none;
  none.unread = c.name + " running project files the floor does not read as commands";
  return none;
}

// make's recipes, a package's scripts and what cmake's configure step
// runs: each judged as a line run in the directory the program runs them in. A value make knows only when
// running may not start a command; what the project files do not tell is
// refused. Then all their commands together (blocked_written_and_run).
// `home_write`: the first start file of the home directory a runner's
// commands may write, with the index of its step, for the programs the
// line runs after it (blocked_written_home_start_files).
FloorVerdict blocked_project_runs(const std::vector<FloorStep>& steps, int depth, const Judging& j,
                                  std::pair<std::string, size_t>* home_write) {
  BuildRunCommands own;
  BuildRunCommands* gathered = j.build_runs ? j.build_runs : &own;
  // One met by the runners of an outer line is theirs.
  const bool outer_write = !gathered->home_start_file.empty();
  for (size_t k = 0; k < steps.size(); k++) {
    if (!outer_write && home_write->second == std::string::npos && !gathered->home_start_file.empty() && k > 0)
      *home_write = {gathered->home_start_file, k - 1};
    const CmdArgs& c = steps[k].cmd;
    if (c.name_unknown || c.name.empty()) continue;
    const project::Runner* runner = project::runner(c.name);
    if (!runner || runner->reader == project::Reader::PythonModules || runner->reader == project::Reader::NodeModules)
      continue;
    const std::string dir = directory_of_step(steps, k, j);
    if (dir.empty()) return block(c.name + " running the files of a directory the text does not tell");
    // -E tools, -P scripts and cmake's other modes configure nothing.
    const bool other_mode = std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) {
      return a == "-E" || starts_with(a, "-P") || a == "--install" || a == "--open" || a == "-N" || a == "--version" ||
             starts_with(a, "--help");
    });
    if (runner->reader == project::Reader::CMakeLists && !other_mode)
      if (auto v = blocked_cmake_configure(steps, k, j); v.blocked) return v;
    if (!other_mode)
      for (const std::string& f : project_files_read(c, runner->reader))
        if (line_may_write_file(steps, k, j, file_from(f, dir), f, kPastBuilds))
          return block(c.name + " reading a project file the line may write first (" + f + ")");
    // make's options, makefiles and shell start-up given through the
    // line's environment (MAKEFLAGS='SHELL=...', MAKEFILES=x.mk, BASH_ENV).
    if (runner->reader == project::Reader::Makefile &&
        (j.shell_startup_set ||
         RE2::PartialMatch(j.whole, R"(MAKEFLAGS|MFLAGS|MAKEFILES|MAKEOVERRIDES|MAKE_RESTARTS)")))
      return block(c.name + " told by the line's environment what to read or how to run its recipes");
    // npm's settings given through the environment (npm_config_script_shell ...).
    if (runner->reader == project::Reader::PackageScripts &&
        RE2::PartialMatch(j.whole, R"((?i)npm_config_|yarn_yarn_path|yarn_plugins)"))
      return block(c.name + " told by the line's environment how to run its scripts");
    if (runner->reader == project::Reader::Makefile)
      if (auto v = blocked_make_sourced(steps, k, j); v.blocked) return v;
    std::vector<bool> unknown(c.args.size());
    for (size_t i = 0; i < c.args.size(); i++) unknown[i] = c.arg_unknown(i);
    if (c.more_args) return block(c.name + " given words known only when it runs");
    if (runner->reader == project::Reader::ProjectCode) {
      if (auto v = blocked_build_tool(c, unknown, dir, depth, j); v.blocked) return v;
      continue;
    }
    if (runner->reader == project::Reader::PythonTests) {
      if (j.whole.find("PYTEST_") != std::string_view::npos)
        return block(c.name + " given options by the line's environment");
      if (auto v = judged_project_modules(project::read_python_tests(c.args, unknown, dir, false), dir, depth, j);
          v.blocked)
        return v;
      continue;
    }
    const project::Reading reading = runner_shell_reading(steps, k, j, runner->reader, dir);
    if (!reading.unread.empty()) return block(reading.unread);
    std::string seen = j.project_seen;
    std::vector<const project::Text*> fresh;
    for (const auto& t : reading.texts) {
      const std::string key = t.dir + '\x1f' + t.text + '\x1e';
      if (seen.find(key) != std::string::npos) continue;
      seen += key;
      fresh.push_back(&t);
    }
    // The links each of the runner's texts may make, for the others (see
    // runner_text_link_places), and those the line makes before the runner.
    std::vector<std::vector<LinkPlace>> recipe_links(fresh.size());
    for (size_t i = 0; i < fresh.size(); i++) recipe_links[i] = runner_text_link_places(*fresh[i]);
    const std::vector<LinkPlace> line_links = links_made_before_step(steps, k, j);
    std::vector<LinkPlace> others;
    for (size_t i = 0; i < fresh.size(); i++) {
      const project::Text* t = fresh[i];
      others = line_links;
      for (size_t o = 0; o < fresh.size(); o++)
        if (o != i) others.insert(others.end(), recipe_links[o].begin(), recipe_links[o].end());
      const std::string in = " (in " + t->origin + ")";
      gather_build_commands(*t, reading, *gathered);
      for (const auto& inv : shell::invocations(shell::parse(t->text))) {
        if (inv.text.find(project::kUntoldValue) == std::string::npos) continue;
        const bool starts = !inv.words.empty() && inv.words[0].raw.find(project::kUntoldValue) != std::string::npos;
        const std::string name = inv.words.empty() ? "" : shell::command_base(inv.words[0].value);
        if (inv.unresolved || starts || name == "eval" || is_shell(name) || is_interpreter(name))
          return block(shape_reason(Shape::ProgramUntold) + in);
      }
      if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
      // A directory that is (through links) the home directory, one that
      // holds it, or the root: the text is judged as run after a cd there.
      std::string text = t->text;
      std::error_code ec;
      const std::string real = stdfs::weakly_canonical(t->dir, ec).string();
      const std::string home = known_home();
      if (!ec && !home.empty() && (real == "/" || real == home || starts_with(home, real + "/")))
        text = "cd '" + real + "' && " + text;
      Judging r = judging_for(text, t->dir);
      r.project_seen = seen;
      r.built_programs = &reading.built_programs;
      r.made_patterns = &reading.made_patterns;
      r.made_by = &reading.made_by;
      r.left_by_rules = &reading.left_by_rules;
      r.make_recipe = runner->reader == project::Reader::Makefile;
      r.build_runs = gathered;
      r.links_before = others.empty() ? nullptr : &others;
      if (auto v = floor_block_at(text, depth + 1, r); v.blocked) return block(v.reason + in);
    }
    if (!reading.refused.empty()) return block(reading.refused);
  }
  if (!outer_write && home_write->second == std::string::npos && !gathered->home_start_file.empty() && !steps.empty())
    *home_write = {gathered->home_start_file, steps.size() - 1};
  return j.build_runs ? FloorVerdict{} : blocked_written_and_run(own);
}

// ---- Programs a repository's own configuration makes git run ----

// A hook file's text when the floor reads it as a shell program: a script
// without a first line naming its interpreter, or one naming a shell of the
// sh language. nullopt for anything else (a binary, python, a wrapper).
std::optional<std::string> git_hook_shell_text(const std::string& file) {
  shell::ProgramFile f = shell::read_program_file(file);
  if (f.kind != shell::ProgramFile::ShellText) return std::nullopt;
  return std::move(f.text);
}

// The programs git may run for a line's git commands because the
// repository it works in says so (core.fsmonitor, hooks, filters and diff
// drivers, pagers and editors, shell aliases ...: every key git_keys
// classes as running). The user's own configuration is theirs and is not
// read. Each program text is judged as a line run in the work tree's root,
// each hook a shell program file; what the floor cannot read is refused.
// Which keys and hooks a subcommand uses is not narrowed: every one counts
// for every subcommand.
FloorVerdict blocked_git_configured(const std::vector<FloorStep>& line_steps, int depth, const Judging& j) {
  static const std::string kCannot =
      "git running a program its repository's configuration names, which the floor cannot read";
  // git that find runs is judged as a step of the line where find runs it
  // (-exec, -ok); in each directory find reaches (-execdir, -okdir) the
  // repositories are known only when it runs, as xargs -I{} git -C {}.
  std::vector<FloorStep> steps;
  for (const auto& s : line_steps) {
    steps.push_back(s);
    if (s.cmd.name != "find") continue;
    const std::vector<CmdArgs> execs = find_exec_commands(s.cmd);
    const std::vector<FindRun> runs = find_runs(s.cmd.args);
    for (size_t n = 0; n < execs.size() && n < runs.size(); n++) {
      if (execs[n].name != "git") continue;
      if (runs[n].in_dir) return block("git run by find in directories known only when it runs");
      steps.push_back(FloorStep{execs[n], {}, false, {}});
    }
  }
  static const std::string kExt = "git running the command of an ext:: address";
  // git config setting, on the line, a key that runs a program: the git
  // commands of the line may run it before the floor could read it.
  size_t gits = 0;
  bool sets_running_key = false;
  for (const auto& s : steps) {
    const CmdArgs& c = s.cmd;
    if (c.name != "git") continue;
    gits++;
    const auto at = std::find(c.args.begin(), c.args.end(), "config");
    if (at == c.args.end()) continue;
    // Its key: the first word after config that is no option (a value
    // known only when running may be any key). core.worktree is judged
    // by the commands that rewrite the work tree.
    for (size_t i = static_cast<size_t>(at - c.args.begin()) + 1; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (!c.arg_unknown(i) && starts_with(a, "-")) continue;
      const shell::GitKeyClass* kc = shell::classify_git_key(a);
      if (c.arg_unknown(i) || (kc && kc->kind != shell::GitKeyKind::Harmless && str::ascii_lower(a) != "core.worktree"))
        sets_running_key = true;
      break;
    }
  }
  if (gits > 1 && sets_running_key) return block("git running a program the line sets in its configuration");
  for (size_t k = 0; k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    if (c.name != "git") continue;
    if (c.name_unknown || j.start.git_environment || std::getenv("GIT_DIR") || std::getenv("GIT_COMMON_DIR"))
      return block(kCannot);
    Where from = where_of_step(steps, k, j);
    from.start_dir = j.dir;
    std::string sub;
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (c.arg_unknown(i) && starts_with(a, "-")) return block(kCannot);
      if (a == "-C" && i + 1 < c.args.size()) {
        if (c.arg_unknown(i + 1)) return block(kCannot);
        from = after_cd({c.args[i + 1]}, from);
        i++;
      } else if (a == "-c" && i + 1 < c.args.size()) {
        const std::string& entry = c.args[i + 1];
        const size_t eq = entry.find('=');
        const std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
        if (shell::git_entry_opens_ext(entry.substr(0, eq), eq == std::string::npos ? nullptr : &value))
          return block(kExt);
        i++;
      } else if (a == "-c" || a == "--config-env" || a == "--namespace" || a == "--super-prefix") {
        i++;
      } else if (starts_with(a, "--git-dir") || starts_with(a, "--work-tree")) {
        return block(kCannot);
      } else if (!starts_with(a, "-")) {
        if (!c.arg_unknown(i)) sub = a;
        break;
      }
    }
    // An ext:: address on the line: git runs the command it spells where
    // the protocol is allowed, which the line does not tell.
    for (const auto& a : c.args)
      if (const std::string l = str::ascii_lower(str::trimmed(a));
          starts_with(l, "ext::") || l.find("=ext::") != std::string::npos)
        return block(kExt);
    // The subcommands that only read run no hook but the one of an index
    // they refresh; any other (an alias, one not listed) may run every hook.
    static constexpr std::string_view kReadingSubcommands[] = {
        "status",   "diff",     "log",   "show", "describe", "rev-parse", "ls-files", "ls-tree",
        "cat-file", "rev-list", "blame", "grep", "shortlog", "version",   "help"};
    const bool reads_only =
        std::find(std::begin(kReadingSubcommands), std::end(kReadingSubcommands), sub) != std::end(kReadingSubcommands);
    const std::string cwd = cwd_of(from);
    if (cwd.empty()) return block(kCannot);
    auto found = permissions::repository_programs(cwd);
    if (!found.ok()) return block(kCannot);
    const GitTop top = git_top_from(cwd, from);
    const std::string root = top.untold || top.dir.empty() ? cwd : top.dir;
    if (auto v = blocked_git_given_programs(steps, k, root, found->git_dirs, depth, j); v.blocked) return v;
    // A program of the repository that runs git in it again (a hook's git
    // diff) meets the programs judged here: they are not judged twice.
    thread_local std::vector<std::string> judging;
    const std::string repo = found->git_dirs.empty() ? std::string() : found->git_dirs.front();
    if (repo.empty() || std::find(judging.begin(), judging.end(), repo) != judging.end()) continue;
    judging.push_back(repo);
    struct Done {
      std::vector<std::string>& v;
      ~Done() { v.pop_back(); }
    } done{judging};
    // A program named by its path (./check.sh, tools/fsmon) is read as a
    // shell program.
    auto judged_line = [&](const std::string& text, const std::string& what) -> FloorVerdict {
      return judged_git_run(text, root, what, depth, false);
    };
    std::vector<std::string> hook_dirs;
    for (const auto& d : found->git_dirs) hook_dirs.push_back(path::join({d, "hooks"}));
    // Entries of the repository's files and of the files they include,
    // read to a depth.
    struct Pending {
      std::string key;
      std::optional<std::string> value;
      std::string file;
      int depth;
    };
    std::vector<Pending> pending;
    for (const auto& e : found->entries) pending.push_back({e.key, e.value, e.file, 0});
    for (size_t p = 0; p < pending.size(); p++) {
      const Pending e = pending[p];
      const std::string what = e.file + " " + e.key;
      if (starts_with(e.key, "hook ")) continue;  // read with the hooks below
      // What ext:: runs is spelled by an address, known where git builds it.
      if (shell::git_entry_opens_ext(e.key, e.value ? &*e.value : nullptr))
        return block("git running the command of an ext:: address its repository's configuration allows (" + what +
                     ")");
      const shell::GitKeyClass* kc = shell::classify_git_key(e.key);
      if (!kc) return block(kCannot);
      switch (kc->kind) {
        case shell::GitKeyKind::Harmless: break;
        // They turn on the signing program, which is judged where the
        // repository names it and is the user's otherwise.
        case shell::GitKeyKind::RunsUnlessFalse:
        case shell::GitKeyKind::RunsWhenFormatVerifies: break;
        case shell::GitKeyKind::WritesFile: return block("git writing a file its repository's configuration names");
        case shell::GitKeyKind::Includes: {
          // core.worktree moves the work tree: the rewriting subcommands
          // judge it; its programs are judged from the cwd's root.
          if (e.key == "core.worktree") break;
          if (!e.value || e.value->empty() || e.depth >= 8) return block(kCannot);
          std::string inc = *e.value;
          if (starts_with(inc, "~/")) {
            const std::string home = known_home();
            if (home.empty()) return block(kCannot);
            inc = home + inc.substr(1);
          } else if (starts_with(inc, "~") || starts_with(inc, "%(")) {
            return block(kCannot);
          }
          if (!starts_with(inc, "/")) inc = path::join({path::dir(e.file), inc});
          auto entries = shell::read_git_config_file(inc);
          if (!entries.ok()) return block(kCannot);
          if (!*entries) break;  // git skips an include that is not there
          for (const auto& ie : **entries) {
            const std::string* v = ie.value ? &*ie.value : nullptr;
            if (shell::git_entry_runs(ie.key, v)) pending.push_back({ie.key, ie.value, inc, e.depth + 1});
          }
          break;
        }
        case shell::GitKeyKind::Runs:
        case shell::GitKeyKind::RunsUnlessBoolean:
        case shell::GitKeyKind::RunsWhenShellAlias: {
          if (!e.value || e.value->empty()) return block(kCannot);
          std::string text = *e.value;
          if (e.key == "core.hookspath") {
            std::string d = text;
            if (starts_with(d, "~/") && !known_home().empty()) d = known_home() + d.substr(1);
            if (starts_with(d, "~")) return block(kCannot);
            hook_dirs.push_back(starts_with(d, "/") ? path::clean(d) : path::join({root, d}));
            break;
          }
          // "!command" (an alias, submodule.<name>.update, a credential
          // helper) is run by a shell.
          text = std::string(str::trim_left_space(text));
          if (starts_with(text, "!")) text = text.substr(1);
          if (auto v = judged_line(text, what); v.blocked) return v;
          break;
        }
      }
    }
    // The hooks: every file git may run from the hooks directories (for a
    // subcommand that only reads, the index's), the samples git ships
    // (never run) aside.
    for (const auto& d : hook_dirs) {
      std::error_code ec;
      if (!stdfs::exists(d, ec)) {
        if (ec) return block(kCannot);
        continue;
      }
      if (!stdfs::is_directory(d, ec)) return block(kCannot);
      stdfs::directory_iterator it(d, ec), end;
      if (ec) return block(kCannot);
      size_t n = 0;
      for (; it != end; it.increment(ec)) {
        if (ec || ++n > 256) return block(kCannot);
        const std::string name = it->path().filename().string();
        if (name.ends_with(".sample") || (reads_only && name != "post-index-change")) continue;
        const std::string file = it->path().string();
        std::error_code fec;
        if (stdfs::is_directory(file, fec)) continue;
        if (::access(file.c_str(), X_OK) != 0) continue;  // git passes over one it cannot run
        auto text = git_hook_shell_text(file);
        if (!text) return block("git running a hook the floor cannot read (" + file + ")");
        if (auto v = judged_line(*text, "the hook " + file); v.blocked) return v;
      }
    }
  }
  return {};
}

// ---- Names a list file hands xargs ----

// The names the list files xargs of the line reads hold (a file -a or
// --arg-file names, its input redirected from a file, the files a cat
// prints into it), each cut as xargs cuts it, and those lists as typed.
// A list the floor cannot be certain of when judging (named by a word
// known only when running, not a plain file, larger than it reads, one the
// line may write first) leaves them untold.
struct XargsLists {
  std::vector<std::string> names;
  std::string shown;          // the lists, as typed, joined by ", "
  bool untold = false;        // a list the floor cannot read now
  size_t redirects_read = 0;  // the input redirections read as lists
  // Where xargs reads its input: the names in the plain files the line's
  // other programs read (a filter may print any of them into it: sort F,
  // grep x F, tac < F), and those files as typed.
  std::vector<std::string> maybe_names;
  std::string maybe_shown;
  bool cats_read = false;  // the files of the line's cats were read as lists
};

// A cat that only prints the files it names: literal operands, no option
// and no redirection of its own. nullopt otherwise.
// The file the descriptor `fd` of the command at `k` reads, as the line's
// exec redirections before it (exec N<F, exec <F) and its own (< F, <&N)
// leave it: as typed, with false where the line does not tell (a name
// known only when running, a descriptor other than 0 the line does not
// open). None when it is the input the line gives it (a pipe, the
// terminal).
std::vector<std::pair<std::string, bool>> descriptor_files(const std::vector<shell::Invocation>& invs, size_t k,
                                                           int fd) {
  std::map<int, std::pair<std::string, bool>> open;
  auto apply = [&](const std::vector<shell::Redirect>& redirects) {
    for (const auto& r : redirects) {
      const int to = r.fd != -1 ? r.fd : r.op.find('<') != std::string::npos ? 0 : 1;
      if (r.op == "<" || r.op == "<>") {
        open[to] = {r.target.value, r.target.literal()};
      } else if (r.op == "<&" || r.op == ">&") {
        const std::string& from = r.target.value;
        if (r.target.literal() && !from.empty() && from.size() < 4 &&
            from.find_first_not_of("0123456789") == std::string::npos && open.count(std::stoi(from)))
          open[to] = open[std::stoi(from)];
        else
          open.erase(to);
      } else {
        open.erase(to);
      }
    }
  };
  for (size_t i = 0; i < k; i++)
    if (invs[i].words.size() == 1 && invs[i].words[0].literal() && invs[i].words[0].value == "exec")
      apply(invs[i].redirects);
  apply(invs[k].redirects);
  if (const auto it = open.find(fd); it != open.end()) return {it->second};
  if (fd == 0) return {};
  return {{"", false}};
}

std::optional<std::vector<std::string>> cat_printed_files(const shell::Invocation& inv) {
  if (inv.more_args || inv.words.empty() || !inv.words[0].literal() || !inv.redirects.empty() ||
      shell::command_base(inv.words[0].value) != "cat")
    return std::nullopt;
  std::vector<std::string> files;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal() || w.value.empty() || w.value[0] == '-') return std::nullopt;
    files.push_back(w.value);
  }
  if (files.empty()) return std::nullopt;
  return files;
}

// `carried_writes`: the text is carried by a line that writes files.
XargsLists xargs_lists(const std::vector<shell::Invocation>& invs, const std::vector<FloorStep>& steps,
                       const Judging& j, bool carried_writes) {
  XargsLists out;
  bool own_delimiter = false;
  for (const auto& inv : invs) own_delimiter = own_delimiter || (inv.more_args && inv.xargs && inv.xargs->delimited);
  const bool paired = invs.size() == steps.size();
  auto read = [&](const std::string& name, size_t k) {
    out.shown += (out.shown.empty() ? "" : ", ") + name;
    std::string file = paired ? file_read_by_step(steps, k, j, name) : file_from(name, "");
    if (file == "/dev/null") return;
    struct stat st {};
    if (file.empty() || through_process_files(file) || starts_with(file, "/dev/") || carried_writes ||
        (paired && line_may_write_file(steps, k, j, file, name)) || ::stat(file.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      out.untold = true;
      return;
    }
    bool truncated = false;
    auto text = fs::read_file_limited(file, 1 << 20, &truncated);
    if (!text.ok() || truncated) {
      out.untold = true;
      return;
    }
    bool untold = false;
    for (auto& n : names_xargs_reads(*text, own_delimiter, &untold))
      if (std::find(out.names.begin(), out.names.end(), n) == out.names.end()) out.names.push_back(std::move(n));
    out.untold = out.untold || untold;
  };
  bool fed_by_list = false;
  for (size_t k = 0; k < invs.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (!inv.more_args || !inv.xargs) continue;
    if (inv.xargs->arg_file_unknown) {
      out.untold = true;
      out.shown += std::string(out.shown.empty() ? "" : ", ") + "a list known only when running";
    }
    for (const auto& f : inv.xargs->arg_files) read(f, k);
    fed_by_list = fed_by_list || inv.xargs->arg_file;
    for (const auto& r : inv.redirects) {
      if ((r.fd != -1 && r.fd != 0) || r.op != "<") continue;
      out.redirects_read++;
      // With a list file, the input is the command's own: no names.
      if (inv.xargs->arg_file) continue;
      fed_by_list = true;
      if (!r.target.literal()) {
        out.untold = true;
        out.shown += std::string(out.shown.empty() ? "" : ", ") + r.target.raw;
        continue;
      }
      read(r.target.value, k);
    }
    // Its input a file the line opened on a descriptor (exec 3<F, <&3).
    bool plain = false;
    for (const auto& r : inv.redirects) plain = plain || ((r.fd == -1 || r.fd == 0) && r.op == "<");
    if (!plain && !inv.xargs->arg_file)
      for (const auto& [f, told] : descriptor_files(invs, k, 0)) {
        fed_by_list = true;
        if (!told) {
          out.untold = true;
          out.shown += std::string(out.shown.empty() ? "" : ", ") + "a descriptor known only when running";
          continue;
        }
        read(f, k);
      }
  }
  if (fed_by_list) return out;
  // A cat printing files into the pipe xargs reads.
  bool fed = false;
  for (const auto& inv : invs) fed = fed || (inv.more_args && inv.xargs);
  if (!fed) return out;
  for (size_t k = 0; k < invs.size(); k++)
    if (const auto files = cat_printed_files(invs[k])) {
      out.cats_read = true;
      for (const auto& f : *files) read(f, k);
    }
  if (!paired) return out;
  size_t opened = 0;
  for (size_t k = 0; k < invs.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (inv.more_args || inv.words.empty() || !inv.words[0].literal() || cat_printed_files(inv)) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (name == "echo" || name == "printf" || name == "find" || name == "cd" || name == "xargs") continue;
    std::vector<std::string> named;
    for (size_t i = 1; i < inv.words.size(); i++) {
      if (!inv.words[i].literal()) continue;
      const std::string& w = inv.words[i].value;
      named.push_back(w);
      if (const size_t eq = w.find('='); eq != std::string::npos) named.push_back(w.substr(eq + 1));
    }
    for (const auto& r : inv.redirects)
      if ((r.fd == -1 || r.fd == 0) && r.op == "<" && r.target.literal()) named.push_back(r.target.value);
    for (const auto& n : named) {
      const std::string file = n.empty() ? "" : file_read_by_step(steps, k, j, n);
      struct stat st {};
      if (file.empty() || through_process_files(file) || starts_with(file, "/dev/") || opened >= 64 ||
          ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20))
        continue;
      opened++;
      auto text = fs::read_file_limited(file, 1 << 20, nullptr);
      if (!text.ok()) continue;
      bool untold = false;
      const auto names = names_xargs_reads(*text, own_delimiter, &untold);
      out.maybe_names.insert(out.maybe_names.end(), names.begin(), names.end());
      out.maybe_shown += (out.maybe_shown.empty() ? "" : ", ") + n;
    }
  }
  return out;
}

// True when the absolute path `p` is the home directory, a directory that
// holds it, or a name below it outside the directory the line starts in
// (when that lies below the home).
bool reaches_home_outside_project(const std::string& p, const std::string& home, const std::string& project) {
  if (p.empty() || home.empty() || home == "/") return true;
  if (p == home || starts_with(home + "/", p + "/")) return true;
  if (!starts_with(p, home + "/")) return false;
  const bool project_below_home = starts_with(project, home + "/");
  return !(project_below_home && (p == project || starts_with(p, project + "/")));
}

// Names a list file hands xargs, unlike the operands a line types, are not
// shown by the line: one that reaches the home directory outside the
// project, handed to a program not certainly read-only, is refused; so is
// a list the floor cannot read now handed to a program it has promises
// about, or a writer, and a name in a file another program of the line
// reads (which it may print into xargs) handed to one of those.
FloorVerdict blocked_listed_for_xargs(const XargsLists& lists, const std::vector<FloorStep>& steps,
                                      const std::vector<shell::Invocation>& invs, const Judging& j) {
  if (lists.shown.empty() && lists.maybe_shown.empty()) return {};
  const std::string home = known_home();
  const bool paired = invs.size() == steps.size();
  for (size_t k = 0; k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    if (!c.more_args) continue;
    if (!c.name_unknown && paired) {
      shell::Invocation bare = invs[k];
      bare.redirects.clear();
      bare.assignments.clear();
      bare.more_args = false;
      bare.xargs.reset();
      if (!bare.unresolved && permissions::is_read_only_invocation(bare)) continue;
    }
    if (lists.untold && (c.name_unknown || floor_program(c.name) || file_writer(c.name)))
      return block("names a list file hands xargs are known only when it runs: " + lists.shown);
    const std::string dir = c.chdir ? "" : directory_of_step(steps, k, j);
    // A relative name from a directory the line does not tell may be anywhere.
    auto reaches = [&](const std::string& n) {
      const std::string abs = starts_with(n, "/") ? path::clean(n) : dir.empty() ? "" : path::clean(dir + "/" + n);
      return abs.empty() || reaches_home_outside_project(abs, home, j.dir) ||
             reaches_home_outside_project(real_file(abs), home, j.dir);
    };
    for (const auto& n : lists.names)
      if (reaches(n)) return block("names a list file hands xargs reach the home: " + lists.shown);
    // What another program prints of a file it reads is a guess: judged
    // for the programs the floor has promises about and the writers.
    if (!c.name_unknown && !floor_program(c.name) && !file_writer(c.name)) continue;
    for (const auto& n : lists.maybe_names)
      if (reaches(n)) return block("names a file the line reads may hand xargs reach the home: " + lists.maybe_shown);
  }
  return {};
}

// ---- Places program texts reach: directories they name, names awk reads ----

// The program text of the interpreter at `k` (interpreter_text) with what
// the line pipes it when it reads its program from its input
// (piped_program_text); nullopt when the floor cannot read it.
std::optional<std::pair<std::string, std::string>> interpreter_text_fed(const std::vector<shell::Invocation>& invs,
                                                                        size_t k, const std::string& cwd,
                                                                        const Judging& j) {
  auto program = interpreter_text(invs[k], cwd);
  if (!program || interpreter_program(invs[k]).source != InterpreterProgram::Input) return program;
  for (const auto& r : invs[k].redirects)
    if ((r.fd == -1 || r.fd == 0) && r.op.find('<') != std::string::npos) return program;
  const auto fed = piped_program_text(invs, k, j);
  if (!fed) return std::nullopt;
  program->first += *fed;
  return program;
}

// A list of names a step reads from a file, as xargs reads its list (a
// plain file of at most 1 MiB the line does not write before the step
// reads it): its names, and each whole line besides (a name holding
// blanks). `untold` when the floor cannot tell them.
void read_names_list(const std::vector<FloorStep>& steps, size_t k, const Judging& j, const std::string& name,
                     bool carried_writes, std::vector<std::string>* names, bool* untold) {
  const std::string file = file_read_by_step(steps, k, j, name);
  if (file == "/dev/null") return;
  struct stat st {};
  if (file.empty() || through_process_files(file) || starts_with(file, "/dev/") || carried_writes ||
      line_may_write_file(steps, k, j, file, name)) {
    *untold = true;
    return;
  }
  // One not there that no step writes gives no names.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *untold = true;
    return;
  }
  bool truncated = false;
  auto text = fs::read_file_limited(file, 1 << 20, &truncated);
  if (!text.ok() || truncated) {
    *untold = true;
    return;
  }
  std::vector<std::string> found = names_xargs_reads(*text, false, untold);
  for (const auto& line : str::split(*text, "\n")) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
    if (!l.empty() && l.find(kUnknownText) == std::string::npos) found.push_back(std::move(l));
  }
  for (auto& n : found)
    if (std::find(names->begin(), names->end(), n) == names->end()) names->push_back(std::move(n));
}

// The names a program text gives in quotes (at most 64): each as a
// directory it may reach. A name holding a pattern or a part put in when
// running (*, ?, [, $, {, %) stands for the directory above that part.
// A text calling a walk of a tree or a listing without naming its start
// reaches the directory it runs in (".").
std::vector<std::string> program_text_directories(std::string_view text) {
  std::vector<std::string> out;
  auto add = [&](std::string n) {
    if (out.size() < 64 && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  };
  static const RE2 quoted(R"re('([^'\n]*)'|"([^"\n]*)"|`([^`\n]*)`)re");
  re2::StringPiece rest(text.data(), text.size());
  std::string single, dbl, back;
  while (out.size() < 64 && RE2::FindAndConsume(&rest, quoted, &single, &dbl, &back)) {
    std::string n = !single.empty() ? single : !dbl.empty() ? dbl : back;
    if (n.empty() || n.size() > 4096) continue;
    if (const size_t part = n.find_first_of("*?[${%"); part != std::string::npos) {
      const size_t slash = n.rfind('/', part);
      // A pattern of names here matches the entries of the directory the text runs in.
      if (slash == std::string::npos && std::string_view("${%").find(n[part]) != std::string_view::npos) continue;
      n = slash == std::string::npos ? "." : slash == 0 ? "/" : n.substr(0, slash);
    }
    add(std::move(n));
  }
  // A walk or a listing whose start is not a string (a variable, the
  // working directory asked for) may start here.
  static const RE2 walks(
      R"(\b(walk|r?glob|iglob|scandir|listdir|copy_tree|copytree|find|finddepth|readdir(Sync)?|opendir|)"
      R"(cp(Sync)?|cp_r|copy_entry)\s*\(\s*[^'"\s]|\b(getcwd|cwd|pwd)\s*\(|\bPath\s*\(\s*\)|)"
      R"(\bDir\s*(\[|\.(glob|children|each_child|entries|pwd))|\bprocess\s*\.\s*cwd\b|\bFind\s*\.\s*find\b)");
  if (RE2::PartialMatch(text, walks)) add(".");
  return out;
}

// Interpreters' program texts (interpreter_text: their words' texts, a
// here-document, their program file) naming an existing directory in the
// home or the project below which a write may lead into the home
// (link_below_leads_home: a link into the home, a file hard-linked
// elsewhere), or reached itself through a link leading there. A text is
// never taken to only read what it names: it may copy into the directory,
// or walk it following links. A name that is the home or holds it is the
// home naming reading's (program_text_may_reach_home).
FloorVerdict blocked_program_text_directories(const std::vector<FloorStep>& steps,
                                              const std::vector<shell::Invocation>& invs, const Judging& j) {
  if (invs.size() != steps.size()) return {};
  const std::string home = known_home();
  if (home.empty() || home == "/") return {};
  const std::string real_home = real_file(home);
  const std::string& project = j.dir;
  for (size_t k = 0; k < steps.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (steps[k].cmd.name_unknown || inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (!is_interpreter(name)) continue;
    const std::string cwd = directory_of_step(steps, k, j);
    // One the floor cannot read is refused by blocked_interpreter_program.
    const auto program = interpreter_text_fed(invs, k, cwd, j);
    if (!program) continue;
    // A relative name is taken from where the process stands, and from
    // its program file's directory (a text may change to it).
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& n : program_text_directories(program->first))
      for (const std::string& from : {cwd, program->second})
        if (!from.empty() && (named.empty() || named.back().second != file_from(n, from)))
          named.emplace_back(n, file_from(n, from));
    for (const auto& [n, abs] : named) {
      if (abs.empty() || !is_directory_at(abs)) continue;
      const std::string real = real_file(abs);
      auto inside = [&](const std::string& p) {
        return starts_with(p, home + "/") || starts_with(p, real_home + "/") ||
               (!project.empty() && project != "/" && at_or_below(p, project));
      };
      if (real == home || real == real_home || starts_with(home + "/", real + "/") ||
          starts_with(real_home + "/", real + "/") || !(inside(abs) || inside(real)))
        continue;
      const std::string label = name + " program text naming " + n;
      if (real != abs && (starts_with(real, home + "/") || starts_with(real, real_home + "/")) &&
          !at_or_below(real, real_file(cwd)))
        return block(label + ", which leads into the home directory (" + real + ")");
      const LinkBelow found = link_below_leads_home(real);
      const std::string at = found.at.size() > real.size() ? n + found.at.substr(real.size()) : n;
      switch (found.kind) {
        case LinkBelow::None: break;
        case LinkBelow::DirectoryLink: return block(label + ", below which a link leads into the home (" + at + ")");
        case LinkBelow::HardLink: return block(label + ", which holds a file hard-linked elsewhere (" + at + ")");
        case LinkBelow::TooLarge: return block(label + ", a tree larger than the floor looks through");
      }
    }
  }
  return {};
}

// How an awk program writes by its output redirections (print and printf
// ... > TARGET or >> TARGET; a pipe to a command is judged as one).
struct AwkOutputs {
  bool built = false;        // some target is not one string literal
  bool from_input = true;    // each such target is a name awk reads, maybe with a suffix
  bool by_variable = false;  // some such target is a variable (its value may come from elsewhere)
  std::string shown;         // the first such target
};

AwkOutputs awk_outputs(std::string_view text) {
  AwkOutputs out;
  // Skips a string literal starting at i; returns the index after it.
  auto skip_string = [&](size_t i) {
    for (i++; i < text.size() && text[i] != '"'; i++)
      if (text[i] == '\\') i++;
    return std::min(i + 1, text.size());
  };
  bool slash_literal = false;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '"') {
      const size_t end = skip_string(i);
      const std::string_view lit = text.substr(i, end - i);
      if (lit.find('/') != std::string_view::npos && lit != "\"/dev/stdout\"" && lit != "\"/dev/stderr\"")
        slash_literal = true;
      i = end - 1;
    }
  }
  static const RE2 print(R"(\bprintf?\b)");
  re2::StringPiece rest(text.data(), text.size());
  while (RE2::FindAndConsume(&rest, print)) {
    size_t i = rest.data() - text.data();
    int depth = 0;
    size_t target = std::string_view::npos;
    for (; i < text.size(); i++) {
      const char ch = text[i];
      if (ch == '"') {
        i = skip_string(i) - 1;
        continue;
      }
      if (ch == '(' || ch == '[') depth++;
      if ((ch == ')' || ch == ']') && depth > 0) depth--;
      if (depth == 0 && (ch == ';' || ch == '}' || ch == '\n')) break;
      if (depth == 0 && ch == '>' && target == std::string_view::npos) {
        target = i + 1 < text.size() && text[i + 1] == '>' ? i + 2 : i + 1;
        i = target - 1;
      }
    }
    if (target == std::string_view::npos) continue;
    std::string t(str::trim_space(text.substr(target, i - target)));
    static const RE2 literal(R"re("([^"\\]|\\.)*")re");
    if (RE2::FullMatch(t, literal)) continue;
    out.built = true;
    if (out.shown.empty()) out.shown = t;
    while (t.size() > 1 && t.front() == '(' && t.back() == ')')
      t = std::string(str::trim_space(t.substr(1, t.size() - 2)));
    // A field, a variable or an array element, then string literals
    // holding no "/": the name read, in the directory it names.
    static const RE2 read_name(R"re((\$\s*([0-9]+|NF|[A-Za-z_][A-Za-z0-9_]*)|([A-Za-z_][A-Za-z0-9_]*)(\[[^\]]*\])?))re"
                               R"re((\s*"[^"/\\]*")*)re");
    std::string field, which, variable, element, suffix;
    if (!RE2::FullMatch(t, read_name, &field, &which, &variable, &element, &suffix)) {
      out.from_input = false;
      continue;
    }
    if (!variable.empty()) {
      out.by_variable = true;
      if (slash_literal) out.from_input = false;
    }
  }
  return out;
}

// awk writing to names its program builds when running from its input
// (print > $1, printf "" > $0, an array of the lines read written in an
// END block): the input's names (its file operands, or the file its input
// is redirected from) are read as a list (read_names_list) and judged as
// written: one reaching the home outside the project or a file with other
// hard links is refused, and so is input the floor cannot tell (a pipe,
// the terminal, a name known only when running), a target it cannot read
// as a name read (another name put before it, a variable an assignment
// may set) and a program file it cannot read.
FloorVerdict blocked_awk_written_names(const std::vector<FloorStep>& steps, const std::vector<shell::Invocation>& invs,
                                       const Judging& j, bool carried_writes) {
  if (invs.size() != steps.size()) return {};
  const std::string home = known_home();
  static const std::string kLabel = "awk writing to names its input gives";
  for (size_t k = 0; k < steps.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (inv.words.empty() || !inv.words[0].literal() || !is_awk(shell::command_base(inv.words[0].value))) continue;
    const std::string dir = directory_of_step(steps, k, j);
    const AwkWords words = read_awk_words(inv);
    // A program the floor cannot read is blocked_interpreter_program's.
    if (words.untold || words.input) continue;
    std::string text;
    for (const auto& t : words.texts) text += t + "\n";
    for (const auto& f : words.files) {
      const std::string at = file_from(f, dir);
      bool truncated = false;
      auto read = at.empty() ? Result<std::string>(Error::from_errno(f, ENOENT))
                             : fs::read_file_limited(at, 1 << 20, &truncated);
      if (!read.ok() || truncated) return block(kLabel + ", by a program file the floor cannot read (" + f + ")");
      text += *read + "\n";
    }
    const AwkOutputs outs = awk_outputs(text);
    if (!outs.built) continue;
    // The input's files: the operands after the program, options and
    // their values and assignments aside.
    static constexpr std::string_view kValued[] = {"-f", "-v", "-F", "-e", "-i", "-l", "-E", "-W"};
    bool assigns = false, options = true, program_named = !words.files.empty(), untold = false;
    std::vector<std::string> inputs;
    for (size_t i = 1; i < inv.words.size(); i++) {
      const shell::Word& w = inv.words[i];
      const std::string& a = w.value;
      if (options && w.literal() && a == "--") {
        options = false;
        continue;
      }
      if (options && w.literal() && a.size() > 1 && a[0] == '-') {
        if (std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)) {
          assigns = assigns || a == "-v";
          program_named = program_named || a == "-e";
          i++;
        }
        assigns = assigns || starts_with(a, "-v") || starts_with(a, "--assign");
        program_named = program_named || starts_with(a, "--source") || starts_with(a, "-e");
        continue;
      }
      options = false;
      if (!program_named) {
        program_named = true;
        continue;
      }
      if (!w.literal()) {
        untold = true;
        continue;
      }
      static const RE2 assignment(R"([A-Za-z_][A-Za-z0-9_]*=.*)");
      if (RE2::FullMatch(a, assignment)) {
        assigns = true;
        continue;
      }
      inputs.push_back(a);
    }
    if (!outs.from_input || (outs.by_variable && assigns))
      return block(kLabel + ", built in ways the floor does not follow (" + outs.shown + ")");
    std::vector<std::string> names;
    std::string shown;
    bool stdin_read = inputs.empty();
    for (const auto& f : inputs) {
      if (f == "-") {
        stdin_read = true;
        continue;
      }
      shown += (shown.empty() ? "" : ", ") + f;
      read_names_list(steps, k, j, f, carried_writes, &names, &untold);
    }
    if (stdin_read) {
      bool fed = false;
      for (const auto& r : inv.redirects) {
        if (r.fd != -1 && r.fd != 0) continue;
        if (r.op == "<<" || r.op == "<<-" || r.op == "<<<") {
          fed = true;
          const std::string body = r.op == "<<<" ? r.target.value : r.body;
          if (r.op == "<<<" && !r.target.literal()) untold = true;
          for (auto& n : names_xargs_reads(body, false, &untold)) names.push_back(std::move(n));
          shown += std::string(shown.empty() ? "" : ", ") + "its here-document";
        } else if (r.op == "<") {
          fed = true;
          if (!r.target.literal()) {
            untold = true;
            continue;
          }
          shown += (shown.empty() ? "" : ", ") + r.target.value;
          read_names_list(steps, k, j, r.target.value, carried_writes, &names, &untold);
        }
      }
      // A pipe or the terminal: names the line does not show.
      if (!fed) {
        untold = true;
        shown += std::string(shown.empty() ? "" : ", ") + "its input";
      }
    }
    if (untold) return block(kLabel + ", known only when it runs: " + shown);
    for (const auto& n : names) {
      const std::string abs = starts_with(n, "/") ? path::clean(n) : dir.empty() ? "" : path::clean(dir + "/" + n);
      if (abs.empty() || abs == "/" || reaches_home_outside_project(abs, home, j.dir) ||
          reaches_home_outside_project(real_file(abs), home, j.dir))
        return block(kLabel + ", which reach the home: " + shown);
      struct stat st {};
      if (::stat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
          real_file(abs).find("/.git/objects/") == std::string::npos)
        return block(kLabel + ", among them a file with other hard links: " + shown);
    }
  }
  return {};
}

// What program texts and awk reach that their words do not spell: the
// directories texts name (blocked_program_text_directories) and the names
// awk writes from its input (blocked_awk_written_names).
FloorVerdict blocked_program_text_places(const std::vector<FloorStep>& steps,
                                         const std::vector<shell::Invocation>& invs, const Judging& j) {
  if (auto v = blocked_program_text_directories(steps, invs, j); v.blocked) return v;
  return blocked_awk_written_names(steps, invs, j, j.line_writes);
}

// The files a read, mapfile or readarray at `k` takes its lines from: the
// descriptor it reads (0, -u N), as descriptor_files finds it.
std::vector<std::pair<std::string, bool>> files_read_builtin_reads(const std::vector<shell::Invocation>& invs,
                                                                   size_t k) {
  const shell::Invocation& inv = invs[k];
  const std::string name = shell::command_base(inv.words[0].value);
  const std::string_view valued = name == "read" ? "adinNptu" : "dnOsuCc";
  int fd = 0;
  bool fd_told = true;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    if (!w.literal()) {
      fd_told = fd_told && !starts_with(w.raw, "-");
      break;
    }
    const std::string& a = w.value;
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    for (size_t p = 1; p < a.size(); p++) {
      if (valued.find(a[p]) == std::string_view::npos) continue;
      std::string value = a.substr(p + 1);
      bool literal = true;
      if (value.empty() && i + 1 < inv.words.size()) {
        value = inv.words[++i].value;
        literal = inv.words[i].literal();
      }
      if (a[p] == 'u') {
        fd_told =
            literal && !value.empty() && value.size() < 4 && value.find_first_not_of("0123456789") == std::string::npos;
        fd = fd_told ? std::stoi(value) : 0;
      }
      break;
    }
  }
  if (!fd_told) return {{"", false}};
  return descriptor_files(invs, k, fd);
}

bool holds_substitution(std::string_view raw);

// Names a line takes from a file other than through xargs: what read,
// mapfile and readarray take from a file redirected to them, what a cat
// prints of the files it names (into a loop, a for list, set --), and
// $(<F). Each such list is read as xargs' is (a plain file of at most
// 1 MiB the line does not write; otherwise its names are untold), and
// its names are judged for every command of the line that takes a name
// the line finds when running (a variable set so, a substitution, the
// positional parameters: an operand, or the file a redirection writes)
// and does not certainly only read: a name that reaches the home outside
// the project, or a file with other hard links, is refused; untold names
// are refused for a program of the floor's tables, a writer, or a write.
FloorVerdict blocked_names_from_files(const std::vector<shell::Invocation>& invs, const std::vector<FloorStep>& steps,
                                      const Judging& j, const RunTimeValues& values, bool carried_writes) {
  if (invs.size() != steps.size()) return {};
  // A cat's files are such a list where its output feeds a loop, read or
  // a substitution (not a cat shown on the terminal).
  static const RE2 cat_feeds(
      R"((\$\(|`)\s*cat\s|(^|[^A-Za-z0-9_])cat\s[^|;&]*\|\s*(while|until|for|read|mapfile|readarray|\{|\())");
  const bool cats_feed = RE2::PartialMatch(j.whole, cat_feeds);
  static const RE2 dollar_lt(R"(\$\(\s*<\s*([^)\s]+)\s*\))");
  // A list read whole before the commands taking its names run (a
  // substitution, mapfile), outside a while or until loop that may read it
  // again, is judged against the writes of the steps before it only.
  static const RE2 again(R"((^|[\s;&|(])(while|until)\s)");
  const bool reads_again = RE2::PartialMatch(j.whole, again);
  struct List {
    std::string name;  // as typed
    size_t step;       // the step reading it
    bool whole_first;
  };
  std::vector<List> lists;
  bool untold = false;
  for (size_t k = 0; k < invs.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (inv.more_args) continue;  // xargs' own lists: xargs_lists
    // A cat of its input, a file redirected or opened on a descriptor.
    if (inv.words.size() == 1 && inv.words[0].literal() && shell::command_base(inv.words[0].value) == "cat")
      for (const auto& [f, told] : descriptor_files(invs, k, 0)) {
        if (!told) untold = true;
        if (told) lists.push_back({f, k, false});
      }
    if (const auto files = cat_printed_files(inv); files && cats_feed) {
      const bool substituted = j.whole.find("$(cat " + files->front()) != std::string_view::npos ||
                               j.whole.find("`cat " + files->front()) != std::string_view::npos;
      for (const auto& f : *files) lists.push_back({f, k, substituted && !reads_again});
    }
    for (const auto& w : inv.words) {
      re2::StringPiece raw(w.raw);
      std::string target;
      while (RE2::FindAndConsume(&raw, dollar_lt, &target)) {
        if (target.find_first_of("$`*?[") != std::string::npos) untold = true;
        std::string bare;
        for (char ch : target)
          if (ch != '"' && ch != '\'') bare.push_back(ch);
        lists.push_back({bare, k, !reads_again});
      }
    }
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (name != "read" && name != "mapfile" && name != "readarray") continue;
    for (const auto& [file, told] : files_read_builtin_reads(invs, k)) {
      if (!told) {
        untold = true;
        continue;
      }
      lists.push_back({file, k, name != "read" && !reads_again});
    }
  }
  if (lists.empty() && !untold) return {};
  // Which commands take a name the line finds when running (a variable
  // it sets so, a substitution, the positional parameters), and whether
  // each writes it by a redirection.
  auto found = [&](const shell::Word& w) {
    if (w.literal()) return false;
    bool from = holds_substitution(w.raw);
    each_expansion(w.raw, [&](const std::string& n, bool, char) {
      from = from || values.count(n) > 0 || n == "@" || n == "*" || (n[0] >= '0' && n[0] <= '9');
    });
    return from || w.raw.find("$@") != std::string::npos || w.raw.find("$*") != std::string::npos;
  };
  auto writes_untold = [&](const shell::Invocation& inv) {
    for (const auto& r : inv.redirects)
      if (r.op != "<" && r.op != "<<" && r.op != "<<-" && r.op != "<<<" && r.op != "<&" && r.op != ">&" &&
          found(r.target))
        return true;
    return false;
  };
  std::vector<size_t> takers;
  for (size_t k = 0; k < invs.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    const bool writes = writes_untold(invs[k]);
    // A program the floor cannot read (a line the shell reader cannot
    // follow) may do anything with them.
    bool takes = writes || invs[k].unresolved;
    for (size_t i = 0; i < invs[k].words.size() && !takes; i++) takes = found(invs[k].words[i]);
    if (!takes) continue;
    if (!writes && !c.name_unknown && !invs[k].unresolved) {
      shell::Invocation bare = invs[k];
      bare.redirects.clear();
      bare.assignments.clear();
      if (!bare.unresolved && permissions::is_read_only_invocation(bare)) continue;
    }
    takers.push_back(k);
  }
  if (takers.empty()) return {};
  std::vector<std::string> names;
  std::string shown;
  auto written_before = [&](size_t k, const std::string& file) {
    for (size_t i = 0; i < k; i++)
      if (step_may_write(steps[i], directory_of_step(steps, i, j), file, path::base(file), 0, j.built_programs))
        return true;
    return false;
  };
  for (const auto& [name, k, whole_first] : lists) {
    shown += (shown.empty() ? "" : ", ") + name;
    const std::string file = file_read_by_step(steps, k, j, name);
    if (file == "/dev/null") continue;
    struct stat st {};
    if (file.empty() || through_process_files(file) || starts_with(file, "/dev/") || carried_writes ||
        (whole_first ? written_before(k, file) : line_may_write_file(steps, k, j, file, name))) {
      untold = true;
      continue;
    }
    // One not there that no step writes gives no names.
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      untold = true;
      continue;
    }
    bool truncated = false;
    auto text = fs::read_file_limited(file, 1 << 20, &truncated);
    if (!text.ok() || truncated) {
      untold = true;
      continue;
    }
    for (auto& n : names_xargs_reads(*text, false, &untold))
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  const std::string home = known_home();
  for (size_t k : takers) {
    const CmdArgs& c = steps[k].cmd;
    if (untold && (c.name_unknown || invs[k].unresolved || floor_program(c.name) || file_writer(c.name) ||
                   writes_untold(invs[k])))
      return block("names the line reads from a file are known only when it runs: " + shown);
    const std::string dir = c.chdir ? "" : directory_of_step(steps, k, j);
    for (const auto& n : names) {
      const std::string abs = starts_with(n, "/") ? path::clean(n) : dir.empty() ? "" : path::clean(dir + "/" + n);
      if (abs.empty() || abs == "/" || reaches_home_outside_project(abs, home, j.dir) ||
          reaches_home_outside_project(real_file(abs), home, j.dir))
        return block("names the line reads from a file reach the home: " + shown);
      // Another name of the same file lies where the line does not show.
      struct stat st {};
      if (::stat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
          real_file(abs).find("/.git/objects/") == std::string::npos)
        return block("names the line reads from a file name a file with other hard links: " + shown);
    }
  }
  return {};
}
// The names the line's echo and printf print, for the commands xargs runs
// on the line (which of them feeds which xargs is not read: every one
// may). A name that leads to what the floor guards makes the line one
// naming it, for every reading after (`j`).
struct PrintedNames {
  std::vector<std::string> names;
  bool untold = false;  // some printed text is known only when running
  bool unread = false;  // a printf format the reading cannot follow
  // xargs may read names from elsewhere than the line's echo and printf
  // texts and the finds below: what another program prints, a file, the
  // terminal. Each command it runs gets a name known only when running.
  bool handed = false;
  // Links below the starts of the line's finds that lead to guarded places
  // ("$printed" for a walk too large to read): operands of a command that
  // follows the links it is given.
  std::vector<std::string> linked;
  // The texts xargs puts each name it reads in place of (-I, -i, --replace).
  std::vector<std::string> replace;
  // A link below a start of the line's finds leads out of the start's tree
  // (find_links_out_of_starts).
  bool links_out = false;
  // The list files xargs reads its names from.
  XargsLists lists;
  // The names printed patterns matched (expand_printed_patterns): not
  // shown by the line.
  std::vector<std::string> matched;
};

// True when a command xargs or find runs may change where a link it is
// given leads: a row that follows it, or any command not known to act on
// the link, write through it or only read.
bool may_follow_given_links(const CmdArgs& c) {
  // find walks from a start that is a link with -H, -L or -follow.
  if (c.name == "find" &&
      (contains_token(c.args, "-H") || contains_token(c.args, "-L") || contains_token(c.args, "-follow")))
    return true;
  const OperandLink use = operand_link_use(c.name);
  return use == OperandLink::Follows || (use == OperandLink::Unclassified && !find_exec_reads_only(c));
}

// find's actions that print something else than the names it finds, or
// follow links out of its starts.
bool find_prints_other_than_names(const shell::Invocation& inv) {
  static constexpr std::string_view kOther[] = {"-printf", "-fprintf", "-exec", "-execdir", "-ok",     "-okdir",
                                                "-ls",     "-fls",     "-L",    "-H",       "-follow", "-files0-from",
                                                "-fprint", "-fprint0", "-D",    "-O"};
  for (size_t i = 1; i < inv.words.size(); i++) {
    if (!inv.words[i].literal()) continue;
    for (auto o : kOther)
      if (starts_with(inv.words[i].value, o)) return true;
  }
  return false;
}

// The bytes at which the xargs of the line may cut a name it reads, or
// that it reads as quotes and escapes: blanks, line feeds, quotes and
// backslashes; only its own delimiter with -d, and none with -0 (a name
// holds no NUL). nullopt where a delimiter is spelled in a way this
// reading does not follow.
std::optional<std::string> xargs_cut_bytes(const std::vector<shell::Invocation>& invs) {
  std::string cuts;
  for (const auto& inv : invs) {
    // A program that reads the names it takes from its input one a line
    // (zip -@, tar -T -): cut at line feeds, at NUL bytes with tar's --null.
    if (!inv.more_args && !inv.words.empty() && inv.words[0].literal()) {
      CmdArgs c;
      c.name = shell::command_base(inv.words[0].value);
      for (size_t i = 1; i < inv.words.size(); i++) c.args.push_back(inv.words[i].value);
      if (listed_names(c) == ListedNames::Input && !has_long(c, "--null", 6)) cuts += '\n';
    }
    if (!inv.more_args || !inv.xargs) continue;
    const shell::XargsOptions& o = *inv.xargs;
    if (o.delimited) {
      static constexpr std::string_view kFrom = "ntrvfab\\";
      static constexpr std::string_view kTo = "\n\t\r\v\f\a\b\\";
      const std::string& d = o.delimiter;
      if (d.size() == 1) {
        cuts += d;
      } else if (d.size() == 2 && d[0] == '\\' && kFrom.find(d[1]) != std::string_view::npos) {
        cuts += kTo[kFrom.find(d[1])];
      } else if (d != "\\0" && d != "\\x00" && d != "\\000") {
        return std::nullopt;
      }
    } else if (!o.null) {
      cuts += std::string_view(" \t\n\v\f\r'\"\\");
    }
  }
  return cuts;
}

// True when no name at or below `top` holds one of `cuts`, as far as a
// walk bounded in the number of names read can tell (past the bound, or
// where a directory cannot be read: false). Links are not followed.
//
// `climbs`, when given, is set when a name cut at those bytes gives a
// piece that is "..", or a pattern matching it ("x .." and "x .?" hand the
// directory above): the line then names what holds its names. The walk
// goes on to its bound to find one.
// Each walk is kept for the rest of the line's judging (cleared with the
// place cache): the readings of one line ask the same several times.
struct WalkResult {
  bool none = false;
  bool climbs = false;
};

std::map<std::pair<std::string, std::string>, WalkResult>& walk_cache() {
  thread_local std::map<std::pair<std::string, std::string>, WalkResult> cache;
  return cache;
}

WalkResult walk_names_below(const std::string& top, std::string_view cuts);

bool names_below_hold_none(const std::string& top, std::string_view cuts, bool* climbs = nullptr) {
  if (cuts.empty()) return true;
  auto& cache = walk_cache();
  const auto key = std::make_pair(top, std::string(cuts));
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, walk_names_below(top, cuts)).first;
  if (climbs && it->second.climbs) *climbs = true;
  return it->second.none;
}

WalkResult walk_names_below(const std::string& top, std::string_view cuts) {
  namespace fs = std::filesystem;
  constexpr size_t kMostNames = 20000;
  WalkResult r;
  std::error_code ec;
  const auto st = fs::symlink_status(top, ec);
  if (ec) return r;
  r.none = true;
  if (!fs::is_directory(st)) return r;
  fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end;
  size_t n = 0;
  for (; !ec && it != end; it.increment(ec)) {
    if (++n > kMostNames) {
      r.none = false;
      return r;
    }
    const std::string name = it->path().filename().string();
    if (name.find_first_of(cuts) == std::string::npos) continue;
    r.none = false;
    for (size_t from = 0; from <= name.size();) {
      size_t cut = name.find_first_of(cuts, from);
      if (cut == std::string::npos) cut = name.size();
      const std::string piece = name.substr(from, cut - from);
      if (!piece.empty() && fnmatch(piece.c_str(), "..", FNM_PERIOD) == 0) r.climbs = true;
      from = cut + 1;
    }
  }
  if (ec) r.none = false;
  return r;
}

// The directory a printed pattern matches names in: its words up to the
// last "/" before its first pattern byte ("." for none).
std::string pattern_directory(std::string_view word) {
  const size_t first = word.find_first_of("*?[");
  const size_t slash = word.rfind('/', first);
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(word.substr(0, slash));
}

// True when the names xargs of the line reads from its finds' starts and
// from the patterns its echo and printf print are cut by xargs exactly as
// the reading takes them: no name the walk of each start (and of each
// pattern's directory) meets holds a byte xargs cuts at. The line must
// write no file but by what xargs runs (a name may be made before the walk
// reaches it), and start where the walk can look.
bool xargs_names_whole(const std::vector<shell::Invocation>& invs, const std::vector<FloorStep>& steps,
                       const Judging& j, bool* climbs) {
  std::vector<std::string> tops;
  for (const auto& inv : invs) {
    if (inv.more_args || inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (name == "find") {
      CmdArgs c;
      for (size_t i = 1; i < inv.words.size(); i++) c.args.push_back(inv.words[i].value);
      for (const auto& st : find_starts(c.args)) tops.push_back(st);
    } else if (name == "echo" || name == "printf") {
      for (size_t i = 1; i < inv.words.size(); i++)
        if (inv.words[i].value.find_first_of("*?[") != std::string::npos)
          tops.push_back(pattern_directory(inv.words[i].value));
    }
  }
  if (tops.empty()) return true;
  const auto cuts = xargs_cut_bytes(invs);
  if (!cuts) return false;
  if (cuts->empty()) return true;
  if (j.dir.empty()) return false;
  for (const auto& s : steps)
    if (!s.cmd.more_args && step_writes_file(s)) return false;
  for (const auto& t : tops) {
    if (t.find_first_of(*cuts) != std::string::npos) return false;
    std::string at = t;
    if (std::string h = home_prefixed(t); !h.empty()) {
      at = h;
    } else if (t.empty() || t[0] == '~') {
      return false;
    } else if (t[0] != '/') {
      at = path::join({j.dir, t});
    }
    if (!names_below_hold_none(at, *cuts, climbs)) return false;
  }
  return true;
}

// The names a find of the line prints for xargs: each start and a name
// below it. Empty, with `told` false, where a start or what it prints is
// not told.
std::vector<std::string> names_found_for_xargs(const shell::Invocation& inv, bool* told, const Where& where,
                                               std::vector<std::string>* linked) {
  CmdArgs c;
  for (size_t i = 1; i < inv.words.size(); i++) {
    if (!inv.words[i].literal()) {
      // An expansion among the starts (or anywhere: -name "$p" reads as one
      // only when running) leaves where it starts untold.
      *told = false;
      return {};
    }
    c.args.push_back(climbed_pattern(inv.words[i]));
  }
  if (find_prints_other_than_names(inv)) {
    *told = false;
    return {};
  }
  std::vector<std::string> out;
  const std::string dir = cwd_of(where);
  for (const auto& s : find_starts(c.args)) {
    // A start through a link (ld/, ld/sub) prints names through it: what
    // it leads to, which the names as spelt do not show.
    if (std::string path = s[0] == '~' ? home_prefixed(s) : s;
        !path.empty() && (path[0] == '/' || !dir.empty()) && start_through_link(path, dir)) {
      *told = false;
      return {};
    }
    out.push_back(s);
    out.push_back(s + (s.empty() || s.back() == '/' ? "x" : "/x"));
    // A link below the start is printed too: a command that follows the
    // links it is given changes where it leads.
    bool walk_untold = false;
    if (!s.empty())
      for (auto& l : guarded_links_below(s, c.args, where, &walk_untold)) linked->push_back(std::move(l));
    if (walk_untold) linked->emplace_back("$printed");
  }
  return out;
}

// The names xargs of the line may read, when the line shows them all: the
// texts of its echo and printf, and the names its finds print. Any other
// program on the line may print what it reads (`handed`), and so may a
// command xargs runs when there is another after it; so do a file xargs
// reads (-a, --arg-file), any input redirection or here-text, and the
// terminal when nothing on the line prints.
bool xargs_reads_only_told_names(const std::vector<shell::Invocation>& invs, const std::vector<FloorStep>& steps,
                                 std::string_view whole, std::vector<std::string>* found, const Where& where,
                                 std::vector<std::string>* linked, const XargsLists& lists) {
  // The list files read (xargs_lists) tell their names; any other input
  // redirection or here-text does not.
  if (lists.untold || static_cast<size_t>(std::count(whole.begin(), whole.end(), '<')) > lists.redirects_read)
    return false;
  for (const auto& inv : invs)
    if (inv.more_args && inv.xargs && inv.xargs->unread) return false;
  size_t run = 0;
  for (const auto& s : steps) run += s.cmd.more_args ? 1 : 0;
  if (run > 1) return false;
  bool printer = false;
  for (size_t k = 0; k < invs.size(); k++) {
    const shell::Invocation& inv = invs[k];
    // What xargs runs, or a program reading names from its input.
    if (inv.more_args || (k < steps.size() && steps[k].cmd.more_args)) continue;
    if (inv.words.empty()) continue;
    if (!inv.words[0].literal() || inv.unresolved) return false;
    const std::string name = shell::command_base(inv.words[0].value);
    if (name == "echo" || name == "printf" || (lists.cats_read && cat_printed_files(inv))) {
      printer = true;
      continue;
    }
    if (name == "find") {
      bool told = true;
      auto names = names_found_for_xargs(inv, &told, where, linked);
      if (!told) return false;
      found->insert(found->end(), names.begin(), names.end());
      printer = true;
      continue;
    }
    // cd prints nothing unless told "-" or led by CDPATH.
    if (name == "cd" && whole.find("CDPATH") == std::string_view::npos &&
        std::all_of(inv.words.begin() + 1, inv.words.end(),
                    [](const shell::Word& w) { return w.literal() && w.value != "-"; }))
      continue;
    // A wrapper or a carrier of applets runs a command that is an
    // invocation of its own.
    bool wrapper = shell::applet_carrier(name);
    for (auto w : shell::wrapper_names())
      if (w == name) wrapper = true;
    if (!wrapper) return false;
  }
  return printer || !lists.shown.empty();
}

// The printed names with each pattern among them (../* ../.*rc, printed by
// an echo or printf the shell expanded for) in place of the names it
// matches from `dir` as the shell gives them, and kept as well: the names
// xargs then hands on are judged as typed. A pattern matching too many, or
// none, stays as it is.
std::vector<std::string> expand_printed_patterns(std::vector<std::string> names, const std::string& dir,
                                                 std::vector<std::string>* matched) {
  constexpr size_t kMostMatches = 4096;
  if (dir.empty() || dir[0] != '/') return names;
  std::vector<std::string> out;
  for (auto& n : names) {
    if (n.find_first_of("*?[") != std::string::npos && n.find_first_of("$`") == std::string::npos) {
      const std::string pattern = starts_with(n, "/") ? n : dir + "/" + n;
      glob_t g{};
      if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc <= kMostMatches)
        for (size_t i = 0; i < g.gl_pathc; i++) {
          std::string m = g.gl_pathv[i];
          if (!starts_with(n, "/")) m = m.substr(std::min(m.size(), dir.size() + 1));
          matched->push_back(m);
          if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
        }
      globfree(&g);
    }
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> hard_link_sources(const CmdArgs& c, bool* untold);

// A hard link maker (kHardLinkMakers) xargs runs, with each printed name in
// place of its replaced text (-I) or after its words: a link made to a file
// outside the project is refused, as where the line types the name.
//
// A name a printed pattern matched, which the line does not show, that
// reaches the home outside the project, handed to a program not certainly
// read-only, is refused as a list file's is.
FloorVerdict blocked_xargs_hard_links(const PrintedNames& p, const std::vector<FloorStep>& steps,
                                      const std::vector<shell::Invocation>& invs, const Judging& j) {
  if (p.names.empty()) return {};
  const std::string home = known_home();
  for (size_t k = 0; k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    if (!c.more_args) continue;
    const std::string dir = c.chdir ? "" : directory_of_step(steps, k, j);
    bool reads_only = false;
    if (!c.name_unknown && invs.size() == steps.size()) {
      shell::Invocation bare = invs[k];
      bare.redirects.clear();
      bare.assignments.clear();
      bare.more_args = false;
      bare.xargs.reset();
      reads_only = !bare.unresolved && permissions::is_read_only_invocation(bare);
    }
    for (const auto& n : p.matched) {
      if (reads_only) break;
      const std::string abs = starts_with(n, "/") ? path::clean(n) : dir.empty() ? "" : path::clean(dir + "/" + n);
      // rm, unlink ... act on a link they are given, not where it leads.
      const bool on_link = !c.name_unknown && operand_link_use(c.name) == OperandLink::ActsOnLink;
      if (abs.empty() || reaches_home_outside_project(abs, home, j.dir) ||
          (!on_link && reaches_home_outside_project(real_file(abs), home, j.dir)))
        return block("names a printed pattern hands xargs reach the home (" + n + ")");
    }
    if (c.name_unknown) continue;
    for (const auto& n : p.names) {
      CmdArgs each = c;
      each.unknown.resize(each.args.size(), false);
      bool replaced = false;
      for (auto& a : each.args)
        for (const auto& t : p.replace)
          if (!t.empty() && a.find(t) != std::string::npos) {
            a = str::replace_all(a, t, n);
            replaced = true;
          }
      if (!replaced) {
        each.args.push_back(n);
        each.unknown.push_back(false);
      }
      bool untold = false;
      for (const auto& src : hard_link_sources(each, &untold)) {
        const std::string abs = starts_with(src, "/") ? path::clean(src)
                                : dir.empty()         ? ""
                                                      : path::clean(dir + "/" + src);
        struct stat st {};
        if (!abs.empty() && ::lstat(abs.c_str(), &st) != 0) continue;
        const std::string real = abs.empty() ? "" : real_file(abs);
        if (abs.empty() || real.empty() || !at_or_below(real, real_file(j.dir)))
          return block("makes a hard link to a file outside the project (" + src + ", handed by xargs)");
      }
    }
  }
  return {};
}

std::string physical_place(const std::string& raw);

PrintedNames printed_names(const std::vector<shell::Invocation>& invs, const std::vector<FloorStep>& steps, Judging* j,
                           bool carried_writes) {
  PrintedNames p;
  bool fed = false;
  for (const auto& s : steps) fed = fed || s.cmd.more_args;
  if (!fed) return p;
  for (const auto& inv : invs)
    if (inv.more_args && inv.xargs)
      p.replace.insert(p.replace.end(), inv.xargs->replace.begin(), inv.xargs->replace.end());
  p.names = names_printed_for_xargs(invs, j->whole, &p.untold, &p.unread);
  (void)expand_printed_patterns(p.names, j->dir, &p.matched);
  p.lists = xargs_lists(invs, steps, *j, carried_writes);
  std::vector<std::string> found = p.lists.names;
  // A printed text known only when running may be any name at all.
  bool climbs = false;
  p.handed = !xargs_reads_only_told_names(invs, steps, j->whole, &found, j->start, &p.linked, p.lists) || p.untold ||
             !xargs_names_whole(invs, steps, *j, &climbs);
  // A name xargs cuts into a piece that climbs out names what holds it.
  if (climbs) j->start.names_guarded = true;
  p.untold = false;
  for (auto& n : found)
    if (std::find(p.names.begin(), p.names.end(), n) == p.names.end()) p.names.push_back(std::move(n));
  for (const auto& n : p.names) {
    const Lead lead = lead_of(n, j->start);
    if (is_root_target(n) || is_home_root_target(n) || lead.place == Lead::Home || lead.place == Lead::Children ||
        lead.place == Lead::Root)
      j->start.names_guarded = true;
  }
  // A find that follows links into the home directory prints its names;
  // so does one starting there or above (find .., cd .. && find .), where
  // its command runs.
  const std::string home = known_home();
  for (size_t k = 0; k < invs.size(); k++) {
    const shell::Invocation& inv = invs[k];
    if (inv.more_args || inv.words.empty() || !inv.words[0].literal()) continue;
    if (shell::command_base(inv.words[0].value) != "find") continue;
    CmdArgs c;
    c.name = "find";
    for (size_t i = 1; i < inv.words.size(); i++) c.args.push_back(inv.words[i].value);
    const std::string dir = invs.size() == steps.size() ? directory_of_step(steps, k, *j) : std::string();
    for (size_t i = 1; i < inv.words.size() && !home.empty(); i++) {
      const shell::Word& w = inv.words[i];
      if (w.literal() && (w.value.empty() || w.value[0] == '-' || w.value == "(" || w.value == "!")) break;
      const std::string start = !w.literal()                       ? std::string()
                                : starts_with(w.value, "/")        ? path::clean(w.value)
                                : !home_prefixed(w.value).empty()  ? path::clean(home_prefixed(w.value))
                                : dir.empty() || w.value[0] == '~' ? std::string()
                                                                   : path::clean(dir + "/" + w.value);
      if (start.empty()) continue;
      if (path::within(start, home) || path::within(start, physical_place(home)) ||
          path::within(physical_place(start), physical_place(home))) {
        // Whatever it finds there now, it stands for the home's items
        // (where the names it finds do not name the home already).
        bool names_home = false;
        for (const auto& n : p.names) {
          const Lead lead = lead_of(n, j->start);
          names_home = names_home || is_root_target(n) || is_home_root_target(n) || lead.place == Lead::Home ||
                       lead.place == Lead::Root;
        }
        if (!names_home) p.untold = true;
        j->start.names_guarded = true;
      }
    }
    if (find_follows_into_guarded(c, j->start) || find_follows_out_of_starts(c, j->start))
      j->start.names_guarded = true;
    if (find_links_out_of_starts(c, j->start)) p.links_out = true;
  }
  // A command that goes through a name it is fed (a text xargs replaces
  // inside a longer word: {}/x, {}/; one that follows a link it is given;
  // a printed text other than the names: -printf '%p/x') reaches where such
  // a link leads, which the names do not show.
  // A follower's links to guarded places are among its names already
  // (linked); any other it gets is known only when running.
  if (p.links_out) {
    bool through = p.handed || p.untold || p.unread;
    for (const auto& s : steps) {
      if (!s.cmd.more_args) continue;
      if (s.cmd.name_unknown || (may_follow_given_links(s.cmd) && p.linked.empty())) through = true;
      for (const auto& t : p.replace)
        for (const auto& a : s.cmd.args)
          if (!t.empty() && a != t && a.find(t) != std::string::npos) through = true;
    }
    if (through) {
      j->start.names_guarded = true;
      p.handed = true;
    }
  }
  return p;
}

// True when the names xargs reads are all the line's reading tells: its
// finds' starts and names below them, its echo and printf texts, each
// whole as xargs cuts it, and none from elsewhere.
bool printed_names_told(const PrintedNames& p) { return !p.names.empty() && !p.untold && !p.unread && !p.handed; }

// True when the told names are all a command fed them gets, as judged: each
// text xargs replaces is a word of its own (a name/ or name/.. reaches
// where a link leads), and no link below a find's start leads out and no
// printed pattern may match one, but for a program that removes the link
// itself.
bool printed_names_told_for(const PrintedNames& p, const CmdArgs& c) {
  if (!printed_names_told(p)) return false;
  for (const auto& t : p.replace)
    for (const auto& a : c.args)
      if (!t.empty() && a != t && a.find(t) != std::string::npos) return false;
  if (removes_given_link_itself(c)) return true;
  if (!p.linked.empty() || p.links_out) return false;
  for (const auto& n : p.names)
    if (n.find_first_of("*?[") != std::string::npos) return false;
  return true;
}

// The printed names as operands of each command fed names when running,
// after a name handed from elsewhere (the first the command gets: unzip
// -d, tar -C) and before a printed text known only when running. Where
// the names are told they are all the command gets.
void hand_printed_names(const PrintedNames& p, std::vector<FloorStep>* steps) {
  for (auto& s : *steps) {
    CmdArgs& c = s.cmd;
    if (!c.more_args || c.name_unknown) continue;
    const bool told = printed_names_told_for(p, c);
    c.unknown.resize(c.args.size(), false);
    if (p.handed) {
      c.args.emplace_back(kHandedName);
      c.unknown.push_back(true);
    }
    for (const auto& n : p.names) {
      c.args.push_back(n);
      c.unknown.push_back(false);
    }
    if (may_follow_given_links(c))
      for (const auto& n : p.linked) {
        c.args.push_back(n);
        c.unknown.push_back(n == "$printed");
      }
    if (p.untold) {
      c.args.emplace_back("$printed");
      c.unknown.push_back(true);
    }
    if (told) c.more_args = false;
  }
}

// The printed names are operands of each command xargs runs: the steps are
// judged again with them, each where it runs, by its own row. Printed text
// known only when running is an operand known only when running; a format
// the reading cannot follow leaves the names untold, refused when xargs
// runs a program the floor has promises about.
FloorVerdict judge_printed_names(const PrintedNames& p, std::vector<FloorStep> steps, const Where& start,
                                 std::string_view whole) {
  if (p.names.empty() && !p.untold && !p.unread && !p.handed) return {};
  // xargs -I puts each name in place of its text: the command once with
  // each name there.
  const auto& texts = p.replace;
  std::vector<std::pair<size_t, FloorStep>> replaced;
  for (size_t i = 0; i < steps.size(); i++) {
    const FloorStep& s = steps[i];
    if (!s.cmd.more_args || s.cmd.name_unknown) continue;
    for (const auto& t : texts) {
      if (t.empty()) continue;
      std::vector<std::string> names = p.names;
      if (may_follow_given_links(s.cmd)) names.insert(names.end(), p.linked.begin(), p.linked.end());
      if (p.untold) names.emplace_back("$printed");
      if (p.handed) names.emplace_back(kHandedName);
      for (size_t k = 0; k < names.size() && k < 64; k++) {
        FloorStep each = s;
        bool any = false;
        each.cmd.unknown.resize(each.cmd.args.size(), false);
        for (size_t a = 0; a < each.cmd.args.size(); a++) {
          std::string& w = each.cmd.args[a];
          for (size_t at = w.find(t); at != std::string::npos; at = w.find(t, at + names[k].size())) {
            w.replace(at, t.size(), names[k]);
            any = true;
            if (names[k] == "$printed" || names[k] == kHandedName) each.cmd.unknown[a] = true;
          }
        }
        // The names told, they are all the command gets.
        if (printed_names_told_for(p, s.cmd)) each.cmd.more_args = false;
        if (any) replaced.emplace_back(i, std::move(each));
      }
    }
  }
  for (const auto& s : steps)
    if (s.cmd.more_args && !s.cmd.name_unknown && p.unread && floor_program(s.cmd.name))
      return block(Shape::ChangeUntold, "xargs " + s.cmd.name);
  hand_printed_names(p, &steps);
  if (auto v = judge_steps(steps, start); v.blocked && v.reason != shape_reason(Shape::ProgramUntold)) return v;
  // Each command with a name in place of the replaced text, where the
  // commands before it on the line lead.
  for (const auto& [at, each] : replaced) {
    std::vector<FloorStep> line = steps;
    line[at] = each;
    if (auto v = judge_steps(line, start); v.blocked && v.reason != shape_reason(Shape::ProgramUntold)) return v;
  }
  return {};
}

// ---- Variables the line sets from what it finds when running ----

// How a builtin that sets variables takes their values: every such builtin
// the shell reading knows (shell::variable_setters) has its row.
enum class SetBy : unsigned char {
  Line,       // read: a line of its input, trimmed and cut at IFS bytes
  Lines,      // mapfile, readarray: every line of its input
  Assigns,    // declare, typeset, local, export, readonly: NAME=VALUE words
  Formats,    // printf -v NAME: the text it formats
  ProcessId,  // wait -p NAME: the id of a process
  Options,    // getopts: NAME an option letter, OPTARG its value from the words
};

struct VariableSetter {
  std::string_view name;
  SetBy by;
};

constexpr VariableSetter kVariableSetters[] = {
    {"read", SetBy::Line},       {"mapfile", SetBy::Lines},  {"readarray", SetBy::Lines}, {"declare", SetBy::Assigns},
    {"typeset", SetBy::Assigns}, {"local", SetBy::Assigns},  {"export", SetBy::Assigns},  {"readonly", SetBy::Assigns},
    {"printf", SetBy::Formats},  {"wait", SetBy::ProcessId}, {"getopts", SetBy::Options},
};

const VariableSetter* variable_setter(std::string_view name) {
  for (const auto& s : kVariableSetters)
    if (s.name == name) return &s;
  return nullptr;
}

// The bytes at which the shell cuts an unquoted expansion into fields, or
// reads it as a pattern once more.
constexpr std::string_view kSplitOrMatched = " \t\n*?[";

// Where the names a command prints come from, when it prints only names
// below directories its words tell: find (starts told, printing nothing
// but names), ls (no option but -1: no long listing, no . or ..), echo and
// printf (patterns print names of their directory; literal text is the
// line's own). nullopt for any other command.
std::optional<std::vector<std::string>> printed_tops(const shell::Invocation& inv) {
  if (inv.words.empty() || !inv.words[0].literal() || inv.unresolved || inv.more_args) return std::nullopt;
  const std::string name = shell::command_base(inv.words[0].value);
  std::vector<std::string> tops;
  if (name == "find") {
    std::vector<std::string> args;
    for (size_t i = 1; i < inv.words.size(); i++) {
      if (!inv.words[i].literal()) return std::nullopt;
      args.push_back(inv.words[i].value);
    }
    if (find_prints_other_than_names(inv)) return std::nullopt;
    tops = find_starts(args);
    if (tops.empty()) tops.emplace_back(".");
    return tops;
  }
  if (name == "ls") {
    for (size_t i = 1; i < inv.words.size(); i++) {
      const shell::Word& w = inv.words[i];
      if (!w.literal()) return std::nullopt;
      if (w.value == "-1") continue;
      if (starts_with(w.value, "-")) return std::nullopt;
      tops.push_back(w.value);
    }
    if (tops.empty()) tops.emplace_back(".");
    return tops;
  }
  if (name == "echo" || name == "printf") {
    for (size_t i = 1; i < inv.words.size(); i++) {
      const shell::Word& w = inv.words[i];
      if (w.expands) return std::nullopt;
      if (w.glob) tops.push_back(pattern_directory(w.value));
    }
    return tops;
  }
  return std::nullopt;
}

// True when no name the walk of each top meets holds one of `cuts`: the
// line starts where the walk can look, moves nowhere and writes no file
// (a name may be made before the shell reaches it). `climbs` as for
// names_below_hold_none.
bool tops_hold_none(const std::vector<std::string>& tops, std::string_view cuts, const std::vector<FloorStep>& steps,
                    const Judging& j, bool* climbs) {
  if (tops.empty() || cuts.empty()) return true;
  if (j.dir.empty()) return false;
  // Every top is walked, for the names that climb out, before the answer.
  bool whole = true;
  for (const auto& t : tops) {
    if (t.find_first_of(cuts) != std::string::npos) whole = false;
    std::string at = t;
    if (std::string h = home_prefixed(t); !h.empty()) {
      at = h;
    } else if (t.empty() || t[0] == '~' || t[0] == '$') {
      whole = false;
      continue;
    } else if (t[0] != '/') {
      at = path::join({j.dir, t});
    }
    if (!names_below_hold_none(at, cuts, climbs)) whole = false;
  }
  for (const auto& s : steps)
    if (step_writes_file(s) || s.cmd.name == "cd" || s.cmd.name == "pushd" || s.cmd.name == "popd" ||
        s.cmd.name_unknown)
      whole = false;
  return whole;
}

// The directories whose names a command substitution's output holds, when
// it runs nothing but printers of names (printed_tops).
std::optional<std::vector<std::string>> substitution_tops(std::string_view text) {
  const shell::Script s = shell::parse(text);
  if (!s.ok || s.uncertain || !s.loops.empty()) return std::nullopt;
  std::vector<std::string> tops;
  for (const auto& inv : shell::invocations(s)) {
    auto t = printed_tops(inv);
    if (!t) return std::nullopt;
    tops.insert(tops.end(), t->begin(), t->end());
  }
  return tops;
}

// The text of a word that is one command substitution and nothing else
// ($(...) or `...`, unquoted), nullopt for any other word.
std::optional<std::string> lone_substitution(const shell::Word& w) {
  const std::string& r = w.raw;
  if (r.size() >= 3 && starts_with(r, "$(") && r.back() == ')' && !starts_with(r, "$((")) {
    // One substitution: its parentheses close at the end.
    int depth = 0;
    for (size_t i = 1; i < r.size(); i++) {
      if (r[i] == '(') depth++;
      if (r[i] == ')' && --depth == 0 && i + 1 != r.size()) return std::nullopt;
    }
    return r.substr(2, r.size() - 3);
  }
  if (r.size() >= 2 && r.front() == '`' && r.back() == '`' && r.find('`', 1) == r.size() - 1)
    return r.substr(1, r.size() - 2);
  return std::nullopt;
}

// A word holds a command substitution.
bool holds_substitution(std::string_view raw) {
  return raw.find("$(") != std::string_view::npos || raw.find('`') != std::string_view::npos;
}

// True when a name a for list's pattern matches may lie outside the
// directory the line runs in, in the home directory or above it: the
// pattern matches "." or ".." (/bin/sh's .?, .*, .[.] do), or a match is a
// link there, or a name there by the pattern's own text (../*). The
// matches are read as the shell would read them; where they cannot be
// (no directory, too many names, a failed read) they may lie anywhere.
// With `links_removed` the matches go to a program that removes a link it
// is given (kRemoveGivenLinkItself): a match that is a link, written
// without a trailing slash, lies where the link itself does.
bool pattern_matches_leave(const shell::Word& w, const Judging& j, bool* dots, bool links_removed = false) {
  *dots = true;
  if (climbed_pattern(w) != w.value) return true;
  if (j.dir.empty()) return true;
  std::string pattern;
  bool relative = false;
  if (std::string h = home_prefixed(w.value); !h.empty()) {
    pattern = h;
  } else if (!w.value.empty() && (w.value[0] == '~' || w.value[0] == '$')) {
    return true;
  } else if (!w.value.empty() && w.value[0] == '/') {
    pattern = w.value;
  } else {
    // The directory's own name is matched as it is spelled.
    for (char ch : j.dir) {
      if (ch == '*' || ch == '?' || ch == '[' || ch == '\\') pattern.push_back('\\');
      pattern.push_back(ch);
    }
    pattern += "/" + w.value;
    relative = true;
  }
  constexpr size_t kMostMatches = 20000;
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  if (rc == GLOB_NOMATCH) {
    globfree(&g);
    *dots = false;
    return false;
  }
  if (rc != 0 || g.gl_pathc > kMostMatches) {
    globfree(&g);
    return true;
  }
  std::error_code ec;
  const std::string here = path::clean(stdfs::weakly_canonical(j.dir, ec).string());
  bool leaves = ec || !starts_with(here, "/");
  // The text the shell gives for a match of a relative pattern: past the
  // directory's name.
  *dots = !relative;
  for (size_t i = 0; i < g.gl_pathc && !leaves; i++) {
    const std::string_view text(g.gl_pathv[i]);
    if (relative && text.substr(std::min(text.size(), j.dir.size() + 1)).find("..") != std::string_view::npos)
      *dots = true;
    std::string m = path::clean(stdfs::weakly_canonical(g.gl_pathv[i], ec).string());
    struct stat st {};
    if (links_removed && !ec && !text.ends_with('/') && ::lstat(g.gl_pathv[i], &st) == 0 && S_ISLNK(st.st_mode)) {
      const std::string name(path::base(text));
      m = path::clean(stdfs::weakly_canonical(std::string(path::dir(text)), ec).string());
      if (name == "." || name == ".." || name.empty()) ec = std::make_error_code(std::errc::invalid_argument);
      m += "/" + name;
    }
    if (ec || !starts_with(m, "/")) {
      leaves = true;
    } else if (m != here && !starts_with(m, here == "/" ? here : here + "/")) {
      leaves = home_or_above(m, true);
    }
  }
  globfree(&g);
  return leaves;
}

// A for list's word as a source of names: a pattern, alone or after the
// home directory's prefix (each match one field), or one substitution
// running only printers of names (its output split and matched again).
// Literal words are the line's own text. Anything else is untold.
RunTimeValue for_word_value(const shell::Word& w, const std::vector<FloorStep>& steps, const Judging& j,
                            bool links_removed = false) {
  if (w.literal()) return {true, true};
  if (auto text = lone_substitution(w)) {
    const auto tops = substitution_tops(*text);
    if (!tops) return {};
    bool climbs = false;
    const bool whole = tops_hold_none(*tops, kSplitOrMatched, steps, j, &climbs);
    return {whole, whole, climbs, climbs};
  }
  if (w.glob && !holds_substitution(w.raw)) {
    bool other = false;
    each_expansion(w.raw, [&](const std::string& name, bool, char) { other = other || name != "HOME"; });
    if (!other && w.raw.find("${") == std::string::npos) {
      // Its names judged as the bare pattern's are: one leading out of
      // the directory names what holds the line's names.
      bool dots = true;
      if (pattern_matches_leave(w, j, &dots, links_removed)) return {false, false, true, true};
      bool climbs = false;
      RunTimeValue v{true, tops_hold_none({pattern_directory(w.value)}, kSplitOrMatched, steps, j, &climbs), false,
                     climbs};
      v.pieces_stay = !dots && !climbs;
      return v;
    }
  }
  return {};
}

// The commands before `at` that stand in one of its pipelines: those that
// may feed its input. Empty when none does.
std::vector<size_t> feeding_commands(const shell::Script& s, size_t at) {
  std::vector<size_t> out;
  for (int p : s.commands[at].pipelines)
    for (size_t k = 0; k < at; k++) {
      const auto& ps = s.commands[k].pipelines;
      if (std::find(ps.begin(), ps.end(), p) != ps.end() && std::find(out.begin(), out.end(), k) == out.end())
        out.push_back(k);
    }
  return out;
}

// What read takes: whole names when its input is printed by printers of
// names only (printed_tops), fed through a pipeline, and no name of theirs
// holds a byte read cuts at (a line feed; blanks at either end unless IFS
// is empty for the read; backslashes without -r), nor, for an unquoted
// use, one the shell splits or matches at. `names` gets the variables set.
RunTimeValue read_value(const shell::Script& s, size_t at, const std::vector<FloorStep>& steps, const Judging& j,
                        std::vector<std::string>* names) {
  const shell::SimpleCommand& c = s.commands[at];
  bool raw = false, other_input = false, told = true;
  for (size_t i = 1; i < c.words.size(); i++) {
    const shell::Word& w = c.words[i];
    if (!w.literal()) {
      told = false;
      continue;
    }
    if (starts_with(w.value, "-") && names->empty()) {
      // -r keeps backslashes; -p and -t take a value, -s and -e change
      // nothing read. Any other (-a, -d, -n, -N, -u, -i) is read as untold.
      const std::string_view o = std::string_view(w.value).substr(1);
      for (size_t k = 0; k < o.size(); k++) {
        if (o[k] == 'r') {
          raw = true;
        } else if (o[k] == 'p' || o[k] == 't') {
          if (k + 1 == o.size()) i++;
          break;
        } else if (o[k] != 's' && o[k] != 'e') {
          other_input = true;
        }
      }
      continue;
    }
    names->push_back(w.value);
  }
  if (names->empty()) names->emplace_back("REPLY");
  if (!told || other_input || !c.redirects.empty()) return {};
  bool ifs_empty = false;
  for (const auto& a : c.assignments) {
    if (!starts_with(a.value, "IFS=")) continue;
    if (a.value != "IFS=" || a.expands) return {};
    ifs_empty = true;
  }
  const auto feeders = feeding_commands(s, at);
  if (feeders.empty()) return {};
  std::vector<std::string> tops;
  for (size_t k : feeders) {
    shell::Invocation inv;
    inv.words = s.commands[k].words;
    if (!s.commands[k].redirects.empty() || !s.commands[k].assignments.empty()) return {};
    auto t = printed_tops(inv);
    if (!t) return {};
    tops.insert(tops.end(), t->begin(), t->end());
  }
  std::string cuts = "\n";
  if (!ifs_empty) cuts += " \t";
  if (!raw) cuts += '\\';
  RunTimeValue v;
  v.whole_quoted = tops_hold_none(tops, cuts, steps, j, &v.climbs_quoted);
  v.whole_unquoted = tops_hold_none(tops, cuts + std::string(kSplitOrMatched), steps, j, &v.climbs_unquoted);
  v.climbs_unquoted = v.climbs_unquoted || v.climbs_quoted;
  v.whole_unquoted = v.whole_unquoted && v.whole_quoted;
  return v;
}

// Every variable the script sets from what it finds when running: a for
// loop's variable (over patterns, substitutions or the positional
// parameters), what read, mapfile and readarray take from their input,
// printf -v and wait -p, and an assignment of a command's output or of
// such a variable's value. Each with whether its value is one whole name
// as the floor reads it; any IFS set on the line leaves none whole.
RunTimeValues run_time_values(const shell::Script& s, const std::vector<FloorStep>& steps, const Judging& j) {
  RunTimeValues out;
  auto set = [&](const std::string& name, RunTimeValue v) {
    auto [it, fresh] = out.emplace(name, v);
    if (!fresh) {
      it->second.whole_quoted = it->second.whole_quoted && v.whole_quoted;
      it->second.whole_unquoted = it->second.whole_unquoted && v.whole_unquoted;
      it->second.climbs_quoted = it->second.climbs_quoted || v.climbs_quoted;
      it->second.climbs_unquoted = it->second.climbs_unquoted || v.climbs_unquoted;
      it->second.pieces_stay = it->second.pieces_stay && v.pieces_stay;
    }
  };
  for (const auto& loop : s.loops) {
    RunTimeValue v{true, true};
    if (!loop.listed) v = {};
    v.pieces_stay = loop.listed;
    bool runtime = !loop.listed;
    for (const auto& w : loop.words) {
      if (w.value.find("..") != std::string::npos) v.pieces_stay = false;
      if (w.literal()) continue;
      runtime = true;
      const RunTimeValue each = for_word_value(w, steps, j);
      v.pieces_stay = v.pieces_stay && each.pieces_stay;
      v.whole_quoted = v.whole_quoted && each.whole_quoted;
      v.whole_unquoted = v.whole_unquoted && each.whole_unquoted;
      v.climbs_quoted = v.climbs_quoted || each.climbs_quoted;
      v.climbs_unquoted = v.climbs_unquoted || each.climbs_unquoted;
    }
    if (runtime) set(loop.name, v);
  }
  // An assignment's value: a command's output (kept whole by the
  // assignment, split where used unquoted), or a value of the variables
  // above.
  auto assigned = [&](const shell::Word& a) {
    const size_t eq = a.value.find('=');
    if (eq == std::string::npos || !is_env_assignment(a.value)) return;
    const std::string name = a.value.substr(0, eq);
    const std::string raw = a.raw.substr(std::min(a.raw.size(), a.raw.find('=') + 1));
    if (holds_substitution(raw)) {
      shell::Word value;
      value.raw = raw;
      if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') value.raw = raw.substr(1, raw.size() - 2);
      const auto text = lone_substitution(value);
      const auto tops = text ? substitution_tops(*text) : std::nullopt;
      if (!tops) return set(name, {});
      RunTimeValue v;
      v.whole_quoted = tops_hold_none(*tops, "\n", steps, j, &v.climbs_quoted);
      v.whole_unquoted = tops_hold_none(*tops, kSplitOrMatched, steps, j, &v.climbs_unquoted);
      return set(name, v);
    }
    RunTimeValue v{true, true};
    bool from = false;
    each_expansion(raw, [&](const std::string& n, bool, char op) {
      const auto it = out.find(n);
      // What an operator makes of a value set when running, or of a
      // positional parameter (a function's, handed by its caller), may be
      // any name: ".." among them, but for a piece of a text holding none.
      if (op && it != out.end() && it->second.pieces_stay && takes_piece(raw, n, op)) {
        from = true;
        v.whole_quoted = v.whole_unquoted = false;
        v.climbs_quoted = v.climbs_quoted || it->second.climbs_quoted;
        v.climbs_unquoted = v.climbs_unquoted || it->second.climbs_unquoted;
        return;
      }
      if (op && (it != out.end() || (n[0] >= '0' && n[0] <= '9'))) {
        from = true;
        v = {false, false, true, true};
        return;
      }
      if (it == out.end()) return;
      from = true;
      v.whole_quoted = v.whole_quoted && it->second.whole_quoted;
      v.whole_unquoted = v.whole_unquoted && it->second.whole_unquoted;
      v.climbs_quoted = v.climbs_quoted || it->second.climbs_quoted;
      v.climbs_unquoted = v.climbs_unquoted || it->second.climbs_unquoted;
    });
    if (from) {
      // A copy of pieces of such texts holds no ".." either.
      bool stay = true;
      each_expansion(raw, [&](const std::string& n, bool, char op) {
        const auto it = out.find(n);
        if (it != out.end() && (!it->second.pieces_stay || (op && !takes_piece(raw, n, op)))) stay = false;
        if (it == out.end() && op) stay = false;
      });
      v.pieces_stay = stay && !v.climbs_quoted && !v.climbs_unquoted;
      set(name, v);
    }
  };
  // Twice: a value may pass through an assignment read before the one
  // that sets it (in a loop).
  for (int pass = 0; pass < 2; pass++) {
    for (size_t k = 0; k < s.commands.size(); k++) {
      const shell::SimpleCommand& c = s.commands[k];
      for (const auto& a : c.assignments) assigned(a);
      if (c.words.empty() || !c.words[0].literal()) continue;
      const VariableSetter* setter = variable_setter(shell::command_base(c.words[0].value));
      if (!setter) continue;
      switch (setter->by) {
        case SetBy::Line: {
          std::vector<std::string> names;
          const RunTimeValue v = read_value(s, k, steps, j, &names);
          for (const auto& n : names) set(n, v);
          break;
        }
        case SetBy::Lines:
        case SetBy::Formats:
        case SetBy::ProcessId:
          // Every name among its words may be the variable it sets; an
          // array's value is names known only when running.
          if (setter->by == SetBy::Lines) set("MAPFILE", {});
          for (size_t i = 1; i < c.words.size(); i++) {
            const std::string& w = c.words[i].value;
            if (!w.empty() && (is_name_char(w[0]) && !(w[0] >= '0' && w[0] <= '9')) &&
                std::all_of(w.begin(), w.end(), is_name_char))
              set(w, {});
          }
          break;
        case SetBy::Assigns:
          for (size_t i = 1; i < c.words.size(); i++) assigned(c.words[i]);
          break;
        case SetBy::Options:
          // The value of an option, from the words it reads (the
          // positional parameters without them), and the name its operand
          // gives.
          set("OPTARG", {});
          set("OPTIND", {});
          if (c.words.size() >= 3) set(c.words[2].value, {});
          break;
      }
    }
  }
  // IFS set anywhere else than empty for a read changes how every value
  // is cut.
  size_t ifs = 0, empty_for_read = 0;
  for (size_t at = j.whole.find("IFS"); at != std::string_view::npos; at = j.whole.find("IFS", at + 1)) ifs++;
  for (const auto& c : s.commands)
    for (const auto& a : c.assignments)
      if (a.value == "IFS=" && !a.expands && !c.words.empty() && c.words[0].value == "read") empty_for_read++;
  if (ifs > empty_for_read)
    for (auto& [name, v] : out) v = {};
  return out;
}

// ---- Programs run by their path ----

// The file a program name run by its path leads to (`*p`, "" when the
// line does not tell), from the directory its command runs in ("" when the
// line does not tell), and what kind of program it is.
shell::ProgramFile program_file_by_path(std::string_view name, const std::string& dir, std::string* p) {
  if (starts_with(name, "/")) {
    *p = path::clean(name);
  } else if (std::string h = home_prefixed(name); !h.empty()) {
    *p = h;
  } else {
    if (dir.empty() || has_expansion_or_pattern(name)) return {};
    *p = path::clean(dir + "/" + std::string(name));
  }
  // Descriptors and process files name what the running shell holds.
  if (through_process_files(*p) || starts_with(*p, "/dev/")) {
    p->clear();
    return {};
  }
  return shell::read_program_file(*p);
}

// True when no file is at `p`, and the line, of one program, cannot make
// one there before running it: then nothing runs.
// True when make's built-in rules may make the file at `p` before a recipe
// runs it: from a script beside it (%: %.sh copies it) or a file of a
// version control system.
bool made_by_builtin_rules(const std::string& p) {
  struct stat st {};
  const std::string dir = std::string(path::dir(p)), base = path::base(p);
  for (const std::string& source : {p + ".sh", p + ",v", dir + "/RCS/" + base + ",v", dir + "/RCS/" + base,
                                    dir + "/s." + base, dir + "/SCCS/s." + base})
    if (::lstat(source.c_str(), &st) == 0) return true;
  return false;
}

bool runs_missing_file(const std::string& p, const std::vector<FloorStep>& steps, std::string_view whole) {
  struct stat st {};
  if (p.empty() || ::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return false;
  if (made_by_builtin_rules(p)) return false;
  return steps.size() == 1 && shell::invocations(shell::parse(whole)).size() == 1;
}

// True when the missing file at `p`, run by a recipe, may be one the
// makefile's rules of untold targets make first: its name, or its path from
// the directory the recipe runs in, fits one of their patterns.
bool made_by_rules(const std::string& p, const Judging& j) {
  if (j.made_patterns == nullptr) return false;
  const std::string base = path::base(p);
  const std::string rel = !j.dir.empty() && starts_with(p, j.dir + "/") ? p.substr(j.dir.size() + 1) : p;
  for (const auto& pattern : *j.made_patterns) {
    const size_t pct = pattern.find('%');
    // A target named outright by a rule whose recipe is not read as its own.
    if (pct == std::string::npos) {
      if (rel == pattern || (!j.dir.empty() && path::clean(j.dir + "/" + pattern) == p)) return true;
      continue;
    }
    const std::string prefix = pattern.substr(0, pct), suffix = pattern.substr(pct + 1);
    for (const std::string& n : {base, rel})
      if (n.size() > prefix.size() + suffix.size() && starts_with(n, prefix) && n.ends_with(suffix)) return true;
  }
  return false;
}

// True when the text is a recipe of make's and the file at `p` (named
// `name`) it reads (a script a shell runs or sources, an interpreter's
// program or module, a makefile, package.json, CMakeLists.txt ...) may be
// one a rule of the makefile whose targets are told only when make runs (a
// pattern, static pattern, suffix or match-anything rule, vpath) or one of
// make's built-in rules (%: %.sh) makes first: make remakes it when it is
// missing or older than what it is made from, which the floor does not
// judge by times, so what is read is what that rule leaves, not the file
// there now; one there with the very text those rules leave
// (left_by_rules) is read as it is. A rule naming the file outright is
// judged with its recipe (made_before).
bool remade_before_recipe(const std::string& p, std::string_view name, const Judging& j) {
  if (j.made_patterns == nullptr && !j.make_recipe) return false;
  std::string at = p;
  if (at.empty() && !name.empty() && !j.dir.empty())
    at = starts_with(name, "/") ? path::clean(name) : path::clean(j.dir + "/" + std::string(name));
  if (at.empty() || (j.made_by != nullptr && j.made_by->count(at))) return false;
  const bool builtin = j.make_recipe && made_by_builtin_rules(at);
  if (!made_by_rules(at, j) && !builtin) return false;
  if (builtin || j.left_by_rules == nullptr) return true;
  const auto left = j.left_by_rules->find(at);
  if (left == j.left_by_rules->end()) return true;
  bool truncated = false;
  const auto now = fs::read_file_limited(at, 1 << 20, &truncated);
  return !now.ok() || truncated || *now != left->second;
}

// The text a recipe's shell reads from the missing file at `p` that the
// rules of untold targets make first, where what they leave is told;
// nullopt otherwise (a file there is read as remade_before_recipe allows).
std::optional<std::string> text_left_in_missing_file(const std::string& p, const Judging& j) {
  if (p.empty() || j.left_by_rules == nullptr || (j.made_by != nullptr && j.made_by->count(p)) ||
      (j.make_recipe && made_by_builtin_rules(p)))
    return std::nullopt;
  const auto left = j.left_by_rules->find(p);
  struct stat st {};
  if (left == j.left_by_rules->end() || ::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  return left->second;
}

// A file a recipe runs that a rule of the makefile makes: make runs that
// rule first when the file is missing or older than what it is made from,
// which the floor does not judge by times. A file an explicit rule makes is
// judged as run after that rule's recipe, as one line with it; one a rule
// the floor does not read as its own may make (a pattern, a suffix, vpath,
// make's built-in rules from a script beside it) is refused when it is
// there (a missing one is judged as a file no rule makes).
FloorVerdict blocked_as_made_first(const std::string& p, const shell::ProgramFile& file, int depth, const Judging& j) {
  if (p.empty() || j.made_by == nullptr || j.text_command) return {};
  if (auto made = j.made_by->find(p); made != j.made_by->end()) {
    if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
    const std::string text = "(\n" + made->second + ")\n" + std::string(j.whole);
    Judging after = judging_for(text, j.dir);
    after.project_seen = j.project_seen;
    after.built_programs = j.built_programs;
    after.made_patterns = j.made_patterns;
    after.left_by_rules = j.left_by_rules;
    return floor_block_at(text, depth + 1, after);
  }
  if (file.kind != shell::ProgramFile::Untold && (made_by_rules(p, j) || (j.make_recipe && made_by_builtin_rules(p))))
    return block(Shape::ProgramUntold);
  return {};
}

// True when no file is at `p` yet and it is a program the build whose
// command this is compiles, which no command of the text writes otherwise.
bool built_by_the_build(const std::string& p, const std::vector<FloorStep>& steps, size_t self, const Judging& j) {
  if (p.empty() || j.built_programs == nullptr || line_writes_name(steps, self, p, j, kPastCompilers)) return false;
  const auto& built = *j.built_programs;
  if (std::find(built.begin(), built.end(), p) == built.end()) return false;
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// The ways a shell script names its own directory: from its name ($0),
// or in bash from BASH_SOURCE, whose value is the same name in the file's
// own text. `bash_only`: the expansion is bash's; `cut`: the name with
// its last slash and what follows cut (empty without a slash, which the
// shell keeps whole).
struct OwnDirectorySpelling {
  std::string_view text;
  bool bash_only;
  bool cut;
};
constexpr OwnDirectorySpelling kOwnDirectorySpellings[] = {
    {R"x($(cd "$(dirname "$0")" && pwd))x", false, false},
    {R"x($(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd))x", true, false},
    {R"x($(cd "$(dirname "$BASH_SOURCE")" && pwd))x", true, false},
    {R"x($(dirname "$0"))x", false, false},
    {R"x($(dirname "${BASH_SOURCE[0]}"))x", true, false},
    {R"x($(dirname "$BASH_SOURCE"))x", true, false},
    {R"x(`dirname "$0"`)x", false, false},
    {R"x(${0%/*})x", false, true},
    {R"x(${BASH_SOURCE%/*})x", true, true},
    {R"x(${BASH_SOURCE[0]%/*})x", true, true},
};

// A script's text where a variable set once to the absolute directory
// `dir` (SCRIPT_DIR=/p/scripts, written so from its own spelling) names
// it, up to the first file the text sources: each "$NAME/..." (also
// "${NAME}/..." and "$NAME"/...) outside single quotes written with the
// directory. A text that may set the variable in any other way (another
// assignment, read, declare, local, unset, eval, a loop over it ...) is
// kept as it is, and so are its uses after a sourced file, which may set
// it too.
bool mentions_name(std::string_view text, std::string_view name);

std::string with_directory_variable(const std::string& text, const std::string& dir) {
  static const RE2 assignment(R"((?m)^[ \t]*([A-Za-z_][A-Za-z0-9_]*)=("?)([^"\s;&|]*)("?)[ \t]*(;|&&|$))");
  re2::StringPiece in(text.data(), text.size());
  std::string name, open, value, close, end;
  while (RE2::FindAndConsume(&in, assignment, &name, &open, &value, &close, &end)) {
    if (value != dir || open != close) continue;
    // The only way the text sets it.
    const RE2 other_setter("(^|[^A-Za-z0-9_])(" + name +
                           R"(\+?=|unset|read|declare|typeset|local|export|readonly|eval|mapfile|readarray|getopts|)"
                           R"(printf\s+-v|for\s+)" +
                           name + R"(|\(\(|\$\{)" + name + R"([:=]))");
    size_t setters = 0;
    re2::StringPiece all(text.data(), text.size());
    while (RE2::FindAndConsume(&all, other_setter)) setters++;
    if (setters != 1) return text;
    const size_t from = static_cast<size_t>(in.data() - text.data());
    std::string out = text.substr(0, from);
    static const RE2 sources(R"((^|[;&|(\s])(\.|source)\s)");
    // A file sourced before may have made it read-only with a value of its own.
    if (RE2::PartialMatch(out, sources)) return text;
    const std::string uses[] = {"\"$" + name + "/", "\"${" + name + "}/", "\"$" + name + "\"/", "\"${" + name + "}\"/"};
    bool single = false, sourced = false;
    for (size_t i = from; i < text.size(); i++) {
      const char c = text[i];
      if (!single && !sourced) {
        bool written = false;
        for (const auto& u : uses) {
          if (text.compare(i, u.size(), u) != 0) continue;
          const bool quoted_whole = u[u.size() - 2] != '"';  // "$D/x" rather than "$D"/x
          out += "\"" + dir + (quoted_whole ? "/" : "\"/");
          i += u.size() - 1;
          written = true;
          break;
        }
        if (written) continue;
      }
      if (c == '\'') single = !single;
      if (c == '\n' || c == ';' || c == '&' || c == '|') {
        // A sourced file read once its command has ended may set it,
        // unless it is one the floor reads that names no such variable
        // and sets none in a way it cannot follow.
        const size_t line_start = out.find_last_of("\n;&|");
        const std::string_view command = std::string_view(out).substr(line_start == std::string::npos ? 0 : line_start);
        if (RE2::PartialMatch(command, sources)) {
          static const RE2 sourced_file(R"x((?:\.|source)\s+"?(/[^"\s;&|$`'\\*?\[]+)"?\s*$)x");
          std::string file;
          bool truncated = false;
          const auto read = RE2::PartialMatch(command, sourced_file, &file)
                                ? fs::read_file_limited(file, 1 << 20, &truncated)
                                : Result<std::string>(Error::from_errno("source", ENOENT));
          static const RE2 untold(
              R"((^|[^A-Za-z0-9_])(eval|source|declare|typeset|alias|read|mapfile|readarray|getopts)([^A-Za-z0-9_]|$)|)"
              R"((^|[^A-Za-z0-9_])(export|readonly|local|printf)\s+[^A-Za-z_\s]|(^|[;&|(\s])\.\s)");
          if (!read.ok() || truncated || mentions_name(*read, name) || RE2::PartialMatch(*read, untold)) sourced = true;
        }
      }
      out.push_back(c);
    }
    return out;
  }
  return text;
}

// A shell script's text with each spelling of its own directory
// (kOwnDirectorySpellings) written as that directory's absolute path:
// `zero` is the name the script was run by, `run_dir` the directory it
// starts in, `bash` whether bash runs it. A spelling after a cd, pushd or
// popd of the text (which a relative name follows), inside single quotes,
// in a text with here-documents or one that sets BASH_ARGV0 or
// BASH_SOURCE is kept as it is, and so is every spelling when the
// directory's path is one the shell would cut or match.
std::string with_own_directory(const std::string& text, std::string_view zero, std::string_view run_dir, bool bash) {
  if (zero.empty() || run_dir.empty() || zero.find_first_of("$`\"'\\") != std::string_view::npos ||
      text.find("<<") != std::string::npos || text.find("BASH_ARGV0") != std::string::npos ||
      RE2::PartialMatch(text, R"(BASH_SOURCE(\[[0-9]*\])?\+?=)"))
    return text;
  auto absolute = [&](std::string_view d) -> std::string {
    for (const auto& part : str::split(d, "/"))
      if (part == "..") return {};
    std::string a = path::clean(starts_with(d, "/") ? std::string(d) : std::string(run_dir) + "/" + std::string(d));
    if (a.find_first_of(kSplitOrMatched) != std::string::npos || a.find_first_of("$`\"'\\") != std::string::npos)
      return {};
    return a;
  };
  const std::string whole_dir = absolute(path::dir(zero));
  const size_t slash = zero.rfind('/');
  const std::string cut_dir = slash == std::string_view::npos ? "" : absolute(zero.substr(0, slash));
  static const RE2 moves(R"((^|[^A-Za-z0-9_.-])(cd|pushd|popd)($|[^A-Za-z0-9_.-]))");
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      out.push_back(c);
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(c);
      out.push_back(text[++i]);
      continue;
    }
    if (c == '\'' && quote == 0) quote = '\'';
    if (c == '"') quote = quote == '"' ? 0 : '"';
    bool written = false;
    for (const auto& sp : kOwnDirectorySpellings) {
      const std::string& d = sp.cut ? cut_dir : whole_dir;
      if (d.empty() || (sp.bash_only && !bash) || std::string_view(text).substr(i, sp.text.size()) != sp.text ||
          RE2::PartialMatch(out, moves))
        continue;
      out += d;
      i += sp.text.size() - 1;
      written = true;
      break;
    }
    if (!written) out.push_back(c);
  }
  for (const std::string& d : {whole_dir, cut_dir})
    if (!d.empty()) out = with_directory_variable(out, d);
  return out;
}

// True when a script's text is run by bash: its "#!" line names it.
bool bash_script(std::string_view text) {
  if (!starts_with(text, "#!")) return false;
  const std::string_view first = text.substr(0, text.find('\n'));
  return RE2::PartialMatch(first, R"(^#!\s*(/usr)?/bin/bash\b|^#!\s*/usr/bin/env\s+bash\b)");
}

// A program the step at `self` runs by its path, judged by what kind of
// file it is, in the directory that step runs in: shell text as a shell's
// program, an interpreter's program as the line "INTERPRETER [OPTIONS]
// FILE ARGS..." its "#!" line makes, a compiled program not at all; a file
// the floor cannot tell is refused, but for one that is not there on a
// line that cannot make it. `program`: how a program the line runs is
// judged.
FloorVerdict blocked_program_by_path(const shell::Invocation& inv, size_t self, const std::vector<FloorStep>& steps,
                                     int depth, const Judging& j, const Judging& program) {
  const std::string dir =
      starts_with(inv.words[0].value, "/") ? directory_of_step(steps, self, j) : directory_run_from(steps, self, j);
  std::string p;
  const shell::ProgramFile file = program_file_by_path(inv.words[0].value, dir, &p);
  // The system's own program directories hold the programs their names
  // say, judged by their names as when found through PATH; their shell
  // scripts are read.
  const bool system_program = shell::in_system_program_directory(p);
  if (!system_program)
    if (auto v = blocked_as_made_first(p, file, depth, j); v.blocked) return v;
  // A compiled program of the project (or a copy of, or link to, a system
  // program under another name) may be any program: its words are judged as
  // those of every destructive program would be (./tool -rf ~/*).
  // An interpreter under another name is judged as the line naming it.
  if (file.kind == shell::ProgramFile::Compiled && !system_program) {
    if (const std::string interpreter = interpreter_copied(p); !interpreter.empty()) {
      if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
      std::string text;
      for (const auto& a : inv.assignments) text += a.raw + " ";
      text += interpreter;
      for (size_t i = 1; i < inv.words.size(); i++)
        text += " " + (inv.words[i].literal() ? str::shell_quote(inv.words[i].value) : inv.words[i].raw);
      std::string document;
      for (const auto& r : inv.redirects) {
        if (r.op != "<<" && r.op != "<<-") {
          text += " " + r.raw;
          continue;
        }
        if (!document.empty()) return block(std::string(kUnreadReason));
        document = r.body + (r.body.ends_with("\n") ? "" : "\n") + "RUVAK_DOCUMENT_END\n";
      }
      if (!document.empty()) text += " <<'RUVAK_DOCUMENT_END'\n" + document;
      // A virtual environment's python runs its site directory's .pth files.
      const std::string env = path::dir(path::dir(p));
      if (std::error_code ec; stdfs::exists(env + "/pyvenv.cfg", ec))
        if (auto v = judged_site_startup(env + "/lib", dir, depth, j); v.blocked) return v;
      const Where at = where_of_step(steps, self, j);
      Judging there = program;
      there.start = program.start.at(at.kind, at.dir);
      there.start.start_dir = at.start_dir;
      return floor_block_at(text, depth + 1, there);
    }
  }
  if (file.kind == shell::ProgramFile::Compiled && !system_program)
    return blocked_as_any_program(invocation_cmd_args(inv, j.whole, nullptr), where_of_step(steps, self, j));
  if (file.kind == shell::ProgramFile::Compiled || (file.kind != shell::ProgramFile::ShellText && system_program))
    return {};
  if (file.kind == shell::ProgramFile::Untold)
    return j.text_command || (runs_missing_file(p, steps, j.whole) && !made_by_rules(p, j)) ||
                   built_by_the_build(p, steps, self, j)
               ? FloorVerdict{}
               : block(Shape::ProgramUntold);
  if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
  const Where at = where_of_step(steps, self, j);
  Judging there = program;
  there.text_command = false;
  there.start = program.start.at(at.kind, at.dir);
  there.start.start_dir = at.start_dir;
  std::string text = file.kind == shell::ProgramFile::ShellText
                         ? with_own_directory(file.text, inv.words[0].value, dir, bash_script(file.text))
                         : file.text;
  if (file.kind == shell::ProgramFile::Interpreted) {
    text.clear();
    for (const auto& a : inv.assignments) text += a.raw + " ";
    for (const auto& w : file.runner) text += str::shell_quote(w) + " ";
    // Its name as given, found from where the line runs it.
    text += str::shell_quote(inv.words[0].value);
    for (size_t i = 1; i < inv.words.size(); i++)
      text += " " + (inv.words[i].literal() ? str::shell_quote(inv.words[i].value) : inv.words[i].raw);
    // The program may hand it names of its own when running (find's {}).
    if (inv.more_args) text += " \"$FOUND\"";
  }
  // Its values may come from the line as well as from its own text.
  const std::string whole = std::string(j.whole) + "\n" + text;
  there.whole = whole;
  return floor_block_at(text, depth + 1, there);
}

// ---- Values the line tells: $PWD, a for loop over its own words ----

// True when `text` holds `name` as a word of names (no name byte on
// either side).
bool mentions_name(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool before = at > 0 && is_name_char(text[at - 1]);
    const bool after = at + name.size() < text.size() && is_name_char(text[at + name.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// ---- Operators of the shell on a value the line types ----

// A pattern of a parameter operator's word, read where the shell's reading
// is certain: literal bytes (a backslash keeping the next one), "?" and
// "*". nullopt for a bracket, a quote, an expansion or a byte outside
// ASCII, which the shells or the locale may read otherwise.
struct ValuePatternPiece {
  char ch;  // '?' any byte, '*' any bytes, else ch itself when `literal`
  bool literal;
};

std::optional<std::vector<ValuePatternPiece>> value_pattern(std::string_view word) {
  std::vector<ValuePatternPiece> out;
  for (size_t i = 0; i < word.size(); i++) {
    const char ch = word[i];
    if (static_cast<unsigned char>(ch) >= 0x80 || std::string_view("[]'\"$`{}").find(ch) != std::string_view::npos)
      return std::nullopt;
    if (ch == '\\') {
      if (++i >= word.size() || static_cast<unsigned char>(word[i]) >= 0x80) return std::nullopt;
      out.push_back({word[i], true});
    } else {
      out.push_back({ch, ch != '?' && ch != '*'});
    }
  }
  return out;
}

bool value_pattern_matches(std::span<const ValuePatternPiece> p, std::string_view text) {
  if (p.empty()) return text.empty();
  if (!p[0].literal && p[0].ch == '*') {
    for (size_t n = 0; n <= text.size(); n++)
      if (value_pattern_matches(p.subspan(1), text.substr(n))) return true;
    return false;
  }
  if (text.empty() || (p[0].literal && p[0].ch != text[0])) return false;
  return value_pattern_matches(p.subspan(1), text.substr(1));
}

// A plain decimal number, with a sign of its own; nullopt for anything
// arithmetic would read otherwise.
std::optional<long> plain_number(std::string_view t) {
  t = str::trimmed(t);
  const bool negative = starts_with(t, "-");
  if (negative) t.remove_prefix(1);
  if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const long n = std::stol(std::string(t));
  return negative ? -n : n;
}

// What the expansion ${inner} makes of `value`, the value of `name`, where
// the operator after the name is one the floor computes with certainty:
// the trims (#, ##, %, %%), replacement (/, //, /#, /%), the alternative
// (+, :+), the substring (:offset, :offset:length), the case of the whole
// value (^^, ,, ^, ,) and the length (${#name}). nullopt for any other
// operator (the defaults are defaults_as_plain's), a word holding what the
// floor does not compute, or a value the shell would refuse (a substring
// ending before it starts).
std::optional<std::string> operated_value(std::string_view inner, std::string_view name, std::string_view value) {
  if (inner == "#" + std::string(name)) return std::to_string(value.size());
  if (!starts_with(inner, name) || inner.size() <= name.size()) return std::nullopt;
  std::string_view op = inner.substr(name.size());
  // A word of the operator the shell takes as written: no quote, no
  // expansion, no pattern.
  auto plain_word = [](std::string_view w) -> std::optional<std::string> {
    const auto p = value_pattern(w);
    if (!p) return std::nullopt;
    std::string out;
    for (const auto& piece : *p) {
      if (!piece.literal) return std::nullopt;
      out.push_back(piece.ch);
    }
    return out;
  };
  switch (op[0]) {
    case '#':
    case '%': {
      const bool longest = op.size() >= 2 && op[1] == op[0];
      const auto p = value_pattern(op.substr(longest ? 2 : 1));
      if (!p) return std::nullopt;
      const size_t n = value.size();
      for (size_t k = 0; k <= n; k++) {
        const size_t len = longest ? n - k : k;  // the length of the piece cut
        const std::string_view piece = op[0] == '#' ? value.substr(0, len) : value.substr(n - len);
        if (value_pattern_matches(*p, piece))
          return std::string(op[0] == '#' ? value.substr(len) : value.substr(0, n - len));
      }
      return std::string(value);
    }
    case '/': {
      op.remove_prefix(1);
      char anchor = 0;
      if (!op.empty() && (op[0] == '/' || op[0] == '#' || op[0] == '%')) {
        anchor = op[0];
        op.remove_prefix(1);
      }
      const size_t slash = op.find('/');
      const auto p = value_pattern(op.substr(0, slash));
      // bash 5.2 reads & in the replacement as the text matched.
      const auto with = plain_word(slash == std::string_view::npos ? "" : op.substr(slash + 1));
      if (!p || !with || with->find('&') != std::string::npos) return std::nullopt;
      if (p->empty()) return std::string(value);
      if (value_pattern_matches(*p, "")) return std::nullopt;
      std::string out;
      size_t at = 0;
      while (at <= value.size()) {
        // The longest match starting here.
        size_t end = std::string_view::npos;
        for (size_t e = value.size(); e > at; e--)
          if ((anchor != '%' || e == value.size()) && value_pattern_matches(*p, value.substr(at, e - at))) {
            end = e;
            break;
          }
        if (end != std::string_view::npos) {
          out += *with;
          at = end;
          if (anchor != '/') return out + std::string(value.substr(at));
          continue;
        }
        if (anchor == '#' || at == value.size()) break;
        out.push_back(value[at++]);
      }
      return out + std::string(value.substr(std::min(at, value.size())));
    }
    case '+': return plain_word(op.substr(1));
    case ':': {
      // The defaults (:-, :=, :?) are read by defaults_as_plain, with the
      // value they give among the variable's.
      if (op.size() >= 2 && std::string_view("-=?").find(op[1]) != std::string_view::npos) return std::nullopt;
      if (op.size() >= 2 && op[1] == '+')
        return value.empty() ? std::optional<std::string>("") : plain_word(op.substr(2));
      const std::string_view rest = op.substr(1);
      const size_t colon = rest.find(':');
      const auto from = plain_number(rest.substr(0, colon));
      const auto length = colon == std::string_view::npos ? std::optional<long>(static_cast<long>(value.size()))
                                                          : plain_number(rest.substr(colon + 1));
      // ${f:-1} is a default: a negative offset is written after a blank.
      if (!from || !length || str::trimmed(rest.substr(0, colon)).empty()) return std::nullopt;
      const long n = static_cast<long>(value.size());
      const long start = *from < 0 ? n + *from : *from;
      if (start < 0 || start > n) return std::string();
      const long end = *length < 0 ? n + *length : std::min(n, start + *length);
      if (end < start) return std::nullopt;
      return std::string(value.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    }
    case '^':
    case ',': {
      const bool all = op.size() >= 2 && op[1] == op[0];
      if (op.size() != (all ? 2u : 1u)) return std::nullopt;
      // Letters only of ASCII, and no i, which a locale may map to
      // another letter.
      if (value.find_first_of("iI") != std::string_view::npos) return std::nullopt;
      std::string out(value);
      for (size_t k = 0; k < (all ? out.size() : std::min<size_t>(1, out.size())); k++)
        out[k] = op[0] == '^' ? static_cast<char>(std::toupper(static_cast<unsigned char>(out[k])))
                              : static_cast<char>(std::tolower(static_cast<unsigned char>(out[k])));
      return out;
    }
    default: return std::nullopt;
  }
}

// True when the word is an expansion of `name` alone with an operator on
// its value ("${f%.x}", ${f:2}), quoted or not.
bool operated_expansion(const shell::Word& w, std::string_view name) {
  std::string_view r = w.raw;
  if (r.size() >= 2 && r.front() == '"' && r.back() == '"') r = r.substr(1, r.size() - 2);
  const std::string open = "${" + std::string(name);
  return (starts_with(r, open) || starts_with(r, "${#" + std::string(name))) && r.back() == '}' &&
         r.find('}') == r.size() - 1 && r.size() > open.size() + 1;
}

// The word's text with each expansion of the variable `name` ($name,
// ${name}) replaced by `value` written so that the shell reads exactly the
// value there: escaped inside double quotes; outside them, escaped byte by
// byte, and only for a value the shell would neither cut nor match.
// `used` tells whether one was replaced. nullopt where the word takes the
// variable in any other way (an operator, ${#name}, inside a substitution
// or $'...') or the value would be cut or matched where it stands.
std::optional<std::string> word_with_value(std::string_view raw, std::string_view name, std::string_view value,
                                           bool* used) {
  const std::string plain = "$" + std::string(name);
  const std::string braced = "${" + std::string(name);
  const bool carries = raw.find("$(") != std::string_view::npos || raw.find('`') != std::string_view::npos ||
                       raw.find("$'") != std::string_view::npos || raw.find("$\"") != std::string_view::npos ||
                       raw.find("<(") != std::string_view::npos || raw.find(">(") != std::string_view::npos;
  if (carries) {
    if (raw.find(plain) != std::string_view::npos || raw.find(braced) != std::string_view::npos) return std::nullopt;
    return std::string(raw);
  }
  auto put = [&](std::string* out, bool quoted, std::string_view text) {
    *used = true;
    if (quoted) {
      for (char ch : text) {
        if (ch == '\\' || ch == '$' || ch == '`' || ch == '"') out->push_back('\\');
        out->push_back(ch);
      }
      return true;
    }
    if (text.find_first_of(kSplitOrMatched) != std::string_view::npos) return false;
    for (char ch : text) {
      if (!is_name_char(ch) && std::string_view("./,+:@%=-").find(ch) == std::string_view::npos) out->push_back('\\');
      out->push_back(ch);
    }
    return true;
  };
  std::string out;
  bool single = false, dq = false;
  for (size_t i = 0; i < raw.size(); i++) {
    const char ch = raw[i];
    if (single) {
      if (ch == '\'') single = false;
      out.push_back(ch);
    } else if (ch == '\\' && i + 1 < raw.size()) {
      out.push_back(ch);
      out.push_back(raw[++i]);
    } else if (ch == '\'' && !dq) {
      single = true;
      out.push_back(ch);
    } else if (ch == '"') {
      dq = !dq;
      out.push_back(ch);
    } else if (ch == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
      const size_t close = raw.find('}', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view inner = raw.substr(i + 2, close - i - 2);
      if (inner == name) {
        if (!put(&out, dq, value)) return std::nullopt;
      } else if (mentions_name(inner, name)) {
        // An operator the floor computes gives its text; any other leaves
        // the word untold.
        const auto operated = operated_value(inner, name, value);
        if (!operated || !put(&out, dq, *operated)) return std::nullopt;
      } else {
        out.append(raw.substr(i, close - i + 1));
      }
      i = close;
    } else if (ch == '$' && i + 1 < raw.size() && is_name_char(raw[i + 1]) &&
               !(raw[i + 1] >= '0' && raw[i + 1] <= '9')) {
      size_t e = i + 1;
      while (e < raw.size() && is_name_char(raw[e])) e++;
      if (raw.substr(i + 1, e - i - 1) == name) {
        if (!put(&out, dq, value)) return std::nullopt;
      } else {
        out.append(raw.substr(i, e - i));
      }
      i = e - 1;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The words the shell reader makes of a word's text standing as an
// argument: none when it is empty and unquoted. nullopt when the reader
// is not certain of them.
std::optional<std::vector<shell::Word>> words_of(const std::string& raw) {
  const shell::Script s = shell::parse("x " + raw);
  if (!s.ok || s.uncertain || s.commands.size() != 1 || !s.commands[0].assignments.empty() ||
      !s.commands[0].redirects.empty() || s.commands[0].words.empty())
    return std::nullopt;
  return std::vector<shell::Word>(s.commands[0].words.begin() + 1, s.commands[0].words.end());
}

// The script with every expansion of `name` in its commands' words and
// redirection targets read as `value`; `changed` tells whether one was.
// nullopt when one of them takes the variable in a way word_with_value does
// not follow.
std::optional<shell::Script> script_with_value(const shell::Script& s, std::string_view name, std::string_view value,
                                               bool* changed) {
  shell::Script out = s;
  for (auto& c : out.commands) {
    std::vector<shell::Word> words;
    for (const auto& w : c.words) {
      bool used = false;
      const auto raw = word_with_value(w.raw, name, value, &used);
      if (!raw) return std::nullopt;
      if (!used) {
        words.push_back(w);
        continue;
      }
      *changed = true;
      const auto again = words_of(*raw);
      if (!again) return std::nullopt;
      words.insert(words.end(), again->begin(), again->end());
    }
    c.words = std::move(words);
    for (auto& r : c.redirects) {
      bool used = false;
      const auto raw = word_with_value(r.target.raw, name, value, &used);
      if (!raw) return std::nullopt;
      if (!used) continue;
      const auto again = words_of(*raw);
      const auto whole = word_with_value(r.raw, name, value, &used);
      if (!again || again->size() != 1 || !whole) return std::nullopt;
      *changed = true;
      r.target = again->front();
      r.raw = *whole;
    }
  }
  return out;
}

// True when a command of the script may set the variable `name` or change
// the directory the shell is in: an assignment, a builtin that sets
// variables or directories, arithmetic, eval, a sourced file, a command
// whose name is known only when running.
bool script_may_set(const shell::Script& s, std::string_view name) {
  static constexpr std::string_view kSetters[] = {"unset",   "getopts", "let",     "select",    "eval", ".",
                                                  "source",  "builtin", "command", "exec",      "cd",   "pushd",
                                                  "popd",    "alias",   "mapfile", "readarray", "read", "declare",
                                                  "typeset", "local",   "export",  "readonly"};
  for (const auto& c : s.commands) {
    for (const auto& a : c.assignments) {
      const std::string_view v = a.value;
      if (starts_with(v, name) && v.size() > name.size() &&
          std::string_view("=+[").find(v[name.size()]) != std::string_view::npos)
        return true;
    }
    for (const auto& w : c.words)
      if (w.raw.find("((") != std::string::npos) return true;
    if (c.words.empty()) continue;
    if (!c.words[0].literal()) return true;
    const std::string base = shell::command_base(c.words[0].value);
    if (std::find(std::begin(kSetters), std::end(kSetters), base) != std::end(kSetters)) return true;
    const auto& setters = shell::variable_setters();
    if (std::find(setters.begin(), setters.end(), base) == setters.end()) continue;
    // printf and wait set a variable only through an option (-v, -p).
    for (size_t i = 1; i < c.words.size(); i++)
      if (!c.words[i].literal() || starts_with(c.words[i].value, "-")) return true;
  }
  return false;
}

// Programs that take the names they are given from the shell's own
// directory, run nothing their words name, and keep no name's text (as ln
// -s does): for them "$PWD"/name is ./name.
constexpr std::string_view kNamesFromShellDirectory[] = {"rm", "rmdir", "unlink", "mv", "cp", "mkdir", "touch"};

// The script with each word of such a program that starts with the
// working directory's expansion and a slash ("$PWD"/build, "$PWD/build",
// "${PWD}"/*, $PWD/out) written as the same path from "." instead. The
// shell keeps $PWD the directory it is in through every cd, pushd and
// popd, so after one the word is the path from there. Only a cd or pushd
// into a directory below (cd sub, pushd a/b) is followed so: after any
// other (cd /, cd .., cd "$d", popd) and any other way the line may set
// PWD (an assignment, unset, read, declare, eval, a sourced file, a
// function or alias of its own) the script is kept as it is. An
// unquoted one only at the line's start, where $PWD is `dir` and the
// shell cuts nothing of it. nullopt when no word was written anew.
// True when a for loop of the script sets the variable to its words.
bool sets_in_loop(const shell::Script& s, std::string_view name) {
  return std::any_of(s.loops.begin(), s.loops.end(), [&](const shell::ForLoop& l) { return l.name == name; });
}

std::optional<shell::Script> script_with_pwd_names_here(const shell::Script& s, const Judging& j) {
  if (!s.ok || s.uncertain || !s.definitions.empty()) return std::nullopt;
  shell::Script without_cd = s;
  std::erase_if(without_cd.commands, [](const shell::SimpleCommand& c) {
    if (c.words.size() != 2 || !c.words[0].literal() || (c.words[0].value != "cd" && c.words[0].value != "pushd"))
      return false;
    const shell::Word& to = c.words[1];
    if (!to.literal() || to.value.empty() || to.value[0] == '/' || to.value[0] == '~' || to.value[0] == '-' ||
        to.value[0] == '+')
      return false;
    for (const auto& part : str::split(to.value, "/"))
      if (part == "..") return false;
    return true;
  });
  if (script_may_set(without_cd, "PWD") || sets_in_loop(s, "PWD")) return std::nullopt;
  const bool unquoted_here = starts_with(j.dir, "/") && j.dir.find_first_of(kSplitOrMatched) == std::string::npos &&
                             !script_may_set(s, "PWD") && j.whole.find("IFS") == std::string_view::npos;
  static constexpr std::string_view kQuoted[] = {"\"$PWD\"/", "\"${PWD}\"/", "\"$PWD/", "\"${PWD}/"};
  static constexpr std::string_view kUnquoted[] = {"$PWD/", "${PWD}/"};
  auto here = [&](std::string_view raw) -> std::optional<std::string> {
    for (auto p : kQuoted)
      if (starts_with(raw, p))
        // "$PWD"/x is ./x, "$PWD/x" is "./x".
        return (p[p.size() - 2] == '"' ? "." : "\".") + std::string(raw.substr(p.size() - 1));
    if (unquoted_here)
      for (auto p : kUnquoted)
        if (starts_with(raw, p)) return "." + std::string(raw.substr(p.size() - 1));
    return std::nullopt;
  };
  shell::Script out = s;
  bool changed = false;
  for (auto& c : out.commands) {
    if (c.words.empty() || !c.words[0].literal() ||
        std::find(std::begin(kNamesFromShellDirectory), std::end(kNamesFromShellDirectory), c.words[0].value) ==
            std::end(kNamesFromShellDirectory))
      continue;
    for (size_t i = 1; i < c.words.size(); i++) {
      const auto raw = here(c.words[i].raw);
      if (!raw) continue;
      const auto again = words_of(*raw);
      if (!again || again->size() != 1) return std::nullopt;
      c.words[i] = again->front();
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// A line that is one for loop and nothing else: its variable, its words
// and its body. Every command of such a line runs inside the loop, where
// the variable holds one of the loop's values.
struct WholeLineLoop {
  std::string name;
  std::vector<shell::Word> words;
};

bool lone_expansion(const shell::Word& w, std::string_view name, bool* quoted);

std::optional<WholeLineLoop> whole_line_loop(const shell::Script& s, std::string_view line) {
  static const RE2 pattern(
      R"((?s)^\s*for\s+([A-Za-z_][A-Za-z0-9_]*)\s+in\s+(.*?)\s*[;\n]\s*do\s(.*[;\n&])\s*done\s*;?\s*$)");
  std::string name, list, body;
  if (!RE2::FullMatch(line, pattern, &name, &list, &body)) return std::nullopt;
  // Each piece read on its own as the shell reads it in the line: the
  // list up to the first "do", the body a whole list of commands up to the
  // loop's own "done".
  const shell::Script head = shell::parse("for " + name + " in " + list + "; do :; done");
  const shell::Script inside = shell::parse(body);
  if (!head.ok || head.uncertain || head.loops.size() != 1 || !inside.ok || inside.uncertain) return std::nullopt;
  if (!s.ok || s.uncertain) return std::nullopt;
  const shell::ForLoop* loop = nullptr;
  for (const auto& l : s.loops) {
    if (l.name != name) continue;
    if (loop) return std::nullopt;
    loop = &l;
  }
  if (!loop || !loop->listed || loop->words.size() != head.loops[0].words.size()) return std::nullopt;
  for (size_t i = 0; i < loop->words.size(); i++)
    if (loop->words[i].raw != head.loops[0].words[i].raw) return std::nullopt;
  // A command named by the variable alone runs one of the loop's words,
  // judged with each of them.
  shell::Script named = s;
  for (auto& c : named.commands) {
    bool quoted = false;
    if (!c.words.empty() && lone_expansion(c.words[0], name, &quoted)) c.words[0] = shell::Word{":", ":"};
  }
  if (script_may_set(named, name) || line.find("IFS") != std::string_view::npos) return std::nullopt;
  // Arithmetic anywhere (an assignment's value, a here-document) may set
  // it too; ${d:=..} may not, the loop's values being never empty.
  if (line.find("((") != std::string_view::npos) return std::nullopt;
  return WholeLineLoop{name, loop->words};
}

// The word is one expansion of `name` and nothing else ($f, "$f", ${f},
// "${f}"); `quoted` tells which.
bool lone_expansion(const shell::Word& w, std::string_view name, bool* quoted) {
  std::string_view r = w.raw;
  *quoted = r.size() >= 2 && r.front() == '"' && r.back() == '"';
  if (*quoted) r = r.substr(1, r.size() - 2);
  return r == "$" + std::string(name) || r == "${" + std::string(name) + "}";
}

// The line's script read with the values the line itself tells, one
// script for each way it may run; nullopt when it tells none. At the
// line's own start (depth 0) $PWD is the directory it runs in, when no
// command of the line may change directory or set PWD. A line that is one
// for loop over words it types (none empty, none holding ".." or starting
// with "~") runs its body once with each of them; one
// over a single pattern hands each word that is the variable alone one of
// the pattern's matches, which the floor judges as the pattern itself
// where the matches are whole names that stay in the directory.
constexpr size_t kMostTypedValues = 32;

// ---- Values typed on the line for a variable: NAME=word, ${NAME:-word} ----

// A word of the line's own typing that the shell keeps whole and reads as
// written: no quoting, expansion, pattern or blank.
bool typed_value_word(std::string_view w) {
  if (w.empty()) return false;
  for (char ch : w)
    if (!is_name_char(ch) && std::string_view("./,+:@%-").find(ch) == std::string_view::npos) return false;
  return true;
}

// The word's text with every ${name:-w}, ${name-w}, ${name:=w} and
// ${name=w} read as plain ${name}, each w added to `defaults`; nullopt
// where a default is not a typed word. Other operators are kept.
std::optional<std::string> defaults_as_plain(std::string_view raw, std::string_view name,
                                             std::vector<std::string>* defaults) {
  const std::string open = "${" + std::string(name);
  std::string out;
  size_t from = 0;
  for (size_t at = raw.find(open); at != std::string_view::npos; at = raw.find(open, at + 1)) {
    size_t op = at + open.size();
    if (op >= raw.size() || is_name_char(raw[op]) || raw[op] == '}') continue;
    const size_t close = raw.find('}', op);
    if (close == std::string_view::npos) return std::nullopt;
    if (raw[op] == ':') op++;
    // Another operator on the value (${name%.x}, ${name:2}) is computed
    // where the value is put in (operated_value).
    if (op >= raw.size() || (raw[op] != '-' && raw[op] != '=')) continue;
    const std::string_view word = raw.substr(op + 1, close - op - 1);
    if (!typed_value_word(word)) return std::nullopt;
    defaults->emplace_back(word);
    out.append(raw.substr(from, at - from));
    out += "${" + std::string(name) + "}";
    from = close + 1;
  }
  out.append(raw.substr(from));
  return out;
}

// The script with each of its commands' words and redirection targets
// rewritten by `rewrite` and read again; nullopt where one cannot be.
template <typename Rewrite>
std::optional<shell::Script> script_rewritten(const shell::Script& s, Rewrite rewrite) {
  shell::Script out = s;
  for (auto& c : out.commands) {
    std::vector<shell::Word> words;
    for (const auto& w : c.words) {
      const auto raw = rewrite(w.raw);
      if (!raw) return std::nullopt;
      if (*raw == w.raw) {
        words.push_back(w);
        continue;
      }
      const auto again = words_of(*raw);
      if (!again) return std::nullopt;
      words.insert(words.end(), again->begin(), again->end());
    }
    c.words = std::move(words);
    for (auto& r : c.redirects) {
      const auto raw = rewrite(r.target.raw);
      if (!raw) return std::nullopt;
      if (*raw == r.target.raw) continue;
      const auto again = words_of(*raw);
      const auto whole = rewrite(r.raw);
      if (!again || again->size() != 1 || !whole) return std::nullopt;
      r.target = again->front();
      r.raw = *whole;
    }
  }
  return out;
}

// The word's text with each expansion of `name` made one of `fresh`, a
// variable the line never sets: the value it holds when the line's own
// assignment has not run.
std::optional<std::string> renamed_expansions(std::string_view raw, std::string_view name, std::string_view fresh) {
  std::string out;
  for (size_t i = 0; i < raw.size(); i++) {
    const bool braced = raw.substr(i, 2) == "${";
    const size_t at = i + (braced ? 2 : 1);
    if (raw[i] == '$' && raw.substr(at, name.size()) == name &&
        (at + name.size() == raw.size() || !is_name_char(raw[at + name.size()])) && (i == 0 || raw[i - 1] != '\\')) {
      out += braced ? "${" : "$";
      out += fresh;
      i = at + name.size() - 1;
      continue;
    }
    out.push_back(raw[i]);
  }
  return out;
}

// A variable the line sets only to words it types: each plain assignment
// of it (NAME=word, export NAME=word, NAME=${NAME:-word}) and each default
// of it (${NAME:-word}, ${NAME:=word}). `values` gets them. False where any
// other command may set it: a loop, read, an array, an option of declare,
// arithmetic, eval, a sourced file, or a command known only when running
// other than one named by the variable itself.
bool typed_variable(const shell::Script& s, std::string_view name, std::string_view whole,
                    std::vector<std::string>* values, bool need_values = true) {
  static constexpr std::string_view kDeclarers[] = {"export", "readonly", "local", "declare", "typeset"};
  static constexpr std::string_view kUntoldSetters[] = {"getopts", "let",   "select",  "eval",      ".",
                                                        "source",  "unset", "mapfile", "readarray", "read",
                                                        "printf",  "wait",  "builtin", "command",   "exec"};
  for (const auto& l : s.loops)
    if (l.name == name) return false;
  if (whole.find("IFS") != std::string_view::npos || whole.find("((") != std::string_view::npos) return false;
  auto assigned = [&](std::string_view raw) {
    const size_t eq = raw.find('=');
    if (raw.substr(0, eq) != name) return true;
    if (eq == std::string_view::npos) return false;
    const std::string_view value = raw.substr(eq + 1);
    if (typed_value_word(value)) {
      values->emplace_back(value);
      return true;
    }
    std::vector<std::string> defaults;
    const std::string self = "${" + std::string(name) + "}";
    const auto plain = defaults_as_plain(value, name, &defaults);
    if (!plain || *plain != self || defaults.size() != 1) return false;
    values->push_back(defaults.front());
    return true;
  };
  for (const auto& c : s.commands) {
    for (const auto& a : c.assignments) {
      // NAME+=, NAME[..]= and arrays are values of their own.
      if (starts_with(a.raw, std::string(name) + "+") || starts_with(a.raw, std::string(name) + "[")) return false;
      if (!assigned(a.raw)) return false;
    }
    for (const auto& w : c.words)
      if (w.raw.find("${" + std::string(name)) != std::string::npos) {
        if (!defaults_as_plain(w.raw, name, values)) return false;
      }
    if (c.words.empty()) continue;
    bool self = false;
    shell::Word first = c.words[0];
    std::vector<std::string> ignored;
    if (auto plain = defaults_as_plain(first.raw, name, &ignored)) first.raw = *plain;
    if (!c.words[0].literal() && !lone_expansion(first, name, &self) && !operated_expansion(first, name)) return false;
    const std::string base = c.words[0].literal() ? shell::command_base(c.words[0].value) : "";
    if (base == "." || base == "source") return false;
    // A builtin that sets the variables its words name; eval's text is
    // judged with the value in place.
    if (std::find(std::begin(kUntoldSetters), std::end(kUntoldSetters), base) != std::end(kUntoldSetters))
      for (size_t i = 1; i < c.words.size(); i++)
        if (mentions_name(c.words[i].raw, name) && !lone_expansion(c.words[i], name, &self)) return false;
    if (base == "read" && c.words.size() == 1 && name == "REPLY") return false;
    if (base == "getopts" && (name == "OPTARG" || name == "OPTIND")) return false;
    if (std::find(std::begin(kDeclarers), std::end(kDeclarers), base) == std::end(kDeclarers)) continue;
    for (size_t i = 1; i < c.words.size(); i++) {
      const shell::Word& w = c.words[i];
      if (!w.literal() || starts_with(w.value, "-")) {
        if (mentions_name(w.raw, name) || !w.literal()) return false;
        continue;
      }
      if (!starts_with(w.raw, name)) continue;
      if (w.raw.size() > name.size() && std::string_view("+[").find(w.raw[name.size()]) != std::string_view::npos)
        return false;
      if (!assigned(w.raw)) return false;
    }
  }
  if (!need_values && values->empty()) return true;
  if (values->empty() || values->size() > kMostTypedValues) return false;
  for (const auto& v : *values)
    if (v.find("..") != std::string::npos || starts_with(v, "~")) return false;
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
  return true;
}

// The line's script read once for each value a variable it sets only to
// typed words may hold where a word uses it, and once with the value it
// held before the line (its own name left to the environment). nullopt
// when no word uses such a variable.
constexpr std::string_view kBeforeLine = "RUVAK_BEFORE_";

std::optional<std::vector<shell::Script>> typed_variable_scripts(const shell::Script& s, const Judging& j) {
  std::vector<std::string> names;
  for (const auto& c : s.commands) {
    std::vector<std::string_view> raws;
    for (const auto& a : c.assignments) raws.push_back(a.raw);
    for (const auto& w : c.words)
      if (w.literal() || w.raw.find('=') != std::string::npos) raws.push_back(w.raw);
    for (const auto& w : c.words)
      if (w.raw.find("${") != std::string::npos) raws.push_back(w.raw);
    for (auto raw : raws) {
      std::string n;
      if (const size_t eq = raw.find('='); eq != std::string_view::npos && is_env_assignment(raw)) {
        n = std::string(raw.substr(0, eq));
      } else if (const size_t at = raw.find("${"); at != std::string_view::npos) {
        size_t e = at + 2;
        while (e < raw.size() && is_name_char(raw[e])) e++;
        n = std::string(raw.substr(at + 2, e - at - 2));
      }
      if (!n.empty() && !(n[0] >= '0' && n[0] <= '9') && std::find(names.begin(), names.end(), n) == names.end())
        names.push_back(n);
    }
  }
  for (const auto& name : names) {
    // The value a variable held before the line is the environment's; its
    // default was read with the line's own values.
    if (starts_with(name, kBeforeLine)) continue;
    std::vector<std::string> values;
    if (!typed_variable(s, name, j.whole, &values)) continue;
    std::vector<std::string> defaults;
    const auto plain =
        script_rewritten(s, [&](const std::string& raw) { return defaults_as_plain(raw, name, &defaults); });
    if (!plain) continue;
    std::vector<shell::Script> out;
    bool changed = false, ok = true;
    for (const auto& v : values) {
      auto each = script_with_value(*plain, name, v, &changed);
      std::vector<std::string> again;
      if (!each || (!each->commands.empty() && !typed_variable(*each, name, j.whole, &again, false))) {
        ok = false;
        break;
      }
      out.push_back(std::move(*each));
    }
    if (!ok || !changed) continue;
    // A line that starts by assigning the variable its one value holds it
    // in every later word.
    size_t assignments = 0;
    for (size_t at = j.whole.find(name + "="); at != std::string_view::npos; at = j.whole.find(name + "=", at + 1))
      if (at == 0 || !is_name_char(j.whole[at - 1])) assignments++;
    const RE2 leading("^\\s*(?:export\\s+)?" + name + "=[A-Za-z0-9_./,+:@%-]+\\s*(?:;|&&|\n)");
    if (values.size() == 1 && assignments == 1 && j.whole.find("${" + name) == std::string_view::npos &&
        RE2::PartialMatch(j.whole, leading))
      return out;
    // Before the line's assignment runs, or where it does not, the value
    // is the one the line was started with.
    const std::string fresh = std::string(kBeforeLine) + name;
    auto before = script_rewritten(s, [&](const std::string& raw) { return renamed_expansions(raw, name, fresh); });
    if (!before) continue;
    out.push_back(std::move(*before));
    return out;
  }
  return std::nullopt;
}

std::optional<std::vector<shell::Script>> told_value_scripts(const shell::Script& s, int depth, const Judging& j) {
  // The working directory's names written from "." first.
  const std::optional<shell::Script> here = depth == 0 ? script_with_pwd_names_here(s, j) : std::nullopt;
  const shell::Script& named = here ? *here : s;
  std::optional<shell::Script> pwd;
  if (depth == 0 && starts_with(j.dir, "/") && !script_may_set(s, "PWD") && !sets_in_loop(s, "PWD")) {
    // Every PWD the line names is $PWD or ${PWD}.
    size_t all = 0, plain = 0;
    for (size_t at = j.whole.find("PWD"); at != std::string_view::npos; at = j.whole.find("PWD", at + 1)) all++;
    for (size_t at = j.whole.find("$PWD"); at != std::string_view::npos; at = j.whole.find("$PWD", at + 1))
      if (at + 4 == j.whole.size() || !is_name_char(j.whole[at + 4])) plain++;
    for (size_t at = j.whole.find("${PWD}"); at != std::string_view::npos; at = j.whole.find("${PWD}", at + 1)) plain++;
    bool changed = false;
    if (all > 0 && all == plain) pwd = script_with_value(named, "PWD", j.dir, &changed);
    if (!changed) pwd.reset();
  }
  const shell::Script& base = pwd ? *pwd : named;
  std::vector<shell::Script> out;
  if (const auto loop = whole_line_loop(base, j.whole)) {
    const bool typed = std::all_of(loop->words.begin(), loop->words.end(), [](const shell::Word& w) {
      return w.literal() && !w.value.empty() && w.value.find("..") == std::string::npos && !starts_with(w.value, "~");
    });
    if (typed && !loop->words.empty() && loop->words.size() <= kMostTypedValues) {
      for (const auto& w : loop->words) {
        bool changed = false;
        auto each = script_with_value(base, loop->name, w.value, &changed);
        if (!each) {
          out.clear();
          break;
        }
        // A value that names a command setting the variable leaves it untold.
        if (script_may_set(*each, loop->name)) {
          out.clear();
          break;
        }
        std::erase_if(each->loops, [&](const shell::ForLoop& l) { return l.name == loop->name; });
        out.push_back(std::move(*each));
      }
      if (!out.empty()) return out;
    }
    if (loop->words.size() == 1 && loop->words[0].glob && !loop->words[0].expands &&
        loop->words[0].raw.find_first_of("$`") == std::string::npos) {
      std::vector<FloorStep> steps;
      for (const auto& inv : shell::invocations(base)) steps.push_back(invocation_step(inv, j.whole));
      const RunTimeValue v = for_word_value(loop->words[0], steps, j);
      // rm, rmdir and unlink given a match that is a link remove the link.
      const RunTimeValue link_removed = for_word_value(loop->words[0], steps, j, true);
      shell::Script each = base;
      bool replaced = false;
      for (auto& c : each.commands) {
        const bool removes_link = !c.words.empty() && c.words[0].literal() &&
                                  std::find(std::begin(kRemoveGivenLinkItself), std::end(kRemoveGivenLinkItself),
                                            c.words[0].value) != std::end(kRemoveGivenLinkItself);
        const RunTimeValue& used = removes_link ? link_removed : v;
        for (auto& w : c.words) {
          bool quoted = false;
          if (!lone_expansion(w, loop->name, &quoted) || !(quoted ? used.whole_quoted : used.whole_unquoted)) continue;
          w = loop->words[0];
          replaced = true;
        }
      }
      if (replaced) return std::vector<shell::Script>{std::move(each)};
    }
  }
  if (auto typed = typed_variable_scripts(base, j)) return typed;
  if (pwd) return std::vector<shell::Script>{std::move(*pwd)};
  if (here) return std::vector<shell::Script>{*here};
  return std::nullopt;
}

// A program that runs every program file of a directory it is given
// (run-parts DIR): the carriers' table's ScriptDirectory rows.
bool runs_directory_of_programs(std::string_view name) {
  for (const auto& c : shell::command_carriers())
    if (c.how == shell::CarriedBy::ScriptDirectory && c.program == name) return true;
  return false;
}

// The absolute path a command word spells from the home directory or the
// working directory the step runs in ("$HOME/bin/x", "~/x", "$PWD/x",
// "$(pwd)/x"), with nothing else known only when running; "" otherwise.
std::string program_path_spelled(std::string_view raw, const std::vector<FloorStep>& steps, size_t self,
                                 const Judging& j) {
  std::string w(raw);
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"' && w.find('"', 1) == w.size() - 1)
    w = w.substr(1, w.size() - 2);
  w = canonical_variable(w);
  if (w.find_first_of("\\'\"") != std::string::npos) return "";
  if (std::string h = home_prefixed(w); !h.empty()) return h;
  std::string_view rest;
  if (dir_spelling(w, &rest) != DirSpelling::Working || rest.empty() || has_expansion_or_pattern(rest)) return "";
  const std::string dir = directory_of_step(steps, self, j);
  if (!starts_with(dir, "/")) return "";
  return path::clean(dir + std::string(rest));
}

// Programs that start a command their arguments give in forms the reading
// does not follow: start-stop-daemon's -x/--startas, perf's measured
// command, netcat's -e/-c. `word`: "" for any use; a subcommand; an option
// (a one-letter one counts among others in one word).
struct ArgumentRunner {
  std::string_view program;
  std::string_view word;
};
constexpr ArgumentRunner kArgumentRunners[] = {
    {"start-stop-daemon", "-S"},
    {"start-stop-daemon", "--start"},
    {"cttyhack", ""},
    // perf runs the command it measures, its scripts and its helpers
    // (--exec-path, --objdump); sg, newgrp and script start a shell.
    {"perf", ""},
    {"sg", ""},
    {"newgrp", ""},
    {"script", ""},
    // wget's -e and --config give it start-file commands (use_askpass runs a program).
    {"wget", "-e"},
    {"wget", "--execute"},
    {"wget", "--config"},
    {"wget", "--use-askpass"},
    {"nc", "-e"},
    {"nc", "-c"},
    {"ncat", "-e"},
    {"ncat", "-c"},
    {"ncat", "--exec"},
    {"ncat", "--sh-exec"},
    {"ncat", "--lua-exec"},
    {"netcat", "-e"},
    {"netcat", "-c"},
    {"tmux", ""},
    {"fc", ""},
    // Configuration files naming programs to run or files to write:
    // curl's (output, upload), gpg's home and options (agent-program ...)
    // and the helper programs it starts, less's key files (an #env section
    // sets LESSOPEN), man's (the formatter and pager it runs), docker's
    // (its plugins, credential helpers).
    {"curl", "-K"},
    {"curl", "--config"},
    {"gpg", "--homedir"},
    {"gpg", "--options"},
    {"gpg", "--agent-program"},
    {"gpg", "--dirmngr-program"},
    {"gpg", "--keyboxd-program"},
    {"gpg", "--photo-viewer"},
    {"gpg", "--exec-path"},
    {"gpg2", "--homedir"},
    {"gpg2", "--options"},
    {"gpg2", "--agent-program"},
    {"gpg2", "--dirmngr-program"},
    {"gpg2", "--keyboxd-program"},
    {"gpg2", "--photo-viewer"},
    {"gpg2", "--exec-path"},
    {"less", "-k"},
    {"less", "--lesskey-file"},
    {"less", "--lesskey-src"},
    {"less", "--lesskey-content"},
    {"man", "-C"},
    {"man", "--config-file"},
    {"docker", "--config"},
    // gpg-connect-agent --exec runs the rest of its words as a server program.
    {"gpg-connect-agent", "-E"},
    {"gpg-connect-agent", "--exec"},
};

// Variables a line sets that make a program run or load code the floor
// does not read: editors' start commands and runtime, wget's and less's
// start files, the JVM's options (agents), openssl's configuration and
// modules, perf's helpers, clang's extra options, gcc's LTO make. SHELL
// is judged apart: a system shell is harmless.
constexpr std::string_view kCodeChoosingVariables[] = {
    "VIMINIT",
    "EXINIT",
    "GVIMINIT",
    "MYVIMRC",
    "MYGVIMRC",
    "VIMRUNTIME",
    "VIM",
    "WGETRC",
    "LESSKEYIN",
    "LESSKEYIN_SYSTEM",
    "LESSKEY",
    "LESSKEY_SYSTEM",
    "LESSKEY_CONTENT",
    "JAVA_TOOL_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "_JAVA_OPTIONS",
    "OPENSSL_CONF",
    "OPENSSL_MODULES",
    "OPENSSL_ENGINES",
    "PERF_EXEC_PATH",
    "CCC_OVERRIDE_OPTIONS",
    "MAKE",
    // terraform's configuration (provider_installation names the programs
    // it runs as providers).
    "TF_CLI_CONFIG_FILE",
    "TERRAFORM_CONFIG",
    // groff (man, nroff) looks up troff and its output drivers there first.
    "GROFF_BIN_PATH",
};

// Variables holding a program's options, refused where the line gives one
// that names a file choosing code (kArgumentRunners' options): `options`,
// an RE2 pattern of such an option in the value; a value known only when
// running may hold any.
struct OptionsVariable {
  std::string_view name;
  std::string_view options;
};
constexpr OptionsVariable kOptionsVariables[] = {
    // less takes options without their dash too (LESS=Rk).
    {"LESS", R"(lesskey|(?:^|\s)-?[A-Za-z#~]*k)"},
    {"MANOPT", R"(--config|(?:^|\s)-[A-Za-z]*C)"},
    // tar's and zip's options taken from the environment: those that run a
    // command (--to-command, --checkpoint-action=exec, -I, -F, -TT ...).
    {"TAR_OPTIONS", R"(command|checkpoint|compress-prog|script|rsh|rmt|(?:^|\s)-[A-Za-z]*[IF])"},
    {"ZIPOPT", R"(TT|unzip-command)"},
    {"ZIP", R"(TT|unzip-command)"},
    // unzip's: the directory it extracts into (-d), names climbing out (-:).
    {"UNZIP", R"((?:^|\s)-[A-Za-z^:]*[d:])"},
    {"UNZIPOPT", R"((?:^|\s)-[A-Za-z^:]*[d:])"},
};

// ---- Directories removed by kDirectoryRemovals' forms ----

// The index past a row's subcommand words where they follow each other
// among the arguments (anywhere: an option's value before them cannot hide
// them), npos when they do not.
size_t past_subcommand(const CmdArgs& c, std::string_view subcommand) {
  const auto words = str::split(subcommand, " ");
  for (size_t i = 0; i + words.size() <= c.args.size(); i++) {
    bool all = true;
    for (size_t k = 0; k < words.size() && all; k++) all = !c.arg_unknown(i + k) && c.args[i + k] == words[k];
    if (all) return i + words.size();
  }
  return std::string::npos;
}

// The values a line gives a variable (NAME=, NAME+=, env NAME=, export
// NAME=, go env -w NAME=), each with the quotes taken off. `untold`: the
// line names it otherwise (read NAME, declare NAME, printf -v NAME), which
// may set any value.
std::vector<std::string> line_values_of(std::string_view name, std::string_view whole, bool* untold) {
  std::vector<std::string> out;
  const RE2 set("(?:^|[^A-Za-z0-9_$])" + std::string(name) + R"(\+?=((?:"[^"]*"|'[^']*'|[^\s;&|])*))");
  re2::StringPiece in(whole.data(), whole.size());
  std::string value;
  while (RE2::FindAndConsume(&in, set, &value)) out.push_back(shell::strip_quote_chars(value));
  for (size_t at = whole.find(name); at != std::string_view::npos; at = whole.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (at > 0 && (is_name_char(whole[at - 1]) || whole[at - 1] == '$' || whole[at - 1] == '{')) continue;
    if (end < whole.size() && is_name_char(whole[end])) continue;
    if (end < whole.size() && (whole[end] == '=' || whole[end] == '+')) continue;
    *untold = true;
  }
  return out;
}

// go's own environment file (go env -w writes it): the value it gives a
// variable, "" for none. `untold`: the file cannot be read, or the line
// chooses which file it is.
std::string go_env_file_value(std::string_view name, std::string_view whole, bool* untold) {
  bool chosen = false;
  (void)line_values_of("GOENV", whole, &chosen);
  if (chosen || whole.find("GOENV=") != std::string_view::npos) *untold = true;
  std::string file;
  if (const char* e = std::getenv("GOENV"); e && *e) {
    file = e;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    file = std::string(x) + "/go/env";
  } else if (const std::string home = known_home(); !home.empty()) {
    file = home + "/.config/go/env";
  }
  if (file.empty() || file == "off") return "";
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return "";
  bool truncated = false;
  auto text = fs::read_file_limited(file, 1 << 20, &truncated);
  if (!text.ok() || truncated) {
    *untold = true;
    return "";
  }
  std::string found;
  for (const auto& l : str::split(*text, "\n")) {
    const std::string_view line = str::trim_space(l);
    if (starts_with(line, std::string(name) + "=")) found = std::string(line.substr(name.size() + 1));
  }
  return found;
}

// The directories a command of a row of kDirectoryRemovals removes or
// empties, as operands: those the text does not tell are unknown.
std::vector<Operand> directories_removed(const DirectoryRemoval& r, const CmdArgs& c, size_t past,
                                         std::string_view whole) {
  std::vector<Operand> out;
  if (r.by == GivenBy::Option) {
    const std::string opt(r.name), dashed = "-" + opt;
    for (size_t i = past; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (a == "--") break;
      if ((a == opt || a == dashed) && i + 1 < c.args.size()) {
        out.push_back({c.args[i + 1], c.arg_unknown(i + 1)});
        i++;
      } else if (starts_with(a, opt + "=") || starts_with(a, dashed + "=")) {
        out.push_back({a.substr(a.find('=') + 1), c.arg_unknown(i)});
      } else if (c.arg_unknown(i) && starts_with(a, "-")) {
        out.push_back({a, true});
      }
    }
    return out;
  }
  // A variable: what the line sets, the process holds, go's file gives.
  bool untold = false;
  std::vector<std::string> values = line_values_of(r.name, whole, &untold);
  if (const char* e = std::getenv(std::string(r.name).c_str()); e && *e) values.emplace_back(e);
  if (r.program == "go")
    if (std::string v = go_env_file_value(r.name, whole, &untold); !v.empty()) values.push_back(std::move(v));
  if (untold) out.push_back({"$" + std::string(r.name), true});
  for (auto& v : values)
    if (!v.empty()) out.push_back({v, false});
  return out;
}

// npm ci (and its aliases) empties the project's node_modules entry by
// entry: through a link, the directory the link names. The project is the
// prefix given, or the first directory upwards from where it runs that
// holds package.json or node_modules. A link leading out of the project,
// or a node_modules the text does not tell (a directory or prefix known
// only when running, a line that makes links), is refused.
FloorVerdict blocked_own_directory(const DirectoryRemoval& r, const CmdArgs& c, const Where& where, bool line_links,
                                   std::string_view whole) {
  const std::string label = std::string(r.program) + " " + std::string(r.subcommand) + " (" + std::string(r.name) + ")";
  const FloorVerdict untold = block(std::string(r.program) + " " + std::string(r.subcommand) + " emptying a " +
                                    std::string(r.name) + " the text does not tell, which may be a link");
  std::string base = cwd_of(where);
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    const std::string key = a.substr(0, a.find('='));
    // --prefix and -C, and what npm takes for an abbreviation of --prefix.
    if (key != "-C" && !(key.size() >= 5 && starts_with("--prefix", key))) continue;
    std::string value;
    bool unknown = c.arg_unknown(i);
    if (a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
    } else if (i + 1 < c.args.size()) {
      value = c.args[i + 1];
      unknown = c.arg_unknown(i + 1);
    }
    if (unknown || has_expansion_or_pattern(value)) return untold;
    if (const std::string h = home_prefixed(value); !h.empty()) value = h;
    if (!starts_with(value, "/")) value = base.empty() ? "" : path::clean(base + "/" + value);
    base = value;
  }
  static const RE2 prefix_set(R"((?i)npm_config_prefix\s*\+?=)");
  if (base.empty() || line_links || RE2::PartialMatch(whole, prefix_set)) return untold;
  std::string root = base;
  std::error_code ec;
  for (std::string d = base;;) {
    if (stdfs::exists(stdfs::symlink_status(d + "/package.json", ec)) ||
        stdfs::exists(stdfs::symlink_status(d + "/" + std::string(r.name), ec))) {
      root = d;
      break;
    }
    if (d == "/") break;
    d = path::dir(d);
  }
  const std::string own = path::clean(root + "/" + std::string(r.name));
  if (!stdfs::is_symlink(stdfs::symlink_status(own, ec))) return {};
  const Lead lead = place_of_absolute(own, true);
  if (lead.place == Lead::Root) return block(Shape::RemoveRoot, label);
  if (lead.reaches() || home_or_above(real_file(own), false)) return block(Shape::RemoveHome, label);
  const std::string to = real_file(own);
  if (!at_or_below(to, real_file(root)))
    return block(label + " emptied through a link to a directory out of the project (" + to + ")");
  return {};
}

// The forms of kDirectoryRemovals on the line, each directory judged as
// rm -rf of it would be from where the command runs.
FloorVerdict blocked_directory_removals(const std::vector<FloorStep>& steps, const Judging& j) {
  bool line_links = false;
  for (const auto& s : steps) line_links = line_links || makes_link(s.cmd);
  for (size_t k = 0; k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    if (c.name_unknown) continue;
    for (const auto& r : kDirectoryRemovals) {
      if (r.program != c.name) continue;
      const size_t past = past_subcommand(c, r.subcommand);
      if (past == std::string::npos) continue;
      if (!r.when.empty()) {
        bool given = false;
        for (size_t i = past; i < c.args.size(); i++)
          for (const std::string& w : {std::string(r.when), "-" + std::string(r.when)})
            given = given || c.arg_unknown(i) || c.args[i] == w || starts_with(c.args[i], w + "=");
        // go takes flags from GOFLAGS too: the line's, the process's, its file's.
        if (r.program == "go" && !given) {
          bool untold = false;
          std::vector<std::string> flags = line_values_of("GOFLAGS", j.whole, &untold);
          if (const char* e = std::getenv("GOFLAGS"); e) flags.emplace_back(e);
          flags.push_back(go_env_file_value("GOFLAGS", j.whole, &untold));
          given = untold;
          for (const auto& f : flags) given = given || f.find(r.when) != std::string::npos;
        }
        if (!given) continue;
      }
      // go -C and git -C move before the subcommand runs.
      Where where = where_of_step(steps, k, j);
      for (size_t i = 0; i + 1 < past; i++)
        if (c.args[i] == "-C")
          where = c.arg_unknown(i + 1) ? where.at(Where::Untold) : after_cd({c.args[i + 1]}, where);
      if (r.by == GivenBy::OwnDirectory) {
        if (auto v = blocked_own_directory(r, c, where, line_links, j.whole); v.blocked) return v;
        continue;
      }
      std::string label = std::string(r.program) + " " + std::string(r.subcommand);
      if (!r.when.empty()) label += " " + std::string(r.when);
      label += r.by == GivenBy::Option ? " " + std::string(r.name) : " (" + std::string(r.name) + ")";
      for (const auto& d : directories_removed(r, c, past, j.whole)) {
        bool root = false;
        if (removal_reaches(d, where, &root)) return block(root ? Shape::RemoveRoot : Shape::RemoveHome, label);
      }
    }
  }
  return {};
}

// ---- Paths that lead where their text does not show ----

// One element of a path looked up on disk while a line is judged: not
// there, there and no link, or a link with its target's text.
struct DiskElement {
  enum Kind : unsigned char { Missing, Plain, Link } kind = Missing;
  std::string target;
};

// The directory the line was given (the project) and the elements looked
// up for it, each by its path from a place already resolved.
struct ReachState {
  std::string project;
  std::unordered_map<std::string, DiskElement> elements;
};

ReachState& reach_state() {
  thread_local ReachState state;
  return state;
}

// Where an absolute path leads as the kernel resolves it: element by
// element, each link followed where it stands (a dangling one too, to
// where it would make its file), ".." the parent of where the path has
// come to. Elements not there are directories the line may make first:
// they are kept as written, and a ".." after one comes back from it to
// what is looked up again. "" when links nest too deep to follow.
std::string physical_place(const std::string& raw) {
  auto& elements = reach_state().elements;
  std::vector<std::string> todo;  // reversed: the next element last
  auto push_front = [&](std::string_view text) {
    const auto parts = str::split(text, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
  };
  push_front(raw);
  std::string at = "/";
  std::vector<std::string> missing;  // past `at`, not there
  int hops = 0;
  while (!todo.empty()) {
    const std::string e = std::move(todo.back());
    todo.pop_back();
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (missing.empty()) {
        at = path::dir(at);
      } else {
        missing.pop_back();
      }
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(e);
      continue;
    }
    const std::string next = at == "/" ? "/" + e : at + "/" + e;
    auto [it, fresh] = elements.try_emplace(next);
    if (fresh) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        it->second.kind = DiskElement::Missing;
      } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const auto to = stdfs::read_symlink(next, ec);
        if (ec) return "";
        it->second = {DiskElement::Link, to.string()};
      } else {
        it->second.kind = DiskElement::Plain;
      }
    }
    const DiskElement& found = it->second;
    if (found.kind == DiskElement::Missing) {
      missing.push_back(e);
    } else if (found.kind == DiskElement::Plain) {
      at = next;
    } else {
      if (++hops > 40) return "";
      if (starts_with(found.target, "/")) at = "/";
      push_front(found.target);
    }
  }
  for (const auto& e : missing) at += (at == "/" ? "" : "/") + e;
  return path::clean(at);
}

// The names a step gives as paths: each word whole, an option's value
// (after "=", or written with a short option: -oNAME); and, as pieces of a
// text the program may read as its own (python -c, awk's and sed's
// programs, a here-document), every run of characters between quotes,
// blanks and the punctuation of such texts: string literals, sed's
// "w FILE", a pattern's or an expansion's fixed start.
struct NamedPath {
  std::string text;
  bool whole = true;               // a word, an option's value or a redirection target
  size_t arg = std::string::npos;  // the argument it is or is in
  bool made = false;               // an entry a copy makes in a directory it is given
};

void add_text_pieces(std::string_view text, std::vector<NamedPath>* out, size_t arg = std::string::npos) {
  static constexpr std::string_view kBetween = " \t\n'\"`()[]{}<>;,|&=:!?*$\\";
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && kBetween.find(text[i]) == std::string_view::npos) continue;
    if (i > start) out->push_back({std::string(text.substr(start, i - start)), false, arg});
    start = i + 1;
  }
}

// True when the program reads a word or its input as a text of its own
// language, which may name files anywhere in it.
bool reads_program_texts(const CmdArgs& c) {
  return c.name_unknown || is_shell(c.name) || shell::is_interpreter(c.name) || is_awk(c.name) || c.name == "sed" ||
         command_text_runner(c.name) != nullptr;
}

std::vector<NamedPath> paths_named_by_step(const FloorStep& s, const shell::Invocation* inv, bool reads_only) {
  std::vector<NamedPath> out;
  for (const auto& t : s.written)
    if (!writes_no_file(t)) out.push_back({t, true});
  if (reads_only) return out;
  const CmdArgs& c = s.cmd;
  const bool texts = reads_program_texts(c);
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    // A word known only when running: the pieces it shows (d/up/$x).
    if (c.arg_unknown(i) || texts) add_text_pieces(a, &out, i);
    if (c.arg_unknown(i)) continue;
    out.push_back({a, true, i});
    if (const size_t eq = a.find('='); eq != std::string::npos) out.push_back({a.substr(eq + 1), true, i});
    if (a.size() > 2 && a[0] == '-' && a[1] != '-') out.push_back({a.substr(2), true, i});
  }
  if (inv && texts)
    for (const auto& r : inv->redirects) {
      if (r.op == "<<<") add_text_pieces(r.target.value, &out);
      add_text_pieces(r.body, &out);
    }
  return out;
}

// The paths a step makes hard links to (the existing files it gives new
// names): ln's and link's targets, cp's sources with -l or --link, cmake
// -E create_hardlink's first operand, rsync's --link-dest directories.
// `untold`: one is known only when running.
struct HardLinkMaker {
  std::string_view program;
  enum class Gives : unsigned char { LnOperands, FirstOperand, CpSources, CMakeTool, RsyncLinkDest } gives;
};
constexpr HardLinkMaker kHardLinkMakers[] = {
    {"ln", HardLinkMaker::Gives::LnOperands},       {"link", HardLinkMaker::Gives::FirstOperand},
    {"cp", HardLinkMaker::Gives::CpSources},        {"cmake", HardLinkMaker::Gives::CMakeTool},
    {"rsync", HardLinkMaker::Gives::RsyncLinkDest},
};

std::vector<std::string> hard_link_sources(const CmdArgs& c, bool* untold) {
  const HardLinkMaker* row = nullptr;
  for (const auto& r : kHardLinkMakers)
    if (!c.name_unknown && r.program == c.name) row = &r;
  if (!row) return {};
  using Gives = HardLinkMaker::Gives;
  if (row->gives == Gives::CMakeTool) {
    if (c.args.size() < 3 || c.args[0] != "-E" || c.args[1] != "create_hardlink") return {};
    if (c.arg_unknown(2)) *untold = true;
    return {c.args[2]};
  }
  std::vector<std::string> operands, link_dest;
  bool symbolic = false, links = row->gives != Gives::CpSources, target_given = false, options_end = false;
  bool unknown = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i) && home_prefixed(a).empty()) {
      unknown = true;
      continue;
    }
    if (options_end || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    const std::string key = a.substr(0, a.find('='));
    const bool valued = a.find('=') != std::string::npos;
    if (starts_with(a, "--")) {
      if (key.size() >= 4 && starts_with("--symbolic", key)) symbolic = true;
      if (key.size() >= 3 && starts_with("--link", key) && row->gives == Gives::CpSources) links = true;
      if (key == "--link-dest") {
        if (valued) {
          link_dest.push_back(a.substr(a.find('=') + 1));
        } else if (i + 1 < c.args.size()) {
          if (c.arg_unknown(i + 1)) *untold = true;
          link_dest.push_back(c.args[++i]);
        }
      }
      if (key.size() >= 4 && starts_with("--target-directory", key)) {
        target_given = true;
        if (!valued) i++;
      }
      if ((key.size() >= 4 && starts_with("--suffix", key)) && !valued) i++;
      continue;
    }
    if (row->gives == Gives::RsyncLinkDest) continue;
    // A cluster of short options; -S and -t take the rest, or the next word.
    for (size_t at = 1; at < a.size(); at++) {
      const char o = a[at];
      if (o == 's') symbolic = true;
      if (o == 'l' && row->gives == Gives::CpSources) links = true;
      if (o == 'S' || o == 't') {
        target_given = target_given || o == 't';
        if (at + 1 == a.size()) i++;
        break;
      }
    }
  }
  if (row->gives == Gives::RsyncLinkDest) {
    *untold = *untold || (unknown && !link_dest.empty());
    // A relative --link-dest is taken from the destination: both are looked at.
    std::vector<std::string> out = link_dest;
    if (!operands.empty())
      for (const auto& d : link_dest)
        if (!starts_with(d, "/")) out.push_back(operands.back() + "/" + d);
    return out;
  }
  if (symbolic || !links) return {};
  // A word known only when running, where the step makes hard links: any
  // file may be given a new name.
  *untold = *untold || unknown;
  if (row->gives == Gives::FirstOperand) return operands.empty() ? operands : std::vector{operands.front()};
  // The last operand names the new link (or its directory) unless -t gave
  // that, or ln was given its target alone.
  if (!target_given && operands.size() > 1) operands.pop_back();
  return operands;
}

// The arguments a copy (cp, install, ln) reads rather than writes: its
// operands but the destination. None where a word is known only when
// running.
std::vector<size_t> copy_source_args(const CmdArgs& c) {
  if (c.name_unknown || (c.name != "cp" && c.name != "install" && c.name != "ln")) return {};
  const bool install = c.name == "install";
  std::vector<size_t> ops;
  bool target_given = false, only = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) return {};
    if (only || a.size() < 2 || a[0] != '-') {
      ops.push_back(i);
      continue;
    }
    if (a == "--") {
      only = true;
      continue;
    }
    if (starts_with(a, "--")) {
      const std::string key = a.substr(0, a.find('='));
      const bool target = key.size() >= 5 && starts_with("--target-directory", key);
      const bool valued = target || (key.size() >= 5 && starts_with("--suffix", key)) ||
                          (install && (key == "--mode" || key == "--owner" || key == "--group"));
      if (install && key.size() >= 5 && starts_with("--directory", key)) return {};
      target_given = target_given || target;
      if (valued && a.find('=') == std::string::npos) i++;
      continue;
    }
    // A cluster of short options; a value-taking one takes the rest, or the next word.
    for (size_t at = 1; at < a.size(); at++) {
      const char o = a[at];
      if (install && o == 'd') return {};
      if (o == 'S' || o == 't' || (install && (o == 'm' || o == 'o' || o == 'g'))) {
        target_given = target_given || o == 't';
        if (at + 1 == a.size()) i++;
        break;
      }
    }
  }
  // ln TARGET makes its link here; cp and install need a destination.
  if (!target_given && ops.size() == 1 && c.name != "ln") ops.clear();
  if (!target_given && ops.size() > 1) ops.pop_back();
  return ops;
}

// True when `p` is the home directory, lies in it or holds it.
bool home_or_within(const std::string& p, const std::string& home) {
  if (home.empty() || home == "/") return false;
  return path::within(home, p) || path::within(p, home);
}

// ~/x for a place of the home directory.
std::string shown_from_home(const std::string& p, const std::string& home) {
  if (p == home) return "~";
  return path::within(home, p) ? "~" + p.substr(home.size()) : p;
}

// A file with other hard links, which a write to it rewrites under each
// of its other names: the reason names the home's own dot file it is,
// when it is one of them.
FloorVerdict blocked_hard_link_write(const std::string& f, std::string_view name) {
  struct stat st {};
  if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return {};
  std::string other = "a name the floor cannot know";
  if (const std::string home = known_home(); !home.empty() && home != "/") {
    std::error_code ec;
    for (stdfs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      struct stat e {};
      if (entry.size() < 2 || entry[0] != '.' || ::lstat(it->path().c_str(), &e) != 0) continue;
      if (e.st_dev == st.st_dev && e.st_ino == st.st_ino) {
        other = "~/" + entry;
        break;
      }
    }
  }
  return block("a write to " + std::string(name) + ", a hard link of " + other +
               " (a file with other names is refused as any of them)");
}

// The names a path written with patterns in its directories (d/u*/.bashrc,
// */*/x, d/{a,b}/x; a last element followed by a slash counts as one)
// stands for, each spelled as the word is (relative stays relative): the
// directories matched now, read from `dir` for a relative word, and the
// word as it is (the shell keeps a pattern matching nothing). The last
// element is left as written. Empty when the matching reads more than the
// match walk's bounds allow: the names are not known.
std::vector<std::string> names_of_directory_patterns(const std::string& text, const std::string& dir) {
  std::string base;
  std::string spelled_start;
  std::string rest = text;
  if (starts_with(text, "/")) {
    base = "/";
  } else if (starts_with(text, "~")) {
    // ~/x or ~user: only the home's own prefix is read.
    const size_t slash = text.find('/');
    if (slash == std::string::npos || home_prefixed(text.substr(0, slash)).empty()) return {text};
    base = home_prefixed(text.substr(0, slash));
    spelled_start = text.substr(0, slash);
    rest = text.substr(slash);
  } else if (!dir.empty()) {
    // A directory reached by a pattern (cd d/u*): the name from the root.
    for (const auto& e : path_elements(dir))
      if (element_expands(e)) return names_of_directory_patterns(dir + "/" + text, "");
    base = dir;
  } else {
    return {text};
  }
  std::vector<std::string> elements = str::split(rest, "/");
  // The elements that name directories: all but the last non-empty one,
  // unless a slash follows it.
  size_t last = elements.size();
  while (last > 0 && elements[last - 1].empty()) last--;
  if (last == 0) return {text};
  const size_t dirs_end = last == elements.size() ? last - 1 : last;
  bool expands = false;
  for (size_t i = 0; i < dirs_end; i++) expands = expands || element_expands(elements[i]);
  if (!expands) return {text};
  struct Partial {
    std::string spelled;  // as the word writes it
    std::string at;       // absolute, to list
  };
  std::vector<Partial> partial = {{spelled_start, base}};
  size_t listed = 0;
  for (size_t i = 0; i < dirs_end; i++) {
    const std::string& e = elements[i];
    const bool first = i == 0 && spelled_start.empty() && !starts_with(text, "/");
    auto join = [&](const Partial& p, const std::string& name) {
      return Partial{first ? name : p.spelled + "/" + name, p.at == "/" ? "/" + name : p.at + "/" + name};
    };
    std::vector<Partial> next;
    for (const auto& p : partial) {
      if (!element_expands(e)) {
        if (e.empty() && !first) continue;
        next.push_back(e.empty() ? p : join(p, e));
        continue;
      }
      for (const char* dots : {".", ".."})
        if (element_may_match_dots(e) && element_may_match(e, dots)) next.push_back(join(p, dots));
      std::error_code ec;
      stdfs::directory_iterator it(p.at, ec);
      for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        if (++listed > kMatchWalkEntries) return {};
        const std::string name = it->path().filename().string();
        if (!element_may_match(e, name)) continue;
        // A directory, or a link that may lead to one.
        std::error_code kind;
        if (it->is_symlink(kind) || it->is_directory(kind)) next.push_back(join(p, name));
      }
    }
    partial = std::move(next);
    if (partial.size() > 4096) return {};
  }
  std::vector<std::string> out = {text};
  for (const auto& p : partial) {
    std::string spelled = p.spelled;
    for (size_t i = dirs_end; i < elements.size(); i++) spelled += "/" + elements[i];
    out.push_back(spelled);
  }
  return out;
}

// ---- Words the line's own values and patterns make known only when running ----

// The values the line gives its variables by commands of assignments
// alone (p='d/u*'; p=d/u?), each told by the text: a later word
// expanding one may take any of them. One set by an expansion, appended
// to (p+=x) or a loop's variable has none here.
const std::map<std::string, std::vector<std::string>, std::less<>>& line_told_values(std::string_view whole) {
  thread_local std::string cached_for;
  thread_local std::map<std::string, std::vector<std::string>, std::less<>> cached;
  thread_local bool filled = false;
  if (filled && cached_for == whole) return cached;
  cached_for = std::string(whole);
  cached.clear();
  filled = true;
  const shell::Script script = shell::parse(whole);
  std::set<std::string, std::less<>> untold;
  for (const auto& cmd : script.commands)
    for (const auto& a : cmd.assignments) {
      const size_t eq = a.value.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      std::string name = a.value.substr(0, eq);
      if (name.back() == '+') {
        untold.insert(name.substr(0, name.size() - 1));
      } else if (a.expands) {
        untold.insert(name);
      } else if (cmd.words.empty()) {
        cached[name].push_back(a.value.substr(eq + 1));
      }
    }
  for (const auto& l : script.loops) untold.insert(l.name);
  for (const auto& n : untold) cached.erase(n);
  return cached;
}

// The texts a word may take when the line runs, where all it expands is
// variables the line gives values of its own (line_told_values): each
// $NAME and ${NAME} replaced by each of them. A value's patterns stay
// patterns of the word. Empty when the word expands anything else (a
// substitution, an operator, a value the line does not tell), or takes
// more than 16 texts.
std::vector<std::string> spellings_with_line_values(std::string_view text, std::string_view whole) {
  const auto& values = line_told_values(whole);
  std::vector<std::string> out = {""};
  auto name_char = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  for (size_t i = 0; i < text.size(); i++) {
    const char ch = text[i];
    if (ch == '`') return {};
    if (ch != '$') {
      for (auto& o : out) o += ch;
      continue;
    }
    const bool braced = i + 1 < text.size() && text[i + 1] == '{';
    const size_t start = i + (braced ? 2 : 1);
    size_t end = start;
    while (end < text.size() && name_char(text[end])) end++;
    if (end == start || std::isdigit(static_cast<unsigned char>(text[start]))) return {};
    if (braced && (end >= text.size() || text[end] != '}')) return {};
    const auto it = values.find(text.substr(start, end - start));
    if (it == values.end()) return {};
    std::vector<std::string> next;
    for (const auto& o : out)
      for (const auto& v : it->second) next.push_back(o + v);
    if (next.size() > 16) return {};
    out = std::move(next);
    i = braced ? end : end - 1;
  }
  return out;
}

// The step as the shell may run it where what its words leave to the
// running is the line's own values and patterns: one step per way its
// words (and redirection targets) may be spelled, each such word taken as
// known, so that every reading of a path or a directory matches its
// patterns. Empty when no word is so; nullopt when the ways are more than
// the floor looks through.
std::optional<std::vector<FloorStep>> steps_spelled_out(const FloorStep& s, std::string_view whole) {
  std::vector<FloorStep> out = {s};
  bool spelled = false;
  auto spell = [&](auto&& put, const std::string& text) -> bool {
    const auto ways = spellings_with_line_values(text, whole);
    if (ways.empty()) return true;
    spelled = spelled || ways.size() > 1 || ways.front() != text || element_expands(text);
    std::vector<FloorStep> next;
    for (const auto& o : out)
      for (const auto& w : ways) {
        next.push_back(o);
        put(next.back(), w);
      }
    out = std::move(next);
    return out.size() <= 16;
  };
  for (size_t i = 0; i < s.cmd.args.size(); i++) {
    if (!s.cmd.arg_unknown(i)) continue;
    if (!spell(
            [i](FloorStep& f, const std::string& w) {
              f.cmd.args[i] = w;
              f.cmd.unknown[i] = false;
            },
            s.cmd.args[i]))
      return std::nullopt;
  }
  for (size_t i = 0; i < s.written.size(); i++) {
    if (s.written[i].find('$') == std::string::npos) continue;
    if (!spell([i](FloorStep& f, const std::string& w) { f.written[i] = w; }, s.written[i])) return std::nullopt;
  }
  if (!spelled) return std::vector<FloorStep>{};
  return out;
}

// The directories the step at `self` may run in that the reading of the
// cd, pushd and env -C before it (where_of_step) does not tell:
// - where an operand is given by the line's own values or patterns (cd
//   d/u?, p=d/up; cd $p, env -C d/u* CMD): each directory it may name,
//   its patterns matched against the tree;
// - where an operand goes through a link, the directory as the words
//   spell it (cd d/up, d/up -> ../..: proj/d/up, not the home it leads
//   to), so that a name after it is judged through that link as the same
//   name spelled from the start would be. A climb the words show (cd ..,
//   a parent computed when running) stays as where_of_step reads it.
// Empty when none is so; nullopt when they are more than the floor looks
// through.
std::optional<std::vector<std::string>> directories_spelled_out(const std::vector<FloorStep>& steps, size_t self,
                                                                const Judging& j) {
  struct Way {
    Where where;
    std::string spelled;  // absolute as the words give it, "" when they do not tell
  };
  Where first = j.start;
  first.links = false;
  first.start_dir = j.dir;
  std::vector<Way> ways = {{first, cwd_of(first)}};
  bool spelled = false;
  // The texts a directory word may take: "" for one the floor cannot tell.
  auto texts_of = [&](const CmdArgs& c, size_t i, const std::string& text) {
    if (!c.arg_unknown(i)) return std::vector<std::string>{text};
    auto t = spellings_with_line_values(text, j.whole);
    if (t.empty()) return std::vector<std::string>{""};
    spelled = true;
    return t;
  };
  for (size_t k = 0; k < self && k < steps.size(); k++) {
    const CmdArgs& c = steps[k].cmd;
    std::vector<std::string> options;
    std::vector<std::string> operands;
    // env -C and cd -P go where the kernel resolves the operand; cd -L
    // (the shell's default) cleans its ".." away first.
    bool physical = false;
    if (c.name_unknown) continue;
    if (c.name == "cd" || c.name == "pushd") {
      for (size_t i = 0; i < c.args.size(); i++) {
        if (!c.arg_unknown(i) && c.args[i].size() > 1 && c.args[i][0] == '-') {
          options.push_back(c.args[i]);
          for (char ch : c.args[i].substr(1))
            if (ch == 'L' || ch == 'P') physical = ch == 'P';
        } else if (operands.empty()) {
          operands = texts_of(c, i, c.args[i]);
        }
      }
    } else if (c.name == "env" && c.chdir && k + 1 == self) {
      // env -C DIR CMD: the step after it is its command.
      for (size_t i = 0; i < c.args.size() && operands.empty(); i++) {
        const std::string& a = c.args[i];
        if ((a == "-C" || a == "--chdir") && i + 1 < c.args.size()) {
          operands = texts_of(c, i + 1, c.args[i + 1]);
        } else if (starts_with(a, "--chdir=") || (starts_with(a, "-C") && a.size() > 2)) {
          operands = texts_of(c, i, a.substr(a[1] == 'C' ? 2 : 8));
        }
      }
      if (operands.empty()) operands.emplace_back();
      physical = true;
      spelled = true;
    } else if (c.name == "popd" || c.chdir) {
      for (auto& w : ways) w = {w.where.at(Where::Untold), ""};
      continue;
    } else if (c.name == "." || c.name == "source") {
      for (auto& w : ways) {
        w.where.start_dir = j.dir;
        if (sourced_file_may_change_directory(c, w.where)) w = {w.where.at(Where::Untold), ""};
      }
      continue;
    } else {
      continue;
    }
    std::vector<Way> next;
    for (const auto& w : ways) {
      if (operands.empty()) {
        next.push_back({after_cd(options, w.where), ""});
        continue;
      }
      const std::string cwd = cwd_of(w.where);
      for (const auto& op : operands) {
        if (op.empty() || op == "-") {
          next.push_back({op.empty() ? w.where.at(Where::Untold) : after_cd({op}, w.where), ""});
          continue;
        }
        std::vector<std::string> matched = {op};
        if (!cwd.empty() || starts_with(op, "/")) {
          matched = names_of_directory_patterns(op.ends_with("/") ? op : op + "/", cwd);
          if (matched.empty()) return std::nullopt;
        }
        spelled = spelled || matched.size() > 1;
        for (auto m : matched) {
          while (m.size() > 1 && m.ends_with("/")) m.pop_back();
          std::vector<std::string> args = options;
          args.push_back(m);
          Way to{after_cd(args, w.where), ""};
          std::string from;
          if (starts_with(m, "/")) {
            from = m;
          } else if (const std::string h = home_prefixed(m); !h.empty()) {
            from = h;
          } else if (!w.spelled.empty() && !m.empty() && m[0] != '~' && !has_expansion_or_pattern(m)) {
            from = w.spelled + "/" + m;
          }
          if (!from.empty()) to.spelled = physical ? from : path::clean(from);
          spelled = spelled || (!to.spelled.empty() && path::clean(to.spelled) != cwd_of(to.where));
          next.push_back(std::move(to));
        }
      }
    }
    if (next.size() > 64) return std::nullopt;
    ways = std::move(next);
  }
  if (!spelled) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& w : ways)
    for (const std::string& d : {cwd_of(w.where), w.spelled})
      if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  return out;
}

// The entries a copy, move, install or link makes inside the destination
// directory it is given (cp x.txt build/ writes build/x.txt; with
// --parents, build/SOURCE), which its words do not spell: `names`, each
// as a path from where the step runs. `walk`: directories whose entries
// may be written, where a source is known only when running or is find's
// {}: every entry below for copies that build the path per file (find
// -exec cp --parents {} DIR, install -D {} DIR/{}) or copy trees, the
// directory's own entries else. A move or a link replaces the entry it
// names, and writes through none.
struct CopyEntries {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, bool>> walk;  // a directory, and whether below it
};

CopyEntries copy_entries_made(const CmdArgs& c, const std::string& dir) {
  CopyEntries out;
  if (c.name_unknown || (c.name != "cp" && c.name != "install" && c.name != "mv" && c.name != "ln")) return out;
  const bool install = c.name == "install";
  std::vector<size_t> ops;
  std::string target;
  bool target_given = false, no_target = false, parents = false, made_dirs = false, only = false, tree = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (only || c.arg_unknown(i) || a.size() < 2 || a[0] != '-') {
      ops.push_back(i);
      continue;
    }
    if (a == "--") {
      only = true;
      continue;
    }
    if (starts_with(a, "--")) {
      const std::string key = a.substr(0, a.find('='));
      const bool valued = a.find('=') != std::string::npos;
      if (key.size() >= 5 && starts_with("--target-directory", key)) {
        target_given = true;
        if (valued) {
          target = a.substr(a.find('=') + 1);
        } else if (i + 1 < c.args.size()) {
          target = c.args[++i];
        }
      } else if (key.size() >= 5 && (starts_with("--no-target-directory", key))) {
        no_target = true;
      } else if (key.size() >= 4 && starts_with("--parents", key) && c.name == "cp") {
        parents = true;
      } else if (key.size() >= 4 && (starts_with("--recursive", key) || starts_with("--archive", key))) {
        tree = true;
      } else if (install && key.size() >= 5 && starts_with("--directory", key)) {
        return {};
      } else if (!valued && ((key.size() >= 5 && starts_with("--suffix", key)) ||
                             (install && (key == "--mode" || key == "--owner" || key == "--group")))) {
        i++;
      }
      continue;
    }
    // A cluster of short options; a value-taking one takes the rest, or the next word.
    for (size_t at = 1; at < a.size(); at++) {
      const char o = a[at];
      if (install && o == 'd') return {};
      if (o == 'T') no_target = true;
      if (install && o == 'D') made_dirs = true;
      if (!install && (o == 'r' || o == 'R' || o == 'a')) tree = true;
      if (o == 'S' || o == 't' || (install && (o == 'm' || o == 'o' || o == 'g'))) {
        if (o == 't') {
          target_given = true;
          target = at + 1 < a.size() ? a.substr(at + 1) : (i + 1 < c.args.size() ? c.args[i + 1] : "");
        }
        if (at + 1 == a.size()) i++;
        break;
      }
    }
  }
  // A source known only when running, find's {} or a name find stands
  // for it (one not there: start/x), or a directory whose tree may follow.
  auto unknown_source = [&](size_t i) {
    if (c.arg_unknown(i) || c.args[i].find("{}") != std::string::npos) return true;
    struct stat st {};
    const std::string f = file_from(c.args[i], dir);
    return (parents || made_dirs) && (f.empty() || ::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode));
  };
  if (!target_given) {
    if (ops.size() < 2 || no_target || (made_dirs && ops.size() == 2)) {
      // install -D SRC DIR/{}: the destination is built per file.
      if (ops.size() == 2 && made_dirs && unknown_source(ops.front())) {
        const std::string& d = c.args[ops.back()];
        const std::string above = d.find("{}") != std::string::npos ? d.substr(0, d.find("{}")) : path::dir(d);
        out.walk.emplace_back(above, true);
      }
      return out;
    }
    target = c.args[ops.back()];
    const bool into =
        ops.size() > 2 || target.ends_with("/") || target.ends_with("/.") || is_directory_at(file_from(target, dir));
    ops.pop_back();
    if (!into) return out;
  }
  if (target.empty()) return out;
  for (size_t i : ops) {
    if (unknown_source(i)) {
      if (c.name == "cp" || install) out.walk.emplace_back(target, parents || tree);
      continue;
    }
    const std::string& src = c.args[i];
    const std::string name = path::base(path::clean(src));
    // SRC/. and the like copy SRC's contents: a fill of the directory.
    if (name.empty() || name == "." || name == ".." || name == "/" || src.ends_with("/.")) continue;
    std::string to = target;
    while (to.size() > 1 && to.ends_with("/")) to.pop_back();
    out.names.push_back(to + "/" + (parents ? src : name));
  }
  return out;
}

// What among a directory's own entries leads a write elsewhere: a
// regular file with other hard links, or a link into the home, to it or
// to a directory holding it. Too many entries count as holding one.
LinkBelow entry_leads_home(const std::string& dir, const std::string& home) {
  std::error_code ec;
  size_t seen = 0;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMatchWalkEntries) return {LinkBelow::TooLarge, ""};
    const std::string at = it->path().string();
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return {LinkBelow::HardLink, at};
    if (S_ISLNK(st.st_mode) && (home_or_within(real_file(at), home) || home_or_within(real_file(at), real_file(home))))
      return {LinkBelow::DirectoryLink, at};
  }
  return {};
}

// The paths a step names (paths_named_by_step) with the names they stand
// for: each whole word's directory patterns matched (names_of_directory_
// patterns), and the entries a copy makes in a directory it is given
// (copy_entries_made). Refused: patterns matching more than the floor
// looks through, and files copied by names known only when running into a
// directory below which a write may lead elsewhere (link_below_leads_home).
FloorVerdict names_step_reaches(const FloorStep& s, const CmdArgs& c, const shell::Invocation* inv, bool reads_only,
                                const std::string& dir, const std::string& home, std::vector<NamedPath>* out) {
  std::vector<NamedPath> named = paths_named_by_step(s, inv, reads_only);
  // The copies find runs for each file, with their "{}" as written.
  std::vector<CmdArgs> copies = {c};
  if (!c.name_unknown && c.name == "find")
    for (auto& e : find_exec_commands(c)) copies.push_back(std::move(e));
  for (size_t i = 0; i < copies.size() && !reads_only; i++) {
    const CopyEntries made = copy_entries_made(copies[i], dir);
    if (i == 0)
      for (const auto& e : made.names) named.push_back({e, true, std::string::npos, true});
    for (const auto& [w, deep] : made.walk) {
      const std::string at = file_from(w.empty() ? "." : w, dir);
      // A destination known only when running is judged by the copy's own reading.
      if (at.empty()) continue;
      const LinkBelow below = deep ? link_below_leads_home(at) : entry_leads_home(at, home);
      if (below.kind == LinkBelow::None) continue;
      const std::string what = below.kind == LinkBelow::HardLink   ? "a file with other hard links"
                               : below.kind == LinkBelow::TooLarge ? "more than the floor looks through"
                                                                   : "a link into the home";
      return block("copies files the line does not name into " + w + ", which holds " + what + " (" +
                   shown_from_home(below.at, home) + ")");
    }
  }
  // A word known only when running for its patterns alone (d/*/docs,
  // .*rc): the names its directories match now, and the word as it is,
  // whose last element's matches are judged where its directory leads.
  for (size_t i = 0; i < c.args.size() && !reads_only; i++) {
    const std::string& a = c.args[i];
    if (!c.arg_unknown(i) || a.find_first_of("$`\\'\"") != std::string::npos) continue;
    named.push_back({a, true, i});
  }
  for (auto& n : named) {
    if (!n.whole || n.text.empty()) {
      out->push_back(std::move(n));
      continue;
    }
    const std::vector<std::string> matched = names_of_directory_patterns(n.text, dir);
    if (matched.empty())
      return block("names a path whose patterns match more than the floor looks through (" + n.text + ")");
    for (const auto& m : matched) out->push_back({m, true, n.arg, n.made});
  }
  return {};
}

// A path a step writes whose leading directory its text tells and whose
// rest is known only when running (cp "$f" "../d/$f", xargs -I{} cp {}
// d/{}, find -exec cp {} d/{} ;, > "out/$f"): the rest may go through any
// link below that directory, so the directory's tree is walked
// (link_below_leads_home) for a link into the home or a file with other
// hard links. Only a directory of the project's own is walked; a rest
// with no directory before it is the working directory's name, judged by
// what it is.
FloorVerdict blocked_untold_rest_writes(const FloorStep& s, const shell::Invocation* inv, const std::string& dir,
                                        bool reads_only, const std::string& own, const std::string& home) {
  if (dir.empty()) return {};
  // The directory written before the part known only when running: "" for none.
  auto told_directory = [](const std::string& text) -> std::string {
    const size_t untold = std::min(text.find_first_of("$`"), text.find("{}"));
    if (untold == std::string::npos) return "";
    const size_t slash = text.rfind('/', untold);
    if (slash == std::string::npos || slash == 0) return "";
    return text.substr(0, slash);
  };
  auto judge = [&](const std::string& text) -> FloorVerdict {
    const std::string above = told_directory(text);
    if (above.empty() || above[0] == '~' || has_expansion_or_pattern(above)) return {};
    const std::string at = path::clean(starts_with(above, "/") ? above : dir + "/" + above);
    const std::string real = physical_place(at);
    if (real.empty() || !path::within(own, real)) return {};
    const LinkBelow below = link_below_leads_home(at);
    if (below.kind == LinkBelow::None) return {};
    const std::string what = below.kind == LinkBelow::HardLink   ? "a file with other hard links"
                             : below.kind == LinkBelow::TooLarge ? "more than the floor looks through"
                                                                 : "a link into the home";
    return block("writes " + text + ", whose name below " + above + " is known only when running, and " + above +
                 " holds " + what + " (" + shown_from_home(below.at, home) + ")");
  };
  for (const auto& t : s.written)
    if (!writes_no_file(t))
      if (auto v = judge(t); v.blocked) return v;
  if (reads_only) return {};
  // The step's words as written (a name the line hands it, as a loop's
  // read does, stands for the whole word in the step's own), and those of
  // the commands find runs for each file.
  std::vector<CmdArgs> commands = {s.cmd};
  if (inv && !inv->words.empty() && !s.cmd.name_unknown && inv->words[0].literal() &&
      shell::command_base(inv->words[0].value) == s.cmd.name) {
    CmdArgs& c = commands.front();
    c.args.clear();
    c.unknown.clear();
    c.more_args = false;
    for (size_t i = 1; i < inv->words.size(); i++) {
      c.args.push_back(inv->words[i].value);
      c.unknown.push_back(!inv->words[i].literal());
    }
  }
  if (!s.cmd.name_unknown && s.cmd.name == "find")
    for (auto& e : find_exec_commands(s.cmd)) commands.push_back(std::move(e));
  // The commands of a shell's text find runs, which it hands the name as
  // a positional parameter (find -exec sh -c 'cp "$1" "../d/$1"' _ {} ;),
  // run where find runs.
  std::vector<FloorStep> text_steps;
  for (size_t e = 1; e < commands.size(); e++) {
    const CmdArgs& c = commands[e];
    if (c.name_unknown || !is_shell(c.name)) continue;
    for (size_t i = 0; i + 1 < c.args.size(); i++) {
      if (c.args[i] != "-c" || c.arg_unknown(i + 1)) continue;
      for (const auto& t : shell::invocations(shell::parse(c.args[i + 1]))) {
        if (t.words.empty() || !t.words[0].literal()) continue;
        FloorStep f;
        f.cmd.name = shell::command_base(t.words[0].value);
        for (size_t w = 1; w < t.words.size(); w++) {
          f.cmd.args.push_back(t.words[w].value);
          f.cmd.unknown.push_back(!t.words[w].literal());
        }
        for (const auto& r : t.redirects)
          if (r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "<>") f.written.push_back(r.target.value);
        text_steps.push_back(std::move(f));
      }
      break;
    }
  }
  for (const auto& f : text_steps) {
    for (const auto& t : f.written)
      if (!writes_no_file(t))
        if (auto v = judge(t); v.blocked) return v;
    commands.push_back(f.cmd);
  }
  for (const auto& c : commands) {
    if (c.name_unknown) continue;
    const std::vector<size_t> sources = copy_source_args(c);
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (!c.arg_unknown(i) && a.find("{}") == std::string::npos) continue;
      if (std::find(sources.begin(), sources.end(), i) != sources.end()) continue;
      const std::string above = told_directory(a);
      if (above.empty()) continue;
      // Whether the step writes there: a name of that directory put in the word's place.
      FloorStep probe = s;
      probe.cmd = c;
      probe.cmd.args[i] = above + "/\x02";
      if (i < probe.cmd.unknown.size()) probe.cmd.unknown[i] = false;
      const std::string at = path::clean(starts_with(above, "/") ? above : dir + "/" + above);
      if (!step_may_write(probe, dir, at + "/\x02", "\x02", 0)) continue;
      if (auto v = judge(a); v.blocked) return v;
    }
  }
  return {};
}

// A step not certainly reading (by the gate's allow lists) that reaches the
// home by a path it names while that path's text does not show it, or
// that makes one the next line may use (`hard_links`: the second is
// judged too, which a carried text leaves to the line carrying it):
// - a path written relative or below the project that a symbolic link on
//   the way leads out of the project to the home, into it or above it
//   (d/up -> ../.., then sort -o d/up/.bashrc); a redirection target is
//   such a path whatever the program;
// - a regular file with more than one hard link (outside .git/objects,
//   which clones share), where the step may write it: its other names may
//   be anywhere;
// - a new hard link to a file outside the project (ln ../.bashrc hb).
FloorVerdict blocked_hidden_reaches(const std::vector<FloorStep>& steps, const std::vector<shell::Invocation>& invs,
                                    const Judging& j, bool hard_links) {
  const std::string project = reach_state().project.empty() ? j.dir : reach_state().project;
  if (project.empty() || project[0] != '/') return {};
  const std::string own = physical_place(project);
  const std::string home = known_home();
  const std::string real_home = home.empty() ? home : physical_place(home);
  const bool paired = invs.size() == steps.size();
  auto judge_step = [&](size_t k, const FloorStep& s, const std::string& dir) -> FloorVerdict {
    const CmdArgs& c = s.cmd;
    // rm, rmdir, unlink ... remove a link they are given, not where it leads.
    const bool on_links = !c.name_unknown && operand_link_use(c.name) == OperandLink::ActsOnLink && c.name != "mv";
    auto place_of = [&](const std::string& n, std::string* lexical,
                        bool follow_last = true) -> std::optional<std::string> {
      std::string raw;
      if (starts_with(n, "/")) {
        raw = n;
      } else if (const std::string h = home_prefixed(n); !h.empty()) {
        raw = h;
      } else if (!n.empty() && n[0] != '~' && !dir.empty()) {
        raw = dir + "/" + n;
      } else {
        return std::nullopt;
      }
      *lexical = path::clean(raw);
      const std::string last = path::base(raw);
      if (!follow_last && !raw.ends_with("/") && last != "." && last != ".." && last != "/") {
        const std::string above = physical_place(raw.substr(0, raw.rfind('/') + 1));
        return above.empty() ? above : path::clean(above + "/" + last);
      }
      return physical_place(raw);
    };
    bool untold = false;
    for (const auto& src : hard_link_sources(c, &untold)) {
      std::string lexical;
      const auto p = place_of(src, &lexical);
      if (!p) {
        untold = true;
        continue;
      }
      struct stat st {};
      if (!p->empty() && ::lstat(p->c_str(), &st) != 0) continue;
      if (p->empty() || !path::within(own, *p))
        return block("makes a hard link to a file outside the project (" + src + ")");
    }
    if (untold) return block("makes a hard link to a file the line does not name (" + c.name + ")");
    const bool reads_only = paired && !c.name_unknown && certainly_reads_only(invs[k]);
    const std::vector<size_t> sources = copy_source_args(c);
    std::vector<NamedPath> named;
    if (auto v = names_step_reaches(s, c, paired ? &invs[k] : nullptr, reads_only, dir, home, &named); v.blocked)
      return v;
    // A script file an interpreter runs names paths as its text does: its
    // pieces, each once.
    if (const auto script = reads_only ? std::nullopt : script_file_text(steps, k, j)) {
      if (script->unread) return blocked_unread_script(c, *script);
      std::vector<NamedPath> pieces;
      add_text_pieces(script->text, &pieces);
      std::unordered_set<std::string> seen;
      for (auto& p : pieces)
        if (seen.insert(p.text).second) named.push_back(std::move(p));
    }
    // The words themselves first, then what is read out of them (an
    // option's attached value): a reason names the word where both reach.
    std::stable_partition(named.begin(), named.end(), [&](const NamedPath& n) {
      return n.arg >= c.args.size() || n.text == c.args[n.arg] || !n.whole;
    });
    for (const auto& n : named) {
      if (n.text.empty() || (n.text[0] == '-' && !n.whole)) continue;
      // An option word itself (-s0) names no file.
      if (n.text.size() > 1 && n.text[0] == '-' && n.arg < c.args.size() && n.text == c.args[n.arg] &&
          std::find(c.args.begin(), c.args.begin() + static_cast<long>(n.arg), "--") ==
              c.args.begin() + static_cast<long>(n.arg))
        continue;
      std::string lexical;
      const auto p = place_of(n.text, &lexical, !(on_links && n.whole));
      if (!p) continue;
      // A word with blanks that names nothing there is a message, not a path.
      struct stat there {};
      if (n.text.find_first_of(" \t\n") != std::string::npos && (p->empty() || ::lstat(p->c_str(), &there) != 0))
        continue;
      // A word counts where the step's row says it may write or remove it
      // (a copy's source is read); a piece of a program's text wherever it
      // names.
      auto writes = [&] {
        return !n.whole || n.made ||
               (std::find(sources.begin(), sources.end(), n.arg) == sources.end() &&
                step_may_write(s, dir, lexical, path::base(lexical), 0));
      };
      const bool relative = n.text[0] != '/' && n.text[0] != '~' && home_prefixed(n.text).empty();
      if ((relative || path::within(project, lexical)) && *p != lexical && !path::within(own, *p) &&
          (p->empty() || home_or_within(*p, home) || home_or_within(*p, real_home)) &&
          (writes() || changes_permissions(c.name) || (c.name == "mv" && !c.name_unknown && n.whole))) {
        const std::string to = p->empty() ? "links that nest too deep" : shown_from_home(*p, real_home);
        return block("names a path that leads through a link out of the project into the home (" + n.text + " → " +
                     (to == *p ? shown_from_home(*p, home) : to) + ")");
      }
      if (p->empty() || !hard_links) continue;
      struct stat st {};
      if (::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) continue;
      // A repository's objects are shared by hard links with the clones made from it.
      if (lexical.find("/.git/objects/") != std::string::npos || p->find("/.git/objects/") != std::string::npos)
        continue;
      // A piece of a program's text is taken for a path of the project's
      // or the home's own.
      if (!n.whole && !path::within(own, *p) && !home_or_within(*p, home) && !home_or_within(*p, real_home)) continue;
      if (!writes()) continue;
      if (auto v = blocked_hard_link_write(*p, n.text); v.blocked) return v;
    }
    // A cd that may not have run (cd s; x, a cd in a substitution) leaves
    // the line where it started.
    const shell::Invocation* inv = paired ? &invs[k] : nullptr;
    if (auto v = blocked_untold_rest_writes(s, inv, dir, reads_only, own, home); v.blocked) return v;
    if (directory_read_from(steps, k, j).empty() && dir != j.dir)
      if (auto v = blocked_untold_rest_writes(s, inv, j.dir, reads_only, own, home); v.blocked) return v;
    return {};
  };
  for (size_t k = 0; k < steps.size(); k++) {
    // As written, and as the line's own values and patterns may spell the
    // step's words and the directory it runs in.
    const auto spelled = steps_spelled_out(steps[k], j.whole);
    const auto spelled_dirs = directories_spelled_out(steps, k, j);
    if (!spelled || !spelled_dirs)
      return block("names a path whose patterns match more than the floor looks through (" + steps[k].cmd.name + ")");
    std::vector<std::string> dirs = {directory_of_step(steps, k, j)};
    for (const auto& d : *spelled_dirs)
      if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    std::vector<const FloorStep*> forms = {&steps[k]};
    for (const auto& f : *spelled) forms.push_back(&f);
    for (const FloorStep* form : forms)
      for (const auto& dir : dirs)
        if (auto v = judge_step(k, *form, dir); v.blocked) return v;
  }
  return {};
}

// ---- Links a command of the line makes for the commands after it ----

// A form of kDirectoryFillers (its program and form, as the row names
// them) and why it does or does not make links in what it fills.
struct FillerLinks {
  std::string_view program, form, reason;
};

// The forms that may make links in the directory they fill. Every row of
// kDirectoryFillers is here or in kLinklessFillers.
constexpr FillerLinks kLinkingFillers[] = {
    {"tar", "-x", "symbolic and hard link members"},
    {"bsdtar", "-x", "symbolic and hard link members"},
    {"gpgtar", "--extract, --decrypt", "a tar archive inside: its link members"},
    {"unzip", "", "restores a member with a link's mode as a link"},
    {"unzipsfx", "", "unzip's extraction: link members"},
    {"7z", "x, e", "restores link members"},
    {"7za", "x, e", "restores link members"},
    {"cpio", "-i, -p", "link members; -p copies links as links"},
    {"dpkg-deb", "-x, -X, -R", "a package's data is a tar archive: link members"},
    {"rsync", "SRC... DIR", "-l, -a copy links as links (judged by the copy's reading)"},
    {"patch", "", "a git diff's mode 120000 file is made a link"},
    {"wget", "-r, -m, -i", "a listing's links are made links (FTP)"},
    {"dpkg", "-x, -X", "dpkg-deb's extraction: link members"},
    {"gpg-zip", "--decrypt", "a tar archive inside: its link members"},
    {"ptar", "-x", "Archive::Tar makes link members links"},
    {"python", "-m tarfile -e", "tarfile makes link members links"},
    {"python", "-c TEXT", "a program text: extractall and the rest make links"},
    {"perl", "-e TEXT", "a program text: ->extract makes links"},
    {"js", "-e TEXT", "a program text: an extract call makes links"},
    {"cmake", "-E tar", "libarchive makes link members links"},
    {"cmake", "-E copy_directory", "a source's links: copied as links by some versions of cmake"},
    {"cmake", "-E copy_directory_if_different", "a source's links: copied as links by some versions of cmake"},
    {"cp", "-r, -R, -a", "copies links as links (judged by the copy's reading)"},
    {"find", "-exec, -execdir, -ok, -okdir", "the commands it runs may make links"},
};

// The forms that never make a link, whatever they read.
constexpr FillerLinks kLinklessFillers[] = {
    {"ar", "x", "an ar archive's members are plain files"},
    {"jar", "x", "writes a zip's link member as a plain file holding its target"},
    {"uudecode", "", "writes the one plain file each encoded block names"},
    {"ptargrep", "", "writes the matching plain members only, skipping links"},
    {"python", "-m zipfile -e", "zipfile writes a link member as a plain file holding its target"},
};

bool has_filler_row(std::span<const FillerLinks> table, const DirectoryFiller& row) {
  for (const auto& r : table)
    if (r.program == row.program && r.form == row.form) return true;
  return false;
}

// The row of kDirectoryFillers the command fills by (directory_fill's
// reading), with what it fills; nullptr when none.
const DirectoryFiller* filling_row(const CmdArgs& c, DirectoryFill* fill) {
  if (c.name_unknown || c.name.empty()) return nullptr;
  const std::string_view language = shell::interpreter_language(c.name);
  const std::string_view program = language.empty() ? std::string_view(c.name) : language;
  for (const auto& row : kDirectoryFillers)
    if (row.program == program)
      if (auto f = row.read(c, row.form)) {
        *fill = std::move(*f);
        return &row;
      }
  return nullptr;
}

// How a git subcommand that writes the work tree may make links there.
enum class TreeLinks : unsigned char {
  FromIndex,    // files of the repository's commits: links where its index holds one
  FromPatches,  // the patches it applies: links where one has mode 120000
  Template,     // git's own files, from a template directory the line names
  NewTree,      // a new work tree (clone, worktree add): its directory, unless its source is read
  Submodules,   // the submodules' trees, which the repository's index does not show
  Anything,     // runs other programs or imports from elsewhere
};

struct WorkTreeWriter {
  std::string_view name;
  TreeLinks links;
};

// git subcommands that write work-tree files, from the index, the commits
// or elsewhere. Every subcommand of kGitSubcommands is here or in
// kLinklessGitSubcommands.
constexpr WorkTreeWriter kWorkTreeWriters[] = {
    {"checkout", TreeLinks::FromIndex},
    {"reset", TreeLinks::FromIndex},
    {"switch", TreeLinks::FromIndex},
    {"restore", TreeLinks::FromIndex},
    {"stash", TreeLinks::FromIndex},
    {"merge", TreeLinks::FromIndex},
    {"pull", TreeLinks::FromIndex},
    {"cherry-pick", TreeLinks::FromIndex},
    {"rebase", TreeLinks::FromIndex},
    {"am", TreeLinks::FromPatches},
    {"apply", TreeLinks::FromPatches},
    {"revert", TreeLinks::FromIndex},
    {"mv", TreeLinks::FromIndex},
    {"read-tree", TreeLinks::FromIndex},
    {"checkout-index", TreeLinks::FromIndex},
    {"bisect", TreeLinks::FromIndex},
    {"sparse-checkout", TreeLinks::FromIndex},
    {"rerere", TreeLinks::FromIndex},
    {"clone", TreeLinks::NewTree},
    {"worktree", TreeLinks::NewTree},
    {"submodule", TreeLinks::Submodules},
    {"init", TreeLinks::Template},
    {"filter-branch", TreeLinks::Anything},
    {"merge-index", TreeLinks::Anything},
    {"merge-one-file", TreeLinks::Anything},
    {"mergetool", TreeLinks::Anything},
    {"difftool", TreeLinks::Anything},
    {"citool", TreeLinks::Anything},
    {"gitk", TreeLinks::Anything},
    {"gui", TreeLinks::Anything},
    {"scalar", TreeLinks::Anything},
    {"archimport", TreeLinks::Anything},
    {"cvsexportcommit", TreeLinks::Anything},
    {"cvsimport", TreeLinks::Anything},
    {"cvsserver", TreeLinks::Anything},
    {"p4", TreeLinks::Anything},
    {"quiltimport", TreeLinks::Anything},
    {"svn", TreeLinks::Anything},
    {"for-each-repo", TreeLinks::Anything},
    {"hook", TreeLinks::Anything},
    {"instaweb", TreeLinks::Anything},
    {"web--browse", TreeLinks::Anything},
    {"gitweb", TreeLinks::Anything},
    {"sh-i18n", TreeLinks::Anything},
    {"sh-setup", TreeLinks::Anything},
};

struct LinklessGitSubcommand {
  std::string_view name, reason;
};

constexpr std::string_view kGitReads = "reads the repository, prints";
constexpr std::string_view kGitObjects = "writes objects, references, the index or git's own files";
constexpr std::string_view kGitTransport = "talks to another repository or a helper";
constexpr std::string_view kGitPlainFiles = "writes plain files it names (a patch, an archive, a message)";

// git subcommands that write no link into the work tree.
constexpr LinklessGitSubcommand kLinklessGitSubcommands[] = {
    {"--help", kGitReads},
    {"--version", kGitReads},
    {"help", kGitReads},
    {"version", kGitReads},
    {"status", kGitReads},
    {"log", kGitReads},
    {"diff", kGitReads},
    {"show", kGitReads},
    {"grep", kGitReads},
    {"blame", kGitReads},
    {"annotate", kGitReads},
    {"cat-file", kGitReads},
    {"ls-files", kGitReads},
    {"ls-tree", kGitReads},
    {"ls-remote", kGitReads},
    {"rev-parse", kGitReads},
    {"rev-list", kGitReads},
    {"describe", kGitReads},
    {"shortlog", kGitReads},
    {"whatchanged", kGitReads},
    {"range-diff", kGitReads},
    {"diff-tree", kGitReads},
    {"diff-index", kGitReads},
    {"diff-files", kGitReads},
    {"merge-base", kGitReads},
    {"merge-tree", kGitReads},
    {"cherry", kGitReads},
    {"show-branch", kGitReads},
    {"show-ref", kGitReads},
    {"show-index", kGitReads},
    {"for-each-ref", kGitReads},
    {"name-rev", kGitReads},
    {"var", kGitReads},
    {"fsck", kGitReads},
    {"count-objects", kGitReads},
    {"check-attr", kGitReads},
    {"check-ignore", kGitReads},
    {"check-mailmap", kGitReads},
    {"check-ref-format", kGitReads},
    {"verify-commit", kGitReads},
    {"verify-tag", kGitReads},
    {"verify-pack", kGitReads},
    {"get-tar-commit-id", kGitReads},
    {"patch-id", kGitReads},
    {"column", kGitReads},
    {"stripspace", kGitReads},
    {"fmt-merge-msg", kGitReads},
    {"mailinfo", kGitReads},
    {"add", kGitObjects},
    {"commit", kGitObjects},
    {"config", kGitObjects},
    {"branch", kGitObjects},
    {"tag", kGitObjects},
    {"notes", kGitObjects},
    {"reflog", kGitObjects},
    {"replace", kGitObjects},
    {"update-ref", kGitObjects},
    {"symbolic-ref", kGitObjects},
    {"update-index", kGitObjects},
    {"hash-object", kGitObjects},
    {"write-tree", kGitObjects},
    {"mktree", kGitObjects},
    {"mktag", kGitObjects},
    {"commit-tree", kGitObjects},
    {"commit-graph", kGitObjects},
    {"multi-pack-index", kGitObjects},
    {"index-pack", kGitObjects},
    {"pack-objects", kGitObjects},
    {"unpack-objects", kGitObjects},
    {"pack-redundant", kGitObjects},
    {"prune-packed", kGitObjects},
    {"pack-refs", kGitObjects},
    {"prune", kGitObjects},
    {"repack", kGitObjects},
    {"gc", kGitObjects},
    {"maintenance", kGitObjects},
    {"fast-import", kGitObjects},
    {"fast-export", kGitObjects},
    {"update-server-info", kGitObjects},
    {"fetch", kGitTransport},
    {"push", kGitTransport},
    {"remote", kGitTransport},
    {"fetch-pack", kGitTransport},
    {"send-pack", kGitTransport},
    {"request-pull", kGitTransport},
    {"daemon", kGitTransport},
    {"http-backend", kGitTransport},
    {"credential", kGitTransport},
    {"credential-cache", kGitTransport},
    {"credential-store", kGitTransport},
    {"imap-send", kGitTransport},
    {"send-email", kGitTransport},
    {"archive", kGitPlainFiles},
    {"format-patch", kGitPlainFiles},
    {"bundle", kGitPlainFiles},
    {"bugreport", kGitPlainFiles},
    {"diagnose", kGitPlainFiles},
    {"merge-file", kGitPlainFiles},
    {"unpack-file", kGitPlainFiles},
    {"interpret-trailers", kGitPlainFiles},
    {"mailsplit", kGitPlainFiles},
    {"clean", "removes files, makes none"},
    {"rm", "removes files, makes none"},
};

const WorkTreeWriter* work_tree_writer(std::string_view sub) {
  for (const auto& w : kWorkTreeWriters)
    if (w.name == sub) return &w;
  return nullptr;
}

}  // namespace

namespace {
// A table of filler rows (program, form) as the forms it lists.
template <typename Rows>
std::vector<DirectoryFillingForm> filling_forms_of(const Rows& rows) {
  std::vector<DirectoryFillingForm> out;
  for (const auto& r : rows) out.push_back({r.program, r.form});
  return out;
}
}  // namespace

std::vector<DirectoryFillingForm> link_making_filling_forms() { return filling_forms_of(kLinkingFillers); }

std::vector<DirectoryFillingForm> linkless_filling_forms() { return filling_forms_of(kLinklessFillers); }

std::vector<std::string_view> work_tree_writing_git_subcommands() {
  std::vector<std::string_view> out;
  for (const auto& w : kWorkTreeWriters) out.push_back(w.name);
  return out;
}

std::vector<std::string_view> linkless_git_subcommands() {
  std::vector<std::string_view> out;
  for (const auto& l : kLinklessGitSubcommands) out.push_back(l.name);
  return out;
}

namespace {

// True when the path is a link or a directory holding one (a walk cut
// short counts), as a copy keeping links would copy it.
bool is_or_holds_link(const std::string& p) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(p, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  if (stdfs::is_symlink(st)) return true;
  if (!stdfs::is_directory(st)) return false;
  size_t seen = 0;
  for (auto it = stdfs::recursive_directory_iterator(p, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (++seen > 20000 || it->is_symlink(ec)) return true;
  }
  return static_cast<bool>(ec);
}

// The top of the work tree holding `at` (absolute) and its git directory;
// nullopt when none is found, "" for the git directory when `.git` is a
// file (a worktree's, a submodule's) the floor does not follow.
std::optional<std::pair<std::string, std::string>> work_tree_top(const std::string& at) {
  for (std::string d = at;; d = path::dir(d)) {
    std::error_code ec;
    const auto st = stdfs::status(d + "/.git", ec);
    if (stdfs::is_directory(st)) return std::make_pair(d, d + "/.git");
    if (stdfs::exists(st)) return std::make_pair(d, std::string());
    if (d == "/" || d.empty()) return std::nullopt;
  }
}

// True when the repository at `top` (its git directory `gitdir`) is known
// to check out no link: its index, which the commits it checks out are
// taken to match, lists none.
bool index_holds_no_link(const std::string& gitdir) {
  if (gitdir.empty()) return false;
  const auto links = permissions::git_index_symlinks(gitdir);
  return links.ok() && links->empty();
}

// The submodules' paths .gitmodules at `top` names; nullopt when it cannot be read.
std::optional<std::vector<std::string>> submodule_paths(const std::string& top) {
  std::error_code ec;
  if (!stdfs::exists(top + "/.gitmodules", ec)) return std::vector<std::string>{};
  const auto text = fs::read_file(top + "/.gitmodules");
  if (!text.ok()) return std::nullopt;
  std::vector<std::string> out;
  static const RE2 path_line(R"((?m)^\s*path\s*=\s*(\S[^\n]*?)\s*$)");
  re2::StringPiece rest(*text);
  std::string p;
  while (RE2::FindAndConsume(&rest, path_line, &p)) out.push_back(p);
  return out;
}

// The new work tree git clone or git worktree add makes, as a place every
// entry below which may be a link; none when its source is a repository
// on this machine whose index holds no link and the checkout is of its
// HEAD. `args` start after the subcommand; `at` is where git runs.
std::vector<LinkPlace> new_tree_links(std::string_view sub, const CmdArgs& c, size_t first, const std::string& at) {
  auto from_at = [&](const std::string& w) { return starts_with(w, "/") ? path::clean(w) : path::clean(at + "/" + w); };
  const LinkPlace untold{at, true, ""};
  // Options of clone and worktree add that take a value in the next word.
  static constexpr std::string_view kValued[] = {"-b",
                                                 "-B",
                                                 "--branch",
                                                 "-o",
                                                 "--origin",
                                                 "-u",
                                                 "--upload-pack",
                                                 "--reference",
                                                 "--reference-if-able",
                                                 "--separate-git-dir",
                                                 "--depth",
                                                 "-c",
                                                 "--config",
                                                 "--template",
                                                 "-j",
                                                 "--jobs",
                                                 "--filter",
                                                 "--server-option",
                                                 "--shallow-since",
                                                 "--shallow-exclude",
                                                 "--bundle-uri",
                                                 "--ref-format",
                                                 "--revision",
                                                 "--reason"};
  std::vector<std::string> operands;
  bool other_commit = false, no_tree = false, nested = false, only = false;
  for (size_t i = first; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) return {untold};
    if (only || !starts_with(a, "-") || a == "-") {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      only = true;
      continue;
    }
    const std::string name = a.substr(0, a.find('='));
    if (name == "-b" || name == "-B" || name == "--branch" || name == "--revision" || starts_with(a, "-b")) {
      other_commit = true;
    }
    if (a == "-n" || a == "--no-checkout" || a == "--bare" || a == "--mirror") no_tree = true;
    if (starts_with(a, "--recurse-submodules") || a == "--recursive") nested = true;
    if (a.find('=') == std::string::npos && std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued))
      i++;
  }
  if (sub == "worktree") {
    if (operands.empty() || operands[0] != "add") return {};
    operands.erase(operands.begin());
  }
  if (no_tree) return {};
  std::string dir, source;
  if (sub == "clone") {
    if (operands.empty()) return {};
    source = operands[0];
    if (operands.size() > 1) {
      dir = operands[1];
    } else {
      std::string s = source;
      while (s.size() > 1 && s.ends_with("/")) s.pop_back();
      if (s.ends_with("/.git")) s.resize(s.size() - 5);
      dir = s.substr(s.find_last_of("/:") + 1);
      if (dir.ends_with(".git")) dir.resize(dir.size() - 4);
      if (dir.empty()) return {untold};
    }
  } else {
    if (operands.empty()) return {};
    dir = operands[0];
    // A commit-ish named: what it holds is not the index's.
    other_commit = other_commit || operands.size() > 1;
  }
  if (has_expansion_or_pattern(dir) || dir[0] == '~') return {LinkPlace{"/", true, ""}};
  const LinkPlace place{from_at(dir), true, ""};
  if (other_commit || nested) return {place};
  std::string gitdir;
  if (sub == "clone") {
    if (starts_with(source, "file://")) source = source.substr(7);
    // Another host's repository, or one the line does not tell.
    if (source.empty() || source.find("://") != std::string::npos || has_expansion_or_pattern(source) ||
        source[0] == '~' || (source.find(':') != std::string::npos && source.find(':') < source.find('/')))
      return {place};
    std::error_code ec;
    if (!stdfs::is_directory(from_at(source) + "/.git", ec)) return {place};
    gitdir = from_at(source) + "/.git";
  } else {
    const auto top = work_tree_top(at);
    if (!top) return {place};
    gitdir = top->second;
  }
  return index_holds_no_link(gitdir) ? std::vector<LinkPlace>{} : std::vector<LinkPlace>{place};
}

// The places a git command may make links at, by its subcommand's row of
// kWorkTreeWriters; none for a subcommand of kLinklessGitSubcommands.
std::vector<LinkPlace> git_link_places(const CmdArgs& c, const std::string& cwd, std::string_view whole) {
  auto abs = [&](const std::string& w) -> std::string {
    if (starts_with(w, "/")) return path::clean(w);
    if (std::string h = home_prefixed(w); !h.empty()) return path::clean(h);
    if (cwd.empty() || w.empty() || w[0] == '~') return "/";
    return path::clean(cwd + "/" + w);
  };
  size_t i = 0;
  std::string at = cwd;
  for (; i < c.args.size() && starts_with(c.args[i], "-"); i++) {
    if ((c.args[i] == "-C" || c.args[i] == "-c") && i + 1 < c.args.size()) {
      if (c.args[i] == "-C") at = c.arg_unknown(i + 1) ? "" : abs(c.args[i + 1]);
      i++;
    }
  }
  if (i >= c.args.size()) return {};
  const LinkPlace everywhere{"/", true, ""};
  if (c.arg_unknown(i)) return {everywhere};
  const std::string& sub = c.args[i];
  const WorkTreeWriter* w = work_tree_writer(sub);
  if (!w) {
    for (const auto& l : kLinklessGitSubcommands)
      if (l.name == sub) return {};
    // An alias, or git-NAME found on the path: anything.
    return {at.empty() ? everywhere : LinkPlace{at, true, ""}};
  }
  if (at.empty() || at == "/") return {everywhere};
  switch (w->links) {
    case TreeLinks::Anything: return {LinkPlace{at, true, ""}};
    case TreeLinks::NewTree: return new_tree_links(sub, c, i + 1, at);
    case TreeLinks::Submodules: {
      const auto top = work_tree_top(at);
      const std::string root = top ? top->first : at;
      std::string verb;
      for (size_t k = i + 1; k < c.args.size() && verb.empty(); k++)
        if (!starts_with(c.args[k], "-")) verb = c.args[k];
      static constexpr std::string_view kNoTree[] = {"status", "summary",       "init",       "sync",
                                                     "deinit", "absorbgitdirs", "set-branch", "set-url"};
      if (std::find(std::begin(kNoTree), std::end(kNoTree), verb) != std::end(kNoTree)) return {};
      const auto paths = verb == "update" || verb.empty() ? submodule_paths(root) : std::nullopt;
      if (!paths) return {LinkPlace{root, true, ""}};
      std::vector<LinkPlace> out;
      for (const auto& p : *paths) out.push_back({path::clean(root + "/" + p), true, ""});
      return out;
    }
    case TreeLinks::FromPatches: {
      // A patch making a link (mode 120000) makes it where git applies it;
      // one read from the input, or one the floor cannot read, may.
      const auto top = work_tree_top(at);
      const LinkPlace place{top ? top->first : at, true, ""};
      bool resumes = false, read = false;
      for (size_t k = i + 1; k < c.args.size(); k++) {
        const std::string& a = c.args[k];
        if (c.arg_unknown(k)) return {place};
        if (a == "--continue" || a == "--skip" || a == "--abort" || a == "--quit" || a == "--resolved" || a == "-r")
          resumes = true;
        if (starts_with(a, "-") && a != "-") continue;
        if (a == "-" || a[0] == '~' || has_expansion_or_pattern(a)) return {place};
        const auto text = fs::read_file(starts_with(a, "/") ? path::clean(a) : path::clean(at + "/" + a));
        if (!text.ok() || text->find("120000") != std::string::npos) return {place};
        read = true;
      }
      if (!resumes) return read ? std::vector<LinkPlace>{} : std::vector<LinkPlace>{place};
      // Going on with a stopped am: the files of the index's commits.
      break;
    }
    case TreeLinks::Template: {
      // A template directory the line names is copied into the new git
      // directory, its links as links; git's own templates hold none.
      bool named = whole.find("GIT_TEMPLATE_DIR") != std::string_view::npos;
      std::string dir;
      for (size_t k = 0; k < c.args.size(); k++) {
        const std::string& a = c.args[k];
        named =
            named || starts_with(a, "--template") || str::ascii_lower(a).find("init.templatedir") != std::string::npos;
        if (k > i && dir.empty() && !starts_with(a, "-") && c.args[k - 1] != "-b" &&
            c.args[k - 1] != "--initial-branch" && c.args[k - 1] != "--template" &&
            c.args[k - 1] != "--separate-git-dir")
          dir = c.arg_unknown(k) ? "/" : a;
      }
      if (!named) return {};
      return {LinkPlace{dir.empty() ? at : dir[0] == '/' ? path::clean(dir) : path::clean(at + "/" + dir), true, ""}};
    }
    case TreeLinks::FromIndex: break;
  }
  const auto top = work_tree_top(at);
  if (!top) return {};
  if (index_holds_no_link(top->second)) return {};
  return {LinkPlace{top->first, true, ""}};
}

// True when a program text among the interpreter's words may call a
// function making a link (link, symlink, linkSync, hardlink_to ...), not
// only take one away or read one (unlink, readlink, is_symlink).
bool program_text_may_link(const CmdArgs& c) {
  static const RE2 call(R"((?i)(?:^|[^a-z0-9_])(?:sym|hard)?link)");
  for (size_t i = 0; i < c.args.size(); i++)
    if (c.arg_unknown(i) || RE2::PartialMatch(c.args[i], call)) return true;
  return c.more_args;
}

// Where a link read from `value` leads, made at `at`: "" where the value
// climbs back after going down (x/../..), which passes through whatever x
// is when the link is followed.
std::string made_link_leads(const std::string& at, const std::string& value) {
  if (value.empty()) return "";
  bool down = false;
  for (const auto& e : str::split(value, "/")) {
    if (e == ".." && down) return "";
    down = down || (!e.empty() && e != "." && e != "..");
  }
  return path::clean(starts_with(value, "/") ? value : path::dir(at) + "/" + value);
}

// Links among `places` leading through another of them (or made below
// one) lead where the floor does not follow: their targets are dropped.
void drop_targets_through_links(std::vector<LinkPlace>& places) {
  for (auto& p : places)
    for (const auto& other : places)
      if (&other != &p && !p.target.empty() &&
          (path::within(other.at, p.target) || (other.at != p.at && path::within(other.at, p.at))))
        p.target.clear();
}

// An extraction's link members, each at its own name below `d` leading
// where its value tells (a hard one, a zip's, nowhere told); none when the
// names are not the members' own (tar told to strip or rename them, unzip
// -j junking directories) or one leaves `d`.
std::optional<std::vector<LinkPlace>> archive_link_places(const CmdArgs& c, const ArchiveMembers& members,
                                                          const std::string& d) {
  if ((c.name != "tar" && c.name != "unzip") || !members.link_names_known || members.escapes) return std::nullopt;
  for (const auto& a : c.args) {
    if (c.name == "tar" && (a.find("strip") != std::string::npos || a.find("transform") != std::string::npos ||
                            a.find("xform") != std::string::npos || a.find("one-top") != std::string::npos ||
                            a.find("absolute") != std::string::npos))
      return std::nullopt;
    if (c.name == "unzip" && a.size() > 1 && a[0] == '-' && a.find('j') != std::string::npos) return std::nullopt;
  }
  std::vector<LinkPlace> out;
  for (const auto& m : members.link_members) {
    if (m.name.empty() || starts_with(m.name, "/")) return std::nullopt;
    const std::string at = path::clean(d + "/" + m.name);
    if (at == d) return std::nullopt;
    out.push_back({at, false, m.hard ? std::string() : made_link_leads(at, m.target), true});
  }
  drop_targets_through_links(out);
  return out;
}

// The links a copy or move keeping links (cp -a, rsync -a, mv) makes of
// its sources' links, each at its new name below the destination `d`
// (DEST/SOURCE, or DEST itself, or DEST for a source's contents: x/. and
// rsync's x/), leading where its value tells from there. None where a
// source is a pattern, cannot be read or holds more than the walk reads.
template <typename Abs>
std::optional<std::vector<LinkPlace>> copied_link_places(const std::vector<std::string>& sources, const std::string& d,
                                                         bool into_directory, bool rsync, const Abs& abs) {
  constexpr size_t kMaxWalked = 20000;
  std::vector<LinkPlace> out;
  size_t walked = 0;
  for (const auto& o : sources) {
    if (has_expansion_or_pattern(o) || o.empty()) return std::nullopt;
    const std::string src = abs(o);
    const bool contents = o == "." || o.ends_with("/.") || (rsync && o.ends_with("/"));
    std::vector<std::string> roots;
    if (contents)
      roots = {d};
    else if (into_directory || is_directory_at(d))
      roots = {path::clean(d + "/" + path::base(src))};
    else if (rsync)
      roots = {d, path::clean(d + "/" + path::base(src))};
    else
      roots = {d};
    std::error_code ec;
    const auto st = stdfs::symlink_status(src, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
      return std::nullopt;
    }
    auto add = [&](const std::string& rel, const std::string& value) {
      for (const auto& r : roots) {
        const std::string at = rel.empty() ? r : path::clean(r + "/" + rel);
        out.push_back({at, false, made_link_leads(at, value), true});
      }
    };
    if (stdfs::is_symlink(st)) {
      const auto value = stdfs::read_symlink(src, ec);
      if (ec) return std::nullopt;
      add("", value.string());
      continue;
    }
    if (!stdfs::is_directory(st)) continue;
    for (auto it = stdfs::recursive_directory_iterator(src, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (++walked > kMaxWalked) return std::nullopt;
      if (!it->is_symlink(ec)) continue;
      const auto value = stdfs::read_symlink(it->path(), ec);
      if (ec) return std::nullopt;
      add(it->path().lexically_relative(src).string(), value.string());
    }
    if (ec) return std::nullopt;
  }
  drop_targets_through_links(out);
  return out;
}

// The calls of an interpreter's library that make a link, or rename or
// move a file (a link moved keeps leading where it led, from a name the
// text chooses), or copy trees keeping their links, as a program text
// spells them: one table, by language. A text is matched against every
// row: another language's spelling in it counts too.
struct ProgramTextLinkCall {
  std::string_view language;  // shell::interpreter_language's
  std::string_view pattern;   // RE2
  std::string_view example;   // a text calling it that may make up a link (t/up moved there, a link to it, a copy)
};

constexpr ProgramTextLinkCall kProgramTextLinkCalls[] = {
    {"python", R"(\brenames?\s*\()", "import os; os.rename('t/up', 'up')"},  // os.rename, os.renames, Path.rename
    {"python", R"(\bos\s*\.\s*replace\s*\(|\.replace\s*\(\s*[^,()]*\))",     // os.replace, Path.replace(TARGET)
     "import pathlib; pathlib.Path('t/up').replace('up')"},
    {"python", R"(\bmove\s*\()", "import shutil; shutil.move('t/up', 'up')"},
    {"python", R"(\b(symlink|link|symlink_to|hardlink_to|link_to)\s*\()",
     "import pathlib; pathlib.Path('up').symlink_to('t/up')"},
    {"python", R"(\bsymlinks\s*=\s*True|\bpreserve_symlinks\s*=\s*(True|1))",  // copytree, copy_tree
     "from distutils.dir_util import copy_tree; copy_tree('src', 'up', preserve_symlinks=1)"},
    {"perl", R"(\brename\b)", "rename 't/up', 'up'"},
    {"perl", R"(\b(move|mv)\b\s*[("'$q])", "use File::Copy; mv 't/up', 'up'"},  // File::Copy
    {"perl", R"(\b(sym)?link\b\s*[("'$q])", "symlink 't/up', 'up'"},
    {"perl", R"(\b(dircopy|rcopy|fcopy|dirmove|rmove|fmove|rcopy_glob|rmove_glob)\b)",  // File::Copy::Recursive
     "use File::Copy::Recursive qw(rmove); rmove('t/up', 'up')"},
    {"js", R"(\brename(Sync)?\s*\()", "require('fs').renameSync('t/up', 'up')"},
    {"js", R"(\b(sym)?link(Sync)?\s*\()", "require('fs').symlinkSync('t/up', 'up')"},
    {"js", R"(\bcp(Sync)?\s*\()",
     "require('fs').cp('src', 'up', {recursive: true}, () => {})"},  // fs.cp copies a link as a link
    {"ruby", R"(\bFile\s*\.\s*(rename|symlink|link)\b)", "File.rename('t/up', 'up')"},
    {"ruby", R"(\bFileUtils\s*\.\s*(mv|move|ln|ln_s|ln_sf|ln_sr|symlink|cp_r|cp_lr|copy_entry|rename)\b)",
     "require 'fileutils'; FileUtils.move('t/up', 'up')"},
};

// True when a program text may make a link at any name of the directory it
// runs in (kProgramTextLinkCalls): the commands after it may pass through it.
bool program_text_moves_or_links(std::string_view text) {
  static const std::vector<std::unique_ptr<RE2>>* compiled = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>;
    for (const auto& r : kProgramTextLinkCalls) v->push_back(std::make_unique<RE2>(r.pattern));
    return v;
  }();
  for (const auto& re : *compiled)
    if (RE2::PartialMatch(text, *re)) return true;
  return false;
}

// The places the interpreter at `k` may make links at by its program text
// (its words' texts, a here-document, its program file, what the line
// pipes it: interpreter_text_fed): any name of the directory it runs in,
// where the text moves or links (program_text_moves_or_links); anywhere,
// where the floor cannot read it.
std::vector<LinkPlace> program_text_link_places(const std::vector<shell::Invocation>& invs, size_t k,
                                                const std::string& cwd, const Judging& j) {
  const shell::Invocation& inv = invs[k];
  if (inv.words.empty() || !inv.words[0].literal() || !is_interpreter(shell::command_base(inv.words[0].value)))
    return {};
  const auto program = interpreter_text_fed(invs, k, cwd, j);
  if (!program) return {LinkPlace{"/", true, ""}};
  if (!program_text_moves_or_links(program->first)) return {};
  return {LinkPlace{cwd.empty() ? "/" : cwd, true, ""}};
}

// The places the command at `k` may make links at (see LinkPlace): ln and
// the other link makers, the fillers of kLinkingFillers (an extractor of an
// archive holding link members, or one the floor cannot read), git writing
// a work tree (kWorkTreeWriters), copies and moves that keep links (cp
// -P/-a/-d/-r/-R, mv, rsync) of a link or a directory holding one, and
// programs the floor cannot tell.
std::vector<LinkPlace> link_places_made(const std::vector<FloorStep>& steps, size_t k, const Judging& j) {
  const CmdArgs& c = steps[k].cmd;
  const std::string cwd = directory_of_step(steps, k, j);
  const LinkPlace anywhere{cwd.empty() ? "/" : cwd, true, ""};
  if (c.name_unknown) return {LinkPlace{anywhere.at, true, "", false, false}};
  auto abs = [&](const std::string& w) -> std::string {
    if (starts_with(w, "/")) return path::clean(w);
    if (std::string h = home_prefixed(w); !h.empty()) return path::clean(h);
    if (cwd.empty() || w.empty() || w[0] == '~') return "/";
    return path::clean(cwd + "/" + w);
  };
  if (c.name.empty()) return {};
  std::vector<LinkPlace> out;
  if (makes_link(c)) {
    std::vector<MadeLink> made;
    if (is_interpreter(c.name) && !program_text_may_link(c)) return {LinkPlace{anywhere.at, true, "", false, false}};
    if ((c.name != "ln" && c.name != "cp" && c.name != "cmake") || !links_made(steps, j, &made, k)) return {anywhere};
    // A hard link names a file, not a directory to pass through: judged
    // by the hard links' own reading.
    bool symbolic = c.name == "cp" || (c.name == "cmake" && c.args[1] == "create_symlink");
    for (size_t i = 0; i < c.args.size() && c.name == "ln"; i++)
      symbolic = symbolic || c.args[i] == "--symbolic" ||
                 (c.args[i].size() > 1 && c.args[i][0] == '-' && c.args[i][1] != '-' &&
                  c.args[i].find('s') != std::string::npos);
    if (!symbolic) return {};
    for (auto& m : made) out.push_back({m.name, false, m.target});
    return out;
  }
  // cp and rsync: by the copy's reading below.
  DirectoryFill fill;
  if (const DirectoryFiller* row = filling_row(c, &fill); row && c.name != "cp" && c.name != "rsync") {
    if (has_filler_row(kLinklessFillers, *row)) return {};
    if (row->program == "find") {
      bool links = false;
      for (const CmdArgs& run : find_exec_commands(c)) {
        DirectoryFill inner;
        const DirectoryFiller* r = filling_row(run, &inner);
        // cp keeps links with -P, -a, -d, -r, -R.
        bool keeps = run.name == "mv" || run.name == "rsync";
        for (size_t i = 0; i < run.args.size() && run.name == "cp"; i++)
          // find's {} is a path it found, never an option.
          keeps = keeps || (run.arg_unknown(i) && run.args[i].find("{}") == std::string::npos) ||
                  (starts_with(run.args[i], "--")
                       ? run.args[i] == "--archive" || run.args[i] == "--recursive" || run.args[i] == "--no-dereference"
                       : starts_with(run.args[i], "-") && run.args[i].find_first_of("PadrR") != std::string::npos);
        links = links || run.name_unknown || makes_link(run) || program_writes_any_name(run) || keeps ||
                run.name == "git" || (r && !has_filler_row(kLinklessFillers, *r));
      }
      if (!links) return {};
    }
    // wget makes links of an FTP listing's links only.
    if (row->program == "wget") {
      bool ftp = false;
      for (size_t i = 0; i < c.args.size(); i++)
        ftp = ftp || c.arg_unknown(i) || c.args[i].find("ftp://") != std::string::npos || c.args[i] == "-i" ||
              starts_with(c.args[i], "--input-file") || (starts_with(c.args[i], "-i") && c.args[i].size() > 2);
      if (!ftp) return {};
    }
    // python's shutil.copytree copies what links lead to unless told to
    // keep them; its extracting calls, and a text making links, make them.
    if (row->program == "python" && row->form == "-c TEXT") {
      std::string text;
      for (size_t i = 0; i + 1 < c.args.size() && text.empty(); i++)
        if (c.args[i] == "-c") text = c.arg_unknown(i + 1) ? "link" : c.args[i + 1];
      if (text.find("link") == std::string::npos && text.find("extract") == std::string::npos &&
          text.find("unpack_archive") == std::string::npos)
        return {};
    }
    if (row->program == "cmake" && row->form != "-E tar") {
      // A copy of trees holding no link makes none.
      bool linked = c.more_args;
      for (size_t i = 2; i + 1 < c.args.size(); i++)
        linked = linked || c.arg_unknown(i) || has_expansion_or_pattern(c.args[i]) || is_or_holds_link(abs(c.args[i]));
      if (!linked) return {};
    }
    // An archive read whole, holding no link member.
    std::optional<Operand> archive;
    if (fill.archive && !fill.archive->empty()) archive = Operand{*fill.archive, false};
    if (c.name == "tar") archive = tar_archive(c).archive;
    if (c.name == "unzip")
      for (size_t i = 0; i < c.args.size() && !archive; i++)
        if (!starts_with(c.args[i], "-")) archive = Operand{c.args[i], c.arg_unknown(i)};
    if (archive && !archive->unknown && archive->word != "-" && !has_expansion_or_pattern(archive->word)) {
      const auto members = read_archive_members(abs(archive->word));
      if (members.ok() && !members->links) return {};
      // tar's and unzip's link members, each at its own name.
      if (members.ok() && fill.into.size() == 1 && !has_expansion_or_pattern(fill.into[0]))
        if (auto named = archive_link_places(c, *members, fill.into[0].empty() ? "/" : abs(fill.into[0])))
          return *named;
    }
    for (const auto& into : fill.into) out.push_back({into.empty() ? "/" : abs(into), true, ""});
    if (out.empty()) out.push_back({"/", true, ""});
    return out;
  }
  if (c.name == "git") return git_link_places(c, cwd, j.whole);
  bool keeps = c.name == "mv" || c.name == "rsync", options_done = false;
  if (c.name != "cp" && !keeps) return {};
  std::vector<std::string> operands;
  std::string target;
  bool untold = false;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    // A word known only when running may be a link or an option keeping links.
    if (c.arg_unknown(i)) {
      untold = true;
      continue;
    }
    if (options_done || !starts_with(a, "-") || a == "-") {
      operands.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (starts_with(a, "--")) {
      if (a == "--archive" || a == "--no-dereference" || a == "--recursive" || a == "--links") keeps = true;
      if (starts_with(a, "--target-directory=")) target = a.substr(a.find('=') + 1);
      if (a == "--target-directory" && i + 1 < c.args.size()) target = c.args[++i];
    } else {
      for (size_t p = 1; p < a.size(); p++) {
        if (std::string_view(c.name == "cp" ? "PadrR" : "alr").find(a[p]) != std::string_view::npos) keeps = true;
        if (a[p] == 't') {
          target = p + 1 < a.size() ? a.substr(p + 1) : (i + 1 < c.args.size() ? c.args[++i] : "");
          break;
        }
      }
    }
  }
  if (!keeps) return {};
  if (untold) return {anywhere};
  const bool into_directory =
      !target.empty() || operands.size() > 2 || (!operands.empty() && operands.back().ends_with("/"));
  if (target.empty() && operands.size() >= 2) {
    target = operands.back();
    operands.pop_back();
  }
  if (target.empty()) return {};
  bool linked = false;
  for (const auto& o : operands) linked = linked || has_expansion_or_pattern(o) || is_or_holds_link(abs(o));
  if (!linked) return {};
  const std::string d = abs(target);
  if (auto copied = copied_link_places(operands, d, into_directory, c.name == "rsync", abs)) return *copied;
  out.push_back({d, true, ""});
  if (!into_directory && !is_directory_at(d)) out.push_back({d, false, ""});
  return out;
}

// ---- Links the commands of a runner the line starts make ----

// The commands a runner runs (make's recipes, a package's scripts and
// their pre and post scripts, cmake's configure and build commands, a
// shell script run by its path, by a shell, or read into the shell) make
// their links for the steps of the line after the runner's step, and for
// the runner's other commands. The walk keeps the texts already read (a
// recipe running make again over its own makefile adds nothing).
struct RunnerLinkWalk {
  std::set<std::string, std::less<>> seen;
  std::vector<LinkPlace> out;
};

void step_runner_link_places(const std::vector<FloorStep>& steps, size_t k, const Judging& j, int depth,
                             RunnerLinkWalk& walk);

// The places the commands of a shell text run in `dir` may make links at,
// those of the runners they start included; one the floor cannot read whole
// may make them anywhere below `dir`.
void text_link_places(const std::string& text, const std::string& dir, int depth, RunnerLinkWalk& walk) {
  const LinkPlace anywhere{dir.empty() ? "/" : dir, true, ""};
  if (dir.empty() || depth >= kMaxCarriedDepth) {
    walk.out.push_back(anywhere);
    return;
  }
  if (!walk.seen.insert(dir + '\x1f' + text).second) return;
  const shell::Script script = shell::parse(text);
  if (!script.ok) {
    walk.out.push_back(anywhere);
    return;
  }
  const Judging tj = judging_for(text, dir);
  std::vector<FloorStep> steps;
  for (const auto& inv : shell::invocations(script)) {
    if (inv.capped) {
      walk.out.push_back(anywhere);
      return;
    }
    steps.push_back(invocation_step(inv, text));
  }
  for (size_t k = 0; k < steps.size(); k++) {
    for (auto& p : link_places_made(steps, k, tj)) walk.out.push_back(std::move(p));
    step_runner_link_places(steps, k, tj, depth + 1, walk);
  }
}

// The places the commands run by the step at `k`, a runner, may make links
// at (none for a step that is no runner). A runner the floor cannot read (a
// project file or script unreadable or too large, words known only when
// running) may make them anywhere below the directory it runs in.
void step_runner_link_places(const std::vector<FloorStep>& steps, size_t k, const Judging& j, int depth,
                             RunnerLinkWalk& walk) {
  const FloorStep& s = steps[k];
  const CmdArgs& c = s.cmd;
  if (c.name_unknown) return;  // link_places_made counts it
  const std::string cwd = directory_of_step(steps, k, j);
  const LinkPlace anywhere{cwd.empty() ? "/" : cwd, true, ""};
  // A shell program file run where the step runs. One missing makes no
  // link (a file an earlier command writes and this one runs is judged by
  // blocked_written_and_run and the programs' own reading).
  auto script = [&](const std::string& name) {
    const std::string f = name.empty() ? "" : file_from(name, cwd);
    struct stat st {};
    if (!f.empty() && ::lstat(f.c_str(), &st) != 0 && errno == ENOENT) return;
    bool truncated = false;
    auto text = f.empty() ? Result<std::string>(Error::from_errno("script", ENOENT))
                          : fs::read_file_limited(f, 1 << 20, &truncated);
    if (!text.ok() || truncated) {
      walk.out.push_back(anywhere);
      return;
    }
    text_link_places(*text, cwd, depth, walk);
  };
  if (s.command == "." || s.command == "source") {
    script(s.sourced);
    return;
  }
  if (!c.name_from_line && is_shell(c.name)) {
    std::string file;
    switch (shell_runs(c, &file)) {
      case ShellRuns::File: script(file); return;
      case ShellRuns::Text: {
        const std::string text = shell_text_given(c);
        if (text.empty()) walk.out.push_back(anywhere);
        if (!text.empty()) text_link_places(text, cwd, depth, walk);
        return;
      }
      case ShellRuns::Input:
        // Its program comes from its input, which the step's words do not show.
        for (const auto& a : c.args)
          if (a == "--version" || a == "--help") return;
        walk.out.push_back(anywhere);
        return;
    }
  }
  if (s.command.find('/') != std::string::npos) {
    const std::string f = file_from(s.command, cwd);
    struct stat st {};
    // One missing is no script of the project's (a program a build makes).
    if (!f.empty() && ::lstat(f.c_str(), &st) != 0 && errno == ENOENT) return;
    const shell::ProgramFile file = f.empty() ? shell::ProgramFile{} : shell::read_program_file(f);
    if (file.kind == shell::ProgramFile::ShellText) text_link_places(file.text, cwd, depth, walk);
    if (file.kind == shell::ProgramFile::Untold) walk.out.push_back(anywhere);
    return;
  }
  const project::Runner* runner = project::runner(c.name);
  if (!runner || !reads_shell_lines(runner->reader)) return;
  // cmake's tools (-E) are judged as link makers of their own; asking for
  // its version or help runs nothing.
  for (const auto& a : c.args)
    if (a == "-E" || a == "--version" || starts_with(a, "--help")) return;
  if (cwd.empty() || c.more_args) {
    walk.out.push_back(anywhere);
    return;
  }
  const project::Reading reading = runner_shell_reading(steps, k, j, runner->reader, cwd);
  if (!reading.unread.empty()) {
    walk.out.push_back(anywhere);
    return;
  }
  for (const auto& t : reading.texts)
    if (t.kind == project::Text::ShellLine) text_link_places(t.text, t.dir, depth, walk);
}

std::vector<LinkPlace> runner_link_places(const std::vector<FloorStep>& steps, size_t k, const Judging& j) {
  RunnerLinkWalk walk;
  step_runner_link_places(steps, k, j, 0, walk);
  return std::move(walk.out);
}

// The places one of a runner's shell lines may make links at, for the
// runner's other commands: make runs each recipe line in a shell of its
// own, in an order of its choosing, and a package's scripts run before and
// after each other, so each counts as made before every other.
std::vector<LinkPlace> runner_text_link_places(const project::Text& t) {
  if (t.kind != project::Text::ShellLine) return {};
  RunnerLinkWalk walk;
  text_link_places(t.text, t.dir, 0, walk);
  return std::move(walk.out);
}

// The places the line's steps before `k` (and, for a runner's command, the
// runner's other commands) may make links at.
std::vector<LinkPlace> links_made_before_step(const std::vector<FloorStep>& steps, size_t k, const Judging& j) {
  std::vector<LinkPlace> out;
  if (j.links_before) out = *j.links_before;
  for (size_t i = 0; i < k && i < steps.size(); i++) {
    for (auto& p : link_places_made(steps, i, j)) out.push_back(std::move(p));
    for (auto& p : runner_link_places(steps, i, j)) out.push_back(std::move(p));
  }
  return out;
}

// True when the path (absolute, cleaned; a pattern's components matched
// as the shell would) passes through the place: below its entry, or the
// entry itself where `follows` (a name ending in / or /., a program that
// follows the link it is given, the directory a cd enters).
// `rest` takes what follows the entry.
// An entry that may be any below a directory is taken as a link where the
// name is used as a directory or its mode changed (`follows_any`).
bool passes_link_place(const std::string& p, bool follows, bool follows_any, const LinkPlace& place,
                       std::string* rest_out = nullptr) {
  const auto want = str::split(place.at, "/");
  const auto have = str::split(p, "/");
  std::vector<std::string_view> w, h;
  for (const auto& e : want)
    if (!e.empty()) w.push_back(e);
  for (const auto& e : have)
    if (!e.empty()) h.push_back(e);
  if (h.size() < w.size()) return false;
  for (size_t i = 0; i < w.size(); i++) {
    const std::string comp(h[i]), entry(w[i]);
    if (comp != entry &&
        (comp.find_first_of("*?[") == std::string::npos || ::fnmatch(comp.c_str(), entry.c_str(), FNM_PERIOD) != 0))
      return false;
  }
  const size_t rest = h.size() - w.size();
  if (rest_out)
    for (size_t i = w.size(); i < h.size(); i++) *rest_out += "/" + std::string(h[i]);
  // An entry below it is itself a link a write by its name goes through.
  if (place.any) return rest >= 2 || (rest == 1 && (follows_any || (follows && place.entries)));
  return rest >= 1 || follows;
}

// The path cleaned as text up to a ".." that climbs back from a place of
// `places` (x/k/.. where k may be a link is the parent of where k leads):
// from there on it is kept as written.
std::string cleaned_up_to_places(const std::string& raw, const std::vector<LinkPlace>& places) {
  const auto parts = str::split(raw, "/");
  std::vector<std::string> kept;
  size_t i = 0;
  auto joined = [&] {
    std::string out;
    for (const auto& e : kept) out += "/" + e;
    return out.empty() ? std::string("/") : out;
  };
  for (; i < parts.size(); i++) {
    const std::string e(parts[i]);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      const std::string at = joined();
      bool through = false;
      for (const auto& place : places) through = through || passes_link_place(at, true, true, place);
      if (through) break;
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(e);
  }
  std::string out = joined();
  for (; i < parts.size(); i++)
    if (!parts[i].empty() && parts[i] != ".") out += (out == "/" ? "" : "/") + std::string(parts[i]);
  return out;
}

// The directory a cd -P lands in through a link (its operand relative, it
// resolved otherwise than as written), for the commands after it.
bool lands_through_link(const CmdArgs& c) {
  if (c.name_unknown || (c.name != "cd" && c.name != "pushd")) return false;
  bool physical = false;
  std::string op;
  for (const auto& a : c.args) {
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_not_of("LPe@", 1) == std::string::npos) {
      for (char ch : a.substr(1))
        if (ch == 'L' || ch == 'P') physical = ch == 'P';
    } else {
      op = std::string(trim_quotes(a));
    }
  }
  return physical && !op.empty() && op[0] != '/' && op[0] != '~' && home_prefixed(op).empty();
}

// Set while a text find runs for each file it finds is judged (find's
// -exec and -execdir lines, read on their own): every step of it runs again.
bool& text_runs_for_each_file() {
  thread_local bool each = false;
  return each;
}

// The number of commands a piece of the line runs, read on its own; nullopt
// when it cannot be read with certainty.
std::optional<size_t> commands_in_piece(std::string_view text) {
  const shell::Script s = shell::parse(text);
  if (!s.ok || s.uncertain) return std::nullopt;
  return shell::invocations(s).size();
}

// The steps of the line that may run again after a later step or after
// themselves: those of its loops (for, while, until, select; from the first
// loop's keyword to the last one's done where the text before and after
// ends and starts at a list's separator, else every step: a carried text's
// loop too), every step of a line running a command for each file find
// finds or calling a function more than once, and a command xargs runs,
// once for each item or few items it reads.
std::vector<bool> steps_run_again(const std::vector<FloorStep>& steps, const std::vector<shell::Invocation>& invs,
                                  const Judging& j) {
  bool all = text_runs_for_each_file();
  std::map<std::string, int, std::less<>> calls;
  const bool paired = invs.size() == steps.size();
  for (const auto& inv : invs) {
    if (inv.function_call && !inv.words.empty()) all = all || ++calls[inv.words[0].value] > 1;
    all = all || (!paired && inv.more_args);
    if (!inv.words.empty() && shell::command_base(inv.words[0].value) == "find")
      for (const auto& w : inv.words)
        all = all || w.value == "-exec" || w.value == "-execdir" || w.value == "-ok" || w.value == "-okdir";
  }
  std::vector<bool> out(steps.size(), all);
  static const RE2 first_loop(R"((?s)^(.*?(?:^|[\s;&|({'"]))(?:while|until|for|select)\s)");
  static const RE2 last_done(R"((?s)^.*(?:^|[\s;&|])done((?:[\s;&|)'"]).*|)$)");
  std::string before, after;
  if (!all && RE2::PartialMatch(j.whole, first_loop, &before)) {
    size_t from = 0, to = steps.size();
    // The text before the loop, up to the separator that ends it.
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.pop_back();
    const std::string_view head(before);
    std::optional<size_t> ahead = head.empty() ? std::optional<size_t>(0) : std::nullopt;
    for (std::string_view sep : {"&&", "||", ";", "|", "&", "\n"})
      if (!ahead && head.ends_with(sep)) ahead = commands_in_piece(head.substr(0, head.size() - sep.size()));
    // The text after the last done, from the separator that starts it.
    std::optional<size_t> behind = std::optional<size_t>(0);
    if (RE2::FullMatch(j.whole, last_done, &after)) {
      std::string_view tail(after);
      while (!tail.empty() && (tail.front() == ' ' || tail.front() == '\t')) tail.remove_prefix(1);
      if (!tail.empty()) behind.reset();
      for (std::string_view sep : {"&&", "||", ";", "|", "&", "\n"})
        if (!tail.empty() && !behind && tail.starts_with(sep)) behind = commands_in_piece(tail.substr(sep.size()));
      // A redirection or anything else after done belongs to the loop.
      if (!tail.empty() && !behind) behind = 0;
    }
    const auto whole = commands_in_piece(j.whole);
    if (ahead && behind && whole && *whole == steps.size() && *ahead + *behind <= steps.size()) {
      from = *ahead;
      to = steps.size() - *behind;
    }
    for (size_t k = from; k < to; k++) out[k] = true;
  }
  // A command handed the names xargs reads keeps running once for each few.
  for (size_t k = 0; k < steps.size(); k++) out[k] = out[k] || steps[k].cmd.more_args || (paired && invs[k].more_args);
  return out;
}

// True when the option words (set's, a shell's) turn bash's physical mode
// on (-P, -o physical; any word known only when running may) or off (+P,
// +o physical); nullopt when they leave it. Reading stops at the first word
// that is no option (a shell's -c text, set's positional parameters).
std::optional<bool> physical_mode_told(const CmdArgs& c) {
  std::optional<bool> out;
  for (size_t i = 0; i < c.args.size(); i++) {
    const std::string& a = c.args[i];
    if (c.arg_unknown(i)) return true;
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+') || a == "--" || starts_with(a, "--")) {
      if (starts_with(a, "--") && a != "--") continue;  // a shell's long options
      break;
    }
    const bool on = a[0] == '-';
    bool takes_name = false;
    for (char ch : a.substr(1)) {
      if (ch == 'P') out = on;
      takes_name = takes_name || ch == 'o' || ch == 'O';
    }
    if (takes_name && i + 1 < c.args.size()) {
      if (c.arg_unknown(i + 1)) return true;
      if (a.find('o') != std::string::npos && c.args[i + 1] == "physical") out = on;
      i++;
    }
  }
  return out;
}

// True when a step that runs again cannot pass through a link an earlier
// run of its own made: patch (GNU patch, the one that makes links, follows
// none in the names it patches; the others make none), a fill into a
// directory named by each run's own item (xargs -I{} 7z x {}.7z -o{}),
// a copy of one pattern's matches in one directory (each run writes its
// own name below the destination).
bool own_runs_apart(const CmdArgs& c) {
  if (c.name_unknown) return false;
  if (c.name == "patch") return true;
  // find moving or copying each file it finds into one directory the line
  // names (each run writes DIR/NAME, which no run makes a directory), or
  // running a shell text that makes no link.
  if (c.name == "find") {
    const auto runs = find_exec_commands(c);
    static const RE2 link_maker(
        R"((?:^|[^A-Za-z0-9_.-])(ln|link|mv|rsync|tar|bsdtar|unzip|7z|7za|cpio|git|patch|install|)"
        R"(cp\s+(-\S*[aPdrR]|--(archive|recursive|no-dereference|parents)))(?:$|[^A-Za-z0-9_.-]))");
    return !runs.empty() && std::all_of(runs.begin(), runs.end(), [&](const CmdArgs& r) {
      if (r.name_unknown) return false;
      // make only printing what it would run.
      if (r.name == "make")
        return std::any_of(r.args.begin(), r.args.end(), [](const std::string& a) {
          return a == "-n" || a == "--dry-run" || a == "--just-print" || a == "--recon";
        });
      if (is_shell(r.name)) {
        for (size_t i = 0; i + 1 < r.args.size(); i++)
          if (r.args[i] == "-c") return !r.arg_unknown(i + 1) && !RE2::PartialMatch(r.args[i + 1], link_maker);
        return false;
      }
      if (r.name != "cp" && r.name != "mv" && r.name != "install") return false;
      std::string dest;
      for (size_t i = 0; i < r.args.size(); i++) {
        if (r.args[i] == "-t" && i + 1 < r.args.size()) dest = r.args[i + 1];
        if (starts_with(r.args[i], "--target-directory=")) dest = r.args[i].substr(19);
      }
      if (dest.empty() && !r.args.empty()) dest = r.args.back();
      return !dest.empty() && !has_expansion_or_pattern(dest) && dest.find("{}") == std::string::npos;
    });
  }
  if (const auto fill = directory_fill(c);
      fill && !fill->into.empty() && std::all_of(fill->into.begin(), fill->into.end(), [](const std::string& d) {
        return d.find("{}") != std::string::npos;
      }))
    return true;
  if (c.name == "ln" || c.name == "cp" || c.name == "mv" || c.name == "install") {
    // Given the directory by -t: each run makes DIR/NAME, none DIR itself.
    for (size_t i = 0; i < c.args.size(); i++) {
      std::string dest;
      if (c.args[i] == "-t" && i + 1 < c.args.size() && !c.arg_unknown(i + 1)) dest = c.args[i + 1];
      if (starts_with(c.args[i], "--target-directory=") && !c.arg_unknown(i)) dest = c.args[i].substr(19);
      if (!dest.empty() && !has_expansion_or_pattern(dest)) return true;
    }
  }
  if (c.name != "cp" && c.name != "mv" && c.name != "rsync") return false;
  std::vector<std::string> operands;
  for (const auto& a : c.args)
    if (!starts_with(a, "-")) operands.push_back(a);
  if (operands.size() != 2) return false;
  const std::string& source = operands[0];
  const size_t slash = source.rfind('/');
  const std::string last = slash == std::string::npos ? source : source.substr(slash + 1);
  return last.find_first_of("*?[") != std::string::npos && last.find_first_of("$`{") == std::string::npos &&
         (slash == std::string::npos || !has_expansion_or_pattern(source.substr(0, slash)));
}

// bash's physical mode (set -P, set -o physical, shopt -so physical, bash
// -P or -o physical, SHELLOPTS holding it) makes every later cd and pushd
// resolve links as cd -P does: those steps are given -P, from the step
// that turns it on (for a shell started with it, the commands after it) to
// a set that turns it off. A line setting SHELLOPTS has it from its start.
void mark_physical_cds(std::vector<FloorStep>* steps, const Judging& j) {
  bool physical = false;
  for (size_t at = j.whole.find("SHELLOPTS"); at != std::string_view::npos; at = j.whole.find("SHELLOPTS", at + 1))
    physical = physical || at == 0 || (j.whole[at - 1] != '$' && j.whole[at - 1] != '{');
  for (auto& s : *steps) {
    CmdArgs& c = s.cmd;
    if (c.name_unknown) continue;
    if ((c.name == "cd" || c.name == "pushd") && physical) {
      c.args.insert(c.args.begin(), "-P");
      if (!c.unknown.empty()) c.unknown.insert(c.unknown.begin(), false);
    } else if (c.name == "set") {
      if (const auto told = physical_mode_told(c)) physical = *told;
    } else if (c.name == "shopt") {
      bool names_set_options = false, sets = false;
      for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        if (c.arg_unknown(i)) {
          physical = true;
        } else if (a.size() > 1 && a[0] == '-') {
          names_set_options = names_set_options || a.find('o') != std::string::npos;
          sets = a.find('s') != std::string::npos ? true : a.find('u') != std::string::npos ? false : sets;
        } else if (a == "physical" && names_set_options) {
          physical = sets;
        }
      }
    } else if (is_shell(c.name)) {
      physical = physical || physical_mode_told(c).value_or(false);
    }
  }
}

// Which of a writer's words name the files it writes, where others are
// read or name none: a mode or owner before chmod's, chown's or chgrp's
// files (and --reference's file, read); a copy's sources (cp, install:
// read; not ln's nor cp -s's, where the links made lead); sort's inputs
// beside its -o output and -T directory; dd's if= beside of=; truncate's
// -s size and -r file beside its files. A program without a row has
// every word judged.
enum class WrittenWords : unsigned char { AfterModeOrOwner, CopyDestination, SortOutput, DdOutput, TruncateFiles };

struct WrittenWordsRow {
  std::string_view name;
  WrittenWords which;
};

constexpr WrittenWordsRow kWrittenWords[] = {
    {"chmod", WrittenWords::AfterModeOrOwner},
    {"chown", WrittenWords::AfterModeOrOwner},
    {"chgrp", WrittenWords::AfterModeOrOwner},
    {"cp", WrittenWords::CopyDestination},
    {"install", WrittenWords::CopyDestination},
    {"sort", WrittenWords::SortOutput},
    {"dd", WrittenWords::DdOutput},
    {"truncate", WrittenWords::TruncateFiles},
};

// The indices of the command's words that may name a file it writes; every
// word for a program without a row of kWrittenWords, or where a word is
// known only when running.
std::vector<bool> written_words(const CmdArgs& c) {
  std::vector<bool> written(c.args.size(), true);
  const WrittenWordsRow* row = nullptr;
  for (const auto& r : kWrittenWords)
    if (!c.name_unknown && r.name == c.name) row = &r;
  if (!row || c.more_args) return written;
  for (size_t i = 0; i < c.args.size(); i++)
    if (c.arg_unknown(i)) return written;
  auto only = [&](auto&& keep) {
    for (size_t i = 0; i < c.args.size(); i++) written[i] = keep(i);
  };
  switch (row->which) {
    case WrittenWords::CopyDestination: {
      // cp -s: the links it makes lead to its sources, as ln's do; a copy
      // keeping links makes its sources' links anew, a link an earlier
      // command makes among them too.
      if (makes_link(c)) break;
      bool keeps = false;
      for (const auto& a : c.args)
        keeps = keeps || a == "--archive" || a == "--no-dereference" || a == "--recursive" ||
                (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("PadrR") != std::string::npos);
      if (keeps && c.name == "cp") break;
      for (size_t i : copy_source_args(c)) written[i] = false;
      break;
    }
    case WrittenWords::AfterModeOrOwner: {
      bool reference = false, mode_seen = false, end = false;
      for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        written[i] = false;
        if (!end && a == "--") {
          end = true;
        } else if (!end && starts_with(a, "--")) {
          if (starts_with(a, "--ref")) {
            reference = true;
            if (a.find('=') == std::string::npos && i + 1 < c.args.size()) written[++i] = false;
          } else if (a.find('=') == std::string::npos && starts_with(a, "--from") && i + 1 < c.args.size()) {
            written[++i] = false;
          }
        } else if (!end && a.size() >= 2 && a[0] == '-' && a.find_first_not_of("cfvRhHLP", 1) == std::string::npos) {
        } else if (!mode_seen && !reference) {
          mode_seen = true;
        } else {
          written[i] = true;
        }
      }
      break;
    }
    case WrittenWords::SortOutput: {
      std::vector<bool> out(c.args.size(), false);
      for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        if (a == "--") break;
        if (starts_with(a, "--output") || starts_with(a, "--temporary-directory")) {
          out[i] = true;
          if (a.find('=') == std::string::npos && i + 1 < c.args.size()) out[++i] = true;
        } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
          const size_t at = a.find_first_of("oT");
          // Another value-taking option before it holds the letter as its value.
          if (at == std::string::npos || a.find_first_of("kStz", 1) < at) continue;
          out[i] = true;
          if (at + 1 == a.size() && i + 1 < c.args.size()) out[++i] = true;
        }
      }
      only([&](size_t i) { return static_cast<bool>(out[i]); });
      break;
    }
    case WrittenWords::DdOutput: only([&](size_t i) { return starts_with(c.args[i], "of="); }); break;
    case WrittenWords::TruncateFiles: {
      bool end = false;
      for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        if (end || a.size() < 2 || a[0] != '-') continue;
        written[i] = false;
        if (a == "--") {
          end = true;
        } else if (starts_with(a, "--")) {
          if (a.find('=') == std::string::npos && (starts_with(a, "--size") || starts_with(a, "--ref")) &&
              i + 1 < c.args.size())
            written[++i] = false;
        } else if (const size_t at = a.find_first_of("sr", 1);
                   at != std::string::npos && at + 1 == a.size() && i + 1 < c.args.size()) {
          written[++i] = false;
        }
      }
      break;
    }
  }
  return written;
}

// A later command of the line, not certainly reading only, naming a path
// through a link an earlier command may make (link_places_made): refused,
// unless the link's target is known (ln -s) and the path, followed through
// it, stays out of the home (but in the project).
FloorVerdict blocked_paths_through_made_links(const std::vector<FloorStep>& steps,
                                              const std::vector<shell::Invocation>& invs, const Judging& j) {
  const std::string project = reach_state().project.empty() ? j.dir : reach_state().project;
  const std::string own = project.empty() ? project : physical_place(project);
  const std::string home = known_home();
  const std::string real_home = home.empty() ? home : physical_place(home);
  const bool paired = invs.size() == steps.size();
  std::vector<LinkPlace> made;
  if (j.links_before) made = *j.links_before;
  // Links made by a step that runs again count for every step that runs
  // again, the maker itself included: a later run of it, or of a step
  // before it in the text, finds them there.
  const std::vector<bool> again = steps_run_again(steps, invs, j);
  std::vector<std::pair<size_t, LinkPlace>> made_again;  // the maker, a place
  for (size_t k = 0; k < steps.size(); k++)
    if (again[k]) {
      // A command known only when running is let run whatever it is: its
      // links count for the commands after it only.
      for (auto& p : link_places_made(steps, k, j))
        if (p.entries) made_again.emplace_back(k, std::move(p));
      for (auto& p : runner_link_places(steps, k, j))
        if (p.entries) made_again.emplace_back(k, std::move(p));
      if (paired && !steps[k].cmd.name_unknown)
        for (auto& p : program_text_link_places(invs, k, directory_of_step(steps, k, j), j))
          made_again.emplace_back(k, std::move(p));
    }
  bool landed_through_link = false;
  for (size_t k = 0; k < steps.size(); k++) {
    const FloorStep& s = steps[k];
    std::vector<LinkPlace> places = made;
    if (again[k])
      for (const auto& [maker, place] : made_again)
        // A command known only when running is let run whatever it is,
        // its own earlier runs included.
        if (maker != k || (place.entries && !own_runs_apart(s.cmd))) places.push_back(place);
    const CmdArgs& c = s.cmd;
    const bool cd = !c.name_unknown && (c.name == "cd" || c.name == "pushd");
    // After cd -P through a link the shell works where the link leads, which
    // the words of the line do not show: out of the project, in the home
    // or above it, a step that may write is refused.
    if (landed_through_link && !cd && !(paired && !c.name_unknown && certainly_reads_only(invs[k]))) {
      const std::string dir = directory_of_step(steps, k, j);
      if (dir.empty() || ((own.empty() || !path::within(own, dir)) &&
                          (home_or_within(dir, home) || home_or_within(dir, real_home) || dir == "/")))
        return block("works in a directory cd -P reaches through a link, out of the project (" +
                     (dir.empty() ? std::string("a directory the line does not tell") : shown_from_home(dir, home)) +
                     ")");
    }
    landed_through_link = landed_through_link || lands_through_link(c);
    if (!places.empty() && !cd) {
      const bool reads_only = paired && !c.name_unknown && certainly_reads_only(invs[k]);
      const std::string dir = directory_of_step(steps, k, j);
      const bool on_links = !c.name_unknown && operand_link_use(c.name) == OperandLink::ActsOnLink;
      // A name that may be an entry linked by its maker's untold links
      // counts where the step writes what it names: a redirection, a
      // program text's piece, a word of a floor program or a file writer
      // (git replaces a link rather than writing through it); another
      // program's word (make install, npm test, cc -c a.c) names no file
      // it writes as far as the floor tells.
      bool entry_written = true;
      auto judge = [&](const std::string& text, const std::string& p, bool follows, bool follows_any) -> FloorVerdict {
        for (const auto& place : places) {
          std::string rest;
          if (!passes_link_place(p, follows, follows_any, place, &rest)) continue;
          if (place.any && !follows_any && !entry_written && rest.find('/', 1) == std::string::npos) continue;
          if (place.any || place.target.empty())
            return block("names a path through a link an earlier command of the line may make (" + text + ")");
          // Followed through the link, as the kernel would.
          const std::string to = physical_place(place.target + rest);
          if (to.empty() || (!own.empty() && path::within(own, to))) {
            if (to.empty())
              return block("names a path through a link an earlier command of the line makes (" + text + ")");
            continue;
          }
          if (home_or_within(to, home) || home_or_within(to, real_home) || to == "/")
            return block("names a path through a link an earlier command of the line " +
                         std::string(place.may ? "may make" : "makes") + " (" + text + " → " +
                         shown_from_home(to, home) + ")");
        }
        return {};
      };
      // A directory it fills (an extraction, a tree copied) holding such
      // a link: what it writes below the link lands where it leads.
      if (!c.name_unknown)
        if (const auto fill = directory_fill(c))
          for (const auto& into : fill->into) {
            const std::string d = into.empty() || dir.empty() ? "/" : file_from(into, dir);
            for (const auto& place : places) {
              // A link of the line's own that leads into the project.
              if (!place.any && !place.target.empty() && !own.empty() &&
                  path::within(own, physical_place(place.target)))
                continue;
              if (d.empty() || path::within(d, place.at) || path::within(place.at, d))
                return block("fills " + (into.empty() ? std::string("a directory") : into) +
                             ", below which an earlier command of the line may make a link");
            }
          }
      // The directory it runs in, entered through such a link.
      const bool builtin = !c.name_unknown && shell_builtin(c.name);
      bool moved = false;
      for (size_t i = 0; i < k; i++)
        moved = moved || steps[i].cmd.name_unknown || steps[i].cmd.name == "cd" || steps[i].cmd.name == "pushd" ||
                steps[i].cmd.name == "popd" || steps[i].cmd.chdir;
      if (moved && !reads_only && !builtin && !dir.empty())
        if (auto v = judge(".", dir, true, true); v.blocked) return v;
      const std::vector<bool> written = written_words(c);
      for (const auto& n : paths_named_by_step(s, paired ? &invs[k] : nullptr, reads_only)) {
        // Options and modes (-o, +x) name no path; nor does a word naming
        // no file the command writes.
        if (n.text.empty() || n.text[0] == '-' || n.text[0] == '+') continue;
        if (n.arg < written.size() && !written[n.arg]) continue;
        std::string raw;
        if (starts_with(n.text, "/")) {
          raw = n.text;
        } else if (const std::string h = home_prefixed(n.text); !h.empty()) {
          raw = h;
        } else if (n.text[0] != '~' && !dir.empty()) {
          raw = dir + "/" + n.text;
        } else {
          continue;
        }
        const std::string last = path::base(raw);
        const bool as_directory = raw.ends_with("/") || last == "." || last == "..";
        const bool follows = !on_links || !n.whole || as_directory;
        entry_written = !n.whole || n.arg == std::string::npos || c.name_unknown ||
                        (c.name != "git" && (floor_program(c.name) || file_writer(c.name)));
        if (auto v = judge(n.text, cleaned_up_to_places(raw, places), follows,
                           as_directory || (!c.name_unknown && changes_permissions(c.name)));
            v.blocked)
          return v;
      }
    }
    // A link leading through one an earlier command may make leads where
    // that one does.
    std::vector<LinkPlace> fresh = link_places_made(steps, k, j);
    for (auto& p : runner_link_places(steps, k, j)) fresh.push_back(std::move(p));
    if (paired && !c.name_unknown)
      for (auto& p : program_text_link_places(invs, k, directory_of_step(steps, k, j), j))
        fresh.push_back(std::move(p));
    for (auto& p : fresh)
      for (const auto& before : places)
        if (!p.target.empty() && passes_link_place(p.target, true, true, before)) p.target.clear();
    for (auto& p : fresh) made.push_back(std::move(p));
  }
  return {};
}

bool line_sets_variable(const std::string& name, std::string_view whole);

FloorVerdict blocked_code_choosing_variables(std::string_view whole) {
  for (auto v : kCodeChoosingVariables)
    if (line_sets_variable(std::string(v), whole))
      return block("a program told by the line's environment to run or load code (" + std::string(v) + ")");
  for (const auto& o : kOptionsVariables) {
    const RE2 set("(?:^|[^A-Za-z0-9_$])" + std::string(o.name) + R"(\+?=((?:"[^"]*"|'[^']*'|[^\s;&|])*))");
    re2::StringPiece in(whole.data(), whole.size());
    std::string value;
    while (RE2::FindAndConsume(&in, set, &value)) {
      const std::string told = shell::strip_quote_chars(value);
      if (value.find_first_of("$`") != std::string::npos || RE2::PartialMatch(told, RE2(o.options)))
        return block("a program told by the line's environment to run or load code (" + std::string(o.name) + ")");
    }
  }
  static const RE2 shell_set(R"((?:^|[^A-Za-z0-9_$])SHELL=(?:"|')?([^\s;&|"']*))");
  re2::StringPiece rest(whole.data(), whole.size());
  std::string value;
  while (RE2::FindAndConsume(&rest, shell_set, &value)) {
    static constexpr std::string_view kShells[] = {"/bin/sh",       "/bin/bash",   "/usr/bin/bash", "/bin/dash",
                                                   "/usr/bin/dash", "/usr/bin/sh", "/bin/zsh",      "/usr/bin/zsh"};
    if (std::find(std::begin(kShells), std::end(kShells), value) == std::end(kShells))
      return block("a program told by the line's environment to run or load code (SHELL)");
  }
  return {};
}

bool runs_arguments_unread(const shell::Invocation& inv, std::string_view name) {
  for (const auto& r : kArgumentRunners) {
    if (r.program != name) continue;
    if (r.word.empty()) return true;
    for (size_t i = 1; i < inv.words.size(); i++) {
      const shell::Word& w = inv.words[i];
      // A word known only when running may be the option, but for one that
      // cannot start with a dash (out/$n, x*, a home path: ~/x).
      if (!w.literal()) {
        if (w.may_be_option() && !starts_with(w.raw, "~")) return true;
        continue;
      }
      const std::string& a = w.value;
      if (a == r.word || (starts_with(r.word, "--") && starts_with(a, std::string(r.word) + "="))) return true;
      // These programs take an abbreviation of a long option as the option.
      if (starts_with(r.word, "--") && starts_with(a, "--")) {
        const std::string_view given = std::string_view(a).substr(0, a.find('='));
        if (given.size() > 2 && starts_with(r.word, given)) return true;
      }
      if (r.word.size() == 2 && r.word[0] == '-' && a.size() > 1 && a[0] == '-' && a[1] != '-' &&
          a.find(r.word[1]) != std::string::npos)
        return true;
    }
  }
  return false;
}

// True when the line assigns the variable (NAME=, NAME+=) anywhere: a
// command word that joins its value with other text ("$f.sh") is a
// program the floor reads only where it computes the value.
bool line_sets_variable(const std::string& name, std::string_view whole) {
  for (size_t at = whole.find(name); at != std::string_view::npos; at = whole.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (at > 0 && (is_name_char(whole[at - 1]) || whole[at - 1] == '$' || whole[at - 1] == '{')) continue;
    if (end < whole.size() &&
        (whole[end] == '=' || (whole[end] == '+' && end + 1 < whole.size() && whole[end + 1] == '=')))
      return true;
  }
  return false;
}

FloorVerdict judge_parsed(const shell::Script& script, int depth, const Judging& j) {
  if (defines_fork_bomb(script)) return block("fork bomb");
  // Judged with the values the line tells, once for each way it may run.
  if (auto told = told_value_scripts(script, depth, j)) {
    for (const auto& each : *told)
      if (auto v = judge_parsed(each, depth, j); v.blocked) return v;
    return {};
  }
  std::vector<FloorStep> steps;
  const auto invs = shell::invocations(script);
  Judging inner = j;
  for (const auto& inv : invs) {
    // The reading stopped before the end of what a carrier may run: any
    // program may be among the words left unread.
    if (inv.capped) return block(std::string(kUnreadReason));
    steps.push_back(invocation_step(inv, j.whole));
    if (makes_link(steps.back().cmd)) inner.start.links = true;
    if (step_writes_file(steps.back())) inner.line_writes = true;
  }
  // A variable the line sets when running from names it finds holds names
  // known only when running, unless it is certainly one whole name.
  // One that the shell cuts into a piece climbing out names what holds
  // the line's names.
  bool climbs = false;
  const RunTimeValues values = run_time_values(script, steps, j);
  if (!values.empty()) {
    for (size_t k = 0; k < invs.size(); k++) {
      steps[k] = invocation_step(invs[k], j.whole, &values);
      for (const auto& w : invs[k].words) holds_handed_value(w.raw, &values, &climbs);
    }
  }
  mark_physical_cds(&steps, j);
  Where start = j.start;
  if (climbs) start.names_guarded = inner.start.names_guarded = true;
  // A file a redirection writes, named by such a value, on such a line.
  for (const auto& c : script.commands)
    for (const auto& r : c.redirects) {
      bool target_climbs = false;
      if (r.op != "<" && r.op != "<<" && r.op != "<<-" && r.op != "<<<" && r.op != "<&" &&
          holds_handed_value(r.target.raw, &values, &target_climbs) && (climbs || target_climbs))
        return block(Shape::UntoldOperandsOnGuardedLine, "a redirection");
    }
  // A program named by a value the line finds when running (a pattern's
  // match, what read takes, a loop's word) or handed by an argument is one
  // the floor cannot tell; so is every program run-parts finds in its
  // directory. parallel runs each word after ::: as a command when it is
  // given none: each is judged as a line; words it reads from files are
  // untold.
  FloorVerdict named_untold;
  for (const auto& inv : invs) {
    if (inv.words.empty()) continue;
    const shell::Word& w = inv.words[0];
    if (!w.literal()) {
      // A variable the line sets to anything but typed words.
      static const RE2 lone(R"("?\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?"?)");
      bool found = w.glob || names_program_by_argument(w.raw) ||
                   (RE2::FullMatch(w.raw, lone) && value_may_come_from_line(w.raw, j.whole));
      each_expansion(w.raw, [&](const std::string& n, bool, char) {
        found = found || values.count(n) > 0 ||
                std::any_of(script.loops.begin(), script.loops.end(), [&](const auto& l) { return l.name == n; }) ||
                line_sets_variable(n, j.whole);
      });
      if (found) named_untold = block(Shape::ProgramUntold);
      continue;
    }
    const std::string name = shell::command_base(w.value);
    if (runs_arguments_unread(inv, name)) named_untold = block(Shape::ProgramUntold);
    if (runs_directory_of_programs(name)) {
      bool lists = false;
      for (const auto& a : inv.words) lists = lists || a.value == "--test" || a.value == "--list";
      if (!lists) named_untold = block(Shape::ProgramUntold);
    }
    if (name != "parallel") continue;
    for (size_t i = 1; i < inv.words.size(); i++) {
      if (inv.words[i].value == "::::" || starts_with(inv.words[i].value, "--arg-file") ||
          starts_with(inv.words[i].value, "-a"))
        named_untold = block(Shape::ProgramUntold);
      if (inv.words[i].value != ":::") continue;
      for (size_t k = i + 1; k < inv.words.size() && !starts_with(inv.words[k].value, ":::"); k++) {
        if (!inv.words[k].literal()) {
          named_untold = block(Shape::ProgramUntold);
          continue;
        }
        if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
        if (auto v = floor_block_at(inv.words[k].value, depth + 1, inner);
            v.blocked && v.reason != shape_reason(Shape::ProgramUntold))
          return v;
      }
    }
  }
  const PrintedNames printed = printed_names(invs, steps, &inner, j.line_writes);
  // A command known only when running is refused last, when no carried
  // text tells more. A command fed names the line tells all of is judged
  // with them.
  std::vector<FloorStep> fed = steps;
  if (printed_names_told(printed)) hand_printed_names(printed, &fed);
  FloorVerdict untold = judge_steps(fed, start);
  if (untold.blocked && untold.reason != shape_reason(Shape::ProgramUntold)) return untold;
  if (auto v = blocked_unreadable(invs, j); v.blocked) return v;
  if (auto v = blocked_built_command_option(steps, j.whole); v.blocked) return v;
  if (auto v = blocked_compiler_programs(steps, j.whole); v.blocked) return v;
  if (auto v = blocked_code_choosing_variables(j.whole); v.blocked) return v;
  if (auto v = blocked_directory_removals(steps, j); v.blocked) return v;
  if (auto v = blocked_file_runner(steps, invs, script, depth, j); v.blocked) return v;
  // A start file of the home directory a runner's commands may write.
  std::pair<std::string, size_t> runner_home_write = {"", std::string::npos};
  if (auto v = blocked_project_runs(steps, depth, j, &runner_home_write); v.blocked) return v;
  if (auto v = blocked_git_configured(steps, depth, j); v.blocked) return v;
  // A shell's program read from a file or its input is judged as a line
  // when the floor can be certain of its text, and refused otherwise.
  Judging program = inner;
  program.start = program.start.at(Where::Start);
  // A shell or an interpreter named among the words of a program that may
  // run its words (dumb-init sh s.sh) is judged as run by it.
  std::vector<std::pair<shell::Invocation, size_t>> runs;
  for (size_t k = 0; k < invs.size(); k++) {
    runs.emplace_back(invs[k], k);
    const shell::Invocation& inv = invs[k];
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (shell::runs_no_argument(name) || read_through(name) || is_shell(name) || is_interpreter(name)) continue;
    for (size_t i = 1; i < inv.words.size(); i++) {
      if (!inv.words[i].literal()) continue;
      const std::string w = shell::command_base(inv.words[i].value);
      if (!is_shell(w) && !is_interpreter(w) && w != "source") continue;
      shell::Invocation carried = inv;
      carried.words.assign(inv.words.begin() + static_cast<long>(i), inv.words.end());
      // The program may hand it names of its own when running (find's {}).
      carried.more_args = true;
      runs.emplace_back(std::move(carried), k);
    }
  }
  for (const auto& [given, k] : runs) {
    // A command word spelled from the home or working directory
    // ("$HOME/x/r.sh", "$PWD/r.sh", "$(pwd)/r.sh") is the program of that
    // path; another one holding a "/" may be any program.
    std::optional<shell::Invocation> resolved;
    if (!given.words.empty() && !given.words[0].literal()) {
      const std::string p = program_path_spelled(given.words[0].raw, steps, k, j);
      if (p.empty() && given.words[0].raw.find('/') != std::string::npos) return block(Shape::ProgramUntold);
      if (p.empty()) continue;
      resolved = given;
      resolved->words[0] = shell::Word{};
      resolved->words[0].raw = str::shell_quote(p);
      resolved->words[0].value = p;
    }
    const shell::Invocation& inv = resolved ? *resolved : given;
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    const bool source = name == "." || name == "source";
    const bool by_path = inv.words[0].value.find('/') != std::string::npos && !is_shell(name);
    if (!source && !by_path && !is_shell(name)) continue;
    if (j.shell_startup_set) return block(Shape::ProgramUntold);
    std::optional<std::string> text;
    if (by_path) {
      // A program run by its path: one the line writes may be any
      // program; one the floor can read is judged by what kind it is.
      const std::string& run = inv.words[0].value;
      const std::string run_file = file_read_by_step(steps, k, j, run);
      if (line_may_write_file(steps, k, j, run_file, run)) {
        if (line_may_write_file(steps, k, j, run_file, run, kPastCompilers | kPastCompilingMake))
          return block(Shape::ProgramUntold);
        // Made by the line's compiler, or by make's recipes that only compile
        // it: compiled code of the project, judged as any is; what is there
        // now runs when the build fails first.
        if (auto v = blocked_as_any_program(invocation_cmd_args(inv, j.whole, nullptr), where_of_step(steps, k, j));
            v.blocked)
          return v;
        struct stat st {};
        if (!run_file.empty() && ::lstat(run_file.c_str(), &st) != 0 && errno == ENOENT) continue;
        if (auto v = blocked_program_by_path(inv, k, steps, depth, j, program); v.blocked) return v;
        continue;
      }
      if (auto v = blocked_program_by_path(inv, k, steps, depth, j, program); v.blocked) return v;
      continue;
    } else if (source) {
      if (inv.words.size() < 2) continue;
      if (inv.words[1].literal()) text = program_file_text(inv.words[1].value, inv, steps, k, j);
    } else {
      const ShellProgram sp = shell_program(inv);
      // sh -c fed by xargs: its program is the first word read from the
      // input, or holds what xargs -I puts in place of its replace string.
      if (sp.source == ShellProgram::Command && inv.more_args &&
          (sp.file_word >= inv.words.size() || (inv.xargs && !inv.xargs->replace.empty())))
        return block(Shape::ProgramUntold);
      if (sp.source == ShellProgram::Nothing || sp.source == ShellProgram::Command) continue;
      if (sp.source == ShellProgram::File) {
        text = program_file_text(inv.words[sp.file_word].value, inv, steps, k, j);
        // Its name as typed, from the directory the shell starts in (after
        // the line's cd).
        if (text)
          text = with_own_directory(*text, inv.words[sp.file_word].value, directory_read_from(steps, k, j),
                                    name == "bash");
      }
      if (sp.source == ShellProgram::Input) {
        for (const auto& r : inv.redirects) {
          if (r.fd > 0 || r.op.empty() || r.op[0] != '<') continue;
          if (r.op == "<<" || r.op == "<<-") {
            text = r.body;
          } else if (r.op == "<" && r.target.literal()) {
            text = program_file_text(r.target.value, inv, steps, k, j);
          } else {
            text.reset();
          }
        }
      }
    }
    if (!text) return block(Shape::ProgramUntold);
    if (depth + 1 >= kMaxCarriedDepth) return block(std::string(kUnreadReason));
    // A file read into this shell may define aliases or change PATH for
    // the commands after it.
    if (source && (defines_alias(*text) || changes_program_path(*text))) {
      Where w = j.start;
      w.aliases = w.aliases || defines_alias(*text);
      w.path_changed = w.path_changed || changes_program_path(*text);
      w.path_unknown = w.path_unknown || sets_unknown_program_path(*text);
      if (auto v = judge_steps(steps, w); v.blocked && v.reason != shape_reason(Shape::ProgramUntold)) return v;
    }
    // Its values may come from the line as well as from its own text.
    const std::string whole = std::string(j.whole) + "\n" + *text;
    program.whole = whole;
    // It runs where the step does.
    Judging there = program;
    const Where at = where_of_step(steps, k, j);
    there.start = program.start.at(at.kind, at.dir);
    there.start.start_dir = at.start_dir;
    if (auto v = floor_block_at(*text, depth + 1, there); v.blocked) return v;
  }
  // A line carried inside a word is judged as a line of its own, to a
  // depth; deeper than that it is not read, so it is refused.
  for (const auto& inv : invs) {
    if (depth >= kMaxCarriedDepth && !carried_texts(inv).empty()) return block(std::string(kUnreadReason));
    // ssh, su -, chroot ...: what they carry runs in another directory.
    Judging there = inner;
    if (runs_elsewhere(inv)) there.start = there.start.at(Where::Untold);
    for (const auto& text : carried_texts(inv)) {
      if (!runs_floor_program(text, depth + 1)) continue;
      if (auto v = floor_block_at(text, depth + 1, there); v.blocked) return v;
    }
    // A line the shared table tells is one (a trap's text) is judged
    // whatever it runs: a program by its path, or one an argument names.
    for (const auto& l : shell::carried_lines(inv)) {
      // A value the line gives when running (EDITOR=$PWD/ed.sh): the
      // command it holds is known only then.
      if (!l.known && l.when_running) return block(Shape::ProgramUntold);
      if (!l.known) continue;
      if (runs_floor_program(l.text, depth + 1)) continue;
      if (auto v = floor_block_at(l.text, depth + 1, there); v.blocked) return v;
    }
    // A shell's command text the reader cannot follow to its end may run a
    // program the floor judges past that point: its pieces are judged as
    // text.
    if (!inv.words.empty() && inv.words[0].literal() && is_shell(shell::command_base(inv.words[0].value))) {
      const shell::ShellProgram sp = shell::shell_program(inv);
      if (sp.source == shell::ShellProgram::Command && sp.file_word < inv.words.size() &&
          inv.words[sp.file_word].literal() && !shell::parse(inv.words[sp.file_word].value).ok)
        if (auto v = judge_unread_segments(inv.words[sp.file_word].value, there.start, j.whole);
            v.blocked && v.reason != shape_reason(Shape::ProgramUntold))
          return v;
    }
    // A wrapper named among the words of a program that may run its words
    // (parallel env -S '-C .. CMD'): those words are read as a line, by the
    // one reading of wrappers, with the names the program may hand them.
    if (depth + 1 >= kMaxCarriedDepth || inv.words.empty() || !inv.words[0].literal()) continue;
    const std::string name = shell::command_base(inv.words[0].value);
    if (shell::runs_no_argument(name) || read_through(name) || is_shell(name) || is_interpreter(name)) continue;
    const auto& wrappers = shell::wrapper_names();
    for (size_t i = 1; i < inv.words.size(); i++) {
      if (!inv.words[i].literal()) continue;
      if (std::find(wrappers.begin(), wrappers.end(), shell::command_base(inv.words[i].value)) == wrappers.end())
        continue;
      std::string text;
      for (size_t k = i; k < inv.words.size(); k++)
        text += (inv.words[k].literal() ? str::shell_quote(inv.words[k].value) : inv.words[k].raw) + " ";
      if (!shell_builtin(name)) text += "\"$FOUND\"";
      if (auto v = floor_block_at(text, depth + 1, there); v.blocked && v.reason != shape_reason(Shape::ProgramUntold))
        return v;
      break;
    }
  }
  std::vector<shell::Invocation> run_invs;
  for (const auto& [inv, k] : runs) run_invs.push_back(inv);
  for (const auto& [inv, k] : runs)
    if (auto v = blocked_interpreter_program(inv, k, steps, invs, depth, j); v.blocked) return v;
  for (const auto& [inv, k] : runs)
    if (auto v = blocked_perl_modules(inv, k, steps, j); v.blocked) return v;
  for (const auto& [inv, k] : runs)
    if (auto v = blocked_module_search(inv, k, steps, invs, depth, j); v.blocked) return v;
  if (runs_interpreter(run_invs)) {
    // The interpreters' arguments, which their texts may take paths from.
    bool arguments_told = true;
    for (const auto& inv : run_invs) {
      if (!invocation_of_interpreter(inv)) continue;
      arguments_told = arguments_told && !inv.more_args;
      for (const auto& w : inv.words) arguments_told = arguments_told && w.literal();
    }
    std::vector<MadeLink> links;
    const bool links_followed = links_made(steps, j, &links);
    // The texts, each with the directory it starts in, whose commands are
    // judged last.
    std::vector<std::pair<std::string_view, std::string>> started;
    for (const auto& [inv, k] : runs) {
      if (!may_feed_interpreter(inv)) continue;
      const Where at = where_of_step(steps, k, j);
      std::vector<std::string_view> texts;
      // A perl module's import list (-MFile::Path=remove_tree) names
      // functions; it calls none.
      for (size_t i = 1; i < inv.words.size(); i++)
        if (!perl_module_word(inv, i)) texts.push_back(inv.words[i].value);
      for (const auto& r : inv.redirects) {
        texts.push_back(r.target.value);
        texts.push_back(r.body);
      }
      for (auto t : texts) {
        if (auto v = judge_program_text(t, inner.line_writes, cwd_of(at)); v.blocked) return v;
        started.emplace_back(t, cwd_of(at));
        if (shell::PathChange change = shell::PathChange::Removes; program_text_removes_home(t, false, &change))
          return block(program_text_change_reason(change, false));
        if (auto v = blocked_program_text_paths(t, at, links_followed ? &links : nullptr, arguments_told); v.blocked)
          return v;
      }
    }
    for (const auto& inv : run_invs) {
      if (!may_feed_interpreter(inv)) continue;
      for (size_t i = 1; i < inv.words.size(); i++)
        if (!perl_module_word(inv, i) && program_text_builds_command(inv.words[i].value))
          return block("a command or path built when a program text runs");
      for (const auto& r : inv.redirects)
        if (program_text_builds_command(r.target.value) || program_text_builds_command(r.body))
          return block("a command or path built when a program text runs");
    }
    for (const auto& [t, dir] : started)
      if (auto v = judge_text_commands(t, inner.line_writes, dir, depth, inner); v.blocked) return v;
  }
  // Judged last: what the floor reads of these programs' commands tells
  // less than the checks above.
  if (auto v = blocked_command_texts(steps, invs, script, depth, j); v.blocked) return v;
  if (auto v = blocked_moved_start_files(steps, invs, j); v.blocked) return v;
  if (auto v = blocked_written_home_start_files(steps, invs, j, runner_home_write); v.blocked) return v;
  if (auto v = blocked_fills_through_links(steps, invs, j); v.blocked) return v;
  if (auto v = blocked_program_text_places(steps, invs, j); v.blocked) return v;
  if (!untold.blocked)
    if (auto v = judge_printed_names(printed, steps, inner.start, j.whole); v.blocked) return v;
  if (auto v = blocked_listed_for_xargs(printed.lists, steps, invs, j); v.blocked) return v;
  if (auto v = blocked_xargs_hard_links(printed, steps, invs, j); v.blocked) return v;
  if (untold.blocked || named_untold.blocked) return untold.blocked ? untold : named_untold;
  if (auto v = blocked_names_from_files(invs, steps, j, values, j.line_writes); v.blocked) return v;
  // Last, at every depth (a carried text, a project's recipes, package
  // scripts and build commands): the reasons above tell more where the
  // floor knows where a path leads (a program the line runs, a start file).
  if (auto v = blocked_paths_through_made_links(fed, invs, j); v.blocked) return v;
  return blocked_hidden_reaches(fed, invs, j, depth == 0 || !j.project_seen.empty());
}

// True when the text defines an alias (alias, with any quoting).
bool defines_alias(std::string_view text) {
  // bash's BASH_ALIASES array defines one too.
  static const RE2 pattern(R"((^|[^A-Za-z0-9_.-])alias([^A-Za-z0-9_.-]|$)|BASH_ALIASES)");
  return RE2::PartialMatch(text, pattern);
}

// True when the text may change where the shell finds programs: PATH set
// or exported in any way, or hash -p.
// True when the text sets PATH (or bash's table of found programs) so that
// a directory other than the system's program directories may be searched
// before them: a program of the project could then stand for any name.
// Reading $PATH, export PATH and unset PATH change nothing of that.
bool sets_unknown_program_path(std::string_view text) {
  if (RE2::PartialMatch(text, R"(BASH_CMDS|(^|[^A-Za-z0-9_])hash\s+(-[A-Za-z]*\s+)*-[A-Za-z]*p)")) return true;
  static const RE2 word(R"((^|[^A-Za-z0-9_$]|\$\{?)PATH([^A-Za-z0-9_]|$))");
  re2::StringPiece in(text.data(), text.size());
  std::string before, after;
  while (RE2::FindAndConsume(&in, word, &before, &after)) {
    if (before == "$" || before == "${") continue;  // read, not set
    const size_t at = static_cast<size_t>(in.data() - text.data()) - after.size();
    const std::string_view rest = text.substr(at);
    const bool assigns = starts_with(rest, "=") || starts_with(rest, "+=");
    if (!assigns) {
      // A builtin that sets the variables it names (read PATH, for PATH
      // in ..., printf -v PATH); any other word PATH is text (grep PATH).
      const std::string_view head = text.substr(0, at - 4);
      static const RE2 sets(
          R"((^|[\s;&|(])(read|mapfile|readarray|getopts|for|select|declare|typeset|local)\s[^;&|\n]*$|printf\s+-v\s+$)");
      if (RE2::PartialMatch(head, sets)) return true;
      continue;
    }
    if (starts_with(rest, "+=")) return true;
    // The value: up to a blank or an operator outside quotes.
    std::string value;
    char quote = 0;
    for (size_t i = 1; i < rest.size(); i++) {
      const char ch = rest[i];
      if (quote) {
        if (ch == quote) {
          quote = 0;
        } else {
          value += ch;
        }
        continue;
      }
      if (ch == '"' || ch == '\'') {
        quote = ch;
        continue;
      }
      if (std::string_view(" \t\n;&|()<>`").find(ch) != std::string_view::npos) break;
      value += ch;
    }
    for (const auto& e : str::split(value, ":")) {
      if (e == "$PATH" || e == "${PATH}") continue;
      if (e.empty() || e[0] != '/' || e.find_first_of("$`*?[~") != std::string::npos ||
          !shell::in_system_program_directory(path::clean(e) + "/x"))
        return true;
    }
  }
  return false;
}

bool changes_program_path(std::string_view text) {
  // bash's BASH_CMDS array sets where a name is found.
  static const RE2 pattern(R"((^|[^A-Za-z0-9_])(PATH|hash)([^A-Za-z0-9_]|$)|BASH_CMDS)");
  return RE2::PartialMatch(text, pattern);
}

// The fixed substrings that stand in the line (and in its text without
// quoting) only inside words that name files, on a line that changes no
// directory and defines no alias or PATH: operands of a program that acts
// on files and runs no program its words name (rm, cp, mv, git add ...),
// or of one that only reads or prints them (cat) where the word is a
// regular file in the directory the line runs in. There they name a
// project's file (cat mkfs.ext4), not the program.
size_t occurrences(std::string_view text, std::string_view s) {
  size_t n = 0;
  for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) n++;
  return n;
}

std::vector<std::string_view> substrings_naming_files(std::string_view line, std::string_view bare,
                                                      const shell::Script& s, const Judging& j) {
  std::vector<std::string_view> out;
  if (!s.ok || s.uncertain || !starts_with(j.dir, "/") || j.start.aliases || j.start.path_changed) return out;
  for (auto sub : kBlockedSubstrings) {
    const size_t in_line = occurrences(line, sub), in_bare = occurrences(bare, sub);
    if (in_line == 0 && in_bare == 0) continue;
    size_t raw = 0, value = 0;
    bool others = false;
    for (const auto& c : s.commands) {
      if (c.words.empty()) continue;
      if (!c.words[0].literal()) return {};
      CmdArgs args;
      args.name = shell::command_base(c.words[0].value);
      if (args.name == "cd" || args.name == "pushd" || args.name == "popd") return {};
      for (size_t i = 1; i < c.words.size(); i++) {
        args.args.push_back(c.words[i].value);
        args.unknown.push_back(!c.words[i].literal());
      }
      const bool acts_on_files = runs_no_named_program(args);
      const bool only_reads = shell::runs_no_argument(args.name);
      for (size_t i = 1; i < c.words.size(); i++) {
        const shell::Word& w = c.words[i];
        if (occurrences(w.raw, sub) == 0 && occurrences(w.value, sub) == 0) continue;
        std::error_code ec;
        const std::string file = starts_with(w.value, "/") ? w.value : j.dir + "/" + w.value;
        const bool names_file =
            acts_on_files || (only_reads && stdfs::is_regular_file(stdfs::symlink_status(file, ec)));
        if (!names_file || !w.literal() || starts_with(w.value, "-")) {
          others = true;
          continue;
        }
        raw += occurrences(w.raw, sub);
        value += occurrences(w.value, sub);
      }
    }
    if (!others && raw == in_line && value == in_bare) out.push_back(sub);
  }
  return out;
}

// ---- Texts the shell runs in its own process ----

// Commands whose text runs in the running shell rather than in a process
// of its own: what it does to the directory (cd, pushd, popd, set -P,
// shopt, a link up) holds for every later command, though the line's
// words do not show it.
enum class OwnProcessText : unsigned char {
  Trap,      // trap LINE SIGNAL...: LINE runs on the signal, an error, each step, the exit
  Sourced,   // . FILE, source FILE: the file's text
  Eval,      // eval WORDS: the words as a line
  Function,  // NAME, a function the line defines: its body
};

struct OwnProcessRunner {
  std::string_view name;
  OwnProcessText how;
};

constexpr OwnProcessRunner kOwnProcessRunners[] = {
    {"trap", OwnProcessText::Trap},
    {".", OwnProcessText::Sourced},
    {"source", OwnProcessText::Sourced},
    {"eval", OwnProcessText::Eval},
};

const OwnProcessRunner* own_process_runner(std::string_view name) {
  for (const auto& r : kOwnProcessRunners)
    if (r.name == name) return &r;
  return nullptr;
}

// The commands a line may run after one whose text, run in the shell's
// own process, moved it where the words do not show: they read, print or
// signal, and write nothing by a name.
bool runs_harmlessly_anywhere(const shell::Invocation& inv) {
  static constexpr std::string_view kHarmless[] = {"echo",  "printf", "true",  "false", ":",    "test",
                                                   "[",     "pwd",    "kill",  "wait",  "exit", "return",
                                                   "sleep", "trap",   "unset", "date",  "ls",   "cat"};
  for (const auto& r : inv.redirects)
    if (r.op.find('>') != std::string::npos && !starts_with(r.op, ">&") && r.target.value != "/dev/null") return false;
  if (inv.words.empty()) return true;
  if (!inv.words[0].literal() || inv.unresolved) return false;
  const std::string name = shell::command_base(inv.words[0].value);
  return std::find(std::begin(kHarmless), std::end(kHarmless), name) != std::end(kHarmless);
}

// A trap, a sourced file, eval or a function the line defines may move the
// shell where the words do not show (own_text_may_move, or a text the
// floor cannot read), and so may a cd by a value only known when running
// after a sourced file (which may set it). Every command after that runs
// in a directory the text does not tell, which may be the home directory
// or one holding it: only those of runs_harmlessly_anywhere are let run.
FloorVerdict blocked_hidden_directory_change(std::string_view line, const shell::Script& script, const Judging& j) {
  static const RE2 defines(
      R"((^|[\s;&|({])(function\s+[A-Za-z_][A-Za-z0-9_.:-]*|[A-Za-z_][A-Za-z0-9_.:-]*\s*\(\s*\)))");
  // A line the parser cannot read: any of these texts on it, with words
  // that may move the shell, is refused whole.
  if (!script.ok || script.uncertain) {
    static const RE2 runs_own(R"((^|[\s;&|({])(trap|source|eval)\s|(^|[;&|({]|\bthen|\bdo)\s*\.\s)");
    const re2::StringPiece text(line.data(), line.size());
    if ((RE2::PartialMatch(text, runs_own) || RE2::PartialMatch(text, defines)) && own_text_may_move(line))
      return block("a line the floor cannot read whose traps, sourced files or functions may move the shell");
    return {};
  }
  const std::vector<shell::Invocation> invs = shell::invocations(script);
  const bool body_may_move = RE2::PartialMatch(j.whole, defines) && own_text_may_move(j.whole);
  // The names of the functions the line defines (NAME() or function NAME).
  std::set<std::string> functions;
  {
    static const RE2 named(
        R"((?:^|[\s;&|({])(?:function\s+([A-Za-z_][A-Za-z0-9_.:-]*)|([A-Za-z_][A-Za-z0-9_.:-]*)\s*\(\s*\)))");
    re2::StringPiece rest(j.whole.data(), j.whole.size());
    std::string a, b;
    while (RE2::FindAndConsume(&rest, named, &a, &b)) functions.insert(a.empty() ? b : a);
  }
  Where w = j.start;
  w.start_dir = j.dir;
  bool sourced = false, moved = false;
  std::string by;
  for (const auto& inv : invs) {
    if (moved) {
      if (!runs_harmlessly_anywhere(inv))
        return block("a command run after " + by + " that may move the shell where the line does not show");
      continue;
    }
    if (inv.words.empty()) continue;
    if (!inv.words[0].literal()) continue;
    const bool calls_function = inv.function_call || functions.count(inv.words[0].value) > 0;
    const std::string name = calls_function ? "" : shell::command_base(inv.words[0].value);
    std::vector<std::string> args;
    bool unknown = false;
    for (size_t i = 1; i < inv.words.size(); i++) {
      args.push_back(inv.words[i].value);
      if (!inv.words[i].literal()) unknown = true;
    }
    if (name == "cd" || name == "pushd") {
      if (unknown && sourced) {
        moved = true;
        by = "a cd to a value a sourced file may set";
        continue;
      }
      w = unknown ? w.at(Where::Untold) : after_cd(args, w);
      continue;
    }
    if (name == "popd") w = w.at(Where::Untold);
    const OwnProcessRunner* r = own_process_runner(name);
    if (!r && !calls_function) continue;
    switch (calls_function ? OwnProcessText::Function : r->how) {
      case OwnProcessText::Trap:
        // A text the floor cannot read, one that may move the shell, or
        // one on a line that defines a function whose body may.
        for (size_t i = 1; i < inv.words.size(); i++)
          if (!inv.words[i].literal()) moved = true;
        for (const auto& l : shell::carried_lines(inv))
          if (!l.known || own_text_may_move(l.text)) moved = true;
        if (body_may_move) moved = true;
        if (moved) by = "a trap text";
        break;
      case OwnProcessText::Sourced: {
        sourced = true;
        CmdArgs c;
        c.name = name;
        c.args = args;
        c.unknown.assign(args.size(), false);
        if (inv.words.size() > 1 && !inv.words[1].literal()) c.unknown[0] = true;
        if (sourced_file_may_change_directory(c, w)) {
          moved = true;
          by = "a sourced file";
        }
        break;
      }
      case OwnProcessText::Eval:
        moved = true;
        by = "eval";
        break;
      case OwnProcessText::Function:
        if (body_may_move) {
          moved = true;
          by = "a function's body";
        }
        break;
    }
  }
  return {};
}

FloorVerdict floor_block_at(std::string_view line, int depth, const Judging& given) {
  // The line is judged as written and once more as the shell would see its
  // words once continuations are joined and quoting is gone: first over
  // the whole text, then command by command.
  std::string bare = shell::strip_quote_chars(line);
  const bool differs = bare != line;
  Judging j = given;
  if (defines_alias(line) || defines_alias(bare)) j.start.aliases = true;
  if (changes_program_path(line) || changes_program_path(bare)) j.start.path_changed = true;
  if (j.start.path_changed && (sets_unknown_program_path(line) || sets_unknown_program_path(bare))) {
    j.start.path_unknown = true;
    // A program that starts another (env true, exec, xargs ...) finds it
    // through that PATH even where the shell has a builtin of the name.
    static const RE2 starter(
        R"((^|[\s;&|(])(env|exec|command|nohup|timeout|nice|stdbuf|setsid|xargs|sudo|doas|time|ionice|chrt|taskset|flock|watch|busybox|find|parallel)\s)");
    if (RE2::PartialMatch(line, starter)) return block("a program found through a PATH the line sets");
  }
  const shell::Script script = shell::parse(line);
  const auto excused = substrings_naming_files(line, bare, script, j);
  if (auto v = judge_text(line, excused); v.blocked) return v;
  if (differs) {
    if (auto v = judge_text(bare, excused); v.blocked) return v;
  }
  const bool parsed_certain = script.ok && !script.uncertain;
  // A command known only when running is refused last, when no other
  // reading tells more.
  const std::string untold_reason = shape_reason(Shape::ProgramUntold);
  FloorVerdict untold = judge_segments(line, parsed_certain, false, j.start, j.whole, &script);
  if (untold.blocked && untold.reason != untold_reason) return untold;
  if (differs) {
    if (auto v = judge_segments(bare, parsed_certain, true, j.start, j.whole); v.blocked) return v;
  }
  if (!script.ok) {
    if (auto v = judge_unread_segments(line, j.start, j.whole); v.blocked && v.reason != untold_reason) return v;
  }
  // And every program the shell could run, as its parser reads the line:
  // inside subshells, groups, if/while/for/case, substitutions, sh -c
  // scripts and wrappers, and every line a word carries.
  if (auto v = judge_parsed(script, depth, j); v.blocked) return v;
  if (auto v = blocked_hidden_directory_change(line, script, j); v.blocked) return v;
  // A name the text reading cannot tell, where the parsed reading judged
  // the line with the values it types for it.
  if (untold.blocked && untold.reason == untold_reason && parsed_certain && told_value_scripts(script, depth, j))
    return {};
  return untold;
}

// How a line is judged from its start in `dir` (the program's own
// directory when relative or empty).
Judging judging_for(std::string_view line, std::string_view dir) {
  Judging j;
  j.whole = line;
  j.dir = std::string(dir);
  if (j.dir.empty() || j.dir[0] != '/') {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size())) j.dir = path::clean(std::string(buf.data()) + "/" + j.dir);
  }
  if (!j.dir.empty() && j.dir[0] == '/') j.start.start_dir = j.dir;
  auto mentions = [&](std::string_view name) { return line.find(name) != std::string_view::npos; };
  // How cd finds a relative directory, and which repository git works in,
  // may be set anywhere on the line.
  j.start.cd_search = mentions("CDPATH") || mentions("cdable_vars");
  j.start.git_environment = mentions("GIT_DIR") || mentions("GIT_WORK_TREE") || mentions("GIT_COMMON_DIR");
  j.shell_startup_set =
      mentions("BASH_ENV") || mentions("ZDOTDIR") || RE2::PartialMatch(line, R"((^|[^A-Za-z0-9_])ENV=)");
  std::vector<std::string_view> seen;
  for (const auto& w : str::fields(shell::strip_quote_chars(line))) {
    if (std::find(seen.begin(), seen.end(), std::string_view(w)) != seen.end()) continue;
    if (seen.size() < 64) seen.push_back(w);
    const size_t from = w.find_first_not_of(";|&()<>");
    if (from == std::string::npos) continue;
    std::string_view word = std::string_view(w).substr(from);
    word = word.substr(0, word.find_first_of(";|&()<>"));
    if (j.start.names_guarded) break;
    // A value assigned (h=$HOME, d=..) is named as well: the names made
    // from it when running ("$h"/*) may be any of the home directory's.
    std::vector<std::string_view> named = {word};
    if (const size_t eq = word.find('='); eq != std::string_view::npos && is_env_assignment(word))
      named.push_back(word.substr(eq + 1));
    for (std::string_view n : named) {
      const Lead lead = lead_of(n, j.start);
      if (is_root_target(n) || is_home_root_target(n) || lead.place == Lead::Home || lead.place == Lead::Children ||
          lead.place == Lead::Root)
        j.start.names_guarded = true;
    }
  }
  return j;
}

// A command find runs, judged as a line from the directory it runs in;
// nested finds are read to a depth.
FloorVerdict judged_exec_line(std::string_view text, const Where& there) {
  thread_local int nesting = 0;
  if (nesting >= 3) return block(std::string(kUnreadReason));
  Judging j;
  j.whole = text;
  j.start = there;
  if (there.kind == Where::Start) j.dir = there.start_dir;
  if (there.kind == Where::Relative && !there.start_dir.empty()) {
    // The line runs where the cd before find led: judged as one typed
    // there, its steps' directories (directory_of_step) taken from it.
    j.dir = path::clean(there.start_dir + "/" + there.dir);
    j.start = there.at(Where::Start);
    j.start.start_dir = j.dir;
  }
  if (there.kind == Where::Dir || there.kind == Where::Home || there.kind == Where::Root) j.dir = there.base();
  nesting++;
  const bool each = std::exchange(text_runs_for_each_file(), true);
  FloorVerdict v = floor_block_at(text, 1, j);
  text_runs_for_each_file() = each;
  nesting--;
  return v;
}

}  // namespace

FloorVerdict safety_floor_block(std::string_view line, std::string_view dir) {
  // The file system may have changed since the last line: its links are looked up anew.
  place_cache().places.clear();
  walk_cache().clear();
  const Judging j = judging_for(line, dir);
  reach_state() = ReachState{.project = j.dir, .elements = {}};
  return floor_block_at(line, 0, j);
}

std::vector<FileRunning> file_running_programs() {
  std::vector<FileRunning> out;
  for (const auto& r : kFileRunners) out.push_back({r.name, r.read_by == ReadBy::ProjectFiles});
  for (const auto& t : project::build_tools()) {
    for (auto p : t.programs) out.push_back({p, true});
    for (auto p : t.wrappers) out.push_back({p, true});
  }
  return out;
}

std::vector<FileRunFormRow> file_run_forms() {
  std::vector<FileRunFormRow> out;
  for (const auto& r : kFileRunForms)
    out.push_back({r.program, (r.ways & kRunsOperand) != 0, (r.ways & kRunsInput) != 0, (r.ways & kRunsOption) != 0,
                   (r.ways & kRunsProjectFiles) != 0, (r.ways & kRunsSourced) != 0, r.options});
  for (const auto& t : project::build_tools()) {
    for (auto p : t.programs) out.push_back({.program = p, .project_files = true});
    for (auto p : t.wrappers) out.push_back({.program = p, .project_files = true});
  }
  return out;
}

std::vector<ProgramTextLinkCallRow> program_text_link_calls() {
  std::vector<ProgramTextLinkCallRow> out;
  for (const auto& r : kProgramTextLinkCalls) out.push_back({r.language, r.example});
  return out;
}

std::vector<std::string_view> own_language_programs() {
  return {std::begin(kOwnLanguagePrograms), std::end(kOwnLanguagePrograms)};
}

std::vector<GitProgramOptionRow> git_program_options() {
  std::vector<GitProgramOptionRow> out;
  for (const auto& o : kGitProgramOptions) out.push_back({o.sub, o.name, o.letter});
  return out;
}

std::vector<std::string_view> classified_git_subcommands() {
  std::vector<std::string_view> out;
  for (const auto& g : kGitSubcommands) out.push_back(g.name);
  return out;
}

OperandLink operand_link_use(std::string_view program) {
  const Remover* r = remover(program);
  if (!r) return OperandLink::Unclassified;
  for (const auto& [how, use] : kOperandLinks)
    if (how == r->how) return use;
  return OperandLink::Unclassified;
}

std::vector<std::string_view> removing_programs() {
  std::vector<std::string_view> out;
  for (const auto& r : kRemovers) out.push_back(r.name);
  return out;
}

std::vector<std::string_view> written_word_programs() {
  std::vector<std::string_view> out;
  for (const auto& r : kWrittenWords) out.push_back(r.name);
  return out;
}

std::vector<std::string_view> variable_setting_builtins() {
  std::vector<std::string_view> out;
  for (const auto& s : kVariableSetters) out.push_back(s.name);
  return out;
}

std::vector<std::string_view> name_list_programs() {
  std::vector<std::string_view> out;
  for (const auto& t : kNameListTakers) out.push_back(t.program);
  return out;
}

std::vector<std::string_view> file_writing_programs() {
  std::vector<std::string_view> out;
  for (const auto& w : kFileWriters) out.push_back(w.name);
  return out;
}

std::vector<std::string_view> hard_link_making_programs() {
  std::vector<std::string_view> out;
  for (const auto& m : kHardLinkMakers) out.push_back(m.program);
  return out;
}

std::vector<std::string_view> argument_running_programs() {
  std::vector<std::string_view> out;
  for (const auto& r : kArgumentRunners)
    if (std::find(out.begin(), out.end(), r.program) == out.end()) out.push_back(r.program);
  return out;
}

std::vector<DirectoryFillingForm> directory_filling_forms() { return filling_forms_of(kDirectoryFillers); }

std::vector<ProgramTextFillCall> program_text_fill_calls() {
  std::vector<ProgramTextFillCall> out;
  for (const auto& r : kProgramTextFills) out.push_back({r.language, r.call});
  return out;
}

std::vector<std::string_view> tree_writing_programs() {
  std::vector<std::string_view> out;
  auto add = [&](std::string_view n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (const auto& r : kRemovers)
    if (r.how == Removal::Extracts || r.how == Removal::TarRemoveFiles ||
        (r.how == Removal::ArchiveMove && r.name != "zip"))
      add(r.name);
  for (const auto& w : kFileWriters)
    if (w.by == WritesBy::Fills) add(w.name);
  for (const auto& t : kCMakeTools)
    if (t.writes == CMakeToolWrites::Extract || t.writes == CMakeToolWrites::CopyContents) add("cmake");
  add("python");  // -m tarfile, -m zipfile
  add("cp");      // -r
  add("find");    // -exec
  return out;
}

std::vector<std::string_view> cmake_tool_names() {
  std::vector<std::string_view> out;
  for (const auto& t : kCMakeTools) out.push_back(t.name);
  return out;
}

std::vector<AwkOptionRow> awk_options() { return {std::begin(kAwkOptions), std::end(kAwkOptions)}; }

std::vector<SedOptionRow> sed_options() { return {std::begin(kSedOptions), std::end(kSedOptions)}; }

std::vector<std::string_view> python_runner_modules() {
  std::vector<std::string_view> out;
  for (const auto& r : kPythonRunnerModules) out.push_back(r.module);
  return out;
}

std::vector<CommandTextRunning> command_text_running_programs() {
  std::vector<CommandTextRunning> out;
  for (const auto& r : kCommandTextRunners) out.push_back({r.name, r.judged == CommandsJudged::AsLines});
  return out;
}

std::vector<std::string_view> start_file_places() { return {std::begin(kStartFilePlaces), std::end(kStartFilePlaces)}; }

std::vector<std::string_view> home_blind_programs() {
  std::vector<std::string_view> out;
  for (const auto& p : kHomeBlindPrograms) out.push_back(p.name);
  return out;
}

std::vector<std::string_view> home_start_file_writing_programs() {
  std::vector<std::string_view> out;
  for (const auto& w : kHomeStartFileWriters) out.push_back(w.name);
  return out;
}

std::vector<std::string_view> home_naming_languages() {
  std::vector<std::string_view> out;
  for (const auto& r : kHomeNamingForms)
    if (!r.language.empty()) out.push_back(r.language);
  return out;
}

std::vector<std::string_view> options_variables() {
  std::vector<std::string_view> out;
  for (const auto& v : kOptionsVariables) out.push_back(v.name);
  return out;
}

std::vector<DirectoryRemovalForm> directory_removal_forms() {
  std::vector<DirectoryRemovalForm> out;
  for (const auto& r : kDirectoryRemovals) {
    DirectoryRemovalForm f{r.program, r.subcommand, r.when, {}, {}, {}};
    switch (r.by) {
      case GivenBy::Option: f.option = r.name; break;
      case GivenBy::Variable: f.variable = r.name; break;
      case GivenBy::OwnDirectory: f.directory = r.name; break;
    }
    out.push_back(f);
  }
  return out;
}

std::vector<std::string_view> module_search_families() {
  std::vector<std::string_view> out;
  for (const auto& r : kModuleRoutes)
    if (std::find(out.begin(), out.end(), r.family) == out.end()) out.push_back(r.family);
  return out;
}

}  // namespace ruvak::tools
