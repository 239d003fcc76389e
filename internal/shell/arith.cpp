// A recursive-descent evaluator with the operators and precedence of dash's
// arithmetic: ?:, ||, &&, |, ^, &, == !=, < <= > >=, << >>, + -, * / %, and
// the unary ! ~ + -. Numbers are decimal, octal (leading 0) or hex (0x).
#include "internal/shell/arith.hpp"

#include <limits>
#include <string>

namespace ruvak::shell {

namespace {

// Computes the value of a constant expression while parsing it, without building a tree.
// arithmetic_constant first filters the characters, then run starts at ternary, and each level
// asks the next tighter one for its operands down to primary, looping over its own operators so
// that they group from the left. The levels share one read position, which moves forward only. An
// empty optional means refusal, and every level passes it up, so one failure anywhere leaves the
// whole expression without a value.
class Arith {
 public:
  explicit Arith(std::string_view s) : s_(s) {}

  std::optional<int64_t> run() {
    auto v = ternary();
    skip();
    // Text left over refuses the expression: "1 2" stops after the 1, with the position short of
    // the end.
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  std::string_view s_;
  // Never passes s_.size(), which the substr call in eat relies on, since substr throws for a
  // start beyond the end.
  size_t pos_ = 0;
  // Counts the ternary and unary calls now open, to bound the recursion. Failing returns may leave
  // it raised, because no evaluation continues after a failure.
  int depth_ = 0;

  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) pos_++;
  }
  // Consumes `op` when it stands next and is not the start of a longer
  // operator listed in `longer`.
  bool eat(std::string_view op, std::string_view longer_next = "") {
    skip();
    if (s_.substr(pos_, op.size()) != op) return false;
    size_t after = pos_ + op.size();
    // longer_next is a set of single characters, not a list of operators. With "|=" a "|" is
    // refused before "|" or "=", which leaves "||" whole for logical_or.
    if (after < s_.size() && longer_next.find(s_[after]) != std::string_view::npos) return false;
    pos_ = after;
    return true;
  }

  static bool add_ok(int64_t a, int64_t b, int64_t* r) { return !__builtin_add_overflow(a, b, r); }
  static bool sub_ok(int64_t a, int64_t b, int64_t* r) { return !__builtin_sub_overflow(a, b, r); }
  static bool mul_ok(int64_t a, int64_t b, int64_t* r) { return !__builtin_mul_overflow(a, b, r); }

  std::optional<int64_t> ternary() {
    // A pair of parentheses costs two levels, one here and one in unary, so 99 nested pairs around
    // a number reach exactly 200 and a hundredth is refused.
    if (++depth_ > 200) return std::nullopt;
    auto c = logical_or();
    if (c && eat("?")) {
      auto a = ternary();
      if (!a || !eat(":")) return std::nullopt;
      auto b = ternary();
      if (!b) return std::nullopt;
      // Both branches have been evaluated by now, so an error in the one not chosen still refuses
      // the whole: 1 ? 2 : 1/0 has no value.
      c = *c ? *a : *b;
    }
    depth_--;
    return c;
  }
  std::optional<int64_t> logical_or() {
    auto a = logical_and();
    while (a && eat("||")) {
      auto b = logical_and();
      if (!b) return std::nullopt;
      // The right side is evaluated even when the left decides, as in logical_and: 1 || 1/0 is
      // refused. The result is 0 or 1, so 5 || 0 gives 1.
      a = (*a || *b) ? 1 : 0;
    }
    return a;
  }
  std::optional<int64_t> logical_and() {
    auto a = bit_or();
    while (a && eat("&&")) {
      auto b = bit_or();
      if (!b) return std::nullopt;
      a = (*a && *b) ? 1 : 0;
    }
    return a;
  }
  std::optional<int64_t> bit_or() {
    auto a = bit_xor();
    while (a && eat("|", "|=")) {
      auto b = bit_xor();
      if (!b) return std::nullopt;
      a = *a | *b;
    }
    return a;
  }
  std::optional<int64_t> bit_xor() {
    auto a = bit_and();
    while (a && eat("^", "=")) {
      auto b = bit_and();
      if (!b) return std::nullopt;
      a = *a ^ *b;
    }
    return a;
  }
  std::optional<int64_t> bit_and() {
    auto a = equality();
    while (a && eat("&", "&=")) {
      auto b = equality();
      if (!b) return std::nullopt;
      a = *a & *b;
    }
    return a;
  }
  std::optional<int64_t> equality() {
    auto a = relation();
    while (a) {
      bool eq = eat("==");
      if (!eq && !eat("!=")) break;
      auto b = relation();
      if (!b) return std::nullopt;
      // eq is false for "!=", which turns the comparison round: 3 != 4 computes (false == false)
      // and gives 1.
      a = ((*a == *b) == eq) ? 1 : 0;
    }
    return a;
  }
  std::optional<int64_t> relation() {
    auto a = shift();
    while (a) {
      int op = 0;
      if (eat("<=")) {
        op = 1;
      } else if (eat(">=")) {
        op = 2;
      } else if (eat("<", "<=")) {
        op = 3;
      } else if (eat(">", ">=")) {
        op = 4;
      } else {
        break;
      }
      auto b = shift();
      if (!b) return std::nullopt;
      bool r = op == 1 ? *a <= *b : op == 2 ? *a >= *b : op == 3 ? *a < *b : *a > *b;
      // The 0 or 1 becomes the left operand of the next comparison: 5 > 3 > 2 becomes 1 > 2, which
      // is 0.
      a = r ? 1 : 0;
    }
    return a;
  }
  std::optional<int64_t> shift() {
    auto a = additive();
    while (a) {
      bool left = eat("<<", "=");
      if (!left && !eat(">>", "=")) break;
      auto b = additive();
      // A count outside 0 to 62 is refused for both directions, before either shift uses it.
      if (!b || *b < 0 || *b > 62) return std::nullopt;
      if (left) {
        // Refuses a left shift that would lose bits or reach the sign: the maximum shifted right
        // by 62 is 1, so 1 << 62 passes and 2 << 62 does not.
        if (*a < 0 || *a > (std::numeric_limits<int64_t>::max() >> *b)) return std::nullopt;
        a = *a << *b;
      } else {
        a = *a >> *b;
      }
    }
    return a;
  }
  std::optional<int64_t> additive() {
    auto a = multiplicative();
    while (a) {
      bool plus = eat("+", "+=");
      if (!plus && !eat("-", "-=")) break;
      auto b = multiplicative();
      int64_t r = 0;
      // b is tested first because the helpers dereference it; r holds a usable result only when
      // they return true.
      if (!b || !(plus ? add_ok(*a, *b, &r) : sub_ok(*a, *b, &r))) return std::nullopt;
      a = r;
    }
    return a;
  }
  std::optional<int64_t> multiplicative() {
    auto a = unary();
    while (a) {
      char op = 0;
      if (eat("*", "*=")) {
        op = '*';
      } else if (eat("/", "=")) {
        op = '/';
      } else if (eat("%", "=")) {
        op = '%';
      } else {
        break;
      }
      auto b = unary();
      if (!b) return std::nullopt;
      int64_t r = 0;
      if (op == '*') {
        if (!mul_ok(*a, *b, &r)) return std::nullopt;
      } else {
        // The minimum divided by -1 does not fit in int64_t, and C++ leaves both / and % undefined
        // there, as for a zero divisor.
        if (*b == 0 || (*a == std::numeric_limits<int64_t>::min() && *b == -1)) return std::nullopt;
        // Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
        r = op == '/' ? *a / *b : *a % *b;
      }
      a = r;
    }
    return a;
  }
  std::optional<int64_t> unary() {
    if (++depth_ > 200) return std::nullopt;
    std::optional<int64_t> r;
    // Operators apply from the innermost outward, so !!5 gives 1. A doubled sign without a blank
    // is refused: --5 has no value, while - -5 is 5.
    if (eat("!", "=")) {
      auto v = unary();
      if (v) r = *v ? 0 : 1;
    } else if (eat("~")) {
      auto v = unary();
      if (v) r = ~*v;
    } else if (eat("-", "-=")) {
      auto v = unary();
      // The minimum has no positive counterpart, so r stays empty for it.
      if (v && *v != std::numeric_limits<int64_t>::min()) r = -*v;
    } else if (eat("+", "+=")) {
      r = unary();
    } else {
      r = primary();
    }
    depth_--;
    return r;
  }
  std::optional<int64_t> primary() {
    skip();
    if (eat("(")) {
      auto v = ternary();
      if (!v || !eat(")")) return std::nullopt;
      return v;
    }
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return std::nullopt;
    size_t b = pos_;
    // Takes letters and underscores too, so that 12ab is one token refused by the digit check.
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || (s_[pos_] >= 'a' && s_[pos_] <= 'z') ||
                                (s_[pos_] >= 'A' && s_[pos_] <= 'Z') || s_[pos_] == '_'))
      pos_++;
    std::string_view num = s_.substr(b, pos_ - b);
    int base = 10;
    if (num.size() > 1 && num[0] == '0' && (num[1] == 'x' || num[1] == 'X')) {
      base = 16;
      num.remove_prefix(2);
      if (num.empty()) return std::nullopt;
    } else if (num.size() > 1 && num[0] == '0') {
      // A lone 0 stays decimal. 017 drops its leading 0 and gives 1 * 8 + 7 = 15, while 08 fails
      // because 8 is no octal digit.
      base = 8;
      num.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : num) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
      // The 99 given to other characters is above every base, so they are refused here as well.
      if (d >= base) return std::nullopt;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    }
    return static_cast<int64_t>(v);
  }
};

}  // namespace

std::optional<int64_t> arithmetic_constant(std::string_view expr) {
  // Only digits, letters of numbers, blanks and operator characters: a name
  // holds a letter outside a number, which the evaluator refuses.
  for (char c : expr) {
    // A lone "=" passes this filter, but no level consumes it, so an assignment is refused later
    // by the evaluator.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ' ' ||
              c == '\t' || c == '\n' || std::string_view("+-*/%<>=!&|^~?:()").find(c) != std::string_view::npos;
    if (!ok) return std::nullopt;
  }
  return Arith(expr).run();
}

}  // namespace ruvak::shell
