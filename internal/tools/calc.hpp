// The "calc" tool group: `calculate` evaluates one arithmetic or logical
// expression and answers its value as text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::tools {

inline constexpr std::string_view kCalculateName = "calculate";

struct CalcIn {
  std::string expression;
};
struct CalcOut {
  std::string result;
};

// The value of `expression` ("1024", "1e+06", "true"), or "parse error: "
// or "eval error: " followed by the evaluator's message.
std::string run_calculate(std::string_view expression);

// The one tool `calculate`.
std::vector<std::shared_ptr<runtime::Tool>> make_calc_tools();

}  // namespace ruvak::tools
