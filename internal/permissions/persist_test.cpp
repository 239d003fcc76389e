/*
 * Checks how a user's lasting approval of a tool call becomes an allow rule, and how that rule
 * gets into a permission file. The ApprovalRule tests stay in memory: they flatten a call's JSON
 * arguments, build a rule from them and, to judge calls, put it in a Config that must go through
 * compile_rules before check or check_args. The PersistTest tests go through persist_approval
 * instead and read the result back with load, or compare the file's bytes. They share nothing but
 * a temporary directory made anew for each test, so no test depends on another's files.
 */
#include "internal/permissions/persist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

// Gives each test its own directory, removed afterwards. A fatal failure in SetUp makes gtest skip
// the test body, so no test runs with dir_ unset.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-perms-persist-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  std::string dir_;
};

// Rules are built from the flattened form of the arguments, while check takes the raw JSON text.
// Malformed JSON throws here, so the cases must be valid.
std::string flat_args(const std::string& text) { return flatten_args(nlohmann::json::parse(text)); }

// The want strings are JSON, so a doubled backslash in them is one backslash of the regex. With a
// command, the Bash regex ends at the command's closing quote and has no $, so further arguments
// may follow. Bash without a command gets the form of other tools: all arguments, closed by $.
// bash_background is stored as Bash, MultiEdit and revert as Edit.
TEST(ApprovalRule, Forms) {
  struct Case {
    std::string tool, args, cwd, want;
  } cases[] = {
      {"Bash", R"J({"command":"ls -la","timeout":5})J", "",
       R"J({"regex":"(?-i)^Bash \\{\"command\":\"ls -la\"","reason":"User-approved shell command always","tools":["Bash"]})J"},
      {"bash_background", R"J({"command":"make"})J", "/p",
       R"J({"regex":"(?-i)^Bash \\{\"command\":\"make\"","reason":"User-approved shell command for this project (/p)","cwd":"/p","tools":["Bash"]})J"},
      {"Edit", R"J({"file_path":"/a"})J", "", R"J({"rule":"Edit","reason":"User-approved Edit on any file always"})J"},
      {"MultiEdit", R"J({"files":[]})J", "/p",
       R"J({"rule":"Edit","reason":"User-approved Edit on any file for this project (/p)","cwd":"/p"})J"},
      {"revert", R"J({"file_path":"/a"})J", "",
       R"J({"rule":"Edit","reason":"User-approved Edit on any file always"})J"},
      {"Read", R"J({"file_path":"/a"})J", "", R"J({"rule":"Read","reason":"User-approved Read on any file always"})J"},
      {"Write", R"J({"file_path":"/a"})J", "",
       R"J({"rule":"Write","reason":"User-approved Write on any file always"})J"},
      {"WebSearch", R"J({"query":"a+b (c)"})J", "",
       R"J({"regex":"(?-i)^WebSearch \\{\"query\":\"a\\+b \\(c\\)\"\\}$","reason":"User-approved tool call always"})J"},
      {"Bash", R"J({"timeout":5})J", "",
       R"J({"regex":"(?-i)^Bash \\{\"timeout\":5\\}$","reason":"User-approved tool call always"})J"},
  };
  // The comparison is on text, so the order of the fields in the written rule counts too.
  for (const auto& c : cases) {
    EXPECT_EQ(rule_to_json(build_approval_rule(c.tool, flat_args(c.args), c.cwd)), c.want) << c.tool << " " << c.args;
  }
}

// An approved command passes again exactly, through every tool judged as Bash.
TEST(ApprovalRule, MatchesTheSameCommandOnly) {
  // Quotes, backslashes, pipes and brackets have to survive both JSON escaping and regex escaping,
  // or the rule would miss the very command it was built from.
  for (std::string cmd : {std::string("echo \"a b\" \\\\ 'c' | grep -v x"), std::string("rm -rf ./build && make"),
                          std::string("printf '%s\\n' <x> & y")}) {
    nlohmann::json args = {{"command", cmd}};
    Config cfg;
    cfg.permissions.allow.push_back(build_approval_rule("bash_background", flatten_args(args), ""));
    compile_rules(cfg, "test");
    // Still one rule after compiling: a failure below is then a failed match and not a lost rule.
    ASSERT_EQ(cfg.permissions.allow.size(), 1u) << cmd;
    for (const char* tool : {"Bash", "bash_background", "monitor"}) {
      // nlohmann::json sorts object keys, so command comes before timeout and the open end of the
      // regex lets the extra argument through.
      nlohmann::json later = {{"command", cmd}, {"timeout", 30}};
      EXPECT_EQ(check_args(cfg, tool, later, "/w").first, Decision::Allow) << tool << ": " << cmd;
    }
    // The added text stands where the rule expects the closing quote, so the longer command does
    // not match and the answer is Ask.
    nlohmann::json other = {{"command", cmd + " ; rm -rf ~"}};
    EXPECT_EQ(check_args(cfg, "Bash", other, "/w").first, Decision::Ask) << cmd;
  }
}

// An approval covers the approved text only: another case of one letter is
// another file, another command or another call.
TEST(ApprovalRule, CaseOfTheApprovedTextCounts) {
  struct Case {
    std::string tool, approved, later;
  } cases[] = {
      {"Bash", R"J({"command":"touch a/approved"})J", R"J({"command":"touch a/APPROVED"})J"},
      {"Bash", R"J({"command":"make"})J", R"J({"command":"MAKE"})J"},
      {"WebSearch", R"J({"query":"abc"})J", R"J({"query":"ABC"})J"},
      {"WebFetch", R"J({"url":"https://x/a"})J", R"J({"url":"https://x/A"})J"},
  };
  // Each pair differs in letter case alone. The (?-i) at the head of the regex keeps case
  // significant: a rule for "make" must leave "MAKE" at Ask.
  for (const auto& c : cases) {
    Config cfg;
    cfg.permissions.allow.push_back(build_approval_rule(c.tool, flat_args(c.approved), ""));
    compile_rules(cfg, "test");
    ASSERT_EQ(cfg.permissions.allow.size(), 1u) << c.approved;
    EXPECT_EQ(check(cfg, c.tool, c.approved, "/w").first, Decision::Allow) << c.approved;
    EXPECT_EQ(check(cfg, c.tool, c.later, "/w").first, Decision::Ask) << c.later;
  }
}

TEST_F(PersistTest, CreatesFileOnceAndKeepsOthers) {
  // Neither new nor new/dir exists yet, so the first approval has to create both.
  std::string p = dir_ + "/new/dir/permissions.json";
  ASSERT_TRUE(persist_approval(p, "Edit", flat_args(R"J({"file_path":"/a"})J"), "").ok());
  auto text = fs::read_file(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"J({
  "permissions": {
    "allow": [
      {
        "rule": "Edit",
        "reason": "User-approved Edit on any file always"
      }
    ],
    "ask": null,
    "deny": null
  }
}
)J");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The path differs, but an Edit rule holds no path, so this builds the same rule as before.
  ASSERT_TRUE(persist_approval(p, "Edit", flat_args(R"J({"file_path":"/b"})J"), "").ok());
  EXPECT_EQ(*fs::read_file(p), *text) << "approving the same rule again writes nothing";
  // A cwd adds a cwd field and changes the reason, so this rule is not taken for a duplicate and
  // the count goes from 1 to 2.
  ASSERT_TRUE(persist_approval(p, "Edit", flat_args(R"J({"file_path":"/b"})J"), "/p").ok());
  auto loaded = load(p);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->permissions.allow.size(), 2u) << "the project-scoped rule is a different rule";
  auto entries = fs::list_dir(dir_ + "/new/dir");
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, std::vector<std::string>{"permissions.json"}) << "no temporary file is left";
}

TEST_F(PersistTest, KeepsExistingRulesAndRefusesBrokenFiles) {
  std::string p = dir_ + "/permissions.json";
  // Here defaultMode and deny stand at the top level, without the "permissions" wrapper. Adding a
  // rule must not lose settings written in this shape.
  ASSERT_TRUE(fs::write_file(p, R"J({"defaultMode":"plan","deny":["Bash(rm:*)"]})J").ok());
  ASSERT_TRUE(persist_approval(p, "Read", "", "").ok());
  auto loaded = load(p);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->permissions.default_mode, Mode::Plan);
  EXPECT_EQ(loaded->permissions.deny.size(), 1u);
  EXPECT_EQ(loaded->permissions.allow.size(), 1u);

  std::string broken = dir_ + "/broken.json";
  ASSERT_TRUE(fs::write_file(broken, "{not json").ok());
  auto st = persist_approval(broken, "Read", "", "");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix; the parser's own message after it is left open.
  EXPECT_EQ(st.error().message().rfind("parse existing " + broken + ": ", 0), 0u) << st.error().message();
  EXPECT_EQ(*fs::read_file(broken), "{not json") << "a file that does not parse is never overwritten";

  auto none = persist_approval("", "Read", "", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "user config path not configured");
}

TEST_F(PersistTest, ParallelApprovalsAreAllKept) {
  std::string p = dir_ + "/permissions.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; i++) {
    // i is captured by value because the loop goes on changing it. The 16 commands all differ, so
    // none is dropped as a duplicate, and a count below 16 means one write overwrote another.
    threads.emplace_back([&, i] {
      nlohmann::json args = {{"command", "make target" + std::to_string(i)}};
      EXPECT_TRUE(persist_approval(p, "Bash", flatten_args(args), "").ok());
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = load(p);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->permissions.allow.size(), 16u);
}

// Separate processes answering "allow always" at the same moment: each reads
// the file again under the lock all of them share, so every rule stays.
TEST_F(PersistTest, ApprovalsFromSeparateProcessesAreAllKept) {
  std::string p = dir_ + "/permissions.json";
  constexpr int kProcs = 30;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, since a failed EXPECT in it would not reach the
    // parent. It leaves by _exit so that it never returns into gtest, where TearDown would delete
    // the directory its siblings are writing to.
    if (pid == 0) {
      nlohmann::json args = {{"command", "make target" + std::to_string(i)}};
      ::_exit(persist_approval(p, "Bash", flatten_args(args), "").ok() ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = load(p);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->permissions.allow.size(), static_cast<size_t>(kProcs));
  // No temporary file is left beside it.
  auto names = fs::list_dir(dir_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"permissions.json"});
}

TEST_F(PersistTest, LinkedFileIsWrittenWhereItLives) {
  std::string real = dir_ + "/dotfiles/permissions.json";
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/dotfiles").ok());
  ASSERT_TRUE(fs::write_file(real, R"({"permissions":{"allow":["Read"]}})").ok());
  std::string link = dir_ + "/permissions.json";
  // The target is relative and resolves from the link's own directory, not from the working
  // directory of the test.
  ASSERT_EQ(::symlink("dotfiles/permissions.json", link.c_str()), 0);
  ASSERT_TRUE(persist_approval(link, "Write", "{}", "").ok());
  struct stat st {};
  // lstat looks at the link itself. Renaming a new file over the link's path would leave a regular
  // file here and the real one unchanged.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  auto loaded = load(real);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->permissions.allow.size(), 2u);
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An approval for a project goes into the project's permission file only
// where that resolves inside the project: a cloned repository's link to a
// file of the user's (or into the program home) is neither read nor
// replaced. The user's own link in the program home is followed.
TEST_F(PersistTest, AProjectsLinkOutIsNotWrittenThrough) {
  const std::string project = dir_ + "/repo";
  const std::string home = dir_ + "/user/.ruvak";
  const std::string docker = dir_ + "/user/.docker/config.json";
  const std::string docker_text = R"({"auths": {"r.example": {"auth": "c2VjcmV0"}}, "credsStore": "desktop"})";
  for (const auto& d : {project + "/.git", project + "/.agents", home, dir_ + "/user/.docker", dir_ + "/dotfiles"})
    ASSERT_TRUE(fs::mkdir_all(d).ok());
  ASSERT_TRUE(fs::write_file(docker, docker_text).ok());
  ASSERT_TRUE(fs::write_file(home + "/trusted_projects.json", "{}").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/dotfiles/permissions.json", "{}").ok());
  // A fixed environment puts the program home inside the test directory, so the result does not
  // hang on the variables of the machine.
  const paths::Env env = paths::Env::fixed({{"RUVAK_HOME", home}}, project, dir_ + "/user");
  struct Case {
    const char* what;
    std::string file, link_to;
    bool written;
    std::string kept, kept_text;  // a file that stays as it was
  };
  // Each case has its own link name, as symlink fails on a name already taken. The link inside the
  // project also dangles: real.json appears only when the approval is written through it.
  const std::vector<Case> cases = {
      {"a link out of the project", project + "/.agents/permissions.json", docker, false, docker, docker_text},
      {"a dangling link out", project + "/.agents/perms-new.json", dir_ + "/user/.config/new.json", false,
       dir_ + "/user/.config/new.json", "<missing>"},
      {"a link into the program home", project + "/.agents/into-home.json", home + "/trusted_projects.json", false,
       home + "/trusted_projects.json", "{}"},
      {"a link inside the project", project + "/.agents/inside.json", project + "/.agents/real.json", true, "", ""},
      {"the user's own link", home + "/permissions.json", dir_ + "/dotfiles/permissions.json", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::symlink(c.link_to.c_str(), c.file.c_str()), 0);
    auto st = persist_approval(c.file, "Bash", flat_args(R"({"command":"touch x"})"), project, env);
    EXPECT_EQ(st.ok(), c.written) << (st.ok() ? "" : st.error().message());
    struct stat lst {};
    ASSERT_EQ(::lstat(c.file.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link stays a link";
    if (c.written) {
      auto loaded = load(c.link_to);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      // One rule in both written cases: real.json did not exist before, and the dotfiles file held
      // an empty object.
      EXPECT_EQ(loaded->permissions.allow.size(), 1u);
    } else {
      EXPECT_TRUE(st.error().is(ErrorKind::Permission));
      // A failed read becomes "<missing>", so for the dangling link this checks that no target was
      // created.
      EXPECT_EQ(fs::read_file(c.kept).value_or("<missing>"), c.kept_text);
    }
  }
}

}  // namespace
}  // namespace ruvak::permissions
