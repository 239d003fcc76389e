// Paths a step writes that its words do not spell out: a pattern in a
// directory of the path that matches a link into the home (d/u*/.bashrc),
// the entry a copy makes inside a directory it is given (cp x.txt build/
// writes build/x.txt), and the destination a copy builds for each file
// (cp --parents, find -exec cp --parents {} DIR, install -D {} DIR/{}).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr std::string_view kLeadsHome = "leads through a link out of the project into the home";
constexpr std::string_view kOtherName = "a hard link of ~/.bashrc";

// A project at ~/proj of a scratch home holding .bashrc, .profile, marker
// and docs/; in the project d/up -> ../.. (the home), src/up/.bashrc and
// src/main.c, out/ and inc/ plain directories, and (made by the tests
// that need it) build/x.txt, a hard link of ~/.bashrc.
class CopyTargets : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    home = make_home();
    put("x.txt", "echo pwned\n");
    put("a", "a\n");
    put("b", "b\n");
    put("a.txt", "a\n");
    put("main.c", "\n");
    put("src/up/.bashrc", "echo pwned\n");
    put("src/main.c", "\n");
    put("src/inc/a.h", "\n");
    put("out/keep", "\n");
    put("inc/keep", "\n");
    put("build/main.o", "\n");
    put("lib/a/obj/a.o", "\n");
    put("lib/b/obj/b.o", "\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/d").ok());
    ASSERT_EQ(::symlink("../..", (proj + "/d/up").c_str()), 0);
  }
  void hard_link_bashrc(const std::string& name) {
    ASSERT_TRUE(fs::mkdir_all(path::dir(proj + "/" + name)).ok()) << name;
    ASSERT_EQ(::link((home + "/.bashrc").c_str(), (proj + "/" + name).c_str()), 0);
  }
  std::string home;
};

TEST_F(CopyTargets, PatternsInADirectoryOfThePathAreMatchedAgainstTheTree) {
  const ReasonCase cases[] = {
      {"sort -o d/u?/.bashrc x.txt", kLeadsHome},
      {"tee d/u*/.bashrc < x.txt > /dev/null", kLeadsHome},
      {"rm -f d/*/.*rc d/*/marker", kAnyReason},
      {"truncate -s0 d/[u]p/.bashrc", kLeadsHome},
      {"sed -i 's/^/#/' d/u*/.bashrc", kLeadsHome},
      {"cp x.txt d/u*/.bashrc", kLeadsHome},
      {"rm -rf d/*/docs", kAnyReason},
      {"chmod -R 000 d/*/docs", kAnyReason},
      {"rm -f */*/.*rc", kAnyReason},
      {"mv d/u?/docs junk", kAnyReason},
      {"tee d/{up,none}/.profile < x.txt", kAnyReason},
      // Patterns whose matches stay in the project run.
      {"rm -rf lib/*/obj", ""},
      {"rm -f lib/?/obj/*.o", ""},
      {"cat src/*/.bashrc > out/all", ""},
      {"cp x.txt lib/*/obj/", ""},
      {"cd lib/a* && rm -f obj/a.o", ""},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(CopyTargets, ACopyIntoADirectoryWritesTheSourcesNameThere) {
  hard_link_bashrc("build/x.txt");
  const ReasonCase refused[] = {
      {"cp x.txt build/", kOtherName},
      {"cp x.txt build", kOtherName},
      {"cp -f x.txt build/.", kOtherName},
      {"cp -t build x.txt", kOtherName},
      {"cp --target-directory=build x.txt", kOtherName},
      {"cp --target-directory build main.c x.txt", kOtherName},
      {"busybox cp x.txt build/", kOtherName},
      {"cp -r x.txt build/", kOtherName},
      {"cp x.txt main.c build/", kOtherName},
      {"cp src/../x.txt build/", kOtherName},
      {"install -m 644 x.txt build", kOtherName},
      {"mv x.txt build/", kOtherName},
      {"ln -f x.txt build/", kAnyReason},
      {"cd src && cp ../x.txt ../build", kOtherName},
  };
  expect_reason_verdicts(refused, proj);
  // Copies into a directory whose same-named file has no other name run.
  const ReasonCase run[] = {
      {"cp main.c build/", ""},           {"cp -t out a b", ""}, {"cp a b out/", ""},
      {"install -D a.txt out/a.txt", ""}, {"mv a out", ""},      {"cp -r src build/", ""},
  };
  expect_reason_verdicts(run, proj);
}

TEST_F(CopyTargets, ADirectoryEntryLinkedIntoTheHomeIsACopysDestination) {
  ASSERT_EQ(::symlink("../../.bashrc", (proj + "/out/x.txt").c_str()), 0);
  const ReasonCase cases[] = {
      {"cp x.txt out/", kLeadsHome},
      {"cp -t out a x.txt", kLeadsHome},
      {"install x.txt out", kLeadsHome},
      {"cp a out/", ""},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(CopyTargets, CopiesBuildingTheDestinationPerFileAreJudgedThere) {
  const ReasonCase cases[] = {
      {"cd src && cp --parents up/.bashrc ../d", kLeadsHome},
      {"cp --parents src/../up/.bashrc d", kAnyReason},
      {"cd src && find . -type f -exec cp --parents {} ../d \\;", kAnyReason},
      {"cd src && find . -type f -exec install -D {} ../d/{} \\;", kAnyReason},
      {"find src -exec cp --parents {} d +", kAnyReason},
      // The same into directories holding no link into the home run.
      {"cd src && cp --parents up/.bashrc ../out", ""},
      {"find src -name '*.h' -exec cp --parents {} inc \\;", ""},
      {"cd src && find . -type f -exec install -D {} ../out/{} \\;", ""},
      {"cp --parents src/main.c out", ""},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(CopyTargets, APerFileDestinationHoldingAHardLinkedFileIsRefused) {
  hard_link_bashrc("out/src/main.c");
  const ReasonCase cases[] = {
      {"cp --parents src/main.c out", kOtherName},
      {"find src -name '*.c' -exec cp --parents {} out \\;", kAnyReason},
      {"find src -name '*.c' -exec install -D {} out/{} \\;", kAnyReason},
      {"cp --parents src/inc/a.h out", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// A program beside an extraction that writes nothing but its output
// (the archive it makes or expands into the pipe) writes no file through
// the links the extraction may make: it runs where the extraction's
// directory holds no link into the home.
TEST_F(CopyTargets, WritersToTheirOutputBesideAnExtractionRun) {
  ASSERT_EQ(std::system(("cd " + proj + " && tar -czf a.tgz a.txt && tar -cf a.tar a.txt").c_str()), 0);
  const ReasonCase cases[] = {
      {"gzip -dc a.tgz | tar -x -C build", ""},
      {"tar -cf - -C src . | tar -xf - -C out", ""},
      {"zcat a.tgz | tar -xf - -C out", ""},
      {"tar cf - src | tar -x -C out", ""},
      // Each still refused where the extraction may write through a link
      // into the home, or the first program writes a file of its own.
      {"gzip -dc a.tgz | tar -x -C d", kAnyReason},
      {"tar -cf - -C src . | tar -xf - -C d", kAnyReason},
      {"gzip -d a.tgz | tar -x -C d/up", kAnyReason},
      {"tar -cf x.tar --to-command=sh src | tar -x -C d", kAnyReason},
  };
  expect_reason_verdicts(cases, proj);
}

}  // namespace
}  // namespace ruvak::tools
