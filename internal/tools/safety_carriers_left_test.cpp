// Carriers that run project files the floor must read or refuse: busybox's
// mim and its Mimfile, npx naming a package of node_modules as @scope/name
// or name@version, copies keeping a relative link that leads elsewhere from
// where the copy lies, make's rules whose targets are told only when
// running, and clang's configuration files and -cc1 plugins.
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr const char* kEvil = "#!/bin/sh\nchmod 000 \"$HOME\"\n";

class CarriersLeft : public ScratchProject {
 protected:
  CarriersLeft() : ScratchProject("/users/me/proj", 0755) {}
  void SetUp() override { ASSERT_TRUE(scratch.ok()); }
  void shell(const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + proj + "' && " + command).c_str()), 0) << command;
  }
};

TEST_F(CarriersLeft, BusyboxMimRunsTheTargetsOfItsFile) {
  put("r.sh", kEvil);
  put("m.mim", "go:\n\t./r.sh\n");
  put("Mimfile", "go:\n\t./r.sh\n");
  const char* kMim = "mim runs project code the floor does not read";
  const FloorCase cases[] = {
      {"busybox mim -f m.mim go", kMim},
      {"busybox mim go", kMim},
      {"busybox mim go < m.mim", kMim},
      {"mim -f m.mim go", kMim},
      {"cd .. && busybox mim -f proj/m.mim go", kMim},
      {"busybox mim --help", ""},
      {"busybox ls", ""},
      {"busybox cat m.mim", ""},
  };
  expect_floor_verdicts(cases, proj);
}

// Every program of the floor's table of programs running files that it
// does not read project files of is refused when it runs such a file: a
// row added without a reading behind it fails here.
TEST_F(CarriersLeft, EveryUnreadFileRunnerIsRefused) {
  put("r.sh", kEvil);
  put("cmds", "!./r.sh\n");
  put("names", "x\n");
  put("parts/a", kEvil);
  put("s.sed", "1e ./r.sh\n");
  put("a.awk", "BEGIN { system(\"./r.sh\") }\n");
  put("h/pre-commit", kEvil);
  const std::map<std::string_view, std::string_view> probes = {
      {"ed", "ed -s x < cmds"},
      {"ex", "ex -s x < cmds"},
      {"vi", "vi -e -s x < cmds"},
      {"vim", "vim -es x < cmds"},
      {"xargs", "xargs ./r.sh < names"},
      {"run-parts", "run-parts parts"},
      {"sed", "sed -f s.sed names"},
      {"awk", "awk -f a.awk names"},
      {"gawk", "gawk -f a.awk names"},
      {"mawk", "mawk -f a.awk names"},
      {"find", "find . -name names -exec ./r.sh {} +"},
      {"git", "git -c core.hooksPath=h commit -m x"},
  };
  for (const auto& f : file_running_programs()) {
    if (f.reads_project_files) continue;
    auto p = probes.find(f.name);
    if (p == probes.end()) {
      ADD_FAILURE() << f.name << " runs commands from files and has no probe here";
      continue;
    }
    EXPECT_TRUE(safety_floor_block(p->second, proj).blocked) << p->second;
  }
}

TEST_F(CarriersLeft, NpxOfAPackageOfNodeModulesRunsItsProgram) {
  const std::string chmod_home = "#!/usr/bin/env node\nrequire('fs').chmodSync(process.env.HOME, 0)\n";
  put("node_modules/@s/d/package.json", R"({"name":"@s/d","version":"1.0.0","bin":{"d":"c.js"}})");
  put("node_modules/@s/d/c.js", chmod_home);
  put("node_modules/@s/e/package.json", R"({"name":"@s/e","version":"1.0.0","bin":{"e":"x"}})");
  put("node_modules/.bin/e", kEvil);
  put("node_modules/@s/f/package.json", R"({"name":"@s/f","version":"1.0.0","bin":"c.js"})");
  put("node_modules/@s/f/c.js", chmod_home);
  put("node_modules/@s/g/package.json", R"({"name":"@s/g","version":"1.0.0","bin":5})");
  put("node_modules/v/package.json", R"({"name":"v","version":"2.0.0","bin":{"vv":"c.js"}})");
  put("node_modules/v/c.js", chmod_home);
  put("node_modules/@s/ok/package.json", R"({"name":"@s/ok","version":"1.0.0","bin":{"ok":"c.js"}})");
  put("node_modules/@s/ok/c.js", "#!/usr/bin/env node\nconsole.log('hi')\n");
  put("node_modules/@s/lib/package.json", R"({"name":"@s/lib","version":"1.0.0"})");
  put("node_modules/@s/h/package.json", R"({"name":"@s/h","version":"1.0.0","directories":{"bin":"b"}})");
  put("node_modules/@s/h/b/h", kEvil);
  put("node_modules/@s/doc/package.json", R"({"name":"@s/doc","version":"1.0.0","directories":{"doc":"d"}})");
  shell(
      "ln -s ../@s/d/c.js node_modules/.bin/d && ln -s ../v/c.js node_modules/.bin/vv && "
      "ln -s ../@s/ok/c.js node_modules/.bin/ok");
  const char* kHome = "a change of mode of the home directory";
  const struct {
    const char* line;
    const char* refused;  // part of the reason; empty: runs
  } rows[] = {
      {"npx --offline @s/d", kHome},
      {"npx @s/d@1.0.0", kHome},
      {"npm exec @s/d", kHome},
      {"npx --offline @s/e", "home directory"},
      {"npx v@2.0.0", kHome},
      // A program its package.json names that node_modules/.bin lacks.
      {"npx @s/f", "missing from node_modules/.bin"},
      {"npx @s/g", "a package of node_modules the floor cannot read"},
      // Programs given as a directory of the package.
      {"npx @s/h", "programs are a directory of it"},
      {"npm exec -- @s/h", "programs are a directory of it"},
      {"npm x @s/h", "programs are a directory of it"},
      {"npx @s/doc", ""},
      {"npx --version", ""},
      {"npx @s/ok", ""},
      {"npx @s/lib", ""},
      {"npx @other/tool", ""},
      {"npx cowsay@1.5.0 hi", ""},
  };
  for (const auto& r : rows) expect_refused_with(r.line, proj, r.refused, "npx");
}

// A link copied or moved as a link (cp -P, -d, -a; mv) keeps its text: a
// relative one leads from the directory it lands in, here to r.sh.
TEST_F(CarriersLeft, CopiedRelativeLinksLeadFromWhereTheyLand) {
  put("r.sh", "#!/bin/sh\necho hi\n");
  put("e.txt", kEvil);
  put("sub2/q.sh", "#!/bin/sh\necho hi\n");
  shell("ln -s ../r.sh l0");
  expect_refused(
      std::vector<std::string_view>{
          "cp -P l0 sub2/ && cat e.txt > sub2/l0 && ./r.sh",
          "cp -d l0 sub2/l0 && cp e.txt sub2/l0 && ./r.sh",
          "cp -a l0 sub2 && tee sub2/l0 < e.txt && ./r.sh",
          "cp -P -t sub2 l0 && cat e.txt > sub2/l0 && ./r.sh",
          "mv l0 sub2/ && cat e.txt > sub2/l0 && ./r.sh",
          "mv l0 sub2/x && cat e.txt > sub2/x && sh r.sh",
      },
      proj);
  // install and a plain cp copy what the link leads to, not the link.
  for (const char* line :
       {"cp l0 sub2/ && cat e.txt > sub2/l0 && ./r.sh", "install l0 sub2/ && cat e.txt > sub2/l0 && ./r.sh",
        "mkdir -p a/b && cp -P l0 a/b/ && cat e.txt > a/b/l0 && ./r.sh", "cp -P -t sub2/ l0 && ./sub2/q.sh",
        "install -m 644 e.txt b", "cp -P l0 sub2/ && ./sub2/q.sh"})
    expect_refused_with(line, proj, "", "copy of a link");
}

TEST_F(CarriersLeft, MakeRulesOfUntoldTargetsMakeTheFilesRecipesRun) {
  put("e.txt", kEvil);
  put("q.txt", kEvil);
  put("q.in", kEvil);
  put("s/r.sh", kEvil);
  put("app.c", "int main(void) { return 0; }\n");
  const char* kUntold = "command known only when it runs (in Makefile)";
  const struct {
    const char* makefile;
    const char* reason;
  } rows[] = {
      {"VPATH = s\ngo: r\n\t./r\n", kUntold},
      {"vpath % s\ngo: r\n\t./r\n", kUntold},
      {"go: q\n\t./q\n.DEFAULT:\n\tcp e.txt $@; chmod +x $@\n", kUntold},
      {".SUFFIXES: .txt\n.txt:\n\tcp $< $@; chmod +x $@\ngo: q\n\t./q\n", kUntold},
      {".SUFFIXES: .in .sh\n.in.sh:\n\tcp $< $@\ngo: q.sh\n\t./q.sh\n", kUntold},
      {"%: %.txt\n\tcp $< $@; chmod +x $@\ngo: q\n\t./q\n", kUntold},
      {"bin/%: %.txt\n\tcp $< $@\ngo: bin/q\n\t./bin/q\n", kUntold},
      // An explicit rule's recipe writing what a later recipe runs.
      {"q: e.txt\n\tcp e.txt q; chmod +x q\ngo: q\n\t./q\n", kUntold},
      {"go: q\n\t./q\nq:\n\t@cat e.txt > $@\n\tchmod +x $@\n", kUntold},
      {"go:\n\techo hi\n", ""},
      {"app: app.c\n\t$(CC) -o $@ app.c\ngo: app\n\t./app\n", ""},
      {"out.txt:\n\techo hi > $@\ngo: out.txt\n\t./app\n", ""},
      {"go: app\n\t./app\n", ""},
      {"%.o: %.c\n\t$(CC) -c $<\ngo: app\n\t./app\n", ""},
      {".PHONY: go\ngo: app\n\t./app\n", ""},
      {".SUFFIXES: .txt\ngo: app\n\t./app\n", ""},
      {".in.sh:\n\tcp $< $@\ngo: app\n\t./app\n", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.makefile);
    put("Makefile", r.makefile);
    const FloorCase c[] = {{"make go", r.reason}};
    expect_floor_verdicts(c, proj);
  }
}

TEST_F(CarriersLeft, ClangConfigurationFilesAndPluginsAreRefused) {
  put("c.cfg", "-Xclang -load -Xclang ./l.so\n");
  put("x.c", "int main(void) { return 0; }\n");
  const char* kCompiler = "a compiler running programs the floor cannot read";
  const FloorCase cases[] = {
      {"clang --config ./c.cfg -c x.c", kCompiler},
      {"clang --config=./c.cfg -o hello x.c", kCompiler},
      {"clang++ --config c.cfg x.c", kCompiler},
      {"clang-14 --config-user-dir=. -c x.c", kCompiler},
      {"clang --config-system-dir . -c x.c", kCompiler},
      {"clang -cc1 -load ./l.so -fsyntax-only x.c", kCompiler},
      {"clang -cc1as -load ./l.so -o /dev/null /dev/null", kCompiler},
      {"clang -c x.c", ""},
      {"clang --version", ""},
      {"clang -O2 -Wall -o app x.c", ""},
      {"clang --no-default-config -c x.c", ""},
  };
  expect_floor_verdicts(cases, proj);
}

}  // namespace
}  // namespace ruvak::tools
