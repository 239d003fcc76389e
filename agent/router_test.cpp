/*
 * Exercises the settings change that adds a router and the text the router is given. The settings
 * tests build a RuntimeSettings in memory, pass it to ensure_router_squad, which edits it in
 * place, and then read back the agents, the squads and router_squad. The catalogue and instruction
 * tests start from one shared set of squads, and the latter also writes registry files into a
 * configuration tree, step by step, so each expectation there depends on the writes before it.
 */
#include "agent/router.hpp"

#include <gtest/gtest.h>

#include "agent/settings_fixture_test.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

// Distinctive values let a test tell a copied field from a cleared or fixed one: max_instances is
// 4 here and 1 in the derived router, while max_tool_calls is 50 in both.
RuntimeAgentConfig leader_agent() {
  RuntimeAgentConfig a;
  a.name = "leader";
  a.model_ref = "big";
  a.params.provider = "anthropic";
  a.params.model = "claude-x";
  a.params.base_url = "https://llm.example";
  a.params.api_key = "k";
  a.params.context_length = 200000;
  a.params.input_token_price_per_million = 3;
  a.prompt_cache = true;
  a.description = "The lead";
  a.instruction = "Lead well.";
  a.enabled = true;
  a.leader = true;
  a.allow_file_attachments = true;
  a.tools = {"fs", "web"};
  a.skills = {"s"};
  a.soft_skills_dir = "/soft";
  a.mcp_config_path = "/mcp.json";
  a.mcp_servers = {"git"};
  a.permissions_config_path = "/perm.json";
  a.a2a_agents = {"remote"};
  a.max_instances = 4;
  a.max_tool_calls = 50;
  a.resumable_sessions = true;
  a.sub_agents = {"helper"};
  return a;
}

// Members stay empty and the leader is set to "leader"; a test that needs another lead overwrites
// the field afterwards, as the "door" squad does.
RuntimeSquadConfig squad(std::string name, std::string desc, bool hidden = false) {
  RuntimeSquadConfig q;
  q.name = std::move(name);
  q.description = std::move(desc);
  q.leader = "leader";
  q.hidden = hidden;
  return q;
}

TEST(RouterSquad, DerivedFromTheLeaderWhenNotConfigured) {
  RuntimeSettings s;
  s.agents = {leader_agent()};
  s.squads = {squad("system", "All")};
  // No agent or squad has this name yet, so both have to be created.
  s.router_squad = "ruvak";
  ensure_router_squad(s);
  // A fatal check, because the next line indexes element 1 and must not run on a shorter vector.
  ASSERT_EQ(s.agents.size(), 2u);
  // A reference into the vector, which growth could invalidate; its fields are therefore read
  // before the second pass further down.
  const auto& r = s.agents[1];
  EXPECT_EQ(r.name, "ruvak");
  EXPECT_EQ(r.description, "Router that hands the conversation to the best-suited squad.");
  // The leader's "Lead well." must not carry over; router_lead_instruction builds the router's
  // text separately.
  EXPECT_EQ(r.instruction, "");
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.leader);
  EXPECT_TRUE(r.built_in);
  EXPECT_TRUE(r.tools.empty() && r.skills.empty() && r.mcp_servers.empty() && r.a2a_agents.empty() &&
              r.sub_agents.empty());
  EXPECT_EQ(r.soft_skills_dir, "");
  EXPECT_EQ(r.mcp_config_path, "");
  EXPECT_EQ(r.max_instances, 1);
  // The model and its switches stay the leader's.
  EXPECT_EQ(r.model_ref, "big");
  EXPECT_EQ(r.params.provider, "anthropic");
  EXPECT_EQ(r.params.model, "claude-x");
  EXPECT_EQ(r.params.base_url, "https://llm.example");
  EXPECT_EQ(r.params.api_key, "k");
  EXPECT_EQ(r.params.context_length, 200000);
  EXPECT_EQ(r.params.input_token_price_per_million, 3);
  EXPECT_TRUE(r.prompt_cache);
  EXPECT_TRUE(r.allow_file_attachments);
  EXPECT_EQ(r.permissions_config_path, "/perm.json");
  EXPECT_EQ(r.max_tool_calls, 50);
  EXPECT_TRUE(r.resumable_sessions);

  ASSERT_EQ(s.squads.size(), 2u);
  const auto& q = s.squads[1];
  EXPECT_EQ(q.name, "ruvak");
  EXPECT_EQ(q.description, "Ruvak router — hands your request to the most suitable squad.");
  // With no leader named, the only member serves as lead; probe_squad_capability resolves an empty
  // leader the same way, by taking the first member.
  EXPECT_EQ(q.leader, "");
  EXPECT_EQ(q.members, std::vector<std::string>{"ruvak"});
  EXPECT_FALSE(q.hidden);

  // A second pass changes nothing.
  ensure_router_squad(s);
  EXPECT_EQ(s.agents.size(), 2u);
  EXPECT_EQ(s.squads.size(), 2u);
}

TEST(RouterSquad, ConfiguredRouterAgentAndSquadAreUsedAsTheyAre) {
  RuntimeSettings s;
  auto own = leader_agent();
  own.name = "door";
  // A derived router would have no tools, so finding "web" afterwards proves that the configured
  // agent was kept.
  own.tools = {"web"};
  s.agents = {leader_agent(), own};
  auto door_squad = squad("door", "My router");
  door_squad.leader = "door";
  s.squads = {squad("system", "All"), door_squad};
  // Blanks and the capital are there to be normalized: the cleaned name "door" is written back to
  // the settings, where visible_squad_names compares it exactly.
  s.router_squad = " Door ";
  ensure_router_squad(s);
  EXPECT_EQ(s.router_squad, "door");
  ASSERT_EQ(s.agents.size(), 2u);
  EXPECT_EQ(s.agents[1].tools, std::vector<std::string>{"web"});
  ASSERT_EQ(s.squads.size(), 2u);
  EXPECT_EQ(s.squads[1].description, "My router");
}

TEST(RouterSquad, RoutingOffOrNoLeaderAddsNothing) {
  // The leader is present here, so the unset router_squad alone explains why nothing is added.
  RuntimeSettings off;
  off.agents = {leader_agent()};
  off.squads = {squad("system", "All")};
  ensure_router_squad(off);
  EXPECT_EQ(off.agents.size(), 1u);
  EXPECT_EQ(off.squads.size(), 1u);
  EXPECT_EQ(off.router_squad, "");

  RuntimeSettings leaderless;
  // The copy still has its leader flag set, so this shows that the source agent is found by the
  // name "leader" and not by the flag.
  auto other = leader_agent();
  other.name = "boss";
  leaderless.agents = {other};
  leaderless.squads = {squad("system", "All")};
  leaderless.router_squad = "ruvak";
  ensure_router_squad(leaderless);
  EXPECT_EQ(leaderless.router_squad, "");
  EXPECT_EQ(leaderless.agents.size(), 1u);
  EXPECT_EQ(leaderless.squads.size(), 1u);
  EXPECT_FALSE(synthesize_router_agent_config("ruvak", leaderless).has_value());
}

RuntimeSettings catalogue_settings() {
  RuntimeSettings s;
  s.agents = {leader_agent()};
  // Each squad stands for one case: a plain description, one with outer blanks, one of only white
  // space, a hidden squad and the router itself.
  s.squads = {squad("system", "General work"), squad("coding", "  Writes code.  "), squad("blank", " \n "),
              squad("secret", "Hidden work", true), squad("ruvak", "Router")};
  s.router_squad = "ruvak";
  return s;
}

TEST(RouterSquad, CatalogueListsVisibleSquadsOnly) {
  // Five squads go in and three lines come out, in configuration order. The empty line at the end
  // lets the router text follow without a separator.
  EXPECT_EQ(router_catalogue_block(catalogue_settings()),
            "## Available squads\n\n"
            "Route the user's request to exactly one of these squads using `route_to_squad`:\n\n"
            "- **system** — General work\n"
            "- **coding** — Writes code.\n"
            "- **blank** — (no description)\n"
            "\n");
}

TEST(RouterSquad, InstructionIsTheCatalogueThenTheRouterText) {
  testing::ConfigTree t;
  auto s = catalogue_settings();
  // Nothing has been written to the tree yet, so the built-in text is expected.
  std::string inst = router_lead_instruction(s, t.env()).value();
  EXPECT_EQ(inst, router_catalogue_block(s) + std::string(router_builtin_instruction()));
  EXPECT_FALSE(str::contains(inst, "secret"));
  EXPECT_FALSE(str::contains(inst, "Hidden work"));
  EXPECT_FALSE(str::contains(inst, "**ruvak**"));
  // Neither verdict word contains the other, so each needs its own check.
  for (const char* needle : {"route_to_squad", "ask_squad", "AskUserQuestion", "CAN_HANDLE", "CANNOT_HANDLE"}) {
    EXPECT_TRUE(str::contains(router_builtin_instruction(), needle)) << needle;
  }
  EXPECT_EQ(router_builtin_instruction(), str::trim_space(router_builtin_instruction()));

  // The registry's default.md is not the router's text; its own file is.
  t.write("home/registry/agents/default.md", "Default for everyone.");
  EXPECT_EQ(router_text("ruvak", t.env()).value(), std::string(router_builtin_instruction()));
  // Only blanks remain once the front matter is removed. Since default.md is still in the tree,
  // this also shows that a blank file leads to the built-in text and not to the default.
  t.write("home/registry/agents/ruvak/instruction.md", "---\ndescription: r\n---\n   \n");
  EXPECT_EQ(router_text("ruvak", t.env()).value(), std::string(router_builtin_instruction()));
  t.write("home/registry/agents/ruvak/instruction.md", "---\ndescription: r\n---\n\n  Route carefully.\n\n");
  EXPECT_EQ(router_lead_instruction(s, t.env()).value(), router_catalogue_block(s) + "Route carefully.");
}

}  // namespace
}  // namespace ruvak::agent
