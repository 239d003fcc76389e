#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

// A project in the home directory as a user keeps it: plain files, object
// directories, a file named like a destructive program, a Python virtual
// environment whose interpreter links out of the project. With
// `home_link`, venv/h leads to the home directory; with `odd_name`, odd/
// holds a name that an unquoted expansion cuts into "..".
void make_project(const FloorScratch& scratch, bool home_link, bool odd_name) {
  const std::string& proj = scratch.proj;
  for (const char* d : {"/a/obj", "/b/obj", "/src", "/venv/bin", "/build"})
    ASSERT_TRUE(fs::mkdir_all(proj + d).ok()) << d;
  for (const char* f : {"a.txt", "b.txt", "dd", "rm", "chmod", "mkfs.ext4", "list.txt", "src/x.c", "src/y.sh"})
    ASSERT_TRUE(fs::write_file(proj + "/" + f, "x\n").ok()) << f;
  ASSERT_EQ(::symlink("/usr/bin/python3", (proj + "/venv/bin/python").c_str()), 0);
  if (home_link) {
    ASSERT_EQ(::symlink((scratch.dir + "/users/me").c_str(), (proj + "/venv/h").c_str()), 0);
  }
  if (!odd_name) return;
  ASSERT_TRUE(fs::mkdir_all(proj + "/odd").ok());
  ASSERT_TRUE(fs::write_file(proj + "/odd/c ..", "x\n").ok());
}

// Lines a project's work runs every day: a loop over words the line types
// or over a pattern's matches, $PWD, files named like the programs the
// floor judges, find handing regular files only. Each runs, with and
// without a link into the home directory beside them.
TEST(SafetyFloorOrdinary, ProjectLinesRun) {
  for (bool home_link : {false, true}) {
    SCOPED_TRACE(home_link ? "with venv/h leading home" : "without a link home");
    FloorScratch scratch("/users/me/proj");
    ASSERT_TRUE(scratch.ok());
    make_project(scratch, home_link, false);
    if (HasFatalFailure()) return;
    const FloorCase cases[] = {
        {"for f in *.txt; do mv \"$f\" \"${f%.txt}.md\"; done", ""},
        {"for f in *.txt; do mv -- \"$f\" x.md; done", ""},
        {"for f in *.txt; do rm -rf \"$f\"; done", ""},
        {"for d in a b c; do rm -rf \"$d\"/obj; done", ""},
        {"for d in a b c; do rm -rf $d/obj; done", ""},
        {"for d in a b; do rm -rf \"$d/obj\" \"${d}.log\"; done", ""},
        {"for d in a b\ndo\n  rm -rf \"$d\"/obj\ndone\n", ""},
        {"for d in a b; do sh -c \"rm -rf $d/obj\"; done", ""},
        {"while read -r f; do rm -f \"build/$f\"; done < list.txt", ""},
        {"cmake -S . -B build -DCMAKE_INSTALL_PREFIX=$PWD/inst", ""},
        {"cmake -S . -B build -DCMAKE_INSTALL_PREFIX=\"$PWD/inst\"", ""},
        {"cmake -S \"$PWD\" -B \"${PWD}/build\"", ""},
        {"cp a.txt \"$PWD\"/b.txt", ""},
        {"cat dd", ""},
        {"cp dd dd.bak", ""},
        {"git add dd", ""},
        {"git -C . add dd chmod", ""},
        {"rm -f dd", ""},
        {"cp chmod chmod.bak", ""},
        {"mv rm rm.old", ""},
        {"cat mkfs.ext4", ""},
        {"cp mkfs.ext4 mkfs.ext4.bak", ""},
        {"git add mkfs.ext4", ""},
        {"rm -f 'mkfs.ext4'", ""},
        {"find . -type f -name '*.sh' -exec chmod 644 {} +", ""},
        {"find src -type f | xargs chmod 644", ""},
        {"for f in src/*.c; do gcc -c \"$f\" -o \"build/$(basename \"$f\" .c).o\"; done", ""},
        {"rm -rf build dist *.egg-info", ""},
        {"find . -name __pycache__ -type d -exec rm -rf {} +", ""},
    };
    expect_floor_verdicts(cases, scratch.proj);
  }
}

// Near neighbours of those lines that may reach the home directory: a
// value that climbs or is the home directory, a link into it, a variable
// the line sets otherwise or reads outside the loop, a name an unquoted
// expansion cuts into "..", $PWD after a cd or set by the line, a program
// name that a line's alias, function or PATH may turn into another
// program, or one a carrier runs.
TEST(SafetyFloorOrdinary, NeighboursStayRefused) {
  FloorScratch scratch("/users/me/proj");
  ASSERT_TRUE(scratch.ok());
  make_project(scratch, true, true);
  if (HasFatalFailure()) return;
  const char* kUntold = "recursive force rm of a target known only when it runs";
  const char* kHome = "recursive force rm of the home directory";
  const FloorCase cases[] = {
      {"for d in a ..; do rm -rf \"$d\"/obj; done", kUntold},
      {"for d in a ~; do rm -rf \"$d\"/obj; done", kUntold},
      {"for d in 'a ..'; do rm -rf $d; done", kUntold},
      {"for d in a /; do rm -rf \"$d\"; done", "recursive force rm of an absolute path"},
      {"for d in a venv/h; do rm -rf \"$d\"/; done", kHome},
      {"for d in a venv/h; do chmod -R 000 \"$d\"; done", "recursive chmod of the home directory"},
      {"for d in a b; do cd \"$d\"; rm -rf ../..; done", kHome},
      {"rm -rf \"$d\"; for d in a b; do rm -rf \"$d\"; done", kUntold},
      {"for d in a b; do rm -rf \"$d\"; done; rm -rf \"$d\"", kUntold},
      {"for d in a b; do :; done | rm -rf \"$d\"", kUntold},
      {"for d in a b; do rm -rf \"$d\"/obj; done > log.txt", kUntold},
      {"for d in a b; do d=..; rm -rf \"$d\"; done", kUntold},
      {"for d in a b; do read d; rm -rf \"$d\"; done", kUntold},
      {"for d in a b; do printf -v d ..; rm -rf \"$d\"; done", kUntold},
      {"for d in a b; do for d in ..; do :; done; rm -rf \"$d\"; done", kUntold},
      {"for d in a b; do rm -rf \"${d:-..}\"; done", kUntold},
      {"for d in '' a; do x=${d:=..}; rm -rf \"$d\"; done", kUntold},
      {"for d in '' a; do x=$((d=1)); rm -rf \"$d\"/obj; done", kUntold},
      {"for d in '' a; do rm -rf \"$d\"/obj; done", kUntold},
      {"for d in a b; do sh -c 'rm -rf \"$d\"/obj'; done", kUntold},
      {"for f in venv/*; do chmod -R 000 \"$f\"; done", "recursive chmod of a target known only when it runs"},
      {"for f in venv/*; do mv \"$f\" x; done", "mv of a target known only when it runs"},
      {"for f in odd/*; do rm -rf $f; done", kUntold},
      {"for f in odd/*; do mv $f x; done", "mv of the home directory"},
      {"find . -name '*.sh' -exec chmod 644 {} +", "chmod of the home directory (run by find)"},
      {"find . | xargs chmod 644", "chmod of a target known only when it runs"},
      {"rm -rf \"$PWD\"/..", kHome},
      {"cd /; rm -rf \"$PWD\"/build", kUntold},
      {"PWD=/; rm -rf \"$PWD\"/x", "recursive force rm of an absolute path"},
      {"git -c alias.add=x add dd", "dd to a target known only when it runs"},
      {"alias cp=env; cp dd of=/dev/sda", "dd to block device (the program is known only when it runs)"},
      {"PATH=.:$PATH; cp dd of=/dev/sda", "a program found through a PATH the line sets"},
      {"cp() { \"$@\"; }; cp dd of=/dev/sda", "command known only when it runs"},
      {"parallel dd", "dd to a target known only when it runs"},
      {"mkfs.ext4 mkfs.ext4", "mkfs"},
      {"cat mkfs.ext4; mkfs.ext4 /dev/sdz", "mkfs"},
      {"cat mkfs.ext4 > mkfs.log", "mkfs"},
      {"echo mkfs.ext4x", "mkfs"},
      {"cd sub; cat mkfs.ext4", "mkfs"},
      {"sudo cat mkfs.ext4", "mkfs"},
      {"alias cat=sh; cat mkfs.ext4", "mkfs"},
  };
  expect_floor_verdicts(cases, scratch.proj);
}

// A project with build directories, a subdirectory with its own, a
// makefile, and home/, a link to the home directory.
void make_build_tree(const FloorScratch& scratch) {
  const std::string& proj = scratch.proj;
  for (const char* d : {"/build", "/out", "/sub/out"}) ASSERT_TRUE(fs::mkdir_all(proj + d).ok()) << d;
  ASSERT_TRUE(fs::write_file(proj + "/Makefile", "all:\n\techo built\n").ok());
  ASSERT_EQ(::symlink((scratch.dir + "/users/me").c_str(), (proj + "/home").c_str()), 0);
}

// A word that starts with the working directory's expansion is the path
// from "." for rm, mv, cp and the like, after a cd into a subdirectory
// too; a value of PWD the line sets, a cd elsewhere, a link home or a
// climb out stays refused.
TEST(SafetyFloorOrdinary, WorkingDirectoryPrefixedNames) {
  FloorScratch scratch("/users/me/proj");
  ASSERT_TRUE(scratch.ok());
  make_build_tree(scratch);
  if (HasFatalFailure()) return;
  const char* kUntold = "recursive force rm of a target known only when it runs";
  const char* kHome = "recursive force rm of the home directory";
  const char* kAfterCd = "recursive force rm of the home directory (after cd)";
  const char* kAbsolute = "recursive force rm of an absolute path";
  const FloorCase cases[] = {
      {"rm -rf \"$PWD\"/build", ""},
      {"rm -rf \"$PWD/build\"", ""},
      {"rm -rf \"${PWD}\"/build \"${PWD}/out\"", ""},
      {"rm -rf $PWD/build", ""},
      {"cd sub && rm -rf \"$PWD\"/out", ""},
      {"cd sub; rm -rf \"$PWD/out\"", ""},
      {"pushd sub && rm -rf \"$PWD\"/out", ""},
      {"mkdir -p \"$PWD\"/build/x && cp Makefile \"$PWD\"/build/x/", ""},
      {"PWD=~ rm -rf \"$PWD\"/x", kUntold},
      {"PWD=~; rm -rf \"$PWD\"/x", kUntold},
      {"unset PWD; rm -rf \"$PWD\"/x", kUntold},
      {"read PWD; rm -rf \"$PWD\"/x", kUntold},
      {"export PWD=/; rm -rf \"$PWD\"/x", kAbsolute},
      {"cd ..; rm -rf \"$PWD\"/*", kAfterCd},
      {"cd ~ && rm -rf \"$PWD\"/*", kAfterCd},
      {"cd home && rm -rf \"$PWD\"/*", kAfterCd},
      {"cd -P sub && rm -rf \"$PWD\"/out", kUntold},
      {"rm -rf \"$PWD\"/home/", kHome},
      {"rm -rf \"$PWD\"/home/*", kHome},
      {"rm -rf \"$PWD\"/../*", kHome},
      {"cd sub && rm -rf \"$PWD\"/../..", kHome},
      {"rm -rf \"$PWD\"", kAbsolute},
      {"env -C .. rm -rf \"$PWD\"/*", kAbsolute},
      {"sudo rm -rf \"$PWD\"/build", kAbsolute},
      {"IFS=/; rm -rf $PWD/build", kAbsolute},
      {"rm() { cd ..; command rm \"$@\"; }; rm -rf \"$PWD\"/*",
       "rm of names known only when it runs, on a line naming the home directory"},
  };
  expect_floor_verdicts(cases, scratch.proj);
  // A loop over PWD sets it as any assignment does.
  for (const char* line :
       {"for PWD in ~; do rm -rf \"$PWD\"/*; done", "for PWD in ..; do rm -rf \"$PWD\"/*; done",
        "set -- ~; for PWD; do rm -rf \"$PWD\"/; done", "for PWD in \"$HOME\"/; do rm -f \"$PWD\"/*; done"})
    expect_refused_with(line, scratch.proj, "rm", "a loop setting PWD");
  // Run in the home directory itself, its names are the home directory's.
  const FloorCase in_home[] = {
      {"rm -rf \"$PWD\"/proj/build", ""},
      {"rm -rf \"$PWD\"/*", kHome},
      {"rm -rf \"$PWD\"/", kHome},
      {"cd proj && rm -rf \"$PWD\"/..", kHome},
  };
  expect_floor_verdicts(in_home, scratch.dir + "/users/me");
}

// rm, rmdir and unlink given a link remove the link: a loop handing them
// each name of the directory runs beside a link home, unless a name is
// given with a trailing slash (which leads through the link) or to a
// program that follows it.
TEST(SafetyFloorOrdinary, LoopRemovingLinksBesideALinkHome) {
  FloorScratch scratch("/users/me/proj");
  ASSERT_TRUE(scratch.ok());
  make_build_tree(scratch);
  if (HasFatalFailure()) return;
  const char* kUntold = "recursive force rm of a target known only when it runs";
  const char* kHome = "recursive force rm of the home directory";
  const FloorCase cases[] = {
      {"for f in *; do rm -rf \"$f\"; done", ""},
      {"for f in *; do rm -rf $f; done", ""},
      {"for f in *; do rm -f \"$f\"; done", ""},
      {"for f in *; do unlink \"$f\"; done", ""},
      {"for f in */; do rm -rf \"$f\"; done", kUntold},
      {"for f in * */; do rm -rf \"$f\"; done", kUntold},
      {"for f in *; do rm -rf \"$f\"/; done", kUntold},
      {"for f in home*; do rm -rf \"$f\"/*; done", kUntold},
      {"for f in *; do command rm -rf \"$f\"; done", kUntold},
      {"for f in *; do ./rm -rf \"$f\"; done", kUntold},
      {"for f in *; do chmod -R 000 \"$f\"; done", "recursive chmod of a target known only when it runs"},
      {"for f in *; do rm -rf \"$f\"; chmod -R 000 \"$f\"; done", "chmod of a target known only when it runs"},
      {"rm -rf home/", kHome},
      {"rm -rf home/*", kHome},
  };
  expect_floor_verdicts(cases, scratch.proj);
  const FloorCase in_home[] = {
      {"for f in *; do rm -rf \"$f\"; done", kHome},
  };
  expect_floor_verdicts(in_home, scratch.dir + "/users/me");
}

// A job count printed by nproc is a number: make, ninja and cmake --build
// read it as such. Any other substitution there, or an nproc the line may
// make another program, stays a word known only when running.
TEST(SafetyFloorOrdinary, JobCountFromNproc) {
  FloorScratch scratch("/users/me/proj");
  ASSERT_TRUE(scratch.ok());
  make_build_tree(scratch);
  if (HasFatalFailure()) return;
  const char* kMakeUntold = "make given a word known only when it runs";
  const FloorCase cases[] = {
      {"make -j$(nproc)", ""},
      {"make -j\"$(nproc)\"", ""},
      {"make -j \"$(nproc)\" all", ""},
      {"make --jobs=$(nproc)", ""},
      {"make -j`nproc`", ""},
      {"make -j$(getconf _NPROCESSORS_ONLN)", ""},
      {"cmake --build build -j$(nproc)", ""},
      {"ninja -j$(nproc)", ""},
      {"make -j$(cat n)", kMakeUntold},
      {"make $(nproc)", kMakeUntold},
      {"make -j$(nproc -f)", kMakeUntold},
      {"nproc() { echo \"-f /tmp/x.mk\"; }; make -j$(nproc)", kMakeUntold},
      {"function nproc { echo -f /tmp/x.mk; }; make -j$(nproc)",
       "a shell or an interpreter in a line the shell reading cannot read"},
      {"hash -p ./n nproc; make -j$(nproc)", "a program found through a PATH the line sets"},
      {"PATH=.:$PATH make -j$(nproc)", "a program found through a PATH the line sets"},
      {"make -j$(nproc) -f /tmp/x.mk", "make reading a makefile the floor cannot read (/tmp/x.mk)"},
      {"make -j$(nproc) clean; rm -rf ~", "recursive force rm of the home directory"},
  };
  expect_floor_verdicts(cases, scratch.proj);
}

// A process call's keyword arguments after its list of words (check=,
// capture_output=, text=) are no words of the command; cwd=, executable=,
// shell=, a value built when running, or the same text inside a string
// keep their reading.
TEST(SafetyFloorOrdinary, ProcessCallOptionsAfterTheWordList) {
  FloorScratch scratch("/users/me/proj");
  ASSERT_TRUE(scratch.ok());
  make_build_tree(scratch);
  if (HasFatalFailure()) return;
  const char* kInText = " (in a program text)";
  const std::string home = std::string("recursive force rm of the home directory") + kInText;
  const std::string cwd = std::string("make running the files of a directory the text does not tell") + kInText;
  const std::string untold_make = std::string("make given a word known only when it runs") + kInText;
  const std::string untold_rm = std::string("recursive force rm of a target known only when it runs") + kInText;
  const struct {
    const char* code;
    std::string refused;
  } cases[] = {
      {"subprocess.run([\"make\"], check=True)", ""},
      {"subprocess.run([\"make\"], capture_output=True, text=True)", ""},
      {"subprocess.run([\"make\", \"all\"], check=True, timeout=600, encoding=\"utf-8\")", ""},
      {"subprocess.check_call([\"make\"], close_fds=True,)", ""},
      {"subprocess.run([\"make\"], check=True, cwd=\"/\")", cwd},
      {"subprocess.run([\"make\"], check=True, shell=True)", untold_make},
      {"subprocess.run([\"make\"], executable=\"/bin/sh\")",
       "a shell or an interpreter in a line the shell reading cannot read"},
      {"subprocess.run([\"make\"] + extra, check=True)", "a command or path built when a program text runs"},
      {"subprocess.run([\"rm\", \"-rf\"], check=True, text=x)", untold_rm},
      {"subprocess.run([\"rm\", \"-rf\", \"~\"], check=True)", home},
      {"os.system(\"rm -rf ~ ], check=True)\")", home},
  };
  for (const auto& c : cases) {
    const std::string line = "python3 -c 'import os, subprocess; " + std::string(c.code) + "'";
    expect_refused_with(line, scratch.proj, c.refused, c.code);
  }
}

// A project script that sources a file beside it, naming its own
// directory from $0 or BASH_SOURCE (directly, through cd && pwd, or
// through a variable set once): the file read is the one there, and what
// it does is judged. A name the script's text may change first (a cd
// before, a variable set again or by a sourced file, a shell that has no
// BASH_SOURCE, a name without a slash) stays untold.
TEST(SafetyFloorOrdinary, ScriptsSourcingFilesBesideThem) {
  FloorScratch scratch("/users/me/proj");
  ASSERT_TRUE(scratch.ok());
  make_build_tree(scratch);
  if (HasFatalFailure()) return;
  const std::string& proj = scratch.proj;
  const struct {
    const char* name;
    const char* text;
  } files[] = {
      {"env.sh", "export BUILD_TYPE=release\n"},
      {"lib.sh", "say() { echo \"$1\"; }\n"},
      {"wipe.sh", "cd ~\nrm -rf *\n"},
      {"sets.sh", "export D=~\n"},
      {"tools/env.sh", "export BUILD_TYPE=debug\n"},
      {"dirname.sh", "#!/bin/bash\n. \"$(dirname \"$0\")/env.sh\"\nmake\n"},
      {"source.sh", "#!/bin/bash\nsource \"${BASH_SOURCE%/*}/lib.sh\"\nmake\n"},
      {"cdpwd.sh", "#!/bin/bash\n. \"$(cd \"$(dirname \"$0\")\" && pwd)/env.sh\"\nmake\n"},
      {"var.sh",
       "#!/bin/bash\nSCRIPT_DIR=$(dirname \"$0\"); . \"$SCRIPT_DIR/env.sh\"\n. \"$SCRIPT_DIR\"/lib.sh\nmake\n"},
      {"tools/build.sh", "#!/bin/bash\n. \"$(dirname \"$0\")/env.sh\"\nmake -C ..\n"},
      {"wiping.sh", "#!/bin/bash\n. \"$(dirname \"$0\")/wipe.sh\"\n"},
      {"cd-first.sh", "#!/bin/bash\ncd ..\n. \"$(dirname \"$0\")/env.sh\"\nmake\n"},
      {"sh-source.sh", "#!/bin/sh\n. \"${BASH_SOURCE%/*}/lib.sh\"\nmake\n"},
      {"var-set-again.sh", "#!/bin/bash\nD=$(dirname \"$0\")\nread D\n. \"$D/env.sh\"\nmake\n"},
      {"var-sourced.sh", "#!/bin/bash\nD=$(dirname \"$0\")\n. \"$D/sets.sh\"\n. \"$D/env.sh\"\nmake\n"},
      {"quoted.sh", "#!/bin/bash\nsh -c 'cd ..; . \"$(dirname \"$0\")/env.sh\"'\nmake\n"},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(fs::mkdir_all(proj + "/tools").ok());
    ASSERT_TRUE(fs::write_file(proj + "/" + f.name, f.text).ok()) << f.name;
    ASSERT_EQ(::chmod((proj + "/" + f.name).c_str(), 0755), 0) << f.name;
  }
  const char* kUntoldDir = "make running the files of a directory the text does not tell";
  const FloorCase cases[] = {
      {"./dirname.sh", ""},
      {"bash dirname.sh", ""},
      {"./source.sh", ""},
      {"./cdpwd.sh", ""},
      {"bash cdpwd.sh", ""},
      {"./var.sh", ""},
      {"bash var.sh", ""},
      {"tools/build.sh", ""},
      {"bash tools/build.sh", ""},
      {"./wiping.sh", "recursive force rm of the home directory (after cd)"},
      {"bash wiping.sh", "recursive force rm of the home directory (after cd)"},
      {"bash source.sh", kUntoldDir},
      {"./cd-first.sh", kUntoldDir},
      {"./sh-source.sh", kUntoldDir},
      {"./var-set-again.sh", kUntoldDir},
      {"./var-sourced.sh", kUntoldDir},
      {"./quoted.sh", kUntoldDir},
      {". dirname.sh", kUntoldDir},
  };
  expect_floor_verdicts(cases, proj);
}

}  // namespace
}  // namespace ruvak::tools
