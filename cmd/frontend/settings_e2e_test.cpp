// End-to-end: the settings screen of "ruvak tui" in a tmux pane of a tmux
// server of its own, over a throw-away home with skills and agents in two
// layers, an editor script and a loopback code host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "cmd/frontend/e2e_support.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/codehost/codehost.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak {
namespace {

using namespace std::chrono_literals;

// Runs the program's text interface in a tmux pane and checks both what it draws and what it
// leaves on disk. A test first puts its files in place with write(), then calls launch(), and from
// there alternates keys() with wait_screen() or wait_file(), because sending a key returns before
// the program has reacted to it. SetUp fills the directory, home and socket name that the helpers
// share, so none of them works before it. The tests end with Ctrl-C and wait_exit(), which picks
// up the exit status that the pane's shell stored in a file.
class SettingsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves dir_ and socket_ empty, and TearDown still runs afterwards, which is why
    // it tests both before using them.
    if (!proc::look_path("tmux").ok()) GTEST_SKIP() << "tmux is not installed";
    auto d = fs::make_temp_dir("ruvak-settings-e2e-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    home_ = dir_ + "/home/.ruvak";
    // A server per test: a new server on the socket of one that is still
    // going down fails with "server exited unexpectedly".
    static int tests = 0;
    // The process id keeps test binaries running at the same time apart. The counter is static
    // because gtest builds a new fixture object for each test, so a member would start at 0 again.
    // Process 4711 gets names ending in 4711-0, then 4711-1.
    socket_ = "ruvak-settings-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(tests++);
    ASSERT_TRUE(fs::mkdir_all(home_ + "/logs").ok());
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/work").ok());
  }
  void TearDown() override {
    // The server goes first: its pane may still hold a running program, or the long sleep after
    // it, that uses the directory removed next. The result is ignored since a test that failed
    // early may have no server to kill.
    if (!socket_.empty()) (void)tmux({"kill-server"});
    if (!dir_.empty()) (void)fs::remove_all(dir_);
  }

  void write(const std::string& rel, const std::string& text) {
    std::string p = dir_ + "/" + rel;
    // dir_ and a slash are put in front of rel, so rfind finds a separator even for a bare name
    // such as "editor.sh".
    ASSERT_TRUE(fs::mkdir_all(p.substr(0, p.rfind('/'))).ok());
    ASSERT_TRUE(fs::write_file(p, text).ok());
  }
  std::string read(const std::string& rel) {
    auto r = fs::read_file(dir_ + "/" + rel);
    // A failed read becomes ordinary text, so a test can expect "<missing>" to show that a file
    // was not created, and wait_file can keep polling until it appears.
    return r.ok() ? *r : "<missing>";
  }

  proc::RunResult tmux(std::vector<std::string> args) {
    proc::Command c;
    // The -L socket separates this server from one the developer is using, and /dev/null as the
    // configuration file keeps personal key bindings and options from changing the result.
    c.argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    for (auto& a : args) c.argv.push_back(std::move(a));
    proc::RunOptions o;
    o.timeout = std::chrono::duration_cast<Duration>(20s);
    return proc::run(Context(), c, o);
  }

  void launch(const std::string& extra_env = "") {
    std::string bin = e2e::binary();
    // TERM is set again here because tmux gives its panes a value of its own. extra_env is
    // appended without quoting, so it has to be finished shell text such as NAME=value.
    std::string env =
        e2e::shell_assignments(e2e::isolated_env(dir_, home_, srv_.base_url(), "test-key",
                                                 {{"TERM", "xterm-256color"}, {"EDITOR", dir_ + "/editor.sh"}})) +
        " " + extra_env;
    // The semicolons make the shell record the status however the program ends. The sleep then
    // keeps the pane alive, since tmux closes a pane when its command returns and there would be
    // nothing left to capture.
    std::string cmd = "cd " + dir_ + "/work && env " + env + " " + bin + " tui; echo $? > " + dir_ + "/exit; sleep 600";
    // The size is fixed because screen texts are matched within single rows: an expected string
    // that wraps or is cut off at 140 columns would not be found.
    auto r = tmux({"new-session", "-d", "-s", "e2e", "-x", "140", "-y", "40", cmd});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_TRUE(wait_screen("Welcome to ruvak.")) << screen();
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "e2e"}).out; }
  void keys(std::vector<std::string> ks) {
    // tmux takes arguments such as C-s, BTab or Enter as key names and types anything else as
    // text, which is how a test can enter a whole file path with one element.
    for (auto& k : ks) ASSERT_EQ(tmux({"send-keys", "-t", "e2e", k}).exit_code(), 0);
  }
  // Polls the screen until `text` shows (or is gone); false after a minute.
  bool wait_screen(const std::string& text, bool present = true) {
    for (int i = 0; i < 600; i++) {
      if ((screen().find(text) != std::string::npos) == present) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool wait_file(const std::string& rel, const std::string& text) {
    for (int i = 0; i < 600; i++) {
      if (read(rel).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string wait_exit() {
    for (int i = 0; i < 600; i++) {
      auto r = fs::read_file(dir_ + "/exit");
      // The shell creates the file for the redirection before echo writes to it, so an empty file
      // means the status is still on its way and polling goes on.
      if (r.ok() && !r->empty()) return std::string(str::trim_space(*r));
      std::this_thread::sleep_for(100ms);
    }
    return "<still running>";
  }

  testsupport::ScriptedServer srv_;
  std::string dir_, home_, socket_;
};

// The steps build on each other: the selected row, the open tab and the files on disk carry over
// from one block to the next, so moving a block changes what its keys act on.
TEST_F(SettingsEndToEnd, SkillsAgentsAndConfigurationFiles) {
  write("sys/registry/skills/core-skill/SKILL.md", "---\nname: core-skill\ndescription: from the system\n---\n");
  write("home/.ruvak/registry/skills/gone/SKILL.md", "---\nname: gone\ndescription: to delete\n---\n");
  write("home/.ruvak/registry/agents/coder/agent.json", R"({"name":"coder","description":"writes code","own":1})");
  write("work/.agents/registry/agents/helper/agent.json", R"({"name":"helper"})");
  write("home/.ruvak/mcp_config.json", "{\"servers\": {}}\n");
  // The script acts by file name: it appends a line to instruction.md, breaks mcp_config.json, and
  // leaves any other file alone, which is why models.json later still holds just what the program
  // created.
  write("editor.sh",
        "#!/bin/sh\ncase \"$1\" in\n  *instruction.md) printf 'edited by the script\\n' >> \"$1\";;\n"
        "  *mcp_config.json) printf 'not json' > \"$1\";;\nesac\n");
  ::chmod((dir_ + "/editor.sh").c_str(), 0755);
  launch();

  keys({"C-s"});
  ASSERT_TRUE(wait_screen("Settings (Tab cycles · Esc closes)")) << screen();
  EXPECT_TRUE(
      wait_screen(" Skills    Agents    Models    MCP    A2A    Permissions    Squads    Remotes    "
                  "Tab=switch tabs · Esc=close"))
      << screen();
  // Going back from the first tab wraps round to the last one, and the Tab after it wraps forward
  // to Skills again.
  keys({"BTab"});
  EXPECT_TRUE(wait_screen("Remotes · remote_registries.json")) << screen();
  keys({"Tab"});
  EXPECT_TRUE(wait_screen("Skills: Enter view · a attach to agents")) << screen();

  // The system skill is refused; the user one goes after "Delete" (Ctrl-D).
  keys({"d"});
  EXPECT_TRUE(wait_screen("cannot delete system skill (read-only layer)")) << screen();
  keys({"Down", "C-d"});
  ASSERT_TRUE(wait_screen("Delete skill \"gone\" from layer user?")) << screen();
  keys({"Enter"});
  EXPECT_TRUE(wait_screen("deleted skill gone")) << screen();
  EXPECT_FALSE(fs::exists(home_ + "/registry/skills/gone"));

  // Attach the selected skill (core-skill) to coder, then clear it again.
  keys({"a"});
  ASSERT_TRUE(wait_screen("Skill \"core-skill\" · attach to agents")) << screen();
  // Space ticks coder, the first row. The first Tab goes to helper and the second to the Save
  // button, so the number of Tabs depends on there being two agents.
  keys({"Space", "Tab", "Tab", "Enter"});
  ASSERT_TRUE(wait_screen("updated 1 agent(s): coder")) << screen();
  auto coder = nlohmann::json::parse(read("home/.ruvak/registry/agents/coder/agent.json"));
  EXPECT_EQ(coder["skills"], nlohmann::json::array({"core-skill"}));
  // "own" comes from the file written above and must survive when the program rewrites agent.json
  // with the new skill list.
  EXPECT_EQ(coder["own"], 1);
  keys({"a"});
  ASSERT_TRUE(wait_screen("helper [local]")) << screen();
  for (const auto& row : str::split(screen(), "\n")) {
    if (row.find("coder [user]") != std::string::npos) {
      EXPECT_NE(row.find("[x]"), std::string::npos) << row;
    }
  }
  keys({"Space", "Tab", "Tab", "Enter"});
  // This waits on the file and not on the footer, because the same "updated 1 agent(s): coder"
  // message was already shown for the first attach and could not tell the two apart.
  ASSERT_TRUE(wait_file("home/.ruvak/registry/agents/coder/agent.json", "\"skills\": []")) << screen();

  // e would switch the agent on in a new agents.json, but a list of agents
  // without the leader stops the next start: nothing is written.
  keys({"Tab"});
  ASSERT_TRUE(wait_screen("Agents: Enter view · e toggle enabled")) << screen();
  keys({"e"});
  ASSERT_TRUE(wait_screen("agents.json not saved, changes reverted: the configuration would not load at the next"))
      << screen();
  EXPECT_EQ(read("home/.ruvak/agents.json"), "<missing>");

  // instruction.md through $EDITOR, then inline with Ctrl-S.
  keys({"Enter", "i"});
  ASSERT_TRUE(wait_screen("Choose editor:")) << screen();
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("edited " + home_ + "/registry/agents/coder/instruction.md")) << screen();
  EXPECT_EQ(read("home/.ruvak/registry/agents/coder/instruction.md"), "edited by the script\n");
  // Right moves from the external editor, which Enter alone chose before, to the inline one.
  keys({"Enter", "i", "Right", "Enter"});
  ASSERT_TRUE(wait_screen("coder · instruction.md (Ctrl-S save · Esc cancel)")) << screen();
  keys({"#", " ", "C-s"});
  ASSERT_TRUE(wait_screen("saved " + home_ + "/registry/agents/coder/instruction.md")) << screen();
  // The two typed characters land in front of the existing text, so the inline editor must have
  // loaded the file with its cursor at the start.
  EXPECT_EQ(read("home/.ruvak/registry/agents/coder/instruction.md"), "# edited by the script\n");

  // A foreign-format file is imported as native agents.
  write("reviewer.md", "---\nname: reviewer\ndescription: Reviews code\n---\nReview carefully.\n");
  keys({"Left", "I"});
  ASSERT_TRUE(wait_screen("Import Claude-format agent")) << screen();
  keys({dir_ + "/reviewer.md", "Tab", "Enter"});
  ASSERT_TRUE(wait_screen("imported 1 agent(s): reviewer")) << screen();
  EXPECT_NE(read("home/.ruvak/registry/agents/reviewer/agent.json").find("Reviews code"), std::string::npos);
  EXPECT_TRUE(wait_screen("reviewer (user)")) << screen();

  // A missing models.json is created as "{}" and kept; an edit of
  // mcp_config.json into invalid JSON is undone.
  keys({"Tab"});
  ASSERT_TRUE(wait_screen("(no models.json anywhere in the config chain")) << screen();
  keys({"e"});
  ASSERT_TRUE(wait_screen("saved models.json (reload via Ctrl-R)")) << screen();
  EXPECT_EQ(read("home/.ruvak/models.json"), "{}\n");
  keys({"Tab", "e"});
  ASSERT_TRUE(wait_screen("invalid JSON in mcp_config.json, changes reverted")) << screen();
  EXPECT_EQ(read("home/.ruvak/mcp_config.json"), "{\"servers\": {}}\n");

  keys({"Escape"});
  ASSERT_TRUE(wait_screen("Settings (Tab cycles", false)) << screen();
  keys({"C-c"});
  EXPECT_EQ(wait_exit(), "0");
}

TEST_F(SettingsEndToEnd, AttachFormWithTenAgentsStaysInItsBox) {
  write("home/.ruvak/registry/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: keeps things tidy\n---\n");
  for (int i = 0; i < 10; i++) {
    // Names run from agent-00 to agent-09, so the prefix "agent-0" matches each of them in the row
    // check below.
    std::string name = "agent-0" + std::to_string(i);
    write("home/.ruvak/registry/agents/" + name + "/agent.json", R"({"name":")" + name + R"("})");
  }
  launch();
  keys({"C-s"});
  ASSERT_TRUE(wait_screen("Skills: Enter view · a attach to agents")) << screen();
  keys({"a"});
  ASSERT_TRUE(wait_screen("Skill \"tidy\" · attach to agents")) << screen();

  // Every row of the form lies between its top and bottom borders.
  auto check = [&](const std::string& when, const std::string& shown) {
    // The positions are worked out from one capture, so they belong to the same frame; the failure
    // messages take a fresh one.
    auto rows = str::split(screen(), "\n");
    int top = -1, bottom = -1;
    for (int i = 0; i < static_cast<int>(rows.size()); i++) {
      if (top < 0 && rows[static_cast<size_t>(i)].find("Skill \"tidy\" · attach to agents") != std::string::npos) {
        // The first row with the title is the top, and only the first "└" below it counts as the
        // bottom, so corners of frames further down are passed over. With the title on row 10 and
        // the corner on row 20, agents may stand on rows 11 to 19 and the buttons must be on row
        // 19.
        top = i;
      } else if (top >= 0 && bottom < 0 && rows[static_cast<size_t>(i)].find("└") != std::string::npos) {
        bottom = i;
      }
    }
    ASSERT_GE(top, 0) << when << "\n" << screen();
    ASSERT_GT(bottom, top) << when << "\n" << screen();
    // If no row holds both buttons this stays -1, which cannot equal bottom - 1 because bottom is
    // at least 1 by now, so missing buttons fail the check too.
    int save = -1;
    bool shown_inside = false;
    for (int i = 0; i < static_cast<int>(rows.size()); i++) {
      const auto& r = rows[static_cast<size_t>(i)];
      bool inside = i > top && i < bottom;
      if (r.find("Save") != std::string::npos && r.find("Cancel") != std::string::npos) save = i;
      if (r.find("agent-0") != std::string::npos) {
        EXPECT_TRUE(inside) << when << ": row " << i << " outside the box\n" << screen();
      }
      if (inside && r.find(shown) != std::string::npos) shown_inside = true;
    }
    EXPECT_EQ(save, bottom - 1) << when << ": the buttons on the last row inside\n" << screen();
    EXPECT_TRUE(shown_inside) << when << ": " << shown << "\n" << screen();
  };
  check("opened", "agent-00");
  // Nine Tabs lead from agent-00, focused on opening, to agent-09; one more reaches Save.
  for (int i = 0; i < 9; i++) keys({"Tab"});
  ASSERT_TRUE(wait_screen("agent-09")) << screen();
  check("on the last agent", "agent-09");
  keys({"Space", "Tab", "Enter"});  // tick it, then Save
  ASSERT_TRUE(wait_screen("updated 1 agent(s): agent-09")) << screen();
  EXPECT_EQ(nlohmann::json::parse(read("home/.ruvak/registry/agents/agent-09/agent.json"))["skills"],
            nlohmann::json::array({"tidy"}));
  keys({"Escape"});
  ASSERT_TRUE(wait_screen("Settings (Tab cycles", false)) << screen();
  keys({"C-c"});
  EXPECT_EQ(wait_exit(), "0");
}

TEST_F(SettingsEndToEnd, RemoteSkillInstallReportsInTheFooter) {
  testsupport::CodeHost host(testsupport::HostKind::Gitea);
  host.add_file("reg/one/SKILL.md", "---\nname: one\ndescription: First skill\n---\nbody");
  host.add_file("reg/one/run.sh", "echo");
  auto delayed = testsupport::Reply::text(200, "echo");
  // The delay holds the install open long enough for a poll every 100 ms to catch the "installing"
  // message. The body equals the file added above, so the installed run.sh is the same as without
  // the scripted reply.
  delayed.delay = 2s;
  host.server().enqueue("/git/api/v1/repos/acme/reg/raw/reg/one/run.sh", delayed);
  write("home/.ruvak/remote_registries.json",
        nlohmann::json::array(
            {{{"id", "r1"}, {"name", "Team"}, {"url", host.url("reg")}, {"provider", "gitea"}, {"kind", "skills"}}})
            .dump());
  write("editor.sh", "#!/bin/sh\n");
  // SSL_CERT_FILE is the variable OpenSSL reads for its trusted certificates; here it names the
  // test certificate.
  launch("SSL_CERT_FILE=" + testsupport::tls_cert_file());

  keys({"C-s", "i"});
  ASSERT_TRUE(wait_screen("Pick a remote registry · Esc to cancel")) << screen();
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("Team · pick a skill (Esc to cancel)")) << screen();
  keys({"Enter"});
  EXPECT_TRUE(wait_screen("installing one from Team…")) << screen();
  ASSERT_TRUE(wait_screen("installed skill one")) << screen();
  // One look is enough here, since the wait above has already seen the message that ends the
  // install.
  EXPECT_EQ(screen().find("Pick a remote registry"), std::string::npos) << "both dialogs closed";
  EXPECT_EQ(read("home/.ruvak/registry/skills/one/run.sh"), "echo");
  EXPECT_NE(screen().find("one (user)"), std::string::npos) << screen();
  keys({"C-c"});
  EXPECT_EQ(wait_exit(), "0");
}

}  // namespace
}  // namespace ruvak
