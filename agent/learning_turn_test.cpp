// A turn in which a squad lead loads a soft skill through its toolset: the
// generation's load recorder counts it from the real tool events and
// reflects the session when the front end ends it.
#include <gtest/gtest.h>

#include "agent/turn_fixture_test.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/softskills/softskills.hpp"

namespace ruvak::agent {
namespace {

using testmodel::Reply;

TEST(LearningTurn, LeadSoftSkillLoadIsReflectedAtSessionEnd) {
  std::vector<events::Payload> reflected;  // outlives the bus that fills it
  testing::TurnFixture f;
  // The lead needs both the toolset and the permissions: route_to_squad lets the turn reach it,
  // load_softskill lets the scripted call run.
  testing::write_two_squads(f.tree,
                            {.name = "build",
                             .description = "Builds and ships",
                             .lead = "builder",
                             .lead_json = R"({"leader": true, "instruction": "You build.", "tools": ["softskills"]})",
                             .permissions = R"({"allow": ["route_to_squad", "list_softskills", "load_softskill"]})"});
  f.tree.write("home/softskills/deploy/SKILL.md",
               "---\nname: deploy\ndescription: Deploy the service.\n---\n1. Build.\n2. Ship.\n");
  ASSERT_TRUE(f.start());
  f.infra->bus->on(events::kSessionReflected,
                   [&](std::string_view, const events::Payload& p) { reflected.push_back(p); });

  f.route_to("build", "ship");
  // Replies are queued in order: the first asks for the tool, the second ends the turn once the
  // tool's result is back.
  f.model("builder")->push(Reply::calls({testmodel::call("load_softskill", {{"name", "deploy"}}, "c1")}));
  f.model("builder")->push(Reply::text("Shipped."));
  testing::FrontEnd fe{f.mgr.get()};
  auto turn = fe.turn(f.mgr->router_squad(), "ship it");
  ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.text, "Shipped.");
  // Request 0 produced the tool call, so its result travels in request 1. The expected
  // instructions are the skill file's text after its front matter.
  auto results = testmodel::function_responses(f.model("builder")->requests().at(1));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].name, "load_softskill");
  EXPECT_EQ(results[0].response.value("instructions", ""), "1. Build.\n2. Ship.\n") << results[0].response;

  const std::string root = f.tree.home + "/softskills";
  EXPECT_FALSE(softskills::load_stats(root)->entries.count("deploy")) << "counted when the session ends";
  // The checks follow at once, so they rely on the handlers having run by the time emit returns.
  f.infra->bus->emit(events::kSessionEnd, nlohmann::json{{"user_id", fe.user}, {"session_id", fe.session}});
  ASSERT_EQ(reflected.size(), 1u);
  EXPECT_EQ(reflected[0]["loaded_skills"], nlohmann::json{"deploy"});
  // The key joins user and session with an underscore, while the stats below keep the bare session
  // id as last_session.
  EXPECT_EQ(reflected[0].value("session_key", ""), fe.user + "_" + fe.session);
  auto stats = softskills::load_stats(root);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->entries["deploy"].loaded_count, 1);
  EXPECT_EQ(stats->entries["deploy"].last_session, fe.session);
}

}  // namespace
}  // namespace ruvak::agent
