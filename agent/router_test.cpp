#include "agent/router.hpp"

#include <gtest/gtest.h>

#include "agent/settings_fixture_test.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

RuntimeAgentConfig leaderAgent() {
  RuntimeAgentConfig a;
  a.Name = "leader";
  a.ModelRef = "big";
  a.Provider = "anthropic";
  a.Model = "claude-x";
  a.BaseURL = "https://llm.example";
  a.APIKey = "k";
  a.ContextLength = 200000;
  a.InputTokenPricePerMillion = 3;
  a.PromptCache = true;
  a.Description = "The lead";
  a.Instruction = "Lead well.";
  a.Enabled = true;
  a.Leader = true;
  a.AllowFileAttachments = true;
  a.Tools = {"fs", "web"};
  a.Skills = {"s"};
  a.SoftSkillsDir = "/soft";
  a.MCPConfigPath = "/mcp.json";
  a.MCPServers = {"git"};
  a.PermissionsConfigPath = "/perm.json";
  a.A2AAgents = {"remote"};
  a.MaxInstances = 4;
  a.MaxToolCalls = 50;
  a.ResumableSessions = true;
  a.SubAgents = {"helper"};
  return a;
}

RuntimeSquadConfig squad(std::string name, std::string desc, bool hidden = false) {
  RuntimeSquadConfig q;
  q.Name = std::move(name);
  q.Description = std::move(desc);
  q.Leader = "leader";
  q.Hidden = hidden;
  return q;
}

TEST(RouterSquad, DerivedFromTheLeaderWhenNotConfigured) {
  RuntimeSettings s;
  s.Agents = {leaderAgent()};
  s.Squads = {squad("system", "All")};
  s.RouterSquad = "ruvak";
  ensureRouterSquad(s);
  ASSERT_EQ(s.Agents.size(), 2u);
  const auto& r = s.Agents[1];
  EXPECT_EQ(r.Name, "ruvak");
  EXPECT_EQ(r.Description, "Router that hands the conversation to the best-suited squad.");
  EXPECT_EQ(r.Instruction, "");
  EXPECT_TRUE(r.Enabled);
  EXPECT_FALSE(r.Leader);
  EXPECT_TRUE(r.BuiltIn);
  EXPECT_TRUE(r.Tools.empty() && r.Skills.empty() && r.MCPServers.empty() && r.A2AAgents.empty() &&
              r.SubAgents.empty());
  EXPECT_EQ(r.SoftSkillsDir, "");
  EXPECT_EQ(r.MCPConfigPath, "");
  EXPECT_EQ(r.MaxInstances, 1);
  // The model and its switches stay the leader's.
  EXPECT_EQ(r.ModelRef, "big");
  EXPECT_EQ(r.Provider, "anthropic");
  EXPECT_EQ(r.Model, "claude-x");
  EXPECT_EQ(r.BaseURL, "https://llm.example");
  EXPECT_EQ(r.APIKey, "k");
  EXPECT_EQ(r.ContextLength, 200000);
  EXPECT_EQ(r.InputTokenPricePerMillion, 3);
  EXPECT_TRUE(r.PromptCache);
  EXPECT_TRUE(r.AllowFileAttachments);
  EXPECT_EQ(r.PermissionsConfigPath, "/perm.json");
  EXPECT_EQ(r.MaxToolCalls, 50);
  EXPECT_TRUE(r.ResumableSessions);

  ASSERT_EQ(s.Squads.size(), 2u);
  const auto& q = s.Squads[1];
  EXPECT_EQ(q.Name, "ruvak");
  EXPECT_EQ(q.Description, "Ruvak router — hands your request to the most suitable squad.");
  EXPECT_EQ(q.Leader, "");
  EXPECT_EQ(q.Members, std::vector<std::string>{"ruvak"});
  EXPECT_FALSE(q.Hidden);

  // A second pass changes nothing.
  ensureRouterSquad(s);
  EXPECT_EQ(s.Agents.size(), 2u);
  EXPECT_EQ(s.Squads.size(), 2u);
}

TEST(RouterSquad, ConfiguredRouterAgentAndSquadAreUsedAsTheyAre) {
  RuntimeSettings s;
  auto own = leaderAgent();
  own.Name = "door";
  own.Tools = {"web"};
  s.Agents = {leaderAgent(), own};
  auto doorSquad = squad("door", "My router");
  doorSquad.Leader = "door";
  s.Squads = {squad("system", "All"), doorSquad};
  s.RouterSquad = " Door ";
  ensureRouterSquad(s);
  EXPECT_EQ(s.RouterSquad, "door");
  ASSERT_EQ(s.Agents.size(), 2u);
  EXPECT_EQ(s.Agents[1].Tools, std::vector<std::string>{"web"});
  ASSERT_EQ(s.Squads.size(), 2u);
  EXPECT_EQ(s.Squads[1].Description, "My router");
}

TEST(RouterSquad, RoutingOffOrNoLeaderAddsNothing) {
  RuntimeSettings off;
  off.Agents = {leaderAgent()};
  off.Squads = {squad("system", "All")};
  ensureRouterSquad(off);
  EXPECT_EQ(off.Agents.size(), 1u);
  EXPECT_EQ(off.Squads.size(), 1u);
  EXPECT_EQ(off.RouterSquad, "");

  RuntimeSettings leaderless;
  auto other = leaderAgent();
  other.Name = "boss";
  leaderless.Agents = {other};
  leaderless.Squads = {squad("system", "All")};
  leaderless.RouterSquad = "ruvak";
  ensureRouterSquad(leaderless);
  EXPECT_EQ(leaderless.RouterSquad, "");
  EXPECT_EQ(leaderless.Agents.size(), 1u);
  EXPECT_EQ(leaderless.Squads.size(), 1u);
  EXPECT_FALSE(synthesizeRouterAgentConfig("ruvak", leaderless).second);
}

RuntimeSettings catalogueSettings() {
  RuntimeSettings s;
  s.Agents = {leaderAgent()};
  s.Squads = {squad("system", "General work"), squad("coding", "  Writes code.  "), squad("blank", " \n "),
              squad("secret", "Hidden work", true), squad("ruvak", "Router")};
  s.RouterSquad = "ruvak";
  return s;
}

TEST(RouterSquad, CatalogueListsVisibleSquadsOnly) {
  EXPECT_EQ(routerCatalogueBlock(catalogueSettings()),
            "## Available squads\n\n"
            "Route the user's request to exactly one of these squads using `route_to_squad`:\n\n"
            "- **system** — General work\n"
            "- **coding** — Writes code.\n"
            "- **blank** — (no description)\n"
            "\n");
}

TEST(RouterSquad, InstructionIsTheCatalogueThenTheRouterText) {
  testing::ConfigTree t;
  auto s = catalogueSettings();
  std::string inst = routerLeadInstruction(s, t.env());
  EXPECT_EQ(inst, routerCatalogueBlock(s) + std::string(routerBuiltinInstruction()));
  EXPECT_FALSE(str::contains(inst, "secret"));
  EXPECT_FALSE(str::contains(inst, "Hidden work"));
  EXPECT_FALSE(str::contains(inst, "**ruvak**"));
  for (const char* needle : {"route_to_squad", "ask_squad", "AskUserQuestion", "CAN_HANDLE", "CANNOT_HANDLE"}) {
    EXPECT_TRUE(str::contains(routerBuiltinInstruction(), needle)) << needle;
  }
  EXPECT_EQ(routerBuiltinInstruction(), str::trim_space(routerBuiltinInstruction()));

  // The registry's default.md is not the router's text; its own file is.
  t.write("home/registry/agents/default.md", "Default for everyone.");
  EXPECT_EQ(routerText("ruvak", t.env()), std::string(routerBuiltinInstruction()));
  t.write("home/registry/agents/ruvak/instruction.md", "---\ndescription: r\n---\n   \n");
  EXPECT_EQ(routerText("ruvak", t.env()), std::string(routerBuiltinInstruction()));
  t.write("home/registry/agents/ruvak/instruction.md", "---\ndescription: r\n---\n\n  Route carefully.\n\n");
  EXPECT_EQ(routerLeadInstruction(s, t.env()), routerCatalogueBlock(s) + "Route carefully.");
}

}  // namespace
}  // namespace ruvak::agent
