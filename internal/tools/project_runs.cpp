#include "internal/tools/project_runs.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>

#include <re2/re2.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::tools::project {

namespace {

// How much of a project the floor reads for one program before it gives
// up, and refuses: a file's size, the files of one reading, and how many
// imports deep it follows a chain.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxFiles = 200;
constexpr int kMaxImportDepth = 10;
constexpr int kMaxExpansionDepth = 24;
constexpr size_t kMaxBinPrograms = 16;

const std::vector<Runner> kRunners = {
    {"make", Reader::Makefile},        {"gmake", Reader::Makefile},        {"npm", Reader::PackageScripts},
    {"npx", Reader::PackageScripts},   {"yarn", Reader::PackageScripts},   {"pnpm", Reader::PackageScripts},
    {"python", Reader::PythonModules}, {"python2", Reader::PythonModules}, {"python3", Reader::PythonModules},
    {"pypy", Reader::PythonModules},   {"pypy3", Reader::PythonModules},   {"node", Reader::NodeModules},
    {"nodejs", Reader::NodeModules},   {"pytest", Reader::PythonTests},    {"py.test", Reader::PythonTests},
    {"cmake", Reader::CMakeLists},     {"ccmake", Reader::CMakeLists},     {"cmake-gui", Reader::CMakeLists},
    {"ninja", Reader::Ninja},          {"ctest", Reader::CTest},           {"cpack", Reader::CPack},
};

bool versioned(std::string_view program, std::string_view name) {
  if (!program.starts_with(name)) return false;
  return program.substr(name.size()).find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string join(const std::string& dir, std::string_view name) {
  if (name.starts_with("/")) return path::clean(name);
  return path::clean(dir + "/" + std::string(name));
}

bool is_file(const std::string& p) { return fs::exists(p) && !fs::is_dir(p); }

bool is_link(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_symlink(p, ec);
}

std::vector<std::string> entries_of(const std::string& dir) {
  auto list = fs::list_dir(dir);
  if (!list.ok()) return {};
  return *list;
}

// A file's text, or nullopt with `why` set when it cannot be read whole.
std::optional<std::string> read_whole(const std::string& p, std::string* why) {
  bool truncated = false;
  auto text = fs::read_file_limited(p, kMaxFileBytes, &truncated);
  if (!text.ok()) {
    *why = "cannot be read";
    return std::nullopt;
  }
  if (truncated) {
    *why = "is too large to read";
    return std::nullopt;
  }
  return std::move(*text);
}

bool shell_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// ---- make ----

// Variables make defines itself, with their values.
const std::map<std::string, std::string, std::less<>>& make_builtins() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"MAKE", "make"},
      {"CC", "cc"},
      {"CXX", "g++"},
      {"CPP", "$(CC) -E"},
      {"AR", "ar"},
      {"AS", "as"},
      {"RM", "rm -f"},
      {"LEX", "lex"},
      {"YACC", "yacc"},
      {"FC", "f77"},
      {"PC", "pc"},
      {"CO", "co"},
      {"GET", "get"},
      {"LINT", "lint"},
      {"M2C", "m2c"},
      {"TEX", "tex"},
      {"WEAVE", "weave"},
      {"CWEAVE", "cweave"},
      {"TANGLE", "tangle"},
      {"CTANGLE", "ctangle"},
      {"MAKEINFO", "makeinfo"},
      {"TEXI2DVI", "texi2dvi"},
      {"ARFLAGS", "rv"},
      {"SHELL", "/bin/sh"},
  };
  return *m;
}

// make's functions: a call of one gives a value the floor does not compute
// (shell, eval, file and guile are refused before expansion).
constexpr std::string_view kMakeFunctions[] = {
    "abspath", "addprefix", "addsuffix", "and",        "basename",   "call",      "dir",    "error",
    "eval",    "file",      "filter",    "filter-out", "findstring", "firstword", "flavor", "foreach",
    "guile",   "if",        "info",      "intcmp",     "join",       "lastword",  "let",    "notdir",
    "or",      "origin",    "patsubst",  "realpath",   "shell",      "sort",      "strip",  "subst",
    "suffix",  "value",     "warning",   "wildcard",   "word",       "wordlist",  "words"};

struct MakeModel {
  std::map<std::string, std::vector<std::string>, std::less<>> defs;
  std::set<std::string, std::less<>> untold;    // appended, conditional, per target, or taken from the environment
  std::set<std::string, std::less<>> targeted;  // given a value for some targets only
  // Put in the environment of every recipe (export, or a name the
  // environment already holds): a recipe's shell may run its value.
  std::set<std::string, std::less<>> exported;
  bool export_all = false;
  struct Include {
    std::string names, origin;  // as written, and the file naming them
    bool optional = false;      // -include, sinclude: a missing file is passed over
  };
  std::vector<Include> includes;
  std::vector<std::string> targets;  // of every rule, as written
  std::map<std::string, std::string, std::less<>> command_line;
  // Values of make's own variables that the environment gives (taken
  // before make's defaults, after the makefiles' and the command line's).
  std::map<std::string, std::string, std::less<>> environment;
  // An explicit rule: its targets and prerequisites as written (empty
  // targets: a rule whose automatic variables the floor does not tell).
  struct Rule {
    std::vector<std::string> targets;
    std::string prerequisites, order_only;
    bool prerequisites_known = true;
    std::vector<std::string> header;  // the target words as written
    std::string line;                 // the rule's line up to an inline recipe
  };
  std::vector<Rule> rules;
  struct Recipe {
    std::string text, origin;
    int rule = -1;  // into rules; -1: not known
  };
  std::vector<Recipe> recipes;
  // Prerequisites are found elsewhere or expanded twice (vpath, VPATH,
  // .SECONDEXPANSION), or suffixes are the makefile's own (.SUFFIXES).
  bool prerequisites_searched = false;
  bool own_suffixes = false;
  bool one_shell = false;
  std::string dir;
  std::string unread;
};

bool odd_backslashes_at_end(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') n++;
  return n % 2 == 1;
}

// A word of a rule's header as make names the file: "~" and "~/..." are
// the home directory; nullopt where the floor cannot tell the name (a
// variable, a pattern, a wildcard, an archive member, another user's home).
std::optional<std::string> rule_file_name(std::string_view w) {
  if (w.find_first_of("$%*?[(") != std::string_view::npos) return std::nullopt;
  if (w == "~" || w.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::string(home) + std::string(w.substr(1));
  }
  if (w.starts_with("~")) return std::nullopt;
  return std::string(w);
}

// The header of a rule: `t` with its first colon at `colon` and the ";"
// of an inline recipe at `semi`. Pattern rules, static pattern rules,
// suffix rules and make's special targets get no targets.
MakeModel::Rule explicit_rule(std::string_view t, size_t colon, size_t semi) {
  MakeModel::Rule r;
  std::string_view head = t.substr(0, colon);
  if (head.ends_with("&")) head.remove_suffix(1);  // grouped targets
  size_t from = colon + 1;
  if (from < t.size() && t[from] == ':') from++;
  std::string_view rest = t.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
  const auto heads = str::fields(head);
  if (heads.empty() || heads.size() > 16 || rest.find(':') != std::string_view::npos) return r;
  for (const auto& w : heads) {
    // .PHONY, .DEFAULT, .c.o: not a file of the project.
    if (w.starts_with(".") && w != "." && w != ".." && !w.starts_with("./") && !w.starts_with("../")) return {};
    auto name = rule_file_name(w);
    if (!name) return {};
    r.targets.push_back(*name);
  }
  const size_t bar = rest.find('|');
  std::string_view normal = rest.substr(0, bar), order = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
  auto names = [&](std::string_view list, std::string& out) {
    for (const auto& w : str::fields(list)) {
      auto name = rule_file_name(w);
      if (!name) {
        r.prerequisites_known = false;
        return;
      }
      out += (out.empty() ? "" : " ") + *name;
    }
  };
  names(normal, r.prerequisites);
  names(order, r.order_only);
  return r;
}

// A makefile's lines: its recipe lines (a tab first, or after the ";" of a
// rule), its variable definitions, and what make does while reading that
// the floor cannot follow.
void read_makefile_text(std::string_view text, const std::string& origin, MakeModel& m) {
  static const RE2 runs_at_reading(R"([$][({]\s*(shell|eval|file|guile)([\s,)}]|$))");
  if (RE2::PartialMatch(text, runs_at_reading)) {
    m.unread = "a makefile running commands or writing files while make reads it (" + origin + ")";
    return;
  }
  static const RE2 assignment(R"(^((?:(?:override|export|private)\s+)*)([^:#=\s]+)\s*(:::=|::=|:=|\+=|\?=|!=|=)(.*)$)");
  static const RE2 per_target(
      R"(^[^=]*[^:=]:{1,2}\s*(?:(?:override|export|private)\s+)*([^:#=\s]+)\s*(:::=|::=|:=|\+=|\?=|!=|=))");
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = text.substr(at, nl - at);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    at = nl + 1;
  }
  int define_depth = 0;
  // The rule the recipe lines that follow belong to, and the depth of
  // conditionals its header was read at.
  int rule = -1, rule_depth = 0, conditional_depth = 0;
  std::string define_name, define_body;
  bool define_untold = false;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (define_depth > 0) {
      const std::string t = str::trimmed(line);
      const auto words = str::fields(t);
      if (!words.empty() && words[0] == "define") define_depth++;
      if (!words.empty() && words[0] == "endef" && --define_depth == 0) {
        m.defs[define_name].push_back(define_body);
        if (define_untold) m.untold.insert(define_name);
        continue;
      }
      define_body += std::string(line) + "\n";
      continue;
    }
    if (line.starts_with("\t")) {
      std::string recipe(line.substr(1));
      while (odd_backslashes_at_end(recipe) && i + 1 < lines.size()) {
        std::string_view next = lines[++i];
        if (next.starts_with("\t")) next.remove_prefix(1);
        recipe += "\n" + std::string(next);
      }
      m.recipes.push_back({std::move(recipe), origin, rule});
      continue;
    }
    std::string logical(line);
    while (odd_backslashes_at_end(logical) && i + 1 < lines.size()) {
      logical.pop_back();
      logical += " " + std::string(str::trim_left_space(lines[++i]));
    }
    // A comment ends the line (an escaped "#" does not).
    for (size_t k = 0; k < logical.size(); k++) {
      if (logical[k] == '\\') {
        k++;
        continue;
      }
      if (logical[k] == '#') {
        logical.resize(k);
        break;
      }
    }
    const std::string t = str::trimmed(logical);
    if (t.empty()) continue;
    auto words = str::fields(t);
    size_t w = 0;
    bool exports = false;
    while (w < words.size() &&
           (words[w] == "override" || words[w] == "export" || words[w] == "private" || words[w] == "unexport")) {
      exports = exports || words[w] == "export";
      w++;
    }
    // Any line but a rule's header or a conditional ends the recipe lines
    // of the rule before (those after it are not attributed).
    if (w < words.size() && words[w] != "ifeq" && words[w] != "ifneq" && words[w] != "ifdef" && words[w] != "ifndef" &&
        words[w] != "else" && words[w] != "endif")
      rule = -1;
    if (exports && t.find('=') == std::string::npos) {
      // export NAME ...: those names; export alone: every variable.
      if (w >= words.size()) m.export_all = true;
      for (size_t k = w; k < words.size(); k++) {
        if (words[k].find('$') != std::string::npos) m.export_all = true;
        m.exported.insert(words[k]);
      }
      continue;
    }
    if (w < words.size()) {
      const std::string& d = words[w];
      if (d == "load" || d == "-load" || d == "sload") {
        m.unread = "a makefile loading a program (" + origin + ")";
        return;
      }
      if (d == "ifeq" || d == "ifneq" || d == "ifdef" || d == "ifndef") conditional_depth++;
      // Leaving the branch a rule's header was read in: which rule the
      // next recipe lines belong to depends on the branch taken.
      if ((d == "else" || d == "endif") && rule_depth >= conditional_depth) rule = -1;
      if (d == "endif" && conditional_depth > 0) conditional_depth--;
      if (d == "vpath") m.prerequisites_searched = true;
      if (d == "include" || d == "-include" || d == "sinclude") {
        const size_t at = t.find(d);
        m.includes.push_back({t.substr(at + d.size()), origin, d != "include"});
        continue;
      }
      if (d == "define") {
        if (w + 1 >= words.size()) continue;
        define_name = words[w + 1];
        define_untold = w + 2 < words.size() && (words[w + 2] == "+=" || words[w + 2] == "?=" || words[w + 2] == "!=");
        if (w + 2 < words.size() && words[w + 2] == "!=") {
          m.unread = "a makefile running commands while make reads it (" + origin + ")";
          return;
        }
        define_body.clear();
        define_depth = 1;
        if (exports) m.exported.insert(define_name);
        continue;
      }
      if (d == "ifeq" || d == "ifneq" || d == "ifdef" || d == "ifndef" || d == "else" || d == "endif" || d == "vpath")
        continue;
    }
    if (t.find(".RECIPEPREFIX") != std::string::npos || t.find(".SHELLFLAGS") != std::string::npos) {
      m.unread = "a makefile changing how its recipes are read or run (" + origin + ")";
      return;
    }
    if (t.starts_with(".ONESHELL")) m.one_shell = true;
    if (t.starts_with(".SECONDEXPANSION") || t.starts_with("VPATH")) m.prerequisites_searched = true;
    if (t.starts_with(".SUFFIXES")) m.own_suffixes = true;
    if (t.starts_with(".EXPORT_ALL_VARIABLES")) m.export_all = true;
    std::string prefix, name, op, value;
    if (RE2::FullMatch(t, assignment, &prefix, &name, &op, &value)) {
      if (name.find('$') != std::string::npos) {
        m.unread = "a makefile defining a variable whose name is known only when it runs (" + origin + ")";
        return;
      }
      if (op == "!=") {
        m.unread = "a makefile running commands while make reads it (" + origin + ")";
        return;
      }
      m.defs[name].push_back(str::trimmed(value));
      if (op == "+=" || op == "?=") m.untold.insert(name);
      if (exports) m.exported.insert(name);
      continue;
    }
    if (t.find(':') == std::string::npos) continue;
    // A rule. A variable given for its targets only has a value the floor
    // does not pick among those it may have.
    std::string target_var, target_op;
    if (RE2::PartialMatch(t, per_target, &target_var, &target_op)) {
      if (target_op == "!=") {
        m.unread = "a makefile running commands while make reads it (" + origin + ")";
        return;
      }
      m.untold.insert(target_var);
      m.targeted.insert(target_var);
      continue;
    }
    const size_t colon = t.find(':');
    for (auto& target : str::fields(t.substr(0, colon))) m.targets.push_back(target);
    const size_t semi = t.find(';', colon);
    rule = static_cast<int>(m.rules.size());
    rule_depth = conditional_depth;
    m.rules.push_back(explicit_rule(t, colon, semi));
    m.rules.back().header = str::fields(t.substr(0, colon));
    m.rules.back().line = t.substr(0, semi);
    if (semi != std::string::npos) m.recipes.push_back({t.substr(semi + 1), origin, rule});
  }
}

// Reads the makefile at `p` (named `f` in the reasons) into `m`: "" when it
// is read, else why not, in the words of `what` ("make reading a
// makefile", "a makefile including a file").
std::string read_makefile_into(const std::string& p, const std::string& f, std::string_view what, MakeModel& m) {
  if (p.starts_with("/dev/") || p.starts_with("/proc/") || !is_file(p))
    return std::string(what) + " the floor cannot read (" + f + ")";
  std::string why;
  auto text = read_whole(p, &why);
  if (!text) return std::string(what) + " that " + why + " (" + f + ")";
  read_makefile_text(*text, f, m);
  return m.unread;
}

// True when make may make the included file again before reading it: a
// rule of the makefiles names it or a pattern of one matches it, or a file
// beside it may be what a rule of make's own builds it from (name.c,
// name.sh, name,v, s.name, RCS/, SCCS/).
bool may_be_remade(const MakeModel& m, const std::string& dir, std::string_view name) {
  const std::string p = join(dir, name);
  const std::string base = path::base(p);
  for (const auto& t : m.targets) {
    if (t.find('$') != std::string::npos) return true;
    if (join(dir, t) == p || t == name) return true;
    const size_t pct = t.find('%');
    if (pct == std::string::npos) continue;
    const std::string prefix = t.substr(0, pct), suffix = t.substr(pct + 1);
    for (std::string_view n : {std::string_view(name), std::string_view(base)})
      if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix)) return true;
  }
  const std::string at = path::dir(p);
  const size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  if (fs::exists(at + "/RCS") || fs::exists(at + "/SCCS")) return true;
  // The suffixes make's own rules make files with (name.o from name.c
  // ...); a name with another one is made by them only out of version
  // control (name,v, s.name) or from name.SUFFIX (name: name.sh).
  static constexpr std::string_view kBuiltSuffixes[] = {
      ".C",  ".F",   ".S",    ".a",    ".c",       ".cc",     ".ch",  ".cpp", ".def", ".dvi", ".el", ".elc",
      ".f",  ".h",   ".info", ".l",    ".ln",      ".m",      ".mod", ".o",   ".out", ".p",   ".r",  ".s",
      ".sh", ".sym", ".tex",  ".texi", ".texinfo", ".txinfo", ".w",   ".web", ".y",   ".yl",  ".ym"};
  bool built_suffix = dot == std::string::npos;
  for (auto s : kBuiltSuffixes) built_suffix = built_suffix || base.substr(dot == std::string::npos ? 0 : dot) == s;
  for (const auto& e : entries_of(at)) {
    if (e == base) continue;
    if (e.starts_with(base + ".") || e == base + ",v" || e == "s." + base) return true;
    if (built_suffix && dot != std::string::npos && e.starts_with(stem + ".")) return true;
  }
  return false;
}

// The names make may make by rules whose targets the floor cannot tell
// before running, or whose recipes it does not read as theirs, as patterns
// of make's (% any part of a name; a name without one is that file): a pattern
// rule, an old-style suffix rule (.txt: makes NAME from NAME.txt, .c.o
// NAME.o), .DEFAULT (any file no rule makes), a target of a variable, and
// make's built-in rules over prerequisites found through vpath. A
// missing file a recipe runs may be one of them, written by that rule's
// recipe first.
std::vector<std::string> made_by_untold_rules(const MakeModel& m) {
  // make's special targets, which make no file.
  static constexpr std::string_view kSpecial[] = {".PHONY",           ".SUFFIXES",
                                                  ".PRECIOUS",        ".INTERMEDIATE",
                                                  ".NOTINTERMEDIATE", ".SECONDARY",
                                                  ".SECONDEXPANSION", ".DELETE_ON_ERROR",
                                                  ".IGNORE",          ".LOW_RESOLUTION_TIME",
                                                  ".SILENT",          ".NOTPARALLEL",
                                                  ".ONESHELL",        ".EXPORT_ALL_VARIABLES",
                                                  ".POSIX",           ".WAIT",
                                                  ".EXTRA_PREREQS"};
  static const RE2 suffix_rule(R"(\.[^./%$]+(\.[^./%$]+)?)");
  std::vector<std::string> out;
  // Prerequisites found through vpath or VPATH: make's built-in rules
  // (%: %.sh copies the script) make a file from one found elsewhere.
  if (m.prerequisites_searched) out.push_back("%");
  std::set<int> with_recipe;
  for (const auto& rc : m.recipes) with_recipe.insert(rc.rule);
  // A recipe not known to be any rule's may make any file.
  if (with_recipe.count(-1)) out.push_back("%");
  for (size_t i = 0; i < m.rules.size(); i++) {
    if (!with_recipe.count(static_cast<int>(i))) continue;
    for (const auto& w : m.rules[i].header) {
      std::string second;
      if (w.find('$') != std::string::npos || w == ".DEFAULT") {
        out.push_back("%");
      } else if (w.find('%') != std::string::npos) {
        out.push_back(w);
      } else if (std::find(std::begin(kSpecial), std::end(kSpecial), w) == std::end(kSpecial) &&
                 RE2::FullMatch(w, suffix_rule, &second)) {
        out.push_back(second.empty() ? "%" : "%" + second);
      } else if (m.rules[i].targets.empty() &&
                 std::find(std::begin(kSpecial), std::end(kSpecial), w) == std::end(kSpecial)) {
        // A target named outright whose recipe is not read as its own (a
        // static pattern rule's).
        out.push_back(w);
      }
    }
  }
  return out;
}

class MakeExpander {
 public:
  explicit MakeExpander(const MakeModel& m) : m_(m) {}

  std::string expand(std::string_view s, int depth) {
    if (depth > kMaxExpansionDepth) {
      failed = true;
      return std::string(kUntoldValue);
    }
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] != '$' || i + 1 >= s.size()) {
        out.push_back(s[i]);
        continue;
      }
      const char n = s[i + 1];
      if (n == '$') {
        out.push_back('$');
        i++;
        continue;
      }
      if (n != '(' && n != '{') {
        out += value_of(std::string(1, n), depth);
        i++;
        continue;
      }
      // The reference runs to its matching bracket.
      int level = 0;
      size_t close = std::string_view::npos;
      for (size_t k = i + 1; k < s.size(); k++) {
        if (s[k] == '(' || s[k] == '{') level++;
        if (s[k] == ')' || s[k] == '}') {
          if (--level == 0) {
            close = k;
            break;
          }
        }
      }
      if (close == std::string_view::npos) {
        failed = true;
        return out + std::string(kUntoldValue);
      }
      const std::string_view inner = s.substr(i + 2, close - i - 2);
      i = close;
      const size_t blank = inner.find_first_of(" \t");
      if (blank != std::string_view::npos) {
        bool function = false;
        for (auto f : kMakeFunctions) function = function || inner.substr(0, blank) == f;
        if (function) {
          out += kUntoldValue;
          continue;
        }
      }
      // A substitution reference ($(SRCS:.c=.o)), or a computed name.
      if (inner.find(':') != std::string_view::npos) {
        auto v = substituted(inner, depth);
        out += v ? *v : std::string(kUntoldValue);
        continue;
      }
      if (inner.find('$') != std::string_view::npos) {
        out += kUntoldValue;
        continue;
      }
      out += value_of(inner, depth);
    }
    return out;
  }

  bool failed = false;

  // The automatic variables of the recipe being expanded: those of an
  // explicit rule for one of its targets; none (each untold) otherwise.
  struct Automatic {
    std::string target, prerequisites, order_only, stem;
    bool prerequisites_known = false, stem_known = false;
  };
  const Automatic* automatic = nullptr;

 private:
  std::optional<std::string> automatic_value(char name) const {
    if (!automatic) return std::nullopt;
    const Automatic& a = *automatic;
    switch (name) {
      case '@': return a.target;
      case '*':
        if (!a.stem_known) return std::nullopt;
        return a.stem;
      case '<':
      case '^':
      case '+':
      case '|': {
        if (!a.prerequisites_known) return std::nullopt;
        if (name == '|') return a.order_only;
        const auto words = str::fields(a.prerequisites);
        if (name == '<') return words.empty() ? std::string() : words[0];
        std::string out;
        std::set<std::string, std::less<>> seen;
        for (const auto& w : words)
          if (name == '+' || seen.insert(w).second) out += (out.empty() ? "" : " ") + w;
        return out;
      }
      default: return std::nullopt;  // $? and $% depend on the files' times and archives
    }
  }

  // $(VAR:from=to): each word of the value ending in `from` with it
  // replaced (a "%" in `from` matches as a pattern does); nullopt where
  // the value is not one the floor knows.
  std::optional<std::string> substituted(std::string_view inner, int depth) {
    const size_t colon = inner.find(':');
    const size_t eq = inner.find('=', colon);
    if (colon == std::string_view::npos || eq == std::string_view::npos || inner.find('$') != std::string_view::npos)
      return std::nullopt;
    const std::string name(inner.substr(0, colon));
    std::string from(inner.substr(colon + 1, eq - colon - 1)), to(inner.substr(eq + 1));
    if (name.empty() || from.empty()) return std::nullopt;
    const bool automatic_name =
        name.size() <= 2 && std::string_view("@<^+?*|%").find(name[0]) != std::string_view::npos;
    if (!automatic_name && !m_.defs.count(name) && !m_.command_line.count(name)) return std::nullopt;
    const std::string value = value_of(name, depth);
    if (value.find(kUntoldValue) != std::string::npos) return std::nullopt;
    const size_t pct = from.find('%');
    if (pct == std::string::npos) {
      from = "%" + from;
      to = "%" + to;
    }
    const std::string prefix = from.substr(0, from.find('%')), suffix = from.substr(from.find('%') + 1);
    std::string out;
    for (const auto& w : str::fields(value)) {
      std::string result = w;
      if (w.size() >= prefix.size() + suffix.size() && w.starts_with(prefix) && w.ends_with(suffix)) {
        const std::string stem = w.substr(prefix.size(), w.size() - prefix.size() - suffix.size());
        const size_t at = to.find('%');
        result = at == std::string::npos ? to : to.substr(0, at) + stem + to.substr(at + 1);
      }
      out += (out.empty() ? "" : " ") + result;
    }
    return out;
  }

  std::string value_of(std::string_view name, int depth) {
    static constexpr std::string_view kAutomatic = "@<^+?*|%";
    if (!name.empty() && kAutomatic.find(name[0]) != std::string_view::npos &&
        (name.size() == 1 || (name.size() == 2 && (name[1] == 'D' || name[1] == 'F')))) {
      auto v = automatic_value(name[0]);
      if (!v) return std::string(kUntoldValue);
      if (name.size() == 1) return *v;
      // $(@D), $(@F): the directory part or the file part of each word.
      std::string out;
      for (const auto& w : str::fields(*v)) {
        std::string_view word = w;
        while (word.size() > 1 && word.ends_with("/")) word.remove_suffix(1);
        const size_t slash = word.rfind('/');
        std::string part;
        if (name[1] == 'F')
          part = slash == std::string_view::npos ? std::string(word) : std::string(word.substr(slash + 1));
        else
          part = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(word.substr(0, slash));
        out += (out.empty() ? "" : " ") + part;
      }
      return out;
    }
    if (name == "CURDIR") return m_.dir;
    if (auto it = m_.command_line.find(name); it != m_.command_line.end()) return expand(it->second, depth + 1);
    auto def = m_.defs.find(name);
    if (m_.untold.count(name) || (def != m_.defs.end() && def->second.size() > 1)) return std::string(kUntoldValue);
    if (def != m_.defs.end()) return expand(def->second[0], depth + 1);
    if (auto it = m_.environment.find(name); it != m_.environment.end()) return expand(it->second, depth + 1);
    if (auto it = make_builtins().find(name); it != make_builtins().end()) return expand(it->second, depth + 1);
    // Not defined by the makefile: make takes it from the environment,
    // which the recipe's shell sees under the same name.
    if (shell_name(name)) return "${" + std::string(name) + "}";
    return std::string(kUntoldValue);
  }

  const MakeModel& m_;
};

// A recipe line without make's own prefixes: @ (silent), - (errors
// ignored), + (run even when only printing).
std::string without_recipe_prefixes(std::string_view line) {
  size_t at = 0;
  while (at < line.size() &&
         (line[at] == '@' || line[at] == '-' || line[at] == '+' || line[at] == ' ' || line[at] == '\t'))
    at++;
  return std::string(line.substr(at));
}

// The shell lines of an expanded recipe: its lines (a backslash at a line's
// end continues it), each without make's prefixes, blank ones left out.
std::vector<std::string> recipe_lines(std::string_view expanded) {
  std::vector<std::string> out;
  std::string piece;
  for (size_t i = 0; i <= expanded.size(); i++) {
    if (i < expanded.size() && (expanded[i] != '\n' || odd_backslashes_at_end(piece))) {
      piece.push_back(expanded[i]);
      continue;
    }
    if (std::string line = without_recipe_prefixes(piece); !str::trimmed(line).empty()) out.push_back(std::move(line));
    piece.clear();
  }
  return out;
}

// A rule whose targets make tells only when it runs, read as one that makes
// TARGET from one prerequisite: a pattern rule (%: %.in, %:: %.in, b/%:
// b/%.in), a static pattern rule (r: %: %.in), a suffix rule (.in:, .c.o:).
// `targets`: a static pattern rule's own targets.
struct PatternRule {
  std::string target, source;  // patterns, one % each
  std::vector<std::string> targets;
  int rule = -1;
};

// The rule at `i` read as a PatternRule; nullopt for any other shape (more
// targets or prerequisites, order-only ones, variables).
std::optional<PatternRule> pattern_rule(const MakeModel& m, size_t i) {
  static const RE2 suffix_rule(R"((\.[^./%$:\s]+)(\.[^./%$:\s]+)?)");
  const std::string& line = m.rules[i].line;
  if (line.find_first_of("$|&") != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t colon = line.find(':', at);
    parts.push_back(line.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    // A double colon (a terminal rule) is one separator.
    at = colon + 1 < line.size() && line[colon + 1] == ':' ? colon + 2 : colon + 1;
  }
  PatternRule r;
  r.rule = static_cast<int>(i);
  std::vector<std::string> heads = str::fields(parts[0]);
  // make's special targets (.DEFAULT, .PHONY ...) are no suffix rules.
  if (heads.size() == 1 && RE2::FullMatch(heads[0], R"(\.[A-Z_]+)")) return std::nullopt;
  std::string first, second;
  if (parts.size() == 2 && heads.size() == 1 && str::fields(parts[1]).empty() &&
      RE2::FullMatch(heads[0], suffix_rule, &first, &second)) {
    r.target = second.empty() ? "%" : "%" + second;
    r.source = "%" + first;
    return r;
  }
  std::vector<std::string> sources;
  if (parts.size() == 2 && heads.size() == 1 && heads[0].find('%') != std::string::npos) {
    r.target = heads[0];
    sources = str::fields(parts[1]);
  } else if (parts.size() == 3 && !heads.empty()) {
    const auto target = str::fields(parts[1]);
    if (target.size() != 1) return std::nullopt;
    r.target = target[0];
    r.targets = heads;
    sources = str::fields(parts[2]);
  } else {
    return std::nullopt;
  }
  if (sources.size() != 1) return std::nullopt;
  r.source = sources[0];
  for (const std::string& p : {r.target, r.source})
    if (std::count(p.begin(), p.end(), '%') != 1 || p.find_first_of("*?[~") != std::string::npos) return std::nullopt;
  // The stem keeps a directory only where both patterns name the same one.
  const std::string target_dir = path::dir(r.target), source_dir = path::dir(r.source);
  if ((r.target.find('/') != std::string::npos || r.source.find('/') != std::string::npos) &&
      (target_dir != source_dir || target_dir.find('%') != std::string::npos))
    return std::nullopt;
  return r;
}

// The text a recipe leaves in `target` when each of its lines copies
// `source` there (cp, cat, install, tee), changes it by literal
// substitutions (sed 's/A/B/' with no pattern character), or only changes
// its mode or time; nullopt when a line does anything else, or none writes it.
std::optional<std::string> text_left_by_recipe(const std::vector<std::string>& lines, const std::string& source,
                                               const std::string& target, const std::string& source_text) {
  static const RE2 copies(R"((?:cp(?:\s+-[fpv]+)*|install(?:\s+-m\s*[0-7]{3,4})?)\s+(\S+)\s+(\S+)|)"
                          R"(cat\s+<?\s*(\S+)\s*>\s*(\S+)|tee\s+(\S+)\s*<\s*(\S+)(?:\s*>\s*/dev/null)?)");
  static const RE2 substitutes(
      R"(sed\s+(?:-e\s+)?('?)s/([A-Za-z0-9_@%:,=+-]+)/([A-Za-z0-9_@%:,=+.-]*)/(g?)('?)\s+(\S+)\s*>\s*(\S+))");
  static const RE2 keeps(R"((?:chmod\s+(?:[0-7]{3,4}|[ugoa]*[-+=][rwxX]+)|touch)\s+(\S+))");
  std::optional<std::string> text;
  for (const auto& raw : lines) {
    const std::string l = str::trimmed(raw);
    std::string a[6], from, to, g;
    if (RE2::FullMatch(l, copies, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5])) {
      const bool by_tee = !a[4].empty();
      from = by_tee ? a[5] : !a[0].empty() ? a[0] : a[2];
      const std::string into = by_tee ? a[4] : !a[1].empty() ? a[1] : a[3];
      if (from != source || into != target) return std::nullopt;
      text = source_text;
      continue;
    }
    std::string file, into, open, close;
    if (RE2::FullMatch(l, substitutes, &open, &from, &to, &g, &close, &file, &into)) {
      if (open != close || file != source || into != target) return std::nullopt;
      std::string out;
      for (const auto& piece : str::split(source_text, "\n")) {
        std::string each(piece);
        for (size_t at = each.find(from); at != std::string::npos; at = each.find(from, at + to.size())) {
          each.replace(at, from.size(), to);
          if (g.empty()) break;
        }
        out += each + "\n";
      }
      if (!source_text.ends_with("\n") && !out.empty()) out.pop_back();
      text = out;
      continue;
    }
    if (RE2::FullMatch(l, keeps, &file) && file == target) continue;
    return std::nullopt;
  }
  return text;
}

// The text each file (by its absolute path) is left with by the rules of
// the makefile whose targets make tells only when it runs, where that is
// known: every such rule that may make it is a PatternRule whose source is
// there and whose recipe copies it (text_left_by_recipe), and all leave the
// same text. `made` are the makefile's names of such rules
// (made_by_untold_rules); `recipes_of` gives a rule's recipe lines for a
// target and its source. A file a rule makes from a source found elsewhere
// (vpath) or made first is not told.
std::map<std::string, std::string, std::less<>> left_by_pattern_rules(
    const MakeModel& m, const std::string& d, const std::vector<std::string>& made,
    const std::function<std::vector<std::string>(int, const std::string&, const std::string&, const std::string&)>&
        recipes_of) {
  std::map<std::string, std::string, std::less<>> out;
  if (m.prerequisites_searched) return out;
  std::vector<PatternRule> rules;
  std::set<int> with_recipe;
  for (const auto& rc : m.recipes) with_recipe.insert(rc.rule);
  for (size_t i = 0; i < m.rules.size(); i++)
    if (with_recipe.count(static_cast<int>(i)))
      if (auto r = pattern_rule(m, i)) rules.push_back(std::move(*r));
  auto fits = [](const std::string& pattern, const std::string& name, std::string* stem) {
    const size_t pct = pattern.find('%');
    if (pct == std::string::npos) return false;
    const std::string prefix = pattern.substr(0, pct), suffix = pattern.substr(pct + 1);
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      return false;
    *stem = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return true;
  };
  // Whether rule `r` makes `target` (from d), with its stem; the source it
  // makes it from.
  auto rule_fits = [&](const PatternRule& r, const std::string& target, std::string* stem) {
    if (!r.targets.empty())
      return std::find(r.targets.begin(), r.targets.end(), target) != r.targets.end() && fits(r.target, target, stem);
    // A pattern without a slash fits the name without its directory.
    return r.target.find('/') == std::string::npos ? fits(r.target, path::base(target), stem)
                                                   : fits(r.target, target, stem);
  };
  auto source_of = [&](const PatternRule& r, const std::string& target, const std::string& stem) {
    std::string source = r.source;
    source.replace(source.find('%'), 1, stem);
    // A rule of a base name keeps the target's directory.
    if (r.target.find('/') == std::string::npos && target.find('/') != std::string::npos)
      source = path::dir(target) + "/" + source;
    return source;
  };
  // The names of untold rules fitting `name`.
  auto names_fitting = [&](const std::string& name) {
    size_t n = 0;
    for (const auto& pattern : made) {
      std::string stem;
      if (pattern == name || fits(pattern, name, &stem) || fits(pattern, path::base(name), &stem)) n++;
    }
    return n;
  };
  // True when make may make the file `name` (from d) before reading it as
  // the source of a pattern rule: a rule names it outright or by a
  // variable, a file beside it is one make's own rules make it from
  // (name.sh, version control), a rule read here makes it from a source
  // that is there or may be made, or an untold rule not read here fits it.
  // make uses no match-anything rule for a source, and no rule twice in one
  // chain (`chain`: those used on the way here).
  auto may_be_made = [&](const auto& self, const std::string& name, std::vector<size_t>& chain) -> bool {
    if (chain.size() > 8) return true;
    const std::string at = join(d, name);
    for (const auto& t : m.targets)
      if (t.find('$') != std::string::npos || (t.find('%') == std::string::npos && join(d, t) == at)) return true;
    for (const std::string& beside : {at + ".sh", at + ",v", path::dir(at) + "/RCS", path::dir(at) + "/SCCS",
                                      path::dir(at) + "/s." + path::base(at)})
      if (fs::exists(beside) || is_link(beside)) return true;
    size_t read = 0;
    for (size_t i = 0; i < rules.size(); i++) {
      const PatternRule& r = rules[i];
      std::string stem;
      if (!rule_fits(r, name, &stem)) continue;
      read++;
      if ((r.target == "%" && r.targets.empty()) || std::find(chain.begin(), chain.end(), i) != chain.end()) continue;
      const std::string source = source_of(r, name, stem), source_at = join(d, source);
      if (fs::exists(source_at) || is_link(source_at)) return true;
      chain.push_back(i);
      const bool made_first = self(self, source, chain);
      chain.pop_back();
      if (made_first) return true;
    }
    return names_fitting(name) > read;
  };
  // The targets the rules may make from sources that are there.
  std::set<std::string> targets;
  for (const auto& r : rules) {
    const std::string in = path::dir(r.source);
    const std::string from = in == "." ? d : join(d, in);
    const std::string source_base = r.source.substr(r.source.find('/') == std::string::npos ? 0 : in.size() + 1);
    for (const auto& e : entries_of(from)) {
      std::string stem;
      if (!fits(source_base, e, &stem)) continue;
      std::string target = r.target;
      target.replace(target.find('%'), 1, stem);
      if (r.targets.empty() || std::find(r.targets.begin(), r.targets.end(), target) != r.targets.end())
        targets.insert(target);
    }
  }
  for (const auto& target : targets) {
    if (targets.size() > 256) break;
    const size_t names = names_fitting(target);
    std::optional<std::string> left;
    size_t read = 0;
    bool known = true;
    for (size_t i = 0; i < rules.size(); i++) {
      const PatternRule& r = rules[i];
      std::string stem;
      if (!rule_fits(r, target, &stem)) continue;
      read++;
      const std::string source = source_of(r, target, stem);
      const std::string at = join(d, source);
      // A source make may make first leaves what is not read here; a
      // missing one that no rule makes leaves the rule out.
      std::vector<size_t> chain = {i};
      if (may_be_made(may_be_made, source, chain) || (!is_file(at) && (fs::exists(at) || is_link(at)))) {
        known = false;
        continue;
      }
      if (!is_file(at)) continue;
      std::string why;
      const auto source_text = read_whole(at, &why);
      const auto text =
          source_text ? text_left_by_recipe(recipes_of(r.rule, target, source, stem), source, target, *source_text)
                      : std::nullopt;
      if (!text || (left && *left != *text)) known = false;
      left = text;
    }
    if (known && left && read == names) out[join(d, target)] = *left;
  }
  return out;
}

using MV = MakeVariable;

const std::vector<MakeVariableRow> kMakeVariables = {
    // The programs make's built-in rules run, and the commands they are
    // built into.
    {"AR", MV::Program},
    {"AS", MV::Program},
    {"CC", MV::Program},
    {"CO", MV::Program},
    {"CPP", MV::Program},
    {"CTANGLE", MV::Program},
    {"CWEAVE", MV::Program},
    {"CXX", MV::Program},
    {"F77", MV::Program},
    {"FC", MV::Program},
    {"GET", MV::Program},
    {"LD", MV::Program},
    {"LEX", MV::Program},
    {"LINT", MV::Program},
    {"M2C", MV::Program},
    {"MAKE", MV::Program},
    {"MAKE_COMMAND", MV::Program},
    {"MAKEINFO", MV::Program},
    {"OBJC", MV::Program},
    {"PC", MV::Program},
    {"RM", MV::Program},
    {"TANGLE", MV::Program},
    {"TEX", MV::Program},
    {"TEXI2DVI", MV::Program},
    {"WEAVE", MV::Program},
    {"YACC", MV::Program},
    {"CHECKOUT,v", MV::Program},
    {"COMPILE.C", MV::Program},
    {"COMPILE.F", MV::Program},
    {"COMPILE.S", MV::Program},
    {"COMPILE.c", MV::Program},
    {"COMPILE.cc", MV::Program},
    {"COMPILE.cpp", MV::Program},
    {"COMPILE.def", MV::Program},
    {"COMPILE.f", MV::Program},
    {"COMPILE.m", MV::Program},
    {"COMPILE.mod", MV::Program},
    {"COMPILE.p", MV::Program},
    {"COMPILE.r", MV::Program},
    {"COMPILE.s", MV::Program},
    {"LEX.l", MV::Program},
    {"LEX.m", MV::Program},
    {"LINK.C", MV::Program},
    {"LINK.F", MV::Program},
    {"LINK.S", MV::Program},
    {"LINK.c", MV::Program},
    {"LINK.cc", MV::Program},
    {"LINK.cpp", MV::Program},
    {"LINK.f", MV::Program},
    {"LINK.m", MV::Program},
    {"LINK.o", MV::Program},
    {"LINK.p", MV::Program},
    {"LINK.r", MV::Program},
    {"LINK.s", MV::Program},
    {"LINT.c", MV::Program},
    {"PREPROCESS.F", MV::Program},
    {"PREPROCESS.S", MV::Program},
    {"PREPROCESS.r", MV::Program},
    {"YACC.m", MV::Program},
    {"YACC.y", MV::Program},
    // Words the built-in rules give those programs.
    {"ARFLAGS", MV::Words},
    {"ASFLAGS", MV::Words},
    {"CFLAGS", MV::Words},
    {"COFLAGS", MV::Words},
    {"CPPFLAGS", MV::Words},
    {"CXXFLAGS", MV::Words},
    {"DEFFLAGS", MV::Words},
    {"F77FLAGS", MV::Words},
    {"FFLAGS", MV::Words},
    {"GFLAGS", MV::Words},
    {"LDFLAGS", MV::Words},
    {"LDLIBS", MV::Words},
    {"LFLAGS", MV::Words},
    {"LINTFLAGS", MV::Words},
    {"LOADLIBES", MV::Words},
    {"M2FLAGS", MV::Words},
    {"MAKEINFO_FLAGS", MV::Words},
    {"MODFLAGS", MV::Words},
    {"OBJCFLAGS", MV::Words},
    {"OUTPUT_OPTION", MV::Words},
    {"PFLAGS", MV::Words},
    {"RFLAGS", MV::Words},
    {"SCCS_OUTPUT_OPTION", MV::Words},
    {"TARGET_ARCH", MV::Words},
    {"TARGET_MACH", MV::Words},
    {"TEXI2DVI_FLAGS", MV::Words},
    {"YFLAGS", MV::Words},
    // The shell of the recipes, and what it reads when it starts.
    {"SHELL", MV::Shell},
    {"MAKESHELL", MV::Shell},
    {"BASH_ENV", MV::Startup},
    {"ENV", MV::Startup},
    {"ZDOTDIR", MV::Startup},
    // make's own values (those that change how make reads or runs, such as
    // .SHELLFLAGS, .RECIPEPREFIX, MAKEFLAGS and MAKEFILES, are refused by
    // the reading itself).
    {".FEATURES", MV::Own},
    {".INCLUDE_DIRS", MV::Own},
    {".LIBPATTERNS", MV::Own},
    {".LOADED", MV::Own},
    {".RECIPEPREFIX", MV::Own},
    {".SHELLFLAGS", MV::Own},
    {".VARIABLES", MV::Own},
    {"MAKEFILES", MV::Own},
    {"MAKE_HOST", MV::Own},
    {"MAKE_VERSION", MV::Own},
    {"SUFFIXES", MV::Own},
};

// A word given to a program that starts no command where the recipe's
// shell splices it in and makes the compiler load no program.
bool harmless_make_word(std::string_view w) {
  // The recipe's shell runs what these start: a substitution ($(...),
  // `...`, what $$ leaves), another command (;, |, &&), a redirection.
  if (w.find_first_of("`$;|&<>()\n") != std::string_view::npos) return false;
  if (harmless_compiler_flag(w)) return true;
  static const RE2 kPlain(R"([A-Za-z0-9_+=,.:/@%-]+)");
  if (!RE2::FullMatch(w, kPlain)) return false;
  if (!w.starts_with("-")) return true;  // a file, a library, ar's letters
  static constexpr std::string_view kLoading[] = {"-B",        "-wrapper",  "-fplugin", "-specs",      "--specs",
                                                  "-Wl",       "-Xlinker",  "-fuse-ld", "-plugin",     "--plugin",
                                                  "-iplugin",  "-load",     "-Xclang",  "-Xassembler", "-Xpreprocessor",
                                                  "--sysroot", "-isysroot", "-print",   "-dumpdir",    "-save-temps"};
  for (auto l : kLoading)
    if (w.starts_with(l)) return false;
  return true;
}

// Compiler launchers: the word after one is the program it runs.
bool compiler_launcher(std::string_view w) {
  const std::string b = path::base(std::string(w));
  return b == "ccache" || b == "distcc" || b == "icecc" || b == "sccache";
}

// Programs of the system that run a command or a program text their words
// give (a shell, an interpreter, a wrapper): as a variable's program, what
// they run is the words' choice.
bool runs_given_command(std::string_view w) {
  static const RE2 kCommandRunners(
      R"((ba|da|z|k|mk|c|tc|fi|ya|po)?sh|busybox|env|xargs|nice|nohup|timeout|sudo|doas|su|runuser|setsid|stdbuf|)"
      R"(flock|watch|script|chroot|unshare|nsenter|ionice|chrt|taskset|time|strace|ltrace|gdb|valgrind|)"
      R"((python|pypy|perl|ruby|node|nodejs|php|lua|tclsh|wish|expect|awk|gawk|mawk|nawk|guile|Rscript)[0-9.]*)");
  return RE2::FullMatch(path::base(std::string(w)), kCommandRunners);
}

std::string make_value_unsafe(std::string_view name, MakeVariable kind, std::string_view value) {
  const std::string what = "make given " + std::string(name) + " the floor does not take as harmless";
  if (value.find(kUntoldValue) != std::string_view::npos) return what + " (known only when it runs)";
  const auto words = str::fields(value);
  switch (kind) {
    case MV::Startup: return words.empty() ? "" : what + " (a file its shell reads when it starts)";
    case MV::Shell:
      if (words.size() != 1 || !system_program(words[0])) return what + " (" + std::string(value) + ")";
      if (const std::string b = path::base(words[0]); b != "sh" && b != "bash" && b != "dash")
        return what + " (" + words[0] + ")";
      return "";
    case MV::Words:
      for (const auto& w : words)
        if (!harmless_make_word(w)) return what + " (" + w + ")";
      return "";
    case MV::Program: {
      size_t k = 0;
      // Empty: the built-in rule runs what its other words start with.
      if (words.empty()) return "";
      if (!system_program(words[0]) || runs_given_command(words[0])) return what + " (" + words[0] + ")";
      if (compiler_launcher(words[0])) {
        if (words.size() < 2 || !system_program(words[1]) || runs_given_command(words[1]))
          return what + " (" + std::string(value) + ")";
        k = 1;
      }
      for (k++; k < words.size(); k++)
        if (!harmless_make_word(words[k])) return what + " (" + words[k] + ")";
      return "";
    }
    case MV::Own: return "";
  }
  return "";
}

// The variables that expanding `text` with `m` reaches, through the
// values of those it names, that the makefiles set more than one way (?=,
// +=, a definition in each branch of a conditional) or not at all (make
// takes those from its environment): their names in the order found.
// nullopt when there are more than the floor follows.
std::optional<std::vector<std::string>> many_valued_names(const MakeModel& m, std::string_view text) {
  static const RE2 reference(R"(\$[({]([A-Za-z0-9_.-]+)[:)}])");
  std::vector<std::string> out, seen, queue{std::string(text)};
  while (!queue.empty()) {
    const std::string t = std::move(queue.back());
    queue.pop_back();
    re2::StringPiece in(t.data(), t.size());
    std::string name;
    while (RE2::FindAndConsume(&in, reference, &name)) {
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      if (seen.size() >= 64) return std::nullopt;
      seen.push_back(name);
      if (auto c = m.command_line.find(name); c != m.command_line.end()) {
        queue.push_back(c->second);
        continue;
      }
      auto def = m.defs.find(name);
      const bool unset =
          def == m.defs.end() && name != "CURDIR" && !m.environment.count(name) && !make_builtins().count(name);
      if (unset || m.untold.count(name) || (def != m.defs.end() && def->second.size() > 1)) out.push_back(name);
      if (auto e = m.environment.find(name); def == m.defs.end() && e != m.environment.end())
        queue.push_back(e->second);
      if (auto b = make_builtins().find(name); def == m.defs.end() && b != make_builtins().end())
        queue.push_back(b->second);
      if (def != m.defs.end())
        for (const auto& d : def->second) queue.push_back(d);
    }
  }
  return out;
}

// Each value make may give `name`, a variable the makefiles set more than
// one way: the environment's value (the line's, else the floor's own, which
// make inherits), then each definition in the makefiles' order, each kept
// or left out, joined as += joins them; none kept is make's own value or
// nothing. More values than make can give, never fewer. nullopt where
// they are not all told: a value for some targets only, one the line's
// environment gives known only when it runs, more definitions than the
// floor tries.
std::optional<std::vector<std::string>> possible_values(const MakeModel& m, const std::string& name,
                                                        const LineEnvironment& line_environment) {
  if (m.targeted.count(name)) return std::nullopt;
  std::vector<std::string> pieces;
  bool from_line = false;
  for (const auto& [n, v] : line_environment) {
    if (n != name) continue;
    if (!v) return std::nullopt;
    pieces.push_back(*v);
    from_line = true;
  }
  if (const char* e = std::getenv(name.c_str()); !from_line && e) pieces.emplace_back(e);
  if (auto def = m.defs.find(name); def != m.defs.end())
    pieces.insert(pieces.end(), def->second.begin(), def->second.end());
  if (pieces.size() > 6) return std::nullopt;
  std::string none;
  if (auto b = make_builtins().find(name); b != make_builtins().end()) none = b->second;
  std::vector<std::string> out;
  for (unsigned kept = 0; kept < (1u << pieces.size()); kept++) {
    std::string v;
    for (size_t i = 0; i < pieces.size(); i++)
      if (kept & (1u << i)) v += (v.empty() ? "" : " ") + pieces[i];
    out.push_back(kept == 0 ? none : v);
  }
  return out;
}

// Why a value make may give the variable `name` of `m` is not taken as
// `as` takes it ("" when none is): judged once for each way the variables
// its value reaches may be set (many_valued_names), each of which may give
// any of its possible_values.
std::string make_value_unsafe_each_way(const MakeModel& m, const std::string& name, MakeVariable as,
                                       const LineEnvironment& line_environment) {
  MakeExpander values(m);
  std::string value = values.expand("$(" + name + ")", 0);
  if (values.failed) value = kUntoldValue;
  const std::string why = make_value_unsafe(name, as, value);
  const auto names = many_valued_names(m, "$(" + name + ")");
  if (!names) return make_value_unsafe(name, as, std::string(kUntoldValue));
  if (names->empty()) return why;
  std::vector<std::vector<std::string>> choices;
  size_t ways = 1;
  for (const auto& n : *names) {
    auto each = possible_values(m, n, line_environment);
    if (!each) return why;
    ways *= each->size();
    if (ways > 256) return why;
    choices.push_back(std::move(*each));
  }
  for (size_t way = 0; way < ways; way++) {
    MakeModel one = m;
    size_t at = way;
    for (size_t i = 0; i < names->size(); i++) {
      one.untold.erase((*names)[i]);
      one.defs[(*names)[i]] = {choices[i][at % choices[i].size()]};
      at /= choices[i].size();
    }
    MakeExpander chosen(one);
    std::string v = chosen.expand("$(" + name + ")", 0);
    if (chosen.failed) v = kUntoldValue;
    if (auto w = make_value_unsafe(name, as, v); !w.empty()) return w;
  }
  return "";
}

}  // namespace

const std::vector<MakeVariableRow>& make_variables() { return kMakeVariables; }

std::string make_variable_unsafe(std::string_view name, std::string_view value) {
  for (const auto& r : kMakeVariables)
    if (r.name == name) return make_value_unsafe(name, r.kind, value);
  return "";
}

// The readers' rows, then a row for each program of the build tools.
const std::vector<Runner>& runners() {
  static const std::vector<Runner> all = [] {
    std::vector<Runner> out = kRunners;
    for (const auto& t : build_tools()) {
      for (auto p : t.programs) out.push_back({p, Reader::ProjectCode});
      for (auto p : t.wrappers) out.push_back({p, Reader::ProjectCode});
    }
    return out;
  }();
  return all;
}

const Runner* runner(std::string_view program) {
  for (const auto& r : runners())
    if (program == r.name) return &r;
  for (const auto& r : kRunners)
    if ((r.reader == Reader::PythonModules || r.reader == Reader::NodeModules) && versioned(program, r.name)) return &r;
  if (const BuildTool* t = build_tool(program))
    for (const auto& r : runners())
      if (r.name == t->programs.front()) return &r;
  return nullptr;
}

Reading read_make(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir,
                  const LineEnvironment& line_environment) {
  Reading r;
  for (const char* v : {"MAKEFILES", "MAKEFLAGS", "GNUMAKEFLAGS", "MFLAGS"}) {
    const char* e = std::getenv(v);
    if (e && *e) {
      r.unread = std::string("make reading options or makefiles from its environment (") + v + ")";
      return r;
    }
  }
  MakeModel m;
  std::string d = dir;
  std::vector<std::string> files;
  // Options whose value is the next word when not attached.
  static constexpr std::string_view kLongWithValue[] = {"include-dir", "old-file",   "assume-old",
                                                        "new-file",    "assume-new", "what-if"};
  auto long_is = [](std::string_view given, std::string_view full) {
    return !given.empty() && full.starts_with(given);
  };
  for (size_t i = 0; i < args.size(); i++) {
    if (i < unknown.size() && unknown[i]) {
      r.unread = "make given a word known only when it runs";
      return r;
    }
    const std::string& a = args[i];
    auto next = [&](std::string* out) {
      if (i + 1 >= args.size() || (i + 1 < unknown.size() && unknown[i + 1])) return false;
      *out = args[++i];
      return true;
    };
    if (a == "--") continue;
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::string value;
      const bool attached = eq != std::string::npos;
      if (attached) value = a.substr(eq + 1);
      if (long_is(name, "eval") || long_is(name, "environment-overrides")) {
        r.unread = "make taking its variables or a makefile from outside the makefile";
        return r;
      }
      const bool file = long_is(name, "file") || long_is(name, "makefile");
      const bool directory = long_is(name, "directory");
      if (file || directory) {
        if (!attached && !next(&value)) {
          r.unread = "make given a makefile or a directory known only when it runs";
          return r;
        }
        if (file) files.push_back(value);
        if (directory) d = join(d, value);
        continue;
      }
      for (auto l : kLongWithValue)
        if (long_is(name, l) && !attached) {
          std::string ignored;
          next(&ignored);
        }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); k++) {
        const char ch = a[k];
        if (ch == 'e' || ch == 'E') {
          r.unread = "make taking its variables or a makefile from outside the makefile";
          return r;
        }
        if (ch == 'j' || ch == 'l' || ch == 'O') break;
        if (ch == 'f' || ch == 'C' || ch == 'I' || ch == 'o' || ch == 'W') {
          std::string value = a.substr(k + 1);
          if (value.empty() && !next(&value)) {
            r.unread = "make given a makefile or a directory known only when it runs";
            return r;
          }
          if (ch == 'f') files.push_back(value);
          if (ch == 'C') d = join(d, value);
          break;
        }
      }
      continue;
    }
    const size_t eq = a.find('=');
    if (eq != std::string::npos && eq > 0) {
      std::string name = a.substr(0, eq);
      char op = 0;
      while (!name.empty() && (name.back() == ':' || name.back() == '+' || name.back() == '?' || name.back() == '!')) {
        op = op ? op : name.back();
        name.pop_back();
      }
      if (op == '+' || op == '?' || op == '!' || name.find('$') != std::string::npos) {
        r.unread = "make given a variable the floor cannot read on its command line";
        return r;
      }
      m.command_line[str::trimmed(name)] = a.substr(eq + 1);
    }
  }
  m.dir = d;
  // make's own variables the environment gives: the line's, then the
  // floor's own (which the line's programs inherit). make does not take
  // SHELL from it, and its sh reads ENV only when it is interactive.
  for (const auto& row : kMakeVariables) {
    if (row.kind == MV::Own || row.name == "SHELL" || row.name == "ENV" || row.name == "ZDOTDIR") continue;
    const std::string name(row.name);
    bool set = false;
    for (const auto& [n, v] : line_environment) {
      if (n != name) continue;
      if (!v) {
        r.unread = "make given " + name + " by the line's environment, known only when it runs";
        return r;
      }
      m.environment[name] = *v;
      set = true;
    }
    if (const char* e = std::getenv(name.c_str()); !set && e) m.environment[name] = e;
  }
  // The variables make's rules and shell take programs from, as make will
  // see them once it has read the makefiles.
  // Each value a variable may get is judged on its own: the command
  // line's, else each definition of the makefiles (the first a program,
  // those after it words added to it) and the environment's.
  auto programs_unsafe = [&]() -> std::string {
    for (const auto& row : kMakeVariables) {
      if (row.kind == MV::Own) continue;
      const std::string name(row.name);
      std::vector<std::pair<std::string, bool>> pieces;  // value, judged as words added
      // The command line's (a makefile's override beats it: both are
      // judged), each of the makefiles', and the environment's unless a
      // makefile sets it outright.
      if (auto c = m.command_line.find(name); c != m.command_line.end()) pieces.emplace_back(c->second, false);
      if (auto def = m.defs.find(name); def != m.defs.end())
        for (size_t i = 0; i < def->second.size(); i++) pieces.emplace_back(def->second[i], i > 0);
      if (auto e = m.environment.find(name);
          e != m.environment.end() && !m.command_line.count(name) && (pieces.empty() || m.untold.count(name)))
        pieces.emplace_back(e->second, false);
      for (const auto& [piece, added] : pieces) {
        MakeModel one = m;
        one.command_line.erase(name);
        one.untold.erase(name);
        one.defs[name] = {piece};
        const MakeVariable as = added && row.kind == MV::Program ? MV::Words : row.kind;
        if (auto why = make_value_unsafe_each_way(one, name, as, line_environment); !why.empty()) return why;
      }
    }
    return "";
  };
  if (files.empty()) {
    for (const char* n : {"GNUmakefile", "makefile", "Makefile"})
      if (fs::exists(d + "/" + n)) {
        files.emplace_back(n);
        break;
      }
    // No makefile: make has only its own rules.
    if (files.empty()) {
      r.unread = programs_unsafe();
      return r;
    }
  }
  for (const auto& given : files) {
    const std::string p = join(d, given);
    // Named from the directory make was started in, where it is under it.
    const std::string f = p.starts_with(path::clean(dir) + "/") ? p.substr(path::clean(dir).size() + 1) : p;
    r.unread = given == "-" ? "make reading a makefile the floor cannot read (" + f + ")"
                            : read_makefile_into(p, f, "make reading a makefile", m);
    if (!r.unread.empty()) return r;
  }
  // Files the makefiles include: read when they exist and make has no way
  // to make them again first; their names with the variables defined so far.
  for (size_t next = 0, read = 0, named = 0; next < m.includes.size(); next++) {
    const auto [names, origin, optional] = m.includes[next];
    MakeExpander naming(m);
    const std::string expanded = naming.expand(names, 0);
    if (naming.failed || expanded.find(kUntoldValue) != std::string::npos) {
      r.unread = "a makefile including a file named only when make runs (" + origin + ")";
      return r;
    }
    for (const auto& name : str::fields(expanded)) {
      const std::string p = join(d, name);
      const std::string f = p.starts_with(path::clean(dir) + "/") ? p.substr(path::clean(dir).size() + 1) : p;
      if (++named > 1024) {
        r.unread = "a makefile including more files than the floor reads (" + origin + ")";
        return r;
      }
      if (may_be_remade(m, d, name)) {
        r.unread = "a makefile including a file make may make again (" + f + ")";
        return r;
      }
      // A missing file make does not have to read (no rule of the
      // makefiles or of make's own makes it first).
      if (optional && !fs::exists(p) && !is_link(p)) continue;
      if (++read > 64) {
        r.unread = "a makefile including more files than the floor reads (" + origin + ")";
        return r;
      }
      r.unread = read_makefile_into(p, f, "a makefile including a file", m);
      if (!r.unread.empty()) return r;
    }
  }
  // The shell make runs recipes with.
  if (auto it = m.defs.find("SHELL"); it != m.defs.end() || m.command_line.count("SHELL")) {
    std::vector<std::string> values = it != m.defs.end() ? it->second : std::vector<std::string>{};
    if (auto c = m.command_line.find("SHELL"); c != m.command_line.end()) values = {c->second};
    for (const auto& v : values) {
      const std::string b = path::base(str::trimmed(v));
      if (b != "sh" && b != "bash" && b != "dash") {
        r.unread = "a makefile running its recipes with another program (SHELL)";
        return r;
      }
    }
  }
  r.unread = programs_unsafe();
  if (!r.unread.empty()) return r;
  // Options a makefile gives make itself: only those that change no file
  // read and no variable (a word without a dash is a cluster of letters).
  for (const char* v : {"MAKEFILES", "MAKEFLAGS", "GNUMAKEFLAGS", "MFLAGS", "MAKEOVERRIDES"}) {
    auto it = m.defs.find(v);
    if (it == m.defs.end()) continue;
    static const RE2 harmless(
        R"(\s*((-?[rRsSkiwnqt]+|-j[0-9]*|--(no-print-directory|print-directory|silent|quiet|no-builtin-rules|)"
        R"(no-builtin-variables|warn-undefined-variables|keep-going|jobs(=[0-9]+)?))\s*)*)");
    for (const auto& value : it->second)
      if (std::string(v) == "MAKEFILES" || std::string(v) == "MAKEOVERRIDES" || !RE2::FullMatch(value, harmless)) {
        r.unread = std::string("a makefile giving make options the floor does not follow (") + v + ")";
        return r;
      }
  }
  r.made_patterns = made_by_untold_rules(m);
  MakeExpander ex(m);
  // The variables recipes find in their environment, as the line that
  // sets them: a command word or a shell's text taken from one is then a
  // value of the line.
  std::string environment;
  {
    std::set<std::string, std::less<>> names = m.exported;
    for (const auto& [name, values] : m.defs)
      if (m.export_all || std::getenv(name.c_str())) names.insert(name);
    for (const auto& [name, value] : m.command_line) names.insert(name);
    for (const auto& name : names) {
      if (!shell_name(name) || (!m.defs.count(name) && !m.command_line.count(name))) continue;
      std::string value = ex.expand("$(" + name + ")", 0);
      std::string quoted = "'";
      for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      environment += name + "=" + quoted + "'; ";
    }
  }
  // A rule's automatic variables for each of its targets (make runs its
  // recipe for whichever is wanted).
  auto automatic_of = [&](int rule) {
    std::vector<MakeExpander::Automatic> out;
    if (rule < 0 || m.rules[rule].targets.empty()) return out;
    const auto& rl = m.rules[rule];
    for (const auto& target : rl.targets) {
      MakeExpander::Automatic a;
      a.target = target;
      // Prerequisites as written, unless make finds them elsewhere or
      // other rules of the target add to them.
      size_t headers = 0;
      for (const auto& other : m.rules)
        for (const auto& t : other.targets) headers += t == target;
      a.prerequisites_known = rl.prerequisites_known && !m.prerequisites_searched && headers == 1;
      a.prerequisites = rl.prerequisites;
      a.order_only = rl.order_only;
      // The stem of an explicit rule: the target less a suffix make
      // knows, or nothing.
      static constexpr std::string_view kSuffixes[] = {
          ".out", ".a",   ".ln",      ".o",    ".c",      ".cc", ".C",  ".cpp", ".p",   ".f",   ".F", ".m",
          ".r",   ".y",   ".l",       ".ym",   ".yl",     ".s",  ".S",  ".mod", ".sym", ".def", ".h", ".info",
          ".dvi", ".tex", ".texinfo", ".texi", ".txinfo", ".w",  ".ch", ".web", ".sh",  ".elc", ".el"};
      a.stem_known = !m.own_suffixes;
      for (auto suffix : kSuffixes)
        if (target.size() > suffix.size() && target.ends_with(suffix)) {
          a.stem = target.substr(0, target.size() - suffix.size());
          break;
        }
      out.push_back(std::move(a));
    }
    return out;
  };
  r.left_by_rules = left_by_pattern_rules(
      m, d, r.made_patterns,
      [&](int rule, const std::string& target, const std::string& source, const std::string& stem) {
        MakeExpander::Automatic a;
        a.target = target;
        a.prerequisites = source;
        a.prerequisites_known = true;
        a.stem = stem;
        a.stem_known = true;
        std::vector<std::string> out;
        for (const auto& rc : m.recipes) {
          if (rc.rule != rule) continue;
          MakeExpander own(m);
          own.automatic = &a;
          const std::string expanded = own.expand(rc.text, 0);
          // A line no copy reads as one: the text left is not told.
          if (own.failed || expanded.find(kUntoldValue) != std::string::npos) return std::vector<std::string>{"false"};
          for (auto& line : recipe_lines(expanded)) out.push_back(std::move(line));
        }
        return out;
      });
  std::string one;
  struct Line {
    std::string expanded, origin, target;  // target: the file it makes ("" when not told)
  };
  std::vector<Line> lines;
  for (const auto& [recipe, origin, rule] : m.recipes) {
    auto contexts = automatic_of(rule);
    std::set<std::string, std::less<>> seen;
    for (size_t c = 0; c < std::max<size_t>(contexts.size(), 1); c++) {
      ex.automatic = contexts.empty() ? nullptr : &contexts[c];
      std::string expanded = ex.expand(recipe, 0);
      ex.automatic = nullptr;
      if (ex.failed) {
        r.unread = "a makefile whose recipes the floor cannot expand (" + origin + ")";
        return r;
      }
      if (!contexts.empty()) {
        std::string& made = r.made_by[join(d, contexts[c].target)];
        for (const auto& line : recipe_lines(expanded)) made += environment + line + "\n";
      }
      std::string target = contexts.empty() ? "" : join(d, contexts[c].target);
      if (seen.insert(target + '\n' + expanded).second)
        lines.push_back({std::move(expanded), origin, std::move(target)});
    }
  }
  // The files each target is made after: the prerequisites, order-only
  // too, of every rule naming it.
  std::map<std::string, std::vector<std::string>, std::less<>> after;
  for (const auto& rl : m.rules)
    for (const auto& t : rl.targets)
      for (const auto& w : str::fields(rl.prerequisites + " " + rl.order_only)) after[join(d, t)].push_back(join(d, w));
  // The recipes make may run before one of `target`'s: those of the files
  // it is made after that are there now, theirs first (make rewrites one
  // older than what it is made from). A recipe then runs what they leave
  // (a script they rewrite, however it is run); a missing one a recipe
  // runs is judged where it is run.
  constexpr size_t kMaxMadeBefore = 200;
  size_t made_before_count = 0;
  auto made_before = [&](const std::string& target) {
    std::string out;
    made_before_count = 0;
    std::set<std::string, std::less<>> visited{target};
    auto visit = [&](const auto& self, const std::string& t) -> void {
      auto a = after.find(t);
      if (a == after.end()) return;
      for (const auto& pre : a->second) {
        if (!visited.insert(pre).second) continue;
        self(self, pre);
        if (auto made = r.made_by.find(pre); made != r.made_by.end() && (fs::exists(pre) || is_link(pre))) {
          made_before_count++;
          out += made->second;
        }
      }
    };
    visit(visit, target);
    return out;
  };
  for (const auto& [expanded, origin, target] : lines) {
    const std::string before = target.empty() ? "" : made_before(target);
    if (made_before_count > kMaxMadeBefore) {
      r.unread = "a makefile making more files before its recipes than the floor follows (" + origin + ")";
      return r;
    }
    const std::string first = before.empty() ? "" : "(\n" + before + ")\n";
    // A variable holding several lines makes several recipe lines.
    std::vector<std::string> pieces;
    std::string cur;
    for (size_t i = 0; i < expanded.size(); i++) {
      if (expanded[i] == '\n' && !odd_backslashes_at_end(cur)) {
        pieces.push_back(cur);
        cur.clear();
        continue;
      }
      cur.push_back(expanded[i]);
    }
    pieces.push_back(cur);
    for (const auto& p : pieces) {
      const std::string line = without_recipe_prefixes(p);
      if (str::trimmed(line).empty()) continue;
      if (m.one_shell) {
        one += first + line + "\n";
      } else {
        r.texts.push_back({Text::ShellLine, first + environment + line, d, origin});
      }
    }
  }
  if (m.one_shell && !one.empty()) r.texts.push_back({Text::ShellLine, environment + one, d, files.front()});
  return r;
}

// ---- npm, yarn, pnpm ----

namespace {

// Settings of a package manager that make it run another program than the
// scripts it is given: a shell of its choice, options for every node it
// starts, a release of itself or plugins kept in the project.
struct ManagerSetting {
  std::string_view file;
  std::string_view key;  // empty: the file's presence
};

constexpr ManagerSetting kManagerSettings[] = {
    {".npmrc", "script-shell"},
    {".npmrc", "node-options"},
    {".npmrc", "onload-script"},
    {".npmrc", "shell"},
    {".npmrc", "globalconfig"},
    {".npmrc", "userconfig"},
    {".yarnrc", "yarn-path"},
    {".yarnrc.yml", "yarnPath"},
    // Programs npm starts for a subcommand: docs, edit, help, git ones, node-gyp.
    {".npmrc", "browser"},
    {".npmrc", "editor"},
    {".npmrc", "viewer"},
    {".npmrc", "git"},
    {".npmrc", "node-gyp"},
    // The program npm init runs to make a package.json.
    {".npmrc", "init-module"},
    {".npmrc", "init.module"},
    {".yarnrc.yml", "plugins"},
    {".pnpmfile.cjs", ""},
    {"pnpmfile.js", ""},
    {"binding.gyp", ""},
};

// npm's options that carry a program, a program's options, another file
// of settings, the directory npm works in or the packages it runs. npm
// takes an option word that begins exactly one of its option names as that
// option ("--script-sh" is --script-shell), with one dash or two: a word
// that begins one of these is judged as it.
constexpr std::string_view kNpmJudgedOptions[] = {
    "script-shell",
    "shell",
    "node-options",
    "userconfig",
    "globalconfig",
    "browser",
    "editor",
    "viewer",
    "git",
    "node-gyp",
    "init-module",
    "init.module",
    "call",
    "prefix",
    "workspace",
    "workspaces",
    "include-workspace-root",
};

// npm's own options whose names begin one of kNpmJudgedOptions: given
// whole, they are themselves.
constexpr std::string_view kNpmShorterOptions[] = {"global", "ca", "include"};

// The option of kNpmJudgedOptions an npm word may mean (whole or
// abbreviated); "" for another word. A lone letter after one dash is a
// short option, "--no-NAME" only turns one off.
std::string_view npm_judged_option(std::string_view w) {
  if (!w.starts_with("-") || w == "-" || w == "--") return "";
  const bool one_dash = !w.starts_with("--");
  std::string_view name = w.substr(one_dash ? 1 : 2);
  name = name.substr(0, name.find('='));
  if (name.empty() || (one_dash && name.size() == 1) || name.starts_with("no-")) return "";
  for (auto o : kNpmShorterOptions)
    if (name == o) return "";
  for (auto o : kNpmJudgedOptions)
    if (o.starts_with(name)) return o;
  return "";
}

// The settings file's keys (NAME=VALUE lines) that npm_judged_option
// takes; "" when none.
std::string npmrc_judged_key(std::string_view text) {
  for (const auto& line : str::split(text, "\n")) {
    std::string_view key = str::trim_space(line);
    key = str::trim_space(key.substr(0, key.find('=')));
    if (key.empty() || key[0] == '#' || key[0] == ';') continue;
    // The prefix it sets is that of global installs, not the project's.
    if (const auto o = npm_judged_option("--" + std::string(key)); !o.empty() && o != "prefix") return std::string(key);
  }
  return "";
}

// True when the package manager's subcommand installs or rebuilds
// packages (yarn with none installs).
bool installs(const std::vector<std::string>& args) {
  static constexpr std::string_view kInstalling[] = {"install",
                                                     "i",
                                                     "in",
                                                     "ins",
                                                     "inst",
                                                     "insta",
                                                     "instal",
                                                     "isnt",
                                                     "isnta",
                                                     "isntal",
                                                     "isntall",
                                                     "ci",
                                                     "clean-install",
                                                     "ic",
                                                     "install-clean",
                                                     "isntall-clean",
                                                     "install-test",
                                                     "it",
                                                     "install-ci-test",
                                                     "cit",
                                                     "rebuild",
                                                     "rb",
                                                     "update",
                                                     "up",
                                                     "upgrade",
                                                     "udpate",
                                                     "add",
                                                     "link",
                                                     "ln",
                                                     "dedupe",
                                                     "ddp",
                                                     "prune"};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--prefix" || a == "-C" || a == "--dir" || a == "--cwd") {
      i++;
      continue;
    }
    if (a.starts_with("-")) continue;
    for (auto k : kInstalling)
      if (a == k) return true;
    return false;
  }
  return true;
}

std::string manager_setting_found(const std::string& dir) {
  for (const auto& s : kManagerSettings) {
    const std::string p = dir + "/" + std::string(s.file);
    if (!fs::exists(p)) continue;
    if (s.key.empty()) return std::string(s.file);
    std::string why;
    auto text = read_whole(p, &why);
    if (!text || text->find(s.key) != std::string::npos) return std::string(s.file) + " " + std::string(s.key);
    if (s.file == ".npmrc")
      if (std::string key = npmrc_judged_key(*text); !key.empty()) return ".npmrc " + key;
  }
  return "";
}

std::string script_program_line(const std::string& at, const std::filesystem::path& modules, std::string* why);

// A program of node_modules/.bin as the line that runs it: the file its
// links lead to, which must stay inside the project's node_modules, run by
// node (a "#!/usr/bin/env node" script) or sh (a "#!/bin/sh" one). Empty,
// with `why` set, for anything else.
std::string bin_program_line(const std::string& root, const std::string& name, std::string* why) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const stdfs::path modules = stdfs::path(root) / "node_modules";
  if (stdfs::is_symlink(modules, ec) || stdfs::is_symlink(modules / ".bin", ec)) {
    *why = "is kept outside the project";
    return "";
  }
  const std::string inside = stdfs::canonical(modules, ec).string();
  if (ec || inside.empty()) {
    *why = "cannot be read";
    return "";
  }
  auto within = [&](const stdfs::path& p) {
    std::error_code e;
    const std::string real = (stdfs::weakly_canonical(p.parent_path(), e) / p.filename()).lexically_normal().string();
    return !e && real.starts_with(inside + "/") ? real : std::string();
  };
  std::string at = within(modules / ".bin" / name);
  for (int hops = 0; !at.empty() && stdfs::is_symlink(at, ec); hops++) {
    const stdfs::path target = stdfs::read_symlink(at, ec);
    if (ec || hops >= 16) {
      at.clear();
      break;
    }
    at = within(target.is_absolute() ? target : stdfs::path(at).parent_path() / target);
  }
  if (at.empty()) {
    *why = "leads outside node_modules";
    return "";
  }
  return script_program_line(at, modules, why);
}

// A program file of a package (`at`, its real path) as the line that runs
// it, as bin_program_line tells; `modules`: the project's node_modules.
std::string script_program_line(const std::string& at, const std::filesystem::path& modules, std::string* why) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  if (!stdfs::is_regular_file(at, ec)) {
    *why = "is not a file";
    return "";
  }
  auto text = read_whole(at, why);
  if (!text) return "";
  const std::string first = text->substr(0, text->find('\n'));
  // The program the system runs it with; a command found on the path may
  // be one of node_modules/.bin too.
  static const RE2 shebang(R"(#!\s*(/usr/bin/env\s+|/usr/bin/|/usr/local/bin/|/bin/)(node|nodejs|sh|bash|dash)\s*)");
  std::string how, program;
  if (!RE2::FullMatch(first, shebang, &how, &program)) {
    *why = "is not a node or shell script the floor reads";
    return "";
  }
  if (how.starts_with("/usr/bin/env") &&
      (stdfs::exists(modules / ".bin" / program, ec) || stdfs::is_symlink(modules / ".bin" / program, ec))) {
    *why = "runs with a program of node_modules/.bin";
    return "";
  }
  std::string quoted = "'";
  for (char c : at) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return (program == "node" || program == "nodejs" ? "node " : "sh ") + quoted;
}

}  // namespace

namespace {

// The install scripts of a package (its package.json `doc`, in `pkg`),
// judged as lines run there; false, with r.unread set, where they cannot
// be read. `where`: the package's place as the reason tells it.
bool add_install_scripts(const nlohmann::json& doc, const std::string& pkg, std::string_view where,
                         const std::string& shown, const std::string& name, Reading& r) {
  auto scripts = doc.find("scripts");
  if (scripts == doc.end()) return true;
  const std::string unreadable =
      "a package of " + std::string(where) + " whose scripts the floor cannot read (" + name + ")";
  if (!scripts->is_object()) {
    r.unread = unreadable;
    return false;
  }
  for (const char* s : {"preinstall", "install", "postinstall", "prepare"}) {
    auto it = scripts->find(s);
    if (it == scripts->end()) continue;
    if (!it->is_string()) {
      r.unread = unreadable;
      return false;
    }
    r.texts.push_back({Text::ShellLine, it->get<std::string>(), pkg, shown + " script " + s});
  }
  return true;
}

}  // namespace

namespace {

// The package a word names as npx and npm exec take it (@scope/name,
// name@version, @scope/name@version), "" for another word.
std::string package_spec_name(std::string_view w) {
  if (w.empty() || w[0] == '-' || w.find_first_of("=$'\"") != std::string_view::npos) return "";
  const size_t at = w.find('@', 1);
  const std::string_view name = w.substr(0, at);
  const bool scoped = name.starts_with("@");
  if (!scoped && at == std::string_view::npos) return "";
  // @scope/name: one slash, both parts given; name: none.
  const size_t slash = name.find('/');
  if (scoped ? (slash == std::string_view::npos || slash < 2 || slash + 1 == name.size() ||
                name.find('/', slash + 1) != std::string_view::npos)
             : (name.empty() || slash != std::string_view::npos))
    return "";
  if (name == "." || name == "..") return "";
  return std::string(name);
}

// Adds to `words` the program names each package `words` names in the
// npx spelling gives in its package.json (its "bin"), where that package
// is one of root's node_modules; false, with `why`, where that
// package.json cannot be read or a program of it is missing from
// node_modules/.bin.
bool add_package_bins(const std::string& root, std::vector<std::string>& words, std::string* why) {
  std::vector<std::string> added;
  for (const auto& w : words) {
    const std::string name = package_spec_name(w);
    if (name.empty()) continue;
    const std::string pkg = root + "/node_modules/" + name;
    if (!fs::exists(pkg) && !is_link(pkg)) continue;  // fetched from elsewhere: no code of the project
    std::string unreadable;
    auto text = is_file(pkg + "/package.json") ? read_whole(pkg + "/package.json", &unreadable) : std::nullopt;
    auto doc = text ? json::parse(*text) : json::parse("");
    const std::string cannot = "a package runner given a package of node_modules the floor cannot read (" + w + ")";
    if (!doc.ok() || !doc->is_object()) {
      *why = cannot;
      return false;
    }
    auto bin = doc->find("bin");
    std::vector<std::string> names;
    auto dirs = doc->find("directories");
    if (bin == doc->end() && dirs != doc->end() && (!dirs->is_object() || dirs->contains("bin"))) {
      // Every file of that directory is a program of the package.
      *why = "a package runner given a package whose programs are a directory of it (" + w + ")";
      return false;
    }
    if (bin == doc->end()) {
      continue;  // no program: npx runs none of it
    } else if (bin->is_string()) {
      names.push_back(name.substr(name.find('/') + 1));
    } else if (bin->is_object()) {
      for (const auto& [b, v] : bin->items()) names.push_back(b);
    } else {
      *why = cannot;
      return false;
    }
    for (const auto& b : names) {
      if (b.empty() || b.find('/') != std::string::npos || b == "." || b == "..") {
        *why = cannot;
        return false;
      }
      if (!fs::exists(root + "/node_modules/.bin/" + b) && !is_link(root + "/node_modules/.bin/" + b)) {
        *why = "a package runner running a program of node_modules missing from node_modules/.bin (" + w + ")";
        return false;
      }
      added.push_back(b);
    }
  }
  words.insert(words.end(), added.begin(), added.end());
  return true;
}

// The package manager's subcommand: its first word past its options
// (and the directory they give); "" when there is none.
size_t subcommand_at(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--prefix" || a == "-C" || a == "--dir" || a == "--cwd") {
      i++;
      continue;
    }
    if (!a.starts_with("-")) return i;
  }
  return args.size();
}

// npm init, create and innit given a package (x, @s, @s/x, each with a
// version or none) run the initializer package's program as npm exec runs
// it: create-x, @s/create, @s/create-x. The words that npm exec spelling
// names, with the program name the package is expected to give; none for
// another subcommand.
std::vector<std::string> initializer_words(const std::vector<std::string>& args) {
  const size_t sub = subcommand_at(args);
  if (sub >= args.size() || !(args[sub] == "init" || args[sub] == "create" || args[sub] == "innit")) return {};
  for (size_t i = sub + 1; i < args.size(); i++) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w.starts_with("-")) continue;
    const size_t at = w.find('@', 1);
    const std::string name = w.substr(0, at);
    const std::string version = at == std::string::npos ? "latest" : w.substr(at + 1);
    std::string pkg, program;
    if (name.starts_with("@")) {
      const size_t slash = name.find('/');
      program = slash == std::string::npos ? "create" : "create-" + name.substr(slash + 1);
      pkg = name.substr(0, slash) + "/" + program;
    } else {
      program = "create-" + name;
      pkg = program;
    }
    return {pkg + "@" + version, program};
  }
  return {};
}

// The programs a package gives (its package.json "bin") as name and file
// of the package; nullopt, with `why`, where they cannot be told.
std::optional<std::vector<std::pair<std::string, std::string>>> package_programs(const std::string& pkg,
                                                                                 std::string* why) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!is_file(pkg + "/package.json")) return out;
  std::string unreadable;
  auto text = read_whole(pkg + "/package.json", &unreadable);
  auto doc = text ? json::parse(*text) : json::parse("");
  if (!doc.ok() || !doc->is_object()) {
    *why = "whose package.json the floor cannot parse";
    return std::nullopt;
  }
  auto bin = doc->find("bin");
  auto dirs = doc->find("directories");
  if (bin == doc->end()) {
    if (dirs != doc->end() && (!dirs->is_object() || dirs->contains("bin"))) {
      *why = "whose programs are a directory of it";
      return std::nullopt;
    }
    return out;
  }
  if (bin->is_string()) {
    auto name = doc->find("name");
    if (name == doc->end() || !name->is_string()) {
      *why = "whose program has no name the floor can read";
      return std::nullopt;
    }
    const std::string n = name->get<std::string>();
    out.emplace_back(n.substr(n.find('/') + 1), bin->get<std::string>());
  } else if (bin->is_object()) {
    for (const auto& [b, v] : bin->items()) {
      if (!v.is_string()) {
        *why = "whose programs the floor cannot read";
        return std::nullopt;
      }
      out.emplace_back(b, v.get<std::string>());
    }
  } else {
    *why = "whose programs the floor cannot read";
    return std::nullopt;
  }
  return out;
}

// The path a dependency's spec names a package of the project's own tree by
// (file:, link:, portal:, or a path itself); nullopt for a version or an
// address, a package from elsewhere.
std::optional<std::string> local_package_path(const nlohmann::json& spec) {
  if (!spec.is_string()) return std::nullopt;
  const std::string given = spec.get<std::string>();
  std::string at = given;
  for (const char* scheme : {"file:", "link:", "portal:"})
    if (at.starts_with(scheme)) at = at.substr(std::string_view(scheme).size());
  if (at == given && !at.starts_with("./") && !at.starts_with("../") && !at.starts_with("/") && !at.starts_with("~"))
    return std::nullopt;
  return at;
}

// The directories of the packages whose programs installing or rebuilding
// links into node_modules/.bin: those node_modules holds and those the
// project's package.json (`doc`) names by a path. False, with `why`, where
// the floor cannot tell them.
bool linked_packages(const std::string& root, const nlohmann::json& doc, std::vector<std::string>& out,
                     std::string* why) {
  for (const auto& e : entries_of(root + "/node_modules")) {
    if (e.starts_with(".")) continue;
    if (e.starts_with("@")) {
      for (const auto& n : entries_of(root + "/node_modules/" + e))
        out.push_back(root + "/node_modules/" + e + "/" + n);
    } else {
      out.push_back(root + "/node_modules/" + e);
    }
  }
  for (const char* field : {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
    auto deps = doc.find(field);
    if (deps == doc.end()) continue;
    if (!deps->is_object()) {
      *why = "a package.json whose dependencies the floor cannot read";
      return false;
    }
    for (const auto& [name, spec] : deps->items()) {
      const auto local = local_package_path(spec);
      if (!local) continue;  // a version or an address: a package from elsewhere
      const std::string& at = *local;
      if (at.starts_with("~")) {
        *why = "a package.json naming a package in the home directory (" + name + ")";
        return false;
      }
      out.push_back(at.starts_with("/") ? path::clean(at) : path::clean(root + "/" + at));
    }
  }
  if (out.size() > 5000) {
    *why = "a package manager linking the programs of more packages than the floor reads";
    return false;
  }
  return true;
}

// The programs of the packages linked_packages gives that `words` may
// run, each judged as the line running its file; false, with r.unread,
// where one cannot be read.
bool linked_programs(const std::string& root, const nlohmann::json& doc, const std::vector<std::string>& words,
                     Reading& r) {
  namespace stdfs = std::filesystem;
  std::set<std::string, std::less<>> wanted;
  for (const auto& w : words)
    if (!w.empty() && w.find_first_of("/=$'\"") == std::string::npos && w[0] != '-' && w != "." && w != "..")
      wanted.insert(w);
  std::vector<std::string> packages;
  std::string why;
  if (!linked_packages(root, doc, packages, &why)) {
    r.unread = why;
    return false;
  }
  std::error_code ec;
  const std::string inside = stdfs::canonical(root, ec).string();
  size_t judged = 0;
  for (const auto& pkg : packages) {
    const std::string shown = pkg.starts_with(root + "/") ? pkg.substr(root.size() + 1) : pkg;
    auto programs = package_programs(pkg, &why);
    if (!programs) {
      r.unread = "a package manager linking the programs of a package " + why + " (" + shown + ")";
      return false;
    }
    for (const auto& [name, file] : *programs) {
      if (!wanted.contains(name)) continue;
      const std::string cannot = "a package script running a program a package manager links first that ";
      std::error_code e;
      const std::string real = stdfs::weakly_canonical(stdfs::path(pkg) / file, e).string();
      if (e || inside.empty() || !real.starts_with(inside + "/")) {
        r.unread = cannot + "leads outside the project (" + name + ")";
        return false;
      }
      std::string line_why;
      const std::string line = script_program_line(real, stdfs::path(root) / "node_modules", &line_why);
      if (line.empty() || ++judged > kMaxBinPrograms) {
        r.unread = line.empty() ? cannot + line_why + " (" + name + ")"
                                : "a package script running more programs of node_modules/.bin than the floor reads";
        return false;
      }
      r.texts.push_back({Text::ShellLine, line, root, shown + " program " + name});
    }
  }
  return true;
}

}  // namespace

bool package_manager_links_programs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (!a.starts_with("-") && installs({a})) return true;
  }
  return false;
}

bool package_manager_writes_manifest(const std::vector<std::string>& args) {
  bool pkg = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (pkg && (a == "set" || a == "delete" || a == "fix")) return true;
    // npm takes a command's unambiguous abbreviation (pk) for it.
    pkg = pkg || (a.size() >= 2 && std::string_view("pkg").starts_with(a));
  }
  return false;
}

std::vector<std::string_view> npm_judged_options() {
  return {std::begin(kNpmJudgedOptions), std::end(kNpmJudgedOptions)};
}

std::vector<std::string_view> npm_shorter_options() {
  return {std::begin(kNpmShorterOptions), std::end(kNpmShorterOptions)};
}

Reading read_package_scripts(const std::vector<std::string>& args, const std::vector<bool>& unknown,
                             const std::string& dir, bool programs_linked_first) {
  // Installing or rebuilding links the programs of the packages it puts in
  // place, which the scripts it runs, or a later command, may run.
  const bool relinked = programs_linked_first || package_manager_links_programs(args);
  Reading r;
  std::string d = dir;
  bool past_options = false;
  for (size_t i = 0; i < args.size(); i++) {
    if (i < unknown.size() && unknown[i]) {
      r.unread = "a package manager given a word known only when it runs";
      return r;
    }
    const std::string& a = args[i];
    const size_t eq = a.find('=');
    const std::string opt = a.substr(0, eq);
    // Other packages' scripts: workspaces, recursive runs, filters.
    if (opt == "-w" || opt == "-ws" || opt == "-r" || opt == "-F" || opt.starts_with("--workspace") ||
        opt == "--recursive" || opt == "--filter" || opt == "--include-workspace-root") {
      r.unread = "a package manager running the scripts of other packages";
      return r;
    }
    // Settings that run scripts by another program, or read another file
    // of settings.
    // npm's options as npm reads them, abbreviated or with one dash (a
    // script's own words, after "--", are not npm's); given whole, those
    // read below.
    if (const std::string_view o = npm_judged_option(a);
        !o.empty() && !past_options && (opt != "--" + std::string(o) || o == "call" || o == "init.module")) {
      r.unread = "a package manager given an option that runs another program or reads other settings (" + opt +
                 " is --" + std::string(o) + ")";
      return r;
    }
    if (a == "--") past_options = true;
    for (std::string_view o :
         {"--script-shell", "--shell", "--node-options", "--userconfig", "--globalconfig", "--onload-script",
          "--yarn-path", "--browser", "--editor", "--viewer", "--git", "--node-gyp"})
      if (opt == o) {
        r.unread = "a package manager told to run its scripts by another program (" + opt + ")";
        return r;
      }
    if (opt == "--prefix" || opt == "-C" || opt == "--dir" || opt == "--cwd") {
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size() && !(i + 1 < unknown.size() && unknown[i + 1])) {
        value = args[++i];
      } else {
        r.unread = "a package manager given a directory known only when it runs";
        return r;
      }
      d = join(d, value);
    }
  }
  // A package of the project's tree named on the line (npm install ./d,
  // npm pack file:d, npx ./d) runs its own scripts or programs, which this
  // reading does not follow; so do explore, edit and an init module.
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") break;  // the script's own arguments
    if (a == "--prefix" || a == "-C" || a == "--dir" || a == "--cwd") {
      i++;
      continue;
    }
    if (i < unknown.size() && unknown[i]) continue;
    if (a == "." || a.starts_with("./") || a.starts_with("../") || a.starts_with("/") || a.starts_with("~") ||
        a.starts_with("file:") || a.starts_with("link:") || a == "explore" || a == "edit" ||
        a.starts_with("--init-module")) {
      r.unread = "a package manager running a package of the project's tree (" + a + ")";
      return r;
    }
  }
  // The package is the nearest directory up the tree with a package.json.
  std::string root;
  for (std::string at = path::clean(d);; at = path::dir(at)) {
    if (is_file(at + "/package.json")) {
      root = at;
      break;
    }
    if (at == "/" || at.empty() || at == ".") break;
  }
  // No package.json: npx and npm exec still run a program of
  // node_modules/.bin here, read below as a package's scripts' are.
  const bool bare = root.empty();
  if (bare) {
    if (!fs::is_dir(d + "/node_modules/.bin") && !(relinked && fs::is_dir(d + "/node_modules"))) {
      // npm init still reads the directory's settings (its init-module).
      if (auto s = manager_setting_found(d); s.starts_with(".npmrc"))
        r.unread = "a package manager set by the project to run another program (" + s + ")";
      return r;
    }
    root = path::clean(d);
  }
  for (const auto& where : {root, d}) {
    if (auto s = manager_setting_found(where); !s.empty()) {
      r.unread = "a package manager set by the project to run another program (" + s + ")";
      return r;
    }
  }
  const std::string origin = root + "/package.json";
  std::string why;
  auto text = bare ? std::optional<std::string>("{}") : read_whole(origin, &why);
  if (!text) {
    r.unread = "a package.json that " + why;
    return r;
  }
  auto doc = json::parse(*text);
  if (!doc.ok() || !doc->is_object()) {
    r.unread = "a package.json the floor cannot parse";
    return r;
  }
  if (doc->contains("workspaces")) {
    r.unread = "a package manager running the scripts of other packages";
    return r;
  }
  if (auto it = doc->find("scripts"); it != doc->end()) {
    if (!it->is_object()) {
      r.unread = "a package.json whose scripts the floor cannot read";
      return r;
    }
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) {
        r.unread = "a package.json whose scripts the floor cannot read";
        return r;
      }
      r.texts.push_back({Text::ShellLine, value.get<std::string>(), root, "package.json script " + name});
    }
  }
  // Scripts and npx find the programs of node_modules/.bin first: each is
  // judged as the line running the file it leads to.
  {
    std::vector<std::string> words = args;
    for (auto& w : initializer_words(args)) words.push_back(w);
    for (const auto& t : r.texts)
      for (auto& w : str::fields(t.text)) words.push_back(w);
    // A package named as npx names it (@scope/name, name@version) runs
    // the programs its package.json gives.
    if (!add_package_bins(root, words, &why)) {
      r.unread = why;
      return r;
    }
    const std::vector<std::string> named = words;
    if (!fs::is_dir(root + "/node_modules/.bin")) words.clear();
    std::set<std::string, std::less<>> followed;
    for (const auto& w : words) {
      if (w.empty() || w.find_first_of("/=$'\"") != std::string::npos || w[0] == '-' || w == "." || w == "..") continue;
      if (!fs::exists(root + "/node_modules/.bin/" + w) && !is_link(root + "/node_modules/.bin/" + w)) continue;
      if (!followed.insert(w).second) continue;
      std::string bin_why;
      const std::string line = bin_program_line(root, w, &bin_why);
      if (line.empty() || followed.size() > kMaxBinPrograms) {
        if (line.empty()) {
          r.unread = "a package script running a program of node_modules/.bin that " + bin_why + " (" + w + ")";
        } else {
          r.unread = "a package script running more programs of node_modules/.bin than the floor reads";
        }
        return r;
      }
      r.texts.push_back({Text::ShellLine, line, root, "node_modules/.bin/" + w});
    }
    if (relinked && !linked_programs(root, *doc, named, r)) return r;
  }
  // npm start with no start script runs server.js.
  if (is_file(root + "/server.js")) r.texts.push_back({Text::ShellLine, "node server.js", root, "package.json"});
  // Installing puts the packages the project names by a path (file:,
  // link:, ./dir) in place from the project's own tree and runs their
  // install scripts: each such package is read as one of node_modules.
  if (installs(args)) {
    for (const char* field : {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
      auto deps = doc->find(field);
      if (deps == doc->end()) continue;
      if (!deps->is_object()) {
        r.unread = "a package.json whose dependencies the floor cannot read";
        return r;
      }
      for (const auto& [name, spec] : deps->items()) {
        const auto local = local_package_path(spec);
        if (!local) continue;  // a version or an address: a package from elsewhere
        const std::string& at = *local;
        const std::string pkg = at.starts_with("/") ? path::clean(at) : path::clean(root + "/" + at);
        std::string unreadable;
        auto pkg_text = is_file(pkg + "/package.json") ? read_whole(pkg + "/package.json", &unreadable) : std::nullopt;
        auto pkg_doc = pkg_text ? json::parse(*pkg_text) : json::parse("");
        if (!pkg_doc.ok() || !pkg_doc->is_object() || is_file(pkg + "/binding.gyp")) {
          r.unread =
              "a package manager installing a package of the project's tree the floor cannot read (" + name + ")";
          return r;
        }
        if (!add_install_scripts(*pkg_doc, pkg, "the project's tree", "package " + name, name, r)) return r;
      }
    }
  }
  // Installing (or rebuilding) runs the install scripts of the packages
  // node_modules already holds, and builds those with a binding.gyp.
  if (installs(args) && fs::is_dir(root + "/node_modules")) {
    std::vector<std::string> packages;
    for (const auto& e : entries_of(root + "/node_modules")) {
      if (e.starts_with(".")) continue;
      if (e.starts_with("@")) {
        for (const auto& n : entries_of(root + "/node_modules/" + e)) packages.push_back(e + "/" + n);
      } else {
        packages.push_back(e);
      }
    }
    if (packages.size() > 5000) {
      r.unread = "a package manager installing over more packages than the floor reads";
      return r;
    }
    for (const auto& name : packages) {
      const std::string pkg = root + "/node_modules/" + name;
      if (is_file(pkg + "/binding.gyp")) {
        r.unread = "a package manager building a package of node_modules (" + name + ")";
        return r;
      }
      if (!is_file(pkg + "/package.json")) continue;
      std::string unreadable;
      auto pkg_text = read_whole(pkg + "/package.json", &unreadable);
      auto pkg_doc = pkg_text ? json::parse(*pkg_text) : json::parse("");
      if (!pkg_doc.ok() || !pkg_doc->is_object()) {
        r.unread = "a package of node_modules whose package.json the floor cannot parse (" + name + ")";
        return r;
      }
      if (!add_install_scripts(*pkg_doc, pkg, "node_modules", "node_modules/" + name, name, r)) return r;
    }
  }
  return r;
}

// ---- Python ----

namespace {

// The modules of the standard library: the interpreter's own code imports
// them by name, so a project file of such a name in the directory first on
// the module path runs though no text of the project imports it.
constexpr std::string_view kPythonStandardModules =
    "__future__ _abc _aix_support _ast _asyncio _bisect _blake2 _bootsubprocess _bz2 _codecs _codecs_cn "
    "_codecs_hk _codecs_iso2022 _codecs_jp _codecs_kr _codecs_tw _collections _collections_abc _compat_pickle "
    "_compression _contextvars _crypt _csv _ctypes _curses _curses_panel _datetime _dbm _decimal _elementtree "
    "_frozen_importlib _frozen_importlib_external _functools _gdbm _hashlib _heapq _imp _io _json _locale "
    "_lsprof _lzma _markupbase _md5 _msi _multibytecodec _multiprocessing _opcode _operator _osx_support "
    "_overlapped _pickle _posixshmem _posixsubprocess _py_abc _pydecimal _pyio _queue _random _scproxy _sha1 "
    "_sha256 _sha3 _sha512 _signal _sitebuiltins _socket _sqlite3 _sre _ssl _stat _statistics _string "
    "_strptime _struct _symtable _thread _threading_local _tkinter _tokenize _tracemalloc _typing _uuid "
    "_warnings _weakref _weakrefset _winapi _zoneinfo abc aifc antigravity argparse array ast asynchat asyncio "
    "asyncore atexit audioop base64 bdb binascii bisect builtins bz2 cProfile calendar cgi cgitb chunk cmath "
    "cmd code codecs codeop collections colorsys compileall concurrent configparser contextlib contextvars "
    "copy copyreg crypt csv ctypes curses dataclasses datetime dbm decimal difflib dis distutils doctest email "
    "encodings ensurepip enum errno faulthandler fcntl filecmp fileinput fnmatch fractions ftplib functools gc "
    "genericpath getopt getpass gettext glob graphlib grp gzip hashlib heapq hmac html http idlelib imaplib "
    "imghdr imp importlib inspect io ipaddress itertools json keyword lib2to3 linecache locale logging lzma "
    "mailbox mailcap marshal math mimetypes mmap modulefinder msilib msvcrt multiprocessing netrc nis nntplib "
    "nt ntpath nturl2path numbers opcode operator optparse os ossaudiodev pathlib pdb pickle pickletools pipes "
    "pkgutil platform plistlib poplib posix posixpath pprint profile pstats pty pwd py_compile pyclbr pydoc "
    "pydoc_data pyexpat queue quopri random re readline reprlib resource rlcompleter runpy sched secrets "
    "select selectors shelve shlex shutil signal site smtpd smtplib sndhdr socket socketserver spwd sqlite3 "
    "sre_compile sre_constants sre_parse ssl stat statistics string stringprep struct subprocess sunau "
    "symtable sys sysconfig syslog tabnanny tarfile telnetlib tempfile termios textwrap this threading time "
    "timeit tkinter token tokenize tomllib trace traceback tracemalloc tty turtle turtledemo types typing "
    "unicodedata unittest urllib uu uuid venv warnings wave weakref webbrowser winreg winsound wsgiref xdrlib "
    "xml xmlrpc zipapp zipfile zipimport zlib zoneinfo";

bool python_standard_module(std::string_view name) {
  size_t at = 0;
  while (at < kPythonStandardModules.size()) {
    size_t end = kPythonStandardModules.find(' ', at);
    if (end == std::string_view::npos) end = kPythonStandardModules.size();
    if (kPythonStandardModules.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

bool identifier(std::string_view s) { return shell_name(s); }

std::vector<std::string> entries(const std::string& dir) {
  auto list = fs::list_dir(dir);
  if (!list.ok()) return {};
  return *list;
}

constexpr size_t kMaxReadBytes = 16 << 20;

struct Walk {
  std::string root;  // the first directory of the module path
  Reading r;
  std::set<std::string> seen;
  size_t bytes = 0;
  bool stopped() const { return !r.unread.empty(); }
};

// A file of a package installed in node_modules. What such a package loads
// that the floor cannot read (computed names, compiled addons, more files
// than it reads: a test runner loads hundreds) does not refuse the line:
// what it reads of the package is judged, the rest is the package's own.
bool in_installed_package(std::string_view p) { return p.find("/node_modules/") != std::string_view::npos; }

// Stops the reading where `p` cannot be read, unless `p` is a file of an
// installed package (then only that file is left out).
void unread_at(Walk& w, std::string_view p, std::string why) {
  if (!in_installed_package(p)) w.r.unread = std::move(why);
}

// Reads a module file and returns its text, or nullopt (with the reading
// stopped where it cannot be read, or the limits are met).
std::optional<std::string> take_file(Walk& w, const std::string& p, int depth, std::string_view language) {
  if (w.stopped() || w.seen.count(p)) return std::nullopt;
  if (depth > kMaxImportDepth) {
    unread_at(w, p, std::string(language) + " imports deeper than the floor reads (" + p + ")");
    return std::nullopt;
  }
  if (w.seen.size() >= kMaxFiles || w.bytes > kMaxReadBytes) {
    unread_at(w, p, std::string(language) + " importing more project files than the floor reads");
    return std::nullopt;
  }
  w.seen.insert(p);
  std::string why;
  auto text = read_whole(p, &why);
  if (!text) {
    unread_at(w, p, std::string(language) + " importing a project file that " + why + " (" + p + ")");
    return std::nullopt;
  }
  w.bytes += text->size();
  if (language == "Python") {
    if (auto bad = python_text_unread(*text); !bad.empty()) {
      w.r.unread = bad + " (" + p + ")";
      return std::nullopt;
    }
  }
  // Named from the directory searched first, where it is under it.
  const std::string origin = p.starts_with(w.root + "/") ? p.substr(w.root.size() + 1) : p;
  w.r.texts.push_back({Text::ProgramText, *text, path::dir(p), origin});
  return text;
}

// A module of this name in `dir` that the floor cannot read as text: an
// extension module, a compiled file without its source, or a cached
// compiled file that is used without a look at its source.
bool compiled_python_module(const std::string& dir, std::string_view name) {
  const std::string prefix = std::string(name) + ".";
  for (const auto& e : entries(dir)) {
    if (!e.starts_with(prefix)) continue;
    if (e.ends_with(".so") || e.ends_with(".pyc") || e.ends_with(".pyo") || e.ends_with(".pyd")) return true;
  }
  for (const auto& e : entries(dir + "/__pycache__")) {
    if (!e.starts_with(prefix) || !e.ends_with(".pyc")) continue;
    bool truncated = false;
    auto head = fs::read_file_limited(dir + "/__pycache__/" + e, 8, &truncated);
    if (!head.ok() || head->size() < 8) return true;
    const unsigned flags = static_cast<unsigned char>((*head)[4]);
    // Checked against a hash of the source only when bit 1 is set.
    if ((flags & 1) && !(flags & 2)) return true;
  }
  return false;
}

void follow_python(Walk& w, std::string_view text, const std::string& package_dir, int depth);

// The files that run when the dotted module is imported (run: executed by
// -m) starting from directory `start`: each package's __init__.py on the
// way, then the module's file, or a package's __main__.py when run.
void resolve_python(Walk& w, const std::string& start, std::string_view dotted, int depth, bool run) {
  std::string cur = start;
  std::vector<std::string> parts;
  for (size_t at = 0; at <= dotted.size();) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string_view::npos) dot = dotted.size();
    parts.emplace_back(dotted.substr(at, dot - at));
    at = dot + 1;
  }
  for (size_t i = 0; i < parts.size() && !w.stopped(); i++) {
    const std::string& part = parts[i];
    if (!identifier(part)) return;
    if (compiled_python_module(cur, part)) {
      w.r.unread = "Python importing a compiled project module the floor cannot read (" + part + ")";
      return;
    }
    const std::string pkg = cur + "/" + part;
    const bool last = i + 1 == parts.size();
    auto take = [&](const std::string& p) {
      if (auto t = take_file(w, p, depth, "Python")) follow_python(w, *t, path::dir(p), depth + 1);
    };
    if (fs::is_dir(pkg) && is_file(pkg + "/__init__.py")) {
      take(pkg + "/__init__.py");
    } else if (is_file(pkg + ".py")) {
      take(pkg + ".py");
      return;  // what follows names attributes of the module
    } else if (!fs::is_dir(pkg)) {
      return;  // not a module of the project
    }
    if (last && run && is_file(pkg + "/__main__.py")) take(pkg + "/__main__.py");
    cur = pkg;
  }
}

bool holds_python(const std::string& dir) {
  if (dir.empty()) return false;
  for (const auto& e : entries(dir))
    if (e.ends_with(".py") || e.ends_with(".so") || e.ends_with(".pyc") || is_file(dir + "/" + e + "/__init__.py"))
      return true;
  return false;
}

std::vector<std::string> import_names(std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  auto finish = [&] {
    auto words = str::fields(cur);
    if (!words.empty() && words[0] != "*") out.push_back(words[0]);
    cur.clear();
  };
  for (char c : list) {
    if (c == ',') {
      finish();
      continue;
    }
    if (c == '(' || c == ')' || c == '\\') c = ' ';
    cur.push_back(c);
  }
  finish();
  return out;
}

void follow_python(Walk& w, std::string_view text, const std::string& package_dir, int depth) {
  if (w.stopped()) return;
  static const RE2 plain(
      R"((?:^|[;:\s])import\s+([A-Za-z_][\w.]*(?:\s+as\s+\w+)?(?:\s*,\s*[A-Za-z_][\w.]*(?:\s+as\s+\w+)?)*))");
  static const RE2 from(R"((?:^|[;:\s])from\s+(\.*)([A-Za-z_][\w.]*)?\s+import\s+(\([^)]*\)|[^;\n]*))");
  static const RE2 literal_dynamic(R"((?:__import__|import_module)\s*\(\s*['"]([\w.]+)['"])");
  // Any other way to name a module or a program text: outside the calls
  // with a literal name and the plain import of importlib, a mention of
  // these is taken for a module named when running.
  static const RE2 literal_call(R"((?:importlib\s*\.\s*)?(?:__import__|import_module)\s*\(\s*['"][\w.]+['"]\s*\))");
  static const RE2 import_importlib(R"((?m)(?:^|;)\s*import\s+importlib\s*(?:;|$))");
  static const RE2 named_when_running(
      R"(__import__|import_module|\bimportlib\b|\brunpy\b|\bexecfile\b|\b(?:exec|eval|compile)\s*\(|)"
      R"(__builtins__|\bbuiltins\b|\bpkgutil\b|load_source|spec_from_file_location|SourceFileLoader|load_module|)"
      R"(zipimport|\bsys\.path\b|\bsite\.addsitedir)");
  {
    re2::StringPiece in(text.data(), text.size());
    std::string list;
    while (!w.stopped() && RE2::FindAndConsume(&in, plain, &list))
      for (const auto& n : import_names(list)) resolve_python(w, w.root, n, depth, false);
  }
  {
    re2::StringPiece in(text.data(), text.size());
    std::string dots, module, list;
    while (!w.stopped() && RE2::FindAndConsume(&in, from, &dots, &module, &list)) {
      std::string start = w.root;
      if (!dots.empty()) {
        // Relative to the importing file's package.
        if (package_dir.empty()) continue;
        start = package_dir;
        for (size_t k = 1; k < dots.size(); k++) start = path::dir(start);
      }
      if (!module.empty()) resolve_python(w, start, module, depth, false);
      for (const auto& n : import_names(list))
        resolve_python(w, start, module.empty() ? n : module + "." + n, depth, false);
    }
  }
  {
    re2::StringPiece in(text.data(), text.size());
    std::string module;
    while (!w.stopped() && RE2::FindAndConsume(&in, literal_dynamic, &module))
      resolve_python(w, w.root, module, depth, false);
  }
  std::string rest(text);
  RE2::GlobalReplace(&rest, literal_call, "");
  RE2::GlobalReplace(&rest, import_importlib, ";");
  if (!w.stopped() && RE2::PartialMatch(rest, named_when_running) &&
      (holds_python(w.root) || holds_python(package_dir)))
    w.r.unread = "Python importing or running a module named only when it runs";
}

// Project modules named like the standard library's, which its own code
// imports, and the modules python imports at start-up by name when it
// finds them on its path.
void shadowing_python(Walk& w) {
  for (const char* startup : {"sitecustomize", "usercustomize"}) {
    resolve_python(w, w.root, startup, 1, false);
    if (w.stopped()) return;
  }
  for (const auto& e : entries(w.root)) {
    const std::string stem = e.substr(0, e.find('.'));
    if (stem.empty() || !python_standard_module(stem)) continue;
    resolve_python(w, w.root, stem, 1, false);
    if (w.stopped()) return;
  }
}

}  // namespace

std::string python_text_unread(std::string_view text) {
  // A source encoding declared on one of the first two lines: any but
  // these may spell the program differently from its bytes.
  static const RE2 cookie(R"(^[ \t\f]*#[^\n]*?coding[:=][ \t]*([-\w.]+))");
  static constexpr std::string_view kReadable[] = {"utf-8",     "utf8",     "utf_8",       "u8",     "utf-8-sig",
                                                   "ascii",     "us-ascii", "latin-1",     "latin1", "iso-8859-1",
                                                   "iso8859-1", "l1",       "iso-8859-15", "cp1252"};
  size_t end = text.find('\n');
  if (end != std::string_view::npos) end = text.find('\n', end + 1);
  const std::string_view head = text.substr(0, end);
  size_t at = 0;
  while (at <= head.size()) {
    size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) nl = head.size();
    std::string name;
    if (RE2::PartialMatch(head.substr(at, nl - at), cookie, &name)) {
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool readable = false;
      for (auto k : kReadable) readable = readable || name == k;
      if (!readable) return "a Python text in an encoding the floor does not read (" + name + ")";
      break;
    }
    at = nl + 1;
  }
  return "";
}

Reading read_python_imports(std::string_view text, const std::string& search_dir) {
  Walk w;
  w.root = path::clean(search_dir);
  shadowing_python(w);
  follow_python(w, text, "", 1);
  return std::move(w.r);
}

Reading read_python_module(std::string_view module, const std::string& search_dir) {
  Walk w;
  w.root = path::clean(search_dir);
  shadowing_python(w);
  resolve_python(w, w.root, module, 1, true);
  return std::move(w.r);
}

// ---- Python test runners ----

namespace {

constexpr size_t kMaxTestFiles = 300;

// Directories a test runner does not collect from (pytest's defaults):
// hidden ones, virtual environments, builds, node_modules.
bool skipped_test_dir(const std::string& parent, const std::string& name) {
  if (name.starts_with(".") || name == "node_modules" || name == "__pycache__" || name == "build" || name == "dist" ||
      name == "venv" || name == "CVS" || name == "_darcs" || name == "{arch}" || name.ends_with(".egg"))
    return true;
  return is_file(parent + "/" + name + "/pyvenv.cfg");
}

bool collected_test_file(std::string_view name, bool unittest) {
  if (!name.ends_with(".py")) return false;
  if (name == "conftest.py" || name == "__init__.py") return true;
  if (unittest) return name.starts_with("test");
  return name.starts_with("test_") || name.ends_with("_test.py");
}

// Collects the files under `dir`; false when there are more than the floor reads.
bool collect_tests(const std::string& dir, bool unittest, int depth, std::vector<std::string>& out) {
  if (depth > 16) return false;
  for (const auto& e : entries(dir)) {
    const std::string p = dir + "/" + e;
    if (fs::is_dir(p)) {
      if (skipped_test_dir(dir, e)) continue;
      if (!collect_tests(p, unittest, depth + 1, out)) return false;
    } else if (collected_test_file(e, unittest)) {
      out.push_back(p);
      if (out.size() > kMaxTestFiles) return false;
    }
  }
  return true;
}

}  // namespace

// An option of the runner that loads a plugin, reads other configuration,
// moves its root or names tests by module or pattern: long options by any
// abbreviation, short ones within a cluster up to one that takes a value.
bool loads_other_code(std::string_view a, bool unittest) {
  static constexpr std::string_view kPytestLong[] = {"--pyargs",  "--config-file", "--override-ini",
                                                     "--rootdir", "--confcutdir",  "--import-mode"};
  static constexpr std::string_view kUnittestLong[] = {"--start-directory", "--pattern", "--top-level-directory"};
  if (a.starts_with("--")) {
    const std::string_view name = a.substr(0, a.find('='));
    if (name.size() < 3) return false;
    for (auto l :
         unittest ? std::span<const std::string_view>(kUnittestLong) : std::span<const std::string_view>(kPytestLong))
      if (l.starts_with(name)) return true;
    return false;
  }
  if (a.size() < 2 || a[0] != '-') return false;
  const std::string_view loads = unittest ? "spt" : "pco";
  const std::string_view valued = unittest ? "k" : "kmrWn";
  for (char c : a.substr(1)) {
    if (loads.find(c) != std::string_view::npos) return true;
    if (valued.find(c) != std::string_view::npos) return false;
  }
  return false;
}

// The options a configuration file adds to every run (addopts, with its
// continuation lines or its list), any of which loads other code.
bool options_load_other_code(std::string_view text) {
  static const RE2 addopts(R"(^\s*addopts\s*=(.*)$)");
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  for (size_t i = 0; i < lines.size(); i++) {
    std::string value;
    if (!RE2::FullMatch(lines[i], addopts, &value)) continue;
    int open = 0;
    for (char c : value) open += c == '[' ? 1 : c == ']' ? -1 : 0;
    while (i + 1 < lines.size() &&
           (open > 0 || (!lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')))) {
      value += " " + std::string(lines[++i]);
      for (char c : lines[i]) open += c == '[' ? 1 : c == ']' ? -1 : 0;
    }
    for (char& c : value)
      if (c == '"' || c == '\'' || c == ',' || c == '[' || c == ']') c = ' ';
    for (const auto& token : str::fields(value))
      if (loads_other_code(token, false)) return true;
  }
  return false;
}

Reading read_python_tests(const std::vector<std::string>& args, const std::vector<bool>& unknown,
                          const std::string& dir, bool unittest) {
  Reading r;
  for (const char* v : {"PYTEST_ADDOPTS", "PYTEST_PLUGINS"})
    if (const char* e = std::getenv(v); e && *e) {
      r.unread = std::string("a test runner given options by its environment (") + v + ")";
      return r;
    }
  std::vector<std::string> starts{path::clean(dir)};
  bool discovering = false;
  int discover_operands = 0;
  for (size_t i = 0; i < args.size(); i++) {
    if (i < unknown.size() && unknown[i]) {
      r.unread = "a test runner given a word known only when it runs";
      return r;
    }
    const std::string& a = args[i];
    // unittest's start directory: its tests are collected from there.
    if (unittest && (a == "-s" || a == "--start-directory" || a.starts_with("--start-directory=") ||
                     (a.starts_with("-s") && !a.starts_with("--")))) {
      std::string start = a.find('=') != std::string::npos && a.starts_with("--") ? a.substr(a.find('=') + 1)
                          : a.size() > 2 && a[1] == 's'                           ? a.substr(2)
                                                                                  : "";
      if (start.empty() && a.find('=') == std::string::npos && i + 1 < args.size() &&
          !(i + 1 < unknown.size() && unknown[i + 1]))
        start = args[++i];
      const std::string p = join(dir, start);
      if (start.empty() || start.find_first_of("*?[$`") != std::string::npos || !fs::is_dir(p)) {
        r.unread = "a test runner told to load code the floor does not read (" + a + ")";
        return r;
      }
      starts.push_back(p);
      continue;
    }
    if (loads_other_code(a, unittest)) {
      r.unread = "a test runner told to load code the floor does not read (" + a + ")";
      return r;
    }
    if (!a.starts_with("-")) {
      // discover START PATTERN TOP: a pattern or top directory of its own is not read.
      discovering = discovering || (unittest && a == "discover");
      if (discovering && a != "discover" && ++discover_operands > 1) {
        r.unread = "a test runner told to load code the floor does not read (" + a + ")";
        return r;
      }
      const std::string p = join(dir, a.substr(0, a.find("::")));
      if (fs::is_dir(p)) starts.push_back(p);
      if (is_file(p)) starts.push_back(path::dir(p));
    }
  }
  // Configuration that names other test files or adds options and plugins.
  for (std::string d = path::clean(dir);; d = path::dir(d)) {
    for (const char* f : {"pytest.ini", ".pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg"}) {
      if (!is_file(d + "/" + f)) continue;
      std::string why;
      auto text = read_whole(d + "/" + f, &why);
      static const RE2 changes(R"((?m)^\s*(python_files|pytest_plugins|required_plugins))");
      if (!text || RE2::PartialMatch(*text, changes) || options_load_other_code(*text)) {
        r.unread = "a test runner configured to load code the floor does not read (" + d + "/" + f + ")";
        return r;
      }
    }
    if (d == "/" || d == "." || d.empty()) break;
  }
  std::vector<std::string> files;
  for (const auto& s : starts)
    if (!collect_tests(s, unittest, 0, files)) {
      r.unread = "a test runner collecting more files than the floor reads";
      return r;
    }
  // conftest.py files above, and the packages the directory is part of,
  // which the runner imports too.
  bool in_package = is_file(path::clean(dir) + "/__init__.py");
  for (std::string d = path::dir(path::clean(dir)); !d.empty() && d != "."; d = path::dir(d)) {
    if (is_file(d + "/conftest.py")) files.push_back(d + "/conftest.py");
    if (in_package && is_file(d + "/__init__.py")) {
      files.push_back(d + "/__init__.py");
    } else {
      in_package = false;
    }
    if (d == "/") break;
  }
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (!seen.insert(f).second) continue;
    std::string why;
    auto text = read_whole(f, &why);
    if (!text) {
      r.unread = "a test file that " + why + " (" + f + ")";
      return r;
    }
    if (auto bad = python_text_unread(*text); !bad.empty()) {
      r.unread = bad + " (" + f + ")";
      return r;
    }
    const std::string origin = f.starts_with(path::clean(dir) + "/") ? f.substr(path::clean(dir).size() + 1) : f;
    r.texts.push_back({Text::ProgramText, *text, path::dir(f), origin});
    // Its imports, from its own directory (where the runner puts it on the
    // module path) and from the directory the runner started in.
    for (const auto& root : {path::dir(f), path::clean(dir)}) {
      Reading imported = read_python_imports(*text, root);
      if (!imported.unread.empty()) {
        r.unread = imported.unread;
        return r;
      }
      for (auto& t : imported.texts) r.texts.push_back(std::move(t));
    }
  }
  return r;
}

// ---- Node ----

namespace {

// A directory holding scripts, or packages of node_modules here or above.
bool holds_javascript(const std::string& dir) {
  if (dir.empty()) return false;
  for (const auto& e : entries(dir))
    if (e.ends_with(".js") || e.ends_with(".cjs") || e.ends_with(".mjs")) return true;
  for (std::string d = dir;; d = path::dir(d)) {
    if (fs::is_dir(d + "/node_modules")) return true;
    if (d == "/" || d == "." || d.empty()) return false;
  }
}

void follow_node(Walk& w, std::string_view text, const std::string& from_dir, int depth);

void take_node_file(Walk& w, const std::string& p, int depth) {
  if (p.ends_with(".json")) return;  // data
  if (p.ends_with(".node")) {
    unread_at(w, p, "node loading a compiled project module the floor cannot read (" + p + ")");
    return;
  }
  if (auto t = take_file(w, p, depth, "node")) follow_node(w, *t, path::dir(p), depth + 1);
}

void node_package_entry(Walk& w, const std::string& dir, int depth);

void node_path(Walk& w, const std::string& base, int depth) {
  if (w.stopped()) return;
  if (is_file(base)) return take_node_file(w, base, depth);
  for (const char* ext : {".js", ".cjs", ".mjs", ".node"})
    if (is_file(base + ext)) return take_node_file(w, base + ext, depth);
  if (fs::is_dir(base)) node_package_entry(w, base, depth);
}

void collect_strings(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_object() || v.is_array())
    for (const auto& e : v) collect_strings(e, out);
}

// A package directory: its package.json's "main" and every file its
// "exports" names, and its index file.
void node_package_entry(Walk& w, const std::string& dir, int depth) {
  const std::string pj = dir + "/package.json";
  if (is_file(pj)) {
    std::string why;
    auto text = read_whole(pj, &why);
    auto doc = text ? json::parse(*text) : json::parse("");
    if (!doc.ok() || !doc->is_object()) {
      unread_at(w, pj, "node loading a package whose package.json the floor cannot read (" + pj + ")");
      return;
    }
    std::vector<std::string> targets;
    if (auto m = doc->find("main"); m != doc->end()) collect_strings(*m, targets);
    if (auto e = doc->find("exports"); e != doc->end()) collect_strings(*e, targets);
    for (const auto& t : targets) {
      if (t.find('*') != std::string::npos) continue;
      node_path(w, join(dir, t), depth);
      if (w.stopped()) return;
    }
  }
  for (const char* index : {"index.js", "index.cjs", "index.mjs", "index.node"})
    if (is_file(dir + "/" + index)) take_node_file(w, dir + "/" + index, depth);
}

void node_resolve(Walk& w, std::string_view spec, const std::string& from_dir, int depth) {
  if (spec.empty() || spec.starts_with("node:")) return;
  if (spec.starts_with("./") || spec.starts_with("../") || spec.starts_with("/") || spec == "." || spec == "..")
    return node_path(w, join(from_dir, spec), depth);
  if (spec.starts_with("#")) {
    unread_at(w, from_dir + "/", "node loading a module its package maps by name (" + std::string(spec) + ")");
    return;
  }
  size_t cut = spec.find('/');
  if (spec.starts_with("@") && cut != std::string_view::npos) cut = spec.find('/', cut + 1);
  const std::string name(spec.substr(0, cut));
  const std::string sub = cut == std::string_view::npos ? "" : std::string(spec.substr(cut + 1));
  if (from_dir.empty()) return;
  // A package may load its own files by its name.
  for (std::string d = from_dir;; d = path::dir(d)) {
    if (is_file(d + "/package.json")) {
      std::string why;
      auto text = read_whole(d + "/package.json", &why);
      auto doc = text ? json::parse(*text) : json::parse("");
      if (!doc.ok() || !doc->is_object()) {
        unread_at(w, d + "/", "node loading from a package whose package.json the floor cannot read (" + d + ")");
        return;
      }
      if (auto n = doc->find("name"); n != doc->end() && n->is_string() && n->get<std::string>() == name) {
        node_package_entry(w, d, depth);
        if (!sub.empty()) node_path(w, d + "/" + sub, depth);
        return;
      }
      break;
    }
    if (d == "/" || d == "." || d.empty()) break;
  }
  for (std::string d = from_dir;; d = path::dir(d)) {
    const std::string nm = d + "/node_modules/" + name;
    if (fs::is_dir(nm)) return sub.empty() ? node_package_entry(w, nm, depth) : node_path(w, nm + "/" + sub, depth);
    if (d == "/" || d == "." || d.empty()) return;
  }
}

void follow_node(Walk& w, std::string_view text, const std::string& from_dir, int depth) {
  if (w.stopped()) return;
  static const RE2 literal(R"((?:\brequire\s*\(|\bimport\s*\(|\bfrom|\bimport)\s*['"]([^'"\n]+)['"])");
  static const RE2 named_when_running(
      R"(\b(?:require|import)\s*\(\s*[^'"\s)]|\bmodule\.constructor\b|\bprocess\.dlopen\b)");
  re2::StringPiece in(text.data(), text.size());
  std::string spec;
  while (!w.stopped() && RE2::FindAndConsume(&in, literal, &spec)) node_resolve(w, spec, from_dir, depth);
  if (!w.stopped() && RE2::PartialMatch(text, named_when_running) && holds_javascript(from_dir))
    unread_at(w, from_dir + "/", "node loading a module named only when it runs");
}

}  // namespace

Reading read_node_imports(std::string_view text, const std::string& from_dir) {
  Walk w;
  w.root = path::clean(from_dir);
  follow_node(w, text, w.root, 1);
  return std::move(w.r);
}

// Node's test runner with no file named: the test files it finds under
// `dir` (outside node_modules), by its default patterns.
Reading read_node_tests(const std::string& dir) {
  Reading r;
  std::vector<std::string> files;
  auto js = [](std::string_view n) { return n.ends_with(".js") || n.ends_with(".cjs") || n.ends_with(".mjs"); };
  auto walk = [&](auto&& self, const std::string& d, int depth, bool in_test_dir) -> bool {
    if (depth > 16) return false;
    for (const auto& e : entries(d)) {
      const std::string p = d + "/" + e;
      if (fs::is_dir(p)) {
        if (e == "node_modules" || e.starts_with(".")) continue;
        if (!self(self, p, depth + 1, in_test_dir || e == "test")) return false;
        continue;
      }
      if (!js(e)) continue;
      const std::string stem = e.substr(0, e.rfind('.'));
      if (in_test_dir || stem == "test" || stem.starts_with("test-") || stem.ends_with(".test") ||
          stem.ends_with("-test") || stem.ends_with("_test")) {
        files.push_back(p);
        if (files.size() > kMaxTestFiles) return false;
      }
    }
    return true;
  };
  if (!walk(walk, path::clean(dir), 0, false)) {
    r.unread = "a test runner collecting more files than the floor reads";
    return r;
  }
  for (const auto& f : files) {
    std::string why;
    auto text = read_whole(f, &why);
    if (!text) {
      r.unread = "a test file that " + why + " (" + f + ")";
      return r;
    }
    const std::string origin = f.starts_with(path::clean(dir) + "/") ? f.substr(path::clean(dir).size() + 1) : f;
    r.texts.push_back({Text::ProgramText, *text, path::dir(f), origin});
    Reading imported = read_node_imports(*text, path::dir(f));
    if (!imported.unread.empty()) {
      r.unread = imported.unread;
      return r;
    }
    for (auto& t : imported.texts) r.texts.push_back(std::move(t));
  }
  return r;
}

// ---- Perl and Ruby ----

namespace {

struct ScriptWalk {
  ScriptLanguage lang;
  std::vector<std::string> roots;  // the directories searched for a module, in order
  std::string cwd;
  Walk w;
};

// A directory holding code of the language.
bool holds_script_code(const ScriptWalk& s, const std::string& dir) {
  if (dir.empty()) return false;
  for (const auto& e : entries(dir))
    if (s.lang == ScriptLanguage::Perl ? (e.ends_with(".pm") || e.ends_with(".pl") || e.ends_with(".t"))
                                       : e.ends_with(".rb"))
      return true;
  return false;
}

void follow_script(ScriptWalk& s, std::string_view text, const std::string& file_dir, int depth);

void take_script_file(ScriptWalk& s, const std::string& p, int depth) {
  if (auto t = take_file(s.w, p, depth, s.lang == ScriptLanguage::Perl ? "perl" : "ruby"))
    follow_script(s, *t, path::dir(p), depth + 1);
}

// A module or file named to the loader: by a path from the working
// directory, or searched in the roots.
void resolve_script(ScriptWalk& s, std::string name, bool module, int depth) {
  if (s.w.stopped() || name.empty()) return;
  const bool perl = s.lang == ScriptLanguage::Perl;
  if (module && perl) {
    for (size_t at = name.find("::"); at != std::string::npos; at = name.find("::")) name.replace(at, 2, "/");
    name += ".pm";
  }
  const bool by_path = name.starts_with("/") || name.starts_with("./") || name.starts_with("../");
  std::vector<std::string> candidates{name};
  if (!perl && !name.ends_with(".rb")) candidates.insert(candidates.begin(), name + ".rb");
  auto found = [&](const std::string& dir) {
    for (const auto& c : candidates) {
      const std::string p = join(dir, c);
      if (!is_file(p)) continue;
      take_script_file(s, p, depth);
      return true;
    }
    return false;
  };
  if (by_path) {
    if (s.cwd.empty() && !name.starts_with("/")) {
      s.w.r.unread = std::string(perl ? "perl" : "ruby") + " loading a file the floor cannot find (" + name + ")";
      return;
    }
    found(s.cwd);
    return;
  }
  for (const auto& root : s.roots)
    if (found(root)) return;
  // ruby's load looks in the working directory too.
  if (!perl && !module) found(s.cwd);
}

void follow_script(ScriptWalk& s, std::string_view text, const std::string& file_dir, int depth) {
  if (s.w.stopped()) return;
  const bool perl = s.lang == ScriptLanguage::Perl;
  const std::string language = perl ? "perl" : "ruby";
  static const RE2 quoted(R"re(["']([^"'\n]*)["'])re");
  auto each_quoted = [&](std::string_view list, auto&& fn) {
    re2::StringPiece in(list.data(), list.size());
    std::string v;
    while (RE2::FindAndConsume(&in, quoted, &v)) fn(v);
  };
  if (perl) {
    // use lib LIST: directories searched first, from the working directory.
    static const RE2 use_lib(R"((?m)\b(?:use|no)\s+lib\b([^;]*))");
    static const RE2 qw(R"(\bqw\s*[(\[{/]([^)\]}/]*))");
    re2::StringPiece in(text.data(), text.size());
    std::string list;
    while (!s.w.stopped() && RE2::FindAndConsume(&in, use_lib, &list)) {
      std::string words;
      if (RE2::PartialMatch(list, qw, &words)) {
        for (const auto& d : str::fields(words)) s.roots.insert(s.roots.begin(), join(s.cwd, d));
      } else if (list.find_first_of("$@(&`") != std::string::npos) {
        s.w.r.unread = "perl searching directories named only when it runs (use lib)";
        return;
      } else {
        each_quoted(list, [&](const std::string& d) { s.roots.insert(s.roots.begin(), join(s.cwd, d)); });
      }
    }
    static const RE2 module(R"((?m)(?:^|[;{}\s])(?:use|no|require)\s+([A-Za-z_][\w]*(?:::\w+)*)\s*[;\s(]?)");
    static const RE2 parent(R"((?m)\buse\s+(?:parent|base)\b([^;]*))");
    in = re2::StringPiece(text.data(), text.size());
    std::string name;
    while (!s.w.stopped() && RE2::FindAndConsume(&in, module, &name))
      if (name != "lib") resolve_script(s, name, true, depth);
    in = re2::StringPiece(text.data(), text.size());
    while (!s.w.stopped() && RE2::FindAndConsume(&in, parent, &list)) {
      std::string words;
      if (RE2::PartialMatch(list, qw, &words)) {
        for (const auto& n : str::fields(words))
          if (n != "-norequire") resolve_script(s, n, true, depth);
      } else {
        each_quoted(list, [&](const std::string& n) { resolve_script(s, n, true, depth); });
      }
    }
    static const RE2 file(R"re(\b(?:require|do)\s*\(?\s*["']([^"'\n]+)["'])re");
    in = re2::StringPiece(text.data(), text.size());
    while (!s.w.stopped() && RE2::FindAndConsume(&in, file, &name)) resolve_script(s, name, false, depth);
    static const RE2 when_running(R"(\b(?:require|do)\s*\(?\s*[$&]|@INC\b)");
    if (!s.w.stopped() && RE2::PartialMatch(text, when_running))
      s.w.r.unread = "perl loading a file named only when it runs";
    return;
  }
  static const RE2 relative(R"re(\brequire_relative\s*\(?\s*["']([^"'\n]+)["'])re");
  static const RE2 file(R"re(\b(require|load)\s*\(?\s*["']([^"'\n]+)["'])re");
  re2::StringPiece in(text.data(), text.size());
  std::string name, kind;
  while (!s.w.stopped() && RE2::FindAndConsume(&in, relative, &name)) {
    if (file_dir.empty()) {
      s.w.r.unread = "ruby loading a file relative to a program the floor cannot place";
      return;
    }
    resolve_script(s, join(file_dir, name), false, depth);
  }
  in = re2::StringPiece(text.data(), text.size());
  while (!s.w.stopped() && RE2::FindAndConsume(&in, file, &kind, &name))
    resolve_script(s, name, kind == "require", depth);
  static const RE2 when_running(
      R"(\b(?:require|require_relative|load|autoload)\b\s*\(?\s*[^"'\s(]|\$LOAD_PATH\b|\$:|\binstance_eval\b|\bTOPLEVEL_BINDING\b)");
  if (!s.w.stopped() && RE2::PartialMatch(text, when_running) &&
      (holds_script_code(s, s.cwd) || holds_script_code(s, file_dir)))
    s.w.r.unread = "ruby loading a file named only when it runs";
}

}  // namespace

Reading read_script_modules(ScriptLanguage lang, std::string_view text, const std::vector<std::string>& roots,
                            const std::vector<std::string>& preloads, const std::string& cwd,
                            const std::string& file_dir) {
  ScriptWalk s{lang, roots, path::clean(cwd), {}};
  s.w.root = s.cwd;
  for (const auto& m : preloads) resolve_script(s, m, true, 1);
  follow_script(s, text, file_dir, 1);
  return std::move(s.w.r);
}

}  // namespace ruvak::tools::project
