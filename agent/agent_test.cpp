#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include "agent/settings_fixture_test.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;

RuntimeAgentConfig agent(std::string name, std::vector<std::string> tools = {}, bool enabled = true) {
  RuntimeAgentConfig a;
  a.Name = std::move(name);
  a.Tools = std::move(tools);
  a.Enabled = enabled;
  return a;
}

// The part of a capabilities block after the fixed guidance.
std::string entries(const std::string& block) {
  auto pos = block.find("\n**");
  return pos == std::string::npos ? "" : block.substr(pos + 1);
}

TEST(CapabilitiesBlock, OnlyEnabledHelpersAreListed) {
  ConfigTree t;
  EXPECT_EQ(buildSubAgentCapabilitiesBlock({agent("leader"), agent("curator"), agent("coder", {}, false)}, t.env()),
            "");

  auto block = buildSubAgentCapabilitiesBlock({agent("investigator"), agent("leader"), agent("coder", {"fs", "web"})},
                                              t.env());
  ASSERT_EQ(block.rfind("\n\n# Available Sub-Agents\n\n", 0), 0u) << block;
  EXPECT_NE(block.find("## A sub-agent call is synchronous and one-shot"), std::string::npos);
  EXPECT_NE(block.find("## Briefing a sub-agent"), std::string::npos);
  EXPECT_NE(block.find("`transfer_to_agent`"), std::string::npos);
  EXPECT_EQ(entries(block),
            "**investigator**: Gathers evidence with read-only tools (file reads, log inspection, MCP queries) and "
            "reports findings.\n"
            "  - Use: " +
                defaultSubAgentUsageGuidance("investigator") +
                "\n\n"
                "**coder**: Specialist helper agent.\n"
                "  - Tools: fs, web\n\n");
}

TEST(CapabilitiesBlock, McpServersAndSkillCatalogue) {
  ConfigTree t;
  // Two skill directories: the project-local one wins for a name in both.
  t.write("work/.agents/skills/go/SKILL.md", "---\nname: golang\ndescription: Go idioms\n---\nbody");
  t.write("home/skills/go/SKILL.md", "---\nname: other\ndescription: never shown\n---\n");
  t.write("home/skills/plain/SKILL.md", "no front matter");
  t.write("home/skills/open/SKILL.md", "---\nname: open\ndescription: no closing line\n");
  t.mkdir("home/skills/empty");  // no SKILL.md: left out

  auto a = agent("coder", {"Skill", "mcp"});
  a.Description = "writes code";
  a.MCPServers = {"github", "jira"};
  EXPECT_EQ(entries(buildSubAgentCapabilitiesBlock({a}, t.env())),
            "**coder**: writes code\n"
            "  - Tools: Skill, mcp\n"
            "  - MCP servers: github, jira\n"
            "  - Skills available to this agent:\n"
            "      \u2022 golang \u2014 Go idioms\n"
            "      \u2022 open\n"
            "      \u2022 plain\n\n");

  // A named list describes only those skills, in its order.
  a.Skills = {"plain", "go", "missing"};
  a.Tools = {"Skill"};
  EXPECT_EQ(entries(buildSubAgentCapabilitiesBlock({a}, t.env())),
            "**coder**: writes code\n"
            "  - Tools: Skill\n"
            "  - Skills available to this agent:\n"
            "      \u2022 plain\n"
            "      \u2022 golang \u2014 Go idioms\n\n");
}

TEST(SkillFrontMatter, Cases) {
  struct Case {
    const char* text;
    std::string name, description;
  };
  std::vector<Case> cases = {
      {"---\nname: a\ndescription: b\n---\nbody", "a", "b"},
      {"---\r\nname: a\r\n---\r\n", "a", ""},
      {"---\ndescription: only\n---\n", "", "only"},
      {"no front matter", "", ""},
      {"---\nname: a\n", "", ""},                    // no closing line
      {"---\nname: [a\n---\n", "", ""},               // not YAML
      {"---\nname: {x: 1}\n---\n", "", ""},           // not a string
      {" ---\nname: a\n---\n", "", ""},               // must begin the file
      {"---\nname: a\nextra: [1, 2]\n---\n", "a", ""},  // other keys ignored
  };
  for (const auto& c : cases) {
    auto [name, description] = parseSkillFrontMatter(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(description, c.description) << c.text;
  }
}

TEST(RemoteAgents, SelectionAndSection) {
  std::map<std::string, RemoteAgent> configured = {
      {"billing", {"billing", "https://billing.example/a2a", " Handles invoices "}},
      {"my agent!", {"my agent!", "https://x.example", "  "}},
  };
  EXPECT_TRUE(selectA2AAgents(nullptr, {"billing"}).empty());
  EXPECT_TRUE(selectA2AAgents(&configured, {}).empty());
  auto picked = selectA2AAgents(&configured, {" billing ", "", "Billing", "my agent!", "billing"});
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0].Name, "billing");
  EXPECT_EQ(picked[1].Name, "my agent!");
  EXPECT_EQ(picked[2].Name, "billing");

  EXPECT_EQ(sanitizeA2AToolName("  my agent!  "), "my_agent_");
  EXPECT_EQ(sanitizeA2AToolName("a--b__c.d  e"), "a--b__c_d_e");

  std::string text = buildA2AInstruction({picked[0], picked[1]});
  ASSERT_EQ(text.rfind("\n# Remote A2A Agents\n\n", 0), 0u);
  EXPECT_NE(text.find("IMPORTANT \u2014 routing rules:\n"), std::string::npos);
  EXPECT_NE(text.find("`teammate_tell`"), std::string::npos);
  const std::string peers =
      "Available peers:\n"
      "- tool `a2a_billing` \u2192 remote agent \"billing\" at https://billing.example/a2a \u2014 Handles invoices\n"
      "- tool `a2a_my_agent_` \u2192 remote agent \"my agent!\" at https://x.example \u2014 no description\n";
  ASSERT_GE(text.size(), peers.size());
  EXPECT_EQ(text.substr(text.size() - peers.size()), peers);
}

TEST(DefaultTexts, ByExactName) {
  EXPECT_EQ(defaultAgentDescription("summariser"), "Condenses long content into a structured brief.");
  EXPECT_EQ(defaultAgentDescription("Summariser"), "Specialist helper agent.");
  EXPECT_EQ(defaultSubAgentUsageGuidance("coder"), "");
  EXPECT_NE(defaultSubAgentUsageGuidance("helper").find("remote registry"), std::string::npos);
  EXPECT_TRUE(hasTool({"fs", "Skill"}, "Skill"));
  EXPECT_FALSE(hasTool({"fs", "skill"}, "Skill"));
}

TEST(ModelForAgent, ErrorsNameTheAgentUnlessDeferred) {
  RuntimeAgentConfig a;
  a.Name = "coder";
  a.Provider = "nonsense";
  auto m = newModelForAgent(Context::background(), a);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("model agent \"coder\": llm: unknown provider", 0), 0u) << m.error().message();

  auto deferred = modelForAgent(Context::background(), a, true);
  ASSERT_TRUE(deferred.ok());
  ASSERT_TRUE(*deferred);
  auto call = genai::collect(**deferred, Context::background(), genai::LLMRequest{}, false);
  EXPECT_FALSE(call.ok()) << "the construction error surfaces at the first call";
}

}  // namespace
}  // namespace ruvak::agent
