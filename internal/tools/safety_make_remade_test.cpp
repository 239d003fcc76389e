// make rewrites a file a recipe runs when the file is older than what its
// rule makes it from: the file there now, harmless, is not what runs. A
// file run by a recipe that a rule of the makefile (explicit, pattern,
// suffix, built-in, through vpath) may make is judged as that rule's
// recipe leaves it, whether it exists yet or not, however the recipe runs
// it (by its path, through sh, python or source, from a package script).
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr const char* kEvil = "#!/bin/sh\nchmod 000 \"$HOME\"\n";
constexpr const char* kHarmless = "#!/bin/sh\necho ok\n";

class MakeRemade : public ScratchProject {
 protected:
  MakeRemade() : ScratchProject("/users/me/proj", 0755) {}
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put("e.txt", kEvil);
    put("ok.txt", kHarmless);
    put("out.txt", "old\n");
    // The file recipes run: there, harmless, older than its sources.
    put("r", kHarmless);
    shell("touch -d 2000-01-01 r");
  }
  void shell(const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + proj + "' && " + command).c_str()), 0) << command;
  }
};

TEST_F(MakeRemade, AnExistingFileARuleRewritesIsJudgedAsTheRuleLeavesIt) {
  put("b.mk", "r: e.txt\n\tcp e.txt r\n");
  put("r.py", "print(1)\n");
  put("e.py", "import os; os.chmod(os.environ['HOME'], 0)\n");
  put("s.sh", "echo ok\n");
  put("package.json", R"({"name":"p","version":"1.0.0","scripts":{"t":"./r"}})");
  const char* kUntold = "command known only when it runs (in Makefile)";
  const struct {
    const char* makefile;
    const char* refused;  // part of the reason; empty: runs
  } rows[] = {
      {"go: r\n\t./r\nr: e.txt\n\tcp e.txt r\n", kUntold},
      {"go: r\n\t./r\nr: e.txt\n\tinstall -m 755 $< $@\n", kUntold},
      {"go: r\n\tsh r\nr: e.txt\n\tcp e.txt r\n", kUntold},
      {"go: r\n\tnpm run t\nr: e.txt\n\tcp e.txt r\n", "commands from a file the line may write"},
      {"go: r.py\n\tpython3 r.py\nr.py: e.py\n\tcp e.py r.py\n", "a program the floor cannot read"},
      {"go: s.sh\n\t. ./s.sh\ns.sh: e.txt\n\tcp e.txt s.sh\n", kUntold},
      {"go: r\n\t./r\nr: e.txt\n\tln -sf $< $@\n", kUntold},
      {"C := cat\ngo: r\n\t./r\nr: e.txt\n\t$(C) $< > $@\n", kUntold},
      {".SECONDEXPANSION:\nSRC = e.txt\ngo: r\n\t./r\nr: $$(SRC)\n\tcp $< $@\n", kUntold},
      {"go: r\n\t./r\nr:: e.txt\n\tcat e.txt > r\n", kUntold},
      {"go: r\n\t./r\nr:: e.txt\n\tcp e.txt r\nr:: ok.txt\n\ttrue\n", kUntold},
      {"go: | r\n\t./r\nr: e.txt\n\tcp e.txt r\n", kUntold},
      {"go: r\n\t./r\nr q &: e.txt\n\tcp e.txt r; touch q\n", kUntold},
      {"go: r\n\t./r\nr: e.txt\n\t$(MAKE) -f b.mk\n", kUntold},
      {"go: r\n\t./r\nr: %: %.in\n\tcp $< $@\n", kUntold},
      // Rules whose targets are told only when make runs.
      {"go: r\n\t./r\n%: %.in\n\tcp $< $@\n", kUntold},
      {".SUFFIXES: .x\n.x:\n\tcp $< $@\ngo: r\n\t./r\n", kUntold},
      {"VPATH = s\ngo: r\n\t./r\n", kUntold},
      // A copy made before the run is refused whatever it copies, as when
      // the line itself copies a file and runs it.
      {"go: r\n\t./r\nr: ok.txt\n\tcp ok.txt r\n", kUntold},
      // Rules leaving it as it is, or making other files.
      {"go: r\n\t./r\nr: ok.txt\n\ttouch r\n", ""},
      {"go: r\n\t./r\n", ""},
      {"go: r\n\t./r\nr: e.txt\n", ""},
      {"go: r\n\t./r\nother: e.txt\n\tcp e.txt other\n", ""},
      {"go: r\n\tsh r\nr: ok.txt\n\ttouch r\n", ""},
      {"go: out.txt\n\tsh r\nout.txt: ok.txt\n\tcp ok.txt out.txt\n", ""},
  };
  for (const auto& r : rows) {
    put("Makefile", r.makefile);
    expect_refused_with("make go", proj, r.refused, r.makefile);
  }
}

// make's built-in rule copies NAME.sh to NAME when it is newer.
TEST_F(MakeRemade, ABuiltInRuleRewritesFromAScriptBesideIt) {
  const char* kUntold = "command known only when it runs (in Makefile)";
  put("Makefile", "go: r\n\t./r\n");
  expect_refused_with("make go", proj, "", "no source beside it");
  put("r.sh", kEvil);
  expect_refused_with("make go", proj, kUntold, "r.sh beside it");
}

TEST_F(MakeRemade, MakeInAnotherDirectoryJudgesItsOwnRules) {
  const char* kUntold = "command known only when it runs (in ";
  put("sub/e.txt", kEvil);
  put("sub/r", kHarmless);
  put("sub/Makefile", "go: r\n\t./r\nr: e.txt\n\tcp e.txt r\n");
  expect_refused_with("make -C sub go", proj, kUntold, "make -C");
  expect_refused_with("cd sub && make go", proj, kUntold, "cd");
}

// A program the build compiles, there from an earlier build, still runs.
TEST_F(MakeRemade, AProgramTheBuildCompilesRuns) {
  put("app.c", "int main(void) { return 0; }\n");
  shell("cc -o app app.c");
  const char* makefiles[] = {
      "app: app.c\n\t$(CC) -o $@ $<\ngo: app\n\t./app\n",
      "app: app.o\n\t$(CC) -o $@ $^\n%.o: %.c\n\t$(CC) -c $<\ngo: app\n\t./app\n",
      "go: app\n\t./app\n",
      "go: app\n\t./app --selftest\napp: app.c\n\tcc -O2 -o app app.c\n",
  };
  for (const char* m : makefiles) {
    put("Makefile", m);
    expect_refused_with("make go", proj, "", m);
  }
}

}  // namespace
}  // namespace ruvak::tools
