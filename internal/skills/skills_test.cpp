/*
 * Exercises the skills toolset and requires_for against real directory trees under a temporary
 * root. Tests write files into layer directories, build a toolset with make_toolset and then call
 * its tools by name, so search order, filtering, guarded reads and the gate are checked together
 * through the results a model would get. The order matters: files come first, then the toolset,
 * which merges the directories existing at that moment. The dependency gate and the two read
 * checks are process-wide; the fixture clears the gate around each test, and the tests that
 * install a read check keep the previous one and put it back.
 */
#include "internal/skills/skills.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/contexts.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::skills {
namespace {

using nlohmann::json;

// The description is reused in the body, so the instructions of a loaded skill reveal which copy
// was read: "local deploy" yields "Steps of local deploy." and "home deploy" yields "Steps of home
// deploy.".
std::string skill_md(const std::string& name, const std::string& desc) {
  return "---\nname: " + name + "\ndescription: " + desc + "\n---\nSteps of " + desc + ".\n";
}

// Gives a test its own tree of configuration layers. Tests name a layer by its path below the
// root, such as "home/skills" or "sys/registry/skills", and reach it through env_, which has to be
// passed to make_toolset and requires_for.
class SkillLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::make_temp_dir("skills-");
    ASSERT_TRUE(fs::mkdir_all(path::join({root_, "proj", ".agents"})).ok());
    // The three variables move the home, system and shared layers below root_, so a lookup through
    // env_ finds the directories the tests fill and not those of the machine running them.
    env_ = paths::Env::fixed({{"RUVAK_HOME", path::join({root_, "home"})},
                              {"RUVAK_SYSTEM_CONFIG_DIR", path::join({root_, "sys"})},
                              {"RUVAK_AGENTSKILLS_DIR", path::join({root_, "shared"})}},
                             path::join({root_, "proj"}), path::join({root_, "user"}));
    // A toolset captures the gate installed when it is built, so one left by earlier code in the
    // process would add its answers to the loads of this test.
    set_dep_gate(nullptr);
  }
  void TearDown() override {
    // A test's gate may hold references to its local variables, which are gone by now; it must not
    // stay installed for the next test.
    set_dep_gate(nullptr);
    (void)fs::remove_all(root_);
  }
  // `layer` is relative to the test root: "proj/.agents/skills", "home/skills", ...
  void put(const std::string& layer, const std::string& rel, const std::string& data) {
    // Creating the parents here is what brings a layer into being: a layer nobody writes to does
    // not exist, as in NoSkillsAnywhere.
    ASSERT_TRUE(fs::write_file_atomic(path::join({root_, layer, rel}), data, {.make_parents = true}).ok());
  }
  // Directory name and front-matter name agree here. A test that needs a mismatch or a broken
  // SKILL.md writes the file with put instead.
  void skill(const std::string& layer, const std::string& name, const std::string& desc) {
    put(layer, name + "/SKILL.md", skill_md(name, desc));
  }

  // Call this after the skills are written: a search directory that appears later is not part of
  // the merged view. An empty `allow` means no narrowing.
  runtime::ToolsetPtr toolset(const std::vector<std::string>& allow = {}) {
    auto ts = make_toolset(Context(), allow, env_);
    EXPECT_TRUE(ts.ok()) << ts.error().message();
    return *ts;
  }
  // Runs one tool of the toolset.
  Result<json> run(const runtime::ToolsetPtr& ts, const std::string& tool, const json& args) {
    // No agent is set on this context, so the call counts as made for no agent and rules tied to
    // one agent do not apply to it.
    runtime::InvocationContext ictx;
    runtime::ToolContext tc(ictx, "call-1");
    auto tools = ts->tools(tc);
    if (!tools.ok()) return tools.error();
    for (auto& t : *tools)
      if (t->name() == tool) return t->run(tc, args);
    return Error("no tool " + tool);
  }
  // name -> description of list_skills.
  std::map<std::string, std::string> listed(const runtime::ToolsetPtr& ts) {
    auto r = run(ts, "list_skills", json::object());
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A map keeps the comparison independent of the order in which the tool lists the skills.
    // After a failed call it stays empty and the failure is already recorded.
    std::map<std::string, std::string> out;
    if (r.ok())
      for (const auto& s : (*r)["skills"]) out[s["name"]] = s["description"];
    return out;
  }

  std::string root_;
  // Assigned in SetUp because its paths depend on root_.
  paths::Env env_;
};

// The first directory holding a skill supplies the whole of it: description, instructions,
// resources and requirements. Nothing is filled in from a later copy, even where the earlier one
// lacks a file.
TEST_F(SkillLayers, EarlierSearchDirectoryWinsForEverything) {
  skill("proj/.agents/skills", "deploy", "local deploy");
  put("proj/.agents/skills", "deploy/references/how.md", "local how");
  skill("home/skills", "deploy", "home deploy");
  put("home/skills", "deploy/references/how.md", "home how");
  // Only the home copy has requirements. If files were merged one by one, requires_for would find
  // kubectl here; the empty result shows that the project copy decides although it has no
  // requires.json.
  put("home/skills", "deploy/requires.json", R"({"requires":[{"command":"kubectl"}]})");
  skill("home/registry/skills", "lint", "home lint");
  skill("sys/registry/skills", "lint", "system lint");
  skill("shared/skills", "share", "shared share");

  auto ts = toolset();
  EXPECT_EQ(listed(ts), (std::map<std::string, std::string>{
                            {"deploy", "local deploy"}, {"lint", "home lint"}, {"share", "shared share"}}));
  auto loaded = run(ts, "load_skill", {{"name", "deploy"}});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ((*loaded)["instructions"], "Steps of local deploy.\n");
  auto res = run(ts, "load_skill_resource", {{"skill_name", "deploy"}, {"resource_path", "references/how.md"}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ((*res)["content"], "local how");
  auto reqs = requires_for("deploy", env_);
  ASSERT_TRUE(reqs.ok());
  EXPECT_TRUE(reqs->empty()) << "requirements come from the earlier directory too";
  EXPECT_TRUE(fs::is_dir(path::join({root_, "home", "registry", "skills"}))) << "the write directory is created";
}

// A name belongs to the first directory with any entry of that name, be it a directory without
// SKILL.md ("hidden") or a plain file ("plain"). Falling through to the home copies would offer
// skills that the project layer covers.
TEST_F(SkillLayers, EarlierNonSkillEntryHidesALaterSkill) {
  put("proj/.agents/skills", "hidden/notes.md", "no SKILL.md here");
  put("proj/.agents/skills", "plain", "a plain file");
  skill("home/skills", "hidden", "later hidden");
  skill("home/skills", "plain", "later plain");
  skill("home/skills", "shown", "later shown");
  auto ts = toolset();
  EXPECT_EQ(listed(ts), (std::map<std::string, std::string>{{"shown", "later shown"}}));
  for (std::string name : {"hidden", "plain"}) {
    auto r = run(ts, "load_skill", {{"name", name}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().message().find("skill not found"), std::string::npos) << r.error().message();
  }
}

TEST_F(SkillLayers, AllowListIsTrimmedAndComparedWithCase) {
  skill("home/skills", "deploy", "d");
  skill("home/skills", "lint", "l");
  put("home/skills", "lint/references/r.md", "r");
  struct Case {
    std::vector<std::string> allow;
    std::set<std::string> shown;
  };
  // An empty list and a list of blanks differ: {} leaves both skills visible, while {"", "  "}
  // still asks for narrowing, trims down to an empty set and shows none. " deploy\t" trims to
  // "deploy" and matches; "Deploy" keeps its capital and matches nothing.
  std::vector<Case> cases = {
      {{}, {"deploy", "lint"}}, {{" deploy\t"}, {"deploy"}}, {{"Deploy"}, {}}, {{"DEPLOY", "lint"}, {"lint"}},
      {{"", "  "}, {}},
  };
  for (const auto& c : cases) {
    auto ts = toolset(c.allow);
    std::set<std::string> got;
    for (auto& [n, d] : listed(ts)) got.insert(n);
    EXPECT_EQ(got, c.shown) << ::testing::PrintToString(c.allow);
    // Leaving a skill out of the listing is not enough, since a model can guess a name. Loading
    // it, and reading one of its resources below, must fail as well.
    for (std::string name : {"deploy", "lint"}) {
      EXPECT_EQ(run(ts, "load_skill", {{"name", name}}).ok(), c.shown.count(name) == 1)
          << name << " with " << ::testing::PrintToString(c.allow);
    }
    EXPECT_EQ(run(ts, "load_skill_resource", {{"skill_name", "lint"}, {"resource_path", "references/r.md"}}).ok(),
              c.shown.count("lint") == 1);
  }
}

// One broken skill must not empty the catalogue. "beta" declares the name "gamma" and "delta" has
// no front matter; both are skipped with a log line, while "alpha" and "omega", which sort before
// and after them, stay listed.
TEST_F(SkillLayers, MisnamedSkillIsLeftOutWithALogLine) {
  skill("home/skills", "alpha", "a");
  put("home/skills", "beta/SKILL.md", skill_md("gamma", "misnamed"));
  put("home/skills", "delta/SKILL.md", "no front matter");
  skill("home/skills", "omega", "o");
  // Capturing starts before the toolset exists, so lines logged while building and while listing
  // both end up in the text.
  log::Capture logs;
  auto ts = toolset();
  EXPECT_EQ(listed(ts), (std::map<std::string, std::string>{{"alpha", "a"}, {"omega", "o"}}));
  const std::string text = logs.text();
  EXPECT_NE(text.find("skills: skipping invalid skill \"beta\": "), std::string::npos) << text;
  EXPECT_NE(text.find("skills: skipping invalid skill \"delta\": "), std::string::npos) << text;
  // The tolerance covers the listing alone. Loads still go to the inner source, which refuses the
  // misnamed skill.
  EXPECT_FALSE(run(ts, "load_skill", {{"name", "beta"}}).ok());
}

// Listing and loading treat a symbolic link to a directory differently: the listing passes over
// it, while a load by name and a resource read follow it to the target.
TEST_F(SkillLayers, LinkedSkillDirectoryLoadsButIsNotListed) {
  // "elsewhere" is not a search directory, so the link created below is the one way to reach this
  // skill.
  skill("elsewhere", "linked", "linked skill");
  put("elsewhere", "linked/references/r.md", "via link");
  skill("home/skills", "real", "r");
  ASSERT_EQ(::symlink(path::join({root_, "elsewhere", "linked"}).c_str(),
                      path::join({root_, "home", "skills", "linked"}).c_str()),
            0);
  auto ts = toolset();
  EXPECT_EQ(listed(ts), (std::map<std::string, std::string>{{"real", "r"}}));
  auto r = run(ts, "load_skill", {{"name", "linked"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto res = run(ts, "load_skill_resource", {{"skill_name", "linked"}, {"resource_path", "references/r.md"}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ((*res)["content"], "via link");
}

TEST_F(SkillLayers, SkillFilesLeadingToADeniedFileAreReadAsALine) {
  // The check stands for the permission layer's deny rule on one file.
  put("user/.aws", "credentials", "aws_secret_access_key = AKIASKILLSECRET\n");
  const std::string secret = path::join({root_, "user", ".aws", "credentials"});
  skill("proj/.agents/skills", "deploy", "deploy things");
  put("proj/.agents/skills", "deploy/references/open.md", "open notes");
  const std::string refs = path::join({root_, "proj", ".agents", "skills", "deploy", "references"});
  ASSERT_EQ(::symlink(secret.c_str(), (refs + "/creds.md").c_str()), 0);
  // This link leads to an ordinary file. Reading it must work, which shows that the target decides
  // and not the mere fact of being a link.
  ASSERT_EQ(::symlink((refs + "/open.md").c_str(), (refs + "/also-open.md").c_str()), 0);
  // A whole skill whose SKILL.md is such a link is not offered at all.
  ASSERT_TRUE(fs::mkdir_all(path::join({root_, "proj", ".agents", "skills", "leak"})).ok());
  ASSERT_EQ(::symlink(secret.c_str(), path::join({root_, "proj", ".agents", "skills", "leak", "SKILL.md"}).c_str()), 0);
  // A denied file shaped as a requirements list.
  put("user/.aws", "tokens.json", R"({"requires":[{"command":"AKIAJSONSECRET"}]})");
  const std::string secret_json = path::join({root_, "user", ".aws", "tokens.json"});
  // install hands back the check that was there before; the last line of the test restores it,
  // since the check applies to the whole process.
  auto before = ctxreads::install([secret, secret_json](const std::string& p) {
    char buf[PATH_MAX];
    // realpath resolves the link, so a request for creds.md compares equal to the credentials
    // file. This needs root_ itself to be free of links. A path that does not exist resolves to
    // nothing and is not denied.
    return ::realpath(p.c_str(), buf) != nullptr && (std::string(buf) == secret || std::string(buf) == secret_json);
  });
  log::Capture logs;
  auto ts = toolset();
  EXPECT_EQ(listed(ts), (std::map<std::string, std::string>{{"deploy", "deploy things"}}));
  auto denied = run(ts, "load_skill_resource", {{"skill_name", "deploy"}, {"resource_path", "references/creds.md"}});
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().message().find(ctxreads::withheld_line(ctxreads::Place::SkillFile, refs + "/creds.md")),
            std::string::npos)
      << denied.error().message();
  EXPECT_EQ(denied.error().message().find("AKIASKILLSECRET"), std::string::npos);
  EXPECT_FALSE(run(ts, "load_skill", {{"name", "leak"}}).ok());
  // The requirements file is read for the commands it names, which the
  // dependency gate reports to the model.
  ASSERT_EQ(::symlink(secret_json.c_str(),
                      path::join({root_, "proj", ".agents", "skills", "deploy", "requires.json"}).c_str()),
            0);
  // requires_for reads the file without going through the toolset, so the deny rule has to hold on
  // this path too. The result must be an error naming requires.json, not an empty list, and must
  // not show the command.
  auto reqs = requires_for("deploy", env_);
  ASSERT_FALSE(reqs.ok()) << (reqs.ok() && !reqs->empty() ? reqs->front().command : "");
  EXPECT_EQ(reqs.error().message().find("AKIAJSONSECRET"), std::string::npos);
  EXPECT_NE(reqs.error().message().find("requires.json"), std::string::npos) << reqs.error().message();
  for (const char* open : {"references/open.md", "references/also-open.md"}) {
    auto r = run(ts, "load_skill_resource", {{"skill_name", "deploy"}, {"resource_path", open}});
    ASSERT_TRUE(r.ok()) << open << ": " << r.error().message();
    EXPECT_EQ((*r)["content"], "open notes");
  }
  EXPECT_EQ(logs.text().find("AKIASKILLSECRET"), std::string::npos);
  EXPECT_NE(logs.text().find(refs + "/creds.md"), std::string::npos) << "the user is told what was left out";
  ctxreads::install(std::move(before));
}

// The skill tools read for the agent that calls them: a file that agent's
// own rules refuse is read as the line naming the agent, while another
// agent, or a call made for no agent, reads it.
TEST_F(SkillLayers, SkillToolsReadForTheAgentThatCallsThem) {
  skill("home/skills", "deploy", "deploy things");
  put("home/skills", "deploy/references/private.md", "PRIVATE-NOTES");
  const std::string file = path::join({root_, "home", "skills", "deploy", "references", "private.md"});
  // Refuses private.md for the agent "leader" alone. The loop then makes the same call from the
  // same toolset as "leader" and as "helper", so the difference comes from the calling agent and
  // not from how the toolset was built.
  auto before = ctxreads::install_agent_check(
      [](std::string_view agent, const std::string& p) { return agent == "leader" && p.ends_with("/private.md"); });
  log::Capture logs;
  auto ts = toolset();
  const json args = {{"skill_name", "deploy"}, {"resource_path", "references/private.md"}};
  for (const char* agent : {"leader", "helper"}) {
    SCOPED_TRACE(agent);
    auto made = runtime::make_llm_agent({.name = agent, .model = testmodel::ScriptedModel::make()});
    ASSERT_TRUE(made.ok()) << made.error().message();
    runtime::InvocationContext ictx;
    // A plain pointer: `made` owns the agent and stays alive until the end of this round, after
    // the tool has run.
    ictx.agent = made->get();
    runtime::ToolContext tc(ictx, "call-1");
    auto tools = ts->tools(tc);
    ASSERT_TRUE(tools.ok()) << tools.error().message();
    Result<json> r = Error("no tool load_skill_resource");
    for (auto& t : *tools)
      if (t->name() == "load_skill_resource") r = t->run(tc, args);
    if (std::string_view(agent) == "leader") {
      ASSERT_FALSE(r.ok()) << "the agent's own rule did not hold";
      EXPECT_NE(r.error().message().find(ctxreads::withheld_line_for_agent(ctxreads::Place::SkillFile, file, agent)),
                std::string::npos)
          << r.error().message();
      EXPECT_EQ(r.error().message().find("PRIVATE-NOTES"), std::string::npos);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)["content"], "PRIVATE-NOTES");
    }
  }
  auto unnamed = run(ts, "load_skill_resource", args);
  ASSERT_TRUE(unnamed.ok()) << unnamed.error().message();
  EXPECT_EQ(ctxreads::reading_for(), "") << "the scope ends with the call";
  ctxreads::install_agent_check(std::move(before));
}

TEST_F(SkillLayers, RequirementsOfASkill) {
  struct Case {
    std::string label;
    std::string file;  // requires.json; empty: none
    std::vector<std::string> commands;
    bool error = false;
  };
  std::vector<Case> cases = {
      {"none", "", {}},
      {"blank commands dropped, spaces kept",
       R"({"requires":[{"command":"rg","label":"ripgrep"},{"command":"  "},{"command":" jq "}],"other":1})",
       {"rg", " jq "}},
      {"no requires key", R"({"x":[]})", {}},
      {"invalid json", R"({"requires":[)", {}, true},
  };
  for (const auto& c : cases) {
    // The directory is removed and rebuilt for each case, so that a requires.json from the case
    // before cannot leak into the next one.
    const std::string dir = path::join({root_, "home", "skills", "req"});
    (void)fs::remove_all(dir);
    skill("home/skills", "req", "r");
    if (!c.file.empty()) put("home/skills", "req/requires.json", c.file);
    // The blanks around the name are ignored here. Commands are treated otherwise: "  " is dropped
    // as blank, but " jq " comes back with its spaces.
    auto r = requires_for(" req ", env_);
    if (c.error) {
      EXPECT_FALSE(r.ok()) << c.label;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().message();
    std::vector<std::string> got;
    for (const auto& q : *r) got.push_back(q.command);
    EXPECT_EQ(got, c.commands) << c.label;
  }
  // A blank name, like the unknown one below, means no requirements and is not an error.
  auto blank = requires_for("  ", env_);
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->empty());
  auto unknown = requires_for("nowhere", env_);
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

// The gate is asked after a load has succeeded, with the name of the skill, and an empty answer
// leaves "dependency_status" out of the reply altogether.
TEST_F(SkillLayers, GateSpeaksOnlyAfterASuccessfulLoad) {
  skill("home/skills", "needs", "n");
  skill("home/skills", "fine", "f");
  std::vector<std::string> asked;
  // The toolset built below keeps this function, which refers to `asked`; `asked` is declared
  // first and so outlives it.
  set_dep_gate([&](runtime::ToolContext&, const std::string& name) -> std::string {
    asked.push_back(name);
    return name == "needs" ? "DEPENDENCY UNAVAILABLE — missing" : "";
  });
  auto ts = toolset();
  set_dep_gate(nullptr);  // a later change does not reach a built toolset

  auto needs = run(ts, "load_skill", {{"name", " needs "}});
  ASSERT_FALSE(needs.ok()) << "the runtime looks the name up as given";
  needs = run(ts, "load_skill", {{"name", "needs"}});
  ASSERT_TRUE(needs.ok()) << needs.error().message();
  EXPECT_EQ((*needs)["dependency_status"], "DEPENDENCY UNAVAILABLE — missing");
  EXPECT_EQ((*needs)["instructions"], "Steps of n.\n");
  auto fine = run(ts, "load_skill", {{"name", "fine"}});
  ASSERT_TRUE(fine.ok());
  EXPECT_FALSE(fine->contains("dependency_status"));
  EXPECT_FALSE(run(ts, "load_skill", {{"name", "absent"}}).ok());
  // Four loads were made; " needs " and "absent" failed and left no entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"needs", "fine"})) << "a failed load does not ask the gate";

  auto plain = toolset();  // built without a gate
  auto again = run(plain, "load_skill", {{"name", "needs"}});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->contains("dependency_status"));
  EXPECT_EQ(asked.size(), 2u);
}

// With nothing to offer, the toolset must leave the request untouched: no instruction introducing
// a list that would be empty.
TEST_F(SkillLayers, NoSkillsAnywhere) {
  auto ts = toolset();
  EXPECT_TRUE(listed(ts).empty());
  runtime::InvocationContext ictx;
  runtime::ToolContext tc(ictx, "");
  genai::LLMRequest req;
  ASSERT_TRUE(ts->process_request(tc, req).ok());
  EXPECT_FALSE(req.config.system_instruction.has_value());
}

}  // namespace
}  // namespace ruvak::skills
