/*
 * Tests tool_result_failed in two ways: a table of sample results is put through it, and the text
 * of the front ends' sources is searched for what a view of results has to contain. The search
 * compares tool_result_views() with the sources under cmd/ in both directions, so a new view has
 * to join that list and one that stops showing results has to leave it. It looks for names in text
 * and runs no front end.
 */
#include "agent/tool_outcome.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/program_sources.hpp"

namespace ruvak::agent {
namespace {

TEST(ToolOutcome, FailuresAreToldFromSuccesses) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json result;
    // Passed as the second argument. In the row "cancelled call" it alone makes the failure, since
    // the text "partial" matches no failure form.
    bool cancelled;
    bool failed;
  };
  // The cut-off note is spelled out here, so these rows also hold its wording to
  // tools::kCutOffNote. For "out\nError: exit status 2\n(output cut off...)" the note and the
  // newline before it are dropped, the last line becomes "Error: exit status 2", and its tail "2"
  // is all digits: failed. With "1 in step 2" the space after the 1 ends the digit check: not
  // failed.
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
      // A shell run that printed, then failed: the failure is its last line.
      {"output then exit status", {{"output", "FAILED tests/a.py\nError: exit status 1"}}, false, true},
      {"output then signal", {{"output", "partial\nError: signal: killed (core dumped)"}}, false, true},
      {"output, exit status, cut-off note",
       {{"output",
         "out\nError: exit status 2\n(output cut off: a background process still held it open after the shell "
         "exited)"}},
       false,
       true},
      {"exit status not last", {{"output", "log\nError: exit status 1\nall good"}}, false, false},
      {"exit status without a number", {{"output", "out\nError: exit status "}}, false, false},
      {"exit status with more words", {{"output", "out\nError: exit status 1 in step 2"}}, false, false},
      {"signal without a name", {{"output", "out\nError: signal: "}}, false, false},
      {"cut-off note after a success",
       {{"output",
         "out\n(output cut off: a background process still held it open "
         "after the shell exited)"}},
       false,
       false},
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

using ToolResultViewSources = test_support::ProgramSourcesTest;

// Every front-end source that shows tool results is listed, asks
// tool_result_failed and draws kFailedMark; every listed one still shows
// results.
TEST_F(ToolResultViewSources, EveryViewOfAResultMarksFailures) {
  const std::vector<std::string> sources = under("cmd/");
  // Stops the test here, since with no sources the loop would check nothing and the last check
  // would blame the listed views instead.
  ASSERT_GT(sources.size(), 10u) << "the front ends' sources were not found under " << root_;
  // What shows a tool result: the model's function response, or the bus
  // event after a tool.
  constexpr const char* kShowsResults[] = {"function_response", "kAfterTool"};
  std::set<std::string> listed, showing;
  for (const auto& v : tool_result_views()) listed.insert(std::string(v.source));
  for (const auto& rel : sources) {
    const std::string text = read(rel);
    // A source with neither mark shows no result, so nothing is asked of it and it stays out of
    // `showing`.
    if (test_support::first_mark(text, kShowsResults).empty()) continue;
    showing.insert(rel);
    EXPECT_TRUE(listed.count(rel)) << rel << " shows tool results and is not in agent::tool_result_views()";
    EXPECT_NE(text.find("tool_result_failed("), std::string::npos) << rel << " does not ask tool_result_failed";
    EXPECT_NE(text.find("kFailedMark"), std::string::npos) << rel << " does not draw kFailedMark";
  }
  // The other direction: a listed path that was renamed, or that lost both marks, never got into
  // `showing` and fails here.
  for (const auto& l : listed) EXPECT_TRUE(showing.count(l)) << l << " is listed but shows no tool result";
}

}  // namespace
}  // namespace ruvak::agent
