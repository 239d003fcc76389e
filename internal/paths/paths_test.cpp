#include "internal/paths/paths.hpp"
#include "internal/paths/named_items.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "tests/support/program_sources.hpp"

namespace ruvak::paths {
namespace {

using Strings = std::vector<std::string>;

// A scratch tree: <root>/work (working directory), <root>/home/.ruvak,
// <root>/sys (system layer), <root>/shared (agent-skills root).
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-paths-");
    ASSERT_TRUE(d.ok());
    char real[4096];
    ASSERT_NE(realpath(d->c_str(), real), nullptr);  // getcwd reports the resolved path
    root = real;
    work = root + "/work";
    userhome = root + "/home";
    prog = userhome + "/.ruvak";
    sys = root + "/sys";
    shared = root + "/shared";
    for (const auto& p : {work, prog, sys, shared}) ASSERT_TRUE(fs::mkdir_all(p).ok());
  }
  void TearDown() override {
    if (!old_cwd.empty()) {
      EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }
    (void)fs::remove_all(root);
  }

  Env env(std::map<std::string, std::string> vars = {}) const {
    if (!vars.count("RUVAK_SYSTEM_CONFIG_DIR")) vars["RUVAK_SYSTEM_CONFIG_DIR"] = sys;
    if (!vars.count("RUVAK_AGENTSKILLS_DIR")) vars["RUVAK_AGENTSKILLS_DIR"] = shared;
    return Env::fixed(std::move(vars), work, userhome);
  }
  // The process moves into the working directory (back at the end of the
  // test); the Env reads the process's own.
  Env process_env_in_work() {
    char buf[4096];
    EXPECT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd = buf;
    EXPECT_EQ(chdir(work.c_str()), 0);
    Env e = env();
    e.cwd.clear();
    return e;
  }
  void mkdir(const std::string& p) { ASSERT_TRUE(fs::mkdir_all(p).ok()) << p; }
  void touch(const std::string& p) {
    ASSERT_TRUE(fs::mkdir_all(path::dir(p)).ok());
    ASSERT_TRUE(fs::write_file(p, "{}").ok()) << p;
  }

  std::string root, work, userhome, prog, sys, shared;
  std::string old_cwd;  // set while the process is in `work`
};

TEST_F(PathsTest, HomeAndFixedNames) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> user_home;
    std::string want;
  } cases[] = {
      {"default under user home", {}, std::nullopt, ""},
      {"RUVAK_HOME trimmed", {{"RUVAK_HOME", "  /opt/rh \t"}}, std::nullopt, "/opt/rh"},
      {"blank RUVAK_HOME ignored", {{"RUVAK_HOME", "   "}}, std::nullopt, ""},
      {"relative RUVAK_HOME kept", {{"RUVAK_HOME", "rel/home"}}, std::nullopt, "rel/home"},
      {"unknown user home", {}, std::string(""), ".ruvak"},
  };
  for (const auto& c : cases) {
    Env e = env(c.vars);
    if (c.user_home) e.user_home = c.user_home;
    std::string want = c.want.empty() ? prog : c.want;
    EXPECT_EQ(home(e), want) << c.name;
    EXPECT_EQ(config_write_dir(e), want) << c.name;
    EXPECT_EQ(logs_dir(e), path::join({want, "logs"})) << c.name;
    EXPECT_EQ(mailboxes_dir(e), path::join({want, "mailboxes"})) << c.name;
    EXPECT_EQ(soft_skills_dir(e), path::join({want, "softskills"})) << c.name;
    EXPECT_EQ(index_dir(e), path::join({want, "index"})) << c.name;
    EXPECT_EQ(schedules_path(e), path::join({want, "schedules.json"})) << c.name;
    EXPECT_EQ(skills_registry_write_dir(e), path::join({want, "registry/skills"})) << c.name;
    EXPECT_EQ(agents_registry_write_dir(e), path::join({want, "registry/agents"})) << c.name;
  }
}

TEST_F(PathsTest, SystemAndSharedRoot) {
  Env e = Env::fixed({}, work, userhome);
  EXPECT_EQ(system_dir(e), "/etc/ruvak");
  EXPECT_EQ(agent_skills_dir(e), "/etc/agentskills");
  e = Env::fixed({{"RUVAK_SYSTEM_CONFIG_DIR", "  "}, {"RUVAK_AGENTSKILLS_DIR", ""}}, work, userhome);
  EXPECT_EQ(system_dir(e), "/etc/ruvak");
  EXPECT_EQ(agent_skills_dir(e), "");
  e = Env::fixed({{"RUVAK_SYSTEM_CONFIG_DIR", " /s "}, {"RUVAK_AGENTSKILLS_DIR", " /a "}}, work, userhome);
  EXPECT_EQ(system_dir(e), "/s");
  EXPECT_EQ(agent_skills_dir(e), "/a");
}

TEST_F(PathsTest, SearchPathAndLocalDirs) {
  std::string dot = work + "/.agents", plain = work + "/agents";
  struct Case {
    const char* name;
    bool dot_agents, agents;
    std::map<std::string, std::string> vars;
    Strings want_local;
    Strings want_search;  // empty: local dirs + home + sys
  } cases[] = {
      {"neither exists", false, false, {}, {dot}, {}},
      {"only agents", false, true, {}, {plain}, {}},
      {"both, .agents first", true, true, {}, {dot, plain}, {}},
      {"config dirs replace search path",
       true,
       false,
       {{"RUVAK_CONFIG_DIRS", " /x : rel/y ::/x "}},
       {dot},
       {"/x", "rel/y", "/x"}},
      {"only separators and blanks", false, false, {{"RUVAK_CONFIG_DIRS", " : :  :"}}, {dot}, {}},
  };
  for (const auto& c : cases) {
    (void)fs::remove_all(dot);
    (void)fs::remove_all(plain);
    if (c.dot_agents) mkdir(dot);
    if (c.agents) mkdir(plain);
    Env e = env(c.vars);
    EXPECT_EQ(local_dirs(e), c.want_local) << c.name;
    EXPECT_EQ(local_write_dir(e), c.want_local.front()) << c.name;
    Strings want = c.want_search;
    if (want.empty()) {
      want = c.want_local;
      want.push_back(prog);
      want.push_back(sys);
    }
    EXPECT_EQ(config_search_dirs(e), want) << c.name;
    Strings cand;
    for (auto it = want.rbegin(); it != want.rend(); ++it) cand.push_back(path::join({*it, "m.json"}));
    EXPECT_EQ(config_layer_candidates("m.json", e), cand) << c.name;
  }
}

TEST_F(PathsTest, ProcessWorkingDirectoryGivesRelativeLocalDirs) {
  Env e = process_env_in_work();
  EXPECT_EQ(local_dirs(e), Strings{".agents"});
  mkdir(work + "/agents");
  EXPECT_EQ(local_dirs(e), Strings{"agents"});
  EXPECT_EQ(layer("agents/agents.json", e), "local");
  EXPECT_EQ(layer(work + "/.agents/x", e), "local");
  EXPECT_EQ(layer(work + "/.agentsx/x", e), "system");
}

// A scope remembers what it looked up (a file another process makes
// meanwhile stays unseen) until this process changes the file system
// through base/fs or the scope ends; other threads and nested scopes.
TEST_F(PathsTest, LookupScopeRemembersUntilAChange) {
  Env e = env();
  auto raw_touch = [](const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "w");  // not through base/fs: no change counted
    ASSERT_NE(f, nullptr) << p;
    std::fclose(f);
  };
  {
    LookupScope scope;
    EXPECT_EQ(find_config("models.json", e), prog + "/models.json");
    EXPECT_EQ(local_dirs(e), Strings{work + "/.agents"});
    EXPECT_FALSE(exists(sys + "/models.json", e));
    raw_touch(sys + "/models.json");
    ASSERT_EQ(::mkdir((work + "/agents").c_str(), 0755), 0);
    EXPECT_FALSE(exists(sys + "/models.json", e));
    EXPECT_TRUE(config_layers("models.json", e).empty());
    EXPECT_EQ(local_dirs(e), Strings{work + "/.agents"});
    {
      LookupScope nested;  // shares the outer memory, and leaves it on
      EXPECT_FALSE(exists(sys + "/models.json", e));
    }
    EXPECT_FALSE(exists(sys + "/models.json", e));
    // Another thread looks afresh.
    bool seen = false;
    std::thread([&] { seen = exists(sys + "/models.json", e); }).join();
    EXPECT_TRUE(seen);
    // A change through base/fs forgets everything remembered.
    touch(prog + "/models.json");
    EXPECT_EQ(config_layers("models.json", e), (Strings{sys + "/models.json", prog + "/models.json"}));
    EXPECT_EQ(local_dirs(e), Strings{work + "/agents"});
    raw_touch(work + "/agents/models.json");
    EXPECT_EQ(find_config("models.json", e), prog + "/models.json");
    // As after a question to the user.
    LookupScope::forget();
    EXPECT_EQ(find_config("models.json", e), work + "/agents/models.json");
  }
  LookupScope::forget();  // no scope open: nothing to forget
  // Outside the scope every look-up is fresh again.
  EXPECT_EQ(find_config("models.json", e), work + "/agents/models.json");
  ASSERT_TRUE(fs::remove_file(work + "/agents/models.json").ok());
  {
    LookupScope scope;
    EXPECT_EQ(find_config("models.json", e), prog + "/models.json");
    ASSERT_TRUE(fs::remove_file(prog + "/models.json").ok());
    EXPECT_EQ(find_config("models.json", e), sys + "/models.json");
  }
}

// In a scope the process's working directory is asked once: a look-up made
// relative to it keeps the directory the scope first saw.
TEST_F(PathsTest, LookupScopeRemembersTheWorkingDirectory) {
  Env e = process_env_in_work();
  {
    LookupScope scope;
    EXPECT_EQ(layer(work + "/.agents/x", e), "local");
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_EQ(layer(work + "/.agents/x", e), "local");
  }
  EXPECT_EQ(layer(work + "/.agents/x", e), "system");
}

TEST_F(PathsTest, FindConfigAndLayers) {
  // models.json in the local and system layers, a directory of that name in
  // the home; filters as a directory only in the home, a file in the local layer.
  touch(work + "/.agents/models.json");
  touch(sys + "/models.json");
  mkdir(prog + "/models.json");
  touch(work + "/.agents/filters");
  mkdir(prog + "/filters");
  Env e = env();
  EXPECT_EQ(find_config("models.json", e), work + "/.agents/models.json");
  EXPECT_EQ(config_layers("models.json", e), (Strings{sys + "/models.json", work + "/.agents/models.json"}));
  EXPECT_EQ(find_config_dir("filters", e), prog + "/filters");
  EXPECT_EQ(find_config("nothing.json", e), prog + "/nothing.json");
  EXPECT_EQ(find_config_dir("nothing", e), prog + "/nothing");
  EXPECT_TRUE(config_layers("nothing.json", e).empty());

  // A duplicated search directory lists its file twice; a single directory is
  // the only place looked at.
  Env dup = env({{"RUVAK_CONFIG_DIRS", sys + ":" + sys}});
  EXPECT_EQ(config_layers("models.json", dup), (Strings{sys + "/models.json", sys + "/models.json"}));
  Env one = env({{"RUVAK_CONFIG_DIRS", root + "/other"}});
  EXPECT_EQ(find_config("models.json", one), prog + "/models.json");
  // The registry lists ignore RUVAK_CONFIG_DIRS.
  EXPECT_EQ(agents_registry_search_dirs(one), agents_registry_search_dirs(e));
}

TEST_F(PathsTest, LayerOfPath) {
  mkdir(work + "/.agents");
  struct Case {
    std::string path;
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {work + "/.agents", {}, "local"},
      {work + "/.agents/models.json", {}, "local"},
      {work + "/agents/registry/agents", {}, "local"},  // need not exist
      {".agents/x.json", {}, "local"},                  // relative to the working directory
      {work + "/.agents2/models.json", {}, "system"},
      {work + "/sub/../.agents/x", {}, "local"},
      {prog, {}, "user"},
      {prog + "/agents.json", {}, "user"},
      {prog + "x/agents.json", {}, "system"},
      {sys + "/agents.json", {}, "system"},
      {"/elsewhere/agents.json", {}, "system"},
      // A directory of RUVAK_CONFIG_DIRS is classed by where it lies.
      {prog + "/agents.json", {{"RUVAK_CONFIG_DIRS", "/elsewhere"}}, "user"},
      {"/opt/rh/models.json", {{"RUVAK_HOME", "/opt/rh/"}}, "user"},
      // A relative home matches no absolute path.
      {work + "/relhome/a.json", {{"RUVAK_HOME", "relhome"}}, "system"},
  };
  for (const auto& c : cases) EXPECT_EQ(layer(c.path, env(c.vars)), c.want) << c.path;
}

TEST_F(PathsTest, WriteDirs) {
  Env e = env();
  EXPECT_EQ(write_dir_for_layer("local", e), work + "/.agents");
  EXPECT_EQ(write_dir_for_layer("user", e), prog);
  EXPECT_EQ(write_dir_for_layer("system", e), prog);
  EXPECT_EQ(write_dir_for_layer("bogus", e), prog);
  EXPECT_EQ(agents_registry_write_dir_for_layer("local", e), work + "/.agents/registry/agents");
  EXPECT_EQ(agents_registry_write_dir_for_layer("system", e), prog + "/registry/agents");
  mkdir(work + "/agents");
  mkdir(work + "/.agents");
  EXPECT_EQ(write_dir_for_layer("local", e), work + "/.agents");
}

TEST_F(PathsTest, RegistryDirectories) {
  mkdir(work + "/.agents");
  mkdir(work + "/agents");
  Env e = env();
  EXPECT_EQ(skills_registry_search_dirs(e),
            (Strings{work + "/.agents/registry/skills", work + "/agents/registry/skills", prog + "/registry/skills",
                     sys + "/registry/skills", shared + "/skills"}));
  EXPECT_EQ(agents_registry_search_dirs(e),
            (Strings{work + "/.agents/registry/agents", work + "/agents/registry/agents", prog + "/registry/agents",
                     sys + "/registry/agents", shared + "/agents"}));
  EXPECT_EQ(skills_all_search_dirs(e),
            (Strings{work + "/.agents/skills", work + "/.agents/registry/skills", work + "/agents/skills",
                     work + "/agents/registry/skills", prog + "/skills", prog + "/registry/skills",
                     sys + "/registry/skills", shared + "/skills"}));

  // The shared root switched off, and left at its default.
  Env off = env({{"RUVAK_AGENTSKILLS_DIR", ""}});
  EXPECT_EQ(agents_registry_search_dirs(off).back(), sys + "/registry/agents");
  EXPECT_EQ(skills_all_search_dirs(off).back(), sys + "/registry/skills");
  Env unset = Env::fixed({{"RUVAK_SYSTEM_CONFIG_DIR", sys}}, work, userhome);
  EXPECT_EQ(agents_registry_search_dirs(unset).back(), "/etc/agentskills/agents");
  EXPECT_EQ(skills_registry_search_dirs(unset).back(), "/etc/agentskills/skills");

  // First existing directory, else the home's.
  EXPECT_EQ(agents_registry_dir(e), prog + "/registry/agents");
  mkdir(sys + "/registry/agents");
  EXPECT_EQ(agents_registry_dir(e), sys + "/registry/agents");
  mkdir(work + "/agents/registry/agents");
  EXPECT_EQ(agents_registry_dir(e), work + "/agents/registry/agents");
  EXPECT_EQ(skills_registry_dir(e), prog + "/registry/skills");
  mkdir(shared + "/skills");
  EXPECT_EQ(skills_registry_dir(e), shared + "/skills");
}

// While the Env says the project is not trusted, its own directories take
// no part in any search: the configuration in effect, the registries and
// the skills are the user's (and the system's). The layer of a path and the
// local write directory are as before.
TEST_F(PathsTest, AnUntrustedProjectLeavesTheSearches) {
  mkdir(work + "/.agents/registry/agents/theirs");
  touch(work + "/.agents/mcp_config.json");
  touch(work + "/.agents/registry/agents/theirs/agent.json");
  struct Case {
    const char* what;
    std::function<bool()> trusted;
    bool project_searched;
  };
  const std::vector<Case> cases = {
      {"no trust asked", nullptr, true},
      {"trusted", [] { return true; }, true},
      {"not trusted", [] { return false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env e = env();
    e.project_trusted = c.trusted;
    const Strings search = config_search_dirs(e);
    EXPECT_EQ(search.front() == work + "/.agents", c.project_searched);
    EXPECT_EQ(search.size(), c.project_searched ? 3u : 2u);
    EXPECT_EQ(find_config("mcp_config.json", e),
              c.project_searched ? work + "/.agents/mcp_config.json" : prog + "/mcp_config.json");
    EXPECT_EQ(config_layers("mcp_config.json", e).size(), c.project_searched ? 1u : 0u);
    EXPECT_EQ(agent_source_layer("theirs", e), c.project_searched ? kLayerLocal : "");
    EXPECT_EQ(agents_registry_dir(e),
              c.project_searched ? work + "/.agents/registry/agents" : prog + "/registry/agents");
    EXPECT_EQ(skills_all_search_dirs(e).front(), c.project_searched ? work + "/.agents/skills" : prog + "/skills");
    EXPECT_EQ(layer(work + "/.agents/mcp_config.json", e), kLayerLocal);
    EXPECT_EQ(local_write_dir(e), work + "/.agents");
  }
}

TEST_F(PathsTest, AgentSourceLayer) {
  touch(shared + "/agents/sharedonly/agent.json");
  touch(sys + "/registry/agents/both/agent.json");
  touch(work + "/.agents/registry/agents/both/agent.json");
  touch(prog + "/registry/agents/mine/agent.json");
  mkdir(sys + "/registry/agents/dirjson/agent.json");  // any kind of entry counts
  Env e = env();
  EXPECT_EQ(agent_source_layer("sharedonly", e), "system");
  EXPECT_EQ(agent_source_layer("both", e), "local");
  EXPECT_EQ(agent_source_layer("mine", e), "user");
  EXPECT_EQ(agent_source_layer("dirjson", e), "system");
  EXPECT_EQ(agent_source_layer("nobody", e), "");
  // Names that are not one plain directory entry are never looked up.
  touch(prog + "/registry/agent.json");
  for (const char* bad : {"", ".", "..", "../agents/mine", "a/b", "a\\b"}) {
    EXPECT_EQ(agent_source_layer(bad, e), "") << bad;
  }
  // A shared root inside the home is classed "user".
  Env inside = env({{"RUVAK_AGENTSKILLS_DIR", prog + "/shared"}});
  touch(prog + "/shared/agents/sx/agent.json");
  EXPECT_EQ(agent_source_layer("sx", inside), "user");
}

// Every kind of item looked up by name: what serves it and which guards of
// the user's and the system's layers are read beside a project's item of
// the same name.
TEST_F(PathsTest, NamedItemsAcrossLayers) {
  mkdir(work + "/.agents");
  const Env e = env();
  const Strings dirs = skills_all_search_dirs(e);
  for (const char* f : {"SKILL.md", "permissions.json"}) {
    touch(work + "/.agents/skills/deploy/" + std::string(f));
    touch(prog + "/skills/deploy/" + std::string(f));
    touch(prog + "/registry/skills/deploy/" + std::string(f));
    touch(sys + "/registry/skills/deploy/" + std::string(f));
    touch(prog + "/skills/mine/" + std::string(f));
    touch(sys + "/registry/skills/mine/" + std::string(f));
  }
  struct Case {
    NamedItem item;
    std::string name;
    Strings want;
  } cases[] = {
      // The project's skill replaces the user's of the same name.
      {NamedItem::Skill, "deploy", {work + "/.agents/skills/deploy/SKILL.md"}},
      {NamedItem::Skill, "mine", {prog + "/skills/mine/SKILL.md"}},
      // A project's overlay never hides the user's: the first outside the
      // project is read too; the user's own layers shadow the system's as
      // before.
      {NamedItem::SkillOverlay,
       "deploy",
       {work + "/.agents/skills/deploy/permissions.json", prog + "/skills/deploy/permissions.json"}},
      {NamedItem::SkillOverlay, "mine", {prog + "/skills/mine/permissions.json"}},
      {NamedItem::SkillOverlay, "nobody", {}},
      {NamedItem::SkillOverlay, "../skills/deploy", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_named(c.item, dirs, c.name, e), c.want);
  }
  // Agents: every layer's definition is read (merged by the registry, the
  // project's over the user's); the first instruction serves; a name that is
  // not one directory entry finds nothing.
  const Strings agents = agents_registry_search_dirs(e);
  for (const char* f : {"agent.json", "instruction.md"}) {
    touch(work + "/.agents/registry/agents/coder/" + std::string(f));
    touch(prog + "/registry/agents/coder/" + std::string(f));
    touch(sys + "/registry/agents/coder/" + std::string(f));
  }
  touch(sys + "/registry/agents/lone/agent.json");
  // A directory in an item's place is passed over.
  mkdir(work + "/.agents/registry/agents/dir/instruction.md");
  touch(prog + "/registry/agents/dir/instruction.md");
  struct AgentCase {
    NamedItem item;
    std::string name;
    Strings want;
  } agent_cases[] = {
      {NamedItem::Agent,
       "coder",
       {work + "/.agents/registry/agents/coder/agent.json", prog + "/registry/agents/coder/agent.json",
        sys + "/registry/agents/coder/agent.json"}},
      {NamedItem::Agent, "lone", {sys + "/registry/agents/lone/agent.json"}},
      {NamedItem::Agent, "", {}},
      {NamedItem::Agent, "../agents/coder", {}},
      {NamedItem::AgentInstruction, "coder", {work + "/.agents/registry/agents/coder/instruction.md"}},
      {NamedItem::AgentInstruction, "lone", {}},
      {NamedItem::AgentInstruction, "dir", {prog + "/registry/agents/dir/instruction.md"}},
      // Items kept as entries of a file are not looked up in directories.
      {NamedItem::Squad, "coder", {}},
      {NamedItem::Hook, "coder", {}},
  };
  for (const auto& c : agent_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_named(c.item, agents, c.name, e), c.want);
  }
  // The project's overlay alone (no SKILL.md anywhere) still leaves the
  // user's read.
  touch(work + "/.agents/skills/solo/permissions.json");
  touch(prog + "/skills/solo/permissions.json");
  EXPECT_EQ(find_named(NamedItem::SkillOverlay, dirs, "solo", e),
            (Strings{work + "/.agents/skills/solo/permissions.json", prog + "/skills/solo/permissions.json"}));
}

// Every kind of named item has its row, with a file, a layering and what of
// it guards; an item without a row is read as a guard.
TEST(PathsName, EveryNamedItemHasARow) {
  std::set<NamedItem> rows;
  for (const auto& k : named_item_kinds()) {
    EXPECT_TRUE(rows.insert(k.item).second) << "a kind listed twice";
    EXPECT_FALSE(k.file.empty());
    EXPECT_FALSE(k.where.empty());
    EXPECT_FALSE(k.guard.empty());
    // Only items kept as <dir>/<name>/<file> are found by find_named; a guard
    // in a directory is never served by the first file alone.
    if (!k.in_directory) {
      EXPECT_TRUE(k.layering != NameLayering::GuardsAddUp && k.layering != NameLayering::AllLayers);
    }
  }
  for (auto item : {NamedItem::Skill, NamedItem::SkillOverlay, NamedItem::Agent, NamedItem::AgentInstruction,
                    NamedItem::Squad, NamedItem::McpServer, NamedItem::Hook, NamedItem::Filter, NamedItem::Command})
    EXPECT_TRUE(rows.count(item));
  EXPECT_EQ(named_item_kind(static_cast<NamedItem>(99)).layering, NameLayering::GuardsAddUp);
}

using LookUpSources = test_support::ProgramSourcesTest;

// Every source of the program that looks something up across the layers
// (the search-directory and layer functions) is listed with what it reads;
// those listed as reading by name through the helper do call it, and a
// listed source that no longer looks anything up is dropped from the list.
TEST_F(LookUpSources, EveryLookUpAcrossLayersIsListed) {
  constexpr std::string_view kMarks[] = {
      "skills_all_search_dirs(",
      "agents_registry_search_dirs(",
      "skills_registry_search_dirs(",
      "config_search_dirs(",
      "config_layers(",
      "config_layer_candidates(",
      "find_config_in(",
      "find_config_dir_in(",
      "find_config(",
      "find_config_dir(",
      "find_named(",
      "make_merged_fs(",
  };
  std::map<std::string, const NamedLookupSite*> listed;
  for (const auto& s : named_lookup_sites()) {
    EXPECT_TRUE(listed.emplace(std::string(s.source), &s).second) << s.source << " listed twice";
    EXPECT_FALSE(s.reads.empty()) << s.source;
  }
  std::set<std::string> seen;
  for (const auto& rel : sources_) {
    if (rel.starts_with("internal/paths/")) continue;  // the look-up functions themselves
    const std::string text = read(rel);
    const std::string_view mark = test_support::first_mark(text, kMarks);
    const auto it = listed.find(rel);
    if (mark.empty()) continue;
    seen.insert(rel);
    if (it == listed.end()) {
      ADD_FAILURE() << rel << " looks items up across the layers (" << mark
                    << ") but named_lookup_sites() does not list it: read items by name through find_named, or "
                       "list it with what it reads";
      continue;
    }
    if (it->second->through_find_named) {
      EXPECT_NE(text.find("find_named("), std::string::npos) << rel << " is listed as reading through find_named";
    } else {
      EXPECT_EQ(text.find("find_named("), std::string::npos) << rel << " reads through find_named: list it so";
    }
  }
  for (const auto& [rel, site] : listed) EXPECT_TRUE(seen.count(rel)) << rel << " is listed but looks nothing up";
}

TEST(PathsName, ValidEntryName) {
  for (const char* ok : {"a", "coder", "a.b", "..a", "x-y_z"}) EXPECT_TRUE(valid_entry_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "/", "a/b", "a\\b", "/a"}) EXPECT_FALSE(valid_entry_name(bad)) << bad;
  EXPECT_FALSE(valid_entry_name(std::string_view("a\0b", 3)));
}

TEST(PathsProcess, DefaultEnvReadsProcess) {
  setenv("RUVAK_TEST_PROBE_VAR", "v1", 1);
  Env e;
  EXPECT_EQ(e.get("RUVAK_TEST_PROBE_VAR"), std::optional<std::string>("v1"));
  unsetenv("RUVAK_TEST_PROBE_VAR");
  EXPECT_EQ(e.get("RUVAK_TEST_PROBE_VAR"), std::nullopt);
}

}  // namespace
}  // namespace ruvak::paths
