/*
 * Checks skills at three levels: the parser on literal texts, the directory source on real files,
 * and the toolset inside a running agent. The SkillDir fixture gives each test its own temporary
 * directory, which put fills and source() opens as a view. The toolset tests drive a runner with a
 * scripted model and then inspect the requests that model recorded, which shows what the tools and
 * process_request contributed.
 */
#include "platform/runtime/skill.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::runtime {
namespace {

using nlohmann::json;
using testmodel::call;
using testmodel::Reply;
using testmodel::ScriptedModel;

// The values go into the YAML unquoted, so desc has to be a plain scalar; a colon followed by a
// space inside it would break the front matter.
std::string skill_md(const std::string& name, const std::string& desc, const std::string& body = "Do it.\n") {
  return "---\nname: " + name + "\ndescription: " + desc + "\n---\n" + body;
}

// Table of texts run through parse_skill_md. The expected substring ties a refusal to one
// particular rule, so a text refused for another reason still fails the test.
TEST(ParseSkillMd, Rules) {
  struct Case {
    std::string label;
    std::string text;
    std::string error;  // substring; empty: accepted
    // Defaulted so that refused cases can leave it out. In an accepted case, leaving it out means
    // that the instructions must be empty.
    std::string body = "";
  };
  // One byte over the limit and exactly at it, to pin down that 1024 is still accepted.
  const std::string long_desc(1025, 'd');
  const std::string desc_1024(1024, 'd');
  // The accepted cases also fix details of the split: the body starts right after the closing
  // line's line feed, and a last line without one is kept. The registry cases cover a metadata
  // value that is a list, an empty list and a key without a value.
  std::vector<Case> cases = {
      {"plain", "---\nname: a-b\ndescription: when to\n---\n# T\nbody\n", "", "# T\nbody\n"},
      {"crlf", "---\r\nname: a\r\ndescription: d\r\n---\r\nbody", "", "body"},
      {"optional keys",
       "---\nname: a\ndescription: d\nlicense: MIT\ncompatibility: any\nallowed-tools: Bash\nmetadata:\n  k: v\n---\n",
       "", ""},
      {"description of 1024 bytes", "---\nname: a\ndescription: " + desc_1024 + "\n---\n", ""},
      {"no opening line", "name: a\n---\n", "must start with"},
      {"opening not alone", "--- x\nname: a\ndescription: d\n---\n", "must start with"},
      {"not closed", "---\nname: a\ndescription: d\n", "not closed"},
      {"closing without line end", "---\nname: a\ndescription: d\n---", "no line end"},
      {"no name", "---\ndescription: d\n---\n", "lacks \"name\""},
      {"no description", "---\nname: a\n---\n", "lacks \"description\""},
      {"description too long", "---\nname: a\ndescription: " + long_desc + "\n---\n", "exceeds 1024"},
      {"compatibility too long", "---\nname: a\ndescription: d\ncompatibility: " + std::string(501, 'c') + "\n---\n",
       "exceeds 500"},
      {"two dashes", "---\nname: a--b\ndescription: d\n---\n", "two dashes"},
      {"upper case", "---\nname: Ab\ndescription: d\n---\n", "a-z"},
      {"leading dash", "---\nname: -ab\ndescription: d\n---\n", "start or end"},
      {"unknown key", "---\nname: a\ndescription: d\nversion: 2\n---\n", "unknown front matter key"},
      {"not a map", "---\n- a\n---\n", "not a map"},
      {"metadata not a map", "---\nname: a\ndescription: d\nmetadata: x\n---\n", "metadata"},
      // A registry's own keys: what it installs with the skill, and tags.
      {"registry keys",
       "---\nname: a\ndescription: d\ncommands: [deploy]\npermissions:\n  - web\nmetadata:\n  author: me\n  tags: [x, "
       "y]\n---\nbody\n",
       "", "body\n"},
      {"empty registry lists", "---\nname: a\ndescription: d\ncommands: []\npermissions:\n---\n", ""},
      {"commands as one text", "---\nname: a\ndescription: d\ncommands: deploy\n---\n", "\"commands\" must be a list"},
      {"permissions of maps", "---\nname: a\ndescription: d\npermissions:\n  - {a: b}\n---\n",
       "\"permissions\" must be a list"},
  };
  for (const auto& c : cases) {
    auto doc = parse_skill_md(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
      // success.
      ASSERT_TRUE(doc.ok()) << c.label << ": " << doc.error().message();
      EXPECT_EQ(doc->instructions, c.body) << c.label;
    } else {
      ASSERT_FALSE(doc.ok()) << c.label;
      EXPECT_NE(doc.error().message().find(c.error), std::string::npos) << c.label << ": " << doc.error().message();
      EXPECT_TRUE(doc.error().is(ErrorKind::Invalid)) << c.label;
    }
  }
  // Comparing the whole object also shows that the unset compatibility and allowed-tools keys are
  // left out.
  auto full = parse_skill_md("---\nname: a\ndescription: d\nlicense: MIT\nmetadata:\n  k: v\n---\n");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(frontmatter_json(full->frontmatter),
            json({{"name", "a"}, {"description", "d"}, {"license", "MIT"}, {"metadata", {{"k", "v"}}}}));
  // The tags list is dropped while the text value beside it stays, so one non-text value does not
  // cost the rest of the metadata.
  auto tagged = parse_skill_md("---\nname: a\ndescription: d\nmetadata:\n  author: me\n  tags: [x]\n---\n");
  ASSERT_TRUE(tagged.ok()) << tagged.error().message();
  EXPECT_EQ(frontmatter_json(tagged->frontmatter)["metadata"], json({{"author", "me"}}));
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by another.
class SkillDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *fs::make_temp_dir("skills-rt-"); }
  // The result is discarded on purpose: a failed clean-up does not fail the test.
  void TearDown() override { (void)fs::remove_all(dir_); }
  // ASSERT needs a function returning void, and on failure it leaves only this helper, not the
  // test that called it.
  void put(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(fs::write_file_atomic(path::join({dir_, rel}), data, {.make_parents = true}).ok());
  }
  // Builds a new source on each call, so a file put midway through a test is there for the next
  // call.
  SkillSourcePtr source() { return make_fs_skill_source(fs::dir_view(dir_)); }
  std::string dir_;
};

// beta is written before alpha, so the expected order shows that the listing goes by name and not
// by creation. The directory without SKILL.md and the plain file must both be passed over without
// an error.
TEST_F(SkillDir, ListingSkipsNonSkillsAndFailsOnAMisnamedSkill) {
  put("beta/SKILL.md", skill_md("beta", "second"));
  put("alpha/SKILL.md", skill_md("alpha", "first"));
  put("empty/notes.txt", "no skill here");
  put("plain-file", "x");
  auto listed = source()->list_frontmatters(Context());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "alpha");
  EXPECT_EQ((*listed)[1].description, "second");

  // The names reach "not found" in different ways: "empty" has no SKILL.md, "plain-file" is no
  // directory, "nothing" does not exist, and the last three are turned down by their form before
  // anything is read.
  for (std::string missing : {"empty", "plain-file", "nothing", "..", "alpha/..", ""}) {
    auto r = source()->load_instructions(Context(), missing);
    ASSERT_FALSE(r.ok()) << missing;
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << missing << ": " << r.error().message();
    EXPECT_NE(r.error().message().find("skill not found"), std::string::npos) << missing;
  }

  // This text is valid in itself; only its name differs from the directory. That one skill fails
  // the whole listing, while alpha, loaded by name, does not depend on it.
  put("gamma/SKILL.md", skill_md("other", "misnamed"));
  auto broken = source()->list_frontmatters(Context());
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("not its directory"), std::string::npos) << broken.error().message();
  EXPECT_TRUE(source()->load_instructions(Context(), "alpha").ok()) << "other skills still load by name";
}

// The outside files really exist, so the refusals come from the path rules and not from a missing
// file. The expected kind Invalid, as opposed to NotFound, makes that visible.
TEST_F(SkillDir, ResourcesStayInsideTheSkillAndUnderTheBound) {
  put("alpha/SKILL.md", skill_md("alpha", "first"));
  put("alpha/references/api.md", "API");
  // One byte over the limit, 1048577 bytes, next to a file of exactly 1048576.
  put("alpha/assets/big.bin", std::string(kMaxSkillResourceBytes + 1, 'x'));
  put("alpha/assets/exact.bin", std::string(kMaxSkillResourceBytes, 'y'));
  put("secret.txt", "outside");
  put("beta/SKILL.md", skill_md("beta", "second"));
  struct Case {
    std::string path;
    std::string content;  // expected when ok
    // Only read for refused paths; accepted ones carry Other as a filler.
    ErrorKind kind = ErrorKind::Other;
    bool ok = false;
  };
  // The second path shows the cleaning at work, since "." and the empty element fall away. A
  // directory counts as Invalid, and only a well-formed path to an absent file gives NotFound.
  std::vector<Case> cases = {
      {"references/api.md", "API", ErrorKind::Other, true},
      {"./references//api.md", "API", ErrorKind::Other, true},
      {"../secret.txt", "", ErrorKind::Invalid},
      {"references/../../secret.txt", "", ErrorKind::Invalid},
      {"../beta/SKILL.md", "", ErrorKind::Invalid},
      {"/etc/passwd", "", ErrorKind::Invalid},
      {"", "", ErrorKind::Invalid},
      {".", "", ErrorKind::Invalid},
      {"assets/big.bin", "", ErrorKind::Invalid},
      {"references", "", ErrorKind::Invalid},
      {"references/none.md", "", ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    auto r = source()->load_resource(Context(), "alpha", c.path);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.content);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_TRUE(r.error().is(c.kind)) << c.path << ": " << r.error().message();
    }
  }
  auto exact = source()->load_resource(Context(), "alpha", "assets/exact.bin");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxSkillResourceBytes);
  auto big = source()->load_resource(Context(), "alpha", "assets/big.bin");
  ASSERT_FALSE(big.ok());
  // The message is checked because Invalid alone would not tell the size limit from the path
  // rules.
  EXPECT_NE(big.error().message().find("exceeds the limit"), std::string::npos);
  // The path itself is fine, so the error must come from the skill's name.
  auto of_missing = source()->load_resource(Context(), "nothing", "references/api.md");
  ASSERT_FALSE(of_missing.ok());
  EXPECT_NE(of_missing.error().message().find("skill not found"), std::string::npos);
}

// Sessions are created on demand, so the tests can run with a session id that was never set up.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
RunnerPtr runner_for(const genai::ModelPtr& model, ToolsetPtr ts) {
  auto agent = make_llm_agent({.name = "lead", .instruction = "You help.", .model = model, .toolsets = {ts}});
  EXPECT_TRUE(agent.ok());
  auto r = Runner::create({.app_name = "app",
                           .agent = *agent,
                           .session_service = make_in_memory_session_service(),
                           .auto_create_session = true});
  EXPECT_TRUE(r.ok());
  return *r;
}

// The script makes four tool calls in one reply and then answers with text, which gives two model
// requests. The first shows the declared tools and the system instruction, the second carries the
// four tool results.
TEST_F(SkillDir, ToolsetRunsTheToolsAndListsSkillsInTheRequest) {
  // The angle brackets tell the two outputs apart: they are escaped in the system instruction but
  // stay as they are in the JSON from list_skills.
  put("alpha/SKILL.md", skill_md("alpha", "use for <alpha> work", "Step one.\n"));
  put("alpha/references/api.md", "API");
  auto ts = make_skill_toolset(source(), {.name = "skills", .instruction = "USE SKILLS"});
  ASSERT_TRUE(ts.ok());
  auto model = ScriptedModel::make(
      {Reply::calls(
           {call("list_skills", json::object(), "c1"), call("load_skill", {{"name", "alpha"}}, "c2"),
            call("load_skill_resource", {{"skill_name", "alpha"}, {"resource_path", "references/api.md"}}, "c3"),
            call("load_skill", {{"name", "beta"}}, "c4")}),
       Reply::text("done")});
  auto events = runner_for(model, *ts)->run_collect(Context(), "u", "s", genai::Content::user_text("go"));
  ASSERT_TRUE(events.ok()) << events.error().message();
  auto reqs = model->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(testmodel::declared_tools(reqs[0]),
            (std::vector<std::string>{"list_skills", "load_skill", "load_skill_resource"}));
  // The agent's own instruction comes first, so process_request puts a blank line before its text;
  // skill_list_text adds the one between "USE SKILLS" and the list.
  EXPECT_EQ(testmodel::system_text(reqs[0]),
            "You help.\n\nUSE SKILLS\n\n<available_skills>\n<skill>\n<name>\nalpha\n</name>\n<description>\nuse for "
            "&lt;alpha&gt; work\n</description>\n</skill>\n</available_skills>");
  auto rs = testmodel::function_responses(reqs[1]);
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].response, json({{"skills", {{{"name", "alpha"}, {"description", "use for <alpha> work"}}}}}));
  EXPECT_EQ(rs[1].response["instructions"], "Step one.\n");
  EXPECT_EQ(rs[1].response["frontmatter"]["name"], "alpha");
  EXPECT_EQ(rs[2].response["content"], "API");
  // An unknown skill does not end the run: the error goes back to the model as that call's
  // response.
  EXPECT_NE(rs[3].response["error"].get<std::string>().find("skill not found"), std::string::npos);
}

// A directory without SKILL.md leaves the list empty, and then "USE SKILLS" must be missing too,
// so the agent's instruction stands alone.
TEST_F(SkillDir, NoSkillsAddNothingToTheRequest) {
  put("agent-dir/INDEX.md", "# not a skill");
  auto ts = make_skill_toolset(source(), {.name = "skills", .instruction = "USE SKILLS"});
  ASSERT_TRUE(ts.ok());
  auto model = ScriptedModel::make({Reply::text("done")});
  ASSERT_TRUE(runner_for(model, *ts)->run_collect(Context(), "u", "s", genai::Content::user_text("go")).ok());
  EXPECT_EQ(testmodel::system_text(model->requests().at(0)), "You help.");
  EXPECT_FALSE(make_skill_toolset(nullptr).ok());
}

}  // namespace
}  // namespace ruvak::runtime
