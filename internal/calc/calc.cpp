/*
 * Evaluates arithmetic and logic expressions given as text, in three steps: lex cuts the text into
 * tokens, Parser builds a tree of Nodes from them, and eval walks that tree. Unknown functions and
 * wrong argument counts are reported while parsing; wrong operand types, variables and division by
 * zero only when the node concerned is evaluated. Numbers are doubles and never convert to or from
 * booleans. Call nodes point into the function table given to parse, so that table must outlive
 * the Expression. The printing functions at the end turn a result back into text.
 */
#include "internal/calc/calc.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ruvak::calc {

// Signs have their own values, Neg and Plus, because they share their text with Sub and Add but
// take one operand.
enum class Op {
  Or,
  And,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  BitOr,
  BitXor,
  BitAnd,
  Shl,
  Shr,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Neg,
  Plus,
  Not,
  BitNot,
};

// One node of the tree; kind tells which of the other fields mean anything, and the rest keep
// their defaults.
struct Node {
  enum class Kind { Number, Boolean, Variable, Unary, Binary, Call } kind = Kind::Number;
  double number = 0;
  bool boolean = false;
  std::string name;  // variable or function name
  Op op = Op::Add;
  // Set for Call nodes only; borrowed from the function table, not owned.
  const Function* fn = nullptr;
  // The operand of a unary node, left then right of a binary one, or the call's arguments in
  // written order.
  std::vector<std::shared_ptr<const Node>> args;
};

namespace {

using NodePtr = std::shared_ptr<const Node>;

std::string_view op_text(Op op) {
  switch (op) {
    case Op::Or: return "||";
    case Op::And: return "&&";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::BitAnd: return "&";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::Neg: return "-";
    case Op::Plus: return "+";
    case Op::Not: return "!";
    case Op::BitNot: return "~";
  }
  return "?";
}

// ---- tokens ----

struct Token {
  enum class Kind { End, Number, Name, Symbol } kind = Kind::End;
  std::string text;
  double number = 0;
  // Counted from 0; error messages add 1.
  size_t pos = 0;
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Result<std::vector<Token>> lex(std::string_view s) {
  // The first match wins, so the two-character symbols must come before their one-character
  // beginnings. With "*" first, "2**3" would give two "*" tokens.
  static constexpr std::string_view kSymbols[] = {"**", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "+", "-", "*",
                                                  "/",  "%",  "<",  ">",  "!",  "~",  "&",  "|",  "^",  "(", ")", ","};
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    // A number may start with a point only if a digit follows: ".5" is a number, a lone "." an
    // unexpected character.
    if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      size_t j = i;
      while (j < s.size() && is_digit(s[j])) ++j;
      if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && is_digit(s[j])) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        // The exponent is taken only when it has a digit. In "2e+" the number ends before the "e",
        // which the check below then refuses.
        if (k < s.size() && is_digit(s[k])) {
          while (k < s.size() && is_digit(s[k])) ++k;
          j = k;
        }
      }
      t.kind = Token::Kind::Number;
      t.text = std::string(s.substr(i, j - i));
      // strtod: from_chars refuses a leading ".".
      t.number = std::strtod(t.text.c_str(), nullptr);
      // A number must not run into a name or a second point. "2x" and "1.2.3" fail here instead of
      // becoming two tokens, and the quoted text includes the offending character.
      if (j < s.size() && (is_name_start(s[j]) || s[j] == '.'))
        return Error(fmt::format("invalid number at position {}: {}", i + 1, str::quote(s.substr(i, j + 1 - i))));
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    if (is_name_start(c)) {
      size_t j = i;
      while (j < s.size() && (is_name_start(s[j]) || is_digit(s[j]))) ++j;
      t.kind = Token::Kind::Name;
      t.text = std::string(s.substr(i, j - i));
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    bool found = false;
    for (auto sym : kSymbols) {
      if (s.substr(i).starts_with(sym)) {
        t.kind = Token::Kind::Symbol;
        t.text = std::string(sym);
        out.push_back(std::move(t));
        i += sym.size();
        found = true;
        break;
      }
    }
    if (!found) return Error(fmt::format("unexpected character {} at position {}", str::quote(s.substr(i, 1)), i + 1));
  }
  // The list always closes with an End token. The parser steps only over tokens it has matched as
  // something else, so peek() never runs off the end, even for empty text.
  Token end;
  end.pos = s.size();
  out.push_back(end);
  return out;
}

// ---- parser (precedence climbing) ----

struct BinaryLevel {
  std::vector<std::pair<std::string_view, Op>> ops;
};

// Binary operators from loosest to tightest binding; the index is the level that Parser::binary
// takes. Bitwise operators bind tighter than comparisons, unlike in C: "5 & 1 == 1" means (5 & 1)
// == 1. "**" is absent because power() handles it.
const std::vector<BinaryLevel>& levels() {
  static const auto* l = new std::vector<BinaryLevel>{
      {{{"||", Op::Or}}},
      {{{"&&", Op::And}}},
      {{{"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt}, {"<=", Op::Le}, {">", Op::Gt}, {">=", Op::Ge}}},
      {{{"|", Op::BitOr}}},
      {{{"^", Op::BitXor}}},
      {{{"&", Op::BitAnd}}},
      {{{"<<", Op::Shl}, {">>", Op::Shr}}},
      {{{"+", Op::Add}, {"-", Op::Sub}}},
      {{{"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod}}},
  };
  return *l;
}

class Parser {
 public:
  Parser(std::vector<Token> toks, const FunctionTable& fns) : toks_(std::move(toks)), fns_(fns) {}

  Result<NodePtr> parse_all() {
    if (peek().kind == Token::Kind::End) return Error("empty expression");
    RUVAK_ASSIGN(NodePtr n, binary(0));
    // Anything left after a full expression is an error: "1 2" fails at position 3, and "1)" is
    // reported as an unbalanced parenthesis.
    if (peek().kind != Token::Kind::End) return unexpected();
    return n;
  }

 private:
  const Token& peek() const { return toks_[pos_]; }
  bool at_symbol(std::string_view s) const { return peek().kind == Token::Kind::Symbol && peek().text == s; }

  Error unexpected() const {
    const Token& t = peek();
    if (t.kind == Token::Kind::End) return Error("unexpected end of expression");
    if (t.text == ")") return Error(fmt::format("unbalanced parenthesis at position {}", t.pos + 1));
    return Error(fmt::format("unexpected {} at position {}", str::quote(t.text), t.pos + 1));
  }

  // Parses operators of this level, with operands from the next tighter level; past the last level
  // come the signs. The loop folds each new operand into the left side, which makes operators
  // left-associative: "10 - 4 - 3" becomes (10 - 4) - 3 = 3.
  Result<NodePtr> binary(size_t level) {
    if (level == levels().size()) return unary();
    RUVAK_ASSIGN(NodePtr left, binary(level + 1));
    for (;;) {
      const Op* op = nullptr;
      if (peek().kind == Token::Kind::Symbol) {
        for (const auto& [text, o] : levels()[level].ops)
          if (peek().text == text) op = &o;
      }
      if (op == nullptr) return left;
      ++pos_;
      RUVAK_ASSIGN(NodePtr right, binary(level + 1));
      left = make_binary(*op, std::move(left), std::move(right));
    }
  }

  static NodePtr make_binary(Op op, NodePtr l, NodePtr r) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::Binary;
    n->op = op;
    n->args = {std::move(l), std::move(r)};
    return n;
  }

  Result<NodePtr> unary() {
    static constexpr std::pair<std::string_view, Op> kUnary[] = {
        {"-", Op::Neg}, {"+", Op::Plus}, {"!", Op::Not}, {"~", Op::BitNot}};
    if (peek().kind == Token::Kind::Symbol) {
      for (const auto& [text, op] : kUnary) {
        if (peek().text != text) continue;
        ++pos_;
        // Calling itself allows stacked signs such as "--2". The operand includes any "**", so "-2
        // ** 2" is -(2 ** 2) = -4.
        RUVAK_ASSIGN(NodePtr operand, unary());
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Unary;
        n->op = op;
        n->args = {std::move(operand)};
        return NodePtr(n);
      }
    }
    return power();
  }

  // base ** exponent, right-associative; the exponent may carry a sign.
  Result<NodePtr> power() {
    RUVAK_ASSIGN(NodePtr base, primary());
    if (!at_symbol("**")) return base;
    ++pos_;
    // Going through unary() allows "2 ** -1", and it leads back here for a further "**": "2 ** 3
    // ** 2" is 2 ** 9 = 512.
    RUVAK_ASSIGN(NodePtr exponent, unary());
    return make_binary(Op::Pow, std::move(base), std::move(exponent));
  }

  Result<NodePtr> primary() {
    const Token t = peek();
    switch (t.kind) {
      case Token::Kind::Number: {
        ++pos_;
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Number;
        n->number = t.number;
        return NodePtr(n);
      }
      case Token::Kind::Name: {
        ++pos_;
        // Tested before the boolean words, so a name followed by "(" is looked up as a function,
        // even "true(".
        if (at_symbol("(")) return call(t);
        auto n = std::make_shared<Node>();
        if (t.text == "true" || t.text == "false") {
          n->kind = Node::Kind::Boolean;
          n->boolean = t.text == "true";
        } else {
          n->kind = Node::Kind::Variable;
          n->name = t.text;
        }
        return NodePtr(n);
      }
      case Token::Kind::Symbol:
        if (t.text == "(") {
          ++pos_;
          // Parentheses restart at the loosest level and leave no node of their own; the shape of
          // the tree carries the grouping.
          RUVAK_ASSIGN(NodePtr inner, binary(0));
          if (!at_symbol(")")) {
            if (peek().kind == Token::Kind::End) return Error("unbalanced parenthesis: missing \")\"");
            return unexpected();
          }
          ++pos_;
          return inner;
        }
        return unexpected();
      case Token::Kind::End: return unexpected();
    }
    return unexpected();
  }

  Result<NodePtr> call(const Token& name) {
    auto fn = fns_.find(name.text);
    if (fn == fns_.end()) return Error(fmt::format("unknown function {}", str::quote(name.text)));
    ++pos_;  // "("
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::Call;
    n->name = name.text;
    n->fn = &fn->second;
    if (!at_symbol(")")) {
      for (;;) {
        // An argument is required after each comma, so "pow(1,)" fails at the ")".
        RUVAK_ASSIGN(NodePtr arg, binary(0));
        n->args.push_back(std::move(arg));
        if (at_symbol(",")) {
          ++pos_;
          continue;
        }
        break;
      }
    }
    if (!at_symbol(")")) {
      if (peek().kind == Token::Kind::End) return Error("unbalanced parenthesis: missing \")\"");
      return unexpected();
    }
    ++pos_;
    // Checking the count here lets the functions index their arguments without a check of their
    // own.
    if (static_cast<int>(n->args.size()) != fn->second.arity)
      return Error(fmt::format("function {} takes {} argument{}, got {}", name.text, fn->second.arity,
                               fn->second.arity == 1 ? "" : "s", n->args.size()));
    return NodePtr(n);
  }

  std::vector<Token> toks_;
  const FunctionTable& fns_;
  size_t pos_ = 0;
};

// ---- evaluation ----

std::string_view type_name(const Value& v) { return std::holds_alternative<bool>(v) ? "a boolean" : "a number"; }

// Reads an operand as a number; a boolean is an error rather than 0 or 1. The operator is passed
// only for the message.
Result<double> want_number(Op op, const Value& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  return Error(fmt::format("operator {} wants numbers, got {}", op_text(op), type_name(v)));
}

Result<bool> want_bool(Op op, const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  return Error(fmt::format("operator {} wants booleans, got {}", op_text(op), type_name(v)));
}

// A whole number in the signed 64-bit range, for the bitwise operators.
Result<int64_t> want_integer(Op op, const Value& v) {
  // The range test must come before the cast below, because converting a double outside the
  // int64_t range is undefined. NaN, infinities and fractions such as 1.5 are refused as well.
  RUVAK_ASSIGN(double d, want_number(op, v));
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return Error(fmt::format("operator {} wants whole numbers, got {}", op_text(op), format_number(d)));
  return static_cast<int64_t>(d);
}

Result<Value> eval(const Node& n);

Result<Value> eval_unary(const Node& n) {
  RUVAK_ASSIGN(Value v, eval(*n.args[0]));
  switch (n.op) {
    case Op::Neg: {
      RUVAK_ASSIGN(double d, want_number(n.op, v));
      return Value(-d);
    }
    case Op::Plus: {
      RUVAK_ASSIGN(double d, want_number(n.op, v));
      return Value(d);
    }
    case Op::Not: {
      RUVAK_ASSIGN(bool b, want_bool(n.op, v));
      return Value(!b);
    }
    case Op::BitNot: {
      RUVAK_ASSIGN(int64_t i, want_integer(n.op, v));
      // The complement is taken on 64 signed bits, so ~5 is -6. The result goes back to a double,
      // which rounds magnitudes above 2^53 that it can't hold exactly.
      return Value(static_cast<double>(~i));
    }
    default: return Error("bad unary operator");
  }
}

Result<Value> eval_binary(const Node& n) {
  const Op op = n.op;
  RUVAK_ASSIGN(Value lv, eval(*n.args[0]));
  // && and || look at their right side only when it decides.
  if (op == Op::And || op == Op::Or) {
    RUVAK_ASSIGN(bool l, want_bool(op, lv));
    // The right side stays unevaluated here, so its errors do not show: "false && 1" is false,
    // while "true && 1" fails because 1 is not a boolean.
    if (op == Op::And && !l) return Value(false);
    if (op == Op::Or && l) return Value(true);
    RUVAK_ASSIGN(Value rv, eval(*n.args[1]));
    RUVAK_ASSIGN(bool r, want_bool(op, rv));
    return Value(r);
  }
  RUVAK_ASSIGN(Value rv, eval(*n.args[1]));
  if (op == Op::Eq || op == Op::Ne) {
    // Comparing variants of different types would quietly give false, so a mix of boolean and
    // number is refused first.
    if (lv.index() != rv.index())
      return Error(fmt::format("operator {} compares {} with {}", op_text(op), type_name(lv), type_name(rv)));
    bool eq = lv == rv;
    return Value(op == Op::Eq ? eq : !eq);
  }
  if (op == Op::BitOr || op == Op::BitXor || op == Op::BitAnd || op == Op::Shl || op == Op::Shr) {
    RUVAK_ASSIGN(int64_t l, want_integer(op, lv));
    RUVAK_ASSIGN(int64_t r, want_integer(op, rv));
    switch (op) {
      case Op::BitOr: return Value(static_cast<double>(l | r));
      case Op::BitXor: return Value(static_cast<double>(l ^ r));
      case Op::BitAnd: return Value(static_cast<double>(l & r));
      default: break;
    }
    // Counts must lie in 0 to 63, as shifting a 64-bit value by any other amount is undefined.
    if (r < 0) return Error(fmt::format("negative shift count {}", r));
    if (r > 63) return Error(fmt::format("shift count {} is above 63", r));
    // Shifted as unsigned bits so that no shift is undefined.
    if (op == Op::Shl) return Value(static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(l) << r)));
    // The shift is on the signed value and keeps the sign: -8 >> 1 is -4.
    return Value(static_cast<double>(l >> r));
  }
  RUVAK_ASSIGN(double l, want_number(op, lv));
  RUVAK_ASSIGN(double r, want_number(op, rv));
  switch (op) {
    case Op::Lt: return Value(l < r);
    case Op::Le: return Value(l <= r);
    case Op::Gt: return Value(l > r);
    case Op::Ge: return Value(l >= r);
    case Op::Add: return Value(l + r);
    case Op::Sub: return Value(l - r);
    case Op::Mul: return Value(l * r);
    case Op::Div:
      // This also catches -0.0, which compares equal to 0. Overflow is no error, however: 1e308 *
      // 10 gives infinity.
      if (r == 0) return Error("division by zero");
      return Value(l / r);
    case Op::Mod:
      if (r == 0) return Error("modulo by zero");
      // Fractions are allowed and the result takes the sign of the left side: 7.5 % 2 is 1.5 and
      // -7 % 3 is -1.
      return Value(std::fmod(l, r));
    case Op::Pow: return Value(std::pow(l, r));
    default: return Error("bad binary operator");
  }
}

// Evaluates a node by its kind, recursing through eval_unary and eval_binary for operands. Call
// arguments are evaluated left to right, and the first failure ends the call.
Result<Value> eval(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Number: return Value(n.number);
    case Node::Kind::Boolean: return Value(n.boolean);
    // Names parse but have no value, so the error appears only if the node is reached: "false &&
    // x" gives false.
    case Node::Kind::Variable: return Error(fmt::format("no variable named {}", str::quote(n.name)));
    case Node::Kind::Unary: return eval_unary(n);
    case Node::Kind::Binary: return eval_binary(n);
    case Node::Kind::Call: {
      std::vector<double> args;
      for (const auto& a : n.args) {
        RUVAK_ASSIGN(Value v, eval(*a));
        const double* d = std::get_if<double>(&v);
        if (d == nullptr) return Error(fmt::format("function {} wants numbers, got {}", n.name, type_name(v)));
        args.push_back(*d);
      }
      auto r = n.fn->call(args);
      if (!r.ok()) return Error::wrap(n.name, r.error());
      return Value(*r);
    }
  }
  return Error("bad expression");
}

// Adapts a plain one-argument function to the table's form. It reports no errors itself: sqrt(-1)
// comes out as NaN, not as a failure.
Function unary_fn(double (*f)(double)) {
  return Function{1, [f](std::span<const double> a) -> Result<double> { return f(a[0]); }};
}

}  // namespace

// The table is built on first use and never destroyed, so expressions that point into it stay
// usable until the program ends.
const FunctionTable& standard_functions() {
  static const auto* table = new FunctionTable{
      {"abs", unary_fn([](double x) { return std::fabs(x); })},
      {"ceil", unary_fn([](double x) { return std::ceil(x); })},
      {"floor", unary_fn([](double x) { return std::floor(x); })},
      // std::round rounds halves away from zero.
      {"round", unary_fn([](double x) { return std::round(x); })},
      {"sqrt", unary_fn([](double x) { return std::sqrt(x); })},
      {"log", unary_fn([](double x) { return std::log(x); })},
      {"pow", Function{2, [](std::span<const double> a) -> Result<double> { return std::pow(a[0], a[1]); }}},
      {"sin", unary_fn([](double x) { return std::sin(x); })},
      {"cos", unary_fn([](double x) { return std::cos(x); })},
      {"tan", unary_fn([](double x) { return std::tan(x); })},
  };
  return *table;
}

Result<Expression> parse(std::string_view text, const FunctionTable& functions) {
  RUVAK_ASSIGN(auto toks, lex(text));
  Parser p(std::move(toks), functions);
  RUVAK_ASSIGN(NodePtr root, p.parse_all());
  return Expression(std::move(root));
}

Result<Value> Expression::evaluate() const { return eval(*root_); }

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back to `v`, in exponent form first to
  // learn the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  // Decimal exponents from -4 to 5 print in plain form, others in exponent form: 100000 stays
  // "100000" but 1000000 becomes "1e+06", and 0.0001 stays while 0.00001 becomes "1e-05".
  if (exp >= -4 && exp <= 5) {
    // The buffer can be reused because s already holds a copy of the exponent form.
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  // At least two exponent digits: 1e+06, 1e-05, 1e+100.
  std::string mant = s.substr(0, e);
  return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', std::abs(exp));
}

std::string format_value(const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return format_number(std::get<double>(v));
}

}  // namespace ruvak::calc
