// Expression evaluator of the calculator: numbers in double precision and
// booleans, with arithmetic, exponentiation, modulo, bitwise, comparison and
// logical operators and a table of named functions.
//
//   auto e = calc::parse("sqrt(2) + 3 * 4", calc::standard_functions());
//   auto v = e->evaluate();                 // Result<calc::Value>
//   calc::format_value(*v)                  // "13.414213562373096"
//
// Operators, loosest first (all left-associative except **):
//   ||   &&   == != < <= > >=   |   ^   &   << >>   + -   * / %
//   unary - + ! ~   **
// so -2 ** 2 is -4 and 2 ** 3 ** 2 is 512. Bitwise operators and shifts take
// whole numbers within the 64-bit signed range. Names followed by "(" call a
// function of the table; a bare name is a variable, and there are none, so
// evaluating it fails. The literals true and false are booleans.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace ruvak::calc {

using Value = std::variant<double, bool>;

struct Function {
  int arity = 1;
  std::function<Result<double>(std::span<const double> args)> call;
};
using FunctionTable = std::map<std::string, Function, std::less<>>;

// abs, ceil, floor, round (half away from zero), sqrt, log (natural), pow,
// sin, cos, tan (radians).
const FunctionTable& standard_functions();

struct Node;

// A parsed expression; cheap to copy.
class Expression {
 public:
  // Errors name what went wrong: "division by zero",
  // "no variable named \"x\"", "operator + wants numbers, got a boolean".
  Result<Value> evaluate() const;

 private:
  friend Result<Expression> parse(std::string_view text, const FunctionTable& functions);
  explicit Expression(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

// Errors: an unexpected character or token, an unbalanced parenthesis, an
// unknown function or a call with the wrong number of arguments, an empty
// expression.
Result<Expression> parse(std::string_view text, const FunctionTable& functions);

// A number in the shortest decimal form that reads back to the same double,
// plain when its decimal exponent is from -4 to 5 (12, 0.25, 123456, 0.0001),
// else in exponent form (1e+06, 1.234567e+06, 1e-05); NaN, +Inf, -Inf.
std::string format_number(double v);
// A number as format_number, a boolean as true or false.
std::string format_value(const Value& v);

}  // namespace ruvak::calc
