// A routed turn over squads built from configuration, whose lead uses the
// web and calculator tools against a loopback page.
#include <gtest/gtest.h>

#include "agent/turn_fixture_test.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::agent {
namespace {

using testmodel::Reply;

TEST(WebToolsTurn, RoutedSquadFetchesAPageAndCalculates) {
  testing::TurnFixture f;
  // The allow list names the three tools this turn calls, so none of them hangs on the fixture's
  // default answer, "Deny".
  testing::write_two_squads(
      f.tree, {.name = "research",
               .description = "Looks things up",
               .lead = "researcher",
               .lead_json = R"({"leader": true, "instruction": "You research.", "tools": ["web", "calc"]})",
               .permissions = R"({"allow": ["route_to_squad", "WebFetch", "calculate"]})"});
  ASSERT_TRUE(f.start());

  testsupport::ScriptedServer page;
  page.enqueue("/prices",
               testsupport::Reply::text(200,
                                        "<html><body><nav>menu</nav><main><h1>Prices</h1><ul><li>apple: 3</li>"
                                        "<li>pear: 4</li></ul></main></body></html>",
                                        "text/html"));

  f.route_to("research", "prices");
  // Both calls go in one reply, so their results come back together in the lead's next request.
  // The expression gives 3 * 12 = 36 plus 4 ** 2 = 16, which is 52.
  f.model("researcher")
      ->push(
          Reply::calls({testmodel::call("WebFetch", {{"url", page.base_url() + "/prices"}, {"selector", "main"}}, "f1"),
                        testmodel::call("calculate", {{"expression", "3 * 12 + 4 ** 2"}}, "c1")}));
  // This text is fixed beforehand, so finding it in the turn shows that the lead's answer came
  // through, not that the tools worked; the results below show that.
  f.model("researcher")->push(Reply::text("A dozen apples and four pears cost 52."));

  auto turn = f.turn("what do 12 apples and 4 pears cost?");
  ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.squad, "research");
  EXPECT_EQ(turn.text, "A dozen apples and four pears cost 52.");

  // The lead was offered the tools of its groups and got their results.
  auto reqs = f.model("researcher")->requests();
  // The first request carries the tool declarations, the second the results of both calls. The
  // assertion also guards the indexing of `reqs`.
  ASSERT_EQ(reqs.size(), 2u);
  auto declared = testmodel::declared_tools(reqs[0]);
  for (const char* t : {"WebFetch", "html_to_markdown", "calculate", "AskUserQuestion"})
    EXPECT_NE(std::find(declared.begin(), declared.end(), t), declared.end()) << t;
  auto results = testmodel::function_responses(reqs[1]);
  ASSERT_EQ(results.size(), 2u);
  std::map<std::string, nlohmann::json> by_name;
  // Keyed by tool name, so the order of the results does not matter; this works because the two
  // calls use different tools.
  for (const auto& r : results) by_name[r.name] = r.response;
  // "menu" is missing because the selector kept just the main element, and the nav stands outside
  // it.
  EXPECT_EQ(by_name["WebFetch"], (nlohmann::json{{"content", "# Prices\n\n- apple: 3\n- pear: 4"}}));
  EXPECT_EQ(by_name["calculate"], (nlohmann::json{{"result", "52"}}));
  EXPECT_EQ(page.request_count(), 1u);
}

}  // namespace
}  // namespace ruvak::agent
