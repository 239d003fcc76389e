/*
 * Runs expression texts through the evaluator and compares the outcome as one string. The helper
 * run() parses, evaluates and formats, and its prefix tells which stage ended the work, so one
 * table can hold values and another both kinds of failure. Values are compared whole, failures by
 * the start of the message. The last test skips the parser and hands doubles straight to
 * format_number.
 */
#include "internal/calc/calc.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace ruvak::calc {
namespace {

// "ok:<value>", "parse:<message>" or "eval:<message>".
std::string run(std::string_view text) {
  // Parsing and evaluating fail separately: "x + 1" parses and fails in evaluate(), while "1 +"
  // never yields an expression to evaluate.
  auto e = parse(text, standard_functions());
  if (!e.ok()) return "parse:" + e.error().message();
  auto v = e->evaluate();
  if (!v.ok()) return "eval:" + v.error().message();
  return "ok:" + format_value(*v);
}

TEST(Calc, ValuesAndPrecedence) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Some rows pin a choice between plausible answers. -7 % 3 is -1, so the remainder takes the
  // sign of the left side. 1 | 2 == 3 groups as (1 | 2) == 3, that is 3 == 3.
  // round(0.49999999999999994) must be 0, though adding 0.5 and taking the floor would give 1,
  // because that sum rounds up to 1.0 in double precision.
  const Case cases[] = {
      {"2 ** 10", "ok:1024"},
      {"7 % 3", "ok:1"},
      {"-7 % 3", "ok:-1"},
      {"3 > 2", "ok:true"},
      {"2 >= 3", "ok:false"},
      {"1000000", "ok:1e+06"},
      {"123456", "ok:123456"},
      {"1234567", "ok:1.234567e+06"},
      {"0.1 + 0.2", "ok:0.30000000000000004"},
      {"0.0001", "ok:0.0001"},
      {"0.00001", "ok:1e-05"},
      {"1 / 4", "ok:0.25"},
      {"1e300 * 1e10", "ok:+Inf"},
      {"sqrt(-1)", "ok:NaN"},
      {"sqrt(2) + 3 * 4", "ok:13.414213562373096"},
      {"2 + 3 * 4", "ok:14"},
      {"(2 + 3) * 4", "ok:20"},
      {"10 - 4 - 3", "ok:3"},
      {"2 ** 3 ** 2", "ok:512"},
      {"-2 ** 2", "ok:-4"},
      {"2 ** -1", "ok:0.5"},
      {"6 & 3", "ok:2"},
      {"6 | 3", "ok:7"},
      {"6 ^ 3", "ok:5"},
      {"~5", "ok:-6"},
      {"1 << 10", "ok:1024"},
      {"-16 >> 2", "ok:-4"},
      {"1 | 2 == 3", "ok:true"},  // comparisons bind looser than the bitwise operators
      {"1 + 1 == 2 && !(3 < 2)", "ok:true"},
      {"false || 2 > 1", "ok:true"},
      {"true == false", "ok:false"},
      {"abs(-3.5)", "ok:3.5"},
      {"ceil(1.2)", "ok:2"},
      {"floor(-1.2)", "ok:-2"},
      {"round(2.5)", "ok:3"},
      {"round(-2.5)", "ok:-3"},
      {"round(0.49999999999999994)", "ok:0"},
      {"log(1)", "ok:0"},
      {"pow(2, 0.5) == sqrt(2)", "ok:true"},
      {"sin(0) + cos(0) + tan(0)", "ok:1"},
      {".5 + 1.", "ok:1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.want) << c.expr;
}

TEST(Calc, Failures) {
  struct Case {
    const char* expr;
    const char* prefix;
  };
  // The prefix also fixes the stage: an unknown function or a wrong argument count is refused
  // while parsing, but a wrong operand type shows up on evaluation.
  const Case cases[] = {
      {"1 / 0", "eval:division by zero"},
      {"1 % 0", "eval:modulo by zero"},
      {"x + 1", "eval:no variable named \"x\""},
      {"1 + true", "eval:operator + wants numbers"},
      {"!3", "eval:operator ! wants booleans"},
      {"1.5 & 1", "eval:operator & wants whole numbers"},
      {"1e30 | 1", "eval:operator | wants whole numbers"},
      {"1 << 64", "eval:shift count 64 is above 63"},
      {"1 << -1", "eval:negative shift count"},
      {"1 == true", "eval:operator == compares"},
      {"sqrt(true)", "eval:function sqrt wants numbers"},
      {"foo(1)", "parse:unknown function \"foo\""},
      {"pow(2)", "parse:function pow takes 2 arguments, got 1"},
      {"1 +", "parse:unexpected end"},
      {"(1 + 2", "parse:unbalanced parenthesis"},
      {"1 + 2)", "parse:unbalanced parenthesis"},
      {"", "parse:empty expression"},
      {"2 $ 3", "parse:unexpected character \"$\""},
      {"1 2", "parse:unexpected \"2\""},
      {"12abc", "parse:invalid number"},
  };
  for (const auto& c : cases) EXPECT_TRUE(run(c.expr).starts_with(c.prefix)) << c.expr << " -> " << run(c.expr);
}

TEST(Calc, LogicalOperatorsStopEarly) {
  // The right side is not evaluated when the left decides.
  EXPECT_EQ(run("false && 1 / 0 > 0"), "ok:false");
  // x has no value, so evaluating the right side would turn this into an eval: error.
  EXPECT_EQ(run("true || x"), "ok:true");
}

TEST(FormatNumber, ShortestFormAndExponentRange) {
  EXPECT_EQ(format_number(0), "0");
  EXPECT_EQ(format_number(-0.0), "-0");
  EXPECT_EQ(format_number(12), "12");
  // The decimal exponent here is 5, the last one printed plain; one more, 1000000, prints as
  // 1e+06.
  EXPECT_EQ(format_number(999999), "999999");
  EXPECT_EQ(format_number(1e21), "1e+21");
  EXPECT_EQ(format_number(1e100), "1e+100");
  EXPECT_EQ(format_number(-1.5e-7), "-1.5e-07");
  EXPECT_EQ(format_number(std::numeric_limits<double>::infinity() * -1), "-Inf");
}

}  // namespace
}  // namespace ruvak::calc
