// Path rules against what git prints out of its object store and what it
// writes into the working tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

// The expected decision is exact: Ask where Deny is wanted fails the case just as Allow would.
struct GitCase {
  std::string command;
  Decision want;
};

// A working tree w (w/.git, w/secrets/key, w/secrets/sub/x, w/src/a.c,
// w/fix.patch) with a protected directory "secrets".
class GitReach : public testing::Test {
 protected:
  // The .git directory is created empty, with no HEAD or objects, so no revision named in the
  // cases exists. The expected decisions have to follow from the words of the command, the rules
  // and the files on disk.
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-perms-git-");
    ASSERT_TRUE(d.ok());
    // Resolved up front so that w_ holds no symbolic link, even where the system's temporary
    // directory is reached through one. GitPathsAsTheRulesSeeThem strips w_ as a plain string
    // prefix, which needs both paths spelled the same way.
    dir_ = real_path(*d);
    w_ = dir_ + "/w";
    for (const char* sub : {"/.git", "/secrets/sub", "/src"}) ASSERT_TRUE(fs::mkdir_all(w_ + sub).ok());
    ASSERT_TRUE(fs::write_file(w_ + "/secrets/key", "k").ok());
    ASSERT_TRUE(fs::write_file(w_ + "/secrets/sub/x", "x").ok());
    ASSERT_TRUE(fs::write_file(w_ + "/src/a.c", "int a;").ok());
    // The patch is empty, so the Ask expected for "git apply fix.patch" cannot come from a path
    // named inside it.
    ASSERT_TRUE(fs::write_file(w_ + "/fix.patch", "").ok());
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  // Parses the configuration once and judges every command under it from `cwd`. A mismatch is
  // reported and the loop goes on, so one run shows all wrong rows. A configuration that does not
  // parse ends only this call; a caller looping over modes continues with the next.
  void run(const std::string& config, const std::string& cwd, const std::vector<GitCase>& cases) {
    auto cfg = parse_bytes(config);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    for (const auto& c : cases) {
      auto [d, reason] = check_args(*cfg, "Bash", nlohmann::json{{"command", c.command}}, cwd);
      // Names are compared instead of enum values so that a failure prints readable words. The
      // reason only goes into the message; its wording is not checked.
      EXPECT_EQ(decision_name(d), std::string(decision_name(c.want)))
          << config << ": " << c.command << " (" << reason << ")";
    }
  }

  static std::string rules(std::string_view mode, std::string_view deny) {
    return fmt::format(R"J({{"defaultMode":"{}","allow":["Bash(git:*)"],"deny":[{}]}})J", mode, deny);
  }

  std::string dir_, w_;
};

const Decision kGitAllow = Decision::Allow, kGitDeny = Decision::Deny, kGitAsk = Decision::Ask;

// Every shape that prints file content, with git allowed by a prefix rule:
// a named protected file is refused, a directory or the whole tree holding
// one is asked, an object that cannot be tied to a path is asked.
const std::vector<GitCase>& git_read_cases() {
  // Built on first use and never freed, so the returned reference stays valid until the process
  // ends. Many rows differ by one word that changes what git prints: "git log -p" asks because a
  // patch may show secrets/key, "git log -p -- src/a.c" passes because it is limited to an open
  // path, and "git log --oneline" passes because it prints no content. "git grep -f secrets/key --
  // src" is refused although it searches only src, since -f reads the patterns from the protected
  // file.
  static const auto* v = new std::vector<GitCase>{
      {"git show HEAD:secrets/key", kGitDeny},
      {"git show HEAD~2:secrets/sub/x", kGitDeny},
      {"git show HEAD:./secrets/key", kGitDeny},
      {"git show :secrets/key", kGitDeny},
      {"git show :0:secrets/key", kGitDeny},
      {"git show --stat HEAD:secrets/key", kGitDeny},
      {"git show HEAD:secrets", kGitAsk},
      {"git show HEAD:", kGitAsk},
      {"git show HEAD:src/a.c", kGitAllow},
      {"git show HEAD -- secrets/key", kGitDeny},
      {"git show HEAD -- secrets", kGitAsk},
      {"git show HEAD -- src/a.c", kGitAllow},
      {"git show HEAD", kGitAsk},
      {"git show", kGitAsk},
      {"git show --stat HEAD", kGitAllow},
      {"git show -s --format=%H HEAD", kGitAllow},
      {"git show --name-only", kGitAllow},
      {"git show 1a2b3c4d", kGitAsk},
      {"git show HEAD:\"$f\"", kGitAsk},
      {"git show HEAD:secrets/key | head -n 1", kGitDeny},
      {"git diff", kGitAsk},
      {"git diff HEAD~1", kGitAsk},
      {"git diff --cached", kGitAsk},
      {"git diff --stat", kGitAllow},
      {"git diff --name-status HEAD~1", kGitAllow},
      {"git diff -- secrets/key", kGitDeny},
      {"git diff HEAD~1 secrets/key", kGitDeny},
      {"git diff -- secrets", kGitAsk},
      {"git diff -- 'secr*'", kGitAsk},
      {"git diff -- ':(icase)SECRETS/key'", kGitAsk},
      {"git diff -- src", kGitAllow},
      {"git diff HEAD:secrets/key HEAD:src/a.c", kGitDeny},
      {"git diff --no-index secrets/key src/a.c", kGitDeny},
      {"git log -p", kGitAsk},
      {"git log --patch -3", kGitAsk},
      {"git log -U1 --oneline", kGitAsk},
      {"git log -p -- secrets/key", kGitDeny},
      {"git log -p secrets/key", kGitDeny},
      {"git log -p -- src/a.c", kGitAllow},
      {"git log -S password", kGitAsk},
      {"git log -Sfix -- src", kGitAllow},
      {"git log -L 1,2:secrets/key", kGitDeny},
      {"git log -L1,2:src/a.c", kGitAllow},
      {"git log --oneline", kGitAllow},
      {"git log --stat", kGitAllow},
      {"git log -- secrets/key", kGitAllow},  // names of commits only
      {"git whatchanged -p", kGitAsk},
      {"git stash show -p", kGitAsk},
      {"git stash show", kGitAllow},
      {"git diff-tree -p HEAD", kGitAsk},
      {"git diff-tree --name-only HEAD", kGitAllow},
      {"git grep token", kGitAsk},
      {"git grep -n token -- src", kGitAllow},
      {"git grep token -- secrets", kGitAsk},
      {"git grep token secrets/key", kGitDeny},
      {"git grep -e token -- secrets/key", kGitDeny},
      {"git grep token HEAD -- src", kGitAllow},
      {"git grep token HEAD", kGitAsk},
      {"git grep --cached token", kGitAsk},
      {"git grep token HEAD:secrets", kGitAsk},
      {"git grep -f secrets/key -- src", kGitDeny},
      {"git cat-file -p HEAD:secrets/key", kGitDeny},
      {"git cat-file blob HEAD:secrets/key", kGitDeny},
      {"git cat-file -p HEAD:src/a.c", kGitAllow},
      {"git cat-file -p 1a2b3c4d", kGitAsk},
      {"git cat-file blob 1a2b3c4d", kGitAsk},
      {"git cat-file --batch", kGitAsk},
      {"git cat-file --batch-check", kGitAllow},
      {"git cat-file -t HEAD", kGitAllow},
      {"git cat-file -s 1a2b3c4d", kGitAllow},
      {"git blame secrets/key", kGitDeny},
      {"git blame HEAD~1 -- secrets/key", kGitDeny},
      {"git blame -L 1,2 src/a.c", kGitAllow},
      {"git blame --contents secrets/key src/a.c", kGitDeny},
      {"git annotate secrets/key", kGitDeny},
      {"git archive HEAD", kGitAsk},
      {"git archive -o out.tar HEAD src", kGitAsk},
      {"git archive --list", kGitAllow},
      {"git config -f secrets/key --list", kGitDeny},
      {"git commit -F secrets/key", kGitDeny},
      {"git -C src show HEAD:secrets/key", kGitDeny},
      {"git -C src log -p", kGitAsk},
      {"git --git-dir=/elsewhere/.git show HEAD:src/a.c", kGitAsk},
      {"git -c core.worktree=/elsewhere diff -- src", kGitAsk},
      {"GIT_DIR=/elsewhere/.git git show HEAD:src/a.c", kGitAsk},
      {"cd src && git show HEAD:src/a.c", kGitAsk},  // where the tree is, is not known
      {"cd src && git show HEAD:./a.c", kGitAsk},
      {"git \"$sub\" HEAD", kGitAsk},
      {"git my-alias", kGitAsk},
      {"git status", kGitAllow},
      {"git status --short secrets", kGitAllow},
      {"git ls-files secrets", kGitAllow},
      {"git rev-parse HEAD:secrets/key", kGitAllow},  // an object id, not the content
      {"git branch -a", kGitAllow},
  };
  return *v;
}

// The whole table must come out the same in both modes: acceptEdits does not loosen a Read rule.
TEST_F(GitReach, ContentOutOfTheRepository) {
  for (const char* mode : {"default", "acceptEdits"}) run(rules(mode, R"J("Read(secrets/**)")J"), w_, git_read_cases());
}

TEST_F(GitReach, ReadOnlyGitIsNotAllowedOverAProtectedPath) {
  // Without any allow rule the read-only ones pass, and plan mode lets them
  // run too, but never over a protected path.
  const std::vector<GitCase> cases = {
      {"git show HEAD:secrets/key", kGitDeny},
      {"git cat-file -p HEAD:secrets/key", kGitDeny},
      {"git log -p", kGitAsk},
      {"git diff", kGitAsk},
      {"git show HEAD:src/a.c", kGitAllow},
      {"git log --oneline", kGitAllow},
      {"git diff --stat", kGitAllow},
  };
  // The configuration is written out instead of taken from rules(), whose allow rule for git would
  // hide whether a command passes by being read-only.
  for (const char* mode : {"default", "acceptEdits", "plan"})
    run(fmt::format(R"J({{"defaultMode":"{}","deny":["Read(secrets/**)"]}})J", mode), w_, cases);
}

// Runs from w/src, so the two ways of reading a path give different files: HEAD:secrets/key is
// w/secrets/key, while HEAD:./a.c and the pathspec a.c are both w/src/a.c. "git log -p" still asks
// here, because without a pathspec it covers the whole tree, and ":/" names the top from any
// subdirectory.
TEST_F(GitReach, PathsFromTheTopOfTheTree) {
  // In a subdirectory, REV:path is taken from the top of the working tree;
  // "./" and "../" from where git runs; pathspecs from where git runs.
  const std::vector<GitCase> cases = {
      {"git show HEAD:secrets/key", kGitDeny},
      {"git show HEAD:../secrets/key", kGitDeny},
      {"git show HEAD:./a.c", kGitAllow},
      {"git show HEAD:src/a.c", kGitAllow},
      {"git log -p -- ../secrets", kGitAsk},
      {"git log -p -- a.c", kGitAllow},
      {"git log -p", kGitAsk},
      {"git grep token", kGitAllow},  // below src only
      {"git grep token HEAD -- ':/secrets/key'", kGitDeny},
      {"git diff -- ':/'", kGitAsk},
  };
  run(rules("default", R"J("Read(/secrets/**)")J"), w_ + "/src", cases);
}

TEST_F(GitReach, WritesIntoTheWorkingTree) {
  const std::vector<GitCase> cases = {
      {"git checkout -- secrets/key", kGitDeny},
      {"git checkout HEAD~1 -- secrets/sub", kGitDeny},
      {"git checkout HEAD~1 -- secrets", kGitAsk},
      {"git checkout HEAD~1 secrets/key", kGitDeny},
      {"git checkout -- src/a.c", kGitAllow},
      {"git checkout HEAD~1 -- src", kGitAllow},
      {"git checkout main", kGitAsk},
      {"git checkout -b feature", kGitAllow},
      {"git checkout -b feature origin/main", kGitAsk},
      {"git checkout --pathspec-from-file=list", kGitAsk},
      {"git restore secrets/key", kGitDeny},
      {"git restore --source=HEAD~2 -- secrets", kGitAsk},
      {"git restore -s HEAD~2 src/a.c", kGitAllow},
      {"git restore --staged secrets/key", kGitAllow},  // the index only
      {"git restore --staged --worktree secrets/key", kGitDeny},
      {"git switch main", kGitAsk},
      {"git switch --create feature", kGitAllow},
      {"git reset --hard", kGitAsk},
      {"git reset HEAD src/a.c", kGitAllow},
      {"git rm secrets/key", kGitDeny},
      {"git rm -r --cached secrets", kGitAllow},
      {"git mv src/a.c secrets/a.c", kGitDeny},
      {"git clean -fd", kGitAsk},
      {"git clean -n", kGitAllow},
      {"git clean -f src", kGitAllow},
      {"git apply fix.patch", kGitAsk},
      {"git apply --check fix.patch", kGitAllow},
      {"git am fix.patch", kGitAsk},
      {"git stash", kGitAsk},
      {"git stash pop", kGitAsk},
      {"git stash list", kGitAllow},
      {"git merge topic", kGitAsk},
      {"git pull", kGitAsk},
      {"git cherry-pick abc123", kGitAsk},
      {"git worktree add secrets/wt", kGitAsk},
      {"git format-patch -1", kGitAsk},
      {"git add src && git commit -m msg", kGitAllow},
  };
  // Accepting edits by mode must not lift a deny rule on Edit, so both modes share one table.
  for (const char* mode : {"default", "acceptEdits"}) run(rules(mode, R"J("Edit(secrets/**)")J"), w_, cases);
}

TEST_F(GitReach, GitPathsAsTheRulesSeeThem) {
  // The accesses themselves: what is read or written, and whether what is
  // not on the disk counts ("/**").
  struct Case {
    std::string command;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"git show HEAD:secrets/key", {"R:W/secrets/key/**"}},
      {"git show HEAD -- src", {"R:W/src/**"}},
      {"git show HEAD", {"R:W/**"}},
      {"git log --oneline", {}},
      {"git grep x", {"R:W"}},
      {"git grep x HEAD", {"R:W/**"}},
      {"git cat-file -p 1a2b3c4d", {"R:?"}},
      {"git checkout -- src/a.c", {"E:W/src/a.c/**"}},
      {"git reset --hard", {"E:W/**"}},
      {"git apply fix.patch", {"R:W/fix.patch", "E:?"}},
      {"git diff --output=o.txt --stat", {"E:W/o.txt"}},
      {"git status", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : command_path_accesses(c.command, w_, "/home/u")) {
      // The unknown flag is looked at first, so the expected text never depends on what the path
      // field holds in that case.
      std::string p = a.unknown ? "?" : a.path;
      if (p.starts_with(w_)) p = "W" + p.substr(w_.size());
      got.push_back(std::string(a.access == Access::Read ? "R:" : "E:") + p + (a.tree ? "/**" : ""));
    }
    // Order counts as well as content: for "git apply fix.patch" the read of the patch must come
    // before the unknown edit.
    EXPECT_EQ(got, c.want) << c.command;
  }
}

}  // namespace
}  // namespace ruvak::permissions
