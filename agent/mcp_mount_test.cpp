// How agents mount MCP servers and remote A2A agents.
#include <gtest/gtest.h>

#include "agent/build_toolsets.hpp"
#include "base/log.hpp"
#include "internal/mcp/inputs.hpp"
#include "internal/mcp/pool.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::agent {
namespace {

std::shared_ptr<mcp::Handle> handle(const std::string& name) {
  return std::make_shared<mcp::Handle>(mcp::Handle{name, nullptr, name + "-key"});
}

TEST(McpMount, FilterHandlesByTheAgentsServerNames) {
  auto shared = handle("alpha");  // "alpha" and "beta" share one transport
  auto other = handle("gamma");
  McpHandles in{{shared, shared, other}, {"alpha", "beta", "gamma"}};
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    Names servers;
    std::vector<std::shared_ptr<mcp::Handle>> want;
    Names names;
    std::vector<Names> selected_as;  // every name that selected each handle
  };
  const std::vector<Case> cases = {
      {"either name of a shared transport", {"beta"}, {shared}, {"beta"}, {{"beta"}}},
      {"both names give the handle once", {"BETA", " alpha "}, {shared}, {"alpha"}, {{"alpha", "beta"}}},
      {"handle order kept", {"gamma", "alpha"}, {shared, other}, {"alpha", "gamma"}, {{"alpha"}, {"gamma"}}},
      {"blank and unknown names", {" ", "delta"}, {}, {}, {}},
      {"no names", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = filter_mcp_handles(in, c.servers);
    EXPECT_EQ(got.handles, c.want) << c.name;
    EXPECT_EQ(got.names, c.names) << c.name;
    EXPECT_EQ(got.selected_as, c.selected_as) << c.name;
  }
  EXPECT_TRUE(filter_mcp_handles(McpHandles{}, {"alpha"}).handles.empty());
}

TEST(McpMount, OwnConfigurationIsAcquiredAndMounted) {
  testsupport::TempHome home;
  const std::string own = home.write(home.root() + "/own_mcp.json",
                                     R"({"servers":{"mine":{"command":"srv-mine"},"unused":{"command":"srv-other"}}})");
  auto pool = std::make_shared<mcp::Pool>(std::make_shared<mcp::InputResolver>(nullptr));
  RuntimeSettings settings;
  settings.mcp_config_path = home.root() + "/mcp_config.json";
  RuntimeAgentConfig a;
  a.name = "worker";
  a.tools = {"mcp"};
  a.mcp_servers = {"Mine"};
  a.mcp_config_path = own;
  std::vector<std::shared_ptr<mcp::Handle>> kept;
  McpHandles squad{{handle("squad-server")}, {"squad-server"}};
  ToolGroupInputs in{&settings, false, home.env(), nullptr, pool, &squad, &kept};
  auto got = tools_for_agent_config(Context(), a, in);
  // Both servers of the file are acquired and kept for release; the named one is mounted.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(pool->refcount(kept[0]->key), 1);
  ASSERT_EQ(got.toolsets.size(), 1u);
  EXPECT_EQ(got.toolsets[0]->name(), kept[0]->toolset->name());
  EXPECT_EQ(got.mcp_servers, std::vector<std::string>{"mine"});
  EXPECT_EQ(got.instruction_addon, mcp::build_loader_protocol({"mine"}) + "\n");
  for (const auto& h : kept) pool->release(h);

  // The settings' own file is the squad's: nothing more is acquired.
  a.mcp_config_path = settings.mcp_config_path;
  kept.clear();
  auto squad_only = tools_for_agent_config(Context(), a, in);
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(squad_only.toolsets.empty());  // "Mine" is not among the squad's servers
  // "mcp" listed without server names mounts nothing and adds no section.
  a.mcp_servers.clear();
  EXPECT_EQ(tools_for_agent_config(Context(), a, in).instruction_addon, "");
}

TEST(A2AMount, RemoteAgentsToolsAndSection) {
  testsupport::TempHome home;
  home.write(testsupport::Layer::User, "a2a_config.json", R"({"agents":{
    "code reviewer!": {"url": "http://a/", "description": " Reviews code. "},
    "code reviewer?": {"url": "http://b/"},
    "planner": {"url": "http://c/"},
    "no-address": {"url": " "}
  }})");
  RuntimeSettings settings;
  settings.a2a_config_path = home.dir(testsupport::Layer::User) + "/a2a_config.json";
  RuntimeAgentConfig a;
  a.name = "lead";
  a.tools = {"Read"};
  a.a2a_agents = {" code reviewer! ", "ghost", "code reviewer?", "no-address", "planner"};
  ToolGroupInputs in{&settings, false, home.env()};

  log::Capture logs;
  auto got = tools_for_agent_config(Context(), a, in);
  // Two remote agents whose names sanitise alike: only the first is mounted.
  EXPECT_EQ(tool_names(got.tools), (std::vector<std::string>{"Read", "a2a_code_reviewer_", "a2a_planner"}));
  const std::string log_text = logs.text();
  EXPECT_NE(log_text.find("\"code reviewer!\" and \"code reviewer?\""), std::string::npos) << log_text;
  const std::string& addon = got.instruction_addon;
  EXPECT_EQ(addon.rfind("\n# Remote A2A Agents\n\n", 0), 0u);
  EXPECT_NE(addon.find("Available peers:\n- tool `a2a_code_reviewer_` → remote agent \"code reviewer!\" at http://a/ — "
                       "Reviews code.\n"),
            std::string::npos);
  EXPECT_NE(addon.find("- tool `a2a_no-address` → remote agent \"no-address\" at   — no description\n"),
            std::string::npos);
  EXPECT_EQ(addon.back(), '\n');
  EXPECT_EQ(addon.find("ghost"), std::string::npos);

  // Without a configuration path in the settings, nothing is added.
  settings.a2a_config_path.clear();
  auto none = tools_for_agent_config(Context(), a, in);
  EXPECT_EQ(tool_names(none.tools), std::vector<std::string>{"Read"});
  EXPECT_EQ(none.instruction_addon, "");
  // Only unknown names: no tool and no section.
  settings.a2a_config_path = "set";
  a.a2a_agents = {"ghost"};
  auto unknown = tools_for_agent_config(Context(), a, in);
  EXPECT_EQ(unknown.instruction_addon, "");
}

}  // namespace
}  // namespace ruvak::agent
