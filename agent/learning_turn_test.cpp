// A turn in which a squad lead loads a soft skill through its toolset: the
// generation's load recorder counts it from the real tool events and
// reflects the session when the front end ends it.
#include <gtest/gtest.h>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "agent/routing.hpp"
#include "agent/routing_fixture_test.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/softskills/softskills.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;
using testing::FrontEnd;
using testmodel::Reply;
using testmodel::ScriptedModel;

TEST(LearningTurn, LeadSoftSkillLoadIsReflectedAtSessionEnd) {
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
             R"({"leader": true, "instruction": "You build.", "tools": ["softskills"]})");
  tree.write("home/permissions.json", R"({"allow": ["route_to_squad", "list_softskills", "load_softskill"]})");
  tree.write("home/softskills/deploy/SKILL.md",
             "---\nname: deploy\ndescription: Deploy the service.\n---\n1. Build.\n2. Ship.\n");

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
  if (!(*infra)->route_directives) (*infra)->route_directives = std::make_shared<RouteRegistry>();
  auto inst = build_instance(Context(), *infra, 1, opts, benv);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto mgr = make_manager(*infra, *inst, benv);
  std::vector<events::Payload> reflected;
  (*infra)->bus->on(events::kSessionReflected,
                    [&](std::string_view, const events::Payload& p) { reflected.push_back(p); });

  model("ruvak")->push(Reply::calls({testmodel::call("route_to_squad", {{"squad", "build"}, {"reason", "ship"}})}));
  model("builder")->push(Reply::calls({testmodel::call("load_softskill", {{"name", "deploy"}}, "c1")}));
  model("builder")->push(Reply::text("Shipped."));
  FrontEnd fe{mgr.get()};
  auto turn = fe.turn(mgr->router_squad(), "ship it");
  ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.text, "Shipped.");
  auto results = testmodel::function_responses(model("builder")->requests().at(1));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].name, "load_softskill");
  EXPECT_EQ(results[0].response.value("instructions", ""), "1. Build.\n2. Ship.\n") << results[0].response;

  const std::string root = tree.home + "/softskills";
  EXPECT_FALSE(softskills::load_stats(root)->entries.count("deploy")) << "counted when the session ends";
  (*infra)->bus->emit(events::kSessionEnd, nlohmann::json{{"user_id", fe.user}, {"session_id", fe.session}});
  ASSERT_EQ(reflected.size(), 1u);
  EXPECT_EQ(reflected[0]["loaded_skills"], nlohmann::json{"deploy"});
  EXPECT_EQ(reflected[0].value("session_key", ""), fe.user + "_" + fe.session);
  auto stats = softskills::load_stats(root);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->entries["deploy"].loaded_count, 1);
  EXPECT_EQ(stats->entries["deploy"].last_session, fe.session);

  (void)mgr->close();
  (void)(*infra)->close();
}

}  // namespace
}  // namespace ruvak::agent
