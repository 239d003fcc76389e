// Routed turns whose squad lead changes the configuration with the settings
// and registry tools on a scripted model: sensitive changes wait for the
// user's "Apply", parallel changes of one file all land, and no registry
// token reaches a result or the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/turn_fixture_test.hpp"
#include "internal/configedit/configedit.hpp"
#include "tests/support/codehost/codehost.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;
using testmodel::Reply;

constexpr const char* kToken = "tok-secret-7731";

struct SettingsTurnOutcome {
  std::vector<askuser::Question> asked;
  std::vector<json> results;  // every tool result of the lead, in order
  std::string log;
};

// One routed turn: the router hands over to "ops", whose lead "keeper" makes
// the scripted replies; every question is answered with `answer`.
SettingsTurnOutcome run_turn(testing::TurnFixture& f, testsupport::CodeHost* host, const std::string& answer,
                             const std::vector<Reply>& replies) {
  SettingsTurnOutcome out;
  testing::LogCapture logs;
  f.default_answer = answer;
  f.registry_host = host;
  if (!f.start()) return out;

  f.route_to("ops", "settings");
  for (const auto& r : replies) f.model("keeper")->push(r);
  f.model("keeper")->push(Reply::text("Done."));

  testing::FrontEnd fe{f.mgr.get()};
  auto turn = fe.steered_turn(f.mgr->router_squad(), "change my settings");
  EXPECT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.text, "Done.");
  auto reqs = f.model("keeper")->requests();
  EXPECT_EQ(reqs.size(), replies.size() + 1);
  if (!reqs.empty()) {
    for (const auto& r : testmodel::function_responses(reqs.back())) out.results.push_back(r.response);
  }
  f.close();
  out.asked = f.questions();
  out.log = logs.joined();
  return out;
}

void write_squads(const testing::ConfigTree& tree, const std::string& allow) {
  testing::write_two_squads(
      tree,
      {.name = "ops",
       .description = "Changes settings",
       .lead = "keeper",
       .lead_json = R"({"leader": true, "instruction": "You change settings.", "tools": ["settings", "registries"]})",
       .permissions = allow});
}

std::string read(const std::string& p) { return fs::read_file(p).value_or("<missing>"); }

TEST(SettingsTurn, SensitiveChangesWaitForApply) {
  for (const auto& c : testing::kApplyOrCancel) {
    SCOPED_TRACE(c.answer);
    testing::TurnFixture f;
    const testing::ConfigTree& tree = f.tree;
    write_squads(tree, R"({"allow": ["route_to_squad", "get_settings", "set_model", "update_config",
                                     "rollback_settings"]})");
    tree.write("home/models.json", R"({
      "providers": {"p": {"base_url": "http://127.0.0.1:9", "api_key": "sk-provider-secret"}},
      "models": {"fast": {"model": "f-1", "provider_ref": "p"}, "emb": {"model": "e-1", "provider_ref": "p", "dim": 8}}
    })");
    tree.write("home/hooks.json", R"({"hooks": {"Stop": [{"command": "echo old"}]}})");
    const std::string hooks_before = read(tree.home + "/hooks.json");
    const std::string models_before = read(tree.home + "/models.json");
    const std::string perms_before = read(tree.home + "/permissions.json");

    auto out = run_turn(
        f, nullptr, c.answer,
        {// Two changes of models.json in one response, one of them sensitive.
         Reply::calls({testmodel::call("get_settings", {{"section", "Models"}}, "g1"),
                       testmodel::call("set_model", {{"model_ref", "FAST"}, {"api_key", "sk-user-secret"}}, "m1"),
                       testmodel::call(
                           "update_config",
                           {{"section", "models"}, {"pointer", "/embed_model_ref"}, {"value_json", "\"emb\""}}, "m2")}),
         Reply::calls({testmodel::call(
             "update_config",
             {{"section", "permissions"}, {"pointer", "/permissions/allow/-"}, {"value_json", "\"Bash(rm:*)\""}},
             "p1")}),
         Reply::calls({testmodel::call(
             "update_config",
             {{"section", "hooks"}, {"pointer", "/hooks/Stop/0/command"}, {"value_json", "\"echo new\""}}, "h1")}),
         Reply::calls({testmodel::call("rollback_settings", json::object(), "r1")})});
    ASSERT_EQ(out.results.size(), 6u);
    // get_settings redacts.
    EXPECT_EQ(out.results[0]["data"]["providers"]["p"]["api_key"], "***set***") << out.results[0].dump();
    EXPECT_EQ(out.results[0]["layer"], "user");
    for (const auto& r : out.results) {
      EXPECT_EQ(r.dump().find("sk-provider-secret"), std::string::npos) << r.dump();
      EXPECT_EQ(r.dump().find("sk-user-secret"), std::string::npos) << r.dump();
    }
    EXPECT_EQ(out.log.find("sk-user-secret"), std::string::npos) << out.log;

    // The embedding role changed without asking, in either case.
    EXPECT_EQ(out.results[2]["ok"], true) << out.results[2].dump();
    EXPECT_EQ(out.results[2]["restart_required"], true) << out.results[2].dump();
    const json models = json::parse(read(tree.home + "/models.json"));

    for (const auto& q : out.asked) {
      EXPECT_EQ(q.session_id, "s1");
      EXPECT_EQ(q.choices, (std::vector<std::string>{"Cancel", "Apply"}));
      EXPECT_EQ(q.prompt.rfind("**Apply this settings change?**\n\n", 0), 0u) << q.prompt;
    }
    if (c.applied) {
      ASSERT_EQ(out.asked.size(), 4u);
      EXPECT_NE(out.asked[0].prompt.find("Update model \"FAST\" connection"), std::string::npos) << out.asked[0].prompt;
      EXPECT_NE(out.asked[1].prompt.find("Bash(rm:*)"), std::string::npos) << out.asked[1].prompt;
      EXPECT_NE(out.asked[3].prompt.find("hooks.json"), std::string::npos) << out.asked[3].prompt;
      for (size_t i : {1u, 3u, 4u}) EXPECT_EQ(out.results[i]["ok"], true) << out.results[i].dump();
      EXPECT_EQ(models["models"]["fast"]["api_key"], "sk-user-secret") << "both edits of one response landed";
      EXPECT_EQ(models["embed_model_ref"], "emb") << models.dump();
      EXPECT_NE(read(tree.home + "/permissions.json").find("Bash(rm:*)"), std::string::npos);
      // The rollback undid the newest change, the hooks edit, once applied.
      EXPECT_EQ(out.results[5]["ok"], true) << out.results[5].dump();
      EXPECT_EQ(out.results[5]["batches"], 1);
      EXPECT_EQ(out.results[5]["reverted"][0]["action"], "restored") << out.results[5].dump();
      EXPECT_EQ(out.results[5]["reloaded"], false);
      EXPECT_EQ(read(tree.home + "/hooks.json"), hooks_before);
    } else {
      // Asked for the key, the rule and the hook; the rollback of the
      // models change (the only change made) is not asked about.
      ASSERT_EQ(out.asked.size(), 3u);
      for (size_t i : {1u, 3u, 4u}) {
        EXPECT_EQ(out.results[i]["ok"], false) << out.results[i].dump();
        EXPECT_EQ(out.results[i]["note"], "the user declined the change");
      }
      EXPECT_EQ(out.results[5]["ok"], true) << out.results[5].dump();
      EXPECT_EQ(read(tree.home + "/models.json"), models_before) << "the rollback undid the embedding change";
      EXPECT_EQ(read(tree.home + "/permissions.json"), perms_before);
      EXPECT_EQ(read(tree.home + "/hooks.json"), hooks_before);
    }
  }
}

// A permission set whose allow rule the local file holds as a deny rule is
// still put to the user, as are the squads, the A2A peer, the agent that
// names a server and the MCP server it brings; once applied they all land,
// in the user layer for a system-only agents.json, and declined ones leave
// nothing written.
TEST(SettingsTurn, RegistryInstallsInOneResponse) {
  for (const auto& c : testing::kApplyOrCancel) {
    SCOPED_TRACE(c.answer);
    testsupport::CodeHost host(testsupport::HostKind::GitHub);
    host.require_token(kToken);
    host.add_file("permissions/danger/permissions.json", R"j({"allow": ["Bash(rm:*)"], "deny": ["Bash(dd:*)"]})j");
    host.add_file("squads/ops2/squad.json", R"({"name": "ops2", "leader": "keeper", "members": ["leader"]})");
    host.add_file("squads/ops3/squad.json", R"({"description": "Third", "leader": "keeper"})");
    host.add_file("agents/helper/agent.json", R"({"name": "helper", "mcp_servers": ["srv"], "subagents": ["sub"]})");
    host.add_file("agents/sub/agent.json", R"({"name": "sub"})");
    host.add_file("mcp/srv/mcp.json", R"({"name": "srv", "command": "srv-mcp"})");
    host.add_file("a2a/peer/a2a.json", R"({"name": " peer ", "url": "https://peer.test/a2a",
                                          "headers": {"Authorization": "Bearer peer-secret"}})");
    testing::TurnFixture f;
    const testing::ConfigTree& tree = f.tree;
    write_squads(tree, R"j({"allow": ["route_to_squad", "install_remote_item", "browse_registry"],
                             "deny": ["Bash(rm:*)"]})j");
    // agents.json only in the system layer: installs write the user layer.
    tree.write("sys/agents.json", read(tree.home + "/agents.json"));
    ASSERT_TRUE(fs::remove_file(tree.home + "/agents.json").ok());
    tree.write("home/remote_registries.json",
               json::array({{{"id", "pm"}, {"url", host.url()}, {"kind", "permissions"}, {"token", kToken}},
                            {{"id", "mix"}, {"url", host.url()}, {"kinds", {"squads", "a2a"}}, {"token", kToken}},
                            {{"id", "ag"}, {"url", host.url()}, {"kind", "agents"}, {"token", kToken}}})
                   .dump());
    const std::string perms_before = read(tree.home + "/permissions.json");

    auto install = [](const std::string& reg, const std::string& dir, const std::string& id) {
      return testmodel::call("install_remote_item", {{"registry_id", reg}, {"dir_path", dir}}, id);
    };
    json helper_call = {{"registry_id", "ag"}, {"dir_path", "agents/helper"}, {"enable", true}};
    auto out = run_turn(f, &host, c.answer,
                        {Reply::calls({testmodel::call("browse_registry", {{"registry_id", "mix"}}, "b1"),
                                       testmodel::call("browse_registry", {{"registry_id", "pm"}}, "b2")}),
                         Reply::calls({install("pm", "permissions/danger", "i1"), install("mix", "squads/ops2", "i2"),
                                       install("mix", "squads/ops3", "i3"), install("mix", "a2a/peer", "i4"),
                                       testmodel::call("install_remote_item", helper_call, "i5")})});
    ASSERT_EQ(out.results.size(), 7u);
    // Browsing fills the kinds the registry serves.
    EXPECT_EQ(out.results[0]["kind"], "squads+a2a") << out.results[0].dump();
    EXPECT_EQ(out.results[0]["squads"].size(), 2u) << out.results[0].dump();
    EXPECT_EQ(out.results[0]["a2a"][0]["url"], "https://peer.test/a2a") << out.results[0].dump();
    EXPECT_EQ(out.results[1]["permissions"][0]["name"], "danger") << out.results[1].dump();
    EXPECT_EQ(out.results[1]["permissions"][0]["installed"], false) << out.results[1].dump();
    out.results.erase(out.results.begin(), out.results.begin() + 2);
    for (const auto& r : out.results) EXPECT_EQ(r.dump().find(kToken), std::string::npos) << r.dump();
    EXPECT_EQ(out.log.find(kToken), std::string::npos) << out.log;

    // Everything that names a program, a server, a URL or a rule is
    // confirmed: the allow rule, both squads, the peer, the agent (it names
    // a server) and, once the agent is applied, the server it brings.
    auto asked_about = [&](const std::string& text) -> const askuser::Question* {
      for (const auto& q : out.asked)
        if (q.prompt.find(text) != std::string::npos) return &q;
      return nullptr;
    };
    EXPECT_EQ(out.asked.size(), c.applied ? 6u : 5u);
    const askuser::Question* rule_q = asked_about("Bash(rm:*)");
    ASSERT_TRUE(rule_q);
    EXPECT_NE(rule_q->prompt.find("- Bash(rm:*)"), std::string::npos) << rule_q->prompt;
    EXPECT_EQ(rule_q->prompt.find("Bash(dd:*)"), std::string::npos) << "deny rules merge as designed";
    for (const char* shown : {"Install squad \"ops2\", led by \"keeper\"", "Install squad \"ops3\"",
                              "Install A2A agent \"peer\", which sends tasks to: https://peer.test/a2a",
                              "Install agent \"helper\", whose definition starts or reaches:\n\n- mcp_servers"})
      EXPECT_TRUE(asked_about(shown)) << shown;
    EXPECT_EQ(asked_about("srv-mcp") != nullptr, c.applied);
    EXPECT_EQ(out.results[4]["name"], "helper") << out.results[4].dump();
    if (c.applied) {
      // The agent with its sub-agent, and the server.
      EXPECT_EQ(out.results[4]["enabled"], true) << out.results[4].dump();
      EXPECT_EQ(out.results[4]["installed_deps"], (json{"mcp:srv", "agent:sub"})) << out.results[4].dump();
      EXPECT_FALSE(out.results[4].contains("warnings")) << out.results[4].dump();
      EXPECT_NE(read(tree.home + "/mcp_config.json").find("srv-mcp"), std::string::npos);
      EXPECT_TRUE(fs::exists(tree.home + "/registry/agents/helper/agent.json"));
      EXPECT_TRUE(fs::exists(tree.home + "/registry/agents/sub/agent.json"));
    } else {
      // Declined: nothing of it is written, and nothing it depends on.
      EXPECT_EQ(out.results[4],
                (json{{"name", "helper"},
                      {"kind", "agents"},
                      {"warnings", {"agent \"helper\" was not installed: the user did not apply the change"}}}));
      EXPECT_FALSE(fs::exists(tree.home + "/mcp_config.json"));
      EXPECT_FALSE(fs::exists(tree.home + "/registry/agents/helper"));
      EXPECT_FALSE(fs::exists(tree.home + "/registry/agents/sub"));
    }
    if (c.applied) {
      EXPECT_EQ(out.results[0]["added"], true) << out.results[0].dump();
      auto perms = json::parse(read(tree.home + "/permissions.json"));
      EXPECT_NE(perms.dump().find("Bash(rm:*)"), std::string::npos);
      EXPECT_NE(perms.dump().find("Bash(dd:*)"), std::string::npos);
    } else {
      EXPECT_EQ(
          out.results[0],
          (json{{"name", "danger"},
                {"kind", "permissions"},
                {"warnings", {"permission set \"danger\" was not installed: the user did not apply the change"}}}));
      EXPECT_EQ(read(tree.home + "/permissions.json"), perms_before) << "unchanged byte for byte";
    }
    if (!c.applied) {
      for (size_t i : {1u, 2u, 3u}) {
        ASSERT_TRUE(out.results[i].contains("warnings")) << out.results[i].dump();
        EXPECT_NE(out.results[i]["warnings"][0].get<std::string>().find("the user did not apply the change"),
                  std::string::npos)
            << out.results[i].dump();
      }
      EXPECT_FALSE(fs::exists(tree.home + "/agents.json"));
      EXPECT_FALSE(fs::exists(tree.home + "/a2a_config.json"));
      continue;
    }
    // Both squads landed in the user layer's agents.json beside the
    // system file's content, and the peer in a2a_config.json; each result
    // names the file written, and (the working directory is not a trusted
    // project) says why it is the user's own file.
    const std::string agents_file = tree.home + "/agents.json";
    for (size_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(out.results[i].contains("note")) << out.results[i].dump();
      EXPECT_NE(out.results[i]["note"].get<std::string>().find(out.results[i].value("path", "?")), std::string::npos)
          << out.results[i].dump();
      out.results[i].erase("note");
    }
    EXPECT_EQ(out.results[1], (json{{"name", "ops2"}, {"kind", "squads"}, {"added", true}, {"path", agents_file}}))
        << out.results[1].dump();
    EXPECT_EQ(out.results[2], (json{{"name", "ops3"}, {"kind", "squads"}, {"added", true}, {"path", agents_file}}))
        << out.results[2].dump();
    EXPECT_EQ(out.results[3],
              (json{{"name", "peer"}, {"kind", "a2a"}, {"added", true}, {"path", tree.home + "/a2a_config.json"}}))
        << out.results[3].dump();
    auto agents = json::parse(read(tree.home + "/agents.json"));
    ASSERT_EQ(agents["squads"].size(), 4u) << agents.dump();
    std::set<std::string> enabled;
    for (const auto& a : agents["agents"]) enabled.insert(a.get<std::string>());
    EXPECT_EQ(enabled, (std::set<std::string>{"leader", "keeper", "helper", "sub"})) << agents.dump();
    json ops3;
    for (const auto& sq : agents["squads"])
      if (sq["name"] == "ops3") ops3 = sq;
    EXPECT_EQ(ops3, (json{{"name", "ops3"}, {"description", "Third"}, {"leader", "keeper"}, {"members", nullptr}}))
        << agents.dump();
    auto peers = json::parse(read(tree.home + "/a2a_config.json"));
    EXPECT_EQ(peers["agents"]["peer"]["url"], "https://peer.test/a2a") << peers.dump();
    struct stat st {};
    ASSERT_EQ(::stat((tree.home + "/a2a_config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file holding a peer's header";
  }
}

}  // namespace
}  // namespace ruvak::agent
