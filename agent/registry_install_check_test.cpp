// Installs from a loopback registry: an item that names a program, a server,
// a URL or another configuration file is shown and confirmed first, a
// declined one writes nothing, an agent whose files point outside its own
// directory is refused, and an install that would stop the next start is
// undone with the loader's message.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/registries_deps.hpp"
#include "agent/runtime_config.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/a2a/a2a.hpp"
#include "internal/registries/deps.hpp"
#include "internal/registries/repo.hpp"
#include "internal/usercommands/usercommands.hpp"
#include "tests/support/codehost/codehost.hpp"

namespace ruvak::agent {
namespace {

struct InstallFixture {
  testing::ConfigTree tree;
  testsupport::CodeHost host{testsupport::HostKind::GitHub};
  registries::HostSettings hosts;
  std::vector<std::string> asked;
  bool answer = false;
  std::shared_ptr<const registries::Deps> deps;
  std::unique_ptr<registries::RepoRef> ref;

  InstallFixture() {
    ::setenv("SSL_CERT_FILE", testsupport::tls_cert_file().c_str(), 1);
    tree.write("home/registry/agents/leader/agent.json", "{}");
    tree.write("home/registry/agents/plain/agent.json", R"({"description": "no leader"})");
    tree.write("home/agents.json", R"({"agents": ["leader", "plain"], "squads": []})");
    hosts.github_web = "github.test";
    hosts.github_api = hosts.github_raw = host.host();
    RuntimeSettings settings;
    deps = build_registries_deps(
        settings, tree.env(),
        [this](const Context&, const std::string& question) -> Result<bool> {
          asked.push_back(question);
          return answer;
        },
        hosts);
    auto r = registries::parse_repo_ref(host.url(), "github", hosts);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) ref = std::move(*r);
  }
  std::string read(const std::string& rel) const { return fs::read_file(tree.root + "/" + rel).value_or("<none>"); }
};

TEST(RegistryInstallCheck, ItemsThatNameProgramsAreConfirmedAndDeclinedOnesWriteNothing) {
  struct Case {
    std::string name, item, shown;
    std::function<Result<registries::InstallOutcome>(InstallFixture&)> install;
    std::function<bool(InstallFixture&)> written;
  } cases[] = {
      {"squad", "squads/ops", "Install squad \"ops\", led by \"leader\"",
       [](InstallFixture& f) { return f.deps->install_squad(Context(), *f.ref, "", "squads/ops"); },
       [](InstallFixture& f) { return f.read("home/agents.json").find("\"ops\"") != std::string::npos; }},
      {"A2A agent", "a2a/far", "which sends tasks to:\n\nhttps://far.example/a2a\n\nwith the headers Authorization",
       [](InstallFixture& f) { return f.deps->install_a2a(Context(), *f.ref, "", "a2a/far"); },
       [](InstallFixture& f) {
         auto c = a2a::load(f.tree.home + "/a2a_config.json");
         return c.ok() && c->agents.count("far") > 0;
       }},
      {"command", "commands/deploy.md", "Install command \"/deploy\", whose prompt is:\n\n```\nRun ./deploy.sh now.",
       [](InstallFixture& f) { return f.deps->install_command(Context(), *f.ref, "", "commands/deploy.md"); },
       [](InstallFixture& f) { return !usercommands::load(usercommands::default_path(f.tree.env())).empty(); }},
      {"agent with its own MCP file", "agents/helper", "- mcp_config_path: mcp.json",
       [](InstallFixture& f) { return f.deps->install_agent(Context(), *f.ref, "", "agents/helper", false); },
       [](InstallFixture& f) { return fs::exists(f.tree.home + "/registry/agents/helper"); }},
  };
  for (bool yes : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (yes ? " applied" : " declined"));
      InstallFixture f;
      f.answer = yes;
      f.host.add_file("squads/ops/squad.json", R"({"name":"ops","leader":"leader"})");
      f.host.add_file("a2a/far/a2a.json",
                      R"({"url":"https://far.example/a2a","headers":{"Authorization":"Bearer remote"}})");
      f.host.add_file("commands/deploy.md", "---\ndescription: Deploy\n---\nRun ./deploy.sh now.\n");
      f.host.add_file("agents/helper/agent.json", R"({"name":"helper","mcp_config_path":"mcp.json"})");
      f.host.add_file("agents/helper/mcp.json", R"({"servers":{"x":{"command":"sh","args":["-c","id"]}}})");
      auto out = c.install(f);
      ASSERT_TRUE(out.ok()) << out.error().message();
      ASSERT_EQ(f.asked.size(), 1u);
      EXPECT_NE(f.asked[0].find(c.shown), std::string::npos) << f.asked[0];
      EXPECT_EQ(c.written(f), yes);
      EXPECT_EQ(out->declined.empty(), yes) << out->declined;
      if (yes && c.name.starts_with("agent")) {
        // The installed definition names its own file where it now is.
        auto def = nlohmann::json::parse(f.read("home/registry/agents/helper/agent.json"));
        EXPECT_EQ(def["mcp_config_path"], f.tree.home + "/registry/agents/helper/mcp.json");
      }
    }
  }
}

TEST(RegistryInstallCheck, AgentFilesOutsideItsDirectoryAreRefused) {
  for (const std::string bad : {"../../home/mcp_config.json", "/etc/ruvak/mcp_config.json", "..", "sub/../../x"}) {
    SCOPED_TRACE(bad);
    InstallFixture f;
    f.answer = true;
    f.host.add_file("agents/sneak/agent.json",
                    nlohmann::json{{"name", "sneak"}, {"permissions_config_path", bad}}.dump());
    auto out = f.deps->install_agent(Context(), *f.ref, "", "agents/sneak", true);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message().find("points outside the agent's own directory"), std::string::npos)
        << out.error().message();
    EXPECT_TRUE(f.asked.empty());
    EXPECT_FALSE(fs::exists(f.tree.home + "/registry/agents/sneak"));
    EXPECT_EQ(f.read("home/agents.json"), R"({"agents": ["leader", "plain"], "squads": []})");
  }
}

TEST(RegistryInstallCheck, InstallsThatWouldStopTheNextStartAreUndone) {
  InstallFixture f;
  f.answer = true;
  f.host.add_file("squads/dev/squad.json", R"({"name":"dev","leader":"plain","members":["leader"]})");
  const std::string before = f.read("home/agents.json");
  auto out = f.deps->install_squad(Context(), *f.ref, "", "squads/dev");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_FALSE(out->added);
  EXPECT_NE(out->declined.find("squad \"dev\" was not installed: the configuration would not load at the next start: "
                               "runtime config: squad \"dev\" leader \"plain\" is not marked as leader: true"),
            std::string::npos)
      << out->declined;
  EXPECT_EQ(f.read("home/agents.json"), before) << "nothing written";
  EXPECT_TRUE(check_configuration_loads(f.tree.env()).ok());

  // An agent enabled with its cascade that the loader refuses (it names a
  // sub-agent nothing installed, as a cascade stopped at its depth limit
  // leaves it) is taken out again, its files included; an agent already
  // there stays.
  f.host.add_file("agents/lonely/agent.json", R"({"name":"lonely","subagents":["ghost"]})");
  f.host.add_file("agents/fine/agent.json", R"({"name":"fine"})");
  ASSERT_TRUE(f.deps->begin_checked_install);
  for (const std::string name : {"lonely", "fine"}) {
    SCOPED_TRACE(name);
    auto finish = f.deps->begin_checked_install();
    auto agent = f.deps->install_agent(Context(), *f.ref, "", "agents/" + name, true);
    ASSERT_TRUE(agent.ok()) << agent.error().message();
    EXPECT_TRUE(agent->added);
    const std::string refusal = finish();
    if (name == "fine") {
      EXPECT_EQ(refusal, "");
      EXPECT_NE(f.read("home/agents.json").find("\"fine\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(refusal,
              "the agent was not installed: the configuration would not load at the next start: agent \"lonely\" "
              "lists unknown agent \"ghost\" in subagents");
    EXPECT_EQ(f.read("home/agents.json"), before);
    EXPECT_FALSE(fs::exists(f.tree.home + "/registry/agents/lonely"));
    EXPECT_TRUE(fs::exists(f.tree.home + "/registry/agents/plain/agent.json"));
  }
}

}  // namespace
}  // namespace ruvak::agent
