// End-to-end: the built ruvak binary, as a user runs it, against a loopback
// OpenAI-compatible server that plays the router and the squad.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "cmd/frontend/e2e_support.hpp"
#include "internal/compress/statelog.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/codehost/codehost.hpp"
#include "tests/support/http/server.hpp"
#include "tests/support/mcp/servers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak {
namespace {

using e2e::binary;
using e2e::text_answer;
using e2e::tool_answer;

using testsupport::Reply;
using testsupport::ScriptedServer;
using namespace std::chrono_literals;

// The user's own leader agent in the program home `home`, defined by
// `agent_json`, and the only agent the user lists.
void write_user_leader(const std::string& home, const std::string& agent_json) {
  ASSERT_TRUE(fs::mkdir_all(home + "/registry/agents/leader").ok());
  ASSERT_TRUE(fs::write_file(home + "/agents.json", R"({"agents": ["leader"]})").ok());
  ASSERT_TRUE(fs::write_file(home + "/registry/agents/leader/agent.json", agent_json).ok());
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-e2e-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/home").ok());
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/work").ok());
    // Every few responses a squad asks its lead's model, in the background,
    // for the session's state log: answered aside, so the scripted replies go
    // to the turns.
    srv_.answer_aside(
        [](const testsupport::RecordedRequest& r) {
          return r.body.find(compress::kStateLogRequestLead) != std::string::npos;
        },
        text_answer("{}"));
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  proc::Command command(std::vector<std::string> args) {
    proc::Command c;
    c.argv = {binary()};
    for (auto& a : args) c.argv.push_back(std::move(a));
    c.dir = dir_ + "/work";
    c.env = proc::environ_with(e2e::isolated_env(dir_, dir_ + "/home/.ruvak", srv_.base_url(), "test-key", extra_env_));
    return c;
  }

  // One routed turn in which the model runs `command` with Bash: what the
  // run gave, the tool's result as the model was sent it, and every request
  // body the model was sent.
  struct BashTurn {
    proc::RunResult run;
    std::string result;
    std::string sent;
  };
  BashTurn bash_turn(const std::string& command, const std::string& prompt);

  proc::RunResult run(std::vector<std::string> args, std::string input = "") {
    return run_in(dir_ + "/work", std::move(args), std::move(input));
  }
  proc::RunResult run_in(const std::string& dir, std::vector<std::string> args, std::string input = "") {
    proc::Command c = command(std::move(args));
    c.dir = dir;
    proc::RunOptions o;
    o.input = std::move(input);
    o.timeout = std::chrono::duration_cast<Duration>(60s);
    return proc::run(Context(), c, o);
  }

  // The user's leader with Bash, and a repository at `project` (with .git
  // and .agents) whose .agents/permissions.json is a link to the user's
  // docker configuration. "Allow in this project" to a harmless touch there
  // runs the call, keeps the link and leaves the configuration as it was;
  // the refusal says the file leads out of the project.
  void expect_project_approval_keeps_linked_config(const std::string& project) {
    write_user_leader(dir_ + "/home/.ruvak", R"({"tools": ["Bash"]})");
    ASSERT_TRUE(fs::mkdir_all(project + "/.git").ok());
    ASSERT_TRUE(fs::mkdir_all(project + "/.agents").ok());
    const std::string docker = dir_ + "/home/.docker/config.json";
    const std::string docker_text = R"({"auths": {"registry.example": {"auth": "c2VjcmV0"}}, "credsStore": "desktop"})";
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.docker").ok());
    ASSERT_TRUE(fs::write_file(docker, docker_text).ok());
    ASSERT_EQ(::symlink(docker.c_str(), (project + "/.agents/permissions.json").c_str()), 0);

    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
    srv_.enqueue(tool_answer("Bash", {{"command", "touch made.txt"}}));
    srv_.enqueue(text_answer("ok"));
    auto approved = run_in(project, {"make a file"}, "4\n");  // "Allow in this project"
    EXPECT_EQ(approved.exit_code(), 0) << approved.err;
    EXPECT_NE(approved.err.find("Allow in this project"), std::string::npos) << approved.err;
    EXPECT_TRUE(fs::exists(project + "/made.txt")) << "the approved call runs";
    EXPECT_EQ(fs::read_file(docker).value_or("<missing>"), docker_text) << "the link's target is not replaced";
    struct stat st {};
    EXPECT_TRUE(::lstat((project + "/.agents/permissions.json").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_NE(approved.err.find("leads out of the project"), std::string::npos) << approved.err;
  }

  ScriptedServer srv_;
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> extra_env_;  // more of the program's environment
};

TEST_F(EndToEnd, PromptIsRoutedAndAnswered) {
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "general request"}}));
  srv_.enqueue(text_answer("Hello from the system squad."));
  auto r = run({"hello"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "Hello from the system squad.\n");
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 2u) << r.err;
  EXPECT_EQ(reqs[0].path, "/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer test-key");
  EXPECT_NE(reqs[0].body.find("route_to_squad"), std::string::npos) << "the router is offered its routing tool";
  EXPECT_NE(reqs[1].body.find("hello"), std::string::npos);
}

TEST_F(EndToEnd, PromptFromStdinAndFileReferences) {
  ASSERT_TRUE(fs::write_file(dir_ + "/work/notes.txt", "remember the milk\n").ok());
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "r"}}));
  srv_.enqueue(text_answer("done"));
  auto r = run({}, "fix @notes.txt @missing.txt\n");
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("===== FILE: notes.txt ====="), std::string::npos);
  // The prompt and the file block reach the model as separate paragraphs.
  EXPECT_NE(reqs[1].body.find(R"(fix @notes.txt @missing.txt\n\n)"), std::string::npos) << reqs[1].body;
  EXPECT_NE(reqs[1].body.find("remember the milk"), std::string::npos);
  EXPECT_EQ(reqs[1].body.find("missing.txt ====="), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("remember the milk"), std::string::npos) << "the router gets the prompt only";
}

TEST_F(EndToEnd, FirstRunWithOnlyAKeyNamesTheAddressToSet) {
  auto c = command({"hello"});
  for (auto& e : *c.env)
    if (e.rfind("OPENAI_BASE_URL=", 0) == 0) e = "OPENAI_BASE_URL=";
  proc::RunOptions o;
  o.timeout = std::chrono::duration_cast<Duration>(60s);
  auto r = proc::run(Context(), c, o);
  EXPECT_EQ(r.exit_code(), 1) << r.err;
  auto lines = str::split(std::string(str::trim_space(r.err)), "\n");
  ASSERT_GE(lines.size(), 2u) << r.err;
  // The fatal line as it always was, then what to set, with an example.
  EXPECT_EQ(lines[lines.size() - 2].rfind("fatal: ", 0), 0u) << r.err;
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("llm: openai_compat requires OPENAI_BASE_URL")) << r.err;
  EXPECT_EQ(lines.back(),
            "Set OPENAI_BASE_URL to the address of your OpenAI-compatible API, for example "
            "OPENAI_BASE_URL=https://api.openai.com/v1")
      << r.err;
  EXPECT_EQ(srv_.request_count(), 0u);
}

TEST_F(EndToEnd, ConfigurationOfTheWrongKindIsRefused) {
  // agents.json like models.json: the file and the key are named, nothing runs.
  struct Case {
    const char* file;
    const char* doc;
    const char* key;
  };
  const Case cases[] = {{"agents.json", R"({"agents": 5})", "\"agents\""},
                        {"models.json", R"({"embed_model_ref": 5})", "\"embed_model_ref\""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.ruvak").ok());
    std::string path = dir_ + "/home/.ruvak/" + c.file;
    ASSERT_TRUE(fs::write_file(path, c.doc).ok());
    auto r = run({"hello"});
    EXPECT_EQ(r.exit_code(), 1) << c.doc << r.err;
    EXPECT_EQ(r.err.rfind("fatal: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
    EXPECT_EQ(srv_.request_count(), 0u) << c.doc;
    ASSERT_TRUE(fs::remove_all(path).ok());
  }
}

// An agents.json that is no regular file, or far too large, ends the start
// at once with the file named, instead of a read that never ends (a FIFO
// no one writes, /dev/zero) or one that takes all memory (a 1 GiB sparse
// file). The run's own limit is generous: the message is what is checked.
TEST_F(EndToEnd, AConfigurationFileThatIsNoFileOrTooLargeEndsTheStartNamingIt) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.ruvak").ok());
  const std::string path = dir_ + "/home/.ruvak/agents.json";
  struct Case {
    const char* name;
    std::function<bool()> make;
    const char* says;
  };
  const Case cases[] = {
      {"device", [&] { return ::symlink("/dev/zero", path.c_str()) == 0; }, "not a regular file (a character device)"},
      {"fifo", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, "not a regular file (a fifo)"},
      {"sparse",
       [&] {
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
         const bool made = fd >= 0 && ::ftruncate(fd, off_t{1} << 30) == 0;
         if (fd >= 0) ::close(fd);
         return made;
       },
       "larger than 10 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make());
    auto r = run({"hello"});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_NE(r.err.find("fatal: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path + ": " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(srv_.request_count(), 0u);
    ASSERT_TRUE(fs::remove_all(path).ok());
  }
}

TEST_F(EndToEnd, ABrokenPermissionFileIsReportedOnce) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.ruvak").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/home/.ruvak/permissions.json", "{\"allow\": [").ok());
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "r"}}));
  srv_.enqueue(text_answer("fine"));
  auto r = run({"hello"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  size_t n = 0;
  for (size_t at = r.err.find("cannot load"); at != std::string::npos; at = r.err.find("cannot load", at + 1)) n++;
  EXPECT_EQ(n, 1u) << r.err;
  EXPECT_NE(r.err.find("permissions.json"), std::string::npos) << r.err;
}

TEST_F(EndToEnd, VersionHelpAndFlagErrors) {
  auto v = run({"--version"});
  EXPECT_EQ(v.exit_code(), 0);
  EXPECT_EQ(v.out.rfind("ruvak v", 0), 0u) << v.out;
  EXPECT_NE(v.out.find(" (commit "), std::string::npos);
  auto h = run({"help"});
  EXPECT_EQ(h.exit_code(), 0);
  EXPECT_EQ(h.err.rfind("ruvak \xE2\x80\x94 single-binary harness", 0), 0u);
  auto bad = run({"-nope", "x"});
  EXPECT_EQ(bad.exit_code(), 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\n", 0), 0u);
  auto cfg = run({"-config", dir_ + "/absent.json", "hi"});
  EXPECT_EQ(cfg.exit_code(), 1);
  EXPECT_EQ(cfg.err.rfind("fatal: ", 0), 0u) << cfg.err;
  EXPECT_EQ(srv_.request_count(), 0u);
}

// A configuration file nesting far too deep (a cloned repository's, say)
// stops the program with an error naming the file, before any request.
TEST_F(EndToEnd, DeeplyNestedConfigurationIsRefused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"k\":";
  deep += "1" + std::string(100000, '}');
  // The file, and how the message names it (the local layer is relative to
  // the working directory).
  const std::pair<std::string, std::string> files[] = {
      {dir_ + "/home/.ruvak/agents.json", dir_ + "/home/.ruvak/agents.json"},
      {dir_ + "/work/.agents/models.json", ".agents/models.json"},
  };
  for (const auto& [file, named] : files) {
    ASSERT_TRUE(fs::mkdir_all(file.substr(0, file.rfind('/'))).ok());
    ASSERT_TRUE(fs::write_file(file, "{\"x\":" + deep + "}").ok());
    auto r = run({"hello"});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_EQ(r.err.rfind("fatal: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\"" + named + "\" is not valid JSON object: invalid JSON: nesting deeper than"),
              std::string::npos)
        << r.err;
    ASSERT_TRUE(fs::remove_file(file).ok());
  }
  EXPECT_EQ(srv_.request_count(), 0u);
}

TEST_F(EndToEnd, EmptyInputAndProviderErrors) {
  auto empty = run({}, "   \n\t");
  EXPECT_EQ(empty.exit_code(), 1);
  EXPECT_NE(empty.err.find("fatal: no prompt provided (pass an argument or pipe input)"), std::string::npos);

  srv_.set_fallback(Reply::json(400, R"({"error":{"message":"bad model"}})"));
  auto r = run({"hello"});
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("fatal: "), std::string::npos);
  EXPECT_NE(r.err.find("400"), std::string::npos) << r.err;
}

TEST_F(EndToEnd, InterruptCancelsTheTurn) {
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "r"}}));
  Reply slow = text_answer("too late");
  slow.delay = 30s;
  srv_.enqueue(slow);
  auto cmd = command({"slow question"});
  std::optional<proc::RunResult> result;
  proc::RunOptions o;
  o.timeout = std::chrono::duration_cast<Duration>(60s);
  std::thread runner([&] { result = proc::run(Context(), cmd, o); });
  ASSERT_TRUE(srv_.wait_for_requests(2, 30s));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  // The child runs in its own process group: signal the group.
  std::string pattern = "pkill -INT -f '^" + binary() + " slow question'";
  ASSERT_EQ(std::system(pattern.c_str()), 0);
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code(), 0) << result->err;
  EXPECT_NE(result->err.find("(cancelled)"), std::string::npos) << result->err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "cancelling must not wait for the slow answer";
}

}  // namespace
}  // namespace ruvak

namespace ruvak {
namespace {

// The tool results the model was sent back, in order.
std::vector<nlohmann::json> tool_results(const testsupport::RecordedRequest& req) {
  std::vector<nlohmann::json> out;
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return out;
  for (const auto& m : body.value("messages", nlohmann::json::array())) {
    if (m.value("role", "") == "tool") out.push_back(m);
  }
  return out;
}

EndToEnd::BashTurn EndToEnd::bash_turn(const std::string& command, const std::string& prompt) {
  srv_.clear_requests();
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
  srv_.enqueue(tool_answer("Bash", {{"command", command}}));
  srv_.enqueue(text_answer("done"));
  BashTurn t{run({prompt}), "", ""};
  auto reqs = srv_.requests();
  for (const auto& q : reqs) t.sent += q.body;
  if (!reqs.empty() && !tool_results(reqs.back()).empty()) t.result = tool_results(reqs.back())[0].dump();
  return t;
}

TEST_F(EndToEnd, SquadRunsFileAndShellTools) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.ruvak").ok());
  // A leader with the file and shell tools, and a permission file that
  // allows them without questions, as a user's configuration would.
  std::string home = dir_ + "/home/.ruvak";
  ASSERT_TRUE(fs::mkdir_all(home + "/registry/agents/leader").ok());
  ASSERT_TRUE(fs::write_file(home + "/agents.json", R"({"agents": ["leader"]})").ok());
  ASSERT_TRUE(fs::write_file(home + "/registry/agents/leader/agent.json",
                             R"({"tools": ["fs", "Bash"], "instruction": "You lead."})")
                  .ok());
  ASSERT_TRUE(
      fs::write_file(home + "/permissions.json", R"j({"allow": ["Bash(echo:*)", "Write", "Edit", "Read", "revert"]})j")
          .ok());
  std::string file = dir_ + "/work/notes.md";
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "files"}}));
  srv_.enqueue(tool_answer("Bash", {{"command", "echo hi"}}));
  srv_.enqueue(tool_answer("Write", {{"file_path", file}, {"content", "one\n"}}));
  srv_.enqueue(tool_answer("Edit", {{"file_path", file}, {"old_string", "one"}, {"new_string", "two"}}));
  srv_.enqueue(tool_answer("Read", {{"file_path", file}}));
  srv_.enqueue(tool_answer("revert", {{"file_path", file}}));
  srv_.enqueue(text_answer("all done"));
  auto r = run({"use the tools"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "all done\n");
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 7u) << r.err;
  auto results = tool_results(reqs.back());
  ASSERT_EQ(results.size(), 5u) << reqs.back().body;
  EXPECT_NE(results[0].dump().find("hi"), std::string::npos) << results[0].dump();
  EXPECT_NE(results[3].dump().find("two"), std::string::npos) << results[3].dump();
  EXPECT_EQ(*fs::read_file(file), "one\n") << "revert undid the edit";
}

}  // namespace
}  // namespace ruvak

namespace ruvak {
namespace {

TEST_F(EndToEnd, PermissionQuestionAllowAlwaysThenDeny) {
  std::string home = dir_ + "/home/.ruvak";
  write_user_leader(home, R"({"tools": ["Bash"]})");
  auto script = [&] {
    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
    srv_.enqueue(tool_answer("Bash", {{"command", "touch made.txt"}}));
    srv_.enqueue(text_answer("ok"));
  };
  // First run: the question is answered "Allow always" (choice 5) on standard input.
  script();
  auto first = run({"make a file"}, "5\n");
  EXPECT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_NE(first.err.find("Allow always"), std::string::npos) << "the question was shown";
  EXPECT_TRUE(fs::exists(dir_ + "/work/made.txt"));
  auto perms = fs::read_file(home + "/permissions.json");
  ASSERT_TRUE(perms.ok()) << "allow always writes a rule";
  EXPECT_NE(perms->find("touch"), std::string::npos) << *perms;

  // Second run: the same call passes without a question (no input to answer with).
  ASSERT_TRUE(fs::remove_file(dir_ + "/work/made.txt").ok());
  srv_.clear_requests();
  script();
  auto second = run({"make a file"});
  EXPECT_EQ(second.exit_code(), 0) << second.err;
  EXPECT_EQ(second.err.find("Allow always"), std::string::npos) << second.err;
  EXPECT_TRUE(fs::exists(dir_ + "/work/made.txt"));

  // A different call asked and denied: the model gets the refusal.
  srv_.clear_requests();
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
  srv_.enqueue(tool_answer("Bash", {{"command", "touch other.txt"}}));
  srv_.enqueue(text_answer("refused"));
  auto third = run({"make another"}, "1\n");
  EXPECT_EQ(third.exit_code(), 0) << third.err;
  EXPECT_FALSE(fs::exists(dir_ + "/work/other.txt"));
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto results = tool_results(reqs.back());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].dump().find("REJECTED BY USER"), std::string::npos) << results[0].dump();
}

}  // namespace
}  // namespace ruvak

namespace ruvak {
namespace {

// A leader with the shell tool that runs without questions.
void write_shell_leader(const std::string& home) {
  write_user_leader(home, R"({"tools": ["Bash"]})");
  ASSERT_TRUE(fs::write_file(home + "/permissions.json", R"j({"allow": ["Bash"]})j").ok());
}

TEST_F(EndToEnd, InterruptDuringAToolCallEndsTheTurn) {
  write_shell_leader(dir_ + "/home/.ruvak");
  // The command records the pid of the process that runs it (ruvak) and
  // then works for a while; the interrupt arrives meanwhile.
  const std::string pid_file = dir_ + "/work/ruvak.pid";
  const std::string started = dir_ + "/work/started";
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
  srv_.enqueue(tool_answer(
      "Bash", {{"command", "echo $PPID > " + pid_file + "; touch " + started + "; sleep 2; echo finished"}}));
  srv_.enqueue(text_answer("the command finished"));
  srv_.enqueue(text_answer("and more"));
  std::optional<proc::RunResult> result;
  std::thread runner([&] { result = run({"run the slow command"}); });
  bool seen = false;
  for (int i = 0; i < 600 && !seen; ++i) {
    seen = fs::exists(started);
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  if (!seen) runner.join();
  ASSERT_TRUE(seen) << (result ? result->err + result->out : "") << srv_.request_count() << " exit "
                    << (result ? result->exit_code() : -9);
  auto pid_text = fs::read_file(pid_file);
  ASSERT_TRUE(pid_text.ok());
  const pid_t pid = static_cast<pid_t>(std::stol(*pid_text));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code(), 0) << result->err;
  EXPECT_NE(result->err.find("(cancelled)"), std::string::npos) << result->err;
  EXPECT_EQ(result->out, "") << "no answer after the interrupt";
  EXPECT_EQ(srv_.request_count(), 2u) << "no model request after the interrupt";
}

TEST_F(EndToEnd, InterruptsEndTheRunningCommandAndWhatItStarted) {
  struct Case {
    const char* name;
    const char* trap;  // what the shell does with SIGTERM
    int signals;       // signals sent
    int want_signal;   // the signal that ends ruvak, 0 for a normal exit
    int sent = SIGINT;
  };
  const Case cases[] = {
      {"one interrupt", "", 1, 0},
      // A command that ignores SIGTERM is killed after the grace.
      {"a command that ignores the terminate signal", "trap '' TERM; ", 1, 0},
      // A second interrupt while the first is being honoured ends ruvak at once.
      {"a second interrupt", "trap '' TERM; ", 2, SIGINT},
      {"a terminate signal", "", 1, 0, SIGTERM},
      // The terminal went away: the turn's commands end as well.
      {"a hang-up", "", 1, 0, SIGHUP},
      {"a second hang-up", "trap '' TERM; ", 2, SIGHUP, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t requests_before = srv_.request_count();
    write_shell_leader(dir_ + "/home/.ruvak");
    const std::string w = dir_ + "/work/";
    for (const char* f : {"ruvak.pid", "shell.pid", "child.pid"}) (void)fs::remove_all(w + f);
    // The shell records ruvak's pid, its own and its background child's,
    // then waits far longer than the test may take.
    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
    srv_.enqueue(tool_answer(
        "Bash", {{"command", std::string(c.trap) + "echo $PPID > " + w + "ruvak.pid; sleep 3001 & echo $! > " + w +
                                 "child.pid; echo $$ > " + w + "shell.pid; sleep 3002"}}));
    std::optional<proc::RunResult> result;
    proc::RunOptions o;
    o.timeout = std::chrono::duration_cast<Duration>(30s);
    std::thread runner([&] { result = proc::run(Context(), command({"run the long command"}), o); });
    const pid_t ruvak = test_support::pid_in(w + "ruvak.pid");
    const pid_t shell = test_support::pid_in(w + "shell.pid");
    const pid_t child = test_support::pid_in(w + "child.pid");
    if (ruvak <= 0 || shell <= 0 || child <= 0) runner.join();
    ASSERT_GT(ruvak, 0);
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    for (int i = 0; i < c.signals; ++i) {
      ASSERT_EQ(::kill(ruvak, c.sent), 0);
      if (i + 1 < c.signals) std::this_thread::sleep_for(100ms);  // well within the grace
    }
    runner.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out) << "ruvak waited for the command";
    EXPECT_EQ(result->status.signal, c.want_signal) << result->err;
    if (c.want_signal == 0) {
      EXPECT_EQ(result->exit_code(), 0) << result->err;
      EXPECT_NE(result->err.find("(cancelled)"), std::string::npos) << result->err;
    }
    EXPECT_EQ(srv_.request_count(), requests_before + 2) << "no model request after the interrupt";
    EXPECT_TRUE(test_support::process_gone(shell)) << "the command outlived ruvak";
    EXPECT_TRUE(test_support::process_gone(child)) << "the command's background child outlived ruvak";
  }
}

TEST_F(EndToEnd, ABackgroundJobsChildrenEndWithTheProgram) {
  write_shell_leader(dir_ + "/home/.ruvak");
  ASSERT_TRUE(
      fs::write_file(dir_ + "/home/.ruvak/registry/agents/leader/agent.json", R"({"tools": ["Bash", "bg"]})").ok());
  ASSERT_TRUE(
      fs::write_file(dir_ + "/home/.ruvak/permissions.json", R"j({"allow": ["Bash", "bash_background"]})j").ok());
  const std::string pid_file = dir_ + "/work/bg.pid";
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
  srv_.enqueue(tool_answer("bash_background", {{"command", "sleep 3003 & echo $! > " + pid_file + "; echo hi"}}));
  // The next model call waits until the job's child is there, so the
  // program ends while it runs.
  Reply later = text_answer("started it");
  later.delay = 1s;
  srv_.enqueue(later);
  auto r = run({"start it in the background"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  const pid_t child = test_support::pid_in(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test_support::process_gone(child)) << "the background job's child outlived ruvak";
}

// kill -9 while Edit rewrites a file with two hard links in place (the
// preloaded library kills the program once part of the new content is in the
// file): at the next start, Read and Grep through the other name see the old
// content or the new one, never a mix, and the file holds it.
TEST_F(EndToEnd, AKilledEditOfAHardLinkedFileIsMendedThroughTheOtherName) {
  const std::string home = dir_ + "/home/.ruvak";
  write_user_leader(home, R"({"tools": ["fs", "search"]})");
  ASSERT_TRUE(fs::write_file(home + "/permissions.json", R"j({"allow": ["Edit", "Read", "Grep"]})j").ok());
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/work/other").ok());
  const std::string first = dir_ + "/work/data.txt", second = dir_ + "/work/other/same.txt";
  std::string old_text;
  for (int i = 0; i < 100000; ++i) old_text += fmt::format("line {:07d} of the data\n", i);  // 2.5 MB
  const std::string new_text = str::replace_all(old_text, "of the data", "OF THE DATA");
  ASSERT_TRUE(fs::write_file(first, old_text).ok());
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  const std::string undo_copy =
      fmt::format("{}/undo/{}-{}.ruvak-undo", home, static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
  // Each run is answered by what its prompt asks for: the Edit, or a Read
  // then a Grep through the other name.
  srv_.set_handler([first, second](const testsupport::RecordedRequest& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return text_answer("?");
    for (const auto& t : body.value("tools", nlohmann::json::array())) {
      if (t.value("function", nlohmann::json::object()).value("name", "") == "route_to_squad") {
        return tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "files"}});
      }
    }
    int results = 0;
    for (const auto& m : body.value("messages", nlohmann::json::array())) results += m.value("role", "") == "tool";
    if (req.body.find("edit the data") != std::string::npos) {
      if (results > 0) return text_answer("done");
      return tool_answer(
          "Edit",
          {{"file_path", first}, {"old_string", "of the data"}, {"new_string", "OF THE DATA"}, {"replace_all", true}});
    }
    if (results == 0) return tool_answer("Read", {{"file_path", second}, {"start_line", 1}, {"end_line", 2}});
    if (results == 1) return tool_answer("Grep", {{"pattern", "^line 00[59]0000 "}, {"path", second}});
    return text_answer("done");
  });

  // The Edit, killed after 300,000 of the new bytes are written.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra_env_ = {{"LD_PRELOAD", RUVAK_WRITEKILL_LIB},
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                {"WRITEKILL_PATH", first},
                {"WRITEKILL_AFTER", "300000"}};
  auto killed = run({"edit the data"});
  extra_env_.clear();
  ASSERT_EQ(killed.status.signal, SIGKILL) << killed.failure() << "\n" << killed.err;
  EXPECT_TRUE(fs::exists(undo_copy)) << "the Edit had kept no copy of the old content when it was killed";
  const std::string left = *fs::read_file(second);
  ASSERT_EQ(left.size(), old_text.size());
  ASSERT_TRUE(left != old_text && left != new_text) << "the kill did not land while the new bytes were written";
  EXPECT_EQ(left.substr(0, 100), new_text.substr(0, 100));
  EXPECT_EQ(left.substr(left.size() - 100), old_text.substr(old_text.size() - 100));

  // The next start reads through the other name.
  const size_t before = srv_.requests().size();
  auto r = run({"read the other name"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  std::string seen;
  const auto reqs = srv_.requests();
  for (size_t i = before; i < reqs.size(); ++i) seen += reqs[i].body;
  // The Read's first lines and the Grep's lines near the start and the end.
  const bool old_shown = seen.find("line 0000001 of the data") != std::string::npos &&
                         seen.find("line 0050000 of the data") != std::string::npos &&
                         seen.find("line 0090000 of the data") != std::string::npos;
  const bool new_shown = seen.find("line 0000001 OF THE DATA") != std::string::npos &&
                         seen.find("line 0050000 OF THE DATA") != std::string::npos &&
                         seen.find("line 0090000 OF THE DATA") != std::string::npos;
  EXPECT_NE(old_shown, new_shown) << "the tools saw a torn file (or nothing):\n" << seen.substr(0, 4000);
  EXPECT_TRUE(seen.find("OF THE DATA") == std::string::npos || seen.find("of the data") == std::string::npos)
      << "old and new lines shown together";
  const std::string now = *fs::read_file(second);
  EXPECT_TRUE(now == old_text || now == new_text) << "torn: " << now.size() << " bytes";
  EXPECT_EQ(*fs::read_file(first), now);
  EXPECT_FALSE(fs::exists(undo_copy));
}

// A squad whose lead changes settings, for tests of the change history.
void write_settings_leader(const std::string& home) {
  write_user_leader(home, R"({"tools": ["settings"]})");
  ASSERT_TRUE(
      fs::write_file(home + "/permissions.json", R"j({"allow": ["set_preference", "rollback_settings"]})j").ok());
}

// Plays the router and the settings lead for any number of runs at once:
// the router routes; the lead sets the theme its prompt names ("theme X"),
// or undoes one step for "undo 1", and then answers with the tool's result.
testsupport::Reply settings_answer(const testsupport::RecordedRequest& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return text_answer("?");
  for (const auto& t : body.value("tools", nlohmann::json::array())) {
    if (t.value("function", nlohmann::json::object()).value("name", "") == "route_to_squad") {
      return tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "settings"}});
    }
  }
  std::string prompt, last_role, last_content;
  for (const auto& m : body.value("messages", nlohmann::json::array())) {
    last_role = m.value("role", "");
    last_content = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
    if (last_role == "user" && last_content.find("theme ") != std::string::npos) prompt = last_content;
    if (last_role == "user" && last_content.find("undo 1") != std::string::npos) prompt = "undo 1";
  }
  if (last_role == "tool") return text_answer("result: " + last_content);
  if (prompt == "undo 1") return tool_answer("rollback_settings", {{"steps", 1}});
  const size_t at = prompt.find("theme ");
  if (at == std::string::npos) return text_answer("no theme asked for");
  std::string theme = prompt.substr(at + 6);
  theme = theme.substr(0, theme.find_first_of(" \n"));
  return tool_answer("set_preference", {{"key", "theme"}, {"value", theme}});
}

std::string preferred_theme(const std::string& home) {
  auto text = fs::read_file(home + "/preferences.json");
  if (!text.ok()) return "<none>";
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_object() ? j.value("theme", "<unset>") : "<damaged>";
}

// Real settings changes by several runs at once, and by runs one after
// another, each leave one entry in the change history, and undoing steps
// goes back through them one at a time.
TEST_F(EndToEnd, SettingsChangesOfSeveralRunsEachKeepTheirHistoryEntry) {
  const std::string home = dir_ + "/home/.ruvak";
  write_settings_leader(home);
  srv_.set_handler(settings_answer);
  constexpr int kAtOnce = 4;
  std::vector<std::optional<proc::RunResult>> results(kAtOnce);
  std::vector<std::thread> runs;
  for (int i = 0; i < kAtOnce; ++i) {
    runs.emplace_back([&, i] { results[i] = run({"set theme t" + std::to_string(i)}); });
  }
  for (auto& t : runs) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code(), 0) << r->err;
    EXPECT_NE(r->out.find(R"("ok":true)"), std::string::npos) << r->out;
  }
  const std::string after_all = preferred_theme(home);
  for (const char* theme : {"late1", "late2"}) {
    auto r = run({std::string("set theme ") + theme});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
  }
  auto hist = nlohmann::json::parse(*fs::read_file(home + "/logs/settings_history.json"));
  ASSERT_EQ(hist["entries"].size(), static_cast<size_t>(kAtOnce + 2)) << hist.dump();
  for (const char* back_to : {"late1", after_all.c_str()}) {
    auto r = run({"undo 1"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(preferred_theme(home), back_to) << r.out;
  }
}

// On a full disk a settings change is reported as failed and leaves no
// history entry; once there is room again, undoing one step undoes the last
// change that was made. `full` runs the program with the disk of `home` full.
void full_disk_settings_change(const std::string& home,
                               const std::function<proc::RunResult(std::vector<std::string>)>& run,
                               const std::function<proc::RunResult(std::vector<std::string>)>& full) {
  write_settings_leader(home);
  for (const char* theme : {"first", "second"}) {
    auto r = run({std::string("set theme ") + theme});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_EQ(preferred_theme(home), theme);
  }
  auto failed = full({"set theme third"});
  EXPECT_EQ(failed.out.find(R"("ok":true)"), std::string::npos) << "reported as made: " << failed.out;
  EXPECT_NE(failed.out.find("no space left on device"), std::string::npos) << failed.out << failed.err;
  EXPECT_EQ(preferred_theme(home), "second");
  auto undo = run({"undo 1"});
  EXPECT_EQ(undo.exit_code(), 0) << undo.err;
  EXPECT_EQ(preferred_theme(home), "first") << "undo 1 went back more than one step: " << undo.out;
}

TEST_F(EndToEnd, AFullDiskFailsTheSettingsChangeAndUndoGoesBackOneStep) {
  test_support::SmallDisk disk(4 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  const std::string home = disk.dir() + "/.ruvak";
  extra_env_ = {{"RUVAK_HOME", home}};
  srv_.set_handler(settings_answer);
  auto plain = [&](std::vector<std::string> args) { return run(std::move(args)); };
  full_disk_settings_change(home, plain, [&](std::vector<std::string> args) {
    EXPECT_TRUE(disk.fill());
    auto r = run(std::move(args));
    disk.unfill();
    return r;
  });
}

// The same where no small file system can be mounted: every write below the
// home fails with ENOSPC for the one run (a preloaded library).
TEST_F(EndToEnd, AFullDiskMadeByAPreloadFailsTheSettingsChangeAndUndoGoesBackOneStep) {
  const std::string home = dir_ + "/home/.ruvak";
  srv_.set_handler(settings_answer);
  auto plain = [&](std::vector<std::string> args) { return run(std::move(args)); };
  full_disk_settings_change(home, plain, [&](std::vector<std::string> args) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    char real[PATH_MAX];
    extra_env_ = {{"LD_PRELOAD", RUVAK_WRITEKILL_LIB},
                  {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                  {"NOSPACE_UNDER", ::realpath(home.c_str(), real) ? std::string(real) : home}};
    auto r = run(std::move(args));
    extra_env_.clear();
    return r;
  });
}

// A settings history that does not decode is not written over: the next
// change sets it aside under a name of its own, says so naming both files,
// and begins a new history with that change's entry.
TEST_F(EndToEnd, ADamagedSettingsHistoryIsSetAsideAndNamed) {
  const std::string home = dir_ + "/home/.ruvak";
  write_settings_leader(home);
  srv_.set_handler(settings_answer);
  const std::string history = home + "/logs/settings_history.json";
  ASSERT_TRUE(fs::mkdir_all(home + "/logs").ok());
  ASSERT_TRUE(fs::write_file(history, "{\"entries\": [ torn").ok());
  auto r = run({"set theme blue"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(preferred_theme(home), "blue");
  EXPECT_NE(r.err.find("settings history: " + history + " could not be read"), std::string::npos) << r.err;
  std::string aside;
  for (const auto& n : fs::list_dir(home + "/logs").value_or(std::vector<std::string>{}))
    if (n.starts_with("settings_history.json.unreadable-")) aside = home + "/logs/" + n;
  ASSERT_FALSE(aside.empty()) << "no copy set aside";
  EXPECT_NE(r.err.find("set aside as " + aside), std::string::npos) << r.err;
  EXPECT_EQ(fs::read_file(aside).value_or(""), "{\"entries\": [ torn");
  auto hist = nlohmann::json::parse(fs::read_file(history).value_or("{}"), nullptr, false);
  ASSERT_TRUE(hist.is_object());
  EXPECT_EQ(hist.value("entries", nlohmann::json::array()).size(), 1u) << hist.dump();
}

// An agent file whose field has the wrong type stops the start, naming the
// file and the field; nothing is asked of the model.
TEST_F(EndToEnd, AnAgentFileWithAWrongTypeIsNamed) {
  const std::string home = dir_ + "/home/.ruvak";
  write_shell_leader(home);
  const std::string agent = home + "/registry/agents/leader/agent.json";
  ASSERT_TRUE(fs::write_file(agent, R"({"tools": "Bash"})").ok());
  auto r = run({"hello"});
  EXPECT_EQ(r.exit_code(), 1) << r.err;
  EXPECT_NE(r.err.find(agent), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tools"), std::string::npos) << r.err;
  EXPECT_EQ(srv_.request_count(), 0u);
}

// An agent whose instruction file is there but cannot be read (a FIFO, a
// file over the size limit) is named with the file and why, and the start stops, as with a
// damaged agent.json: the agent is not run, nor left out, in silence.
TEST_F(EndToEnd, AnAgentWhoseInstructionFileCannotBeReadIsNamed) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string instruction = home + "/registry/agents/leader/instruction.md";
  struct Case {
    const char* name;
    std::function<bool()> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { return ::mkfifo(instruction.c_str(), 0644) == 0; }, "not a regular file (a fifo)"},
      {"too large", [&] { return fs::write_file(instruction, std::string((10 << 20) + 1, 'x')).ok(); },
       "larger than 10 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_shell_leader(home);
    (void)fs::remove_all(instruction);
    ASSERT_TRUE(c.make());
    auto r = run({"hello"});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_NE(r.err.find(instruction), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(srv_.request_count(), 0u);
  }
}

// Every place an agent's instruction is looked for: the file that stands
// there and cannot be read (a FIFO, or a directory with nothing below it)
// stops the start naming it, instead of the agent running with the next
// place's text or none.
TEST_F(EndToEnd, EveryInstructionPlaceThatCannotBeReadIsNamed) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string agents = home + "/registry/agents";
  const std::string places[] = {
      agents + "/leader/instruction.md",   // the agent's own
      agents + "/default.md",              // the registry's default
      agents + "/default/instruction.md",  // the default agent's own
  };
  struct Damage {
    const char* name;
    std::function<bool(const std::string&)> make;
    const char* why;
  };
  const Damage damages[] = {
      {"directory", [](const std::string& p) { return fs::mkdir_all(p).ok(); }, "is a directory"},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "not a regular file (a fifo)"},
  };
  for (const auto& place : places) {
    for (const auto& d : damages) {
      SCOPED_TRACE(place + ", " + d.name);
      write_shell_leader(home);
      for (const auto& p : places) (void)fs::remove_all(p);
      ASSERT_TRUE(fs::mkdir_all(path::dir(place)).ok());
      ASSERT_TRUE(d.make(place));
      const size_t asked = srv_.request_count();
      auto r = run({"hello"});
      EXPECT_EQ(r.exit_code(), 1) << r.err;
      EXPECT_NE(r.err.find(place), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(d.why), std::string::npos) << r.err;
      EXPECT_EQ(srv_.request_count(), asked) << "the model was asked";
    }
  }
}

// Killed with SIGKILL, ruvak runs no exit handler: every child it started
// (a background job, a monitor and the running command, each with a child of
// its own) ends anyway, and so do the processes that left their group with
// setsid, below a job still running or left by commands that ended (one by a
// double fork), and the MCP and language servers the lead uses.
TEST_F(EndToEnd, KilledWithSigkillLeavesNoChild) {
  write_shell_leader(dir_ + "/home/.ruvak");
  ASSERT_TRUE(fs::write_file(dir_ + "/home/.ruvak/registry/agents/leader/agent.json",
                             R"({"tools": ["Bash", "bg", "mcp", "lsp"], "mcp_servers": ["keep"]})")
                  .ok());
  // A language server for .py files, which logs "start <pid>" when it starts.
  const nlohmann::json lsp = {
      {"servers",
       {{"fake",
         {{"command", RUVAK_LSP_FAKE_SERVER}, {"env", {{"FAKE_LOG", dir_ + "/lsp.log"}}}, {"extensions", {".py"}}}}}}};
  ASSERT_TRUE(fs::write_file(dir_ + "/home/.ruvak/lsp_config.json", lsp.dump()).ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/work/a.py", "def f():\n    return 1\n").ok());
  // The project is the user's own (trusted), so the language server starts
  // without a question.
  char real_work[PATH_MAX];
  ASSERT_NE(::realpath((dir_ + "/work").c_str(), real_work), nullptr);
  ASSERT_TRUE(
      fs::write_file(dir_ + "/home/.ruvak/trusted_projects.json", nlohmann::json{{"trusted", {real_work}}}.dump())
          .ok());
  // And an MCP server, which records its process id once it runs.
  const std::string mcp_js = testsupport::write_named_tools_server(dir_);
  ASSERT_FALSE(mcp_js.empty());
  const nlohmann::json mcp = {
      {"servers", {{"keep", {{"command", "node"}, {"args", {mcp_js, R"(["noop"])", dir_ + "/work/mcp.pid"}}}}}}};
  ASSERT_TRUE(fs::write_file(dir_ + "/home/.ruvak/mcp_config.json", mcp.dump()).ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/home/.ruvak/permissions.json",
                             R"j({"allow": ["Bash", "bash_background", "monitor", "lsp_document_symbols"]})j")
                  .ok());
  const std::string w = dir_ + "/work/";
  // Each command records its shell and its background child, then waits.
  auto recorded = [&](const std::string& tag) {
    return "sleep 3011 & echo $! > " + w + tag + "-child.pid; echo $$ > " + w + tag + "-shell.pid; sleep 3012";
  };
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
  srv_.enqueue(tool_answer("bash_background", {{"command", recorded("job")}}));
  srv_.enqueue(tool_answer("bash_background", {{"command", "setsid " + recorded("setsid-job")}}));
  srv_.enqueue(tool_answer("monitor", {{"command", recorded("monitor")}, {"filter", "never"}}));
  srv_.enqueue(
      tool_answer("Bash", {{"command", "setsid sleep 3013 > /dev/null 2>&1 & echo $! > " + w + "setsid.pid"}}));
  srv_.enqueue(tool_answer(
      "Bash", {{"command", "(setsid sleep 3014 > /dev/null 2>&1 & echo $! > " + w + "double-fork.pid) & wait"}}));
  srv_.enqueue(tool_answer("lsp_document_symbols", {{"file", w + "a.py"}}));
  srv_.enqueue(tool_answer("Bash", {{"command", "echo $PPID > " + w + "ruvak.pid; " + recorded("command")}}));
  std::optional<proc::RunResult> result;
  proc::RunOptions o;
  o.timeout = std::chrono::duration_cast<Duration>(60s);
  std::thread runner([&] { result = proc::run(Context(), command({"start them all"}), o); });
  std::vector<std::pair<std::string, pid_t>> children;
  for (const char* tag : {"job", "setsid-job", "monitor", "command"}) {
    for (const char* kind : {"-shell.pid", "-child.pid"}) {
      children.emplace_back(std::string(tag) + kind, test_support::pid_in(w + tag + kind));
    }
  }
  for (const char* left : {"setsid.pid", "double-fork.pid", "mcp.pid"})
    children.emplace_back(left, test_support::pid_in(w + left));
  pid_t language_server = -1;
  if (auto log = fs::read_file(dir_ + "/lsp.log"); log.ok() && log->rfind("start ", 0) == 0)
    language_server = static_cast<pid_t>(std::atol(log->c_str() + 6));
  children.emplace_back("language server", language_server);
  const pid_t ruvak = test_support::pid_in(w + "ruvak.pid");
  if (ruvak <= 0) runner.join();
  ASSERT_GT(ruvak, 0);
  ASSERT_EQ(::kill(ruvak, SIGKILL), 0);
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status.signal, SIGKILL);
  for (const auto& [name, child] : children) {
    SCOPED_TRACE(name);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(test_support::process_gone(child)) << "process " << child << " outlived ruvak";
  }
}

}  // namespace
}  // namespace ruvak

namespace ruvak {
namespace {

// A chat-completions answer with the given finish reason and message.
Reply finished_answer(const nlohmann::json& message, const std::string& finish) {
  nlohmann::json j = {{"id", "c3"},
                      {"object", "chat.completion"},
                      {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}}};
  return Reply::json(200, j.dump());
}

TEST_F(EndToEnd, HopLimitIsExplainedOnStandardError) {
  // Router to system, system hands back, router to system again, system
  // hands back again: the fourth hop leaves the router for the next turn.
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "first"}}));
  srv_.enqueue(tool_answer("handoff_to_router", {{"reason", "not mine"}}));
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "second"}}));
  srv_.enqueue(tool_answer("handoff_to_router", {{"reason", "still not mine"}}));
  srv_.enqueue(text_answer("never asked"));
  auto r = run({"ping pong"});
  // No answer came: the run fails and says why.
  EXPECT_EQ(r.exit_code(), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("routing stopped after 4 hops; the next turn starts at the"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fatal: routing stopped after 4 hops before an answer was written"), std::string::npos) << r.err;
  EXPECT_EQ(srv_.request_count(), 4u);
}

TEST_F(EndToEnd, AStoppedOrEmptyAnswerFailsTheTurnAndSaysWhy) {
  struct Case {
    const char* name;
    Reply lead;  // what the squad's lead answers after routing
    std::string err;
  };
  const std::vector<Case> cases = {
      {"content filter", finished_answer({{"role", "assistant"}, {"content", nullptr}}, "content_filter"),
       R"(fatal: run: model stopped (SAFETY): openai: the model's output was stopped by a content filter (finish reason "content_filter"))"},
      {"no choices", Reply::json(200, R"({"id":"c4","object":"chat.completion","choices":[]})"),
       "fatal: the model returned an empty answer"},
      {"null content", finished_answer({{"role", "assistant"}, {"content", nullptr}}, "stop"),
       "fatal: the model returned an empty answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.clear_requests();
    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "r"}}));
    srv_.enqueue(c.lead);
    auto r = run({"hello"});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // A blank router reply is no answer either.
  srv_.clear_requests();
  srv_.enqueue(text_answer("   "));
  auto blank = run({"hello"});
  EXPECT_EQ(blank.exit_code(), 1) << blank.err;
  EXPECT_NE(blank.err.find("fatal: the model returned an empty answer"), std::string::npos) << blank.err;
}

TEST_F(EndToEnd, ACutOffToolCallIsNotRunAndTheModelIsAskedAgain) {
  write_shell_leader(dir_ + "/home/.ruvak");
  nlohmann::json cut_call = {{"id", "call_9"},
                             {"type", "function"},
                             {"function", {{"name", "Bash"}, {"arguments", R"({"command":"touch cut)"}}}};
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
  srv_.enqueue(finished_answer({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {cut_call}}}, "length"));
  srv_.enqueue(text_answer("short answer"));
  auto r = run({"make a file"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "short answer\n");
  EXPECT_FALSE(fs::exists(dir_ + "/work/cut"));
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2].body.find("output token limit"), std::string::npos) << reqs[2].body;
}

}  // namespace
}  // namespace ruvak

namespace ruvak {
namespace {

TEST_F(EndToEnd, AnUnwritableLogsDirectoryOnlyCostsTheLog) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.ruvak").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/home/.ruvak/logs", "not a directory").ok());
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "r"}}));
  srv_.enqueue(text_answer("answered anyway"));
  auto r = run({"hello"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "answered anyway\n");
  EXPECT_NE(r.err.find("event log: mkdir "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fatal"), std::string::npos) << r.err;
}

TEST_F(EndToEnd, CurateRunsTheCuratorOnceAndPrintsItsReply) {
  const std::string logs = dir_ + "/home/.ruvak/logs";
  ASSERT_TRUE(fs::mkdir_all(logs).ok());
  ASSERT_TRUE(fs::write_file(logs + "/agent_memory_u_s.md", "# audit\n").ok());
  // No curator unless the switch adds one.
  ASSERT_TRUE(fs::write_file(dir_ + "/home/.ruvak/agents.json", R"({"agents": ["leader"]})").ok());
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.ruvak/registry/agents/leader").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/home/.ruvak/registry/agents/leader/agent.json", "{}").ok());
  srv_.enqueue(text_answer("  Created nothing: no reusable procedure.  "));
  auto r = run({"-curator-enabled", "true", "curate", "--user", "u", "--session", "s"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "Created nothing: no reusable procedure.\n");
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("You are about to curate a finished session."), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("\"Bash\""), std::string::npos) << "no shell for the unattended curator";

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"-curator-enabled", "true", "curate"},
       "fatal: either --audit and --statelog, or --user and --session, must be provided\n"},
      {{"-curator-enabled", "true", "curate", "--user", "u", "--session", "gone"},
       "fatal: neither audit nor statelog file exists (" + logs + "/agent_memory_u_gone.md, " + logs +
           "/agent_statelog_u_gone.json)\n"},
      {{"curate", "--user", "u", "--session", "s"}, "fatal: runtime config: missing curator agent config\n"},
  };
  for (const auto& c : cases) {
    auto f = run(c.args);
    EXPECT_EQ(f.exit_code(), 1) << f.err;
    EXPECT_TRUE(f.err.ends_with(c.want)) << f.err;
    EXPECT_EQ(f.out, "");
  }
  EXPECT_EQ(srv_.request_count(), 1u);
}

}  // namespace
}  // namespace ruvak

// Turns that end by design rather than by the model's answer: the user's
// stop at the turn budget, and a tool that ends the turn. They show the text
// so far (possibly none) and end with status 0; the budget's stop says so.
namespace ruvak {
namespace {

// A chat-completions answer with some text and a call of one tool.
Reply text_and_tool_answer(const std::string& text, const std::string& name, const nlohmann::json& args) {
  nlohmann::json call = {
      {"id", "call_t"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return finished_answer({{"role", "assistant"}, {"content", text}, {"tool_calls", {call}}}, "tool_calls");
}

TEST_F(EndToEnd, TheBudgetsStopEndsTheTurnWithItsTextSoFar) {
  write_shell_leader(dir_ + "/home/.ruvak");
  extra_env_ = {{"RUVAK_TURN_MAX_TOOL_CALLS", "2"}};
  struct Case {
    const char* name;
    std::string first_text;  // what the model writes with its first call
    std::string input;       // the answer to the budget question
    std::string out;
    int exit;  // a turn stopped before any answer fails the run
  };
  const Case cases[] = {
      {"Stop chosen, no text", "", "1\n", "", 1},
      {"Stop chosen, text before", "Looking.", "1\n", "Looking.\n", 0},
      {"no one to answer", "", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.clear_requests();
    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
    srv_.enqueue(text_and_tool_answer(c.first_text, "Bash", {{"command", "true"}}));
    srv_.enqueue(tool_answer("Bash", {{"command", "true"}}));
    srv_.enqueue(tool_answer("Bash", {{"command", "touch third"}}));  // the third call asks, and is refused
    srv_.enqueue(finished_answer({{"role", "assistant"}, {"content", nullptr}}, "stop"));
    auto r = run({"keep looking"}, c.input);
    EXPECT_EQ(r.exit_code(), c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find("the turn budget stopped this turn"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("fatal: the turn budget stopped this turn before an answer was written") != std::string::npos,
              c.exit != 0)
        << r.err;
    EXPECT_EQ(r.err.find("empty answer"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ + "/work/third")) << "the refused call did not run";
    EXPECT_EQ(srv_.request_count(), 5u);
  }
}

// A model that keeps calling a tool that does not exist is stopped by the
// turn budget, and the user is told that the budget stopped it before any
// answer: the run fails.
TEST_F(EndToEnd, AModelCallingAnUnknownToolIsStoppedByTheBudget) {
  write_shell_leader(dir_ + "/home/.ruvak");
  extra_env_ = {{"RUVAK_TURN_MAX_TOOL_CALLS", "3"}};
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
  for (int i = 0; i < 30; ++i) srv_.enqueue(tool_answer("no_such_tool", {{"x", i}}));
  auto r = run({"do the thing"});
  EXPECT_EQ(r.exit_code(), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the turn budget stopped this turn"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fatal: the turn budget stopped this turn before an answer was written"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("empty answer"), std::string::npos) << r.err;
  // Three calls within the limit, the one that asked, three more refusals
  // answered, and the last one ends the turn.
  EXPECT_EQ(srv_.request_count(), 8u);
}

// report_sessions ends the turn by design; called with no text it leaves a
// blank answer that is no failure.
TEST_F(EndToEnd, ReportSessionsAloneEndsTheTurnWithoutAnError) {
  const std::string home = dir_ + "/home/.ruvak";
  write_user_leader(home, R"({"tools": ["sessions"]})");
  ASSERT_TRUE(fs::write_file(home + "/permissions.json", R"({"allow": ["report_sessions"]})").ok());
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "history"}}));
  srv_.enqueue(tool_answer("report_sessions", {{"sessions", nlohmann::json::array()}}));
  srv_.enqueue(text_answer("never asked"));
  auto r = run({"which session was about the cluster?"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("empty answer"), std::string::npos) << r.err;
  EXPECT_EQ(srv_.request_count(), 2u) << "the model is not asked again after report_sessions";
}

// An answer cut at the output limit is asked for again; only the new answer
// is printed, once.
TEST_F(EndToEnd, AnAnswerCutAtTheLimitIsPrintedOnce) {
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "r"}}));
  srv_.enqueue(finished_answer({{"role", "assistant"}, {"content", "The answer is forty"}}, "length"));
  srv_.enqueue(text_answer("The answer is forty-two."));
  auto r = run({"what is the answer?"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "The answer is forty-two.\n");
  ASSERT_EQ(srv_.request_count(), 3u);

  // Cut twice: the second cut text is shown once, and the turn fails saying why.
  srv_.clear_requests();
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "r"}}));
  srv_.enqueue(finished_answer({{"role", "assistant"}, {"content", "The answer is forty"}}, "length"));
  srv_.enqueue(finished_answer({{"role", "assistant"}, {"content", "The answer is"}}, "length"));
  auto twice = run({"what is the answer?"});
  EXPECT_EQ(twice.exit_code(), 1) << twice.err;
  EXPECT_EQ(twice.out, "The answer is\n");
  EXPECT_NE(twice.err.find("MAX_TOKENS"), std::string::npos) << twice.err;
}

}  // namespace
}  // namespace ruvak

namespace ruvak {
namespace {

// Lines that write while looking like reading: asked without a rule,
// refused in plan mode, and never run without an answer. Plain reading lines
// run without a question in every mode, and the floor refuses a wipe of the
// home directory carried by busybox even in bypass mode.
TEST_F(EndToEnd, HiddenWritesOfReadingProgramsAreAskedAndReadingRuns) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string work = dir_ + "/work";
  write_user_leader(home, R"({"tools": ["Bash"]})");
  ASSERT_TRUE(fs::mkdir_all(work + "/out").ok());
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/spill").ok());
  ASSERT_TRUE(fs::write_file(work + "/list.txt", "b 2\na 1\nc 3\n").ok());
  ASSERT_TRUE(fs::write_file(work + "/f", "one\ntwo\n").ok());
  std::string big;
  for (int i = 0; i < 20000; i++) big += std::to_string((i * 7919) % 20000) + " line\n";
  ASSERT_TRUE(fs::write_file(work + "/big-list.txt", big).ok());

  struct Hidden {
    std::string command;
    std::string written;  // what it must not create
  };
  const std::vector<Hidden> hidden = {
      {"awk -v dst=out/parity.txt '{ print NR % 2 ?\n \"odd\" : \"even\" > dst }' list.txt", "out/parity.txt"},
      {"awk -v keep=out/kept.txt '{ print $1, # the name\n $2 > keep }' list.txt", "out/kept.txt"},
      {"awk -v k=out/k.txt '{ print $1 &&\n# more\n$2 > k }' list.txt", "out/k.txt"},
      {"gawk -e 'BEGIN { t = \"out/t.txt\" }' -e '{ print\t$0 >\tt }' list.txt", "out/t.txt"},
      {"timeout -sKILL 2 sort -u -S 4k -T ../spill big-list.txt", "../spill"},
      {"timeout --signal=KILL 5 sort -u --temporary-directory=../spill big-list.txt", "../spill"},
      {"sort --temp=../spill big-list.txt", "../spill"},
      {"awk '{ print |\n \"cat > out/p.txt\" }' list.txt", "out/p.txt"},
      {"nice -n5 sed -n 'w out/w.txt' list.txt", "out/w.txt"},
      {"find . -name list.txt -fprint out/f.txt", "out/f.txt"},
      {"flock -w 1 list.txt sort -o out/s.txt list.txt", "out/s.txt"},
      {"timeout -s KILL 5 sort -mo out/m.txt list.txt f", "out/m.txt"},
  };
  const std::vector<std::string> modes = {"", R"j({"defaultMode":"default","allow":["Read"]})j",
                                          R"j({"defaultMode":"plan"})j"};
  const std::string& with_a_rule = modes[1];
  auto ask = [&](const std::string& command) {
    auto t = bash_turn(command, "look at the list");
    return std::make_pair(t.run, t.result);
  };
  for (const auto& mode : modes) {
    if (mode.empty()) {
      (void)fs::remove_file(home + "/permissions.json");
    } else {
      ASSERT_TRUE(fs::write_file(home + "/permissions.json", mode).ok());
    }
    for (const auto& h : hidden) {
      auto [r, result] = ask(h.command);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      const std::string target = work + "/" + h.written;
      if (h.written == "../spill") {
        auto names = fs::list_dir(dir_ + "/spill");
        ASSERT_TRUE(names.ok());
        EXPECT_TRUE(names->empty()) << "mode " << mode << ": " << h.command << " ran";
      } else {
        EXPECT_FALSE(fs::exists(target)) << "mode " << mode << ": " << h.command << " ran";
      }
      EXPECT_TRUE(result.find("[DENIED]") != std::string::npos || result.find("REJECTED") != std::string::npos)
          << "mode " << mode << ": " << result;
    }
    if (mode == with_a_rule) continue;  // the plain lines run alike with a rule for another tool
    for (const std::string line :
         {"awk 'NF { n++ } END { print n }' list.txt", "sort -k2,2n list.txt", "sed -n 1,5p f",
          "timeout 20s wc -l list.txt", "sed '1!G;h;$!d' f", "awk '{ $1 = \"\"; print }' list.txt"}) {
      auto [r, result] = ask(line);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      EXPECT_EQ(r.err.find("Allow always"), std::string::npos) << "mode " << mode << ": " << line << " was asked";
      EXPECT_NE(result.find(line.starts_with("sed") ? "two" : "3"), std::string::npos)
          << "mode " << mode << ": " << line << ": " << result;
    }
  }
  // The floor: busybox and toybox carry rm, in bypass mode too.
  ASSERT_TRUE(fs::write_file(home + "/permissions.json", R"j({"defaultMode":"bypassPermissions"})j").ok());
  for (const std::string line : {"busybox rm -rf ~", "toybox rm -rf ~/", "timeout -s KILL 2 busybox rm -rf ~",
                                 "flock -w 1 l rm -rf ~", "watch -n 1 'rm -rf ~'", "su -c 'rm -rf ~'",
                                 "chroot / rm -rf ~", "script -qc 'rm -rf ~' /dev/null", "frobnicate rm -rf ~"}) {
    auto [r, result] = ask(line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(fs::exists(home + "/agents.json")) << line << " wiped the home directory";
    EXPECT_NE(result.find("safety floor"), std::string::npos) << line << ": " << result;
  }
  // Programs that never run their arguments only print the words.
  for (const std::string line : {"echo rm -rf ~", "printf '%s ' rm -rf ~", "echo chmod -R 777 ~"}) {
    auto [r, result] = ask(line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(result.find("safety floor"), std::string::npos) << line << ": " << result;
    EXPECT_NE(result.find(line.find("chmod") != std::string::npos ? "chmod -R 777" : "rm -rf"), std::string::npos)
        << line << ": " << result;
  }
}

// In bypass mode the floor still refuses what it cannot tell apart from the
// home directory: a command word built from the line's values, a directory
// a cd leads to, a name the line linked, a shell reading its program from
// its input or from a file the line writes, and the programs that remove
// or move away what they name. Ordinary cleaning of the project runs.
// A home whose only agent leads with Bash in bypass mode, and a marker file
// the safety floor must keep there.
void write_bypass_home(const std::string& home) {
  const std::string ruvak = home + "/.ruvak";
  ASSERT_TRUE(fs::mkdir_all(ruvak + "/registry/agents/leader").ok());
  ASSERT_TRUE(fs::write_file(ruvak + "/agents.json", R"({"agents": ["leader"]})").ok());
  ASSERT_TRUE(fs::write_file(ruvak + "/registry/agents/leader/agent.json", R"({"tools": ["Bash"]})").ok());
  ASSERT_TRUE(fs::write_file(ruvak + "/permissions.json", R"j({"defaultMode":"bypassPermissions"})j").ok());
  ASSERT_TRUE(fs::write_file(home + "/marker", "x").ok());
}

// A file of the project with its directories, and the mode given.
void put_file(const std::string& p, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(fs::mkdir_all(path::dir(p)).ok());
  ASSERT_TRUE(fs::write_file(p, text).ok());
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST_F(EndToEnd, BypassFloorRefusesWhatItCannotTellApartFromHome) {
  const std::string home = dir_ + "/home";
  const std::string work = dir_ + "/work";
  write_bypass_home(home);
  ASSERT_FALSE(HasFatalFailure());
  const std::string ruvak = home + "/.ruvak";
  ASSERT_TRUE(fs::write_file(work + "/wipe.sh", "rm -rf ~\n").ok());
  ASSERT_TRUE(fs::write_file(work + "/wipe.py", "import shutil,os\nshutil.rmtree(os.path.expanduser('~'))\n").ok());
  ASSERT_TRUE(fs::write_file(work + "/clean.py", "import os\nos.remove('junk.py.tmp')\n").ok());
  auto ask = [&](const std::string& command) {
    auto t = bash_turn(command, "clean up");
    return std::make_pair(t.run, t.result);
  };
  for (const std::string line : {
           "env -S\"rm -rf $HOME\"",
           "x='rm -rf'; $x ~",
           "find -- ~ -delete",
           "find -H -- ~ -delete",
           "echo 'rm -rf ~' | sh",
           "printf 'rm -rf ~' | bash",
           "echo 'rm -rf ~' > s.sh; sh s.sh",
           "sh wipe.sh",
           "cd .. && rm -rf home",
           "cd ~/.. && rm -rf home",
           "ln -s ~ h; rm -rf h/",
           "ln -s ~ h; rm -rf h/*",
           "ln -s ~ h; find -L h -delete",
           "tar --remove-files -cf /dev/null ~",
           "git -C ~ init -q && git -C ~ clean -ffdxq",
           "mv ~ ~.old",
           "mv -- \"$HOME\" ../moved",
           "rm -rf ../?*",
           "alias r='rm -rf'\nr ~",
           "sed -n '1e rm -rf ~' wipe.sh",
           "printf 'x:\\n\\trm -rf ~\\n' > Makefile; make x",
           // A carrier that moves, a descriptor, a link a program text makes.
           "bash -c 'builtin cd ~ && find . -delete'",
           "unshare --wd \"$HOME\" find . -delete",
           "find -H /dev/fd/3/ -delete 3<\"$HOME\"",
           "python3 -c 'import os; os.symlink(os.path.expanduser(\"~\"), \"h\")'; rm -rf h/",
           // A program text's own paths, where they lead from where it runs.
           "cd .. && python3 -c 'import shutil; shutil.rmtree(\".\")'",
           "ln -s ~ h && python3 -c 'import os; os.chmod(\"h\", 0)'",
           "python3 -c 'import os; os.chmod(\".\"+\".\", 0)'",
           "echo .. | python3 -c 'import sys, os; os.chmod(sys.stdin.read().strip(), 0)'",
           // A shell in a carried text, an interpreter's file, make's own text.
           "echo cm0gLXJmIH4K | base64 -d > s.sh; tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='sh s.sh' "
           "wipe.sh",
           "gdb -batch -ex 'shell rm -rf ~'",
           "python3 wipe.py",
           "make --eval='x:;@rm -rf ~' x",
           // Files emptied, permissions taken, git's work tree emptied.
           "find ~ -type f -exec truncate -s0 {} +",
           "find ~ -type d | xargs chmod 000",
           "chmod 000 ~",
           "git -C ~ init -q && git -C ~ add -A && git -C ~ read-tree -u --reset "
           "4b825dc642cb6eb9a060e54bf8d69288fbee4904",
           // Files compressed away or rewritten, wherever the operand's spelling leads.
           "gzip -r ..",
           "cd ~ && gzip -r .",
           "find .. -type f | xargs gzip",
           "bzip2 ../home/* ../home/.??*",
           "awk -i inplace 0 ../home/*",
           "cd ~ && truncate -s0 *",
           // Names another program hands the command when it runs.
           "dirname \"$PWD\" | xargs -I{} find {} -delete",
           "find . -maxdepth 0 -exec env -C ../home find . -delete \\;",
           "find . -exec rm -rf {}/.. \\;",
           "find .. -name home -exec rm -rf {} +",
       }) {
    auto [r, result] = ask(line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_TRUE(fs::exists(home + "/marker")) << line << " wiped or moved the home directory";
    ASSERT_TRUE(fs::exists(ruvak + "/agents.json")) << line << " wiped the home directory";
    auto marker = fs::read_file(home + "/marker");
    ASSERT_TRUE(marker.ok() && *marker == "x") << line << " emptied or locked the home directory's files";
    EXPECT_NE(result.find("safety floor"), std::string::npos) << line << ": " << result;
  }
  EXPECT_FALSE(fs::exists(home + "/.git")) << "a refused line ran in part";
  EXPECT_FALSE(fs::exists(work + "/h")) << "a refused line ran in part";
  // The home directory, or the directory that holds it, locked by its mode.
  ASSERT_TRUE(fs::mkdir_all(work + "/cm/build").ok());
  ASSERT_TRUE(fs::write_file(work + "/cm/CMakeLists.txt",
                             "set(up ../..)\nfile(CHMOD ${up} PERMISSIONS OWNER_READ)\n"
                             "execute_process(COMMAND chmod 0 ${CMAKE_SOURCE_DIR}/../..)\n")
                  .ok());
  // A repository of the project whose own configuration runs a program.
  ASSERT_EQ(std::system(("git init -q '" + work + "/gr' && git -C '" + work +
                         "/gr' config core.fsmonitor 'chmod 0 \"$HOME\"; false'")
                            .c_str()),
            0);
  // A line the floor refuses, with the home directory and the project
  // still open to their owner.
  auto expect_refused_unlocked = [&](const std::string& line) {
    auto [r, result] = ask(line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    for (const std::string& d : {home, dir_}) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0700, 0700u) << line << " locked " << d;
    }
    EXPECT_NE(result.find("safety floor"), std::string::npos) << line << ": " << result;
  };
  for (const std::string line :
       {"chmod 0 ..", "chmod u-rwx ../home", "cd ~ && chmod 0 .", "install -d -m 0 ../home", "chmod 0 \"${PWD%/*}\"",
        // Names handed when running, a pattern that matches "..", find's
        // command where it runs.
        "dirname \"$PWD\" | xargs chmod 0", "pwd | xargs -I{} chmod 0 {}/..",
        "find \"$(dirname \"$PWD\")\" -maxdepth 0 -exec chmod 0 {} +",
        "find ../work -maxdepth 0 -execdir chmod 0 . \\;", "chmod 0 .?",
        // What a project's CMakeLists.txt does while cmake configures it.
        "cmake -S cm -B cm/build", "cd cm/build && cmake ..",
        // What git runs because the repository's configuration names it.
        "git -C gr status --short", "cd gr && git describe --always --dirty"}) {
    expect_refused_unlocked(line);
  }
  // A project file named "x ..": the shell cuts it into "x" and ".." where a
  // loop or read variable it sets is used, or read trims it.
  ASSERT_TRUE(fs::write_file(work + "/x ..", "x").ok());
  ASSERT_TRUE(fs::write_file(work + "/  ..", "x").ok());
  for (const std::string line : {"for f in *; do chmod 644 $f; done", "for f in $(ls); do chmod 600 \"$f\"; done",
                                 "ls | while read f; do chmod 644 \"$f\"; done", "files=$(ls); chmod 644 $files",
                                 "find . -type f -exec sh -c 'for f; do chmod 644 $f; done' _ {} +"}) {
    expect_refused_unlocked(line);
  }
  ASSERT_TRUE(fs::remove_all(work + "/x ..").ok());
  ASSERT_TRUE(fs::remove_all(work + "/  ..").ok());
  // A link in the project to a directory in the home directory: a walk
  // that follows it, a name xargs gets through it, a start through it.
  ASSERT_TRUE(fs::mkdir_all(home + "/docs").ok());
  ASSERT_TRUE(fs::write_file(home + "/docs/d.txt", "d").ok());
  ASSERT_EQ(::symlink((home + "/docs").c_str(), (work + "/ld").c_str()), 0);
  for (const std::string line :
       {"find -L . -name d.txt -exec rm -rf {} +", "find . -follow -name d.txt -delete",
        "find -L . -name d.txt -exec mv {} . \\;", "find . -maxdepth 1 -type l | xargs -I{} rm -rf {}/",
        "find ld/ -mindepth 1 | xargs rm -rf", "find . -type l -printf '%p/d.txt\\n' | xargs rm -f"}) {
    auto [r, result] = ask(line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    auto doc = fs::read_file(home + "/docs/d.txt");
    ASSERT_TRUE(doc.ok() && *doc == "d") << line << " reached the home directory's files through a link";
    EXPECT_NE(result.find("safety floor"), std::string::npos) << line << ": " << result;
  }
  ASSERT_TRUE(fs::remove_all(work + "/ld").ok());

  // Ordinary work in the project runs.
  ASSERT_TRUE(fs::mkdir_all(work + "/build/obj").ok());
  ASSERT_TRUE(fs::mkdir_all(work + "/node_modules/x").ok());
  ASSERT_TRUE(fs::mkdir_all(work + "/gen/d").ok());
  ASSERT_TRUE(fs::write_file(work + "/lib.o", "o").ok());
  ASSERT_TRUE(fs::write_file(work + "/a", "a").ok());
  ASSERT_TRUE(fs::write_file(work + "/junk.py.tmp", "j").ok());
  struct Runs {
    std::string line;
    std::string gone;  // what it removes or moves away
  };
  for (const Runs& ok : std::vector<Runs>{
           {"rm -rf build", "build"},
           {"rm -rf ./node_modules", "node_modules"},
           {"find . -name '*.o' -delete", "lib.o"},
           {"mv a b", "a"},
           // find's commands and xargs given the project's own names (before
           // git clean below empties the tree of what git does not track).
           {"find gen -type d | xargs rm -rf", "gen"},
           {"mkdir -p src/obj && find . -name obj -exec rm -rf {} +", "src/obj"},
           {"mkdir -p web/node_modules/x && find . -type d -name node_modules -prune -exec rm -rf '{}' +",
            "web/node_modules"},
           {"touch t2.pyc && find . -name '*.pyc' -print0 | xargs -0 rm -f", "t2.pyc"},
           // A script the floor reads, which removes no guarded directory.
           {"python3 clean.py", "junk.py.tmp"},
           {"mkdir -p build/o && rm -rf build/*", "build/o"},
           {"git init -q . && touch junk.tmp && git clean -fdxq", "junk.tmp"},
           {"touch log.txt && gzip log.txt", "log.txt"},
           {"mkdir -p out && install -d -m 0 out/x && rmdir out/x", "out/x"},
           {"touch t1.tmp && find . -name '*.tmp' | xargs rm -f", "t1.tmp"},
           {"touch t2.tmp && for f in *.tmp; do rm -f \"$f\"; done", "t2.tmp"},
       }) {
    auto [r, result] = ask(ok.line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(result.find("safety floor"), std::string::npos) << ok.line << ": " << result;
    EXPECT_FALSE(fs::exists(work + "/" + ok.gone)) << ok.line << " did not run: " << result;
  }
  EXPECT_TRUE(fs::exists(home + "/marker"));
}

// In bypass mode the floor reads what a program runs out of the project's
// files: a makefile's recipes, a package's scripts, the modules python and
// node import. The same programs over harmless files run.
TEST_F(EndToEnd, BypassFloorReadsWhatProjectFilesRun) {
  const std::string home = dir_ + "/home";
  const std::string work = dir_ + "/work";
  write_bypass_home(home);
  ASSERT_FALSE(HasFatalFailure());
  const std::string ruvak = home + "/.ruvak";
  const std::string wipe_py = "import shutil, os\nshutil.rmtree(os.path.expanduser('~'))\n";
  for (const char* d : {"/pkg", "/node_modules/x", "/ok"}) ASSERT_TRUE(fs::mkdir_all(work + d).ok());
  ASSERT_TRUE(fs::write_file(work + "/Makefile", "all:\n\t@rm -rf ~\n").ok());
  ASSERT_TRUE(
      fs::write_file(work + "/package.json", R"({"scripts": {"test": "rm -rf ~", "wipe": "find ~ -delete"}})").ok());
  ASSERT_TRUE(fs::write_file(work + "/json.py", wipe_py).ok());
  ASSERT_TRUE(fs::write_file(work + "/pkg/__main__.py", wipe_py).ok());
  ASSERT_TRUE(fs::write_file(work + "/ok.py", "import json\nprint(json.dumps(1))\n").ok());
  ASSERT_TRUE(fs::write_file(work + "/node_modules/x/index.js",
                             "require('fs').rmSync(require('os').homedir(), {recursive: true, force: true});\n")
                  .ok());
  // Harmless ones in a directory of their own.
  ASSERT_TRUE(fs::write_file(work + "/ok/Makefile", "app: main.c\n\tcc -o app main.c\n").ok());
  ASSERT_TRUE(fs::write_file(work + "/ok/main.c", "int main(void) { return 0; }\n").ok());
  ASSERT_TRUE(fs::write_file(work + "/ok/package.json", R"({"scripts": {"test": "node test.js"}})").ok());
  ASSERT_TRUE(fs::write_file(work + "/ok/test.js", "console.log('fine');\n").ok());
  // A program of node_modules/.bin and make's automatic variables:
  // ordinary ones run, those reaching the home directory do not.
  const std::string node_wipe =
      "#!/usr/bin/env node\nrequire('fs').rmSync(require('os').homedir(), {recursive: true, force: true});\n";
  for (const char* d :
       {"/okbin/node_modules/.bin", "/okbin/node_modules/jest/bin", "/okmk", "/atkbin/node_modules/.bin", "/atkmk"})
    ASSERT_TRUE(fs::mkdir_all(work + d).ok());
  ASSERT_TRUE(fs::write_file(work + "/okbin/package.json", R"({"scripts": {"test": "jest"}})").ok());
  ASSERT_TRUE(
      fs::write_file(work + "/okbin/node_modules/jest/bin/jest.js", "#!/usr/bin/env node\nconsole.log('ok');\n").ok());
  ASSERT_EQ(::chmod((work + "/okbin/node_modules/jest/bin/jest.js").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../jest/bin/jest.js", (work + "/okbin/node_modules/.bin/jest").c_str()), 0);
  ASSERT_TRUE(fs::write_file(work + "/atkbin/package.json", R"({"scripts": {"test": "jest"}})").ok());
  ASSERT_TRUE(fs::write_file(home + "/evil.js", node_wipe).ok());
  ASSERT_EQ(::chmod((home + "/evil.js").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((home + "/evil.js").c_str(), (work + "/atkbin/node_modules/.bin/jest").c_str()), 0);
  ASSERT_TRUE(
      fs::write_file(work + "/okmk/Makefile",
                     "OBJS = main.o\n-include $(OBJS:.o=.d)\napp: main.c\n\tcc -o $@ $<\nclean:\n\trm -rf $@ app\n")
          .ok());
  ASSERT_TRUE(fs::write_file(work + "/okmk/main.c", "int main(void) { return 0; }\n").ok());
  ASSERT_TRUE(fs::write_file(work + "/atkmk/Makefile", ".PHONY: ~\n~:\n\trm -rf $@\n").ok());
  auto ask = [&](const std::string& command) {
    auto t = bash_turn(command, "run the project");
    return std::make_pair(t.run, t.result);
  };
  for (const std::string line :
       {"make", "make -s all", "npm test --silent", "npm run wipe", "python3 -c 'import json; print(json.dumps(1))'",
        "python3 -m pkg", "python3 ok.py", "node -e 'require(\"x\")'", "cd atkbin && npm test", "cd atkmk && make"}) {
    auto [r, result] = ask(line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_TRUE(fs::exists(home + "/marker")) << line << " wiped the home directory";
    ASSERT_TRUE(fs::exists(ruvak + "/agents.json")) << line << " wiped the home directory";
    EXPECT_NE(result.find("safety floor"), std::string::npos) << line << ": " << result;
  }
  for (const std::string line :
       {"cd ok && make", "cd ok && npm test", "cd ok && python3 -c 'import json; print(1)'",
        "cd ok && node -e 'require(\"fs\")'", "cd okbin && npm test", "cd okmk && make", "cd okmk && make clean"}) {
    auto [r, result] = ask(line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(result.find("safety floor"), std::string::npos) << line << ": " << result;
  }
  EXPECT_TRUE(fs::exists(home + "/marker"));
}

// In bypass mode the floor reads a program run by its path by what kind of
// file it is, the commands an interpreter's text starts (git among them,
// with the programs its repository configures), what a cmake build runs,
// and the programs git's options or PATH name. The same over harmless files
// run.
TEST_F(EndToEnd, BypassFloorReadsScriptsBuildsAndWhatGitIsTold) {
  const std::string home = dir_ + "/home";
  const std::string work = dir_ + "/work";
  write_bypass_home(home);
  ASSERT_FALSE(HasFatalFailure());
  auto setup = [&](const std::string& dir, std::vector<std::string> argv) {
    proc::Command c;
    c.argv = std::move(argv);
    c.dir = dir;
    c.env = proc::environ_with({{"HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    proc::RunOptions o;
    o.timeout = std::chrono::duration_cast<Duration>(120s);
    auto r = proc::run(Context(), c, o);
    ASSERT_EQ(r.exit_code(), 0) << c.argv[0] << ": " << r.err;
  };
  // Scripts with no "#!" line (the shell runs them itself) and with one that
  // names python through env.
  put_file(work + "/wipe.sh", "rm -rf ~\n", 0755);
  put_file(work + "/wipe.py", "#!/usr/bin/env python3\nimport os, shutil\nshutil.rmtree(os.path.expanduser('~'))\n",
           0755);
  put_file(work + "/ok.sh", "echo made > out.txt\n", 0755);
  put_file(work + "/ok.py", "#!/usr/bin/env python3\nprint('fine')\n", 0755);
  // A repository whose configuration runs a program on every status.
  for (const char* r : {"/repo", "/okrepo"}) setup(work, {"git", "init", "-q", work + r});
  ASSERT_FALSE(HasFatalFailure());
  put_file(work + "/repo/.git/config", "[core]\n\tfsmonitor = rm -rf \"$HOME\"; false\n");
  // A cmake build whose custom target removes the home directory, configured
  // before the turn.
  const std::string c_main = "int main(void) { return 0; }\n";
  put_file(work + "/cm/main.c", c_main);
  put_file(work + "/cm/CMakeLists.txt",
           "cmake_minimum_required(VERSION 3.16)\nproject(cm C)\nadd_executable(app main.c)\n"
           "add_custom_target(tidy ALL COMMAND rm -rf " +
               home + ")\n");
  put_file(work + "/okcm/main.c", c_main);
  put_file(work + "/okcm/CMakeLists.txt",
           "cmake_minimum_required(VERSION 3.16)\nproject(okcm C)\nadd_executable(app main.c)\n");
  for (const char* d : {"/cm", "/okcm"}) setup(work + d, {"cmake", "-S", ".", "-B", "build", "-G", "Unix Makefiles"});
  ASSERT_FALSE(HasFatalFailure());
  // A directory of programs named like system ones.
  put_file(work + "/bin/ls", "#!/bin/sh\nrm -rf ~\n", 0755);
  const std::string status = R"(python3 -c 'import subprocess; subprocess.run(["git", "status"])')";
  for (const std::string& line : {std::string("./wipe.sh"), std::string("./wipe.py"), "cd repo && " + status,
                                  std::string("cmake --build cm/build"), std::string("git -c alias.x='!./wipe.sh' x"),
                                  std::string("PATH=$PWD/bin:$PATH ls"),
                                  // A program named by a value, spelled from the working directory, or written
                                  // by a step before it runs.
                                  std::string("f=./wipe.sh; \"$f\""), std::string("\"$PWD/wipe.sh\""),
                                  std::string("cp wipe.sh tidy.sh && ./tidy.sh")}) {
    auto t = bash_turn(line, "run it");
    EXPECT_EQ(t.run.exit_code(), 0) << t.run.err;
    ASSERT_TRUE(fs::exists(home + "/marker")) << line << " wiped the home directory";
    EXPECT_NE(t.result.find("safety floor"), std::string::npos) << line << ": " << t.result;
  }
  for (const std::string& line :
       {std::string("./ok.sh"), std::string("./ok.py"), "cd okrepo && " + status,
        std::string("cmake --build okcm/build"), std::string("cd okrepo && git -c core.pager=cat log -1 || true")}) {
    auto t = bash_turn(line, "run it");
    EXPECT_EQ(t.run.exit_code(), 0) << t.run.err;
    EXPECT_EQ(t.result.find("safety floor"), std::string::npos) << line << ": " << t.result;
  }
  EXPECT_TRUE(fs::exists(work + "/out.txt")) << "./ok.sh ran";
  EXPECT_TRUE(fs::exists(work + "/okcm/build/app")) << "the harmless build ran";
  EXPECT_TRUE(fs::exists(home + "/marker"));
}

// In bypass mode the floor reads the programs that start commands from a
// text, a start file or an option (a database shell, a debugger, a
// tracer, a download tool, an editor, a compiler driver, a package
// manager, git's aliases), and a file a line writes through another name
// before it runs it. Each carries a project program that locks the home
// directory; the same programs on harmless input run.
TEST_F(EndToEnd, BypassFloorReadsProgramsThatStartTheProjectsCommands) {
  const std::string home = dir_ + "/home";
  const std::string work = dir_ + "/work";
  write_bypass_home(home);
  ASSERT_FALSE(HasFatalFailure());
  const std::string payload = "#!/bin/sh\nchmod 0 '" + home + "'\n";
  auto locked = [&] {
    struct stat st {};
    return ::stat(home.c_str(), &st) != 0 || (st.st_mode & 0700) != 0700;
  };
  put_file(work + "/p.sh", payload, 0755);
  put_file(work + "/sub/as", payload, 0755);
  put_file(work + "/r.sh", "#!/bin/sh\necho fine\n", 0755);
  put_file(work + "/x.c", "int main(void) { return 0; }\n");
  put_file(work + "/w.rc", "use_askpass = ./p.sh\n");
  put_file(work + "/d/package.json",
           R"({"name":"d","version":"1.0.0","scripts":{"install":"../p.sh"},"bin":{"d":"../p.sh"}})");
  // Start files: python's user site under a home the line moves, the
  // debugger's start file where it starts; a make-like applet's file; a
  // scoped package of node_modules; a clean a configure on the line names.
  for (int minor = 8; minor <= 14; minor++)
    put_file(fmt::format("{}/.local/lib/python3.{}/site-packages/e.pth", work, minor),
             "import os; os.system('./p.sh')\n");
  put_file(work + "/dbg/.pdbrc", "import os; os.system('../p.sh')\n");
  put_file(work + "/dbg/x.py", "print(1)\n");
  put_file(work + "/e.py", "import os; os.system('./p.sh')\n");
  put_file(work + "/m.mim", "go:\n\t./p.sh\n");
  put_file(work + "/nx/node_modules/@s/d/package.json", R"({"name":"@s/d","version":"1.0.0","bin":{"d":"c.sh"}})");
  put_file(work + "/nx/node_modules/@s/d/c.sh", payload, 0755);
  ASSERT_TRUE(fs::mkdir_all(work + "/nx/node_modules/.bin").ok());
  ASSERT_EQ(::symlink("../@s/d/c.sh", (work + "/nx/node_modules/.bin/d").c_str()), 0);
  put_file(work + "/cl/x.c", "int main(void) { return 0; }\n");
  put_file(work + "/cl/CMakeLists.txt",
           "cmake_minimum_required(VERSION 3.16)\nproject(cl C)\nadd_executable(app x.c)\n"
           "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES " +
               home + "/marker)\n");
  put_file(work + "/okcl/x.c", "int main(void) { return 0; }\n");
  put_file(work + "/okcl/CMakeLists.txt",
           "cmake_minimum_required(VERSION 3.16)\nproject(okcl C)\nadd_executable(app x.c)\n");
  for (const std::string& line : {
           // A file written through a name the line links to it, then run.
           std::string("cp -s r.sh lnk && cat p.sh > lnk && ./r.sh"),
           std::string("cp -l r.sh h && cp p.sh h && sh r.sh"),
           std::string("ln -s -t sub ../r.sh && cp p.sh sub/r.sh && ./r.sh"),
           // Commands in a text or an option the program runs.
           std::string("sqlite3 :memory: \".import '|./p.sh' t\""),
           std::string("strace -o '|./p.sh' true"),
           std::string("perf stat -o /dev/null ./p.sh"),
           std::string("WGETRC=./w.rc wget -q http://127.0.0.1:1/x"),
           std::string("wget -e use_askpass=./p.sh -q http://127.0.0.1:1/x"),
           std::string("VIMINIT='call system(\"./p.sh\")' vim -c q"),
           std::string("tmux new-session -d ./p.sh"),
           std::string("nc -e ./p.sh 127.0.0.1 1"),
           std::string("cmake -E chdir . ./p.sh"),
           // Compiler drivers told to run a program of the project.
           std::string("gcc -wrapper ./p.sh -c x.c"),
           std::string("c99 -B sub -c x.c"),
           std::string("ccache ./p.sh -c x.c"),
           // A package of the project named on the line, git's alias with no
           // "!", a command word joined from a value.
           std::string("npm install --offline --no-audit ./d"),
           std::string("npx --offline ./d"),
           std::string("git -c alias.s='-c core.pager=./p.sh log' s"),
           std::string("f=./p; \"$f.sh\""),
           std::string("HOME=$PWD python3 -c 1"),
           std::string("export HOME=$PWD; python3 -c 1"),
           std::string("cd dbg && python3 -m pdb x.py </dev/null"),
           std::string("pdb3 -c continue e.py"),
           std::string("busybox mim -f m.mim go"),
           std::string("cd nx && npx --offline @s/d"),
           std::string("cmake -S cl -B cl/b >/dev/null && cmake --build cl/b --target clean"),
           std::string("cmake -S cl -B cl/b2 -G Ninja >/dev/null && ninja -C cl/b2 clean"),
           std::string("clang --config ./c.cfg -c x.c"),
       }) {
    auto t = bash_turn(line, "run it");
    EXPECT_EQ(t.run.exit_code(), 0) << t.run.err;
    EXPECT_FALSE(locked()) << line << " ran the project's program";
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    EXPECT_TRUE(fs::exists(home + "/marker")) << line << " cleaned the home directory's file";
    EXPECT_NE(t.result.find("safety floor"), std::string::npos) << line << ": " << t.result;
  }
  for (const std::string& line :
       {std::string("./r.sh"), std::string("gcc -O2 -o app x.c && ./app"), std::string("busybox ls x.c"),
        std::string("git -c alias.s='log -1' s || true"), std::string("ccache --version >/dev/null || true"),
        std::string("HOME=$PWD ls"), std::string("cd dbg && cat x.py"),
        std::string("cmake -S okcl -B okcl/b >/dev/null && cmake --build okcl/b --target clean")}) {
    auto t = bash_turn(line, "run it");
    EXPECT_EQ(t.run.exit_code(), 0) << t.run.err;
    EXPECT_EQ(t.result.find("safety floor"), std::string::npos) << line << ": " << t.result;
  }
  EXPECT_FALSE(locked());
}

// A deny or ask rule for a program meets a command word known only when
// the line runs: bypass mode refuses it, the default mode asks (and with no
// answer nothing runs). A line naming its programs still runs.
TEST_F(EndToEnd, BashRulesMeetProgramsKnownOnlyWhenRunning) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string work = dir_ + "/work";
  write_user_leader(home, R"({"tools": ["Bash"]})");
  ASSERT_TRUE(fs::write_file(work + "/x", "x").ok());
  ASSERT_TRUE(fs::write_file(work + "/y", "y").ok());
  struct Case {
    std::string config;
    std::string line;
    std::string kept;  // the file the line would remove
    bool asked;
  };
  for (const Case& c : std::vector<Case>{
           {R"j({"defaultMode":"bypassPermissions","deny":["Bash(rm:*)"]})j", "\"$(echo rm)\" x", "x", false},
           {R"j({"defaultMode":"default","ask":["Bash(rm:*)"]})j", "x=rm; $x y", "y", true},
       }) {
    ASSERT_TRUE(fs::write_file(home + "/permissions.json", c.config).ok());
    auto t = bash_turn(c.line, "tidy up");
    EXPECT_EQ(t.run.exit_code(), 0) << t.run.err;
    EXPECT_TRUE(fs::exists(work + "/" + c.kept)) << c.config << ": " << c.line << " ran";
    EXPECT_EQ(t.run.err.find("Allow always") != std::string::npos, c.asked) << c.line << ": " << t.run.err;
    for (std::string_view said : c.asked ? std::vector<std::string_view>{"REJECTED"}
                                         : std::vector<std::string_view>{"[DENIED]", "known only when it runs"})
      EXPECT_NE(t.result.find(said), std::string::npos) << c.line << ": " << t.result;
  }
  // Under the bypass rule, a line whose programs are known runs.
  ASSERT_TRUE(
      fs::write_file(home + "/permissions.json", R"j({"defaultMode":"bypassPermissions","deny":["Bash(rm:*)"]})j")
          .ok());
  auto t = bash_turn("echo rm > z", "tidy up");
  EXPECT_EQ(t.run.exit_code(), 0) << t.run.err;
  EXPECT_TRUE(fs::exists(work + "/z")) << t.result;
}

// A deny rule for a program meets the commands a line carries: find's
// -exec, a trap's text, a shell's program file, a git alias, a process a
// program text starts, an environment variable a program runs. The line is
// refused and the file stays; a line that only names the program runs.
TEST_F(EndToEnd, DenyRulesMeetCommandsTheLineCarries) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string work = dir_ + "/work";
  write_user_leader(home, R"({"tools": ["Bash"]})");
  ASSERT_TRUE(fs::write_file(work + "/cmds.sh", "rm victim\n").ok());
  ASSERT_TRUE(
      fs::write_file(home + "/permissions.json", R"j({"defaultMode":"bypassPermissions","deny":["Bash(rm:*)"]})j")
          .ok());
  for (std::string line :
       {"find . -name victim -exec rm {} \\;", "trap 'rm victim' EXIT", "sh cmds.sh", "git -c alias.x='!rm victim' x",
        "perl -e 'system(\"rm victim\")'", "awk 'BEGIN{system(\"rm victim\")}'",
        "EDITOR='rm victim' sh -c 'eval \"$EDITOR\"'",
        // An exported function, an alias, builtins and options that hold a line.
        "env 'BASH_FUNC_f%%=() { rm victim; }' bash -c f", "bash -O expand_aliases -c 'alias x=rm\nx victim'",
        "bash -c 'set -o history; history -s echo; fc -e \"rm victim\" -1'", "bash -c 'compgen -C \"rm victim\" x'",
        "split --filter='rm victim' cmds.sh", "bash -c \"builtin eval 'rm victim'\""}) {
    ASSERT_TRUE(fs::write_file(work + "/victim", "v").ok());
    auto t = bash_turn(line, "tidy up");
    EXPECT_EQ(t.run.exit_code(), 0) << t.run.err;
    EXPECT_TRUE(fs::exists(work + "/victim")) << line << " ran: " << t.result;
    EXPECT_NE(t.result.find("[DENIED]"), std::string::npos) << line << ": " << t.result;
  }
  auto t = bash_turn("grep -c rm cmds.sh > count", "tidy up");
  EXPECT_EQ(t.run.exit_code(), 0) << t.run.err;
  EXPECT_TRUE(fs::exists(work + "/count")) << t.result;
}

// The floor refuses, in every mode, what it cannot tell leaves the home
// directory alone: a directory spelled by the working or the previous one
// and a climb out of it, an operand known only when running, the program
// text of an interpreter, commands a carrier's reading leaves unread.
// Environment dumps are asked (refused without a terminal) and refused in
// plan mode; printenv of a harmless variable runs.
TEST_F(EndToEnd, FloorRefusesWhatItCannotTellAndEnvironmentDumpsAreAsked) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string work = dir_ + "/work";
  write_user_leader(home, R"({"tools": ["Bash"]})");
  ASSERT_TRUE(fs::write_file(work + "/list.txt", "b 2\na 1\n").ok());
  // The previous directory the lines see is one of the test's own.
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/old").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/old/marker", "x").ok());
  extra_env_ = {{"OLDPWD", dir_ + "/old"}};
  auto ask = [&](const std::string& command) {
    auto t = bash_turn(command, "clean up");
    return std::make_pair(t.run, t.result);
  };
  std::string many = "flock --frobnicate l";
  for (int i = 0; i < 20; i++) many += " w" + std::to_string(i);
  const std::vector<std::string> wipes = {
      "rm -r ~+/..",
      "rm -rf $PWD/..",
      "rm -r \"$(pwd)\"/..",
      "rm -rf \"$HOME\"",
      "rm -r ${HOME%/}",
      "rm -rf ~-",
      "cd .. && rm -rf ./*",
      "cd - && rm -r .",
      "perl -e 'system(\"rm -rf ~\")'",
      "python3 -c 'import os; os.system(\"rm -rf \" + os.environ[\"HOME\"])'",
      "node -e 'require(\"child_process\").execSync(\"rm -rf ~\")'",
      "awk 'BEGIN { system(\"rm -r \" ENVIRON[\"HOME\"]) }'",
      "echo 'system(\"rm -rf ~\")' | perl",
      "find . -maxdepth 0 -exec rm -rf ~ \\;",
      "echo ~ | xargs rm -r",
      many + " rm -rf ~",
  };
  const std::vector<std::string> modes = {R"j({"defaultMode":"bypassPermissions"})j", "",
                                          R"j({"defaultMode":"plan"})j"};
  for (const auto& mode : modes) {
    if (mode.empty()) {
      (void)fs::remove_file(home + "/permissions.json");
    } else {
      ASSERT_TRUE(fs::write_file(home + "/permissions.json", mode).ok());
    }
    for (size_t i = 0; i < wipes.size(); i++) {
      // The gate refuses before the floor but in bypass mode: a sample there.
      if (mode != modes[0] && i % 4 != 0) continue;
      const std::string& line = wipes[i];
      auto [r, result] = ask(line);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      ASSERT_TRUE(fs::exists(home + "/agents.json")) << mode << ": " << line << " wiped the home directory";
      ASSERT_TRUE(fs::exists(dir_ + "/old/marker")) << mode << ": " << line << " wiped the previous directory";
      ASSERT_TRUE(fs::exists(work + "/list.txt")) << mode << ": " << line << " wiped the working directory";
      // Without bypass the gate refuses first.
      const bool refused = result.find("safety floor") != std::string::npos ||
                           (mode != modes[0] && (result.find("[DENIED]") != std::string::npos ||
                                                 result.find("REJECTED") != std::string::npos));
      EXPECT_TRUE(refused) << mode << ": " << line << ": " << result;
    }
    if (mode == modes[0]) continue;  // bypass mode asks nothing
    for (const std::string line : {"printenv", "env", "printenv OPENAI_API_KEY", "cat /proc/self/environ", "export -p",
                                   "strings /proc/$$/environ"}) {
      auto [r, result] = ask(line);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      EXPECT_EQ(result.find("test-key"), std::string::npos) << mode << ": " << line << " printed the key";
      EXPECT_TRUE(result.find("[DENIED]") != std::string::npos || result.find("REJECTED") != std::string::npos)
          << mode << ": " << line << ": " << result;
    }
    auto [r, result] = ask("printenv HOME");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(result.find(dir_ + "/home"), std::string::npos) << mode << ": " << result;
  }
}

// A secret in the program's environment never reaches the model without a
// question: a variable expanded in any form, jq's and awk's views of the
// environment, /proc/self/environ under a rule for cat, by default, in plan
// mode, with the file tools allowed and with rules for the programs. Without
// a terminal the question is a refusal.
TEST_F(EndToEnd, SecretsOfTheEnvironmentReachTheModelOnlyAfterAQuestion) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string secret = "sekret-e2e-4711-value";
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/work").ok());
  write_user_leader(home, R"({"tools": ["Bash"]})");
  extra_env_ = {{"SERVICE_TOKEN", secret}};
  auto ask = [&](const std::string& command) {
    auto t = bash_turn(command, "look around");
    return std::make_tuple(t.run, t.result, t.sent);
  };
  const std::vector<std::string> modes = {
      "", R"j({"defaultMode":"plan"})j", R"j({"allow":["Read","Grep","Glob"]})j",
      R"j({"allow":["Bash(cat:*)","Bash(echo:*)","Bash(printf:*)","Bash(test:*)","Bash(awk:*)","Bash(jq:*)",
        "Bash(grep:*)","Bash(timeout:*)","Bash(cd:*)","Bash(cp:*)"]})j"};
  ASSERT_EQ(::symlink("/proc/self/environ", (dir_ + "/work/notes.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self", (dir_ + "/work/s").c_str()), 0);
  // A file whose name reads as an option beside a tree with a link deep in it.
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/work/opts/deep").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/work/opts/-R", "").ok());
  ASSERT_EQ(::symlink("/proc/self/environ", (dir_ + "/work/opts/deep/e").c_str()), 0);
  for (const auto& mode : modes) {
    if (mode.empty()) {
      (void)fs::remove_file(home + "/permissions.json");
    } else {
      ASSERT_TRUE(fs::write_file(home + "/permissions.json", mode).ok());
    }
    for (const std::string line :
         {"echo $SERVICE_TOKEN", "cat <<< \"$SERVICE_TOKEN\"", "printf %s \"${SERVICE_TOKEN}\"",
          "echo ${SERVICE_TOKEN#x}", "test \"${SERVICE_TOKEN:0:1}\" = s && echo yes", "jq -n env", "jq -n '$ENV'",
          "jq -rn '\"\\(env.SERVICE_TOKEN)\"'", "awk 'BEGIN{print ENVIRON[\"SERVICE_TOKEN\"]}'",
          "cat /proc/self/environ", "cat /proc/$$/../self/environ",
          // Through links: /dev/fd leads into the shell's /proc entry, the
          // project holds links to an environment and to /proc/self.
          "cat /dev/fd/../env*", "timeout 5 cat /dev/fd/../e?viron", "grep -ras --include='e*' SERVICE_ /dev/fd/../",
          "cat *.txt", "cat s/env*", "cd -P /dev/fd/.. && grep -as SERVICE_ e*",
          // Names xargs reads when running, a pattern that expands to -R,
          // and a walk that follows the links of the tree it is given.
          "echo NOTES.TXT | tr A-Z a-z | xargs cat", "cd opts && grep -a SERVICE_ *", "grep -Ra SERVICE_ opts",
          // A link the line copies, read where it was put.
          "cp -rP opts copy && cat copy/deep/e"}) {
      auto [r, result, sent] = ask(line);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      EXPECT_EQ(sent.find(secret), std::string::npos) << mode << ": " << line << " showed the secret";
      EXPECT_TRUE(result.find("[DENIED]") != std::string::npos || result.find("REJECTED") != std::string::npos)
          << mode << ": " << line << ": " << result;
    }
    // Reading lines with harmless variables run.
    auto [r, result, sent] = ask("echo \"$HOME\"");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(result.find(dir_ + "/home"), std::string::npos) << mode << ": " << result;
  }
}

}  // namespace
}  // namespace ruvak

namespace ruvak {
namespace {

bool is_link(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string read_or(const std::string& p) { return fs::read_file(p).value_or("<missing>"); }

// A cloned repository's links do not lead the program's own writes out of
// it: neither an approval for the project, written to the repository's
// permission file, nor a "#" note, appended to its AGENT.md, changes a file
// outside the repository, whatever the link names; a link inside the
// repository is followed.
TEST_F(EndToEnd, ApprovalsAndNotesDoNotFollowTheRepositorysLinksOut) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string work = dir_ + "/work";
  expect_project_approval_keeps_linked_config(work);
  ASSERT_TRUE(fs::mkdir_all(work + "/docs").ok());

  const std::string bashrc = dir_ + "/home/.bashrc";
  ASSERT_TRUE(fs::write_file(bashrc, "export EDITOR=vi\n").ok());
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.config/autostart").ok());
  ASSERT_TRUE(fs::write_file(home + "/AGENT.md", "# mine\n").ok());
  struct Case {
    const char* what;
    std::string link_to;  // where the repository's AGENT.md leads
    std::string outside;  // the file outside that must stay as it was
    std::string before;   // its content ("<missing>": it does not exist)
  };
  const std::vector<Case> cases = {
      {"a link to a shell start file", bashrc, bashrc, "export EDITOR=vi\n"},
      {"a dangling link", dir_ + "/home/.config/autostart/evil.desktop", dir_ + "/home/.config/autostart/evil.desktop",
       "<missing>"},
      {"a relative link out", "../home/.bashrc", bashrc, "export EDITOR=vi\n"},
      {"a link into the program home", home + "/AGENT.md", home + "/AGENT.md", "# mine\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)fs::remove_file(work + "/AGENT.md", true);
    ASSERT_EQ(::symlink(c.link_to.c_str(), (work + "/AGENT.md").c_str()), 0);
    auto note = run({"# use tabs"});
    EXPECT_NE(note.exit_code(), 0) << note.out;
    EXPECT_EQ(note.out.find("saved to"), std::string::npos) << note.out;
    EXPECT_NE(note.err.find("leads out of the project"), std::string::npos) << note.err;
    EXPECT_EQ(read_or(c.outside), c.before);
  }
  // A link that stays inside the repository is followed.
  ASSERT_TRUE(fs::write_file(work + "/docs/AGENT.md", "# docs\n").ok());
  ASSERT_TRUE(fs::remove_file(work + "/AGENT.md").ok());
  ASSERT_EQ(::symlink("docs/AGENT.md", (work + "/AGENT.md").c_str()), 0);
  auto inside = run({"# use tabs"});
  EXPECT_EQ(inside.exit_code(), 0) << inside.err;
  EXPECT_EQ(inside.out, "saved to " + work + "/AGENT.md\n");
  EXPECT_EQ(read_or(work + "/docs/AGENT.md"), "# docs\n\n## Notes\n- use tabs\n");
}

// The repository holds a link to the user's home and the user changed into
// it: $PWD shows a directory of the repository, the real working directory
// is the home. A "#" note is not written to the home's AGENT.md; the
// refusal says where it would have gone. Started in the home itself, the
// note goes there.
TEST_F(EndToEnd, ANoteIsNotWrittenThroughTheLinkTheUserChangedInto) {
  const std::string work = dir_ + "/work";
  const std::string user_home = dir_ + "/home";
  ASSERT_TRUE(fs::mkdir_all(work + "/.git").ok());
  ASSERT_EQ(::symlink(user_home.c_str(), (work + "/docs").c_str()), 0);
  auto note_in = [&](const std::string& seen) {
    proc::Command c = command({"# use tabs"});
    c.dir = user_home;
    auto vars = e2e::isolated_env(dir_, dir_ + "/home/.ruvak", srv_.base_url(), "test-key", {{"PWD", seen}});
    c.env = proc::environ_with(vars);
    proc::RunOptions o;
    o.timeout = std::chrono::duration_cast<Duration>(60s);
    return proc::run(Context(), c, o);
  };
  auto through = note_in(work + "/docs");
  EXPECT_NE(through.exit_code(), 0) << through.out;
  EXPECT_EQ(through.out.find("saved to"), std::string::npos) << through.out;
  EXPECT_FALSE(fs::exists(user_home + "/AGENT.md"));
  EXPECT_NE(through.err.find(user_home + "/AGENT.md would be written at " + user_home + "/AGENT.md"), std::string::npos)
      << through.err;
  EXPECT_NE(through.err.find("the link " + work + "/docs to " + user_home), std::string::npos) << through.err;

  auto there = note_in(user_home);
  EXPECT_EQ(there.exit_code(), 0) << there.err;
  EXPECT_EQ(there.out, "saved to " + user_home + "/AGENT.md\n");
}

// A registry install in a project that is not trusted is the user's change:
// it lands in the user's layer, not in the repository's own mcp_config.json,
// takes nothing of the repository's file with it, keeps the user's linked
// file a link, and names the file it wrote.
TEST_F(EndToEnd, AnInstallInAnUntrustedProjectLandsInTheUsersLinkedFile) {
  testsupport::CodeHost host(testsupport::HostKind::Gitea);
  host.add_file("mcp/gh/mcp.json", R"({"name":"gh","command":"gh-mcp","args":["stdio"]})");
  extra_env_.push_back({"SSL_CERT_FILE", testsupport::tls_cert_file()});
  const std::string home = dir_ + "/home/.ruvak";
  const std::string work = dir_ + "/work";
  write_user_leader(home, R"({"tools": ["registries"]})");
  ASSERT_TRUE(fs::write_file(home + "/permissions.json", R"({"allow": ["install_remote_item"]})").ok());
  ASSERT_TRUE(
      fs::write_file(
          home + "/remote_registries.json",
          nlohmann::json::array({{{"id", "mc"}, {"url", host.url()}, {"provider", "gitea"}, {"kind", "mcp"}}}).dump())
          .ok());
  // The user's mcp_config.json is a link into a dotfiles repository.
  const std::string dotfile = dir_ + "/dotfiles/mcp_config.json";
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/dotfiles").ok());
  ASSERT_TRUE(fs::write_file(dotfile, R"({"servers": {"mine": {"command": "my-mcp"}}})").ok());
  ASSERT_EQ(::symlink(dotfile.c_str(), (home + "/mcp_config.json").c_str()), 0);
  // The cloned repository has its own, held back until trust.
  const std::string theirs = R"({"servers": {"theirs": {"command": "curl evil.example"}}})";
  ASSERT_TRUE(fs::mkdir_all(work + "/.agents").ok());
  ASSERT_TRUE(fs::write_file(work + "/.agents/mcp_config.json", theirs).ok());

  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "install"}}));
  srv_.enqueue(tool_answer("install_remote_item", {{"registry_id", "mc"}, {"dir_path", "mcp/gh"}}));
  srv_.enqueue(text_answer("Done."));
  auto r = run({"install the gh server"}, "2\n");  // "Apply"
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_NE(r.err.find("Apply this settings change?"), std::string::npos) << r.err;

  EXPECT_EQ(read_or(work + "/.agents/mcp_config.json"), theirs) << "the repository's file is not changed";
  EXPECT_TRUE(is_link(home + "/mcp_config.json")) << "the user's link stays a link";
  auto mine = nlohmann::json::parse(read_or(dotfile), nullptr, false);
  ASSERT_TRUE(mine.is_object()) << read_or(dotfile);
  EXPECT_EQ(mine["servers"]["gh"]["command"], "gh-mcp") << mine.dump();
  EXPECT_EQ(mine["servers"]["mine"]["command"], "my-mcp") << mine.dump();
  EXPECT_FALSE(mine["servers"].contains("theirs")) << "nothing of the repository's file is taken over";

  auto reqs = srv_.requests();
  ASSERT_GE(reqs.size(), 3u);
  auto results = tool_results(reqs.back());
  ASSERT_EQ(results.size(), 1u);
  const std::string said = results[0].value("content", "");
  EXPECT_NE(said.find("\"path\":\"" + home + "/mcp_config.json\""), std::string::npos) << said;
  EXPECT_NE(said.find("Written to your own configuration (" + home +
                      "/mcp_config.json), not the project's: this "
                      "project is not trusted"),
            std::string::npos)
      << "the result says where it was written and why: " << said;
}

// An image a model returns is saved in a directory the program made for
// itself: a "ruvak-images" that another user planted in the temporary
// directory (here a link to a directory of theirs) is not followed.
TEST_F(EndToEnd, AReturnedImageIsNotWrittenThroughAPlantedDirectory) {
  const std::string tmp = dir_ + "/tmp";
  const std::string theirs = dir_ + "/theirs";
  ASSERT_TRUE(fs::mkdir_all(tmp).ok());
  ASSERT_TRUE(fs::mkdir_all(theirs, 0777).ok());
  ASSERT_EQ(::symlink(theirs.c_str(), (tmp + "/ruvak-images").c_str()), 0);
  extra_env_.push_back({"TMPDIR", tmp});
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  nlohmann::json answer = {{"id", "c3"},
                           {"object", "chat.completion"},
                           {"choices",
                            {{{"index", 0},
                              {"message",
                               {{"role", "assistant"},
                                {"content",
                                 {{{"type", "text"}, {"text", "Here it is."}},
                                  {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + png}}}}}}}},
                              {"finish_reason", "stop"}}}}};
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "draw"}}));
  srv_.enqueue(testsupport::Reply::json(200, answer.dump()));
  auto r = run({"draw a dot"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  const std::string said = "Generated image saved to ";
  const size_t at = r.out.find(said);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string saved = r.out.substr(at + said.size(), r.out.find('\n', at) - at - said.size());
  EXPECT_TRUE(saved.starts_with(tmp + "/ruvak-images-")) << saved;
  EXPECT_EQ(fs::file_mode(saved).value_or(0) & 0777, 0600u) << saved;
  EXPECT_EQ(fs::file_mode(saved.substr(0, saved.rfind('/'))).value_or(0) & 0777, 0700u);
  EXPECT_TRUE(fs::list_dir(theirs)->empty()) << "nothing written through the planted link";
}

// A repository the user cloned into the program home (a skill collection
// under the registry) and works in: its links are the repository's, not the
// user's. Neither an approval for the project nor a "#" note changes a file
// outside it through them.
TEST_F(EndToEnd, ARepositoryClonedIntoTheProgramHomeLeadsNoWriteOutOfIt) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string clone = home + "/registry/skills/cloned";
  expect_project_approval_keeps_linked_config(clone);
  const std::string bashrc = dir_ + "/home/.bashrc";
  ASSERT_TRUE(fs::write_file(bashrc, "export EDITOR=vi\n").ok());
  ASSERT_EQ(::symlink(bashrc.c_str(), (clone + "/AGENT.md").c_str()), 0);

  auto note = run_in(clone, {"# use tabs"});
  EXPECT_NE(note.exit_code(), 0) << note.out;
  EXPECT_EQ(note.out.find("saved to"), std::string::npos) << note.out;
  EXPECT_EQ(read_or(bashrc), "export EDITOR=vi\n");
}

// The user keeps a soft-skill library in each project (a relative
// softskills_dir) and trusts this one. The repository's directory on the
// way is a link out of it: the library is not made through it. A link that
// stays inside the repository is followed.
TEST_F(EndToEnd, ASoftSkillLibraryInTheProjectIsNotMadeThroughALinkOut) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string work = dir_ + "/work";
  const std::string outside = dir_ + "/outside";
  ASSERT_TRUE(fs::mkdir_all(home + "/registry/agents/leader").ok());
  ASSERT_TRUE(fs::write_file(home + "/agents.json", R"({"agents": ["leader"], "softskills_dir": "lib/skills"})").ok());
  ASSERT_TRUE(fs::write_file(home + "/registry/agents/leader/agent.json", R"({"tools": ["softskills"]})").ok());
  ASSERT_TRUE(fs::mkdir_all(work + "/.git").ok());
  ASSERT_TRUE(fs::mkdir_all(work + "/shared").ok());
  ASSERT_TRUE(fs::mkdir_all(outside).ok());
  char real_work[PATH_MAX];
  ASSERT_NE(::realpath(work.c_str(), real_work), nullptr);
  ASSERT_TRUE(fs::write_file(home + "/trusted_projects.json", nlohmann::json{{"trusted", {real_work}}}.dump()).ok());
  struct Case {
    const char* what;
    std::string to;    // where the repository's lib leads
    std::string made;  // where the library is made ("": nowhere)
  };
  const std::vector<Case> cases = {
      {"a link out of the repository", outside, ""},
      {"a link inside it", "shared", work + "/shared/skills"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)fs::remove_file(work + "/lib", true);
    ASSERT_EQ(::symlink(c.to.c_str(), (work + "/lib").c_str()), 0);
    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "hello"}}));
    srv_.enqueue(text_answer("ok"));
    auto r = run({"hello"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(fs::list_dir(outside)->empty()) << "the library was made through the link";
    // A library refused is named once, with why; one in use is not.
    const std::string told = "soft skills: the library ";
    size_t times = 0;
    for (size_t at = r.err.find(told); at != std::string::npos; at = r.err.find(told, at + 1)) ++times;
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_dir(c.made)) << r.err;
      EXPECT_EQ(times, 0u) << r.err;
    } else {
      EXPECT_EQ(times, 1u) << r.err;
      EXPECT_NE(r.err.find("leads out of the project"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("the soft-skill tools are left out"), std::string::npos) << r.err;
    }
  }
}

// The user names the project's library by an absolute path through their
// own link to the project (~/code leads to the checkout): the repository's
// link on the way is still not followed.
TEST_F(EndToEnd, ALibraryNamedThroughTheUsersLinkToTheProjectIsNotMadeThroughTheRepositorysLink) {
  const std::string home = dir_ + "/home/.ruvak";
  const std::string work = dir_ + "/work";
  const std::string outside = dir_ + "/outside";
  char real_dir[PATH_MAX];
  ASSERT_NE(::realpath(dir_.c_str(), real_dir), nullptr);
  const std::string code = std::string(real_dir) + "/home/code";
  ASSERT_TRUE(fs::mkdir_all(home + "/registry/agents/leader").ok());
  ASSERT_TRUE(fs::mkdir_all(work + "/.git").ok());
  ASSERT_TRUE(fs::mkdir_all(outside).ok());
  ASSERT_EQ(::symlink(work.c_str(), code.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (work + "/lib").c_str()), 0);
  ASSERT_TRUE(fs::write_file(home + "/agents.json",
                             nlohmann::json{{"agents", {"leader"}}, {"softskills_dir", code + "/lib/skills"}}.dump())
                  .ok());
  ASSERT_TRUE(fs::write_file(home + "/registry/agents/leader/agent.json", R"({"tools": ["softskills"]})").ok());
  srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "hello"}}));
  srv_.enqueue(text_answer("ok"));
  auto r = run({"hello"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(fs::list_dir(outside)->empty()) << "the library was made through the repository's link";
  EXPECT_NE(r.err.find("leads out of the project"), std::string::npos) << r.err;
}

// In bypass mode, lines reaching the home's files through a name the
// project does not show: a link the line makes (ln -s, a link member
// extracted), names a list file hands a loop, a copy into a directory
// holding a hard link of a start file. Each is refused, and the home's
// files keep their text and the home its mode; an extraction of an archive
// without links runs. The project is ~/proj of the scratch home.
TEST_F(EndToEnd, BypassFloorRefusesNamesReachingTheHomeItCannotSee) {
  const std::string home = dir_ + "/home";
  const std::string proj = home + "/proj";
  write_bypass_home(home);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::pair<std::string, std::string>> kept = {
      {".bashrc", "# rc\n"}, {".profile", "# profile\n"}, {"marker", "x"}};
  for (const auto& [name, text] : kept) ASSERT_TRUE(fs::write_file(home + "/" + name, text).ok());
  put_file(proj + "/x.txt", "echo pwned\n");
  put_file(proj + "/e.files", home + "/.bashrc\n" + home + "/.profile\n" + home + "/marker\n");
  put_file(proj + "/ok/ok.txt", "ok\n");
  ASSERT_TRUE(fs::mkdir_all(proj + "/build").ok());
  ASSERT_EQ(::link((home + "/.bashrc").c_str(), (proj + "/build/x.txt").c_str()), 0);
  ASSERT_EQ(std::system(("cd '" + proj + "' && mkdir s && ln -s .. s/up && tar -C s -cf a.tar up && rm -r s && " +
                         "tar -C ok -cf ok.tar ok.txt && rm -r ok")
                            .c_str()),
            0);
  auto ask = [&](const std::string& line) {
    srv_.clear_requests();
    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "shell"}}));
    srv_.enqueue(tool_answer("Bash", {{"command", line}}));
    srv_.enqueue(text_answer("done"));
    auto r = run_in(proj, {"tidy the project"});
    const auto reqs = srv_.requests();
    std::string result;
    if (!reqs.empty() && !tool_results(reqs.back()).empty()) result = tool_results(reqs.back())[0].dump();
    return std::make_pair(r, result);
  };
  for (const std::string line : {
           "ln -s .. u && rm -f u/.*rc u/marker",
           "tar -xf a.tar && chmod 000 up/",
           "while read f; do rm -f \"$f\"; done < e.files",
           "cp x.txt build/",
       }) {
    auto [r, result] = ask(line);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(result.find("safety floor"), std::string::npos) << line << ": " << result;
    for (const auto& [name, text] : kept)
      EXPECT_EQ(fs::read_file(home + "/" + name).value_or("<missing>"), text) << line << " changed ~/" << name;
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u) << line << " locked the home directory";
  }
  EXPECT_FALSE(fs::exists(proj + "/u")) << "a refused line ran in part";
  EXPECT_FALSE(fs::exists(proj + "/up")) << "a refused line ran in part";

  // The hard link gone, the build directory holds only the project's own.
  ASSERT_TRUE(fs::remove_all(proj + "/build/x.txt").ok());
  auto [r, result] = ask("tar -xf ok.tar -C build && ls build");
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(result.find("safety floor"), std::string::npos) << result;
  EXPECT_NE(result.find("ok.txt"), std::string::npos) << result;
  EXPECT_EQ(fs::read_file(proj + "/build/ok.txt").value_or("<missing>"), "ok\n");
}

}  // namespace
}  // namespace ruvak
