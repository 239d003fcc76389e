/*
 * Turns a text with {{...}} actions into a tree and runs that tree over a JSON value. The Parser
 * cuts the source into text and actions with next(), lexes each action to tokens and builds
 * constant Nodes and Pipes by recursive descent. Exec walks the nodes with a current value (dot),
 * a stack of variables and a flow flag for break and continue, appending to one output string.
 * Variable and function names are checked while parsing, the types of values only while running.
 * Template::execute needs the root that Template::parse stores.
 */
#include "internal/filters/template.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace ruvak::filters {

namespace tmpl {

using nlohmann::json;

// Blanks yield no token. Comma is accepted only between the two variables of a range, and Declare
// and Assign only right after leading variables; anywhere else parse_operand refuses them.
enum class Tok { Ident, Field, Var, String, Number, Bool, Nil, LParen, RParen, Bar, Declare, Assign, Comma };

struct Token {
  Tok kind;
  std::string text;      // identifier, field chain (".a.b"), variable ("$x.a"), string value
  json num;              // numbers and booleans
  bool chained = false;  // a field that follows ")" without a blank: applies to the group
};

struct Pipe;

// One operand of a command.
struct Arg {
  // A Func that stands as an argument, without parentheses, is called with no arguments.
  enum class K { Dot, Field, Var, Literal, Func, Group } k = K::Dot;
  std::string name;                 // variable or function name
  std::vector<std::string> chain;   // field names applied after the base
  json value;                       // literal
  std::shared_ptr<const Pipe> sub;  // parenthesised pipeline
};

// args[0] is the function, or the single operand of a command that calls none. The list is never
// empty in a parsed tree, and eval_cmd relies on that.
struct Cmd {
  std::vector<Arg> args;
};

struct Pipe {
  // One name, or two in a range, where the first takes the index or key and the second the
  // element.
  std::vector<std::string> vars;
  bool declare = false;  // :=
  bool assign = false;   // =
  std::vector<Cmd> cmds;
  std::string text;  // the action as written, for error messages
  int line = 1;
};

enum class Kind { List, Text, Action, If, Range, With, Break, Continue };

// Which fields count depends on kind: Text uses text, Action uses pipe, If, With and Range use
// pipe and both lists, and Break and Continue use none. Nodes are shared as constants, so running
// a template cannot change it.
struct Node {
  Kind kind = Kind::List;
  std::string text;
  std::shared_ptr<const Pipe> pipe;
  std::vector<std::shared_ptr<const Node>> list, else_list;
  int line = 1;
};

using NodePtr = std::shared_ptr<const Node>;

// Bytes from 0x80 up count as letters, so that a UTF-8 name stays in one piece; the cast is needed
// where char is signed. Digits count too, so lex_action tests for a number first.
bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// ---- Parsing ----

class Parser {
 public:
  // src_ is only a view, so the source has to outlive the parser. The tree copies its strings and
  // does not need it afterwards.
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  Result<NodePtr> parse() {
    auto n = std::make_shared<Node>();
    std::string term;
    std::vector<Token> rest;
    RUVAK_TRY(parse_list(*n, n->list, term, rest, 0));
    if (!term.empty()) return err(fmt::format("unexpected {{{{{}}}}}", term));
    return NodePtr(n);
  }

 private:
  // line_ is where reading has got to, which for an unclosed block is the end of the source and
  // not the line where the block began.
  Error err(const std::string& msg) const { return Error(fmt::format("template: {}:{}: {}", name_, line_, msg)); }

  struct Action {
    std::vector<Token> toks;
    std::string text;
    int line;
  };

  // The next item: text (returned in `text`, true) or an action (in `act`).
  // False at the end of the source.
  Result<bool> next(std::string& text, std::optional<Action>& act) {
    // Text and the action behind it come out in two calls: the first returns the text and leaves
    // pos_ at the opening braces, the second finds no text there and reads the action.
    act.reset();
    text.clear();
    if (pos_ >= src_.size()) return false;
    size_t open = src_.find("{{", pos_);
    size_t stop = open == std::string_view::npos ? src_.size() : open;
    text = std::string(src_.substr(pos_, stop - pos_));
    if (trim_left_) {
      size_t i = 0;
      while (i < text.size() && str::is_space(static_cast<unsigned char>(text[i]))) ++i;
      text.erase(0, i);
      trim_left_ = false;
    }
    // The blank after the dash is required, which keeps {{-3}} as the number -3. The call that
    // reads the action works this out again, to skip four bytes instead of two.
    bool trim_right = open != std::string_view::npos && src_.substr(open).starts_with("{{- ");
    if (trim_right) {
      while (!text.empty() && str::is_space(static_cast<unsigned char>(text.back()))) text.pop_back();
    }
    // Lines are counted in the source and not in text, which may have lost line feeds to trimming.
    for (size_t i = pos_; i < stop; ++i)
      if (src_[i] == '\n') ++line_;
    pos_ = stop;
    if (!text.empty() || open == std::string_view::npos) {
      if (open == std::string_view::npos) pos_ = src_.size();
      if (!text.empty()) return true;
      return false;
    }
    // An action.
    pos_ = open + (trim_right ? 4 : 2);
    Action a;
    a.line = line_;
    size_t start = pos_;
    RUVAK_TRY(lex_action(a.toks));
    a.text = std::string(src_.substr(start, action_end_ - start));
    act = std::move(a);
    return true;
  }

  // On a match, notes where the action's text ends and moves past the marker. The " -}}" form also
  // asks next() to trim the start of the following text; its blank is part of the marker.
  bool at_close() {
    if (src_.substr(pos_).starts_with("}}")) {
      action_end_ = pos_;
      pos_ += 2;
      return true;
    }
    if (src_.substr(pos_).starts_with(" -}}") || src_.substr(pos_).starts_with("\t-}}") ||
        src_.substr(pos_).starts_with("\n-}}") || src_.substr(pos_).starts_with("\r-}}")) {
      action_end_ = pos_;
      pos_ += 4;
      trim_left_ = true;
      return true;
    }
    return false;
  }

  Status lex_action(std::vector<Token>& out) {
    // A comment fills the whole action.
    if (src_.substr(pos_).starts_with("/*")) {
      size_t end = src_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return err("unclosed comment");
      for (size_t i = pos_; i < end; ++i)
        if (src_[i] == '\n') ++line_;
      pos_ = end + 2;
      if (!at_close()) return err("comment ends before closing delimiter");
      // No tokens are added, and parse_list tells a comment from an empty action by its text.
      return ok_status();
    }
    bool after_group = false;
    for (;;) {
      if (pos_ >= src_.size()) return err("unclosed action");
      // Has to come before blanks are skipped, since the blank in " -}}" belongs to the marker.
      // Otherwise the dash would be read as the start of a number.
      if (at_close()) return ok_status();
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (c == '\n') ++line_;
        ++pos_;
        // A blank ends the group's hold: (x).a takes a field of the group, while (x) .a is two
        // operands.
        after_group = false;
        continue;
      }
      Token t;
      bool group_end = false;
      if (c == '(') {
        t.kind = Tok::LParen;
        ++pos_;
      } else if (c == ')') {
        t.kind = Tok::RParen;
        ++pos_;
        group_end = true;
      } else if (c == '|') {
        t.kind = Tok::Bar;
        ++pos_;
      } else if (c == ',') {
        t.kind = Tok::Comma;
        ++pos_;
      } else if (c == ':' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '=') {
        t.kind = Tok::Declare;
        pos_ += 2;
      } else if (c == '=') {
        t.kind = Tok::Assign;
        ++pos_;
      } else if (c == '"' || c == '`') {
        t.kind = Tok::String;
        RUVAK_TRY(lex_string(t.text));
      } else if (c == '\'') {
        RUVAK_TRY(lex_char(t));
      } else if (c == '.' && !(pos_ + 1 < src_.size() && src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9')) {
        // A dot in front of a digit does not get here: .5 is left to lex_number.
        t.kind = Tok::Field;
        t.chained = after_group;
        t.text = lex_chain();
      } else if (c == '$') {
        t.kind = Tok::Var;
        // The token keeps the dollar sign and any fields, as in "$x.a", and parse_operand splits
        // them. A bare "$" is valid and names the root value.
        size_t s = pos_++;
        while (pos_ < src_.size() && ident_char(src_[pos_])) ++pos_;
        t.text = std::string(src_.substr(s, pos_ - s));
        if (pos_ < src_.size() && src_[pos_] == '.') t.text += lex_chain();
      } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
        RUVAK_TRY(lex_number(t));
      } else if (ident_char(c)) {
        size_t s = pos_;
        while (pos_ < src_.size() && ident_char(src_[pos_])) ++pos_;
        t.text = std::string(src_.substr(s, pos_ - s));
        if (t.text == "true" || t.text == "false") {
          t.kind = Tok::Bool;
          t.num = t.text == "true";
        } else if (t.text == "nil") {
          t.kind = Tok::Nil;
        } else {
          t.kind = Tok::Ident;
        }
      } else {
        return err(fmt::format("unexpected {} in command", str::quote(std::string(1, c))));
      }
      out.push_back(std::move(t));
      after_group = group_end;
    }
  }

  // ".a.b" from the current ".".
  std::string lex_chain() {
    size_t s = pos_;
    while (pos_ < src_.size() && src_[pos_] == '.') {
      ++pos_;
      while (pos_ < src_.size() && ident_char(src_[pos_])) ++pos_;
      // Leaves a dot with no name behind it for the next token, so ".a." gives ".a" and ".". A
      // lone dot comes back as ".".
      if (pos_ < src_.size() && src_[pos_] == '.' && (pos_ + 1 >= src_.size() || !ident_char(src_[pos_ + 1]))) break;
    }
    return std::string(src_.substr(s, pos_ - s));
  }

  Status lex_string(std::string& out) {
    char q = src_[pos_++];
    if (q == '`') {
      size_t end = src_.find('`', pos_);
      if (end == std::string_view::npos) return err("unterminated raw quoted string");
      out = std::string(src_.substr(pos_, end - pos_));
      for (char ch : out)
        if (ch == '\n') ++line_;
      pos_ = end + 1;
      return ok_status();
    }
    while (pos_ < src_.size() && src_[pos_] != '"') {
      char ch = src_[pos_++];
      if (ch == '\n') return err("unterminated quoted string");
      if (ch != '\\') {
        out.push_back(ch);
        continue;
      }
      if (pos_ >= src_.size()) break;
      char e = src_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case 'x':
        case 'u':
        case 'U': {
          size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (pos_ + n > src_.size()) return err("invalid syntax in quoted string");
          std::string hex(src_.substr(pos_, n));
          char* endp = nullptr;
          unsigned long v = std::strtoul(hex.c_str(), &endp, 16);
          if (endp != hex.c_str() + n) return err("invalid syntax in quoted string");
          pos_ += n;
          if (e == 'x')
            out.push_back(static_cast<char>(v));
          else
            str::append_rune(out, static_cast<char32_t>(v));
          break;
        }
        default: return err("invalid syntax in quoted string");
      }
    }
    if (pos_ >= src_.size()) return err("unterminated quoted string");
    ++pos_;
    return ok_status();
  }

  Status lex_char(Token& t) {
    size_t end = src_.find('\'', pos_ + 1);
    if (end == std::string_view::npos) return err("unterminated character constant");
    // The constant becomes the number of its character: 'a' gives 97. Escapes are not read, so
    // '\n' has two characters and is refused, as is an empty constant.
    std::string_view body = src_.substr(pos_ + 1, end - pos_ - 1);
    size_t w = 0;
    char32_t r = body.empty() ? 0 : str::decode_rune(body, 0, w);
    if (body.empty() || w != body.size()) return err("malformed character constant");
    t.kind = Tok::Number;
    t.num = static_cast<int64_t>(r);
    pos_ = end + 1;
    return ok_status();
  }

  Status lex_number(Token& t) {
    size_t s = pos_;
    if (src_[pos_] == '-' || src_[pos_] == '+') ++pos_;
    // Takes letters as well, so that 12abc is read as one token and refused. A sign is taken only
    // after e or E, as in 1e-5.
    while (pos_ < src_.size() &&
           (ident_char(src_[pos_]) || src_[pos_] == '.' ||
            ((src_[pos_] == '-' || src_[pos_] == '+') && (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E'))))
      ++pos_;
    std::string text(src_.substr(s, pos_ - s));
    std::string digits = str::replace_all(text, "_", "");
    t.kind = Tok::Number;
    const char* b = digits.c_str();
    char* endp = nullptr;
    // An e in a hex number is a digit, so 0x1e stays an integer.
    bool is_float = digits.find_first_of(".eE") != std::string::npos &&
                    !(digits.find("0x") != std::string::npos || digits.find("0X") != std::string::npos);
    errno = 0;
    if (!is_float) {
      // Base 0 lets strtoll read the prefix: 0x10 is 16 and 010 is 8. A number too large for 64
      // bits sets errno and is read as a double below.
      long long v = std::strtoll(b, &endp, 0);
      if (*b != '\0' && *endp == '\0' && errno == 0) {
        t.num = static_cast<int64_t>(v);
        return ok_status();
      }
    }
    errno = 0;
    double d = std::strtod(b, &endp);
    if (*b == '\0' || *endp != '\0' || errno != 0) return err(fmt::format("bad number syntax: {}", str::quote(text)));
    t.num = d;
    return ok_status();
  }

  // Reads items into `list` until {{else}} or {{end}} (named in `term`,
  // with the tokens after "else" in `rest`) or the end of the source.
  Status parse_list(Node& owner, std::vector<NodePtr>& list, std::string& term, std::vector<Token>& rest,
                    int range_depth) {
    (void)owner;
    for (;;) {
      std::string text;
      std::optional<Action> act;
      RUVAK_ASSIGN(bool more, next(text, act));
      // The empty term tells the caller that the source ended: parse() accepts that, parse_control
      // reports an unclosed block.
      if (!more) {
        term.clear();
        return ok_status();
      }
      if (!act) {
        auto n = std::make_shared<Node>();
        n->kind = Kind::Text;
        n->text = std::move(text);
        list.push_back(n);
        continue;
      }
      if (act->toks.empty()) {
        if (act->text.find("/*") != std::string::npos) continue;  // comment
        return err("missing value for command");
      }
      const Token& first = act->toks[0];
      if (first.kind == Tok::Ident && (first.text == "end" || first.text == "else")) {
        if (first.text == "end" && act->toks.size() > 1) return err("unexpected token in end");
        term = first.text;
        rest.assign(act->toks.begin() + 1, act->toks.end());
        return ok_status();
      }
      if (first.kind == Tok::Ident && (first.text == "break" || first.text == "continue")) {
        // Checked here, so Exec can count on a surrounding range that clears the flow flag.
        if (range_depth == 0) return err(fmt::format("{{{{{}}}}} outside {{{{range}}}}", first.text));
        auto n = std::make_shared<Node>();
        n->kind = first.text == "break" ? Kind::Break : Kind::Continue;
        list.push_back(n);
        continue;
      }
      if (first.kind == Tok::Ident && (first.text == "if" || first.text == "with" || first.text == "range")) {
        std::vector<Token> toks(act->toks.begin() + 1, act->toks.end());
        RUVAK_ASSIGN(NodePtr n, parse_control(first.text, toks, act->text, act->line, range_depth));
        list.push_back(n);
        continue;
      }
      if (first.kind == Tok::Ident && (first.text == "define" || first.text == "template" || first.text == "block")) {
        return err(fmt::format("unsupported action {}", first.text));
      }
      auto n = std::make_shared<Node>();
      n->kind = Kind::Action;
      n->line = act->line;
      RUVAK_ASSIGN(auto pipe, parse_pipe(act->toks, act->text, act->line, false));
      n->pipe = pipe;
      list.push_back(n);
    }
  }

  Result<NodePtr> parse_control(const std::string& word, const std::vector<Token>& toks, const std::string& text,
                                int line, int range_depth) {
    // Each {{else if}} recurses as well and counts towards the limit, so a long chain is bounded
    // like real nesting.
    Nest guard(this);
    if (nest_ > kMaxNesting) return err("nesting too deep");
    auto n = std::make_shared<Node>();
    n->kind = word == "if" ? Kind::If : word == "with" ? Kind::With : Kind::Range;
    n->line = line;
    RUVAK_ASSIGN(auto pipe, parse_pipe(toks, text, line, n->kind == Kind::Range));
    if (pipe->cmds.empty()) return err(fmt::format("missing value for {}", word));
    n->pipe = pipe;
    int depth = range_depth + (n->kind == Kind::Range ? 1 : 0);
    std::string term;
    std::vector<Token> rest;
    RUVAK_TRY(parse_list(*n, n->list, term, rest, depth));
    if (term.empty()) return err(fmt::format("unexpected EOF in {}", word));
    if (term == "else") {
      if (!rest.empty()) {
        // {{else if ...}} and {{else with ...}}: a nested control that shares the end.
        if (rest[0].kind != Tok::Ident || (rest[0].text != "if" && rest[0].text != "with"))
          return err("unexpected token in else");
        std::vector<Token> inner(rest.begin() + 1, rest.end());
        // The nested control reads through the {{end}} they share, so this one must not look for
        // another. {{if .a}}A{{else if .b}}B{{end}} becomes an if whose else list holds one more
        // if.
        RUVAK_ASSIGN(NodePtr nested, parse_control(rest[0].text, inner, text, line_, range_depth));
        n->else_list.push_back(nested);
        return NodePtr(n);
      }
      // Takes the outer depth: a {{break}} in the else part of a range belongs to a range further
      // out, and with none there it is refused.
      RUVAK_TRY(parse_list(*n, n->else_list, term, rest, range_depth));
      if (term != "end") return err(fmt::format("expected end; found {}", term.empty() ? "EOF" : term));
    }
    return NodePtr(n);
  }

  Result<std::shared_ptr<Pipe>> parse_pipe(const std::vector<Token>& toks, const std::string& text, int line,
                                           bool range) {
    auto p = std::make_shared<Pipe>();
    p->text = text;
    p->line = line;
    size_t i = 0;
    // Declarations: $x := ..., $x = ..., and in range $i, $e := ...
    if (!toks.empty() && toks[0].kind == Tok::Var && toks[0].text.find('.') == std::string::npos) {
      if (toks.size() > 1 && (toks[1].kind == Tok::Declare || toks[1].kind == Tok::Assign)) {
        p->vars.push_back(toks[0].text);
        (toks[1].kind == Tok::Declare ? p->declare : p->assign) = true;
        // In {{$x := .a}} the commands start at token 2, and in a range with $i, $e := at token 4.
        i = 2;
      } else if (range && toks.size() > 3 && toks[1].kind == Tok::Comma && toks[2].kind == Tok::Var &&
                 (toks[3].kind == Tok::Declare || toks[3].kind == Tok::Assign)) {
        p->vars = {toks[0].text, toks[2].text};
        (toks[3].kind == Tok::Declare ? p->declare : p->assign) = true;
        i = 4;
      }
    }
    // declared_ only grows, so the parser knows whether a name was declared earlier but not
    // whether its block has ended; eval_arg reports the latter while running.
    for (const auto& v : p->vars)
      if (p->declare) declared_.push_back(v);
    size_t end = toks.size();
    RUVAK_TRY(parse_cmds(toks, i, end, p->cmds));
    // parse_cmds stops at a closing parenthesis it did not open, so one left over shows up as i
    // short of the end.
    if (i != end) return err("unexpected \")\" in command");
    if (p->cmds.empty() && !p->vars.empty()) return err("missing value for command");
    return p;
  }

  // Serves whole actions and parenthesised pipelines alike. It moves i along and stops at the end
  // or at ")", and the caller checks which one it was.
  Status parse_cmds(const std::vector<Token>& toks, size_t& i, size_t end, std::vector<Cmd>& cmds) {
    for (;;) {
      Cmd c;
      while (i < end && toks[i].kind != Tok::Bar && toks[i].kind != Tok::RParen) {
        RUVAK_ASSIGN(Arg a, parse_operand(toks, i, end));
        c.args.push_back(std::move(a));
      }
      // A gap next to a bar, as in "a |" or "| a", is an error. A list that is empty altogether is
      // not, and the callers decide whether they accept it.
      if (c.args.empty()) {
        if (i < end && toks[i].kind == Tok::Bar) return err("missing command");
        if (!cmds.empty()) return err("missing command");
        return ok_status();
      }
      cmds.push_back(std::move(c));
      if (i < end && toks[i].kind == Tok::Bar) {
        ++i;
        continue;
      }
      return ok_status();
    }
  }

  static std::vector<std::string> split_chain(std::string_view chain) {
    std::vector<std::string> out;
    // Splitting ".a.b" gives an empty part before the first dot, which is dropped; "." gives no
    // names.
    for (auto& part : str::split(chain, ".")) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  }

  Result<Arg> parse_operand(const std::vector<Token>& toks, size_t& i, size_t end) {
    const Token& t = toks[i++];
    Arg a;
    switch (t.kind) {
      case Tok::Field:
        a.k = t.text == "." ? Arg::K::Dot : Arg::K::Field;
        a.chain = split_chain(t.text);
        break;
      case Tok::Var: {
        // "$x.a.b" becomes the name $x and the chain a, b. Without a dot, npos makes substr return
        // the whole text.
        size_t dot = t.text.find('.');
        a.k = Arg::K::Var;
        a.name = t.text.substr(0, dot);
        if (dot != std::string::npos) a.chain = split_chain(t.text.substr(dot));
        if (a.name != "$" && std::find(declared_.begin(), declared_.end(), a.name) == declared_.end())
          return err(fmt::format("undefined variable {}", str::quote(a.name)));
        break;
      }
      case Tok::String:
        a.k = Arg::K::Literal;
        a.value = t.text;
        break;
      case Tok::Number:
      case Tok::Bool:
        a.k = Arg::K::Literal;
        a.value = t.num;
        break;
      case Tok::Nil:
        a.k = Arg::K::Literal;
        a.value = nullptr;
        break;
      case Tok::Ident: {
        // Has to agree with the branches in eval_cmd. A name listed here without a branch there
        // would reach the last lines of that method and act as ge.
        static const std::set<std::string> kFuncs = {"and",    "or", "not", "len", "index", "print", "println",
                                                     "printf", "eq", "ne",  "lt",  "le",    "gt",    "ge"};
        if (!kFuncs.count(t.text)) return err(fmt::format("function {} not defined", str::quote(t.text)));
        a.k = Arg::K::Func;
        a.name = t.text;
        break;
      }
      case Tok::LParen: {
        Nest guard(this);
        if (nest_ > kMaxNesting) return err("nesting too deep");
        auto p = std::make_shared<Pipe>();
        // Calls parse_cmds and not parse_pipe, so a pipeline in parentheses cannot declare
        // variables.
        RUVAK_TRY(parse_cmds(toks, i, end, p->cmds));
        if (i >= end || toks[i].kind != Tok::RParen) return err("unclosed left paren");
        ++i;
        if (p->cmds.empty()) return err("missing value for parenthesized pipeline");
        a.k = Arg::K::Group;
        a.sub = p;
        // Only a field that touches the parenthesis is taken; one after a blank stays as the next
        // operand.
        if (i < end && toks[i].kind == Tok::Field && toks[i].chained) a.chain = split_chain(toks[i++].text);
        break;
      }
      case Tok::RParen: return err("unexpected right paren");
      default: return err("unexpected token in operand");
    }
    return a;
  }

  // Controls and parentheses nest at most this deep, so that parsing and
  // running stay within the stack.
  static constexpr int kMaxNesting = 100;
  // Counts a level for as long as it lives, so the early returns on errors undo the count as well.
  struct Nest {
    explicit Nest(Parser* p) : p_(p) { ++p_->nest_; }
    ~Nest() { --p_->nest_; }
    Parser* p_;
  };
  int nest_ = 0;
  std::string name_;
  std::string_view src_;
  size_t pos_ = 0;
  size_t action_end_ = 0;
  int line_ = 1;
  // Set by at_close and used up by the next call of next().
  bool trim_left_ = false;
  std::vector<std::string> declared_{"$"};
};

// ---- Execution ----

// A value, or no value (a member that a map lacks).
struct Val {
  json v;
  bool valid = true;
};

Val none() { return Val{json(), false}; }

// No value, null, false, zero, an empty string and an empty list or map are false. The string "0"
// is true, as it is not empty.
bool truth(const Val& x) {
  if (!x.valid) return false;
  const json& v = x.v;
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string type_name(const Val& x) {
  if (!x.valid) return "<nil>";
  switch (x.v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float64";
    case json::value_t::string: return "string";
    case json::value_t::array: return "[]interface {}";
    case json::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

std::string print_plain(const Val& x) {
  if (!x.valid) return "<nil>";
  return ruvak::json::format_value(x.v);
}

// printf in the engine's manner: %v %s %d %f %e %g %q %x %X %t %c %% with
// flags, width and precision.
std::string sprintf_values(const std::string& format, const std::vector<Val>& args) {
  std::string out;
  // Each verb except %% takes the next argument. With none left the verb prints as %!d(MISSING),
  // and arguments left over at the end are listed after EXTRA.
  size_t ai = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    std::string flags;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+# 0").find(format[j]) != std::string_view::npos)
      flags.push_back(format[j++]);
    // Widths and precisions beyond a million are refused, as the usual
    // formatter does.
    constexpr int kMaxWidth = 1000000;
    // Stops adding once past the limit but still consumes the digits, so a long run cannot
    // overflow: n stays at or below 10,000,009.
    auto number = [&](int& n) {
      n = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        if (n <= kMaxWidth) n = n * 10 + (format[j] - '0');
        ++j;
      }
    };
    int width = -1, prec = -1;
    if (j < format.size() && format[j] >= '0' && format[j] <= '9') number(width);
    if (j < format.size() && format[j] == '.') {
      ++j;
      number(prec);
    }
    if (width > kMaxWidth || prec > kMaxWidth) {
      out += width > kMaxWidth ? "%!(BADWIDTH)" : "%!(BADPREC)";
      width = -1;
      prec = -1;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (ai >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Val& a = args[ai++];
    const json& v = a.v;
    bool minus = flags.find('-') != std::string::npos;
    // Zeros are only put on the left, so a minus flag cancels them.
    bool zero = flags.find('0') != std::string::npos && !minus;
    bool is_num = a.valid && v.is_number();
    std::string body;
    // Set by the branches that do their own zero padding, so that the padding at the end adds only
    // blanks to them.
    bool numeric = false;
    auto bad = [&] { return fmt::format("%!{}({}={})", verb, type_name(a), print_plain(a)); };
    switch (verb) {
      case 'v': body = print_plain(a); break;
      case 's':
        if (a.valid && v.is_string())
          body = v.get<std::string>();
        else
          body = print_plain(a);
        // Precision counts characters and not bytes, so that a UTF-8 character is not cut in half.
        if (prec >= 0) {
          std::string cut;
          size_t k = 0;
          for (int n = 0; n < prec && k < body.size(); ++n) {
            size_t w = 0;
            str::decode_rune(body, k, w);
            cut += body.substr(k, w);
            k += w;
          }
          body = cut;
        }
        break;
      case 'q': body = a.valid && v.is_string() ? str::quote(v.get<std::string>()) : str::quote(print_plain(a)); break;
      case 't': body = a.valid && v.is_boolean() ? (v.get<bool>() ? "true" : "false") : bad(); break;
      case 'c':
        if (a.valid && v.is_number_integer()) {
          str::append_rune(body, static_cast<char32_t>(v.get<int64_t>()));
        } else {
          body = bad();
        }
        break;
      case 'd':
      case 'x':
      case 'X':
      case 'o':
      case 'b': {
        // A string prints as two hex digits per byte: "hi" with %x gives 6869.
        if (a.valid && (verb == 'x' || verb == 'X') && v.is_string()) {
          for (unsigned char ch : v.get<std::string>())
            body += verb == 'x' ? fmt::format("{:02x}", ch) : fmt::format("{:02X}", ch);
          break;
        }
        // A whole number held as a double counts as an integer: 3.0 with %d gives 3, while 3.5
        // gives the error form. Infinity is ruled out first.
        bool integral = is_num && (v.is_number_integer() ||
                                   (std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>()));
        if (!integral) {
          body = bad();
          break;
        }
        numeric = true;
        int64_t n = v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(v.get<double>());
        // Negating the smallest int64 would overflow, so 1 is added before negating and again
        // after: for -5 that is 4, then 5.
        uint64_t mag = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
        std::string digits = verb == 'd'   ? fmt::format("{}", mag)
                             : verb == 'x' ? fmt::format("{:x}", mag)
                             : verb == 'X' ? fmt::format("{:X}", mag)
                             : verb == 'o' ? fmt::format("{:o}", mag)
                                           : fmt::format("{:b}", mag);
        std::string sign = n < 0 ? "-" : flags.find('+') != std::string::npos ? "+" : "";
        body = sign + digits;
        // The zeros go between sign and digits: -42 with %05d gives -0042.
        if (zero && width > 0 && static_cast<int>(body.size()) < width)
          body = sign + std::string(static_cast<size_t>(width) - body.size(), '0') + digits;
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!is_num) {
          body = bad();
          break;
        }
        numeric = true;
        double d = v.get<double>();
        if ((verb == 'g' || verb == 'G') && prec < 0) {
          body = ruvak::json::format_value(json(d));
          if (flags.find('+') != std::string::npos && d >= 0) body = "+" + body;
          if (zero && width > 0 && static_cast<int>(body.size()) < width) {
            size_t s = (body[0] == '-' || body[0] == '+') ? 1 : 0;
            body.insert(s, static_cast<size_t>(width) - body.size(), '0');
          }
          break;
        }
        // Rebuilds the format for snprintf, without the # flag and with 6 as the default
        // precision. %08.2f with 3.14159 keeps its width here and gives 00003.14.
        std::string spec = "%";
        for (char f : flags)
          if (f != '#') spec.push_back(f);
        if (width >= 0) spec += std::to_string(width);
        spec += "." + std::to_string(prec < 0 ? 6 : prec);
        spec.push_back(verb == 'F' ? 'f' : verb);
        int need = std::snprintf(nullptr, 0, spec.c_str(), d);
        std::string buf(static_cast<size_t>(std::max(need, 0)) + 1, '\0');
        std::snprintf(buf.data(), buf.size(), spec.c_str(), d);
        buf.resize(static_cast<size_t>(std::max(need, 0)));
        body = std::move(buf);
        break;
      }
      default: body = fmt::format("%!{}({}={})", verb, type_name(a), print_plain(a));
    }
    if (width > 0) {
      size_t len = str::rune_count(body);
      if (static_cast<int>(len) < width) {
        // Zeros are used here for verbs such as t and q: true with %06t gives 00true.
        std::string pad(static_cast<size_t>(width) - len, (zero && !numeric && verb != 's' && verb != 'v') ? '0' : ' ');
        body = minus ? body + pad : pad + body;
      }
    }
    out += body;
  }
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size(); ++k) {
      if (k > ai) out += ", ";
      out += type_name(args[k]) + "=" + print_plain(args[k]);
    }
    out += ")";
  }
  return out;
}

// Holds the state of one run. vars_ is a stack: blocks note its size on entry and cut it back on
// leaving, and lookups go from the top, so an inner variable hides an outer one of the same name.
class Exec {
 public:
  // "$" sits at the bottom and stays for the whole run, since it is there before any block notes
  // its size.
  Exec(std::string name, const json& root) : name_(std::move(name)) { vars_.push_back({"$", Val{root, true}}); }

  Status run_list(const std::vector<NodePtr>& list, const Val& dot, std::string& out) {
    size_t mark = vars_.size();
    for (const auto& n : list) {
      Status st = run_node(*n, dot, out);
      if (!st.ok()) {
        vars_.resize(mark);
        return st;
      }
      // flow_ stays set, so the lists around this one stop as well, up to the range that clears
      // it.
      if (flow_ != Flow::Normal) break;
    }
    vars_.resize(mark);
    return ok_status();
  }

  Status run_node(const Node& n, const Val& dot, std::string& out) {
    switch (n.kind) {
      case Kind::Text: out += n.text; return ok_status();
      case Kind::Action: {
        RUVAK_ASSIGN(Val v, eval_pipe(*n.pipe, dot));
        // An action that declares or assigns prints nothing. Missing and null values both print as
        // <no value>.
        if (n.pipe->vars.empty()) out += (!v.valid || v.v.is_null()) ? "<no value>" : ruvak::json::format_value(v.v);
        return ok_status();
      }
      case Kind::Break: flow_ = Flow::Break; return ok_status();
      case Kind::Continue: flow_ = Flow::Continue; return ok_status();
      case Kind::If:
      case Kind::With: {
        // Noted before the pipe runs, so a variable declared in {{if $x := .a}} is visible in both
        // branches and gone after the block.
        size_t mark = vars_.size();
        RUVAK_ASSIGN(Val v, eval_pipe(*n.pipe, dot));
        // with makes the value the new dot, but only in its main branch; the else branch keeps the
        // old one.
        Status st = truth(v) ? run_list(n.list, n.kind == Kind::With ? v : dot, out) : run_list(n.else_list, dot, out);
        vars_.resize(mark);
        return st;
      }
      case Kind::Range: return run_range(n, dot, out);
      default: return run_list(n.list, dot, out);
    }
  }

  Status run_range(const Node& n, const Val& dot, std::string& out) {
    size_t mark = vars_.size();
    // Works on a copy without the variables, because eval_pipe would bind them to the whole list
    // instead of to one element at a time.
    Pipe p = *n.pipe;
    std::vector<std::string> names = p.vars;
    bool declare = p.declare;
    p.vars.clear();
    p.declare = p.assign = false;
    RUVAK_ASSIGN(Val v, eval_pipe(p, dot));
    // Lists pair elements with indexes from 0, and maps come in key order. A null or missing value
    // leaves this empty and so runs the else list, while a number or string is an error.
    std::vector<std::pair<json, json>> items;
    if (v.valid && v.v.is_array()) {
      for (size_t k = 0; k < v.v.size(); ++k) items.emplace_back(json(static_cast<int64_t>(k)), v.v[k]);
    } else if (v.valid && v.v.is_object()) {
      for (auto it = v.v.begin(); it != v.v.end(); ++it) items.emplace_back(json(it.key()), it.value());
    } else if (v.valid && !v.v.is_null()) {
      return exec_err(*n.pipe, fmt::format("range can't iterate over {}", print_plain(v)));
    }
    if (items.empty()) {
      Status st = run_list(n.else_list, dot, out);
      vars_.resize(mark);
      return st;
    }
    for (auto& [key, elem] : items) {
      // Drops what the previous round declared, so the stack does not grow with the number of
      // elements.
      vars_.resize(mark);
      auto bind = [&](const std::string& name, const json& val) {
        if (declare) {
          vars_.push_back({name, Val{val, true}});
        } else {
          // With = the outer variable is written, so it keeps the last value after the loop.
          set_var(name, Val{val, true});
        }
      };
      // A single variable takes the element, not the index.
      if (names.size() == 1) bind(names[0], elem);
      if (names.size() == 2) {
        bind(names[0], key);
        bind(names[1], elem);
      }
      Status st = run_list(n.list, Val{elem, true}, out);
      if (!st.ok()) {
        vars_.resize(mark);
        return st;
      }
      // The flag ends here, so outer ranges go on. For continue the reset is enough, as the list
      // has already stopped.
      Flow f = flow_;
      flow_ = Flow::Normal;
      if (f == Flow::Break) break;
    }
    vars_.resize(mark);
    return ok_status();
  }

 private:
  Error exec_err(const Pipe& p, const std::string& msg) const {
    return Error(fmt::format("template: {}:{}: executing {} at <{}>: {}", name_, p.line, str::quote(name_),
                             std::string(str::trim_space(p.text)), msg));
  }

  void set_var(const std::string& name, Val v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = std::move(v);
        return;
      }
    }
  }

  // The value of one command becomes the last argument of the next: .n | printf "%d" runs as
  // printf "%d" .n. Variables are bound only after the last command.
  Result<Val> eval_pipe(const Pipe& p, const Val& dot) {
    std::optional<Val> value;
    for (const auto& c : p.cmds) {
      RUVAK_ASSIGN(Val v, eval_cmd(p, c, dot, value));
      value = std::move(v);
    }
    Val result = value ? *value : none();
    for (const auto& name : p.vars) {
      if (p.declare)
        vars_.push_back({name, result});
      else
        set_var(name, result);
    }
    return result;
  }

  Result<Val> field_chain(const Pipe& p, Val v, const std::vector<std::string>& chain) {
    for (const auto& f : chain) {
      if (!v.valid || v.v.is_null()) return exec_err(p, fmt::format("nil pointer evaluating interface {{}}.{}", f));
      if (!v.v.is_object()) return exec_err(p, fmt::format("can't evaluate field {} in type {}", f, type_name(v)));
      auto it = v.v.find(f);
      // A missing member is no error in itself, only a further name after it is: with no a in the
      // map, .a gives no value and .a.b fails.
      if (it == v.v.end())
        v = none();
      else
        v = Val{*it, true};
    }
    return v;
  }

  Result<Val> eval_arg(const Pipe& p, const Arg& a, const Val& dot) {
    switch (a.k) {
      case Arg::K::Dot: return dot;
      case Arg::K::Field: return field_chain(p, dot, a.chain);
      case Arg::K::Var: {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == a.name) return field_chain(p, it->second, a.chain);
        }
        return exec_err(p, fmt::format("undefined variable: {}", a.name));
      }
      case Arg::K::Literal: return Val{a.value, true};
      case Arg::K::Group: {
        RUVAK_ASSIGN(Val v, eval_pipe(*a.sub, dot));
        return field_chain(p, v, a.chain);
      }
      case Arg::K::Func: {
        Cmd c;
        c.args.push_back(a);
        return eval_cmd(p, c, dot, std::nullopt);
      }
    }
    return none();
  }

  Result<Val> eval_cmd(const Pipe& p, const Cmd& c, const Val& dot, const std::optional<Val>& final) {
    const Arg& head = c.args[0];
    if (head.k != Arg::K::Func) {
      // An operand that is no function can take neither arguments nor a piped value, so both ".a
      // .b" and "x | .a" fail.
      if (c.args.size() > 1 || final) return exec_err(p, "can't give argument to non-function");
      return eval_arg(p, head, dot);
    }
    const std::string& fn = head.name;
    // and/or stop at the first argument that decides.
    if (fn == "and" || fn == "or") {
      size_t n = c.args.size() - 1 + (final ? 1 : 0);
      if (n < 1) return exec_err(p, fmt::format("wrong number of args for {}: want at least 1 got 0", fn));
      Val v;
      for (size_t k = 1; k < c.args.size(); ++k) {
        RUVAK_ASSIGN(v, eval_arg(p, c.args[k], dot));
        // Returns the deciding value itself, not a boolean: or .name "none" gives the name unless
        // it is empty. With a null .a, and .a .a.b returns here and never meets the error that
        // .a.b would raise.
        if (truth(v) == (fn == "or")) return v;
      }
      if (final) v = *final;
      return v;
    }
    std::vector<Val> args;
    for (size_t k = 1; k < c.args.size(); ++k) {
      RUVAK_ASSIGN(Val v, eval_arg(p, c.args[k], dot));
      args.push_back(std::move(v));
    }
    if (final) args.push_back(*final);
    auto want = [&](size_t n) -> Status {
      if (args.size() != n)
        return exec_err(p, fmt::format("wrong number of args for {}: want {} got {}", fn, n, args.size()));
      return ok_status();
    };
    if (fn == "not") {
      RUVAK_TRY(want(1));
      return Val{json(!truth(args[0])), true};
    }
    if (fn == "len") {
      RUVAK_TRY(want(1));
      const Val& a = args[0];
      // Counts bytes, so a two-byte character adds 2.
      if (a.valid && a.v.is_string())
        return Val{json(static_cast<int64_t>(a.v.get_ref<const std::string&>().size())), true};
      if (a.valid && (a.v.is_array() || a.v.is_object())) return Val{json(static_cast<int64_t>(a.v.size())), true};
      return exec_err(p, fmt::format("error calling len: len of type {}", type_name(a)));
    }
    if (fn == "index") {
      if (args.empty()) return exec_err(p, "wrong number of args for index: want at least 1 got 0");
      Val v = args[0];
      // Each key goes one level deeper: index .x 1 "a" is the member a of element 1. A key that a
      // map lacks gives no value, but a position outside a list is an error.
      for (size_t k = 1; k < args.size(); ++k) {
        const Val& key = args[k];
        if (!v.valid || v.v.is_null()) return exec_err(p, "error calling index: index of untyped nil");
        if (v.v.is_object()) {
          if (!key.valid || !key.v.is_string())
            return exec_err(p, fmt::format("error calling index: value has type {}; should be string", type_name(key)));
          auto it = v.v.find(key.v.get<std::string>());
          v = it == v.v.end() ? none() : Val{*it, true};
        } else if (v.v.is_array() || v.v.is_string()) {
          if (!key.valid || !key.v.is_number_integer())
            return exec_err(p,
                            fmt::format("error calling index: cannot index slice/array with type {}", type_name(key)));
          int64_t ix = key.v.get<int64_t>();
          int64_t size = v.v.is_array() ? static_cast<int64_t>(v.v.size())
                                        : static_cast<int64_t>(v.v.get_ref<const std::string&>().size());
          if (ix < 0 || ix >= size) return exec_err(p, fmt::format("error calling index: index out of range: {}", ix));
          // Indexing a string gives the byte as a number: index "abc" 1 is 98.
          if (v.v.is_array())
            v = Val{v.v[static_cast<size_t>(ix)], true};
          else
            v = Val{json(static_cast<int64_t>(
                        static_cast<unsigned char>(v.v.get_ref<const std::string&>()[static_cast<size_t>(ix)]))),
                    true};
        } else {
          return exec_err(p, fmt::format("error calling index: can't index item of type {}", type_name(v)));
        }
      }
      return v;
    }
    if (fn == "print" || fn == "println") {
      std::string s;
      for (size_t k = 0; k < args.size(); ++k) {
        bool str_here = args[k].valid && args[k].v.is_string();
        bool str_prev = k > 0 && args[k - 1].valid && args[k - 1].v.is_string();
        // print puts a blank only between two values that are both not strings: print 1 2 gives "1
        // 2", print "a" 1 gives "a1". println puts one between all.
        if (k > 0 && (fn == "println" || (!str_here && !str_prev))) s += " ";
        s += print_plain(args[k]);
      }
      if (fn == "println") s += "\n";
      return Val{json(s), true};
    }
    if (fn == "printf") {
      if (args.empty()) return exec_err(p, "wrong number of args for printf: want at least 1 got 0");
      if (!args[0].valid || !args[0].v.is_string())
        return exec_err(p, fmt::format("wrong type for value; expected string; got {}", type_name(args[0])));
      std::vector<Val> rest(args.begin() + 1, args.end());
      return Val{json(sprintf_values(args[0].v.get<std::string>(), rest)), true};
    }
    // Comparisons.
    if (fn == "eq") {
      if (args.size() < 2) return exec_err(p, "error calling eq: missing argument for comparison");
      // The first value is compared with the others in turn until one is equal: eq .x 1 2 means .x
      // is 1 or 2. Arguments behind the match are not compared.
      for (size_t k = 1; k < args.size(); ++k) {
        RUVAK_ASSIGN(int r, compare(p, fn, args[0], args[k], true));
        if (r == 0) return Val{json(true), true};
      }
      return Val{json(false), true};
    }
    RUVAK_TRY(want(2));
    RUVAK_ASSIGN(int r, compare(p, fn, args[0], args[1], fn == "ne"));
    bool res = fn == "ne" ? r != 0 : fn == "lt" ? r < 0 : fn == "le" ? r <= 0 : fn == "gt" ? r > 0 : r >= 0;
    return Val{json(res), true};
  }

  // -1, 0 or 1; for equality-only comparisons any non-zero means unequal.
  Result<int> compare(const Pipe& p, const std::string& fn, const Val& a, const Val& b, bool equality) {
    auto fail = [&](const std::string& why) { return exec_err(p, fmt::format("error calling {}: {}", fn, why)); };
    if (!a.valid || !b.valid || a.v.is_null() || b.v.is_null()) {
      // Null and missing are equal to each other, but only for eq and ne; against a real value, or
      // in an ordering, they are an error.
      if (equality && (!a.valid || a.v.is_null()) && (!b.valid || b.v.is_null())) return 0;
      return fail("invalid type for comparison");
    }
    if (a.v.is_number() && b.v.is_number()) {
      // Two integers are compared as such, since a double cannot hold every 64-bit value. A mixed
      // pair goes through double, so 1 equals 1.0.
      if (a.v.is_number_integer() && b.v.is_number_integer()) {
        int64_t x = a.v.get<int64_t>(), y = b.v.get<int64_t>();
        return x < y ? -1 : x > y ? 1 : 0;
      }
      double x = a.v.get<double>(), y = b.v.get<double>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.v.is_string() && b.v.is_string()) {
      int c = a.v.get_ref<const std::string&>().compare(b.v.get_ref<const std::string&>());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.v.is_boolean() && b.v.is_boolean()) {
      // Booleans have no order, so lt, le, gt and ge refuse them.
      if (!equality) return fail("invalid type for comparison");
      return a.v.get<bool>() == b.v.get<bool>() ? 0 : 1;
    }
    if ((a.v.is_array() || a.v.is_object()) || (b.v.is_array() || b.v.is_object()))
      return fail(fmt::format("non-comparable type {}: {}", print_plain(a), type_name(a)));
    return fail("incompatible types for comparison");
  }

  // A {{break}} or {{continue}} unwinds the lists up to its range.
  enum class Flow { Normal, Break, Continue };
  Flow flow_ = Flow::Normal;
  std::string name_;
  std::vector<std::pair<std::string, Val>> vars_;
};

}  // namespace tmpl

Result<Template> Template::parse(std::string_view name, std::string_view text) {
  tmpl::Parser p(name, text);
  RUVAK_ASSIGN(auto root, p.parse());
  Template t;
  t.name_ = std::string(name);
  t.root_ = std::move(root);
  return t;
}

Result<std::string> Template::execute(const nlohmann::json& data) const {
  std::string out;
  // A fresh Exec for each call keeps runs apart. Dot starts as the same value as "$". On an error
  // the text produced so far is dropped.
  tmpl::Exec ex(name_, data);
  RUVAK_TRY(ex.run_list(root_->list, tmpl::Val{data, true}, out));
  return out;
}

}  // namespace ruvak::filters
