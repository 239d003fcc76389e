/*
 * Checks the calculate tool from the outside: expressions go through the tool's own run call with
 * JSON arguments, so argument reading, evaluation and formatting are tested together, and the
 * declaration is checked separately.
 */
#include "internal/tools/calc.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::tools {
namespace {

std::string calculate(const std::string& expression) {
  auto tools = make_calc_tools();
  EXPECT_EQ(tools.size(), 1u);
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "call-1");
  auto r = tools[0]->run(tc, {{"expression", expression}});
  EXPECT_TRUE(r.ok()) << expression;
  // The placeholder texts let a missing field or a failed call show up as a mismatch in the
  // caller's comparison.
  return r.ok() ? r->value("result", "<none>") : "<error>";
}

TEST(CalculateTool, ResultTexts) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Shifts group from the left: 1 << 4 is 16, and 16 >> 2 is 4, where grouping from the right
  // would give 2.
  const Case cases[] = {
      {"2 ** 10", "1024"},
      {"7 % 3", "1"},
      {"1000000", "1e+06"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"3 > 2", "true"},
      {"(12 & 10) | 1 ^ 4", "13"},
      {"1 << 4 >> 2", "4"},
      {"sqrt(2) + 3 * 4", "13.414213562373096"},
      {"round(2.5) + round(-2.5)", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(calculate(c.expr), c.want) << c.expr;
}

TEST(CalculateTool, FailuresAreTextsWithThePrefix) {
  struct Case {
    const char* expr;
    const char* prefix;
  };
  // Only the prefix is fixed; the rest is the evaluator's message.
  const Case cases[] = {
      {"1 / 0", "eval error: "},   {"radius * 2", "eval error: "}, {"nosuch(1)", "parse error: "},
      {"2 +* 3", "parse error: "}, {"(1", "parse error: "},
  };
  for (const auto& c : cases) {
    std::string got = calculate(c.expr);
    EXPECT_TRUE(got.starts_with(c.prefix)) << c.expr << " -> " << got;
    // A strictly greater size proves that some message follows the prefix.
    EXPECT_GT(got.size(), std::string_view(c.prefix).size()) << c.expr;
  }
}

TEST(CalculateTool, Schema) {
  auto t = make_calc_tools().at(0);
  EXPECT_EQ(t->name(), "calculate");
  EXPECT_TRUE(t->description().ends_with("e.g. \"sqrt(2) + 3 * 4\"."));
  auto d = t->declaration();
  // ASSERT ends the test here, since the next check dereferences the parameters.
  ASSERT_TRUE(d && d->parameters);
  EXPECT_EQ(d->parameters->required, std::vector<std::string>{"expression"});
}

}  // namespace
}  // namespace ruvak::tools
