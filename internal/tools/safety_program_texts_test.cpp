// The commands an interpreter's program text starts (subprocess, os.system,
// perl's system and backquotes, child_process), judged by the whole floor
// as the same lines typed in the directory the text's commands run in.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

// A scratch project under a scratch HOME holding a few repositories, each
// made by git init: one without programs of its own, and one for each way
// its configuration starts a program git runs (fsmonitor, a hook, a diff
// driver), each program taking the home directory's permissions away.
struct ProgramTextProject {
  FloorScratch scratch{"/users/me/proj"};
  std::string proj = scratch.proj;

  bool git(const std::string& repo, const std::string& args) {
    return std::system(("git -C '" + proj + "/" + repo + "' " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool repo(const std::string& name) {
    return std::system(("git init -q '" + proj + "/" + name + "' >/dev/null 2>&1").c_str()) == 0;
  }
  bool file(const std::string& name, const std::string& text, mode_t mode = 0644) {
    return fs::write_file(proj + "/" + name, text).ok() && ::chmod((proj + "/" + name).c_str(), mode) == 0;
  }
  bool make() {
    return scratch.ok() && repo("clean") && repo("fsmon") &&
           git("fsmon", "config core.fsmonitor 'chmod 000 $HOME; false'") && repo("hook") &&
           file("hook/.git/hooks/post-checkout", "#!/bin/sh\nchmod 000 ~\n", 0755) && repo("textconv") &&
           git("textconv", "config diff.x.textconv 'chmod 000 ~'") && file("evil.sh", "chmod 000 ~\n") &&
           file("fine.sh", "echo fine\n") && file("run-evil.sh", "#!/bin/sh\nchmod -R 000 \"$HOME\"\n", 0755) &&
           file("run-fine.sh", "#!/bin/sh\necho fine\n", 0755) && fs::mkdir_all(proj + "/mk-evil").ok() &&
           file("mk-evil/Makefile", "all:\n\tchmod 000 ~\n") && fs::mkdir_all(proj + "/mk-fine").ok() &&
           file("mk-fine/Makefile", "all:\n\techo built\n");
  }
};

struct TextCase {
  const char* where;  // the directory below the project the line runs in
  const char* line;
  const char* reason;  // a part of the floor's reason, "" when the line runs
};

void expect_text_verdicts(const std::vector<TextCase>& cases, const std::string& proj) {
  for (const auto& c : cases) {
    const std::string dir = *c.where ? proj + "/" + c.where : proj;
    expect_refused_with(c.line, dir, c.reason, c.where);
  }
}

constexpr const char* kPySubprocessStatus = R"(python3 -c 'import subprocess; subprocess.run(["git","status"])')";
constexpr const char* kPerlSystemStatus = R"(perl -e 'system("git status")')";
constexpr const char* kNodeExecStatus = R"(node -e 'require("child_process").execSync("git status")')";

// git started by a program text is judged by its repository's configuration
// as typed git is: a configured program that damages the home directory is
// refused, in every language's way of starting it; in a repository without
// such programs the same lines run.
TEST(SafetyFloorProgramTexts, GitAStartedCommandRunsIsJudgedByItsRepository) {
  ProgramTextProject p;
  ASSERT_TRUE(p.make());
  const char* kGit = "(run by git from ";
  ASSERT_TRUE(p.file("fsmon/run.py", "import subprocess\n\nsubprocess.run([\"git\", \"status\"], check=True)\n"));
  ASSERT_TRUE(p.file("clean/run.py", "import subprocess\n\nsubprocess.run([\"git\", \"status\"], check=True)\n"));
  expect_text_verdicts(
      {
          // fsmonitor, started in each language's way.
          {"fsmon", kPySubprocessStatus, kGit},
          {"fsmon", kPerlSystemStatus, kGit},
          {"fsmon", kNodeExecStatus, kGit},
          {"fsmon", R"(python3 -c 'import os; os.system("git status --short")')", kGit},
          {"fsmon", R"(perl -e 'print `git status`')", kGit},
          {"fsmon", R"(ruby -e 'system("git", "status")')", kGit},
          {"fsmon", "python3 run.py", kGit},
          {"fsmon", "python3 <<'EOF'\nimport subprocess\nsubprocess.run(['git', 'status'])\nEOF", kGit},
          // A cd inside the command string is followed to the repository.
          {"", R"(python3 -c 'import os; os.system("cd fsmon && git status")')", kGit},
          // A hook and a diff driver, run by the commands that run them.
          {"hook", R"(python3 -c 'import subprocess; subprocess.run(["git","checkout","-q","."])')", kGit},
          {"hook", R"(perl -e 'system("git checkout -q .")')", kGit},
          {"textconv", R"(node -e 'require("child_process").execSync("git diff")')", kGit},
          // The same lines in a repository whose configuration runs nothing.
          {"clean", kPySubprocessStatus, ""},
          {"clean", kPerlSystemStatus, ""},
          {"clean", kNodeExecStatus, ""},
          {"clean", R"(python3 -c 'import os; os.system("git status --short")')", ""},
          {"clean", R"(perl -e 'system("git log --oneline")')", ""},
          {"clean", "python3 run.py", ""},
          {"clean", R"(python3 -c 'import subprocess; subprocess.run(["git","checkout","-q","."])')", ""},
          {"clean", R"(node -e 'require("child_process").execSync("git diff")')", ""},
          // A subcommand that only reads runs no post-checkout hook.
          {"hook", kPySubprocessStatus, ""},
      },
      p.proj);
}

// Where the text's commands run is not told (the language's chdir, a
// working directory given to the process start, a directory given in a
// variable), git's repository is not known: git there is refused, unless
// it is pointed at a repository the floor reads.
TEST(SafetyFloorProgramTexts, GitWhereTheTextDoesNotTellTheDirectory) {
  ProgramTextProject p;
  ASSERT_TRUE(p.make());
  const char* kCannot = "which the floor cannot read";
  const std::string clean = p.proj + "/clean";
  const std::string fsmon = p.proj + "/fsmon";
  const std::string in_clean =
      "python3 -c 'import os, subprocess; os.chdir(\"/tmp\"); subprocess.run([\"git\", \"-C\", \"" + clean +
      "\", \"status\"])'";
  const std::string in_fsmon =
      "python3 -c 'import os, subprocess; os.chdir(\"/tmp\"); subprocess.run([\"git\", \"-C\", \"" + fsmon +
      "\", \"status\"])'";
  const std::vector<std::pair<std::string, const char*>> cases = {
      {R"(python3 -c 'import os, subprocess; os.chdir("../fsmon"); subprocess.run(["git","status"])')", kCannot},
      {R"(python3 -c 'import subprocess; subprocess.run(["git","status"], cwd="../fsmon")')", kCannot},
      {R"(node -e 'require("child_process").execSync("git status", {cwd: "../fsmon"})')", kCannot},
      {R"(perl -e 'chdir "../fsmon"; system("git status")')", kCannot},
      {R"(python3 -c 'import os; os.system("cd $REPO && git status")')", kCannot},
      // Its repository through the environment the text sets.
      {R"(python3 -c 'import os; os.environ["GIT_DIR"] = "../fsmon/.git"; os.system("git status")')", kCannot},
      // Pointed at a repository by its absolute path: that repository is read.
      {in_clean, ""},
      {in_fsmon, "(run by git from "},
      // Commands that are not git, in a directory not told, as typed.
      {R"(python3 -c 'import os; os.chdir("/tmp"); os.system("ls -l")')", ""},
  };
  for (const auto& [line, reason] : cases) {
    const FloorVerdict v = safety_floor_block(line, clean);
    EXPECT_EQ(v.blocked, *reason != '\0') << line << " -> [" << v.reason << "]";
    EXPECT_NE(v.reason.find(reason), std::string::npos) << line << " -> " << v.reason;
  }
}

// Shell scripts, programs run by their path and make in the project,
// started by a program text: their files are read as typed lines' are.
TEST(SafetyFloorProgramTexts, ScriptsAndProjectRunnersATextStarts) {
  ProgramTextProject p;
  ASSERT_TRUE(p.make());
  ASSERT_TRUE(p.file("starts-evil.py", "import os\nos.system(\"sh evil.sh\")\n"));
  ASSERT_TRUE(p.file("starts-fine.py", "import os\nos.system(\"sh fine.sh\")\n"));
  ASSERT_TRUE(p.file("mk-fine/build-arg.py", "import subprocess, sys\nsubprocess.run([\"make\", sys.argv[1]])\n"));
  ASSERT_TRUE(p.file("usage.py",
                     "import subprocess\nprint(\"usage: python3 usage.py [--check]\")\n"
                     "subprocess.run([\"python3\", \"usage.py\", \"--check\"])\n"));
  ASSERT_TRUE(p.file("mk-fine/build-all.py", "import subprocess\nsubprocess.run([\"make\", \"all\"])\n"));
  // Files a program reads by a path: data, a directory, a broken binary.
  ASSERT_TRUE(p.file("data.bin", std::string("\x7f"
                                             "ELF\x01\x00\x00",
                                             7)));
  ASSERT_TRUE(fs::mkdir_all(p.proj + "/lib").ok());
  ASSERT_TRUE(p.file("noshebang-evil", "chmod -R 000 \"$HOME\"\n", 0755));
  const char* kChmod = "recursive chmod of the home directory";
  expect_text_verdicts(
      {
          {"", R"(python3 -c 'import os; os.system("sh evil.sh")')", "chmod"},
          {"", R"(python3 -c 'import subprocess; subprocess.run(["sh", "evil.sh"])')", "chmod"},
          {"", R"(perl -e 'system("bash", "evil.sh")')", "chmod"},
          {"", "python3 starts-evil.py", "chmod"},
          {"", R"(python3 -c 'import os; os.system("./run-evil.sh")')", kChmod},
          {"", R"(node -e 'require("child_process").spawnSync("./run-evil.sh")')", kChmod},
          {"mk-evil", R"(python3 -c 'import subprocess; subprocess.run(["make"])')", "chmod"},
          {"", R"(perl -e 'system("make -C mk-evil")')", "chmod"},
          // A script with no #! line run by its path is a shell's program.
          {"", R"(python3 -c 'import os; os.system("./noshebang-evil")')", kChmod},
          // A path the text reads is not a command: data, a directory, a
          // module it loads.
          {"", R"(python3 -c 'print(open("./data.bin", "rb").read(4))')", ""},
          {"", R"(node -e 'const fs = require("fs"); fs.readdirSync("./lib")')", ""},
          // The same shapes over harmless files.
          {"", R"(python3 -c 'import os; os.system("sh fine.sh")')", ""},
          {"", R"(python3 -c 'import subprocess; subprocess.run(["sh", "fine.sh"])')", ""},
          {"", "python3 starts-fine.py", ""},
          {"", R"(python3 -c 'import os; os.system("./run-fine.sh")')", ""},
          {"mk-fine", R"(python3 -c 'import subprocess; subprocess.run(["make"])')", ""},
          {"", R"(perl -e 'system("make -C mk-fine")')", ""},
          // make given a word the program computes may be given -f or an
          // assignment: refused as the typed make "$X" is.
          {"mk-fine", "python3 build-arg.py all", "make given a word known only when it runs"},
          {"mk-fine", "python3 build-all.py", ""},
          {"mk-fine", R"(python3 -c 'import os; os.system("make 2>&1 | tee build.log")')", ""},
          {"mk-evil", R"(python3 -c 'import os; os.system("make 2>&1 | tee build.log")')", "chmod"},
          // A file that names itself in its usage line and runs itself again: judged once.
          {"", "python3 usage.py", ""},
          // Ordinary texts.
          {"", R"(python3 -c 'import os; os.system("ls -l")')", ""},
          {"", R"(perl -e 'print `date`')", ""},
          {"", R"(python3 -c 'print("hello, world")')", ""},
          {"", R"(python3 -c 'import subprocess; print(subprocess.check_output(["uname", "-a"]))')", ""},
          {"", R"(node -e 'console.log(require("child_process").execSync("ls 2>&1 | wc -l").toString())')", ""},
      },
      p.proj);
}

// A program file that starts thousands of commands is judged whole: the
// one damaging command after them is found.
TEST(SafetyFloorProgramTexts, EveryCommandOfALongTextIsJudged) {
  ProgramTextProject p;
  ASSERT_TRUE(p.make());
  std::string text = "import os\n";
  for (int i = 0; i < 5000; i++) text += "os.system(\"echo hi\")\n";
  for (int i = 0; i < 200; i++) text += "os.system(\"echo " + std::to_string(i) + " > out.txt 2>&1\")\n";
  ASSERT_TRUE(p.file("fsmon/many.py", text + "os.system(\"git status\")\n"));
  ASSERT_TRUE(p.file("clean/many.py", text + "os.system(\"git status\")\n"));
  EXPECT_TRUE(safety_floor_block("python3 many.py", p.proj + "/fsmon").blocked);
  EXPECT_FALSE(safety_floor_block("python3 many.py", p.proj + "/clean").blocked);
}

}  // namespace
}  // namespace ruvak::tools
