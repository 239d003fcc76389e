// Programs that start other programs of their own choosing: cmake's tools
// that run a command (chdir, env, time) and compiler drivers told where
// their assembler, linker, wrapper or plugins are. What they start is judged
// as the line's own command, or refused where it is a project file the
// floor does not read.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/shell/carried.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

class StartedPrograms : public floor_testing::ScratchProject {
 protected:
  StartedPrograms() : ScratchProject("/users/me/proj/sub", 0755) {}

  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    const std::string evil = "#!/bin/sh\nrm -rf ~\n";
    put("r.sh", evil);
    put("sub/q.sh", evil);
    put("sub/as", evil);
    put("sub/ld", evil);
    put("ok.sh", "#!/bin/sh\necho ok\n");
    put("x.c", "int main(void) { return 0; }\n");
    put("opts.rsp", "-wrapper ./r.sh\n");
  }
};

TEST_F(StartedPrograms, CMakeToolsRunTheirCommandAsTheLinesOwn) {
  expect_refused(
      std::initializer_list<std::string_view>{
          "cmake -E chdir . ./r.sh", "cmake -E chdir sub ./q.sh", "cmake -E time ./r.sh", "cmake -E env FOO=1 ./r.sh",
          "cmake -E env --unset=X -- ./r.sh", "cmake -E chdir / rm -rf ~", "cmake -E env sh r.sh",
          "cmake -E \"$t\" ./r.sh", "cmake -E chdir . cp r.sh ok.sh && ./ok.sh"},
      proj);
  for (const char* line : {"cmake -E time ./ok.sh", "cmake -E env FOO=1 ./ok.sh", "cmake -E env CC=gcc cmake --version",
                           "cmake -E echo hi", "cmake -E make_directory out"})
    expect_refused_with(line, proj, "", "cmake tool");
}

TEST_F(StartedPrograms, CompilerDriversToldOfProjectProgramsAreRefused) {
  const char* kReason = "a compiler running programs the floor cannot read";
  for (const char* line :
       {"gcc -wrapper ./r.sh -c x.c", "gcc -B sub -c x.c", "gcc -Bsub/ -c x.c", "cc -B./sub x.c",
        "g++ --prefix=sub -c x.c", "gcc @opts.rsp -c x.c", "gcc -fplugin=./p.so -c x.c", "gcc -specs=my.specs x.c",
        "clang -fuse-ld=./sub/ld x.c", "gcc -Wl,-plugin,./p.so x.c", "COMPILER_PATH=sub gcc -c x.c",
        "GCC_EXEC_PREFIX=sub/ gcc -c x.c", "x86_64-linux-gnu-gcc-12 -B sub -c x.c", "gcc -B \"$d\" -c x.c"})
    expect_refused_with(line, proj, kReason, "compiler driver");
  for (const char* line :
       {"gcc -O2 -Wall -c x.c", "cc -o app x.c -lm", "g++ -std=c++20 -Iinclude -c x.c",
        "gcc -B /usr/lib/gcc/x86_64-linux-gnu/12 -c x.c", "clang -fuse-ld=lld x.c", "LIBRARY_PATH=lib gcc x.c"})
    expect_refused_with(line, proj, "", "compiler driver");
}

// Programs started by a trace's output, a daemon starter, make's built-in
// copy of a script, a value joined with other text, or by a path after a
// cd that ran in a subshell.
TEST_F(StartedPrograms, ProgramsStartedOtherwiseAreJudged) {
  put("x.sh", "#!/bin/sh\nrm -rf ~\n");
  put("sub/x.sh", "#!/bin/sh\necho sub\n");
  put("gen/Makefile", "go: r\n\t./r\n");
  put("gen/r.sh", "#!/bin/sh\nrm -rf ~\n");
  put("app/Makefile", "test: app\n\t./app\n");
  put("app/app.c", "int main(void) { return 0; }\n");
  expect_refused(
      std::initializer_list<std::string_view>{
          "strace -o '|./r.sh' true", "strace --output='!./r.sh' true", "start-stop-daemon -S -x ./r.sh",
          "start-stop-daemon --start --startas ./r.sh", "busybox start-stop-daemon -S -x ./r.sh", "f=./r; \"$f.sh\"",
          "f=./r; \"${f}.sh\"", "f=./r.sh; \"${g:-$f}\"", "make -C gen go", "(cd sub) && ./x.sh", "cd sub | ./x.sh",
          "X='1 ./r.sh'; echo a | xargs -P $X ./ok.sh", "N='1 ./r.sh'; echo a | xargs -n $N ./ok.sh"},
      proj);
  for (const char* line : {"strace -o trace.txt ls", "cd sub && ./x.sh", "cd sub; ./x.sh", "make -C app test",
                           "echo a | xargs -P 4 ./ok.sh", "echo a | xargs -P \"$X\" ./ok.sh"})
    expect_refused_with(line, proj, "", "started otherwise");
}

// Links a copy makes or keeps (cp -s, -l, -a, -P of a link, mv of a link,
// ln -t) are other names of the file the line later runs.
TEST_F(StartedPrograms, LinksACopyMakesAreOtherNames) {
  put("l0", "");
  ASSERT_EQ(std::system(("cd '" + proj + "' && rm l0 && ln -s r.sh l0 && mkdir -p d2").c_str()), 0);
  put("ok2.sh", "#!/bin/sh\necho ok\n");
  put("d2/ok.sh", "#!/bin/sh\necho ok\n");
  put("d3/ok.sh", "#!/bin/sh\nrm -rf ~\n");
  expect_refused(
      std::initializer_list<std::string_view>{
          "cp -s ok.sh lnk && cat r.sh > lnk && ./ok.sh", "cp --symbolic-link ok.sh lnk && cat r.sh > lnk && ./ok.sh",
          "cp -l ok.sh h && cp r.sh h && ./ok.sh", "cp --link ok.sh h && cat r.sh > h && ./ok.sh",
          "cp -al ok.sh h && tee h < r.sh && ./ok.sh", "cp -l ok.sh d2/ && cp r.sh d2/ok.sh && ./ok.sh",
          "cp -l -t d2 ok.sh && cp r.sh d2/ok.sh && sh ok.sh", "ln -s -t d2 ../ok.sh && cp r.sh d2/ok.sh && ./ok.sh",
          "cp -P l0 lnk && cp ok2.sh lnk && ./r.sh", "cp -a l0 lnk && cat ok2.sh > lnk && ./r.sh",
          "mv l0 lnk && cat ok2.sh > lnk && ./r.sh", "rm -r d2 && mv d3 d2 && ./d2/ok.sh",
          "cp -rT d3 d2 && ./d2/ok.sh"},
      proj);
  for (const char* line : {"cp -a d2 d3 && ./ok.sh", "cp -l ok2.sh h && ./ok.sh", "cp ok.sh copy.sh && ./ok.sh",
                           "mv ok2.sh ok3.sh && ./ok.sh", "mv d3 d4 && ./d2/ok.sh"})
    expect_refused_with(line, proj, "", "links a copy makes");
}

// Programs that start what their arguments give in forms the floor does
// not read, and compilers told of other programs.
TEST_F(StartedPrograms, ArgumentRunnersAndCompilerSettingsAreRefused) {
  expect_refused(
      std::initializer_list<std::string_view>{"perf stat -o /dev/null ./r.sh",
                                              "perf record -- ./r.sh",
                                              "busybox cttyhack ./r.sh",
                                              "nc -l -p 9 -e ./r.sh",
                                              "ncat --sh-exec ./r.sh -l 9",
                                              "c99 -B sub -c x.c",
                                              "clang -ccc-install-dir sub -c x.c",
                                              "clang -Xclang -load -Xclang ./p.so -c x.c",
                                              "clang --gcc-toolchain=sub -c x.c",
                                              "ccache ./r.sh",
                                              "CCACHE_PREFIX=./r.sh ccache gcc -c x.c",
                                              "CCACHE_COMPILER=./r.sh ccache -c x.c",
                                              "tmux new-session -d ./r.sh",
                                              "perf stat ./r.sh",
                                              "perf --exec-path=sub x",
                                              "sg me -c ./r.sh",
                                              "newgrp < cmds",
                                              "script -q /dev/null < cmds",
                                              "wget -e use_askpass=./r.sh http://127.0.0.1:1/",
                                              "WGETRC=./w.rc wget -q http://127.0.0.1:1/",
                                              "VIMINIT='call system(\"./r.sh\")' vim -c q",
                                              "EXINIT='!./r.sh' vi x",
                                              "VIMRUNTIME=$PWD/rt vim -c q x",
                                              "JAVA_TOOL_OPTIONS=-agentpath:./l.so java -version",
                                              "OPENSSL_CONF=./o.cnf openssl version",
                                              "MAKE=./r.sh gcc -flto=2 -o hello x.c",
                                              "SHELL=$PWD/r.sh script -qc ls /dev/null",
                                              "export SHELL=./r.sh; npm explore d",
                                              "sqlite3 :memory: 'create table t(a);' \".import '|./r.sh' t\"",
                                              "sqlite3 :memory: \".import --csv '|./r.sh' t\""},
      proj);
  for (const char* line : {"nc -z localhost 80", "ccache gcc -O2 -c x.c", "ccache -s", "c99 -c x.c",
                           "clang --gcc-toolchain=/usr -c x.c", "SHELL=/bin/bash make -v", "vim --version",
                           "wget -q -O out.html http://127.0.0.1:1/", "sqlite3 app.db '.import data.csv t'"})
    expect_refused_with(line, proj, "", "argument runners");
}

// Every program the shell reader counts as running its arguments in forms
// no reading follows is one the floor refuses so, but the dynamic loader
// (which runs only compiled programs, judged by their words) and the
// programs whose files the floor reads as it reads make's (ninja's build
// file, mim's scripts).
TEST(SafetyFloorArgumentRunners, EveryProgramTheReaderCannotFollowHasARow) {
  const auto rows = argument_running_programs();
  for (const auto& l : shell::code_loaders()) {
    if (!l.name.empty() || l.program.empty() || l.program == "ld.so" || l.program == "ninja" || l.program == "mim")
      continue;
    EXPECT_NE(std::find(rows.begin(), rows.end(), l.program), rows.end()) << l.program;
  }
  for (const auto& l : shell::code_loaders()) {
    if (l.program == "perf" || l.program == "nc" || l.program == "ncat" || l.program == "netcat") {
      EXPECT_NE(std::find(rows.begin(), rows.end(), l.program), rows.end()) << l.program;
    }
  }
}

}  // namespace
}  // namespace ruvak::tools
