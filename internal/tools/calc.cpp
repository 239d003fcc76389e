/*
 * Wraps the expression evaluator as a tool: the handler reads the argument, and run_calculate
 * parses, evaluates and formats it, stopping at the first stage that fails.
 */
#include "internal/tools/calc.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "internal/calc/calc.hpp"
#include "internal/tools/builder.hpp"

namespace ruvak::tools {

namespace {

constexpr const char* kCalculateDescription =
    "Evaluate a mathematical expression and return the result. Supports arithmetic (+, -, *, /), exponentiation "
    "(**), modulo (%), bitwise ops, comparisons, and standard functions (abs, ceil, floor, round, sqrt, log, pow, "
    "sin, cos, tan). Arguments: `expression` (string, required) — the expression to evaluate, e.g. \"sqrt(2) + 3 * "
    "4\".";

}  // namespace

std::string run_calculate(std::string_view expression) {
  auto expr = calc::parse(expression, calc::standard_functions());
  // Failures become ordinary text, so the handler answers a bad expression with a normal result
  // record and the caller must look at the prefix to tell them apart.
  if (!expr.ok()) return "parse error: " + expr.error().message();
  auto value = expr->evaluate();
  if (!value.ok()) return "eval error: " + value.error().message();
  return calc::format_value(*value);
}

std::vector<std::shared_ptr<runtime::Tool>> make_calc_tools() {
  return {must_tool(kCalculateName, kCalculateDescription, {runtime::arg::string("expression", "")}, "result",
                    [](runtime::ToolContext&, const nlohmann::json& args) -> Result<nlohmann::json> {
                      CalcIn in;
                      RUVAK_TRY(ruvak::json::read_field(args, "expression", in.expression));
                      // The key must stay equal to the "result" field name given to must_tool
                      // above, just as "expression" must match the declared argument.
                      return nlohmann::json{{"result", run_calculate(in.expression)}};
                    })};
}

}  // namespace ruvak::tools
