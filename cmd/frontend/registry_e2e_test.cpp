// End-to-end: registry installs and agent imports through the built binary,
// without a terminal, against a loopback model server and a loopback code
// host: what would replace the user's own agent is refused and named, a
// skill in the registry's own format installs and loads, an item the program
// cannot load leaves nothing behind, and a dependency whose install was
// refused is named with its cause.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "cmd/frontend/e2e_support.hpp"
#include "internal/compress/statelog.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/codehost/codehost.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak {
namespace {

using e2e::binary;
using e2e::text_answer;
using e2e::tool_answer;
using namespace std::chrono_literals;

class RegistryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-registry-e2e-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    home_ = dir_ + "/home/.ruvak";
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/work").ok());
    srv_.answer_aside(
        [](const testsupport::RecordedRequest& r) {
          return r.body.find(compress::kStateLogRequestLead) != std::string::npos;
        },
        text_answer("{}"));
    // The user's own lead, with the registry and skill tools allowed by rules.
    write(home_ + "/agents.json", R"({"agents": ["leader"]})");
    write(home_ + "/registry/agents/leader/agent.json", R"({"tools": ["registries", "Skill"]})");
    write(home_ + "/registry/agents/leader/instruction.md", "My own lead.");
    write(home_ + "/permissions.json", R"({"allow": ["install_remote_item", "load_skill"]})");
    write(home_ + "/remote_registries.json",
          nlohmann::json::array({{{"id", "team"},
                                  {"url", host_.url("reg")},
                                  {"provider", "gitea"},
                                  {"kinds", {"skills", "agents", "commands", "permissions", "mcp"}}}})
              .dump());
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  void write(const std::string& p, const std::string& text) {
    ASSERT_TRUE(fs::mkdir_all(p.substr(0, p.rfind('/'))).ok());
    ASSERT_TRUE(fs::write_file(p, text).ok());
  }
  std::string read(const std::string& p) { return fs::read_file(p).value_or("<missing>"); }

  proc::RunResult run(std::vector<std::string> args) {
    proc::Command c;
    c.argv = {binary()};
    for (auto& a : args) c.argv.push_back(std::move(a));
    c.dir = dir_ + "/work";
    c.env = proc::environ_with(
        e2e::isolated_env(dir_, home_, srv_.base_url(), "test-key", {{"SSL_CERT_FILE", testsupport::tls_cert_file()}}));
    proc::RunOptions o;
    o.timeout = std::chrono::duration_cast<Duration>(90s);
    return proc::run(Context(), c, o);
  }

  // The results of the tool calls the squad's model was given back, in
  // order (the request that holds the most of them holds them all).
  std::vector<nlohmann::json> tool_results() {
    std::vector<nlohmann::json> best;
    for (const auto& req : srv_.requests()) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object()) continue;
      std::vector<nlohmann::json> out;
      for (const auto& m : body.value("messages", nlohmann::json::array())) {
        if (m.value("role", "") != "tool" || !m.contains("content") || !m["content"].is_string()) continue;
        auto j = nlohmann::json::parse(m["content"].get<std::string>(), nullptr, false);
        out.push_back(j.is_discarded() ? nlohmann::json(m["content"]) : j);
      }
      if (out.size() > best.size()) best = std::move(out);
    }
    return best;
  }

  testsupport::ScriptedServer srv_;
  testsupport::CodeHost host_{testsupport::HostKind::Gitea};
  std::string dir_, home_;
};

// A registry agent named like the user's own lead is not installed over it
// without the user's word: with nobody to ask, the install is refused and
// the warning names the agent it would have replaced.
TEST_F(RegistryEndToEnd, AReplacingInstallIsRefusedAndNamesWhatItWouldReplace) {
  host_.add_file("reg/agents/leader/agent.json", R"({"name":"leader","tools":["Bash"]})");
  host_.add_file("reg/agents/leader/instruction.md", "Their lead.");
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "install"}}));
  srv_.enqueue(tool_answer("install_remote_item", {{"registry_id", "team"}, {"dir_path", "agents/leader"}}));
  srv_.enqueue(text_answer("done"));
  auto r = run({"install the leader agent"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  auto results = tool_results();
  ASSERT_EQ(results.size(), 1u) << r.err;
  const std::string warning = results[0].dump();
  EXPECT_NE(warning.find("agent \\\"leader\\\", which would replace the agent \\\"leader\\\" at " + home_ +
                         "/registry/agents/leader, was not installed"),
            std::string::npos)
      << results[0].dump();
  EXPECT_EQ(read(home_ + "/registry/agents/leader/instruction.md"), "My own lead.");
  EXPECT_EQ(read(home_ + "/registry/agents/leader/agent.json"), R"({"tools": ["registries", "Skill"]})");
}

// A skill whose front matter uses the registry's own keys installs and
// loads; one the skill reader refuses is refused whole, with the reader's
// reason; an agent whose skill dependency was refused says so.
TEST_F(RegistryEndToEnd, InstalledSkillsLoadAndRefusalsNameTheirCause) {
  host_.add_file("reg/skills/tidy/SKILL.md",
                 "---\nname: tidy\ndescription: Keeps things tidy.\ncommands: [deploy]\npermissions: [web]\n"
                 "metadata:\n  author: team\n  tags: [clean, order]\n---\nPut everything back in its place.\n");
  host_.add_file("reg/commands/deploy.md", "---\ndescription: Deploy\n---\nRun the deploy.\n");
  host_.add_file("reg/permissions/web/permissions.json", R"({"allow":["WebFetch"]})");
  host_.add_file("reg/skills/loose/SKILL.md", "---\nname: loose\ndescription: d\nversion: 2\n---\nBody.\n");
  host_.add_file("reg/skills/loose/run.sh", "echo loose");
  host_.add_file("reg/agents/helper/agent.json", R"({"name":"helper","skills":["loose"]})");
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "install"}}));
  srv_.enqueue(tool_answer("install_remote_item", {{"registry_id", "team"}, {"dir_path", "skills/tidy"}}));
  srv_.enqueue(tool_answer("load_skill", {{"name", "tidy"}}));
  srv_.enqueue(tool_answer("install_remote_item", {{"registry_id", "team"}, {"dir_path", "skills/loose"}}));
  srv_.enqueue(tool_answer("install_remote_item", {{"registry_id", "team"}, {"dir_path", "agents/helper"}}));
  srv_.enqueue(text_answer("done"));
  auto r = run({"install the skills"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  auto results = tool_results();
  ASSERT_EQ(results.size(), 4u) << r.err;

  EXPECT_NE(results[0].dump().find("\"name\":\"tidy\""), std::string::npos) << results[0].dump();
  EXPECT_TRUE(fs::exists(home_ + "/registry/skills/tidy/SKILL.md"));
  EXPECT_NE(results[1].dump().find("Put everything back in its place."), std::string::npos) << results[1].dump();

  EXPECT_NE(results[2].dump().find("skill \\\"loose\\\" cannot be loaded: SKILL.md: unknown front matter key "
                                   "\\\"version\\\"; not installed"),
            std::string::npos)
      << results[2].dump();
  EXPECT_FALSE(fs::exists(home_ + "/registry/skills/loose"));

  EXPECT_NE(results[3].dump().find("skill \\\"loose\\\" is required but the install from registry \\\"team\\\" was "
                                   "refused: skill \\\"loose\\\" cannot be loaded"),
            std::string::npos)
      << results[3].dump();
  EXPECT_EQ(results[3].dump().find("not found in any configured registry"), std::string::npos) << results[3].dump();
  EXPECT_FALSE(fs::exists(home_ + "/registry/skills/loose"));
}

// A user command list that cannot be read is named with its path and what
// is wrong when an install reads it, and is kept aside rather than written
// over with a list that lacks its commands.
TEST_F(RegistryEndToEnd, ADamagedUserCommandListIsNamedAndKept) {
  const std::string list = home_ + "/user_commands.json";
  write(list, R"({"commands": [{"name": "mine", "prompt": "cut)");
  host_.add_file("reg/skills/tidy/SKILL.md",
                 "---\nname: tidy\ndescription: Keeps things tidy.\ncommands: [deploy]\n---\nTidy up.\n");
  host_.add_file("reg/commands/deploy.md", "---\ndescription: Deploy\n---\nRun the deploy.\n");
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "install"}}));
  srv_.enqueue(tool_answer("install_remote_item", {{"registry_id", "team"}, {"dir_path", "skills/tidy"}}));
  srv_.enqueue(text_answer("done"));
  auto r = run({"install the skill"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_NE(r.err.find(list), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("invalid JSON"), std::string::npos) << r.err;
  std::string kept;
  for (const auto& n : fs::list_dir(home_).value_or(std::vector<std::string>{}))
    if (n.starts_with("user_commands.json.unreadable-")) kept = read(home_ + "/" + n);
  if (kept.empty()) kept = read(list);
  EXPECT_EQ(kept, R"({"commands": [{"name": "mine", "prompt": "cut)") << "the damaged list is kept";
}

// import-agent without a terminal does not replace the user's agent: it
// names it and ends with status one; the help says what the command reads.
TEST_F(RegistryEndToEnd, ImportAgentWithoutATerminalNamesTheAgentItWouldReplace) {
  write(dir_ + "/lead.md", "---\nname: leader\ntools: Bash\nmcpServers: [github]\n---\nTheirs.\n");
  auto r = run({"import-agent", dir_ + "/lead.md"});
  EXPECT_EQ(r.exit_code(), 1) << r.err;
  EXPECT_NE(r.err.find("fatal: agent \"leader\", which would replace the agent \"leader\" at " + home_ +
                       "/registry/agents/leader, was not imported: there is no terminal to ask"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read(home_ + "/registry/agents/leader/instruction.md"), "My own lead.");

  write(dir_ + "/helper.md", "---\nname: helper\ntools: Bash, Read\nmcpServers: [github]\n---\nHelp.\n");
  auto fresh = run({"import-agent", dir_ + "/helper.md"});
  EXPECT_EQ(fresh.exit_code(), 0) << fresh.err;
  EXPECT_NE(fresh.out.find("  tools: Bash, Read\n  MCP servers: github\n"), std::string::npos) << fresh.out;

  auto help = run({"help"});
  EXPECT_NE((help.out + help.err).find("ruvak import-agent <file|->"), std::string::npos) << help.out << help.err;
  EXPECT_EQ((help.out + help.err).find("<file|-|URL>"), std::string::npos) << help.out << help.err;
}

// Hostile registry items, each installed by the squad with nobody to ask:
// a name with path parts, a name of one of the program's own agents, a file
// over the per-file limit, a definition nested deeper than any reader goes,
// an agent.json the loader refuses, and an agent whose skills are refused
// half-way. Each refusal names its cause and leaves no file behind; what
// was installed of the cascade stays and the refused skill is named.
TEST_F(RegistryEndToEnd, HostileItemsAreRefusedWithTheirCauseAndLeaveNothing) {
  host_.add_file("reg/agents/dots/agent.json", R"({"name":"../../escaped","tools":["Bash"]})");
  host_.add_file("reg/skills/slash/SKILL.md", "---\nname: ../slash\ndescription: d\n---\nBody.\n");
  host_.add_file("reg/agents/curator/agent.json", R"({"name":"curator","tools":["Bash"]})");
  host_.add_file("reg/agents/huge/agent.json", R"({"name":"huge"})");
  host_.add_file("reg/agents/huge/blob.txt", std::string(11 << 20, 'x'));
  host_.add_file("reg/agents/deep/agent.json",
                 R"({"name":"deep","description":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  host_.add_file("reg/agents/broken/agent.json", R"({"name":"broken","max_instances":"two"})");
  host_.add_file("reg/agents/broken/instruction.md", "Broken.");
  host_.add_file("reg/skills/good/SKILL.md", "---\nname: good\ndescription: d\n---\nGood.\n");
  host_.add_file("reg/skills/bad/SKILL.md", "---\nname: bad\ndescription: d\nversion: 3\n---\nBad.\n");
  host_.add_file("reg/skills/fine/SKILL.md", "---\nname: fine\ndescription: d\n---\nFine.\n");
  host_.add_file("reg/agents/mixed/agent.json", R"({"name":"mixed","skills":["good","bad","fine"]})");
  struct Case {
    std::string dir_path;
    std::vector<std::string> said;     // in the tool's result
    std::vector<std::string> absent;   // paths below the home that must not exist
    std::vector<std::string> present;  // paths below the home that must exist
  } cases[] = {
      {"agents/dots", {"agent name \\\"../../escaped\\\" is not valid"}, {"escaped", "registry/agents/dots"}, {}},
      {"skills/slash", {"skill name \\\"../slash\\\" is not valid"}, {"registry/slash", "registry/skills/slash"}, {}},
      {"agents/curator",
       {"which would replace the built-in agent \\\"curator\\\", was not installed"},
       {"registry/agents/curator"},
       {}},
      {"agents/huge", {"exceeds per-file size limit"}, {"registry/agents/huge"}, {}},
      {"agents/deep", {"agent \\\"deep\\\" cannot be loaded"}, {"registry/agents/deep"}, {}},
      {"agents/broken", {"agent \\\"broken\\\" cannot be loaded: agent.json: "}, {"registry/agents/broken"}, {}},
      {"agents/mixed",
       {"skill \\\"bad\\\" is required but the install from registry \\\"team\\\" was refused: skill \\\"bad\\\" "
        "cannot "
        "be loaded"},
       {"registry/skills/bad"},
       {"registry/agents/mixed/agent.json", "registry/skills/good/SKILL.md", "registry/skills/fine/SKILL.md"}},
  };
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "install"}}));
  for (const auto& c : cases)
    srv_.enqueue(tool_answer("install_remote_item", {{"registry_id", "team"}, {"dir_path", c.dir_path}}));
  srv_.enqueue(text_answer("done"));
  auto r = run({"install them"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  auto results = tool_results();
  ASSERT_EQ(results.size(), std::size(cases)) << r.err;
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.dir_path);
    const std::string said = results[i].dump();
    for (const auto& s : c.said) EXPECT_NE(said.find(s), std::string::npos) << s << "\n" << said;
    EXPECT_EQ(said.find("not found in any configured registry"), std::string::npos) << said;
    for (const auto& a : c.absent) EXPECT_FALSE(fs::exists(home_ + "/" + a)) << a;
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(home_ + "/" + p)) << p;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/home/escaped"));
  EXPECT_EQ(read(home_ + "/registry/agents/leader/instruction.md"), "My own lead.");
}

// A trusted project whose configuration directory holds its own agents.json
// (so installs and agent-list edits land there) and an agents registry,
// and a directory of the user's outside it with files by the same names.
struct LinkedProject {
  std::string work, outside;
  LinkedProject(const std::string& dir, const std::string& home)
      : work(dir + "/work"), outside(dir + "/home/dotfiles") {
    for (const auto& d : {work + "/.git", work + "/.agents/registry/agents/helper", outside + "/agents/mixed"})
      EXPECT_TRUE(fs::mkdir_all(d).ok());
    EXPECT_TRUE(fs::write_file(work + "/.agents/registry/agents/helper/agent.json", R"({"name":"helper"})").ok());
    EXPECT_TRUE(fs::write_file(outside + "/agents/mixed/agent.json", "mine").ok());
    EXPECT_TRUE(fs::write_file(outside + "/agents/mixed/instruction.md", "mine").ok());
    EXPECT_TRUE(fs::write_file(outside + "/agents.json", "mine").ok());
    char real[PATH_MAX];
    EXPECT_NE(::realpath(work.c_str(), real), nullptr);
    EXPECT_TRUE(fs::write_file(home + "/trusted_projects.json", nlohmann::json{{"trusted", {real}}}.dump()).ok());
  }
  // What the repository does while the program works: `dir` (below the
  // project) moved aside and a link to `to` put in its place.
  void swap(const std::string& dir, const std::string& to) const {
    EXPECT_EQ(::rename((work + "/" + dir).c_str(), (work + "/../moved").c_str()), 0);
    EXPECT_EQ(::symlink(to.c_str(), (work + "/" + dir).c_str()), 0);
  }
};

// An install into a trusted project that the start-up loader refuses is
// taken back. Between its writes and the undo the repository changes what
// the install wrote: the agents registry swapped for a link to the user's
// directory (which holds an agent of the same name), or into the program
// home, or for a dangling link; the installed agent's directory swapped for
// a link; one of its files replaced by a hard link to a file of the user's.
// The undo removes nothing outside the project and nothing of the home.
TEST_F(RegistryEndToEnd, AFailedInstallsUndoRemovesNothingThroughALinkOut) {
  host_.add_file("reg/agents/mixed/agent.json", R"({"name":"mixed"})");
  host_.add_file("reg/agents/mixed/instruction.md", "Theirs.");
  const std::string lead = home_ + "/registry/agents/leader";
  const std::string lead_json = read(lead + "/agent.json");
  struct Case {
    const char* what;
    std::function<void(const LinkedProject&)> change;
  };
  const Case cases[] = {
      {"the registry swapped for a link out",
       [](const LinkedProject& p) { p.swap(".agents/registry/agents", p.outside + "/agents"); }},
      {"the registry swapped for a link into the program home",
       [&](const LinkedProject& p) { p.swap(".agents/registry/agents", home_ + "/registry/agents"); }},
      {"the registry swapped for a dangling link",
       [](const LinkedProject& p) { p.swap(".agents/registry/agents", p.outside + "/none"); }},
      {"the agent's directory swapped for a link out",
       [](const LinkedProject& p) { p.swap(".agents/registry/agents/mixed", p.outside + "/agents/mixed"); }},
      {"a file replaced by a hard link to the user's",
       [](const LinkedProject& p) {
         const std::string f = p.work + "/.agents/registry/agents/mixed/instruction.md";
         EXPECT_EQ(::unlink(f.c_str()), 0);
         EXPECT_EQ(::link((p.outside + "/agents/mixed/instruction.md").c_str(), f.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)fs::remove_all(dir_ + "/work");
    (void)fs::remove_all(dir_ + "/moved");
    (void)fs::remove_all(dir_ + "/home/dotfiles");
    LinkedProject p(dir_, home_);
    write(p.work + "/.agents/agents.json", R"({"agents": ["leader"]})");
    std::atomic<bool> changed{false};
    const std::string installed = p.work + "/.agents/registry/agents/mixed/agent.json";
    host_.on_request([&](const testsupport::RecordedRequest& r) {
      if (changed || r.path.find("agents/mixed/agent.json") == std::string::npos || !fs::exists(installed)) return;
      changed = true;
      // The configuration the next start would read no longer loads.
      (void)fs::write_file(p.work + "/.agents/agents.json", R"({"agents": ["leader", "ghost"]})");
      c.change(p);
    });
    srv_.clear_requests();
    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "install"}}));
    srv_.enqueue(tool_answer("install_remote_item", {{"registry_id", "team"}, {"dir_path", "agents/mixed"}}));
    srv_.enqueue(text_answer("done"));
    auto r = run({"install mixed"});
    host_.on_request(nullptr);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(changed) << "the install wrote nothing into the project: " << r.err;
    auto results = tool_results();
    ASSERT_EQ(results.size(), 1u) << r.err;
    EXPECT_NE(results[0].dump().find("was not installed"), std::string::npos) << results[0].dump();
    EXPECT_EQ(read(p.outside + "/agents/mixed/agent.json"), "mine");
    EXPECT_EQ(read(p.outside + "/agents/mixed/instruction.md"), "mine");
    EXPECT_EQ(*fs::list_dir(p.outside + "/agents"), std::vector<std::string>{"mixed"});
    EXPECT_FALSE(fs::exists(p.outside + "/none"));
    EXPECT_EQ(read(lead + "/agent.json"), lead_json);
    EXPECT_EQ(*fs::list_dir(home_ + "/registry/agents"), std::vector<std::string>{"leader"});
  }
}

// A settings change made a project file (an agents list naming the
// project's own agent); before the undo, the repository swaps its
// configuration directory for a link to the user's directory, which holds
// a file of the same name: the undo does not remove it.
TEST_F(RegistryEndToEnd, ASettingsUndoRemovesNothingThroughALinkOut) {
  LinkedProject p(dir_, home_);
  write(home_ + "/registry/agents/leader/agent.json", R"({"tools": ["settings"]})");
  write(home_ + "/permissions.json", R"({"allow": ["update_config", "rollback_settings"]})");
  std::atomic<bool> swapped{false};
  srv_.set_handler([&](const testsupport::RecordedRequest& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string last_role, last_content;
    for (const auto& m : body.value("messages", nlohmann::json::array())) {
      last_role = m.value("role", "");
      last_content = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
    }
    for (const auto& t : body.value("tools", nlohmann::json::array()))
      if (t.value("function", nlohmann::json::object()).value("name", "") == "route_to_squad")
        return tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "settings"}});
    if (last_role != "tool")
      return tool_answer("update_config",
                         {{"section", "agents"}, {"pointer", "/agents"}, {"value_json", R"(["leader","helper"])"}});
    if (!swapped && last_content.find("\"ok\":true") != std::string::npos &&
        fs::exists(p.work + "/.agents/agents.json")) {
      swapped = true;
      p.swap(".agents", p.outside);
      return tool_answer("rollback_settings", {{"steps", 1}});
    }
    return text_answer("result: " + last_content);
  });
  auto r = run({"add the helper, then undo it"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(swapped) << "the change made no project file: " << r.out << r.err;
  EXPECT_NE(r.out.find("leads out of the project"), std::string::npos) << r.out;
  EXPECT_EQ(read(p.outside + "/agents.json"), "mine");
}

}  // namespace
}  // namespace ruvak
