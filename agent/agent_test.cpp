/*
 * Checks the texts and choices built from agent configuration: the sub-agent capabilities block,
 * skill front matter, remote agent selection and instruction, default texts, and how model
 * construction errors are reported. The capability tests write skill files into a ConfigTree and
 * hand its env() to the builder, then entries() cuts off the fixed guidance so that the variable
 * part can be compared exactly. The other tests need no files and work on values built in place.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include "agent/settings_fixture_test.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;

// Sets only the name, tools and enabled flag. A test that needs a description, instances, skills
// or MCP servers fills them in on the returned value.
RuntimeAgentConfig cfg_agent(std::string name, std::vector<std::string> tools = {}, bool enabled = true) {
  RuntimeAgentConfig a;
  a.name = std::move(name);
  a.tools = std::move(tools);
  a.enabled = enabled;
  return a;
}

// The part of a capabilities block after the fixed guidance.
std::string entries(const std::string& block) {
  // The newline must stand directly before the bold name, so bold text inside a line of guidance
  // does not match. Adding 1 drops that newline: "text\n\n**coder**" gives "**coder**".
  auto pos = block.find("\n**");
  return pos == std::string::npos ? "" : block.substr(pos + 1);
}

TEST(CapabilitiesBlock, OnlyEnabledHelpersAreListed) {
  ConfigTree t;
  // The leader and the curator are enabled but do not count as helpers, and the coder is disabled.
  // With no helper left even the heading is dropped.
  EXPECT_EQ(build_sub_agent_capabilities_block(
                {cfg_agent("leader"), cfg_agent("curator"), cfg_agent("coder", {}, false)}, t.env()),
            "");

  RuntimeAgentConfig coder = cfg_agent("coder", {"fs", "web"});
  // A value above one brings the Parallel line; the investigator keeps the default and gets none.
  coder.max_instances = 3;
  auto block = build_sub_agent_capabilities_block({cfg_agent("investigator"), cfg_agent("leader"), coder}, t.env());
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  ASSERT_EQ(block.rfind("\n\n# Available Sub-Agents\n\n", 0), 0u) << block;
  EXPECT_NE(block.find("## A sub-agent call is synchronous and one-shot"), std::string::npos);
  EXPECT_NE(block.find("## Briefing a sub-agent"), std::string::npos);
  EXPECT_NE(block.find("`transfer_to_agent`"), std::string::npos);
  // The exact text fixes the order of the configuration, with the leader skipped. The coder has no
  // Use line because its default guidance is empty.
  EXPECT_EQ(entries(block),
            "**investigator**: Gathers evidence with read-only tools (file reads, log inspection, MCP queries) and "
            "reports findings.\n"
            "  - Use: " +
                default_sub_agent_usage_guidance("investigator") +
                "\n\n"
                "**coder**: Specialist helper agent.\n"
                "  - Tools: fs, web\n"
                "  - Parallel: unlike the others, you may call this one up to 3 times in the same response, one call "
                "per independent job; the calls run in parallel.\n\n");
}

TEST(CapabilitiesBlock, McpServersAndSkillCatalogue) {
  ConfigTree t;
  // Two skill directories: the project-local one wins for a name in both.
  t.write("work/.agents/skills/go/SKILL.md", "---\nname: golang\ndescription: Go idioms\n---\nbody");
  // Shares only the directory name "go" with the project-local skill, so precedence goes by
  // directory and not by the name in the front matter.
  t.write("home/skills/go/SKILL.md", "---\nname: other\ndescription: never shown\n---\n");
  // Without front matter the directory name is shown, with no description.
  t.write("home/skills/plain/SKILL.md", "no front matter");
  t.write("home/skills/open/SKILL.md", "---\nname: open\ndescription: no closing line\n");
  t.mkdir("home/skills/empty");  // no SKILL.md: left out

  auto a = cfg_agent("coder", {"Skill", "mcp"});
  a.description = "writes code";
  a.mcp_servers = {"github", "jira"};
  // With no named list every skill found is shown. The "go" directory appears under its front
  // matter name, golang.
  EXPECT_EQ(entries(build_sub_agent_capabilities_block({a}, t.env())),
            "**coder**: writes code\n"
            "  - Tools: Skill, mcp\n"
            "  - MCP servers: github, jira\n"
            "  - Skills available to this agent:\n"
            "      \u2022 golang \u2014 Go idioms\n"
            "      \u2022 open\n"
            "      \u2022 plain\n\n");

  // A named list describes only those skills, in its order.
  a.skills = {"plain", "go", "missing"};
  // Dropping "mcp" from the tools also removes the MCP servers line, although mcp_servers is still
  // filled. In the skill list "go" selects by directory name, and "missing" is left out without an
  // error.
  a.tools = {"Skill"};
  EXPECT_EQ(entries(build_sub_agent_capabilities_block({a}, t.env())),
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
  // Text that cannot be read as front matter yields two empty strings and no error, so a caller
  // can fall back to other names. Windows line endings are accepted.
  std::vector<Case> cases = {
      {"---\nname: a\ndescription: b\n---\nbody", "a", "b"},
      {"---\r\nname: a\r\n---\r\n", "a", ""},
      {"---\ndescription: only\n---\n", "", "only"},
      {"no front matter", "", ""},
      {"---\nname: a\n", "", ""},                       // no closing line
      {"---\nname: [a\n---\n", "", ""},                 // not YAML
      {"---\nname: {x: 1}\n---\n", "", ""},             // not a string
      {" ---\nname: a\n---\n", "", ""},                 // must begin the file
      {"---\nname: a\nextra: [1, 2]\n---\n", "a", ""},  // other keys ignored
  };
  for (const auto& c : cases) {
    auto [name, description] = parse_skill_front_matter(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(description, c.description) << c.text;
  }
}

TEST(RemoteAgents, SelectionAndSection) {
  std::map<std::string, RemoteAgent> configured = {
      {"billing", {"billing", "https://billing.example/a2a", " Handles invoices "}},
      {"my agent!", {"my agent!", "https://x.example", "  "}},
  };
  // A null map and an empty selection both mean no remote agents.
  EXPECT_TRUE(select_a2a_agents(nullptr, {"billing"}).empty());
  EXPECT_TRUE(select_a2a_agents(&configured, {}).empty());
  // Five names give three picks: " billing " is trimmed, the empty one is skipped, "Billing" fails
  // on case, and the repeated "billing" is kept.
  auto picked = select_a2a_agents(&configured, {" billing ", "", "Billing", "my agent!", "billing"});
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0].name, "billing");
  EXPECT_EQ(picked[1].name, "my agent!");
  EXPECT_EQ(picked[2].name, "billing");

  // Outer blanks are trimmed first, then a run of unsuitable characters becomes one underscore, so
  // the two spaces before "e" give a single "_". Hyphens and underscores already there stay
  // doubled.
  EXPECT_EQ(sanitize_a2a_tool_name("  my agent!  "), "my_agent_");
  EXPECT_EQ(sanitize_a2a_tool_name("a--b__c.d  e"), "a--b__c_d_e");

  std::string text = build_a2a_instruction({picked[0], picked[1]});
  ASSERT_EQ(text.rfind("\n# Remote A2A Agents\n\n", 0), 0u);
  EXPECT_NE(text.find("IMPORTANT \u2014 routing rules:\n"), std::string::npos);
  EXPECT_NE(text.find("`teammate_tell`"), std::string::npos);
  const std::string peers =
      "Available peers:\n"
      "- tool `a2a_billing` \u2192 remote agent \"billing\" at https://billing.example/a2a \u2014 Handles invoices\n"
      "- tool `a2a_my_agent_` \u2192 remote agent \"my agent!\" at https://x.example \u2014 no description\n";
  // Checked first because the unsigned subtraction below would wrap on a shorter text and substr
  // would throw.
  ASSERT_GE(text.size(), peers.size());
  EXPECT_EQ(text.substr(text.size() - peers.size()), peers);
}

TEST(DefaultTexts, ByExactName) {
  EXPECT_EQ(default_agent_description("summariser"), "Condenses long content into a structured brief.");
  // The lookup is case-sensitive, so the capital letter leads to the generic text.
  EXPECT_EQ(default_agent_description("Summariser"), "Specialist helper agent.");
  EXPECT_EQ(default_sub_agent_usage_guidance("coder"), "");
  EXPECT_NE(default_sub_agent_usage_guidance("helper").find("remote registry"), std::string::npos);
  EXPECT_TRUE(has_tool({"fs", "Skill"}, "Skill"));
  EXPECT_FALSE(has_tool({"fs", "skill"}, "Skill"));
}

TEST(ModelForAgent, ErrorsNameTheAgentUnlessDeferred) {
  RuntimeAgentConfig a;
  a.name = "coder";
  a.params.provider = "nonsense";
  // Without deferral the error comes back at once, prefixed with the agent's name.
  auto m = make_model_for_agent(Context::background(), a);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("model agent \"coder\": llm: unknown provider", 0), 0u) << m.error().message();

  // With deferral the same bad provider still yields a usable model object, and the failure waits
  // for a request.
  auto deferred = model_for_agent(Context::background(), a, true);
  ASSERT_TRUE(deferred.ok());
  ASSERT_TRUE(*deferred);
  auto call = genai::collect(**deferred, Context::background(), genai::LLMRequest{}, false);
  EXPECT_FALSE(call.ok()) << "the construction error surfaces at the first call";
}

}  // namespace
}  // namespace ruvak::agent
