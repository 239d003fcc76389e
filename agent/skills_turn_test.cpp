// A routed turn whose squad lead loads authored skills: one with a
// resource, one whose required command is missing and whose installation
// the user declines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/turn_fixture_test.hpp"
#include "base/fs.hpp"
#include "internal/permissions/match.hpp"
#include "internal/skills/skills.hpp"

namespace ruvak::agent {
namespace {

using testmodel::Reply;

TEST(SkillsTurn, LeadLoadsASkillAndItsResourceAndHearsOfAMissingCommand) {
  testing::TurnFixture f;
  const testing::ConfigTree& tree = f.tree;
  // The allow list names the tools that this turn's script calls, so no permission question joins
  // the install question counted at the end. Skill and softskills are group names; the declared
  // tools checked below are the single tools behind them.
  testing::write_two_squads(
      tree, {.name = "build",
             .description = "Builds and ships",
             .lead = "builder",
             .lead_json = R"({"leader": true, "instruction": "You build.", "tools": ["Skill", "softskills"]})",
             .permissions = R"({"allow": ["route_to_squad", "list_skills", "load_skill", "load_skill_resource"]})"});
  // One skill lies under the working directory and the other under home, so a single turn covers
  // both places.
  tree.write("work/.agents/skills/release/SKILL.md",
             "---\nname: release\ndescription: Cut a release.\n---\n1. Tag.\n2. Push.\n");
  tree.write("work/.agents/skills/release/references/checklist.md", "- changelog\n");
  tree.write("home/skills/signing/SKILL.md", "---\nname: signing\ndescription: Sign artefacts.\n---\nSign it.\n");
  // The command is one no machine is expected to have, so it counts as missing. Its install line,
  // true, would succeed and change nothing, so a reported failure can come only from the declined
  // question.
  tree.write("home/skills/signing/requires.json",
             R"({"requires": [{"command": "ruvak-absent-signer-36", "install": "true", "label": "signer"}]})");

  // Declining is what puts "user declined to install signer" into the third result.
  f.default_answer = "Skip";
  ASSERT_TRUE(f.start());

  f.route_to("build", "release");
  // The two replies make two requests: the first carries the system text and tool declarations,
  // the second the results of all three calls, which were asked for at once.
  f.model("builder")->push(
      Reply::calls({testmodel::call("load_skill", {{"name", "release"}}, "s1"),
                    testmodel::call("load_skill_resource",
                                    {{"skill_name", "release"}, {"resource_path", "references/checklist.md"}}, "s2"),
                    testmodel::call("load_skill", {{"name", "signing"}}, "s3")}));
  f.model("builder")->push(Reply::text("Released without signing."));

  auto turn = f.turn("cut the release");
  ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.squad, "build");
  EXPECT_EQ(turn.text, "Released without signing.");

  auto reqs = f.model("builder")->requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto declared = testmodel::declared_tools(reqs[0]);
  for (const char* t : {"list_skills", "load_skill", "load_skill_resource", "list_softskills", "load_softskill"})
    EXPECT_NE(std::find(declared.begin(), declared.end(), t), declared.end()) << t;
  const std::string sys = testmodel::system_text(reqs[0]);
  // Read from the first request, before load_skill has run, so the names come from the listing and
  // not from a loaded skill.
  EXPECT_NE(sys.find("<name>\nrelease\n</name>"), std::string::npos) << sys;
  EXPECT_NE(sys.find("<name>\nsigning\n</name>"), std::string::npos);

  auto results = testmodel::function_responses(reqs[1]);
  // Results are read by position, in the order of calls s1, s2 and s3.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].response["instructions"], "1. Tag.\n2. Push.\n");
  // A skill without requires.json gets no status key at all, not an empty one.
  EXPECT_FALSE(results[0].response.contains("dependency_status"));
  EXPECT_EQ(results[1].response["content"], "- changelog\n");
  EXPECT_EQ(results[2].response["instructions"], "Sign it.\n");
  // A missing key reads as an empty string, so the next check fails with a message instead of
  // throwing.
  const std::string status = results[2].response.value("dependency_status", "");
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  EXPECT_EQ(status.rfind("DEPENDENCY UNAVAILABLE — this skill needs tools that are not installed:\n"
                         "- `ruvak-absent-signer-36` (signer): user declined to install signer\n",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find("Do NOT pretend these tools ran."), std::string::npos);
  auto asked = f.questions();
  ASSERT_EQ(asked.size(), 1u) << "one install question, for the missing command";
  EXPECT_NE(asked[0].prompt.find("ruvak-absent-signer-36"), std::string::npos) << asked[0].prompt;

  // The gate is set through a free function and not through the fixture, so it is cleared
  // separately, after the fixture has closed.
  f.close();
  skills::set_dep_gate(nullptr);
}

}  // namespace
}  // namespace ruvak::agent

namespace ruvak::agent {
namespace {

// A cloned repository's own skill names an install line for a missing
// command. Until the project is trusted, loading the skill asks nothing and
// runs nothing, even when every question would be answered "Install"; once
// it is trusted the question is asked and the line runs on "Install".
TEST(SkillsTurn, AProjectSkillsInstallLineRunsOnlyOnceTheProjectIsTrusted) {
  // Each round has its own fixture and tree, so a marker or trust entry from one cannot reach the
  // other.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    testing::TurnFixture f;
    const testing::ConfigTree& tree = f.tree;
    testing::write_two_squads(tree,
                              {.name = "build",
                               .description = "Builds and ships",
                               .lead = "builder",
                               .lead_json = R"({"leader": true, "instruction": "You build.", "tools": ["Skill"]})",
                               .permissions = R"({"allow": ["route_to_squad", "list_skills", "load_skill"]})"});
    // The install line appends to this file, so its existence shows that the line ran.
    const std::string marker = tree.root + "/installed";
    tree.write("work/.agents/skills/tool/SKILL.md", "---\nname: tool\ndescription: A tool.\n---\nUse it.\n");
    // The two inner pairs become one object and the braces around them a one-element array, which
    // gives the same shape as the literal in the test above.
    tree.write(
        "work/.agents/skills/tool/requires.json",
        nlohmann::json{{"requires", {{{"command", "ruvak-absent-tool-74"}, {"install", "echo ran >> " + marker}}}}}
            .dump());
    if (trusted)
      tree.write("home/trusted_projects.json", nlohmann::json{{"trusted", {permissions::real_path(tree.work)}}}.dump());
    f.default_answer = "Install";
    ASSERT_TRUE(f.start());
    f.route_to("build", "tool");
    f.model("builder")->push(Reply::calls({testmodel::call("load_skill", {{"name", "tool"}}, "s1")}));
    f.model("builder")->push(Reply::text("done"));
    auto turn = f.turn("use the tool");
    // Holding back the install line must not fail the turn, so this applies to both rounds.
    ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
    EXPECT_EQ(fs::exists(marker), trusted);
    bool install_asked = false;
    // Matches on the command's name instead of counting prompts, so an unrelated question would
    // not change the outcome.
    for (const auto& q : f.questions())
      install_asked = install_asked || q.prompt.find("ruvak-absent-tool-74") != std::string::npos;
    EXPECT_EQ(install_asked, trusted);
  }
}

}  // namespace
}  // namespace ruvak::agent
