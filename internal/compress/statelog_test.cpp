/*
 * Checks how state logs are merged, rendered, parsed, extracted and stored, and how model turns
 * and audit blocks turn into text. Extraction runs against a scripted model whose replies are
 * fixed in advance, and which records the calls and requests it gets. The file test works in a
 * temporary directory that it removes at its end. Each test builds its own data, so they do not
 * depend on order.
 */
#include "internal/compress/statelog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::compress {
namespace {

TEST(StateLog, MergeKeepsFirstOfEqualStringsAndAddsToolCounts) {
  StateLog log;
  log.goal = "ship";
  log.decisions = {"b", "c"};
  log.files = {{"a.go", "old"}, {"b.go", "kept"}};
  log.tools = {{"Read", 3}};
  log.turn_count = 9;
  StateLog other;
  // "b" is held already and "a" is new, so the expected b, c, a shows both that repeats are
  // dropped and that our own entries stay in front.
  other.decisions = {"a", "b"};
  // The repeat is within the other list, which merge must remove too.
  other.open_issues = {"x", "x"};
  other.files = {{"a.go", "new"}};
  other.tools = {{"Read", 2}, {"Bash", 1}};
  other.turn_count = 4;
  log.merge(other);
  // The other log has no goal yet, so ours has to survive.
  EXPECT_EQ(log.goal, "ship");
  EXPECT_EQ(log.decisions, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(log.open_issues, (std::vector<std::string>{"x"}));
  EXPECT_EQ(log.files.at("a.go"), "new");
  EXPECT_EQ(log.files.at("b.go"), "kept");
  EXPECT_EQ(log.tools.at("Read"), 5);
  EXPECT_EQ(log.tools.at("Bash"), 1);
  EXPECT_EQ(log.turn_count, 9);
  // The second merge is about the goal alone. It also adds the tool counts again, taking Read from
  // 5 to 7, which is not checked here.
  other.goal = "new goal";
  log.merge(other);
  EXPECT_EQ(log.goal, "new goal");
}

TEST(StateLog, RenderForPrompt) {
  // Holds just the two fields that the prompt leaves out, so the whole block must vanish, heading
  // included.
  StateLog only_tools;
  only_tools.tools = {{"Read", 1}};
  only_tools.turn_count = 3;
  EXPECT_EQ(only_tools.render_for_prompt(), "");
  StateLog log;
  log.goal = "g";
  log.decisions = {"d1", "d2"};
  // Given in reverse on purpose: the map sorts by path, so a.go is expected first.
  log.files = {{"z.go", "last"}, {"a.go", "first"}};
  EXPECT_EQ(log.render_for_prompt(),
            "## State log (durable facts)\n- Goal: g\n- Decisions:\n  - d1\n  - d2\n- Files:\n  - a.go: first\n"
            "  - z.go: last\n");
}

TEST(StateLog, FileTextAndParse) {
  // An empty log is still a JSON object, not an empty text.
  EXPECT_EQ(StateLog{}.to_json(), "{}");
  StateLog log;
  log.goal = "g";
  log.open_issues = {"i"};
  log.tools = {{"b", 2}, {"a", 1}};
  log.turn_count = 5;
  const std::string want =
      "{\n  \"goal\": \"g\",\n  \"open_issues\": [\n    \"i\"\n  ],\n  \"tools\": {\n    \"a\": 1,\n    \"b\": 2\n  },"
      "\n  \"turn_count\": 5\n}";
  EXPECT_EQ(log.to_json(), want);
  auto back = parse_state_log(want);
  ASSERT_TRUE(back);
  // Comparing the text written again covers all the fields at once: one lost or altered by the
  // parse would show.
  EXPECT_EQ(back->to_json(), want);

  // Each input breaks one rule: a top level that is not an object, a list given as a string, a
  // numeric file fact, a count given as a string, and text that is not JSON.
  for (const char* bad :
       {"[]", "{\"decisions\": \"one\"}", "{\"files\": {\"a\": 1}}", "{\"tools\": {\"a\": \"x\"}}", "not json"})
    EXPECT_FALSE(parse_state_log(bad)) << bad;
  // Unknown keys do not make the parse fail. This checks acceptance only, not what became of
  // "Goal".
  EXPECT_TRUE(parse_state_log("{\"unknown\": 1, \"Goal\": \"g\"}"));
}

TEST(StateLog, ExtractionReadsFencedRepliesAndDropsProse) {
  struct Case {
    std::string name;
    testmodel::Reply reply;
    std::optional<std::string> goal;  // none: nothing extracted
  };
  std::vector<Case> cases;
  cases.push_back({"plain", testmodel::Reply::text("{\"goal\": \"g1\"}"), "g1"});
  cases.push_back({"fenced", testmodel::Reply::text("```json\n{\"goal\": \"g2\"}\n```"), "g2"});
  cases.push_back({"bare fence", testmodel::Reply::text("```\n{\"goal\": \"g3\"}\n```"), "g3"});
  cases.push_back({"prose first", testmodel::Reply::text("Here you go: {\"goal\": \"g\"}"), std::nullopt});
  cases.push_back({"failure", testmodel::Reply::fail(Error("down")), std::nullopt});
  for (auto& c : cases) {
    auto model = testmodel::ScriptedModel::make({c.reply});
    auto got = extract_state_log(Context::background(), model.get(), "user: hi\n");
    // Stops the test on a mismatch, so the dereference of the expected goal below is reached only
    // when there is one.
    ASSERT_EQ(got.has_value(), c.goal.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->goal, *c.goal) << c.name;
    }
    // One call in each case, the failing one included: extraction does not retry.
    ASSERT_EQ(model->calls(), 1u) << c.name;
    const auto reqs = model->requests();
    // The newline is part of the search because the delta is sent as given; trimming serves only
    // the blank check.
    EXPECT_NE(testmodel::last_user_text(reqs[0]).find("user: hi\n"), std::string::npos) << c.name;
  }
  // This model has no replies scripted, and the count of 0 below shows that a blank delta is
  // refused before the model is asked.
  auto model = testmodel::ScriptedModel::make({});
  EXPECT_FALSE(extract_state_log(Context::background(), model.get(), "  \n"));
  EXPECT_FALSE(extract_state_log(Context::background(), nullptr, "user: x\n"));
  EXPECT_EQ(model->calls(), 0u);
}

TEST(ModelTurn, RendersTextsCallsAndResponses) {
  genai::LLMResponse r;
  r.content = genai::Content::model_text("  Looking.  ");
  // "path" is given before "limit", yet the expected line has them sorted and without values.
  r.content->parts.push_back(genai::Part::from_function_call("Read", {{"path", "a"}, {"limit", 3}}, "c"));
  r.content->parts.push_back(genai::Part::from_function_response("Bash", {{"x", 1}}, "d"));
  EXPECT_EQ(render_model_turn(&r), "Looking.\ntool_call: Read(limit,path)\ntool_response: Bash");
  EXPECT_EQ(render_model_turn(nullptr), "");
  // A response whose content was never set must give the same empty text as a null pointer.
  genai::LLMResponse empty;
  EXPECT_EQ(render_model_turn(&empty), "");
}

TEST(Files, AuditAppendsAndStateLogReplaces) {
  auto dir = fs::make_temp_dir("compress-files");
  ASSERT_TRUE(dir.ok());
  std::string audit = path::join({*dir, "agent_memory_s.md"});
  ASSERT_TRUE(append_memory(audit, audit_block("forced", 900, 700, {"dedupe_tool_calls"})).ok());
  ASSERT_TRUE(append_memory(audit, audit_block("hard", 5, 4, {"a", "b"})).ok());
  EXPECT_EQ(*fs::read_file(audit),
            "## compression event\n- trigger: forced\n- tokens_before: 900\n- tokens_after: 700\n"
            "- passes: [dedupe_tool_calls]\n\n"
            "## compression event\n- trigger: hard\n- tokens_before: 5\n- tokens_after: 4\n- passes: [a b]\n\n");
  // The mask leaves the permission bits alone. The mode passed to open is reduced by the process
  // umask, so 0644 is expected under one such as 022.
  EXPECT_EQ(fs::file_mode(audit).value_or(0) & 0777, 0644u);
  // O_CREAT makes the file but not its parent directory, so the open fails.
  EXPECT_FALSE(append_memory(path::join({*dir, "missing", "x.md"}), "x").ok()) << "the directory is not made";
  EXPECT_TRUE(append_memory("", "x").ok());

  std::string state = path::join({*dir, "agent_statelog_s.json"});
  StateLog log;
  log.goal = "first";
  ASSERT_TRUE(persist_state_log(state, log).ok());
  log.goal = "second";
  ASSERT_TRUE(persist_state_log(state, log).ok());
  // The full text is compared, so anything left of the first log would fail the test.
  EXPECT_EQ(*fs::read_file(state), "{\n  \"goal\": \"second\"\n}");
  EXPECT_EQ(fs::file_mode(state).value_or(0) & 0777, 0644u);
  (void)fs::remove_all(*dir);
}

}  // namespace
}  // namespace ruvak::compress
