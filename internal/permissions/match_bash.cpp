// Shell command lines: splitting at operators, wrapper commands, Bash rule
// patterns and the read-only test.
#include <re2/re2.h>

#include <array>
#include <string>
#include <unordered_set>

#include "base/strings.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {

const std::array<std::string_view, 7> kCompoundOperators = {"&&", "||", "|&", ";", "\n", "|", "&"};

const std::unordered_set<std::string_view> kWrapperCommands = {"timeout", "time", "nice", "nohup", "stdbuf"};

const std::unordered_set<std::string_view> kReadOnlyCommands = {
    "ls",    "cat",     "echo",     "pwd",     "head",     "tail",   "grep",  "wc",       "which",
    "diff",  "stat",    "du",       "cd",      "file",     "true",   "cut",   "tr",       "jq",
    "tac",   "rev",     "nl",       "column",  "fold",     "fmt",    "paste", "comm",     "expand",
    "unexpand", "sleep", "seq",     "false",   ":",        "test",   "[",     "basename", "dirname",
    "realpath", "readlink", "printenv", "whoami", "id",    "uname"};

const std::unordered_set<std::string_view> kReadOnlyGitSubcommands = {
    "status", "log", "diff", "show", "branch", "remote", "ls-files", "describe", "blame", "rev-parse", "cat-file",
    "shortlog", "tag"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isShellSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool numericArg(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && isDigit(f[i])) i++;
  if (i == 0) return false;
  for (; i < f.size(); i++) {
    char c = f[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Where each byte stands with respect to quoting.
enum class Q : unsigned char {
  Plain,    // outside quotes, not escaped
  Single,   // inside single quotes (quote characters included)
  Double,   // inside double quotes, not escaped (quote characters included)
  Escaped,  // a backslash outside single quotes, or the byte it escapes
};

std::vector<Q> quoteStates(std::string_view s) {
  std::vector<Q> st(s.size(), Q::Plain);
  bool sq = false, dq = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (sq) {
      st[i] = Q::Single;
      if (c == '\'') sq = false;
      continue;
    }
    if (c == '\\') {
      st[i] = Q::Escaped;
      if (i + 1 < s.size()) st[++i] = Q::Escaped;
      continue;
    }
    if (dq) {
      st[i] = Q::Double;
      if (c == '"') dq = false;
      continue;
    }
    if (c == '\'') {
      sq = true;
      st[i] = Q::Single;
    } else if (c == '"') {
      dq = true;
      st[i] = Q::Double;
    }
  }
  return st;
}

// A lone "&" that belongs to a redirection (2>&1, >&2, &>file). Only a ">"
// right next to it counts: "a & >f b" runs a in the background and then b.
bool isRedirectAmp(std::string_view s, size_t i) {
  if (i > 0 && s[i - 1] == '>') return true;
  return i + 1 < s.size() && s[i + 1] == '>';
}

std::string trimmed(std::string_view s) { return std::string(str::trim_space(s)); }

}  // namespace

Result<std::shared_ptr<const re2::RE2>> compileRegex(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(pattern, opts);
  if (!re->ok()) return Error("error parsing regexp: " + re->error() + ": `" + pattern + "`", ErrorKind::Invalid);
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

bool regexFind(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool regexFullMatch(const re2::RE2& re, std::string_view text) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string quoteMeta(std::string_view s) {
  static const std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::shared_ptr<const re2::RE2>> compileBashGlob(std::string_view arg) {
  bool optional_args = false;
  if (arg.size() >= 2 && (arg.substr(arg.size() - 2) == ":*" || arg.substr(arg.size() - 2) == " *")) {
    arg = arg.substr(0, arg.size() - 2);
    optional_args = true;
  }
  std::string pat = "(?s)^";
  auto pieces = str::split(arg, "*");
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) pat += ".*";
    pat += quoteMeta(pieces[i]);
  }
  if (optional_args) pat += "(?:\\s.*)?";
  pat += "$";
  return compileRegex(pat);
}

bool bashGlobMatch(const Spec& spec, std::string_view subcommand) {
  if (spec.bare) return true;
  if (!spec.glob) return false;
  return regexFullMatch(*spec.glob, str::trim_space(subcommand));
}

std::vector<std::string> splitCompound(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = trimmed(cur);
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  bool sq = false, dq = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (sq) {
      cur.push_back(c);
      if (c == '\'') sq = false;
      continue;
    }
    if (c == '\\') {
      // A backslash before a line feed continues the line: the shell removes
      // both, so "$\<LF>(" is a command substitution.
      if (i + 1 < line.size() && line[i + 1] == '\n') {
        i++;
        continue;
      }
      cur.push_back(c);
      if (i + 1 < line.size()) cur.push_back(line[++i]);
      continue;
    }
    if (dq) {
      cur.push_back(c);
      if (c == '"') dq = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      (c == '\'' ? sq : dq) = true;
      cur.push_back(c);
      continue;
    }
    std::string_view op;
    for (auto cand : kCompoundOperators) {
      if (line.substr(i, cand.size()) == cand) {
        op = cand;
        break;
      }
    }
    if (op == "&" && isRedirectAmp(line, i)) op = {};
    if (!op.empty()) {
      flush();
      i += op.size() - 1;
      continue;
    }
    cur.push_back(c);
  }
  flush();
  if (out.empty()) out.push_back(trimmed(line));
  return out;
}

std::string stripWrappers(std::string_view subcommand) {
  std::string text(subcommand);
  while (true) {
    auto f = str::fields(text);
    if (f.empty()) return text;
    if (f[0] == "xargs") {
      if (f.size() > 1 && !f[1].empty() && f[1][0] == '-') return text;
      std::string_view t = str::trim_space(text);
      text = trimmed(t.substr(5));
      continue;
    }
    if (kWrapperCommands.count(f[0])) {
      size_t i = 1;
      while (i < f.size() && ((!f[i].empty() && f[i][0] == '-') || numericArg(f[i]))) i++;
      std::vector<std::string> rest(f.begin() + static_cast<long>(i), f.end());
      text = str::join(rest, " ");
      continue;
    }
    return text;
  }
}

std::vector<std::string> bashSubcommands(std::string_view line) {
  auto parts = splitCompound(line);
  for (auto& p : parts) p = stripWrappers(p);
  return parts;
}

bool hasCommandSubstitution(std::string_view s) {
  auto st = quoteStates(s);
  auto live = [&](size_t i) { return i < s.size() && (st[i] == Q::Plain || st[i] == Q::Double); };
  auto plain = [&](size_t i) { return i < s.size() && st[i] == Q::Plain; };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '`' && live(i)) return true;
    if (c == '$' && live(i) && live(i + 1)) {
      if (s[i + 1] == '(') return true;
      // ${ cmd; } and ${| cmd; } run commands in newer shells.
      if (s[i + 1] == '{' && i + 2 < s.size() && (isShellSpace(s[i + 2]) || s[i + 2] == '|')) return true;
    }
    if ((c == '<' || c == '>') && plain(i) && plain(i + 1) && s[i + 1] == '(') return true;
  }
  return false;
}

bool writesFileByRedirection(std::string_view s) {
  auto st = quoteStates(s);
  size_t n = s.size();
  for (size_t i = 0; i < n; i++) {
    if (s[i] != '>' || st[i] != Q::Plain) continue;
    // ">(" is a process substitution, judged by hasCommandSubstitution.
    size_t j = i + 1;
    bool dup = false;
    if (j < n && st[j] == Q::Plain && (s[j] == '>' || s[j] == '|')) {
      j++;
    } else if (j < n && st[j] == Q::Plain && s[j] == '&') {
      dup = true;
      j++;
    } else if (j < n && s[j] == '(' && st[j] == Q::Plain) {
      continue;
    }
    while (j < n && isBlank(s[j])) j++;
    // The target word: up to a blank or another redirection/operator byte.
    size_t k = j;
    while (k < n && !(st[k] == Q::Plain && (isShellSpace(s[k]) || s[k] == '<' || s[k] == '>' || s[k] == ';' ||
                                            s[k] == '|' || s[k] == '&' || s[k] == '(' || s[k] == ')')))
      k++;
    std::string_view target = s.substr(j, k - j);
    if (dup) {
      // >&N, >&N-, >&- duplicate or close a descriptor.
      size_t d = 0;
      while (d < target.size() && isDigit(target[d])) d++;
      if (d < target.size() && target[d] == '-') d++;
      if (!target.empty() && d == target.size()) {
        i = k - 1;
        continue;
      }
    }
    if (target == "/dev/null") {
      i = k - 1;
      continue;
    }
    return true;
  }
  return false;
}

bool prefixRuleMayCover(std::string_view subcommand) {
  return !hasCommandSubstitution(subcommand) && !writesFileByRedirection(subcommand);
}

std::vector<std::string> shellWords(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false, sq = false, dq = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (sq) {
      if (c == '\'')
        sq = false;
      else
        cur.push_back(c);
      continue;
    }
    if (dq) {
      if (c == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
        cur.push_back(s[++i]);
      } else if (c == '"') {
        dq = false;
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == '\\') {
      if (i + 1 < s.size()) cur.push_back(s[++i]);
      in_word = true;
      continue;
    }
    if (c == '\'' || c == '"') {
      (c == '\'' ? sq : dq) = true;
      in_word = true;
      continue;
    }
    if (isShellSpace(c)) {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
      continue;
    }
    cur.push_back(c);
    in_word = true;
  }
  if (in_word) words.push_back(cur);
  return words;
}

// ---- sed ----

namespace {

struct SedScanner {
  std::string_view s;
  size_t i = 0;

  bool end() const { return i >= s.size(); }
  char peek() const { return end() ? '\0' : s[i]; }
  void skipBlanks() {
    while (!end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) i++;
  }
  void skipDigits() {
    while (!end() && isDigit(s[i])) i++;
  }
  // Scans to the unescaped `delim`, consuming it. False when unterminated.
  bool scanDelimited(char delim) {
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
  void skipRegexFlags() {
    while (!end() && (s[i] == 'I' || s[i] == 'M')) i++;
  }
  // An optional first address. False on a malformed one.
  bool address() {
    char c = peek();
    if (isDigit(c)) {
      skipDigits();
      if (peek() == '~') {
        i++;
        skipDigits();
      }
      return true;
    }
    if (c == '$') {
      i++;
      return true;
    }
    if (c == '/') {
      i++;
      if (!scanDelimited('/')) return false;
      skipRegexFlags();
      return true;
    }
    if (c == '\\') {
      i++;
      if (end() || s[i] == '\n') return false;
      char d = s[i++];
      if (!scanDelimited(d)) return false;
      skipRegexFlags();
      return true;
    }
    return true;
  }
  bool secondAddress() {
    char c = peek();
    if (c == '+' || c == '~') {
      i++;
      if (!isDigit(peek())) return false;
      skipDigits();
      return true;
    }
    if (isDigit(c) || c == '$' || c == '/' || c == '\\') return address();
    return false;
  }
  void toLineEnd() {
    while (!end() && s[i] != '\n') i++;
  }
  void toCommandEnd() {
    while (!end() && s[i] != '\n' && s[i] != ';') i++;
  }
  // a, i, c: text to the end of the line, continued by a trailing backslash.
  void textArgument() {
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

bool sedScriptHasSideEffects(std::string_view script) {
  SedScanner sc{script};
  while (true) {
    while (!sc.end() && (isShellSpace(sc.peek()) || sc.peek() == ';')) sc.i++;
    if (sc.end()) return false;
    char c = sc.peek();
    if (c == '#') {
      sc.toLineEnd();
      continue;
    }
    if (c == '}') {
      sc.i++;
      continue;
    }
    if (!sc.address()) return true;
    sc.skipBlanks();
    if (sc.peek() == ',') {
      sc.i++;
      sc.skipBlanks();
      if (!sc.secondAddress()) return true;
    }
    sc.skipBlanks();
    while (sc.peek() == '!') {
      sc.i++;
      sc.skipBlanks();
    }
    if (sc.end()) return true;
    char cmd = sc.s[sc.i++];
    switch (cmd) {
      case '{':
        continue;
      case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
      case 'p': case 'P': case 'x': case 'z': case 'F':
        break;
      case 'l': case 'L': case 'q': case 'Q':
        sc.skipBlanks();
        sc.skipDigits();
        break;
      case 'a': case 'i': case 'c':
        sc.textArgument();
        continue;
      case ':': case 'b': case 't': case 'T': case 'v':
        sc.toCommandEnd();
        continue;
      case 'r': case 'R':
        sc.toLineEnd();
        continue;
      case 'e': case 'w': case 'W':
        return true;
      case 's': {
        if (sc.end() || sc.peek() == '\n' || sc.peek() == '\\') return true;
        char d = sc.s[sc.i++];
        if (!sc.scanDelimited(d) || !sc.scanDelimited(d)) return true;
        while (!sc.end()) {
          char f = sc.peek();
          if (f == 'e' || f == 'w' || f == 'W') return true;
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || isDigit(f)) {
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
        if (!sc.scanDelimited(d) || !sc.scanDelimited(d)) return true;
        break;
      }
      default:
        return true;
    }
    sc.skipBlanks();
    if (!sc.end() && sc.peek() != ';' && sc.peek() != '\n' && sc.peek() != '}' && sc.peek() != '#') return true;
  }
}

namespace {

// sed with -i, a script file, or a script that writes or runs something.
bool sedWritesOrRuns(const std::vector<std::string>& w) {
  std::vector<std::string> scripts;
  bool explicit_script = false;
  std::vector<std::string> positional;
  bool end_of_options = false;
  for (size_t i = 1; i < w.size(); i++) {
    const std::string& a = w[i];
    if (end_of_options || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      end_of_options = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      std::string name = a.substr(0, eq);
      bool has_val = eq != std::string::npos;
      if (name == "--expression") {
        std::string val = has_val ? a.substr(eq + 1) : (i + 1 < w.size() ? w[++i] : "");
        scripts.push_back(val);
        explicit_script = true;
      } else if (name == "--file" || name.rfind("--in-place", 0) == 0) {
        return true;
      } else if (name == "--line-length" && !has_val) {
        i++;
      }
      continue;
    }
    for (size_t j = 1; j < a.size(); j++) {
      char ch = a[j];
      if (ch == 'e') {
        std::string val = j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < w.size() ? w[++i] : "");
        scripts.push_back(val);
        explicit_script = true;
        break;
      }
      if (ch == 'f' || ch == 'i') return true;
      if (ch == 'l') {
        if (j + 1 == a.size()) i++;
        break;
      }
    }
  }
  if (!explicit_script) {
    if (positional.empty()) return false;
    scripts.push_back(positional[0]);
  }
  return sedScriptHasSideEffects(str::join(scripts, "\n"));
}

// ---- awk ----

const std::unordered_set<std::string_view> kAwkKeywords = {
    "BEGIN", "END",    "BEGINFILE", "ENDFILE", "if",      "else",  "while",    "for",   "do",    "break",
    "continue", "next", "nextfile", "exit",    "return",  "delete", "in",      "getline", "function", "func",
    "switch", "case",  "default"};

bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identChar(char c) { return identStart(c) || isDigit(c); }

}  // namespace

bool awkProgramHasSideEffects(std::string_view p) {
  size_t i = 0, n = p.size();
  bool prev_operand = false;
  int depth = 0;
  bool in_print = false;
  int print_depth = 0;
  while (i < n) {
    char c = p[i];
    if (c == '\\' && i + 1 < n && p[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
      continue;
    }
    if (c == '\n' || c == ';') {
      if (in_print && depth <= print_depth) in_print = false;
      prev_operand = false;
      i++;
      continue;
    }
    if (c == '#') {
      while (i < n && p[i] != '\n') i++;
      continue;
    }
    if (c == '"') {
      i++;
      bool closed = false;
      while (i < n) {
        if (p[i] == '\\') {
          i += 2;
          continue;
        }
        if (p[i++] == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return true;
      prev_operand = true;
      continue;
    }
    if (c == '/') {
      if (prev_operand) {  // division
        i++;
        prev_operand = false;
        continue;
      }
      i++;
      bool closed = false, bracket = false;
      while (i < n) {
        char r = p[i];
        if (r == '\\') {
          i += 2;
          continue;
        }
        if (r == '\n') break;
        i++;
        if (bracket) {
          if (r == ']') bracket = false;
          continue;
        }
        if (r == '[') {
          bracket = true;
          if (i < n && p[i] == '^') i++;
          if (i < n && p[i] == ']') i++;
          continue;
        }
        if (r == '/') {
          closed = true;
          break;
        }
      }
      if (!closed) return true;
      prev_operand = true;
      continue;
    }
    if (c == '@') return true;  // gawk @load / @include
    if (c == '|') {
      if (i + 1 < n && p[i + 1] == '|') {
        i += 2;
        prev_operand = false;
        continue;
      }
      return true;  // a pipe to or from a command (| getline, print |, |&)
    }
    if (c == '>') {
      if (in_print && depth <= print_depth) return true;  // print > file, print >> file
      i++;
      prev_operand = false;
      continue;
    }
    if (c == '(' || c == '[') {
      if (c == '(') depth++;
      i++;
      prev_operand = false;
      continue;
    }
    if (c == ')' || c == ']') {
      if (c == ')') depth--;
      i++;
      prev_operand = true;
      continue;
    }
    if (c == '{' || c == '}') {
      in_print = false;
      i++;
      prev_operand = false;
      continue;
    }
    if (identStart(c)) {
      size_t b = i;
      while (i < n && identChar(p[i])) i++;
      std::string_view id = p.substr(b, i - b);
      if (id == "system") {
        size_t k = i;
        while (k < n && (p[k] == ' ' || p[k] == '\t')) k++;
        if (k < n && p[k] == '(') return true;
      }
      if (id == "print" || id == "printf") {
        in_print = true;
        print_depth = depth;
        prev_operand = false;
      } else {
        prev_operand = kAwkKeywords.count(id) == 0;
      }
      continue;
    }
    if (isDigit(c) || c == '.') {
      while (i < n && (identChar(p[i]) || p[i] == '.')) i++;
      prev_operand = true;
      continue;
    }
    if ((c == '+' || c == '-') && i + 1 < n && p[i + 1] == c) {  // ++ and -- keep the operand state
      i += 2;
      continue;
    }
    i++;
    prev_operand = false;
  }
  return false;
}

namespace {

// awk with a program file, extensions, output-writing options or a program
// that writes or runs something.
bool awkWritesOrRuns(const std::vector<std::string>& w) {
  std::vector<std::string> sources;
  bool explicit_source = false;
  std::string program;
  bool have_program = false;
  bool end_of_options = false;
  for (size_t i = 1; i < w.size(); i++) {
    const std::string& a = w[i];
    if (end_of_options || a.size() < 2 || a[0] != '-') {
      if (!explicit_source && !have_program) {
        program = a;
        have_program = true;
      }
      if (!explicit_source) break;  // the rest are input files and assignments
      continue;
    }
    if (a == "--") {
      end_of_options = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      std::string name = a.substr(0, eq);
      bool has_val = eq != std::string::npos;
      if (name == "--source") {
        sources.push_back(has_val ? a.substr(eq + 1) : (i + 1 < w.size() ? w[++i] : ""));
        explicit_source = true;
      } else if (name == "--file" || name == "--exec" || name == "--include" || name == "--load" ||
                 name == "--dump-variables" || name == "--debug" || name == "--pretty-print" ||
                 name == "--profile") {
        return true;
      } else if ((name == "--field-separator" || name == "--assign") && !has_val) {
        i++;
      }
      continue;
    }
    for (size_t j = 1; j < a.size(); j++) {
      char ch = a[j];
      if (ch == 'F' || ch == 'v') {
        if (j + 1 == a.size()) i++;
        break;
      }
      if (ch == 'e') {
        sources.push_back(j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < w.size() ? w[++i] : ""));
        explicit_source = true;
        break;
      }
      if (ch == 'f' || ch == 'E' || ch == 'i' || ch == 'l' || ch == 'd' || ch == 'D' || ch == 'o' || ch == 'p' ||
          ch == 'W')
        return true;
      if (ch == 'L') break;  // lint level, attached
    }
  }
  if (explicit_source) return awkProgramHasSideEffects(str::join(sources, "\n"));
  if (!have_program) return false;
  return awkProgramHasSideEffects(program);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A short option cluster ("-dr") holding any of `letters`.
bool shortClusterHas(std::string_view a, std::string_view letters) {
  if (a.size() < 2 || a[0] != '-' || a[1] == '-') return false;
  return a.substr(1).find_first_of(letters) != std::string_view::npos;
}

// Long option name without "=value".
std::string_view longName(std::string_view a) { return a.substr(0, a.find('=')); }

// git branch and git tag: reading only when no option creates, deletes,
// moves, copies, signs or re-points, and names are given only as patterns of
// a listing.
bool gitRefListingOnly(const std::vector<std::string>& args, bool tag) {
  static const std::unordered_set<std::string_view> kBranchWrites = {
      "--delete", "--move",  "--copy",      "--set-upstream-to", "--set-upstream", "--unset-upstream",
      "--edit-description", "--force", "--track", "--no-track", "--create-reflog", "--recurse-submodules"};
  static const std::unordered_set<std::string_view> kTagWrites = {
      "--delete", "--annotate", "--sign", "--no-sign", "--force",  "--message",
      "--file",   "--local-user", "--edit", "--no-edit", "--create-reflog", "--cleanup", "--trailer"};
  static const std::unordered_set<std::string_view> kListing = {"--list", "--contains", "--no-contains", "--merged",
                                                                "--no-merged", "--points-at"};
  static const std::unordered_set<std::string_view> kValued = {"--sort", "--format", "--points-at"};
  const auto& writes = tag ? kTagWrites : kBranchWrites;
  bool listing = false, positional = false;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) positional = true;
      break;
    }
    if (startsWith(a, "--")) {
      std::string_view name = longName(a);
      if (writes.count(name)) return false;
      if (kListing.count(name)) listing = true;
      if (tag && name == "--verify") listing = true;
      if (kValued.count(name) && a.find('=') == std::string_view::npos) i++;
      continue;
    }
    if (a.size() >= 2 && a[0] == '-') {
      if (shortClusterHas(a, tag ? "dasfmFue" : "dDmMcCuft")) return false;
      if (shortClusterHas(a, "l")) listing = true;
      if (tag && shortClusterHas(a, "nv")) listing = true;
      continue;
    }
    positional = true;
  }
  return !positional || listing;
}

bool gitReadOnly(const std::vector<std::string>& fields, const std::vector<std::string>& words) {
  if (fields.size() < 2 || !kReadOnlyGitSubcommands.count(fields[1])) return false;
  const std::string& sub = fields[1];
  std::vector<std::string> args;
  if (words.size() > 2) args.assign(words.begin() + 2, words.end());
  if (sub == "diff" || sub == "log" || sub == "show") {
    for (const auto& a : args)
      if (a == "--output" || startsWith(a, "--output=")) return false;
  }
  if (sub == "branch") return gitRefListingOnly(args, false);
  if (sub == "tag") return gitRefListingOnly(args, true);
  if (sub == "remote") {
    for (const auto& a : args) {
      if (a == "-v" || a == "--verbose") continue;
      return a == "show" || a == "get-url";
    }
    return true;
  }
  return true;
}

}  // namespace

bool isReadOnlyCommand(std::string_view sub) {
  // 1. Output redirection, process substitution, command substitution.
  auto st = quoteStates(sub);
  for (size_t i = 0; i < sub.size(); i++) {
    char c = sub[i];
    if (c == '>' && st[i] == Q::Plain) return false;
    if (c == '<' && st[i] == Q::Plain && i + 1 < sub.size() && sub[i + 1] == '(' && st[i + 1] == Q::Plain)
      return false;
  }
  if (hasCommandSubstitution(sub)) return false;
  auto f = str::fields(sub);
  if (f.empty()) return false;
  const std::string& cmd = f[0];
  auto words = shellWords(sub);
  auto later = [&](auto pred) {
    for (size_t i = 1; i < words.size(); i++)
      if (pred(std::string_view(words[i]))) return true;
    return false;
  };
  auto shortWith = [](std::string_view a, char letter) {
    return a.size() >= 1 && a[0] == '-' && !startsWith(a, "--") && a.find(letter) != std::string_view::npos;
  };
  if (cmd == "file") {
    // file -C compiles a magic file into the working directory.
    return !later([&](std::string_view a) { return shortWith(a, 'C') || a == "--compile"; });
  }
  if (kReadOnlyCommands.count(cmd)) return true;
  if (cmd == "awk" || cmd == "gawk" || cmd == "mawk") {
    static const re2::RE2 kAwkSideEffect(R"(>>|>[ \t]*"|system[ \t]*\(|\|[ \t]*")");
    if (regexFind(kAwkSideEffect, sub)) return false;
    return !awkWritesOrRuns(words);
  }
  if (cmd == "git") return gitReadOnly(f, words);
  if (cmd == "sed" || cmd == "gsed") {
    if (later([&](std::string_view a) { return startsWith(a, "--in-place") || shortWith(a, 'i'); })) return false;
    return !sedWritesOrRuns(words);
  }
  if (cmd == "sort") {
    return !later([&](std::string_view a) {
      return startsWith(a, "--output") || shortWith(a, 'o') || startsWith(a, "--compress-program");
    });
  }
  if (cmd == "date") {
    return !later([&](std::string_view a) { return startsWith(a, "--set") || shortWith(a, 's'); });
  }
  if (cmd == "find") {
    static const std::unordered_set<std::string_view> kFindActs = {
        "-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"};
    return !later([&](std::string_view a) { return kFindActs.count(a) > 0; });
  }
  if (cmd == "command") {
    for (size_t i = 1; i < f.size() && !f[i].empty() && f[i][0] == '-'; i++)
      if (f[i].find_first_of("vV") != std::string::npos) return true;
    return false;
  }
  return false;
}

}  // namespace ruvak::permissions
