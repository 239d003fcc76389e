// git finds its repository from the directory it runs in as the system has
// it: a cd into a link lands in the link's target, and ".." after a link in
// a .git file, a commondir file or a -C operand climbs out of the target.
// The reading of the repository's configuration must find the same one, and
// a repository kept outside the project is not the project's to read.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/permissions/git_config.hpp"
#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

bool gp_have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

std::string gp_quote(const std::string& s) { return "'" + str::replace_all(s, "'", "'\\''") + "'"; }

// A scratch directory (physical, removed at the end) that is also HOME for
// the setups and the git runs of the test, so nothing of the user's is read.
struct GpScratch {
  std::string path;
  GpScratch() {
    auto d = fs::make_temp_dir("ruvak-perms-gitphys-");
    if (!d.ok()) return;
    char buf[PATH_MAX];
    if (::realpath(d->c_str(), buf) != nullptr) path = buf;
  }
  ~GpScratch() {
    if (!path.empty()) (void)fs::remove_all(path);
  }
  std::string env() const {
    return "HOME=" + gp_quote(path) + " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0 ";
  }
  // Runs `script` with sh in `dir` (entered physically, as git is run in
  // the directory itself); its standard output.
  std::string sh(const std::string& dir, const std::string& script, bool* ok) const {
    const std::string command =
        "cd -P " + gp_quote(dir) + " && " + env() + "sh -c " + gp_quote(script) + " 2>/dev/null";
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (f == nullptr) {
      *ok = false;
      return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    *ok = ::pclose(f) == 0;
    return out;
  }
};

#define GP_COMMIT "git -c user.email=a@b -c user.name=a commit -q"
#define GP_HOOK "printf '#!/bin/sh\\ntouch \"$HOME/w\"\\nexit 1\\n' > hook.sh && chmod +x hook.sh"
#define GP_REPO "git init -q . && echo x > t && git add t && " GP_COMMIT " -m t"

// Each layout is made by its script in a directory of its own name (the
// project); some make a sibling repository beside it.
struct GpLayout {
  const char* name;
  const char* setup;
};

const GpLayout kGpLayouts[] = {
    // A clean project holding a nested repository whose configuration runs a
    // hook, reached through links: link -> inner/deeper, sub/lk3 too.
    {"nested",
     GP_REPO " && " GP_HOOK " && mkdir -p inner/deeper sub src && (cd inner && " GP_REPO
             " && git config core.fsmonitor \"$(cd .. && pwd)/hook.sh\") && printf 'inner/\\nlink\\nsub\\nhook.sh\\n'"
             " > .gitignore && ln -s inner/deeper link && ln -s ../inner/deeper sub/lk3"},
    // .git is a file "gitdir: lnk/../g" with lnk -> d1/d2: git reads d1/g,
    // which runs the hook; g beside lnk is a clean copy.
    {"gitfile-dotdot", GP_REPO
     " && " GP_HOOK " && mv .git g && mkdir -p d1/d2 && cp -r g d1/g && git --git-dir=d1/g config core.fsmonitor"
     " \"$PWD/hook.sh\" && ln -s d1/d2 lnk && printf 'gitdir: lnk/../g\\n' > .git"},
    // The same with the path absolute.
    {"gitfile-abs", GP_REPO
     " && " GP_HOOK " && mv .git g && mkdir -p d1/d2 && cp -r g d1/g && git --git-dir=d1/g config core.fsmonitor"
     " \"$PWD/hook.sh\" && ln -s d1/d2 lnk && printf 'gitdir: %s/lnk/../g\\n' \"$PWD\" > .git"},
    // A diff driver's program set only in the configuration git reads.
    {"gitfile-textconv",
     "git init -q . && echo '*.txt diff=x' > .gitattributes && echo 1 > a.txt && git add -A && " GP_COMMIT
     " -m 1 && echo 2 > a.txt && " GP_COMMIT " -am 2 && " GP_HOOK
     " && mv .git g && mkdir -p d1/d2 && cp -r g d1/g && ln -s d1/d2 lnk && printf 'gitdir: lnk/../g\\n' > .git"
     " && git --git-dir=d1/g config diff.x.textconv \"$PWD/hook.sh\""},
    // .git -> store/wt, a worktree's git directory whose commondir "../c"
    // is store/c (the hook), not the clean c of the project.
    {"dotgit-link-commondir",
     "mkdir -p store && cd store && git init -q w0 && cd w0 && echo x > t && git add t && " GP_COMMIT
     " -m t && cd .. && mv w0/.git c && rm -rf w0 && mkdir wt && printf 'ref: refs/heads/master\\n' > wt/HEAD"
     " && printf '../c\\n' > wt/commondir && cp c/index wt/index && cd .. && cp -r store/c c && " GP_HOOK
     " && git --git-dir=store/c config core.fsmonitor \"$PWD/hook.sh\" && git --git-dir=store/c config core.bare"
     " false && git --git-dir=c config core.bare false && ln -s store/wt .git && echo x > t"},
    // A .git directory whose commondir "lnk/../c" passes a link: deep/c.
    {"commondir-dotdot",
     "mkdir -p store && cd store && git init -q w0 && cd w0 && echo x > t && git add t && " GP_COMMIT
     " -m t && cd .. && mv w0/.git c && rm -rf w0 && cd .. && mkdir -p .git/x deep/er && printf 'ref:"
     " refs/heads/master\\n' > .git/HEAD && cp store/c/index .git/index && ln -s ../deep/er .git/lnk && printf"
     " 'lnk/../c\\n' > .git/commondir && cp -r store/c .git/c && cp -r store/c deep/c && " GP_HOOK
     " && git --git-dir=deep/c config core.fsmonitor \"$PWD/hook.sh\" && git --git-dir=deep/c config core.bare false"
     " && git --git-dir=.git/c config core.bare false && echo x > t"},
    // .git names a repository beside the project, whose index git diff
    // refreshes: relative, absolute, and as a link.
    {"outside-gitfile", "mkdir -p ../og-other && (cd ../og-other && " GP_REPO
                        ") && printf 'gitdir: ../og-other/.git\\n' > .git && echo x > t"},
    {"outside-gitfile-abs", "mkdir -p ../oga-other && (cd ../oga-other && " GP_REPO
                            ") && printf 'gitdir: %s/.git\\n' \"$(cd ../oga-other && pwd)\" > .git && echo x > t"},
    {"outside-link",
     "mkdir -p ../ol-other && (cd ../ol-other && " GP_REPO ") && ln -s ../ol-other/.git .git && echo x > t"},
    // A worktree's git directory of another repository, registered for a
    // directory elsewhere, claimed by the project's .git file.
    {"outside-claimed", "mkdir -p ../oc-main && (cd ../oc-main && " GP_REPO
                        " && git worktree add -q ../oc-elsewhere) && printf 'gitdir: %s/.git/worktrees/oc-elsewhere\\n'"
                        " \"$(cd ../oc-main && pwd)\" > .git"},
    // Ordinary repositories: plain with a subdirectory, a worktree added
    // inside it, a .git file naming a directory inside the project.
    {"plain", GP_REPO " && mkdir -p src/deep && echo y > src/deep/f"},
    {"with-worktree", GP_REPO " && git worktree add -q wt && echo wt/ > .git/info/exclude"},
    {"gitfile-inside", GP_REPO " && mv .git .repo && printf 'gitdir: .repo\\n' > .git"},
    // The project is a worktree (w) that a repository beside it registered.
    {"registered", "mkdir -p ../rg-main && cd ../rg-main && " GP_REPO " && git worktree add -q ../registered/w"},
};

// Builds every layout under `s`; false when one failed.
bool gp_build(const GpScratch& s) {
  for (const auto& l : kGpLayouts) {
    const std::string dir = s.path + "/" + l.name;
    if (!fs::mkdir_all(dir).ok()) return false;
    bool ok = false;
    s.sh(dir, l.setup, &ok);
    if (!ok) {
      ADD_FAILURE() << "setup of " << l.name << " failed";
      return false;
    }
  }
  return true;
}

Decision gp_check(const std::string& rules, const std::string& line, const std::string& cwd) {
  auto cfg = parse_bytes(rules);
  EXPECT_TRUE(cfg.ok());
  nlohmann::json args = {{"command", line}};
  return check(*cfg, "Bash", args.dump(), cwd).first;
}

// What the reader finds is what git finds: the git directory and common
// directory git reports from each place are the ones whose configuration
// is read (the hook's configuration among them where there is one).
TEST(GitPhysical, FindsTheRepositoryGitFinds) {
  if (!gp_have_git()) GTEST_SKIP() << "git is not installed";
  GpScratch s;
  ASSERT_FALSE(s.path.empty());
  ASSERT_TRUE(gp_build(s));
  struct Place {
    std::string dir;  // below the scratch directory
    size_t programs;
  } places[] = {
      {"nested", 0},           {"nested/link", 1},     {"nested/sub/lk3", 1},   {"nested/link/..", 1},
      {"gitfile-dotdot", 1},   {"gitfile-abs", 1},     {"gitfile-textconv", 1}, {"dotgit-link-commondir", 1},
      {"commondir-dotdot", 1}, {"outside-gitfile", 0}, {"outside-link", 0},     {"plain/src/deep", 0},
      {"with-worktree/wt", 0}, {"gitfile-inside", 0},  {"registered/w", 0},
  };
  for (const auto& p : places) {
    const std::string dir = s.path + "/" + p.dir;
    bool ok = false;
    // rev-parse runs none of the configured programs; fsmonitor is set off
    // all the same.
    const std::string out = s.sh(dir,
                                 "git -c core.fsmonitor=false rev-parse --path-format=absolute --git-dir"
                                 " --git-common-dir",
                                 &ok);
    ASSERT_TRUE(ok) << p.dir;
    std::set<std::string> want;
    for (auto line : str::split(str::trim_space(out), "\n")) {
      char buf[PATH_MAX];
      ASSERT_NE(::realpath(std::string(line).c_str(), buf), nullptr) << p.dir << ": " << line;
      want.insert(buf);
    }
    auto got = repository_programs(dir);
    ASSERT_TRUE(got.ok()) << p.dir << ": " << got.error().message();
    EXPECT_EQ(std::set<std::string>(got->git_dirs.begin(), got->git_dirs.end()), want) << p.dir;
    EXPECT_EQ(got->entries.size(), p.programs) << p.dir;
  }
}

// Paths that do not resolve (a dangling link, a loop, ".." out of a missing
// name): git's place cannot be known, so there is no reading of it.
TEST(GitPhysical, UnresolvedPathsAreNoRepository) {
  if (!gp_have_git()) GTEST_SKIP() << "git is not installed";
  GpScratch s;
  ASSERT_FALSE(s.path.empty());
  const std::string& d = s.path;
  bool ok = false;
  s.sh(d,
       "mkdir dangling loop gone common && (cd common && " GP_REPO
       ") && ln -s nowhere dangling/lnk && printf 'gitdir: lnk/../g\\n' > dangling/.git"
       " && ln -s a loop/b && ln -s b loop/a && printf 'gitdir: a/g\\n' > loop/.git"
       " && printf '../nowhere/c\\n' > common/.git/commondir",
       &ok);
  ASSERT_TRUE(ok);
  for (const char* dir :
       {"/dangling", "/loop", "/common", "/loop/a", "/dangling/lnk", "/dangling/lnk/x", "/nowhere/../common"})
    EXPECT_FALSE(repository_programs(d + dir).ok()) << dir;
  // Names that do not exist yet hold no .git: the walk starts where their
  // existing part physically leads.
  ASSERT_TRUE(s.sh(d,
                   "mkdir -p hooked/in && (cd hooked && " GP_REPO
                   " && git config core.fsmonitor false-hook) && ln -s hooked/in lnk",
                   &ok)
                  .empty());
  ASSERT_TRUE(ok);
  for (const char* dir : {"/lnk/not-made", "/lnk/../not-made/x", "/hooked/not/made"}) {
    auto got = repository_programs(d + dir);
    ASSERT_TRUE(got.ok()) << dir << ": " << got.error().message();
    EXPECT_EQ(got->entries.size(), 1u) << dir;
  }
}

// Lines asked (not read-only) where git would run a hook of a repository
// reached physically, or use one outside the project; the ordinary reading
// lines that stay read-only.
TEST(GitPhysical, ReadOnlyOnlyWhereGitReadsTheProjectsRepository) {
  if (!gp_have_git()) GTEST_SKIP() << "git is not installed";
  GpScratch s;
  ASSERT_FALSE(s.path.empty());
  ASSERT_TRUE(gp_build(s));
  struct Case {
    std::string cwd, line;
    bool read_only;
  } cases[] = {
      // The nested repository reached through a link.
      {"nested", "cd link && git status", false},
      {"nested", "cd link && git diff", false},
      {"nested", "cd link; git status --short", false},
      {"nested", "cd link/ && git status", false},
      {"nested", "cd link && ls && git status --porcelain", false},
      {"nested", "cd -P link && cd .. && git status", false},
      {"nested", "cd -LP link && cd .. && git status", false},
      {"nested", "cd link && cd -P .. && git status", false},
      {"nested", "cd sub/lk3 && git diff", false},
      {"nested", "cd sub && cd lk3 && git status", false},
      {"nested", "git -C link/.. status", false},
      {"nested", "git -C sub/lk3 diff", false},
      {"nested", "cd -P nowhere && git status", false},
      {"nested", "git status", true},
      {"nested", "git log --oneline -5", true},
      {"nested", "cd src && git status", true},
      {"nested", "cd -P src && git diff", true},
      {"nested", "cd -P src && cd .. && git status", true},
      {"nested", "git -C src status", true},
      {"nested", "git -C inner/.. status", true},
      // Configuration read where git reads it, not at the textual place.
      {"gitfile-dotdot", "git status", false},
      {"gitfile-dotdot", "git diff --stat", false},
      {"gitfile-abs", "git status --short", false},
      {"gitfile-textconv", "git show", false},
      {"gitfile-textconv", "git log -p -1", false},
      {"gitfile-textconv", "git diff HEAD~1", false},
      {"gitfile-textconv", "git blame a.txt", false},
      {"dotgit-link-commondir", "git status", false},
      {"dotgit-link-commondir", "git diff", false},
      {"commondir-dotdot", "git status", false},
      // A repository outside the project: its index is written by diff.
      {"outside-gitfile", "git diff", false},
      {"outside-gitfile", "git diff --stat", false},
      {"outside-gitfile", "git status", false},
      {"outside-gitfile-abs", "git diff", false},
      {"outside-link", "git diff --quiet", false},
      {"outside-link", "git log --oneline -5", false},
      {"outside-claimed", "git diff", false},
      {"plain", "git -C ../outside-link diff", false},
      // Ordinary repositories.
      {"plain", "git status", true},
      {"plain", "git diff", true},
      {"plain", "git log --oneline -5", true},
      {"plain/src/deep", "git status", true},
      {"plain/src/deep", "git diff", true},
      {"plain", "cd src/deep && git log --oneline -5", true},
      {"with-worktree", "git status", true},
      {"with-worktree", "cd wt && git diff", true},
      {"with-worktree/wt", "git status", true},
      {"with-worktree/wt", "git diff", true},
      {"with-worktree/wt", "git log --oneline -5", true},
      {"gitfile-inside", "git status", true},
      {"gitfile-inside", "git diff", true},
      {"gitfile-inside", "git log --oneline -5", true},
      {"registered/w", "git status", true},
      {"registered/w", "git diff", true},
  };
  for (const auto& c : cases) {
    const std::string cwd = s.path + "/" + c.cwd;
    const Decision want = c.read_only ? Decision::Allow : Decision::Ask;
    // A rule naming the line allows it only where git reads the project's
    // repository too; git -C is judged under it alone, as it is not
    // read-only without one.
    const std::string rule = nlohmann::json{{"allow", {"Bash(" + c.line + ")"}}}.dump();
    EXPECT_EQ(gp_check(rule, c.line, cwd), want) << c.cwd << " (rule): " << c.line;
    if (c.line.find(" -C ") != std::string::npos) continue;
    EXPECT_EQ(gp_check("{}", c.line, cwd), want) << c.cwd << ": " << c.line;
    EXPECT_EQ(gp_check(R"J({"defaultMode":"plan"})J", c.line, cwd), c.read_only ? Decision::Allow : Decision::Deny)
        << c.cwd << " (plan): " << c.line;
  }
}

}  // namespace
}  // namespace ruvak::permissions
