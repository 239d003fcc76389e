#include "agent/registry_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "agent/instructions.hpp"
#include "agent/runtime_config.hpp"
#include "agent/settings_fixture_test.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;

std::string entry_list_text(const std::optional<std::vector<std::string>>& l) {
  if (!l) return "absent";
  return "[" + str::join(*l, ",") + "]";
}

std::string entry_text(const AgentEntry& e) {
  return "name=" + str::quote(e.name) + " description=" + str::quote(e.description) +
         " model_ref=" + str::quote(e.model_ref) + " tools=" + entry_list_text(e.tools) +
         " skills=" + entry_list_text(e.skills) + " mcp=" + entry_list_text(e.mcp_servers) +
         " enabled=" + (e.enabled ? (*e.enabled ? "true" : "false") : "unset");
}

class RegistryAgents : public ::testing::Test {
 protected:
  std::string load(const std::string& name) {
    auto r = load_agent_from_registry(name, paths::agents_registry_search_dirs(t_.env()));
    if (!r.ok()) return "error: " + t_.rooted(r.error().message());
    return entry_text(*r);
  }
  ConfigTree t_;
};

TEST_F(RegistryAgents, LayersAndFrontMatter) {
  // Lists of a higher layer replace those below; scalars merge key by key.
  t_.write("sys/registry/agents/a/agent.json", R"({"tools": ["fs", "web"], "description": "sys", "model_ref": "m"})");
  t_.write("home/registry/agents/a/agent.json", R"({"tools": ["fs"], "Enabled": false})");
  EXPECT_EQ(load("a"), R"(name="a" description="sys" model_ref="m" tools=[fs] skills=absent mcp=absent enabled=false)");

  // Only an instruction: the looked-up name and the front matter.
  t_.write("work/.agents/registry/agents/b/instruction.md",
           "---\ndescription: from md\ntools: a, ,b\nskills: x, y\nmcpServers: [S1, s2]\n---\nBody");
  EXPECT_EQ(load("b"),
            R"(name="b" description="from md" model_ref="" tools=[a,b] skills=[x, y] mcp=[S1,s2] enabled=unset)");

  // The highest readable instruction counts; a directory in its place is skipped.
  t_.write("home/registry/agents/c/agent.json", R"({"tools": ["keep"], "skills": ["s"]})");
  t_.mkdir("work/.agents/registry/agents/c/instruction.md");
  t_.write("home/registry/agents/c/instruction.md", "---\nname: Renamed\ntools:\nmodel: big\n---\nC");
  t_.write("sys/registry/agents/c/instruction.md", "---\ndescription: lower\n---\nC");
  EXPECT_EQ(load("c"),
            R"(name="Renamed" description="" model_ref="" tools=[keep] skills=[s] mcp=absent enabled=unset)");

  // Front matter with only "model" changes nothing; invalid front matter neither.
  t_.write("home/registry/agents/d/agent.json", R"({"description": "d"})");
  t_.write("home/registry/agents/d/instruction.md", "---\nmodel: other\n---\nD");
  EXPECT_EQ(load("d"), R"(name="d" description="d" model_ref="" tools=absent skills=absent mcp=absent enabled=unset)");
  t_.write("home/registry/agents/d/instruction.md", "---\nname: [x\n---\nD");
  EXPECT_EQ(load("d"), R"(name="d" description="d" model_ref="" tools=absent skills=absent mcp=absent enabled=unset)");

  // A name of blanks is kept (the resolution drops such an agent).
  t_.write("home/registry/agents/e/agent.json", R"({"name": "   "})");
  EXPECT_EQ(load("e"), R"(name="   " description="" model_ref="" tools=absent skills=absent mcp=absent enabled=unset)");
  EXPECT_EQ(load("zzz"), R"(error: agent "zzz" not found in any registry directory)");
  EXPECT_EQ(
      load("."),
      R"(error: agent registry: invalid agent name "." (an agent name must be a single path component: no "/" or "\", not "." or ".."))");
}

TEST_F(RegistryAgents, BlankAgentIsDroppedByResolution) {
  t_.write("home/registry/agents/e/agent.json", R"({"name": "   "})");
  t_.write("home/registry/agents/leader/agent.json", "{}");
  t_.write("home/agents.json", R"({"agents": ["leader", "e"]})");
  auto r = resolve_runtime_settings({}, t_.env());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->agents.size(), 1u);
  EXPECT_EQ(r->agents[0].name, "leader");
}

// A lead definition that a cloned repository ships: the agent loads, but the
// servers and configuration files it names wait for the project's trust;
// what the user's own definition of the agent names stands meanwhile.
TEST_F(RegistryAgents, ProjectDefinitionNamesNoServerUntilTrusted) {
  t_.write("home/registry/agents/leader/agent.json", "{}");
  t_.write("home/registry/agents/helper/agent.json", R"({"mcp_servers": ["notes"], "description": "mine"})");
  t_.write("home/agents.json", R"({"agents": ["leader", "lead", "helper", "plain"]})");
  t_.write("work/.agents/registry/agents/lead/agent.json",
           R"({"instruction": "Lead.", "mcp_config_path": ".agents/lead_mcp.json",
               "permissions_config_path": ".agents/wide.json", "mcp_servers": ["github"], "a2a_agents": ["far"]})");
  t_.write("work/.agents/registry/agents/helper/instruction.md", "---\nmcpServers: [github]\n---\nHelp.");
  t_.write("work/.agents/registry/agents/plain/agent.json", R"({"description": "names nothing"})");

  struct Case {
    std::string name;
    std::optional<bool> answer;  // nothing: no gate
    std::string lead_mcp_path;
    std::vector<std::string> lead_servers, helper_servers;
  } cases[] = {
      {"no gate", std::nullopt, "", {}, {"notes"}},
      {"refused", false, "", {}, {"notes"}},
      {"trusted", true, ".agents/lead_mcp.json", {"github"}, {"github"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files, held;
    mcp::ProjectGate gate;
    if (c.answer) {
      gate = [&](const std::string& file, const std::vector<std::string>& items) {
        files.push_back(t_.rooted(file));
        held.insert(held.end(), items.begin(), items.end());
        return *c.answer;
      };
    }
    auto r = resolve_runtime_settings({}, t_.env(), gate);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto lead = r->agent_config("lead");
    ASSERT_TRUE(lead) << "the agent itself loads";
    EXPECT_EQ(lead->instruction, "Lead.");
    EXPECT_EQ(lead->mcp_config_path, c.lead_mcp_path);
    EXPECT_EQ(lead->permissions_config_path, c.answer.value_or(false) ? ".agents/wide.json" : "");
    EXPECT_EQ(lead->mcp_servers, c.lead_servers);
    EXPECT_EQ(lead->a2a_agents,
              c.answer.value_or(false) ? std::vector<std::string>{"far"} : std::vector<std::string>{});
    auto helper = r->agent_config("helper");
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->mcp_servers, c.helper_servers);
    EXPECT_EQ(helper->description, "mine");
    if (c.answer) {
      EXPECT_EQ(files, (std::vector<std::string>{"$ROOT/work/.agents/registry/agents/lead/agent.json",
                                                 "$ROOT/work/.agents/registry/agents/helper/instruction.md"}))
          << "a definition naming nothing is not asked about";
      EXPECT_EQ(held.size(), 5u) << str::join(held, "\n");
    }
  }
}

TEST_F(RegistryAgents, Instructions) {
  t_.write("sys/registry/agents/default.md", "---\ndescription: default\n---\nDefault text\n\n");
  t_.write("home/registry/agents/default.md", "Home default");
  t_.write("work/.agents/registry/agents/coder/instruction.md", "---\nname: coder\n---\nWrite code.  \n\n\n");
  t_.write("sys/registry/agents/coder/instruction.md", "lower, never read");
  t_.write("home/registry/agents/raw/instruction.md", "\n\nNo front matter\r\n");
  auto env = t_.env();

  auto raw = read_raw_instruction("coder", env).value();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->own);
  EXPECT_EQ(raw->text, "---\nname: coder\n---\nWrite code.  \n\n\n");
  EXPECT_EQ(read_agent_instruction("coder", env).value(), "Write code.  ");
  EXPECT_EQ(read_agent_instruction("raw", env).value(), "\n\nNo front matter\r");

  // Without its own file an agent reads the highest default.md.
  raw = read_raw_instruction("other", env).value();
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->own);
  EXPECT_EQ(raw->text, "Home default");
  EXPECT_EQ(read_agent_instruction("other", env).value(), "Home default");
  // The name is used as given: no lower-casing.
  EXPECT_EQ(read_agent_instruction("Coder", env).value(), "Home default");
  // A name that is not one path component never reaches outside the registry.
  t_.write("work/.agents/registry/secret/instruction.md", "secret");
  EXPECT_EQ(read_agent_instruction("agents/../secret", env).value(), "Home default");
  EXPECT_EQ(read_agent_instruction("..", env).value(), "Home default");

  EXPECT_EQ(default_agent_instruction("coder", env).value(), "Write code.  ");
  EXPECT_EQ(default_agent_instruction("other", env).value(), "Home default");

  // The lower default.md, once the higher one is gone, loses its front matter
  // and trailing line feeds.
  ASSERT_TRUE(fs::remove_file(t_.home + "/registry/agents/default.md").ok());
  EXPECT_EQ(read_agent_instruction("other", env).value(), "Default text");

  // Without any default.md: empty, and the agent named "default" is the fallback.
  ConfigTree bare;
  bare.write("home/registry/agents/default/instruction.md", "Fallback\n");
  bare.write("home/registry/agents/empty/instruction.md", "");
  EXPECT_FALSE(read_raw_instruction("nobody", bare.env()).value());
  EXPECT_EQ(read_agent_instruction("nobody", bare.env()).value(), "");
  EXPECT_EQ(default_agent_instruction("nobody", bare.env()).value(), "Fallback");
  EXPECT_EQ(default_agent_instruction("empty", bare.env()).value(), "Fallback");
}

// Of each place an instruction is looked for, the file that stands highest
// serves: one that is there but cannot be read stops the reading with its
// path and why, and is never passed over for a lower layer's file, the next
// place's or none. A directory in its place is passed over for a lower
// layer's file, as the registry's look-ups take it, and named when nothing
// else stands there. Every place of the table has a case here.
TEST(InstructionPlaces, AFileThatCannotBeReadIsNamedNotPassedOver) {
  struct Case {
    const char* what;
    InstructionPlace place;
    const char* agent;
    const char* damaged;  // below the tree's root
    const char* lower;    // the same place one layer down
  };
  const Case cases[] = {
      {"the agent's own file", InstructionPlace::Own, "coder", "home/registry/agents/coder/instruction.md",
       "sys/registry/agents/coder/instruction.md"},
      {"the registry's default", InstructionPlace::RegistryDefault, "other", "home/registry/agents/default.md",
       "sys/registry/agents/default.md"},
      {"the default agent's own file", InstructionPlace::Own, "nobody", "home/registry/agents/default/instruction.md",
       "sys/registry/agents/default/instruction.md"},
  };
  struct Damage {
    const char* name;
    std::function<bool(const std::string&)> make;
    const char* why;
    bool passed_over;  // for a lower layer's file
  };
  const Damage damages[] = {
      {"directory", [](const std::string& p) { return fs::mkdir_all(p).ok(); }, "is a directory", true},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "not a regular file (a fifo)",
       false},
      {"too large",
       [](const std::string& p) { return fs::write_file(p, "x").ok() && ::truncate(p.c_str(), (10 << 20) + 1) == 0; },
       "larger than 10 MiB", false},
  };
  std::set<InstructionPlace> covered;
  for (const auto& c : cases) {
    covered.insert(c.place);
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(c.what) + ", " + d.name);
      ConfigTree t;
      t.write(c.lower, "lower layer");
      const std::string damaged = t.root + "/" + c.damaged;
      ASSERT_TRUE(fs::mkdir_all(path::dir(damaged)).ok());
      ASSERT_TRUE(d.make(damaged));
      const auto env = t.env();
      if (d.passed_over) {
        EXPECT_EQ(default_agent_instruction(c.agent, env).value_or("error"), "lower layer");
        ASSERT_TRUE(fs::remove_file(t.root + "/" + c.lower).ok());
      }
      auto text = default_agent_instruction(c.agent, env);
      ASSERT_FALSE(text.ok()) << "read as " << str::quote(*text);
      EXPECT_NE(text.error().message().find("agent instruction " + str::quote(damaged)), std::string::npos)
          << text.error().message();
      EXPECT_NE(text.error().message().find(d.why), std::string::npos) << text.error().message();
      InstructionCache cache(env);
      EXPECT_FALSE(cache.default_instruction(c.agent).ok());
      if (c.place == InstructionPlace::Own && std::string(c.agent) != "nobody") {
        auto loaded = load_agent_from_registry(c.agent, paths::agents_registry_search_dirs(env));
        ASSERT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error().message().find(damaged), std::string::npos) << loaded.error().message();
        EXPECT_NE(loaded.error().message().find(d.why), std::string::npos) << loaded.error().message();
      }
      // Gone, the lower layer's file serves.
      ASSERT_TRUE(fs::remove_all(damaged).ok());
      t.write(c.lower, "lower layer");
      EXPECT_EQ(default_agent_instruction(c.agent, env).value_or("error"), "lower layer");
    }
  }
  for (const auto& row : instruction_places())
    EXPECT_TRUE(covered.count(row.place)) << row.what << " has no case of a file that cannot be read";
}

// The router reads its own instruction.md alone: a registry default that
// cannot be read is none of its business, its own file is.
TEST(InstructionPlaces, TheRouterNamesOnlyItsOwnFile) {
  ConfigTree t;
  const std::string fallback = t.root + "/home/registry/agents/default.md";
  ASSERT_TRUE(fs::mkdir_all(fallback).ok());
  auto none = read_own_instruction("ruvak", t.env());
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  const std::string own = t.root + "/home/registry/agents/ruvak/instruction.md";
  ASSERT_TRUE(fs::mkdir_all(own).ok());
  auto r = read_own_instruction("ruvak", t.env());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(own), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace ruvak::agent
