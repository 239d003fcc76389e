// The settings tools check every configuration write with the loader the
// next start uses: a write it would refuse is undone and answered with its
// message.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/runtime_config.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/settings/settings.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {
namespace {

class YesConfirmer : public settings::Confirmer {
 public:
  Result<bool> confirm(const Context&, const std::string&, const std::string&) override { return true; }
};

Result<nlohmann::json> run_settings_tool(const paths::Env& env, const std::string& tool, const nlohmann::json& args) {
  settings::Deps d{[] { return false; }, env, configuration_start_check(env)};
  for (auto& t : settings::new_tools(d)) {
    if (t->name() != tool) continue;
    runtime::InvocationContext inv;
    inv.ctx = steer::with_steer_session(Context(), "s1");
    runtime::ToolContext tc(inv, "");
    return t->run(tc, args);
  }
  return Error("no tool " + tool);
}

nlohmann::json call_settings_tool(const paths::Env& env, const std::string& tool, const nlohmann::json& args) {
  auto r = run_settings_tool(env, tool, args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : nlohmann::json();
}

TEST(ConfigWriteCheck, EditsThatWouldStopTheNextStartAreRefused) {
  settings::set_confirmer(std::make_shared<YesConfirmer>());
  testing::ConfigTree t;
  t.write("home/registry/agents/leader/agent.json", "{}");
  t.write("home/registry/agents/plain/agent.json", R"({"description": "not a leader"})");
  t.write("home/registry/agents/boss/agent.json", R"({"leader": true})");
  const std::string original = R"({"agents": ["leader", "plain", "boss"], "squads": []})";
  t.write("home/agents.json", original);
  const auto env = t.env();
  ASSERT_TRUE(check_configuration_loads(env).ok());

  struct Case {
    std::string name, section, pointer, value, refusal;  // refusal "": written
  } cases[] = {
      {"squad led by an agent not marked leader", "squads", "/squads/-", R"({"name":"dev","leader":"plain"})",
       "runtime config: squad \"dev\" leader \"plain\" is not marked as leader: true"},
      {"an agent with no definition", "agents", "/agents/-", "\"ghost\"", "agent \"ghost\" not found"},
      {"squad led by a leader", "squads", "/squads/-", R"({"name":"ops","leader":"boss"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = fs::read_file(t.home + "/agents.json").value_or("<none>");
    auto out = call_settings_tool(env, "update_config",
                                  {{"section", c.section}, {"pointer", c.pointer}, {"value_json", c.value}});
    if (c.refusal.empty()) {
      EXPECT_EQ(out["ok"], true) << out.dump();
      EXPECT_TRUE(check_configuration_loads(env).ok());
      continue;
    }
    EXPECT_EQ(out["ok"], false) << out.dump();
    const std::string note = out.value("note", "");
    EXPECT_TRUE(note.starts_with("not written: the configuration would not load at the next start: ")) << note;
    EXPECT_NE(note.find(c.refusal), std::string::npos) << note;
    EXPECT_EQ(fs::read_file(t.home + "/agents.json").value_or("<none>"), before) << "nothing written";
    EXPECT_TRUE(check_configuration_loads(env).ok());
  }
  settings::set_confirmer(nullptr);
}

// Every file and directory below `root` (the change history's own directory
// left out), with the files' bytes.
std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (rel == "home/logs" || rel.starts_with("home/logs/")) continue;
    out[rel] = it->is_directory() ? "<dir>" : fs::read_file(it->path().string()).value_or("<unreadable>");
  }
  return out;
}

std::vector<std::string> history_ids() {
  std::vector<std::string> out;
  for (const auto& c : configedit::history()) out.push_back(c.id);
  return out;
}

// A configuration tree with the change history on and every change
// confirmed: "leader", "plain" (not a leader) and "boss" (a leader) in the
// user layer, "helper" in the system layer only, all enabled, and the squad
// "ops" led by "boss".
class ConfigWriteTree {
 public:
  explicit ConfigWriteTree(const std::string& squads = R"([{"name": "ops", "leader": "boss"}])") {
    settings::set_confirmer(std::make_shared<YesConfirmer>());
    configedit::enable_history(t.home + "/logs/" + configedit::kHistoryFileName);
    t.write("home/registry/agents/leader/agent.json", "{}");
    t.write("home/registry/agents/plain/agent.json", R"({"description": "not a leader"})");
    t.write("home/registry/agents/plain/instruction.md", "Plain words.\n");
    t.write("home/registry/agents/boss/agent.json", R"({"leader": true})");
    t.write("sys/registry/agents/helper/agent.json", R"({"description": "from the system"})");
    t.write("home/agents.json", R"({"agents": ["leader", "plain", "boss", "helper"], "squads": )" + squads + "}");
  }
  ~ConfigWriteTree() {
    configedit::enable_history("");
    settings::set_confirmer(nullptr);
  }
  ConfigWriteTree(const ConfigWriteTree&) = delete;
  ConfigWriteTree& operator=(const ConfigWriteTree&) = delete;

  paths::Env env() const { return t.env(); }
  std::string loader_message() const {
    Status st = check_configuration_loads(t.env());
    return st.ok() ? "" : st.error().message();
  }

  testing::ConfigTree t;
};

// What a case expects of a tool call: written, or refused with a text of
// the loader's message and everything below the tree as it was.
void expect_outcome(const ConfigWriteTree& tree, const nlohmann::json& out, const std::string& refusal,
                    const std::map<std::string, std::string>& files_before,
                    const std::vector<std::string>& ids_before) {
  if (refusal.empty()) {
    EXPECT_EQ(out["ok"], true) << out.dump();
    EXPECT_NE(history_ids(), ids_before) << "a write that stands is in the history";
    return;
  }
  EXPECT_EQ(out["ok"], false) << out.dump();
  const std::string note = out.value("note", "");
  EXPECT_TRUE(note.starts_with("not written: the configuration would not load at the next start: ")) << note;
  EXPECT_NE(note.find(refusal), std::string::npos) << note;
  EXPECT_EQ(files_below(tree.t.root), files_before) << "every file byte for byte, no directory left behind";
  EXPECT_EQ(history_ids(), ids_before) << "no history entry claims the refused write";
}

TEST(ConfigWriteCheck, SetAgentThatWouldStopTheNextStartIsRefused) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string refusal;  // "": written
  } cases[] = {
      {"a sub-agent nobody defined",
       {{"name", "plain"}, {"subagents", {"ghost"}}},
       "agent \"plain\" lists unknown agent \"ghost\" in subagents"},
      {"itself as its sub-agent",
       {{"name", "plain"}, {"subagents", {"plain"}}, {"description", "loops"}},
       "agent \"plain\" lists itself in subagents"},
      {"the squad's leader switched off",
       {{"name", "boss"}, {"enabled", false}},
       "runtime config: squad \"ops\" leader \"boss\" is not an enabled agent"},
      // The system agent's first user-layer directory would be made by the
      // write: it goes again.
      {"a model the catalogue lacks",
       {{"name", "helper"}, {"model_ref", "nope"}},
       "runtime config: agent \"helper\" references unknown model_ref \"nope\""},
      {"a description", {{"name", "helper"}, {"description", "changed"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigWriteTree tree;
    ASSERT_EQ(tree.loader_message(), "");
    const auto files = files_below(tree.t.root);
    const auto ids = history_ids();
    auto out = call_settings_tool(tree.env(), "set_agent", c.args);
    expect_outcome(tree, out, c.refusal, files, ids);
    EXPECT_EQ(tree.loader_message(), "");
  }
}

// A configuration that the next start already refuses (the squad "dev" is
// led by an agent not marked leader) may be repaired, or changed where the
// fault stays the same; a write that brings a fault of its own is refused.
TEST(ConfigWriteCheck, AnAlreadyRefusedConfigurationMayBeRepairedButNotMadeWorse) {
  const std::string kFault = "runtime config: squad \"dev\" leader \"plain\" is not marked as leader: true";
  struct Case {
    std::string name, tool;
    nlohmann::json args;
    std::string refusal;      // "": written
    std::string fault_after;  // the loader's message after a written case
  } cases[] = {
      {"the leader mended",
       "update_config",
       {{"section", "squads"}, {"pointer", "/squads/0/leader"}, {"value_json", "\"boss\""}},
       "",
       ""},
      {"the squad removed", "remove_config", {{"section", "squads"}, {"pointer", "/squads/0"}}, "", ""},
      {"another agent edited, the fault as it was",
       "set_agent",
       {{"name", "boss"}, {"description", "chief"}},
       "",
       kFault},
      {"a preference", "set_preference", {{"key", "locale"}, {"value", "fr"}}, "", kFault},
      {"a squad added beside it",
       "update_config",
       {{"section", "squads"}, {"pointer", "/squads/-"}, {"value_json", R"({"name": "ops2", "leader": "boss"})"}},
       "",
       kFault},
      {"a sub-agent loop in front of it",
       "set_agent",
       {{"name", "plain"}, {"subagents", {"plain"}}},
       "agent \"plain\" lists itself in subagents",
       ""},
      {"an agent without a definition",
       "update_config",
       {{"section", "agents"}, {"pointer", "/agents/-"}, {"value_json", "\"ghost\""}},
       "agent \"ghost\" not found",
       ""},
      {"the fault traded for another",
       "update_config",
       {{"section", "squads"}, {"pointer", "/squads/0/leader"}, {"value_json", "\"nobody\""}},
       "runtime config: squad \"dev\" leader \"nobody\" is not an enabled agent",
       ""},
      {"a model whose provider is unknown",
       "set_model",
       {{"model_ref", "m1"}, {"model", "x"}, {"provider_ref", "nope"}},
       "references unknown provider_ref \"nope\"",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigWriteTree tree(R"([{"name": "dev", "leader": "plain"}])");
    ASSERT_EQ(tree.loader_message(), kFault);
    const auto files = files_below(tree.t.root);
    const auto ids = history_ids();
    auto out = call_settings_tool(tree.env(), c.tool, c.args);
    expect_outcome(tree, out, c.refusal, files, ids);
    EXPECT_EQ(tree.loader_message(), c.refusal.empty() ? c.fault_after : kFault);
  }
}

TEST(ConfigWriteCheck, AnUndoThatWouldStopTheNextStartIsRefusedAndKept) {
  // The fault mended through the tools; undoing the mend would bring it back.
  ConfigWriteTree tree(R"([{"name": "dev", "leader": "plain"}])");
  auto mend = call_settings_tool(tree.env(), "update_config",
                                 {{"section", "squads"}, {"pointer", "/squads/0/leader"}, {"value_json", "\"boss\""}});
  ASSERT_EQ(mend["ok"], true) << mend.dump();
  ASSERT_EQ(tree.loader_message(), "");
  const auto files = files_below(tree.t.root);
  const auto ids = history_ids();

  auto out = call_settings_tool(tree.env(), "rollback_settings", nlohmann::json::object());
  EXPECT_EQ(out["ok"], false) << out.dump();
  EXPECT_EQ(out.value("note", ""),
            "not undone: the configuration would not load at the next start: runtime config: squad \"dev\" leader "
            "\"plain\" is not marked as leader: true");
  EXPECT_EQ(files_below(tree.t.root), files);
  EXPECT_EQ(history_ids(), ids) << "the mend can still be undone later";
  EXPECT_EQ(tree.loader_message(), "");

  // An undo that leaves a loading configuration goes through.
  auto edit = call_settings_tool(tree.env(), "set_agent", {{"name", "boss"}, {"description", "chief"}});
  ASSERT_EQ(edit["ok"], true) << edit.dump();
  out = call_settings_tool(tree.env(), "rollback_settings", nlohmann::json::object());
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(history_ids(), ids);
  EXPECT_EQ(tree.loader_message(), "");
}

// set_agent has no field that starts servers, reaches remote agents or reads
// another configuration file, so none of its changes needs the confirmation
// those keys get in the agents section: a call that names one is refused
// whole and writes nothing, while the same keys through the agents section
// are put to the user.
TEST(ConfigWriteCheck, ServerKeysOfAnAgentAreOnlySetWithConfirmation) {
  ConfigWriteTree tree;
  settings::set_confirmer(nullptr);  // nobody to ask: a confirmed change is not made
  const auto files = files_below(tree.t.root);
  for (const char* key : {"mcp_config_path", "permissions_config_path", "mcp_servers", "a2a_agents"}) {
    SCOPED_TRACE(key);
    nlohmann::json value =
        std::string(key).ends_with("_path") ? nlohmann::json("/tmp/other.json") : nlohmann::json::array({"github"});
    auto direct = run_settings_tool(tree.env(), "set_agent", {{"name", "plain"}, {"description", "x"}, {key, value}});
    ASSERT_FALSE(direct.ok()) << direct->dump();
    EXPECT_NE(direct.error().message().find(std::string("unknown field \"") + key + "\""), std::string::npos)
        << direct.error().message();

    auto section = call_settings_tool(tree.env(), "update_config",
                                      {{"section", "agents"},
                                       {"pointer", "/agents/-"},
                                       {"value_json", nlohmann::json{{"name", "plain"}, {key, value}}.dump()}});
    EXPECT_EQ(section["ok"], false) << section.dump();
    EXPECT_NE(section.value("note", "").find("requires confirmation"), std::string::npos) << section.dump();
    EXPECT_EQ(files_below(tree.t.root), files);
  }
}

}  // namespace
}  // namespace ruvak::agent
