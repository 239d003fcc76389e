// The shell grammar as dash reads it: a lexer that builds words with their
// quoting, and a recursive-descent parser over lists, pipelines and compound
// commands. Substitutions are parsed where they stand, with the same reader.
#include "internal/shell/parse.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/shell/arith.hpp"

namespace ruvak::shell {

void mark_uncertain(Script& s, std::string_view why);

namespace {

// How deeply commands may nest (subshells, groups, compound commands and
// substitutions together), and how deeply the parse on this thread is now.
constexpr int kMaxNesting = 100;
thread_local int nesting_ = 0;

struct NestingScope {
  NestingScope() { ++nesting_; }
  ~NestingScope() { --nesting_; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

// The text of an expansion as the shell reads it: line continuations
// outside single quotes removed.
std::string join_continuations(std::string_view text) {
  std::string out;
  bool single = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!single && c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != '\n') out += c;
      out += text[++i];
      if (text[i] == '\n') out.pop_back();
      continue;
    }
    if (c == '\'') single = !single;
    out += c;
  }
  return out;
}

enum class Tok { Word, Op, Newline, End };

struct Token {
  Tok kind = Tok::End;
  std::string op;  // the operator text for Op
  Word word;       // for Word
  int fd = -1;     // a descriptor number written right before a redirection operator
};

bool is_reserved(const Token& t, std::string_view w) { return t.kind == Tok::Word && t.word.raw == w; }

struct PendingHeredoc {
  SimpleCommand* cmd;  // a command on the heap, alive until the reader ends
  size_t index;        // of its redirection
  std::string delimiter;
  bool quoted = false;
  bool strip_tabs = false;
};

class Reader {
 public:
  // Reads src from pos; stop_at_paren: a command substitution that ends at
  // its closing parenthesis.
  Reader(std::string_view src, size_t pos, Script* out, bool stop_at_paren)
      : src_(src), pos_(pos), out_(out), stop_at_paren_(stop_at_paren), in_substitution_(stop_at_paren) {}

  // Reads the inside of a command substitution written with backquotes.
  void set_in_substitution() { in_substitution_ = true; }

  // Parses a whole program (up to the end, or to the closing parenthesis).
  void program() {
    while (ok()) {
      skip_newlines();
      const Token& t = peek();
      if (t.kind == Tok::End) return;
      if (stop_at_paren_ && t.kind == Tok::Op && t.op == ")") return;
      const size_t defs = out_->definitions.size();
      const size_t begin = out_->commands.size();
      if (!and_or()) return;
      const Token& sep = peek();
      if (sep.kind == Tok::Op && sep.op == "&") mark_concurrent(begin);
      // A definition standing alone at the top level of the script is made
      // before anything after it runs.
      if (!stop_at_paren_ && lone_ && top_definition_ == defs && out_->definitions.size() == defs + 1 &&
          !(sep.kind == Tok::Op && sep.op == "&")) {
        out_->definitions.back().certain = true;
      }
      if (sep.kind == Tok::Op && (sep.op == ";" || sep.op == "&")) {
        next();
      } else if (sep.kind == Tok::Newline) {
        next();
      } else if (sep.kind == Tok::End || (stop_at_paren_ && sep.kind == Tok::Op && sep.op == ")")) {
        return;
      } else {
        fail("unexpected " + describe(sep));
      }
    }
  }

  size_t pos() const { return pos_; }
  bool ok() const { return out_->ok; }

 private:
  std::string_view src_;
  size_t pos_;
  Script* out_;
  bool stop_at_paren_;
  // Inside a command substitution: here-documents there are read
  // differently by the shells.
  bool in_substitution_ = false;
  // The next word is a here-document delimiter: "$" and "`" in it are
  // ordinary characters.
  bool delimiter_next_ = false;
  bool has_peek_ = false;
  Token peek_;
  std::vector<PendingHeredoc> heredocs_;
  // The value of the arithmetic expansion just read, when it holds only
  // constants.
  std::optional<std::string> constant_;

  // Where the reader stands, for telling the definitions made for certain.
  int depth_ = 0;                     // compound commands and function bodies around it
  bool pipeline_lone_ = false;        // the last pipeline read was one command without "!"
  bool lone_ = false;                 // the last and-or list read was such a pipeline alone
  size_t top_definition_ = SIZE_MAX;  // index of the last definition read at depth 0
  struct Nested {
    explicit Nested(int& d) : d_(d) { d_++; }
    ~Nested() { d_--; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    int& d_;
  };

  void fail(std::string why) {
    if (!out_->ok) return;
    out_->ok = false;
    out_->error = std::move(why);
  }

  void uncertain(std::string_view why) { mark_uncertain(*out_, why); }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::Word: return "word \"" + t.word.raw + "\"";
      case Tok::Op: return "\"" + t.op + "\"";
      case Tok::Newline: return "newline";
      case Tok::End: return "end of input";
    }
    return "token";
  }

  // ---- characters ----

  bool at_end() const { return pos_ >= src_.size(); }
  char cur() const { return at_end() ? '\0' : src_[pos_]; }
  char at(size_t k) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }
  // Removes backslash-newline pairs at the current position: a line
  // continuation inside a token, which the shells join differently.
  void skip_bnl() {
    if (cur() != '\\' || at(1) != '\n') return;
    uncertain("a line continuation inside a token");
    while (cur() == '\\' && at(1) == '\n') pos_ += 2;
  }
  // After an escaped character: an escaped backslash before a line feed is
  // a backslash to one reading and a line continuation to another.
  void escaped_backslash_check() {
    if (pos_ >= 2 && src_[pos_ - 1] == '\\' && cur() == '\n') uncertain("an escaped backslash before a line feed");
  }
  // The same between tokens, where every shell reads it alike.
  void skip_bnl_between() {
    while (cur() == '\\' && at(1) == '\n') pos_ += 2;
  }
  // Where the text goes on after the continuations at `k`.
  size_t after_bnl(size_t k) const {
    while (k + 1 < src_.size() && src_[k] == '\\' && src_[k + 1] == '\n') k += 2;
    return k;
  }
  // At a continuation that ends the token being read: a blank, a line
  // break or the end follows it.
  bool bnl_ends_token() const {
    if (cur() != '\\' || at(1) != '\n') return false;
    size_t k = after_bnl(pos_);
    return k >= src_.size() || src_[k] == ' ' || src_[k] == '\t' || src_[k] == '\n';
  }

  // ---- tokens ----

  const Token& peek() {
    if (!has_peek_) {
      peek_ = lex();
      has_peek_ = true;
    }
    return peek_;
  }

  Token next() {
    peek();
    has_peek_ = false;
    return std::move(peek_);
  }

  void skip_newlines() {
    while (ok() && peek().kind == Tok::Newline) next();
  }

  Token lex() {
    if (!ok()) return {};
    // Blanks, continuations and comments.
    while (true) {
      skip_bnl_between();
      if (cur() == ' ' || cur() == '\t') {
        pos_++;
        continue;
      }
      if (cur() == '#') {
        while (!at_end() && cur() != '\n') pos_++;
        continue;
      }
      break;
    }
    if (at_end()) {
      // dash takes the rest of the input as an unfinished here-document.
      if (!heredocs_.empty()) read_heredoc_bodies();
      return {};
    }
    char c = cur();
    if (c == '\n') {
      pos_++;
      read_heredoc_bodies();
      return Token{Tok::Newline, "", {}, -1};
    }
    if (is_meta(c)) return operator_token(-1);
    // A descriptor number right before a redirection operator: dash takes
    // one digit only ("10>f" is the word 10 and ">f"), bash any number.
    if (is_digit(c) && !delimiter_next_) {
      size_t k = after_bnl(pos_ + 1);
      if (k < src_.size() && (src_[k] == '<' || src_[k] == '>')) {
        if (k != pos_ + 1) uncertain("a line continuation inside a token");
        int fd = c - '0';
        pos_ = k;
        return operator_token(fd);
      }
      size_t e = pos_;
      while (e < src_.size() && is_digit(src_[e])) e = after_bnl(e + 1);
      if (e < src_.size() && (src_[e] == '<' || src_[e] == '>')) uncertain("a descriptor number of several digits");
    }
    Token t;
    t.kind = Tok::Word;
    t.word = read_word();
    // bash takes "{name}>" as a descriptor it opens, dash as a word.
    if (t.word.raw.size() > 2 && t.word.raw.front() == '{' && t.word.raw.back() == '}' &&
        (cur() == '<' || cur() == '>'))
      uncertain("a {name} descriptor before a redirection");
    return t;
  }

  Token operator_token(int fd) {
    static const std::string_view kOps[] = {"&&", "||", ";;", "<<-", "<<", ">>", "<&", ">&", "<>",
                                            ">|", "&",  "|",  ";",   "<",  ">",  "(",  ")"};
    // Operators may be broken by line continuations ("&\<newline>&").
    for (auto op : kOps) {
      size_t save = pos_;
      bool match = true;
      bool broken = false;
      for (char oc : op) {
        size_t k = after_bnl(pos_);
        broken = broken || (k != pos_ && pos_ != save);
        pos_ = k;
        if (cur() != oc) {
          match = false;
          break;
        }
        pos_++;
      }
      if (match) {
        if (broken) uncertain("a line continuation inside an operator");
        // bash reads "&>" as a redirection of both outputs, dash as "&"
        // then ">".
        if (op == "&" && src_.substr(after_bnl(pos_), 1) == ">") uncertain("\"&>\"");
        return Token{Tok::Op, std::string(op), {}, fd};
      }
      pos_ = save;
    }
    fail("unexpected character");
    return {};
  }

  // ---- words ----

  Word read_word() {
    Word w;
    // Where the first unquoted "[" stands in the value: a bracket expression
    // when a "]" follows it.
    size_t bracket = std::string::npos;
    bool bracket_at_start = false;
    // bash expands braces ("x{1,2}" is two words, "{1..3}" three), dash
    // does not: an unquoted "{", then "," or "..", then "}".
    bool brace_open = false, brace_list = false;
    const bool delimiter = delimiter_next_;
    delimiter_next_ = false;
    while (ok()) {
      if (bnl_ends_token()) break;
      skip_bnl();
      if (at_end()) break;
      char c = cur();
      if (is_meta(c)) break;
      // Nothing but empty quotes before: an expansion here starts the value.
      const bool at_start = w.value.empty();
      if (c == '\\') {
        w.raw += c;
        pos_++;
        if (!at_end()) {
          w.raw += cur();
          w.value += cur();
          pos_++;
          escaped_backslash_check();
        } else {
          w.value += c;  // a backslash at the very end stands for itself
        }
        continue;
      }
      if (c == '{' && !w.raw.empty() && w.raw.back() == '$') {
        // "$" read as an ordinary character in a delimiter: "{" follows it.
      } else if (c == '{') {
        brace_open = true;
      } else if (brace_open && (c == ',' || (c == '.' && at(1) == '.'))) {
        brace_list = true;
      } else if (c == '}' && brace_list) {
        uncertain("a brace expansion");
      }
      if (delimiter && (c == '$' || c == '`')) {
        // dash reads a here-document delimiter's "$" and "`" as they stand.
        w.raw += c;
        w.value += c;
        pos_++;
        continue;
      }
      if (c == '\'') {
        size_t end = src_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) {
          fail("unterminated single quote");
          break;
        }
        w.raw.append(src_.substr(pos_, end + 1 - pos_));
        w.value.append(src_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        continue;
      }
      if (c == '"') {
        w.raw += c;
        pos_++;
        read_double_quoted(w, delimiter);
        continue;
      }
      if (c == '$' || c == '`') {
        size_t b = pos_;
        constant_.reset();
        bool expanded = read_dollar_or_backquote(false);
        std::string text = join_continuations(src_.substr(b, pos_ - b));
        w.raw.append(text);
        if (constant_) {
          w.value.append(*constant_);
          constant_.reset();
          continue;
        }
        w.value.append(text);
        if (expanded) {
          w.expands = true;
          w.may_split_or_dash = true;
        }
        continue;
      }
      if (c == '~' && at_start) {
        // The home directory, or a user's: whatever HOME holds when it runs.
        w.expands = true;
        w.may_split_or_dash = true;
      }
      if (c == '*' || c == '?') {
        w.glob = true;
        if (at_start) w.may_split_or_dash = true;
      }
      if (c == '[' && bracket == std::string::npos) {
        bracket = w.value.size();
        bracket_at_start = at_start;
      }
      w.raw += c;
      w.value += c;
      pos_++;
    }
    if (bracket != std::string::npos && w.value.find(']', bracket + 1) != std::string::npos) {
      w.glob = true;
      if (bracket_at_start) w.may_split_or_dash = true;
    }
    return w;
  }

  // After the opening double quote; consumes the closing one. In a
  // here-document delimiter "$" and "`" are ordinary.
  void read_double_quoted(Word& w, bool delimiter = false) {
    while (ok()) {
      skip_bnl();
      if (at_end()) {
        fail("unterminated double quote");
        return;
      }
      char c = cur();
      if (c == '"') {
        w.raw += c;
        pos_++;
        return;
      }
      if (c == '\\') {
        char n = at(1);
        w.raw += c;
        pos_++;
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          w.raw += n;
          w.value += n;
          pos_++;
          escaped_backslash_check();
        } else {
          w.value += c;
        }
        continue;
      }
      if ((c == '$' || c == '`') && !delimiter) {
        const bool at_start = w.value.empty();
        size_t b = pos_;
        constant_.reset();
        bool expanded = read_dollar_or_backquote(true);
        std::string text = join_continuations(src_.substr(b, pos_ - b));
        w.raw.append(text);
        if (constant_) {
          w.value.append(*constant_);
          constant_.reset();
          continue;
        }
        w.value.append(text);
        if (expanded) {
          w.expands = true;
          if (at_start) w.may_split_or_dash = true;
          if (text.find('@') != std::string::npos || text.find('*') != std::string::npos) w.may_split_or_dash = true;
        }
        continue;
      }
      w.raw += c;
      w.value += c;
      pos_++;
    }
  }

  // At a "$" or "`": reads the expansion. Returns false when the "$" stands
  // for itself.
  bool read_dollar_or_backquote(bool in_double) {
    if (cur() == '`') {
      read_backquote(in_double);
      return true;
    }
    pos_++;  // $
    skip_bnl();
    char c = cur();
    if (c == '{') {
      pos_++;
      read_braced_parameter(in_double);
      return true;
    }
    if (c == '(') {
      // "$((" always starts an arithmetic expansion, also when a line
      // continuation stands between the parentheses: dash removes those
      // before it reads anything else.
      pos_++;
      if (src_.substr(after_bnl(pos_), 1) == "(") {
        skip_bnl();
        read_arithmetic();
        return true;
      }
      out_->substitutions++;
      Reader sub(src_, pos_, out_, true);
      sub.program();
      pos_ = sub.pos_;
      if (!ok()) return true;
      if (sub.has_peek_ && sub.peek_.kind == Tok::Op && sub.peek_.op == ")") {
        // The closing parenthesis was lexed already: pos_ is past it.
        return true;
      }
      fail("unterminated command substitution");
      return true;
    }
    if (is_name_start(c)) {
      const size_t b = pos_;
      while (is_name_char(cur())) pos_++;
      out_->parameters.emplace_back(src_.substr(b, pos_ - b));
      return true;
    }
    if (is_digit(c) || c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!') {
      out_->parameters.emplace_back(1, c);
      pos_++;
      return true;
    }
    // bash reads $'...' and $"..." as quotes and $[...] as arithmetic; to
    // dash the "$" stands for itself.
    if (c == '[' || (!in_double && (c == '\'' || c == '"'))) uncertain("a bash quote or expansion after \"$\"");
    return false;
  }

  // After "${": up to the matching "}", with quotes and nested expansions.
  // The word of a pattern operator (#, ##, %, %%) is read as outside
  // double quotes wherever the expansion stands. The word of the other
  // operators (-, =, ?, +, with or without ":") inside double quotes (and
  // here-documents and arithmetic) is read as inside them: a single quote is
  // an ordinary character, a double quote opens a part in which "}" is
  // ordinary.
  void read_braced_parameter(bool in_double) {
    skip_bnl();
    // ${#name}: the length ("${#}", "${#:-x}" and the like use $#).
    if (cur() == '#' && std::string_view(":-=?+%}").find(at(1)) == std::string_view::npos) pos_++;
    skip_bnl();
    const size_t name_at = pos_;
    std::string name;
    char p = cur();
    if (is_name_start(p)) {
      while (is_name_char(cur())) {
        name += cur();
        pos_++;
        skip_bnl();
      }
    } else if (is_digit(p)) {
      while (is_digit(cur())) {
        name += cur();
        pos_++;
        skip_bnl();
      }
    } else if (p == '@' || p == '*' || p == '#' || p == '?' || p == '-' || p == '$' || p == '!') {
      name += p;
      pos_++;
      skip_bnl();
    }
    if (!name.empty()) out_->parameters.push_back(name);
    // dash refuses anything else when it runs ("${ cmd; }", "${|cmd;}",
    // "${x!}"): read as a line that cannot be settled.
    if (pos_ == name_at) {
      fail("bad substitution");
      return;
    }
    bool quoted_as_double = in_double;
    if (cur() == ':') {
      pos_++;
      skip_bnl();
      if (std::string_view("-=?+").find(cur()) == std::string_view::npos || at_end()) {
        fail("bad substitution");
        return;
      }
    }
    if (at_end() || std::string_view("}-=?+#%").find(cur()) == std::string_view::npos) {
      if (!at_end()) fail("bad substitution");
    }
    if (cur() == '#' || cur() == '%') quoted_as_double = false;
    while (ok()) {
      skip_bnl();
      if (at_end()) {
        fail("unterminated parameter expansion");
        return;
      }
      char c = cur();
      if (c == '}') {
        pos_++;
        return;
      }
      if (c == '\\') {
        pos_ += 2;
        escaped_backslash_check();
        continue;
      }
      if (c == '\'' && !quoted_as_double) {
        size_t end = src_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) {
          fail("unterminated single quote");
          return;
        }
        pos_ = end + 1;
        continue;
      }
      if (c == '"') {
        pos_++;
        Word scratch;
        read_double_quoted(scratch);
        continue;
      }
      if (c == '$' || c == '`') {
        (void)read_dollar_or_backquote(quoted_as_double);
        constant_.reset();
        continue;
      }
      // bash runs "<(...)" and ">(...)" here as process substitutions; to
      // dash they are ordinary characters.
      if ((c == '<' || c == '>') && src_.substr(after_bnl(pos_ + 1), 1) == "(")
        uncertain("a process substitution in a parameter expansion");
      pos_++;
    }
  }

  // At "$((": an arithmetic expansion up to the "))" that closes it. Quote
  // characters are ordinary inside it, and the substitutions it holds run.
  // A ")" that closes no "(" and is not followed by another is ordinary.
  // Without its "))" the line does not parse. An expression of constants
  // only leaves its value in constant_.
  // Stands at the second "(".
  void read_arithmetic() {
    pos_++;
    int depth = 0;
    bool substitutes = false;
    std::string expr;
    while (ok()) {
      skip_bnl();
      if (at_end()) {
        fail("missing \"))\"");
        return;
      }
      char c = cur();
      if (c == '(') {
        depth++;
      } else if (c == ')') {
        if (depth > 0) {
          depth--;
        } else {
          pos_++;
          skip_bnl();
          if (cur() == ')') {
            pos_++;
            constant_.reset();
            arithmetic_names(expr);
            if (!substitutes) {
              if (auto v = arithmetic_constant(expr)) constant_ = std::to_string(*v);
            }
            return;
          }
          // bash may read the text as a command substitution instead.
          uncertain("a \")\" closing nothing in an arithmetic expansion");
          expr += c;
          continue;
        }
      } else if (c == '$' || c == '`') {
        substitutes = true;
        (void)read_dollar_or_backquote(true);
        constant_.reset();
        continue;
      } else if (c == '\\') {
        // Escapes the next character (a backslash too: "\\" before a
        // line break is no continuation); left to the evaluator as written.
        uncertain("a backslash in an arithmetic expansion");
        substitutes = true;
        pos_++;
        if (!at_end()) pos_++;
        continue;
      } else if (!is_name_char(c) && std::string_view(" \t\n+-*/%<>=!&|^~?:,").find(c) == std::string_view::npos) {
        // Quotes are ordinary characters to dash and quotes to bash.
        uncertain("a character the shells read differently in an arithmetic expansion");
      }
      expr += c;
      pos_++;
    }
  }

  // The names an arithmetic expression evaluates as variables: each run of
  // name characters that does not start with a digit (a number, 0x1f).
  void arithmetic_names(std::string_view expr) {
    for (size_t i = 0; i < expr.size();) {
      if (!is_name_char(expr[i])) {
        i++;
        continue;
      }
      const size_t b = i;
      while (i < expr.size() && is_name_char(expr[i])) i++;
      if (is_name_start(expr[b])) out_->parameters.emplace_back(expr.substr(b, i - b));
    }
  }

  // At "`": the text up to the closing backquote, with \\, \` and \$
  // unescaped (and \" inside double quotes), parsed as a script.
  void read_backquote(bool in_double) {
    out_->substitutions++;
    pos_++;
    std::string inner;
    while (true) {
      if (at_end()) {
        fail("unterminated backquote");
        return;
      }
      char c = cur();
      if (c == '`') {
        pos_++;
        break;
      }
      if (c == '\\') {
        // The shells unescape nested backquotes and quotes differently.
        uncertain("a backslash inside backquotes");
        char n = at(1);
        if (n == '\n') {
          pos_ += 2;
          continue;
        }
        if (n == '\\' || n == '`' || n == '$' || (in_double && n == '"')) {
          inner += n;
          pos_ += 2;
          continue;
        }
      }
      inner += c;
      pos_++;
    }
    Script sub;
    {
      Reader r(inner, 0, &sub, false);
      r.set_in_substitution();
      r.program();
    }
    adopt_commands(sub);
    for (auto& f : sub.functions) out_->functions.push_back(std::move(f));
    for (auto& n : sub.parameters) out_->parameters.push_back(std::move(n));
    if (sub.uncertain) uncertain(sub.uncertain_why);
    if (!sub.ok) fail("in backquotes: " + sub.error);
  }

  // ---- here-documents ----

  void read_heredoc_bodies() {
    auto pending = std::move(heredocs_);
    heredocs_.clear();
    for (auto& h : pending) {
      std::string body;
      bool found = false;
      while (!at_end()) {
        size_t eol = src_.find('\n', pos_);
        size_t end = eol == std::string_view::npos ? src_.size() : eol;
        std::string line(src_.substr(pos_, end - pos_));
        pos_ = eol == std::string_view::npos ? src_.size() : eol + 1;
        // An unquoted delimiter: a continuation joins the lines first. A
        // backslash escapes the next character, so only an odd run of them
        // at the end is one ("C:\\\\" ends in a backslash).
        if (!h.quoted && !line.empty() && line.back() == '\\' && !ends_in_continuation(line))
          uncertain("an escaped backslash before a line feed");
        while (!h.quoted && ends_in_continuation(line) && !at_end()) {
          uncertain("a line continuation in a here-document");
          line.pop_back();
          size_t e2 = src_.find('\n', pos_);
          size_t end2 = e2 == std::string_view::npos ? src_.size() : e2;
          line.append(src_.substr(pos_, end2 - pos_));
          pos_ = e2 == std::string_view::npos ? src_.size() : e2 + 1;
        }
        std::string_view cmp = line;
        if (h.strip_tabs) {
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
          line = std::string(cmp);
        }
        if (line == h.delimiter) {
          found = true;
          break;
        }
        body += line;
        body += '\n';
      }
      (void)found;  // dash takes the rest of the input as the body
      if (!h.quoted) {
        // The body undergoes parameter, command and arithmetic expansion.
        Script sub = parse_heredoc_body(body);
        adopt_commands(sub);
        for (auto& n : sub.parameters) out_->parameters.push_back(std::move(n));
        if (sub.uncertain) uncertain(sub.uncertain_why);
        if (!sub.ok) fail("in here-document: " + sub.error);
      }
      h.cmd->redirects[h.index].body = std::move(body);
    }
  }

  static bool ends_in_continuation(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && line[line.size() - 1 - n] == '\\') n++;
    return n % 2 == 1;
  }

  static Script parse_heredoc_body(const std::string& body) {
    Script s;
    Reader r(body, 0, &s, false);
    r.scan_expansions_only();
    return s;
  }

  // Reads text as the inside of double quotes in which '"' is ordinary.
  void scan_expansions_only() {
    while (ok() && !at_end()) {
      char c = cur();
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '$' || c == '`') {
        // dash reads an expansion of the body while it reads the lines, so
        // one that spans lines may swallow the delimiter; bash finds the
        // delimiter first.
        const size_t b = pos_;
        (void)read_dollar_or_backquote(true);
        if (src_.substr(b, pos_ - b).find('\n') != std::string_view::npos)
          uncertain("an expansion spanning lines in a here-document");
        continue;
      }
      pos_++;
    }
  }

  // ---- grammar ----

  bool and_or() {
    if (!pipeline()) return false;
    bool one = pipeline_lone_;
    while (ok()) {
      const Token& t = peek();
      if (t.kind != Tok::Op || (t.op != "&&" && t.op != "||")) {
        lone_ = one;
        return true;
      }
      next();
      skip_newlines();
      if (!pipeline()) return false;
      one = false;
    }
    return ok();
  }

  bool pipeline() {
    bool bang = is_reserved(peek(), "!");
    if (bang) next();
    const size_t begin = out_->commands.size();
    if (!command()) return false;
    bool one = !bang;
    bool several = false;
    while (ok()) {
      const Token& t = peek();
      if (t.kind != Tok::Op || t.op != "|") {
        pipeline_lone_ = one;
        if (several) {
          mark_concurrent(begin);
          const int id = out_->pipelines++;
          for (size_t i = begin; i < out_->commands.size(); i++) command_at(i).pipelines.push_back(id);
        }
        return true;
      }
      next();
      skip_newlines();
      // dash refuses "!" after "|", bash takes it.
      if (is_reserved(peek(), "!")) uncertain("\"!\" inside a pipeline");
      if (!command()) return false;
      one = false;
      several = true;
    }
    return ok();
  }

  // Takes the commands of a script read apart (backquotes) as its own,
  // their pipelines renumbered after those read so far.
  void adopt_commands(Script& sub) {
    for (auto& cmd : sub.commands) {
      for (int& id : cmd.pipelines) id += out_->pipelines;
      out_->commands.push_back(std::move(cmd));
    }
    for (auto& l : sub.loops) out_->loops.push_back(std::move(l));
    out_->pipelines += sub.pipelines;
  }

  // The commands output from `begin` on run beside others.
  void mark_concurrent(size_t begin) {
    for (size_t i = begin; i < out_->commands.size(); i++) command_at(i).concurrent = true;
  }

  // Reads the redirections after a compound command, which apply to every
  // command inside it: they are added to the commands output from `begin`
  // on (a function's body takes them too, so its calls carry them). The
  // substitutions in their words are recorded by the lexer.
  void trailing_redirects(size_t begin) {
    const size_t end = out_->commands.size();
    auto sink = std::make_unique<SimpleCommand>();
    while (ok()) {
      const Token& t = peek();
      if (t.kind != Tok::Op || !is_redirect_op(t.op)) break;
      redirect(*sink);
    }
    if (!sink->redirects.empty()) {
      for (size_t i = begin; i < end; i++) {
        SimpleCommand& c = command_at(i);
        c.redirects.insert(c.redirects.end(), sink->redirects.begin(), sink->redirects.end());
      }
    }
    keep_alive_.push_back(std::move(sink));
  }
  // Commands that are no output but hold here-documents still to be read.
  std::vector<std::unique_ptr<SimpleCommand>> keep_alive_;

  static bool is_redirect_op(std::string_view op) {
    return op == "<" || op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "<&" || op == ">&" || op == "<<" ||
           op == "<<-";
  }

  bool command() {
    if (!ok()) return false;
    // Every nested command costs stack frames: a line nested beyond any that
    // is written by hand is refused instead of overflowing the stack.
    if (nesting_ >= kMaxNesting) {
      fail("commands nested too deeply");
      return false;
    }
    NestingScope scope;
    const size_t begin = out_->commands.size();
    switch (compound_command()) {
      case Compound::Failed: return false;
      case Compound::Read: trailing_redirects(begin); return ok();
      case Compound::None: break;
    }
    const Token& t = peek();
    if (t.kind != Tok::Word && !(t.kind == Tok::Op && is_redirect_op(t.op))) {
      fail("unexpected " + describe(t));
      return false;
    }
    return simple_command();
  }

  enum class Compound { None, Read, Failed };

  // A subshell, group, if, while, until, for or case command, without the
  // redirections after it.
  Compound compound_command() {
    Nested in(depth_);
    auto done = [this](bool good) { return good && ok() ? Compound::Read : Compound::Failed; };
    const Token& t = peek();
    if (t.kind == Tok::Op && t.op == "(") {
      // "((" starts an arithmetic command in bash, two subshells in dash.
      if (src_.substr(after_bnl(pos_), 1) == "(") uncertain("\"((\" at the start of a command");
      next();
      return done(compound_list({")"}, true) && expect_op(")"));
    }
    if (t.kind != Tok::Word) return Compound::None;
    const std::string& w = t.word.raw;
    if (w == "{") {
      next();
      return done(compound_list({"}"}, false) && expect_word("}"));
    }
    if (w == "if") return done(if_clause());
    if (w == "while" || w == "until") return done(while_clause());
    if (w == "for") return done(for_clause());
    if (w == "case") return done(case_clause());
    if (w == "then" || w == "else" || w == "elif" || w == "fi" || w == "do" || w == "done" || w == "esac" || w == "}") {
      fail("unexpected " + describe(t));
      return Compound::Failed;
    }
    return Compound::None;
  }

  bool expect_op(std::string_view op) {
    const Token& t = peek();
    if (t.kind == Tok::Op && t.op == op) {
      next();
      return true;
    }
    fail("expected \"" + std::string(op) + "\", found " + describe(t));
    return false;
  }

  bool expect_word(std::string_view w) {
    const Token& t = peek();
    if (is_reserved(t, w)) {
      next();
      return true;
    }
    fail("expected \"" + std::string(w) + "\", found " + describe(t));
    return false;
  }

  // A list up to one of the stop words (or ")" when paren_stop).
  bool compound_list(std::vector<std::string_view> stops, bool paren_stop) {
    while (ok()) {
      skip_newlines();
      const Token& t = peek();
      if (t.kind == Tok::End) {
        fail("unexpected end of input");
        return false;
      }
      if (paren_stop && t.kind == Tok::Op && t.op == ")") return true;
      if (t.kind == Tok::Op && t.op == ";;") return true;
      if (t.kind == Tok::Word) {
        for (auto s : stops)
          if (t.word.raw == s) return true;
      }
      const size_t begin = out_->commands.size();
      if (!and_or()) return false;
      const Token& sep = peek();
      if (sep.kind == Tok::Op && sep.op == "&") mark_concurrent(begin);
      if (sep.kind == Tok::Op && (sep.op == ";" || sep.op == "&")) next();
    }
    return false;
  }

  bool if_clause() {
    next();  // if
    if (!compound_list({"then"}, false) || !expect_word("then")) return false;
    while (ok()) {
      if (!compound_list({"elif", "else", "fi"}, false)) return false;
      const Token& t = peek();
      if (is_reserved(t, "elif")) {
        next();
        if (!compound_list({"then"}, false) || !expect_word("then")) return false;
        continue;
      }
      if (is_reserved(t, "else")) {
        next();
        if (!compound_list({"fi"}, false)) return false;
      }
      if (!expect_word("fi")) return false;
      break;
    }
    return ok();
  }

  bool while_clause() {
    next();
    if (!compound_list({"do"}, false) || !expect_word("do")) return false;
    if (!compound_list({"done"}, false) || !expect_word("done")) return false;
    return ok();
  }

  bool for_clause() {
    next();  // for
    Token name = next();
    if (name.kind != Tok::Word) {
      fail("bad for loop variable");
      return false;
    }
    ForLoop loop;
    loop.name = name.word.value;
    skip_newlines();
    if (is_reserved(peek(), "in")) {
      next();
      loop.listed = true;
      // The words' substitutions are recorded by the lexer.
      while (ok() && peek().kind == Tok::Word) loop.words.push_back(next().word);
      const Token& sep = peek();
      if (sep.kind == Tok::Op && sep.op == ";") {
        next();
      } else if (sep.kind != Tok::Newline) {
        fail("unexpected " + describe(sep) + " in for loop");
        return false;
      }
    } else if (peek().kind == Tok::Op && peek().op == ";") {
      next();
    }
    out_->loops.push_back(std::move(loop));
    skip_newlines();
    if (!expect_word("do")) return false;
    if (!compound_list({"done"}, false) || !expect_word("done")) return false;
    return ok();
  }

  bool case_clause() {
    next();  // case
    if (peek().kind != Tok::Word) {
      fail("bad case word");
      return false;
    }
    next();
    skip_newlines();
    if (!expect_word("in")) return false;
    while (ok()) {
      skip_newlines();
      if (is_reserved(peek(), "esac")) {
        next();
        break;
      }
      if (peek().kind == Tok::Op && peek().op == "(") next();
      // Patterns separated by "|", ended by ")".
      while (ok()) {
        if (peek().kind != Tok::Word) {
          fail("bad case pattern");
          return false;
        }
        next();
        if (peek().kind == Tok::Op && peek().op == "|") {
          next();
          continue;
        }
        break;
      }
      if (!expect_op(")")) return false;
      if (!compound_list({"esac"}, false)) return false;
      if (peek().kind == Tok::Op && peek().op == ";;") {
        next();
        continue;
      }
      skip_newlines();
      if (!expect_word("esac")) return false;
      break;
    }
    return ok();
  }

  void redirect(SimpleCommand& cmd) {
    Token opt = next();
    const bool heredoc = opt.op == "<<" || opt.op == "<<-";
    if (heredoc) {
      delimiter_next_ = true;
      if (in_substitution_) uncertain("a here-document inside a command substitution");
    }
    Token target = next();
    delimiter_next_ = false;
    if (target.kind != Tok::Word) {
      fail("missing redirection target");
      return;
    }
    cmd.redirects.emplace_back();
    Redirect& r = cmd.redirects.back();
    r.fd = opt.fd;
    r.op = opt.op;
    r.target = std::move(target.word);
    r.raw = (opt.fd >= 0 ? std::to_string(opt.fd) : std::string()) + r.op + r.target.raw;
    if (r.op == "<<" || r.op == "<<-") {
      PendingHeredoc h;
      h.cmd = &cmd;
      h.index = cmd.redirects.size() - 1;
      h.delimiter = r.target.value;
      h.quoted = r.target.raw.find_first_of("'\"\\") != std::string::npos;
      if (!plain_delimiter(r.target)) uncertain("a here-document delimiter that is not a plain word");
      h.strip_tabs = r.op == "<<-";
      heredocs_.push_back(std::move(h));
    }
  }

  // Letters, digits and a few marks, bare or all inside one pair of quotes
  // or after one backslash: a delimiter every shell reads alike.
  static bool plain_delimiter(const Word& w) {
    const std::string& v = w.value;
    if (v.empty()) return false;
    for (char c : v)
      if (!is_name_char(c) && std::string_view("-.+,:=@%/").find(c) == std::string_view::npos) return false;
    return w.raw == v || w.raw == "'" + v + "'" || w.raw == "\"" + v + "\"" || w.raw == "\\" + v;
  }

  // A command word that bash reads as syntax of its own and dash as the
  // name of a program: keywords dash lacks, and the assignments "x+=v" and
  // "x[i]=v".
  void bash_only_command_word(const Word& w) {
    static const std::string_view kKeywords[] = {"[[", "]]", "function", "select", "coproc"};
    for (auto k : kKeywords)
      if (w.raw == k) return uncertain("a bash keyword");
    size_t i = 0;
    if (w.raw.empty() || !is_name_start(w.raw[0])) return;
    while (i < w.raw.size() && is_name_char(w.raw[i])) i++;
    if (i < w.raw.size() &&
        ((w.raw[i] == '[' && w.raw.find("]=", i) != std::string::npos) || w.raw.substr(i, 2) == "+="))
      uncertain("a bash assignment");
  }

  static bool is_assignment(const Word& w) {
    size_t eq = w.raw.find('=');
    if (eq == std::string::npos || eq == 0 || !is_name_start(w.raw[0])) return false;
    for (size_t i = 1; i < eq; i++)
      if (!is_name_char(w.raw[i])) return false;
    return true;
  }

  bool simple_command() {
    // Built on the heap so that here-document bodies read at the next
    // newline land in it wherever it has moved to by then.
    auto cmd = std::make_unique<SimpleCommand>();
    while (ok()) {
      const Token& t = peek();
      if (t.kind == Tok::Op && is_redirect_op(t.op)) {
        redirect(*cmd);
        continue;
      }
      if (t.kind != Tok::Word) break;
      if (cmd->words.empty() && is_assignment(t.word)) {
        cmd->assignments.push_back(next().word);
        continue;
      }
      if (cmd->words.empty()) bash_only_command_word(t.word);
      cmd->words.push_back(next().word);
      // name ( ) body: a function definition.
      if (cmd->words.size() == 1 && cmd->assignments.empty() && cmd->redirects.empty() && peek().kind == Tok::Op &&
          peek().op == "(") {
        next();
        if (!expect_op(")")) return false;
        skip_newlines();
        std::string name = cmd->words[0].value;
        bool valid = is_name_start(cmd->words[0].raw[0]);
        for (char c : cmd->words[0].raw) valid = valid && is_name_char(c);
        if (!valid) uncertain("a function name that is not a name");
        out_->functions.push_back(name);
        const size_t body_begin = out_->commands.size();
        bool read;
        {
          Nested in(depth_);
          read = command();
        }
        if (!read) return false;
        if (depth_ == 0) top_definition_ = out_->definitions.size();
        out_->definitions.push_back(FunctionDefinition{std::move(name), body_begin, out_->commands.size(), false});
        return true;
      }
    }
    if (!ok()) return false;
    if (cmd->words.empty() && cmd->assignments.empty() && cmd->redirects.empty()) {
      fail("unexpected " + describe(peek()));
      return false;
    }
    finish(std::move(cmd));
    return true;
  }

  // Moves a command into the output. One whose here-documents are still to
  // be read keeps its place and is moved in when the reader ends.
  void finish(std::unique_ptr<SimpleCommand> cmd) {
    bool waits = false;
    for (const auto& h : heredocs_) waits = waits || h.cmd == cmd.get();
    out_->commands.emplace_back();
    if (!waits) {
      out_->commands.back() = std::move(*cmd);
      return;
    }
    pending_slots_.push_back({out_->commands.size() - 1, std::move(cmd)});
  }
  struct Slot {
    size_t index;
    std::unique_ptr<SimpleCommand> cmd;
  };
  std::vector<Slot> pending_slots_;

  // The output command at `i`, also while it waits for its here-documents.
  SimpleCommand& command_at(size_t i) {
    for (auto& s : pending_slots_)
      if (s.index == i) return *s.cmd;
    return out_->commands[i];
  }

 public:
  ~Reader() {
    for (auto& s : pending_slots_) out_->commands[s.index] = std::move(*s.cmd);
  }
};

}  // namespace

void mark_uncertain(Script& s, std::string_view why) {
  if (s.uncertain) return;
  s.uncertain = true;
  s.uncertain_why = std::string(why);
}

Script parse(std::string_view line) {
  Script s;
  // A NUL byte: bash drops it, a -c argument ends at it.
  if (line.find('\0') != std::string_view::npos) mark_uncertain(s, "a NUL byte");
  {
    Reader r(line, 0, &s, false);
    r.program();
  }
  return s;
}

}  // namespace ruvak::shell
