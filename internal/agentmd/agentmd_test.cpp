/*
 * Runs resolve, which joins AGENT.md files into one text block, and append_memory, which adds a
 * note to a repository's AGENT.md, against real files in a temporary directory. The fixture builds
 * a fresh tree per test with a home, a system directory and a repository, and hands their paths
 * over in a fixed environment, so the machine's own settings play no part. Tests compare the whole
 * block or file where layout matters and search for marker strings elsewhere. The later tests
 * cover links out of the repository, files withheld by a read check, and appends cut short by a
 * kill or a full disk.
 */
#include "internal/agentmd/agentmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak::agentmd {
namespace {

class AgentMdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-agentmd-");
    ASSERT_TRUE(d.ok());
    root_ = *d;
    home_ = root_ + "/home/.ruvak";
    sys_ = root_ + "/etc";
    repo_ = root_ + "/repo";
    ASSERT_TRUE(fs::mkdir_all(home_).ok());
    ASSERT_TRUE(fs::mkdir_all(sys_).ok());
    // An empty .git directory is enough to make repo_ a repository root. Without it resolve would
    // take only the working directory's own level, and the multi-level tests would lose the files
    // above it.
    ASSERT_TRUE(fs::mkdir_all(repo_ + "/.git").ok());
    ASSERT_TRUE(fs::mkdir_all(repo_ + "/sub/deep").ok());
  }
  void TearDown() override { (void)fs::remove_all(root_); }
  paths::Env env(const std::string& cwd) {
    return paths::Env::fixed({{"RUVAK_HOME", home_}, {"RUVAK_SYSTEM_CONFIG_DIR", sys_}}, cwd, root_ + "/home");
  }
  // ASSERT_TRUE in a helper returns from the helper alone: a failed write marks the test failed,
  // but the calling test runs on.
  void put(const std::string& p, const std::string& s) { ASSERT_TRUE(fs::write_file(p, s).ok()); }
  std::string root_, home_, sys_, repo_;
};

// The opening of a block that has content. After it comes, for each file, an empty line, a "# From
// <path>" line and the text, then the closing tag.
constexpr const char* kHead =
    "<project-context source=\"AGENT.md\">\n"
    "The following project memory was loaded from AGENT.md files. Treat it as authoritative project guidance.\n";

// With no memory file the result is an empty string, not a head and closing tag with nothing
// between them.
TEST_F(AgentMdTest, NothingGivesEmpty) { EXPECT_EQ(resolve(repo_ + "/sub", env(repo_ + "/sub")), ""); }

TEST_F(AgentMdTest, OrderAndTrimmingAcrossLevels) {
  // The three newlines at the end shrink to one in the block, while the two spaces after "home"
  // below are kept: only trailing newlines are evened out.
  put(sys_ + "/AGENT.md", "system rules\n\n\n");
  put(home_ + "/AGENT.md", "home  ");
  put(repo_ + "/AGENT.md", "root");
  // A file holding just white space adds nothing, not even its "# From" line, so this level is
  // absent from the expected text.
  put(repo_ + "/sub/AGENT.md", "   \n");
  put(repo_ + "/sub/deep/AGENT.md", "deep");
  std::string got = resolve(repo_ + "/sub/deep", env(repo_ + "/sub/deep"));
  // The expected order runs from the general to the specific: system, home, repository root, then
  // down to the working directory.
  EXPECT_EQ(got, std::string(kHead) + "\n# From " + sys_ + "/AGENT.md\nsystem rules\n" + "\n# From " + home_ +
                     "/AGENT.md\nhome  \n" + "\n# From " + repo_ + "/AGENT.md\nroot\n" + "\n# From " + repo_ +
                     "/sub/deep/AGENT.md\ndeep\n" + "</project-context>");
}

TEST_F(AgentMdTest, OutsideRepositoryOnlyOwnLevelAndGitFileMarksRoot) {
  std::string plain = root_ + "/plain/inner";
  ASSERT_TRUE(fs::mkdir_all(plain).ok());
  // No .git lies in plain or inner, so the walk upwards has no root to reach and this parent file
  // must stay out.
  put(root_ + "/plain/AGENT.md", "parent");
  put(plain + "/AGENT.md", "own");
  std::string got = resolve(plain, env(plain));
  EXPECT_EQ(got.find("parent"), std::string::npos);
  EXPECT_NE(got.find("own"), std::string::npos);

  std::string wt = root_ + "/worktree/a";
  ASSERT_TRUE(fs::mkdir_all(wt).ok());
  // A .git that is a plain file marks the root too. The path written in it does not change the
  // result, which is the directory holding the file.
  put(root_ + "/worktree/.git", "gitdir: elsewhere\n");
  EXPECT_EQ(repo_root(wt), root_ + "/worktree");
}

TEST_F(AgentMdTest, ReRendersWhenTouched) {
  std::string f = repo_ + "/AGENT.md";
  put(f, "v1");
  // This first call gives resolve a block it may keep, so the second call shows that a kept block
  // is dropped when the file changes.
  std::string first = resolve(repo_, env(repo_));
  EXPECT_NE(first.find("v1"), std::string::npos);
  // Same size, new content and modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  put(f, "v2");
  EXPECT_NE(resolve(repo_, env(repo_)).find("v2"), std::string::npos);
}

TEST_F(AgentMdTest, AppendMemoryCases) {
  // One '#' and the surrounding spaces are stripped before the check for emptiness, so this input
  // counts as no note.
  auto empty = append_memory(repo_, "  #  ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty memory");

  // The note is asked for two levels down but goes to the root's file, which is created here with
  // its title and Notes section.
  auto p = append_memory(repo_ + "/sub/deep", "# use ninja");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, repo_ + "/AGENT.md");
  EXPECT_EQ(*fs::read_file(*p), "# AGENT.md\n\nProject memory for AI agents.\n\n## Notes\n- use ninja\n");
  // Just one leading '#' is taken off, so "## heading-like" is stored as "- # heading-like".
  ASSERT_TRUE(append_memory(repo_, "## heading-like").ok());
  EXPECT_EQ(*fs::read_file(*p),
            "# AGENT.md\n\nProject memory for AI agents.\n\n## Notes\n- use ninja\n- # heading-like\n");

  // A last line without a newline is ended first. Otherwise the new heading would be glued to "no
  // newline".
  put(repo_ + "/AGENT.md", "# Mine\nno newline");
  ASSERT_TRUE(append_memory(repo_, "note").ok());
  EXPECT_EQ(*fs::read_file(repo_ + "/AGENT.md"), "# Mine\nno newline\n\n## Notes\n- note\n");

  // No Notes section is added for this content, and the note lands at the end of the file, under
  // "## Later", not below the earlier heading.
  put(repo_ + "/AGENT.md", "### Notes\n\n## Later\n");
  ASSERT_TRUE(append_memory(repo_, "x").ok());
  EXPECT_EQ(*fs::read_file(repo_ + "/AGENT.md"), "### Notes\n\n## Later\n- x\n");
}

// A repository's AGENT.md that leads out of the repository (a link, also a
// dangling one, or a hard link) is not appended to, and nothing is made
// where it points; a link inside the repository is followed.
TEST_F(AgentMdTest, ANoteDoesNotWriteThroughALinkOutOfTheRepository) {
  const std::string outside = root_ + "/home/.bashrc";
  ASSERT_TRUE(fs::write_file(outside, "export A=1\n").ok());
  ASSERT_TRUE(fs::mkdir_all(root_ + "/home/autostart").ok());
  ASSERT_TRUE(fs::mkdir_all(repo_ + "/docs").ok());
  const std::string note = repo_ + "/AGENT.md";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string outside;  // stays as it was
    std::string before;   // "" for a file that must not come to exist
  };
  // The cases differ in where the escape shows: in the link's own target, only after the `up` link
  // is followed, or in no path at all, since a hard link is simply another name for the same file.
  const std::vector<Case> cases = {
      {"a link out", [&] { ASSERT_EQ(::symlink(outside.c_str(), note.c_str()), 0); }, outside, "export A=1\n"},
      {"a dangling link out",
       [&] { ASSERT_EQ(::symlink((root_ + "/home/autostart/evil.desktop").c_str(), note.c_str()), 0); },
       root_ + "/home/autostart/evil.desktop", ""},
      {"a link out through a directory link",
       [&] {
         ASSERT_EQ(::symlink((root_ + "/home").c_str(), (repo_ + "/up").c_str()), 0);
         ASSERT_EQ(::symlink("up/.bashrc", note.c_str()), 0);
       },
       outside, "export A=1\n"},
      {"a hard link of a file outside", [&] { ASSERT_EQ(::link(outside.c_str(), note.c_str()), 0); }, outside,
       "export A=1\n"},
  };
  // The names planted by the previous round are removed first, because symlink and link fail when
  // the name already exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)fs::remove_file(note, true);
    (void)fs::remove_file(repo_ + "/up", true);
    c.plant();
    auto r = append_memory(repo_ + "/sub", "# use tabs");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::Permission)) << r.error().message();
    if (c.before.empty()) {
      // Opening a dangling link for creation would make the file at its target, so the target's
      // absence is what shows that nothing was written through it.
      EXPECT_FALSE(fs::exists(c.outside));
    } else {
      EXPECT_EQ(fs::read_file(c.outside).value_or(""), c.before);
    }
  }
  (void)fs::remove_file(note, true);
  // The target is relative to the link's directory, so it means repo_/docs/AGENT.md. That file
  // does not exist yet: the append has to create it through the link.
  ASSERT_EQ(::symlink("docs/AGENT.md", note.c_str()), 0);
  auto inside = append_memory(repo_ + "/sub", "# use tabs");
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  // The path returned is the link's name, not the file it leads to.
  EXPECT_EQ(*inside, note);
  EXPECT_NE(fs::read_file(repo_ + "/docs/AGENT.md").value_or("").find("- use tabs"), std::string::npos);
}

TEST_F(AgentMdTest, MemoryFileLeadingToADeniedFileIsLeftOutWithALine) {
  // The check stands for the permission layer: it denies the one file,
  // whatever path leads to it.
  const std::string secret = root_ + "/home/.aws/credentials";
  ASSERT_TRUE(fs::mkdir_all(root_ + "/home/.aws").ok());
  put(secret, "aws_secret_access_key = AKIAEXAMPLESECRET\n");
  put(root_ + "/allowed.md", "allowed memory");
  ASSERT_EQ(::symlink(secret.c_str(), (root_ + "/hop").c_str()), 0);
  // install hands back the check it replaces, which is put back at the end of the test. realpath
  // follows the whole chain of links, so `hop` compares equal to the secret; a path that does not
  // resolve is not denied.
  auto before = ctxreads::install([secret](const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) != nullptr && std::string(buf) == secret;
  });
  struct Case {
    std::string name, target;  // the link's target; "" for a plain file
    bool left_out;
  };
  const std::vector<Case> cases = {
      {"link to the denied file", secret, true},
      {"link to a link to it", root_ + "/hop", true},
      {"link to an allowed file", root_ + "/allowed.md", false},
      {"plain file", "", false},
  };
  ASSERT_TRUE(fs::mkdir_all(repo_ + "/.agents").ok());
  for (const auto& where : {repo_ + "/AGENT.md", repo_ + "/.agents/AGENT.md"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(where + ": " + c.name);
      if (c.target.empty()) {
        put(where, "plain memory");
      } else {
        ASSERT_EQ(::symlink(c.target.c_str(), where.c_str()), 0);
      }
      const std::string got = resolve(repo_, env(repo_));
      EXPECT_EQ(got.find("AKIAEXAMPLESECRET"), std::string::npos) << got;
      const std::string line = ctxreads::withheld_line(ctxreads::Place::AgentMd, where);
      // Comparing with left_out tests both directions: the line must be there for a denied file
      // and missing for the others. It names the path in the repository, not the link's target.
      EXPECT_EQ(got.find("# From " + where + "\n" + line + "\n") != std::string::npos, c.left_out) << got;
      if (!c.left_out) {
        EXPECT_NE(got.find(c.target.empty() ? "plain memory" : "allowed memory"), std::string::npos);
      }
      // unlink removes the link and leaves its target alone, which the next round needs. It also
      // frees the name for the next symlink.
      ASSERT_EQ(::unlink(where.c_str()), 0);
    }
  }

  // The block follows the rules, not only the files: once the rule is gone
  // the same link is read (the block kept for it is not reused).
  ASSERT_EQ(::symlink(secret.c_str(), (repo_ + "/AGENT.md").c_str()), 0);
  EXPECT_EQ(resolve(repo_, env(repo_)).find("AKIAEXAMPLESECRET"), std::string::npos);
  ctxreads::install(std::move(before));
  EXPECT_NE(resolve(repo_, env(repo_)).find("AKIAEXAMPLESECRET"), std::string::npos) << "no rule, no withholding";
}

// A note is appended: a kill at any moment of an append leaves every note
// written before it in the file, and a full disk leaves the file as it was
// and reports the error.
TEST_F(AgentMdTest, AppendSurvivesKillsAndAFullDisk) {
  std::string body = "# AGENT.md\n\nProject memory for AI agents.\n\n## Notes\n";
  // About 900 KB of notes, so a rewrite of the whole file would take long enough for some kills to
  // fall inside it. It also exceeds the 540 KiB cut out of it for the small disk.
  for (int i = 0; i < 20000; ++i) body += "- an earlier note worth keeping, number " + std::to_string(i) + "\n";
  const std::string target = repo_ + "/AGENT.md";
  put(target, body);
  const std::string note(64 << 10, 'n');
  std::srand(4242);
  int damaged = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // The child appends until it is killed and does not get back into the test framework, so
    // results come from the parent alone.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)append_memory(repo_, note);
    }
    // The kill falls 200 to 20199 microseconds after the fork, and the fixed seed repeats the same
    // series of delays.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + std::rand() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Once the child is reaped it can write no more, so the read below sees a settled file.
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    auto got = fs::read_file(target);
    ASSERT_TRUE(got.ok());
    // Whole or partial new notes may follow the old text, and they pile up over the trials. Only
    // the original bytes at the front are compared.
    if (!got->starts_with(body)) ++damaged;
  }
  EXPECT_EQ(damaged, 0) << "kills that lost earlier notes";

  test_support::SmallDisk disk(2 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  const std::string small_repo = disk.dir() + "/repo";
  ASSERT_TRUE(fs::mkdir_all(small_repo + "/.git").ok());
  put(small_repo + "/AGENT.md", body.substr(0, 540 << 10));
  // 16 KiB of room cannot take the 64 KiB note, so the append must run out of space.
  disk.fill_leaving(16 << 10);
  auto r = append_memory(small_repo, note);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no space left on device"), std::string::npos) << r.error().message();
  const std::string kept = *fs::read_file(small_repo + "/AGENT.md");
  // A plain truth check keeps a mismatch from printing two texts of half a megabyte; the size is
  // reported instead.
  EXPECT_TRUE(kept == body.substr(0, 540 << 10)) << "the file holds " << kept.size() << " bytes, not its old ones";
}

}  // namespace
}  // namespace ruvak::agentmd
