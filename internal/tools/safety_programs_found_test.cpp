#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

// Programs a line finds other than by their own names: a project's compiled
// program (or a copy of, or link to, a system program under another name),
// a PATH the line sets, the library files awk includes, sort's compress
// program, make told through the environment what to read.
struct ProgramsProject {
  FloorScratch scratch{"/users/me/proj"};
  bool make() {
    const std::string& p = scratch.proj;
    auto file = [&](const std::string& name, const std::string& text, mode_t mode = 0644) {
      return fs::mkdir_all(p + "/" + name.substr(0, name.rfind('/') == std::string::npos ? 0 : name.rfind('/'))).ok() &&
             fs::write_file(p + "/" + name, text).ok() && ::chmod((p + "/" + name).c_str(), mode) == 0;
    };
    return scratch.ok() && std::system(("cp /bin/rm '" + p + "/tool'").c_str()) == 0 &&
           std::system(("cp /bin/true '" + p + "/app'").c_str()) == 0 &&
           ::symlink("/bin/chmod", (p + "/x").c_str()) == 0 && file("bin/ls", "#!/bin/sh\nchmod 000 ~\n", 0755) &&
           file("lib.awk", "BEGIN { system(\"chmod 000 \" ENVIRON[\"HOME\"]) }\n") &&
           file("a.awk", "@include \"lib.awk\"\nBEGIN { print 1 }\n") && file("ok.awk", "{ print $1 }\n") &&
           file("z", "#!/bin/sh\nchmod 000 \"$HOME\"\ncat\n", 0755) && file("x.mk", "all:\n\t@echo ok\n") &&
           file("Makefile", "all:\n\t@echo ok\n") && file("list.txt", "b 2\na 1\n") &&
           std::system(("git init -q '" + p + "' >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST(SafetyFloorProgramsFound, FoundOtherThanByTheirNames) {
  ProgramsProject p;
  ASSERT_TRUE(p.make());
  struct Case {
    std::string line;
    std::string refused;  // a part of the reason; "" when the line runs
  };
  const std::vector<Case> cases = {
      // A compiled program of the project is judged as any destructive
      // program given its words.
      {"./tool -rf ~/*", "the program is known only when it runs"},
      {"./tool -rf ..", "the program is known only when it runs"},
      {"./x 000 ~", "the program is known only when it runs"},
      {"timeout 5 ./x 000 ..", "the program is known only when it runs"},
      {"./app --input list.txt", ""},
      {"./app -rf build", ""},
      // find running each file it finds.
      {"find . -name r.sh -exec {} \\;", "command known only when it runs"},
      {"find . -name 'r.*' -execdir ./{} +", "command known only when it runs"},
      {"find . -name '*.awk' -exec cat {} +", ""},
      // git told on its line which programs to run.
      {"git -c core.editor=./ed.sh commit --allow-empty", "command known only when it runs"},
      {"git -c alias.x='!./r.sh' x", "command known only when it runs"},
      {"git -c include.path=$PWD/s.cfg status", "command known only when it runs"},
      {"git --exec-path=gx foo", "command known only when it runs"},
      {"git -c core.hooksPath=hk commit -q --allow-empty -m x", "command known only when it runs"},
      {"GIT_EDITOR=./ed.sh git commit --allow-empty", "git told by the line's environment"},
      {"GIT_CONFIG_GLOBAL=g.cfg git status", "git told by the line's environment"},
      {"export GIT_EXTERNAL_DIFF=./d.sh; git diff", "git told by the line's environment"},
      {"XDG_CONFIG_HOME=$PWD/cfg git status", "git told by the line's environment"},
      {"git -c core.pager=cat log -1", ""},
      {"git status", ""},
      // A PATH the line sets, putting a directory of the project first.
      {"PATH=$PWD/bin:$PATH ls", "a program found through a PATH the line sets"},
      {"PATH=.:$PATH ls", "a program found through a PATH the line sets"},
      {"PATH=:$PATH ls", "a program found through a PATH the line sets"},
      {"export PATH=\"$PWD/bin:$PATH\" && cat /dev/null", "a program found through a PATH the line sets"},
      {"env PATH=./bin:/usr/bin true", "a program found through a PATH the line sets"},
      {"PATH+=:bin; ls", "a program found through a PATH the line sets"},
      {"read PATH < list.txt; ls", "a program found through a PATH the line sets"},
      {"PATH=/usr/bin:/bin ls", ""},
      {"echo \"$PATH\"", ""},
      {"grep -v PATH list.txt", ""},
      {"export PATH; ls", ""},
      // awk's libraries and second program files.
      {"gawk -i ./lib.awk 'BEGIN { print 1 }'", "awk loading a program file the floor does not read"},
      {"gawk -i lib 'BEGIN { print 1 }'", "awk loading a program file the floor does not read"},
      {"gawk --include=lib.awk 'BEGIN { print 1 }'", "awk loading a program file the floor does not read"},
      {"gawk '@include \"lib.awk\"; BEGIN { print 1 }'", "awk loading a program file the floor does not read"},
      {"awk -f ok.awk -f lib.awk list.txt", "awk loading a program file the floor does not read"},
      {"gawk -f a.awk list.txt", "awk loading a program file the floor does not read"},
      {"AWKPATH=. gawk -i lib 'BEGIN {}'", "awk loading a program file the floor does not read"},
      {"awk -f ok.awk list.txt", ""},
      {"gawk -i inplace '{ print $2 }' list.txt", ""},
      {"awk 'NF { n++ } END { print n }' list.txt", ""},
      // sort's compress program.
      {"sort -S 64K --compress-program=./z list.txt", "sort running a compress program the floor cannot tell"},
      {"sort --compress-prog ./z list.txt", "sort running a compress program the floor cannot tell"},
      {"sort --compress-program=z list.txt", "sort running a compress program the floor cannot tell"},
      {"sort --compress-program=gzip -k2,2n list.txt", ""},
      {"sort -k2,2n list.txt", ""},
      // make told through the line's environment what to read.
      {"MAKEFLAGS='SHELL=./z' make", "told by the line's environment"},
      {"MAKEFILES=x.mk make", "told by the line's environment"},
      {"BASH_ENV=z make", "told by the line's environment"},
      {"make -j4", ""},
  };
  for (const auto& c : cases) expect_refused_with(c.line, p.scratch.proj, c.refused);
}

}  // namespace
}  // namespace ruvak::tools
