// Shell command lines: splitting at operators, wrapper commands, Bash rule
// patterns and the read-only test.
#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/permissions/git_config.hpp"
#include "internal/permissions/match.hpp"
#include "internal/shell/shell.hpp"

namespace ruvak::permissions {

namespace {

const std::unordered_set<std::string_view>& read_only_commands() {
  static const auto* v = new std::unordered_set<std::string_view>{
      "ls",   "cat",      "echo",    "pwd",      "head",     "tail",     "grep",   "wc",  "which", "diff", "stat",
      "du",   "cd",       "file",    "true",     "cut",      "tr",       "jq",     "tac", "rev",   "nl",   "column",
      "fold", "fmt",      "paste",   "comm",     "expand",   "unexpand", "sleep",  "seq", "false", ":",    "test",
      "[",    "basename", "dirname", "realpath", "readlink", "printenv", "whoami", "id",  "uname"};
  return *v;
}

// The git subcommands the text reading may call read-only.
const std::unordered_set<std::string_view>& flat_git_subcommands() {
  static const auto* v = new std::unordered_set<std::string_view>{
      "status",   "log",   "diff",      "show",     "branch",   "remote", "ls-files",
      "describe", "blame", "rev-parse", "cat-file", "shortlog", "tag"};
  return *v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<std::shared_ptr<const re2::RE2>> compile_regex(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(pattern, opts);
  if (!re->ok()) return Error("error parsing regexp: " + re->error() + ": `" + pattern + "`", ErrorKind::Invalid);
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

bool regex_find(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool regex_full_match(const re2::RE2& re, std::string_view text) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string quote_meta(std::string_view s) {
  static const std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::shared_ptr<const re2::RE2>> compile_bash_glob(std::string_view arg) {
  bool optional_args = false;
  if (arg.size() >= 2 && (arg.substr(arg.size() - 2) == ":*" || arg.substr(arg.size() - 2) == " *")) {
    arg = arg.substr(0, arg.size() - 2);
    optional_args = true;
  }
  std::string pat = "(?s)^";
  auto pieces = str::split(arg, "*");
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) pat += ".*";
    pat += quote_meta(pieces[i]);
  }
  if (optional_args) pat += "(?:\\s.*)?";
  pat += "$";
  return compile_regex(pat);
}

bool bash_glob_match(const Spec& spec, std::string_view subcommand) {
  if (spec.bare) return true;
  if (!spec.glob) return false;
  return regex_full_match(*spec.glob, str::trim_space(subcommand));
}

std::vector<shell::Invocation> bash_invocations(std::string_view line) {
  return shell::invocations(shell::parse(line));
}

std::vector<std::string> bash_subcommands(std::string_view line) {
  std::vector<std::string> out;
  for (auto& inv : bash_invocations(line)) out.push_back(std::move(inv.text));
  return out;
}

std::vector<std::string> deny_texts(const shell::Invocation& inv) {
  std::vector<std::string> out = {inv.text};
  std::string plain, bare;
  for (const auto& w : inv.words) {
    if (!plain.empty()) plain += ' ';
    plain += w.value;
    if (!bare.empty()) bare += ' ';
    bare += bare.empty() ? shell::command_base(w.value) : w.value;
  }
  for (const auto& r : inv.redirects) {
    plain += ' ' + r.raw;
    bare += ' ' + r.raw;
  }
  out.push_back(std::move(plain));
  out.push_back(std::move(bare));
  return out;
}

bool capped_may_match(const Spec& spec, const shell::Invocation& inv) {
  if (spec.bare) return true;
  if (!inv.capped || !spec.glob) return false;
  std::string_view arg = str::trim_space(spec.arg);
  std::string_view first = arg.substr(0, arg.find_first_of(" \t:"));
  if (first.empty() || first.find_first_of("*?[") != std::string_view::npos) return true;
  first = first.substr(first.find_last_of('/') == std::string_view::npos ? 0 : first.find_last_of('/') + 1);
  // Every name the unread text holds, cut at whatever a shell or a carrier
  // may end a word with.
  std::string text = inv.text;
  for (const auto& w : inv.words) text += " " + w.value;
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  };
  for (size_t i = 0; i < text.size();) {
    if (!name_char(text[i])) {
      i++;
      continue;
    }
    size_t e = i;
    while (e < text.size() && name_char(text[e])) e++;
    if (std::string_view(text).substr(i, e - i) == first) return true;
    i = e;
  }
  return false;
}

bool program_known_only_when_running(const shell::Invocation& inv) {
  if (inv.function_call) return false;
  return inv.unresolved || (!inv.words.empty() && !inv.words[0].literal());
}

bool has_command_substitution(std::string_view s) {
  shell::Script script = shell::parse(s);
  // A line the reader cannot finish may hold anything ("<(...)" is not
  // dash's).
  return !script.ok || script.substitutions > 0;
}

bool redirect_writes_file(const shell::Redirect& r) {
  if (r.op == "<" || r.op == "<<" || r.op == "<<-") return false;
  if (r.op == ">&" || r.op == "<&") {
    // Duplicating, moving ("2>&1-") or closing a descriptor writes nothing;
    // dash takes nothing else after these operators.
    if (!r.target.literal()) return true;
    std::string_view t = r.target.value;
    if (t.size() > 1 && t.back() == '-') t.remove_suffix(1);
    if (t == "-" || (!t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos)) return false;
    return r.op == ">&";
  }
  return !(r.target.literal() && r.target.value == "/dev/null");
}

bool writes_file_by_redirection(std::string_view s) {
  shell::Script script = shell::parse(s);
  if (!script.ok) return true;
  for (const auto& c : script.commands)
    for (const auto& r : c.redirects)
      if (redirect_writes_file(r)) return true;
  return false;
}

bool prefix_rule_may_cover(std::string_view subcommand) {
  auto invs = bash_invocations(subcommand);
  if (invs.size() != 1) return false;
  return rule_may_cover(invs[0]);
}

// ---- sed ----

namespace {

struct SedScanner {
  std::string_view s;
  size_t i = 0;

  bool end() const { return i >= s.size(); }
  char peek() const { return end() ? '\0' : s[i]; }
  void skip_blanks() {
    while (!end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) i++;
  }
  void skip_digits() {
    while (!end() && is_digit(s[i])) i++;
  }
  // Scans a regular expression to the unescaped `delim`, consuming it: a
  // bracket expression ([/], []/], [^]/]) may hold the delimiter. False when
  // unterminated.
  bool scan_regex(char delim) {
    while (!end()) {
      char c = s[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      i++;
      if (c == delim) return true;
      if (c == '[') {
        if (peek() == '^') i++;
        if (peek() == ']') i++;
        while (!end() && s[i] != ']') {
          // [:class:], [=e=] and [.c.] may hold a "]".
          if (s[i] == '[' && i + 1 < s.size() && (s[i + 1] == ':' || s[i + 1] == '=' || s[i + 1] == '.')) {
            char k = s[i + 1];
            size_t close = s.find(std::string{k, ']'}, i + 2);
            if (close == std::string_view::npos) return false;
            i = close + 2;
            continue;
          }
          i++;
        }
        if (end()) return false;
        i++;
      }
    }
    return false;
  }
  // Scans to the unescaped `delim`, consuming it. False when unterminated.
  bool scan_delimited(char delim) {
    while (!end()) {
      char c = s[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      i++;
      if (c == delim) return true;
    }
    return false;
  }
  // An optional first address. False on a malformed one.
  bool address() {
    char c = peek();
    if (is_digit(c)) {
      skip_digits();
      return peek() != '~';  // first~step is not every sed's
    }
    if (c == '$') {
      i++;
      return true;
    }
    if (c == '/') {
      i++;
      return scan_regex('/');
    }
    if (c == '\\') {
      i++;
      if (end() || s[i] == '\n') return false;
      char d = s[i++];
      return scan_regex(d);
    }
    return true;
  }
  bool second_address() {
    char c = peek();
    // addr,+N and addr,~N are not every sed's.
    if (is_digit(c) || c == '$' || c == '/' || c == '\\') return address();
    return false;
  }
  void to_line_end() {
    while (!end() && s[i] != '\n') i++;
  }
  // a, i, c: text to the end of the line, continued by a trailing backslash.
  void text_argument() {
    while (!end()) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        i += 2;
        continue;
      }
      if (s[i] == '\n') return;
      i++;
    }
  }
};

}  // namespace

namespace {

// A label of ":", "b" or "t" as every sed reads it alike: letters, digits,
// "_", "." and "-", then nothing but blanks before ";", a line feed or the
// end. GNU sed ends a label at a blank and reads on as a new command, busybox
// reads it to the ";" or the line's end: anything else after the label is
// not in the safe subset.
bool sed_label_read_alike(SedScanner& sc, bool required) {
  sc.skip_blanks();
  size_t begin = sc.i;
  while (!sc.end()) {
    char c = sc.peek();
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '.' || c == '-')) break;
    sc.i++;
  }
  if (required && sc.i == begin) return false;
  sc.skip_blanks();
  return sc.end() || sc.peek() == ';' || sc.peek() == '\n';
}

}  // namespace

bool sed_script_has_side_effects(std::string_view script) {
  // Only the commands GNU sed 4.x and busybox sed read alike and that
  // neither write, read other files nor run anything: every other command,
  // flag or address form is taken as a side effect.
  SedScanner sc{script};
  while (true) {
    while (!sc.end() && (shell::is_space(sc.peek()) || sc.peek() == ';')) sc.i++;
    if (sc.end()) return false;
    char c = sc.peek();
    if (c == '#') {
      sc.to_line_end();
      continue;
    }
    if (c == '}') {
      sc.i++;
      sc.skip_blanks();
      if (!sc.end() && sc.peek() != ';' && sc.peek() != '\n' && sc.peek() != '}') return true;
      continue;
    }
    if (!sc.address()) return true;
    sc.skip_blanks();
    if (sc.peek() == ',') {
      sc.i++;
      sc.skip_blanks();
      if (!sc.second_address()) return true;
    }
    sc.skip_blanks();
    while (sc.peek() == '!') {
      sc.i++;
      sc.skip_blanks();
    }
    if (sc.end()) return true;
    char cmd = sc.s[sc.i++];
    switch (cmd) {
      case '{': continue;
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'l':
      case 'q': break;
      case 'a':
      case 'i':
      case 'c': sc.text_argument(); continue;
      case ':':
      case 'b':
      case 't':
        if (!sed_label_read_alike(sc, cmd == ':')) return true;
        continue;
      case 's': {
        if (sc.end() || sc.peek() == '\n' || sc.peek() == '\\') return true;
        char d = sc.s[sc.i++];
        if (!sc.scan_regex(d) || !sc.scan_delimited(d)) return true;
        while (!sc.end()) {
          char f = sc.peek();
          if (f == 'g' || f == 'p' || f == 'I' || is_digit(f)) {
            sc.i++;
            continue;
          }
          break;
        }
        break;
      }
      case 'y': {
        if (sc.end() || sc.peek() == '\n' || sc.peek() == '\\') return true;
        char d = sc.s[sc.i++];
        if (!sc.scan_delimited(d) || !sc.scan_delimited(d)) return true;
        break;
      }
      // w, W, r, R, e and the commands only some seds know (T, v, z, F,
      // Q, L) are outside the subset.
      default: return true;
    }
    sc.skip_blanks();
    if (!sc.end() && sc.peek() != ';' && sc.peek() != '\n' && sc.peek() != '}' && sc.peek() != '#') return true;
  }
}

// ---- awk ----

namespace {

// The keywords every awk reads alike.
const std::unordered_set<std::string_view>& awk_keywords() {
  static const auto* v = new std::unordered_set<std::string_view>{
      "BEGIN", "END",  "if",     "else",   "while", "for",     "do",       "break", "continue",
      "next",  "exit", "return", "delete", "in",    "getline", "function", "func"};
  return *v;
}

// The built-in functions of every awk that only compute: none writes, runs,
// opens or closes anything.
const std::unordered_set<std::string_view>& awk_shared_builtins() {
  static const auto* v = new std::unordered_set<std::string_view>{
      "length", "substr", "index", "split", "sub", "gsub", "match", "sprintf", "sin",    "cos",
      "atan2",  "exp",    "log",   "sqrt",  "int", "rand", "srand", "tolower", "toupper"};
  return *v;
}

// Names that write, run, open or close something, choose the files read
// next (ARGV: gawk connects for /inet/...), or show the program's
// environment (ENVIRON; PROCINFO, gawk's view of the process; SYMTAB, which
// reaches every global variable ENVIRON included by its name), wherever they
// stand in code.
const std::unordered_set<std::string_view>& awk_acting_names() {
  static const auto* v =
      new std::unordered_set<std::string_view>{"system", "close", "fflush", "ARGV", "ENVIRON", "PROCINFO", "SYMTAB"};
  return *v;
}

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || is_digit(c); }

// Where a byte of an awk program may stand. Which "/" starts a regular
// expression, where a bracket expression ends and what a backslash in one
// means differ between awks and depend on what came before: every reading
// is followed at once, as a set of these.
enum AwkReading : unsigned {
  kAwkCode = 1u << 0,
  kAwkString = 1u << 1,
  kAwkStringEscape = 1u << 2,
  kAwkRegex = 1u << 3,
  kAwkRegexEscape = 1u << 4,
  kAwkBracket = 1u << 5,
  kAwkBracketEscape = 1u << 6,
  kAwkComment = 1u << 7,
};

unsigned awk_step(unsigned readings, char c) {
  unsigned next = 0;
  if (readings & kAwkCode) {
    if (c == '"') {
      next |= kAwkString;
    } else if (c == '/') {
      next |= kAwkCode | kAwkRegex;  // division, or a regular expression
    } else if (c == '#') {
      next |= kAwkComment;
    } else {
      next |= kAwkCode;
    }
  }
  if (readings & kAwkString) {
    // A line feed inside a string ends the program for gawk and mawk; an
    // awk that took it as the string's end would read code after it.
    next |= c == '\\' ? kAwkStringEscape : c == '"' ? kAwkCode : c == '\n' ? kAwkString | kAwkCode : kAwkString;
  }
  if (readings & kAwkStringEscape) next |= kAwkString;
  if (readings & kAwkRegex) {
    if (c == '\\') {
      next |= kAwkRegexEscape;
    } else if (c == '/') {
      next |= kAwkCode;
    } else if (c == '[') {
      next |= kAwkBracket | kAwkRegex;
    } else {
      next |= kAwkRegex;
    }
  }
  if (readings & kAwkRegexEscape) next |= kAwkRegex;
  if (readings & kAwkBracket) {
    if (c == '\\') {
      next |= kAwkBracketEscape | kAwkBracket;
    } else if (c == ']') {
      next |= kAwkRegex | kAwkBracket;
    } else if (c == '/') {
      next |= kAwkCode | kAwkBracket;  // busybox awk ends the expression here
    } else {
      next |= kAwkBracket;
    }
  }
  if (readings & kAwkBracketEscape) next |= kAwkBracket;
  if (readings & kAwkComment) next |= c == '\n' ? kAwkCode : kAwkComment;
  return next;
}

}  // namespace

bool awk_program_has_side_effects(std::string_view p) {
  // gawk opens a network connection for a special file name /inet/...,
  // whatever the operator: no name built at run time can be told apart.
  if (p.find("/inet") != std::string_view::npos) return true;
  std::unordered_set<std::string> defined;
  {
    static const re2::RE2 kDefinition(R"(\bfunc(?:tion)?[ \t]+([A-Za-z_][A-Za-z0-9_]*))");
    re2::StringPiece in(p.data(), p.size());
    std::string name;
    while (re2::RE2::FindAndConsume(&in, kDefinition, &name)) defined.insert(name);
  }
  // Only the forms that print to standard output are read: no ">" and no
  // "|" outside string literals in any reading (so none in a regular
  // expression, a comparison or a comment either), no "@" (@include, @load,
  // indirect calls), none of the acting names, no getline where "<" may
  // read a file, and no call but to the shared built-ins and the program's
  // own functions.
  unsigned readings = kAwkCode;
  bool getline_seen = false, less_seen = false;
  for (size_t i = 0; i < p.size(); i++) {
    const char c = p[i];
    const bool only_string = (readings & ~(kAwkString | kAwkStringEscape)) == 0;
    if (!only_string && (c == '>' || c == '|')) return true;
    if (readings & kAwkCode) {
      if (c == '@') return true;
      if (c == '<') less_seen = true;
      if (ident_start(c) && (i == 0 || !ident_char(p[i - 1]))) {
        size_t e = i;
        while (e < p.size() && ident_char(p[e])) e++;
        std::string_view id = p.substr(i, e - i);
        if (awk_acting_names().count(id)) return true;
        if (id == "getline") getline_seen = true;
        size_t k = e;
        while (k < p.size() && (p[k] == ' ' || p[k] == '\t')) k++;
        if (k < p.size() && p[k] == '(' && !awk_keywords().count(id) && id != "print" && id != "printf" &&
            !awk_shared_builtins().count(id) && !defined.count(std::string(id)))
          return true;
      }
    }
    readings = awk_step(readings, c);
  }
  if (getline_seen && less_seen) return true;
  // A program every reading leaves inside a string or an expression is
  // not understood.
  return (readings & (kAwkCode | kAwkComment)) == 0;
}

// ---- Command options ----

namespace {

// What an option means for the question whether its command only reads.
enum class OptionRole {
  Flag,    // nothing that matters here
  Value,   // takes a value: the rest of its word, or else the next word
  Script,  // takes program text to judge: the rest of its word, or else the next word
  Writes,  // writes files, loads code or runs programs
};

struct LongOption {
  std::string_view name;  // with its leading "--"
  OptionRole role;
};

// The options of one command. Letters and long options not listed are flags.
struct OptionGrammar {
  std::string_view writes;    // short options that write or run something
  std::string_view values;    // short options that take a value
  std::string_view attached;  // short options whose optional value can only be attached
  char script = 0;            // the short option that takes program text
  std::vector<LongOption> longs;
  // True: options may follow operands (argument permutation). False: the
  // first operand ends the options, unless a script option came before it.
  bool permutes = false;
};

// A command's words sorted by its option grammar.
struct ScannedOptions {
  bool writes = false;                // an option that writes or runs something
  bool has_script = false;            // a script option was given
  std::vector<std::string> scripts;   // their program texts, in order
  std::vector<std::string> operands;  // the words that are no options, up to where the scan stopped
};

bool has_char(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// True when `arg` names the long option `full` ("--output"), in full or
// abbreviated as getopt_long accepts it ("--out", "--out=x").
bool abbreviates(std::string_view arg, std::string_view full) {
  std::string_view name = arg.substr(0, arg.find('='));
  return name.size() > 2 && starts_with(name, "--") && starts_with(full, name);
}

// The role of a long option as getopt_long resolves `name`: an exact name,
// else an unambiguous abbreviation. An abbreviation that could stand for an
// option that writes counts as that option; an ambiguous or unknown one as a
// flag.
OptionRole long_option_role(std::string_view name, const std::vector<LongOption>& longs) {
  for (const auto& o : longs) {
    if (o.name == name) return o.role;
  }
  const LongOption* found = nullptr;
  size_t candidates = 0;
  for (const auto& o : longs) {
    if (!abbreviates(name, o.name)) continue;
    if (o.role == OptionRole::Writes) return OptionRole::Writes;
    found = &o;
    candidates++;
  }
  return candidates == 1 ? found->role : OptionRole::Flag;
}

// Scans the words after the command name. Stops early at an option that
// writes or runs something.
ScannedOptions scan_options(const std::vector<std::string>& w, const OptionGrammar& g) {
  ScannedOptions out;
  auto next_word = [&](size_t& i) { return i + 1 < w.size() ? w[++i] : std::string(); };
  auto add_script = [&](std::string text) {
    out.scripts.push_back(std::move(text));
    out.has_script = true;
  };
  bool end_of_options = false;
  for (size_t i = 1; i < w.size(); i++) {
    const std::string& a = w[i];
    if (end_of_options || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      if (!g.permutes && !out.has_script) break;
      continue;
    }
    if (a == "--") {
      end_of_options = true;
      continue;
    }
    if (starts_with(a, "--")) {
      size_t eq = a.find('=');
      bool attached = eq != std::string::npos;
      switch (long_option_role(std::string_view(a).substr(0, eq), g.longs)) {
        case OptionRole::Writes: out.writes = true; return out;
        case OptionRole::Script: add_script(attached ? a.substr(eq + 1) : next_word(i)); break;
        case OptionRole::Value:
          if (!attached) i++;
          break;
        case OptionRole::Flag: break;
      }
      continue;
    }
    for (size_t j = 1; j < a.size(); j++) {
      char ch = a[j];
      bool last = j + 1 == a.size();
      if (ch == g.script) {
        add_script(last ? next_word(i) : a.substr(j + 1));
        break;
      }
      if (has_char(g.writes, ch)) {
        out.writes = true;
        return out;
      }
      if (has_char(g.values, ch)) {
        if (last) i++;
        break;
      }
      if (has_char(g.attached, ch)) break;
    }
  }
  return out;
}

// GNU sed: -e/--expression give the script, -f/--file read it from a file,
// -i/--in-place write; options may follow operands.
const OptionGrammar& sed_options() {
  static const auto* v = new OptionGrammar{
      .writes = "fi",
      .values = "l",
      .script = 'e',
      .longs = {{"--expression", OptionRole::Script},
                {"--file", OptionRole::Writes},
                {"--in-place", OptionRole::Writes},
                {"--line-length", OptionRole::Value}},
      .permutes = true,
  };
  return *v;
}

// awk, gawk and mawk: the first operand is the program unless -e/--source
// gave it; program files, extensions, profiles and dumps are refused.
const OptionGrammar& awk_options() {
  static const auto* v = new OptionGrammar{
      .writes = "fEildDopW",
      .values = "Fv",
      .attached = "L",  // lint level
      .script = 'e',
      .longs = {{"--source", OptionRole::Script},
                {"--file", OptionRole::Writes},
                {"--exec", OptionRole::Writes},
                {"--include", OptionRole::Writes},
                {"--load", OptionRole::Writes},
                {"--dump-variables", OptionRole::Writes},
                {"--debug", OptionRole::Writes},
                {"--pretty-print", OptionRole::Writes},
                {"--profile", OptionRole::Writes},
                {"--field-separator", OptionRole::Value},
                {"--assign", OptionRole::Value}},
      .permutes = false,
  };
  return *v;
}

// True when the command has an option that writes or runs something, or its
// program text (from script options, else the first operand) does.
bool writes_or_runs(const std::vector<std::string>& w, const OptionGrammar& g,
                    bool (*program_has_side_effects)(std::string_view)) {
  ScannedOptions o = scan_options(w, g);
  if (o.writes) return true;
  if (o.has_script) return program_has_side_effects(str::join(o.scripts, "\n"));
  if (o.operands.empty()) return false;
  return program_has_side_effects(o.operands[0]);
}

// Long option name without "=value".
std::string_view long_name(std::string_view a) { return a.substr(0, a.find('=')); }

}  // namespace

bool text_names_program(const shell::Invocation& inv) {
  if (inv.words.empty()) return false;
  auto f = str::fields(inv.text);
  return !f.empty() && f[0] == inv.words[0].value;
}

namespace {

// Programs none of whose options write, run code or reach the network: a
// word known only when running changes nothing that matters here, whatever
// it turns out to be.
bool options_harmless(std::string_view program) {
  const ReadOnlyProgram* p = read_only_program(program);
  return p && p->any_word;
}

// True when a word known only when running may be taken as an option of a
// program whose options matter: the program's words are not all settled.
bool unsettled_option(const std::vector<shell::Word>& words) {
  if (words.empty() || options_harmless(words[0].value)) return false;
  for (size_t i = 1; i < words.size(); i++) {
    if (words[i].literal()) {
      if (words[i].value == "--") return false;  // operands only from here on
      continue;
    }
    if (words[i].may_be_option()) return true;
  }
  return false;
}

bool read_only_words(const std::vector<shell::Word>& words, bool more_args) {
  if (words.empty() || !words[0].literal()) return false;
  const ReadOnlyProgram* program = read_only_program(words[0].value);
  if (!program) return false;
  // The words xargs adds when running are operands of the program: files
  // named only then (echo /PROC/SELF/ENVIRON | tr A-Z a-z | xargs cat),
  // which no check of the line sees. Only a program that reads none of
  // its words as a file takes them.
  if (more_args && program->operands != ReadOnlyOperands::Text) return false;
  if (!program->any_word) {
    // More words come at run time (xargs), or a word known only when
    // running may be an option: any of them may be one off the list.
    if (more_args || unsettled_option(words)) return false;
    // The program text of awk, sed and jq, and find's expression, must be
    // known: one from an expansion may do anything.
    const bool texts = program->operands == ReadOnlyOperands::Awk || program->operands == ReadOnlyOperands::Sed ||
                       program->operands == ReadOnlyOperands::Find || program->operands == ReadOnlyOperands::Jq;
    for (size_t i = 1; texts && i < words.size(); i++)
      if (!words[i].literal()) return false;
  }
  // A word known only when running stands in its place as an operand that
  // is no option (unsettled_option or any_word made sure it may be taken
  // so), so that the options around it keep their values.
  std::vector<std::string> values;
  for (const auto& w : words) values.push_back(w.literal() ? w.value : std::string("\x01"));
  if (program->operands == ReadOnlyOperands::Git && (values.size() < 2 || !words[1].literal())) return false;
  return read_only_program_words(*program, values);
}

// The number of leading words of a Bash rule argument that hold no "*":
// the words a prefix rule fixes. SIZE_MAX for a rule without "*" (it
// matches one command exactly).
size_t fixed_rule_words(std::string_view arg) {
  if (arg.find('*') == std::string_view::npos) return SIZE_MAX;
  if (arg.size() >= 2 && (arg.substr(arg.size() - 2) == ":*" || arg.substr(arg.size() - 2) == " *"))
    arg.remove_suffix(2);
  size_t n = 0;
  for (const auto& f : str::fields(arg)) {
    if (f.find('*') != std::string::npos) break;
    n++;
  }
  return n;
}

// npm options that name no file and run nothing.
bool npm_option_harmless(std::string_view a) {
  static const std::unordered_set<std::string_view> kHarmless = {"--silent",
                                                                 "-s",
                                                                 "--quiet",
                                                                 "-q",
                                                                 "--verbose",
                                                                 "-d",
                                                                 "-dd",
                                                                 "-ddd",
                                                                 "--loglevel",
                                                                 "--if-present",
                                                                 "--json",
                                                                 "--color",
                                                                 "--no-color",
                                                                 "--workspaces",
                                                                 "--ws",
                                                                 "--workspace",
                                                                 "-w",
                                                                 "--include-workspace-root",
                                                                 "--foreground-scripts",
                                                                 "--parseable"};
  return kHarmless.count(long_name(a)) > 0;
}

}  // namespace

bool rule_may_cover(const shell::Invocation& inv) {
  if (inv.unresolved || inv.more_args || inv.words.empty() || !inv.words[0].literal()) return false;
  // A rule names the words it covers: one known only when running (an
  // expansion, or a pattern whose names may start with "-") is none of them.
  for (const auto& w : inv.words)
    if (w.expands || w.may_be_option()) return false;
  for (const auto& r : inv.redirects)
    if (redirect_writes_file(r)) return false;
  return !unsettled_option(inv.words);
}

bool prefix_extras_may_be_covered(const shell::Invocation& inv, std::string_view rule_arg) {
  size_t fixed = fixed_rule_words(rule_arg);
  if (fixed == SIZE_MAX || inv.words.empty()) return true;
  const std::string program = shell::command_base(inv.words[0].value);
  std::vector<std::string> extras;
  for (size_t i = std::max<size_t>(fixed, 1); i < inv.words.size(); i++) extras.push_back(inv.words[i].value);
  auto any_extra = [&](auto pred) {
    for (const auto& a : extras)
      if (pred(std::string_view(a))) return true;
    return false;
  };
  auto short_with = [](std::string_view a, std::string_view letters) {
    return a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of(letters, 1) != std::string_view::npos;
  };
  if (program == "npm") {
    // Options may name a cache, log or config file, or code for node; after
    // "--" the words go to whatever the script runs, which may take them as
    // its own options naming files: they are judged alike.
    for (const auto& a : extras) {
      if (a == "--") continue;
      if (a.size() >= 2 && a[0] == '-' && !npm_option_harmless(a)) return false;
    }
    return true;
  }
  if (program == "sort") {
    return !any_extra([&](std::string_view a) {
      return abbreviates(a, "--output") || abbreviates(a, "--compress-program") || abbreviates(a, "--files0-from") ||
             abbreviates(a, "--temporary-directory") || short_with(a, "oT");
    });
  }
  if (program == "git") {
    static const std::vector<std::string_view> kLong = {
        "--output",     "--output-directory", "--exec-path",           "--upload-pack", "--receive-pack", "--exec",
        "--config-env", "--template",         "--open-files-in-pager", "--git-dir",     "--work-tree"};
    return !any_extra([&](std::string_view a) {
      for (auto o : kLong)
        if (abbreviates(a, o)) return true;
      return a == "-c" || a == "-C" || short_with(a, "oO");
    });
  }
  if (program == "find") {
    static const std::unordered_set<std::string_view> kFindActs = {"-delete", "-exec",    "-execdir", "-ok", "-okdir",
                                                                   "-fprint", "-fprint0", "-fprintf", "-fls"};
    return !any_extra([&](std::string_view a) { return kFindActs.count(a) > 0; });
  }
  std::vector<std::string> values;
  for (const auto& w : inv.words) values.push_back(w.value);
  if (program == "sed" || program == "gsed") return !writes_or_runs(values, sed_options(), sed_script_has_side_effects);
  if (program == "awk" || program == "gawk" || program == "mawk")
    return !writes_or_runs(values, awk_options(), awk_program_has_side_effects);
  if (program == "jq") {
    const ReadOnlyProgram* row = read_only_program("jq");
    ReadOnlyOptions o = scan_read_only_options(*row, values);
    return o.ok && (o.operands.empty() || jq_program_read_only(o.operands[0]));
  }
  if (program == "file") {
    return !any_extra([&](std::string_view a) { return abbreviates(a, "--compile") || short_with(a, "C"); });
  }
  if (program == "env" || program == "xargs") {
    // Their options split strings into commands, change directory or read
    // argument files: any option is asked.
    return !any_extra([](std::string_view a) { return a.size() >= 2 && a[0] == '-'; });
  }
  return true;
}

bool is_read_only_invocation(const shell::Invocation& inv) {
  if (inv.unresolved || inv.words.empty() || !inv.assignments.empty()) return false;
  // Any output redirection, a descriptor duplication or /dev/null too.
  for (const auto& r : inv.redirects) {
    if (r.op.find('>') != std::string::npos) return false;
    // bash opens a connection for an input from /dev/tcp/HOST/PORT or
    // /dev/udp/...; a target known only when running may be one.
    if (r.op == "<" || r.op == "<&") {
      if (!r.target.literal()) return false;
      const std::string t = path::clean(r.target.value);
      if (t.starts_with("/dev/tcp/") || t.starts_with("/dev/udp/") || t == "/dev/tcp" || t == "/dev/udp") return false;
    }
  }
  // The body's commands of a function call are judged on their own; the
  // call itself only redirects. Assignments (above) change what the body
  // runs (PATH).
  if (inv.function_call) return true;
  if (!text_names_program(inv)) return false;
  return read_only_words(inv.words, inv.more_args);
}

bool is_read_only_command(std::string_view sub) { return bash_line_read_only(read_bash_line(sub, "", "")); }

// ---- The flat reading ----

namespace {

// Characters of a line as the flat scan sees them: each byte with whether
// it stands outside any quote, outside single quotes, and is not made
// ordinary by a backslash.
struct FlatByte {
  char c;
  bool unquoted;        // outside any quote and not escaped
  bool outside_single;  // outside single quotes and not escaped
};

std::vector<FlatByte> flat_scan(std::string_view s) {
  std::vector<FlatByte> out;
  out.reserve(s.size());
  char quote = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (quote == '\'') {
      out.push_back({c, false, false});
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back({c, false, false});
      out.push_back({s[i + 1], false, false});
      i++;
      continue;
    }
    if (quote == '"') {
      out.push_back({c, false, c != '"'});
      if (c == '"') quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out.push_back({c, false, false});
      continue;
    }
    out.push_back({c, true, true});
  }
  return out;
}

bool flat_blank(char c) { return c == ' ' || c == '\t'; }

// A lone "&" next to a ">" (2>&1, >&2, &>) is part of a redirection.
bool flat_redirect_amp(std::string_view s, size_t i) {
  for (size_t k = i; k > 0; k--) {
    if (flat_blank(s[k - 1])) continue;
    if (s[k - 1] == '>') return true;
    break;
  }
  for (size_t k = i + 1; k < s.size(); k++) {
    if (flat_blank(s[k])) continue;
    return s[k] == '>';
  }
  return false;
}

bool flat_numeric_arg(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && is_digit(f[i])) i++;
  if (i == 0) return false;
  for (; i < f.size(); i++)
    if (!((f[i] >= 'a' && f[i] <= 'z') || (f[i] >= 'A' && f[i] <= 'Z'))) return false;
  return true;
}

}  // namespace

std::vector<std::string> split_compound(std::string_view line) {
  static const std::string_view kOperators[] = {"&&", "||", "|&", ";", "\n", "|", "&"};
  std::vector<FlatByte> bytes = flat_scan(line);
  std::vector<std::string> out;
  std::string piece;
  auto finish = [&] {
    std::string_view t = str::trim_space(piece);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i].unquoted) {
      std::string_view rest = line.substr(i);
      std::string_view op;
      for (auto o : kOperators) {
        if (starts_with(rest, o)) {
          op = o;
          break;
        }
      }
      if (op == "&" && flat_redirect_amp(line, i)) op = {};
      if (!op.empty()) {
        finish();
        i += op.size();
        continue;
      }
    }
    piece.push_back(bytes[i].c);
    i++;
  }
  finish();
  if (out.empty()) out.emplace_back(str::trim_space(line));
  return out;
}

std::string strip_wrappers(std::string_view sub) {
  static const std::unordered_set<std::string_view> kWrappers = {"timeout", "time", "nice", "nohup", "stdbuf"};
  std::string text(sub);
  while (true) {
    auto f = str::fields(text);
    if (f.empty()) return text;
    if (f[0] == "xargs") {
      if (f.size() > 1 && starts_with(f[1], "-")) return text;
      std::string_view t = str::trim_space(text);
      text = std::string(str::trim_space(t.substr(5)));
      continue;
    }
    if (!kWrappers.count(f[0])) return text;
    size_t k = 1;
    while (k < f.size() && (starts_with(f[k], "-") || flat_numeric_arg(f[k]))) k++;
    std::vector<std::string> rest(f.begin() + static_cast<long>(k), f.end());
    text = str::join(rest, " ");
  }
}

std::vector<std::string> flat_subcommands(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& piece : split_compound(line)) out.push_back(strip_wrappers(piece));
  return out;
}

bool flat_read_only(std::string_view sub) {
  std::vector<FlatByte> bytes = flat_scan(sub);
  for (size_t i = 0; i < bytes.size(); i++) {
    const FlatByte& b = bytes[i];
    bool next_paren = i + 1 < bytes.size() && bytes[i + 1].c == '(';
    if (b.unquoted && (b.c == '>' || (b.c == '<' && next_paren))) return false;
    if (b.outside_single && (b.c == '`' || (b.c == '$' && next_paren))) return false;
  }
  auto f = str::fields(sub);
  if (f.empty()) return false;
  const std::string& cmd = f[0];
  if (read_only_commands().count(cmd)) return true;
  auto later = [&](auto pred) {
    for (size_t i = 1; i < f.size(); i++)
      if (pred(std::string_view(f[i]))) return true;
    return false;
  };
  auto short_with = [](std::string_view a, char letter) {
    return starts_with(a, "-") && !starts_with(a, "--") && a.find(letter) != std::string_view::npos;
  };
  if (cmd == "awk" || cmd == "gawk" || cmd == "mawk") {
    static const re2::RE2 kAwkSideEffect(R"(>>|>[ \t]*"|system[ \t]*\(|\|[ \t]*")");
    return !regex_find(kAwkSideEffect, sub);
  }
  if (cmd == "git") return f.size() > 1 && flat_git_subcommands().count(f[1]) > 0;
  if (cmd == "sed" || cmd == "gsed")
    return !later([&](std::string_view a) { return starts_with(a, "--in-place") || short_with(a, 'i'); });
  if (cmd == "sort")
    return !later([&](std::string_view a) { return starts_with(a, "--output") || short_with(a, 'o'); });
  if (cmd == "date") return !later([&](std::string_view a) { return starts_with(a, "--set") || short_with(a, 's'); });
  if (cmd == "find") {
    return !later(
        [](std::string_view a) { return a == "-delete" || a == "-exec" || a == "-execdir" || a == "-fprint"; });
  }
  if (cmd == "command") {
    for (size_t i = 1; i < f.size() && starts_with(f[i], "-"); i++)
      if (f[i].find_first_of("vV") != std::string::npos) return true;
    return false;
  }
  return false;
}

// ---- One line, judged ----

namespace {

bool is_shell_variable_name(std::string_view n) {
  if (n.empty() || is_digit(n[0])) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_')) return false;
  return true;
}

// The name an assignment word sets ("HOME=/x", "n+=1"); the word itself
// when it holds no "=" (an operand of unset or read).
std::string_view assignment_variable(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos) return w;
  std::string_view n = w.substr(0, eq);
  if (!n.empty() && n.back() == '+') n.remove_suffix(1);
  return n;
}

// Builtins that set, export or remove the variables their operands name.
bool sets_named_variables(std::string_view program) {
  static const std::unordered_set<std::string_view> kSetters = {
      "export", "readonly", "declare", "typeset", "local", "unset", "let", "read", "getopts", "mapfile", "readarray"};
  return kSetters.count(program) > 0;
}

// The identifier characters of `s` from `i` on.
std::string_view identifier_at(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() &&
         ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') || is_digit(s[j]) || s[j] == '_'))
    j++;
  return s.substr(i, j - i);
}

// Assignments in expansions: ${NAME=word}, ${NAME:=word}, and any NAME
// assigned, incremented or decremented inside (( )).
bool text_assigns_sensitive(std::string_view line) {
  auto ident_at = [&](size_t i) { return identifier_at(line, i); };
  for (size_t i = line.find("${"); i != std::string_view::npos; i = line.find("${", i + 2)) {
    std::string_view n = ident_at(i + 2);
    std::string_view rest = line.substr(i + 2 + n.size());
    if (is_shell_variable_name(n) && env_sensitive_name(n) && (starts_with(rest, "=") || starts_with(rest, ":=")))
      return true;
  }
  for (size_t i = line.find("(("); i != std::string_view::npos; i = line.find("((", i + 2)) {
    size_t end = line.find("))", i + 2);
    std::string_view expr = line.substr(i + 2, end == std::string_view::npos ? std::string_view::npos : end - i - 2);
    for (size_t k = 0; k < expr.size();) {
      std::string_view n = identifier_at(expr, k);
      if (n.empty()) {
        k++;
        continue;
      }
      if (is_shell_variable_name(n) && env_sensitive_name(n)) {
        std::string_view before = expr.substr(0, k);
        while (!before.empty() && flat_blank(before.back())) before.remove_suffix(1);
        std::string_view after = expr.substr(k + n.size());
        while (!after.empty() && flat_blank(after.front())) after.remove_prefix(1);
        bool pre = before.size() >= 2 &&
                   (before.substr(before.size() - 2) == "++" || before.substr(before.size() - 2) == "--");
        bool post = starts_with(after, "++") || starts_with(after, "--") ||
                    (starts_with(after, "=") && !starts_with(after, "==")) ||
                    (after.size() >= 2 && after[1] == '=' &&
                     std::string_view("+-*/%&^|").find(after[0]) != std::string_view::npos) ||
                    starts_with(after, "<<=") || starts_with(after, ">>=");
        if (pre || post) return true;
      }
      k += n.size();
    }
  }
  return false;
}

}  // namespace

const std::vector<std::string_view>& links_never_made() {
  static const std::vector<std::string_view> kPrograms = {"mkdir", "touch", "rm",    "rmdir",
                                                          "chmod", "chown", "chgrp", "truncate"};
  return kPrograms;
}

bool env_sensitive_name(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {"HOME",
                                                              "PATH",
                                                              "IFS",
                                                              "ENV",
                                                              "CDPATH",
                                                              "BASH_ENV",
                                                              "SHELLOPTS",
                                                              "BASHOPTS",
                                                              "PS4",
                                                              "PWD",
                                                              "OLDPWD",
                                                              "TMPDIR",
                                                              "SHELL",
                                                              "PAGER",
                                                              "EDITOR",
                                                              "VISUAL",
                                                              "LESSOPEN",
                                                              "LESSCLOSE",
                                                              "PERL5OPT",
                                                              "PYTHONPATH",
                                                              "PYTHONSTARTUP",
                                                              "RUBYOPT",
                                                              "JAVA_TOOL_OPTIONS",
                                                              "PROMPT_COMMAND"};
  static const std::string_view kPrefixes[] = {"GIT_", "LD_", "DYLD_", "NODE_", "XDG_", "BASH_FUNC_"};
  if (kNames.count(name)) return true;
  for (auto p : kPrefixes)
    if (starts_with(name, p)) return true;
  // npm reads its settings from npm_config_* in any case.
  if (str::to_lower(name.substr(0, 11)) == "npm_config_") return true;
  return env::process()(name).has_value();
}

namespace {

// The words from the command that runs: bash's "builtin NAME ..." runs
// the builtin NAME.
std::vector<shell::Word> builtin_words(const shell::Invocation& inv) {
  size_t from = 0;
  while (from + 1 < inv.words.size() && inv.words[from].literal() && inv.words[from].value == "builtin") from++;
  return {inv.words.begin() + static_cast<long>(from), inv.words.end()};
}

// True when the invocation sets, exports or removes a variable that
// programs run later read from the environment, or one it cannot name.
bool invocation_changes_environment(const shell::Invocation& inv) {
  for (const auto& a : inv.assignments) {
    if (env_sensitive_name(assignment_variable(a.value))) return true;
  }
  const std::vector<shell::Word> words = builtin_words(inv);
  if (words.empty() || !words[0].literal()) return false;
  std::string program = shell::command_base(words[0].value);
  if (program == "printf") {
    // bash's printf -v NAME assigns.
    for (size_t i = 1; i < words.size(); i++)
      if (words[i].may_be_option() || (words[i].literal() && starts_with(words[i].value, "-v"))) return true;
    return false;
  }
  if (!sets_named_variables(program)) return false;
  for (size_t i = 1; i < words.size(); i++) {
    const auto& w = words[i];
    if (!w.literal()) return true;
    if (starts_with(w.value, "-") || starts_with(w.value, "+")) continue;
    std::string_view n = assignment_variable(w.value);
    if (is_shell_variable_name(n) && env_sensitive_name(n)) return true;
  }
  return false;
}

// True when a loop (for, select) of the flat subcommand sets a variable
// that programs read from the environment.
bool loop_variable_sensitive(std::string_view piece) {
  auto f = str::fields(piece);
  for (size_t i = 0; i + 1 < f.size(); i++) {
    std::string_view w = f[i];
    while (!w.empty() && (w.front() == '(' || w.front() == '{')) w.remove_prefix(1);
    if (w != "for" && w != "select") continue;
    std::string_view n = f[i + 1];
    if (is_shell_variable_name(n) && env_sensitive_name(n)) return true;
  }
  return false;
}

// The directory a cd, pushd or popd leads to, when it is certain: a literal
// operand resolved against `dir`, as text (cd -L), or where it physically
// leads after cd -P, whose ".." climbs out of a link's target. None for the
// home directory, "-", a stack entry, a word known only when running, a
// name CDPATH may redirect, or a cd -P to a path that does not resolve.
std::optional<std::string> cd_destination(const std::vector<shell::Word>& words, const std::string& dir) {
  const std::string program = shell::command_base(words[0].value);
  if (program == "popd" || dir.empty()) return std::nullopt;
  std::vector<std::string> operands;
  bool options_done = false;
  bool physical = false;
  for (size_t i = 1; i < words.size(); i++) {
    const auto& w = words[i];
    if (!w.literal()) return std::nullopt;
    if (!options_done && w.value == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && w.value.size() > 1 && (w.value[0] == '-' || w.value[0] == '+')) {
      // The last of -L and -P counts (cd -LP is physical).
      if (program == "cd" && w.value[0] == '-')
        for (char c : w.value.substr(1)) physical = c == 'P' ? true : c == 'L' ? false : physical;
      continue;
    }
    operands.push_back(w.value);
  }
  if (operands.size() != 1 || operands[0].empty() || operands[0] == "-") return std::nullopt;
  const std::string& t = operands[0];
  if (t[0] != '/' && t != "." && t != ".." && !starts_with(t, "./") && !starts_with(t, "../")) {
    if (!env::process()("CDPATH").value_or("").empty()) return std::nullopt;
  }
  if (physical) {
    char* real = ::realpath((path::is_abs(t) ? t : dir + "/" + t).c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
  }
  return resolve_abs_path(t, dir);
}

bool cd_stays_in_project(const std::string& dir, const std::string& root) {
  if (root.empty()) return false;
  const std::string real_root = real_path(root);
  const std::string real = real_path(dir);
  auto in = [&](const std::string& p) { return cwd_matches(root, p) || cwd_matches(real_root, p); };
  return in(dir) && !real.empty() && in(real);
}

// git reads the configuration of the repository it runs in, which may name
// programs it runs (core.fsmonitor during status, diff.external, a pager).
// Outside the project that is another repository's choice; inside it the
// repository may have come with the project (an archive's .git directory, a
// nested repository, a .git file pointing elsewhere). So git counts as
// running configured programs after a cd that may leave the project, and
// where the repository found from its directory `dir` (after its -C
// options; `start` is the line's own directory) names programs, cannot be read, or keeps its git directory
// outside the project `root`. Without a directory (the text judged alone)
// no repository is looked at.
bool git_runs_configured_programs(const std::vector<shell::Word>& words, bool elsewhere, std::string dir,
                                  const std::string& start, const std::string& root) {
  if (words.empty() || !words[0].literal() || shell::command_base(words[0].value) != "git") return false;
  if (elsewhere) return true;
  if (dir.empty()) return false;
  // git's own options before the subcommand, -C applied in order.
  for (size_t k = 1; k < words.size(); k++) {
    const shell::Word& w = words[k];
    if (!w.literal()) {
      if (w.may_be_option()) return true;
      break;
    }
    const std::string& a = w.value;
    if (a == "-C") {
      if (k + 1 >= words.size() || !words[k + 1].literal()) return true;
      // git enters it as the kernel does: ".." after a link is the link
      // target's parent, so the path is joined and not cleaned.
      const std::string& to = words[k + 1].value;
      if (!to.empty()) dir = path::is_abs(to) ? to : dir + "/" + to;
      k++;
      continue;
    }
    if (a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" || a == "--config-env" ||
        a == "--super-prefix") {
      k++;
      continue;
    }
    if (!a.starts_with("-")) break;
  }
  // The line's own directory missing: no shell starts there, git with it.
  // A directory a cd or -C names that is missing: the cd fails and git
  // runs where the shell stayed, or git stops; the reader does not guess.
  if (!fs::is_dir(dir)) return dir != start;
  return git_repository_beyond_reading(dir, root.empty() ? dir : root);
}

// How an invocation walks directories (recursive_readers), judged on its
// options as its row reads them; options the row does not understand count
// as walking and following every link met.
struct Walk {
  bool walks = false;
  // A word known only when running may make it walk: its operands are
  // judged as walked directories.
  bool may_walk = false;
  bool follows = false;  // follows the links it meets below the directories given
  bool shows = false;    // prints what it reads (recursive_readers' shows_content)
};

Walk invocation_walk(const shell::Invocation& inv) {
  if (inv.words.empty() || !inv.words[0].literal()) return {};
  const std::string program = shell::command_base(inv.words[0].value);
  const RecursiveReader* walker = recursive_reader(program);
  if (!walker) return {};
  const Walk unknown{true, true, true, walker->shows_content};
  const ReadOnlyProgram* row = read_only_program(program);
  if (!row) return unknown;
  Walk out{walker->always, walker->always, walker->follows, walker->shows_content};
  std::vector<std::string> texts;
  for (const auto& w : inv.words) {
    out.may_walk = out.may_walk || !w.literal();
    texts.push_back(w.literal() ? w.value : std::string("\x01"));
  }
  ReadOnlyOptions o = scan_read_only_options(*row, texts);
  if (!o.ok) return unknown;
  auto listed = [](const std::vector<std::string_view>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const auto& opt : o.options) {
    if (listed(walker->options, opt.name)) out.walks = out.may_walk = true;
    if (listed(walker->choosing, opt.name))
      for (const auto& v : opt.values)
        if (v != "read" && v != "skip") out.walks = out.may_walk = true;
    if (listed(walker->following, opt.name)) out.follows = true;
  }
  for (const auto& opt : o.options)
    if (listed(walker->not_following, opt.name)) out.follows = false;
  return out;
}

// A word's path with the expansions whose value is known before running
// put in: a leading ~, $HOME and $PWD, the shell's own parameters ($?, $1,
// taken as "0"), the variables of harmless_variable_names as the
// environment holds them. nullopt when another expansion remains (a
// command substitution, another variable, a ${NAME<op>word} form).
std::optional<std::string> known_expansion(const shell::Word& w, const std::string& dir) {
  if (!w.expands) return w.value;
  const std::string_view v = w.value;
  const std::string home = path::home_dir().ok() ? *path::home_dir() : std::string();
  std::string out;
  size_t i = 0;
  if (v == "~" || v.starts_with("~/")) {
    out = home;
    i = 1;
  }
  auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    if (name == "PWD") return dir;
    if (name.size() == 1 && !ident_start(name[0])) return std::string("0");
    if (name.find_first_not_of("0123456789") == std::string_view::npos) return std::string("0");
    if (!harmless_expansion(name)) return std::nullopt;
    return env::process()(std::string(name)).value_or("");
  };
  while (i < v.size()) {
    const char c = v[i];
    if (c == '`' || c == '~') return std::nullopt;
    if (c != '$') {
      out.push_back(c);
      i++;
      continue;
    }
    if (i + 1 >= v.size()) return std::nullopt;
    std::string_view name;
    if (v[i + 1] == '{') {
      const size_t close = v.find('}', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      name = v.substr(i + 2, close - i - 2);
      i = close + 1;
    } else if (ident_start(v[i + 1])) {
      size_t e = i + 1;
      while (e < v.size() && ident_char(v[e])) e++;
      name = v.substr(i + 1, e - i - 1);
      i = e;
    } else {
      name = v.substr(i + 1, 1);
      i += 2;
    }
    if (name.empty() || (name.size() > 1 && !is_shell_variable_name(name) &&
                         name.find_first_not_of("0123456789") != std::string_view::npos))
      return std::nullopt;
    if (name.size() == 1 && std::string_view("@*#?-$!0123456789").find(name[0]) == std::string_view::npos &&
        !ident_start(name[0]))
      return std::nullopt;
    auto value = value_of(name);
    if (!value) return std::nullopt;
    out += *value;
  }
  return out;
}

// True when the invocation may read a process's environment: a word, a
// redirection target or a file named by an option's value leads (through
// links, patterns and brace forms, judged where the line runs) to
// procfs; a directory it walks is /, /dev or reaches procfs. A word known
// only when running (a command substitution, a variable), which may be any
// path, sets `unsettled`.
bool may_read_environment(const shell::Invocation& inv, bool elsewhere, const std::string& dir, bool* unsettled) {
  std::vector<const shell::Word*> named;
  for (size_t k = 1; k < inv.words.size(); k++) named.push_back(&inv.words[k]);
  for (const auto& r : inv.redirects) named.push_back(&r.target);
  // A file an option names with its value attached (--from-file=F, and
  // for a program the reader knows, -fF as its row reads it).
  std::vector<shell::Word> values;
  for (const shell::Word* w : named) {
    const size_t eq = w->value.find('=');
    if (w->value.starts_with("-") && eq != std::string::npos) {
      shell::Word v = *w;
      v.value = w->value.substr(eq + 1);
      values.push_back(std::move(v));
    }
  }
  const ReadOnlyProgram* row =
      inv.words.empty() || !inv.words[0].literal() ? nullptr : read_only_program(inv.words[0].value);
  if (row && row->operands != ReadOnlyOperands::Text && row->operands != ReadOnlyOperands::Find &&
      row->operands != ReadOnlyOperands::Git) {
    std::vector<std::string> texts;
    for (const auto& w : inv.words) texts.push_back(w.literal() ? w.value : std::string("\x01"));
    for (const auto& opt : scan_read_only_options(*row, texts).options) {
      for (const auto& v : opt.values) {
        if (v.empty() || v == "\x01") continue;
        shell::Word word;
        word.value = v;
        values.push_back(std::move(word));
      }
    }
  }
  const bool text_only = row && row->operands == ReadOnlyOperands::Text;
  const size_t word_count = inv.words.empty() ? 0 : inv.words.size() - 1;  // named[0, word_count): the words
  for (const auto& v : values) named.push_back(&v);
  const Walk walk = invocation_walk(inv);
  const bool walks = walk.may_walk;
  // A walk that follows the links below its directories and shows what it
  // reads: a link anywhere in the tree may lead to a process's environment,
  // and the tree is not walked here.
  if (walk.walks && walk.follows && walk.shows) return true;
  // A walker given no directory walks the one it runs in.
  if (walks && !dir.empty() && operand_reaches_process_files(".", false, true, dir)) return true;
  for (size_t k = 0; k < named.size(); k++) {
    const shell::Word* w = named[k];
    if (may_name_process_environment(w->value, w->glob)) return true;
    if (elsewhere &&
        (w->glob || w->value.find("proc") != std::string::npos || w->value.find("environ") != std::string::npos))
      return true;
    if (w->value.empty()) continue;
    const bool root = walks && w->value[0] != '-';
    std::optional<std::string> text = known_expansion(*w, dir);
    if (!text) {
      // Known only when running: as a path it may lead anywhere (a
      // program that reads no files, echo, only shows it).
      if (unsettled && !(text_only && k < word_count)) *unsettled = true;
      continue;
    }
    if (dir.empty() && !path::is_abs(*text)) continue;
    if (operand_reaches_process_files(*text, w->glob, root, dir)) return true;
  }
  return false;
}

// True when a pattern among the invocation's words, where an option may
// stand, may expand in `dir` to a word that begins with "-": the program
// reads it as an option (a file named -R makes grep x * a grep -R x ...).
// So when the directory is unknown, its names cannot all be listed, or the
// line may make names of its own (`names_may_change`: touch ./-R; grep x *).
// A program that reads every word as text takes none as an option.
bool pattern_may_be_option(const shell::Invocation& inv, const std::string& dir, bool names_may_change) {
  if (inv.words.empty() || !inv.words[0].literal()) return false;
  const ReadOnlyProgram* row = read_only_program(inv.words[0].value);
  if (row && row->operands == ReadOnlyOperands::Text) return false;
  for (size_t k = 1; k < inv.words.size(); k++) {
    const shell::Word& w = inv.words[k];
    if (w.literal() && w.value == "--") return false;
    if (!w.glob || !w.may_be_option()) continue;
    if (dir.empty() || names_may_change) return true;
    auto found = pattern_candidates(w.value, dir);
    if (!found) return true;
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    for (size_t i = 1; i < found->size(); i++) {
      const std::string& p = (*found)[i];
      if (!p.starts_with(prefix) || p.compare(prefix.size(), 1, "-") == 0) return true;
    }
  }
  return false;
}

// True when the invocation may make a name of the tree lead somewhere new:
// a program that is not read-only, unless it is one of links_never_made.
bool may_make_links(const shell::Invocation& inv) {
  if (is_read_only_invocation(inv)) return false;
  if (inv.unresolved || inv.words.empty() || !inv.words[0].literal()) return true;
  const auto& never = links_never_made();
  return std::find(never.begin(), never.end(), shell::command_base(inv.words[0].value)) == never.end();
}

// True when the invocation reads files it names (operands of a reader of
// the table whose operands are files or follow its program text, the value
// of one of its options, an input redirection): where another program of the line may change the tree, a
// name may be a link that program makes (cp -rP sub copy && cat copy/e,
// with sub/e leading to a process's environment), which no check sees.
bool reads_named_files(const shell::Invocation& inv) {
  for (const auto& r : inv.redirects)
    if (r.op == "<") return true;
  if (inv.words.empty() || !inv.words[0].literal()) return false;
  const std::string program = shell::command_base(inv.words[0].value);
  const ReadOnlyProgram* row = read_only_program(program);
  if (!row || program == "cd") return false;
  using O = ReadOnlyOperands;
  const bool texts = row->operands == O::Awk || row->operands == O::Sed || row->operands == O::Jq;
  if (row->operands != O::Files && row->operands != O::Dates && !texts) return false;
  std::vector<std::string> values;
  for (const auto& w : inv.words) values.push_back(w.literal() ? w.value : std::string("\x01"));
  ReadOnlyOptions o = scan_read_only_options(*row, values);
  if (!o.ok) return true;
  // An option's value may name a file too (diff --from-file=F, jq --rawfile).
  for (const auto& opt : o.options)
    if (!opt.values.empty()) return true;
  if (row->operands == O::Dates) return false;
  size_t program_texts = 0;
  if (texts) {
    program_texts = 1;
    for (const auto& opt : o.options)
      if (opt.name == "-e" || opt.name == "--source" || opt.name == "--expression") program_texts = 0;
  }
  return o.operands.size() > program_texts;
}

}  // namespace

BashLine read_bash_line(std::string_view line, const std::string& cwd, const std::string& root) {
  BashLine out;
  out.flat = flat_subcommands(line);
  shell::Script script = shell::parse(line);
  out.uncertain = script.uncertain;
  // Every command the line carries is read (find -exec, traps, options and
  // variables that hold lines, program files of shells, processes a program
  // text starts); what cannot be read is a program known only when running.
  out.invocations = shell::invocations(script, shell::InvocationOptions{.carried = true, .dir = cwd});
  out.state_changed.assign(out.invocations.size(), false);
  out.elsewhere.assign(out.invocations.size(), false);
  out.configured_git.assign(out.invocations.size(), false);
  out.reads_environment.assign(out.invocations.size(), false);
  out.unsettled_paths.assign(out.invocations.size(), false);
  auto note_expansions = [&out](const std::vector<std::string>& names) {
    for (const auto& n : names)
      if (!harmless_expansion(n)) out.unlisted_expansions.push_back(n);
  };
  note_expansions(script.parameters);
  // A script that a carrier runs (eval, sh -c) was read from a word of this
  // one: its expansions are in the text of its programs.
  for (const auto& inv : out.invocations) note_expansions(shell::parse(inv.text).parameters);
  bool whole_line = text_assigns_sensitive(line);
  for (const auto& piece : split_compound(line)) whole_line = whole_line || loop_variable_sensitive(piece);
  bool changed = whole_line;
  bool left = false;
  std::string dir = cwd;
  // Every directory an invocation may run in, judged for the process
  // files: a subshell or a branch may have left a cd behind, so each
  // directory reached is kept beside the ones before it. Empty when a cd
  // went where the reader cannot follow.
  std::vector<std::string> run_dirs = {cwd};
  constexpr size_t kMaxRunDirs = 16;
  // A program that is not read-only, or a redirection, may make names that
  // a pattern anywhere in the line (a loop runs it again) then matches.
  bool names_may_change = false;
  std::vector<bool> links(out.invocations.size(), false);
  size_t link_makers = 0;
  for (size_t i = 0; i < out.invocations.size(); i++) {
    const auto& inv = out.invocations[i];
    names_may_change = names_may_change || !is_read_only_invocation(inv);
    for (const auto& r : inv.redirects) names_may_change = names_may_change || redirect_writes_file(r);
    links[i] = may_make_links(inv);
    link_makers += links[i] ? 1 : 0;
  }
  for (size_t i = 0; i < out.invocations.size(); i++) {
    const auto& inv = out.invocations[i];
    // A prefix assignment counts for its own command.
    changed = changed || invocation_changes_environment(inv);
    out.state_changed[i] = changed;
    out.elsewhere[i] = left;
    const std::vector<shell::Word> words = builtin_words(inv);
    // Once per line: both readings of it and every check ask again.
    out.configured_git[i] = git_runs_configured_programs(words, left, left ? std::string() : dir, cwd, root);
    bool unsettled = false;
    if (cwd.empty()) {
      out.reads_environment[i] = may_read_environment(inv, left, std::string(), nullptr);
    } else {
      // After a cd the reader cannot follow, every path is unsettled.
      unsettled = run_dirs.empty();
      for (const auto& d : run_dirs)
        out.reads_environment[i] = out.reads_environment[i] || may_read_environment(inv, false, d, &unsettled);
    }
    // Links another program of the line (a loop may run it first) makes.
    if (!unsettled && link_makers > (links[i] ? 1u : 0u)) unsettled = reads_named_files(inv);
    if (!unsettled) {
      if (run_dirs.empty()) unsettled = pattern_may_be_option(inv, "", names_may_change);
      for (const auto& d : run_dirs) unsettled = unsettled || pattern_may_be_option(inv, d, names_may_change);
    }
    out.unsettled_paths[i] = unsettled;
    if (words.empty() || !words[0].literal()) continue;
    const std::string program = shell::command_base(words[0].value);
    if (program != "cd" && program != "pushd" && program != "popd" && program != "chdir") continue;
    if (!cwd.empty() && !run_dirs.empty()) {
      std::vector<std::string> reached = run_dirs;
      for (const auto& d : run_dirs) {
        auto to = cd_destination(words, d);
        if (!to || path_reaches_process_files(*to, "")) {
          reached.clear();
          break;
        }
        // cd -L takes ".." from the text, cd -P from the directory reached:
        // where the two differ the reader does not guess which one runs.
        std::string operand;
        for (size_t k = 1; k < words.size(); k++)
          if (!words[k].value.starts_with("-") || words[k].value == "-") operand = words[k].value;
        const std::string logical = real_path(*to);
        const PathReach physical = reach_of_path(operand, d);
        if (physical.process_files || logical.empty() || logical != physical.real) {
          reached.clear();
          break;
        }
        if (std::find(reached.begin(), reached.end(), logical) == reached.end()) reached.push_back(logical);
      }
      run_dirs = reached.size() > kMaxRunDirs ? std::vector<std::string>() : std::move(reached);
    }
    if (left) continue;
    auto to = cd_destination(words, dir);
    if (!to || !cd_stays_in_project(*to, root)) {
      left = true;
    } else {
      dir = *to;
    }
  }
  return out;
}

bool bash_line_read_only(const BashLine& line) {
  for (const auto& sub : line.flat)
    if (!flat_read_only(sub)) return false;
  if (line.uncertain || line.invocations.empty() || !line.unlisted_expansions.empty()) return false;
  for (size_t i = 0; i < line.invocations.size(); i++) {
    if (line.state_changed[i] || !is_read_only_invocation(line.invocations[i])) return false;
    if (line.configured_git[i] || line.reads_environment[i] || line.unsettled_paths[i]) return false;
  }
  return true;
}

bool bash_line_covered(const BashLine& line, const std::vector<const Spec*>& rules) {
  // A line the shells read differently is covered by no rule, not even one
  // for every command: the deny rules were matched against a guess.
  if (line.uncertain) return false;
  for (const Spec* r : rules)
    if (r->bare) return true;
  // A variable that may hold a secret: no rule for a program names what
  // the line shows.
  if (!line.unlisted_expansions.empty()) return false;
  // The flat reading first: every subcommand read-only or matched by a rule.
  for (const auto& sub : line.flat) {
    if (flat_read_only(sub)) continue;
    bool matched = false;
    for (const Spec* r : rules) {
      if (bash_glob_match(*r, sub)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  // Then the shell reader's, which may only narrow it.
  if (line.uncertain) return false;
  for (size_t i = 0; i < line.invocations.size(); i++) {
    const auto& inv = line.invocations[i];
    if (line.state_changed[i] || line.configured_git[i] || line.reads_environment[i] || line.unsettled_paths[i])
      return false;
    if (is_read_only_invocation(inv)) continue;
    // After a cd that may leave the project a rule names another package's
    // scripts, or the same words mean other files.
    if (line.elsewhere[i] || !rule_may_cover(inv) || !text_names_program(inv)) return false;
    bool covered = false;
    for (const Spec* r : rules) {
      if (bash_glob_match(*r, inv.text) && prefix_extras_may_be_covered(inv, r->arg)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

}  // namespace ruvak::permissions
