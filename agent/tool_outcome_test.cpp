#include "agent/tool_outcome.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ruvak::agent {
namespace {

TEST(ToolOutcome, FailuresAreToldFromSuccesses) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json result;
    bool cancelled;
    bool failed;
  };
  const Case cases[] = {
      {"edit not found", {{"result", "Error: old_string not found in a.txt"}}, false, true},
      {"bash failure", {{"output", "Error: exit status 1"}}, false, true},
      {"denied", {{"output", "[DENIED] Bash: matches a deny rule"}}, false, true},
      {"rejected", {{"output", "[REJECTED BY USER] Bash"}}, false, true},
      {"blocked by hook", {{"output", "[BLOCKED BY HOOK] Write: no"}}, false, true},
      {"runtime error", {{"error", "tool not found"}}, false, true},
      {"bare text", json("Error: bad pattern"), false, true},
      {"cancelled call", {{"output", "partial"}}, true, true},
      {"cancelled answer", {{"cancelled", true}, {"selected", json::array()}}, false, true},
      {"success", {{"output", "(no output)"}}, false, false},
      {"prefix later in the text", {{"output", "line\nError: only quoted"}}, false, false},
      {"lower case", {{"output", "error handling added"}}, false, false},
      {"content", {{"content", "1\tError"}}, false, false},
      {"empty error member", {{"error", ""}, {"result", "ok"}}, false, false},
      {"not cancelled", {{"cancelled", false}}, false, false},
      {"null", json(nullptr), false, false},
      {"number", json(3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_result_failed(c.result, c.cancelled), c.failed) << c.name << ": " << c.result.dump();
  }
}

}  // namespace
}  // namespace ruvak::agent
