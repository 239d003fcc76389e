// A routed turn over squads built from configuration, whose lead uses the
// web and calculator tools against a loopback page.
#include <gtest/gtest.h>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "agent/routing.hpp"
#include "agent/routing_fixture_test.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/askuser/askuser.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;
using testing::FrontEnd;
using testmodel::Reply;
using testmodel::ScriptedModel;

TEST(WebToolsTurn, RoutedSquadFetchesAPageAndCalculates) {
  ConfigTree tree;
  tree.write("home/agents.json", R"({
    "agents": ["leader", "researcher"],
    "squads": [
      {"name": "system", "leader": "leader", "description": "General work"},
      {"name": "research", "leader": "researcher", "description": "Looks things up"}
    ]
  })");
  tree.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
  tree.write("home/registry/agents/researcher/agent.json",
             R"({"leader": true, "instruction": "You research.", "tools": ["web", "calc"]})");
  tree.write("home/permissions.json", R"({"allow": ["route_to_squad", "WebFetch", "calculate"]})");

  std::mutex mu;
  std::map<std::string, std::shared_ptr<ScriptedModel>> models;
  auto model = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    auto& m = models[name];
    if (!m) m = testing::squad_model(name + "-model");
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

  testsupport::ScriptedServer page;
  page.enqueue("/prices",
               testsupport::Reply::text(200,
                                        "<html><body><nav>menu</nav><main><h1>Prices</h1><ul><li>apple: 3</li>"
                                        "<li>pear: 4</li></ul></main></body></html>",
                                        "text/html"));

  model("ruvak")->push(
      Reply::calls({testmodel::call("route_to_squad", {{"squad", "research"}, {"reason", "prices"}})}));
  model("researcher")
      ->push(
          Reply::calls({testmodel::call("WebFetch", {{"url", page.base_url() + "/prices"}, {"selector", "main"}}, "f1"),
                        testmodel::call("calculate", {{"expression", "3 * 12 + 4 ** 2"}}, "c1")}));
  model("researcher")->push(Reply::text("A dozen apples and four pears cost 52."));

  FrontEnd fe{mgr.get()};
  auto turn = fe.turn(mgr->router_squad(), "what do 12 apples and 4 pears cost?");
  ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.squad, "research");
  EXPECT_EQ(turn.text, "A dozen apples and four pears cost 52.");

  // The lead was offered the tools of its groups and got their results.
  auto reqs = model("researcher")->requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto declared = testmodel::declared_tools(reqs[0]);
  for (const char* t : {"WebFetch", "html_to_markdown", "calculate", "AskUserQuestion"})
    EXPECT_NE(std::find(declared.begin(), declared.end(), t), declared.end()) << t;
  auto results = testmodel::function_responses(reqs[1]);
  ASSERT_EQ(results.size(), 2u);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& r : results) by_name[r.name] = r.response;
  EXPECT_EQ(by_name["WebFetch"], (nlohmann::json{{"content", "# Prices\n\n- apple: 3\n- pear: 4"}}));
  EXPECT_EQ(by_name["calculate"], (nlohmann::json{{"result", "52"}}));
  EXPECT_EQ(page.request_count(), 1u);

  (void)mgr->close();
  (void)(*infra)->close();
}

}  // namespace
}  // namespace ruvak::agent
