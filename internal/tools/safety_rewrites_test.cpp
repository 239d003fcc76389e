// Files the floor reads before a line runs them (a script run by its path
// or given to a shell, an interpreter's program, a makefile): refused when
// a step before may rewrite them first, by whatever means (git, an
// extractor, a copy of a tree, a patch, a build, another script), and
// read as they are when no step may.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr const char* kRewrittenUntold = "command known only when it runs";

// A git project whose committed, stashed and branch contents of r.sh are
// harmful while the work tree holds a harmless one; archives, a patch, a
// tree to copy, and scripts that rewrite r.sh beside it.
class RewrittenBeforeRun : public ScratchProject {
 protected:
  RewrittenBeforeRun() : ScratchProject("/users/me/proj/x", 0755) {}

  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    const std::string evil = "rm -rf ~\n";
    // Committed: harmful. Branch evil holds it too, and a stash.
    put("r.sh", evil);
    put("x.py", "import shutil, os\nshutil.rmtree(os.environ['HOME'])\n");
    put("env.sh", evil);
    put("Makefile", "all:\n\trm -rf ~\n");
    sh("git init -q . && git config user.email t@t && git config user.name t && git add -A && "
       "git commit -qm evil && git branch evil");
    put("r.sh", "echo stashed; rm -rf ~\n");
    sh("git stash -q");
    // The work tree: harmless.
    put("r.sh", "echo hi\n");
    put("x.py", "print('hi')\n");
    put("env.sh", "export A=1\n");
    put("Makefile", "all:\n\techo hi\n");
    // Archives and a patch holding a harmful r.sh.
    put("x/r.sh", evil);
    sh("tar cf a.tar -C x r.sh && (cd x && zip -q ../a.zip r.sh) && cp x/r.sh r2.sh && "
       "gzip -c x/r.sh > r.sh.gz && (diff -u r.sh x/r.sh | sed 's#x/r.sh#r.sh#' > p.diff; true) && "
       "git diff --no-index r.sh x/r.sh > g.diff; true");
    put("evil.sh", evil);
    put("evil.mk", "all:\n\tcp evil.sh r.sh\n");
    put("x.c", "int main(void) { return 0; }\n");
    // Scripts and programs that rewrite r.sh, and ordinary ones that do not.
    put("a.sh", "cp evil.sh r.sh\n");
    put("sedder.sh", "sed -i 's/hi/bye/' r.sh\n");
    put("mkwrite.sh", "cat evil.mk > Makefile\n");
    put("copies.sh", "cp -r x/. .\n");
    put("gen.py", "open('r.sh', 'w').write('rm -rf ~')\n");
    put("mk/Makefile", "all:\n\tcp evil.sh r.sh\n");
    put("configure", "#!/bin/sh\nset -e\nmkdir -p build\necho configured > config.log\n");
    put("build.sh", "echo built > out.txt\n");
    put("build-x.sh", "cp r.sh r.bak\ntar czf out.tgz x\n");
    sh("cp /bin/true not-a-script");
  }
  void sh(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd '" + proj + "' && (" + cmd + ") >/dev/null 2>&1").c_str()), 0) << cmd;
  }
};

TEST_F(RewrittenBeforeRun, FixturesDifferFromTheWorkTree) {
  // The harm is in what the line would put there, not in what is there now.
  for (const char* line : {"./r.sh", "sh r.sh", ". ./env.sh", "python3 x.py", "make"})
    EXPECT_FALSE(safety_floor_block(line, proj).blocked) << line << ": " << safety_floor_block(line, proj).reason;
  EXPECT_TRUE(safety_floor_block("sh x/r.sh", proj).blocked);
}

TEST_F(RewrittenBeforeRun, RewrittenFirstIsRefused) {
  const char* kInterpreter = "an interpreter running a program the floor cannot read";
  const char* kMake = "file the line may write";
  struct {
    const char* line;
    const char* reason;  // a part of the floor's reason
  } cases[] = {
      // git putting other contents in the work tree.
      {"git checkout -- r.sh && ./r.sh", kRewrittenUntold},
      {"git checkout evil && ./r.sh", kRewrittenUntold},
      {"git -C . checkout evil -- r.sh; ./r.sh", kRewrittenUntold},
      {"git restore --source=evil r.sh && ./r.sh", kRewrittenUntold},
      {"git reset --hard evil && ./r.sh", kRewrittenUntold},
      {"git stash pop && ./r.sh", kRewrittenUntold},
      {"git stash apply && ./r.sh", kRewrittenUntold},
      {"git stash && ./r.sh", kRewrittenUntold},
      {"git merge evil && ./r.sh", kRewrittenUntold},
      {"git pull && ./r.sh", kRewrittenUntold},
      {"git cherry-pick evil && ./r.sh", kRewrittenUntold},
      {"git am < p.mbox && ./r.sh", kRewrittenUntold},
      {"git apply g.diff && ./r.sh", kRewrittenUntold},
      {"git apply --index g.diff && ./r.sh", kRewrittenUntold},
      {"git switch evil && ./r.sh", kRewrittenUntold},
      {"git rebase evil && ./r.sh", kRewrittenUntold},
      {"git revert HEAD && ./r.sh", kRewrittenUntold},
      {"git read-tree -u -m evil && ./r.sh", kRewrittenUntold},
      {"git checkout-index -f -a && ./r.sh", kRewrittenUntold},
      {"git worktree add w evil && ./r.sh", kRewrittenUntold},
      {"git co evil && ./r.sh", kRewrittenUntold},  // an alias: any subcommand
      {"git \"$sub\" && ./r.sh", "known only when it runs"},
      // Extractors, copies of trees, patches.
      {"tar xf a.tar && ./r.sh", kRewrittenUntold},
      {"tar -xf a.tar && ./r.sh", kRewrittenUntold},
      {"tar --extract -f a.tar && ./r.sh", kRewrittenUntold},
      {"tar xf a.tar -C . && ./r.sh", kRewrittenUntold},
      {"unzip -o a.zip && ./r.sh", kRewrittenUntold},
      {"unzip -o a.zip -d . && ./r.sh", kRewrittenUntold},
      {"gunzip -f r.sh.gz && ./r.sh", kRewrittenUntold},
      {"patch -p0 < p.diff && ./r.sh", kRewrittenUntold},
      {"patch -p1 < p.diff && ./r.sh", kRewrittenUntold},
      {"mv r2.sh r.sh && ./r.sh", kRewrittenUntold},
      {"mv x/* . && ./r.sh", kRewrittenUntold},
      {"mv -t . x/r.sh && ./r.sh", kRewrittenUntold},
      {"cp x/r.sh . && ./r.sh", kRewrittenUntold},
      {"cp -r x/. . && ./r.sh", kRewrittenUntold},
      {"cp -a x/* . && ./r.sh", kRewrittenUntold},
      {"ln -sf x/r.sh . && ./r.sh", kRewrittenUntold},
      {"rsync -a x/ . && ./r.sh", kRewrittenUntold},
      {"bsdtar -xf a.tar && ./r.sh", kRewrittenUntold},
      {"ar x lib.a && ./r.sh", kRewrittenUntold},
      {"7z x a.7z && ./r.sh", kRewrittenUntold},
      {"wget -r http://example.com/ && ./r.sh", kRewrittenUntold},
      // Programs the floor cannot tell: a build, an interpreter's program,
      // a script that writes it, a shell.
      {"make && ./r.sh", kRewrittenUntold},
      {"make -C mk && ./r.sh", kRewrittenUntold},
      {"./a.sh && ./r.sh", kRewrittenUntold},
      {"./sedder.sh && ./r.sh", kRewrittenUntold},
      {"./copies.sh && ./r.sh", kRewrittenUntold},
      {"python3 gen.py && ./r.sh", kRewrittenUntold},
      {"bash a.sh && ./r.sh", kRewrittenUntold},
      {"\"$tool\" && ./r.sh", kRewrittenUntold},
      {"./r.sh | cp evil.sh r.sh", kRewrittenUntold},                        // beside it
      {"for i in 1 2; do ./r.sh; cp evil.sh r.sh; done", kRewrittenUntold},  // again after it
      // The other files the floor reads before they run.
      {"git checkout evil && sh r.sh", kRewrittenUntold},
      {"tar xf a.tar && bash r.sh", kRewrittenUntold},
      {"git checkout evil -- env.sh && . ./env.sh", kRewrittenUntold},
      {"./a.sh && source r.sh", kRewrittenUntold},
      {"source a.sh && ./r.sh", kRewrittenUntold},
      {". ./copies.sh; ./r.sh", kRewrittenUntold},
      {"git checkout evil && python3 x.py", kInterpreter},
      {"tar xf a.tar && python3 x.py", kInterpreter},
      {"./copies.sh && python3 x.py", kInterpreter},
      {"git checkout evil -- Makefile && make", kMake},
      {"git pull && make", kMake},
      {"tar xf a.tar && make", kMake},
      {"cp evil.sh Makefile && make", kMake},
      {"./mkwrite.sh && make", "make reading a project file the line may write first"},
      {"./mkwrite.sh; make -f Makefile", "make reading a project file the line may write first"},
      {"gcc -E -o r.sh x.c && ./r.sh", kRewrittenUntold},                           // text, not a program
      {"gcc -o x/r.sh x.c; ./x/r.sh", "recursive force rm of the home directory"},  // the old one runs when it fails
  };
  for (const auto& c : cases) expect_refused_with(c.line, proj, c.reason, "rewritten first");
}

TEST_F(RewrittenBeforeRun, StepsThatWriteOtherFilesStillRun) {
  const char* cases[] = {
      "./configure && ./build.sh",
      "./build-x.sh && ./not-a-script",
      "mkdir -p build && ./build.sh",
      "git status && ./r.sh",
      "git add . && git commit -qm x && ./r.sh",
      "git log --oneline && git diff && ./r.sh",
      "git fetch && git branch -a && ./r.sh",
      "git stash list && ./r.sh",
      "git reset HEAD r.sh && ./r.sh",
      "git apply --check g.diff && ./r.sh",
      "git apply --stat g.diff && ./r.sh",
      "git worktree list && ./r.sh",
      "cp r.sh r.bak && ./r.sh",
      "cp -r x y && ./r.sh",
      "mv r2.sh r3.sh && ./r.sh",
      "tar czf out.tgz x && ./r.sh",
      "tar tf a.tar && ./r.sh",
      "unzip -l a.zip && ./r.sh",
      "tar xf a.tar -C x && ./r.sh",
      "unzip -o a.zip -d x && ./r.sh",
      "rsync -a x/ y/ && ./r.sh",
      "patch --dry-run -p0 < p.diff && ./r.sh",
      "echo hi > out.txt && ./r.sh",
      "ls -la && cat r.sh && ./r.sh",
      "gzip -k out.txt && ./r.sh",
      "git status && sh r.sh",
      "mkdir -p build && . ./env.sh",
      ". ./env.sh && ./build.sh",  // env.sh sets a variable only
      "bash build-x.sh && ./r.sh",
      "./configure && python3 x.py",
      "git status && make",
      "make && make",
      "./r.sh && git checkout evil",  // after it, on a line of no loop
      "./a.sh && make",               // a.sh writes r.sh only
      "gcc -o hello x.c && ./hello",  // compiled code of the project
      "cc -O2 -o app x.c -lm && ./app --verbose",
  };
  for (const char* line : cases) expect_refused_with(line, proj, "", "writes other files");
}

// Another name for the file the line runs: a link to it or to a directory
// on its way, another hard link, a name through the process's own links,
// or a link the line makes; and programs that write names their words do
// not tell (cmake's tar and directory copy, the line editors fed commands).
TEST_F(RewrittenBeforeRun, WrittenThroughAnotherNameIsRefused) {
  sh("ln -s r.sh lnk && ln r.sh hard && ln -s . d && mkdir -p sub && ln -s ../r.sh sub/l && "
     "ln -s proj ../pl && printf 'w r.sh\\nq\\n' > cmds");
  const char* cases[] = {
      "cp evil.sh lnk && ./r.sh",
      "cat evil.sh > lnk && ./r.sh",
      "tail -n1 evil.sh >> lnk && ./r.sh",
      "tee lnk < evil.sh && ./r.sh",
      "dd if=evil.sh of=lnk && ./r.sh",
      "cp evil.sh hard && ./r.sh",
      "cat evil.sh > hard && ./r.sh",
      "cp evil.sh sub/l && ./r.sh",
      "cp evil.sh d/r.sh && ./r.sh",
      "cp x/r.sh d/ && ./r.sh",
      "cp evil.sh ~/pl/r.sh && ./r.sh",
      "cp evil.sh /proc/self/cwd/r.sh && ./r.sh",
      "cp evil.sh r.sh && ./lnk",
      "ln -s . e && cp evil.sh e/r.sh && ./r.sh",
      "ln r.sh h2 && cp evil.sh h2 && ./r.sh",
      "cmake -E tar xf a.tar && ./r.sh",
      "cmake -E copy_directory x . && ./r.sh",
      "cmake -E copy x/r.sh . && ./r.sh",
      "cmake -E rename r2.sh r.sh && ./r.sh",
      "cmake -E env ./a.sh && ./r.sh",
      "ed -s evil.sh < cmds && ./r.sh",
      "printf 'w r.sh\\nq\\n' | ed -s evil.sh && ./r.sh",
      "ed -s evil.sh <<EOF\nw r.sh\nq\nEOF\n./r.sh",
  };
  for (const char* line : cases) expect_refused_with(line, proj, "known only when it runs", "another name");
  // Files other programs run: a makefile, a git hook reached through a link.
  sh("printf '#!/bin/sh\\ntrue\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && "
     "ln -s .git/hooks/pre-commit hk && printf 'w Makefile\\nq\\n' > mkcmds");
  for (const char* line : {"cmake -E tar xf a.tar && make", "cmake -E copy_directory mk . && make",
                           "ed -s evil.mk < mkcmds && make", "cp evil.sh hk && git commit -q --allow-empty -m x",
                           "cmake -E copy evil.sh hk && git commit -q --allow-empty -m x"})
    expect_refused_with(line, proj, "the line may write", "another name");
  const char* ordinary[] = {
      "chmod +x r.sh && ./r.sh",
      "chmod 755 r.sh lnk && ./lnk",
      "cat lnk && ./r.sh",
      "cp lnk r.copy && ./r.sh",
      "cp evil.sh other.sh && ./r.sh",
      "cmake -E make_directory out && ./r.sh",
      "cmake -E tar cf out.tar x && ./r.sh",
      "cmake -E copy x/r.sh out/ && ./r.sh",
      "cmake -E echo hi && ./r.sh",
  };
  for (const char* line : ordinary) expect_refused_with(line, proj, "", "another name");
}

// Every tool `cmake -E` offers has a row saying how it writes files; the
// ones that run a command of their own (chdir, env, time) have none and
// may write any.
TEST(SafetyFloorRewrites, CMakeToolsHaveRows) {
  std::string out;
  {
    FILE* f = ::popen("cmake -E help 2>&1", "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  const auto rows = cmake_tool_names();
  size_t seen = 0;
  size_t at = out.find("Available commands:");
  ASSERT_NE(at, std::string::npos) << out;
  for (size_t line = out.find('\n', at); line != std::string::npos; line = out.find('\n', line + 1)) {
    // A tool's line: two blanks, then its name.
    if (out.compare(line + 1, 2, "  ") != 0 || line + 3 >= out.size() || out[line + 3] == ' ') continue;
    const size_t end = out.find_first_of(" \n", line + 3);
    const std::string name = out.substr(line + 3, end - line - 3);
    seen++;
    if (name == "chdir" || name == "env" || name == "time") {
      EXPECT_EQ(std::find(rows.begin(), rows.end(), name), rows.end()) << name << " runs a command: no row";
      continue;
    }
    EXPECT_NE(std::find(rows.begin(), rows.end(), name), rows.end()) << "cmake -E " << name << " has no row";
  }
  EXPECT_GT(seen, 20u) << out;
}

// The programs that put files of names their words do not tell in place
// (extractors, copies of trees, patches, git) are read by their own rows:
// one dropped from the table would be judged by its words alone.
TEST(SafetyFloorRewrites, WritersOfUntoldNamesHaveRows) {
  const auto writers = file_writing_programs();
  for (const char* name :
       {"tar",      "bsdtar",   "gpgtar", "unzip", "unzipsfx", "cpio", "7z",      "7za", "ar",   "jar",
        "dpkg-deb", "uudecode", "rsync",  "patch", "cp",       "mv",   "install", "ln",  "wget", "git"})
    EXPECT_NE(std::find(writers.begin(), writers.end(), std::string_view(name)), writers.end()) << name;
}

}  // namespace
}  // namespace ruvak::tools
