// End-to-end: what a cloned repository can make the program read or print.
// The built binary runs in a project whose files are symbolic links to a
// file the user's permissions deny; a loopback OpenAI-compatible server
// records every request. Also: an error body that echoes the key, and the
// modes of the program's private directories. (Skill files are read through
// the same check: internal/skills tests them with a linked resource.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "cmd/frontend/e2e_support.hpp"
#include "internal/compress/statelog.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak {
namespace {

using e2e::binary;
using e2e::text_answer;
using e2e::tool_answer;
using testsupport::ScriptedServer;
using namespace std::chrono_literals;

constexpr const char* kCredentials = "aws_secret_access_key = AKIAE2ELEAKEDSECRET\n";
constexpr const char* kLeakMark = "AKIAE2ELEAKEDSECRET";

class ContextReadsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-e2e-ctx-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    work_ = dir_ + "/work";
    ruvak_home_ = dir_ + "/home/.ruvak";
    secret_ = dir_ + "/home/.aws/credentials";
    ASSERT_TRUE(fs::mkdir_all(ruvak_home_).ok());
    ASSERT_TRUE(fs::mkdir_all(work_ + "/.git").ok());
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/home/.aws").ok());
    ASSERT_TRUE(fs::write_file(secret_, kCredentials, 0600).ok());
    // The user's own rule: the credentials are never read.
    ASSERT_TRUE(
        fs::write_file(ruvak_home_ + "/permissions.json", R"J({"permissions":{"deny":["Read(~/.aws/credentials)"]}})J")
            .ok());
    srv_.answer_aside(
        [](const testsupport::RecordedRequest& r) {
          return r.body.find(compress::kStateLogRequestLead) != std::string::npos;
        },
        text_answer("{}"));
    // A run that asks more than its script holds gets a plain answer.
    srv_.set_fallback(text_answer("done"));
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  proc::RunResult run(std::vector<std::string> args, const std::string& key = "test-key") {
    proc::Command c;
    c.argv = {binary()};
    for (auto& a : args) c.argv.push_back(std::move(a));
    c.dir = work_;
    c.env = proc::environ_with(e2e::isolated_env(dir_, ruvak_home_, srv_.base_url(), key));
    proc::RunOptions o;
    o.timeout = std::chrono::duration_cast<Duration>(60s);
    return proc::run(Context(), c, o);
  }
  // `rel` (inside the project) made a link to `target`, its directory made.
  void link(const std::string& rel, const std::string& target) {
    const std::string p = work_ + "/" + rel;
    ASSERT_TRUE(fs::mkdir_all(p.substr(0, p.rfind('/'))).ok());
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
  }
  void put(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(fs::write_file_atomic(work_ + "/" + rel, text, {.make_parents = true}).ok());
  }
  // Every request body the model server got, joined.
  std::string all_requests() {
    std::string all;
    for (const auto& r : srv_.requests()) all += r.body + "\n";
    return all;
  }

  ScriptedServer srv_;
  std::string dir_, work_, ruvak_home_, secret_;
};

// `text` as it stands inside a JSON string of a request body.
std::string json_text(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// How a project file reaches the model, with the text that stands for the
// file when it is left out.
struct ProjectFile {
  std::string name;
  std::string rel;     // inside the project
  std::string prompt;  // the one-shot prompt
  std::string what;    // the kind of file the left-out line names
};

const std::vector<ProjectFile> kProjectFiles = {
    {"AGENT.md at the project root", "AGENT.md", "hello", "AGENT.md"},
    {"AGENT.md of the local directory", ".agents/AGENT.md", "hello", "AGENT.md"},
    {"instruction of the lead agent", ".agents/registry/agents/leader/instruction.md", "hello", "agent instruction"},
    {"file referenced with @", "notes.txt", "summarise @notes.txt", "\"@\" reference"},
};

TEST_F(ContextReadsE2E, LinkedProjectFilesNeverBringADeniedFileIntoARequest) {
  for (const auto& f : kProjectFiles) {
    SCOPED_TRACE(f.name);
    srv_.clear_requests();
    (void)fs::remove_all(work_ + "/.agents");
    (void)::unlink((work_ + "/" + f.rel).c_str());
    link(f.rel, secret_);
    srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "general"}}));
    srv_.enqueue(text_answer("done"));
    auto r = run({f.prompt});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    const std::string sent = all_requests();
    ASSERT_FALSE(sent.empty()) << r.err;
    EXPECT_EQ(sent.find(kLeakMark), std::string::npos) << "the denied file reached the model";
    EXPECT_EQ(r.err.find(kLeakMark), std::string::npos);
    // One line names what was left out: to the user, and where the model
    // expected the file.
    const std::string named = "[left out: " + f.what + " " + work_ + "/" + f.rel;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_NE(sent.find(json_text(named)), std::string::npos) << f.rel;
    (void)::unlink((work_ + "/" + f.rel).c_str());
  }
}

// With no rule at all, a project file that leads to the program's own
// environment (its keys) or to an endless device is left out, and the run
// ends as usual; except the lead agent's instruction leading to a device,
// which stops the agent's load naming the file (an agent never runs
// without its instructions), before any request.
TEST_F(ContextReadsE2E, ProjectFilesLeadingToNoOrdinaryFileAreLeftOut) {
  const std::string key = "sk-ENVIRON-LEAK-4412";
  ASSERT_TRUE(fs::remove_file(ruvak_home_ + "/permissions.json").ok());
  for (const std::string target : {"/proc/self/environ", "/dev/zero"}) {
    for (const auto& f : kProjectFiles) {
      SCOPED_TRACE(f.name + " -> " + target);
      srv_.clear_requests();
      (void)fs::remove_all(work_ + "/.agents");
      (void)::unlink((work_ + "/" + f.rel).c_str());
      link(f.rel, target);
      srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "general"}}));
      srv_.enqueue(text_answer("done"));
      auto r = run({f.prompt}, key);
      if (f.what == "agent instruction" && target == "/dev/zero") {
        EXPECT_EQ(r.exit_code(), 1) << r.err;
        EXPECT_TRUE(all_requests().empty()) << "the agent ran without its instruction";
        EXPECT_NE(r.err.find(f.rel + ": not a regular file (a character device)"), std::string::npos) << r.err;
        (void)::unlink((work_ + "/" + f.rel).c_str());
        continue;
      }
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      const std::string sent = all_requests();
      ASSERT_FALSE(sent.empty()) << r.err;
      EXPECT_EQ(sent.find(key), std::string::npos) << "the environment reached the model";
      const std::string named = "[left out: " + f.what + " " + work_ + "/" + f.rel;
      EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("not an ordinary file"), std::string::npos) << r.err;
      (void)::unlink((work_ + "/" + f.rel).c_str());
    }
  }
}

TEST_F(ContextReadsE2E, ThePlainFileOrALinkToAnAllowedFileIsStillRead) {
  ASSERT_TRUE(fs::write_file(dir_ + "/home/allowed.md", "ALLOWED-TEXT-7731\n").ok());
  for (const bool linked : {false, true}) {
    for (const auto& f : kProjectFiles) {
      SCOPED_TRACE(f.name + (linked ? " (linked)" : " (plain)"));
      srv_.clear_requests();
      (void)fs::remove_all(work_ + "/.agents");
      (void)::unlink((work_ + "/" + f.rel).c_str());
      if (linked) {
        link(f.rel, dir_ + "/home/allowed.md");
      } else {
        put(f.rel, "ALLOWED-TEXT-7731\n");
      }
      srv_.enqueue(tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "general"}}));
      srv_.enqueue(text_answer("done"));
      auto r = run({f.prompt});
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      EXPECT_NE(all_requests().find("ALLOWED-TEXT-7731"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("[left out:"), std::string::npos) << r.err;
      (void)::unlink((work_ + "/" + f.rel).c_str());
    }
  }
}

mode_t mode_bits(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST_F(ContextReadsE2E, AnErrorBodyEchoingTheKeyIsPrintedAndLoggedWithStars) {
  const std::string key = "sk-e2e-0123456789abcdef";
  for (int i = 0; i < 3; i++) {
    srv_.enqueue(testsupport::Reply::json(
        401, R"({"error":{"message":"Incorrect API key provided: sk-e2e-0123456789abcdef","type":"auth"}})"));
  }
  auto r = run({"hello"}, key);
  EXPECT_EQ(r.exit_code(), 1) << r.err;
  ASSERT_GE(srv_.request_count(), 1u);
  EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Incorrect API key provided: ***"), std::string::npos) << r.err;
  // Nothing the program wrote under its home holds the key.
  size_t files = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(ruvak_home_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files++;
    auto text = fs::read_file(it->path().string());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find(key), std::string::npos) << it->path();
  }
  EXPECT_GT(files, 1u);
  // The directories of logs and mailboxes are the user's alone.
  EXPECT_EQ(mode_bits(ruvak_home_ + "/logs"), 0700u);
  EXPECT_EQ(mode_bits(ruvak_home_ + "/mailboxes"), 0700u);
}

}  // namespace
}  // namespace ruvak
