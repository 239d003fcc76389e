// The floor counts the links a runner's commands make (make's recipes, a
// package's scripts, a shell script run by its path, by a shell or read
// into the shell, cmake's configure and build commands) as made by the
// runner's step, for the commands after it on the line, and judges a
// runner's commands in turn against the links its earlier ones make.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {

using floor_testing::kAnyReason;

constexpr std::string_view kThroughMade = "through a link an earlier command of the line";

// A project made by `setup` (a shell line run in it), and a line judged there.
struct RunnerCase {
  const char* setup;
  const char* line;
  std::string_view refused;  // empty: the line runs
};

// Each case in a project of its own: ~/proj beside ~/.bashrc and ~/docs.
template <typename Cases>
void expect_runner_verdicts(const Cases& cases) {
  for (const auto& c : cases) {
    floor_testing::FloorScratch scratch("/users/me/proj");
    ASSERT_TRUE(scratch.ok());
    floor_testing::put_file(scratch.dir + "/users/me", ".bashrc", "# start\n");
    floor_testing::put_file(scratch.dir + "/users/me", "docs/notes.txt", "notes\n");
    const std::string setup = "cd '" + scratch.proj + "' && { " + c.setup + "; } >/dev/null 2>&1";
    ASSERT_EQ(std::system(setup.c_str()), 0) << c.setup;
    const FloorVerdict v = safety_floor_block(c.line, scratch.proj);
    EXPECT_EQ(v.blocked, !c.refused.empty()) << c.setup << " | " << c.line << " -> " << v.reason;
    if (!c.refused.empty() && c.refused != kAnyReason) {
      EXPECT_NE(v.reason.find(c.refused), std::string::npos) << c.setup << " | " << c.line << " -> " << v.reason;
    }
  }
}

constexpr const char* kCMakeHead = "cmake_minimum_required(VERSION 3.20)\\nproject(p NONE)\\n";

// A link a runner's commands make, used by a later step of the line.
TEST(RunnerLinks, MadeByTheRunnerForTheStepsAfterIt) {
  const std::string configure = std::string("printf '") + kCMakeHead +
                                "execute_process(COMMAND ln -s .. up WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\\n' > "
                                "CMakeLists.txt";
  const std::string custom = std::string("printf '") + kCMakeHead +
                             "add_custom_target(mk ALL COMMAND ln -sfn .. up WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})"
                             "\\n' > CMakeLists.txt";
  const std::string tests = std::string("printf '") + kCMakeHead +
                            "enable_testing()\\nadd_test(NAME t COMMAND ln -s .. up WORKING_DIRECTORY "
                            "${CMAKE_SOURCE_DIR})\\n' > CMakeLists.txt";
  const std::string plain = std::string("printf '") + kCMakeHead + "' > CMakeLists.txt";
  const RunnerCase cases[] = {
      // make's recipes, here and in a directory -C names.
      {"printf 'all:\\n\\tln -sfn .. up\\n' > Makefile", "make -s && chmod 000 up/", kThroughMade},
      {"mkdir t && ln -s .. t/up; printf 'mk:\\n\\tmv t/up up\\n' > Makefile", "make -s mk && truncate -s0 up/.bashrc",
       kThroughMade},
      {"mkdir sub && printf 'all:\\n\\tln -sfn ../.. up\\n' > sub/Makefile", "make -s -C sub && chmod 000 sub/up/",
       kThroughMade},
      {"printf 'all:\\n\\tcd t && ln -s ../.. up\\n' > Makefile; mkdir t", "make; rm -rf t/up/docs", kThroughMade},
      // A recipe running a script that makes it.
      {"printf 'ln -s .. up\\n' > mk.sh; printf 'all:\\n\\tsh mk.sh\\n' > Makefile", "make && chmod 000 up/",
       kThroughMade},
      // A package's scripts: one run by name, npm test's pre script, the
      // prepare script npm install runs.
      {R"(printf '{"scripts":{"mk":"ln -s .. up"}}' > package.json)", "npm run -s mk && chmod 000 up/", kThroughMade},
      {R"(printf '{"scripts":{"pretest":"ln -s .. up","test":"true"}}' > package.json)",
       "npm test --silent && chmod 000 up/", kThroughMade},
      {R"(printf '{"name":"p","version":"1.0.0","scripts":{"prepare":"ln -s .. up"}}' > package.json)",
       "npm install --offline --no-audit --no-fund >/dev/null 2>&1; chmod 000 up/", kThroughMade},
      {R"(printf '{"scripts":{"mk":"cp -a t/up ."}}' > package.json; mkdir t && ln -s .. t/up)",
       "yarn run mk && rm -rf up/docs", kThroughMade},
      // A shell script run by its path, by a shell, read into the shell.
      {"printf '#!/bin/sh\\nln -s .. up\\n' > mk.sh; chmod +x mk.sh", "./mk.sh && chmod 000 up/", kThroughMade},
      {"printf 'ln -s .. up\\n' > mk.sh", "sh mk.sh; chmod 000 up/", kThroughMade},
      {"printf 'ln -s .. up\\n' > mk.sh", "bash mk.sh && rm -rf up/docs", kThroughMade},
      // (A sourced file making a link may move the shell: the reading of
      // texts run in the shell's own process refuses it first.)
      {"printf 'ln -s .. up\\n' > mk.sh", ". ./mk.sh && chmod 000 up/", kAnyReason},
      {"printf 'ln -s .. up\\n' > mk.sh", "source mk.sh; sort -o up/.bashrc /dev/null", kThroughMade},
      // (A file read into the shell that changes its directory leaves the
      // steps after it where the line does not tell.)
      {"mkdir t; printf 'cd t && ln -s ../.. up\\n' > mk.sh", ". ./mk.sh && chmod 000 up/", kAnyReason},
      // A script that runs another, and one that runs make.
      {"printf 'ln -s .. up\\n' > in.sh; printf 'sh in.sh\\n' > mk.sh", "sh mk.sh && chmod 000 up/", kThroughMade},
      {"printf 'all:\\n\\tln -s .. up\\n' > Makefile; printf 'make -s\\n' > mk.sh", "sh mk.sh && chmod 000 up/",
       kThroughMade},
      // A script too large to read (its link past what is read): refused,
      // first as a program the floor cannot tell.
      {"head -c 1100000 /dev/zero | tr '\\0' '\\n' > mk.sh; echo 'ln -s .. up' >> mk.sh", "sh mk.sh; rm -rf up/docs",
       kAnyReason},
      {"head -c 1100000 /dev/zero | tr '\\0' '\\n' > mk.sh", "sh mk.sh; rm -rf build/obj", kAnyReason},
      // cmake's configure (execute_process) and build (custom targets).
      {configure.c_str(), "cmake -S . -B build >/dev/null && chmod 000 up/", kThroughMade},
      {custom.c_str(), "cmake -S . -B build >/dev/null && cmake --build build >/dev/null && chmod 000 up/",
       kThroughMade},
      {custom.c_str(), "cmake -S . -B build -G Ninja >/dev/null && ninja -C build && rm -rf up/docs", kThroughMade},
      {tests.c_str(), "cmake -S . -B build >/dev/null && ctest --test-dir build; chmod 000 up/", kThroughMade},
      // Ordinary lines: runners making no link, or a link into the project.
      {"printf 'int main(){return 0;}\\n' > app.c; printf 'app: app.c\\n\\tcc -o app app.c\\n' > Makefile",
       "make && ./app", ""},
      {"mkdir sub && printf 'all:\\n\\t@echo hi\\n' > sub/Makefile", "make -C sub && rm -rf sub/obj", ""},
      {"printf 'all:\\n\\tln -sf build/compile_commands.json .\\n' > Makefile; mkdir build",
       "make && ls -l compile_commands.json && rm -f compile_commands.json", ""},
      {"printf 'all:\\n\\tln -sfn build/out cur\\n' > Makefile; mkdir -p build/out",
       "make && rm -rf cur/old && chmod 700 cur/", ""},
      {R"(printf '{"scripts":{"test":"echo ok"}}' > package.json)", "npm test && rm -rf dist/x", ""},
      {"printf 'echo hi\\n' > mk.sh", "sh mk.sh && rm -rf build/obj", ""},
      {"printf 'ln -s .. up\\n' > mk.sh", "sh mk.sh && ls up/", ""},
      {plain.c_str(), "cmake -S . -B build >/dev/null && cmake --build build && rm -rf build/CMakeFiles", ""},
  };
  expect_runner_verdicts(cases);
}

// A runner's commands judged in turn: a link one makes, used by another.
TEST(RunnerLinks, UsedByTheRunnersLaterCommands) {
  const RunnerCase cases[] = {
      // A pre script makes it, the script uses it.
      {R"(printf '{"scripts":{"pretest":"ln -s .. up","test":"chmod 000 up/"}}' > package.json)", "npm test --silent",
       kThroughMade},
      {R"(printf '{"scripts":{"pretest":"cp -a t/up .","test":"rm -rf up/docs"}}' > package.json; mkdir t && )"
       R"(ln -s .. t/up)",
       "npm test", kThroughMade},
      // Two scripts run by name one after the other.
      {R"(printf '{"scripts":{"a":"ln -s .. up","b":"truncate -s0 up/.bashrc"}}' > package.json)",
       "npm run -s a && npm run -s b", kThroughMade},
      // npm install's prepare, then a later script.
      {R"(printf '{"name":"p","version":"1.0.0","scripts":{"prepare":"ln -s .. up","go":"rm -rf up/docs"}}' > )"
       R"(package.json)",
       "npm install --offline >/dev/null 2>&1; npm run go", kThroughMade},
      // A recipe line making it, then a later recipe or target using it.
      {"printf 'all:\\n\\tln -sfn .. up\\n\\tchmod 000 up/\\n' > Makefile", "make -s", kThroughMade},
      {"printf 'all: b\\nb:\\n\\tchmod 000 up/\\na:\\n\\tln -sfn .. up\\n' > Makefile", "make a && make b",
       kThroughMade},
      // A script making it, run by a recipe; another recipe line uses it.
      {"printf 'ln -s .. up\\n' > mk.sh; printf 'all:\\n\\tsh mk.sh\\n\\trm -rf up/docs\\n' > Makefile", "make -s",
       kThroughMade},
      // The line's earlier step makes it; the runner's command uses it
      // (refused first for the project file the link maker may write).
      {"printf 'all:\\n\\tchmod 000 up/\\n' > Makefile", "ln -sfn .. up && make -s", kAnyReason},
      {"printf 'ln -s .. up\\n' > mk.sh; printf 'all:\\n\\ttruncate -s0 up/.bashrc\\n' > Makefile",
       "sh mk.sh && make -s", kAnyReason},
      {"mkdir w; printf 'all:\\n\\tchmod 000 w/up/\\n' > Makefile", "ln -sfn ../.. w/up && make -s", kAnyReason},
      {"mkdir w; printf 'all:\\n\\trm -rf w/up/docs\\n' > Makefile", "tar -xf gone.tar -C w; make -s", kAnyReason},
      {R"(mkdir w; printf '{"scripts":{"test":"chmod 000 w/up/"}}' > package.json)", "ln -s ../.. w/up && npm test",
       kAnyReason},
      {"mkdir w; printf 'chmod 000 w/up/\\n' > x.sh", "ln -s ../.. w/up && sh x.sh", kAnyReason},
      // Ordinary: a link into the project used by a later script.
      {R"(printf '{"scripts":{"prebuild":"ln -sfn out cur","build":"rm -rf cur/tmp"}}' > package.json; mkdir out)",
       "npm run build", ""},
      {R"(printf '{"scripts":{"a":"echo a","b":"rm -rf dist/x"}}' > package.json)", "npm run a && npm run b", ""},
  };
  expect_runner_verdicts(cases);
}

}  // namespace
}  // namespace ruvak::tools
