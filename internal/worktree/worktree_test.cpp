#include "internal/worktree/worktree.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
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
