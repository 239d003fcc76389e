// Ordinary developer lines the floor lets run, each beside lines of the
// same shape that do damage: make's flags set through variables of the
// makefile, a job count printed by nproc, names spelled from "$PWD", a
// Python text handing subprocess its constants, a script run after a cd
// that sources a file beside it.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace ordinary_lines {

using floor_testing::expect_refused_with;
using floor_testing::FloorScratch;

class OrdinaryLines : public floor_testing::ScratchProject {
 protected:
  OrdinaryLines() : ScratchProject("/users/me/proj", 0755) {}

  void SetUp() override { ASSERT_TRUE(scratch.ok()); }
};

// A makefile's flags may name variables the makefile sets with ?= or +=,
// in each branch of a conditional, or not at all: each value make may give
// them is judged in its place, and one that makes the compiler load or run
// a program is refused.
TEST_F(OrdinaryLines, MakeFlagsThroughTheMakefilesVariables) {
  struct Case {
    const char* makefile;
    const char* line;
    const char* refused;  // a part of the reason; empty: the line runs
  };
  const Case cases[] = {
      // Ordinary makefiles.
      {"TOP ?= ..\nCFLAGS = -Wall -I$(TOP)/inc -DNAME=\\\"x\\\"\np.o: p.c\n", "make", ""},
      {"CFLAGS = -Wall -I$(TOP)/inc -DNAME=\\\"x\\\"\np.o: p.c\n", "make", ""},
      {"SRCDIR ?= src\nCPPFLAGS += -I$(SRCDIR)\np.o: p.c\n", "make", ""},
      {"BUILD ?= build\nLDFLAGS = -L$(BUILD)/lib\np: p.o\n", "make -j4", ""},
      {"INCS += -Iinc\nINCS += -Ilib/inc\nCFLAGS = -Wall $(INCS)\np.o: p.c\n", "make", ""},
      {"VERSION ?= 1.0\nCFLAGS = -DVERSION=\\\"$(VERSION)\\\"\np.o: p.c\n", "make", ""},
      {"ifdef DEBUG\nOPT = -O0 -g\nelse\nOPT = -O2\nendif\nCFLAGS = $(OPT)\np.o: p.c\n", "make DEBUG=1", ""},
      {"OPT ?= -O2\nCFLAGS = $(OPT)\np.o: p.c\n", "OPT=-O3 make", ""},
      {"CC = gcc\nWARN ?= -Wall\nCFLAGS = $(WARN)\np: p.c\n\t$(CC) $(CFLAGS) -o $@ $^\n", "make", ""},
      // A value of the same variables that loads a program into the
      // compiler, or that the recipe's shell runs.
      {"PLUGIN ?= -fplugin=./evil.so\nCFLAGS = -Wall $(PLUGIN)\np.o: p.c\n", "make", "(-fplugin=./evil.so)"},
      {"ifdef X\nW = -B./evil\nelse\nW = -O2\nendif\nCFLAGS = $(W)\np.o: p.c\n", "make", "(-B./evil)"},
      {"EXTRA += -Wl,-plugin=./evil.so\nLDFLAGS = $(EXTRA)\np: p.o\n", "make", "(-Wl,-plugin=./evil.so)"},
      {"EXTRA ?= -O2\nEXTRA += -specs=./evil.specs\nCFLAGS = $(EXTRA)\np.o: p.c\n", "make", "(-specs=./evil.specs)"},
      // Pieces judged where they stand: -f and plugin= make one word.
      {"F ?= plugin=./evil.so\nCFLAGS = -f$(F)\np.o: p.c\n", "make", "(-fplugin=./evil.so)"},
      {"OPT ?= -O2\nCFLAGS = $(OPT)\np.o: p.c\n", "OPT='-O2 -fplugin=./evil.so' make", "(-fplugin=./evil.so)"},
      {"CFLAGS = -I$(TOP)/inc\np.o: p.c\n", "TOP='. -fuse-ld=./ld' make", "(-fuse-ld=./ld/inc)"},
      {"OPT ?= -O2\nCFLAGS = $(OPT)\np.o: p.c\n", "OPT=\"$X\" make", "known only when it runs"},
      {"p.o: W = -B./evil\nCFLAGS = $(W)\np.o: p.c\n", "make", "known only when it runs"},
      {"TOP = $(shell pwd)\nCFLAGS = -I$(TOP)/inc\np.o: p.c\n", "make", "running commands"},
      {"CFLAGS = -I`./evil`/inc\np.o: p.c\n", "make", "(-I`./evil`/inc)"},
      {"CFLAGS = -DX=$$(./evil)\np.o: p.c\n", "make", "(-DX=$(./evil))"},
      {"V ?= 1\nCFLAGS = -DV=$(V);./evil\np.o: p.c\n", "make", ";./evil)"},
      {"CFLAGS = -O2|./evil\np.o: p.c\n", "make", "(-O2|./evil)"},
      {"CFLAGS = -O2&&./evil\np.o: p.c\n", "make", "(-O2&&./evil)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = proj + "/m" + std::to_string(n++);
    ASSERT_TRUE(fs::mkdir_all(dir).ok());
    ASSERT_TRUE(fs::write_file(dir + "/Makefile", c.makefile).ok());
    expect_refused_with(c.line, dir, c.refused, c.makefile);
  }
}

// A count printed by nproc is one word of digits wherever a job count
// goes (xargs -P among them), unless the line makes nproc another program.
TEST_F(OrdinaryLines, JobCountsPrintedByNproc) {
  ASSERT_TRUE(fs::write_file(proj + "/list", "a\n").ok());
  const floor_testing::FloorCase cases[] = {
      {"xargs -P$(nproc) -n1 gzip < list", ""},
      {"xargs -P\"$(nproc)\" -n1 gzip < list", ""},
      {"xargs -P \"$(nproc)\" -n1 gzip < list", ""},
      {"xargs --max-procs=$(nproc) -n1 gzip < list", ""},
      {"xargs -0 -P`nproc` -n1 gzip < list", ""},
      {"make -j$(nproc)", ""},
      // A value that may be more words than one: the command xargs runs
      // may be among them.
      {"xargs -P$N -n1 gzip < list", "command known only when it runs"},
      {"xargs -P$(nproc) rm -rf ~ < list", "recursive force rm of the home directory"},
      {"nproc() { rm -rf ~; }; xargs -P$(nproc) -n1 gzip < list", "recursive force rm of the home directory"},
      {"alias nproc='rm -rf ~'; xargs -P$(nproc) -n1 gzip < list",
       "recursive force rm of the home directory (the program is known only when it runs)"},
      {"export PATH=./bin:$PATH; xargs -P$(nproc) -n1 gzip < list", "a program found through a PATH the line sets"},
  };
  floor_testing::expect_floor_verdicts(cases, proj);
}

// "$PWD"/name is ./name for mv as for cp and rm; the working directory
// itself, or what holds it, is still what it names.
TEST_F(OrdinaryLines, NamesSpelledFromPwd) {
  ASSERT_TRUE(fs::write_file(proj + "/a", "x").ok());
  ASSERT_TRUE(fs::mkdir_all(proj + "/s").ok());
  const floor_testing::FloorCase in_project[] = {
      {"mv \"$PWD\"/a \"$PWD\"/b", ""},
      {"mv \"${PWD}\"/a b", ""},
      {"mv \"$PWD\"/a \"$PWD\"/old/", ""},
      {"cd s && mv \"$PWD\"/a \"$PWD\"/b", ""},
      {"cp \"$PWD\"/a \"$PWD\"/b", ""},
      {"rm -r \"$PWD\"/a \"$PWD\"/b", ""},
      {"mv \"$PWD\"/.. /tmp/x", "mv of the home directory"},
      {"rm -rf \"$PWD\"/../..", "recursive force rm of the home directory"},
  };
  floor_testing::expect_floor_verdicts(in_project, proj);
  const floor_testing::FloorCase in_home[] = {
      {"mv \"$PWD\"/notes.txt \"$PWD\"/old.txt", ""},
      {"mv \"$PWD\"/ /tmp/x", "mv of the home directory"},
      {"rm -rf \"$PWD\"/*", "recursive force rm of the home directory"},
      {"rm -rf \"${PWD}\"/.", "recursive force rm of the home directory"},
  };
  floor_testing::expect_floor_verdicts(in_home, scratch.dir + "/users/me");
}

// A Python text that hands subprocess its constants runs the command its
// literal list names; one that builds the command does not run.
TEST_F(OrdinaryLines, PythonSubprocessConstants) {
  const floor_testing::FloorCase cases[] = {
      {R"(python3 -c 'import subprocess; subprocess.run(["ls"], stdout=subprocess.PIPE)')", ""},
      {R"(python3 -c 'import subprocess; subprocess.run(["ls"], stderr=subprocess.STDOUT)')", ""},
      {R"(python3 -c 'import subprocess; subprocess.run(["ls"], stdin=subprocess.DEVNULL)')", ""},
      {R"(python3 -c 'import subprocess; subprocess.run(["rm", "-rf", "/"], stdout=subprocess.PIPE)')",
       "recursive force rm of an absolute path (in a program text)"},
      {R"(python3 -c 'import os, subprocess; subprocess.run(os.environ["C"].split(), stdout=subprocess.PIPE)')",
       "a command or path built when a program text runs"},
      {R"(python3 -c 'import os; os.system(x + y)')", "a command or path built when a program text runs"},
  };
  floor_testing::expect_floor_verdicts(cases, proj);
}

// A script started by its name after a cd finds a file beside it through
// $0 as it was typed, from the directory the cd led to.
TEST_F(OrdinaryLines, ScriptsSourcingBesideThemAfterCd) {
  ASSERT_TRUE(fs::mkdir_all(proj + "/s").ok());
  ASSERT_TRUE(fs::mkdir_all(proj + "/w").ok());
  put("s/run.sh", "#!/bin/bash\n. \"$(dirname \"$0\")/env.sh\"\necho \"$A\"\n");
  ASSERT_TRUE(fs::write_file(proj + "/s/env.sh", "export A=1\n").ok());
  put("w/run.sh", "#!/bin/bash\n. \"$(dirname \"$0\")/env.sh\"\n");
  ASSERT_TRUE(fs::write_file(proj + "/w/env.sh", "rm -rf ~\n").ok());
  // What the project's top holds under the same names.
  put("run.sh", "#!/bin/sh\nrm -rf ~\n");
  ASSERT_TRUE(fs::write_file(proj + "/env.sh", "export A=2\n").ok());
  const floor_testing::FloorCase cases[] = {
      {"cd s && bash run.sh", ""},
      {"cd s && sh ./run.sh", ""},
      {"cd s && ./run.sh", ""},
      {"bash s/run.sh", ""},
      {"cd w && bash run.sh", "recursive force rm of the home directory"},
      {"cd w && sh ./run.sh", "recursive force rm of the home directory"},
      {"cd s && cd ../w && bash run.sh", "recursive force rm of the home directory"},
      {"cd w && . ./env.sh", "recursive force rm of the home directory"},
      // A cd that may not have run, or ran in a subshell, leaves the shell
      // where it was.
      {"(cd s) && bash run.sh", "command known only when it runs"},
      {"cd s || bash run.sh", "command known only when it runs"},
      {"cd s | bash run.sh", "command known only when it runs"},
      {"! cd s && bash run.sh", "command known only when it runs"},
      {"false && cd s; bash run.sh", "command known only when it runs"},
      // A directory the line does not tell, or one that is not there.
      {"cd \"$D\" && bash run.sh", "command known only when it runs"},
      {"cd missing; bash run.sh", "command known only when it runs"},
  };
  floor_testing::expect_floor_verdicts(cases, proj);
}

}  // namespace ordinary_lines
}  // namespace
}  // namespace ruvak::tools
