// A routed turn whose squad lead browses two registries on a code host and
// installs a skill and an MCP server; the server is merged only when the
// user applies the change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/turn_fixture_test.hpp"
#include "internal/mcp/config.hpp"
#include "tests/support/codehost/codehost.hpp"

namespace ruvak::agent {
namespace {

using testmodel::Reply;

// What one turn leaves behind for the checks. Tool responses keep the order of the scripted calls,
// so index 0 belongs to registry "sk" (the skill) and index 1 to "mc" (the MCP server).
struct InstallTurnOutcome {
  std::vector<askuser::Question> asked;
  std::vector<nlohmann::json> browse, install;
};

// Scripts the lead's model, runs one turn and sorts its tool responses into browse and install. If
// the fixture does not start, the outcome comes back empty and the caller's size checks stop the
// test.
InstallTurnOutcome run_install_turn(testing::TurnFixture& f, testsupport::CodeHost& host, const std::string& answer) {
  InstallTurnOutcome out;
  f.default_answer = answer;
  f.registry_host = &host;
  if (!f.start()) return out;

  f.route_to("ops", "install");
  // The three replies are queued before the turn runs, one for each request expected of the lead:
  // both browse calls, then both install calls, then the closing text.
  f.model("keeper")->push(Reply::calls({testmodel::call("browse_registry", {{"registry_id", "sk"}}, "b1"),
                                        testmodel::call("browse_registry", {{"registry_id", "mc"}}, "b2")}));
  f.model("keeper")->push(Reply::calls(
      {testmodel::call("install_remote_item", {{"registry_id", "sk"}, {"dir_path", "skills/review"}}, "i1"),
       testmodel::call("install_remote_item", {{"registry_id", "mc"}, {"dir_path", "mcp/gh"}}, "i2")}));
  f.model("keeper")->push(Reply::text("Done."));

  testing::FrontEnd fe{f.mgr.get()};
  auto turn = fe.steered_turn(f.mgr->router_squad(), "install the review skill and the gh server");
  EXPECT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.text, "Done.");

  auto reqs = f.model("keeper")->requests();
  EXPECT_EQ(reqs.size(), 3u);
  // ASSERT_* cannot be used in a function that returns a value, so this guard keeps the indexing
  // below from running past a short list.
  if (reqs.size() == 3) {
    auto declared = testmodel::declared_tools(reqs[0]);
    for (const char* t : {"browse_registry", "install_remote_item", "list_registries"})
      EXPECT_NE(std::find(declared.begin(), declared.end(), t), declared.end()) << t;
    // Each request holds the whole conversation: the install results follow
    // the browse results.
    for (const auto& r : testmodel::function_responses(reqs[1])) out.browse.push_back(r.response);
    auto all = testmodel::function_responses(reqs[2]);
    // Skips the responses already taken as browse: with 2 of them and 4 in the last request,
    // indexes 2 and 3 are the installs.
    for (size_t i = out.browse.size(); i < all.size(); ++i) out.install.push_back(all[i].response);
  }
  f.close();
  out.asked = f.questions();
  return out;
}

TEST(RegistriesTurn, LeadBrowsesAndInstallsAndTheServerWaitsForApply) {
  // Each answer gets its own host and configuration tree, so a server merged in one pass cannot
  // show up in the other.
  for (const auto& c : testing::kApplyOrCancel) {
    SCOPED_TRACE(c.answer);
    testsupport::CodeHost host(testsupport::HostKind::GitHub);
    host.add_file("skills/review/SKILL.md", "---\nname: review\ndescription: Review changes.\n---\nLook closely.\n");
    host.add_file("mcp/gh/mcp.json", R"({"name":"gh","command":"gh-mcp","args":["stdio"]})");
    testing::TurnFixture f;
    const testing::ConfigTree& tree = f.tree;
    // The allow list names the tools the lead calls, and its definition asks for them through the
    // single entry "registries".
    testing::write_two_squads(
        tree, {.name = "ops",
               .description = "Installs things",
               .lead = "keeper",
               .lead_json = R"({"leader": true, "instruction": "You install.", "tools": ["registries"]})",
               .permissions =
                   R"({"allow": ["route_to_squad", "browse_registry", "install_remote_item", "list_registries"]})"});
    // Content the install must leave alone: an existing server, and a "servers_removed" key that a
    // rewrite of the file could lose.
    tree.write("home/mcp_config.json", R"({"servers":{"old":{"command":"old-mcp"}},"servers_removed":["x"]})");
    tree.write("home/remote_registries.json",
               nlohmann::json::array({{{"id", "sk"}, {"url", host.url()}, {"kind", "skills"}},
                                      {{"id", "mc"}, {"url", host.url()}, {"kind", "mcp"}}})
                   .dump());

    InstallTurnOutcome o = run_install_turn(f, host, c.answer);
    // Guards the indexing below, and ends the test here when the turn never started.
    ASSERT_EQ(o.browse.size(), 2u);
    EXPECT_NE(o.browse[0].dump().find("skills/review"), std::string::npos) << o.browse[0].dump();
    EXPECT_NE(o.browse[1].dump().find("mcp/gh/mcp.json"), std::string::npos) << o.browse[1].dump();
    ASSERT_EQ(o.install.size(), 2u);
    // Checked for both answers: declining the server does not hold back the skill.
    EXPECT_EQ(o.install[0].value("name", ""), "review") << o.install[0].dump();
    EXPECT_TRUE(fs::exists(paths::skills_registry_dir(tree.env()) + "/review/SKILL.md"));

    ASSERT_EQ(o.asked.size(), 1u) << "only the MCP server is confirmed";
    EXPECT_NE(o.asked[0].prompt.find("Apply this settings change?"), std::string::npos) << o.asked[0].prompt;
    // The question shows the command joined with its arguments from mcp.json, so the user sees
    // what would be run.
    EXPECT_NE(o.asked[0].prompt.find("gh-mcp stdio"), std::string::npos) << o.asked[0].prompt;
    EXPECT_EQ(o.asked[0].session_id, "s1");

    auto cfg = mcp::load(tree.home + "/mcp_config.json");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // The earlier server has to survive whether the change is applied or declined.
    EXPECT_TRUE(cfg->servers.count("old"));
    const std::string text = *fs::read_file(tree.home + "/mcp_config.json");
    if (c.applied) {
      EXPECT_EQ(o.install[1].value("name", ""), "gh") << o.install[1].dump();
      EXPECT_EQ(o.install[1].value("added", false), true) << o.install[1].dump();
      ASSERT_TRUE(cfg->servers.count("gh"));
      EXPECT_EQ(cfg->servers.at("gh").command, "gh-mcp");
      // Looked for in the raw text, to show that the key itself was written back with the merged
      // servers.
      EXPECT_NE(text.find("servers_removed"), std::string::npos) << text;
    } else {
      EXPECT_FALSE(cfg->servers.count("gh")) << text;
      // A declined install still answers the model's call, with the refusal as its response, and
      // the turn goes on to its closing text.
      EXPECT_NE(o.install[1].dump().find("the user did not apply the change"), std::string::npos)
          << o.install[1].dump();
    }
  }
}

}  // namespace
}  // namespace ruvak::agent
