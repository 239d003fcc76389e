#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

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

}  // namespace
}  // namespace ruvak::tools
