// The files a git command prints or changes. git reads files out of its
// object store as well as from the disk, so a protected file may come out of
// a revision (show REV:path, log -p, grep REV) even when it no longer exists:
// paths from history count with everything that may lie below them.
#include <sys/stat.h>

#include <string>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {

bool git_glob_meta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The directory holding ".git" at or above `dir`; "" when there is none.
std::string git_top(const std::string& dir) {
  if (dir.empty() || !path::is_abs(dir)) return "";
  std::string d = path::clean(dir);
  while (true) {
    struct stat st {};
    if (::lstat(path::join({d, ".git"}).c_str(), &st) == 0) return d;
    std::string parent = path::dir(d);
    if (parent == d) return "";
    d = parent;
  }
}

// An option word's name: "--name" of "--name=value", the whole word else.
std::string_view git_long_name(std::string_view a) { return a.substr(0, a.find('=')); }

// A long option written in full or as an unambiguous beginning; git takes
// beginnings of long names for the commands built on its option parser.
bool git_abbrev(std::string_view a, std::string_view name) {
  std::string_view n = git_long_name(a);
  return n.size() > 2 && n.starts_with("--") && name.starts_with(n);
}

// How one subcommand reads its words.
struct GitGrammar {
  std::string_view short_values;                     // short options whose value may be the next word
  std::unordered_set<std::string_view> long_values;  // long options whose value may be the next word
};

// The words after the subcommand, sorted.
struct GitWords {
  std::vector<std::pair<std::string, shell::Word>> values;  // option name ("-x" or "--long"), value
  std::vector<std::string> flags;                           // other options, as written
  std::vector<shell::Word> operands;                        // before "--" (all of them without one)
  std::vector<shell::Word> paths;                           // after "--"
  bool dashes = false;
  bool unsure = false;  // a word known only when running stands where an option may
};

shell::Word git_plain_word(std::string text) {
  shell::Word w;
  w.raw = text;
  w.value = std::move(text);
  return w;
}

GitWords git_sort(const std::vector<shell::Word>& words, size_t from, const GitGrammar& g) {
  GitWords out;
  for (size_t i = from; i < words.size(); i++) {
    const shell::Word& w = words[i];
    if (out.dashes) {
      out.paths.push_back(w);
      continue;
    }
    if (!w.literal()) {
      if (w.may_be_option()) out.unsure = true;
      out.operands.push_back(w);
      continue;
    }
    const std::string& a = w.value;
    if (a == "--") {
      out.dashes = true;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.operands.push_back(w);
      continue;
    }
    if (a.starts_with("--")) {
      std::string name(git_long_name(a));
      if (g.long_values.count(name)) {
        if (a.find('=') != std::string::npos) {
          out.values.emplace_back(name, git_plain_word(a.substr(a.find('=') + 1)));
        } else if (i + 1 < words.size()) {
          if (!words[i + 1].literal()) out.unsure = true;
          out.values.emplace_back(name, words[++i]);
        }
        continue;
      }
      if (size_t eq = a.find('='); eq != std::string::npos)
        out.values.emplace_back(name, git_plain_word(a.substr(eq + 1)));
      out.flags.push_back(a);
      continue;
    }
    // A cluster of short flags; a letter taking a value ends it.
    bool valued = false;
    for (size_t j = 1; j < a.size(); j++) {
      if (g.short_values.find(a[j]) == std::string_view::npos) continue;
      std::string name = std::string("-") + a[j];
      out.flags.push_back(a.substr(0, j + 1));
      if (j + 1 < a.size()) {
        out.values.emplace_back(name, git_plain_word(a.substr(j + 1)));
      } else if (i + 1 < words.size()) {
        if (!words[i + 1].literal()) out.unsure = true;
        out.values.emplace_back(name, words[++i]);
      }
      valued = true;
      break;
    }
    if (!valued) out.flags.push_back(a);
  }
  return out;
}

bool git_has_flag(const GitWords& s, std::initializer_list<std::string_view> names) {
  for (const auto& f : s.flags) {
    for (auto n : names) {
      if (f == n) return true;
      if (n.starts_with("--") && git_abbrev(f, n)) return true;
      // A short letter inside a cluster of flags ("-pw").
      if (n.size() == 2 && n[0] == '-' && n[1] != '-' && f.size() > 2 && f[0] == '-' && f[1] != '-' &&
          f.find(n[1], 1) != std::string::npos)
        return true;
    }
  }
  return false;
}

bool git_has_prefix_flag(const GitWords& s, std::initializer_list<std::string_view> prefixes) {
  for (const auto& f : s.flags)
    for (auto p : prefixes)
      if (f.starts_with(p)) return true;
  return false;
}

const shell::Word* git_value(const GitWords& s, std::initializer_list<std::string_view> names) {
  for (const auto& [n, w] : s.values)
    for (auto x : names)
      if (n == x) return &w;
  return nullptr;
}

// What one git invocation reaches, with the directories it runs in.
struct GitReach {
  const ShellContext& ctx;
  std::string cwd;  // where git runs, absolute ("" when unknown)
  std::string top;  // the top of the working tree ("" when unknown)
  std::vector<PathAccess>& out;

  // A path relative to where git runs.
  void add_path(const std::string& p, Access a, bool tree) {
    if (path::is_abs(p)) {
      out.push_back(PathAccess::of(p, a, tree));
    } else if (cwd.empty()) {
      out.push_back(PathAccess::unknown_path(a));
    } else {
      out.push_back(PathAccess::of(path::join({cwd, p}), a, tree));
    }
  }

  // A path relative to the top of the working tree.
  void add_top_path(std::string_view p, Access a, bool tree) {
    if (top.empty()) {
      out.push_back(PathAccess::unknown_path(a));
    } else {
      out.push_back(PathAccess::of(path::join({top, std::string(p)}), a, tree));
    }
  }

  void whole_tree(Access a) { add_top_path("", a, true); }

  // A file named on the disk (an option's file, a patch): as the shell
  // passes it, relative to where git runs.
  void add_file(const shell::Word& w, Access a) {
    for (auto& p : shell_word_paths(w, ctx)) {
      if (!p) {
        out.push_back(PathAccess::unknown_path(a));
      } else {
        add_path(*p, a, false);
      }
    }
  }

  // A pathspec: a literal path (a directory stands for all below it), a
  // pattern (everything below the directory before its first wildcard, as
  // git's wildcards cross "/"), or a magic form (":/x", ":(icase)x",
  // ":!x"), taken as the whole tree. `tree` says that what is not on the
  // disk counts too (history, the index).
  void add_pathspec(const shell::Word& w, Access a, bool tree) {
    for (auto& p : shell_word_paths(w, ctx)) {
      if (!p) {
        out.push_back(PathAccess::unknown_path(a));
        continue;
      }
      const std::string& s = *p;
      if (s.empty()) continue;
      if (s[0] == ':') {
        // ":/path" is a path from the top; other magic words change how
        // names match (case, exclusion, attributes).
        if (s.size() > 2 && s[1] == '/' && s[2] != '(' && !git_glob_meta(s)) {
          add_top_path(s.substr(2), a, true);
        } else {
          whole_tree(a);
        }
        continue;
      }
      if (git_glob_meta(s)) {
        size_t meta = s.find_first_of("*?[");
        size_t slash = s.rfind('/', meta);
        std::string base = slash == std::string::npos ? "." : s.substr(0, slash == 0 ? 1 : slash);
        add_path(base, a, true);
        continue;
      }
      add_path(s, a, tree);
    }
  }

  // An object name of the form REV:path (or :path, :N:path for the index):
  // the path it names, from the top unless it starts with "./" or "../".
  // False when the word names no path this way.
  bool add_blob_spec(const shell::Word& w, Access a) {
    if (!w.literal()) return false;
    const std::string& s = w.value;
    if (s.starts_with(":/")) return false;  // a commit found by its message
    size_t colon = s.find(':');
    if (colon == std::string::npos) return false;
    std::string rest;
    if (colon == 0) {
      rest = s.substr(1);
      if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '3' && rest[1] == ':') rest = rest.substr(2);
    } else {
      // A reflog date may hold a colon ("@{10:00}"): the path is not known.
      std::string_view rev(s.data(), colon);
      if (rev.find("@{") != std::string_view::npos && rev.find('}') == std::string_view::npos) {
        out.push_back(PathAccess::unknown_path(a));
        return true;
      }
      rest = s.substr(colon + 1);
    }
    if (rest.starts_with("./") || rest.starts_with("../") || rest == "." || rest == "..") {
      add_path(rest, a, true);
    } else {
      add_top_path(rest, a, true);
    }
    return true;
  }
};

// An object name that may stand for a blob whose path cannot be told: a
// hexadecimal object id (or a beginning of one).
bool git_object_id(std::string_view s) {
  if (s.size() < 4) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The options of the commands that print differences and history (diff,
// log, show): those whose value may be the next word.
const GitGrammar& git_diff_grammar() {
  static const auto* g = new GitGrammar{"nSGLOI",
                                        {"--max-count",
                                         "--skip",
                                         "--since",
                                         "--after",
                                         "--until",
                                         "--before",
                                         "--author",
                                         "--committer",
                                         "--grep",
                                         "--grep-reflog",
                                         "--exclude",
                                         "--output",
                                         "--anchored",
                                         "--word-diff-regex",
                                         "--find-object",
                                         "--diff-filter",
                                         "--ws-error-highlight",
                                         "--inter-hunk-context",
                                         "--stat-width",
                                         "--stat-name-width",
                                         "--stat-graph-width",
                                         "--stat-count",
                                         "--line-prefix",
                                         "--skip-to",
                                         "--rotate-to",
                                         "--src-prefix",
                                         "--dst-prefix",
                                         "--output-indicator-new",
                                         "--output-indicator-old",
                                         "--output-indicator-context",
                                         "--color-moved-ws",
                                         "--ignore-matching-lines",
                                         "--since-as-filter"}};
  return *g;
}

// True when a diff, log or show prints the content of files: a patch (by
// default for diff and show, asked for with log), or a search of the content
// (-S, -G, --find-object, whose answers tell what files hold).
bool git_prints_content(const GitWords& s, bool patch_by_default) {
  if (git_value(s, {"-S", "-G", "-L", "--find-object"}) || git_has_prefix_flag(s, {"-L"})) return true;
  const bool patch = git_has_flag(s, {"-p", "-u", "--patch", "--patch-with-stat", "--patch-with-raw", "-W",
                                      "--function-context", "-c", "--cc", "-m", "--binary"}) ||
                     git_has_prefix_flag(s, {"-U", "--unified", "--word-diff", "--color-words", "--diff-merges", "--dd",
                                             "--remerge-diff", "-S", "-G"});
  if (patch) return true;
  if (!patch_by_default) return false;
  const bool other_format = git_has_flag(s, {"-s", "--no-patch", "--numstat", "--shortstat", "--name-only",
                                             "--name-status", "--raw", "--summary", "--quiet", "--check"}) ||
                            git_has_prefix_flag(s, {"--stat", "--dirstat", "-X", "--compact-summary"});
  return !other_format;
}

// Operands before "--" are revisions until one names something on the disk
// (or is a pattern or a magic path): git takes that one and the rest as
// paths.
bool git_looks_like_path(const shell::Word& w, const GitReach& r) {
  if (!w.literal()) return false;
  const std::string& s = w.value;
  if (s.empty()) return false;
  if (s[0] == ':' && !s.starts_with(":/")) return false;  // :path, an object in the index
  if (s.starts_with(":/") || git_glob_meta(s)) return true;
  if (s.find(':') != std::string::npos) return false;
  if (path::is_abs(s)) return fs::exists(s);
  if (r.cwd.empty()) return false;
  struct stat st {};
  return ::lstat(path::join({r.cwd, s}).c_str(), &st) == 0;
}

struct GitSplit {
  std::vector<shell::Word> revs;
  std::vector<shell::Word> paths;
};

GitSplit git_split(const GitWords& s, const GitReach& r, size_t leading = 0) {
  GitSplit out;
  bool in_paths = false;
  for (size_t i = leading; i < s.operands.size(); i++) {
    const auto& w = s.operands[i];
    if (!in_paths && !s.dashes && git_looks_like_path(w, r)) in_paths = true;
    (in_paths ? out.paths : out.revs).push_back(w);
  }
  out.paths.insert(out.paths.end(), s.paths.begin(), s.paths.end());
  return out;
}

// diff, log, show, whatchanged, reflog, format-patch, stash show.
void git_history(const std::string& sub, const GitWords& s, GitReach& r) {
  if (const auto* o = git_value(s, {"--output"})) r.add_file(*o, Access::Edit);
  if (const auto* o = git_value(s, {"-O"})) r.add_file(*o, Access::Read);
  if (sub == "diff" && git_has_flag(s, {"--no-index"})) {
    // Two files or directories on the disk.
    for (const auto& w : s.operands) r.add_file(w, Access::Read);
    for (const auto& w : s.paths) r.add_file(w, Access::Read);
    return;
  }
  const bool by_default = sub == "diff" || sub == "show" || sub == "format-patch";
  const bool content = git_prints_content(s, by_default);
  // -L start,end:file follows the lines of one file through history.
  bool lines_of_file = false;
  for (const auto& [n, w] : s.values) {
    if (n != "-L") continue;
    lines_of_file = true;
    if (!w.literal()) {
      r.out.push_back(PathAccess::unknown_path(Access::Read));
      continue;
    }
    size_t colon = w.value.rfind(':');
    if (colon != std::string::npos) r.add_path(w.value.substr(colon + 1), Access::Read, true);
  }
  GitSplit parts = git_split(s, r);
  bool narrowed = !parts.paths.empty() || lines_of_file;
  bool whole = false;
  for (const auto& w : parts.revs) {
    if (!w.literal()) {
      r.out.push_back(PathAccess::unknown_path(Access::Read));
      continue;
    }
    // show and diff print a blob named by REV:path whatever the format.
    if ((sub == "show" || sub == "diff") && r.add_blob_spec(w, Access::Read)) continue;
    // An object id may name a blob: its path is not known.
    if (sub == "show" && git_object_id(w.value)) {
      r.out.push_back(PathAccess::unknown_path(Access::Read));
      continue;
    }
    whole = true;
  }
  if (!content) return;
  if (sub != "show" && sub != "diff") whole = true;
  if (parts.revs.empty()) whole = true;
  if (narrowed) {
    for (const auto& w : parts.paths) r.add_pathspec(w, Access::Read, true);
  } else if (whole) {
    r.whole_tree(Access::Read);
  }
}

void git_grep(const GitWords& s, GitReach& r) {
  if (const auto* f = git_value(s, {"-f", "--file"})) r.add_file(*f, Access::Read);
  const bool pattern_given = git_value(s, {"-e", "-f", "--file"}) != nullptr;
  GitSplit parts = git_split(s, r, pattern_given ? 0 : 1);
  // Revisions, or the index: what is searched need not be on the disk.
  const bool stored = !parts.revs.empty() || git_has_flag(s, {"--cached"});
  for (const auto& w : parts.revs) {
    if (!w.literal()) {
      r.out.push_back(PathAccess::unknown_path(Access::Read));
      continue;
    }
    r.add_blob_spec(w, Access::Read);
  }
  if (parts.paths.empty()) {
    // Without paths git searches below where it runs.
    r.add_path(".", Access::Read, stored);
  } else {
    for (const auto& w : parts.paths) r.add_pathspec(w, Access::Read, stored);
  }
}

void git_cat_file(const GitWords& s, GitReach& r) {
  static const std::unordered_set<std::string_view> kTypes = {"blob", "tree", "commit", "tag"};
  if (git_has_prefix_flag(s, {"--batch"})) {
    // Object names come from the input.
    for (const auto& f : s.flags) {
      std::string_view n = git_long_name(f);
      if (n.starts_with("--batch") && n != "--batch-check" && n != "--batch-all-objects") {
        r.out.push_back(PathAccess::unknown_path(Access::Read));
        break;
      }
    }
    return;
  }
  const bool typed = !s.operands.empty() && s.operands[0].literal() && kTypes.count(s.operands[0].value);
  const bool content = typed || git_has_flag(s, {"-p", "--textconv", "--filters"});
  if (!content) return;
  for (size_t i = typed ? 1 : 0; i < s.operands.size(); i++) {
    const auto& w = s.operands[i];
    if (!r.add_blob_spec(w, Access::Read)) r.out.push_back(PathAccess::unknown_path(Access::Read));
  }
}

void git_blame(const GitWords& s, GitReach& r) {
  if (const auto* f = git_value(s, {"--contents"})) r.add_file(*f, Access::Read);
  if (const auto* f = git_value(s, {"-S", "--ignore-revs-file"})) r.add_file(*f, Access::Read);
  // The file is the last operand; the ones before it name revisions, and
  // counting them as paths too only asks more.
  for (const auto& w : s.operands) r.add_pathspec(w, Access::Read, true);
  for (const auto& w : s.paths) r.add_pathspec(w, Access::Read, true);
}

void git_archive(const GitWords& s, GitReach& r) {
  if (git_has_flag(s, {"-l", "--list"})) return;
  if (const auto* o = git_value(s, {"-o", "--output"})) r.add_file(*o, Access::Edit);
  for (const auto& [n, w] : s.values)
    if (n == "--add-file") r.add_file(w, Access::Read);
  // A tree's content, which may be any object: its paths are not known.
  r.out.push_back(PathAccess::unknown_path(Access::Read));
}

// checkout, restore, switch: the paths they write, or the whole tree when
// they move to another commit.
void git_checkout(const std::string& sub, const GitWords& s, GitReach& r) {
  if (git_value(s, {"--pathspec-from-file"})) r.out.push_back(PathAccess::unknown_path(Access::Edit));
  if (sub == "restore") {
    const bool worktree = git_has_flag(s, {"-W", "--worktree"}) || !git_has_flag(s, {"-S", "--staged"});
    if (!worktree) return;
    for (const auto& w : s.operands) r.add_pathspec(w, Access::Edit, true);
    for (const auto& w : s.paths) r.add_pathspec(w, Access::Edit, true);
    return;
  }
  const bool creates = git_value(s, {"-b", "-B", "-c", "-C", "--create", "--force-create"}) != nullptr;
  if (sub == "switch") {
    if (creates && s.operands.empty()) return;  // a new branch where HEAD is: no file changes
    r.whole_tree(Access::Edit);
    return;
  }
  GitSplit parts;
  if (s.dashes) {
    parts.revs = s.operands;
    parts.paths = s.paths;
  } else {
    parts = git_split(s, r);
  }
  for (const auto& w : parts.revs)
    if (!w.literal()) r.out.push_back(PathAccess::unknown_path(Access::Edit));
  if (!parts.paths.empty()) {
    for (const auto& w : parts.paths) r.add_pathspec(w, Access::Edit, true);
    return;
  }
  if (creates && parts.revs.empty()) return;
  r.whole_tree(Access::Edit);
}

}  // namespace

std::vector<PathAccess> git_path_accesses(const shell::Invocation& inv, const ShellContext& ctx) {
  std::vector<PathAccess> out;
  const auto& words = inv.words;
  GitReach r{ctx, ctx.directory_changes ? std::string() : ctx.cwd, "", out};
  if (!r.cwd.empty() && !path::is_abs(r.cwd)) r.cwd.clear();
  // Git's own options before the subcommand. Those that move the
  // repository or the working tree, or change how paths are read, leave
  // every path unknown.
  bool moved = ctx.git_env_changes;
  for (const auto& a : inv.assignments)
    if (a.value.starts_with("GIT_")) moved = true;
  size_t i = 1;
  for (; i < words.size(); i++) {
    const shell::Word& w = words[i];
    if (!w.literal()) {
      // The subcommand, or an option that may be anything.
      out.push_back(PathAccess::unknown_path(Access::Read));
      out.push_back(PathAccess::unknown_path(Access::Edit));
      return out;
    }
    const std::string& a = w.value;
    if (a == "-C") {
      if (i + 1 < words.size() && words[i + 1].literal() && !r.cwd.empty()) {
        r.cwd = resolve_abs_path(words[i + 1].value, r.cwd);
      } else {
        r.cwd.clear();
      }
      i++;
      continue;
    }
    if (a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" || a == "--config-env" ||
        a == "--super-prefix") {
      moved = true;
      i++;
      continue;
    }
    if (a.starts_with("--git-dir=") || a.starts_with("--work-tree=") || a.starts_with("--namespace=") ||
        a.starts_with("--config-env=") || a.starts_with("--super-prefix=") || a == "--bare" ||
        a == "--icase-pathspecs" || a == "--glob-pathspecs") {
      moved = true;
      continue;
    }
    if (a.starts_with("-")) continue;
    break;
  }
  if (i >= words.size()) return out;
  const std::string sub = words[i].value;
  r.top = git_top(r.cwd);

  static const std::unordered_set<std::string_view> kHistory = {"diff",        "log",    "show",
                                                                "whatchanged", "reflog", "format-patch"};
  static const std::unordered_set<std::string_view> kReads = {"grep", "cat-file", "blame", "annotate", "archive"};
  static const std::unordered_set<std::string_view> kCheckouts = {"checkout", "restore", "switch"};
  // Commands that rewrite files of the working tree as they see fit.
  static const std::unordered_set<std::string_view> kTreeWrites = {
      "merge", "pull", "rebase", "cherry-pick", "revert", "checkout-index", "read-tree", "bisect", "sparse-checkout"};
  // Commands that may write anywhere (patches name their own files, new
  // checkouts go where they are told).
  static const std::unordered_set<std::string_view> kAnyWrites = {"apply", "am", "submodule", "worktree", "clone"};
  // Commands that print no file content and write no file of the tree,
  // apart from a file some of them read a message or settings from.
  static const std::unordered_set<std::string_view> kQuiet = {"status",
                                                              "branch",
                                                              "tag",
                                                              "remote",
                                                              "ls-files",
                                                              "ls-tree",
                                                              "ls-remote",
                                                              "describe",
                                                              "rev-parse",
                                                              "rev-list",
                                                              "shortlog",
                                                              "config",
                                                              "init",
                                                              "add",
                                                              "commit",
                                                              "fetch",
                                                              "push",
                                                              "show-ref",
                                                              "for-each-ref",
                                                              "count-objects",
                                                              "fsck",
                                                              "gc",
                                                              "prune",
                                                              "version",
                                                              "help",
                                                              "var",
                                                              "check-ignore",
                                                              "check-attr",
                                                              "merge-base",
                                                              "name-rev",
                                                              "symbolic-ref",
                                                              "update-ref",
                                                              "notes",
                                                              "cherry",
                                                              "show-branch",
                                                              "hash-object",
                                                              "update-index",
                                                              "write-tree",
                                                              "verify-commit",
                                                              "verify-tag",
                                                              "check-ref-format",
                                                              "maintenance",
                                                              "repack",
                                                              "stripspace"};
  static const std::unordered_set<std::string_view> kPlumbingDiffs = {"diff-tree", "diff-files", "diff-index",
                                                                      "range-diff"};
  const bool known = kHistory.count(sub) || kReads.count(sub) || kCheckouts.count(sub) || kTreeWrites.count(sub) ||
                     kAnyWrites.count(sub) || kPlumbingDiffs.count(sub) || sub == "stash" || sub == "reset" ||
                     sub == "rm" || sub == "mv" || sub == "clean";
  if (kQuiet.count(sub)) {
    // A message, a configuration or notes read from a file.
    if (moved) return out;
    static const GitGrammar kFileGrammar{"Ff", {"--file", "--blob"}};
    GitWords s = git_sort(words, i + 1, kFileGrammar);
    for (const auto& [n, w] : s.values) {
      if (n == "--blob" && sub == "config") {
        if (!r.add_blob_spec(w, Access::Read)) out.push_back(PathAccess::unknown_path(Access::Read));
      } else if (n == "-F" || n == "--file" || (n == "-f" && sub == "config")) {
        r.add_file(w, Access::Read);
      }
    }
    return out;
  }
  // Anything else (an alias, a program on the path, a command this reading
  // does not know) may print or write any file.
  if (!known || moved) {
    out.push_back(PathAccess::unknown_path(Access::Read));
    out.push_back(PathAccess::unknown_path(Access::Edit));
    return out;
  }

  static const GitGrammar kGrepGrammar{
      "efABCm",
      {"--file", "--max-depth", "--threads", "--context", "--after-context", "--before-context", "--max-count"}};
  static const GitGrammar kBlameGrammar{"LS", {"--contents", "--ignore-rev", "--ignore-revs-file"}};
  static const GitGrammar kArchiveGrammar{
      "o", {"--output", "--prefix", "--format", "--remote", "--exec", "--add-file", "--add-virtual-file", "--mtime"}};
  static const GitGrammar kCheckoutGrammar{
      "bBcCs", {"--pathspec-from-file", "--create", "--force-create", "--source", "--orphan"}};
  static const GitGrammar kPlainGrammar{"", {"--pathspec-from-file"}};
  static const GitGrammar kCleanGrammar{"e", {"--exclude", "--pathspec-from-file"}};

  const GitGrammar& g = kHistory.count(sub) || kPlumbingDiffs.count(sub) ? git_diff_grammar()
                        : sub == "grep"                                  ? kGrepGrammar
                        : sub == "blame" || sub == "annotate"            ? kBlameGrammar
                        : sub == "archive"                               ? kArchiveGrammar
                        : kCheckouts.count(sub)                          ? kCheckoutGrammar
                        : sub == "clean"                                 ? kCleanGrammar
                                                                         : kPlainGrammar;
  GitWords s = git_sort(words, i + 1, g);
  if (s.unsure || inv.more_args) {
    // A word known only when running may be any option: what the command
    // prints or writes is not known.
    out.push_back(PathAccess::unknown_path(Access::Read));
    if (!kHistory.count(sub) && !kReads.count(sub)) out.push_back(PathAccess::unknown_path(Access::Edit));
  }

  if (kHistory.count(sub)) {
    git_history(sub, s, r);
    if (sub == "format-patch" && !git_has_flag(s, {"--stdout"})) out.push_back(PathAccess::unknown_path(Access::Edit));
  } else if (kPlumbingDiffs.count(sub)) {
    // diff-tree and the like print a patch only when asked to; their
    // operands are trees and paths.
    if (sub == "range-diff" || git_prints_content(s, false)) r.whole_tree(Access::Read);
  } else if (sub == "grep") {
    git_grep(s, r);
  } else if (sub == "cat-file") {
    git_cat_file(s, r);
  } else if (sub == "blame" || sub == "annotate") {
    git_blame(s, r);
  } else if (sub == "archive") {
    git_archive(s, r);
  } else if (kCheckouts.count(sub)) {
    git_checkout(sub, s, r);
  } else if (sub == "stash") {
    std::string action = s.operands.empty() || !s.operands[0].literal() ? "" : s.operands[0].value;
    if (action == "show") {
      if (git_prints_content(s, false)) r.whole_tree(Access::Read);
    } else if (action != "list" && action != "drop" && action != "clear" && action != "create" && action != "store") {
      // push (the default), save, pop, apply, branch: files of the tree
      // are put back or set aside.
      r.whole_tree(Access::Edit);
    }
  } else if (sub == "reset") {
    if (git_has_flag(s, {"--hard", "--merge", "--keep"})) r.whole_tree(Access::Edit);
  } else if (sub == "rm") {
    if (git_has_flag(s, {"--cached"})) return out;
    if (git_value(s, {"--pathspec-from-file"})) out.push_back(PathAccess::unknown_path(Access::Edit));
    for (const auto& w : s.operands) r.add_pathspec(w, Access::Edit, true);
    for (const auto& w : s.paths) r.add_pathspec(w, Access::Edit, true);
  } else if (sub == "mv") {
    for (const auto& w : s.operands) r.add_pathspec(w, Access::Edit, true);
    for (const auto& w : s.paths) r.add_pathspec(w, Access::Edit, true);
  } else if (sub == "clean") {
    if (git_has_flag(s, {"-n", "--dry-run"})) return out;
    if (git_value(s, {"--pathspec-from-file"})) out.push_back(PathAccess::unknown_path(Access::Edit));
    if (s.operands.empty() && s.paths.empty()) r.add_path(".", Access::Edit, true);
    for (const auto& w : s.operands) r.add_pathspec(w, Access::Edit, true);
    for (const auto& w : s.paths) r.add_pathspec(w, Access::Edit, true);
  } else if (kTreeWrites.count(sub)) {
    r.whole_tree(Access::Edit);
  } else if (kAnyWrites.count(sub)) {
    if (sub == "apply" || sub == "am") {
      // The patches are read from the files named, else from the input.
      for (const auto& w : s.operands) r.add_file(w, Access::Read);
      const bool checks_only = sub == "apply" && git_has_flag(s, {"--check", "--stat", "--numstat", "--summary"}) &&
                               !git_has_flag(s, {"--apply"});
      if (checks_only || (sub == "am" && git_has_flag(s, {"--show-current-patch"}))) return out;
    }
    out.push_back(PathAccess::unknown_path(Access::Edit));
  }
  return out;
}

}  // namespace ruvak::permissions
