// Squads of one generation share what is the same for all of them (tool
// declarations, instruction texts) and keep what is their own: each squad's
// permission gate with its session approvals, and its own tool objects.
#include <gtest/gtest.h>

#include "agent/instructions.hpp"
#include "agent/squad.hpp"
#include "agent/turn_fixture_test.hpp"
#include "base/fs.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;

// Squads "ops" and "docs", both led by "plain", which has the file and shell
// tools, the skill toolsets and no instruction of its own in agents.json.
void write_shared_lead_squads(const ConfigTree& tree) {
  tree.write("home/agents.json", R"({
    "agents": ["leader", "plain"],
    "squads": [
      {"name": "ops", "leader": "plain", "description": "Operations"},
      {"name": "docs", "leader": "plain", "description": "Documents"}
    ]
  })");
  tree.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
  tree.write("home/registry/agents/plain/agent.json", R"({"leader": true, "tools": ["fs", "Skill", "softskills"]})");
  tree.write("home/permissions.json", R"({"allow": ["route_to_squad", "handoff_to_router"]})");
}

genai::FunctionCall shell_call(const std::string& line, const std::string& id) {
  return testmodel::call("Bash", {{"command", line}}, id);
}

TEST(SquadSharing, EachSquadKeepsItsOwnSessionApprovals) {
  testing::TurnFixture f;
  write_shared_lead_squads(f.tree);
  // The first question is answered for the whole session; every later one is
  // denied.
  f.answers = {"Allow all Bash this session"};
  ASSERT_TRUE(f.start());
  const std::string a = f.tree.root + "/a", b = f.tree.root + "/b", c = f.tree.root + "/c";

  struct Step {
    const char* squad;
    std::string marker;
    size_t questions;  // asked so far, this step's included
    bool ran;
  } steps[] = {
      // ops asks once and remembers the answer for the session.
      {"ops", a, 1, true},
      {"ops", b, 1, true},
      // docs, same lead and same session, has approved nothing: it asks, and
      // the denial holds for docs alone.
      {"docs", c, 2, false},
      {"ops", c, 2, true},
  };
  int n = 0;
  for (const auto& s : steps) {
    const std::string id = "b" + std::to_string(++n);
    auto t = f.turn_calling(s.squad, "plain", {shell_call("touch '" + s.marker + "'", id)}, "go");
    ASSERT_TRUE(t.err.ok()) << s.squad << " " << n << ": " << t.err.error().message();
    EXPECT_EQ(t.squad, s.squad) << n;
    EXPECT_EQ(f.questions().size(), s.questions) << s.squad << " " << n;
    EXPECT_EQ(fs::exists(s.marker), s.ran) << s.squad << " " << n;
  }
  for (const auto& q : f.questions()) EXPECT_EQ(q.session_id, "s1");
}

TEST(SquadSharing, SquadsHaveTheirOwnToolsOverSharedDeclarations) {
  testing::TurnFixture f;
  write_shared_lead_squads(f.tree);
  ASSERT_TRUE(f.start_infrastructure());
  auto inst = f.build();
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto ops = (*inst)->squad("ops"), docs = (*inst)->squad("docs");
  ASSERT_TRUE(ops && docs);
  EXPECT_NE(ops->plugins, docs->plugins) << "each squad has its own gate and plugin chain";
  auto by_name = [](const SquadInstance& sq) {
    std::map<std::string, runtime::ToolPtr> out;
    for (const auto& t : sq.leader->tools()) out[t->name()] = t;
    return out;
  };
  auto ops_tools = by_name(*ops), docs_tools = by_name(*docs);
  // The tools that hold a squad's own state (its lead's mailbox agent, its
  // route registry entry) are built per squad; the file tools hold none.
  for (const char* name : {"teammate_ask", "teammate_tell", "teammate_list", "handoff_to_router", "curate_session",
                           "record_session_feedback", "AskUserQuestion"}) {
    ASSERT_TRUE(ops_tools.count(name) && docs_tools.count(name)) << name;
    EXPECT_NE(ops_tools[name], docs_tools[name]) << name;
    auto da = ops_tools[name]->declaration(), db = docs_tools[name]->declaration();
    ASSERT_TRUE(da && db && da->parameters && db->parameters) << name;
    EXPECT_EQ(da->description, db->description) << name;
    EXPECT_EQ(da->parameters->property_ordering, db->parameters->property_ordering) << name;
  }
  EXPECT_EQ(ops_tools["Bash"], docs_tools["Bash"]);
  // Leads configured alike share the build's lead soft-skills toolset (the
  // second: "Skill" comes first); the next build makes its own.
  ASSERT_EQ(ops->leader->toolsets().size(), 2u);
  ASSERT_EQ(docs->leader->toolsets().size(), 2u);
  EXPECT_EQ(ops->leader->toolsets()[1]->name(), "softskills");
  EXPECT_EQ(ops->leader->toolsets()[1], docs->leader->toolsets()[1]);
  auto next = f.build();
  ASSERT_TRUE(next.ok()) << next.error().message();
  const auto& later = (*next)->squad("ops")->leader->toolsets();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_NE(later[1], ops->leader->toolsets()[1]);
  ASSERT_TRUE((*next)->close().ok());
  ASSERT_TRUE((*inst)->close().ok());
}

TEST(SquadSharing, InstructionFilesAreReadAgainByTheNextBuild) {
  testing::TurnFixture f;
  write_shared_lead_squads(f.tree);
  const std::string file = "home/registry/agents/plain/instruction.md";
  f.tree.write(file, "---\nname: plain\n---\nFirst text.\n");
  ASSERT_TRUE(f.start_infrastructure());

  struct Case {
    const char* text;  // the file's body, written before the build
    const char* want;  // found in both squads' lead instructions
    const char* gone;  // found in neither
  } cases[] = {
      {nullptr, "First text.", "Second text."},
      {"Second text.\n", "Second text.", "First text."},
      // Without its own file the lead falls back to the registry's default.
      {"", "Registry default.", "Second text."},
  };
  f.tree.write("home/registry/agents/default.md", "Registry default.\n");
  for (const auto& c : cases) {
    if (c.text && *c.text) {
      f.tree.write(file, c.text);
    } else if (c.text) {
      ASSERT_TRUE(fs::remove_file(f.tree.root + "/" + file).ok());
    }
    auto inst = f.build();
    ASSERT_TRUE(inst.ok()) << inst.error().message();
    for (const char* squad : {"ops", "docs"}) {
      const std::string& text = (*inst)->squad(squad)->leader->instruction();
      EXPECT_NE(text.find(c.want), std::string::npos) << squad << ": " << text;
      EXPECT_EQ(text.find(c.gone), std::string::npos) << squad << ": " << text;
    }
    ASSERT_TRUE((*inst)->close().ok());
  }
}

TEST(InstructionCacheTest, KeepsEachTextForItsBuild) {
  ConfigTree t;
  t.write("home/registry/agents/coder/instruction.md", "---\nname: coder\n---\nWrite code.\n");
  t.write("home/registry/agents/default.md", "Home default\n");
  const auto env = t.env();
  InstructionCache cache(env);
  struct Case {
    const char* name;
  } cases[] = {{"coder"}, {"other"}, {"agents/../coder"}};
  for (const auto& c : cases) {
    EXPECT_EQ(cache.default_instruction(c.name).value(), default_agent_instruction(c.name, env).value()) << c.name;
    EXPECT_EQ(default_agent_instruction(&cache, c.name, env).value(), default_agent_instruction(c.name, env).value())
        << c.name;
  }
  EXPECT_EQ(cache.default_instruction("coder").value(), "Write code.");
  EXPECT_EQ(cache.default_instruction("other").value(), "Home default");

  // A change after the first look-up is not seen by this build's cache; the
  // next build's cache and a reading without one see it.
  t.write("home/registry/agents/coder/instruction.md", "Write tests.\n");
  EXPECT_EQ(cache.default_instruction("coder").value(), "Write code.");
  InstructionCache next(env);
  EXPECT_EQ(next.default_instruction("coder").value(), "Write tests.");
  EXPECT_EQ(default_agent_instruction(nullptr, "coder", env).value(), "Write tests.");
  EXPECT_EQ(next.default_instruction("other").value(), "Home default");
}

}  // namespace
}  // namespace ruvak::agent
