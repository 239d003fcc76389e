// A routed turn whose squad lead loads authored skills: one with a
// resource, one whose required command is missing and whose installation
// the user declines.
#include <gtest/gtest.h>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "agent/routing.hpp"
#include "agent/routing_fixture_test.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/skills/skills.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;
using testing::FrontEnd;
using testmodel::Reply;
using testmodel::ScriptedModel;

TEST(SkillsTurn, LeadLoadsASkillAndItsResourceAndHearsOfAMissingCommand) {
  ConfigTree tree;
  tree.write("home/agents.json", R"({
    "agents": ["leader", "builder"],
    "squads": [
      {"name": "system", "leader": "leader", "description": "General work"},
      {"name": "build", "leader": "builder", "description": "Builds and ships"}
    ]
  })");
  tree.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
  tree.write("home/registry/agents/builder/agent.json",
             R"({"leader": true, "instruction": "You build.", "tools": ["Skill", "softskills"]})");
  tree.write("home/permissions.json",
             R"({"allow": ["route_to_squad", "list_skills", "load_skill", "load_skill_resource"]})");
  tree.write("work/.agents/skills/release/SKILL.md",
             "---\nname: release\ndescription: Cut a release.\n---\n1. Tag.\n2. Push.\n");
  tree.write("work/.agents/skills/release/references/checklist.md", "- changelog\n");
  tree.write("home/skills/signing/SKILL.md", "---\nname: signing\ndescription: Sign artefacts.\n---\nSign it.\n");
  tree.write("home/skills/signing/requires.json",
             R"({"requires": [{"command": "ruvak-absent-signer-36", "install": "true", "label": "signer"}]})");

  std::mutex mu;
  std::map<std::string, std::shared_ptr<ScriptedModel>> models;
  auto model = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    auto& m = models[name];
    if (!m) m = ScriptedModel::make({}, name + "-model");
    return m;
  };
  SquadBuildEnv benv(tree.env());
  benv.model_for_agent = [&](const Context&, const RuntimeAgentConfig& cfg) -> Result<genai::ModelPtr> {
    return genai::ModelPtr(model(cfg.name));
  };

  Options opts;
  auto infra = build_infrastructure(opts, tree.env());
  ASSERT_TRUE(infra.ok()) << infra.error().message();
  std::vector<askuser::Question> asked;
  auto reg = (*infra)->ask_user_registry;
  reg->set_notify([&](const askuser::Question& q) {
    asked.push_back(q);
    EXPECT_TRUE(
        reg->resolve(q.session_id, q.id, askuser::Answer{.selected = {"Skip"}, .text = "", .cancelled = false}).ok());
  });
  if (!(*infra)->route_directives) (*infra)->route_directives = std::make_shared<RouteRegistry>();
  auto inst = build_instance(Context(), *infra, 1, opts, benv);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto mgr = make_manager(*infra, *inst, benv);

  model("ruvak")->push(Reply::calls({testmodel::call("route_to_squad", {{"squad", "build"}, {"reason", "release"}})}));
  model("builder")->push(
      Reply::calls({testmodel::call("load_skill", {{"name", "release"}}, "s1"),
                    testmodel::call("load_skill_resource",
                                    {{"skill_name", "release"}, {"resource_path", "references/checklist.md"}}, "s2"),
                    testmodel::call("load_skill", {{"name", "signing"}}, "s3")}));
  model("builder")->push(Reply::text("Released without signing."));

  FrontEnd fe{mgr.get()};
  auto turn = fe.turn(mgr->router_squad(), "cut the release");
  ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.squad, "build");
  EXPECT_EQ(turn.text, "Released without signing.");

  auto reqs = model("builder")->requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto declared = testmodel::declared_tools(reqs[0]);
  for (const char* t : {"list_skills", "load_skill", "load_skill_resource", "list_softskills", "load_softskill"})
    EXPECT_NE(std::find(declared.begin(), declared.end(), t), declared.end()) << t;
  const std::string sys = testmodel::system_text(reqs[0]);
  EXPECT_NE(sys.find("<name>\nrelease\n</name>"), std::string::npos) << sys;
  EXPECT_NE(sys.find("<name>\nsigning\n</name>"), std::string::npos);

  auto results = testmodel::function_responses(reqs[1]);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].response["instructions"], "1. Tag.\n2. Push.\n");
  EXPECT_FALSE(results[0].response.contains("dependency_status"));
  EXPECT_EQ(results[1].response["content"], "- changelog\n");
  EXPECT_EQ(results[2].response["instructions"], "Sign it.\n");
  const std::string status = results[2].response.value("dependency_status", "");
  EXPECT_EQ(status.rfind("DEPENDENCY UNAVAILABLE — this skill needs tools that are not installed:\n"
                         "- `ruvak-absent-signer-36` (signer): user declined to install signer\n",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find("Do NOT pretend these tools ran."), std::string::npos);
  ASSERT_EQ(asked.size(), 1u) << "one install question, for the missing command";
  EXPECT_NE(asked[0].prompt.find("ruvak-absent-signer-36"), std::string::npos) << asked[0].prompt;

  (void)mgr->close();
  (void)(*infra)->close();
  skills::set_dep_gate(nullptr);
}

}  // namespace
}  // namespace ruvak::agent
