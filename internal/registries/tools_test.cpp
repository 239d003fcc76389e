/*
 * Runs the registry tools end to end against two local code hosts, with configuration and installs
 * in a temporary directory. A test puts files on the hosts, writes the registry list, sets the
 * Deps hooks it needs and calls a tool by name. It then checks the returned JSON, the files on
 * disk and what the hooks recorded. Hooks that a test leaves unset stand for a surface without
 * that feature, which several tests depend on.
 */
#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/registries/deps.hpp"
#include "internal/registries/items.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/codehost/codehost.hpp"

namespace ruvak::registries {
namespace {

using nlohmann::json;
using testsupport::CodeHost;
using testsupport::HostKind;

// Two registries: "gh" on a GitHub-shaped host and "gt" on a Gitea-shaped one.
class RegistryTools : public ::testing::Test {
 protected:
  // The certificate variable is set first so that the TLS clients accept the local hosts. Web
  // addresses use the name github.test, while API and raw requests are sent to the local
  // GitHub-shaped host. No install hook is set, so a test opts in to each kind it installs.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", testsupport::tls_cert_file().c_str(), 1);
    dir_ = *fs::make_temp_dir("regtools");
    deps_ = std::make_shared<Deps>();
    deps_->hosts.github_web = "github.test";
    deps_->hosts.github_api = deps_->hosts.github_raw = gh_.host();
    // The directory hooks capture the fixture and read dir_ when called, so they follow the test's
    // own directory. The list file does not exist until registries() writes it.
    deps_->config_path = [this] { return dir_ + "/remote_registries.json"; };
    deps_->registry_dir = [this] { return dir_ + "/skills"; };
    deps_->agents_registry_dir = [this] { return dir_ + "/agents"; };
    // Counts requests and accepts each one, which is what makes "reloaded" appear in results.
    deps_->request_reload = [this] {
      ++reloads_;
      return true;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes the whole list anew; an empty kind leaves that registry out. The order is fixed with gh
  // before gt, which matters where a cascade looks through the registries. Only gh has a token. An
  // ASSERT failing in here ends this helper, not the test that called it.
  void registries(const std::string& gh_kind, const std::string& gt_kind) {
    json regs = json::array();
    if (!gh_kind.empty())
      regs.push_back({{"id", "gh"}, {"name", "GH"}, {"url", gh_.url()}, {"kind", gh_kind}, {"token", "tok-gh-secret"}});
    if (!gt_kind.empty()) regs.push_back({{"id", "gt"}, {"url", gt_.url()}, {"kind", gt_kind}});
    ASSERT_TRUE(fs::write_file(dir_ + "/remote_registries.json", regs.dump()).ok());
  }
  // Builds the tools again for each call and runs the one with the given name. An unknown name is
  // an error, so a misspelt tool fails the test instead of passing unnoticed.
  Result<json> call(const std::string& tool, json args) {
    auto tools = new_tools(deps_);
    for (auto& t : tools) {
      if (t->name() != tool) continue;
      runtime::InvocationContext inv;
      runtime::ToolContext tc(inv, "");
      auto r = t->run(tc, args);
      if (r.ok()) {
        // Checked on each successful result, so any test that goes through call() also guards
        // against the gh token showing up in what the model reads.
        EXPECT_EQ(r->dump().find("tok-gh-secret"), std::string::npos) << "a token reached a result";
      }
      return r;
    }
    return Error("no tool " + tool);
  }

  CodeHost gh_{HostKind::GitHub};
  CodeHost gt_{HostKind::Gitea};
  std::shared_ptr<Deps> deps_;
  std::string dir_;
  // GoogleTest makes a new fixture object for each test, so the count starts at zero without a
  // reset.
  int reloads_ = 0;
};

TEST_F(RegistryTools, ListBrowseAndGet) {
  // Called before any list has been written: a missing file means no registries, reported as an
  // empty array and not as an error.
  auto none = call("list_registries", json::object());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["registries"], json::array());

  gh_.require_token("tok-gh-secret");
  gh_.add_file("s/one/SKILL.md", "---\nname: one\ndescription: d\n---\n");
  gh_.add_file("a/helper/agent.json", R"({"name":"helper"})");
  gt_.add_file("agents/only/agent.json", R"({"name":"only"})");
  registries("both", "agents");
  auto list = call("list_registries", json::object());
  ASSERT_TRUE(list.ok());
  // The configured "both" is shown in its canonical form here, while the same registry's items
  // keep the kind "both" further down.
  EXPECT_EQ((*list)["registries"][0]["kind"], "skills+agents");
  EXPECT_FALSE((*list)["registries"][0].contains("token"));

  auto both = call("browse_registry", {{"registry_id", "gh"}});
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ((*both)["kind"], "skills+agents");
  EXPECT_EQ((*both)["skills"][0]["name"], "one");
  EXPECT_EQ((*both)["agents"][0]["name"], "helper");
  auto agents_only = call("browse_registry", {{"registry_id", "gt"}});
  ASSERT_TRUE(agents_only.ok());
  // The slice of a kind the registry does not serve is absent, not an empty array.
  EXPECT_FALSE(agents_only->contains("skills"));

  auto item = call("get_remote_item", {{"registry_id", "gh"}, {"dir_path", "s/one"}});
  ASSERT_TRUE(item.ok());
  EXPECT_EQ((*item)["kind"], "both");
  // The model reads the text alone: the kind is in it too.
  EXPECT_EQ((*item)["content"], "---\nname: one\ndescription: d\n---\n\n\n[kind: both]");

  // The first row breaks two rules at once, an unknown registry and an empty path, and so fixes
  // that the registry is reported first. The two rows that end in "not available" need their hooks
  // left unset by SetUp.
  struct Bad {
    std::string tool;
    json args;
    std::string want;
  } bad[] = {
      {"install_remote_item",
       {{"registry_id", "nope"}, {"dir_path", ""}},
       "registry \"nope\" not found \u2014 call list_registries to see configured registries"},
      {"get_remote_skill", {{"registry_id", ""}, {"dir_path", "x"}}, "registry_id is required"},
      {"get_remote_skill", {{"registry_id", "gh"}, {"dir_path", ""}}, "dir_path is required"},
      {"get_installed_skill", {{"skill_name", "Bad"}}, "skill name \"Bad\" is not valid"},
      {"link_skill_to_agent",
       {{"agent_name", "a"}, {"skill_name", "s"}},
       "agent linking is not available in this surface"},
      {"install_remote_item",
       {{"registry_id", "gt"}, {"dir_path", "agents/only"}},
       "agent install is not available in this surface"},
  };
  for (const auto& b : bad) {
    auto r = call(b.tool, b.args);
    ASSERT_FALSE(r.ok()) << b.tool;
    // Compared whole rather than by a fragment, since the message is what tells the caller how to
    // go on.
    EXPECT_EQ(r.error().message(), b.want);
  }
}

// Each declared command takes a different way: Deploy is already installed, Fresh can be installed
// from the second host, and Ghost exists nowhere. The report must name Fresh and the permission
// set as installed, warn of Ghost, and say nothing of Deploy.
TEST_F(RegistryTools, SkillInstallCascadesCommandsAndPermissions) {
  gh_.add_file("s/dep/SKILL.md",
               "---\nname: dep\ndescription: d\ncommands: [Deploy, Fresh, Ghost]\npermissions: [base]\n---\n");
  gh_.add_file("commands/deploy.md", "---\nname: deploy\n---\nGo");
  gh_.add_file("commands/fresh.md", "fresh");
  gt_.add_file("commands/fresh.md", "fresh from gitea");
  gt_.add_file("permissions/base/permissions.json", R"({"allow":["Read"]})");
  registries("skills", "commands");
  std::vector<std::string> command_installs;
  // The installed name is lower case while the skill declares "Deploy", so the match must ignore
  // case. The set does not gain "fresh" after an install, which is why the second round installs
  // that command again.
  deps_->installed_command_names = [] { return std::set<std::string>{"deploy"}; };
  deps_->install_command = [&](const Context&, const RepoRef& ref, const std::string&,
                               const std::string& p) -> Result<InstallOutcome> {
    // Refusing the GitHub copy forces the install to come from the Gitea host. The refusal comes
    // before the recording, so the list holds successful installs alone.
    if (ref.provider_name() == "github") return Error("first registry fails");
    command_installs.push_back(ref.provider_name() + ":" + p);
    return InstallOutcome{"fresh", true};
  };
  int merges = 0;
  deps_->install_permission = [&](const Context&, const RepoRef&, const std::string&,
                                  const std::string&) -> Result<InstallOutcome> {
    ++merges;
    return InstallOutcome{"base", true};
  };
  // The second round replaces the skill the first installed: applied.
  deps_->confirm = [](const Context&, const RepoRef&, const std::string&, const std::string&) { return ""; };
  for (int round = 1; round <= 2; ++round) {
    auto r = call("install_remote_skill", {{"registry_id", "gh"}, {"dir_path", "s/dep"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["name"], "dep");
    // The report uses the name as the skill declares it, "Fresh", although the hook returned
    // "fresh".
    EXPECT_EQ((*r)["installed_deps"], (json{"command:Fresh", "permission:base"})) << "round " << round;
    // Braces around one string make a one-element array in this JSON library, not a string; the
    // same form is used for expected warnings further down.
    EXPECT_EQ((*r)["warnings"], (json{"command \"Ghost\" is required but was not found in any configured registry"}));
    // A skill alone asks for no reload; it is requested here because the cascade installed a
    // command and a permission set.
    EXPECT_EQ((*r)["reloaded"], true);
  }
  EXPECT_EQ(merges, 2) << "a permission set is merged again on every install";
  EXPECT_EQ(command_installs, (std::vector<std::string>{"gitea:commands/fresh.md", "gitea:commands/fresh.md"}));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/skills/dep/SKILL.md"));
}

// An installed skill, by either tool, says where it was written, and the
// place note the surface gives for that path (why the user's layer while
// the project is not trusted) when there is one.
TEST_F(RegistryTools, AnInstalledSkillSaysWhereItWasWritten) {
  gh_.add_file("s/tidy/SKILL.md", "---\nname: tidy\ndescription: d\n---\nTidy.\n");
  registries("skills", "");
  struct Case {
    const char* what;
    std::string note;  // what the surface says of the path ("": nothing)
  } cases[] = {{"no note", ""}, {"the user's layer", "Written to your own configuration"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> noted;
    // Records each path it is asked about and answers with the case's text. It refers to locals of
    // this loop pass, so it is set again on each pass.
    deps_->place_note = [&](const std::string& written) {
      noted.push_back(written);
      return c.note;
    };
    for (const std::string tool : {"install_remote_skill", "install_remote_item"}) {
      SCOPED_TRACE(tool);
      // Without this the second tool would find the skill left by the first and be a replacement,
      // which needs a confirmation this test does not provide.
      ASSERT_TRUE(fs::remove_all(dir_ + "/skills").ok());
      auto r = call(tool, {{"registry_id", "gh"}, {"dir_path", "s/tidy"}});
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->value("path", ""), dir_ + "/skills/tidy") << r->dump();
      EXPECT_EQ(r->value("note", ""), c.note) << r->dump();
      // An empty note must leave the key out altogether; the value check above cannot tell a
      // missing key from an empty one.
      EXPECT_EQ(r->contains("note"), !c.note.empty()) << r->dump();
      EXPECT_TRUE(fs::exists(dir_ + "/skills/tidy/SKILL.md"));
    }
    // One entry for each of the two tools, so the note is asked for once per install and with the
    // local path.
    EXPECT_EQ(noted, (std::vector<std::string>{dir_ + "/skills/tidy", dir_ + "/skills/tidy"}));
  }
}

TEST_F(RegistryTools, AgentInstallBringsSkillsServersAndSubAgentsToDepthThree) {
  // a0 -> a1 -> a2 -> a3 -> a4 -> a5: depths 0..3 are installed below a0.
  for (int i = 0; i <= 5; ++i) {
    json def = {{"name", fmt::format("a{}", i)}};
    if (i < 5) def["subagents"] = {fmt::format("a{}", i + 1)};
    if (i == 0) {
      def["skills"] = {"sk", "missing-skill"};
      def["mcp_servers"] = {"srv"};
      // The server is named under both spellings of the key. Both are read and not merged, which
      // is where the two "mcp:srv" entries below come from.
      def["mcpServers"] = {"srv"};
    }
    gh_.add_file(fmt::format("agents/a{}/agent.json", i), def.dump());
  }
  gt_.add_file("skills/sk/SKILL.md", "---\nname: sk\ndescription: d\n---\n");
  gt_.add_file("mcp/srv/mcp.json", R"({"name":"srv","command":"x"})");
  // The gt registry is listed as "skills", yet the server srv is found there too: the cascade
  // looks for a dependency by its place in the repository and not by the registry's configured
  // kind.
  registries("agents", "skills");
  std::vector<std::string> servers;
  deps_->install_mcp = [&](const Context&, const RepoRef&, const std::string&,
                           const std::string& p) -> Result<InstallOutcome> {
    servers.push_back(p);
    return InstallOutcome{"srv", true};
  };
  // Does a real install into the test's directory, so the files can be checked, and hands the
  // enable flag back as "added", which the tool reports as "enabled".
  deps_->install_agent = [&](const Context& c, const RepoRef& ref, const std::string& t, const std::string& p,
                             bool enable) -> Result<InstallOutcome> {
    RUVAK_ASSIGN(std::string name, install_agent(c, ref, t, p, dir_ + "/agents"));
    return InstallOutcome{name, enable};
  };
  auto r = call("install_remote_item", {{"registry_id", "gh"}, {"dir_path", "agents/a0"}, {"enable", true}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["kind"], "agents");
  EXPECT_EQ((*r)["enabled"], true);
  // Skills come first, then servers, then sub-agents. Below a0, a1 is at depth 0, a2 at 1, a3 at 2
  // and a4 at 3; a5 would be at depth 4, where the resolver stops with the warning checked next.
  EXPECT_EQ((*r)["installed_deps"],
            (json{"skill:sk", "mcp:srv", "mcp:srv", "agent:a1", "agent:a2", "agent:a3", "agent:a4"}));
  EXPECT_EQ((*r)["warnings"], (json{"skill \"missing-skill\" is required but was not found in any configured registry",
                                    "stopped resolving `subagents` at depth 4: the chain [a5] is suspiciously deep"}));
  EXPECT_EQ(servers.size(), 2u) << "named twice, installed twice";
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/agents/a4/agent.json"));
  // The stop must come before a5 is written, not after it.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/agents/a5"));

  // From here the resolver is called directly on Deps, without a tool. With no agent hook it must
  // give one warning naming both sub-agents, not one for each.
  deps_->install_agent = nullptr;
  Deps::Report rep = deps_->resolve_sub_agent_deps(Context::background(), {"x", "y"}, 0);
  EXPECT_EQ(rep.warnings,
            std::vector<std::string>{
                "agents [x y] are required as sub-agents but agent install is unavailable in this surface"});
}

TEST_F(RegistryTools, KindDispatchAndLinking) {
  gt_.add_file("commands/c.md", "x");
  registries("", "commands");
  deps_->install_command = [](const Context&, const RepoRef&, const std::string&,
                              const std::string&) -> Result<InstallOutcome> {
    return InstallOutcome{"c", true};
  };
  auto r = call("install_remote_item", {{"registry_id", "gt"}, {"dir_path", "commands/c.md"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["kind"], "commands");
  // The hook reports the command as added, so it is the kind that holds the reload back.
  EXPECT_FALSE(r->contains("reloaded")) << "a command install asks for no reload";
  EXPECT_EQ(reloads_, 0);

  ASSERT_TRUE(fs::mkdir_all(dir_ + "/agents/lead").ok());
  // The agent lists the skill from the start, so linking it must change nothing and still succeed.
  ASSERT_TRUE(fs::write_file(dir_ + "/agents/lead/agent.json", R"({"name":"lead","skills":["s"]})").ok());
  deps_->add_skill_to_agent = [this](const std::string& a, const std::string& s) {
    return add_skill_to_agent(dir_ + "/agents", dir_ + "/agents", a, s);
  };
  auto same = call("link_skill_to_agent", {{"agent_name", "lead"}, {"skill_name", "s"}});
  ASSERT_TRUE(same.ok());
  // The whole object is compared: "linked" stays true although nothing was added, and a reload is
  // requested even so.
  EXPECT_EQ(*same, (json{{"linked", true},
                         {"already_linked", true},
                         {"skill_name", "s"},
                         {"agent_name", "lead"},
                         {"reloaded", true}}));
}

// On a registry of several kinds an item's manifest gives its kind; an item
// without one is taken as the primary kind.
TEST_F(RegistryTools, ItemKindFromItsManifest) {
  gh_.add_file("mcp/gh/mcp.json", R"({"name":"gh","command":"gh-mcp"})");
  gh_.add_file("squads/ops/squad.json", R"({"name":"ops","leader":"lead"})");
  gh_.add_file("a2a/peer/a2a.json", R"({"name":"peer","url":"https://peer"})");
  // Its name is no manifest, so neither the path nor a listing settles the kind, and the item
  // falls to the primary one.
  gh_.add_file("loose/notes.json", R"({"command":"loose"})");
  // For this list the primary kind is "mcp", the first one named, and that is what the loose file
  // is expected to become.
  registries("mcp,squads,a2a", "");
  // The first row names the manifest file itself, the next two name directories whose listing must
  // reveal it, and the last is the fallback. The same rows are used for fetching and then for
  // installing.
  struct Case {
    std::string dir, kind, content;
  } cases[] = {{"mcp/gh/mcp.json", "mcp", "gh-mcp"},
               {"squads/ops", "squads", "\"leader\":\"lead\""},
               {"a2a/peer", "a2a", "https://peer"},
               {"loose/notes.json", "mcp", "loose"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = call("get_remote_item", {{"registry_id", "gh"}, {"dir_path", c.dir}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["kind"], c.kind);
    EXPECT_NE((*r)["content"].get<std::string>().find(c.content), std::string::npos) << r->dump();
    EXPECT_TRUE((*r)["content"].get<std::string>().ends_with("\n\n[kind: " + c.kind + "]")) << r->dump();
  }
  std::vector<std::string> installed;
  // Makes a hook that notes its own kind. The returned lambda outlives this call, so the kind is
  // captured by value, while the list belongs to the test and is captured by reference.
  auto record = [&](std::string kind) {
    return [&installed, kind](const Context&, const RepoRef&, const std::string&,
                              const std::string& p) -> Result<InstallOutcome> {
      installed.push_back(kind + ":" + p);
      return InstallOutcome{p, true, ""};
    };
  };
  deps_->install_mcp = record("mcp");
  deps_->install_squad = record("squads");
  deps_->install_a2a = record("a2a");
  for (const auto& c : cases)
    ASSERT_TRUE(call("install_remote_item", {{"registry_id", "gh"}, {"dir_path", c.dir}}).ok());
  // Shows that each item reached the hook of its own kind, and that the path is handed on as
  // given, with or without the manifest's file name.
  EXPECT_EQ(installed, (std::vector<std::string>{"mcp:mcp/gh/mcp.json", "squads:squads/ops", "a2a:a2a/peer",
                                                 "mcp:loose/notes.json"}));
}

// An install the user did not apply is a warning, directly and in the
// cascade, and the cascade does not look for the item elsewhere.
TEST_F(RegistryTools, DeclinedInstallsAreWarnings) {
  gh_.add_file("mcp/gh/mcp.json", R"({"name":"gh","command":"gh-mcp"})");
  gh_.add_file("s/dep/SKILL.md", "---\nname: dep\ndescription: d\npermissions: [base]\n---\n");
  // The raw string needs a delimiter of its own, because the rule's text contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  gh_.add_file("permissions/base/permissions.json", R"j({"allow":["Bash(rm:*)"]})j");
  gt_.add_file("permissions/base/permissions.json", R"j({"allow":["Bash(rm:*)"]})j");
  registries("mcp", "permissions");
  const std::string no = "MCP server \"gh\" was not installed: the user did not apply the change";
  deps_->install_mcp = [&](const Context&, const RepoRef&, const std::string&,
                           const std::string&) -> Result<InstallOutcome> {
    // The third field carries the decline. The outcome is a success as a Result, so the tool has
    // to look at this text and not at ok().
    return InstallOutcome{"gh", false, no};
  };
  auto r = call("install_remote_item", {{"registry_id", "gh"}, {"dir_path", "mcp/gh/mcp.json"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Comparing the whole object also proves that neither "added" nor "path" is claimed for an item
  // that was not installed.
  EXPECT_EQ(*r, (json{{"name", "gh"}, {"kind", "mcp"}, {"warnings", {no}}}));
  EXPECT_EQ(reloads_, 0);

  int asked = 0;
  const std::string perm_no = "permission set \"base\" was not installed: the user did not apply the change";
  // Both hosts offer this permission set, so a cascade that took the decline for a failure would
  // go on to the second copy and ask again.
  deps_->install_permission = [&](const Context&, const RepoRef&, const std::string&,
                                  const std::string&) -> Result<InstallOutcome> {
    ++asked;
    return InstallOutcome{"base", false, perm_no};
  };
  // The gh registry is listed as "mcp" and the skill still installs, since this tool does not look
  // at the registry's kind.
  auto s = call("install_remote_skill", {{"registry_id", "gh"}, {"dir_path", "s/dep"}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)["warnings"], (json{perm_no}));
  EXPECT_FALSE(s->contains("installed_deps"));
  EXPECT_EQ(asked, 1) << "the second registry's copy is not offered again";
}

// A skill that would replace one installed under its name is put to the
// user, naming the installed one and the files written; not applied (or
// with nobody to ask) it writes nothing, and the cascade brings nothing.
TEST_F(RegistryTools, AReplacingSkillInstallAsksFirst) {
  gh_.add_file("s/tidy/SKILL.md", "---\nname: tidy\ndescription: theirs\ncommands: [deploy]\n---\nTheirs.\n");
  gh_.add_file("s/tidy/run.sh", "echo theirs");
  gh_.add_file("commands/deploy.md", "Deploy it.");
  registries("skills", "");
  const std::string mine = "---\nname: tidy\ndescription: mine\n---\nMine.\n";
  int commands = 0;
  deps_->install_command = [&](const Context&, const RepoRef&, const std::string&,
                               const std::string&) -> Result<InstallOutcome> {
    ++commands;
    return InstallOutcome{"deploy", true};
  };
  // has_confirm tells a surface with nobody to ask from one where the user answers. Without the
  // hook the answer is not used, and the outcome must match a refusal.
  struct Case {
    std::string name;
    bool has_confirm;
    std::string answer;  // "" applies
  } cases[] = {{"nobody to ask", false, ""}, {"declined", true, "not applied"}, {"applied", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string tool : {"install_remote_skill", "install_remote_item"}) {
      SCOPED_TRACE(tool);
      // Puts the user's own skill back before each call, because an applied pass overwrites it and
      // adds run.sh; otherwise the later checks would see an earlier pass's files.
      ASSERT_TRUE(fs::mkdir_all(dir_ + "/skills/tidy").ok());
      ASSERT_TRUE(fs::write_file(dir_ + "/skills/tidy/SKILL.md", mine).ok());
      (void)fs::remove_all(dir_ + "/skills/tidy/run.sh");
      std::vector<std::string> asked;
      deps_->confirm = nullptr;
      if (c.has_confirm)
        deps_->confirm = [&](const Context&, const RepoRef&, const std::string& what, const std::string& q) {
          // The question arrives with escapes in it, so they are undone before it is compared with
          // plain paths.
          asked.push_back(askuser::undo_escapes(q));
          // The hook's contract: an empty string means the change was applied, and any other text
          // is the warning to return. The text it is given in "what" becomes the start of that
          // warning.
          return c.answer.empty() ? std::string() : what + " was not installed: " + c.answer;
        };
      // The counter runs on through all cases, so each pass is judged by its difference: one more
      // command when applied, none otherwise.
      const int commands_before = commands;
      auto r = call(tool, {{"registry_id", "gh"}, {"dir_path", "s/tidy"}});
      ASSERT_TRUE(r.ok()) << r.error().message();
      if (c.has_confirm) {
        // One question covers the whole replacement, even though two files are written and the
        // skill brings a command with it.
        ASSERT_EQ(asked.size(), 1u);
        for (const std::string& want : {"Install skill \"tidy\", replacing the skill \"tidy\" at " + dir_ +
                                            "/skills/tidy (its files are "
                                            "overwritten)",
                                        "- " + dir_ + "/skills/tidy/SKILL.md", "- " + dir_ + "/skills/tidy/run.sh"})
          EXPECT_NE(asked[0].find(want), std::string::npos) << want << "\n" << asked[0];
      }
      if (c.name == "applied") {
        // Other warnings are allowed here; what must not appear is one saying that something was
        // not installed.
        EXPECT_FALSE(r->contains("warnings") && (*r)["warnings"].dump().find("was not installed") != std::string::npos)
            << r->dump();
        EXPECT_EQ(*fs::read_file(dir_ + "/skills/tidy/run.sh"), "echo theirs");
        EXPECT_EQ(commands, commands_before + 1);
        // The checks below describe an install that was not applied, so the applied case must
        // leave the loop pass here.
        continue;
      }
      ASSERT_TRUE(r->contains("warnings")) << r->dump();
      const std::string warning = (*r)["warnings"][0];
      // A search anchored at position 0 tests for a prefix. The cause after the colon is left
      // open, because it differs between a user who declines and nobody to ask.
      EXPECT_EQ(warning.rfind("skill \"tidy\", which would replace the skill \"tidy\" at " + dir_ +
                                  "/skills/tidy, was not installed: ",
                              0),
                0u)
          << warning;
      EXPECT_FALSE(r->contains("added")) << r->dump();
      EXPECT_EQ(*fs::read_file(dir_ + "/skills/tidy/SKILL.md"), mine);
      EXPECT_FALSE(fs::exists(dir_ + "/skills/tidy/run.sh"));
      EXPECT_EQ(commands, commands_before) << "nothing of the cascade";
    }
  }
}

// A dependency that a registry lists but whose install was refused is named
// with the refusal, not as missing.
TEST_F(RegistryTools, ARefusedDependencyIsNamedWithItsCause) {
  gh_.add_file("agents/a0/agent.json", R"({"name":"a0","skills":["loose"],"mcp_servers":["srv"]})");
  // The "version" key makes the front matter invalid, so the registry has the skill but the
  // install refuses it. That is the case to be told apart from a skill that is not found.
  gh_.add_file("skills/loose/SKILL.md", "---\nname: loose\ndescription: d\nversion: 2\n---\n");
  gh_.add_file("mcp/srv/mcp.json", R"({"name":"srv","command":"/bin/sh"})");
  registries("agents", "");
  deps_->install_mcp = [](const Context&, const RepoRef&, const std::string&,
                          const std::string&) -> Result<InstallOutcome> {
    // Returned as an error and not as a decline, so it goes through the path for failed dependency
    // installs.
    return Error("MCP server \"srv\": command \"/bin/sh\" points outside the item's own directory; not installed");
  };
  deps_->install_agent = [&](const Context& c, const RepoRef& ref, const std::string& t, const std::string& p,
                             bool enable) -> Result<InstallOutcome> {
    RUVAK_ASSIGN(std::string name, install_agent(c, ref, t, p, dir_ + "/agents"));
    return InstallOutcome{name, enable};
  };
  auto r = call("install_remote_item", {{"registry_id", "gh"}, {"dir_path", "agents/a0"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The call as a whole succeeds: the agent is installed, and each refused dependency is a warning
  // with the registry's id and the original cause.
  EXPECT_EQ(
      (*r)["warnings"],
      (json{"skill \"loose\" is required but the install from registry \"gh\" was refused: skill \"loose\" cannot "
            "be loaded: SKILL.md: unknown front matter key \"version\"; not installed",
            "MCP server \"srv\" is required but the install from registry \"gh\" was refused: MCP server \"srv\": "
            "command \"/bin/sh\" points outside the item's own directory; not installed"}))
      << r->dump();
  // A refused skill must not leave a partly written directory behind.
  EXPECT_FALSE(fs::exists(dir_ + "/skills/loose"));
}

// get_installed_skill's text, which is all the model reads, names the agents
// that list the skill.
TEST_F(RegistryTools, InstalledSkillNamesItsAgentsInItsText) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/skills/tidy").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/skills/tidy/SKILL.md", "---\nname: tidy\n---\nKeep it tidy.\n").ok());
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> agents;
    // The "none" row spells out json::array(), because empty braces would give null and not match
    // the empty array the tool returns.
    json linked_in;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"two agents",
       {{"coder", {"tidy", "x"}}, {"lead", {"tidy"}}, {"other", {"x"}}},
       {"coder", "lead"},
       "[linked_in: coder, lead]"},
      {"none", {{"other", {"x"}}}, json::array(), "[linked_in: none]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the case by reference, which holds because the call is made within the same loop
    // pass.
    deps_->list_agent_skills = [&c] { return c.agents; };
    auto r = call("get_installed_skill", {{"skill_name", "tidy"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["linked_in"], c.linked_in);
    // The file ends in a line break and the note begins with two, hence three before the bracket.
    EXPECT_EQ((*r)["content"], "---\nname: tidy\n---\nKeep it tidy.\n\n\n" + c.note);
  }
}

// The permission layer's deny rules as the check of what reaches a model,
// for one test.
class RegistryDenyRules {
 public:
  // Installing a check returns the one in force before, which is kept for the destructor. The
  // check is shared by the process, so without the restore this test's rules would reach later
  // ones. The configuration is moved into the lambda because the check is used long after this
  // constructor returns.
  explicit RegistryDenyRules(permissions::Config cfg)
      : before_(ctxreads::install(
            [cfg = std::move(cfg)](const std::string& file) { return permissions::read_denied(cfg, file, "/"); })) {}
  ~RegistryDenyRules() { ctxreads::install(std::move(before_)); }

 private:
  ctxreads::DenyCheck before_;
};

// A skill directory may hold links to any file of the user's: what the
// registry tools read of installed skills leaves out what a deny rule covers,
// file by file, and names it.
TEST_F(RegistryTools, InstalledSkillsLeaveOutWhatADenyRuleCovers) {
  const std::string ssh = dir_ + "/home/.ssh", skills = dir_ + "/skills";
  // Denied text shaped as a skill, so that its front matter would be taken
  // for the skill's name and description if it were read.
  const std::string secret_md = "---\nname: leaked-name\ndescription: SECRET-DESC\n---\nSECRET-KEY-BODY\n";
  ASSERT_TRUE(fs::mkdir_all(ssh + "/skillish").ok());
  ASSERT_TRUE(fs::write_file(ssh + "/id_rsa", secret_md).ok());
  ASSERT_TRUE(fs::write_file(ssh + "/skillish/SKILL.md", secret_md).ok());
  for (const char* d : {"/tidy/references", "/leak"}) ASSERT_TRUE(fs::mkdir_all(skills + d).ok());
  ASSERT_TRUE(
      fs::write_file(skills + "/tidy/SKILL.md", "---\nname: tidy\ndescription: Keeps it tidy\n---\nBody.\n").ok());
  // An allowed skill with a denied resource; a skill whose SKILL.md is a
  // link to the denied file; one whose whole directory is a link into the
  // denied directory.
  std::filesystem::create_symlink(ssh + "/id_rsa", skills + "/tidy/references/key.md");
  std::filesystem::create_symlink(ssh + "/id_rsa", skills + "/leak/SKILL.md");
  std::filesystem::create_directory_symlink(ssh + "/skillish", skills + "/sneaky");
  auto cfg = permissions::parse_bytes(fmt::format(R"J({{"deny":["Read(/{}/**)"]}})J", ssh));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Must be in force before the first tool call, and stays so until the end of the test.
  RegistryDenyRules rules(std::move(*cfg));
  log::Capture logs;
  // "by-content" lists the name that stands only in the denied file. If that front matter were
  // read and used as the skill's name, this agent would show up as linking it; "by-dir" links by
  // directory name and is the one expected.
  deps_->list_agent_skills = [] {
    return std::map<std::string, std::vector<std::string>>{{"by-dir", {"leak"}}, {"by-content", {"leaked-name"}}};
  };
  // Gives the expected line from the path inside the skills directory, not from the link's target,
  // so the answer does not reveal where the link leads.
  const auto line = [&](const std::string& skill) {
    return ctxreads::withheld_line(ctxreads::Place::SkillFile, skills + "/" + skill + "/SKILL.md");
  };
  const auto no_secret = [](const std::string& text) {
    for (const char* s : {"SECRET", "leaked-name"}) EXPECT_EQ(text.find(s), std::string::npos) << text;
  };

  auto list = call("list_installed_skills", json::object());
  ASSERT_TRUE(list.ok()) << list.error().message();
  no_secret(list->dump());
  // The skill "leak" is listed under its directory name with the withheld line and no description.
  // "sneaky", whose whole directory is a link, is not listed at all, though it can still be asked
  // for by name below. "tidy" carries no mark, since the list does not show its denied resource.
  EXPECT_EQ((*list)["skills"],
            (json::array({{{"name", "leak"}, {"linked_in", {"by-dir"}}, {"withheld", line("leak")}},
                          {{"name", "tidy"}, {"linked_in", json::array()}, {"description", "Keeps it tidy"}}})));

  struct Case {
    const char* skill;
    std::string content;  // before the linked_in note
  };
  const std::vector<Case> cases = {
      {"leak", line("leak")},
      {"sneaky", line("sneaky")},  // its directory leads into the denied one
      {"tidy", "---\nname: tidy\ndescription: Keeps it tidy\n---\nBody.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    auto r = call("get_installed_skill", {{"skill_name", c.skill}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    no_secret(r->dump());
    const std::string content = (*r)["content"];
    // Only the start is compared, up to the opening of the note, because the agents named after it
    // differ between the rows.
    EXPECT_TRUE(content.starts_with(c.content + "\n\n[linked_in: ")) << content;
  }
  // A skill that does not exist is an error, while a withheld one is a successful answer that says
  // what was left out.
  auto ghost = call("get_installed_skill", {{"skill_name", "ghost"}});
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().message(), "skill \"ghost\" is not installed in the local registry");

  // The log is held to the same rule as the results: no denied content, but the line for each
  // withheld skill must be there.
  no_secret(logs.text());
  for (const char* s : {"leak", "sneaky"})
    EXPECT_NE(logs.text().find(line(s)), std::string::npos) << "the user is told what was left out\n" << logs.text();
}

}  // namespace
}  // namespace ruvak::registries
