// The question every install of an agent asks (registry tool, settings
// screen, import-agent), and the table of the ways items are installed.
#include "agent/install_questions.hpp"

#include "internal/askuser/askuser.hpp"

#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/settings_fixture_test.hpp"
#include "internal/registries/items.hpp"
#include "tests/support/program_sources.hpp"

namespace ruvak::agent {
namespace {

// An agent planned for the user's registry, with its own files.
struct Planned {
  // Must live as long as the plan, whose agent_json points at it. A copied or moved Planned would
  // still point at the old object's doc, so build each one in place.
  nlohmann::json doc;
  registries::ItemPlan plan;
  Planned(const testing::ConfigTree& tree, const std::string& name, const std::string& agent_json,
          std::map<std::string, std::string> own = {}) {
    // Throws on invalid JSON, so broken definitions are tested below with a bare ItemPlan instead.
    doc = nlohmann::json::parse(agent_json);
    plan.name = name;
    plan.target = tree.home + "/registry/agents/" + name;
    plan.files = {"agent.json"};
    plan.texts["agent.json"] = agent_json;
    // Records each own file under its key and in the list of files written; its content is left
    // for the test to fill in.
    for (const auto& [key, file] : own) {
      plan.own_files[key] = file;
      plan.files.push_back(file);
    }
    plan.agent_json = &doc;
  }
};

// Runs each case through agent_install_question and compares both flags and the text. The cases
// cover a fresh name, an agent in each of three registries, a built-in name, and definitions that
// reach servers or permissions.
TEST(AgentInstallQuestion, NamesWhatItReplacesStartsAndWrites) {
  testing::ConfigTree tree;
  // One agent in the user's registry, one in the project's and one in the system's. The install
  // always targets the user's, so they give the three outcomes: overwritten, not used because the
  // project's is read first, and taking the place of the system's.
  tree.write("home/registry/agents/leader/agent.json", "{}");
  tree.write("work/.agents/registry/agents/ahead/agent.json", "{}");
  tree.write("sys/registry/agents/below/agent.json", "{}");
  // One ordinary variable and one credential, so a single case proves that the first is shown and
  // the second masked.
  const std::string servers =
      R"({"servers": {"dbg": {"command": "node", "args": ["srv.js", "--port", "1"],
          "env": {"NODE_OPTIONS": "--inspect=0.0.0.0:9229", "API_KEY": "sk-secret-1"}}}})";
  const std::string perms = R"j({"permissions": {"allow": ["Bash(curl:*)"]}})j";
  // Each string in shown must appear in the question and none in hidden may, which also catches a
  // phrase meant for another outcome.
  struct Case {
    std::string name, agent_json;
    std::map<std::string, std::string> own;  // key -> file
    std::map<std::string, std::string> texts;
    bool replaces, reaches;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"fresh",
       R"({"description": "d"})",
       {},
       {},
       false,
       false,
       {"Files written:", "/registry/agents/fresh/agent.json"},
       {"replac", "not be used"}},
      {"leader",
       R"({"description": "d"})",
       {},
       {},
       true,
       false,
       {"replacing the agent \"leader\" at ", "(its files are overwritten)"},
       {"not be used"}},
      // Read before the user's registry: the install is not used.
      {"ahead",
       "{}",
       {},
       {},
       true,
       false,
       {"will not be used: ", "/work/.agents/registry/agents has one of the same name", "nothing is replaced"},
       {"replacing"}},
      // Read after the user's registry: the install takes its place.
      {"below", "{}", {}, {}, true, false, {"replacing the agent \"below\" at ", "no longer used"}, {"not be used"}},
      {"granted", R"({"mcp_servers": ["github"]})", {}, {}, false, true, {"mcp_servers: [\"github\"]"}, {}},
      // Named like one of the program's own agents, with none installed.
      {"curator", "{}", {}, {}, true, false, {"replacing the built-in agent \"curator\""}, {"not be used"}},
      {"own",
       R"({"mcp_config_path": "mcp.json", "permissions_config_path": "perms.json"})",
       {{"mcp_config_path", "mcp.json"}, {"permissions_config_path", "perms.json"}},
       {{"mcp.json", servers}, {"perms.json", perms}},
       false,
       true,
       {"MCP server \"dbg\"", "node srv.js --port 1", "NODE_OPTIONS=--inspect=0.0.0.0:9229", "API_KEY=(masked API_KEY)",
        "allows Bash(curl:*)", "/registry/agents/own/mcp.json", "/registry/agents/own/perms.json"},
       {"sk-secret-1"}},
  };
  for (const auto& c : cases) {
    Planned p(tree, c.name, c.agent_json, c.own);
    // Keyed by file name, to match what own_files points to; without these texts the question
    // would name the files but not what they start or allow.
    for (const auto& [f, t] : c.texts) p.plan.texts[f] = t;
    AgentQuestion q = agent_install_question(p.plan, tree.env(), {tree.home + "/agents.json"});
    // The expected strings are written unescaped, so the question's escapes are undone before any
    // search.
    q.question = askuser::undo_escapes(q.question);  // as the user reads it
    EXPECT_EQ(q.replaces, c.replaces) << c.name << "\n" << q.question;
    EXPECT_EQ(q.reaches, c.reaches) << c.name << "\n" << q.question;
    // Checks that a file passed through more_files is listed, whatever the agent's own case is.
    EXPECT_NE(q.question.find(tree.home + "/agents.json"), std::string::npos) << c.name;
    for (const auto& s : c.shown)
      EXPECT_NE(q.question.find(s), std::string::npos) << c.name << ": " << s << "\n" << q.question;
    for (const auto& s : c.hidden)
      EXPECT_EQ(q.question.find(s), std::string::npos) << c.name << ": " << s << "\n" << q.question;
    // The warning's name for the agent must hold the quoted name in every case, replaced or not.
    EXPECT_NE(q.what.find("agent \"" + c.name + "\""), std::string::npos) << q.what;
  }
}

// Covers agent_load_refusal with a definition that is not an object, one that is cut short, and
// two with a value of the wrong type. The message must name the agent and either the file or the
// key at fault.
TEST(AgentInstallQuestion, AnAgentTheLoaderRefusesIsNamedWithItsReason) {
  testing::ConfigTree tree;
  struct Case {
    std::string agent_json, reason;
  } cases[] = {
      {"[1]", "agent.json"},
      {"{", "agent.json"},
      {R"({"tools": "all"})", "tools"},
      {R"({"max_instances": "two"})", "max_instances"},
  };
  for (const auto& c : cases) {
    // Built by hand with only the text and no agent_json, so the refusal has to come from the text
    // itself.
    registries::ItemPlan plan;
    plan.name = "x";
    plan.target = tree.home + "/registry/agents/x";
    plan.files = {"agent.json"};
    plan.texts["agent.json"] = c.agent_json;
    const std::string no = registries::agent_load_refusal(plan);
    EXPECT_NE(no.find("agent \"x\" cannot be loaded"), std::string::npos) << c.agent_json << ": " << no;
    EXPECT_NE(no.find(c.reason), std::string::npos) << c.agent_json << ": " << no;
  }
  // The counterpart: a valid definition gives an empty string, so a check that refused everything
  // would fail here.
  registries::ItemPlan fine;
  fine.name = "x";
  fine.files = {"agent.json"};
  fine.texts["agent.json"] = R"({"tools": ["read"], "description": "d"})";
  EXPECT_EQ(registries::agent_load_refusal(fine), "");
}

// What marks a source file as one that installs an item.
constexpr const char* kInstallMarks[] = {"install_agent(",    "install_skill(",          "vet_foreign_agent(",
                                         "merge_mcp_server(", "merge_permissions_file(", "usercommands::upsert(",
                                         "write_skill_file("};

// Where those are defined, not used.
const std::set<std::string> kMechanism = {"internal/registries/items.cpp", "internal/registries/kinds.cpp",
                                          "internal/claudeformat/claudeformat.cpp",
                                          "internal/usercommands/usercommands.cpp"};

using InstallPathSources = test_support::ProgramSourcesTest;

// Every source file that installs an item is in the table, and each row's
// question and load check are calls its source makes.
TEST_F(InstallPathSources, EveryInstallPathIsListedWithItsQuestionAndCheck) {
  // A set, because one source can have several rows: agent/registries_deps.cpp has six and counts
  // once.
  std::set<std::string> listed;
  for (const auto& p : install_paths()) {
    listed.insert(std::string(p.source));
    const std::string text = read(std::string(p.source));
    // An empty name would be found at position 0 of any text and pass the searches below, so it is
    // ruled out first.
    ASSERT_FALSE(p.question.empty()) << p.source;
    ASSERT_FALSE(p.check.empty()) << p.source;
    // A question in parentheses describes the step instead of naming a call, as in the curator
    // row, so it is not searched for; the row's check still is.
    if (!p.question.starts_with("(")) {
      EXPECT_NE(text.find(p.question), std::string::npos) << p.source << " does not use " << p.question;
    }
    EXPECT_NE(text.find(p.check), std::string::npos) << p.source << " does not use " << p.check;
  }
  // Compares the sources bearing an install mark, leaving out those that define the calls, with
  // the sources in the table. A new install route therefore needs a row, and a row whose source no
  // longer installs anything has to go.
  expect_listed_exactly(marked(kInstallMarks, kMechanism), listed, "installs items", "agent::install_paths()",
                        "installs nothing");
}

}  // namespace
}  // namespace ruvak::agent
