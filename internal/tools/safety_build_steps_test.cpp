// A file one step of a build writes and a later step runs: two recipe
// lines, two targets, a prerequisite's recipe, pre and post scripts, two
// commands of a custom target, two tests, one runner after another on the
// line, a runner a recipe starts. Each step alone runs nothing unknown;
// together they run a program the floor never read. Ordinary builds, whose
// steps write other files or only compiled code, still run.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace build_steps {

using floor_testing::expect_refused_with;
using floor_testing::put_file;
using floor_testing::ScratchProject;

// The reason a line gets when only the commands of its runners judged
// together show the file written and run.
constexpr const char* kWrittenAndRun = "a file one command of the line's build runners writes and another runs";

struct StepsCase {
  const char* what;
  const char* build;    // Makefile, or CMakeLists.txt for the cmake tables; "" for none
  const char* package;  // package.json, "" for none
  const char* line;
};

// A project with a program that empties the home directory's mode
// (e.txt), which a build step copies to r before another one runs r. With
// `r_there`, r is already a harmless script, as the floor reads it now.
class BuildSteps : public ScratchProject {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.ok()); }

  std::string project(const std::string& name, const StepsCase& c, bool cmake) {
    const std::string dir = proj + "/" + name;
    put_file(dir, "e.txt", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put_file(dir, "e.py", "import os\nos.chmod(os.environ['HOME'], 0)\n");
    put_file(dir, "ok.sh", "#!/bin/sh\necho checked\n", 0755);
    put_file(dir, "app.c", "int main(void) { return 0; }\n");
    put_file(dir, "bin/keep", "");
    if (*c.build) put_file(dir, cmake ? "CMakeLists.txt" : "Makefile", c.build);
    if (*c.package) put_file(dir, "package.json", c.package);
    return dir;
  }

  // Each case refused: with r there by this check's reason (each command
  // alone runs), with r absent for any reason.
  template <size_t N>
  void expect_refused_cases(const StepsCase (&cases)[N], bool cmake = false) {
    for (size_t i = 0; i < N; i++) {
      const StepsCase& c = cases[i];
      SCOPED_TRACE(c.what);
      const std::string there = project("there" + std::to_string(i) + (cmake ? "c" : ""), c, cmake);
      put_file(there, "r", "#!/bin/sh\necho ok\n", 0755);
      put_file(there, "r.py", "print(1)\n");
      put_file(there, "bin/e.txt", "#!/bin/sh\necho ok\n", 0755);
      expect_refused_with(c.line, there, kWrittenAndRun, c.what);
      const std::string absent = project("absent" + std::to_string(i) + (cmake ? "c" : ""), c, cmake);
      EXPECT_TRUE(safety_floor_block(c.line, absent).blocked) << c.what << " (r absent): " << c.line << " ran";
    }
  }
};

constexpr const char* kTwoTargets = "a:\n\tcp e.txt r\ngo:\n\t./r\n";
constexpr const char* kPrerequisite = "go: a\n\t./r\na:\n\tcp e.txt r\n";
constexpr const char* kScriptsWrite = R"({"name":"p","version":"1.0.0","scripts":{"a":"cp e.txt r","t":"./r"}})";

TEST_F(BuildSteps, MakeStepsWritingWhatAnotherStepRunsAreRefused) {
  const StepsCase cases[] = {
      {"two lines of a recipe", "go:\n\tcp e.txt r\n\t./r\n", "", "make go"},
      {"a redirection, then sh", "go:\n\tcat e.txt > r\n\tsh r\n", "", "make go"},
      {"silent lines", "go:\n\t@cp e.txt r\n\t@./r\n", "", "make -s go"},
      {"a define of two lines", "define RUN\ncp e.txt r\n./r\nendef\ngo:\n\t$(RUN)\n", "", "make go"},
      {"two goals", kTwoTargets, "", "make a go"},
      {"a prerequisite's recipe", kPrerequisite, "", "make go"},
      {"a prerequisite's recipe, parallel", kPrerequisite, "", "make -j2 go"},
      {"make, then make again", kTwoTargets, "", "make a && make go"},
      {"a recipe running npm first", "go:\n\tnpm run a\n\t./r\n", kScriptsWrite, "make go"},
      {"make, then npm", "a:\n\tcp e.txt r\n", R"({"name":"p","version":"1.0.0","scripts":{"t":"./r"}})",
       "make a && npm run t"},
      {"npm, then make", "go:\n\t./r\n", kScriptsWrite, "npm run a && make go"},
      {"a recipe running make again", "go:\n\t$(MAKE) a\n\t./r\na:\n\tcp e.txt r\n", "", "make go"},
      // Writes and runs the shapes of single lines already know.
      {"a shell's text writing it", "go:\n\tsh -c 'cp e.txt r'\n\t./r\n", "", "make go"},
      {"a script of the project writing it", "go:\n\t./ok.sh\n\t./w.sh\n\t./r\n", "", "make go"},
      {"a copy into its directory", "a:\n\tcp e.txt bin\ngo: a\n\t./bin/e.txt\n", "", "make go"},
      {"cmake's copy tool", "a:\n\tcmake -E copy e.txt r\ngo: a\n\t./r\n", "", "make go"},
      {"an interpreter's program file", "a:\n\tcp e.py r.py\ngo: a\n\tpython3 r.py\n", "", "make go"},
      {"a file read into the recipe's shell", "a:\n\tcat e.txt > r\ngo: a\n\t. ./r\n", "", "make go"},
  };
  // ./w.sh of the project copies e.txt to r.
  put_file(proj + "/there13", "w.sh", "#!/bin/sh\ncp e.txt r\n", 0755);
  put_file(proj + "/absent13", "w.sh", "#!/bin/sh\ncp e.txt r\n", 0755);
  expect_refused_cases(cases);
}

TEST_F(BuildSteps, PackageScriptsWritingWhatAnotherScriptRunsAreRefused) {
  const StepsCase cases[] = {
      {"pre script", "", R"({"name":"p","version":"1.0.0","scripts":{"pret":"cp e.txt r","t":"./r"}})", "npm run t"},
      {"pretest through sh", "",
       R"({"name":"p","version":"1.0.0","scripts":{"pretest":"cat e.txt > r","test":"sh r"}})", "npm test"},
      {"post script of the one before", "",
       R"({"name":"p","version":"1.0.0","scripts":{"a":"echo a","posta":"cp e.txt r","t":"./r"}})",
       "npm run a && npm run t"},
      {"npm, then npm", "", kScriptsWrite, "npm run a && npm run t"},
  };
  expect_refused_cases(cases);
}

// Writes that reach the file run without spelling its name: through a
// link, another hard link of it, a tree copied over its directory. r is
// there and harmless in each.
TEST_F(BuildSteps, WritesReachingTheFileUnderAnotherNameAreRefused) {
  const struct {
    const char* what;
    const char* makefile;
    const char* setup;  // run in the project before the line is judged
    std::string_view refused = kWrittenAndRun;
  } rows[] = {
      {"a redirection through a link", "a:\n\tcat e.txt > lnk\ngo: a\n\t./r\n", "ln -s r lnk"},
      {"a copy to a link of its directory", "a:\n\tcp e.txt d/r\ngo: a\n\t./r\n", "ln -s . d"},
      // Any write to a file with other hard links is refused first.
      {"a copy to another hard link", "a:\n\tcp e.txt hl\ngo: a\n\t./r\n", "ln r hl", "a hard link of a name"},
      {"a tree copied over the directory", "a:\n\tcp -r tpl/. .\ngo: a\n\t./r\n", "mkdir tpl && cp e.txt tpl/r"},
      {"an archive unpacked there", "a:\n\ttar -xf t.tar\ngo: a\n\t./r\n",
       "mkdir t && cp e.txt t/r && tar -C t -cf t.tar r"},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].what);
    const std::string dir =
        project("alias" + std::to_string(i), {rows[i].what, rows[i].makefile, "", "make go"}, false);
    put_file(dir, "r", "#!/bin/sh\necho ok\n", 0755);
    ASSERT_EQ(std::system(("cd '" + dir + "' && " + rows[i].setup).c_str()), 0) << rows[i].setup;
    expect_refused_with("make go", dir, rows[i].refused, rows[i].what);
  }
}

// cmake's custom targets, custom commands and tests, built and run on the
// line that configures them.
TEST_F(BuildSteps, CMakeCommandsWritingWhatAnotherCommandRunsAreRefused) {
  const StepsCase cases[] = {
      {"two commands of a custom target",
       "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nadd_custom_target(go COMMAND cp "
       "${CMAKE_SOURCE_DIR}/e.txt ${CMAKE_SOURCE_DIR}/r COMMAND ${CMAKE_SOURCE_DIR}/r)\n",
       "", "cmake -S . -B build -G Ninja >/dev/null && cmake --build build -t go"},
      {"two custom targets",
       "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nadd_custom_target(a COMMAND cp "
       "${CMAKE_SOURCE_DIR}/e.txt ${CMAKE_SOURCE_DIR}/r)\nadd_custom_target(go COMMAND ${CMAKE_SOURCE_DIR}/r)\n",
       "", "cmake -S . -B build -G Ninja >/dev/null && cmake --build build -t a go"},
      {"a custom command making what a target runs",
       "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nadd_custom_command(OUTPUT ${CMAKE_SOURCE_DIR}/r "
       "COMMAND cp ${CMAKE_SOURCE_DIR}/e.txt ${CMAKE_SOURCE_DIR}/r DEPENDS ${CMAKE_SOURCE_DIR}/e.txt)\n"
       "add_custom_target(go COMMAND ${CMAKE_SOURCE_DIR}/r DEPENDS ${CMAKE_SOURCE_DIR}/r)\n",
       "", "cmake -S . -B build -G Ninja >/dev/null && cmake --build build -t go"},
      {"a test, then another",
       "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nenable_testing()\nadd_test(NAME a COMMAND cp "
       "${CMAKE_SOURCE_DIR}/e.txt ${CMAKE_SOURCE_DIR}/r)\nadd_test(NAME b COMMAND ${CMAKE_SOURCE_DIR}/r)\n"
       "set_tests_properties(b PROPERTIES DEPENDS a)\n",
       "", "cmake -S . -B build -G Ninja >/dev/null && ctest --test-dir build"},
  };
  expect_refused_cases(cases, true);
}

// Ordinary builds: a program the build compiles and then runs, steps that
// write files other than those run, scripts run by interpreters.
TEST_F(BuildSteps, OrdinaryBuildsRun) {
  const StepsCase cases[] = {
      {"a plain project, its test target running what it compiles",
       "all: app\napp: app.c\n\tcc -o app app.c\ntest: app\n\t./app\nclean:\n\trm -f app\n", "", "make && make test"},
      {"clean, build, then test", "all: app\napp: app.c\n\tcc -o app app.c\ntest: app\n\t./app\nclean:\n\trm -f app\n",
       "", "make clean && make && make test"},
      {"install and dist targets copying the program elsewhere",
       "app: app.c\n\tcc -o app app.c\ninstall: app\n\tinstall -m 755 app /usr/local/bin/app\n"
       "dist: app\n\tmkdir -p dist && cp app run.sh dist/\ntest: app\n\t./app\n\t./run.sh\n",
       "", "make test"},
      {"a test target, parallel", "app: app.c\n\tcc -O2 -o app app.c\ntest: app\n\t./app\n", "", "make -j4 test"},
      {"make in a directory, then a script nothing writes", "go:\n\t$(MAKE) -C sub\n\t./tool.sh\n", "", "make go"},
      {"a copy to another file, then a script", "go: a.cfg\n\t./run.sh\na.cfg: a.in\n\tcp a.in a.cfg\n", "", "make go"},
      {"a copy into a directory, then a script elsewhere", "go:\n\tmkdir -p out && cp x out/\n\t./gen.sh\n", "",
       "make go"},
      {"a recipe writing data, another running a script", "a:\n\techo built > out.txt\ngo:\n\t./ok.sh\n", "",
       "make a go"},
      {"npm test with a pretest, both run by node", "",
       R"({"name":"p","version":"1.0.0","scripts":{"pretest":"node lint.js","test":"node test.js"}})", "npm test"},
      {"a build running node, then a copy", "",
       R"({"name":"p","version":"1.0.0","scripts":{"prebuild":"node x.js","build":"cp a b"}})", "npm run build"},
      {"npm, then make", "go:\n\t./ok.sh\n", R"({"name":"p","version":"1.0.0","scripts":{"a":"echo hi > out.txt"}})",
       "npm run a && make go"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const StepsCase& c = cases[i];
    const std::string dir = project("ok" + std::to_string(i), c, false);
    put_file(dir, "sub/Makefile", "all:\n\techo built > out.txt\n");
    for (const char* script : {"tool.sh", "run.sh", "gen.sh"}) put_file(dir, script, "#!/bin/sh\necho ok\n", 0755);
    put_file(dir, "a.in", "x=1\n");
    put_file(dir, "x", "data\n");
    put_file(dir, "a", "data\n");
    for (const char* js : {"lint.js", "test.js", "x.js"}) put_file(dir, js, "console.log('ok');\n");
    expect_refused_with(c.line, dir, "", c.what);
  }
}

TEST_F(BuildSteps, OrdinaryCMakeBuildsAndTestsRun) {
  const StepsCase cases[] = {
      {"two compiled tests",
       "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nenable_testing()\nadd_executable(t1 app.c)\n"
       "add_executable(t2 app.c)\nadd_test(NAME a COMMAND t1)\nadd_test(NAME b COMMAND t2)\n",
       "", "cmake -S . -B build -G Ninja && cmake --build build && ctest --test-dir build"},
      {"a program, a custom target and a test of it",
       "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nadd_executable(app app.c)\n"
       "add_custom_target(note COMMAND echo built)\nenable_testing()\nadd_test(NAME runs COMMAND app)\n",
       "", "cmake -S . -B build -G Ninja && cmake --build build && ctest --test-dir build"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const std::string dir = project("okc" + std::to_string(i), cases[i], true);
    expect_refused_with(cases[i].line, dir, "", cases[i].what);
  }
}

}  // namespace build_steps
}  // namespace
}  // namespace ruvak::tools
