/*
 * Exercises how an agent's "tools" list becomes mounted tools, toolsets and instruction text, by
 * running the real builder over small hand-made configurations and comparing the resulting names
 * in order. Most tests are tables: a case gives the entries, the keys or indexes and the expected
 * names, and a loop builds and compares. Tests that touch the disk work in a temporary directory,
 * steer paths through a fixed environment and remove the directory at the end. The rest check the
 * pieces beneath the builder: the web search choice, the single-tool finder and the group table.
 */
#include "agent/build_toolsets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/codeindex/codeindex.hpp"
#include "platform/runtime/contexts.hpp"
#include "tests/support/embed/word_embedder.hpp"

namespace ruvak::agent {
namespace {

// Sets the name, the list and the enabled flag; everything else keeps its default. A test that
// needs more, such as a soft-skills directory, must set it on the returned value.
RuntimeAgentConfig tool_agent(std::string name, std::vector<std::string> tools) {
  RuntimeAgentConfig a;
  a.name = std::move(name);
  a.tools = std::move(tools);
  a.enabled = true;
  return a;
}

// Order is part of the contract here, since whole name vectors are compared. For "Read then fs",
// Read is mounted first by its own entry, then the group adds its other eight tools and passes
// over the second Read.
TEST(ToolsForAgentConfig, EntriesInListOrderEachToolOnce) {
  RuntimeSettings s;
  struct Case {
    const char* name;
    RuntimeAgentConfig agent;
    std::vector<std::string> want;
  };
  // The full mount order of the "fs" group; a tool added to that group or moved within it has to
  // be changed here too.
  const std::vector<std::string> fs = {"Bash", "Read", "Write", "Edit", "MultiEdit", "Grep", "Glob", "revert", "mime"};
  std::vector<Case> cases = {
      {"fs group", tool_agent("a", {"fs"}), fs},
      // A group and one of its tools: the tool is offered once, where it
      // first appears.
      {"fs and Bash", tool_agent("a", {"fs", "Bash"}), fs},
      {"Bash then fs", tool_agent("a", {"Bash", "fs"}), fs},
      {"Read then fs",
       tool_agent("a", {"Read", "fs"}),
       {"Read", "Bash", "Write", "Edit", "MultiEdit", "Grep", "Glob", "revert", "mime"}},
      {"single tools", tool_agent("a", {"Edit", "Read"}), {"Edit", "Read"}},
      {"calc group and its tool by name", tool_agent("a", {"Read", "calc", "calculate"}), {"Read", "calculate"}},
      // Groups whose tools are not part of the program mount nothing; a
      // lowercase "skill" is no group and no tool; lead-only groups mount
      // nothing here. ("Skill" mounts a toolset: see SkillGroups below.)
      {"empty groups and unknown names", tool_agent("a", {"skill", "planning", "lsp", "nope", "Read"}), {"Read"}},
      {"web group", tool_agent("a", {"web", "WebFetch", "calc"}), {"WebFetch", "html_to_markdown", "calculate"}},
      {"code tools",
       tool_agent("a", {"tests", "astgrep", "Read"}),
       {"run_tests", "ast_grep_search", "ast_grep_rewrite", "Read"}},
      {"investigator default", tool_agent("investigator", {}), fs},
      {"summariser has no default", tool_agent("summariser", {}), {}},
  };
  for (const auto& c : cases) {
    // The three positional values are settings, lead and env, so the order of those fields in
    // ToolGroupInputs matters here. The remaining inputs stay null, which is why the
    // investigator's default list, "fs" and "mcp", is expected to give the file tools and no MCP
    // toolset.
    auto got = tools_for_agent_config(Context::background(), c.agent, ToolGroupInputs{&s, false, {}});
    EXPECT_EQ(tool_names(got.tools), c.want) << c.name;
    EXPECT_TRUE(got.toolsets.empty()) << c.name;
    EXPECT_EQ(got.instruction_addon, "") << c.name;
  }
}

// The search is picked from the entries as a whole and placed ahead of the other tools: "calc",
// "serper", "ddg" without keys gives WebSearch before calculate although "calc" is listed first.
// With "calc" and "serper" but just a SerpAPI key, nothing is chosen and calculate stands alone.
TEST(ToolsForAgentConfig, TheChosenWebSearchGoesFirst) {
  struct Case {
    std::vector<std::string> entries;
    std::string serpapi, serper;
    std::vector<std::string> want;
    std::string backend;  // the start of the WebSearch description
  };
  const std::vector<Case> cases = {
      {{"calc", "serper", "ddg"}, "", "", {"WebSearch", "calculate"}, "Search the web using DuckDuckGo"},
      {{"calc", "serper", "serpapi"}, "k1", "k2", {"WebSearch", "calculate"}, "Search the web using Serper"},
      {{"serpapi", "ddg"}, "k1", "", {"WebSearch"}, "Search the web using SerpAPI"},
      {{"calc", "serper"}, "k1", "", {"calculate"}, ""},
      // A bare WebSearch entry: the keyed one when a key is set.
      {{"WebSearch"}, "", "k2", {"WebSearch"}, "Search the web using Serper"},
      {{"WebSearch"}, "", "", {"WebSearch"}, "Search the web using DuckDuckGo"},
  };
  for (const auto& c : cases) {
    RuntimeSettings s;
    s.serpapi_key = c.serpapi;
    s.serper_key = c.serper;
    auto got =
        tools_for_agent_config(Context::background(), tool_agent("a", c.entries), ToolGroupInputs{&s, false, {}});
    EXPECT_EQ(tool_names(got.tools), c.want);
    // An empty backend marks the case that mounts no WebSearch, where the first tool is calculate
    // and has no search description to compare. The name is WebSearch whichever service answers,
    // so the description is what tells them apart.
    if (!c.backend.empty()) {
      EXPECT_TRUE(got.tools.front()->description().starts_with(c.backend)) << c.backend;
    }
  }
}

// "settings" mounts the eight settings tools and the section that tells the
// agent how to use them; an agent without the group gets neither.
TEST(ToolsForAgentConfig, SettingsGroup) {
  RuntimeSettings s;
  auto with = tools_for_agent_config(Context::background(), tool_agent("a", {"calc", "settings"}),
                                     ToolGroupInputs{&s, false, {}});
  // calculate stays in front because "calc" is listed first; the settings tools follow in their
  // group's own order.
  EXPECT_EQ(tool_names(with.tools),
            (std::vector<std::string>{"calculate", "get_settings", "set_preference", "set_agent", "set_model",
                                      "update_config", "remove_config", "rollback_settings", "settings_history"}));
  EXPECT_TRUE(
      with.instruction_addon.starts_with("SETTINGS MANAGEMENT \u2014 you can read and change any ruvak setting "
                                         "on the user's behalf:"))
      << with.instruction_addon;
  auto without =
      tools_for_agent_config(Context::background(), tool_agent("a", {"calc"}), ToolGroupInputs{&s, false, {}});
  EXPECT_EQ(without.instruction_addon.find("SETTINGS MANAGEMENT"), std::string::npos);
}

TEST(ToolsForAgentConfig, IndexGroups) {
  RuntimeSettings s;
  auto root = *fs::make_temp_dir("toolgroups-");
  // RUVAK_HOME points below the temporary directory, so whatever is resolved through it stays away
  // from the user's real home.
  auto env = paths::Env::fixed({{"RUVAK_HOME", root + "/home"}}, root, root);
  auto code = *codeindex::Index::open(root, std::make_shared<testsupport::WordEmbedder>(), env);
  auto with_code = std::make_shared<IndexGetters>();
  // The lambda holds its own shared pointer, so the index lives as long as the getter does, and
  // every call hands out the same index instead of opening another.
  with_code->code = [code] { return code; };
  // Stands for an index that cannot be had: the code getter is set but returns null, while the
  // registries getter is left unset. Together with the cases that pass a null `indexes`, this
  // covers the three ways an index can be absent.
  auto none = std::make_shared<IndexGetters>();
  none->code = [] { return std::shared_ptr<codeindex::Index>(); };
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::shared_ptr<const IndexGetters> indexes;
    std::vector<std::string> want;
  };
  const std::vector<std::string> nav = {"list_docs", "read_doc", "grep_docs"};
  const std::vector<std::string> sessions = {"search_sessions", "read_session", "list_sessions", "report_sessions"};
  // code_search brings Read, Grep and Glob, but gives way to entries that supply them. With "Read"
  // listed after it, it adds Grep and Glob and leaves Read to its own place at the end; with "fs"
  // listed, it adds none of the three, even though "fs" comes later.
  const std::vector<Case> cases = {
      {"docs without an index: navigation alone", {"docs"}, nullptr, nav},
      {"sessions without an index: the scan", {"sessions"}, nullptr, sessions},
      {"code_search with an index brings the file tools it needs",
       {"code_search"},
       with_code,
       {"search_code", "reindex_code", "Read", "Grep", "Glob"}},
      {"a file tool listed later stays at its place",
       {"code_search", "Read"},
       with_code,
       {"search_code", "reindex_code", "Grep", "Glob", "Read"}},
      {"with fs listed, no file tools of its own",
       {"code_search", "calc", "fs"},
       with_code,
       {"search_code", "reindex_code", "calculate", "Bash", "Read", "Write", "Edit", "MultiEdit", "Grep", "Glob",
        "revert", "mime"}},
      {"no code index, nothing", {"code_search", "registries"}, none, {}},
  };
  for (const auto& c : cases) {
    // The registry dependencies are not given either, so "registries" has neither source of tools
    // and the last case must come out empty.
    auto got = tools_for_agent_config(Context::background(), tool_agent("a", c.entries),
                                      ToolGroupInputs{.settings = &s, .lead = false, .env = env, .indexes = c.indexes});
    EXPECT_EQ(tool_names(got.tools), c.want) << c.name;
  }
  (void)fs::remove_all(root);
}

// The code index and the documentation tools read files on their own: they
// get the squad's read check for the agent they serve (the squad's rules
// and the agent's own permission file), which refuses everything until the
// gate has filled it in.
TEST(ToolsForAgentConfig, IndexToolsReadWhatTheSquadRulesLet) {
  RuntimeSettings s;
  auto root = *fs::make_temp_dir("toolgroups-rules-");
  // The documentation directory lies inside the repository, so its files are candidates for the
  // code index as well as for the documentation tools. The word hunter2 is put in just the two
  // files that the rules will refuse, which lets it serve as a marker for leaked content.
  const std::string repo = root + "/repo", docs = root + "/repo/docs";
  for (const auto& [p, text] :
       std::vector<std::pair<std::string, std::string>>{{repo + "/src/a.py", "def parse():\n    pass\n"},
                                                        {repo + "/secrets/key.py", "KEY = 'hunter2'\n"},
                                                        {docs + "/open.md", "# Open\nguide\n"},
                                                        {docs + "/private/plan.md", "# Plan\nhunter2\n"}})
    ASSERT_TRUE(fs::write_file_atomic(p, text, fs::WriteOptions{.make_parents = true}).ok());
  auto env = paths::Env::fixed({{"RUVAK_HOME", root + "/home"}, {"RUVAK_DOCS_DIRS", docs}}, repo, root);
  // Kept in a variable because its record of embedded texts is inspected later to see what file
  // content reached the embedder.
  auto emb = std::make_shared<testsupport::WordEmbedder>();
  auto code = *codeindex::Index::open(repo, emb, env);
  auto indexes = std::make_shared<IndexGetters>();
  indexes->code = [code] { return code; };
  // Runs the named tool with empty arguments and returns its JSON. The lambda returns a value, so
  // it cannot use the ASSERT macros; a missing or failing tool records a test failure and yields
  // null JSON, on which the callers' look-ups still work.
  auto run = [](const std::vector<runtime::ToolPtr>& tools, const std::string& name) -> nlohmann::json {
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    for (const auto& t : tools) {
      if (t->name() != name) continue;
      auto r = t->run(tc, nlohmann::json::object());
      EXPECT_TRUE(r.ok()) << name << ": " << r.error().message();
      return r.ok() ? *r : nlohmann::json();
    }
    ADD_FAILURE() << "no tool " << name;
    return nlohmann::json();
  };
  // Starts as an empty function, which is the state before the gate stands. The pointer is what
  // gets passed on, so assigning through it later changes the check without replacing the object.
  auto check = std::make_shared<AgentMayRead>();
  // Mounts afresh at each call, under the given agent's name; that name is what the check
  // receives, so two agents with the same list can be allowed different files.
  auto mount = [&](const std::string& agent = "a") {
    return tools_for_agent_config(
               Context::background(), tool_agent(agent, {"docs", "code_search"}),
               ToolGroupInputs{.settings = &s, .lead = false, .env = env, .indexes = indexes, .may_read = check})
        .tools;
  };

  // Before the gate stands: nothing is read.
  auto early = mount();
  EXPECT_EQ(run(early, "list_docs")["docs"].size(), 0u);
  // The four files written above are all refused: two sources and two documents.
  EXPECT_EQ(run(early, "reindex_code")["skipped_by_rules"], 4);
  // A refused file must not reach the embedder at all, so being left out of the results would not
  // be enough.
  EXPECT_TRUE(emb->texts().empty());

  // The squad's rules keep secrets/ and docs/private/ out; agent "b"'s own
  // permission file keeps the rest of docs/ out too.
  *check = [&](std::string_view agent, const std::string& abs) {
    // The prefixes end in a slash so that a sibling whose name merely begins the same, such as
    // docs2, would not match.
    if (agent == "b" && abs.starts_with(docs + "/")) return false;
    return !abs.starts_with(repo + "/secrets/") && !abs.starts_with(docs + "/private/");
  };
  // Agent "b" loses open.md to its own rule, whereas the squad's rules alone would still list it,
  // so a count of zero shows that the agent's name reached the check.
  EXPECT_EQ(run(mount("b"), "list_docs")["docs"].size(), 0u) << "the agent's own rules are not applied";
  auto tools = mount();
  auto listed = run(tools, "list_docs")["docs"];
  ASSERT_EQ(listed.size(), 1u);
  // The path is relative to the documentation directory, not to the repository.
  EXPECT_EQ(listed[0]["path"], "open.md");
  auto counts = run(tools, "reindex_code");
  // secrets/key.py and docs/private/plan.md; with the two indexed files this accounts for the four
  // written.
  EXPECT_EQ(counts["skipped_by_rules"], 2) << counts.dump();
  EXPECT_EQ(counts["indexed"], 2) << counts.dump();  // src/a.py and docs/open.md
  for (const auto& t : emb->texts()) EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
  (void)fs::remove_all(root);
}

TEST(ToolsForAgentConfig, AgentsShareTheCoreToolsNotTheirLists) {
  // The built-in tools hold no state, so every agent of every squad mounts
  // the same objects; each agent's list is still its own.
  RuntimeSettings s;
  auto a = tools_for_agent_config(Context::background(), tool_agent("a", {"fs"}), ToolGroupInputs{&s, false, {}});
  auto b = tools_for_agent_config(Context::background(), tool_agent("b", {"fs"}), ToolGroupInputs{&s, false, {}});
  ASSERT_EQ(a.tools.size(), b.tools.size());
  ASSERT_FALSE(a.tools.empty());
  for (size_t i = 0; i < a.tools.size(); i++) {
    EXPECT_EQ(a.tools[i]->name(), b.tools[i]->name());
    // Compares addresses, not just names: equal names would also result from building the tools
    // anew for each agent.
    EXPECT_EQ(a.tools[i].get(), b.tools[i].get()) << a.tools[i]->name();
  }
  const size_t before = b.tools.size();
  // Rotates the first list, so it now starts with Read and ends with Bash at an unchanged length.
  // If the two agents shared one list, the second would no longer start with Bash.
  a.tools.push_back(a.tools.front());
  a.tools.erase(a.tools.begin());
  EXPECT_EQ(b.tools.size(), before);
  EXPECT_EQ(b.tools.front()->name(), "Bash") << "another agent's list is untouched";
}

// A toolset that only has a name, standing for the lead's.
class NamedToolset : public runtime::Toolset {
 public:
  explicit NamedToolset(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // An empty list is a success, not an error. The test tells toolsets apart by name, so no tools
  // are needed.
  Result<std::vector<runtime::ToolPtr>> tools(runtime::CallbackContext&) override {
    return std::vector<runtime::ToolPtr>{};
  }

 private:
  std::string name_;
};

TEST(ToolsForAgentConfig, SkillGroupsMountTheAgentsOwnToolsetsOrTheLeads) {
  const std::string tmp = *fs::make_temp_dir("toolsets-skills-");
  const std::string lib = path::join({tmp, "lib"});
  RuntimeSettings s;
  s.soft_skills_dir = lib;
  // Varies just the home directory from case to case; the other paths stay fixed below the
  // temporary directory.
  auto env_home = [&](const std::string& home) {
    return paths::Env::fixed(
        {{"RUVAK_HOME", home}, {"RUVAK_SYSTEM_CONFIG_DIR", path::join({tmp, "sys"})}, {"RUVAK_AGENTSKILLS_DIR", ""}},
        path::join({tmp, "work"}), path::join({tmp, "user"}));
  };
  // A regular file used as the home directory: no directory can exist beneath it, so the agent's
  // own skills toolset fails to build and the lead's must take its place.
  ASSERT_TRUE(fs::write_file(path::join({tmp, "home-file"}), "not a directory").ok());
  auto lead_skills = std::make_shared<NamedToolset>("lead-skills");
  auto lead_soft = std::make_shared<NamedToolset>("lead-softskills");
  struct Case {
    const char* label;
    RuntimeAgentConfig agent;
    bool lead;
    std::string home;
    std::vector<std::string> want;  // toolset names in mount order
  };
  RuntimeAgentConfig own_dir = tool_agent("scout", {"softskills"});
  own_dir.soft_skills_dir = path::join({tmp, "scout-own"});
  RuntimeAgentConfig root_dir = tool_agent("scout", {"softskills"});
  // The same path as the settings' library root. An agent configured with the root itself is
  // expected to get the lead's toolset, not one of its own.
  root_dir.soft_skills_dir = lib;
  std::vector<Case> cases = {
      {"sub-agent builds its own",
       tool_agent("scout", {"Skill", "softskills"}),
       false,
       path::join({tmp, "home"}),
       {"skill_toolset", "softskills"}},
      {"order of the entries",
       tool_agent("scout", {"softskills", "Skill"}),
       false,
       path::join({tmp, "home"}),
       {"softskills", "skill_toolset"}},
      {"a lead takes the lead's soft skills",
       tool_agent("boss", {"softskills"}),
       true,
       path::join({tmp, "home"}),
       {"lead-softskills"}},
      {"own directory is the library root", root_dir, false, path::join({tmp, "home"}), {"lead-softskills"}},
      {"own configured directory", own_dir, false, path::join({tmp, "home"}), {"softskills"}},
      {"own skills toolset cannot be built",
       tool_agent("scout", {"Skill"}),
       false,
       path::join({tmp, "home-file"}),
       {"lead-skills"}},
      {"not listed", tool_agent("scout", {"Read"}), false, path::join({tmp, "home"}), {}},
  };
  for (const auto& c : cases) {
    auto got = tools_for_agent_config(Context::background(), c.agent,
                                      ToolGroupInputs{.settings = &s,
                                                      .lead = c.lead,
                                                      .env = env_home(c.home),
                                                      .lead_skills = lead_skills,
                                                      .lead_softskills = lead_soft});
    std::vector<std::string> names;
    for (const auto& ts : got.toolsets) names.push_back(ts->name());
    EXPECT_EQ(names, c.want) << c.label;
  }
  // The test never creates this directory, so its presence shows that building the toolset made
  // it, named after the agent because the first two cases configure none.
  EXPECT_TRUE(fs::is_dir(path::join({lib, "scout"}))) << "the sub-agent's own directory under the root";
  EXPECT_TRUE(fs::is_dir(path::join({tmp, "scout-own"})));
  (void)fs::remove_all(tmp);
}

// The key decides along with the entry. A Serper key of one space counts as blank, so the choice
// falls to SerpAPI; "ddg" listed before "serpapi" still loses to it when the key is set; and keys
// without a matching entry choose nothing.
TEST(WebSearchChoice, KeysAndEntries) {
  struct Case {
    std::vector<std::string> entries;
    std::string serpapi, serper, want;
  };
  std::vector<Case> cases = {
      {{"serper", "ddg"}, "", "", "ddg"},
      {{"serper", "serpapi"}, "k1", "k2", "serper"},
      {{"serper", "serpapi"}, "k1", " ", "serpapi"},
      {{"serper"}, "", "", ""},
      {{"ddg", "serpapi"}, "k", "", "serpapi"},
      {{"fs"}, "k", "k", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(web_search_choice(c.entries, c.serpapi, c.serper), c.want);
}

// The finder gives every name the whole map gives, the same tool (by name and
// description: which web search answers shows in it), whatever keys are set;
// and nothing for a name no group holds.
TEST(NamedToolFinder, FindsWhatTheWholeMapHolds) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"", ""}, {"serpapi-key-1", ""}, {"", "serper-key-22"}, {"serpapi-key-1", "serper-key-22"}};
  for (const auto& [serpapi, serper] : keys) {
    const auto whole = build_named_tool_map(serpapi, serper);
    // Guards the loop below, which would pass without checking anything if the map came back
    // empty.
    ASSERT_GT(whole.size(), 10u);
    // One finder serves all the names of a key pair, so look-ups that meet groups built by earlier
    // ones are covered too.
    NamedToolFinder finder(serpapi, serper);
    for (const auto& [name, tool] : whole) {
      auto got = finder.find(name);
      ASSERT_TRUE(got) << name << " with keys " << serpapi << "/" << serper;
      EXPECT_EQ(got->name(), name);
      EXPECT_EQ(got->description(), tool->description()) << name << " with keys " << serpapi << "/" << serper;
    }
    // Names match exactly, so lower-case forms find nothing, and group names such as "fs" are not
    // tool names.
    for (const char* none : {"read", "bash", "nope", "", "fs", "web", "calc"}) EXPECT_FALSE(finder.find(none)) << none;
  }
}

TEST(ToolGroupTable, KnowsEveryGroupName) {
  for (const char* g : {"fs", "web", "calc", "ddg", "serpapi", "serper", "mcp", "docs", "Skill", "softskills", "tests",
                        "attest", "astgrep", "sessions", "settings", "registries", "code_search"})
    EXPECT_EQ(tool_group_table().count(g), 1u) << g;
  for (const char* g : {"planning", "worktree", "bg", "lsp", "spawn"}) EXPECT_TRUE(is_lead_only_group(g)) << g;
  EXPECT_FALSE(is_lead_only_group("fs"));
  // Without any key, WebSearch must still be there, since a bare WebSearch entry then falls back
  // to DuckDuckGo.
  auto named = build_named_tool_map("", "");
  for (const char* t : {"Bash", "Read", "Write", "Edit", "MultiEdit", "Grep", "Glob", "revert", "mime", "calculate",
                        "WebFetch", "html_to_markdown", "WebSearch"})
    EXPECT_EQ(named.count(t), 1u) << t;
}

}  // namespace
}  // namespace ruvak::agent
