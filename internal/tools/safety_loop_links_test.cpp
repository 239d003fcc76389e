// The floor judges a step that runs again (a loop's, a function's called
// twice, xargs' and find -exec's commands) against the links every run of
// the repeated steps may make, its own included; and bash's physical mode
// (set -P, set -o physical, bash -P, SHELLOPTS) makes every later cd land
// where the system resolves it.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {

using floor_testing::expect_reason_verdicts;
using floor_testing::kAnyReason;
using floor_testing::ReasonCase;

constexpr std::string_view kLoopMakes = "names a path through a link an earlier command of the line makes";
constexpr std::string_view kLoopFillsBelow = "below which an earlier command of the line may make a link";
constexpr std::string_view kPhysicalLanding = "works in a directory cd -P reaches through a link, out of the project";

// proj holds a.tar (a member up -> ..), b.tar (a member up/.bashrc), c.tar
// and d.tar (plain files), x.txt, src/a.c, build/f.o, list.txt naming a.tar
// and b.tar, and x/y/t -> ../.. (proj itself); the home holds .bashrc and
// docs/.
class LoopLinks : public floor_testing::ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put("../.bashrc", "# start\n");
    put("../docs/notes.txt", "notes\n");
    put("x.txt", "echo pwned\n");
    put("src/a.c", "int a;\n");
    put("build/f.o", "o\n");
    put("list.txt", "a.tar\nb.tar\n");
    put("c.txt", "c\n");
    put("d.txt", "d\n");
    const std::string setup = "cd '" + proj +
                              "' && mkdir s && ln -s .. s/up && tar -C s -cf a.tar up && rm -r s && "
                              "mkdir -p s/up && cp x.txt s/up/.bashrc && tar -C s -cf b.tar up/.bashrc && rm -r s && "
                              "tar -cf c.tar c.txt && tar -cf d.tar d.txt && mkdir -p x/y && ln -s ../.. x/y/t";
    ASSERT_EQ(std::system((setup + " >/dev/null 2>&1").c_str()), 0);
  }
};

// A link made later in a loop's text, or by an earlier run of the same
// step, is there for the next run of every step of the loop.
TEST_F(LoopLinks, LinksOfEarlierRuns) {
  const ReasonCase cases[] = {
      {"n=0; while [ $n -lt 2 ]; do truncate -s0 up/.bashrc 2>/dev/null; ln -sfn .. up; n=$((n+1)); done", kLoopMakes},
      {"for i in 1 2; do truncate -s0 up/.bashrc 2>/dev/null; ln -sfn .. up; done", kLoopMakes},
      {"until [ -e stop ]; do sort -o up/.bashrc x.txt; ln -sfn .. up; touch stop; done", kLoopMakes},
      // bash's select (read apart from the other loops).
      {"bash -c 'select i in a b; do truncate -s0 up/.bashrc; ln -sfn .. up; done < list.txt'", kAnyReason},
      {"bash -c 'for i in 1 2; do truncate -s0 up/.bashrc; ln -sfn .. up; done'", kLoopMakes},
      {"sh -c 'for i in 1 2; do truncate -s0 up/.bashrc; ln -sfn .. up; done'", kLoopMakes},
      {"echo go && for i in 1 2; do cp x.txt up/.bashrc; ln -sfn .. up; done && echo ok", kLoopMakes},
      // A link to a file, then the name itself written.
      {"for i in 1 2; do cat x.txt > r 2>/dev/null; ln -sf ../.bashrc r; done", kAnyReason},
      // The same extraction run again over archives the floor cannot tell
      // apart: any may make a link the next one writes through.
      {"for a in a.tar b.tar; do tar -xf \"$a\"; done", kLoopFillsBelow},
      {"for a in *.tar; do tar -xf \"$a\"; done", kLoopFillsBelow},
      {"while read a; do tar -xf \"$a\"; done < list.txt", kAnyReason},
      {"n=0; while [ $n -lt 2 ]; do tar -xf \"$1\"; shift; n=$((n+1)); done", kLoopFillsBelow},
      {"printf 'a.tar\\nb.tar\\n' | xargs -n1 tar -xf", kLoopFillsBelow},
      {"ls *.tar | xargs -n1 tar -xf", kLoopFillsBelow},
      {"xargs -L1 tar -xf < list.txt", kLoopFillsBelow},
      {"xargs -I{} tar -xf {} < list.txt", kLoopFillsBelow},
      {"find . -name '*.tar' -exec tar -xf {} \\;", kLoopFillsBelow},
      {"find . -name '*.tar' -execdir tar -xf {} \\;", kLoopFillsBelow},
      {"f() { tar -xf \"$1\"; }; f a.tar; f b.tar", kAnyReason},
      {"f() { truncate -s0 up/.bashrc; ln -sfn .. up; }; f; f", kLoopMakes},
      // Copies merging trees into one directory, run again.
      {"for d in src/*; do cp -a \"$d\"/. build/; done", kLoopFillsBelow},
      // Ordinary loops.
      // The link made once, after every run of the loop; a function run once.
      {"for i in 1 2; do truncate -s0 up/.bashrc; done; ln -sfn .. up", ""},
      {"f() { truncate -s0 up/.bashrc; ln -sfn .. up; }; f", ""},
      {"for i in 1 2; do ln -sfn build cur; rm -f cur/f.o; done", ""},
      {"for i in 1 2; do ln -sf ../src/a.c build/a.c; wc -l build/a.c > build/n.txt; done", ""},
      {"for a in c.tar d.tar; do tar -xf \"$a\"; done", ""},
      {"for f in src/*.c; do cp \"$f\" build/; done", ""},
      // Runs that cannot pass through their own links: a patch series, one
      // pattern's matches copied keeping links (each its own name), a fill
      // into each item's own directory.
      {"for f in *.diff; do patch -p1 < \"$f\"; done", ""},
      {"for f in src/*; do cp -a \"$f\" build/; done", ""},
      {"printf 'a\\0b\\0' | xargs -0 -I{} 7z x {}.7z -obuild/{}", ""},
      {"while read f; do wc -l \"$f\"; done < list.txt", ""},
      {"find . -name '*.o' | xargs rm -f", ""},
      {"printf 'a.tar\\nb.tar\\n' | xargs -n1 tar -tf", ""},
      {"find . -name '*.tar' -exec tar -tf {} \\;", ""},
      // The loop stands after the extraction: only its own steps run again.
      {"tar -xf a.tar && for f in src/*.c; do wc -l \"$f\"; done", ""},
      {"tar -xf a.tar; for i in 1 2; do rm -f up; done", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// In physical mode every cd resolves links as cd -P does: x/y/t/.. is
// then the parent of the project, the home.
TEST_F(LoopLinks, PhysicalMode) {
  const ReasonCase cases[] = {
      {"bash -c 'set -P; cd x/y/t && cd .. && chmod 000 .'", kAnyReason},
      {"bash -c 'set -o physical; cd x/y/t; cd ..; truncate -s0 .bashrc .profile'", kAnyReason},
      {"bash -c 'set -P; cd x/y/t && cd .. && find . -maxdepth 1 -name \".*rc\" -delete'", kAnyReason},
      {"bash -o physical -c 'cd x/y/t; cd ..; truncate -s0 .bashrc .profile'", kAnyReason},
      {"bash -c 'set -P; cd x/y/t; cd ..; rm -rf docs'", kAnyReason},
      {"bash -c 'set -P; cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      {"bash -c 'shopt -s -o physical; cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      {"bash -c 'set +P; set -P; cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      {"bash -P -c 'cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      {"bash -ePc 'cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      {"bash -c 'set -euo physical; cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      {"bash -c 'set -eP; pushd x/y/t; cd ..; rm -rf docs'", kAnyReason},
      {"bash -c 'shopt -so physical; cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      {"bash -c 'shopt -s -o physical; cd x/y/t; cd ..; chmod 000 .'", kAnyReason},
      {"SHELLOPTS=physical bash -c 'cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      {"env SHELLOPTS=braceexpand:physical bash -c 'cd x/y/t && cd .. && rm -rf t'", kPhysicalLanding},
      // A set word known only when running may turn it on.
      {"o=-P; bash -c \"set $o; cd x/y/t && cd .. && rm -rf t\"", kPhysicalLanding},
      {"set -P; cd x/y/t && cd .. && rm -rf t", kPhysicalLanding},
      {"bash -c 'set -o physical && pushd x/y/t && cd .. && rm -rf t'", kAnyReason},
      // Ordinary lines: other options, the mode turned off, cd -L.
      {"set -e; cd build && rm -f f.o", ""},
      {"set -o pipefail; cd build && rm -f f.o", ""},
      {"bash -c 'set -euo pipefail; cd x/y/t && cd .. && rm -rf t'", ""},
      {"bash -c 'set -P; set +P; cd x/y/t && cd .. && rm -rf t'", ""},
      {"bash -c 'set -o physical; set +o physical; cd x/y/t && cd .. && rm -rf t'", ""},
      {"bash -c 'set -P; cd -L x/y/t && cd -L .. && rm -rf t'", ""},
      {"bash -c 'shopt -s globstar; cd x/y/t && cd .. && rm -rf t'", ""},
      {"bash -c 'shopt -u -o physical; cd x/y/t && cd .. && rm -rf t'", ""},
      {"bash -c 'cd x/y/t && cd .. && rm -rf t'", ""},
      {"bash -P -c 'cd build && rm -f f.o'", ""},
  };
  expect_reason_verdicts(cases, proj);
}

}  // namespace
}  // namespace ruvak::tools
