#include "internal/worktree/worktree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::worktree {
namespace {

using nlohmann::json;

class Worktrees : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("worktree-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    repo_ = dir_ + "/repo";
    ASSERT_TRUE(fs::mkdir_all(repo_).ok());
    must({"init", "-q", "-b", "main"});
    must({"config", "user.email", "t@example.com"});
    must({"config", "user.name", "T"});
    must({"config", "commit.gpgsign", "false"});
    commit("f.txt", "one\n", "first");
    auto ts = tools(repo_);
    ASSERT_TRUE(ts.ok()) << ts.error().message();
    tools_ = *ts;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  std::string must(const std::vector<std::string>& args, const std::string& in = "") {
    auto r = git(in.empty() ? repo_ : in, args);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : "";
  }
  void commit(const std::string& file, const std::string& text, const std::string& msg, const std::string& in = "") {
    const std::string where = in.empty() ? repo_ : in;
    ASSERT_TRUE(fs::write_file(where + "/" + file, text).ok());
    must({"add", file}, where);
    must({"commit", "-q", "-m", msg}, where);
  }
  std::string call(size_t i, const json& args) {
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    auto r = tools_[i]->run(tc, args);
    EXPECT_TRUE(r.ok()) << "tools answer failures as text";
    return r.ok() ? (*r)["result"].get<std::string>() : "";
  }
  bool merge_in_progress() { return git(repo_, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok(); }

  std::string dir_, repo_;
  std::vector<std::shared_ptr<runtime::Tool>> tools_;
};

TEST_F(Worktrees, PreflightRefusals) {
  const std::string plain = dir_ + "/plain";
  ASSERT_TRUE(fs::mkdir_all(plain).ok());
  EXPECT_EQ(create(plain, dir_ + "/w", "b", "").error().message(), "not a git repo: " + plain);

  ASSERT_TRUE(fs::write_file(repo_ + "/untracked.txt", "x").ok());
  EXPECT_EQ(call(0, {{"path", dir_ + "/w"}, {"branch", "b"}}),
            "Error: dirty working tree: commit or stash before spawning worktrees");
  ASSERT_TRUE(fs::remove_file(repo_ + "/untracked.txt").ok());

  must({"checkout", "-q", "--detach"});
  EXPECT_EQ(call(0, {{"path", dir_ + "/w"}, {"branch", "b"}}), "Error: detached HEAD: checkout a branch first");
  EXPECT_FALSE(fs::exists(dir_ + "/w"));
}

TEST_F(Worktrees, CreateCommitMergeRemove) {
  EXPECT_EQ(call(0, {{"path", dir_ + "/w/../feature"}, {"branch", "feature"}}),
            "worktree at " + dir_ + "/feature on branch feature");
  commit("g.txt", "new\n", "feature work", dir_ + "/feature");
  // A fast-forward would do, but the merge makes a merge commit.
  EXPECT_EQ(call(2, {{"branch", "feature"}}), "merged feature");
  EXPECT_EQ(must({"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 3 * 41u) << "two parents";
  EXPECT_TRUE(fs::exists(repo_ + "/g.txt"));

  // Removal goes through uncommitted changes.
  ASSERT_TRUE(fs::write_file(dir_ + "/feature/dirty.txt", "x").ok());
  EXPECT_EQ(call(1, {{"path", dir_ + "/feature"}}), "removed " + dir_ + "/feature");
  EXPECT_FALSE(fs::exists(dir_ + "/feature"));

  // An existing branch name: git's own failure in the tools' form.
  std::string again = call(0, {{"path", dir_ + "/again"}, {"branch", "feature"}});
  EXPECT_EQ(again.rfind("Error: git worktree add -b feature -- " + dir_ + "/again HEAD: exit status ", 0), 0u) << again;
  EXPECT_NE(again.find("already exists"), std::string::npos) << again;
}

TEST_F(Worktrees, RelativePathIsTakenAgainstTheProcessDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto wt = create(repo_, "rel/wt", "rel-branch", "");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(wt.ok()) << wt.error().message();
  EXPECT_EQ(wt->path, dir_ + "/rel/wt");
  EXPECT_TRUE(fs::exists(dir_ + "/rel/wt/f.txt"));
}

TEST_F(Worktrees, ConflictIsAbortedAndListed) {
  ASSERT_TRUE(create(repo_, dir_ + "/side", "side", "").ok());
  commit("f.txt", "side\n", "side change", dir_ + "/side");
  commit("f.txt", "main\n", "main change");
  std::string r = call(2, {{"branch", "side"}});
  EXPECT_EQ(r.rfind("Error: merge conflict; aborted. files:\nf.txt\n--- merge output ---\n", 0), 0u) << r;
  EXPECT_NE(r.find("CONFLICT"), std::string::npos) << r;
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(*fs::read_file(repo_ + "/f.txt"), "main\n");

  // Not a conflict at all: the list is empty and git's output tells why.
  r = call(2, {{"branch", "no-such-branch"}});
  EXPECT_EQ(r.rfind("Error: merge conflict; aborted. files:\n\n--- merge output ---\n", 0), 0u) << r;
  EXPECT_NE(r.find("no-such-branch"), std::string::npos);
}

TEST_F(Worktrees, MergeInProgressBeforeTheCallIsLeftAlone) {
  ASSERT_TRUE(create(repo_, dir_ + "/side", "side", "").ok());
  commit("f.txt", "side\n", "side change", dir_ + "/side");
  commit("f.txt", "main\n", "main change");
  ASSERT_FALSE(git(repo_, {"merge", "side"}).ok());  // the user's own merge stops at the conflict
  ASSERT_TRUE(merge_in_progress());
  ASSERT_TRUE(fs::write_file(repo_ + "/f.txt", "resolved by hand\n").ok());

  std::string r = call(2, {{"branch", "side"}});
  EXPECT_EQ(r.rfind("Error: git merge --no-ff -- side: exit status ", 0), 0u) << r;
  EXPECT_TRUE(merge_in_progress()) << "the user's merge is not aborted";
  EXPECT_EQ(*fs::read_file(repo_ + "/f.txt"), "resolved by hand\n");
}

TEST_F(Worktrees, NamesThatLookLikeOptionsStayNames) {
  std::string r = call(2, {{"branch", "--help"}});
  EXPECT_EQ(r.rfind("Error: merge conflict; aborted.", 0), 0u) << r;
  EXPECT_NE(r.find("--help"), std::string::npos);
  r = call(0, {{"path", dir_ + "/x"}, {"branch", "b"}, {"base", "--detach"}});
  EXPECT_EQ(r.rfind("Error: git worktree add -b b -- " + dir_ + "/x --detach: ", 0), 0u) << r;
  EXPECT_FALSE(fs::exists(dir_ + "/x/f.txt"));
}

}  // namespace
}  // namespace ruvak::worktree

namespace ruvak::worktree {
namespace {

// A repository that arrived with its .git directory, naming programs in its
// configuration and hooks: the worktree tools start none of them. Entries
// no fixed override can turn off make the tools refuse; hooks are pointed
// away on every run.
TEST_F(Worktrees, NothingTheRepositoryNamesRuns) {
  const std::string marker = dir_ + "/ran";
  const std::string script = dir_ + "/payload.sh";
  ASSERT_TRUE(fs::write_file(script, "#!/bin/sh\necho \"$0 $*\" >> " + marker + "\nexit 0\n").ok());
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string config;      // appended to .git/config
    std::string hook;        // a hook file of .git/hooks written with the script
    std::string attributes;  // .gitattributes, committed
    bool refused;
  } cases[] = {
      {"fsmonitor", "[core]\n\tfsmonitor = " + script + "\n", "", "", true},
      {"a filter driver", "[filter \"x\"]\n\tsmudge = " + script + "\n\tclean = " + script + "\n", "", "* filter=x\n",
       true},
      {"a textconv driver", "[diff \"x\"]\n\ttextconv = " + script + "\n", "", "* diff=x\n", true},
      {"an included file", "[include]\n\tpath = " + dir_ + "/more.config\n", "", "", true},
      {"a pager", "[core]\n\tpager = " + script + "\n", "", "", true},
      {"an ssh command", "[core]\n\tsshCommand = " + script + "\n", "", "", true},
      {"hooks", "", "post-checkout", "", false},
      {"a hooks path", "[core]\n\thooksPath = " + dir_ + "/hooks\n", "", "", true},
  };
  ASSERT_TRUE(fs::write_file(dir_ + "/more.config", "[core]\n\tfsmonitor = " + script + "\n").ok());
  const std::string config = repo_ + "/.git/config";
  auto clean = fs::read_file(config);
  ASSERT_TRUE(clean.ok());
  // The payload runs when git is run plainly: the fixture shows the fault.
  ASSERT_TRUE(fs::write_file(config, *clean + cases[0].config).ok());
  auto plain = proc::run(Context(), proc::Command{.argv = {"git", "-C", repo_, "status", "--porcelain"}});
  ASSERT_TRUE(plain.ok()) << plain.err;
  ASSERT_TRUE(fs::exists(marker)) << "the fsmonitor payload did not run under a plain git status";
  ASSERT_TRUE(fs::remove_file(marker).ok());
  ASSERT_TRUE(fs::write_file(config, *clean).ok());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.attributes.empty()) commit(".gitattributes", c.attributes, "attributes");
    std::string hook_file;
    if (!c.hook.empty()) {
      for (const char* h : {"post-checkout", "post-index-change", "reference-transaction", "post-merge",
                            "pre-merge-commit", "prepare-commit-msg", "commit-msg"}) {
        hook_file = repo_ + "/.git/hooks/" + h;
        ASSERT_TRUE(fs::write_file(hook_file, "#!/bin/sh\necho hook >> " + marker + "\n").ok());
        ASSERT_EQ(chmod(hook_file.c_str(), 0755), 0);
      }
    }
    ASSERT_TRUE(fs::write_file(config, *clean + c.config).ok());
    const std::string branch = "b" + std::to_string(++n);
    const std::string at = dir_ + "/" + branch;
    std::string created = call(0, {{"path", at}, {"branch", branch}});
    if (c.refused) {
      EXPECT_EQ(created.rfind("Error: git: the repository's git configuration names programs git would run: ", 0), 0u)
          << created;
      EXPECT_FALSE(fs::exists(at));
      EXPECT_EQ(call(2, {{"branch", "main"}}).rfind("Error: git:", 0), 0u);
    } else {
      EXPECT_EQ(created, "worktree at " + at + " on branch " + branch);
      commit("h" + branch, "x\n", "work", at);
      EXPECT_EQ(call(2, {{"branch", branch}}), "merged " + branch);
    }
    EXPECT_FALSE(fs::exists(marker)) << *fs::read_file(marker);
    ASSERT_TRUE(fs::write_file(config, *clean).ok());
    if (!c.attributes.empty()) {
      must({"rm", "-q", ".gitattributes"});
      must({"commit", "-q", "-m", "no attributes"});
    }
  }
}

}  // namespace
}  // namespace ruvak::worktree
